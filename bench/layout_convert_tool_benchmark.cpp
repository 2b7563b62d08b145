// qxdk-layout-convert's conversion of a 1x1080x1920x32 int8 tensor into NHCW_32C beside the
// runtime's qxrtConvertLayout alone on the same tensor.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "bench/ratio_main.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_convert.h"
#include "tools/layout_convert/layout_convert.h"

namespace {

constexpr uint32_t kN = 1, kH = 1080, kW = 1920, kC = 32;

const std::vector<uint8_t>& Tensor() {
  static const std::vector<uint8_t> tensor = [] {
    std::vector<uint8_t> t(size_t{kN} * kH * kW * kC);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    return t;
  }();
  return tensor;
}

void BM_ToolConversion(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qxdk::LayoutConvertJob job;
    job.src_dims = job.dst_dims = qxdk::T4<uint32_t>(kN, kH, kW, kC);
    job.src_layout = LAYOUT_NHWC_NATIVE;
    job.dst_layout = LAYOUT_NHCW_32C;
    job.data.assign(Tensor().begin(), Tensor().end());
    state.ResumeTiming();
    benchmark::DoNotOptimize(qxdk::ConvertLayoutData(job));
  }
}

void BM_RuntimeConversion(benchmark::State& state) {
  std::vector<uint8_t> out(Tensor().size());
  for (auto _ : state) {
    if (qxrtConvertLayout(out.data(), LAYOUT_NHCW_32C, Tensor().data(), LAYOUT_NHWC_NATIVE, ELEMENT_TYPE_INT8, 0,
                          {static_cast<int32_t>(kN), static_cast<int32_t>(kH), static_cast<int32_t>(kW),
                           static_cast<int32_t>(kC)}) != 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ToolConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeConversion)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Large blocks stay with the process once freed, so that both sides write memory the process
  // already holds: what is compared is the work on the tensor, not the kernel's supply of pages.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"tool conversion into NHCW_32C / qxrtConvertLayout alone", "BM_ToolConversion", "BM_RuntimeConversion", 1.5}});
}
