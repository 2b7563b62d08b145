// The sum-in lookup of conv-like instructions without a merged table, and the output right shift
// of an element-wise instruction.
#include <algorithm>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"

namespace qxdk {

Tensor* ConvInst::GetSuminInputOrBuffer() const {
  if (inputs.size() < 4 || !inputs[3]->IsFeature()) return nullptr;
  return inputs[3].get();
}

namespace {

// Shift `index` of the tensor's stored shifts (the root's, which a child shares).
int32_t StoredShift(const Tensor& t, size_t index, const char* what) {
  const std::vector<int8_t>& shifts = t.attributes->shifts;
  if (shifts.size() <= index) QXDK_INTERNAL_ERROR(what, " of element-wise instruction has too few shifts");
  return shifts[index];
}

}  // namespace

int32_t ElementwiseInst::GetOutputRightShift() const {
  const int32_t a = StoredShift(*GetInput(0), 0, "input 0");
  const int32_t b = StoredShift(*GetInput(1), 1, "input 1");
  const int32_t c = StoredShift(*GetOutput(), 0, "the output");
  const bool multiplying = mode == MUL || mode == MUL_ADD || mode == S_MUL;
  return (multiplying ? a + b : std::max(a, b)) - c;
}

}  // namespace qxdk
