// The in-place input of an instruction, by SRAM placement.
#include "inst/in_place_input.h"

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

Tensor* FindInPlaceInput(const Inst& inst) {
  if (inst.GetOutputNumber() == 0) return nullptr;
  const Tensor* output = inst.GetOutput();
  if (!output->sram_range.IsValid() || !output->sram_position.IsValid()) return nullptr;
  const SramRange& range = output->sram_range;
  for (uint32_t i = 0; i < inst.GetInputNumber(); ++i) {
    const Tensor* input = inst.GetInput(i);
    const SramRange& in_range = input->sram_range;
    // The input's own placement is not required to be complete; a range without a slice height
    // has no last slice to compare.
    if (in_range.slice_id != range.slice_id || in_range.slice_height == 0) continue;
    if (in_range.GetLastSlice() != range.GetLastSlice()) continue;
    if (input->sram_position == output->sram_position) return inst.GetInput(i);
  }
  return nullptr;
}

}  // namespace qxdk
