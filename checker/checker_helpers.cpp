// Feature-size, value-range, tensor-count and model-input checks of the model checkers, the
// "greater than" check message and the true/false attribute reader.
#include "checker/checker_helpers.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/report.h"
#include "qxir/average_multiplier.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {

namespace {

// The separator goes in front of each number but the first, so {2, 3, 4} with "x" gives "2x3x4"
// with nothing trailing.
std::string JoinNumbers(const std::vector<uint32_t>& values, const char* separator) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? separator : "") + std::to_string(values[i]);
  return text;
}

template <typename T>
std::string AllowedList(const std::vector<T>& allowed) {
  // Streaming lets one template serve numbers and strings alike. The blanks follow the last value
  // too, so {1, 2} becomes "1   2   " and the caller's closing brace needs no blank of its own.
  std::ostringstream text;
  for (const T& value : allowed) text << value << "   ";
  return text.str();
}

// Equality is exact and the first match ends the search without a message. An empty `allowed` list
// matches nothing, so it always records the message.
template <typename T>
void CheckIsOneOfImpl(const T& value, const std::vector<T>& allowed, const std::string& what, const qxir::Layer& layer,
                      CheckerManager& manager) {
  for (const T& candidate : allowed) {
    if (candidate == value) return;
  }
  manager.AddErrorMessage(
      FormatToString(what, " CHECK failed: ", value, " not in the range of { ", AllowedList(allowed), "}"), layer.name);
}

// The bounds come in twice: `low` and `high` in the element type for the comparison, the printed
// pair as 32-bit numbers for the message. Both ends are inside the range.
template <typename T>
void CheckAllInRangeImpl(const std::vector<T>& values, T low, T high, int32_t printed_low, int32_t printed_high,
                         const std::string& what, const qxir::Layer& layer, CheckerManager& manager, bool enabled) {
  if (!enabled) return;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] >= low && values[i] <= high) continue;
    // The value is widened because an int8_t written to a stream comes out as a character, not as
    // a number. Brace initialisation also rejects an element type that would lose values here.
    manager.AddErrorMessage(FormatToString(what, " CHECK failed: ", what, "[", i, "] = ", int64_t{values[i]},
                                           ", not in the range of ", printed_low, " and ", printed_high),
                            layer.name);
    // Stopping here keeps it to one message per call, however many elements are out of range.
    return;
  }
}

// The limit lists are matched to a shape by position, one entry per dimension, and must all have
// the same length. The minimum of 1 is what rejects a dimension of zero.
const std::vector<uint32_t> kInputMinimum = {1, 1, 1, 1};
const std::vector<uint32_t> kImageInputMaximum = {4096, 65536, 65536, 3};
const std::vector<uint32_t> kDdrInputMaximum = {4096, 65536, 65536, 65536};

}  // namespace

// The length comparison has to come first, because the loops below index both limit lists by the
// positions of `shape`. For {1, 224, 224, 4} against the image limits only the last dimension
// fails, yet the message lists all four ranges and then the shape as "1,224,224,4".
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
         JoinNumbers(shape, ",") + "]";
}

bool CheckFeatureSize(const qxir::Tensor& tensor, const qxir::Layer& layer, CheckerManager& manager) {
  // A tensor without a shape passes unmeasured; SaturatingProduct would otherwise count it as one
  // element.
  if (tensor.shape.empty()) return true;
  uint64_t bytes_per_element = 1;
  if (tensor.element_type == qxir::Tensor::INT16) bytes_per_element = 2;
  if (tensor.element_type == qxir::Tensor::INT32) bytes_per_element = 4;
  uint64_t size = SaturatingProduct(tensor.shape);
  // The product may already be saturated, and the builtin stores the wrapped result on overflow,
  // so the maximum has to be written back or a huge tensor could look small. The limit itself
  // passes: an INT16 tensor of 1x16384x16384x2 has 536870912 elements and exactly 1073741824
  // bytes.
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
    // As unsigned, a negative value becomes very large: -1 compares as 4294967295 and fails any
    // smaller `highest`. The message prints the original signed element, so it still reads -1.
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
  // The lower bound of 0 rejects negative shifts. `highest` is narrowed to int8_t on the way, so
  // it has to be at most 127 for the comparison to use the bound as given.
  CheckAllInRange(values, 0, highest, name, layer, manager, enabled);
}

namespace {
// Checks one tensor's presence and rank; `role` names a missing tensor by its place.
bool CheckTensorRank(const std::shared_ptr<qxir::Tensor>& tensor, const std::string& role, uint32_t rank,
                     const qxir::Layer& layer, CheckerManager& manager) {
  // The null test must precede the rank test, which dereferences the tensor. A missing tensor has
  // no name to print, hence the role text.
  if (tensor == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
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

}  // namespace

// The checks run in order (input count, each input, output count, the output) and stop at the
// first failure. After a true result a caller can dereference each input and output 0 and index
// their shapes up to the given ranks.
bool CheckLayerInputsAndOutputs(const qxir::Layer& layer, uint32_t input_count, uint32_t input_rank,
                                uint32_t output_rank, CheckerManager& manager) {
  if (layer.input_tensors.size() != input_count) {
    manager.AddErrorMessage(MakeExpectCountMessage(input_count, layer.input_tensors.size(), "inputs"), layer.name);
    return false;
  }
  for (size_t i = 0; i < layer.input_tensors.size(); ++i) {
    if (!CheckTensorRank(layer.input_tensors[i], FormatToString("input ", i), input_rank, layer, manager)) {
      return false;
    }
  }
  // The count is settled before element 0 is read below; an empty output list would make that
  // access invalid.
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.output_tensors.size(), "outputs"), layer.name);
    return false;
  }
  return CheckTensorRank(layer.output_tensors[0], "output 0", output_rank, layer, manager);
}

void CheckModelInputShapes(V31CheckerManager& manager) {
  for (size_t i = 0; i < manager.model_inputs.size(); ++i) {
    // Entries of `model_inputs` must not be null, as each is dereferenced straight away.
    const qxir::Tensor& input = *manager.model_inputs[i];
    // Sources belong to inputs by position; the size test keeps the index inside a source list
    // shorter than the inputs.
    const std::string source = i < manager.input_sources.size() ? manager.input_sources[i] : "";
    const std::string quoted = "\"" + input.name + "\"";
    if (source == "pyramid" || source == "resizer") {
      const std::string message = CheckShapeRange(input.shape, {kInputMinimum, kImageInputMaximum},
                                                  "model input tensor from " + source + " " + quoted);
      // These findings concern a model input rather than a layer, so they go to the network
      // messages instead of through AddErrorMessage with a layer name.
      if (!message.empty()) manager.network_messages.push_back(message);
    } else if (source == "ddr") {
      // DDR inputs of another rank are skipped without a message, whereas for the image sources
      // above a wrong rank is reported by CheckShapeRange.
      if (input.shape.size() != 4) continue;
      const std::string message =
          CheckShapeRange(input.shape, {kInputMinimum, kDdrInputMaximum}, "model input tensor from ddr " + quoted);
      if (!message.empty()) manager.network_messages.push_back(message);
      // The per-dimension limits do not bound the total: 1x65536x65536x1 is within them but has
      // 4294967296 elements, four times the maximum. The two tests are independent, so
      // 1x70000x70000x1 records both messages.
      const uint64_t size = SaturatingProduct(input.shape);
      if (size > kMaxFeatureSize) {
        manager.network_messages.push_back(
            FormatToString("model input size of ", input.name, " CHECK failed: ", size, " <= ", kMaxFeatureSize));
      }
    } else {
      // A new source name needs its own branch above before it may appear in `input_sources`.
      ReportErrorAndExit("Internal error, should not reach here");
    }
  }
}

// Only the list lengths are compared, and one message covers a mismatch on either side. Unlike
// CheckLayerInputsAndOutputs this looks at no tensor, so a true result does not spare the caller a
// null or rank test.
bool CheckInputOutputNumber(const qxir::Layer& layer, CheckerManager& manager, uint32_t expected_inputs,
                            uint32_t expected_outputs) {
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if (inputs == expected_inputs && outputs == expected_outputs) return true;
  manager.AddErrorMessage(
      FormatToString(layer.name, " layer, number of input should be: ", expected_inputs,
                     ", number of output should be: ", expected_outputs, ". But the number of input is: ", inputs,
                     ", and the number of output is: ", outputs),
      layer.name);
  return false;
}

void CheckIsOneOf(int32_t value, const std::vector<int32_t>& allowed, const std::string& what, const qxir::Layer& layer,
                  CheckerManager& manager) {
  CheckIsOneOfImpl(value, allowed, what, layer, manager);
}
void CheckIsOneOf(uint32_t value, const std::vector<uint32_t>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager) {
  CheckIsOneOfImpl(value, allowed, what, layer, manager);
}
void CheckIsOneOf(uint64_t value, const std::vector<uint64_t>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager) {
  CheckIsOneOfImpl(value, allowed, what, layer, manager);
}
void CheckIsOneOf(const std::string& value, const std::vector<std::string>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager) {
  CheckIsOneOfImpl(value, allowed, what, layer, manager);
}

void CheckAllInRange(const std::vector<int8_t>& values, int32_t low, int32_t high, const std::string& what,
                     const qxir::Layer& layer, CheckerManager& manager, bool enabled) {
  // The narrowed and the printed bounds agree only between -128 and 127; callers should keep both
  // within that range.
  CheckAllInRangeImpl(values, static_cast<int8_t>(low), static_cast<int8_t>(high), low, high, what, layer, manager,
                      enabled);
}
void CheckAllInRange(const std::vector<int32_t>& values, int32_t low, int32_t high, const std::string& what,
                     const qxir::Layer& layer, CheckerManager& manager, bool enabled) {
  CheckAllInRangeImpl(values, low, high, low, high, what, layer, manager, enabled);
}

// The text states the condition that did not hold, so a "CHECK failed: 3 == 4" ending means the
// two sides differ. CheckEqual and MakeCheckGreaterMessage follow the same form.
std::string MakeStringEqualMessage(const std::string& a, const std::string& b, const std::string& what) {
  if (a == b) return "";
  return what + " CHECK failed: " + a + " == " + b;
}

std::string MakeExpectCountMessage(uint64_t expected, uint64_t actual, const std::string& what) {
  return FormatToString("Expect number of ", what, ": ", expected, ", but ", actual, " provided.");
}

// The wording matches what CheckTensorRank writes for rank 4; change the two together to keep the
// reports uniform.
std::string MakeExpect4DimsMessage(const qxir::Tensor& tensor) {
  return FormatToString("Tensor ", tensor.name, " expects be 4 dimensions, but ", tensor.shape.size(), " provided.");
}

std::string MakeNullTensorMessage(const std::string& role) { return "Tensor " + role + " cannot be null"; }

std::string CheckEqual(uint64_t a, uint64_t b, const std::string& name) {
  if (a == b) return "";
  return FormatToString(name, " CHECK failed: ", a, " == ", b);
}

std::string CheckValueRange(uint32_t value, const std::vector<uint32_t>& range, const std::string& name) {
  // Exactly two values are required because range[0] and range[1] are read without a further test.
  QXDK_CHECK(range.size() == 2);
  if (range[0] <= value && value <= range[1]) return "";
  return FormatToString(name, " expect range: [", range[0], ", ", range[1], "], but the value is ", value);
}

std::string CheckValueInSet(const std::pair<int32_t, int32_t>& value,
                            const std::vector<std::pair<int32_t, int32_t>>& allowed, const std::string& name) {
  QXDK_CHECK(!allowed.empty(), "Invalid check set for ", name);
  std::string pairs;
  // The list text is built during the search and dropped on a match. For {3, 3} against {1, 1} and
  // {2, 2} it ends as "[1, 1],[2, 2]"; the rejected value itself is not printed.
  for (const auto& pair : allowed) {
    if (pair == value) return "";
    pairs += FormatToString(pairs.empty() ? "" : ",", "[", pair.first, ", ", pair.second, "]");
  }
  return name + " expect data set: [" + pairs + "]";
}

std::string CheckPairRange(const std::pair<int32_t, int32_t>& value,
                           const std::vector<std::pair<int32_t, int32_t>>& range, const std::string& name) {
  QXDK_CHECK(range.size() == 2, "Invalid check range for ", name);
  const auto& low = range[0];
  const auto& high = range[1];
  // Each member is tested on its own, since comparing whole pairs would be lexicographic: between
  // {1, 1} and {4, 4}, the pair {2, 9} would then pass, but here 9 > 4 rejects it.
  if (low.first <= value.first && value.first <= high.first && low.second <= value.second &&
      value.second <= high.second) {
    return "";
  }
  // The bounds are regrouped by member, so a range of {1, 2} to {3, 4} prints as [[1, 3],[2, 4]].
  return FormatToString(name, " expect data shape range: [[", low.first, ", ", high.first, "],[", low.second, ", ",
                        high.second, "]], but the data shape is [", value.first, ", ", value.second, "]");
}

std::string JoinWithComma(const std::vector<uint32_t>& values) { return JoinNumbers(values, ","); }
std::string JoinWithCommaAndBlank(const std::vector<uint32_t>& values) { return JoinNumbers(values, ", "); }
std::string ShapeToString(const std::vector<uint32_t>& values) { return JoinNumbers(values, "x"); }

uint64_t SaturatingProduct(const std::vector<uint32_t>& values) {
  uint64_t product = 1;
  for (uint32_t v : values) {
    // Returning at the first overflow matters because the wrapped product can look harmless: four
    // values of 65536 make 2^64, which wraps to 0. Values after that point are not read.
    if (__builtin_mul_overflow(product, static_cast<uint64_t>(v), &product)) return UINT64_MAX;
  }
  return product;
}

std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name) {
  // The comparison is strict, so a value equal to the bound is a failure: 5 against 5 reports "5 >
  // 5".
  if (value > bound) return "";
  return name + " CHECK failed: " + std::to_string(value) + " > " + std::to_string(bound);
}

bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key) {
  std::string text = "False";
  if (attributes.is_object() && attributes.contains(key)) text = attributes.at(key).get<std::string>();
  // The match is exact, so any other spelling, such as "TRUE" or "yes", reads as false without an
  // error. The text "1" is true, while a JSON number 1 has already thrown above.
  return text == "True" || text == "true" || text == "T" || text == "t" || text == "1";
}

void CheckGlobalAverageMultiplier(const qxir::GlobalAvgPoolingLayer& pool, CheckerManager& manager) {
  if (pool.input_tensors.empty() || pool.output_tensors.empty()) return;
  const qxir::Tensor* input = pool.input_tensors[0].get();
  const qxir::Tensor* output = pool.output_tensors[0].get();
  // Rank 4 is required because dimensions 1 and 2 are read below as the pooled area. Absent
  // tensors and other ranks return silently, so this does not replace a count or rank check.
  if (input == nullptr || output == nullptr || input->shape.size() != 4) return;
  if (output->element_type == qxir::Tensor::INT32) return;
  manager.AddErrorMessage(qxir::ZeroAverageMultiplierReason(input->shape[1], input->shape[2], pool.result_right_shift),
                          pool.name);
}

}  // namespace qxdk::checker
