// Direct loops for the layer kinds of the whole-road tests, each written from what the layer
// computes: a convolution's products, bias and requantisation, a pooling's window, a data
// movement's index map.
#include "tools/sim/tests/layer_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "qxir/all_layers.h"

namespace qxdk {
namespace {

using qxir::Tensor;

// Multiplies the extents, seeded with a size_t 1 so the running product is held in size_t and not
// in the 32 bits of one extent. An empty shape counts as one element, a zero extent as none.
std::size_t Count(const std::vector<std::uint32_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// With Highest this gives the range that Saturate cuts to. Each element type without a case of its
// own takes the signed 8-bit range, -128 to 127.
std::int32_t Lowest(const Tensor& t) {
  switch (t.element_type) {
    case Tensor::UINT8:
      return 0;
    case Tensor::INT16:
      return std::numeric_limits<std::int16_t>::min();
    case Tensor::INT32:
      return std::numeric_limits<std::int32_t>::min();
    default:
      return -128;
  }
}
std::int32_t Highest(const Tensor& t) {
  switch (t.element_type) {
    case Tensor::UINT8:
      return 255;
    case Tensor::INT16:
      return std::numeric_limits<std::int16_t>::max();
    case Tensor::INT32:
      return std::numeric_limits<std::int32_t>::max();
    default:
      return 127;
  }
}
// The clamp happens in 64 bits before the narrowing cast, so a large accumulator cannot wrap: for
// a UINT8 tensor 300 becomes 255 and -5 becomes 0.
std::int32_t Saturate(std::int64_t v, const Tensor& t) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, Lowest(t), Highest(t)));
}

// v shifted right arithmetically by s; with `round` half up (bit s - 1 added).
std::int64_t ShiftRight(std::int64_t v, std::int32_t s, bool round) {
  // A negative s turns the call into a left shift, which callers use by passing a negated shift: s
  // = -3 multiplies by 8. The rounding flag plays no part then.
  if (s <= 0) return v << -s;
  const std::int64_t shifted = v >> s;
  // The added bit is worth a half, so ties go up for both signs: 5 by one bit gives 2 + 1 = 3, and
  // -5 gives -3 + 1 = -2.
  return round ? shifted + ((v >> (s - 1)) & 1) : shifted;
}

// Reads a per-channel list that may also hold one value for the whole tensor: an index past the
// end takes the last entry, so {7} gives 7 for channel 5. An empty list gives zero.
template <class T>
T At(const std::vector<T>& v, std::size_t i) {
  return v.empty() ? T{} : v[std::min(i, v.size() - 1)];
}

std::int32_t ShiftOf(const Tensor& t, std::size_t channel) { return At(t.shift, channel); }

// The constant contents of a weight or bias as integers.
std::vector<std::int32_t> Constants(const Tensor& t) {
  std::vector<std::int32_t> out;
  // INT32 contents are taken four bytes to a value. Every other element type goes through the loop
  // below, which makes one sign-extended integer from each stored byte, so the byte 0xFF becomes
  // -1.
  if (t.element_type == Tensor::INT32) {
    const std::size_t n = t.data.size() / 4;
    const auto* p = t.GetData<std::int32_t>();
    out.assign(p, p + n);
  } else {
    for (std::int8_t b : t.data) out.push_back(b);
  }
  return out;
}

// Computes one layer at a time from a shared map of tensor values. Run picks the loop by the
// layer's dynamic type, the loop fetches its operands with Input, and Store files the result under
// the output tensor's address, where a later layer finds it. Layers must therefore run after the
// ones that produce their inputs. Weights, biases and anchors come from the tensors' own constant
// data instead of the map.
class Evaluator {
 public:
  explicit Evaluator(TensorValues& values) : values_(values) {}

  // The casts are tried in order and the first match returns. No match leads to the failure at the
  // end, which is not fatal: nothing is stored, and a later layer that reads the output reports a
  // missing input.
  void Run(const qxir::Layer& layer) {
    const auto& in = layer.input_tensors;
    const auto& out = layer.output_tensors;
    if (const auto* conv = dynamic_cast<const qxir::ConvolutionLayer*>(&layer)) {
      Requant r;
      r.rounding = conv->enable_rounding;
      const Tensor& x = *in[0];
      const Tensor& w = *in[1];
      const Tensor& o = *out[0];
      const std::uint32_t k = w.shape[0];
      for (std::uint32_t c = 0; c < k; ++c) {
        // A product of input and weight carries the sum of their shifts, and the other shifts are
        // measured against it. With input shift 5, weight shift 7, bias shift 9 and output shift
        // 4, the product has 12, so the bias moves left by 3 and the result right by 8.
        const std::int32_t product = ShiftOf(x, 0) + ShiftOf(w, c);
        r.bias_shift.push_back(in[2] ? product - ShiftOf(*in[2], c) : 0);
        r.out_shift.push_back(product - ShiftOf(o, c));
        // The sum-in is an optional fourth input. Its scale list stays empty for this layer kind,
        // which Convolution reads as a factor of 1, and `scaled` stays false, so the 16-bit step
        // is skipped.
        if (in.size() >= 4 && in[3]) r.sumin_shift.push_back(product - ShiftOf(*in[3], c));
      }
      return Convolution(layer, conv->stride, conv->padding, conv->dilation, r);
    }
    // This kind carries its shifts and scales itself, so they are copied as they stand, and the
    // shifts of the tensors are not consulted.
    if (const auto* conv = dynamic_cast<const qxir::SConvolutionLayer*>(&layer)) {
      Requant r;
      r.rounding = conv->enable_rounding;
      for (std::int8_t s : conv->bias_left_shift) r.bias_shift.push_back(s);
      for (std::int8_t s : conv->output_right_shift) r.out_shift.push_back(s);
      r.scaled = !conv->accu_right_shift.empty() || !conv->output_scale.empty();
      for (std::int8_t s : conv->accu_right_shift) r.accu_shift.push_back(s);
      r.scale = conv->output_scale;
      for (std::int8_t s : conv->sumin_left_shift) r.sumin_shift.push_back(s);
      r.sumin_scale = conv->sumin_scale;
      return Convolution(layer, conv->stride, conv->padding, conv->dilation, r);
    }
    if (dynamic_cast<const qxir::ReluLayer*>(&layer) != nullptr) {
      return Map(layer, [](std::int32_t v, std::size_t) { return std::max(v, 0); });
    }
    if (const auto* relu = dynamic_cast<const qxir::ReluX*>(&layer)) {
      const auto bound = static_cast<std::int32_t>(relu->x);
      return Map(layer, [bound](std::int32_t v, std::size_t) { return std::clamp(v, 0, bound); });
    }
    if (const auto* relu = dynamic_cast<const qxir::ScaleRelu*>(&layer)) {
      // The rectified output keeps a positive value and scales a negative one, to the nearest
      // integer (the rows use slopes whose products have no halves).
      return Map(layer, [relu](std::int32_t v, std::size_t c) {
        // Both returns must have the same type for the lambda's result to be deduced, hence the
        // cast below. With scale 26 and shift 8, -10 gives -260, which rounds to -1.
        if (v >= 0) return v;
        return static_cast<std::int32_t>(ShiftRight(std::int64_t{v} * At(relu->scales, c), At(relu->shifts, c), true));
      });
    }
    if (const auto* pool = dynamic_cast<const qxir::MaxPoolingLayer*>(&layer)) {
      return Pooling(layer, pool->kernel, pool->stride, pool->padding, true, 0);
    }
    if (const auto* pool = dynamic_cast<const qxir::AvgPoolingLayer*>(&layer)) {
      return Pooling(layer, pool->kernel, pool->stride, pool->padding, false, pool->result_right_shift);
    }
    if (const auto* pool = dynamic_cast<const qxir::GlobalAvgPoolingLayer*>(&layer)) {
      const Tensor& x = *in[0];
      // The kernel covers the full height and width of the input, so a 1 x 1 output sees each
      // element once. The sum is shifted before it is multiplied, unlike the plain average, where
      // that shift is 0.
      return Pooling(layer, {static_cast<std::int32_t>(x.shape[1]), static_cast<std::int32_t>(x.shape[2])}, {1, 1},
                     {0, 0}, false, pool->result_right_shift, pool->sum_right_shift);
    }
    if (const auto* add = dynamic_cast<const qxir::ElementwiseAdd*>(&layer)) {
      return Sum(layer, 1, qxir::EffectiveRoundMode(add->round_mode, add->enable_rounding));
    }
    if (const auto* sub = dynamic_cast<const qxir::ElementwiseSub*>(&layer)) {
      return Sum(layer, -1, qxir::EffectiveRoundMode(sub->round_mode, sub->enable_rounding));
    }
    if (dynamic_cast<const qxir::ConcatLayer*>(&layer) != nullptr) return Concat(layer);
    if (dynamic_cast<const qxir::SplitLayer*>(&layer) != nullptr) return Split(layer);
    if (const auto* pad = dynamic_cast<const qxir::PadLayer*>(&layer)) return Pad(layer, *pad);
    if (const auto* t = dynamic_cast<const qxir::TransposeLayer*>(&layer)) return Transpose(layer, t->perm);
    if (dynamic_cast<const qxir::ViewLayer*>(&layer) != nullptr ||
        dynamic_cast<const qxir::QuantiFlatten*>(&layer) != nullptr) {
      // A reshape keeps the row-major order of the elements and changes nothing but the shape. The
      // values are copied because other layers may still read the input's entry.
      LayerValues v = Input(layer, 0);
      v.shape = out[0]->shape;
      return Store(layer, 0, std::move(v));
    }
    if (const auto* up = dynamic_cast<const qxir::NearestUpsample*>(&layer)) return Upsample(layer, *up);
    if (const auto* s = dynamic_cast<const qxir::SpaceToBatchLayer*>(&layer))
      return SpaceBatch(layer, s->factor, false);
    if (const auto* b = dynamic_cast<const qxir::BatchToSpaceLayer*>(&layer)) return SpaceBatch(layer, b->factor, true);
    if (const auto* r = dynamic_cast<const qxir::ReduceMaxLayer*>(&layer)) return ReduceMax(layer, r->reduce_axis);
    if (const auto* g = dynamic_cast<const qxir::GemmLayer*>(&layer)) return Gemm(layer, *g);
    if (const auto* m = dynamic_cast<const qxir::MeanLayer*>(&layer)) {
      return Mean(layer, static_cast<std::uint32_t>(m->dim));
    }
    if (const auto* dpp = dynamic_cast<const qxir::DetectionPostProcessLayer*>(&layer)) {
      return DetectionPostProcess(layer, dpp->attr);
    }
    ADD_FAILURE() << "no loop for the layer kind " << qxir::LayerTypeName(layer.GetLayerType()) << " of " << layer.name;
  }

 private:
  // The requantisation of a convolution's accumulator, per output channel: the bias shifted left
  // (right when negative) joins the sum, and so does the sum-in, when there is one, times its
  // scale and shifted left (right, rounding down, when negative), cut to 32 bits; with `scaled`,
  // the sum is shifted right, clamped to 16 bits and multiplied; the result is shifted right,
  // rounded half up with `rounding`, and saturated to the output's type.
  struct Requant {
    // Positive values mean a left shift for the bias and the sum-in but a right shift for the
    // output and the accumulator. The lists are read through At, so one entry serves all channels
    // and an empty shift list means 0.
    std::vector<std::int32_t> bias_shift;
    std::vector<std::int32_t> out_shift;
    std::vector<std::int32_t> sumin_shift;
    std::vector<std::int32_t> sumin_scale;
    bool scaled = false;
    std::vector<std::int32_t> accu_shift;
    std::vector<std::int32_t> scale;
    bool rounding = false;
  };

  // The reference points into the map. Inserting into a std::map leaves references to its elements
  // valid, which Split relies on when it stores several outputs while still reading its input.
  const LayerValues& Input(const qxir::Layer& layer, std::size_t i) {
    const auto found = values_.find(layer.input_tensors.at(i).get());
    if (found == values_.end()) {
      ADD_FAILURE() << layer.name << ": input " << i << " has no values";
      // The failure above does not end the function, so something must be returned by reference. A
      // static empty value outlives the call.
      static const LayerValues kNone;
      return kNone;
    }
    return found->second;
  }
  // The two checks report a wrong shape or element count without stopping, and the values are
  // filed either way. The key is the tensor's address, so a consumer has to point to the same
  // Tensor object.
  void Store(const qxir::Layer& layer, std::size_t i, LayerValues v) {
    const Tensor& t = *layer.output_tensors.at(i);
    EXPECT_EQ(v.shape, t.shape) << layer.name;
    EXPECT_EQ(v.data.size(), Count(v.shape)) << layer.name;
    values_[&t] = std::move(v);
  }

  template <class F>
  void Map(const qxir::Layer& layer, F f) {
    LayerValues v = Input(layer, 0);
    // Channels are the innermost dimension, so the flat index modulo the last extent is the
    // channel: in a {1, 2, 2, 3} tensor element 7 belongs to channel 1.
    const std::size_t c = v.shape.back();
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      v.data[i] = Saturate(f(v.data[i], i % c), *layer.output_tensors[0]);
    }
    Store(layer, 0, std::move(v));
  }

  void Convolution(const qxir::Layer& layer, qxir::SpatialPair stride, qxir::SpatialPair pad,
                   qxir::SpatialPair dilation, const Requant& r) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& w = *layer.input_tensors[1];
    const Tensor& o = *layer.output_tensors[0];
    const std::vector<std::int32_t> weights = Constants(w);
    const std::vector<std::int32_t> bias =
        layer.input_tensors[2] ? Constants(*layer.input_tensors[2]) : std::vector<std::int32_t>(w.shape[0], 0);
    const std::uint32_t ih = x.shape[1], iw = x.shape[2], ic = x.shape[3];
    const std::uint32_t k = w.shape[0], kh = w.shape[1], kw = w.shape[2], wc = w.shape[3];
    // The last extent of the weights is the number of input channels one kernel sees, which fixes
    // the grouping. With 8 input channels, 16 kernels and 4 channels per kernel there are 2 groups
    // of 8 kernels, so kernel 9 reads input channels 4 to 7. The input channels must be a multiple
    // of that extent and the kernels a multiple of the groups; an ordinary convolution is the case
    // of one group.
    const std::uint32_t groups = ic / wc;
    const std::uint32_t per_group = k / groups;
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape))};
    const std::uint32_t on = o.shape[0], oh = o.shape[1], ow = o.shape[2];
    const bool has_sumin = layer.input_tensors.size() >= 4 && layer.input_tensors[3] != nullptr;
    const LayerValues* sumin = has_sumin ? &Input(layer, 3) : nullptr;
    if (sumin != nullptr) {
      EXPECT_EQ(sumin->shape, o.shape) << layer.name << ": the sum-in's shape";
    }
    for (std::uint32_t n = 0; n < on; ++n) {
      for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t xw = 0; xw < ow; ++xw) {
          for (std::uint32_t c = 0; c < k; ++c) {
            const std::uint32_t g = c / per_group;
            std::int64_t acc = 0;
            for (std::uint32_t a = 0; a < kh; ++a) {
              // Computed in signed 64 bits so that positions in the leading padding come out
              // negative instead of wrapping: output row 0 with padding 1 starts at row -1.
              // Skipping such a position equals multiplying by a zero pad. Trailing padding needs
              // no parameter, since the output's extents decide how far the window travels.
              const std::int64_t row = std::int64_t{y} * stride.first - pad.first + std::int64_t{a} * dilation.first;
              if (row < 0 || row >= ih) continue;
              for (std::uint32_t b = 0; b < kw; ++b) {
                const std::int64_t col =
                    std::int64_t{xw} * stride.second - pad.second + std::int64_t{b} * dilation.second;
                if (col < 0 || col >= iw) continue;
                for (std::uint32_t i = 0; i < wc; ++i) {
                  const std::int32_t in =
                      x.data[((std::size_t{n} * ih + static_cast<std::size_t>(row)) * iw + col) * ic + g * wc + i];
                  acc += std::int64_t{in} * weights[((std::size_t{c} * kh + a) * kw + b) * wc + i];
                }
              }
            }
            const std::size_t at = ((std::size_t{n} * oh + y) * ow + xw) * k + c;
            // The shift is negated because ShiftRight takes right as positive: a bias of 5 with
            // bias shift 3 adds 40. A bias shifted right is rounded down, whatever the rounding
            // flag says.
            std::int64_t value = acc + ShiftRight(bias.at(c), -At(r.bias_shift, c), false);
            // A sum-in of the wrong shape has already been reported above; the size test keeps the
            // loop from reading past its end.
            if (sumin != nullptr && at < sumin->data.size()) {
              const std::int64_t scale = r.sumin_scale.empty() ? 1 : At(r.sumin_scale, c);
              // The cast wraps to 32 bits and does not saturate. It applies to this addend alone,
              // while the accumulator stays in 64 bits.
              value += static_cast<std::int32_t>(ShiftRight(sumin->data[at] * scale, -At(r.sumin_shift, c), false));
            }
            if (r.scaled) {
              // The order matters, since the clamp falls between the truncating shift and the
              // multiplication. A sum of 100000 with shift 2 and scale 3 gives 25000, then 75000,
              // and an output shift of 10 leaves 73. A sum of 200000 would reach 50000 and be cut
              // to 32767 before scaling.
              value = std::clamp<std::int64_t>(ShiftRight(value, At(r.accu_shift, c), false), -32768, 32767) *
                      At(r.scale, c);
            }
            v.data[at] = Saturate(ShiftRight(value, At(r.out_shift, c), r.rounding), o);
          }
        }
      }
    }
    Store(layer, 0, std::move(v));
  }

  // A max pooling over the window inside the input, or an average: the window's sum (padding
  // counts as 0) shifted right by `sum_shift`, times trunc(2^s / window area) in single
  // precision, shifted right by s = `result_shift`, truncated.
  void Pooling(const qxir::Layer& layer, qxir::SpatialPair kernel, qxir::SpatialPair stride, qxir::SpatialPair pad,
               bool max, std::uint32_t result_shift, std::uint32_t sum_shift = 0) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    const std::uint32_t ih = x.shape[1], iw = x.shape[2], c = x.shape[3];
    const float reciprocal = 1.0f / static_cast<float>(static_cast<std::uint32_t>(kernel.first * kernel.second));
    // Truncation makes the average slightly low: a 3 x 3 window with result shift 10 gets the
    // multiplier 113 (from 113.78), so nine values of 10 give 90 * 113 >> 10 = 9. The area is that
    // of the full kernel, even where the window reaches into the padding.
    const auto multiplier = static_cast<std::int64_t>(reciprocal * std::ldexp(1.0f, static_cast<int>(result_shift)));
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape))};
    for (std::uint32_t y = 0; y < o.shape[1]; ++y) {
      for (std::uint32_t xw = 0; xw < o.shape[2]; ++xw) {
        for (std::uint32_t ch = 0; ch < c; ++ch) {
          // The lowest 64-bit value loses to each element inside the input. A max window lying
          // wholly in the padding keeps it, and Saturate turns it into the output type's minimum.
          std::int64_t acc = max ? std::numeric_limits<std::int64_t>::min() : 0;
          for (std::int32_t a = 0; a < kernel.first; ++a) {
            const std::int64_t row = std::int64_t{y} * stride.first - pad.first + a;
            for (std::int32_t b = 0; b < kernel.second; ++b) {
              const std::int64_t col = std::int64_t{xw} * stride.second - pad.second + b;
              // For an average, a skipped position adds 0 to the sum. For a maximum, it takes no
              // part, so padding cannot beat negative elements.
              if (row < 0 || row >= ih || col < 0 || col >= iw) continue;
              const std::int32_t value = x.data[(static_cast<std::size_t>(row) * iw + col) * c + ch];
              acc = max ? std::max<std::int64_t>(acc, value) : acc + value;
            }
          }
          if (!max)
            acc = ShiftRight(ShiftRight(acc, static_cast<std::int32_t>(sum_shift), false) * multiplier,
                             static_cast<std::int32_t>(result_shift), false);
          v.data[(std::size_t{y} * o.shape[2] + xw) * c + ch] = Saturate(acc, o);
        }
      }
    }
    Store(layer, 0, std::move(v));
  }

  // The sum (or with `sign` -1 the difference) of two operands of one shape: both taken exactly
  // to the finer of their shifts, the result brought to the output's shift by one right shift
  // that rounds as `mode` says, then saturated.
  void Sum(const qxir::Layer& layer, std::int64_t sign, qxir::round_mode_t mode) {
    const LayerValues& a = Input(layer, 0);
    const LayerValues& b = Input(layer, 1);
    const Tensor& o = *layer.output_tensors[0];
    const std::size_t channels = o.shape.back();
    LayerValues v{o.shape, std::vector<std::int32_t>(a.data.size())};
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      const std::size_t c = i % channels;
      const std::int32_t sa = ShiftOf(*layer.input_tensors[0], c);
      const std::int32_t sb = ShiftOf(*layer.input_tensors[1], c);
      // Bringing both operands to the larger shift needs left shifts alone, so no bits are lost
      // before the one rounding step. With shifts 4 and 6, the values 3 and 9 become 12 and 9, and
      // their sum is 21 at shift 6.
      const std::int32_t fine = std::max(sa, sb);
      const std::int64_t exact =
          (std::int64_t{a.data[i]} << (fine - sa)) + sign * (std::int64_t{b.data.at(i)} << (fine - sb));
      const std::int32_t s = fine - ShiftOf(o, c);
      std::int64_t r = exact;
      if (s > 0) {
        // For a sum of 21 going down one bit, ROUND adds 1 and gives 11, CEIL adds 2^1 - 1 and
        // also gives 11, and the remaining modes add nothing and give 10. An output finer than
        // both operands takes the branch below, which is exact until saturation.
        const std::int64_t add = mode == qxir::round_mode_t::ROUND  ? std::int64_t{1} << (s - 1)
                                 : mode == qxir::round_mode_t::CEIL ? (std::int64_t{1} << s) - 1
                                                                    : 0;
        r = (exact + add) >> s;
      } else {
        r = exact << -s;
      }
      v.data[i] = Saturate(r, o);
    }
    Store(layer, 0, std::move(v));
  }

  // The axis along which the shapes of `whole` and `part` differ (the last one when none does).
  static std::size_t JoinAxis(const std::vector<std::uint32_t>& whole, const std::vector<std::uint32_t>& part) {
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (whole[i] != part[i]) return i;
    }
    return whole.size() - 1;
  }
  // Elements before and after `axis`.
  static std::pair<std::size_t, std::size_t> OuterInner(const std::vector<std::uint32_t>& shape, std::size_t axis) {
    std::size_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
    for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    return {outer, inner};
  }

  // For each position before the join axis, every input in turn contributes one contiguous run.
  // Joining {1, 2, 2, 3} and {1, 2, 2, 5} on the last axis alternates runs of 3 and 5, four times
  // over. The inputs must agree in all other extents.
  void Concat(const qxir::Layer& layer) {
    const Tensor& o = *layer.output_tensors[0];
    const std::size_t axis = JoinAxis(o.shape, layer.input_tensors[0]->shape);
    const auto [outer, inner] = OuterInner(o.shape, axis);
    LayerValues v{o.shape, {}};
    for (std::size_t n = 0; n < outer; ++n) {
      for (std::size_t i = 0; i < layer.input_tensors.size(); ++i) {
        const LayerValues& x = Input(layer, i);
        const std::size_t run = x.shape[axis] * inner;
        v.data.insert(v.data.end(), x.data.begin() + n * run, x.data.begin() + (n + 1) * run);
      }
    }
    Store(layer, 0, std::move(v));
  }

  void Split(const qxir::Layer& layer) {
    const LayerValues& x = Input(layer, 0);
    const std::size_t axis = JoinAxis(x.shape, layer.output_tensors[0]->shape);
    const auto [outer, inner] = OuterInner(x.shape, axis);
    // Counts the elements of each outer slice that earlier outputs have taken. Splitting 8
    // channels into 3 and 5 makes the second output start at 3 in every slice. The outputs have to
    // be visited in order for this to hold.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < layer.output_tensors.size(); ++i) {
      const Tensor& o = *layer.output_tensors[i];
      LayerValues v{o.shape, {}};
      const std::size_t run = o.shape[axis] * inner;
      for (std::size_t n = 0; n < outer; ++n) {
        const auto from = x.data.begin() + n * x.shape[axis] * inner + offset;
        v.data.insert(v.data.end(), from, from + run);
      }
      offset += run;
      Store(layer, i, std::move(v));
    }
  }

  void Pad(const qxir::Layer& layer, const qxir::PadLayer& pad) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    // The output starts out full of the pad value and the input elements are then written over it,
    // so trailing padding follows from the output's shape. The pad value is stored without
    // saturation.
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape), pad.constant_value)};
    const std::size_t rank = x.shape.size();
    std::vector<std::size_t> index(rank, 0);
    for (std::size_t i = 0; i < x.data.size(); ++i) {
      std::size_t rest = i, target = 0;
      // Peels the flat index into coordinates from the last dimension back; testing before the
      // decrement lets an unsigned counter reach 0 without wrapping. In shape {2, 3} element 4 is
      // (1, 1). With one leading pad on each axis and output {4, 5} it lands at 2 * 5 + 2 = 12.
      for (std::size_t d = rank; d-- > 0;) {
        index[d] = rest % x.shape[d];
        rest /= x.shape[d];
      }
      for (std::size_t d = 0; d < rank; ++d) target = target * o.shape[d] + index[d] + pad.pad_before.at(d);
      v.data[target] = x.data[i];
    }
    Store(layer, 0, std::move(v));
  }

  // Walks the output and looks up where each element came from. With input {2, 3} and perm {1, 0},
  // output element 1 is (0, 1), its source is (1, 0), and so input element 3 is read. perm must
  // name each dimension once, or some source coordinate stays 0.
  void Transpose(const qxir::Layer& layer, const std::vector<std::uint32_t>& perm) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    const std::size_t rank = x.shape.size();
    LayerValues v{o.shape, std::vector<std::int32_t>(x.data.size())};
    std::vector<std::size_t> index(rank);
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      std::size_t rest = i;
      for (std::size_t d = rank; d-- > 0;) {
        index[d] = rest % o.shape[d];
        rest /= o.shape[d];
      }
      // Output dimension d is input dimension perm[d].
      std::vector<std::size_t> source(rank);
      for (std::size_t d = 0; d < rank; ++d) source[perm[d]] = index[d];
      std::size_t from = 0;
      for (std::size_t d = 0; d < rank; ++d) from = from * x.shape[d] + source[d];
      v.data[i] = x.data[from];
    }
    Store(layer, 0, std::move(v));
  }

  // Space element (n, k fh + r, l fw + s, c) is batch element (n fh fw + r fw + s, k, l, c).
  void SpaceBatch(const qxir::Layer& layer, std::pair<std::uint32_t, std::uint32_t> factor, bool to_space) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    // Naming the two sides lets one index formula serve both directions; `to_space` merely decides
    // which side is read. With factors 2 x 2, element (0, 3, 2) of the space side goes to batch
    // slot 2 at row 1, column 1. The space extents should be multiples of the factors, as nothing
    // is cropped or padded here.
    const std::vector<std::uint32_t>& space = to_space ? o.shape : x.shape;
    const std::vector<std::uint32_t>& batch = to_space ? x.shape : o.shape;
    const std::uint32_t fh = factor.first, fw = factor.second;
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape))};
    for (std::uint32_t n = 0; n < space[0]; ++n) {
      for (std::uint32_t h = 0; h < space[1]; ++h) {
        for (std::uint32_t w = 0; w < space[2]; ++w) {
          for (std::uint32_t c = 0; c < space[3]; ++c) {
            const std::size_t at_space = ((std::size_t{n} * space[1] + h) * space[2] + w) * space[3] + c;
            const std::size_t slot = std::size_t{n} * fh * fw + (h % fh) * fw + w % fw;
            const std::size_t at_batch = ((slot * batch[1] + h / fh) * batch[2] + w / fw) * batch[3] + c;
            if (to_space) {
              v.data[at_space] = x.data[at_batch];
            } else {
              v.data[at_batch] = x.data[at_space];
            }
          }
        }
      }
    }
    Store(layer, 0, std::move(v));
  }

  void Upsample(const qxir::Layer& layer, const qxir::NearestUpsample& up) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    // A deprecated factor that is set takes precedence and applies to both directions; otherwise
    // height and width have their own.
    const std::uint32_t fh =
        up.deprecated_factor != qxir::NearestUpsample::kUnsetFactor ? up.deprecated_factor : up.factor.first;
    const std::uint32_t fw =
        up.deprecated_factor != qxir::NearestUpsample::kUnsetFactor ? up.deprecated_factor : up.factor.second;
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape))};
    const std::uint32_t c = o.shape[3];
    for (std::uint32_t y = 0; y < o.shape[1]; ++y) {
      for (std::uint32_t xw = 0; xw < o.shape[2]; ++xw) {
        for (std::uint32_t ch = 0; ch < c; ++ch) {
          // Integer division repeats each input element: with a factor of 2, output rows 4 and 5
          // both read input row 2. The loops cover one batch.
          v.data[(std::size_t{y} * o.shape[2] + xw) * c + ch] =
              x.data[(std::size_t{y / fh} * x.shape[2] + xw / fw) * c + ch];
        }
      }
    }
    Store(layer, 0, std::move(v));
  }

  void ReduceMax(const qxir::Layer& layer, std::uint32_t axis) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    const auto [outer, inner] = OuterInner(x.shape, axis);
    // The size is built from the extents around the axis, so it fits an output that keeps the axis
    // as 1 as well as one that drops it. The starting minimum gives way to any element.
    LayerValues v{o.shape, std::vector<std::int32_t>(outer * inner, std::numeric_limits<std::int32_t>::min())};
    for (std::size_t n = 0; n < outer; ++n) {
      for (std::size_t a = 0; a < x.shape[axis]; ++a) {
        for (std::size_t i = 0; i < inner; ++i) {
          std::int32_t& best = v.data[n * inner + i];
          best = std::max(best, x.data[(n * x.shape[axis] + a) * inner + i]);
        }
      }
    }
    Store(layer, 0, std::move(v));
  }

  // The mean over `axis`, rounded toward minus infinity.
  void Mean(const qxir::Layer& layer, std::uint32_t axis) {
    const LayerValues& x = Input(layer, 0);
    const Tensor& o = *layer.output_tensors[0];
    const auto [outer, inner] = OuterInner(x.shape, axis);
    const std::int64_t count = x.shape[axis];
    LayerValues v{o.shape, std::vector<std::int32_t>(outer * inner)};
    for (std::size_t n = 0; n < outer; ++n) {
      for (std::size_t i = 0; i < inner; ++i) {
        std::int64_t sum = 0;
        for (std::size_t a = 0; a < x.shape[axis]; ++a) sum += x.data[(n * x.shape[axis] + a) * inner + i];
        const std::int64_t q = sum / count;
        // C++ division truncates toward zero, so a negative inexact mean needs one taken off: a
        // sum of -7 over 2 gives -3, and since -6 > -7 the result is -4. The axis must not have
        // extent 0.
        v.data[n * inner + i] = static_cast<std::int32_t>(q * count > sum ? q - 1 : q);
      }
    }
    Store(layer, 0, std::move(v));
  }

  // A x B over the last two dimensions (rows along the second last), A or B given transposed by
  // their flags, B a feature or a constant; the product's shift (A's first shift and B's shift of
  // the column) is taken back to the output's, rounding half up, and saturated.
  void Gemm(const qxir::Layer& layer, const qxir::GemmLayer& g) {
    const LayerValues& a = Input(layer, 0);
    const Tensor& bt = *layer.input_tensors.at(1);
    // A tensor with data of its own is a constant; without any, B is a feature and its values come
    // from the map.
    const LayerValues b = bt.data.empty() ? Input(layer, 1) : LayerValues{bt.shape, Constants(bt)};
    const Tensor& o = *layer.output_tensors[0];
    const auto last = [](const LayerValues& v, std::size_t i) { return v.shape[v.shape.size() - 1 - i]; };
    // The product is m x k times k x n, with the extents read from the end of each shape and
    // swapped for a transposed operand. The accessors below index as if there were a single
    // matrix, so leading dimensions do not enter the calculation.
    const std::uint32_t m = g.is_transa_ ? last(a, 0) : last(a, 1);
    const std::uint32_t k = g.is_transa_ ? last(a, 1) : last(a, 0);
    const std::uint32_t n = g.is_transb_ ? last(b, 1) : last(b, 0);
    const auto at_a = [&](std::uint32_t r, std::uint32_t i) {
      return g.is_transa_ ? a.data[i * m + r] : a.data[r * k + i];
    };
    const auto at_b = [&](std::uint32_t i, std::uint32_t c) {
      return g.is_transb_ ? b.data[c * k + i] : b.data[i * n + c];
    };
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape))};
    for (std::uint32_t r = 0; r < m; ++r) {
      for (std::uint32_t c = 0; c < n; ++c) {
        std::int64_t acc = 0;
        for (std::uint32_t i = 0; i < k; ++i) acc += std::int64_t{at_a(r, i)} * at_b(i, c);
        // A has one shift for the whole tensor, while B and the output may differ by column.
        // Shifts 5, 7 and 4 give a right shift of 8; a negative total shifts left.
        const std::int32_t shift = ShiftOf(*layer.input_tensors[0], 0) + ShiftOf(bt, c) - ShiftOf(o, c);
        v.data[std::size_t{r} * n + c] = Saturate(ShiftRight(acc, shift, true), o);
      }
    }
    Store(layer, 0, std::move(v));
  }

  // The boxes of a detection post-process of a fixed image size, each feature map walked as one
  // tile (maps of at most 64 x 64): per anchor, row and column the best class (the first of equal
  // scores) against its threshold, the box decoded from the anchor's deltas in quarter pixels,
  // the candidates ordered by score (equal scores in walking order) and suppressed per class; the
  // output holds the first boxes, the fill value after them.
  void DetectionPostProcess(const qxir::Layer& layer, const DetectionPostProcessAttr& a) {
    // The last three inputs are not feature maps. The first of them holds the anchors and the
    // second the table of exponentials; the third is not read here.
    const std::size_t features = layer.input_tensors.size() - 3;
    const std::vector<std::int32_t> anchors = Constants(*layer.input_tensors[features]);
    const std::vector<std::int32_t> exp = Constants(*layer.input_tensors[features + 1]);
    const std::int32_t s = ShiftOf(*layer.input_tensors[features + 1], 0);
    const std::int32_t p = a.score_shift;
    // Box coordinates count quarter pixels, so one pixel is 4 units. This is also the 4 added to
    // widths and heights further down.
    constexpr std::int64_t d = 4;
    if (!a.image_size_fixed || exp.size() != 256) ADD_FAILURE() << layer.name << ": no loop for this form";
    // Thresholds for single classes, keyed by the class number after the feature map's offset is
    // added. A class without an entry falls back to the common box threshold.
    std::map<std::int32_t, std::int32_t> class_threshold;
    for (std::size_t i = 0; i < a.class_threshold_indexes.size(); ++i) {
      class_threshold[a.class_threshold_indexes[i]] = a.class_threshold_values.at(i);
    }
    struct Candidate {
      std::int64_t box[4];
      std::int32_t score, cls;
    };
    std::vector<Candidate> candidates;
    for (std::size_t b = 0; b < features; ++b) {
      const LayerValues& x = Input(layer, b);
      const std::uint32_t H = x.shape[1], W = x.shape[2], C = x.shape[3];
      const std::int32_t A = a.num_anchors.at(b), K = a.class_num_list.at(b);
      if (H > 64 || W > 64) ADD_FAILURE() << layer.name << ": a map of more than one tile";
      for (std::int32_t anchor = 0; anchor < A; ++anchor) {
        // The start address counts anchors, not integers, and each anchor takes four: height,
        // width, centre y and centre x.
        const std::size_t at = 4 * static_cast<std::size_t>(a.anchor_start_addr.at(b) + anchor);
        const std::int64_t ah = anchors.at(at), aw = anchors.at(at + 1), ay = anchors.at(at + 2),
                           ax = anchors.at(at + 3);
        for (std::uint32_t r = 0; r < H; ++r) {
          for (std::uint32_t c = 0; c < W; ++c) {
            // An anchor's channels lie together: deltas for x, y, width and height, then its K
            // class scores.
            const std::int32_t* ch = &x.data[(std::size_t{r} * W + c) * C + static_cast<std::size_t>(anchor) * (4 + K)];
            std::int32_t best = std::numeric_limits<std::int32_t>::min(), best_class = -1;
            for (std::int32_t k = 0; k < K; ++k) {
              if (ch[4 + k] > best) best = ch[4 + k], best_class = k;
            }
            const std::int32_t cls = best_class + a.class_offset_list.at(b);
            const auto own = class_threshold.find(cls);
            if (best < (own != class_threshold.end() ? own->second : a.box_filter_threshold)) continue;
            const std::int64_t yc = ay + a.feature_stride_h.at(b) * d * r;
            const std::int64_t xc = ax + a.feature_stride_w.at(b) * d * c;
            // The centre is kept with s extra fraction bits. With p = 4, s = 2, a delta of 8,
            // anchor width 40 and cell centre 100, it is (320 + 1600) << 2 >> 4 = 480, which is
            // 120 quarter pixels.
            const std::int64_t X = ((ch[0] * aw + (std::int64_t{1} << p) * xc) << s) >> p;
            const std::int64_t Y = ((ch[1] * ah + (std::int64_t{1} << p) * yc) << s) >> p;
            // One pixel is taken off the size because both corners belong to the box. With s = 2,
            // a table value of 4 and anchor width 40, the half width is (160 - 16) >> 1 = 72. A
            // centre of 480 then gives corners 102 and 138, and 138 - 102 + 4 is 40 again. The 128
            // moves a signed 8-bit delta onto the table's 256 entries.
            const std::int64_t half_w = (exp.at(ch[2] + 128) * aw - (d << s)) >> 1;
            const std::int64_t half_h = (exp.at(ch[3] + 128) * ah - (d << s)) >> 1;
            Candidate k{{(X - half_w) >> s, (Y - half_h) >> s, (X + half_w) >> s, (Y + half_h) >> s}, best, cls};
            for (int i = 0; i < 4; ++i) {
              if (a.use_clipping_list.at(b) != 0) {
                // Even entries of the box are x and odd ones y. An image 320 wide has its last
                // pixel at 319 * 4 = 1276.
                const std::int64_t limit = ((i % 2 == 0 ? a.image_w : a.image_h) - 1) * d;
                k.box[i] = std::max<std::int64_t>(std::min(k.box[i], limit), 0);
              } else {
                k.box[i] = std::clamp<std::int64_t>(k.box[i], -32768, 32764);
              }
            }
            if (k.box[0] <= k.box[2] && k.box[1] <= k.box[3]) candidates.push_back(k);
          }
        }
      }
    }
    if (candidates.size() > 4095) ADD_FAILURE() << layer.name << ": more candidates than the list holds";
    std::vector<Candidate> kept;
    if (a.skip_nms) {
      // Without suppression the boxes also stay unsorted, in walking order.
      kept = candidates;
    } else {
      // The sort must be stable to keep equal scores in walking order. Descending scores also mean
      // that the score difference tested below is never negative.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& l, const Candidate& r) { return l.score > r.score; });
      const auto area = [](const Candidate& k) { return (k.box[2] - k.box[0] + 4) * (k.box[3] - k.box[1] + 4); };
      std::vector<bool> suppressed(candidates.size(), false);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A suppressed box is neither kept nor allowed to suppress others, so each decision
        // depends on the boxes kept before it.
        if (suppressed[i]) continue;
        const Candidate& k = candidates[i];
        kept.push_back(k);
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
          const Candidate& o = candidates[j];
          if (suppressed[j] || o.cls != k.cls) continue;
          const std::int64_t left = std::max(k.box[0], o.box[0]), right = std::min(k.box[2], o.box[2]);
          const std::int64_t top = std::max(k.box[1], o.box[1]), bottom = std::min(k.box[3], o.box[3]);
          if (left > right || top > bottom) continue;
          const std::int64_t inter = (right - left + 4) * (bottom - top + 4);
          // Compares intersection over union with the threshold in 256ths, multiplied out to avoid
          // a division. For two areas of 400 and a threshold of 128, an intersection of 300 gives
          // 76800 against 64000 and suppresses, while 200 gives 51200 against 76800 and does not.
          // The kept box must also lead by at least the margin, so a positive margin lets close
          // scores stand side by side.
          if (inter * 256 >= (area(k) + area(o) - inter) * a.nms_threshold && k.score - o.score >= a.nms_margin) {
            suppressed[j] = true;
          }
        }
      }
    }
    const Tensor& o = *layer.output_tensors[0];
    LayerValues v{o.shape, std::vector<std::int32_t>(Count(o.shape), a.padding_value)};
    // Boxes beyond the output's second extent are dropped, which are the lowest scores when the
    // list was sorted. Each row has six values: four corners, score and class.
    const std::size_t rows = std::min<std::size_t>(kept.size(), o.shape.at(1));
    for (std::size_t k = 0; k < rows; ++k) {
      for (int i = 0; i < 4; ++i) v.data[6 * k + i] = static_cast<std::int32_t>(kept[k].box[i]);
      v.data[6 * k + 4] = kept[k].score;
      v.data[6 * k + 5] = kept[k].cls;
    }
    Store(layer, 0, std::move(v));
  }

  // The caller's map, holding both the operands and the results; it must outlive the evaluator.
  TensorValues& values_;
};

}  // namespace

void EvaluateLayers(const std::vector<std::shared_ptr<qxir::Layer>>& layers, TensorValues& values) {
  Evaluator evaluator(values);
  for (const auto& layer : layers) evaluator.Run(*layer);
}

}  // namespace qxdk
