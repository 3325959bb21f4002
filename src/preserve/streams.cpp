// Preserving a run's captured standard output and standard error.
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "preserve/dest.h"
#include "preserve/preserve_internal.h"

namespace qorin::preserve {
namespace {

// An empty `given` yields `fallback`, so an empty log directory or correlation id falls back to
// the defaults.
std::string_view or_default(std::string_view given, std::string_view fallback) {
  return given.empty() ? fallback : given;
}

// Gives the stream file's path relative to the log directory. With `flatten`, the id prefixes the
// file name in the log directory itself (id "abc", "stdout.log" -> "abc_stdout.log"); otherwise
// the file goes in a folder named after the id ("abc/stdout.log").
std::string below_log_dir(std::string_view filename, bool flatten,
                          std::string_view correlation_id) {
  if (flatten) return std::string(correlation_id) + "_" + std::string(filename);
  return path_join(correlation_id, filename);
}

StreamPreserveEntry entry_from(const Mapping& item) {
  StreamPreserveEntry entry;
  // A `stream` that is not text leaves the entry's stream empty instead of failing.
  if (const Value* stream = item.find("stream")) {
    if (const std::string* text = stream->text_if()) entry.stream = *text;
  }
  entry.flatten = item.is_set("flatten");
  // The filename stays a raw Value; _stream_filename turns it into text when the path is built.
  if (const Value* filename = item.find("filename")) entry.filename = *filename;
  return entry;
}

void preserve_one(const StreamPreserveEntry& entry, std::string_view content,
                  std::string_view log_dir, std::string_view correlation_id) {
  const std::string name = _stream_filename(entry);
  const std::string below = below_log_dir(name, entry.flatten, correlation_id);
  const std::string dest = path_join(log_dir, below);
  // The content is made valid UTF-8 before it is written. A failure comes back as text and is
  // logged, so one stream's failure never stops the others.
  if (auto failure = detail::write_text({log_dir, below, dest}, utf8_sanitize(content))) {
    log::error("Stream preserve failed: failed to preserve {} to {}: {}", entry.stream,
               quoted(dest), *failure);
  }
}

}  // namespace

std::vector<StreamPreserveEntry> expand_preserve_streams(const Value& raw) {
  std::vector<StreamPreserveEntry> entries;
  // An unset value preserves nothing; a list keeps only its mapping items and silently drops the
  // rest.
  if (!raw.is_set()) return entries;
  if (raw.is_bool()) {
    // Ascending stream names, so standard error is written first.
    entries.push_back({"stderr", false, Value()});
    entries.push_back({"stdout", false, Value()});
    return entries;
  }
  if (const List* items = raw.list_if()) {
    for (const Value& item : *items) {
      if (const Mapping* m = item.map_if()) entries.push_back(entry_from(*m));
    }
  }
  return entries;
}

std::string _stream_filename(const StreamPreserveEntry& entry) {
  if (entry.filename.is_set()) return text_form(entry.filename);
  // Without a filename, the stream name plus ".log" is used, e.g. "stderr" -> "stderr.log".
  return entry.stream + ".log";
}

std::string _stream_dest_path(std::string_view filename, bool flatten, std::string_view log_dir,
                              std::string_view correlation_id) {
  return path_join(log_dir, below_log_dir(filename, flatten, correlation_id));
}

void preserve_streams(const std::vector<StreamPreserveEntry>& entries,
                      std::optional<std::string_view> out, std::optional<std::string_view> err,
                      std::string_view log_dir,
                      std::optional<std::string_view> correlation_id) noexcept {
  if (entries.empty()) return;
  const std::string_view dir = or_default(log_dir, DEFAULT_LOG_DIR);
  const std::string_view cid = or_default(correlation_id.value_or(""), UNKNOWN_CORRELATION_ID);
  for (const StreamPreserveEntry& entry : entries) {
    std::optional<std::string_view> content;
    // The first name in STREAM_NAMES takes `out` and the second takes `err`. An entry that matches
    // neither, or whose output is absent or empty, writes no file.
    if (entry.stream == STREAM_NAMES[0]) content = out;
    if (entry.stream == STREAM_NAMES[1]) content = err;
    if (!content || content->empty()) continue;
    // Because the function is noexcept, any exception from one entry is caught here and logged
    // instead of ending the loop.
    try {
      preserve_one(entry, *content, dir, cid);
    } catch (const std::exception& e) {
      try {
        log::error("Stream preserve failed: failed to preserve {}: {}", entry.stream, e.what());
      } catch (const std::exception&) {
        // Preservation never fails the run; a line that cannot be logged is
        // dropped and the next entry is still written.
      }
    }
  }
}

}  // namespace qorin::preserve
