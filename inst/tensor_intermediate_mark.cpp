// The intermediate mark of a tensor that a lowering makes between two of its Insts.
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void Tensor::MarkIntermediate() {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  const int32_t kind = GetTensorType();
  if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) {
    QXDK_INTERNAL_ERROR("attributes must be set from feature or sram buffer");
  }
  attributes->intermediate_mark = true;
}

}  // namespace qxdk
