// The first-generation convolution post-process: the record's check and per-output arithmetic,
// the records built from a convolution and from 32-bit and 64-bit encoded bias words, the
// rounding biases and the rounding of a scaled average folded into its bias.
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

using conv_kernel::ShiftLeft32;
using conv_kernel::ShiftLeft64;
using conv_kernel::ShiftRight32;
using conv_kernel::ShiftRight64;

uint32_t UnsignedByte(int8_t v) { return static_cast<uint8_t>(v); }

const ConvInst& AsConv(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR("post process of a ", inst.GetTypeName(), " instruction");
  return *conv;
}

uint64_t Bits(uint64_t word, uint32_t low, uint32_t width) { return (word >> low) & ((uint64_t{1} << width) - 1); }

// Entry `n` of a per-channel list of one entry or one per channel; `fallback` when empty.
template <typename T>
int64_t ChannelEntry(const std::vector<T>& values, size_t n, int64_t fallback) {
  if (values.empty()) return fallback;
  if (values.size() == 1) return values[0];
  if (n >= values.size()) QXDK_INTERNAL_ERROR("a list of ", values.size(), " entries for channel ", n);
  return values[n];
}

// The bias word's value and left shift nearest to `value` (not negative): the smallest shift
// whose mantissa, rounded half up, fits the 16-bit field; the largest word when none does.
std::pair<int32_t, int8_t> NearestBiasWord(int64_t value) {
  constexpr int64_t kMaxMantissa = 32767;
  constexpr int32_t kMaxShift = 15;
  for (int32_t e = 0; e <= kMaxShift; ++e) {
    const int64_t m = e == 0 ? value : (value + (int64_t{1} << (e - 1))) >> e;
    if (m <= kMaxMantissa) return {static_cast<int32_t>(m), static_cast<int8_t>(e)};
  }
  return {static_cast<int32_t>(kMaxMantissa), static_cast<int8_t>(kMaxShift)};
}

}  // namespace

void Q7Q7AConfig::Q7Q7AConvPostProcess::Check(const T4<uint32_t>& fout_dim) const {
  CheckBiasAndSuminExtent(fout_dim);
  QXDK_ASSERT(bias_lshift.size() >= fout_dim.c);
  if (!sumin_data.empty()) {
    QXDK_ASSERT(sumin_lshift.size() >= fout_dim.c);
    if (enable_sumin_scale) QXDK_ASSERT(sumin_scale.size() >= fout_dim.c);
  }
  if (enable_out_scale) {
    QXDK_ASSERT(accu_rshift.size() >= fout_dim.c);
    QXDK_ASSERT(out_scale.size() >= fout_dim.c);
  }
  QXDK_ASSERT(out_rshift.size() >= fout_dim.c);
  QXDK_ASSERT(saturate_min < saturate_max);
}

int64_t Q7Q7AConfig::Q7Q7AConvPostProcess::Compute(const T4<uint32_t>& coord, int32_t accumulator) const {
  const uint32_t c = coord.c;
  const int32_t s = bias_lshift[c];
  const int32_t bias = s >= 0 ? ShiftLeft32(bias_data[c], static_cast<uint32_t>(s))
                              : ShiftRight32(bias_data[c], static_cast<uint32_t>(-s));
  int64_t v = static_cast<int64_t>(accumulator) + bias;
  if (!sumin_data.empty()) {
    int64_t r =
        ShiftLeft64(sumin_data.at(conv_kernel::SuminIndex(sumin_aligned_dim, coord)), UnsignedByte(sumin_lshift[c]));
    if (enable_sumin_scale) r *= sumin_scale[c];
    v += static_cast<int32_t>(r);
  }
  if (enable_out_scale) {
    v = std::clamp<int64_t>(ShiftRight64(v, UnsignedByte(accu_rshift[c])), -32768, 32767) * out_scale[c];
  }
  const uint32_t t = UnsignedByte(out_rshift[c]);
  int64_t f = ShiftRight64(v, t);
  if (enable_rounding && t != 0) f += ShiftRight64(v, t - 1) & 1;
  return std::clamp<int64_t>(f, saturate_min, saturate_max);
}

std::shared_ptr<conv_kernel::PostProcess> Q7Q7AConfig::GetConvPostProcess(const Inst& conv_inst) const {
  const ConvInst& conv = AsConv(conv_inst);
  const Tensor& bias = *conv.inputs.at(2);
  if (bias.IsEncoded()) QXDK_INTERNAL_ERROR("encoded bias should call other GetConvPostProcess functions");
  auto pp = std::make_shared<Q7Q7AConvPostProcess>();
  Tensor* sumin = conv.GetSuminInputAndKind().first;
  if (conv.sq_param != nullptr) {
    const kernel::SQuantiParam& p = *conv.sq_param;
    pp->bias_lshift = p.bias_left_shift;
    pp->accu_rshift = p.accu_right_shift;
    for (int32_t scale : p.output_scale) pp->out_scale.push_back(static_cast<uint16_t>(scale));
    pp->out_rshift = p.output_right_shift;
    if (sumin != nullptr) {
      for (int32_t scale : p.sumin_scale) pp->sumin_scale.push_back(static_cast<uint16_t>(scale));
      pp->sumin_lshift = p.sumin_left_shift;
    }
  } else {
    const int32_t in0 = conv.inputs.at(0)->GetShifts().at(0);
    const std::vector<int8_t> w = conv.inputs.at(1)->GetShifts();
    const std::vector<int8_t> b = bias.GetShifts();
    const Tensor& out = *conv.outputs.at(0);
    const std::vector<int8_t> o = out.GetShifts();
    const std::vector<int8_t> s = sumin != nullptr ? sumin->GetShifts() : std::vector<int8_t>{};
    const uint32_t channels = out.GetRealDim().c;
    for (uint32_t c = 0; c < channels; ++c) {
      const int32_t acc = in0 + w.at(c);
      pp->bias_lshift.push_back(static_cast<int8_t>(acc - b.at(c)));
      const uint32_t type = out.GetElementType();
      if (type == ELEMENT_TYPE_FLOAT32) {
        QXDK_ASSERT(!EnableOutputScale(conv_inst));
        pp->out_rshift.push_back(0);
      } else if (type == ELEMENT_TYPE_INT32 || march == kMarchQ7) {
        QXDK_ASSERT(!EnableOutputScale(conv_inst));
        pp->out_rshift.push_back(static_cast<int8_t>(acc - o.at(c)));
      } else {
        QXDK_ASSERT(EnableOutputScale(conv_inst));
        pp->accu_rshift.push_back(static_cast<int8_t>(acc - o.at(c)));
        pp->out_scale.push_back(1);
        pp->out_rshift.push_back(0);
      }
      if (sumin != nullptr) {
        pp->sumin_scale.push_back(1);
        pp->sumin_lshift.push_back(static_cast<int8_t>(acc - s.at(c)));
      }
    }
  }
  pp->enable_sumin_scale = EnableSuminScale(conv_inst);
  pp->enable_out_scale = EnableOutputScale(conv_inst);
  pp->enable_rounding = conv.enable_rounding;
  return pp;
}

std::shared_ptr<conv_kernel::PostProcess> Q7Q7AConfig::GetConvPostProcess(
    const Inst* inst, const std::vector<uint64_t>& encoded_bias) const {
  if (march != kMarchQ7A) QXDK_INTERNAL_ERROR("only Q7A should have 64-bit encoded bias");
  auto pp = std::make_shared<Q7Q7AConvPostProcess>();
  for (uint64_t word : encoded_bias) {
    pp->bias_data.push_back(static_cast<int16_t>(Bits(word, 0, 16)));
    pp->out_scale.push_back(static_cast<uint16_t>(Bits(word, 16, 15)));
    pp->sumin_scale.push_back(static_cast<uint16_t>(Bits(word, 31, 15)));
    pp->accu_rshift.push_back(static_cast<int8_t>(Bits(word, 46, 5)));
    pp->out_rshift.push_back(static_cast<int8_t>(Bits(word, 51, 5)));
    pp->bias_lshift.push_back(static_cast<int8_t>(Bits(word, 56, 4)));
    pp->sumin_lshift.push_back(static_cast<int8_t>(Bits(word, 60, 4)));
  }
  pp->enable_sumin_scale = true;
  pp->enable_out_scale = true;
  pp->enable_rounding = false;
  if (inst != nullptr) {
    const Inst& conv_inst = *inst;
    pp->enable_out_scale = EnableOutputScale(conv_inst);
    QXDK_ASSERT(pp->enable_sumin_scale == EnableSuminScale(conv_inst));
  }
  return pp;
}

std::shared_ptr<conv_kernel::PostProcess> Q7Q7AConfig::GetConvPostProcess(
    const Inst* inst, const std::vector<uint32_t>& encoded_bias) const {
  if (march != kMarchQ7) QXDK_INTERNAL_ERROR("only Q7 should have 32-bit encoded bias");
  auto pp = std::make_shared<Q7Q7AConvPostProcess>();
  for (uint32_t word : encoded_bias) {
    pp->bias_data.push_back(static_cast<int8_t>(Bits(word, 0, 8)));
    pp->bias_lshift.push_back(static_cast<int8_t>(Bits(word, 8, 5)));
    pp->out_rshift.push_back(static_cast<int8_t>(Bits(word, 13, 5)));
    pp->sumin_lshift.push_back(static_cast<int8_t>(Bits(word, 18, 5)));
  }
  if (inst != nullptr) {
    const Inst& conv_inst = *inst;
    QXDK_ASSERT(pp->enable_sumin_scale == EnableSuminScale(conv_inst));
    QXDK_ASSERT(pp->enable_out_scale == EnableOutputScale(conv_inst));
  }
  return pp;
}

void Q7Q7AConfig::ComputeRoundingBias(const std::vector<int8_t>& input_shifts, const std::vector<int8_t>& weight_shifts,
                                      const std::vector<int8_t>& output_shifts, std::vector<int32_t>* values,
                                      std::vector<int8_t>* shifts, kernel::SQuantiParam* params) const {
  if (params != nullptr) {
    ComputeScaledRoundingBias(*params, values, &params->bias_left_shift);
    shifts->assign(values->size(), 0);
    return;
  }
  for (size_t i = 0; i < weight_shifts.size(); ++i) {
    const int32_t r = input_shifts[i] + weight_shifts[i] - output_shifts[i];
    if (r > 0) {
      // Half an output unit: 1 at one bit below the output's shift (also for r = 1, where that
      // bit is the accumulator's lowest).
      values->push_back(1);
      shifts->push_back(static_cast<int8_t>(output_shifts[i] + 1));
    } else {
      values->push_back(0);
      shifts->push_back(static_cast<int8_t>(input_shifts[i] + weight_shifts[i]));
    }
  }
}

void Q7Q7AConfig::ComputeScaledRoundingBias(const kernel::SQuantiParam& params, std::vector<int32_t>* mantissas,
                                            std::vector<int8_t>* shifts) const {
  std::vector<int32_t> m_out;
  std::vector<int8_t> s_out;
  for (size_t n = 0; n < params.output_right_shift.size(); ++n) {
    const int32_t scale = params.output_scale.at(n);
    if (scale <= 0) {
      QXDK_INTERNAL_ERROR("output scale[", n, "] (", params.output_scale_name, ") is invalid (", scale, ")");
    }
    const int32_t rshift = params.output_right_shift[n];
    const double half = rshift > 0 ? std::ldexp(1.0, rshift - 1) : 0.0;
    const double x = half / scale * std::ldexp(1.0, params.accu_right_shift.at(n));
    int e = 0;
    const double m = std::frexp(x, &e);
    if (e > 15) {
      m_out.push_back(static_cast<int32_t>(std::round(m * 32768)));
      s_out.push_back(static_cast<int8_t>(e - 15));
    } else {
      m_out.push_back(static_cast<int32_t>(std::round(x)));
      s_out.push_back(0);
    }
  }
  *mantissas = std::move(m_out);
  *shifts = std::move(s_out);
}

// The post-process floors both of its right shifts, and a scale-quantised average rounds both
// half up: the bias, added to the accumulator before either shift, carries both halves. Half of
// 2^a before the accumulator shift a rounds that shift exactly. Half an output unit, 2^(t-1)
// after the scale s, is 2^(t-1) / s units of the 16-bit intermediate; the bias can only move the
// intermediate by whole units, so it holds the nearest whole number j of them, j x 2^a in the
// accumulator. The output shift then rounds exactly when s x j = 2^(t-1) (a power-of-two scale
// up to 2^(t-1)), and otherwise may end one below or above the half-up result where s x q lies
// within |s x j - 2^(t-1)| of a rounding boundary.
void Q7Q7AConfig::ComputeOutputScale(const kernel::SQuantiParam& param, std::vector<int32_t>* bias,
                                     std::vector<int8_t>* shifts) const {
  if (march != kMarchQ7A) QXDK_INTERNAL_ERROR("only Q7A scales its outputs");
  std::vector<int32_t> values;
  std::vector<int8_t> left_shifts;
  values.reserve(bias->size());
  left_shifts.reserve(bias->size());
  for (size_t n = 0; n < bias->size(); ++n) {
    const int64_t scale = ChannelEntry(param.output_scale, n, 0);
    if (scale < 1 || scale > 32767) {
      QXDK_INTERNAL_ERROR("output scale[", n, "] (", param.output_scale_name, ") is invalid (", scale, ")");
    }
    const int64_t a = ChannelEntry(param.accu_right_shift, n, 0);
    const int64_t t = ChannelEntry(param.output_right_shift, n, 0);
    if (a < 0 || a > 31 || t < 0 || t > 31) {
      QXDK_INTERNAL_ERROR("right shifts ", a, " and ", t, " of channel ", n, " are outside 0 .. 31");
    }
    // j = round(2^(t-1) / s), halves up; 0 when the output shift drops no bits.
    const int64_t units = t == 0 ? 0 : ((int64_t{1} << t) + scale) / (2 * scale);
    const int64_t accumulator_half = a == 0 ? 0 : int64_t{1} << (a - 1);
    const auto [value, shift] = NearestBiasWord(accumulator_half + (units << a));
    values.push_back(value);
    left_shifts.push_back(shift);
  }
  *bias = std::move(values);
  *shifts = std::move(left_shifts);
}

}  // namespace qxdk
