// The copying accessors of a layer's tensor lists.
#include "qxir/layer.h"

namespace qxdk::qxir {

std::vector<std::shared_ptr<Tensor>> Layer::GetInputTensors() const { return input_tensors; }

std::vector<std::shared_ptr<Tensor>> Layer::GetOutputTensors() const { return output_tensors; }

}  // namespace qxdk::qxir
