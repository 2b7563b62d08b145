// Group placement in free slices: the row blocks each tensor of a final group needs, a free run
// for the whole group, and the tensors stacked one after the other inside it.
#include "backend/sram_allocator.h"
#include "common/report.h"

namespace qxdk {

RowBlockNeed SramAllocator::ComputeRowBlocks(const Tensor*, const T4<uint32_t>&, bool, int32_t, bool) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::ComputeRowBlocks");
}

RowBlockNeed SramAllocator::ComputeTensorRowBlocks(const Tensor*, const TensorSramInfoMap&, const Tensor*) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::ComputeTensorRowBlocks");
}

RowBlockNeed SramAllocator::ComputeRowBlocksForDim(const Tensor*, const TensorSramInfoMap&, const T4<uint32_t>&,
                                                   const Tensor*) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::ComputeRowBlocksForDim");
}

uint32_t SramAllocator::ComputeAlignedRowBlocks(const Tensor*, const TensorSramInfoMap&) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::ComputeAlignedRowBlocks");
}

TensorSramAllocationMap SramAllocator::PlaceGroupInFreeSlices(const SramTensorList&, const TensorSramInfoMap&, bool,
                                                              int32_t, bool) {
  QXDK_NOT_IMPLEMENTED("SramAllocator::PlaceGroupInFreeSlices");
}

TensorSramAllocationMap V31SramAllocator::PlaceGroupInFreeSlices(const SramTensorList&, const TensorSramInfoMap&, bool,
                                                                 int32_t, bool) {
  QXDK_NOT_IMPLEMENTED("V31SramAllocator::PlaceGroupInFreeSlices");
}

}  // namespace qxdk
