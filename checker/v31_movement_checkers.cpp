// The second-generation data-movement checkers: pad, transpose, reshape, view, slice, concat,
// split, channel shuffle and nearest upsampling.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "checker/v31_view_row_shape.h"
#include "common/report.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {

namespace {

using Type = qxir::Tensor::element_type_t;

const std::vector<Type> kInt8 = {qxir::Tensor::INT8};
const std::vector<Type> kInt8Int16 = {qxir::Tensor::INT8, qxir::Tensor::INT16};
const std::vector<Type> kInt8To32 = {qxir::Tensor::INT8, qxir::Tensor::INT16, qxir::Tensor::INT32};

// The tensor test of a four-dimensional feature with the default maximum shape.
bool CheckFeature4D(const qxir::Tensor& tensor, const qxir::Layer& layer, V31CheckerManager& manager,
                    const std::vector<Type>& types) {
  return CheckV31Feature(tensor, layer, manager, types, kV31MaxShapeNhwc, true, 4, 4);
}

// The view's limits on one side: at most ten dimensions, each in [1, 65536].
void CheckViewShape(const qxir::Tensor& tensor, const std::string& side, const qxir::Layer& layer,
                    V31CheckerManager& manager) {
  if (tensor.shape.size() > 10) {
    manager.AddErrorMessage(
        FormatToString("View ", side, " dimension should <=10, but the dimension = ", tensor.shape.size()), layer.name);
  }
  for (size_t i = 0; i < tensor.shape.size(); ++i) {
    if (tensor.shape[i] != 0 && tensor.shape[i] <= 65536) continue;
    manager.AddErrorMessage(FormatToString("View ", side, "_shape[", i, "] should in the range of 1 and 65536, but ",
                                           "the value = ", tensor.shape[i]),
                            layer.name);
    return;
  }
}

}  // namespace

void PadV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& pad = LayerAs<qxir::PadLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  CheckFeature4D(*layer.input_tensors[0], layer, manager, kInt8Int16);
  CheckFeature4D(*layer.output_tensors[0], layer, manager, kInt8Int16);
  const auto mode = static_cast<uint32_t>(pad.mode);
  if (mode > 1) {
    manager.AddErrorMessage("pad_mode CHECK failed: not in the range of { CONSTANT, EDGE /*same as BOUNDARY*/ }",
                            layer.name);
    return;
  }
  if (mode == qxir::PadLayer::CONSTANT) return;
  // Edge padding repeats border values along H, W and C only: every outer entry must be 0.
  for (const std::vector<uint32_t>* amounts : {&pad.pad_before, &pad.pad_after}) {
    if (amounts->size() < 4) continue;
    if (std::all_of(amounts->begin(), amounts->end() - 3, [](uint32_t amount) { return amount == 0; })) continue;
    manager.AddErrorMessage("pad_size CHECK failed: EDGE /*same as BOUNDARY*/ mode only support pad on HWC dimension",
                            layer.name);
    return;
  }
}

void TransposeV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& transpose = LayerAs<qxir::TransposeLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& output = *layer.output_tensors[0];
  CheckFeatureSize(input, layer, manager);
  std::vector<uint32_t> expected;
  for (uint32_t item : transpose.perm) {
    if (item >= input.shape.size()) {
      manager.AddErrorMessage(FormatToString("item in perm should less than the size of input tensor' shape, the ",
                                             "input tensor' shape is", input.shape.size()),
                              layer.name);
      break;
    }
    expected.push_back(input.shape[item]);
  }
  if (expected != output.shape) {
    manager.AddErrorMessage(
        "Illegal TransposeLayer as given perm and output shape do not match. Expected output "
        "shape is: [" +
            JoinWithCommaAndBlank(expected) + "], however given output shape is: [" +
            JoinWithCommaAndBlank(output.shape) + "].\n",
        layer.name);
  }
  if (transpose.perm.size() > 10) {
    manager.AddErrorMessage(FormatToString("Transpose layer at most 10 dimensions can be supported, but ",
                                           transpose.perm.size(), " provided."),
                            layer.name);
  }
}

void ReshapeV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& reshape = LayerAs<qxir::ReshapeLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto mode = static_cast<uint32_t>(reshape.mode);
  if (mode > 6) {
    manager.AddErrorMessage("Reshape mode CHECK failed.", layer.name);
    return;
  }
  if (!CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& output = *layer.output_tensors[0];
  const bool shape_mode = mode >= 3 && mode <= 5;
  const std::vector<Type>& types = shape_mode ? kInt8 : kInt8Int16;
  const bool input_passed = CheckFeature4D(input, layer, manager, types);
  const bool output_passed = CheckFeature4D(output, layer, manager, types);
  if (!input_passed || !output_passed) return;
  if (shape_mode) {
    const uint64_t input_count = SaturatingProduct(input.shape);
    const uint64_t output_count = SaturatingProduct(output.shape);
    if (input_count != output_count) {
      manager.AddErrorMessage(
          FormatToString("The element number of input and output not match, ", input_count, " vs ", output_count),
          layer.name);
    }
    return;
  }
  const uint32_t factor_h = reshape.factor.first;
  const uint32_t factor_w = reshape.factor.second;
  if (factor_h <= 1 && factor_w <= 1) {
    manager.AddErrorMessage(FormatToString("The factor CHECK failed. factor_H*factor_W should greater than 1,but you ",
                                           "provided: ", factor_h * factor_w, "(", factor_h, "x", factor_w, ")."),
                            layer.name);
  }
}

void ViewV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& output = *layer.output_tensors[0];
  CheckIsOneOf(std::string(qxir::ElementTypeName(input.element_type)), {"int8", "int16", "int32"},
               "input (" + input.name + ") ElementType", layer, manager);
  if (input.element_type != output.element_type) {
    manager.AddErrorMessage("View input element type should be same with output element type.", layer.name);
  }
  CheckViewShape(input, "input", layer, manager);
  CheckViewShape(output, "output", layer, manager);
  CheckFeatureSize(input, layer, manager);
  CheckFeatureSize(output, layer, manager);
  // The input is read in whole 256-byte rows when the innermost dimension stays; a side without
  // dimensions has no innermost one.
  if (input.shape.empty() || output.shape.empty() || input.shape.back() != output.shape.back()) return;
  qxir::Tensor rows = input;
  rows.shape = ViewRowShape(input.shape, input.element_type);
  CheckFeatureSize(rows, layer, manager);
}

void SliceLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& slice = LayerAs<qxir::SliceLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const qxir::Tensor& output = *layer.output_tensors[0];
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(input);
  const size_t rank = input.shape.size();
  if (slice.begin.size() != rank || slice.end.size() != rank || slice.step.size() != rank) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       "layer, the size of input, begin, end, step should have input.size() == begin.size() == == "
                       "end.size() == step.size(), but the input' size is ",
                       rank, " the size of begin is ", slice.begin.size(), " the size of end is ", slice.end.size(),
                       " the size of step is ", slice.step.size()),
        layer.name);
  }
  CheckV31Feature(input, layer, manager, kInt8To32, max_shape, true, 1, 10);
  CheckV31Feature(output, layer, manager, kInt8To32, max_shape, true, 1, 10);
  for (size_t i = 0; i < std::min(rank, slice.begin.size()); ++i) {
    if (slice.begin[i] < input.shape[i]) continue;
    manager.AddErrorMessage(FormatToString("begin[", i, "] CHECK failed: ", slice.begin[i], " < ", input.shape[i]),
                            layer.name);
    break;
  }
  for (size_t i = 0; i < std::min({rank, slice.begin.size(), slice.end.size()}); ++i) {
    if (slice.end[i] <= input.shape[i] && slice.end[i] > slice.begin[i]) continue;
    manager.AddErrorMessage(FormatToString("end[", i, "] CHECK failed: (", slice.end[i], " <= ", input.shape[i],
                                           ") and (", slice.end[i], " > ", slice.begin[i], ")"),
                            layer.name);
    break;
  }
  CheckValuesInRange(std::vector<int32_t>(slice.step.begin(), slice.step.end()), 1, 256, "step", layer, manager);
  if (input.element_type != output.element_type) {
    manager.AddErrorMessage("Slice input and output data types should be the same", layer.name);
  }
}

void ConcatLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (layer.input_tensors.size() < 2 || layer.input_tensors.size() > 1024) {
    manager.AddErrorMessage("Concat should have 2~1024 input tensors.", layer.name);
    return;
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage("Concat should have 1 output tensors.", layer.name);
    return;
  }
  if (!CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& output = *layer.output_tensors[0];
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*layer.input_tensors[0]);
  for (const auto& input : layer.input_tensors) {
    CheckV31Feature(*input, layer, manager, kInt8To32, max_shape, true, 1, 10);
  }
  CheckV31Feature(output, layer, manager, kInt8To32, max_shape, true, 1, 10);
  for (const auto& input : layer.input_tensors) {
    if (input->element_type == output.element_type) continue;
    manager.AddErrorMessage(layer.name + "Concat inputs and output data types should be the same", layer.name);
    break;
  }
}

void SplitLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (layer.input_tensors.size() != 1) {
    manager.AddErrorMessage("Split should have 1 input tensors.", layer.name);
    return;
  }
  if (layer.output_tensors.size() < 2 || layer.output_tensors.size() > 1024) {
    manager.AddErrorMessage("Split should have 2~1024 output tensors.", layer.name);
    return;
  }
  if (!CheckAllTensorsPresent(layer, manager)) return;
  const qxir::Tensor& input = *layer.input_tensors[0];
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(input);
  CheckV31Feature(input, layer, manager, kInt8To32, max_shape, true, 1, 10);
  for (const auto& output : layer.output_tensors) {
    CheckV31Feature(*output, layer, manager, kInt8To32, max_shape, true, 1, 10);
  }
  for (const auto& output : layer.output_tensors) {
    if (output->element_type == input.element_type) continue;
    manager.AddErrorMessage(layer.name + "Split input and outputs data types should be the same", layer.name);
    break;
  }
}

void ShuffleLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& shuffle = LayerAs<qxir::ShuffleLayer>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  const bool input_passed = CheckFeature4D(*layer.input_tensors[0], layer, manager, kInt8Int16);
  const bool output_passed = CheckFeature4D(*layer.output_tensors[0], layer, manager, kInt8Int16);
  if (!input_passed || !output_passed) return;
  // The tensor test leaves C in [1, 65536], so 1 - C and C - 1 fit the signed range.
  const uint32_t channels = layer.input_tensors[0]->shape[3];
  const std::vector<int32_t>& index = shuffle.shuffle_index;
  manager.AddErrorMessage(CheckEqual(index.size(), channels, "shuffle_index size"), layer.name);
  const auto highest = static_cast<int32_t>(channels) - 1;
  CheckAllInRange(index, -highest, highest, "shuffle_index", layer, manager, true);
  std::vector<bool> seen(channels, false);
  for (int32_t value : index) {
    const uint32_t channel = (static_cast<uint32_t>(value) + channels) % channels;
    if (seen[channel]) {
      manager.AddErrorMessage("shuffle_index have duplicate numbers.", layer.name);
      return;
    }
    seen[channel] = true;
  }
}

void NearestUpsampleV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& upsample = LayerAs<qxir::NearestUpsample>(layer);
  if (!CheckInputOutputNumber(layer, manager, 1, 1) || !CheckAllTensorsPresent(layer, manager)) return;
  CheckFeature4D(*layer.input_tensors[0], layer, manager, kInt8);
  CheckFeature4D(*layer.output_tensors[0], layer, manager, kInt8);
  // A single pixel is repeated by tiles, whatever the factors.
  const std::vector<uint32_t>& in = layer.input_tensors[0]->shape;
  if (in.size() == 4 && in[1] == 1 && in[2] == 1) return;
  const std::vector<uint32_t> factors = {1, 2, 4, 8, 16, 32};
  CheckIsOneOf(upsample.factor.first, factors, "factor_H", layer, manager);
  CheckIsOneOf(upsample.factor.second, factors, "factor_W", layer, manager);
}

}  // namespace qxdk::checker
