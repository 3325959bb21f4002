// Helpers of the api tests: settings, users and aliases in a temporary
// folder, the audit log read back, requests built without a socket, and a
// raw HTTP client for the loopback tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api_internal.h"
#include "auth/auth.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/http_clients.h"
#include "support/temp_dir.h"

namespace qorin::api::testing {

namespace http = boost::beast::http;
using detail::Request;
using detail::Response;

using test_support::read_answer;
using test_support::read_file;
using test_support::send_all;
using test_support::write_file;

// One audit line split into its fields: "time" and each key=value, plus the
// keys in written order.
struct AuditLine {
  std::map<std::string, std::string> fields;
  std::vector<std::string> keys;
  bool has(const std::string& key) const { return fields.count(key) > 0; }
  std::string operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

// The folder that holds the logs of the whole test program; logging is set
// up once, the audit log going to a file there. The object is never
// destroyed (threads of the last tests may still log while the program
// exits), so its folder is removed by an exit handler instead.
class Logs {
 public:
  static Logs& get() {
    static Logs* logs = [] {
      auto* made = new Logs();
      std::atexit([] {
        std::error_code ignored;  // best effort, as for every test folder
        std::filesystem::remove_all(get().dir(), ignored);
      });
      return made;
    }();
    return *logs;
  }
  const std::string& dir() const { return tmp_.path(); }
  std::string audit_path() const { return tmp_.sub("audit.log"); }
  std::string app_path() const { return tmp_.sub("app.log"); }

  void clear_audit() { std::ofstream(audit_path(), std::ios::trunc); }
  std::vector<AuditLine> audit() const {
    std::vector<AuditLine> lines;
    std::istringstream in(read_file(audit_path()));
    std::string line;
    while (std::getline(in, line)) {
      AuditLine parsed;
      std::istringstream words(line);
      std::string word;
      words >> word;
      parsed.fields["time"] = word;
      while (words >> word) {
        const size_t eq = word.find('=');
        parsed.fields[word.substr(0, eq)] = word.substr(eq + 1);
        parsed.keys.push_back(word.substr(0, eq));
      }
      lines.push_back(std::move(parsed));
    }
    return lines;
  }

 private:
  Logs() {
    config::CliOverrides o = {{"LogDir", tmp_.path()},
                              {"AuditLog", audit_path()},
                              {"AppLog", app_path() + " info plain"}};
    config::config().load(tmp_.sub("no-such.conf"), &o);
    logger::setup_logging(config::config());
  }
  test_support::TempDir tmp_{"qorin-api-logs"};
};

// Settings, users and aliases of one test, all under a fresh folder.
class Site {
 public:
  Site() {
    Logs::get();
    std::filesystem::create_directories(auth_dir());
    std::filesystem::create_directories(alias_dir());
    configure({});
  }

  std::string auth_dir() const { return tmp_.sub("auth"); }
  std::string alias_dir() const { return tmp_.sub("aliases"); }
  std::string path(std::string_view name) const { return tmp_.sub(name); }

  // Loads the settings again with `extra` on top of the test's folders.
  void configure(config::CliOverrides extra) {
    config::CliOverrides o = {{"LogDir", Logs::get().dir()},
                              {"AuditLog", Logs::get().audit_path()},
                              {"AppLog", Logs::get().app_path() + " info plain"},
                              {"AuthDir", auth_dir()},
                              {"AliasDir", alias_dir()},
                              {"SharedDir", tmp_.sub("shared")}};
    for (auto& e : extra) o.push_back(std::move(e));
    config::config().load(tmp_.sub("no-such.conf"), &o);
  }

  void users(std::string_view yaml) {
    write_file(auth_dir() + "/users.yaml", yaml);
    const auto errors = auth::auth().load_auth_config(auth_dir());
    ASSERT_TRUE(errors.empty()) << errors.front();
  }

  void aliases(std::string_view yaml) {
    write_file(alias_dir() + "/aliases.yaml", yaml);
    config::AliasLoadResult loaded = config::config().load_aliases();
    ASSERT_TRUE(loaded.errors.empty()) << loaded.errors.front();
    config::config().apply_aliases(loaded.table);
  }

 private:
  test_support::TempDir tmp_{"qorin-api-test"};
};

inline Request make_request(http::verb method, std::string_view target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req(method, target, 11);
  for (auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // A body gets its Content-Length unless the test set one itself.
  if (!req.body().empty() && req.find(http::field::content_length) == req.end()) {
    req.prepare_payload();
  }
  return req;
}

// A free loopback port (bound, read and released: another program could
// take it in between, which a test machine does not do).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected loopback socket, or -1.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or until `timeout` passes.
inline std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a child's exit signal, during a real run
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one raw request with "Connection: close" semantics left to the
// caller and returns the raw answer (status line, headers and body).
inline std::string raw_exchange(int port, std::string_view request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  std::string answer = read_until_close(fd, timeout);
  ::close(fd);
  return answer;
}

}  // namespace qorin::api::testing
