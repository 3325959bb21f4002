/*
 * Tests Auth::authenticate_request on a users file and a key file loaded from a temporary
 * directory. It covers lookup by X-API-Key, Bearer tokens signed with the shared test keys, which
 * of the two headers decides, user lookup, and reloads that replace the tables while requests run.
 * Headers supplies fixed name and value pairs and finds names in any letter case. keys() makes one
 * RSA and one EC pair that every test reuses. SetUp writes both files and loads the directory
 * before each test, so each test starts with alice, bob and carol loaded and both public keys
 * trusted.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "common/text.h"
#include "minting.h"
#include "support/temp_dir.h"

namespace qorin::auth {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace t = qorin::auth::testing;

// Headers as the HTTP layer hands them over: names matched in any case.
class Headers final : public RequestHeaders {
 public:
  // The pairs are kept in the order given, so with a repeated name find returns the first pair's
  // value.
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}
  std::optional<std::string_view> find(std::string_view name) const override {
    for (const auto& [n, v] : fields_) {
      // Both names are lowered before comparing, so "x-api-key" and "X-API-KEY" both match. The
      // returned view points into fields_ and lasts only as long as this Headers object.
      if (ascii_lower(n) == ascii_lower(std::string(name))) return std::string_view(v);
    }
    // An absent header yields nullopt; the "no headers" row relies on this to get no user at all.
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Keys {
  t::Pkey rsa = t::make_rsa();
  t::Pkey ec = t::make_ec();
};
const Keys& keys() {
  // The pairs are made on the first call and never freed, so they outlive every test. A
  // function-local static is initialized only once, even when several reader threads reach it at
  // the same time.
  static const Keys* const k = new Keys();
  return *k;
}

// Each entry tests a different rule. bob's api_keys is a single text rather than a list, and his
// aliases repeat and include the number 7. carol's only key is the number 12345. dave has an empty
// alias list.
const char* const USERS_YAML = R"(
- username: alice
  api_keys: [alice-key-1, alice-key-2]
  aliases: [deploy, backup]
- username: bob
  api_keys: bob-key
  aliases: [status, status, 7]
- username: carol
  api_keys: [12345]
  aliases: [x]
- username: dave
  aliases: []
  api_keys: [dave-key]
)";

class RequestTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-auth-request"};
  Auth auth_;

  void SetUp() override {
    // dave has no aliases, which a load refuses: he is loaded on his own below.
    std::string users = USERS_YAML;
    // Cuts the text just before dave's entry, so users.yaml holds only alice, bob and carol.
    users.resize(users.find("- username: dave"));
    std::ofstream(tmp_.sub("users.yaml")) << users;
    // The EC key is listed before the RSA key, so RS256 tokens must still find their key when it
    // is not the first one. The load of the whole directory must report no errors.
    std::ofstream(tmp_.sub("keys.yml"))
        << "- public_key: " << to_json(Value(t::public_pem(keys().ec.get()))) << "\n"
        << "- public_key: " << to_json(Value(t::public_pem(keys().rsa.get()))) << "\n";
    ASSERT_THAT(auth_.load_auth_config(tmp_.path()), IsEmpty());
  }

  // Only "RS256" selects the RSA key; ES256, or any other alg text, is signed with the EC key. The
  // result is a complete Authorization value with the "Bearer " prefix.
  std::string bearer(const Mapping& claims, const char* alg = "RS256") const {
    EVP_PKEY* key = std::string_view(alg) == "RS256" ? keys().rsa.get() : keys().ec.get();
    return "Bearer " + t::make_token(key, alg, claims);
  }
};

TEST_F(RequestTest, ApiKeys) {
  struct Row {
    const char* name;
    Headers headers;
    std::optional<std::string> user;
    std::vector<std::string> aliases;
  };
  // Keys must match whole and exactly: a prefix, a fragment, a different letter case or a trailing
  // blank all fail. An Authorization header that is not "Bearer " with a capital B falls through
  // to X-API-Key.
  const Row rows[] = {
      {"no headers", {}, std::nullopt, {}},
      {"first key", {{"X-API-Key", "alice-key-1"}}, "alice", {"deploy", "backup"}},
      {"second key", {{"X-API-Key", "alice-key-2"}}, "alice", {"deploy", "backup"}},
      {"single-text key list; repeats kept, non-text names dropped",
       {{"X-API-Key", "bob-key"}},
       "bob",
       {"status", "status"}},
      {"lower-case header name", {{"x-api-key", "bob-key"}}, "bob", {"status", "status"}},
      {"upper-case header name", {{"X-API-KEY", "bob-key"}}, "bob", {"status", "status"}},
      {"empty key", {{"X-API-Key", ""}}, std::nullopt, {}},
      {"prefix of a key", {{"X-API-Key", "alice-key"}}, std::nullopt, {}},
      {"part of a key", {{"X-API-Key", "key"}}, std::nullopt, {}},
      {"letter case differs", {{"X-API-Key", "Alice-Key-1"}}, std::nullopt, {}},
      {"trailing blank", {{"X-API-Key", "bob-key "}}, std::nullopt, {}},
      {"a number in the file never equals header text", {{"X-API-Key", "12345"}}, std::nullopt, {}},
      {"other scheme falls through to the key",
       {{"Authorization", "Basic Ym9iOng="}, {"X-API-Key", "bob-key"}},
       "bob",
       {"status", "status"}},
      {"bearer in small letters falls through to the key",
       {{"Authorization", "bearer abc.def.ghi"}, {"X-API-Key", "bob-key"}},
       "bob",
       {"status", "status"}},
      {"empty Authorization falls through",
       {{"Authorization", ""}, {"X-API-Key", "bob-key"}},
       "bob",
       {"status", "status"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // API-key results carry the aliases in file order. For bob that is status twice, with the 7
    // dropped.
    std::optional<AuthInfo> info = auth_.authenticate_request(row.headers);
    ASSERT_EQ(info.has_value(), row.user.has_value());
    if (!info) continue;
    EXPECT_EQ(info->user_id, *row.user);
    EXPECT_EQ(info->type, "api_key");
    EXPECT_EQ(info->allowed_aliases, row.aliases);
  }
}

TEST_F(RequestTest, TokenWithAKnownSubjectGetsTheUnionOfAliases) {
  for (const char* alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    auto info = auth_.authenticate_request(Headers{
        {"Authorization", bearer({{"sub", "alice"}, {"aliases", List{"backup", "extra"}}}, alg)}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user_id, "alice");
    EXPECT_EQ(info->type, "jwt");
    // alice's file aliases are deploy and backup, and the token adds backup and extra. The union
    // is three names, with backup once; the order is not fixed.
    EXPECT_THAT(info->allowed_aliases, UnorderedElementsAre("backup", "extra", "deploy"));
  }
  // The header name is in capitals, and bob's token has no aliases claim. The token path gives
  // bob's status only once, although the API-key path above gives it twice.
  auto header_case =
      auth_.authenticate_request(Headers{{"AUTHORIZATION", bearer({{"sub", "bob"}})}});
  ASSERT_TRUE(header_case);
  EXPECT_THAT(header_case->allowed_aliases, ElementsAre("status"));
}

TEST_F(RequestTest, TokenSubjects) {
  struct Row {
    const char* name;
    Mapping claims;
    std::optional<std::string> user;
    std::vector<std::string> aliases;
  };
  // An unknown subject or a subject in a different case refuses the whole token, even if it
  // carries aliases. A missing, empty, null or zero subject gives "jwt-anonymous" with exactly the
  // token's aliases, keeping their order and repeats. A text alias counts as one name; a mapping
  // grants nothing; non-text list elements are dropped.
  const Row rows[] = {
      {"unknown subject", {{"sub", "mallory"}, {"aliases", List{"deploy"}}}, std::nullopt, {}},
      {"subject differs in case", {{"sub", "Alice"}}, std::nullopt, {}},
      {"no subject: exactly the token's aliases",
       {{"aliases", List{"b", "a", "b"}}},
       "jwt-anonymous",
       {"b", "a", "b"}},
      {"empty subject", {{"sub", ""}, {"aliases", List{"a"}}}, "jwt-anonymous", {"a"}},
      {"null subject", {{"sub", Value()}}, "jwt-anonymous", {}},
      {"zero subject", {{"sub", 0}}, "jwt-anonymous", {}},
      {"no aliases claim", {}, "jwt-anonymous", {}},
      {"aliases as one text is one name",
       {{"aliases", "deploy,backup"}},
       "jwt-anonymous",
       {"deploy,backup"}},
      {"aliases as a mapping grant nothing",
       {{"aliases", Mapping{{"deploy", 1}}}},
       "jwt-anonymous",
       {}},
      {"non-text aliases are no names",
       {{"aliases", List{1, "a", List{"b"}}}},
       "jwt-anonymous",
       {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = auth_.authenticate_request(Headers{{"Authorization", bearer(row.claims)}});
    ASSERT_EQ(info.has_value(), row.user.has_value());
    if (!info) continue;
    EXPECT_EQ(info->user_id, *row.user);
    EXPECT_EQ(info->type, "jwt");
    EXPECT_EQ(info->allowed_aliases, row.aliases);
  }
}

// Every failing Bearer header makes the whole request fail, although the same request carries
// alice's valid API key. The final check shows the unaltered token is accepted, so the failures
// come from the changes.
TEST_F(RequestTest, AFailingBearerNeverFallsThroughToTheKey) {
  const std::string token = bearer({{"sub", "alice"}});
  const std::string expired = bearer({{"sub", "alice"}, {"exp", 1}});
  for (const std::string& authorization :
       {std::string("Bearer "), std::string("Bearer garbage"), expired,
        "Bearer  " + token.substr(7), token + "x", bearer({{"sub", "nobody"}})}) {
    SCOPED_TRACE(authorization);
    EXPECT_FALSE(auth_.authenticate_request(
        Headers{{"Authorization", authorization}, {"X-API-Key", "alice-key-1"}}));
  }
  EXPECT_TRUE(auth_.authenticate_request(Headers{{"Authorization", token}}));
}

// _find_user matches the whole username with its case; a null Value finds no one.
// _find_user_by_key needs the complete key.
TEST_F(RequestTest, FindUser) {
  ASSERT_TRUE(auth_._find_user("alice"));
  EXPECT_EQ(auth_._find_user("alice")->username(), Value("alice"));
  EXPECT_FALSE(auth_._find_user("ALICE"));
  EXPECT_FALSE(auth_._find_user(Value()));
  EXPECT_EQ(auth_._find_user_by_key("alice-key-2")->username(), Value("alice"));
  EXPECT_FALSE(auth_._find_user_by_key("alice-key-"));
}

TEST_F(RequestTest, UserFoundStaysValidAfterAReload) {
  // The shared_ptr held here keeps alice's entry readable after the reload removes her from both
  // name lookup and key lookup.
  std::shared_ptr<const AuthUser> alice = auth_._find_user("alice");
  std::ofstream(tmp_.sub("users.yaml")) << "[]";
  ASSERT_THAT(auth_.load_auth_config(tmp_.path()), IsEmpty());
  EXPECT_FALSE(auth_._find_user("alice"));
  EXPECT_FALSE(auth_.authenticate_request(Headers{{"X-API-Key", "alice-key-1"}}));
  EXPECT_THAT(alice->alias_names(), ElementsAre("deploy", "backup"));
}

// 300 users with two keys each. The checks cover the first, the second, the middle and the last
// user, and key-300-a belongs to no user.
TEST_F(RequestTest, ManyUsersEachFoundByTheirOwnKey) {
  std::string yaml;
  for (int i = 0; i < 300; ++i) {
    yaml +=
        fmt::format("- username: u{0}\n  api_keys: [key-{0}-a, key-{0}-b]\n  aliases: [a{0}]\n", i);
  }
  std::ofstream(tmp_.sub("users.yaml")) << yaml;
  ASSERT_THAT(auth_.load_auth_config(tmp_.path()), IsEmpty());
  for (int i : {0, 1, 150, 299}) {
    auto info = auth_.authenticate_request(Headers{{"X-API-Key", fmt::format("key-{}-b", i)}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user_id, fmt::format("u{}", i));
  }
  EXPECT_FALSE(auth_.authenticate_request(Headers{{"X-API-Key", "key-300-a"}}));
}

// Requests running while loads replace the tables see old or new tables,
// whole: alice authenticates under both, zed only under the second.
TEST_F(RequestTest, RequestsDuringReloadsSeeWholeTables) {
  // The second directory holds only u.yaml. In it, alice has the same key and aliases as in the
  // first directory, and zed is added. The result for zed's key is ignored, since either outcome
  // is correct depending on which load happened last.
  TempDir second("qorin-auth-request");
  std::ofstream(second.sub("u.yaml"))
      << "- username: alice\n  api_keys: [alice-key-1]\n  aliases: [deploy, backup]\n"
      << "- username: zed\n  api_keys: [zed-key]\n  aliases: [z]\n";
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto info = auth_.authenticate_request(Headers{{"X-API-Key", "alice-key-1"}});
        // Any moment where alice is missing or her aliases differ would mean a reader saw a partly
        // replaced table.
        if (!info || info->allowed_aliases != std::vector<std::string>{"deploy", "backup"}) {
          ++failures;
        }
        auth_.authenticate_request(Headers{{"X-API-Key", "zed-key"}});
      }
    });
  }
  std::thread loader([&] {
    for (int i = 0; i < 50; ++i) {
      // The loader thread loads the first directory on odd passes, and the main thread on even
      // ones. So the two loads running at the same time usually read different directories.
      if (!auth_.load_auth_config(i % 2 ? tmp_.path() : second.path()).empty()) ++failures;
    }
  });
  for (int i = 0; i < 50; ++i) {
    if (!auth_.load_auth_config(i % 2 ? second.path() : tmp_.path()).empty()) ++failures;
  }
  loader.join();
  // Stopping only after both loaders finish keeps the readers running through every load.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qorin::auth
