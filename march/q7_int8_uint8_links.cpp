// The first generation's tensor sets that must agree in W and C inside a layer group: a
// convolution's int8 output with the sum-in it is added to, and an int8/uint8 conversion's data
// with its output and its fifth input (the buffer the conversion runs through).
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

using LinkedTensors = std::unordered_set<const Tensor*>;

// Links `members`: the sets that already hold one of them become one set, at the place of the
// first of them, so that the list keeps the order in which the sets were begun.
void Link(std::vector<LinkedTensors>& sets, std::initializer_list<const Tensor*> members) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t target = kNone;
  for (size_t i = 0; i < sets.size();) {
    const LinkedTensors& set = sets[i];
    const bool shares = std::any_of(members.begin(), members.end(), [&set](const Tensor* t) { return set.count(t); });
    if (!shares) {
      ++i;
    } else if (target == kNone) {
      target = i++;
    } else {
      sets[target].insert(set.begin(), set.end());
      sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (target == kNone) {
    target = sets.size();
    sets.emplace_back();
  }
  sets[target].insert(members.begin(), members.end());
}

}  // namespace

std::vector<std::unordered_set<const Tensor*>> Q7Q7AConfig::ExpandInt8Uint8Conversion(
    const std::vector<std::shared_ptr<Inst>>& insts) const {
  std::vector<LinkedTensors> sets;
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (inst->GetType() == CONV) {
      const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
      if (conv == nullptr) QXDK_INTERNAL_ERROR();
      const Tensor* sumin = conv->GetSuminInputAndKind().first;
      if (sumin == nullptr) continue;
      const Tensor* output = conv->GetOutput();
      if (output->GetElementType() == ELEMENT_TYPE_INT8) Link(sets, {sumin, output});
    } else if (inst->GetType() == CONVERT_BETWEEN_INT8_AND_UINT8) {
      if (inst->GetInputNumber() != 6) QXDK_INTERNAL_ERROR("Invalid ConvertBetweenInt8AndUint8 input number");
      Link(sets, {inst->GetInput(0), inst->outputs.at(0).get(), inst->GetInput(5)});
    }
  }
  return sets;
}

}  // namespace qxdk
