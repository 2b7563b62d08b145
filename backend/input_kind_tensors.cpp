// The model-input tensors of an instruction list.
#include "backend/input_kind_tensors.h"

#include <unordered_set>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

std::vector<Tensor*> CollectInputKindTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<Tensor*> found;
  std::unordered_set<const Tensor*> seen;  // membership only; the order is the list's
  auto visit = [&](const std::shared_ptr<Tensor>& tensor) {
    if (tensor->IsModelInput() && seen.insert(tensor.get()).second) found.push_back(tensor.get());
  };
  for (const auto& inst : insts) {
    for (const auto& input : inst->inputs) visit(input);
    for (const auto& output : inst->outputs) visit(output);
  }
  return found;
}

}  // namespace qxdk
