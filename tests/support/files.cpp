#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/fd.h"

namespace qorin::test_support {

void write_file(const std::string& path, std::string_view content) {
  std::error_code ignored;  // a missing folder shows as a failed write
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  write_file(path, content);
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  // Read with the system calls: a stream throws where a read fails, as one
  // of /proc/<pid>/status does once that process has ended.
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return "";
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return "";
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

size_t entries_in(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace qorin::test_support
