// Cost of the regex wrapper on the shapes that validators and replace() take:
// short and long values against anchored validators, a repeated group, and
// unanchored walks over text with many matches or none.
#include <benchmark/benchmark.h>

#include <string>

#include "common/regex.h"

namespace {

// A text of words and numbers, `bytes` long.
std::string words(size_t bytes) {
  // Repeats "build-N test_x " and then truncates to exactly `bytes`, so the last word may be cut.
  // For i=0 the piece is "build-0 test_x ", which is 15 bytes.
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "build-" + std::to_string(i) + " test_" + "x ";
  s.resize(bytes);
  return s;
}

void BM_FullMatchShortValue(benchmark::State& state) {
  auto re = qorin::Regex::compile("^[\\w.-]+@[\\w-]+(\\.[\\w-]+)*$");
  const std::string value = "someone.else@mail.example.org";
  for (auto _ : state) benchmark::DoNotOptimize(re->full_match(value));
}
BENCHMARK(BM_FullMatchShortValue);

void BM_FullMatchLongValue(benchmark::State& state) {
  auto re = qorin::Regex::compile("^[\\w.-]+$");
  // Every byte of the 64 KiB value matches the character class, so the whole value is walked.
  // Bytes processed turns the timing into a throughput figure.
  const std::string value(64 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(re->full_match(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_FullMatchLongValue);

void BM_FullMatchRepeatedGroup(benchmark::State& state) {
  // The group matches once per character, 65,536 times, so this measures the cost of a capture
  // that is repeated.
  auto re = qorin::Regex::compile("(\\w)+");
  const std::string value(64 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(re->full_match(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_FullMatchRepeatedGroup);

void BM_SearchNoMatch(benchmark::State& state) {
  // The numbers in the text always follow a dash and are followed by a space. Four digits followed
  // by a dash therefore never occur, and the search scans all of the text.
  auto re = qorin::Regex::compile("\\d{4}-\\d{2}-\\d{2}");
  const std::string text = words(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(re->search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SearchNoMatch);

void BM_SearchMissingLiteral(benchmark::State& state) {
  // The text holds no '@', so nothing matches. The two lengths, 1 KiB and 64 KiB, show how the
  // cost grows with the size of the text.
  auto re = qorin::Regex::compile("\\w+@\\w+");
  const std::string text = words(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(re->search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SearchMissingLiteral)->Arg(1024)->Arg(64 * 1024);

void BM_FindAllWords(benchmark::State& state) {
  // Each build-N in the text matches. The test_x words never do, because no dash follows them.
  auto re = qorin::Regex::compile("(\\w+)-(\\d+)");
  const std::string text = words(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(re->find_all(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindAllWords);

void BM_SubstituteShort(benchmark::State& state) {
  auto re = qorin::Regex::compile("(\\w+)-(\\d+)");
  const std::string text = "build-42 test-7";
  // The replacement puts group 2 before group 1, so build-42 would read 42:build.
  for (auto _ : state) benchmark::DoNotOptimize(re->substitute("\\2:\\1", text));
}
BENCHMARK(BM_SubstituteShort);

void BM_SubstituteLong(benchmark::State& state) {
  auto re = qorin::Regex::compile("(\\w+)-(\\d+)");
  const std::string text = words(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(re->substitute("\\2:\\1", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SubstituteLong);

void BM_CompileCached(benchmark::State& state) {
  // The same pattern text is compiled on every iteration, so the figure includes whatever reuse
  // the wrapper does for a pattern it has seen.
  for (auto _ : state) benchmark::DoNotOptimize(qorin::Regex::compile("^(\\w+)-(\\d+)$"));
}
BENCHMARK(BM_CompileCached);

}  // namespace
