// Small models on the whole road of the second generation: each row is built through the layer-IR
// API, compiled by qxdk-cc's driver for doraq, doraq-e and doraq-k317-03 at -O0 and -O3, run by
// qxdk-sim, and every model output is held to the integers its layers define (direct loops over
// the input, weights and bias). A row that the toolchain refuses names the user-facing message
// it must end with instead. The rows are the smallest models that once stopped a compile with an
// internal error, aborted the simulator or gave wrong values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/phase2/phase2_schedule.h"
#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"
#include "tools/sim/tests/layer_values.h"

namespace qxdk {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;
using Layers = std::vector<std::shared_ptr<qxir::Layer>>;
using Shape = std::vector<std::uint32_t>;

// ---------------------------------------------------------------------------------------------
// Model pieces.

TensorPtr Feature(const std::string& name, Shape shape, std::int32_t shift = 4,
                  Tensor::element_type_t type = Tensor::INT8) {
  auto t = std::make_shared<Tensor>(name, std::move(shape), type);
  t->shift = {shift};
  return t;
}

// A feature of the scale form: shift 0 and one scale.
TensorPtr ScaledFeature(const std::string& name, Shape shape, float scale = 0.25f) {
  auto t = Feature(name, std::move(shape), 0);
  t->scale = {scale};
  return t;
}

TensorPtr FeatureLike(const std::string& name, const TensorPtr& like, Shape shape) {
  auto t = std::make_shared<Tensor>(*like);
  t->name = name;
  t->shape = std::move(shape);
  t->is_model_output = false;
  return t;
}

// Small weights that differ by position and by `seed`.
std::vector<std::int8_t> WeightValues(std::size_t count, std::uint32_t seed) {
  std::vector<std::int8_t> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t x = (static_cast<std::uint32_t>(i) * 2654435761u + seed * 40503u) >> 7;
    values[i] = static_cast<std::int8_t>(static_cast<std::int32_t>(x % 15) - 7);
  }
  return values;
}

struct ConvShape {
  std::uint32_t kernel = 3;
  std::uint32_t kernel_w = 0;  // 0: square
  std::uint32_t out_channels = 8;
  std::int32_t stride = 1;
  std::int32_t pad = 0;
  std::int32_t dilation = 1;
  std::uint32_t groups = 1;  // the input's channels give a depthwise convolution
  bool bias = true;
  bool rounding = false;
  std::int32_t weight_shift = 6;
};

std::uint32_t WindowOut(std::uint32_t in, std::uint32_t k, std::int32_t stride, std::int32_t pad,
                        std::int32_t dilation = 1) {
  const std::int64_t span = std::int64_t{dilation} * (k - 1) + 1;
  return static_cast<std::uint32_t>((std::int64_t{in} + 2 * pad - span) / stride + 1);
}

struct ConvTensors {
  TensorPtr weight;
  TensorPtr bias;
  TensorPtr out;
};

ConvTensors ConvOperands(const std::string& name, const TensorPtr& in, const ConvShape& s, std::int32_t bias_shift) {
  const std::uint32_t kw = s.kernel_w == 0 ? s.kernel : s.kernel_w;
  const std::uint32_t weight_c = in->shape[3] / s.groups;
  ConvTensors t;
  t.weight = std::make_shared<Tensor>(name + "_weight", Shape{s.out_channels, s.kernel, kw, weight_c}, Tensor::INT8);
  const auto values = WeightValues(std::size_t{s.out_channels} * s.kernel * kw * weight_c, s.out_channels + s.kernel);
  t.weight->SetData(values.data(), values.size());
  t.weight->shift = {s.weight_shift};
  if (s.bias) {
    t.bias = std::make_shared<Tensor>(name + "_bias", Shape{s.out_channels}, Tensor::INT32);
    std::vector<std::int32_t> biases(s.out_channels);
    for (std::uint32_t c = 0; c < s.out_channels; ++c) biases[c] = static_cast<std::int32_t>(c * 37 % 61) - 30;
    t.bias->SetData(biases.data(), biases.size());
    t.bias->shift = {bias_shift};
  }
  const Shape shape{in->shape[0], WindowOut(in->shape[1], s.kernel, s.stride, s.pad, s.dilation),
                    WindowOut(in->shape[2], kw, s.stride, s.pad, s.dilation), s.out_channels};
  t.out = FeatureLike(name + "_out", in, shape);
  return t;
}

// A shift-form convolution: output and bias at the input's shift; `sumin`, when given, joins the
// sum at its own shift.
TensorPtr Conv(Layers& layers, const std::string& name, const TensorPtr& in, const ConvShape& s,
               const TensorPtr& sumin = nullptr) {
  const ConvTensors t = ConvOperands(name, in, s, in->shift.at(0));
  auto conv =
      std::make_shared<qxir::ConvolutionLayer>(name, TensorList{in, t.weight, t.bias, sumin}, TensorList{t.out},
                                               qxir::SpatialPair{s.stride, s.stride}, qxir::SpatialPair{s.pad, s.pad});
  conv->dilation = {s.dilation, s.dilation};
  conv->enable_rounding = s.rounding;
  layers.push_back(conv);
  return t.out;
}

// A scale-form convolution: the bias shifted left by 2, the sum shifted right by 2, multiplied
// by a per-channel scale and shifted right by 8; `sumin`, when given, joins the sum times a
// per-channel scale and shifted left by 1.
TensorPtr SConv(Layers& layers, const std::string& name, const TensorPtr& in, const ConvShape& s,
                const TensorPtr& sumin = nullptr) {
  ConvShape conv_shape = s;
  conv_shape.weight_shift = 0;
  const ConvTensors t = ConvOperands(name, in, conv_shape, 0);
  auto conv =
      std::make_shared<qxir::SConvolutionLayer>(name, TensorList{in, t.weight, t.bias, sumin}, TensorList{t.out});
  conv->stride = {s.stride, s.stride};
  conv->padding = {s.pad, s.pad};
  conv->dilation = {s.dilation, s.dilation};
  const std::size_t k = s.out_channels;
  conv->bias_left_shift = qxir::ShiftVector(k, 2);
  conv->accu_right_shift = qxir::ShiftVector(k, 2);
  conv->output_right_shift = qxir::ShiftVector(k, 8);
  for (std::size_t c = 0; c < k; ++c) conv->output_scale.push_back(static_cast<std::int32_t>(20 + c * 7 % 50));
  if (sumin != nullptr) {
    conv->sumin_left_shift = qxir::ShiftVector(k, 1);
    for (std::size_t c = 0; c < k; ++c) conv->sumin_scale.push_back(static_cast<std::int32_t>(1 + c % 3));
  }
  conv->enable_rounding = s.rounding;
  layers.push_back(conv);
  return t.out;
}

template <class PoolLayer>
TensorPtr Pool(Layers& layers, const std::string& name, const TensorPtr& in, std::int32_t k, std::int32_t stride,
               std::int32_t pad) {
  auto out =
      FeatureLike(name + "_out", in,
                  {1, WindowOut(in->shape[1], k, stride, pad), WindowOut(in->shape[2], k, stride, pad), in->shape[3]});
  auto pool = std::make_shared<PoolLayer>(name, TensorList{in}, TensorList{out});
  pool->kernel = {k, k};
  pool->stride = {stride, stride};
  pool->padding = {pad, pad};
  layers.push_back(pool);
  return out;
}

TensorPtr Transpose(Layers& layers, const std::string& name, const TensorPtr& in, std::vector<std::uint32_t> perm) {
  Shape shape;
  for (std::uint32_t p : perm) shape.push_back(in->shape[p]);
  auto out = FeatureLike(name + "_out", in, shape);
  auto t = std::make_shared<qxir::TransposeLayer>(name, TensorList{in}, TensorList{out});
  t->perm = std::move(perm);
  layers.push_back(t);
  return out;
}

Layers Outputs(Layers layers, const TensorList& outputs) {
  for (const TensorPtr& t : outputs) t->is_model_output = true;
  return layers;
}

// ---------------------------------------------------------------------------------------------
// The rows' models.

Layers Sample() {
  Layers layers;
  qxir::LoadQxirModelFile(std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir", layers);
  return layers;
}

Layers ScaledConv3x3Stride2() {
  Layers l;
  auto x = ScaledFeature("data", {1, 57, 57, 3});
  return Outputs(l, {SConv(l, "conv", x, {.kernel = 3, .out_channels = 16, .stride = 2, .pad = 1})});
}

Layers ScaledConv5x5Stride2() {
  Layers l;
  auto x = ScaledFeature("data", {1, 20, 20, 128});
  return Outputs(l, {SConv(l, "conv", x, {.kernel = 5, .out_channels = 24, .stride = 2, .pad = 2})});
}

Layers Conv5x5Into256() {
  Layers l;
  auto x = Feature("data", {1, 28, 28, 53});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 5, .out_channels = 256, .pad = 2, .weight_shift = 9})});
}

Layers Conv3x3WithoutBias() {
  Layers l;
  auto x = Feature("data", {1, 26, 26, 3});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 3, .out_channels = 96, .pad = 1, .bias = false})});
}

Layers Depthwise1x1(std::uint32_t channels) {
  Layers l;
  auto x = Feature("data", {1, 12, 12, channels});
  return Outputs(l, {Conv(l, "dw", x, {.kernel = 1, .out_channels = channels, .groups = channels, .weight_shift = 3})});
}

// A ReLU bounded at `bound` in the feature's units (96 is 6 at the shift 4).
TensorPtr BoundedRelu(Layers& layers, const std::string& name, const TensorPtr& in, std::uint32_t bound) {
  auto out = FeatureLike(name + "_out", in, in->shape);
  auto relu = std::make_shared<qxir::ReluX>(name, TensorList{in}, TensorList{out});
  relu->x = bound;
  layers.push_back(relu);
  return out;
}

// An inverted-residual block's convolutions, each with its bounded ReLU: three of the bound 96,
// whose folded tables hold the same entries, and one of 64 between them.
Layers ConvBoundedReluChain() {
  Layers l;
  auto x = Feature("data", {1, 20, 20, 16});
  x = BoundedRelu(l, "expand_relu6", Conv(l, "expand", x, {.kernel = 1, .out_channels = 48, .weight_shift = 4}), 96);
  x = BoundedRelu(l, "dw_relu6",
                  Conv(l, "dw", x, {.kernel = 3, .out_channels = 48, .pad = 1, .groups = 48, .weight_shift = 3}), 96);
  x = BoundedRelu(l, "project_relu4", Conv(l, "project", x, {.kernel = 1, .out_channels = 16, .weight_shift = 5}), 64);
  x = BoundedRelu(l, "last_relu6", Conv(l, "last", x, {.kernel = 3, .out_channels = 16, .pad = 1, .weight_shift = 6}),
                  96);
  return Outputs(l, {x});
}

// 1 x 1 convolutions over a 10 x 10 map from 728 channels to 1024, 1536 and 2048: at -O3 on doraq
// and doraq-k317-03 each runs on both convolution units, its output channels cut between them,
// and one transfer fills the bias for both.
Layers WidePointwiseChain() {
  Layers l;
  auto x = Feature("data", {1, 10, 10, 728});
  x = Conv(l, "pw1", x, {.kernel = 1, .out_channels = 1024, .weight_shift = 9});
  x = Conv(l, "pw2", x, {.kernel = 1, .out_channels = 1536, .weight_shift = 9});
  x = Conv(l, "pw3", x, {.kernel = 1, .out_channels = 2048, .weight_shift = 10});
  return Outputs(l, {x});
}

Layers ViewBesideConcat() {
  Layers l;
  auto a = Feature("a", {1, 8, 8, 16});
  auto viewed = FeatureLike("viewed", a, {1, 8, 16, 8});
  auto view = std::make_shared<qxir::ViewLayer>("view", TensorList{a}, TensorList{viewed});
  view->shape = viewed->shape;
  l.push_back(view);
  auto b = Feature("b", {1, 8, 8, 8});
  auto c = Feature("c", {1, 8, 8, 8});
  auto joined = FeatureLike("joined", b, {1, 8, 8, 16});
  l.push_back(std::make_shared<qxir::ConcatLayer>("concat", TensorList{b, c}, TensorList{joined}));
  return Outputs(l, {viewed, joined});
}

// A 3 x 3 convolution of dilation d over a side x side map of c channels, padded by `pad`.
Layers DilatedConv3x3(std::uint32_t side, std::uint32_t c, std::int32_t d, std::int32_t pad, std::uint32_t out,
                      std::uint32_t n = 1) {
  Layers l;
  auto x = Feature("data", {n, side, side, c});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 3, .out_channels = out, .pad = pad, .dilation = d})});
}

// A 3 x 3 convolution of dilation d (padded by d) over a rows x columns map of c channels.
Layers DilatedConv3x3OverRows(std::uint32_t rows, std::uint32_t columns, std::uint32_t c, std::int32_t d,
                              std::uint32_t out) {
  Layers l;
  auto x = Feature("data", {1, rows, columns, c});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 3, .out_channels = out, .pad = d, .dilation = d})});
}

// DeepLab-v3's three dilated branches over one map: 3 x 3 convolutions of dilation 6, 12 and 18,
// each padded by its dilation, reading the same side x side map of c channels, each one a model
// output of `out` channels; the weights' shift keeps the sums of many channels off the bounds.
Layers DilatedPyramid(std::uint32_t side, std::uint32_t c, std::uint32_t out, std::int32_t weight_shift) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  TensorList outputs;
  for (const std::int32_t d : {6, 12, 18}) {
    outputs.push_back(Conv(l, "rate" + std::to_string(d), x,
                           {.kernel = 3, .out_channels = out, .pad = d, .dilation = d, .weight_shift = weight_shift}));
  }
  return Outputs(l, outputs);
}

// A k x k convolution of dilation d over a side x side map of c channels, its kernel centred on
// each output (padded by d x (k - 1) / 2).
Layers CentredDilatedConv(std::uint32_t side, std::uint32_t c, std::uint32_t k, std::int32_t d, std::uint32_t out) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  const ConvShape shape{
      .kernel = k, .out_channels = out, .pad = d * static_cast<std::int32_t>(k - 1) / 2, .dilation = d};
  return Outputs(l, {Conv(l, "conv", x, shape)});
}

// A scale-form dilated 3 x 3 convolution.
Layers ScaledDilatedConv3x3(std::uint32_t side, std::uint32_t c, std::int32_t d, std::uint32_t out) {
  Layers l;
  auto x = ScaledFeature("data", {1, side, side, c});
  return Outputs(l, {SConv(l, "conv", x, {.kernel = 3, .out_channels = out, .pad = d, .dilation = d})});
}

// A 3 x 3 convolution of dilation d (padded by d) over a side x side map of c channels that adds a
// sumin: in the shift form at a shift 6 above the input's, so that it joins the sum shifted left
// by 4; in the scale form times its per-channel scale.
Layers DilatedConv3x3WithSumin(std::uint32_t side, std::uint32_t c, std::int32_t d, std::uint32_t out, bool scaled) {
  Layers l;
  const ConvShape shape{.kernel = 3, .out_channels = out, .pad = d, .dilation = d};
  if (scaled) {
    auto x = ScaledFeature("data", {1, side, side, c});
    return Outputs(l, {SConv(l, "conv", x, shape, ScaledFeature("sumin", {1, side, side, out}))});
  }
  auto x = Feature("data", {1, side, side, c});
  return Outputs(l, {Conv(l, "conv", x, shape, Feature("sumin", {1, side, side, out}, 6))});
}

// Space to batch by f x f of an 8f x 8f x 8 map, and back to space when `back`.
Layers SpaceToBatchAndBack(std::uint32_t f, bool back) {
  Layers l;
  auto x = Feature("data", {1, 8 * f, 8 * f, 8});
  auto y = FeatureLike("s2b", x, {f * f, 8, 8, 8});
  auto s2b = std::make_shared<qxir::SpaceToBatchLayer>("s2b", TensorList{x}, TensorList{y});
  s2b->factor = {f, f};
  l.push_back(s2b);
  if (!back) return Outputs(l, {y});
  auto z = FeatureLike("b2s", x, {1, 8 * f, 8 * f, 8});
  auto b2s = std::make_shared<qxir::BatchToSpaceLayer>("b2s", TensorList{y}, TensorList{z});
  b2s->factor = {f, f};
  l.push_back(b2s);
  return Outputs(l, {z});
}

// A move of a model input of `shape` between space and batch by 2 x 2, into batches when
// `to_batch` and out of them otherwise, and back again when `back`.
Layers SpaceBatchOfInput(Shape shape, bool to_batch, bool back) {
  Layers l;
  auto x = Feature("data", shape);
  const auto move = [&l](const std::string& name, const TensorPtr& in, bool into_batch) {
    const Shape& d = in->shape;
    const Shape out_shape =
        into_batch ? Shape{d[0] * 4, d[1] / 2, d[2] / 2, d[3]} : Shape{d[0] / 4, d[1] * 2, d[2] * 2, d[3]};
    auto out = FeatureLike(name, in, out_shape);
    if (into_batch) {
      auto layer = std::make_shared<qxir::SpaceToBatchLayer>(name, TensorList{in}, TensorList{out});
      layer->factor = {2, 2};
      l.push_back(layer);
    } else {
      auto layer = std::make_shared<qxir::BatchToSpaceLayer>(name, TensorList{in}, TensorList{out});
      layer->factor = {2, 2};
      l.push_back(layer);
    }
    return out;
  };
  TensorPtr y = move(to_batch ? "s2b" : "b2s", x, to_batch);
  if (back) y = move(to_batch ? "b2s" : "s2b", y, !to_batch);
  return Outputs(l, {y});
}

Layers TransposeThenReduceMax() {
  Layers l;
  auto x = Feature("data", {1, 6, 10, 16});
  auto t = Transpose(l, "transpose", x, {0, 2, 1, 3});
  auto out = FeatureLike("reduced", t, {1, 10, 6, 1});
  auto r = std::make_shared<qxir::ReduceMaxLayer>("reducemax", TensorList{t}, TensorList{out});
  r->reduce_axis = 3;
  l.push_back(r);
  return Outputs(l, {out});
}

// The largest of each column of an int16 map of `shape` along H: on the second generation the
// reduce moves H into C through a transpose between all-width maps.
Layers Int16ReduceMaxOverHeight(Shape shape) {
  Layers l;
  auto x = Feature("data", shape, 4, Tensor::INT16);
  shape[1] = 1;
  auto out = FeatureLike("reduced", x, shape);
  auto r = std::make_shared<qxir::ReduceMaxLayer>("reducemax", TensorList{x}, TensorList{out});
  r->reduce_axis = 1;
  l.push_back(r);
  return Outputs(l, {out});
}

Layers AvgPool5x5OverThreeByThree() {
  Layers l;
  auto x = Feature("data", {1, 3, 3, 8});
  return Outputs(l, {Pool<qxir::AvgPoolingLayer>(l, "avgpool", x, 5, 1, 1)});
}

Layers TransposeToChannelsFirst() {
  Layers l;
  auto x = Feature("data", {1, 59, 59, 64});
  return Outputs(l, {Transpose(l, "transpose", x, {0, 3, 1, 2})});
}

// A level of U-Net over a side x side map of c channels: two 3 x 3 convolutions of c filters and a
// 2 x 2 max pooling, on maps of 8-channel blocks kept outside their rows.
Layers TwoConvolutionsAndPool(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  auto y = Conv(l, "conv1", x, {.kernel = 3, .out_channels = c, .pad = 1});
  y = Conv(l, "conv2", y, {.kernel = 3, .out_channels = c, .pad = 1});
  return Outputs(l, {Pool<qxir::MaxPoolingLayer>(l, "pool", y, 2, 2, 0)});
}

// The top of a U-Net level going up: the skip's map and the upsampled one joined along C, then two
// 3 x 3 convolutions of c filters over the side x side map.
Layers ConcatAndTwoConvolutions(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto skip = Feature("skip", {1, side, side, c});
  auto up = Feature("up", {1, side, side, c});
  auto joined = FeatureLike("joined", skip, {1, side, side, 2 * c});
  l.push_back(std::make_shared<qxir::ConcatLayer>("concat", TensorList{skip, up}, TensorList{joined}));
  auto y = Conv(l, "conv1", joined, {.kernel = 3, .out_channels = c, .pad = 1});
  return Outputs(l, {Conv(l, "conv2", y, {.kernel = 3, .out_channels = c, .pad = 1})});
}

// A U-Net of one level with a wide bottom: a 3 x 3 convolution of 64 filters over 256 x 256 x 3
// (the skip), a 16 x 16 max pooling, 1 x 1 convolutions to 2048, 3328 and `out` channels over the
// 16 x 16 map, a nearest upsampling by 16 and the join with the skip along C.
Layers WideBottomBesideASkip(std::uint32_t out) {
  Layers l;
  auto x = Feature("data", {1, 256, 256, 3});
  auto skip = Conv(l, "down_conv", x, {.kernel = 3, .out_channels = 64, .pad = 1});
  auto y = Pool<qxir::MaxPoolingLayer>(l, "down_pool", skip, 16, 16, 0);
  y = Conv(l, "bottom_in", y, {.kernel = 1, .out_channels = 2048, .weight_shift = 8});
  y = Conv(l, "bottom_wide", y, {.kernel = 1, .out_channels = 3328, .weight_shift = 9});
  y = Conv(l, "bottom_out", y, {.kernel = 1, .out_channels = out, .weight_shift = 9});
  auto up = FeatureLike("bottom_up_out", y, {1, 256, 256, out});
  auto upsample = std::make_shared<qxir::NearestUpsample>("bottom_up", TensorList{y}, TensorList{up});
  upsample->factor = {16, 16};
  l.push_back(upsample);
  auto joined = FeatureLike("joined", skip, {1, 256, 256, 64 + out});
  l.push_back(std::make_shared<qxir::ConcatLayer>("concat", TensorList{skip, up}, TensorList{joined}));
  return Outputs(l, {joined});
}

// Two separable convolutions (a 3 x 3 depthwise one, then a 1 x 1 one to twice the channels) and a
// 3 x 3 max pooling of stride 2, as in a block of Xception's entry flow.
Layers SeparablePairsAndPool(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  auto y = Conv(l, "dw1", x, {.kernel = 3, .out_channels = c, .pad = 1, .groups = c, .weight_shift = 3});
  y = Conv(l, "pw1", y, {.kernel = 1, .out_channels = 2 * c});
  y = Conv(l, "dw2", y, {.kernel = 3, .out_channels = 2 * c, .pad = 1, .groups = 2 * c, .weight_shift = 3});
  y = Conv(l, "pw2", y, {.kernel = 1, .out_channels = 2 * c});
  return Outputs(l, {Pool<qxir::MaxPoolingLayer>(l, "pool", y, 3, 2, 1)});
}

// Two 1 x 1 convolutions of `c` filters over `side` x `side` x `c`, each one's weights more to load
// than it has to compute, as Xception's middle flow has them.
Layers TwoPointwiseConvolutions(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  auto y = Conv(l, "pw1", x, {.kernel = 1, .out_channels = c});
  return Outputs(l, {Conv(l, "pw2", y, {.kernel = 1, .out_channels = c})});
}

// One k x k convolution of c filters over side x side x c, padded to keep the map's size.
Layers OneConvolution(std::uint32_t side, std::uint32_t c, std::uint32_t k) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  const auto pad = static_cast<std::int32_t>(k / 2);
  return Outputs(l, {Conv(l, "conv", x, {.kernel = k, .out_channels = c, .pad = pad})});
}

// A 3 x 3 convolution of c filters over side x side x c, then a 1 x 1 one.
Layers ConvThenPointwise(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  auto y = Conv(l, "conv", x, {.kernel = 3, .out_channels = c, .pad = 1});
  return Outputs(l, {Conv(l, "pw", y, {.kernel = 1, .out_channels = c})});
}

// A 1 x 1 convolution of c filters over side x side x c, then a 3 x 3 depthwise one.
Layers PointwiseThenDepthwise(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, c});
  auto y = Conv(l, "pw", x, {.kernel = 1, .out_channels = c});
  return Outputs(l, {Conv(l, "dw", y, {.kernel = 3, .out_channels = c, .pad = 1, .groups = c, .weight_shift = 3})});
}

Layers ConvThenTranspose() {
  Layers l;
  auto x = Feature("data", {1, 12, 12, 8});
  auto y = Conv(l, "conv", x, {.kernel = 3, .out_channels = 16, .pad = 1});
  return Outputs(l, {Transpose(l, "transpose", y, {0, 3, 1, 2})});
}

Layers TransposeOfOneByOne() {
  Layers l;
  auto x = Feature("data", {1, 1, 1, 32});
  return Outputs(l, {Transpose(l, "transpose", x, {0, 3, 1, 2})});
}

// N moves to the end: on doraq the N and H exchange goes through a staging buffer that no
// instruction writes.
Layers TransposeOfBatchToTheEnd() {
  Layers l;
  auto x = Feature("data", {1, 7, 9, 5});
  return Outputs(l, {Transpose(l, "transpose", x, {1, 2, 3, 0})});
}

// One transpose of a map of `shape`.
Layers TransposeOnly(Shape shape, std::vector<std::uint32_t> perm) {
  Layers l;
  auto x = Feature("data", std::move(shape));
  return Outputs(l, {Transpose(l, "transpose", x, std::move(perm))});
}

// One transpose of a scale-quantised map of `shape`.
Layers ScaledTransposeOnly(Shape shape, std::vector<std::uint32_t> perm) {
  Layers l;
  auto x = ScaledFeature("data", std::move(shape));
  return Outputs(l, {Transpose(l, "transpose", x, std::move(perm))});
}

// One view of a model input of shape `in` as `out`, straight to the model output.
Layers ViewOf(Shape in, Shape out_shape) {
  Layers l;
  auto x = Feature("data", std::move(in));
  auto out = FeatureLike("viewed", x, std::move(out_shape));
  auto view = std::make_shared<qxir::ViewLayer>("view", TensorList{x}, TensorList{out});
  view->shape = out->shape;
  l.push_back(view);
  return Outputs(l, {out});
}

Layers ViewOfModelInput() { return ViewOf({1, 4, 8, 16}, {1, 8, 4, 16}); }
Layers ViewSplittingChannels() { return ViewOf({1, 2, 3, 6}, {1, 6, 3, 2}); }
Layers ViewRegroupingWidthAndChannels() { return ViewOf({1, 2, 4, 6}, {1, 2, 12, 2}); }
Layers ViewFoldingThroughBatch() { return ViewOf({1, 2, 3, 4}, {4, 1, 3, 2}); }

// A view of the output of a 3 x 3 convolution (of shape `in`) as `out`, read by a 1 x 1 one.
Layers ViewBetweenConvolutions(Shape in, Shape out) {
  Layers l;
  auto x = Feature("data", {in[0], in[1] + 2, in[2] + 2, 3});
  auto first = Conv(l, "conv1", x, {.kernel = 3, .out_channels = in[3]});
  auto viewed = FeatureLike("viewed", first, std::move(out));
  auto view = std::make_shared<qxir::ViewLayer>("view", TensorList{first}, TensorList{viewed});
  view->shape = viewed->shape;
  l.push_back(view);
  return Outputs(l, {Conv(l, "conv2", viewed, {.kernel = 1, .out_channels = 8})});
}

// W x C cut anew: the axis-swapped all-channel tensor of the chain holds whole blocks.
Layers ViewRegroupingBetweenConvolutions() { return ViewBetweenConvolutions({1, 5, 7, 12}, {1, 5, 12, 7}); }
// A flattening into 576 channels: two whole blocks of 256 and part of a third.
Layers FlatteningBetweenConvolutions() { return ViewBetweenConvolutions({1, 3, 3, 64}, {1, 1, 1, 576}); }
// H x W x C regrouped throughout: the view folds through N and C (64 and then 256 images).
Layers FoldingBetweenConvolutions() { return ViewBetweenConvolutions({1, 8, 8, 32}, {1, 16, 16, 8}); }

// A flattening of the pooled channels before a fully connected layer, and one of a whole map.
Layers QuantiFlattenBetween(Shape pooled_map) {
  Layers l;
  auto x = Feature("data", {1, 6, 6, pooled_map[3]});
  const auto window = static_cast<std::int32_t>(6 / pooled_map[1]);
  auto pooled = Pool<qxir::MaxPoolingLayer>(l, "pool", x, window, window, 0);
  auto flat = FeatureLike("flat", pooled, {1, 1, 1, pooled_map[1] * pooled_map[2] * pooled_map[3]});
  l.push_back(std::make_shared<qxir::QuantiFlatten>("flatten", TensorList{pooled}, TensorList{flat}));
  return Outputs(l, {Conv(l, "fc", flat, {.kernel = 1, .out_channels = 10})});
}

Layers ScaledFullyConnected() {
  Layers l;
  auto x = ScaledFeature("data", {1, 16, 16, 4});
  return Outputs(l, {SConv(l, "fc", x, {.kernel = 16, .out_channels = 10})});
}

// A kernel over the whole 16 x 16 input, cut into pieces of at most 9 rows and columns: the pieces
// below the first row read an input cut at the top.
Layers FullyConnected16x16() {
  Layers l;
  auto x = Feature("data", {1, 16, 16, 4});
  return Outputs(l, {Conv(l, "fc", x, {.kernel = 16, .out_channels = 10, .weight_shift = 9})});
}

// A kh x kw kernel over the whole kh x kw map of `channels` channels, one group per channel when
// `depthwise`. A side of 6 or 9 is run by the unit as two sub-kernels (4 and 2, 4 and 5), whose
// weights the reorder lays out in that cut.
Layers WholeMapKernel(std::uint32_t kh, std::uint32_t kw, std::uint32_t channels, bool depthwise, bool scaled) {
  Layers l;
  auto x = scaled ? ScaledFeature("data", {1, kh, kw, channels}) : Feature("data", {1, kh, kw, channels});
  const ConvShape conv_shape{
      .kernel = kh, .kernel_w = kw, .out_channels = channels, .groups = depthwise ? channels : 1};
  return Outputs(l, {scaled ? SConv(l, "conv", x, conv_shape) : Conv(l, "conv", x, conv_shape)});
}

// A 13 x 13 kernel of stride 2 and padding 1 over a 19 x 19 map: five output rows and columns, so
// each piece's input slice holds the rows and columns of all five windows, and the pieces past the
// map's last row and column keep the bottom and right padding.
Layers StridedLargeKernel() {
  Layers l;
  auto x = Feature("data", {1, 19, 19, 4});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 13, .stride = 2, .pad = 1, .weight_shift = 9})});
}

Layers GlobalAveragePooling300() {
  Layers l;
  auto x = Feature("data", {1, 300, 300, 64});
  auto out = FeatureLike("pooled", x, {1, 1, 1, 64});
  auto pool = std::make_shared<qxir::GlobalAvgPoolingLayer>("pool", TensorList{x}, TensorList{out});
  // 90000 positions: at the usual shift 9 the reciprocal of the map would be 0; at 20 it is 11.
  pool->result_right_shift = 20;
  l.push_back(pool);
  return Outputs(l, {out});
}

// A global average whose sum the pooling units cannot hold in 16 bits, over a map whose rows split
// into slabs of at most 256 values (4 rows of 56, 7 of 28): the DSU sums each slab into int16.
Layers GlobalAveragePoolingInSlabs(uint32_t side, uint32_t channels, uint32_t shift) {
  Layers l;
  auto x = Feature("data", {1, side, side, channels});
  auto out = FeatureLike("pooled", x, {1, 1, 1, channels});
  auto pool = std::make_shared<qxir::GlobalAvgPoolingLayer>("pool", TensorList{x}, TensorList{out});
  pool->result_right_shift = shift;
  l.push_back(pool);
  return Outputs(l, {out});
}

Layers MaxPool5x5Stride2() {
  Layers l;
  auto x = Feature("data", {1, 224, 224, 136});
  return Outputs(l, {Pool<qxir::MaxPoolingLayer>(l, "maxpool", x, 5, 2, 1)});
}

Layers NearestUpsample() {
  Layers l;
  auto x = Feature("data", {1, 6, 8, 16});
  auto out = FeatureLike("upsampled", x, {1, 12, 16, 16});
  auto up = std::make_shared<qxir::NearestUpsample>("upsample", TensorList{x}, TensorList{out});
  up->factor = {2, 2};
  l.push_back(up);
  return Outputs(l, {out});
}

// Two model inputs of `first` and `second` channels joined along C.
Layers ConcatChannels(std::uint32_t h, std::uint32_t w, std::uint32_t first, std::uint32_t second) {
  Layers l;
  auto a = Feature("a", {1, h, w, first});
  auto b = Feature("b", {1, h, w, second});
  auto out = FeatureLike("joined", a, {1, h, w, first + second});
  l.push_back(std::make_shared<qxir::ConcatLayer>("concat", TensorList{a, b}, TensorList{out}));
  return Outputs(l, {out});
}

Layers ConcatThreeAndFive() { return ConcatChannels(8, 8, 3, 5); }

Layers SplitFourFiveSeven() {
  Layers l;
  auto x = Feature("data", {1, 8, 8, 16});
  TensorList parts;
  for (std::uint32_t c : {4u, 5u, 7u}) parts.push_back(FeatureLike("part" + std::to_string(c), x, {1, 8, 8, c}));
  l.push_back(std::make_shared<qxir::SplitLayer>("split", TensorList{x}, parts));
  return Outputs(l, parts);
}

Layers PadAfterChannels() {
  Layers l;
  auto x = Feature("data", {1, 8, 8, 5});
  auto out = FeatureLike("padded", x, {1, 8, 8, 8});
  auto pad = std::make_shared<qxir::PadLayer>("pad", TensorList{x}, TensorList{out});
  pad->pad_after = {0, 0, 0, 3};
  l.push_back(pad);
  return Outputs(l, {out});
}

Layers ScaleReluNegative() {
  Layers l;
  auto x = Feature("data", {1, 8, 8, 16});
  auto out = FeatureLike("rectified", x, x->shape);
  auto relu = std::make_shared<qxir::ScaleRelu>("scale_relu", TensorList{x}, TensorList{out});
  relu->scales = {104};
  relu->shifts = {3};
  l.push_back(relu);
  return Outputs(l, {out});
}

// A max pooling of a kh x 1 window over a 16 x 16 map of c channels, padded by pad rows above and
// below, of stride 2 along H: the element-wise unit pools it, and its windows over padded rows
// must take the largest value inside the input, however negative.
Layers MaxPoolOneWide(std::int32_t kh, std::int32_t pad, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, 16, 16, c});
  auto out = FeatureLike("pooled", x, {1, WindowOut(16, static_cast<std::uint32_t>(kh), 2, pad), 16, c});
  auto pool = std::make_shared<qxir::MaxPoolingLayer>("maxpool", TensorList{x}, TensorList{out});
  pool->kernel = {kh, 1};
  pool->stride = {2, 1};
  pool->padding = {pad, 0};
  l.push_back(pool);
  return Outputs(l, {out});
}

// The sum (or a - b with `subtract`) of two 1 x 6 x 10 x 16 inputs of shifts `sa` and `sb` into
// shift `so`, rounded as `mode` says: the exact sum, at the finer shift, is shifted right once.
template <bool subtract>
Layers SumAtShifts(std::int32_t sa, std::int32_t sb, std::int32_t so, qxir::round_mode_t mode) {
  Layers l;
  auto a = Feature("a", {1, 6, 10, 16}, sa);
  auto b = Feature("b", {1, 6, 10, 16}, sb);
  auto out = Feature(subtract ? "difference" : "sum", {1, 6, 10, 16}, so);
  using Kind = std::conditional_t<subtract, qxir::ElementwiseSub, qxir::ElementwiseAdd>;
  auto layer = std::make_shared<Kind>(subtract ? "sub" : "add", TensorList{a, b}, TensorList{out});
  layer->round_mode = mode;
  l.push_back(layer);
  return Outputs(l, {out});
}

// The mean over the channels of an 8 x 8 x c input, rounded toward minus infinity.
Layers MeanOverChannels(std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, 8, 8, c});
  auto out = FeatureLike("mean_out", x, {1, 8, 8, 1});
  auto mean = std::make_shared<qxir::MeanLayer>("mean", TensorList{x}, TensorList{out});
  mean->dim = 3;
  l.push_back(mean);
  return Outputs(l, {out});
}

// The mean over H (axis 1) or W (axis 2) of `shape`, rounded toward minus infinity.
Layers MeanOverAxis(Shape shape, std::int32_t axis) {
  Layers l;
  auto x = Feature("data", shape);
  shape[static_cast<std::size_t>(axis)] = 1;
  auto out = FeatureLike("mean_out", x, shape);
  auto mean = std::make_shared<qxir::MeanLayer>("mean", TensorList{x}, TensorList{out});
  mean->dim = axis;
  l.push_back(mean);
  return Outputs(l, {out});
}

Layers Conv7x7WithoutBias() {
  Layers l;
  auto x = Feature("data", {1, 20, 20, 3});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 7, .out_channels = 8, .pad = 3, .bias = false})});
}

Layers GroupedConv3x3() {
  Layers l;
  auto x = Feature("data", {1, 12, 12, 16});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 3, .out_channels = 16, .pad = 1, .groups = 4})});
}

// A projection shortcut: its stride reads no input row or column past the last even one.
Layers Conv1x1Stride2() {
  Layers l;
  auto x = Feature("data", {1, 2, 2, 1024});
  return Outputs(l, {Conv(l, "conv", x, {.kernel = 1, .out_channels = 2048, .stride = 2, .weight_shift = 9})});
}

// The weight shift that keeps a convolution of `fan_in` products inside int8, as the networks do.
std::int32_t FanInShift(std::uint32_t fan_in) {
  return 3 + (static_cast<std::int32_t>(std::bit_width(fan_in)) + 1) / 2;
}

TensorPtr Relu(Layers& layers, const std::string& name, const TensorPtr& in) {
  auto out = FeatureLike(name + "_out", in, in->shape);
  layers.push_back(std::make_shared<qxir::ReluLayer>(name, TensorList{in}, TensorList{out}));
  return out;
}

// A ResNet bottleneck block whose first block of a stage projects its shortcut: 1 x 1, 3 x 3 (with
// `stride`) and 1 x 1 convolutions of `width`, `width` and 4 x `width` channels, the residual
// addition and its Relu. The Relu after an addition has no convolution to fold into: it runs as a
// grouped convolution of its own.
TensorPtr Bottleneck(Layers& l, const std::string& name, const TensorPtr& in, std::uint32_t width,
                     std::int32_t stride) {
  const std::uint32_t c = in->shape[3];
  TensorPtr shortcut = in;
  if (c != 4 * width) {
    shortcut = Conv(l, name + "_shortcut", in,
                    {.kernel = 1, .out_channels = 4 * width, .stride = stride, .weight_shift = FanInShift(c)});
  }
  TensorPtr y = Relu(l, name + "_conv1_relu",
                     Conv(l, name + "_conv1", in, {.kernel = 1, .out_channels = width, .weight_shift = FanInShift(c)}));
  y = Relu(
      l, name + "_conv2_relu",
      Conv(l, name + "_conv2", y,
           {.kernel = 3, .out_channels = width, .stride = stride, .pad = 1, .weight_shift = FanInShift(9 * width)}));
  y = Conv(l, name + "_conv3", y, {.kernel = 1, .out_channels = 4 * width, .weight_shift = FanInShift(width)});
  auto sum = FeatureLike(name + "_add_out", y, y->shape);
  auto add = std::make_shared<qxir::ElementwiseAdd>(name + "_add", TensorList{y, shortcut}, TensorList{sum});
  add->round_mode = qxir::round_mode_t::FLOOR;
  l.push_back(add);
  return Relu(l, name + "_relu", sum);
}

// The first block of Xception's entry flow after its second convolution: a 3 x 3 convolution to
// `c` channels, then a 1 x 1 shortcut of stride 2 to twice the channels beside two separable
// convolutions and a 3 x 3 max pooling of stride 2, and their addition.
Layers EntryFlowBlock(std::uint32_t side, std::uint32_t c) {
  Layers l;
  auto x = Feature("data", {1, side, side, 32});
  auto y = Conv(l, "conv2", x, {.kernel = 3, .out_channels = c, .weight_shift = FanInShift(9 * 32)});
  auto shortcut =
      Conv(l, "shortcut", y, {.kernel = 1, .out_channels = 2 * c, .stride = 2, .weight_shift = FanInShift(c)});
  auto z = Conv(l, "dw1", y, {.kernel = 3, .out_channels = c, .pad = 1, .groups = c, .weight_shift = 3});
  z = Conv(l, "pw1", z, {.kernel = 1, .out_channels = 2 * c, .weight_shift = FanInShift(c)});
  z = Conv(l, "dw2", z, {.kernel = 3, .out_channels = 2 * c, .pad = 1, .groups = 2 * c, .weight_shift = 3});
  z = Conv(l, "pw2", z, {.kernel = 1, .out_channels = 2 * c, .weight_shift = FanInShift(2 * c)});
  z = Pool<qxir::MaxPoolingLayer>(l, "pool", z, 3, 2, 1);
  auto sum = FeatureLike("add_out", z, z->shape);
  auto add = std::make_shared<qxir::ElementwiseAdd>("add", TensorList{z, shortcut}, TensorList{sum});
  add->round_mode = qxir::round_mode_t::FLOOR;
  l.push_back(add);
  return Outputs(l, {sum});
}

Layers BottleneckIntoStage5() {
  Layers l;
  auto x = Feature("data", {1, 2, 2, 1024});
  return Outputs(l, {Bottleneck(l, "block1", x, 512, 2)});
}

// Two bottleneck blocks of identity shortcuts over a 33 x 33 map of 640 channels, as DeepLab-v3's
// third stage runs them at half its size.
Layers TwoBottlenecksOver33x33x640() {
  Layers l;
  auto x = Feature("data", {1, 33, 33, 640});
  x = Bottleneck(l, "block1", x, 160, 1);
  return Outputs(l, {Bottleneck(l, "block2", x, 160, 1)});
}

// Two bottleneck blocks of identity shortcuts over a 56 x 56 map of 256 channels, as ResNet-50's
// second stage runs them: each block's input and output take 38% of doraq-e's SRAM.
Layers TwoBottlenecksOver56x56x256() {
  Layers l;
  auto x = Feature("data", {1, 56, 56, 256});
  x = Bottleneck(l, "block1", x, 64, 1);
  return Outputs(l, {Bottleneck(l, "block2", x, 64, 1)});
}

// The ReLU of a sum and a ReLU bounded at `bound` of another, of `type` inputs 1 x 6 x 10 x 24 at
// the shift 4: neither has a convolution to fold into, so each runs as an element-wise maximum
// with 0 and the bounded one as a minimum with its bound besides, each bound a constant at the
// sum's shift.
Layers ReluOfSums(std::uint32_t bound, Tensor::element_type_t type) {
  Layers l;
  auto a = Feature("a", {1, 6, 10, 24}, 4, type);
  auto b = Feature("b", {1, 6, 10, 24}, 4, type);
  const auto add = [&](const std::string& name, const TensorPtr& x, const TensorPtr& y) {
    auto sum = FeatureLike(name + "_out", x, x->shape);
    auto layer = std::make_shared<qxir::ElementwiseAdd>(name, TensorList{x, y}, TensorList{sum});
    layer->round_mode = qxir::round_mode_t::FLOOR;
    l.push_back(layer);
    return sum;
  };
  auto rectified = Relu(l, "sum_relu", add("add", a, b));
  auto bounded = BoundedRelu(l, "difference_relu", add("add2", a, rectified), bound);
  return Outputs(l, {rectified, bounded});
}

// Two bottleneck blocks of identity shortcuts over a 14 x 14 map of 1,024 channels, as ResNet-50's
// fourth stage runs them.
Layers TwoBottlenecksOver14x14x1024() {
  Layers l;
  auto x = Feature("data", {1, 14, 14, 1024});
  x = Bottleneck(l, "block1", x, 256, 1);
  return Outputs(l, {Bottleneck(l, "block2", x, 256, 1)});
}

// A 7 x 9 feature times a 9 x 5 constant, and two features of those shapes: matrix multiplies
// whose B the lowering copies into a buffer of its own before it multiplies.
Layers GemmOf(bool constant_b) {
  Layers l;
  auto a = Feature("a", {1, 1, 7, 9}, 7);
  TensorPtr b;
  if (constant_b) {
    b = std::make_shared<Tensor>("gemm_literal", Shape{1, 1, 9, 5}, Tensor::INT8);
    const auto values = WeightValues(45, 9);
    b->SetData(values.data(), values.size());
    b->shift = {6};
  } else {
    b = Feature("b", {1, 1, 9, 5}, 7);
  }
  auto out = FeatureLike("product", a, {1, 1, 7, 5});
  out->shift = {constant_b ? 6 : 3};
  auto gemm = std::make_shared<qxir::GemmLayer>("gemm", TensorList{a, b}, TensorList{out});
  gemm->alpha_ = 1;
  gemm->beta_ = 0;
  l.push_back(gemm);
  return Outputs(l, {out});
}

// A column of 7 values times its own transpose: a matrix multiply whose shared dimension is a
// single channel, B the feature A itself.
Layers GemmOfAColumnByItsTranspose() {
  Layers l;
  auto a = Feature("a", {1, 1, 7, 1});
  auto out = FeatureLike("product", a, {1, 1, 7, 7});
  auto gemm = std::make_shared<qxir::GemmLayer>("gemm", TensorList{a, a}, TensorList{out});
  gemm->alpha_ = 1;
  gemm->beta_ = 0;
  gemm->is_transb_ = true;
  l.push_back(gemm);
  return Outputs(l, {out});
}

// A network's stem: a 7 x 7 convolution of stride 2 over the model input. Its kernel is cut into
// pieces, which read their input through an SRAM range whose row count is a power of two. At -O1
// on doraq and doraq-k317-03 the group before it keeps that input in SRAM for it, so the group that
// writes the input sizes the range.
Layers Conv7x7Stride2Stem() {
  Layers l;
  auto x = Feature("data", {1, 32, 32, 3});
  return Outputs(l, {Conv(l, "conv1", x,
                          {.kernel = 7, .out_channels = 64, .stride = 2, .pad = 3, .weight_shift = FanInShift(147)})});
}

// A 5 x 5 convolution of a Relu's output into 64 channels. At -O3 on doraq and doraq-k317-03 the
// search runs it as a convolution broadcast over C, whose group records an alignment of 8
// channels for the 3-channel input where the tensor's own alignment is 16: its load must be sized
// as the group allocated it.
Layers ReluThenConv5x5() {
  Layers l;
  auto x = Feature("data", {1, 10, 7, 3});
  return Outputs(l, {Conv(l, "conv", Relu(l, "relu", x), {.kernel = 5, .out_channels = 64, .bias = false})});
}

// A detection post-process over two feature maps of a fixed 64 x 64 image: an 8 x 8 map of
// stride 8 with one anchor and a 4 x 4 map of stride 16 with two, twelve classes per anchor (the
// anchor's four deltas and twelve scores take 16 channels), the second map's classes from 12 on,
// class 3 with a threshold of its own; an exponential table of scale 2^7 and a centre scale of
// 2^5. The accelerator filters the positions whose best score reaches the threshold, the CPU
// decodes, orders and suppresses them: the `boxes` boxes it keeps are those with the best scores.
// A class threshold below the box filter threshold lets that class's positions through too.
// Without the suppression the first `boxes` boxes in the order of the walk are kept.
Layers DetectionPostProcessOfTwoMaps(std::int32_t box_threshold, std::int32_t class3_threshold, std::uint32_t boxes,
                                     bool skip_nms = false) {
  Layers l;
  auto p3 = Feature("p3", {1, 8, 8, 16}, 0);
  auto p4 = Feature("p4", {1, 4, 4, 32}, 0);
  // Height, width and centre offsets (row, column), in quarter pixels.
  const std::vector<std::int32_t> anchor_values = {24, 16, 2, 6, 48, 64, 8, 4, 96, 40, 12, 20};
  auto anchors = std::make_shared<Tensor>("anchors", Shape{3, 4}, Tensor::INT32);
  anchors->SetData(anchor_values.data(), anchor_values.size());
  anchors->shift = {0};
  std::vector<std::int32_t> exp_values(256);
  for (int k = 0; k < 256; ++k)
    exp_values[k] = static_cast<std::int32_t>(std::lround(128 * std::exp((k - 128) / 48.0)));
  auto exp = std::make_shared<Tensor>("exp_table", Shape{256}, Tensor::INT32);
  exp->SetData(exp_values.data(), exp_values.size());
  exp->shift = {7};
  DetectionPostProcessAttr a;
  a.nms_threshold = 96;
  a.nms_output_bbox_num = static_cast<std::int32_t>(boxes);
  a.score_shift = 5;
  a.box_filter_threshold = box_threshold;
  a.image_h = 64;
  a.image_w = 64;
  a.use_clipping_list = {1, 0};
  a.anchor_start_addr = {0, 1};
  a.class_num_list = {12, 12};
  a.class_offset_list = {0, 12};
  a.class_threshold_indexes = {3};
  a.class_threshold_values = {class3_threshold};
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {8, 16};
  a.num_anchors = {1, 2};
  a.stable_sort = true;
  a.skip_nms = skip_nms;
  auto out = std::make_shared<Tensor>("boxes", Shape{1, boxes, 6}, Tensor::INT32);
  out->shift = {0};
  l.push_back(std::make_shared<qxir::DetectionPostProcessLayer>("detection", TensorList{p3, p4, anchors, exp, nullptr},
                                                                TensorList{out}, a));
  return Outputs(l, {out});
}

// Two convolutions with small weights, a global pooling and a fully connected layer whose
// 640 x 500 weights take far longer to load than the others: searched, the last group's long load
// may start while the earlier groups compute, but not ahead of their short loads on the one load
// unit.
Layers ConvolutionsIntoALargeClassifier() {
  Layers l;
  auto x = Feature("data", {1, 7, 7, 64});
  x = Conv(l, "expand", x, {.kernel = 1, .out_channels = 320});
  x = Conv(l, "project", x, {.kernel = 1, .out_channels = 640});
  auto pooled = FeatureLike("pooled", x, {1, 1, 1, 640});
  l.push_back(std::make_shared<qxir::GlobalAvgPoolingLayer>("pool", TensorList{x}, TensorList{pooled}));
  return Outputs(l, {Conv(l, "fc", pooled, {.kernel = 1, .out_channels = 500, .weight_shift = 9})});
}

Layers ResNet50Small() { return BuildResNet50Network({32, 16}).layers; }
Layers MobileNetV1Small() { return BuildMobileNetV1Network({64, 16}).layers; }

// ---------------------------------------------------------------------------------------------
// The road.

const std::vector<const char*> kMarches = {"doraq", "doraq-e", "doraq-k317-03"};

struct RoadCase {
  const char* name;
  Layers (*build)();
  std::vector<const char*> marches = kMarches;
  std::vector<const char*> levels = {"-O0", "-O3"};
  std::vector<const char*> input_layouts = {"NHWC", ""};  // "": the compiler's default (NCHW)
  /// What still goes wrong on the road, for a row skipped until it is mended (set
  /// QXDK_ROAD_OPEN_ROWS to run it all the same); null for a row that runs.
  const char* open = nullptr;
  /// The user-facing message a refused model's compile ends with (exit status 1 or 2, no internal
  /// error); null for a model that compiles.
  const char* refused = nullptr;
  /// Options given to qxdk-cc after the row's level.
  std::vector<const char*> options = {};
  /// QXDK_V313_SRAM_CFG of the compile and the run (doraq-k317-03's SRAM), null: unset.
  const char* k317_sram_cfg = nullptr;
};

// The model inputs (tensors no layer writes and that hold no constants), in order of use.
TensorList ModelInputs(const Layers& layers) {
  std::set<const Tensor*> written;
  for (const auto& layer : layers) {
    for (const TensorPtr& t : layer->output_tensors) written.insert(t.get());
  }
  TensorList inputs;
  std::set<const Tensor*> seen;
  for (const auto& layer : layers) {
    for (const TensorPtr& t : layer->input_tensors) {
      if (t && t->data.empty() && !written.count(t.get()) && seen.insert(t.get()).second) inputs.push_back(t);
    }
  }
  return inputs;
}

TensorList ModelOutputs(const Layers& layers) {
  TensorList outputs;
  for (const auto& layer : layers) {
    for (const TensorPtr& t : layer->output_tensors) {
      if (t->is_model_output) outputs.push_back(t);
    }
  }
  return outputs;
}

// Pseudo-random integers of the tensor's element type, and the bytes of its input file (NHWC,
// whatever layout the model input takes: qxdk-sim converts it).
LayerValues InputValues(const Tensor& t, std::uint32_t seed, std::string& bytes) {
  LayerValues v{t.shape, {}};
  std::size_t count = 1;
  for (std::uint32_t d : t.shape) count *= d;
  std::uint32_t state = seed * 7919u + 17u;
  const bool wide = t.element_type == Tensor::INT16;
  bytes.clear();
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    if (wide) {
      // Little-endian, as the simulator reads an int16 input file.
      const std::uint16_t word = static_cast<std::uint16_t>(state >> 8);
      v.data.push_back(static_cast<std::int16_t>(word));
      bytes += static_cast<char>(word & 0xFF);
      bytes += static_cast<char>(word >> 8);
      continue;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(state >> 16);
    v.data.push_back(t.element_type == Tensor::UINT8 ? byte : static_cast<std::int8_t>(byte));
    bytes += static_cast<char>(byte);
  }
  return v;
}

// The value lines of a dump, without its '#' header lines.
std::vector<std::int32_t> DumpedValues(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::int32_t> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::int32_t v = 0;
    while (words >> v) values.push_back(v);
  }
  return values;
}

std::string DumpOf(const std::string& folder, const std::string& feature) {
  const std::string suffix = "_feature_" + feature + "_elem_int.txt";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return entry.path().string();
    }
  }
  return "";
}

std::string Coordinates(const Shape& shape, std::size_t i) {
  std::string text;
  for (std::size_t d = shape.size(); d-- > 0;) {
    text = (d == 0 ? "(" : ", ") + std::to_string(i % shape[d]) + text;
    i /= shape[d];
  }
  return text + ")";
}

void ExpectValues(const std::string& where, const std::vector<std::int32_t>& got, const LayerValues& want) {
  ASSERT_EQ(got.size(), want.data.size()) << where;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want.data[i]) continue;
    if (wrong++ < 6) {
      ADD_FAILURE() << where << ": difference at " << Coordinates(want.shape, i) << ": " << got[i] << " instead of "
                    << want.data[i];
    }
  }
  EXPECT_EQ(wrong, 0u) << where << ": values that differ, of " << got.size();
}

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class SecondGenerationRoad : public testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    const RoadCase& c = GetParam();
    if (c.open != nullptr && std::getenv("QXDK_ROAD_OPEN_ROWS") == nullptr) GTEST_SKIP() << "open: " << c.open;
    // Every group a row's compiles schedule checks the scheduler's shortcuts against the long way
    // (the compiles run in children, which take the setting with them).
    SetPhase2ScheduleCrossCheck(true);
    layers_ = c.build();
    model_ = dir_.File("model.qxir");
    qxir::SaveQxirModelFile(model_, layers_);
    std::uint32_t seed = 1;
    for (const TensorPtr& input : ModelInputs(layers_)) {
      std::string bytes;
      values_[input.get()] = InputValues(*input, seed++, bytes);
      const std::string file = dir_.File(input->name + ".bin");
      WriteTestFile(file, bytes);
      files_ += (files_.empty() ? "" : ",") + file;
    }
    EvaluateLayers(layers_, values_);
    outputs_ = ModelOutputs(layers_);
  }

  // Compiles the model for one march, level and input layout, runs it and compares its outputs.
  void CompileAndRun(const char* march, const char* level, const char* layout) {
    const RoadCase& c = GetParam();
    const std::string where = std::string(c.name) + " " + march + " " + level + " " + (*layout != 0 ? layout : "NCHW");
    const std::string stem = std::string(c.name) + "_" + march + level + (*layout != 0 ? layout : "NCHW");
    const std::string packed = dir_.File(stem + ".qxm");
    // Two jobs: -O2 and above search layer groups on worker threads only when more than one is allowed.
    std::vector<std::string> words = {"qxdk-cc", "-f", "qxir", "-m",  model_, "--march",
                                      march,     "-o", packed, level, "-j",   "2"};
    if (*layout != 0) words.insert(words.end(), {"--input-layout", layout});
    words.insert(words.end(), c.options.begin(), c.options.end());
    // The limits leave room for the rows whose simulation alone takes minutes on a loaded machine.
    // The setting is read once per process, so each child takes it before anything reads it.
    const auto take_sram_cfg = [&c] {
      if (c.k317_sram_cfg != nullptr) {
        setenv("QXDK_V313_SRAM_CFG", c.k317_sram_cfg, 1);
      } else {
        unsetenv("QXDK_V313_SRAM_CFG");
      }
    };
    const ChildResult compiled = RunMainInChild(
        [&](int argc, char** argv) {
          take_sram_cfg();
          return RunCompileDriver(argc, argv).status;
        },
        words, 600);
    if (c.refused != nullptr) {
      EXPECT_TRUE(compiled.exit_code == 1 || compiled.exit_code == 2) << where << "\n" << compiled.output;
      EXPECT_NE(compiled.output.find(c.refused), std::string::npos) << where << "\n" << compiled.output;
      EXPECT_EQ(compiled.output.find("internal error"), std::string::npos) << where << "\n" << compiled.output;
      EXPECT_EQ(compiled.output.find("unreachable"), std::string::npos) << where << "\n" << compiled.output;
      return;
    }
    ASSERT_EQ(compiled.exit_code, 0) << where << "\n" << compiled.output;
    const std::string out = dir_.File(stem);
    std::filesystem::create_directories(out);
    const ChildResult run = RunMainInChild(
        [&](int argc, char** argv) {
          take_sram_cfg();
          return SimulatorMain(argc, argv);
        },
        {"qxdk-sim", "-f", packed, "-n", stem, "-o", out, "--input-binary", files_}, 600);
    ASSERT_EQ(run.exit_code, 0) << where << "\n" << run.output;
    for (const TensorPtr& output : outputs_) {
      const std::string dump = DumpOf(out, output->name);
      ASSERT_FALSE(dump.empty()) << where << ": no dump of " << output->name << "\n" << run.output;
      ExpectValues(where + " " + output->name, DumpedValues(dump), values_.at(output.get()));
    }
  }

  const ScopedTempDir dir_;
  Layers layers_;
  std::string model_;
  std::string files_;  // the input files, comma-separated in the order of the model inputs
  TensorValues values_;
  TensorList outputs_;
};

TEST_P(SecondGenerationRoad, CompilesRunsAndGivesTheLayersValues) {
  const RoadCase& c = GetParam();
  // A row still open names its fault; gtest does not take the prefix of a parameter's name as
  // disabling the test, so the row is skipped here unless QXDK_ROAD_OPEN_ROWS asks for it.
  if (c.open != nullptr && std::getenv("QXDK_ROAD_OPEN_ROWS") == nullptr) GTEST_SKIP() << "open: " << c.open;
  ASSERT_FALSE(outputs_.empty());
  for (const char* march : c.marches) {
    for (const char* level : c.levels) {
      for (const char* layout : c.input_layouts) CompileAndRun(march, level, layout);
    }
  }
}

const RoadCase kCases[] = {
    {.name = "sample", .build = Sample},
    // --sram-size names the SRAM the simulator runs each march's models in (doraq-k317-03's as
    // QXDK_V313_SRAM_CFG, unset here, chooses it); any other size is refused before the compile,
    // as the packed model would address rows and slices that SRAM does not have as meant.
    {.name = "sram_size_of_doraq",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq"},
     .input_layouts = {""},
     .options = {"--sram-size", "6"}},
    {.name = "sram_size_of_doraq_e",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-e"},
     .input_layouts = {""},
     .options = {"--sram-size", "2"}},
    {.name = "sram_size_of_doraq_k317_03",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-k317-03"},
     .input_layouts = {""},
     .options = {"--sram-size", "4"}},
    {.name = "sram_size_2_of_doraq_k317_03_under_2M",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-k317-03"},
     .input_layouts = {""},
     .options = {"--sram-size", "2"},
     .k317_sram_cfg = "2M"},
    {.name = "sram_size_6_of_doraq_k317_03_under_6M",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-k317-03"},
     .input_layouts = {""},
     .options = {"--sram-size", "6"},
     .k317_sram_cfg = "6M"},
    {.name = "sram_size_2_on_doraq",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq"},
     .levels = {"-O0"},
     .input_layouts = {""},
     .refused = "--sram-size 2 asks for 2 MB (512 slices of 512 rows), but the SRAM that doraq's packed models run on "
                "is 6 MB (768 slices of 1024 rows)",
     .options = {"--sram-size", "2"}},
    {.name = "sram_size_6_on_doraq_e",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-e"},
     .levels = {"-O0"},
     .input_layouts = {""},
     .refused = "--sram-size 6 asks for 6 MB (768 slices of 1024 rows), but the SRAM that doraq-e's packed models run "
                "on is 2 MB (256 slices of 1024 rows)",
     .options = {"--sram-size", "6"}},
    {.name = "sram_size_2_on_doraq_k317_03",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-k317-03"},
     .levels = {"-O0"},
     .input_layouts = {""},
     .refused = "is 4 MB (512 slices of 1024 rows): give --sram-size 4, or compile and run under QXDK_V313_SRAM_CFG=2M",
     .options = {"--sram-size", "2"}},
    {.name = "sram_size_2_on_doraq_k317_03_under_6M",
     .build = ScaledConv3x3Stride2,
     .marches = {"doraq-k317-03"},
     .levels = {"-O0"},
     .input_layouts = {""},
     .refused = "is 6 MB (768 slices of 1024 rows): give --sram-size 6, or compile and run under QXDK_V313_SRAM_CFG=2M",
     .options = {"--sram-size", "2"},
     .k317_sram_cfg = "6M"},
    {.name = "scaled_conv3x3_stride2_57x57x3", .build = ScaledConv3x3Stride2},
    {.name = "scaled_conv5x5_stride2_128_to_24", .build = ScaledConv5x5Stride2},
    // Searched, the convolution is split in C over both units, its output kept whole in SRAM.
    {.name = "conv5x5_53_to_256_searched", .build = Conv5x5Into256, .levels = {"-O3"}, .input_layouts = {"NHWC"}},
    {.name = "conv5x5_53_to_256", .build = Conv5x5Into256},
    {.name = "conv3x3_26x26x3_to_96_without_bias", .build = Conv3x3WithoutBias},
    {.name = "depthwise1x1_136", .build = [] { return Depthwise1x1(136); }},
    // On doraq and doraq-k317-03 the convolutions of one ReLU bound read one table, which each
    // layer group loads once.
    {.name = "conv_bounded_relu_chain_one_table", .build = ConvBoundedReluChain},
    {.name = "view_beside_concat", .build = ViewBesideConcat},
    {.name = "wide_pointwise_chain_bias_for_both_units", .build = WidePointwiseChain},
    {.name = "conv3x3_dilation2_pad2", .build = [] { return DilatedConv3x3(20, 8, 2, 2, 8); }},
    {.name = "conv3x3_dilation2_pad2_33x33x16", .build = [] { return DilatedConv3x3(33, 16, 2, 2, 32); }},
    // Factors above 2 move in the all-channel series, the steps carried by the strides.
    {.name = "conv3x3_dilation3_pad3", .build = [] { return DilatedConv3x3(33, 16, 3, 3, 32); }},
    {.name = "conv3x3_dilation4_pad4", .build = [] { return DilatedConv3x3(32, 8, 4, 4, 8); }},
    // Folded by 6 x 6, the map's 36 images of 8 channels in all-channel blocks (128 or 256 of them)
    // take more than the SRAM of doraq-e and doraq-k317-03: the reorders out of and into those
    // blocks are cut into runs of images that fit, or the simulator stops on the first of them.
    {.name = "conv3x3_dilation6_pad6_112x112x8",
     .build = [] { return DilatedConv3x3(112, 8, 6, 6, 16); },
     .marches = {"doraq-e", "doraq-k317-03"},
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    // DeepLab-v3's dilated convolutions over its 2 x 2 map at a 32 x 32 input. Split into kernel
    // rows on doraq-e (its weights exceed the SRAM), the convolution after the space to batch
    // over 1 x 1 images once stopped the compile: its last row reads below the images, and the
    // top cut of its input held no row. A row that reads only padding is left out now.
    {.name = "conv3x3_dilation2_pad2_2x2x2048_to_128",
     .build = [] { return DilatedConv3x3(2, 2048, 2, 2, 128); },
     .marches = {"doraq-e"},
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    // DeepLab-v3's pyramid at a 32 x 32 input on doraq-e, down to one plain convolution: a 3 x 3
    // kernel over a 2 x 2 map of more than 1152 channels. Its input moves from all-channel blocks
    // into 2H x 16W x 8C ones, whose reorder reads 8 columns of each of its rows: past the last
    // row the read once walked round its SRAM range of 48 rows twice and stopped the simulator.
    {.name = "conv3x3_pad1_2x2x1216_to_1", .build = [] { return DilatedConv3x3(2, 1216, 1, 1, 1); }},
    {.name = "space_to_batch_2x2", .build = [] { return SpaceToBatchAndBack(2, false); }},
    {.name = "space_to_batch_and_back_2x2", .build = [] { return SpaceToBatchAndBack(2, true); }},
    {.name = "space_to_batch_3x3", .build = [] { return SpaceToBatchAndBack(3, false); }},
    {.name = "space_to_batch_and_back_4x4", .build = [] { return SpaceToBatchAndBack(4, true); }},
    // Several images of a model input into batches and out of them, with odd heights and widths
    // on the batch side; they once stopped the compile with an internal error, as a fill of a
    // phase stepped through the images on one side and the rows and columns on the other.
    {.name = "space_to_batch_2x6x10x8",
     .build =
         [] {
           return SpaceBatchOfInput({2, 6, 10, 8}, true, false);
         }},
    {.name = "space_to_batch_3x6x10x3",
     .build =
         [] {
           return SpaceBatchOfInput({3, 6, 10, 3}, true, false);
         }},
    {.name = "space_to_batch_and_back_2x6x10x8",
     .build =
         [] {
           return SpaceBatchOfInput({2, 6, 10, 8}, true, true);
         }},
    {.name = "batch_to_space_8x3x5x8",
     .build =
         [] {
           return SpaceBatchOfInput({8, 3, 5, 8}, false, false);
         }},
    {.name = "batch_to_space_and_back_12x5x3x8",
     .build =
         [] {
           return SpaceBatchOfInput({12, 5, 3, 8}, false, true);
         }},
    // Dilated convolutions over maps that the dilation folds into at most 3 columns run tap by
    // tap, 1 x 1 convolutions chained through 32-bit partial sums, each over the window of the
    // input its offset reaches with the zeros around it (the whole-road rows hold more, with a
    // sumin): a map of odd side, channels not a multiple of 16, and the scale form, whose scale
    // stage only the last tap applies.
    {.name = "conv3x3_dilation2_pad2_5x5x20",
     .build = [] { return DilatedConv3x3(5, 20, 2, 2, 24); },
     .input_layouts = {"NHWC"}},
    {.name = "scaled_conv3x3_dilation18_pad18_20x20x20",
     .build = [] { return ScaledDilatedConv3x3(20, 20, 18, 24); },
     .input_layouts = {"NHWC"}},
    // Convolutions that add a sumin, held to values that take it: a plain one, one run tap by tap
    // (the first tap adds the sumin) and the scale form through space to batch.
    {.name = "conv3x3_pad1_9x9x20_sumin",
     .build = [] { return DilatedConv3x3WithSumin(9, 20, 1, 24, false); },
     .input_layouts = {"NHWC"}},
    {.name = "conv3x3_dilation2_pad2_5x5x20_sumin",
     .build = [] { return DilatedConv3x3WithSumin(5, 20, 2, 24, false); },
     .input_layouts = {"NHWC"}},
    {.name = "scaled_conv3x3_dilation2_pad2_12x12x20_sumin",
     .build = [] { return DilatedConv3x3WithSumin(12, 20, 2, 24, true); },
     .input_layouts = {"NHWC"}},
    // The taps' bands: at dilation 8 over a 17 x 17 map the rows (columns) fall into bands of 8, 1
    // and 8, reached by 2, 3 and 2 taps; each region starts from its window of the sumin.
    {.name = "conv3x3_dilation8_pad8_17x17x20_sumin",
     .build = [] { return DilatedConv3x3WithSumin(17, 20, 8, 24, false); },
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    // A region of the bands whose taps read at most 256 channels together is one 1 x 1
    // convolution over their windows joined along C: a 7 x 7 kernel of dilation 6 over a 14 x 14
    // map of 8 channels, in 25 regions of 4 to 9 taps; at 100 channels the regions of 2 taps
    // gathered and those of 4 chained through 32-bit partial sums; the scale form with a sumin,
    // every region gathered, each adding its window of the sumin.
    {.name = "conv7x7_dilation6_pad18_14x14x8_gathered_bands",
     .build = [] { return CentredDilatedConv(14, 8, 7, 6, 40); },
     .input_layouts = {"NHWC"}},
    {.name = "conv3x3_dilation7_pad7_9x9x100_gathered_and_chained_bands",
     .build = [] { return CentredDilatedConv(9, 100, 3, 7, 24); },
     .input_layouts = {"NHWC"}},
    {.name = "scaled_conv3x3_dilation8_pad8_17x17x20_sumin_gathered_bands",
     .build = [] { return DilatedConv3x3WithSumin(17, 20, 8, 24, true); },
     .input_layouts = {"NHWC"}},
    // A dilated convolution of two images goes through space to batch and back.
    {.name = "conv3x3_dilation2_pad2_2x33x33x16", .build = [] { return DilatedConv3x3(33, 16, 2, 2, 32, 2); }},
    // Centred dilated kernels whose folds are at most 6 columns wide fold the rows alone, one image
    // per row phase, and run the kernel column by column over the fold's windows: rows padded to
    // whole blocks of the dilation and cut off again (33 rows of dilation 6, 29 of dilation 12), two
    // images, and a map narrower than the dilation, whose side columns and rows read only padding.
    {.name = "conv3x3_dilation6_pad6_33x33x40_row_fold", .build = [] { return DilatedConv3x3(33, 40, 6, 6, 24); }},
    {.name = "conv3x3_dilation12_pad12_2x29x29x20_row_fold",
     .build = [] { return DilatedConv3x3(29, 20, 12, 12, 24, 2); }},
    {.name = "conv3x3_dilation6_pad6_5x5x20_row_fold", .build = [] { return DilatedConv3x3(5, 20, 6, 6, 24); }},
    // Where the bands would compute 47% of the taps' products (dilation 8 over 17 rows), the row
    // fold's bands of 8, 1 and 8 columns.
    {.name = "conv3x3_dilation8_pad8_17x17x20_row_fold", .build = [] { return DilatedConv3x3(17, 20, 8, 8, 24); }},
    // Where the bands compute 40% of the taps' products (DeepLab-v3's dilation 18 over 33 rows),
    // doraq-e keeps the bands and doraq and doraq-k317-03 take the row fold.
    {.name = "conv3x3_dilation18_pad18_33x33x20_bands_or_row_fold",
     .build = [] { return DilatedConv3x3(33, 20, 18, 18, 24); }},
    // DeepLab-v3's rate 12 over 1024 channels: its fold of 12 images of 3 rows, 2.4 MB in the
    // 2H x 16W layout, outgrows doraq-e's 2 MiB of SRAM, which holds only part of it at a time
    // while the kernel columns' parts read their windows of it, chained through 32-bit partial sums.
    {.name = "conv3x3_dilation12_pad12_33x33x1024_row_fold_beyond_sram",
     .build = [] { return DilatedConv3x3(33, 1024, 12, 12, 32); }},
    // A row fold whose fold (2 rows padded to 6, 19 columns) and weights of 1024 x 480 channels
    // take 4.5 MB, more than twice doraq-e's 2 MiB: there its input channels run in two parts of
    // 512, each band's chain through both parts' kernel columns; doraq and doraq-k317-03 keep
    // every channel in one part.
    {.name = "conv3x3_dilation6_pad6_2x19x1024_row_fold_in_channel_parts",
     .build = [] { return DilatedConv3x3OverRows(2, 19, 1024, 6, 480); },
     .input_layouts = {""}},
    // DeepLab-v3's three rates over its 33 x 33 map of 2048 channels (a 513 x 513 input over 16)
    // into 256: on doraq and doraq-k317-03 three row folds sharing the padded rows, on doraq-e the
    // row folds of rates 6 and 12 (in parts of the input channels at -O3, their folds and weights
    // outgrowing its SRAM) beside the chained bands of rate 18. The same rates over a 17 x 17 map
    // of 96 channels: rate 18 reaches the map with its kernel's centre column alone, and on doraq-e
    // rate 12 takes the bands, each of its regions that two taps reach gathered into one convolution.
    {.name = "dilated_pyramid_33x33x2048_to_256",
     .build = [] { return DilatedPyramid(33, 2048, 256, 10); },
     .input_layouts = {""}},
    {.name = "dilated_pyramid_17x17x96_to_24",
     .build = [] { return DilatedPyramid(17, 96, 24, 7); },
     .input_layouts = {"NHWC"}},
    {.name = "transpose_then_reducemax", .build = TransposeThenReduceMax},
    {.name = "avgpool5x5_pad1_over_3x3", .build = AvgPool5x5OverThreeByThree},
    {.name = "transpose_59x59x64_channels_first", .build = TransposeToChannelsFirst},
    {.name = "conv_then_transpose_0312", .build = ConvThenTranspose},
    // Maps of 160 rows that the convolutions write in blocks of 8 channels outside their rows, too
    // large together for doraq-e's SRAM: the -O3 search may cut the group along H, each tile
    // writing its rows into every block's run.
    {.name = "two_conv3x3_and_pool_160x160x32", .build = [] { return TwoConvolutionsAndPool(160, 32); }},
    // Maps of 80 rows in blocks of 8 channels outside their rows, too large together for doraq-e's
    // SRAM: fewer rows than the 128 from which doraq and doraq-k317-03 cut such a group along H, more
    // than the 64 from which doraq-e does, whose -O3 search cuts the convolutions' group into 10 tiles.
    {.name = "two_conv3x3_and_pool_80x80x128", .build = [] { return TwoConvolutionsAndPool(80, 128); }},
    // A U-Net level going up, the join and two convolutions over 64 x 64 x 64. At -O3 on doraq and
    // doraq-k317-03 the groups that fuse the convolutions hold each one's weights in two copies, one
    // per convolution unit: a tile's two halves run at once, as one bundle reading the one input,
    // where they once ran one after the other.
    {.name = "concat_and_two_conv3x3_64x64x64", .build = [] { return ConcatAndTwoConvolutions(64, 64); }},
    // At -O3 on doraq-e, from the NCHW input, the last 1 x 1 convolution of the bottom loaded its
    // weights and bias while the group before it still ran, into the slices that group left free,
    // and its 3328-channel input then found no run of slices long enough: a compile the model check
    // accepted ended OUT_OF_SRAM, where the group runs from the end of the one before.
    {.name = "wide_bottom_beside_a_skip_256x256", .build = [] { return WideBottomBesideASkip(16); }},
    // A lone 3 x 3 convolution whose weights -O0 holds in two copies on doraq and doraq-k317-03: its
    // group of one layer runs each tile's two halves at once as one bundle, faster than in turn, and
    // -O3 fuses it with the output's reorder into a group that takes the bundle too.
    {.name = "conv3x3_28x28x128", .build = [] { return OneConvolution(28, 128, 3); }},
    // A 1 x 1 convolution and a depthwise one: -O0 runs the 1 x 1 one's halves as one bundle, while
    // at -O3 the group that fuses it with the depthwise one keeps them apart, its modules taking
    // turns between the two layers.
    {.name = "conv1x1_and_depthwise3x3_28x28x256", .build = [] { return PointwiseThenDepthwise(28, 256); }},
    // A 3 x 3 convolution and a 1 x 1 one whose weights -O3 holds in two copies on doraq and
    // doraq-k317-03: the group that fuses them is tiled as if the 1 x 1 one's halves ran in turn,
    // and at that tiling its code runs them as one bundle, which ends first.
    {.name = "conv3x3_and_conv1x1_14x14x256", .build = [] { return ConvThenPointwise(14, 256); }},
    // Maps of 160 rows of 64 and 128 channels that depthwise and 1 x 1 convolutions write in blocks
    // of channels outside their rows, two of them more than doraq's SRAM: the -O3 search cuts the
    // separable pairs' group along H, each depthwise tile reading the rows around its own.
    {.name = "separable_pairs_and_pool_160x160x64",
     .build = [] { return SeparablePairsAndPool(160, 64); },
     .levels = {"-O3"},
     .input_layouts = {""}},
    // Xception's first entry block with the map before it in SRAM. At -O3 doraq cuts the separable
    // pair, the pooling and the addition into 19 tiles along H (the pooled map's 74 rows in whole
    // two-row blocks) and keeps every map in SRAM; on doraq-k317-03 the 147 x 147 x 64 map, the
    // shortcut's output and the pair's tiles do not fit together, and the map is stored and read
    // back tile by tile.
    {.name = "entry_flow_block_149x149x32", .build = [] { return EntryFlowBlock(149, 64); }, .input_layouts = {""}},
    // Two 1 x 1 convolutions whose weights of 518 KB each load in more time than they compute, as
    // in Xception's middle flow: at -O3 on doraq and doraq-k317-03 each one's filters run on both
    // convolution units in ranges of several units of 32, the weights of each range one load.
    {.name = "two_pointwise_19x19x728",
     .build = [] { return TwoPointwiseConvolutions(19, 728); },
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    {.name = "transpose_1x1x32", .build = TransposeOfOneByOne},
    {.name = "transpose_1x7x9x5_batch_last", .build = TransposeOfBatchToTheEnd},
    // W and N exchanged: ten images of 6 x 1 x 16. On doraq-e at -O3 the output's SRAM range wraps
    // inside its last image, so its store is cut into pieces; each piece moves its own images only.
    {.name = "transpose_1x6x10x16_width_and_batch",
     .build =
         [] {
           return TransposeOnly({1, 6, 10, 16}, {2, 1, 0, 3});
         }},
    // N brought in front of H by a view: a tile cut along H spreads over every image of the
    // view's ring and comes round it more than once, so the search on doraq-k317-03 -O3 keeps H
    // whole instead.
    {.name = "transpose_1x6x10x16_2130",
     .build =
         [] {
           return TransposeOnly({1, 6, 10, 16}, {2, 1, 3, 0});
         }},
    // H and W exchanged over 17 channels: on doraq-e the reorder into all-channel blocks reads
    // every channel of its 128-channel output blocks, which its input once did not hold, so the
    // read walked round its SRAM range with NCHW input. At -O1 the swapped view stays in SRAM
    // between its groups, as below.
    {.name = "transpose_1x5x37x17_height_and_width",
     .build =
         [] {
           return TransposeOnly({1, 5, 37, 17}, {0, 2, 1, 3});
         },
     .levels = {"-O0", "-O1", "-O3"}},
    // H and W exchanged at -O1, whose features stay in SRAM: the group that writes the swapped
    // view keeps it in SRAM for the reorder into 2H x 16W x 8C blocks of the next group, which
    // reads whole blocks, 16 columns each a padded height apart. The writer lays it out with the
    // reader's alignment, or with NHWC input on doraq and doraq-k317-03 the read walks round its
    // SRAM range.
    {.name = "transpose_1x5x9x5_height_and_width_kept_in_sram",
     .build =
         [] {
           return TransposeOnly({1, 5, 9, 5}, {0, 2, 1, 3});
         },
     .levels = {"-O0", "-O1", "-O2", "-O3"}},
    {.name = "transpose_1x3x33x17_height_and_width_kept_in_sram",
     .build =
         [] {
           return TransposeOnly({1, 3, 33, 17}, {0, 2, 1, 3});
         },
     .levels = {"-O1"}},
    {.name = "transpose_1x20x33x8_1230",
     .build =
         [] {
           return TransposeOnly({1, 20, 33, 8}, {1, 2, 3, 0});
         }},
    {.name = "transpose_1x20x33x8_2130",
     .build =
         [] {
           return TransposeOnly({1, 20, 33, 8}, {2, 1, 3, 0});
         }},
    // Cut along H (on doraq-k317-03 at -O3), this transpose and the next read their model input,
    // all-channel blocks of 33 pixels a row, a tile of 10 rows in a range of those rows alone: the
    // reorder into 2H x 16W x 8C blocks reads 48 pixels of every row, and from the second tile's
    // place near the range's end that read would go round the range a third time, an instruction
    // error of the simulator; it changes the rows in pieces that each end within the second round.
    {.name = "transpose_1x20x33x8_2310",
     .build =
         [] {
           return TransposeOnly({1, 20, 33, 8}, {2, 3, 1, 0});
         }},
    {.name = "transpose_1x20x33x8_3210",
     .build =
         [] {
           return TransposeOnly({1, 20, 33, 8}, {3, 2, 1, 0});
         }},
    // NCHW rows of 17 channel planes into 2H x 8W x 8C blocks: 7798784 bytes whole, more than
    // doraq-e's SRAM even in two tiles along W; the planes are loaded a tile of rows at a time.
    {.name = "transpose_1x224x224x17_0213_from_nchw",
     .build =
         [] {
           return TransposeOnly({1, 224, 224, 17}, {0, 2, 1, 3});
         },
     .marches = {"doraq-e"},
     .input_layouts = {""}},
    // Two images whose N and H the transpose brings inside W: the reorder into 2H x 16W x 8C
    // blocks once read 16 columns of a view 5 columns wide, whose columns lie 8 rows apart, and
    // walked round its SRAM range with NCHW input on doraq and doraq-k317-03.
    {.name = "transpose_2x5x12x8_3012",
     .build =
         [] {
           return TransposeOnly({2, 5, 12, 8}, {3, 0, 1, 2});
         }},
    // Before loads and stores cut into pieces repeated over their own images only, this one gave
    // wrong values on every march and level.
    {.name = "transpose_1x20x33x8_2301",
     .build =
         [] {
           return TransposeOnly({1, 20, 33, 8}, {2, 3, 0, 1});
         }},
    // Rows or columns of a map become the output's images. The transform into the output takes
    // the first images in one instruction and the rest in a second (16 of 17 images of 128 rows
    // on doraq-k317-03, 113 of 128 images of 17 rows on doraq-e), whose repeat over the looped
    // batch register started at its first image's place in the batch while the register counts
    // only the images it writes: those images were never written, on doraq-k317-03 at -O0 and
    // -O3 and on doraq-e at -O0.
    {.name = "transpose_1x17x128x1_1230",
     .build =
         [] {
           return TransposeOnly({1, 17, 128, 1}, {1, 2, 3, 0});
         }},
    {.name = "transpose_1x17x128x1_2103",
     .build =
         [] {
           return TransposeOnly({1, 17, 128, 1}, {2, 1, 0, 3});
         }},
    // A scale-quantised map whose 224 columns (or rows) the transpose makes its channels: the view
    // that exchanges them carries the map's 8 channel scales along another axis, and its feature
    // record held those 8 instead of one per channel, ending past the record, so qxdk-sim refused
    // the packed model as cut short (on doraq and doraq-k317-03 for the columns, doraq-e for the
    // rows, at -O0).
    {.name = "scaled_transpose_1x4x224x8_0231",
     .build =
         [] {
           return ScaledTransposeOnly({1, 4, 224, 8}, {0, 2, 3, 1});
         }},
    {.name = "scaled_transpose_1x224x4x8_0312",
     .build =
         [] {
           return ScaledTransposeOnly({1, 224, 4, 8}, {0, 3, 1, 2});
         }},
    {.name = "view_from_input_to_output", .build = ViewOfModelInput},
    // The other regroupings of a view: channels split into W and C (through a view that keeps W),
    // W x C cut anew, and a fold through N and C.
    {.name = "view_splits_channels", .build = ViewSplittingChannels},
    {.name = "view_regroups_width_and_channels", .build = ViewRegroupingWidthAndChannels},
    {.name = "view_folds_through_batch", .build = ViewFoldingThroughBatch},
    {.name = "view_between_convolutions", .build = ViewRegroupingBetweenConvolutions},
    {.name = "flattening_between_convolutions", .build = FlatteningBetweenConvolutions},
    {.name = "folding_between_convolutions", .build = FoldingBetweenConvolutions},
    // The common form of a classifier head: the flattening of 1 x 1 pooled channels keeps the
    // shape and leaves the list; one of a 3 x 3 map is refused by name, never an internal error.
    {.name = "quanti_flatten_of_pooled_channels",
     .build =
         [] {
           return QuantiFlattenBetween({1, 1, 1, 24});
         }},
    {.name = "quanti_flatten_of_a_map",
     .build =
         [] {
           return QuantiFlattenBetween({1, 3, 3, 8});
         },
     .levels = {"-O0"},
     .input_layouts = {"NHWC"},
     .refused = "QuantiFlatten operator \"flatten\" actually changes shape from"},
    {.name = "fully_connected_16x16x4", .build = FullyConnected16x16},
    {.name = "scaled_fully_connected_16x16x4", .build = ScaledFullyConnected},
    {.name = "conv6x5_over_6x5x1", .build = [] { return WholeMapKernel(6, 5, 1, false, false); }},
    {.name = "scaled_conv6x5_over_6x5x1", .build = [] { return WholeMapKernel(6, 5, 1, false, true); }},
    {.name = "depthwise6x5_over_6x5x16", .build = [] { return WholeMapKernel(6, 5, 16, true, false); }},
    {.name = "scaled_depthwise6x5_over_6x5x16", .build = [] { return WholeMapKernel(6, 5, 16, true, true); }},
    {.name = "depthwise1x9_over_1x9x8", .build = [] { return WholeMapKernel(1, 9, 8, true, false); }},
    // Kernels cut into pieces whose int32 partial sums the last piece adds before it scales.
    {.name = "scaled_conv12x1_over_12x1x1", .build = [] { return WholeMapKernel(12, 1, 1, false, true); }},
    {.name = "scaled_depthwise12x6_over_12x6x8", .build = [] { return WholeMapKernel(12, 6, 8, true, true); }},
    {.name = "scaled_depthwise1x13_over_1x13x64", .build = [] { return WholeMapKernel(1, 13, 64, true, true); }},
    {.name = "conv13x13_stride2_pad1_over_19x19x4", .build = StridedLargeKernel, .input_layouts = {"NHWC"}},
    // A global average far beyond the pooling units' window runs as an averaging depthwise
    // convolution cut into pieces (on one march: its simulation takes minutes). Cut along H, B's
    // half of the block sums (channel blocks outside their rows) of the convolution both units share
    // is written where the tile's store reads them; rolled on by the tile's rows, its channels would
    // land on others' (the last channel's average 0 instead of -1).
    {.name = "global_avgpool_300x300x64",
     .build = GlobalAveragePooling300,
     .marches = {"doraq"},
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    {.name = "global_avgpool_56x56x24_in_slabs", .build = [] { return GlobalAveragePoolingInSlabs(56, 24, 15); }},
    {.name = "global_avgpool_28x28x48_in_slabs", .build = [] { return GlobalAveragePoolingInSlabs(28, 48, 13); }},
    {.name = "maxpool5x5_stride2_pad1_224x224x136", .build = MaxPool5x5Stride2},
    {.name = "maxpool5x1_stride2_pad2_16x16x64", .build = [] { return MaxPoolOneWide(5, 2, 64); }},
    {.name = "maxpool3x1_stride2_pad1_16x16x136", .build = [] { return MaxPoolOneWide(3, 1, 136); }},
    {.name = "nearest_upsample", .build = NearestUpsample},
    {.name = "concat_3_and_5_channels", .build = ConcatThreeAndFive},
    // The copies of the two inputs that the join is made of are read by none of the group's tiles:
    // sized as whole 224 x 224 maps they would leave no trial of doraq-e at -O0 that runs.
    {.name = "concat_17_and_19_channels_224x224",
     .build = [] { return ConcatChannels(224, 224, 17, 19); },
     .marches = {"doraq-e"},
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    {.name = "split_4_5_7", .build = SplitFourFiveSeven},
    {.name = "pad_after_channels", .build = PadAfterChannels},
    {.name = "depthwise1x1_191", .build = [] { return Depthwise1x1(191); }},
    {.name = "scale_relu_104_shift3", .build = ScaleReluNegative},
    // Its transpose of 1000 planes of 14 x 14 needs more than the SRAM of every march whole: each
    // cut of its 14 output channels takes some rows of every plane, which once overran their ring.
    {.name = "int16_reduce_max_over_height_14x14x1000",
     .build =
         [] {
           return Int16ReduceMaxOverHeight({1, 14, 14, 1000});
         },
     .input_layouts = {""}},
    {.name = "mean_over_5_channels", .build = [] { return MeanOverChannels(5); }},
    {.name = "mean_over_100_channels", .build = [] { return MeanOverChannels(100); }},
    {.name = "mean_over_height_6",
     .build =
         [] {
           return MeanOverAxis({1, 6, 8, 5}, 1);
         }},
    {.name = "mean_over_width_7",
     .build =
         [] {
           return MeanOverAxis({1, 4, 7, 12}, 2);
         }},
    // Operands at different shifts: the finer one must not be shifted right before the sum is
    // rounded, whichever operand it is.
    {.name = "add_of_a_finer_second_operand_rounds_once",
     .build = [] { return SumAtShifts<false>(2, 5, 2, qxir::round_mode_t::ROUND); }},
    {.name = "sub_of_a_finer_minuend_rounds_up",
     .build = [] { return SumAtShifts<true>(5, 1, 1, qxir::round_mode_t::CEIL); }},
    {.name = "sub_of_a_finer_minuend_rounds_half_up",
     .build = [] { return SumAtShifts<true>(3, 0, 0, qxir::round_mode_t::ROUND); }},
    {.name = "relu_and_relu_bounded_at_80_of_sums", .build = [] { return ReluOfSums(80, Tensor::INT8); }},
    {.name = "relu_and_relu_bounded_at_1000_of_int16_sums", .build = [] { return ReluOfSums(1000, Tensor::INT16); }},
    {.name = "conv7x7_without_bias_truncates", .build = Conv7x7WithoutBias},
    {.name = "grouped_conv3x3_truncates", .build = GroupedConv3x3},
    {.name = "conv1x1_stride2_2x2x1024_to_2048", .build = Conv1x1Stride2},
    // Searched, the Relu's grouped convolution is cut in C with what feeds it: a tile whose views
    // hold fewer groups than the convolution declares is a failed trial, not code to assemble.
    {.name = "bottleneck_2x2x1024_to_2048", .build = BottleneckIntoStage5},
    // Maps of 33 rows in blocks of channels outside their rows, a block's input and output too
    // large together for doraq-e's SRAM: the -O3 search may cut the blocks' groups along H
    // through the maps they write, each tile writing its rows into every block's run.
    {.name = "two_bottlenecks_33x33x640",
     .build = TwoBottlenecksOver33x33x640,
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    // The same over 56 rows of 256 channels: doraq-e's -O3 search may cut these groups along H
    // too, where kept whole along H they stored each block's output and loaded it again.
    {.name = "two_bottlenecks_56x56x256",
     .build = TwoBottlenecksOver56x56x256,
     .marches = {"doraq-e"},
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    // Two blocks over 14 x 14 x 1,024, ResNet-50's fourth stage: the -O3 search tries the groups of
    // a 1 x 1 convolution and the addition and Relu after it, which fit unsplit, in channel tiles
    // too, each tile's element-wise work running under the next tile's convolution.
    {.name = "two_bottlenecks_14x14x1024", .build = TwoBottlenecksOver14x14x1024, .input_layouts = {"NHWC"}},
    {.name = "gemm_feature_by_constant", .build = [] { return GemmOf(true); }, .input_layouts = {""}},
    {.name = "gemm_of_two_features", .build = [] { return GemmOf(false); }, .input_layouts = {""}},
    {.name = "gemm_feature_by_constant_nhwc",
     .build = [] { return GemmOf(true); },
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    {.name = "gemm_of_two_features_nhwc",
     .build = [] { return GemmOf(false); },
     .levels = {"-O0"},
     .input_layouts = {"NHWC"}},
    // Its single shared channel reaches the multiply in 4-channel groups whose padding channels
    // hold copies of it: each operand gets an explicit zero channel, or every product comes out
    // four times too large.
    {.name = "gemm_of_a_column_by_its_transpose",
     .build = GemmOfAColumnByItsTranspose,
     .levels = {"-O0"},
     .input_layouts = {""}},
    // Searched, the alignment-reducing move of A fills a tile that the group aligns to whole
    // all-C blocks, in a ring shorter than that alignment read as two-row blocks would need.
    {.name = "gemm_feature_by_constant_nhwc_searched",
     .build = [] { return GemmOf(true); },
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    {.name = "gemm_of_two_features_nhwc_searched",
     .build = [] { return GemmOf(false); },
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    {.name = "conv7x7_stride2_32x32x3_to_64", .build = Conv7x7Stride2Stem, .levels = {"-O0", "-O1", "-O2", "-O3"}},
    {.name = "relu_then_conv5x5_10x7x3_to_64", .build = ReluThenConv5x5, .levels = {"-O0", "-O1", "-O2", "-O3"}},
    // The CPU's detection post-process reads the records of the accelerator's filter and the
    // parameter block the compiler writes; it once took the records' rows and columns for box
    // deltas and kept no box.
    {.name = "detection_post_process_two_maps",
     .build = [] { return DetectionPostProcessOfTwoMaps(20, 60, 20); },
     .input_layouts = {"NHWC"}},
    // Only the positions whose best score is 127 pass the box filter threshold, but class 3 takes
    // any score: the accelerator's filter once held every position to the box filter threshold.
    {.name = "detection_post_process_class_threshold_below_the_filters",
     .build = [] { return DetectionPostProcessOfTwoMaps(127, -128, 4); },
     .input_layouts = {"NHWC"}},
    // Without the suppression the boxes are not sorted either: the CPU once ordered them by score.
    {.name = "detection_post_process_without_suppression",
     .build = [] { return DetectionPostProcessOfTwoMaps(20, 60, 20, true); },
     .input_layouts = {"NHWC"}},
    {.name = "resnet50_32x32", .build = ResNet50Small, .marches = {"doraq"}, .input_layouts = {"NHWC"}},
    {.name = "convolutions_into_a_large_classifier_searched",
     .build = ConvolutionsIntoALargeClassifier,
     .marches = {"doraq"},
     .levels = {"-O3"},
     .input_layouts = {"NHWC"}},
    {.name = "mobilenet_v1_64x64", .build = MobileNetV1Small, .marches = {"doraq"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SecondGenerationRoad, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxdk
