// The kernel-buffer estimate of first-generation convolution layers.
#include "checker/conv_kernel_footprint.h"

#include <algorithm>
#include <numeric>

#include "checker/checker_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

uint32_t RaiseToOdd(uint32_t value) { return value % 2 == 0 ? value + 1 : value; }

uint32_t StrideW(const qxir::ConvolutionLayer& layer) { return static_cast<uint32_t>(layer.stride.second); }
uint32_t StrideW(const qxir::SConvolutionLayer& layer) { return static_cast<uint32_t>(layer.stride.second); }

uint32_t Channels(const std::shared_ptr<qxir::Tensor>& tensor) { return tensor->shape.at(3); }

// The smallest k >= 1 for which k * value is a multiple of `multiple`.
uint32_t SmallestMultiplier(uint32_t value, uint32_t multiple) {
  uint32_t k = 1;
  while ((k * value) % multiple != 0) ++k;
  return k;
}

}  // namespace

template <typename LayerClass>
void EstimateConvKernelFootprint(uint32_t& footprint, uint32_t& aligned_channels, const qxir::Layer& layer,
                                 Q7Q7ACheckerManager& manager, uint32_t in_channels, uint32_t group_channels) {
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  const auto* conv = dynamic_cast<const LayerClass*>(&layer);
  if (conv == nullptr) QXDK_INTERNAL_ERROR();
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
  const uint32_t kh = RaiseToOdd(kernel[1]);
  const uint32_t kw = RaiseToOdd(kernel[2]);
  const uint32_t kn = kernel[0];
  const uint32_t fw = feature[2];

  uint32_t row = 8 * StrideW(*conv);
  const qxir::Tensor* out = layer.output_tensors[0].get();
  // An output that no layer reads has no entry in the consumer map: no consumer widens the row.
  const auto consumers = manager.qxir_manager.tensor_consumers.find(out);
  if (StrideW(*conv) == 1 && consumers != manager.qxir_manager.tensor_consumers.end() && !consumers->second.empty()) {
    uint32_t widest = 1;
    for (const auto& consumer : consumers->second) {
      if (consumer->GetLayerType() != qxir::Layer::Convolution) continue;
      const auto* consumer_conv = dynamic_cast<const qxir::ConvolutionLayer*>(consumer.get());
      if (consumer_conv == nullptr) QXDK_INTERNAL_ERROR();
      widest = std::max(widest, StrideW(*consumer_conv));
    }
    row = 8 * widest;
  }
  const uint32_t line = fw < 3 * row ? AlignCeil(fw, row) : 3 * row;
  uint32_t m = AlignCeil(group_channels, 4);

  const auto producer = manager.qxir_manager.tensor_producer.find(layer.input_tensors[0].get());
  if (producer != manager.qxir_manager.tensor_producer.end() && producer->second != nullptr) {
    const qxir::Layer& source = *producer->second;
    // A producing convolution without its kernel input tells nothing about its groups.
    if (const auto* producing_conv = dynamic_cast<const qxir::ConvolutionLayer*>(&source);
        producing_conv != nullptr && source.input_tensors.size() >= 2) {
      const uint32_t g = DivExactly(Channels(source.input_tensors[0]), Channels(source.input_tensors[1]));
      if (g > 1) {
        const uint32_t t = AlignCeil(in_channels / g, 8) * g;
        if (t <= 2048) m = t;
      }
    }
    if (const auto* channel_max = dynamic_cast<const qxir::ChannelMaxLayer*>(&source); channel_max != nullptr) {
      const auto n = static_cast<uint32_t>(channel_max->group_number);
      const uint32_t c = DivExactly(Channels(source.input_tensors[0]), n);
      if (n > 1 && c % 4 != 0) m = AlignCeil(c, 8) * n;
    }
  }

  const uint32_t groups = in_channels / group_channels;
  if (groups > 1) {
    const uint32_t k_out = SmallestMultiplier(kn / groups, 8);
    const uint32_t ci = in_channels / groups;
    const uint32_t k_in = SmallestMultiplier(ci, 4);
    m = ci * k_in * (k_out / std::gcd(k_out, k_in));
  }

  const uint32_t unit = manager.variant ? 65536 : 32768;
  footprint = 8 * (AlignCeil(kh * 8 * kw * m, unit) / unit + AlignCeil(kh * line * m, unit) / unit +
                   AlignCeil(8 * row, unit) / unit) +
              4;
  aligned_channels = m;
}

template void EstimateConvKernelFootprint<qxir::ConvolutionLayer>(uint32_t&, uint32_t&, const qxir::Layer&,
                                                                  Q7Q7ACheckerManager&, uint32_t, uint32_t);
template void EstimateConvKernelFootprint<qxir::SConvolutionLayer>(uint32_t&, uint32_t&, const qxir::Layer&,
                                                                   Q7Q7ACheckerManager&, uint32_t, uint32_t);

}  // namespace qxdk::checker
