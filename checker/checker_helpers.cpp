// Feature-size, value-range, tensor-count and model-input checks of the model checkers, the
// "greater than" check message and the true/false attribute reader.
#include "checker/checker_helpers.h"

#include <nlohmann/json.hpp>

#include "common/report.h"

namespace qxdk::checker {

namespace {

// Products saturate at the top of 64 bits: such a size is over every limit anyway.
uint64_t SaturatingProduct(const std::vector<uint32_t>& values) {
  uint64_t product = 1;
  for (uint32_t v : values) {
    if (__builtin_mul_overflow(product, static_cast<uint64_t>(v), &product)) return UINT64_MAX;
  }
  return product;
}

std::string JoinNumbers(const std::vector<uint32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text;
}

const std::vector<uint32_t> kInputMinimum = {1, 1, 1, 1};
const std::vector<uint32_t> kImageInputMaximum = {4096, 65536, 65536, 3};
const std::vector<uint32_t> kDdrInputMaximum = {4096, 65536, 65536, 65536};

}  // namespace

std::string CheckShapeRange(const std::vector<uint32_t>& shape,
                            const std::pair<std::vector<uint32_t>, std::vector<uint32_t>>& limits,
                            const std::string& description) {
  for (const std::vector<uint32_t>* bound : {&limits.first, &limits.second}) {
    if (bound->size() != shape.size()) {
      return FormatToString("Expect value for ", description, " has ", bound->size(), " elements, but has ",
                            shape.size(), " elements.\n");
    }
  }
  bool in_range = true;
  for (size_t i = 0; i < shape.size(); ++i) {
    in_range = in_range && shape[i] >= limits.first[i] && shape[i] <= limits.second[i];
  }
  if (in_range) return "";
  std::string ranges;
  for (size_t i = 0; i < shape.size(); ++i) {
    ranges += FormatToString(i ? "," : "", "[", limits.first[i], ", ", limits.second[i], "]");
  }
  return "Expected data shape range of " + description + " is [" + ranges + "], but the data shape is [" +
         JoinNumbers(shape) + "]";
}

bool CheckFeatureSize(const qxir::Tensor& tensor, const qxir::Layer& layer, CheckerManager& manager) {
  if (tensor.shape.empty()) return true;
  uint64_t bytes_per_element = 1;
  if (tensor.element_type == qxir::Tensor::INT16) bytes_per_element = 2;
  if (tensor.element_type == qxir::Tensor::INT32) bytes_per_element = 4;
  uint64_t size = SaturatingProduct(tensor.shape);
  if (__builtin_mul_overflow(size, bytes_per_element, &size)) size = UINT64_MAX;
  if (size <= kMaxFeatureSize) return true;
  manager.AddErrorMessage(FormatToString(layer.name, " layer, feature size (", size, ") should less than max size(",
                                         kMaxFeatureSize, "). "),
                          layer.name);
  return false;
}

void CheckValuesInRange(const std::vector<int32_t>& values, uint32_t lowest, uint32_t highest, const std::string& name,
                        const qxir::Layer& layer, CheckerManager& manager) {
  for (size_t i = 0; i < values.size(); ++i) {
    const auto value = static_cast<uint32_t>(values[i]);
    if (lowest <= value && value <= highest) continue;
    manager.AddErrorMessage(FormatToString(name, " CHECK failed: ", name, "[", i, "] = ", values[i],
                                           ", not in the range of ", lowest, " and ", highest),
                            layer.name);
    return;
  }
}

void CheckShiftsInRange(const std::vector<int8_t>& values, uint8_t highest, const std::string& name,
                        const qxir::Layer& layer, CheckerManager& manager, bool enabled) {
  if (!enabled) return;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] >= 0 && values[i] <= highest) continue;
    manager.AddErrorMessage(FormatToString(name, " CHECK failed: ", name, "[", i, "] = ", int{values[i]},
                                           ", not in the range of ", 0, " and ", unsigned{highest}),
                            layer.name);
    return;
  }
}

namespace {
// Checks one tensor's presence and rank; `role` names a missing tensor by its place.
bool CheckTensorRank(const std::shared_ptr<qxir::Tensor>& tensor, const std::string& role, uint32_t rank,
                     const qxir::Layer& layer, CheckerManager& manager) {
  if (tensor == nullptr) {
    manager.AddErrorMessage("Tensor " + role + " cannot be null", layer.name);
    return false;
  }
  if (tensor->shape.size() != rank) {
    manager.AddErrorMessage(FormatToString("Tensor ", tensor->name, " expects be ", rank, " dimensions, but ",
                                           tensor->shape.size(), " provided."),
                            layer.name);
    return false;
  }
  return true;
}

std::string ExpectCountMessage(const char* what, uint64_t expected, uint64_t actual) {
  return FormatToString("Expect number of ", what, ": ", expected, ", but ", actual, " provided.");
}
}  // namespace

bool CheckLayerInputsAndOutputs(const qxir::Layer& layer, uint32_t input_count, uint32_t input_rank,
                                uint32_t output_rank, CheckerManager& manager) {
  if (layer.input_tensors.size() != input_count) {
    manager.AddErrorMessage(ExpectCountMessage("inputs", input_count, layer.input_tensors.size()), layer.name);
    return false;
  }
  for (size_t i = 0; i < layer.input_tensors.size(); ++i) {
    if (!CheckTensorRank(layer.input_tensors[i], FormatToString("input ", i), input_rank, layer, manager)) {
      return false;
    }
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(ExpectCountMessage("outputs", 1, layer.output_tensors.size()), layer.name);
    return false;
  }
  return CheckTensorRank(layer.output_tensors[0], "output 0", output_rank, layer, manager);
}

void CheckModelInputShapes(V31CheckerManager& manager) {
  for (size_t i = 0; i < manager.model_inputs.size(); ++i) {
    const qxir::Tensor& input = *manager.model_inputs[i];
    const std::string source = i < manager.input_sources.size() ? manager.input_sources[i] : "";
    const std::string quoted = "\"" + input.name + "\"";
    if (source == "pyramid" || source == "resizer") {
      const std::string message = CheckShapeRange(input.shape, {kInputMinimum, kImageInputMaximum},
                                                  "model input tensor from " + source + " " + quoted);
      if (!message.empty()) manager.network_messages.push_back(message);
    } else if (source == "ddr") {
      if (input.shape.size() != 4) continue;
      const std::string message =
          CheckShapeRange(input.shape, {kInputMinimum, kDdrInputMaximum}, "model input tensor from ddr " + quoted);
      if (!message.empty()) manager.network_messages.push_back(message);
      const uint64_t size = SaturatingProduct(input.shape);
      if (size > kMaxFeatureSize) {
        manager.network_messages.push_back(
            FormatToString("model input size of ", input.name, " CHECK failed: ", size, " <= ", kMaxFeatureSize));
      }
    } else {
      ReportErrorAndExit("Internal error, should not reach here");
    }
  }
}

std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name) {
  if (value > bound) return "";
  return name + " CHECK failed: " + std::to_string(value) + " > " + std::to_string(bound);
}

bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key) {
  std::string text = "False";
  if (attributes.is_object() && attributes.contains(key)) text = attributes.at(key).get<std::string>();
  return text == "True" || text == "true" || text == "T" || text == "t" || text == "1";
}

}  // namespace qxdk::checker
