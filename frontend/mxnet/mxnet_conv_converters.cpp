// The quantised convolution converters that the reader does not hold itself: the transposed
// convolution and the scale-quantised convolution.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_conv_messages.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/conv_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_conv_text;

namespace {

// The attributes both converters read.
struct ConvAttributes {
  // These defaults are placeholders: ReadConvAttributes assigns each field, so a default here
  // never reaches an instruction. The fallback texts for absent attributes stand in that function,
  // and a changed default has to be changed there.
  bool has_bias = true;
  uint32_t num_filter = 0;
  uint32_t num_group = 1;
  std::pair<int32_t, int32_t> kernel;
  std::pair<int32_t, int32_t> pad;
  std::pair<int32_t, int32_t> stride;
  bool vector_quanti = false;
};

// num_filter and kernel are required: a missing one raises MxnetValueError with the layer name.
// The others fall back to the texts given here, so a node with just the two required attributes
// gets one group, pad (0, 0), stride (1, 1), a bias and no vector quantisation.
ConvAttributes ReadConvAttributes(const MxnetConverterNode& c) {
  ConvAttributes a;
  a.has_bias = !GetMxnetBoolAttr(c.attr, "no_bias");
  a.num_filter = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetRequiredAttrText(c.attr, c.name, "num_filter")));
  a.num_group = static_cast<uint32_t>(ParseMxnetInteger(GetMxnetAttrText(c.attr, "num_group", "1")));
  a.kernel = ParseMxnetIntPair(GetMxnetRequiredAttrText(c.attr, c.name, "kernel"));
  a.pad = ParseMxnetIntPair(GetMxnetAttrText(c.attr, "pad", "(0, 0)"));
  a.stride = ParseMxnetIntPair(GetMxnetAttrText(c.attr, "stride", "(1, 1)"));
  a.vector_quanti = GetMxnetBoolAttr(c.attr, "vector_quanti");
  return a;
}

// Keeps the order of the two values. Kernel and stride go through here, while pad and adj are
// passed on as signed pairs.
HwPair<uint32_t> UnsignedPair(const std::pair<int32_t, int32_t>& p) {
  return {static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second)};
}

// The tensor is named after the variable node, not after the layer. Registering it claims the
// variable: a later layer that names the same node finds this tensor in the table and is refused.
std::shared_ptr<Tensor> OwnedWeight(MxnetTensorTable& table, const json& nodes, const std::string& layer,
                                    const MxnetInputEntry& entry) {
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(MxnetEntryNodeName(nodes, entry));
  RegisterMxnetOwnedParameter(table, nodes, layer, "weight", text::kUsed, entry, weight);
  return weight;
}

// Same claim on the variable as for the weight, but the elements are int32 where the weight's are
// int8.
std::shared_ptr<Tensor> OwnedBias(MxnetTensorTable& table, const json& nodes, const std::string& layer,
                                  const MxnetInputEntry& entry) {
  std::shared_ptr<Tensor> bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(MxnetEntryNodeName(nodes, entry));
  RegisterMxnetOwnedParameter(table, nodes, layer, "bias", text::kUsed, entry, bias);
  return bias;
}

// Weight and bias are marked together so that both describe the same per-channel scheme. When `on`
// is false the flags keep whatever the tensors were created with. Both references must be valid
// even without a bias, which is why the callers create a "zero_bias" tensor first.
void MarkVectorQuanti(bool on, Tensor& weight, Tensor& bias) {
  if (!on) return;
  weight.attributes->per_channel_quanti = true;
  bias.attributes->per_channel_quanti = true;
}

}  // namespace

// Entry order: 0 feature, 1 weight, 2 weight shift, 3 output shift, then with a bias 4 bias and 5
// bias shift, and last the optional sumin. The shift entries are used just for the names of their
// nodes, which go into shift_history; no tensor is looked up or created for them.
std::shared_ptr<Inst> ConvertMxnetQuantiDeconvolution(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  // at() throws when the node has no "attr", so this converter needs one although
  // MxnetConverterNode allows a null.
  const json& attr = c.node.at("attr");
  const bool has_bias = !GetMxnetBoolAttr(attr, "no_bias");
  const size_t count = c.inputs.size();
  // The count must be settled before the entries are read, because c.inputs[...] below does no
  // bounds check of its own.
  if (has_bias && count != 6 && count != 7) ReportCorruptedMxnetText("Layer \"" + c.name + text::kDeconvCountWithBias);
  if (!has_bias && count != 4 && count != 5) {
    ReportCorruptedMxnetText("Layer \"" + c.name + text::kDeconvCountWithoutBias);
  }
  // No attribute announces the sumin here; the count alone does. Seven inputs with a bias put it
  // at index 6, five inputs without a bias put it at index 4.
  const bool has_sumin = count == (has_bias ? 7u : 5u);
  const ConvAttributes a = ReadConvAttributes(c);
  const std::pair<int32_t, int32_t> adj = ParseMxnetIntPair(GetMxnetAttrText(attr, "adj", "(0, 0)"));
  // Only the exact text "relu" turns the activation on; other texts leave it off without an error.
  const bool relu = GetMxnetAttrText(attr, "activation", "linear") == "relu";

  // The entries are walked in this fixed order; it is not the order the count messages list.
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> weight = OwnedWeight(table, nodes, c.name, c.inputs[1]);
  weight->attributes->shift_history = MxnetEntryNodeName(nodes, c.inputs[2]);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  output->attributes->shift_history = MxnetEntryNodeName(nodes, c.inputs[3]);
  std::shared_ptr<Tensor> bias;
  if (has_bias) {
    bias = OwnedBias(table, nodes, c.name, c.inputs[4]);
    bias->attributes->shift_history = MxnetEntryNodeName(nodes, c.inputs[5]);
  } else {
    bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("zero_bias");  // shared by no node, so not registered
  }
  MarkVectorQuanti(a.vector_quanti, *weight, *bias);
  std::shared_ptr<Tensor> sumin;
  if (has_sumin) sumin = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, has_bias ? 6 : 4);

  // sumin is a null pointer when the layer has none. The filter count goes in as a constructor
  // argument, whereas the scale-quantised converter records it in the weight's dimensions.
  return std::make_shared<DeconvInst>(
      c.name, feature, weight, bias, sumin, output, UnsignedPair(a.kernel), HwPair<int32_t>{a.pad.first, a.pad.second},
      HwPair<int32_t>{adj.first, adj.second}, UnsignedPair(a.stride), a.num_filter, a.num_group, relu);
}

// Entry order: feature, weight, optional bias, optional sumin, then the names: bias left shift,
// the output group (three names when quantised, one otherwise), sumin scale and sumin left shift,
// and on some marches one extra entry. The attributes decide which parts are present, and the
// input count is then checked against them.
std::shared_ptr<Inst> ConvertMxnetSAlphaPlusConvolution(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  const std::string march = GetMxnetAttrText(attr, "march", "Q7A");
  const bool passes_extra = march == "Z6" || march == "Z9p";
  const std::pair<int32_t, int32_t> dilate = ParseMxnetIntPair(GetMxnetAttrText(attr, "dilate", "(1, 1)"));
  if (dilate.first != 1 || dilate.second != 1)
    RefuseByRule(SupportRuleId::kMxnetDilatedScaledConvolution, text::Dilation(dilate.first, dilate.second));

  const bool has_bias = !GetMxnetBoolAttr(attr, "no_bias");
  const bool has_sumin = GetMxnetBoolAttr(attr, "elementwise_input");
  const bool quantised = !GetMxnetBoolAttr(attr, "disable_output_quantization");
  // The base of 3 is feature, weight and one output shift. A bias adds its tensor and its shift, a
  // quantised output two more names, a sumin its tensor, scale and shift. With all of these on
  // march "Z6" that gives 3 + 2 + 2 + 3 + 1 = 11; with none of them, 3.
  size_t expected = 3 + (has_bias ? 2 : 0) + (quantised ? 2 : 0);
  if (has_sumin) expected += 3 + (passes_extra ? 1 : 0);
  if (c.inputs.size() != expected) ReportCorruptedMxnetText(text::ConvCount(c.name, c.inputs.size(), expected));

  // `p` is the cursor over the entries and is shared with next_name below, so the statements that
  // advance it must stay in entry order.
  uint32_t p = 0;
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, p++);
  std::shared_ptr<Tensor> weight = OwnedWeight(table, nodes, c.name, c.inputs[p++]);
  std::shared_ptr<Tensor> bias =
      has_bias ? OwnedBias(table, nodes, c.name, c.inputs[p++]) : Tensor::CreateBias<ELEMENT_TYPE_INT32>("zero_bias");
  std::shared_ptr<Tensor> sumin;
  if (has_sumin) sumin = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, p++);

  // With output quantisation disabled the output stays float32, and out_type is neither read nor
  // checked.
  uint32_t element_type = ELEMENT_TYPE_FLOAT32;
  if (quantised) {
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
      ReportCorruptedMxnetText(text::InvalidOutType(c.name, out_type));
    }
  }
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  output->attributes->align_output_shift = GetMxnetBoolAttr(attr, "align_output_shift");
  const ConvAttributes a = ReadConvAttributes(c);
  MarkVectorQuanti(a.vector_quanti, *weight, *bias);

  kernel::SQuantiParam names;
  // Each call consumes one entry, so the order of the calls below is the input format itself.
  // Swapping two of them would exchange names without any error, since the count would still
  // match.
  auto next_name = [&] { return MxnetEntryNodeName(nodes, c.inputs[p++]); };
  if (has_bias) names.bias_left_shift_name = next_name();
  if (quantised) {
    names.output_scale_name = next_name();
    names.accu_right_shift_name = next_name();
    names.output_right_shift_name = next_name();
  } else {
    // An unquantised output has a single shift name, kept on the tensor; the three output names in
    // `names` then stay as constructed.
    output->attributes->shift_history = next_name();
  }
  if (has_sumin) {
    names.sumin_scale_name = next_name();
    names.sumin_left_shift_name = next_name();
    if (passes_extra) ++p;  // an entry these marches write and nothing reads
  }
  // Checks that the walk used as many entries as the formula for `expected` counted. A new
  // optional entry has to be added in both places.
  QXDK_CHECK(p == c.inputs.size());

  const bool use_activation = GetMxnetBoolAttr(attr, "use_activation");
  const std::pair<uint32_t, uint32_t> dilation =
      MxnetHasKey(attr, "dilate") ? ParseMxnetUintPair(attr.at("dilate").get<std::string>()) : std::make_pair(1u, 1u);

  std::shared_ptr<ConvInst> conv =
      std::make_shared<ConvInst>(c.name, feature, weight, bias, sumin, output, UnsignedPair(a.kernel),
                                 HwPair<int32_t>{a.pad.first, a.pad.second}, UnsignedPair(a.stride), a.num_group);
  // The activation is a boolean attribute here, unlike the "activation" text of the transposed
  // convolution.
  conv->has_relu = use_activation;
  conv->dilation = {dilation.first, dilation.second};
  conv->SetSQuantiParam(names);

  // The weight's N holds the negated filter count until shape inference and binding fill it in.
  weight->SetDefaultDimVectorMapper(false);
  // Negation followed by the unsigned cast wraps modulo 2^32: 64 filters are stored as 4294967232,
  // and casting back to int32_t gives -64. The instruction was given a pointer to this same
  // tensor.
  weight->SetRealDim(T4<uint32_t>(static_cast<uint32_t>(-static_cast<int32_t>(a.num_filter)), 0, 0, 0));
  return conv;
}

}  // namespace qxdk
