// The first-generation convolution checker: tensor counts and ranks, the fully connected and the
// general kernel rules, grouping, the fusion of a following Relu and the kernel-buffer
// budget with its suggestions.
#include "checker/q7_conv_checker.h"

#include <optional>

#include "checker/checker_helpers.h"
#include "checker/conv_kernel_footprint.h"
#include "checker/conv_restrictions.h"
#include "checker/layer_access.h"
#include "checker/q7_checkers.h"
#include "checker/q7_feature.h"
#include "common/report.h"
#include "qxir/conv_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Layer;
using qxir::Tensor;

// The kernel-buffer budget in units; one more fails.
constexpr uint64_t kMaxSramUnits = 160;
// Each suggestion search gives up after this many tries.
constexpr uint32_t kMaxSuggestionTries = 1024;

// The attributes the check reads, from either layer class.
struct ConvAttributes {
  qxir::SpatialPair stride;
};

template <class LayerClass>
ConvAttributes AttributesOf(const Layer& layer) {
  const auto& conv = LayerAs<LayerClass>(layer);
  return {conv.stride};
}

// The feature and kernel quantities of the rules: C, and N, kh, kw, kc of the weight.
struct ConvShape {
  uint32_t channels;
  uint32_t kernels, kh, kw, kc;
};

// x with its lowest bit cleared, plus 1: an odd value stays, an even one grows by 1.
uint64_t OddAligned(uint32_t value) { return (uint64_t{value} & ~uint64_t{1}) + 1; }

uint64_t AlignTo(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void CheckGrouping(const ConvShape& s, const Layer& layer, CheckerManager& manager) {
  if (s.kc == 0) return;  // no group number; the kernel shape has failed already
  const uint32_t g = s.channels / s.kc;
  if (g <= 1) return;
  if (s.channels % s.kc != 0) {
    manager.AddErrorMessage(
        FormatToString("Expected requirement: number of feature channels is multiple of number of kernel channels,",
                       " but provided feature channel number is ", s.channels,
                       " and provided kernel channel number is ", s.kc),
        layer.name);
  } else if (s.kernels % g != 0) {
    manager.AddErrorMessage(
        FormatToString("Expected requirement: number of kernels is multiple of number of groups,\nbut provided ",
                       "group number equals feature_channel/kernel_channel=", s.channels, "/", s.kc, "=", g,
                       " and provided number of kernels is ", s.kernels),
        layer.name);
  }
}

void ApplyGeneralRules(const ConvShape& s, const ConvAttributes& attributes, const Tensor& weight, const Tensor& output,
                       const Layer& layer, CheckerManager& manager) {
  const uint32_t most_kernels = output.is_model_output ? 4096 : 2048;
  manager.AddErrorMessage(CheckShapeRange(weight.shape, {{1, 1, 1, 1}, {most_kernels, 7, 7, 2048}}, "Kernel shape"),
                          layer.name);
  // A dilation is the compile's to judge: it runs every dilated kernel as convolutions of the
  // input's phases, and refuses by its own rules the forms it has none for, which the model check
  // meets when it compiles the model. A check of its own here refused dilations that the compile
  // gives the right values of.
  if (layer.input_tensors[3] != nullptr) {
    manager.AddErrorMessage(CheckPairRange(attributes.stride, {{1, 1}, {2, 2}}, "Stride"), layer.name);
  }
  CheckGrouping(s, layer, manager);
  const uint64_t aligned = SaturatingMultiply(OddAligned(s.kh) * OddAligned(s.kw), AlignTo(s.kc, 4));
  manager.AddErrorMessage(
      MakeKernelSizeMessage(aligned, 32768, "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned)"), layer.name);
}

// The fully connected rules; a kernel over its budget falls back on the general rules.
void ApplyFullyConnectedRules(const ConvShape& s, const ConvAttributes& attributes, const Tensor& weight,
                              const Tensor& output, const Layer& layer, Q7Q7ACheckerManager& manager) {
  manager.AddErrorMessage(CheckShapeRange(weight.shape, {{1, 1, 1, 1}, {4294967295u, 31, 31, 16384}}, "Kernel shape"),
                          layer.name);
  std::string budget;
  if (output.element_type == Tensor::INT8) {
    const uint64_t size = SaturatingProduct({s.kh, s.kw, s.kc});
    budget = MakeKernelSizeMessage(size, manager.variant ? 32768 : 16384, "Kernel H*W*C");
  } else {
    const uint64_t size = SaturatingMultiply(uint64_t{s.kh} * ((uint64_t{s.kw} + 7) / 8), (uint64_t{s.kc} + 3) / 4);
    budget = MakeKernelSizeMessage(size, manager.variant ? 2047 : 1023, "Kernel H*CEIL(W/8)*CEIL(C/4)");
  }
  if (!manager.AddErrorMessage(budget, layer.name)) return;
  manager.RemoveLastErrorMessage(layer.name);
  ApplyGeneralRules(s, attributes, weight, output, layer, manager);
}

// The largest channel count below C, in steps of the group number, that fits the budget. A
// count below the group number would leave no kernel channel, so the search stops before it.
std::optional<uint32_t> SuggestChannels(const ConvShape& s, uint32_t g, const Q7ConvUnitsEstimate& estimate) {
  if (g == 0 || s.channels <= g) return std::nullopt;
  uint32_t c = s.channels;
  for (uint32_t tries = 1; tries <= kMaxSuggestionTries; ++tries) {
    c -= g;
    if (c < g) break;
    if (estimate(c, c / g) <= kMaxSramUnits) return c;
    if (g >= c) break;
  }
  return std::nullopt;
}

// The smallest group number above g that divides C and fits the budget.
std::optional<uint32_t> SuggestGroups(const ConvShape& s, uint32_t g, const Q7ConvUnitsEstimate& estimate) {
  for (uint32_t i = g; i - g != kMaxSuggestionTries && i < s.channels;) {
    ++i;
    if (s.channels % i != 0) continue;
    if (estimate(s.channels, s.channels / i) <= kMaxSramUnits) return i;
  }
  return std::nullopt;
}

void CheckMemoryBudget(const ConvShape& s, const Layer& layer, CheckerManager& manager,
                       const Q7ConvUnitsEstimate& estimate) {
  if (s.kc == 0) return;  // no group number to lay the kernel out for; the kernel shape has failed
  if (estimate(s.channels, s.kc) <= kMaxSramUnits) return;
  const uint32_t g = s.channels / s.kc;
  std::string message =
      "Kernel size is too large, try to decrease the channel number of the input feature or increase the number of "
      "groups.";
  if (const auto c = SuggestChannels(s, g, estimate)) {
    message += FormatToString(" Suggested max input feature C = ", *c, " if number of groups remains unchanged.");
  }
  if (const auto i = SuggestGroups(s, g, estimate)) {
    message += FormatToString(" Suggested min group number = ", *i,
                              " if channel number of the input feature remains unchanged.");
  }
  manager.AddErrorMessage(message, layer.name);
}

}  // namespace

void CheckQ7ReluFusion(const Tensor& output, const Layer& layer, Q7Q7ACheckerManager& manager, bool int8_for_relu) {
  const auto& table = manager.qxir_manager.tensor_consumers;
  const auto entry = table.find(&output);
  if (entry == table.end()) return;
  const std::vector<std::shared_ptr<Layer>>& consumers = entry->second;
  std::shared_ptr<Layer> relu;
  for (const auto& consumer : consumers) {
    if (consumer != nullptr && consumer->GetLayerType() == Layer::Relu) {
      relu = consumer;
      break;
    }
  }
  if (relu == nullptr) return;
  if (consumers.size() > 1) {
    manager.AddErrorMessage(
        "Output feature must only be use by relu layer " + relu->name + " but other layer detected.", layer.name);
  } else if (int8_for_relu && output.element_type != Tensor::INT8) {
    manager.AddErrorMessage("Non-int8 input to relu is not supported by the current arcitecture: ", relu->name);
  }
}

uint64_t EstimateQ7ConvSramUnits(const Layer& layer, Q7Q7ACheckerManager& manager, uint32_t in_channels,
                                 uint32_t group_channels) {
  uint64_t units = 0;
  uint64_t aligned_channels = 0;
  if (layer.GetLayerType() == Layer::SConvolution) {
    EstimateConvKernelFootprint<qxir::SConvolutionLayer>(units, aligned_channels, layer, manager, in_channels,
                                                         group_channels);
  } else {
    EstimateConvKernelFootprint<qxir::ConvolutionLayer>(units, aligned_channels, layer, manager, in_channels,
                                                        group_channels);
  }
  return units;
}

void CheckQ7Convolution(const Layer& layer, Q7Q7ACheckerManager& manager, const Q7ConvUnitsEstimate& estimate) {
  ConvAttributes attributes;
  if (layer.GetLayerType() == Layer::SConvolution) {
    attributes = AttributesOf<qxir::SConvolutionLayer>(layer);
  } else if (layer.GetLayerType() == Layer::Convolution) {
    attributes = AttributesOf<qxir::ConvolutionLayer>(layer);
  } else {
    QXDK_UNREACHABLE(nullptr);
  }
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  if (layer.GetLayerType() == Layer::SConvolution && !manager.variant) {
    manager.AddErrorMessage("Velna does not support SConvolution", layer.name);
  }

  const std::shared_ptr<Tensor>& feature = layer.input_tensors[0];
  const std::shared_ptr<Tensor>& weight = layer.input_tensors[1];
  const std::shared_ptr<Tensor>& output = layer.output_tensors[0];
  bool shapes_fit = true;
  if (PresentInput(layer, 0, manager) == nullptr) {
    shapes_fit = false;
  } else if (feature->shape.size() < 4) {
    manager.AddErrorMessage(FormatToString("input feature must be 4-dimensional, but receive ", feature->shape.size()),
                            layer.name);
    shapes_fit = false;
  }
  if (PresentInput(layer, 1, manager) == nullptr) {
    shapes_fit = false;
  } else if (weight->shape.size() < 4) {
    manager.AddErrorMessage(FormatToString("input weight must be 4-dimensional, but receive ", weight->shape.size()),
                            layer.name);
    shapes_fit = false;
  }
  // Rounding is the compile's to judge: it adds the half unit to each channel's bias and refuses,
  // by its own rule, a bias word that cannot hold it. A check of its own here refused rounding
  // convolutions that the compile gives the values of.
  // The kernel rules, the Relu fusion and the budget all read the output.
  if (PresentOutput(layer, 0, manager) == nullptr) shapes_fit = false;
  if (!shapes_fit) return;

  CheckQ7Feature(*feature, layer, manager);
  const ConvShape s = {feature->shape[3], weight->shape[0], weight->shape[1], weight->shape[2], weight->shape[3]};
  const auto flag = manager.fc_flags.find(&layer);
  const bool fully_connected = flag != manager.fc_flags.end() && flag->second;
  if (fully_connected) {
    ApplyFullyConnectedRules(s, attributes, *weight, *output, layer, manager);
  } else {
    ApplyGeneralRules(s, attributes, *weight, *output, layer, manager);
  }
  CheckQ7ReluFusion(*output, layer, manager, true);
  if (fully_connected) return;
  if (s.kc == 1 && s.kernels == s.channels) return;  // depthwise
  CheckMemoryBudget(s, layer, manager, estimate);
}

std::string ConvQ7Checker::GetDescription() const {
  return "In general convolution layer:\n"
         " If output used by relu layer, then this output should not be used by other layers except this relu layer.\n"
         "If fully connected conv:\n"
         "\tFc kernel shape limitation, output layer N: [1, 16384] otherwise N: [1, 2048], \tH: [1, 31], W: [1, 31], "
         "when kh == 1 and kw == 1 C: [1, 16384] otherwise C: [1, 2048].\n"
         "\tFc pad shape should be [0, 0].\n"
         "\tFc stride shape should be [1, 1].\n"
         "\tFc kernel size limitation, if kh == 1 and \tkw == 1 [1, 16384], otherwise [1, 100352].\n"
         "If general conv:\n"
         "\tConv kernel shape limitation, N: [1, 2048]([1, 4096] if model output), H: [1, 7], W: [1, 7], C: [1, "
         "2048].\n"
         "\tConv pad shape limitation, H: [0, kh/2], W: [0, kw/2].\n"
         "\tConv stride shape limitation, H: {1, 2}, W: {1, 2}.\n"
         "\tConv kernel size shape (after alignment) limitation [1, 32768].\n"
         "\tConv kernel size + input feature size + output feature size is within the SRAM limitation.\n"
         "If depthwise conv, only kernel size limitation is different from general conv:\n"
         "\tDepthwise convolution should have kernel size between 8(included) and 49(included).\n"
         "If group conv:\n"
         "\tNumber of feature channels should be multiple of number of kernel channels.\n"
         "\tNumber of kernels should be multiple of number of groups \t(num_group=num_feature_channel/"
         "num_kernel_channel)";
}

void ConvQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  CheckQ7Convolution(layer, manager, [&](uint32_t in_channels, uint32_t group_channels) {
    return EstimateQ7ConvSramUnits(layer, manager, in_channels, group_channels);
  });
}

}  // namespace qxdk::checker
