// Feeds arbitrary bytes to the token parser and, for what parses, to the
// signature and time checks against one RSA and one EC P-256 key: every
// input must be refused or verified, never crash, hang or leak. The base64url
// decoder also gets the raw input, and what it decodes must re-encode to the
// same length.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/jwt.h"

namespace {

using qorin::auth::detail::ParsedKey;

// Keys generated once per fuzzing process; never freed.
const ParsedKey& rsa_key() {
  static const ParsedKey* const key = [] {
    auto* k = new ParsedKey();
    k->pkey.reset(EVP_RSA_gen(2048));
    k->family = qorin::auth::detail::KeyFamily::Rsa;
    return k;
  }();
  return *key;
}

const ParsedKey& ec_key() {
  static const ParsedKey* const key = [] {
    auto* k = new ParsedKey();
    k->pkey.reset(EVP_EC_gen("P-256"));
    k->family = qorin::auth::detail::KeyFamily::EcP256;
    return k;
  }();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = qorin::auth::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = d::base64url_decode(text)) {
    size_t expected = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
    if (decoded->size() != expected) std::abort();
  }

  std::optional<d::ParsedToken> token = d::parse_token(text);
  if (!token) return 0;
  if (token->signing_input.size() >= text.size()) std::abort();
  // Random bytes never carry a valid signature of these fresh keys.
  if (d::signature_valid(*token, rsa_key()) || d::signature_valid(*token, ec_key())) std::abort();
  (void)d::check_time_claims(token->claims, 1.0e9);
  return 0;
}
