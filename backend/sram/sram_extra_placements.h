// The second generation's SRAM placements outside the general position assignment: the tensors
// of a convolution shared between the two convolution units (two halves of one run of slices) and
// the whole allocation of a single broadcast convolution, with the tests they share.
#pragma once

#include <cstdint>

#include "backend/sram_allocator.h"

namespace qxdk {

class Inst;
class Tensor;

/// Places the one tensor of `group`, whose request is marked as a shared convolution's, as two
/// halves of one run of slices behind `spare_rows` slice-group rows (twice for ping-pong). Empty
/// when there is no room or the halves would not save SRAM.
TensorSramAllocationMap PlaceSharedConvTensor(SramAllocator& allocator, const SramTensorList& group,
                                              const TensorSramInfoMap& infos, bool from_bottom, int32_t spare_rows);

/// Whether `allocation` (one range, one position) is cut into two equal halves on a slice-group
/// boundary, with its data from the range's first row.
bool IsHalvedAllocation(const SramAllocator& allocator, const TensorSramAllocation& allocation);

/// The last input of `inst` that is a weight mask, or null.
Tensor* GetWeightMaskInput(const Inst& inst);

}  // namespace qxdk
