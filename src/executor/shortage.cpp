// Telling a run that the system could not serve (too few descriptors,
// memory or processes) from a run that failed.
#include <cerrno>
#include <charconv>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "executor/executor_internal.h"

namespace qorin::executor {

namespace {

// How every failure text of the platform begins (failure_text): "[Errno 24]
// Too many open files: '/x'".
constexpr std::string_view ERRNO_OPENING = "[Errno ";

}  // namespace

// Each of these names what the whole service shares (its limits, the
// machine's memory and process table), so another try a moment later, once
// other runs have ended, may well find it.
std::optional<Shortage> _shortage_of_errno(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
      return Shortage::descriptors;
    case ENOMEM:
      return Shortage::memory;
    case EAGAIN:
      // What a run's calls answer EAGAIN for is the creation of a process
      // (clone, or execve past RLIMIT_NPROC) or of a thread.
      return Shortage::processes;
    default:
      return std::nullopt;
  }
}

namespace {

// The errno that a failure text of the platform opens with. Only its very
// beginning is read: a path or a value later in the text may hold anything
// a client sent.
std::optional<int> opening_errno(std::string_view text) {
  if (text.substr(0, ERRNO_OPENING.size()) != ERRNO_OPENING) return std::nullopt;
  text.remove_prefix(ERRNO_OPENING.size());
  int err = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), err);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ']') return std::nullopt;
  return err;
}

// A failure of the container-engine client before any answer names the
// system's reason last ("Cannot connect to the Docker Engine at <host>: Too
// many open files"); an answer of the engine names the engine's own, which
// says nothing about this service. EAGAIN is left out: the client tries a
// full listen queue of the engine again itself.
std::optional<Shortage> engine_shortage(const engine::DockerError& error) {
  if (error.status() != 0) return std::nullopt;
  const std::string_view text = error.what();
  for (const int err : {EMFILE, ENFILE, ENOMEM}) {
    const std::string reason = ": " + std::generic_category().message(err);
    if (text.size() >= reason.size() && text.substr(text.size() - reason.size()) == reason) {
      return _shortage_of_errno(err);
    }
  }
  return std::nullopt;
}

}  // namespace

SystemFailure::SystemFailure(int err, std::string text)
    : std::system_error(err, std::generic_category()), text_(std::move(text)) {}

std::string_view shortage_name(Shortage shortage) {
  switch (shortage) {
    case Shortage::descriptors:
      return "descriptors";
    case Shortage::memory:
      return "memory";
    case Shortage::processes:
      return "processes";
  }
  return "resources";
}

std::optional<Shortage> _shortage_of(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return Shortage::memory;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    if (category != std::generic_category() && category != std::system_category()) {
      return std::nullopt;
    }
    return _shortage_of_errno(system->code().value());
  }
  if (const auto* docker = dynamic_cast<const engine::DockerError*>(&error)) {
    return engine_shortage(*docker);
  }
  const std::optional<int> err = opening_errno(error.what());
  return err ? _shortage_of_errno(*err) : std::nullopt;
}

}  // namespace qorin::executor
