// Timing of the runtime's layout conversion and byte reversal against memcpy of the same bytes:
// a 1x1080x1920x16 int8 tensor between the native layout and NHWC_2H32W4C (the target: within 3
// times memcpy each way), and the reversal of a 64 MiB buffer (within 2 times).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/layout_table.h"
#include "runtime/layout/padding.h"

namespace {

// Times two layout conversions and a byte reversal, each beside a memcpy of as many bytes. Buffer
// hands out four shared slots: 0 holds the native tensor, 1 the laid-out one, 2 and 3 the source
// and target of the reversal. Each memcpy uses the slots of the code it is compared with, and main
// pairs the timings by benchmark name.
constexpr qxrt_nhwc_t kDims = {1, 1080, 1920, 16};
// Repeats the numbers of kDims at one byte per element, 1080 * 1920 * 16 = 33,177,600. Both
// layouts get a buffer of this size, so new dimensions must keep the converted tensor within it.
constexpr size_t kTensorBytes = size_t{1080} * 1920 * 16;
constexpr size_t kReverseBytes = size_t{64} << 20;

// Buffers filled once, before any timing, so that no benchmark pays for their first touch.
std::vector<uint8_t>& Buffer(int which, size_t size) {
  static std::vector<uint8_t> buffers[4];
  std::vector<uint8_t>& b = buffers[which];
  // A slot is refilled only when its size changes, so later calls see what the last benchmark
  // wrote there.
  if (b.size() != size) {
    b.assign(size, 0);
    std::mt19937 gen(static_cast<uint32_t>(which));
    for (auto& byte : b) byte = static_cast<uint8_t>(gen());
  }
  return b;
}

void SetBytes(benchmark::State& state, size_t bytes) {
  // Needs the final iteration count, so it is called after the loop: 10 passes over the tensor
  // give 331,776,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_ConvertLayoutFromNative(benchmark::State& state) {
  const auto& native = Buffer(0, kTensorBytes);
  auto& laid = Buffer(1, kTensorBytes);
  for (auto _ : state) {
    if (qxrtConvertLayout(laid.data(), LAYOUT_NHWC_2H32W4C, native.data(), LAYOUT_NHWC_NATIVE, ELEMENT_TYPE_INT8, 0,
                          kDims) != 0) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(laid.data());
  }
  SetBytes(state, kTensorBytes);
}
BENCHMARK(BM_ConvertLayoutFromNative)->Unit(benchmark::kMillisecond);

void BM_ConvertLayoutToNative(benchmark::State& state) {
  // Holds the output of the conversion above if that ran first, random bytes otherwise; either
  // will do, as every byte is a valid int8.
  const auto& laid = Buffer(1, kTensorBytes);
  auto& native = Buffer(0, kTensorBytes);
  for (auto _ : state) {
    if (qxrtConvertLayout(native.data(), LAYOUT_NHWC_NATIVE, laid.data(), LAYOUT_NHWC_2H32W4C, ELEMENT_TYPE_INT8, 0,
                          kDims) != 0) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(native.data());
  }
  SetBytes(state, kTensorBytes);
}
BENCHMARK(BM_ConvertLayoutToNative)->Unit(benchmark::kMillisecond);

void BM_MemcpyTensor(benchmark::State& state) {
  const auto& from = Buffer(0, kTensorBytes);
  auto& to = Buffer(1, kTensorBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kTensorBytes);
    // Counts the copy as used, so that the compiler cannot drop it as a result nobody reads.
    benchmark::DoNotOptimize(to.data());
  }
  SetBytes(state, kTensorBytes);
}
BENCHMARK(BM_MemcpyTensor)->Unit(benchmark::kMillisecond);

void BM_ConvertEndianness(benchmark::State& state) {
  const auto& from = Buffer(2, kReverseBytes);
  auto& to = Buffer(3, kReverseBytes);
  for (auto _ : state) {
    if (qxrtConvertEndianness(to.data(), from.data(), kReverseBytes) != 0) state.SkipWithError("reversal failed");
    benchmark::DoNotOptimize(to.data());
  }
  SetBytes(state, kReverseBytes);
}
BENCHMARK(BM_ConvertEndianness)->Unit(benchmark::kMillisecond);

void BM_Memcpy64MiB(benchmark::State& state) {
  const auto& from = Buffer(2, kReverseBytes);
  auto& to = Buffer(3, kReverseBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kReverseBytes);
    benchmark::DoNotOptimize(to.data());
  }
  SetBytes(state, kReverseBytes);
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both names of an entry must match the registrations above, so renaming a benchmark function
  // means changing them here too.
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"qxrtConvertLayout 1x1080x1920x16 int8 native -> NHWC_2H32W4C vs memcpy", "BM_ConvertLayoutFromNative",
        "BM_MemcpyTensor", 3.0},
       {"qxrtConvertLayout 1x1080x1920x16 int8 NHWC_2H32W4C -> native vs memcpy", "BM_ConvertLayoutToNative",
        "BM_MemcpyTensor", 3.0},
       {"qxrtConvertEndianness of 64 MiB vs memcpy", "BM_ConvertEndianness", "BM_Memcpy64MiB", 2.0}});
}
