// Inst::CloneWithTensorMap: cloning an Inst onto copies of its tensors shared through a map.
#include "inst/inst.h"

namespace qxdk {

std::shared_ptr<Inst> Inst::CloneWithTensorMap(const Inst& inst, TensorMap& map) {
  std::shared_ptr<Inst> clone = inst.Clone();
  // The clone starts with the source's tensor lists; they are refilled in place, so that their
  // storage is reused instead of being allocated again.
  clone->inputs.clear();
  MapTensorsThroughMap(inst.inputs.begin(), inst.inputs.end(), clone->inputs, map);
  clone->outputs.clear();
  MapTensorsThroughMap(inst.outputs.begin(), inst.outputs.end(), clone->outputs, map);
  return clone;
}

}  // namespace qxdk
