// The command line: 25 long options parsed with getopt_long, reported in the
// shape of Python's argparse (a "usage:" block, then "<prog>: error: ...").
#include <getopt.h>

#include <cstring>
#include <string>
#include <vector>

#include "qorin/qorin_internal.h"

namespace qorin::entry {

const std::string_view VERSION = QORIN_VERSION;

// Each entry gives a long option's name, its metavar, its help text and the configuration key it
// overrides. An empty metavar means the option takes no value, and an empty key means the option's
// value is not passed on as an override. The order fixes each option's getopt value and its place
// in usage and help.
const std::vector<OptionSpec> OPTIONS = {
    {"version", "", "show program's version number and exit", ""},
    {"config", "CONFIG", "Configuration file path (default: /etc/qorin/qorin.conf)", ""},
    {"daemon", "", "Detach from the terminal and run as a background daemon", ""},
    {"pid-file", "PATH", "Override PidFile from configuration", "PidFile"},
    {"auth-dir", "DIR", "Override AuthDir from configuration", "AuthDir"},
    {"alias-dir", "DIR", "Override AliasDir from configuration", "AliasDir"},
    {"shared-dir", "DIR", "Override SharedDir from configuration", "SharedDir"},
    {"external-dir", "DIR", "Override ExternalDir from configuration", "ExternalDir"},
    {"listen-address", "ADDR", "Override ListenAddress from configuration", "ListenAddress"},
    {"listen-port", "PORT", "Override ListenPort from configuration", "ListenPort"},
    {"ssl-enabled", "true|false|1|0", "Override SslEnabled from configuration", "SslEnabled"},
    {"ssl-cert", "PATH", "Override SslCert from configuration", "SslCert"},
    {"ssl-key", "PATH", "Override SslKey from configuration", "SslKey"},
    {"log-level", "LEVEL", "Override LogLevel from configuration", "LogLevel"},
    {"log-dir", "DIR", "Override LogDir from configuration", "LogDir"},
    {"audit-log", "PATH", "Override AuditLog from configuration", "AuditLog"},
    {"app-log", "SPEC", "Override AppLog from configuration (path [level] [format])", "AppLog"},
    {"logs-api-key", "KEY", "Override LogsApiKey from configuration", "LogsApiKey"},
    {"health-api-key", "KEY", "Override HealthApiKey from configuration", "HealthApiKey"},
    {"auth-reload", "SECONDS", "Override AuthReload from configuration", "AuthReload"},
    {"alias-reload", "SECONDS", "Override AliasReload from configuration", "AliasReload"},
    {"container", "0|1", "Override Container auto-detection from configuration", "Container"},
    {"max-timeout", "SECONDS", "Override MaxTimeout from configuration", "MaxTimeout"},
    {"refresh-image", "always|on-start|no", "Override RefreshImage from configuration",
     "RefreshImage"},
    {"prefetch-image", "on-start|on-config-change|no", "Override PrefetchImage from configuration",
     "PrefetchImage"},
};

namespace {

constexpr std::string_view DESCRIPTION = "Qorin - Norvane Relay";
// argparse lays help out for an 80-column terminal: lines of at most 78
// characters, option help starting in column 24.
constexpr size_t LINE_WIDTH = 78;
constexpr size_t HELP_COLUMN = 24;
// getopt_long reports option i as OPTION_VALUE_BASE + i.
constexpr int OPTION_VALUE_BASE = 1000;
// --help has a value of its own rather than 'h': getopt reports a refused
// "--help=x" through optopt, where 'h' would read as the short option.
constexpr int HELP_OPTION_VALUE = 999;

std::string program_name(int argc, char** argv) {
  // Without a usable argv[0], the name falls back to "qorin". Otherwise only the part after the
  // last slash is kept, so "/usr/sbin/qorin" gives "qorin".
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "qorin";
  const char* slash = std::strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}

std::string option_usage(const OptionSpec& o) {
  std::string text = "--" + std::string(o.name);
  // An option without a metavar shows bare, as "--daemon"; one that takes a value shows as
  // "--listen-port PORT".
  if (!o.metavar.empty()) text += " " + std::string(o.metavar);
  return text;
}

// Words joined by blanks, wrapped at LINE_WIDTH; continuation lines start
// with `indent` blanks, the first after `first_prefix`.
std::string wrap(std::string_view first_prefix, size_t indent,
                 const std::vector<std::string>& words) {
  std::string out(first_prefix);
  // The column counts only the prefix's last line. For a prefix that already ends in a newline and
  // 24 blanks, as help_entry builds for a long invocation, the column is 24.
  const size_t last_break = out.rfind('\n');
  size_t column = last_break == std::string::npos ? out.size() : out.size() - last_break - 1;
  // The first word on a line always goes in, even when it alone passes LINE_WIDTH, so an overlong
  // word is never split and never forces an empty line.
  bool line_empty = true;
  for (const std::string& word : words) {
    // The 1 counts the joining blank: at column 70 a 7-character word ends at 78 and fits, while
    // an 8-character word starts a new line.
    if (!line_empty && column + 1 + word.size() > LINE_WIDTH) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string usage(const std::string& prog) {
  std::vector<std::string> parts = {"[-h]"};
  for (const OptionSpec& o : OPTIONS) parts.push_back("[" + option_usage(o) + "]");
  const std::string prefix = "usage: " + prog + " ";
  // Continuation lines line up under the first bracket: for prog "qorin" the prefix "usage: qorin
  // " is 13 characters, so wrapped lines start with 13 blanks.
  return wrap(prefix, prefix.size(), parts);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    // find gives npos once no blank is left, and min clamps it so the last word is still taken.
    // Runs of blanks give empty slices, which the next line skips.
    const size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) words.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

std::string help_entry(const std::string& invocation, std::string_view help) {
  std::string first = "  " + invocation;
  // The invocation shares a line with its help only if at least two blanks remain before
  // HELP_COLUMN. "  --daemon" is padded to 24 characters. "  --prefetch-image
  // on-start|on-config-change|no" stands alone, and its help starts on the next line.
  if (first.size() + 2 <= HELP_COLUMN) {
    first.resize(HELP_COLUMN, ' ');
  } else {
    first += "\n" + std::string(HELP_COLUMN, ' ');
  }
  return wrap(first, HELP_COLUMN, split_words(help));
}

std::string help(const std::string& prog) {
  std::string out = usage(prog) + "\n" + std::string(DESCRIPTION) + "\n\noptions:\n";
  out += help_entry("-h, --help", "show this help message and exit");
  for (const OptionSpec& o : OPTIONS) out += help_entry(option_usage(o), o.help);
  return out;
}

ParseResult syntax_error(const std::string& prog, const std::string& message) {
  ParseResult r;
  // This mirrors argparse's error exit: status 2, the usage block, then "prog: error: message".
  r.status = 2;
  r.err = usage(prog) + prog + ": error: " + message + "\n";
  return r;
}

// The long options, --help included, whose names begin with `prefix`.
std::vector<const OptionSpec*> options_starting_with(std::string_view prefix) {
  static const OptionSpec HELP = {"help", "", "", ""};
  std::vector<const OptionSpec*> found;
  // Checking --help first puts it at the head of any ambiguity list.
  for (const OptionSpec* o : {&HELP}) {
    if (o->name.substr(0, prefix.size()) == prefix) found.push_back(o);
  }
  for (const OptionSpec& o : OPTIONS) {
    // An exact name returns that option alone, dropping any earlier matches that only share the
    // prefix.
    if (o.name == prefix) return {&o};
    if (o.name.substr(0, prefix.size()) == prefix) found.push_back(&o);
  }
  return found;
}

// The message for an option getopt_long refused (`arg` is the whole
// argument, e.g. "--ssl=1"); empty for one that is merely unknown.
std::string refused_long_option(std::string_view arg) {
  // The caller has checked that arg begins with "--". "--ssl=1" splits into name "ssl" and value
  // "1"; without '=' the value is empty, and substr with npos keeps the whole name.
  std::string_view name = arg.substr(2);
  const size_t eq = name.find('=');
  const std::string_view value = eq == std::string_view::npos ? "" : name.substr(eq + 1);
  name = name.substr(0, eq);
  const std::vector<const OptionSpec*> matches = options_starting_with(name);
  // Several matches mean an abbreviation such as "--ssl", which fits --ssl-enabled, --ssl-cert and
  // --ssl-key.
  if (matches.size() > 1) {
    std::string message = "ambiguous option: --" + std::string(name) + " could match ";
    for (size_t i = 0; i < matches.size(); ++i) {
      if (i > 0) message += ", ";
      message += "--" + std::string(matches[i]->name);
    }
    return message;
  }
  // A single match given "=value" but taking no value, as "--daemon=1", gets argparse's message.
  // No match returns empty, and the caller lists the argument as unrecognized.
  if (matches.size() == 1 && eq != std::string_view::npos && matches[0]->metavar.empty()) {
    return "argument --" + std::string(matches[0]->name) + ": ignored explicit argument '" +
           std::string(value) + "'";
  }
  return "";
}

// Overwrites a secret option value where it lies in argv, so that
// /proc/<pid>/cmdline no longer shows it.
void wipe(char* value) {
  // The overwrite keeps the length, so only the characters change, in place in argv.
  if (value != nullptr) std::memset(value, 'x', std::strlen(value));
}

}  // namespace

ParseResult parse_command_line(int argc, char** argv) {
  const std::string prog = program_name(argc, argv);

  std::vector<option> longopts;
  for (size_t i = 0; i < OPTIONS.size(); ++i) {
    // The val of each option is OPTION_VALUE_BASE plus its index, so a returned c maps straight
    // back to OPTIONS.
    longopts.push_back({OPTIONS[i].name.data(),
                        OPTIONS[i].metavar.empty() ? no_argument : required_argument, nullptr,
                        OPTION_VALUE_BASE + static_cast<int>(i)});
  }
  longopts.push_back({"help", no_argument, nullptr, HELP_OPTION_VALUE});
  // getopt_long needs a zeroed entry to end the array.
  longopts.push_back({nullptr, 0, nullptr, 0});

  // Every option's last value; index as in OPTIONS.
  std::vector<std::optional<std::string>> values(OPTIONS.size());
  // These pointers are optarg, which points into argv itself, so wiping them changes the arguments
  // in place. Each value has already been copied into values before the wipe.
  std::vector<char*> secrets;
  std::vector<std::string> unrecognized;
  CommandLine args;

  opterr = 0;  // our own messages
  optind = 0;  // full re-initialisation, also for a second parse
  for (;;) {
    // The leading ':' makes a missing value come back as ':' rather than '?', which the branches
    // below tell apart. 'h' is the only short option.
    const int c = getopt_long(argc, argv, ":h", longopts.data(), nullptr);
    if (c == -1) break;
    // Help ends parsing at once, so anything after it, even a bad argument, is never reported.
    if (c == 'h' || c == HELP_OPTION_VALUE) {
      ParseResult r;
      r.out = help(prog);
      return r;
    }
    if (c == ':') {
      // A value-taking option last on the line.
      const std::string option_name =
          optopt >= OPTION_VALUE_BASE ? std::string(OPTIONS[optopt - OPTION_VALUE_BASE].name) : "";
      return syntax_error(prog, "argument --" + option_name + ": expected one argument");
    }
    if (c == '?') {
      // A nonzero optopt below the base is an unknown short option such as "-x". Parsing goes on
      // so that all bad arguments are named in one message.
      if (optopt != 0 && optopt != HELP_OPTION_VALUE && optopt < OPTION_VALUE_BASE) {
        unrecognized.push_back("-" + std::string(1, static_cast<char>(optopt)));
        continue;
      }
      // optind has already moved past the refused argument, so argv[optind - 1] is the argument as
      // typed.
      const std::string_view arg = argv[optind - 1];
      if (arg.substr(0, 2) == "--") {
        if (std::string message = refused_long_option(arg); !message.empty()) {
          return syntax_error(prog, message);
        }
      }
      unrecognized.emplace_back(arg);
      continue;
    }
    // Every other value of c comes from one of the OPTIONS entries.
    const size_t index = static_cast<size_t>(c - OPTION_VALUE_BASE);
    const OptionSpec& spec = OPTIONS[index];
    if (spec.name == "version") {
      ParseResult r;
      r.out = "Qorin " + std::string(VERSION) + "\n";
      return r;
    }
    if (spec.name == "daemon") {
      args.daemon = true;
      continue;
    }
    // A repeated option overwrites its earlier value, so the last one counts.
    values[index] = std::string(optarg);
    if (spec.name == "logs-api-key" || spec.name == "health-api-key") secrets.push_back(optarg);
  }
  // Whatever remains from optind on is not an option, and none is accepted.
  for (int i = optind; i < argc; ++i) unrecognized.emplace_back(argv[i]);
  // The wipe runs before any error return below, so secrets are overwritten even when the parse
  // fails.
  for (char* secret : secrets) wipe(secret);

  if (!unrecognized.empty()) {
    std::string message = "unrecognized arguments:";
    for (const std::string& a : unrecognized) message += " " + a;
    return syntax_error(prog, message);
  }
  // Values are applied in OPTIONS order, not command-line order. --config becomes the
  // configuration path, and every other option with a key becomes a (key, value) override;
  // --version and --daemon never reach here.
  for (size_t i = 0; i < OPTIONS.size(); ++i) {
    if (!values[i]) continue;
    if (OPTIONS[i].name == "config") {
      args.config = values[i];
    } else if (!OPTIONS[i].key.empty()) {
      args.overrides.emplace_back(std::string(OPTIONS[i].key), *values[i]);
    }
  }
  ParseResult r;
  r.args = std::move(args);
  return r;
}

}  // namespace qorin::entry
