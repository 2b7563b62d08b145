// The converters that belong to the reader itself: the model-input quantisers, the plain
// quantised convolution, the float-output softmax and the channel mean.
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_messages.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;

namespace {

// The parts of a node that every converter reads.
struct ConverterNode {
  // A reference into `nodes`, so a ConverterNode must not outlive the JSON it was read from; the
  // name and the inputs are copies.
  const json& node;
  std::string name;
  std::vector<MxnetInputEntry> inputs;
};

ConverterNode ReadConverterNode(const json& nodes, uint32_t index) {
  const json& node = nodes.at(index);
  // A missing "name" or "inputs" makes at() throw, while a null "inputs" gives an empty list,
  // which the converters' own count checks then refuse.
  return {node, node.at("name").get<std::string>(), ParseMxnetInputList(node.at("inputs"))};
}

std::string NodeName(const json& nodes, const MxnetInputEntry& entry) {
  // entry.index plays no part: the name is that of the node, whichever of its outputs the entry
  // selects.
  return nodes.at(entry.node).at("name").get<std::string>();
}

// An integer attribute narrowed to [low, high]; a value outside is a malformed model.
int64_t IntegerInRange(const std::string& layer, const char* key, const std::string& text, int64_t low, int64_t high) {
  // Both limits count as inside, and the text may be hexadecimal, as ParseMxnetInteger reads it.
  const int64_t value = ParseMxnetInteger(text);
  if (value < low || value > high) {
    throw MxnetValueError(
        FormatToString("Layer \"", layer, "\": ", key, " ", value, " is outside ", low, " to ", high));
  }
  return value;
}

// A parameter variable that feeds exactly one layer gets its tensor here.
void RegisterParameter(MxnetTensorTable& table, const json& nodes, const std::string& layer, const char* role,
                       const MxnetInputEntry& entry, const std::shared_ptr<Tensor>& tensor) {
  // A tensor already in the table means that the variable has been claimed, so this test must come
  // before the registration below. A variable used as both weight and bias of one layer is refused
  // as well, since the weight is registered first.
  if (GetMxnetInputTensor(table, entry) != nullptr) {
    RefuseByRule(SupportRuleId::kMxnetSharedParameter, "Layer \"", layer, "\": ", role, " \"", NodeName(nodes, entry),
                 " \" have been used, but it should only be used by \"", layer, "\"");
  }
  SetMxnetNodeTensors(table, entry.node, {tensor});
}

}  // namespace

// Creates both ends of the quantiser: the float tensor of input 0, which is entered in the table
// here, and an integer output, which is handed back inside the instruction. The output's shift is
// either fixed by an attribute or left to the array that input 1 names.
std::shared_ptr<Inst> ConvertMxnetQuantiInput(const json& nodes, uint32_t node, MxnetTensorTable& table,
                                              std::string& description) {
  const ConverterNode c = ReadConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  if (c.inputs.size() != 2) {
    ReportCorruptedMxnetText("Layer \"" + c.name +
                             "\": QuantiInput node should have 2 inputs, float feature and shift, but input size is "
                             "not 2");
  }
  const json& feature_node = nodes.at(c.inputs[0].node);
  if (MxnetHasKey(feature_node, "attr") && MxnetHasKey(feature_node.at("attr"), "__desc__")) {
    // Written only when the text exists, so a model without one leaves the caller's string as it
    // was, and a later quantiser with a text replaces an earlier one's.
    description = feature_node.at("attr").at("__desc__").get<std::string>();
    // A zero byte only causes a warning; the description keeps its full length.
    if (description.find('\0') != std::string::npos) {
      MxnetWarnOnce("'\\0' exists in layer \"" + c.node.at("name").dump() + "\"'s description");
    }
  }
  const std::string feature_name = feature_node.at("name").get<std::string>();
  // Registering a second tensor for this variable would take the place of the one another layer
  // already reads, so a feature that has its tensor is refused.
  if (GetMxnetInputTensor(table, c.inputs[0]) != nullptr) {
    RefuseByRule(SupportRuleId::kMxnetSharedParameter, "Layer \"", c.name, "\": Feature \"", feature_name,
                 "\" have been used, but it should only be used by \"", c.name, "\"");
  }
  std::shared_ptr<Tensor> input = Tensor::CreateFeature(feature_name, ELEMENT_TYPE_FLOAT32);
  SetMxnetNodeTensors(table, c.inputs[0].node, {input});

  const std::string out_type = GetMxnetAttrText(attr, "out_type", "int8");
  uint32_t element_type = ELEMENT_TYPE_UNKNOWN;
  if (out_type == "int8") {
    element_type = ELEMENT_TYPE_INT8;
  } else if (out_type == "int16") {
    element_type = ELEMENT_TYPE_INT16;
  } else if (out_type == "int32") {
    element_type = ELEMENT_TYPE_INT32;
  } else {
    RefuseByRule(SupportRuleId::kMxnetQuantiInputType, "Layer \"", c.name, "\": QuantiInput with output type \"",
                 out_type, "\"");
  }
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  // An SQuantiInput node takes the same path as a QuantiInput; this mark on the output is the one
  // difference.
  if (c.node.at("op") == "SQuantiInput") output->attributes->use_scale = true;
  // No tensor is made for input 1; only its name is kept, on the tensor whose shift it holds.
  output->attributes->shift_history = NodeName(nodes, c.inputs[1]);

  std::shared_ptr<Inst> inst = MakeInst<QuantiInputInst>(c.name, std::vector{input}, std::vector{output});
  if (MxnetHasKey(attr, "fixed_output_shift")) {
    const std::string text = attr.at("fixed_output_shift").get<std::string>();
    const int64_t shift = ParseMxnetDecimal(text);
    // The range is checked before the sign gets its meaning: -1 is accepted as "not fixed", but
    // -200 is an error.
    if (shift < -128 || shift > 127) {
      throw MxnetValueError(
          FormatToString("Layer \"", c.name, "\": fixed_output_shift ", shift, " is outside -128 to 127"));
    }
    // A negative shift means the shift is not fixed; it comes from the parameter file.
    if (shift >= 0) output->SetShift(static_cast<int8_t>(shift));
  }
  return inst;
}

// no_bias and the number of inputs together tell which optional tensors are present. `position`
// then steps through the list as feature, weight, bias and sumin, so these reads must keep that
// order, and an absent tensor must not advance it.
std::shared_ptr<Inst> ConvertMxnetAlphaPlusConvolution(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const ConverterNode c = ReadConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  // Without a no_bias attribute the layer is taken to have a bias.
  const bool has_bias = !GetMxnetBoolAttr(attr, "no_bias");
  const size_t count = c.inputs.size();
  if (has_bias && count != 6 && count != 7) {
    ReportCorruptedMxnetText("Layer \"" + c.name +
                             "\": Should have 6 (feature, weight, bias, weight_shift, bias_shift, output_shift) or 7 "
                             "(feature, weight, bias, sumin, weight_shift, bias_shift, output_shift) inputs.");
  }
  if (!has_bias && count != 4 && count != 5) {
    ReportCorruptedMxnetText("Layer \"" + c.name +
                             "\": Should have 4 (feature, weight, weight_shift, output_shift) or 5 (feature, weight, "
                             "sumin, weight_shift, output_shift) inputs.");
  }
  // The checks above leave two counts for each case, and the larger one means a sumin: 7 and not 6
  // with a bias, 5 and not 4 without. Five inputs with a bias never get this far.
  const bool has_sumin = count == (has_bias ? 7u : 5u);

  uint32_t position = 0;
  // The feature is looked up in the table, whereas weight and bias are parameter variables whose
  // tensors are created and registered here.
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, position++);
  const MxnetInputEntry& weight_entry = c.inputs[position++];
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(NodeName(nodes, weight_entry));
  RegisterParameter(table, nodes, c.name, "weight", weight_entry, weight);
  std::shared_ptr<Tensor> bias;
  if (has_bias) {
    const MxnetInputEntry& bias_entry = c.inputs[position++];
    bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(NodeName(nodes, bias_entry));
    RegisterParameter(table, nodes, c.name, "bias", bias_entry, bias);
  } else {
    bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("zero_bias");  // shared by no node, so not registered
  }
  std::shared_ptr<Tensor> sumin;
  // Stays null when the layer has no sumin, and is passed on to MakeConvInst like that.
  if (has_sumin) sumin = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, position++);

  // The upper limit is that of int32_t because the count is negated as an int32_t at the end of
  // this function. The attribute is mandatory; at() throws without it.
  const int64_t num_filter = IntegerInRange(c.name, "num_filter", attr.at("num_filter").get<std::string>(), 0,
                                            std::numeric_limits<int32_t>::max());
  const int64_t num_group = IntegerInRange(c.name, "num_group", GetMxnetAttrText(attr, "num_group", "1"), 0,
                                           std::numeric_limits<uint32_t>::max());
  // The kernel is mandatory as well, while pad, stride and dilate fall back to 0, 1 and 1 in both
  // directions.
  const std::pair<int32_t, int32_t> kernel = ParseMxnetIntPair(attr.at("kernel").get<std::string>());
  const std::pair<int32_t, int32_t> pad = ParseMxnetIntPair(GetMxnetAttrText(attr, "pad", "(0, 0)"));
  const std::pair<int32_t, int32_t> stride = ParseMxnetIntPair(GetMxnetAttrText(attr, "stride", "(1, 1)"));
  const bool use_activation = GetMxnetBoolAttr(attr, "use_activation");
  // Read as an unsigned pair, so a negative dilation throws instead of wrapping.
  const std::pair<uint32_t, uint32_t> dilate =
      MxnetHasKey(attr, "dilate") ? ParseMxnetUintPair(attr.at("dilate").get<std::string>()) : std::make_pair(1u, 1u);

  // Stays float32 when disable_output_quantization is true; out_type is then not read at all, so
  // even an unknown one has no effect.
  uint32_t element_type = ELEMENT_TYPE_FLOAT32;
  if (!GetMxnetBoolAttr(attr, "disable_output_quantization")) {
    const std::string out_type = GetMxnetAttrText(attr, "out_type", "int8");
    if (out_type == "int8") {
      element_type = ELEMENT_TYPE_INT8;
    } else if (out_type == "int16") {
      element_type = ELEMENT_TYPE_INT16;
    } else if (out_type == "int4") {
      element_type = ELEMENT_TYPE_INT4;
    } else if (out_type == "uint4") {
      element_type = ELEMENT_TYPE_UINT4;
    } else {
      ReportCorruptedMxnetText("Layer \"" + c.name + "\": invalid out_type " + out_type);
    }
  }
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  output->attributes->align_output_shift = GetMxnetBoolAttr(attr, "align_output_shift");
  // Weight and bias are switched together, so that their quantisation keeps the same granularity;
  // in a layer without a bias this marks the "zero_bias" tensor.
  if (GetMxnetBoolAttr(attr, "vector_quanti")) {
    weight->attributes->per_channel_quanti = true;
    bias->attributes->per_channel_quanti = true;
  }

  // The shift arrays follow the tensors: output, weight, then bias.
  output->attributes->shift_history = NodeName(nodes, c.inputs[position++]);
  weight->attributes->shift_history = NodeName(nodes, c.inputs[position++]);
  if (has_bias) bias->attributes->shift_history = NodeName(nodes, c.inputs[position++]);

  std::shared_ptr<ConvInst> conv =
      MakeConvInst(c.name, feature, weight, bias, sumin, output,
                   HwPair<uint32_t>{static_cast<uint32_t>(kernel.first), static_cast<uint32_t>(kernel.second)},
                   HwPair<int32_t>{pad.first, pad.second},
                   HwPair<uint32_t>{static_cast<uint32_t>(stride.first), static_cast<uint32_t>(stride.second)},
                   static_cast<uint32_t>(num_group));
  // Activation and dilation are not among the arguments of MakeConvInst above, so they are set on
  // the finished instruction.
  conv->has_relu = use_activation;
  conv->dilation = {dilate.first, dilate.second};

  // The weight's N holds the negated filter count until shape inference and binding fill it in.
  weight->SetDefaultDimVectorMapper(false);
  // The negation is done as int32_t and stored in an unsigned dimension: 64 filters become
  // 4294967232, which converts back to -64. Code that reads this dimension before it is filled in
  // must not take it for a size.
  weight->SetRealDim(T4<uint32_t>(static_cast<uint32_t>(-static_cast<int32_t>(num_filter)), 0, 0, 0));
  return conv;
}

// The label at input 1 is counted but never looked up, so it needs no tensor in the table.
std::shared_ptr<Inst> ConvertMxnetSoftmaxOutput(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const ConverterNode c = ReadConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  if (c.inputs.size() != 2) {
    ReportCorruptedMxnetText(FormatToString("Layer \"", c.name,
                                            "\": The size of input should be 2, which are feature and label(useless), "
                                            "but there is ",
                                            c.inputs.size()));
  }
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const bool preserve_shape = GetMxnetBoolAttr(attr, "preserve_shape");
  const bool max_value_only = GetMxnetBoolAttr(attr, "max_value_only");
  // Only the low 8 bits of the exponent shift count.
  const auto exp_shift =
      static_cast<int8_t>(static_cast<uint8_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "exp_shift", "0"))));
  // An absent exp_table reads as "[]" and gives an empty table; 256 entries are the only other
  // size accepted. Floats in the list are truncated and values beyond 32 bits throw.
  std::vector<int32_t> exp_table = ParseMxnetIntList(GetMxnetAttrText(attr, "exp_table", "[]"));
  if (!exp_table.empty() && exp_table.size() != 256) {
    ReportCorruptedMxnetText(
        FormatToString("Layer \"", c.name, "\": exp table size should be 0 or 256, but there is ", exp_table.size()));
  }
  // The result is float32 whatever the element type of the feature.
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", ELEMENT_TYPE_FLOAT32);
  std::shared_ptr<SoftmaxOutputInst> softmax =
      MakeInst<SoftmaxOutputInst>(c.name, std::vector{feature}, std::vector{output});
  softmax->preserve_shape_ = preserve_shape;
  softmax->max_value_only_ = max_value_only ? 1 : 0;
  // The table is moved out, so its size has to be checked before this point and the local not read
  // after it.
  softmax->exp_table_ = std::move(exp_table);
  // Narrowed without a range check, unlike the shift of ConvertMxnetQuantiInput: "-3" stays -3,
  // while "200" arrives as -56.
  softmax->exp_shift_ = exp_shift;
  return softmax;
}

std::shared_ptr<Inst> ConvertMxnetQuantiMean(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const ConverterNode c = ReadConverterNode(nodes, node);
  // Checked first because the lookup below reads input 0, which an empty list does not have.
  if (c.inputs.size() != 1) {
    ReportCorruptedMxnetText(
        FormatToString("Layer \"", c.name, "\": The size of input should be 1, but there is ", c.inputs.size()));
  }
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  // No element type is chosen here, whereas the three converters above each name the one of their
  // output.
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  return MakeInst<MeanInst>(c.name, 3, input, output);  // axis 3: the channels
}

}  // namespace qxdk
