// Reading a 64 MiB packed model of four models (2,000 parameter features each) into the tools'
// packed model, beside one copy and one CRC-32 of the same bytes: the load copies every region,
// checks its checksums and collects the parameter regions (target: within 3 times).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "qxm/qxm_builder.h"
#include "qxm/tests/qxm_test_model.h"
#include "runtime/base/crc32.h"

namespace {

constexpr uint32_t kModels = 4;
constexpr uint32_t kFeatures = 2000;
constexpr uint32_t kFeatureBytes = 8192;  // 2,000 x 8 KiB = 15.6 MiB of parameters per model

const std::vector<uint8_t>& File() {
  static const std::vector<uint8_t> file = [] {
    qxdk::QxmBuilder builder;
    std::mt19937 gen(11);
    for (uint32_t m = 0; m < kModels; ++m) {
      qxdk::qxm_test::TestModel model;
      model.name = "model" + std::to_string(m);
      model.stamped = true;
      model.params.resize(size_t{kFeatures} * kFeatureBytes);
      for (auto& b : model.params) b = static_cast<uint8_t>(gen());
      model.inst.assign(size_t{1} << 20, 0x11);
      for (uint32_t f = 0; f < kFeatures; ++f) model.param_features.push_back({f * kFeatureBytes, kFeatureBytes});
      qxdk::qxm_test::Add(builder, model);
    }
    return builder.BuildFile(0x313356);
  }();
  return file;
}

void BM_Load(benchmark::State& state) {
  const std::vector<uint8_t>& file = File();
  for (auto _ : state) {
    qxdk::QxmBuilder builder;
    builder.Load(file.data() + qxdk::kQxmMagicBytes, file.size() - qxdk::kQxmMagicBytes);
    benchmark::DoNotOptimize(builder.param_regions().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CopyAndCrc(benchmark::State& state) {
  const std::vector<uint8_t>& file = File();
  for (auto _ : state) {
    std::vector<uint8_t> copy(file.begin(), file.end());
    benchmark::DoNotOptimize(qxdk::Crc32(copy.data(), copy.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CopyAndCrc)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"loading a 64 MiB packed model against one copy and CRC-32",
                                          "BM_Load/repeats:5", "BM_CopyAndCrc/repeats:5", 3.0}});
}
