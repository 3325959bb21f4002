// scripts/mint-token, the token minter shipped for trying Qorin out: for
// each kind of key the service verifies, the token it prints is accepted by
// the service's own verifier; any other key is refused with a clear error
// and no token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "common/json.h"
#include "common/text.h"
#include "minting.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace qorin::auth {
namespace {

using test_support::run_shell;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = qorin::auth::testing;

const std::string MINT_TOKEN = std::string(QORIN_SOURCE_DIR) + "/scripts/mint-token";

// The JSON header of a token, decoded.
std::string header_of(const std::string& token) {
  const std::optional<std::string> header =
      detail::base64url_decode(token.substr(0, token.find('.')));
  return header.value_or("(not base64url)");
}

class MintToken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_shell("command -v openssl >/dev/null").status != 0) {
      GTEST_SKIP() << "the openssl command is not installed (package openssl)";
    }
  }

  // Writes the private key to a file and runs the script with it; its exit
  // status and standard output (standard error in `errors_`).
  test_support::ShellResult mint(EVP_PKEY* key, const std::string& name) {
    const std::string pem = tmp_.sub(name + ".pem");
    test_support::write_file(pem, t::private_pem(key), 0600);
    const test_support::ShellResult r =
        run_shell("'" + MINT_TOKEN + "' -k '" + pem + "' -s alice -a greet,fortune -t 300 2>'" +
                  tmp_.sub("err") + "'");
    errors_ = test_support::read_file(tmp_.sub("err"));
    return r;
  }

  // An Auth that knows only the public half of `key`.
  void trust(EVP_PKEY* key) {
    std::ofstream(tmp_.sub("auth.d/keys.yaml"))
        << "- public_key: " << to_json(Value(t::public_pem(key))) << "\n";
    ASSERT_THAT(auth_.load_auth_config(tmp_.sub("auth.d")), IsEmpty());
  }

  TempDir tmp_{"qorin-mint-token"};
  std::string errors_;
  Auth auth_;
};

TEST_F(MintToken, SignsWithTheAlgorithmOfItsKeyAndTheServiceAcceptsTheToken) {
  struct Row {
    const char* name;
    t::Pkey key;
    std::string alg;
  };
  Row rows[] = {{"RSA", t::make_rsa(), "RS256"}, {"EC P-256", t::make_ec("P-256"), "ES256"}};
  std::filesystem::create_directories(tmp_.sub("auth.d"));
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test_support::ShellResult r = mint(row.key.get(), row.name);
    ASSERT_EQ(r.status, 0) << errors_;
    EXPECT_EQ(errors_, "");
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), '\n');
    const std::string token = r.output.substr(0, r.output.size() - 1);
    EXPECT_EQ(header_of(token), R"({"alg":")" + row.alg + R"(","typ":"JWT"})");
    trust(row.key.get());
    const std::optional<Mapping> claims = auth_._verify_jwt(token);
    ASSERT_TRUE(claims.has_value()) << token;
    EXPECT_EQ(text_form(*claims->find("sub")), "alice");
    EXPECT_EQ(text_form(*claims->find("aliases")), "['greet', 'fortune']");
  }
}

TEST_F(MintToken, RefusesAKeyOfAnyOtherKind) {
  struct Row {
    const char* name;
    t::Pkey key;
    std::string kind;  // as the message names it
  };
  Row rows[] = {
      {"EC P-384", t::make_ec("P-384"), "id-ecPublicKey secp384r1"},
      {"Ed25519", t::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "ED25519"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.key);
    const test_support::ShellResult r = mint(row.key.get(), row.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_THAT(errors_, HasSubstr("is a key of another kind (" + row.kind +
                                   "): only RSA keys "
                                   "(RS256) and EC keys on the P-256 curve (ES256) sign tokens "
                                   "that Qorin accepts\n"));
  }
  // Not a private key at all: its public half.
  const t::Pkey rsa = t::make_rsa();
  const std::string pem = tmp_.sub("public.pem");
  test_support::write_file(pem, t::public_pem(rsa.get()));
  const test_support::ShellResult r =
      run_shell("'" + MINT_TOKEN + "' -k '" + pem + "' 2>'" + tmp_.sub("err") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(test_support::read_file(tmp_.sub("err")),
              HasSubstr("is not a private key in PEM form without a pass phrase"));
}

}  // namespace
}  // namespace qorin::auth
