// Second-generation bias, sum-in and shift encoding of convolutions, three-dimensional
// convolutions and matrix multiplications.
#include "march/v31_bias_encoding.h"

#include <limits>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/bias_shift.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// In the interleaved form a channel takes four int32 entries: two halves of its bias word, one
// sum-in word and one entry left 0. Eight channels make a group of 32 entries.
constexpr uint32_t kGroupChannels = 8;
constexpr uint32_t kEntriesPerChannel = 4;

// Fields of the 64-bit encoded bias word.
uint64_t PackBiasWord(int32_t bias, uint32_t out_scale, uint32_t accu_rshift, uint32_t out_rshift) {
  // Bits 0-31 hold the bias, 32-47 the output scale, 48-52 the accumulator shift and 56 upwards
  // the output shift. The bias goes through uint32_t first, since sign extension of a negative one
  // would set the fields above it: -1 must fill the low half only.
  return uint64_t{static_cast<uint32_t>(bias)} | uint64_t{out_scale} << 32 | uint64_t{accu_rshift} << 48 |
         uint64_t{out_rshift} << 56;
}
// Bits 53 and 54 are free because the accumulator shift below them is at most 31. The code is ORed
// in, so it must be set at most once on a freshly packed word.
void SetSuminCode(uint64_t* word, uint32_t code) { *word |= uint64_t{code & 3} << 53; }

// The 32-bit sum-in code of a left shift of the sum-in: 0 none, 2 right by 8, 3 left by 8; any
// other shift has no code.
bool SuminCodeOfLeftShift(int32_t left_shift, uint32_t* code) {
  // On an unsupported shift `code` is left untouched, so a caller that ignores the result keeps
  // its initial value.
  switch (left_shift) {
    case 0:
      *code = 0;
      return true;
    case -8:
      *code = 2;
      return true;
    case 8:
      *code = 3;
      return true;
    default:
      return false;
  }
}

// What the shift errors of one channel print.
struct ChannelShifts {
  int32_t input_shift = 0;
  int32_t weight_shift = 0;
};

// A missing shift reads as 0 instead of failing, because the value goes into error text and not
// into an encoded word. ShiftOfChannel is the strict counterpart for encoding.
int8_t ShiftAtOrZero(const std::vector<int8_t>& shifts, size_t i) { return i < shifts.size() ? shifts[i] : 0; }

// The shift of channel n: a tensor with one shift for all channels gives it to every channel.
int32_t ShiftOfChannel(const std::vector<int8_t>& shifts, size_t n) {
  // An empty list, or one longer than a single entry but too short for n, throws from at().
  return shifts.size() == 1 ? shifts[0] : shifts.at(n);
}

ChannelShifts ShiftsOfChannel(const Inst& inst, size_t n) {
  ChannelShifts s;
  if (!inst.inputs.empty() && inst.inputs[0] != nullptr) s.input_shift = ShiftAtOrZero(inst.inputs[0]->GetShifts(), 0);
  if (inst.inputs.size() > 1 && inst.inputs[1] != nullptr) {
    s.weight_shift = ShiftAtOrZero(inst.inputs[1]->GetShifts(), n);
  }
  return s;
}

// Rule Q: the word of channel n from the scale-quantisation parameters. A bias left shift the
// hardware field cannot apply exactly (outside 0 to 31, or a product past int32) is the model's.
uint64_t BiasWordFromParams(const kernel::SQuantiParam& p, size_t n, int32_t bias, const ChannelShifts& shifts,
                            const std::string& name) {
  // The product is formed in int64, where even -2^31 * 2^31 fits, and a multiplication avoids
  // shifting a negative number. An out-of-range shift is never applied; 0 stands in until the
  // error below. Bias 3 with left shift 4 gives 48, while 2^20 with shift 11 gives 2^31, one past
  // int32, and is reported.
  const int32_t left_shift = p.bias_left_shift.at(n);
  const int64_t shifted = left_shift >= 0 && left_shift <= 31 ? int64_t{bias} * (int64_t{1} << left_shift) : 0;
  if (left_shift < 0 || left_shift > 31 || shifted < std::numeric_limits<int32_t>::min() ||
      shifted > std::numeric_limits<int32_t>::max()) {
    ReportShiftError("invalid bias shift ", left_shift, shifts.input_shift, kWeightShiftSeparator, shifts.weight_shift,
                     name);
  }
  // An empty vector means a default of 1 for the scale and for both right shifts, not 0.
  // BiasWordFromShifts differs: it writes 0 for the scale and the accumulator shift.
  uint32_t out_scale = 1;
  if (!p.output_scale.empty()) {
    // The unsigned cast lets one comparison reject negative scales as well as those above 32767.
    QXDK_CHECK(static_cast<uint32_t>(p.output_scale.at(n)) <= 32767);
    out_scale = static_cast<uint32_t>(p.output_scale.at(n));
  }
  uint32_t accu = 1;
  if (!p.accu_right_shift.empty()) {
    QXDK_CHECK(p.accu_right_shift.at(n) >= 0 && p.accu_right_shift.at(n) <= 31);
    accu = static_cast<uint32_t>(p.accu_right_shift.at(n));
  }
  uint32_t out_rshift = 1;
  if (!p.output_right_shift.empty()) {
    QXDK_CHECK(p.output_right_shift.at(n) >= 0 && p.output_right_shift.at(n) <= 31);
    out_rshift = static_cast<uint32_t>(p.output_right_shift.at(n));
  }
  return PackBiasWord(static_cast<int32_t>(shifted), out_scale, accu, out_rshift);
}

// Rule S: the word of channel n from tensor shifts; p is the product shift.
uint64_t BiasWordFromShifts(int32_t bias, int32_t bias_shift, int32_t output_shift, int32_t p,
                            const ChannelShifts& shifts, const std::string& name) {
  // Passing p as both the lowest and the highest shift leaves p as the one acceptable result, so
  // the bias ends on the same scale as the input-weight products it is added to.
  const auto [shift, value] = NormalizeBiasShift(bias, bias_shift, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max(), p, p);
  // A bias that no int32 holds at the product shift comes back at its own shift.
  if (shift != p) {
    ReportShiftError("invalid bias shift ", bias_shift, shifts.input_shift, kWeightShiftSeparator, shifts.weight_shift,
                     name);
  }
  // The accumulator is at shift p and the output at output_shift, so d is the right shift between
  // them: p = 12 and output shift 5 give 7. A negative d would need a left shift, which this field
  // does not express.
  const int32_t d = p - output_shift;
  if (d < 0 || d > 32) {
    ReportShiftError("invalid output shift ", output_shift, shifts.input_shift, kWeightShiftSeparator,
                     shifts.weight_shift, name);
  }
  // 32 passes the range test above but raises an internal error here, so a packed output shift
  // stays within 0 to 31, as in BiasWordFromParams.
  if (d == 32) QXDK_INTERNAL_ERROR();
  return PackBiasWord(value, 0, 0, static_cast<uint32_t>(d));
}

uint32_t SuminWordFromParams(const kernel::SQuantiParam& p, size_t n) {
  uint32_t scale = 1;
  if (!p.sumin_scale.empty()) {
    QXDK_CHECK(p.sumin_scale.at(n) >= 0 && p.sumin_scale.at(n) <= 32767);
    scale = static_cast<uint32_t>(p.sumin_scale.at(n));
  }
  // The parameter is a left shift and the encoded field a right shift, hence the sign change. It
  // is widened to int32_t first, so negating -128 is harmless. Left shift 3 becomes -3, stored as
  // 61 in six bits; left shifts outside -31 to 32 fail in EncodeSuminScaleShift. Without the
  // vector the field is a right shift by 1.
  const int32_t shift = p.sumin_left_shift.empty() ? 1 : -int32_t{p.sumin_left_shift.at(n)};
  return EncodeSuminScaleShift(scale, shift);
}

// d = sum-in shift - product shift, a right shift of the sum-in.
uint32_t SuminWordFromShifts(uint32_t sumin_type, int32_t d) {
  // When d lies below `low`, the part of the left shift that the field may not hold moves into the
  // scale. For int8 and d = -12 the result is scale 8 with shift -9, and 8 * 2^9 = 2^12 as wanted.
  // The excess stops at 14 because 2^15 would pass the scale limit of 32767. A d above `high` is
  // written as `high`.
  auto scaled = [&](int32_t low, int32_t high) {
    if (d < low) {
      QXDK_CHECK(low - d <= 14, "sumin scale 2^", low - d, " exceeds its field");
      return EncodeSuminScaleShift(1u << (low - d), low);
    }
    return EncodeSuminScaleShift(1, d < high ? d : high);
  };
  switch (sumin_type) {
    case ELEMENT_TYPE_INT8:
      return scaled(-9, 22);
    case ELEMENT_TYPE_INT4:
      return scaled(-13, 18);
    case ELEMENT_TYPE_INT32:
      // A 32-bit sum-in has no scale or shift here; EncodeConvQuantiParams puts its shift into the
      // bias word through SetSuminCode.
      return 0;
    default:
      // Other types are neither rescaled nor clamped, so a d outside -32 to 31 raises the error of
      // EncodeSuminScaleShift.
      return EncodeSuminScaleShift(1, d);
  }
}

// Every encoder calls this before reading values. WriteEncodedBias sets the encoded mark at its
// end, so encoding the same tensor twice stops here instead of treating packed words as biases.
void CheckBiasNotEncoded(const Tensor& bias) {
  if (bias.IsEncoded()) QXDK_INTERNAL_ERROR("encode bias should not come here");
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) {
    QXDK_INTERNAL_ERROR("bias element type should be normalized to int32 before");
  }
}

// Writes the words into the bias tensor in the word form, or interleaved with the sum-in words.
void WriteEncodedBias(Tensor& bias, const std::vector<uint64_t>& words, const std::vector<uint32_t>* sumin) {
  if (!bias.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *bias.attributes;
  if (sumin == nullptr) {
    // The int32 values are dropped here, so callers must have built all words beforehand. The
    // element type changes along with the data to match the int64 words.
    a.int32_data.clear();
    a.element_type = ELEMENT_TYPE_INT64;
    bias.SetData(std::vector<int64_t>(words.begin(), words.end()));
  } else {
    const auto channels = static_cast<uint32_t>(words.size());
    // The channel count is padded to whole groups: 10 channels give c8 = 16 and 64 entries, and
    // the lanes of the six missing channels stay 0.
    const uint32_t c8 = AlignCeil<uint32_t>(channels, kGroupChannels);
    std::vector<int32_t> data(static_cast<size_t>(c8) * kEntriesPerChannel, 0);
    for (uint32_t i = 0; i < channels; ++i) {
      // Each group stores its 8 bias words first, low half before high half, then its 8 sum-in
      // words, then 8 zeros. Channel 10 has group offset 32 and lane 2, so its word lies at 36 and
      // 37 and its sum-in word at 32 + 16 + 2 = 50.
      const size_t group = (i / kGroupChannels) * kGroupChannels * kEntriesPerChannel;
      const uint32_t lane = i % kGroupChannels;
      data[group + 2 * lane] = static_cast<int32_t>(static_cast<uint32_t>(words[i]));
      data[group + 2 * lane + 1] = static_cast<int32_t>(static_cast<uint32_t>(words[i] >> 32));
      data[group + 2 * kGroupChannels + lane] = static_cast<int32_t>((*sumin)[i]);
    }
    bias.SetData(std::move(data));
    // The tensor now holds c8 rows of four entries instead of one value per channel. The old
    // dimensions and mapper are reset before the new ones are set, and the mapper, real and
    // aligned dimensions must all describe the same c8 by 4 layout.
    bias.ResetRealDimAndVectorAndMapper();
    bias.SetDimVectorMapper({0, 3});
    bias.SetRealDimVector({c8, kEntriesPerChannel});
    bias.SetAlignedDim(T4<uint32_t>(c8, 1, 1, kEntriesPerChannel));
    // The shift list grows to the padded channel count. New entries copy the first shift, so a
    // tensor with one shift of 7 and 10 channels ends with sixteen 7s; an empty list is filled
    // with 0.
    a.shifts.resize(c8, a.shifts.empty() ? int8_t{0} : a.shifts[0]);
    bias.MarkRigid();
  }
  bias.SetEncoded();
}

// The interleaved form needs exactly one sum-in word per bias word, because WriteEncodedBias
// indexes both by channel. In the plain form `sumin` is not written at all, so callers must make
// sure that nothing in it is needed.
void WriteForm(Tensor& bias, const std::vector<uint64_t>& words, const std::vector<uint32_t>& sumin, bool interleaved) {
  if (interleaved) {
    const bool has_sumin_part = !sumin.empty();
    QXDK_ASSERT(has_sumin_part);
    const bool same_length = words.size() == sumin.size();
    QXDK_ASSERT(same_length);
    WriteEncodedBias(bias, words, &sumin);
  } else {
    WriteEncodedBias(bias, words, nullptr);
  }
}

uint32_t KernelNumber(const Inst& inst) { return inst.outputs.at(0)->GetRealDim().c; }

// Raises an internal error unless there is one entry per kernel; `may_be_empty` admits vectors for
// which BiasWordFromParams has a default.
void RequireSize(const Inst& inst, size_t size, uint32_t kernels, bool may_be_empty, const char* message) {
  if (size == kernels || (may_be_empty && size == 0)) return;
  QXDK_INTERNAL_ERROR(inst.name, message);
}

}  // namespace

// The scale takes the low 16 bits and the shift six bits of two's complement from bit 16. Scale 8
// with shift -9 gives 55 << 16 | 8, that is 0x370008. The scale is not checked here, so callers
// must keep it within 16 bits or it would overwrite the shift.
uint32_t EncodeSuminScaleShift(uint32_t scale, int32_t shift) {
  if (shift < -32 || shift >= 32) QXDK_INTERNAL_ERROR("value ", shift, " exceeds limit [", -32, ", ", 32, ")");
  return scale | (static_cast<uint32_t>(shift) & 63u) << 16;
}

// A 32-bit sum-in answers false because it is shifted by a code in the bias word. The test looks
// at the bit size and not at where the tensor lives, so a narrower sum-in in an SRAM buffer also
// answers true.
bool V31Config::EnableSuminScale(const Inst& inst) const {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr) return false;
  const Tensor* sumin = conv->GetSuminInputAndKind().first;
  return sumin != nullptr && sumin->GetElementBitSize() != 32;
}

// Builds one bias word per channel, from sq_param when present and otherwise from the tensors'
// shifts, collects sum-in words alongside, and lets WriteForm replace the bias data in one step at
// the end. Input 2 must hold an int32 bias that is not yet encoded.
void V31Config::EncodeConvQuantiParams(Inst& inst) const {
  auto* conv = dynamic_cast<ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR(inst.name, " is no convolution");
  Tensor& bias = *conv->inputs.at(2);
  CheckBiasNotEncoded(bias);
  const auto [sumin, sumin_kind] = conv->GetSuminInputAndKind();
  const bool sumin_feature = sumin != nullptr && sumin->IsFeature();
  // The buffer case matters for the shift code under sq_param: a 32-bit sum-in in an SRAM buffer
  // gets its code but no sum-in words, so the bias keeps the plain 64-bit form. A 32-bit feature
  // gets both.
  const bool sumin_or_buffer = sumin != nullptr && (sumin->IsFeature() || sumin->IsSramBuffer());
  const bool sumin32 = sumin_feature && sumin->GetElementType() == ELEMENT_TYPE_INT32;
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  const bool sumin_scale = EnableSuminScale(*conv);
  std::vector<uint64_t> words;
  std::vector<uint32_t> sumin_words;

  if (conv->sq_param != nullptr) {
    const kernel::SQuantiParam& p = *conv->sq_param;
    const uint32_t k = KernelNumber(*conv);
    RequireSize(*conv, values.size(), k, false, " bias size is not equal to kernel num");
    RequireSize(*conv, p.bias_left_shift.size(), k, false, " bias_left_shift is not equal to kernel num");
    RequireSize(*conv, p.output_right_shift.size(), k, true,
                " output_right_shift should be empty or equal to kernel num");
    if (sumin != nullptr) {
      if (sumin32) {
        // One shift serves all channels of a 32-bit sum-in: the loop below takes entry 0 for every
        // word. The accepted values are those that SuminCodeOfLeftShift can encode, and an empty
        // list counts as 0.
        const int8_t first = p.sumin_left_shift.empty() ? 0 : p.sumin_left_shift[0];
        if (first != -8 && first != 0 && first != 8) {
          QXDK_INTERNAL_ERROR(conv->name, " , 32bit sumin shift only supports -8, 0, 8");
        }
      } else {
        RequireSize(*conv, p.sumin_scale.size(), k, false,
                    " has sumin but sumin_scale size is not equal to kernel num");
        RequireSize(*conv, p.sumin_left_shift.size(), k, false,
                    " has sumin but sumin_left_shift size is not equal to kernel num");
      }
    } else {
      // Without a sum-in the loop below reads neither vector, so leftover entries lead to a
      // warning and not an error.
      if (!p.sumin_scale.empty()) QXDK_WARN(conv->name, " has no sumin but sumin_scale is not empty");
      if (!p.sumin_left_shift.empty()) QXDK_WARN(conv->name, " has no sumin but sumin_left_shift is not empty");
    }
    RequireSize(*conv, p.output_scale.size(), k, true, " output_scale should be empty or equal to kernel num");
    RequireSize(*conv, p.accu_right_shift.size(), k, true, " accu_right_shift should be empty or equal to kernel num");
    for (size_t n = 0; n < values.size(); ++n) {
      uint64_t word = BiasWordFromParams(p, n, values[n], ShiftsOfChannel(*conv, n), conv->name);
      // A left shift of 8 becomes code 3 in bits 53 and 54. An empty shift list leaves these bits
      // 0, which is the code for no shift.
      if (sumin_or_buffer && sumin->GetElementBitSize() == 32 && !p.sumin_left_shift.empty()) {
        uint32_t code = 0;
        SuminCodeOfLeftShift(p.sumin_left_shift[0], &code);
        SetSuminCode(&word, code);
      }
      words.push_back(word);
      if (sumin_scale) {
        sumin_words.push_back(SuminWordFromParams(p, n));
      } else if (sumin32) {
        // The zero keeps the list as long as `words`, which the interleaved form requires; the
        // shift itself is already in the bias word.
        sumin_words.push_back(0);
      }
    }
  } else {
    const int32_t input_shift = conv->inputs.at(0)->GetShifts().at(0);
    const std::vector<int8_t> weight_shifts = conv->inputs.at(1)->GetShifts();
    const std::vector<int8_t> bias_shifts = bias.GetShifts();
    const std::vector<int8_t> output_shifts = conv->outputs.at(0)->GetShifts();
    // For a sum-in that is not a feature the list stays empty. ShiftOfChannel would throw on it,
    // so the loop reads it under sumin_feature only.
    const std::vector<int8_t> sumin_shifts = sumin_feature ? sumin->GetShifts() : std::vector<int8_t>{};
    for (size_t n = 0; n < values.size(); ++n) {
      const ChannelShifts shifts{input_shift, ShiftOfChannel(weight_shifts, n)};
      // The shift of an input-weight product is the sum of both shifts, and the bias, output and
      // sum-in are all aligned to it. Input shift 4 and weight shift 7 give 11; an output shift of
      // 5 then needs a right shift of 6.
      const int32_t p = input_shift + ShiftOfChannel(weight_shifts, n);
      uint64_t word = BiasWordFromShifts(values[n], ShiftOfChannel(bias_shifts, n), ShiftOfChannel(output_shifts, n), p,
                                         shifts, conv->name);
      if (sumin_feature) {
        const int32_t sumin_shift = ShiftOfChannel(sumin_shifts, n);
        if (sumin32) {
          // A 32-bit sum-in is only shifted, by the code of its left shift p - s.
          uint32_t code = 0;
          // With p = 12 a sum-in shift of 4 asks for 8 to the left, code 3. A sum-in shift of 9
          // asks for 3, which has no code and is reported.
          if (!SuminCodeOfLeftShift(p - sumin_shift, &code)) {
            ReportShiftError("invalid sumin shift ", sumin_shift, shifts.input_shift, kWeightShiftSeparator,
                             shifts.weight_shift, conv->name);
          }
          SetSuminCode(&word, code);
        }
        // The sign is opposite to the code above because this field counts right shifts: an int8
        // sum-in with s = 4 and p = 12 gives d = -8, stored as scale 1 and shift -8. For an int32
        // sum-in the word is 0.
        sumin_words.push_back(SuminWordFromShifts(sumin->GetElementType(), sumin_shift - p));
      }
      words.push_back(word);
    }
  }
  const bool interleaved = sumin_scale || sumin32;
  if (!interleaved) {
    // The plain form would silently drop sum-in words, so none may exist at this point; sumin32 is
    // already false in this branch.
    const bool sumin_part_only_with_32_bits = sumin_words.empty() || sumin32;
    QXDK_ASSERT(sumin_part_only_with_32_bits);
  }
  WriteForm(bias, words, sumin_words, interleaved);
}

// Unlike EncodeConvQuantiParams, this takes the sum-in directly from input 3, whatever kind of
// tensor it is, and any sum-in selects the interleaved form. Vector lengths are not compared with
// the kernel number; a parameter vector that is too short throws from at() in the loop.
void V31Config::EncodeConvBias(Inst& inst) const {
  Tensor& bias = *inst.inputs.at(2);
  if (!bias.IsBias()) QXDK_INTERNAL_ERROR();
  CheckBiasNotEncoded(bias);
  Tensor* sumin = inst.inputs.size() > 3 ? inst.inputs[3].get() : nullptr;
  const auto* quanti = dynamic_cast<const SQuantiInst*>(&inst);
  // An instruction that is no SQuantiInst, or one whose sq_param is null, falls back to the tensor
  // shifts.
  const kernel::SQuantiParam* params = quanti != nullptr ? quanti->sq_param.get() : nullptr;
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  std::vector<uint64_t> words;
  std::vector<uint32_t> sumin_words;
  if (params != nullptr) {
    for (size_t n = 0; n < values.size(); ++n) {
      words.push_back(BiasWordFromParams(*params, n, values[n], ShiftsOfChannel(inst, n), inst.name));
      if (sumin != nullptr) {
        sumin_words.push_back(sumin->GetElementBitSize() == 32 ? 0 : SuminWordFromParams(*params, n));
      }
    }
  } else {
    const int32_t input_shift = inst.inputs.at(0)->GetShifts().at(0);
    const std::vector<int8_t> weight_shifts = inst.inputs.at(1)->GetShifts();
    const std::vector<int8_t> bias_shifts = bias.GetShifts();
    const std::vector<int8_t> output_shifts = inst.outputs.at(0)->GetShifts();
    const std::vector<int8_t> sumin_shifts = sumin != nullptr ? sumin->GetShifts() : std::vector<int8_t>{};
    for (size_t n = 0; n < values.size(); ++n) {
      const int32_t p = input_shift + ShiftOfChannel(weight_shifts, n);
      words.push_back(BiasWordFromShifts(values[n], ShiftOfChannel(bias_shifts, n), ShiftOfChannel(output_shifts, n), p,
                                         {input_shift, ShiftOfChannel(weight_shifts, n)}, inst.name));
      if (sumin != nullptr)
        sumin_words.push_back(SuminWordFromShifts(sumin->GetElementType(), ShiftOfChannel(sumin_shifts, n) - p));
    }
  }
  if (sumin == nullptr) {
    const bool sumin_part_empty = sumin_words.empty();
    QXDK_ASSERT(sumin_part_empty);
  }
  WriteForm(bias, words, sumin_words, sumin != nullptr);
}

// Takes the shifts as arguments, so it needs no instruction. An empty `sumin_shifts` means no
// sum-in and selects the plain form; otherwise the sum-in is encoded as int8, with shifts below -9
// moved into the scale and shifts above 22 clamped. The first input shift applies to all channels.
void V31Config::EncodeBiasValues(const std::string& name, Tensor& bias, const std::vector<int8_t>& input_shifts,
                                 const std::vector<int8_t>& weight_shifts, const std::vector<int8_t>& sumin_shifts,
                                 const std::vector<int8_t>& output_shifts) const {
  CheckBiasNotEncoded(bias);
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  const std::vector<int8_t> bias_shifts = bias.GetShifts();
  const int32_t input_shift = input_shifts.at(0);
  std::vector<uint64_t> words;
  std::vector<uint32_t> sumin_words;
  for (size_t n = 0; n < values.size(); ++n) {
    const int32_t p = input_shift + ShiftOfChannel(weight_shifts, n);
    words.push_back(BiasWordFromShifts(values[n], ShiftOfChannel(bias_shifts, n), ShiftOfChannel(output_shifts, n), p,
                                       {input_shift, ShiftOfChannel(weight_shifts, n)}, name));
    if (!sumin_shifts.empty())
      sumin_words.push_back(SuminWordFromShifts(ELEMENT_TYPE_INT8, ShiftOfChannel(sumin_shifts, n) - p));
  }
  WriteForm(bias, words, sumin_words, !sumin_shifts.empty());
}

// The parameters come from the caller and not from the instruction, which supplies the kernel
// number, the name and the shifts for error text. The lengths are checked before the loop so that
// a mismatch names the instruction instead of throwing from at().
void V31Config::EncodeBiasForInst(const Inst& inst, Tensor& bias, const kernel::SQuantiParam& p) const {
  CheckBiasNotEncoded(bias);
  const uint32_t k = KernelNumber(inst);
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  RequireSize(inst, values.size(), k, false, " bias size is not equal to kernel num");
  RequireSize(inst, p.bias_left_shift.size(), k, false, " bias_left_shift is not equal to kernel num");
  RequireSize(inst, p.output_right_shift.size(), k, true, " output_right_shift should be empty or equal to kernel num");
  if (!p.sumin_scale.empty()) {
    RequireSize(inst, p.sumin_scale.size(), k, false, " has sumin but sumin_scale size is not equal to kernel num");
    RequireSize(inst, p.sumin_left_shift.size(), k, false,
                " has sumin but sumin_left_shift size is not equal to kernel num");
  }
  RequireSize(inst, p.output_scale.size(), k, true, " output_scale should be empty or equal to kernel num");
  RequireSize(inst, p.accu_right_shift.size(), k, true, " accu_right_shift should be empty or equal to kernel num");
  // No sum-in tensor is consulted: either vector being filled selects the interleaved form. With
  // left shifts alone, SuminWordFromParams uses scale 1.
  const bool with_sumin = !p.sumin_scale.empty() || !p.sumin_left_shift.empty();
  std::vector<uint64_t> words;
  std::vector<uint32_t> sumin_words;
  for (size_t n = 0; n < values.size(); ++n) {
    words.push_back(BiasWordFromParams(p, n, values[n], ShiftsOfChannel(inst, n), inst.name));
    if (with_sumin) sumin_words.push_back(SuminWordFromParams(p, n));
  }
  WriteForm(bias, words, sumin_words, with_sumin);
}

bool V31Config::EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const {
  // Shifting as unsigned keeps negative values well defined, and the mask keeps the count below
  // 64. The result must fit int32 with exponent 0, as there is no other exponent to fall back on:
  // 3 with shift 4 gives mantissa 48, while 1 with shift 31 gives 2^31, so the answer is false
  // with mantissa 0.
  const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(value) << (static_cast<uint32_t>(shift) & 63));
  *exponent = 0;
  if (t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max()) {
    *mantissa = t;
    return true;
  }
  *mantissa = 0;
  return false;
}

// Nothing is moved into the sum-in: its mantissa and exponent are 0 even on failure, and the
// result is that of EncodeBiasValue for the whole value.
bool V31Config::DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                                       int64_t* sumin_mantissa, int32_t* sumin_exponent) const {
  *sumin_mantissa = 0;
  *sumin_exponent = 0;
  return EncodeBiasValue(value, shift, bias_mantissa, bias_exponent);
}

}  // namespace qxdk
