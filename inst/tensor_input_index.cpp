// The number of a model input among the inputs of the compiled model.
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void Tensor::SetInputIndex(int32_t index) {
  QXDK_CHECK(IsRoot(), "input index should be set from root");
  QXDK_CHECK(IsModelInput() && index != -1);
  attributes->input_index = index;
}

}  // namespace qxdk
