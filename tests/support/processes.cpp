/*
 * Reads process state from /proc and sets up constrained conditions for tests. processes parses
 * the stat file of each numeric entry, and children_of and live_members_of_group filter that list.
 * peers_held_by matches /proc/net/tcp rows against one process's socket descriptors.
 * ScarceDescriptors and in_child_without_processes limit open files or new processes; the first
 * restores the old limit when destroyed.
 */
#include "support/processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/files.h"

namespace qorin::test_support {

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only numeric names are processes; entries such as self or net are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends
    // at the last ")". Empty when the process ended meanwhile.
    const std::string stat = read_file(it->path().string() + "/stat");
    // Example: "42 (a) b) S 1 42 …" gives state S, ppid 1, pgrp 42.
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
  // Zombies still carry the group id but have exited, so they are not live.
  for (const ProcessEntry& p : processes()) n += p.pgrp == pgid && p.state != 'Z';
  return n;
}

pid_t innermost_pid(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // NSpid lists the id in each nested PID namespace, outermost first, so the last one is the
    // innermost.
    if (line.rfind("NSpid:", 0) != 0) continue;
    // A process that is exiting can show the field empty: gone, not a
    // failure of the caller's test.
    const size_t last = line.find_last_of(" \t");
    if (last == std::string::npos) return -1;
    char* end = nullptr;
    const long id = std::strtol(line.c_str() + last + 1, &end, 10);
    // The digits must be present and run to the end of the line, else -1.
    return end != line.c_str() + last + 1 && *end == '\0' ? static_cast<pid_t>(id) : -1;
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

// An IPv4 socket address as /proc/net/tcp writes it ("0100007F:1F90"): the
// address as stored, read as a number, and the port in host order.
std::string proc_net_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr,
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

}  // namespace

size_t peers_held_by(pid_t pid, const std::vector<int>& connections) {
  // The inode of each socket /proc/net/tcp lists, by "local remote".
  std::unordered_map<std::string, unsigned long> inodes;
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "sl: local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    char local[32], remote[32];
    unsigned long inode = 0;
    // The format skips sl, the state, queues, timer, retransmits, uid and timeout to reach the
    // inode; lines that do not yield all three fields are ignored.
    if (std::sscanf(line.c_str(), " %*u: %31s %31s %*x %*x:%*x %*x:%*x %*x %*u %*d %lu", local,
                    remote, &inode) == 3) {
      inodes[std::string(local) + " " + remote] = inode;
    }
  }

  // A socket descriptor's link reads socket:[inode], which ties it to a table row.
  std::unordered_set<std::string> held;  // "socket:[<inode>]"
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (!link_error && target.rfind("socket:", 0) == 0) held.insert(std::move(target));
  }

  size_t n = 0;
  // A connection counts only when the row keyed by its reversed pair exists and its inode is among
  // the sockets pid holds. A descriptor that is not a connected IPv4 socket is skipped.
  for (int fd : connections) {
    sockaddr_in mine{}, peer{};
    socklen_t mine_length = sizeof mine, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    // The peer's socket lists the pair the other way round.
    const auto found = inodes.find(proc_net_address(peer) + " " + proc_net_address(mine));
    n += found != inodes.end() && held.count("socket:[" + std::to_string(found->second) + "]") != 0;
  }
  return n;
}

ScarceDescriptors::ScarceDescriptors(size_t free)
    : anchor_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  if (!anchor_.valid() || ::getrlimit(RLIMIT_NOFILE, &old_) != 0) {
    throw std::runtime_error("cannot look at the limit of open files");
  }
  for (;;) {
    // The lowest descriptor free: once every one below it is open, it is
    // where the free ones begin.
    Fd lowest(::fcntl(anchor_.get(), F_DUPFD_CLOEXEC, 0));
    if (!lowest.valid()) throw std::runtime_error("cannot take a descriptor");
    // Example: with 0, 1, 2 and 7 open, anchor_ takes 3 and duplicates 4, 5, 6 fill gaps. Then 8
    // comes back with 9 open, 8 + 1 == 9, so the limit becomes 8 + free and exactly `free` numbers
    // from 8 stay usable.
    if (static_cast<size_t>(lowest.get()) + 1 == open_descriptors()) {
      rlimit scarce = old_;
      scarce.rlim_cur = static_cast<rlim_t>(lowest.get()) + free;
      if (::setrlimit(RLIMIT_NOFILE, &scarce) != 0) {
        throw std::runtime_error("cannot lower the limit of open files");
      }
      return;
    }
    held_.push_back(std::move(lowest));
  }
}

ScarceDescriptors::~ScarceDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

std::optional<std::string> scarce_descriptors_unavailable() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build has both sanitizers, and GCC names only this one.
  return "the sanitizers' check of dynamic types needs a descriptor of its own";
#else
  return std::nullopt;
#endif
}

// Groups are changed before the user id, since the process loses the right to change them once it
// is no longer root. The raw syscalls act on the calling thread only.
bool become_account(uid_t uid, gid_t gid) {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

bool can_become_account(uid_t uid, gid_t gid) {
  // A forked child tries the switch, so this process keeps its ids; the exit status carries the
  // answer.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(become_account(uid, gid) ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> no_processes_unavailable() {
  if (::geteuid() == 0 && ::getpwuid(NOBODY) == nullptr) {
    return "no account " + std::to_string(NOBODY) + " to be held to the process limit";
  }
  return std::nullopt;
}

int in_child_without_processes(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Root is not held to RLIMIT_NPROC, so the child first becomes NOBODY. Exit codes 2 and 3 tell
    // these setup failures apart from body's 0 or 1.
    if (::geteuid() == 0 && !become_account(NOBODY, NOBODY)) ::_exit(2);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child killed by a signal gives 128 plus the signal number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    // Example: "VmRSS:   15160 kB" gives 15160; -1 when the field is absent or the file
    // unreadable.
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
