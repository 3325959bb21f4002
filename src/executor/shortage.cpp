// Telling a run that the system could not serve (too few descriptors,
// memory or processes) from a run that failed. Only what the failing call
// carries decides: its errno, the type of what it threw, and where it was
// thrown; a failure's text is never read back.
#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "executor/executor_internal.h"

namespace qorin::executor {

// Each of these names what the whole service shares (its limits, the
// machine's memory), so another try a moment later, once other runs have
// ended, may well find it. EAGAIN is none of them: a file that a job of the
// run holds a lease on answers it too. Only where a process or thread is
// created does it mean the process table (StartFailure).
std::optional<Shortage> _shortage_of_errno(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
      return Shortage::descriptors;
    case ENOMEM:
      return Shortage::memory;
    default:
      return std::nullopt;
  }
}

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
    const int err = system->code().value();
    if (err == EAGAIN && dynamic_cast<const StartFailure*>(&error) != nullptr) {
      return Shortage::processes;
    }
    return _shortage_of_errno(err);
  }
  if (const auto* docker = dynamic_cast<const engine::DockerError*>(&error)) {
    // Set only for the client's own calls before any answer: what the
    // engine answers says nothing about this service.
    const int err = docker->system_errno();
    if (err == EAGAIN && docker->thread_not_started()) return Shortage::processes;
    return _shortage_of_errno(err);
  }
  return std::nullopt;
}

}  // namespace qorin::executor
