// The audit log: one line per audited request, appended to a file opened
// for that line, or written to a standard stream.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "common/unicode.h"
#include "logger/logger_internal.h"

namespace qorin::logger {

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

struct AuditState {
  // Set by the set-up, read by every request thread without a lock.
  std::atomic<std::shared_ptr<const detail::AuditTarget>> target;
  // Serialises the writes of audit lines among themselves only.
  std::mutex lock;
  detail::WholeLines lines;  // guarded by lock
};

// Never destroyed: a request thread may still audit while the process exits.
AuditState& state() {
  static AuditState* const s = new AuditState;
  return *s;
}

void percent_encode(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(HEX_UPPER[b >> 4]);
    out.push_back(HEX_UPPER[b & 0xF]);
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_number(std::string& out, int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_text_field(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  detail::append_audit_value(out, value);
}

void append_run_field(std::string& out, std::string_view key, const AuditNumber& value) {
  if (!value) return;
  out += key;
  if (const int64_t* n = std::get_if<int64_t>(&*value)) {
    append_number(out, *n);
  } else {
    out += '-';
  }
}

void append_run_field(std::string& out, std::string_view key, const AuditText& value) {
  if (value) append_text_field(out, key, *value);
}

}  // namespace

namespace detail {

void set_audit_target(std::shared_ptr<const AuditTarget> target) {
  state().target.store(std::move(target), std::memory_order_release);
}

std::shared_ptr<const AuditTarget> audit_target() {
  return state().target.load(std::memory_order_acquire);
}

void append_audit_value(std::string& out, std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t start = pos;
    const unsigned char c = static_cast<unsigned char>(value[pos]);
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const std::optional<char32_t> cp = next_code_point(value, pos);
    const std::string_view bytes = value.substr(start, pos - start);
    // Values are written bare, so a blank or a line feed inside one would
    // forge a field or a record; "%" is encoded so that the encoding stays
    // unambiguous, and bytes that are not UTF-8 keep the file readable.
    if (!cp || *cp == U'%' || is_white_space(*cp) || is_control(*cp)) {
      percent_encode(out, bytes);
    } else {
      out += bytes;
    }
  }
}

std::string audit_line(const AuditRecord& rec, std::chrono::system_clock::time_point time) {
  std::string line;
  line.reserve(160);
  line += format_timestamp(time);
  append_text_field(line, " src=", rec.source);
  append_text_field(line, " cid=", rec.correlation_id);
  append_text_field(line, " user=", rec.user);
  append_text_field(line, " alias=", rec.alias);
  line += " status=";
  append_number(line, rec.status);
  append_text_field(line, " code=", rec.app_code);
  line += " duration=";
  append_number(line, rec.duration_ms);
  line += "ms";
  append_run_field(line, " exitcode=", rec.exit_code);
  append_run_field(line, " pid=", rec.pid);
  append_run_field(line, " containerid=", rec.container_id);
  append_run_field(line, " imageid=", rec.image_id);
  return line;
}

}  // namespace detail

void write_audit(const AuditRecord& rec) noexcept {
  AuditState& s = state();
  const std::shared_ptr<const detail::AuditTarget> target =
      s.target.load(std::memory_order_acquire);
  if (!target) return;
  try {
    std::string line = detail::audit_line(rec, std::chrono::system_clock::now());
    line += '\n';
    // Failed writes are dropped on purpose: the audit log has nowhere to
    // report them, and the request must not fail on their account.
    if (target->fd >= 0) {
      std::lock_guard lock(s.lock);
      (void)s.lines.write(target->fd, line, /*stream=*/true);
      return;
    }
    // Opened for this one line, so a rotation takes effect with the next
    // line; the folder is never created here. The lock covers only the
    // write: an open that waits on a slow disk holds up no other request.
    Fd fd(retry_eintr([&] {
      return ::open(target->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }));
    if (!fd.valid()) return;
    std::lock_guard lock(s.lock);
    (void)s.lines.write(fd.get(), line);
  } catch (const std::exception&) {
    // Only allocation can fail above; the line is lost like any other
    // failed write.
  }
}

}  // namespace qorin::logger
