// A failure's ERROR line at most once per interval (see failure_log.h).
#include "api/failure_log.h"

#include <fmt/format.h>

namespace qorin::api::detail {

std::optional<std::string> FailureLog::count(std::chrono::steady_clock::time_point now) {
  ++unlogged_;
  if (logged_ && now - *logged_ < interval_) return std::nullopt;
  std::string since;
  if (logged_ && unlogged_ > 1) {
    since = fmt::format(" ({} failures in the last {} s)", unlogged_,
                        std::chrono::duration_cast<std::chrono::seconds>(now - *logged_).count());
  }
  logged_ = now;
  unlogged_ = 0;
  return since;
}

}  // namespace qorin::api::detail
