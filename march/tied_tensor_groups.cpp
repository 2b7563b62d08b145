// The first-generation groups of tensors that must share one SRAM allocation: a convolution's int8
// output with the sum-in it is added to, and an int8/uint8 conversion with its data and fifth input.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/all_insts.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

using TensorGroups = std::vector<std::vector<std::shared_ptr<Tensor>>>;

// Tensors are matched by address, so two distinct tensors with equal contents or names count as
// different.
bool Holds(const std::vector<std::shared_ptr<Tensor>>& group, const Tensor* tensor) {
  return std::any_of(group.begin(), group.end(), [tensor](const auto& t) { return t.get() == tensor; });
}

// The first group that holds `tensor`, or null.
std::vector<std::shared_ptr<Tensor>>* FindGroup(TensorGroups& groups, const Tensor* tensor) {
  // The returned pointer points into `groups`; a later push_back on `groups` may invalidate it, so
  // use it before adding a group.
  for (auto& group : groups) {
    if (Holds(group, tensor)) return &group;
  }
  return nullptr;
}

void AddOnce(std::vector<std::shared_ptr<Tensor>>* group, const std::shared_ptr<Tensor>& tensor) {
  if (!Holds(*group, tensor.get())) group->push_back(tensor);
}

}  // namespace

// One pass in instruction order lets chains grow: a convolution adding A into B gives {A, B}, and
// a later one adding B into C finds that group through B and makes it {A, B, C}.
TensorGroups Q7Q7AConfig::GetTiedTensorGroups(const std::vector<std::shared_ptr<Inst>>& group) const {
  TensorGroups result;
  for (const std::shared_ptr<Inst>& inst : group) {
    if (inst->GetType() == CONV) {
      const auto& conv = static_cast<const ConvInst&>(*inst);
      const Tensor* sumin = conv.GetSuminInputAndKind().first;
      if (sumin == nullptr) continue;
      const Tensor* out = conv.GetOutput();
      // An output of another element type is not tied to its sum-in.
      if (out->GetElementType() != ELEMENT_TYPE_INT8) continue;
      const std::shared_ptr<Tensor> s = inst->inputs.at(static_cast<size_t>(conv.GetSuminIndex()));
      const std::shared_ptr<Tensor>& o = inst->outputs.at(0);
      if (auto* tied = FindGroup(result, s.get())) {
        AddOnce(tied, o);
      } else {
        result.push_back({s, o});
      }
    } else if (inst->GetType() == CONVERT_BETWEEN_INT8_AND_UINT8) {
      // The count is checked first because inputs[5] is read without a bounds check.
      if (inst->GetInputNumber() != 6) QXDK_INTERNAL_ERROR("Invalid ConvertBetweenInt8AndUint8 input number");
      const std::shared_ptr<Tensor>& x = inst->inputs[0];
      const std::shared_ptr<Tensor>& y = inst->inputs[5];
      if (inst->outputs.empty() || inst->outputs[0] == nullptr) continue;
      const std::shared_ptr<Tensor>& o = inst->outputs[0];
      // The lookup goes by the output here, while the convolution branch looks up its sum-in, an
      // input.
      if (auto* tied = FindGroup(result, o.get())) {
        AddOnce(tied, x);
        AddOnce(tied, y);
      } else {
        result.push_back({x, o, y});
      }
    }
  }
  return result;
}

}  // namespace qxdk
