// The inotify observer: one inotify descriptor, one eventfd to wake it, one
// thread that turns kernel events into FileEvents for the handlers.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "watcher/watcher_internal.h"

namespace qorin::watcher::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t mask_of(EventKind kind) {
  switch (kind) {
    case EventKind::Modified:
      return IN_MODIFY | IN_ATTRIB;
    case EventKind::Created:
      return IN_CREATE;
    case EventKind::Deleted:
      return IN_DELETE;
    case EventKind::Moved:
      return IN_MOVED_FROM | IN_MOVED_TO;
  }
  return 0;
}

constexpr uint32_t content_mask() {
  uint32_t mask = 0;
  for (EventKind kind : content_events) mask |= mask_of(kind);
  return mask;
}

// Content events, plus the directory's own removal or rename, which end the
// watch; IN_ONLYDIR refuses a path that is not a directory.
constexpr uint32_t WATCH_MASK = content_mask() | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool same_directory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Handlers of the watcher catch their own failures; this keeps any other
// handler from ending the thread.
template <class F>
void guarded(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    log::error("File event handling failed: {}", e.what());
  } catch (...) {
    log::error("File event handling failed: unknown failure");
  }
}

}  // namespace

Observer::Observer() {
  inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) {
    if (errno == ENOSYS) throw NotifierUnavailable();
    throw std::runtime_error(failure_text(errno));
  }
  wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) throw std::runtime_error(failure_text(errno));
}

Observer::~Observer() { stop(); }

void Observer::schedule(std::string directory, std::unique_ptr<EventHandler> handler) {
  Watch w{std::move(directory), std::move(handler)};
  const int err = add_watch(w);
  // A directory that is not there yet is picked up by recheck().
  if (err != 0 && err != ENOENT && err != ENOTDIR) {
    throw std::runtime_error(failure_text(err, w.directory));
  }
  watches_.push_back(std::move(w));
}

void Observer::start() {
  thread_ = start_quiet_thread(EVENT_THREAD_NAME, [this] { run(); });
}

void Observer::stop() {
  std::lock_guard lock(stop_mu_);
  stopping_ = true;
  const uint64_t one = 1;
  // Fails only when the counter is already at its maximum, and then the
  // descriptor is readable anyway.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  // A handler that stops its own observer cannot wait for itself; the
  // destructor joins later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int Observer::add_watch(Watch& w) {
  struct stat before;
  if (::stat(w.directory.c_str(), &before) != 0) return errno;
  if (!S_ISDIR(before.st_mode)) return ENOTDIR;
  const int wd = ::inotify_add_watch(inotify_.get(), w.directory.c_str(), WATCH_MASK);
  if (wd < 0) return errno;
  w.wd = wd;
  struct stat after;
  if (::stat(w.directory.c_str(), &after) != 0 || !same_directory(before, after)) {
    // The path changed hands meanwhile: which directory the watch holds is
    // unknown, so drop it and let the next recheck try again.
    drop_watch(w);
    return ENOENT;
  }
  w.dev = after.st_dev;
  w.ino = after.st_ino;
  return 0;
}

void Observer::drop_watch(Watch& w) {
  if (w.wd < 0) return;
  // Two paths naming one directory share one kernel watch.
  const bool shared = std::any_of(watches_.begin(), watches_.end(),
                                  [&](const Watch& o) { return &o != &w && o.wd == w.wd; });
  // Fails only when the kernel has already dropped the watch.
  if (!shared) ::inotify_rm_watch(inotify_.get(), w.wd);
  w.wd = -1;
}

void Observer::run() {
  Clock::time_point next_recheck = Clock::now() + RECHECK;
  while (!stopping_) {
    Clock::time_point deadline = next_recheck;
    if (holding()) deadline = std::min({deadline, last_event_ + QUIET, first_event_ + MAX_HOLD});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (n < 0 && errno != EINTR) {
      log::warning("OS file watcher stopped ({}); using periodic polling only",
                   failure_text(errno));
      return;
    }
    if (stopping_ || (n > 0 && fds[0].revents != 0)) return;
    if (n > 0 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      log::warning(
          "OS file watcher stopped (inotify descriptor failed); using periodic polling only");
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) read_events();
    const Clock::time_point now = Clock::now();
    if (holding() && (now >= last_event_ + QUIET || now >= first_event_ + MAX_HOLD)) deliver();
    if (Clock::now() >= next_recheck) {
      recheck();
      next_recheck = Clock::now() + RECHECK;
    }
  }
}

void Observer::read_events() {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(inotify_.get(), buf, sizeof buf); });
    if (n <= 0) return;  // EAGAIN: drained
    const Clock::time_point now = Clock::now();
    if (!holding()) first_event_ = now;
    last_event_ = now;
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      handle(ev->wd, ev->mask, ev->cookie,
             ev->len > 0 ? std::string_view(ev->name) : std::string_view());
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void Observer::handle(int wd, uint32_t mask, uint32_t cookie, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    rescan_all_ = true;  // events were lost: compare every directory
    return;
  }
  // The two halves of a rename arrive one right after the other; anything
  // else in between means the first half left the watched directories.
  if (move_from_ && !((mask & IN_MOVED_TO) != 0 && cookie == move_from_->cookie)) {
    flush_move_from();
  }
  if ((mask & IN_IGNORED) != 0) {
    for (Watch& w : watches_) {
      if (w.wd == wd) w.wd = -1;  // the kernel has dropped it; recheck re-adds
    }
    return;
  }
  if ((mask & IN_MOVE_SELF) != 0) {
    // The watch follows the directory to its new name; the path is what
    // counts, so let go and let recheck find whatever the path names now.
    for (Watch& w : watches_) {
      if (w.wd == wd) drop_watch(w);
    }
    return;
  }
  if (name.empty()) return;  // the directory itself (attributes, removal)
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if ((mask & IN_MOVED_FROM) != 0) {
    move_from_ = MoveFrom{cookie, wd, std::string(name), is_dir};
    return;
  }
  if ((mask & IN_MOVED_TO) != 0 && move_from_) {
    const MoveFrom from = std::move(*move_from_);
    move_from_.reset();
    const std::string from_dir = directory_of(from.wd);
    const std::string to_dir = directory_of(wd);
    for (const Watch& w : watches_) {
      if (w.wd == from.wd) {
        enqueue(w, {EventKind::Moved, is_dir, path_join(w.directory, from.name),
                    path_join(to_dir, name)});
      } else if (w.wd == wd) {
        enqueue(w, {EventKind::Moved, is_dir, path_join(from_dir, from.name),
                    path_join(w.directory, name)});
      }
    }
    return;
  }
  EventKind kind;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    kind = EventKind::Created;  // IN_MOVED_TO alone: moved in from elsewhere
  } else if ((mask & IN_DELETE) != 0) {
    kind = EventKind::Deleted;
  } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    kind = EventKind::Modified;
  } else {
    return;
  }
  for (const Watch& w : watches_) {
    if (w.wd == wd) enqueue(w, {kind, is_dir, path_join(w.directory, name), {}});
  }
}

std::string Observer::directory_of(int wd) const {
  for (const Watch& w : watches_) {
    if (w.wd == wd) return w.directory;
  }
  return {};
}

void Observer::flush_move_from() {
  if (!move_from_) return;
  const MoveFrom from = std::move(*move_from_);
  move_from_.reset();
  // Moved out of every watched directory: gone, as far as they are concerned.
  for (const Watch& w : watches_) {
    if (w.wd == from.wd) {
      enqueue(w, {EventKind::Deleted, from.is_directory, path_join(w.directory, from.name), {}});
    }
  }
}

void Observer::enqueue(const Watch& w, FileEvent event) {
  if (!queued_.emplace(w.handler.get(), event).second) return;  // a repeat
  queue_.push_back({w.handler.get(), std::move(event)});
}

void Observer::deliver() {
  flush_move_from();
  std::vector<Queued> batch = std::move(queue_);
  queue_.clear();
  queued_.clear();
  const bool rescan = std::exchange(rescan_all_, false);
  for (const Queued& q : batch) {
    if (stopping_) return;
    guarded([&] { q.handler->on_any_event(q.event); });
  }
  if (!rescan) return;
  for (const Watch& w : watches_) {
    if (stopping_) return;
    guarded([&] { w.handler->on_rescan(); });
  }
}

void Observer::recheck() {
  std::vector<EventHandler*> rescans;
  for (Watch& w : watches_) {
    struct stat st;
    const bool present = ::stat(w.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (w.wd >= 0 && (!present || st.st_dev != w.dev || st.st_ino != w.ino)) drop_watch(w);
    // Whatever happened while the directory was not watched is only seen by
    // comparing it as a whole.
    if (w.wd < 0 && present && add_watch(w) == 0) rescans.push_back(w.handler.get());
  }
  for (EventHandler* h : rescans) {
    if (stopping_) return;
    guarded([&] { h->on_rescan(); });
  }
}

}  // namespace qorin::watcher::detail
