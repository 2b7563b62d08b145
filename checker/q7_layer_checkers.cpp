// The first-generation checkers of inputs, activations, shapes, data movement, channel max and sum, ROI, detection and
// gather layers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/q7_checkers.h"
#include "checker/q7_feature.h"
#include "common/report.h"
#include "qxir/detection_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;

// The feature check of the first `count` inputs; false, after the null message, at the first
// missing one.
bool CheckLeadingFeatures(const qxir::Layer& layer, size_t count, Q7Q7ACheckerManager& manager) {
  for (size_t i = 0; i < count; ++i) {
    const Tensor* feature = layer.input_tensors[i].get();
    if (feature == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("input ", i)), layer.name);
      return false;
    }
    CheckQ7Feature(*feature, layer, manager);
  }
  return true;
}

// Records the rank message of a layer whose input 0 or output 0 is not 4-dimensional; false then.
bool CheckFourDimensionalInputAndOutput(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) {
  const size_t input_rank = layer.input_tensors[0]->shape.size(), output_rank = layer.output_tensors[0]->shape.size();
  if (input_rank == 4 && output_rank == 4) return true;
  manager.AddErrorMessage(
      FormatToString(layer.name, " layer, the input and output shape must be 4. But the input shape is ", input_rank,
                     ", input tensors is ", output_rank, " output tensors."),
      layer.name);
  return false;
}

// A resize ratio as the message prints it; a ratio that is not a number prints "nan" whatever its
// sign bit.
std::string RatioText(float ratio) { return std::isnan(ratio) ? "nan" : FormatToString(ratio); }

}  // namespace

void QuantiInputQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

void ReshapeQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& reshape = LayerAs<qxir::ReshapeLayer>(layer);
  if (layer.input_tensors.size() != 1 || layer.output_tensors.size() != 1) {
    manager.AddErrorMessage("Invalid input number", layer.name);
    return;
  }
  // A reinterpretation in NHWC order (mode 3) is the compile's to judge, which runs it in place and
  // refuses by its own rules the channel regroupings and the chains of reinterpretations it has no
  // form for; the interleaved space to depth (mode 6) runs as a space to depth and a convolution
  // that permutes its channels. The modes between windows and batches (4 and 5) have no form on
  // the first generation. The mode compares unsigned: a negative mode is no mode of the march.
  constexpr uint32_t kNhwcReinterpretCast = 3;
  constexpr uint32_t kStackNeighborInterleaved = 6;
  const auto mode = static_cast<uint32_t>(reshape.mode);
  if (mode > kNhwcReinterpretCast && mode != kStackNeighborInterleaved) {
    manager.AddErrorMessage("Unsupported reshape mode", layer.name);
  }
}

void ConcatQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const size_t inputs = layer.input_tensors.size(), outputs = layer.output_tensors.size();
  if (inputs >= 2 && outputs == 1) return;
  manager.AddErrorMessage(
      FormatToString(layer.name, " layer must have at least 2 input tensors, 1 output tensor. But size of input is ",
                     inputs, ", and the output is ", outputs),
      layer.name);
}

void PadQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& pad = LayerAs<qxir::PadLayer>(layer);
  const std::vector<uint32_t>& before = pad.pad_before;
  const std::vector<uint32_t>& after = pad.pad_after;
  if (before.size() != 4 || after.size() != 4) {
    manager.AddErrorMessage(FormatToString(layer.name,
                                           " the size of pad_before and pad_after should be 4-dimensional, but the "
                                           "size of pad_before is ",
                                           before.size(), ", and the size of pad_after is ", after.size(), "\n"),
                            layer.name);
  } else if (before[0] != 0 || before[3] != 0 || after[0] != 0 || after[3] != 0) {
    manager.AddErrorMessage("Padding N-dim and C-dim are currently not supported. \n", layer.name);
  }
}

void ReluQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  const Tensor& input = *layer.input_tensors[0];
  const Tensor& output = *layer.output_tensors[0];
  manager.AddErrorMessage(CheckEqual(input.shape.size(), 4, "Feature (" + input.name + ") dimension"), layer.name);
  manager.AddErrorMessage(CheckEqual(output.shape.size(), 4, "Output (" + output.name + ") dimension"), layer.name);
}

void NearestUpsampleQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& upsample = LayerAs<qxir::NearestUpsample>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  if (!CheckFourDimensionalInputAndOutput(layer, manager)) return;
  // A single pixel is repeated by tiles, whatever the factors.
  const std::vector<uint32_t>& in = layer.input_tensors[0]->shape;
  if (in[1] == 1 && in[2] == 1) return;
  const auto [h, w] = upsample.factor;
  if (!IsPowerOfTwoOrZero(h) || !IsPowerOfTwoOrZero(w)) {
    manager.AddErrorMessage("Velna/Velna2 only support factor that is power of 2", layer.name);
  }
  if (h > w) manager.AddErrorMessage("Velna/Velna2 only support factor h less or equal to factor w", layer.name);
}

void StepwiseFitQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& fit = LayerAs<qxir::StepwiseFit>(layer, "dynamic cast to stepwise fit layer fail. typo in caller?");
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  if (!CheckFourDimensionalInputAndOutput(layer, manager)) return;
  const Tensor::element_type_t input_type = layer.input_tensors[0]->element_type;
  if (input_type != Tensor::INT8 && input_type != Tensor::INT32) {
    manager.AddErrorMessage("input element type illegal. Only int8 and int32 are allowed.", layer.name);
  }
  if (layer.output_tensors[0]->element_type != Tensor::INT8) {
    manager.AddErrorMessage("output element type illegal. Only int8 is allowed.", layer.name);
  }
  if (fit.output_table.size() != 256) {
    manager.AddErrorMessage("output table length illegal, should have 256 elements.", layer.name);
  }
  if (input_type != Tensor::INT32) return;
  if (fit.boundary_table.size() != 255) {
    manager.AddErrorMessage("boundary table length illegal, should have 255 elements for int32 input.", layer.name);
  }
  // Each boundary must lie above the one before it; the walk starts below every boundary but the
  // lowest value itself, so a first entry of that value is reported too.
  int32_t previous = std::numeric_limits<int32_t>::min();
  for (const int32_t boundary : fit.boundary_table) {
    if (boundary <= previous) {
      manager.AddErrorMessage("boundary table elements are not in strict increasing order.", layer.name);
    }
    previous = boundary;
  }
}

void ChannelMaxQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& channel_max = LayerAs<qxir::ChannelMaxLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  if (layer.input_tensors[0]->shape.size() != 4 || layer.output_tensors[0]->shape.size() != 4) return;
  const uint32_t channels = layer.input_tensors[0]->shape[3];
  const int32_t groups = channel_max.group_number;
  if (groups == 1) {
    manager.AddErrorMessage(CheckValueRange(channels, {1, 2048}, "Input feature channel"), layer.name);
  } else if (groups < 1) {
    manager.AddErrorMessage(FormatToString("Group num is expected to be 1 or more than 1, but ", groups, " provided."),
                            layer.name);
  } else {
    const auto group_count = static_cast<uint32_t>(groups);
    // 64 channels per group, capped at the largest channel count: from 2^26 groups on, the bound
    // would wrap round in 32 bits to a small one.
    const auto highest =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{64} * group_count, std::numeric_limits<uint32_t>::max()));
    manager.AddErrorMessage(CheckValueRange(channels, {group_count, highest}, "Input feature channel"), layer.name);
    if (channels % group_count != 0) {
      manager.AddErrorMessage(
          FormatToString("Channel number is expeced to be multiple of group number, but provided channel number is ",
                         channels, ", provided group number is ", group_count),
          layer.name);
    }
  }
}

void QuantiShuffleQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const auto& shuffle = LayerAs<qxir::ShuffleLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  const Tensor& input = *layer.input_tensors[0];
  CheckQ7Feature(input, layer, manager);
  CheckQ7Feature(*layer.output_tensors[0], layer, manager);
  // An input without a channel dimension has its rank message already.
  if (input.shape.size() >= 4 && shuffle.shuffle_index.size() != input.shape[3]) {
    manager.AddErrorMessage("Invalid shuffle_index, the size should be equal with the input channel number.",
                            layer.name);
  }
}

void SliceQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  const Tensor& input = *layer.input_tensors[0];
  const Tensor& output = *layer.output_tensors[0];
  if (input.shape.empty() || output.shape.empty()) {
    manager.AddErrorMessage("The given input or output is empty.", layer.name);
    return;
  }
  if (output.shape[0] != input.shape[0]) manager.AddErrorMessage("Do not support slice at direction N.", layer.name);
  CheckQ7Feature(input, layer, manager);
  CheckQ7Feature(output, layer, manager);
}

void QuantiFlattenQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  CheckLeadingFeatures(layer, 1, manager);
}

void ChannelSumQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  CheckLeadingFeatures(layer, 1, manager);
}

void RoiAlignQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const qxir::RoiAlignAttr& attr = LayerAs<qxir::ROIAlignLayer>(layer).attr;
  // Every input but the last (the boxes) is a feature map.
  const size_t inputs = layer.input_tensors.size();
  if (!CheckLeadingFeatures(layer, inputs == 0 ? 0 : inputs - 1, manager)) return;
  if (static_cast<uint32_t>(attr.pool_method) > 1) manager.AddErrorMessage("Unsupported pool method.", layer.name);
  // An FPN ROI resize runs on this generation with its light interpolation and 8 fraction bits
  // whatever the layer asks (the compile sets both), from a step of 0 to 16 fraction bits: those
  // forms give the march's values and pass. What the compile refuses, this check refuses by the
  // same rules.
  if (attr.is_fpn_roiresize) {
    if (attr.step_shift < 0 || attr.step_shift > 16) {
      manager.AddErrorMessage(FormatToString("step shift must be between 0 and 16: the first generation holds 0 to "
                                             "16 fraction bits in the step of an FPN ROI resize. Value in attribute "
                                             "is ",
                                             static_cast<int32_t>(attr.step_shift)),
                              layer.name);
    }
    if (!attr.legacy_roi) {
      manager.AddErrorMessage(
          "only legacy roi mode is supported on current march (legacy_roi in attribute must be True)", layer.name);
    }
  }
  const auto padding_mode = static_cast<uint32_t>(attr.padding_mode);
  if (padding_mode != qxir::RoiAlignAttr::SHRINK && padding_mode != qxir::RoiAlignAttr::ZERO &&
      padding_mode != qxir::RoiAlignAttr::BORDER) {
    std::string message = "Unsupported padding mode.";
    if (padding_mode == qxir::RoiAlignAttr::NEAREST) message += " Nearest padding mode is not supported in this march.";
    manager.AddErrorMessage(message, layer.name);
  }
}

void DppQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  const DetectionPostProcessAttr& attr = LayerAs<qxir::DetectionPostProcessLayer>(layer).attr;
  // The last three inputs are the anchor table, the exponent table and the image information.
  const size_t inputs = layer.input_tensors.size();
  if (!CheckLeadingFeatures(layer, inputs < 3 ? 0 : inputs - 3, manager)) return;
  // The counts compare unsigned, so a negative one fails its range.
  for (const int32_t anchors : attr.num_anchors) {
    manager.AddErrorMessage(CheckValueRange(static_cast<uint32_t>(anchors), {1, 64}, "Number of anchors"), layer.name);
  }
  for (const int32_t classes : attr.class_num_list) {
    manager.AddErrorMessage(CheckValueRange(static_cast<uint32_t>(classes), {1, 64}, "Number of classes"), layer.name);
  }
  manager.AddErrorMessage(
      CheckValueRange(static_cast<uint32_t>(attr.nms_output_bbox_num), {0, 4096}, "Number of NMS output bbox"),
      layer.name);
}

void RoiResizeQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckTensorsPresent(layer, manager, 1, 1)) return;
  const Tensor& input = *layer.input_tensors[0];
  const Tensor& output = *layer.output_tensors[0];
  if (input.shape.size() != 4 || output.shape.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       "layer the shape of input and output should be 4-dimensional, but the shape of input is ",
                       input.shape.size(), ", the shape of output is ", output.shape.size()),
        layer.name);
    return;
  }
  CheckQ7Feature(input, layer, manager);
  // The ratios are single-precision, as the resizer computes them. A ratio that is not a number
  // (0 / 0) is no scale the resizer can take, so it fails like one out of range.
  constexpr float kLowestRatio = 1.0f / 185.0f;
  const auto check_ratio = [&](uint32_t to, uint32_t from, const char* direction) {
    const float ratio = static_cast<float>(to) / static_cast<float>(from);
    if (ratio >= kLowestRatio && ratio < 256.0f) return;
    manager.AddErrorMessage(FormatToString("Scaling proportion of ", direction,
                                           " is expected to be higher than 1/185(included) and lower than 256(not "
                                           "included), but ",
                                           RatioText(ratio), " provided."),
                            layer.name);
  };
  check_ratio(output.shape[1], input.shape[1], "H");
  check_ratio(output.shape[2], input.shape[2], "W");
  if (input.shape[2] >= 2044) {
    manager.AddErrorMessage(FormatToString("Src_w of the roiresize op is expected to be smaller than 2044 (excluded), "
                                           "but ",
                                           input.shape[2], " provided."),
                            layer.name);
  }
}

void GatherQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  manager.AddErrorMessage("Unsupported operation type: Gather", layer.name);
}

void OnnxGatherQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  manager.AddErrorMessage("Unsupported operation type: OnnxGather", layer.name);
}

void GatherElementesQ7Checker::Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const {
  manager.AddErrorMessage("Unsupported operation type: GatherElementes", layer.name);
}

}  // namespace qxdk::checker
