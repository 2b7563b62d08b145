// The int8 layer-IR networks of the tests and the network zoo.
#include "testsupport/network_models.h"

#include <bit>
#include <cmath>
#include <utility>

#include "qxir/all_layers.h"

namespace qxdk {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;

// A stored int8 value v stands for v / 2^4, so features run from -8 to 7.9375 in steps of 1/16.
// Bounds, tables and biases below are scaled with it; a change here reaches them too, except
// literals such as the detector's threshold.
constexpr std::int32_t kFeatureShift = 4;
// At shift 7 a gate's 127 stands for 127/128, the nearest int8 gets to 1.
constexpr std::int32_t kGateShift = 7;

// One spatial extent after a window of `kernel` with `stride` and `pad` on each side.
std::uint32_t WindowOut(std::uint32_t in, std::uint32_t kernel, std::uint32_t stride, std::uint32_t pad) {
  // The division drops a remainder: 224 with kernel 7, stride 2 and pad 3 gives 223 / 2 + 1 = 112.
  // The arithmetic is unsigned, so the padded extent must be at least the kernel or the
  // subtraction wraps to a huge size, and the stride must not be 0.
  return (in + 2 * pad - kernel) / stride + 1;
}

// Adds layers to one model and names them.
class NetworkBuilder {
 public:
  // The model input is square with three channels and carries the feature shift. Since shapes are
  // worked out from it layer by layer, the side chosen here fixes the size of the maps that
  // follow.
  explicit NetworkBuilder(std::uint32_t side) { model_.input = Feature("data", side, side, 3); }

  // Makes a tensor of batch 1 at the feature shift, without registering it in the model; it
  // becomes part of the network through the layer that holds it. Callers that need another batch
  // size or shift overwrite the fields afterwards, as Sigmoid and the RoiAlign networks do.
  TensorPtr Feature(const std::string& name, std::uint32_t h, std::uint32_t w, std::uint32_t c) {
    auto t = std::make_shared<Tensor>(name, std::vector<std::uint32_t>{1, h, w, c}, Tensor::INT8);
    t->shift = {kFeatureShift};
    return t;
  }

  // A convolution of `kernels` output channels (groups = input channels / weight channels: a
  // depthwise one when `depthwise`), without a Relu.
  TensorPtr Convolution(const std::string& name, const TensorPtr& in, std::uint32_t kernels, std::uint32_t k,
                        std::uint32_t stride, std::uint32_t pad, bool depthwise = false, std::uint32_t dilation = 1) {
    // A dilated kernel covers more positions than it has taps: k = 3 with dilation 2 spans 5. With
    // a padding equal to the dilation a 3 x 3 convolution of stride 1 keeps its size, as in (33 +
    // 4 - 5) / 1 + 1 = 33.
    const std::uint32_t span = (k - 1) * dilation + 1;
    const std::uint32_t h = WindowOut(in->shape[1], span, stride, pad);
    const std::uint32_t w = WindowOut(in->shape[2], span, stride, pad);
    // A depthwise kernel sees one input channel, so the caller must pass as many kernels as the
    // input has channels; nothing here checks it.
    const std::uint32_t weight_c = depthwise ? 1 : in->shape[3];
    TensorPtr out = Feature(name + "_out", h, w, kernels);
    const qxir::SpatialPair strides{static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
    const qxir::SpatialPair padding{static_cast<std::int32_t>(pad), static_cast<std::int32_t>(pad)};
    // Weight and Bias run before the layer is added, so both derive their values from the number
    // of layers already in the model. The fan-in k * k * weight_c is the count of products summed
    // into one output value. The fourth input slot stays empty.
    auto conv = std::make_shared<qxir::ConvolutionLayer>(
        name, TensorList{in, Weight(name, {kernels, k, k, weight_c}, k * k * weight_c), Bias(name, kernels), nullptr},
        TensorList{out}, strides, padding);
    // The constructor is given no dilation, so it is set afterwards; the output size above already
    // accounts for it through the span.
    conv->dilation = {static_cast<std::int32_t>(dilation), static_cast<std::int32_t>(dilation)};
    Add(conv);
    return out;
  }

  // A transposed convolution of `kernels` output channels whose kernel equals its stride (each
  // output pixel sums one tap of every input channel).
  TensorPtr Deconvolution(const std::string& name, const TensorPtr& in, std::uint32_t kernels, std::uint32_t k) {
    // With the kernel equal to the stride and no padding, the copies of the kernel lie side by
    // side without overlap, so the extent is simply in * k.
    TensorPtr out = Feature(name + "_out", in->shape[1] * k, in->shape[2] * k, kernels);
    const qxir::SpatialPair strides{static_cast<std::int32_t>(k), static_cast<std::int32_t>(k)};
    // The weights lead with the input channels here, the reverse of Convolution. As kernels do not
    // overlap, an output value sums one product per input channel, hence the fan-in of
    // in->shape[3] without the k * k factor.
    Add(std::make_shared<qxir::DeconvolutionLayer>(
        name, TensorList{in, Weight(name, {in->shape[3], k, k, kernels}, in->shape[3]), Bias(name, kernels), nullptr},
        TensorList{out}, strides, qxir::SpatialPair{0, 0}, qxir::SpatialPair{0, 0}));
    return out;
  }

  // A ReLU6: the bound 6 in the units of the feature shift.
  TensorPtr Relu6(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], in->shape[3]);
    auto relu = std::make_shared<qxir::ReluX>(name, TensorList{in}, TensorList{out});
    // 6 << 4 is 96, the stored form of 6.0 at shift 4; a plain 6 would clip at 0.375.
    relu->x = 6u << kFeatureShift;
    Add(relu);
    return out;
  }

  // A leaky ReLU of slope 0.1: 102 / 2^10 below zero.
  TensorPtr LeakyRelu(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], in->shape[3]);
    auto relu = std::make_shared<qxir::ScaleRelu>(name, TensorList{in}, TensorList{out});
    // 102 / 1024 is about 0.0996, so an input of -80 (-5.0) comes out near -8 (-0.5). The output
    // keeps the input's shift, so no other rescaling is involved.
    relu->scales = {102};
    relu->shifts = {10};
    Add(relu);
    return out;
  }

  // The sigmoid as a table of the 256 int8 inputs (shift 4), its output of shift 7 (1 is 128,
  // which saturates to 127).
  TensorPtr Sigmoid(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], in->shape[3]);
    // Replaces the feature shift that Feature set, so that readers of the gate, such as
    // ChannelMul, scale it by 1/128.
    out->shift = {kGateShift};
    auto fit = std::make_shared<qxir::StepwiseFit>(name, TensorList{in}, TensorList{out});
    for (int x = -128; x < 128; ++x) {
      // There is one boundary fewer than there are outputs: 255 boundaries from -128 to 126 part
      // the 256 steps, which is why the first input adds none.
      if (x > -128) fit->boundary_table.push_back(x - 1);
      // The input is first turned into its real value x / 16 and the result scaled by 2^7: x = 0
      // gives 128 / 2 = 64, which reads as 0.5.
      const double y = 128.0 / (1.0 + std::exp(-std::ldexp(x, -kFeatureShift)));
      // At x = 127 the rounded result is 128, which an int8 cannot hold; without the bound the
      // cast would turn it into -128. The literal is a long because std::min needs both arguments
      // of the type lround returns.
      fit->output_table.push_back(static_cast<std::int8_t>(std::min(127L, std::lround(y))));
    }
    Add(fit);
    return out;
  }

  // `features` times a gate of one value per channel (shift 7), back at the feature shift.
  TensorPtr ChannelMul(const std::string& name, const TensorPtr& features, const TensorPtr& gate) {
    TensorPtr out = Feature(name + "_out", features->shape[1], features->shape[2], features->shape[3]);
    auto mul = std::make_shared<qxir::ElementwiseMul>(name, TensorList{features, gate}, TensorList{out});
    // The product of a feature at shift 4 and a gate at shift 7 has shift 11, so seven bits go on
    // the way back to 4, rounded down. A feature of 80 (5.0) with a gate of 64 (0.5) gives 5120 /
    // 128 = 40, or 2.5.
    mul->round_mode = qxir::round_mode_t::FLOOR;
    Add(mul);
    return out;
  }

  // The concatenation of `inputs` by channel.
  TensorPtr Concat(const std::string& name, const TensorList& inputs) {
    // Only the channels are summed; height and width come from the first input. The list must
    // therefore not be empty, and its maps must agree in size, which the callers arrange.
    std::uint32_t channels = 0;
    for (const TensorPtr& t : inputs) channels += t->shape[3];
    TensorPtr out = Feature(name + "_out", inputs[0]->shape[1], inputs[0]->shape[2], channels);
    Add(std::make_shared<qxir::ConcatLayer>(name, inputs, TensorList{out}));
    return out;
  }

  // The factor applies to height and width alike, so one input value fills a factor x factor
  // square of the output.
  TensorPtr Upsample(const std::string& name, const TensorPtr& in, std::uint32_t factor) {
    TensorPtr out = Feature(name + "_out", in->shape[1] * factor, in->shape[2] * factor, in->shape[3]);
    auto up = std::make_shared<qxir::NearestUpsample>(name, TensorList{in}, TensorList{out});
    up->factor = {factor, factor};
    Add(up);
    return out;
  }

  // `in` repeated `times` times along `axis` (1 H, 2 W).
  TensorPtr Tile(const std::string& name, const TensorPtr& in, std::size_t axis, std::uint32_t times) {
    // The layer itself is not told the axis or the count: the repetition is expressed by the
    // output shape against the input shape. Axis 0 cannot be used, since Feature sets the batch to
    // 1.
    std::vector<std::uint32_t> shape = in->shape;
    shape[axis] *= times;
    TensorPtr out = Feature(name + "_out", shape[1], shape[2], shape[3]);
    Add(std::make_shared<qxir::TileLayer>(name, TensorList{in}, TensorList{out}));
    return out;
  }

  TensorPtr GlobalAveragePooling(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", 1, 1, in->shape[3]);
    auto pool = std::make_shared<qxir::GlobalAvgPoolingLayer>(name, TensorList{in}, TensorList{out});
    // The average is the sum times the truncated 2^shift / area, shifted back: a large map needs
    // a larger shift than the usual 9 for that multiplier to keep a few bits (at 9 it is 0 above
    // 512 positions).
    const std::uint32_t area = in->shape[1] * in->shape[2];
    while ((1u << pool->result_right_shift) / area < 8 && pool->result_right_shift < 24) ++pool->result_right_shift;
    Add(pool);
    return out;
  }

  // Zeros added before and after the rows and columns.
  TensorPtr Pad(const std::string& name, const TensorPtr& in, std::uint32_t rows, std::uint32_t columns) {
    TensorPtr out = Feature(name + "_out", in->shape[1] + 2 * rows, in->shape[2] + 2 * columns, in->shape[3]);
    auto pad = std::make_shared<qxir::PadLayer>(name, TensorList{in}, TensorList{out});
    // The four entries follow the N, H, W, C order of the shapes, so the batch and the channels
    // get no padding. The amounts must match the 2 * rows and 2 * columns in the output shape.
    pad->pad_before = {0, rows, columns, 0};
    pad->pad_after = {0, rows, columns, 0};
    Add(pad);
    return out;
  }

  // No padding is offered; a network that wants some puts a Pad in front, as the front-end
  // operators network does. Leftover rows or columns that do not fill a window are dropped by
  // WindowOut.
  TensorPtr AvgPooling(const std::string& name, const TensorPtr& in, std::uint32_t k, std::uint32_t stride) {
    TensorPtr out = Feature(name + "_out", WindowOut(in->shape[1], k, stride, 0), WindowOut(in->shape[2], k, stride, 0),
                            in->shape[3]);
    auto pool = std::make_shared<qxir::AvgPoolingLayer>(name, TensorList{in}, TensorList{out});
    pool->kernel = {static_cast<std::int32_t>(k), static_cast<std::int32_t>(k)};
    pool->stride = {static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
    Add(pool);
    return out;
  }

  // The channels in the order of `index` (one input channel per output channel).
  TensorPtr Shuffle(const std::string& name, const TensorPtr& in, std::vector<std::int32_t> index) {
    // The output has as many channels as the index has entries, so the index could also pick or
    // repeat channels. Its size has to be read here, before the vector is moved into the layer.
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], static_cast<std::uint32_t>(index.size()));
    auto shuffle = std::make_shared<qxir::ShuffleLayer>(name, TensorList{in}, TensorList{out});
    shuffle->shuffle_index = std::move(index);
    Add(shuffle);
    return out;
  }

  // `in` split by channel into `parts` equal parts.
  TensorList Split(const std::string& name, const TensorPtr& in, std::uint32_t parts) {
    // The channel count must be a multiple of `parts`, because each output takes the truncated
    // quotient. The outputs are in channel order: with 16 channels and 2 parts, the first holds
    // channels 0 to 7 and the second 8 to 15.
    TensorList outs;
    for (std::uint32_t k = 0; k < parts; ++k) {
      outs.push_back(Feature(name + "_out" + std::to_string(k), in->shape[1], in->shape[2], in->shape[3] / parts));
    }
    Add(std::make_shared<qxir::SplitLayer>(name, TensorList{in}, outs));
    return outs;
  }

  // A bilinear resize of the whole map by `factor`, as the front ends build it (the border
  // replicated, the grid at the origin, interpolated in two stages).
  TensorPtr Resize(const std::string& name, const TensorPtr& in, std::uint32_t factor) {
    TensorPtr out = Feature(name + "_out", in->shape[1] * factor, in->shape[2] * factor, in->shape[3]);
    auto resize = std::make_shared<qxir::RoiResizeLayer>(name, TensorList{in}, TensorList{out});
    // The region is the entire input, with the width ahead of the height, unlike the shapes. The
    // scale is not stored: it follows from the output shape, which is `factor` times the input.
    resize->roi_ = {0, 0, static_cast<std::int32_t>(in->shape[2]), static_cast<std::int32_t>(in->shape[1])};
    Add(resize);
    return out;
  }

  // The largest value of every position's channels and its channel index.
  TensorPtr ChannelArgmax(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], 2);
    Add(std::make_shared<qxir::ChannelMaxLayer>(name, TensorList{in}, TensorList{out}));
    return out;
  }

  // The channels [begin, end) of `in`.
  TensorPtr ChannelSlice(const std::string& name, const TensorPtr& in, std::uint32_t begin, std::uint32_t end) {
    // The subtraction is unsigned, so `end` must be greater than `begin`, and at most the input's
    // channel count.
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], end - begin);
    auto slice = std::make_shared<qxir::SliceLayer>(name, TensorList{in}, TensorList{out});
    slice->begin = {0, 0, 0, begin};
    slice->end = {in->shape[0], in->shape[1], in->shape[2], end};
    slice->step = {1, 1, 1, 1};
    Add(slice);
    return out;
  }

  // 1 where a > b, else 0 (shift 0).
  TensorPtr Greater(const std::string& name, const TensorPtr& a, const TensorPtr& b) {
    TensorPtr out = Feature(name + "_out", a->shape[1], a->shape[2], a->shape[3]);
    // The result is a plain 0 or 1; at the feature shift a stored 1 would read as 1/16.
    out->shift = {0};
    Add(std::make_shared<qxir::ElementwiseGreater>(name, TensorList{a, b}, TensorList{out}));
    return out;
  }

  // The mean over the channels.
  TensorPtr ChannelMean(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], 1);
    auto mean = std::make_shared<qxir::MeanLayer>(name, TensorList{in}, TensorList{out});
    // Dimension 3 is the channels of an N, H, W, C shape; the output keeps that dimension with
    // extent 1, so it stays a four-dimensional map.
    mean->dim = 3;
    Add(mean);
    return out;
  }

  // Makes `t` a model output named `name`.
  void Output(const TensorPtr& t, const std::string& name) {
    // The producing layer holds the same tensor object, so renaming it here also renames that
    // layer's output, even though the layer was added earlier.
    t->name = name;
    t->is_model_output = true;
    // The first tensor marked becomes the model's single `output`, while `outputs` lists them in
    // call order. The order of the calls in a network is thus part of its interface.
    if (!model_.output) model_.output = t;
    model_.outputs.push_back(t);
  }

  // Leaves the builder's model moved-from, so it has to be the last use of the builder.
  NetworkModel Take() { return std::move(model_); }

  /// A layer whose tensors the caller made.
  void AddLayer(std::shared_ptr<qxir::Layer> layer) { Add(std::move(layer)); }

  // The softmax over the channels of every position, in float32; its exponent table is left to
  // the compile, which derives it from the input's shift.
  TensorPtr Softmax(const std::string& name, const TensorPtr& in) {
    // The probabilities are floats, so the tensor is made directly and not through Feature, and
    // has no shift to keep in step.
    auto out = std::make_shared<Tensor>(name + "_out", in->shape, Tensor::F32);
    auto softmax = std::make_shared<qxir::SoftmaxLayer>(name, TensorList{in}, TensorList{out});
    softmax->preserve_shape = true;
    Add(softmax);
    return out;
  }

  // The activation is a layer of its own and raises the layer count like the others.
  TensorPtr Relu(const std::string& name, const TensorPtr& in) {
    TensorPtr out = Feature(name + "_out", in->shape[1], in->shape[2], in->shape[3]);
    Add(std::make_shared<qxir::ReluLayer>(name, TensorList{in}, TensorList{out}));
    return out;
  }

  // Dilation is not among the parameters, so networks with dilated convolutions chain Relu and
  // Convolution themselves.
  TensorPtr ConvolutionRelu(const std::string& name, const TensorPtr& in, std::uint32_t kernels, std::uint32_t k,
                            std::uint32_t stride, std::uint32_t pad, bool depthwise = false) {
    return Relu(name + "_relu", Convolution(name, in, kernels, k, stride, pad, depthwise));
  }

  TensorPtr MaxPooling(const std::string& name, const TensorPtr& in, std::uint32_t k, std::uint32_t stride,
                       std::uint32_t pad) {
    // The padding counts on both sides: kernel 3, stride 2 and pad 1 take 112 to 111 / 2 + 1 = 56,
    // and kernel 3, stride 1 and pad 1 keep the size.
    TensorPtr out = Feature(name + "_out", WindowOut(in->shape[1], k, stride, pad),
                            WindowOut(in->shape[2], k, stride, pad), in->shape[3]);
    auto pool = std::make_shared<qxir::MaxPoolingLayer>(name, TensorList{in}, TensorList{out});
    pool->kernel = {static_cast<std::int32_t>(k), static_cast<std::int32_t>(k)};
    pool->stride = {static_cast<std::int32_t>(stride), static_cast<std::int32_t>(stride)};
    pool->padding = {static_cast<std::int32_t>(pad), static_cast<std::int32_t>(pad)};
    Add(pool);
    return out;
  }

  // Both inputs must have the same shape, as the output copies that of `a`, and both should be at
  // the feature shift. The call at the end has one argument and so goes to the private overload
  // that registers a layer.
  TensorPtr Add(const std::string& name, const TensorPtr& a, const TensorPtr& b) {
    TensorPtr out = Feature(name + "_out", a->shape[1], a->shape[2], a->shape[3]);
    auto add = std::make_shared<qxir::ElementwiseAdd>(name, TensorList{a, b}, TensorList{out});
    add->round_mode = qxir::round_mode_t::FLOOR;
    Add(add);
    return out;
  }

  // The global average pooling and the fully connected convolution whose output is "scores".
  NetworkModel Finish(const TensorPtr& features, std::uint32_t classes) {
    // The pooled map is 1 x 1, so a 1 x 1 convolution connects every channel to every class, which
    // is what a fully connected layer does. Output then renames its tensor from "fc_out" to
    // "scores".
    Output(Convolution("fc", GlobalAveragePooling("pool", features), classes, 1, 1, 0), "scores");
    return Take();
  }

  // Refers into the builder's model, so it is of use until Take moves that model out.
  const TensorPtr& input() const { return model_.input; }

 private:
  // Weights of magnitude up to 7 over `fan_in` products of features up to 127: a right shift of
  // about 3 + log2(sqrt(fan_in)) keeps a typical output inside int8.
  TensorPtr Weight(const std::string& name, const std::vector<std::uint32_t>& shape, std::uint32_t fan_in) {
    // The values are computed, not random: the same network built twice has the same weights,
    // which lets results be compared between runs.
    auto weight = std::make_shared<Tensor>(name + "_weight", shape, Tensor::INT8);
    std::size_t count = 1;
    for (const std::uint32_t d : shape) count *= d;
    std::vector<std::int8_t> values(count);
    // The seed is the number of layers added so far, multiplied to set neighbouring layers far
    // apart. The unsigned product wraps modulo 2^32 by definition, so it is the same on every
    // platform.
    const std::uint32_t seed = static_cast<std::uint32_t>(layer_count_) * 2654435761u;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint32_t x = (static_cast<std::uint32_t>(i) + seed) * 2246822519u;
      // The low 13 bits, the least mixed by the multiplication, are discarded. The remainder 0 to
      // 14 is made signed before 7 is taken off, or small ones would wrap. In the first layer i =
      // 0 gives 0 - 7 = -7, and i = 1 gives 274270 % 15 - 7 = 3.
      values[i] = static_cast<std::int8_t>(static_cast<std::int32_t>((x >> 13) % 15) - 7);
    }
    weight->SetData(values.data(), values.size());
    // Half the bit width, rounded up, stands in for log2(sqrt(fan_in)). The 7 x 7 x 3 kernels have
    // fan-in 147, of 8 bits, so the shift is 3 + 4 = 7; a 3 x 3 depthwise kernel has fan-in 9, of
    // 4 bits, and gets 3 + 2 = 5.
    weight->shift = {3 + (static_cast<std::int32_t>(std::bit_width(fan_in)) + 1) / 2};
    return weight;
  }

  // The remainder 0 to 8 becomes -4 to 4 and then -32 to 32 in steps of 8, which at the feature
  // shift reads as -2.0 to 2.0 in halves. As 7 and 9 share no factor, nine neighbouring channels
  // take nine different biases.
  TensorPtr Bias(const std::string& name, std::uint32_t kernels) {
    auto bias = std::make_shared<Tensor>(name + "_bias", std::vector<std::uint32_t>{kernels}, Tensor::INT32);
    std::vector<std::int32_t> biases(kernels);
    for (std::uint32_t c = 0; c < kernels; ++c) {
      biases[c] = (static_cast<std::int32_t>((c * 7 + layer_count_) % 9) - 4) * 8;
    }
    bias->SetData(biases.data(), biases.size());
    bias->shift = {kFeatureShift};
    return bias;
  }

  // Layers are kept in call order. Since a layer is built from tensors that earlier calls
  // returned, a layer's inputs are produced before it runs, the order that the writers of
  // framework files also ask for.
  void Add(std::shared_ptr<qxir::Layer> layer) {
    model_.layers.push_back(std::move(layer));
    ++layer_count_;
  }

  NetworkModel model_;
  // Seeds the weights and biases. Inserting or removing a layer, even one without weights, changes
  // the values of the convolutions after it and with them the network's outputs.
  std::size_t layer_count_ = 0;
};

}  // namespace

namespace {

// The stem and the four bottleneck stages of the ResNet-50 shape. With `squeeze` every block
// scales its features by the squeeze-and-excitation gate before the addition; with `dilate_last`
// the last stage keeps its input's size and dilates its 3 x 3 convolutions by 2.
TensorPtr ResNet50Body(NetworkBuilder& b, bool squeeze, bool dilate_last) {
  // The stem divides the side by 4 and three stages halve it again: 224 goes to 112, 56, 28, 14
  // and 7, with 2048 channels at the end. With the last stage dilated, a side of 513 goes to 257,
  // 129, 65 and 33 and stays at 33.
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 64, 7, 2, 3);
  x = b.MaxPooling("pool1", x, 3, 2, 1);
  struct Stage {
    std::uint32_t blocks;
    std::uint32_t width;  // channels of the block's first two convolutions; its output has four times as many
  };
  // The 3 + 4 + 6 + 3 blocks of three convolutions, the stem and the final "fc" make the 50 layers
  // the shape is named for; the shortcuts' projections are not counted.
  const Stage kStages[] = {{3, 64}, {4, 128}, {6, 256}, {3, 512}};
  for (std::size_t s = 0; s < std::size(kStages); ++s) {
    const bool dilated = dilate_last && s + 1 == std::size(kStages);
    for (std::uint32_t block = 0; block < kStages[s].blocks; ++block) {
      const std::string name = "stage" + std::to_string(s + 2) + "_block" + std::to_string(block + 1);
      const std::uint32_t width = kStages[s].width;
      // A stage shrinks the map in its first block. The first stage does not, as the pooling
      // before it already has, nor does a dilated stage, which widens its kernels instead.
      const std::uint32_t stride = block == 0 && s > 0 && !dilated ? 2 : 1;
      const std::uint32_t dilation = dilated ? 2 : 1;
      TensorPtr shortcut = x;
      // The first block of a stage changes the channel count, so its input cannot be added as it
      // is: even the first stage, at stride 1, has to go from 64 to 256. The projection uses the
      // block's stride so that the sizes agree as well. Later blocks add their input directly.
      if (block == 0) shortcut = b.Convolution(name + "_shortcut", x, 4 * width, 1, stride, 0);
      TensorPtr y = b.ConvolutionRelu(name + "_conv1", x, width, 1, 1, 0);
      // The padding is passed the dilation: 1 for a plain 3 x 3 kernel and 2 for a dilated one,
      // whose span is 5. Either way the kernel overhangs evenly and stride 1 keeps the size.
      y = b.Relu(name + "_conv2_relu", b.Convolution(name + "_conv2", y, width, 3, stride, dilation, false, dilation));
      y = b.Convolution(name + "_conv3", y, 4 * width, 1, 1, 0);
      if (squeeze) {
        // The gate is made from the last convolution's output, before the shortcut joins, so the
        // shortcut is not scaled. Its first layer narrows to a sixteenth of the channels (256 to
        // 16 in the first stage), and the second widens back to one value per channel, as
        // ChannelMul needs.
        TensorPtr gate = b.GlobalAveragePooling(name + "_se_pool", y);
        gate = b.ConvolutionRelu(name + "_se_fc1", gate, 4 * width / 16, 1, 1, 0);
        gate = b.Sigmoid(name + "_se_sigmoid", b.Convolution(name + "_se_fc2", gate, 4 * width, 1, 1, 0));
        y = b.ChannelMul(name + "_se_scale", y, gate);
      }
      x = b.Relu(name + "_relu", b.Add(name + "_add", y, shortcut));
    }
  }
  return x;
}

// One inverted residual block: a 1 x 1 expansion by `expand` (none when 1), a k x k depthwise
// convolution of `stride`, a linear 1 x 1 projection to `channels`, and the addition of the
// block's input when it keeps size and channels; ReLU6 after the first two.
TensorPtr InvertedResidual(NetworkBuilder& b, const std::string& name, const TensorPtr& in, std::uint32_t expand,
                           std::uint32_t k, std::uint32_t stride, std::uint32_t channels) {
  TensorPtr x = in;
  if (expand != 1)
    x = b.Relu6(name + "_expand_relu6", b.Convolution(name + "_expand", x, in->shape[3] * expand, 1, 1, 0));
  // The number of filters is read from x after the expansion, as a depthwise convolution needs one
  // per channel. For the odd kernels used here k / 2 keeps the size at stride 1: 1 for 3 and 2 for
  // 5.
  x = b.Relu6(name + "_dw_relu6", b.Convolution(name + "_dw", x, x->shape[3], k, stride, k / 2, true));
  x = b.Convolution(name + "_project", x, channels, 1, 1, 0);
  // The projection's output is added without an activation. A stage's first block that changes the
  // channels gets no addition even at stride 1, because the shapes would differ.
  if (stride == 1 && in->shape[3] == channels) x = b.Add(name + "_add", x, in);
  return x;
}

// The fields follow the order of the tables' columns: {6, 3, 2, 24, 2} is two blocks that expand
// by 6, with 3 x 3 kernels, the first of stride 2, to 24 channels. The tables are positional, so
// reordering the fields would silently change the networks.
struct InvertedStage {
  std::uint32_t expand, kernel, stride, channels, repeats;
};

// Both mobile networks share this stem, the last 1 x 1 convolution and the head, and differ in the
// stage table alone. The block number runs on across stages, which keeps layer names unique.
NetworkModel InvertedResidualNetwork(const NetworkOptions& options, const std::vector<InvertedStage>& stages) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.Relu6("conv1_relu6", b.Convolution("conv1", b.input(), 32, 3, 2, 1));
  int block = 0;
  for (const InvertedStage& stage : stages) {
    for (std::uint32_t r = 0; r < stage.repeats; ++r) {
      // The stride belongs to the stage and is spent on its first block; the repeats run at stride
      // 1 and, with their channels unchanged, take the addition.
      x = InvertedResidual(b, "block" + std::to_string(++block), x, stage.expand, stage.kernel,
                           r == 0 ? stage.stride : 1, stage.channels);
    }
  }
  x = b.Relu6("conv_last_relu6", b.Convolution("conv_last", x, 1280, 1, 1, 0));
  return b.Finish(x, options.classes);
}

// An inception module: the four branches' output channels and the two reductions before the
// 3 x 3 and 5 x 5 convolutions.
struct Inception {
  // Appended to "inception" to prefix the module's layer names, so it must differ between modules
  // of a network.
  const char* name;
  // The module's output has one + three + five + pool channels; the two reductions stay inside it.
  // Module 3a gives 64 + 128 + 32 + 32 = 256.
  std::uint32_t one, reduce3, three, reduce5, five, pool;
};

// The branches must leave height and width unchanged to be joined by channel: padding 1 does so
// for the 3 x 3 convolution and the stride-1 pooling, and padding 2 for the 5 x 5 convolution.
TensorPtr InceptionModule(NetworkBuilder& b, const Inception& m, const TensorPtr& in) {
  const std::string name = std::string("inception") + m.name;
  TensorPtr one = b.ConvolutionRelu(name + "_1x1", in, m.one, 1, 1, 0);
  TensorPtr three = b.ConvolutionRelu(name + "_3x3_reduce", in, m.reduce3, 1, 1, 0);
  three = b.ConvolutionRelu(name + "_3x3", three, m.three, 3, 1, 1);
  TensorPtr five = b.ConvolutionRelu(name + "_5x5_reduce", in, m.reduce5, 1, 1, 0);
  five = b.ConvolutionRelu(name + "_5x5", five, m.five, 5, 1, 2);
  TensorPtr pool = b.MaxPooling(name + "_pool", in, 3, 1, 1);
  pool = b.ConvolutionRelu(name + "_pool_proj", pool, m.pool, 1, 1, 0);
  return b.Concat(name + "_concat", {one, three, five, pool});
}

// The padding k / 2 keeps the size for the kernels 1 and 3 in use, so in the detector the map
// shrinks in the poolings alone.
TensorPtr ConvolutionLeaky(NetworkBuilder& b, const std::string& name, const TensorPtr& in, std::uint32_t kernels,
                           std::uint32_t k) {
  return b.LeakyRelu(name + "_leaky", b.Convolution(name, in, kernels, k, 1, k / 2));
}

// The inner call is an argument of the outer one, so conv1 is added first. Padding 1 keeps the
// size in both, which is what lets U-Net join maps from its two sides.
TensorPtr TwoConvolutions(NetworkBuilder& b, const std::string& name, const TensorPtr& in, std::uint32_t kernels) {
  return b.ConvolutionRelu(name + "_conv2", b.ConvolutionRelu(name + "_conv1", in, kernels, 3, 1, 1), kernels, 3, 1, 1);
}

// A separable convolution: a 3 x 3 depthwise convolution (padding 1) and a 1 x 1 convolution to
// `kernels` channels, with no activation between them.
TensorPtr SeparableConvolution(NetworkBuilder& b, const std::string& name, const TensorPtr& in, std::uint32_t kernels) {
  // The callers place the Relu themselves, as some need it before the pair of convolutions and
  // some after.
  TensorPtr x = b.Convolution(name + "_dw", in, in->shape[3], 3, 1, 1, true);
  return b.Convolution(name + "_pw", x, kernels, 1, 1, 0);
}

// An entry- or exit-flow block of the Xception shape: (a Relu unless `first`) a separable
// convolution to `widths[0]`, a Relu, one to `widths[1]`, a 3 x 3 stride-2 max pooling (padding
// 1), and the addition of the block input's 1 x 1 stride-2 projection.
TensorPtr XceptionDownBlock(NetworkBuilder& b, const std::string& name, const TensorPtr& in, std::uint32_t first_width,
                            std::uint32_t second_width, bool first) {
  // The projection reads the block's input before any Relu. Its size (n - 1) / 2 + 1 equals that
  // of the padded 3 x 3 pooling, (n + 2 - 3) / 2 + 1, for even and odd n alike, so the addition
  // fits: 147 gives 74 on both sides.
  TensorPtr shortcut = b.Convolution(name + "_shortcut", in, second_width, 1, 2, 0);
  // The first block's input already comes out of a Relu, so another would change nothing.
  TensorPtr x = first ? in : b.Relu(name + "_relu1", in);
  x = b.Relu(name + "_relu2", SeparableConvolution(b, name + "_sep1", x, first_width));
  x = SeparableConvolution(b, name + "_sep2", x, second_width);
  x = b.MaxPooling(name + "_pool", x, 3, 2, 1);
  return b.Add(name + "_add", x, shortcut);
}

// The middle flow: `count` blocks of three separable convolutions of 728 filters, each after a
// ReLU, added to the block's input.
TensorPtr XceptionMiddleBlocks(NetworkBuilder& b, TensorPtr x, int count) {
  // The input must already have 728 channels, since it is added to the block's result without a
  // projection. The sum gets no Relu of its own; the next block starts with one.
  for (int block = 1; block <= count; ++block) {
    const std::string name = "middle" + std::to_string(block);
    TensorPtr y = x;
    for (int k = 1; k <= 3; ++k) {
      const std::string sep = name + "_sep" + std::to_string(k);
      y = SeparableConvolution(b, sep, b.Relu(sep + "_relu", y), 728);
    }
    x = b.Add(name + "_add", y, x);
  }
  return x;
}

}  // namespace

NetworkModel BuildResNet50Network(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  // At a side of 224 this returns a 7 x 7 map of 2048 channels.
  TensorPtr x = ResNet50Body(b, false, false);
  return b.Finish(x, options.classes);
}

// The pooling's map is itself the output, so `options.classes` is not read; a side of 224 gives 56
// x 56 x 64.
NetworkModel BuildResNetStemNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 64, 7, 2, 3);
  b.Output(b.MaxPooling("pool1", x, 3, 2, 1), "scores");
  return b.Take();
}

NetworkModel BuildSeResNet50Network(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = ResNet50Body(b, true, false);
  return b.Finish(x, options.classes);
}

NetworkModel BuildMobileNetV2Network(const NetworkOptions& options) {
  // The 17 blocks include four of stride 2, which with the stem's stride divide the side by 32,
  // from 224 to 7.
  return InvertedResidualNetwork(options, {{1, 3, 1, 16, 1},
                                           {6, 3, 2, 24, 2},
                                           {6, 3, 2, 32, 3},
                                           {6, 3, 2, 64, 4},
                                           {6, 3, 1, 96, 3},
                                           {6, 3, 2, 160, 3},
                                           {6, 3, 1, 320, 1}});
}

NetworkModel BuildEfficientNetLite0Network(const NetworkOptions& options) {
  // Three of the stages use 5 x 5 depthwise kernels. The strides again divide the side by 32 in
  // total.
  return InvertedResidualNetwork(options, {{1, 3, 1, 16, 1},
                                           {6, 3, 2, 24, 2},
                                           {6, 5, 2, 40, 2},
                                           {6, 3, 2, 80, 3},
                                           {6, 5, 1, 112, 3},
                                           {6, 5, 2, 192, 4},
                                           {6, 3, 1, 320, 1}});
}

// The stem and the four poolings take a side of 224 through 112, 56, 28 and 14 to 7. The last
// module leaves 384 + 384 + 128 + 128 = 1024 channels.
NetworkModel BuildGoogLeNetNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 64, 7, 2, 3);
  x = b.MaxPooling("pool1", x, 3, 2, 1);
  x = b.ConvolutionRelu("conv2_reduce", x, 64, 1, 1, 0);
  x = b.ConvolutionRelu("conv2", x, 192, 3, 1, 1);
  x = b.MaxPooling("pool2", x, 3, 2, 1);
  const Inception k3[] = {{"3a", 64, 96, 128, 16, 32, 32}, {"3b", 128, 128, 192, 32, 96, 64}};
  const Inception k4[] = {{"4a", 192, 96, 208, 16, 48, 64},
                          {"4b", 160, 112, 224, 24, 64, 64},
                          {"4c", 128, 128, 256, 24, 64, 64},
                          {"4d", 112, 144, 288, 32, 64, 64},
                          {"4e", 256, 160, 320, 32, 128, 128}};
  const Inception k5[] = {{"5a", 256, 160, 320, 32, 128, 128}, {"5b", 384, 192, 384, 48, 128, 128}};
  for (const Inception& m : k3) x = InceptionModule(b, m, x);
  x = b.MaxPooling("pool3", x, 3, 2, 1);
  for (const Inception& m : k4) x = InceptionModule(b, m, x);
  x = b.MaxPooling("pool4", x, 3, 2, 1);
  for (const Inception& m : k5) x = InceptionModule(b, m, x);
  return b.Finish(x, options.classes);
}

// The two stem convolutions have no padding, so 299 becomes 149 and then 147. The down blocks give
// 74, 37 and 19, the middle flow keeps 19, and the exit block leaves 10.
NetworkModel BuildXceptionNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 32, 3, 2, 0);
  x = b.ConvolutionRelu("conv2", x, 64, 3, 1, 0);
  x = XceptionDownBlock(b, "entry1", x, 128, 128, true);
  x = XceptionDownBlock(b, "entry2", x, 256, 256, false);
  x = XceptionDownBlock(b, "entry3", x, 728, 728, false);
  x = XceptionMiddleBlocks(b, x, 8);
  x = XceptionDownBlock(b, "exit1", x, 728, 1024, false);
  // In the exit flow the Relu follows the separable convolution, whereas in the middle blocks it
  // comes before.
  x = b.Relu("exit_sep1_relu", SeparableConvolution(b, "exit_sep1", x, 1536));
  x = b.Relu("exit_sep2_relu", SeparableConvolution(b, "exit_sep2", x, 2048));
  return b.Finish(x, options.classes);
}

NetworkModel BuildXceptionMiddleNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  // This convolution widens straight to the 728 channels the middle blocks require and has stride
  // 1, so the blocks run at the full input size.
  TensorPtr x = b.ConvolutionRelu("entry_conv", b.input(), 728, 3, 1, 1);
  x = XceptionMiddleBlocks(b, x, 2);
  return b.Finish(x, options.classes);
}

NetworkModel BuildYoloNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  // Three anchors of 5 + classes values at each position: 80 classes make 3 * 85 = 255 channels.
  const std::uint32_t anchors_channels = 3 * (5 + options.classes);
  TensorPtr x = b.input();
  TensorPtr fine_route;
  const std::uint32_t kWidths[] = {16, 32, 64, 128, 256};
  for (std::size_t i = 0; i < std::size(kWidths); ++i) {
    const std::string name = "conv" + std::to_string(i + 1);
    x = ConvolutionLeaky(b, name, x, kWidths[i], 3);
    // Kept from before the fifth pooling, so this map has twice the side of the coarse path: 26
    // against 13 for an input of 416. The doubled route must match it exactly, so this map's side
    // has to be even.
    if (i + 1 == std::size(kWidths)) fine_route = x;
    x = b.MaxPooling("pool" + std::to_string(i + 1), x, 2, 2, 0);
  }
  x = ConvolutionLeaky(b, "conv6", x, 512, 3);
  // Stride 1 with padding 1 leaves the map at its size, unlike the five poolings before.
  x = b.MaxPooling("pool6", x, 3, 1, 1);
  x = ConvolutionLeaky(b, "conv7", x, 1024, 3);
  TensorPtr route = ConvolutionLeaky(b, "conv8", x, 256, 1);
  TensorPtr coarse = ConvolutionLeaky(b, "head1_conv", route, 512, 3);
  b.Output(b.Convolution("head1_out", coarse, anchors_channels, 1, 1, 0), "detections_coarse");
  TensorPtr up = b.Upsample("up", ConvolutionLeaky(b, "route_conv", route, 128, 1), 2);
  // The upsampled route brings 128 channels and the kept map 256, so the second head reads 384.
  TensorPtr fine = b.Concat("route_concat", {up, fine_route});
  fine = ConvolutionLeaky(b, "head2_conv", fine, 256, 3);
  b.Output(b.Convolution("head2_out", fine, anchors_channels, 1, 1, 0), "detections_fine");
  return b.Take();
}

// The side has to be divisible by 16: after four halvings the decoder doubles four times, and a
// dropped row would leave its maps smaller than the kept ones. 256 goes down to 16 and back.
NetworkModel BuildUNetNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.input();
  std::vector<TensorPtr> skips;
  const std::uint32_t kWidths[] = {64, 128, 256, 512};
  for (std::size_t i = 0; i < std::size(kWidths); ++i) {
    x = TwoConvolutions(b, "down" + std::to_string(i + 1), x, kWidths[i]);
    skips.push_back(x);
    x = b.MaxPooling("down" + std::to_string(i + 1) + "_pool", x, 2, 2, 0);
  }
  x = TwoConvolutions(b, "bottom", x, 1024);
  // Walks the levels from the deepest up. The test compares before it decrements, so the unsigned
  // index runs 3, 2, 1, 0 and the loop ends without using a wrapped value.
  for (std::size_t i = std::size(kWidths); i-- > 0;) {
    const std::string name = "up" + std::to_string(i + 1);
    TensorPtr up = b.Relu(name + "_deconv_relu", b.Deconvolution(name + "_deconv", x, kWidths[i], 2));
    // The deconvolution's output has the channels of the kept map, so the concatenation has twice
    // kWidths[i], which the first of the two convolutions halves again.
    x = TwoConvolutions(b, name, b.Concat(name + "_concat", {skips[i], up}), kWidths[i]);
  }
  b.Output(b.Convolution("classifier", x, options.classes, 1, 1, 0), "segmentation");
  return b.Take();
}

// One level alone, for an even side. The join holds 1024 + 1024 = 2048 channels at the full input
// size, and the bottom path widens to 2304 channels before it narrows to 64.
NetworkModel BuildUNetLevelNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr skip = b.ConvolutionRelu("down_conv", b.input(), 1024, 3, 1, 1);
  TensorPtr x = b.MaxPooling("down_pool", skip, 2, 2, 0);
  x = b.ConvolutionRelu("bottom_wide", x, 2304, 1, 1, 0);
  x = b.ConvolutionRelu("bottom_narrow", x, 64, 1, 1, 0);
  TensorPtr up = b.Relu("up_deconv_relu", b.Deconvolution("up_deconv", x, 1024, 2));
  x = b.Concat("up_concat", {skip, up});
  b.Output(b.Convolution("classifier", x, options.classes, 1, 1, 0), "segmentation");
  return b.Take();
}

// The shallowest level at 32 channels a side, so the join has 64. The side must be even for the
// deconvolution to restore it.
NetworkModel BuildUNetTopLevelNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr skip = b.ConvolutionRelu("down_conv", b.input(), 32, 3, 1, 1);
  TensorPtr x = b.ConvolutionRelu("bottom_conv", b.MaxPooling("down_pool", skip, 2, 2, 0), 64, 3, 1, 1);
  TensorPtr up = b.Relu("up_deconv_relu", b.Deconvolution("up_deconv", x, 32, 2));
  x = b.ConvolutionRelu("up_conv", b.Concat("up_concat", {skip, up}), 32, 3, 1, 1);
  b.Output(b.Convolution("classifier", x, options.classes, 1, 1, 0), "segmentation");
  return b.Take();
}

NetworkModel BuildUNetLastLevelNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr skip = b.ConvolutionRelu("down_conv", b.input(), 64, 3, 1, 1);
  TensorPtr x = b.MaxPooling("down_pool", skip, 2, 2, 0);
  // With the pooling by 2 before, these two by 4 divide the side by 32, so the side must be a
  // multiple of 32. The upsampling by 16 and the deconvolution by 2 below bring it back; 256 falls
  // to 8 and rises to 128, then 256.
  x = b.MaxPooling("down_pool4", b.MaxPooling("down_pool3", x, 4, 4, 0), 4, 4, 0);
  x = b.ConvolutionRelu("bottom_in", x, 1024, 3, 1, 1);
  x = b.ConvolutionRelu("bottom_wide", x, 768, 3, 1, 1);
  x = b.ConvolutionRelu("bottom_out", x, 32, 1, 1, 0);
  x = b.ConvolutionRelu("up_in", b.Upsample("bottom_up", x, 16), 32, 1, 1, 0);
  TensorPtr up = b.Relu("up_deconv_relu", b.Deconvolution("up_deconv", x, 64, 2));
  x = b.ConvolutionRelu("up_conv", b.Concat("up_concat", {skip, up}), 16, 3, 1, 1);
  b.Output(b.Convolution("classifier", x, options.classes, 1, 1, 0), "segmentation");
  return b.Take();
}

NetworkModel BuildDeepLabV3Network(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = ResNet50Body(b, false, true);
  TensorList branches = {b.ConvolutionRelu("aspp_1x1", x, 256, 1, 1, 0)};
  for (const std::uint32_t rate : {6u, 12u, 18u}) {
    const std::string name = "aspp_rate" + std::to_string(rate);
    // With the padding equal to the rate the span 2 * rate + 1 is made up for exactly and the map
    // keeps its size, as the concatenation needs. That holds even where the span is wider than the
    // map: at rate 18 it is 37 on a side of 33.
    branches.push_back(b.Relu(name + "_relu", b.Convolution(name, x, 256, 3, 1, rate, false, rate)));
  }
  // The image-pooling branch brings its one pixel back to the whole map, as the network compiled
  // for a fixed input size does: a broadcast along H, then along W (33 is no upsampling factor).
  TensorPtr pooled = b.ConvolutionRelu("aspp_image_conv", b.GlobalAveragePooling("aspp_image_pool", x), 256, 1, 1, 0);
  // The first tile makes 1 x 1 into H x 1 and the second H x W, taken from the map the other
  // branches read. The five branches of 256 channels then join to 1280.
  TensorPtr rows = b.Tile("aspp_image_tile_h", pooled, 1, x->shape[1]);
  branches.push_back(b.Tile("aspp_image_tile_w", rows, 2, x->shape[2]));
  x = b.ConvolutionRelu("aspp_project", b.Concat("aspp_concat", branches), 256, 1, 1, 0);
  b.Output(b.Convolution("classifier", x, options.classes, 1, 1, 0), "segmentation");
  return b.Take();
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
    // The filter count is the incoming channel count, before the pointwise convolution changes it.
    // Four blocks have stride 2, so with the stem 224 ends at 7.
    x = b.ConvolutionRelu(name + "_dw", x, x->shape[3], 3, kBlocks[i].stride, 1, true);
    x = b.ConvolutionRelu(name + "_pw", x, kBlocks[i].channels, 1, 1, 0);
  }
  return b.Finish(x, options.classes);
}

NetworkModel BuildFrontEndOperatorsNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 1, 1);
  // The padding makes 224 into 226, and the 2 x 2 average at stride 2 gives 113.
  x = b.AvgPooling("avg_pool", b.Pad("pad", x, 1, 1), 2, 2);
  std::vector<std::int32_t> reversed;
  // The index reverses the 16 channels of conv1, so the 15 here is tied to its kernel count. The
  // counter is signed because the loop ends when it goes below zero.
  for (std::int32_t c = 15; c >= 0; --c) reversed.push_back(c);
  const TensorList halves = b.Split("split", b.Shuffle("shuffle", x, reversed), 2);
  // Joining the halves in swapped order after the reversal gives channels 7 to 0 and then 15 to 8,
  // an order that shows up a wrong shuffle, split or concatenation.
  x = b.MaxPooling("max_pool", b.Concat("concat", {halves[1], halves[0]}), 3, 2, 1);
  // The pooling leaves 57 x 57 from 113, and the resize doubles it to 114 x 114 before the class
  // scores.
  x = b.Convolution("conv2", b.Resize("resize", x, 2), options.classes, 1, 1, 0);
  b.Output(b.ChannelArgmax("argmax", x), "argmax");
  return b.Take();
}

NetworkModel BuildMxnetOperatorsNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 1, 1);
  // The first 8 of 16 channels, to match the 8 kernels of conv2, as the comparison and the
  // addition need equal shapes. These values come from a Relu and are never negative, while
  // conv2's have no activation and can be.
  TensorPtr kept = b.ChannelSlice("slice", x, 0, 8);
  TensorPtr signed_features = b.Convolution("conv2", x, 8, 1, 1, 0);
  // "greater" is marked first and so becomes the model's single `output`; "mean" is the second.
  // `options.classes` plays no part in this network.
  b.Output(b.Greater("greater", kept, signed_features), "greater");
  b.Output(b.ChannelMean("mean", b.Add("add", kept, signed_features)), "mean");
  return b.Take();
}

NetworkModel BuildMxnetSoftmaxNetwork(const NetworkOptions& options) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 1, 1);
  // No Relu follows, so the softmax reads signed scores, one per class at every position of the
  // halved map.
  x = b.Convolution("conv2", b.MaxPooling("max_pool", x, 2, 2, 0), options.classes, 1, 1, 0);
  b.Output(b.Softmax("softmax", x), "probabilities");
  return b.Take();
}

namespace {

// The detector's post-process over two heads on `x`: its box list.
TensorPtr DetectionHeads(NetworkBuilder& b, const TensorPtr& x, const NetworkOptions& options, bool stable_sort);

// The three stride-2 convolutions give a map of stride 8, which the first head's feature stride in
// the post-process relies on: an input of 64 leaves 8 x 8.
NetworkModel DetectionNetwork(const NetworkOptions& options, bool stable_sort) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 2, 1);
  x = b.ConvolutionRelu("conv2", x, 16, 3, 2, 1);
  x = b.ConvolutionRelu("conv3", x, 16, 3, 2, 1);
  b.Output(DetectionHeads(b, x, options, stable_sort), "boxes");
  return b.Take();
}

TensorPtr DetectionHeads(NetworkBuilder& b, const TensorPtr& x, const NetworkOptions& options, bool stable_sort) {
  // Each anchor's four box deltas, then its class scores.
  const std::uint32_t per_anchor = 4 + options.classes;
  // The first head keeps the map's size and has one anchor; the second shrinks it to stride 16 and
  // has two, hence twice the channels. With 12 classes these are 16 and 32 channels.
  TensorPtr p3 = b.Convolution("head_p3", x, per_anchor, 1, 1, 0);
  TensorPtr p4 = b.Convolution("head_p4", x, 2 * per_anchor, 3, 2, 1);
  // Height, width and centre offsets (row, column) of the three anchors, in quarter pixels.
  const std::vector<std::int32_t> anchor_values = {24, 16, 2, 6, 48, 64, 8, 4, 96, 40, 12, 20};
  auto anchors = std::make_shared<Tensor>("anchors", std::vector<std::uint32_t>{3, 4}, Tensor::INT32);
  anchors->SetData(anchor_values.data(), anchor_values.size());
  anchors->shift = {0};
  std::vector<std::int32_t> exp_values(256);
  // Entry k holds e^((k - 128) / 48) at shift 7, so entry 128 is 128, read as 1.0, and entry 176
  // is 348, read as about 2.72. The offset of 128 gives negative exponents the first half of the
  // table.
  for (int k = 0; k < 256; ++k)
    exp_values[k] = static_cast<std::int32_t>(std::lround(128 * std::exp((k - 128) / 48.0)));
  auto exp_table = std::make_shared<Tensor>("exp_table", std::vector<std::uint32_t>{256}, Tensor::INT32);
  exp_table->SetData(exp_values.data(), exp_values.size());
  exp_table->shift = {7};
  DetectionPostProcessAttr a;
  a.nms_threshold = 96;
  a.nms_output_bbox_num = 16;
  // The scores come straight from the head convolutions, whose outputs are at the feature shift.
  a.score_shift = kFeatureShift;
  a.box_filter_threshold = 16;
  a.image_h = static_cast<std::int32_t>(options.input_side);
  a.image_w = static_cast<std::int32_t>(options.input_side);
  a.use_clipping_list = {1, 0};
  // The second head's anchors start after the first head's single one, so this list must follow
  // the counts in num_anchors. The per-head lists are in the order in which p3 and p4 are given to
  // the layer.
  a.anchor_start_addr = {0, 1};
  a.class_num_list = {static_cast<std::int32_t>(options.classes), static_cast<std::int32_t>(options.classes)};
  // The second head's classes are numbered after the first's: with 12 classes each, from 12 on.
  a.class_offset_list = {0, static_cast<std::int32_t>(options.classes)};
  // These must equal the strides of the maps the heads read, 8 for p3 and 16 for p4. Another
  // convolution of stride 2 in front of the heads would require new values.
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {8, 16};
  a.num_anchors = {1, 2};
  a.stable_sort = stable_sort;
  // The 16 rows repeat nms_output_bbox_num and have to change with it. The R-CNN network reads its
  // number of proposals from this shape.
  auto boxes = std::make_shared<Tensor>("boxes", std::vector<std::uint32_t>{1, 16, 6}, Tensor::INT32);
  boxes->shift = {0};
  b.AddLayer(std::make_shared<qxir::DetectionPostProcessLayer>(
      "detection", TensorList{p3, p4, anchors, exp_table, nullptr}, TensorList{boxes}, a));
  return boxes;
}

}  // namespace

NetworkModel BuildDetectionOperatorsNetwork(const NetworkOptions& options) { return DetectionNetwork(options, false); }

namespace {

// A RoiAlign averaging one pooling of a map of stride 4 in a 224-wide image into `height` x
// `width`, zero outside the map: the form both RoiAlign networks read their boxes with.
qxir::RoiAlignAttr AveragingRoiAlign(std::int32_t height, std::int32_t width) {
  qxir::RoiAlignAttr a;
  a.output_shape = {height, width};
  // Holds for a map behind two stride-2 convolutions, as both callers build it; the lists have one
  // entry because one feature map is read.
  a.feature_stride_h = {4};
  a.feature_stride_w = {4};
  a.base_image_scale = 224;
  a.num_pooling = 1;
  a.max_num_pooling = 1;
  a.pool_method = qxir::RoiAlignAttr::AVG;
  a.padding_mode = qxir::RoiAlignAttr::ZERO;
  return a;
}

// The RoiAlign network of `boxes` of its eight boxes into an output of `height` x `width`.
NetworkModel RoiAlignNetwork(const NetworkOptions& options, std::uint32_t boxes_taken, std::int32_t height,
                             std::int32_t width) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 2, 1);
  x = b.ConvolutionRelu("conv2", x, 16, 3, 2, 1);
  const std::uint32_t kBoxes = boxes_taken;
  // No layer produces this tensor: it is a second input of the model, and its values travel with
  // the model in given_inputs.
  auto rois = std::make_shared<Tensor>("rois", std::vector<std::uint32_t>{1, kBoxes, 6}, Tensor::INT16);
  rois->shift = {0};
  // Quarter pixels of the image, scaled to its side (64 at the zoo's size).
  const std::int64_t q = 4 * static_cast<std::int64_t>(options.input_side);
  // Multiplying before dividing keeps the precision for sides that are no multiple of 16: at a
  // side of 72, at(3) is 864 / 64 = 13, where dividing first would give 12. At 64 it is simply
  // four times the argument.
  const auto at = [&](std::int64_t sixty_fourths) { return sixty_fourths * q / 64; };
  std::vector<std::int64_t> boxes = {
      at(2),  at(3),  at(40), at(30), 0, 0,  // inside the image
      at(30), at(20), at(70), at(68), 0, 0,  // across its right and bottom edges
      at(0),  at(0),  at(63), at(63), 0, 0,  // all of it
      at(20), at(20), at(10), at(30), 0, 0,  // ends before it starts
      at(70), at(4),  at(90), at(20), 0, 0,  // right of the image
      at(9),  at(44), at(9),  at(44), 0, 0,  // a single point
      at(5),  at(50), at(60), at(58), 0, 0,  // wide and low
      at(48), at(1),  at(56), at(62), 0, 0,  // narrow and tall
  };
  // Keeps the leading boxes, six values each, so a network of one box takes the one inside the
  // image. The length has to match the shape of `rois`.
  boxes.resize(std::size_t{kBoxes} * 6);
  const qxir::RoiAlignAttr a = AveragingRoiAlign(height, width);
  TensorPtr aligned =
      b.Feature("aligned", static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width), x->shape[3]);
  // Feature makes a batch of 1, but the aligned output has one map per box, so the box count goes
  // in the first dimension.
  aligned->shape[0] = kBoxes;
  b.AddLayer(std::make_shared<qxir::ROIAlignLayer>("align", TensorList{x, rois}, TensorList{aligned}, a));
  b.Output(aligned, "aligned");
  NetworkModel model = b.Take();
  // The boxes are attached after Take, because the builder offers no call for inputs other than
  // the image.
  model.given_inputs.push_back({rois, std::move(boxes)});
  return model;
}

}  // namespace

NetworkModel BuildRoiAlignNetwork(const NetworkOptions& options) { return RoiAlignNetwork(options, 8, 4, 4); }

// One box spread over a single row of 2048 columns; the next builder asks for one column more, so
// the pair stands on either side of that width.
NetworkModel BuildWidestRoiAlignNetwork(const NetworkOptions& options) { return RoiAlignNetwork(options, 1, 1, 2048); }

NetworkModel BuildTooWideRoiAlignNetwork(const NetworkOptions& options) { return RoiAlignNetwork(options, 1, 1, 2049); }

NetworkModel BuildFirstGenerationWidestRoiAlignNetwork(const NetworkOptions& options) {
  // The same one-box, one-row form at 1024 columns, paired with 1025 below.
  return RoiAlignNetwork(options, 1, 1, 1024);
}

NetworkModel BuildFirstGenerationTooWideRoiAlignNetwork(const NetworkOptions& options) {
  return RoiAlignNetwork(options, 1, 1, 1025);
}

// Differs from the plain detection network in the stable_sort flag alone. The layers and their
// order are the same, so the weights are too, and the two can be compared directly.
NetworkModel BuildStableDetectionNetwork(const NetworkOptions& options) { return DetectionNetwork(options, true); }

namespace {

NetworkModel RcnnPostProcessNetwork(const NetworkOptions& options, bool stable_sort) {
  NetworkBuilder b(options.input_side);
  TensorPtr x = b.ConvolutionRelu("conv1", b.input(), 16, 3, 2, 1);
  // Read twice: by the RoiAlign, which expects stride 4, and by conv3, which takes it to the
  // stride 8 of the detection heads.
  TensorPtr features = b.ConvolutionRelu("conv2", x, 16, 3, 2, 1);
  x = b.ConvolutionRelu("conv3", features, 16, 3, 2, 1);
  const TensorPtr boxes = DetectionHeads(b, x, options, stable_sort);
  const std::uint32_t proposals = boxes->shape[1];
  const qxir::RoiAlignAttr align = AveragingRoiAlign(2, 2);
  // Each of the proposals is pooled to 2 x 2, so the first dimension is set to their number, 16,
  // in place of the batch of 1.
  TensorPtr aligned = b.Feature("aligned", 2, 2, features->shape[3]);
  aligned->shape[0] = proposals;
  b.AddLayer(std::make_shared<qxir::ROIAlignLayer>("align", TensorList{features, boxes}, TensorList{aligned}, align));
  // One row of class logits and one of box deltas per proposal, at shift 0: the post-process
  // reads them as numbers.
  const std::uint32_t classes = options.classes + 1;
  // A 2 x 2 kernel without padding on a 2 x 2 map gives a single position, so both heads act as
  // fully connected layers applied to each proposal.
  TensorPtr scores = b.Convolution("cls_score", aligned, classes, 2, 1, 0);
  TensorPtr deltas = b.Convolution("bbox_pred", aligned, 4 * classes, 2, 1, 0);
  for (const TensorPtr& head : {scores, deltas}) {
    // Convolution knows a batch of 1 only, so the proposal count is put in afterwards. The layers
    // share these tensors and see the change, which has to come before the post-process is built
    // on them.
    head->shape[0] = proposals;
    head->shift = {0};
  }
  qxir::RcnnPostProcessAttr a;
  a.original_img_h = options.input_side;
  a.original_img_w = options.input_side;
  a.nms_threshold = 0.5f;
  a.class_number = options.classes;
  a.nms_top_n = 8;
  a.score_threshold = 0.05f;
  a.bbox_delta_mean = {0, 0, 0, 0};
  a.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  a.image_size_fixed = true;
  // The number of rows comes from nms_top_n, so the attribute must be set before the two output
  // tensors are made.
  auto list = std::make_shared<Tensor>("detections", std::vector<std::uint32_t>{1, a.nms_top_n, 6}, Tensor::INT16);
  list->shift = {0};
  auto floats =
      std::make_shared<Tensor>("detections_float", std::vector<std::uint32_t>{1, a.nms_top_n, 6}, Tensor::F32);
  floats->shift = {0};
  b.AddLayer(std::make_shared<qxir::RcnnPostProcessLayer>("rcnn", TensorList{boxes, scores, deltas, nullptr},
                                                          TensorList{list, floats}, a));
  // The integer list is marked first and so is the model's single `output`; the float list, of the
  // same shape, follows it.
  b.Output(list, "detections");
  b.Output(floats, "detections_float");
  return b.Take();
}

}  // namespace

NetworkModel BuildRcnnPostProcessNetwork(const NetworkOptions& options) {
  return RcnnPostProcessNetwork(options, false);
}

NetworkModel BuildStableRcnnPostProcessNetwork(const NetworkOptions& options) {
  return RcnnPostProcessNetwork(options, true);
}

const std::vector<ZooNetwork>& NetworkZoo() {
  // Built on the first call and shared by later ones, so the returned reference stays valid. An
  // entry holds a builder function and the options to call it with, input side and then class
  // count, so listing the zoo builds no network. Some sides are bound to the shapes: 416 and 256
  // halve cleanly down to 13 and 16.
  static const std::vector<ZooNetwork> zoo = {
      {"resnet50", BuildResNet50Network, {224, 1000}},
      {"mobilenet_v1", BuildMobileNetV1Network, {224, 1000}},
      {"mobilenet_v2", BuildMobileNetV2Network, {224, 1000}},
      {"se_resnet50", BuildSeResNet50Network, {224, 1000}},
      {"googlenet", BuildGoogLeNetNetwork, {224, 1000}},
      {"yolo_tiny", BuildYoloNetwork, {416, 80}},
      {"unet", BuildUNetNetwork, {256, 2}},
      {"deeplab_v3", BuildDeepLabV3Network, {513, 21}},
      {"efficientnet_lite0", BuildEfficientNetLite0Network, {224, 1000}},
      {"front_end_operators", BuildFrontEndOperatorsNetwork, {224, 16}},
      {"mxnet_operators", BuildMxnetOperatorsNetwork, {224, 1}},
      {"mxnet_softmax", BuildMxnetSoftmaxNetwork, {224, 10}},
      {"detection_operators", BuildDetectionOperatorsNetwork, {64, 12}},
      {"stable_detection", BuildStableDetectionNetwork, {64, 12}},
      {"roi_align", BuildRoiAlignNetwork, {64, 16}},
      {"xception", BuildXceptionNetwork, {299, 1000}},
  };
  return zoo;
}

}  // namespace qxdk
