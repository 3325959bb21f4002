// Rendering cost of a typical command line: three parameters, one of them
// through a nested call, and the run directory.
#include <benchmark/benchmark.h>

#include "template/template.h"

namespace {

void BM_RenderCommand(benchmark::State& state) {
  const qorin::Value tmpl(
      "/usr/bin/convert --input {source} --size {size} "
      "--output {shell_quote(trim(target))} --log %sharedDir/convert.log");
  const qorin::Mapping params{
      {"source", "/data/in/photo-0001.png"},
      {"size", 1024},
      {"target", "  result file.png "},
  };
  for (auto _ : state) {
    qorin::Value out = qorin::tmpl::render(tmpl, params, "/tmp/qorin/0b1c2d3e");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderCommand);

void BM_RenderRegexReplace(benchmark::State& state) {
  const qorin::Value tmpl("echo {replace(name, /(\\w+)-(\\d+)/, '\\2:\\1')}");
  const qorin::Mapping params{{"name", "build-42 test-7"}};
  for (auto _ : state) {
    qorin::Value out = qorin::tmpl::render(tmpl, params);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderRegexReplace);

}  // namespace
