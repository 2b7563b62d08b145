// Timing of the feature-data conversion of data work 2 (native order, no padding) of a
// 1x256x256x64 int8 output stored in NHCW_8W4C with valid C 61, against the whole-tensor layout
// conversion plus padding removal of the same tensor (the target: within 2 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/layout/feature_data_convert.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/layout_table.h"
#include "runtime/layout/padding.h"

namespace {

// Both timed functions start from the same stored bytes and end with the valid elements in native
// order, one through a single ConvertFeatureData call, the other through an intermediate native
// buffer. Their shapes must stay equal for the ratio to mean anything, so the arrays in
// BM_FeatureDataWork2 have to change together with kAligned and kValid.
constexpr qxrt_nhwc_t kAligned = {1, 256, 256, 64};
constexpr qxrt_nhwc_t kValid = {1, 256, 250, 61};
// One byte per int8 element, padding included: 4,194,304 bytes, of which the valid 256x250x61 part
// is 3,904,000.
constexpr size_t kBytes = size_t{256} * 256 * 64;

// Filled on the first call and shared afterwards; the fixed seed gives every run the same bytes.
const std::vector<uint8_t>& Stored() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBytes);
    std::mt19937 gen(7);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
  }();
  return bytes;
}

void BM_FeatureDataWork2(benchmark::State& state) {
  qxdk::FeatureDataShape s;
  const uint32_t aligned[4] = {1, 256, 256, 64};
  const uint32_t valid[4] = {1, 256, 250, 61};
  std::copy(aligned, aligned + 4, s.aligned);
  std::copy(valid, valid + 4, s.valid);
  s.element_type = ELEMENT_TYPE_INT8;
  s.layout = LAYOUT_NHCW_8W4C;
  s.batch_bytes = kBytes;
  for (auto _ : state) {
    void* data = nullptr;
    if (qxdk::ConvertFeatureData(&data, 1, Stored().data(), s, WORK_MALLOC_NATIVE_NOPADDING) != 0) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(data);
    // The conversion hands back its result through data, so it is released in each iteration, and
    // the release is timed too.
    qxdk::g_qxrt_memory_hook.free_hook(data);
  }
}
BENCHMARK(BM_FeatureDataWork2)->Unit(benchmark::kMillisecond);

void BM_ConvertLayoutAndRemovePadding(benchmark::State& state) {
  std::vector<uint8_t> native(kBytes);
  std::vector<uint8_t> compact(kBytes);
  for (auto _ : state) {
    // Padding is removed from the native copy, so the layout conversion must come first; || skips
    // the removal when that conversion fails.
    if (qxrtConvertLayout(native.data(), LAYOUT_NHWC_NATIVE, Stored().data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, 0,
                          kAligned) != 0 ||
        qxrtRemovePadding(compact.data(), kValid, native.data(), kAligned, ELEMENT_TYPE_INT8) != 0) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(compact.data());
  }
}
BENCHMARK(BM_ConvertLayoutAndRemovePadding)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"feature data work 2 of 1x256x256x64 int8 NHCW_8W4C vs qxrtConvertLayout + qxrtRemovePadding",
        "BM_FeatureDataWork2", "BM_ConvertLayoutAndRemovePadding", 2.0}});
}
