// Slice sharing: the chosen tensor of each set of non-conflicting share candidates, and the
// copies of its allocation that the others take after placement.
#include "backend/sram/sram_sharing.h"

#include <algorithm>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_group_allocation.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "backend/sram/sram_requests.h"
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void ShareSlices(const SramAllocator& allocator, SharedSliceMap& shared, SramTensorList& tensors,
                 TensorSramInfoMap& infos, const LayerGroup& group, const layer_group_choices_t& choices) {
  const std::vector<SramTensorList> candidates = SplitByCriteria(
      tensors, infos, {GroupCriterion::BY_NON_CONFLICT, GroupCriterion::BY_GROUP_WIDTH}, *allocator.march_config);
  const bool c_unsplit = choices.sn.c == 1;
  for (const SramTensorList& candidate : candidates) {
    const Tensor* the_chosen_one = nullptr;
    uint64_t max_allocating_bytes = 0;
    std::vector<const Tensor*> others;
    for (const Tensor* tensor : candidate) {
      const bool listed = IsShareCandidate(group, tensor, c_unsplit);
      const TensorSramInfo& info = infos.at(tensor);
      // A tensor that shares a buffer, or must keep its extent, cannot borrow or lend a place.
      if (!listed || info.in_place_group != nullptr || info.keeps_size) continue;
      const uint64_t bytes = SramRequestBytes(*tensor, info.allocated_dim);
      if (bytes > max_allocating_bytes) {
        if (the_chosen_one != nullptr) {
          QXDK_ASSERT(max_allocating_bytes);
          others.push_back(the_chosen_one);
        }
        the_chosen_one = tensor;
        max_allocating_bytes = bytes;
      } else {
        QXDK_ASSERT(the_chosen_one);
        others.push_back(tensor);
      }
    }
    if (others.empty()) continue;

    TensorSramInfo& chosen = infos.at(the_chosen_one);
    // The chosen place holds every other tensor at some time, and stays put for the whole group.
    chosen.roi_h_speed = -1;
    chosen.is_group_tensor = true;
    for (const Tensor* other : others) {
      // A copy: the walk adds to the conflict sets of other requests, which may include this one.
      const auto conflicts = infos.at(other).conflicts;
      for (const Tensor* conflict : conflicts) {
        chosen.conflicts.insert(conflict);
        if (const auto it = infos.find(conflict); it != infos.end()) it->second.conflicts.insert(the_chosen_one);
      }
    }
    const LgTensorSet leaving(others.begin(), others.end());
    tensors.erase(
        std::remove_if(tensors.begin(), tensors.end(), [&leaving](const Tensor* t) { return leaving.count(t) != 0; }),
        tensors.end());
    shared[the_chosen_one].insert(others.begin(), others.end());
  }
}

void CopySharedAllocations(TensorSramAllocationMap& allocations, const SharedSliceMap& shared, const LayerGroup&) {
  for (const auto& [chosen, others] : shared) {
    TensorSramAllocation& place = allocations[chosen];
    if (place.w_bloat_size != 0) QXDK_INTERNAL_ERROR();
    if (place.roi_h_speed != -1) QXDK_INTERNAL_ERROR();
    if (!place.is_group_tensor) QXDK_INTERNAL_ERROR();
    place.is_chosen_one = true;
    // By value: the records made for the others move the entries of the map.
    const TensorSramAllocation chosen_place = place;
    for (const Tensor* other : others) {
      TensorSramAllocation& copy = allocations[other];
      copy.sram_ranges = chosen_place.sram_ranges;
      copy.sram_positions = chosen_place.sram_positions;
      copy.allocated_dim = chosen_place.allocated_dim;
      copy.w_bloat_size = chosen_place.w_bloat_size;
      copy.roi_h_speed = chosen_place.roi_h_speed;
      copy.first_h_offset = chosen_place.first_h_offset;
      copy.is_group_tensor = chosen_place.is_group_tensor;
      copy.shares_slices = chosen_place.shares_slices;
      copy.is_chosen_one = chosen_place.is_chosen_one;
    }
  }
}

}  // namespace qxdk
