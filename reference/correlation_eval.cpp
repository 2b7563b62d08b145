// The evaluators of the correlation kinds: CORRELATION and SCORRELATION compare a patch of the first
// feature with the patch of the second one moved by each displacement of a square window, one
// output channel per displacement, and average the comparisons over the patch and the channels.
//
// Geometry. Both inputs are read padded by pad_size zeros on each side. With r = max_displacement
// / stride2 the window holds the (2r + 1)^2 displacements (dy, dx) = ((i / (2r + 1)) - r,
// (i % (2r + 1)) - r) x stride2, output channel i taking the i-th. The patch of output position (y,
// x) has its top left corner at (y x stride1 + max_displacement, x x stride1 + max_displacement) of
// the padded first input and covers kernel_size x kernel_size positions; the second input is read
// at the same positions moved by the displacement. A comparison is the product of the two values
// (is_multiply) or the absolute value of their difference.
//
// Arithmetic. The average is taken in integers in three steps, each a right shift that rounds
// down, the first two saturating to 16 bits:
//   1. per position of the patch, the sum of the comparisons over the channels, shifted right by
//      the intermediate shift;
//   2. for a kernel above 1, the sum of step 1 over the kernel_size x kernel_size patch, shifted
//      right by the window shift;
//   3. that times a 16-bit factor, shifted right by the factor's shift plus the shift of the
//      16-bit average less the output's shift of the channel, saturated to the output type.
// CORRELATION: with A = the sum of the first shifts of the two inputs for products (the larger of
// them for differences), S = channels x kernel_size^2 and L(v) = floor(log2(v)), the intermediate
// shift is L(channels), the window shift L(S) - L(channels), the 16-bit average carries the shift
// A - L(S), and the factor is 2^i / S rounded half up for the largest i (up to 63) that keeps it
// within 32767, with shift i; step 3 rounds down.
// SCORRELATION takes its shifts and factor from its record: the intermediate shift is the channel's
// accu_right_shift for a kernel of 1 and inter_right_shift otherwise, the window shift the
// accu_right_shift of the channel, the 16-bit average carries the shift 0, the factor is the
// channel's output_scale cut to 16 bits with the channel's output_right_shift; step 3 rounds half
// up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qxir/conv_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

struct Window {
  std::int64_t kernel = 1;
  std::int64_t max_displacement = 0;
  std::int64_t stride1 = 1;
  std::int64_t stride2 = 1;
  std::int64_t pad = 0;
  bool multiply = true;
};

// The shifts and factor of one output channel.
struct ChannelAverage {
  int inter_shift = 0;
  int window_shift = 0;
  std::int64_t factor = 1;
  int final_shift = 0;            ///< factor shift + shift of the 16-bit average - output shift
  bool rounding_half_up = false;  ///< of step 3
};

int FloorLog2(std::uint64_t v) {
  int r = 0;
  while (v >>= 1) ++r;
  return r;
}

std::int64_t Clamp16(std::int64_t v) { return std::clamp<std::int64_t>(v, -32768, 32767); }

template <class Layer>
Window WindowOf(const Layer& layer, const LayerValues& values) {
  if (layer.kernel_size == 0) values.Fail("kernel_size must be above 0");
  if (layer.stride1 == 0) values.Fail("stride1 must be above 0");
  if (layer.stride2 == 0) values.Fail("stride2 must be above 0");
  return {layer.kernel_size, layer.max_displacement, layer.stride1, layer.stride2, layer.pad_size, layer.is_multiply};
}

// The two features and the output, checked against the window: inputs of one 4-D shape, the output
// of the shape the window gives them.
struct Operands {
  const qxir::Tensor* a = nullptr;
  const qxir::Tensor* b = nullptr;
  qxir::Tensor* out = nullptr;
};

Operands CheckedOperands(LayerValues& values, const Window& w) {
  if (values.InputCount() != 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 2 and 1");
  }
  Operands ops{&values.Input(0), &values.Input(1), &values.Output(0)};
  RequireIntegerTensor(values, *ops.a, "input");
  RequireIntegerTensor(values, *ops.b, "input");
  RequireIntegerTensor(values, *ops.out, "output");
  if (ops.a->shape.size() != 4 || ops.a->shape != ops.b->shape) {
    values.Fail("inputs must be 4-dimensional and of one shape");
  }
  const std::int64_t border = w.pad - w.max_displacement - (w.kernel - 1) / 2;
  const std::int64_t h = ops.a->shape[1] + 2 * border;
  const std::int64_t wd = ops.a->shape[2] + 2 * border;
  const std::int64_t side = 2 * (w.max_displacement / w.stride2) + 1;
  if (h < w.stride1 || wd < w.stride1) values.Fail("the inputs are too small for the displacement window");
  const std::vector<std::uint32_t> want = {ops.a->shape[0], static_cast<std::uint32_t>(h / w.stride1),
                                           static_cast<std::uint32_t>(wd / w.stride1),
                                           static_cast<std::uint32_t>(side * side)};
  if (ops.out->shape != want) values.Fail("output is not of the shape the displacement window gives the inputs");
  return ops;
}

void Correlate(const Window& w, const Operands& ops, const std::vector<ChannelAverage>& averages) {
  const qxir::Tensor& a = *ops.a;
  const qxir::Tensor& b = *ops.b;
  qxir::Tensor& out = *ops.out;
  const std::int64_t h = a.shape[1], wd = a.shape[2], channels = a.shape[3];
  const std::int64_t r = w.max_displacement / w.stride2;
  const std::int64_t side = 2 * r + 1;
  // A value of the padded input at padded position (y, x).
  auto padded = [&](const qxir::Tensor& t, std::uint32_t n, std::int64_t y, std::int64_t x, std::int64_t c) {
    y -= w.pad;
    x -= w.pad;
    if (y < 0 || x < 0 || y >= h || x >= wd) return std::int64_t{0};
    return GetInt(
        t, Index4(t.shape, n, static_cast<std::size_t>(y), static_cast<std::size_t>(x), static_cast<std::size_t>(c)));
  };
  for (std::uint32_t n = 0; n < out.shape[0]; ++n) {
    for (std::uint32_t oy = 0; oy < out.shape[1]; ++oy) {
      for (std::uint32_t ox = 0; ox < out.shape[2]; ++ox) {
        for (std::uint32_t i = 0; i < out.shape[3]; ++i) {
          const ChannelAverage& avg = averages[i];
          const std::int64_t dy = (i / side - r) * w.stride2;
          const std::int64_t dx = (i % side - r) * w.stride2;
          std::int64_t window = 0;
          for (std::int64_t ky = 0; ky < w.kernel; ++ky) {
            for (std::int64_t kx = 0; kx < w.kernel; ++kx) {
              const std::int64_t y = oy * w.stride1 + w.max_displacement + ky;
              const std::int64_t x = ox * w.stride1 + w.max_displacement + kx;
              std::int64_t sum = 0;
              for (std::int64_t c = 0; c < channels; ++c) {
                const std::int64_t p = padded(a, n, y, x, c);
                const std::int64_t q = padded(b, n, y + dy, x + dx, c);
                sum += w.multiply ? p * q : std::llabs(p - q);
              }
              window += Clamp16(ShiftRound(sum, avg.inter_shift, Rounding::kFloor));
            }
          }
          if (w.kernel > 1) window = Clamp16(ShiftRound(window, avg.window_shift, Rounding::kFloor));
          const Rounding rounding = avg.rounding_half_up ? Rounding::kHalfUp : Rounding::kFloor;
          const std::int64_t v = ShiftRound(window * avg.factor, avg.final_shift, rounding);
          SetInt(out, Index4(out.shape, n, oy, ox, i), Saturate(v, out.element_type));
        }
      }
    }
  }
}

}  // namespace

void EvaluateCorrelation(const qxir::Layer& layer, LayerValues& values) {
  const auto& corr = static_cast<const qxir::Correlation&>(layer);
  const Window w = WindowOf(corr, values);
  const Operands ops = CheckedOperands(values, w);
  const int sa = TensorShift(values, *ops.a, 0);
  const int sb = TensorShift(values, *ops.b, 0);
  const int combined = w.multiply ? sa + sb : std::max(sa, sb);
  const std::uint64_t channels = ops.a->shape[3];
  const std::uint64_t s = channels * static_cast<std::uint64_t>(w.kernel * w.kernel);
  // 2^i / S rounded half up, for the largest i whose value still fits 16 bits.
  std::int64_t factor = 0;
  int factor_shift = 0;
  for (int i = 0; i <= 63; ++i) {
    const std::uint64_t v = ((std::uint64_t{1} << i) + s / 2) / s;
    if (v > 32767) break;
    factor = static_cast<std::int64_t>(v);
    factor_shift = i;
  }
  const int average_shift = combined - FloorLog2(s);
  std::vector<ChannelAverage> averages(ops.out->shape[3]);
  for (std::size_t i = 0; i < averages.size(); ++i) {
    ChannelAverage& avg = averages[i];
    avg.inter_shift = FloorLog2(channels);
    avg.window_shift = FloorLog2(s) - FloorLog2(channels);
    avg.factor = factor;
    avg.final_shift = factor_shift + average_shift - TensorShift(values, *ops.out, i);
  }
  Correlate(w, ops, averages);
}

void EvaluateSCorrelation(const qxir::Layer& layer, LayerValues& values) {
  const auto& corr = static_cast<const qxir::SCorrelation&>(layer);
  const Window w = WindowOf(corr, values);
  const Operands ops = CheckedOperands(values, w);
  const std::size_t out_channels = ops.out->shape[3];
  if (corr.accu_right_shift.empty()) values.Fail("accu_right_shift is empty");
  if (corr.output_scale.empty()) values.Fail("output_scale is empty");
  if (corr.output_right_shift.empty()) values.Fail("output_right_shift is empty");
  std::vector<ChannelAverage> averages(out_channels);
  for (std::size_t i = 0; i < out_channels; ++i) {
    ChannelAverage& avg = averages[i];
    const int accu = static_cast<int>(PerChannel(values, corr.accu_right_shift, i, out_channels, "accu_right_shift"));
    avg.inter_shift = w.kernel == 1 ? accu : static_cast<int>(corr.inter_right_shift);
    avg.window_shift = accu;
    avg.factor = static_cast<std::int16_t>(PerChannel(values, corr.output_scale, i, out_channels, "output_scale"));
    avg.final_shift =
        static_cast<int>(PerChannel(values, corr.output_right_shift, i, out_channels, "output_right_shift")) -
        TensorShift(values, *ops.out, i);
    avg.rounding_half_up = true;
  }
  Correlate(w, ops, averages);
}

}  // namespace qxdk::reference
