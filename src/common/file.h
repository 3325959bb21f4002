// Reading the service's own text files (configuration, alias and auth files)
// and listing the folders that hold them.
//
//   FileText f = read_text_file(path_join(dir, name));
//   if (!f.error.empty()) errors.push_back(name + ": cannot read: " + f.error);
//
// Thread-safe: plain functions with no shared state.
#pragma once

#include <string>
#include <vector>

namespace qorin {

// A whole file read as strict UTF-8 text. `error` is empty on success;
// otherwise it says why, without the path, and `text` is empty:
// "[Errno 13] Permission denied", "[Errno 21] Is a directory", "not a regular
// file", "invalid UTF-8 (byte 0xe9 at offset 3)".
struct FileText {
  std::string text;
  std::string error;
};

// Reads a regular file (links followed). Anything else that stands at the
// path — a folder, a FIFO, a device — is refused without being read, so a
// FIFO named like a configuration file cannot hang a load.
FileText read_text_file(const std::string& path);

// The names directly inside a folder ("." and ".." left out), in code-point
// order (UTF-8 byte order). `error` is set, and `names` empty, when the
// folder cannot be listed: "[Errno 2] No such file or directory: '/x'".
struct DirListing {
  std::vector<std::string> names;
  std::string error;
};
DirListing list_directory(const std::string& dir);

}  // namespace qorin
