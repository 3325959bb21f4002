// Runs that leave a folder of countless entries: the service's memory is
// bounded by a run's output allowance, not by how many entries a folder
// holds, whether the folder is an output or only left in the run directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "e2e/service.h"
#include "support/files.h"
#include "support/processes.h"

namespace qorin::e2e {
namespace {

constexpr std::string_view KEY_HEADER = "X-API-Key: alice-key-0123456789";

const std::string_view MEMORY_USERS = R"(
- username: alice
  api_keys: [alice-key-0123456789]
  aliases: [many_as_output, many_left_behind]
)";

// 100,000 empty files with 250-character names (seq pads the numbers with
// zeros, xargs hands them to touch a few hundred at a time): 25 MB of names,
// past the 64 MiB allowance as an output folder, since each entry costs 512
// bytes plus its name.
const std::string_view MEMORY_ALIASES = R"(
many_as_output:
  type: process
  mode: inline
  timeout: 120
  command: 'cd %sharedDir/out && seq -f %0250.0f 100000 | xargs touch'
  output: {single_value: {source: out/, content-type: text/plain}}
many_left_behind:
  type: process
  mode: inline
  timeout: 120
  command: 'mkdir %sharedDir/many && cd %sharedDir/many && seq -f %0250.0f 100000 | xargs touch && echo small >%sharedDir/small.txt'
  output: {single_value: {source: small.txt, content-type: text/plain}}
)";

// Under AddressSanitizer freed memory waits in a quarantine rather than
// being used again, and every allocation carries red zones: the peak of a
// run that allocates for each entry it admits measures the sanitizer, not
// the walk (116 MB with the output folder below). Such a run is checked for
// its answer and its cleanup only.
#ifdef __SANITIZE_ADDRESS__
constexpr bool ALLOCATION_PEAKS_MEAN_ANYTHING = false;
#else
constexpr bool ALLOCATION_PEAKS_MEAN_ANYTHING = true;
#endif

// Entries anywhere below `dir`, `dir` itself not counted.
size_t entries_below(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until `dir` is empty; false once the service gives a run directory
// up, or when no try of the removal has gained for far longer than one try
// (2 s), its rest (nine times the try) and the delay before the next take
// together. Whether the removal goes on is what is waited for, not how
// long it takes: a busy machine removes less in each try.
bool removed_in_the_end(const Fixture& f, const std::string& dir) {
  constexpr auto NO_GAIN = 120s;
  size_t fewest = entries_below(dir);
  auto gained_at = std::chrono::steady_clock::now();
  for (;;) {
    if (fewest == 0) return true;
    if (f.app_log().find("could not be removed") != std::string::npos) return false;
    if (std::chrono::steady_clock::now() - gained_at > NO_GAIN) return false;
    std::this_thread::sleep_for(200ms);
    if (const size_t now = entries_below(dir); now < fewest) {
      fewest = now;
      gained_at = std::chrono::steady_clock::now();
    }
  }
}

TEST(RunMemory, AFolderOfCountlessEntriesCostsTheServiceNoMoreThanTheAllowance) {
  Fixture f;
  f.auth_file("users.yaml", MEMORY_USERS);
  f.alias_file("memory.yaml", MEMORY_ALIASES);
  auto p = f.start_serving();
  struct Row {
    const char* alias;
    int status;
    const char* body_or_error;
    // How much the service's peak memory may grow over its size before the
    // run. A walk that lists a folder whole before it charges an entry, or
    // that removes a run directory only after listing it, grew the service
    // by 71 MB and 28 MB with these folders (400,000 entries: 161 and 115);
    // now they cost about 25 MB and nothing.
    long bound_kib;
    bool allocates_per_entry;
  };
  const Row rows[] = {
      {"many_as_output", 500,
       "Output files and folders of the run are larger than the limit of 67108864 bytes", 48 * 1024,
       true},
      {"many_left_behind", 200, "small\n", 12 * 1024, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alias);
    if (!test_support::reset_peak_memory(p->pid())) {
      GTEST_SKIP() << "cannot reset the service's peak memory figure";
    }
    const long before = test_support::status_kib(p->pid(), "VmHWM");
    const HttpResponse r =
        http_request(f.port(), "POST", "/v1/" + std::string(row.alias),
                     {std::string(KEY_HEADER), "Content-Type: application/json"}, "{}");
    const long peak = test_support::status_kib(p->pid(), "VmHWM");
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(r.body, row.body_or_error);
    } else {
      EXPECT_NE(f.app_log().find(row.body_or_error), std::string::npos) << f.app_log();
    }
    if (ALLOCATION_PEAKS_MEAN_ANYTHING || !row.allocates_per_entry) {
      EXPECT_LT(peak - before, row.bound_kib)
          << "grew from " << before << " KiB to " << peak << " KiB";
    }
    // The run directory went, all its entries with it: with the answer, or
    // in later tries of the removal, each bounded in time and followed by a
    // rest, so a busy machine takes more of them (see removed_in_the_end).
    EXPECT_TRUE(removed_in_the_end(f, f.path("shared"))) << f.app_log();
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace qorin::e2e
