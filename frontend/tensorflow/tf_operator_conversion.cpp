// Conversion rules of the TensorFlow front end: each accepted node becomes one or two layers.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/report.h"
#include "frontend/tensorflow/proto/graph.pb.h"
#include "frontend/tensorflow/tf_front_end_context.h"
#include "inst/tensor_data.h"
#include "qxir/all_layers.h"

namespace qxdk::tf {

using tensorflow::NodeDef;
using tensorflow::TensorProto;
using TensorList = std::vector<std::shared_ptr<qxir::Tensor>>;
using Pair = std::pair<int32_t, int32_t>;

namespace {

// The NHWC dimensions of a feature; the operators here all work on four-dimensional features.
struct Nhwc {
  uint32_t n, h, w, c;
};
// Gives the four extents by value, so a shape changed later does not reach the caller's copy.
// Callers index channels and extents through this result instead of the raw shape, which keeps the
// rank check in one place.
Nhwc FeatureDims(const NodeDef& node, const qxir::Tensor& x) {
  if (x.shape.size() != 4) {
    ReportErrorAndExit("input \"", x.name, "\" of layer ", node.name(), " must have 4 dimensions (NHWC), but has ",
                       x.shape.size());
  }
  return {x.shape[0], x.shape[1], x.shape[2], x.shape[3]};
}

// An empty shift list counts as shift 0, and a list with several entries is reduced to its first.
// Operators without a shift of their own pass this on as the output's shift.
int32_t FirstShift(const qxir::Tensor& x) { return x.shift.empty() ? 0 : x.shift.front(); }

// One output extent of a window: numerator / stride + 1 with a non-negative numerator.
uint32_t WindowExtent(const NodeDef& node, const char* axis, int64_t numerator, int32_t stride) {
  // Both checks must come before the division: a zero stride would divide by zero, and a negative
  // one would turn into a huge unsigned divisor. The axis name serves the messages alone.
  if (stride <= 0) ReportErrorAndExit("layer ", node.name(), " has a ", axis, " stride of ", stride);
  // A negative numerator would wrap to a huge extent in the unsigned cast below. Zero is fine: the
  // window then fits exactly once and the extent is 1.
  if (numerator < 0) ReportErrorAndExit("layer ", node.name(), ": the window is larger than the padded ", axis);
  // The division rounds down, so a last partial step is dropped: numerator 223 with stride 2 gives
  // 111 + 1 = 112.
  return static_cast<uint32_t>(numerator) / static_cast<uint32_t>(stride) + 1;
}

// A tensor passes with either part filled and fails when both are empty, so a weight that has
// shifts but no data still gets through this test.
bool HasDataOrShift(const qxir::Tensor& t) { return !t.data.empty() || !t.shift.empty(); }

// Forces the stored shape to the wanted rank: missing dimensions become 0 and surplus ones are
// cut. With dims 2, a stored (9, 4) stays (9, 4) and a stored (9) becomes (9, 0); with dims 1, (9,
// 4) becomes (9).
std::vector<uint32_t> Int32TableShape(const TensorProto& t, int dims) {
  std::vector<uint32_t> shape;
  for (int i = 0; i < dims; ++i) {
    shape.push_back(i < t.tensor_shape().dim_size() ? static_cast<uint32_t>(t.tensor_shape().dim(i).size()) : 0);
  }
  return shape;
}

// The anchor or exponent table of a proposal: an int32 tensor made once per constant (and shift).
std::shared_ptr<qxir::Tensor> ProposalTable(TfFrontEndContext& ctx, const NodeDef& node, int k, int dims,
                                            const std::vector<int32_t>* shift) {
  const std::string& name = InputName(node, k);
  const TensorProto& constant = InputConstant(ctx, node, k);
  // The shift is part of the key, so one constant read with shifts 4 and 5 yields two tensors,
  // under "shift 4" and "shift 5". Without a shift the second half is empty. A shift list that is
  // passed in must hold at least one value, because front() is read here.
  const auto key = std::make_pair(name, shift ? "shift " + std::to_string(shift->front()) : std::string());
  if (const auto it = ctx.constant_tensors.find(key); it != ctx.constant_tensors.end()) return it->second;
  auto tensor = std::make_shared<qxir::Tensor>(name, Int32TableShape(constant, dims), qxir::Tensor::INT32);
  const std::string& content = constant.tensor_content();
  // With no raw content the tensor is still made and registered, but holds a shape and no values.
  if (!content.empty()) {
    // Four bytes make one value; the division rounds down, so up to three trailing bytes are
    // ignored.
    std::vector<int32_t> values(content.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
      uint32_t v = 0;
      // Assembles the value from its highest byte down, which reads little-endian content the same
      // way on any host. The uint8_t cast matters because a plain char may be signed and would
      // smear its sign over the upper bits. Bytes 10 FF FF FF (hex) become 0xFFFFFF10, which is
      // -240.
      for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(content[i * 4 + b]);
      values[i] = static_cast<int32_t>(v);
    }
    tensor->SetData(values.data(), values.size());
  }
  if (shift) tensor->shift = *shift;
  // Registered twice: under the plain name, and under the name and shift together. Reuse in this
  // function goes through the second, since the name alone cannot tell two shifts apart.
  ctx.tensors.emplace(name, tensor);
  ctx.constant_tensors.emplace(key, tensor);
  return tensor;
}

// The image-information input: absent with a fixed image size; (a, b) becomes (a, 1, 1, b).
std::shared_ptr<qxir::Tensor> ImInfo(const TfFrontEndContext& ctx, const NodeDef& node, int k, bool fixed) {
  // The null result still takes a slot in the caller's input list, so the list keeps its length.
  // Input k is not touched here, so a node with a fixed image size need not have it.
  if (fixed) return nullptr;
  auto tensor = InputFeature(ctx, node, k);
  // Changes the shape of the tensor InputFeature returned, without making a new one: (1, 6)
  // becomes (1, 1, 1, 6). The new list is built from the old values before it replaces them. A
  // tensor that already has four dimensions is left alone, so a second pass does no harm.
  if (tensor->shape.size() == 2) tensor->shape = {tensor->shape[0], 1, 1, tensor->shape[1]};
  return tensor;
}

// Reads how many of the leading inputs are features and makes sure the inputs that must follow
// them exist. Callers depend on both limits: at least one feature, because they read inputs[0],
// and room for the extras, because they index past the features. With N = 5 and 3 extra inputs the
// node needs at least 8.
int32_t FeatureCount(const NodeDef& node, int extra_inputs) {
  const int32_t f = AttrInt(node, "N");
  if (f < 1 || f + extra_inputs > node.input_size()) {
    ReportErrorAndExit("layer ", node.name(), " has \"N\" ", f, " feature inputs, but ", node.input_size(),
                       " inputs in all");
  }
  return f;
}

// Joins the extents with commas and no spaces, as in "64,3,3,16"; a shape without dimensions gives
// an empty text. Used in error messages.
std::string ShapeText(const std::vector<uint32_t>& shape) {
  std::string text;
  for (uint32_t d : shape) text += (text.empty() ? "" : ",") + std::to_string(d);
  return text;
}

// A graph stores a deconvolution's kernel as it stores a convolution's, (output channels, kh, kw,
// input channels per group), but the layer reads it with the roles of kernels and channels
// exchanged within each group: (input channels, kh, kw, output channels per group). The groups
// come from the feature: its channels over the kernel's input channels. A constant read with
// other groups (or by a convolution as well) keeps its own tensor.
std::shared_ptr<qxir::Tensor> DeconvolutionWeight(TfFrontEndContext& ctx, const NodeDef& node,
                                                  const std::shared_ptr<qxir::Tensor>& stored,
                                                  const std::string& shift_name, uint32_t feature_channels,
                                                  int32_t filters) {
  const std::string& n = node.name();
  const std::vector<uint32_t>& s = stored->shape;
  // Indexing s[0] to s[3] needs a four-dimensional weight; ConvertConvLike checks that before it
  // calls.
  const uint32_t out = s[0];
  const uint32_t in_per_group = s[3];
  // The zero test has to stand first, as it keeps the remainder from dividing by zero.
  if (in_per_group == 0 || feature_channels % in_per_group != 0) {
    ReportErrorAndExit("layer ", n, ": its input has ", feature_channels, " channels, which its weight \"",
                       stored->name, "\" of shape (", ShapeText(s), ") cannot take in groups of ", in_per_group,
                       " input channels");
  }
  // A feature of 32 channels with a kernel of shape (64, 4, 4, 16) gives 32 / 16 = 2 groups. The
  // 64 output channels then split into 32 per group, so the layer's layout is (32, 4, 4, 32).
  const uint32_t groups = feature_channels / in_per_group;
  if (out % groups != 0) {
    ReportErrorAndExit("layer ", n, ": the ", out, " output channels of its weight \"", stored->name,
                       "\" do not divide into the ", groups, " groups of its ", feature_channels, " input channels");
  }
  // The sign is tested before the cast, so a negative count cannot pass as a large unsigned one.
  // The match matters because the caller takes the output's channel count from "filters", not from
  // the weight.
  if (filters < 0 || static_cast<uint32_t>(filters) != out) {
    ReportErrorAndExit("layer ", n, " has \"filters\" ", filters, ", but its weight \"", stored->name, "\" of shape (",
                       ShapeText(s), ") has ", out, " output channels");
  }
  const T4<uint32_t> dims(s[0], s[1], s[2], s[3]);
  // Widening the first factor makes the whole product use size_t instead of 32 bits.
  const size_t count = static_cast<size_t>(dims.n) * dims.h * dims.w * dims.c;
  // Regrouping moves values according to the shape, so the two must agree first. This is stricter
  // than HasDataOrShift: a weight with shifts but no data passes there and stops here if its shape
  // calls for values.
  if (stored->data.size() != count) {
    ReportErrorAndExit("weight \"", stored->name, "\" of layer ", n, " holds ", stored->data.size(),
                       " values, but its shape (", ShapeText(s), ") needs ", count);
  }
  // The group count belongs in the key because it depends on the feature, not on the constant. A
  // kernel with 16 input channels per group has 2 groups under a 32-channel feature and 4 under a
  // 64-channel one, and the two layouts differ.
  const auto key = std::make_tuple(stored->name, shift_name, groups);
  // The lookup comes after the checks, so a node that reuses a regrouped weight has still had its
  // own channels and filters verified.
  if (const auto it = ctx.deconvolution_weights.find(key); it != ctx.deconvolution_weights.end()) return it->second;
  auto [data, regrouped] = RegroupChannelData(stored->data, dims, groups);
  auto weight = std::make_shared<qxir::Tensor>(
      stored->name, std::vector<uint32_t>{regrouped.n, regrouped.h, regrouped.w, regrouped.c}, qxir::Tensor::INT8);
  weight->SetData(data.data(), data.size());
  // Output channel o of the layer is output channel o of the graph: the shifts keep their order.
  weight->shift = stored->shift;
  // The regrouped tensor bears the stored one's name, so it is kept in this separate map and not
  // entered in ctx.tensors here.
  ctx.deconvolution_weights.emplace(key, weight);
  return weight;
}

// Convolution and deconvolution share everything but the input positions and the output size.
struct ConvPositions {
  // Input indexes of the node. The field order must match the two brace lists in ConvertConvLike,
  // which fill it by position.
  int weight, weight_shift, bias, bias_shift, sum_in;
};

// Resolves the input tensors first, then the attributes, then the output extents, and last appends
// the layer and, if asked for, a ReLU behind it. The order matters in the middle: a
// deconvolution's weight can be regrouped only once the feature's channels are known, and the
// kernel extents are read from the weight that results.
void ConvertConvLike(TfFrontEndContext& ctx, const NodeDef& node, bool deconv) {
  const std::string& n = node.name();
  // A convolution lists its weight, bias and sum input before the two shifts; a deconvolution puts
  // each shift right after its tensor. The indexes are fixed: a node without bias or sum input
  // does not move the later ones up.
  const ConvPositions pos = deconv ? ConvPositions{1, 2, 3, 4, 5} : ConvPositions{1, 4, 2, 5, 3};
  auto x = InputFeature(ctx, node, 0);
  auto w = GetOrCreateWeightTensor(ctx, InputName(node, pos.weight), InputConstant(ctx, node, pos.weight),
                                   InputName(node, pos.weight_shift), InputConstant(ctx, node, pos.weight_shift), {});
  if (!w || !HasDataOrShift(*w)) ReportErrorAndExit("Failed to set layer ", n, "'s weight data or shift");
  std::shared_ptr<qxir::Tensor> b;
  // Without a bias the pointer stays null, and the bias inputs are not looked up at all.
  if (AttrBool(node, "use_bias")) {
    b = GetOrCreateBiasTensor(ctx, InputName(node, pos.bias), InputConstant(ctx, node, pos.bias),
                              InputName(node, pos.bias_shift), InputConstant(ctx, node, pos.bias_shift), {});
    if (!b || !HasDataOrShift(*b)) ReportErrorAndExit("Failed to set layer ", n, "'s bias data or shift");
  }
  std::shared_ptr<qxir::Tensor> s;
  if (AttrBool(node, "elementwise_input")) s = InputFeature(ctx, node, pos.sum_in);
  const bool relu = AttrString(node, "activation") == "relu";
  // With an activation the ReLU takes the node's own name, because later nodes refer to that name
  // and must get the activated result. Node "c1" then becomes layer "c1-conv" followed by layer
  // "c1".
  const std::string out_name = relu ? n + "-conv" : n;

  const Pair stride = AttrPair(node, "strides");
  const Pair pad = AttrPair(node, "pads");
  // Dilation is optional and applies to convolutions; 1 means neighbouring kernel elements touch.
  // Output padding is read for deconvolutions alone and stays 0 otherwise.
  Pair dilation{1, 1};
  Pair output_padding{0, 0};
  if (deconv) {
    output_padding = AttrPair(node, "output_padding");
  } else if (HasAttr(node, "dilation_rate")) {
    dilation = AttrPair(node, "dilation_rate");
  }
  const int32_t filters = AttrInt(node, "filters");
  int32_t out_shift = AttrInt(node, "output_shift");
  const int out_type = AttrType(node, "out_type");
  // A float output that skips quantization has no scale to undo, so its shift becomes 0. The test
  // on deconv comes first, so "disable_output_quantization" is not even read from a deconvolution.
  if (!deconv && AttrBool(node, "disable_output_quantization") && out_type == kDtFloat) out_shift = 0;

  const Nhwc in = FeatureDims(node, *x);
  if (w->shape.size() != 4) {
    ReportErrorAndExit("weight \"", w->name, "\" of layer ", n, " must have 4 dimensions, but has ", w->shape.size());
  }
  // Must run before kh and kw are read and before w enters the input list. Height and width sit at
  // positions 1 and 2 in both layouts, so the lines below serve either case.
  if (deconv) w = DeconvolutionWeight(ctx, node, w, InputName(node, pos.weight_shift), in.c, filters);
  const int64_t kh = w->shape[1];
  const int64_t kw = w->shape[2];
  uint32_t oh = 0;
  uint32_t ow = 0;
  if (deconv) {
    // The inverse of the convolution's size rule, computed in 64 bits so that a large padding
    // gives a negative number instead of wrapping. Height 16 with stride 2, kernel 4, padding 1
    // and no output padding gives 15 * 2 + 4 - 2 = 32.
    const int64_t h = output_padding.first + (int64_t{in.h} - 1) * stride.first + kh - 2 * int64_t{pad.first};
    const int64_t wd = output_padding.second + (int64_t{in.w} - 1) * stride.second + kw - 2 * int64_t{pad.second};
    if (h <= 0 || wd <= 0) ReportErrorAndExit("layer ", n, ": the padding leaves no output");
    oh = static_cast<uint32_t>(h);
    ow = static_cast<uint32_t>(wd);
  } else {
    // A dilated kernel spans (kh - 1) * dilation + 1 rows, and that span is taken off the padded
    // height. Height 56 with kernel 3, dilation 2, padding 2 and stride 1 gives 56 + 4 - 1 - 4 =
    // 55, so the extent is 56.
    oh = WindowExtent(node, "height", in.h + 2 * int64_t{pad.first} - 1 - (kh - 1) * dilation.first, stride.first);
    ow = WindowExtent(node, "width", in.w + 2 * int64_t{pad.second} - 1 - (kw - 1) * dilation.second, stride.second);
  }
  const std::vector<uint32_t> out_shape = {in.n, oh, ow, static_cast<uint32_t>(filters)};
  auto y = GetOrCreateFeatureTensor(out_name, out_type, out_shape, out_shift, ctx.tensors);
  // The list has four slots in a fixed order; a missing bias or sum input stays in it as a null
  // pointer, so the position tells which input is which.
  const TensorList inputs = {x, w, b, s};
  if (deconv) {
    ctx.layers.push_back(
        std::make_shared<qxir::DeconvolutionLayer>(out_name, inputs, TensorList{y}, stride, pad, output_padding));
  } else {
    auto conv = std::make_shared<qxir::ConvolutionLayer>(out_name, inputs, TensorList{y}, stride, pad);
    // The dilation is not among the constructor arguments, so it is set before the layer is handed
    // over to the context.
    conv->dilation = dilation;
    ctx.layers.push_back(std::move(conv));
  }
  // The ReLU keeps the type, shape and shift of the tensor it reads. It is appended after the
  // convolution, so the layer list stays in the order in which data flows.
  if (relu) {
    auto z = GetOrCreateFeatureTensor(n, out_type, out_shape, out_shift, ctx.tensors);
    ctx.layers.push_back(std::make_shared<qxir::ReluLayer>(n, TensorList{y}, TensorList{z}));
  }
}

}  // namespace

// ---- Convolution and deconvolution. ----

void ConvertConvolution(TfFrontEndContext& ctx, const NodeDef& node) { ConvertConvLike(ctx, node, false); }
void ConvertDeconvolution(TfFrontEndContext& ctx, const NodeDef& node) { ConvertConvLike(ctx, node, true); }

// ---- Feature operators. ----

void ConvertQuantiInput(TfFrontEndContext& ctx, const NodeDef& node) {
  // The shape passes through unchanged and may have any rank; what changes is the type, now int8,
  // and the shift, which comes from the node and not from the input.
  auto x = InputFeature(ctx, node, 0);
  auto y = GetOrCreateFeatureTensor(node.name(), kDtInt8, x->shape, AttrInt(node, "output_shift"), ctx.tensors);
  ctx.layers.push_back(std::make_shared<qxir::QuantiInputLayer>(node.name(), TensorList{x}, TensorList{y}));
}

// The output extents are worked out before the layer type is chosen, since the size rule depends
// on the convention and on global pooling but not on max or average. Type names that are not
// handled end in an error.
void ConvertPooling(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  auto x = InputFeature(ctx, node, 0);
  const Pair kernel = AttrPair(node, "pool_size");
  const Pair stride = AttrPair(node, "strides");
  const Pair pad = AttrPair(node, "pads");
  const std::string pool_type = AttrString(node, "pool_type");
  const bool global = AttrBool(node, "global_pool");
  const bool full = AttrString(node, "pool_convention") == "full";
  const int dtype = AttrType(node, "dtype");
  const int32_t out_shift = AttrInt(node, "output_shift");
  const Nhwc in = FeatureDims(node, *x);
  // Global pooling reduces each channel to one value, so 1 by 1 stands, and the window attributes,
  // though read above, have no influence.
  uint32_t oh = 1;
  uint32_t ow = 1;
  if (!global) {
    // "full" rounds the window count up, every other convention down.
    const int64_t num_h = full ? int64_t{in.h} + stride.first - 1 - kernel.first + 2 * int64_t{pad.first}
                               : int64_t{in.h} + 2 * int64_t{pad.first} - kernel.first;
    const int64_t num_w = full ? int64_t{in.w} + stride.second - 1 - kernel.second + 2 * int64_t{pad.second}
                               : int64_t{in.w} + 2 * int64_t{pad.second} - kernel.second;
    // Adding stride - 1 to the numerator is what rounds up. Height 7 with kernel 2, stride 2 and
    // no padding gives 6 / 2 + 1 = 4 under "full", but 5 / 2 + 1 = 3 otherwise.
    oh = WindowExtent(node, "height", num_h, stride.first);
    ow = WindowExtent(node, "width", num_w, stride.second);
  }
  auto y = GetOrCreateFeatureTensor(n, dtype, {in.n, oh, ow, in.c}, out_shift, ctx.tensors);
  const TensorList inputs{x};
  const TensorList outputs{y};
  if (global) {
    if (pool_type != "avg") ReportErrorAndExit("Unsupported global pooling type ", pool_type);
    auto layer = std::make_shared<qxir::GlobalAvgPoolingLayer>(n, inputs, outputs);
    // "scale_shift" is read in this branch alone, so windowed poolings need not carry it.
    layer->result_right_shift = static_cast<uint32_t>(AttrInt(node, "scale_shift"));
    layer->sum_right_shift = 0;
    ctx.layers.push_back(std::move(layer));
  } else if (pool_type == "max") {
    // The result shift (9), the constant padding and the plain (not heat-map) pooling are the
    // layer's defaults.
    auto layer = std::make_shared<qxir::MaxPoolingLayer>(n, inputs, outputs);
    layer->kernel = kernel;
    layer->stride = stride;
    layer->padding = pad;
    ctx.layers.push_back(std::move(layer));
  } else if (pool_type == "avg") {
    auto layer = std::make_shared<qxir::AvgPoolingLayer>(n, inputs, outputs);
    layer->kernel = kernel;
    layer->stride = stride;
    layer->padding = pad;
    ctx.layers.push_back(std::move(layer));
  } else {
    ReportErrorAndExit("Unsupported pooling type ", pool_type);
  }
}

void ConvertResizeBilinear(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  auto x = InputFeature(ctx, node, 0);
  const std::vector<float> scales = AttrFloats(node, "scales");
  // The height factor comes first, then the width factor; values after the second are ignored.
  if (scales.size() < 2) {
    ReportErrorAndExit("attribute \"scales\" of layer ", n, " needs 2 values (height, width), but has ", scales.size());
  }
  // A fractional scale would silently give a wrong output size: only whole factors are built.
  for (float scale : {scales[0], scales[1]}) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused too. Infinity equals its own truncation and is caught by the upper bound. After this
    // test the casts to uint32_t below are exact.
    if (!(scale >= 1.0f) || std::trunc(scale) != scale || scale > 65535.0f) {
      ReportErrorAndExit("TnxQuantiResizeBilinear layer ", n, " only supports positive integer scales, but got ",
                         scale);
    }
  }
  const Nhwc in = FeatureDims(node, *x);
  const auto sh = static_cast<uint32_t>(scales[0]);
  const auto sw = static_cast<uint32_t>(scales[1]);
  // Factors 2 and 3 turn a 10 by 20 feature into 20 by 60. Batch and channels stay, and the values
  // keep the input's scale, hence its shift.
  auto y = GetOrCreateFeatureTensor(n, kDtInt8, {in.n, sh * in.h, sw * in.w, in.c}, FirstShift(*x), ctx.tensors);
  // The resizer's other settings stay as the front-end constructor leaves them.
  auto layer = std::make_shared<qxir::RoiResizeLayer>(n, TensorList{x}, TensorList{y});
  // The region covers the whole input, in input coordinates. Width comes before height here, the
  // reverse of the NHWC order.
  layer->roi_ = {0, 0, static_cast<int32_t>(in.w), static_cast<int32_t>(in.h)};
  ctx.layers.push_back(std::move(layer));
}

void ConvertConcat(TfFrontEndContext& ctx, const NodeDef& node) {
  // The last input is the axis, so the features are those before it, and the axis has index count.
  const int count = node.input_size() - 1;
  if (count < 1) ReportErrorAndExit("ConcatV2 layer ", node.name(), " has no feature input");
  // Checked again here: an Identity met after validation may have re-pointed the axis's name.
  const TensorProto& axis_constant = InputConstant(ctx, node, count);
  // Accepts just the literal 3, the channel position in NHWC. An axis of -1, or one not held in
  // int_val, is refused.
  if (axis_constant.int_val_size() == 0 || axis_constant.int_val(0) != 3) {
    ReportErrorAndExit("Tnx only support concating on channel dimention");
  }
  const auto axis = static_cast<size_t>(axis_constant.int_val(0));
  TensorList inputs;
  for (int k = 0; k < count; ++k) inputs.push_back(InputFeature(ctx, node, k));
  // A copy, so that adding up channels below leaves the first input's own shape alone.
  std::vector<uint32_t> shape = inputs[0]->shape;
  // Each input must reach the axis before it is indexed below, the first one included, since its
  // copied shape is indexed as well.
  for (const auto& t : inputs) {
    if (t->shape.size() <= axis) {
      ReportErrorAndExit("input \"", t->name, "\" of layer ", node.name(), " has no dimension ", axis);
    }
  }
  // Starts at 1 because the copy already counts input 0: channels 16, 32 and 16 add up to 64.
  for (int k = 1; k < count; ++k) shape[axis] += inputs[k]->shape[axis];
  auto y = GetOrCreateFeatureTensor(node.name(), kDtInt8, shape, FirstShift(*inputs[0]), ctx.tensors);
  ctx.layers.push_back(std::make_shared<qxir::ConcatLayer>(node.name(), inputs, TensorList{y}));
}

void ConvertPad(TfFrontEndContext& ctx, const NodeDef& node) {
  auto x = InputFeature(ctx, node, 0);
  const TensorProto& paddings = InputConstant(ctx, node, 1);
  const std::string& content = paddings.tensor_content();
  // Four dimensions with two int32 amounts each take 8 * 4 = 32 bytes. Longer content is accepted,
  // and the rest is not read.
  if (content.size() < 32) {
    ReportErrorAndExit("paddings of layer ", node.name(), " need 8 int32 values, but hold ", content.size(), " bytes");
  }
  std::vector<int32_t> p(8);
  for (size_t i = 0; i < 8; ++i) {
    uint32_t v = 0;
    // Little-endian bytes, put together as in ProposalTable.
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(content[i * 4 + b]);
    p[i] = static_cast<int32_t>(v);
  }
  // The pad layer holds unsigned amounts: a negative one would be stored as a huge padding.
  for (int32_t v : p) {
    if (v < 0) ReportErrorAndExit("paddings of layer ", node.name(), " must not be negative, but hold ", v);
  }
  // The amounts are stored in pairs, before and after, one pair per NHWC dimension. The values
  // 0,0,1,1,2,2,0,0 give before = after = {0, 1, 2, 0}, so a feature (1, 10, 20, 3) grows to (1,
  // 12, 24, 3).
  const std::vector<int32_t> before = {p[0], p[2], p[4], p[6]};
  const std::vector<int32_t> after = {p[1], p[3], p[5], p[7]};
  const Nhwc in = FeatureDims(node, *x);
  const uint32_t dims[4] = {in.n, in.h, in.w, in.c};
  std::vector<uint32_t> shape(4);
  for (size_t i = 0; i < 4; ++i)
    shape[i] = dims[i] + static_cast<uint32_t>(before[i]) + static_cast<uint32_t>(after[i]);
  auto y = GetOrCreateFeatureTensor(node.name(), kDtInt8, shape, FirstShift(*x), ctx.tensors);
  auto layer = std::make_shared<qxir::PadLayer>(node.name(), TensorList{x}, TensorList{y});
  // The node's padding is always with the constant zero; no attribute is consulted for it.
  layer->mode = qxir::PadLayer::CONSTANT;
  layer->constant_value = 0;
  layer->pad_before.assign(before.begin(), before.end());
  layer->pad_after.assign(after.begin(), after.end());
  ctx.layers.push_back(std::move(layer));
}

void ConvertShuffle(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  auto x = InputFeature(ctx, node, 0);
  // Looks into the constants directly so that a missing index gets its own message. The size test
  // protects input(1), which must not be read on a node with one input.
  const auto found = node.input_size() > 1 ? ctx.constants.find(node.input(1)) : ctx.constants.end();
  if (found == ctx.constants.end()) ReportErrorAndExit("missing shuffle index in TnxQuantiShuffle layer ", n);
  const TensorProto& index = *found->second;
  // An index without dimensions counts as zero entries and leads to an empty list.
  const int64_t count = index.tensor_shape().dim_size() > 0 ? index.tensor_shape().dim(0).size() : 0;
  const std::string& content = index.tensor_content();
  // The sign is checked before the cast, where a negative count would turn huge. Content may be
  // longer than the shape says; the loop reads count values and stops.
  if (count < 0 || static_cast<uint64_t>(content.size()) < static_cast<uint64_t>(count) * 4) {
    ReportErrorAndExit("shuffle index of TnxQuantiShuffle layer ", n, " holds ", content.size() / 4,
                       " values but its shape says ", count);
  }
  std::vector<int32_t> shuffle_index(static_cast<size_t>(count));
  for (size_t i = 0; i < shuffle_index.size(); ++i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(content[i * 4 + b]);
    shuffle_index[i] = static_cast<int32_t>(v);
  }
  const int dtype = AttrType(node, "dtype");
  auto y = GetOrCreateFeatureTensor(n, dtype, x->shape, FirstShift(*x), ctx.tensors);
  auto layer = std::make_shared<qxir::ShuffleLayer>(n, TensorList{x}, TensorList{y});
  layer->shuffle_index = std::move(shuffle_index);
  ctx.layers.push_back(std::move(layer));
}

void ConvertSplit(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  // The node has to bring the feature as its sole input; the number of pieces comes from an
  // attribute.
  if (node.input_size() != 1) ReportErrorAndExit();
  auto x = InputFeature(ctx, node, 0);
  const int32_t splits = AttrInt(node, "num_splits");
  const int dtype = AttrType(node, "dtype");
  // Rejected before the division by splits below, and before an empty output list could arise.
  if (splits <= 0) ReportErrorAndExit("TnxQuantiSplit layer ", n, " has num_splits ", splits);
  const Nhwc in = FeatureDims(node, *x);
  TensorList outputs;
  for (int32_t i = 0; i < splits; ++i) {
    // Follows TensorFlow's naming of outputs, where the first goes by the bare node name and the
    // others add an index. Node "s" with 3 splits yields "s", "s:1" and "s:2", the names later
    // nodes ask for.
    const std::string name = i == 0 ? n : n + ":" + std::to_string(i);
    // Each piece gets an equal share of the channels: 64 channels in 4 splits make 16 each. Batch,
    // height and width are unchanged.
    outputs.push_back(GetOrCreateFeatureTensor(name, dtype, {in.n, in.h, in.w, in.c / static_cast<uint32_t>(splits)},
                                               FirstShift(*x), ctx.tensors));
  }
  ctx.layers.push_back(std::make_shared<qxir::SplitLayer>(n, TensorList{x}, outputs));
}

void ConvertChannelArgmax(TfFrontEndContext& ctx, const NodeDef& node) {
  auto x = InputFeature(ctx, node, 0);
  const int dtype = AttrType(node, "dtype");
  const int32_t group = AttrInt(node, "group");
  const Nhwc in = FeatureDims(node, *x);
  // Two channels per group, because both the score and the index are kept below. With group 3 the
  // output has 6 channels; changing either keep flag would call for another factor here.
  auto y = GetOrCreateFeatureTensor(node.name(), dtype, {in.n, in.h, in.w, 2 * static_cast<uint32_t>(group)},
                                    FirstShift(*x), ctx.tensors);
  auto layer = std::make_shared<qxir::ChannelMaxLayer>(node.name(), TensorList{x}, TensorList{y});
  layer->keep_score = true;
  layer->keep_index = true;
  layer->run_length_encoding = false;
  layer->class_offset = 0;
  layer->group_number = group;
  ctx.layers.push_back(std::move(layer));
}

void ConvertColorConvert(TfFrontEndContext& ctx, const NodeDef& node) {
  auto x = InputFeature(ctx, node, 0);
  // Matrix and offset both take their shift from input 3. The matrix is given the shape of a 1 by
  // 1 convolution from three channels to three, and the offset has one value per output channel.
  auto matrix = GetOrCreateWeightTensor(ctx, InputName(node, 1), InputConstant(ctx, node, 1), InputName(node, 3),
                                        InputConstant(ctx, node, 3), {3, 1, 1, 3});
  auto offset = GetOrCreateBiasTensor(ctx, InputName(node, 2), InputConstant(ctx, node, 2), InputName(node, 3),
                                      InputConstant(ctx, node, 3), {3});
  auto y = GetOrCreateFeatureTensor(node.name(), kDtInt8, x->shape, FirstShift(*x), ctx.tensors);
  auto layer = std::make_shared<qxir::LinearPolynomial>(node.name(), TensorList{x, matrix, offset}, TensorList{y});
  layer->precision = 8;
  layer->per_channel_mode = false;
  ctx.layers.push_back(std::move(layer));
}

// ---- Detection operators. ----

void ConvertRoiAlign(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  // Fields the node does not give (the ignored score and the later additions) keep their defaults.
  qxir::RoiAlignAttr attr;
  attr.output_shape = AttrPair(node, "output_size");
  // Cleared first so that the node's strides replace any default entries instead of following
  // them; the same holds for the width list.
  attr.feature_stride_h.clear();
  for (int32_t v : AttrInts(node, "stride_h")) attr.feature_stride_h.push_back(static_cast<uint16_t>(v));
  attr.feature_stride_w.clear();
  for (int32_t v : AttrInts(node, "stride_w")) attr.feature_stride_w.push_back(static_cast<uint16_t>(v));
  attr.base_image_scale = AttrInt(node, "base_image_scale");
  attr.middle_layer_id = AttrInt(node, "middle_layer_id");
  attr.num_pooling = AttrInt(node, "force_num_pooling");
  attr.max_num_pooling = AttrInt(node, "max_num_pooling");
  const std::string pool_method = AttrString(node, "pool_method");
  const std::string padding_mode = AttrString(node, "padding_mode");
  attr.area_index = AttrInt(node, "area_index");
  attr.box_augmentation = AttrBool(node, "use_box_augmentation");
  attr.box_augmentation_params = AttrFloats(node, "box_augmentation_params");
  attr.clip_box = AttrBool(node, "clip_box");
  if (pool_method == "avg") {
    attr.pool_method = qxir::RoiAlignAttr::AVG;
  } else if (pool_method == "max") {
    attr.pool_method = qxir::RoiAlignAttr::MAX;
  } else {
    ReportErrorAndExit("Unsupported RoiAlign pooling mode ", pool_method);
  }
  // "nearst" is the word the operator has always written; the correct spelling is not accepted.
  static const std::map<std::string, qxir::RoiAlignAttr::padding_mode_t> kPaddingModes = {
      {"shrink", qxir::RoiAlignAttr::SHRINK},
      {"zero", qxir::RoiAlignAttr::ZERO},
      {"nearst", qxir::RoiAlignAttr::NEAREST},
      {"border", qxir::RoiAlignAttr::BORDER}};
  const auto mode = kPaddingModes.find(padding_mode);
  // The mode is looked up by exact text, and an unknown word stops here, before the iterator is
  // dereferenced.
  if (mode == kPaddingModes.end()) ReportErrorAndExit("Unsupported RoiAlign padding mode", padding_mode);
  attr.padding_mode = mode->second;

  const int32_t f = FeatureCount(node, 1);
  TensorList inputs;
  // The bound is inclusive on purpose: inputs 0 to f - 1 are the features and input f holds the
  // boxes.
  for (int k = 0; k <= f; ++k) inputs.push_back(InputFeature(ctx, node, k));
  // A reference into the list, so nothing may be added to inputs while it is in use.
  const auto& boxes = inputs.back();
  if (boxes->shape.size() < 2) {
    ReportErrorAndExit("box input \"", boxes->name, "\" of layer ", n, " needs at least 2 dimensions");
  }
  const Nhwc in = FeatureDims(node, *inputs[0]);
  // One output entry per box, where the box count is dimension 1 of the box input. Boxes of shape
  // (1, 100, 6), an output size of 7 by 7 and a first feature with 256 channels give (100, 7, 7,
  // 256).
  auto y = GetOrCreateFeatureTensor(n, kDtInt8,
                                    {boxes->shape[1], static_cast<uint32_t>(attr.output_shape.first),
                                     static_cast<uint32_t>(attr.output_shape.second), in.c},
                                    FirstShift(*inputs[0]), ctx.tensors);
  // The attributes are moved away here, so output_shape had to be read for the tensor above first.
  ctx.layers.push_back(std::make_shared<qxir::ROIAlignLayer>(n, inputs, TensorList{y}, std::move(attr)));
}

void ConvertProposal(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  // Sorting and suppression keep their defaults: the node does not choose them.
  DetectionPostProcessAttr attr;
  const std::vector<int32_t> input_shifts = AttrInts(node, "input_shifts");
  // The first entry is read right below as the score shift, so an empty list cannot go on.
  if (input_shifts.empty()) ReportErrorAndExit("attribute \"input_shifts\" of layer ", n, " has no value");
  attr.score_shift = input_shifts[0];
  const int32_t exp_shift = AttrInt(node, "exp_shift");
  // Emptied so that the node's flags do not pile up behind default ones.
  attr.use_clipping_list.clear();
  for (int32_t v : AttrInts(node, "use_clippings")) attr.use_clipping_list.push_back(static_cast<uint8_t>(v));
  attr.feature_stride_h = AttrInts(node, "stride_h");
  attr.feature_stride_w = AttrInts(node, "stride_w");
  attr.num_anchors = AttrInts(node, "num_anchors");
  attr.anchor_start_addr = AttrInts(node, "anchor_start_addr");
  attr.box_filter_threshold = AttrInt(node, "box_filter_threshold");
  attr.class_num_list = AttrInts(node, "class_nums");
  attr.class_offset_list = AttrInts(node, "class_offsets");
  attr.class_threshold_indexes = AttrInts(node, "class_threshold_indexes");
  attr.class_threshold_values = AttrInts(node, "class_threshold_values");
  Attr(node, "im_info_type");
  attr.image_h = AttrInt(node, "image_height");
  attr.image_w = AttrInt(node, "image_width");
  attr.nms_threshold = AttrInt(node, "nms_threshold");
  attr.nms_output_bbox_num = AttrInt(node, "nms_output_bbox_num");
  attr.nms_margin = AttrInt(node, "nms_margin");
  attr.initial_seed = AttrInt(node, "seed");
  attr.padding_value = AttrInt(node, "ignore_value");
  attr.__h_block_size_list__ = AttrInts(node, "h_block_size_list");
  attr.__w_block_size_list__ = AttrInts(node, "w_block_size_list");
  attr.image_size_fixed = AttrBool(node, "image_size_fixed");
  const bool fixed = attr.image_size_fixed;
  const int32_t boxes = attr.nms_output_bbox_num;

  // After the features come the anchor table, the exponent table and, unless the image size is
  // fixed, the image information. That makes 2 or 3 further inputs.
  const int32_t f = FeatureCount(node, fixed ? 2 : 3);
  TensorList inputs;
  for (int k = 0; k < f; ++k) inputs.push_back(InputFeature(ctx, node, k));
  // Anchors are a two-dimensional table without a shift; the exponent table has one dimension and
  // carries "exp_shift" as its shift.
  inputs.push_back(ProposalTable(ctx, node, f, 2, nullptr));
  const std::vector<int32_t> exp_shifts = {exp_shift};
  inputs.push_back(ProposalTable(ctx, node, f + 1, 1, &exp_shifts));
  // With a fixed image size this appends null, so the layer gets f + 3 entries either way.
  inputs.push_back(ImInfo(ctx, node, f + 2, fixed));
  const Nhwc in = FeatureDims(node, *inputs[0]);
  // Room for the full number of boxes is reserved per batch entry, whatever the input holds: batch
  // 1 with 100 boxes gives (1, 100, 6).
  auto y = GetOrCreateFeatureTensor(n, kDtInt32, {in.n, static_cast<uint32_t>(boxes), 6}, FirstShift(*inputs[0]),
                                    ctx.tensors);
  ctx.layers.push_back(std::make_shared<qxir::DetectionPostProcessLayer>(n, inputs, TensorList{y}, std::move(attr)));
}

void ConvertRcnnPostProcess(TfFrontEndContext& ctx, const NodeDef& node) {
  const std::string& n = node.name();
  qxir::RcnnPostProcessAttr attr;  // all zero, the image size fixed
  attr.score_threshold = AttrFloat(node, "score_threshold");
  attr.bbox_delta_std = AttrFloats(node, "bbox_delta_std");
  attr.bbox_delta_mean = AttrFloats(node, "bbox_delta_mean");
  attr.class_number = static_cast<uint32_t>(AttrInt(node, "num_classes"));
  attr.image_size_fixed = AttrBool(node, "image_size_fixed");
  attr.original_img_h = static_cast<uint32_t>(AttrInt(node, "image_height"));
  attr.original_img_w = static_cast<uint32_t>(AttrInt(node, "image_width"));
  Attr(node, "im_info_type");
  attr.nms_threshold = AttrFloat(node, "nms_threshold");
  const int32_t top_n = AttrInt(node, "post_nms_top_n");
  attr.nms_top_n = static_cast<uint32_t>(top_n);

  // Four slots in fixed order: the first three inputs, then the image information, which is null
  // when the image size is fixed.
  TensorList inputs = {InputFeature(ctx, node, 0), InputFeature(ctx, node, 1), InputFeature(ctx, node, 2),
                       ImInfo(ctx, node, 3, attr.image_size_fixed)};
  // The batch extent is set to 1 here and not taken from an input. Both outputs share the shape,
  // with one row for each of the top_n results.
  const std::vector<uint32_t> shape = {1, static_cast<uint32_t>(top_n), 6};
  auto y0 = GetOrCreateFeatureTensor(n, kDtInt32, shape, 0, ctx.tensors);
  // The second output holds floats where the first holds int32 values. Its name is built with
  // "_1", unlike the ":1" style used for splits, so the two forms are not interchangeable in
  // lookups.
  auto y1 = GetOrCreateFeatureTensor(n + "_1", kDtFloat, shape, 0, ctx.tensors);
  ctx.layers.push_back(std::make_shared<qxir::RcnnPostProcessLayer>(n, inputs, TensorList{y0, y1}, std::move(attr)));
}

}  // namespace qxdk::tf
