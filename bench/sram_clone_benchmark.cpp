// Timing of SramAllocator::Clone on a 768-slice allocator holding 256 placements against copying
// the same four vectors by hand, measured in the same run; the ratio is printed at the end
// (target at most 2).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// 768 slices of 2048 rows; every tensor is 4 slices wide.
class CloneMarch : public V31Config {
 public:
  CloneMarch() : V31Config(kMarchV3S) {
    slice_num = 768;
    slice_height = 2048;
    slice_group_map.clear();
    for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = width;
  }
  uint32_t GetBlockSizeInWords(uint32_t, uint32_t) const override { return 4; }
};

struct Setup {
  Setup() : allocator(std::make_shared<V31SramAllocator>(&march)) {
    // 256 placements: three slice groups of 4 slices each, 20 row blocks, at rising rows.
    for (uint32_t i = 0; i < 256; ++i) {
      auto tensor = Tensor::Create("t" + std::to_string(i), kTensorFeature, ELEMENT_TYPE_INT8);
      tensor->SetDefaultDimVectorMapper(false);
      tensor->SetRealDimVector({1, 16, 16, 64});
      tensor->attributes->layout = LAYOUT_NCHW_NATIVE;
      SramGroupPlacement p(&march, {tensor.get()}, tensor->GetRealDim());
      p.start_slice = p.first_slice = static_cast<int32_t>(i % 64 * 12);
      p.slice_offset = 0;
      p.group_count = 3;
      p.size = 3 * 2048;
      p.row_block_begin = static_cast<int32_t>(i / 64 * 20);
      p.row_block_count = 20;
      if (!allocator->CommitPlacement(std::move(p))) std::abort();
      tensors.push_back(std::move(tensor));
    }
  }
  CloneMarch march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Tensor>> tensors;
};

void BM_Clone(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(setup.allocator->Clone());
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);

// The same state copied into fresh vectors, without an allocator object around them.
void BM_CopyVectors(benchmark::State& state) {
  Setup setup;
  const SramAllocator& source = *setup.allocator;
  for (auto _ : state) {
    auto tenants = source.slice_tenants;
    auto blocks = source.slice_row_blocks;
    auto reserved = source.reserved_slice_words();
    auto placements = source.placements;
    benchmark::DoNotOptimize(tenants.data());
    benchmark::DoNotOptimize(blocks.data());
    benchmark::DoNotOptimize(reserved.data());
    benchmark::DoNotOptimize(placements.data());
  }
}
BENCHMARK(BM_CopyVectors)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"Clone of 768 slices and 256 placements / copying the vectors", "BM_Clone", "BM_CopyVectors", 2.0}});
}
