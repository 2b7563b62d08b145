// The first generation's road cases and the loops that define their values.
#include "testsupport/first_generation_road_cases.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "qxir/all_layers.h"

namespace qxdk::road {

std::string RoadInput::Bytes() const {
  const uint32_t width = tensor->element_type == qxir::Tensor::INT16 ? 2 : 1;
  std::string bytes;
  bytes.reserve(values.data.size() * width);
  for (int32_t v : values.data) {
    for (uint32_t b = 0; b < width; ++b)
      bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff));
  }
  return bytes;
}

std::vector<int32_t> SmallIntegers(size_t count, int32_t low, int32_t high, uint32_t seed) {
  std::vector<int32_t> values(count);
  uint32_t state = seed * 2654435761u + 12345u;
  const uint32_t span = static_cast<uint32_t>(high - low + 1);
  for (int32_t& v : values) {
    state = state * 1103515245u + 12345u;
    v = low + static_cast<int32_t>((state >> 8) % span);
  }
  return values;
}

std::shared_ptr<qxir::Tensor> Feature(const std::string& name, std::vector<uint32_t> shape, int shift,
                                      qxir::Tensor::element_type_t type) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), type);
  t->shift = {shift};
  return t;
}

int32_t Saturate(int64_t value, qxir::Tensor::element_type_t type) {
  int64_t low = std::numeric_limits<int8_t>::min();
  int64_t high = std::numeric_limits<int8_t>::max();
  if (type == qxir::Tensor::INT4) {
    low = -8;
    high = 7;
  } else if (type == qxir::Tensor::UINT16) {
    low = 0;
    high = std::numeric_limits<uint16_t>::max();
  } else if (type == qxir::Tensor::INT16) {
    low = std::numeric_limits<int16_t>::min();
    high = std::numeric_limits<int16_t>::max();
  } else if (type == qxir::Tensor::INT32) {
    low = std::numeric_limits<int32_t>::min();
    high = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(std::clamp(value, low, high));
}

RoadInput Input(const std::string& name, uint32_t h, uint32_t w, uint32_t c, int shift, uint32_t seed,
                qxir::Tensor::element_type_t type) {
  RoadInput input{Feature(name, {1, h, w, c}, shift, type), Values(1, h, w, c)};
  const int32_t low = type == qxir::Tensor::INT16 ? -32768 : -128;
  input.values.data = SmallIntegers(input.values.data.size(), low, -low - 1, seed);
  return input;
}

Produced Of(const RoadInput& input) { return {input.tensor, input.values}; }

void Output(RoadModel& model, const Produced& produced) {
  produced.tensor->is_model_output = true;
  model.outputs.push_back({produced.tensor->name, produced.values, {}});
}

namespace {

uint32_t WindowOutput(uint32_t size, int32_t pad, uint32_t kernel, int32_t dilation, int32_t stride,
                      bool ceil = false) {
  const int64_t span = int64_t{size} + 2 * pad - int64_t{dilation} * (kernel - 1) - 1;
  return static_cast<uint32_t>((span + (ceil ? stride - 1 : 0)) / stride + 1);
}

}  // namespace

Produced Convolution(RoadModel& model, const std::string& name, const Produced& in, uint32_t filters,
                     const ConvGeometry& g, int weight_shift, int out_shift, uint32_t seed) {
  const Values& x = in.values;
  const uint32_t in_per_group = x.c / g.groups;
  const uint32_t out_per_group = filters / g.groups;
  const uint32_t oh = WindowOutput(x.h, g.pad, g.kernel_h, g.dilation, g.stride);
  const uint32_t ow = WindowOutput(x.w, g.pad, g.kernel_w, g.dilation, g.stride);
  const int acc_shift = in.Shift() + weight_shift;

  auto weight = std::make_shared<qxir::Tensor>(
      name + "_weight", std::vector<uint32_t>{filters, g.kernel_h, g.kernel_w, in_per_group}, qxir::Tensor::INT8);
  weight->shift = {weight_shift};
  const std::vector<int32_t> weights =
      SmallIntegers(size_t{filters} * g.kernel_h * g.kernel_w * in_per_group, -20, 20, seed);
  for (int32_t v : weights) weight->data.push_back(static_cast<int8_t>(v));
  auto bias = std::make_shared<qxir::Tensor>(name + "_bias", std::vector<uint32_t>{filters}, qxir::Tensor::INT32);
  bias->shift = {acc_shift};
  const std::vector<int32_t> biases = SmallIntegers(filters, -100, 100, seed + 1);
  bias->SetData(biases.data(), biases.size());

  const qxir::Tensor::element_type_t out_type = g.int32_output ? qxir::Tensor::INT32 : in.tensor->element_type;
  auto out = Feature(name + (g.relu ? "_before_relu" : "_out"), {1, oh, ow, filters}, out_shift, out_type);
  auto conv = std::make_shared<qxir::ConvolutionLayer>(
      name, std::vector{in.tensor, weight, bias, std::shared_ptr<qxir::Tensor>()}, std::vector{out},
      qxir::SpatialPair{g.stride, g.stride}, qxir::SpatialPair{g.pad, g.pad});
  conv->dilation = {g.dilation, g.dilation};
  conv->enable_rounding = g.rounding;
  model.layers.push_back(conv);

  // The accumulator, the bias at the accumulator's shift, then the right shift to the output's
  // shift: truncated (floor), or rounded half up with enable_rounding; saturated to the type.
  const int right = acc_shift - out_shift;
  Values y(1, oh, ow, filters);
  for (uint32_t h = 0; h < oh; ++h) {
    for (uint32_t w = 0; w < ow; ++w) {
      for (uint32_t f = 0; f < filters; ++f) {
        const uint32_t group = f / out_per_group;
        int64_t acc = biases[f];
        for (uint32_t kh = 0; kh < g.kernel_h; ++kh) {
          for (uint32_t kw = 0; kw < g.kernel_w; ++kw) {
            const int64_t ih = int64_t{h} * g.stride + int64_t{kh} * g.dilation - g.pad;
            const int64_t iw = int64_t{w} * g.stride + int64_t{kw} * g.dilation - g.pad;
            if (ih < 0 || iw < 0 || ih >= x.h || iw >= x.w) continue;
            for (uint32_t k = 0; k < in_per_group; ++k) {
              const int32_t xv =
                  x.at(0, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), group * in_per_group + k);
              acc += int64_t{xv} * weights[((size_t{f} * g.kernel_h + kh) * g.kernel_w + kw) * in_per_group + k];
            }
          }
        }
        if (right > 0 && g.rounding) acc += int64_t{1} << (right - 1);
        int64_t v = right >= 0 ? (acc >> right) : (acc << -right);
        if (g.relu) v = std::max<int64_t>(v, 0);
        y.at(0, h, w, f) = Saturate(v, out_type);
      }
    }
  }
  Produced result{out, std::move(y)};
  if (g.relu) {
    auto relu_out = Feature(name + "_out", {1, oh, ow, filters}, out_shift, out_type);
    model.layers.push_back(std::make_shared<qxir::ReluLayer>(name + ".relu", std::vector{out}, std::vector{relu_out}));
    result.tensor = relu_out;
  }
  return result;
}

Produced MaxPooling(RoadModel& model, const std::string& name, const Produced& in, const PoolGeometry& g) {
  const Values& x = in.values;
  const uint32_t oh = WindowOutput(x.h, g.pad, g.kernel, 1, g.stride, g.ceil);
  const uint32_t ow = WindowOutput(x.w, g.pad, g.kernel, 1, g.stride, g.ceil);
  auto out = Feature(name + "_out", {1, oh, ow, x.c}, in.Shift(), in.tensor->element_type);
  auto pool = std::make_shared<qxir::MaxPoolingLayer>(name, std::vector{in.tensor}, std::vector{out});
  pool->kernel = {static_cast<int32_t>(g.kernel), static_cast<int32_t>(g.kernel)};
  pool->stride = {g.stride, g.stride};
  pool->padding = {g.pad, g.pad};
  model.layers.push_back(pool);
  Values y(1, oh, ow, x.c);
  for (uint32_t h = 0; h < oh; ++h) {
    for (uint32_t w = 0; w < ow; ++w) {
      for (uint32_t c = 0; c < x.c; ++c) {
        int32_t best = std::numeric_limits<int32_t>::min();
        for (uint32_t kh = 0; kh < g.kernel; ++kh) {
          for (uint32_t kw = 0; kw < g.kernel; ++kw) {
            const int64_t ih = int64_t{h} * g.stride + kh - g.pad;
            const int64_t iw = int64_t{w} * g.stride + kw - g.pad;
            if (ih < 0 || iw < 0 || ih >= x.h || iw >= x.w) continue;
            best = std::max(best, x.at(0, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), c));
          }
        }
        y.at(0, h, w, c) = best;
      }
    }
  }
  return {out, std::move(y)};
}

Produced Concatenation(RoadModel& model, const std::string& name, const std::vector<Produced>& parts, uint32_t axis) {
  std::vector<uint32_t> shape = parts.at(0).tensor->shape;
  shape[axis] = 0;
  std::vector<std::shared_ptr<qxir::Tensor>> inputs;
  for (const Produced& part : parts) {
    shape[axis] += part.tensor->shape[axis];
    inputs.push_back(part.tensor);
  }
  auto out = Feature(name + "_out", shape, parts[0].Shift(), parts[0].tensor->element_type);
  model.layers.push_back(std::make_shared<qxir::ConcatLayer>(name, inputs, std::vector{out}));
  Values y(1, shape[1], shape[2], shape[3]);
  uint32_t at = 0;
  for (const Produced& part : parts) {
    const Values& x = part.values;
    for (uint32_t h = 0; h < x.h; ++h) {
      for (uint32_t w = 0; w < x.w; ++w) {
        for (uint32_t c = 0; c < x.c; ++c) {
          y.at(0, h + (axis == 1 ? at : 0), w + (axis == 2 ? at : 0), c + (axis == 3 ? at : 0)) = x.at(0, h, w, c);
        }
      }
    }
    at += part.tensor->shape[axis];
  }
  return {out, std::move(y)};
}

Produced Add(RoadModel& model, const std::string& name, const Produced& a, const Produced& b) {
  auto out = Feature(name + "_out", a.tensor->shape, a.Shift(), a.tensor->element_type);
  auto add = std::make_shared<qxir::ElementwiseAdd>(name, std::vector{a.tensor, b.tensor}, std::vector{out});
  add->round_mode = qxir::round_mode_t::FLOOR;
  model.layers.push_back(add);
  Values y = a.values;
  for (size_t i = 0; i < y.data.size(); ++i) {
    y.data[i] = Saturate(int64_t{a.values.data[i]} + b.values.data[i], out->element_type);
  }
  return {out, std::move(y)};
}

Produced Pad(RoadModel& model, const std::string& name, const Produced& in, uint32_t top, uint32_t left,
             uint32_t bottom, uint32_t right, int32_t value, bool edge) {
  const Values& x = in.values;
  const uint32_t oh = x.h + top + bottom;
  const uint32_t ow = x.w + left + right;
  auto out = Feature(name + "_out", {1, oh, ow, x.c}, in.Shift(), in.tensor->element_type);
  auto pad = std::make_shared<qxir::PadLayer>(name, std::vector{in.tensor}, std::vector{out});
  pad->mode = edge ? qxir::PadLayer::EDGE : qxir::PadLayer::CONSTANT;
  pad->constant_value = value;
  pad->pad_before = {0, top, left, 0};
  pad->pad_after = {0, bottom, right, 0};
  model.layers.push_back(pad);
  Values y(1, oh, ow, x.c);
  for (uint32_t h = 0; h < oh; ++h) {
    for (uint32_t w = 0; w < ow; ++w) {
      const bool inside = h >= top && h < top + x.h && w >= left && w < left + x.w;
      const uint32_t ih = std::clamp<int64_t>(int64_t{h} - top, 0, x.h - 1);
      const uint32_t iw = std::clamp<int64_t>(int64_t{w} - left, 0, x.w - 1);
      for (uint32_t c = 0; c < x.c; ++c) y.at(0, h, w, c) = inside || edge ? x.at(0, ih, iw, c) : value;
    }
  }
  return {out, std::move(y)};
}

namespace {

// One 3 x 3 convolution over 16 channels, padding 1: the size decides whether the last tile's load
// grows past its needed columns only at the end.
RoadModel Conv3x3(uint32_t side, bool rounding = false) {
  RoadModel model;
  model.inputs.push_back(Input("data", side, side, 16, 4, 1));
  ConvGeometry g;
  g.rounding = rounding;
  Output(model, Convolution(model, "conv1", Of(model.inputs[0]), 16, g, 6, 4, 2));
  return model;
}

// One 3 x 3 convolution of padding 1 (or a depthwise one) over a few rows of a wide map of 8
// channels.
RoadModel WideConv3x3(uint32_t h, uint32_t w, int32_t stride, uint32_t groups = 1) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, 8, 4, 31));
  ConvGeometry g;
  g.stride = stride;
  g.groups = groups;
  Output(model, Convolution(model, "conv1", Of(model.inputs[0]), 8, g, 6, 4, 32));
  return model;
}

// One convolution whose output keeps the int32 sum at the accumulator's shift, or shifted right.
RoadModel Int32Conv(uint32_t kernel, int out_shift) {
  RoadModel model;
  model.inputs.push_back(Input("data", 8, 8, 16, 4, 21));
  ConvGeometry g;
  g.kernel_h = g.kernel_w = kernel;
  g.pad = static_cast<int32_t>(kernel / 2);
  g.int32_output = true;
  Output(model, Convolution(model, "conv1", Of(model.inputs[0]), 16, g, 6, out_shift, 22));
  return model;
}

// Concatenations of two model inputs along H, W or C: the second part's extent along the axis
// is `second`, the other dimensions 16.
RoadModel ConcatInputs(uint32_t axis, uint32_t second) {
  RoadModel model;
  model.inputs.push_back(Input("a", 16, 16, 16, 4, 5));
  model.inputs.push_back(Input("b", axis == 1 ? second : 16, axis == 2 ? second : 16, axis == 3 ? second : 16, 4, 6));
  Output(model, Concatenation(model, "cat", {Of(model.inputs[0]), Of(model.inputs[1])}, axis));
  return model;
}

// Channel concatenations of two model inputs, of an input and a convolution, and of two
// convolutions, with parts of `channels` channels each.
enum class ConcatParts { kInputs, kInputAndConv, kConvs };
RoadModel Concat(ConcatParts parts, uint32_t channels) {
  RoadModel model;
  model.inputs.push_back(Input("a", 16, 16, channels, 4, 5));
  if (parts == ConcatParts::kInputs) model.inputs.push_back(Input("b", 16, 16, channels, 4, 6));
  const Produced a = Of(model.inputs[0]);
  const ConvGeometry g;
  Produced first = a;
  Produced second = parts == ConcatParts::kInputs ? Of(model.inputs[1]) : Produced{};
  if (parts == ConcatParts::kInputAndConv) second = Convolution(model, "conv1", a, channels, g, 6, 4, 7);
  if (parts == ConcatParts::kConvs) {
    first = Convolution(model, "conv1", a, channels, g, 6, 4, 7);
    second = Convolution(model, "conv2", a, channels, g, 6, 4, 8);
  }
  Output(model, Concatenation(model, "cat", {first, second}, 3));
  return model;
}

// The sum of two 1 x 1 convolutions of `channels` channels: at -O3 the sum becomes a grouped
// convolution, which a layer group may cut along C.
RoadModel WideAdd(uint32_t channels) {
  RoadModel model;
  model.inputs.push_back(Input("data", 8, 8, 64, 4, 9));
  ConvGeometry g;
  g.kernel_h = g.kernel_w = 1;
  g.pad = 0;
  const Produced a = Convolution(model, "conv1", Of(model.inputs[0]), channels, g, 7, 4, 10);
  const Produced b = Convolution(model, "conv2", Of(model.inputs[0]), channels, g, 7, 4, 11);
  Output(model, Add(model, "add", a, b));
  return model;
}

// A split of a 16-bit map into two halves along C, or the concatenation of two 16-bit inputs.
RoadModel SixteenBitJoin(bool split) {
  RoadModel model;
  model.inputs.push_back(Input("a", 16, 16, 32, 4, 12, qxir::Tensor::INT16));
  const Produced a = Of(model.inputs[0]);
  if (split) {
    std::vector<std::shared_ptr<qxir::Tensor>> halves;
    for (const char* half : {"sp_out0", "sp_out1"}) {
      halves.push_back(Feature(half, {1, 16, 16, 16}, 4, qxir::Tensor::INT16));
      halves.back()->is_model_output = true;
    }
    model.layers.push_back(std::make_shared<qxir::SplitLayer>("sp", std::vector{a.tensor}, halves));
    return model;
  }
  model.inputs.push_back(Input("b", 16, 16, 32, 4, 13, qxir::Tensor::INT16));
  Output(model, Concatenation(model, "cat", {a, Of(model.inputs[1])}, 3));
  return model;
}

// A split of an 8-bit map into its top and bottom halves along H, both model outputs.
RoadModel HalvesAlongH(uint32_t h, uint32_t w, uint32_t c) {
  RoadModel model;
  model.inputs.push_back(Input("x", h, w, c, 4, 14));
  const Values& x = model.inputs[0].values;
  std::vector<std::shared_ptr<qxir::Tensor>> halves;
  const uint32_t top = h / 2;
  for (uint32_t part = 0; part < 2; ++part) {
    const uint32_t first = part == 0 ? 0 : top;
    const uint32_t rows = part == 0 ? top : h - top;
    auto half = Feature("sp_out" + std::to_string(part), {1, rows, w, c}, 4);
    halves.push_back(half);
    Values y(1, rows, w, c);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t col = 0; col < w; ++col) {
        for (uint32_t ch = 0; ch < c; ++ch) y.at(0, r, col, ch) = x.at(0, first + r, col, ch);
      }
    }
    Output(model, {half, y});
  }
  model.layers.push_back(std::make_shared<qxir::SplitLayer>("sp", std::vector{model.inputs[0].tensor}, halves));
  return model;
}

// A space-to-depth of 2 x 2 neighbourhoods (reshape mode stack_neighbor): output channel
// (i * 2 + j) * C + c of pixel (h, w) is input channel c of pixel (2h + i, 2w + j).
RoadModel StackNeighbours(uint32_t h, uint32_t w, uint32_t c) {
  RoadModel model;
  model.inputs.push_back(Input("x", h, w, c, 4, 15));
  const Values& x = model.inputs[0].values;
  auto out = Feature("stacked", {1, h / 2, w / 2, 4 * c}, 4);
  Values y(1, h / 2, w / 2, 4 * c);
  for (uint32_t oh = 0; oh < h / 2; ++oh) {
    for (uint32_t ow = 0; ow < w / 2; ++ow) {
      for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < 2; ++j) {
          for (uint32_t ch = 0; ch < c; ++ch)
            y.at(0, oh, ow, (i * 2 + j) * c + ch) = x.at(0, 2 * oh + i, 2 * ow + j, ch);
        }
      }
    }
  }
  auto reshape = std::make_shared<qxir::ReshapeLayer>("stack", std::vector{model.inputs[0].tensor}, std::vector{out});
  reshape->mode = 0;
  reshape->factor = {2, 2};
  model.layers.push_back(reshape);
  Output(model, {out, y});
  return model;
}

// One elementwise layer of kind L over `inputs` 16 x 16 x 16 inputs.
template <typename L>
RoadModel ElementwiseInputs(const std::string& name, uint32_t inputs) {
  RoadModel model;
  std::vector<std::shared_ptr<qxir::Tensor>> operands;
  for (uint32_t k = 0; k < inputs; ++k) {
    model.inputs.push_back(Input("x" + std::to_string(k), 16, 16, 16, 4, 30 + k));
    operands.push_back(model.inputs.back().tensor);
  }
  auto out = Feature(name + "_out", {1, 16, 16, 16}, 4);
  out->is_model_output = true;
  model.layers.push_back(std::make_shared<L>(name, operands, std::vector{out}));
  return model;
}

// The element-wise minimum of two inputs of one shape and one shift.
RoadModel MinOfInputs(uint32_t h, uint32_t w, uint32_t c) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, 4, 40));
  model.inputs.push_back(Input("b", h, w, c, 4, 41));
  auto out = Feature("min_out", {1, h, w, c}, 4);
  model.layers.push_back(std::make_shared<qxir::ElementwiseMin>(
      "min", std::vector{model.inputs[0].tensor, model.inputs[1].tensor}, std::vector{out}));
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    y.data[i] = std::min(model.inputs[0].values.data[i], model.inputs[1].values.data[i]);
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A leaky ReLU of an h x w x c input: y = x from 0 on and x * k / 2^s rounded half up below, k and
// s per channel (one pair standing for every channel).
RoadModel LeakyReluInput(uint32_t h, uint32_t w, uint32_t c, std::vector<int32_t> scales, std::vector<int8_t> shifts) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 46));
  const Values& x = model.inputs[0].values;
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    const size_t ch = scales.size() == 1 ? 0 : i % c;
    const int64_t v = x.data[i];
    const int64_t k = scales[ch];
    const int s = shifts[shifts.size() == 1 ? 0 : i % c];
    const int64_t half = s == 0 ? 0 : int64_t{1} << (s - 1);
    y.data[i] = v >= 0 ? static_cast<int32_t>(v) : Saturate((v * k + half) >> s, qxir::Tensor::INT8);
  }
  auto out = Feature("leaky_out", {1, h, w, c}, 4);
  auto layer = std::make_shared<qxir::ScaleRelu>("leaky", std::vector{model.inputs[0].tensor}, std::vector{out});
  layer->scales = std::move(scales);
  layer->shifts = std::move(shifts);
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The mean over the channels of an h x w x c input, rounded toward minus infinity; or, with a
// `weight` w and `shift` a, the approximation floor(sum x w / 2^a) of the 1 x 1 convolution that
// computes a mean no convolution of the march divides exactly, which the compile warns of.
RoadModel MeanOverChannels(uint32_t h, uint32_t w, uint32_t c, int32_t weight = 0, int32_t shift = 0) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 47));
  const Values& x = model.inputs[0].values;
  Values y(1, h, w, 1);
  for (uint32_t ih = 0; ih < h; ++ih) {
    for (uint32_t iw = 0; iw < w; ++iw) {
      int64_t sum = 0;
      for (uint32_t ic = 0; ic < c; ++ic) sum += x.at(0, ih, iw, ic);
      const int64_t n = c;
      y.at(0, ih, iw, 0) = static_cast<int32_t>(weight != 0 ? (sum * weight) >> shift
                                                : sum >= 0  ? sum / n
                                                            : -((-sum + n - 1) / n));
    }
  }
  if (weight != 0) {
    model.approximation_warning =
        "WARNING: layer \"mean\": a mean of " + std::to_string(c) + " entries over C is not exact on ";
  }
  auto out = Feature("mean_out", {1, h, w, 1}, 4);
  auto layer = std::make_shared<qxir::MeanLayer>("mean", std::vector{model.inputs[0].tensor}, std::vector{out});
  layer->dim = 3;
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The mean over H (axis 1) or W (axis 2) of an h x w x c input, rounded toward minus infinity.
RoadModel MeanAlongAxis(uint32_t h, uint32_t w, uint32_t c, uint32_t axis) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 49));
  const Values& x = model.inputs[0].values;
  Values sums(1, axis == 1 ? 1 : h, axis == 2 ? 1 : w, c);
  for (uint32_t ih = 0; ih < h; ++ih) {
    for (uint32_t iw = 0; iw < w; ++iw) {
      for (uint32_t ic = 0; ic < c; ++ic) sums.at(0, axis == 1 ? 0 : ih, axis == 2 ? 0 : iw, ic) += x.at(0, ih, iw, ic);
    }
  }
  const int64_t n = axis == 1 ? h : w;
  Values y = sums;
  for (int32_t& v : y.data) v = static_cast<int32_t>(v >= 0 ? v / n : -((-int64_t{v} + n - 1) / n));
  auto out = Feature("mean_out", {1, y.h, y.w, y.c}, 4);
  auto layer = std::make_shared<qxir::MeanLayer>("mean", std::vector{model.inputs[0].tensor}, std::vector{out});
  layer->dim = static_cast<int32_t>(axis);
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The means over H and over W of one h x w x c input, as MeanAlongAxis gives each.
RoadModel TwoMeansOfInput(uint32_t h, uint32_t w, uint32_t c) {
  RoadModel over_h = MeanAlongAxis(h, w, c, 1);
  RoadModel over_w = MeanAlongAxis(h, w, c, 2);
  auto out = Feature("mean_w_out", {1, h, 1, c}, 4);
  auto layer = std::make_shared<qxir::MeanLayer>("mean_w", std::vector{over_h.inputs[0].tensor}, std::vector{out});
  layer->dim = 2;
  over_h.layers.push_back(layer);
  Output(over_h, {out, over_w.outputs[0].expected});
  return over_h;
}

// The scale-quantised mean over H (axis 1) or the channels (axis 3) of an h x w x c input: the
// sum shifted right by 1, times 13, shifted right by 5, each shift toward minus infinity.
RoadModel ScaledMeanInput(uint32_t h, uint32_t w, uint32_t c, uint32_t axis) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 48));
  const Values& x = model.inputs[0].values;
  Values y(1, axis == 1 ? 1 : h, w, axis == 3 ? 1 : c);
  for (uint32_t ih = 0; ih < h; ++ih) {
    for (uint32_t iw = 0; iw < w; ++iw) {
      for (uint32_t ic = 0; ic < c; ++ic) y.at(0, axis == 1 ? 0 : ih, iw, axis == 3 ? 0 : ic) += x.at(0, ih, iw, ic);
    }
  }
  for (int32_t& v : y.data) v = Saturate(((int64_t{v} >> 1) * 13) >> 5, qxir::Tensor::INT8);
  auto out = Feature("smean_out", {1, y.h, y.w, y.c}, 4);
  auto layer = std::make_shared<qxir::SMeanLayer>("smean", std::vector{model.inputs[0].tensor}, std::vector{out});
  layer->dim = static_cast<int32_t>(axis);
  layer->output_scale = {13};
  layer->accu_right_shift = {1};
  layer->output_right_shift = {5};
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The scale stage of the scale-quantised kinds with rounding: the accumulator shifted right by
// `accu` toward minus infinity into a 16-bit intermediate, times `scale`, shifted right by `right`
// rounding half up, saturated to int8.
int32_t RoundedScaleStage(int64_t acc, int32_t accu, int32_t scale, int32_t right) {
  const int64_t accumulated =
      std::clamp<int64_t>(acc >> accu, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
  const int64_t half = right > 0 ? int64_t{1} << (right - 1) : 0;
  return Saturate((accumulated * scale + half) >> right, qxir::Tensor::INT8);
}

// The scale-quantised product of two h x w x c inputs (with `square`, of one input by itself): the
// product shifted right by accu_right_shift into a 16-bit intermediate, times output_scale, shifted
// right by output_right_shift (each shift toward minus infinity, the last one rounding half up with
// `rounding`), with one scale and shift pair per channel (one pair standing for all).
RoadModel ScaledProduct(uint32_t h, uint32_t w, uint32_t c, std::vector<int32_t> scales, std::vector<int8_t> shifts,
                        bool rounding = false, bool square = false) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, 4, 60));
  if (!square) model.inputs.push_back(Input("b", h, w, c, 4, 61));
  const Values& a = model.inputs[0].values;
  const Values& b = model.inputs.back().values;
  const int8_t accu = 2;
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    const size_t k = scales.size() == 1 ? 0 : i % c;
    const int64_t product = Saturate((int64_t{a.data[i]} * b.data[i]) >> accu, qxir::Tensor::INT16);
    y.data[i] = rounding ? RoundedScaleStage(int64_t{a.data[i]} * b.data[i], accu, scales[k], shifts[k])
                         : Saturate((product * scales[k]) >> shifts[k], qxir::Tensor::INT8);
  }
  auto out = Feature("smul_out", {1, h, w, c}, 4);
  auto layer = std::make_shared<qxir::SElementwiseMul>(
      "smul", std::vector{model.inputs[0].tensor, model.inputs.back().tensor}, std::vector{out});
  layer->output_scale = std::move(scales);
  layer->accu_right_shift.assign(layer->output_scale.size(), accu);
  layer->output_right_shift = std::move(shifts);
  layer->enable_rounding = rounding;
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The scale-quantised product of two inputs that broadcast to an h x w x c output: `a` of
// a_h x a_w x a_c and `b` of b_h x b_w x b_c, each extent 1 or the output's; the scale stage as in
// ScaledProduct, rounding with `rounding`.
RoadModel ScaledBroadcastProduct(uint32_t h, uint32_t w, uint32_t c, std::array<uint32_t, 3> a_shape,
                                 std::array<uint32_t, 3> b_shape, int32_t scale, int8_t shift, bool rounding = true) {
  RoadModel model;
  model.inputs.push_back(Input("a", a_shape[0], a_shape[1], a_shape[2], 4, 65));
  model.inputs.push_back(Input("b", b_shape[0], b_shape[1], b_shape[2], 4, 66));
  const Values& a = model.inputs[0].values;
  const Values& b = model.inputs[1].values;
  const int8_t accu = 2;
  const auto at = [](const Values& v, uint32_t y, uint32_t x, uint32_t k) {
    return int64_t{v.at(0, v.h == 1 ? 0 : y, v.w == 1 ? 0 : x, v.c == 1 ? 0 : k)};
  };
  Values out_values(1, h, w, c);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t k = 0; k < c; ++k) {
        const int64_t product = at(a, y, x, k) * at(b, y, x, k);
        out_values.at(0, y, x, k) =
            rounding ? RoundedScaleStage(product, accu, scale, shift)
                     : Saturate((Saturate(product >> accu, qxir::Tensor::INT16) * int64_t{scale}) >> shift,
                                qxir::Tensor::INT8);
      }
    }
  }
  auto out = Feature("smul_out", {1, h, w, c}, 4);
  auto layer = std::make_shared<qxir::SElementwiseMul>(
      "smul", std::vector{model.inputs[0].tensor, model.inputs[1].tensor}, std::vector{out});
  layer->output_scale = {scale};
  layer->accu_right_shift = {accu};
  layer->output_right_shift = {shift};
  layer->enable_rounding = rounding;
  model.layers.push_back(layer);
  Output(model, {out, std::move(out_values)});
  return model;
}

// A scale-quantised 3 x 3 convolution, padding 1, of an h x w x 8 input into one output channel
// per scale, that rounds: weights from -`weight_limit` to `weight_limit`, the accumulator with the
// bias shifted left by 1, then the scale stage with accumulator shift `accu` and the channel's
// scale and right shift.
RoadModel RoundingScaledConv(uint32_t h, uint32_t w, std::vector<int32_t> scales, std::vector<int8_t> rights,
                             int8_t accu = 3, int32_t weight_limit = 20, uint32_t groups = 1) {
  constexpr uint32_t kIn = 8;
  const uint32_t per_group = kIn / groups;
  constexpr int8_t kBiasLeft = 1;
  const int8_t kAccu = accu;
  const auto k = static_cast<uint32_t>(scales.size());
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, kIn, 0, 62));
  const Values& x = model.inputs[0].values;
  auto weight =
      std::make_shared<qxir::Tensor>("sconv_weight", std::vector<uint32_t>{k, 3, 3, per_group}, qxir::Tensor::INT8);
  weight->shift = {0};
  const std::vector<int32_t> weights = SmallIntegers(size_t{k} * 9 * per_group, -weight_limit, weight_limit, 63);
  for (int32_t v : weights) weight->data.push_back(static_cast<int8_t>(v));
  auto bias = std::make_shared<qxir::Tensor>("sconv_bias", std::vector<uint32_t>{k}, qxir::Tensor::INT32);
  bias->shift = {0};
  const std::vector<int32_t> biases = SmallIntegers(k, -300, 300, 64);
  bias->SetData(biases.data(), biases.size());
  auto out = Feature("sconv_out", {1, h, w, k}, 0);
  auto conv = std::make_shared<qxir::SConvolutionLayer>(
      "sconv", std::vector{model.inputs[0].tensor, weight, bias, std::shared_ptr<qxir::Tensor>()}, std::vector{out});
  conv->stride = {1, 1};
  conv->padding = {1, 1};
  conv->bias_left_shift.assign(k, kBiasLeft);
  conv->accu_right_shift.assign(k, kAccu);
  conv->output_scale = scales;
  conv->output_right_shift = rights;
  conv->enable_rounding = true;
  model.layers.push_back(conv);
  Values y(1, h, w, k);
  for (uint32_t oh = 0; oh < h; ++oh) {
    for (uint32_t ow = 0; ow < w; ++ow) {
      for (uint32_t f = 0; f < k; ++f) {
        int64_t acc = int64_t{biases[f]} << kBiasLeft;
        for (uint32_t kh = 0; kh < 3; ++kh) {
          for (uint32_t kw = 0; kw < 3; ++kw) {
            const int64_t ih = int64_t{oh} + kh - 1;
            const int64_t iw = int64_t{ow} + kw - 1;
            if (ih < 0 || iw < 0 || ih >= h || iw >= w) continue;
            const uint32_t first = f / (k / groups) * per_group;
            for (uint32_t c = 0; c < per_group; ++c) {
              acc += int64_t{x.at(0, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), first + c)} *
                     weights[((size_t{f} * 3 + kh) * 3 + kw) * per_group + c];
            }
          }
        }
        y.at(0, oh, ow, f) = RoundedScaleStage(acc, kAccu, scales[f], rights[f]);
      }
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A scale-quantised depthwise k x k convolution of stride `stride` of an h x w x c input into int32:
// each window's sum of products plus the bias shifted left by 1.
RoadModel ScaledDepthwiseInt32(uint32_t h, uint32_t w, uint32_t c, uint32_t k, uint32_t stride) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 0, 72));
  const Values& x = model.inputs[0].values;
  auto weight = std::make_shared<qxir::Tensor>("dw_weight", std::vector<uint32_t>{c, k, k, 1}, qxir::Tensor::INT8);
  weight->shift = {0};
  const std::vector<int32_t> weights = SmallIntegers(size_t{c} * k * k, -20, 20, 73);
  for (int32_t v : weights) weight->data.push_back(static_cast<int8_t>(v));
  auto bias = std::make_shared<qxir::Tensor>("dw_bias", std::vector<uint32_t>{c}, qxir::Tensor::INT32);
  bias->shift = {0};
  const std::vector<int32_t> biases = SmallIntegers(c, -300, 300, 74);
  bias->SetData(biases.data(), biases.size());
  const uint32_t oh = (h - k) / stride + 1;
  const uint32_t ow = (w - k) / stride + 1;
  auto out = Feature("dw_out", {1, oh, ow, c}, 0, qxir::Tensor::INT32);
  auto conv = std::make_shared<qxir::SConvolutionLayer>(
      "dw", std::vector{model.inputs[0].tensor, weight, bias, std::shared_ptr<qxir::Tensor>()}, std::vector{out});
  conv->stride = {stride, stride};
  conv->padding = {0, 0};
  conv->bias_left_shift.assign(c, 1);
  conv->output_right_shift.assign(c, 0);
  model.layers.push_back(conv);
  Values y(1, oh, ow, c);
  for (uint32_t r = 0; r < oh; ++r) {
    for (uint32_t q = 0; q < ow; ++q) {
      for (uint32_t f = 0; f < c; ++f) {
        int64_t acc = int64_t{biases[f]} << 1;
        for (uint32_t kh = 0; kh < k; ++kh) {
          for (uint32_t kw = 0; kw < k; ++kw) {
            acc += int64_t{x.at(0, r * stride + kh, q * stride + kw, f)} * weights[(size_t{f} * k + kh) * k + kw];
          }
        }
        y.at(0, r, q, f) = static_cast<int32_t>(acc);
      }
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A scale-quantised sum of two h x w inputs of one channel per scale that rounds: the first
// operand shifted left by 6, plus the second times its channel's sum-in scale, then the scale
// stage with accumulator shift 3, the channel's output scale and right shift 6.
RoadModel RoundingScaledSum(uint32_t h, uint32_t w, std::vector<int32_t> scales, std::vector<int32_t> sumin_scales,
                            std::array<uint32_t, 2> b_hw = {0, 0}) {
  constexpr int8_t kInputLeft = 6;
  constexpr int8_t kAccu = 3;
  constexpr int8_t kRight = 6;
  const auto c = static_cast<uint32_t>(scales.size());
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, 0, 65));
  model.inputs.push_back(Input("b", b_hw[0] == 0 ? h : b_hw[0], b_hw[1] == 0 ? w : b_hw[1], c, 0, 66));
  const Values& a = model.inputs[0].values;
  const Values& b = model.inputs[1].values;
  auto out = Feature("sadd_out", {1, h, w, c}, 0);
  auto add = std::make_shared<qxir::SElementwiseAdd>(
      "sadd", std::vector{model.inputs[0].tensor, model.inputs[1].tensor}, std::vector{out});
  add->output_scale = scales;
  add->accu_right_shift.assign(c, kAccu);
  add->output_right_shift.assign(c, kRight);
  add->input_left_shift.assign(c, kInputLeft);
  add->sumin_scale = sumin_scales;
  add->sumin_left_shift.assign(c, 0);
  add->round_mode = qxir::round_mode_t::ROUND;
  model.layers.push_back(add);
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    const size_t k = i % c;
    const uint32_t x = static_cast<uint32_t>(i / c % w);
    const uint32_t r = static_cast<uint32_t>(i / c / w % h);
    const int64_t second = b.at(0, b.h == 1 ? 0 : r, b.w == 1 ? 0 : x, static_cast<uint32_t>(k));
    const int64_t acc = (int64_t{a.data[i]} << kInputLeft) + second * sumin_scales[k];
    y.data[i] = RoundedScaleStage(acc, kAccu, scales[k], kRight);
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A 3 x 3 convolution of an h x w x 5 input into 8 channels, its output read again as w x h x 8 by
// an NHWC reinterpreting reshape, and a second 3 x 3 convolution of that.
RoadModel ConvReinterpretConv(uint32_t h, uint32_t w, bool from_input) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, from_input ? 8 : 5, 4, 42));
  Produced first = Of(model.inputs[0]);
  if (!from_input) first = Convolution(model, "conv1", first, 8, ConvGeometry{}, 6, 4, 43);
  Values reread(1, w, h, 8);
  reread.data = first.values.data;
  auto out = Feature("reshape_out", {1, w, h, 8}, first.Shift());
  auto reshape = std::make_shared<qxir::ReshapeLayer>("reshape", std::vector{first.tensor}, std::vector{out});
  reshape->mode = 3;
  reshape->output_shape = {1, w, h, 8};
  model.layers.push_back(reshape);
  Output(model, Convolution(model, "conv2", {out, std::move(reread)}, 8, ConvGeometry{}, 6, 4, 44));
  return model;
}

// The maximum over H (axis 1) or W (axis 2) of an h x w x c input.
RoadModel ReduceMaxInput(uint32_t h, uint32_t w, uint32_t c, uint32_t axis) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 45));
  const Values& x = model.inputs[0].values;
  Values y(1, axis == 1 ? 1 : h, axis == 2 ? 1 : w, c);
  std::fill(y.data.begin(), y.data.end(), std::numeric_limits<int32_t>::min());
  for (uint32_t ih = 0; ih < h; ++ih) {
    for (uint32_t iw = 0; iw < w; ++iw) {
      for (uint32_t ic = 0; ic < c; ++ic) {
        int32_t& m = y.at(0, axis == 1 ? 0 : ih, axis == 2 ? 0 : iw, ic);
        m = std::max(m, x.at(0, ih, iw, ic));
      }
    }
  }
  auto out = Feature("rmax_out", {1, y.h, y.w, c}, 4);
  auto layer = std::make_shared<qxir::ReduceMaxLayer>("rmax", std::vector{model.inputs[0].tensor}, std::vector{out});
  layer->reduce_axis = axis;
  model.layers.push_back(layer);
  Output(model, {out, std::move(y)});
  return model;
}

// The maximum over the channels of an h x w x c input, then a k x k average pooling of `stride`
// and `pad` (the padding counting as zeros, the sum times the truncated 2^9 / k^2 shifted back).
RoadModel ChannelMaxThenAverage(uint32_t h, uint32_t w, uint32_t c, uint32_t k, int32_t stride, int32_t pad) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 47));
  const Values& x = model.inputs[0].values;
  Values m(1, h, w, 1);
  for (uint32_t ih = 0; ih < h; ++ih) {
    for (uint32_t iw = 0; iw < w; ++iw) {
      int32_t best = std::numeric_limits<int32_t>::min();
      for (uint32_t ic = 0; ic < c; ++ic) best = std::max(best, x.at(0, ih, iw, ic));
      m.at(0, ih, iw, 0) = best;
    }
  }
  auto max_out = Feature("rmax_out", {1, h, w, 1}, 4);
  auto reduce =
      std::make_shared<qxir::ReduceMaxLayer>("rmax", std::vector{model.inputs[0].tensor}, std::vector{max_out});
  reduce->reduce_axis = 3;
  model.layers.push_back(reduce);

  constexpr uint32_t kShift = 9;
  const uint32_t oh = WindowOutput(h, pad, k, 1, stride);
  const uint32_t ow = WindowOutput(w, pad, k, 1, stride);
  auto out = Feature("avg_out", {1, oh, ow, 1}, 4);
  auto pool = std::make_shared<qxir::AvgPoolingLayer>("avg", std::vector{max_out}, std::vector{out});
  pool->kernel = {static_cast<int32_t>(k), static_cast<int32_t>(k)};
  pool->stride = {stride, stride};
  pool->padding = {pad, pad};
  pool->result_right_shift = kShift;
  model.layers.push_back(pool);
  const int64_t multiplier = (int64_t{1} << kShift) / (int64_t{k} * k);
  Values y(1, oh, ow, 1);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      int64_t sum = 0;
      for (uint32_t kh = 0; kh < k; ++kh) {
        for (uint32_t kw = 0; kw < k; ++kw) {
          const int64_t ih = int64_t{oy} * stride + kh - pad;
          const int64_t iw = int64_t{ox} * stride + kw - pad;
          if (ih < 0 || iw < 0 || ih >= h || iw >= w) continue;
          sum += m.at(0, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), 0);
        }
      }
      y.at(0, oy, ox, 0) = Saturate((sum * multiplier) >> kShift, out->element_type);
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// One clamp of a 16 x 16 x 16 input to [-20, 50].
RoadModel ClampInput() {
  RoadModel model = ElementwiseInputs<qxir::ClampLayer>("clamp", 1);
  auto& clamp = dynamic_cast<qxir::ClampLayer&>(*model.layers.back());
  clamp.min_ = -20;
  clamp.max_ = 50;
  return model;
}

// One constant PAD of an input.
RoadModel PadInput(uint32_t side, uint32_t channels, uint32_t top, uint32_t left, uint32_t bottom, uint32_t right,
                   int32_t value, bool edge = false) {
  RoadModel model;
  model.inputs.push_back(Input("data", side, side, channels, 4, 14));
  Output(model, Pad(model, "pad", Of(model.inputs[0]), top, left, bottom, right, value, edge));
  return model;
}

// A nearest-neighbour upsampling of an input by (fh, fw): every output element repeats the input
// element it falls in.
RoadModel NearestUpsampleInput(uint32_t fh, uint32_t fw, uint32_t ih = 8, uint32_t iw = 8, uint32_t ic = 16) {
  RoadModel model;
  model.inputs.push_back(Input("data", ih, iw, ic, 4, 15));
  const Values& x = model.inputs[0].values;
  auto out = Feature("up_out", {1, ih * fh, iw * fw, ic}, 4);
  auto up = std::make_shared<qxir::NearestUpsample>("up", std::vector{model.inputs[0].tensor}, std::vector{out});
  up->factor = {fh, fw};
  model.layers.push_back(up);
  Values y(1, ih * fh, iw * fw, ic);
  for (uint32_t h = 0; h < y.h; ++h) {
    for (uint32_t w = 0; w < y.w; ++w) {
      for (uint32_t c = 0; c < y.c; ++c) y.at(0, h, w, c) = x.at(0, h / fh, w / fw, c);
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A resize of the whole of an input to half its rows and columns, at steps of exactly 2: every
// sample falls on an input element, which it takes.
RoadModel HalvingResizeInput(uint32_t h, uint32_t w, uint32_t c) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 33));
  const Values& x = model.inputs[0].values;
  const uint32_t oh = h / 2;
  const uint32_t ow = w / 2;
  auto out = Feature("resize_out", {1, oh, ow, c}, 4);
  auto resize = std::make_shared<qxir::RoiResizeLayer>("resize", std::vector{model.inputs[0].tensor}, std::vector{out});
  resize->roi_ = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  resize->pad_mode_ = qxir::RoiResizeLayer::ZERO;
  resize->step_ = {2 << 8, 2 << 8};
  model.layers.push_back(resize);
  Values y(1, oh, ow, c);
  for (uint32_t i = 0; i < oh; ++i) {
    for (uint32_t j = 0; j < ow; ++j) {
      for (uint32_t k = 0; k < c; ++k) y.at(0, i, j, k) = x.at(0, 2 * i, 2 * j, k);
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A roll of `in` by `shifts` along `dims` (1 H, 2 W, 3 C), appended to `model`: output position p
// of a rolled axis holds input position p - shift, modulo the axis length.
Produced Roll(RoadModel& model, const std::string& name, const Produced& in, const std::vector<int32_t>& shifts,
              const std::vector<uint32_t>& dims) {
  const Values& x = in.values;
  auto out = Feature(name + "_out", {1, x.h, x.w, x.c}, in.Shift(), in.tensor->element_type);
  auto roll = std::make_shared<qxir::RollLayer>(name, std::vector{in.tensor}, std::vector{out});
  roll->shifts = shifts;
  roll->dims = dims;
  model.layers.push_back(roll);
  const uint32_t extent[4] = {1, x.h, x.w, x.c};
  int64_t shift[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < dims.size(); ++i) shift[dims[i]] += shifts[i];
  const auto from = [&](uint32_t axis, uint32_t p) {
    const int64_t length = extent[axis];
    return static_cast<uint32_t>(((int64_t{p} - shift[axis]) % length + length) % length);
  };
  Values y(1, x.h, x.w, x.c);
  for (uint32_t h = 0; h < y.h; ++h) {
    for (uint32_t w = 0; w < y.w; ++w) {
      for (uint32_t c = 0; c < y.c; ++c) y.at(0, h, w, c) = x.at(0, from(1, h), from(2, w), from(3, c));
    }
  }
  return {out, std::move(y)};
}

// A roll of an input of the given shape.
RoadModel RollInput(uint32_t h, uint32_t w, uint32_t c, const std::vector<int32_t>& shifts,
                    const std::vector<uint32_t>& dims) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 31));
  Output(model, Roll(model, "roll", Of(model.inputs[0]), shifts, dims));
  return model;
}

// A roll between two convolutions: the rolled map is made and read on the device.
RoadModel ConvRollConv(const std::vector<int32_t>& shifts, const std::vector<uint32_t>& dims) {
  RoadModel model;
  model.inputs.push_back(Input("data", 7, 9, 5, 4, 32));
  const Produced x = Convolution(model, "conv1", Of(model.inputs[0]), 6, ConvGeometry{}, 6, 4, 33);
  const Produced r = Roll(model, "roll", x, shifts, dims);
  Output(model, Convolution(model, "conv2", r, 4, ConvGeometry{}, 6, 4, 34));
  return model;
}

// A transpose of `in` by `perm` (output axis i is input axis perm[i]), appended to `model`.
Produced Transpose(RoadModel& model, const std::string& name, const Produced& in, const std::vector<uint32_t>& perm) {
  const Values& x = in.values;
  const uint32_t extent[4] = {x.n, x.h, x.w, x.c};
  auto out = Feature(name + "_out", {extent[perm[0]], extent[perm[1]], extent[perm[2]], extent[perm[3]]}, in.Shift(),
                     in.tensor->element_type);
  auto transpose = std::make_shared<qxir::TransposeLayer>(name, std::vector{in.tensor}, std::vector{out});
  transpose->perm = perm;
  model.layers.push_back(transpose);
  Values y(extent[perm[0]], extent[perm[1]], extent[perm[2]], extent[perm[3]]);
  for (uint32_t n = 0; n < y.n; ++n) {
    for (uint32_t h = 0; h < y.h; ++h) {
      for (uint32_t w = 0; w < y.w; ++w) {
        for (uint32_t c = 0; c < y.c; ++c) {
          const uint32_t o[4] = {n, h, w, c};
          uint32_t i[4] = {0, 0, 0, 0};
          for (uint32_t k = 0; k < 4; ++k) i[perm[k]] = o[k];
          y.at(n, h, w, c) = x.at(i[0], i[1], i[2], i[3]);
        }
      }
    }
  }
  return {out, std::move(y)};
}

// A transpose of an input of the given shape.
RoadModel TransposeInput(uint32_t h, uint32_t w, uint32_t c, const std::vector<uint32_t>& perm) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 35));
  Output(model, Transpose(model, "transpose", Of(model.inputs[0]), perm));
  return model;
}

// An exchange of H and W between two convolutions, the first writing `between` channels.
RoadModel ConvTransposeConv(uint32_t h = 7, uint32_t w = 9, uint32_t between = 6) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, 5, 4, 36));
  const Produced x = Convolution(model, "conv1", Of(model.inputs[0]), between, ConvGeometry{}, 6, 4, 37);
  const Produced t = Transpose(model, "transpose", x, {0, 2, 1, 3});
  Output(model, Convolution(model, "conv2", t, 4, ConvGeometry{}, 6, 4, 38));
  return model;
}

// One max pooling of an input of the given shape and shift.
RoadModel MaxPoolInput(uint32_t h, uint32_t w, uint32_t c, const PoolGeometry& g, int shift = 4) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, shift, 16));
  Output(model, MaxPooling(model, "pool1", Of(model.inputs[0]), g));
  return model;
}

// The stem of a MobileNet-shaped network over a `side` x `side` image: a 3 x 3 convolution of
// stride 2 into 32 channels, a 3 x 3 depthwise convolution, a 1 x 1 convolution into 64 channels
// and a 3 x 3 depthwise convolution of stride 2, each with a ReLU.
RoadModel DepthwiseStem(uint32_t side) {
  RoadModel model;
  model.inputs.push_back(Input("data", side, side, 3, 4, 23));
  ConvGeometry stem;
  stem.stride = 2;
  stem.relu = true;
  const Produced x = Convolution(model, "conv1", Of(model.inputs[0]), 32, stem, 7, 4, 24);
  ConvGeometry depthwise;
  depthwise.groups = 32;
  depthwise.relu = true;
  const Produced y = Convolution(model, "dw1", x, 32, depthwise, 6, 4, 25);
  ConvGeometry pointwise;
  pointwise.kernel_h = pointwise.kernel_w = 1;
  pointwise.pad = 0;
  pointwise.relu = true;
  const Produced z = Convolution(model, "pw1", y, 64, pointwise, 7, 4, 26);
  ConvGeometry down = depthwise;
  down.groups = 64;
  down.stride = 2;
  Output(model, Convolution(model, "dw2", z, 64, down, 6, 4, 27));
  return model;
}

// A 1 x 1 convolution of `groups` groups of `per_group` channels in and out over an h x w map.
RoadModel GroupedPointwise(uint32_t h, uint32_t w, uint32_t groups, uint32_t per_group) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, groups * per_group, 4, 65));
  ConvGeometry g;
  g.kernel_h = g.kernel_w = 1;
  g.pad = 0;
  g.groups = groups;
  Output(model, Convolution(model, "grouped", Of(model.inputs[0]), groups * per_group, g, 6, 4, 66));
  return model;
}

// A bounded ReLU of `in` at `bound` in the units of its shift: 0 below 0, the bound above it.
Produced BoundedRelu(RoadModel& model, const std::string& name, const Produced& in, uint32_t bound) {
  auto out = Feature(name + "_out", in.tensor->shape, in.Shift(), in.tensor->element_type);
  auto relu = std::make_shared<qxir::ReluX>(name, std::vector{in.tensor}, std::vector{out});
  relu->x = bound;
  model.layers.push_back(relu);
  Values y = in.values;
  for (int32_t& v : y.data) v = std::clamp<int32_t>(v, 0, static_cast<int32_t>(bound));
  return {out, std::move(y)};
}

// The inverted residual block of a MobileNet-v2-shaped network over an h x w map of 16 channels:
// a 1 x 1 expansion into `expanded` channels and a 3 x 3 depthwise convolution, each clipped by a
// ReLU6 (6 at shift 4, 96), and a 1 x 1 projection back to 16 channels without an activation.
RoadModel InvertedResidual(uint32_t h, uint32_t w, uint32_t expanded) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, 16, 4, 61));
  ConvGeometry pointwise;
  pointwise.kernel_h = pointwise.kernel_w = 1;
  pointwise.pad = 0;
  const Produced e = Convolution(model, "expand", Of(model.inputs[0]), expanded, pointwise, 6, 4, 62);
  const Produced e6 = BoundedRelu(model, "expand_relu6", e, 96);
  ConvGeometry depthwise;
  depthwise.groups = expanded;
  const Produced d = Convolution(model, "dw", e6, expanded, depthwise, 5, 4, 63);
  const Produced d6 = BoundedRelu(model, "dw_relu6", d, 96);
  Output(model, Convolution(model, "project", d6, 16, pointwise, 8, 4, 64));
  return model;
}

// The element-wise product of two inputs of one shape and shift (or of one input by itself), shifted
// right to the output's shift 0, rounding down; with `also_subtracted` a second input of shift 0 is
// also subtracted from the first, both aligned to the larger shift and the difference shifted right
// to the output's shift 0, rounding down.
RoadModel ProductOfInputs(uint32_t h, uint32_t w, uint32_t c, int shift, bool square, bool also_subtracted) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, shift, 47));
  if (!square) model.inputs.push_back(Input("b", h, w, c, shift, 48));
  if (also_subtracted) model.inputs.push_back(Input("s", h, w, c, 0, 49));
  const RoadInput& a = model.inputs[0];
  const RoadInput& b = square ? a : model.inputs[1];
  auto out = Feature("mul_out", {1, h, w, c}, 0);
  auto mul = std::make_shared<qxir::ElementwiseMul>("mul", std::vector{a.tensor, b.tensor}, std::vector{out});
  mul->round_mode = qxir::round_mode_t::FLOOR;
  model.layers.push_back(mul);
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    y.data[i] = Saturate((int64_t{a.values.data[i]} * b.values.data[i]) >> (2 * shift), out->element_type);
  }
  Output(model, {out, std::move(y)});
  if (also_subtracted) {
    const RoadInput& t = model.inputs.back();
    auto diff = Feature("sub_out", {1, h, w, c}, 0);
    auto sub = std::make_shared<qxir::ElementwiseSub>("sub", std::vector{a.tensor, t.tensor}, std::vector{diff});
    sub->round_mode = qxir::round_mode_t::FLOOR;
    model.layers.push_back(sub);
    Values d(1, h, w, c);
    for (size_t i = 0; i < d.data.size(); ++i) {
      const int64_t aligned = int64_t{a.values.data[i]} - (int64_t{t.values.data[i]} << shift);
      d.data[i] = Saturate(aligned >> shift, diff->element_type);
    }
    Output(model, {diff, std::move(d)});
  }
  return model;
}

// The sum (or difference) of two h x w x c inputs of element type `type` with channel shifts `sa`
// and `sb` (one entry for all channels): both aligned to the finer shift exactly, then shifted right
// to the output's shift `so` with rounding `mode`, into `type` or, with `int8_output`, int8.
RoadModel RoundedSumOfInputs(uint32_t h, uint32_t w, uint32_t c, std::vector<int> sa, std::vector<int> sb, int so,
                             bool subtract, qxir::Tensor::element_type_t type = qxir::Tensor::INT8,
                             qxir::round_mode_t mode = qxir::round_mode_t::ROUND, bool int8_output = false) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, sa.at(0), 51, type));
  model.inputs.push_back(Input("b", h, w, c, sb.at(0), 52, type));
  const RoadInput& a = model.inputs[0];
  const RoadInput& b = model.inputs[1];
  a.tensor->shift = sa;
  b.tensor->shift = sb;
  auto out = Feature("sum_out", {1, h, w, c}, so, int8_output ? qxir::Tensor::INT8 : type);
  std::shared_ptr<qxir::Layer> sum;
  if (subtract) {
    auto sub = std::make_shared<qxir::ElementwiseSub>("sum", std::vector{a.tensor, b.tensor}, std::vector{out});
    sub->round_mode = mode;
    sum = sub;
  } else {
    auto add = std::make_shared<qxir::ElementwiseAdd>("sum", std::vector{a.tensor, b.tensor}, std::vector{out});
    add->round_mode = mode;
    sum = add;
  }
  model.layers.push_back(sum);
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    const size_t channel = i % c;
    const int ra = sa.size() == 1 ? sa[0] : sa.at(channel);
    const int rb = sb.size() == 1 ? sb[0] : sb.at(channel);
    const int fine = std::max(ra, rb);
    const int right = fine - so;
    const int64_t x = int64_t{a.values.data[i]} << (fine - ra);
    const int64_t z = int64_t{b.values.data[i]} << (fine - rb);
    const int64_t exact = subtract ? x - z : x + z;
    int64_t half = 0;
    if (mode == qxir::round_mode_t::ROUND && right > 0) half = int64_t{1} << (right - 1);
    if (mode == qxir::round_mode_t::CEIL && right > 0) half = (int64_t{1} << right) - 1;
    y.data[i] = Saturate(right > 0 ? (exact + half) >> right : exact << -right, out->element_type);
  }
  Output(model, {out, std::move(y)});
  return model;
}

// The rounding sum (or difference) of an h x w x c input of shift `sa` and one of shape `b_shape`
// (extents 1 or the first one's) of shift `sb`, aligned exactly to the finer shift and shifted to
// the output's shift `so`, rounding halves up.
RoadModel RoundedBroadcastSum(uint32_t h, uint32_t w, uint32_t c, std::array<uint32_t, 3> b_shape, int sa, int sb,
                              int so, bool subtract) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, sa, 53));
  model.inputs.push_back(Input("b", b_shape[0], b_shape[1], b_shape[2], sb, 54));
  const Values& a = model.inputs[0].values;
  const Values& b = model.inputs[1].values;
  auto out = Feature("sum_out", {1, h, w, c}, so);
  std::vector<std::shared_ptr<qxir::Tensor>> operands{model.inputs[0].tensor, model.inputs[1].tensor};
  if (subtract) {
    auto sub = std::make_shared<qxir::ElementwiseSub>("sum", operands, std::vector{out});
    sub->round_mode = qxir::round_mode_t::ROUND;
    model.layers.push_back(sub);
  } else {
    auto add = std::make_shared<qxir::ElementwiseAdd>("sum", operands, std::vector{out});
    add->round_mode = qxir::round_mode_t::ROUND;
    model.layers.push_back(add);
  }
  const int fine = std::max(sa, sb);
  const int right = fine - so;
  Values y(1, h, w, c);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t k = 0; k < c; ++k) {
        const int64_t p = int64_t{a.at(0, r, x, k)} << (fine - sa);
        const int64_t q = int64_t{b.at(0, b.h == 1 ? 0 : r, b.w == 1 ? 0 : x, b.c == 1 ? 0 : k)} << (fine - sb);
        const int64_t exact = subtract ? p - q : p + q;
        y.at(0, r, x, k) =
            Saturate(right > 0 ? (exact + (int64_t{1} << (right - 1))) >> right : exact << -right, qxir::Tensor::INT8);
      }
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// The product of two inputs of shift `shift` and the given shapes that broadcast to an h x w x c
// output of shift `so` and element type `type`, shifted to the output's shift rounding halves up.
RoadModel RoundedProductOfInputs(uint32_t h, uint32_t w, uint32_t c, std::array<uint32_t, 3> a_shape,
                                 std::array<uint32_t, 3> b_shape, int shift, int so,
                                 qxir::Tensor::element_type_t type = qxir::Tensor::INT8) {
  RoadModel model;
  model.inputs.push_back(Input("a", a_shape[0], a_shape[1], a_shape[2], shift, 67, type));
  model.inputs.push_back(Input("b", b_shape[0], b_shape[1], b_shape[2], shift, 68, type));
  const Values& a = model.inputs[0].values;
  const Values& b = model.inputs[1].values;
  const auto at = [](const Values& v, uint32_t y, uint32_t x, uint32_t k) {
    return int64_t{v.at(0, v.h == 1 ? 0 : y, v.w == 1 ? 0 : x, v.c == 1 ? 0 : k)};
  };
  const int right = 2 * shift - so;
  Values out_values(1, h, w, c);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t k = 0; k < c; ++k) {
        const int64_t product = at(a, y, x, k) * at(b, y, x, k);
        out_values.at(0, y, x, k) = Saturate((product + (int64_t{1} << (right - 1))) >> right, type);
      }
    }
  }
  auto out = Feature("mul_out", {1, h, w, c}, so, type);
  auto mul = std::make_shared<qxir::ElementwiseMul>("mul", std::vector{model.inputs[0].tensor, model.inputs[1].tensor},
                                                    std::vector{out});
  mul->round_mode = qxir::round_mode_t::ROUND;
  model.layers.push_back(mul);
  Output(model, {out, std::move(out_values)});
  return model;
}

// The product of two int8 inputs of shift 4 held whole in int16 (shift 8), plus an int16 input of
// shift `addend_shift`, into int8 of shift 4 with the addition's rounding `mode`.
RoadModel ProductPlusAddend(uint32_t h, uint32_t w, uint32_t c, int addend_shift, qxir::round_mode_t mode) {
  RoadModel model;
  model.inputs.push_back(Input("a", h, w, c, 4, 69));
  model.inputs.push_back(Input("b", h, w, c, 4, 70));
  model.inputs.push_back(Input("s", h, w, c, addend_shift, 71, qxir::Tensor::INT16));
  const RoadInput& a = model.inputs[0];
  const RoadInput& b = model.inputs[1];
  const RoadInput& t = model.inputs[2];
  auto product = Feature("product", {1, h, w, c}, 8, qxir::Tensor::INT16);
  auto mul = std::make_shared<qxir::ElementwiseMul>("mul", std::vector{a.tensor, b.tensor}, std::vector{product});
  mul->round_mode = qxir::round_mode_t::FLOOR;
  model.layers.push_back(mul);
  auto out = Feature("sum_out", {1, h, w, c}, 4);
  auto add = std::make_shared<qxir::ElementwiseAdd>("add", std::vector{product, t.tensor}, std::vector{out});
  add->round_mode = mode;
  model.layers.push_back(add);
  const int fine = std::max(8, addend_shift);
  const int right = fine - 4;
  Values y(1, h, w, c);
  for (size_t i = 0; i < y.data.size(); ++i) {
    const int64_t exact = ((int64_t{a.values.data[i]} * b.values.data[i]) << (fine - 8)) +
                          (int64_t{t.values.data[i]} << (fine - addend_shift));
    const int64_t half = mode == qxir::round_mode_t::ROUND ? int64_t{1} << (right - 1) : 0;
    y.data[i] = Saturate((exact + half) >> right, qxir::Tensor::INT8);
  }
  Output(model, {out, std::move(y)});
  return model;
}

// The global average of an h x w x c input: each channel's sum times the reciprocal of the area
// held in `shift` fraction bits (`result_right_shift`), truncated, then shifted right by as many
// bits. A map above 2^shift positions has a reciprocal of 0. A float32 output holds the product's
// real value instead, at the input's shift plus `shift`.
RoadModel GlobalAveragePoolInput(uint32_t h, uint32_t w, uint32_t c, uint32_t shift = 9,
                                 qxir::Tensor::element_type_t type = qxir::Tensor::INT8) {
  RoadModel model;
  constexpr int kInputShift = 4;
  model.inputs.push_back(Input("data", h, w, c, kInputShift, 46));
  const Values& x = model.inputs[0].values;
  auto out = Feature("gap_out", {1, 1, 1, c}, kInputShift, type);
  auto pool =
      std::make_shared<qxir::GlobalAvgPoolingLayer>("gap", std::vector{model.inputs[0].tensor}, std::vector{out});
  pool->result_right_shift = shift;
  model.layers.push_back(pool);
  const auto multiplier = static_cast<int64_t>((uint64_t{1} << shift) / (uint64_t{h} * w));
  const bool real = type == qxir::Tensor::F32;
  Values y(1, 1, 1, c);
  std::vector<double> reals;
  for (uint32_t k = 0; k < c; ++k) {
    int64_t sum = 0;
    for (uint32_t ih = 0; ih < h; ++ih) {
      for (uint32_t iw = 0; iw < w; ++iw) sum += x.at(0, ih, iw, k);
    }
    if (real) {
      reals.push_back(std::ldexp(static_cast<double>(sum * multiplier), -(kInputShift + static_cast<int>(shift))));
    } else {
      y.at(0, 0, 0, k) = Saturate((sum * multiplier) >> shift, out->element_type);
    }
  }
  Output(model, {out, std::move(y)});
  model.outputs.back().real = std::move(reals);
  return model;
}

// The global average of `in` as a layer of its own: each channel's sum times the reciprocal of the
// area in `shift` fraction bits, truncated, then shifted right by as many bits, at `in`'s shift.
Produced GlobalAverage(RoadModel& model, const std::string& name, const Produced& in, uint32_t shift) {
  const Values& x = in.values;
  auto out = Feature(name + "_out", {1, 1, 1, x.c}, in.Shift(), in.tensor->element_type);
  auto pool = std::make_shared<qxir::GlobalAvgPoolingLayer>(name, std::vector{in.tensor}, std::vector{out});
  pool->result_right_shift = shift;
  model.layers.push_back(pool);
  const auto multiplier = static_cast<int64_t>((uint64_t{1} << shift) / (uint64_t{x.h} * x.w));
  Values y(1, 1, 1, x.c);
  for (uint32_t k = 0; k < x.c; ++k) {
    int64_t sum = 0;
    for (uint32_t ih = 0; ih < x.h; ++ih) {
      for (uint32_t iw = 0; iw < x.w; ++iw) sum += x.at(0, ih, iw, k);
    }
    y.at(0, 0, 0, k) = Saturate((sum * multiplier) >> shift, out->element_type);
  }
  return {out, std::move(y)};
}

// The closing layers of a classifier over a `side` x `side` map of 32 channels: a 3 x 3 and a
// 1 x 1 convolution into `channels`, each with a ReLU, the global average and the fully connected
// convolution into `classes` scores, whose channels x classes weight bytes dwarf its products.
RoadModel ClassifierTail(uint32_t side, uint32_t channels, uint32_t classes) {
  RoadModel model;
  model.inputs.push_back(Input("data", side, side, 32, 4, 81));
  ConvGeometry spatial;
  spatial.relu = true;
  const Produced x = Convolution(model, "conv", Of(model.inputs[0]), 64, spatial, 8, 4, 82);
  ConvGeometry pointwise;
  pointwise.kernel_h = pointwise.kernel_w = 1;
  pointwise.pad = 0;
  pointwise.relu = true;
  const Produced y = Convolution(model, "conv_last", x, channels, pointwise, 7, 4, 83);
  const Produced pooled = GlobalAverage(model, "pool", y, 12);
  ConvGeometry fully_connected = pointwise;
  fully_connected.relu = false;
  Output(model, Convolution(model, "fc", pooled, classes, fully_connected, 8, 4, 84));
  return model;
}

// A scale-quantised average of a 1 x 1 x 16 input: the window is the one pixel, so each element
// is requantised alone, its accumulator right shift and output right shift rounding as the kind
// says. With `global` a global average that truncates (accumulator shift 1, scale 5, output
// shift 4), else an average over a 1 x 1 window of stride 3 that rounds half up (accumulator
// shift 0, scale 4, output shift 4).
RoadModel OnePixelScaledAverage(bool global, bool global_rounding = false) {
  constexpr uint32_t kChannels = 16;
  const int32_t scale = global ? 5 : 4;
  const int8_t accu_shift = global ? 1 : 0;
  const int8_t out_shift = 4;
  RoadModel model;
  model.inputs.push_back(Input("data", 1, 1, kChannels, 0, 23));
  model.inputs[0].tensor->scale = {0.0625f};
  auto out = Feature("avg_out", {1, 1, 1, kChannels}, 0);
  out->scale = {0.25f};
  const std::vector in{model.inputs[0].tensor};
  if (global) {
    auto avg = std::make_shared<qxir::SGlobalAvgPoolingLayer>("avg", in, std::vector{out});
    avg->output_scale.assign(kChannels, scale);
    avg->accu_right_shift.assign(kChannels, accu_shift);
    avg->output_right_shift.assign(kChannels, out_shift);
    avg->enable_rounding = global_rounding;
    model.layers.push_back(avg);
  } else {
    auto avg = std::make_shared<qxir::SAvgPoolingLayer>("avg", in, std::vector{out});
    avg->kernel = {1, 1};
    avg->stride = {3, 3};
    avg->padding = {0, 0};
    avg->output_scale.assign(kChannels, scale);
    avg->accu_right_shift.assign(kChannels, accu_shift);
    avg->output_right_shift.assign(kChannels, out_shift);
    model.layers.push_back(avg);
  }
  // A right shift by s that truncates, or adds half of 2^s first.
  const bool rounds = !global || global_rounding;
  const auto shift_right = [&](int64_t v, int s) { return (v + (rounds && s > 0 ? int64_t{1} << (s - 1) : 0)) >> s; };
  Values y(1, 1, 1, kChannels);
  for (uint32_t c = 0; c < kChannels; ++c) {
    const int64_t accumulated =
        std::clamp<int64_t>(shift_right(model.inputs[0].values.at(0, 0, 0, c), accu_shift),
                            std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
    y.at(0, 0, 0, c) = Saturate(shift_right(accumulated * scale, out_shift), qxir::Tensor::INT8);
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A scale-quantised average over windows of an h x w x c input, padding taps counting as zeros:
// each window sum shifted right by the channel's accumulator shift into a 16-bit intermediate,
// times its scale, shifted right by its output shift, both shifts rounding half up (with
// `global`, a global average whose shifts round so only with `rounding`, else toward minus
// infinity), saturated to int8. A list of one entry stands for every channel.
struct ScaledWindow {
  uint32_t h, w, c;
  int32_t kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
  std::vector<int32_t> scales;
  std::vector<int8_t> accu_shifts;
  std::vector<int8_t> out_shifts;
  bool global = false;
  bool rounding = true;
};

RoadModel ScaledAverage(const ScaledWindow& p) {
  RoadModel model;
  model.inputs.push_back(Input("data", p.h, p.w, p.c, 0, 61));
  model.inputs[0].tensor->scale = {0.0625f};
  const Values& x = model.inputs[0].values;
  const uint32_t oh = WindowOutput(p.h, p.pad_h, static_cast<uint32_t>(p.kernel_h), 1, p.stride_h);
  const uint32_t ow = WindowOutput(p.w, p.pad_w, static_cast<uint32_t>(p.kernel_w), 1, p.stride_w);
  auto out = Feature("avg_out", {1, oh, ow, p.c}, 0);
  out->scale = {0.25f};
  const std::vector in{model.inputs[0].tensor};
  if (p.global) {
    auto avg = std::make_shared<qxir::SGlobalAvgPoolingLayer>("avg", in, std::vector{out});
    avg->output_scale = p.scales;
    avg->accu_right_shift = p.accu_shifts;
    avg->output_right_shift = p.out_shifts;
    avg->enable_rounding = p.rounding;
    model.layers.push_back(avg);
  } else {
    auto avg = std::make_shared<qxir::SAvgPoolingLayer>("avg", in, std::vector{out});
    avg->kernel = {p.kernel_h, p.kernel_w};
    avg->stride = {p.stride_h, p.stride_w};
    avg->padding = {p.pad_h, p.pad_w};
    avg->output_scale = p.scales;
    avg->accu_right_shift = p.accu_shifts;
    avg->output_right_shift = p.out_shifts;
    model.layers.push_back(avg);
  }
  const bool rounding = p.rounding || !p.global;
  const auto half_up = [rounding](int64_t v, int s) {
    return s == 0 || !rounding ? v >> s : (v + (int64_t{1} << (s - 1))) >> s;
  };
  const auto entry = [](const auto& list, uint32_t k) { return list.size() == 1 ? list[0] : list.at(k); };
  Values y(1, oh, ow, p.c);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      for (uint32_t k = 0; k < p.c; ++k) {
        int64_t sum = 0;
        for (int32_t ky = 0; ky < p.kernel_h; ++ky) {
          for (int32_t kx = 0; kx < p.kernel_w; ++kx) {
            const int64_t iy = int64_t{oy} * p.stride_h + ky - p.pad_h;
            const int64_t ix = int64_t{ox} * p.stride_w + kx - p.pad_w;
            if (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w) {
              sum += x.at(0, static_cast<uint32_t>(iy), static_cast<uint32_t>(ix), k);
            }
          }
        }
        const int64_t q = std::clamp<int64_t>(half_up(sum, entry(p.accu_shifts, k)),
                                              std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
        y.at(0, oy, ox, k) = Saturate(half_up(q * entry(p.scales, k), entry(p.out_shifts, k)), qxir::Tensor::INT8);
      }
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A scale-quantised global average of an h x w x c input: the sum shifted right by `accu` into a
// 16-bit intermediate, times `scale`, shifted right by `right`; with `rounding` both shifts round
// half up, else both truncate.
RoadModel ScaledGlobalAverage(uint32_t h, uint32_t w, uint32_t c, int32_t scale, int8_t accu, int8_t right,
                              bool rounding) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 0, rounding ? 67 : 71));
  const Values& x = model.inputs[0].values;
  auto out = Feature("avg_out", {1, 1, 1, c}, 0);
  auto avg =
      std::make_shared<qxir::SGlobalAvgPoolingLayer>("avg", std::vector{model.inputs[0].tensor}, std::vector{out});
  avg->output_scale.assign(c, scale);
  avg->accu_right_shift.assign(c, accu);
  avg->output_right_shift.assign(c, right);
  avg->enable_rounding = rounding;
  model.layers.push_back(avg);
  Values y(1, 1, 1, c);
  for (uint32_t k = 0; k < c; ++k) {
    int64_t sum = 0;
    for (uint32_t ih = 0; ih < h; ++ih) {
      for (uint32_t iw = 0; iw < w; ++iw) sum += x.at(0, ih, iw, k);
    }
    if (rounding) {
      const int64_t half = accu > 0 ? int64_t{1} << (accu - 1) : 0;
      y.at(0, 0, 0, k) = RoundedScaleStage(sum + half, accu, scale, right);
    } else {
      const int64_t accumulated =
          std::clamp<int64_t>(sum >> accu, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
      y.at(0, 0, 0, k) = Saturate((accumulated * scale) >> right, qxir::Tensor::INT8);
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

RoadModel RoundingScaledGlobalAverage(uint32_t h, uint32_t w, uint32_t c, int32_t scale, int8_t accu, int8_t right) {
  return ScaledGlobalAverage(h, w, c, scale, accu, right, true);
}

RoadModel TruncatingScaledGlobalAverage(uint32_t h, uint32_t w, uint32_t c, int32_t scale, int8_t accu, int8_t right) {
  return ScaledGlobalAverage(h, w, c, scale, accu, right, false);
}

// A max pooling of an h x w x c input by a window of kh rows and one column, stride 2 along H,
// padding 1 along H (left out of the maximum), and beside it a depthwise 3 x 3 convolution of the
// same input.
RoadModel TallMaxPoolBesideDepthwise(uint32_t h, uint32_t w, uint32_t c, uint32_t kh) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, w, c, 4, 50));
  const Values& x = model.inputs[0].values;
  const uint32_t oh = (h + 2 - kh) / 2 + 1;
  auto out = Feature("pool1_out", {1, oh, w, c}, 4);
  auto pool = std::make_shared<qxir::MaxPoolingLayer>("pool1", std::vector{model.inputs[0].tensor}, std::vector{out});
  pool->kernel = {static_cast<int32_t>(kh), 1};
  pool->stride = {2, 1};
  pool->padding = {1, 0};
  model.layers.push_back(pool);
  Values y(1, oh, w, c);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < w; ++ox) {
      for (uint32_t k = 0; k < c; ++k) {
        int32_t best = std::numeric_limits<int32_t>::min();
        for (uint32_t ky = 0; ky < kh; ++ky) {
          const int64_t iy = int64_t{oy} * 2 + ky - 1;
          if (iy >= 0 && iy < h) best = std::max(best, x.at(0, static_cast<uint32_t>(iy), ox, k));
        }
        y.at(0, oy, ox, k) = best;
      }
    }
  }
  Output(model, {out, std::move(y)});
  ConvGeometry conv;
  conv.groups = c;
  Output(model, Convolution(model, "dws2", Of(model.inputs[0]), c, conv, 6, 4, 51));
  return model;
}

// One 3 x 3 convolution of dilation `dilation` over a `side` x `side` x `channels` input into 16
// channels, with padding `pad`.
RoadModel DilatedConv(int32_t pad, int32_t dilation = 2, uint32_t side = 32, uint32_t channels = 16) {
  RoadModel model;
  model.inputs.push_back(Input("data", side, side, channels, 4, 19));
  ConvGeometry g;
  g.dilation = dilation;
  g.pad = pad;
  Output(model, Convolution(model, "conv1", Of(model.inputs[0]), 16, g, 6, 4, 20));
  return model;
}

// An input of `rows` x `depth` times a `depth` x `columns` matrix: a constant of shift 6 with small
// values, or a second input of shift 4. Each output element is the sum of its row of A by its
// column of B, shifted right from the shift of the product (A's plus B's) to the output's, rounding
// half up, and saturated.
RoadModel MatrixProduct(bool constant_b, uint32_t rows = 7, uint32_t depth = 9, uint32_t columns = 5) {
  RoadModel model;
  model.inputs.push_back(Input("a", 1, rows, depth, 4, 52));
  std::shared_ptr<qxir::Tensor> b;
  std::vector<int32_t> bv;
  if (constant_b) {
    b = std::make_shared<qxir::Tensor>("gemm_b", std::vector<uint32_t>{1, 1, depth, columns}, qxir::Tensor::INT8);
    b->shift = {6};
    bv = SmallIntegers(size_t{depth} * columns, -20, 20, 53);
    for (int32_t v : bv) b->data.push_back(static_cast<int8_t>(v));
  } else {
    model.inputs.push_back(Input("b", 1, depth, columns, 4, 54));
    b = model.inputs[1].tensor;
    bv = model.inputs[1].values.data;
  }
  // Taken once every input is in: a second input may move the first.
  const Values& a = model.inputs[0].values;
  const int out_shift = constant_b ? 2 : 0;
  auto out = Feature("gemm_out", {1, 1, rows, columns}, out_shift);
  auto gemm = std::make_shared<qxir::GemmLayer>("gemm", std::vector{model.inputs[0].tensor, b}, std::vector{out});
  gemm->alpha_ = 1;
  gemm->beta_ = 0;
  model.layers.push_back(gemm);
  const int right = 4 + b->shift.at(0) - out_shift;
  Values y(1, 1, rows, columns);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      int64_t acc = int64_t{1} << (right - 1);
      for (uint32_t k = 0; k < depth; ++k) acc += int64_t{a.at(0, 0, r, k)} * bv[size_t{k} * columns + c];
      y.at(0, 0, r, c) = Saturate(acc >> right, out->element_type);
    }
  }
  Output(model, {out, std::move(y)});
  return model;
}

// A 3 x 3 morphological dilation of a one-channel `h` x 9 input into the model output; its values
// are left to the reference evaluation.
RoadModel OneChannelDilation(uint32_t h) {
  RoadModel model;
  model.inputs.push_back(Input("data", h, 9, 1, 4, 61));
  auto out = Feature("dilate_out", {1, h, 9, 1}, 4);
  auto dilate = std::make_shared<qxir::DilateLayer>("dilate", std::vector{model.inputs[0].tensor}, std::vector{out});
  dilate->kernel = {3, 3};
  dilate->element_type_ = "int8";
  out->is_model_output = true;
  model.layers.push_back(dilate);
  return model;
}

std::vector<RoadCase> MakeCases() {
  const std::vector<const char*> both = {"velna", "velna2"};
  const std::vector<const char*> levels = {"-O0", "-O3"};
  return {
      {"conv3x3_c16_126", [] { return Conv3x3(126); }, both, levels, {}, ""},
      {"conv3x3_c16_127", [] { return Conv3x3(127); }, both, levels, {}, ""},
      {"add_of_convs_c1024", [] { return WideAdd(1024); }, both, levels, {}, ""},
      // An int32 output takes the sum, shifted right by the output shift, and no output scale.
      {"conv1x1_int32_output", [] { return Int32Conv(1, 10); }, both, levels, {}, ""},
      {"conv3x3_int32_output_shifted", [] { return Int32Conv(3, 7); }, both, levels, {}, ""},
      {"conv3x3_c16_rounding", [] { return Conv3x3(16, true); }, both, levels, {}, ""},
      // A tile reads at most 2048 columns, its window's reach included: 4088 columns in two tiles of
      // 2048 outputs read 2049 at stride 1 and 4097 at stride 2.
      {"conv3x3_3x4088x8", [] { return WideConv3x3(3, 4088, 1); }, both, levels, {}, ""},
      {"conv3x3_s2_3x4088x8", [] { return WideConv3x3(3, 4088, 2); }, both, levels, {}, ""},
      // A depthwise convolution reads its map reordered to 16W16C by the resizer, which takes a
      // map whose channel step passes its 9 bits 4 channels at a time, and a 16W16C output is not
      // written so: the reorder's tiles are cut to the regions it reads, well inside the bound.
      {"dwconv3x3_3x4096x8", [] { return WideConv3x3(3, 4096, 1, 8); }, both, levels, {}, ""},
      {"conv3x3_dilation2_pad2", [] { return DilatedConv(2); }, both, levels, {}, ""},
      {"conv3x3_dilation2_pad0", [] { return DilatedConv(0); }, both, levels, {}, ""},
      // The model check leaves every dilation to the compile, which gives the values of these.
      // Dilation 4 runs as 16 phases; at -O3 the layer-group search over them takes seconds.
      {"conv3x3_dilation3_pad3_12x12x8", [] { return DilatedConv(3, 3, 12, 8); }, both, {"-O0"}, {}, ""},
      {"conv3x3_dilation4_pad4_12x12x8", [] { return DilatedConv(4, 4, 12, 8); }, both, {"-O0"}, {}, ""},
      // A one-channel image whose height is a multiple of 4 is dilated in four stacked bands, which
      // neither the NCHW output nor the accelerator's own layout takes.
      {"dilate_one_channel_16_rows_nchw",
       [] { return OneChannelDilation(16); },
       both,
       levels,
       {"--output-layout", "NCHW"},
       "unsupported model: Layer \"dilate\" (DILATE): a dilation of a one-channel image of 16 rows into a model "
       "output in the NCHW layout is not supported on the first generation"},
      {"dilate_one_channel_16_rows_tnx_raw",
       [] { return OneChannelDilation(16); },
       both,
       levels,
       {"--output-layout", "TNX_RAW"},
       "unsupported model: Layer \"dilate\" (DILATE): a dilation of a one-channel image of 16 rows into a model "
       "output in the TNX_RAW layout is not supported on the first generation"},
      // Slopes below 1 whose difference from 1 needs more than a byte: 0.1 (102 / 2^10) on every
      // channel, and per channel next to slopes of 1 and above.
      {"leaky_relu_slope_one_tenth", [] { return LeakyReluInput(16, 16, 16, {102}, {10}); }, both, levels, {}, ""},
      {"leaky_relu_mixed_slopes",
       [] {
         return LeakyReluInput(9, 7, 8, {102, 77, 1024, 1500, 127, 0, 64, 3000}, {10, 9, 10, 10, 8, 10, 7, 11});
       },
       both,
       levels,
       {},
       ""},
      // Negative slopes: -0.5 on every channel, and per channel -0.5, -1, -2 and -2.875 next to
      // slopes of 0, 0.5 and above 1; the products of the most negative inputs saturate.
      {"leaky_relu_slope_minus_half", [] { return LeakyReluInput(16, 16, 16, {-64}, {7}); }, both, levels, {}, ""},
      {"leaky_relu_negative_slopes",
       [] {
         return LeakyReluInput(9, 7, 8, {-64, -128, -2, 0, 64, -2944, 300, -1}, {7, 7, 0, 7, 7, 10, 7, 0});
       },
       both,
       levels,
       {},
       ""},
      // velna applies no output scale: a byte reciprocal divides 16 channels exactly, two byte
      // weights over the input and an estimate of the mean divide 3, 5, 100, 189 and 200 (200 on
      // velna2 too, whose output scale does not).
      {"mean_over_16_channels", [] { return MeanOverChannels(5, 6, 16); }, both, levels, {}, ""},
      {"mean_over_3_channels", [] { return MeanOverChannels(9, 11, 3); }, both, levels, {}, ""},
      {"mean_over_5_channels", [] { return MeanOverChannels(7, 9, 5); }, both, levels, {}, ""},
      {"mean_over_100_channels", [] { return MeanOverChannels(16, 16, 100); }, both, levels, {}, ""},
      {"mean_over_189_channels", [] { return MeanOverChannels(3, 7, 189); }, both, levels, {}, ""},
      {"mean_over_200_channels", [] { return MeanOverChannels(4, 5, 200); }, both, levels, {}, ""},
      // No convolution either has divides 255 or 1000 exactly: the 1 x 1 convolution of the byte
      // reciprocal approximates them, 64 / 2^14 for 1 / 255 and 65 / 2^16 for 1 / 1000.
      {"mean_over_255_channels", [] { return MeanOverChannels(2, 3, 255, 64, 14); }, both, levels, {}, ""},
      {"mean_over_1000_channels", [] { return MeanOverChannels(3, 2, 1000, 65, 16); }, {"velna2"}, levels, {}, ""},
      // A mean over H or W is a depthwise kernel spanning the axis: the byte reciprocal for 2, 4
      // and 16, velna2's output scale up to 7, and on velna (on velna2 beyond 7) an estimate
      // joined to the input along the axis and a second kernel one longer for the others. A
      // kernel longer than 7 reads W folded into rows of at most 7 (H after exchanging H and W),
      // with weights of 0 for further copies of the estimate where the rows hold more; 11 and 13
      // entries fold into no kernel.
      {"mean_over_height_2", [] { return MeanAlongAxis(2, 9, 5, 1); }, both, levels, {}, ""},
      {"mean_over_height_3", [] { return MeanAlongAxis(3, 7, 7, 1); }, both, levels, {}, ""},
      {"mean_over_height_5", [] { return MeanAlongAxis(5, 6, 3, 1); }, both, levels, {}, ""},
      {"mean_over_height_6", [] { return MeanAlongAxis(6, 4, 17, 1); }, both, levels, {}, ""},
      {"mean_over_width_4", [] { return MeanAlongAxis(5, 4, 9, 2); }, both, levels, {}, ""},
      {"mean_over_width_3", [] { return MeanAlongAxis(6, 3, 5, 2); }, both, levels, {}, ""},
      {"mean_over_width_5", [] { return MeanAlongAxis(7, 5, 33, 2); }, both, levels, {}, ""},
      {"mean_over_width_7", [] { return MeanAlongAxis(3, 7, 11, 2); }, both, levels, {}, ""},
      {"mean_over_width_9", [] { return MeanAlongAxis(7, 9, 5, 2); }, both, levels, {}, ""},
      {"mean_over_width_12", [] { return MeanAlongAxis(4, 12, 3, 2); }, both, levels, {}, ""},
      {"mean_over_width_16", [] { return MeanAlongAxis(3, 16, 7, 2); }, both, levels, {}, ""},
      {"mean_over_width_42", [] { return MeanAlongAxis(2, 42, 5, 2); }, both, levels, {}, ""},
      {"mean_over_height_7", [] { return MeanAlongAxis(7, 9, 5, 1); }, both, levels, {}, ""},
      // The input's two readers keep the mean over H between exchanges of H and W: it leaves one
      // column of W pixels that the exchange back makes the output's row.
      {"means_over_height_and_width_10x9x3", [] { return TwoMeansOfInput(10, 9, 3); }, both, levels, {}, ""},
      {"mean_over_height_12", [] { return MeanAlongAxis(12, 3, 5, 1); }, both, levels, {}, ""},
      // A mean over H reads each row as one pixel of W blocks of 32 channels, the padding channels
      // among them: 6 x 40 as 384 channels, folded into 2 rows of 7 with the estimate's padded
      // kernel writing the row below them; 3 x 1000 as 3072; 24 rows fold into rows of 6, which
      // join copies of the estimate; 8, which the byte reciprocal divides, takes one kernel. Rows
      // of more padding channels than values (12 rows of 3 x 5) keep the exchanges.
      {"mean_over_height_14_of_6x40", [] { return MeanAlongAxis(14, 6, 40, 1); }, both, levels, {}, ""},
      {"mean_over_height_14_of_3x1000", [] { return MeanAlongAxis(14, 3, 1000, 1); }, both, levels, {}, ""},
      {"mean_over_height_24_of_2x33", [] { return MeanAlongAxis(24, 2, 33, 1); }, both, levels, {}, ""},
      {"mean_over_height_8_of_5x20", [] { return MeanAlongAxis(8, 5, 20, 1); }, both, levels, {}, ""},
      {"mean_over_width_11",
       [] { return MeanAlongAxis(3, 11, 5, 2); },
       {"velna"},
       levels,
       {},
       "unsupported model: layer \"mean\": a mean over W is not exact on velna: its 11 entries fit no kernel it runs: "
       "7 "
       "on a side, or 7 x 7 over the axis folded into rows"},
      {"mean_over_height_13",
       [] { return MeanAlongAxis(13, 3, 5, 1); },
       {"velna2"},
       levels,
       {},
       "unsupported model: layer \"mean\": a mean over H is not exact on velna2: its 13 entries fit no kernel it runs: "
       "7 on a side, or 7 x 7 over the axis folded into rows"},
      {"smean_over_5_channels", [] { return ScaledMeanInput(7, 9, 5, 3); }, {"velna2"}, levels, {}, ""},
      {"smean_over_height_7", [] { return ScaledMeanInput(7, 9, 16, 1); }, {"velna2"}, levels, {}, ""},
      // The post-process truncates after the output scale: a rounding whose half unit is a whole
      // number of units before the scale goes into the bias (scales dividing 2^(shift - 1)); any
      // other takes the convolution's accumulator to the CPU, which scales and rounds it.
      {"sconv_rounding_scales_dividing_half",
       [] {
         return RoundingScaledConv(7, 9, {1, 2, 4, 8, 16, 32, 1, 64}, {4, 4, 5, 6, 8, 7, 1, 9});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sconv_rounding_scales_28_41_20000",
       [] {
         return RoundingScaledConv(7, 9, {28, 41, 20000, 3, 1, 13, 90, 32767}, {6, 6, 15, 2, 4, 5, 7, 20});
       },
       {"velna2"},
       levels,
       {},
       ""},
      // Accumulators past 16 bits where scale 3 with shift 12 (or 1 with shift 10) is not yet
      // saturated: the layer's 16-bit intermediate caps them, and so does a first CPU stage.
      {"sconv_rounding_accumulator_past_16_bits",
       [] {
         return RoundingScaledConv(7, 9, {3, 1, 28, 5}, {12, 10, 6, 13}, 0, 127);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sconv_rounding_depthwise_scales_28_41",
       [] {
         return RoundingScaledConv(7, 9, {28, 41, 20000, 3, 1, 13, 90, 5}, {6, 6, 15, 2, 4, 5, 7, 3}, 3, 20, 8);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sconv_rounding_depthwise_scales_dividing_half",
       [] {
         return RoundingScaledConv(7, 9, {1, 2, 4, 8, 16, 32, 1, 64}, {4, 4, 5, 6, 8, 7, 1, 9}, 3, 20, 8);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sadd_rounding_scales_28_to_119",
       [] {
         return RoundingScaledSum(8, 8, {28, 41, 54, 67, 80, 93, 106, 119}, {14, 27, 40, 53, 66, 79, 92, 105});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sadd_rounding_scales_dividing_half",
       [] {
         return RoundingScaledSum(5, 7, {1, 2, 4, 8, 16, 32, 1, 2}, {1, 3, 5, 7, 9, 11, 13, 15});
       },
       {"velna2"},
       levels,
       {},
       ""},
      // Scale-quantised depthwise convolutions into int32 whose stride is their kernel's side.
      {"sdwconv_int32_2x2_s2", [] { return ScaledDepthwiseInt32(8, 10, 8, 2, 2); }, {"velna2"}, levels, {}, ""},
      {"sdwconv_int32_3x3_s3", [] { return ScaledDepthwiseInt32(9, 12, 8, 3, 3); }, {"velna2"}, levels, {}, ""},
      {"sdwconv_int32_4x4_s4", [] { return ScaledDepthwiseInt32(8, 12, 8, 4, 4); }, {"velna2"}, levels, {}, ""},
      {"sdwconv_int32_3x3_s1", [] { return ScaledDepthwiseInt32(9, 12, 8, 3, 1); }, {"velna2"}, levels, {}, ""},
      // A product of two feature maps runs as one flattened depthwise convolution, whose
      // post-process has one output scale and shift for the whole layer.
      {"smul_one_scale_13x1x8", [] { return ScaledProduct(13, 1, 8, {40}, {6}); }, {"velna2"}, levels, {}, ""},
      // A rounding product whose scales do not divide half an output unit is scaled and rounded on
      // the CPU, one scale per channel or not.
      {"smul_rounding_scale_41", [] { return ScaledProduct(13, 1, 8, {41}, {6}, true); }, {"velna2"}, levels, {}, ""},
      {"smul_rounding_per_channel_scales",
       [] {
         return ScaledProduct(7, 9, 8, {1, 14, 27, 40, 53, 66, 79, 92}, {4, 5, 6, 7, 8, 9, 10, 11}, true);
       },
       {"velna2"},
       levels,
       {},
       ""},
      // Operands that broadcast to the output: both (rows against columns, a column against a
      // plane, the last also truncating or with a scale that divides half an output unit), or one
      // (a pixel's channels or a plane of one channel against a map).
      {"smul_truncating_column_by_plane",
       [] {
         return ScaledBroadcastProduct(5, 7, 8, {5, 1, 8}, {5, 7, 1}, 41, 6, false);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_column_by_plane_scale_4",
       [] {
         return ScaledBroadcastProduct(5, 7, 8, {5, 1, 8}, {5, 7, 1}, 4, 6);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_map_by_plane",
       [] {
         return ScaledBroadcastProduct(5, 7, 8, {5, 7, 8}, {5, 7, 1}, 41, 6);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_truncating_map_by_plane",
       [] {
         return ScaledBroadcastProduct(5, 7, 8, {5, 7, 8}, {5, 7, 1}, 41, 6, false);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_rows_by_columns",
       [] {
         return ScaledBroadcastProduct(6, 9, 8, {6, 1, 8}, {1, 9, 8}, 41, 6);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_map_by_pixel",
       [] {
         return ScaledBroadcastProduct(5, 7, 16, {5, 7, 16}, {1, 1, 16}, 41, 6);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_column_by_plane",
       [] {
         return ScaledBroadcastProduct(5, 7, 8, {5, 1, 8}, {5, 7, 1}, 41, 6);
       },
       {"velna2"},
       levels,
       {},
       ""},
      // A rounding scale-quantised sum whose second operand broadcasts: a row, a column, a pixel.
      {"sadd_rounding_map_and_row",
       [] {
         return RoundingScaledSum(6, 9, {41, 28, 54, 67}, {14, 27, 40, 53}, {1, 0});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sadd_rounding_map_and_column",
       [] {
         return RoundingScaledSum(6, 9, {41, 28, 54, 67}, {14, 27, 40, 53}, {0, 1});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"sadd_rounding_map_and_pixel",
       [] {
         return RoundingScaledSum(6, 9, {41, 28, 54, 67}, {14, 27, 40, 53}, {1, 1});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_rounding_scales_dividing_half",
       [] { return ScaledProduct(13, 1, 8, {4}, {6}, true); },
       {"velna2"},
       levels,
       {},
       ""},
      // A square of a model input, its scales per channel or rounding, on the CPU.
      {"smul_square_per_channel_scales",
       [] {
         return ScaledProduct(6, 5, 8, {1, 14, 27, 40, 53, 66, 79, 92}, {4, 4, 4, 4, 4, 4, 4, 4}, false, true);
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_square_rounding_scale_41",
       [] { return ScaledProduct(6, 5, 8, {41}, {6}, true, true); },
       {"velna2"},
       levels,
       {},
       ""},
      {"smul_per_channel_scales_13x1x8",
       [] {
         return ScaledProduct(13, 1, 8, {1, 14, 27, 40, 53, 66, 79, 92}, {4, 4, 4, 4, 4, 4, 4, 4});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"concat_inputs_16_16", [] { return Concat(ConcatParts::kInputs, 16); }, both, levels, {}, ""},
      // Parts narrower than a channel block: a concatenation first planned in DDR is copied into
      // an expanded tensor in SRAM, and each part keeps DDR of its own.
      {"concat_inputs_1_1", [] { return Concat(ConcatParts::kInputs, 1); }, both, levels, {}, ""},
      {"concat_inputs_2_2", [] { return Concat(ConcatParts::kInputs, 2); }, both, levels, {}, ""},
      {"concat_input_conv_2_2", [] { return Concat(ConcatParts::kInputAndConv, 2); }, both, levels, {}, ""},
      {"concat_input_conv_16_16", [] { return Concat(ConcatParts::kInputAndConv, 16); }, both, levels, {}, ""},
      {"concat_convs_16_16", [] { return Concat(ConcatParts::kConvs, 16); }, both, levels, {}, ""},
      {"concat_convs_32_32", [] { return Concat(ConcatParts::kConvs, 32); }, both, levels, {}, ""},
      {"concat_h_16_12", [] { return ConcatInputs(1, 12); }, both, levels, {}, ""},
      {"concat_w_16_12", [] { return ConcatInputs(2, 12); }, both, levels, {}, ""},
      {"concat_c_16_20", [] { return ConcatInputs(3, 20); }, both, levels, {}, ""},
      {"pad_c1_32", [] { return PadInput(32, 1, 1, 1, 1, 1, 0); }, both, levels, {}, ""},
      {"pad_c16_constant5", [] { return PadInput(16, 16, 2, 3, 1, 2, 5); }, both, levels, {}, ""},
      // Edge pads: the block where the left padding meets the data, the one where the data meets
      // the right padding, both in one block of a narrow map, and the corners repeat the nearest
      // element of the input.
      {"pad_edge_c16_15_after", [] { return PadInput(15, 16, 0, 0, 1, 1, 0, true); }, both, levels, {}, ""},
      {"pad_edge_c16_16", [] { return PadInput(16, 16, 2, 3, 1, 2, 0, true); }, both, levels, {}, ""},
      {"pad_edge_c16_20_wide", [] { return PadInput(20, 16, 9, 10, 3, 11, 0, true); }, both, levels, {}, ""},
      {"pad_edge_c16_5_one_block", [] { return PadInput(5, 16, 1, 1, 2, 2, 0, true); }, both, levels, {}, ""},
      {"pad_edge_c16_6_two_blocks", [] { return PadInput(6, 16, 1, 1, 1, 9, 0, true); }, both, levels, {}, ""},
      // A one-channel edge pad: on velna2 its compile once stopped with an internal error
      // ("transposed tensor must be model input/output").
      {"pad_edge_c1_13", [] { return PadInput(13, 1, 1, 1, 1, 1, 0, true); }, both, levels, {}, ""},
      {"pad_c16_constant_wide", [] { return PadInput(20, 16, 9, 10, 3, 11, -7); }, both, levels, {}, ""},
      {"pad_c8_5x5_minus128", [] { return PadInput(5, 8, 2, 2, 2, 2, -128); }, both, levels, {}, ""},
      // A 3 x 3 window of stride 1 without padding still becomes an upscaling by two and windows
      // of stride 2: the last upscaled row and column sample past the map, where a maximum sees
      // only padding.
      {"maxpool3x3_s1_pad0_16x16x16",
       [] {
         return MaxPoolInput(16, 16, 16, PoolGeometry{3, 1, 0});
       },
       both,
       levels,
       {},
       ""},
      // Over a wide map the upscaled input is twice as wide as the windows' output: the pooling's
      // tiles are cut to the 2048 columns its 11-bit fields read, the upscaling's to the columns
      // its first output (half a column before the map) reads. An NCHW output is reordered by
      // stride-2 convolutions whose inputs are cut the same way, however narrow their outputs.
      {"maxpool3x3_s1_3x1024x8_nchw",
       [] {
         return MaxPoolInput(3, 1024, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {"--output-layout", "NCHW"},
       ""},
      {"maxpool3x3_s1_3x2048x8",
       [] {
         return MaxPoolInput(3, 2048, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_3x3000x8_nchw",
       [] {
         return MaxPoolInput(3, 3000, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {"--output-layout", "NCHW"},
       ""},
      {"maxpool2x2_s2_3x3000x8_nchw",
       [] {
         return MaxPoolInput(3, 3000, 8, PoolGeometry{2, 2, 0});
       },
       both,
       levels,
       {"--output-layout", "NCHW"},
       ""},
      // A map more than 511 blocks of 8 columns wide has a channel step the 9 bits of every
      // instruction addressing it cannot hold: the padded map and the pooling's output stay whole
      // in SRAM for the next group only up to that width, else they go tile by tile. Padded by a
      // column on each side, a map of 4088 columns is already 512 blocks wide.
      {"maxpool3x3_s1_3x4088x8",
       [] {
         return MaxPoolInput(3, 4088, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_3x5000x8",
       [] {
         return MaxPoolInput(3, 5000, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      // Windows of stride 3 run at stride 1 and are picked by the resizer from their map of 4498
      // columns, whose tiles are cut to the regions the resizer reads.
      {"maxpool3x3_s3_3x4500x8",
       [] {
         return MaxPoolInput(3, 4500, 8, PoolGeometry{3, 3, 0});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_3x8192x8",
       [] {
         return MaxPoolInput(3, 8192, 8, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      // Windows of stride 2 rounded up over an odd map: the input gets a last row and column
      // that take no part in the maximum, and so does their corner.
      {"maxpool2x2_s2_ceil_15x15x16",
       [] {
         return MaxPoolInput(15, 15, 16, PoolGeometry{2, 2, 0, true});
       },
       both,
       levels,
       {},
       ""},
      // Windows of stride 3 over a map 7 columns wide: searched at -O2 and -O3 on velna, the edge
      // pad in front of the pooling is cut into tiles whose view ends inside its first block, where
      // the data goes on past the view and no right padding follows.
      {"maxpool3x3_s3_9x7x16",
       [] {
         return MaxPoolInput(9, 7, 16, PoolGeometry{3, 3, 0});
       },
       both,
       {"-O0", "-O1", "-O2", "-O3"},
       {},
       ""},
      {"maxpool3x3_s1_pad1_16x16x16",
       [] {
         return MaxPoolInput(16, 16, 16, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      // The forms that stand for a 3 x 3 window of stride 1: the map of an inception network's
      // pooling branch, an odd side, and the shifts 0 and 7.
      {"maxpool3x3_s1_pad1_14x14x480",
       [] {
         return MaxPoolInput(14, 14, 480, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      // The phases of stride 2 that stand for it over inception-sized maps: 528 channels, whose
      // group cuts the unfolding of the phases into tiles of channels (children of the output at
      // -O3, written parts of the whole output at -O1 and -O2), and the 28 x 28 map of 192.
      {"maxpool3x3_s1_pad1_14x14x528",
       [] {
         return MaxPoolInput(14, 14, 528, PoolGeometry{3, 1, 1});
       },
       both,
       {"-O0", "-O1", "-O2", "-O3"},
       {},
       ""},
      {"maxpool3x3_s1_pad1_28x28x192",
       [] {
         return MaxPoolInput(28, 28, 192, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_pad1_7x7x64",
       [] {
         return MaxPoolInput(7, 7, 64, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_pad1_13x11x16_shift0",
       [] {
         return MaxPoolInput(13, 11, 16, PoolGeometry{3, 1, 1}, 0);
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_pad1_9x9x32_shift7",
       [] {
         return MaxPoolInput(9, 9, 32, PoolGeometry{3, 1, 1}, 7);
       },
       both,
       levels,
       {},
       ""},
      // A 3 x 3 window of stride 1 over a map too large for one tile: each tile's first row takes
      // the maximum over the last rows of the tile before it.
      {"maxpool3x3_s1_pad1_128x128x16",
       [] {
         return MaxPoolInput(128, 128, 16, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s1_pad1_200x200x32",
       [] {
         return MaxPoolInput(200, 200, 32, PoolGeometry{3, 1, 1});
       },
       both,
       levels,
       {},
       ""},
      // A 3 x 3 window of stride 2 over a map too large for one tile, as a network's stem pools.
      {"maxpool3x3_s2_pad1_224x224x64",
       [] {
         return MaxPoolInput(224, 224, 64, PoolGeometry{3, 2, 1});
       },
       both,
       levels,
       {},
       ""},
      {"maxpool3x3_s2_pad1_113x97x24",
       [] {
         return MaxPoolInput(113, 97, 24, PoolGeometry{3, 2, 1});
       },
       both,
       levels,
       {},
       ""},
      // At -O3 the stem is cut into H tiles, each keeping the rows the next tile's depthwise
      // convolutions read again, and its narrower tensors share slices with wider ones (the
      // first convolution's with the pointwise output of twice its width): tensors roll through
      // shared slices at one speed only when the narrower take the width their allocation gave.
      {"depthwise_stem_224", [] { return DepthwiseStem(224); }, both, levels, {}, ""},
      // The first generation clips a ReLU6 by the saturation of the convolution that writes its
      // input, that convolution's bias raised so that 127 stands for the bound, and a 1 x 1 group
      // convolution that lowers the values back and rectifies them: in groups of 16 channels where
      // they divide the channels (whole blocks of the layout the depthwise convolution reads), of
      // 24 on velna2 where they do not, and in a 1 x 3 window's centre column where no 1 x 1 group
      // divides them. A depthwise convolution takes no sum-in for the part of a bias past velna's
      // 8-bit mantissa: where its raised bias leaves that encoding it keeps its own, and two unit
      // convolutions after it clip the values.
      {"inverted_residual_x6_96", [] { return InvertedResidual(6, 10, 96); }, both, levels, {}, ""},
      {"inverted_residual_x4_5_72", [] { return InvertedResidual(5, 9, 72); }, both, levels, {}, ""},
      {"inverted_residual_x2_5_40", [] { return InvertedResidual(7, 6, 40); }, both, levels, {}, ""},
      // A group of a 1 x 1 convolution is a convolution of its own, which reads at least 12
      // channels on velna2 (8 on velna) in whole 4-channel blocks: groups of 16 or 20 run as they
      // are, groups of 4 are merged up to that.
      {"group_conv1x1_4x16", [] { return GroupedPointwise(5, 9, 4, 16); }, both, levels, {}, ""},
      {"group_conv1x1_3x20", [] { return GroupedPointwise(6, 7, 3, 20); }, both, levels, {}, ""},
      {"group_conv1x1_8x4", [] { return GroupedPointwise(4, 10, 8, 4); }, both, levels, {}, ""},
      // On velna2 the pooling's upscaled input fills more than one slice group, and the resize that
      // picks the pooled rows reads the SRAM right after its own output range.
      {"maxpool3x1_s2x1_11x10x64_beside_dws",
       [] { return TallMaxPoolBesideDepthwise(11, 10, 64, 3); },
       both,
       levels,
       {},
       ""},
      // A 5 x 5 window of stride 2 over an odd, unaligned map: its last resize ends past the first
      // block of its range.
      {"maxpool5x5_s2_199x70x53_velna2",
       [] {
         return MaxPoolInput(199, 70, 53, PoolGeometry{5, 2, 2});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"maxpool5x5_s2_199x70x53_velna",
       [] {
         return MaxPoolInput(199, 70, 53, PoolGeometry{5, 2, 2});
       },
       {"velna"},
       {"-O0"},
       {},
       ""},
      // A global average over a map three columns wide has a 3-wide kernel, yet one output column:
      // no tile of it starts inside the map.
      {"global_avgpool_13x3x1", [] { return GlobalAveragePoolInput(13, 3, 1); }, both, levels, {}, ""},
      // A global average over a single row of 8 pixels becomes a fully connected convolution over
      // a fetch of the row, which must fill the convolution unit's channel lanes.
      {"global_avgpool_1x8x2", [] { return GlobalAveragePoolInput(1, 8, 2); }, both, levels, {}, ""},
      {"global_avgpool_1x8x16", [] { return GlobalAveragePoolInput(1, 8, 16); }, both, levels, {}, ""},
      {"global_avgpool_2x8x4", [] { return GlobalAveragePoolInput(2, 8, 4); }, both, levels, {}, ""},
      // Maps larger than one pooling window, at a shift that keeps their reciprocals above 0.
      {"global_avgpool_33x33x8", [] { return GlobalAveragePoolInput(33, 33, 8, 12); }, both, levels, {}, ""},
      {"global_avgpool_20x56x20", [] { return GlobalAveragePoolInput(20, 56, 20, 12); }, both, levels, {}, ""},
      // A closing fully connected layer of 1.28 MB of weights, loaded in pieces that the SRAM
      // holds twice at -O3, so that each piece loads while the products of the one before run.
      {"classifier_tail_7x7_1280x1000", [] { return ClassifierTail(7, 1280, 1000); }, both, levels, {}, ""},
      // Maps of more positions than velna's 4096 and velna2's 8192, which the convolution that
      // averages them reads eight columns at a time.
      {"global_avgpool_8x520x3", [] { return GlobalAveragePoolInput(8, 520, 3, 15); }, both, levels, {}, ""},
      {"global_avgpool_520x8x3", [] { return GlobalAveragePoolInput(520, 8, 3, 15); }, both, levels, {}, ""},
      {"global_avgpool_16x520x3", [] { return GlobalAveragePoolInput(16, 520, 3, 15); }, {"velna2"}, levels, {}, ""},
      // The widest row the map's one fetch reads, 511 groups of 8 columns, and one column more.
      {"global_avgpool_1x4088x3", [] { return GlobalAveragePoolInput(1, 4088, 3, 15); }, both, levels, {}, ""},
      {"global_avgpool_1x4089x3",
       [] { return GlobalAveragePoolInput(1, 4089, 3, 15); },
       both,
       {"-O0"},
       {},
       "by a convolution that reads the map in rows of at most 4088 columns"},
      // Past 4 channels a depthwise convolution reorders the map for the fetch, in tiles of at most
      // the 2048 columns a convolution reads, its window's extra column included: two tiles of a
      // row of 4064 columns, three of 4072, however many channels the tiles hold.
      {"global_avgpool_1x4064x16", [] { return GlobalAveragePoolInput(1, 4064, 16, 15); }, both, levels, {}, ""},
      {"global_avgpool_1x4072x16", [] { return GlobalAveragePoolInput(1, 4072, 16, 15); }, both, levels, {}, ""},
      {"global_avgpool_1x4072x56", [] { return GlobalAveragePoolInput(1, 4072, 56, 15); }, both, levels, {}, ""},
      {"global_avgpool_1x4072x96", [] { return GlobalAveragePoolInput(1, 4072, 96, 15); }, both, levels, {}, ""},
      // The reordered rows are whole groups of 16 columns, which the fetch steps over 4 channels at
      // a time in at most 511 groups of 8: 4080 columns, and one more is refused.
      {"global_avgpool_1x4080x16", [] { return GlobalAveragePoolInput(1, 4080, 16, 15); }, both, levels, {}, ""},
      {"global_avgpool_1x4081x16",
       [] { return GlobalAveragePoolInput(1, 4081, 16, 15); },
       both,
       {"-O0"},
       {},
       "which moves a map of more than 4 channels to its averaging convolution 4 channels at a time"},
      // The largest square map whose reciprocal at shift 9 is above 0, and the next one, whose
      // reciprocal is 0: it would average to 0 everywhere.
      {"global_avgpool_22x22x8", [] { return GlobalAveragePoolInput(22, 22, 8); }, both, levels, {}, ""},
      // Over at most 7 x 7 the averaging depthwise convolution writes int8 or int32 averages, or the
      // int32 products of the sums and the multiplier, whose real values a float32 output holds;
      // over a map that the pooling unit would average, or of one pixel, too (an int32 output of
      // those was refused, a float32 one ended the compile with no shift for it). No unit writes uint16 or
      // int4 features: the check refuses them (they once ended the compile in an internal error of
      // the layout choice, and in an uncaught std::out_of_range of the model's first estimate).
      {"global_avgpool_7x7x8_float32",
       [] { return GlobalAveragePoolInput(7, 7, 8, 9, qxir::Tensor::F32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_3x5x5_float32",
       [] { return GlobalAveragePoolInput(3, 5, 5, 9, qxir::Tensor::F32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_2x2x16_float32",
       [] { return GlobalAveragePoolInput(2, 2, 16, 9, qxir::Tensor::F32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_1x1x3_float32",
       [] { return GlobalAveragePoolInput(1, 1, 3, 6, qxir::Tensor::F32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_2x2x16_int32",
       [] { return GlobalAveragePoolInput(2, 2, 16, 9, qxir::Tensor::INT32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_1x1x3_int32",
       [] { return GlobalAveragePoolInput(1, 1, 3, 9, qxir::Tensor::INT32); },
       both,
       levels,
       {},
       ""},
      {"global_avgpool_7x7x8_uint16",
       [] { return GlobalAveragePoolInput(7, 7, 8, 9, qxir::Tensor::UINT16); },
       both,
       levels,
       {},
       "unsupported model: layer \"gap\": a global average pooling over 7 x 7 positions with a uint16 output "
       "(\"gap_out\") is not supported on the first generation, which averages a map of at most 7 x 7 into int8, "
       "int32 or float32 results (a scale-quantised one into int8 or int32): give the output one of those types (int8 "
       "for the average itself)"},
      {"global_avgpool_3x5x5_int4",
       [] { return GlobalAveragePoolInput(3, 5, 5, 9, qxir::Tensor::INT4); },
       both,
       levels,
       {},
       "with an int4 output (\"gap_out\") is not supported on the first generation, which averages a map of at "
       "most 7 x 7 into int8, int32 or float32 results"},
      {"global_avgpool_14x14x8_int4",
       [] { return GlobalAveragePoolInput(14, 14, 8, 9, qxir::Tensor::INT4); },
       both,
       {"-O0"},
       {},
       "unsupported model: layer \"gap\": a global average pooling over 14 x 14 positions with an int4 output is not "
       "supported on the first generation, which averages a map above 7 x 7 into int8 results alone"},
      {"global_avgpool_23x23x8_shift9",
       [] { return GlobalAveragePoolInput(23, 23, 8); },
       both,
       {"-O0"},
       {},
       "unsupported model: layer \"gap\": a global average pooling over 23 x 23 positions at result right shift 9 "
       "is not supported: its average multiplier trunc(2^9 / (23 x 23)) is 0, as for every window above 512 "
       "positions (square windows from 23 x 23 up), so every output would be 0; a result right shift of at least 10 "
       "keeps it above 0"},
      // Rounding sums and differences of operands whose shifts differ by 7, more than the
      // convolution's weights can shift the operand they multiply: the CPU sums them exactly at the
      // finer shift, then rounds once to the output's. A finer minuend; channels finer on either
      // side, which no choice of the multiplied operand can align.
      {"rounded_sub_finer_first_4x5x8",
       [] { return RoundedSumOfInputs(4, 5, 8, {7}, {0}, 0, true); },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_finer_first_3x6x5",
       [] { return RoundedSumOfInputs(3, 6, 5, {9}, {2}, 4, true); },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_mixed_2x3x4",
       [] {
         return RoundedSumOfInputs(2, 3, 4, {7, 0, 6, 1}, {0, 7, 1, 8}, 2, true);
       },
       both,
       levels,
       {},
       ""},
      // A product held whole in int16 and an addend, merged into one multiply-add.
      {"product_plus_addend_truncated",
       [] { return ProductPlusAddend(4, 6, 8, 8, qxir::round_mode_t::FLOOR); },
       both,
       levels,
       {},
       ""},
      {"product_plus_addend_rounded",
       [] { return ProductPlusAddend(4, 6, 8, 8, qxir::round_mode_t::ROUND); },
       both,
       levels,
       {},
       ""},
      {"product_plus_finer_addend_rounded",
       [] { return ProductPlusAddend(4, 6, 8, 11, qxir::round_mode_t::ROUND); },
       both,
       levels,
       {},
       ""},
      // Rounding sums and differences whose second operand broadcasts: a row, a column, a pixel's
      // channels, a one-channel plane; shifts the convolution aligns and ones it does not.
      {"rounded_sub_map_and_row",
       [] {
         return RoundedBroadcastSum(6, 9, 8, {1, 9, 8}, 5, 3, 4, true);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_add_map_and_column",
       [] {
         return RoundedBroadcastSum(6, 9, 8, {6, 1, 8}, 3, 5, 4, false);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_map_and_pixel",
       [] {
         return RoundedBroadcastSum(6, 9, 8, {1, 1, 8}, 9, 1, 3, true);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_add_map_and_plane",
       [] {
         return RoundedBroadcastSum(6, 9, 8, {6, 9, 1}, 5, 3, 4, false);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_add_map_and_one_value",
       [] {
         return RoundedBroadcastSum(5, 7, 8, {1, 1, 1}, 5, 3, 4, false);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_map_and_row_plane",
       [] {
         return RoundedBroadcastSum(5, 7, 8, {1, 7, 1}, 5, 3, 4, true);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_map_and_plane_far",
       [] {
         return RoundedBroadcastSum(5, 7, 8, {5, 7, 1}, 9, 1, 3, true);
       },
       both,
       levels,
       {},
       ""},
      // The first generation rounds down or half up, no other way.
      {"ceiled_add_4x5x8",
       [] { return RoundedSumOfInputs(4, 5, 8, {6}, {3}, 4, false, qxir::Tensor::INT8, qxir::round_mode_t::CEIL); },
       both,
       levels,
       {},
       "unsupported model: layer \"sum\": Other round mode not supported"},
      // 16-bit sums: the one multiply-add truncates, exactly when the finer operand is its product;
      // a rounding one that shifts its result right ends with a message.
      {"truncated_add_int16_finer_second",
       [] { return RoundedSumOfInputs(3, 5, 8, {6}, {9}, 7, false, qxir::Tensor::INT16, qxir::round_mode_t::FLOOR); },
       both,
       levels,
       {},
       ""},
      {"truncated_sub_int16_finer_first",
       [] { return RoundedSumOfInputs(3, 5, 8, {9}, {6}, 5, true, qxir::Tensor::INT16, qxir::round_mode_t::FLOOR); },
       both,
       levels,
       {},
       ""},
      {"rounded_add_int16_unshifted",
       [] { return RoundedSumOfInputs(3, 5, 8, {6}, {9}, 9, false, qxir::Tensor::INT16); },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_int16_3x5x8",
       [] { return RoundedSumOfInputs(3, 5, 8, {9}, {6}, 5, true, qxir::Tensor::INT16); },
       both,
       levels,
       {},
       "unsupported model: layer \"sum\": a rounding subtraction that shifts its result right, of operands too wide "
       "or too far apart in shift for an exact 16-bit sum, is not supported on the first generation"},
      {"rounded_sub_int16_into_int8",
       [] {
         return RoundedSumOfInputs(3, 5, 8, {12}, {9}, 5, true, qxir::Tensor::INT16, qxir::round_mode_t::ROUND, true);
       },
       both,
       levels,
       {},
       ""},
      {"rounded_sub_shifts_9_apart",
       [] { return RoundedSumOfInputs(3, 5, 8, {9}, {0}, 2, true); },
       both,
       levels,
       {},
       ""},
      {"rounded_add_4x5x8", [] { return RoundedSumOfInputs(4, 5, 8, {6}, {3}, 4, false); }, both, levels, {}, ""},
      {"rounded_add_mixed_2x3x4",
       [] {
         return RoundedSumOfInputs(2, 3, 4, {7, 0, 6, 1}, {0, 7, 1, 8}, 2, false);
       },
       both,
       levels,
       {},
       ""},
      // Rounding products: maps of one shape, rows by columns, a column by a one-channel plane,
      // int16 maps.
      {"mul_rounding_maps_6x9x8",
       [] {
         return RoundedProductOfInputs(6, 9, 8, {6, 9, 8}, {6, 9, 8}, 5, 3);
       },
       both,
       levels,
       {},
       ""},
      {"mul_rounding_rows_by_columns",
       [] {
         return RoundedProductOfInputs(6, 9, 8, {6, 1, 8}, {1, 9, 8}, 5, 3);
       },
       both,
       levels,
       {},
       ""},
      {"mul_rounding_column_by_plane",
       [] {
         return RoundedProductOfInputs(5, 7, 8, {5, 1, 8}, {5, 7, 1}, 5, 3);
       },
       both,
       levels,
       {},
       ""},
      {"mul_rounding_int16_5x6x8",
       [] {
         return RoundedProductOfInputs(5, 6, 8, {5, 6, 8}, {5, 6, 8}, 9, 6, qxir::Tensor::INT16);
       },
       both,
       levels,
       {},
       ""},
      // A multiplication of an input by itself; beside it a CPU subtraction of the same input, which
      // keeps the input native in DDR, and the multiplication's load converts it into its layout.
      {"mul_square_9x8x32", [] { return ProductOfInputs(9, 8, 32, 7, true, false); }, both, levels, {}, ""},
      {"mul_square_and_sub_9x8x32", [] { return ProductOfInputs(9, 8, 32, 7, true, true); }, both, levels, {}, ""},
      {"mul_and_sub_9x8x32", [] { return ProductOfInputs(9, 8, 32, 7, false, true); }, both, levels, {}, ""},
      // A window of one pixel that requantises is no copy of its input. Velna applies no output
      // scale.
      {"scaled_global_avgpool_1x1", [] { return OnePixelScaledAverage(true); }, {"velna2"}, levels, {}, ""},
      {"scaled_avgpool_1x1_window_s3", [] { return OnePixelScaledAverage(false); }, {"velna2"}, levels, {}, ""},
      // Velna2 averages a window as a depthwise convolution of weight one (a window over the
      // whole input of more than 7 x 7, as fully connected convolutions) whose bias carries half
      // of the accumulator shift's unit and whose truncating scale stage rounds as the layer does.
      {"scaled_avgpool_2x2_s2_7x9x5",
       [] {
         return ScaledAverage({7, 9, 5, 2, 2, 2, 2, 0, 0, {4}, {1}, {4}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      // A global average that rounds both shifts: the pooling keeps its sum, and the CPU rounds it
      // to the 16-bit intermediate, then scales and rounds that.
      {"scaled_global_avgpool_1x1_rounding",
       [] { return OnePixelScaledAverage(true, true); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_3x3_pad1_9x7x6_per_channel",
       [] {
         return ScaledAverage(
             {9, 7, 6, 3, 3, 1, 1, 1, 1, {1, 2, 4, 8, 16, 32}, {2, 2, 3, 3, 2, 0}, {3, 4, 4, 6, 7, 10}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_7x7x16_rounding",
       [] { return RoundingScaledGlobalAverage(7, 7, 16, 13, 3, 6); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_whole_5x6x16",
       [] {
         return ScaledAverage({5, 6, 16, 5, 6, 1, 1, 0, 0, {4}, {2}, {4}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_whole_9x10x64",
       [] {
         return ScaledAverage({9, 10, 64, 9, 10, 1, 1, 0, 0, {2}, {6}, {2}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_rounding_6x5x64",
       [] {
         return ScaledAverage({6, 5, 64, 6, 5, 1, 1, 0, 0, {4}, {2}, {4}, true, true});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_rounding_12x9x16",
       [] {
         return ScaledAverage({12, 9, 16, 12, 9, 1, 1, 0, 0, {16}, {1}, {8}, true, true});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_floor_6x5x64",
       [] {
         return ScaledAverage({6, 5, 64, 6, 5, 1, 1, 0, 0, {5}, {2}, {4}, true, false});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_2x3_s1x2_11x10x4_scale3",
       [] {
         return ScaledAverage({11, 10, 4, 2, 3, 1, 2, 0, 0, {3}, {3}, {0}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      // Window averages whose scales do not divide half an output unit: the truncating stage that
      // rounds as the layer does where one exists (scale 3 with no output shift, scale 6 with
      // shift 1), and the int32 sum rounded on the CPU where none does (scales 3, 5, 13 and 28).
      {"scaled_avgpool_3x3_s2_pad1_9x11x8_scale13",
       [] {
         return ScaledAverage({9, 11, 8, 3, 3, 2, 2, 1, 1, {13}, {3}, {6}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_2x2_8x6x4_per_channel_scales",
       [] {
         return ScaledAverage({8, 6, 4, 2, 2, 1, 1, 0, 0, {3, 5, 28, 6}, {1, 2, 0, 1}, {2, 4, 6, 1}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_3x3_s2_pad1_7x7x2_scales_6_and_3",
       [] {
         return ScaledAverage({7, 7, 2, 3, 3, 2, 2, 1, 1, {6, 3}, {2, 1}, {1, 0}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_avgpool_1x1_window_scale5",
       [] {
         return ScaledAverage({4, 4, 16, 1, 1, 2, 2, 0, 0, {5}, {0}, {4}});
       },
       {"velna2"},
       levels,
       {},
       ""},
      // Truncating global averages: a 2 x 2 map runs as the window average of its one window, which
      // must not round as a window average's record does.
      {"scaled_global_avgpool_2x2x32_truncating",
       [] { return TruncatingScaledGlobalAverage(2, 2, 32, 1, 0, 4); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_2x2x16_truncating",
       [] { return TruncatingScaledGlobalAverage(2, 2, 16, 7, 1, 5); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_3x5x16_truncating",
       [] { return TruncatingScaledGlobalAverage(3, 5, 16, 7, 1, 5); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_5x3x20_rounding",
       [] { return RoundingScaledGlobalAverage(5, 3, 20, 20000, 2, 16); },
       {"velna2"},
       levels,
       {},
       ""},
      // Rounding global averages over maps wider or taller than 7 whose scales do not divide half
      // an output unit (3, 5, 13, 92): the CPU rounds their exact sum, halved in 2 x 2 windows cut
      // into high and low bytes until one convolution sums each whole (once for 8 x 8, from 10 x
      // 14 padded for 9 x 13, 10 x 10 of 5 channels and 14 x 14; twice from 2 x 20 padded for a
      // single row of 20; three times for 32 x 32 and 56 x 56). A map wider than 56 has no exact
      // form.
      {"scaled_global_avgpool_8x8x16_rounding",
       [] { return RoundingScaledGlobalAverage(8, 8, 16, 3, 2, 2); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_9x13x8_rounding",
       [] { return RoundingScaledGlobalAverage(9, 13, 8, 5, 3, 3); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_14x14x20_rounding",
       [] { return RoundingScaledGlobalAverage(14, 14, 20, 13, 3, 6); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_9x10x64_rounding_scale92",
       [] { return RoundingScaledGlobalAverage(9, 10, 64, 92, 1, 7); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_1x20x8_rounding",
       [] { return RoundingScaledGlobalAverage(1, 20, 8, 5, 2, 3); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_10x10x5_rounding",
       [] { return RoundingScaledGlobalAverage(10, 10, 5, 3, 2, 2); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_32x32x20_rounding",
       [] { return RoundingScaledGlobalAverage(32, 32, 20, 3, 4, 2); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_56x56x8_rounding",
       [] { return RoundingScaledGlobalAverage(56, 56, 8, 3, 5, 2); },
       {"velna2"},
       levels,
       {},
       ""},
      {"scaled_global_avgpool_57x8x4_rounding",
       [] { return RoundingScaledGlobalAverage(57, 8, 4, 3, 5, 2); },
       {"velna2"},
       {"-O0"},
       {},
       "unsupported model: layer \"avg\": a rounding scale-quantised global average over a 57 x 8 map, wider or "
       "taller than 56, is not exact on velna2: its bias words cannot round both of its shifts"},
      {"upsample_2x2", [] { return NearestUpsampleInput(2, 2); }, both, levels, {}, ""},
      {"upsample_4x4", [] { return NearestUpsampleInput(4, 4); }, both, levels, {}, ""},
      // An output of 4096 columns reordered to 16W16C by the resizer, in tiles of what it reads.
      {"upsample_2x2_3x2048x8", [] { return NearestUpsampleInput(2, 2, 3, 2048, 8); }, both, levels, {}, ""},
      // A resize layer reads its map in regions of the resizer's width as well: past 4088 columns a
      // map held whole would have it take 4 channels at a time.
      {"resize_half_4x5000x8", [] { return HalvingResizeInput(4, 5000, 8); }, both, levels, {}, ""},
      {"upsample_2x1",
       [] { return NearestUpsampleInput(2, 1); },
       both,
       levels,
       {},
       "unsupported model: factor of up must be 1x2 or 2x2, not 2x1"},
      {"split_int16",
       [] { return SixteenBitJoin(true); },
       both,
       levels,
       {},
       "unsupported model: layer \"sp\": a concatenation or split of 16-bit elements is not supported"},
      // At -O3 the bottom half is cut from the input in H tiles that start at its middle row,
      // and the input's rows roll through slices the top half's copy shares: the tiles are to
      // start at the input's band, not as far into the slices as the middle row lies.
      {"split_h_104x224x16", [] { return HalvesAlongH(104, 224, 16); }, both, {"-O3"}, {}, ""},
      // A space-to-depth whose output is cut into C tiles: each tile writes the channel blocks
      // its region reaches (all of them, or, at 1100 channels, parts of some) and no others.
      {"stack_neighbor_2x2x520", [] { return StackNeighbours(2, 2, 520); }, both, levels, {}, ""},
      {"stack_neighbor_2x2x1100", [] { return StackNeighbours(2, 2, 1100); }, both, {"-O0"}, {}, ""},
      {"concat_int16",
       [] { return SixteenBitJoin(false); },
       both,
       levels,
       {},
       "unsupported model: layer \"cat\": a concatenation or split of 16-bit elements is not supported"},
      // The second convolution of a minimum reads the first input again, through a copy that must
      // not share the input's slices.
      {"min_8x8x16", [] { return MinOfInputs(8, 8, 16); }, both, levels, {}, ""},
      {"min_7x9x5", [] { return MinOfInputs(7, 9, 5); }, both, levels, {}, ""},
      // A reinterpreting reshape lives in DDR inside its input: its parts share their whole's DDR,
      // and its input is not kept in SRAM after its producer.
      {"conv_reinterpret_conv", [] { return ConvReinterpretConv(7, 9, false); }, both, levels, {}, ""},
      {"input_reinterpret_conv", [] { return ConvReinterpretConv(7, 9, true); }, both, levels, {}, ""},
      // A maximum over H is a pooling of an H x 1 window over its input written twice along W; the
      // doubled copy keeps twice the input's W alignment, and a region of it that ends between the
      // two copies of a column reads that column.
      {"reduce_max_h_8x8x16", [] { return ReduceMaxInput(8, 8, 16, 1); }, both, levels, {}, ""},
      {"reduce_max_h_16x16x16", [] { return ReduceMaxInput(16, 16, 16, 1); }, both, levels, {}, ""},
      {"reduce_max_h_7x9x5", [] { return ReduceMaxInput(7, 9, 5, 1); }, both, levels, {}, ""},
      {"reduce_max_w_8x8x16", [] { return ReduceMaxInput(8, 8, 16, 2); }, both, levels, {}, ""},
      {"reduce_max_w_7x9x5", [] { return ReduceMaxInput(7, 9, 5, 2); }, both, levels, {}, ""},
      // Searched at -O2 and -O3 on velna, the maximum over W cuts the input written twice along H
      // into tiles of 3 rows: a tile that starts on the second copy of a row or ends on the first
      // copy writes that row alone.
      {"reduce_max_w_16x8x64", [] { return ReduceMaxInput(16, 8, 64, 2); }, both, {"-O0", "-O1", "-O2", "-O3"}, {}, ""},
      // 600 channels at -O1: the column doubling of the maximum over H runs in C tiles,
      // whose rows are not adjacent in SRAM when the tile holds only some of the channel blocks.
      {"reduce_max_h_2x2x600", [] { return ReduceMaxInput(2, 2, 600, 1); }, both, {"-O1"}, {}, ""},
      // A maximum over C writes one channel, which a 5 x 5 average pooling reads with its padding.
      {"channel_max_avgpool5x5_pad2_12x10x16",
       [] { return ChannelMaxThenAverage(12, 10, 16, 5, 1, 2); },
       both,
       levels,
       {},
       ""},
      {"channel_max_avgpool5x5_9x11x5", [] { return ChannelMaxThenAverage(9, 11, 5, 5, 1, 0); }, both, levels, {}, ""},
      {"channel_max_avgpool5x5_s2_pad2_31x29x24",
       [] { return ChannelMaxThenAverage(31, 29, 24, 5, 2, 2); },
       both,
       levels,
       {},
       ""},
      // Cut into tiles of rows at -O1 and above, each tile takes the rows it shares with the one
      // before from SRAM: the folded maximum then moves only the tile's new rows, from their own
      // row of the maximum.
      {"channel_max_avgpool5x5_pad2_56x56x64",
       [] { return ChannelMaxThenAverage(56, 56, 64, 5, 1, 2); },
       both,
       {"-O0", "-O1", "-O2", "-O3"},
       {},
       ""},
      // The units run elementwise multiplications alone, and the CPU operator multiply-adds.
      {"abs",
       [] { return ElementwiseInputs<qxir::ElementwiseAbs>("abs", 1); },
       both,
       levels,
       {},
       "unsupported model: layer \"abs\": an elementwise absolute value is not supported on the first generation"},
      {"greater",
       [] { return ElementwiseInputs<qxir::ElementwiseGreater>("gt", 2); },
       both,
       levels,
       {},
       "unsupported model: layer \"gt\": an elementwise comparison is not supported on the first generation"},
      {"bit_xor",
       [] { return ElementwiseInputs<qxir::ElementwiseBitXor>("xor", 2); },
       both,
       levels,
       {},
       "unsupported model: layer \"xor\": an elementwise bitwise operation is not supported on the first generation"},
      {"arith_shift",
       [] { return ElementwiseInputs<qxir::ElementwiseArithShift>("shift", 1); },
       both,
       levels,
       {},
       "unsupported model: layer \"shift\": an elementwise shift is not supported on the first generation"},
      // A matrix product runs as a 1 x 1 convolution whose weights the lowering copies from B
      // into a buffer of its own: whole when B has at most 8 columns, else block column by block
      // column, after zeros where the reduction is shorter than the convolution unit takes.
      {"gemm_feature_by_constant", [] { return MatrixProduct(true); }, both, levels, {}, ""},
      {"gemm_of_two_features", [] { return MatrixProduct(false); }, both, levels, {}, ""},
      {"gemm_of_two_features_5_deep_12_wide", [] { return MatrixProduct(false, 7, 5, 12); }, both, levels, {}, ""},
      {"gemm_feature_by_constant_20x40x20", [] { return MatrixProduct(true, 20, 40, 20); }, both, levels, {}, ""},
      // The two parts of a rolled axis are cut out and joined again, the last positions first.
      {"roll_w_7x9x5", [] { return RollInput(7, 9, 5, {2}, {2}); }, both, levels, {}, ""},
      {"roll_h_and_c_7x9x5",
       [] {
         return RollInput(7, 9, 5, {3, -2}, {1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"roll_w_past_a_turn_16x20x8", [] { return RollInput(16, 20, 8, {23}, {2}); }, both, levels, {}, ""},
      // A larger map, rolled back along H and forward along W.
      {"roll_h_and_w_40x64x24",
       [] {
         return RollInput(40, 64, 24, {-7, 19}, {1, 2});
       },
       both,
       levels,
       {},
       ""},
      {"conv_roll_w_conv", [] { return ConvRollConv({5}, {2}); }, both, levels, {}, ""},
      {"conv_roll_h_and_w_conv",
       [] {
         return ConvRollConv({-1, 4}, {1, 2});
       },
       both,
       levels,
       {},
       ""},
      // An exchange of H and W: each row of the input is read again in NHWC order as a column,
      // and the columns are joined along W.
      {"transpose_hw_7x9x5",
       [] {
         return TransposeInput(7, 9, 5, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_16x20x8",
       [] {
         return TransposeInput(16, 20, 8, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      // One row becomes one column, and one column one row.
      {"transpose_hw_1x9x5",
       [] {
         return TransposeInput(1, 9, 5, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_7x1x5",
       [] {
         return TransposeInput(7, 1, 5, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"conv_transpose_hw_conv", [] { return ConvTransposeConv(); }, both, levels, {}, ""},
      // A computed column exchanged into the row a convolution reads (on velna2 the same bytes
      // read again).
      {"conv_transpose_hw_conv_7x1", [] { return ConvTransposeConv(7, 1, 6); }, both, levels, {}, ""},
      // Exchanges on 2 x 2 blocks of pixels folded into the channels (twice at -O3, once at -O0),
      // each column of blocks read again as a row, the rows joined along H and each block's pixels
      // exchanged by a convolution that permutes its channels: 16 channels folded twice into 256,
      // 20 once into 80 (twice would take 320), 64 once into 256, 6 and 17 widened by zeros to 8
      // and 20 first and narrowed again last at -O3 (kept as they are at -O0), between two
      // convolutions, and a map of 2 x 18 blocks (4 x 36 at -O0) whose rows join in stages of at
      // most four.
      {"transpose_hw_32x24x16_blocks",
       [] {
         return TransposeInput(32, 24, 16, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_12x8x20_blocks",
       [] {
         return TransposeInput(12, 8, 20, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_8x12x64_blocks",
       [] {
         return TransposeInput(8, 12, 64, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_16x16x6_widened_blocks",
       [] {
         return TransposeInput(16, 16, 6, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"transpose_hw_16x12x17_widened_blocks",
       [] {
         return TransposeInput(16, 12, 17, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      {"conv_transpose_hw_conv_16x12x8_blocks", [] { return ConvTransposeConv(16, 12, 8); }, both, levels, {}, ""},
      {"transpose_hw_8x72x16_blocks",
       [] {
         return TransposeInput(8, 72, 16, {0, 2, 1, 3});
       },
       both,
       levels,
       {},
       ""},
      // A model output that copies the model input: a move writes it.
      {"roll_whole_turn_7x9x5", [] { return RollInput(7, 9, 5, {9}, {2}); }, both, levels, {}, ""},
      {"transpose_identity_7x9x5",
       [] {
         return TransposeInput(7, 9, 5, {0, 1, 2, 3});
       },
       both,
       levels,
       {},
       ""},
      // No unit moves data between W and C.
      {"transpose_wc",
       [] {
         return TransposeInput(7, 9, 5, {0, 1, 3, 2});
       },
       both,
       levels,
       {},
       "unsupported model: layer \"transpose\": a transpose that exchanges W and C is not supported on the first "
       "generation"},
      // Kinds with no first-generation form at all.
      {"clamp",
       ClampInput,
       both,
       levels,
       {},
       "unsupported model: layer \"clamp\": CLAMP is not supported on the first generation"},
  };
}

}  // namespace

const std::vector<RoadCase>& FirstGenerationRoadCases() {
  static const std::vector<RoadCase> cases = MakeCases();
  return cases;
}

}  // namespace qxdk::road
