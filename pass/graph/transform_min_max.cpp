// PassTransformMinMax: an element-wise maximum or minimum becomes element-wise instructions on
// the second generation and a chain of 1x1 grouped convolutions with sum-in on the first, both
// folding the inputs in pairwise.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Rebuilds the pass manager's instruction list, replacing each MinMax in place with a chain of
// simpler instructions and carrying the others over in order. Run picks the lowering from the
// march; a march in neither group leaves the list untouched. Both lowerings keep a running result:
// it starts as input 0, is combined with one further input per step, and lands in the MinMax's own
// output tensor on the last step, so consumers need no rewiring. Every new instruction is tied to
// the same origin.
constexpr int32_t kElementwiseMax = 16;
constexpr int32_t kElementwiseMin = 17;

// The element-wise modes take two inputs, so n inputs fold into n - 1 instructions; the last one
// keeps the MinMax's name and writes its output.
void LowerMinMaxSecondGeneration(MinMaxInst& minmax, std::vector<std::shared_ptr<Inst>>& out) {
  int32_t mode = 0;
  if (minmax.min_max_mode_ == 1) {
    mode = kElementwiseMax;
  } else if (minmax.min_max_mode_ == 0) {
    mode = kElementwiseMin;
  } else {
    QXDK_UNREACHABLE(nullptr);
  }
  minmax.OutputAt();
  const std::shared_ptr<Tensor>& y = minmax.outputs[0];
  const size_t n = minmax.inputs.size();
  if (n < 2) QXDK_INTERNAL_ERROR();
  Inst* origin = OriginOf(minmax);
  std::shared_ptr<Tensor> a = minmax.inputs[0];
  // With inputs x0, x1, x2 the first step writes f(x0, x1) to an intermediate tensor and the
  // second writes f(that, x2) to y. Intermediates are derived from y rather than from an input.
  for (size_t i = 1; i < n; ++i) {
    const bool last = i == n - 1;
    const std::string suffix = std::to_string(i) + "_of_" + minmax.name;
    std::shared_ptr<Tensor> t = last ? y : MakeDerivedCopy(*y, "MINMAX_B" + suffix);
    auto inst = MakeElementwiseInst(last ? minmax.name : "MINMAX_B" + suffix, mode, {a, minmax.inputs[i]}, t);
    inst->SetOriginalInst(origin);
    out.push_back(inst);
    a = t;
  }
}

// The difference of the pair is written by a convolution, so it is a feature even when the operand
// it copies is a constant: a constant written by an instruction has no place in the graph.
std::shared_ptr<Tensor> MakeDifference(Tensor& operand, const std::string& name) {
  std::shared_ptr<Tensor> d = MakeDerivedCopy(operand, name);
  if (d->IsLiteral()) {
    d->SetTensorType(kTensorFeature);
    d->ResetTypedData(d->GetElementType());
  }
  return d;
}

// Each step needs two convolutions: the first forms d = a - in, the second rebuilds the result
// from d, so n inputs give 2(n - 1) instructions. The weights and biases are created once and
// shared by all steps.
void LowerMinMaxFirstGeneration(MinMaxInst& minmax, std::vector<std::shared_ptr<Inst>>& out) {
  const std::string& m = minmax.name;
  const size_t n = minmax.inputs.size();
  if (n < 2) ReportErrorAndExit("Layer ", m, " input number should more than 1, but get ", n);
  minmax.OutputAt();
  const std::shared_ptr<Tensor>& y = minmax.outputs[0];
  const T4<uint32_t> dims = y->GetRealDim();
  const std::vector<int8_t> y_shifts = y->GetShifts();
  // The convolutions add operands element by element with weights of 1 and -1 only, so nothing
  // here could reconcile a differing shape or scale. Both checks run before any tensor is created.
  for (const std::shared_ptr<Tensor>& input : minmax.inputs) {
    if (!(input->GetRealDim() == dims))
      RefuseByRuleAsError(SupportRuleId::kMinMaxDims, "Layer ", m, " inputs and output dim should be same");
    if (input->GetShifts() != y_shifts)
      RefuseByRuleAsError(SupportRuleId::kMinMaxShifts, "Layer ", m, " inputs and output shift should be same");
  }
  const uint32_t ch = dims.c;
  // Groups are 16 channels wide when the channel count allows it; otherwise one group spans all
  // channels. 32 channels give g = 16 and 2 groups, 20 channels give g = 20 and 1 group.
  const uint32_t g = ch % 16 == 0 ? 16 : ch;

  auto weight = Tensor::CreateWeight("WEIGHT_of_" + m, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({ch, 1, 1, g});
  std::vector<int8_t> diagonal(static_cast<size_t>(ch) * g, 0);
  // Each output channel picks its own input channel within its group. With g = 16, channel 17 sets
  // entry 17 * 16 + 1 = 273, the second input of the second group.
  for (uint32_t c = 0; c < ch; ++c) diagonal[static_cast<size_t>(c) * g + c % g] = 1;
  weight->SetData(diagonal);
  weight->SetShift(0);

  auto neg_weight = MakeDerivedCopy(*weight, "NEG_WEIGHT_of_" + m);
  if (neg_weight->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  // The vector is reused for the negated weight, so it may be moved from only after this. Entries
  // are 0 or 1, so negation cannot overflow int8.
  for (int8_t& v : diagonal) v = static_cast<int8_t>(-v);
  neg_weight->SetData(std::move(diagonal));
  neg_weight->SetShift(0);

  // Half of the output's last place, so that the difference rounds instead of truncating.
  std::vector<int8_t> bias_shifts(y_shifts.size());
  for (size_t c = 0; c < y_shifts.size(); ++c) bias_shifts[c] = static_cast<int8_t>(y_shifts[c] - 1);
  auto bias = Tensor::CreateBias("BIAS_of_" + m, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({ch});
  bias->SetData(std::vector<int32_t>(ch, 64));
  bias->SetShifts(bias_shifts);

  auto neg_bias = MakeDerivedCopy(*bias, "NEG_BIAS_of_" + m);
  neg_bias->SetData(std::vector<int32_t>(ch, -64));
  neg_bias->SetShifts(bias_shifts);

  const HwPair<uint32_t> kernel{1, 1};
  const HwPair<int32_t> padding{0, 0};
  const HwPair<uint32_t> stride{1, 1};
  const uint32_t groups = DivExactly<uint32_t>(ch, g);
  const bool is_max = minmax.min_max_mode_ == 1;
  Inst* origin = OriginOf(minmax);
  std::shared_ptr<Tensor> a = minmax.inputs[0];
  for (size_t i = 1; i < n; ++i) {
    const std::string suffix = std::to_string(i) + "_of_" + m;
    const std::shared_ptr<Tensor>& in = minmax.inputs[i];
    std::shared_ptr<Tensor> d = MakeDifference(*in, "DIFF_B" + suffix);
    // Derived from d rather than from the input, because d has already been turned into a feature
    // if the input was a constant.
    std::shared_ptr<Tensor> t = i == n - 1 ? y : MakeDerivedCopy(*d, "MINMAX_B" + suffix);
    auto conv1 = MakeConvInst("CONV1_B" + suffix, in, neg_weight, neg_bias, a, d, kernel, padding, stride, groups);
    // Maximum is in + d and minimum is a - d. For a = 5, in = 3, d is 2, giving 5 and 3. Both
    // identities rely on d being zero when a is the smaller: a = 3, in = 5 must give 5 and 3 with
    // d = 0.
    auto conv2 = is_max
                     ? MakeConvInst("CONV2_B" + suffix, d, weight, bias, in, t, kernel, padding, stride, groups)
                     : MakeConvInst("CONV2_B" + suffix, d, neg_weight, neg_bias, a, t, kernel, padding, stride, groups);
    conv1->SetOriginalInst(origin);
    conv2->SetOriginalInst(origin);
    out.push_back(conv1);
    out.push_back(conv2);
    a = t;
  }
}

}  // namespace

void PassTransformMinMax::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first = march == kMarchQ7 || march == kMarchQ7A;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  if (!first && !second) return;
  // The expansion goes to a separate list because the loop is still iterating over pm.insts_,
  // which also keeps each MinMax alive while its name and tensors are used by reference. The
  // reserved size is a lower bound.
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != MIN_MAX) {
      insts.push_back(inst);
      continue;
    }
    auto& minmax = dynamic_cast<MinMaxInst&>(*inst);
    if (second) {
      ++pm.num_changes_;
      LowerMinMaxSecondGeneration(minmax, insts);
    } else {
      LowerMinMaxFirstGeneration(minmax, insts);
    }
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
