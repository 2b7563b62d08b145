// Group allocation: the tensors of a trial cut into the ordered final groups that share slices,
// with the bloating that lets groups of different speeds share on the first generation.
#include "backend/sram_allocator.h"
#include "common/report.h"

namespace qxdk {

std::vector<SramTensorList> SramAllocator::AllocateGroups(const LayerGroup&, const layer_group_choices_t&,
                                                          const SramTensorList&, TensorSramInfoMap&, bool) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::AllocateGroups");
}

std::vector<SramTensorList> V31SramAllocator::AllocateGroups(const LayerGroup&, const layer_group_choices_t&,
                                                             const SramTensorList&, TensorSramInfoMap&, bool) const {
  QXDK_NOT_IMPLEMENTED("V31SramAllocator::AllocateGroups");
}

}  // namespace qxdk
