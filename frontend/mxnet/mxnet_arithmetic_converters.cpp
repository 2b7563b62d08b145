// The converters that compute on feature values: the channel maximum, the per-channel
// polynomials (with weights and biases), the scaled ReLU and the channel sum.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_arithmetic_messages.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_arithmetic_text;

namespace {

// Each converter turns one MXNet graph node into one instruction. It reads the node, checks its
// input count and attributes, looks up the feature input in the tensor table, creates the output
// tensor and returns the instruction. Inputs that carry shifts or scales do not become tensors:
// just the names of their nodes are kept, on a tensor or on the instruction. The input positions
// are fixed per operator, so the count check comes before the later positions are indexed.
bool OneOf(const std::string& value, std::initializer_list<const char*> accepted) {
  for (const char* a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// Keeps the name of the node that supplies the shift, not its values. The tensor must be a root,
// since a view is not where shift data is kept.
void SetWeightShiftName(const json& nodes, Tensor& weight, const MxnetInputEntry& entry) {
  if (!weight.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  weight.attributes->shift_history = MxnetEntryNodeName(nodes, entry);
}

}  // namespace

// Accepts just a maximum over axis 3 that keeps the reduced dimension. The attributes default to
// an empty text here, which none of the checks accept, so a node that leaves out axis, exclude or
// keepdims is refused as well.
std::shared_ptr<Inst> ConvertMxnetMax(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kMaxCount, c.inputs.size());
  const std::string axis = GetMxnetAttrText(c.attr, "axis", "");
  if (axis != "3") RefuseByRule(SupportRuleId::kMxnetChannelMaxAttributes, text::MaxAttr(c.name, "axis", axis, "3"));
  const std::string exclude = GetMxnetAttrText(c.attr, "exclude", "");
  if (!OneOf(exclude, {"False", "false", "F", "f", "0"})) {
    RefuseByRule(SupportRuleId::kMxnetChannelMaxAttributes, text::MaxAttr(c.name, "exclude", exclude, "False"));
  }
  const std::string keepdims = GetMxnetAttrText(c.attr, "keepdims", "");
  if (!OneOf(keepdims, {"True", "true", "T", "t", "1"})) {
    RefuseByRule(SupportRuleId::kMxnetChannelMaxAttributes, text::MaxAttr(c.name, "keepdims", keepdims, "True"));
  }
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  std::shared_ptr<ChannelMaxInst> max = MakeChannelMaxInst(c.name, input, output);
  // The output holds the maximum values alone, without the index of the winning channel, over a
  // single group of channels.
  max->return_choice = ChannelMaxInst::VALUE_ONLY;
  max->run_length_encoding = 0;
  max->class_offset = 0;
  max->group_number = 1;
  return max;
}

// The inputs are, in order, the feature, the coefficients, the bias and the coefficients' shift.
// Coefficients and bias are registered in the tensor table as parameters owned by this node, with
// a message ready for one that has been used already.
std::shared_ptr<Inst> ConvertMxnetLinearPolynomial(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 4) ReportMxnetInputCount(c.name, text::kPolynomialCount, c.inputs.size());
  const int64_t precision =
      ParseMxnetIntegerInRange(c.name, "precision", GetMxnetAttrText(c.attr, "precision", "8"), INT32_MIN, INT32_MAX);
  const int64_t poly_num = ParseMxnetIntegerInRange(
      c.name, "linear_poly_num", GetMxnetAttrText(c.attr, "linear_poly_num", "3"), INT32_MIN, INT32_MAX);
  // Any text other than "channel", not just "normal", turns channel mode off.
  const bool channel_mode = GetMxnetAttrText(c.attr, "mode", "normal") == "channel";
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight(MxnetEntryNodeName(nodes, c.inputs[1]),
                                                        precision == 8 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16);
  RegisterMxnetOwnedParameter(table, nodes, c.name, "coefficient", text::kHasBeenUsed, c.inputs[1], weight);
  std::shared_ptr<Tensor> bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(MxnetEntryNodeName(nodes, c.inputs[2]));
  RegisterMxnetOwnedParameter(table, nodes, c.name, "bias", text::kHasBeenUsed, c.inputs[2], bias);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  // The fourth input feeds no tensor to the instruction; its node name is stored on the weight.
  SetWeightShiftName(nodes, *weight, c.inputs[3]);
  std::shared_ptr<LinearPolynomial> poly = std::make_shared<LinearPolynomial>(
      c.name, std::vector{feature, weight, bias}, std::vector{output}, static_cast<uint32_t>(precision), channel_mode);
  // The output channel count comes from linear_poly_num, which is 3 when the attribute is absent.
  poly->output_channel_num = static_cast<int32_t>(poly_num);
  return poly;
}

// The same instruction as the linear polynomial, with the same four inputs, but with nothing read
// from the attributes: 8-bit weights, channel mode off and three output channels.
std::shared_ptr<Inst> ConvertMxnetColorConverter(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 4) ReportMxnetInputCount(c.name, text::kPolynomialCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  // Fixed colour matrices: every converter takes tensors of its own, so none is registered.
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(MxnetEntryNodeName(nodes, c.inputs[1]));
  std::shared_ptr<Tensor> bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(MxnetEntryNodeName(nodes, c.inputs[2]));
  SetWeightShiftName(nodes, *weight, c.inputs[3]);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  std::shared_ptr<LinearPolynomial> poly =
      std::make_shared<LinearPolynomial>(c.name, std::vector{feature, weight, bias}, std::vector{output}, 8u, false);
  poly->output_channel_num = 3;
  return poly;
}

// Becomes a ScaleRelu whose one input tensor is the feature; the scale and its shift, inputs 1 and
// 2, are passed by node name. A missing activation_type counts as LeakyReLU.
std::shared_ptr<Inst> ConvertMxnetAlphaSrelu(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const std::string type = GetMxnetAttrText(c.attr, "activation_type", "LeakyReLU");
  // Tested before the general refusal, so that PReLU is reported as not implemented and not as an
  // unsupported activation.
  if (type == "PReLU") QXDK_NOT_IMPLEMENTED("PReLU");
  if (type != "LeakyReLU") RefuseByRule(SupportRuleId::kMxnetScaleReluActivation, text::SreluActivation(c.name, type));
  if (c.inputs.size() != 3) ReportMxnetInputCount(c.name, text::kSreluCount, c.inputs.size());
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_out", input->GetElementType());
  // The output was just given the input's element type, so this check in effect demands an int8
  // input.
  if (output->GetElementType() != ELEMENT_TYPE_INT8) ReportCorruptedMxnetText(text::SreluInt8(c.name));
  std::shared_ptr<ScaleRelu> relu = std::make_shared<ScaleRelu>(c.name, std::vector{input}, std::vector{output});
  relu->scale_name_ = MxnetEntryNodeName(nodes, c.inputs[1]);
  relu->scale_shift_name_ = MxnetEntryNodeName(nodes, c.inputs[2]);
  return relu;
}

// Input 0 is the feature, and inputs 1 and 2 name the shifts of the input and of the output.
std::shared_ptr<Inst> ConvertMxnetQuantiChannelSum(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 3) ReportMxnetInputCount(c.name, text::kChannelSumCount, c.inputs.size());
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const std::string out_type = GetMxnetAttrText(c.attr, "out_type", "int8");
  // Holds for "int8" and for an absent out_type; the branches below change it for the two wider
  // types and refuse any other text.
  uint32_t element_type = ELEMENT_TYPE_INT8;
  if (out_type == "int16") {
    element_type = ELEMENT_TYPE_INT16;
  } else if (out_type == "int32") {
    element_type = ELEMENT_TYPE_INT32;
  } else if (out_type != "int8") {
    RefuseByRule(SupportRuleId::kMxnetChannelSumType, text::ChannelSumType(out_type));
  }
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  // The name is set on the looked-up input itself, not on a copy, so it is visible to other
  // holders of that tensor, and an input that is a view ends in the internal error of
  // SetWeightShiftName.
  SetWeightShiftName(nodes, *input, c.inputs[1]);
  SetWeightShiftName(nodes, *output, c.inputs[2]);
  std::shared_ptr<ChannelSumInst> sum = MakeChannelSumInst(c.name, input, output);
  if (MxnetHasKey(c.attr, "out_shift")) {
    const int64_t shift =
        ParseMxnetDecimalInRange(c.name, "out_shift", c.attr.at("out_shift").get<std::string>(), -128, 127);
    // Negative values from -128 to -1 pass the range check but set nothing: an out_shift of 5 sets
    // the output's shift to 5, while -1 leaves it as the tensor was created.
    if (shift >= 0) output->SetShift(static_cast<int8_t>(shift));
  }
  return sum;
}

}  // namespace qxdk
