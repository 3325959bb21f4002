// The application log's line formats and their timestamp.
#include <time.h>

#include <iterator>

#include "common/json.h"
#include "common/unicode.h"
#include "logger/logger_internal.h"

namespace qorin::logger::detail {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Log files are UTF-8: a text that is not is written with U+FFFD in place of
// each ill-formed part, so one bad byte cannot spoil the file for readers.
void append_utf8_text(spdlog::memory_buf_t& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append(out, text);
  } else {
    append(out, utf8_sanitize(text));
  }
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// \n, \r and \t by their letters. False, and nothing written, for any other
// byte.
bool append_letter_escape(spdlog::memory_buf_t& out, unsigned char c) {
  const char* esc = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
  if (esc == nullptr) return false;
  out.append(esc, esc + 2);
  return true;
}

// Writes C0 controls and DEL as \n, \r, \t or \xNN and every other byte as
// it is. Control bytes never occur inside a multi-byte UTF-8 sequence, so
// UTF-8 text passes through whole.
void append_escaping_controls(spdlog::memory_buf_t& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t run = pos;
    while (run < text.size() && !is_c0_or_del(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + pos, text.data() + run);
    if (run == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[run]);
    if (!append_letter_escape(out, c)) {
      const char esc[4] = {'\\', 'x', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
      out.append(esc, esc + 4);
    }
    pos = run + 1;
  }
}

// A plain line's message carries outside input (parameter and alias names,
// paths, engine texts): a raw line feed in it would let a client forge a
// whole record, and other controls can hide or rewrite text on a terminal.
void append_plain_message(spdlog::memory_buf_t& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaping_controls(out, text);
  } else {
    append_escaping_controls(out, utf8_sanitize(text));
  }
}

// Seconds-resolution prefix "YYYY-MM-DDTHH:MM:SS" of the last second this
// thread formatted: most lines fall in the same second as the one before.
struct SecondCache {
  int64_t seconds = INT64_MIN;
  char text[32] = {};
  size_t size = 0;
};

}  // namespace

void append_timestamp(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not a cast: the microseconds are cut, never carried into the next
  // millisecond, also for times before the epoch.
  const auto ms_total = floor<milliseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(ms_total);
  const int ms = static_cast<int>((ms_total - secs).count());
  thread_local SecondCache t_cache;
  if (t_cache.seconds != secs.count()) {
    const time_t t = static_cast<time_t>(secs.count());
    struct tm tm {};
    gmtime_r(&t, &tm);
    const auto r = fmt::format_to_n(t_cache.text, sizeof t_cache.text - 1,
                                    "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t_cache.size = r.size < sizeof t_cache.text ? r.size : sizeof t_cache.text - 1;
    t_cache.seconds = secs.count();
  }
  out.append(t_cache.text, t_cache.text + t_cache.size);
  const char tail[5] = {'.', static_cast<char>('0' + ms / 100),
                        static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                        'Z'};
  out.append(tail, tail + 5);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  spdlog::memory_buf_t out;
  append_timestamp(out, time);
  return fmt::to_string(out);
}

std::string LineFormatter::format(const Record& record) const {
  spdlog::memory_buf_t out;
  format(record, out);
  return fmt::to_string(out);
}

void JsonFormatter::format(const Record& record, spdlog::memory_buf_t& out) const {
  append(out, "{\"timestamp\": \"");
  append_timestamp(out, record.time);
  append(out, "\", \"level\": \"");
  for (char c : record.level_name) {
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  append(out, "\", \"logger\": ");
  append_json_string(out, record.logger_name, JsonEscape::PrintableAscii);
  append(out, ", \"message\": ");
  append_json_string(out, record.message, JsonEscape::PrintableAscii);
  if (record.correlation_id && !record.correlation_id->empty()) {
    append(out, ", \"correlation_id\": ");
    append_json_string(out, *record.correlation_id, JsonEscape::PrintableAscii);
  }
  if (record.exception) {
    append(out, ", \"exception\": ");
    append_json_string(out, *record.exception, JsonEscape::PrintableAscii);
  }
  out.push_back('}');
}

void PlainFormatter::format(const Record& record, spdlog::memory_buf_t& out) const {
  if (options_.include_timestamp) {
    append_timestamp(out, record.time);
    out.push_back(' ');
  }
  append(out, options_.abbreviate_level ? abbreviate_level(record.level_name) : record.level_name);
  out.push_back(' ');
  if (options_.include_name) {
    append_utf8_text(out, record.logger_name);
    out.push_back(' ');
  }
  append_plain_message(out, record.message);
  // The exception text keeps its own lines: it is the service's rendering of
  // the failure, one line per nested cause.
  if (record.exception) {
    out.push_back('\n');
    append_utf8_text(out, *record.exception);
  }
  // After the exception text, so the ID ends the record's last line.
  if (record.correlation_id && !record.correlation_id->empty()) {
    append(out, " [cid=");
    append_utf8_text(out, *record.correlation_id);
    out.push_back(']');
  }
}

}  // namespace qorin::logger::detail
