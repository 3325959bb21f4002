// Programs run as another account run from a staged copy: the account may be
// unable to reach the build, as in a checkout in root's home (0700).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;

// `qorin --version` run as nobody: its exit status (127 when it cannot be
// run at all).
int version_as_nobody(const std::string& program, const test_support::TempDir& tmp) {
  const std::vector<std::string> nobody = as_account(test_support::NOBODY);
  std::vector<std::string> args(nobody.begin() + 1, nobody.end());
  args.insert(args.end(), {program, "--version"});
  Process p(nobody.front(), args, {{"PATH", "/usr/bin:/bin"}}, "/", tmp.sub("out"), tmp.sub("err"));
  return p.wait().value_or(-1);
}

// A build whose folders the account cannot enter: run from there it fails
// (the fault this guards against); staged, it runs. A build every account
// may enter runs either way.
TEST(StagedProgram, RunsAsAnotherAccountWhereverTheBuildLies) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a program as another account";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  if (!test_support::can_become_account(test_support::NOBODY, test_support::NOBODY)) {
    GTEST_SKIP() << "no child can become nobody here";
  }
  struct Row {
    const char* name;
    mode_t home;  // the mode of the folder the build lies in
    bool runs_in_place;
  } rows[] = {
      {"a build in a folder closed to others, as root's home is", 0700, false},
      {"a build every account may reach", 0755, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir tmp("qorin-staging");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // The build, copied into the home: bin/ and lib/ as the build has them.
    const std::string home = tmp.sub("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string built = stage_program(qorin_program(), home + "/build");
    ASSERT_EQ(::chmod(home.c_str(), row.home), 0);

    EXPECT_EQ(version_as_nobody(built, tmp) == 0, row.runs_in_place) << read_file(tmp.sub("err"));
    const std::string staged = stage_program(built, tmp.sub("stage"));
    EXPECT_EQ(version_as_nobody(staged, tmp), 0) << read_file(tmp.sub("err"));
    EXPECT_FALSE(read_file(tmp.sub("out")).empty());
  }
}

}  // namespace
}  // namespace qorin::e2e
