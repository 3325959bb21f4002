// Random UUIDs (version 4) for correlation IDs and run folder names.
//
//   const std::string id = qorin::new_uuid4();  // "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
//
// The random bits come from the kernel (getrandom), drawn for many IDs at a
// time into a buffer of the calling thread, so an ID costs no system call
// most of the time and no lock ever. A process made by fork starts with an
// empty buffer, so parent and child never hand out the same IDs.
#pragma once

#include <string>

namespace qorin {

// A new UUID version 4 in its canonical text: 36 characters, lower-case
// hexadecimal in groups of 8, 4, 4, 4 and 12 joined by "-". Thread-safe.
// Throws std::runtime_error only when the kernel gives no random bytes at
// all (neither getrandom nor /dev/urandom).
std::string new_uuid4();

}  // namespace qorin
