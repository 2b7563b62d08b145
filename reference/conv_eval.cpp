// The evaluators of the convolution family: the 2-D and 3-D convolutions, the transposed
// convolutions and the fully connected layer, each an accumulation of products in a 32-bit
// accumulator followed by the post-process of its quantisation.
//
// Weights are laid out [output channel][kernel row][kernel column]([kernel depth])[input channel of
// the group] for the convolutions, and [input channel][kernel row][kernel column][output channel of
// the group] for the transposed ones. Padding taps read 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "march/interface/polynomial_arithmetic.h"
#include "qxir/conv_layers.h"
#include "qxir/matrix_layers.h"
#include "reference/evaluator.h"
#include "reference/requantise.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Shape = std::vector<std::uint32_t>;

// Up to three spatial axes; a 2-D convolution has depth 1.
constexpr std::size_t kAxes = 3;
using Axes = std::array<std::int64_t, kAxes>;

// The sizes the accumulation loop walks. Axes a layer doesn't have keep their defaults (size 1,
// stride 1, padding 0), so their loops run once and their coordinate stays 0: a 2-D layer leaves
// the third axis alone, the fully connected layer all three. The channel counts have no usable
// default and must be set before CheckChannels.
struct Geometry {
  std::int64_t batch = 1;
  Axes in{1, 1, 1};
  Axes out{1, 1, 1};
  Axes kernel{1, 1, 1};
  Axes stride{1, 1, 1};
  Axes pad{0, 0, 0};  ///< before the first row, column, plane
  Axes dilation{1, 1, 1};
  std::int64_t in_channels = 0;
  std::int64_t out_channels = 0;
  // Derived by CheckChannels from the channel counts; the fully connected layer skips that check
  // and keeps 1.
  std::int64_t groups = 1;
  // Selects the coordinate mapping, the weight layout and which channel count the weight's last
  // dimension divides.
  bool transposed = false;
};

// Formats a shape for failure messages: four dimensions give "[1, 8, 8, 32]", an empty shape gives
// "[]".
std::string ShapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// A null result stands for an absent operand, and the callers test for it before each use.
const qxir::Tensor* OptionalInput(const LayerValues& values, std::size_t slot) {
  return values.HasInput(slot) ? &values.Input(slot) : nullptr;
}

// The tensors of a convolution-like layer: feature and weight required, bias and sum-in optional,
// one output; every one of an integer type.
ConvOperands Operands(const LayerValues& values) {
  // The output pointer and the channel count are not filled here: BindOutput sets the first, and
  // the evaluator sets the second once the output's shape has been checked.
  ConvOperands ops;
  if (values.OutputCount() != 1) values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, needs 1");
  ops.feature = &values.Input(0);
  ops.weight = &values.Input(1);
  ops.bias = OptionalInput(values, 2);
  ops.sumin = OptionalInput(values, 3);
  RequireIntegerValues(values, *ops.feature, "input");
  RequireIntegerValues(values, *ops.weight, "weight");
  if (ops.bias != nullptr) RequireIntegerValues(values, *ops.bias, "bias");
  if (ops.sumin != nullptr) RequireIntegerValues(values, *ops.sumin, "sum-in");
  return ops;
}

// The output of `values` as the operands' output (the record of the layer's output tensor).
void BindOutput(LayerValues& values, ConvOperands& ops) {
  // Needs the mutable values, unlike Operands. It must run before the geometry is built, which
  // reads the output's shape.
  ops.output = &values.Output(0);
  RequireIntegerValues(values, *ops.output, "output");
}

// Runs before shapes are indexed by fixed positions, since a shorter shape would be read past its
// end.
void RequireRank(const LayerValues& values, const qxir::Tensor& tensor, const char* role, std::size_t rank) {
  if (tensor.shape.size() != rank) {
    values.Fail(std::string(role) + " " + tensor.name + " has shape " + ShapeText(tensor.shape) + ", needs " +
                std::to_string(rank) + " dimensions");
  }
}

// Used for strides and dilations. A stride of 0 would be a division by zero in the transposed
// mapping, and a dilation of 0 would make all taps of an axis read the same element.
void RequirePositive(const LayerValues& values, const char* what, std::int64_t value) {
  if (value < 1) values.Fail(std::string(what) + " " + std::to_string(value) + " must be at least 1");
}

// The bias holds one value per output channel; a sum-in has the output's shape, each of its
// dimensions either the output's or 1 (repeated).
void CheckBiasAndSumin(const LayerValues& values, const ConvOperands& ops) {
  // Needs ops.channels set beforehand. Only the number of values counts, so for 32 output channels
  // a bias of shape [32] passes as well as one of [1, 1, 1, 32].
  if (ops.bias != nullptr && ElementCount(ops.bias->shape) != ops.channels) {
    values.Fail("bias " + ops.bias->name + " holds " + std::to_string(ElementCount(ops.bias->shape)) + " values for " +
                std::to_string(ops.channels) + " output channels");
  }
  if (ops.sumin == nullptr) return;
  const Shape& s = ops.sumin->shape;
  const Shape& o = ops.output->shape;
  // The ranks must agree before dimensions are compared, which also keeps o[i] in range. For an
  // output [1, 8, 8, 32] a sum-in [1, 1, 1, 32] or [1, 8, 8, 1] fits, while [32] does not.
  bool fits = s.size() == o.size();
  for (std::size_t i = 0; fits && i < s.size(); ++i) fits = s[i] == o[i] || s[i] == 1;
  if (!fits) values.Fail("sum-in " + ops.sumin->name + " has shape " + ShapeText(s) + ", the output " + ShapeText(o));
}

// The sum-in element added to output element `index` (row-major over the output shape).
std::int64_t SuminAt(const qxir::Tensor& sumin, const Shape& out_shape, std::size_t index) {
  // Peels coordinates off the flat index from the last dimension up and rebuilds an index over the
  // sum-in's own shape, where a dimension of 1 contributes 0. With output [1, 2, 2, 3] and sum-in
  // [1, 2, 1, 3], index 10 is position (0, 1, 1, 1) and reads sum-in (0, 1, 0, 1), element 1 + 0 +
  // 1 x 3 = 4. It relies on the equal ranks that CheckBiasAndSumin establishes.
  std::size_t at = 0;
  std::size_t stride = 1;
  for (std::size_t d = out_shape.size(); d-- > 0;) {
    const std::size_t coord = index % out_shape[d];
    index /= out_shape[d];
    at += (sumin.shape[d] == 1 ? 0 : coord) * stride;
    stride *= sumin.shape[d];
  }
  return GetInt(sumin, at);
}

// Widens the whole tensor once, so the tap loop indexes plain 64-bit values instead of calling
// GetInt for each product.
std::vector<std::int64_t> IntValues(const qxir::Tensor& tensor) {
  const std::size_t count = ElementCount(tensor.shape);
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = GetInt(tensor, i);
  return out;
}

// Checks the channel counts and the weight's shape against the geometry.
void CheckChannels(const LayerValues& values, Geometry& g, const qxir::Tensor& weight, std::int64_t weight_channels) {
  // The geometry's channel counts and direction must be set by now. This check also guards the
  // remainder and division by weight_channels below, which rely on Fail not returning.
  if (weight_channels < 1) values.Fail("weight " + weight.name + " has no channels");
  const std::int64_t groups_from = g.transposed ? g.out_channels : g.in_channels;
  // A count of 0 is a multiple of anything, so it would pass the next check and give 0 groups, and
  // the remainder by g.groups would then divide by zero.
  if (groups_from == 0) values.Fail(std::string(g.transposed ? "output" : "feature") + " has no channels");
  if (groups_from % weight_channels != 0) {
    values.Fail(std::string(g.transposed ? "output" : "feature") + " channel count " + std::to_string(groups_from) +
                " is no multiple of the weight's channel count " + std::to_string(weight_channels));
  }
  // For example, 32 feature channels and a weight with 8 give 4 groups; a weight with 1 channel
  // gives 32, one per feature channel.
  g.groups = groups_from / weight_channels;
  // The other side must split evenly over the same groups, because the accumulation divides both
  // counts by g.groups and would lose the remainder.
  const std::int64_t other = g.transposed ? g.in_channels : g.out_channels;
  if (other % g.groups != 0) {
    values.Fail(std::string(g.transposed ? "feature" : "output") + " channel count " + std::to_string(other) +
                " is no multiple of the group count " + std::to_string(g.groups));
  }
}

// Every element of `out`: the accumulated products, cut to 32 bits, then the post-process.
void AccumulateInto(qxir::Tensor& out, const Geometry& g, const ConvOperands& ops, const PostProcess& post) {
  // The loops below visit the output in row-major order (batch, axes, channel), so index simply
  // counts up. An output without some of the axes has the same flat order, as a loop of size 1
  // adds nothing.
  const std::vector<std::int64_t> x = IntValues(*ops.feature);
  const std::vector<std::int64_t> w = IntValues(*ops.weight);
  const std::int64_t in_per_group = g.in_channels / g.groups;
  const std::int64_t out_per_group = g.out_channels / g.groups;
  const std::int64_t taps = g.kernel[0] * g.kernel[1] * g.kernel[2];
  std::size_t index = 0;
  for (std::int64_t n = 0; n < g.batch; ++n) {
    for (std::int64_t o0 = 0; o0 < g.out[0]; ++o0) {
      for (std::int64_t o1 = 0; o1 < g.out[1]; ++o1) {
        for (std::int64_t o2 = 0; o2 < g.out[2]; ++o2) {
          for (std::int64_t oc = 0; oc < g.out_channels; ++oc, ++index) {
            // With 6 output channels in 3 groups, out_per_group is 2 and output channel 5 belongs
            // to group 2.
            const std::int64_t group = oc / out_per_group;
            // Products and their sum wrap as the 32-bit accumulator does (only the low 32 bits count).
            std::uint64_t acc = 0;
            // Taps are numbered in the weight's own order, so tap serves both as kernel coordinate
            // and as part of the weight index.
            for (std::int64_t tap = 0; tap < taps; ++tap) {
              // Splits the tap number into row, column and plane. In a 3 x 3 x 1 kernel tap 5 is
              // row 5 / 3 = 1, column 5 % 3 = 2, plane 0.
              const Axes k{tap / (g.kernel[1] * g.kernel[2]), tap / g.kernel[2] % g.kernel[1], tap % g.kernel[2]};
              const Axes o{o0, o1, o2};
              Axes i{};
              bool inside = true;
              // Stops at the first axis that falls outside; the coordinates left at 0 are not
              // used, as the tap is then skipped.
              for (std::size_t a = 0; a < kAxes && inside; ++a) {
                if (g.transposed) {
                  // out[o] gathers in[i] where i * stride - pad + k * dilation = o.
                  const std::int64_t t = o[a] + g.pad[a] - k[a] * g.dilation[a];
                  // Only output positions that an input element lands on take part. With stride 2,
                  // padding 1 and dilation 1, output 3 has t = 4, 3, 2 for taps 0, 1, 2: tap 0
                  // reads input 2, tap 1 falls between inputs and is skipped, tap 2 reads input 1.
                  // The sign is tested as well because a negative multiple of the stride also has
                  // remainder 0.
                  inside = t >= 0 && t % g.stride[a] == 0 && t / g.stride[a] < g.in[a];
                  i[a] = t / g.stride[a];
                } else {
                  // With stride 2, padding 1 and dilation 1, output 0 reads inputs -1, 0 and 1 for
                  // taps 0, 1, 2, and the first lies in the padding.
                  i[a] = o[a] * g.stride[a] - g.pad[a] + k[a] * g.dilation[a];
                  inside = i[a] >= 0 && i[a] < g.in[a];
                }
              }
              // Skipping the tap equals adding a product with 0, which is what padding reads.
              if (!inside) continue;
              // Flat index of channel 0 at this input position; the channels lie next to each
              // other behind it.
              const std::int64_t x_base = (((n * g.in[0] + i[0]) * g.in[1] + i[1]) * g.in[2] + i[2]) * g.in_channels;
              for (std::int64_t j = 0; j < in_per_group; ++j) {
                const std::int64_t ic = group * in_per_group + j;
                // The leading weight index runs over all channels, the last only over those of one
                // group. Transposed with 4 inputs, 6 outputs, 2 groups and one tap, output channel
                // 4 is number 1 of group 1, so input channel 2 uses weight 2 x 3 + 1 = 7.
                const std::int64_t w_at = g.transposed
                                              ? (ic * taps + tap) * out_per_group + (oc - group * out_per_group)
                                              : (oc * taps + tap) * in_per_group + j;
                // The unsigned type makes overflow wrap by definition, where signed overflow would
                // be undefined, and arithmetic modulo 2^64 keeps the low 32 bits exact for
                // negative values too: -2 x 3 becomes 2^64 - 6, which converts back to -6.
                acc += static_cast<std::uint64_t>(x[static_cast<std::size_t>(x_base + ic)]) *
                       static_cast<std::uint64_t>(w[static_cast<std::size_t>(w_at)]);
              }
            }
            // The sum-in is kept apart from the wrapped accumulator and handed to the post-process
            // on its own. The bias is not added in this loop either; it is among the operands that
            // the post-process is built from.
            const std::int64_t sumin = ops.sumin == nullptr ? 0 : SuminAt(*ops.sumin, out.shape, index);
            SetInt(out, index, post.Apply(static_cast<std::size_t>(oc), Wrap32(static_cast<std::int64_t>(acc)), sumin));
          }
        }
      }
    }
  }
}

// Writes to the layer's own output; AccumulateInto is separate so that the two-pass polynomial can
// also fill a scratch tensor.
void Accumulate(LayerValues& values, const Geometry& g, const ConvOperands& ops, const PostProcess& post) {
  AccumulateInto(values.Output(0), g, ops, post);
}

// The geometry of a 2-D convolution or transposed convolution over NHWC maps.
Geometry Geometry2d(LayerValues& values, const ConvOperands& ops, bool transposed, qxir::SpatialPair stride,
                    qxir::SpatialPair padding, qxir::SpatialPair dilation) {
  // The ranks come first because the code below indexes all three shapes up to dimension 3.
  RequireRank(values, *ops.feature, "input", 4);
  RequireRank(values, *ops.weight, "weight", 4);
  RequireRank(values, *ops.output, "output", 4);
  const Shape& in = ops.feature->shape;
  const Shape& w = ops.weight->shape;
  const Shape& out = ops.output->shape;
  if (out[0] != in[0])
    values.Fail("output batch " + std::to_string(out[0]) + " differs from input batch " + std::to_string(in[0]));
  Geometry g;
  g.transposed = transposed;
  g.batch = in[0];
  g.in = {in[1], in[2], 1};
  // The output size is taken from the tensor rather than computed, so padding after the last row
  // or column is implied: 5 input rows, kernel 3, stride 1 and padding 1 with 5 output rows make
  // the last output reach row 5, which reads 0.
  g.out = {out[1], out[2], 1};
  g.kernel = {w[1], w[2], 1};
  g.stride = {stride.first, stride.second, 1};
  g.pad = {padding.first, padding.second, 0};
  g.dilation = {dilation.first, dilation.second, 1};
  RequirePositive(values, "stride", g.stride[0]);
  RequirePositive(values, "stride", g.stride[1]);
  RequirePositive(values, "dilation", g.dilation[0]);
  RequirePositive(values, "dilation", g.dilation[1]);
  if (g.pad[0] < 0 || g.pad[1] < 0) values.Fail("padding must not be negative");
  g.in_channels = in[3];
  g.out_channels = out[3];
  // The weight's first dimension counts all input channels when transposed and all output channels
  // otherwise; the last dimension holds the opposite side's channels of one group and goes to
  // CheckChannels.
  if (transposed) {
    if (w[0] != in[3]) {
      values.Fail("weight " + ops.weight->name + " has shape " + ShapeText(w) + ", needs " + std::to_string(in[3]) +
                  " input channels first");
    }
  } else if (w[0] != out[3]) {
    values.Fail("weight " + ops.weight->name + " has shape " + ShapeText(w) + ", needs " + std::to_string(out[3]) +
                " output channels first");
  }
  CheckChannels(values, g, *ops.weight, w[3]);
  return g;
}

// Collects pointers into the layer, not copies, so the layer must outlive the result.
template <class L>
ScaleVectors Vectors(const L& layer) {
  ScaleVectors v;
  v.bias_left_shift = &layer.bias_left_shift;
  v.output_scale = &layer.output_scale;
  v.accu_right_shift = &layer.accu_right_shift;
  v.output_right_shift = &layer.output_right_shift;
  v.sumin_left_shift = &layer.sumin_left_shift;
  v.sumin_scale = &layer.sumin_scale;
  return v;
}

// The same collection for layer types whose members end in an underscore; the suffix records that
// spelling.
template <class L>
ScaleVectors UnderscoreVectors(const L& layer) {
  ScaleVectors v;
  v.bias_left_shift = &layer.bias_left_shift_;
  v.output_scale = &layer.output_scale_;
  v.accu_right_shift = &layer.accu_right_shift_;
  v.output_right_shift = &layer.output_right_shift_;
  v.sumin_left_shift = &layer.sumin_left_shift_;
  v.sumin_scale = &layer.sumin_scale_;
  v.suffix = "_";
  return v;
}

// Half up takes 5 / 2 to 3, floor takes it to 2.
Rounding FinalRounding(bool enable_rounding) { return enable_rounding ? Rounding::kHalfUp : Rounding::kFloor; }

// A 2-D convolution-like layer: geometry, operand checks, then every output value.
template <class L>
void Evaluate2d(const L& layer, LayerValues& values, bool transposed, qxir::SpatialPair dilation, bool scaled,
                const ScaleVectors& vectors) {
  // The order matters: the geometry reads the output's shape, the bias check needs the channel
  // count the geometry yields, and the post-process is built only from checked operands.
  ConvOperands ops = Operands(values);
  BindOutput(values, ops);
  const Geometry g = Geometry2d(values, ops, transposed, layer.stride, layer.padding, dilation);
  ops.channels = static_cast<std::size_t>(g.out_channels);
  CheckBiasAndSumin(values, ops);
  // The vectors matter only in the scaled case; the shift variant is built without them, so its
  // callers pass an empty set.
  const PostProcess post = scaled ? ScaledPostProcess(values, ops, vectors, FinalRounding(layer.enable_rounding))
                                  : ShiftPostProcess(values, ops, FinalRounding(layer.enable_rounding));
  Accumulate(values, g, ops, post);
}

}  // namespace

void EvaluateConvolution(const qxir::Layer& layer, LayerValues& values) {
  // The cast is unchecked, so the caller must pass a layer of this very type; the same holds for
  // the other evaluators here.
  const auto& conv = static_cast<const qxir::ConvolutionLayer&>(layer);
  Evaluate2d(conv, values, false, conv.dilation, false, {});
}

void EvaluateSConvolution(const qxir::Layer& layer, LayerValues& values) {
  const auto& conv = static_cast<const qxir::SConvolutionLayer&>(layer);
  // The scaled kinds differ from the plain ones only in taking their shifts and scales from the
  // layer's vectors.
  Evaluate2d(conv, values, false, conv.dilation, true, Vectors(conv));
}

void EvaluateDeconvolution(const qxir::Layer& layer, LayerValues& values) {
  const auto& deconv = static_cast<const qxir::DeconvolutionLayer&>(layer);
  Evaluate2d(deconv, values, true, deconv.dilation, false, {});
}

void EvaluateSDeconvolution(const qxir::Layer& layer, LayerValues& values) {
  const auto& deconv = static_cast<const qxir::SDeconvolutionLayer&>(layer);
  Evaluate2d(deconv, values, true, deconv.dilation, true, Vectors(deconv));
}

void EvaluateConv3d(const qxir::Layer& layer, LayerValues& values) {
  const auto& conv = static_cast<const qxir::Conv3dLayer&>(layer);
  ConvOperands ops = Operands(values);
  BindOutput(values, ops);
  RequireRank(values, *ops.feature, "input", 5);
  RequireRank(values, *ops.weight, "weight", 5);
  RequireRank(values, *ops.output, "output", 5);
  // Accepts one of two sizes; passing the same number twice demands exactly that size. These
  // checks come before the loop that indexes the vectors by axis.
  auto three = [&](std::size_t size, std::size_t wanted_a, std::size_t wanted_b, const char* name) {
    if (size != wanted_a && size != wanted_b) {
      values.Fail(std::string(name) + " holds " + std::to_string(size) + " entries, needs " + std::to_string(wanted_a) +
                  (wanted_b != wanted_a ? " or " + std::to_string(wanted_b) : ""));
    }
  };
  three(conv.kernel_.size(), 3, 3, "kernel_");
  three(conv.stride_.size(), 3, 3, "stride_");
  three(conv.dilation_.size(), 3, 3, "dilation_");
  // Six paddings give the three before and then the three after; the output's shape implies the latter.
  three(conv.padding_.size(), 3, 6, "padding_");
  const Shape& in = ops.feature->shape;
  const Shape& w = ops.weight->shape;
  const Shape& out = ops.output->shape;
  Geometry g;
  g.batch = in[0];
  if (out[0] != in[0])
    values.Fail("output batch " + std::to_string(out[0]) + " differs from input batch " + std::to_string(in[0]));
  // Spatial axis a is dimension 1 + a of feature, weight and output, between the leading dimension
  // and the channels. Only the first three paddings are read.
  for (std::size_t a = 0; a < kAxes; ++a) {
    g.in[a] = in[1 + a];
    g.out[a] = out[1 + a];
    g.kernel[a] = w[1 + a];
    g.stride[a] = conv.stride_[a];
    g.pad[a] = conv.padding_[a];
    g.dilation[a] = conv.dilation_[a];
    // The layer records its kernel beside the weight's shape, and the loop uses the weight's, so
    // the two must agree.
    if (conv.kernel_[a] != w[1 + a]) {
      values.Fail("kernel_ " + std::to_string(conv.kernel_[a]) + " of axis " + std::to_string(a) +
                  " differs from weight " + ops.weight->name + " of shape " + ShapeText(w));
    }
    RequirePositive(values, "stride_", g.stride[a]);
    RequirePositive(values, "dilation_", g.dilation[a]);
    if (g.pad[a] < 0) values.Fail("padding_ must not be negative");
  }
  g.in_channels = in[4];
  g.out_channels = out[4];
  if (w[0] != out[4]) {
    values.Fail("weight " + ops.weight->name + " has shape " + ShapeText(w) + ", needs " + std::to_string(out[4]) +
                " output channels first");
  }
  CheckChannels(values, g, *ops.weight, w[4]);
  // The group count follows from the channels and the recorded one is only compared: 16 feature
  // channels and a weight with 4 need group_number_ 4.
  if (g.groups != static_cast<std::int64_t>(conv.group_number_)) {
    values.Fail("group_number_ " + std::to_string(conv.group_number_) + " differs from the " +
                std::to_string(g.groups) + " groups of the feature and weight channels");
  }
  ops.channels = static_cast<std::size_t>(g.out_channels);
  CheckBiasAndSumin(values, ops);
  Accumulate(values, g, ops,
             ScaledPostProcess(values, ops, UnderscoreVectors(conv), FinalRounding(conv.enable_rounding)));
}

void EvaluateSLinear(const qxir::Layer& layer, LayerValues& values) {
  const auto& linear = static_cast<const qxir::SLinear&>(layer);
  ConvOperands ops = Operands(values);
  BindOutput(values, ops);
  const Shape& in = ops.feature->shape;
  const Shape& w = ops.weight->shape;
  const Shape& out = ops.output->shape;
  // Rejecting an empty shape here is what allows back() below.
  if (in.empty() || out.size() != in.size()) {
    values.Fail("input " + ops.feature->name + " of shape " + ShapeText(in) + " and output of shape " + ShapeText(out) +
                " differ in rank");
  }
  // Every position of the leading dimensions maps its last dimension through the weight.
  const std::uint32_t cin = in.back();
  const std::uint32_t k = out.back();
  // Any weight shape that starts with k and holds k x cin values passes, such as [k, cin] or [k,
  // 1, 1, cin]. Widening k first keeps the product from wrapping at 32 bits.
  if (w.empty() || w[0] != k || ElementCount(w) != std::size_t{k} * cin) {
    values.Fail("weight " + ops.weight->name + " has shape " + ShapeText(w) + ", needs " + std::to_string(k) + " x " +
                std::to_string(cin) + " values");
  }
  for (std::size_t d = 0; d + 1 < in.size(); ++d) {
    if (in[d] != out[d]) values.Fail("output shape " + ShapeText(out) + " does not keep the input's " + ShapeText(in));
  }
  // The leading dimensions fold into the batch and the axes stay 1, leaving a single tap. An input
  // [2, 5, 16] with output [2, 5, 8] becomes a batch of 160 / 16 = 10 vectors, each mapped from 16
  // to 8 channels.
  Geometry g;
  g.batch = static_cast<std::int64_t>(ElementCount(in) / cin);
  g.in_channels = cin;
  g.out_channels = k;
  ops.channels = k;
  CheckBiasAndSumin(values, ops);
  Accumulate(values, g, ops,
             ScaledPostProcess(values, ops, UnderscoreVectors(linear), FinalRounding(linear.enable_rounding)));
}

// A march computes a polynomial of 14-bit weights as two convolutions of byte weights: the low
// bytes' products, rounded and shifted right into a result of the output's element type, and the
// high bytes' products (weight shift 6 lower) with the bias and that result as their sum-in.
void TwoByteLinearPolynomial(LayerValues& values, const Geometry& g, ConvOperands ops, bool per_channel_mode) {
  // The operands arrive by value, so redirecting them to the local tensors for the two passes
  // leaves the caller's set unchanged.
  const qxir::Tensor& w = *ops.weight;
  const qxir::Tensor& y = *ops.output;
  if (ops.feature->shift.empty()) values.Fail(ops.feature->name + " has no shift");
  if (w.shift.empty()) values.Fail("weight " + w.name + " has no shift");
  const std::size_t count = ElementCount(w.shape);
  qxir::Tensor low(w.name + "_sumin", w.shape, qxir::Tensor::INT8);
  qxir::Tensor high(w.name, w.shape, qxir::Tensor::INT8);
  low.data.resize(count);
  high.data.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t v = GetInt(w, i);
    // Past 14 bits the high byte no longer holds v / 64; the march refuses such a weight.
    if (v < -8192 || v > 8191) {
      values.Fail("weight " + w.name + " holds " + std::to_string(v) + ", which does not fit 14 bits");
    }
    const FourteenBitHalves halves = SplitFourteenBitWeight(static_cast<std::int16_t>(v));
    SetInt(low, i, halves.low);
    SetInt(high, i, halves.high);
  }
  low.shift = w.shift;
  high.shift = w.shift;
  // One unit of the high half weighs 64 of the original, so it has 6 fewer fractional bits: a
  // weight of shift 10 gives a high half of shift 4.
  for (std::int32_t& shift : high.shift) shift -= 6;

  const LowProductRounding rounding = LowProductRoundingFor(per_channel_mode);
  const std::int32_t product = ops.feature->shift[0] + w.shift[0];
  qxir::Tensor low_bias("low_bias", {static_cast<std::uint32_t>(ops.channels)}, qxir::Tensor::INT32);
  low_bias.data.resize(ops.channels * ElementBytes(qxir::Tensor::INT32));
  // Each channel gets the same rounding constant as its bias, so the floor shift of the low pass
  // rounds by it. Giving it the products' shift keeps it in units of the accumulator.
  for (std::size_t c = 0; c < ops.channels; ++c) SetInt(low_bias, c, rounding.rounding);
  low_bias.shift = {product};
  qxir::Tensor low_result(y.name + "_sumin", y.shape, y.element_type);
  low_result.data.resize(ElementCount(y.shape) * ElementBytes(y.element_type));
  // Dropping rounding.shift bits lowers the shift by as much: products of shift 12 cut by 5 bits
  // would leave a result of shift 7.
  low_result.shift = {product - rounding.shift};

  // The layer's own bias is replaced for this pass, so it enters once, in the high pass.
  ConvOperands low_ops = ops;
  low_ops.weight = &low;
  low_ops.bias = &low_bias;
  low_ops.sumin = nullptr;
  low_ops.output = &low_result;
  AccumulateInto(low_result, g, low_ops, ShiftPostProcess(values, low_ops, Rounding::kFloor));

  // The low pass must have finished by now, as the high pass reads its result as sum-in.
  ops.weight = &high;
  ops.sumin = &low_result;
  Accumulate(values, g, ops, ShiftPostProcess(values, ops, Rounding::kFloor));
}

// A 1 x 1 convolution over NHWC maps: every output channel the weighted sum of the input channels
// (or, per channel, of its own channel) plus its bias, quantised by the tensors' shifts.
void EvaluateLinearPolynomial(const qxir::Layer& layer, LayerValues& values) {
  const auto& poly = static_cast<const qxir::LinearPolynomial&>(layer);
  ConvOperands ops = Operands(values);
  BindOutput(values, ops);
  RequireRank(values, *ops.feature, "input", 4);
  RequireRank(values, *ops.weight, "weight", 4);
  RequireRank(values, *ops.output, "output", 4);
  const Shape& in = ops.feature->shape;
  const Shape& w = ops.weight->shape;
  const Shape& out = ops.output->shape;
  if (out[0] != in[0] || out[1] != in[1] || out[2] != in[2]) {
    values.Fail("output shape " + ShapeText(out) + " does not keep the positions of the input's " + ShapeText(in));
  }
  // The weight's last dimension is the number of input channels each output sums over.
  const std::uint32_t per_output = poly.per_channel_mode ? 1 : in[3];
  if (w[0] != out[3] || w[1] != 1 || w[2] != 1 || w[3] != per_output) {
    values.Fail("weight " + ops.weight->name + " has shape " + ShapeText(w) + ", needs [" + std::to_string(out[3]) +
                ", 1, 1, " + std::to_string(per_output) + "]");
  }
  // CheckChannels alone would let more outputs through: 8 inputs, 16 outputs and a weight channel
  // count of 1 give 8 groups, and 16 divides by 8.
  if (poly.per_channel_mode && in[3] != out[3]) {
    values.Fail("per_channel_mode needs as many output channels as input channels, not " + std::to_string(out[3]) +
                " for " + std::to_string(in[3]));
  }
  // Kernel, stride, dilation and padding keep their defaults, so each output position reads just
  // the input at the same position.
  Geometry g;
  g.batch = in[0];
  g.in = {in[1], in[2], 1};
  g.out = {out[1], out[2], 1};
  g.in_channels = in[3];
  g.out_channels = out[3];
  CheckChannels(values, g, *ops.weight, w[3]);
  ops.channels = out[3];
  CheckBiasAndSumin(values, ops);
  // With a march set, 14-bit weights take the two-pass route, whose intermediate rounding can
  // change the result; otherwise a single pass multiplies by the whole weights.
  if (poly.precision == 14 && values.march() != kMarchUnset) {
    TwoByteLinearPolynomial(values, g, ops, poly.per_channel_mode);
    return;
  }
  Accumulate(values, g, ops, ShiftPostProcess(values, ops, Rounding::kFloor));
}

}  // namespace qxdk::reference
