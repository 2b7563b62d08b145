// The second-generation checker of the element-wise layer kinds: tensor counts, types and shapes,
// broadcasting between the inputs and the output, the quantisation lists of the scale-quantised
// kinds and how often the broadcast pattern changes along the output shape.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/elementwise_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Layer;
using qxir::Tensor;

const std::vector<Tensor::element_type_t> kFeatureTypes = {Tensor::INT8, Tensor::INT16};
constexpr uint32_t kLowestRank = 1;
constexpr uint32_t kHighestRank = 10;
// The broadcast pattern may change at most three times along the output shape.
constexpr uint32_t kMaxBroadcastSegments = 4;

bool IsServedKind(Layer::layer_type_t type) {
  switch (type) {
    case Layer::ElementwiseMul:
    case Layer::SELEMENTWISE_MUL:
    case Layer::ElementwiseAdd:
    case Layer::SELEMENTWISE_ADD:
    case Layer::ElementwiseSub:
    case Layer::SELEMENTWISE_SUB:
    case Layer::ElementwiseDiv:
    case Layer::SElementwiseDiv:
    case Layer::ELEMENTWISE_MIN:
    case Layer::ELEMENTWISE_MAX:
    case Layer::ElmentwiseBitAnd:
    case Layer::ElmentwiseBitOr:
    case Layer::ElmentwiseBitXor:
    case Layer::ElmentwiseEqual:
    case Layer::ElmentwiseNotEqual:
    case Layer::ElmentwiseGreater:
    case Layer::ElmentwiseLessOrEqual:
    case Layer::ElmentwiseGreaterOrEqual:
    case Layer::ElmentwiseLess:
    case Layer::ElmentwiseLogicalShift:
    case Layer::ElmentwiseArithShift:
      return true;
    default:
      return false;
  }
}

bool IsShift(Layer::layer_type_t type) {
  return type == Layer::ElmentwiseLogicalShift || type == Layer::ElmentwiseArithShift;
}

bool IsDivision(Layer::layer_type_t type) { return type == Layer::ElementwiseDiv || type == Layer::SElementwiseDiv; }

// The input and output counts of the kind; ElementwiseAdd takes two inputs or five.
bool CheckCounts(const Layer& layer, CheckerManager& manager) {
  const Layer::layer_type_t type = layer.GetLayerType();
  // The scale-quantised division takes its reciprocal table as a third input; the plain one
  // divides its two operands, as its conversion takes them.
  if (type == Layer::SElementwiseDiv) return CheckInputOutputNumber(layer, manager, 3, 1);
  if (IsShift(type)) return CheckInputOutputNumber(layer, manager, 1, 1);
  if (type != Layer::ElementwiseAdd) return CheckInputOutputNumber(layer, manager, 2, 1);
  const size_t inputs = layer.input_tensors.size();
  const size_t outputs = layer.output_tensors.size();
  if ((inputs == 5 || inputs == 2) && outputs == 1) return true;
  manager.AddErrorMessage(
      FormatToString(layer.name, " layer, number of input should be 5U or 2U: ", ", number of output should be 1U: ",
                     ". But the number of input is: ", inputs, ", and the number of output is: ", outputs),
      layer.name);
  return false;
}

bool CheckFeature(const Tensor& tensor, const std::vector<uint32_t>& max_shape, const Layer& layer,
                  CheckerManager& manager) {
  return CheckV31Feature(tensor, layer, manager, kFeatureTypes, max_shape, true, kLowestRank, kHighestRank);
}

// Dimension `j` counted from the innermost, 1 where the shape has no such dimension.
uint32_t FromInnermost(const std::vector<uint32_t>& shape, size_t j) {
  return j < shape.size() ? shape[shape.size() - 1 - j] : 1;
}

// Each pair of input dimensions is equal or one of them is 1, and the output takes the larger.
void CheckBroadcastDims(const Tensor& input0, const Tensor& input1, const Tensor& output, const Layer& layer,
                        CheckerManager& manager) {
  for (size_t j = 0; j < output.shape.size(); ++j) {
    const uint32_t a = FromInnermost(input0.shape, j);
    const uint32_t b = FromInnermost(input1.shape, j);
    const uint32_t o = FromInnermost(output.shape, j);
    if (a != b && a != 1 && b != 1) {
      manager.AddErrorMessage(
          FormatToString("In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of "
                         "them is 1.",
                         " But in dimension ", j, " the shape of input0 is ", a, ", the shape of input1 is ", b),
          layer.name);
    }
    if (std::max(a, b) != o) {
      manager.AddErrorMessage(
          FormatToString("In Elementwise layer, the shape of output should be equal to the maximum of input0 and "
                         "input1.",
                         " But in dimension ", j, " the shape of input0 is ", a, ", the shape of input1 is ", b,
                         ", the shape of output is ", o),
          layer.name);
    }
  }
}

template <class LayerClass>
void WarnUnsetRounding(const Layer& layer) {
  const qxir::round_mode_t mode = LayerAs<LayerClass>(layer).round_mode;
  if (mode == qxir::round_mode_t::FLOOR || mode == qxir::round_mode_t::ROUND || mode == qxir::round_mode_t::CEIL) {
    return;
  }
  QXDK_WARN(layer.name, " enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.");
}

// Every list holds one value for all channels or one per channel; one message at most.
void CheckListSizes(const std::vector<size_t>& sizes, uint32_t channels, const std::string& kind, const Layer& layer,
                    CheckerManager& manager) {
  if (std::all_of(sizes.begin(), sizes.end(), [&](size_t size) { return size == 1 || size == channels; })) return;
  manager.AddErrorMessage(
      kind + " CHECK failed: " + kind + " only support size of vector=1 or channel on checker of quantification",
      layer.name);
}

// The size an entry of the output's record counts with among the lists: an empty one is no list of
// another length but a missing entry, which the conversion names with the layer.
size_t RecordEntrySize(size_t size) { return size == 0 ? 1 : size; }

template <class LayerClass>
void CheckRequantisation(const LayerClass& quantised, const Layer& layer, V31CheckerManager& manager) {
  const bool enabled = manager.check_quanti_param;
  CheckAllInRange(quantised.output_scale, -32768, 32767, "output_scale", layer, manager, enabled);
  CheckAllInRange(quantised.accu_right_shift, 0, 17, "accu_right_shift", layer, manager, enabled);
  CheckAllInRange(quantised.output_right_shift, 0, 31, "output_right_shift", layer, manager, enabled);
}

void CheckScaledAdd(const Layer& layer, const Tensor& input0, uint32_t channels, V31CheckerManager& manager) {
  const auto& add = LayerAs<qxir::SElementwiseAdd>(layer);
  CheckListSizes({RecordEntrySize(add.output_scale.size()), RecordEntrySize(add.accu_right_shift.size()),
                  RecordEntrySize(add.output_right_shift.size()), add.input_left_shift.size(), add.sumin_scale.size(),
                  add.sumin_left_shift.size()},
                 channels, "SElementwiseAdd", layer, manager);
  CheckRequantisation(add, layer, manager);
  CheckAllInRange(add.sumin_scale, -32768, 32767, "sumin_scale", layer, manager, manager.check_quanti_param);

  // The difference is formed in 32 bits: wrapped to 8 bits, -128 - 127 would read as 1 and pass.
  // Entries are paired by index; an entry without a partner is not tested.
  std::vector<int32_t> difference;
  const size_t paired = std::min(add.input_left_shift.size(), add.sumin_left_shift.size());
  for (size_t j = 0; j < paired; ++j) {
    difference.push_back(int32_t{add.input_left_shift[j]} - int32_t{add.sumin_left_shift[j]});
  }
  const int32_t highest = input0.element_type == Tensor::INT8 ? 23 : 15;
  CheckAllInRange(difference, 0, highest, "{input_left_shift - sumin_left_shift}", layer, manager, true);

  const size_t summed =
      std::min({add.sumin_left_shift.size(), add.accu_right_shift.size(), add.output_right_shift.size()});
  for (size_t j = 0; j < summed; ++j) {
    if (int32_t{add.sumin_left_shift[j]} <= int32_t{add.accu_right_shift[j]} + int32_t{add.output_right_shift[j]}) {
      continue;
    }
    manager.AddErrorMessage(
        "sumin_left_shift CHECK failed: sumin_left_shift should not be bigger than {accu_right_shift + "
        "output_right_shift}",
        layer.name);
    break;
  }
}

void CheckScaledSub(const Layer& layer, uint32_t channels, V31CheckerManager& manager) {
  const auto& sub = LayerAs<qxir::SElementwiseSub>(layer);
  CheckListSizes({RecordEntrySize(sub.output_scale.size()), RecordEntrySize(sub.accu_right_shift.size()),
                  RecordEntrySize(sub.output_right_shift.size()), sub.sumin_scale.size(), sub.sumin_left_shift.size()},
                 channels, "SElementwiseSub", layer, manager);
  CheckRequantisation(sub, layer, manager);
  const bool enabled = manager.check_quanti_param;
  CheckAllInRange(sub.sumin_scale, -32768, 32767, "sumin_scale", layer, manager, enabled);
  CheckAllInRange(sub.sumin_left_shift, -22, 31, "sumin_left_shift", layer, manager, enabled);
}

// The rounding-mode warning of the arithmetic kinds and the quantisation lists of the
// scale-quantised ones.
void CheckAttributes(const Layer& layer, const Tensor& input0, const Tensor& output, V31CheckerManager& manager) {
  const uint32_t channels = output.shape.back();
  switch (layer.GetLayerType()) {
    case Layer::ElementwiseMul:
      return WarnUnsetRounding<qxir::ElementwiseMul>(layer);
    case Layer::ElementwiseAdd:
      return WarnUnsetRounding<qxir::ElementwiseAdd>(layer);
    case Layer::ElementwiseSub:
      return WarnUnsetRounding<qxir::ElementwiseSub>(layer);
    case Layer::ElementwiseDiv:
      return WarnUnsetRounding<qxir::ElementwiseDiv>(layer);
    case Layer::SELEMENTWISE_MUL:
      WarnUnsetRounding<qxir::SElementwiseMul>(layer);
      return CheckRequantisation(LayerAs<qxir::SElementwiseMul>(layer), layer, manager);
    case Layer::SElementwiseDiv:
      WarnUnsetRounding<qxir::SElementwiseDiv>(layer);
      return CheckRequantisation(LayerAs<qxir::SElementwiseDiv>(layer), layer, manager);
    case Layer::SELEMENTWISE_ADD:
      WarnUnsetRounding<qxir::SElementwiseAdd>(layer);
      return CheckScaledAdd(layer, input0, channels, manager);
    case Layer::SELEMENTWISE_SUB:
      WarnUnsetRounding<qxir::SElementwiseSub>(layer);
      return CheckScaledSub(layer, channels, manager);
    default:
      return;
  }
}

// The unit shifts an element by at most 31 bits either way: in every channel the shift from the
// input's shift to the output's (input shift - output shift; a negative one shifts left) lies in
// [-31, 31]. A list of one value serves every channel.
void CheckShiftAmounts(const Tensor& input, const Tensor& output, const Layer& layer, CheckerManager& manager) {
  const std::vector<int32_t>& in = input.shift;
  const std::vector<int32_t>& out = output.shift;
  if (in.empty() || out.empty()) return;
  const size_t channels = std::max(in.size(), out.size());
  for (size_t c = 0; c < channels; ++c) {
    if ((in.size() != 1 && c >= in.size()) || (out.size() != 1 && c >= out.size())) return;
    const int64_t from = in.size() == 1 ? in[0] : in[c];
    const int64_t to = out.size() == 1 ? out[0] : out[c];
    const int64_t amount = from - to;
    if (amount >= -31 && amount <= 31) continue;
    manager.AddErrorMessage(
        FormatToString("shift CHECK failed: channel ", c, " is shifted by ", amount, " bits (input shift ", from,
                       " - output shift ", to, "), not in the range of -31 and 31"),
        layer.name);
    return;
  }
}

// Per output dimension (outermost first): whether the input broadcasts into it. Dimensions are
// paired from the outermost; output dimensions that a lower-rank input lacks count as broadcast,
// an input of higher rank is compared over its first dimensions only, and output dimensions of
// size 1 never count as broadcast.
std::vector<bool> BroadcastMarks(const std::vector<uint32_t>& input, const std::vector<uint32_t>& output) {
  std::vector<bool> marks(output.size());
  for (size_t n = 0; n < output.size(); ++n) {
    marks[n] = output[n] != 1 && (n >= input.size() || input[n] != output[n]);
  }
  return marks;
}

std::string ShapeInBrackets(const std::vector<uint32_t>& shape) { return "[" + JoinWithCommaAndBlank(shape) + "]"; }

// Counts the segments of equal broadcast marks along the output, from its first dimension that
// is not 1; more than kMaxBroadcastSegments is an unsupported pattern. A division's third input
// takes no part but is listed in the message. Null inputs take no part either; the message lists
// them with an empty shape.
void CheckBroadcastPattern(const Layer& layer, const Tensor& output, CheckerManager& manager) {
  const std::vector<uint32_t>& out = output.shape;
  const size_t rank = out.size();
  const size_t taking_part = IsDivision(layer.GetLayerType()) ? 2 : layer.input_tensors.size();
  struct Marked {
    std::vector<bool> marks;
    size_t offset;  // how many dimensions fewer than the output the input has
  };
  std::vector<Marked> inputs;
  for (size_t n = 0; n < taking_part; ++n) {
    const Tensor* input = layer.input_tensors[n].get();
    if (input == nullptr) continue;
    const size_t input_rank = input->shape.size();
    inputs.push_back({BroadcastMarks(input->shape, out), input_rank < rank ? rank - input_rank : 0});
  }
  const auto first = std::find_if(out.begin(), out.end(), [](uint32_t size) { return size != 1; });
  if (first == out.end()) return;
  const size_t start = static_cast<size_t>(first - out.begin());
  uint32_t segments = 1;
  for (size_t k = start + 1; k < rank; ++k) {
    // A lower-rank input compares its marks shifted by its rank difference, and only past the
    // first dimension that is not 1.
    const bool changes = std::any_of(inputs.begin(), inputs.end(), [&](const Marked& input) {
      if (k < input.offset || k - input.offset <= start) return false;
      const size_t position = k - input.offset;
      return input.marks[position] != input.marks[position - 1];
    });
    if (changes) ++segments;
  }
  if (segments <= kMaxBroadcastSegments) return;
  std::string message = "Unsupported broadcast elementwise, the output shape is " + ShapeInBrackets(out) + ", ";
  for (size_t n = 0; n < layer.input_tensors.size(); ++n) {
    const Tensor* input = layer.input_tensors[n].get();
    message +=
        FormatToString("the input ", n, " shape is ", ShapeInBrackets(input ? input->shape : std::vector<uint32_t>{}),
                       n + 1 < layer.input_tensors.size() ? ", " : ".\n");
  }
  manager.AddErrorMessage(message, layer.name);
}

}  // namespace

void ElementwiseV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const Layer::layer_type_t type = layer.GetLayerType();
  if (!IsServedKind(type)) QXDK_UNREACHABLE(nullptr);
  if (!CheckCounts(layer, manager)) return;

  const Tensor* input0 = layer.input_tensors[0].get();
  const Tensor* output = layer.output_tensors[0].get();
  if (input0 == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
  if (output == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
  if (input0 == nullptr || output == nullptr) return;

  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*output);
  const bool input0_passes = CheckFeature(*input0, max_shape, layer, manager);
  const bool output_passes = CheckFeature(*output, max_shape, layer, manager);
  if (!input0_passes || !output_passes) return;

  const size_t rank = output->shape.size();
  if (IsShift(type)) {
    CheckShiftAmounts(*input0, *output, layer, manager);
  } else {
    const Tensor* input1 = layer.input_tensors[1].get();
    if (input1 == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage("input 1"), layer.name);
    } else if (input0->shape.size() != rank && input1->shape.size() != rank) {
      manager.AddErrorMessage(
          FormatToString(layer.name, "layer the shape of input should equal to the output, but the shape of input0 is ",
                         input0->shape.size(), " the shape of the input1 is  ", input1->shape.size(),
                         " the shape of the output is ", rank),
          layer.name);
    } else {
      CheckFeature(*input1, max_shape, layer, manager);
      CheckBroadcastDims(*input0, *input1, *output, layer, manager);
    }
  }

  CheckAttributes(layer, *input0, *output, manager);

  // Inputs after the second are first read here.
  for (size_t n = 2; n < layer.input_tensors.size(); ++n) {
    if (layer.input_tensors[n] == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage(FormatToString("input ", n)), layer.name);
    }
  }
  CheckBroadcastPattern(layer, *output, manager);
}

}  // namespace qxdk::checker
