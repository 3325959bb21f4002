// Writing one destination under the log directory without ever writing
// through a link. Shared by the volume and the stream halves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace qorin::preserve::detail {

// One destination: the log directory (reached normally, created with its
// parents when missing) and the path below it, whose folders are created
// and opened one by one without following links.
struct Destination {
  std::string_view log_dir;
  std::string_view below;  // components joined by "/"
  std::string_view path;   // the whole destination path, for messages
};

// The folders below one log directory that successive destinations go to.
// It holds one descriptor for the folder of the last destination, whatever
// its depth, and moves from there to the next one's folder: up through ".."
// (checked to be the folder it came from, else it starts again from the log
// directory) and down through folders opened without following links.
class DestDirs {
 public:
  explicit DestDirs(std::string_view log_dir) : log_dir_(log_dir) {}

  // Opens, creating as needed, the folder that holds `dest`, and returns its
  // descriptor (owned by this object, valid until the next call) and the
  // destination's name in it. Throws Failed.
  int open_parent(const Destination& dest, std::string& name);

 private:
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::string shown(size_t levels, std::string_view more) const;
  void reset_to_log_dir(const std::vector<std::string>& parts);

  std::string log_dir_;
  bool at_log_dir_ = false;    // cur_ is open (on the log directory or below)
  std::vector<Level> levels_;  // folders below the log directory to cur_
  dev_t log_dev_ = 0;
  ino_t log_ino_ = 0;
  Fd cur_;
};

// Internal to the destination code: every step throws it, the entry points
// turn it into their result.
struct Failed {
  std::string text;
};

// What one run may still copy of its volumes' file data, in bytes.
struct CopyBudget {
  uint64_t limit = 0;  // the whole allowance, for messages
  uint64_t left = 0;
};
// Thrown by copy_entry when the file would pass the budget; the temporary is
// removed and the destination left as it was.
struct BudgetExhausted {};

// A volume entry, reached through the walk's open folder.
struct Source {
  int dir;
  const std::string& name;
  std::string_view path;  // for messages
};

// Each returns nullopt on success, else the failure text, e.g.
// "[Errno 17] File exists: '/var/log/qorin/c'". The destination is written
// under a temporary name and renamed over the final name, so nothing is ever
// written through a link placed there. A failure before that name could be
// created leaves an existing file as it was; a write that stops part way
// still puts what was written in place, as a file written directly would.

// Writes `content` as a new file (default mode less the file-creation mask).
std::optional<std::string> write_text(const Destination& dest, std::string_view content);

// Copies `source`: a regular file with its content (holes stay holes, and
// only data counts against `budget`), permission bits (without setuid,
// setgid and sticky) and access and modification times; a link as a link
// with the same target, never read through. Anything else fails with
// "not a regular file: '<source>'". Throws BudgetExhausted.
std::optional<std::string> copy_entry(DestDirs& dirs, const Destination& dest, const Source& source,
                                      CopyBudget& budget);

}  // namespace qorin::preserve::detail
