// The reference executor of DDR writes beside the layout conversion it runs: a 1x256x256x64 int8
// constant in NHWC_4W16C, padded nowhere, written whole. The conversion is a blocked copy built
// here, the same one for both sides, so the ratio is what the executor adds around it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "compiler/debug/ddr_write_executor.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"

namespace {

using qxdk::T4;

constexpr uint32_t kLayout = 135;  // NHWC_4W16C
const T4<uint32_t> kDims{1, 256, 256, 64};

// Native NHWC into blocks of 4 columns x 16 channels, blocks in NHWC order; one byte per element.
int32_t BlockedCopy(void* dst, uint32_t layout, const void* src, uint32_t, const T4<uint32_t>& dims,
                    const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  const T4<uint32_t> block = qxdk::GetLayoutBlockShape(layout);
  const T4<uint32_t> stride = qxdk::GetLayoutByteStrides(qxdk::GetLayoutOrderType(layout), block, dims, 8);
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  for (uint32_t n = begin.n; n < begin.n + size.n; ++n) {
    for (uint32_t h = begin.h; h < begin.h + size.h; ++h) {
      for (uint32_t w = begin.w; w < begin.w + size.w; ++w) {
        const uint64_t row = ((static_cast<uint64_t>(n) * dims.h + h) * dims.w + w) * dims.c;
        const uint64_t outer = static_cast<uint64_t>(stride.n) * n + static_cast<uint64_t>(stride.h) * h +
                               static_cast<uint64_t>(stride.w) * (w / block.w);
        for (uint32_t c = begin.c; c < begin.c + size.c; c += block.c) {
          std::memcpy(out + outer + static_cast<uint64_t>(stride.c) * (c / block.c) + (w % block.w) * block.c,
                      in + row + c, block.c);
        }
      }
    }
  }
  return 0;
}

struct Fixture {
  std::shared_ptr<qxdk::Tensor> tensor;
  std::vector<int8_t> data;
  std::vector<uint8_t> ddr;
  Fixture() {
    tensor = qxdk::Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    tensor->SetDefaultDimVectorMapper(false);
    tensor->SetRealDim(kDims);
    tensor->attributes->layout = kLayout;
    tensor->attributes->ddr_dim = kDims;
    data.resize(kDims.reduceMultiply());
    std::mt19937 gen(7);
    for (auto& v : data) v = static_cast<int8_t>(gen());
    ddr.assign(data.size(), 0);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ExecuteDdrWrite(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    qxdk::ExecuteDdrWrite(*f.tensor, f.data, f.ddr.data(), f.ddr.data() + f.ddr.size(), qxdk::Roi(), &BlockedCopy);
    benchmark::DoNotOptimize(f.ddr.data());
  }
}

void BM_ConversionAlone(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<uint8_t> converted(f.data.size());
  for (auto _ : state) {
    BlockedCopy(converted.data(), kLayout, f.data.data(), ELEMENT_TYPE_INT8, kDims, T4<uint32_t>(0, 0, 0, 0), kDims);
    benchmark::DoNotOptimize(converted.data());
  }
}

BENCHMARK(BM_ExecuteDdrWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversionAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"ExecuteDdrWrite / its layout conversion alone", "BM_ExecuteDdrWrite", "BM_ConversionAlone", 3.0}});
}
