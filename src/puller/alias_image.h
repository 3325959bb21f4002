// How the pull paths read an alias's image. Private to the puller module.
#pragma once

#include <string>

#include "common/value.h"

namespace qorin::puller::detail {

// The alias's `image` when the alias is a mapping whose `type` is exactly
// "container" and whose `image` is set; else nullptr.
const Value* container_image(const Value& alias_cfg);

// The reference text of an image value. The schema admits an image that is
// not text; pulling one fails with an engine::DockerError that names it.
std::string image_reference(const Value& image);

}  // namespace qorin::puller::detail
