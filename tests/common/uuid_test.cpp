#include "common/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorin {
namespace {

// Past several refills of a thread's buffer: the version and variant bits
// are set on every ID, not only the first of a batch.
TEST(Uuid4, CanonicalLowerCaseTextWithVersionAndVariantBits) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(Uuid4, ThreadsNeverShareIds) {
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 100; ++i) ids.push_back(new_uuid4());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 400u);
}

// A forked child starts with a buffer of its own, so its next ID is not
// the one its parent hands out next.
TEST(Uuid4, ForkedChildDrawsAfreshFromTheKernel) {
  (void)new_uuid4();  // the buffer now holds IDs that a fork would copy
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = new_uuid4();
    const bool written = ::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  char text[36];
  const ssize_t n = ::read(out[0], text, sizeof text);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(text, 36), new_uuid4());
}

}  // namespace
}  // namespace qorin
