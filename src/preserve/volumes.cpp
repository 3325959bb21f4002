// Preserve values and the copying of container volumes into LogDir.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/tree_walk.h"
#include "preserve/dest.h"
#include "preserve/preserve_internal.h"

namespace qorin::preserve {

namespace {

constexpr std::string_view FLATTEN_MODE = "flatten";
// The normalised values that switch preservation off.
constexpr std::string_view DISABLED_VALUES[] = {"none", "false"};
constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string_view or_default(std::string_view given, std::string_view fallback) {
  return given.empty() ? fallback : given;
}

// The prefix when it is set; throws when it is set but not text, as no
// destination can be formed from it.
std::optional<std::string_view> prefix_text(const Value& prefix) {
  if (!prefix.is_set()) return std::nullopt;
  if (const std::string* text = prefix.text_if()) return std::string_view(*text);
  throw PreserveError("expected text for the prefix, got " + text_form(prefix));
}

// The destination below the log directory; the whole destination is the log
// directory joined with it.
std::string dest_below_log_dir(std::string_view rel_path, std::string_view preserve_mode,
                               const Value& prefix, std::string_view correlation_id) {
  const std::optional<std::string_view> p = prefix_text(prefix);
  if (preserve_mode == FLATTEN_MODE) {
    std::string name(correlation_id);
    if (p) name.append("_").append(*p);
    name.append("_");
    for (char c : rel_path) name.push_back(c == '/' ? '_' : c);
    return name;
  }
  std::string base(correlation_id);
  if (p) base = path_join(base, *p);
  return path_join(base, rel_path);
}

std::function<void(const std::string&)>& before_copy_hook() {
  static auto* hook = new std::function<void(const std::string&)>();
  return *hook;
}

// One entry of a volume as the walk reaches it: its name in the walk's open
// folder `dir`, its path relative to the volume and the path it is shown as.
// Returns false to stop the walk.
using EntryVisitor = std::function<bool(int dir, const std::string& name,
                                        const std::string& rel_path, const std::string& abs_path)>;
// A reason the walk left something out, for the log.
using SkipVisitor = std::function<void(std::string text)>;

// Whether a failure to open a folder of the volume is worth a log line: a
// folder that is gone, or that is not (or no longer) a folder, contributes
// nothing silently; anything else (no permission, no descriptor or memory
// left) loses files that exist, and says so.
bool silent_open_failure(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Visits the volume's entries in code-point order of their relative paths,
// each through the descriptor of the folder the walk found it in, so that
// nothing below the volume's root is ever reached by path: a folder swapped
// for a link meanwhile is seen as that link, never followed.
void walk_volume(std::string_view local_path, bool is_dir, const EntryVisitor& visit,
                 const SkipVisitor& skip) {
  if (local_path.empty()) return;
  // A trailing "/" would make the kernel follow a root that is a link.
  std::string path(local_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  if (!is_dir) {
    // A file source is the root itself; a link to a regular file counts.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd dir(retry_eintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st;
    if (dir.valid() && ::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      visit(dir.get(), name, name, std::string(local_path));
    }
    return;
  }
  Fd root(retry_eintr([&] { return ::open(path.c_str(), WALK_FLAGS); }));
  if (!root.valid()) {
    const int err = errno;
    if (!silent_open_failure(err)) {
      skip("skipped folder " + quoted(local_path) + ": " + failure_text(err, local_path));
    }
    return;
  }
  TreeWalk walk(std::move(root), TreeWalk::Order::tree);
  if (const int err = walk.root_error(); err != 0 && !silent_open_failure(err)) {
    skip("skipped folder " + quoted(local_path) + ": " + failure_text(err, local_path));
  }
  while (true) {
    const TreeWalk::Step step = walk.next();
    if (step == TreeWalk::Step::done) return;
    if (step == TreeWalk::Step::moved) {
      // Where the walk came from can no longer be reached safely.
      const std::string left = path_join(local_path, walk.rel_path());
      const int err = walk.climb_error();
      skip("stopped at " + quoted(left) + ": " +
           (err != 0
                ? failure_text(err, path_join(left, "..")) + "; the rest of the volume is skipped"
                : std::string("the folder was moved while it was copied; the rest of the "
                              "volume is skipped")));
      return;
    }
    if (step == TreeWalk::Step::failed) {
      if (const int err = walk.list_error(); !silent_open_failure(err)) {
        const std::string rel = walk.rel_path();
        const std::string shown =
            rel.empty() ? std::string(local_path) : path_join(local_path, rel);
        skip("skipped the rest of folder " + quoted(shown) + ": " + failure_text(err, shown));
      }
      continue;
    }
    if (step != TreeWalk::Step::entry) continue;
    const std::string& name = walk.name();
    struct stat st;
    const bool known = ::fstatat(walk.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      if (!walk.enter()) {
        const int err = errno;
        if (!silent_open_failure(err)) {
          const std::string shown = path_join(local_path, walk.rel_path());
          skip("skipped folder " + quoted(shown) + ": " + failure_text(err, shown));
        }
      }
      continue;
    }
    // A link to a folder is neither entered nor copied; other links are
    // entries. Only the link's target's kind is looked at, nothing is read.
    struct stat target;
    if (known && S_ISLNK(st.st_mode) && ::fstatat(walk.dir(), name.c_str(), &target, 0) == 0 &&
        S_ISDIR(target.st_mode)) {
      continue;
    }
    const std::string rel = walk.rel_path();
    if (!visit(walk.dir(), name, rel, path_join(local_path, rel))) return;
  }
}

// The failure texts of one volume, logged once it is done; past
// MAX_HELD_FAILURE_BYTES those held are logged at once, so a volume of
// countless failing files holds bounded memory.
class HeldFailures {
 public:
  void add(std::string text) {
    bytes_ += text.size();
    texts_.push_back(std::move(text));
    if (bytes_ > MAX_HELD_FAILURE_BYTES) log_all();
  }
  void log_all() {
    for (const std::string& text : texts_) log::error("Volume preserve failed: {}", text);
    texts_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<std::string> texts_;
  size_t bytes_ = 0;
};

}  // namespace

std::string normalize_preserve(const Value& value) {
  if (value.is_null()) return "none";
  return ascii_lower(text_form(value));
}

bool is_preserve_enabled(const Value& value) {
  const std::string mode = normalize_preserve(value);
  return std::find(std::begin(DISABLED_VALUES), std::end(DISABLED_VALUES), mode) ==
         std::end(DISABLED_VALUES);
}

std::vector<VolumeEntry> compute_entries(std::string_view local_path, bool is_dir) {
  std::vector<VolumeEntry> entries;
  walk_volume(
      local_path, is_dir,
      [&](int, const std::string&, const std::string& rel, const std::string& abs) {
        entries.push_back({rel, abs});
        return true;
      },
      [](const std::string&) {});
  return entries;
}

std::string _dest_path(std::string_view rel_path, std::string_view preserve_mode,
                       const Value& prefix, std::string_view log_dir,
                       std::string_view correlation_id) {
  return path_join(log_dir, dest_below_log_dir(rel_path, preserve_mode, prefix, correlation_id));
}

void preserve_volume(std::string_view local_path, bool is_dir, std::string_view preserve_mode,
                     const Value& prefix, std::string_view log_dir, std::string_view correlation_id,
                     detail::CopyBudget& budget, bool& stopped,
                     const std::function<void(std::string text)>& report) {
  detail::DestDirs dirs(log_dir);
  const auto& hook = before_copy_hook();
  const auto visit = [&](int dir, const std::string& name, const std::string& rel,
                         const std::string& abs) {
    // Outside the per-file handling: a destination that cannot be formed
    // ends the whole volume.
    const std::string below = dest_below_log_dir(rel, preserve_mode, prefix, correlation_id);
    const std::string dest = path_join(log_dir, below);
    if (hook) hook(rel);
    try {
      if (auto failure =
              detail::copy_entry(dirs, {log_dir, below, dest}, {dir, name, abs}, budget)) {
        report("failed to preserve " + quoted(abs) + " to " + quoted(dest) + ": " + *failure);
      }
    } catch (const detail::BudgetExhausted&) {
      report(fmt::format(
          "stopped before {}: the volumes of one run may copy at most {} bytes; the remaining "
          "files are not preserved",
          quoted(abs), budget.limit));
      stopped = true;
      return false;
    }
    return true;
  };
  walk_volume(local_path, is_dir, visit, report);
}

std::vector<std::string> preserve_volume(std::string_view local_path, bool is_dir,
                                         std::string_view preserve_mode, const Value& prefix,
                                         std::string_view log_dir,
                                         std::string_view correlation_id) {
  detail::CopyBudget budget{MAX_PRESERVED_BYTES, MAX_PRESERVED_BYTES};
  bool stopped = false;
  std::vector<std::string> errors;
  preserve_volume(local_path, is_dir, preserve_mode, prefix, log_dir, correlation_id, budget,
                  stopped, [&](std::string text) { errors.push_back(std::move(text)); });
  return errors;
}

void preserve_volumes(const std::vector<PreserveSpec>& specs, std::string_view log_dir,
                      std::optional<std::string_view> correlation_id, uint64_t max_bytes) noexcept {
  if (specs.empty()) return;
  const std::string_view dir = or_default(log_dir, DEFAULT_LOG_DIR);
  const std::string_view cid = or_default(correlation_id.value_or(""), UNKNOWN_CORRELATION_ID);
  detail::CopyBudget budget{max_bytes, max_bytes};
  bool stopped = false;
  for (const PreserveSpec& spec : specs) {
    try {
      HeldFailures held;
      preserve_volume(spec.local_path, spec.is_dir, spec.preserve_mode, spec.prefix, dir, cid,
                      budget, stopped, [&](std::string text) { held.add(std::move(text)); });
      held.log_all();
    } catch (const std::exception& e) {
      try {
        log::error("Volume preserve failed for {}: {}", quoted(spec.local_path), e.what());
      } catch (const std::exception&) {
        // Preservation never fails the run; a line that cannot be logged is
        // dropped and the next volume is still copied.
      }
    }
    if (stopped) return;
  }
}

void preserve_volumes(const std::vector<PreserveSpec>& specs, std::string_view log_dir,
                      std::optional<std::string_view> correlation_id) noexcept {
  preserve_volumes(specs, log_dir, correlation_id, MAX_PRESERVED_BYTES);
}

void set_before_copy_hook(std::function<void(const std::string& rel_path)> hook) {
  before_copy_hook() = std::move(hook);
}

}  // namespace qorin::preserve
