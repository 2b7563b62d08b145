// The converters that resample a feature map: by a ratio, by a motion or coordinate map, or by
// comparing two maps window by window.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "frontend/mxnet/mxnet_resample_messages.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_resample_text;

namespace {

// Pad values up to this magnitude count as zero.
constexpr float kZeroPadTolerance = 1.1920929e-07f;
// The offset text MXNet writes for "no offset".
constexpr int32_t kNoOffset = std::numeric_limits<int32_t>::min();

// Matching is exact, so "TRUE" is in neither list. The callers differ on such text: the resize
// converter takes whatever is not true as false, while the correlation converter stops on text
// that is in neither list.
bool IsTrueText(const std::string& t) { return t == "1" || t == "True" || t == "true" || t == "T" || t == "t"; }
bool IsFalseText(const std::string& t) { return t == "0" || t == "False" || t == "false" || t == "F" || t == "f"; }

// The fallback is text as well, so a default goes through the same parser as a value from the
// model.
int32_t ReadInteger(const json& attr, const std::string& key, const std::string& fallback) {
  return static_cast<int32_t>(ParseMxnetInteger(GetMxnetAttrText(attr, key, fallback)));
}

}  // namespace

// Offset, align mode, step bits, pad mode and interpolation go through the RoiResizeInst
// constructor; the ratios and the calibration step are set on the finished instruction. Attributes
// left out of the model take the fallback text given at each read.
std::shared_ptr<Inst> ConvertMxnetAlphaResize(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kResizeCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");

  const std::string align = GetMxnetAttrText(attr, "align_mode", "origin");
  if (align != "origin" && align != "center") ReportCorruptedMxnetText(text::AlignMode(align));
  int32_t align_mode = align == "center" ? 1 : 0;
  HwPair<int32_t> offset{0, 0};
  if (MxnetHasKey(attr, "offset")) {
    const std::pair<int32_t, int32_t> given = ParseMxnetIntPair(attr.at("offset").get<std::string>());
    // The pair counts as "no offset" when both parts hold the marker. Even "(0, 0)" is therefore
    // explicit and turns a "center" align mode back to 0.
    if (given.first != kNoOffset || given.second != kNoOffset) {
      // An explicit offset places the grid itself, whatever the align mode says.
      offset = {given.first, given.second};
      align_mode = 0;
    }
  }
  // One shift serves both height and width.
  const int32_t step_bits = ReadInteger(attr, "step_shift", "8");
  const std::string pad = GetMxnetAttrText(attr, "pad_mode", "edge");
  // Here 1 stands for edge and 0 for constant. ParseMxnetRoiPadMode reads the same attribute names
  // but returns other numbers, so the two must not be swapped.
  int32_t pad_mode = 1;
  if (pad == "constant") {
    pad_mode = 0;
    const float value = ParseMxnetFloat(GetMxnetAttrText(attr, "pad_value", "0"));
    // The comparison is negated so that NaN, which fails every ordering test, is refused too.
    // "pad_value" is not read in edge mode.
    if (!(std::fabs(value) <= kZeroPadTolerance))
      RefuseByRule(SupportRuleId::kMxnetResizePadding, text::kNonZeroPadding);
  } else if (pad != "edge") {
    ReportCorruptedMxnetText(text::PadMode(pad));
  }
  const int32_t intermediate = IsTrueText(GetMxnetAttrText(attr, "light_inter_linear", "0")) ? 1 : 2;

  auto resize = std::make_shared<RoiResizeInst>(c.name, feature, output, offset, align_mode,
                                                HwPair<int32_t>{step_bits, step_bits}, pad_mode, intermediate);
  // The text gives the width ratio first.
  const std::pair<float, float> ratio = ParseMxnetFloatPair(GetMxnetAttrText(attr, "resize_ratio", "(-1, -1)"));
  // "(0.5, 2)" gives width 0.5 and height 2. The "feature_map_resize_ratio" of ROI align is read
  // the other way round, height first.
  resize->ratio_w_ = ratio.first;
  resize->ratio_h_ = ratio.second;
  resize->calibrate_step_block_size_ = ReadInteger(attr, "coord_calib_step", "-1");
  return resize;
}

// Entry 0 is the feature and entry 1 the field that steers the sampling. The output copies the
// feature's element type instead of using the default one.
std::shared_ptr<Inst> ConvertMxnetAlphaWarp(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  if (c.inputs.size() != 2) ReportMxnetInputCount(c.name, text::kWarpCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> field = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 1);
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", feature->GetElementType());
  std::shared_ptr<WarpingInst> warp = MakeWarpingInst(c.name, feature, field, output);

  const std::string order = GetMxnetAttrText(attr, "map_order", "xy");
  if (order != "xy" && order != "yx") ReportCorruptedMxnetText(text::MapOrder(order));
  warp->map_order_yx_ = order == "yx";
  // Pads and kernel start at zero and get other values in the "dconv" branch alone, so the other
  // modes carry zeros.
  warp->pad_h_ = warp->pad_w_ = 0;
  warp->kernel_h_ = warp->kernel_w_ = 0;

  const std::string mode = GetMxnetAttrText(attr, "mode", "fmap");
  if (mode == "uv") {
    // The mode numbers do not follow the order of the tests: fmap is 0, dconv 1, yuv 2 and uv 3.
    warp->warping_mode_ = 3;
  } else if (mode == "yuv") {
    warp->warping_mode_ = 2;
  } else if (mode == "fmap") {
    warp->warping_mode_ = 0;
  } else if (mode == "dconv") {
    warp->warping_mode_ = 1;
    // "stride" gives W first, "pad" and "kernel_shape" give H first; the pads are negated.
    const std::pair<int32_t, int32_t> stride = ParseMxnetIntPair(GetMxnetAttrText(attr, "stride", "(0, 0)"));
    warp->stride_w_ = static_cast<uint32_t>(stride.first);
    warp->stride_h_ = static_cast<uint32_t>(stride.second);
    const std::pair<int32_t, int32_t> pad = ParseMxnetIntPair(GetMxnetAttrText(attr, "pad", "(-1, -1)"));
    // "(1, 2)" is stored as pad_h_ -1 and pad_w_ -2. The default "(-1, -1)" becomes 1 and 1.
    warp->pad_h_ = -pad.first;
    warp->pad_w_ = -pad.second;
    const std::pair<int32_t, int32_t> kernel = ParseMxnetIntPair(GetMxnetAttrText(attr, "kernel_shape", "(-1, -1)"));
    warp->kernel_h_ = static_cast<uint32_t>(kernel.first);
    warp->kernel_w_ = static_cast<uint32_t>(kernel.second);
  } else {
    RefuseByRule(SupportRuleId::kMxnetWarpMode, text::WarpMode(mode));
  }

  const std::string type = GetMxnetAttrText(attr, "data_type", "int8");
  if (type == "uint8") {
    // One attribute sets the input and the output flag together, so this converter cannot mix
    // signed and unsigned sides. For "int8" both flags stay as MakeWarpingInst left them.
    warp->is_input_uint8_ = warp->is_output_uint8_ = true;
  } else if (type != "int8") {
    ReportCorruptedMxnetText(text::DataType(type));
  }
  return warp;
}

// Attributes are read and checked before the tensors are looked up, so a bad attribute is reported
// ahead of a missing input. The two maps are passed on in entry order.
std::shared_ptr<Inst> ConvertMxnetQuantiCorrelation(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.attr;
  if (c.inputs.size() != 2) ReportMxnetInputCount(c.name, text::kCorrelationCount, c.inputs.size());
  // The initial values are starting points; every field is overwritten below from its attribute or
  // that attribute's fallback text.
  CorrelationParams params{1, 1, 1, 1, 0, 1};
  const std::string multiply = GetMxnetAttrText(attr, "is_multiply", "True");
  if (IsTrueText(multiply)) {
    params.is_multiply = 1;
  } else if (IsFalseText(multiply)) {
    params.is_multiply = 0;
  } else {
    // Dumping through json puts quotes around the text and escapes it, so odd characters stay
    // visible in the message.
    ReportCorruptedMxnetText(text::IsMultiply(c.name, json(multiply).dump()));
  }
  params.kernel_size = ReadInteger(attr, "kernel_size", "1");
  params.max_displacement = ReadInteger(attr, "max_displacement", "1");
  params.pad_size = ReadInteger(attr, "pad_size", "0");
  params.stride1 = ReadInteger(attr, "stride1", "1");
  params.stride2 = ReadInteger(attr, "stride2", "1");
  const auto output_shift = static_cast<int8_t>(ParseMxnetInteger(GetMxnetAttrText(attr, "output_shift", "0")));
  if (params.kernel_size == 0) ReportCorruptedMxnetText(text::ZeroKernel(c.name));

  std::shared_ptr<Tensor> first = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  std::shared_ptr<Tensor> second = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 1);
  std::shared_ptr<Tensor> output = Tensor::CreateDefaultFeature(c.name + "_output");
  // The shift belongs to the output tensor rather than to CorrelationParams, so it is set here,
  // before the instruction is made.
  output->SetShift(output_shift);
  return MakeCorrelationInst(c.name, first, second, output, params);
}

}  // namespace qxdk
