/*
 * Drives a fixed-count load against the service on its own threads. Each connection thread takes
 * request numbers from a shared atomic counter and picks each request's kind. It writes a
 * hand-built HTTP request and reads the answer through Boost.Beast, one operation at a time on its
 * own context. Every answer is checked in full by check_answer. Counts, latencies and the first
 * faults go into that thread's own LoadReport, which join() sums with add_counts once all threads
 * end. A timed-out answer sets a shared flag that stops every thread, and the fixture texts and
 * audit keys give the configuration and log lines each kind must match.
 */
#include "soak/load.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace qorin::soak {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

constexpr std::string_view API_KEY = "soak-key-0123456789abcdef";
constexpr std::string_view UNKNOWN_KEY = "soak-key-nobody-has-this-one";
constexpr std::string_view WORD_VALIDATOR = "[a-z]{1,16}";
// One more than the service's body cap.
constexpr size_t OVER_BODY_CAP = 16 * 1024 * 1024 + 1;
// Lost and wrong answers described in the report; the counts cover all.
constexpr size_t MAX_FAULTS_KEPT = 20;

// The word parameter of run number `index`: its digits in base 26 as
// letters, so every run writes an input file of its own name.
std::string word_of(long index) {
  // Starts with "w", then appends base-26 digits least significant first: index 27 gives 27%26=1
  // 'b', then 27/26=1 'b', so "wbb"; index 0 gives "wa".
  std::string word = "w";
  do {
    word += static_cast<char>('a' + index % 26);
    index /= 26;
  } while (index > 0);
  return word;
}

// The text the alias's files entry writes into in/{word}.txt, e.g. "input wbb 27\n" for index 27;
// check_run expects it back in a.txt and, upper-cased, in the out output.
std::string input_text(long index) {
  return "input " + word_of(index) + " " + std::to_string(index) + "\n";
}

// ASCII-only upper-casing, matching what the alias's tr a-z A-Z does to the input file.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Builds the request as raw text rather than through Beast, so TooLarge can declare a
// Content-Length with no body after it. Every kind but Run, BadJson and FailingValidator sends an
// empty body with Content-Length 0; Run for index 27 sends {"word": "wbb", "n": "27"}, with n as a
// JSON string.
std::string raw_request(Kind kind, long index) {
  std::string target = "/v1/files";
  std::string key = std::string(API_KEY);
  std::string body;
  std::string content_type = "application/json";
  std::string length;
  switch (kind) {
    case Kind::Run:
      body = R"({"word": ")" + word_of(index) + R"(", "n": ")" + std::to_string(index) + R"("})";
      break;
    case Kind::NoKey:
      key.clear();
      break;
    case Kind::WrongKey:
      key = std::string(UNKNOWN_KEY);
      break;
    case Kind::NotPermitted:
      target = "/v1/denied";
      break;
    case Kind::NotFound:
      target = "/v1/ghost";
      break;
    case Kind::BadJson:
      body = R"({"word": )";
      break;
    case Kind::FailingValidator:
      // "Upper" fails WORD_VALIDATOR through its capital letter while n is valid, so only the word
      // parameter is reported.
      body = R"({"word": "Upper", "n": "1"})";
      break;
    case Kind::TooLarge:
      // Only the head is sent: the service refuses on the declared length.
      length = std::to_string(OVER_BODY_CAP);
      break;
  }
  // An empty body carries no Content-Type; TooLarge keeps its JSON content type though no body
  // follows.
  if (body.empty() && kind != Kind::TooLarge) content_type.clear();
  if (length.empty()) length = std::to_string(body.size());
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty()) text += "X-API-Key: " + key + "\r\n";
  if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
  text += "Content-Length: " + length + "\r\n\r\n" + body;
  return text;
}

// Returns an empty string for input whose length is not a multiple of four or that EVP_DecodeBlock
// rejects.
std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as output bytes, giving a multiple of three, so one byte is
  // dropped per trailing '=': 8 characters ending in "==" decode to 6 and are cut to 4.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The files of a ZIP archive by name; nullopt when it does not open.
std::optional<std::map<std::string, std::string>> zip_entries(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The source reads the caller's buffer in place with no free flag, so `archive` must outlive the
  // zip handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (src == nullptr) return std::nullopt;
  zip_t* zip = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  // On a failed open the source stays the caller's to free; after a successful open zip_close
  // releases it.
  if (zip == nullptr) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::map<std::string, std::string> files;
  // Each entry is read whole into the map under its stored name; a failed open, stat or short read
  // rejects the whole archive rather than returning part of it.
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr || zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      if (f != nullptr) zip_fclose(f);
      zip_close(zip);
      return std::nullopt;
    }
    // st.size is the uncompressed size, so the read must return exactly that many bytes.
    std::string content(static_cast<size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(content.size())) {
      zip_close(zip);
      return std::nullopt;
    }
    files[st.name] = std::move(content);
  }
  zip_close(zip);
  return files;
}

std::string header(const Response& res, http::field field) {
  auto it = res.find(field);
  // An absent header reads as an empty string, the same as an empty one.
  return it == res.end() ? std::string() : std::string(it->value());
}

// What is wrong with the answer of a run; empty when it is right.
std::string check_run(long index, const Response& res) {
  // Checks go from status to content type to shape to values, and only the first mismatch is
  // reported.
  if (res.result_int() != 200) return "status " + std::to_string(res.result_int());
  if (header(res, http::field::content_type) != "application/json") {
    return "content type '" + header(res, http::field::content_type) + "'";
  }
  const nlohmann::json answer = nlohmann::json::parse(res.body(), nullptr, false);
  // Exactly four keys are allowed: out, stdout, code and folder.
  if (!answer.is_object() || answer.size() != 4) return "not the four outputs: " + res.body();
  const std::string input = input_text(index);
  const std::map<std::string, std::string> expected = {
      {"out", upper(input)}, {"stdout", "ok " + word_of(index) + "\n"}, {"code", "0"}};
  for (const auto& [name, value] : expected) {
    if (!answer.contains(name) || answer[name] != value) return "output '" + name + "' wrong";
  }
  if (!answer.contains("folder") || !answer["folder"].is_string()) return "no folder output";
  // The folder arrives base64-encoded and must hold exactly a.txt with the input text and
  // sub/b.txt with the index, e.g. "27\n", and no other entry.
  const auto files = zip_entries(base64_decode(answer["folder"].get<std::string>()));
  const std::map<std::string, std::string> folder = {{"a.txt", input},
                                                     {"sub/b.txt", std::to_string(index) + "\n"}};
  if (!files) return "folder output is not a ZIP archive";
  if (*files != folder) return "folder output holds other files";
  return {};
}

std::string check_answer(Kind kind, long index, const Response& res) {
  struct Expected {
    int status;
    std::string body;
  };
  // Run and FailingValidator answers are checked against computed content; every other kind
  // against a fixed status and exact body.
  if (kind == Kind::Run) return check_run(index, res);
  if (kind == Kind::FailingValidator) {
    // The body must be exactly an object whose errors list holds this one message; a body that is
    // not JSON parses to a discarded value and never matches.
    const nlohmann::json errors = {
        {"errors",
         {"Parameter 'word' failed validation against '" + std::string(WORD_VALIDATOR) + "'"}}};
    if (res.result_int() != 400) return "status " + std::to_string(res.result_int());
    if (nlohmann::json::parse(res.body(), nullptr, false) != errors) {
      return "body '" + res.body() + "'";
    }
    return {};
  }
  // Every kind not handled above has an entry here, so at() finds one; 401 and 403 must come with
  // an empty body.
  static const std::map<Kind, Expected> plain = {
      {Kind::NoKey, {401, ""}},
      {Kind::WrongKey, {401, ""}},
      {Kind::NotPermitted, {403, ""}},
      {Kind::NotFound, {404, "Alias 'ghost' not found"}},
      {Kind::BadJson, {400, "Invalid JSON"}},
      {Kind::TooLarge, {413, "Payload Too Large"}},
  };
  const Expected& want = plain.at(kind);
  if (static_cast<int>(res.result_int()) != want.status)
    return "status " + std::to_string(res.result_int());
  if (res.body() != want.body) return "body '" + res.body() + "'";
  // After a 413 the service must also close the connection, which shows as an answer that is not
  // keep-alive.
  if (kind == Kind::TooLarge && res.keep_alive()) return "connection kept open after 413";
  return {};
}

// Runs one asynchronous operation to its end on the thread's own context.
template <class Start>
error_code run_one(asio::io_context& ioc, Start start) {
  // Starts as operation_aborted so an operation whose handler never runs still counts as failed.
  error_code result = asio::error::operation_aborted;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it runs out of work, so restart() is needed before each
  // later operation on the same context.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

// The labels used in fault descriptions.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Run:
      return "run";
    case Kind::NoKey:
      return "no key (401)";
    case Kind::WrongKey:
      return "wrong key (401)";
    case Kind::NotPermitted:
      return "not permitted (403)";
    case Kind::NotFound:
      return "not found (404)";
    case Kind::BadJson:
      return "bad JSON (400)";
    case Kind::FailingValidator:
      return "failing validator (400)";
    case Kind::TooLarge:
      return "body too large (413)";
  }
  return "?";
}

Kind kind_of(long index) {
  // Checked first, though every number that is 499 mod 500 is 49 mod 50 and so no refusal slot; of
  // each 500 requests, 60 are refusals, 1 is TooLarge and 439 are runs.
  if (index % 500 == 499) return Kind::TooLarge;
  // E.g. 7, 57 and 107 give NoKey, 100 gives Run, and 499 and 999 give TooLarge.
  switch (index % 50) {
    case 7:
      return Kind::NoKey;
    case 15:
      return Kind::WrongKey;
    case 23:
      return Kind::NotPermitted;
    case 31:
      return Kind::NotFound;
    case 39:
      return Kind::BadJson;
    case 47:
      return Kind::FailingValidator;
    default:
      return Kind::Run;
  }
}

std::string audit_key(Kind kind) {
  switch (kind) {
    case Kind::Run:
      return "status=200 code=success user=soak alias=files";
    case Kind::NoKey:
    // Both 401 kinds share one key, so their expected counts merge.
    case Kind::WrongKey:
      return "status=401 code=auth_failed user=- alias=-";
    case Kind::NotPermitted:
      return "status=403 code=alias_not_permitted user=soak alias=denied";
    case Kind::NotFound:
      return "status=404 code=alias_not_found user=soak alias=ghost";
    case Kind::BadJson:
      return "status=400 code=invalid_request user=soak alias=files";
    case Kind::FailingValidator:
      return "status=400 code=invalid_parameters user=soak alias=files";
    case Kind::TooLarge:
      return "status=413 user=- alias=-";
  }
  return "?";
}

std::string audit_key_of_line(std::string_view line) {
  // "<time> src=.. cid=.. user=.. alias=.. status=.. code=.. duration=.. ..."
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    // The leading space keeps a tag from matching the tail of a longer field name; the value runs
    // to the next space or the end of the line, and the first match wins.
    const std::string tag = " " + std::string(name) + "=";
    const size_t at = line.find(tag);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t start = at + tag.size();
    const size_t end = line.find(' ', start);
    return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
  };
  const auto status = field("status");
  const auto code = field("code");
  const auto user = field("user");
  const auto alias = field("alias");
  // A line missing any of the four fields gives an empty key, even a 413 line missing only the
  // code that is dropped below.
  if (!status || !code || !user || !alias) return {};
  std::string key = "status=" + *status;
  // Fields are rebuilt in audit_key's order so the two keys compare as plain strings.
  if (*status != "413") key += " code=" + *code;
  return key + " user=" + *user + " alias=" + *alias;
}

std::string fixture_users() {
  // The soak user may run files and ghost but not denied, which only the other user holds: that
  // yields the 403 for denied and the 404 for the undefined ghost.
  return "- username: soak\n"
         "  api_keys: [" +
         std::string(API_KEY) +
         "]\n"
         "  aliases: [files, ghost]\n"
         "- username: other\n"
         "  api_keys: [soak-key-of-the-other-user]\n"
         "  aliases: [denied]\n";
}

// The four outputs listed are the four keys check_run demands; the n validator allows at most nine
// digits, so request numbers past 999999999 would fail validation as runs.
std::string fixture_aliases() {
  // Reads its input file, writes an output file and a folder with a
  // subfolder; every run has files of its own name.
  return "files:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: >-\n"
         "    tr a-z A-Z < %sharedDir/in/{word}.txt > %sharedDir/out.txt &&\n"
         "    cp %sharedDir/in/{word}.txt %sharedDir/dir/a.txt &&\n"
         "    mkdir %sharedDir/dir/sub && echo {n} > %sharedDir/dir/sub/b.txt &&\n"
         "    echo ok {word}\n"
         "  parameters:\n"
         "    word: {validator: '" +
         std::string(WORD_VALIDATOR) +
         "'}\n"
         "    n: {validator: '[0-9]{1,9}'}\n"
         "  files:\n"
         "    - location: in/{word}.txt\n"
         "      content: \"input {word} {n}\\n\"\n"
         "  output:\n"
         "    multiple_values:\n"
         "      - {parameter_name: out, source: out.txt}\n"
         "      - {parameter_name: folder, source: dir/}\n"
         "      - {parameter_name: stdout, source: '%stdOut'}\n"
         "      - {parameter_name: code, source: '%exitCode'}\n"
         "denied:\n"
         "  type: process\n"
         "  mode: inline\n"
         "  command: echo never for soak\n"
         "  output:\n"
         "    single_value: {source: '%stdOut', content-type: text/plain}\n";
}

// One tally per connection, sized before any thread starts, so the references handed to threads in
// start() stay valid.
Load::Load(LoadOptions options)
    : options_(std::move(options)), tallies_(static_cast<size_t>(options_.connections)) {}

// Joins threads still running when the Load is destroyed without join(), since destroying a
// joinable std::thread terminates the program.
Load::~Load() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Each thread writes only its own tally, so no lock is needed; join() reads them only after every
// thread has ended.
void Load::start() {
  started_ = Clock::now();
  for (LoadReport& tally : tallies_) {
    threads_.emplace_back([this, &tally] { connection_loop(tally); });
  }
}

void Load::connection_loop(LoadReport& r) {
  // One context per thread with a concurrency hint of 1; operations run one at a time through
  // run_one.
  asio::io_context ioc{1};
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(options_.port));
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  // Keeps at most MAX_FAULTS_KEPT descriptions per thread, while the counts still cover every
  // request.
  auto fault = [&](long index, Kind kind, const std::string& what) {
    if (r.faults.size() < MAX_FAULTS_KEPT) {
      r.faults.push_back("request " + std::to_string(index) + " (" + std::string(kind_name(kind)) +
                         "): " + what);
    }
  };

  while (!abandoned_) {
    // fetch_add hands each number to exactly one thread; a thread that draws one past the end
    // stops.
    const long index = options_.first_index + next_.fetch_add(1);
    if (index >= options_.first_index + options_.requests) break;
    // With a sequence the kind follows the absolute number, sequence[index % size], so a nonzero
    // first_index shifts where in the sequence the load begins.
    const Kind kind =
        options_.sequence.empty()
            ? kind_of(index)
            : options_.sequence[static_cast<size_t>(index) % options_.sequence.size()];
    // Counted before sending, so lost requests also appear in sent, by_kind and audit_expected.
    ++r.sent;
    ++r.by_kind[kind];
    ++r.audit_expected[audit_key(kind)];
    const std::string request = raw_request(kind, index);
    const auto began = Clock::now();

    error_code ec;
    // A connection is opened only when none is held: at the start, and after a loss or a closing
    // answer. The buffer is emptied since leftover bytes belong to the old connection.
    if (!stream) {
      stream.emplace(ioc);
      buffer.clear();
      stream->expires_after(options_.answer_limit);
      ec = run_one(ioc, [&](auto handler) { stream->async_connect(endpoint, std::move(handler)); });
      // Counted even when the connect fails.
      ++r.connections_opened;
    }
    if (!ec) {
      // The deadline is re-armed before each step, so connect, write and read each get the full
      // answer limit; a missed one ends with beast::error::timeout.
      stream->expires_after(options_.answer_limit);
      ec = run_one(ioc, [&](auto handler) {
        asio::async_write(*stream, asio::buffer(request), std::move(handler));
      });
    }
    Response res;
    if (!ec) {
      http::response_parser<http::string_body> parser;
      // Answers up to 64 MiB are read; a larger body ends the read with an error and counts as
      // lost.
      parser.body_limit(64 * 1024 * 1024);
      stream->expires_after(options_.answer_limit);
      ec = run_one(ioc, [&](auto handler) {
        http::async_read(*stream, buffer, parser, std::move(handler));
      });
      if (!ec) res = parser.release();
    }
    if (ec) {
      ++r.lost;
      fault(index, kind, "no answer: " + ec.message());
      // The connection is dropped after any failure so the next request opens a new one.
      stream.reset();
      // A timeout stops every thread at its next loop check, ending the load within about one
      // answer limit.
      if (ec == beast::error::timeout) abandoned_ = true;
    } else {
      ++r.answered;
      // Latency runs from just before sending to the end of the read, so it includes connect time
      // when a new connection was opened.
      r.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      const std::string wrong = check_answer(kind, index, res);
      if (wrong.empty()) {
        ++r.right;
      } else {
        fault(index, kind, wrong);
      }
      // A 413, or any answer that is not keep-alive, drops the connection before the next request.
      if (!res.keep_alive()) stream.reset();
    }
    // Counted for lost and answered requests alike; completed() and running() read it.
    completed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (stream) {
    error_code ignored;  // the service may have closed its side already
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
}

LoadReport Load::join() {
  for (std::thread& t : threads_) t.join();
  // Cleared so the destructor finds nothing left to join.
  threads_.clear();
  LoadReport total;
  for (const LoadReport& t : tallies_) add_counts(total, t);
  // Wall time from start() to the end of the last thread; the tallies themselves carry no seconds.
  total.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  return total;
}

// Faults already in `into` keep their place and those of `more` fill the room left up to
// MAX_FAULTS_KEPT; seconds are added, so merging two loads gives their summed duration.
void add_counts(LoadReport& into, const LoadReport& more) {
  into.sent += more.sent;
  into.answered += more.answered;
  into.right += more.right;
  into.lost += more.lost;
  into.connections_opened += more.connections_opened;
  into.seconds += more.seconds;
  into.latencies_ms.insert(into.latencies_ms.end(), more.latencies_ms.begin(),
                           more.latencies_ms.end());
  for (const auto& [kind, n] : more.by_kind) into.by_kind[kind] += n;
  for (const auto& [key, n] : more.audit_expected) into.audit_expected[key] += n;
  for (const std::string& f : more.faults) {
    if (into.faults.size() < MAX_FAULTS_KEPT) into.faults.push_back(f);
  }
}

double latency_percentile(const LoadReport& report, double p) {
  if (report.latencies_ms.empty()) return 0;
  std::vector<double> sorted = report.latencies_ms;
  // The index is floor(p/100 times n), clamped to the last: with 200 latencies p=99 picks index
  // 198 and p=100 the largest. nth_element works on a copy, so the report is unchanged.
  const size_t i = std::min(sorted.size() - 1,
                            static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(i), sorted.end());
  return sorted[i];
}

LoadReport warm_up(int port) {
  LoadOptions options;
  options.port = port;
  options.connections = 1;
  // Eight requests numbered 0 to 7 take sequence[index % 8], so each kind goes once, in the order
  // of ALL_KINDS.
  options.sequence.assign(std::begin(ALL_KINDS), std::end(ALL_KINDS));
  options.requests = static_cast<long>(options.sequence.size());
  Load load(options);
  load.start();
  return load.join();
}

}  // namespace qorin::soak
