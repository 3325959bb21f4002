// The client against the private engine that scripts/test-docker-up starts
// (CTest fixture "docker").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/test_support.h"
#include "support/temp_dir.h"

namespace qorin::engine {
namespace {

using testing::engine_env;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binds are read by the engine, so the test's folders must be traversable.
struct TempDir : test_support::TempDir {
  // 0755 gives everyone read and search access to the directory, not just the owner.
  explicit TempDir(const char* prefix) : test_support::TempDir(prefix) {
    ::chmod(path().c_str(), 0755);
  }
};

// Whether the engine holds `image`; any failure but an absent image is
// thrown.
bool holds(const DockerClient& client, const std::string& image) {
  try {
    // The result is discarded; only whether it throws matters, and any DockerError other than
    // ImageNotFoundError passes to the caller.
    client.image_inspect(image);
    return true;
  } catch (const ImageNotFoundError&) {
    return false;
  }
}

// A bind mount from a volume's mode text, as a container run makes one.
Mount mount_of(const std::string& source, const std::string& target, std::string_view mode) {
  // parse_bind_mode supplies the read-only flag and propagation, placed after source and target in
  // the Mount.
  BindMode parsed = parse_bind_mode(mode);
  return {source, target, parsed.read_only, parsed.propagation};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before a client exists; TearDown then finds no containers to remove.
    if (!engine_env().skip_reason.empty()) GTEST_SKIP() << engine_env().skip_reason;
    // The engine's address comes from the settings file, not from DOCKER_HOST.
    client_ = DockerClient::create({.host = env("QORIN_TEST_DOCKER_HOST")});
  }

  void TearDown() override {
    // Removes every container started through run(), even when the test failed midway.
    for (const auto& id : containers_) {
      try {
        client_->container_remove(id);
      } catch (const DockerError&) {
        // Already removed by the test itself.
      }
    }
  }

  static std::string env(const char* key) { return engine_env().get(key); }

  ContainerHandle run(const ContainerSpec& spec) {
    ContainerHandle handle = client_->container_run(spec);
    // Recorded right away, so TearDown removes the container whatever happens later in the test.
    containers_.push_back(handle.id);
    return handle;
  }

  // Removes an image through the docker command line, which the client has
  // no need for otherwise.
  void remove_image(const std::string& image) {
    // Host and image are single-quoted for the shell; output and exit status are dropped, since an
    // already absent image is fine and callers check with holds().
    std::string command = "docker --host '" + env("QORIN_TEST_DOCKER_HOST") + "' rmi -f '" + image +
                          "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
  }

  std::shared_ptr<DockerClient> client_;
  std::vector<std::string> containers_;
};

TEST_F(EngineTest, AnswersPingAndTellsPresentFromAbsentImages) {
  EXPECT_NO_THROW(client_->ping());
  Value image = client_->image_inspect(env("QORIN_TEST_IMAGE"));
  // The image Id is a content digest with the sha256: prefix.
  EXPECT_THAT(image.as_map().find("Id")->as_text(), StartsWith("sha256:"));
  EXPECT_TRUE(holds(*client_, env("QORIN_TEST_IMAGE")));

  EXPECT_FALSE(holds(*client_, "qorin-test/absent:1"));
  try {
    client_->image_inspect("qorin-test/absent:1");
    ADD_FAILURE() << "no error";
  } catch (const ImageNotFoundError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such image: qorin-test/absent:1"));
  }
}

TEST_F(EngineTest, PullsFromTheLoopbackRegistryByTagAndByDigest) {
  const std::string remote = env("QORIN_TEST_REMOTE_IMAGE");
  // rfind cuts only the tag: "reg:1234/a/b:7" gives "reg:1234/a/b", keeping the registry port.
  const std::string untagged = remote.substr(0, remote.rfind(':'));  // registry port stays
  // Removed first, so the pull must really fetch the image.
  remove_image(remote);
  ASSERT_FALSE(holds(*client_, remote));
  // Pulling the name without its tag must still leave the tagged image present.
  client_->image_pull(untagged);
  EXPECT_TRUE(holds(*client_, remote));

  Value image = client_->image_inspect(remote);
  const Value* digests = image.as_map().find("RepoDigests");
  ASSERT_TRUE(digests && digests->is_list() && !digests->as_list().empty());
  // A repo digest names the image by content, so pulling it tests the by-digest path.
  const std::string by_digest = digests->as_list()[0].as_text();
  EXPECT_NO_THROW(client_->image_pull(by_digest));
}

TEST_F(EngineTest, PullOfAMissingImageFailsWithTheEngineMessage) {
  const std::string missing = env("QORIN_TEST_REGISTRY") + "/qorin-test/missing:1";
  try {
    client_->image_pull(missing);
    ADD_FAILURE() << "no error";
  } catch (const DockerError& e) {
    EXPECT_THAT(e.what(), HasSubstr("qorin-test/missing"));
    EXPECT_THAT(e.what(), HasSubstr("not found"));
    // Any engine status counts, as long as it is not zero.
    EXPECT_NE(e.status(), 0);
  }
}

TEST_F(EngineTest, RunsAContainerWithCommandEnvironmentAndReadOnlyMount) {
  TempDir temp("qorin-engine-mount");
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  // The temporary stream is flushed and closed at the end of this statement, before the container
  // starts.
  std::ofstream(dir + "/data.txt") << "hello from the host\n";

  // Prints the file and the variable to stdout, writes "oops" to stderr, reports whether the mount
  // accepts a write, then exits with 3.
  const std::string script =
      "cat /in/data.txt; echo \"$GREETING\"; echo oops >&2; "
      "if touch /in/new 2>/dev/null; then echo writable >&2; else echo read-only >&2; fi; exit 3";
  ContainerHandle c = run({.image = env("QORIN_TEST_IMAGE"),
                           .cmd = std::vector<std::string>{"sh", "-c", script},
                           .env = {"GREETING=hi there"},
                           .mounts = {mount_of(dir, "/in", "ro,rprivate")}});
  // A full container id is 64 hex characters.
  EXPECT_EQ(c.id.size(), 64u);
  EXPECT_THAT(c.attrs.as_map().find("Image")->as_text(), StartsWith("sha256:"));

  WaitResult status = client_->container_wait(c.id);
  EXPECT_EQ(status.status_code, 3);
  EXPECT_EQ(status.error, std::nullopt);
  // Each stream's logs come back separately, here under a 1024-byte limit.
  EXPECT_EQ(client_->container_logs(c.id, LogStream::Stdout, 1024),
            "hello from the host\nhi there\n");
  EXPECT_EQ(client_->container_logs(c.id, LogStream::Stderr, 1024), "oops\nread-only\n");
  // Stdout holds 29 bytes (20 plus 9), so a 10-byte limit must throw.
  EXPECT_THROW(client_->container_logs(c.id, LogStream::Stdout, 10), LogLimitError);
  // The read-only mount kept the host directory unchanged.
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));

  client_->container_remove(c.id);
  try {
    client_->container_inspect(c.id);
    ADD_FAILURE() << "still there";
  } catch (const DockerError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(EngineTest, KillsWaitsWithALimitAndRemovesByForce) {
  const ContainerSpec sleeper{.image = env("QORIN_TEST_IMAGE"),
                              .cmd = std::vector<std::string>{"sleep", "30"}};
  ContainerHandle killed = run(sleeper);
  try {
    // A 300 ms wait on a 30 s sleep must time out, and the message reports the limit in seconds.
    client_->container_wait(killed.id, {.timeout = std::chrono::milliseconds(300)});
    ADD_FAILURE() << "a sleeping container stopped";
  } catch (const DockerError& e) {
    EXPECT_THAT(e.what(), StartsWith("Timed out after 0.3s"));
  }
  try {
    client_->container_kill(killed.id);
  } catch (const DockerError& e) {
    // The engine sends the signal, then waits 10 s for the container's exit
    // and answers this when a starved machine takes longer: the kill was
    // made all the same, and the wait below shows it took.
    EXPECT_THAT(e.what(), HasSubstr("tried to kill container, but did not receive an exit event"));
  }
  WaitResult status = client_->container_wait(killed.id, {.timeout = std::chrono::seconds(60)});
  // 137 is 128 plus the kill signal 9, the exit code of a container ended by kill.
  EXPECT_EQ(status.status_code, 137);
  // Killing a stopped container fails.
  EXPECT_THROW(client_->container_kill(killed.id), DockerError) << "no longer running";

  ContainerHandle running = run(sleeper);
  try {
    // Removing a running container must stop it as well.
    client_->container_remove(running.id);  // still running: force stops it
  } catch (const DockerError& e) {
    // The same wait of the engine's, outlasted: once stopped, it goes.
    EXPECT_THAT(e.what(), HasSubstr("did not receive an exit event"));
    client_->container_wait(running.id, {.timeout = std::chrono::seconds(60)});
    client_->container_remove(running.id);
  }
  // Once removed, the container is gone.
  EXPECT_THROW(client_->container_inspect(running.id), DockerError);

  // Create does not pull; an absent image fails with the specific error type.
  EXPECT_THROW(client_->container_create({.image = "qorin-test/absent:1"}), ImageNotFoundError);
}

TEST_F(EngineTest, EightThreadsUseOneClientAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads times five rounds times three calls make 120 requests through one shared client.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          client_->ping();
          client_->image_inspect(env("QORIN_TEST_IMAGE"));
          // Reporting an absent image as present counts as a failure too.
          if (holds(*client_, "qorin-test/absent:1")) ++failures;
        } catch (const DockerError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(EngineTest, SpeaksTlsWithAVerifiedEngine) {
  const std::string tls_host = env("QORIN_TEST_DOCKER_TLS_HOST");
  const std::string certs = env("QORIN_TEST_DOCKER_CERT_PATH");
  // TLS from explicit options: verification on, with the certificate directory.
  auto tls = DockerClient::create({.host = tls_host, .tls_verify = true, .cert_path = certs});
  EXPECT_NO_THROW(tls->ping());
  EXPECT_TRUE(holds(*tls, env("QORIN_TEST_IMAGE")));

  // The same address through the environment, as the service reads it.
  {
    // Each ScopedEnv restores the previous value at the end of the block, so later tests see the
    // environment unchanged.
    testing::ScopedEnv host("DOCKER_HOST", tls_host);
    testing::ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
    testing::ScopedEnv path("DOCKER_CERT_PATH", certs);
    EXPECT_NO_THROW(DockerClient::from_env()->ping());
  }

  // The name in the certificate counts too.
  const std::string port = tls_host.substr(tls_host.rfind(':') + 1);
  auto by_name = DockerClient::create(
      {.host = "tcp://localhost:" + port, .tls_verify = true, .cert_path = certs});
  EXPECT_NO_THROW(by_name->ping());

  // A CA that did not sign the engine's certificate is refused.
  TempDir temp("qorin-engine-ca");
  const std::string& other = temp.path();
  ASSERT_FALSE(other.empty());
  // The client's certificate and key are copied unchanged, so only the CA differs and the failure
  // comes from verifying the engine.
  std::filesystem::copy_file(certs + "/cert.pem", other + "/cert.pem");
  std::filesystem::copy_file(certs + "/key.pem", other + "/key.pem");
  // Makes a fresh self-signed CA, valid for one day, that never signed the engine's certificate.
  const std::string make_ca =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other "
      "-keyout '" +
      other + "/ca-key.pem' -out '" + other + "/ca.pem' >/dev/null 2>&1";
  // A zero status from std::system means the command succeeded.
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  auto untrusting =
      DockerClient::create({.host = tls_host, .tls_verify = true, .cert_path = other});
  try {
    untrusting->ping();
    ADD_FAILURE() << "an unverified engine was trusted";
  } catch (const DockerError& e) {
    EXPECT_THAT(e.what(),
                StartsWith("TLS handshake with the Docker Engine at " + tls_host + " failed: "));
    EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
  }
}

}  // namespace
}  // namespace qorin::engine
