// Timing of the pooling stencil search over 5x5, 7x7 and 9x9 max pooling windows at strides 1
// and 2, with its split counts as parallel tasks against the same search forced onto the calling
// thread, measured in the same run (the target: no slower with tasks, within the noise).
//
// These windows are narrower than the search's threshold for tasks (11), so with tasks too the
// search runs inline on the calling thread: callgrind counts the same instructions per Transform
// either way (929 thousand for 5x5 stride 1, 4.26 and 4.27 million for 9x9 stride 1), and on a
// shared machine the medians' ratios read 0.89 to 1.05. The target of 1.10 is that noise; threads
// started for such windows, what it guards against, made the tasks 10 to 100 times slower.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "march/make_march_config.h"
#include "pass/graph/pooling_lowering.h"

namespace qxdk {
namespace {

WindowParams Window(int32_t kernel, int32_t stride) {
  constexpr int32_t kInput = 33;
  const int32_t out = (kInput - kernel) / stride + 1;
  return {kInput, kInput, out, out, kernel, kernel, stride, stride, 0, 0, 0, 0};
}

// Arguments: kernel, stride, and 1 for tasks or 0 for one thread.
void BM_PoolingTransform(benchmark::State& state) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  const pass::PoolingTransformer transformer(*march, state.range(2) != 0 ? -1 : 0);
  const WindowParams window = Window(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    auto result = transformer.Transform(window);
    if (result.first >= pass::kNoPoolingRealisation) state.SkipWithError("no realisation found");
    benchmark::DoNotOptimize(result.second.data());
  }
}
// Compared by the medians of several repetitions: one slow repetition on a busy machine does not
// decide a ratio.
BENCHMARK(BM_PoolingTransform)
    ->ArgsProduct({{5, 7, 9}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  // No slower with tasks, within the noise of two runs of the same work.
  constexpr double kNoSlower = 1.1;
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {
          {"5x5 stride 1 tasks vs one thread", "BM_PoolingTransform/5/1/1/repeats:9/real_time",
           "BM_PoolingTransform/5/1/0/repeats:9/real_time", kNoSlower},
          {"5x5 stride 2 tasks vs one thread", "BM_PoolingTransform/5/2/1/repeats:9/real_time",
           "BM_PoolingTransform/5/2/0/repeats:9/real_time", kNoSlower},
          {"7x7 stride 1 tasks vs one thread", "BM_PoolingTransform/7/1/1/repeats:9/real_time",
           "BM_PoolingTransform/7/1/0/repeats:9/real_time", kNoSlower},
          {"7x7 stride 2 tasks vs one thread", "BM_PoolingTransform/7/2/1/repeats:9/real_time",
           "BM_PoolingTransform/7/2/0/repeats:9/real_time", kNoSlower},
          {"9x9 stride 1 tasks vs one thread", "BM_PoolingTransform/9/1/1/repeats:9/real_time",
           "BM_PoolingTransform/9/1/0/repeats:9/real_time", kNoSlower},
          {"9x9 stride 2 tasks vs one thread", "BM_PoolingTransform/9/2/1/repeats:9/real_time",
           "BM_PoolingTransform/9/2/0/repeats:9/real_time", kNoSlower},
      });
}
