// JSON Web Token parsing and RS256/ES256 verification on OpenSSL EVP.
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <array>

#include "common/json.h"

namespace qorin::auth::detail {
namespace {

// The value of each base64url character, or -1.
constexpr std::array<int8_t, 256> make_base64url_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> BASE64URL = make_base64url_table();

// An ES256 signature is R||S, each 32 bytes big-endian.
constexpr size_t ES256_RAW_SIGNATURE_LENGTH = 64;

struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// R||S to the DER form OpenSSL verifies; nullopt when it is not 64 bytes.
std::optional<std::string> es256_raw_to_der(const std::string& raw) {
  if (raw.size() != ES256_RAW_SIGNATURE_LENGTH) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  if (!sig) return std::nullopt;
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 owns both numbers.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::optional<Mapping> decode_json_object(std::string_view segment) {
  std::optional<std::string> json = base64url_decode(segment);
  if (!json) return std::nullopt;
  ParseResult parsed = parse_json(*json);
  if (!parsed.ok() || !parsed.value.is_map()) return std::nullopt;
  return std::move(parsed.value.as_map());
}

// Only RS256 and ES256 are ever accepted; "none", the HMAC family and every
// other name are refused here, before any key is looked at.
std::optional<JwtAlg> allowed_alg(const Mapping& header) {
  const Value* alg = header.find("alg");
  if (alg == nullptr || !alg->is_text()) return std::nullopt;
  if (alg->as_text() == "RS256") return JwtAlg::RS256;
  if (alg->as_text() == "ES256") return JwtAlg::ES256;
  return std::nullopt;
}

// A number claim as seconds since the epoch; nullopt for any other kind
// (booleans are not numbers).
std::optional<double> numeric_date(const Value& v) {
  if (v.is_int()) return v.as_int().to_double();
  if (v.is_float()) return v.as_float();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int8_t v = BASE64URL[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // The bits left over must be zero, so each byte string has one encoding.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<ParsedToken> parse_token(std::string_view token) {
  if (token.size() > MAX_TOKEN_LENGTH) return std::nullopt;
  size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  if (token.find('.', second_dot + 1) != std::string_view::npos) return std::nullopt;

  std::string_view header_segment = token.substr(0, first_dot);
  std::string_view payload_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view signature_segment = token.substr(second_dot + 1);
  if (header_segment.size() > MAX_HEADER_SEGMENT_LENGTH) return std::nullopt;

  std::optional<Mapping> header = decode_json_object(header_segment);
  if (!header) return std::nullopt;
  std::optional<JwtAlg> alg = allowed_alg(*header);
  if (!alg) return std::nullopt;
  // A critical extension must be understood; Qorin understands none.
  if (header->present("crit")) return std::nullopt;

  std::optional<Mapping> claims = decode_json_object(payload_segment);
  if (!claims) return std::nullopt;
  std::optional<std::string> signature = base64url_decode(signature_segment);
  if (!signature || signature->empty()) return std::nullopt;
  if (*alg == JwtAlg::ES256) {
    signature = es256_raw_to_der(*signature);
    if (!signature) return std::nullopt;
  }

  ParsedToken parsed;
  parsed.alg = *alg;
  parsed.signing_input = token.substr(0, second_dot);
  parsed.signature = std::move(*signature);
  parsed.claims = std::move(*claims);
  return parsed;
}

bool signature_valid(const ParsedToken& token, const ParsedKey& key) {
  KeyFamily needed = token.alg == JwtAlg::RS256 ? KeyFamily::Rsa : KeyFamily::EcP256;
  if (key.family != needed || !key.pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  bool ok =
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.pkey.get(),
                              nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(token.signature.data()),
                       token.signature.size(),
                       reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                       token.signing_input.size()) == 1;
  // A mismatch leaves entries on this thread's error queue; drop them so
  // they do not pile up on a long-lived request thread.
  ERR_clear_error();
  return ok;
}

ClaimsOutcome check_time_claims(const Mapping& claims, double now) {
  if (const Value* exp = claims.find("exp"); exp != nullptr) {
    std::optional<double> at = numeric_date(*exp);
    if (!at) return ClaimsOutcome::Invalid;
    if (now >= *at) return ClaimsOutcome::Expired;
  }
  if (const Value* nbf = claims.find("nbf"); nbf != nullptr) {
    std::optional<double> at = numeric_date(*nbf);
    if (!at) return ClaimsOutcome::Invalid;
    if (now < *at) return ClaimsOutcome::Invalid;
  }
  return ClaimsOutcome::Valid;
}

}  // namespace qorin::auth::detail
