// The rigid mark of a tensor: its data is fixed to one layout's blocks (a reordered weight).
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void Tensor::MarkRigid() {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if (attributes->rigid()) QXDK_INTERNAL_ERROR("rigid tensor twice?");
  attributes->stage_flags[kIsRigid] = true;
}

}  // namespace qxdk
