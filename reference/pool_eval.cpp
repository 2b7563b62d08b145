// The evaluators of the poolings and reductions: window and global poolings over NHWC maps, the
// means, sums and maxima along one axis, the channel maximum and sum, and the morphological dilation.
//
// The plain kinds keep their input's quantisation (the output shifts must be the input's); the
// average of a plain pooling is the window sum times the integer reciprocal of the window area,
// scaled by 2^result_right_shift, shifted back down (rounding toward minus infinity); a global
// average into float32 gives that product's real value instead, at the input's shift plus the
// result shift. The scaled kinds requantise their sum with their own vectors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "march/interface/march_code.h"
#include "march/interface/mean_arithmetic.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"
#include "reference/evaluator.h"
#include "reference/requantise.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Shape = std::vector<std::uint32_t>;

std::string ShapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// The one input and one output of every kind here, both of integer types.
struct Operands {
  const qxir::Tensor* input = nullptr;
  qxir::Tensor* output = nullptr;
};

// With `real_output`, a float32 output is taken too: the kinds that give the real value of their
// integer result before it is quantised.
Operands OneToOne(LayerValues& values, bool real_output = false) {
  if (values.InputCount() != 1) values.Fail("has " + std::to_string(values.InputCount()) + " inputs, needs 1");
  if (values.OutputCount() != 1) values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, needs 1");
  Operands ops{&values.Input(0), &values.Output(0)};
  RequireIntegerValues(values, *ops.input, "input");
  if (!real_output || ops.output->element_type != qxir::Tensor::F32) {
    RequireIntegerValues(values, *ops.output, "output");
  }
  return ops;
}

void RequireShape(const LayerValues& values, const qxir::Tensor& tensor, const Shape& want) {
  if (tensor.shape != want) {
    values.Fail("output " + tensor.name + " has shape " + ShapeText(tensor.shape) + ", the layer gives " +
                ShapeText(want));
  }
}

void RequireNhwc(const LayerValues& values, const qxir::Tensor& tensor) {
  if (tensor.shape.size() != 4) {
    values.Fail("input " + tensor.name + " has shape " + ShapeText(tensor.shape) + ", needs 4 dimensions (NHWC)");
  }
}

// The integer reciprocal of a window of `area` positions scaled by 2^shift: the single-precision
// quotient 1 / area times 2^shift, rounded in single precision and truncated.
std::int64_t AverageMultiplier(std::uint32_t area, std::uint32_t shift) {
  const float reciprocal = 1.0f / static_cast<float>(area);
  const float scaled = reciprocal * static_cast<float>(std::uint64_t{1} << (shift % 32));
  return static_cast<std::int64_t>(std::trunc(scaled));
}

// A window over an NHWC map. Taps outside the input are padding: left out of a maximum (or, with
// `boundary`, replaced by the nearest edge element) and 0 in a sum.
struct Window {
  std::int64_t kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
  bool boundary = false;
};

Window CheckedWindow(const LayerValues& values, qxir::SpatialPair kernel, qxir::SpatialPair stride,
                     qxir::SpatialPair padding) {
  if (kernel.first < 1 || kernel.second < 1) {
    values.Fail("kernel (" + std::to_string(kernel.first) + ", " + std::to_string(kernel.second) +
                ") must be at least 1 by 1");
  }
  if (stride.first < 1 || stride.second < 1) {
    values.Fail("stride (" + std::to_string(stride.first) + ", " + std::to_string(stride.second) +
                ") must be at least 1 by 1");
  }
  if (padding.first < 0 || padding.second < 0) values.Fail("padding must not be negative");
  return {kernel.first, kernel.second, stride.first, stride.second, padding.first, padding.second, false};
}

// The input rows (or columns) a window of `kernel` taps from `start` reads, as [first, last]: the
// taps inside the input, or with `boundary` the taps clamped into it (a repeated edge element adds
// nothing new to a maximum). Empty when first > last.
std::pair<std::int64_t, std::int64_t> Span(std::int64_t start, std::int64_t kernel, std::int64_t size, bool boundary) {
  std::int64_t first = start;
  std::int64_t last = start + kernel - 1;
  if (boundary && size > 0) {
    first = first < 0 ? 0 : first >= size ? size - 1 : first;
    last = last < 0 ? 0 : last >= size ? size - 1 : last;
  }
  return {first < 0 ? 0 : first, last >= size ? size - 1 : last};
}

// Calls `visit(value)` for every input element of the window of output (n, oh, ow, c) that lies in
// the input.
template <class Visit>
void ForWindow(const qxir::Tensor& input, const Window& w, std::size_t n, std::int64_t oh, std::int64_t ow,
               std::size_t c, Visit visit) {
  const auto rows = Span(oh * w.stride_h - w.pad_h, w.kernel_h, input.shape[1], w.boundary);
  const auto cols = Span(ow * w.stride_w - w.pad_w, w.kernel_w, input.shape[2], w.boundary);
  for (std::int64_t ih = rows.first; ih <= rows.second; ++ih) {
    for (std::int64_t iw = cols.first; iw <= cols.second; ++iw) {
      visit(GetInt(input, Index4(input.shape, n, static_cast<std::size_t>(ih), static_cast<std::size_t>(iw), c)));
    }
  }
}

// Every output element of a window pooling: `reduce(n, oh, ow, c)` gives its value.
template <class Reduce>
void PoolEach(qxir::Tensor& output, Reduce reduce) {
  const Shape& s = output.shape;
  std::size_t index = 0;
  for (std::size_t n = 0; n < s[0]; ++n) {
    for (std::size_t h = 0; h < s[1]; ++h) {
      for (std::size_t w = 0; w < s[2]; ++w) {
        for (std::size_t c = 0; c < s[3]; ++c, ++index) SetInt(output, index, reduce(n, h, w, c));
      }
    }
  }
}

void RequirePooledShape(const LayerValues& values, const Operands& ops) {
  RequireNhwc(values, *ops.input);
  const Shape& in = ops.input->shape;
  const Shape& out = ops.output->shape;
  if (out.size() != 4 || out[0] != in[0] || out[3] != in[3]) {
    values.Fail("output " + ops.output->name + " has shape " + ShapeText(out) + " for input " + ShapeText(in) +
                " (batch and channels are kept)");
  }
}

// The window sum of every output element, requantised by `finish(c, sum)`.
template <class Finish>
void SumPool(const Operands& ops, const Window& window, Finish finish) {
  PoolEach(*ops.output, [&](std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
    SaturatingSum sum;
    ForWindow(*ops.input, window, n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), c,
              [&](std::int64_t v) { sum.Add(v); });
    return finish(c, sum.Value());
  });
}

// The axis of a reduction along one dimension, checked against the input's rank; the output's
// shape is the input's with that dimension 1.
std::size_t ReducedAxis(const LayerValues& values, const Operands& ops, std::int64_t axis, const char* name) {
  const Shape& in = ops.input->shape;
  if (axis < 0 || static_cast<std::size_t>(axis) >= in.size()) {
    values.Fail(std::string(name) + " " + std::to_string(axis) + " is not an axis of input " + ops.input->name +
                " of shape " + ShapeText(in));
  }
  if (in[static_cast<std::size_t>(axis)] == 0)
    values.Fail(std::string(name) + " " + std::to_string(axis) + " is empty");
  Shape out = in;
  out[static_cast<std::size_t>(axis)] = 1;
  RequireShape(values, *ops.output, out);
  return static_cast<std::size_t>(axis);
}

// Calls `reduce(first, stride, count, out_index)` for every output element of a reduction along
// `axis`: its input elements are first, first + stride, ... (count of them).
template <class Reduce>
void AlongAxis(const Shape& in, std::size_t axis, Reduce reduce) {
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < in.size(); ++d) inner *= in[d];
  std::size_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= in[d];
  const std::size_t count = in[axis];
  std::size_t out_index = 0;
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < inner; ++i, ++out_index) reduce(o * count * inner + i, inner, count, out_index);
  }
}

// The shifts of a reduction's output: per channel unless the channels are what is reduced.
void RequireReductionShifts(const LayerValues& values, const Operands& ops, std::size_t axis) {
  RequireSameShifts(values, *ops.input, *ops.output, axis + 1 != ops.input->shape.size());
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The largest index an output of `type` holds, refused when an index up to `last` does not fit.
void RequireIndexFits(const LayerValues& values, const qxir::Tensor& output, std::int64_t first, std::int64_t last) {
  if (first < MinValue(output.element_type) || last > MaxValue(output.element_type)) {
    values.Fail("indices " + std::to_string(first) + " .. " + std::to_string(last) + " do not fit output " +
                output.name + " of element type " + qxir::ElementTypeName(output.element_type));
  }
}

// The channel of output element `index` for the per-channel vectors: its last coordinate.
std::size_t LastCoordinate(const Shape& shape, std::size_t index) { return index % shape.back(); }

void EvaluateSumAlongAxis(LayerValues& values, const Operands& ops, std::size_t axis,
                          const std::vector<std::int32_t>& scale, const std::vector<std::int8_t>& accu,
                          const std::vector<std::int8_t>& out_shift) {
  const std::size_t channels = ops.output->shape.back();
  const PostProcess post =
      SumRequantisation(values, channels, scale, accu, out_shift, Rounding::kFloor, ops.output->element_type);
  AlongAxis(ops.input->shape, axis, [&](std::size_t first, std::size_t stride, std::size_t count, std::size_t at) {
    SaturatingSum sum;
    for (std::size_t k = 0; k < count; ++k) sum.Add(GetInt(*ops.input, first + k * stride));
    SetInt(*ops.output, at, post.Apply(LastCoordinate(ops.output->shape, at), sum.Value(), 0));
  });
}

// A heat-map max pooling: each output element is the position y x kw + x, within its window, of
// the first tap that holds the window's largest value, a tap beyond the map holding 0 (the
// windows are spread over channels by a convolution, which pads with zeros). The positions are
// written channel-major: element (n, c, h, w) of the position maps is element
// n x H x W x C + (c x H + h) x W + w of the output, as the post-process that gathers them writes.
void EvaluateHeatMap(LayerValues& values, const Operands& ops, const Window& window, bool boundary) {
  if (boundary && (window.pad_h != 0 || window.pad_w != 0)) {
    values.Fail("pad_mode BOUNDARY with heatmap_mode: the heat map pads with zeros");
  }
  const std::int64_t area = window.kernel_h * window.kernel_w;
  RequireIndexFits(values, *ops.output, 0, area - 1);
  const Shape& in = ops.input->shape;
  const Shape& out = ops.output->shape;
  const std::size_t plane = std::size_t{out[1]} * out[2];
  for (std::size_t n = 0; n < out[0]; ++n) {
    for (std::size_t h = 0; h < out[1]; ++h) {
      for (std::size_t w = 0; w < out[2]; ++w) {
        for (std::size_t c = 0; c < out[3]; ++c) {
          std::int64_t best = 0;
          std::int64_t best_at = -1;
          for (std::int64_t y = 0; y < window.kernel_h; ++y) {
            for (std::int64_t x = 0; x < window.kernel_w; ++x) {
              const std::int64_t ih = static_cast<std::int64_t>(h) * window.stride_h - window.pad_h + y;
              const std::int64_t iw = static_cast<std::int64_t>(w) * window.stride_w - window.pad_w + x;
              const bool inside =
                  ih >= 0 && iw >= 0 && ih < static_cast<std::int64_t>(in[1]) && iw < static_cast<std::int64_t>(in[2]);
              const std::int64_t v =
                  inside
                      ? GetInt(*ops.input, Index4(in, n, static_cast<std::size_t>(ih), static_cast<std::size_t>(iw), c))
                      : 0;
              if (best_at < 0 || v > best) {
                best = v;
                best_at = y * window.kernel_w + x;
              }
            }
          }
          SetInt(*ops.output, n * plane * out[3] + (c * out[1] + h) * out[2] + w, best_at);
        }
      }
    }
  }
}

}  // namespace

void EvaluateAveragePooling(const qxir::Layer& layer, LayerValues& values) {
  const auto& pool = static_cast<const qxir::AvgPoolingLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequirePooledShape(values, ops);
  RequireSameShifts(values, *ops.input, *ops.output, true);
  const Window window = CheckedWindow(values, pool.kernel, pool.stride, pool.padding);
  if (pool.result_right_shift > 24) {
    values.Fail("result_right_shift " + std::to_string(pool.result_right_shift) + " lies outside 0 .. 24");
  }
  // Padding taps count as zeros: the average is over the whole window.
  const std::int64_t area = window.kernel_h * window.kernel_w;
  if (area > 0x7fffffff) values.Fail("a window of " + std::to_string(area) + " positions is not evaluated");
  const std::int64_t m = AverageMultiplier(static_cast<std::uint32_t>(area), pool.result_right_shift);
  const auto type = ops.output->element_type;
  SumPool(ops, window, [&](std::size_t, std::int64_t sum) {
    return Saturate(ShiftRound(SaturatingProduct(sum, m), static_cast<int>(pool.result_right_shift), Rounding::kFloor),
                    type);
  });
}

void EvaluateMaxPooling(const qxir::Layer& layer, LayerValues& values) {
  const auto& pool = static_cast<const qxir::MaxPoolingLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequirePooledShape(values, ops);
  RequireSameShifts(values, *ops.input, *ops.output, true);
  if (pool.pad_mode != qxir::MaxPoolingLayer::CONSTANT && pool.pad_mode != qxir::MaxPoolingLayer::BOUNDARY) {
    values.Fail("pad_mode " + std::to_string(static_cast<std::int32_t>(pool.pad_mode)) + " is not a padding mode");
  }
  Window window = CheckedWindow(values, pool.kernel, pool.stride, pool.padding);
  if (pool.heatmap_mode) {
    EvaluateHeatMap(values, ops, window, pool.pad_mode == qxir::MaxPoolingLayer::BOUNDARY);
    return;
  }
  window.boundary = pool.pad_mode == qxir::MaxPoolingLayer::BOUNDARY;
  // The maximum is the largest input value; result_right_shift does not apply to it. A window that
  // holds only padding gives the smallest value of the input type.
  const std::int64_t lowest = MinValue(ops.input->element_type);
  const auto type = ops.output->element_type;
  PoolEach(*ops.output, [&](std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
    std::int64_t best = lowest;
    ForWindow(*ops.input, window, n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), c,
              [&](std::int64_t v) { best = v > best ? v : best; });
    return Saturate(best, type);
  });
}

// DILATE, the morphological dilation of an image: each output element is the largest input value
// of its kernel window (stride 1), the taps outside the image left out. Values compare as the
// layer's element type, int8 or uint8, whatever the tensors' own 8-bit type, and keep their bytes.
// The window is placed as the max pooling that runs the dilation places it: the output's extent
// fixes how far the windows reach past the image, half of it at the top (left), rounded up.
void EvaluateDilate(const qxir::Layer& layer, LayerValues& values) {
  const auto& dilate = static_cast<const qxir::DilateLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequirePooledShape(values, ops);
  RequireSameShifts(values, *ops.input, *ops.output, true);
  if (dilate.element_type_ != "int8" && dilate.element_type_ != "uint8") {
    values.Fail("element type \"" + dilate.element_type_ + "\" is neither \"int8\" nor \"uint8\"");
  }
  for (const qxir::Tensor* t : std::vector<const qxir::Tensor*>{ops.input, ops.output}) {
    if (t->element_type != qxir::Tensor::INT8 && t->element_type != qxir::Tensor::UINT8) {
      values.Fail(t->name + " of element type " + qxir::ElementTypeName(t->element_type) + " is no 8-bit image");
    }
  }
  Window window = CheckedWindow(values, dilate.kernel, {1, 1}, {0, 0});
  const Shape& in = ops.input->shape;
  const Shape& out = ops.output->shape;
  const std::int64_t past_h = static_cast<std::int64_t>(out[1]) - 1 + window.kernel_h - in[1];
  const std::int64_t past_w = static_cast<std::int64_t>(out[2]) - 1 + window.kernel_w - in[2];
  if (past_h < 0 || past_w < 0 || past_h > 2 * (window.kernel_h - 1) || past_w > 2 * (window.kernel_w - 1)) {
    values.Fail("output " + ops.output->name + " has shape " + ShapeText(out) + ", which no placement of the " +
                std::to_string(window.kernel_h) + " x " + std::to_string(window.kernel_w) + " window over input " +
                ops.input->name + " of shape " + ShapeText(in) + " gives");
  }
  window.pad_h = (past_h + 1) / 2;
  window.pad_w = (past_w + 1) / 2;
  const bool unsigned_values = dilate.element_type_ == "uint8";
  const auto byte = [](std::int64_t v) { return v & 0xff; };
  const auto rank = [&](std::int64_t v) {
    return unsigned_values ? byte(v) : static_cast<std::int64_t>(static_cast<std::int8_t>(byte(v)));
  };
  const bool signed_output = ops.output->element_type == qxir::Tensor::INT8;
  PoolEach(*ops.output, [&](std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
    std::int64_t best = 0;
    bool seen = false;
    ForWindow(*ops.input, window, n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), c,
              [&](std::int64_t v) {
                if (!seen || rank(v) > rank(best)) best = v;
                seen = true;
              });
    return signed_output ? static_cast<std::int64_t>(static_cast<std::int8_t>(byte(best))) : byte(best);
  });
}

void EvaluateGlobalAveragePooling(const qxir::Layer& layer, LayerValues& values) {
  const auto& pool = static_cast<const qxir::GlobalAvgPoolingLayer&>(layer);
  const Operands ops = OneToOne(values, true);
  RequireNhwc(values, *ops.input);
  const Shape& in = ops.input->shape;
  RequireShape(values, *ops.output, {in[0], 1, 1, in[3]});
  // A float32 output holds real values, which no shift scales.
  const bool real = ops.output->element_type == qxir::Tensor::F32;
  if (!real) RequireSameShifts(values, *ops.input, *ops.output, true);
  if (pool.sum_right_shift > 31) {
    values.Fail("sum_right_shift " + std::to_string(pool.sum_right_shift) + " lies outside 0 .. 31");
  }
  if (pool.result_right_shift > 24) {
    values.Fail("result_right_shift " + std::to_string(pool.result_right_shift) + " lies outside 0 .. 24");
  }
  const std::uint64_t area = std::uint64_t{in[1]} * in[2];
  if (area == 0 || area > 0x7fffffff)
    values.Fail("a window of " + std::to_string(area) + " positions is not evaluated");
  const std::int64_t m = AverageMultiplier(static_cast<std::uint32_t>(area), pool.result_right_shift);
  const Window window{in[1], in[2], 1, 1, 0, 0, false};
  const auto type = ops.output->element_type;
  // The sum is shifted right (rounding down) before the multiplier, which stays that of the
  // result shift alone: a sum shift of s divides every average by 2^s more.
  const int sum_shift = static_cast<int>(pool.sum_right_shift);
  if (real) {
    // The real value of the average before it is quantised: the product of the shifted sum and
    // the multiplier at the input's shift plus the result shift, not rounded down to the input's.
    const auto shift_of = [&](std::size_t c) -> int {
      const std::vector<std::int32_t>& shifts = ops.input->shift;
      return shifts.empty() ? 0 : shifts[shifts.size() == 1 ? 0 : c];
    };
    for (std::size_t n = 0; n < in[0]; ++n) {
      for (std::size_t c = 0; c < in[3]; ++c) {
        SaturatingSum sum;
        ForWindow(*ops.input, window, n, 0, 0, c, [&](std::int64_t v) { sum.Add(v); });
        const std::int64_t product = SaturatingProduct(ShiftRound(sum.Value(), sum_shift, Rounding::kFloor), m);
        const int scale = shift_of(c) + static_cast<int>(pool.result_right_shift);
        SetFloat(*ops.output, n * in[3] + c, std::ldexp(static_cast<double>(product), -scale));
      }
    }
    return;
  }
  SumPool(ops, window, [&](std::size_t, std::int64_t sum) {
    const std::int64_t shifted = ShiftRound(sum, sum_shift, Rounding::kFloor);
    return Saturate(
        ShiftRound(SaturatingProduct(shifted, m), static_cast<int>(pool.result_right_shift), Rounding::kFloor), type);
  });
}

void EvaluateGlobalMaxPooling(const qxir::Layer&, LayerValues& values) {
  const Operands ops = OneToOne(values);
  RequireNhwc(values, *ops.input);
  const Shape& in = ops.input->shape;
  RequireShape(values, *ops.output, {in[0], 1, 1, in[3]});
  RequireSameShifts(values, *ops.input, *ops.output, true);
  const Window window{in[1], in[2], 1, 1, 0, 0, false};
  const std::int64_t lowest = MinValue(ops.input->element_type);
  const auto type = ops.output->element_type;
  PoolEach(*ops.output, [&](std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
    std::int64_t best = lowest;
    ForWindow(*ops.input, window, n, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), c,
              [&](std::int64_t v) { best = v > best ? v : best; });
    return Saturate(best, type);
  });
}

void EvaluateSAveragePooling(const qxir::Layer& layer, LayerValues& values) {
  const auto& pool = static_cast<const qxir::SAvgPoolingLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequirePooledShape(values, ops);
  const Window window = CheckedWindow(values, pool.kernel, pool.stride, pool.padding);
  // Both shifts of the requantisation round half up.
  const PostProcess post = SumRequantisation(values, ops.output->shape[3], pool.output_scale, pool.accu_right_shift,
                                             pool.output_right_shift, Rounding::kHalfUp, ops.output->element_type);
  SumPool(ops, window, [&](std::size_t c, std::int64_t sum) { return post.Apply(c, sum, 0); });
}

void EvaluateSGlobalAveragePooling(const qxir::Layer& layer, LayerValues& values) {
  const auto& pool = static_cast<const qxir::SGlobalAvgPoolingLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequireNhwc(values, *ops.input);
  const Shape& in = ops.input->shape;
  RequireShape(values, *ops.output, {in[0], 1, 1, in[3]});
  const PostProcess post =
      SumRequantisation(values, in[3], pool.output_scale, pool.accu_right_shift, pool.output_right_shift,
                        pool.enable_rounding ? Rounding::kHalfUp : Rounding::kFloor, ops.output->element_type);
  SumPool(ops, Window{in[1], in[2], 1, 1, 0, 0, false},
          [&](std::size_t c, std::int64_t sum) { return post.Apply(c, sum, 0); });
}

void EvaluateChannelMax(const qxir::Layer& layer, LayerValues& values) {
  const auto& max = static_cast<const qxir::ChannelMaxLayer&>(layer);
  const Operands ops = OneToOne(values);
  RequireNhwc(values, *ops.input);
  // run_length_encoding asks for the form the output is delivered in, not for other values: the
  // compile writes the plain maxima (a one-channel model output it stores encoded only where the
  // compile is asked to, and its reader decodes the runs back to them).
  if (!max.keep_score && !max.keep_index) values.Fail("keeps neither the score nor the index");
  const Shape& in = ops.input->shape;
  if (max.group_number < 1 || in[3] % static_cast<std::uint32_t>(max.group_number) != 0) {
    values.Fail("group_number " + std::to_string(max.group_number) + " does not divide the " + std::to_string(in[3]) +
                " channels");
  }
  if (in[3] == 0) values.Fail("input " + ops.input->name + " has no channels");
  const std::uint32_t groups = static_cast<std::uint32_t>(max.group_number);
  const std::uint32_t per_group = in[3] / groups;
  const bool both = max.keep_score && max.keep_index;
  RequireShape(values, *ops.output, {in[0], in[1], in[2], both ? 2 * groups : groups});
  if (max.keep_score) RequireSameShifts(values, *ops.input, *ops.output, false);
  if (max.keep_index) {
    RequireIndexFits(values, *ops.output, max.class_offset, std::int64_t{max.class_offset} + per_group - 1);
  }
  const auto type = ops.output->element_type;
  std::size_t at = 0;
  for (std::size_t pixel = 0; pixel < std::size_t{in[0]} * in[1] * in[2]; ++pixel) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      // The first channel that holds the largest value of the group.
      const std::size_t first = pixel * in[3] + std::size_t{g} * per_group;
      std::int64_t best = GetInt(*ops.input, first);
      std::uint32_t best_at = 0;
      for (std::uint32_t k = 1; k < per_group; ++k) {
        const std::int64_t v = GetInt(*ops.input, first + k);
        if (v > best) {
          best = v;
          best_at = k;
        }
      }
      // With both kept, each group gives its index (counted within the group) and then its score.
      if (max.keep_index) SetInt(*ops.output, at++, max.class_offset + std::int64_t{best_at});
      if (max.keep_score) SetInt(*ops.output, at++, Saturate(best, type));
    }
  }
}

void EvaluateChannelSum(const qxir::Layer&, LayerValues& values) {
  const Operands ops = OneToOne(values);
  RequireNhwc(values, *ops.input);
  const std::size_t axis = ReducedAxis(values, ops, 3, "the channel axis");
  RequireReductionShifts(values, ops, axis);
  const auto type = ops.output->element_type;
  AlongAxis(ops.input->shape, axis, [&](std::size_t first, std::size_t stride, std::size_t count, std::size_t at) {
    SaturatingSum sum;
    for (std::size_t k = 0; k < count; ++k) sum.Add(GetInt(*ops.input, first + k * stride));
    SetInt(*ops.output, at, Saturate(sum.Value(), type));
  });
}

namespace {

// The approximation of a mean of 4-D integer features over `axis` on the evaluation's march.
std::optional<ApproximateMean> MarchMean(const LayerValues& values, const Operands& ops, std::size_t axis) {
  if (values.march() == kMarchUnset || ops.input->shape.size() != 4) return std::nullopt;
  auto bits = [](qxir::Tensor::element_type_t type) -> std::uint32_t {
    return type == qxir::Tensor::INT8 ? 8 : type == qxir::Tensor::INT16 ? 16 : 0;
  };
  return MarchApproximatesMean(values.march(), ops.input->shape[axis], static_cast<std::int32_t>(axis),
                               bits(ops.input->element_type), bits(ops.output->element_type));
}

}  // namespace

void EvaluateMean(const qxir::Layer& layer, LayerValues& values) {
  const auto& mean = static_cast<const qxir::MeanLayer&>(layer);
  const Operands ops = OneToOne(values);
  const std::size_t axis = ReducedAxis(values, ops, mean.dim, "dim");
  RequireReductionShifts(values, ops, axis);
  const auto type = ops.output->element_type;
  // The mean of the integers, rounded toward minus infinity; or, told a march that computes this
  // mean only approximately, the approximation its lowering computes.
  const std::optional<ApproximateMean> approximate = MarchMean(values, ops, axis);
  AlongAxis(ops.input->shape, axis, [&](std::size_t first, std::size_t stride, std::size_t count, std::size_t at) {
    SaturatingSum sum;
    for (std::size_t k = 0; k < count; ++k) sum.Add(GetInt(*ops.input, first + k * stride));
    const std::int64_t mean = approximate.has_value() ? approximate->Of(sum.Value())
                                                      : FloorDiv(sum.Value(), static_cast<std::int64_t>(count));
    SetInt(*ops.output, at, Saturate(mean, type));
  });
}

void EvaluateSMean(const qxir::Layer& layer, LayerValues& values) {
  const auto& mean = static_cast<const qxir::SMeanLayer&>(layer);
  const Operands ops = OneToOne(values);
  const std::size_t axis = ReducedAxis(values, ops, mean.dim, "dim");
  EvaluateSumAlongAxis(values, ops, axis, mean.output_scale, mean.accu_right_shift, mean.output_right_shift);
}

void EvaluateReduceMax(const qxir::Layer& layer, LayerValues& values) {
  const auto& max = static_cast<const qxir::ReduceMaxLayer&>(layer);
  const Operands ops = OneToOne(values);
  const std::size_t axis = ReducedAxis(values, ops, max.reduce_axis, "reduce_axis");
  const std::int64_t length = ops.input->shape[axis];
  if (max.return_index) {
    RequireIndexFits(values, *ops.output, 0, length - 1);
  } else {
    RequireReductionShifts(values, ops, axis);
  }
  const auto type = ops.output->element_type;
  AlongAxis(ops.input->shape, axis, [&](std::size_t first, std::size_t stride, std::size_t count, std::size_t at) {
    // The first position that holds the largest value.
    std::int64_t best = GetInt(*ops.input, first);
    std::size_t best_at = 0;
    for (std::size_t k = 1; k < count; ++k) {
      const std::int64_t v = GetInt(*ops.input, first + k * stride);
      if (v > best) {
        best = v;
        best_at = k;
      }
    }
    SetInt(*ops.output, at, max.return_index ? static_cast<std::int64_t>(best_at) : Saturate(best, type));
  });
}

void EvaluateSSum(const qxir::Layer& layer, LayerValues& values) {
  const auto& sum = static_cast<const qxir::SSumLayer&>(layer);
  const Operands ops = OneToOne(values);
  // A dim outside the input's axes sums over the last one, the channels of an NHWC map.
  const std::int64_t rank = static_cast<std::int64_t>(ops.input->shape.size());
  if (rank == 0) values.Fail("input " + ops.input->name + " has no dimensions");
  const std::int64_t dim = sum.dim >= 0 && sum.dim < rank ? sum.dim : rank - 1;
  const std::size_t axis = ReducedAxis(values, ops, dim, "dim");
  EvaluateSumAlongAxis(values, ops, axis, sum.output_scale, sum.accu_right_shift, sum.output_right_shift);
}

}  // namespace qxdk::reference
