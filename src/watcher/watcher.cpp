// The watcher object: start and stop, the poll thread, the reload actions and
// the file-event handlers.
#include "watcher/watcher.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <exception>
#include <optional>
#include <utility>

#include "auth/auth.h"
#include "common/log.h"
#include "common/signal_mask.h"
#include "config/config.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher {

namespace {

using Clock = std::chrono::steady_clock;

// The word that begins each line about AuthDir or AliasDir.
std::string_view what_of(bool auth) { return auth ? "Auth" : "Alias"; }

// How long the poll thread sleeps between ticks.
constexpr std::chrono::seconds TICK{1};

Mtime clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return Mtime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

// How far ahead of the clock a file time still counts as current: a time
// set slightly ahead (a skewed clock, a file server's own clock) may yet be
// repeated by the next write.
constexpr int64_t AHEAD_SEC = 1;

// True when some time in `s` lies between `from`, the coarse clock (the one
// most file systems stamp writes with) read before the snapshot, and `to`,
// the fine clock read after it, plus AHEAD_SEC. A write right after the
// snapshot may have been stamped with such a time already recorded, which no
// comparison of times could tell apart.
bool has_unsettled(const MtimeSnapshot& s, const Mtime& from, Mtime to) {
  to.sec += AHEAD_SEC;
  for (const auto& [name, mtime] : s) {
    if (from <= mtime && mtime <= to) return true;
  }
  return false;
}

}  // namespace

void reload_and_record(std::string_view what, std::string_view error_prefix,
                       const std::function<std::vector<std::string>()>& load,
                       const std::function<void(bool)>& record) {
  std::vector<std::string> errors;
  try {
    errors = load();
  } catch (const std::exception& e) {
    errors = {e.what()};
  } catch (...) {
    errors = {"unknown failure"};
  }
  for (const std::string& text : errors) log::error("{}{}", error_prefix, text);
  if (errors.empty()) log::info("{} configuration reloaded successfully", what);
  record(errors.empty());
}

namespace detail {

std::thread start_quiet_thread(std::string_view name, std::function<void()> body) {
  // The new thread inherits this thread's mask while `quiet` lives.
  SignalsBlocked quiet;

  const std::string short_name(name.substr(0, 15));
  std::thread thread([short_name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::error("Thread {} ended by a failure: {}", short_name, e.what());
    } catch (...) {
      log::error("Thread {} ended by an unknown failure", short_name);
    }
  });
  // Named by its creator, so the name is in place once this returns.
  ::pthread_setname_np(thread.native_handle(), short_name.c_str());
  return thread;
}

std::optional<std::string> yaml_path_of(const FileEvent& event) {
  if (event.is_directory) return std::nullopt;
  if (_is_yaml(event.src_path)) return event.src_path;
  // An editor that saves by renaming (sed -i, vim, most others) writes a
  // temporary name and moves it over the YAML file: only the destination
  // tells that a watched file changed.
  if (event.kind == EventKind::Moved && _is_yaml(event.dest_path)) return event.dest_path;
  return std::nullopt;
}

void AuthHandler::on_any_event(const FileEvent& event) {
  if (const auto path = yaml_path_of(event)) {
    watcher_.on_file_event(ConfigWatcher::Target::Auth, auth_dir_, *path);
  }
}

void AuthHandler::on_rescan() {
  watcher_.on_file_event(ConfigWatcher::Target::Auth, auth_dir_, auth_dir_);
}

void AliasHandler::on_any_event(const FileEvent& event) {
  if (const auto path = yaml_path_of(event)) {
    watcher_.on_file_event(ConfigWatcher::Target::Alias, alias_dir_, *path);
  }
}

void AliasHandler::on_rescan() {
  watcher_.on_file_event(ConfigWatcher::Target::Alias, alias_dir_, alias_dir_);
}

}  // namespace detail

ConfigWatcher::ConfigWatcher() = default;

ConfigWatcher::~ConfigWatcher() {
  stop();
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : retired_) {
    if (t.joinable()) t.join();
  }
}

void ConfigWatcher::start(config::Config& config, auth::Auth& auth) {
  config_ = &config;
  auth_ = &auth;
  const int64_t auth_reload = config.get_int("AuthReload").value_or(0);
  const int64_t alias_reload = config.get_int("AliasReload").value_or(0);
  if (auth_reload == 0 && alias_reload == 0) {
    log::info("Config auto-reload disabled (AuthReload=0, AliasReload=0)");
    return;
  }
  const std::string auth_dir = config.get_text("AuthDir");
  const std::string alias_dir = config.get_text("AliasDir");
  if (auth_reload != 0) take_baseline(Target::Auth, auth_dir);
  if (alias_reload != 0) take_baseline(Target::Alias, alias_dir);

  _start_os_watcher(auth_dir, alias_dir, auth_reload, alias_reload);

  // A poll thread of an earlier start may still be running; it is joined
  // when the watcher goes.
  if (thread_.joinable()) retired_.push_back(std::move(thread_));
  auto ended = std::make_shared<bool>(false);
  thread_ = detail::start_quiet_thread(
      detail::POLL_THREAD_NAME, [this, ended, auth_reload, alias_reload, auth_dir, alias_dir] {
        _poll_loop(auth_reload, alias_reload, auth_dir, alias_dir);
        {
          std::lock_guard lock(stop_mu_);
          *ended = true;
        }
        stop_cv_.notify_all();
      });
  {
    std::lock_guard lock(stop_mu_);
    poll_ended_ = std::move(ended);
  }
  log::info("Config watcher started (AuthReload={}s, AliasReload={}s)", auth_reload, alias_reload);
}

void ConfigWatcher::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stop_set_ = true;
  }
  stop_cv_.notify_all();
  if (observer_) observer_->stop();
}

bool ConfigWatcher::join_poll_thread(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(stop_mu_);
    const std::shared_ptr<bool> ended = poll_ended_;
    if (!ended || !stop_cv_.wait_until(lock, deadline, [&ended] { return *ended; })) return false;
  }
  // It has returned from its work: what is left is its teardown.
  thread_.join();
  return true;
}

bool ConfigWatcher::wait_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stop_mu_);
  return stop_cv_.wait_for(lock, timeout, [this] { return stop_set_; });
}

void ConfigWatcher::take_baseline(Target target, const std::string& directory) {
  Record& r = record(target);
  std::lock_guard lock(r.lock);
  const Mtime from = clock_now(CLOCK_REALTIME_COARSE);
  r.mtimes = _snapshot(directory);
  r.unsettled = has_unsettled(r.mtimes, from, clock_now(CLOCK_REALTIME));
}

bool ConfigWatcher::reload_due(Target target, const std::string& directory) {
  Record& r = record(target);
  std::lock_guard lock(r.lock);
  const Mtime from = clock_now(CLOCK_REALTIME_COARSE);
  const bool changed = _has_changed(directory, r.mtimes);
  const Mtime to = clock_now(CLOCK_REALTIME);
  const bool due = changed || r.unsettled;
  r.unsettled = has_unsettled(r.mtimes, from, to);
  return due;
}

void ConfigWatcher::reload(Target target) {
  if (target == Target::Auth) {
    _reload_auth();
  } else {
    _reload_aliases();
  }
}

void ConfigWatcher::_reload_auth() {
  config::Config* const config = config_;
  auth::Auth* const auth = auth_;
  if (config == nullptr || auth == nullptr) return;
  // The handed Config names the directory, as it does for the alias reload.
  reload_and_record(
      "Auth",
      "Auth reload error: ", [&] { return auth->load_auth_config(config->get_text("AuthDir")); },
      [&](bool ok) { config->record_auth_reload(ok); });
}

void ConfigWatcher::_reload_aliases() {
  config::Config* const config = config_;
  if (config == nullptr) return;
  reload_and_record(
      "Alias", "Alias reload error: ", [&] { return config->reload_aliases(); },
      [&](bool ok) { config->record_alias_reload(ok); });
}

void ConfigWatcher::on_file_event(Target target, const std::string& directory,
                                  const std::string& path) {
  const std::string_view what = what_of(target == Target::Auth);
  try {
    if (!reload_due(target, directory)) return;
  } catch (const std::exception& e) {
    log::error("{} directory check failed: {}", what, e.what());
    return;
  }
  log::info("{} file event: {}", what, path);
  reload(target);
}

void ConfigWatcher::poll_check(Target target, const std::string& directory) {
  const std::string_view what = what_of(target == Target::Auth);
  try {
    if (!reload_due(target, directory)) return;
  } catch (const std::exception& e) {
    log::error("{} directory check failed: {}", what, e.what());
    return;
  }
  log::info("{} directory change detected (periodic check), reloading", what);
  reload(target);
}

void ConfigWatcher::_poll_loop(int64_t auth_reload, int64_t alias_reload, std::string auth_dir,
                               std::string alias_dir) {
  // Compared as floating-point seconds: any int64 interval is accepted, and
  // one that is 1 or less (negative included) is due at every tick.
  const auto due = [](Clock::time_point now, Clock::time_point last, int64_t interval) {
    return interval != 0 &&
           std::chrono::duration<double>(now - last).count() >= static_cast<double>(interval);
  };
  Clock::time_point last_auth = Clock::now();
  Clock::time_point last_alias = last_auth;
  while (!wait_stop(TICK)) {
    // One reading per tick: a check's time is taken before it and its reload
    // ran, so a reload longer than the interval is followed by a check at
    // the next tick.
    const Clock::time_point now = Clock::now();
    if (due(now, last_auth, auth_reload)) {
      poll_check(Target::Auth, auth_dir);
      last_auth = now;
    }
    if (due(now, last_alias, alias_reload)) {
      poll_check(Target::Alias, alias_dir);
      last_alias = now;
    }
  }
}

void ConfigWatcher::_start_os_watcher(const std::string& auth_dir, const std::string& alias_dir,
                                      int64_t auth_reload, int64_t alias_reload) {
  try {
    auto observer = std::make_unique<detail::Observer>();
    if (auth_reload != 0 && !auth_dir.empty()) {
      observer->schedule(auth_dir, std::make_unique<detail::AuthHandler>(*this, auth_dir));
    }
    if (alias_reload != 0 && !alias_dir.empty()) {
      observer->schedule(alias_dir, std::make_unique<detail::AliasHandler>(*this, alias_dir));
    }
    observer->start();
    // An observer of an earlier start stops here, so events are never
    // delivered twice.
    observer_ = std::move(observer);
    log::info("OS file watcher started ({})", detail::NOTIFIER_NAME);
  } catch (const detail::NotifierUnavailable&) {
    log::warning("{} not available; using periodic polling only", detail::NOTIFIER_NAME);
  } catch (const std::exception& e) {
    log::warning("OS file watcher failed to start ({}); using periodic polling only", e.what());
  }
}

ConfigWatcher& config_watcher() {
  static ConfigWatcher* const instance = new ConfigWatcher();
  return *instance;
}

}  // namespace qorin::watcher
