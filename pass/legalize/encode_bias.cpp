// PassEncodeBias: convolution biases split into a mantissa the march holds, its exponent and, on
// the first generation, an int8 sumin part; then every bias-like parameter handed once to the
// march's encoder of its instruction kind.
#include "pass/legalize/encode_bias.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/bias_shift.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/legalize/encoded_words.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Brings integer biases to a form the march can hold, then has them encoded. PassEncodeBias::Run
// first lets SplitConvolutionBiases walk the instruction list: SplitChannels fills one
// ChannelSplit per convolution, MakeSuminPart turns its int8 part into a constant input, and
// SplitConvBias writes mantissas and new shifts back into the bias tensor. A second walk sends
// each instruction to EncodeInst, which picks the encoder by instruction type and skips parameters
// already marked encoded. Both walks change tensors and instructions in place and count their
// changes in the pass manager's num_changes_. The split has to come first because it reads plain
// int32 values and passes over encoded biases.
struct ChannelSplit {
  // The four vectors run in parallel, one entry per channel. Together they give value << d = (M <<
  // E) + (Q << K), where d lifts the bias to the accumulator's shift.
  std::vector<int32_t> mantissas;        // M
  std::vector<int32_t> exponents;        // E
  // Zero for a channel whose value fits the bias field alone; a single nonzero entry makes the
  // whole convolution get a sumin part.
  std::vector<int8_t> sumins;            // Q
  std::vector<int32_t> sumin_exponents;  // K
};

// True for an empty or one-element vector as well, so a single-channel split does not by itself
// ask for per-channel quantisation.
bool AllEqual(const std::vector<int32_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
}

// A shift that must fit int8 and not be negative, as the hardware field holds it.
int8_t BiasShift(int32_t r) {
  QXDK_ASSERT(r >= std::numeric_limits<int8_t>::min() && r <= std::numeric_limits<int8_t>::max());
  // An exponent larger than the accumulator shift ends here: input shift 4 plus weight shift 6
  // less exponent 11 gives -1.
  QXDK_ASSERT(r >= 0);
  return static_cast<int8_t>(r);
}

// Sumin shifts: the accumulator shift less the sumin exponent, checked as the bias shifts are.
int8_t SuminShift(int32_t r) { return BiasShift(r); }

// `takes_part`: the convolution can take a sumin part; otherwise every bias must fit the field.
ChannelSplit SplitChannels(const MarchConfig& march, const ConvInst& conv, const Tensor& bias, int32_t s_in,
                           const std::vector<int8_t>& s_w, const std::vector<int8_t>& s_b, bool takes_part) {
  // Channels beyond the shorter of the two shift lists get no entry, so the split can be shorter
  // than the bias data.
  const size_t n = std::min(s_w.size(), s_b.size());
  const std::vector<int32_t>& data = bias.GetData<int32_t>();
  ChannelSplit split;
  for (size_t c = 0; c < n; ++c) {
    const int64_t value = data.at(c);
    // The accumulator holds input times weight, so its shift is s_in + s_w, and d is how far the
    // bias must move left to match. With s_in 4, s_w 6 and s_b 8, d is 2, and a bias of 100 counts
    // as 400 in the accumulator.
    const int32_t d = s_in + s_w[c] - s_b[c];
    // A negative d would ask the split for a shift by a negative count; the small-bias pass
    // removes those, so one left here is a fault of the pass order.
    if (d < 0) QXDK_INTERNAL_ERROR("Invalid bias shift");
    int64_t m = 0;
    int32_t e = 0;
    int64_t q = 0;
    int32_t k = 0;
    bool ok = false;
    if (!takes_part) {
      // With no room for a sumin part, the decomposition counts only if it leaves nothing for the
      // sumin; a nonzero q would otherwise be lost.
      ok = march.DecomposeBiasIntoSumin(value, d, &m, &e, &q, &k) && q == 0;
    } else {
      // The bias field alone is tried first, which leaves q and k at 0. The decomposition with a
      // sumin is the fallback, so no sumin part is created for values that do not need one.
      ok = march.EncodeBiasValue(value, d, &m, &e);
      if (!ok) ok = march.DecomposeBiasIntoSumin(value, d, &m, &e, &q, &k);
    }
    if (!ok) {
      RefuseByRule(SupportRuleId::kConvBiasBeyondEncoding, "Convolution \"", conv.name, "\"'s bias value (", value,
                   " << ", d, ") exceeds TNX limit");
    }
    // All four vectors grow together, which keeps index c meaning the same channel in each of
    // them.
    split.mantissas.push_back(static_cast<int32_t>(m));
    split.exponents.push_back(e);
    split.sumins.push_back(static_cast<int8_t>(q));
    split.sumin_exponents.push_back(k);
  }
  return split;
}

// The constant sumin holding each output position's channel sumin value.
std::shared_ptr<Tensor> MakeSuminPart(const ConvInst& conv, const Tensor& bias, const ChannelSplit& split, int32_t s_in,
                                      const std::vector<int8_t>& s_w) {
  const Tensor& out = *conv.outputs.at(0);
  std::shared_ptr<Tensor> part = Tensor::Create("part_of_" + bias.name, kTensorLiteralFeature, ELEMENT_TYPE_INT8);
  // The dimension vector and its mapper are taken from the output, so the output must be a root
  // tensor with the mapper already set.
  if (!out.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  if (out.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  part->SetDimVectorMapper(out.attributes->real_dim_mapper);
  part->SetRealDimVector(out.GetRealDimVector());
  part->attributes->shift_scale_axes = out.attributes->shift_scale_axes;
  part->attributes->batch_mark = out.attributes->batch_mark;
  const T4<uint32_t> dims = out.GetRealDim();
  const size_t total = dims.reduceMultiply();
  const size_t nc = dims.c;
  std::vector<int8_t> data(split.sumins);
  // The buffer first grows to hold at least all channel values and one whole output, so the copies
  // below stay inside it.
  data.resize(std::max(total, data.size()), 0);
  // Repeats the first nc values over the rest of the output, channels being innermost. With 3
  // channels and 12 elements, the block is copied to offsets 3, 6 and 9. The test on nc keeps a
  // zero channel count from looping forever.
  for (size_t at = nc; nc != 0 && at + nc <= total; at += nc) std::copy_n(data.begin(), nc, data.begin() + at);
  data.resize(total);
  part->SetData<int8_t>(std::move(data));
  // Differing sumin exponents give differing shifts, which a tensor without the per-channel mark
  // could not express.
  if (bias.attributes->per_channel_quanti || !AllEqual(split.sumin_exponents)) {
    part->attributes->per_channel_quanti = true;
  }
  std::vector<int8_t> shifts;
  for (size_t c = 0; c < split.sumin_exponents.size(); ++c) {
    // Q counts in units of 2^K of the accumulator, so its shift is the accumulator's less K: 6 - 3
    // + 4 = 7 for weight shift 6, K 3 and input shift 4.
    shifts.push_back(SuminShift(s_w.at(c) - split.sumin_exponents[c] + s_in));
  }
  part->SetShifts(std::move(shifts));
  return part;
}

// Phase 1 for one convolution.
void SplitConvBias(const MarchConfig& march, ConvInst& conv, PassManager& pm) {
  Tensor& bias = *conv.GetBiasInputStrict();
  // A bias that is already encoded no longer holds plain values, so it is left alone, as is a
  // convolution that carries its own quantisation parameters.
  if (conv.sq_param != nullptr || bias.IsEncoded()) return;
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const int32_t s_in = conv.GetFeatureInput()->GetShifts().at(0);
  const std::vector<int8_t> s_w = conv.GetWeightInputStrict()->GetShifts();
  const std::vector<int8_t> s_b = bias.GetShifts();
  const int32_t sumin_index = conv.GetSuminIndex();
  const bool has_sumin = sumin_index >= 0 && static_cast<size_t>(sumin_index) < conv.inputs.size() &&
                         conv.inputs[static_cast<size_t>(sumin_index)] != nullptr;
  if (has_sumin && !conv.inputs[static_cast<size_t>(sumin_index)]->IsFeature()) QXDK_INTERNAL_ERROR();
  // An existing sumin occupies the only sumin input, so such a convolution is split as if its kind
  // took none.
  const ChannelSplit split =
      SplitChannels(march, conv, bias, s_in, s_w, s_b, !has_sumin && ConvKindTakesSuminPart(march, conv));

  const bool any_sumin = std::any_of(split.sumins.begin(), split.sumins.end(), [](int8_t q) { return q != 0; });
  if (!any_sumin) {
    // A sumin exponent without any sumin value would be dropped silently, so it is treated as an
    // internal error.
    if (std::any_of(split.sumin_exponents.begin(), split.sumin_exponents.end(), [](int32_t k) { return k != 0; })) {
      QXDK_INTERNAL_ERROR();
    }
  } else {
    if (conv.GetSuminInput() != nullptr) QXDK_INTERNAL_ERROR();
    // Built before the bias is rewritten below, because MakeSuminPart reads the bias's per-channel
    // mark as the model set it.
    conv.inputs.push_back(MakeSuminPart(conv, bias, split, s_in, s_w));
    ++pm.num_changes_;
  }

  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  // Vector equality compares length as well as values. When nothing differs, the bias keeps its
  // data and shifts, and no exponent may be pending, since returning here would lose it.
  if (bias.GetData<int32_t>() == split.mantissas) {
    if (any_sumin) QXDK_INTERNAL_ERROR();
    if (std::any_of(split.exponents.begin(), split.exponents.end(), [](int32_t e) { return e != 0; })) {
      QXDK_INTERNAL_ERROR();
    }
    return;
  }
  if (bias.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  std::vector<int32_t> mantissas = split.mantissas;
  // Fills up with zeros when the bias tensor has more elements than the split has channels.
  mantissas.resize(std::max<size_t>(bias.GetRealDim().reduceMultiply(), mantissas.size()), 0);
  bias.SetData<int32_t>(std::move(mantissas));
  if (!AllEqual(split.exponents)) {
    if (!bias.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    bias.attributes->per_channel_quanti = true;
  }
  std::vector<int8_t> shifts;
  // M counts in units of 2^E of the accumulator. Continuing with accumulator shift 10, if 400 is
  // held as M 25 with E 4, the shift becomes 6, and 25 / 64 equals the original 100 / 256.
  for (size_t c = 0; c < split.exponents.size(); ++c) shifts.push_back(BiasShift(s_w[c] + s_in - split.exponents[c]));
  const size_t size = bias.GetShiftScaleSize();
  // Missing entries take the first channel's shift: 6 shifts for a size of 8 gain two copies of
  // it.
  if (!shifts.empty() && shifts.size() < size) shifts.resize(size, shifts.front());
  bias.SetShifts(std::move(shifts));
  ++pm.num_changes_;
}

// The input of a matrix product that carries its sumin: 4 on every known march.
int32_t MatMulSuminIndex(const MarchConfig& march) {
  if (!IsFirstGenerationMarch(march.march) && !IsSecondGenerationMarch(march.march)) QXDK_INTERNAL_ERROR();
  return 4;
}

// Spreads one shift over `count` entries for encoders that take a list. Only the first shift is
// used, and an empty list throws.
std::vector<int8_t> Copies(const std::vector<int8_t>& shifts, size_t count) {
  return std::vector<int8_t>(count, shifts.at(0));
}

// Stores first-generation encoded words as `param`'s data, big endian, marked encoded.
template <typename Word>
void StoreWords(Tensor& param, const std::vector<Word>& words) {
  StoreEncodedWords(param, words, true);
}

// The first-generation word encoders over one parameter tensor.
void EncodeFirstGenerationWords(const MarchConfig& march, const Inst& inst, const kernel::SQuantiParam* sq,
                                Tensor& param, int8_t input_shift, const std::vector<int8_t>& second_shifts,
                                const std::vector<int8_t>& output_shifts, bool output_shift_to_accumulator) {
  if (param.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  // Works on a copy, since StoreWords replaces the tensor's data and, for 64-bit words, its
  // element type.
  const std::vector<int32_t> data = param.GetData<int32_t>();
  const std::vector<int8_t> param_shifts = param.GetShifts();
  if (march.march == kMarchQ7) {
    StoreWords(param,
               march.EncodeBiasWords32(data, input_shift, second_shifts, param_shifts, 0, output_shifts, inst.name));
  } else if (march.march == kMarchQ7A) {
    StoreWords(param, sq != nullptr
                          ? march.PackEncodedBias64(data, *sq)
                          : march.EncodeBiasAndShifts64(data, input_shift, second_shifts, param_shifts, 0,
                                                        output_shifts, output_shift_to_accumulator, inst.name));
  } else {
    QXDK_UNREACHABLE("invalid march");
  }
}

// A rigid second-generation weight fixes the n alignment its bias must follow.
void AlignBiasToRigidWeight(const Tensor& weight, Tensor& bias, PassManager& pm) {
  // Only the alignment of n grows, never the data: a bias aligned to 24 beside a weight aligned to
  // 16 goes to 32. One that is already a multiple returns without counting a change.
  const uint32_t g = weight.GetAlignmentDim().n;
  T4<uint32_t> a = bias.GetAlignedDim();
  const uint32_t rounded = AlignCeil(a.n, g);
  if (rounded == a.n) return;
  a.n = rounded;
  bias.SetAlignedDim(a);
  ++pm.num_changes_;
}

void EncodeMatrixMultiply(const MarchConfig& march, MatrixMultiplyInst& mm, PassManager& pm) {
  Tensor& bias = *mm.inputs.at(3);
  if (bias.IsEncoded()) return;
  const std::vector<int8_t> s_in0 = mm.inputs.at(0)->GetShifts();
  const Tensor& b = *mm.inputs.at(1);
  // One copy of the second input's shift per column of that input, so a width of 64 gives 64
  // entries.
  const std::vector<int8_t> s_in1x = Copies(b.GetShifts(), b.GetRealDim().w);
  if (mm.outputs.size() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& out = *mm.outputs[0];
  const std::vector<int8_t> s_out = out.GetShifts();
  if (IsSecondGenerationMarch(march.march)) {
    if (mm.sq_param != nullptr) {
      march.EncodeBiasForInst(mm, bias, *mm.sq_param);
    } else {
      // An empty list tells the encoder that the product has no sumin.
      const std::vector<int8_t> sumin_shifts =
          mm.has_sumin_ ? mm.inputs.at(static_cast<size_t>(MatMulSuminIndex(march)))->GetShifts()
                        : std::vector<int8_t>{};
      march.EncodeBiasValues(mm.name, bias, s_in0, s_in1x, sumin_shifts, s_out);
    }
  } else {
    if (mm.enable_rounding_ && mm.sq_param == nullptr) {
      // A product quantised by its tensors' shifts rounds half up through its bias, as a
      // convolution does.
      std::vector<int32_t> values = bias.GetData<int32_t>();
      // Values and shifts are handed over together and both stored back, before the words are
      // built from the tensor.
      std::vector<int8_t> shifts = bias.GetShifts();
      AddRoundingHalfToProductBias(values, shifts, s_in0.at(0), s_in1x, s_out, mm.name);
      bias.SetData(values);
      bias.SetShifts(shifts);
    }
    // The output scale, and with it the accumulator shift, applies to outputs of at most 16 bits.
    EncodeFirstGenerationWords(march, mm, mm.sq_param.get(), bias, s_in0.at(0), s_in1x, s_out,
                               out.GetElementType() != ELEMENT_TYPE_INT32);
  }
  ++pm.num_changes_;
}

void EncodeElementwise(const MarchConfig& march, ElementwiseInst& e, PassManager& pm) {
  const int32_t mode = e.mode;
  // Only modes 8 to 11 carry a parameter to encode here: input 3 for modes 8 and 10, input 5 for
  // modes 9 and 11.
  if (mode < 8 || mode > 11) return;
  if (e.inputs.size() != ElementwiseInst::GetExpectedInputNumber(mode, e.IsLastInputEncoded())) QXDK_INTERNAL_ERROR();
  Tensor& param = *e.inputs.at(mode == 8 || mode == 10 ? 3 : 5);
  if (param.IsEncoded()) return;
  const std::vector<int8_t> s_in0 = e.inputs.at(0)->GetShifts();
  const std::vector<int8_t> s_p = param.GetShifts();
  const bool per_parameter = mode == 9 || mode == 11;
  // Modes 9 and 11 may have several parameter shifts, so the single input and output shifts are
  // repeated to the same length.
  const std::vector<int8_t> s_a =
      per_parameter ? Copies(e.inputs.at(1)->GetShifts(), s_p.size()) : e.inputs.at(1)->GetShifts();
  const std::vector<int8_t> s_o =
      per_parameter ? Copies(e.outputs.at(0)->GetShifts(), s_p.size()) : e.outputs.at(0)->GetShifts();
  EncodeFirstGenerationWords(march, e, e.sq_param.get(), param, s_in0.at(0), s_a, s_o, true);
  ++pm.num_changes_;
}

bool Present(const Inst& inst, size_t index) { return index < inst.inputs.size() && inst.inputs[index] != nullptr; }

void EncodeInst(const MarchConfig& march, const std::shared_ptr<Inst>& inst, PassManager& pm) {
  const bool second_generation = IsSecondGenerationMarch(march.march);
  switch (inst->GetType()) {
    case CONV: {
      Tensor& bias = *inst->GetBiasInputStrict();
      if (!bias.IsEncoded()) {
        march.EncodeConvQuantiParams(*inst);
        ++pm.num_changes_;
      } else if (second_generation && inst->GetWeightInputStrict()->attributes->rigid()) {
        // An already encoded bias may still need its alignment raised to match a rigid weight.
        AlignBiasToRigidWeight(*inst->GetWeightInputStrict(), bias, pm);
      }
      break;
    }
    case CONV3D: {
      Tensor& bias = *inst->inputs.at(2);
      if (bias.GetTensorType() != kTensorBias) QXDK_INTERNAL_ERROR();
      // The splitting walk handles CONV alone, so a 3D convolution's bias arrives here unsplit.
      if (!bias.IsEncoded()) {
        march.EncodeConvBias(*inst);
        ++pm.num_changes_;
        break;
      }
      const Tensor& weight = *inst->inputs.at(1);
      if (weight.GetTensorType() != kTensorWeight) QXDK_INTERNAL_ERROR();
      if (second_generation && weight.attributes->rigid()) AlignBiasToRigidWeight(weight, bias, pm);
      break;
    }
    case MATRIX_MULTIPLY: {
      if (!IsFirstGenerationMarch(march.march) && !second_generation) QXDK_INTERNAL_ERROR();
      auto* mm = dynamic_cast<MatrixMultiplyInst*>(inst.get());
      if (mm == nullptr) QXDK_INTERNAL_ERROR();
      EncodeMatrixMultiply(march, *mm, pm);
      break;
    }
    case CONVERT_ENDIAN:
    case CONVERT_GRADIENT:
    case SPLIT_CHANNEL_MAX:
    case BORDER_INTERPOLATE:
      if (inst->inputs.size() <= 2 || inst->inputs[2] == nullptr) QXDK_INTERNAL_ERROR();
      if (inst->inputs[2]->IsEncoded()) break;
      march.EncodeIdentityBias(*inst);
      ++pm.num_changes_;
      break;
    case SHUFFLE: {
      if (second_generation) break;
      auto* shuffle = dynamic_cast<ShuffleInst*>(inst.get());
      if (shuffle == nullptr) QXDK_INTERNAL_ERROR();
      // A shuffle in two convolution steps (seven inputs) is one whose ranges are not aligned.
      if (inst->inputs.size() == 1 && shuffle->HasAlignedRanges()) break;
      // Inputs 4 and 6 are the biases of the two steps. One encoder call covers the whole
      // instruction, so they must be both encoded or both plain.
      const bool first = inst->inputs.at(4)->IsEncoded();
      if (first != inst->inputs.at(6)->IsEncoded()) {
        QXDK_INTERNAL_ERROR(inst->name, ": Bias encoded or not should be same");
      }
      if (first) break;
      march.EncodeIdentityBias(*inst);
      ++pm.num_changes_;
      break;
    }
    case CONVERT_BETWEEN_INT8_AND_UINT8: {
      if (inst->inputs.size() != 6 || !Present(*inst, 2) || !Present(*inst, 4)) QXDK_INTERNAL_ERROR();
      const bool a = inst->inputs[2]->IsEncoded();
      const bool b = inst->inputs[4]->IsEncoded();
      if (a && b) break;
      // Having just one of the two biases encoded is an error, because the encoder call below
      // takes the instruction as a whole.
      if (a != b) QXDK_INTERNAL_ERROR();
      march.EncodeConversionBias(*inst);
      ++pm.num_changes_;
      break;
    }
    case ELEMENTWISE: {
      auto* e = dynamic_cast<ElementwiseInst*>(inst.get());
      if (e == nullptr) QXDK_INTERNAL_ERROR();
      EncodeElementwise(march, *e, pm);
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool ConvKindTakesSuminPart(const MarchConfig& march, const ConvInst& conv) {
  // On any other march every convolution kind qualifies, so the kind matters on the first
  // generation alone.
  if (!IsFirstGenerationMarch(march.march)) return true;
  return conv.conv_type != ConvKind::DEPTHWISE && conv.conv_type != ConvKind::FULLY_CONNECTED;
}

void SplitConvolutionBiases(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv != nullptr) SplitConvBias(march, *conv, pm);
  }
}

void PassEncodeBias::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  // Finishes for the whole list before any encoding starts, so that the encoders see the final
  // mantissas, shifts and sumin inputs.
  SplitConvolutionBiases(pm);
  for (const auto& inst : pm.insts_) EncodeInst(march, inst, pm);
}

}  // namespace qxdk::pass
