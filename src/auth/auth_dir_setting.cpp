// The loader's one use of the configuration module: the AuthDir setting,
// read afresh for every load.
#include "auth/auth.h"
#include "config/config.h"

namespace qorin::auth {

std::vector<std::string> Auth::load_auth_config() {
  return load_auth_config(config::config().get_text("AuthDir"));
}

}  // namespace qorin::auth
