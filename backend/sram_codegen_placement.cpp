// SRAM placement during code generation: tensors placed on the fly in the slices still free,
// widest slice group first, rolled back together when one does not fit, and placements given
// back when their tensors die.
#include "backend/sram_allocator.h"
#include "common/report.h"

namespace qxdk {

bool SramAllocator::AllocateAtCodegen(TensorSramAllocationMap&, const SramTensorList&, const TensorAllocInfoMap&,
                                      const BusyRanges&, bool) {
  QXDK_NOT_IMPLEMENTED("SramAllocator::AllocateAtCodegen");
}

void SramAllocator::ReleaseTensors(const SramTensorList&) { QXDK_NOT_IMPLEMENTED("SramAllocator::ReleaseTensors"); }

SramPosition SramAllocator::FindRowBlockRun(const SramRange&, uint32_t, uint32_t, int32_t) const {
  QXDK_NOT_IMPLEMENTED("SramAllocator::FindRowBlockRun");
}

bool SramAllocator::PlaceInFreeSlices(CodegenStep&, const std::vector<SliceRun>&, const T4<uint32_t>&, uint32_t,
                                      int32_t, uint32_t) {
  QXDK_NOT_IMPLEMENTED("SramAllocator::PlaceInFreeSlices");
}

bool SramAllocator::CommitTensorPlacement(const CodegenStep&, const SramRange&, const SramPosition&,
                                          const T4<uint32_t>&) {
  QXDK_NOT_IMPLEMENTED("SramAllocator::CommitTensorPlacement");
}

std::vector<SliceRun> CollectFreeSliceRuns(uint32_t, const std::vector<SliceRun>&) {
  QXDK_NOT_IMPLEMENTED("CollectFreeSliceRuns");
}

}  // namespace qxdk
