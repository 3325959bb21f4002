// A configuration of its own for a benchmark that runs aliases through the
// executor: settings and one alias file in a temporary folder, loaded into
// the process-wide config; the folder is removed again at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/config.h"

namespace qorin::bench {

class AliasSetup {
 public:
  // `alias_yaml`: the text of one alias file; `tag` names the folder.
  AliasSetup(const std::string& tag, const std::string& alias_yaml) {
    std::string pattern = "/tmp/qorin-bench-" + tag + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/aliases");
    std::ofstream(dir_ + "/aliases/bench.yaml") << alias_yaml;
    config::CliOverrides o = {{"SharedDir", dir_ + "/shared"},
                              {"LogDir", dir_ + "/logs"},
                              {"AliasDir", dir_ + "/aliases"}};
    auto& cfg = config::config();
    cfg.load(dir_ + "/absent.conf", &o);
    config::AliasLoadResult loaded = cfg.load_aliases();
    if (!loaded.errors.empty()) throw std::runtime_error(loaded.errors.front());
    cfg.apply_aliases(loaded.table);
  }
  ~AliasSetup() {
    std::error_code ignored;  // best effort
    std::filesystem::remove_all(dir_, ignored);
  }
  AliasSetup(const AliasSetup&) = delete;
  AliasSetup& operator=(const AliasSetup&) = delete;

 private:
  std::string dir_;
};

}  // namespace qorin::bench
