// The second revision's resizer keeps the slice group of its last output block from one RoiResize
// to the next, and touches the block at that group of the next resize's output range before it
// writes: a resize whose input starts there has its input overwritten while it reads it.
#pragma once

#include <cstdint>

#include "isa/binst.h"

namespace qxdk {

class MarchConfig;

/// Walks `insts` in issue order from `left_slice`, the slice group left by the resize before them
/// (0 at the start of a run). A RoiResize whose input's first block lies at that group of its
/// output range gets its output range described from its first output block back by that many
/// groups, with the same end, so that the block touched is its own first output block; a range
/// whose output wraps, or that the fields cannot describe, is kept. Where the range cannot start
/// that far back, the resize before it in `insts` (whose output does not wrap) gets its range
/// described back by one group more at a time, so that it leaves a later group, until the block
/// touched is clear of the input and the earlier resize stays clear of its own. `left_slice` ends
/// as the group left by the last resize. Instructions of other chips are passed over.
void KeepResizeInputsClearOfLeftSlice(const MarchConfig& march, BInstList& insts, uint32_t& left_slice);

}  // namespace qxdk
