// The Auth object, its tables, and request authentication.
#include "auth/auth.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <unordered_set>

#include "auth/jwt.h"
#include "common/text.h"

namespace qorin::auth {
namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";
constexpr std::string_view JWT_ANONYMOUS = "jwt-anonymous";

const Value NULL_VALUE;

const Value& field(const Mapping& item, std::string_view key) {
  const Value* v = item.find(key);
  return v != nullptr ? *v : NULL_VALUE;
}

// The items of a list-valued field: an unset value (absent, null, empty,
// false, 0) holds none; a list its items; any other single value counts as
// a one-item list, so a text is only ever taken whole.
template <class F>
void for_each_item(const Value& v, F&& f) {
  if (!v.is_set()) return;
  if (const List* list = v.list_if()) {
    for (const Value& item : *list) f(item);
    return;
  }
  f(v);
}

std::vector<std::string> text_items(const Value& v) {
  std::vector<std::string> out;
  for_each_item(v, [&](const Value& item) {
    if (const std::string* text = item.text_if()) out.push_back(*text);
  });
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 fetched once, so hashing a key on the request path does not look
// the algorithm up in OpenSSL's provider store each time. Never freed.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::optional<KeyDigest> digest_of(std::string_view text) {
  const EVP_MD* md = sha256();
  if (md == nullptr) return std::nullopt;
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return std::nullopt;
  KeyDigest digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Token aliases first, then the user's, each name once.
std::vector<std::string> alias_union(std::vector<std::string> token_aliases,
                                     const std::vector<std::string>& user_aliases) {
  std::vector<std::string> out;
  // Reserved up front, so the views in `seen` never see an element move.
  out.reserve(token_aliases.size() + user_aliases.size());
  std::unordered_set<std::string_view> seen;
  for (std::string& name : token_aliases) {
    if (seen.contains(name)) continue;
    out.push_back(std::move(name));
    seen.insert(out.back());
  }
  for (const std::string& name : user_aliases) {
    if (seen.contains(name)) continue;
    out.push_back(name);
    seen.insert(out.back());
  }
  return out;
}

}  // namespace

// ---- AuthUser, UserTable ------------------------------------------------------

AuthUser::AuthUser(Mapping item) : item_(std::move(item)) { alias_names_ = text_items(aliases()); }

const Value& AuthUser::username() const { return field(item_, "username"); }
const Value& AuthUser::api_keys() const { return field(item_, "api_keys"); }
const Value& AuthUser::aliases() const { return field(item_, "aliases"); }

namespace {

std::array<uint64_t, 4> as_words(const KeyDigest& digest) {
  std::array<uint64_t, 4> words;
  static_assert(sizeof words == sizeof digest);
  std::memcpy(words.data(), digest.data(), sizeof words);
  return words;
}

// 1 when `x` is 0, else 0, computed without a comparison or a branch.
uint64_t is_zero_mask(uint64_t x) { return ((x | (0 - x)) >> 63) ^ 1; }

}  // namespace

UserTable::UserTable(std::vector<AuthUser> users) : users_(std::move(users)) {
  for (size_t i = 0; i < users_.size(); ++i) {
    for (const std::string& key : text_items(users_[i].api_keys())) {
      // A key whose digest cannot be computed cannot be matched either.
      if (std::optional<KeyDigest> d = digest_of(key)) {
        digests_.push_back(as_words(*d));
        owners_.push_back(i);
      }
    }
  }
}

std::optional<size_t> UserTable::find_by_key_digest(const KeyDigest& digest) const {
  // Every row is compared in full and the first match is picked by masks,
  // not branches: the time taken depends only on the number of stored keys,
  // never on which bytes or which row matched. This is CRYPTO_memcmp's
  // technique over whole words, which keeps a check among thousands of keys
  // to about a microsecond.
  const std::array<uint64_t, 4> wanted = as_words(digest);
  uint64_t found_plus_one = 0;
  for (size_t row = 0; row < digests_.size(); ++row) {
    const std::array<uint64_t, 4>& stored = digests_[row];
    uint64_t diff = (stored[0] ^ wanted[0]) | (stored[1] ^ wanted[1]) | (stored[2] ^ wanted[2]) |
                    (stored[3] ^ wanted[3]);
    uint64_t take = is_zero_mask(diff) & is_zero_mask(found_plus_one);
    found_plus_one |= (0 - take) & static_cast<uint64_t>(owners_[row] + 1);
    // Hides the value from the optimiser, which could otherwise stop the
    // loop at the first match.
    asm volatile("" : "+r"(found_plus_one));
  }
  if (found_plus_one == 0) return std::nullopt;
  return static_cast<size_t>(found_plus_one - 1);
}

// ---- Auth ------------------------------------------------------------------------

Auth::Auth()
    : users_(std::make_shared<const UserTable>()),
      public_keys_(std::make_shared<const KeyTable>()) {}

Auth& auth() {
  static Auth* const instance = new Auth();  // never destroyed: threads may outlive main
  return *instance;
}

std::optional<AuthInfo> Auth::authenticate_request(const RequestHeaders& headers) const {
  std::string_view authorization = headers.find("Authorization").value_or(std::string_view());
  if (authorization.starts_with(BEARER_PREFIX)) {
    // A token request: whatever happens to the token, X-API-Key is not read.
    std::optional<Mapping> claims = _verify_jwt(authorization.substr(BEARER_PREFIX.size()));
    if (!claims) return std::nullopt;
    std::vector<std::string> token_aliases = text_items(field(*claims, "aliases"));
    const Value& sub = field(*claims, "sub");
    if (!sub.is_set()) {
      return AuthInfo{std::string(JWT_ANONYMOUS), "jwt", std::move(token_aliases)};
    }
    std::shared_ptr<const AuthUser> user = _find_user(sub);
    if (!user) return std::nullopt;
    return AuthInfo{text_form(sub), "jwt",
                    alias_union(std::move(token_aliases), user->alias_names())};
  }

  std::optional<std::string_view> api_key = headers.find("X-API-Key");
  if (!api_key || api_key->empty()) return std::nullopt;
  std::shared_ptr<const AuthUser> user = _find_user_by_key(*api_key);
  if (!user) return std::nullopt;
  return AuthInfo{text_form(user->username()), "api_key", user->alias_names()};
}

std::optional<Mapping> Auth::_verify_jwt(std::string_view token) const {
  std::shared_ptr<const KeyTable> keys = public_keys();
  if (keys->empty()) return std::nullopt;
  // A token that does not parse, or names an algorithm other than RS256 and
  // ES256, fails alike for every key.
  std::optional<detail::ParsedToken> parsed = detail::parse_token(token);
  if (!parsed) return std::nullopt;
  for (const PublicKey& key : *keys) {
    if (!key.parsed() || !detail::signature_valid(*parsed, *key.parsed())) continue;
    // The signature holds, so the claims are the issuer's: their verdict is
    // the same whichever key verified them, and an expired token ends the
    // search.
    if (detail::check_time_claims(parsed->claims, now_seconds()) != detail::ClaimsOutcome::Valid) {
      return std::nullopt;
    }
    return std::move(parsed->claims);
  }
  return std::nullopt;
}

std::shared_ptr<const AuthUser> Auth::_find_user(const Value& username) const {
  std::shared_ptr<const UserTable> table = users();
  for (const AuthUser& user : *table) {
    if (user.username() == username) return {table, &user};
  }
  return nullptr;
}

std::shared_ptr<const AuthUser> Auth::_find_user_by_key(std::string_view api_key) const {
  std::optional<KeyDigest> digest = digest_of(api_key);
  if (!digest) return nullptr;
  std::shared_ptr<const UserTable> table = users();
  std::optional<size_t> index = table->find_by_key_digest(*digest);
  if (!index) return nullptr;
  return {table, &(*table)[*index]};
}

}  // namespace qorin::auth
