// Values written as YAML in tests: alias definitions, schemas, settings.
#pragma once

#include <string_view>

#include "common/value.h"

namespace qorin::test_support {

// The Value of YAML text; a syntax error fails the running test (with the
// reader's message and the text) and gives what the reader returned.
Value yaml(std::string_view text);

}  // namespace qorin::test_support
