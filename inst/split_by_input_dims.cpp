// The extents of an input split: the model input's own rule for its --split-by-input-dims values.
#include "inst/split_by_input_dims.h"

#include "inst/tensor.h"

namespace qxdk {

T4<uint32_t> SplitByInputDims(const Tensor& input, const std::vector<double>& split) {
  return input.GetSplitDim(split);
}

}  // namespace qxdk
