// The slices the operands of an instruction touch, over the SRAM ranges of their tensors.
#include "march/tensor_sram_ranges.h"

#include "common/report.h"
#include "inst/inst.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

uint32_t CollectTouchedSramSlices(TouchedSliceSets& sets, const MarchConfig& march, const Inst& inst) {
  // Each operand's window asks for its first and its last row, and both widen the same written
  // region of the instruction to its operands: once is enough for all of them.
  SramRoiMemo regions;
  const uint32_t count = inst.GetInputOutputNumber();
  for (uint32_t i = 0; i < count; ++i) {
    const Tensor& operand = *inst.GetInputOutput(i);
    if (!operand.IsSramNeeded()) continue;
    if (!operand.sram_range.IsValid(&march)) QXDK_INTERNAL_ERROR("Invalid allocated sram range.");
    AddTouchedSliceIntervals(GetTensorSramRanges(march, inst, operand), sets.at(i));
  }
  return count;
}

}  // namespace qxdk
