// (being written) Image pull policy and the Docker Engine client.
#pragma once

#include <array>
#include <string_view>

namespace qorin::puller {

// The values of an alias's `refreshImage` and of the RefreshImage setting.
inline constexpr std::array<std::string_view, 3> REFRESH_IMAGE_VALUES = {"always", "on-start",
                                                                         "no"};
// The values of an alias's `prefetchImage` and of the PrefetchImage setting.
inline constexpr std::array<std::string_view, 3> PREFETCH_IMAGE_VALUES = {"on-start",
                                                                          "on-config-change", "no"};

}  // namespace qorin::puller
