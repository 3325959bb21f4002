// Feeds arbitrary bytes to the YAML reader: it must return a value or an
// error, never crash, hang or leak, and an error is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qorin::ParseResult r = qorin::parse_yaml(text);
  if (!r.ok() && (!r.value.is_null() || r.error.find('\n') != std::string::npos)) std::abort();
  return 0;
}
