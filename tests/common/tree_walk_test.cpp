#include "common/tree_walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qorin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr TreeWalk::Order ORDERS[] = {TreeWalk::Order::listed, TreeWalk::Order::tree,
                                      TreeWalk::Order::files_first};

const char* order_name(TreeWalk::Order order) {
  switch (order) {
    case TreeWalk::Order::listed:
      return "listed";
    case TreeWalk::Order::tree:
      return "tree";
    case TreeWalk::Order::files_first:
      return "files_first";
  }
  return "?";
}

Fd open_dir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_dir_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A tree below `root`, given as paths relative to it: folders end in "/",
// anything else is an empty file (its folders made as needed).
void make_tree(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& rel : paths) {
    const std::string path = root + "/" + rel;
    if (rel.back() == '/') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
}

// The entries of `paths` (as make_tree takes them) without the "/" of
// folders, in the order Order::tree promises: a folder's name counts with a
// "/" after it, so byte order of the paths as given is that order.
std::vector<std::string> in_tree_order(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  for (std::string& p : paths) {
    if (p.back() == '/') p.pop_back();
  }
  return paths;
}

std::vector<std::string> without_slashes(std::vector<std::string> paths) {
  for (std::string& p : paths) {
    if (p.back() == '/') p.pop_back();
  }
  return paths;
}

// Walks the tree at `root` whole, entering every folder: the relative paths
// of the entries met, in the order met. Any step but entry, left and done
// fails the test.
std::vector<std::string> walk_all(const std::string& root, TreeWalk::Order order,
                                  TreeWalk::Admit admit = {}) {
  TreeWalk walk(open_dir(root), order, std::move(admit));
  EXPECT_EQ(walk.root_error(), 0);
  std::vector<std::string> met;
  for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done;) {
    if (s == TreeWalk::Step::left) continue;
    if (s != TreeWalk::Step::entry) {
      ADD_FAILURE() << "step " << static_cast<int>(s) << " at " << walk.rel_path();
      break;
    }
    met.push_back(walk.rel_path());
    if (is_dir_at(walk.dir(), walk.name())) {
      EXPECT_TRUE(walk.enter()) << walk.rel_path();
    }
  }
  return met;
}

// The entries directly in the root, in the order met.
std::vector<std::string> top_level(const std::vector<std::string>& met) {
  std::vector<std::string> top;
  for (const std::string& p : met) {
    if (p.find('/') == std::string::npos) top.push_back(p);
  }
  return top;
}

// Files and folders interleaved, names that sort differently as paths and
// as plain names ("a.txt" < "a/x" < "a_b"), an empty folder.
const std::vector<std::string> SMALL_TREE = {
    "b.txt", "a.txt", "a_b", "a/", "a/x", "a/y/", "a/y/z", "e/", "s/", "s/c.txt", "s/a.txt", "z",
};

TEST(TreeWalk, EachOrderMeetsEveryEntryOnceInItsOrder) {
  test_support::TempDir tmp("qorin-walk-test");
  make_tree(tmp.path(), SMALL_TREE);
  const std::vector<std::string> all = without_slashes(SMALL_TREE);
  for (TreeWalk::Order order : ORDERS) {
    SCOPED_TRACE(order_name(order));
    const std::vector<std::string> met = walk_all(tmp.path(), order);
    EXPECT_THAT(met, UnorderedElementsAreArray(all));
    switch (order) {
      case TreeWalk::Order::listed:
        break;
      case TreeWalk::Order::tree:
        EXPECT_THAT(met, ElementsAreArray(in_tree_order(SMALL_TREE)));
        break;
      case TreeWalk::Order::files_first: {
        // The files of a folder sorted, then its folders, each walked whole
        // before the next.
        const std::vector<std::string> top = top_level(met);
        ASSERT_EQ(top.size(), 7u);
        EXPECT_THAT(std::vector<std::string>(top.begin(), top.begin() + 4),
                    ElementsAreArray({"a.txt", "a_b", "b.txt", "z"}));
        EXPECT_THAT(std::vector<std::string>(top.begin() + 4, top.end()),
                    UnorderedElementsAreArray({"a", "e", "s"}));
        const auto s = std::find(met.begin(), met.end(), "s");
        ASSERT_LE(s + 3, met.end());
        EXPECT_THAT(std::vector<std::string>(s + 1, s + 3),
                    ElementsAreArray({"s/a.txt", "s/c.txt"}));
        break;
      }
    }
  }
}

// A folder wider than the sorting window of Order::tree and than many
// batches of a listing, with folders among its files (one with folders
// below it). Made once: it takes a while.
class WideFolder : public ::testing::Test {
 protected:
  static constexpr int FILES = 60'000;

  static void SetUpTestSuite() {
    tmp_ = new test_support::TempDir("qorin-walk-wide");
    paths_ = new std::vector<std::string>();
    for (int i = 0; i < FILES; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%06d", i);
      // 250 characters: names this long fill the window with fewer of them.
      const std::string name = std::string(244, 'w') + number;
      if (i % 500 == 7) {
        for (const char* inner : {"/", "/b", "/a", "/c/", "/c/d"}) paths_->push_back(name + inner);
      } else {
        paths_->push_back(name);
      }
    }
    make_tree(tmp_->path(), *paths_);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    delete paths_;
  }

  static test_support::TempDir* tmp_;
  static std::vector<std::string>* paths_;
};
test_support::TempDir* WideFolder::tmp_ = nullptr;
std::vector<std::string>* WideFolder::paths_ = nullptr;

TEST_F(WideFolder, IsWalkedWholeAndInOrder) {
  static_assert(FILES * (250 + TreeWalk::SORT_NAME_OVERHEAD) > TreeWalk::SORT_WINDOW_BYTES);
  std::vector<std::string> all = without_slashes(*paths_);
  std::sort(all.begin(), all.end());
  for (TreeWalk::Order order : ORDERS) {
    SCOPED_TRACE(order_name(order));
    std::vector<std::string> met = walk_all(tmp_->path(), order);
    if (order == TreeWalk::Order::tree) {
      // Read in several passes, windows cut short whenever the walk goes
      // below the folder: still each entry once, in order.
      EXPECT_TRUE(met == in_tree_order(*paths_)) << "not the tree order, or entries missing";
    } else {
      std::sort(met.begin(), met.end());
      EXPECT_TRUE(met == all) << "entries missing or met twice";
    }
  }
}

TEST(TreeWalk, AdmitSeesEachEntryOnceBeforeItIsReturned) {
  test_support::TempDir tmp("qorin-walk-test");
  make_tree(tmp.path(), SMALL_TREE);
  for (TreeWalk::Order order : ORDERS) {
    SCOPED_TRACE(order_name(order));
    std::map<std::string, int> admitted;
    std::vector<std::string> late;
    TreeWalk walk(open_dir(tmp.path()), order, [&](std::string_view folder, std::string_view name) {
      ++admitted[folder.empty() ? std::string(name)
                                : std::string(folder) + "/" + std::string(name)];
    });
    for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done;) {
      if (s != TreeWalk::Step::entry) continue;
      if (admitted.count(walk.rel_path()) == 0) late.push_back(walk.rel_path());
      if (is_dir_at(walk.dir(), walk.name())) walk.enter();
    }
    EXPECT_THAT(late, ::testing::IsEmpty());
    std::vector<std::string> twice;
    for (const auto& [path, n] : admitted) {
      if (n != 1) twice.push_back(path);
    }
    EXPECT_THAT(twice, ::testing::IsEmpty());
    EXPECT_EQ(admitted.size(), SMALL_TREE.size());
  }
}

TEST(TreeWalk, AFolderWhoseEntriesAreRefusedIsNotEnteredAndTheWalkGoesOn) {
  test_support::TempDir tmp("qorin-walk-test");
  make_tree(tmp.path(), SMALL_TREE);
  // The orders that read a folder whole while entering it.
  for (TreeWalk::Order order : {TreeWalk::Order::tree, TreeWalk::Order::files_first}) {
    SCOPED_TRACE(order_name(order));
    TreeWalk walk(open_dir(tmp.path()), order, [](std::string_view folder, std::string_view) {
      if (folder == "a") throw std::runtime_error("no room");
    });
    std::vector<std::string> met;
    for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done;) {
      if (s != TreeWalk::Step::entry) continue;
      met.push_back(walk.rel_path());
      if (!is_dir_at(walk.dir(), walk.name())) continue;
      if (walk.name() == "a") {
        EXPECT_THROW(walk.enter(), std::runtime_error);
      } else {
        EXPECT_TRUE(walk.enter());
      }
    }
    EXPECT_THAT(met, UnorderedElementsAreArray(
                         {"a", "a.txt", "a_b", "b.txt", "e", "s", "s/a.txt", "s/c.txt", "z"}));
  }
}

TEST(TreeWalk, EnteringAFolderJustLeftWalksItAgainThenGoesOn) {
  test_support::TempDir tmp("qorin-walk-test");
  make_tree(tmp.path(), SMALL_TREE);
  for (TreeWalk::Order order : ORDERS) {
    SCOPED_TRACE(order_name(order));
    TreeWalk walk(open_dir(tmp.path()), order);
    std::vector<std::string> met;
    bool again = true;
    for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::done;) {
      if (s == TreeWalk::Step::left && walk.name() == "s" && again) {
        again = false;
        ASSERT_TRUE(walk.enter());
        continue;
      }
      if (s != TreeWalk::Step::entry) continue;
      met.push_back(walk.rel_path());
      if (is_dir_at(walk.dir(), walk.name())) walk.enter();
    }
    std::vector<std::string> expected = without_slashes(SMALL_TREE);
    expected.insert(expected.end(), {"s/a.txt", "s/c.txt"});
    EXPECT_THAT(met, UnorderedElementsAreArray(expected));
  }
}

TEST(TreeWalk, AFolderRemovedWhileItIsListedFailsWithItsErrorAndIsLeft) {
  test_support::TempDir tmp("qorin-walk-test");
  std::vector<std::string> paths = {"d/"};
  // Many batches' worth, so the listing is read on after the removal.
  for (int i = 0; i < 2000; ++i) paths.push_back("d/" + std::string(100, 'f') + std::to_string(i));
  make_tree(tmp.path(), paths);

  TreeWalk walk(open_dir(tmp.path()));
  ASSERT_EQ(walk.next(), TreeWalk::Step::entry);
  ASSERT_TRUE(walk.enter());
  ASSERT_EQ(walk.next(), TreeWalk::Step::entry);
  fs::remove_all(tmp.sub("d"));
  TreeWalk::Step s;
  size_t more = 0;
  while ((s = walk.next()) == TreeWalk::Step::entry) ++more;
  EXPECT_LT(more, 1999u);
  ASSERT_EQ(s, TreeWalk::Step::failed);
  EXPECT_EQ(walk.list_error(), ENOENT);
  EXPECT_EQ(walk.rel_path(), "d");
  EXPECT_EQ(walk.next(), TreeWalk::Step::left);
  EXPECT_EQ(walk.name(), "d");
  EXPECT_EQ(walk.next(), TreeWalk::Step::done);
}

}  // namespace
}  // namespace qorin
