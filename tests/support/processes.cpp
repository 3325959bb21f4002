#include "support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/files.h"

namespace qorin::test_support {

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends
    // at the last ")". Empty when the process ended meanwhile.
    const std::string stat = read_file(it->path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::stol(name));
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &entry.state, &ppid, &pgrp) != 3) {
      continue;
    }
    entry.ppid = ppid;
    entry.pgrp = pgrp;
    found.push_back(entry);
  }
  return found;
}

std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> children;
  for (const ProcessEntry& p : processes()) {
    if (p.ppid == parent) children.push_back(p);
  }
  return children;
}

size_t live_members_of_group(pid_t pgid) {
  size_t n = 0;
  for (const ProcessEntry& p : processes()) n += p.pgrp == pgid && p.state != 'Z';
  return n;
}

pid_t innermost_pid(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    const size_t last = line.find_last_of(" \t");
    return static_cast<pid_t>(std::stol(line.substr(last + 1)));
  }
  return -1;
}

size_t open_descriptors(pid_t pid) {
  const bool self = pid == 0 || pid == ::getpid();
  const std::string path = self ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  // The listing's own descriptor shows in this process's list.
  return self && n > 0 ? n - 1 : n;
}

namespace {

std::string proc_path(pid_t pid, std::string_view file) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") +
         std::string(file);
}

}  // namespace

long status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(read_file(proc_path(pid, "status")));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

bool reset_peak_memory(pid_t pid) {
  // "5" resets the peak resident size.
  const int fd = ::open(proc_path(pid, "clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

}  // namespace qorin::test_support
