// Internals of the puller module shared by its .cpp files and its tests: how
// the pull paths read an alias's image, and the engine's image check. Not
// part of the module's contract.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"
#include "engine/engine.h"
#include "puller/puller.h"

namespace qorin::puller {

// Whether the engine holds the image `image`. Any failure but an absent
// image is thrown as engine::DockerError.
bool _image_exists_locally(const engine::DockerClient& client, std::string_view image);

}  // namespace qorin::puller

namespace qorin::puller::detail {

// The alias's `image` when the alias is a mapping whose `type` is exactly
// "container" and whose `image` is set; else nullptr.
const Value* container_image(const Value& alias_cfg);

// The reference text of an image value. The schema admits an image that is
// not text; pulling one fails with an engine::DockerError that names it.
std::string image_reference(const Value& image);

}  // namespace qorin::puller::detail
