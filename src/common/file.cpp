/*
 * Reads whole regular files as strict UTF-8 and lists folders in sorted order; each result carries
 * either data or an error text, never both. read_text_file opens without blocking and checks the
 * file kind with fstat on the opened descriptor before reading. It then reads in 64 KiB chunks and
 * validates UTF-8 once at the end.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "common/fd.h"
#include "common/text.h"
#include "common/unicode.h"

namespace qorin {

FileText read_text_file(const std::string& path) {
  FileText out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    out.error = failure_text(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = failure_text(EISDIR);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
    return out;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      out.error = failure_text(errno);
      out.text.clear();
      return out;
    }
    // A zero-byte read marks end of file, so an empty file yields empty text and no error.
    if (n == 0) break;
    out.text.append(buffer, static_cast<size_t>(n));
  }
  if (std::optional<size_t> bad = first_invalid_utf8(out.text)) {
    out.error = fmt::format("invalid UTF-8 (byte 0x{:02x} at offset {})",
                            static_cast<unsigned char>(out.text[*bad]), *bad);
    out.text.clear();
  }
  return out;
}

DirListing list_directory(const std::string& dir) {
  DirListing out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    out.error = failure_text(errno, dir);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) {
        out.error = failure_text(errno, dir);
        out.names.clear();
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  // readdir gives no order; a bytewise sort is code-point order for UTF-8.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace qorin
