// The first generation's scale-ReLU rewrite: a leaky ReLU with a per-channel slope becomes two
// or four 1x1 grouped convolutions with ReLU and sum-in.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "march/q7q7a_config.h"
#include "march/scale_relu_convs.h"

namespace qxdk {

void FailUnprocessableScale(const Inst& inst) {
  RefuseByRule(SupportRuleId::kScaleReluScaleShift, "Layer ", inst.name, " scale can't be processed");
}

std::shared_ptr<ConvInst> MakeScaledGroupConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                              const std::shared_ptr<Tensor>& output,
                                              const std::shared_ptr<Tensor>& sumin, const std::vector<int8_t>& scales,
                                              const std::vector<int8_t>& shifts, bool with_rounding_bias,
                                              bool halves_down) {
  if (input == nullptr || output == nullptr) QXDK_INTERNAL_ERROR();
  if (output->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const uint32_t k = output->GetRealDim().c;
  if (scales.size() != k) QXDK_INTERNAL_ERROR("each channel has a scale value");
  const std::vector<int8_t> output_shifts = output->GetShifts();
  if (shifts.size() != k || output_shifts.size() != k) QXDK_INTERNAL_ERROR();
  const uint32_t g = k % 8 == 0 ? 8 : k;

  std::shared_ptr<Tensor> weight = Tensor::CreateWeight("scale_weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({k, 1, 1, g});
  std::vector<int8_t> weight_data(static_cast<size_t>(k) * g, 0);
  for (uint32_t n = 0; n < k; ++n) weight_data[static_cast<size_t>(n) * g + n % g] = scales[n];
  weight->SetData(std::move(weight_data));
  weight->SetShifts(shifts);
  if (!weight->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  weight->attributes->per_channel_quanti = true;

  std::shared_ptr<Tensor> bias = Tensor::CreateBias("scale_bias", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({k});
  std::vector<int32_t> bias_data(k, 0);
  std::vector<int8_t> bias_shifts(k, 0);
  if (with_rounding_bias) {
    // Half a unit of the output's last place on every channel that shifts right.
    for (uint32_t n = 0; n < k; ++n) {
      if (shifts[n] <= 0) continue;
      // The accumulator is finer than the output by shifts[n] bits: half the output's last place
      // less one accumulator unit is 2^(shifts[n] - 1) - 1 there, kept when a bias byte holds it.
      if (halves_down && shifts[n] <= 8) {
        bias_data[n] = (1 << (shifts[n] - 1)) - 1;
        bias_shifts[n] = static_cast<int8_t>(output_shifts[n] + shifts[n]);
      } else {
        bias_data[n] = 1;
        bias_shifts[n] = static_cast<int8_t>(output_shifts[n] + 1);
      }
    }
  }
  bias->SetData(std::move(bias_data));
  bias->SetShifts(std::move(bias_shifts));
  if (!bias->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  bias->attributes->per_channel_quanti = true;

  auto conv = MakeConvInst(name, input, weight, bias, sumin, output, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, DivExactly<uint32_t>(k, g));
  conv->conv_type = k % 8 != 0 ? NORMAL : GROUP_BY_SW;
  return conv;
}

namespace {

// Brings a factor into 8 bits by halving it toward zero, one shift step per halving; an odd value
// halved loses accuracy.
void FitInt8(int32_t* value, int8_t* shift, bool* lost) {
  while (*value < -128 || *value > 127) {
    if (*value % 2 != 0) *lost = true;
    *value /= 2;
    *shift = static_cast<int8_t>(*shift - 1);
  }
}

// The leaky ReLU of an int8 x below 0: x k / 2^s rounded half up, saturated to int8.
int64_t NegativePart(int64_t x, int64_t k, int32_t s) {
  const int64_t half = s == 0 ? 0 : int64_t{1} << (s - 1);
  return std::clamp<int64_t>((x * k + half) >> s, INT8_MIN, INT8_MAX);
}

// A byte factor and a shift from 0 to 23 that give the negative part of slope k / 2^s (k at most
// 0) for every int8 x below 0: k / 2^s in lowest terms when a byte holds it, else the first byte
// factor over a power of two that agrees on every such x (a steep slope saturates most of them).
// False when there is none.
bool ByteFactorOfNegativeSlope(int32_t k, int32_t s, int8_t* factor, int8_t* shift) {
  auto agrees = [&](int32_t f, int32_t t) {
    for (int64_t x = INT8_MIN; x < 0; ++x) {
      if (NegativePart(x, f, t) != NegativePart(x, k, s)) return false;
    }
    return true;
  };
  int32_t dk = k;
  int32_t ds = s;
  while (dk % 2 == 0 && ds > 0) {
    if (dk == 0) {
      ds = 0;
      break;
    }
    dk /= 2;
    --ds;
  }
  if (dk >= INT8_MIN && ds <= 23 && agrees(dk, ds)) {
    *factor = static_cast<int8_t>(dk);
    *shift = static_cast<int8_t>(ds);
    return true;
  }
  for (int32_t t = 0; t <= 23; ++t) {
    for (int32_t f = -1; f >= INT8_MIN; --f) {
      if (!agrees(f, t)) continue;
      *factor = static_cast<int8_t>(f);
      *shift = static_cast<int8_t>(t);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> TransformScaleReluToGroupConvs(const ScaleRelu& relu) {
  if (relu.inputs.size() != 1) QXDK_INTERNAL_ERROR(relu.name, " should has 1 input");
  const std::shared_ptr<Tensor>& input = relu.inputs[0];
  const std::shared_ptr<Tensor>& output = relu.outputs.at(0);
  if (output->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const size_t n = output->GetRealDim().c;
  // One scale or shift for the whole tensor stands for every channel.
  std::vector<int32_t> scales = relu.scale_values_;
  if (scales.size() == 1 && n >= 2) scales.assign(n, scales[0]);
  if (scales.size() != n) {
    QXDK_INTERNAL_ERROR("scales size should be 1 or same to output channel, but get ", scales.size());
  }
  std::vector<int8_t> shifts = relu.scale_shifts_;
  if (shifts.size() == 1 && n >= 2) shifts.assign(n, shifts[0]);
  if (shifts.size() != n) {
    QXDK_INTERNAL_ERROR("shifts size should be 1 or same to output channel, but get ", shifts.size());
  }

  std::vector<int8_t> a_scales, a_shifts, b_scales, b_shifts;
  size_t count_a = 0;
  size_t count_b = 0;
  bool lost_a = false;
  bool lost_b = false;
  // Whether every channel of slope at most 1 has a factor k that a byte holds, with a shift the
  // post-process takes: then those channels can be rounded exactly (below).
  bool direct_a = true;
  std::vector<int8_t> direct_scales(n, 1);
  std::vector<int8_t> direct_shifts(n, 0);
  // The channels of slope 0 or below pass the two stages unchanged and take a stage of their own,
  // whose other channels pass it unchanged (factor 1, shift 0): in stage A the factor k - 2^s of
  // slope 0 is -2^s, and ReLU(-x) of x = -128 saturates.
  size_t count_n = 0;
  bool lost_n = false;
  std::vector<int8_t> n_scales(n, 1);
  std::vector<int8_t> n_shifts(n, 0);
  for (size_t c = 0; c < n; ++c) {
    const int32_t k = scales[c];
    const int8_t s = shifts[c];
    if (k <= 0) {
      if (s < 0 || s > 31) FailUnprocessableScale(relu);
      if (!ByteFactorOfNegativeSlope(k, s, &n_scales[c], &n_shifts[c])) {
        // The nearest slope a byte holds, halved toward zero into it.
        int32_t v = k;
        int8_t t = s;
        FitInt8(&v, &t, &lost_n);
        if (t < 0) FailUnprocessableScale(relu);
        lost_n = true;
        n_scales[c] = static_cast<int8_t>(v);
        n_shifts[c] = t;
      }
      a_scales.push_back(0);
      a_shifts.push_back(0);
      b_scales.push_back(0);
      b_shifts.push_back(0);
      ++count_n;
      continue;
    }
    const int32_t p = static_cast<int32_t>(1u << (static_cast<uint32_t>(static_cast<uint8_t>(s)) & 31u));
    const bool stage_a = k <= p;
    int32_t v = stage_a ? k - p : p - k;
    int8_t t = s;
    FitInt8(&v, &t, stage_a ? &lost_a : &lost_b);
    if (t < 0) FailUnprocessableScale(relu);
    a_scales.push_back(stage_a ? static_cast<int8_t>(v) : int8_t{0});
    a_shifts.push_back(stage_a ? t : int8_t{0});
    b_scales.push_back(stage_a ? int8_t{0} : static_cast<int8_t>(v));
    b_shifts.push_back(stage_a ? int8_t{0} : t);
    ++(stage_a ? count_a : count_b);
    if (stage_a) {
      // k / 2^s in lowest terms: a slope of 1 is 1 / 2^0 whatever its shift.
      int32_t dk = k;
      int32_t ds = s;
      while (dk != 0 && dk % 2 == 0 && ds > 0) {
        dk /= 2;
        --ds;
      }
      if (s < 0 || s > 31 || dk < 0 || dk > 127) direct_a = false;
      direct_scales[c] = static_cast<int8_t>(std::clamp<int32_t>(dk, -128, 127));
      direct_shifts[c] = static_cast<int8_t>(std::clamp<int32_t>(ds, -128, 127));
    }
  }
  if (count_a + count_b + count_n != n || a_scales.size() != n || a_shifts.size() != n || b_scales.size() != n ||
      b_shifts.size() != n) {
    QXDK_INTERNAL_ERROR();
  }
  // A factor k - 2^s halved into a byte rounds the slope; the direct form keeps it exact.
  const bool exact_a = lost_a && direct_a;
  if ((lost_a && !exact_a) || lost_b || lost_n) QXDK_WARN("Layer ", relu.name, " lost accuracy");

  std::vector<std::shared_ptr<Inst>> result;
  if (n == 0) return result;
  const std::vector<int8_t> zeros(n, 0);
  // With channels of negative slope the two stages write a copy, which their stage reads.
  std::shared_ptr<Tensor> stages_out = output;
  if (count_n > 0 && count_a + count_b > 0) stages_out = MakeDerivedCopy(*input, "srelu_f0b_of_" + input->name);
  std::shared_ptr<Tensor> sum_a;
  if (count_a > 0 && exact_a) {
    // For 0 <= r <= 1, the leaky ReLU of x is max(x, q) with q = x r rounded half up: q is at least
    // x below 0 and at most x from 0 on. With q rounded exactly by a byte factor k, x - q lies in
    // [0, 127] wherever it is positive, so q + ReLU(x - q) holds in int8 every step of the way.
    // The channels of slope above 1 take q = x here, so that they leave this stage unchanged.
    std::shared_ptr<Tensor> tq = MakeDerivedCopy(*input, "srelu_fa_of_" + input->name);
    result.push_back(
        MakeScaledGroupConv("scaled_group_conv_a", input, tq, nullptr, direct_scales, direct_shifts, true));
    std::shared_ptr<Tensor> te = MakeDerivedCopy(*input, "srelu_fe_of_" + input->name);
    auto excess = MakeScaledGroupConv("unit_group_conv", tq, te, input, std::vector<int8_t>(n, -1), zeros, false);
    excess->has_relu = true;
    result.push_back(excess);
    sum_a = count_b > 0 ? MakeDerivedCopy(*input, "srelu_f0a_of_" + input->name) : stages_out;
    result.push_back(MakeScaledGroupConv("unit_group_conv", te, sum_a, tq, std::vector<int8_t>(n, 1), zeros, false));
  } else if (count_a > 0) {
    std::shared_ptr<Tensor> ta = MakeDerivedCopy(*input, "srelu_fa_of_" + input->name);
    auto scaled = MakeScaledGroupConv("scaled_group_conv_a", input, ta, nullptr, a_scales, a_shifts, true);
    scaled->has_relu = true;
    result.push_back(scaled);
    sum_a = count_b > 0 ? MakeDerivedCopy(*input, "srelu_f0a_of_" + input->name) : stages_out;
    result.push_back(MakeScaledGroupConv("unit_group_conv", ta, sum_a, input, std::vector<int8_t>(n, 1), zeros, false));
  }
  if (count_b > 0) {
    std::shared_ptr<Tensor> tb = MakeDerivedCopy(*input, "srelu_fb_of_" + input->name);
    // The rounded part is subtracted from x: its halves round down so that the result's round up.
    auto scaled = MakeScaledGroupConv("scaled_group_conv_b", input, tb, nullptr, b_scales, b_shifts, true, true);
    scaled->has_relu = true;
    result.push_back(scaled);
    result.push_back(MakeScaledGroupConv("unit_group_conv", tb, stages_out, count_a > 0 ? sum_a : input,
                                         std::vector<int8_t>(n, -1), zeros, false));
  }
  if (count_n > 0) {
    // For a negative slope, the leaky ReLU of z is ReLU(z) + min(z, 0) k / 2^s rounded half up:
    // t = ReLU(z) and m = z - t = min(z, 0) hold in int8, and only one of the two terms is not 0,
    // so nothing saturates before the last step. Factor 1 gives t + m = z on the other channels.
    const std::shared_ptr<Tensor> z = count_a + count_b > 0 ? stages_out : input;
    std::shared_ptr<Tensor> t = MakeDerivedCopy(*input, "srelu_fp_of_" + input->name);
    auto positive = MakeScaledGroupConv("unit_group_conv", z, t, nullptr, std::vector<int8_t>(n, 1), zeros, false);
    positive->has_relu = true;
    result.push_back(positive);
    std::shared_ptr<Tensor> m = MakeDerivedCopy(*input, "srelu_fn_of_" + input->name);
    result.push_back(MakeScaledGroupConv("unit_group_conv", t, m, z, std::vector<int8_t>(n, -1), zeros, false));
    result.push_back(MakeScaledGroupConv("scaled_group_conv_n", m, output, t, n_scales, n_shifts, true));
  }
  return result;
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformScaleRelu(const std::shared_ptr<Inst>& inst) const {
  const auto* relu = dynamic_cast<const ScaleRelu*>(inst.get());
  if (relu == nullptr) QXDK_INTERNAL_ERROR();
  return TransformScaleReluToGroupConvs(*relu);
}

}  // namespace qxdk
