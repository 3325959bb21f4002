// Preserve values and the copying of container volumes into LogDir.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "preserve/dest.h"
#include "common/fd.h"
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

struct Walk {
  std::vector<VolumeEntry>& entries;

  // Lists the folder open as `dir`, shown as `shown`, whose path relative
  // to the volume is `rel` ("" or ending in "/").
  void folder(Fd dir, const std::string& shown, const std::string& rel) {
    std::vector<std::pair<std::string, unsigned char>> names;
    {
      Fd dup(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
      DIR* d = dup.valid() ? ::fdopendir(dup.get()) : nullptr;
      if (d == nullptr) return;  // unreadable folders contribute nothing
      dup.release();
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name, e->d_type);
      }
      ::closedir(d);
    }
    for (const auto& [name, type] : names) {
      if (is_folder(dir.get(), name, type)) {
        const char* child_name = name.c_str();  // clang 14 cannot capture a structured binding
        Fd child(retry_eintr([&] { return ::openat(dir.get(), child_name, WALK_FLAGS); }));
        if (child.valid()) folder(std::move(child), path_join(shown, name), rel + name + "/");
      } else if (!is_link_to_folder(dir.get(), name, type)) {
        entries.push_back({rel + name, path_join(shown, name)});
      }
    }
  }

  static bool is_folder(int dir, const std::string& name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // A link to a folder is neither entered nor copied; other links are
  // entries. Only the link's target's kind is looked at, nothing is read.
  static bool is_link_to_folder(int dir, const std::string& name, unsigned char type) {
    struct stat st;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return false;
      }
    } else if (type != DT_LNK) {
      return false;
    }
    return ::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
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
  if (local_path.empty()) return entries;
  // A trailing "/" would make the kernel follow a root that is a link.
  std::string path(local_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  if (!is_dir) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const size_t slash = path.rfind('/');
      entries.push_back(
          {slash == std::string::npos ? path : path.substr(slash + 1), std::string(local_path)});
    }
    return entries;
  }
  Fd root(retry_eintr([&] { return ::open(path.c_str(), WALK_FLAGS); }));
  if (!root.valid()) return entries;  // missing, not a folder, or a link
  Walk{entries}.folder(std::move(root), std::string(local_path), "");
  std::sort(entries.begin(), entries.end(),
            [](const VolumeEntry& a, const VolumeEntry& b) { return a.rel_path < b.rel_path; });
  return entries;
}

std::string _dest_path(std::string_view rel_path, std::string_view preserve_mode,
                       const Value& prefix, std::string_view log_dir,
                       std::string_view correlation_id) {
  return path_join(log_dir, dest_below_log_dir(rel_path, preserve_mode, prefix, correlation_id));
}

std::vector<std::string> preserve_volume(std::string_view local_path, bool is_dir,
                                         std::string_view preserve_mode, const Value& prefix,
                                         std::string_view log_dir,
                                         std::string_view correlation_id) {
  std::vector<std::string> errors;
  for (const VolumeEntry& entry : compute_entries(local_path, is_dir)) {
    // Outside the per-file handling: a destination that cannot be formed
    // ends the whole volume.
    const std::string below =
        dest_below_log_dir(entry.rel_path, preserve_mode, prefix, correlation_id);
    const std::string dest = path_join(log_dir, below);
    if (auto failure = detail::copy_entry({log_dir, below, dest}, entry.abs_path)) {
      errors.push_back("failed to preserve " + quoted(entry.abs_path) + " to " + quoted(dest) +
                       ": " + *failure);
    }
  }
  return errors;
}

void preserve_volumes(const std::vector<PreserveSpec>& specs, std::string_view log_dir,
                      std::optional<std::string_view> correlation_id) noexcept {
  if (specs.empty()) return;
  const std::string_view dir = or_default(log_dir, DEFAULT_LOG_DIR);
  const std::string_view cid = or_default(correlation_id.value_or(""), UNKNOWN_CORRELATION_ID);
  for (const PreserveSpec& spec : specs) {
    try {
      for (const std::string& error : preserve_volume(spec.local_path, spec.is_dir,
                                                      spec.preserve_mode, spec.prefix, dir, cid)) {
        log::error("Volume preserve failed: {}", error);
      }
    } catch (const std::exception& e) {
      try {
        log::error("Volume preserve failed for {}: {}", quoted(spec.local_path), e.what());
      } catch (const std::exception&) {
        // Preservation never fails the run; a line that cannot be logged is
        // dropped and the next volume is still copied.
      }
    }
  }
}

}  // namespace qorin::preserve
