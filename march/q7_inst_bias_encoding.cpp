// First-generation bias encoding of whole instructions: convolutions, the instructions whose bias
// passes the accumulator through unchanged, and the two-stage int8/uint8 conversion.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "march/bias_shift.h"
#include "march/interface/q7a_rounding_scale.h"
#include "march/interface/support_rules.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// Bit 16 is the lowest bit of the output scale field and bit 31 the lowest of the sum-in scale
// field in the 64-bit word EncodeConvQuantiParams builds, so the value is 1 << 16 | 1 << 31 with
// the bias and shift fields 0.
constexpr uint64_t kIdentityWord64 = 0x80010000u;  // bias 0, output and sumin scale 1, no shift

// Accepts acc - window <= shift <= acc, so that acc - shift lies in 0 to window. With acc 12 and
// window 31, shifts -19 to 12 pass. Callers must test before they cast the difference to unsigned,
// as they place it in the word without a mask.
bool ShiftOutsideWindow(int32_t shift, int32_t acc, int32_t window) { return shift > acc || shift + window < acc; }

// For tensors that must have a shift: at(0) throws on an empty list, where FirstShiftIfAny returns
// none.
int32_t FirstShift(const Tensor& tensor) {
  const std::vector<int8_t> shifts = tensor.GetShifts();
  return shifts.at(0);
}

// The first shift of a tensor, none for one without shifts (the int32 output of a scale-quantised
// layer, whose record alone defines its values, and the copies of it).
std::optional<int32_t> FirstShiftIfAny(const Tensor& tensor) {
  const std::vector<int8_t> shifts = tensor.GetShifts();
  if (shifts.empty()) return std::nullopt;
  return shifts.front();
}

// Lets a tensor with one shift serve every channel: {5} gives 5 for n = 3, and {5, 6} gives 6 from
// n = 1 on. The list must not be empty, since back() of an empty vector is undefined.
template <typename T>
T EntryOrLast(const std::vector<T>& values, size_t n) {
  return n < values.size() ? values[n] : values.back();
}

// Stops on a value that is too large instead of masking it, which would hide the error, or letting
// it spill into the next field. Callers first cast signed values to unsigned of the same width, so
// an int8 -1 arrives as 255 and exceeds a limit of 15 or 31.
uint64_t Field(uint64_t value, uint64_t limit, uint32_t bit) {
  if (value > limit) QXDK_INTERNAL_ERROR();
  return value << bit;
}

// Nothing is written before every word is built.
template <typename Word>
void StoreEncodedBias(Tensor& bias, std::vector<Word> words) {
  if (!bias.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  // The bias arrives as int32. With 64-bit words the element type has to change along with the
  // data, while 32-bit words keep int32 as a mere container for packed fields.
  bias.attributes->element_type = sizeof(Word) == 8 ? ELEMENT_TYPE_INT64 : ELEMENT_TYPE_INT32;
  if constexpr (sizeof(Word) == 8) {
    bias.SetData(std::vector<int64_t>(words.begin(), words.end()));
  } else {
    bias.SetData(std::vector<int32_t>(words.begin(), words.end()));
  }
  bias.SetEndianness(1);
  bias.SetEncoded();
}

// The element type alone cannot tell an encoded bias from a plain one, because 32-bit words are
// stored as int32 too. Encoding packed words a second time would read them as bias values.
void RequireUnencodedInt32(const Tensor& bias) {
  if (bias.IsEncoded() || bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
}

// Being noreturn lets FoldRoundingIntoParams read its optional right after the check: control gets
// there only when a value exists.
[[noreturn]] void RefuseRoundingBias(const std::string& layer, size_t channel) {
  RefuseByRule(SupportRuleId::kFirstGenerationRoundingBiasWord, "layer \"", layer,
               "\": enable_rounding needs the bias of output channel ", channel,
               " plus half an output unit, which the first generation's bias word cannot hold");
}

// The post-process truncates its last shift, so a scale-quantised convolution that rounds gets
// its half unit in the bias: at the accumulator's shift for an int32 output, and for a scale
// stage the truncating stage that gives the same values, whose bias joins after the accumulator
// shift. The bias values and shifts stay exact or the model is refused.
void FoldRoundingIntoParams(const std::string& layer, bool int32_output, std::vector<int32_t>& values,
                            kernel::SQuantiParam& params) {
  for (size_t n = 0; n < values.size(); ++n) {
    // For a record whose shift is moved this runs before the caller's size checks, so at() is what
    // catches a record shorter than the bias.
    const int32_t right = params.output_right_shift.at(n);
    int64_t addend = 0;
    if (int32_output) {
      // With no right shift no bits are dropped, so there is nothing to round, and right - 1 would
      // be a negative shift count.
      if (right <= 0) continue;
      // Half of the unit that the shift leaves: a right shift of 5 truncates to multiples of 32,
      // so 16 is added before it.
      addend = int64_t{1} << (right - 1);
    } else {
      const int32_t scale = params.output_scale.at(n);
      const std::optional<RoundingScaleStage> stage = FindRoundingScaleStage(scale, right, -128, 127);
      if (!stage.has_value()) {
        RefuseByRule(SupportRuleId::kVelna2TruncatedRoundingScale, "layer \"", layer, "\": output channel ", n,
                     " rounds its scale ", scale, " and right shift ", right,
                     ", which velna2's truncating post-process cannot");
      }
      // The stage's bias applies after the accumulator shift, but the word's bias is added before
      // it, so it is scaled up. A stage bias of 3 with accu_right_shift 4 becomes 48, and (x + 48)
      // >> 4 equals (x >> 4) + 3 exactly.
      addend = int64_t{stage->bias} << params.accu_right_shift.at(n);
      // The scale and shift must change together with the addend, since the three describe one
      // equivalent stage. The caller passes a local copy of the record, so the convolution's own
      // parameters stay as they were.
      params.output_scale[n] = stage->scale;
      params.output_right_shift[n] = static_cast<int8_t>(stage->right);
    }
    // The bias term is a value with a left shift, and the sum has to take that form again: 5 with
    // shift 2 is 20, plus an addend of 16 is 36, which 9 with shift 2 holds exactly.
    const std::optional<std::pair<int32_t, int32_t>> bias =
        Int16BiasWithAddend(values[n], params.bias_left_shift.at(n), addend);
    if (!bias.has_value()) RefuseRoundingBias(layer, n);
    values[n] = bias->first;
    params.bias_left_shift[n] = static_cast<int8_t>(bias->second);
  }
}

// A negative sum-in left shift has no field in the bias word; an even sum-in scale takes it
// instead, which leaves the sum-in term exact. An absent shift is 0.
void SettleSuminShifts(kernel::SQuantiParam& params, size_t kernels) {
  if (params.sumin_left_shift.empty()) params.sumin_left_shift.assign(kernels, 0);
  // Bounded by both lists because their sizes are compared with the kernel count later, in
  // EncodeConvQuantiParams.
  for (size_t n = 0; n < params.sumin_left_shift.size() && n < params.sumin_scale.size(); ++n) {
    int8_t& shift = params.sumin_left_shift[n];
    int32_t& scale = params.sumin_scale[n];
    // Scale 12 with shift -2 becomes 6 with -1, then 3 with 0. Scale 6 with shift -2 stops at 3
    // with -1, and a zero scale stops at once; a shift that is still negative is then refused by
    // RequireInField.
    while (shift < 0 && scale != 0 && scale % 2 == 0) {
      scale /= 2;
      ++shift;
    }
  }
}

// The record of a scale-quantised convolution is the model's: a value beyond its field of the
// bias word is a model the word cannot hold.
void RequireInField(const std::string& layer, size_t n, const char* what, int64_t value, int64_t highest) {
  // The value comes in as a signed int64, so a negative entry is reported as itself rather than as
  // the large unsigned number Field would see.
  if (value >= 0 && value <= highest) return;
  RefuseByRule(SupportRuleId::kFirstGenerationConvPostProcessField, "layer \"", layer, "\": ", what, " ", value,
               " of output channel ", n, " is beyond the 0 to ", highest,
               " of its field in the first generation's convolution post-process");
}

// Indexes without bounds checks, so it must follow the caller's size checks. The limits equal
// those passed to Field, which turns a bad model value into a refusal naming the layer before it
// could become an internal error. Fields that the word leaves out are skipped, as their lists may
// be empty.
void RequireRecordInFields(const std::string& layer, const kernel::SQuantiParam& params, bool int32_output,
                           bool with_sumin, size_t kernels) {
  for (size_t n = 0; n < kernels; ++n) {
    RequireInField(layer, n, "bias_left_shift", params.bias_left_shift[n], 15);
    RequireInField(layer, n, "output_right_shift", params.output_right_shift[n], 31);
    if (!int32_output) {
      RequireInField(layer, n, "output_scale", params.output_scale[n], 32767);
      RequireInField(layer, n, "accu_right_shift", params.accu_right_shift[n], 31);
    }
    if (with_sumin) {
      RequireInField(layer, n, "sumin_scale", params.sumin_scale[n], 32767);
      RequireInField(layer, n, "sumin_left_shift", params.sumin_left_shift[n], 15);
    }
  }
}

}  // namespace

// Packs one word per output channel and replaces the bias data with the words. Marches other than
// kMarchQ7A get 32 bits: bias in bits 0-7, then 5-bit shifts for bias, output and sum-in from bits
// 8, 13 and 18. kMarchQ7A gets 64 bits: bias 0-15, output scale 16-30, sum-in scale 31-45,
// accumulator right shift 46-50, output right shift 51-55, bias left shift 56-59, sum-in left
// shift 60-63.
void Q7Q7AConfig::EncodeConvQuantiParams(Inst& inst) const {
  auto& conv = dynamic_cast<ConvInst&>(inst);
  Tensor& feature = *conv.inputs.at(0);
  const Tensor& weight = *conv.inputs.at(1);
  Tensor& bias = *conv.inputs.at(2);
  if (!bias.IsBias()) QXDK_INTERNAL_ERROR();
  RequireUnencodedInt32(bias);
  // A single input shift is read below and used for all channels, so a feature with per-channel
  // shifts cannot be expressed.
  if (feature.attributes->per_channel_quanti) QXDK_INTERNAL_ERROR();
  const Tensor* sumin = conv.GetSuminInput();
  const Tensor& output = *conv.outputs.at(0);
  const int32_t input_shift = FirstShift(feature);
  const std::vector<int8_t> w = weight.GetShifts();
  const std::vector<int8_t> bias_shifts = bias.GetShifts();
  // Widened to int32 and kept as a copy, because the rounding step below rewrites entries together
  // with their bias values.
  std::vector<int32_t> b(bias_shifts.begin(), bias_shifts.end());
  const std::vector<int8_t> o = output.GetShifts();
  const std::vector<int8_t> s = sumin != nullptr ? sumin->GetShifts() : std::vector<int8_t>{};
  std::vector<int32_t> values = bias.GetData<int32_t>();
  const bool int32_output = output.GetElementType() == ELEMENT_TYPE_INT32;
  // Refusals name the user's layer, not the piece of it a lowering made.
  const std::string& layer = conv.GetLayerName();
  const auto fail = [&](const char* message, int32_t value, size_t n) {
    ReportShiftError(message, value, input_shift, kWeightShiftSeparator, w.at(n), layer);
  };
  // Rounding of a convolution quantised by its tensors' shifts; one with its own parameters
  // carries its rounding there.
  const bool rounding = conv.enable_rounding && conv.sq_param == nullptr;
  if (rounding) {
    for (size_t n = 0; n < values.size(); ++n) {
      // The product of feature and weight carries the sum of their shifts, which is the scale the
      // accumulator works at. Bias, output and sum-in shifts are all encoded as distances from it.
      const int32_t acc = input_shift + w.at(n);
      // With input shift 5, weight shift 7 and output shift 4, acc is 12 and the output drops 8
      // bits, so the half unit to add is 128.
      const int32_t right = acc - o.at(n);
      if (right <= 0) continue;
      std::tie(values[n], b.at(n)) = BiasWithRoundingHalf(values[n], b.at(n), acc, right, layer);
    }
  }

  if (march != kMarchQ7A) {
    std::vector<uint32_t> words;
    words.reserve(values.size());
    for (size_t n = 0; n < values.size(); ++n) {
      const int32_t acc = input_shift + w.at(n);
      // Asks for a value in the int8 range and a shift from acc - 31 to acc, the span that the
      // 5-bit distance field can hold.
      const auto [k, v] = NormalizeBiasShift(values[n], b.at(n), -128, 127, acc - 31, acc);
      // The half unit is now part of the bias, so a value that does not fit would spoil the
      // rounding. Without rounding the value goes on to ToInt8Field.
      if (rounding && (v < -128 || v > 127)) RefuseRoundingBias(layer, n);
      uint32_t word = ToInt8Field(v);
      if (ShiftOutsideWindow(k, acc, 31)) fail("invalid bias shift ", k, n);
      // How far the bias moves left to reach the accumulator's scale: acc 12 and bias shift 9
      // store 3.
      word |= static_cast<uint32_t>(acc - k) << 8;
      if (ShiftOutsideWindow(o.at(n), acc, 31)) fail("invalid output shift ", o.at(n), n);
      word |= static_cast<uint32_t>(acc - o.at(n)) << 13;
      if (sumin != nullptr) {
        if (ShiftOutsideWindow(s.at(n), acc, 31)) fail("invalid sumin shift ", s.at(n), n);
        word |= static_cast<uint32_t>(acc - s.at(n)) << 18;
      }
      words.push_back(word);
    }
    StoreEncodedBias(bias, std::move(words));
    return;
  }

  kernel::SQuantiParam params;
  if (conv.sq_param != nullptr) {
    params = *conv.sq_param;
    // Must come before the size and field checks, because it fills an absent shift list and turns
    // negative shifts into ones the word can hold.
    if (sumin != nullptr) SettleSuminShifts(params, output.GetRealDim().c);
  } else {
    for (size_t n = 0; n < values.size(); ++n) {
      const int32_t acc = input_shift + w.at(n);
      // Here the bias has 16 bits but its distance field only 4, hence the window of 15 instead of
      // 31.
      const auto [k, v] = NormalizeBiasShiftInt16(values[n], b.at(n), acc - 15, acc);
      if (rounding && (v < -32768 || v > 32767)) RefuseRoundingBias(layer, n);
      values[n] = v;
      if (acc - k < 0 || acc - k > 15) fail("invalid bias shift ", k, n);
      params.bias_left_shift.push_back(static_cast<int8_t>(acc - k));
      const int32_t right = acc - o.at(n);
      if (right < 0 || right > 31) fail("invalid output shift ", o.at(n), n);
      if (int32_output) {
        params.output_right_shift.push_back(static_cast<int8_t>(right));
      } else {
        // An int8 output takes its shift in the accumulator stage, with scale 1 and a final shift
        // of 0, so the scaling stage changes nothing. An int32 output uses output_right_shift
        // alone.
        params.accu_right_shift.push_back(static_cast<int8_t>(right));
        params.output_scale.push_back(1);
        params.output_right_shift.push_back(0);
      }
      if (sumin != nullptr) {
        const int32_t d = acc - s.at(n);
        // The left shift supplies up to 8 bits and the scale the other 14: 1 << 14 is 16384, while
        // a distance of 23 would need 32768, beyond the 15-bit scale field.
        if (d < 0 || d > 22) fail("invalid sumin shift ", s.at(n), n);
        params.sumin_left_shift.push_back(static_cast<int8_t>(std::min(d, 8)));
        // A distance of 11 becomes left shift 8 and scale 8, and 8 * 256 is 2 to the power 11.
        params.sumin_scale.push_back(d <= 8 ? 1 : 1 << (d - 8));
      }
    }
  }

  // A record without a scale stage shifts the sum right into its int8 output alone. The
  // post-process always scales: the shift moves to its accumulator stage, whose 16-bit clamp the
  // output's own saturation covers, which scales by 1; a rounding record takes its half unit in
  // the bias, at the accumulator's shift, as an int32 output does.
  const bool moved_shift =
      conv.sq_param != nullptr && !int32_output && params.output_scale.empty() && params.accu_right_shift.empty();
  if (moved_shift) {
    // Has to precede the move, because folding reads the shift from output_right_shift, which is
    // zeroed below. The later folding step skips such a record so that the half unit is not added
    // twice.
    if (conv.enable_rounding) FoldRoundingIntoParams(layer, true, values, params);
    params.accu_right_shift = params.output_right_shift;
    params.output_scale.assign(params.output_right_shift.size(), 1);
    params.output_right_shift.assign(params.output_right_shift.size(), 0);
  }

  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const size_t kernels = output.GetRealDim().c;
  const std::string& name = conv.name;
  // These checks are what allow the field checks and the packing loop below to index the lists
  // without bounds checks.
  if (values.size() != kernels) QXDK_INTERNAL_ERROR(name, " bias size is not equal to kernel num");
  if (params.bias_left_shift.size() != kernels) {
    QXDK_INTERNAL_ERROR(name, " bias_left_shift size is not equal to kernel num");
  }
  if (params.output_right_shift.size() != kernels) {
    QXDK_INTERNAL_ERROR(name, " output_right_shift is not equal to kernel num");
  }
  if (sumin != nullptr) {
    if (params.sumin_scale.size() != kernels) {
      QXDK_INTERNAL_ERROR(name, " has sumin but sumin_scale size is not equal to kernel num");
    }
    if (params.sumin_left_shift.size() != kernels) {
      QXDK_INTERNAL_ERROR(name, " has sumin but sumin_left_shift size is not equal to kernel num");
    }
  } else {
    // Surplus entries merit just a warning: the packing loop tests sumin and int32_output, so they
    // never reach the word.
    if (!params.sumin_scale.empty()) QXDK_WARN(name, " has no sumin but sumin_scale is not empty");
    if (!params.sumin_left_shift.empty()) QXDK_WARN(name, " has no sumin but sumin_left_shift is not empty");
  }
  if (int32_output) {
    if (!params.output_scale.empty()) QXDK_WARN(name, " output type is int32 but output_scale is not empty");
    if (!params.accu_right_shift.empty()) {
      QXDK_WARN(name, " output type is int32 but accu_right_shift is not empty");
    }
  } else {
    if (params.output_scale.size() != kernels) {
      QXDK_INTERNAL_ERROR(name, " is not int8 but output_scale size is not equal to kernel num");
    }
    if (params.accu_right_shift.size() != kernels) {
      QXDK_INTERNAL_ERROR(name, " is not int8 but accu_right_shfit size is not equal to kernel num");
    }
  }

  if (conv.enable_rounding && conv.sq_param != nullptr && !moved_shift) {
    FoldRoundingIntoParams(layer, int32_output, values, params);
  }
  // Runs after sum-in settling and rounding, which change the record, so that the values tested
  // are the ones packed. Parameters derived from tensor shifts were already checked while they
  // were computed.
  if (conv.sq_param != nullptr) RequireRecordInFields(layer, params, int32_output, sumin != nullptr, kernels);

  std::vector<uint64_t> words;
  words.reserve(kernels);
  for (size_t n = 0; n < kernels; ++n) {
    uint64_t word = ToInt16Field(values[n]);
    word |= Field(static_cast<uint8_t>(params.bias_left_shift[n]), 15, 56);
    word |= Field(static_cast<uint8_t>(params.output_right_shift[n]), 31, 51);
    // For an int32 output the scale and accumulator shift fields stay 0, and the lists behind them
    // may be empty.
    if (!int32_output) {
      word |= Field(static_cast<uint32_t>(params.output_scale[n]), 32767, 16);
      word |= Field(static_cast<uint8_t>(params.accu_right_shift[n]), 31, 46);
    }
    if (sumin != nullptr) {
      word |= Field(static_cast<uint32_t>(params.sumin_scale[n]), 32767, 31);
      word |= Field(static_cast<uint8_t>(params.sumin_left_shift[n]), 15, 60);
    }
    words.push_back(word);
  }
  StoreEncodedBias(bias, std::move(words));
}

namespace {

// A bias of zeros whose shifts pass the accumulator through unchanged.
void EncodeIdentityBiasTensor(const Q7Q7AConfig& march, Tensor& bias, const Tensor& weight, const Tensor& feature,
                              const Tensor& output) {
  RequireUnencodedInt32(bias);
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  // The words written below hold a zero bias, so a nonzero value would be lost without notice.
  if (std::any_of(values.begin(), values.end(), [](int32_t v) { return v != 0; })) QXDK_INTERNAL_ERROR();
  // Values pass through unchanged when the output keeps the feature's shift, or neither has one.
  if (FirstShiftIfAny(feature) != FirstShiftIfAny(output) || FirstShiftIfAny(weight).value_or(0) != 0) {
    QXDK_INTERNAL_ERROR();
  }
  if (march.march == kMarchQ7A) {
    // A bias tensor holds its channels along n.
    StoreEncodedBias(bias, std::vector<uint64_t>(bias.GetRealDim().n, kIdentityWord64));
  } else {
    // An all-zero 32-bit word means bias 0 and zero distances. The 64-bit form cannot be zero,
    // since its scale fields must hold 1 to pass values through.
    StoreEncodedBias(bias, std::vector<uint32_t>(values.size(), 0));
  }
}

// Builds the same 32-bit fields as EncodeConvQuantiParams for one stage of a conversion. Weight
// and bias shifts are per channel, but the output and the sum-in contribute their first shift for
// all channels.
void EncodeStageBias32(const Tensor& feature, const Tensor& weight, Tensor& bias, const Tensor* sumin,
                       const Tensor& output_shift, const std::string& name) {
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const int32_t input_shift = FirstShift(feature);
  const std::vector<int8_t> w = weight.GetShifts();
  const std::vector<int8_t> b = bias.GetShifts();
  const int32_t o0 = FirstShift(output_shift);
  const int32_t s0 = sumin != nullptr ? FirstShift(*sumin) : 0;
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  std::vector<uint32_t> words;
  for (size_t n = 0; n < values.size(); ++n) {
    const int32_t acc = input_shift + w.at(n);
    const auto fail = [&](const char* message, int32_t value) {
      ReportShiftError(message, value, input_shift, kWeight1ShiftsSeparator, w.at(n), name);
    };
    const auto [k, v] = NormalizeBiasShift(values[n], b.at(n), -128, 127, acc - 31, acc);
    uint32_t word = ToInt8Field(v);
    if (ShiftOutsideWindow(k, acc, 31)) fail("invalid bias shift ", k);
    word |= static_cast<uint32_t>(acc - k) << 8;
    if (ShiftOutsideWindow(o0, acc, 31)) fail("invalid output shift ", o0);
    word |= static_cast<uint32_t>(acc - o0) << 13;
    if (sumin != nullptr) {
      if (ShiftOutsideWindow(s0, acc, 31)) fail("invalid sumin shift ", s0);
      word |= static_cast<uint32_t>(acc - s0) << 18;
    }
    words.push_back(word);
  }
  StoreEncodedBias(bias, std::move(words));
}

// The 64-bit counterpart of EncodeStageBias32. Here output and sum-in shifts may be per channel,
// and EntryOrLast repeats the last one when there are fewer than channels.
void EncodeStageBias64(const Tensor& feature, const Tensor& weight, Tensor& bias, const Tensor* sumin,
                       const Tensor& output_shift, const std::string& name) {
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const int32_t input_shift = FirstShift(feature);
  const std::vector<int8_t> w = weight.GetShifts();
  const std::vector<int8_t> b = bias.GetShifts();
  const std::vector<int8_t> o = output_shift.GetShifts();
  const std::vector<int8_t> s = sumin != nullptr ? sumin->GetShifts() : std::vector<int8_t>{};
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  std::vector<uint64_t> words;
  for (size_t n = 0; n < values.size(); ++n) {
    const int32_t acc = input_shift + w.at(n);
    const auto fail = [&](const char* message, int32_t value) {
      ReportShiftError(message, value, input_shift, kWeight1ShiftsSeparator, w.at(n), name);
    };
    const auto [k, v] = NormalizeBiasShiftInt16(values[n], b.at(n), acc - 15, acc);
    // The shift binds tighter than the or, so this sets output scale 1. The output right shift at
    // bit 51 stays 0, and the whole output distance goes into the accumulator shift at bit 46.
    uint64_t word = ToInt16Field(v) | uint64_t{1} << 16;
    const int32_t on = EntryOrLast(o, n);
    if (ShiftOutsideWindow(on, acc, 31)) fail("invalid output shift ", on);
    word |= static_cast<uint64_t>(acc - on) << 46;
    if (ShiftOutsideWindow(k, acc, 15)) fail("invalid bias shift ", k);
    word |= static_cast<uint64_t>(acc - k) << 56;
    if (sumin != nullptr) {
      const int32_t sn = EntryOrLast(s, n);
      if (ShiftOutsideWindow(sn, acc, 22)) fail("invalid sumin shift ", sn);
      const int32_t d = acc - sn;
      word |= static_cast<uint64_t>(std::min(d, 8)) << 60;
      // Same split as in EncodeConvQuantiParams: distances up to 8 use the left shift alone with
      // scale 1, and longer ones put the rest in the scale.
      word |= (d <= 8 ? uint64_t{1} : uint64_t{1} << (d - 8)) << 31;
    } else {
      // Without a sum-in the scale field still gets 1, as in kIdentityWord64, whereas
      // EncodeConvQuantiParams leaves it 0.
      word |= uint64_t{1} << 31;
    }
    words.push_back(word);
  }
  StoreEncodedBias(bias, std::move(words));
}

}  // namespace

// Picks, by instruction type, which inputs are the feature, weight and bias of the convolution
// that the instruction runs as. Types not listed are left untouched.
void Q7Q7AConfig::EncodeIdentityBias(Inst& inst) const {
  const auto in = [&inst](size_t i) -> Tensor& { return *inst.inputs.at(i); };
  switch (inst.GetType()) {
    case CONVERT_GRADIENT:
    case CONVERT_ENDIAN:
    case SPLIT_CHANNEL_MAX:
      if (inst.inputs.size() < 3) QXDK_INTERNAL_ERROR("Layer ", inst.name, " should have 3 inputs");
      EncodeIdentityBiasTensor(*this, in(2), in(1), in(0), *inst.outputs.at(0));
      break;
    case MATRIX_MULTIPLY:
      if (inst.inputs.size() < 4) QXDK_INTERNAL_ERROR("Layer ", inst.name, " should have 4 inputs");
      EncodeIdentityBiasTensor(*this, in(3), in(1), in(0), *inst.outputs.at(0));
      break;
    case BORDER_INTERPOLATE: {
      const std::vector<int8_t> a = in(1).GetShifts();
      const std::vector<int8_t> b = in(3).GetShifts();
      // One bias, input 2, serves both weights, inputs 1 and 3. Only input 1 is passed on below,
      // so the shifts of the two are compared here first.
      if (a.size() != b.size() || a.empty() || a.front() != b.front()) QXDK_INTERNAL_ERROR();
      EncodeIdentityBiasTensor(*this, in(2), in(1), in(0), *inst.OutputAt());
      break;
    }
    case SHUFFLE:
      if (inst.inputs.size() < 2) {
        QXDK_INTERNAL_ERROR("Non-4C-grained shuffle transformed to convolution should have more than one input");
      }
      // Two convolution stages: inputs 0 to 1 through 3 and 4, then 2 to the output through 5 and 6.
      EncodeIdentityBiasTensor(*this, in(4), in(3), in(0), in(1));
      EncodeIdentityBiasTensor(*this, in(6), in(5), in(2), *inst.outputs.at(0));
      break;
    default:
      break;
  }
}

// Both stages read input 0. The first, with weight 1 and bias 2, writes the buffer at input 5; the
// second, with weight 3 and bias 4, adds that buffer as its sum-in and writes the output.
void Q7Q7AConfig::EncodeConversionBias(Inst& inst) const {
  Tensor& first = *inst.inputs.at(2);
  Tensor& second = *inst.inputs.at(4);
  // Both biases are checked before the first is overwritten.
  RequireUnencodedInt32(first);
  RequireUnencodedInt32(second);
  const Tensor& stage_output = *inst.inputs.at(5);
  const auto encode = march == kMarchQ7A ? &EncodeStageBias64 : &EncodeStageBias32;
  encode(*inst.inputs[0], *inst.inputs[1], first, nullptr, stage_output, inst.name);
  // The buffer's shifts serve as the first stage's output shifts and as this stage's sum-in
  // shifts, which keeps the two stages at one scale.
  encode(*inst.inputs[0], *inst.inputs[3], second, &stage_output, *inst.outputs.at(0), inst.name);
}

}  // namespace qxdk
