// What the trial tests share: a first-generation group whose tile requirements a test scripts,
// and an allocator that records the calls a trial makes (clones and position assignments) and
// may answer them from a script.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/tests/layer_group_fixture.h"
#include "backend/sram_allocator.h"
#include "common/layout_helpers.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk::testing {

/// What a RecordingAllocator and all its clones saw, in call order.
struct AllocatorLog {
  int clones = 0;
  /// The extents each AssignPositions call was asked for.
  std::vector<LgPeakMap> assigned;
  /// The speeds each AssignPositions call was given.
  std::vector<RoiHSpeedMap> speeds;
};

/// The first generation's allocator, counting into a log shared with its clones. AssignPositions
/// answers from `assign` when it is set, else places for real.
class RecordingAllocator : public Q7SramAllocator {
 public:
  using AssignScript = std::function<TensorSramAllocationMap(RecordingAllocator&, const LayerGroup&,
                                                             MinAllocatedDimMap&, const RoiHSpeedMap&)>;

  RecordingAllocator(const MarchConfig* march, std::shared_ptr<AllocatorLog> log)
      : Q7SramAllocator(march), log(std::move(log)) {}

  std::shared_ptr<SramAllocator> Clone() const override {
    ++log->clones;
    return std::make_shared<RecordingAllocator>(*this);
  }
  TensorSramAllocationMap AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                          MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                          bool verbose) override {
    log->assigned.push_back(min_dims);
    log->speeds.push_back(speeds);
    if (assign) return assign(*this, group, min_dims, speeds);
    return Q7SramAllocator::AssignPositions(group, choices, min_dims, speeds, verbose);
  }

  std::shared_ptr<AllocatorLog> log;
  AssignScript assign;
};

/// The requirements of one tile, as a script gives them.
using TileScript = std::function<TileRequirements(const layer_group_choices_t&, const T4<uint32_t>& tile)>;

/// A prepared first-generation group whose CollectTileRequirements answers from `tiles` and records
/// the tiles asked for.
class ScriptedTileGroup : public Q7LayerGroup {
 public:
  ScriptedTileGroup(const LgModel& model, uint32_t first, uint32_t last, std::shared_ptr<SramAllocator> allocator)
      : Q7LayerGroup(model.march.get(), nullptr, std::move(allocator), model.run_info, nullptr, model.insts, first,
                     last, "lg", true, 1, {}) {}

  TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                           const T4<uint32_t>& tile) const override {
    asked.push_back(tile);
    return tiles(choices, tile);
  }

  /// Every tile asked for is asked of the script, so that `asked` is the walk itself.
  const TileRequirements& TileRequirementsOf(const layer_group_choices_t& choices, const T4<uint32_t>& tile,
                                             TileRequirements& scratch) const override {
    scratch = CollectTileRequirements(choices, tile);
    return scratch;
  }

  /// The script, not the outputs' shapes, says which splitting numbers fail.
  status_t OddSplittingStatus(const T4<uint32_t>&) const override { return SUCCESS; }

  /// Scripted tiles are no instruction's own regions, so the code over them cannot be measured
  /// against the rings; the trial tests of the measure use a group of real tiles.
  bool TileCodeFitsItsRings(TryAllocationResult&) override { return true; }

  TileScript tiles;
  /// The tiles asked for, in call order.
  mutable std::vector<T4<uint32_t>> asked;
};

/// Rows [begin, end) of every channel, column and image of `tensor`.
inline Roi Rows(const Tensor* tensor, int32_t begin, int32_t end) {
  const T4<uint32_t>& dims = tensor->real_dim;
  return Roi({0, begin, 0, 0}, {dims.n, static_cast<uint32_t>(end - begin), dims.w, dims.c});
}

/// Lays `tensor` out as the first generation keeps it: NHWC in blocks of 32 channels (int32 biases
/// in blocks of 8), every alignment and its split unit one block.
inline void LayOutForQ7(Tensor& tensor) {
  tensor.attributes->layout = tensor.IsBias() ? LAYOUT_NCHW_8C : LAYOUT_NHWC_32C;
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.attributes->layout);
  tensor.attributes->min_loadstore_alignment = block;
  tensor.attributes->min_sram_layout_alignment = block;
  tensor.attributes->stage_dim_a = block;  // the split unit
}

/// LayOutForQ7 for every operand of `insts`.
inline void LayOutForQ7(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) LayOutForQ7(*inst->GetInputOutput(i));
  }
}

/// The record of `tile` in which every feature and SRAM buffer operand of `insts` takes its share of the rows (its
/// height cut into `sn.h` equal parts, the last taking what is left) and every other operand is
/// whole; each SRAM extent is its region's.
inline TileRequirements EvenHTiles(const std::vector<std::shared_ptr<Inst>>& insts, const layer_group_choices_t& c,
                                   const T4<uint32_t>& tile) {
  TileRequirements r;
  r.sn = c.sn;
  r.tile_index = tile;
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      const int32_t height = static_cast<int32_t>(t->real_dim.h);
      Roi roi = Rows(t, 0, height);
      if (t->IsFeature() || t->IsSramBuffer()) {
        const int32_t step = (height + static_cast<int32_t>(c.sn.h) - 1) / static_cast<int32_t>(c.sn.h);
        const int32_t begin = std::min(height, static_cast<int32_t>(tile.h) * step);
        roi = Rows(t, begin, std::min(height, begin + step));
      }
      r.touching_rois[t] = roi;
      r.using_rois[t] = roi;
      r.sram_dims[t] = roi.size;
    }
  }
  return r;
}

}  // namespace qxdk::testing
