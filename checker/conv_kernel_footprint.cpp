// The kernel-buffer estimate of first-generation convolution layers.
#include "checker/conv_kernel_footprint.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "checker/checker_helpers.h"
#include "checker/conv_restrictions.h"
#include "common/report.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

// The estimate counts in 64 bits and saturates: the sizes of a malformed layer reach past 32
// bits, and a wrapped size could fall back under the budget.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
uint64_t CeilDiv(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return SaturatingMultiply(CeilDiv(value, alignment), alignment);
}

uint64_t RaiseToOdd(uint64_t value) { return value % 2 == 0 ? value + 1 : value; }

uint32_t StrideW(const qxir::ConvolutionLayer& layer) { return static_cast<uint32_t>(layer.stride.second); }
uint32_t StrideW(const qxir::SConvolutionLayer& layer) { return static_cast<uint32_t>(layer.stride.second); }

// The channel count of input `index` of a producing layer; nothing when the entry is missing or
// has no channel dimension.
std::optional<uint32_t> InputChannels(const qxir::Layer& layer, size_t index) {
  if (index >= layer.input_tensors.size() || layer.input_tensors[index] == nullptr) return std::nullopt;
  const std::vector<uint32_t>& shape = layer.input_tensors[index]->shape;
  if (shape.size() < 4) return std::nullopt;
  return shape[3];
}

// The smallest k >= 1 for which k * value is a multiple of `multiple`; at most `multiple`.
uint64_t SmallestMultiplier(uint64_t value, uint64_t multiple) {
  uint64_t k = 1;
  while ((k * value) % multiple != 0) ++k;
  return k;
}

// Records the null-tensor message for a missing `tensor`; true when it is there.
bool Present(const std::shared_ptr<qxir::Tensor>& tensor, const char* role, const qxir::Layer& layer,
             CheckerManager& manager) {
  if (tensor != nullptr) return true;
  manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
  return false;
}

}  // namespace

template <typename LayerClass>
void EstimateConvKernelFootprint(uint64_t& footprint, uint64_t& aligned_channels, const qxir::Layer& layer,
                                 Q7Q7ACheckerManager& manager, uint32_t in_channels, uint32_t group_channels) {
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  const auto* conv = dynamic_cast<const LayerClass*>(&layer);
  if (conv == nullptr) QXDK_INTERNAL_ERROR();
  const bool has_feature = Present(layer.input_tensors[0], "input 0", layer, manager);
  const bool has_kernel = Present(layer.input_tensors[1], "input 1", layer, manager);
  const bool has_output = Present(layer.output_tensors[0], "output 0", layer, manager);
  if (!has_feature || !has_kernel || !has_output) return;
  const std::vector<uint32_t>& feature = layer.input_tensors[0]->shape;
  const std::vector<uint32_t>& kernel = layer.input_tensors[1]->shape;
  const std::vector<uint32_t>& output = layer.output_tensors[0]->shape;
  if (kernel.size() != 4 || feature.size() != 4 || output.size() != 4) {
    manager.AddErrorMessage(
        FormatToString(layer.name,
                       " layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, ",
                       ". But the shape of kernel is ", kernel.size(), ", the shape of feature is ", feature.size(),
                       ", and the shape of output is ", output.size()),
        layer.name);
    return;
  }
  const uint64_t kh = RaiseToOdd(kernel[1]);
  const uint64_t kw = RaiseToOdd(kernel[2]);
  const uint64_t kn = kernel[0];
  const uint64_t fw = feature[2];

  uint64_t row = uint64_t{8} * StrideW(*conv);
  const qxir::Tensor* out = layer.output_tensors[0].get();
  // An output that no layer reads has no entry in the consumer map: no consumer widens the row.
  const auto consumers = manager.qxir_manager.tensor_consumers.find(out);
  if (StrideW(*conv) == 1 && consumers != manager.qxir_manager.tensor_consumers.end() && !consumers->second.empty()) {
    uint32_t widest = 1;
    for (const auto& consumer : consumers->second) {
      if (consumer == nullptr || consumer->GetLayerType() != qxir::Layer::Convolution) continue;
      const auto* consumer_conv = dynamic_cast<const qxir::ConvolutionLayer*>(consumer.get());
      if (consumer_conv == nullptr) QXDK_INTERNAL_ERROR();
      widest = std::max(widest, StrideW(*consumer_conv));
    }
    row = uint64_t{8} * widest;
  }
  // A row of 0 (stride 0) never reaches the alignment: no width is below 0.
  const uint64_t line = fw < 3 * row ? AlignUp(fw, row) : 3 * row;
  uint64_t m = AlignUp(group_channels, 4);

  const auto producer = manager.qxir_manager.tensor_producer.find(layer.input_tensors[0].get());
  if (producer != manager.qxir_manager.tensor_producer.end() && producer->second != nullptr) {
    const qxir::Layer& source = *producer->second;
    // A producer without the tensors it is read by, or whose channels do not divide, tells
    // nothing about its groups; its own check reports it.
    if (dynamic_cast<const qxir::ConvolutionLayer*>(&source) != nullptr) {
      const std::optional<uint32_t> channels = InputChannels(source, 0);
      const std::optional<uint32_t> kernel_channels = InputChannels(source, 1);
      if (channels && kernel_channels && *kernel_channels != 0 && *channels % *kernel_channels == 0) {
        const uint64_t g = *channels / *kernel_channels;
        if (g > 1) {
          const uint64_t t = SaturatingMultiply(AlignUp(in_channels / g, 8), g);
          if (t <= 2048) m = t;
        }
      }
    }
    if (const auto* channel_max = dynamic_cast<const qxir::ChannelMaxLayer*>(&source); channel_max != nullptr) {
      const auto n = static_cast<uint32_t>(channel_max->group_number);
      const std::optional<uint32_t> channels = InputChannels(source, 0);
      if (channels && n != 0 && *channels % n == 0) {
        const uint64_t c = *channels / n;
        if (n > 1 && c % 4 != 0) m = SaturatingMultiply(AlignUp(c, 8), n);
      }
    }
  }

  const uint64_t groups = group_channels == 0 ? 0 : in_channels / group_channels;
  if (groups > 1) {
    const uint64_t k_out = SmallestMultiplier(kn / groups, 8);
    const uint64_t ci = in_channels / groups;
    const uint64_t k_in = SmallestMultiplier(ci, 4);
    m = ci * k_in * (k_out / std::gcd(k_out, k_in));
  }

  const uint64_t unit = manager.variant ? 65536 : 32768;
  const uint64_t kernel_units = CeilDiv(SaturatingMultiply(SaturatingMultiply(kh * 8, kw), m), unit);
  const uint64_t line_units = CeilDiv(SaturatingMultiply(SaturatingMultiply(kh, line), m), unit);
  const uint64_t row_units = CeilDiv(8 * row, unit);
  footprint =
      SaturatingAdd(SaturatingMultiply(8, SaturatingAdd(SaturatingAdd(kernel_units, line_units), row_units)), 4);
  aligned_channels = m;
}

template void EstimateConvKernelFootprint<qxir::ConvolutionLayer>(uint64_t&, uint64_t&, const qxir::Layer&,
                                                                  Q7Q7ACheckerManager&, uint32_t, uint32_t);
template void EstimateConvKernelFootprint<qxir::SConvolutionLayer>(uint64_t&, uint64_t&, const qxir::Layer&,
                                                                   Q7Q7ACheckerManager&, uint32_t, uint32_t);

}  // namespace qxdk::checker
