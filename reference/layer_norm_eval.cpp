// The evaluator of the layer normalisation, as the second generation's units compute it on the
// integers of its tensors: over the channels of each position the mean m is subtracted, the
// differences d are squared, the mean of the squares plus 1 goes through the layer's table (its
// second input), and each d times that entry is requantised by the layer's scale parameters.
//
// For an int16 input the differences are halved (rounding half up) and the squares shifted right
// by 15 on their way into 16 bits; for int8 neither is. The two means are those of the mean
// evaluator: the integer mean rounded down, or the march's approximation where it computes one.
// The element-wise steps round half up and saturate to int16.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "march/interface/mean_arithmetic.h"
#include "qxir/matrix_layers.h"
#include "reference/evaluator.h"
#include "reference/requant.h"
#include "reference/table_lookup.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

std::int64_t FloorMean(std::int64_t sum, std::int64_t count) {
  const std::int64_t q = sum / count;
  return (sum % count != 0 && sum < 0) ? q - 1 : q;
}

// The mean of `count` entries of `bits` bits into `bits` bits over the channels: the march's
// approximation where it computes one, else the integer mean rounded down.
class ChannelMean {
 public:
  ChannelMean(const LayerValues& values, std::uint32_t count, std::uint32_t bits)
      : count_(count),
        approximate_(values.march() == kMarchUnset ? std::nullopt
                                                   : MarchApproximatesMean(values.march(), count, 3, bits, bits)) {}

  std::int64_t Of(std::int64_t sum) const {
    return approximate_.has_value() ? approximate_->Of(sum) : FloorMean(sum, count_);
  }

 private:
  std::int64_t count_;
  std::optional<ApproximateMean> approximate_;
};

// gamma_ and beta_ take no part in what the units compute: only the identity (every gamma 1 and
// every beta and shift 0, or the lists empty) is evaluated.
void RequireIdentityScaleAndOffset(const LayerValues& values, const qxir::LayerNormLayer& norm) {
  const auto all = [](const std::vector<std::int32_t>& list, std::int32_t v) {
    return std::all_of(list.begin(), list.end(), [v](std::int32_t x) { return x == v; });
  };
  if (!all(norm.gamma_, 1) || !all(norm.beta_, 0) || !all(norm.gamma_shift_, 0) || !all(norm.beta_shift_, 0)) {
    values.Fail(
        "gamma_ other than 1 or beta_, gamma_shift_, beta_shift_ other than 0 are not evaluated: the "
        "normalisation the units compute applies neither");
  }
}

}  // namespace

void EvaluateLayerNorm(const qxir::Layer& layer, LayerValues& values) {
  const auto& norm = static_cast<const qxir::LayerNormLayer&>(layer);
  if (values.InputCount() != 2 || values.OutputCount() != 1) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs and " + std::to_string(values.OutputCount()) +
                " outputs, needs 2 and 1");
  }
  RequireIdentityScaleAndOffset(values, norm);
  const Rounding rounding = RoundingOf(values, norm.round_mode, norm.enable_rounding);
  const qxir::Tensor& x = values.Input(0);
  qxir::Tensor& out = values.Output(0);
  for (const qxir::Tensor* t : {&x, static_cast<const qxir::Tensor*>(&out)}) {
    if (t->element_type != qxir::Tensor::INT8 && t->element_type != qxir::Tensor::INT16) {
      values.Fail("tensor " + t->name + " has element type " + qxir::ElementTypeName(t->element_type) +
                  "; a layer normalisation takes int8 or int16");
    }
  }
  if (x.shape.size() != 4 || x.shape[3] == 0) values.Fail("input " + x.name + " is no NHWC map with channels");
  if (out.shape != x.shape) values.Fail("output " + out.name + " does not keep the shape of input " + x.name);
  const bool wide = x.element_type == qxir::Tensor::INT16;
  const int difference_shift = wide ? 1 : 0;
  const int square_shift = wide ? 15 : 0;
  const std::uint32_t channels = x.shape[3];
  const ChannelMean mean(values, channels, wide ? 16 : 8);
  const ChannelMean variance(values, channels, 16);

  const std::size_t positions = ElementCount(x.shape) / channels;
  qxir::Tensor differences("differences", x.shape, qxir::Tensor::INT16);
  differences.data.assign(ElementCount(x.shape) * 2, 0);
  std::vector<std::uint32_t> sum_shape = x.shape;
  sum_shape.back() = 1;
  qxir::Tensor spread("variances", sum_shape, qxir::Tensor::INT16);
  spread.data.assign(positions * 2, 0);
  for (std::size_t p = 0; p < positions; ++p) {
    std::int64_t sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) sum += GetInt(x, p * channels + c);
    const std::int64_t m = Saturate(mean.Of(sum), x.element_type);
    std::int64_t squares = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::size_t i = p * channels + c;
      const std::int64_t d =
          Saturate(ShiftRound(GetInt(x, i) - m, difference_shift, Rounding::kHalfUp), qxir::Tensor::INT16);
      SetInt(differences, i, d);
      squares += Saturate(ShiftRound(d * d, square_shift, Rounding::kHalfUp), qxir::Tensor::INT16);
    }
    const std::int64_t v = Saturate(variance.Of(squares), qxir::Tensor::INT16);
    SetInt(spread, p, Saturate(v + 1, qxir::Tensor::INT16));
  }
  // The table's entry for each position's variance plus 1, times each difference.
  DivideThroughTable(values, differences, spread, values.Input(1),
                     {norm.output_scale, norm.accu_right_shift, norm.output_right_shift, rounding}, out);
}

}  // namespace qxdk::reference
