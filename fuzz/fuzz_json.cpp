// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write
// back (in both styles) to JSON that reads back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qorin::ParseResult r = qorin::parse_json(text);
  if (!r.ok()) {
    if (!r.value.is_null() || r.error.empty() || r.error.find('\n') != std::string::npos)
      std::abort();
    return 0;
  }
  for (bool ascii : {false, true}) {
    std::string written = qorin::to_json(r.value, qorin::JsonStyle{.ascii = ascii});
    qorin::ParseResult back = qorin::parse_json(written);
    if (!back.ok() || back.value != r.value) std::abort();
  }
  return 0;
}
