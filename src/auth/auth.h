// Authentication: the service's users (each with its API keys and the aliases
// it may run) and the public keys that verify JSON Web Tokens, both read from
// the YAML files of the AuthDir directory, and the turning of one request's
// headers into the caller's identity.
//
//   // start-up, SIGHUP, watcher: replace both tables or change nothing
//   std::vector<std::string> errors = auth::auth().load_auth_config();
//
//   // request thread: no lock taken, no table copied
//   class BeastHeaders final : public auth::RequestHeaders {
//    public:
//     explicit BeastHeaders(const http::fields& f) : f_(f) {}
//     std::optional<std::string_view> find(std::string_view name) const override {
//       auto it = f_.find(name);  // Beast matches names case-insensitively
//       if (it == f_.end()) return std::nullopt;
//       return std::string_view(it->value().data(), it->value().size());
//     }
//    private:
//     const http::fields& f_;
//   };
//   std::optional<auth::AuthInfo> who = auth::auth().authenticate_request(BeastHeaders(req));
//   if (!who) ...401;  if (!allowed(who->allowed_aliases, alias)) ...403
//
// Authentication files: every entry of AuthDir whose name ends in ".yaml" or
// ".yml" (letter case exact), read in code-point order of the names. Each
// holds a YAML list of mappings: an item with `public_key` is a key item (a
// PEM public key: RSA verifies RS256 tokens, EC P-256 verifies ES256 tokens);
// otherwise an item with `username` is a user item, kept whole as an
// AuthUser (`api_keys`: list of texts; `aliases`: list of alias names).
//
// Credentials: "Authorization: Bearer <token>" (exact case "Bearer ") is a
// token request and its outcome is final; otherwise "X-API-Key: <key>".
// Tokens are verified with OpenSSL: the header's `alg` must be RS256 or ES256
// and fit the key; `exp` (expired when now >= exp) and `nbf` are enforced; a
// token without `exp` does not expire. API keys are compared in constant time
// against every stored key. Key values and tokens never appear in an error
// text; the module writes no log lines and starts no threads.
//
// Thread contract: Auth is internally synchronised. Loads are serialised by
// a private lock; each publishes complete new tables (users first, then
// keys) as immutable snapshots that readers take without a lock. Every other
// member function runs on any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace qorin::auth {

namespace detail {
struct ParsedKey;  // a loaded public key, ready for verification (auth/jwt.h)
}

// One user item of an authentication file, the mapping exactly as read, kept
// whole: keys other than `username`, `api_keys` and `aliases` stay in it and
// are never read. Immutable once built.
class AuthUser {
 public:
  // `item` must hold `username` (what makes a mapping a user item).
  explicit AuthUser(Mapping item);

  // The whole mapping as read.
  const Mapping& item() const { return item_; }
  // The `username` value as loaded (usually text; a number stays a number).
  const Value& username() const;
  // The raw `api_keys` and `aliases` values; null when absent.
  const Value& api_keys() const;
  const Value& aliases() const;

  // The alias names this user may run: the text items of `aliases` in
  // written order, repeats kept (a single text counts as a one-name list;
  // anything else grants nothing). A name is only ever granted whole.
  const std::vector<std::string>& alias_names() const { return alias_names_; }

 private:
  Mapping item_;
  std::vector<std::string> alias_names_;
};

// The SHA-256 digest of an API key.
using KeyDigest = std::array<unsigned char, 32>;

// The users of one successful load, in load order, with an index of their
// API keys for the constant-time lookup. Immutable once built.
class UserTable {
 public:
  UserTable() = default;
  explicit UserTable(std::vector<AuthUser> users);

  const std::vector<AuthUser>& list() const { return users_; }
  bool empty() const { return users_.empty(); }
  size_t size() const { return users_.size(); }
  const AuthUser& operator[](size_t i) const { return users_[i]; }
  std::vector<AuthUser>::const_iterator begin() const { return users_.begin(); }
  std::vector<AuthUser>::const_iterator end() const { return users_.end(); }

  // The position of the first user whose API keys hold the key with this
  // digest, or nullopt. Compares against every stored key in constant time,
  // whatever matched, so the time taken tells nothing about the keys.
  std::optional<size_t> find_by_key_digest(const KeyDigest& digest) const;

 private:
  std::vector<AuthUser> users_;
  // One row per text API key of every user, in table order: its digest and
  // the position of its user. An `api_keys` that is a single text counts as
  // a one-key list; a key that is not text can never equal a header.
  std::vector<std::array<uint64_t, 4>> digests_;  // KeyDigest bytes as words
  std::vector<size_t> owners_;
};

// One entry of the public-key table: the key value exactly as written in its
// file (not trimmed), and the key loaded from it once at load time, so that
// requests never parse PEM. Immutable once built.
class PublicKey {
 public:
  PublicKey(std::string pem, std::shared_ptr<const detail::ParsedKey> parsed)
      : pem_(std::move(pem)), parsed_(std::move(parsed)) {}
  const std::string& pem() const { return pem_; }
  // Never null for keys in a published table.
  const std::shared_ptr<const detail::ParsedKey>& parsed() const { return parsed_; }

 private:
  std::string pem_;
  std::shared_ptr<const detail::ParsedKey> parsed_;
};

// The identity of one authenticated request, built afresh and owned by the
// caller.
struct AuthInfo {
  // The user's `username` in text form (API key or a token's `sub`), or
  // "jwt-anonymous" for a token without a subject.
  std::string user_id;
  // "jwt" or "api_key".
  std::string type;
  // The aliases this caller may run; possibly empty.
  std::vector<std::string> allowed_aliases;
};

// Read access to one request's headers, supplied by the HTTP layer without
// copying them. Implementations must match `name` without regard to ASCII
// letter case; for a repeated header, which value comes back is theirs to
// choose. The returned view must stay valid for the duration of the call
// that received this object.
class RequestHeaders {
 public:
  // The value of header `name`, or nullopt when the request has none.
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;

 protected:
  ~RequestHeaders() = default;
};

// During a load: one user item or key item with the bare name of its file.
struct UserEntry {
  std::string file;
  Mapping item;
};
struct KeyEntry {
  std::string file;
  Value key;  // the `public_key` value as read (text, or anything else)
};

using KeyTable = std::vector<PublicKey>;

class Auth {
 public:
  // Both tables empty.
  Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // The current tables (e.g. `auth().users()->empty()`). Never null; never
  // changed in place: a load replaces them whole, and a caller may keep
  // using a snapshot after that.
  std::shared_ptr<const UserTable> users() const { return users_.load(std::memory_order_acquire); }
  std::shared_ptr<const KeyTable> public_keys() const {
    return public_keys_.load(std::memory_order_acquire);
  }

  // Reads the AuthDir setting of config::config() afresh and loads the
  // directory it names (see the overload below).
  [[nodiscard]] std::vector<std::string> load_auth_config();

  // Reads and checks every authentication file of `auth_dir`. Returns the
  // list of error texts; empty means both tables were replaced (users first,
  // then keys; also by empty ones), non-empty means both are as before.
  // Order: read errors in file order (item order within a file), then the
  // errors of _validate. An `auth_dir` that is not an existing directory
  // gives the one error "AuthDir does not exist: <auth_dir>". Never throws
  // for anything found on disk. Loads are serialised: two overlapping calls
  // run one after the other, each reading the directory afresh.
  [[nodiscard]] std::vector<std::string> load_auth_config(std::string_view auth_dir);

  // The cross-file checks of one load, over all entries in load order:
  // "<file>: invalid JWT public key format" per bad key entry, then per user
  // entry its duplicate-username, duplicate-API-key, no-aliases and
  // no-credentials errors. `user_sources` (username -> first file) and
  // `key_sources` (API key -> [username, file]) start empty and are filled.
  [[nodiscard]] std::vector<std::string> _validate(const std::vector<UserEntry>& users,
                                                   const std::vector<KeyEntry>& public_keys,
                                                   Mapping& user_sources,
                                                   Mapping& key_sources) const;

  // The caller's identity from the request's headers, or nullopt for every
  // kind of failure (the reason is not reported). An `Authorization` value
  // beginning "Bearer " (exact case, one blank) makes a token request whose
  // outcome is final: the rest, untrimmed, must verify; a set `sub` must
  // name a user (aliases: the token's `aliases` claim united with the
  // user's, each once, token's first), an unset one gives "jwt-anonymous"
  // with exactly the claim's names. Otherwise a non-empty `X-API-Key` must
  // be a user's key (aliases: the user's, as written). Takes no lock.
  std::optional<AuthInfo> authenticate_request(const RequestHeaders& headers) const;

  // The claims of `token` when a key of the current table verifies it
  // (keys tried in table order; an expired token ends the search), else
  // nullopt. Never throws.
  std::optional<Mapping> _verify_jwt(std::string_view token) const;

  // The first user of the current table whose `username` equals `username`
  // (Value equality: texts exactly), or null. The pointer shares ownership
  // of the snapshot it came from.
  std::shared_ptr<const AuthUser> _find_user(const Value& username) const;

  // The user of the current table whose `api_keys` holds `api_key` as a
  // whole text, exactly, or null. Every stored key is compared, in constant
  // time, whatever matched.
  std::shared_ptr<const AuthUser> _find_user_by_key(std::string_view api_key) const;

 private:
  std::mutex load_mu_;  // serialises loads; never taken by readers
  std::atomic<std::shared_ptr<const UserTable>> users_;
  std::atomic<std::shared_ptr<const KeyTable>> public_keys_;
};

// The process-wide instance: created on first use, never destroyed.
Auth& auth();

}  // namespace qorin::auth
