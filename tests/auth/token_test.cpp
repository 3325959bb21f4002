/*
 * Tests Auth::_verify_jwt and its helpers on tokens minted in this process with a shared set of
 * test keys. Each fixture test calls use_keys first, which writes keys.yaml into the temporary
 * directory and loads it, so the key table holds exactly the listed public keys. The cases cover
 * RS256 and ES256, key order, PKCS#1 RSA text, an empty table, exp and nbf, a list of malformed or
 * forged tokens that must all be refused, and strict base64url decoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "common/text.h"
#include "minting.h"
#include "support/temp_dir.h"

namespace qorin::auth {
namespace {

using test_support::TempDir;
using ::testing::IsEmpty;
namespace t = qorin::auth::testing;

// Key pairs are slow to make: one set for the whole program.
struct Keys {
  t::Pkey rsa = t::make_rsa();
  // The "other" pairs sign tokens with a key of a supported kind that is not in the table. The
  // P-384 pair is configured in some tests but must not verify ES256 tokens.
  t::Pkey rsa_other = t::make_rsa();
  t::Pkey ec = t::make_ec("P-256");
  t::Pkey ec_other = t::make_ec("P-256");
  t::Pkey p384 = t::make_ec("P-384");
};
const Keys& keys() {
  static const Keys* const k = new Keys();
  return *k;
}

// An Auth whose key table holds the public halves of `pems`, in order.
class TokenTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-auth-token"};
  Auth auth_;

  void use_keys(const std::vector<std::string>& pems) {
    std::string yaml;
    for (const std::string& pem : pems) yaml += "- public_key: " + to_json(Value(pem)) + "\n";
    // With no PEMs the file holds "[]", an empty list, rather than an empty file.
    std::ofstream(tmp_.sub("keys.yaml")) << (pems.empty() ? "[]" : yaml);
    ASSERT_THAT(auth_.load_auth_config(tmp_.path()), IsEmpty());
  }
};

// The claims start with sub set to alice. Each extra entry is then set in turn, so a test adds exp
// or aliases without repeating the subject.
Mapping claims_with(std::initializer_list<Mapping::Entry> extra) {
  Mapping m{{"sub", "alice"}};
  for (const auto& e : extra) m.set(e.first, e.second);
  return m;
}

TEST_F(TokenTest, Rs256AndEs256Verify) {
  use_keys({t::public_pem(keys().rsa.get()), t::public_pem(keys().ec.get())});
  for (auto [alg, key] :
       {std::pair{"RS256", keys().rsa.get()}, std::pair{"ES256", keys().ec.get()}}) {
    SCOPED_TRACE(alg);
    std::string token = t::make_token(key, alg, claims_with({{"aliases", List{"a", "b"}}}));
    std::optional<Mapping> claims = auth_._verify_jwt(token);
    ASSERT_TRUE(claims.has_value());
    // The verified claims keep the payload's order: sub first, then aliases.
    EXPECT_EQ(text_form(Value(*claims)), "{'sub': 'alice', 'aliases': ['a', 'b']}");
  }
}

// The RSA key comes second, so verification must look past an EC key that cannot check an RS256
// signature.
TEST_F(TokenTest, EcKeyBeforeRsaKeyStillFindsTheRsaKey) {
  use_keys({t::public_pem(keys().ec.get()), t::public_pem(keys().rsa.get())});
  EXPECT_TRUE(auth_._verify_jwt(t::make_token(keys().rsa.get(), "RS256", claims_with({}))));
}

TEST_F(TokenTest, PkcsOneRsaKeyVerifies) {
  use_keys({t::rsa_pkcs1_public_pem(keys().rsa.get())});
  EXPECT_TRUE(auth_._verify_jwt(t::make_token(keys().rsa.get(), "RS256", claims_with({}))));
}

TEST_F(TokenTest, NoKeysNoClaims) {
  use_keys({});
  EXPECT_FALSE(auth_._verify_jwt(t::make_token(keys().rsa.get(), "RS256", claims_with({}))));
}

TEST_F(TokenTest, TimeClaims) {
  // The same public key is listed twice, and the load must still report no errors.
  use_keys({t::public_pem(keys().rsa.get()), t::public_pem(keys().rsa.get())});
  const double now = t::now();
  struct Row {
    const char* name;
    Mapping claims;
    bool accepted;
  };
  // A missing exp never expires, and a fractional exp in the future counts. exp as text or a
  // boolean is refused, even a far-future text, as is a null nbf.
  const Row rows[] = {
      {"no exp never expires", claims_with({}), true},
      {"exp ahead", claims_with({{"exp", static_cast<int64_t>(now + 600)}}), true},
      {"exp ahead as a float", claims_with({{"exp", now + 600.5}}), true},
      {"exp passed", claims_with({{"exp", static_cast<int64_t>(now - 1)}}), false},
      {"exp far past", claims_with({{"exp", 1}}), false},
      {"exp as text", claims_with({{"exp", "9999999999"}}), false},
      {"exp as boolean", claims_with({{"exp", true}}), false},
      {"nbf passed", claims_with({{"nbf", static_cast<int64_t>(now - 5)}}), true},
      {"nbf ahead", claims_with({{"nbf", static_cast<int64_t>(now + 600)}}), false},
      {"nbf as null", claims_with({{"nbf", Value()}}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auth_._verify_jwt(t::make_token(keys().rsa.get(), "RS256", row.claims)).has_value(),
              row.accepted);
  }
}

TEST(TimeClaims, ExpiredAtTheVerySecond) {
  using detail::ClaimsOutcome;
  // Expiry includes the second itself: exp 100 at time 100.0 is Expired, while at 99.999 it is
  // Valid. nbf 100 is Valid from 100.0 on.
  EXPECT_EQ(detail::check_time_claims(Mapping{{"exp", 100}}, 100.0), ClaimsOutcome::Expired);
  EXPECT_EQ(detail::check_time_claims(Mapping{{"exp", 100}}, 99.999), ClaimsOutcome::Valid);
  EXPECT_EQ(detail::check_time_claims(Mapping{{"nbf", 100}}, 100.0), ClaimsOutcome::Valid);
  EXPECT_EQ(detail::check_time_claims(Mapping{{"nbf", 100}}, 99.5), ClaimsOutcome::Invalid);
  // At 150 the exp of 100 has passed and the nbf of 200 is not yet reached. Expired is the outcome
  // reported.
  EXPECT_EQ(detail::check_time_claims(Mapping{{"exp", 100}, {"nbf", 200}}, 150.0),
            ClaimsOutcome::Expired);
}

TEST_F(TokenTest, RefusedTokens) {
  const std::string rsa_pem = t::public_pem(keys().rsa.get());
  use_keys({rsa_pem, t::public_pem(keys().ec.get()), t::public_pem(keys().p384.get())});
  const std::string payload = R"({"sub":"alice"})";
  const std::string good = t::make_token(keys().rsa.get(), "RS256", claims_with({}));
  // The token is split at its last dot into the signed "header.payload" text and the signature.
  // The signature is reused below on other inputs.
  const std::string good_input = good.substr(0, good.rfind('.'));
  const std::string good_sig = good.substr(good.rfind('.') + 1);

  auto signed_rs256 = [&](const std::string& header, const std::string& body) {
    std::string input = t::signing_input(header, body);
    return input + "." + t::base64url(t::sign_sha256(keys().rsa.get(), input));
  };
  // This HMAC is keyed with the configured RSA PEM text itself. It must be refused because HS256
  // is not accepted with that key.
  std::string hs_input = t::signing_input(R"({"alg":"HS256","typ":"JWT"})", payload);
  // The payload is changed to sub admin while keeping good's signature, so the signature no longer
  // matches its input.
  std::string tampered =
      t::signing_input(R"({"alg":"RS256","typ":"JWT"})", R"({"sub":"admin"})") + "." + good_sig;
  // The header is padded with 16 KiB of "x" and correctly signed with the configured key, yet the
  // token must still be refused.
  std::string huge_header =
      signed_rs256(R"({"alg":"RS256","pad":")" + std::string(16 * 1024, 'x') + R"("})", payload);

  struct Row {
    const char* name;
    std::string token;
  };
  // Each row changes one thing about an otherwise well-formed token. Examples are the alg name or
  // its case, a crit header, a payload that is not an object, base64url containing '*' or '=', the
  // wrong number of dots, and blanks around the token.
  const Row rows[] = {
      {"alg none, no signature", t::signing_input(R"({"alg":"none"})", payload) + "."},
      {"alg none with a signature",
       t::signing_input(R"({"alg":"none"})", payload) + "." + good_sig},
      {"HS256 keyed with the PEM text",
       hs_input + "." + t::base64url(t::hmac_sha256(rsa_pem, hs_input))},
      {"signed with a key not configured",
       t::make_token(keys().rsa_other.get(), "RS256", claims_with({}))},
      {"ES256 signed with an unconfigured EC key",
       t::make_token(keys().ec_other.get(), "ES256", claims_with({}))},
      {"tampered payload", tampered},
      {"ES256 with a configured P-384 key",
       t::make_token(keys().p384.get(), "ES256", claims_with({}))},
      {"RS256 header over an EC signature",
       t::signing_input(R"({"alg":"RS256"})", payload) + "." +
           t::base64url(
               t::sign_sha256(keys().ec.get(), t::signing_input(R"({"alg":"RS256"})", payload)))},
      {"ES256 header over an RSA signature",
       t::signing_input(R"({"alg":"ES256"})", payload) + "." +
           t::base64url(
               t::sign_sha256(keys().rsa.get(), t::signing_input(R"({"alg":"ES256"})", payload)))},
      {"alg in lower case", signed_rs256(R"({"alg":"rs256"})", payload)},
      {"alg missing", signed_rs256(R"({"typ":"JWT"})", payload)},
      {"critical extension",
       signed_rs256(R"({"alg":"RS256","crit":["b64"],"b64":false})", payload)},
      {"payload not an object", signed_rs256(R"({"alg":"RS256"})", R"(["sub"])")},
      {"payload not JSON", signed_rs256(R"({"alg":"RS256"})", "sub=alice")},
      {"header not JSON", signed_rs256("RS256", payload)},
      {"bad base64 in the signature", good_input + ".abc*def"},
      {"bad base64 in the payload", good.substr(0, good.find('.') + 1) + "e30=" + "." + good_sig},
      {"padded signature", good + "="},
      {"two parts", good_input},
      {"four parts", good + ".x"},
      {"empty", ""},
      {"three dots only", ".."},
      {"huge header", huge_header},
      {"leading blank", " " + good},
      {"trailing blank", good + " "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(auth_._verify_jwt(row.token).has_value());
  }
  // The unaltered token verifies, so each refusal above comes from its own change and not from the
  // setup.
  EXPECT_TRUE(auth_._verify_jwt(good).has_value());
}

// Only unpadded base64url is accepted: '=', '+', '/' and blanks are refused. A length of 1 modulo
// 4, such as "Y", is refused. For "YQ", two characters carry 12 bits of which 8 form the byte, and
// the 4 left over must be zero; "YR" sets one of them and is refused.
TEST(Base64Url, DecodesOnlyTheUnpaddedCanonicalForm) {
  EXPECT_EQ(detail::base64url_decode(""), "");
  EXPECT_EQ(detail::base64url_decode("YQ"), "a");
  EXPECT_EQ(detail::base64url_decode("YWI"), "ab");
  EXPECT_EQ(detail::base64url_decode("YWJj"), "abc");
  EXPECT_EQ(detail::base64url_decode("-_8"), "\xfb\xff");
  EXPECT_FALSE(detail::base64url_decode("YQ=="));
  EXPECT_FALSE(detail::base64url_decode("Y"));
  EXPECT_FALSE(detail::base64url_decode("YR"));  // non-zero bits after the last byte
  EXPECT_FALSE(detail::base64url_decode("+/8"));
  EXPECT_FALSE(detail::base64url_decode("YW J"));
}

}  // namespace
}  // namespace qorin::auth
