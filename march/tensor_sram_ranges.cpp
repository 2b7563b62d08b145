// The SRAM ranges of a tensor for an instruction and the slices its operands touch.
#include "march/tensor_sram_ranges.h"

#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

std::vector<SramRange> GetTensorSramRanges(const MarchConfig&, const Inst&, const Tensor&) {
  QXDK_NOT_IMPLEMENTED("GetTensorSramRanges");
}

uint32_t CollectTouchedSramSlices(TouchedSliceSets& sets, const MarchConfig& march, const Inst& inst) {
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
