// PassTransformSoftmax, and the second generation's softmax decomposition: a copy of the input,
// its channel maximum, the difference to it, an exponent lookup table, the channel sum of the
// exponents and the division through a reciprocal table, in int16.
#include <string>
#include <utility>

#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/softmax_builders.h"
#include "pass/graph/softmax_lowering.h"
#include "pass/graph/table_parameters.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr const char* kNotRoot = "attributes must be set from root tensors";

bool IsInt8OrInt16(const Tensor& t) {
  return t.GetElementType() == ELEMENT_TYPE_INT8 || t.GetElementType() == ELEMENT_TYPE_INT16;
}

// X', the tensor the decomposition works on: a copy of X's whole root with attributes of its own.
std::shared_ptr<Tensor> MakeInputCopy(Tensor& x) {
  Tensor& root = *x.GetParentOrSelf();
  std::shared_ptr<Tensor> copy = root.Clone();
  copy->DetachFromParent();
  copy->SetShift(0);
  copy->name = root.name + "_copy";
  copy->ResetFeatureType();
  return copy;
}

// The exponent table's attribute: read from the table tensor E of a three-input softmax, through
// which the int16 differences are looked up into int16 exponents; a zero-initialised one of the
// input's width otherwise.
std::shared_ptr<lut::LutAttrForTnx> MakeExpTableAttr(const SoftmaxOutputInst& softmax, const Tensor& table,
                                                     const Tensor& input_copy) {
  if (softmax.inputs.size() == 3) {
    const Inst& origin = softmax.original_inst != nullptr ? *softmax.original_inst : static_cast<const Inst&>(softmax);
    return ReadTableParameters(table, origin.name, "exponent table", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
  }
  if (input_copy.GetElementType() == ELEMENT_TYPE_INT8) return lut::LutAttrV31ForInt8::Create();
  return lut::LutAttrV31ForInt16::Create();
}

std::shared_ptr<Tensor> MakeRootFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims,
                                     uint32_t element_type) {
  std::shared_ptr<Tensor> t = MakeTensorFrom(from, prefix, dims);
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR(kNotRoot);
  t->attributes->element_type = element_type;
  t->SetShift(0);
  return t;
}

}  // namespace

void LowerSoftmaxSecondGeneration(PassManager& pm, std::vector<std::shared_ptr<Inst>>& insts,
                                  SoftmaxOutputInst& softmax) {
  if (softmax.sq_param == nullptr) {
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxScale,
                 "Softmax layer should be choose quantitative method by scale in doraq.");
  }
  if (!softmax.preserve_shape_)
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxPreserveShape,
                 "Softmax layer should be preserve shape in doraq.");
  if (softmax.max_value_only_ != 0) {
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxMaxOnly,
                 "Softmax layer should not be output max value only in doraq");
  }

  const std::shared_ptr<Tensor> x = softmax.inputs.at(0);
  std::shared_ptr<Tensor> x_copy = MakeInputCopy(*x);
  const std::shared_ptr<Tensor> exp_table = softmax.inputs.at(1);
  const std::shared_ptr<Tensor> reciprocal = softmax.inputs.at(2);
  if (!IsInt8OrInt16(*x_copy)) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> y = softmax.outputs.at(0);
  if (!IsInt8OrInt16(*y)) QXDK_INTERNAL_ERROR();

  ++pm.num_changes_;
  const size_t first_new = insts.size();

  const T4<uint32_t> dims = x_copy->GetRealDim();
  const T4<uint32_t> per_position{dims.n, dims.h, dims.w, 1};
  std::shared_ptr<Tensor> max = MakeRootFrom(*y, "F2_", per_position, x_copy->GetElementType());
  std::shared_ptr<Tensor> diff = MakeRootFrom(*y, "F4_", dims, ELEMENT_TYPE_INT16);
  std::shared_ptr<Tensor> exps = MakeRootFrom(*y, "F5_", dims, ELEMENT_TYPE_INT16);
  std::shared_ptr<Tensor> sum = MakeRootFrom(*y, "F6_", per_position, ELEMENT_TYPE_INT16);
  if (x_copy->GetElementType() == ELEMENT_TYPE_INT16) {
    x_copy->SetShift(1);
    max->SetShift(1);
  }

  // The conversion keeps the layer's element-wise rounding mode here.
  const int32_t round_mode = softmax.softmax_param_d_;
  insts.push_back(MakeMoveTensorInst(x_copy->name, x, x_copy));

  auto channel_max = MakeChannelMaxInst(x_copy, max);
  channel_max->return_choice = ChannelMaxInst::VALUE_ONLY;
  insts.push_back(channel_max);

  auto subtract = MakeElementwiseInst("ElementwiseSub_" + diff->name, ElementwiseInst::SUB, {x_copy, max}, diff);
  subtract->param = round_mode;
  insts.push_back(subtract);

  insts.push_back(std::make_shared<LutInst>("Exp_Lookup_Table_" + exps->name, diff, exps,
                                            MakeExpTableAttr(softmax, *exp_table, *x_copy)));

  auto channel_sum = MakeChannelSumInst("SUM_" + sum->name, exps, sum);
  // The layer's middle right shift (kept by the conversion in softmax_flag_a_), sign-extended.
  channel_sum->param = static_cast<uint32_t>(static_cast<int32_t>(softmax.softmax_flag_a_));
  insts.push_back(channel_sum);

  auto divide = MakeElementwiseInst("Elementwise_Div_" + y->name, ElementwiseInst::S_DIV, {exps, sum, reciprocal}, y);
  divide->param = round_mode;
  divide->SetSQuantiParam(kernel::SQuantiParam(*softmax.sq_param));
  insts.push_back(divide);

  Inst* origin = softmax.original_inst != nullptr ? softmax.original_inst.get() : &softmax;
  for (size_t i = first_new; i < insts.size(); ++i) insts[i]->SetOriginalInst(origin);
}

void PassTransformSoftmax::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march == kMarchQ7 || march == kMarchQ7A) {
    LowerSoftmaxFirstGeneration(pm);
    return;
  }
  if (march != kMarchV31 && march != kMarchV3E && march != kMarchV3S) return;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == SOFTMAX_OUTPUT) {
      LowerSoftmaxSecondGeneration(pm, insts, dynamic_cast<SoftmaxOutputInst&>(*inst));
    } else {
      insts.push_back(inst);
    }
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
