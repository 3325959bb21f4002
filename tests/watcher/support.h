// Helpers of the watcher tests: files with chosen modification times, waiting
// for something that another thread does, and a look at the process's
// threads through /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/waiting.h"

namespace qorin::watcher::testing {

// Sets the modification time of `path` (following links); access time too.
inline bool set_mtime(const std::string& path, int64_t sec, int64_t nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

using test_support::eventually;

struct ThreadInfo {
  std::string name;
  uint64_t blocked = 0;  // SigBlk: bit (n - 1) for signal n
};

// Every thread of this process, with its name and blocked signals.
inline std::vector<ThreadInfo> threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    ThreadInfo info;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) info.name = line.substr(6);
      if (line.rfind("SigBlk:\t", 0) == 0) info.blocked = std::stoull(line.substr(8), nullptr, 16);
    }
    out.push_back(info);
  }
  ::closedir(dir);
  return out;
}

inline int threads_named(const std::string& name) {
  int n = 0;
  for (const ThreadInfo& t : threads()) n += t.name == name;
  return n;
}

}  // namespace qorin::watcher::testing
