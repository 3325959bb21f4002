/*
 * Reads what a running process holds from Linux's /proc: open descriptors from its fd directory,
 * thread count and memory from its status file, and direct children by scanning every process's
 * stat for its parent. holdings_of takes one reading, and settled_holdings_of repeats it every 100
 * ms until the counts stop changing. describe renders a reading as one line, and an unreadable
 * source shows as -1.
 */
#include "soak/probe.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qorin::soak {

namespace {

// Entries of `dir` other than "." and "..", or -1 when it cannot be listed.
// `keep` chooses which count.
template <class Keep>
int count_entries(const std::string& dir, Keep keep) {
  // Returns -1 when the directory cannot be opened, e.g. once the process is gone.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (keep(e->d_name)) ++n;
  }
  ::closedir(d);
  return n;
}

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Matches "Name:" at line start; the colon check keeps a name from matching a longer field
    // that begins with it. strtol skips the tab and stops before " kB", so memory fields come back
    // in kB.
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  // -1 when the field is absent or the file does not open, e.g. for a process that has exited.
  return -1;
}

// The parent of process `entry` (a /proc name), or -1.
long parent_of(const char* entry) {
  std::ifstream in(std::string("/proc/") + entry + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  long ppid;
  // A process that exits between listing and reading leaves an empty line and gives -1, so it is
  // not counted.
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return ppid;
}

bool all_digits(const char* s) {
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

long rss_kb_of(pid_t pid) { return status_field(pid, "VmRSS"); }

int threads_of(pid_t pid) { return static_cast<int>(status_field(pid, "Threads")); }

Holdings holdings_of(pid_t pid) {
  Holdings h;
  h.descriptors =
      count_entries("/proc/" + std::to_string(pid) + "/fd", [](const char*) { return true; });
  h.threads = threads_of(pid);
  // Only direct children count, and every numeric /proc entry has its stat read.
  h.children = count_entries(
      "/proc", [pid](const char* name) { return all_digits(name) && parent_of(name) == pid; });
  h.rss_kb = rss_kb_of(pid);
  h.anon_kb = status_field(pid, "RssAnon");
  return h;
}

Holdings settled_holdings_of(pid_t pid, int tries) {
  constexpr int AGREEING = 15;  // readings 100 ms apart
  Holdings last = holdings_of(pid);
  int agreed = 0;
  // Stops after 15 agreeing readings in a row, at least 1.5 s of stable counts, and any change
  // restarts the run. `tries` caps the readings, the first included, and the last reading is
  // returned whether or not the counts settled.
  for (int i = 1; i < tries && agreed < AGREEING; ++i) {
    ::usleep(100'000);
    Holdings now = holdings_of(pid);
    agreed = now.same_counts(last) ? agreed + 1 : 0;
    last = now;
  }
  return last;
}

std::string describe(const Holdings& h) {
  char text[160];
  // Longer text is cut to fit the 160-byte buffer; an rss_kb of 2048 prints as "2.0 MiB".
  std::snprintf(text, sizeof text, "fds=%d threads=%d children=%d rss=%.1f MiB (anon %.1f MiB)",
                h.descriptors, h.threads, h.children, static_cast<double>(h.rss_kb) / 1024.0,
                static_cast<double>(h.anon_kb) / 1024.0);
  return text;
}

int entries_in(const std::string& dir) {
  const int n = count_entries(dir, [](const char*) { return true; });
  // A directory that cannot be listed reads as empty.
  return n < 0 ? 0 : n;
}

}  // namespace qorin::soak
