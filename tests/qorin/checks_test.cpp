// The TLS check, the container-engine checks and the pre-start error line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "e2e/tls_files.h"
#include "qorin/qorin_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qorin::entry {
namespace {

using test_support::TempDir;

using test_support::read_file;
using test_support::write_file;

// Fixture for _validate_ssl. It holds a temporary directory with fixed certificate and key paths,
// and two separate EC keys, so a certificate can be paired with its own key or another one.
class ValidateSsl : public ::testing::Test {
 protected:
  std::string cert() const { return tmp_.sub("cert.pem"); }
  std::string key() const { return tmp_.sub("key.pem"); }
  // The load-error detail expected for a file that does not exist.
  std::string missing(const std::string& path) const {
    return "[Errno 2] No such file or directory: '" + path + "'";
  }
  TempDir tmp_{"qorin-ssl-test"};
  tls_testing::Key own_ = tls_testing::ec_key();
  tls_testing::Key other_ = tls_testing::ec_key();
};

// Each case starts with neither file present and writes only what it needs. The list returned must
// match exactly, in order: certificate load before key load, and expiry before mismatch.
TEST_F(ValidateSsl, ReportsEachProblemInOrder) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<std::vector<std::string>()> expected;
  };
  const std::string c = cert(), k = key();
  const Case cases[] = {
      {"valid pair",
       [&] {
         write_file(c, tls_testing::cert_pem(own_.get()));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [] { return std::vector<std::string>{}; }},
      {"not yet valid with its own key",
       [&] {
         // A certificate whose validity has not yet begun gives no error.
         write_file(c, tls_testing::cert_pem(own_.get(), 86400, 2 * 86400));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [] { return std::vector<std::string>{}; }},
      {"certificate missing", [&] { write_file(k, tls_testing::key_pem(own_.get())); },
       [&] {
         // With the certificate missing only its load error appears; the key, though present,
         // gives no error.
         return std::vector<std::string>{"Cannot load SSL certificate " + c + ": " + missing(c)};
       }},
      {"both missing", [] {},
       [&] {
         // Both files are missing: both load errors appear, the certificate's first.
         return std::vector<std::string>{"Cannot load SSL certificate " + c + ": " + missing(c),
                                         "Cannot load SSL private key " + k + ": " + missing(k)};
       }},
      {"expired with its own key",
       [&] {
         write_file(c, tls_testing::cert_pem_ending_at(own_.get(), 1704067199));
         write_file(k, tls_testing::key_pem(own_.get()));
       },
       [&] {
         return std::vector<std::string>{"SSL certificate " + c +
                                         " has expired (expiry: 2023-12-31 23:59:59 UTC)"};
       }},
      {"expired with another pair's key",
       [&] {
         // The expired certificate is paired with the other key, so the expiry error and the
         // mismatch error both appear.
         write_file(c, tls_testing::cert_pem_ending_at(own_.get(), 1704067199));
         write_file(k, tls_testing::key_pem(other_.get()));
       },
       [&] {
         return std::vector<std::string>{
             "SSL certificate " + c + " has expired (expiry: 2023-12-31 23:59:59 UTC)",
             "SSL certificate " + c + " and private key " + k + " do not match"};
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink(c.c_str());
    ::unlink(k.c_str());
    // Files from the previous case are already gone, so "both missing" needs to write nothing.
    tc.write();
    EXPECT_EQ(_validate_ssl(c, k), tc.expected());
  }
}

TEST_F(ValidateSsl, UnusableKeyFilesGiveTheKeyLoadTextAndTheExpiryStillRuns) {
  // A certificate where the key belongs, and a key behind a passphrase
  // (which must fail, not prompt on a terminal).
  const std::string expired = tls_testing::cert_pem_ending_at(own_.get(), 1704067199);
  // Unusable key files tried here: a certificate in the key's place, a passphrase-protected key,
  // and plain text.
  for (const std::string& key_text :
       {expired, tls_testing::key_pem(own_.get(), "passphrase"), std::string("garbage")}) {
    write_file(cert(), expired);
    write_file(key(), key_text);
    const std::vector<std::string> errors = _validate_ssl(cert(), key());
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 is a prefix test; the next line checks that some detail follows the
    // prefix.
    EXPECT_EQ(errors[0].rfind("Cannot load SSL private key " + key() + ": ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), ("Cannot load SSL private key " + key() + ": ").size());
    // The expiry check still runs, even though the key did not load.
    EXPECT_EQ(errors[1].rfind("SSL certificate " + cert() + " has expired", 0), 0u);
  }
}

// A key PEM in the certificate's place fails to load as a certificate, and then no expiry or
// key-match error follows.
TEST_F(ValidateSsl, CertificateThatIsNotPemGivesOnlyItsLoadText) {
  write_file(cert(), tls_testing::key_pem(own_.get()));
  write_file(key(), tls_testing::key_pem(own_.get()));
  const std::vector<std::string> errors = _validate_ssl(cert(), key());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Cannot load SSL certificate " + cert() + ": ", 0), 0u);

  // A directory is no certificate either.
  const std::vector<std::string> dir_errors = _validate_ssl(tmp_.path(), key());
  ASSERT_EQ(dir_errors.size(), 1u);
  // A directory in place of the certificate gives the "[Errno 21] Is a directory" text, in the
  // same format as the missing-file text.
  EXPECT_EQ(dir_errors[0], "Cannot load SSL certificate " + tmp_.path() +
                               ": [Errno 21] Is a directory: '" + tmp_.path() + "'");
}

Value text(const char* t) { return Value(std::string(t)); }

// Builds a shared, read-only alias mapping of the given type with a fixed image, in the element
// form that AliasList holds.
std::shared_ptr<const Value> alias_of_type(const char* type) {
  Mapping m;
  m.set(text("type"), text(type));
  m.set(text("image"), text("busybox:latest"));
  return std::make_shared<const Value>(Value(std::move(m)));
}

// DOCKER_HOST points at a socket path in an empty temporary directory, so the engine is
// unreachable. An error is reported only when the container flag is true ("True" counts) and at
// least one alias is a container alias.
TEST(ContainerChecks, SocketRequirementOnlyInAContainerWithAContainerAlias) {
  TempDir tmp("qorin-docker-test");
  // An engine address where nothing answers.
  ::setenv("DOCKER_HOST", ("unix://" + tmp.sub("none.sock")).c_str(), 1);
  const AliasList process_only = {alias_of_type("process")};
  const AliasList with_container = {alias_of_type("process"), alias_of_type("container")};
  EXPECT_FALSE(_docker_socket_available());
  EXPECT_TRUE(_validate_docker_socket(text("0"), with_container).empty());
  EXPECT_TRUE(_validate_docker_socket(text("1"), process_only).empty());
  EXPECT_EQ(_validate_docker_socket(text("True"), with_container),
            std::vector<std::string>{
                "Qorin is running in a container and at least one alias has type 'container', "
                "but the Docker socket is not reachable. Mount the Docker socket (e.g. -v "
                "/var/run/docker.sock:/var/run/docker.sock)."});
  // No image needs a start-up pull with the policies at "no": no engine
  // contact, no error.
  EXPECT_TRUE(_run_startup_puller(with_container, text("no"), text("no")).empty());
  // With the prefetch setting on-start, the container alias's image is due, and the unreachable
  // engine gives one error naming that image.
  const std::vector<std::string> pull_errors =
      _run_startup_puller(with_container, text("no"), text("on-start"));
  ASSERT_EQ(pull_errors.size(), 1u);
  EXPECT_NE(pull_errors[0].find("busybox:latest"), std::string::npos) << pull_errors[0];
  // Process aliases make no image due, so no engine contact is attempted and no error comes back.
  EXPECT_TRUE(_run_startup_puller(process_only, text("no"), text("on-start")).empty());
  ::unsetenv("DOCKER_HOST");
}

// "1" reads as container mode, while "0" and "" read as host mode. The warning appears only when
// the container flag is true and the directory is empty or missing.
TEST(ContainerChecks, ModeLineAndExternalDirWarning) {
  EXPECT_EQ(_container_mode_description(text("0")), "Running on host (configured)");
  EXPECT_EQ(_container_mode_description(text("1")), "Running on container (configured)");
  EXPECT_EQ(_container_mode_description(text("")), "Running on host (configured)");
  EXPECT_FALSE(_external_dir_startup_warning(text("1"), text("/srv/qorin")).has_value());
  EXPECT_FALSE(_external_dir_startup_warning(text("false"), text("")).has_value());
  EXPECT_TRUE(_external_dir_startup_warning(text("1"), text("")).has_value());
  EXPECT_TRUE(_external_dir_startup_warning(text("1"), Value()).has_value());
}

TEST(PreStartLine, CreatesFoldersAndAppendsOneLine) {
  // The service's file; the program-level tests see the line land there.
  EXPECT_EQ(PRESTART_LOG, "/var/log/qorin/app.log");
  TempDir tmp("qorin-prestart-test");
  // Neither "a" nor "b" exists yet, so the call has to create them.
  const std::string path = tmp.sub("a/b/app.log");
  append_pre_init_error(path, "first");
  append_pre_init_error(path, "second");
  // Each call appends a line with a timestamp (milliseconds ",000"), ERROR, "qorin" and the
  // message. The second line follows the first, so nothing is overwritten.
  const std::regex two_lines(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR qorin first\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR qorin second\n");
  EXPECT_TRUE(std::regex_match(read_file(path), two_lines)) << read_file(path);

  // A folder that cannot be made: nothing written, nothing thrown.
  write_file(tmp.sub("file"), "");
  // "file" is a regular file, so its sub-folder cannot be created; the call must return quietly
  // without writing anything.
  append_pre_init_error(tmp.sub("file/sub/app.log"), "lost");
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("file/sub")));
}

}  // namespace
}  // namespace qorin::entry
