// Models built through the module's constructors, one layer kind or a short chain each, on shapes
// that are no multiples of the block sizes, in both quantisation forms: every model compiled by
// qxdk-cc for every march at every optimisation level (-O0 to -O3), run by qxdk-sim, and every
// output compared element by element with the reference evaluation of its layers; and the models
// the whole-road fuzz target found at fault, each on its march, at every level too. A road that
// does not give its layers' values is listed in tests/data/whole_road_known_faults.txt, for every
// level or for one; the test fails on any other one, and on a listed one that gives them.
#include "testsupport/whole_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "checker/program/model_check.h"
#include "common/report.h"
#include "march/interface/support_rules.h"
#include "python/activation_builders.h"
#include "python/conv_builders.h"
#include "python/detection_builders.h"
#include "python/elementwise_builders.h"
#include "python/gather_builders.h"
#include "python/init_param.h"
#include "python/join_builders.h"
#include "python/lut_builders.h"
#include "python/matrix_builders.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/pool_builders.h"
#include "python/reduce_builders.h"
#include "python/sampling_builders.h"
#include "python/scaled_builders.h"
#include "python/shape_builders.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/softmax_tables.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "qxir/lut_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper {
namespace {

using Names = std::vector<std::string>;
using Shape = std::vector<std::int32_t>;

// ---- Pieces the rows are built from ----

std::string In(const std::string& name, const Shape& shape, const std::string& type = "int8") {
  return CreateTensor(name, shape, type, {}, {}, {});
}

// A scale-quantised model input: the scale form gives every feature one scale and the shift 0.
std::string ScaledIn(const std::string& name, const Shape& shape) {
  return CreateTensor(name, shape, "int8", {}, {0}, {0.0625f});
}

struct ConvShape {
  int filters;
  int kernel;
  int stride = 1;
  int pad = 0;
  int groups = 1;
  int dilation = 1;
  bool relu = false;
  bool bias = true;
  bool rounding = false;
  const char* type = "int8";
};

std::string Conv(const std::string& in, const std::string& name, const ConvShape& s) {
  return CreateConvolutionLayer(in, name, s.filters, {s.kernel, s.kernel}, {s.stride, s.stride}, {s.pad, s.pad},
                                {s.dilation, s.dilation}, s.groups, s.bias, s.relu, "null", s.type, name + "_out",
                                "int8", name + "_weight", {}, name + "_bias", {}, s.rounding);
}

std::string SConv(const std::string& in, const std::string& name, const ConvShape& s) {
  return CreateSConvolutionLayer(in, name, s.filters, {s.kernel, s.kernel}, {s.stride, s.stride}, {s.pad, s.pad},
                                 {s.dilation, s.dilation}, s.groups, s.bias, s.relu, "null", "int8", name + "_out",
                                 name + "_weight", {}, name + "_bias", {}, s.rounding, {}, {}, {}, {}, {}, {});
}

// A 3 x 3 convolution of int16 values into int16 values, which the second generation cuts into bytes.
std::string Int16Conv(const std::string& in) {
  return Conv(in, "conv", {.filters = 4, .kernel = 3, .pad = 1, .type = "int16"});
}

std::string Int16MaxPool(const std::string& in, int kernel, int stride, int pad, bool ceil = false) {
  return CreateMaxPoolingLayer(in, "pool", {kernel, kernel}, {stride, stride}, {pad, pad}, ceil, "int16", "pool");
}

// `tensor` with the shift `shift`, before the parameters are filled.
std::string Reshifted(const std::string& tensor, std::int32_t shift) {
  SetTensorShift(tensor, {shift});
  return tensor;
}

// Weights from -20 to 20 of shift `weight_shift` and biases from -300 to 300 of shift `bias_shift`,
// for the `weights` weights and `filters` biases of layer `name`.
void GiveParameters(const std::string& name, int weights, int filters, int bias_shift = 0, int weight_shift = 0) {
  std::vector<std::int32_t> w(static_cast<std::size_t>(weights));
  for (int i = 0; i < weights; ++i) w[static_cast<std::size_t>(i)] = (i * 37) % 41 - 20;
  SetTensorData(name + "_weight", w);
  SetTensorShift(name + "_weight", std::vector<int>(static_cast<std::size_t>(filters), weight_shift));
  std::vector<std::int32_t> b(static_cast<std::size_t>(filters));
  for (int i = 0; i < filters; ++i) b[static_cast<std::size_t>(i)] = (i * 211) % 601 - 300;
  SetTensorData(name + "_bias", b);
  SetTensorShift(name + "_bias", std::vector<int>(static_cast<std::size_t>(filters), bias_shift));
}

// Weights from -20 to 20 at shift 7 and biases from -100 to 100 at shift 11 for the `weights`
// weights and `filters` biases of convolution `name`: the accumulator of an input at shift 4 is at
// shift 11, and an output at shift 4 holds values of a few tens.
void GiveConvolutionParameters(const std::string& name, int weights, int filters) {
  std::vector<std::int32_t> w(static_cast<std::size_t>(weights));
  for (int i = 0; i < weights; ++i) w[static_cast<std::size_t>(i)] = (i * 37) % 41 - 20;
  SetTensorData(name + "_weight", w);
  SetTensorShift(name + "_weight", std::vector<int>(static_cast<std::size_t>(filters), 7));
  std::vector<std::int32_t> b(static_cast<std::size_t>(filters));
  for (int i = 0; i < filters; ++i) b[static_cast<std::size_t>(i)] = (i * 71) % 201 - 100;
  SetTensorData(name + "_bias", b);
  SetTensorShift(name + "_bias", std::vector<int>(static_cast<std::size_t>(filters), 11));
}

// A model input with the shift the parameter fill gives inputs, for rows whose kinds it does not
// fill: their outputs are given the same shift.
std::string ShiftedIn(const std::string& name, const Shape& shape, const std::string& type = "int8") {
  return CreateTensor(name, shape, type, {}, {4}, {});
}

// A constant operand of `shape` at the shift the parameter fill gives model inputs: `value` in
// every element, plus `step` times -5 to 5 in turn.
std::string Constant(const std::string& name, const Shape& shape, std::int32_t value, std::int32_t step = 0) {
  std::size_t n = 1;
  for (const std::int32_t d : shape) n *= static_cast<std::size_t>(d);
  std::vector<std::int32_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = value + step * (static_cast<std::int32_t>(i % 11) - 5);
  return CreateTensor(name, shape, "int8", values, {4}, {});
}

// A constant of one element of `type` at the shift the parameter fill gives model inputs.
std::string ScalarConstant(const std::string& name, const std::string& type, std::int32_t value) {
  return CreateTensor(name, {1, 1, 1, 1}, type, {value}, {4}, {});
}

// A ReLU bounded by `bound` (ReLUX), for which the module has no constructor: it writes the shift
// it reads.
std::string ReluX(const std::string& in, const std::string& name, std::uint32_t bound) {
  const std::shared_ptr<qxdk::qxir::Tensor> input = LookupTensorByName(in);
  const std::shared_ptr<qxdk::qxir::Tensor> out = GetOrCreateTensor(name, input->shape, input->element_type);
  out->shift = input->shift;
  out->scale = input->scale;
  using Tensors = std::vector<std::shared_ptr<qxdk::qxir::Tensor>>;
  auto layer = std::make_shared<qxdk::qxir::ReluX>(name, Tensors{input}, Tensors{out});
  layer->x = bound;
  RegisterLayerInContext(layer);
  return out->name;
}

// The 256 int8 values in order, for a 1 x 8 x 8 x 4 map.
std::vector<std::int64_t> EveryInt8Value() {
  std::vector<std::int64_t> values(256);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i) - 128;
  return values;
}

// A depthwise 1x1 convolution "conv" of a 1 x 8 x 8 x 4 input "x" at shift `shift` that writes
// every value unchanged at the same shift: weights 1 at shift 0, biases 0.
std::string CopyingConv(int shift) {
  const std::string x = CreateTensor("x", {1, 8, 8, 4}, "int8", {}, {shift}, {});
  const std::string c = Reshifted(Conv(x, "conv", {.filters = 4, .kernel = 1, .groups = 4}), shift);
  SetTensorData("conv_weight", {1, 1, 1, 1});
  SetTensorShift("conv_weight", {0, 0, 0, 0});
  SetTensorData("conv_bias", {0, 0, 0, 0});
  SetTensorShift("conv_bias", {shift, shift, shift, shift});
  return c;
}

// A stepwise fit's 255 ascending boundaries and its 256 outputs, one per step.
std::vector<std::int32_t> StepBoundaries() {
  std::vector<std::int32_t> boundaries(255);
  for (size_t i = 0; i < boundaries.size(); ++i) boundaries[i] = static_cast<std::int32_t>(i) - 127;
  return boundaries;
}
std::vector<std::int32_t> StepOutputs() {
  std::vector<std::int32_t> outputs(256);
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = static_cast<std::int32_t>(i * 7 % 256) - 128;
  return outputs;
}
// Outputs that rise by at most an int8 from step to step (from 0 before the first), the widest
// rises among them: -128 into the first step, 127 twice, runs of -1, -128, then runs of 1.
std::vector<std::int32_t> Int8RisingStepOutputs() {
  std::vector<std::int32_t> outputs(256);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto k = static_cast<std::int32_t>(i);
    outputs[i] = k < 64 ? -128 : k < 128 ? -1 : k < 192 ? 126 - (k - 128) : -65 + (k - 192);
  }
  return outputs;
}

// `output`, after the result right shift of the average pooling `layer` has become `shift` (the
// constructors give 9; the TensorFlow front end takes another from its model).
template <class Layer>
std::string WithResultShift(const std::string& output, const std::string& layer, std::uint32_t shift) {
  std::static_pointer_cast<Layer>(LookupLayerByName(layer))->result_right_shift = shift;
  return output;
}

// A plain global average over an H x W map of 3 channels at result shift `kShift` whose sum is
// first shifted right by `kSumShift` (the constructor has no argument for it).
// A scale-quantised difference of a kH x 42 map of 6 channels and a model input of one value per
// pixel, the subtrahend repeated along C; with `kUpsample`, upsampled twice in H and W after.
template <int kH, bool kUpsample = false>
Names SubtractionOfPixelOperand() {
  const std::string sub =
      CreateElementwiseSub(ScaledIn("a", {1, kH, 42, 6}), ScaledIn("b", {1, kH, 42, 1}), "sub", false, "int8", "sub");
  if (!kUpsample) return Names{sub};
  return Names{CreateNearestUpsampleLayer(sub, "up", {2, 2}, "int8", "up")};
}

template <int kH, int kW, std::uint32_t kShift, std::uint32_t kSumShift>
Names GlobalAverageOfShiftedSum() {
  const std::string out = WithResultShift<qxdk::qxir::GlobalAvgPoolingLayer>(
      CreateGlobalAvgPoolingLayer(In("x", {1, kH, kW, 3}), "gap", false, "int8", "gap"), "gap", kShift);
  std::static_pointer_cast<qxdk::qxir::GlobalAvgPoolingLayer>(LookupLayerByName("gap"))->sum_right_shift = kSumShift;
  return Names{out};
}

// A global average over an H x W map of `kC` channels, plain at result shift `kShift` or scaled.
template <int kH, int kW, std::uint32_t kShift, std::uint32_t kC = 3>
Names GlobalAverage() {
  return Names{WithResultShift<qxdk::qxir::GlobalAvgPoolingLayer>(
      CreateGlobalAvgPoolingLayer(In("x", {1, kH, kW, kC}), "gap", false, "int8", "gap"), "gap", kShift)};
}
template <int kH, int kW, bool kRounding = true>
Names ScaledGlobalAverage() {
  return Names{CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, kH, kW, 3}), "gap", kRounding, "int8", "gap")};
}

// A View layer giving `in` the shape `shape`; the module has no constructor of its own for it.
std::string View(const std::string& in, const std::string& name, const std::vector<std::uint32_t>& shape) {
  const std::shared_ptr<qxir::Tensor> input = LookupTensorByName(in);
  const std::shared_ptr<qxir::Tensor> output = GetOrCreateTensor(name, shape, input->element_type);
  auto layer = std::make_shared<qxir::ViewLayer>(name, std::vector<std::shared_ptr<qxir::Tensor>>{input},
                                                 std::vector<std::shared_ptr<qxir::Tensor>>{output});
  layer->shape = shape;
  RegisterLayerInContext(layer);
  return output->name;
}

// A fast table over a 16-bit input: the table between -8000 and 9000 (positions 27x / 8 with 10
// fraction bits, both halves of the table), a line of first degree on either side.
LutFastAttr FastTable() {
  LutFastAttr a;
  a.boundary_left = -8000;
  a.boundary_right = 9000;
  a.left_ploy_k = 3;
  a.left_ploy_b = 100;
  a.left_ploy_shift = LutFastAttr::THREE;
  a.mapping_k = 27;
  a.mapping_b = 1000;
  a.mapping_shift = LutFastAttr::THREE;
  for (size_t i = 0; i < a.params_list.size(); ++i) {
    a.params_list[i] = static_cast<std::int16_t>(static_cast<int>(i * i * 37 % 9000) - 4500);
  }
  a.right_ploy_k = -5;
  a.right_ploy_b = -7000;
  a.right_ploy_shift = LutFastAttr::SEVEN;
  return a;
}

// Six table zones over -20000..20000 of a 16-bit input, each reaching a little past the end of its
// table (positions are held at the last entry), and a line below and above them.
Lut2Attr ZonedTable(symmetry_mode_t symmetry, qxdk::qxir::round_mode_t round, bool saturate) {
  Lut2Attr a;
  a.left_line_range = {-100, 1, 2, 4, -20000};
  for (std::int16_t z = 0; z < 6; ++z) {
    const int low = -20000 + z * 6667;
    a.table_zone_ranges[static_cast<size_t>(z)] = {static_cast<std::int16_t>(-low * 5 / 16), 5, 1, 4,
                                                   static_cast<std::int16_t>(low + 6667)};
    for (std::size_t e = 0; e < 64; ++e) {
      a.tables[static_cast<size_t>(z)][e] =
          static_cast<std::int16_t>(static_cast<int>((e * e * 7 + z * 1000) % 4000) - 2000);
    }
  }
  a.table_zone_ranges[5].max = 20000;
  a.right_line_range = {50, -3, 3, 2, 0};
  a.symmetry_mode = symmetry;
  a.round_mode = round;
  a.enable_saturate = saturate;
  return a;
}

// A lookup-table layer given by its piecewise parameters (the module has no constructor for it) over
// `in`, of shift 4, into `out_type` of shift 7 (15 inside the table), with the 4 index bits of the
// table hardware. Plain: a dense table on -40..40 at position 4x + 160, a sparse one on 40..110 at
// 4x - 160 (16ths of an entry), the left line (3x + 16000) / 4 from x_min -100, the right line
// (4800 - 5x) / 2 up to x_max 120. Symmetric: the same tables from 0 up (bounds given as real
// numbers), the negative inputs mirrored with `symmetry_k` and the offset 2000.
std::string LookupTable(const std::string& in, bool symmetric, int symmetry_k, const std::string& out_type) {
  const std::shared_ptr<qxir::Tensor> x = LookupTensorByName(in);
  const std::shared_ptr<qxir::Tensor> out = GetOrCreateTensor("lut", x->shape, ElementTypeFromName(out_type));
  auto layer = std::make_shared<qxir::LutLayer>("lut", std::vector{x}, std::vector{out});
  qxir::LutLayerAttr& a = layer->attr;
  const int base = symmetric ? 40 : 0;
  a.dense_scale = 4;
  a.dense_beta = symmetric ? 0 : 10;
  a.dense_shift = -4;
  a.dense_min = symmetric ? 0 : -40;
  a.dense_max = 40;
  a.sparse_scale = 64;
  a.sparse_beta = -160;
  a.sparse_shift = 0;
  a.sparse_min = 40;
  a.sparse_max = 110;
  for (int i = 0; i < 24; ++i) {
    a.dense_table.push_back((i * i * 53 + base * 97) % 30000 - 15000);
    a.sparse_table.push_back(12000 - i * i * 41);
  }
  a.left_scale = 3;
  a.left_beta = 1000;
  a.left_shift = 13;
  a.right_scale = -5;
  a.right_beta = 300;
  a.right_shift = 12;
  a.x_min = symmetric ? 0 : -100;
  a.x_max = 120;
  a.idx_bits = 4;
  if (symmetric) {
    a.enable_symmetry = true;
    a.symmetry_k = symmetry_k;
    a.symmetry_b = 2000;
    a.use_float_min_max = true;
    a.dense_min_float = 0.0f;
    a.dense_max_float = 2.5f;
    a.sparse_min_float = 2.5f;
    a.sparse_max_float = 6.875f;
    a.x_min_float = 0.0f;
    a.x_max_float = 7.5f;
  }
  RegisterLayerInContext(layer);
  SetTensorShift(out->name, {7});
  return out->name;
}

// A softmax of `x` through the tables above, given as int16 values or as text, into an int8
// output: the product of an exponent and the reciprocal, shifted right by 8, and by 8 again.
std::string SoftmaxWithTables(const std::string& x, bool text) {
  std::vector<std::int32_t> exp_table = SoftmaxExpTable();
  std::vector<std::int32_t> reciprocal = SoftmaxReciprocalTable();
  const char* type = text ? "int8" : "int16";
  if (text) {
    exp_table = AsText(exp_table);
    reciprocal = AsText(reciprocal);
  }
  const std::string e =
      CreateTensor("exp_table", {1, 1, 1, static_cast<std::int32_t>(exp_table.size())}, type, exp_table, {0}, {});
  const std::string r = CreateTensor("reciprocal_table", {1, 1, 1, static_cast<std::int32_t>(reciprocal.size())}, type,
                                     reciprocal, {0}, {});
  return CreateSoftmaxWithTable(x, e, r, "softmax", true, false, {}, 0, 3, "int8", "softmax", false, text, {1}, {8},
                                {8});
}

// A layer normalisation of the int8 input "x" through the softmax's reciprocal table, its product
// shifted right by 8 into 16 bits and by 8 again, rounded half up with `rounding`, else down, or
// as `round_mode` says where it is set; `gamma` and `beta` as given.
std::string LayerNorm(bool rounding, qxdk::qxir::round_mode_t round_mode = qxdk::qxir::round_mode_t::UNSET,
                      std::vector<std::int32_t> gamma = {}, std::vector<std::int32_t> beta = {}) {
  const std::vector<std::int32_t> table = SoftmaxReciprocalTable();
  const std::string t =
      CreateTensor("table", {1, 1, 1, static_cast<std::int32_t>(table.size())}, "int16", table, {0}, {});
  const std::string out = CreateLayerNorm(In("x", {1, 7, 9, 5}), t, "norm", std::move(gamma), std::move(beta), {}, {},
                                          "int8", rounding, false, {1}, {8}, {8}, "norm");
  std::static_pointer_cast<qxdk::qxir::LayerNormLayer>(LookupLayerByName("norm"))->round_mode = round_mode;
  return out;
}

// A first-generation softmax of the int8 input "x": its exponents from `exp_table` (empty: the
// table the compile derives from the input's shift) summed and divided into float32 probabilities.
std::string FirstGenerationSoftmax(bool preserve_shape, bool max_value_only, const std::vector<std::int32_t>& exp_table,
                                   const Shape& shape = {1, 7, 9, 5}) {
  return CreateSoftmax(In("x", shape), "softmax", preserve_shape, max_value_only, exp_table, 0, 0, "float32", "softmax",
                       false, {}, {}, {});
}

// An atrous pyramid over an H x H map of `kC` channels: a 1 x 1 convolution, three 3 x 3 ones of
// dilations `kD1`, `kD2` and `kD3`, and the image pooling (global average, 1 x 1 convolution, the
// pixel grown back to the map), joined over the channels and projected by a 1 x 1 convolution.
template <int kH, int kC, int kD1, int kD2, int kD3>
Names AtrousPyramid() {
  constexpr int kF = 16;
  const std::string x = In("x", {1, kH, kH, kC});
  Names branches = {Conv(x, "b0", {.filters = kF, .kernel = 1, .relu = true})};
  const int dilations[] = {kD1, kD2, kD3};
  for (int i = 0; i < 3; ++i) {
    const int d = dilations[i];
    branches.push_back(
        Conv(x, "b" + std::to_string(i + 1), {.filters = kF, .kernel = 3, .pad = d, .dilation = d, .relu = true}));
  }
  const std::string g = CreateGlobalAvgPoolingLayer(x, "gap", false, "int8", "gap");
  const std::string gc = Conv(g, "gap_conv", {.filters = kF, .kernel = 1, .relu = true});
  branches.push_back(CreateNearestUpsampleLayer(gc, "gap_up", {kH, kH}, "int8", "gap_up"));
  const std::string cat = CreateConcatLayer(branches, "cat", 3, "int8", "cat");
  return Names{Conv(cat, "project", {.filters = kF, .kernel = 1, .relu = true})};
}

// An Inception block over `x`: a 1 x 1 convolution of `k1` filters, a 1 x 1 one of `k3r` into a
// 3 x 3 one of `k3`, a 1 x 1 one of `k5r` into a 5 x 5 one of `k5`, and a 3 x 3 maximum of stride
// 1 padded by 1 into a 1 x 1 convolution of `kp`, joined over the channels.
std::string Inception(const std::string& x, const std::string& name, int k1, int k3r, int k3, int k5r, int k5, int kp) {
  const std::string a = Conv(x, name + "_1x1", {.filters = k1, .kernel = 1, .relu = true});
  const std::string b3 = Conv(x, name + "_3x3_reduce", {.filters = k3r, .kernel = 1, .relu = true});
  const std::string b = Conv(b3, name + "_3x3", {.filters = k3, .kernel = 3, .pad = 1, .relu = true});
  const std::string c5 = Conv(x, name + "_5x5_reduce", {.filters = k5r, .kernel = 1, .relu = true});
  const std::string c = Conv(c5, name + "_5x5", {.filters = k5, .kernel = 5, .pad = 2, .relu = true});
  const std::string p = CreateMaxPoolingLayer(x, name + "_pool", {3, 3}, {1, 1}, {1, 1}, false, "int8", name + "_pool");
  const std::string d = Conv(p, name + "_pool_proj", {.filters = kp, .kernel = 1, .relu = true});
  return CreateConcatLayer({a, b, c, d}, name + "_join", 3, "int8", name + "_join");
}

// The channel shuffle of a network of grouped convolutions: the `kC` channels of a `kH` x `kW` map
// seen as `kG` groups, output channel i taken from input channel (i mod kG) x (kC / kG) + i / kG.
std::string GroupShuffle(const std::string& x, const std::string& name, int c, int groups) {
  std::vector<std::int32_t> order(static_cast<std::size_t>(c));
  for (int i = 0; i < c; ++i) order[static_cast<std::size_t>(i)] = i % groups * (c / groups) + i / groups;
  return CreateChannelShuffle(x, name, order, name);
}

template <int kC, int kG, int kH, int kW>
Names GroupShuffleOfMap() {
  return Names{GroupShuffle(In("x", {1, kH, kW, kC}), "shuffle", kC, kG)};
}

// A unit of a shuffling network at a `kH` x `kH` map of `kC` channels: half the channels pass,
// the other half goes through a 1 x 1 convolution, a depthwise 3 x 3 one and a 1 x 1 one, the
// halves are joined again and the channels of the two are interleaved.
template <int kH, int kC>
Names ShuffleUnit() {
  constexpr int kHalf = kC / 2;
  const std::vector<std::string> halves = CreateSplitLayer(In("x", {1, kH, kH, kC}), "split", 3, 2, {}, "int8", "half");
  const std::string a = Conv(halves.at(1), "reduce", {.filters = kHalf, .kernel = 1, .relu = true});
  const std::string b = Conv(a, "depthwise", {.filters = kHalf, .kernel = 3, .pad = 1, .groups = kHalf});
  const std::string c = Conv(b, "expand", {.filters = kHalf, .kernel = 1, .relu = true});
  const std::string cat = CreateConcatLayer({halves.at(0), c}, "cat", 3, "int8", "cat");
  return Names{GroupShuffle(cat, "shuffle", kC, 2)};
}

// A detection post-process of the 7-channel map of a 1 x 1 convolution (one anchor of 4 box deltas
// and 3 class scores per position, 16 x 16 pixels at a stride of 8) on a 64 x 56 image: the exp
// table holds e^(d / 32) at the shift 8, the centre exponent is 4, boxes scoring 10 or more are
// clipped to the image, sorted (by the bucket sort, or stably) and suppressed within a class at an
// overlap of one half, at most 50 of them.
// With blocks of `block_h` x `block_w` (-1: the whole map), over a map `width` columns wide,
// `classes` class scores in place of the 3, and the scores' shift, the exp table's shift and the
// NMS margin given.
std::string DppAfterConv(bool stable_sort, std::int32_t block_h = -1, std::int32_t block_w = -1, int width = 7,
                         std::int32_t classes = 3, std::int32_t score_shift = 4, std::int32_t exp_shift = 8,
                         std::int32_t nms_margin = 0) {
  const int filters = 4 + classes;
  const std::string map = Conv(ShiftedIn("x", {1, 6, width, 8}), "conv", {.filters = filters, .kernel = 1});
  SetTensorShift(map, {4});
  GiveConvolutionParameters("conv", filters * 8, filters);
  std::vector<std::int32_t> exp;
  for (int i = 0; i < 256; ++i) exp.push_back(static_cast<std::int32_t>(std::lround(256 * std::exp((i - 128) / 32.0))));
  const std::string out = CreateDetectionPostProcessLayer(
      {map}, "detect", "anchors", "exp_table", "null", {64, 64, 16, 16}, exp, {1}, {classes}, {score_shift}, {block_h},
      {block_w}, {0}, {0}, {8}, {8}, true, true, stable_sort, 56, 64, exp_shift, 10, 1, 128, nms_margin, 50, "out");
  SetTensorShift(out, {0});
  return out;
}

// A detection post-process over two maps of one input, at strides 8 and 16: one anchor and three
// classes a position on each, the second map's classes after the first's.
std::string DppAfterTwoConvs() {
  const std::string in = ShiftedIn("x", {1, 6, 7, 8});
  const std::string fine = Conv(in, "fine", {.filters = 7, .kernel = 1});
  const std::string coarse = Conv(in, "coarse", {.filters = 7, .kernel = 3, .stride = 2, .pad = 1});
  SetTensorShift(fine, {4});
  SetTensorShift(coarse, {4});
  GiveConvolutionParameters("fine", 7 * 8, 7);
  GiveConvolutionParameters("coarse", 7 * 8 * 9, 7);
  std::vector<std::int32_t> exp;
  for (int i = 0; i < 256; ++i) exp.push_back(static_cast<std::int32_t>(std::lround(256 * std::exp((i - 128) / 32.0))));
  const std::string out = CreateDetectionPostProcessLayer({fine, coarse}, "detect", "anchors", "exp_table", "null",
                                                          {64, 64, 16, 16, 128, 128, 32, 32}, exp, {1, 1}, {3, 3},
                                                          {4, 4}, {-1, -1}, {-1, -1}, {0, 3}, {0, 1}, {8, 16}, {8, 16},
                                                          true, true, false, 56, 64, 8, 10, 1, 128, 0, 50, "out");
  SetTensorShift(out, {0});
  return out;
}

// A 5 x 7 map of 12 channels whose position p, channel k holds (37 (12 p + k)) mod 256 as an int8.
std::vector<std::int64_t> FilterMap() {
  std::vector<std::int64_t> map;
  for (int i = 0; i < 5 * 7 * 12; ++i)
    map.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>((i * 37) % 256)));
  return map;
}

// RoiAlign of the int16 box list "boxes" (1 x 5 x 6) over the maps `maps` of strides `strides`,
// pooled to `pooled` x `pooled` with `stages` pooling stages (-1: each box chooses, at most
// `most`); boxes of about 32 pixels belong to the first level.
std::string RoiAlign(const Names& maps, const std::vector<std::uint32_t>& strides, const std::string& method,
                     const std::string& padding, std::int32_t stages, std::int32_t most, std::int32_t pooled = 2) {
  const std::string boxes = CreateTensor("boxes", {1, 5, 6}, "int16", {}, {0}, {});
  return CreateRoiAlignLayer(maps, "align", boxes, {pooled, pooled}, strides, strides, 32, 0, -128.0f, stages, most,
                             method, padding, -1, false, false, {}, false, {}, true, false, false, false, 0, false,
                             "int8", "align");
}

// RoiAlign of one map of 8 x 10 at the stride 8, with the zero padding, average pooling and one
// pooling stage, of the int16 box list "boxes" (1 x 5 x 6), which it prepares: moved
// inwards by the four ratios of `inward` (the layer's box scale), grown about their centre by
// the five values of `grown` (the layer's box augmentation: height-to-width ratio, then the
// growth left, right, top and bottom), clipped to the image on `clip`.
std::string PreparedRoiAlign(const std::string& map, const std::vector<float>& inward, const std::vector<float>& grown,
                             bool clip = false) {
  const std::string list = CreateTensor("boxes", {1, 5, 6}, "int16", {}, {0}, {});
  return CreateRoiAlignLayer({map}, "align", list, {2, 2}, {8}, {8}, 32, 0, -128.0f, 1, 1, "avg", "zero", -1, clip,
                             !grown.empty(), grown, !inward.empty(), inward, true, false, false, false, 0, false,
                             "int8", "align");
}

// A resize of the whole of `x` to `out` (height, width) calibrated in blocks of `block` outputs,
// its steps computed from the region: the first generation starts each block at whole blocks of
// the step of 16 fraction bits, the second generation's compile drops the calibration.
std::string CalibratedResize(const std::string& x, const std::vector<std::int32_t>& out, std::int32_t block,
                             const std::string& padding = "zero", const std::string& alignment = "origin") {
  const std::string y = CreateRoiResizeLayer(x, "resize", {0, 0, -1, -1}, out, {}, {8, 8}, "bilinear", padding,
                                             alignment, true, "int8", "resize");
  auto layer = std::static_pointer_cast<qxdk::qxir::RoiResizeLayer>(LookupLayerByName("resize"));
  layer->step_ = {qxdk::qxir::RoiResizeLayer::kNoStep, qxdk::qxir::RoiResizeLayer::kNoStep};
  layer->calibrate_step_block_size_ = block;
  return y;
}

// A 2x enlargement of a 6 x 10 map of 5 channels that interpolates twice, zeros beyond the map (or
// its border's values with the padding "boundary"), its first output `rows` pixels below and
// `columns` pixels right of the map's corner (8 fraction bits).
std::string OffsetResizeAlong(std::int32_t rows, std::int32_t columns, const std::string& padding) {
  const std::string y = CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {8, 8},
                                             "bilinear", padding, "origin", true, "int8", "resize");
  auto layer = std::static_pointer_cast<qxdk::qxir::RoiResizeLayer>(LookupLayerByName("resize"));
  layer->start_offset_ = {rows * 256, columns * 256};
  return y;
}

// The same, its first output at `pixels` from the map's corner on both axes.
std::string OffsetResize(std::int32_t pixels, const std::string& padding = "zero") {
  return OffsetResizeAlong(pixels, pixels, padding);
}

// The FPN resize of the int16 box list "boxes" (1 x 5 x 6: left, top, right, bottom in pixels of
// the map, whose last pixel the box holds, then two values not read) on the map `map` of stride 1
// to height x width, neither squared nor scaled: the first generation's own form (8 fraction bits and the
// light interpolation) or the form of both (16 fraction bits).
std::string FpnResize(const std::string& map, const std::string& padding, bool first_generation,
                      std::int32_t height = 3, std::int32_t width = 4) {
  const std::string boxes = CreateTensor("boxes", {1, 5, 6}, "int16", {}, {0}, {});
  return CreateRoiAlignLayer({map}, "resize", boxes, {height, width}, {1}, {1}, 32, 0, -128.0f, 0, -1, "avg", padding,
                             -1, false, false, {1, 0, 1, 1, 0}, false, {}, true, true, first_generation, false,
                             first_generation ? 8 : 16, false, "int8", "resize");
}

// The FPN resize of the float32 box list "boxes" (1 x 5 x 4: left, top, right, bottom in pixels
// of the map, the box ending before its right and bottom) on the map `map` of stride 1 to 3 x 4
// with 16 fraction bits and the zero padding, its boxes moved inwards by `inward` (the layer's box
// scale) where given, and aligned (no half-pixel move) on `aligned`.
std::string FloatFpnResize(const std::string& map, const std::vector<float>& inward, bool aligned) {
  const std::string boxes = CreateTensor("boxes", {1, 5, 4}, "float32", {}, {0}, {});
  return CreateRoiAlignLayer({map}, "resize", boxes, {3, 4}, {1}, {1}, 32, 0, -128.0f, 0, -1, "avg", "zero", -1, false,
                             false, {1, 0, 1, 1, 0}, !inward.empty(), inward, true, true, false, aligned, 16, false,
                             "int8", "resize");
}

// Five float boxes (in quarters of a pixel) on a map of 9 x 13: inside it, across its right and
// bottom edges, one that ends before it starts (its output is cleared), one right of the map and
// one of a quarter of a pixel.
const std::vector<std::int64_t> kFloatFpnBoxes = {
    5, 6, 29, 22, 26, 13, 57, 41, 21, 22, 13, 33, 53, 1, 64, 17, 9, 25, 10, 26,
};

// Five boxes on a map of 9 x 13: inside it, across its right and bottom edges, one that ends
// before it starts (its output is cleared), one right of the map and one of a single pixel.
const std::vector<std::int64_t> kFpnBoxes = {
    1,  1, 7,  5,  0, 0,  // inside the map
    6,  3, 14, 10, 0, 0,  // across its right and bottom edges
    5,  5, 3,  8,  0, 0,  // ends before it starts
    13, 0, 16, 4,  0, 0,  // right of the map
    2,  6, 2,  6,  0, 0,  // one pixel
};

// Five boxes on a map of 256 x 256: nearly all of it, its lower right quarter, a box of a few rows
// across its right edge, a tall narrow box and a box of a single pixel.
const std::vector<std::int64_t> kFpnLargeBoxes = {
    2, 3, 251, 252, 0, 0, 128, 128, 255, 255, 0, 0, 200, 7, 270, 12, 0, 0, 3, 0, 9, 255, 0, 0, 17, 19, 17, 19, 0, 0,
};

// Left, top, right, bottom (quarter pixels of the image), score and class of five boxes on a map
// of 8 x 10 at the stride 8 (256 x 320 quarter pixels).
const std::vector<std::int64_t> kRoiAlignBoxes = {
    20,  12,  140, 100, 0, 0,  // inside the map
    200, 150, 330, 270, 0, 0,  // across its right and bottom edges
    100, 100, 90,  120, 0, 0,  // ends before it starts
    330, 10,  400, 40,  0, 0,  // right of the map
    40,  40,  40,  40,  0, 0,  // one pixel
};

// Five boxes on the same map for the shrinking padding, which keeps each box on it: one starting
// before the map, one starting in its last column (moved onto the last stored one, past the map,
// where the CPU computes it), one starting in its last row, one across its right and bottom
// edges and one pixel.
const std::vector<std::int64_t> kShrinkRoiAlignBoxes = {
    -40, -20, 60,  50,  0, 0,  // before the map
    300, 12,  330, 100, 0, 0,  // from the last column
    20,  240, 140, 250, 0, 0,  // from the last row
    200, 150, 330, 270, 0, 0,  // across its right and bottom edges
    40,  40,  40,  40,  0, 0,  // one pixel
};

// ---- The rows ----

// The values of a row's model inputs: pseudo-random over [low, high]; over the element type's
// whole range when high < low.
struct InputRange {
  std::int64_t low = 0;
  std::int64_t high = -1;
};

struct Row {
  const char* name;
  bool scaled;  // built in the S-quantisation scope
  Names (*build)();
  bool init_param = true;  // the module fills the parameters (InitParam "rand"); else the row gives them
  const char* jobs = "1";  // qxdk-cc's --jobs: the packed model must not depend on it
  bool nhwc_input = true;  // --input-layout NHWC; else the march's own input layout
  InputRange input_range = {};
  // Values of model inputs by name; every other input takes pseudo-random values.
  std::vector<std::pair<const char*, std::vector<std::int64_t>>> given = {};
  bool nhwc_output = false;  // --output-layout NHWC; else the march's own output layout
};

// Window sums far from 0: every element near the top or the bottom of the int8 range.
constexpr InputRange kHighInputs = {100, 127};
constexpr InputRange kLowInputs = {-128, -100};

// Odd extents everywhere: 7 x 9 maps of 5 channels, and their neighbours.
const Shape kMap = {1, 7, 9, 5};
const Shape kBatchMap = {2, 7, 9, 5};

// A nearest upsampling of `x` by `factor` joined in width with a second input of `width` columns
// (the upsampled map first when `up_first`).
Names UpsampleJoinedInWidth(const Shape& x, const std::vector<std::uint32_t>& factor, int width, bool up_first) {
  const std::string up = CreateNearestUpsampleLayer(In("x", x), "up", factor, "int8", "up");
  const std::string y = In("y", {x[0], x[1] * static_cast<int>(factor[0]), width, x[3]});
  const std::vector<std::string> parts = up_first ? std::vector<std::string>{up, y} : std::vector<std::string>{y, up};
  return Names{CreateConcatLayer(parts, "cat", 2, "int8", "cat")};
}

// A nearest upsampling of `x` by `factor` into a deconvolution of 16 filters, `deconv` x `deconv`
// of stride 2, a `conv` x `conv` convolution of 32 filters padded to keep its extent, and a tile
// of 2 copies along W.
Names UpsampleDeconvConvTileW(const Shape& x, const std::vector<std::uint32_t>& factor, int deconv, int conv) {
  const std::string up = CreateNearestUpsampleLayer(In("x", x), "up", factor, "int8", "up");
  const std::string d =
      CreateDeconvolutionLayer(up, "deconv", 16, {deconv, deconv}, {2, 2}, {0, 0}, {0, 0}, 1, true, true, "null",
                               "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {}, false);
  const std::string c = Conv(d, "conv", {.filters = 32, .kernel = conv, .pad = conv / 2, .relu = true});
  return Names{CreateTileLayer(c, "tile", 2, 2, "tile")};
}

// A convolution of one filter, `kernel_h` x `kernel_w` at stride `stride` and padding `pad` in both
// directions, over a model input of 42 x 256 pixels of 3 channels reinterpreted as a map of
// `h` x `w`: a map taller or wider than a model input may be, whose strided windows read more rows or
// columns than one instruction of the second generation reads (4096) while writing fewer.
Names ConvOfReinterpretedMap(int h, int w, int kernel_h, int kernel_w, int stride, int pad, const char* type) {
  const std::string map =
      CreateReshapeLayer(In("x", {1, 42, 256, 3}), "reshape", "nhwc_reinterpret_cast", {1, h, w, 3}, "reshape", {1, 1});
  return Names{CreateConvolutionLayer(map, "conv", 1, {kernel_h, kernel_w}, {stride, stride}, {pad, pad}, {1, 1}, 1,
                                      true, false, "null", type, "conv_out", "int8", "conv_weight", {}, "conv_bias", {},
                                      false)};
}

// A max pooling `kernel_h` x `kernel_w` at stride `stride` over a model input of 42 x 256 pixels of 3
// channels reinterpreted as a map of `h` x `w`: a map taller or wider than a model input may be, whose
// strided windows read more rows or columns than one instruction of the second generation reads
// (4096) while writing fewer.
Names MaxPoolOfReinterpretedMap(int h, int w, int kernel_h, int kernel_w, int stride) {
  const std::string map =
      CreateReshapeLayer(In("x", {1, 42, 256, 3}), "reshape", "nhwc_reinterpret_cast", {1, h, w, 3}, "reshape", {1, 1});
  return Names{
      CreateMaxPoolingLayer(map, "pool", {kernel_h, kernel_w}, {stride, stride}, {0, 0}, false, "int8", "pool")};
}

// An int16 9 x 2 map of `channels` channels, its 3 x 2 depthwise convolution, and the last row of
// the map padded by 2 rows after it (a row of padding alone).
Names DepthwiseBesidePaddedLastRow(int channels) {
  const std::string x = In("x", {1, 9, 2, channels}, "int16");
  const std::string conv =
      CreateConvolutionLayer(x, "conv", channels, {3, 2}, {1, 1}, {0, 0}, {1, 1}, channels, false, false, "null",
                             "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias", {}, true);
  const std::string pad = CreatePadLayer(x, "pad", "constant", -52, {0, 0, 0, 0}, {0, 2, 0, 0}, "pad");
  return Names{conv,
               CreateSliceLayer(pad, "slice", {0, 10, 0, 0}, {1, 11, 2, channels}, {1, 1, 1, 1}, "int16", "slice")};
}

// The maximum over W of an `h` x `w` map of `channels` channels of `type`. Over int16 elements (and
// over int8 ones wider than 256 columns) the second generation runs it as a channel maximum of
// the map with W and C exchanged, whose channel blocks its W tiles cut at 128 (int16) or 256
// (int8) columns.
Names ReduceMaxOverWidth(int h, int w, int channels, const char* type) {
  return Names{CreateReduceMaxLayer(In("x", {1, h, w, channels}, type), "rmax", 2, false, "rmax")};
}

// Three outputs of one model input `x`: its maximum over W, its channel 5 and its nearest
// upsampling along W. On the first generation at -O2 and -O3 the one-channel slice shares its
// slices with the upsampled map and rolls at its speed, its rows widened to match: its channel
// blocks lie twice as many SRAM rows apart as a row of the input takes (a row of 8 columns of 4
// channels), which from 32 columns of 256 channels is more than a fetch's group step holds (511).
Names MaxSliceUpsampleOfOneInput(const Shape& x) {
  const std::string in = In("x", x);
  const std::string rmax = CreateReduceMaxLayer(in, "rmax", 2, false, "rmax");
  const std::string slice =
      CreateSliceLayer(in, "slice", {0, 0, 0, 5}, {1, x[1], x[2], 6}, {1, 1, 1, 1}, "int8", "slice");
  return Names{rmax, slice, CreateNearestUpsampleLayer(in, "up", {1, 2}, "int8", "up")};
}

// `layers` alike element-wise `kind`s (add, sub, mul, max or min), each of whose two operands are
// one tensor: the model input `x` of `type`, or, when `conv_output`, a convolution's output of it.
Names OneTensorTwice(const std::string& kind, const std::string& type, bool conv_output, int layers = 1) {
  std::string x = In("x", {1, 32, 4, 40}, type);
  if (conv_output) x = Conv(x, "conv", {.filters = 40, .kernel = 3, .pad = 1});
  Names outputs;
  for (int i = 0; i < layers; ++i) {
    const std::string name = kind + std::to_string(i);
    if (kind == "add") outputs.push_back(CreateElementwiseAdd(x, x, name, false, type, name));
    if (kind == "sub") outputs.push_back(CreateElementwiseSub(x, x, name, false, type, name));
    if (kind == "mul") outputs.push_back(CreateElementwiseMul(x, x, name, false, type, name));
    if (kind == "max") outputs.push_back(CreateElementwiseMax({x, x}, name, name));
    if (kind == "min") outputs.push_back(CreateElementwiseMin({x, x}, name, name));
  }
  return outputs;
}

// A depthwise deconvolution of stride 1, `kernel` x `kernel`, of a 4 x `w` map of 5 channels, beside
// a 1x1 convolution of stride 2 of the same map into int32 values. The deconvolution runs as a
// convolution of the flipped kernel padded by kernel - 1 columns; a tile of its last output columns
// that starts on an aligned column can read fewer input columns than that padding.
Names DeconvolutionBesideInt32Convolution(int w, int kernel) {
  const std::string x = In("x", {1, 4, w, 5});
  const std::string deconv =
      CreateDeconvolutionLayer(x, "deconv", 5, {kernel, kernel}, {1, 1}, {0, 0}, {0, 0}, 5, false, false, "null",
                               "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {}, false);
  const std::string conv =
      CreateConvolutionLayer(x, "conv", 8, {1, 1}, {2, 2}, {0, 0}, {1, 1}, 1, false, false, "null", "int32", "conv_out",
                             "int8", "conv_weight", {}, "conv_bias", {}, false);
  return Names{deconv, conv};
}

const Row kRows[] = {
    // Convolutions.
    {"conv3x3", false, [] { return Names{Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1})}; }},
    {"conv3x3_s2_relu", false,
     [] {
       return Names{
           Conv(In("x", {1, 9, 11, 3}), "conv", {.filters = 8, .kernel = 3, .stride = 2, .pad = 1, .relu = true})};
     }},
    {"conv1x1_no_bias", false,
     [] {
       return Names{Conv(In("x", {1, 5, 6, 17}), "conv", {.filters = 9, .kernel = 1, .bias = false})};
     }},
    {"conv3x3_dilated", false,
     [] {
       return Names{Conv(In("x", {1, 11, 13, 4}), "conv", {.filters = 5, .kernel = 3, .pad = 2, .dilation = 2})};
     }},
    {"conv_depthwise", false,
     [] {
       return Names{Conv(In("x", {1, 6, 7, 16}), "conv", {.filters = 16, .kernel = 3, .pad = 1, .groups = 16})};
     }},
    {"conv_grouped", false,
     [] {
       return Names{Conv(In("x", {1, 6, 7, 8}), "conv", {.filters = 6, .kernel = 3, .pad = 1, .groups = 2})};
     }},
    {"conv1x7", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 9, 13, 8}), "conv", 6, {1, 7}, {1, 1}, {0, 3}, {1, 1}, 1, true,
                                           false, "null", "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"conv7x1_s2", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 15, 9, 8}), "conv", 6, {7, 1}, {2, 2}, {3, 0}, {1, 1}, 1, true,
                                           false, "null", "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"conv3x3_stride_1x2", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 9, 13, 8}), "conv", 6, {3, 3}, {1, 2}, {1, 1}, {1, 1}, 1, true,
                                           false, "null", "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"conv5x5_s2_dilated", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 17, 19, 8}), "conv", 6, {3, 3}, {2, 2}, {2, 2}, {2, 2}, 1, true,
                                           false, "null", "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    // Strided convolutions over maps of 10,752 rows or columns (5,376 rows of 2 columns): a piece
    // that writes the largest output an instruction writes (4096 rows) would read twice as many.
    {"conv3x1_s2_int32_of_10752_rows", false, [] { return ConvOfReinterpretedMap(10752, 1, 3, 1, 2, 0, "int32"); }},
    {"conv3x1_s2_of_10752_rows", false, [] { return ConvOfReinterpretedMap(10752, 1, 3, 1, 2, 0, "int8"); }},
    {"conv3x1_s2_pad1_of_10752_rows", false, [] { return ConvOfReinterpretedMap(10752, 1, 3, 1, 2, 1, "int8"); }},
    {"conv5x1_s3_of_10752_rows", false, [] { return ConvOfReinterpretedMap(10752, 1, 5, 1, 3, 0, "int8"); }},
    {"conv3x1_s2_of_5376_rows_2_columns", false,
     [] { return ConvOfReinterpretedMap(5376, 2, 3, 1, 2, 0, "int8"); }},
    {"conv1x3_s2_of_10752_columns", false, [] { return ConvOfReinterpretedMap(1, 10752, 1, 3, 2, 0, "int8"); }},
    // Strided dilated convolutions that add a sum-in: the tall kernel and the 11 x 11 one spread past
    // the unit's 7, the 3 x 3 one spreads to 5 x 5 and runs at its stride of 3.
    {"conv7x1_s4_dilation3_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 29, 13, 17}), "conv", 8, {7, 1}, {4, 4}, {9, 0}, {3, 3}, 1,
                                           false, false, In("s", {1, 8, 4, 8}), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, true)};
     }},
    {"conv11x11_s3_dilation2_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 20, 22, 3}), "conv", 8, {11, 11}, {3, 3}, {10, 10}, {2, 2}, 1,
                                           true, false, In("s", {1, 7, 8, 8}), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    {"conv3x3_s3_dilation2_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 16, 14, 8}), "conv", 6, {3, 3}, {3, 3}, {2, 2}, {2, 2}, 1, true,
                                           false, In("s", {1, 6, 5, 6}), "int8", "conv_out", "int8", "conv_weight", {},
                                           "conv_bias", {}, false)};
     }},
    // Kernels that cover the whole map but, padded, take two windows a stride of 3 apart in each
    // direction they cover (the found global average of a pooled product of one column, reduced to
    // its average pooling of a 5 x 1 map): only a convolution of one window has a stride that reads
    // nothing. With a sumin the first generation refuses them, as every stride above 2.
    {"avgpool5x1_s3_pad2_of_one_column_map", false,
     [] {
       return Names{
           CreateAvgPoolingLayer(In("x", {1, 5, 1, 1}), "pool", {5, 1}, {3, 1}, {2, 0}, false, false, "int8", "pool")};
     }},
    {"conv5x1_s3_pad2_covering_one_column_map", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 5, 1, 4}), "conv", 4, {5, 1}, {3, 1}, {2, 0}, {1, 1}, 1, true,
                                           false, "null", "int8", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"conv5x5_s3_pad2_covering_map", false,
     [] { return Names{Conv(In("x", {1, 5, 5, 4}), "conv", {.filters = 4, .kernel = 5, .stride = 3, .pad = 2})}; }},
    {"conv_depthwise5x5_s3_pad2_covering_map", false,
     [] {
       return Names{
           Conv(In("x", {1, 5, 5, 4}), "conv", {.filters = 4, .kernel = 5, .stride = 3, .pad = 2, .groups = 4})};
     }},
    {"conv5x5_s3_pad2_covering_map_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 5, 5, 4}), "conv", 4, {5, 5}, {3, 3}, {2, 2}, {1, 1}, 1, true,
                                           false, In("s", {1, 2, 2, 4}), "int8", "conv_out", "int8", "conv_weight",
                                           {}, "conv_bias", {}, false)};
     }},
    // A depthwise kernel of 11 at stride 4: the second generation cuts it, the first refuses it.
    {"conv_depthwise11x11_s4", false,
     [] {
       return Names{Conv(In("x", {1, 28, 28, 8}), "conv",
                         {.filters = 8, .kernel = 11, .stride = 4, .pad = 5, .groups = 8, .rounding = true})};
     }},
    {"conv3x3_dilation3_same", false,
     [] {
       return Names{Conv(In("x", {1, 13, 13, 8}), "conv", {.filters = 8, .kernel = 3, .pad = 3, .dilation = 3})};
     }},
    {"conv3x3_dilation4_same", false,
     [] {
       return Names{Conv(In("x", {1, 13, 13, 8}), "conv", {.filters = 8, .kernel = 3, .pad = 4, .dilation = 4})};
     }},
    {"conv3x3_dilation6_same", false,
     [] {
       return Names{Conv(In("x", {1, 17, 17, 8}), "conv", {.filters = 8, .kernel = 3, .pad = 6, .dilation = 6})};
     }},
    // DeepLab's rate-6 branch: 128 filters of 3 x 3 x 2048 weights, which a second-generation march
    // with a small SRAM must cut along the output channels.
    {"conv3x3_dilation6_2048_channels", false,
     [] {
       return Names{Conv(In("x", {1, 7, 7, 2048}), "conv",
                         {.filters = 128, .kernel = 3, .pad = 6, .dilation = 6, .relu = true})};
     }},
    // DeepLab's rate-18 branch on its 33 x 33 map: the padded input and its fold by 18 take more
    // than doraq-e's SRAM, and a space-to-batch moves all channels of its rows at once.
    {"conv3x3_dilation18_2048_channels", false,
     [] {
       return Names{Conv(In("x", {1, 33, 33, 2048}), "conv",
                         {.filters = 128, .kernel = 3, .pad = 18, .dilation = 18, .relu = true})};
     }},
    // DeepLab's rate-6 branch whole: 256 filters over its 33 x 33 map of 2048 channels, each side
    // folded into 6 images of 6 rows and every kernel column a part over the bands it reaches.
    {"conv3x3_dilation6_33x33_256_filters", false,
     [] {
       return Names{Conv(In("x", {1, 33, 33, 2048}), "conv",
                         {.filters = 256, .kernel = 3, .pad = 6, .dilation = 6, .relu = true})};
     }},
    // The same map through an undilated 3 x 3 kernel.
    {"conv3x3_33x33_2048_channels", false,
     [] {
       return Names{
           Conv(In("x", {1, 33, 33, 2048}), "conv", {.filters = 128, .kernel = 3, .pad = 1, .relu = true})};
     }},
    {"conv3x3_dilation12_same", false,
     [] {
       return Names{Conv(In("x", {1, 33, 33, 16}), "conv", {.filters = 8, .kernel = 3, .pad = 12, .dilation = 12})};
     }},
    {"conv3x3_dilation18_same_relu", false,
     [] {
       return Names{
           Conv(In("x", {1, 33, 33, 8}), "conv", {.filters = 8, .kernel = 3, .pad = 18, .dilation = 18, .relu = true})};
     }},
    // Dilated convolutions that add a sumin: the second generation runs the 5 x 5 map of dilation 2,
    // the 13 x 13 one of dilation 12 and the 20 x 20 one of dilation 18 tap by tap, the first tap
    // adding the sumin, the 26 x 26 one of dilation 6 through space to batch, the sumin folded alike.
    {"conv3x3_dilation2_5x5_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 5, 5, 20}), "conv", 24, {3, 3}, {1, 1}, {2, 2}, {2, 2}, 1, true,
                                           false, In("s", {1, 5, 5, 24}), "int8", "conv_out", "int8", "conv_weight",
                                           {}, "conv_bias", {}, false)};
     }},
    {"conv3x3_dilation6_26x26_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 26, 26, 12}), "conv", 20, {3, 3}, {1, 1}, {6, 6}, {6, 6}, 1,
                                           true, false, In("s", {1, 26, 26, 20}), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    {"conv3x3_dilation12_13x13_sumin", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 13, 13, 12}), "conv", 20, {3, 3}, {1, 1}, {12, 12}, {12, 12},
                                           1, true, false, In("s", {1, 13, 13, 20}), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    {"conv3x3_dilation18_20x20_sumin_relu", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 20, 20, 20}), "conv", 24, {3, 3}, {1, 1}, {18, 18}, {18, 18},
                                           1, true, true, In("s", {1, 20, 20, 24}), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    {"conv_depthwise_dilation3_same", false,
     [] {
       return Names{
           Conv(In("x", {1, 13, 13, 16}), "conv", {.filters = 16, .kernel = 3, .pad = 3, .groups = 16, .dilation = 3})};
     }},
    {"conv_depthwise_dilation6_same", false,
     [] {
       return Names{
           Conv(In("x", {1, 17, 19, 32}), "conv", {.filters = 32, .kernel = 3, .pad = 6, .groups = 32, .dilation = 6})};
     }},
    {"conv_depthwise_dilation12_same", false,
     [] {
       return Names{Conv(In("x", {1, 33, 33, 16}), "conv",
                         {.filters = 16, .kernel = 3, .pad = 12, .groups = 16, .dilation = 12})};
     }},
    {"conv_depthwise_dilation18_same", false,
     [] {
       return Names{Conv(In("x", {1, 37, 37, 16}), "conv",
                         {.filters = 16, .kernel = 3, .pad = 18, .groups = 16, .dilation = 18})};
     }},
    {"conv_grouped_4_of_4", false,
     [] {
       return Names{Conv(In("x", {1, 7, 9, 16}), "conv", {.filters = 8, .kernel = 3, .pad = 1, .groups = 4})};
     }},
    {"conv_rounding", false,
     [] { return Names{Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1, .rounding = true})}; }},
    // A rounding 3 x 3 convolution whose biases leave room for the half unit it adds (accumulator
    // at shift 11, output at 4): velna's bias word holds them too.
    {"conv3x3_rounding_given", false,
     [] {
       const std::string c = Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1, .rounding = true});
       SetTensorShift(c, {4});
       GiveConvolutionParameters("conv", 6 * 3 * 3 * 5, 6);
       return Names{c};
     },
     false},
    // A model input of 4-bit elements, its file packed two elements to a byte.
    {"conv_int4_input", false,
     [] { return Names{Conv(In("x", {1, 5, 7, 8}, "int4"), "conv", {.filters = 4, .kernel = 3, .pad = 1})}; }},
    {"conv_int16", false,
     [] {
       return Names{
           Conv(In("x", {1, 5, 7, 4}, "int16"), "conv", {.filters = 4, .kernel = 3, .pad = 1, .type = "int16"})};
     }},
    {"dwconv3x3_s3_int32", false,
     [] {
       return Names{Conv(In("x", {1, 9, 12, 8}), "conv",
                         {.filters = 8, .kernel = 3, .stride = 3, .groups = 8, .type = "int32"})};
     }},
    // A rectified 32-bit output: the second generation's convolution clears the negatives and keeps
    // the rest whole.
    {"conv3x3_int32_relu", false,
     [] {
       return Names{
           Conv(In("x", {1, 9, 11, 8}), "conv", {.filters = 6, .kernel = 3, .pad = 1, .relu = true, .type = "int32"})};
     }},
    {"conv3x3_s3_int32", false,
     [] {
       return Names{Conv(In("x", {1, 9, 12, 8}), "conv", {.filters = 4, .kernel = 3, .stride = 3, .type = "int32"})};
     }},
    // An int32 output too large for SRAM at once, made in tiles of a few rows: the second
    // generation stores it and loads it back a tile at a time into SRAM that holds one tile, to
    // change its layout, which reads every row up to the end of a block of 8 columns.
    {"conv7x1_s3_int32_tiles", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 112, 200, 1}), "conv", 100, {7, 1}, {3, 3}, {0, 0}, {1, 1}, 1,
                                           true, false, "null", "int32", "conv_out", "int8", "conv_weight", {},
                                           "conv_bias", {}, false)};
     }},
    {"dwconv4x4_s4_int32", false,
     [] {
       return Names{Conv(In("x", {1, 8, 12, 8}), "conv",
                         {.filters = 8, .kernel = 4, .stride = 4, .groups = 8, .type = "int32"})};
     }},
    // A convolution that adds a sum-in input to its accumulator, int8 or int32.
    {"conv3x3_sumin_int8", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 6, 7, 8}), "conv", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true,
                                           false, In("s", {1, 6, 7, 8}), "int8", "conv_out", "int8", "conv_weight", {},
                                           "conv_bias", {}, false)};
     }},
    {"conv3x3_sumin_int16", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 6, 7, 8}), "conv", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true,
                                           false, In("s", {1, 6, 7, 8}, "int16"), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    {"conv3x3_sumin_int32", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 6, 7, 8}), "conv", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true,
                                           false, In("s", {1, 6, 7, 8}, "int32"), "int8", "conv_out", "int8",
                                           "conv_weight", {}, "conv_bias", {}, false)};
     }},
    // int32 outputs of one row, which the first generation's byte-order conversion writes two rows
    // at a time: a single 8-channel block, two batches, and a tall map the compile cuts into tiles
    // of one row.
    {"conv1x1_int32_one_row_one_block", false,
     [] { return Names{Conv(In("x", {1, 1, 1, 8}), "conv", {.filters = 8, .kernel = 1, .type = "int32"})}; }},
    {"conv1x1_int32_two_batches_of_one_row", false,
     [] { return Names{Conv(In("x", {2, 1, 5, 16}), "conv", {.filters = 16, .kernel = 1, .type = "int32"})}; }},
    {"conv1x1_int32_one_row_tiles", false,
     [] { return Names{Conv(In("x", {1, 49, 64, 64}), "conv", {.filters = 64, .kernel = 1, .type = "int32"})}; }},
    {"conv_int16_input_int8_output", false,
     [] {
       return Names{Conv(In("x", {1, 5, 7, 4}, "int16"), "conv", {.filters = 4, .kernel = 3, .pad = 1})};
     }},
    {"conv_int16_input_int32_output", false,
     [] {
       return Names{
           Conv(In("x", {1, 5, 7, 4}, "int16"), "conv", {.filters = 4, .kernel = 3, .pad = 1, .type = "int32"})};
     }},
    {"conv_int16_weight", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 5, 7, 4}), "conv", 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true,
                                           false, "null", "int8", "conv_out", "int16", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"conv_int16_input_int16_weight", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 5, 7, 4}, "int16"), "conv", 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1,
                                           true, false, "null", "int8", "conv_out", "int16", "conv_weight", {},
                                           "conv_bias", {}, false)};
     }},
    {"deconv2x2_s2", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1,
                                             true, false, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    // A depthwise transposed convolution of padding 1 and stride 2 of a map that a convolution adds
    // as its sum-in: its four phase convolutions share its bias, and the phase whose input is a copy
    // in another layout must take its two units' halves of the channels where the others do.
    {"deconv2x2_s2_pad_depthwise_of_sumin", false,
     [] {
       const std::string s = In("s", {1, 4, 4, 96});
       const std::string y = CreateConvolutionLayer(In("x", {1, 4, 4, 96}), "conv", 96, {1, 1}, {1, 1}, {0, 0}, {1, 1},
                                                    1, true, false, s, "int8", "conv_out", "int8", "conv_weight", {},
                                                    "conv_bias", {}, false);
       const std::string d =
           CreateDeconvolutionLayer(s, "deconv", 96, {2, 2}, {2, 2}, {1, 1}, {0, 0}, 96, true, false, "null", "int8",
                                    "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {}, false);
       return Names{y, d};
     },
     true, "1", false},
    // A transposed convolution of an int16 feature, and of an int16 weight: the first generation's
    // phase convolutions cut neither into bytes.
    {"deconv2x2_s2_int16", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}, "int16"), "deconv", 3, {2, 2}, {2, 2}, {0, 0},
                                             {0, 0}, 1, true, false, "null", "int8", "deconv_out", "int8",
                                             "deconv_weight", {}, "deconv_bias", {}, false)};
     }},
    {"deconv2x2_s2_int16_weight", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1,
                                             true, false, "null", "int8", "deconv_out", "int16", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    // A transposed convolution of a convolution's int32 output, which the first generation lays out
    // for no phase convolution.
    {"conv_int32_into_deconv", false,
     [] {
       const std::string wide = Conv(In("x", {1, 5, 6, 4}), "conv", {.filters = 4, .kernel = 1, .type = "int32"});
       return Names{CreateDeconvolutionLayer(wide, "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1, true, false, "null",
                                             "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {},
                                             false)};
     }},
    // A convolution, and a depthwise one, of a convolution's int32 output, which the first
    // generation's convolution unit reads in no layout.
    {"conv_int32_into_conv", false,
     [] {
       const std::string wide = Conv(In("x", {1, 5, 6, 4}), "wide", {.filters = 8, .kernel = 1, .type = "int32"});
       return Names{Conv(wide, "conv", {.filters = 4, .kernel = 3, .pad = 1})};
     }},
    {"conv_int32_into_depthwise", false,
     [] {
       const std::string wide = Conv(In("x", {1, 5, 6, 4}), "wide", {.filters = 8, .kernel = 1, .type = "int32"});
       return Names{Conv(wide, "conv", {.filters = 8, .kernel = 3, .pad = 1, .groups = 8})};
     }},
    // U-Net's up-sampling: on velna2 a 1x1 convolution takes its input channels twelve at a time, so
    // each phase reads past the 1024 channels of an input that fills its SRAM range.
    {"deconv2x2_s2_relu_1024_channels", false,
     [] {
       return Names{CreateReluLayer(CreateDeconvolutionLayer(In("x", {1, 4, 5, 1024}), "deconv", 6, {2, 2}, {2, 2},
                                                             {0, 0}, {0, 0}, 1, true, false, "null", "int8",
                                                             "deconv_out", "int8", "deconv_weight", {}, "deconv_bias",
                                                             {}, false),
                                    "relu", "int8", "relu")};
     }},
    // U-Net's last up-sampling level at 256 x 256: the transposed convolution's ReLU joined with
    // the encoder's features into a 3 x 3 convolution. On the smaller SRAMs the transposed
    // convolution's features go to DDR in strips of columns, chosen for compression but moved
    // plain: each strip belongs at its own columns of the plain tensor.
    {"unet_up_level_256x256", false,
     [] {
       const std::string up = CreateReluLayer(
           CreateDeconvolutionLayer(In("low", {1, 128, 128, 128}), "up", 64, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1, true,
                                    false, "null", "int8", "up_out", "int8", "up_weight", {}, "up_bias", {}, false),
           "up_relu", "int8", "up_relu");
       const std::string cat = CreateConcatLayer({In("skip", {1, 256, 256, 64}), up}, "cat", 3, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 64, .kernel = 3, .pad = 1})};
     }},
    {"deconv2x2_s2_rounding", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1,
                                             true, false, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, true)};
     }},
    // Biases of more than the bias field holds at the accumulator's shift, whose rest velna adds as
    // a sumin part: every phase of the deconvolution needs its own part of the one bias.
    {"deconv2x2_s2_bias_beyond_field", false,
     [] {
       const std::string y = CreateDeconvolutionLayer(
           CreateTensor("x", {1, 5, 6, 4}, "int8", {}, {2}, {}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1, true,
           false, "null", "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {}, false);
       GiveParameters("deconv", 4 * 2 * 2 * 3, 3, 2);
       SetTensorData("deconv_bias", {301, -299, 255});
       return Names{Reshifted(y, 0)};
     },
     false},
    // Deconvolutions of stride 1: one phase, a convolution of the flipped kernel.
    {"deconv3x3_s1_pad1", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {3, 3}, {1, 1}, {1, 1}, {0, 0}, 1,
                                             true, false, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    {"deconv2x2_s1_depthwise", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 8}), "deconv", 8, {2, 2}, {1, 1}, {0, 0}, {0, 0}, 8,
                                             false, true, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, true)};
     }},
    // Stride 1 along H only: one phase down the rows, two along them.
    {"deconv3x3_s1x2_pad1", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {3, 3}, {1, 2}, {1, 1}, {0, 0}, 1,
                                             true, false, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    {"deconv4x4_s1_rounding", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 7, 5, 6}), "deconv", 5, {4, 4}, {1, 1}, {1, 1}, {0, 0}, 1,
                                             true, true, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, true)};
     }},
    {"deconv1x1_s1", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 3, 5, 17}), "deconv", 3, {1, 1}, {1, 1}, {0, 0}, {0, 0}, 1,
                                             false, true, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    // The last aligned tile of the deconvolution's output columns, from column 32, reads 1 or 2
    // input columns, fewer than its padding (4 x 4 over 30 or 31 columns, 3 x 3 over 31); at the
    // neighbouring widths and kernels it reads as many as the padding or there is no such tile.
    {"deconv4x4_s1_depthwise_beside_int32_conv_w29", false, [] { return DeconvolutionBesideInt32Convolution(29, 4); }},
    {"deconv4x4_s1_depthwise_beside_int32_conv_w30", false, [] { return DeconvolutionBesideInt32Convolution(30, 4); }},
    {"deconv4x4_s1_depthwise_beside_int32_conv_w31", false, [] { return DeconvolutionBesideInt32Convolution(31, 4); }},
    {"deconv4x4_s1_depthwise_beside_int32_conv_w32", false, [] { return DeconvolutionBesideInt32Convolution(32, 4); }},
    {"deconv3x3_s1_depthwise_beside_int32_conv_w30", false, [] { return DeconvolutionBesideInt32Convolution(30, 3); }},
    {"deconv3x3_s1_depthwise_beside_int32_conv_w31", false, [] { return DeconvolutionBesideInt32Convolution(31, 3); }},
    {"deconv5x5_s1_depthwise_beside_int32_conv_w29", false, [] { return DeconvolutionBesideInt32Convolution(29, 5); }},
    // Searched on doraq-e, the weight is loaded in pieces each compressed in four lane slots of its
    // own, which together take more than the whole weight's worst case: the parameter image once
    // had no room for the last pieces and the compile stopped with an internal error.
    {"deconv2x2_s2_3_to_32_40x40", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 40, 40, 3}), "deconv", 32, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1,
                                             false, false, "null", "int8", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    // A deconvolution whose output keeps the accumulator's int32.
    {"deconv2x2_s2_int32_out", false,
     [] {
       return Names{CreateDeconvolutionLayer(In("x", {1, 5, 6, 4}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1,
                                             true, false, "null", "int32", "deconv_out", "int8", "deconv_weight", {},
                                             "deconv_bias", {}, false)};
     }},
    // Poolings.
    {"maxpool2x2", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool")};
     }},
    {"maxpool3x3_s1_pad", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", kMap), "pool", {3, 3}, {1, 1}, {1, 1}, false, "int8", "pool")};
     }},
    {"maxpool3x3_s1_pad_4_jobs", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", kMap), "pool", {3, 3}, {1, 1}, {1, 1}, false, "int8", "pool")};
     },
     true, "4"},
    {"maxpool2x2_ceil", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, true, "int8", "pool")};
     }},
    // A 3 x 1 window over a map too large for SRAM: the second generation pools it in pieces of
    // rows, and each piece's reorder into 2H x 2W x 32C blocks reads 32 channels of a ring that
    // holds 17 in blocks of 8; a piece that starts late in the ring reads round it twice.
    {"maxpool3x1_ceil_17c_rows_in_pieces", false,
     [] {
       return Names{
           CreateMaxPoolingLayer(In("x", {1, 100, 200, 17}), "pool", {3, 1}, {1, 1}, {0, 0}, true, "int8", "pool")};
     }},
    {"avgpool2x2", false,
     [] {
       return Names{CreateAvgPoolingLayer(In("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false, "int8", "pool")};
     }},
    {"avgpool3x3_s2_pad", false,
     [] {
       return Names{CreateAvgPoolingLayer(In("x", kMap), "pool", {3, 3}, {2, 2}, {1, 1}, false, false, "int8", "pool")};
     }},
    {"avgpool3x3_s1_pad", false,
     [] {
       return Names{CreateAvgPoolingLayer(In("x", kMap), "pool", {3, 3}, {1, 1}, {1, 1}, false, false, "int8", "pool")};
     }},
    {"avgpool3x3_s2", false,
     [] {
       return Names{
           CreateAvgPoolingLayer(In("x", {1, 9, 11, 5}), "pool", {3, 3}, {2, 2}, {0, 0}, false, false, "int8", "pool")};
     }},
    {"avgpool3x3_s2_pad_16c", false,
     [] {
       return Names{CreateAvgPoolingLayer(In("x", {1, 8, 10, 16}), "pool", {3, 3}, {2, 2}, {1, 1}, false, false, "int8",
                                          "pool")};
     }},
    // In ceil mode the last 3 x 3 window of stride 2 over 8 rows (padded 1 on top) hangs two rows
    // below the map, one more than the second generation's pooling unit pads.
    {"avgpool3x3_s2_pad_ceil_two_rows_below", false,
     [] {
       return Names{
           CreateAvgPoolingLayer(In("x", {1, 8, 3, 5}), "pool", {3, 3}, {2, 2}, {1, 1}, true, false, "int8", "pool")};
     }},
    {"avgpool3x3_s3", false,
     [] {
       return Names{
           CreateAvgPoolingLayer(In("x", {1, 9, 12, 5}), "pool", {3, 3}, {3, 3}, {0, 0}, false, false, "int8", "pool")};
     }},
    {"global_avgpool", false,
     [] { return Names{CreateGlobalAvgPoolingLayer(In("x", kMap), "gap", false, "int8", "gap")}; }},
    // A map of one window: the global average runs as that window's average.
    {"global_avgpool_2x2", false,
     [] {
       return Names{CreateGlobalAvgPoolingLayer(In("x", {1, 2, 2, 16}), "gap", false, "int8", "gap")};
     }},
    {"sglobal_avgpool_2x2", true,
     [] {
       return Names{CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 2, 2, 16}), "gap", true, "int8", "gap")};
     }},
    // A scale-quantised global average joined with itself along H, read by a 1 x 1 convolution of
    // stride 2.
    {"sglobal_avgpool_joined_with_itself_then_strided_conv", true,
     [] {
       const std::string gap = CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 10, 14, 4}), "gap", false, "int8", "gap");
       const std::string cat = CreateConcatLayer({gap, gap}, "cat", 1, "int8", "cat");
       return Names{SConv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2, .bias = false})};
     }},
    // Joins along H of one-row parts read by a 1 x 1 convolution of stride 2, which reads the
    // first part alone: the part left unread (a copy of the repeated input, or a layer's output)
    // has no place in the layer group that joins and reads them.
    {"global_avgpool_joined_with_itself_then_strided_conv", false,
     [] {
       const std::string gap = CreateGlobalAvgPoolingLayer(In("x", {1, 10, 14, 4}), "gap", false, "int8", "gap");
       const std::string cat = CreateConcatLayer({gap, gap}, "cat", 1, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2})};
     }},
    {"relu_of_one_pixel_joined_with_itself_then_strided_conv", false,
     [] {
       const std::string relu = CreateReluLayer(In("x", {1, 1, 1, 4}), "relu", "int8", "relu");
       const std::string cat = CreateConcatLayer({relu, relu}, "cat", 1, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2})};
     }},
    {"global_average_and_maximum_joined_then_strided_conv", false,
     [] {
       const std::string x = In("x", {1, 2, 2, 4});
       const std::string cat = CreateConcatLayer({CreateGlobalAvgPoolingLayer(x, "gap", false, "int8", "gap"),
                                                  CreateGlobalMaxPoolingLayer(x, "gmp", "int8", "gmp")},
                                                 "cat", 1, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2})};
     }},
    {"global_maxpool", false, [] { return Names{CreateGlobalMaxPoolingLayer(In("x", kMap), "gmp", "int8", "gmp")}; }},
    // Heat-map max poolings, whose output holds the position of each window's maximum: channels in
    // groups of 4, and 6 channels in one group.
    {"maxpool3x3_s2_pad_heatmap", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", {1, 7, 9, 4}), "pool", {3, 3}, {2, 2}, {1, 1}, false, "int8", "pool",
                                          false, true)};
     }},
    {"maxpool2x2_heatmap_6c", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", {1, 6, 9, 6}), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool",
                                          false, true)};
     }},
    // With the boundary padding that no window reaches: the same as the constant padding (where a
    // window reaches beyond the map the first generation refuses it, its heat map padding with
    // zeros).
    {"maxpool2x2_heatmap_boundary_unpadded", false,
     [] {
       return Names{CreateMaxPoolingLayer(In("x", {1, 6, 9, 4}), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool",
                                          true, true)};
     }},

    // Global averages whose window sums leave 16 bits (above 256 positions), plain at the result
    // shift 15 of TensorFlow models and scaled, and a 7 x 7 one that stays within them.
    {"global_avgpool_7x7_high", false, GlobalAverage<7, 7, 12>, true, "1", true, kHighInputs},
    {"global_avgpool_19x19_high", false, GlobalAverage<19, 19, 15>, true, "1", true, kHighInputs},
    {"global_avgpool_19x19_low", false, GlobalAverage<19, 19, 15>, true, "1", true, kLowInputs},
    {"global_avgpool_28x28_high", false, GlobalAverage<28, 28, 15>, true, "1", true, kHighInputs},
    {"global_avgpool_56x56_high", false, GlobalAverage<56, 56, 15>, true, "1", true, kHighInputs},
    {"global_avgpool_56x56_low", false, GlobalAverage<56, 56, 15>, true, "1", true, kLowInputs},
    // Maps of more than 16 channels, in whole 16-channel groups: the second generation gathers their
    // sums in 2 x 2 blocks too, as a squeeze-and-excitation block of a ResNet-50 averages its map.
    {"global_avgpool_28x28x48_high", false, GlobalAverage<28, 28, 13, 48>, true, "1", true, kHighInputs},
    // Channels that are not whole 16-channel groups: the second generation sums no int16 map's blocks
    // by grouped convolutions. A weight of 10 (28 x 28 at shift 13, 20 x 20 at shift 12) sums the
    // int8 map's blocks and the int16 sums' in byte planes; one of 20 (20 x 20 at shift 13) sums the
    // int8 map's blocks once and cuts the averaging convolution of the int16 sums into pieces.
    {"global_avgpool_28x28x24_high", false, GlobalAverage<28, 28, 13, 24>, true, "1", true, kHighInputs},
    {"global_avgpool_20x20x33_high", false, GlobalAverage<20, 20, 12, 33>, true, "1", true, kHighInputs},
    {"global_avgpool_20x20x40_low", false, GlobalAverage<20, 20, 13, 40>, true, "1", true, kLowInputs},
    {"global_avgpool_20x20x56_low", false, GlobalAverage<20, 20, 12, 56>, true, "1", true, kLowInputs},
    // The last int16 block sums (18 x 18 of 4 values each) summed in byte planes cut at bit 5, at
    // the ends of the int8 range.
    {"global_avgpool_36x36x16_low", false, GlobalAverage<36, 36, 14, 16>, true, "1", true, kLowInputs},
    {"global_avgpool_36x36x16_high", false, GlobalAverage<36, 36, 14, 16>, true, "1", true, kHighInputs},
    // A map whose average the second generation first sums in 2 x 2 blocks down to 14 x 14, so that
    // -O3 searches a few instructions instead of hundreds of kernel pieces.
    // The largest map velna2 averages in one fully connected convolution (8 positions for each row
    // of a slice); velna's slices hold half as many rows.
    {"global_avgpool_128x128_high", false, GlobalAverage<128, 128, 15>, true, "1", true, kHighInputs},
    // 50176 positions: at shift 15 the reciprocal of the map would be 0, at 18 it is 5.
    {"global_avgpool_224x224_high", false, GlobalAverage<224, 224, 18>, true, "1", true, kHighInputs},
    {"global_avgpool_224x224_low", false, GlobalAverage<224, 224, 18>, true, "1", true, kLowInputs},
    {"global_avgpool_19x19_shift9_high", false, GlobalAverage<19, 19, 9>, true, "1", true, kHighInputs},
    // Sums shifted before the multiplier: within 16 bits already, and brought into them.
    {"global_avgpool_7x7_sum_shift1", false, GlobalAverageOfShiftedSum<7, 7, 12, 1>, true, "1", true, kHighInputs},
    {"global_avgpool_19x19_sum_shift2_low", false, GlobalAverageOfShiftedSum<19, 19, 15, 2>, true, "1", true,
     kLowInputs},
    // The DSU's int32 output of a global average is the raw sum, not the average.
    {"global_avgpool_int32_output", false,
     [] { return Names{CreateGlobalAvgPoolingLayer(In("x", kMap), "gap", false, "int32", "gap")}; }},
    {"sglobal_avgpool_19x19_high", true, ScaledGlobalAverage<19, 19>, true, "1", true, kHighInputs},
    {"sglobal_avgpool_56x56_high", true, ScaledGlobalAverage<56, 56>, true, "1", true, kHighInputs},
    // The most positions velna2's model check once took (8192) and the next map up, with and
    // without rounding.
    {"sglobal_avgpool_64x129_high", true, ScaledGlobalAverage<64, 129>, true, "1", true, kHighInputs},
    {"sglobal_avgpool_64x128_high_truncated", true, ScaledGlobalAverage<64, 128, false>, true, "1", true, kHighInputs},
    {"sglobal_avgpool_64x129_low_truncated", true, ScaledGlobalAverage<64, 129, false>, true, "1", true, kLowInputs},
    {"sglobal_avgpool_128x128_high_truncated", true, ScaledGlobalAverage<128, 128, false>, true, "1", true,
     kHighInputs},
    // Averages of a result shift other than the native pooling units' 9, whose reciprocals of 9
    // positions are not theirs (2^10 / 9 = 113, 2^12 / 9 = 455, where the units take 512 / 9 = 56).
    {"avgpool3x3_s2_pad_shift10", false,
     [] {
       return Names{WithResultShift<qxdk::qxir::AvgPoolingLayer>(
           CreateAvgPoolingLayer(In("x", kMap), "pool", {3, 3}, {2, 2}, {1, 1}, false, false, "int8", "pool"), "pool",
           10)};
     }},
    {"avgpool3x3_s1_pad_shift12", false,
     [] {
       return Names{WithResultShift<qxdk::qxir::AvgPoolingLayer>(
           CreateAvgPoolingLayer(In("x", kMap), "pool", {3, 3}, {1, 1}, {1, 1}, false, false, "int8", "pool"), "pool",
           12)};
     }},
    // A window average on the element-wise unit over a map it runs in tiles of rows: each tile
    // below the first reads its padding rows from the input.
    {"avgpool5x5_s1_pad2_151x151", false,
     [] {
       return Names{CreateAvgPoolingLayer(In("x", {1, 151, 151, 3}), "pool", {5, 5}, {1, 1}, {2, 2}, false, false,
                                          "int8", "pool")};
     }},
    // The same after a clamp, whose tiles at -O3 are fewer rows.
    {"avgpool5x5_s1_pad2_151x151_clamp", false,
     [] {
       const std::string pooled = CreateAvgPoolingLayer(In("x", {1, 151, 151, 3}), "pool", {5, 5}, {1, 1}, {2, 2},
                                                        false, false, "int8", "pool");
       return Names{CreateClampLayer(pooled, "", "", "clamp", -20, 50, "int8", "clamp")};
     }},
    // A strided max pooling over a map of 10,752 rows, more than one instruction reads, which the
    // layout of its output keeps whole along H: each march refuses it by a rule that gives its SRAM.
    {"maxpool3x1_s2_of_10752_rows", false, [] { return MaxPoolOfReinterpretedMap(10752, 1, 3, 1, 2); }},
    // Maxima of int16 values, padded, strided and of a 1 x 1 window.
    {"maxpool2x2_int16", false, [] { return Names{Int16MaxPool(In("x", kMap, "int16"), 2, 2, 0)}; }},
    {"maxpool3x3_s1_pad_int16", false, [] { return Names{Int16MaxPool(In("x", kMap, "int16"), 3, 1, 1)}; }},
    {"maxpool3x3_s2_pad_int16", false, [] { return Names{Int16MaxPool(In("x", kMap, "int16"), 3, 2, 1)}; }},
    {"maxpool1x1_s2_int16", false, [] { return Names{Int16MaxPool(In("x", kMap, "int16"), 1, 2, 0)}; }},
    // Unpadded, straight from a model input of several channels in the march's own input layout,
    // whose channel planes come before the rows.
    {"maxpool2x2_s2_int16_own_input_layout", false,
     [] {
       return Names{Int16MaxPool(In("x", {1, 28, 28, 5}, "int16"), 2, 2, 0)};
     },
     true, "1", false},
    // Outputs rounded up: the last windows hang past the input, and one 1 x 1 window lies past it.
    {"maxpool3x3_s2_ceil_int16", false,
     [] {
       return Names{Int16MaxPool(In("x", {1, 8, 10, 5}, "int16"), 3, 2, 0, true)};
     }},
    {"maxpool1x1_s3_ceil_int16", false,
     [] {
       return Names{Int16MaxPool(In("x", {1, 4, 5, 3}, "int16"), 1, 3, 0, true)};
     }},
    {"conv_int16_maxpool2x2", false,
     [] {
       return Names{Int16MaxPool(Int16Conv(In("x", {1, 5, 7, 4}, "int16")), 2, 2, 0)};
     }},
    // Unpadded over H alone, of the maximum over W of a model input in the march's own input
    // layout: the second generation keeps that one-column map with its channels inside each block
    // of columns (the N, H, W, C order), a whole run of channels between two rows of one channel.
    {"maxpool3x1_int16_of_width_maximum", false,
     [] {
       const std::string rmax = CreateReduceMaxLayer(In("x", {1, 5, 4, 24}, "int16"), "rmax", 2, false, "rmax");
       return Names{CreateMaxPoolingLayer(rmax, "pool", {3, 1}, {1, 1}, {0, 0}, false, "int16", "pool")};
     },
     true, "1", false},
    // Morphological dilations, the maximum of each 3 x 3 window: of a map of several channels, of a
    // one-channel image whose height the first generation cuts into four bands, and of uint8 values
    // (int8 bytes compared unsigned).
    {"dilate3x3", false,
     [] { return Names{CreateDilateLayer(In("x", kMap), "dilate", {3, 3}, "int8", "int8", "dilate")}; }},
    {"dilate3x3_one_channel", false,
     [] { return Names{CreateDilateLayer(In("x", {1, 16, 9, 1}), "dilate", {3, 3}, "int8", "int8", "dilate")}; }},
    {"dilate3x3_uint8", false,
     [] { return Names{CreateDilateLayer(In("x", kMap), "dilate", {3, 3}, "uint8", "int8", "dilate")}; }},
    // Warpings of a map by motion vectors of a few pixels with fractions: bilinear with a constant
    // padding, nearest at the border with the vertical component first, and an offset grid with a
    // stride of 2.
    {"warping_bilinear", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 6, 20, 5}), In("mv", {1, 6, 20, 2}, "int16")}, "warp", {1, 1},
                                       {0, 0}, {1, 1}, "fmap", false, false, false, 3, 3, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    // A feature map's padding is the layer's value in every channel: the chroma value the layer
    // also holds (0 here) is no feature map's.
    {"warping_bilinear_padded_apart_from_chroma", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 6, 20, 8}), In("mv", {1, 6, 20, 2}, "int16")}, "warp", {1, 1},
                                       {0, 0}, {1, 1}, "fmap", false, false, false, -128, 0, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    // An image of one channel of 720 x 1024 positions, the most the layer check takes on doraq and
    // doraq-k317-03 (737280), which the warping holds whole in SRAM.
    {"warping_image_737280_positions", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 720, 1024, 1}), In("mv", {1, 720, 1024, 2}, "int16")}, "warp",
                                       {1, 1}, {0, 0}, {1, 1}, "fmap", false, false, false, 3, 3, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    // The same image in the march's own input layout: it comes to the warping through a reorder
    // cut in 8-channel blocks while it holds 4, and at -O0 the warping loads it whole beside its
    // tiles of the field and of the output.
    {"warping_image_737280_positions_march_layout", false,
     [] {
       const std::string x = CreateTensor("x", {1, 720, 1024, 1}, "int8", {}, {4}, {});
       const std::string field = CreateTensor("mv", {1, 720, 1024, 2}, "int16", {}, {4}, {});
       const std::string y = CreateWarpingLayer({x, field}, "warp", {1, 1}, {0, 0}, {1, 1}, "fmap", false, false,
                                                false, 0, 0, true, "bilinear", "constant", "warp");
       SetTensorShift(y, {4});
       return Names{y};
     },
     true, "1", false, {-40, 40}},
    {"warping_nearest_boundary_yx", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 7, 9, 3}), In("mv", {1, 7, 9, 2}, "int16")}, "warp", {1, 1},
                                       {0, 0}, {1, 1}, "fmap", true, false, false, 0, 0, false, "nearest", "boundary",
                                       "warp")};
     },
     true, "1", true, {-40, 40}},
    {"warping_offset_stride2", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 12, 16, 4}), In("mv", {1, 6, 8, 2}, "int16")}, "warp", {2, 2},
                                       {1, -2}, {1, 1}, "fmap", false, false, false, -5, -5, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    // Deformable warpings: one motion vector per kernel tap, tap t of a kernel of width k starting
    // its grid t / k rows and t mod k columns further and writing the image's channels at t times
    // their count. A 2 x 2 kernel over 8 channels (the odd taps read the second vector of a pair
    // of pairs), and a 1 x 3 one over 16 at a stride of 2, nearest at the border, y first.
    {"warping_dconv_2x2", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 6, 9, 8}), In("mv", {1, 6, 9, 8}, "int16")}, "warp", {1, 1},
                                       {-1, 0}, {2, 2}, "dconv", false, false, false, 3, 3, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    {"warping_dconv_1x3_stride2_boundary", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 12, 10, 16}), In("mv", {1, 6, 5, 6}, "int16")}, "warp", {2, 2},
                                       {0, -1}, {1, 3}, "dconv", true, false, false, 0, 0, false, "nearest",
                                       "boundary", "warp")};
     },
     true, "1", true, {-40, 40}},
    // Two pairs over 12 channels: each pair's instruction would write 12, not a multiple of 8.
    {"warping_dconv_12_channels", false,
     [] {
       return Names{CreateWarpingLayer({In("x", {1, 6, 9, 12}), In("mv", {1, 6, 9, 4}, "int16")}, "warp", {1, 1},
                                       {0, 0}, {1, 2}, "dconv", false, false, false, 0, 0, true, "bilinear",
                                       "constant", "warp")};
     },
     true, "1", true, {-40, 40}},
    // Correlations of two maps: products over displacements of 2 padded by 2, absolute differences
    // over 3 x 3 patches, strides over the first map and the displacements, on inputs that keep
    // the averages mostly inside int8; the scale-quantised form with a 1 x 1 and a 3 x 3 patch,
    // whose shifts bring full-range sums into int8.
    {"correlation_displacement2", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", kMap), In("b", kMap), "corr", 1, 2, 1, 1, 2, true, "int8", "corr")};
     },
     true, "1", true, {-40, 40}},
    {"correlation_abs_kernel3", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", kMap), In("b", kMap), "corr", 3, 1, 1, 1, 2, false, "int8", "corr")};
     },
     true, "1", true, {-40, 40}},
    {"correlation_strides", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", kMap), In("b", kMap), "corr", 1, 2, 2, 2, 2, true, "int8", "corr")};
     },
     true, "1", true, {-40, 40}},
    {"scorrelation_kernel1", true,
     [] {
       return Names{CreateSCorrelationLayer(ScaledIn("a", kMap), ScaledIn("b", kMap), "corr", 1, 1, 1, 1, 1, true,
                                            "int8", "corr", 0, {2}, {90}, {13})};
     }},
    {"scorrelation_kernel3", true,
     [] {
       return Names{CreateSCorrelationLayer(ScaledIn("a", kMap), ScaledIn("b", kMap), "corr", 3, 1, 1, 1, 2, true,
                                            "int8", "corr", 1, {3}, {75}, {12})};
     }},
    // Correlations of larger displacement windows: a 3 x 3 patch with a stride of 2 over the first
    // map, a first map cut to the displacement (no padding), 81 displacements in steps of 2 over a
    // map of 70 columns, which the unit reads in several 16-column phases, and a displacement of 3
    // padded by 3 that leaves no column of the first map inside it, plain and scale-quantised.
    {"correlation_kernel3_stride2", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", kMap), In("b", kMap), "corr", 3, 1, 2, 1, 2, true, "int8", "corr")};
     },
     true, "1", true, {-40, 40}},
    {"correlation_unpadded", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", {1, 9, 11, 3}), In("b", {1, 9, 11, 3}), "corr", 1, 2, 1, 1, 0, true,
                                           "int8", "corr")};
     },
     true, "1", true, {-40, 40}},
    {"correlation_wide_phases", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", {1, 5, 70, 17}), In("b", {1, 5, 70, 17}), "corr", 1, 8, 1, 2, 8,
                                           false, "int8", "corr")};
     },
     true, "1", true, {-30, 30}},
    {"correlation_kernel3_displacement3", false,
     [] {
       return Names{CreateCorrelationLayer(In("a", {1, 6, 40, 20}), In("b", {1, 6, 40, 20}), "corr", 3, 3, 1, 1, 3,
                                           true, "int8", "corr")};
     },
     true, "1", true, {-30, 30}},
    {"scorrelation_kernel3_displacement3", true,
     [] {
       return Names{CreateSCorrelationLayer(ScaledIn("a", {1, 6, 40, 20}), ScaledIn("b", {1, 6, 40, 20}), "corr", 3, 3,
                                            2, 1, 3, true, "int8", "corr", 2, {3}, {75}, {12})};
     }},
    // ROI resizes of one rectangle: a 2x enlargement whose last samples reach past the image, a
    // shrink by 5 / 3 with the centre alignment at the border, and a nearest shrink of an inner
    // rectangle.
    {"roi_resize_up2",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {8, 8},
                                         "bilinear", "zero", "origin", false, "int8", "resize")};
     }},
    {"roi_resize_down_center_boundary",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 10, 15, 3}), "resize", {0, 0, 15, 10}, {6, 9}, {}, {8, 8},
                                         "bilinear", "boundary", "center", false, "int8", "resize")};
     }},
    {"roi_resize_inner_nearest",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 9, 12, 4}), "resize", {2, 1, 11, 8}, {5, 7}, {}, {8, 8},
                                         "nearest", "zero", "origin", false, "int8", "resize")};
     }},
    // Twice as large at 16 fraction bits, the finest the second generation's layer check takes, and
    // at 17, whose steps the first generation takes at its own coarser ones.
    {"roi_resize_up2_precision_16",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {16, 16},
                                         "bilinear", "zero", "origin", true, "int8", "resize")};
     }},
    {"roi_resize_up2_precision_17",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {17, 17},
                                         "bilinear", "zero", "origin", true, "int8", "resize")};
     }},
    // The 2x bilinear enlargement of the TensorFlow front end, which interpolates twice, each
    // stage truncated: the first generation's resizer does so itself, the second generation splits
    // it into a resize along the width and one along the height. With the border and with zeros
    // beyond the image.
    {"roi_resize_up2_twice",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {8, 8},
                                         "bilinear", "boundary", "origin", true, "int8", "resize")};
     }},
    {"roi_resize_up2_twice_zero",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 10, 5}), "resize", {0, 0, 10, 6}, {12, 20}, {}, {8, 8},
                                         "bilinear", "zero", "origin", true, "int8", "resize")};
     }},
    // Nearest resizes that interpolate twice: the first generation's resizer blends the pixels
    // around each sample, so a 2x enlargement, whose samples fall half way between pixels, is
    // refused there, and a shrink by 2, whose samples lie on whole pixels, gives the picked pixels.
    {"roi_resize_up2_twice_nearest",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 3, 8, 8}), "resize", {0, 0, 8, 3}, {6, 16}, {}, {8, 8},
                                         "nearest", "zero", "origin", true, "int8", "resize")};
     }},
    {"roi_resize_down2_twice_nearest",
     false,
     [] {
       return Names{CreateRoiResizeLayer(In("x", {1, 6, 18, 5}), "resize", {0, 0, 18, 6}, {3, 9}, {}, {8, 8},
                                         "nearest", "zero", "origin", true, "int8", "resize")};
     }},
    // A 2x enlargement whose first output sits 512 pixels above and left of the map, the furthest
    // the second generation's layer check takes (every sample is padding: zeros, or the values of
    // the map's corner by its border), and one pixel out.
    {"roi_resize_up2_start_far_out", false, [] { return Names{OffsetResize(-512)}; }},
    {"roi_resize_up2_start_far_out_boundary", false, [] { return Names{OffsetResize(-512, "boundary")}; }},
    {"roi_resize_up2_start_one_out", false, [] { return Names{OffsetResize(-1)}; }},
    // Its mirror: the first output 511 pixels below and right of the map, the furthest whole pixel
    // the layer check takes, so that every sample lies past the map's last row and column, and 10
    // pixels out, where the first sample sits just past the last column.
    {"roi_resize_up2_start_far_past", false, [] { return Names{OffsetResize(511)}; }},
    {"roi_resize_up2_start_far_past_boundary", false, [] { return Names{OffsetResize(511, "boundary")}; }},
    {"roi_resize_up2_start_just_past_boundary", false, [] { return Names{OffsetResize(10, "boundary")}; }},
    // Past the map along one axis alone (H, then W), inside it along the other.
    {"roi_resize_up2_start_far_past_rows", false, [] { return Names{OffsetResizeAlong(511, 0, "zero")}; }},
    {"roi_resize_up2_start_far_past_columns_boundary", false,
     [] { return Names{OffsetResizeAlong(2, 511, "boundary")}; }},
    // A calibrated resize: 29 rows into 24 and 37 columns into 48 drift from the steps of 8
    // fraction bits by 1360 / 65536 of a pixel a block of 16 outputs, which the first generation
    // writes one instruction each, the last block of rows 8 high.
    {"roi_resize_calibrated_blocks16", false,
     [] { return Names{CalibratedResize(In("x", {1, 29, 37, 5}), {24, 48}, 16)}; }},
    // A calibrated shrink of 47 rows into 20 and 70 columns into 33, centred, at the border.
    {"roi_resize_calibrated_center_boundary", false,
     [] { return Names{CalibratedResize(In("x", {1, 47, 70, 3}), {20, 33}, 16, "boundary", "center")}; }},
    // A centred enlargement of 9 rows into 20 and 13 columns into 40 in blocks of 32, its first
    // samples before the image's first row and column.
    {"roi_resize_calibrated_center_up", false,
     [] { return Names{CalibratedResize(In("x", {1, 9, 13, 4}), {20, 40}, 32, "zero", "center")}; }},
    // Blocks of 8 outputs over 48 columns: the first generation, whose instruction for a block
    // starts on a whole block of the output's layout, refuses it; the second drops the calibration.
    {"roi_resize_calibrated_blocks8", false,
     [] { return Names{CalibratedResize(In("x", {1, 29, 37, 5}), {24, 48}, 8)}; }},
    // The detection post-process of a convolution's map, its boxes sorted by the bucket sort or
    // stably.
    {"dpp_after_conv", false, [] { return Names{DppAfterConv(false)}; }, false},
    {"dpp_stable_after_conv", false, [] { return Names{DppAfterConv(true)}; }, false},
    // Sorted stably, its scores at the shift 0, its exp table at 15 and an NMS margin of 255: the
    // largest margin and shifts the unit takes, together.
    {"dpp_stable_margin255_after_conv", false, [] { return Names{DppAfterConv(true, -1, -1, 7, 3, 0, 15, 255)}; },
     false},
    {"dpp_after_two_convs", false, [] { return Names{DppAfterTwoConvs()}; }, false},
    // A map 80 columns wide without blocks, which the first generation's unit walks in blocks of
    // 64 columns: the order its bucket sort gives equal scores follows that walk.
    {"dpp_wide_after_conv", false, [] { return Names{DppAfterConv(false, -1, -1, 80)}; }, false},
    // Four classes, sorted stably: four box values and the scores fill two words, but the first generation's
    // unit reads ceil((4 + 5) / 4) = 3 words a group, so the group is padded by one word more.
    {"dpp_of_four_classes_after_conv", false, [] { return Names{DppAfterConv(true, -1, -1, 7, 4)}; }, false},
    // A 6 x 20 map in blocks of 4 x 8: six blocks, each after the first continuing the candidates
    // of the ones before.
    {"dpp_blocks_after_conv", false, [] { return Names{DppAfterConv(false, 4, 8, 20)}; }, false},
    // The same sorted stably, which the second generation's unit walks whole, taking no blocks.
    {"dpp_stable_blocks_after_conv", false, [] { return Names{DppAfterConv(true, 4, 8, 20)}; }, false},
    // Blocks of 4 x 4 over the 6 x 7 map, whose second column of blocks starts inside a group of 8
    // columns: refused on the first generation.
    {"dpp_narrow_blocks_after_conv", false, [] { return Names{DppAfterConv(false, 4, 4)}; }, false},
    // Run-length-encoded model outputs: of a map of several channels and of one channel, the one
    // form the second generation's store unit encodes.
    // The optical pyramid of a grey image in its native form: two levels as images and three as
    // gradients, with zeros (and -128 for the gradients) beyond the image; and of an image of odd
    // height, its last level unsigned, mirrored at the border.
    {"optical_pyramid",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 8, 12, 1}), "pyr", 2, {1, 2}, {0, 1, 2}, 0, "BORDER_CONSTANT",
                                        "int8", "int16", "NATIVE");
     }},
    {"optical_pyramid_mirrored_uint8",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 7, 12, 1}), "pyr", 2, {2}, {1}, 0, "BORDER_REFLECT_101", "uint8",
                                        "int16", "NATIVE");
     }},
    // The first generation's folded form, four pixels of a row in the channels, each gradient two
    // int16 values in four bytes: two levels and three gradients with zeros (and -128 for the
    // gradients) beyond the image; the second level and the first gradient of an image of odd
    // height, unsigned, mirrored at the border, whose first level is the 8 groups of four pixels
    // the border is built from; two levels and two gradients of 20 and 10 groups, mirrored, whose
    // borders end inside a block; and one whose first level is 6 groups, refused.
    {"optical_pyramid_folded",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 8, 12, 4}), "pyr", 2, {1, 2}, {0, 1, 2}, 0, "BORDER_CONSTANT",
                                        "int8", "int8", "FOLD_W_TO_C_4");
     }},
    {"optical_pyramid_folded_mirrored_uint8",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 7, 16, 4}), "pyr", 2, {2}, {1}, 0, "BORDER_REFLECT_101", "uint8",
                                        "int16", "FOLD_W_TO_C_4");
     }},
    {"optical_pyramid_folded_mirrored_20_groups",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 9, 20, 4}), "pyr", 2, {1, 2}, {0, 1}, 0, "BORDER_REFLECT_101",
                                        "int8", "int8", "FOLD_W_TO_C_4");
     }},
    {"optical_pyramid_folded_mirrored_narrow",
     false,
     [] {
       return CreateOpticalPyramidLayer(In("x", {1, 7, 12, 4}), "pyr", 2, {2}, {}, 0, "BORDER_REFLECT_101", "int8",
                                        "int8", "FOLD_W_TO_C_4");
     }},
    // The filter of a 5 x 7 map of 12 channels: the positions whose largest value of channels 0 to
    // 6 reaches the threshold, one of them equal to it, each with its channels.
    {"filter",
     false,
     [] { return Names{CreateFilterLayer({In("x", {1, 5, 7, 12})}, "filter", 1, 111, 64, 0, 6, "none", "filter")}; },
     true,
     "1",
     true,
     {},
     {{"x", FilterMap()}}},
    // Of int16 values over the channels 2 to 4 of a map of 3, with a negative threshold.
    {"filter_int16",
     false,
     [] {
       return Names{
           CreateFilterLayer({In("x", {1, 4, 9, 5}, "int16")}, "filter", 1, -40, 64, 2, 4, "none", "filter")};
     },
     true,
     "1",
     true,
     {-100, 100}},
    // The filter with a post-process mode: it writes the same records, the decoding the mode
    // names follows outside the model.
    {"filter_densebox",
     false,
     [] {
       return Names{CreateFilterLayer({In("x", {1, 5, 7, 12})}, "filter", 1, 111, 64, 0, 6, "densebox", "filter")};
     },
     true,
     "1",
     true,
     {},
     {{"x", FilterMap()}}},
    // RoiAlign of a box list given as a model input (left, top, right, bottom in quarter pixels,
    // score, class): a box inside the map, one across its right and bottom edges, one that ends
    // before it starts (skipped), one left of which the map ends (skipped) and a box of one pixel.
    {"roi_align_zero",
     false,
     [] { return Names{RoiAlign({In("x", {1, 8, 10, 5})}, {8}, "avg", "zero", 1, 1)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kRoiAlignBoxes}}},
    // The shrinking padding, the first generation's alone: the grid spans each box from its first
    // edge to its last, the first generation's resizer repeating the map's last column and row
    // beyond it; on one stage, and on a grid of 4 x 4 without stages.
    {"roi_align_shrink",
     false,
     [] { return Names{RoiAlign({In("x", {1, 8, 10, 5})}, {8}, "avg", "shrink", 1, 1)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kShrinkRoiAlignBoxes}}},
    {"roi_align_shrink_no_stages",
     false,
     [] { return Names{RoiAlign({In("x", {1, 8, 10, 5})}, {8}, "max", "shrink", 0, 0, 4)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kShrinkRoiAlignBoxes}}},
    // With the border, the maximum and a stage count each box chooses itself, over two levels.
    {"roi_align_border_two_levels",
     false,
     [] {
       return Names{RoiAlign({In("x", {1, 8, 10, 5}), In("y", {1, 4, 5, 5})}, {8, 16}, "max", "border", -1, 2)};
     },
     true,
     "1",
     true,
     {},
     {{"boxes", kRoiAlignBoxes}}},
    // Pooled to 14 x 14 x 512 in two stages: a grid of 56 x 56 x 512 that doraq-e's SRAM takes in
    // tiles of rows.
    {"roi_align_tiles",
     false,
     [] { return Names{RoiAlign({In("x", {1, 8, 10, 512})}, {8}, "avg", "zero", 2, 2, 14)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kRoiAlignBoxes}}},
    // Boxes moved inwards (by a tenth of their width on the left and right, a fifth of their
    // height at the top and bottom) before their level is taken, then grown about their centre
    // (a tenth wider on each side) and made square; and boxes a fifth taller at the top, made
    // twice as tall as wide and clipped to the extent the march stores the map in (on the first
    // generation 16 columns, past its 10).
    {"roi_align_box_scale_and_augmentation",
     false,
     [] {
       return Names{
           PreparedRoiAlign(In("x", {1, 8, 10, 5}), {0.1f, 0.2f, 0.1f, 0.2f}, {1.0f, 0.1f, 0.1f, 0.0f, 0.0f})};
     },
     true,
     "1",
     true,
     {},
     {{"boxes", kRoiAlignBoxes}}},
    {"roi_align_box_augmentation_clipped",
     false,
     [] {
       return Names{PreparedRoiAlign(In("x", {1, 8, 10, 5}), {}, {2.0f, 0.0f, 0.0f, 0.2f, 0.0f}, true)};
     },
     true,
     "1",
     true,
     {},
     {{"boxes", kRoiAlignBoxes}}},
    // The FPN resize of a box list given as a model input: the first generation's form (8 fraction
    // bits, the light interpolation) with the shrinking padding, and the form of both generations.
    {"fpn_resize_light_shrink",
     false,
     [] { return Names{FpnResize(In("x", {1, 9, 13, 5}), "shrink", true)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFpnBoxes}}},
    {"fpn_resize_zero",
     false,
     [] { return Names{FpnResize(In("x", {1, 9, 13, 5}), "zero", false)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFpnBoxes}}},
    {"fpn_resize_border",
     false,
     [] { return Names{FpnResize(In("x", {1, 9, 13, 5}), "border", false)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFpnBoxes}}},
    // Boxes of up to 250 x 250 pixels of 64 channels, whose rows doraq-e's SRAM takes in tiles, the
    // last one of an odd count of output rows.
    {"fpn_resize_tiles",
     false,
     [] { return Names{FpnResize(In("x", {1, 256, 192, 64}), "border", false, 29, 6)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFpnLargeBoxes}}},
    // The FPN resize of float boxes, which the segment prepares in its float mode: moved half a
    // pixel, or aligned and moved inwards by a tenth of their width and a fifth of their height.
    {"fpn_resize_float_boxes",
     false,
     [] { return Names{FloatFpnResize(In("x", {1, 9, 13, 5}), {}, false)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFloatFpnBoxes}}},
    {"fpn_resize_float_boxes_aligned_box_scale",
     false,
     [] { return Names{FloatFpnResize(In("x", {1, 9, 13, 5}), {0.1f, 0.2f, 0.1f, 0.2f}, true)}; },
     true,
     "1",
     true,
     {},
     {{"boxes", kFloatFpnBoxes}}},
    {"rle", false, [] { return Names{CreateRleLayer(In("x", kMap), "rle", "int8", "rle")}; }},
    {"rle_one_channel", false, [] { return Names{CreateRleLayer(In("x", {1, 7, 9, 1}), "rle", "int8", "rle")}; }},
    // The encoded output is the convolution's own: its map of one channel takes the output's place.
    {"rle_of_a_convolution", false,
     [] {
       return Names{CreateRleLayer(Conv(In("x", {1, 7, 9, 3}), "conv", {.filters = 1, .kernel = 3, .pad = 1}), "rle",
                                   "int8", "rle")};
     }},
    // Encoded outputs of two batches, of int8 and int16 elements: each batch is its own stream.
    {"rle_two_batches", false, [] { return Names{CreateRleLayer(In("x", {2, 7, 9, 1}), "rle", "int8", "rle")}; }},
    {"rle_int16_two_batches", false,
     [] { return Names{CreateRleLayer(In("x", {2, 7, 9, 1}, "int16"), "rle", "int16", "rle")}; }},
    // Rows of random values that hardly repeat: each block's stream outgrows the block's plain
    // bytes, and must not reach into the next block's.
    {"rle_two_full_batches", false,
     [] { return Names{CreateRleLayer(In("x", {2, 4, 256, 1}), "rle", "int8", "rle")}; }},
    {"rle_int16_two_full_batches", false,
     [] { return Names{CreateRleLayer(In("x", {2, 4, 128, 1}, "int16"), "rle", "int16", "rle")}; }},
    // An encoded ReLU output of eight batches, which the layer group stores a few batches at a
    // time: each store starts past the streams of the batches before it.
    {"rle_of_a_relu_in_batch_tiles", false,
     [] {
       return Names{CreateRleLayer(CreateReluLayer(In("x", {8, 128, 256, 1}), "relu", "int8", "relu"), "rle", "int8",
                                   "rle")};
     }},
    // Activations.
    {"relu", false, [] { return Names{CreateReluLayer(In("x", kMap), "relu", "int8", "relu")}; }},
    // A map far larger than SRAM, whose layer groups must be tiled.
    {"relu_224x224", false,
     [] {
       return Names{CreateReluLayer(In("x", {1, 224, 224, 5}), "relu", "int8", "relu")};
     }},
    {"leaky_relu", false, [] { return Names{CreateLeakyReluLayer(In("x", kMap), "leaky", {0.1f}, "int8", "leaky")}; }},
    {"scale_relu", false,
     [] { return Names{CreateScaleReluLayer(In("x", kMap), "srelu", {100}, {6}, "int8", "srelu")}; }},
    {"scale_relu_int16", false,
     [] { return Names{CreateScaleReluLayer(In("x", kMap, "int16"), "srelu", {100}, {6}, "int16", "srelu")}; }},
    {"clamp", false, [] { return Names{CreateClampLayer(In("x", kMap), "", "", "clamp", -20, 50, "int8", "clamp")}; }},
    // Bounded ReLUs in the output's units (96 is ReLU6 at shift 4), of int8, uint8 and int16 values.
    {"relux_96", false, [] { return Names{ReluX(ShiftedIn("x", kMap), "relu", 96)}; }, false},
    {"relux_127", false, [] { return Names{ReluX(ShiftedIn("x", kMap), "relu", 127)}; }, false},
    // Bounded and plain ReLUs of maps whose channels have different shifts, read from the model
    // input and written by a convolution: the bound is in each channel's own units.
    {"relux_channel_shifts", false,
     [] {
       return Names{ReluX(CreateTensor("x", kMap, "int8", {}, {4, 3, 4, 5, 2}, {}), "relu", 96)};
     },
     false},
    {"relu_channel_shifts", false,
     [] {
       return Names{ReluX(CreateTensor("x", kMap, "int8", {}, {4, 3, 4, 5, 2}, {}), "relu", 127)};
     },
     false},
    {"conv_relux_channel_shifts", false,
     [] {
       const std::string c = Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 1});
       SetTensorShift(c, {4, 3, 4, 5, 2, 4});
       GiveConvolutionParameters("conv", 6 * 5, 6);
       return Names{ReluX(c, "relu", 96)};
     },
     false},
    {"conv_relu_channel_shifts", false,
     [] {
       const std::string c = Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 1});
       SetTensorShift(c, {4, 3, 4, 5, 2, 4});
       GiveConvolutionParameters("conv", 6 * 5, 6);
       return Names{ReluX(c, "relu", 127)};
     },
     false},
    {"relux_1", false, [] { return Names{ReluX(ShiftedIn("x", kMap), "relu", 1)}; }, false},
    {"relux_uint8", false, [] { return Names{ReluX(ShiftedIn("x", kMap, "uint8"), "relu", 96)}; }, false},
    {"relux_int16", false, [] { return Names{ReluX(ShiftedIn("x", kMap, "int16"), "relu", 1000)}; }, false},
    {"conv_relux_96", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1}), 4);
       GiveConvolutionParameters("conv", 6 * 3 * 3 * 5, 6);
       return Names{ReluX(c, "relu", 96)};
     },
     false},
    // A ReLU6 after a convolution of a channel count that velna2's 1 x 1 groups of 12 inputs do not
    // divide, read by a depthwise convolution (32 channels, groups of 16) and by a 1 x 1 one (40
    // channels, groups of 8): its clip runs over a 1 x 3 window with the centre column alone.
    {"conv_relux_96_depthwise_reader", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 32, .kernel = 1}), 4);
       GiveConvolutionParameters("conv", 32 * 5, 32);
       const std::string r = ReluX(c, "relu", 96);
       const std::string d = Reshifted(Conv(r, "dw", {.filters = 32, .kernel = 3, .pad = 1, .groups = 32}), 4);
       GiveConvolutionParameters("dw", 32 * 3 * 3, 32);
       return Names{d};
     },
     false},
    {"conv_relux_96_40_channels", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 40, .kernel = 1}), 4);
       GiveConvolutionParameters("conv", 40 * 5, 40);
       const std::string r = ReluX(c, "relu", 96);
       const std::string p = Reshifted(Conv(r, "project", {.filters = 8, .kernel = 1}), 4);
       GiveConvolutionParameters("project", 8 * 40, 8);
       return Names{p};
     },
     false},
    {"relu_int16", false, [] { return Names{CreateReluLayer(In("x", kMap, "int16"), "relu", "int16", "relu")}; }},
    {"relu_int16_int8_output", false,
     [] { return Names{CreateReluLayer(In("x", kMap, "int16"), "relu", "int8", "relu")}; }},
    {"conv_int16_relu", false,
     [] {
       return Names{CreateReluLayer(Int16Conv(In("x", {1, 5, 7, 4}, "int16")), "relu", "int16", "relu")};
     }},
    {"rescale", false, [] { return Names{CreateRescale(In("x", kMap), "rescale", {90}, {7}, "int8", "rescale")}; }},
    {"rescale_truncating", false,
     [] { return Names{CreateRescale(In("x", kMap), "rescale", {90}, {7}, "int8", "rescale", false)}; }},
    // A rescale into int32 values, which no march writes: every model check refuses it by name.
    {"rescale_int8_to_int32", false,
     [] { return Names{CreateRescale(In("x", {1, 8, 8, 16}), "rescale", {90}, {3}, "int32", "rescale")}; }},
    // An int16 output, which velna2's convolution unit does not write, of 17 channels.
    {"rescale_int8_to_int16_truncating", false,
     [] {
       return Names{CreateRescale(In("x", {1, 3, 5, 17}), "rescale", {90}, {2}, "int16", "rescale", false)};
     }},
    // An int16 feature, which velna2's identity convolution cannot read, truncated into int8 and,
    // by a scale and shift per channel, into int16.
    {"rescale_int16_truncating", false,
     [] { return Names{CreateRescale(In("x", kMap, "int16"), "rescale", {90}, {7}, "int8", "rescale", false)}; }},
    {"rescale_int16_to_int16_per_channel", false,
     [] {
       return Names{CreateRescale(In("x", kMap, "int16"), "rescale", {90, 61, 127, 33, 100}, {7, 6, 8, 5, 7}, "int16",
                                  "rescale", false)};
     }},
    // Scale 20000 with right shift 15 has no exact rounding convolution on velna2.
    {"rescale_rounding_given", false,
     [] {
       return Names{Reshifted(CreateRescale(ShiftedIn("x", kMap), "rescale", std::vector<std::int32_t>(5, 20000),
                                            std::vector<std::int32_t>(5, 15), "int8", "rescale", true),
                              4)};
     },
     false},
    // A PReLU whose slopes are a constant tensor, one per channel, of either sign: the second
    // generation multiplies the negative part by them; the first refuses it by name.
    {"prelu_slope_tensor", false,
     [] {
       CreateTensor("slopes", {1, 1, 1, 5}, "int8", {3, -2, 7, 1, -5}, {2}, {});
       return Names{Reshifted(
           CreatePReluLayer(ShiftedIn("x", kMap), "prelu", "int8", "prelu", "slopes", {1}, {0}, {0}, {1}, {0}), 0)};
     },
     false},
    // ReLUs bounded at 6 (ReLUX): a bound below 127 runs as an offset in the bias of the
    // convolution that writes the input and a unit convolution after it, or as two unit
    // convolutions where no convolution can take the offset.
    {"relux6", false, [] { return Names{ReluX(ShiftedIn("x", kMap), "relux", 6)}; }, false},
    {"conv_relux6", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 1}), 0);
       GiveParameters("conv", 5 * 6, 6, 8, 4);
       SetTensorData("conv_bias", {-100, -50, 0, 20, 60, 120});
       return Names{ReluX(c, "relux", 6)};
     },
     false},
    {"conv_relux6_input_read_twice", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 6, .kernel = 1}), 0);
       GiveParameters("conv", 5 * 6, 6, 8, 4);
       SetTensorData("conv_bias", {-100, -50, 0, 20, 60, 120});
       const std::string pool = CreateMaxPoolingLayer(c, "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool");
       return Names{ReluX(c, "relux", 6), Reshifted(pool, 0)};
     },
     false},
    // A ReLU6 between a 1 x 1 convolution and a depthwise one, as MobileNet-v2's blocks have it: on
    // the first generation its unit convolution takes whole 16-channel groups (48 on velna2) so
    // that it writes the depthwise convolution's input layout, at stride 1 and 2.
    {"conv_relux6_depthwise", false,
     [] {
       const std::string c = Reshifted(Conv(ShiftedIn("x", kMap), "conv", {.filters = 96, .kernel = 1}), 0);
       GiveParameters("conv", 5 * 96, 96, 8, 4);
       const std::string r = ReluX(c, "relux", 6);
       const std::string a = Conv(r, "dw1", {.filters = 96, .kernel = 3, .pad = 1, .groups = 96});
       const std::string b = Conv(r, "dw2", {.filters = 96, .kernel = 3, .stride = 2, .pad = 1, .groups = 96});
       GiveParameters("dw1", 96 * 9, 96, 4, 4);
       GiveParameters("dw2", 96 * 9, 96, 4, 4);
       // Biases that the accumulator's shift holds, around the ReLU's bound for the first.
       std::vector<std::int32_t> bias(96);
       for (int i = 0; i < 96; ++i) bias[static_cast<std::size_t>(i)] = (i * 13) % 41 - 20;
       for (const char* name : {"conv_bias", "dw1_bias", "dw2_bias"}) SetTensorData(name, bias);
       return Names{Reshifted(a, 0), Reshifted(b, 0)};
     },
     false},
    // Every int8 value through a depthwise 1x1 convolution that copies it, then clipped at a bound
    // in the shift of the convolution's output.
    {"conv_relux_every_value_96", false, [] { return Names{ReluX(CopyingConv(4), "relux", 96)}; }, false, "1", true,
     {}, {{"x", EveryInt8Value()}}},
    {"conv_relux_every_value_1", false, [] { return Names{ReluX(CopyingConv(0), "relux", 1)}; }, false, "1", true, {},
     {{"x", EveryInt8Value()}}},
    {"conv_relux_every_value_126", false, [] { return Names{ReluX(CopyingConv(6), "relux", 126)}; }, false, "1", true,
     {}, {{"x", EveryInt8Value()}}},
    // On doraq-e the convolution clips its 16-bit result by its fast table as it writes it, up to
    // the bound 123; a bound of 124 takes the byte table after it.
    {"conv_relux_every_value_123", false, [] { return Names{ReluX(CopyingConv(5), "relux", 123)}; }, false, "1", true,
     {}, {{"x", EveryInt8Value()}}},
    {"conv_relux_every_value_124", false, [] { return Names{ReluX(CopyingConv(5), "relux", 124)}; }, false, "1", true,
     {}, {{"x", EveryInt8Value()}}},
    // Three times every int8 value and a bias leave the int8 range on both sides before the clip.
    {"conv_relux_wide_results_96", false,
     [] {
       const std::string c = CopyingConv(4);
       SetTensorData("conv_weight", {3, 3, 3, 3});
       SetTensorData("conv_bias", {-40, 0, 25, 90});
       return Names{ReluX(c, "relux", 96)};
     },
     false, "1", true, {}, {{"x", EveryInt8Value()}}},
    // A mean over the channels on velna2 and the second generation is a convolution whose output
    // scale also scales its bias: the offset stays out of it.
    {"mean_channels_relux6", false,
     [] {
       const std::string mean = CreateMeanLayer(ShiftedIn("x", kMap), "mean", 3, "int8", "mean");
       return Names{ReluX(Reshifted(mean, 4), "relux", 6)};
     },
     false},
    // Matrices: a feature times a constant, and two features.
    {"gemm_literal", false,
     [] {
       return Names{CreateGemmLayer({In("x", {1, 1, 7, 9})}, "gemm", 1, 0, false, false, false, true, {1, 1, 7, 5},
                                    "int8", "gemm")};
     }},
    // An int16 product: the second generation writes it, the first generation's 1x1 convolution
    // writes int8 or int32 values and refuses it.
    {"gemm_two_features_int16", false,
     [] {
       return Names{CreateGemmLayer({In("a", {1, 1, 7, 16}), In("b", {1, 1, 16, 5})}, "gemm", 1, 0, false, false,
                                    false, false, {}, "int16", "gemm")};
     }},
    {"gemm_two_features", false,
     [] {
       return Names{CreateGemmLayer({In("a", {1, 1, 7, 9}), In("b", {1, 1, 9, 5})}, "gemm", 1, 0, false, false, false,
                                    false, {}, "int8", "gemm")};
     }},
    // A times its own transpose: on the first generation a tile of the one feature read as both
    // operands cannot always be widened onto both alignments, and the search tries another.
    {"gemm_times_own_transpose", false,
     [] {
       const std::string a = In("a", {1, 1, 16, 64});
       return Names{
           CreateGemmLayer({a, a}, "gemm", 1, 0, false, true, false, false, {1, 1, 16, 16}, "int8", "gemm")};
     }},
    // More than one block of 32 columns over an odd number of 4-channel groups: the second
    // generation copies the second operand into its weight buffer, each block of columns with the
    // cleared group behind its channels.
    {"gemm_two_features_wide", false,
     [] {
       return Names{CreateGemmLayer({In("a", {1, 1, 5, 9}), In("b", {1, 1, 9, 40})}, "gemm", 1, 0, false, false,
                                    false, false, {}, "int8", "gemm")};
     }},
    // An int32 product whose output keeps fewer fraction bits than its accumulator: the whole
    // right shift is the output's, as velna2 shifts the accumulator only for outputs of at most 16 bits.
    {"gemm_two_features_int32", false,
     [] {
       const std::string y = CreateGemmLayer({ShiftedIn("a", {1, 1, 7, 9}), ShiftedIn("b", {1, 1, 9, 5})}, "gemm", 1, 0,
                                             false, false, false, false, {}, "int32", "gemm");
       return Names{Reshifted(y, 4)};
     },
     false},
    // An int32 product of 197 rows: tiled along its rows, the first generation's tiles start at
    // the blocks of 8 rows that its convolution reads A by.
    {"gemm_literal_int32_rows", false,
     [] {
       const std::string y = CreateGemmLayer({ShiftedIn("a", {1, 1, 197, 16})}, "gemm", 1, 0, false, false, false,
                                             true, {1, 1, 197, 1}, "int32", "gemm");
       return Names{Reshifted(y, 4)};
     },
     false},
    // An int32 product of 1000 columns, one row high: the first generation turns its words
    // little-endian eight columns at a time in tiles of whole blocks, the blocks written next to
    // each other while the tile before is still being stored.
    {"gemm_literal_int32_columns", false,
     [] {
       const std::string y = CreateGemmLayer({ShiftedIn("a", {1, 1, 64, 9})}, "gemm", 1, 0, false, false, false, true,
                                             {1, 1, 64, 1000}, "int32", "gemm");
       return Names{Reshifted(y, 4)};
     },
     false},
    // A product of 48 columns kept in SRAM for a depthwise convolution, its input also a model
    // output: doraq-e at -O3 tiles the one group along the channels, 24 and 24, and the second
    // tile's product writes the 32 columns from the start of B's block of 16 that holds its first,
    // reading 32 entries of its bias buffer where the first tile's read 24.
    {"gemm_literal_tiled_along_columns_read_by_depthwise", false,
     [] {
       const std::string relu = CreateReluLayer(In("x", {1, 26, 2, 48}), "relu", "int8", "relu");
       const std::string fc =
           CreateGemmLayer({relu}, "fc", 1, 0, false, false, false, true, {1, 26, 2, 48}, "int8", "fc");
       return Names{relu, Conv(fc, "dw", {.filters = 48, .kernel = 3, .pad = 1, .groups = 48})};
     }},
    {"stepwise_fit", false,
     [] {
       return Names{CreateStepwiseFitLayer(In("x", kMap), "fit", StepBoundaries(), StepOutputs(), "int8", "fit")};
     }},
    // The first generation sums these outputs' rises over the steps each input reaches, where the
    // table above (rises of -249) is read by matching each input value.
    {"stepwise_fit_int8_rises", false,
     [] {
       return Names{
           CreateStepwiseFitLayer(In("x", kMap), "fit", StepBoundaries(), Int8RisingStepOutputs(), "int8", "fit")};
     }},
    // Tables: the fast table runs fused behind the convolution that writes its 16-bit input, the
    // zoned table on the element-wise unit; the first generation has no table unit.
    {"lut_fast_after_conv_int16", false,
     [] {
       const std::string c = Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1, .type = "int16"});
       return Names{CreateLutFast({c}, "lut", "lut", FastTable(), "int16")};
     }},
    {"lut_fast_after_conv_int8_output", false,
     [] {
       const std::string c = Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1, .type = "int16"});
       return Names{CreateLutFast({c}, "lut", "lut", FastTable(), "int8")};
     }},
    {"lut_fast_of_input", false,
     [] { return Names{CreateLutFast({In("x", kMap, "int16")}, "lut", "lut", FastTable(), "int16")}; }},
    {"lut2", false,
     [] {
       return Names{CreateLut2({In("x", kMap, "int16")}, "lut", "lut",
                               ZonedTable(symmetry_mode_t::NONE, qxdk::qxir::round_mode_t::ROUND, true), "int16")};
     }},
    {"lut2_origin_symmetric_int8", false,
     [] {
       return Names{CreateLut2({In("x", kMap, "int16")}, "lut", "lut",
                               ZonedTable(symmetry_mode_t::ORIGIN_SYMMETRIC, qxdk::qxir::round_mode_t::FLOOR, true),
                               "int8")};
     }},
    {"lut2_y_symmetric_ceil_unsaturated", false,
     [] {
       return Names{CreateLut2({In("x", kMap, "int16")}, "lut", "lut",
                               ZonedTable(symmetry_mode_t::Y_SYMMETRIC, qxdk::qxir::round_mode_t::CEIL, false),
                               "int16")};
     }},
    // Lookup tables of piecewise parameters, built into byte tables on the second generation.
    {"lookup_table", false, [] { return Names{LookupTable(ShiftedIn("x", kMap), false, 1, "int8")}; }, false},
    {"lookup_table_odd", false, [] { return Names{LookupTable(ShiftedIn("x", kMap), true, -1, "int8")}; }, false},
    {"lookup_table_even", false, [] { return Names{LookupTable(ShiftedIn("x", kMap), true, 1, "int8")}; }, false},
    {"lookup_table_int16", false,
     [] { return Names{LookupTable(CreateTensor("x", kMap, "int16", {}, {4}, {}), false, 1, "int16")}; }, false},
    // Softmax through its exponent and reciprocal tables on the second generation; the first
    // generation divides on the CPU into float32 and takes no table inputs.
    {"softmax_tables", true, [] { return Names{SoftmaxWithTables(ScaledIn("x", kMap), false)}; }},
    {"softmax_text_tables", true, [] { return Names{SoftmaxWithTables(ScaledIn("x", kMap), true)}; }},
    // 136 channels: the shifted sum of the exponents passes 32767, and the channel sum saturates
    // it rather than keeping its low 16 bits.
    {"softmax_tables_136_channels", true,
     [] { return Names{SoftmaxWithTables(ScaledIn("x", {1, 2, 3, 136}), false)}; }},
    // The first generation's softmax: the exponent table derived from the input's shift or given
    // (int8 values, or uint8 values it moves into the int8 range), per position or over the whole
    // map, every probability or only the largest one's.
    {"softmax", false, [] { return Names{FirstGenerationSoftmax(true, false, {})}; }},
    {"softmax_whole_map", false, [] { return Names{FirstGenerationSoftmax(false, false, {})}; }},
    // More channels than one maximum takes: the maxima of the channel groups are joined and
    // unfolded, and a tile of the unfolded channels takes the same channels of both halves.
    {"softmax_136_channels", false, [] { return Names{FirstGenerationSoftmax(true, false, {}, {1, 3, 5, 136})}; }},
    {"softmax_max_only", false, [] { return Names{FirstGenerationSoftmax(true, true, {})}; }},
    {"softmax_int8_table", false, [] { return Names{FirstGenerationSoftmax(true, false, ExpTable(100, 8))}; }},
    {"softmax_uint8_table", false, [] { return Names{FirstGenerationSoftmax(true, false, ExpTable(200, 16))}; }},
    // An int16 input, whose softmax the CPU computes on its real values in float32.
    {"softmax_int16_input", false,
     [] {
       return Names{CreateSoftmax(In("x", {1, 7, 9, 5}, "int16"), "softmax", true, false, {}, 0, 0, "float32",
                                  "softmax", false, {}, {}, {})};
     }},
    {"softmax_whole_map_int16_input", false,
     [] {
       return Names{CreateSoftmax(In("x", {1, 7, 9, 5}, "int16"), "softmax", false, false, {}, 0, 0, "float32",
                                  "softmax", false, {}, {}, {})};
     }},
    {"softmax_whole_map_uint8_table", false,
     [] { return Names{FirstGenerationSoftmax(false, false, ExpTable(200, 16))}; }},
    // Element-wise kinds of two inputs.
    {"add", false,
     [] { return Names{CreateElementwiseAdd(In("a", kMap), In("b", kMap), "add", false, "int8", "add")}; }},
    // An int32 constant of one element added to a map: no march reads an int32 operand of an
    // addition, and the first generation widens a constant of one element before it refuses one.
    {"add_int32_scalar_constant", false,
     [] {
       return Names{
           CreateElementwiseAdd(In("x", kMap), ScalarConstant("c", "int32", 5), "add", false, "int8", "add")};
     }},
    // An int32 operand of one value per channel and one of a whole map: the first generation's
    // legality checks refuse them, as any int32 operand of an addition or a multiplication, before
    // a lowering widens constants or makes multiply-adds of them.
    {"add_int32_channel_constant", false,
     [] {
       return Names{CreateElementwiseAdd(In("x", kMap), CreateTensor("c", {1, 1, 1, 5}, "int32", {1, -2, 3, -4, 5}, {4}, {}),
                                         "add", false, "int8", "add")};
     }},
    {"mul_int32_map", false,
     [] {
       return Names{CreateElementwiseMul(In("a", kMap), In("b", kMap, "int32"), "mul", false, "int8", "mul")};
     }},
    // Two batches of a map and an operand of one batch: a constant of one value per channel, one of
    // a whole map, or a model input, each repeated for every batch of the output; and an operand of
    // two batches of its own.
    {"add_two_batches_channel_constant", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), Constant("c", {1, 1, 1, 5}, 3, 1), "add", false, "int8", "add")}; }},
    {"add_two_batches_map_constant", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), Constant("c", kMap, 3, 1), "add", false, "int8", "add")}; }},
    {"add_two_batches_one_batch_input", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), In("b", kMap), "add", false, "int8", "add")}; }},
    {"add_int16_two_batches_one_batch_input", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), In("b", kMap), "add", false, "int16", "add")}; }},
    {"add_two_batches_one_batch_channel_input", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), In("b", {1, 1, 1, 5}), "add", false, "int8", "add")}; }},
    {"sub_two_batches_one_batch_input", false,
     [] { return Names{CreateElementwiseSub(In("x", kBatchMap), In("b", kMap), "sub", false, "int8", "sub")}; }},
    {"mul_two_batches_one_batch_map_input", false,
     [] { return Names{CreateElementwiseMul(In("x", kBatchMap), In("b", kMap), "mul", false, "int8", "mul")}; }},
    {"add_two_batches", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), In("b", kBatchMap), "add", false, "int8", "add")}; }},
    {"sub_two_batches_channel_constant", false,
     [] { return Names{CreateElementwiseSub(In("x", kBatchMap), Constant("c", {1, 1, 1, 5}, 3, 1), "sub", false, "int8", "sub")}; }},
    {"add_int16_two_batches_channel_constant", false,
     [] { return Names{CreateElementwiseAdd(In("x", kBatchMap), Constant("c", {1, 1, 1, 5}, 3, 1), "add", false, "int16", "add")}; }},
    {"mul_two_batches_channel_constant", false,
     [] { return Names{CreateElementwiseMul(In("x", kBatchMap), Constant("c", {1, 1, 1, 5}, 3, 1), "mul", false, "int8", "mul")}; }},
    {"mul_two_batches_pixel_constant", false,
     [] { return Names{CreateElementwiseMul(In("x", kBatchMap), Constant("c", {1, 7, 9, 1}, 3, 1), "mul", false, "int8", "mul")}; }},
    {"mul_two_batches_one_batch_input", false,
     [] { return Names{CreateElementwiseMul(In("x", kBatchMap), In("b", {1, 1, 1, 5}), "mul", false, "int8", "mul")}; }},
    // A plain division of two maps.
    {"div", false,
     [] { return Names{CreateElementwiseDiv(In("a", kMap), In("b", kMap), "div", false, "int8", "div")}; }},
    {"sub", false,
     [] { return Names{CreateElementwiseSub(In("a", kMap), In("b", kMap), "sub", false, "int8", "sub")}; }},
    // A subtrahend of one channel, repeated along C, into int16 values.
    {"sub_one_channel_subtrahend_int16", false,
     [] {
       return Names{CreateElementwiseSub(In("a", kMap), In("b", {1, 7, 9, 1}), "sub", false, "int16", "sub")};
     }},
    {"mul", false,
     [] { return Names{CreateElementwiseMul(In("a", kMap), In("b", kMap), "mul", false, "int8", "mul")}; }},
    // Two operands of one position and one shape, into int16 values or from int16 values: the
    // first generation multiplies them on its elementwise unit, not as a depthwise convolution.
    {"mul_one_position_into_int16", false,
     [] {
       return Names{
           CreateElementwiseMul(In("a", {1, 1, 1, 3}), In("b", {1, 1, 1, 3}), "mul", true, "int16", "mul")};
     }},
    {"mul_one_position_int16_operands", false,
     [] {
       return Names{CreateElementwiseMul(In("a", {1, 1, 1, 17}, "int16"), In("b", {1, 1, 1, 17}, "int16"), "mul",
                                         false, "int8", "mul")};
     }},
    // Two operands of one position and 8,201 channels: the first generation splits the depthwise
    // convolution of its broadcast multiply over C, and each tile past the first reads the bias
    // entries of its own channels.
    {"mul_one_position_8201_channels", false,
     [] {
       return Names{CreateElementwiseMul(In("a", {1, 1, 1, 8201}), In("b", {1, 1, 1, 8201}), "mul", false, "int8",
                                         "mul")};
     }},
    {"max", false,
     [] {
       return Names{CreateElementwiseMax({In("a", kMap), In("b", kMap)}, "max", "max")};
     }},
    // A rounding scaled convolution's model output that a maximum with a model input reads too:
    // on velna2 the convolution's scales do not divide half an output unit, so the CPU scales and
    // rounds its accumulator, and the first generation's maximum reads the result as the sum-in of
    // a convolution of its own.
    {"sconv_output_read_by_max_with_input", true,
     [] {
       const std::string c =
           SConv(ScaledIn("x", {1, 4, 20, 24}), "conv", {.filters = 3, .kernel = 3, .pad = 1, .rounding = true});
       return Names{c, CreateElementwiseMax({c, ScaledIn("b", {1, 4, 20, 3})}, "max", "max")};
     }},
    // An int16 feature's maximum with an int8 one: the second generation's element-wise unit
    // compares inputs of one element type.
    {"max_int16_int8", false,
     [] { return Names{CreateElementwiseMax({In("a", kMap, "int16"), In("b", kMap)}, "max", "max")}; }},
    {"min", false,
     [] {
       return Names{CreateElementwiseMin({In("a", kMap), In("b", kMap)}, "min", "min")};
     }},
    // One tensor as both operands, a model input or a layer's output: the second generation reads
    // each operand through a stream of its own, from slices of its own, so the second operand is a
    // copy; two alike layers merge into one, which still reads the copy as its second operand.
    {"add_one_input_twice", false, [] { return OneTensorTwice("add", "int8", false); }},
    {"sub_one_input_twice", false, [] { return OneTensorTwice("sub", "int8", false); }},
    {"mul_one_input_twice", false, [] { return OneTensorTwice("mul", "int8", false); }},
    {"max_one_input_twice", false, [] { return OneTensorTwice("max", "int8", false); }},
    {"min_one_input_twice", false, [] { return OneTensorTwice("min", "int8", false); }},
    {"add_one_int16_input_twice", false, [] { return OneTensorTwice("add", "int16", false); }},
    {"mul_one_int16_input_twice", false, [] { return OneTensorTwice("mul", "int16", false); }},
    {"max_one_int16_input_twice", false, [] { return OneTensorTwice("max", "int16", false); }},
    {"min_one_int16_input_twice", false, [] { return OneTensorTwice("min", "int16", false); }},
    {"add_conv_output_twice", false, [] { return OneTensorTwice("add", "int8", true); }},
    {"sub_conv_output_twice", false, [] { return OneTensorTwice("sub", "int8", true); }},
    {"mul_conv_output_twice", false, [] { return OneTensorTwice("mul", "int8", true); }},
    {"max_conv_output_twice", false, [] { return OneTensorTwice("max", "int8", true); }},
    {"min_conv_output_twice", false, [] { return OneTensorTwice("min", "int8", true); }},
    {"two_adds_of_one_input_twice", false, [] { return OneTensorTwice("add", "int8", false, 2); }},
    {"two_subs_of_one_input_twice", false, [] { return OneTensorTwice("sub", "int8", false, 2); }},
    {"two_muls_of_one_input_twice", false, [] { return OneTensorTwice("mul", "int8", false, 2); }},
    {"two_maxes_of_one_input_twice", false, [] { return OneTensorTwice("max", "int8", false, 2); }},
    {"two_mins_of_one_input_twice", false, [] { return OneTensorTwice("min", "int8", false, 2); }},
    {"two_mins_of_one_int16_input_twice", false, [] { return OneTensorTwice("min", "int16", false, 2); }},
    {"two_maxes_of_conv_output_twice", false, [] { return OneTensorTwice("max", "int8", true, 2); }},
    {"two_adds_of_conv_output_twice", false, [] { return OneTensorTwice("add", "int8", true, 2); }},
    // A second operand of one value per channel or per pixel, broadcast to the first's shape.
    {"max_per_channel", false,
     [] {
       return Names{CreateElementwiseMax({In("a", kMap), In("b", {1, 1, 1, 5})}, "max", "max")};
     }},
    {"min_per_pixel", false,
     [] {
       return Names{CreateElementwiseMin({In("a", kMap), In("b", {1, 7, 9, 1})}, "min", "min")};
     }},
    // An operand that is a constant: six everywhere (a ReLU6 of the module's own layers), or one
    // value per channel broadcast to the other's shape.
    {"min_full_constant", false,
     [] { return Names{CreateElementwiseMin({In("x", kMap), Constant("six", kMap, 6)}, "min", "min")}; }},
    {"min_full_constant_first", false,
     [] { return Names{CreateElementwiseMin({Constant("six", kMap, 6), In("x", kMap)}, "min", "min")}; }},
    {"min_conv_full_constant", false,
     [] {
       const std::string y = Conv(In("x", kMap), "conv", {.filters = 5, .kernel = 3, .pad = 1});
       return Names{CreateElementwiseMin({y, Constant("six", kMap, 6)}, "min", "min")};
     }},
    {"max_full_constant", false,
     [] { return Names{CreateElementwiseMax({In("x", kMap), Constant("low", kMap, -6)}, "max", "max")}; }},
    {"max_three_with_constants", false,
     [] {
       return Names{CreateElementwiseMax({Constant("low", kMap, -6), In("x", kMap), Constant("lower", kMap, -9)},
                                         "max", "max")};
     }},
    {"min_channel_constant", false,
     [] { return Names{CreateElementwiseMin({In("x", kMap), Constant("six", {1, 1, 1, 5}, 6)}, "min", "min")}; }},
    // A product whose first operand, the one it reads as the feature in SRAM, is a constant.
    {"mul_full_constant_first", false,
     [] {
       return Names{CreateElementwiseMul(Constant("c", kMap, 0, 1), In("x", kMap), "mul", false, "int8", "mul")};
     }},
    // A grouped 1 x 1 convolution of six or five output channels per group, whose output the first
    // generation widens to eight per group, as the second operand of a minimum: the widened weight
    // of the minimum's first convolution is not its second one's, which reads the difference.
    {"min_second_grouped_conv1x1_six_per_group", false,
     [] {
       const std::string y = Conv(In("x", {1, 1, 5, 8}), "conv", {.filters = 12, .kernel = 1, .groups = 2});
       return Names{CreateElementwiseMin({In("b", {1, 1, 5, 12}), y}, "min", "min")};
     }},
    {"min_second_grouped4_conv1x1_five_per_group", false,
     [] {
       const std::string y = Conv(In("x", {1, 3, 5, 8}), "conv", {.filters = 20, .kernel = 1, .groups = 4});
       return Names{CreateElementwiseMin({In("b", {1, 3, 5, 20}), y}, "min", "min")};
     }},
    // The minimum of a convolution's output and a model input of its element type: int8, and int32,
    // which the first generation refuses, as the 1x1 convolutions it computes a minimum with read
    // 8-bit features, and so does the second generation's model check.
    {"min_int8_conv_and_input", false,
     [] {
       const std::string y = Conv(In("x", kMap), "conv", {.filters = 5, .kernel = 3, .stride = 2, .pad = 1});
       return Names{CreateElementwiseMin({y, In("b", {1, 4, 5, 5})}, "min", "min")};
     }},
    {"min_int32_conv_and_input", false,
     [] {
       const std::string y =
           Conv(In("x", kMap), "conv", {.filters = 5, .kernel = 3, .stride = 2, .pad = 1, .type = "int32"});
       return Names{CreateElementwiseMin({y, In("b", {1, 4, 5, 5}, "int32")}, "min", "min")};
     }},
    {"max_int32_inputs", false,
     [] { return Names{CreateElementwiseMax({In("a", kMap, "int32"), In("b", kMap, "int32")}, "max", "max")}; }},
    {"abs", false, [] { return Names{CreateElementwiseAbs(In("x", kMap), "abs", true, "abs")}; }},
    {"abs_uint8", false, [] { return Names{CreateElementwiseAbs(In("x", kMap, "uint8"), "abs", false, "abs")}; }},
    {"greater", false,
     [] {
       return Names{CreateElementwiseGreater({In("a", kMap), In("b", kMap)}, "gt", "gt")};
     }},
    {"equal", false,
     [] {
       return Names{CreateElementwiseEqual({In("a", kMap), In("b", kMap)}, "eq", "eq")};
     }},
    {"bit_and", false,
     [] {
       return Names{CreateElementwiseBitAnd({In("a", kMap), In("b", kMap)}, "and", "and")};
     }},
    {"bit_xor", false,
     [] {
       return Names{CreateElementwiseBitXor({In("a", kMap), In("b", kMap)}, "xor", "xor")};
     }},
    {"bit_or", false,
     [] {
       return Names{CreateElementwiseBitOr({In("a", kMap), In("b", kMap)}, "or", "or")};
     }},
    {"not_equal", false,
     [] {
       return Names{CreateElementwiseNotEqual({In("a", kMap), In("b", kMap)}, "ne", "ne")};
     }},
    {"less", false,
     [] {
       return Names{CreateElementwiseLess({In("a", kMap), In("b", kMap)}, "lt", "lt")};
     }},
    {"greater_equal", false,
     [] {
       return Names{CreateElementwiseGreaterOrEqual({In("a", kMap), In("b", kMap)}, "ge", "ge")};
     }},
    {"less_equal", false,
     [] {
       return Names{CreateElementwiseLessOrEqual({In("a", kMap), In("b", kMap)}, "le", "le")};
     }},
    // Shifts from the input's shift 4 to the output's 2.
    {"arith_shift", false,
     [] { return Names{Reshifted(CreateElementwiseArithShift({In("x", kMap)}, "ashift", "ashift"), 2)}; }},
    {"logical_shift", false,
     [] { return Names{Reshifted(CreateElementwiseLogicalShift({In("x", kMap)}, "lshift", "lshift"), 2)}; }},
    // Shifts to a finer shift (to the left), of 16-bit maps, by channel, by more bits than the unit
    // shifts, and an absolute value to another shift.
    {"arith_shift_left", false,
     [] { return Names{Reshifted(CreateElementwiseArithShift({In("x", kMap)}, "ashift", "ashift"), 8)}; }},
    {"logical_shift_left", false,
     [] { return Names{Reshifted(CreateElementwiseLogicalShift({In("x", kMap)}, "lshift", "lshift"), 8)}; }},
    {"arith_shift_int16", false,
     [] { return Names{Reshifted(CreateElementwiseArithShift({In("x", kMap, "int16")}, "ashift", "ashift"), 2)}; }},
    {"logical_shift_int16", false,
     [] { return Names{Reshifted(CreateElementwiseLogicalShift({In("x", kMap, "int16")}, "lshift", "lshift"), 2)}; }},
    {"arith_shift_per_channel", false,
     [] {
       const std::string y = CreateElementwiseArithShift({In("x", kMap)}, "ashift", "ashift");
       SetTensorShift(y, {1, 2, 3, 0, 6});
       return Names{y};
     }},
    {"arith_shift_by_32", false,
     [] { return Names{Reshifted(CreateElementwiseArithShift({In("x", kMap)}, "ashift", "ashift"), -28)}; }},
    {"abs_to_a_coarser_shift", false,
     [] { return Names{Reshifted(CreateElementwiseAbs(In("x", kMap), "abs", true, "abs"), 2)}; }},
    // Data movement.
    {"concat_channels", false,
     [] {
       return Names{CreateConcatLayer({In("a", kMap), In("b", {1, 7, 9, 3})}, "cat", 3, "int8", "cat")};
     }},
    {"concat_height", false,
     [] {
       return Names{CreateConcatLayer({In("a", kMap), In("b", {1, 4, 9, 5})}, "cat", 1, "int8", "cat")};
     }},
    // A slice in steps of 2 that reads channels of the middle input of three joined along C alone,
    // and two slices that read the first and the last: the unused inputs before and after the
    // middle one are dropped, the one between the others stays.
    {"concat_channels_sliced_in_its_middle_input", false,
     [] {
       const std::string cat =
           CreateConcatLayer({In("a", {1, 4, 5, 8}), In("b", {1, 4, 5, 8}), In("c", {1, 4, 5, 8})}, "cat", 3, "int8",
                             "cat");
       return Names{CreateSliceLayer(cat, "slice", {0, 0, 0, 9}, {1, 4, 5, 14}, {1, 1, 1, 2}, "int8", "slice")};
     }},
    {"concat_channels_sliced_in_its_outer_inputs", false,
     [] {
       const std::string cat =
           CreateConcatLayer({In("a", {1, 4, 5, 8}), In("b", {1, 4, 5, 8}), In("c", {1, 4, 5, 8})}, "cat", 3, "int8",
                             "cat");
       return Names{CreateSliceLayer(cat, "left", {0, 0, 0, 1}, {1, 4, 5, 6}, {1, 1, 1, 1}, "int8", "left"),
                    CreateSliceLayer(cat, "right", {0, 0, 0, 17}, {1, 4, 5, 23}, {1, 1, 1, 1}, "int8", "right")};
     }},
    {"concat_width", false,
     [] {
       return Names{CreateConcatLayer({In("a", kMap), In("b", {1, 7, 4, 5})}, "cat", 2, "int8", "cat")};
     }},
    // Wide maps of one channel joined along W in column tiles: in the tile that holds the end of
    // the first and the start of the second, both parts roll through the slices they share.
    {"concat_width_224_one_channel", false,
     [] {
       return Names{
           CreateConcatLayer({In("a", {1, 224, 224, 1}), In("b", {1, 224, 226, 1})}, "cat", 2, "int8", "cat")};
     }},
    {"split_height", false,
     [] {
       return CreateSplitLayer(In("x", {1, 8, 9, 6}), "split", 1, 2, {}, "int8", "part");
     }},
    {"split_width", false,
     [] {
       return CreateSplitLayer(In("x", {1, 7, 10, 6}), "split", 2, 2, {}, "int8", "part");
     }},
    {"split_channels", false,
     [] {
       return CreateSplitLayer(In("x", {1, 7, 9, 6}), "split", 3, 2, {}, "int8", "part");
     }},
    // One position of 65,536 channels split at channel 189: the first generation would move the
    // parts onto blocks by a 1x1 convolution of every channel, whose weight alone holds
    // 65,536 x 65,539 values, more than 32 bits count, and refuses it by name.
    {"split_of_65536_channels_from_189", false,
     [] { return CreateSplitLayer(In("x", {1, 1, 1, 65536}), "split", 3, 2, {189, 65347}, "int8", "part"); }},
    {"slice", false,
     [] {
       return Names{
           CreateSliceLayer(In("x", kMap), "slice", {0, 1, 2, 0}, {1, 6, 8, 4}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    {"slice_int16", false,
     [] {
       return Names{CreateSliceLayer(In("x", kMap, "int16"), "slice", {0, 1, 2, 0}, {1, 6, 8, 4}, {1, 1, 1, 1}, "int16",
                                     "slice")};
     }},
    // An int16 map of 128 or 256 channels read by a 3 x 2 depthwise convolution and by a padding of
    // 2 rows after it whose last row, all padding, a slice keeps: tiled along C, the padding's
    // whole H tile would read the map's channels of another C tile than the convolution's, which
    // a window going on along H cannot give, so such a tiling is refused and another one taken.
    // The input keeps the march's own layout, whose conversion is the tensor both read.
    {"depthwise_beside_padded_last_row_of_int16_128_channels", false,
     [] { return DepthwiseBesidePaddedLastRow(128); }, true, "1", false},
    {"depthwise_beside_padded_last_row_of_int16_256_channels", false,
     [] { return DepthwiseBesidePaddedLastRow(256); }, true, "1", false},
    // A whole slice into another shift copies the bytes, read at the output's shift.
    {"slice_whole_coarser_then_conv", false,
     [] {
       const std::string y =
           Reshifted(CreateSliceLayer(In("x", kMap), "slice", {0, 0, 0, 0}, kMap, {1, 1, 1, 1}, "int8", "slice"), 2);
       return Names{Conv(y, "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"mean_3_channels_then_transpose_hw", false,
     [] {
       return Names{CreateTransposeLayer(CreateMeanLayer(In("x", {1, 10, 9, 3}), "mean", 3, "int8", "mean"),
                                         "transpose", {0, 2, 1, 3}, "tr")};
     }},
    {"transpose_hw", false,
     [] {
       return Names{CreateTransposeLayer(In("x", kMap), "transpose", {0, 2, 1, 3}, "tr")};
     }},
    // H and W exchanged on a map of one row: the row is read again as the output's one column.
    {"transpose_hw_one_pixel", false,
     [] { return Names{CreateTransposeLayer(In("x", {1, 1, 1, 16}), "transpose", {0, 2, 1, 3}, "tr")}; }},
    {"transpose_hw_one_row", false,
     [] { return Names{CreateTransposeLayer(In("x", {1, 1, 9, 5}), "transpose", {0, 2, 1, 3}, "tr")}; }},
    // Transposes into another shift copy the bytes, read at the output's shift: ones that keep
    // the axes in their order, from a model input to a model output (to a coarser and a finer
    // shift, and by channel) and read by a convolution, as one that exchanges H and W.
    {"transpose_identity_coarser", false,
     [] {
       return Names{Reshifted(CreateTransposeLayer(In("x", kMap), "transpose", {0, 1, 2, 3}, "tr"), 2)};
     }},
    {"transpose_identity_finer", false,
     [] {
       return Names{Reshifted(CreateTransposeLayer(In("x", kMap), "transpose", {0, 1, 2, 3}, "tr"), 6)};
     }},
    {"transpose_identity_per_channel", false,
     [] {
       const std::string y = CreateTransposeLayer(In("x", kMap), "transpose", {0, 1, 2, 3}, "tr");
       SetTensorShift(y, {1, 2, 3, 5, 6});
       return Names{y};
     }},
    {"transpose_hw_then_conv", false,
     [] {
       const std::string y = Reshifted(CreateTransposeLayer(In("x", kMap), "transpose", {0, 2, 1, 3}, "tr"), 2);
       return Names{Conv(y, "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    // A strided convolution's map tiled twice along H and reduced along W: split along H, the
    // second copy of a piece reads rows an earlier piece of the convolution made, which its ring
    // no longer holds, so such a split does not fit (over 16 rows they end before the piece's
    // first row, over 10 rows at it).
    {"conv_s2_tiled_along_h_reduce_max_w_16_rows", false,
     [] {
       const std::string c = Conv(In("x", {1, 16, 22, 72}), "conv", {.filters = 45, .kernel = 5, .stride = 2, .pad = 2});
       return Names{CreateReduceMaxLayer(CreateTileLayer(c, "tile", 1, 2, "tile"), "rmax", 2, false, "rmax")};
     }},
    {"conv_s2_tiled_along_h_reduce_max_w_10_rows", false,
     [] {
       const std::string c = Conv(In("x", {1, 10, 22, 72}), "conv", {.filters = 45, .kernel = 5, .stride = 2, .pad = 2});
       return Names{CreateReduceMaxLayer(CreateTileLayer(c, "tile", 1, 2, "tile"), "rmax", 2, false, "rmax")};
     }},
    // A global average's one pixel of 16 channels turned into a row of 16 columns and reduced by a
    // global maximum.
    {"global_avgpool_transposed_into_a_row_then_global_max", false,
     [] {
       const std::string g = CreateGlobalAvgPoolingLayer(In("x", {1, 4, 20, 16}), "gap", false, "int8", "gap");
       const std::string t = CreateTransposeLayer(g, "transpose", {0, 2, 3, 1}, "tr");
       return Names{CreateGlobalMaxPoolingLayer(t, "gmp", "int8", "gmp")};
     }},
    // The NCHW-to-NHWC transpose a converted network opens with, read by a ReLU: the march may
    // read the input in NCHW order instead, and the run still takes and gives the model's tensors.
    {"transpose_input_nchw_then_relu", false,
     [] {
       const std::string y = CreateTransposeLayer(In("x", {1, 5, 2, 3}), "transpose", {0, 2, 3, 1}, "tr");
       return Names{CreateReluLayer(y, "relu", "int8", "relu")};
     }},
    {"transpose_identity_then_conv", false,
     [] {
       const std::string y = Reshifted(CreateTransposeLayer(In("x", kMap), "transpose", {0, 1, 2, 3}, "tr"), 2);
       return Names{Conv(y, "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"tile_width", false, [] { return Names{CreateTileLayer(In("x", kMap), "tile", 2, 3, "tile")}; }},
    // A one-pixel map broadcast to 33 x 33 by a tile along H and one along W: DeepLab's image pooling
    // brought back to its map, beyond the factors of a nearest upsampling.
    {"tile_one_pixel_to_33x33", false,
     [] {
       return Names{CreateTileLayer(CreateTileLayer(In("x", {1, 1, 1, 20}), "tile_h", 1, 33, "tile_h"), "tile_w", 2, 33,
                                    "tile_w")};
     }},
    // Tiles of one copy: from a model input to a model output (in NHWC and in the march's own
    // input layout, of 8 and 16 bits), after a convolution into a model output, and read by a convolution.
    {"tile_once", false, [] { return Names{CreateTileLayer(In("x", kMap), "tile", 2, 1, "tile")}; }},
    {"tile_once_own_layout", false, [] { return Names{CreateTileLayer(In("x", kMap), "tile", 3, 1, "tile")}; }, true,
     "1", false},
    {"tile_once_int16", false, [] { return Names{CreateTileLayer(In("x", kMap, "int16"), "tile", 1, 1, "tile")}; },
     true, "1", false},
    {"tile_width_int16", false, [] { return Names{CreateTileLayer(In("x", kMap, "int16"), "tile", 2, 2, "tile")}; }},
    {"conv_then_tile_once", false,
     [] {
       return Names{
           CreateTileLayer(Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1}), "tile", 3, 1, "tile")};
     }},
    {"tile_once_then_conv", false,
     [] {
       return Names{
           Conv(CreateTileLayer(In("x", kMap), "tile", 1, 1, "tile"), "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"roll_width", false, [] { return Names{CreateRollLayer(In("x", kMap), {2}, {2}, "roll", "roll")}; }},
    {"crop", false,
     [] {
       return Names{CreateCropLayer(In("x", kMap), "crop", {1, 2, 7, 6}, "crop")};
     }},
    {"pad_constant", false,
     [] {
       return Names{CreatePadLayer(In("x", kMap), "pad", "constant", 3, {0, 1, 2, 0}, {0, 2, 1, 0}, "pad")};
     }},
    {"pad_constant_int16", false,
     [] {
       return Names{CreatePadLayer(In("x", kMap, "int16"), "pad", "constant", -300, {0, 1, 2, 0}, {0, 2, 1, 0}, "pad")};
     }},
    // A model input named as a model output too, which no layer writes: refused by name (its
    // compile once stopped with an internal error).
    {"model_input_as_output", false,
     [] {
       const std::string x = In("x", kMap);
       return Names{x, CreateMaxPoolingLayer(x, "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool")};
     }},
    // A pad of a pad whose output is a model output too: the two once merged into one pad, which
    // left the model output without a writer and stopped every compile with an internal error.
    {"pad_of_a_padded_model_output", false,
     [] {
       const std::string first =
           CreatePadLayer(In("x", kMap), "pad1", "constant", 0, {0, 1, 1, 0}, {0, 1, 1, 0}, "pad1");
       return Names{first, CreatePadLayer(first, "pad2", "constant", 0, {0, 1, 0, 0}, {0, 0, 1, 0}, "pad2")};
     }},
    // Edge pads: a one-pixel-high row whose right padding the first generation widens and copies
    // back out, a pad of no width, and a map whose channel padding holds whole tiles of channels
    // beyond the input's.
    {"pad_edge_one_row", false,
     [] { return Names{CreatePadLayer(In("x", {1, 1, 13, 1}), "pad", "edge", 0, {0, 0, 1, 0}, {0, 0, 3, 0}, "pad")}; }},
    {"pad_edge_no_width", false,
     [] { return Names{CreatePadLayer(In("x", {1, 3, 7, 64}), "pad", "edge", 0, {0, 0, 0, 0}, {0, 0, 0, 0}, "pad")}; }},
    {"pad_edge_wide_channel_padding", false,
     [] {
       return Names{
           CreatePadLayer(In("x", {1, 57, 100, 5}), "pad", "edge", 0, {0, 5, 1, 0}, {0, 0, 7, 40}, "pad")};
     }},
    // A one-row map padded by a column before, two after and two rows below, of which a slice
    // keeps columns 13 and 14 alone: the padding's copy starts its output 13 columns into the map.
    {"pad_edge_then_slice_w_from_13", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 1, 12, 24}), "pad", "edge", 0, {0, 0, 1, 0}, {0, 2, 2, 0}, "pad");
       return Names{CreateSliceLayer(p, "slice", {0, 0, 13, 0}, {1, 3, 15, 24}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // The same of a map of two rows whose slice keeps its last two data columns with the right
    // padding: the copy of the data and the padding start 3 columns into their block.
    {"pad_edge_then_slice_w_inside_the_data", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 2, 20, 8}), "pad", "edge", 0, {0, 0, 1, 0}, {0, 2, 2, 0}, "pad");
       return Names{CreateSliceLayer(p, "slice", {0, 0, 19, 0}, {1, 4, 23, 8}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // And of a constant pad, whose fills take any start.
    {"pad_constant_then_slice_w_from_13", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 1, 12, 24}), "pad", "constant", 4, {0, 0, 1, 0}, {0, 2, 2, 0}, "pad");
       return Names{CreateSliceLayer(p, "slice", {0, 0, 13, 0}, {1, 3, 15, 24}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // Channels padded with a constant, alone, with H and W, in 16 bits, and read by a convolution
    // over maps wider or taller than one block of channel planes.
    {"pad_channels_constant", false,
     [] {
       return Names{CreatePadLayer(In("x", kMap), "pad", "constant", 3, {0, 0, 0, 0}, {0, 0, 0, 3}, "pad")};
     }},
    {"pad_hw_and_channels_constant", false,
     [] {
       return Names{CreatePadLayer(In("x", kMap), "pad", "constant", -7, {0, 1, 0, 2}, {0, 0, 1, 3}, "pad")};
     }},
    {"pad_channels_int16", false,
     [] {
       return Names{CreatePadLayer(In("x", kMap, "int16"), "pad", "constant", -300, {0, 0, 0, 1}, {0, 0, 0, 3}, "pad")};
     }},
    {"pad_channels_then_conv_wide", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 30, 300, 5}), "pad", "constant", 9, {0, 0, 0, 0}, {0, 0, 0, 11}, "pad");
       return Names{Conv(p, "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"pad_channels_then_conv_tall", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 200, 40, 13}), "pad", "constant", -5, {0, 0, 0, 2}, {0, 0, 0, 1}, "pad");
       return Names{Conv(p, "conv", {.filters = 6, .kernel = 3, .pad = 1}), p};
     }},
    {"nearest_upsample", false,
     [] {
       return Names{CreateNearestUpsampleLayer(In("x", kMap), "up", {2, 2}, "int8", "up")};
     }},
    {"nearest_upsample_3x2", false,
     [] {
       return Names{CreateNearestUpsampleLayer(In("x", kMap), "up", {3, 2}, "int8", "up")};
     }},
    // Wide rows doubled in width on the first generation: the depth-to-space views of a tile fill
    // nearly all of their ring, and the region fetches into them step further than a view holds.
    {"nearest_upsample_1x2_wide_rows", false,
     [] {
       return Names{CreateNearestUpsampleLayer(In("x", {1, 144, 224, 5}), "up", {1, 2}, "int8", "up")};
     }},
    // A single pixel grown by factors the units do not make, as the image pooling of an atrous
    // pyramid grows its pixel back to the map: repeated by tiles.
    {"nearest_upsample_pixel_14x14", false,
     [] {
       return Names{CreateNearestUpsampleLayer(In("x", {1, 1, 1, 16}), "up", {14, 14}, "int8", "up")};
     }},
    {"nearest_upsample_pixel_1x5", false,
     [] {
       return Names{CreateNearestUpsampleLayer(In("x", {1, 1, 1, 5}), "up", {1, 5}, "int8", "up")};
     }},
    // A nearest upsampling joined in width with a second input. The first generation upsamples by
    // fetches that fill whole 16-column blocks of its output's rows: a map that starts inside a
    // block, or ends inside one before the join's end, is upsampled into a copy of its own. The
    // smallest map off its block, the campaign's 12 columns (after the other input too, 2 x 2, and
    // 20 columns), and the neighbours on their blocks, of one row and of 3 and 8 channels.
    {"nearest_upsample_1x2_joined_in_width_2x4x4", false, [] { return UpsampleJoinedInWidth({1, 2, 4, 4}, {1, 2}, 8, true); }},
    {"nearest_upsample_1x2_joined_in_width_3x12x4", false, [] { return UpsampleJoinedInWidth({1, 3, 12, 4}, {1, 2}, 24, true); }},
    {"nearest_upsample_1x2_joined_in_width_after_the_input_3x12x4", false, [] { return UpsampleJoinedInWidth({1, 3, 12, 4}, {1, 2}, 24, false); }},
    {"nearest_upsample_1x2_joined_in_width_3x20x4", false, [] { return UpsampleJoinedInWidth({1, 3, 20, 4}, {1, 2}, 24, true); }},
    {"nearest_upsample_2x2_joined_in_width_3x12x4", false, [] { return UpsampleJoinedInWidth({1, 3, 12, 4}, {2, 2}, 24, true); }},
    {"nearest_upsample_1x2_joined_in_width_on_its_block_3x8x4", false, [] { return UpsampleJoinedInWidth({1, 3, 8, 4}, {1, 2}, 16, true); }},
    {"nearest_upsample_1x2_joined_in_width_on_its_blocks_3x16x4", false, [] { return UpsampleJoinedInWidth({1, 3, 16, 4}, {1, 2}, 32, true); }},
    {"nearest_upsample_1x2_joined_in_width_one_row_1x12x4", false, [] { return UpsampleJoinedInWidth({1, 1, 12, 4}, {1, 2}, 24, true); }},
    {"nearest_upsample_1x2_joined_in_width_3x12x3", false, [] { return UpsampleJoinedInWidth({1, 3, 12, 3}, {1, 2}, 24, true); }},
    {"nearest_upsample_1x2_joined_in_width_3x12x8", false, [] { return UpsampleJoinedInWidth({1, 3, 12, 8}, {1, 2}, 24, true); }},
    // A max pooling that a nearest upsampling and a ReLU bounded at 96 both read, and the three in
    // a chain after a padded 3 x 3 pooling of stride 2.
    {"maxpool2x2_read_by_nearest_upsample_and_relux", false,
     [] {
       const std::string pool = Reshifted(
           CreateMaxPoolingLayer(ShiftedIn("x", {1, 14, 18, 16}), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool"),
           4);
       return Names{Reshifted(CreateNearestUpsampleLayer(pool, "up", {2, 2}, "int8", "up"), 4),
                    ReluX(pool, "relux", 96)};
     },
     false},
    {"maxpool3x3_s2_pad_nearest_upsample_relux", false,
     [] {
       const std::string pool = Reshifted(
           CreateMaxPoolingLayer(ShiftedIn("x", {1, 13, 15, 24}), "pool", {3, 3}, {2, 2}, {1, 1}, false, "int8", "pool"),
           4);
       return Names{ReluX(Reshifted(CreateNearestUpsampleLayer(pool, "up", {2, 2}, "int8", "up"), 4), "relux", 96)};
     },
     false},
    {"channel_shuffle", false,
     [] {
       return Names{CreateChannelShuffle(In("x", kMap), "shuffle", {4, 2, 0, 3, 1}, "shuffle")};
     }},
    {"channel_shuffle_1000_reversed", false,
     [] {
       std::vector<std::int32_t> order(1000);
       for (int i = 0; i < 1000; ++i) order[static_cast<std::size_t>(i)] = 999 - i;
       return Names{CreateChannelShuffle(In("x", {1, 1, 1, 1000}), "shuffle", order, "shuffle")};
     }},
    // The first generation shuffles up to 152 channels, and 160, by a 1 x 1 convolution, and any
    // other count from 153 on in two convolution steps through spread channel buffers.
    {"channel_shuffle_160_groups2", false, GroupShuffleOfMap<160, 2, 7, 9>},
    {"channel_shuffle_168_groups2", false, GroupShuffleOfMap<168, 2, 7, 9>},
    {"channel_shuffle_168_groups8", false, GroupShuffleOfMap<168, 8, 7, 9>},
    {"channel_shuffle_232_groups2", false, GroupShuffleOfMap<232, 2, 14, 14>},
    {"channel_shuffle_256_groups2", false, GroupShuffleOfMap<256, 2, 1, 8>},
    {"shuffle_unit_232_14x14", false, ShuffleUnit<14, 232>},
    {"channel_shuffle_int16", false,
     [] {
       return Names{CreateChannelShuffle(In("x", kMap, "int16"), "shuffle", {4, 2, 0, 3, 1}, "shuffle")};
     }},
    {"space_to_batch", false,
     [] {
       return Names{Reshifted(CreateSpaceToBatchLayer(ShiftedIn("x", {1, 6, 8, 5}), "s2b", {2, 2}, "int8", "s2b"), 4)};
     },
     false},
    {"batch_to_space", false,
     [] {
       return Names{Reshifted(CreateBatchToSpaceLayer(ShiftedIn("x", {4, 3, 5, 5}), "b2s", {2, 2}, "int8", "b2s"), 4)};
     },
     false},
    // Views: one that changes nothing from a model input to a model output, with and without a
    // change of rank; one between two layers; one read by a convolution; one into a model output.
    {"view_input_to_output", false,
     [] {
       return Names{View(In("x", kMap), "view", {1, 7, 9, 5})};
     }},
    {"view_rank_input_to_output", false,
     [] {
       return Names{View(In("x", kMap), "view", {7, 9, 5})};
     }},
    {"view_between_layers", false,
     [] {
       const std::string p =
           CreateMaxPoolingLayer(In("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool");
       return Names{Conv(View(p, "view", {1, 3, 4, 5}), "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"view_then_conv", false,
     [] {
       return Names{Conv(View(In("x", kMap), "view", {1, 9, 7, 5}), "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"view_to_output", false,
     [] {
       return Names{View(CreateMaxPoolingLayer(In("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool"),
                         "view", {3, 4, 5})};
     }},
    {"reshape_reinterpret_twice_then_conv", false,
     [] {
       const std::string r =
           CreateReshapeLayer(In("x", kMap), "reshape", "nhwc_reinterpret_cast", {1, 9, 7, 5}, "reshape", {1, 1});
       const std::string back =
           CreateReshapeLayer(r, "reshape_back", "nhwc_reinterpret_cast", {1, 7, 9, 5}, "reshape_back", {1, 1});
       return Names{Conv(back, "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    // Two reshapes of one sum, into a row of 84 pixels and a column of 84: on the first generation
    // both are views whose piece the sum would be, and the second reads a copy of it instead.
    {"two_reshapes_of_one_sum", false,
     [] {
       const std::string sum =
           CreateElementwiseAdd(In("a", {1, 12, 7, 5}), In("b", {1, 12, 7, 5}), "add", false, "int8", "add");
       return Names{
           CreateReshapeLayer(sum, "row", "nhwc_reinterpret_cast", {1, 1, 84, 5}, "row", {1, 1}),
           CreateReshapeLayer(sum, "column", "nhwc_reinterpret_cast", {1, 84, 1, 5}, "column", {1, 1})};
     }},
    // A model output read back by a reshape or a view of it: the first generation runs them in
    // place over their input's DDR area, which a model output does not lend, so each reads a copy
    // of it. A one-pixel output keeps the layout the reshape reads, and no reorder stands between
    // them; the reshape of four rows reads the reorder's copy.
    {"reshape_of_one_pixel_output", false,
     [] {
       const std::string r = CreateReluLayer(In("x", {1, 1, 1, 16}), "relu", "int8", "relu");
       return Names{r, CreateReshapeLayer(r, "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 16}, "reshape", {1, 1})};
     }},
    {"reshape_of_one_pixel_output_into_two_pixels_read_by_conv", false,
     [] {
       const std::string c = Conv(In("x", {1, 1, 1, 8}), "conv", {.filters = 64, .kernel = 1});
       const std::string r = CreateReshapeLayer(c, "reshape", "nhwc_reinterpret_cast", {1, 1, 2, 32}, "reshape", {1, 1});
       return Names{c, Conv(r, "next", {.filters = 8, .kernel = 1})};
     }},
    {"two_reshapes_of_one_pixel_output", false,
     [] {
       const std::string c = Conv(In("x", {1, 3, 3, 8}), "conv", {.filters = 1, .kernel = 3});
       return Names{c, CreateReshapeLayer(c, "first", "nhwc_reinterpret_cast", {1, 1, 1, 1}, "first", {1, 1}),
                    CreateReshapeLayer(c, "second", "nhwc_reinterpret_cast", {1, 1, 1, 1}, "second", {1, 1})};
     }},
    {"view_of_one_pixel_output", false,
     [] {
       const std::string r = CreateReluLayer(In("x", {1, 1, 1, 32}), "relu", "int8", "relu");
       return Names{r, View(r, "view", {1, 1, 32})};
     }},
    {"reshape_of_four_rows_output", false,
     [] {
       const std::string r = CreateReluLayer(In("x", {1, 4, 4, 16}), "relu", "int8", "relu");
       return Names{r, CreateReshapeLayer(r, "reshape", "nhwc_reinterpret_cast", {1, 2, 8, 16}, "reshape", {1, 1})};
     }},
    // Two views in a row, the second reinterpreting the first's output, read by a convolution.
    {"view_twice_then_conv", false,
     [] {
       const std::string there = View(In("x", kMap), "view", {1, 9, 7, 5});
       return Names{Conv(View(there, "view_back", {1, 7, 9, 5}), "conv", {.filters = 6, .kernel = 3, .pad = 1})};
     }},
    {"convert_int8_to_uint8", false,
     [] { return Names{CreateConvertBetweenInt8AndUint8Layer(In("x", kMap), "convert", "int8", "convert")}; }},
    // A map that fills the ring of its tile on velna2: the conversion's second tile is reread
    // from the ring's end, and the convolutions' reading steps go round it twice.
    {"convert_int8_to_uint8_wide_map", false,
     [] {
       return Names{CreateConvertBetweenInt8AndUint8Layer(In("x", {1, 56, 56, 136}), "convert", "int8", "convert")};
     }},
    // Element types the accelerators hold no form of: a conversion into a uint8 tensor (its bytes
    // are written as int8), and a convolution over a uint8 map.
    {"convert_int8_to_uint8_tensor", false,
     [] { return Names{CreateConvertBetweenInt8AndUint8Layer(In("x", kMap), "convert", "uint8", "convert")}; }},
    {"conv_uint8_input", false,
     [] { return Names{Conv(In("x", kMap, "uint8"), "conv", {.filters = 6, .kernel = 3, .pad = 1})}; }},
    {"reshape_reinterpret", false,
     [] {
       return Names{
           CreateReshapeLayer(In("x", kMap), "reshape", "nhwc_reinterpret_cast", {1, 9, 7, 5}, "reshape", {1, 1})};
     }},
    // Rows of 8 channels placed on a 3 x 6 map by a constant index of five records (n, k, h, w),
    // the last one for position (0, 0, 0): the index is stored in its channels' padded blocks.
    {"scatter_constant_index", false,
     [] {
       const std::string index = CreateTensor("index", {5, 4}, "int32",
                                              {0, 0, 0, 5, 0, 0, 2, 3, 0, 0, 1, 0, 0, 0, 2, 5, 0, 0, 0, 0}, {0}, {});
       return Names{CreateScatterLayer(In("x", {5, 8}), index, {1, 1, 3, 6}, "scatter", "scatter")};
     }},
    {"onnx_gather_channels", false,
     [] {
       return Names{CreateOnnxGatherLayer(In("x", kMap), "gather", "indices", {3}, {4, 0, 2}, 3, "gather")};
     }},
    {"topk_channels", false,
     [] { return CreateTopKElementsLayer(In("x", kMap), "topk", 3, 3, true, true, false, "int32", "topk"); }},
    // A convolution's int32 output reinterpreted as a row, and an int32 model input kept in its
    // shape: the first generation reinterprets the memory of 8-bit elements only.
    {"reshape_reinterpret_int32_conv_into_a_row", false,
     [] {
       const std::string y = Conv(In("x", {1, 5, 5, 8}), "conv", {.filters = 8, .kernel = 1, .type = "int32"});
       return Names{CreateReshapeLayer(y, "reshape", "nhwc_reinterpret_cast", {1, 1, 25, 8}, "reshape", {1, 1})};
     }},
    {"reshape_reinterpret_int32_input_in_its_shape", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 5, 5, 8}, "int32"), "reshape", "nhwc_reinterpret_cast", {1, 5, 5, 8},
                                       "reshape", {1, 1})};
     }},
    {"reshape_stack_neighbor", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 6, 8, 5}), "reshape", "stack_neighbor", {}, "reshape", {2, 2})};
     }},
    // The interleaved forms: input channel c * 4 + b fills position b of each 2 x 2 block, and
    // position b of each block fills output channel c * 4 + b.
    // Reinterpretations between a model input and a model output: of a single pixel, and of
    // whole groups of 32 channels into one pixel.
    {"reshape_flatten_pixel", false,
     [] {
       return Names{
           CreateReshapeLayer(In("x", {1, 1, 1, 20}), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 20}, "reshape",
                              {1, 1})};
     }},
    {"reshape_flatten_channel_groups", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 2, 3, 32}), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 192},
                                       "reshape", {1, 1})};
     }},
    // Past 4096 channels the second generation's copy of one position's channels (at -O0 and -O1)
    // runs in pieces of 4096, the most columns one transform walks: two whole pieces, and
    // a whole one and a short one.
    {"reshape_flatten_8192_channels", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 2, 4, 1024}), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 8192},
                                       "reshape", {1, 1})};
     }},
    {"reshape_flatten_4800_channels", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 2, 3, 800}), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 4800},
                                       "reshape", {1, 1})};
     }},
    {"reshape_flatten_odd_channels", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 2, 2, 5}), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, 20},
                                       "reshape", {1, 1})};
     }},
    {"view_flatten_odd_channels", false, [] { return Names{View(In("x", {1, 2, 2, 5}), "view", {1, 1, 1, 20})}; }},
    {"reshape_upscale_unfold", false,
     [] {
       return Names{
           CreateReshapeLayer(In("x", {1, 3, 5, 16}), "reshape", "reorder_upscale_unfold", {}, "reshape", {2, 2})};
     }},
    {"reshape_stack_neighbor_interleaved", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 6, 8, 5}), "reshape", "stack_neighbor_interleaved", {}, "reshape",
                                       {2, 2})};
     }},
    // The interleaved order with blocks other than 2 x 2: a space to depth of 3 x 3 blocks and
    // the convolution that permutes its channels.
    {"reshape_stack_neighbor_interleaved_3x3", false,
     [] {
       return Names{CreateReshapeLayer(In("x", {1, 6, 9, 5}), "reshape", "stack_neighbor_interleaved", {}, "reshape",
                                       {3, 3})};
     }},
    {"reshape_window_partition", false,
     [] {
       return Names{
           CreateReshapeLayer(In("x", {1, 4, 6, 5}), "reshape", "window_partition", {6, 2, 2, 5}, "reshape", {2, 2})};
     }},
    {"reshape_window_reverse", false,
     [] {
       return Names{
           CreateReshapeLayer(In("x", {6, 2, 2, 5}), "reshape", "window_reverse", {1, 4, 6, 5}, "reshape", {2, 2})};
     }},
    // Reductions.
    {"reduce_max_channels", false, [] { return Names{CreateReduceMaxLayer(In("x", kMap), "rmax", 3, false, "rmax")}; }},
    {"reduce_max_height", false, [] { return Names{CreateReduceMaxLayer(In("x", kMap), "rmax", 1, false, "rmax")}; }},
    {"reduce_max_width", false, [] { return Names{CreateReduceMaxLayer(In("x", kMap), "rmax", 2, false, "rmax")}; }},
    // The maximum over W, a slice and an upsampling of one input, its widened slice's channel
    // blocks 768, 720 and 640 SRAM rows apart on velna2, and 512 and 510 apart on velna.
    {"max_slice_upsample_6x42x256", false, [] { return MaxSliceUpsampleOfOneInput({1, 6, 42, 256}); }},
    {"max_slice_upsample_6x42x240", false, [] { return MaxSliceUpsampleOfOneInput({1, 6, 42, 240}); }},
    {"max_slice_upsample_6x40x256", false, [] { return MaxSliceUpsampleOfOneInput({1, 6, 40, 256}); }},
    {"max_slice_upsample_6x32x256", false, [] { return MaxSliceUpsampleOfOneInput({1, 6, 32, 256}); }},
    {"max_slice_upsample_6x40x204", false, [] { return MaxSliceUpsampleOfOneInput({1, 6, 40, 204}); }},
    // A 3 x 3 convolution into int32 values of the two-channel (value and index) result of a
    // reduce-max over C, whose group cuts W: each tile loads part of every row of the result,
    // whose 16-slice blocks the load unit writes in two 8-slice halves.
    {"reduce_max_channels_wide_then_conv_int32", false,
     [] {
       const std::string r = CreateReduceMaxLayer(In("x", {1, 16, 256, 8}), "rmax", 3, false, "rmax");
       return Names{Conv(r, "conv", {.filters = 32, .kernel = 3, .bias = false, .type = "int32"})};
     }},
    // Thousands of small ROI resizes on velna2, one of which reads an input that starts where the
    // resize before it left its last output block.
    {"reduce_max_width_wide", false,
     [] { return Names{CreateReduceMaxLayer(In("x", {1, 56, 56, 16}), "rmax", 2, false, "rmax")}; }},
    // The maximum over W of maps of channels just below and above the 128 and 256 columns of the
    // exchanged map's hardware rows, in the march's own input layout: where the last W tile of a
    // wider one is cut, its input stays in the wide tile's storage while its first buffer holds
    // only the tile's own columns, and the fold writes the buffer's rows at the buffer's length.
    {"reduce_max_width_int16_39x12_132_channels", false, [] { return ReduceMaxOverWidth(39, 12, 132, "int16"); },
     true, "1", false},
    {"reduce_max_width_int16_39x15_127_channels", false, [] { return ReduceMaxOverWidth(39, 15, 127, "int16"); },
     true, "1", false},
    {"reduce_max_width_int16_39x15_129_channels", false, [] { return ReduceMaxOverWidth(39, 15, 129, "int16"); },
     true, "1", false},
    {"reduce_max_width_int16_39x15_255_channels", false, [] { return ReduceMaxOverWidth(39, 15, 255, "int16"); },
     true, "1", false},
    {"reduce_max_width_int16_39x15_257_channels", false, [] { return ReduceMaxOverWidth(39, 15, 257, "int16"); },
     true, "1", false},
    {"reduce_max_width_int16_39x15_260_channels", false, [] { return ReduceMaxOverWidth(39, 15, 260, "int16"); },
     true, "1", false},
    {"reduce_max_width_int8_4x300_255_channels", false, [] { return ReduceMaxOverWidth(4, 300, 255, "int8"); },
     true, "1", false},
    {"reduce_max_width_int8_4x300_257_channels", false, [] { return ReduceMaxOverWidth(4, 300, 257, "int8"); },
     true, "1", false},
    {"reduce_max_batch", false,
     [] {
       return Names{CreateReduceMaxLayer(In("x", {2, 7, 9, 5}), "rmax", 0, false, "rmax")};
     }},
    {"reduce_max_channels_index", false,
     [] { return Names{CreateReduceMaxLayer(In("x", kMap), "rmax", 3, true, "rmax")}; }},
    // The minimum as the complement of the maximum of the complements: -1 - max(-1 - x).
    {"reduce_min_channels", false, [] { return Names{CreateReduceMinLayer(In("x", kMap), "rmin", 3, false, "rmin")}; }},
    {"reduce_min_height", false, [] { return Names{CreateReduceMinLayer(In("x", kMap), "rmin", 1, false, "rmin")}; }},
    {"reduce_min_width", false, [] { return Names{CreateReduceMinLayer(In("x", kMap), "rmin", 2, false, "rmin")}; }},
    {"reduce_min_batch", false,
     [] {
       return Names{CreateReduceMinLayer(In("x", {2, 7, 9, 5}), "rmin", 0, false, "rmin")};
     }},
    // The channel maximum's output stays one stretch of SRAM in every tile: on velna2 at -O3 the
    // search turns down W tiles that start inside one of its load/store units.
    {"reduce_min_channels_224x224", false,
     [] { return Names{CreateReduceMinLayer(In("x", {1, 224, 224, 8}), "rmin", 3, false, "rmin")}; }, true, "1",
     false},
    // On velna at -O2 and -O3 the 1 x n pooling's input, doubled along W, is widened to share SRAM
    // slices with the complements: the doubling copies each channel block of each row on its own.
    {"reduce_min_height_56x56", false,
     [] { return Names{CreateReduceMinLayer(In("x", {1, 56, 56, 5}), "rmin", 1, false, "rmin")}; }},
    // The minimum of a whole row of 224 columns: its one-wide pooling runs as a chain of poolings
    // that halve the row, where one that narrowed it by a column a piece made hundreds of layers.
    {"reduce_min_width_224_columns", false,
     [] { return Names{CreateReduceMinLayer(In("x", {1, 6, 224, 2}), "rmin", 2, false, "rmin")}; }},
    {"reduce_min_channels_index", false,
     [] { return Names{CreateReduceMinLayer(In("x", kMap), "rmin", 3, true, "rmin")}; }},
    {"mean_channels", false, [] { return Names{CreateMeanLayer(In("x", kMap), "mean", 3, "int8", "mean")}; }},
    {"mean_height", false, [] { return Names{CreateMeanLayer(In("x", kMap), "mean", 1, "int8", "mean")}; }},
    {"mean_width", false, [] { return Names{CreateMeanLayer(In("x", kMap), "mean", 2, "int8", "mean")}; }},
    // A mean over the 12 rows of a map one column wide, and over the 16 rows of a reshape of 8 x 2
    // pixels into one column: the first generation's exchange of H and W rereads the column as a
    // row, which its folded kernel reads again, and the copy between the two views moves whole
    // pixels of NHWC_32C.
    {"mean_height_of_one_column", false,
     [] { return Names{CreateMeanLayer(In("x", {1, 12, 1, 4}), "mean", 1, "int8", "mean")}; }},
    {"mean_height_of_reshaped_column", false,
     [] {
       const std::string column =
           CreateReshapeLayer(In("x", {1, 8, 2, 40}), "reshape", "nhwc_reinterpret_cast", {1, 16, 1, 40}, "reshape",
                              {1, 1});
       return Names{CreateMeanLayer(column, "mean", 1, "int8", "mean")};
     }},
    // The same over rows of many pixels: the copy of each reshaped row, 260 SRAM rows of one
    // channel block a pixel and 525 of three, is more than one NHCW_8W4C group reads, and goes as
    // 2 and 3 groups of the row's run.
    {"mean_height_of_reshaped_rows_in_2_groups", false,
     [] {
       const std::string rows = CreateReshapeLayer(In("x", {1, 4, 520, 32}), "reshape", "nhwc_reinterpret_cast",
                                                   {1, 8, 260, 32}, "reshape", {1, 1});
       return Names{CreateMeanLayer(rows, "mean", 1, "int8", "mean")};
     }},
    {"mean_height_of_reshaped_rows_in_3_groups", false,
     [] {
       const std::string rows = CreateReshapeLayer(In("x", {1, 4, 350, 96}), "reshape", "nhwc_reinterpret_cast",
                                                   {1, 8, 175, 96}, "reshape", {1, 1});
       return Names{CreateMeanLayer(rows, "mean", 1, "int8", "mean")};
     }},
    // 136 channels fill int16 with their sums: the second generation takes an estimate of the mean
    // and a convolution that corrects it, as velna does.
    {"mean_136_channels", false,
     [] { return Names{CreateMeanLayer(In("x", {1, 28, 28, 136}), "mean", 3, "int8", "mean")}; }},
    // No byte estimate divides the sums of 255 channels: the second generation's estimate takes an
    // output scale. Every element 127 makes each sum a multiple of 255, where a reciprocal short
    // of 1 / 255 falls one below the mean: the first generation, whose convolutions divide no sum
    // of 255 int8 values exactly, gives the 126 of its byte reciprocal 64 / 2^14.
    {"mean_255_channels", false,
     [] { return Names{CreateMeanLayer(In("x", {1, 4, 5, 255}), "mean", 3, "int8", "mean")}; }, true, "1", true,
     {127, 127}},
    // A mean over the channels of a convolution's int32 output into int32, and of int8 values into
    // int32: the convolutions the first generation computes a mean with read 8-bit features and
    // apply no output scale to an int32 output; the second generation's model check takes int8
    // and int16 means only.
    {"mean_channels_of_int32_conv", false,
     [] {
       const std::string y = Conv(In("x", kMap), "conv", {.filters = 8, .kernel = 1, .type = "int32"});
       return Names{CreateMeanLayer(y, "mean", 3, "int32", "mean")};
     }},
    {"mean_channels_into_int32", false,
     [] { return Names{CreateMeanLayer(In("x", kMap), "mean", 3, "int32", "mean")}; }},
    // The mean of a fully connected layer's 32 outputs at each of 12 columns, sliced from column 7:
    // at -O2 and -O3 the group computes the product for the columns the slice keeps alone, and the
    // first generation's product, a 1x1 convolution over a view of its input that starts on a
    // layout block of 8 columns, takes a tiling whose input regions start on one.
    {"fc_mean_slice_from_column_7", false,
     [] {
       const std::string fc = CreateGemmLayer({In("x", {1, 1, 12, 1})}, "fc", 1, 0, false, false, false, true,
                                              {1, 1, 12, 32}, "int8", "fc");
       const std::string mean = CreateMeanLayer(fc, "mean", 3, "int8", "mean");
       return Names{CreateSliceLayer(mean, "slice", {0, 0, 7, 0}, {1, 1, 12, 1}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // A fully connected layer's 1 x 15 x 3 output sliced from column 1 at a step of 2, and one of
    // 40 columns sliced from column 17: at -O2 and -O3 the group computes the product for the
    // columns the slice keeps alone, and the second generation's product, a 1x1 convolution over a
    // view of its input that starts on a layout block of 16 columns (8 on doraq-e), takes a tiling
    // whose input regions start on one too.
    {"fc_slice_from_column_1_at_step_2", false,
     [] {
       const std::string fc = CreateGemmLayer({In("x", {1, 1, 15, 5})}, "fc", 1, 0, false, false, false, true,
                                              {1, 1, 15, 3}, "int8", "fc");
       return Names{CreateSliceLayer(fc, "slice", {0, 0, 1, 0}, {1, 1, 11, 3}, {1, 1, 2, 1}, "int8", "slice")};
     }},
    {"fc_slice_from_column_17_of_40", false,
     [] {
       const std::string fc = CreateGemmLayer({In("x", {1, 1, 40, 5})}, "fc", 1, 0, false, false, false, true,
                                              {1, 1, 40, 3}, "int8", "fc");
       return Names{CreateSliceLayer(fc, "slice", {0, 0, 17, 0}, {1, 1, 40, 3}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // An int16 mean over 56 columns: the second generation's channel sum keeps 16 bits of the sum
    // (shifted right by 6) and its product with 18724 / 2^14 approximates 1 / 56.
    {"mean_int16_56_columns", false,
     [] { return Names{CreateMeanLayer(In("x", {1, 3, 56, 5}, "int16"), "mean", 2, "int16", "mean")}; }},
    {"channel_sum", false, [] { return Names{CreateChannelSumLayer(In("x", kMap), "csum", "int8", "csum")}; }},
    {"channel_max", false,
     [] { return Names{CreateChannelMax(In("x", kMap), "cmax", true, false, false, 0, 1, "cmax")}; }},
    // The index alone: counted from channel 0 whatever the channel count.
    {"channel_max_index", false,
     [] { return Names{CreateChannelMax(In("x", kMap), "cmax", false, true, false, 0, 1, "cmax")}; }},
    // The index and its value into one model output, which the second generation lays out as
    // NCHW planes.
    {"channel_max_index_value", false,
     [] { return Names{CreateChannelMax(In("x", kMap), "cmax", true, true, false, 0, 1, "cmax")}; }},
    // The maxima of one channel of a channel max with the run-length flag (the compile writes the
    // plain maxima whatever it says), run-length encoded by the store that writes the model output.
    {"channel_max_run_length_then_rle", false,
     [] {
       return Names{CreateRleLayer(CreateChannelMax(In("x", kMap), "cmax", true, false, true, 0, 1, "cmax"), "rle",
                                   "int8", "rle")};
     }},
    // Channel maxima of groups of channels, with their indices.
    {"channel_max_3_groups_index", false,
     [] { return Names{CreateChannelMax(In("x", {1, 7, 9, 6}), "cmax", false, true, false, 0, 3, "cmax")}; }},
    {"channel_max_2_groups_index_value", false,
     [] { return Names{CreateChannelMax(In("x", {1, 7, 9, 6}), "cmax", true, true, false, 0, 2, "cmax")}; }},
    // The same into NHWC model outputs, which the second generation's unit cannot write as pairs of
    // two-channel blocks either.
    {"channel_max_index_value_nhwc_output", false,
     [] { return Names{CreateChannelMax(In("x", kMap), "cmax", true, true, false, 0, 1, "cmax")}; }, true, "1", true,
     {}, {}, true},
    {"channel_max_2_groups_index_value_nhwc_output", false,
     [] { return Names{CreateChannelMax(In("x", {1, 7, 9, 6}), "cmax", true, true, false, 0, 2, "cmax")}; }, true, "1",
     true, {}, {}, true},
    // Layer normalisations over the channels, their table the reciprocal table of the softmax rows,
    // the result rounded down, rounded half up and rounded up.
    {"layer_norm", false, [] { return Names{LayerNorm(false)}; }},
    {"layer_norm_rounding", false, [] { return Names{LayerNorm(true)}; }},
    {"layer_norm_ceil", false, [] { return Names{LayerNorm(false, qxdk::qxir::round_mode_t::CEIL)}; }},
    // Layers that count with the shift of a layer normalisation's output: the second generation's
    // scaled product at its end once gave that output the shift 0 for every reader.
    {"layer_norm_then_relu", false, [] { return Names{CreateReluLayer(LayerNorm(false), "relu", "int8", "relu")}; }},
    {"layer_norm_then_conv1x1", false,
     [] { return Names{Conv(LayerNorm(false), "conv", {.filters = 3, .kernel = 1})}; }},
    {"linear_polynomial", false, [] { return Names{CreateLinearPolynomialLayer(In("x", kMap), "poly", 8, 5, true)}; }},
    // Precision 14: each weight split into a high and a low byte, the low products rounded into the
    // sum-in of the high ones.
    {"linear_polynomial_14",
     false,
     [] { return Names{CreateLinearPolynomialLayer(In("x", kMap), "poly", 14, 5, false)}; }},
    // Over 48 input channels the rounded low sum of an output passes the int8 its low result
    // holds: the march cuts it there, as its reference does, and the compile warns by how much.
    {"linear_polynomial_14_wide",
     false,
     [] { return Names{CreateLinearPolynomialLayer(In("x", {1, 3, 4, 48}), "poly", 14, 5, false)}; }},
    // The scale form.
    // A 3 x 3 x 3 convolution over a map of 3 depth slices of 8 channels, padded on every side:
    // the depth and the channels fold into the channel axis.
    {"conv3d_3x3x3_pad", false,
     [] {
       return Names{CreateConv3dLayer(In("x", {1, 5, 6, 3, 8}), "conv3d", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 4,
                                      1, true, false, "null", "conv3d_weight", {}, "conv3d_bias", {}, "conv3d", "int8",
                                      false, {0}, {1}, {0}, {1}, {0}, {0})};
     }},
    // One position of 3 depth slices of 2730 channels, the most the second generation's layer check
    // takes beside a kernel 3 deep (8190 of its 8192), into one filter.
    {"conv3d_3x3x3_2730_channels", false,
     [] {
       return Names{CreateConv3dLayer(In("x", {1, 1, 1, 3, 2730}), "conv3d", {3, 3, 3}, {1, 1, 1}, {1, 1, 1},
                                      {1, 1, 1}, 1, 1, true, false, "null", "conv3d_weight", {}, "conv3d_bias", {},
                                      "conv3d", "int8", false, {0}, {1}, {0}, {1}, {0}, {0})};
     }},
    {"sconv3x3", true, [] { return Names{SConv(ScaledIn("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1})}; }},
    {"sconv1x1_relux6", true,
     [] {
       const std::string c = CreateSConvolutionLayer(ScaledIn("x", kMap), "conv", 6, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1,
                                                     true, false, "null", "int8", "conv_out", "conv_weight", {},
                                                     "conv_bias", {}, false, {0}, {0}, {41}, {6}, {}, {});
       GiveParameters("conv", 5 * 6, 6);
       SetTensorScale(Reshifted(c, 0), {0.0625f});
       return Names{ReluX(c, "relux", 6)};
     },
     false},
    // The parameter fill leaves a scale-quantised deconvolution alone: the rows give its weights,
    // bias and record.
    {"sdeconv2x2_s2", true,
     [] {
       const std::string y =
           CreateSDeconvolutionLayer(ScaledIn("x", {1, 5, 6, 4}), "deconv", 3, {2, 2}, {2, 2}, {0, 0}, {0, 0}, 1, true,
                                     false, "null", "int8", "deconv_out", "deconv_weight", {}, "deconv_bias", {}, false,
                                     {2, 2, 2}, {0, 0, 0}, {40, 41, 3}, {6, 6, 2}, {}, {});
       GiveParameters("deconv", 4 * 2 * 2 * 3, 3);
       return Names{y};
     }},
    {"sdeconv3x3_s2_rounding", true,
     [] {
       const std::string y =
           CreateSDeconvolutionLayer(ScaledIn("x", {1, 5, 6, 8}), "deconv", 5, {3, 3}, {2, 2}, {1, 1}, {0, 0}, 1, true,
                                     false, "null", "int8", "deconv_out", "deconv_weight", {}, "deconv_bias", {}, true,
                                     {3, 3, 3, 3, 3}, {1, 1, 1, 1, 1}, {41, 1, 27, 92, 4}, {6, 4, 7, 11, 6}, {}, {});
       GiveParameters("deconv", 8 * 3 * 3 * 5, 5);
       return Names{y};
     }},
    {"sdeconv4x4_s2_rounding", true,
     [] {
       const std::string y = CreateSDeconvolutionLayer(
           ScaledIn("x", {1, 6, 5, 16}), "deconv", 9, {4, 4}, {2, 2}, {1, 1}, {0, 0}, 1, true, false, "null", "int8",
           "deconv_out", "deconv_weight", {}, "deconv_bias", {}, true, {4}, {1}, {41}, {6}, {}, {});
       GiveParameters("deconv", 16 * 4 * 4 * 9, 9);
       return Names{y};
     }},
    // A convolution rounded on the CPU, joined with itself: the copy the join takes and the result
    // the accelerator reads share the join's DDR.
    {"sconv_concat_with_itself", true,
     [] {
       const std::string x = ScaledIn("x", {1, 6, 16, 4});
       const std::string side = SConv(x, "side", {.filters = 1, .kernel = 3});
       const std::string y =
           SConv(x, "conv", {.filters = 4, .kernel = 3, .stride = 2, .pad = 1, .bias = false, .rounding = true});
       Names out = CreateSplitLayer(x, "split", 1, 2, {}, "int8", "part");
       out.insert(out.end(), {side, CreateConcatLayer({y, y}, "cat", 1, "int8", "cat")});
       return out;
     }},
    // Dilated kernels rounded on the CPU: split into the phases of the input, each rounded on its
    // own, and joined; with a stride the dilation does not divide, the whole dilation goes into
    // the kernel.
    {"sconv3x3_dilated_rounding", true,
     [] {
       return Names{SConv(ScaledIn("x", {1, 11, 13, 4}), "conv",
                          {.filters = 5, .kernel = 3, .pad = 2, .dilation = 2, .rounding = true})};
     }},
    {"sconv3x3_s3_dilated_rounding", true,
     [] {
       return Names{SConv(ScaledIn("x", {1, 14, 16, 3}), "conv",
                          {.filters = 7, .kernel = 3, .stride = 3, .pad = 2, .dilation = 2, .rounding = true})};
     }},
    // A stride the units lack, rounded on the CPU: the denser convolution's output is rounded
    // and then fetched at the stride.
    {"sconv5x5_s3_rounding", true,
     [] {
       return Names{SConv(ScaledIn("x", {1, 14, 16, 3}), "conv",
                          {.filters = 7, .kernel = 5, .stride = 3, .pad = 2, .rounding = true})};
     }},
    // An int32 sumin added unscaled and shifted right by 8 bits, as the second generation adds it.
    {"sconv3x3_sumin_int32_shifted", true,
     [] {
       const std::string s = CreateTensor("s", {1, 7, 9, 6}, "int32", {}, {0}, {0.0625f});
       const std::string y = CreateSConvolutionLayer(ScaledIn("x", kMap), "conv", 6, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1,
                                                     true, false, s, "int8", "conv_out", "conv_weight", {},
                                                     "conv_bias", {}, false, {10}, {0}, {1}, {7}, {1}, {-8});
       GiveParameters("conv", 5 * 3 * 3 * 6, 6);
       SetTensorScale(Reshifted(y, 0), {0.0625f});
       return Names{y};
     },
     false},
    // A depthwise convolution with a sumin, of a stride its units lack: its wide input is written
    // to a wide output, and the sumin is laid out alike.
    {"sconv7x7_s3_depthwise_sumin", true,
     [] {
       return Names{CreateSConvolutionLayer(ScaledIn("x", {1, 1, 1, 17}), "conv", 17, {7, 7}, {3, 3}, {3, 3}, {1, 1},
                                            17, true, true, ScaledIn("s", {1, 1, 1, 17}), "int8", "conv_out",
                                            "conv_weight", {}, "conv_bias", {}, true, {}, {}, {}, {}, {}, {})};
     }},
    // A stride of 3 run as a denser convolution whose int32 output is sliced at the stride, into
    // 17 rows of 16 channels.
    {"conv7x1_s3_int32", false,
     [] {
       return Names{CreateConvolutionLayer(In("x", {1, 56, 56, 1}), "conv", 16, {7, 1}, {3, 3}, {0, 0}, {1, 1}, 1, true,
                                           false, "null", "int32", "conv_out", "int8", "conv_weight", {}, "conv_bias",
                                           {}, false)};
     }},
    {"sconv1x1_relu", true,
     [] {
       return Names{SConv(ScaledIn("x", {1, 5, 6, 17}), "conv", {.filters = 9, .kernel = 1, .relu = true})};
     }},
    {"savgpool2x2", true,
     [] {
       return Names{CreateSAvgPoolingLayer(ScaledIn("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false, "int8",
                                           "pool", {}, {}, {})};
     }},
    // A model output the CPU rounds, read again by the accelerator: its load converts the NHWC copy
    // the CPU wrote.
    {"savgpool_output_read_again", true,
     [] {
       const std::string y = CreateSAvgPoolingLayer(ScaledIn("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false,
                                                    "int8", "pool", {}, {}, {});
       return Names{y, CreateReluLayer(y, "relu", "int8", "relu")};
     }},
    {"savgpool_output_read_again_64_channels", true,
     [] {
       const std::string y = CreateSAvgPoolingLayer(ScaledIn("x", {1, 5, 11, 64}), "pool", {2, 1}, {2, 1}, {0, 0},
                                                    false, false, "int8", "pool", {}, {}, {});
       return Names{y, CreateReluLayer(y, "relu", "int8", "relu")};
     }},
    // A 5 x 5 window over a map of many column tiles, whose rounding the CPU finishes on velna2: the
    // last column tile, narrower than the others, loads from a column before its view.
    {"savgpool5x5_224x224", true,
     [] {
       return Names{CreateSAvgPoolingLayer(ScaledIn("x", {1, 224, 224, 8}), "pool", {5, 5}, {1, 1}, {0, 0}, false,
                                           false, "int8", "pool", {}, {}, {})};
     }},
    {"sglobal_avgpool", true,
     [] { return Names{CreateGlobalAvgPoolingLayer(ScaledIn("x", kMap), "gap", true, "int8", "gap")}; }},
    {"sadd", true,
     [] { return Names{CreateElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", true, "int8", "add")}; }},
    {"smul", true,
     [] { return Names{CreateElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), "mul", true, "int8", "mul")}; }},
    {"ssub", true,
     [] { return Names{CreateElementwiseSub(ScaledIn("a", kMap), ScaledIn("b", kMap), "sub", true, "int8", "sub")}; }},
    // Around the bound of 170 rows of 42 x 6 at which the difference of a pixel operand is cut.
    {"ssub_pixel_operand_170x42x6", true, SubtractionOfPixelOperand<170>},
    {"ssub_pixel_operand_171x42x6", true, SubtractionOfPixelOperand<171>},
    {"ssub_pixel_operand_256x42x6", true, SubtractionOfPixelOperand<256>},
    {"ssub_pixel_operand_256x42x6_upsampled", true, SubtractionOfPixelOperand<256, true>},
    {"ssum_channels", true,
     [] { return Names{CreateSSumLayer(ScaledIn("x", kMap), "sum", "int8", "sum", 3, {}, {}, {})}; }},
    {"smean_channels", true,
     [] { return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 3, "int8", "mean", {1}, {20000}, {15})}; }},
    // Over H and W, each channel with its own scale.
    {"smean_height", true,
     [] {
       return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 1, "int8", "mean", {1, 1, 2, 0, 1},
                                     {3000, 5000, 9000, 1500, 7000}, {12, 13, 12, 11, 14})};
     }},
    {"smean_width", true,
     [] {
       return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 2, "int8", "mean", {1, 1, 2, 0, 1},
                                     {3000, 5000, 9000, 1500, 7000}, {12, 13, 12, 11, 14})};
     }},
    // The scale form with the rows' own records (no parameter fill), one value per channel where
    // the lists differ; the outputs keep shift 0 as the inputs do.
    {"smul_lists_by_channel", true,
     [] {
       return Names{
           Reshifted(CreateSElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), "mul", true, "int8", "mul",
                                           {20000, 15000, 30000, 9000, 25000}, {3, 2, 4, 1, 3}, {16, 15, 17, 14, 16}),
                     0)};
     },
     false},
    {"smul_truncating_output_shifts_by_channel", true,
     [] {
       return Names{Reshifted(CreateSElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), "mul", false, "int8",
                                                    "mul", {20000}, {3}, {16, 15, 17, 14, 16}),
                              0)};
     },
     false},
    {"smul_channel_vector_lists_by_channel", true,
     [] {
       return Names{
           Reshifted(CreateSElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", {1, 1, 1, 5}), "mul", true, "int8", "mul",
                                           {20000, 15000, 30000, 9000, 25000}, {3, 2, 4, 1, 3}, {16, 15, 17, 14, 16}),
                     0)};
     },
     false},
    // The square of a map joined along H after the map: velna2 squares it on the CPU, which
    // writes its output whole, padded out to the extent of a join it is a part of (past the
    // join's end from the second half).
    {"smul_square_joined_along_h_after_its_input", true,
     [] {
       const std::string x = ScaledIn("x", {1, 6, 16, 4});
       const std::string square = CreateSElementwiseMul(x, x, "mul", true, "int8", "mul", {}, {}, {});
       return Names{CreateConcatLayer({x, square}, "cat", 1, "int8", "cat")};
     }},
    // A rounding depthwise convolution joined along H and along W before a model input: velna2
    // rounds it on the CPU after the input's copy into the join was written.
    {"sconv_rounding_joined_along_h_before_an_input", true,
     [] {
       const std::string c = SConv(ScaledIn("x", {1, 6, 16, 4}), "conv",
                                   {.filters = 4, .kernel = 3, .stride = 2, .pad = 1, .groups = 4, .bias = false,
                                    .rounding = true});
       return Names{CreateConcatLayer({c, ScaledIn("y", {1, 3, 8, 4})}, "cat", 1, "int8", "cat")};
     }},
    {"sconv_rounding_joined_along_w_before_an_input", true,
     [] {
       const std::string c = SConv(ScaledIn("x", {1, 6, 16, 4}), "conv",
                                   {.filters = 4, .kernel = 3, .stride = 2, .pad = 1, .groups = 4, .bias = false,
                                    .rounding = true});
       return Names{CreateConcatLayer({c, ScaledIn("y", {1, 3, 8, 4})}, "cat", 2, "int8", "cat")};
     }},
    // Sum-in left shifts of -1 and -2 with an even sum-in scale (300) and odd ones (303), the
    // others 0 to 2.
    {"sadd_negative_sumin_shifts", true,
     [] {
       return Names{
           Reshifted(CreateSElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", true, "int8", "add",
                                           {20000, 18000, 22000, 20000, 26000}, {1, 1, 2, 1, 1}, {20, 20, 21, 20, 22},
                                           {5, 6, 6, 4, 6}, {300, 301, 302, 303, 304}, {-1, 0, 2, -2, 1}),
                     0)};
     },
     false},
    // A scaled sum with one value per pixel: velna2 copies the pixel's value into every channel
    // first, as it does for the plain sum.
    {"sadd_per_pixel_operand", true,
     [] {
       return Names{
           CreateElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", {1, 7, 9, 1}), "add", false, "int8", "add")};
     }},
    // The input operand takes a left shift and the sum-in operand a scale alone.
    {"sadd_truncating_without_sumin_shift", true,
     [] {
       return Names{Reshifted(CreateSElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", false, "int8",
                                                    "add", {20000}, {1}, {20}, {6}, {300}, {}),
                              0)};
     },
     false},
    // The mirror of the row above: the input operand takes a scale and the sum-in operand a left
    // shift alone, rounding (split into CPU stages on velna2) or truncating.
    {"sadd_rounding_scaled_input_without_sumin_scale", true,
     [] {
       return Names{Reshifted(CreateSElementwiseAddQ7a(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", true, "int8",
                                                       "add", {20000}, {1}, {20}, {3, 5, 7, 2, 4}, {}, {2}),
                              0)};
     },
     false},
    {"sadd_truncating_scaled_input_without_sumin_scale", true,
     [] {
       return Names{Reshifted(CreateSElementwiseAddQ7a(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", false, "int8",
                                                       "add", {20000}, {1}, {20}, {3}, {}, {0, 1, 2, 1, 0}),
                              0)};
     },
     false},
    {"ssum_height", true,
     [] { return Names{CreateSSumLayer(ScaledIn("x", kMap), "sum", "int8", "sum", 1, {1}, {20000}, {18})}; }},
    {"ssum_width_scales_by_channel", true,
     [] {
       return Names{CreateSSumLayer(ScaledIn("x", kMap), "sum", "int8", "sum", 2, {1},
                                    {20000, 15000, 30000, 9000, 25000}, {18, 17, 19, 16, 18})};
     }},
    {"ssum_batch_scales_by_channel", true,
     [] {
       return Names{CreateSSumLayer(ScaledIn("x", {2, 7, 9, 5}), "sum", "int8", "sum", 0, {1},
                                    {20000, 15000, 30000, 9000, 25000}, {18, 17, 19, 16, 18})};
     }},
    {"ssum_height_accumulator_shifts_by_channel", true,
     [] {
       return Names{CreateSSumLayer(ScaledIn("x", kMap), "sum", "int8", "sum", 1, {1, 2, 0, 3, 1},
                                    {20000, 15000, 30000, 9000, 25000}, {18, 17, 19, 16, 18})};
     }},
    {"savgpool_lists_by_channel", true,
     [] {
       return Names{Reshifted(
           CreateSAvgPoolingLayer(ScaledIn("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false, "int8", "pool",
                                  {1, 2, 0, 3, 1}, {20000, 15000, 30000, 9000, 25000}, {16, 15, 17, 14, 16}),
           0)};
     },
     false},
    {"sglobal_avgpool_lists_by_channel", true,
     [] {
       const std::string y = CreateGlobalAvgPoolingLayer(ScaledIn("x", kMap), "gap", true, "int8", "gap");
       auto& pool = static_cast<qxir::SGlobalAvgPoolingLayer&>(*LookupLayerByName("gap"));
       pool.accu_right_shift = {1, 2, 0, 3, 1};
       pool.output_scale = {20000, 15000, 30000, 9000, 25000};
       pool.output_right_shift = {16, 15, 17, 14, 16};
       return Names{Reshifted(y, 0)};
     },
     false},
    // An int32 output keeps the sum: the fill gives it output shifts of 0 alone.
    {"sglobal_avgpool_int32", true,
     [] {
       return Names{CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 5, 6, 5}), "gap", false, "int32", "gap")};
     }},
    {"sglobal_avgpool_int32_wide", true,
     [] { return Names{CreateGlobalAvgPoolingLayer(ScaledIn("x", kMap), "gap", true, "int32", "gap")}; }},
    {"sgemm_literal_truncating", true,
     [] {
       return Names{CreateSGemmLayer({ScaledIn("x", {1, 1, 7, 9})}, "gemm", 1, 0, false, false, false, true,
                                     {1, 1, 7, 5}, "int8", {20000}, {1}, {18}, false, "gemm")};
     }},
    {"sgemm_literal_lists_by_channel", true,
     [] {
       return Names{CreateSGemmLayer({ScaledIn("x", {1, 1, 7, 9})}, "gemm", 1, 0, false, false, false, true,
                                     {1, 1, 7, 5}, "int8", {20000, 15000, 30000, 9000, 25000}, {1, 2, 0, 3, 1},
                                     {18, 17, 19, 16, 18}, true, "gemm")};
     }},
    // Two features: a matrix multiply, which rounds on the second generation and truncates on velna2.
    {"sgemm_two_features_rounding", true,
     [] {
       return Names{CreateSGemmLayer({ScaledIn("a", {1, 1, 7, 9}), ScaledIn("b", {1, 1, 9, 5})}, "gemm", 1, 0, false,
                                     false, false, false, {1, 1, 7, 5}, "int8", {20000}, {1}, {18}, true, "gemm")};
     }},
    // B holds 300 columns along C: the second generation transposes it before the product.
    {"sgemm_two_features_wide_int32", true,
     [] {
       return Names{CreateSGemmLayer({ScaledIn("a", {1, 1, 3, 8}), ScaledIn("b", {1, 1, 8, 300})}, "gemm", 1, 0, false,
                                     false, false, false, {1, 1, 3, 300}, "int32", {}, {}, {}, false, "gemm")};
     }},
    // A 1 x 1 convolution with a sum-in whose left shifts are -1 and -2 on even sum-in scales.
    {"sconv_sumin_negative_shifts", true,
     [] {
       const std::string x = ScaledIn("x", {1, 5, 6, 4});
       const std::string y = CreateSConvolutionLayer(x, "conv", 3, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, false,
                                                     ScaledIn("s", {1, 5, 6, 3}), "int8", "conv_out", "conv_weight", {},
                                                     "conv_bias", {}, true, {2, 2, 2}, {0, 0, 0}, {20000, 21000, 22000},
                                                     {16, 16, 17}, {300, 301, 304}, {-1, 0, -2});
       GiveParameters("conv", 4 * 3, 3);
       return Names{Reshifted(y, 0)};
     },
     false},
    // The parameter fill leaves a scale-quantised linear layer alone: the row gives its weights,
    // bias and record.
    {"slinear_lists_by_channel", true,
     [] {
       std::vector<int> w(5 * 9);
       for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int>(i * 37 % 41) - 20;
       const std::string y =
           CreateSLinear(ScaledIn("x", {1, 1, 1, 9}), "fc", 5, true, false, "null", "int8", "fc", "fc_weight", w,
                         "fc_bias", {100, -200, 50, 0, 7}, true, {1, 2, 0, 3, 1}, {0, 0, 0, 0, 0},
                         {20000, 15000, 30000, 9000, 25000}, {16, 15, 17, 14, 16}, {}, {});
       SetTensorShift("fc_weight", std::vector<int>(5, 0));
       SetTensorShift("fc_bias", std::vector<int>(5, 0));
       return Names{Reshifted(y, 0)};
     },
     false},
    // Chains.
    {"chain_conv_relu_pool_conv", false,
     [] {
       const std::string c1 = Conv(In("x", {1, 13, 11, 3}), "conv1", {.filters = 8, .kernel = 3, .pad = 1});
       const std::string r = CreateReluLayer(c1, "relu1", "int8", "relu1");
       const std::string p = CreateMaxPoolingLayer(r, "pool1", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool1");
       return Names{Conv(p, "conv2", {.filters = 5, .kernel = 3, .pad = 1})};
     }},
    {"chain_conv_relu_pool_conv_own_input_layout", false,
     [] {
       const std::string c1 = Conv(In("x", {1, 13, 11, 3}), "conv1", {.filters = 8, .kernel = 3, .pad = 1});
       const std::string r = CreateReluLayer(c1, "relu1", "int8", "relu1");
       const std::string p = CreateMaxPoolingLayer(r, "pool1", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool1");
       return Names{Conv(p, "conv2", {.filters = 5, .kernel = 3, .pad = 1})};
     },
     true, "1", false},
    {"conv3x3_own_input_layout", false,
     [] { return Names{Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1})}; }, true, "1", false},
    {"chain_residual_add", false,
     [] {
       const std::string x = In("x", kMap);
       const std::string c = Conv(x, "conv", {.filters = 5, .kernel = 3, .pad = 1});
       const std::string sum = CreateElementwiseAdd(x, c, "add", false, "int8", "add");
       return Names{CreateReluLayer(sum, "relu", "int8", "relu")};
     }},
    {"chain_two_convs_concat", false,
     [] {
       const std::string x = In("x", kMap);
       const std::string a = Conv(x, "conv_a", {.filters = 3, .kernel = 1});
       const std::string b = Conv(x, "conv_b", {.filters = 6, .kernel = 3, .pad = 1});
       return Names{CreateConcatLayer({a, b}, "cat", 3, "int8", "cat")};
     }},
    // A join along C read by a slice of stride 2 from column 5: at -O3 on the first generation the
    // join is moved part by part into a map held in SRAM, whose moves start on 8-column blocks.
    {"concat_channels_then_strided_slice_from_column_5", false,
     [] {
       const std::string x = In("x", {1, 4, 16, 5});
       const std::string c = Conv(x, "conv", {.filters = 3, .kernel = 3, .pad = 1});
       const std::string cat = CreateConcatLayer({x, c}, "cat", 3, "int8", "cat");
       return Names{CreateSliceLayer(cat, "slice", {0, 0, 5, 0}, {1, 4, 12, 8}, {1, 1, 2, 1}, "int8", "slice")};
     }},
    // Two convolutions, the second of stride 2, whose map is sliced to columns 1 and 2 and read by
    // a 5 x 5 convolution of stride 3.
    {"convs_sliced_to_two_columns_then_conv5x5_s3", false,
     [] {
       const std::string a = Conv(In("x", {1, 10, 7, 17}), "conv_a", {.filters = 24, .kernel = 5, .pad = 2, .relu = true});
       const std::string b = Conv(a, "conv_b", {.filters = 90, .kernel = 3, .stride = 2, .pad = 1, .relu = true});
       const std::string s = CreateSliceLayer(b, "slice", {0, 0, 1, 0}, {1, 5, 3, 90}, {1, 1, 1, 1}, "int8", "slice");
       return Names{Conv(s, "conv_c", {.filters = 89, .kernel = 5, .stride = 3, .pad = 2, .relu = true})};
     }},
    // A map tiled twice along W (two parts of 14 columns, off the 8-column blocks), sliced from
    // column 9 and joined along C with a convolution of the slice.
    {"tile_w_sliced_then_joined_with_its_convolution", false,
     [] {
       const std::string r = CreateReluLayer(In("x", {1, 8, 14, 46}), "relu", "int8", "relu");
       const std::string t = CreateTileLayer(r, "tile", 2, 2, "tile");
       const std::string s = CreateSliceLayer(t, "slice", {0, 0, 9, 0}, {1, 8, 21, 46}, {1, 1, 1, 1}, "int8", "slice");
       const std::string c = Conv(s, "conv", {.filters = 8, .kernel = 3, .pad = 1});
       return Names{CreateConcatLayer({s, c}, "cat", 3, "int8", "cat")};
     }},
    // A map joined to itself along W (two parts of 16 columns), sliced from column 7 and read by a
    // 5 x 5 convolution: a tile of the group starting at column 7 would put the second part at
    // column 9 of its piece of the join, inside a block, where no part move writes.
    {"concat_width_sliced_from_column_7_then_conv5x5", false,
     [] {
       const std::string r = CreateReluLayer(In("x", {1, 12, 16, 8}), "relu", "int8", "relu");
       const std::string cat = CreateConcatLayer({r, r}, "cat", 2, "int8", "cat");
       const std::string s = CreateSliceLayer(cat, "slice", {0, 0, 7, 0}, {1, 12, 32, 8}, {1, 1, 1, 1}, "int8", "slice");
       return Names{Conv(s, "conv", {.filters = 8, .kernel = 5, .pad = 2, .relu = true})};
     }},
    // A map tiled twice along H and rectified, of which rows of the second copy alone are read: the
    // second generation's group computes whole H pieces, the first copy's among them, which the
    // tile reads none of.
    {"tile_h_then_relu_rows_of_the_second_copy", false,
     [] {
       const std::string t = CreateTileLayer(In("x", {1, 5, 4, 8}), "tile", 1, 2, "tile");
       const std::string r = CreateReluLayer(t, "relu", "int8", "relu");
       return Names{CreateSliceLayer(r, "slice", {0, 6, 0, 0}, {1, 8, 4, 8}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // A 3 x 3 maximum of stride 1 over 18 x 18 x 46 tiled twice along H: velna's group cut along H
    // computes the maximum's first rows again after its last ones, for the second copy, in a
    // buffer that holds two of its rows.
    {"maxpool3x3_s1_pad_then_tile_h", false,
     [] {
       const std::string p =
           CreateMaxPoolingLayer(In("x", {1, 18, 18, 46}), "pool", {3, 3}, {1, 1}, {1, 1}, false, "int8", "pool");
       return Names{CreateTileLayer(p, "tile", 1, 2, "tile")};
     }},
    // The same on velna2: a 5 x 5 maximum of stride 1 (ceiling mode) over 25 x 22 x 96.
    {"maxpool5x5_s1_ceil_then_tile_h", false,
     [] {
       const std::string p =
           CreateMaxPoolingLayer(In("x", {1, 25, 22, 96}), "pool", {5, 5}, {1, 1}, {0, 0}, true, "int8", "pool");
       return Names{CreateTileLayer(p, "tile", 1, 2, "tile")};
     }},
    // A 1 x 1 convolution of one filter joined along C before the input, read by a depthwise 3 x 3
    // convolution of which one channel of the input's is kept: no result needs the first
    // convolution, whose weights and bias the second generation's group then places nowhere.
    {"conv_joined_before_input_then_depthwise_one_channel_kept", false,
     [] {
       const std::string x = In("x", {1, 4, 8, 10});
       const std::string c = Conv(x, "conv1", {.filters = 1, .kernel = 1, .relu = true});
       const std::string cat = CreateConcatLayer({c, x}, "cat", 3, "int8", "cat");
       const std::string g = Conv(cat, "conv2", {.filters = 11, .kernel = 3, .pad = 1, .groups = 11, .relu = true});
       return Names{CreateSliceLayer(g, "slice", {0, 0, 0, 9}, {1, 4, 8, 10}, {1, 1, 1, 1}, "int8", "slice")};
     }},
    // A leaky ReLU of per-channel slopes joined along C before its input, of which rows 1 and 2 and
    // channels of the input's alone are read by a 3 x 3 convolution and joined along W: the
    // second generation's group holds the rectifier's window input nowhere, as no tile runs it.
    {"leaky_per_channel_joined_before_input_then_input_channels_conv", false,
     [] {
       const std::string x = In("x", {1, 4, 8, 8});
       std::vector<float> slopes;
       for (int c = 0; c < 8; ++c) slopes.push_back(0.05f * static_cast<float>(c % 7 + 1));
       const std::string l = CreateLeakyReluLayer(x, "leaky", slopes, "int8", "leaky");
       const std::string cat = CreateConcatLayer({l, x}, "cat", 3, "int8", "cat");
       const std::string rows = CreateSliceLayer(cat, "rows", {0, 1, 0, 0}, {1, 3, 8, 16}, {1, 1, 1, 1}, "int8", "rows");
       const std::string s =
           CreateSliceLayer(rows, "channels", {0, 0, 0, 10}, {1, 2, 8, 13}, {1, 1, 1, 1}, "int8", "channels");
       const std::string c = Conv(s, "conv", {.filters = 3, .kernel = 3, .pad = 1, .relu = true});
       return Names{CreateConcatLayer({s, s, c}, "join", 2, "int8", "join")};
     }},
    // A nearest upsampling of 1 x 2 of two channels into a 4 x 4 deconvolution of stride 2, a 5 x 5
    // convolution and a tile along W: velna's group cut along H placed the two members of the
    // in-place reorder of the upsampled map at two positions (the one widened to the whole height
    // without the rows its first tile lacks at the top), which the reorder cannot share.
    {"upsample_1x2_deconv4x4_s2_conv5x5_then_tile_w", false, [] { return UpsampleDeconvConvTileW({1, 28, 4, 2}, {1, 2}, 4, 5); }},
    // The same of one channel 5 columns wide and 40 rows, into a 3 x 3 convolution: the upsampled
    // map's space-to-depth member fits its 10 columns in one unit and the other does not; velna's
    // -O3 widened the one alone, and the reorder found its output elsewhere than its input.
    {"upsample_1x2_deconv4x4_s2_conv3x3_then_tile_w_40x5", false, [] { return UpsampleDeconvConvTileW({1, 40, 5, 1}, {1, 2}, 4, 3); }},
    // The same of 2 x 2 of one channel 7 columns wide and 24 rows: the last tile of velna's -O3
    // kept the reorder's output from the tile before, which started at the same position as its
    // input cloned anew but six rows earlier, so the reorder found its output elsewhere than its
    // input.
    {"upsample_2x2_deconv4x4_s2_conv5x5_then_tile_w_24x7", false, [] { return UpsampleDeconvConvTileW({1, 24, 7, 1}, {2, 2}, 4, 5); }},
    // A 4 x 4 deconvolution of stride 2 tiled twice along W into a 3 x 3 max pooling of stride 2.
    {"deconv4x4_s2_tiled_along_w_then_maxpool3x3_s2", false,
     [] {
       const std::string d =
           CreateDeconvolutionLayer(In("x", {1, 32, 20, 94}), "deconv", 32, {4, 4}, {2, 2}, {0, 0}, {0, 0}, 1, true,
                                    false, "null", "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {}, false);
       const std::string t = CreateTileLayer(d, "tile", 2, 2, "tile");
       return Names{CreateMaxPoolingLayer(t, "pool", {3, 3}, {2, 2}, {0, 0}, false, "int8", "pool")};
     }},
    // A map padded by a row before and two rows and two columns after, tiled three times and then
    // twice along H, into a 2 x 2 max pooling of stride 1 and a 1 x 1 convolution.
    {"pad_then_tiled_twice_along_h_maxpool2x2_conv1x1", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 10, 3, 84}), "pad", "constant", 0, {0, 1, 0, 0}, {0, 2, 2, 0}, "pad");
       const std::string t = CreateTileLayer(CreateTileLayer(p, "tile0", 1, 3, "tile0"), "tile1", 1, 2, "tile1");
       const std::string m = CreateMaxPoolingLayer(t, "pool", {2, 2}, {1, 1}, {0, 0}, false, "int8", "pool");
       return Names{Conv(m, "conv", {.filters = 8, .kernel = 1})};
     }},
    // The same of a map of 6 rows padded by two rows before, into a 3 x 3 max pooling: velna's
    // tiles along H read the first rows of a copy of the pad again after later ones too.
    {"pad_before_then_tiled_twice_along_h_maxpool3x3_conv1x1", false,
     [] {
       const std::string p =
           CreatePadLayer(In("x", {1, 6, 3, 84}), "pad", "constant", 0, {0, 2, 0, 0}, {0, 0, 2, 0}, "pad");
       const std::string t = CreateTileLayer(CreateTileLayer(p, "tile0", 1, 3, "tile0"), "tile1", 1, 2, "tile1");
       const std::string m = CreateMaxPoolingLayer(t, "pool", {3, 3}, {1, 1}, {0, 0}, false, "int8", "pool");
       return Names{Conv(m, "conv", {.filters = 8, .kernel = 1})};
     }},
    // A join along C of a map of 89 channels and two 1 x 1 convolutions of it, padded by two
    // columns on the right, into a 2 x 2 deconvolution of stride 1.
    {"concat_of_three_padded_along_w_then_deconv2x2_s1", false,
     [] {
       const std::string x = In("x", {1, 12, 31, 89});
       const std::string a = Conv(x, "conv_a", {.filters = 1, .kernel = 1, .relu = true});
       const std::string b = Conv(x, "conv_b", {.filters = 1, .kernel = 1, .relu = true});
       const std::string cat = CreateConcatLayer({x, a, b}, "cat", 3, "int8", "cat");
       const std::string p = CreatePadLayer(cat, "pad", "constant", 5, {0, 0, 0, 0}, {0, 0, 2, 0}, "pad");
       return Names{CreateDeconvolutionLayer(p, "deconv", 1, {2, 2}, {1, 1}, {0, 0}, {0, 0}, 1, true, false, "null",
                                             "int8", "deconv_out", "int8", "deconv_weight", {}, "deconv_bias", {},
                                             false)};
     }},
    // A map padded by two channels before its own, of which the first channel alone is read: no
    // output reads the model input, which the second generation's -O2 and -O3 drop with the
    // instructions no result needs.
    {"pad_channels_before_then_only_padding_read", false,
     [] {
       const std::string p = CreatePadLayer(In("x", {1, 4, 6, 3}), "pad", "constant", 0, {0, 0, 0, 2}, {0, 0, 0, 0}, "pad");
       const std::string s = CreateSliceLayer(p, "slice", {0, 0, 0, 0}, {1, 4, 6, 1}, {1, 1, 1, 1}, "int8", "slice");
       return Names{CreateLeakyReluLayer(s, "leaky", {0.1f}, "int8", "leaky")};
     }},
    // A map padded by 6 columns of 3 on the right, read by a 5 x 5 convolution of stride 2 whose
    // columns 8 and 11 alone are kept: the first generation's group pads a piece that ends inside
    // the data, whose last column holds no padding.
    {"pad_right_then_conv5x5_s2_two_columns_kept", false,
     [] {
       const std::string p = CreatePadLayer(In("x", {1, 4, 32, 4}), "pad", "constant", 3, {0, 0, 0, 0}, {0, 0, 6, 0}, "pad");
       const std::string c = Conv(p, "conv", {.filters = 2, .kernel = 5, .stride = 2, .pad = 2, .groups = 2, .relu = true});
       return Names{CreateSliceLayer(c, "slice", {0, 0, 8, 0}, {1, 2, 11, 2}, {1, 1, 3, 1}, "int8", "slice")};
     }},
    // Joins of two model inputs along W that one 1 x 1 convolution of stride 2 reads: unpadded it
    // reads the first input's column alone, padded by one the second's, so the other input is read
    // by no result and still is one of the model's inputs.
    {"concat_width_second_input_unread", false,
     [] {
       const std::string cat =
           CreateConcatLayer({In("a", {1, 13, 1, 16}), In("b", {1, 13, 1, 16})}, "cat", 2, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 8, .kernel = 1, .stride = 2})};
     }},
    {"concat_width_first_input_unread", false,
     [] {
       const std::string cat =
           CreateConcatLayer({In("a", {1, 13, 1, 16}), In("b", {1, 13, 1, 16})}, "cat", 2, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 8, .kernel = 1, .stride = 2, .pad = 1})};
     }},
    // The unread input of three channels in the march's own input layout, after the three columns
    // of the first: the first generation's W join assembles the columns through staging buffers.
    {"concat_width_input_unread_own_input_layout", false,
     [] {
       const std::string cat =
           CreateConcatLayer({In("a", {1, 6, 3, 3}), In("b", {1, 6, 1, 3})}, "cat", 2, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2})};
     },
     true, "1", false},
    // Three inputs of three channels in the march's own input layout: the middle one's column lies
    // between the columns the convolution reads.
    {"concat_width_middle_input_unread_own_input_layout", false,
     [] {
       const std::string cat = CreateConcatLayer({In("a", {1, 6, 3, 3}), In("b", {1, 6, 1, 3}), In("c", {1, 6, 3, 3})},
                                                 "cat", 2, "int8", "cat");
       return Names{Conv(cat, "conv", {.filters = 4, .kernel = 1, .stride = 2})};
     },
     true, "1", false},
    {"chain_split_two_outputs", false,
     [] {
       const Names parts = CreateSplitLayer(In("x", {1, 7, 9, 6}), "split", 3, 2, {}, "int8", "part");
       return Names{Conv(parts[0], "conv_a", {.filters = 4, .kernel = 3, .pad = 1}),
                    CreateMaxPoolingLayer(parts[1], "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool")};
     }},
    // The atrous pyramid of a network at output stride 16 from 224 x 224, and a small one.
    {"atrous_pyramid_14x14", false, AtrousPyramid<14, 32, 6, 12, 18>},
    {"atrous_pyramid_9x9", false, AtrousPyramid<9, 8, 2, 3, 4>},
    // Inception blocks of a network from 224 x 224: the third's channels halved, its join read by a
    // 1 x 1 convolution and a 1 x 1 into a 3 x 3 one, joined again; and the last block of the
    // fourth stage, the 3 x 3 maximum of stride 2 (ceiling mode) and the first of the fifth.
    {"inception_then_two_branches_joined", false,
     [] {
       const std::string t = Inception(In("x", {1, 28, 28, 32}), "a", 32, 48, 64, 8, 16, 16);
       const std::string n0 = Conv(t, "n0", {.filters = 64, .kernel = 1, .relu = true});
       const std::string n1 = Conv(t, "n1", {.filters = 64, .kernel = 1, .relu = true});
       const std::string n2 = Conv(n1, "n2", {.filters = 96, .kernel = 3, .pad = 1, .relu = true});
       return Names{CreateConcatLayer({n0, n2}, "join", 3, "int8", "join")};
     }},
    {"inception_pool_ceil_inception_14x14", false,
     [] {
       const std::string t = Inception(In("x", {1, 14, 14, 528}), "a", 256, 160, 320, 32, 128, 128);
       const std::string p = CreateMaxPoolingLayer(t, "pool", {3, 3}, {2, 2}, {0, 0}, true, "int8", "pool");
       return Names{Inception(p, "b", 256, 160, 320, 32, 128, 128)};
     }},
    // Two branches of an input held in SRAM, a 1 x 1 convolution and a 1 x 1 one into a 3 x 3
    // one, joined: the two 1 x 1 outputs roll through the slices they share, and the 3 x 3 one's
    // input, one row short in the first tile, is to stay clear of the rows of the other.
    {"two_branches_sharing_slices_joined", false,
     [] {
       const std::string x = In("x", {1, 28, 28, 128});
       const std::string n0 = Conv(x, "n0", {.filters = 64, .kernel = 1, .relu = true});
       const std::string n1 = Conv(x, "n1", {.filters = 64, .kernel = 1, .relu = true});
       const std::string n2 = Conv(n1, "n2", {.filters = 96, .kernel = 3, .pad = 1, .relu = true});
       return Names{CreateConcatLayer({n0, n2}, "join", 3, "int8", "join")};
     }},
    // The pooling branch of an Inception block over 528 channels at 14 x 14 into a global average
    // and a classifier: the padded maximum's channel tiles hold 60 channels but the last 48, and
    // a load that starts a column before its tile is clipped in place into the tile's view.
    {"max_pool_528_channels_global_average_classifier", false,
     [] {
       const std::string p =
           CreateMaxPoolingLayer(In("x", {1, 14, 14, 528}), "pool", {3, 3}, {1, 1}, {1, 1}, false, "int8", "pool");
       const std::string g = CreateGlobalAvgPoolingLayer(p, "gap", false, "int8", "gap");
       return Names{Conv(g, "fc", {.filters = 16, .kernel = 1})};
     }},
    {"chain_sconv_savgpool", true,
     [] {
       const std::string c = SConv(ScaledIn("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1, .relu = true});
       return Names{
           CreateSAvgPoolingLayer(c, "pool", {2, 2}, {2, 2}, {0, 0}, false, false, "int8", "pool", {}, {}, {})};
     }},
};

const char* const kMarches[] = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

// Models the whole-road fuzz target found at fault, each on the march its input chose and with the
// target's compile options: tests/data/whole_road/<name>.qxir, which the compile-road writer made
// of the input <name>.in beside it.
struct FoundModel {
  const char* name;
  const char* march;
};

const FoundModel kFound[] = {
    {"found_doraq_assertion", "doraq"},
    {"found_doraq_values", "doraq"},
    {"found_doraq_pooling_kernel_1x1", "doraq"},
    {"found_doraq_partial_sum_scale", "doraq"},
    {"found_doraq_e_assertion", "doraq-e"},
    {"found_doraq_e_values", "doraq-e"},
    {"found_doraq_e_partial_sum_scale", "doraq-e"},
    {"found_doraq_k317_03_assertion", "doraq-k317-03"},
    {"found_doraq_k317_03_values", "doraq-k317-03"},
    {"found_doraq_k317_03_pooling_kernel_1x1", "doraq-k317-03"},
    {"found_doraq_k317_03_partial_sum_scale", "doraq-k317-03"},
    {"found_velna_values", "velna"},
    {"found_velna_input_output_index", "velna"},
    {"found_velna_internal_error_263", "velna"},
    {"found_velna_simulator_error", "velna"},
    {"found_velna2_internal_error_42", "velna2"},
    {"found_velna2_internal_error_263", "velna2"},
    {"found_velna2_simulator_error", "velna2"},
    {"found_velna2_sub_rounding", "velna2"},
    {"found_velna_need_2_sram_buffers", "velna"},
    {"found_velna2_need_2_sram_buffers", "velna2"},
    {"found_velna2_sconv_rounding", "velna2"},
    {"found_velna2_smul_values", "velna2"},
    {"found_velna2_sadd_rounding", "velna2"},
    {"found_velna_maxpool_padded_window", "velna"},
    {"found_velna2_maxpool_padded_window", "velna2"},
    {"found_velna_concat_narrow_channels", "velna"},
    {"found_velna2_concat_narrow_channels", "velna2"},
    {"found_velna_internal_error_292", "velna"},
    {"found_velna_internal_error_309", "velna"},
    {"found_velna2_instruction_error", "velna2"},
    {"found_velna2_internal_error_255", "velna2"},
    {"found_doraq_2_differs_1", "doraq"},
    {"found_doraq_2_differs_2", "doraq"},
    {"found_doraq_2_internal_error_68_1", "doraq"},
    {"found_doraq_e_2_differs_1", "doraq-e"},
    {"found_doraq_e_2_differs_2", "doraq-e"},
    {"found_doraq_e_2_internal_error_68_1", "doraq-e"},
    {"found_doraq_k317_03_2_differs_1", "doraq-k317-03"},
    {"found_doraq_k317_03_2_differs_2", "doraq-k317-03"},
    {"found_doraq_k317_03_2_internal_error_68_1", "doraq-k317-03"},
    {"found_velna2_scaled_average_one_pixel", "velna2"},
    {"found_velna2_smean_values", "velna2"},
    {"found_velna_mean_rounding", "velna"},
    {"found_velna2_sconcat_conv_input", "velna2"},
    {"found_velna2_transposed_split_layout", "velna2"},
    {"found_velna2_roi_resize_second_run", "velna2"},
    {"found_doraq_mean_over_height", "doraq"},
    {"found_doraq_add_finer_second_operand", "doraq"},
    {"found_doraq_k317_03_sub_finer_minuend", "doraq-k317-03"},
    {"found_doraq_k317_03_maxpool_padded_one_wide_64_channels", "doraq-k317-03"},
    {"found_velna_sub_finer_operand", "velna"},
    {"found_velna2_sglobal_avgpool_rounding", "velna2"},
    {"found_velna2_cpu_reads_input_first", "velna2"},
    {"found_velna_mean_channels_then_width", "velna"},
    {"found_velna_mean_channels_then_height", "velna"},
    {"found_velna2_mean_exchange_shares_ddr_1", "velna2"},
    {"found_velna2_mean_exchange_shares_ddr_2", "velna2"},
    {"found_velna2_concat_region", "velna2"},
    {"found_velna_mean_fold_shares_ddr", "velna"},
    {"found_velna2_savgpool_two_readers", "velna2"},
    {"found_velna2_average_then_global_average", "velna2"},
    {"found_velna_concat_input_left_unread", "velna"},
    {"found_doraq_e_scaled_int16_mean_over_height", "doraq-e"},
    {"found_velna2_scaled_depthwise_deconvolution_256_channels", "velna2"},
    {"found_velna_int32_addend", "velna"},
    {"found_doraq_e_softmax_beside_int16_convolution", "doraq-e"},
    {"found_velna2_concat_min_beside_products", "velna2"},
    {"found_doraq_e_int16_grouped_convolution_rounding", "doraq-e"},
    {"found_doraq_e_convolution_output_read_by_relu", "doraq-e"},
    {"found_velna2_int32_slice_of_convolution", "velna2"},
    {"found_velna2_int32_scaled_product_of_convolution", "velna2"},
    {"found_velna_int32_padding_after_convolution", "velna"},
    {"found_velna2_int32_transpose_of_convolution", "velna2"},
    {"found_velna2_int32_channel_slice_of_convolution", "velna2"},
    {"found_doraq_e_int16_max_pooling_of_width_maximum", "doraq-e"},
    {"found_doraq_global_max_of_deconvolution_beside_conversion", "doraq"},
    {"found_velna2_concats_beside_upsampled_product", "velna2"},
    {"found_velna2_int32_convolution_channel_slice", "velna2"},
    {"found_velna2_convolution_output_joined_with_input", "velna2"},
    {"found_velna2_maxpool_3x1_padded_height", "velna2"},
    {"found_velna_flat_product_of_reshape", "velna"},
    {"found_velna2_unit_max_pooling_of_scaled_convolution_read_by_max", "velna2"},
    {"found_velna2_rounding_sconv_output_read_by_max_with_input", "velna2"},
    {"found_doraq_e_subtraction_of_coarser_pixel_operand", "doraq-e"},
    {"found_doraq_k317_03_subtraction_of_coarser_pixel_operand", "doraq-k317-03"},
    {"found_velna_int32_minimum_of_strided_convolution", "velna"},
    {"found_velna2_int32_scalar_addend_of_convolution", "velna2"},
    {"found_doraq_max_pooling_of_strided_slice_of_fully_connected", "doraq"},
    {"found_velna2_reduce_max_of_padding_beside_split_of_flat_reshape", "velna2"},
    {"found_velna2_global_average_of_pooled_product_of_one_column_map", "velna2"},
    {"found_velna2_transpose_of_reshaped_pixel_beside_global_max", "velna2"},
    {"found_doraq_e_depthwise_5x5_of_product", "doraq-e"},
    {"found_doraq_k317_03_outputs_beside_upsampled_concat", "doraq-k317-03"},
    {"found_doraq_e_depthwise_beside_padded_slice_of_int16_input", "doraq-e"},
    {"found_velna2_reshape_of_one_pixel_convolution_output", "velna2"},
    {"found_doraq_k317_03_int16_width_maximum_of_136_channels", "doraq-k317-03"},
    {"found_doraq_min_of_one_tensor_twice", "doraq"},
    {"found_velna_upsample_joined_in_width_off_its_block", "velna"},
    {"found_velna2_deconvolution_last_columns_beside_int32_convolution", "velna2"},
    {"found_doraq_k317_03_upsampled_subtraction_of_pixel_operand", "doraq-k317-03"},
};

// ---- The known faults ----

constexpr char kFirstGeneration[] =
    "First generation: every valid model compiles at every level, runs on the simulator and gives its layers' values";
constexpr char kSecondGeneration[] =
    "Second generation: every valid model compiles at every level, runs on the simulator and gives its layers' "
    "values";
constexpr char kUnsupported[] = "unsupported";

bool IsFirstGeneration(const std::string& march) { return march == "velna" || march == "velna2"; }

// The levels every road is compiled at: qxdk-cc's -O0 to -O3.
constexpr int kLevels[] = {0, 1, 2, 3};

std::string LevelOption(int level) { return "-O" + std::to_string(level); }

// "<model> <march>" (every level) or "<model> <march> -O<level>" (that level alone) -> what follows
// the colon: an issue title, or "unsupported" and its reason.
using KnownFaults = std::map<std::string, std::string>;

KnownFaults ReadKnownFaults(std::string& errors) {
  const std::string path = std::string(QXDK_SOURCE_DIR) + "/python/tests/data/whole_road_known_faults.txt";
  std::ifstream in(path);
  if (!in) errors += "cannot read " + path + "\n";
  KnownFaults faults;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const size_t colon = line.find(": ");
    std::istringstream key_words(line.substr(0, colon));
    std::string model, march, level, extra;
    key_words >> model >> march >> level;
    const bool known_level = level.empty() || std::any_of(std::begin(kLevels), std::end(kLevels),
                                                          [&](int l) { return level == LevelOption(l); });
    if (colon == std::string::npos || model.empty() || march.empty() || !known_level || (key_words >> extra)) {
      errors += where + "not \"<model> <march>: <owner>\" or \"<model> <march> -O<0..3>: <owner>\"\n";
      continue;
    }
    const std::string owner = line.substr(colon + 2);
    const bool unsupported = owner.rfind(kUnsupported, 0) == 0;
    const char* title = IsFirstGeneration(march) ? kFirstGeneration : kSecondGeneration;
    if (!unsupported && owner != title) errors += where + "the owner of a " + march + " road is \"" + title + "\"\n";
    const std::string road = model + " " + march;
    // A road is listed for every level or level by level, never both ways.
    const bool other_form = level.empty()
                                ? std::any_of(std::begin(kLevels), std::end(kLevels),
                                              [&](int l) { return faults.count(road + " " + LevelOption(l)); })
                                : faults.count(road) != 0;
    if (other_form) {
      errors += where + "listed both for every level and for one\n";
    } else if (!faults.emplace(level.empty() ? road : road + " " + level, owner).second) {
      errors += where + "listed twice\n";
    }
  }
  return faults;
}

const KnownFaults& Faults() {
  static std::string errors;
  static const KnownFaults faults = ReadKnownFaults(errors);
  EXPECT_EQ(errors, "");
  return faults;
}

// ---- The test ----

// A row on one march, or a found model, at one level.
struct Case {
  const Row* row;
  const FoundModel* found;
  std::string march;
  int level;

  std::string Name() const { return row != nullptr ? row->name : found->name; }
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const int level : kLevels) {
    for (const Row& row : kRows) {
      for (const char* march : kMarches) cases.push_back({&row, nullptr, march, level});
    }
    for (const FoundModel& found : kFound) cases.push_back({nullptr, &found, found.march, level});
  }
  return cases;
}

// The row's model for `march`, built, initialised and saved in a child process and read back. The
// child inherits the parent's random engines, which the tests run before in the same process have
// drawn from: restarted, they give the row the parameters of a fresh process, so its model and its
// outcome depend on the row alone.
qxdk::whole_road::LayerList BuildModel(const Row& row, const std::string& march, const std::string& path) {
  const qxdk::ChildResult built = qxdk::RunInChild(
      [&] {
        RestartRandomEngines();
        CleanUpContext();
        SetSQuantiScope(row.scaled);
        Model model(row.build());
        if (row.init_param) model.InitParam(march, "rand");
        model.SerializeToFile(path);
      },
      60);
  EXPECT_EQ(built.exit_code, 0) << row.name << ": the model was not built\n" << built.output;
  qxdk::whole_road::LayerList layers;
  if (built.exit_code == 0) qxdk::qxir::LoadQxirModelFile(path, layers);
  return layers;
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.Name() << " on " << c.march << " at " << LevelOption(c.level);
}

// The outcome the known faults list for the road of `name` on `march` at `level`: its values when
// it is not listed, the refusal of a model for which an unsupported line is listed, and any other
// outcome but the values and a missing evaluation for a listed fault.
void ExpectListedOutcome(const std::string& name, const std::string& march, int level,
                         const qxdk::whole_road::Result& result) {
  const std::string road_key = name + " " + march;
  const std::string key = road_key + " " + LevelOption(level);
  auto known = Faults().find(key);
  const bool every_level = known == Faults().end();
  if (every_level) known = Faults().find(road_key);
  if (known == Faults().end()) {
    EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame)
        << key << " is no known fault: " << result.outcome << "\n"
        << result.report;
  } else if (known->second.rfind(kUnsupported, 0) == 0) {
    EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported)
        << key << " is listed as unsupported (" << known->second << ")\n"
        << result.report;
  } else {
    EXPECT_NE(result.outcome, qxdk::whole_road::Outcome::kSame)
        << key << " gives its layers' values now: take "
        << (every_level ? "its line out of the known faults, or list the levels at which it still does not"
                        : "its line out of the known faults");
    EXPECT_NE(result.outcome, qxdk::whole_road::Outcome::kNotEvaluated) << key << "\n" << result.report;
  }
}

class WholeRoad : public ::testing::TestWithParam<Case> {};

// The road of `row`'s model `layers` on `march` at `level`, with the row's options and inputs.
qxdk::whole_road::Road RowRoad(const Row& row, const std::string& march, int level,
                               qxdk::whole_road::LayerList layers) {
  qxdk::whole_road::Road road(row.name, std::move(layers), march);
  road.options = {LevelOption(level), "-j", row.jobs};
  if (row.nhwc_input) road.options.insert(road.options.end(), {"--input-layout", "NHWC"});
  if (row.nhwc_output) road.options.insert(road.options.end(), {"--output-layout", "NHWC"});
  road.input_low = row.input_range.low;
  road.input_high = row.input_range.high;
  for (const auto& [name, ints] : row.given) {
    for (const std::shared_ptr<qxdk::qxir::Tensor>& input : qxdk::reference::ModelInputs(road.layers)) {
      if (input->name != name) continue;
      qxdk::qxir::Tensor values = *input;
      // Given values are of int8 or int16 inputs, or of float32 inputs (each integer a quarter of
      // the value), stored little-endian as the host holds them.
      const bool floats = input->element_type == qxdk::qxir::Tensor::F32;
      const std::size_t bytes = floats ? 4 : input->element_type == qxdk::qxir::Tensor::INT16 ? 2 : 1;
      values.data.assign(ints.size() * bytes, 0);
      for (std::size_t i = 0; i < ints.size(); ++i) {
        std::uint32_t v = static_cast<std::uint16_t>(ints[i]);
        if (floats) {
          const float quarter = static_cast<float>(ints[i]) / 4.0f;
          std::memcpy(&v, &quarter, sizeof v);
        }
        for (std::size_t b = 0; b < bytes; ++b) values.data[i * bytes + b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
      road.inputs.insert_or_assign(name, std::move(values));
    }
  }
  return road;
}

TEST_P(WholeRoad, GivesTheLayersValues) {
  const Case& c = GetParam();
  qxdk::ScopedTempDir dir;
  if (c.row != nullptr) {
    qxdk::whole_road::LayerList layers = BuildModel(*c.row, c.march, dir.File("model.qxir"));
    if (layers.empty()) return;
    const qxdk::whole_road::Road road = RowRoad(*c.row, c.march, c.level, std::move(layers));
    ExpectListedOutcome(c.Name(), c.march, c.level, qxdk::whole_road::RunRoad(road, dir.path()));
    return;
  }
  qxdk::whole_road::LayerList layers;
  qxdk::qxir::LoadQxirModelFile(
      std::string(QXDK_SOURCE_DIR) + "/python/tests/data/whole_road/" + c.found->name + ".qxir", layers);
  qxdk::whole_road::Road road(c.Name(), std::move(layers), c.march);
  road.options = {"--skip-check", LevelOption(c.level), "-j", "1"};
  ExpectListedOutcome(c.Name(), c.march, c.level, qxdk::whole_road::RunRoad(road, dir.path()));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.row != nullptr ? info.param.Name() + "_" + info.param.march : info.param.Name();
  name += "_O" + std::to_string(info.param.level);
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WholeRoad, ::testing::ValuesIn(AllCases()), CaseName);

// A plain global average multiplies each window sum by trunc(2^shift / (H x W)), which at the
// builder's shift 9 is 0 from a 23 x 23 map up: every output would be 0. Such a layer is refused
// by its name on every march (by the model check on the second generation, by the compile's
// legality checks on the first), and a shift that keeps the multiplier above 0 is compiled.
TEST(WholeRoadGlobalAverage, ZeroMultiplierIsRefusedByNameOnEveryMarch) {
  struct Bound {
    Row row;
    const char* refusal;  // null: the road gives its values
  };
  const Bound kBounds[] = {
      {{"global_avgpool_22x22_shift9", false, GlobalAverage<22, 22, 9>}, nullptr},
      {{"global_avgpool_23x23_shift9", false, GlobalAverage<23, 23, 9>},
       "a global average pooling over 23 x 23 positions at result right shift 9 is not supported: its average "
       "multiplier trunc(2^9 / (23 x 23)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
       "up), so every output would be 0; a result right shift of at least 10 keeps it above 0"},
      {{"global_avgpool_64x64_shift9", false, GlobalAverage<64, 64, 9>},
       "a global average pooling over 64 x 64 positions at result right shift 9 is not supported: its average "
       "multiplier trunc(2^9 / (64 x 64)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
       "up), so every output would be 0; a result right shift of at least 12 keeps it above 0"},
      {{"global_avgpool_64x64_shift12", false, GlobalAverage<64, 64, 12>}, nullptr},
  };
  qxdk::ScopedTempDir dir;
  for (const Bound& b : kBounds) {
    for (const char* march : kMarches) {
      const std::string name = std::string(b.row.name) + " on " + march;
      qxdk::whole_road::LayerList layers = BuildModel(b.row, march, dir.File(b.row.name + std::string(".qxir")));
      if (layers.empty()) continue;
      qxdk::whole_road::Road road(b.row.name, std::move(layers), march);
      road.options = {"-O0", "-j", "1", "--input-layout", "NHWC"};
      const qxdk::whole_road::Result result = qxdk::whole_road::RunRoad(road, dir.path());
      if (b.refusal == nullptr) {
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
        continue;
      }
      EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
      // The model check lists the layer's findings under its name; the compile names it in its line.
      const std::string by_check = std::string("Layer gap\n\t") + b.refusal;
      const std::string by_compile = std::string("unsupported model: layer \"gap\": ") + b.refusal;
      EXPECT_TRUE(result.report.find(by_check) != std::string::npos ||
                  result.report.find(by_compile) != std::string::npos)
          << name << "\n"
          << result.report;
    }
  }
}

// The first generation runs every matrix product as a 1x1 convolution that reads a row of A as
// its input channels, at most 2048 of them: a fully connected layer of 2048 inputs gives its
// values, and a product of longer rows, in each form of its operands, is refused by name where the
// compile once ended in an internal error.
TEST(WholeRoadMatrixProduct, RowsOfMoreThan2048ValuesAreRefusedByNameOnTheFirstGeneration) {
  struct Form {
    Row row;
    const char* layer;
    const char* refused_length;  // the row length the refusal names; null: the road gives its values
  };
  const Form kForms[] = {
      {{"fully_connected_2048_inputs", false,
        [] {
          return Names{CreateGemmLayer({In("x", {1, 1, 1, 2048})}, "fc", 1, 0, false, false, false, true, {1, 1, 1, 16},
                                       "int8", "fc")};
        }},
       "fc",
       nullptr},
      {{"fully_connected_2049_inputs", false,
        [] {
          return Names{CreateGemmLayer({In("x", {1, 1, 1, 2049})}, "fc", 1, 0, false, false, false, true, {1, 1, 1, 16},
                                       "int8", "fc")};
        }},
       "fc",
       "2049"},
      {{"fully_connected_transposed_3000_inputs_int32", false,
        [] {
          return Names{CreateGemmLayer({In("x", {1, 1, 7, 3000})}, "fc", 1, 0, false, true, false, true, {1, 1, 7, 16},
                                       "int32", "fc")};
        }},
       "fc",
       "3000"},
      {{"gemm_literal_first_2049", false,
        [] {
          return Names{CreateGemmLayer({In("b", {1, 1, 2049, 8})}, "gemm", 1, 0, false, false, true, false,
                                       {1, 1, 4, 8}, "int8", "gemm")};
        }},
       "gemm",
       "2049"},
      {{"gemm_two_features_2049", false,
        [] {
          return Names{CreateGemmLayer({In("a", {1, 1, 4, 2049}), In("b", {1, 1, 8, 2049})}, "gemm", 1, 0, false, true,
                                       false, false, {1, 1, 4, 8}, "int8", "gemm")};
        }},
       "gemm",
       "2049"},
  };
  qxdk::ScopedTempDir dir;
  for (const Form& f : kForms) {
    for (const char* march : {"velna", "velna2"}) {
      const std::string name = std::string(f.row.name) + " on " + march;
      qxdk::whole_road::LayerList layers = BuildModel(f.row, march, dir.File(f.row.name + std::string(".qxir")));
      if (layers.empty()) continue;
      qxdk::whole_road::Road road(f.row.name, std::move(layers), march);
      road.options = {"-j", "1", "--input-layout", "NHWC"};
      const std::vector<qxdk::whole_road::Result> results =
          qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, dir.path());
      for (const qxdk::whole_road::Result& result : results) {
        if (f.refused_length == nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
          continue;
        }
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
        const std::string refusal = std::string("unsupported model: layer \"") + f.layer +
                                    "\": a matrix multiplication of rows of " + f.refused_length +
                                    " values is not supported on the first generation, which multiplies matrices "
                                    "as a 1x1 convolution of at most 2048 input channels";
        EXPECT_NE(result.report.find(refusal), std::string::npos) << name << "\n" << result.report;
      }
    }
  }
}

// The first generation moves the parts of a split along C onto channel blocks by a 1x1 convolution
// that reads every channel of the whole, at most 2048 of them: a whole of 2048 channels split at
// channel 189 gives its values, and one of more is refused by name by qxdk-cc and qxdk-model-check
// alike, where both once ended in an internal error past 65,535 channels (the convolution's weight
// of more values than 32 bits count). A split at blocks needs no such convolution and gives its
// values past 2048 channels.
TEST(WholeRoadSplitChannels, PartsOffTheirBlocksOfMoreThan2048ChannelsAreRefusedByNameOnTheFirstGeneration) {
  struct Form {
    Row row;
    const char* refused_channels;  // the channel count the refusal names; null: the road gives its values
  };
  const Form kForms[] = {
      {{"split_2048_channels_from_189", false,
        [] {
          return CreateSplitLayer(In("x", {1, 1, 2, 2048}), "split", 3, 2, {189, 1859}, "int8", "part");
        }},
       nullptr},
      {{"split_2049_channels_from_189", false,
        [] {
          return CreateSplitLayer(In("x", {1, 1, 2, 2049}), "split", 3, 2, {189, 1860}, "int8", "part");
        }},
       "2049"},
      {{"split_5000_channels_from_4001", false,
        [] {
          return CreateSplitLayer(In("x", {1, 1, 1, 5000}), "split", 3, 2, {4001, 999}, "int8", "part");
        }},
       "5000"},
      {{"split_4096_channels_at_blocks", false,
        [] {
          return CreateSplitLayer(In("x", {1, 1, 2, 4096}), "split", 3, 2, {192, 3904}, "int8", "part");
        }},
       nullptr},
  };
  qxdk::ScopedTempDir dir;
  for (const Form& f : kForms) {
    for (const char* march : {"velna", "velna2"}) {
      const std::string name = std::string(f.row.name) + " on " + march;
      const std::string path = dir.File(f.row.name + std::string("_") + march + ".qxir");
      qxdk::whole_road::LayerList layers = BuildModel(f.row, march, path);
      if (layers.empty()) continue;
      const std::string refusal =
          f.refused_channels == nullptr
              ? std::string()
              : std::string("unsupported model: layer \"split\": a split along C of the ") + f.refused_channels +
                    " channels of \"x\" into parts that do not all start on a block of 4 channels is not supported "
                    "on the first generation, which moves the parts onto blocks by a 1x1 convolution of at most 2048 "
                    "input channels";
      // The model check compiles a first-generation model once its layers pass.
      const qxdk::ChildResult checked =
          qxdk::RunMainInChild([](int argc, char** argv) { return qxdk::ModelCheckMain(argc, argv); },
                               {"qxdk-model-check", "-f", "qxir", "-m", path, "--march", march});
      if (f.refused_channels == nullptr) {
        EXPECT_EQ(checked.exit_code, 0) << name << "\n" << checked.output;
      } else {
        EXPECT_EQ(checked.exit_code, 1) << name << "\n" << checked.output;
        EXPECT_NE(checked.output.find(refusal), std::string::npos) << name << "\n" << checked.output;
      }
      qxdk::whole_road::Road road(f.row.name, std::move(layers), march);
      road.options = {"-j", "1", "--input-layout", "NHWC"};
      const std::vector<qxdk::whole_road::Result> results =
          qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, dir.path());
      for (const qxdk::whole_road::Result& result : results) {
        if (f.refused_channels == nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
          continue;
        }
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
        EXPECT_NE(result.report.find(refusal), std::string::npos) << name << "\n" << result.report;
      }
    }
  }
}

// No step of the second generation's normalisation scales or offsets by channel: a LayerNorm with
// gamma_ or beta_ is refused by name, where the packed model once silently computed without them.
// The reference refuses them too, so the road is compiled without an evaluation.
TEST(WholeRoadLayerNorm, GammaAndBetaAreRefusedByNameOnTheSecondGeneration) {
  struct Form {
    Row row;
    const char* refusal;  // null: the road gives its values
  };
  const Form kForms[] = {
      {{"layer_norm_identity_lists", false,
        [] {
          return Names{LayerNorm(false, qxdk::qxir::round_mode_t::UNSET, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0})};
        }},
       nullptr},
      {{"layer_norm_gamma_beta", false,
        [] {
          return Names{LayerNorm(false, qxdk::qxir::round_mode_t::UNSET, {2, 2, 2, 2, 2}, {0, 1, 0, 1, 0})};
        }},
       "unsupported model: layer \"norm\": a gamma_ other than 1 or a beta_, gamma_shift_ or beta_shift_ other than "
       "0, which the normalisation's steps do not apply"},
  };
  qxdk::ScopedTempDir dir;
  for (const Form& f : kForms) {
    for (const char* march : {"doraq", "doraq-e", "doraq-k317-03"}) {
      const std::string name = std::string(f.row.name) + " on " + march;
      qxdk::whole_road::LayerList layers = BuildModel(f.row, march, dir.File(f.row.name + std::string(".qxir")));
      if (layers.empty()) continue;
      qxdk::whole_road::Road road(f.row.name, std::move(layers), march);
      road.options = {"-j", "1", "--input-layout", "NHWC"};
      const qxdk::whole_road::Result result = qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}}, dir.path()).at(0);
      if (f.refusal == nullptr) {
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
        continue;
      }
      EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
      EXPECT_NE(result.report.find(f.refusal), std::string::npos) << name << "\n" << result.report;
    }
  }
}

// Forms the support page's readers ask about first, through the model check and the compile road
// (not --skip-check): each gives its values at -O0 and -O3 on its marches, or is refused there by
// its rule, named from the refusal as the page names it.
TEST(WholeRoadClaims, EachFormGivesItsValuesOrIsRefusedByItsRule) {
  struct Claim {
    Row row;
    std::vector<const char*> marches;
    const char* kind;
    const char* rule;  // null: the road gives its values
  };
  const std::vector<const char*> every(std::begin(kMarches), std::end(kMarches));
  const std::vector<Claim> kClaims = {
      {{"claim_conv3x3_s1", false,
        [] { return Names{Conv(In("x", kMap), "conv", {.filters = 6, .kernel = 3, .pad = 1})}; }},
       every,
       "convolution",
       nullptr},
      {{"claim_depthwise3x3_s2", false,
        [] {
          return Names{
              Conv(In("x", {1, 9, 11, 16}), "conv", {.filters = 16, .kernel = 3, .stride = 2, .pad = 1, .groups = 16})};
        }},
       {"velna2"},
       "convolution",
       nullptr},
      {{"claim_conv11x11", false,
        [] {
          return Names{Conv(In("x", {1, 15, 17, 4}), "conv", {.filters = 4, .kernel = 11})};
        }},
       {"velna2"},
       "convolution",
       "FirstGenerationKernelAbove7"},
      {{"claim_mean_int16_14_columns", false,
        [] {
          return Names{CreateMeanLayer(In("x", {1, 3, 14, 5}, "int16"), "mean", 2, "int8", "mean")};
        }},
       {"doraq-e"},
       "mean",
       "SecondGenerationInt16MeanPowerOfTwo"},
      {{"claim_min_full_constant", false,
        [] {
          return Names{CreateElementwiseMin({In("x", kMap), Constant("six", kMap, 6)}, "min", "min")};
        }},
       every,
       "elementwise max and min",
       nullptr},
      // The first generation computes a minimum as 1x1 convolutions, which read 8-bit features.
      {{"claim_min_int32_conv_and_input", false,
        [] {
          const std::string y = Conv(In("x", kMap), "conv", {.filters = 5, .kernel = 3, .pad = 1, .type = "int32"});
          return Names{CreateElementwiseMin({y, In("b", kMap, "int32")}, "min", "min")};
        }},
       {"velna", "velna2"},
       "elementwise max and min",
       "FirstGenerationMinMaxInt32"},
      // The first generation adds a constant of one element widened to the map's channels, of
      // int8 or int16 values: its elementwise unit and CPU multiply-add read no int32 operand.
      {{"claim_add_int16_scalar_constant", false,
        [] {
          return Names{
              CreateElementwiseAdd(In("x", kMap), ScalarConstant("c", "int16", 5), "add", false, "int8", "add")};
        }},
       {"velna", "velna2"},
       "elementwise arithmetic",
       nullptr},
      {{"claim_add_int32_scalar_constant", false,
        [] {
          return Names{
              CreateElementwiseAdd(In("x", kMap), ScalarConstant("c", "int32", 5), "add", false, "int8", "add")};
        }},
       {"velna", "velna2"},
       "elementwise arithmetic",
       "FirstGenerationElementwiseInputTypes"},
      // Nor an int32 operand of any other form, of a subtraction, of a multiplication or of a
      // scale-quantised sum: the legality checks refuse each before the lowering reads its values.
      {{"claim_add_int32_channel_constant", false,
        [] {
          return Names{CreateElementwiseAdd(In("x", kMap),
                                            CreateTensor("c", {1, 1, 1, 5}, "int32", {7, 7, 7, 7, 7}, {4}, {}), "add",
                                            false, "int8", "add")};
        }},
       {"velna", "velna2"},
       "elementwise arithmetic",
       "FirstGenerationElementwiseInputTypes"},
      {{"claim_sub_int32_map", false,
        [] { return Names{CreateElementwiseSub(In("a", kMap), In("b", kMap, "int32"), "sub", false, "int8", "sub")}; }},
       {"velna", "velna2"},
       "elementwise arithmetic",
       "FirstGenerationElementwiseInputTypes"},
      {{"claim_mul_int32_map_first", false,
        [] { return Names{CreateElementwiseMul(In("a", kMap, "int32"), In("b", kMap), "mul", false, "int8", "mul")}; }},
       {"velna", "velna2"},
       "elementwise arithmetic",
       "FirstGenerationElementwiseInputTypes"},
      {{"claim_sadd_int32_map", true,
        [] {
          return Names{CreateElementwiseAdd(ScaledIn("a", kMap), CreateTensor("b", kMap, "int32", {}, {0}, {0.0625f}),
                                            "add", true, "int8", "add")};
        }},
       {"velna2"},
       "scaled addition",
       "FirstGenerationElementwiseInputTypes"},
      // The first generation computes a mean with convolutions that read 8-bit features, on every
      // axis, and apply no output scale to an int32 output.
      {{"claim_mean_height_of_int32", false,
        [] { return Names{CreateMeanLayer(In("x", kMap, "int32"), "mean", 1, "int32", "mean")}; }},
       {"velna", "velna2"},
       "mean",
       "FirstGenerationMeanInt32"},
      {{"claim_mean_width_into_int32", false,
        [] { return Names{CreateMeanLayer(In("x", kMap), "mean", 2, "int32", "mean")}; }},
       {"velna"},
       "mean",
       "FirstGenerationMeanInt32"},
      // velna2's post-process applies no output scale to a convolution's int32 output, a
      // scale-quantised mean's record included.
      {{"claim_scaled_mean_channels_into_int32", true,
        [] { return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 3, "int32", "mean", {1}, {20000}, {3})}; }},
       {"velna2"},
       "scaled mean",
       "FirstGenerationMeanInt32"},
      {{"claim_reshape_reinterpret_int32_conv_into_a_row", false,
        [] {
          const std::string y = Conv(In("x", {1, 5, 5, 8}), "conv", {.filters = 8, .kernel = 1, .type = "int32"});
          return Names{CreateReshapeLayer(y, "reshape", "nhwc_reinterpret_cast", {1, 1, 25, 8}, "reshape", {1, 1})};
        }},
       {"velna", "velna2"},
       "reshape",
       "FirstGenerationThirtyTwoBitReinterpretation"},
      // The second generation's model check takes int8 and int16 inputs of a maximum or minimum.
      {{"claim_min_int32_inputs", false,
        [] {
          return Names{CreateElementwiseMin({In("a", kMap, "int32"), In("b", kMap, "int32")}, "min", "min")};
        }},
       {"doraq"},
       "elementwise max and min",
       "SecondGenerationCheckedElementType"},
      {{"claim_max_int16_inputs", false,
        [] {
          return Names{CreateElementwiseMax({In("a", kMap, "int16"), In("b", kMap, "int16")}, "max", "max")};
        }},
       {"velna"},
       "elementwise max and min",
       "FirstGenerationMinMaxInt16"},
      {{"claim_softmax_tables", true, [] { return Names{SoftmaxWithTables(ScaledIn("x", kMap), false)}; }},
       {"doraq"},
       "softmax with tables",
       nullptr},
      // The second generation's softmax takes its exponent and reciprocal tables as inputs: one
      // without them is refused by the model check's count of inputs.
      {{"claim_softmax", false, [] { return Names{FirstGenerationSoftmax(true, false, {})}; }},
       {"doraq"},
       "softmax",
       "CheckedInputOutputCount"},
  };
  qxdk::ScopedTempDir dir;
  for (const Claim& c : kClaims) {
    for (const char* march : c.marches) {
      qxdk::whole_road::LayerList layers = BuildModel(c.row, march, dir.File(c.row.name + std::string(".qxir")));
      if (layers.empty()) continue;
      qxdk::whole_road::Road road(c.row.name, std::move(layers), march);
      road.options = {"-j", "1", "--input-layout", "NHWC"};
      const std::vector<std::vector<std::string>> levels = c.rule == nullptr
                                                               ? std::vector<std::vector<std::string>>{{"-O0"}, {"-O3"}}
                                                               : std::vector<std::vector<std::string>>{{"-O0"}};
      const std::vector<qxdk::whole_road::Result> results = qxdk::whole_road::RunRoadAtLevels(road, levels, dir.path());
      ASSERT_EQ(results.size(), levels.size());
      for (std::size_t l = 0; l < levels.size(); ++l) {
        const std::string name = std::string(c.row.name) + " on " + march + " at " + levels[l].front();
        const qxdk::whole_road::Result& result = results[l];
        if (c.rule == nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
          continue;
        }
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
        const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(result.report, c.kind);
        EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), c.rule) << name << "\n"
                                                                                              << result.report;
      }
    }
  }
}

// A scale-quantised convolution (with `fully_connected`, a fully connected layer) into `type`,
// its record given: into int32 its reference takes the accumulator shifted by the output shift
// alone, without the scale stage.
std::string SConvInto(const std::string& type, bool fully_connected, bool rounding) {
  const std::string y =
      fully_connected ? CreateSLinear(ScaledIn("x", {1, 1, 1, 12}), "conv", 6, true, false, "null", type, "conv_out",
                                      "conv_weight", {}, "conv_bias", {}, rounding, {0}, {0}, {20000}, {3}, {}, {})
                      : CreateSConvolutionLayer(ScaledIn("x", kMap), "conv", 6, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true,
                                                false, "null", type, "conv_out", "conv_weight", {}, "conv_bias", {},
                                                rounding, {0}, {0}, {20000}, {3}, {}, {});
  GiveParameters("conv", (fully_connected ? 12 : 5 * 3 * 3) * 6, 6);
  SetTensorScale(Reshifted(y, 0), {0.0625f});
  return y;
}

// A scale-quantised global average of an h x w map of 5 channels into `type`, with the record
// `scale`, `accu` and `out` (an empty scale and accumulator shift: no scale stage).
std::string SGlobalAverageInto(const std::string& type, std::uint32_t h, std::uint32_t w, bool rounding,
                               const std::vector<std::int32_t>& scale, const std::vector<std::int8_t>& accu,
                               const std::vector<std::int8_t>& out) {
  const std::string y = CreateGlobalAvgPoolingLayer(
      ScaledIn("x", {1, static_cast<std::int32_t>(h), static_cast<std::int32_t>(w), 5}), "gap", rounding, type, "gap");
  auto& pool = static_cast<qxir::SGlobalAvgPoolingLayer&>(*LookupLayerByName("gap"));
  pool.output_scale = scale;
  pool.accu_right_shift = accu;
  pool.output_right_shift = out;
  return Reshifted(y, 0);
}

// Every scale-quantised kind writing int32 or int16 on velna2, at -O0 and -O3: it gives the values
// its record defines, or is refused by the rule that names why. A convolution, a fully connected
// layer and a matrix product into int32 take no scale stage; a global average does, which velna2's
// int32 sum does not apply.
TEST(WholeRoadScaledWideOutputs, EachKindOnVelna2GivesItsValuesOrIsRefusedByItsRule) {
  struct Case {
    Row row;
    const char* kind;
    const char* rule;  // null: the road gives its values
  };
  const std::vector<Case> kCases = {
      {{"swide_conv_int32", true, [] { return Names{SConvInto("int32", false, false)}; }, false},
       "scaled convolution",
       nullptr},
      {{"swide_conv_int32_rounding", true, [] { return Names{SConvInto("int32", false, true)}; }, false},
       "scaled convolution",
       nullptr},
      {{"swide_conv_int16", true, [] { return Names{SConvInto("int16", false, false)}; }, false},
       "scaled convolution",
       "ConvOutputType"},
      {{"swide_fc_int32", true, [] { return Names{SConvInto("int32", true, false)}; }, false},
       "fully connected",
       nullptr},
      {{"swide_fc_int16", true, [] { return Names{SConvInto("int16", true, false)}; }, false},
       "fully connected",
       "ConvOutputType"},
      {{"swide_gemm_int32", true,
        [] {
          return Names{CreateSGemmLayer({ScaledIn("a", {1, 1, 7, 9}), ScaledIn("b", {1, 1, 9, 5})}, "gemm", 1, 0, false,
                                        false, false, false, {1, 1, 7, 5}, "int32", {20000}, {0}, {3}, false, "gemm")};
        }},
       "scaled matrix multiplication",
       nullptr},
      {{"swide_add_int32", true,
        [] {
          return Names{CreateElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", true, "int32", "add")};
        }},
       "scaled addition",
       "FirstGenerationNoLayoutForm"},
      {{"swide_add_int16", true,
        [] {
          return Names{CreateElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), "add", true, "int16", "add")};
        }},
       "scaled addition",
       "FirstGenerationNoLayoutForm"},
      {{"swide_mul_int32", true,
        [] {
          return Names{CreateElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), "mul", true, "int32", "mul")};
        }},
       "scaled multiplication",
       "FirstGenerationInt32Elementwise"},
      {{"swide_mul_int16", true,
        [] {
          return Names{CreateElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), "mul", true, "int16", "mul")};
        }},
       "scaled multiplication",
       "FirstGenerationNoLayoutForm"},
      {{"swide_window_average_int32", true,
        [] {
          return Names{CreateSAvgPoolingLayer(ScaledIn("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false,
                                              "int32", "pool", {1}, {20000}, {3})};
        },
        false},
       "scaled average pooling",
       "FirstGenerationPoolingInt8Only"},
      {{"swide_window_average_int16", true,
        [] {
          return Names{CreateSAvgPoolingLayer(ScaledIn("x", kMap), "pool", {2, 2}, {2, 2}, {0, 0}, false, false,
                                              "int16", "pool", {1}, {20000}, {3})};
        },
        false},
       "scaled average pooling",
       "FirstGenerationPoolingInt8Only"},
      // The sum shifted right and truncated is the one record velna2 writes into int32.
      {{"swide_global_average_int32_shift", true,
        [] { return Names{SGlobalAverageInto("int32", 5, 6, false, {}, {}, {3})}; }, false},
       "scaled global average pooling",
       nullptr},
      {{"swide_global_average_int32_7x7_shift", true,
        [] { return Names{SGlobalAverageInto("int32", 7, 7, false, {}, {}, {2})}; }, false},
       "scaled global average pooling",
       nullptr},
      // Once gave the bare sum shifted (-35 for -342500): no output scale was applied.
      {{"swide_global_average_int32_scale", true,
        [] { return Names{SGlobalAverageInto("int32", 5, 6, false, {20000}, {1}, {3})}; }, false},
       "scaled global average pooling",
       "FirstGenerationScaledInt32GlobalAverage"},
      {{"swide_global_average_int32_7x7_scales_by_channel", true,
        [] {
          return Names{SGlobalAverageInto("int32", 7, 7, true, {20000, 15000, 30000, 9000, 25000}, {1, 2, 0, 3, 1},
                                          {2, 1, 3, 0, 2})};
        },
        false},
       "scaled global average pooling",
       "FirstGenerationScaledInt32GlobalAverage"},
      // Once truncated where the record rounds (-35 for -34).
      {{"swide_global_average_int32_rounding_shift", true,
        [] { return Names{SGlobalAverageInto("int32", 5, 6, true, {}, {}, {3})}; }, false},
       "scaled global average pooling",
       "FirstGenerationScaledInt32GlobalAverage"},
      {{"swide_global_average_int32_9_columns", true,
        [] { return Names{SGlobalAverageInto("int32", 7, 9, false, {}, {}, {0})}; }, false},
       "scaled global average pooling",
       "FirstGenerationInt32GlobalAverageAbove7"},
      {{"swide_global_average_int16", true,
        [] { return Names{SGlobalAverageInto("int16", 5, 6, false, {20000}, {1}, {3})}; }, false},
       "scaled global average pooling",
       "FirstGenerationInt16GlobalAverage"},
      {{"swide_mean_channels_int32", true,
        [] { return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 3, "int32", "mean", {1}, {20000}, {3})}; }},
       "scaled mean",
       "FirstGenerationMeanInt32"},
      {{"swide_mean_channels_int16", true,
        [] { return Names{CreateSMeanLayer(ScaledIn("x", kMap), "mean", 3, "int16", "mean", {1}, {20000}, {3})}; }},
       "scaled mean",
       "FirstGenerationSixteenBitMaps"},
  };
  qxdk::ScopedTempDir dir;
  for (const Case& c : kCases) {
    qxdk::whole_road::LayerList layers = BuildModel(c.row, "velna2", dir.File(c.row.name + std::string(".qxir")));
    if (layers.empty()) continue;
    qxdk::whole_road::Road road(c.row.name, std::move(layers), "velna2");
    road.options = {"-j", "1", "--input-layout", "NHWC"};
    const std::vector<std::vector<std::string>> levels = {{"-O0"}, {"-O3"}};
    const std::vector<qxdk::whole_road::Result> results = qxdk::whole_road::RunRoadAtLevels(road, levels, dir.path());
    ASSERT_EQ(results.size(), levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const std::string name = std::string(c.row.name) + " on velna2 at " + levels[l].front();
      const qxdk::whole_road::Result& result = results[l];
      if (c.rule == nullptr) {
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
        continue;
      }
      EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
      const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(result.report, c.kind);
      EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), c.rule) << name << "\n"
                                                                                            << result.report;
    }
  }
}

// The record of a scale-quantised convolution or fully connected layer: its accumulator shift,
// bias shift, output scale and output shift.
struct SRecord {
  std::vector<std::int32_t> accu, bias, scale, out;
};
const SRecord kFullRecord = {{0}, {0}, {20000}, {3}};

// A scale-quantised convolution of a 7 x 9 map (with `fully_connected`, a fully connected layer of
// 12 inputs) of 6 filters into `type` with record `r` (and `rounding`), whose output the model gives no shift (the
// module's own output tensor): its record alone defines its values.
std::string SConvWithRecord(const std::string& type, bool fully_connected, const SRecord& r, bool rounding = false) {
  const std::string y =
      fully_connected
          ? CreateSLinear(ScaledIn("x", {1, 1, 1, 12}), "conv", 6, true, false, "null", type, "conv_out", "conv_weight",
                          {}, "conv_bias", {}, rounding, r.accu, r.bias, r.scale, r.out, {}, {})
          : CreateSConvolutionLayer(ScaledIn("x", kMap), "conv", 6, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false,
                                    "null", type, "conv_out", "conv_weight", {}, "conv_bias", {}, rounding, r.accu,
                                    r.bias, r.scale, r.out, {}, {});
  GiveParameters("conv", (fully_connected ? 12 : 5 * 3 * 3) * 6, 6);
  return y;
}

// A scale-quantised matrix product of 7 x 9 by 9 x 5 into `type`, whose output has no shift.
std::string SGemmWithoutOutputShift(const std::string& type) {
  return CreateSGemmLayer({ScaledIn("a", {1, 1, 7, 9}), ScaledIn("b", {1, 1, 9, 5})}, "gemm", 1, 0, false, false, false,
                          false, {1, 1, 7, 5}, type, {20000}, {0}, {3}, false, "gemm");
}

// The levels of the record roads, the file of `row`'s model for `march`, and the road of `row` on
// `march` at those levels, its input in the row's range; empty where the model is not built for the
// march.
const std::vector<std::vector<std::string>> kRecordLevels = {{"-O0"}, {"-O3"}};

std::string RecordModel(const Row& row, const char* march, const qxdk::ScopedTempDir& dir) {
  return dir.File(row.name + std::string("_") + march + ".qxir");
}

std::vector<qxdk::whole_road::Result> RunRecordRoad(const Row& row, const char* march, const qxdk::ScopedTempDir& dir) {
  const std::string model = RecordModel(row, march, dir);
  qxdk::whole_road::LayerList layers = BuildModel(row, march, model);
  if (layers.empty()) return {};
  qxdk::whole_road::Road road(row.name, std::move(layers), march);
  road.options = {"-j", "1", "--input-layout", "NHWC"};
  road.input_low = row.input_range.low;
  road.input_high = row.input_range.high;
  return qxdk::whole_road::RunRoadAtLevels(road, kRecordLevels, dir.path());
}

// A scale-quantised convolution, fully connected layer or matrix product whose output the model
// gives no shift gives its values on every march that runs scale-quantised layers, at -O0 and -O3
// (into int32 velna2 once ended qxdk-cc in an uncaught out_of_range); a record without an output
// shift defines no values, and qxdk-cc and qxdk-model-check say so naming the layer, as qxdk-pred
// does (into int32 velna2 once ended in an internal error).
TEST(WholeRoadScaledRecords, AnOutputWithoutShiftGivesItsValuesAndARecordWithoutOneIsNamed) {
  struct Case {
    Row row;
    const char* error;  // null: the road gives its values; else what the compile and the check say
  };
  const std::vector<Case> kCases = {
      {{"srecord_conv_int8", true, [] { return Names{SConvWithRecord("int8", false, kFullRecord)}; }, false}, nullptr},
      {{"srecord_conv_int32", true, [] { return Names{SConvWithRecord("int32", false, kFullRecord)}; }, false},
       nullptr},
      {{"srecord_fc_int8", true, [] { return Names{SConvWithRecord("int8", true, kFullRecord)}; }, false}, nullptr},
      {{"srecord_fc_int32", true, [] { return Names{SConvWithRecord("int32", true, kFullRecord)}; }, false}, nullptr},
      {{"srecord_gemm_int8", true, [] { return Names{SGemmWithoutOutputShift("int8")}; }}, nullptr},
      {{"srecord_gemm_int32", true, [] { return Names{SGemmWithoutOutputShift("int32")}; }}, nullptr},
      {{"srecord_fc_int32_empty", true, [] { return Names{SConvWithRecord("int32", true, {})}; }, false},
       "layer \"conv\": output_right_shift_ is empty"},
      {{"srecord_fc_int8_empty", true, [] { return Names{SConvWithRecord("int8", true, {})}; }, false},
       "layer \"conv\": output_right_shift_ is empty"},
      // No scale stage: the sum shifted right into int8 alone, which velna2's post-process scales by 1
      // (once an internal error there); the sums of 3 x 3 x 5 weights of 20 over inputs of 100 to 127
      // pass the 16 bits of a scale stage's clamp.
      {{"srecord_fc_int8_no_scale_stage", true,
        [] {
          return Names{SConvWithRecord("int8", true, {{}, {}, {}, {3}})};
        },
        false},
       nullptr},
      {{"srecord_conv_int8_no_scale_stage_wide_sums", true,
        [] {
          const std::string y = SConvWithRecord("int8", false, {{}, {}, {}, {10}});
          SetTensorData("conv_weight", std::vector<std::int32_t>(5 * 3 * 3 * 6, 20));
          return Names{y};
        },
        false, "1", true, kHighInputs},
       nullptr},
      {{"srecord_conv_int8_no_scale_stage_rounding", true,
        [] {
          return Names{SConvWithRecord("int8", false, {{}, {}, {}, {5}}, true)};
        },
        false},
       nullptr},
      {{"srecord_fc_int8_scale_alone", true,
        [] {
          return Names{SConvWithRecord("int8", true, {{}, {}, {20000}, {3}})};
        },
        false},
       "layer \"conv\": accu_right_shift_ is empty while output_scale_ is given"},
      {{"srecord_conv_int32_empty", true, [] { return Names{SConvWithRecord("int32", false, {})}; }, false},
       "layer \"conv\": output_right_shift is empty"},
  };
  qxdk::ScopedTempDir dir;
  for (const Case& c : kCases) {
    for (const char* march : {"velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
      const std::string model = RecordModel(c.row, march, dir);
      const std::vector<qxdk::whole_road::Result> results = RunRecordRoad(c.row, march, dir);
      if (results.empty()) continue;
      ASSERT_EQ(results.size(), kRecordLevels.size());
      for (std::size_t l = 0; l < kRecordLevels.size(); ++l) {
        const std::string name = std::string(c.row.name) + " on " + march + " at " + kRecordLevels[l].front();
        const qxdk::whole_road::Result& result = results[l];
        if (c.error == nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
        } else {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kCompileError) << name << "\n" << result.report;
          EXPECT_NE(result.report.find(c.error), std::string::npos) << name << "\n" << result.report;
        }
      }
      const qxdk::ChildResult checked =
          qxdk::RunMainInChild([](int argc, char** argv) { return qxdk::ModelCheckMain(argc, argv); },
                               {"qxdk-model-check", "-f", "qxir", "-m", model, "--march", march}, 120);
      const std::string name = std::string(c.row.name) + " checked on " + march;
      if (c.error == nullptr) {
        EXPECT_EQ(checked.exit_code, 0) << name << "\n" << checked.output;
        EXPECT_NE(checked.output.find("This model is supported!"), std::string::npos) << name << "\n" << checked.output;
      } else {
        EXPECT_EQ(checked.exit_code, 2) << name << "\n" << checked.output;
        EXPECT_NE(checked.output.find(c.error), std::string::npos) << name << "\n" << checked.output;
      }
    }
  }
}

// A scale-quantised layer named `kind` ("add", "sub", "mul", "pool" of 2 x 2 at stride 2, "gap",
// "mean" over `dim`, "sum" over the channels, "rescale") of 7 x 9 maps of 5 channels into `type`
// with the output scale, accumulator shift and output shift of `r`, whose output the model gives no
// shift (the module's own output tensor): its record alone defines its values. The operands of a sum
// or difference enter at 2^6 and 64.
std::string ScaledKindWithRecord(const std::string& kind, const std::string& type, const SRecord& r, int dim = 3,
                                 bool rounding = false) {
  if (kind == "add" || kind == "sub") {
    const std::string y =
        kind == "add" ? CreateElementwiseAdd(ScaledIn("a", kMap), ScaledIn("b", kMap), kind, rounding, type, kind)
                      : CreateElementwiseSub(ScaledIn("a", kMap), ScaledIn("b", kMap), kind, rounding, type, kind);
    const auto fill = [&r](auto& layer) {
      layer.output_scale = r.scale;
      layer.accu_right_shift.assign(r.accu.begin(), r.accu.end());
      layer.output_right_shift.assign(r.out.begin(), r.out.end());
      layer.input_left_shift = {6};
      layer.sumin_scale = {64};
      layer.sumin_left_shift = {0};
    };
    const auto layer = LookupLayerByName(kind);
    if (auto* add = dynamic_cast<qxir::SElementwiseAdd*>(layer.get())) fill(*add);
    if (auto* sub = dynamic_cast<qxir::SElementwiseSub*>(layer.get())) fill(*sub);
    return y;
  }
  if (kind == "mul") {
    return CreateSElementwiseMul(ScaledIn("a", kMap), ScaledIn("b", kMap), kind, rounding, type, kind, r.scale, r.accu,
                                 r.out);
  }
  if (kind == "pool") {
    return CreateSAvgPoolingLayer(ScaledIn("x", kMap), kind, {2, 2}, {2, 2}, {0, 0}, false, false, type, kind, r.accu,
                                  r.scale, r.out);
  }
  if (kind == "gap") {
    return CreateGlobalAvgPoolingLayer(ScaledIn("x", kMap), kind, rounding, type, kind, r.accu, r.scale, r.out);
  }
  if (kind == "mean") return CreateSMeanLayer(ScaledIn("x", kMap), kind, dim, type, kind, r.accu, r.scale, r.out);
  if (kind == "sum") return CreateSSumLayer(ScaledIn("x", kMap), kind, type, kind, 3, r.accu, r.scale, r.out);
  return CreateRescale(ScaledIn("x", kMap), kind, r.scale, r.out, type, kind, rounding);
}

// What a march does with a row: gives its values (both null), refuses it by `rule`, or ends the
// compile and the check with `error`, the entry its record lacks; `check_rule` is the rule by which
// the check refuses the kind before the conversion reads its record.
struct RecordOutcome {
  const char* rule = nullptr;
  const char* error = nullptr;
  const char* check_rule = nullptr;
};
constexpr RecordOutcome kGivesValues{};
constexpr RecordOutcome ByRule(const char* rule) { return {rule, nullptr, nullptr}; }
constexpr RecordOutcome Lacks(const char* error, const char* check_rule = nullptr) {
  return {nullptr, error, check_rule};
}

// A scale-quantised row and what each march does with it.
struct RecordCase {
  Row row;
  const char* kind;  // as the support page names it
  RecordOutcome velna, velna2, second;
};

// Runs every row of `cases` on every march at -O0 and -O3 and through qxdk-model-check, and holds
// each to its march's outcome.
void ExpectRecordOutcomes(const std::vector<RecordCase>& cases) {
  using Case = RecordCase;
  qxdk::ScopedTempDir dir;
  for (const Case& c : cases) {
    for (const char* march : {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
      const std::string m = march;
      const RecordOutcome& want = m == "velna" ? c.velna : m == "velna2" ? c.velna2 : c.second;
      const std::string model = RecordModel(c.row, march, dir);
      const std::vector<qxdk::whole_road::Result> results = RunRecordRoad(c.row, march, dir);
      if (results.empty()) continue;
      ASSERT_EQ(results.size(), kRecordLevels.size());
      const auto rule_of = [&c](const std::string& text) {
        const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(text, c.kind);
        return rule == nullptr ? std::string("no rule") : std::string(rule->name);
      };
      for (std::size_t l = 0; l < kRecordLevels.size(); ++l) {
        const std::string name = std::string(c.row.name) + " on " + march + " at " + kRecordLevels[l].front();
        const qxdk::whole_road::Result& result = results[l];
        if (want.rule != nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << result.report;
          EXPECT_EQ(rule_of(result.report), want.rule) << name << "\n" << result.report;
        } else if (want.error != nullptr) {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kCompileError) << name << "\n" << result.report;
          EXPECT_NE(result.report.find(want.error), std::string::npos) << name << "\n" << result.report;
        } else {
          EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
        }
      }
      const qxdk::ChildResult checked =
          qxdk::RunMainInChild([](int argc, char** argv) { return qxdk::ModelCheckMain(argc, argv); },
                               {"qxdk-model-check", "-f", "qxir", "-m", model, "--march", march}, 120);
      const std::string name = std::string(c.row.name) + " checked on " + march;
      const char* check_rule = want.check_rule != nullptr ? want.check_rule : want.rule;
      if (check_rule != nullptr) {
        EXPECT_EQ(checked.exit_code, 1) << name << "\n" << checked.output;
        EXPECT_EQ(rule_of(checked.output), check_rule) << name << "\n" << checked.output;
      } else if (want.error != nullptr) {
        EXPECT_EQ(checked.exit_code, 2) << name << "\n" << checked.output;
        EXPECT_NE(checked.output.find(want.error), std::string::npos) << name << "\n" << checked.output;
      } else {
        EXPECT_EQ(checked.exit_code, 0) << name << "\n" << checked.output;
        EXPECT_NE(checked.output.find("This model is supported!"), std::string::npos) << name << "\n" << checked.output;
      }
    }
  }
}

// Every scale-quantised kind besides the convolutions, fully connected layers and matrix products,
// whose output the model gives no shift, on every march at -O0 and -O3: a record that defines its
// values gives them (an element-wise layer once ended in "bad shift values" on the second generation
// and an internal error on velna2; a window or global average, a sum or a mean without a scale stage
// in an internal error or out_of_range), or the march's rule refuses it; a record that lacks an entry
// ends qxdk-cc and qxdk-model-check naming the layer and the entry, as qxdk-pred does (the second
// generation's check once said "only support size of vector=1 or channel on checker of
// quantification").
TEST(WholeRoadScaledRecords, EveryOtherKindGivesTheValuesItsRecordDefinesOrIsNamed) {
  using Case = RecordCase;
  const char* const kVelna = "VelnaScaleQuantised";
  const char* const kNoForm = "FirstGenerationNoLayoutForm";
  const std::vector<Case> kCases = {
      {{"srecord_add_int8", true,
        [] {
          return Names{ScaledKindWithRecord("add", "int8", {{4}, {}, {20000}, {18}})};
        },
        false},
       "scaled addition",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_sub_int8_rounding", true,
        [] {
          return Names{ScaledKindWithRecord("sub", "int8", {{4}, {}, {20000}, {18}}, 3, true)};
        },
        false},
       "scaled addition",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_mul_int8", true,
        [] {
          return Names{ScaledKindWithRecord("mul", "int8", {{4}, {}, {20000}, {18}})};
        },
        false},
       "scaled multiplication",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_mul_int16", true,
        [] {
          return Names{ScaledKindWithRecord("mul", "int16", {{4}, {}, {20000}, {12}})};
        },
        false},
       "scaled multiplication",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      // The element-wise kinds scale their 16-bit intermediate always: the record takes all three.
      {{"srecord_add_int8_empty", true, [] { return Names{ScaledKindWithRecord("add", "int8", {})}; }, false},
       "scaled addition",
       Lacks("layer \"add\": accu_right_shift is empty", kVelna),
       Lacks("layer \"add\": accu_right_shift is empty"),
       Lacks("layer \"add\": accu_right_shift is empty")},
      {{"srecord_sub_int8_scale_alone", true,
        [] {
          return Names{ScaledKindWithRecord("sub", "int8", {{}, {}, {20000}, {18}})};
        },
        false},
       "scaled addition",
       Lacks("layer \"sub\": accu_right_shift is empty"),
       Lacks("layer \"sub\": accu_right_shift is empty"),
       Lacks("layer \"sub\": accu_right_shift is empty")},
      {{"srecord_mul_int8_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("mul", "int8", {{}, {}, {}, {8}})};
        },
        false},
       "scaled multiplication",
       Lacks("layer \"mul\": accu_right_shift is empty", kVelna),
       Lacks("layer \"mul\": accu_right_shift is empty"),
       Lacks("layer \"mul\": accu_right_shift is empty")},
      {{"srecord_pool_int8", true,
        [] {
          return Names{ScaledKindWithRecord("pool", "int8", {{1}, {}, {20000}, {16}})};
        },
        false},
       "scaled average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      // Without a scale stage a sum is shifted alone: the post-process takes the whole shift at its
      // accumulator stage and scales by 1 (once an internal error on the second generation).
      {{"srecord_pool_int8_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("pool", "int8", {{}, {}, {}, {2}})};
        },
        false},
       "scaled average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      // The second generation's element-wise pooling writes 8-bit averages alone (once an
      // instruction error in the simulator).
      {{"srecord_pool_int16", true,
        [] {
          return Names{ScaledKindWithRecord("pool", "int16", {{1}, {}, {20000}, {10}})};
        },
        false},
       "scaled average pooling",
       ByRule("FirstGenerationPoolingInt8Only"),
       ByRule("FirstGenerationPoolingInt8Only"),
       ByRule("SecondGenerationScaledWindowAverageWidth")},
      {{"srecord_pool_int8_scale_alone", true,
        [] {
          return Names{ScaledKindWithRecord("pool", "int8", {{}, {}, {20000}, {16}})};
        },
        false},
       "scaled average pooling",
       Lacks("layer \"pool\": accu_right_shift is empty while output_scale is given"),
       Lacks("layer \"pool\": accu_right_shift is empty while output_scale is given"),
       Lacks("layer \"pool\": accu_right_shift is empty while output_scale is given")},
      {{"srecord_gap_int8_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("gap", "int8", {{}, {}, {}, {6}})};
        },
        false},
       "scaled global average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_gap_int8_no_scale_stage_rounding", true,
        [] {
          return Names{ScaledKindWithRecord("gap", "int8", {{}, {}, {}, {5}}, 3, true)};
        },
        false},
       "scaled global average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      // The accumulator stage shifts by at most 16: a truncating sum shifts the rest at the output
      // stage, a rounding one would round twice.
      {{"srecord_gap_56x56_int8_no_scale_stage_rounding_16", true,
        [] {
          return Names{
              CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 56, 56, 5}), "gap", true, "int8", "gap", {}, {}, {16})};
        },
        false, "1", true, kHighInputs},
       "scaled global average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_gap_56x56_int8_no_scale_stage_rounding_17", true,
        [] {
          return Names{
              CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 56, 56, 5}), "gap", true, "int8", "gap", {}, {}, {17})};
        },
        false, "1", true, kHighInputs},
       "scaled global average pooling",
       ByRule("UnscaledRoundingAverageShift"),
       ByRule("UnscaledRoundingAverageShift"),
       ByRule("UnscaledRoundingAverageShift")},
      {{"srecord_gap_56x56_int8_no_scale_stage_20",
        true,
        [] {
          return Names{
              CreateGlobalAvgPoolingLayer(ScaledIn("x", {1, 56, 56, 5}), "gap", false, "int8", "gap", {}, {}, {20})};
        },
        false,
        "1",
        true,
        {-128, 127}},
       "scaled global average pooling",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_gap_int16_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("gap", "int16", {{}, {}, {}, {1}})};
        },
        false},
       "scaled global average pooling",
       ByRule("FirstGenerationInt16GlobalAverage"),
       ByRule("FirstGenerationInt16GlobalAverage"),
       kGivesValues},
      {{"srecord_gap_int32_accumulator_shift_alone", true,
        [] {
          return Names{ScaledKindWithRecord("gap", "int32", {{2}, {}, {}, {3}})};
        },
        false},
       "scaled global average pooling",
       Lacks("layer \"gap\": output_scale is empty while accu_right_shift is given"),
       Lacks("layer \"gap\": output_scale is empty while accu_right_shift is given"),
       Lacks("layer \"gap\": output_scale is empty while accu_right_shift is given")},
      {{"srecord_mean_channels_int8_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("mean", "int8", {{}, {}, {}, {3}})};
        },
        false},
       "scaled mean",
       ByRule(kVelna),
       kGivesValues,
       kGivesValues},
      {{"srecord_mean_height_int16", true,
        [] {
          return Names{ScaledKindWithRecord("mean", "int16", {{1}, {}, {20000}, {12}}, 1)};
        },
        false},
       "scaled mean",
       ByRule("FirstGenerationSixteenBitMaps"),
       ByRule("FirstGenerationSixteenBitMaps"),
       kGivesValues},
      {{"srecord_mean_int8_empty", true, [] { return Names{ScaledKindWithRecord("mean", "int8", {})}; }, false},
       "scaled mean",
       Lacks("layer \"mean\": output_right_shift is empty"),
       Lacks("layer \"mean\": output_right_shift is empty"),
       Lacks("layer \"mean\": output_right_shift is empty")},
      {{"srecord_sum_int8_no_scale_stage", true,
        [] {
          return Names{ScaledKindWithRecord("sum", "int8", {{}, {}, {}, {3}})};
        },
        false},
       "scaled sum",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_sum_int16", true,
        [] {
          return Names{ScaledKindWithRecord("sum", "int16", {{1}, {}, {20000}, {12}})};
        },
        false},
       "scaled sum",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_rescale_int8", true,
        [] {
          return Names{ScaledKindWithRecord("rescale", "int8", {{}, {}, {20000}, {15}})};
        },
        false},
       "rescale",
       kGivesValues,
       kGivesValues,
       kGivesValues},
      {{"srecord_rescale_int16", true,
        [] {
          return Names{ScaledKindWithRecord("rescale", "int16", {{}, {}, {20000}, {10}})};
        },
        false},
       "rescale",
       kGivesValues,
       kGivesValues,
       kGivesValues},
      // A rescale multiplies by its scale (once "output_scale size CHECK failed: 0" in the second
      // generation's check, and an internal error on the first generation).
      {{"srecord_rescale_int8_no_scale", true,
        [] {
          return Names{ScaledKindWithRecord("rescale", "int8", {{}, {}, {}, {15}})};
        },
        false},
       "rescale",
       Lacks("layer \"rescale\": output_scale is empty"),
       Lacks("layer \"rescale\": output_scale is empty"),
       Lacks("layer \"rescale\": output_scale is empty")},
  };
  ExpectRecordOutcomes(kCases);
}

// A layer normalisation ("norm", through the softmax's reciprocal table), a softmax of three inputs
// ("softmax", through its exponent and reciprocal tables) or a correlation ("corr" of 3 x 3 patches,
// "corr1" of single pixels) of 7 x 9 maps of 5 channels into `type` with the output scale,
// accumulator shift and output shift of `r`, whose output the model gives no shift.
std::string RecordedKind(const std::string& kind, const std::string& type, const SRecord& r) {
  if (kind == "norm") {
    const std::vector<std::int32_t> table = SoftmaxReciprocalTable();
    const std::string t =
        CreateTensor("table", {1, 1, 1, static_cast<std::int32_t>(table.size())}, "int16", table, {0}, {});
    return CreateLayerNorm(ScaledIn("x", kMap), t, "norm", {}, {}, {}, {}, type, false, false, r.scale, r.accu, r.out,
                           "norm");
  }
  if (kind == "softmax") {
    const std::vector<std::int32_t> exp_table = SoftmaxExpTable();
    const std::vector<std::int32_t> reciprocal = SoftmaxReciprocalTable();
    const std::string e =
        CreateTensor("exp_table", {1, 1, 1, static_cast<std::int32_t>(exp_table.size())}, "int16", exp_table, {0}, {});
    const std::string t = CreateTensor("reciprocal_table", {1, 1, 1, static_cast<std::int32_t>(reciprocal.size())},
                                       "int16", reciprocal, {0}, {});
    return CreateSoftmaxWithTable(ScaledIn("x", kMap), e, t, "softmax", true, false, {}, 0, 3, type, "softmax", false,
                                  false, r.scale, r.accu, r.out);
  }
  const bool single = kind == "corr1";
  return CreateSCorrelationLayer(ScaledIn("a", kMap), ScaledIn("b", kMap), "corr", single ? 1 : 3, 1, 1, 1,
                                 single ? 1 : 2, true, type, "corr", 1, r.accu, r.scale, r.out);
}

// A parametric rectifier of a 7 x 9 map of 5 channels into `type` whose slopes are a constant
// tensor, with the positive scale and shift, accumulator shift and negative scale and shift given.
std::string RecordedPRelu(const std::string& type, const std::vector<std::int32_t>& positive_scale,
                          const std::vector<std::int32_t>& positive_shift, const std::vector<std::int32_t>& accu,
                          const std::vector<std::int32_t>& negative_scale,
                          const std::vector<std::int32_t>& negative_shift) {
  CreateTensor("slopes", {1, 1, 1, 5}, "int8", {3, -2, 7, 1, -5}, {2}, {});
  return CreatePReluLayer(ScaledIn("x", kMap), "prelu", type, "prelu", "slopes", positive_scale, positive_shift, accu,
                          negative_scale, negative_shift);
}

// The remaining kinds that take a scale record, whose output the model gives no shift: a layer
// normalisation, a softmax of three inputs, a correlation and a parametric rectifier, with a full
// record, shift 0, no scale stage, the scale alone, the accumulator shift alone and none, on every
// march at -O0 and -O3 and through the check. A record that defines the values gives them (every
// full record once ended the second generation's compile and check in std::out_of_range); one
// that lacks an entry is named in qxdk-cc and qxdk-model-check alike (the second generation's check
// once said "output_scale size CHECK failed: 0" of a layer normalisation and a PReLU, the
// correlation of single pixels "corr has invalid accu_right_shift"); a type the march's unit does
// not write is refused by rule (a softmax into int32 once an internal error on the second
// generation, a correlation into int16 "PassCheckCorrelation has 1 error(s)" on velna2).
TEST(WholeRoadScaledRecords, NormalisationSoftmaxCorrelationAndPReluGiveTheValuesTheirRecordDefinesOrAreNamed) {
  const char* const kVelna = "VelnaScaleQuantised";
  const char* const kNoForm = "FirstGenerationNoLayoutForm";
  const char* const kCheckedType = "SecondGenerationCheckedElementType";
  const char* const kSoftmaxOnCpu = "FirstGenerationSoftmaxOutput";
  const char* const kCorrelationInt8 = "FirstGenerationCorrelationInt8";
  const char* const kSlopes = "FirstGenerationTensorSlopes";
  const RecordOutcome kNormLacksAccu = Lacks("layer \"norm\": accu_right_shift is empty");
  const RecordOutcome kSoftmaxLacksAccu = Lacks("layer \"softmax\": accu_right_shift is empty");
  const RecordOutcome kCorrLacksAccu = Lacks("layer \"corr\": accu_right_shift is empty");
  const RecordOutcome kPReluLacksPositive = Lacks("layer \"prelu\": positive_scale is empty");
  const std::vector<RecordCase> kCases = {
      {{"srecord_norm_int8", true,
        [] {
          return Names{RecordedKind("norm", "int8", {{8}, {}, {1}, {8}})};
        },
        false},
       "layer normalisation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_norm_int8_shift0", true,
        [] {
          return Names{RecordedKind("norm", "int8", {{8}, {}, {1}, {0}})};
        },
        false},
       "layer normalisation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_norm_int16", true,
        [] {
          return Names{RecordedKind("norm", "int16", {{8}, {}, {1}, {8}})};
        },
        false},
       "layer normalisation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_norm_int32", true,
        [] {
          return Names{RecordedKind("norm", "int32", {{8}, {}, {1}, {8}})};
        },
        false},
       "layer normalisation",
       ByRule(kVelna),
       ByRule(kNoForm),
       ByRule(kCheckedType)},
      {{"srecord_norm_int8_no_scale_stage", true,
        [] {
          return Names{RecordedKind("norm", "int8", {{}, {}, {}, {8}})};
        },
        false},
       "layer normalisation",
       kNormLacksAccu,
       kNormLacksAccu,
       kNormLacksAccu},
      {{"srecord_norm_int16_scale_alone", true,
        [] {
          return Names{RecordedKind("norm", "int16", {{}, {}, {1}, {8}})};
        },
        false},
       "layer normalisation",
       kNormLacksAccu,
       kNormLacksAccu,
       kNormLacksAccu},
      {{"srecord_norm_int8_accumulator_shift_alone", true,
        [] {
          return Names{RecordedKind("norm", "int8", {{8}, {}, {}, {}})};
        },
        false},
       "layer normalisation",
       Lacks("layer \"norm\": output_scale is empty"),
       Lacks("layer \"norm\": output_scale is empty"),
       Lacks("layer \"norm\": output_scale is empty")},
      {{"srecord_norm_int8_empty", true, [] { return Names{RecordedKind("norm", "int8", {})}; }, false},
       "layer normalisation",
       kNormLacksAccu,
       kNormLacksAccu,
       kNormLacksAccu},
      {{"srecord_softmax_int8", true,
        [] {
          return Names{RecordedKind("softmax", "int8", {{8}, {}, {1}, {8}})};
        },
        false},
       "softmax with tables",
       ByRule(kSoftmaxOnCpu),
       ByRule(kSoftmaxOnCpu),
       kGivesValues},
      {{"srecord_softmax_int8_shift0", true,
        [] {
          return Names{RecordedKind("softmax", "int8", {{8}, {}, {1}, {0}})};
        },
        false},
       "softmax with tables",
       ByRule(kSoftmaxOnCpu),
       ByRule(kSoftmaxOnCpu),
       kGivesValues},
      {{"srecord_softmax_int16", true,
        [] {
          return Names{RecordedKind("softmax", "int16", {{8}, {}, {1}, {8}})};
        },
        false},
       "softmax with tables",
       ByRule(kSoftmaxOnCpu),
       ByRule(kSoftmaxOnCpu),
       kGivesValues},
      {{"srecord_softmax_int32", true,
        [] {
          return Names{RecordedKind("softmax", "int32", {{8}, {}, {1}, {8}})};
        },
        false},
       "softmax with tables",
       ByRule(kSoftmaxOnCpu),
       ByRule(kSoftmaxOnCpu),
       ByRule("SecondGenerationSoftmaxWidth")},
      {{"srecord_softmax_int8_no_scale_stage", true,
        [] {
          return Names{RecordedKind("softmax", "int8", {{}, {}, {}, {8}})};
        },
        false},
       "softmax with tables",
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu},
      {{"srecord_softmax_int16_scale_alone", true,
        [] {
          return Names{RecordedKind("softmax", "int16", {{}, {}, {1}, {8}})};
        },
        false},
       "softmax with tables",
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu},
      {{"srecord_softmax_int8_accumulator_shift_alone", true,
        [] {
          return Names{RecordedKind("softmax", "int8", {{8}, {}, {}, {}})};
        },
        false},
       "softmax with tables",
       Lacks("layer \"softmax\": output_scale is empty"),
       Lacks("layer \"softmax\": output_scale is empty"),
       Lacks("layer \"softmax\": output_scale is empty")},
      {{"srecord_softmax_int8_empty", true, [] { return Names{RecordedKind("softmax", "int8", {})}; }, false},
       "softmax with tables",
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu,
       kSoftmaxLacksAccu},
      {{"srecord_corr_int8", true,
        [] {
          return Names{RecordedKind("corr", "int8", {{8}, {}, {1}, {8}})};
        },
        false},
       "correlation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_corr_int8_shift0", true,
        [] {
          return Names{RecordedKind("corr", "int8", {{8}, {}, {1}, {0}})};
        },
        false},
       "correlation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_corr_int16", true,
        [] {
          return Names{RecordedKind("corr", "int16", {{8}, {}, {1}, {8}})};
        },
        false},
       "correlation",
       ByRule(kVelna),
       ByRule(kCorrelationInt8),
       ByRule(kCheckedType)},
      {{"srecord_corr_int16_empty", true, [] { return Names{RecordedKind("corr", "int16", {})}; }, false},
       "correlation",
       ByRule(kVelna),
       ByRule(kCorrelationInt8),
       ByRule(kCheckedType)},
      {{"srecord_corr_int8_no_scale_stage", true,
        [] {
          return Names{RecordedKind("corr", "int8", {{}, {}, {}, {8}})};
        },
        false},
       "correlation",
       kCorrLacksAccu,
       kCorrLacksAccu,
       kCorrLacksAccu},
      {{"srecord_corr_int8_scale_alone", true,
        [] {
          return Names{RecordedKind("corr", "int8", {{}, {}, {1}, {8}})};
        },
        false},
       "correlation",
       kCorrLacksAccu,
       kCorrLacksAccu,
       kCorrLacksAccu},
      {{"srecord_corr_int8_accumulator_shift_alone", true,
        [] {
          return Names{RecordedKind("corr", "int8", {{8}, {}, {}, {}})};
        },
        false},
       "correlation",
       Lacks("layer \"corr\": output_scale is empty"),
       Lacks("layer \"corr\": output_scale is empty"),
       Lacks("layer \"corr\": output_scale is empty")},
      {{"srecord_corr1_int8", true,
        [] {
          return Names{RecordedKind("corr1", "int8", {{8}, {}, {1}, {8}})};
        },
        false},
       "correlation",
       ByRule(kVelna),
       ByRule(kNoForm),
       kGivesValues},
      {{"srecord_corr1_int8_empty", true, [] { return Names{RecordedKind("corr1", "int8", {})}; }, false},
       "correlation",
       kCorrLacksAccu,
       kCorrLacksAccu,
       kCorrLacksAccu},
      {{"srecord_corr1_int32_empty", true, [] { return Names{RecordedKind("corr1", "int32", {})}; }, false},
       "correlation",
       ByRule(kVelna),
       ByRule(kCorrelationInt8),
       ByRule(kCheckedType)},
      {{"srecord_prelu_int8", true, [] { return Names{RecordedPRelu("int8", {1}, {0}, {0}, {1}, {0})}; }, false},
       "scale relu",
       ByRule(kSlopes),
       ByRule(kSlopes),
       kGivesValues},
      {{"srecord_prelu_int16", true, [] { return Names{RecordedPRelu("int16", {1}, {0}, {0}, {1}, {0})}; }, false},
       "scale relu",
       ByRule("FirstGenerationSixteenBitMove"),
       ByRule("FirstGenerationSixteenBitMove"),
       kGivesValues},
      {{"srecord_prelu_int8_positive_alone", true, [] { return Names{RecordedPRelu("int8", {1}, {0}, {}, {}, {})}; },
        false},
       "scale relu",
       Lacks("layer \"prelu\": accu_right_shift is empty"),
       Lacks("layer \"prelu\": accu_right_shift is empty"),
       Lacks("layer \"prelu\": accu_right_shift is empty")},
      {{"srecord_prelu_int8_negative_alone", true, [] { return Names{RecordedPRelu("int8", {}, {}, {0}, {1}, {0})}; },
        false},
       "scale relu",
       kPReluLacksPositive,
       kPReluLacksPositive,
       kPReluLacksPositive},
      {{"srecord_prelu_int16_empty", true, [] { return Names{RecordedPRelu("int16", {}, {}, {}, {}, {})}; }, false},
       "scale relu",
       kPReluLacksPositive,
       kPReluLacksPositive,
       kPReluLacksPositive},
  };
  ExpectRecordOutcomes(kCases);
}

// The device keeps its simulator between runs: a model of velna2 whose ROI resize once found the
// resize of the run before it still pending gives its values on every run in one process.
// With --rle the second generation stores the one-channel model output of a channel max (its
// maxima or its indices) run-length encoded, and the run reads it back; the first generation
// takes no such encoding and writes it plain.
TEST(WholeRoadChannelMaxRle, EncodedOutputsGiveTheirValuesOnEveryMarch) {
  const Row kEncoded[] = {
      {"channel_max_rle", false,
       [] { return Names{CreateChannelMax(In("x", kMap), "cmax", true, false, false, 0, 1, "cmax")}; }},
      {"channel_max_index_rle", false,
       [] { return Names{CreateChannelMax(In("x", kMap), "cmax", false, true, false, 0, 1, "cmax")}; }},
  };
  qxdk::ScopedTempDir dir;
  for (const Row& row : kEncoded) {
    for (const char* march : kMarches) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string name = std::string(row.name) + " on " + march + " at " + level;
        qxdk::whole_road::LayerList layers = BuildModel(row, march, dir.File(row.name + std::string(".qxir")));
        if (layers.empty()) continue;
        qxdk::whole_road::Road road(row.name, std::move(layers), march);
        road.options = {level, "-j", "1", "--input-layout", "NHWC", "--rle"};
        const qxdk::whole_road::Result result = qxdk::whole_road::RunRoad(road, dir.path());
        EXPECT_EQ(result.outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << result.report;
      }
    }
  }
}

// With --core-num 2 the first generation splits a model's layer groups over two cores by rows and
// gives the values of one core; the second generation runs a model on one core and refuses the
// option by name (once "DORAQ not support execute one model on 2 core simultaneously now").
TEST(WholeRoadTwoCores, TheFirstGenerationGivesItsValuesAndTheSecondRefusesTheOptionByName) {
  const Row kRow = {
      "two_cores_conv_pool_conv", false, [] {
        const std::string a =
            Conv(In("x", {1, 48, 20, 8}), "conv1", {.filters = 16, .kernel = 3, .pad = 1, .relu = true});
        const std::string p = CreateMaxPoolingLayer(a, "pool", {2, 2}, {2, 2}, {0, 0}, false, "int8", "pool");
        return Names{Conv(p, "conv2", {.filters = 8, .kernel = 3, .pad = 1, .relu = true})};
      }};
  qxdk::ScopedTempDir dir;
  for (const char* march : kMarches) {
    const std::string m = march;
    const bool first_generation = m == "velna" || m == "velna2";
    qxdk::whole_road::LayerList layers = BuildModel(kRow, march, dir.File(m + ".qxir"));
    if (layers.empty()) continue;
    qxdk::whole_road::Road road(kRow.name, std::move(layers), march);
    road.options = {"-j", "1", "--input-layout", "NHWC", "--core-num", "2"};
    const std::vector<std::vector<std::string>> levels = {{"-O0"}, {"-O3"}};
    const std::vector<qxdk::whole_road::Result> results = qxdk::whole_road::RunRoadAtLevels(road, levels, dir.path());
    ASSERT_EQ(results.size(), levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const std::string name = m + " at " + levels[l].front();
      if (first_generation) {
        EXPECT_EQ(results[l].outcome, qxdk::whole_road::Outcome::kSame) << name << "\n" << results[l].report;
      } else {
        EXPECT_EQ(results[l].outcome, qxdk::whole_road::Outcome::kUnsupported) << name << "\n" << results[l].report;
        EXPECT_NE(results[l].report.find("--core-num 2 is not supported on " + m + ", which runs a model on one core"),
                  std::string::npos)
            << name << "\n"
            << results[l].report;
      }
    }
  }
}

TEST(WholeRoadInOneProcess, AModelRunTwiceGivesItsValuesBothTimes) {
  qxdk::ScopedTempDir dir;
  qxdk::whole_road::LayerList layers;
  qxdk::qxir::LoadQxirModelFile(
      std::string(QXDK_SOURCE_DIR) + "/python/tests/data/whole_road/found_velna2_roi_resize_second_run.qxir", layers);
  const qxdk::ChildResult runs = qxdk::RunInChild(
      [&] {
        qxdk::ScopedUserErrorsAsExceptions as_exceptions;
        for (int run = 1; run <= 2; ++run) {
          qxdk::whole_road::Road road("model", layers, "velna2");
          road.options = {"--skip-check", "-j", "1"};
          const qxdk::whole_road::Result result = qxdk::whole_road::RunRoadInProcess(road, dir.path());
          std::cout << "== run " << run << ": " << result.outcome << "\n" << result.report << std::endl;
        }
      },
      300);
  EXPECT_EQ(runs.exit_code, 0) << runs.output;
  EXPECT_NE(runs.output.find("== run 1: same\n"), std::string::npos) << runs.output;
  EXPECT_NE(runs.output.find("== run 2: same\n"), std::string::npos) << runs.output;
}

// The tests run before a row in the same process draw from the module's random engines (as the
// builder tests do): a row's model built after such draws holds the same bytes as built before
// them, and gives the outcome listed for it. Whether velna's bias word holds the half unit of
// these rounding rows depends on the biases drawn: drawn after others, the refused one compiled
// and the compiled one was refused.
TEST(WholeRoadInOneProcess, ARowBuiltAfterOtherDrawsHoldsTheSameModel) {
  const char* const kNames[] = {"conv_rounding", "deconv2x2_s2_rounding", "deconv4x4_s1_rounding"};
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  qxdk::ScopedTempDir dir;
  for (const char* name : kNames) {
    const Row* row =
        std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.name == std::string(name); });
    ASSERT_NE(row, std::end(kRows)) << name;
    BuildModel(*row, "velna", dir.File("first.qxir"));
    for (int i = 0; i < 100; ++i) NormalSample(0.0, 8.0);
    qxdk::whole_road::LayerList layers = BuildModel(*row, "velna", dir.File("after.qxir"));
    ASSERT_FALSE(layers.empty()) << name;
    EXPECT_TRUE(bytes(dir.File("first.qxir")) == bytes(dir.File("after.qxir")))
        << name << ": the model built after the draws holds other parameters";
    const qxdk::whole_road::Road road = RowRoad(*row, "velna", 0, std::move(layers));
    ExpectListedOutcome(name, "velna", 0, qxdk::whole_road::RunRoad(road, dir.path()));
  }
}

}  // namespace
}  // namespace qxir_helper
