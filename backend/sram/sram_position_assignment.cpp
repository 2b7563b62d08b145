// Position assignment: every tensor of one trial placed group by group, and the second
// generation's allocation of the single broadcast convolution mode.
#include "backend/sram/sram_position_assignment.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "backend/sram/sram_requests.h"
#include "backend/sram/sram_sharing.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// A placement refers to tenant numbers; a trial with more tensors than there are numbers
// cannot be placed.
constexpr size_t kMaxTrialTensors = SramAllocator::kMaxPlacements;

// The two switches of the position assignment travel in the choices' spare fields.
bool AlignToEnd(const layer_group_choices_t& choices) { return choices.spare_flag_b != 0; }
int32_t SpareRows(const layer_group_choices_t& choices) { return static_cast<int32_t>(choices.spare_value); }

uint32_t DivCeil(uint64_t value, uint64_t divisor) {
  return CheckedCast<uint32_t, uint64_t>((value + divisor - 1) / divisor);
}

// Places the final groups in order; false when one does not fit. With align-to-end only the
// first group gets spare rows (at least one).
bool PlaceFinalGroups(SramAllocator& allocator, const LayerGroup& group, const std::vector<SramTensorList>& groups,
                      const TensorSramInfoMap& infos, const layer_group_choices_t& choices,
                      TensorSramAllocationMap& result) {
  const bool align_to_end = AlignToEnd(choices);
  int32_t spare_rows = SpareRows(choices) != 0 ? SpareRows(choices) : (align_to_end ? 1 : 0);
  for (const SramTensorList& final_group : groups) {
    TensorSramAllocationMap placed =
        PlaceTensorGroup(allocator, final_group, infos, TakesFirstFit(group), spare_rows, align_to_end);
    if (align_to_end) spare_rows = 0;
    if (placed.empty()) return false;
    result.merge(placed);  // an entry already present is kept
  }
  return true;
}

void CheckFirstOffsetsUnset(const TensorSramAllocationMap& result) {
  for (const auto& [tensor, allocation] : result) {
    if (allocation.first_h_offset != 0) QXDK_INTERNAL_ERROR("this field should be left zero at this time");
  }
}

TensorSramAllocation AllocationOf(const TensorSramInfo& info, const SramRange& range, const SramPosition& position,
                                  bool is_group_tensor) {
  TensorSramAllocation allocation;
  allocation.sram_ranges = {range};
  allocation.sram_positions = {position};
  allocation.allocated_dim = info.allocated_dim;
  allocation.w_bloat_size = info.w_bloat_size;
  allocation.roi_h_speed = info.roi_h_speed;
  allocation.is_group_tensor = is_group_tensor;
  allocation.shares_slices = true;
  return allocation;
}

SramGroupPlacement PlacementAt(const SramAllocator& allocator, const TensorSramInfo& info, uint32_t first_slice,
                               uint32_t row_block_begin, uint32_t row_blocks, uint32_t groups, bool circular,
                               int32_t ping_pong_index) {
  SramGroupPlacement placement(allocator.march_config, ToVectorOrSingle(info), info.allocated_dim);
  placement.start_slice = static_cast<int32_t>(first_slice);
  placement.slice_offset = 0;
  placement.size = CheckedCast<int32_t, uint64_t>(uint64_t{groups} * allocator.march_config->slice_height);
  placement.group_count = static_cast<int32_t>(groups);
  placement.first_slice = static_cast<int32_t>(first_slice);
  placement.row_block_begin = static_cast<int32_t>(row_block_begin);
  placement.row_block_count = static_cast<int32_t>(row_blocks);
  placement.circular = circular;
  placement.ping_pong_index = ping_pong_index;
  return placement;
}

// A load- or store-buffer placeholder takes one whole slice-group row of its own.
TensorSramAllocationMap PlacePlaceholder(SramAllocator& allocator, const SramTensorList& group,
                                         const TensorSramInfoMap& infos, bool first_fit) {
  const MarchConfig& march = *allocator.march_config;
  if (group.size() != 1) QXDK_INTERNAL_ERROR();
  const Tensor* tensor = group.front();
  const TensorSramInfo& info = infos.at(tensor);
  const uint32_t width = TensorBlockUnits(*tensor, march);
  const uint32_t start = allocator.FindFreeSlices(width, march.slice_group_map.at(width), first_fit);
  if (start == SramAllocator::kNoFreeSlices) return {};
  const SramRange range(width, march.slice_height, start, 1);
  const SramPosition position(static_cast<int32_t>(start), 0);
  if (!range.IsValid(&march) || !position.IsValid(&march)) QXDK_INTERNAL_ERROR();
  TensorSramAllocationMap result;
  result[tensor] = AllocationOf(info, range, position, true);
  if (!allocator.CommitPlacement(PlacementAt(allocator, info, start, 0, 64, 1, true, 0))) return {};
  return result;
}

}  // namespace

TensorSramAllocationMap PlaceTensorGroup(SramAllocator& allocator, const SramTensorList& group,
                                         const TensorSramInfoMap& infos, bool first_fit, int32_t spare_rows,
                                         bool align_to_end) {
  const MarchConfig& march = *allocator.march_config;
  const uint32_t rows_per_block = march.slice_height / 64;
  std::map<uint32_t, SramTensorList, std::greater<>> buckets;
  for (const Tensor* tensor : group) buckets[TensorBlockUnits(*tensor, march)].push_back(tensor);
  if (buckets.empty()) return {};
  const SramTensorList& widest = buckets.begin()->second;
  const Tensor* first = widest.front();
  const TensorSramInfo& first_info = infos.at(first);
  if (first_info.is_load_buffer || first_info.is_store_buffer)
    return PlacePlaceholder(allocator, group, infos, first_fit);

  TensorSramAllocationMap result = allocator.PlaceGroupInFreeSlices(widest, infos, first_fit, spare_rows, align_to_end);
  if (result.empty()) return {};

  // The block: every slice the widest tensors cover, as whole rows of single slices.
  uint32_t low = std::numeric_limits<uint32_t>::max();
  uint32_t high = 0;
  for (const auto& [tensor, allocation] : result) {
    for (const SramRange& range : allocation.sram_ranges) {
      if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR();
      low = std::min<uint32_t>(low, range.slice_id);
      high = std::max(high, range.GetLastSlice());
    }
  }
  SramRange block(1, march.slice_height, low, high - low + 1);
  const uint32_t block_alignment = march.slice_group_map.at(TensorBlockUnits(*first, march));

  SramTensorList placed = widest;
  for (auto bucket = std::next(buckets.begin()); bucket != buckets.end(); ++bucket) {
    for (const Tensor* tensor : bucket->second) {
      const TensorSramInfo& info = infos.at(tensor);
      const uint32_t width = TensorBlockUnits(*tensor, march);
      // The run is searched in groups of every slice the tensor takes: a group as narrow as the
      // start alignment alone (4 slices on the first generation) would leave the tensor's other
      // slices unchecked, and a wider tensor could land on rows taken there.
      const uint32_t search_width = std::max(width, march.slice_group_map.at(width));
      const uint32_t need = std::max<uint32_t>(
          1,
          allocator.ComputeRowBlocks(tensor, info.allocated_dim, false, info.extra_rows, info.power_of_two_rows).need);

      SramPosition position = allocator.FindRowBlockRun(block, need, search_width, -1);
      while (!position.IsValid()) {
        // No room left in the block: move it, with everything placed so far, to a free run one
        // width longer.
        allocator.ReleaseTensors(placed);
        const uint32_t covered =
            DivCeil(uint64_t{block.slice_offset} + block.size, block.slice_height) * block.slice_width;
        if (!allocator.AreSlicesFree(block.slice_id, covered)) QXDK_INTERNAL_ERROR();
        const uint32_t start = allocator.FindFreeSlices(covered + width, block_alignment, first_fit);
        if (start == SramAllocator::kNoFreeSlices) return {};
        const SramRange moved(1, march.slice_height, start, covered + width);
        if (!moved.IsValid(&march)) return {};
        const int64_t shift = int64_t{start} - block.slice_id;
        block = moved;
        for (auto& [placed_tensor, allocation] : result) {
          for (SramRange& range : allocation.sram_ranges) {
            range.slice_id = CheckedCast<uint16_t, int64_t>(range.slice_id + shift);
          }
          for (SramPosition& p : allocation.sram_positions) {
            p.slice_id = CheckedCast<int32_t, int64_t>(p.slice_id + shift);
          }
        }
        for (const auto& [placed_tensor, allocation] : result) {
          const TensorSramInfo& placed_info = infos.at(placed_tensor);
          if (!placed_info.is_repr) continue;
          if (allocation.sram_ranges.size() != allocation.sram_positions.size() || allocation.sram_ranges.size() > 2) {
            QXDK_INTERNAL_ERROR();
          }
          const uint32_t placed_width = TensorBlockUnits(*placed_tensor, march);
          const uint32_t placed_need = allocator
                                           .ComputeRowBlocks(placed_tensor, placed_info.allocated_dim, false,
                                                             placed_info.extra_rows, placed_info.power_of_two_rows)
                                           .need;
          for (size_t n = 0; n < allocation.sram_positions.size(); ++n) {
            const SramPosition& p = allocation.sram_positions[n];
            const uint32_t row_block = static_cast<uint32_t>(DivExactly<int32_t>(p.slice_offset, rows_per_block));
            const uint32_t groups = DivCeil(uint64_t{placed_need} + row_block, 64);
            const uint32_t x = static_cast<uint32_t>(p.slice_id);
            if (!SramRange(placed_width, march.slice_height, x, groups).IsValid(&march)) QXDK_INTERNAL_ERROR();
            if (!allocator.CommitPlacement(PlacementAt(allocator, placed_info, x, row_block, placed_need, groups, false,
                                                       static_cast<int32_t>(n)))) {
              return {};
            }
          }
        }
        position = allocator.FindRowBlockRun(block, need, search_width, -1);
      }

      if (!position.IsInSramRange(block)) QXDK_INTERNAL_ERROR();
      const uint32_t row_block = static_cast<uint32_t>(DivExactly<int32_t>(position.slice_offset, rows_per_block));
      const uint32_t groups = DivCeil(uint64_t{row_block} + need, 64);
      const uint32_t x = static_cast<uint32_t>(position.slice_id);
      const SramRange range(width, march.slice_height, x, groups);
      if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR();
      for (const Tensor* member : ToVectorOrSingle(info)) {
        const TensorSramInfo& member_info = infos.at(member);
        result[member] = AllocationOf(member_info, range, position, member_info.is_group_tensor);
      }
      if (!allocator.CommitPlacement(PlacementAt(allocator, info, x, row_block, need, groups, false, 0))) return {};
      placed.push_back(tensor);
    }
  }
  if (placed.size() != group.size()) QXDK_INTERNAL_ERROR();
  return result;
}

void ReconcileMinAllocatedDims(MinAllocatedDimMap& min_dims, const TensorSramInfoMap& infos,
                               const layer_group_choices_t& choices) {
  for (const auto& [tensor, info] : infos) {
    T4<uint32_t>& dim = min_dims.at(tensor);
    const T4<uint32_t>& granted = info.allocated_dim;
    if (granted.c != dim.c) QXDK_INTERNAL_ERROR();
    if (granted.w != dim.w) {
      // Only bloating may widen a tensor, and only under shared2.
      if (choices.shared2 != 1 || info.w_bloat_size == 0) QXDK_INTERNAL_ERROR();
      dim.w = granted.w;
    }
    if (granted.n != dim.n || granted.h != dim.h) QXDK_INTERNAL_ERROR();
  }
}

TensorSramAllocationMap SramAllocator::AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                                       MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                       bool verbose) {
  SramTensorList tensors = group.repr_tensors_;
  if (choices.load_store_buffer == 0) DropBufferPlaceholders(tensors, group);
  if (tensors.size() > kMaxTrialTensors) return {};
  TensorSramInfoMap infos;
  if (!BuildTensorSramInfos(infos, group, tensors, choices, min_dims, speeds)) return {};
  SharedSliceMap shared;
  if (choices.shared != 0 && choices.slide_window == 0) ShareSlices(*this, shared, tensors, infos, group, choices);
  TensorSramAllocationMap result;
  if (!PlaceFinalGroups(*this, group, AllocateGroups(group, choices, tensors, infos, verbose), infos, choices,
                        result)) {
    return {};
  }
  ReconcileMinAllocatedDims(min_dims, infos, choices);
  if (!shared.empty()) CopySharedAllocations(result, shared, group);
  CheckFirstOffsetsUnset(result);
  return result;
}

TensorSramAllocationMap Q7SramAllocator::AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                                         MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                         bool verbose) {
  if (choices.slide_window != 0) QXDK_INTERNAL_ERROR("should not enable slide window");
  if (choices.load_store_buffer != 0) QXDK_INTERNAL_ERROR("should not enable load/store buffer");
  SramTensorList tensors = group.repr_tensors_;
  TensorSramInfoMap infos;
  if (!BuildTensorSramInfos(infos, group, tensors, choices, min_dims, speeds)) return {};
  SharedSliceMap shared;
  if (choices.shared != 0) ShareSlices(*this, shared, tensors, infos, group, choices);
  // Counted after sharing, which takes the tensors that borrow a place out of the list.
  if (tensors.size() > kMaxTrialTensors) return {};
  TensorSramAllocationMap result;
  if (!PlaceFinalGroups(*this, group, AllocateGroups(group, choices, tensors, infos, verbose), infos, choices,
                        result)) {
    return {};
  }
  ReconcileMinAllocatedDims(min_dims, infos, choices);
  if (!shared.empty()) CopySharedAllocations(result, shared, group);
  CheckFirstOffsetsUnset(result);
  return result;
}

TensorSramAllocationMap V31SramAllocator::AssignPositions(const LayerGroup& group, const layer_group_choices_t& choices,
                                                          MinAllocatedDimMap& min_dims, const RoiHSpeedMap& speeds,
                                                          bool verbose) {
  SramTensorList tensors = group.repr_tensors_;
  if (choices.load_store_buffer == 0) DropBufferPlaceholders(tensors, group);
  if ((group.flags_ & kLgFlagGlobalPooling) != 0) {
    // The partial-sum root of a split global pooling is placed by the special-tensor step unless
    // the trial gave it an extent of its own.
    for (const auto& inst : group.insts_) {
      if (!inst->IsGlobalPooling()) continue;
      const Tensor* root = inst->GetOutput()->attributes->temp_tensor.get();
      if (root == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
      if (min_dims.count(root) != 0) continue;
      const auto it = std::find(tensors.begin(), tensors.end(), root);
      if (it == tensors.end())
        QXDK_INTERNAL_ERROR("temporary partial sum root tensor is not repr tensor to be allocated?");
      tensors.erase(it);
    }
  }
  if (tensors.size() > kMaxTrialTensors) return {};
  TensorSramInfoMap infos;
  if (!BuildTensorSramInfos(infos, group, tensors, choices, min_dims, speeds)) return {};
  if (choices.share_conv_fin != 0 && choices.sn.c == 1) {
    for (const auto& inst : group.insts_) {
      if (inst->GetType() != CONV) continue;
      const uint32_t count = inst->GetInputOutputNumber();
      for (uint32_t i = 1; i < count; ++i) {
        const auto it = infos.find(inst->GetInputOutput(i));
        if (it != infos.end() && it->second.in_place_group == nullptr) it->second.is_shared_conv_output = true;
      }
    }
  }
  TensorSramAllocationMap result;
  if (!PlaceFinalGroups(*this, group, AllocateGroups(group, choices, tensors, infos, verbose), infos, choices,
                        result)) {
    return {};
  }
  CheckFirstOffsetsUnset(result);
  return result;
}

}  // namespace qxdk
