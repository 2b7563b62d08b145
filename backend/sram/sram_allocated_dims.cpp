// The allocation map of an allocator: per placed in-place group the ranges, the positions where
// its data begins and the allocated dim of its representative, in placement order.
#include <algorithm>

#include "backend/sram_allocator.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The generations differ in the row a position starts at and in whether a second range of a
// tensor must be its second buffer. With `only`, the map holds that representative's entry alone.
TensorSramAllocationMap BuildAllocationMap(const SramAllocator& allocator, bool second_generation,
                                           const Tensor* only = nullptr) {
  const MarchConfig& march = *allocator.march_config;
  TensorSramAllocationMap map;
  for (const SramGroupPlacement& p : allocator.placements) {
    if (p.tensors.empty() || (only != nullptr && p.tensors.back() != only)) continue;
    if (p.allocated_dims.size() != p.tensors.size()) QXDK_INTERNAL_ERROR("each tensor has a allocated dim");
    const Tensor* repr = p.tensors.back();
    const SramRange range = allocator.PlacementRange(p);
    const int32_t y = second_generation ? p.slice_offset
                                        : static_cast<int32_t>(march.slice_height / 64 * uint32_t(p.row_block_begin));
    const SramPosition position(p.first_slice, y);
    auto found = map.find(repr);
    if (found == map.end()) {
      if (p.ping_pong_index != 0) QXDK_INTERNAL_ERROR();
      TensorSramAllocation& entry = map[repr];
      entry.sram_ranges.push_back(range);
      entry.sram_positions.push_back(position);
      entry.allocated_dim = p.allocated_dims.back();
      continue;
    }
    if (!second_generation && p.ping_pong_index == 0) {
      QXDK_INTERNAL_ERROR("No pingpong but has more than one sram range and position?");
    }
    found->second.sram_ranges.push_back(range);
    found->second.sram_positions.push_back(position);
    found->second.allocated_dim = p.allocated_dims.back();
  }
  return map;
}

}  // namespace

SramRange SramAllocator::PlacementRange(const SramGroupPlacement& p) const {
  SramRange range;
  range.size = static_cast<uint32_t>(p.size);
  range.slice_id = CheckedCast<uint16_t>(p.start_slice);
  range.slice_offset = CheckedCast<uint16_t>(p.slice_offset);
  range.slice_height = CheckedCast<uint16_t>(march_config->slice_height);
  range.slice_width = CheckedCast<uint8_t>(p.GetGroupWidth());
  range.circular = p.circular ? 1 : 0;
  QXDK_ASSERT(range.IsValid(nullptr));
  return range;
}

TensorSramAllocationMap SramAllocator::ComputeAllocatedDims() const { return BuildAllocationMap(*this, false); }

TensorSramAllocationMap SramAllocator::ComputeAllocatedDimsOf(const Tensor* tensor) const {
  return BuildAllocationMap(*this, false, tensor);
}

bool SramAllocator::IsAllocationMapKey(const Tensor* tensor) const {
  // The map is keyed by the representative of each placement that holds tensors, on both
  // generations.
  return std::any_of(placements.begin(), placements.end(), [tensor](const SramGroupPlacement& p) {
    return !p.tensors.empty() && p.tensors.back() == tensor;
  });
}

TensorSramAllocationMap V31SramAllocator::ComputeAllocatedDims() const { return BuildAllocationMap(*this, true); }

TensorSramAllocationMap V31SramAllocator::ComputeAllocatedDimsOf(const Tensor* tensor) const {
  return BuildAllocationMap(*this, true, tensor);
}

}  // namespace qxdk
