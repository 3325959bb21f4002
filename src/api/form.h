// Request-body form parsers of the HTTP API: URL-encoded forms and
// multipart/form-data. Both read the body only (never a query string), give
// the fields name -> text in the order first seen, keep the first value of a
// field sent more than once, and decode bytes that are not UTF-8 with U+FFFD
// replacements, so every name and value is valid text. Multipart file parts
// (a part whose Content-Disposition names a filename) are not fields.
//
//   FormResult r = parse_multipart(body, content_type);
//   if (r.error) ...400 with *r.error; else use(r.fields);
//
// Pure and thread-safe; kept free of the HTTP library so the fuzz target
// links it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace qorin::api::detail {

struct FormResult {
  Mapping fields;                    // text -> text
  std::optional<std::string> error;  // set when the body cannot be read as a form
};

// "a=1&b=x+y&c=%41": pairs split on "&", name and value on the first "=",
// "+" is a blank, "%XX" a byte (a "%" not followed by two hex digits stays
// as written). Empty pairs are skipped; a pair without "=" has an empty
// value. Never fails.
FormResult parse_urlencoded(std::string_view body);

// A multipart/form-data body whose boundary comes from the `boundary`
// parameter of `content_type` (quoted or not). Fails with "Invalid multipart
// body" when there is no boundary, the opening or closing delimiter is
// missing, or a part has no end of its headers.
FormResult parse_multipart(std::string_view body, std::string_view content_type);

}  // namespace qorin::api::detail
