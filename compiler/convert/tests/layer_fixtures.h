// Small hand-built layer models for the conversion tests: tensors, convolution and ReLU layers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/tensor.h"

namespace qxdk::testing_layers {

using LayerTensor = std::shared_ptr<qxir::Tensor>;
using LayerTensors = std::vector<LayerTensor>;
using Layers = std::vector<std::shared_ptr<qxir::Layer>>;

inline LayerTensor Feature(const std::string& name, std::vector<uint32_t> shape,
                           qxir::Tensor::element_type_t type = qxir::Tensor::INT8) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), type);
  t->shift = {3};
  return t;
}

/// An int8 weight (N, H, W, C) of zeros with one shift.
inline LayerTensor Weight(const std::string& name, std::vector<uint32_t> shape) {
  auto t = std::make_shared<qxir::Tensor>(name, shape, qxir::Tensor::INT8);
  size_t count = 1;
  for (uint32_t d : shape) count *= d;
  t->data.assign(count, 0);
  t->shift = {2};
  return t;
}

template <typename Layer>
std::shared_ptr<Layer> MakeLayer(const std::string& name, LayerTensors ins, LayerTensors outs) {
  auto layer = std::make_shared<Layer>();
  layer->name = name;
  layer->input_tensors = std::move(ins);
  layer->output_tensors = std::move(outs);
  return layer;
}

/// A 3x3 convolution of `in` (1x8x8xC) into `out` with `kernels` kernels and no bias.
inline std::shared_ptr<qxir::ConvolutionLayer> Conv(const std::string& name, const LayerTensor& in,
                                                    const LayerTensor& out, uint32_t channels = 16,
                                                    uint32_t kernels = 16) {
  auto layer = MakeLayer<qxir::ConvolutionLayer>(
      name, {in, Weight(name + "_w", {kernels, 3, 3, channels}), nullptr, nullptr}, {out});
  layer->stride = {1, 1};
  layer->padding = {1, 1};
  return layer;
}

inline std::shared_ptr<qxir::ReluLayer> Relu(const std::string& name, const LayerTensor& in, const LayerTensor& out) {
  return MakeLayer<qxir::ReluLayer>(name, {in}, {out});
}

}  // namespace qxdk::testing_layers
