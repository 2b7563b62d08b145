// Whole int8 networks of the two classic image-classification shapes, built as layer-IR models
// for the tests and benchmarks that need a real-sized model: a ResNet-50-shaped residual network
// and a MobileNet-v1-shaped depthwise-separable network.
//
// Both are in the shift form: every feature carries the shift 4, and each convolution's weight
// shift grows with its fan-in (the number of products summed per output) so that outputs stay in
// the int8 range instead of saturating; its biases (-32 .. 32, within the int8 range the checkers
// ask of a bias) carry the feature shift. Every Relu, pooling and addition writes the shift it
// reads; an addition truncates (round mode FLOOR). Weights and
// biases are small deterministic values that differ by layer and position, so two builds give the
// same bytes. The models keep the rules of a valid model (fuzz/compile_road_model.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk {

struct NetworkOptions {
  std::uint32_t input_side = 224;  ///< the model input is 1 x side x side x 3 int8 (224 and 320 are usual)
  std::uint32_t classes = 1000;    ///< output channels of the closing fully connected convolution
};

struct NetworkModel {
  std::vector<std::shared_ptr<qxir::Layer>> layers;  ///< in an order in which every input is written first
  std::shared_ptr<qxir::Tensor> input;               ///< the model input, "data"
  std::shared_ptr<qxir::Tensor> output;              ///< the model output, 1 x 1 x 1 x classes, "scores"
};

/// The ResNet-50 shape: a 7 x 7 stride-2 convolution (padding 3) and a 3 x 3 stride-2 max pooling
/// (padding 1), bottleneck stages of 3, 4, 6 and 3 blocks (1 x 1, 3 x 3, 1 x 1 convolutions of
/// 64/256 .. 512/2048 channels, the stride 2 on the 3 x 3 convolution of each later stage's first
/// block, a 1 x 1 projection on the shortcut of every stage's first block, the residual addition
/// and its Relu), a global average pooling and a 1 x 1 convolution as the fully connected layer.
/// Every size follows from the input side (at least 32) by the windows' own arithmetic.
NetworkModel BuildResNet50Network(const NetworkOptions& options = {});

/// The MobileNet-v1 shape: a 3 x 3 stride-2 convolution of 32 channels, thirteen depthwise-separable
/// blocks (a 3 x 3 depthwise convolution, stride 2 in blocks 2, 4, 6 and 12, each followed by a
/// 1 x 1 convolution of 64 .. 1024 channels, every convolution followed by a Relu), a global
/// average pooling and a 1 x 1 convolution as the fully connected layer. Every size follows from
/// the input side (at least 32).
NetworkModel BuildMobileNetV1Network(const NetworkOptions& options = {});

}  // namespace qxdk
