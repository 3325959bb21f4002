// Feeds arbitrary bytes to the server's connection code as one client's
// bytes, over a socket pair: framing checks, routing, the alias endpoint
// with real authentication and body parsing (a stub in place of the
// execution engine), and the answers written. The output must read as HTTP
// answers, no answer is audited twice, and the body budget is whole again
// afterwards. The first byte's lowest bit picks how the rest is sent:
//   even: with "Connection: close" placed right after its first line, so a
//         sound server gives at most one final answer whatever follows;
//   odd:  as it is; when its first head's framing is unsound by RFC 9112
//         (a transfer coding other than a lone "chunked", a length beside
//         one, or an HTTP/1.1 head without exactly one Host), at most one
//         final answer may come, so no byte after that head is ever taken
//         as a request of its own.
// The same bytes are also read as the server reads requests, once with
// every byte there to read and once in pieces of 1 to 128 bytes (the first
// byte's other bits): the requests read must be the same, and so must the
// failure that ends the reading: a head or trailer section refused when read
// at once is refused the same in pieces, never left waiting for more.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_internal.h"
#include "api/request_head.h"
#include "auth/auth.h"
#include "config/config.h"
#include "logger/logger.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace qorin;

// The socket pair's buffers hold the whole input and every answer, so one
// thread can write, serve and read in turn. It leaves room for a head past
// the 64 KiB head limit.
constexpr size_t LARGEST_INPUT = 72 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Service {
  std::filesystem::path dir;
  std::shared_ptr<api::detail::ApiCore> core;

  Service() {
    char pattern[] = "/tmp/qorin-fuzz-http-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir / "auth");
    std::filesystem::create_directories(dir / "aliases");
    write_file(dir / "auth/users.yaml",
               "- username: alice\n  api_keys: [alice-key]\n  aliases: [echo, ghost]\n");
    write_file(dir / "aliases/aliases.yaml",
               "echo:\n  type: process\n  mode: inline\n  command: echo {name}\n"
               "  parameters:\n    name:\n      validator: '[a-z]*'\n"
               "  output:\n    single_value:\n      source: '%stdOut'\n"
               "      content-type: text/plain\n");
    config::CliOverrides o = {{"LogDir", dir.string()},
                              {"AuditLog", (dir / "audit.log").string()},
                              {"AppLog", (dir / "app.log").string() + " info plain"},
                              {"AuthDir", (dir / "auth").string()},
                              {"AliasDir", (dir / "aliases").string()},
                              {"SharedDir", (dir / "shared").string()}};
    config::config().load((dir / "no-such.conf").string(), &o);
    logger::setup_logging(config::config());
    check(auth::auth().load_auth_config((dir / "auth").string()).empty());
    config::AliasLoadResult loaded = config::config().load_aliases();
    check(loaded.errors.empty());
    config::config().apply_aliases(loaded.table);

    core = std::make_shared<api::detail::ApiCore>();
    core->execute_alias = [](std::string_view, const Mapping*) {
      executor::ExecutionResult r;
      r.success = true;
      r.returncode = 0;
      r.pid = 1;
      r.stdout_text = "out\n";
      r.stderr_text = "";
      return r;
    };
    // Small, so a fault that waits on a limit shows as a slow input.
    core->limits.head_timeout = std::chrono::milliseconds(2000);
    core->limits.body_stall_timeout = std::chrono::milliseconds(2000);
    core->limits.write_timeout = std::chrono::milliseconds(2000);
    core->limits.body_limit = 64 * 1024;
    core->limits.body_budget = 128 * 1024;
  }
  ~Service() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  size_t take_audit_lines() {
    const std::filesystem::path path = dir / "audit.log";
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    std::ofstream(path, std::ios::trunc);
    return n;
  }
};

Service& service() {
  static Service instance;  // destroyed at exit: the folder goes with it
  return instance;
}

// The answer at the start of `out`, read as the answer to a HEAD request
// (head only) when `head_request`: the bytes it takes and whether it is a
// final answer (status 200 and above); nullopt when `out` does not start
// with an HTTP answer.
std::optional<std::pair<size_t, bool>> one_answer(std::string_view out, bool head_request) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(1024 * 1024);
  if (head_request) parser.skip(true);
  beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
  if (ec == http::error::need_more || (!ec && !parser.is_done())) {
    parser.put_eof(ec);  // a body delimited by the close
    used = out.size();
  }
  if (ec || !parser.is_done() || used == 0) return std::nullopt;
  return std::pair{used, parser.get().result_int() >= 200};
}

// The final answers in `out`; nullopt when the bytes are not HTTP answers.
// An answer to a HEAD request is a head only, and which answers those are
// shows only in how the bytes after them read, so each answer is read both
// ways (remembering, per offset, how the rest reads).
std::optional<size_t> final_answers(std::string_view out) {
  std::map<size_t, std::optional<size_t>> rest_of;
  std::function<std::optional<size_t>(size_t)> from = [&](size_t at) -> std::optional<size_t> {
    if (at == out.size()) return 0;
    if (auto known = rest_of.find(at); known != rest_of.end()) return known->second;
    std::optional<size_t> finals;
    for (const bool head_request : {false, true}) {
      const auto answer = one_answer(out.substr(at), head_request);
      if (!answer) continue;
      if (const auto rest = from(at + answer->first)) {
        finals = *rest + (answer->second ? 1 : 0);
        break;
      }
    }
    rest_of[at] = finals;
    return finals;
  };
  return from(0);
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the first head in `input` (to its first blank line) frames its
// body in a way that RFC 9112 does not allow to be read safely. Worked out
// apart from the server's parser, from the raw lines.
bool unsound_framing(std::string_view input) {
  const size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = input.substr(0, end + 2);
  const size_t first_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, first_end);
  head.remove_prefix(first_end + 2);
  const bool http11 = request_line.ends_with(" HTTP/1.1");
  size_t hosts = 0, lengths = 0, codings = 0, chunked = 0;
  bool te = false;
  while (!head.empty()) {
    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (iequal(name, "Host")) ++hosts;
    if (iequal(name, "Content-Length")) ++lengths;
    if (!iequal(name, "Transfer-Encoding")) continue;
    te = true;
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view coding = trimmed(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      if (iequal(coding, "chunked") && codings == 1) ++chunked;
    }
  }
  if (http11 && hosts != 1) return true;
  return te && (!http11 || lengths > 0 || codings != 1 || chunked != 1);
}

// A stream that gives its bytes in reads of at most `piece` bytes, then the
// end of the stream.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(bytes_.data(), std::min(piece_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  const size_t piece_;
};

// A request's line and fields as the parser holds them.
std::string head_text(const api::detail::Request& req) {
  std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                     std::to_string(req.version()) + "\n";
  for (const auto& field : req) {
    text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
  }
  return text;
}

// The requests read from `input` in reads of at most `piece` bytes, as the
// server reads them one after another, each as its line, fields and body,
// and the failure that ended the reading (end_of_stream when the bytes
// ended between requests); for a failure within a head, what the parser had
// read of it.
struct RequestsRead {
  std::vector<std::string> requests;
  beast::error_code failure;
  std::optional<std::string> failed_head;
};
RequestsRead requests_read(std::string_view input, size_t piece) {
  PieceStream stream(input, piece);
  beast::flat_buffer buffer{api::detail::HEADER_LIMIT};
  RequestsRead read;
  for (;;) {
    api::detail::Parser parser;
    parser.header_limit(api::detail::HEADER_LIMIT);
    beast::error_code& ec = read.failure;
    const size_t head_bytes = api::detail::read_request_head(stream, buffer, parser, ec);
    if (ec && ec != http::error::end_of_stream) read.failed_head = head_text(parser.get());
    while (!ec && !parser.is_done()) {
      api::detail::read_body_some(stream, buffer, parser, head_bytes, ec);
    }
    if (ec) return read;
    read.requests.push_back(head_text(parser.get()) + parser.get().body());
  }
}

// A request is read the same however its bytes are split, and reading
// fails the same: with the same error (a head or a trailer section that
// breaks a rule is never left waiting for more in pieces), and for a head,
// with as much of it read.
void check_split_reads(std::string_view input, size_t piece) {
  const RequestsRead whole = requests_read(input, std::max<size_t>(input.size(), 1));
  const RequestsRead split = requests_read(input, piece);
  check(split.requests == whole.requests);
  check(split.failure == whole.failure);
  check(split.failed_head == whole.failed_head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LARGEST_INPUT) return -1;
  if (size == 0) return -1;
  Service& s = service();
  const bool keep_alive = data[0] & 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!keep_alive) {
    const size_t line_end = input.find('\n');
    if (line_end != std::string::npos) input.insert(line_end + 1, "Connection: close\r\n");
  }

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t n = ::write(fds[0], rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fds[0], SHUT_WR);
  api::detail::serve_plain_connection(*s.core, fds[1]);  // closes fds[1]

  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);

  const std::optional<size_t> answers = final_answers(out);
  check(answers.has_value());
  if (!keep_alive || unsound_framing(input)) check(*answers <= 1);
  check(s.take_audit_lines() <= *answers);
  check(s.core->body_budget.in_use() == 0);

  check_split_reads(input, static_cast<size_t>(data[0] >> 1) + 1);
  return 0;
}
