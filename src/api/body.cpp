// Request parameters from the body, and the response built from a run.
#include <charconv>
#include <string>
#include <utility>

#include "api/api_internal.h"
#include "api/form.h"
#include "common/json.h"
#include "common/text.h"

namespace qorin::api::detail {
namespace {

// Empty when the header is absent; the view points into `req` and lives no longer.
std::string_view header_value(const Request& req, http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// The declared Content-Length is above 0.
bool declares_body(const Request& req) {
  // An absent header gives empty text, which from_chars rejects, so a request with no
  // Content-Length declares no body.
  const std::string_view text = header_value(req, http::field::content_length);
  uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // Only a value made wholly of digits and above zero passes: "12" does, "12abc" and "0" do not.
  return ec == std::errc() && end == text.data() + text.size() && length > 0;
}

// A missing or null value gives empty text, a text value is returned as is, and any other value
// goes through text_form.
std::string text_or_form(const Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (const std::string* t = v->text_if()) return *t;
  return text_form(*v);
}

}  // namespace

ParamsResult _parse_params(const Request& req) {
  // Each test is a case-sensitive search anywhere in the declared type, so
  // "application/json; charset=utf-8" is JSON and "Application/JSON" is not.
  const std::string_view type = header_value(req, http::field::content_type);
  ParamsResult result;
  if (type.find("application/json") != std::string_view::npos) {
    ParseResult json = parse_json(req.body());
    // A body that parses to null is refused as invalid, as is any body that does not parse.
    if (!json.ok() || json.value.is_null()) {
      result.error = "Invalid JSON";
    } else if (json.value.is_map()) {
      result.params = std::move(json.value.as_map());  // a large body is not copied
    } else {
      result.error = "Request body must be a JSON object";
    }
    return result;
  }
  if (type.find("application/x-www-form-urlencoded") != std::string_view::npos ||
      type.find("multipart/form-data") != std::string_view::npos) {
    // A type naming both form types is read as URL-encoded.
    FormResult form = type.find("application/x-www-form-urlencoded") != std::string_view::npos
                          ? parse_urlencoded(req.body())
                          : parse_multipart(req.body(), type);
    if (form.error) {
      result.error = std::move(form.error);
    } else {
      result.params = std::move(form.fields);
    }
    return result;
  }
  // Any other type, or none, is refused only when Content-Length declares a body; otherwise the
  // request has no parameters.
  if (declares_body(req)) {
    result.error = "Unsupported content type";
    return result;
  }
  // Set to an empty mapping, not left unset: the caller dereferences it whenever no error is set.
  result.params = Mapping();
  return result;
}

// Names starting with "%" pick a stream or the exit code (a run without one shows "0"); any other
// text names a file output, and is empty when the run has none.
std::string _resolve_source(std::string_view source, const executor::ExecutionResult& exec_result) {
  if (source == "%stdOut") return exec_result.stdout_text.value_or("");
  if (source == "%stdErr") return exec_result.stderr_text.value_or("");
  if (source == "%exitCode") return std::to_string(exec_result.returncode.value_or(0));
  const std::string* file = exec_result.file_output(source);
  return file ? *file : std::string();
}

Response _build_response(const Value& alias_cfg, const executor::ExecutionResult& exec_result) {
  Response res(http::status::ok, 11);
  const Value* output = alias_cfg.find("output");
  const Value* single = output ? output->find("single_value") : nullptr;
  const Value* multiple = output ? output->find("multiple_values") : nullptr;

  // single_value wins over multiple_values when both are configured and it is a mapping; one set
  // to anything else falls through to the next branch.
  if (single && single->is_set() && single->is_map()) {
    const Mapping& entry = single->as_map();
    res.body() = _resolve_source(text_or_form(entry.find("source")), exec_result);
    const Value* type = entry.find("content-type");
    // A missing or null content-type gives text/plain; strip_control keeps a CR or LF from the
    // configuration out of the header line.
    const std::string content_type = type && !type->is_null() ? text_or_form(type) : "text/plain";
    res.set(http::field::content_type, strip_control(content_type));
  } else if (multiple != nullptr) {
    // Present is enough: an alias that lists no members answers "{}", never
    // the run's standard output, which it did not choose to show.
    Mapping answer;
    if (const List* entries = multiple->list_if()) {
      for (const Value& item : *entries) {
        const Mapping* entry = item.map_if();
        if (entry == nullptr) continue;
        std::string name = text_or_form(entry->find("parameter_name"));
        // A repeated name keeps its first place and takes the later value.
        answer.set(Value(std::move(name)),
                   Value(_resolve_source(text_or_form(entry->find("source")), exec_result)));
      }
    }
    res.set(http::field::content_type, "application/json");
    res.body() = to_json(Value(std::move(answer)));
  } else {
    res.set(http::field::content_type, "text/plain");
    res.body() = exec_result.stdout_text.value_or("");
  }
  res.prepare_payload();
  return res;
}

// Drops every byte below 0x20 and 0x7F, keeping bytes of 0x80 and above so UTF-8 text survives;
// "a\r\nb" becomes "ab".
std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    out += c;
  }
  return out;
}

}  // namespace qorin::api::detail
