// The JSON listing of qxdk-disas on a model of 4,000 segments and features beside the same on one
// of 1,000: the listing grows with the model, not with its square.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "bench/ratio_main.h"
#include "tools/disas/disas.h"
#include "tools/disas/tests/disas_test_model.h"

namespace {

// A file of one model with `count` segments, each defining a feature of its own and reading the
// one before.
const std::vector<uint8_t>& ModelFile(uint32_t count) {
  static std::map<uint32_t, std::vector<uint8_t>> files;
  auto found = files.find(count);
  if (found != files.end()) return found->second;
  qxdk::disas_test::TestModel m;
  m.features.clear();
  m.segments.clear();
  for (uint32_t i = 0; i < count; ++i) {
    qxdk::disas_test::TestFeature f =
        qxdk::disas_test::MakeFeature("feature_" + std::to_string(i), i, {1, 8, 8, 16}, 1);
    f.values.assign(16, 2);
    m.features.push_back(f);
    qxdk::disas_test::TestSegment s;
    s.name = "segment_" + std::to_string(i);
    s.defines = {i};
    if (i > 0) s.uses = {i - 1};
    m.segments.push_back(s);
  }
  m.inputs = {0};
  m.outputs = {count - 1};
  return files.emplace(count, qxdk::disas_test::MakeFile({m})).first->second;
}

void BM_DisasJson(benchmark::State& state) {
  const std::vector<uint8_t>& file = ModelFile(static_cast<uint32_t>(state.range(0)));
  FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  for (auto _ : state) {
    qxdk::DisasOutput out(sink);
    qxdk::ListQxm(0x313356, file.data(), file.size(), "net.qxm", out, true, true);
    out.Finish();
  }
  std::fclose(sink);
}

BENCHMARK(BM_DisasJson)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"JSON listing of 4,000 segments / of 1,000", "BM_DisasJson/4000", "BM_DisasJson/1000", 5.0}});
}
