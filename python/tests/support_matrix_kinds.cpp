// The layer kinds of the support matrix: for each, the axes its forms vary along and how one model
// of it is built through the module's constructors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "python/activation_builders.h"
#include "python/conv_builders.h"
#include "python/detection_builders.h"
#include "python/elementwise_builders.h"
#include "python/gather_builders.h"
#include "python/join_builders.h"
#include "python/lut_builders.h"
#include "python/matrix_builders.h"
#include "python/model_context.h"
#include "python/pool_builders.h"
#include "python/reduce_builders.h"
#include "python/sampling_builders.h"
#include "python/scaled_builders.h"
#include "python/shape_builders.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/softmax_tables.h"
#include "python/tests/support_matrix.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"

namespace qxir_helper::support_matrix {

namespace {

namespace qxir = qxdk::qxir;
using Shape = std::vector<std::int32_t>;

// ---- Axis values the kinds share ----

const std::vector<std::string> kChannels = {"1", "3", "5", "8", "16", "17", "136", "1000"};
const std::vector<std::string> kFewChannels = {"1", "3", "5", "8", "16", "17", "136"};
// From one pixel to 224 x 224: past the tile limits (a 56 x 56 map of 136 channels fills more than
// one tile) and the 16-bit window sums (above 16 x 16 windows of 127).
const std::vector<std::string> kSizes = {"1x1",   "2x2",   "3x5",   "7x9",     "14x14",
                                         "19x19", "28x28", "56x56", "112x112", "224x224"};
const std::vector<std::string> kSmallSizes = {"1x1", "2x2", "3x5", "7x9", "14x14", "19x19", "28x28", "56x56"};
const std::vector<std::string> kBool = {"no", "yes"};
const std::vector<std::string> kTypes = {"int8", "int16", "uint8"};
const std::vector<std::string> kShiftForms = {"uniform", "per-channel"};

// What a model of the matrix may cost: its largest map in elements and its multiply-adds.
constexpr long long kMaxElements = 1'700'000;
// A 3 x 3 convolution of 16 channels into 16 over 224 x 224 (116 million) is within.
constexpr long long kMaxMacs = 128'000'000;

long long MapElements(const Point& p, int channels) {
  return static_cast<long long>(p.H("size")) * p.W("size") * channels;
}

bool MapFits(const Point& p) { return MapElements(p, p.Int("channels")) <= kMaxElements; }

Shape MapShape(const Point& p, int channels) { return {1, p.H("size"), p.W("size"), channels}; }

std::string In(const Point& p, const std::string& name, const Shape& shape, const std::string& type) {
  if (p.kind().scaled) return CreateTensor(name, shape, type, {}, {0}, {0.0625f});
  return CreateTensor(name, shape, type, {}, {}, {});
}

// The element type of a "type" axis value: its first word ("int16 at a right shift of 8").
std::string TypeOf(const Point& p) {
  if (!p.Has("type")) return "int8";
  const std::string& value = p.Str("type");
  return value.substr(0, value.find(' '));
}

std::string In(const Point& p, const std::string& name = "x") {
  const std::string type = TypeOf(p);
  return In(p, name, MapShape(p, p.Int("channels")), type);
}

// A model input with the shift the parameter fill gives inputs, for kinds it does not fill.
std::string ShiftedIn(const Point& /*p*/, const std::string& name, const Shape& shape, const std::string& type) {
  return CreateTensor(name, shape, type, {}, {4}, {});
}

bool Yes(const Point& p, const std::string& axis) { return p.Is(axis, "yes"); }

// The number after `prefix` in an axis value "<prefix> <n>", or `otherwise` when the value is not
// of that form: the bounded forms name the one value they give every channel.
int ValueAfter(const Point& p, const std::string& axis, const std::string& prefix, int otherwise) {
  const std::string& value = p.Str(axis);
  if (value.size() <= prefix.size() + 1 || value.compare(0, prefix.size() + 1, prefix + " ") != 0) return otherwise;
  return std::stoi(value.substr(prefix.size() + 1));
}

// The kernel axis: "3" or "1x7".
int KH(const Point& p) { return p.H("kernel"); }
int KW(const Point& p) { return p.W("kernel"); }

int OutExtent(int in, int kernel, int stride, int pad, int dilation) {
  const int span = (kernel - 1) * dilation + 1;
  return in + 2 * pad < span ? 0 : (in + 2 * pad - span) / stride + 1;
}

// The padding axis: "0", "1", "2" or "same" (half the dilated kernel).
int Pad(const Point& p, int kernel, int dilation = 1) {
  if (p.Is("pad", "same")) return (kernel - 1) * dilation / 2;
  return p.Int("pad");
}

// Sets every list of one value per channel to its first value when the model's shift form is
// "uniform".
template <class T>
void Uniform(std::vector<T>& values) {
  if (!values.empty()) values.assign(values.size(), values[0]);
}

template <class L>
L& LayerOf(const std::string& name) {
  return static_cast<L&>(*LookupLayerByName(name));
}

// ---- Convolutions ----

struct ConvGeometry {
  int kh, kw, stride, pad_h, pad_w, dilation, groups, channels, filters, oh, ow;
};

ConvGeometry Geometry(const Point& p) {
  ConvGeometry g{};
  g.kh = KH(p);
  g.kw = KW(p);
  g.stride = p.Int("stride");
  g.dilation = p.Has("dilation") ? p.Int("dilation") : 1;
  g.pad_h = Pad(p, g.kh, g.dilation);
  g.pad_w = Pad(p, g.kw, g.dilation);
  g.channels = p.Int("channels");
  g.filters = p.Int("filters");
  g.groups = p.Is("groups", "depthwise") ? g.channels : p.Int("groups");
  g.oh = OutExtent(p.H("size"), g.kh, g.stride, g.pad_h, g.dilation);
  g.ow = OutExtent(p.W("size"), g.kw, g.stride, g.pad_w, g.dilation);
  return g;
}

bool ConvValid(const Point& p) {
  const ConvGeometry g = Geometry(p);
  if (g.oh <= 0 || g.ow <= 0) return false;
  if (p.Is("groups", "depthwise") && g.filters != g.channels) return false;
  if (g.channels % g.groups != 0 || g.filters % g.groups != 0) return false;
  if (!MapFits(p) || static_cast<long long>(g.oh) * g.ow * g.filters > kMaxElements) return false;
  const long long macs = static_cast<long long>(g.oh) * g.ow * g.filters * g.kh * g.kw * (g.channels / g.groups);
  return macs <= kMaxMacs;
}

// An int32 sum-in at the shift of the products it is added to (input shift plus weight shift),
// which the second generation adds as it is; at the fill's shift of a feature it refuses one.
const char* const kSuminAtProductShift = "int32 at the product's shift";

std::string Sumin(const Point& p, const ConvGeometry& g) {
  if (!p.Has("sumin") || p.Is("sumin", "none")) return "null";
  const std::string type = p.Is("sumin", kSuminAtProductShift) ? "int32" : p.Str("sumin");
  return In(p, "s", {1, g.oh, g.ow, g.filters}, type);
}

// A bias axis value "of <n>": a bias of n in every channel, set after the fill.
bool HasBias(const Point& p) { return !p.Is("bias", "no"); }

// "int16 at a right shift of <n>": an int16 feature whose products are shifted right by n bits to
// the output in every channel (one weight shift for all, the output's shift n below the products').
// "of <n>" on the bias axis: a bias of n in every channel.
void ConvolutionBoundedForms(const Point& p) {
  const int right_shift = ValueAfter(p, "type", "int16 at a right shift of", -1);
  if (right_shift >= 0) {
    const std::vector<std::int32_t> input = LookupTensorByName("x")->shift;
    std::vector<std::int32_t>& weight = LookupTensorByName("conv_weight")->shift;
    Uniform(weight);
    LookupTensorByName("conv_out")->shift = {input[0] + weight[0] - right_shift};
  }
  const int bias = ValueAfter(p, "bias", "of", -1000);
  if (bias != -1000)
    SetTensorData("conv_bias", std::vector<std::int32_t>(static_cast<std::size_t>(p.Int("filters")), bias));
}

void ConvolutionForms(const Point& p) {
  ConvolutionBoundedForms(p);
  if (!p.Is("sumin", kSuminAtProductShift)) return;
  const std::vector<std::int32_t> input = LookupTensorByName("x")->shift;
  const std::vector<std::int32_t> weight = LookupTensorByName("conv_weight")->shift;
  if (input.empty() || weight.empty()) return;
  std::vector<std::int32_t> product;
  for (const std::int32_t w : weight) product.push_back(input[0] + w);
  LookupTensorByName("s")->shift = product;
}

Names BuildConvolution(const Point& p) {
  const ConvGeometry g = Geometry(p);
  return Names{CreateConvolutionLayer(In(p), "conv", g.filters, {g.kh, g.kw}, {g.stride, g.stride}, {g.pad_h, g.pad_w},
                                      {g.dilation, g.dilation}, g.groups, HasBias(p), Yes(p, "relu"), Sumin(p, g),
                                      p.Str("out_type"), "conv_out", p.Str("weight_type"), "conv_weight", {},
                                      "conv_bias", {}, Yes(p, "rounding"))};
}

Names BuildSConvolution(const Point& p) {
  const ConvGeometry g = Geometry(p);
  return Names{CreateSConvolutionLayer(In(p), "conv", g.filters, {g.kh, g.kw}, {g.stride, g.stride}, {g.pad_h, g.pad_w},
                                       {g.dilation, g.dilation}, g.groups, Yes(p, "bias"), Yes(p, "relu"), Sumin(p, g),
                                       p.Str("out_type"), "conv_out", "conv_weight", {}, "conv_bias", {},
                                       Yes(p, "rounding"), {}, {}, {}, {}, {}, {})};
}

void SConvolutionForms(const Point& p) {
  if (!p.Is("shifts", "uniform")) return;
  auto& c = LayerOf<qxir::SConvolutionLayer>("conv");
  Uniform(c.bias_left_shift);
  Uniform(c.output_scale);
  Uniform(c.accu_right_shift);
  Uniform(c.output_right_shift);
  Uniform(c.sumin_left_shift);
  Uniform(c.sumin_scale);
}

// The pad axis: "<n>", or "<n>, output padding <m>" (m more rows and columns at the bottom and
// right).
int OutputPadding(const Point& p) {
  const std::string& value = p.Str("pad");
  const std::size_t at = value.find(", output padding ");
  return at == std::string::npos ? 0 : std::stoi(value.substr(at + 17));
}

bool DeconvValid(const Point& p) {
  const int k = KH(p), s = p.Int("stride"), pad = p.Int("pad"), extra = OutputPadding(p);
  const int channels = p.Int("channels"), filters = p.Int("filters");
  if (pad >= k || !MapFits(p)) return false;
  if (p.Is("groups", "depthwise") && filters != channels) return false;
  const long long oh = static_cast<long long>(p.H("size") - 1) * s + k - 2 * pad + extra;
  const long long ow = static_cast<long long>(p.W("size") - 1) * s + k - 2 * pad + extra;
  if (oh <= 0 || ow <= 0 || oh * ow * filters > kMaxElements) return false;
  const int groups = p.Is("groups", "depthwise") ? channels : 1;
  return static_cast<long long>(p.H("size")) * p.W("size") * channels / groups * filters * k * k <= kMaxMacs;
}

Names BuildDeconvolution(const Point& p) {
  const int k = KH(p), s = p.Int("stride"), pad = p.Int("pad");
  const int groups = p.Is("groups", "depthwise") ? p.Int("channels") : 1;
  const int extra = OutputPadding(p);
  return Names{CreateDeconvolutionLayer(In(p), "deconv", p.Int("filters"), {k, k}, {s, s}, {pad, pad}, {extra, extra},
                                        groups, Yes(p, "bias"), Yes(p, "relu"), "null", p.Str("out_type"), "deconv_out",
                                        "int8", "deconv_weight", {}, "deconv_bias", {}, Yes(p, "rounding"))};
}

// ---- Poolings ----

bool WindowValid(const Point& p) {
  const int kh = KH(p), kw = KW(p), s = p.Int("stride"), pad = p.Int("pad");
  if (2 * pad >= std::min(kh, kw) && pad != 0) return false;
  return OutExtent(p.H("size"), kh, s, pad, 1) > 0 && OutExtent(p.W("size"), kw, s, pad, 1) > 0 && MapFits(p);
}

Names BuildMaxPooling(const Point& p) {
  const int s = p.Int("stride"), pad = p.Int("pad");
  return Names{
      CreateMaxPoolingLayer(In(p), "pool", {KH(p), KW(p)}, {s, s}, {pad, pad}, Yes(p, "ceil"), p.Str("type"), "pool")};
}

Names BuildAvgPooling(const Point& p) {
  const int s = p.Int("stride"), pad = p.Int("pad");
  const std::string y = CreateAvgPoolingLayer(In(p), "pool", {KH(p), KW(p)}, {s, s}, {pad, pad}, Yes(p, "ceil"), false,
                                              p.Str("type"), "pool");
  if (!p.Is("result_shift", "9")) LayerOf<qxir::AvgPoolingLayer>("pool").result_right_shift = p.Int("result_shift");
  return Names{y};
}

Names BuildSAvgPooling(const Point& p) {
  const int s = p.Int("stride"), pad = p.Int("pad");
  return Names{CreateSAvgPoolingLayer(In(p), "pool", {KH(p), KW(p)}, {s, s}, {pad, pad}, Yes(p, "ceil"), false,
                                      p.Str("out_type"), "pool", {}, {}, {})};
}

// "uniform" gives every channel the fill's first values; "output scale <n>" and "output shift <n>"
// are uniform forms of one given output scale or output right shift.
void SAvgPoolingForms(const Point& p) {
  if (p.Is("shifts", "per-channel")) return;
  auto& pool = LayerOf<qxir::SAvgPoolingLayer>("pool");
  Uniform(pool.output_scale);
  Uniform(pool.accu_right_shift);
  Uniform(pool.output_right_shift);
  const int scale = ValueAfter(p, "shifts", "output scale", -1);
  if (scale >= 0) pool.output_scale.assign(pool.output_scale.size(), scale);
  const int shift = ValueAfter(p, "shifts", "output shift", -1);
  if (shift >= 0) pool.output_right_shift.assign(pool.output_right_shift.size(), static_cast<std::int8_t>(shift));
}

// The constructor gives the result right shift of 9 and no sum shift: the layer takes the others.
// The output is of the input's type unless `out_type` names another.
Names BuildGlobalAvgPooling(const Point& p) {
  const std::string& out_type = p.Is("out_type", "as input") ? p.Str("type") : p.Str("out_type");
  const std::string y = CreateGlobalAvgPoolingLayer(In(p), "gap", Yes(p, "rounding"), out_type, "gap");
  auto& gap = LayerOf<qxir::GlobalAvgPoolingLayer>("gap");
  gap.sum_right_shift = static_cast<std::uint32_t>(p.Int("sum_shift"));
  gap.result_right_shift = static_cast<std::uint32_t>(p.Int("result_shift"));
  return Names{y};
}

Names BuildSGlobalAvgPooling(const Point& p) {
  return Names{CreateGlobalAvgPoolingLayer(In(p), "gap", Yes(p, "rounding"), p.Str("out_type"), "gap")};
}

// As the window average's: "output scale <n>" and "output shift <n>" are uniform forms of one given
// output scale or output right shift.
void SGlobalAvgPoolingForms(const Point& p) {
  if (p.Is("shifts", "per-channel")) return;
  auto& pool = LayerOf<qxir::SGlobalAvgPoolingLayer>("gap");
  Uniform(pool.output_scale);
  Uniform(pool.accu_right_shift);
  Uniform(pool.output_right_shift);
  const int scale = ValueAfter(p, "shifts", "output scale", -1);
  if (scale >= 0) pool.output_scale.assign(pool.output_scale.size(), scale);
  const int shift = ValueAfter(p, "shifts", "output shift", -1);
  if (shift >= 0) pool.output_right_shift.assign(pool.output_right_shift.size(), static_cast<std::int8_t>(shift));
}

Names BuildGlobalMaxPooling(const Point& p) {
  return Names{CreateGlobalMaxPoolingLayer(In(p), "gmp", p.Str("type"), "gmp")};
}

// ---- Activations ----

Names BuildRelu(const Point& p) { return Names{CreateReluLayer(In(p), "relu", p.Str("type"), "relu")}; }

// A ReLU bounded at `bound`: no constructor makes one, so the model registers the layer itself,
// with its input's and output's shifts (the parameter fill does not take it).
Names BuildReluX(const Point& p) {
  const int shift = p.Int("shift");
  const std::string x = CreateTensor("x", MapShape(p, p.Int("channels")), p.Str("type"), {}, {shift}, {});
  const auto in = LookupTensorByName(x);
  const auto out = GetOrCreateTensor("relux", in->shape, in->element_type);
  out->shift = {shift};
  auto layer = std::make_shared<qxir::ReluX>("relux", std::vector<std::shared_ptr<qxir::Tensor>>{in},
                                             std::vector<std::shared_ptr<qxir::Tensor>>{out});
  layer->x = static_cast<std::uint32_t>(p.Int("bound"));
  RegisterLayerInContext(layer);
  return Names{out->name};
}

Names BuildLeakyRelu(const Point& p) {
  std::vector<float> slopes;
  if (p.Is("slope", "per-channel")) {
    for (int c = 0; c < p.Int("channels"); ++c) slopes.push_back(0.05f * static_cast<float>(c % 7 + 1));
  } else {
    slopes = {std::stof(p.Str("slope"))};
  }
  return Names{CreateLeakyReluLayer(In(p), "leaky", slopes, p.Str("type"), "leaky")};
}

Names BuildScaleRelu(const Point& p) {
  std::vector<std::int32_t> scales = {100}, shifts = {6};
  if (p.Is("shifts", "per-channel")) {
    scales.clear();
    shifts.clear();
    for (int c = 0; c < p.Int("channels"); ++c) {
      scales.push_back(60 + 13 * (c % 5));
      shifts.push_back(5 + c % 3);
    }
  }
  return Names{CreateScaleReluLayer(In(p), "srelu", scales, shifts, p.Str("type"), "srelu")};
}

Names BuildClamp(const Point& p) {
  const std::string& range = p.Str("range");
  const std::size_t comma = range.find(',');
  return Names{CreateClampLayer(In(p), "", "", "clamp", std::stoi(range.substr(0, comma)),
                                std::stoi(range.substr(comma + 1)), p.Str("type"), "clamp")};
}

Names BuildRescale(const Point& p) {
  const int c = p.Int("channels");
  std::vector<std::int32_t> scales = {90}, shifts = {7};
  if (p.Is("shifts", "per-channel")) {
    scales.clear();
    shifts.clear();
    for (int i = 0; i < c; ++i) {
      scales.push_back(70 + 11 * (i % 5));
      shifts.push_back(6 + i % 3);
    }
  }
  return Names{CreateRescale(In(p), "rescale", scales, shifts, p.Str("out_type"), "rescale", Yes(p, "rounding"))};
}

// "output scale <n>" and "output shift <n>": the uniform forms of one given output scale or output
// right shift, set after the fill.
void RescaleForms(const Point& p) {
  const int scale = ValueAfter(p, "shifts", "output scale", -1);
  if (scale >= 0) LayerOf<qxir::Rescale>("rescale").output_scale = {scale};
  const int shift = ValueAfter(p, "shifts", "output shift", -1);
  if (shift >= 0) LayerOf<qxir::Rescale>("rescale").output_right_shift = {static_cast<std::int8_t>(shift)};
}

// ---- Elementwise ----

// Literal values of `type` for a constant operand, spread over the type's range.
std::vector<std::int32_t> ConstantValues(const Shape& shape, const std::string& type) {
  std::int64_t count = 1;
  for (const std::int32_t d : shape) count *= d;
  std::vector<std::int32_t> values;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int32_t k = static_cast<std::int32_t>(i % 4099);
    if (type == "uint8") {
      values.push_back((k * 37 + 11) % 256);
    } else if (type == "int16") {
      values.push_back((k * 997 + 13) % 20001 - 10000);
    } else {
      values.push_back((k * 37 + 11) % 201 - 100);
    }
  }
  return values;
}

// A constant operand: a literal tensor with its data and the input's quantisation.
std::string Constant(const Point& p, const std::string& name, const Shape& shape, const std::string& type) {
  const std::vector<std::int32_t> data = ConstantValues(shape, type);
  if (p.kind().scaled) return CreateTensor(name, shape, type, data, {0}, {0.0625f});
  return CreateTensor(name, shape, type, data, {4}, {});
}

// A feature computed from a model input (its ReLU) as an operand.
std::string Computed(const Point& p, const std::string& name, const Shape& shape, const std::string& type) {
  return CreateReluLayer(In(p, name, shape, type), name + "_relu", type, name + "_relu");
}

// The forms of a second operand: a model input of the same shape, of one value per channel
// (1 x 1 x C) or of one per pixel (H x W x 1); a computed feature; a constant of the same shape or
// of one value per channel; the first operand read twice.
const std::vector<std::string> kSecondForms = {"input",    "input per-channel",    "input per-pixel", "computed",
                                               "constant", "constant per-channel", "same feature"};

// The second operand `p` asks for beside the first one `a`.
std::string SecondOperand(const Point& p, const std::string& a) {
  const int c = p.Int("channels");
  const std::string type = p.Has("type") ? p.Str("type") : "int8";
  const std::string& form = p.Str("second");
  if (form == "input per-channel") return In(p, "b", {1, 1, 1, c}, type);
  if (form == "input per-pixel") return In(p, "b", MapShape(p, 1), type);
  if (form == "computed") return Computed(p, "b", MapShape(p, c), type);
  if (form == "constant") return Constant(p, "b", MapShape(p, c), type);
  if (form == "constant per-channel") return Constant(p, "b", {1, 1, 1, c}, type);
  if (form == "same feature") return a;
  return In(p, "b", MapShape(p, c), type);
}

Names BuildArithmetic(const Point& p) {
  const std::string a = In(p, "a"), b = SecondOperand(p, a);
  const std::string& op = p.Str("op");
  const bool r = Yes(p, "rounding");
  const std::string& t = p.Str("out_type");
  if (op == "add") return Names{CreateElementwiseAdd(a, b, "add", r, t, "add")};
  if (op == "sub") return Names{CreateElementwiseSub(a, b, "sub", r, t, "sub")};
  return Names{CreateElementwiseMul(a, b, "mul", r, t, "mul")};
}

Names BuildMaxMin(const Point& p) {
  const std::string a = In(p, "a"), b = SecondOperand(p, a);
  if (p.Is("op", "max")) return Names{CreateElementwiseMax({a, b}, "max", "max")};
  return Names{CreateElementwiseMin({a, b}, "min", "min")};
}

Names BuildComparison(const Point& p) {
  const std::string a = In(p, "a"), b = SecondOperand(p, a);
  const std::string& op = p.Str("op");
  if (op == "greater") return Names{CreateElementwiseGreater({a, b}, "cmp", "cmp")};
  if (op == "greater_equal") return Names{CreateElementwiseGreaterOrEqual({a, b}, "cmp", "cmp")};
  if (op == "less") return Names{CreateElementwiseLess({a, b}, "cmp", "cmp")};
  if (op == "less_equal") return Names{CreateElementwiseLessOrEqual({a, b}, "cmp", "cmp")};
  if (op == "equal") return Names{CreateElementwiseEqual({a, b}, "cmp", "cmp")};
  return Names{CreateElementwiseNotEqual({a, b}, "cmp", "cmp")};
}

Names BuildBitwise(const Point& p) {
  const std::string a = In(p, "a"), b = SecondOperand(p, a);
  const std::string& op = p.Str("op");
  if (op == "and") return Names{CreateElementwiseBitAnd({a, b}, "bits", "bits")};
  if (op == "or") return Names{CreateElementwiseBitOr({a, b}, "bits", "bits")};
  return Names{CreateElementwiseBitXor({a, b}, "bits", "bits")};
}

Names BuildAbs(const Point& p) { return Names{CreateElementwiseAbs(In(p), "abs", Yes(p, "saturated"), "abs")}; }

// A shift from the input's shift 4 to the output's.
Names BuildShift(const Point& p) {
  const std::string y = p.Is("op", "arithmetic") ? CreateElementwiseArithShift({In(p)}, "shift", "shift")
                                                 : CreateElementwiseLogicalShift({In(p)}, "shift", "shift");
  SetTensorShift(y, {p.Int("out_shift")});
  return Names{y};
}

Names BuildSAdd(const Point& p) {
  const std::string a = In(p, "a"), b = SecondOperand(p, a);
  const std::string y = p.Is("op", "add")
                            ? CreateElementwiseAdd(a, b, "add", Yes(p, "rounding"), p.Str("out_type"), "add")
                            : CreateElementwiseSub(a, b, "add", Yes(p, "rounding"), p.Str("out_type"), "add");
  return Names{y};
}

// The forms the fill does not give a scale-quantised addition: one value for all channels, the
// input's factor as a scale ("scale", or "scale <n>" for a given one), a sum-in left shift of
// either sign, and the uniform forms of one given accumulator shift, sum-in scale or output scale.
template <class L>
void SAddForms(const Point& p, L& add) {
  if (p.Str("input_factor").rfind("scale", 0) == 0) {
    const int scale = ValueAfter(p, "input_factor", "scale", 96);
    add.input_scale.assign(add.input_left_shift.empty() ? add.sumin_scale.size() : add.input_left_shift.size(), scale);
    add.input_left_shift.clear();
  } else if (p.Is("input_factor", "shift")) {
    add.input_scale.clear();
    if (add.input_left_shift.empty()) add.input_left_shift.assign(add.sumin_scale.size(), 6);
  }
  const int sumin_shift = p.Int("sumin_left_shift");
  for (auto& s : add.sumin_left_shift) s = static_cast<std::int8_t>(sumin_shift);
  if (!p.Is("shifts", "per-channel")) {
    Uniform(add.output_scale);
    Uniform(add.accu_right_shift);
    Uniform(add.output_right_shift);
    Uniform(add.sumin_scale);
    Uniform(add.input_scale);
    Uniform(add.input_left_shift);
  }
  const int accu = ValueAfter(p, "shifts", "accumulator shift", -1);
  if (accu >= 0) add.accu_right_shift.assign(add.accu_right_shift.size(), static_cast<std::int8_t>(accu));
  const int sumin_scale = ValueAfter(p, "shifts", "sum-in scale", -1);
  if (sumin_scale >= 0) {
    add.sumin_scale.assign(add.sumin_scale.size(), sumin_scale);
  }
  const int output_scale = ValueAfter(p, "shifts", "output scale", -1);
  if (output_scale >= 0) add.output_scale.assign(add.output_scale.size(), output_scale);
}

void SAddFormsOf(const Point& p) {
  const auto layer = LookupLayerByName("add");
  if (auto* add = dynamic_cast<qxir::SElementwiseAdd*>(layer.get())) return SAddForms(p, *add);
  if (auto* sub = dynamic_cast<qxir::SElementwiseSub*>(layer.get())) return SAddForms(p, *sub);
}

Names BuildSMul(const Point& p) {
  const std::string a = In(p, "a");
  return Names{CreateElementwiseMul(a, SecondOperand(p, a), "mul", Yes(p, "rounding"), p.Str("out_type"), "mul")};
}

void SMulForms(const Point& p) {
  if (!p.Is("shifts", "uniform")) return;
  auto& mul = LayerOf<qxir::SElementwiseMul>("mul");
  Uniform(mul.output_scale);
  Uniform(mul.accu_right_shift);
  Uniform(mul.output_right_shift);
}

// ---- Data movement ----

int AxisOf(const std::string& name) { return name == "H" ? 1 : name == "W" ? 2 : 3; }

// The inputs after the first are model inputs of other extents along the axis, computed
// features, constants, or the first input again.
Names BuildConcat(const Point& p) {
  const int axis = AxisOf(p.Str("axis"));
  const std::string& form = p.Str("operands");
  Names inputs;
  for (int i = 0; i < p.Int("inputs"); ++i) {
    Shape shape = MapShape(p, p.Int("channels"));
    shape[axis] = std::max(1, shape[axis] + (i == 1 ? 2 : 0) - (i == 2 ? 1 : 0));
    const std::string name(1, static_cast<char>('a' + i));
    if (i == 0 || form == "inputs") {
      inputs.push_back(In(p, name, shape, p.Str("type")));
    } else if (form == "computed") {
      inputs.push_back(Computed(p, name, shape, p.Str("type")));
    } else if (form == "constant") {
      inputs.push_back(Constant(p, name, shape, p.Str("type")));
    } else {
      inputs.push_back(inputs[0]);
    }
  }
  return Names{CreateConcatLayer(inputs, "cat", axis, p.Str("type"), "cat")};
}

bool SplitValid(const Point& p) {
  const Shape shape = MapShape(p, p.Int("channels"));
  return shape[AxisOf(p.Str("axis"))] >= p.Int("parts") && MapFits(p);
}

Names BuildSplit(const Point& p) {
  return CreateSplitLayer(In(p), "split", AxisOf(p.Str("axis")), static_cast<std::uint32_t>(p.Int("parts")), {},
                          p.Str("type"), "part");
}

Names BuildSlice(const Point& p) {
  const Shape shape = MapShape(p, p.Int("channels"));
  const int axis = AxisOf(p.Str("axis"));
  std::vector<std::int32_t> begin = {0, 0, 0, 0}, end = shape, step = {1, 1, 1, 1};
  begin[axis] = shape[axis] / 3;
  end[axis] = std::max(begin[axis] + 1, shape[axis] - shape[axis] / 4);
  step[axis] = p.Int("step");
  return Names{CreateSliceLayer(In(p), "slice", begin, end, step, p.Str("type"), "slice")};
}

Names BuildTranspose(const Point& p) {
  const std::string& perm = p.Str("perm");
  std::vector<std::uint32_t> order;
  for (const char c : perm) order.push_back(static_cast<std::uint32_t>(c - '0'));
  return Names{CreateTransposeLayer(In(p), "transpose", order, "transpose")};
}

Names BuildPad(const Point& p) {
  const int axis = AxisOf(p.Str("axis"));
  std::vector<std::uint32_t> before = {0, 0, 0, 0}, after = {0, 0, 0, 0};
  const int amount = p.Int("amount");
  if (p.Is("side", "before") || p.Is("side", "both")) before[axis] = static_cast<std::uint32_t>(amount);
  if (p.Is("side", "after") || p.Is("side", "both")) after[axis] = static_cast<std::uint32_t>(amount + 1);
  return Names{CreatePadLayer(In(p), "pad", "constant", p.Int("constant"), before, after, "pad")};
}

bool UpsampleValid(const Point& p) {
  return MapElements(p, p.Int("channels")) * p.H("factor") * p.W("factor") <= kMaxElements;
}

Names BuildUpsample(const Point& p) {
  return Names{CreateNearestUpsampleLayer(
      In(p), "up", {static_cast<std::uint32_t>(p.H("factor")), static_cast<std::uint32_t>(p.W("factor"))},
      p.Str("type"), "up")};
}

Names BuildTile(const Point& p) {
  return Names{
      CreateTileLayer(In(p), "tile", AxisOf(p.Str("axis")), static_cast<std::uint32_t>(p.Int("count")), "tile")};
}

Names BuildRoll(const Point& p) {
  return Names{
      CreateRollLayer(In(p), {p.Int("shift")}, {static_cast<std::uint32_t>(AxisOf(p.Str("axis")))}, "roll", "roll")};
}

Names BuildChannelShuffle(const Point& p) {
  const int c = p.Int("channels");
  std::vector<std::int32_t> order(static_cast<std::size_t>(c));
  std::iota(order.begin(), order.end(), 0);
  if (p.Is("order", "reversed")) {
    std::reverse(order.begin(), order.end());
  } else {
    // Two groups interleaved, as a shuffle of two groups does.
    for (int i = 0; i < c; ++i) order[static_cast<std::size_t>(i)] = (i % 2) * ((c + 1) / 2) + i / 2;
  }
  return Names{CreateChannelShuffle(In(p), "shuffle", order, "shuffle")};
}

bool SpaceBatchValid(const Point& p) {
  const int f = p.Int("factor");
  return p.H("size") % f == 0 && p.W("size") % f == 0 && MapFits(p);
}

Names BuildSpaceToBatch(const Point& p) {
  const std::uint32_t f = static_cast<std::uint32_t>(p.Int("factor"));
  const std::string y = CreateSpaceToBatchLayer(ShiftedIn(p, "x", MapShape(p, p.Int("channels")), p.Str("type")), "s2b",
                                                {f, f}, p.Str("type"), "s2b");
  SetTensorShift(y, {4});
  return Names{y};
}

Names BuildBatchToSpace(const Point& p) {
  const int f = p.Int("factor");
  const Shape shape = {f * f, p.H("size") / f, p.W("size") / f, p.Int("channels")};
  const std::string y =
      CreateBatchToSpaceLayer(ShiftedIn(p, "x", shape, p.Str("type")), "b2s",
                              {static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(f)}, p.Str("type"), "b2s");
  SetTensorShift(y, {4});
  return Names{y};
}

Names BuildConvert(const Point& p) {
  return Names{CreateConvertBetweenInt8AndUint8Layer(In(p), "convert", p.Str("out_type"), "convert")};
}

// ---- Reductions ----

Names BuildMean(const Point& p) {
  return Names{CreateMeanLayer(In(p), "mean", AxisOf(p.Str("axis")), p.Str("type"), "mean")};
}

Names BuildSMean(const Point& p) {
  const int c = p.Int("channels");
  std::vector<std::int32_t> accu = {1}, scale = {20000}, shift = {15};
  if (p.Is("shifts", "per-channel")) {
    accu.clear();
    scale.clear();
    shift.clear();
    for (int i = 0; i < c; ++i) {
      accu.push_back(i % 3);
      scale.push_back(3000 + 1700 * (i % 5));
      shift.push_back(12 + i % 3);
    }
  }
  // "output shift <n>": the uniform form of one given output right shift.
  const int given = ValueAfter(p, "shifts", "output shift", -1);
  if (given >= 0) shift = {given};
  return Names{CreateSMeanLayer(In(p), "mean", AxisOf(p.Str("axis")), "int8", "mean", accu, scale, shift)};
}

Names BuildReduce(const Point& p) {
  const int axis = AxisOf(p.Str("axis"));
  if (p.Is("op", "max")) return Names{CreateReduceMaxLayer(In(p), "reduce", axis, Yes(p, "index"), "reduce")};
  return Names{CreateReduceMinLayer(In(p), "reduce", axis, Yes(p, "index"), "reduce")};
}

Names BuildChannelSum(const Point& p) { return Names{CreateChannelSumLayer(In(p), "csum", p.Str("out_type"), "csum")}; }

// A scale-quantised sum over one axis into int8: its lists are set after the fill, one value for
// all channels ("uniform", or "output scale <n>" for a given scale) or one a channel.
Names BuildSSum(const Point& p) {
  return Names{CreateSSumLayer(In(p), "sum", "int8", "sum", AxisOf(p.Str("axis")), {3}, {20000}, {15})};
}

void SSumForms(const Point& p) {
  auto& sum = LayerOf<qxir::SSumLayer>("sum");
  const int channels = p.Is("axis", "C") ? 1 : p.Int("channels");
  sum.accu_right_shift.assign(1, 3);
  sum.output_scale.assign(1, 20000);
  sum.output_right_shift.assign(1, 15);
  if (p.Is("shifts", "per-channel")) {
    sum.accu_right_shift.clear();
    sum.output_scale.clear();
    sum.output_right_shift.clear();
    for (int i = 0; i < channels; ++i) {
      sum.accu_right_shift.push_back(3);
      sum.output_scale.push_back(12000 + 1700 * (i % 5));
      sum.output_right_shift.push_back(static_cast<std::int8_t>(14 + i % 3));
    }
  }
  const int scale = ValueAfter(p, "shifts", "output scale", -1);
  if (scale >= 0) sum.output_scale.assign(1, scale);
}

// A scale-quantised correlation of two maps of one shape by products of 1 x 1 patches, over the
// displacements up to `displacement` either way, the maps padded by as many: (2d + 1)^2 output
// channels. Its lists hold one value for all channels, set after the fill ("output scale <n>" for
// a given scale).
Names BuildSCorrelation(const Point& p) {
  const int d = p.Int("displacement");
  return Names{CreateSCorrelationLayer(In(p, "a"), In(p, "b"), "corr", 1, d, 1, 1, d, true, "int8", "corr", 4, {4},
                                       {20000}, {15})};
}

void SCorrelationForms(const Point& p) {
  auto& corr = LayerOf<qxir::SCorrelation>("corr");
  corr.inter_right_shift = 4;
  corr.accu_right_shift.assign(1, 4);
  corr.output_scale.assign(1, 20000);
  corr.output_right_shift.assign(1, 15);
  const int scale = ValueAfter(p, "shifts", "output scale", -1);
  if (scale >= 0) corr.output_scale.assign(1, scale);
  const int inter = ValueAfter(p, "shifts", "inter shift", -1);
  if (inter >= 0) corr.inter_right_shift = inter;
}

// ---- Matrices ----

bool GemmValid(const Point& p) {
  return static_cast<long long>(p.Int("rows")) * p.Int("inner") * p.Int("cols") <= kMaxMacs;
}

// A feature times a second operand: a model input, a computed feature, the feature itself
// (A x A transposed) or a constant taken as the first operand. The boundary form of
// GemmLiteralTransposeBatch takes the constant first operand transposed: of one matrix, as the
// module draws it, or of 2 along H, which the model's layer IR is given after the constructor, for
// the module draws a constant operand of one matrix only.
Names BuildGemm(const Point& p) {
  const int m = p.Int("rows"), k = p.Int("inner"), n = p.Int("cols");
  const std::string& form = p.Str("second");
  const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  if (form.rfind("constant first transposed", 0) == 0) {
    const std::string out = CreateGemmLayer({In(p, "b", {1, 1, k, n}, "int8")}, "gemm", 1, 0, true, false, true, false,
                                            {1, 1, u(m), u(n)}, p.Str("out_type"), "gemm");
    if (form == "constant first transposed of 2 matrices") {
      const std::shared_ptr<qxir::Tensor> literal = LookupTensorByName("gemm_literal");
      const std::size_t size = literal->GetDataSize<std::int8_t>();
      std::vector<std::int8_t> two(literal->GetData<std::int8_t>(), literal->GetData<std::int8_t>() + size);
      two.insert(two.end(), two.begin(), two.end());
      literal->shape = {1, 2, u(k), u(m)};
      literal->SetData(two.data(), two.size());
    }
    return Names{out};
  }
  if (form == "same feature") {
    const std::string a = In(p, "a", {1, 1, m, k}, "int8");
    return Names{CreateGemmLayer({a, a}, "gemm", 1, 0, false, true, false, false, {1, 1, u(m), u(m)}, p.Str("out_type"),
                                 "gemm")};
  }
  if (form == "constant first") {
    return Names{CreateGemmLayer({In(p, "b", {1, 1, k, n}, "int8")}, "gemm", 1, 0, false, false, true, false,
                                 {1, 1, u(m), u(n)}, p.Str("out_type"), "gemm")};
  }
  const std::string a = In(p, "a", {1, 1, m, k}, "int8");
  const std::string b = form == "computed" ? Computed(p, "b", {1, 1, k, n}, "int8") : In(p, "b", {1, 1, k, n}, "int8");
  return Names{
      CreateGemmLayer({a, b}, "gemm", 1, 0, false, false, false, false, {1, 1, u(m), u(n)}, p.Str("out_type"), "gemm")};
}

// A fully connected layer: rows of features times a constant matrix (given transposed or not).
Names BuildFullyConnected(const Point& p) {
  const int m = p.Int("rows"), k = p.Int("inner"), n = p.Int("cols");
  return Names{CreateGemmLayer({In(p, "a", {1, 1, m, k}, p.Str("type"))}, "fc", 1, 0, false, Yes(p, "transposed"),
                               false, true, {1, 1, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n)},
                               p.Str("out_type"), "fc")};
}

// ---- Softmax ----

// The first generation's softmax: into float32 probabilities, its exponent table derived from the
// input's shift by the compile or given (int8 values, or uint8 ones the compile moves into the
// int8 range), through CreateSoftmax or CreateSoftmaxQ7Q7A.
bool SoftmaxValid(const Point& p) {
  return MapFits(p) && (p.Is("constructor", "CreateSoftmax") || Yes(p, "preserve_shape"));
}

// A given table "to <top>" rises to `top`; "-1 to <top>" has -1 in place of its first, smallest
// entry, so that it holds negative values beside the large ones; "<n> entries" is the int8 table
// cut to or padded with zeros to `n` entries.
std::vector<std::int32_t> GivenExpTable(const std::string& form) {
  if (form == "int8") return ExpTable(100, 8);
  if (form == "uint8") return ExpTable(200, 16);
  const std::size_t entries = form.find(" entries");
  if (entries != std::string::npos) {
    std::vector<std::int32_t> table = ExpTable(100, 8);
    table.resize(static_cast<std::size_t>(std::stoi(form.substr(0, entries))), 0);
    return table;
  }
  const std::size_t to = form.find("to ");
  if (to == std::string::npos) return {};
  std::vector<std::int32_t> table = ExpTable(std::stoi(form.substr(to + 3)), 16);
  if (to != 0) table.front() = std::stoi(form.substr(0, to));
  return table;
}

Names BuildSoftmax(const Point& p) {
  const std::vector<std::int32_t> table = GivenExpTable(p.Str("table"));
  const std::string x = In(p);
  if (p.Is("constructor", "CreateSoftmaxQ7Q7A")) {
    return Names{CreateSoftmaxQ7Q7A(x, "softmax", "softmax", table, Yes(p, "max_value_only"))};
  }
  return Names{CreateSoftmax(x, "softmax", Yes(p, "preserve_shape"), Yes(p, "max_value_only"), table, 0, 0, "float32",
                             "softmax", false, {}, {}, {})};
}

// The second generation's softmax: scale-quantised, its exponent and reciprocal tables two
// constant inputs of int16 parameters or of their text, the exponents' sum shifted right by 3 and
// the product of an exponent and the reciprocal by 8 and 8 again. "int16 at a middle shift of <n>"
// shifts the exponents' sum right by n bits instead.
Names BuildSoftmaxWithTables(const Point& p) {
  const bool text = p.Is("tables", "text");
  std::vector<std::int32_t> exp_table = SoftmaxExpTable();
  std::vector<std::int32_t> reciprocal = SoftmaxReciprocalTable();
  if (text) {
    exp_table = AsText(exp_table);
    reciprocal = AsText(reciprocal);
  }
  const char* type = text ? "int8" : "int16";
  const std::string e =
      CreateTensor("exp_table", {1, 1, 1, static_cast<std::int32_t>(exp_table.size())}, type, exp_table, {0}, {});
  const std::string r = CreateTensor("reciprocal_table", {1, 1, 1, static_cast<std::int32_t>(reciprocal.size())}, type,
                                     reciprocal, {0}, {});
  const int middle_shift = ValueAfter(p, "tables", "int16 at a middle shift of", 3);
  return Names{CreateSoftmaxWithTable(In(p), e, r, "softmax", Yes(p, "preserve_shape"), Yes(p, "max_value_only"), {}, 0,
                                      middle_shift, p.Str("out_type"), "softmax", Yes(p, "rounding"), text, {1}, {8},
                                      {8})};
}

// ---- Detection, warping ----

bool MapFits8(const Point& p) { return MapElements(p, 8) <= kMaxElements; }

// A detection post-process of the map of a 1 x 1 convolution, as a detector's head gives it (the
// first generation sorts stably only what a convolution wrote): one anchor of 4 box deltas and 3
// class scores a position, at a stride of 8, on a 56 x 64 image. The exponent table holds
// e^(d / 32) at the shift 8; boxes scoring the box filter threshold or more are clipped to the
// image, sorted and suppressed within a class at an overlap of the NMS threshold, at most 20 of
// them. "class_threshold" gives class 1 a threshold of its own.
Names BuildDetectionPostProcess(const Point& p) {
  // The parameter fill takes no detection post-process, so the model gives its convolution weights
  // from -20 to 20 at the shift 7 and biases from -100 to 100 at 11: an input at the shift 4 gives
  // scores of a few tens at 4.
  const std::string map = CreateConvolutionLayer(ShiftedIn(p, "x", MapShape(p, 8), "int8"), "conv", 7, {1, 1}, {1, 1},
                                                 {0, 0}, {1, 1}, 1, true, false, "null", "int8", "conv_out", "int8",
                                                 "conv_weight", {}, "conv_bias", {}, false);
  std::vector<std::int32_t> weights(7 * 8), biases(7);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int32_t>(i * 37 % 41) - 20;
  for (std::size_t i = 0; i < biases.size(); ++i) biases[i] = static_cast<std::int32_t>(i * 71 % 201) - 100;
  SetTensorData("conv_weight", weights);
  SetTensorShift("conv_weight", std::vector<std::int32_t>(7, 7));
  SetTensorData("conv_bias", biases);
  SetTensorShift("conv_bias", std::vector<std::int32_t>(7, 11));
  SetTensorShift(map, {4});
  std::vector<std::int32_t> exp;
  for (int i = 0; i < 256; ++i) exp.push_back(static_cast<std::int32_t>(std::lround(256 * std::exp((i - 128) / 32.0))));
  const std::string y = CreateDetectionPostProcessLayer(
      {map}, "detect", "anchors", "exp_table", "null", {64, 64, 16, 16}, exp, {1}, {3}, {p.Int("score_shift")}, {-1},
      {-1}, {0}, {0}, {8}, {8}, true, true, p.Is("sort", "stable"), 56, 64, p.Int("exp_shift"),
      p.Int("box_filter_threshold"), p.Int("seed"), p.Int("nms_threshold"), p.Int("nms_margin"), 20, "detect");
  SetTensorShift(y, {0});
  if (!p.Is("class_threshold", "none")) {
    auto& a = LayerOf<qxir::DetectionPostProcessLayer>("detect").attr;
    a.class_threshold_indexes = {1};
    a.class_threshold_values = {p.Int("class_threshold")};
  }
  return Names{y};
}

// A warping of an int8 map by a field of int16 motion vectors at the shift `field_shift`, one
// vector for each output position, the map `stride` times the field's size.
bool WarpingValid(const Point& p) {
  return p.H("size") >= p.Int("stride") && p.W("size") >= p.Int("stride") && MapFits(p);
}

// A warping of the map by one motion vector a position ("fmap"), or a deformable one ("dconv of
// <n> pairs") by n, each writing a copy of the map's channels. "constant of <v>" pads with v.
Names BuildWarping(const Point& p) {
  const int s = p.Int("stride");
  const int pairs = ValueAfter(p, "mode", "dconv of", 1);
  const std::string x = ShiftedIn(p, "x", MapShape(p, p.Int("channels")), "int8");
  const std::string field =
      CreateTensor("mv", {1, p.H("size") / s, p.W("size") / s, 2 * pairs}, "int16", {}, {p.Int("field_shift")}, {});
  const int padding = ValueAfter(p, "pad_mode", "constant of", 0);
  const std::string pad_mode = p.Is("pad_mode", "boundary") ? "boundary" : "constant";
  const std::string y =
      CreateWarpingLayer({x, field}, "warp", {s, s}, {0, 0}, {1, 1}, p.Is("mode", "fmap") ? "fmap" : "dconv", false,
                         false, false, padding, 0, true, p.Str("interpolation"), pad_mode, "warp");
  SetTensorShift(y, {4});
  return Names{y};
}

// A scale-quantised fully connected layer of `inner` inputs of `type` to 5 outputs. The parameter
// fill leaves CreateSLinear alone: the model gives its weights, biases and record, each output's
// sum shifted right by `accumulator_shift` and scaled back to about its own range.
Names BuildScaledFullyConnected(const Point& p) {
  const int k = p.Int("inner");
  constexpr int kOutputs = 5;
  std::vector<int> w(static_cast<std::size_t>(kOutputs * k));
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int>(i * 37 % 41) - 20;
  const int shift = p.Int("accumulator_shift");
  const std::vector<std::int32_t> shifts(kOutputs, shift);
  const std::vector<std::int32_t> zeros(kOutputs, 0);
  const std::vector<std::int32_t> scales(kOutputs, 20000);
  const std::vector<std::int32_t> output_shifts(kOutputs, 16);
  const std::string y =
      CreateSLinear(In(p, "x", {1, 1, 1, k}, TypeOf(p)), "fc", kOutputs, true, false, "null", "int8", "fc", "fc_weight",
                    w, "fc_bias", {100, -200, 50, 0, 7}, true, shifts, zeros, scales, output_shifts, {}, {});
  SetTensorShift("fc_weight", std::vector<int>(kOutputs, 0));
  SetTensorShift("fc_bias", std::vector<int>(kOutputs, 0));
  SetTensorShift(y, {0});
  return Names{y};
}

// ---- Sampling ----

// A ROI resize of the whole map: twice as large, half as large or by 3 / 2, its steps in fixed
// point of `precision` fraction bits on both axes, or calibrated in blocks of outputs.
struct ResizeExtent {
  int h, w;
};

ResizeExtent ResizedExtent(const Point& p) {
  const int h = p.H("size"), w = p.W("size");
  if (p.Is("scale", "to 1x1")) return {1, 1};
  if (p.Is("scale", "down2")) return {h / 2, w / 2};
  if (p.Is("scale", "up3/2")) return {h * 3 / 2, w * 3 / 2};
  return {2 * h, 2 * w};
}

bool RoiResizeValid(const Point& p) {
  const ResizeExtent out = ResizedExtent(p);
  return out.h > 0 && out.w > 0 && MapFits(p) &&
         static_cast<long long>(out.h) * out.w * p.Int("channels") <= kMaxElements;
}

Names BuildRoiResize(const Point& p) {
  const ResizeExtent out = ResizedExtent(p);
  const auto bits = static_cast<std::uint32_t>(p.Int("precision"));
  // A resize to one output reads a region of at most 128 columns: a step of 128 at most, which the
  // field of a step holds.
  const int right = p.Is("scale", "to 1x1") ? std::min(p.W("size"), 128) : -1;
  // "origin, W from <n> at column 512": the region from column 512 to the map's right edge, its
  // first output n (fixed point of the precision's bits) from the region's left edge.
  const int from = ValueAfter(p, "align", "origin, W from", 0);
  const int left = from != 0 ? 512 : 0;
  const std::string y =
      CreateRoiResizeLayer(In(p), "resize", {left, 0, right, -1}, {out.h, out.w}, {}, {bits, bits},
                           p.Str("interpolation"), p.Is("pad_mode", "boundary") ? "boundary" : "zero",
                           p.Is("align", "center") ? "center" : "origin", Yes(p, "twice"), "int8", "resize");
  auto& resize = LayerOf<qxir::RoiResizeLayer>("resize");
  // "zero, pad value <v>": the layer's padding value v, which the module's constructor does not set
  // and no march's compile pads with (it lowers no constant padding).
  resize.pad_value_ = ValueAfter(p, "pad_mode", "zero, pad value", 0);
  if (from != 0) resize.start_offset_ = {0, from};
  // A calibrated resize computes its steps from the region, block by block of outputs.
  if (!p.Is("calibration", "none")) {
    resize.step_ = {qxir::RoiResizeLayer::kNoStep, qxir::RoiResizeLayer::kNoStep};
    resize.calibrate_step_block_size_ = ValueAfter(p, "calibration", "blocks of", 0);
  }
  return Names{y};
}

// An optical pyramid of a grey image: in the native form one pixel an element, in the folded form
// four pixels of a row in the channels (the map's width counts groups of four). "all": every level
// as an image and its gradients; "images" or "gradients" alone; "last": the last level as an
// image and the gradients of the one before it.
bool PyramidValid(const Point& p) { return MapElements(p, 4) <= kMaxElements; }

// The native form reads one pixel an element: "native of <n> channels" is that form of an image of
// n channels.
Names BuildOpticalPyramid(const Point& p) {
  const bool folded = p.Is("form", "folded");
  const int channels = folded ? 4 : ValueAfter(p, "form", "native of", 1);
  const int levels = p.Int("levels");
  std::vector<std::int32_t> scalars, grads;
  if (p.Is("outputs", "last")) {
    scalars = {levels};
    grads = {levels - 1};
  }
  for (int level = 0; level <= levels; ++level) {
    if (level > 0 && (p.Is("outputs", "all") || p.Is("outputs", "images"))) scalars.push_back(level);
    if (p.Is("outputs", "all") || p.Is("outputs", "gradients")) grads.push_back(level);
  }
  return CreateOpticalPyramidLayer(In(p, "x", MapShape(p, channels), "int8"), "pyr", levels, scalars, grads, 0,
                                   p.Is("border", "mirrored") ? "BORDER_REFLECT_101" : "BORDER_CONSTANT",
                                   p.Str("scalar_type"), p.Str("gradient_type"), folded ? "FOLD_W_TO_C_4" : "NATIVE");
}

// A ROI align of five boxes given as a model input: pooled from a map of 8 x 10 at the stride 8
// (left, top, right, bottom in quarter pixels of the image, score, class), or an FPN ROI resize of
// a map of 9 x 13 (left, top, right, bottom in pixels of the map, then two values not read) at
// `step_shift` fraction bits (none for the pooled form), 8 of them with the light interpolation of
// the first generation's own form.
bool Fpn(const Point& p) { return p.Is("form", "fpn resize"); }

bool RoiAlignValid(const Point& p) {
  if (Fpn(p)) return p.Is("method", "avg") && p.Is("stages", "1") && !p.Is("step_shift", "none");
  return p.Is("step_shift", "none");
}

Names BuildRoiAlign(const Point& p) {
  const std::string boxes = CreateTensor("boxes", {1, 5, 6}, "int16", {}, {0}, {});
  const std::vector<std::int32_t> out = {p.H("out"), p.W("out")};
  const int channels = p.Int("channels");
  if (Fpn(p)) {
    const int step_shift = p.Int("step_shift");
    return Names{CreateRoiAlignLayer({In(p, "x", {1, 9, 13, channels}, "int8")}, "align", boxes, out, {1}, {1}, 32, 0,
                                     -128.0f, 0, -1, "avg", p.Str("padding"), -1, false, false, {1, 0, 1, 1, 0}, false,
                                     {}, true, true, step_shift == 8, false, step_shift, false, "int8", "align")};
  }
  const int stages = p.Int("stages");
  return Names{CreateRoiAlignLayer({In(p, "x", {1, 8, 10, channels}, "int8")}, "align", boxes, out, {8}, {8}, 32, 0,
                                   -128.0f, stages, stages, p.Str("method"), p.Str("padding"), -1, false, false, {},
                                   false, {}, true, false, false, false, 0, false, "int8", "align")};
}

// Each list holds a box inside the map, one across its right and bottom edges, one that ends
// before it starts, one beyond the map and one of a single pixel.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> RoiAlignBoxes(const Point& p) {
  if (Fpn(p)) {
    return {{"boxes",
             {
                 1,  1, 7,  5,  0, 0,  // inside the map
                 6,  3, 14, 10, 0, 0,  // across its right and bottom edges
                 5,  5, 3,  8,  0, 0,  // ends before it starts
                 13, 0, 16, 4,  0, 0,  // right of the map
                 2,  6, 2,  6,  0, 0,  // one pixel
             }}};
  }
  return {{"boxes",
           {
               20,  12,  140, 100, 0, 0,  // inside the map
               200, 150, 330, 270, 0, 0,  // across its right and bottom edges
               100, 100, 90,  120, 0, 0,  // ends before it starts
               330, 10,  400, 40,  0, 0,  // right of the map
               40,  40,  40,  40,  0, 0,  // one pixel
           }}};
}

// ---- More shapes ----

bool ReshapeValid(const Point& p) {
  const std::string& mode = p.Str("mode");
  const int h = p.H("size"), w = p.W("size"), c = p.Int("channels");
  if (!MapFits(p)) return false;
  if (mode == "stack_neighbor" || mode == "stack_neighbor_interleaved") return h % 2 == 0 && w % 2 == 0;
  if (mode == "window_partition") return h % 2 == 0 && w % (h / 2) == 0;
  if (mode == "reorder_upscale_consecutive") return c % 4 == 0;
  if (mode == "reorder_upscale_unfold") return c % 4 == 0;
  return true;
}

Names BuildReshape(const Point& p) {
  const std::string& mode = p.Str("mode");
  const int h = p.H("size"), w = p.W("size"), c = p.Int("channels");
  if (mode == "hw_swap")
    return Names{CreateReshapeLayer(In(p), "reshape", "nhwc_reinterpret_cast", {1, w, h, c}, "reshape", {1, 1})};
  if (mode == "flatten")
    return Names{
        CreateReshapeLayer(In(p), "reshape", "nhwc_reinterpret_cast", {1, 1, 1, h * w * c}, "reshape", {1, 1})};
  if (mode == "rows")
    return Names{CreateReshapeLayer(In(p), "reshape", "nhwc_reinterpret_cast", {1, h * w, 1, c}, "reshape", {1, 1})};
  // Windows of half the map's height, stacked along the batch.
  if (mode == "window_partition") {
    const int side = h / 2;
    return Names{CreateReshapeLayer(In(p), "reshape", mode, {2 * (w / side), side, side, c}, "reshape", {1, 1})};
  }
  return Names{CreateReshapeLayer(In(p), "reshape", mode, {}, "reshape", {2, 2})};
}

bool CropValid(const Point& p) { return p.H("size") >= 3 && p.W("size") >= 3 && MapFits(p); }

Names BuildCrop(const Point& p) {
  const std::uint32_t h = static_cast<std::uint32_t>(p.H("size")), w = static_cast<std::uint32_t>(p.W("size"));
  std::vector<std::uint32_t> rect = {0, 0, w, h};
  if (p.Is("where", "inner")) rect = {1, 1, w - 1, h - 1};
  if (p.Is("where", "left_top")) rect = {0, 0, (w + 1) / 2, (h + 1) / 2};
  if (p.Is("where", "right_bottom")) rect = {w / 3, h / 3, w, h};
  return Names{CreateCropLayer(In(p), "crop", rect, "crop")};
}

// A stepwise fit of 255 ascending boundaries and 256 outputs; a spread "<s> over <n> boundaries"
// and outputs "scattered of <n>" are tables of other lengths.
Names BuildStepwiseFit(const Point& p) {
  const std::string& spread_form = p.Str("spread");
  const std::size_t over = spread_form.find(" over ");
  const std::size_t of = p.Str("outputs").find(" of ");
  std::vector<std::int32_t> boundaries(over == std::string::npos ? 255 : std::stoi(spread_form.substr(over + 6)));
  std::vector<std::int32_t> outputs(of == std::string::npos ? 256 : std::stoi(p.Str("outputs").substr(of + 4)));
  const int spread = std::stoi(spread_form);
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    boundaries[i] = (static_cast<std::int32_t>(i) - 127) * spread;
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i] =
        p.Is("outputs", "ramp") ? static_cast<std::int32_t>(i) - 128 : static_cast<std::int32_t>(i * 7 % 256) - 128;
  }
  return Names{CreateStepwiseFitLayer(In(p), "fit", boundaries, outputs, p.Str("out_type"), "fit")};
}

Names BuildLinearPolynomial(const Point& p) {
  return Names{CreateLinearPolynomialLayer(In(p), "poly", static_cast<std::uint32_t>(p.Int("precision")),
                                           p.Int("channels"), Yes(p, "per_channel"))};
}

// A weight form other than the fill's is of precision 14.
bool LinearPolynomialValid(const Point& p) { return MapFits(p) && (p.Is("weight", "fill") || p.Is("precision", "14")); }

// "within 14 bits": the fill's weights brought into -8192 to 8191, as the precision's split into two
// bytes takes them; "peak <n>": those, the first weight set to n.
void LinearPolynomialForms(const Point& p) {
  if (p.Is("weight", "fill")) return;
  std::vector<std::int32_t> weights = Tensor("poly_weight").data;
  for (std::int32_t& w : weights) w = (w % 8192 + 8192) % 16384 - 8192;
  const int peak = ValueAfter(p, "weight", "peak", 0);
  if (peak != 0 && !weights.empty()) weights.front() = peak;
  SetTensorData("poly_weight", weights);
}

bool ChannelMaxValid(const Point& p) { return (Yes(p, "keep_score") || Yes(p, "keep_index")) && MapFits(p); }

Names BuildChannelMax(const Point& p) {
  return Names{CreateChannelMax(In(p), "cmax", Yes(p, "keep_score"), Yes(p, "keep_index"), false, 0, 1, "cmax")};
}

bool TopKValid(const Point& p) {
  const Shape shape = MapShape(p, p.Int("channels"));
  return p.Int("k") <= shape[AxisOf(p.Str("axis"))] && MapFits(p);
}

Names BuildTopK(const Point& p) {
  return CreateTopKElementsLayer(In(p), "topk", static_cast<std::uint32_t>(p.Int("k")),
                                 static_cast<std::uint32_t>(AxisOf(p.Str("axis"))), Yes(p, "largest"), true,
                                 Yes(p, "index"), "int32", "topk");
}

Names BuildGather(const Point& p) {
  const int axis = AxisOf(p.Str("axis"));
  const Shape shape = MapShape(p, p.Int("channels"));
  std::vector<int> indices;
  const int extent = shape[axis];
  for (int i = 0; i < p.Int("count"); ++i) indices.push_back((i * 5 + 2) % extent);
  return Names{CreateOnnxGatherLayer(In(p), "gather", "indices", {static_cast<std::uint32_t>(indices.size())}, indices,
                                     static_cast<std::uint32_t>(axis), "gather")};
}

Names BuildSGemm(const Point& p) {
  const int m = p.Int("rows"), k = p.Int("inner"), n = p.Int("cols");
  const bool literal = p.Is("second", "literal");
  Names inputs = {In(p, "a", {1, 1, m, k}, "int8")};
  if (!literal) inputs.push_back(In(p, "b", {1, 1, k, n}, "int8"));
  return Names{CreateSGemmLayer(inputs, "gemm", 1, 0, false, false, false, literal,
                                {1, 1, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n)}, p.Str("out_type"),
                                {}, {}, {}, Yes(p, "rounding"), "gemm")};
}

// A morphological dilation (the maximum over a kernel's window), into a model output or read by
// a ReLU.
Names BuildDilation(const Point& p) {
  const int k = p.Int("kernel");
  const std::string y = CreateDilateLayer(In(p, "x", MapShape(p, p.Int("channels")), "int8"), "dilate", {k, k},
                                          p.Str("type"), "int8", "dilate");
  if (p.Is("read_by", "none")) return Names{y};
  return Names{CreateReluLayer(y, "relu", "int8", "relu")};
}

// A filter of one anchor: the positions whose largest value of the channels 0 to `range` - 1
// reaches the threshold, at most 64 of them, each with its channels.
bool FilterValid(const Point& p) { return p.Int("range") <= p.Int("channels") && MapFits(p); }

Names BuildFilter(const Point& p) {
  return Names{CreateFilterLayer({In(p)}, "filter", 1, p.Int("threshold"), 64, 0,
                                 static_cast<std::uint32_t>(p.Int("range") - 1), p.Str("mode"), "filter")};
}

// A three-dimensional convolution of an N x H x W x D x C feature: a cube kernel, stride 1, padded
// by half the kernel on H and W and by `pad_d` on D, with a bias; the scale lists the module's
// plain ones (an output scale of 1, no shifts).
bool Conv3dValid(const Point& p) {
  if (p.Int("depth") + 2 * p.Int("pad_d") < p.Int("kernel")) return false;
  const long long positions = static_cast<long long>(p.H("size")) * p.W("size") * p.Int("depth");
  return positions * std::max(p.Int("channels"), p.Int("filters")) <= kMaxElements &&
         positions * p.Int("channels") * p.Int("filters") * p.Int("kernel") * p.Int("kernel") * p.Int("kernel") <=
             kMaxMacs;
}

Names BuildConv3d(const Point& p) {
  const auto k = static_cast<std::uint32_t>(p.Int("kernel"));
  const std::int32_t half = p.Int("kernel") / 2;
  const std::string x = In(p, "x", {1, p.H("size"), p.W("size"), p.Int("depth"), p.Int("channels")}, "int8");
  return Names{CreateConv3dLayer(x, "conv3d", {k, k, k}, {1, 1, 1}, {half, half, p.Int("pad_d")}, {1, 1, 1},
                                 p.Int("filters"), 1, true, false, "null", "conv3d_weight", {}, "conv3d_bias", {},
                                 "conv3d", "int8", false, {0}, {1}, {0}, {1}, {0}, {0})};
}

// ---- The table ----

std::vector<Kind> MakeKinds() {
  std::vector<Kind> kinds;
  const std::vector<std::string> conv_kernels = {"1", "3", "5", "7", "1x7", "7x1", "11"};
  kinds.push_back({"convolution",
                   "CreateConvolutionLayer: shift-quantised, with its weight, bias, fused ReLU and sum-in forms",
                   false,
                   {{"type", kTypes},
                    {"out_type", {"int8", "int16", "int32"}},
                    {"weight_type", {"int8", "int16"}},
                    {"kernel", conv_kernels, "3"},
                    {"stride", {"1", "2", "3", "4"}},
                    {"pad", {"0", "same"}, "same"},
                    {"dilation", {"1", "2", "3", "6"}},
                    {"groups", {"1", "depthwise", "2"}},
                    {"channels", kFewChannels, "16"},
                    {"filters", {"1", "5", "8", "16", "17", "136", "1000"}, "16"},
                    {"size", kSizes, "14x14"},
                    {"bias", kBool, "yes"},
                    {"relu", kBool},
                    {"rounding", kBool},
                    {"sumin", {"none", "int8", "int32", kSuminAtProductShift}}},
                   ConvValid,
                   BuildConvolution,
                   ConvolutionForms});
  kinds.push_back({"scaled convolution",
                   "CreateSConvolutionLayer: scale-quantised, its scales and shifts one per filter or one for all",
                   true,
                   {{"kernel", conv_kernels, "3"},
                    {"stride", {"1", "2", "3"}},
                    {"pad", {"0", "same"}, "same"},
                    {"dilation", {"1", "2", "4"}},
                    {"groups", {"1", "depthwise", "2"}},
                    {"channels", kFewChannels, "16"},
                    {"filters", {"1", "5", "8", "16", "17", "136", "1000"}, "16"},
                    {"size", kSizes, "14x14"},
                    {"out_type", {"int8", "int32"}},
                    {"bias", kBool, "yes"},
                    {"relu", kBool},
                    {"rounding", kBool},
                    {"shifts", kShiftForms},
                    {"sumin", {"none", "int8", "int32"}}},
                   ConvValid,
                   BuildSConvolution,
                   SConvolutionForms});
  kinds.push_back({"deconvolution",
                   "CreateDeconvolutionLayer: a transposed convolution, shift-quantised",
                   false,
                   {{"kernel", {"1", "2", "3", "4"}, "2"},
                    {"stride", {"1", "2", "4"}, "2"},
                    {"pad", {"0", "1"}},
                    {"groups", {"1", "depthwise"}},
                    {"channels", kFewChannels, "16"},
                    {"filters", {"1", "3", "8", "16", "17", "64"}, "16"},
                    {"size", kSmallSizes, "14x14"},
                    {"out_type", {"int8", "int32"}},
                    {"bias", kBool, "yes"},
                    {"relu", kBool},
                    {"rounding", kBool}},
                   DeconvValid,
                   BuildDeconvolution});
  kinds.push_back({"max pooling",
                   "CreateMaxPoolingLayer",
                   false,
                   {{"type", kTypes},
                    {"kernel", {"1", "2", "3", "5", "7", "3x1"}, "2"},
                    {"stride", {"1", "2", "3"}, "2"},
                    {"pad", {"0", "1", "2"}},
                    {"ceil", kBool},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   WindowValid,
                   BuildMaxPooling});
  kinds.push_back({"average pooling",
                   "CreateAvgPoolingLayer: shift-quantised, with the pooled result's right shift",
                   false,
                   {{"type", {"int8", "int16"}},
                    {"kernel", {"2", "3", "5", "7", "1x3"}},
                    {"stride", {"1", "2", "3"}, "2"},
                    {"pad", {"0", "1", "2"}},
                    {"ceil", kBool},
                    {"result_shift", {"9", "7", "10"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   WindowValid,
                   BuildAvgPooling});
  kinds.push_back({"scaled average pooling",
                   "CreateSAvgPoolingLayer: scale-quantised",
                   true,
                   {{"kernel", {"2", "3", "5", "7"}},
                    {"stride", {"1", "2", "3"}, "2"},
                    {"pad", {"0", "1", "2"}},
                    {"ceil", kBool},
                    {"out_type", {"int8", "int32"}},
                    {"shifts", kShiftForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   WindowValid,
                   BuildSAvgPooling,
                   SAvgPoolingForms});
  kinds.push_back({"global average pooling",
                   "CreateGlobalAvgPoolingLayer: shift-quantised, the layer's sum and result right shifts set on it",
                   false,
                   {{"type", {"int8", "int16"}},
                    {"out_type", {"as input", "float32", "uint16", "int16"}, "as input"},
                    {"rounding", kBool},
                    {"sum_shift", {"0", "1", "2"}},
                    {"result_shift", {"9", "10"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildGlobalAvgPooling});
  kinds.push_back({"scaled global average pooling",
                   "CreateGlobalAvgPoolingLayer in the scale form",
                   true,
                   {{"out_type", {"int8", "int32"}},
                    {"rounding", kBool},
                    {"shifts", kShiftForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildSGlobalAvgPooling,
                   SGlobalAvgPoolingForms});
  kinds.push_back({"global max pooling",
                   "CreateGlobalMaxPoolingLayer",
                   false,
                   {{"type", kTypes}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildGlobalMaxPooling});
  kinds.push_back({"dilation",
                   "CreateDilateLayer: a morphological dilation of int8 values, or of uint8 ones held in int8 bytes",
                   false,
                   {{"type", {"int8", "uint8"}},
                    {"kernel", {"3", "5"}},
                    {"read_by", {"none", "relu"}},
                    {"channels", kFewChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildDilation});
  kinds.push_back({"filter",
                   "CreateFilterLayer of one anchor: the positions whose largest value of the first channels "
                   "reaches a threshold, as records of their channels",
                   false,
                   {{"type", {"int8", "int16"}},
                    {"threshold", {"20", "-40", "127"}},
                    {"range", {"3", "1", "8"}},
                    {"mode", {"none", "densebox"}},
                    {"channels", {"12", "3", "16"}},
                    {"size", {"5x7", "1x1", "14x14"}}},
                   FilterValid,
                   BuildFilter});
  kinds.push_back({"convolution 3d",
                   "CreateConv3dLayer: a three-dimensional convolution of a feature of N x H x W x D x C, its depth "
                   "padded apart from H and W",
                   false,
                   {{"kernel", {"3", "1"}},
                    {"pad_d", {"0", "1"}},
                    {"depth", {"3", "1", "5"}},
                    {"channels", {"8", "3", "16"}},
                    {"filters", {"4", "1", "16"}},
                    {"size", {"5x6", "1x1", "14x14"}}},
                   Conv3dValid,
                   BuildConv3d});
  kinds.push_back({"relu",
                   "CreateReluLayer",
                   false,
                   {{"type", kTypes}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildRelu});
  kinds.push_back({"bounded relu",
                   "a ReLU clipped at a bound (ReLU6 is 96 at shift 4), as the front ends make it",
                   false,
                   {{"type", {"int8", "int16"}},
                    {"bound", {"1", "6", "96", "100", "127", "255"}, "96"},
                    {"shift", {"0", "4"}, "4"},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildReluX,
                   nullptr,
                   false});
  kinds.push_back({"leaky relu",
                   "CreateLeakyReluLayer",
                   false,
                   {{"type", kTypes},
                    {"slope", {"0.1", "0.25", "0.01", "per-channel"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildLeakyRelu});
  kinds.push_back(
      {"scale relu",
       "CreateScaleReluLayer",
       false,
       {{"type", kTypes}, {"shifts", kShiftForms}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
       MapFits,
       BuildScaleRelu});
  kinds.push_back({"clamp",
                   "CreateClampLayer with constant bounds",
                   false,
                   {{"type", kTypes},
                    {"range", {"-20,50", "0,96", "0,6", "-128,127", "-1000,1000"}, "0,96"},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildClamp});
  kinds.push_back({"rescale",
                   "CreateRescale",
                   false,
                   {{"type", kTypes},
                    {"out_type", {"int8", "int16"}},
                    {"rounding", kBool},
                    {"shifts", kShiftForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildRescale,
                   RescaleForms});
  kinds.push_back({"elementwise arithmetic",
                   "CreateElementwiseAdd, CreateElementwiseSub, CreateElementwiseMul: shift-quantised",
                   false,
                   {{"op", {"add", "sub", "mul"}},
                    {"type", kTypes},
                    {"out_type", {"int8", "int16", "int32"}},
                    {"rounding", kBool},
                    {"second", kSecondForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildArithmetic});
  kinds.push_back({"elementwise max and min",
                   "CreateElementwiseMax, CreateElementwiseMin",
                   false,
                   {{"op", {"max", "min"}},
                    {"type", kTypes},
                    {"second", kSecondForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildMaxMin});
  kinds.push_back({"comparison",
                   "CreateElementwiseGreater, ...GreaterOrEqual, ...Less, ...LessOrEqual, ...Equal, ...NotEqual",
                   false,
                   {{"op", {"greater", "greater_equal", "less", "less_equal", "equal", "not_equal"}},
                    {"type", kTypes},
                    {"second", kSecondForms},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildComparison});
  kinds.push_back({"bitwise",
                   "CreateElementwiseBitAnd, ...BitOr, ...BitXor",
                   false,
                   {{"op", {"and", "or", "xor"}},
                    {"type", kTypes},
                    {"second", kSecondForms},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildBitwise});
  kinds.push_back(
      {"absolute value",
       "CreateElementwiseAbs",
       false,
       {{"type", kTypes}, {"saturated", kBool}, {"channels", kChannels, "16"}, {"size", kSmallSizes, "14x14"}},
       MapFits,
       BuildAbs});
  kinds.push_back({"shift",
                   "CreateElementwiseArithShift, CreateElementwiseLogicalShift: from the input's shift to the output's",
                   false,
                   {{"op", {"arithmetic", "logical"}},
                    {"type", kTypes},
                    {"out_shift", {"0", "2", "6"}},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildShift});
  kinds.push_back({"scaled addition",
                   "CreateElementwiseAdd and CreateElementwiseSub in the scale form: input and sum-in factors",
                   true,
                   {{"op", {"add", "sub"}},
                    {"out_type", {"int8", "int32"}},
                    {"rounding", kBool},
                    {"second", kSecondForms},
                    {"input_factor", {"fill", "shift", "scale"}},
                    {"sumin_left_shift", {"0", "2", "-2"}},
                    {"shifts", kShiftForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildSAdd,
                   SAddFormsOf});
  kinds.push_back({"scaled multiplication",
                   "CreateElementwiseMul in the scale form",
                   true,
                   {{"out_type", {"int8", "int32"}},
                    {"rounding", kBool},
                    {"shifts", kShiftForms},
                    {"second", kSecondForms},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildSMul,
                   SMulForms});
  kinds.push_back({"concatenation",
                   "CreateConcatLayer of two or three inputs",
                   false,
                   {{"axis", {"H", "W", "C"}, "C"},
                    {"inputs", {"2", "3"}},
                    {"operands", {"inputs", "computed", "constant", "same feature"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildConcat});
  kinds.push_back({"split",
                   "CreateSplitLayer into equal parts",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"parts", {"2", "3", "4"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   SplitValid,
                   BuildSplit});
  kinds.push_back({"slice",
                   "CreateSliceLayer along one axis",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"step", {"1", "2", "3"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildSlice});
  kinds.push_back({"transpose",
                   "CreateTransposeLayer",
                   false,
                   {{"perm", {"0213", "0312", "0231", "0132", "0321"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildTranspose});
  kinds.push_back({"pad",
                   "CreatePadLayer with a constant",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"side", {"before", "after", "both"}},
                    {"amount", {"1", "2", "5"}},
                    {"constant", {"0", "3", "-5"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildPad});
  kinds.push_back({"nearest upsampling",
                   "CreateNearestUpsampleLayer",
                   false,
                   {{"factor", {"1x2", "2", "3x2", "4", "8"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   UpsampleValid,
                   BuildUpsample});
  kinds.push_back({"tile",
                   "CreateTileLayer",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"count", {"1", "2", "3"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildTile});
  kinds.push_back({"roll",
                   "CreateRollLayer along one axis",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"shift", {"1", "2", "-3"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildRoll});
  kinds.push_back({"channel shuffle",
                   "CreateChannelShuffle",
                   false,
                   {{"order", {"reversed", "interleaved"}},
                    {"type", kTypes},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildChannelShuffle});
  kinds.push_back(
      {"space to batch",
       "CreateSpaceToBatchLayer",
       false,
       {{"factor", {"2", "3", "4"}}, {"type", kTypes}, {"channels", kFewChannels, "16"}, {"size", kSizes, "14x14"}},
       SpaceBatchValid,
       BuildSpaceToBatch,
       nullptr,
       false});
  kinds.push_back(
      {"batch to space",
       "CreateBatchToSpaceLayer",
       false,
       {{"factor", {"2", "3", "4"}}, {"type", kTypes}, {"channels", kFewChannels, "16"}, {"size", kSizes, "14x14"}},
       SpaceBatchValid,
       BuildBatchToSpace,
       nullptr,
       false});
  kinds.push_back({"int8 and uint8 conversion",
                   "CreateConvertBetweenInt8AndUint8Layer",
                   false,
                   {{"out_type", {"int8", "uint8"}}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildConvert});
  kinds.push_back({"mean",
                   "CreateMeanLayer over one axis",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"type", {"int8", "int16", "int32"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildMean});
  kinds.push_back(
      {"scaled mean",
       "CreateSMeanLayer over one axis",
       true,
       {{"axis", {"H", "W", "C"}}, {"shifts", kShiftForms}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
       MapFits,
       BuildSMean});
  kinds.push_back({"reduce max and min",
                   "CreateReduceMaxLayer, CreateReduceMinLayer over one axis",
                   false,
                   {{"op", {"max", "min"}},
                    {"axis", {"H", "W", "C"}},
                    {"index", kBool},
                    {"type", {"int8", "int16"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildReduce});
  kinds.push_back({"channel sum",
                   "CreateChannelSumLayer",
                   false,
                   {{"type", kTypes},
                    {"out_type", {"int8", "int16", "int32"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildChannelSum});
  kinds.push_back(
      {"scaled sum",
       "CreateSSumLayer over one axis into int8, scale-quantised",
       true,
       {{"axis", {"H", "W", "C"}}, {"shifts", kShiftForms}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
       MapFits,
       BuildSSum,
       SSumForms});
  kinds.push_back({"matrix multiplication",
                   "CreateGemmLayer: a feature times a second feature (a model input, a computed feature, the "
                   "feature itself transposed) or a constant times a feature",
                   false,
                   {{"second", {"input", "computed", "same feature", "constant first"}},
                    {"rows", {"1", "7", "16", "64", "197"}, "16"},
                    {"inner", {"1", "9", "16", "64", "768"}, "64"},
                    {"cols", {"1", "5", "16", "64", "1000"}, "16"},
                    {"out_type", {"int8", "int16", "int32"}}},
                   GemmValid,
                   BuildGemm});
  kinds.push_back({"fully connected",
                   "CreateGemmLayer with a constant second operand: rows of features times a constant matrix, "
                   "given as it is or transposed",
                   false,
                   {{"type", {"int8", "int16"}},
                    {"rows", {"1", "7", "16", "64", "197"}, "1"},
                    {"inner", {"1", "9", "16", "64", "768", "2048"}, "64"},
                    {"cols", {"1", "5", "16", "64", "1000"}, "16"},
                    {"transposed", kBool},
                    {"out_type", {"int8", "int16", "int32"}}},
                   GemmValid,
                   BuildFullyConnected});
  kinds.push_back(
      {"scaled fully connected",
       "CreateSLinear: scale-quantised, its weights, biases, scales and shifts given by the model",
       true,
       {{"type", {"int8", "int16"}}, {"inner", {"9", "256", "257"}, "9"}, {"accumulator_shift", {"0", "7", "8"}, "0"}},
       nullptr,
       BuildScaledFullyConnected,
       nullptr,
       false});
  kinds.push_back({"softmax",
                   "CreateSoftmax into float32 probabilities and CreateSoftmaxQ7Q7A: the first generation's form, "
                   "its exponent table derived from the input's shift or given as int8 or uint8 values",
                   false,
                   {{"constructor", {"CreateSoftmax", "CreateSoftmaxQ7Q7A"}},
                    {"type", {"int8", "int16"}},
                    {"table", {"derived", "int8", "uint8"}},
                    {"preserve_shape", kBool, "yes"},
                    {"max_value_only", kBool},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   SoftmaxValid,
                   BuildSoftmax});
  kinds.push_back({"softmax with tables",
                   "CreateSoftmaxWithTable, scale-quantised: the second generation's form, its exponent and "
                   "reciprocal tables two constant inputs of int16 table parameters or of their text",
                   true,
                   {{"tables", {"int16", "text"}},
                    {"type", {"int8", "int16"}},
                    {"out_type", {"int8", "int16"}},
                    {"rounding", kBool},
                    {"preserve_shape", kBool, "yes"},
                    {"max_value_only", kBool},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildSoftmaxWithTables});
  kinds.push_back(
      {"reshape",
       "CreateReshapeLayer: its rearranging modes and plain reinterpretations",
       false,
       {{"mode",
         {"stack_neighbor", "reorder_upscale_consecutive", "reorder_upscale_unfold", "hw_swap", "flatten", "rows"}},
        {"type", kTypes},
        {"channels", kChannels, "16"},
        {"size", kSizes, "14x14"}},
       ReshapeValid,
       BuildReshape});
  kinds.push_back({"crop",
                   "CreateCropLayer",
                   false,
                   {{"where", {"whole", "inner", "left_top", "right_bottom"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   CropValid,
                   BuildCrop});
  kinds.push_back({"stepwise fit",
                   "CreateStepwiseFitLayer: 255 boundaries and 256 outputs",
                   false,
                   {{"spread", {"1", "3", "100"}},
                    {"outputs", {"ramp", "scattered"}},
                    {"type", {"int8", "int16"}},
                    {"out_type", {"int8", "int16"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildStepwiseFit});
  kinds.push_back({"linear polynomial",
                   "CreateLinearPolynomialLayer, its weights the fill's or, at precision 14, brought into 14 bits",
                   false,
                   {{"precision", {"8", "14", "16"}},
                    {"weight", {"fill", "within 14 bits"}},
                    {"per_channel", kBool},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   LinearPolynomialValid,
                   BuildLinearPolynomial,
                   LinearPolynomialForms});
  kinds.push_back(
      {"channel max",
       "CreateChannelMax: the largest channel's score and index at each pixel",
       false,
       {{"keep_score", kBool, "yes"}, {"keep_index", kBool}, {"channels", kChannels, "16"}, {"size", kSizes, "14x14"}},
       ChannelMaxValid,
       BuildChannelMax});
  kinds.push_back({"top-k",
                   "CreateTopKElementsLayer",
                   false,
                   {{"k", {"1", "3", "5"}},
                    {"axis", {"H", "W", "C"}},
                    {"largest", kBool},
                    {"index", kBool},
                    {"channels", kChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   TopKValid,
                   BuildTopK});
  kinds.push_back({"gather",
                   "CreateOnnxGatherLayer with constant indices along one axis",
                   false,
                   {{"axis", {"H", "W", "C"}},
                    {"count", {"1", "3", "8"}},
                    {"channels", kChannels, "16"},
                    {"size", kSizes, "14x14"}},
                   MapFits,
                   BuildGather});
  kinds.push_back({"scaled matrix multiplication",
                   "CreateSGemmLayer",
                   true,
                   {{"second", {"literal", "feature"}},
                    {"rows", {"1", "7", "16", "64", "197"}, "16"},
                    {"inner", {"1", "9", "16", "64", "768"}, "64"},
                    {"cols", {"1", "5", "16", "64", "1000"}, "16"},
                    {"out_type", {"int8", "int32"}},
                    {"rounding", kBool}},
                   GemmValid,
                   BuildSGemm});
  kinds.push_back({"correlation",
                   "CreateSCorrelationLayer of two maps of one shape, scale-quantised: products of 1 x 1 patches "
                   "over the displacements up to `displacement` either way, one requantisation for all channels",
                   true,
                   {{"displacement", {"1", "2"}},
                    {"shifts", {"uniform"}},
                    {"channels", kFewChannels, "16"},
                    {"size", kSmallSizes, "14x14"}},
                   MapFits,
                   BuildSCorrelation,
                   SCorrelationForms});
  kinds.push_back({"detection post-process",
                   "CreateDetectionPostProcessLayer over one map of one anchor and three classes, its thresholds, "
                   "shifts and seed as given",
                   false,
                   {{"sort", {"stable", "bucket"}},
                    {"box_filter_threshold", {"10", "-128", "127"}, "10"},
                    {"class_threshold", {"none", "20"}},
                    {"nms_threshold", {"128", "0", "255"}, "128"},
                    {"nms_margin", {"0", "255"}},
                    {"score_shift", {"4", "0", "7"}, "4"},
                    {"exp_shift", {"8", "7", "15"}, "8"},
                    {"seed", {"1", "65535"}},
                    {"size", {"1x1", "6x7", "14x14"}, "6x7"}},
                   MapFits8,
                   BuildDetectionPostProcess,
                   nullptr,
                   false});
  kinds.push_back(
      {"warping",
       "CreateWarpingLayer of a feature map by a motion vector field, or a deformable (dconv) one of several",
       false,
       {{"mode", {"fmap"}},
        {"stride", {"1", "2"}},
        {"field_shift", {"4", "0", "8"}, "4"},
        {"interpolation", {"bilinear", "nearest"}},
        {"pad_mode", {"constant", "boundary"}},
        {"channels", kFewChannels, "16"},
        {"size", kSmallSizes, "14x14"}},
       WarpingValid,
       BuildWarping,
       nullptr,
       false});
  kinds.push_back(
      {"roi resize",
       "CreateRoiResizeLayer of the whole map, its steps in fixed point of the given fraction bits, or calibrated "
       "(calibrate_step_block_size_) in blocks of outputs",
       false,
       {{"scale", {"up2", "down2", "up3/2"}},
        {"interpolation", {"bilinear", "nearest"}},
        {"twice", kBool, "yes"},
        {"pad_mode", {"zero", "boundary"}},
        {"align", {"origin", "center"}},
        {"precision", {"8", "12", "16"}, "8"},
        {"calibration", {"none", "blocks of 16"}},
        {"channels", kFewChannels, "5"},
        {"size", {"2x2", "3x5", "6x10", "14x14", "28x28", "56x56"}, "6x10"}},
       RoiResizeValid,
       BuildRoiResize});
  kinds.push_back({"roi align",
                   "CreateRoiAlignLayer of five int16 boxes given as a model input: pooled from one map, or an FPN ROI "
                   "resize (is_fpn_roiresize)",
                   false,
                   {{"form", {"pooled", "fpn resize"}},
                    {"padding", {"zero", "border", "shrink"}},
                    {"method", {"avg", "max"}},
                    {"stages", {"1", "2"}},
                    {"step_shift", {"none", "16", "8"}},
                    {"out", {"2x2", "3x4", "7x7"}},
                    {"channels", kFewChannels, "5"}},
                   RoiAlignValid,
                   BuildRoiAlign,
                   nullptr,
                   true,
                   RoiAlignBoxes});
  kinds.push_back({"optical pyramid",
                   "CreateOpticalPyramidLayer of a grey image, its levels as images and their gradients",
                   false,
                   {{"form", {"native", "folded"}},
                    {"border", {"constant", "mirrored"}},
                    {"levels", {"2", "1", "3"}, "2"},
                    {"outputs", {"all", "images", "gradients", "last"}},
                    {"scalar_type", {"int8", "uint8"}},
                    {"gradient_type", {"int16", "int8"}},
                    {"size", {"8x12", "7x16", "9x20", "16x32", "28x28", "56x56"}, "8x12"}},
                   PyramidValid,
                   BuildOpticalPyramid});
  return kinds;
}

}  // namespace

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = MakeKinds();
  return kinds;
}

}  // namespace qxir_helper::support_matrix
