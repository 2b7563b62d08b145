// Slice sharing: tensors of a layer group that never conflict are given one SRAM place between
// them. Before the final groups are built the largest of each set is chosen and the others leave
// the list of tensors to place; after placement the others take copies of its allocation.
#pragma once

#include <map>
#include <set>

#include "backend/sram_allocator.h"

namespace qxdk {

class LayerGroup;
struct layer_group_choices_t;

/// Per chosen tensor, the tensors that share its SRAM place; both by tensor id, the largest first.
using SharedSliceMap = std::map<const Tensor*, std::set<const Tensor*, TensorIdGreater>, TensorIdGreater>;

/// Picks, in every set of non-conflicting tensors of one group width, the largest of the group's
/// share candidates as the chosen one, moves the others' conflicts onto it, records them in
/// `shared` and removes them from `tensors`. On equal sizes the earlier tensor stays chosen.
void ShareSlices(const SramAllocator& allocator, SharedSliceMap& shared, SramTensorList& tensors,
                 TensorSramInfoMap& infos, const LayerGroup& group, const layer_group_choices_t& choices);

/// Gives every tensor that shares a chosen tensor's place a copy of the chosen tensor's
/// allocation in `allocations`, and marks them all as sharing a chosen place.
void CopySharedAllocations(TensorSramAllocationMap& allocations, const SharedSliceMap& shared, const LayerGroup& group);

}  // namespace qxdk
