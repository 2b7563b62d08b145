// The tables of a layer group that the SRAM allocator reads, under the names of their roles in
// the allocation. Each is a member the group's analysis already fills.
#pragma once

#include <cstdint>
#include <utility>

#include "backend/layer_group/layer_group.h"

namespace qxdk {

/// Per tensor a run of slices reserved for it: (first slice, count), from the scratch buffers
/// that the first generation's instructions ask for.
inline std::pair<int32_t, int32_t> ReservedSlices(const LayerGroup& group, const Tensor* tensor) {
  const auto it = group.scratch_buffers_.find(tensor);
  if (it == group.scratch_buffers_.end()) return {0, 0};
  return {static_cast<int32_t>(it->second.first), static_cast<int32_t>(it->second.second)};
}

/// Rows added to a tensor's SRAM need: what it needs beyond its region (first generation).
inline int32_t ExtraRows(const LayerGroup& group, const Tensor* tensor) {
  const auto it = group.roi_overrun_.find(tensor);
  return it == group.roi_overrun_.end() ? 0 : static_cast<int32_t>(it->second);
}

/// Whether a tensor's row count is rounded up to a power of two: the inputs of large kernels.
inline bool RoundsRowsToPowerOfTwo(const LayerGroup& group, const Tensor* tensor) {
  return group.large_kernel_conv_inputs_.count(tensor) != 0;
}

/// Whether a tensor may take a copy of another tensor's SRAM place: the internal tensors joined
/// to the group's end through pointwise-style inputs always, those joined through pointwise
/// consumers only while the C splitting number is 1.
inline bool IsShareCandidate(const LayerGroup& group, const Tensor* tensor, bool c_unsplit) {
  return group.chain_pointwise_style_.count(tensor) != 0 || (c_unsplit && group.chain_pointwise_.count(tensor) != 0);
}

/// Whether the group's free-slice searches take the lowest fit instead of the highest: groups at
/// an even position of their chain fill from the bottom, the others from the top, so that
/// neighbouring groups rarely meet.
inline bool TakesFirstFit(const LayerGroup& group) { return group.even_position_; }

}  // namespace qxdk
