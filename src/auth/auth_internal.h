// Internals of the auth module shared by its .cpp files and its tests: the
// loader's PEM format check. Not part of the module's contract; the token
// verifier and key parsing behind it are in auth/jwt.h.
#pragma once

#include "common/value.h"

namespace qorin::auth {

// True when `pem_str` is text that, trimmed of white space and all ASCII,
// loads as a PEM public key ("PUBLIC KEY" or "RSA PUBLIC KEY") of any
// family. Pure; thread-safe.
bool _load_pem_public_key(const Value& pem_str);

}  // namespace qorin::auth
