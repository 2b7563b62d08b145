// The second-generation gather, scatter, roll, correlation, crop and tile checkers.
#include <algorithm>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/conv_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;
using ElementTypes = std::vector<Tensor::element_type_t>;

const ElementTypes kInt8 = {Tensor::INT8};
const ElementTypes kInt8To32 = {Tensor::INT8, Tensor::INT16, Tensor::INT32};

// The checks that the correlation and the scale-quantised correlation share; false when the
// feature tests failed and the checker stops. `prefix` opens every message.
template <class CorrelationClass>
bool CheckCorrelation(const CorrelationClass& correlation, const std::string& prefix, V31CheckerManager& manager) {
  const qxir::Layer& layer = correlation;
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return false;
  const std::vector<uint32_t> max_shape = {1, 65536, 65536, 1024};
  bool features_ok = true;
  const Tensor* first = PresentInput(layer, 0, manager);
  if (first == nullptr) return false;
  features_ok &= CheckV31Feature(*first, layer, manager, kInt8, max_shape, true, 4, 4);
  const Tensor* second = PresentInput(layer, 1, manager);
  if (second == nullptr) return false;
  features_ok &= CheckV31Feature(*second, layer, manager, kInt8, max_shape, true, 4, 4);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return false;
  features_ok &= CheckV31Feature(*output, layer, manager, kInt8, max_shape, true, 4, 4);
  if (!features_ok) return false;

  const auto record = [&](const char* message) { manager.AddErrorMessage(prefix + message, layer.name); };
  if (first->shape != second->shape) record(" input1 and input2 should have same shape.");
  if (correlation.kernel_size % 2 == 0) record(" kernel size should be an odd number.");
  if (correlation.stride1 == 0) record(" stride1 should > 0.");
  if (correlation.stride2 == 0) {
    record(" stride2 should > 0.");
  } else {
    // Formed in 64 bits: in 32 a large displacement or padding wraps into a small size.
    const uint64_t stride2 = correlation.stride2;
    const uint64_t span = correlation.max_displacement / stride2 * (2 * stride2) + 1;
    const uint64_t padding = 2 * uint64_t{correlation.pad_size};
    if (first->shape[1] + padding < span) {
      record(" input_h with pad_size is not enough to support max_displacement with stride2.");
    }
    if (first->shape[2] + padding < span) {
      record(" input_w with pad_size is not enough to support max_displacement with stride2.");
    }
  }
  return true;
}

// Records the first entry of `values` unlike entry 0.
template <typename T>
void CheckAllSame(const std::vector<T>& values, const std::string& name, const qxir::Layer& layer,
                  CheckerManager& manager) {
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] == values[0]) continue;
    manager.AddErrorMessage(FormatToString(name, " value CHECK failed(Not all the same): ", name, "[0] = ",
                                           int64_t{values[0]}, "but ", name, "[", i, "] = ", int64_t{values[i]}),
                            layer.name);
    return;
  }
}

}  // namespace

void CropV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& crop = LayerAs<qxir::CropLayer>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const bool input_ok = CheckV31Feature(*input, layer, manager, kInt8To32, kV31MaxShapeNhwc, true, 4, 4);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  const bool output_ok = CheckV31Feature(*output, layer, manager, kInt8To32, kV31MaxShapeNhwc, true, 4, 4);
  if (!input_ok || !output_ok) return;

  const std::vector<uint32_t>& rect = crop.rect;
  if (rect.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer, the size of rect should be 4, but the size is  ", rect.size()), layer.name);
    return;
  }
  if (rect[2] <= rect[0] || rect[3] <= rect[1]) manager.AddErrorMessage("Crop rect is not available.", layer.name);
  const uint32_t rect_h = rect[3] - rect[1];
  const uint32_t rect_w = rect[2] - rect[0];
  if (output->shape[1] != rect_h) {
    manager.AddErrorMessage(FormatToString("output shape and rect not match,", "out.h=", output->shape[1],
                                           "(output->shape[1]),but ", "rect_h=", rect_h, "(rect[3]-rect[1])."),
                            layer.name);
  }
  if (output->shape[2] != rect_w) {
    manager.AddErrorMessage(FormatToString("output shape and rect not match,", "out.w=", output->shape[2],
                                           "(output->shape[2]),but ", "rect_w=", rect_w, "(rect[2]-rect[0])."),
                            layer.name);
  }
}

void TileV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  if (input->element_type != output->element_type) {
    manager.AddErrorMessage(
        FormatToString("The input Tensor and the output tensor of the Tile layer must have the ",
                       "same element type. But the input ", "tensor ElementType is ", int32_t{input->element_type},
                       " the output tensor ElementType is ", int32_t{output->element_type}),
        layer.name);
  }
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  const bool input_ok = CheckV31Feature(*input, layer, manager, kInt8To32, max_shape, true, 1, 10);
  const bool output_ok = CheckV31Feature(*output, layer, manager, kInt8To32, max_shape, true, 1, 10);
  if (!input_ok || !output_ok) return;
  if (input->shape.size() != output->shape.size()) {
    manager.AddErrorMessage("Tile layer input_shape and output_shape dim size should be equal", layer.name);
    return;
  }
  size_t differing = 0;
  for (size_t i = 0; i < input->shape.size(); ++i) differing += input->shape[i] != output->shape[i];
  if (differing > 1) {
    manager.AddErrorMessage("Tile layer input_shape and output_shape can only have one dimension different at most",
                            layer.name);
  }
}

void CorrelationV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  CheckCorrelation(LayerAs<qxir::Correlation>(layer, "cast correlation fail."), "Correlation", manager);
}

void SCorrelationV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& correlation = LayerAs<qxir::SCorrelation>(layer, "cast Scorrelation fail.");
  if (!CheckCorrelation(correlation, "SCorrelation", manager)) return;
  if (!correlation.is_multiply) manager.AddErrorMessage("SCorrelation is_multiply should = true.", layer.name);
  manager.AddErrorMessage(CheckValueRange(correlation.inter_right_shift, {0, 24}, "inter_right_shift"), layer.name);
  CheckAllSame(correlation.accu_right_shift, "accu_right_shift", layer, manager);
  CheckAllSame(correlation.output_scale, "output_scale", layer, manager);
  CheckAllSame(correlation.output_right_shift, "output_right_shift", layer, manager);
  if (!manager.check_quanti_param) return;
  CheckShiftsInRange(correlation.accu_right_shift, 17, "accu_right_shift", layer, manager, true);
  CheckValuesInRange(correlation.output_scale, 0, 32767, "output_scale", layer, manager);
  CheckShiftsInRange(correlation.output_right_shift, 31, "output_right_shift", layer, manager, true);
}

void ScatterV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  const std::vector<uint32_t> point_max_shape = {65536, 65536};
  const Tensor* features = PresentInput(layer, 0, manager);
  if (features == nullptr) return;
  CheckV31Feature(*features, layer, manager, kInt8, point_max_shape, true, 2, 2);
  const Tensor* coordinates = PresentInput(layer, 1, manager);
  if (coordinates == nullptr) return;
  const bool coordinates_ok =
      CheckV31Feature(*coordinates, layer, manager, {Tensor::INT32}, point_max_shape, true, 2, 2);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8, kV31MaxShapeNhwc, true, 4, 4);
  if (coordinates_ok) {
    manager.AddErrorMessage(CheckEqual(coordinates->shape[1], 4, "Feature (" + coordinates->name + ") C size"),
                            layer.name);
  }
}

void GatherV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 2)) return;
  const auto& gather = LayerAs<qxir::GatherLayer>(layer);
  const Tensor* points = PresentInput(layer, 0, manager);
  if (points == nullptr) return;
  const Tensor* voxels = PresentOutput(layer, 0, manager);
  if (voxels == nullptr) return;
  const Tensor* coordinates = PresentOutput(layer, 1, manager);
  if (coordinates == nullptr) return;
  if (points->shape.size() != 2 || voxels->shape.size() != 4 || coordinates->shape.size() != 2) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " the shape of input and output0, output1 should be 2, 4, 2, ", "but given ",
                       points->shape.size(), voxels->shape.size(), coordinates->shape.size()),
        layer.name);
    return;
  }
  CheckV31Feature(*voxels, layer, manager, kInt8, {1, 65536, 100, 4}, true, 4, 4);
  if (voxels->shape[3] != 4) manager.AddErrorMessage("The Gather first output C should be 4", layer.name);
  if (coordinates->shape[1] != 4) manager.AddErrorMessage("The Gather second output should be 4", layer.name);
  if (!gather.use_max) manager.AddErrorMessage("Only support use_max True", layer.name);

  const size_t norm_range = gather.norm_range.size();
  if (gather.coors_range.size() == 6 && norm_range != 0 && gather.voxel_size.size() == 3) {
    // Formed in 64 bits: in 32 a large last dimension wraps. Without normalised dimensions there
    // is no last entry to compare.
    if (!gather.norm_dims.empty() && 2 * int64_t{gather.norm_dims.back()} + 2 < static_cast<int64_t>(norm_range)) {
      manager.AddErrorMessage("Wrong norm_range and norm_dims given", layer.name);
    }
  } else {
    manager.AddErrorMessage(
        FormatToString(layer.name, " Wrong norm_range or norm_dims or vexel_size given, coors_range should be 6, ",
                       "norm_rangecannot be empty, and voxel_size should be 3, but given norm_range size: ", norm_range,
                       ", norm_range size: ", norm_range, " voxel_size size: ", gather.voxel_size.size()),
        layer.name);
  }
}

void OnnxGatherV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if (inputs != 2) manager.AddErrorMessage("onnx_gather should have 2 input tensors.", layer.name);
  if (outputs != 1) manager.AddErrorMessage("onnx_gather should have 1 output tensor.", layer.name);
  // Without the data, the indices and the output there is nothing more to compare.
  if (inputs < 2 || outputs < 1) return;
  const Tensor* data = PresentInput(layer, 0, manager);
  if (data == nullptr) return;
  const Tensor* indices = PresentInput(layer, 1, manager);
  if (indices == nullptr) return;
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  if (data->shape.size() + indices->shape.size() > 5) {
    manager.AddErrorMessage("onnx_gather output rank should no greater than 4.", layer.name);
  }
  const std::vector<std::string> feature_types = {"int8", "int16", "int32"};
  CheckIsOneOf(std::string(qxir::ElementTypeName(data->element_type)), feature_types,
               "input (" + data->name + ") ElementType", layer, manager);
  CheckIsOneOf(std::string(qxir::ElementTypeName(indices->element_type)), {"int32"},
               "indices (" + indices->name + ") ElementType", layer, manager);
  CheckIsOneOf(std::string(qxir::ElementTypeName(output->element_type)), feature_types,
               "output (" + output->name + ") ElementType", layer, manager);
  if (output->element_type != data->element_type) {
    manager.AddErrorMessage("onnx_gather input and output should have the same element type.", layer.name);
  }
}

void GatherElementsV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  const auto& gather = LayerAs<qxir::GatherElementsLayer>(layer);
  const Tensor* data = PresentInput(layer, 0, manager);
  if (data == nullptr) return;
  const Tensor* indices = PresentInput(layer, 1, manager);
  if (indices == nullptr) return;
  const size_t rank = data->shape.size();
  if (rank != indices->shape.size()) {
    manager.AddErrorMessage("the rank of indices and input should be the same", layer.name);
    return;
  }
  if (gather.axis_ >= rank) {
    manager.AddErrorMessage("axis should less than the input rank", layer.name);
    return;
  }
  for (size_t n = 0; n < rank; ++n) {
    if (n == gather.axis_ || data->shape[n] >= indices->shape[n]) continue;
    manager.AddErrorMessage("the indices' shape should less or equal than the input' shape except the given axis",
                            layer.name);
    return;
  }
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*data);
  CheckV31Feature(*data, layer, manager, kInt8To32, max_shape, true, 1, 10);
  CheckV31Feature(*indices, layer, manager, {Tensor::INT16, Tensor::INT32}, max_shape, true, 1, 10);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8To32, max_shape, true, 1, 10);
  if (output->element_type != data->element_type) {
    manager.AddErrorMessage("onnx_gather input and output should have the same element type.", layer.name);
  }
}

void RollV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const auto& roll = LayerAs<qxir::RollLayer>(layer);
  const Tensor* input = PresentInput(layer, 0, manager);
  if (input == nullptr) return;
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  CheckV31Feature(*input, layer, manager, kInt8, max_shape, true, 1, 10);
  const Tensor* output = PresentOutput(layer, 0, manager);
  if (output == nullptr) return;
  CheckV31Feature(*output, layer, manager, kInt8, max_shape, true, 1, 10);
  if (roll.shifts.size() != roll.dims.size()) {
    manager.AddErrorMessage("Roll input shifts and dims should have equal size.", layer.name);
  }
  if (std::any_of(roll.shifts.begin(), roll.shifts.end(), [](int32_t shift) { return shift < 0; })) {
    manager.AddErrorMessage("Roll input shifts should larger than zero in v31 checker.", layer.name);
  }
  // A tensor without dimensions has no dimension to roll along (its rank is reported above); the
  // highest index rank - 1 would wrap around and let every entry pass.
  if (input->shape.empty()) return;
  const std::vector<int32_t> dims(roll.dims.begin(), roll.dims.end());
  CheckValuesInRange(dims, 0, static_cast<uint32_t>(input->shape.size() - 1), "dims", layer, manager);
}

}  // namespace qxdk::checker
