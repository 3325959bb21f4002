// Configuration watcher: keeps the running service's users, keys and aliases
// in step with the YAML files of AuthDir and AliasDir, without a restart.
//
// Two detectors share one record per directory (entry name -> modification
// time, for the ".yaml" / ".yml" entries only; contents are never read to
// detect a change):
//   - a poll thread "qorin-config-watcher" (the kernel keeps the first 15
//     characters) compares each directory with its record every AuthReload /
//     AliasReload seconds, on the monotonic clock;
//   - an inotify thread reacts to file events on YAML names in either
//     directory (a rename by its old or its new name, so a file saved by
//     renaming a temporary one over it counts), after letting a burst of
//     events settle for a moment, with the same comparison.
// Whichever detector sees a change first reloads (Auth::load_auth_config or
// Config::reload_aliases), logs the outcome and records it in the health
// record; the other then finds the record current. An interval of 0 turns
// both detectors off for that directory.
//
//   auto& w = qorin::watcher::config_watcher();
//   w.start(qorin::config::config(), qorin::auth::auth());   // after the daemon step
//   ...
//   w.stop();                                                // SIGTERM / SIGINT
//
// Thread contract: start and stop are called from one thread at a time, never
// from the watcher's own threads; the detectors lock each record around each
// comparison. Reloads run outside those locks; the loaders serialise
// themselves. Watcher threads block SIGHUP, SIGTERM and SIGINT, so those reach
// the main thread, and catch every failure of a comparison or a reload.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorin::config {
class Config;
}
namespace qorin::auth {
class Auth;
}

namespace qorin::watcher {

namespace detail {
class Observer;
class AuthHandler;
class AliasHandler;
}  // namespace detail

// A modification time with its nanoseconds, compared exactly: two writes a
// few microseconds apart must not look alike.
struct Mtime {
  int64_t sec = 0;   // seconds since the Unix epoch (may be negative)
  int64_t nsec = 0;  // 0 .. 999'999'999
  friend auto operator<=>(const Mtime&, const Mtime&) = default;
};

// The record of one directory: bare entry name -> modification time (of the
// link's target for a symbolic link), for YAML names only. Equal when names
// and times are all equal.
using MtimeSnapshot = std::map<std::string, Mtime>;

class ConfigWatcher {
 public:
  // Empty records, no thread; reads no setting.
  ConfigWatcher();
  // Stops the watcher and waits for both of its threads. The process-wide
  // instance is never destroyed.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Keeps `config` and `auth` (which must outlive the watcher), reads
  // AuthReload, AliasReload, AuthDir and AliasDir once, and starts watching.
  // With both intervals 0 it logs "Config auto-reload disabled (...)" and
  // starts nothing. Otherwise it takes each enabled directory's baseline,
  // starts the inotify thread (a failure there only logs a WARNING: polling
  // goes on), then the poll thread. Throws std::system_error when the poll
  // thread cannot be created. A directory missing now, or removed later, is
  // watched for file events again once it exists.
  void start(config::Config& config, auth::Auth& auth);

  // Sets the stop event and waits for the inotify thread to end, including a
  // reload it is running. Does not wait for the poll thread: a waiting one
  // ends at once, a busy one after its current checks and reloads. Never
  // throws; harmless before start and when repeated.
  void stop();

  // After stop, before the process exits: joins the poll thread once it has
  // ended, waiting for that until `deadline` at most, so a thread that has
  // ended is not left unjoined. One still busy then (a reload pulling
  // images) is left to the exit, as stop leaves it; false then. True when
  // there is no poll thread to wait for, or it was joined.
  bool join_poll_thread(std::chrono::steady_clock::time_point deadline);

  // A new record of `directory`: its own entries with YAML names (whatever
  // their kind; subdirectories are not entered), each with the modification
  // time that stat() reports following links. An entry whose status cannot be
  // read is left out; a directory that cannot be listed (missing, not a
  // directory, unreadable, empty path) gives an empty record. Opens no file,
  // logs nothing, touches no shared state.
  static MtimeSnapshot _snapshot(const std::string& directory);

  // Compares a fresh snapshot of `directory` with `known`: false when equal;
  // otherwise `known` takes the fresh content and the result is true. Takes
  // no lock: the caller holds the lock of the record it passes.
  static bool _has_changed(const std::string& directory, MtimeSnapshot& known);

  // Reload users and keys (aliases): one ERROR line "Auth reload error: <text>"
  // ("Alias reload error: ") per error of the loader, or the INFO line "Auth
  // configuration reloaded successfully" ("Alias ..."), then the outcome into
  // the health record. A loader that throws counts as one error with its
  // message. Does nothing before start. Never throws.
  void _reload_auth();
  void _reload_aliases();

 private:
  friend class detail::AuthHandler;
  friend class detail::AliasHandler;

  // One watched directory's record and the lock both detectors compare it
  // under.
  struct Record {
    std::mutex lock;
    MtimeSnapshot mtimes;  // guarded by lock
    // Some entry's time was still within the current clock tick when the
    // record was taken, so a later write could carry the very same time; the
    // next comparison then reloads even when the times agree. Guarded by lock.
    bool unsettled = false;
  };
  enum class Target { Auth, Alias };

  Record& record(Target target) { return target == Target::Auth ? auth_record_ : alias_record_; }
  void take_baseline(Target target, const std::string& directory);
  // Compares `directory` with its record under the record's lock; true when a
  // reload is due (a change, or an unsettled record).
  bool reload_due(Target target, const std::string& directory);
  void reload(Target target);
  // The file-event path: compare, and when due log "<What> file event: <path>"
  // and reload. Never throws.
  void on_file_event(Target target, const std::string& directory, const std::string& path);

  void _start_os_watcher(const std::string& auth_dir, const std::string& alias_dir,
                         int64_t auth_reload, int64_t alias_reload);
  void _poll_loop(int64_t auth_reload, int64_t alias_reload, std::string auth_dir,
                  std::string alias_dir);
  // One due check of the poll thread; never throws.
  void poll_check(Target target, const std::string& directory);
  // Waits up to `timeout` for the stop event; true once it is set.
  bool wait_stop(std::chrono::milliseconds timeout);

  // Set by start, read by the watcher threads (atomic: a second start may
  // overlap threads of the first).
  std::atomic<config::Config*> config_{nullptr};
  std::atomic<auth::Auth*> auth_{nullptr};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_set_ = false;  // guarded by stop_mu_; never cleared

  std::thread thread_;  // the poll thread of the last start
  // Guarded by stop_mu_; set by that thread as its last step, so that its
  // end can be waited for with a bound before it is joined.
  std::shared_ptr<bool> poll_ended_;
  std::vector<std::thread> retired_;  // poll threads of earlier starts
  std::unique_ptr<detail::Observer> observer_;

  Record auth_record_;
  Record alias_record_;
};

// The process-wide watcher: created on first use, never destroyed.
ConfigWatcher& config_watcher();

// One reload step, as the watcher and the SIGHUP handler both run it: calls
// `load`; logs one ERROR line "<error_prefix><text>" per error text, in
// order, or else the INFO line "<what> configuration reloaded successfully";
// then hands the outcome (true: no error) to `record`, which writes it into
// the health record. A loader that throws counts as one error with its
// message, so the caller carries on and the health record shows the failure.
// Throws only what `record` throws. Runs on the calling thread.
void reload_and_record(std::string_view what, std::string_view error_prefix,
                       const std::function<std::vector<std::string>()>& load,
                       const std::function<void(bool)>& record);

}  // namespace qorin::watcher
