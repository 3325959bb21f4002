// What a process run gets before its command starts: its environment and its
// input files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/fd.h"
#include "common/text.h"
#include "executor/executor_internal.h"
#include "template/template.h"

extern char** environ;

namespace qorin::executor {

namespace {

bool is_secret(std::string_view name) {
  return std::find(std::begin(SERVICE_SECRET_VARIABLES), std::end(SERVICE_SECRET_VARIABLES),
                   name) != std::end(SERVICE_SECRET_VARIABLES);
}

}  // namespace

std::string _env_value(const Value& var_def) {
  if (var_def.is_bool()) return var_def.as_bool() ? "true" : "false";
  // Text as it is, integers in decimal, reals in their shortest form, null as
  // None and lists in their quoted form: exactly the text form.
  return text_form(var_def);
}

std::optional<Environment> _build_env(const Value& alias_cfg, const Mapping& params,
                                      std::optional<std::string_view> run_dir) {
  const Value* environment = alias_cfg.find("environment");
  const Mapping* vars = environment ? environment->map_if() : nullptr;
  if (vars == nullptr || vars->empty()) return std::nullopt;

  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (is_secret(name)) continue;
    env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [key, value] : *vars) {
    std::string name = text_form(key);
    if (is_secret(name)) continue;  // the service's secrets never reach a run
    std::string text = text_form(tmpl::render(Value(_env_value(value)), params, run_dir));
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end()) {
      it->second = std::move(text);
    } else {
      env.emplace_back(std::move(name), std::move(text));
    }
  }
  return env;
}

void _create_process_file(const Value& file_def, const Mapping& params, std::string_view run_dir) {
  const Value* location = file_def.find("location");
  const std::string rendered = text_form(tmpl::render(location ? *location : Value(""), params));
  const std::string path = _contained_path(run_dir, rendered);

  const Value* content = file_def.find("content");
  std::string text;
  if (content && content->is_set()) text = text_form(tmpl::render(*content, params, run_dir));

  _write_file_below(run_dir, path, text);
}

}  // namespace qorin::executor
