// The SRAM ranges a tensor occupies for an instruction, and the slice intervals each operand of
// an instruction touches, which the scheduler compares to find overlapping SRAM use.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sram_range.h"
#include "inst/layer_group_sram_views.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// The ranges `tensor` occupies for `inst`, each valid for `march`; empty for a tensor outside
/// SRAM.
std::vector<SramRange> GetTensorSramRanges(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// Adds to `sets` (sized to the operand count by the caller) the slice intervals of every operand
/// of `inst` that lives in SRAM; returns the operand count. For a bundle the caller applies it to
/// each inner instruction with the same sets.
uint32_t CollectTouchedSramSlices(TouchedSliceSets& sets, const MarchConfig& march, const Inst& inst);

}  // namespace qxdk
