// The ResNet-50- and MobileNet-v1-shaped int8 layer-IR networks of the tests.
#include "testsupport/network_models.h"

#include <bit>
#include <utility>

#include "qxir/all_layers.h"

namespace qxdk {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;

constexpr std::int32_t kFeatureShift = 4;

// One spatial extent after a window of `kernel` with `stride` and `pad` on each side.
std::uint32_t WindowOut(std::uint32_t in, std::uint32_t kernel, std::uint32_t stride, std::uint32_t pad) {
  return (in + 2 * pad - kernel) / stride + 1;
}

// Adds layers to one model and names them.
class NetworkBuilder {
 public:
  explicit NetworkBuilder(std::uint32_t side) { model_.input = Feature("data", side, side, 3); }

  TensorPtr Feature(const std::string& name, std::uint32_t h, std::uint32_t w, std::uint32_t c) {
    auto t = std::make_shared<Tensor>(name, std::vector<std::uint32_t>{1, h, w, c}, Tensor::INT8);
    t->shift = {kFeatureShift};
    return t;
  }

  // A convolution of `kernels` output channels (groups = input channels / weight channels: a
  // depthwise one when `depthwise`), without a Relu.
  TensorPtr Convolution(const std::string& name, const TensorPtr& in, std::uint32_t kernels, std::uint32_t k,
                        std::uint32_t stride, std::uint32_t pad, bool depthwise = false) {
    const std::uint32_t h = WindowOut(in->shape[1], k, stride, pad);
    const std::uint32_t w = WindowOut(in->shape[2], k, stride, pad);
    const std::uint32_t weight_c = depthwise ? 1 : in->shape[3];
    auto weight =
        std::make_shared<Tensor>(name + "_weight", std::vector<std::uint32_t>{kernels, k, k, weight_c}, Tensor::INT8);
    std::vector<std::int8_t> values(static_cast<std::size_t>(kernels) * k * k * weight_c);
    const std::uint32_t seed = static_cast<std::uint32_t>(layer_count_) * 2654435761u;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint32_t x = (static_cast<std::uint32_t>(i) + seed) * 2246822519u;
      values[i] = static_cast<std::int8_t>(static_cast<std::int32_t>((x >> 13) % 15) - 7);
    }
    weight->SetData(values.data(), values.size());
    // Weights of magnitude up to 7 over `fan_in` products of features up to 127: a right shift of
    // about 3 + log2(sqrt(fan_in)) keeps a typical output inside int8.
    const std::uint32_t fan_in = k * k * weight_c;
    const std::int32_t weight_shift = 3 + (static_cast<std::int32_t>(std::bit_width(fan_in)) + 1) / 2;
    weight->shift = {weight_shift};
    auto bias = std::make_shared<Tensor>(name + "_bias", std::vector<std::uint32_t>{kernels}, Tensor::INT32);
    std::vector<std::int32_t> biases(kernels);
    for (std::uint32_t c = 0; c < kernels; ++c) {
      biases[c] = (static_cast<std::int32_t>((c * 7 + layer_count_) % 9) - 4) * 8;
    }
    bias->SetData(biases.data(), biases.size());
    bias->shift = {kFeatureShift};
    TensorPtr out = Feature(name + "_out", h, w, kernels);
    const qxir::SpatialPair strides{static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
    const qxir::SpatialPair padding{static_cast<std::int32_t>(pad), static_cast<std::int32_t>(pad)};
    Add(std::make_shared<qxir::ConvolutionLayer>(name, TensorList{in, weight, bias, nullptr}, TensorList{out}, strides,
                                                 padding));
    return out;
  }

  TensorPtr Relu(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], in->shape[3]);
    Add(std::make_shared<qxir::ReluLayer>(name, TensorList{in}, TensorList{out}));
    return out;
  }

  TensorPtr ConvolutionRelu(const std::string& name, const TensorPtr& in, std::uint32_t kernels, std::uint32_t k,
                            std::uint32_t stride, std::uint32_t pad, bool depthwise = false) {
    return Relu(name + "_relu", Convolution(name, in, kernels, k, stride, pad, depthwise));
  }

  TensorPtr MaxPooling(const std::string& name, const TensorPtr& in, std::uint32_t k, std::uint32_t stride,
                       std::uint32_t pad) {
    TensorPtr out = Feature(name + "_out", WindowOut(in->shape[1], k, stride, pad),
                            WindowOut(in->shape[2], k, stride, pad), in->shape[3]);
    auto pool = std::make_shared<qxir::MaxPoolingLayer>(name, TensorList{in}, TensorList{out});
    pool->kernel = {static_cast<std::int32_t>(k), static_cast<std::int32_t>(k)};
    pool->stride = {static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
    pool->padding = {static_cast<std::int32_t>(pad), static_cast<std::int32_t>(pad)};
    Add(pool);
    return out;
  }

  TensorPtr Add(const std::string& name, const TensorPtr& a, const TensorPtr& b) {
    TensorPtr out = Feature(name + "_out", a->shape[1], a->shape[2], a->shape[3]);
    auto add = std::make_shared<qxir::ElementwiseAdd>(name, TensorList{a, b}, TensorList{out});
    add->round_mode = qxir::round_mode_t::FLOOR;
    Add(add);
    return out;
  }

  // The global average pooling and the fully connected convolution whose output is "scores".
  NetworkModel Finish(const TensorPtr& features, std::uint32_t classes) {
    TensorPtr pooled = Feature("pool_out", 1, 1, features->shape[3]);
    Add(std::make_shared<qxir::GlobalAvgPoolingLayer>("pool", TensorList{features}, TensorList{pooled}));
    TensorPtr scores = Convolution("fc", pooled, classes, 1, 1, 0);
    scores->name = "scores";
    scores->is_model_output = true;
    model_.output = scores;
    return std::move(model_);
  }

  const TensorPtr& input() const { return model_.input; }

 private:
  void Add(std::shared_ptr<qxir::Layer> layer) {
    model_.layers.push_back(std::move(layer));
    ++layer_count_;
  }

  NetworkModel model_;
  std::size_t layer_count_ = 0;
};

}  // namespace

NetworkModel BuildResNet50Network(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 64, 7, 2, 3);
  x = b.MaxPooling("pool1", x, 3, 2, 1);
  struct Stage {
    std::uint32_t blocks;
    std::uint32_t width;  // channels of the block's first two convolutions; its output has four times as many
  };
  const Stage kStages[] = {{3, 64}, {4, 128}, {6, 256}, {3, 512}};
  for (std::size_t s = 0; s < std::size(kStages); ++s) {
    for (std::uint32_t block = 0; block < kStages[s].blocks; ++block) {
      const std::string name = "stage" + std::to_string(s + 2) + "_block" + std::to_string(block + 1);
      const std::uint32_t width = kStages[s].width;
      const std::uint32_t stride = block == 0 && s > 0 ? 2 : 1;
      TensorPtr shortcut = x;
      if (block == 0) shortcut = b.Convolution(name + "_shortcut", x, 4 * width, 1, stride, 0);
      TensorPtr y = b.ConvolutionRelu(name + "_conv1", x, width, 1, 1, 0);
      y = b.ConvolutionRelu(name + "_conv2", y, width, 3, stride, 1);
      y = b.Convolution(name + "_conv3", y, 4 * width, 1, 1, 0);
      x = b.Relu(name + "_relu", b.Add(name + "_add", y, shortcut));
    }
  }
  return b.Finish(x, options.classes);
}

NetworkModel BuildMobileNetV1Network(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 32, 3, 2, 1);
  struct Block {
    std::uint32_t stride;    // of the depthwise convolution
    std::uint32_t channels;  // of the pointwise convolution
  };
  const Block kBlocks[] = {{1, 64},  {2, 128}, {1, 128}, {2, 256}, {1, 256},  {2, 512}, {1, 512},
                           {1, 512}, {1, 512}, {1, 512}, {1, 512}, {2, 1024}, {1, 1024}};
  for (std::size_t i = 0; i < std::size(kBlocks); ++i) {
    const std::string name = "block" + std::to_string(i + 1);
    x = b.ConvolutionRelu(name + "_dw", x, x->shape[3], 3, kBlocks[i].stride, 1, true);
    x = b.ConvolutionRelu(name + "_pw", x, kBlocks[i].channels, 1, 1, 0);
  }
  return b.Finish(x, options.classes);
}

}  // namespace qxdk
