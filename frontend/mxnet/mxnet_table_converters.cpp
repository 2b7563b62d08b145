// The converters of the operators driven by a table: channel shuffle by an index table, stepwise
// fit by a table of segments, and the lookup-table activation.
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "frontend/mxnet/mxnet_table_messages.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_table_text;

namespace {

// The int8 literal table of entry 1, named after its variable node. Its values arrive with the
// parameter file by that name, so the node may feed this layer only.
std::shared_ptr<Tensor> MakeOwnedTable(MxnetTensorTable& table, const json& nodes, const MxnetConverterNode& c) {
  // Reads entry 1 without checking that it exists, so callers must settle the input count first;
  // both callers refuse a count other than 2 before they get here.
  std::shared_ptr<Tensor> literal = Tensor::CreateLiteral(MxnetEntryNodeName(nodes, c.inputs[1]), ELEMENT_TYPE_INT8);
  // Registration puts the literal under its variable node and refuses a node that another layer
  // already uses. The same pointer is then returned, so the instruction and the node's table entry
  // share one tensor.
  RegisterMxnetOwnedParameter(table, nodes, c.name, text::kTableRole, text::kTableUsed, c.inputs[1], literal);
  return literal;
}

}  // namespace

// Entry 0 is the feature and entry 1 the index table. The table is not a constructor argument: it
// is appended to the instruction's inputs afterwards, so the order of these steps fixes its
// position.
std::shared_ptr<Inst> ConvertMxnetQuantiShuffle(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 2) ReportMxnetInputCount(c.name, text::kTableCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  auto shuffle = std::make_shared<ShuffleInst>(c.name, feature, output);
  shuffle->inputs.push_back(MakeOwnedTable(table, nodes, c));
  // A missing axis counts as "3". Values outside 0 to 3 are refused, so the cast cannot lose
  // anything.
  shuffle->axis_ =
      static_cast<int32_t>(ParseMxnetDecimalInRange(c.name, "axis", GetMxnetAttrText(c.attr, "axis", "3"), 0, 3));
  return shuffle;
}

std::shared_ptr<Inst> ConvertMxnetStepwiseFit(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 2) ReportMxnetInputCount(c.name, text::kTableCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  // A missing output_shift counts as "0". The text is read by the general integer reader, which
  // also takes hexadecimal, so "0x3" gives 3.
  output->SetShift(static_cast<int8_t>(ParseMxnetInteger(GetMxnetAttrText(c.attr, "output_shift", "0"))));
  std::shared_ptr<StepwiseFitInst> fit = MakeStepwiseFitInst(c.name, {feature}, {output});
  // Appended after the instruction is built with its feature, as in the shuffle converter.
  fit->inputs.push_back(MakeOwnedTable(table, nodes, c));
  return fit;
}

// Turns the node's text attributes into LutParams. The output type and the kind are settled first,
// because an unknown text for either is refused by a support rule before any number is parsed.
std::shared_ptr<Inst> ConvertMxnetLut(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  if (c.inputs.empty()) ReportMxnetInputCount(c.name, text::kLutCount, 0);
  // Entries past the first are not used.
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);

  const std::string out_type = GetMxnetAttrText(attr, "out_type", "int8");
  // Starts as int8, so a missing out_type or the text "int8" passes through the chain unchanged,
  // and the last branch only has to refuse unknown texts.
  uint32_t element_type = ELEMENT_TYPE_INT8;
  if (out_type == "int16") {
    element_type = ELEMENT_TYPE_INT16;
  } else if (out_type == "int32") {
    element_type = ELEMENT_TYPE_INT32;
  } else if (out_type != "int8") {
    RefuseByRule(SupportRuleId::kMxnetLutOutputType, text::OutputType(out_type));
  }

  LutParams params;
  // This attribute has no default, unlike the others read here.
  const std::string lut_type = GetMxnetRequiredAttrText(attr, c.name, "lut_type");
  // Only "tanh" gives kind -1; "exp", "log" and "sigmoid" all give kind 1.
  if (lut_type == "tanh") {
    params.lut_kind = -1;
  } else if (lut_type == "exp" || lut_type == "log" || lut_type == "sigmoid") {
    params.lut_kind = 1;
  } else {
    RefuseByRule(SupportRuleId::kMxnetLutKind, text::LutType(lut_type));
  }
  // The range is that of int32 itself, so the check puts no limit on the table size and serves
  // only to keep the cast exact.
  params.idx_bits = static_cast<int32_t>(
      ParseMxnetDecimalInRange(c.name, "idx_bits", GetMxnetAttrText(attr, "idx_bits", "4"),
                               std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  // A missing flag reads as false, and so does a spelling such as "TRUE"; "True", "true", "T", "t"
  // and "1" are the texts the reader takes as true.
  params.enable_symmetry = GetMxnetBoolAttr(attr, "symmetry");
  params.pointwise_shift = GetMxnetBoolAttr(attr, "pointwise_shift");
  params.share_table = GetMxnetBoolAttr(attr, "share_table");
  params.dense_min_float = ParseMxnetFloat(GetMxnetAttrText(attr, "dense_min", "0"));
  params.dense_max_float = ParseMxnetFloat(GetMxnetAttrText(attr, "dense_max", "0"));
  params.sparse_min_float = ParseMxnetFloat(GetMxnetAttrText(attr, "sparse_min", "0"));
  params.sparse_max_float = ParseMxnetFloat(GetMxnetAttrText(attr, "sparse_max", "0"));
  params.x_min_float = ParseMxnetFloat(GetMxnetAttrText(attr, "x_min", "0"));
  params.x_max_float = ParseMxnetFloat(GetMxnetAttrText(attr, "x_max", "0"));
  // Set whether or not the attributes gave any of the six bounds; a bound that is missing has been
  // read as 0 by then.
  params.use_float_min_max = 1;

  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", element_type);
  // A shift of its own, named after the node, not the input's.
  if (!output->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  // The parameter binding builds a tensor's shift key from this name, so a node "act" gets its
  // output shift from "aux:act_out_shift".
  output->attributes->shift_history = c.name + "_out_shift";
  return MakeLutInst(c.name, feature, output, params);
}

}  // namespace qxdk
