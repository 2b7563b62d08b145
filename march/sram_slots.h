// The used-slot bitset that code generation keeps per function call, and the DDR region kind of a
// tensor that register bookkeeping keys its maps with.
#pragma once

#include <cstdint>
#include <vector>

namespace qxdk {

class Tensor;

/// Marks the slot that starts at `slice` (slot i covers slices i x p to (i + 1) x p - 1) in the
/// bitset words (bit i of word i / 64); -1 marks every slot. The slot count is 32, 48, 64, 96, 128
/// or 192; a slot beyond it throws std::out_of_range, a slice that starts no slot is an internal
/// error.
void SetUsedSlot(int64_t slice, std::vector<uint64_t>* words, uint32_t slot_count, uint32_t slices_per_slot);

/// The DDR region (1 to 6) of a tensor as a register kind; any other value is unreachable code.
int32_t DdrRegionKind(const Tensor& tensor);

}  // namespace qxdk
