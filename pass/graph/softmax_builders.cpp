// The tensor and instruction builders the softmax lowerings and the channel-maximum
// preprocessing share.
#include "pass/graph/softmax_builders.h"

#include <utility>

#include "common/report.h"
#include "march/interface/support_rules.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk::pass {

namespace {

// Shared by two checks: DeriveRoot applies it to the tensor it has just detached,
// MakeLutStepwiseFitInst to the output whose kind it is about to set.
constexpr const char* kNotRoot = "attributes must be set from root tensors";

// A fresh root with its own copy of `from`'s attributes, renamed and resized; element type and
// shifts are left to the caller.
std::shared_ptr<Tensor> DeriveRoot(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> tensor = from.Clone();
  // The callers go on to write element type and shifts straight into `attributes`, so the clone
  // has to be a root before it is handed back; the check at the end holds it to that.
  tensor->DetachFromParent();
  tensor->name = prefix + from.name;
  tensor->SetRealDim(dims);
  tensor->ResetFeatureType();
  if (!tensor->IsRoot()) QXDK_INTERNAL_ERROR(kNotRoot);
  return tensor;
}

// Serves the refusal messages of MakeLutStepwiseFitInst. The status is checked before `name` is
// read, since the pointer stays null until the runtime fills it in.
std::string ElementTypeName(uint32_t element_type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, element_type);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return name;
}

}  // namespace

std::shared_ptr<Tensor> MakeTensorFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> tensor = DeriveRoot(from, prefix, dims);
  // The element type stays that of `from`, but its shifts go: they may be one per channel, and
  // `dims` may have another channel count.
  tensor->attributes->shifts.clear();
  return tensor;
}

std::shared_ptr<Tensor> MakeInt8TensorFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> tensor = DeriveRoot(from, prefix, dims);
  tensor->attributes->element_type = ELEMENT_TYPE_INT8;
  tensor->attributes->shifts.clear();
  return tensor;
}

std::shared_ptr<Tensor> MakeInt8TensorWithShiftFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> tensor = MakeInt8TensorFrom(from, prefix, dims);
  // One shift then covers the whole tensor: shifts of {5, 6, 6} in `from` give 5, and the later
  // entries are not looked at.
  tensor->SetShift(from.GetShifts().at(0));
  return tensor;
}

std::shared_ptr<ChannelMaxInst> MakeChannelMaxInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  // The name is built first, as in the builders below, because `out` is moved into the instruction
  // and is null afterwards.
  std::string name = "MAX_" + out->name;
  auto inst = std::make_shared<ChannelMaxInst>(std::move(name), std::move(in), std::move(out));
  inst->class_offset = 0;
  inst->group_number = 1;
  inst->return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  // One group spans the whole extent along C, so 21 channels give one group of 21. The count is
  // read through the instruction because `in` has been moved from.
  inst->channel_per_group = inst->inputs[0]->GetRealDim().c;
  return inst;
}

std::shared_ptr<FoldArgmaxResultInst> MakeFoldArgmaxResultInst(std::shared_ptr<Tensor> in,
                                                               std::shared_ptr<Tensor> out) {
  std::string name = "FoldW_" + out->name;
  return std::make_shared<FoldArgmaxResultInst>(std::move(name), std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                                std::vector<std::shared_ptr<Tensor>>{std::move(out)});
}

std::shared_ptr<ReshapeInst> MakeUnfoldWidthReshapeInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  // Mode 3 moves channel pairs of one column into two consecutive columns.
  constexpr int32_t kOneByTwoCToOneByTwoConsecutive = 3;
  std::string name = "2Cto2W_" + out->name;
  auto inst = std::make_shared<ReshapeInst>(std::move(name), std::move(in), std::move(out));
  inst->reshape_mode_ = kOneByTwoCToOneByTwoConsecutive;
  // Rows stay as they are and columns double while channels halve: an input 5 wide with 4 channels
  // unfolds into 10 columns of 2 channels. The extent of `out` is the caller's to set.
  inst->factor_h_ = 1;
  inst->factor_w_ = 2;
  return inst;
}

std::shared_ptr<SoftmaxDivSumInst> MakeSoftmaxDivSumInst(std::shared_ptr<Tensor> numerator, std::shared_ptr<Tensor> sum,
                                                         std::shared_ptr<Tensor> out, bool max_value_only) {
  std::string name = "DIV_" + out->name;
  // The order of the inputs carries their roles: numerator first, sum second.
  auto inst = std::make_shared<SoftmaxDivSumInst>(
      std::move(name), std::vector<std::shared_ptr<Tensor>>{std::move(numerator), std::move(sum)},
      std::vector<std::shared_ptr<Tensor>>{std::move(out)});
  // SetOutputKind runs while the flag is still false, so the kind it sets is the same whatever the
  // caller passed; the requested value goes in only afterwards.
  inst->max_value_only_ = false;
  inst->SetOutputKind();
  inst->max_value_only_ = max_value_only;
  return inst;
}

std::shared_ptr<StepwiseFitInst> MakeLutStepwiseFitInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                                        std::vector<int8_t> table) {
  std::string name = "LUT_" + out->name;
  auto inst = std::make_shared<StepwiseFitInst>(std::move(name), std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                                std::vector<std::shared_ptr<Tensor>>{std::move(out)});
  // In table form the values alone describe the function, so the boundaries are left empty and
  // `table` is taken over as given.
  inst->boundary_table_.clear();
  inst->stepwise_values_ = std::move(table);
  inst->fit_mode_ = 0;
  // The counts are checked before the type checks below index the first input and output.
  if (inst->inputs.size() != 1) {
    QXDK_INTERNAL_ERROR("Linear fit layer should have only 1 input, but ", inst->inputs.size());
  }
  if (inst->outputs.size() != 1) {
    QXDK_INTERNAL_ERROR("Linear fit layer should have only 1 output, but ", inst->outputs.size());
  }
  // Types are read through the instruction, as `in` and `out` were moved into it.
  const uint32_t in_type = inst->inputs[0]->GetElementType();
  if (in_type != ELEMENT_TYPE_INT8 && in_type != ELEMENT_TYPE_INT32) {
    RefuseByRuleAsError(SupportRuleId::kStepwiseFitTypes,
                        "stepwise fit layer can only have input of int8 and int32, but recevie ",
                        ElementTypeName(in_type));
  }
  const uint32_t out_type = inst->outputs[0]->GetElementType();
  if (out_type != ELEMENT_TYPE_INT8) {
    RefuseByRuleAsError(SupportRuleId::kStepwiseFitTypes, "stepwise fit layer can only have int8 output, but recevie ",
                        ElementTypeName(out_type));
  }
  // The output kind is written through a root, so an `out` that is a view of another tensor is an
  // internal error here, unlike the type refusals above, which concern the user's model.
  if (!inst->outputs[0]->IsRoot()) QXDK_INTERNAL_ERROR(kNotRoot);
  inst->outputs[0]->SetOutputKind(0);
  return inst;
}

}  // namespace qxdk::pass
