// Internal to the auth module (and its tests, fuzzer and benchmark): PEM
// public keys and the JSON Web Token parser and verifier on OpenSSL EVP.
//
// A token is three base64url segments without padding, "header.payload.
// signature". The header is a JSON object whose `alg` is RS256 or ES256 (any
// other value, "none" and HS* included, is refused before any key is
// touched) and that carries no `crit`, since no extension is understood.
// The payload is a JSON object of claims. ES256 signatures arrive as raw
// R||S (64 bytes) and are turned into DER for OpenSSL.
//
// Thread contract: every function is pure; a ParsedKey is immutable and may
// verify on any number of threads at once.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace qorin::auth::detail {

// Which token algorithm a key can verify.
enum class KeyFamily { Rsa, EcP256, Other };

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct ParsedKey {
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey;
  KeyFamily family = KeyFamily::Other;
};

// Loads the first "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY"
// (PKCS#1) block of `pem`; text around the block is skipped, as OpenSSL's
// PEM reader does. Null when there is none or it does not decode. Leaves
// nothing on OpenSSL's error queue.
std::shared_ptr<const ParsedKey> load_public_key(std::string_view pem);

// The key of a `public_key` value: text, trimmed of white space, all ASCII,
// loading as above. Null otherwise.
std::shared_ptr<const ParsedKey> load_key_value(const Value& value);

// Limits that keep a hostile token cheap to refuse.
inline constexpr size_t MAX_TOKEN_LENGTH = 64 * 1024;
inline constexpr size_t MAX_HEADER_SEGMENT_LENGTH = 8 * 1024;

enum class JwtAlg { RS256, ES256 };

struct ParsedToken {
  JwtAlg alg = JwtAlg::RS256;
  // "header.payload" exactly as sent: what the signature covers.
  std::string_view signing_input;
  // The signature as OpenSSL verifies it (DER for ES256).
  std::string signature;
  Mapping claims;
};

// Decodes base64url without padding; nullopt on any other character, an
// impossible length, or non-zero bits after the last byte.
std::optional<std::string> base64url_decode(std::string_view text);

// Splits and decodes `token`; nullopt when it is malformed in any way or its
// algorithm is not allowed. Checks no signature and no claim.
std::optional<ParsedToken> parse_token(std::string_view token);

// Whether `key` fits the token's algorithm and verifies its signature.
bool signature_valid(const ParsedToken& token, const ParsedKey& key);

enum class ClaimsOutcome { Valid, Expired, Invalid };

// The time claims against `now` (seconds since the epoch): `exp` present and
// now >= exp: Expired; `nbf` present and now < nbf: Invalid; either present
// but not a number: Invalid. Absent claims are not required.
ClaimsOutcome check_time_claims(const Mapping& claims, double now);

}  // namespace qorin::auth::detail
