// A GraphDef has no bounded ReLU: it is written as two depthwise 1 x 1 convolutions of weights 1,
// the first adding h and saturating at 127, the second taking h away again with the Relu as its
// activation, which gives min(max(v, 0), 127 - h). The front end turns the pair back into the
// bounded ReLU, which the compiler runs inside the convolution before it.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "frontend/tensorflow/tf_front_end_context.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"

namespace qxdk::tf {
namespace {

using qxir::Tensor;

// Whether every one of `count` elements of `list` (one element for all, or one each) is `value`.
bool AllEqual(const std::vector<int32_t>& list, size_t count, int32_t value) {
  if (list.size() != 1 && list.size() != count) return false;
  for (const int32_t v : list) {
    if (v != value) return false;
  }
  return true;
}

// The added constant h of `layer` when it is a depthwise 1 x 1 convolution of weights 1 at the
// weight shift 0 and one bias h on every channel, from int8 features to int8 features at one
// shift, whose bias carries that shift: its output is then the input plus h, saturated.
bool IsChannelOffset(const qxir::Layer& layer, int32_t& h) {
  const qxir::ConvolutionLayer* conv = PlainUnitConvolution(layer);
  if (conv == nullptr) return false;
  const Tensor* x = conv->input_tensors[0].get();
  const Tensor* w = conv->input_tensors[1].get();
  const Tensor* b = conv->input_tensors[2].get();
  const Tensor* y = conv->output_tensors[0].get();
  if (x == nullptr || w == nullptr || b == nullptr || conv->input_tensors[3] != nullptr) return false;
  if (x->element_type != Tensor::INT8 || y->element_type != Tensor::INT8 || x->shape.size() != 4 ||
      x->shift.size() != 1 || y->shift != x->shift || y->shape != x->shape) {
    return false;
  }
  const uint32_t channels = x->shape[3];
  if (w->element_type != Tensor::INT8 || w->shape != std::vector<uint32_t>{channels, 1, 1, 1} ||
      w->data.size() != channels || !AllEqual(w->shift, channels, 0)) {
    return false;
  }
  for (const int8_t v : w->data) {
    if (v != 1) return false;
  }
  if (b->element_type != Tensor::INT32 || b->GetDataSize<int32_t>() != channels ||
      !AllEqual(b->shift, channels, x->shift[0])) {
    return false;
  }
  const int32_t* bias = b->GetData<int32_t>();
  for (uint32_t c = 1; c < channels; ++c) {
    if (bias[c] != bias[0]) return false;
  }
  h = bias[0];
  return true;
}

}  // namespace

const qxir::ConvolutionLayer* PlainUnitConvolution(const qxir::Layer& layer) {
  const auto* conv = dynamic_cast<const qxir::ConvolutionLayer*>(&layer);
  if (conv == nullptr || conv->input_tensors.size() != 4 || conv->output_tensors.size() != 1) return nullptr;
  if (conv->stride != qxir::SpatialPair{1, 1} || conv->padding != qxir::SpatialPair{0, 0} ||
      conv->dilation != qxir::SpatialPair{1, 1} || conv->enable_rounding || conv->align_output_shift) {
    return nullptr;
  }
  return conv;
}

void FoldBoundedReluPairs(TfFrontEndContext& ctx) {
  std::vector<std::shared_ptr<qxir::Layer>>& layers = ctx.layers;
  // Every reading of every tensor, by layer position.
  std::map<const Tensor*, std::vector<size_t>> readers;
  for (size_t k = 0; k < layers.size(); ++k) {
    for (const auto& t : layers[k]->input_tensors) {
      if (t != nullptr) readers[t.get()].push_back(k);
    }
  }
  // The position of the one layer reading `t` once, or layers.size(); a model output has none.
  const auto only_reader = [&](const Tensor& t) {
    const auto found = readers.find(&t);
    if (t.is_model_output || found == readers.end() || found->second.size() != 1) return layers.size();
    return found->second[0];
  };
  std::vector<bool> folded(layers.size(), false);
  for (size_t a = 0; a < layers.size(); ++a) {
    int32_t raise = 0;
    if (folded[a] || !IsChannelOffset(*layers[a], raise) || raise <= 0 || raise >= 127) continue;
    const size_t b = only_reader(*layers[a]->output_tensors[0]);
    int32_t lower = 0;
    if (b == layers.size() || folded[b] || layers[b]->input_tensors[0] != layers[a]->output_tensors[0] ||
        !IsChannelOffset(*layers[b], lower) || lower != -raise) {
      continue;
    }
    const size_t r = only_reader(*layers[b]->output_tensors[0]);
    if (r == layers.size() || folded[r] || dynamic_cast<const qxir::ReluLayer*>(layers[r].get()) == nullptr ||
        layers[r]->input_tensors.size() != 1 || layers[r]->output_tensors.size() != 1) {
      continue;
    }
    const std::shared_ptr<Tensor>& out = layers[r]->output_tensors[0];
    if (out->element_type != Tensor::INT8 || out->shift != layers[a]->input_tensors[0]->shift ||
        out->shape != layers[a]->input_tensors[0]->shape) {
      continue;
    }
    auto bounded =
        std::make_shared<qxir::ReluX>(layers[r]->name, std::vector{layers[a]->input_tensors[0]}, std::vector{out});
    bounded->x = static_cast<uint32_t>(127 - raise);
    layers[r] = std::move(bounded);
    folded[a] = folded[b] = true;
  }
  std::vector<std::shared_ptr<qxir::Layer>> kept;
  for (size_t k = 0; k < layers.size(); ++k) {
    if (!folded[k]) kept.push_back(std::move(layers[k]));
  }
  layers = std::move(kept);
}

}  // namespace qxdk::tf
