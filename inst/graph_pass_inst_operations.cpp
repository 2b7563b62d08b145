// The instruction operations that the graph passes rely on: the in-place input of a broadcast and
// the output kind of the softmax division.
#include "common/report.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"

namespace qxdk {

int32_t BroadcastInst::GetMustInPlaceInputIndex(const MarchConfig&) const { return 0; }

void SoftmaxDivSumInst::SetOutputKind() {
  Tensor* out = outputs.at(0).get();
  if (!out->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  out->SetOutputKind(1);
}

}  // namespace qxdk
