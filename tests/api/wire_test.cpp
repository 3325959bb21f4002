// Details of the HTTP exchange on loopback: the Host value, interim answers
// to HTTP/1.0 clients and the challenge on every 401.
#include "api/request_head.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server_fixture.h"

namespace qorin::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(ValidAuthority, TakesHostsAndPortsOnly) {
  struct Row {
    const char* host;
    bool valid;
  };
  const Row rows[] = {
      {"localhost", true},
      {"127.0.0.1:8080", true},
      {"[::1]:80", true},
      {"[::1]", true},
      {"[2001:db8::7]", true},
      {"[v1.fe80::a+en1]", true},
      {"example.com", true},
      {"x:0", true},
      {"x:65535", true},
      {"x:", true},  // an empty port is allowed
      {"", true},    // an empty host too, for a target without authority
      {"b%C3%BCcher.example", true},
      {"a b", false},
      {"a, b", false},
      {"user@evil/x", false},
      {"user@example.com", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[nothing]", false},
      {"[v.x]", false},
      {"x:99999", false},
      {"x:65536", false},
      {"x:port", false},
      {"x:80:80", false},
      {"a%zz", false},
      {"a\tb", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The rows set the rules. Brackets must hold an IPv6 address or a "v" form with text after its
    // dot. A port must be digits only, at most 65535, or empty. A percent sign needs two hex
    // digits. Userinfo, spaces, commas and tabs are refused.
    EXPECT_EQ(detail::valid_authority(row.host), row.valid);
  }
}

TEST_F(ServerTest, HostThatIsNoAuthorityIs400AndAudited) {
  serve();
  struct Row {
    const char* host;
    const char* status_line;
  };
  const Row rows[] = {
      {"a b", "HTTP/1.1 400 Bad Request"},
      {"a, b", "HTTP/1.1 400 Bad Request"},
      {"user@evil/x", "HTTP/1.1 400 Bad Request"},
      {"[::1", "HTTP/1.1 400 Bad Request"},
      {"x:99999", "HTTP/1.1 400 Bad Request"},
      {"x:port", "HTTP/1.1 400 Bad Request"},
      {"localhost", "HTTP/1.1 200 OK"},
      {"127.0.0.1:8080", "HTTP/1.1 200 OK"},
      {"[::1]:80", "HTTP/1.1 200 OK"},
      {"x:0", "HTTP/1.1 200 OK"},
      {"x:65535", "HTTP/1.1 200 OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The audit log is cleared for each row so that the single line checked below belongs to this
    // request.
    Logs::get().clear_audit();
    const std::string answer = exchange("POST /v1/echo HTTP/1.1\r\nHost: " + std::string(row.host) +
                                        "\r\nX-API-Key: alice-key\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), row.status_line);
    const auto lines = Logs::get().audit();
    ASSERT_EQ(lines.size(), 1u);
    // substr(9, 3) takes the code out of the status line: "HTTP/1.1 400 Bad Request" has "400" at
    // characters 9 to 11. This shows that a rejected host is still audited with its status.
    EXPECT_EQ(lines[0]["status"], std::string(row.status_line).substr(9, 3));
  }
  EXPECT_EQ(engine_.calls().size(), 5u);  // the valid ones only
}

// RFC 9110: a server must not send a 1xx answer to an HTTP/1.0 client.
TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerOnlyFromHttp11) {
  serve();
  struct Row {
    const char* version;
    bool interim;
  };
  for (const Row& row : {Row{"HTTP/1.0", false}, Row{"HTTP/1.1", true}}) {
    SCOPED_TRACE(row.version);
    // Each row opens its own raw connection so the timing before the body can be observed.
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /v1/echo " + std::string(row.version) +
                     "\r\nHost: t\r\nX-API-Key: alice-key\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    // The client waits for the interim answer a while, then sends anyway.
    pollfd p{fd, POLLIN, 0};
    // The HTTP/1.1 row waits up to ten seconds for the interim answer. The HTTP/1.0 row waits only
    // 300 ms, enough to catch an interim answer that must not come, without slowing the test much.
    const bool answered_before_body = ::poll(&p, 1, row.interim ? 10'000 : 300) > 0;
    EXPECT_EQ(answered_before_body, row.interim);
    // Two bytes, matching the Content-Length: 2 announced in the head.
    send_all(fd, "{}");
    const std::string answer = read_until_close(fd, 10s);
    ::close(fd);
    if (row.interim) {
      // The interim answer and the final answer arrive one after the other on the same connection.
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
    } else {
      // The server answers in the client's own version, HTTP/1.0.
      EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
      EXPECT_THAT(answer, Not(HasSubstr(" 100 ")));
    }
  }
}

// Every 401 carries its challenge: "Bearer" alone without credentials,
// with error="invalid_token" when a token or key failed.
TEST_F(ServerTest, EveryUnauthorizedAnswerCarriesItsChallenge) {
  // Setting LogsApiKey and HealthApiKey makes both internal routes require a key, so they answer
  // 401 like the alias route.
  site_.configure({{"ListenAddress", "127.0.0.1"},
                   {"ListenPort", std::to_string(port_)},
                   {"LogsApiKey", "logs-key"},
                   {"HealthApiKey", "health-key"}});
  serve();
  constexpr const char* BARE = "WWW-Authenticate: Bearer\r\n";
  constexpr const char* INVALID = "WWW-Authenticate: Bearer error=\"invalid_token\"\r\n";
  struct Row {
    const char* name;
    std::string request;
    const char* challenge;
  };
  // An empty X-API-Key and a scheme other than Bearer count as no credentials and get the bare
  // challenge. A wrong key or a token that does not verify gets invalid_token. The "body still
  // coming" row announces 100 bytes and sends none, so the 401 must be decided from the head
  // alone.
  const Row rows[] = {
      {"alias, no credentials", "POST /v1/echo HTTP/1.1\r\nHost: t\r\n", BARE},
      {"alias, other scheme", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nAuthorization: Basic YTpi\r\n",
       BARE},
      {"alias, empty key", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key:\r\n", BARE},
      {"alias, wrong key", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: nope\r\n", INVALID},
      {"alias, bad token", "POST /v1/echo HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer x.y.z\r\n",
       INVALID},
      {"alias, wrong key, body still coming",
       "POST /v1/echo HTTP/1.1\r\nHost: t\r\nX-API-Key: nope\r\nContent-Length: 100\r\n", INVALID},
      {"logs, no key", "POST /internal/logs/reopen HTTP/1.1\r\nHost: t\r\n", BARE},
      {"logs, wrong key", "POST /internal/logs/reopen HTTP/1.1\r\nHost: t\r\nX-API-Key: x\r\n",
       INVALID},
      {"health, no key", "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n", BARE},
      {"health, wrong key", "GET /internal/health/check HTTP/1.1\r\nHost: t\r\nX-API-Key: x\r\n",
       INVALID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Connection: close ends every request so that exchange can read until the server closes.
    const std::string answer = exchange(row.request + "Connection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(answer, HasSubstr(row.challenge));
  }
}

}  // namespace
}  // namespace qorin::api::testing
