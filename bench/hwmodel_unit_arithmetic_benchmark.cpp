// The convolution and pooling arithmetic of the hardware model against plain loops computing the
// same values: a 3x3 convolution of 1x56x56x64 to 64 channels (int16 products, wrapping sums, int8
// outputs) on one thread, and 3x3 max and average pooling over 1x112x112x64.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/ratio_main.h"
#include "hwmodel/conv_compute.h"
#include "hwmodel/pool_compute.h"

namespace qxdk {
namespace {

// Runs the model's convolution and pooling on generated inputs and sets them against direct window
// loops over the same ComputeData structures. MakeConv and MakePool fix the shapes, padding and
// values, so both sides of a pair receive identical input. The structures are built before timing
// starts and only read inside the loops. Pooling is timed as one max and one average run together,
// so its ratio covers their sum.
constexpr uint32_t kConvSize = 56;
constexpr uint32_t kChannels = 64;
constexpr uint32_t kPoolSize = 112;

ConvComputeData MakeConv() {
  ConvComputeData data;
  // The aligned shape equals the real one, so the rows have no gaps and the plain loop can index
  // with the real sizes.
  data.fin_dim = data.fin_aligned_dim = {1, kConvSize, kConvSize, kChannels};
  data.fin_data.resize(data.fin_dim.reduceMultiply());
  // Gives values from -127 to 127. The subtraction is done in size_t and wraps for small
  // remainders; the narrowing cast brings the sign back, so i = 0 yields -127 and i = 7 yields 4 -
  // 127 = -123.
  for (size_t i = 0; i < data.fin_data.size(); ++i) data.fin_data[i] = static_cast<int16_t>((i * 37) % 255 - 127);
  // Ordered as output channel, kernel row, kernel column, input channel, which the weight index of
  // the plain loop relies on.
  data.weight_dim = data.weight_aligned_dim = {kChannels, 3, 3, kChannels};
  data.weight_data.resize(data.weight_dim.reduceMultiply());
  for (size_t i = 0; i < data.weight_data.size(); ++i) data.weight_data[i] = static_cast<int16_t>((i * 11) % 15 - 7);
  data.fout_dim = data.fout_aligned_dim = {1, kConvSize, kConvSize, kChannels};
  // One row and column of padding keep the size: 56 + 2 - 3 + 1 = 56.
  data.pad_top = data.pad_left = 1;
  data.group_in_channels = data.group_out_channels = kChannels;
  return data;
}

void BM_ComputeConvInt8(benchmark::State& state) {
  const ConvComputeData data = MakeConv();
  std::vector<int8_t> out(data.fout_aligned_dim.reduceMultiply());
  const Roi all({0, 0, 0, 0}, data.fout_dim);
  for (auto _ : state) {
    ComputeConv(data, all, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ComputeConvInt8)->Unit(benchmark::kMillisecond);

void BM_PlainConvLoop(benchmark::State& state) {
  const ConvComputeData data = MakeConv();
  std::vector<int8_t> out(data.fout_aligned_dim.reduceMultiply());
  const int16_t* in = data.fin_data.data();
  const int16_t* wt = data.weight_data.data();
  const int size = static_cast<int>(kConvSize);
  for (auto _ : state) {
    for (int h = 0; h < size; ++h) {
      for (int w = 0; w < size; ++w) {
        for (uint32_t oc = 0; oc < kChannels; ++oc) {
          // Unsigned, so the sum may wrap without undefined behaviour. A product of -889 is added
          // as 4294966407, which is the same modulo 2^32.
          uint32_t acc = 0;
          for (int kh = 0; kh < 3; ++kh) {
            const int ih = h - 1 + kh;
            // Skipping a position outside the input amounts to padding with zeros: at h = 0 the
            // first kernel row gives ih = -1, and a corner output sums only 4 of the 9 positions.
            if (ih < 0 || ih >= size) continue;
            for (int kw = 0; kw < 3; ++kw) {
              const int iw = w - 1 + kw;
              if (iw < 0 || iw >= size) continue;
              const int16_t* a = in + (static_cast<size_t>(ih) * kConvSize + iw) * kChannels;
              const int16_t* b = wt + ((oc * 3 + kh) * 3 + kw) * kChannels;
              for (uint32_t c = 0; c < kChannels; ++c) acc += static_cast<uint32_t>(a[c] * b[c]);
            }
          }
          // Keeps the low byte without saturating, so a sum of 300 is stored as 44.
          out[(static_cast<size_t>(h) * kConvSize + w) * kChannels + oc] = static_cast<int8_t>(acc);
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainConvLoop)->Unit(benchmark::kMillisecond);

PoolComputeData MakePool(bool is_max) {
  PoolComputeData data;
  data.fin_dim = data.fin_aligned_dim = {1, kPoolSize, kPoolSize, kChannels};
  data.fin_data.resize(data.fin_dim.reduceMultiply());
  for (size_t i = 0; i < data.fin_data.size(); ++i) data.fin_data[i] = static_cast<int8_t>((i * 37) % 255 - 127);
  data.fout_dim = data.fout_aligned_dim = {1, kPoolSize, kPoolSize, kChannels};
  data.kernel_h = data.kernel_w = 3;
  data.pad_top = data.pad_left = 1;
  data.is_max = is_max;
  if (!is_max) {
    // The average set-up: no accumulator shift, 1/9 x 512 as multiplier, 9 output shift bits.
    data.enable_requant = true;
    data.accu_rshift = {0};
    // 512 / 9 is 56.9 and the cast cuts it to 56, so the effective factor is 56/512, slightly
    // under one ninth.
    data.multiplier = {static_cast<int16_t>(1.0f / 9.0f * 512.0f)};
    data.out_rshift = {9};
    data.round_mode = 1;
  }
  return data;
}

void BM_ComputePool(benchmark::State& state) {
  const PoolComputeData max_pool = MakePool(true);
  const PoolComputeData average = MakePool(false);
  // One region serves both calls because MakePool gives the max and average set-ups the same
  // output shape.
  const Roi all({0, 0, 0, 0}, max_pool.fout_dim);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputePool(max_pool, all).data());
    benchmark::DoNotOptimize(ComputePool(average, all).data());
  }
}
BENCHMARK(BM_ComputePool)->Unit(benchmark::kMillisecond);

std::vector<int8_t> PlainPool(const PoolComputeData& data) {
  std::vector<int8_t> out(data.fout_aligned_dim.reduceMultiply());
  const int size = static_cast<int>(kPoolSize);
  for (int h = 0; h < size; ++h) {
    for (int w = 0; w < size; ++w) {
      for (uint32_t c = 0; c < kChannels; ++c) {
        // -128 is the lowest int8 value, so any input replaces or equals it; the average starts
        // from an empty sum.
        int64_t acc = data.is_max ? -128 : 0;
        for (int r = 0; r < 3; ++r) {
          for (int q = 0; q < 3; ++q) {
            const int i = h - 1 + r;
            const int j = w - 1 + q;
            // Positions outside the input take the pad value and still count, so the average uses
            // the same divisor at the borders as in the middle.
            int32_t x = data.pad_value;
            // This test has to come before the index, since a negative i cast to size_t would
            // become a huge offset.
            if (i >= 0 && j >= 0 && i < size && j < size) {
              x = data.fin_data[(static_cast<size_t>(i) * kPoolSize + j) * kChannels + c];
            }
            acc = data.is_max ? std::max<int64_t>(acc, x) : acc + x;
          }
        }
        // Nine inputs sum to at most 1143 in magnitude, which fits int16. Adding 256, half of 512,
        // rounds the shift: nine inputs of 100 give (900 * 56 + 256) >> 9 = 98.
        if (!data.is_max) acc = (static_cast<int16_t>(acc) * data.multiplier[0] + 256) >> 9;
        out[(static_cast<size_t>(h) * kPoolSize + w) * kChannels + c] = static_cast<int8_t>(acc);
      }
    }
  }
  return out;
}

void BM_PlainPoolLoop(benchmark::State& state) {
  const PoolComputeData max_pool = MakePool(true);
  const PoolComputeData average = MakePool(false);
  for (auto _ : state) {
    // The returned vector lives until the end of the statement, so its pointer is valid here;
    // allocating its 802,816 bytes is part of the time.
    benchmark::DoNotOptimize(PlainPool(max_pool).data());
    benchmark::DoNotOptimize(PlainPool(average).data());
  }
}
BENCHMARK(BM_PlainPoolLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"3x3 convolution of 1x56x56x64 to 64 int8 channels on one thread against a plain loop", "BM_ComputeConvInt8",
        "BM_PlainConvLoop", 1.5},
       {"3x3 max and average pooling over 1x112x112x64 against a plain window loop", "BM_ComputePool",
        "BM_PlainPoolLoop", 2}});
}
