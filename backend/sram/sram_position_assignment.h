// Position assignment: the steps by which every tensor of one trial is placed, one final group
// after the other, and the extents the trial's map takes from the placed requests.
#pragma once

#include <cstdint>

#include "backend/sram_allocator.h"

namespace qxdk {

struct layer_group_choices_t;

/// Places one final group: its widest tensors as one block (PlaceGroupInFreeSlices), each
/// narrower tensor in free row blocks inside the block, which moves to a run of free slices one
/// width longer when no room is left; a load- or store-buffer placeholder takes one whole
/// slice-group row. Empty when the group does not fit; what was committed before stays.
TensorSramAllocationMap PlaceTensorGroup(SramAllocator& allocator, const SramTensorList& group,
                                         const TensorSramInfoMap& infos, bool first_fit, int32_t spare_rows,
                                         bool align_to_end);

/// Checks every request against the trial's extent and gives the extent the W that bloating
/// added (allowed only under `shared2`); other differences are internal errors.
void ReconcileMinAllocatedDims(MinAllocatedDimMap& min_dims, const TensorSramInfoMap& infos,
                               const layer_group_choices_t& choices);

}  // namespace qxdk
