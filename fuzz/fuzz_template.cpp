// Renders an arbitrary template with arbitrary parameter texts. Input: parts
// separated by NUL bytes: the template, then the run directory (present
// when the part exists), then the texts of parameters a, b, c and d. A few
// parameters of other kinds are always there. Rendering must give text or
// throw one of the failures that render documents; anything else (a crash,
// a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "template/template.h"

namespace {

const qorin::Mapping& fixed_params() {
  static const auto* params = new qorin::Mapping{
      {"n", 5},
      {"f", 1.5},
      {"t", true},
      {"z", nullptr},
      {"l", qorin::List{"x", 1}},
      {"m", qorin::Mapping{{"k", "/v/"}}},
  };
  return *params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  qorin::Mapping params = fixed_params();
  static constexpr const char* NAMES[] = {"a", "b", "c", "d"};
  for (size_t i = 2; i < parts.size() && i - 2 < std::size(NAMES); ++i) {
    params.set(NAMES[i - 2], qorin::Value(parts[i]));
  }
  std::optional<std::string_view> run_dir;
  if (parts.size() > 1) run_dir = parts[1];

  try {
    qorin::Value out = qorin::tmpl::render(qorin::Value(parts[0]), params, run_dir);
    if (!out.is_text()) std::abort();
  } catch (const qorin::RegexError&) {
  } catch (const qorin::RegexLimitError&) {
  } catch (const qorin::tmpl::RenderError&) {
    // The documented failures of render; every other exception escapes and
    // is reported by libFuzzer.
  }
  return 0;
}
