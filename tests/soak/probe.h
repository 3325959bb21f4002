// What a running process holds, read from /proc: open descriptors, threads,
// child processes and resident memory.
#pragma once

#include <sys/types.h>

#include <string>

namespace qorin::soak {

struct Holdings {
  int descriptors = -1;  // entries of /proc/<pid>/fd
  int threads = -1;      // "Threads:" of /proc/<pid>/status
  int children = -1;     // processes whose parent is <pid>
  long rss_kb = -1;      // "VmRSS:" of /proc/<pid>/status
  long anon_kb = -1;     // "RssAnon:": the heap and stacks, without mapped files

  bool operator==(const Holdings&) const = default;
  // Descriptors, threads and children: what must come back after a load.
  bool same_counts(const Holdings& o) const {
    return descriptors == o.descriptors && threads == o.threads && children == o.children;
  }
};

// Reads everything; the children take a walk over all of /proc.
Holdings holdings_of(pid_t pid);
// The cheap parts alone, for sampling while a load runs.
long rss_kb_of(pid_t pid);
int threads_of(pid_t pid);

// The counts taken once readings 100 ms apart have agreed for 1.5 s (at
// most `tries` readings), so neither a connection thread that is just
// ending nor one parked for the next connection (up to a second) is counted.
Holdings settled_holdings_of(pid_t pid, int tries = 80);

// "fds=12 threads=3 children=0 rss=14.8 MiB (anon 3.1 MiB)"
std::string describe(const Holdings& h);

// Entries of a directory (0 when it is missing).
int entries_in(const std::string& dir);

}  // namespace qorin::soak
