// MXNet has no plain or bounded ReLU: a model rectifies through a leaky ReLU of slope 0, and
// clamps to 0 .. b through a stepwise fit whose table holds min(max(v, 0), b) for every int8
// input v. After binding, both become the ReluX (of bound 127, or b), which the compiler runs
// inside the layer before it instead of as a layer of its own (a table on the first generation
// runs on the host).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "frontend/mxnet/mxnet_param_binding.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// The bound b (0 < b < 127) when `fit` maps every int8 input to itself clamped to 0 .. b at its
// input's shifts; 0 otherwise.
int32_t ClampBound(const StepwiseFitInst& fit) {
  if (fit.GetInputNumber() != 1 || fit.GetOutputNumber() != 1) return 0;
  const Tensor& in = *fit.GetInput();
  const Tensor& out = *fit.GetOutput();
  if (in.GetElementType() != ELEMENT_TYPE_INT8 || out.GetElementType() != ELEMENT_TYPE_INT8 ||
      in.attributes->shifts.empty() || in.attributes->shifts != out.attributes->shifts) {
    return 0;
  }
  const std::vector<int8_t>& table = fit.stepwise_values_;
  if (table.size() != StepwiseFitInst::kValueCount) return 0;
  const int32_t bound = table.back();
  if (bound <= 0 || bound >= 127) return 0;
  for (size_t k = 0; k < table.size(); ++k) {
    if (table[k] != std::clamp(static_cast<int32_t>(k) - 128, 0, bound)) return 0;
  }
  return bound;
}

// Whether `relu` is a leaky ReLU of slope 0 on every channel from int8 values to int8 values at
// its input's shifts: a plain ReLU.
bool IsPlainRelu(const ScaleRelu& relu) {
  if (relu.GetInputNumber() != 1 || relu.GetOutputNumber() != 1 || relu.scale_values_.empty()) return false;
  const Tensor& in = *relu.GetInput();
  const Tensor& out = *relu.GetOutput();
  if (in.GetElementType() != ELEMENT_TYPE_INT8 || out.GetElementType() != ELEMENT_TYPE_INT8 ||
      in.attributes->shifts.empty() || in.attributes->shifts != out.attributes->shifts) {
    return false;
  }
  return std::all_of(relu.scale_values_.begin(), relu.scale_values_.end(), [](int32_t k) { return k == 0; });
}

}  // namespace

void FoldBoundedReluTables(std::vector<std::shared_ptr<Inst>>& insts) {
  for (std::shared_ptr<Inst>& inst : insts) {
    int32_t bound = 0;
    if (const auto* fit = dynamic_cast<const StepwiseFitInst*>(inst.get())) {
      bound = ClampBound(*fit);
    } else if (const auto* leaky = dynamic_cast<const ScaleRelu*>(inst.get())) {
      bound = IsPlainRelu(*leaky) ? 127 : 0;
    }
    if (bound == 0) continue;
    auto relu = std::make_shared<ReluX>(inst->name, inst->inputs, inst->outputs);
    // The graph keeps its order: the ReLU takes the layer's place and number.
    relu->id = inst->id;
    relu->layer_name = inst->layer_name;
    relu->relu_max_ = static_cast<uint32_t>(bound);
    inst = std::move(relu);
  }
}

}  // namespace qxdk
