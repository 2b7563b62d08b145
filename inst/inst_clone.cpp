// Inst::CloneWithTensorMap: cloning an Inst onto copies of its tensors shared through a map.
#include <utility>

#include "inst/inst.h"

namespace qxdk {

std::shared_ptr<Inst> Inst::CloneWithTensorMap(const Inst& inst, TensorMap& map) {
  std::shared_ptr<Inst> clone = inst.Clone();
  std::vector<std::shared_ptr<Tensor>> mapped_inputs;
  mapped_inputs.reserve(inst.inputs.size());
  MapTensorsThroughMap(inst.inputs.begin(), inst.inputs.end(), mapped_inputs, map);
  clone->inputs = std::move(mapped_inputs);
  std::vector<std::shared_ptr<Tensor>> mapped_outputs;
  mapped_outputs.reserve(inst.outputs.size());
  MapTensorsThroughMap(inst.outputs.begin(), inst.outputs.end(), mapped_outputs, map);
  clone->outputs = std::move(mapped_outputs);
  return clone;
}

}  // namespace qxdk
