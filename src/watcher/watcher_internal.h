// Internals of the watcher module shared by its .cpp files and its tests: the
// YAML-name test of the snapshots, and the file-event side: a small inotify
// observer that delivers events on files to handler objects on a thread of
// its own, and the two handlers that turn an event into a comparison and a
// reload. Not part of the module's contract.
//
//   Observer obs;                                        // may throw
//   obs.schedule("/srv/auth.d", std::make_unique<AuthHandler>(watcher, "/srv/auth.d"));
//   obs.start();
//   ...
//   obs.stop();                                          // wakes and joins
//
// Thread contract: schedule and start from one thread before the observer
// runs; stop from any thread but the observer's own; handlers run on the
// observer thread only.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "watcher/watcher.h"

namespace qorin::watcher {

// True when `path` ends in ".yaml" or ".yml", letter case exact; only the end
// of the whole text counts (a trailing "/", "~" or ".swp" gives false).
bool _is_yaml(std::string_view path);

}  // namespace qorin::watcher

namespace qorin::watcher::detail {

// The name the start and fallback lines give the notifier.
inline constexpr std::string_view NOTIFIER_NAME = "inotify";

// The thread names; the kernel keeps the first 15 bytes of each.
inline constexpr std::string_view POLL_THREAD_NAME = "qorin-config-watcher";
inline constexpr std::string_view EVENT_THREAD_NAME = "qorin-inotify";

enum class EventKind { Modified, Created, Deleted, Moved };

// The kinds delivered to handlers. Modified covers content writes and
// attribute changes (touch, chmod); a rename within the watched directories
// is one Moved event; a rename out of them is Deleted, into them Created.
inline constexpr std::array<EventKind, 4> content_events = {EventKind::Modified, EventKind::Created,
                                                            EventKind::Deleted, EventKind::Moved};

struct FileEvent {
  EventKind kind = EventKind::Modified;
  bool is_directory = false;
  std::string src_path;   // directory + "/" + name; for a move, the old path
  std::string dest_path;  // a move's new path; empty otherwise
  friend auto operator<=>(const FileEvent&, const FileEvent&) = default;
};

// The path by which a handler reports `event`, or nullopt when the event is
// none of its business: an event on a file whose path is a YAML name, or a
// move whose destination is one (a file renamed into place). Which file
// changed, if any, the comparison of the whole directory decides.
std::optional<std::string> yaml_path_of(const FileEvent& event);

// What the observer calls on its thread.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // One event in the handler's directory (or, for a move between two watched
  // directories, in either of them).
  virtual void on_any_event(const FileEvent& event) = 0;
  // Events may have been missed: the directory's watch was (re)established
  // after it had been missing or replaced, or the kernel queue overflowed.
  virtual void on_rescan() {}
};

class AuthHandler final : public EventHandler {
 public:
  AuthHandler(ConfigWatcher& watcher, std::string auth_dir)
      : watcher_(watcher), auth_dir_(std::move(auth_dir)) {}
  void on_any_event(const FileEvent& event) override;
  void on_rescan() override;

 private:
  ConfigWatcher& watcher_;
  const std::string auth_dir_;
};

class AliasHandler final : public EventHandler {
 public:
  AliasHandler(ConfigWatcher& watcher, std::string alias_dir)
      : watcher_(watcher), alias_dir_(std::move(alias_dir)) {}
  void on_any_event(const FileEvent& event) override;
  void on_rescan() override;

 private:
  ConfigWatcher& watcher_;
  const std::string alias_dir_;
};

// The kernel offers no inotify (ENOSYS).
class NotifierUnavailable : public std::runtime_error {
 public:
  NotifierUnavailable() : std::runtime_error("inotify is not available") {}
};

// Watches directories (not recursively) and calls their handlers with the
// content_events that occur in them. Events are held until none has arrived
// for QUIET (at most MAX_HOLD after the first), then delivered in order with
// repeats dropped: a burst of writes costs one comparison, and a comparison
// never runs while a writer is mid-way.
//
// A directory that does not exist yet, or that is later removed, renamed or
// replaced (the path names another directory, e.g. a retargeted symbolic
// link), is looked up again every RECHECK; once the path names a directory
// again it is watched anew and its handler gets on_rescan.
class Observer {
 public:
  static constexpr std::chrono::milliseconds QUIET{50};
  static constexpr std::chrono::milliseconds MAX_HOLD{1000};
  static constexpr std::chrono::milliseconds RECHECK{1000};

  // Throws NotifierUnavailable, or std::runtime_error with the failure text.
  Observer();
  // Stops and joins.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Adds `directory` with `handler`. A path that does not name a directory
  // (yet) is not an error; any other failure throws std::runtime_error with
  // the failure text, e.g. "[Errno 28] No space left on device: '/d'".
  void schedule(std::string directory, std::unique_ptr<EventHandler> handler);
  // Starts the thread (SIGHUP, SIGTERM and SIGINT blocked in it). Throws
  // std::system_error when it cannot be created.
  void start();
  // Wakes the thread and waits for it, including a handler call in
  // progress. Events not yet delivered are dropped. Idempotent; never throws.
  void stop();

 private:
  struct Watch {
    std::string directory;
    std::unique_ptr<EventHandler> handler;
    int wd = -1;  // -1: not watched at the moment
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Queued {
    EventHandler* handler;
    FileEvent event;
  };
  // A rename's first half, waiting for its second; a deletion when none
  // comes.
  struct MoveFrom {
    uint32_t cookie;
    int wd;
    std::string name;
    bool is_directory;
  };

  void run();
  void read_events();
  void handle(int wd, uint32_t mask, uint32_t cookie, std::string_view name);
  void enqueue(const Watch& w, FileEvent event);
  void flush_move_from();
  std::string directory_of(int wd) const;
  bool holding() const { return !queue_.empty() || move_from_ || rescan_all_; }
  void deliver();
  void recheck();
  // errno of a failed inotify_add_watch, or 0.
  int add_watch(Watch& w);
  void drop_watch(Watch& w);

  Fd inotify_;
  Fd wake_;  // eventfd that stop() writes
  std::vector<Watch> watches_;
  std::thread thread_;
  std::mutex stop_mu_;  // serialises stop()
  std::atomic<bool> stopping_{false};

  // Observer thread only.
  std::vector<Queued> queue_;
  std::set<std::pair<EventHandler*, FileEvent>> queued_;
  std::optional<MoveFrom> move_from_;
  bool rescan_all_ = false;
  std::chrono::steady_clock::time_point first_event_;
  std::chrono::steady_clock::time_point last_event_;
};

// A thread running `body` under `name` (cut to the kernel's 15 bytes), with
// SIGHUP, SIGTERM and SIGINT blocked from its first instruction. Throws
// std::system_error when it cannot be created.
std::thread start_quiet_thread(std::string_view name, std::function<void()> body);

}  // namespace qorin::watcher::detail
