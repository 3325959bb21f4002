// Base64 text of bytes, for the values Qorin hands out as text: a folder's
// ZIP archive in a run's outputs, and the template function base64().
//
//   base64_encode("foo") -> "Zm9v"
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qorin {

// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace qorin
