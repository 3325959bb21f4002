// Writing one destination under the log directory without ever writing
// through a link. Shared by the volume and the stream halves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorin::preserve::detail {

// One destination: the log directory (reached normally, created with its
// parents when missing) and the path below it, whose folders are created
// and opened one by one without following links.
struct Destination {
  std::string_view log_dir;
  std::string_view below;  // components joined by "/"
  std::string_view path;   // the whole destination path, for messages
};

// Each returns nullopt on success, else the failure text, e.g.
// "[Errno 17] File exists: '/var/log/qorin/c'". The destination is written
// under a temporary name and renamed over the final name, so nothing is ever
// written through a link placed there. A failure before that name could be
// created leaves an existing file as it was; a write that stops part way
// still puts what was written in place, as a file written directly would.

// Writes `content` as a new file (default mode less the file-creation mask).
std::optional<std::string> write_text(const Destination& dest, std::string_view content);

// Copies `source`: a regular file with its content, permission bits (without
// setuid, setgid and sticky) and access and modification times; a link as a
// link with the same target, never read through. Anything else fails with
// "not a regular file: '<source>'".
std::optional<std::string> copy_entry(const Destination& dest, const std::string& source);

}  // namespace qorin::preserve::detail
