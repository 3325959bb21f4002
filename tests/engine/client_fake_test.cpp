// The client against the fake engine: what a real engine cannot be made to
// show on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/json.h"
#include "engine/engine.h"
#include "engine/fake_engine.h"
#include "engine/test_support.h"

namespace qorin::engine {
namespace {

using testing::Clock;
using testing::DeadSocket;
using testing::failure_of;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::query_param;
using testing::seconds_since;
using ::testing::StartsWith;

TEST(DockerClientFake, PullSendsRepositoryAndTagApart) {
  // Every request gets one streamed status line, so every pull succeeds and only the request it
  // sent is examined.
  FakeEngine engine(
      [](const FakeEngine::Request&) { return FakeEngine::lines({R"({"status":"Pulling"})"}); });
  auto client = engine.client();
  struct Row {
    const char* reference;
    const char* repository;
    const char* tag;
  };
  const Row rows[] = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"127.0.0.1:5000/team/tool", "127.0.0.1:5000/team/tool", "latest"},
      {"127.0.0.1:5000/team/tool:2", "127.0.0.1:5000/team/tool", "2"},
      {"tool@sha256:0123abcd", "tool", "sha256:0123abcd"},
      {"127.0.0.1:5000/tool:1@sha256:0123abcd", "127.0.0.1:5000/tool:1", "sha256:0123abcd"},
  };
  // All rows share one engine; requests accumulate, so each row looks only at the newest one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reference);
    client->image_pull(row.reference);
    const auto requests = engine.requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_THAT(last.target, StartsWith("/v1.41/images/create?"));
    EXPECT_EQ(query_param(last.target, "fromImage"), row.repository);
    EXPECT_EQ(query_param(last.target, "tag"), row.tag);
  }
}

// The stream's error line ends the pull with its "error" text, even after progress lines and with
// a further line following it. The failure must be a DockerError but not the ImageNotFoundError
// kind.
TEST(DockerClientFake, PullFailsWithTheErrorLineOfItsStream) {
  FakeEngine engine([](const FakeEngine::Request&) {
    return FakeEngine::lines({
        R"({"status":"Pulling from team/tool","id":"1"})",
        R"({"status":"Downloading","progressDetail":{"current":10,"total":99},"id":"a"})",
        R"({"errorDetail":{"message":"unexpected EOF"},"error":"unexpected EOF"})",
        R"({"status":"trailing line after the error"})",
    });
  });
  auto client = engine.client();
  try {
    client->image_pull("team/tool:1");
    ADD_FAILURE() << "no error";
  } catch (const ImageNotFoundError&) {
    ADD_FAILURE() << "a broken transfer is not an absent image";
  } catch (const DockerError& e) {
    EXPECT_STREQ(e.what(), "unexpected EOF");
  }
}

TEST(DockerClientFake, EngineErrorsCarryTheEngineMessage) {
  // The order of these checks matters: "/images/create" also contains "/images/". If the generic
  // test ran first, a pull would get the inspect 404 instead of the registry's 500.
  FakeEngine engine([](const FakeEngine::Request& r) {
    if (r.target.find("/images/create") != std::string::npos) {
      return FakeEngine::json(
          500, "Internal Server Error",
          R"({"message":"Get \"http://127.0.0.1:1/v2/\": connection refused"})");
    }
    if (r.target.find("/images/") != std::string::npos) {
      return FakeEngine::json(404, "Not Found", R"({"message":"No such image: gone:1"})");
    }
    if (r.target.find("/containers/create") != std::string::npos) {
      return FakeEngine::json(404, "Not Found", R"({"message":"No such image: gone:1"})");
    }
    if (r.target.find("/kill") != std::string::npos) {
      return FakeEngine::json(409, "Conflict", R"({"message":"Container abc is not running"})");
    }
    // Anything unmatched, which here is ping, gets a 502 with no body. This exercises the message
    // the client builds itself from the status line.
    return FakeEngine::empty(502, "Bad Gateway");
  });
  auto client = engine.client();
  // status is the HTTP status the error must report; image_not_found says whether the error must
  // be the ImageNotFoundError kind.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
    int status;
    bool image_not_found;
  };
  // Only the two 404 "No such image" rows expect ImageNotFoundError. The 500, 409 and 502 rows
  // expect a plain DockerError whose text is the engine's message verbatim.
  const Row rows[] = {
      {"pull refused by the registry", [&] { client->image_pull("127.0.0.1:1/x"); },
       R"(Get "http://127.0.0.1:1/v2/": connection refused)", 500, false},
      {"inspect of an absent image", [&] { client->image_inspect("gone:1"); },
       "No such image: gone:1", 404, true},
      {"create with an absent image", [&] { client->container_create({.image = "gone:1"}); },
       "No such image: gone:1", 404, true},
      {"kill of a stopped container", [&] { client->container_kill("abc"); },
       "Container abc is not running", 409, false},
      {"answer without a message", [&] { client->ping(); },
       "Docker Engine answered 502 Bad Gateway", 502, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const DockerError& e) {
      EXPECT_STREQ(e.what(), row.message);
      EXPECT_EQ(e.status(), row.status);
      EXPECT_EQ(dynamic_cast<const ImageNotFoundError*>(&e) != nullptr, row.image_not_found);
    }
  }
}

// A connection failure names the host and the system's error text. A socket nobody listens on
// gives "Connection refused"; a unix socket path that does not exist gives "No such file or
// directory".
TEST(DockerClientFake, UnreachableEngineIsNamedInTheFailure) {
  DeadSocket dead;
  ClientOptions options;
  options.host = dead.host();
  // create does not fail for a dead address; the failure appears only when a call is made.
  auto refused = DockerClient::create(options);
  EXPECT_EQ(failure_of([&] { refused->ping(); }),
            "Cannot connect to the Docker Engine at " + dead.host() + ": Connection refused");

  options.host = "unix:///nonexistent/qorin/docker.sock";
  auto missing = DockerClient::create(options);
  EXPECT_EQ(failure_of([&] { missing->image_pull("x"); }),
            "Cannot connect to the Docker Engine at unix:///nonexistent/qorin/docker.sock: "
            "No such file or directory");
}

// Expected pairs: failures of the client's own system calls carry their errno with status 0; an
// engine answer carries its HTTP status with errno 0; an address refused while parsing carries
// neither. No row may report a thread that failed to start.
TEST(DockerClientFake, FailuresBeforeAnAnswerCarryTheErrnoOfTheirCall) {
  // Whoever tells the service's own shortage from an engine out of reach
  // reads the errno, never the text, and an answer of the engine has none.
  FakeEngine engine([](const FakeEngine::Request&) {
    return FakeEngine::json(500, "Internal Server Error", R"({"message":"Too many open files"})");
  });
  DeadSocket dead;
  auto answering = engine.client();
  auto refused = DockerClient::create({.host = dead.host()});
  auto missing = DockerClient::create({.host = "unix:///nonexistent/qorin/docker.sock"});
  struct Row {
    const char* name;
    std::function<void()> call;
    int err;
    int status;
  };
  const Row rows[] = {
      {"connection refused", [&] { refused->ping(); }, ECONNREFUSED, 0},
      {"no socket at the path", [&] { missing->ping(); }, ENOENT, 0},
      {"TLS file missing",
       [] {
         // from_env reads these variables. With TLS verification on it looks for certificate files
         // under the absent directory, so the failure's errno is ENOENT.
         testing::ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
         testing::ScopedEnv certs("DOCKER_CERT_PATH", "/nonexistent/qorin-certs");
         testing::ScopedEnv tls("DOCKER_TLS_VERIFY", "1");
         DockerClient::from_env();
       },
       ENOENT, 0},
      {"the engine's own answer", [&] { answering->ping(); }, 0, 500},
      {"a bad address", [] { DockerClient::create({.host = "unix://"}); }, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const DockerError& e) {
      EXPECT_EQ(e.system_errno(), row.err) << e.what();
      EXPECT_EQ(e.status(), row.status) << e.what();
      EXPECT_FALSE(e.thread_not_started());
    }
  }
}

// Checks time limits against an engine that never answers. The limit appears in the message in
// seconds, so 300 ms reads "0.3s".
TEST(DockerClientFake, HangingCallsEndAtTheirLimits) {
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::hang(); });
  auto client = engine.client(std::chrono::milliseconds(300));
  const std::string expected =
      "Timed out after 0.3s waiting for the Docker Engine at " + engine.host();

  // Without their limits these calls would hang for good: the bounds leave
  // a busy machine room.
  auto start = Clock::now();
  EXPECT_EQ(failure_of([&] { client->ping(); }), expected);
  // The 10 s bound only catches a call that ignored its limit; it is loose so a slow machine does
  // not fail the test.
  EXPECT_LT(seconds_since(start), 10.0);

  // A pull has no overall limit but fails when the engine stays silent.
  start = Clock::now();
  // The message names the client's 0.3 s limit, so a pull ends on that silence rather than on any
  // limit of its own.
  EXPECT_EQ(failure_of([&] { client->image_pull("x"); }), expected);
  EXPECT_LT(seconds_since(start), 10.0);

  // A wait has no limit of its own; its caller can give one.
  start = Clock::now();
  // The caller's 200 ms appears in the message instead of the client's 0.3 s, and the lower bound
  // below shows the wait did not end early.
  EXPECT_EQ(failure_of([&] {
              client->container_wait("abc", {.timeout = std::chrono::milliseconds(200)});
            }),
            "Timed out after 0.2s waiting for the Docker Engine at " + engine.host());
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_LT(seconds_since(start), 10.0);
}

// A Cancellation shared with another thread ends a wait on a hanging engine after about 200 ms.
TEST(DockerClientFake, CancellationCutsAWaitOffFromAnotherThread) {
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::hang(); });
  auto client = engine.client();
  auto cancel = std::make_shared<Cancellation>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->cancel();
  });
  const auto start = Clock::now();
  EXPECT_EQ(failure_of([&] { client->container_wait("abc", {.cancel = cancel}); }),
            "Docker Engine call cancelled");
  EXPECT_LT(seconds_since(start), 10.0);  // it would hang for good
  // The join comes first because the second part relies on the token already being cancelled.
  canceller.join();

  // Already cancelled: fails at once, without a connection.
  const size_t before = engine.requests().size();
  // A cancelled Cancellation stays cancelled. The unchanged request count shows that nothing
  // reached the engine.
  EXPECT_EQ(failure_of([&] { client->container_wait("abc", {.cancel = cancel}); }),
            "Docker Engine call cancelled");
  EXPECT_EQ(engine.requests().size(), before);
}

TEST(DockerClientFake, LogsKeepOnlyTheAskedStream) {
  // Frames of stream 1 are stdout and stream 2 stderr. The 0xff byte shows that log bytes come
  // back unaltered rather than decoded as text.
  const std::string framed = FakeEngine::log_frame(1, "out 1\n") +
                             FakeEngine::log_frame(2, "err\n") +
                             FakeEngine::log_frame(1, "out \xff 2");
  // The handler picks its answer from the container id in the target. "short" is a three-byte
  // body, too short for a frame header, even though its first byte matches the stdout stream
  // number.
  FakeEngine engine([&](const FakeEngine::Request& r) {
    if (r.target.find("tty") != std::string::npos) return FakeEngine::raw_body("raw text");
    if (r.target.find("short") != std::string::npos) return FakeEngine::raw_body("\x01ab");
    if (r.target.find("empty") != std::string::npos) return FakeEngine::raw_body("");
    return FakeEngine::raw_body(framed);
  });
  auto client = engine.client();
  constexpr size_t LIMIT = 1 << 20;
  // The kept frames are joined in order with nothing between them: "out 1\n" followed by "out \xff
  // 2".
  EXPECT_EQ(client->container_logs("abc", LogStream::Stdout, LIMIT), "out 1\nout \xff 2");
  EXPECT_EQ(client->container_logs("abc", LogStream::Stderr, LIMIT), "err\n");
  const auto requests = engine.requests();
  // Each call asks the engine for one stream only, through the stdout and stderr flags.
  EXPECT_EQ(requests[0].target, "/v1.41/containers/abc/logs?stdout=1&stderr=0");
  EXPECT_EQ(requests[1].target, "/v1.41/containers/abc/logs?stdout=0&stderr=1");
  // A container with a terminal sends its output unframed.
  EXPECT_EQ(client->container_logs("tty/x", LogStream::Stdout, LIMIT), "raw text");
  EXPECT_EQ(client->container_logs("short", LogStream::Stdout, LIMIT), "\x01ab");
  EXPECT_EQ(client->container_logs("empty", LogStream::Stdout, LIMIT), "");
}

// Checks how WaitResult reads the answer. status_code is set only for an integer StatusCode, so
// "1" as a string gives none. error comes from a non-empty Message or a string Error. An object
// without Message is rendered as "{'Detail': 1}". null, an empty Message or a non-object answer
// such as [] gives no error. raw always holds the parsed answer.
TEST(DockerClientFake, WaitResultsTellStatusAndError) {
  struct Row {
    const char* answer;
    std::optional<int64_t> status;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {R"({"StatusCode":3,"Error":null})", 3, std::nullopt},
      {R"({"StatusCode":0})", 0, std::nullopt},
      {R"({"StatusCode":137,"Error":{"Message":""}})", 137, std::nullopt},
      {R"({"Error":{"Message":"container not running"}})", std::nullopt, "container not running"},
      {R"({"StatusCode":"1","Error":"broke"})", std::nullopt, "broke"},
      {R"({"StatusCode":1,"Error":{"Detail":1}})", 1, "{'Detail': 1}"},
      {R"([])", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // A fresh engine per row, because the handler captures that row's answer.
    FakeEngine engine(
        [&](const FakeEngine::Request&) { return FakeEngine::json(200, "OK", row.answer); });
    WaitResult result = engine.client()->container_wait("abc");
    EXPECT_EQ(result.status_code, row.status);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.raw, parse_json(row.answer).value);
  }
}

// Checks parse_bind_mode on comma-separated words in any order. An empty mode means read-write
// with no propagation.
TEST(BindMode, MapsModeTextsAndRefusesWhatABindCannotExpress) {
  struct Row {
    const char* mode;
    bool read_only;
    const char* propagation;
  };
  const Row rows[] = {
      {"", false, ""},
      {"rw", false, ""},
      {"ro", true, ""},
      {"rshared", false, "rshared"},
      {"ro,rslave", true, "rslave"},
      {"private,rw", false, "private"},
      {"rprivate", false, "rprivate"},
      {"shared", false, "shared"},
      {"slave,ro", true, "slave"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    BindMode mode = parse_bind_mode(row.mode);
    EXPECT_EQ(mode.read_only, row.read_only);
    EXPECT_EQ(mode.propagation, row.propagation);
  }
  struct Bad {
    const char* mode;
    const char* message;
  };
  // Words are matched case-sensitively and are not trimmed, so "RO" and " ro" are unknown. A
  // trailing comma makes an empty word. Relabelling words are refused, as are more than one of ro
  // and rw, or two propagation words.
  const Bad bad[] = {
      {"z", "Volume mode 'z' is not supported: relabelling (z, Z) has no bind mount form"},
      {"ro,Z", "Volume mode 'ro,Z' is not supported: relabelling (z, Z) has no bind mount form"},
      {"RO", "Volume mode 'RO' is not supported: unknown word 'RO'"},
      {"ro,nocopy", "Volume mode 'ro,nocopy' is not supported: unknown word 'nocopy'"},
      {"ro,rw", "Volume mode 'ro,rw' is not supported: more than one of ro and rw"},
      {"shared,slave",
       "Volume mode 'shared,slave' is not supported: more than one propagation word"},
      {"ro,", "Volume mode 'ro,' is not supported: empty word"},
      {" ro", "Volume mode ' ro' is not supported: unknown word ' ro'"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.mode);
    EXPECT_EQ(failure_of([&] { parse_bind_mode(row.mode); }), row.message);
  }
}

// Checks the create body. A mount's third field becomes ReadOnly; a fourth, when given, becomes
// BindOptions.Propagation. Tty and AutoRemove are sent as false. Parsed JSON is compared, so key
// order and spacing do not matter.
TEST(DockerClientFake, CreateSendsCommandEnvironmentAndBindMounts) {
  FakeEngine engine([](const FakeEngine::Request&) {
    return FakeEngine::json(201, "Created", R"({"Id":"f00d","Warnings":[]})");
  });
  auto client = engine.client();
  ContainerSpec spec{
      .image = "team/tool:1",
      .cmd = std::vector<std::string>{"sh", "-c", "echo $A"},
      .env = {"A=1", "B=x y"},
      .mounts = {{"/srv/run/in", "/in", true}, {"/srv/run/out dir", "/out", false, "rslave"}}};
  // Both creates return the Id from the 201 answer.
  EXPECT_EQ(client->container_create(spec), "f00d");
  EXPECT_EQ(client->container_create({.image = "team/tool:1"}), "f00d");

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1.41/containers/create");
  EXPECT_EQ(parse_json(requests[0].body).value,
            parse_json(R"({"Image":"team/tool:1","Cmd":["sh","-c","echo $A"],"Env":["A=1","B=x y"],
                "Tty":false,"HostConfig":{"Mounts":[
                  {"Type":"bind","Source":"/srv/run/in","Target":"/in","ReadOnly":true},
                  {"Type":"bind","Source":"/srv/run/out dir","Target":"/out","ReadOnly":false,
                   "BindOptions":{"Propagation":"rslave"}}],
                "AutoRemove":false}})")
                .value);
  // No command: the image's own runs, so Cmd is left out.
  Value bare = parse_json(requests[1].body).value;
  // find on the map gives nullptr for an absent key.
  EXPECT_EQ(bare.as_map().find("Cmd"), nullptr);
}

// When start fails after create succeeded, run force-deletes the container it just created,
// exactly once, and then fails with the start error's message.
TEST(DockerClientFake, RunRemovesAContainerThatFailedToStart) {
  FakeEngine engine([](const FakeEngine::Request& r) {
    if (r.target == "/v1.41/containers/create") {
      return FakeEngine::json(201, "Created", R"({"Id":"f00d"})");
    }
    if (r.target == "/v1.41/containers/f00d/start") {
      return FakeEngine::json(500, "Internal Server Error",
                              R"({"message":"OCI runtime create failed: no such file"})");
    }
    // Every other request, the DELETE included, gets 204, so start is the only step that fails.
    return FakeEngine::empty(204, "No Content");
  });
  auto client = engine.client();
  EXPECT_EQ(failure_of([&] { client->container_run({.image = "x"}); }),
            "OCI runtime create failed: no such file");
  EXPECT_EQ(engine.count("DELETE", "/v1.41/containers/f00d?force=1"), 1u);
}

// Eight threads each make 25 inspects on one client, 200 requests in all. The engine echoes each
// name, so an answer delivered to the wrong caller counts as wrong.
TEST(DockerClientFake, EightThreadsShareOneClient) {
  FakeEngine engine([](const FakeEngine::Request& r) {
    // Echo the image name so each caller can tell its own answer.
    std::string name = r.target.substr(std::string("/v1.41/images/").size());
    name = name.substr(0, name.find("/json"));
    return FakeEngine::json(200, "OK", R"({"Id":")" + name + R"("})");
  });
  auto client = engine.client();
  // Atomic because every thread increments it; any exception also counts as wrong.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string name = "img" + std::to_string(t) + "-" + std::to_string(i);
        try {
          Value v = client->image_inspect(name);
          if (v.as_map().find("Id")->as_text() != name) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(engine.requests().size(), 200u);
}

TEST(DockerClientEnv, RefusesAddressesAndTlsFilesItCannotUse) {
  struct Row {
    const char* host;
    const char* message;
  };
  const Row rows[] = {
      {"ssh://user@host",
       "Invalid Docker host 'ssh://user@host': only unix:// and tcp:// addresses are supported"},
      {"unix://", "Invalid Docker host 'unix://': no socket path"},
      {"tcp://", "Invalid Docker host 'tcp://': no host name"},
      {"tcp://h:70000", "Invalid Docker host 'tcp://h:70000': invalid port"},
      {"tcp://h:2375/path", "Invalid Docker host 'tcp://h:2375/path': a tcp address has no path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(failure_of([&] { DockerClient::create({.host = row.host}); }), row.message);
  }
  for (const char* good : {"", "unix:///run/x.sock", "tcp://127.0.0.1", "tcp://[::1]:2375"}) {
    SCOPED_TRACE(good);
    EXPECT_NO_THROW(DockerClient::create({.host = good}));
  }
  // No host at all means the default local socket.
  EXPECT_EQ(DockerClient::create({})->host(), "unix:///var/run/docker.sock");

  testing::ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:1");
  testing::ScopedEnv certs("DOCKER_CERT_PATH", "/nonexistent/qorin-certs");
  {
    testing::ScopedEnv tls("DOCKER_TLS_VERIFY", "1");
    // With verification on and the certificate directory absent, loading fails at ca.pem. The
    // message quotes that file's full path.
    EXPECT_EQ(failure_of([] { DockerClient::from_env(); }),
              "Cannot load Docker TLS files: [Errno 2] No such file or directory: "
              "'/nonexistent/qorin-certs/ca.pem'");
  }
  {
    testing::ScopedEnv tls("DOCKER_TLS_VERIFY", "");  // empty: no TLS
    // With TLS off, from_env takes DOCKER_HOST as given, even though the certificate path is still
    // set.
    auto client = DockerClient::from_env();
    EXPECT_EQ(client->host(), "tcp://127.0.0.1:1");
  }
}

}  // namespace
}  // namespace qorin::engine
