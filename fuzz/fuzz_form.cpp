// Feeds arbitrary bytes to the request-body form parsers. The input's first
// line is the multipart Content-Type, the rest the body; the whole input is
// also read as a URL-encoded body. Fields must be valid UTF-8, each name
// once; a refused multipart body has no fields; URL-encoded fields written
// back percent-encoded must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/form.h"
#include "common/unicode.h"

namespace {

using qorin::api::detail::FormResult;

void check_fields(const FormResult& r) {
  for (const auto& [name, value] : r.fields) {
    if (!name.is_text() || !value.is_text()) std::abort();
    if (!qorin::is_valid_utf8(name.as_text()) || !qorin::is_valid_utf8(value.as_text())) {
      std::abort();
    }
  }
}

std::string percent_encode(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const FormResult form = qorin::api::detail::parse_urlencoded(input);
  if (form.error) std::abort();
  check_fields(form);
  std::string written;
  for (const auto& [name, value] : form.fields) {
    if (!written.empty()) written += '&';
    written += percent_encode(name.as_text()) + "=" + percent_encode(value.as_text());
  }
  const FormResult back = qorin::api::detail::parse_urlencoded(written);
  if (back.error || back.fields.size() != form.fields.size()) std::abort();
  for (const auto& [name, value] : form.fields) {
    const qorin::Value* again = back.fields.find(name);
    if (again == nullptr || *again != value) std::abort();
  }

  const size_t line_end = input.find('\n');
  const std::string_view type =
      line_end == std::string_view::npos ? input : input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const FormResult multipart = qorin::api::detail::parse_multipart(body, type);
  if (multipart.error && !multipart.fields.empty()) std::abort();
  check_fields(multipart);
  return 0;
}
