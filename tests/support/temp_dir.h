// A fresh directory under /tmp (or another folder given) for one test,
// removed with everything in it when the test's scope ends. Tests never write
// outside such a directory.
//
//   TempDir tmp("qorin-scratch-test");
//   const std::string shared = tmp.sub("shared");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qorin::test_support {

class TempDir {
 public:
  // `parent`: an existing folder, e.g. /dev/shm for a tmpfs.
  explicit TempDir(std::string_view prefix = "qorin-test", std::string_view parent = "/tmp") {
    std::string pattern = std::string(parent) + "/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;  // best effort: a failed removal must not fail the test run
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace qorin::test_support
