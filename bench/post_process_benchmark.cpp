// The second-generation convolution post-process: PostProcess::Compute per output element
// against a plain loop of the same adds, shifts, clamps and multiplications over the same data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/ratio_main.h"
#include "march/v31_config.h"

namespace {

using qxdk::T4;
using Record = qxdk::V31Config::V31ConvPostProcess;

// Times PostProcess::Compute and a handwritten loop over one shared record and accumulator list,
// 16 x 16 x 64 = 16,384 elements per iteration. GetData builds both on its first call, which each
// benchmark makes before its timed loop. Both loops step a flat index i with the channel fastest,
// so per-element data follows h, w, c order while the other tables are indexed by c alone. The
// results go into a sum handed to DoNotOptimize, which keeps the work from being dropped.
const T4<uint32_t> kOut(1, 16, 16, 64);

struct Data {
  Record record;
  std::vector<int32_t> accumulators;
};

const Data& GetData() {
  static const Data data = [] {
    Data d;
    Record& r = d.record;
    for (uint32_t c = 0; c < kOut.c; ++c) {
      r.bias_data.push_back(static_cast<int32_t>(c * 37) - 1000);
      r.bias_lshift.push_back(static_cast<int8_t>(c % 5));
      r.accu_rshift.push_back(static_cast<uint8_t>(c % 3));
      r.out_scale.push_back(static_cast<uint16_t>(100 + c));
      // Ranges from 6 to 9; the plain loop shifts by k - 1, so this must stay at least 1.
      r.out_rshift.push_back(static_cast<uint8_t>(6 + c % 4));
      r.sumin_scale.push_back(static_cast<uint16_t>(3 + c % 7));
      r.sumin_rshift.push_back(static_cast<int8_t>(c % 3 == 0 ? -1 : 2));
    }
    r.enable_out_scale = true;
    r.enable_rounding = true;
    r.enable_sumin_scale = true;
    r.sumin_aligned_dim = kOut;
    r.saturate_min = -128;
    r.saturate_max = 127;
    const uint32_t count = kOut.reduceMultiply();
    for (uint32_t i = 0; i < count; ++i) {
      // The product wraps modulo 2^32 before it is read as signed, giving values of both signs: i
      // = 1 gives -1640531535 >> 12 = -400521.
      r.sumin_data.push_back(static_cast<int32_t>(i * 2654435761u) >> 12);
      d.accumulators.push_back(static_cast<int32_t>(i * 40503u) >> 8);
    }
    r.Check(kOut);
    return d;
  }();
  return data;
}

void BM_PostProcessCompute(benchmark::State& state) {
  const Data& d = GetData();
  const qxdk::conv_kernel::PostProcess& pp = d.record;
  for (auto _ : state) {
    int64_t sum = 0;
    size_t i = 0;
    for (uint32_t h = 0; h < kOut.h; ++h) {
      for (uint32_t w = 0; w < kOut.w; ++w) {
        for (uint32_t c = 0; c < kOut.c; ++c, ++i) sum += pp.Compute({0, h, w, c}, d.accumulators[i]);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PostProcessCompute);

// The same arithmetic written out for this record's settings (all counts in range, no
// broadcast), reading the same vectors.
void BM_PlainLoop(benchmark::State& state) {
  const Data& d = GetData();
  const Record& r = d.record;
  for (auto _ : state) {
    int64_t sum = 0;
    size_t i = 0;
    for (uint32_t h = 0; h < kOut.h; ++h) {
      for (uint32_t w = 0; w < kOut.w; ++w) {
        for (uint32_t c = 0; c < kOut.c; ++c, ++i) {
          int64_t v = int64_t{d.accumulators[i]} +
                      static_cast<int32_t>(static_cast<uint32_t>(r.bias_data[c]) << r.bias_lshift[c]);
          const int32_t rs = r.sumin_rshift[c];
          int64_t t = int64_t{r.sumin_data[i]} * r.sumin_scale[c];
          t = rs > 0 ? t >> rs : t << -rs;
          // Keeps the low 34 bits, sign-extended, so the sum wraps at that width instead of
          // saturating.
          v = static_cast<int64_t>(static_cast<uint64_t>(v + static_cast<int32_t>(t)) << 30) >> 30;
          v = std::clamp<int64_t>(v >> r.accu_rshift[c], -32768, 32767) * r.out_scale[c];
          const uint32_t k = r.out_rshift[c];
          // Adds the highest dropped bit, so halves round up: with k = 6, v = 96 gives 1 + 1 = 2
          // and v = -96 gives -2 + 1 = -1.
          int64_t result = (v >> k) + ((v >> (k - 1)) & 1);
          sum += std::clamp<int64_t>(result, r.saturate_min, r.saturate_max);
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainLoop);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"PostProcess::Compute / plain loop per element", "BM_PostProcessCompute", "BM_PlainLoop", 4.0}});
}
