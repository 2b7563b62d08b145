// Timing of SramAllocator::AssignPositions for a second-generation trial of 200 tensors against a
// first-fit allocator built from the allocator's own search and commit over the same widths and
// row-block counts, measured in the same run; the ratio is printed at the end (target at most 4).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// 768 slices of 1024 rows of 8-byte words.
class TrialMarch : public V31Config {
 public:
  TrialMarch() : V31Config(kMarchV3S) {
    slice_num = 768;
    slice_height = 1024;
    slice_group_map.clear();
    for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = width;
  }
};

std::shared_ptr<Tensor> NewFeature(const std::string& name, const T4<uint32_t>& dims, uint32_t layout) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  t->attributes->stage_dim_a = {1, 1, 1, 1};
  return t;
}

// A group that only carries the trial's tensors: never prepared, never tried.
class TrialGroup : public LayerGroup {
 public:
  TrialGroup(const MarchConfig* march, const std::vector<std::shared_ptr<Inst>>& insts)
      : LayerGroup(march, nullptr, nullptr, std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0, 0, "lg", true, 1,
                   {}) {}
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  bool IsGroupTensor(const Tensor*, const layer_group_choices_t&) const override { return false; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }
};

// 200 features 2, 4 or 8 slices wide (NCHW_16N, NHWC_32C, NHWC_64C) of 1 to 40 row blocks, each
// conflicting with about one in twenty of the others; slices shared.
struct Trial {
  Trial()
      : insts{MakeReorderInst("op", NewFeature("op_in", {1, 1, 1, 16}, LAYOUT_NHWC_32C),
                              NewFeature("op_out", {1, 1, 1, 16}, LAYOUT_NHWC_32C))},
        group(&march, insts),
        allocator(MakeSramAllocator(&march)),
        work(MakeSramAllocator(&march)) {
    std::mt19937 random(84);
    const auto pick = [&random](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
    const uint32_t layouts[] = {LAYOUT_NCHW_16N, LAYOUT_NHWC_32C, LAYOUT_NHWC_64C};
    const uint32_t widths[] = {2, 4, 8};
    for (uint32_t i = 0; i < 200; ++i) {
      const uint32_t kind = pick(3);
      const uint32_t row_blocks = 1 + pick(40);
      // One row block of a w-slice tensor: 16 rows of w x 8 bytes.
      const uint32_t bytes = row_blocks * 16 * widths[kind] * 8;
      auto t = NewFeature("t" + std::to_string(i), {1, 1, 1, bytes}, layouts[kind]);
      group.repr_tensors_.push_back(t.get());
      min_dims[t.get()] = t->GetRealDim();
      speeds[t.get()] = 0;
      shapes.push_back({widths[kind], row_blocks});
      tensors.push_back(std::move(t));
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
      for (size_t j = i + 1; j < tensors.size(); ++j) {
        if (pick(20) != 0) continue;
        group.conflicts_[tensors[i].get()].insert(tensors[j].get());
        group.conflicts_[tensors[j].get()].insert(tensors[i].get());
      }
    }
    choices.shared = 1;
  }

  struct Shape {
    uint32_t width;
    uint32_t row_blocks;
  };
  TrialMarch march;
  std::vector<std::shared_ptr<Inst>> insts;
  TrialGroup group;
  std::shared_ptr<SramAllocator> allocator;  ///< empty
  std::shared_ptr<SramAllocator> work;
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<Shape> shapes;
  layer_group_choices_t choices;
  MinAllocatedDimMap min_dims;
  RoiHSpeedMap speeds;
};

void BM_AssignPositions(benchmark::State& state) {
  Trial trial;
  for (auto _ : state) {
    trial.work->CopyStateFrom(*trial.allocator);
    MinAllocatedDimMap min_dims = trial.min_dims;
    const TensorSramAllocationMap result =
        trial.work->AssignPositions(trial.group, trial.choices, min_dims, trial.speeds, false);
    if (result.size() != trial.tensors.size()) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AssignPositions)->Unit(benchmark::kMicrosecond);

// The same tensors placed one after the other, in list order, at the lowest slice group of their
// width with enough free row blocks above the taken ones: the allocator's own occupancy, search
// and commit, and one allocation record per tensor, without requests, groups or sharing.
void BM_FirstFit(benchmark::State& state) {
  Trial trial;
  const MarchConfig& march = trial.march;
  const SramRange all(1, march.slice_height, 0, march.slice_num);
  const uint32_t rows_per_block = march.slice_height / 64;
  for (auto _ : state) {
    trial.work->CopyStateFrom(*trial.allocator);
    TensorSramAllocationMap result;
    for (size_t i = 0; i < trial.tensors.size(); ++i) {
      const Tensor* t = trial.tensors[i].get();
      const Trial::Shape& shape = trial.shapes[i];
      const SramPosition p = trial.work->FindRowBlockRun(all, shape.row_blocks, shape.width, -1);
      if (!p.IsValid()) std::abort();
      const uint32_t row_block = static_cast<uint32_t>(p.slice_offset) / rows_per_block;
      // The free blocks may run on into the next slice group.
      const uint32_t groups = (row_block + shape.row_blocks + 63) / 64;
      SramGroupPlacement placement(&march, {t}, t->GetRealDim());
      placement.start_slice = placement.first_slice = p.slice_id;
      placement.slice_offset = 0;
      placement.group_count = static_cast<int32_t>(groups);
      placement.size = static_cast<int32_t>(groups * march.slice_height);
      placement.row_block_begin = static_cast<int32_t>(row_block);
      placement.row_block_count = static_cast<int32_t>(shape.row_blocks);
      if (!trial.work->CommitPlacement(std::move(placement))) std::abort();
      TensorSramAllocation& a = result[t];
      a.sram_ranges.push_back(SramRange(shape.width, march.slice_height, static_cast<uint32_t>(p.slice_id), groups));
      a.sram_positions.push_back(p);
      a.allocated_dim = t->GetRealDim();
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FirstFit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"AssignPositions of 200 tensors / a first-fit allocator", "BM_AssignPositions", "BM_FirstFit", 4.0}});
}
