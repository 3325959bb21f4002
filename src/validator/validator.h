// Alias validation: the alias-definition schema check, request parameters
// and their defaults, and the exit-code map.
// (being written: the request-parameter / exit-code half and the schema half
// are filled in separately; keep each in its section.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace qorin::validator {

// ---- Request parameters, exit-code map, exit status -----------------------

// ---- Alias definition schema ------------------------------------------------

}  // namespace qorin::validator
