// Taking an input off an instruction, as the binding does with a table input once it has copied it.
#include <algorithm>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

bool Inst::RemoveInput(const Tensor* tensor) {
  const auto found = std::find_if(inputs.begin(), inputs.end(),
                                  [tensor](const std::shared_ptr<Tensor>& input) { return input.get() == tensor; });
  if (found == inputs.end()) return false;
  inputs.erase(found);
  return true;
}

}  // namespace qxdk
