// The slice intervals each operand of an instruction touches (over GetTensorSramRanges of
// march/sram_spans.h), which the scheduler compares to find overlapping SRAM use.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sram_range.h"
#include "inst/layer_group_sram_views.h"
#include "march/sram_spans.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// Adds to `sets` (sized to the operand count by the caller) the slice intervals of every operand
/// of `inst` that lives in SRAM; returns the operand count. For a bundle the caller applies it to
/// each inner instruction with the same sets.
uint32_t CollectTouchedSramSlices(TouchedSliceSets& sets, const MarchConfig& march, const Inst& inst);

/// Whether CollectTouchedSramSlices also walks the window of each operand whose range lies within
/// one slice group, and reports an internal error where the slices it took differ; and how many
/// times the two have agreed.
void SetTouchedSramSlicesCrossCheck(bool on);
uint64_t TouchedSramSlicesCrossChecks();

}  // namespace qxdk
