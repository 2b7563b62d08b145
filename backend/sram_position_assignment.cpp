// Position assignment: every tensor of one trial placed group by group, and the second
// generation's allocation of the single broadcast convolution mode.
#include "backend/sram_allocator.h"
#include "common/report.h"

namespace qxdk {

// Every definition here does one thing: it passes its own qualified name to QXDK_NOT_IMPLEMENTED,
// with no argument read, so the parameters stay unnamed. The name is a plain string, which the
// compiler does not check against the method, so the two have to be renamed together.
TensorSramAllocationMap SramAllocator::AssignPositions(const LayerGroup&, const layer_group_choices_t&,
                                                       MinAllocatedDimMap&, const RoiHSpeedMap&, bool) {
  // No return follows, so the macro must not hand control back: running off the end of a function
  // that returns a map is undefined.
  QXDK_NOT_IMPLEMENTED("SramAllocator::AssignPositions");
}

TensorSramAllocationMap Q7SramAllocator::AssignPositions(const LayerGroup&, const layer_group_choices_t&,
                                                         MinAllocatedDimMap&, const RoiHSpeedMap&, bool) {
  QXDK_NOT_IMPLEMENTED("Q7SramAllocator::AssignPositions");
}

TensorSramAllocationMap V31SramAllocator::AssignPositions(const LayerGroup&, const layer_group_choices_t&,
                                                          MinAllocatedDimMap&, const RoiHSpeedMap&, bool) {
  QXDK_NOT_IMPLEMENTED("V31SramAllocator::AssignPositions");
}

TensorSramAllocationMap V31SramAllocator::AllocateSpecialTensors(const LayerGroup&, const layer_group_choices_t&,
                                                                 MinAllocatedDimMap&, const RoiHSpeedMap&, bool, bool) {
  QXDK_NOT_IMPLEMENTED("V31SramAllocator::AllocateSpecialTensors");
}

}  // namespace qxdk
