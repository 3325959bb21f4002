#include "common/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tree_walk_detail.h"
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

// Walks a tree whole, entering every folder: the relative paths of the
// entries met, in the order met. Any step but entry, left and done fails the
// test.
std::vector<std::string> walk_whole(TreeWalk& walk) {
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

std::vector<std::string> walk_all(const std::string& root, TreeWalk::Order order,
                                  TreeWalk::Admit admit = {}) {
  TreeWalk walk(open_dir(root), order, std::move(admit));
  return walk_whole(walk);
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

// Folders listed in orders a test chooses. A tmpfs lists a folder's entries
// newest first, so making them in the reverse of an order lists them in it.
constexpr const char* TMPFS = "/dev/shm";

bool have_tmpfs() {
  struct statfs st;
  return ::statfs(TMPFS, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// An entry of a folder to make; a folder has `folder` set and its own
// entries, in the order it is to list them.
struct Entry {
  std::string name;
  bool folder = false;
  std::vector<Entry> entries;
};

// Makes `entries` in the folder `dir`, newest last in the order given.
void make_listed(const std::string& dir, const std::vector<Entry>& entries) {
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const std::string path = dir + "/" + e->name;
    if (e->folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      make_listed(path, e->entries);
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
}

// The names in the folder `dir`, in the order it lists them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// The paths of `entries` below `folder` as make_tree takes them (a folder's
// with "/").
void add_paths(const std::string& folder, const std::vector<Entry>& entries,
               std::vector<std::string>& paths) {
  for (const Entry& e : entries) {
    const std::string path = folder + e.name;
    paths.push_back(e.folder ? path + "/" : path);
    if (e.folder) add_paths(path + "/", e.entries, paths);
  }
}

std::vector<std::string> walk_sorted(const std::string& root, size_t window) {
  TreeWalk walk = walk_detail::Limits::tree_walk(open_dir(root), TreeWalk::Order::tree, window);
  return walk_whole(walk);
}

// Where `met` first departs from `expected`, for a failure message (names
// cut short: they run to 255 bytes).
std::string first_difference(const std::vector<std::string>& met,
                             const std::vector<std::string>& expected) {
  const auto cut = [](const std::string& s) { return s.size() > 40 ? s.substr(0, 40) + "..." : s; };
  size_t i = 0;
  while (i < met.size() && i < expected.size() && met[i] == expected[i]) ++i;
  return "met " + std::to_string(met.size()) + " of " + std::to_string(expected.size()) + "; at " +
         std::to_string(i) + " met \"" + (i < met.size() ? cut(met[i]) : "(end)") +
         "\", expected \"" + (i < expected.size() ? cut(expected[i]) : "(end)") + "\"";
}

std::vector<Entry> files(const std::vector<std::string>& names) {
  std::vector<Entry> entries;
  for (const std::string& name : names) entries.push_back({name, false, {}});
  return entries;
}

// A pass that had to leave a name out (no room left for it) and then meets
// one that fits and sorts after it: keeping that one would start the next
// pass after the names left out. Which name fits in the room left turns on
// the window's size (with 16 MiB, the first case loses names at 170,003 of
// them), so each folder is walked with windows 8 bytes apart over a span as
// wide as the cost of a short name.
struct ListedCase {
  const char* name;
  std::vector<std::string> listed;
};

std::vector<ListedCase> listed_cases() {
  std::vector<std::string> after_short;  // 60 bytes each
  for (int i = 0; i < 100; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    after_short.push_back("m" + std::string(51, 'a') + number);
  }
  after_short.push_back("n" + std::string(200, 'b'));  // after the short names
  after_short.push_back("a" + std::string(250, 'c'));  // before them all
  after_short.push_back("z");
  std::vector<std::string> byte_order;  // as a job writes f0000001, f0000002, ...
  for (int i = 1; i <= 200; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "f%07d", i);
    byte_order.push_back(number + std::string(1 + (i * 89) % 202, 'x'));  // 9 to 210 bytes
  }
  return {
      {"short names, one after them, one first, then z", after_short},
      {"names of 9 to 210 bytes in byte order", byte_order},
  };
}

TEST(TreeWalkSorted, MeetsEveryNameWhateverTheListingOrderAndTheLengths) {
  if (!have_tmpfs()) GTEST_SKIP() << TMPFS << " is no tmpfs: no folder lists in an order we choose";
  for (const ListedCase& c : listed_cases()) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp("qorin-walk-listed", TMPFS);
    ASSERT_NO_FATAL_FAILURE(make_listed(tmp.path(), files(c.listed)));
    if (listing(tmp.path()) != c.listed) GTEST_SKIP() << TMPFS << " does not list newest first";
    const std::vector<std::string> expected = in_tree_order(c.listed);
    for (size_t window = walk_detail::MIN_SORT_WINDOW_BYTES;
         window < walk_detail::MIN_SORT_WINDOW_BYTES + 60 + TreeWalk::SORT_NAME_OVERHEAD;
         window += 8) {
      const std::vector<std::string> met = walk_sorted(tmp.path(), window);
      if (met != expected) {
        ADD_FAILURE() << "window " << window << ": " << first_difference(met, expected);
        break;
      }
    }
  }
}

// A folder of `rng`'s making: names of 1 to 255 bytes, many sharing a
// beginning and with the bytes about "/" ("-", ".", "0", "_") after it, some
// of them folders (down to a depth of 3), listed in an order drawn from:
// shuffled, by name either way, by length either way.
std::vector<Entry> random_folder(std::mt19937& rng, int depth) {
  const auto draw = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  static const std::string ALPHABET = "-.0_aab";
  std::set<std::string> taken;
  std::vector<Entry> entries;
  const size_t count = depth == 0 ? 100 + draw(200) : draw(40);
  while (entries.size() < count) {
    const size_t kind = draw(10);
    const size_t length = kind < 4 ? 1 + draw(20) : kind < 8 ? 20 + draw(100) : 200 + draw(56);
    std::string name;
    while (name.size() < length) name.push_back(ALPHABET[draw(ALPHABET.size())]);
    if (name == "." || name == ".." || !taken.insert(name).second) continue;
    Entry e{name, false, {}};
    if (depth < 3 && draw(20) == 0) {
      e.folder = true;
      e.entries = random_folder(rng, depth + 1);
    }
    entries.push_back(std::move(e));
  }
  const auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  const auto by_length = [](const Entry& a, const Entry& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  };
  switch (draw(5)) {
    case 0:
      std::shuffle(entries.begin(), entries.end(), rng);
      break;
    case 1:
      std::sort(entries.begin(), entries.end(), by_name);
      break;
    case 2:
      std::sort(entries.rbegin(), entries.rend(), by_name);
      break;
    case 3:
      std::sort(entries.begin(), entries.end(), by_length);
      break;
    case 4:
      std::sort(entries.rbegin(), entries.rend(), by_length);
      break;
  }
  return entries;
}

TEST(TreeWalkSorted, MeetsWhatAPlainSortOfTheWholeTreeGives) {
  // Anywhere the comparison holds; a tmpfs also lists in the orders drawn.
  const char* const parent = have_tmpfs() ? TMPFS : "/tmp";
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Entry> root = random_folder(rng, 0);
    const size_t window = walk_detail::MIN_SORT_WINDOW_BYTES + rng() % 4096;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", window " + std::to_string(window) + ", in " +
                 parent);
    test_support::TempDir tmp("qorin-walk-random", parent);
    ASSERT_NO_FATAL_FAILURE(make_listed(tmp.path(), root));
    std::vector<std::string> paths;
    add_paths("", root, paths);
    const std::vector<std::string> expected = in_tree_order(paths);
    const std::vector<std::string> met = walk_sorted(tmp.path(), window);
    if (met != expected) ADD_FAILURE() << first_difference(met, expected);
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
