// The second-generation warping, ROI-resize, ROI-align and filter checkers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/detection_layers.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"

namespace qxdk::checker {

namespace {

using Type = qxir::Tensor::element_type_t;

// Tests warping, ROI-resize, ROI-align and filter layers and puts the failures into the manager as
// messages. The Check methods cast the layer, then settle the number and presence of the tensors
// they dereference and return if that fails. Warping and ROI resize also return when a feature
// check fails, because their later tests read fixed positions of the shapes; ROI align and the
// filter carry on. Fixed-point offsets and steps are turned into real numbers before their ranges
// are compared.
const std::vector<Type> kInt8 = {qxir::Tensor::INT8};
const std::vector<Type> kInt8Uint8 = {qxir::Tensor::INT8, qxir::Tensor::UINT8};
const std::vector<Type> kInt8Int16 = {qxir::Tensor::INT8, qxir::Tensor::INT16};
const std::vector<Type> kInt16 = {qxir::Tensor::INT16};

const std::vector<uint32_t> kWarpingInputMax = {4096, 1024, 1024, 65536};
const std::vector<uint32_t> kWarpingOutputMax = {4096, 4096, 4096, 65536};
const std::vector<uint32_t> kRoiMax = {4096, 8192, 8192, 8192};

// Pixel values of padded samples may be signed or unsigned 8-bit.
bool IsPixelValue(int32_t value) { return value >= -128 && value <= 255; }

// A fixed-point value with `precision` fraction bits. Any precision beyond 2048 bits gives the
// same result as 2048 (every 32-bit value then scales to 0), and keeps the exponent in range.
double FixedPointValue(int32_t value, uint32_t precision) {
  // Divides by 2 to the power of precision: 384 with 8 fraction bits gives 1.5. The clamp matters
  // because the caller reports a precision outside 1 to 16 but still passes it on to this line.
  return std::ldexp(static_cast<double>(value), -static_cast<int>(std::min<uint32_t>(precision, 2048)));
}

// The tests of one scaling ratio of the ROI resize; `axis` is "H" or "W".
void CheckScalingRatio(float ratio, const char* axis, const qxir::Layer& layer, V31CheckerManager& manager) {
  // An input of 1024 shrunk to 4 gives 0.00390625, just under 1/255 or about 0.00392, and is
  // refused; 1020 shrunk to 4 is exactly 1/255 and passes.
  if (std::fabs(ratio) < 1.0f / 255.0f) {
    manager.AddErrorMessage(FormatToString("The absolute value of scaling proportion ", axis,
                                           " is expected to be higher than 1/255(included), but ", ratio, " provided."),
                            layer.name);
  }
  if (ratio < -65536.0f || ratio > 65536.0f) {
    manager.AddErrorMessage(FormatToString("Scaling proportion of ", axis,
                                           " is expected to be lower than 65536(included) and be higher than "
                                           "-65536(included)but ",
                                           ratio, " provided."),
                            layer.name);
  }
}

}  // namespace

void WarpingV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& warping = LayerAs<qxir::WarpingLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 2, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& motion = *layer.input_tensors[1];
  const qxir::Tensor& output = *layer.output_tensors[0];
  // The three results are stored so that the stride tests, which need no tensor, still run when a
  // tensor has failed. The motion vectors share the output's maximum shape, and their height and
  // width are compared with the output's further down.
  const bool input_passed = CheckV31Feature(input, layer, manager, kInt8Uint8, kWarpingInputMax, true, 4, 4);
  const bool motion_passed = CheckV31Feature(motion, layer, manager, kInt16, kWarpingOutputMax, true, 4, 4);
  const bool output_passed = CheckV31Feature(output, layer, manager, kInt8Uint8, kWarpingOutputMax, true, 4, 4);
  const auto [stride_h, stride_w] = warping.stride;
  if (stride_h != 1 && stride_h != 2) {
    manager.AddErrorMessage(
        FormatToString("Warping layer stride H should be 1 or 2. But this layer stride h is ", stride_h, "\n"),
        layer.name);
  }
  if (stride_w != 1 && stride_w != 2) {
    manager.AddErrorMessage(
        FormatToString("Warping layer stride W should be 1 or 2. But this layer stride w is ", stride_w, "\n"),
        layer.name);
  }
  // A stride of [1, 2] passes the two tests above and is refused here.
  if (stride_h != stride_w) {
    manager.AddErrorMessage(FormatToString("Warping layer stride should be squared. But this layer stride is [",
                                           stride_h, ", ", stride_w, "]\n"),
                            layer.name);
  }
  // From here on, entries 1 to 3 of the shapes are read, which needs tensors that passed with four
  // dimensions.
  if (!input_passed || !motion_passed || !output_passed) return;
  if (motion.shape[1] != output.shape[1] || motion.shape[2] != output.shape[2]) {
    manager.AddErrorMessage(
        "Warping layer motion vector shape should have the same hw axis size as output shape. "
        "Motion vector shape: " +
            ShapeToString(motion.shape) + " with Warp outout shape: " + ShapeToString(output.shape) + "\n",
        layer.name);
  }
  const uint32_t channels = motion.shape[3];
  // The dfconv mode accepts an even number of channels, so 18 passes and 17 does not; the other
  // modes need exactly 2.
  if (warping.mode == qxir::WarpingLayer::DFCONV) {
    if (channels % 2 != 0) {
      manager.AddErrorMessage(
          FormatToString("Motion vector of dfconv mode warping should have an even channel size, but got", channels),
          layer.name);
    }
  } else if (channels != 2) {
    manager.AddErrorMessage(
        FormatToString("Motion vector of normal/uv/yuv mode warping should have channel size 2, but got", channels),
        layer.name);
  }
  // Motion vectors are quantised by one shift for all channels; without a shift there is nothing
  // to compare.
  if (!motion.shift.empty()) {
    // With not_equal_to, adjacent_find returns the first pair of neighbours that differ, and end()
    // when there is none: {3, 3, 5} is refused, while {3, 3} and a single entry pass.
    if (std::adjacent_find(motion.shift.begin(), motion.shift.end(), std::not_equal_to<>()) != motion.shift.end()) {
      manager.AddErrorMessage("Warping layer motion vector should not be vector-quantized.\n", layer.name);
    }
    // Testing the first entry is enough when the entries are equal, and unequal ones have been
    // reported above. The cast turns -1 into 4294967295, so one comparison also refuses negative
    // shifts, while the message prints the signed value.
    if (static_cast<uint32_t>(motion.shift[0]) > 8) {
      manager.AddErrorMessage(FormatToString("Warping layer motion vector shift should be within [0, 8], but this "
                                             "layer motion vector shift is ",
                                             motion.shift[0], "\n"),
                              layer.name);
    }
  }
  const uint32_t limit = manager.is_v3e ? 262144 : 737280;
  // The area limit is tighter than the limits of the sides: 1024 x 1024 is 1048576 and fails
  // either way, 1024 x 720 is 737280 and just passes the larger limit, and 512 x 512 is 262144 and
  // just passes the smaller. The input passed with at most 1024 a side, so the 32-bit product does
  // not overflow.
  if (input.shape[1] * input.shape[2] > limit) {
    manager.AddErrorMessage(FormatToString("Warping layer H * W can't be larger than ", limit, "\n"), layer.name);
  }
  // The cast to unsigned folds the test for negative values into one comparison; the interpolation
  // and padding modes below are tested the same way.
  if (static_cast<uint32_t>(warping.mode) > 3) {
    manager.AddErrorMessage("warping_mode CHECK failed: not in the range of { NORMAL, DFCONV, YUV, UV }", layer.name);
  }
  // The unit writes no chroma plane and the compile warps no image split into planes.
  if (warping.mode == qxir::WarpingLayer::YUV || warping.mode == qxir::WarpingLayer::UV) {
    // Both modes are within the range tested above, so they need a refusal of their own.
    manager.AddErrorMessage(
        FormatToString("Warping layer in the ", warping.mode == qxir::WarpingLayer::YUV ? "yuv" : "uv",
                       " plane mode is not supported: the second generation warps feature maps, not image planes\n"),
        layer.name);
  }
  if (static_cast<uint32_t>(warping.interpolation_mode) > 1) {
    manager.AddErrorMessage("interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }", layer.name);
  }
  if (static_cast<uint32_t>(warping.pad_mode) > 1) {
    manager.AddErrorMessage("pad_mode CHECK failed: not in the range of { CONSTANT, BOUNDARY }", layer.name);
  }
  // The accepted range is the union of the signed and the unsigned one: -128 and 255 pass, -129
  // and 256 do not. Both padding values are tested whatever the padding mode is.
  if (!IsPixelValue(warping.padding_value)) {
    manager.AddErrorMessage(FormatToString("padding_value CHECK failed: ", warping.padding_value,
                                           " not in the range of [-128, 127] or [0, 255]"),
                            layer.name);
  }
  if (!IsPixelValue(warping.padding_value_uv)) {
    manager.AddErrorMessage(FormatToString("padding_value_uv CHECK failed: ", warping.padding_value_uv,
                                           " not in the range of [-128, 127] or [0, 255]"),
                            layer.name);
  }
}

void RoiResizeV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& resize = LayerAs<qxir::RoiResizeLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& output = *layer.output_tensors[0];
  const bool input_passed = CheckV31Feature(input, layer, manager, {}, kRoiMax, false, 4, 4);
  const bool output_passed = CheckV31Feature(output, layer, manager, {}, kRoiMax, false, 4, 4);
  if (!input_passed || !output_passed) return;
  // The casts keep the fraction: 100 / 200 in integers would be 0 instead of 0.5. The ratio is
  // output over input, so a value below 1 means shrinking.
  CheckScalingRatio(static_cast<float>(output.shape[1]) / static_cast<float>(input.shape[1]), "H", layer, manager);
  CheckScalingRatio(static_cast<float>(output.shape[2]) / static_cast<float>(input.shape[2]), "W", layer, manager);
  if (static_cast<uint32_t>(resize.pad_mode_) > 2) {
    manager.AddErrorMessage("pad_mode CHECK failed: not in the range of { ZERO, BOUNDARY, CONSTANT }", layer.name);
  }
  if (static_cast<uint32_t>(resize.align_mode_) > 1) {
    manager.AddErrorMessage("align_mode_ CHECK failed: not in the range of { ORIGIN, CENTER }", layer.name);
  }
  if (static_cast<uint32_t>(resize.interpolation_mode_) > 1) {
    manager.AddErrorMessage("interpolation_mode_ CHECK failed: not in the range of { BILINEAR, NEAREST }", layer.name);
  }
  const auto [precision_h, precision_w] = resize.precision_bit_num_;
  // A precision out of range is reported without a return, so the offsets and steps below are
  // still scaled with it and may add messages of their own.
  manager.AddErrorMessage(CheckValueRange(precision_h, {1, 16}, "precision_bit_num_H"), layer.name);
  manager.AddErrorMessage(CheckValueRange(precision_w, {1, 16}, "precision_bit_num_W"), layer.name);
  const double offset_h = FixedPointValue(resize.start_offset_.first, precision_h);
  const double offset_w = FixedPointValue(resize.start_offset_.second, precision_w);
  // This is 512 less 1/65536, the largest value below 512 with 16 fraction bits. At precision 16 a
  // raw offset of 33554431 gives exactly this and passes; 33554432 gives 512 and fails.
  const double offset_high = 511 + 65535.0 / 65536;
  for (const auto& [offset, axis] : {std::pair{offset_h, "H"}, std::pair{offset_w, "W"}}) {
    if (offset >= -512 && offset <= offset_high) continue;
    manager.AddErrorMessage(FormatToString("start_offset_", axis, " CHECK failed: ", offset,
                                           " not in the range of [-512, 511 + 65535/65536]"),
                            layer.name);
  }
  constexpr int32_t kNoStep = qxir::RoiResizeLayer::kNoStep;
  // The steps go untested when both components hold kNoStep; when either differs, both are scaled
  // and tested.
  if (resize.step_.first != kNoStep || resize.step_.second != kNoStep) {
    const double step_h = FixedPointValue(resize.step_.first, precision_h);
    const double step_w = FixedPointValue(resize.step_.second, precision_w);
    // As with the offsets, this is 256 less 1/65536: at precision 16 a raw step of 16777215 passes
    // and 16777216 does not.
    const double step_high = 255 + 65535.0 / 65536;
    for (const auto& [step, axis] : {std::pair{step_h, "H"}, std::pair{step_w, "W"}}) {
      if (step >= -256 && step <= step_high) continue;
      manager.AddErrorMessage(
          FormatToString("step_", axis, " CHECK failed: ", step, " not in the range of [-256, 255 + 65535/65536]"),
          layer.name);
    }
  }
  if (!IsPixelValue(resize.pad_value_)) {
    manager.AddErrorMessage(
        FormatToString("pad_value_ CHECK failed: ", resize.pad_value_, " not in the range of [-128, 127] or [0, 255]"),
        layer.name);
  }
  if (!IsPixelValue(resize.pad_value_uv_)) {
    manager.AddErrorMessage(FormatToString("pad_value_uv_ CHECK failed: ", resize.pad_value_uv_,
                                           " not in the range of [-128, 127] or [0, 255]"),
                            layer.name);
  }
}

void RoiAlignV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& align = LayerAs<qxir::ROIAlignLayer>(layer);
  // The feature maps come first, the box tensor last.
  const uint32_t features = static_cast<uint32_t>(layer.input_tensors.size()) - 1;
  // Without inputs the subtraction above wraps to 4294967295, which the upper bound refuses, so
  // this test must precede any indexing with features. A box tensor alone gives 0 and fails the
  // lower bound.
  if (features < 1 || features > 5 || layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(FormatToString("Feature number CHECK failed: ", features, " not in the range of [1, 5]",
                                           ", and should have", layer.output_tensors.size(), " output tensors"),
                            layer.name);
    return;
  }
  // Presence is required of the inputs and of no output, as this method does not dereference the
  // output.
  if (!CheckTensorsPresent(layer, manager, layer.input_tensors.size(), 0)) return;
  for (uint32_t i = 0; i < features; ++i) {
    CheckV31Feature(*layer.input_tensors[i], layer, manager, kInt8, kRoiMax, true, 4, 4);
  }
  const qxir::Tensor& boxes = *layer.input_tensors[features];
  CheckIsOneOf(std::string(qxir::ElementTypeName(boxes.element_type)), {"int16", "int32", "f32"},
               "bbox_tensor (" + boxes.name + ") ElementType", layer, manager);
  // A box tensor of fewer than two dimensions has no box list; one of fewer than three prints
  // the dimensions it has.
  const std::vector<uint32_t>& shape = boxes.shape;
  const size_t rank = shape.size();
  const auto is_box_width = [](uint32_t size) { return size == 4 || size == 6; };
  // {100, 6} passes by its second dimension, {1, 100} as a rank 2 shape led by 1, and {1, 100, 6}
  // by its third dimension; {1, 100, 5} and {100} fail. The rank test comes first because shape[1]
  // is read right after it.
  const bool accepted = rank >= 2 && (is_box_width(shape[1]) || (shape[0] == 1 && rank != 3) ||
                                      (shape[0] == 1 && rank == 3 && is_box_width(shape[2])));
  if (!accepted) {
    // At most three leading dimensions are copied; the bound by rank keeps the end iterator inside
    // a shorter shape.
    const std::vector<uint32_t> printed(shape.begin(), shape.begin() + std::min<size_t>(rank, 3));
    manager.AddErrorMessage(
        "bbox_tensor shape should 1xbox_numx6 or 1xbox_numx4, but " + ShapeToString(printed) + " provided.",
        layer.name);
  }
  const qxir::RoiAlignAttr& attr = align.attr;
  if (attr.padding_mode != qxir::RoiAlignAttr::ZERO && attr.padding_mode != qxir::RoiAlignAttr::BORDER) {
    manager.AddErrorMessage("Pad mode is not supported. Only ZERO and BORDER can be used in roialign.", layer.name);
  }
  // The two tests below apply when is_fpn_roiresize is set; other layers are done here.
  if (!attr.is_fpn_roiresize) return;
  if (attr.light_inter_linear) manager.AddErrorMessage("light linear interpolation is not supported.", layer.name);
  if (attr.step_shift != 16) {
    manager.AddErrorMessage(FormatToString("step shift must be 16, but", int32_t{attr.step_shift}), layer.name);
  }
}

void FilterLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& filter = LayerAs<qxir::FilterLayer>(layer);
  const size_t inputs = layer.input_tensors.size();
  if (inputs < 1 || inputs > 2 || layer.output_tensors.size() != 1) {
    manager.AddErrorMessage("Filter should have 1 output tensors.", layer.name);
    return;
  }
  // The second input, where there is one, is not tested.
  if (!CheckTensorsPresent(layer, manager, 1, 1)) return;
  CheckV31Feature(*layer.input_tensors[0], layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4);
  CheckV31Feature(*layer.output_tensors[0], layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4);
  // The bounds are those of a signed 16-bit value and apply to int8 inputs as well.
  if (filter.threshold < -32768 || filter.threshold > 32767) {
    manager.AddErrorMessage(
        FormatToString("threshold CHECK failed: ", filter.threshold, " not in the range of [-32768,32767]"),
        layer.name);
  }
}

}  // namespace qxdk::checker
