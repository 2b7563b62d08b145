// Timing of 10,000 SramAllocator::AllocateAtCodegen / ReleaseTensors pairs against a plain
// first-fit slice allocator placing and freeing the same widths and row counts, measured in the
// same run; the ratio is printed at the end (target at most 5.5). Both hand back the same
// allocation records.
// It reads 4.8 to 5.1 on a quiet machine: the first-fit loop alone takes 1.08 to 1.17 ms in
// builds of the same code, as its placement in the program moves, and the allocator's pairs some
// 5.4 to 5.5 ms, some 1.5% more since weights look for a free run outside the slices of the
// group before.
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr int kPairs = 10000;
constexpr uint32_t kTensors = 16;
constexpr uint32_t kLive = 8;  // tensors resident at once

// 128 slices of 2048 rows and 32-byte words; the layout gives the slice-group width.
class BenchMarch : public V31Config {
 public:
  BenchMarch() : V31Config(kMarchV31) {
    slice_num = 128;
    slice_height = 2048;
    slice_word = 32;
    pe_num = 1;
    slice_group_map.clear();
    for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = width;
  }
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t) const override {
    return layout == LAYOUT_NHWC_NATIVE ? 1 : layout == LAYOUT_NHCW_NATIVE ? 2 : layout == LAYOUT_NCHW_NATIVE ? 4 : 8;
  }
};

constexpr uint32_t kLayouts[] = {LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_NATIVE, LAYOUT_NCHW_NATIVE, LAYOUT_NCHW_8C};
constexpr uint32_t kWidths[] = {1, 2, 4, 8};

// Tensor i: width kWidths[i % 4], 3 + 7 * i row blocks (up to two slice-group rows).
struct Workload {
  Workload() {
    for (uint32_t i = 0; i < kTensors; ++i) {
      const uint32_t width = kWidths[i % 4];
      blocks.push_back(3 + 7 * i);
      auto tensor = Tensor::Create("t" + std::to_string(i), kTensorFeature, ELEMENT_TYPE_INT8);
      tensor->SetDefaultDimVectorMapper(false);
      tensor->SetRealDimVector({1, 1, 1, blocks.back() * (2048 / 64) * 32 * width});
      tensor->attributes->layout = kLayouts[i % 4];
      tensor->attributes->stage_dim_a = {1, 1, 1, 1};
      TensorAllocInfo info;
      info.tensor = tensor.get();
      info.peak_dim = tensor->GetRealDim();
      info.is_repr = true;
      infos[tensor.get()] = info;
      tensors.push_back(std::move(tensor));
    }
  }
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<uint32_t> blocks;
  TensorAllocInfoMap infos;
};

// Step i places tensor i % 16 and frees the one placed eight steps before.
void BM_AllocateAtCodegen(benchmark::State& state) {
  BenchMarch march;
  Workload work;
  for (auto _ : state) {
    V31SramAllocator allocator(&march);
    TensorSramAllocationMap allocations;
    for (int i = 0; i < kPairs; ++i) {
      const Tensor* placed = work.tensors[i % kTensors].get();
      const Tensor* freed = work.tensors[(i + kLive) % kTensors].get();
      if (!allocator.AllocateAtCodegen(allocations, {placed}, work.infos, {}, false)) std::abort();
      allocator.ReleaseTensors({freed});
      allocations.erase(freed);
    }
    benchmark::DoNotOptimize(allocator.placements.data());
  }
}
BENCHMARK(BM_AllocateAtCodegen)->Unit(benchmark::kMillisecond);

// Whole free slices, lowest aligned fit first: per slice the taken row blocks, per tensor the
// same allocation record the code-generation placement hands back.
class FirstFit {
 public:
  explicit FirstFit(const MarchConfig& march) : march_(march), blocks_(march.slice_num, 0) {}
  bool Place(const Tensor* tensor, uint32_t width, uint32_t blocks, TensorSramAllocationMap& records) {
    const uint32_t groups = (blocks + 63) / 64;
    const uint32_t count = width * groups;
    for (uint32_t s = 0; s + count <= march_.slice_num; s += width) {
      bool free = true;
      for (uint32_t k = 0; k < count && free; ++k) free = blocks_[s + k] == 0;
      if (!free) continue;
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t in_group = std::min<uint32_t>(64, blocks - 64 * g);
        const uint64_t bits = in_group == 64 ? ~uint64_t{0} : (uint64_t{1} << in_group) - 1;
        for (uint32_t k = 0; k < width; ++k) blocks_[s + g * width + k] = bits;
      }
      TensorSramAllocation& record = records[tensor];
      record.sram_ranges.push_back(SramRange(width, march_.slice_height, s, 0, blocks * (march_.slice_height / 64)));
      record.sram_positions.push_back(SramPosition(static_cast<int32_t>(s), 0));
      record.allocated_dim = tensor->GetRealDim();
      return true;
    }
    return false;
  }
  void Free(const Tensor* tensor, TensorSramAllocationMap& records) {
    const auto found = records.find(tensor);
    if (found == records.end()) return;
    const SramRange& range = found->second.sram_ranges[0];
    for (uint32_t s = range.slice_id; s <= range.GetLastSlice(); ++s) blocks_[s] = 0;
    records.erase(found);
  }

 private:
  const MarchConfig& march_;
  std::vector<uint64_t> blocks_;
};

void BM_FirstFit(benchmark::State& state) {
  BenchMarch march;
  Workload work;
  for (auto _ : state) {
    FirstFit allocator(march);
    TensorSramAllocationMap records;
    for (int i = 0; i < kPairs; ++i) {
      const uint32_t placed = i % kTensors;
      const uint32_t freed = (i + kLive) % kTensors;
      if (!allocator.Place(work.tensors[placed].get(), kWidths[placed % 4], work.blocks[placed], records)) {
        std::abort();
      }
      allocator.Free(work.tensors[freed].get(), records);
    }
    benchmark::DoNotOptimize(records.size());
  }
}
BENCHMARK(BM_FirstFit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"10000 AllocateAtCodegen/ReleaseTensors pairs / a first-fit allocator",
                                          "BM_AllocateAtCodegen", "BM_FirstFit", 5.5}});
}
