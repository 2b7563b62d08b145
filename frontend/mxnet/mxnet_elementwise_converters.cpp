// The comparison, multiply-add and quantised softmax converters. Their operands may be variable
// nodes whose arrays arrive with the parameter file; the shifts of such operands are named here.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_elementwise_messages.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/tensor.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_elementwise_text;

// Builds comparison, multiply-add and softmax instructions from MXNet nodes. Comparison and
// multiply-add get or create their operand tensors, so an operand may be a variable node that has
// no tensor yet, while softmax requires its feature to exist. Multiply-add is driven by a table of
// modes that says which node inputs are operands and which are shifts, and its "normal" mode
// leaves as two instructions. Values of parameters are not read here: tensors and shifts are only
// given the names by which they are found later.
std::shared_ptr<Inst> ConvertMxnetCompare(const json& nodes, uint32_t node, MxnetTensorTable& table, int32_t mode) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 2) ReportMxnetInputCount(c.name, text::kCompareCount, c.inputs.size());
  std::shared_ptr<Tensor> lhs = GetOrCreateMxnetInputTensor(table, nodes, c.inputs[0]);
  std::shared_ptr<Tensor> rhs = GetOrCreateMxnetInputTensor(table, nodes, c.inputs[1]);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  output->SetShift(0);
  return std::make_shared<ElementwiseInst>(c.name, mode, std::vector{lhs, rhs}, output);
}

namespace {

// One row of the multiply-add modes: operand and shift entries, in the instruction's order.
struct MulAddMode {
  const char* mode;
  // The exact number of inputs the node must have. It is checked before the indexes below are
  // used.
  size_t entries;
  const char* count_text;
  // Positions in the node's input list, not tensors. `shifts` runs parallel to it, so entry k of
  // one belongs to entry k of the other.
  std::vector<uint32_t> operands;
  std::vector<uint32_t> shifts;
  int32_t code;
  // Also a position in the input list: the entry whose node names the output's shift.
  uint32_t output_shift;
};

// Returns a pointer into a static table, which stays valid after the call, or null for an unknown
// mode.
const MulAddMode* FindMulAddMode(const std::string& mode) {
  static const MulAddMode kModes[] = {
      {"normal", 7, text::kMulAddNormalCount, {0, 1, 2}, {3, 4, 6}, ElementwiseInst::MUL_ADD, 5},
      {"mul", 5, text::kMulAddMulCount, {0, 1}, {2, 3}, ElementwiseInst::MUL, 4},
      {"add", 7, text::kMulAddAddCount, {0, 2}, {3, 6}, ElementwiseInst::ADD, 5},
      // C - A: the operands swap.
      {"neg_add", 7, text::kMulAddAddCount, {2, 0}, {6, 3}, ElementwiseInst::SUB, 5},
  };
  for (const MulAddMode& m : kModes) {
    if (mode == m.mode) return &m;
  }
  return nullptr;
}

}  // namespace

// Returns one instruction for "mul", "add" and "neg_add", and two for "normal", which computes A *
// B + C.
std::vector<std::shared_ptr<Inst>> ConvertMxnetMulAdd(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  const MulAddMode* mode = FindMulAddMode(GetMxnetAttrText(attr, "mode", "normal"));
  // The mode is dereferenced on the next line, so the report must not return.
  if (mode == nullptr) ReportCorruptedMxnetText(text::kInvalidMode);
  if (c.inputs.size() != mode->entries) ReportMxnetInputCount(c.name, mode->count_text, c.inputs.size());

  std::vector<std::shared_ptr<Tensor>> operands;
  std::vector<MxnetInputEntry> shifts;
  for (uint32_t k : mode->operands) operands.push_back(GetOrCreateMxnetInputTensor(table, nodes, c.inputs[k]));
  // In "neg_add" the operands are inputs 2 and 0 and the shifts 6 and 3, so C and its shift stay
  // paired after the swap.
  for (uint32_t k : mode->shifts) shifts.push_back(c.inputs[k]);
  SetMxnetParamShiftNames(nodes, operands, shifts);

  // Any text other than "int16" selects int8.
  const uint32_t element_type =
      GetMxnetAttrText(attr, "out_type", "int8") == "int16" ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8;
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  std::string shift_text = GetMxnetAttrText(attr, "output_shift", "-1");
  const char* shift_key = "output_shift";
  // "-1" stands for not given, so "out_shift" is consulted next. With no output_shift and
  // out_shift "5", the shift is 5 and the parser is told the key it came from.
  if (shift_text == "-1") {
    shift_text = GetMxnetAttrText(attr, "out_shift", "-1");
    shift_key = "out_shift";
  }
  const int64_t shift = ParseMxnetDecimalInRange(c.name, shift_key, shift_text, -128, 127);
  // A negative value passes the range check but leaves the shift unset. The name recorded below
  // still ties the output to its shift entry.
  if (shift >= 0) output->SetShift(static_cast<int8_t>(shift));
  output->attributes->shift_history = MxnetEntryNodeName(nodes, c.inputs[mode->output_shift]);

  std::shared_ptr<ElementwiseInst> inst = std::make_shared<ElementwiseInst>(c.name, mode->code, operands, output);
  if (mode->code != ElementwiseInst::MUL_ADD) return {inst};

  // The multiply-add leaves as a multiply into an int32 product and an add of C.
  std::shared_ptr<ElementwiseInst> mul = std::dynamic_pointer_cast<ElementwiseInst>(inst->Clone());
  QXDK_CHECK(mul != nullptr);
  std::shared_ptr<Tensor> product = output->Clone();
  product->DetachFromParent();
  product->ResetFeatureType();
  // The product has no shift node in the model, so it must not keep the history name copied from
  // the output.
  product->attributes->shift_history = "anonymous_tensor_shift_history";
  product->attributes->element_type = ELEMENT_TYPE_INT32;
  product->name = output->name + "_mulonly";
  mul->name = c.name + "_mulonly";
  mul->SetOutput(product);
  // Removes C and leaves A and B for the multiply.
  mul->inputs.erase(mul->inputs.begin() + 2);
  mul->mode = ElementwiseInst::MUL;

  // C is fetched before the input list is replaced by the product and C.
  std::shared_ptr<Tensor> addend = inst->inputs[2];
  inst->name = c.name + "_addonly";
  inst->inputs = {product, addend};
  inst->mode = ElementwiseInst::ADD;
  // The multiply comes first because the add reads its product, and shape inference walks the
  // instructions in list order.
  return {mul, inst};
}

std::shared_ptr<Inst> ConvertMxnetQuantiSoftmax(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  if (c.inputs.size() != 3) ReportMxnetInputCount(c.name, text::kSoftmaxCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const bool preserve_shape = GetMxnetBoolAttr(attr, "preserve_shape");
  const bool max_value_only = GetMxnetBoolAttr(attr, "max_value_only");
  // The output is float32 whatever the element type of the feature.
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", ELEMENT_TYPE_FLOAT32);
  std::shared_ptr<SoftmaxOutputInst> softmax =
      std::make_shared<SoftmaxOutputInst>(c.name, std::vector{feature}, std::vector{output});
  softmax->preserve_shape_ = preserve_shape;
  softmax->max_value_only_ = max_value_only ? 1 : 0;
  // The exp table and its shift come as tensors that parameter binding fills by name.
  softmax->inputs.push_back(Tensor::CreateLiteral<ELEMENT_TYPE_INT8>(MxnetEntryNodeName(nodes, c.inputs[1])));
  // The order is feature, exp table, exp shift, the same as the node's inputs.
  softmax->inputs.push_back(Tensor::CreateLiteral<ELEMENT_TYPE_INT8>(MxnetEntryNodeName(nodes, c.inputs[2])));
  return softmax;
}

}  // namespace qxdk
