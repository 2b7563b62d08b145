// Phase-2 code generation of a second-generation layer group: the sliding-window tiles are
// generated without fixed SRAM addresses, then scheduled and allocated together.
#pragma once

#include "backend/layer_group.h"

namespace qxdk {

/// The phase-2 road of a second-generation trial (sliding window chosen, no ping-pong broadcast
/// convolution). Raises `peak` to the block analysis's peak dims and writes the outcome into
/// `result`: on success the final instruction list (pre-free stores first), the allocator, the
/// run info, the cycles and the statistics; otherwise `status_code` and `status_set`. Changes
/// only `is_debug_layer_` of `group`.
void GeneratePhase2Code(LayerGroup& group, LayerGroup::TryAllocationResult& result, LgPeakMap& peak, bool debug_layer);

}  // namespace qxdk
