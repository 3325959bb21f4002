// Output files: the folders prepared before a run and the files and folders
// collected after it.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "common/base64.h"
#include "common/fd.h"
#include "common/text.h"
#include "common/unicode.h"
#include "executor/executor_internal.h"
#include "template/template.h"

namespace qorin::executor {

namespace {

// Sources the HTTP API resolves itself, never collected as files.
constexpr std::array<std::string_view, 3> STREAM_SOURCES = {"%stdOut", "%stdErr", "%exitCode"};

// The `source` of `single_value`, or of each entry of `multiple_values`, in
// order; sources that are not set are left out.
std::vector<const Value*> output_sources(const Value& alias_cfg) {
  std::vector<const Value*> sources;
  const Value* output = alias_cfg.find("output");
  const Mapping* out = output ? output->map_if() : nullptr;
  if (out == nullptr) return sources;
  auto add = [&](const Value& entry) {
    const Value* source = entry.find("source");
    if (source && source->is_set()) sources.push_back(source);
  };
  if (const Value* single = out->find("single_value"); single && single->is_map()) {
    add(*single);
  } else if (const Value* multiple = out->find("multiple_values")) {
    if (const List* list = multiple->list_if()) {
      for (const Value& entry : *list) add(entry);
    }
  }
  return sources;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A source that cannot be opened or read counts as missing, whatever the
// run did to it (a job holding a lease on it answers EAGAIN), but not when
// the service had no descriptor or memory to look with: the empty text
// would pass the service's shortage off as what the run left.
void refuse_if_short(int err, const std::string& path) {
  if (_shortage_of_errno(err)) throw SystemFailure(err, failure_text(err, path));
}

// The text of a file source, or "" when it is missing, not a regular file
// or cannot be read. A file whose real location is outside the run
// directory is refused. FIFOs and devices are never opened for reading, so
// they can neither block the run nor be read without end.
std::string file_text(const std::string& path, const std::string& real_run_dir,
                      OutputBudget& budget) {
  Fd handle(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!handle.valid()) {
    refuse_if_short(errno, path);
    return "";
  }
  if (!_lies_within(_real_location(handle.get(), path), real_run_dir)) {
    throw std::runtime_error("Output file " + quoted(path) + " lies outside the run directory");
  }
  struct stat st;
  if (::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Reopened through the checked handle, so the file read is the file checked.
  Fd fd(_reopen(handle.get(), path, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) {
    refuse_if_short(errno, path);
    return "";
  }
  std::string bytes;
  if (const int err = _read_output_file(fd.get(), path, budget, bytes); err != 0) {
    refuse_if_short(err, path);
    return "";
  }
  return _unify_line_ends(utf8_sanitize(bytes));
}

// The Base64 text of a folder's archive, or "" when the path is not an
// existing folder.
std::string folder_text(const std::string& path, const std::string& real_run_dir,
                        OutputBudget& budget) {
  Fd handle(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!handle.valid()) {
    refuse_if_short(errno, path);
    return "";
  }
  if (!_lies_within(_real_location(handle.get(), path), real_run_dir)) {
    throw std::runtime_error("Output folder " + quoted(path) + " lies outside the run directory");
  }
  return base64_encode(_zip_folder(handle.get(), path, real_run_dir, budget));
}

// Where the run directory really lies, or nullopt when the command removed
// it. Opened without following a link: a command that put a link in its
// place must not widen where its outputs may be read from.
std::optional<std::string> real_run_dir_of(std::string_view run_dir) {
  std::string path(run_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Fd handle(retry_eintr(
      [&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!handle.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw SystemFailure(err, failure_text(err, path));
  }
  return _real_location(handle.get(), path);
}

}  // namespace

void OutputBudget::charge(uint64_t bytes, const std::string& path) {
  if (bytes <= left_) {
    left_ -= bytes;
    return;
  }
  left_ = 0;
  throw OutputLimitError("Output files and folders of the run are larger than the limit of " +
                         std::to_string(limit_) + " bytes (at " + quoted(path) + ")");
}

int _read_output_file(int fd, const std::string& path, OutputBudget& budget, std::string& into) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // Charged before reading: a file too large (or sparse and long) costs no
  // memory and no reading at all.
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  budget.charge(expected, path);
  uint64_t charged = expected;
  into.clear();
  into.reserve(expected);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    // A file still growing (a job of the command left running) is charged
    // for what it grew by, so the bound holds for it too.
    const uint64_t total = into.size() + static_cast<size_t>(n);
    if (total > charged) {
      budget.charge(total - charged, path);
      charged = total;
    }
    into.append(buf, static_cast<size_t>(n));
  }
}

void _precreate_output_dirs(const Value& alias_cfg, const Mapping& params,
                            std::optional<std::string_view> run_dir) {
  if (!run_dir) return;
  for (const Value* source : output_sources(alias_cfg)) {
    if (const std::string* text = source->text_if(); text && !text->empty() && (*text)[0] == '%') {
      continue;
    }
    const std::string rendered = text_form(tmpl::render(*source, params));
    if (rendered.empty()) continue;
    if (rendered.back() == '/') {
      _make_dirs_below(*run_dir, _contained_path(*run_dir, strip_trailing_slashes(rendered)));
      continue;
    }
    const std::string path = _contained_path(*run_dir, rendered);
    const std::string parent = _parent_of(path);
    // The run directory exists already and stays the service's to give.
    if (strip_trailing_slashes(parent) != strip_trailing_slashes(*run_dir)) {
      _make_dirs_below(*run_dir, parent);
    }
  }
}

FileOutputs _collect_output_files(const Value& alias_cfg, const Mapping& params,
                                  std::optional<std::string_view> run_dir) {
  FileOutputs collected;
  if (!run_dir) return collected;
  const std::vector<const Value*> sources = output_sources(alias_cfg);
  if (sources.empty()) return collected;
  // Nothing of it is left to read when the command removed its run
  // directory: every source is then missing, which is no failure.
  const std::optional<std::string> real_run_dir = real_run_dir_of(*run_dir);
  OutputBudget budget;

  for (const Value* source : sources) {
    std::string key = text_form(*source);
    if (std::find(STREAM_SOURCES.begin(), STREAM_SOURCES.end(), key) != STREAM_SOURCES.end()) {
      continue;
    }
    const std::string rendered = text_form(tmpl::render(*source, params));
    const bool folder = !rendered.empty() && rendered.back() == '/';
    const std::string path =
        _contained_path(*run_dir, folder ? strip_trailing_slashes(rendered) : rendered);
    std::string value;
    if (!real_run_dir) {
      // Missing, like the run directory.
    } else if (folder) {
      value = folder_text(path, *real_run_dir, budget);
    } else {
      value = file_text(path, *real_run_dir, budget);
    }
    auto it = std::find_if(collected.begin(), collected.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it != collected.end()) {
      it->second = std::move(value);
    } else {
      collected.emplace_back(std::move(key), std::move(value));
    }
  }
  return collected;
}

}  // namespace qorin::executor
