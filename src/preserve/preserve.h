// (being written) Output preservation.
#pragma once

#include <array>
#include <string_view>

namespace qorin::preserve {

// Every value a volume's `preserve` key may take, compared after lower-casing.
inline constexpr std::array<std::string_view, 5> PRESERVE_VALUES = {"none", "false", "flatten",
                                                                    "yes", "true"};
// The names of the two captured streams.
inline constexpr std::array<std::string_view, 2> STREAM_NAMES = {"stdout", "stderr"};

}  // namespace qorin::preserve
