// The evaluators of the element-wise and activation kinds: arithmetic on quantised operands, the
// scale-quantised forms, minimum and maximum, absolute value, bit operations, comparisons, shifts,
// the ReLU family, clamping and rescaling.
//
// Operands broadcast against the output as the element-wise unit repeats them (shapes aligned at
// the innermost axis, an extent of 1 repeated). A tensor's shift s means that its integers are its
// real values times 2^s. Results are held in the output element type's range (the element-wise
// unit's saturated output) unless a layer says otherwise.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "qxir/elementwise_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

// One operand read for every element of the output.
class Operand {
 public:
  Operand(const LayerValues& values, std::size_t slot, const std::vector<std::uint32_t>& out_shape)
      : values_(values), tensor_(values.Input(slot)), at_(BroadcastIndices(values, out_shape, tensor_)) {
    RequireIntegerTensor(values, tensor_, "input");
  }

  const qxir::Tensor& tensor() const { return tensor_; }
  std::int64_t Value(std::size_t i) const { return GetInt(tensor_, at_[i]); }
  // The operand's own channel coordinate at output element i.
  std::size_t Channel(std::size_t i) const { return at_[i] % InnerExtent(tensor_.shape); }
  int Shift(std::size_t i) const { return TensorShift(values_, tensor_, Channel(i)); }

 private:
  const LayerValues& values_;
  const qxir::Tensor& tensor_;
  std::vector<std::size_t> at_;
};

// The output every evaluator here fills: one integer output, of the element count its shape gives.
qxir::Tensor& IntegerOutput(LayerValues& values) {
  if (values.OutputCount() != 1) values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, needs 1");
  qxir::Tensor& out = values.Output(0);
  RequireIntegerTensor(values, out, "output");
  return out;
}

void RequireInputCount(const LayerValues& values, std::size_t fewest, std::size_t most) {
  const std::size_t count = values.InputCount();
  if (count < fewest || count > most) {
    const std::string wanted = fewest == most     ? std::to_string(fewest)
                               : most == SIZE_MAX ? "at least " + std::to_string(fewest)
                                                  : std::to_string(fewest) + " to " + std::to_string(most);
    values.Fail("has " + std::to_string(count) + " inputs, needs " + wanted);
  }
}

void StoreSaturated(qxir::Tensor& out, std::size_t i, std::int64_t value) {
  SetInt(out, i, Saturate(value, out.element_type));
}

// The output channel of output element i.
std::size_t OutChannel(const qxir::Tensor& out, std::size_t i) { return i % InnerExtent(out.shape); }

// The shift a rectifying layer passes its values through: the input's and the output's must be
// the same, channel by channel, as the layer copies integers and clips them.
void RequireSameShifts(const LayerValues& values, const Operand& in, const qxir::Tensor& out) {
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const int in_shift = in.Shift(i);
    const int out_shift = TensorShift(values, out, OutChannel(out, i));
    if (in_shift != out_shift) {
      values.Fail("input shift " + std::to_string(in_shift) + " and output shift " + std::to_string(out_shift) +
                  " differ in channel " + std::to_string(OutChannel(out, i)) +
                  "; the layer passes its integers through unscaled");
    }
  }
}

// A shift difference between tensors, refused beyond what a 64-bit intermediate can align.
int ShiftDifference(const LayerValues& values, int from, int to) {
  const int d = from - to;
  if (d > 40 || d < -40) {
    values.Fail("shifts " + std::to_string(from) + " and " + std::to_string(to) + " are too far apart to align");
  }
  return d;
}

// The upper bound of a plain ReLU: the largest value of its input type (the conversion gives
// int8 127 and int16 32767 and defines no other). A ReLU that alone reads a convolution's 32-bit
// output is that convolution's rectifier, which keeps every value from 0 up.
std::int64_t ReluBound(const LayerValues& values, const qxir::Tensor& in) {
  if (in.element_type == qxir::Tensor::INT8) return 127;
  if (in.element_type == qxir::Tensor::INT16) return 32767;
  if (in.element_type == qxir::Tensor::INT32 && values.SoleReaderOfConvolutionOutput(0))
    return std::numeric_limits<std::int32_t>::max();
  values.Fail("input " + in.name + " has element type " + qxir::ElementTypeName(in.element_type) +
              "; a ReLU bound is defined for int8 and int16");
}

template <class Layer>
Rounding RoundingOfLayer(const LayerValues& values, const Layer& layer) {
  return RoundingOf(values, layer.round_mode, layer.enable_rounding);
}

// Two operands combined element by element: f(a, b) with both read as integers.
template <class F>
void RawBinary(LayerValues& values, F f) {
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) StoreSaturated(out, i, f(a.Value(i), b.Value(i)));
}

// The sum or difference of two operands computed at the finer of their shifts, so that no bit of
// either is lost, and brought to the output's shift by one rounding shift.
void AlignedSum(LayerValues& values, int sign, Rounding rounding) {
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const int sa = a.Shift(i);
    const int sb = b.Shift(i);
    const int fine = sa > sb ? sa : sb;
    const std::int64_t sum = ShiftRound(a.Value(i), -ShiftDifference(values, fine, sa), Rounding::kFloor) +
                             sign * ShiftRound(b.Value(i), -ShiftDifference(values, fine, sb), Rounding::kFloor);
    const int so = TensorShift(values, out, OutChannel(out, i));
    StoreSaturated(out, i, ShiftRound(sum, ShiftDifference(values, fine, so), rounding));
  }
}

}  // namespace

void EvaluateRelu(const qxir::Layer& /*layer*/, LayerValues& values) {
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  RequireSameShifts(values, in, out);
  const std::int64_t bound = ReluBound(values, in.tensor());
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::int64_t v = in.Value(i);
    StoreSaturated(out, i, v < 0 ? 0 : v > bound ? bound : v);
  }
}

void EvaluateReluX(const qxir::Layer& layer, LayerValues& values) {
  const auto& relu = static_cast<const qxir::ReluX&>(layer);
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  RequireSameShifts(values, in, out);
  // The bound x is in the output's units; a bound beyond the input's range is a plain ReLU.
  const std::int64_t type_bound = MaxValue(in.tensor().element_type);
  const std::int64_t bound = relu.x < type_bound ? static_cast<std::int64_t>(relu.x) : type_bound;
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::int64_t v = in.Value(i);
    StoreSaturated(out, i, v < 0 ? 0 : v > bound ? bound : v);
  }
}

void EvaluateScaleRelu(const qxir::Layer& layer, LayerValues& values) {
  const auto& relu = static_cast<const qxir::ScaleRelu&>(layer);
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  RequireSameShifts(values, in, out);
  // y = x for x >= 0, and x * k / 2^s rounded half up for x < 0, k and s per channel.
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::int64_t v = in.Value(i);
    if (v >= 0) {
      StoreSaturated(out, i, v);
      continue;
    }
    const std::size_t c = OutChannel(out, i);
    const std::size_t channels = InnerExtent(out.shape);
    const std::int64_t k = PerChannel(values, relu.scales, c, channels, "scales");
    const std::int64_t s = PerChannel(values, relu.shifts, c, channels, "shifts");
    if (s < 0) values.Fail("shifts holds " + std::to_string(s) + " for channel " + std::to_string(c) + ", below 0");
    StoreSaturated(out, i, ShiftRound(v * k, static_cast<int>(s), Rounding::kHalfUp));
  }
}

void EvaluateSPRelu(const qxir::Layer& layer, LayerValues& values) {
  const auto& relu = static_cast<const qxir::SPRelu&>(layer);
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand x(values, 0, out.shape);
  const Operand slope(values, 1, out.shape);
  // The scales carry the whole requantisation: the positive part and the rescaled negative part
  // are added as they are, which means an output shift of 0.
  for (std::size_t c = 0; c < InnerExtent(out.shape); ++c) {
    if (TensorShift(values, out, c) != 0) {
      values.Fail("output " + out.name + " has shift " + std::to_string(TensorShift(values, out, c)) +
                  "; the scales of the layer define its values at shift 0");
    }
  }
  const qxir::Tensor::element_type_t type = x.tensor().element_type;
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = OutChannel(out, i);
    const std::size_t channels = InnerExtent(out.shape);
    const std::int64_t v = x.Value(i);
    const std::int64_t positive = v > 0 ? v : 0;
    const std::int64_t negative = v < 0 ? v : 0;
    // Positive part: rescaled with rounding half up into the input's type.
    const std::int64_t rp = Saturate(
        ShiftRound(positive * PerChannel(values, relu.positive_scale, c, channels, "positive_scale"),
                   static_cast<int>(PerChannel(values, relu.positive_right_shift, c, channels, "positive_right_shift")),
                   Rounding::kHalfUp),
        type);
    // Negative part: times the slope, shifted down by accu_right_shift and the slope's own shift
    // into a 16-bit product, then rescaled with rounding half up.
    const int product_shift =
        static_cast<int>(PerChannel(values, relu.accu_right_shift, c, channels, "accu_right_shift")) + slope.Shift(i);
    const std::int64_t product =
        Saturate(ShiftRound(negative * slope.Value(i), product_shift, Rounding::kFloor), qxir::Tensor::INT16);
    const std::int64_t rn = Saturate(
        ShiftRound(product * PerChannel(values, relu.negative_scale, c, channels, "negative_scale"),
                   static_cast<int>(PerChannel(values, relu.negative_right_shift, c, channels, "negative_right_shift")),
                   Rounding::kHalfUp),
        type);
    StoreSaturated(out, i, rp + rn);
  }
}

void EvaluateClamp(const qxir::Layer& layer, LayerValues& values) {
  const auto& clamp = static_cast<const qxir::ClampLayer&>(layer);
  if (values.InputCount() != 1 && values.InputCount() != 3) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs, needs 1 or 3");
  }
  qxir::Tensor& out = IntegerOutput(values);
  const Operand x(values, 0, out.shape);
  if (values.InputCount() == 3) {
    // Bounds given as tensors: min(upper, max(x, lower)).
    const Operand lower(values, 1, out.shape);
    const Operand upper(values, 2, out.shape);
    for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
      const std::int64_t low = x.Value(i) > lower.Value(i) ? x.Value(i) : lower.Value(i);
      StoreSaturated(out, i, low < upper.Value(i) ? low : upper.Value(i));
    }
    return;
  }
  // 2147483647 marks an absent bound; a bound is held in the input type's range.
  constexpr std::int32_t kAbsent = 2147483647;
  const qxir::Tensor::element_type_t type = x.tensor().element_type;
  const bool has_min = clamp.min_ != kAbsent;
  const bool has_max = clamp.max_ != kAbsent;
  const std::int64_t low = Saturate(clamp.min_, type);
  const std::int64_t high = Saturate(clamp.max_, type);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    std::int64_t v = x.Value(i);
    if (has_min && v < low) v = low;
    if (has_max && v > high) v = high;
    StoreSaturated(out, i, v);
  }
}

void EvaluateElementwiseAdd(const qxir::Layer& layer, LayerValues& values) {
  const auto& add = static_cast<const qxir::ElementwiseAdd&>(layer);
  const Rounding rounding = RoundingOfLayer(values, add);
  if (values.InputCount() != 5) {
    RequireInputCount(values, 2, 2);
    AlignedSum(values, 1, rounding);
    return;
  }
  // The five-input form: p * s + (q shifted right by r1), shifted right by r2 with the layer's
  // rounding; the five inputs are read as plain integers.
  qxir::Tensor& out = IntegerOutput(values);
  const Operand p(values, 0, out.shape);
  const Operand q(values, 1, out.shape);
  const Operand s(values, 2, out.shape);
  const Operand r1(values, 3, out.shape);
  const Operand r2(values, 4, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::int64_t sum =
        p.Value(i) * s.Value(i) + ShiftRound(q.Value(i), static_cast<int>(r1.Value(i)), Rounding::kFloor);
    StoreSaturated(out, i, ShiftRound(sum, static_cast<int>(r2.Value(i)), rounding));
  }
}

void EvaluateElementwiseSub(const qxir::Layer& layer, LayerValues& values) {
  const auto& sub = static_cast<const qxir::ElementwiseSub&>(layer);
  const Rounding rounding = RoundingOfLayer(values, sub);
  RequireInputCount(values, 2, 2);
  AlignedSum(values, -1, rounding);
}

void EvaluateElementwiseMul(const qxir::Layer& layer, LayerValues& values) {
  const auto& mul = static_cast<const qxir::ElementwiseMul&>(layer);
  const Rounding rounding = RoundingOfLayer(values, mul);
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  // The product has the sum of the operand shifts; one rounding shift brings it to the output's.
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const int shift = ShiftDifference(values, a.Shift(i) + b.Shift(i), TensorShift(values, out, OutChannel(out, i)));
    StoreSaturated(out, i, ShiftRound(a.Value(i) * b.Value(i), shift, rounding));
  }
}

namespace {

// n / d rounded as `rounding` says (d > 0).
std::int64_t RoundedQuotient(std::int64_t n, std::int64_t d, Rounding rounding) {
  std::int64_t q = n / d;
  const std::int64_t r = n % d;
  if (r < 0) --q;  // q is now the floor, with remainder r + d in [0, d)
  const std::int64_t rest = r < 0 ? r + d : r;
  if (rest == 0) return q;
  switch (rounding) {
    case Rounding::kFloor:
      return q;
    case Rounding::kHalfUp:
      return 2 * rest >= d ? q + 1 : q;
    case Rounding::kCeil:
      return q + 1;
  }
  return q;
}

}  // namespace

// a / b: the quotient of the two operands' real values, at the output's shift, rounded once as the
// layer says and saturated. A zero divisor gives the end of the output type's range on the
// dividend's side, and 0 for 0 / 0: the quotient saturates like every result here.
void EvaluateElementwiseDiv(const qxir::Layer& layer, LayerValues& values) {
  const auto& div = static_cast<const qxir::ElementwiseDiv&>(layer);
  const Rounding rounding = RoundingOfLayer(values, div);
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    // A / 2^sa over B / 2^sb at 2^so is A * 2^(so + sb - sa) / B.
    const int k = ShiftDifference(values, TensorShift(values, out, OutChannel(out, i)) + b.Shift(i), a.Shift(i));
    std::int64_t n = a.Value(i);
    std::int64_t d = b.Value(i);
    if (d == 0) {
      StoreSaturated(out, i, n > 0 ? std::numeric_limits<std::int64_t>::max() : n < 0 ? MinValue(out.element_type) : 0);
      continue;
    }
    if (k >= 0) {
      n = ShiftRound(n, -k, Rounding::kFloor);
    } else {
      d = ShiftRound(d, k, Rounding::kFloor);
    }
    if (d < 0) {
      n = -n;
      d = -d;
    }
    StoreSaturated(out, i, RoundedQuotient(n, d, rounding));
  }
}

namespace {

// The scaled sum of SELEMENTWISE_ADD and SELEMENTWISE_SUB: the input operand a times its scale (or
// 2^input_left_shift) plus (or minus) the sum-in operand b times sumin_scale and 2^sumin_left_shift,
// exactly, an absent scale counting 1 and an absent shift 0; shifted right by accu_right_shift
// (rounding down) into a 16-bit intermediate; that times output_scale, shifted right by
// output_right_shift with the layer's rounding.
template <class Layer>
void ScaledSum(const Layer& layer, LayerValues& values, int sign) {
  const Rounding rounding = RoundingOfLayer(values, layer);
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  if (!layer.input_scale.empty() && !layer.input_left_shift.empty()) {
    values.Fail("input_scale and input_left_shift are both given; the input operand takes one of them");
  }
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = OutChannel(out, i);
    const std::size_t channels = InnerExtent(out.shape);
    const std::int64_t input_scale =
        layer.input_scale.empty() ? 1 : PerChannel(values, layer.input_scale, c, channels, "input_scale");
    const int input_shift =
        layer.input_left_shift.empty()
            ? 0
            : static_cast<int>(PerChannel(values, layer.input_left_shift, c, channels, "input_left_shift"));
    const int sumin_shift =
        layer.sumin_left_shift.empty()
            ? 0
            : static_cast<int>(PerChannel(values, layer.sumin_left_shift, c, channels, "sumin_left_shift"));
    const std::int64_t sumin_scale =
        layer.sumin_scale.empty() ? 1 : PerChannel(values, layer.sumin_scale, c, channels, "sumin_scale");
    const int accu = static_cast<int>(PerChannel(values, layer.accu_right_shift, c, channels, "accu_right_shift"));
    // Both terms at the finer of their two left shifts (and not coarser than the integers), so
    // that a negative left shift loses no bit before the accumulator shift.
    int finest = input_shift < sumin_shift ? input_shift : sumin_shift;
    if (finest > 0) finest = 0;
    const std::int64_t term_a =
        ShiftRound(a.Value(i) * input_scale, -ShiftDifference(values, input_shift, finest), Rounding::kFloor);
    const std::int64_t term_b =
        ShiftRound(b.Value(i) * sumin_scale, -ShiftDifference(values, sumin_shift, finest), Rounding::kFloor);
    const std::int64_t accumulated =
        Saturate(ShiftRound(term_a + sign * term_b, ShiftDifference(values, accu, finest), Rounding::kFloor),
                 qxir::Tensor::INT16);
    const std::int64_t scaled = accumulated * PerChannel(values, layer.output_scale, c, channels, "output_scale");
    const int output_shift =
        static_cast<int>(PerChannel(values, layer.output_right_shift, c, channels, "output_right_shift"));
    StoreSaturated(out, i, ShiftRound(scaled, output_shift, rounding));
  }
}

}  // namespace

void EvaluateSElementwiseAdd(const qxir::Layer& layer, LayerValues& values) {
  ScaledSum(static_cast<const qxir::SElementwiseAdd&>(layer), values, 1);
}

void EvaluateSElementwiseSub(const qxir::Layer& layer, LayerValues& values) {
  ScaledSum(static_cast<const qxir::SElementwiseSub&>(layer), values, -1);
}

void EvaluateSElementwiseMul(const qxir::Layer& layer, LayerValues& values) {
  const auto& mul = static_cast<const qxir::SElementwiseMul&>(layer);
  const Rounding rounding = RoundingOfLayer(values, mul);
  RequireInputCount(values, 2, 2);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand a(values, 0, out.shape);
  const Operand b(values, 1, out.shape);
  // The product shifted right by accu_right_shift (rounding down) into a 16-bit intermediate, that
  // times output_scale, shifted right by output_right_shift with the layer's rounding.
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = OutChannel(out, i);
    const std::size_t channels = InnerExtent(out.shape);
    const int accu = static_cast<int>(PerChannel(values, mul.accu_right_shift, c, channels, "accu_right_shift"));
    const std::int64_t product =
        Saturate(ShiftRound(a.Value(i) * b.Value(i), accu, Rounding::kFloor), qxir::Tensor::INT16);
    const std::int64_t scaled = product * PerChannel(values, mul.output_scale, c, channels, "output_scale");
    const int output_shift =
        static_cast<int>(PerChannel(values, mul.output_right_shift, c, channels, "output_right_shift"));
    StoreSaturated(out, i, ShiftRound(scaled, output_shift, rounding));
  }
}

void EvaluateElementwiseMinimum(const qxir::Layer& /*layer*/, LayerValues& values) {
  RequireInputCount(values, 2, SIZE_MAX);
  qxir::Tensor& out = IntegerOutput(values);
  std::vector<Operand> operands;
  operands.reserve(values.InputCount());
  for (std::size_t k = 0; k < values.InputCount(); ++k) operands.emplace_back(values, k, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    std::int64_t v = operands[0].Value(i);
    for (const Operand& operand : operands) v = operand.Value(i) < v ? operand.Value(i) : v;
    StoreSaturated(out, i, v);
  }
}

void EvaluateElementwiseMaximum(const qxir::Layer& /*layer*/, LayerValues& values) {
  RequireInputCount(values, 2, SIZE_MAX);
  qxir::Tensor& out = IntegerOutput(values);
  std::vector<Operand> operands;
  operands.reserve(values.InputCount());
  for (std::size_t k = 0; k < values.InputCount(); ++k) operands.emplace_back(values, k, out.shape);
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    std::int64_t v = operands[0].Value(i);
    for (const Operand& operand : operands) v = operand.Value(i) > v ? operand.Value(i) : v;
    StoreSaturated(out, i, v);
  }
}

void EvaluateRescale(const qxir::Layer& layer, LayerValues& values) {
  const auto& rescale = static_cast<const qxir::Rescale&>(layer);
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  // output_scale and output_right_shift carry the whole requantisation: the marches disagree on
  // how a difference of tensor shifts would enter, so the shifts must agree.
  RequireSameShifts(values, in, out);
  const Rounding rounding = rescale.enable_rounding ? Rounding::kHalfUp : Rounding::kFloor;
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const std::size_t c = OutChannel(out, i);
    const std::size_t channels = InnerExtent(out.shape);
    const std::int64_t scaled = in.Value(i) * PerChannel(values, rescale.output_scale, c, channels, "output_scale");
    const int shift =
        static_cast<int>(PerChannel(values, rescale.output_right_shift, c, channels, "output_right_shift"));
    StoreSaturated(out, i, ShiftRound(scaled, shift, rounding));
  }
}

void EvaluateElementwiseBitAnd(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) { return a & b; });
}
void EvaluateElementwiseBitOr(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) { return a | b; });
}
void EvaluateElementwiseBitXor(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) { return a ^ b; });
}
void EvaluateElementwiseEqual(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a == b; });
}
void EvaluateElementwiseNotEqual(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a != b; });
}
void EvaluateElementwiseGreater(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a > b; });
}
void EvaluateElementwiseLessOrEqual(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a <= b; });
}
void EvaluateElementwiseGreaterOrEqual(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a >= b; });
}
void EvaluateElementwiseLess(const qxir::Layer& /*layer*/, LayerValues& values) {
  RawBinary(values, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a < b; });
}

namespace {

// The shift kinds move an operand from its shift to the output's: a right shift by
// (input shift - output shift) rounding down, or a left shift when that is negative. The logical
// form shifts the operand's bits read as unsigned and keeps the output's low bits, as the unit does
// (its logical shift does not saturate); the arithmetic form saturates.
void ShiftToOutput(LayerValues& values, bool logical) {
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  // The operand's bits: 4, 8, 16 or 32 (the span of its type's range).
  const qxir::Tensor::element_type_t type = in.tensor().element_type;
  const int bits =
      ElementBytes(type) == 8 ? 64 : 64 - __builtin_clzll(static_cast<std::uint64_t>(MaxValue(type) - MinValue(type)));
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const int shift = ShiftDifference(values, in.Shift(i), TensorShift(values, out, OutChannel(out, i)));
    std::int64_t v = in.Value(i);
    if (logical && bits < 64) v &= (std::int64_t{1} << bits) - 1;
    const std::int64_t shifted = ShiftRound(v, shift, Rounding::kFloor);
    if (logical) {
      SetInt(out, i, shifted);
    } else {
      StoreSaturated(out, i, shifted);
    }
  }
}

}  // namespace

void EvaluateElementwiseLogicalShift(const qxir::Layer& /*layer*/, LayerValues& values) { ShiftToOutput(values, true); }
void EvaluateElementwiseArithShift(const qxir::Layer& /*layer*/, LayerValues& values) { ShiftToOutput(values, false); }

void EvaluateElementwiseAbs(const qxir::Layer& layer, LayerValues& values) {
  const auto& abs = static_cast<const qxir::ElementwiseAbs&>(layer);
  RequireInputCount(values, 1, 1);
  qxir::Tensor& out = IntegerOutput(values);
  const Operand in(values, 0, out.shape);
  // |x| brought from the input's shift to the output's (rounding down); without saturated_output
  // the result keeps the low bits of the output type (|-128| stays -128 in int8).
  for (std::size_t i = 0; i < ElementCount(out.shape); ++i) {
    const int shift = ShiftDifference(values, in.Shift(i), TensorShift(values, out, OutChannel(out, i)));
    const std::int64_t v = ShiftRound(std::llabs(in.Value(i)), shift, Rounding::kFloor);
    if (abs.saturated_output) {
      StoreSaturated(out, i, v);
    } else {
      SetInt(out, i, v);
    }
  }
}

}  // namespace qxdk::reference
