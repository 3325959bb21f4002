// Writing and reading files in tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qorin::test_support {

// Writes `content` to `path`, replacing the file, and creates the folders
// above it that are missing. A write that fails leaves no trace: tests that
// need the file check it themselves.
void write_file(const std::string& path, std::string_view content);
// The same, then sets the file's permission bits to `mode` (set-ID and sticky
// bits included), whatever the umask.
void write_file(const std::string& path, std::string_view content, mode_t mode);

// The whole content of a file, bytes as they are; "" when it cannot be read.
std::string read_file(const std::string& path);

// How many entries the folder `dir` holds; 0 when it cannot be read.
size_t entries_in(const std::string& dir);

}  // namespace qorin::test_support
