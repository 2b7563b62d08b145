// The first-generation deconvolution and pooling checkers.
#include <cstdint>
#include <string>
#include <utility>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/q7_checkers.h"
#include "checker/q7_conv_checker.h"
#include "checker/q7_feature.h"
#include "common/report.h"
#include "qxir/conv_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Layer;
using qxir::SpatialPair;
using qxir::Tensor;

using WidePair = std::pair<int64_t, int64_t>;

// The pair-range test and message for values and bounds that may leave 32 bits (unsigned kernel
// sizes, bounds divided from them): compared and printed as they are.
std::string CheckWidePairRange(const WidePair& value, const WidePair& low, const WidePair& high,
                               const std::string& name) {
  if (low.first <= value.first && value.first <= high.first && low.second <= value.second &&
      value.second <= high.second) {
    return "";
  }
  return FormatToString(name, " expect data shape range: [[", low.first, ", ", high.first, "],[", low.second, ", ",
                        high.second, "]], but the data shape is [", value.first, ", ", value.second, "]");
}

// A stride of 1 is one phase, a convolution of the flipped kernel, which the compile runs and
// judges by its own rules.
bool IsOneTwoFourOrEight(int32_t value) { return value == 1 || value == 2 || value == 4 || value == 8; }

// The attributes the deconvolution check reads, from either layer class.
struct DeconvAttributes {
  SpatialPair stride, padding, output_padding, dilation;
};

template <class LayerClass>
DeconvAttributes DeconvAttributesOf(const Layer& layer) {
  const LayerClass& deconv = LayerAs<LayerClass>(layer);
  return {deconv.stride, deconv.padding, deconv.output_padding, deconv.dilation};
}

void CheckDeconvolution(const Layer& layer, Q7Q7ACheckerManager& manager) {
  DeconvAttributes attributes;
  if (layer.GetLayerType() == Layer::Deconvolution) {
    attributes = DeconvAttributesOf<qxir::DeconvolutionLayer>(layer);
  } else if (layer.GetLayerType() == Layer::SDeconvolution) {
    attributes = DeconvAttributesOf<qxir::SDeconvolutionLayer>(layer);
  } else {
    QXDK_UNREACHABLE(nullptr);
  }
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  if (layer.GetLayerType() == Layer::SDeconvolution && !manager.variant) {
    manager.AddErrorMessage("Velna does not support SDeconvolution", layer.name);
  }
  const std::shared_ptr<Tensor>& feature = layer.input_tensors[0];
  const std::shared_ptr<Tensor>& kernel = layer.input_tensors[1];
  const std::shared_ptr<Tensor>& output = layer.output_tensors[0];
  if (!CheckTensorsPresent(layer, manager, 2, 1)) return;
  if (kernel->shape.size() != 4 || feature->shape.size() != 4 || output->shape.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       " layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, ",
                       ". But the shape of kernel is ", kernel->shape.size(), ", the shape of feature is ",
                       feature->shape.size(), ", and the shape of output is ", output->shape.size()),
        layer.name);
    return;
  }
  const uint32_t kh = kernel->shape[1], kw = kernel->shape[2], kc = kernel->shape[3];
  const uint32_t in_c = feature->shape[3], out_c = output->shape[3];
  const auto [sh, sw] = attributes.stride;
  const auto ush = static_cast<uint32_t>(sh), usw = static_cast<uint32_t>(sw);

  manager.AddErrorMessage(CheckWidePairRange({kh, kw}, {2, 2}, {14, 14}, "kernel size"), layer.name);
  manager.AddErrorMessage(CheckValueRange(in_c, {1, 2048}, "input feature channel"), layer.name);
  manager.AddErrorMessage(CheckValueRange(out_c, {1, 2048}, "output feature channel"), layer.name);
  // A zero stride bounds no padding; the stride tests below report it.
  if (ush != 0 && usw != 0) {
    manager.AddErrorMessage(CheckWidePairRange(attributes.padding, {0, 0}, {kh / ush, kw / usw}, "Padding"),
                            layer.name);
  }
  manager.AddErrorMessage(CheckPairRange(attributes.output_padding, {{0, 0}, {1, 1}}, "OutputPadding"), layer.name);
  if (kh < ush || kw < usw) {
    manager.AddErrorMessage(
        FormatToString("Kernel must greater or equal to stride, but got kernel ", kh, "x", kw, " stride ", sh, "x", sw),
        layer.name);
  }
  if (!IsPowerOfTwoOrZero(ush) && !IsPowerOfTwoOrZero(usw)) {
    manager.AddErrorMessage("Velna/Velna2 only support stride that is power of 2", layer.name);
  }
  if (sh > sw)
    manager.AddErrorMessage("Velna/Velna2 only support deconv stride h less or equal to stride w", layer.name);
  if (!IsOneTwoFourOrEight(sh))
    manager.AddErrorMessage(FormatToString("stride h can only be 2/4/8, but receive ", sh), layer.name);
  if (!IsOneTwoFourOrEight(sw))
    manager.AddErrorMessage(FormatToString("stride w can only be 2/4/8, but receive ", sw), layer.name);
  // Without kernel channels there is no group number; the kernel's channels are not bounded here.
  if (kc != 0) {
    const uint32_t g = out_c / kc;
    if (g > 1 && (out_c % g != 0 || in_c % g != 0)) {
      manager.AddErrorMessage(FormatToString("Input channel ", in_c, " and output channel (number of filter) ", out_c,
                                             " must be divisible by group number ", g),
                              layer.name);
    }
  }
  if (attributes.dilation != SpatialPair{1, 1}) {
    manager.AddErrorMessage(FormatToString("Deconv dilation support 1x1 only, but get ", attributes.dilation.first, "x",
                                           attributes.dilation.second),
                            layer.name);
  }
  CheckQ7ReluFusion(*output, layer, manager, false);
}

void CheckMaxPooling(const Layer& layer, const Tensor& input, const Tensor& output, CheckerManager& manager) {
  const auto& pool = LayerAs<qxir::MaxPoolingLayer>(layer);
  const auto [kh, kw] = pool.kernel;
  const auto [sh, sw] = pool.stride;
  const auto [ph, pw] = pool.padding;
  // A kernel over the whole input is a global max pooling, which any kernel size serves.
  if (int64_t{kh} == int64_t{input.shape[1]} && int64_t{kw} == int64_t{input.shape[2]}) return;
  const bool kernel_fits = kh >= 1 && kh <= 64 && kw >= 1 && kw <= 64;
  const bool stride_fits = output.shape[1] == 1 || (sh >= 1 && sh <= 185 && sw >= 1 && sw <= 185);
  const bool padding_fits = ph >= 0 && pw >= 0;
  if (kernel_fits && stride_fits && padding_fits) return;
  manager.AddErrorMessage(
      FormatToString("Max pooling must be: [1, 1] <= kernel <= [64, 64], [1, 1] <= stride <= [185, 185], and the "
                     "padding should be non-negative number.\n\tHowever, provided kernel is [",
                     kh, ", ", kw, "], provided padding is [", ph, ", ", pw, "], provided stride=[", sh, ", ", sw, "]"),
      layer.name);
}

void CheckAveragePoolingKernel(const SpatialPair& kernel, const Layer& layer, CheckerManager& manager) {
  manager.AddErrorMessage(CheckPairRange(kernel, {{1, 1}, {7, 7}}, "Kernel shape"), layer.name);
}

// A global average over at most 7 x 7 positions writes int8 or int32 averages by its averaging
// depthwise convolution, and a plain one also the products of its sums and its multiplier, whose
// real values a float32 output holds: an output of another type is refused here, in the words of
// the model check, by the support rule FirstGenerationGlobalAverageOutputType. The rest is the
// compile's to judge, which the check runs next and which refuses each by its own rule: an int16
// or uint8 output, and above 7 x 7, where the fully connected form writes int8 results alone, every
// other output; so is the map's size, for it averages a map above 7 x 7 in one fully connected
// convolution and refuses by its own rules the maps whose rows that convolution cannot fetch (a
// bound on H x W here, 4096 on velna and 8192 on velna2, refused maps whose averages it gives).
void CheckGlobalAveragePooling(const Layer& layer, const Tensor& input, const Tensor& output, bool scaled,
                               CheckerManager& manager) {
  const Tensor::element_type_t type = output.element_type;
  if (type == Tensor::INT8 || type == Tensor::INT16 || type == Tensor::UINT8) return;
  if (input.shape[1] > 7 || input.shape[2] > 7) return;
  if (type == Tensor::INT32 || (type == Tensor::F32 && !scaled)) return;
  manager.AddErrorMessage("Velna/Velna2 Global Average Pooling layer only support output int8", layer.name);
}

}  // namespace

std::string DeconvQ7Checker::GetDescription() const {
  return "Deconvolution layer is done by compiler transformation.\n"
         "General deconvolution layer:\n"
         "\tKernel size H and W in range [2, 14].\n"
         "\tInput feature channel number in range [1, 2048].\n"
         "\tOutput feature channel (number of filter) in range [1, 2048]. Currently, must align to 8 or 16 when in "
         "depthwise mode\n"
         "\tstride 1, 2, 4 and 8 deconvolution is supported, no larger along H than along W.\n"
         "\tPadding in range [max(k-9, 0), floor(kernel/2)].\n"
         "\tOutput padding in range [0, 2).\n"
         "\tSupport rectangle deconvolution kernel.\n"
         "\tDilation is not supported.\n"
         "Depthwise deconvolution layer:\n"
         "\tGroup number must be equal to input feature channel and output feature channel.\n"
         "Group deconvolution layer:\n"
         "\tInput channel and output channel (number of filter) must be divisible by group number.\n";
}

void DeconvQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  CheckDeconvolution(layer, manager);
}

std::string PoolQ7Checker::GetDescription() const {
  switch (pool_kind) {
    case 0:
      return "Max pool param:\nkernel shape limitation: [1, 64], stride limitation: [1, 185], padding >= 0";
    case 1:
      return "Avg pool param:\n Kernel = [1, 7]\n";
    case 2:
      return "Global max param:\n kernel shape limitation: [[1,1024], [1,1024]]\n";
    case 3:
      return "Global avg param:\n output int8, or int32 or float32 over at most 7 x 7; the map's H x W is judged by "
             "the compile\n";
    case 4:
      return "Squanti avg pool param:\n Kernel = [1, 7]\n";
    case 5:
      return "Squanti global avg param:\n output int8; the map's H x W is judged by the compile\n";
    default:
      ReportErrorAndExit("Should not reach here.");
  }
}

void PoolQ7Checker::Check(const Layer& layer, Q7Q7ACheckerManager& manager) const {
  if (!layer.input_tensors.empty() && layer.input_tensors[0] != nullptr) {
    CheckQ7Feature(*layer.input_tensors[0], layer, manager);
  }
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const std::shared_ptr<Tensor>& input = layer.input_tensors[0];
  const std::shared_ptr<Tensor>& output = layer.output_tensors[0];
  if (input == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
  if (output == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
  if (input == nullptr || output == nullptr) return;
  if (input->shape.size() != 4 || output->shape.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer, input and output shape should be 4, but the input shape is",
                       input->shape.size(), ", and the output shape is ", output->shape.size()),
        layer.name);
    return;
  }
  switch (pool_kind) {
    case 0:
      CheckMaxPooling(layer, *input, *output, manager);
      break;
    case 1:
      CheckAveragePoolingKernel(LayerAs<qxir::AvgPoolingLayer>(layer).kernel, layer, manager);
      break;
    case 2:
      LayerAs<qxir::GlobalMaxPoolingLayer>(layer);
      break;
    case 3: {
      const auto& pool = LayerAs<qxir::GlobalAvgPoolingLayer>(layer);
      CheckGlobalAveragePooling(layer, *input, *output, false, manager);
      CheckGlobalAverageMultiplier(pool, manager);
      break;
    }
    case 4: {
      const auto& pool = LayerAs<qxir::SAvgPoolingLayer>(layer);
      if (output->shape[1] == 1 && output->shape[2] == 1) {
        CheckGlobalAveragePooling(layer, *input, *output, true, manager);
      } else {
        CheckAveragePoolingKernel(pool.kernel, layer, manager);
      }
      break;
    }
    case 5:
      LayerAs<qxir::SGlobalAvgPoolingLayer>(layer);
      CheckGlobalAveragePooling(layer, *input, *output, true, manager);
      break;
    default:
      ReportErrorAndExit("should not reach here");
  }
}

}  // namespace qxdk::checker
