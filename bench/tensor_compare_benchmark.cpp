// Speed of the tensor comparison beside plain loops over the same elements: the shift estimate and
// quantisation of a 1x256x256x64 float32 tensor against int8, and the element comparison of two
// int8 tensors of 16 M elements, equal and with 1% of them differing (report on).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "bench/ratio_main.h"
#include "sim/tensor_compare.h"

namespace {

using qxdk::Roi;
using U4 = qxdk::T4<uint32_t>;

// Channels come last, so element i belongs to channel i % 64; the 4,194,304 elements give 65,536
// per channel.
const U4 kQuantDims(1, 256, 256, 64);
const U4 kCompareDims(1, 1024, 256, 64);

struct QuantInputs {
  std::vector<float> floats;
  std::vector<int8_t> ints;
};

// The function-local static is filled on the first call and then shared, so both quantisation
// benchmarks read identical data. They call this before their loops, which keeps the generation
// out of the timing.
const QuantInputs& Quant() {
  static const QuantInputs inputs = [] {
    QuantInputs q;
    const size_t count = kQuantDims.reduceMultiply();
    q.floats.resize(count);
    q.ints.resize(count);
    std::mt19937 gen(1);
    // Scaled by 8, this range stays within -120 to 120, so the cast to int8 below cannot overflow.
    std::uniform_real_distribution<float> value(-15.0f, 15.0f);
    for (size_t i = 0; i < count; ++i) {
      q.floats[i] = value(gen);
      // Floor rounds towards minus infinity: 1.3 gives 10.4 and then 10, while -1.3 gives -10.4
      // and then -11.
      q.ints[i] = static_cast<int8_t>(std::floor(q.floats[i] * 8.0f));
    }
    return q;
  }();
  return inputs;
}

void BM_EstimateAndQuantize(benchmark::State& state) {
  const QuantInputs& q = Quant();
  const uint64_t count = q.floats.size();
  for (auto _ : state) {
    // The shifts are estimated anew in each iteration and feed the quantisation below, so the
    // timing covers both steps.
    const std::vector<int8_t> shifts = qxdk::EstimateChannelShifts<int8_t, float>(
        q.ints.data(), q.floats.data(), count, count, kQuantDims, kQuantDims, Roi(), Roi());
    const std::vector<int8_t> quantised =
        qxdk::QuantizeByChannelShifts<int8_t>(q.floats.data(), count, kQuantDims, shifts.data(), shifts.size(), Roi());
    benchmark::DoNotOptimize(quantised.data());
  }
}

// The same work written plainly: per-channel magnitude sums, then each element quantised.
void BM_PlainSumAndQuantize(benchmark::State& state) {
  const QuantInputs& q = Quant();
  const size_t count = q.floats.size();
  const size_t channels = kQuantDims.c;
  for (auto _ : state) {
    std::vector<int64_t> sums(channels, 0);
    std::vector<double> totals(channels, 0.0);
    for (size_t i = 0; i < count; ++i) {
      // std::abs works on the promoted int, so even -128 would give 128 rather than overflow.
      sums[i % channels] += std::abs(q.ints[i]);
      totals[i % channels] += std::fabs(q.floats[i]);
    }
    std::vector<float> factors(channels);
    // The factor is the power of two nearest to the ratio of the two sums. The integers are about
    // 8 times the floats, so log2 is near 3, lround gives 3 and ldexp gives 8.
    for (size_t c = 0; c < channels; ++c)
      factors[c] = std::ldexp(1.0f, static_cast<int>(std::lround(std::log2(sums[c] / totals[c]))));
    std::vector<int8_t> quantised(count);
    for (size_t i = 0; i < count; ++i) {
      const float v = std::floor(q.floats[i] * factors[i % channels]);
      // Clamping has to come before the cast, since converting a float outside the int8 range is
      // undefined behaviour.
      quantised[i] = static_cast<int8_t>(v > 127 ? 127 : v < -128 ? -128 : v);
    }
    benchmark::DoNotOptimize(quantised.data());
  }
}

struct CompareInputs {
  std::vector<int8_t> good, equal, one_percent;
};

const CompareInputs& Compare() {
  static const CompareInputs inputs = [] {
    CompareInputs c;
    const size_t count = kCompareDims.reduceMultiply();
    c.good.resize(count);
    std::mt19937 gen(2);
    for (auto& v : c.good) v = static_cast<int8_t>(gen());
    c.equal = c.good;
    c.one_percent = c.good;
    std::uniform_int_distribution<int> pick(0, 99);
    for (auto& v : c.one_percent) {
      // The sum is computed as int and then narrowed, so 127 becomes -128 and a picked element
      // differs in every case. One pick in a hundred hits, about 168,000 of the 16,777,216
      // elements.
      if (pick(gen) == 0) v = static_cast<int8_t>(v + 1);
    }
    return c;
  }();
  return inputs;
}

/// The report goes to a string stream instead of the error stream while a benchmark runs.
struct QuietErrorStream {
  std::ostringstream sink;
  // This must stay declared after sink, because members are initialised in declaration order and
  // the redirect needs a constructed buffer. The destructor body restores the old buffer before
  // sink is destroyed.
  std::streambuf* previous = std::cerr.rdbuf(sink.rdbuf());
  ~QuietErrorStream() { std::cerr.rdbuf(previous); }
};

void RunCompare(benchmark::State& state, const std::vector<int8_t>& bad) {
  const CompareInputs& c = Compare();
  QuietErrorStream quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::CompareTensorData<int8_t, int8_t>(bad.data(), c.good.data(), bad.size(),
                                                                     c.good.size(), kCompareDims, kCompareDims, Roi(),
                                                                     Roi(), 0, false, qxdk::kReportAll));
    // Emptying the sink after each comparison keeps report text from piling up across iterations.
    quiet.sink.str("");
  }
}

void BM_CompareEqualInt8(benchmark::State& state) { RunCompare(state, Compare().equal); }
void BM_CompareOnePercentInt8(benchmark::State& state) { RunCompare(state, Compare().one_percent); }

// Comparing and counting the same elements plainly.
void BM_PlainCompareInt8(benchmark::State& state) {
  const CompareInputs& c = Compare();
  const std::vector<int8_t>& bad = c.equal;
  for (auto _ : state) {
    size_t differing = 0;
    // There is no early exit, so all elements are visited, and one reference serves both
    // comparison ratios.
    for (size_t i = 0; i < bad.size(); ++i) differing += bad[i] != c.good[i];
    benchmark::DoNotOptimize(differing);
  }
}

BENCHMARK(BM_EstimateAndQuantize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSumAndQuantize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareEqualInt8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareOnePercentInt8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCompareInt8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names in each row must match the registered benchmark functions; the last number is that
  // ratio's target.
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"shift estimate and quantisation / plain loop", "BM_EstimateAndQuantize", "BM_PlainSumAndQuantize", 3.0},
       {"equal int8 comparison / plain loop", "BM_CompareEqualInt8", "BM_PlainCompareInt8", 3.0},
       {"1% differing int8 comparison with report / plain loop", "BM_CompareOnePercentInt8", "BM_PlainCompareInt8",
        6.0}});
}
