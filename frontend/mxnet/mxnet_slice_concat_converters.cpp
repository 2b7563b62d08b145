// The converters of the operators that only move, cut, join or pad feature data: "Pad",
// "reorder_upscale", "slice_axis", "slice", "SliceChannel" and "Concat".
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "frontend/mxnet/mxnet_slice_concat_messages.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_slice_concat_text;

namespace {

// Axis index to direction: MXNet's NCHW numbering, and the instruction IR's own.
constexpr int32_t kNchwDirections[4] = {0, 3, 1, 2};
// Has the same shape as kNchwDirections, so a caller can switch numbering by choosing a pointer.
// Index 1 gives 1 here and 3 in the other table.
constexpr int32_t kIdentityDirections[4] = {0, 1, 2, 3};

// Turns the unsigned values back into signed ones: an end of -1 held as 4294967295 becomes -1
// again.
T4<int32_t> ToT4(const std::array<uint32_t, 4>& v) {
  return {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
          static_cast<int32_t>(v[3])};
}

// Shared by both slice converters. The output takes the element type of the input, and the second
// begin, end and step triple is fixed at 0, -1 and 1, the values that stand for an uncut dimension
// in ConvertMxnetSliceAxis.
std::shared_ptr<Inst> MakeSlice(const MxnetConverterNode& c, const std::shared_ptr<Tensor>& input,
                                const T4<int32_t>& begin, const T4<int32_t>& end, const T4<int32_t>& step) {
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", input->GetElementType());
  return MakeSliceFillInst(c.name, {input}, {output}, begin, end, step, T4<int32_t>(0, 0, 0, 0),
                           T4<int32_t>(-1, -1, -1, -1), T4<int32_t>(1, 1, 1, 1));
}

}  // namespace

// Creates the pad instruction first and then fills it from the attributes. The pad_width list
// holds a before and after pair for each dimension in layout order, and the last loop rearranges
// the pairs into N, H, W, C order.
std::shared_ptr<Inst> ConvertMxnetPad(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kPadCount, c.inputs.size());
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  std::shared_ptr<PadInst> pad = MakePadInst(c.name, input, output);

  // The mode has no default, unlike constant_value and layout, so a node without it is reported as
  // corrupted.
  if (!MxnetHasKey(c.attr, "mode")) ReportCorruptedMxnetText(text::MissingMode(c.name));
  const json& mode = c.attr.at("mode");
  if (mode == "constant") {
    pad->pad_mode_ = 0;
  } else if (mode == "edge") {
    pad->pad_mode_ = 1;
  } else {
    // dump() also copes with a mode that is not a string; such a value matches neither comparison
    // and ends up here.
    RefuseByRule(SupportRuleId::kMxnetPadMode, text::OtherPadMode(c.name, mode.dump()));
  }
  // Read in edge mode as well, where a missing constant_value simply gives 0.
  pad->pad_value_ = static_cast<int32_t>(ParseMxnetInteger(GetMxnetAttrText(c.attr, "constant_value", "0")));
  if (!MxnetHasKey(c.attr, "pad_width")) ReportCorruptedMxnetText(text::MissingPadWidth(c.name));
  const std::vector<int32_t> widths = ParseMxnetIntList(c.attr.at("pad_width").get<std::string>());
  // Four dimensions times two sides make eight. The fixed indices up to 7 below rely on this
  // count.
  if (widths.size() != 8) ReportCorruptedMxnetText(text::PadWidthCount(c.name));
  for (int32_t w : widths) {
    // Has to come before the casts to uint32_t below, which would turn -1 into 4294967295.
    if (w < 0) RefuseByRule(SupportRuleId::kMxnetNegativePad, text::NegativePad(c.name));
  }
  // The first and the last dimension of the list, whatever the layout names them.
  if (widths[0] != 0 || widths[1] != 0 || widths[6] != 0 || widths[7] != 0) {
    RefuseByRule(SupportRuleId::kMxnetPaddedNC, text::PaddedNC(c.name));
  }
  const std::string layout = GetMxnetAttrText(c.attr, "layout", "NCHW");
  // With only these two layouts let through, each of the four letters is found in the loop below
  // and p stays within 0 to 3.
  if (layout != "NCHW" && layout != "NHWC")
    RefuseByRule(SupportRuleId::kMxnetPadLayout, text::PadLayout(c.name, layout));
  for (char letter : {'N', 'H', 'W', 'C'}) {
    // For NHWC and widths (0,0,1,2,3,4,0,0), H is at 1 and takes 1 and 2, W is at 2 and takes 3
    // and 4, so the lists gain 0,1,3,0 before and 0,2,4,0 after. For NCHW, H is at 2 and reads
    // widths[4] and widths[5].
    const size_t p = layout.find(letter);
    pad->pad_before_.push_back(static_cast<uint32_t>(widths[2 * p]));
    pad->pad_after_.push_back(static_cast<uint32_t>(widths[2 * p + 1]));
  }
  return pad;
}

// Expresses the upscale as a reshape instruction: one factor serves both height and width, and the
// order type selects the reshape mode.
std::shared_ptr<Inst> ConvertMxnetReorderUpscale(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kReorderCount, c.inputs.size());
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", input->GetElementType());
  std::shared_ptr<ReshapeInst> reshape = MakeReshapeInst(c.name, input, output);
  // The default is NCHW, so a node that leaves out its layout is refused as well.
  if (GetMxnetAttrText(c.attr, "layout", "NCHW") != "NHWC")
    RefuseByRule(SupportRuleId::kMxnetReorderLayout, text::kReorderLayout);
  const auto factor = static_cast<uint32_t>(ParseMxnetDecimalInRange(
      c.name, "factor", GetMxnetRequiredAttrText(c.attr, c.name, "factor"), INT32_MIN, INT32_MAX));
  reshape->factor_h_ = factor;
  reshape->factor_w_ = factor;
  const std::string order_type = GetMxnetAttrText(c.attr, "order_type", "type0");
  // A missing order_type counts as type0 and therefore gives mode 2.
  if (order_type == "type0") {
    reshape->reshape_mode_ = 2;
  } else if (order_type == "type1") {
    reshape->reshape_mode_ = 4;
  } else {
    RefuseByRule(SupportRuleId::kMxnetReorderOrder, text::OrderType(order_type));
  }
  return reshape;
}

// Widens a window on one axis to a full four-dimensional slice. Axis 1 with begin 2 and end 5
// gives begin (0,2,0,0), end (-1,5,-1,-1) and step 1 throughout.
std::shared_ptr<Inst> ConvertMxnetSliceAxis(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportCorruptedMxnetText(text::SliceCount(c.name, c.inputs.size()));
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  // None of the three has a default, and at() below would throw on an absent key.
  for (const char* key : {"axis", "begin", "end"}) {
    if (!MxnetHasKey(c.attr, key)) ReportCorruptedMxnetText(text::SliceAxisMissing(c.name, key));
  }
  const int64_t begin = ParseMxnetInteger(c.attr.at("begin").get<std::string>());
  const int64_t end = ParseMxnetInteger(c.attr.at("end").get<std::string>());
  const uint32_t axis = NormalizeMxnetAxisIndex(ParseMxnetInteger(c.attr.at("axis").get<std::string>()));
  // The -1 sentinel of the end means the whole extent; MXNet's negative indices count from the
  // end and would silently select another window.
  if (begin < 0 || end < -1) RefuseByRule(SupportRuleId::kMxnetNegativeSliceAxis, text::SliceAxisNegative(c.name));
  // The lower bounds were settled just above, so only the upper ones remain. The values are still
  // 64-bit here; after the narrowing casts below an overflow could no longer be seen.
  if (begin > INT32_MAX || end > INT32_MAX) {
    ReportCorruptedMxnetText(FormatToString("Layer \"", c.name, "\": begin ", begin, " or end ", end,
                                            " of slice_axis does not fit 32 bits"));
  }
  // The axis is taken in the instruction's own order, without the NCHW mapping that
  // ConvertMxnetSliceConcat may apply. The table has four entries, so the index must be 0 to 3.
  const int32_t direction = kIdentityDirections[axis];
  T4<int32_t> b(0, 0, 0, 0);
  // Every dimension starts as its whole extent, 0 to -1, and only the chosen one is overwritten.
  T4<int32_t> e(-1, -1, -1, -1);
  b.dim(direction) = static_cast<int32_t>(begin);
  e.dim(direction) = static_cast<int32_t>(end);
  return MakeSlice(c, input, b, e, T4<int32_t>(1, 1, 1, 1));
}

// Cuts all four dimensions at once. Each attribute may be absent, which counts as four None
// entries; the fallbacks 0, -1 and 1 for begin, end and step select the whole dimension, as in
// ConvertMxnetSliceAxis.
std::shared_ptr<Inst> ConvertMxnetSlice(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportCorruptedMxnetText(text::SliceCount(c.name, c.inputs.size()));
  std::shared_ptr<Tensor> input = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const std::string all_none = "(None, None, None, None)";
  const std::string where = "Layer \"" + c.name + "\": ";
  const auto begin = ParseMxnetSliceTuple(GetMxnetAttrText(c.attr, "begin", all_none), 0, where + "begin");
  const auto end = ParseMxnetSliceTuple(GetMxnetAttrText(c.attr, "end", all_none), -1, where + "end");
  const auto step = ParseMxnetSliceTuple(GetMxnetAttrText(c.attr, "step", all_none), 1, where + "step");
  return MakeSlice(c, input, ToT4(begin), ToT4(end), ToT4(step));
}

// Serves both directions of one instruction: a nonzero is_concat joins the inputs into one output,
// and zero splits into num_outputs outputs. The two cases differ in attribute names, output naming
// and the pass_shift check.
std::shared_ptr<Inst> ConvertMxnetSliceConcat(const json& nodes, uint32_t node, MxnetTensorTable& table,
                                              int32_t is_concat) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  // A missing pass_shift is treated like "False". A split does not need the attribute.
  if (is_concat && (!MxnetHasKey(c.attr, "pass_shift") || c.attr.at("pass_shift") == "False")) {
    RefuseByRule(SupportRuleId::kMxnetPassShift, text::PassShift(c.name));
  }
  std::vector<std::shared_ptr<Tensor>> inputs;
  for (uint32_t k = 0; k < c.inputs.size(); ++k) {
    inputs.push_back(GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, k));
  }
  // Decides how the axis is numbered: a dim of 1 becomes direction 3 when __predict__ is set and
  // stays 1 otherwise.
  const int32_t* directions = GetMxnetBoolAttr(c.attr, "__predict__") ? kNchwDirections : kIdentityDirections;
  const std::string key = is_concat ? "dim" : "axis";
  const int64_t axis = ParseMxnetDecimalInRange(c.name, key, GetMxnetAttrText(c.attr, key, "1"), INT32_MIN, INT32_MAX);
  const int32_t direction = directions[NormalizeMxnetAxisIndex(axis)];
  std::vector<std::shared_ptr<Tensor>> outputs;
  if (is_concat) {
    outputs.push_back(Tensor::CreateDefaultFeature(c.name + "_output"));
  } else {
    // The count has no default, and its upper bound keeps a corrupted number from creating tensors
    // without limit.
    const int64_t count = ParseMxnetDecimalInRange(c.name, "num_outputs",
                                                   GetMxnetRequiredAttrText(c.attr, c.name, "num_outputs"), 0, 4096);
    for (int64_t i = 0; i < count; ++i) {
      // Split outputs are numbered from 0, so a node s gives s_output0, s_output1 and so on, while
      // a concat has plain s_output.
      outputs.push_back(Tensor::CreateDefaultFeature(c.name + "_output" + std::to_string(i)));
    }
  }
  // One zero for each output. It must be built before the call below, which moves the outputs
  // away.
  std::vector<int32_t> sizes(outputs.size(), 0);
  return MakeConcatSplitInst(c.name, direction, std::move(inputs), std::move(outputs), std::move(sizes));
}

}  // namespace qxdk
