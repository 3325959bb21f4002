/*
 * Tests how Auth loads its directory of YAML files into a users table and a public-key table, with
 * each error reported as "file: message". AuthDirTest writes files into a temporary auth.d and
 * calls load_auth_config. Helpers make PEM keys and wrap them as YAML key items. The tests pin the
 * order of errors, the "does not exist" error, reading AuthDir from the settings, the PEM check,
 * and the rule that the tables change only after a load with no errors. They also cover unreadable
 * files, values that cannot be keys, and the lower-level _validate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth/auth_internal.h"
#include "common/text.h"
#include "config/config.h"
#include "minting.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace qorin::auth {
namespace {

using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct File {
  // The name is relative to the directory the test loads.
  std::string name;
  std::string content;
};

// One EC public key shared by the tests that need a valid key item.
const std::string& valid_pem() {
  // A function-local static, so the key is generated once on first use and every caller compares
  // against the same text.
  static const std::string pem = testing::public_pem(testing::make_ec().get());
  return pem;
}

// A YAML key item holding `pem` as a literal block.
std::string key_item(const std::string& pem) {
  // Each line of `pem` is indented four spaces under a literal block, so YAML keeps the line
  // breaks. For example, "A\nB\n" becomes "    A\n    B\n". The final newline ends the loop with
  // start equal to size, so no empty line is added.
  std::string out = "- public_key: |\n";
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    out += "    " + pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

class AuthDirTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qorin-auth-test"};
  // dir_ is built from tmp_, which works because members are initialised in declaration order and
  // tmp_ is declared first.
  std::string dir_ = tmp_.sub("auth.d");
  Auth auth_;

  void SetUp() override { ::mkdir(dir_.c_str(), 0755); }

  std::vector<std::string> load(const std::vector<File>& files) {
    // Files stay in dir_ across calls, so a later load also reads what earlier calls wrote;
    // TablesChangeOnlyOnAnErrorFreeLoad depends on this.
    for (const File& f : files) write_file(dir_ + "/" + f.name, f.content);
    return auth_.load_auth_config(dir_);
  }

  std::vector<std::string> usernames() const {
    std::vector<std::string> out;
    // Hold the snapshot: a range-for keeps only the table reference alive,
    // not the shared pointer it came from, and a reload may drop it meanwhile.
    const auto users = auth_.users();
    for (const AuthUser& u : *users) out.push_back(u.username().as_text());
    return out;
  }
};

TEST_F(AuthDirTest, ErrorListsComeInFileThenCheckOrder) {
  struct Row {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> errors;
  };
  const std::string good_user = "- username: zed\n  api_keys: [zk]\n  aliases: [a]\n";
  // The first rows fix which files are read. Only .yml and .yaml with lower-case extensions count.
  // "B.yaml" sorts before "a.yml" by code point. An empty file or a comment-only file is no list,
  // while "[]" is one and gives no error. The "key-format errors" row shows errors gathered in
  // phases: read errors of every file first, then key checks, then user checks, each phase in file
  // order.
  const Row rows[] = {
      {"names sorted by code point; upper-case extension ignored",
       {{"a.yml", "{}"}, {"B.yaml", "{}"}, {"c.YAML", "{}"}, {"d.yaml.bak", "{}"}},
       {"B.yaml: expected a YAML list at top level", "a.yml: expected a YAML list at top level"}},
      {"empty file, comments only, mapping, empty list",
       {{"a.yaml", ""}, {"b.yaml", "# nothing\n"}, {"c.yaml", "k: v\n"}, {"d.yaml", "[]\n"}},
       {"a.yaml: expected a YAML list at top level", "b.yaml: expected a YAML list at top level",
        "c.yaml: expected a YAML list at top level"}},
      {"items that are no mapping or neither kind; the rest is still read",
       {{"a.yaml", "- text\n- {}\n- other: 1\n- [1]\n" + good_user}},
       {"a.yaml: each item must be a mapping",
        "a.yaml: item is neither a user (missing 'username') nor a JWT public key (missing "
        "'public_key')",
        "a.yaml: item is neither a user (missing 'username') nor a JWT public key (missing "
        "'public_key')",
        "a.yaml: each item must be a mapping"}},
      {"invalid YAML beside a valid file",
       {{"a.yaml", "- [unclosed\n"}, {"b.yaml", good_user}},
       {"a.yaml: invalid YAML: while parsing a flow sequence, did not find expected ',' or ']' "
        "(line 2, column 1)"}},
      {"username only, no key item anywhere",
       {{"a.yaml", "- username: bob\n"}},
       {"a.yaml: user 'bob' has no allowed aliases",
        "a.yaml: user 'bob' has no api_keys and no JWT public key is configured"}},
      {"empty aliases and api_keys count as none",
       {{"a.yaml", "- username: bob\n  aliases: []\n  api_keys: ''\n"}},
       {"a.yaml: user 'bob' has no allowed aliases",
        "a.yaml: user 'bob' has no api_keys and no JWT public key is configured"}},
      {"duplicate user once per later definition, its keys still checked",
       {{"a.yaml", "- username: alice\n  api_keys: [k1]\n  aliases: [x]\n"},
        {"b.yaml", "- username: alice\n  api_keys: [k1]\n"},
        {"c.yaml", "- username: alice\n  api_keys: [k3]\n  aliases: [x]\n"}},
       {"b.yaml: duplicate username 'alice' (first defined in a.yaml)",
        "b.yaml: API key duplicated for user 'alice' (already used by 'alice' in a.yaml)",
        "b.yaml: user 'alice' has no allowed aliases",
        "c.yaml: duplicate username 'alice' (first defined in a.yaml)"}},
      {"a key shared by two users, and one written twice in one list",
       {{"a.yaml", "- username: alice\n  api_keys: [k1, k2, k2]\n  aliases: [x]\n"},
        {"b.yaml", "- username: bob\n  api_keys: [k1]\n  aliases: [x]\n"}},
       {"a.yaml: API key duplicated for user 'alice' (already used by 'alice' in a.yaml)",
        "b.yaml: API key duplicated for user 'bob' (already used by 'alice' in a.yaml)"}},
      {"key-format errors come before user errors, read errors before both",
       {{"a.yaml", "- username: bob\n- public_key: 12345\n- 7\n"},
        {"b.yaml", "- public_key: not a key\n"}},
       {"a.yaml: each item must be a mapping", "a.yaml: invalid JWT public key format",
        "b.yaml: invalid JWT public key format", "a.yaml: user 'bob' has no allowed aliases"}},
      {"null, boolean and private-key values are no public keys",
       {{"a.yaml", "- public_key:\n- public_key: true\n" +
                       key_item(testing::private_pem(testing::make_ec().get()))}},
       {"a.yaml: invalid JWT public key format", "a.yaml: invalid JWT public key format",
        "a.yaml: invalid JWT public key format"}},
      {"numbers as names show their digits",
       {{"a.yaml",
         "- username: 42\n  api_keys: [1]\n  aliases: [x]\n- username: 42\n"
         "  api_keys: [1]\n  aliases: [x]\n"}},
       {"a.yaml: duplicate username '42' (first defined in a.yaml)",
        "a.yaml: API key duplicated for user '42' (already used by '42' in a.yaml)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory and a fresh Auth, so no row sees files or tables from
    // another.
    TempDir tmp("qorin-auth-test");
    Auth auth;
    for (const File& f : row.files) write_file(tmp.path() + "/" + f.name, f.content);
    EXPECT_EQ(auth.load_auth_config(tmp.path()), row.errors);
    // Every row has at least one error, so nothing may reach either table.
    EXPECT_TRUE(auth.users()->empty());
    EXPECT_TRUE(auth.public_keys()->empty());
  }
}

TEST_F(AuthDirTest, MissingOrEmptyAuthDirIsTheOnlyError) {
  // A missing path, an empty path and a regular file all give the one "does not exist" error with
  // the path as given.
  EXPECT_THAT(auth_.load_auth_config(tmp_.sub("absent")),
              ElementsAre("AuthDir does not exist: " + tmp_.sub("absent")));
  EXPECT_THAT(auth_.load_auth_config(""), ElementsAre("AuthDir does not exist: "));
  write_file(tmp_.sub("plain"), "x");
  EXPECT_THAT(auth_.load_auth_config(tmp_.sub("plain")),
              ElementsAre("AuthDir does not exist: " + tmp_.sub("plain")));
}

TEST_F(AuthDirTest, LoadReadsAuthDirFromTheSettingsEachTime) {
  write_file(dir_ + "/a.yaml", "- username: alice\n  api_keys: [k1]\n  aliases: [x]\n");
  config::CliOverrides overrides{{"AuthDir", dir_}};
  // The config file named does not exist, so AuthDir comes from the overrides alone.
  config::config().load(tmp_.sub("absent.conf"), &overrides);
  // With no argument, load_auth_config reads AuthDir from the current settings on each call.
  EXPECT_THAT(auth_.load_auth_config(), IsEmpty());
  EXPECT_THAT(usernames(), ElementsAre("alice"));

  overrides = {{"AuthDir", tmp_.sub("gone")}};
  config::config().load(tmp_.sub("absent.conf"), &overrides);
  EXPECT_THAT(auth_.load_auth_config(), ElementsAre("AuthDir does not exist: " + tmp_.sub("gone")));
  // The failed load against the gone directory leaves the earlier table, with alice, in place.
  EXPECT_THAT(usernames(), ElementsAre("alice"));
}

TEST_F(AuthDirTest, KeyItemWinsOverUsername) {
  // The item has public_key, so it is taken as a key item and its username and aliases are
  // ignored.
  std::string item = key_item(valid_pem()) + "  username: alice\n  aliases: [x]\n";
  EXPECT_THAT(load({{"a.yaml", item}}), IsEmpty());
  EXPECT_TRUE(auth_.users()->empty());
  ASSERT_EQ(auth_.public_keys()->size(), 1u);
  EXPECT_EQ((*auth_.public_keys())[0].pem(), valid_pem());
}

TEST_F(AuthDirTest, UserWithoutKeysPassesOnceAnyFileHasAKeyItem) {
  // bob has no api_keys, which is allowed because z.yml supplies a key item, even though it is
  // read after a.yaml.
  EXPECT_THAT(load({{"a.yaml", "- username: bob\n  aliases: [x]\n"},
                    {"z.yml", key_item(valid_pem()) + key_item(valid_pem())}}),
              IsEmpty());
  EXPECT_THAT(usernames(), ElementsAre("bob"));
  // The same key twice is no error: both stay, in load order.
  EXPECT_EQ(auth_.public_keys()->size(), 2u);
}

TEST_F(AuthDirTest, KeyIsStoredAsWrittenAndCheckedTrimmed) {
  // Blank and newline padding around the block: the check trims it, but pem() must return the text
  // unchanged.
  const std::string pem = " \n" + valid_pem() + "\n\n";
  // to_json gives a quoted JSON string, which YAML reads with its whitespace kept exactly.
  EXPECT_THAT(load({{"a.yaml", "- public_key: " + std::string(to_json(Value(pem))) + "\n"}}),
              IsEmpty());
  ASSERT_EQ(auth_.public_keys()->size(), 1u);
  EXPECT_EQ((*auth_.public_keys())[0].pem(), pem);
}

TEST_F(AuthDirTest, PemCheck) {
  const auto rsa = testing::make_rsa();
  const testing::Pkey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  struct Row {
    const char* name;
    Value value;
    bool loads;
  };
  // The rows show that any key family loads and that text around the block is ignored. Non-ASCII
  // text after the block, a private key, an empty block, and any value that is not text do not
  // load.
  const Row rows[] = {
      {"EC public key", valid_pem(), true},
      {"RSA public key", testing::public_pem(rsa.get()), true},
      {"PKCS#1 RSA public key", testing::rsa_pkcs1_public_pem(rsa.get()), true},
      {"any family: Ed25519", testing::public_pem(ed25519.get()), true},
      {"text around the block", "junk\n" + valid_pem() + "trailer\n", true},
      {"tab and blank padding", "\t " + valid_pem() + " \t", true},
      {"non-ASCII after the block", valid_pem() + "\xc3\xa9", false},
      {"private key", testing::private_pem(rsa.get()), false},
      {"header and footer only", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----", false},
      {"number", 12345, false},
      {"null", Value(), false},
      {"list", Value(List{valid_pem()}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_load_pem_public_key(row.value), row.loads);
  }
}

TEST_F(AuthDirTest, TablesChangeOnlyOnAnErrorFreeLoad) {
  ASSERT_THAT(load({{"a.yaml", "- username: alice\n  api_keys: [k1]\n  aliases: [x]\n" +
                                   key_item(valid_pem())}}),
              IsEmpty());
  // These snapshots hold the shared pointers, so the comparisons below check identity, not just
  // equal contents.
  auto users = auth_.users();
  auto keys = auth_.public_keys();
  EXPECT_THAT(usernames(), ElementsAre("alice"));

  // b.yaml alone is valid, but c.yaml's error rejects the whole load, and the tables keep the very
  // same objects.
  EXPECT_THAT(load({{"b.yaml", "- username: bob\n  api_keys: [k2]\n  aliases: [x]\n"},
                    {"c.yaml", "- nope\n"}}),
              ElementsAre("c.yaml: each item must be a mapping"));
  EXPECT_EQ(auth_.users(), users);
  EXPECT_EQ(auth_.public_keys(), keys);

  // Files holding only empty lists empty both tables.
  write_file(dir_ + "/a.yaml", "[]");
  write_file(dir_ + "/b.yaml", "[]");
  write_file(dir_ + "/c.yaml", "[]");
  // Three empty lists are a load with no errors, so empty tables replace the old ones.
  EXPECT_THAT(auth_.load_auth_config(dir_), IsEmpty());
  EXPECT_TRUE(auth_.users()->empty());
  EXPECT_TRUE(auth_.public_keys()->empty());
  // The snapshot taken before stays whole.
  EXPECT_EQ(users->size(), 1u);
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(AuthDirTest, UsersKeepTheirWholeItemInLoadOrder) {
  // carol's b.yaml is written first but read after a.yaml, so order follows file names, then items
  // within a file.
  EXPECT_THAT(load({{"b.yaml", "- username: carol\n  api_keys: [k3]\n  aliases: [x]\n"},
                    {"a.yaml",
                     "- username: alice\n  api_keys: [k1]\n  aliases: [x, y]\n"
                     "  team: ops\n- username: bob\n  api_keys: k2\n  aliases: z\n"}}),
              IsEmpty());
  EXPECT_THAT(usernames(), ElementsAre("alice", "bob", "carol"));
  const AuthUser& alice = (*auth_.users())[0];
  // Fields the loader does not use, such as team, stay in the stored item.
  EXPECT_EQ(text_form(*alice.item().find("team")), "ops");
  EXPECT_THAT(alice.alias_names(), ElementsAre("x", "y"));
  // A single text is one whole name, never split up.
  EXPECT_THAT((*auth_.users())[1].alias_names(), ElementsAre("z"));
}

TEST_F(AuthDirTest, UnreadableFilesAreErrorsOfThatFile) {
  ::mkdir((dir_ + "/sub.yaml").c_str(), 0755);
  // The bytes follow the 13 characters of `- username: "`, which gives the offset 13 in the
  // expected error.
  write_file(dir_ + "/bin.yaml", "- username: \"\xff\xfe\"\n");
  ::mkfifo((dir_ + "/fifo.yml").c_str(), 0644);
  // ok.yaml is valid, yet the errors of the other files keep alice out of the table.
  write_file(dir_ + "/ok.yaml", "- username: alice\n  api_keys: [k1]\n  aliases: [x]\n");
  // A directory, a FIFO and undecodable text are each reported under their own file name, in name
  // order.
  EXPECT_THAT(auth_.load_auth_config(dir_),
              ElementsAre("bin.yaml: cannot read file: invalid UTF-8 (byte 0xff at offset 13)",
                          "fifo.yml: cannot read file: not a regular file",
                          "sub.yaml: cannot read file: [Errno 21] Is a directory"));
  EXPECT_TRUE(auth_.users()->empty());
}

TEST_F(AuthDirTest, PermissionDeniedIsAnErrorOfThatFile) {
  // Root can read a file with mode 0, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write_file(dir_ + "/a.yaml", "[]");
  ::chmod((dir_ + "/a.yaml").c_str(), 0);
  EXPECT_THAT(auth_.load_auth_config(dir_),
              ElementsAre("a.yaml: cannot read file: [Errno 13] Permission denied"));
}

TEST_F(AuthDirTest, ValuesThatCannotBeRegistryKeysAreErrorsOfTheirFile) {
  // A list as a username and a mapping as an API key are reported without stopping the check of
  // other items.
  EXPECT_THAT(
      load({{"a.yaml",
             "- username: [a, b]\n  aliases: [x]\n"
             "- username: bob\n  api_keys: [{k: v}, ok]\n  aliases: [x]\n"}}),
      ElementsAre(
          "a.yaml: a username must be a single value, not a list or mapping",
          "a.yaml: user 'bob' has an API key that is a list or mapping, not a single value"));
}

TEST_F(AuthDirTest, ErrorsNeverShowKeyValues) {
  const std::string secret = "s3cr3t-api-key-value";
  // The secret appears as two users' shared key and inside a bad public key, giving the
  // duplicate-key error and the format error. The duplicate-key message names users, not the key.
  auto errors = load({{"a.yaml", "- username: a\n  api_keys: [" + secret +
                                     "]\n  aliases: [x]\n"
                                     "- username: b\n  api_keys: [" +
                                     secret +
                                     "]\n  aliases: [x]\n"
                                     "- public_key: '-----BEGIN " +
                                     secret + "'\n"}});
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
}

TEST_F(AuthDirTest, ValidateFillsTheRegistries) {
  std::vector<UserEntry> users = {
      {"a.yaml", Mapping{{"username", "alice"}, {"api_keys", List{"k1"}}, {"aliases", List{"x"}}}},
  };
  std::vector<KeyEntry> keys = {{"k.yaml", Value(valid_pem())}};
  Mapping user_sources;
  Mapping key_sources;
  // Called directly, _validate fills the two mappings it is given: user_sources maps each username
  // to its file, and key_sources maps each API key to its user and file.
  EXPECT_THAT(auth_._validate(users, keys, user_sources, key_sources), IsEmpty());
  EXPECT_EQ(text_form(Value(user_sources)), "{'alice': 'a.yaml'}");
  EXPECT_EQ(text_form(Value(key_sources)), "{'k1': ['alice', 'a.yaml']}");
}

}  // namespace
}  // namespace qorin::auth
