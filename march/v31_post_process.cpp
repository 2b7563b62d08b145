// The second-generation convolution post-process: the records built from a convolution and from
// 64-bit encoded bias words, and the decoding of element-wise scale/shift words.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_post_process_from_int32.h"

namespace qxdk {
namespace {

// The right shift that the 2-bit 32-bit sum-in code of an encoded bias word stands for.
int8_t SuminShiftOfCode(uint32_t code) {
  // Only the low two bits count, so a caller can pass a shifted word without masking it first.
  // Codes 0 and 1 both mean no shift.
  static constexpr int8_t kShifts[4] = {0, 0, 8, -8};
  return kShifts[code & 3];
}

const ConvInst& AsConv(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR("post process of a ", inst.GetTypeName(), " instruction");
  return *conv;
}

}  // namespace

// Fills one entry per channel from one of two sources: the explicit scales and shifts of
// `sq_param` when the convolution has them, otherwise values derived from the shifts of its
// tensors. The bias must be plain, since encoded words already carry their scales and shifts and
// go through the overloads below.
std::shared_ptr<conv_kernel::PostProcess> V31Config::GetConvPostProcess(const Inst& inst) const {
  const ConvInst& conv = AsConv(inst);
  const Tensor& bias = *conv.inputs.at(2);
  if (bias.IsEncoded()) QXDK_INTERNAL_ERROR("encoded bias should call other GetConvPostProcess functions");
  auto pp = std::make_shared<V31ConvPostProcess>();
  const auto [sumin, sumin_kind] = conv.GetSuminInputAndKind();
  // A sum-in of any other kind adds no scales or shifts to the record, though its element size
  // still counts further down.
  const bool has_sumin = sumin != nullptr && (sumin_kind == kTensorFeature || sumin_kind == kTensorLiteralFeature ||
                                              sumin_kind == kTensorSramBuffer);
  if (conv.sq_param != nullptr) {
    const kernel::SQuantiParam& p = *conv.sq_param;
    pp->bias_lshift = p.bias_left_shift;
    pp->accu_rshift.assign(p.accu_right_shift.begin(), p.accu_right_shift.end());
    pp->out_rshift.assign(p.output_right_shift.begin(), p.output_right_shift.end());
    for (int32_t scale : p.output_scale) pp->out_scale.push_back(static_cast<uint16_t>(scale));
    if (has_sumin) {
      for (int32_t scale : p.sumin_scale) {
        QXDK_CHECK(scale >= 0 && scale <= 0xFFFF, "sumin scale ", scale, " does not fit 16 bits");
        pp->sumin_scale.push_back(static_cast<uint16_t>(scale));
      }
      // The parameter holds left shifts and the record right shifts, hence the sign change: a left
      // shift of 3 is stored as -3.
      for (int8_t shift : p.sumin_left_shift) pp->sumin_rshift.push_back(static_cast<int8_t>(-shift));
    }
  } else {
    const int8_t input_shift = conv.inputs.at(0)->GetShifts().at(0);
    const Tensor& weight = *conv.inputs.at(1);
    const Tensor& out = *conv.outputs.at(0);
    const uint32_t channels = out.GetRealDim().c;
    const std::vector<int8_t> weight_shifts = weight.GetShifts();
    const std::vector<int8_t> bias_shifts = bias.GetShifts();
    const std::vector<int8_t> out_shifts = out.GetShifts();
    const std::vector<int8_t> sumin_shifts = has_sumin ? sumin->GetShifts() : std::vector<int8_t>{};
    for (uint32_t n = 0; n < channels; ++n) {
      QXDK_CHECK(weight.IsWeight() || weight.IsSramBuffer());
      QXDK_CHECK(bias.IsBias() || bias.IsSramBuffer());
      // The shift of the accumulated products, to which bias, sum-in and output are aligned. With
      // input shift 7 and weight shift 6 it is 13; a bias shift of 10 then gives a left shift of
      // 3, an output shift of 5 a right shift of 8, and a sum-in shift of 4 a right shift of -9,
      // that is, 9 to the left.
      const auto p = static_cast<int8_t>(input_shift + weight_shifts.at(n));
      pp->bias_lshift.push_back(static_cast<int8_t>(p - bias_shifts.at(n)));
      pp->accu_rshift.push_back(0);
      pp->out_scale.push_back(1);
      QXDK_CHECK(conv.outputs.size() == 1, "conv ", conv.name, " should have exactly one output");
      pp->out_rshift.push_back(
          out.GetElementType() == ELEMENT_TYPE_FLOAT32 ? 0 : static_cast<uint8_t>(p - out_shifts.at(n)));
      if (has_sumin) {
        pp->sumin_scale.push_back(1);
        pp->sumin_rshift.push_back(static_cast<int8_t>(sumin_shifts.at(n) - p));
      }
    }
  }
  pp->enable_sumin_scale = EnableSuminScale(conv);
  // Must follow the assignment above, because a 32-bit sum-in turns the scale off whatever
  // EnableSuminScale answered.
  if (sumin != nullptr && sumin->GetElementBitSize() == 32) pp->enable_sumin_scale = false;
  pp->enable_out_scale = EnableOutputScale(conv);
  pp->enable_rounding = conv.enable_rounding;
  return pp;
}

// Unpacks one channel per word: bias in bits 0 to 31, output scale in 32 to 46, accumulator shift
// in 48 to 52, sum-in code in 53 and 54, output shift in 56 to 60. For example, 0x0845000300000010
// gives bias 16, scale 3, accumulator shift 5, sum-in shift 8 (code 2) and output shift 8.
std::shared_ptr<conv_kernel::PostProcess> V31Config::GetConvPostProcess(
    const Inst* inst, const std::vector<uint64_t>& encoded_bias) const {
  auto pp = std::make_shared<V31ConvPostProcess>();
  for (uint64_t word : encoded_bias) {
    pp->bias_data.push_back(static_cast<int32_t>(static_cast<uint32_t>(word)));
    pp->bias_lshift.push_back(0);
    pp->out_scale.push_back(static_cast<uint16_t>((word >> 32) & 0x7FFF));
    pp->accu_rshift.push_back(static_cast<uint8_t>((word >> 48) & 0x1F));
    pp->out_rshift.push_back(static_cast<uint8_t>((word >> 56) & 0x1F));
    pp->sumin_rshift.push_back(SuminShiftOfCode(static_cast<uint32_t>(word >> 53)));
  }
  // These words hold no sum-in scale, so `sumin_scale` gets no entries here; the builder for
  // 32-bit words adds them afterwards.
  pp->enable_sumin_scale = false;
  // Without an instruction, the output scale and rounding flags keep the record's defaults.
  if (inst != nullptr) {
    pp->enable_out_scale = EnableOutputScale(*inst);
    pp->enable_rounding = AsConv(*inst).enable_rounding;
  }
  return pp;
}

std::shared_ptr<conv_kernel::PostProcess> V31Config::GetConvPostProcess(
    const Inst* inst, const std::vector<uint32_t>& encoded_bias) const {
  return qxdk::BuildV31PostProcessFromInt32Bias(*this, inst, encoded_bias, /*disable_sumin_scale=*/false);
}

// Splits each word into a signed 16-bit scale (bits 16 to 31), a sign-and-magnitude shift
// (magnitude in bits 8 to 12, sign in bit 13) and an unsigned shift (bits 0 to 4). 0x00032205
// gives 3, -2 and 5. The mode decides which lists come back and in what order, so a caller must
// index the result by mode.
std::vector<std::vector<int32_t>> V31Config::DecodeEncodedScaleShift(const std::vector<int32_t>& words,
                                                                     uint32_t mode) const {
  std::vector<int32_t> scales, shift_a, shift_b;
  for (int32_t signed_word : words) {
    const auto word = static_cast<uint32_t>(signed_word);
    scales.push_back(static_cast<int16_t>(word >> 16));
    const auto magnitude = static_cast<int32_t>((word >> 8) & 0x1F);
    shift_a.push_back((word & (1u << 13)) != 0 ? -magnitude : magnitude);
    shift_b.push_back(static_cast<int32_t>(word & 0x1F));
  }
  switch (mode) {
    case 31:
    case 32:
    case 41:
    case 42:
      return {shift_a, shift_b};
    case 33:
    case 39:
    case 40:
      return {shift_b};
    case 36:
      return {shift_a};
    case 37: {
      std::vector<int32_t> combined;
      for (size_t i = 0; i < words.size(); ++i) {
        // The two shifts merge into one signed value, which loses nothing only if at least one is
        // zero and the first is not positive: (-3, 0) gives -3 and (0, 5) gives 5.
        QXDK_CHECK(shift_a[i] == 0 || shift_b[i] == 0);
        QXDK_CHECK(shift_a[i] <= 0);
        combined.push_back(shift_a[i] + shift_b[i]);
      }
      return {combined};
    }
    case 38:
      return {scales, shift_a, shift_b};
    default:
      QXDK_UNREACHABLE("Should not reach here. Invalid elementwise type");
  }
}

std::shared_ptr<V31ConvPostProcess> V31Config::MakeEmptyV31PostProcess() const {
  return std::make_shared<V31ConvPostProcess>();
}

}  // namespace qxdk
