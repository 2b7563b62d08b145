// Biases and other parameter tensors brought into the form the accelerator reads: every
// convolution's bias is range-checked per output channel and split into a bias part and a
// constant sumin part where it does not fit, then the march encodes the parameters.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/bias_shift.h"
#include "march/interface/support_rules.h"
#include "pass/legalize/encode_bias.h"
#include "pass/legalize/encoded_words.h"

namespace qxdk {

namespace {

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

template <typename T>
bool AllEqual(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

bool AllZero(const std::vector<int32_t>& values) {
  return std::all_of(values.begin(), values.end(), [](int32_t v) { return v == 0; });
}

uint64_t ElementCount(const Tensor& tensor) {
  const T4<uint32_t> dims = tensor.GetRealDim();
  return uint64_t{dims.n} * dims.h * dims.w * dims.c;
}

// The constant sumin that carries the part of the bias the bias field cannot hold: every element
// holds the part of its channel.
std::shared_ptr<Tensor> MakeSuminPart(const ConvInst& conv, const Tensor& bias, const std::vector<int32_t>& s,
                                      const std::vector<int32_t>& f, const std::vector<int8_t>& w, int8_t in) {
  const Tensor& out = *conv.outputs.at(0);
  if (!out.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  std::shared_ptr<Tensor> part = Tensor::Create("part_of_" + bias.name, kTensorLiteralFeature, ELEMENT_TYPE_INT8);
  if (!part->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  part->SetDimVectorMapper(out.attributes->real_dim_mapper);
  part->SetRealDimVector(out.attributes->real_dim_vector);
  part->attributes->shift_scale_axes = out.attributes->shift_scale_axes;
  part->attributes->batch_mark = out.attributes->batch_mark;
  const uint32_t channels = out.GetRealDim().c;
  std::vector<int8_t> data(ElementCount(out), 0);
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t c = i % channels;
    if (c < s.size()) data[i] = static_cast<int8_t>(s[c]);
  }
  part->SetData(std::move(data));
  part->attributes->per_channel_quanti = bias.attributes->per_channel_quanti || !AllEqual(f);
  std::vector<int8_t> shifts(s.size());
  for (size_t c = 0; c < s.size(); ++c) shifts[c] = static_cast<int8_t>(w[c] - f[c] + in);
  part->SetShifts(std::move(shifts));
  return part;
}

// `other_readers`: how many convolutions not yet checked read the same bias besides `conv`.
void CheckBiasRange(const MarchConfig& march, ConvInst& conv, int other_readers) {
  if (conv.sq_param != nullptr || conv.GetBiasInputStrict()->IsEncoded()) return;
  Tensor* bias_input = conv.GetBiasInputStrict();
  if (bias_input->GetElementType() != ELEMENT_TYPE_INT32)
    QXDK_INTERNAL_ERROR("the bias of a convolution must be int32");
  const std::vector<int8_t> in = conv.inputs.at(0)->GetShifts();
  const std::vector<int8_t> w = conv.GetWeightInputStrict()->GetShifts();
  const std::vector<int8_t> b = bias_input->GetShifts();
  const size_t k = std::min(w.size(), b.size());
  const std::vector<int32_t> values = bias_input->GetData<int32_t>();
  QXDK_CHECK(!in.empty() && values.size() >= k, "the bias needs one value per channel");

  const Tensor* sumin = nullptr;
  if (conv.GetSuminIndex() >= 0 && static_cast<size_t>(conv.GetSuminIndex()) < conv.inputs.size()) {
    sumin = conv.inputs[static_cast<size_t>(conv.GetSuminIndex())].get();
  }
  if (sumin != nullptr && sumin->GetTensorType() != kTensorFeature && sumin->GetTensorType() != kTensorLiteralFeature) {
    QXDK_INTERNAL_ERROR("the sumin of a convolution must be a feature");
  }
  // A convolution that has a sumin, or whose kind reads none, takes no sumin part: its bias must fit.
  const bool takes_part = sumin == nullptr && pass::ConvKindTakesSuminPart(march, conv);
  std::vector<int32_t> m(k), e(k), s(k), f(k);
  for (size_t c = 0; c < k; ++c) {
    const int64_t v = values[c];
    const int32_t sh = in[0] + w[c] - b[c];
    int64_t mantissa = 0;
    int64_t sumin_value = 0;
    bool ok = false;
    if (!takes_part) {
      ok = march.DecomposeBiasIntoSumin(v, sh, &mantissa, &e[c], &sumin_value, &f[c]) && sumin_value == 0;
    } else {
      ok = march.EncodeBiasValue(v, sh, &mantissa, &e[c]) ||
           march.DecomposeBiasIntoSumin(v, sh, &mantissa, &e[c], &sumin_value, &f[c]);
    }
    if (!ok) {
      RefuseByRule(SupportRuleId::kConvBiasBeyondEncoding, "Convolution \"", conv.name, "\"'s bias value (", v, " << ",
                   sh, ") exceeds TNX limit");
    }
    m[c] = static_cast<int32_t>(mantissa);
    s[c] = static_cast<int32_t>(sumin_value);
  }
  if (!AllZero(s) && other_readers > 0) {
    // The bias keeps only the part its field holds and this convolution alone gets the rest as a
    // sumin part: the other readers (the phases of a deconvolution) need the whole bias to make
    // their own parts, so this one rewrites a copy.
    std::shared_ptr<Tensor> copy = bias_input->Clone();
    copy->DetachFromParent();
    copy->name = bias_input->name + "_of_" + conv.name;
    conv.inputs[2] = copy;
    bias_input = copy.get();
  }
  Tensor& bias = *bias_input;
  if (AllZero(s)) {
    if (!AllZero(f)) QXDK_INTERNAL_ERROR("a sumin shift without a sumin value");
  } else {
    if (sumin != nullptr) QXDK_INTERNAL_ERROR("the convolution already has a sumin input");
    conv.inputs.push_back(MakeSuminPart(conv, bias, s, f, w, in[0]));
  }

  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("the bias of a convolution must be int32");
  if (std::equal(m.begin(), m.end(), values.begin(), values.end())) {
    if (!AllZero(s) || !AllZero(f)) QXDK_INTERNAL_ERROR("a bias already encoded cannot have a sumin part");
    return;
  }
  std::vector<int8_t> shifts(k);
  for (size_t c = 0; c < k; ++c) {
    const int32_t shift = w[c] + in[0] - e[c];
    // The hardware takes the bias shift as an unsigned byte.
    if (shift < 0 || shift > INT8_MAX) {
      RefuseByRule(SupportRuleId::kConvBiasShiftBeyondEncoding, "Convolution \"", conv.name, "\"'s bias shift ", shift,
                   " exceeds TNX limit");
    }
    shifts[c] = static_cast<int8_t>(shift);
  }
  std::vector<int32_t> data = m;
  data.resize(std::max<uint64_t>(ElementCount(bias), data.size()), 0);
  bias.SetData(std::move(data));
  if (!AllEqual(e)) {
    if (!bias.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    bias.attributes->per_channel_quanti = true;
  }
  shifts.resize(bias.GetShiftScaleSize(), 0);
  bias.SetShifts(std::move(shifts));
}

// An encoded bias of a reordered second-generation weight is padded to the weight's N alignment.
void AlignBiasToReorderedWeight(const Inst& inst, Tensor& bias) {
  if (inst.inputs.at(1)->attributes->rigid_weight_source == nullptr) return;
  const T4<uint32_t> aligned = bias.GetRealDim() + bias.extra_alignment;
  const uint32_t n_align = std::max(inst.inputs[1]->GetAlignmentDim().n, 1u);
  bias.SetAlignedDim({(aligned.n + n_align - 1) / n_align * n_align, aligned.h, aligned.w, aligned.c});
}

// `shifts` cut or grown to `count` entries; a shorter vector repeats its last entry, so that a
// per-tensor shift applies to every channel.
std::vector<int8_t> ShiftsFor(std::vector<int8_t> shifts, size_t count) {
  if (shifts.empty()) QXDK_INTERNAL_ERROR("a tensor without shifts");
  shifts.resize(count, shifts.back());
  return shifts;
}

// Replaces a parameter tensor's values by the first-generation hardware words; the element-wise
// parameters are also marked big endian where they are stored.
template <typename Word>
void StoreWords(Tensor& param, const std::vector<Word>& words) {
  pass::StoreEncodedWords(param, words, false);
}

void EncodeMatrixMultiplyBias(const MarchConfig& march, MatrixMultiplyInst& mm) {
  const uint32_t code = march.march;
  if (code != kMarchQ7 && code != kMarchQ7A && !IsSecondGeneration(code)) {
    QXDK_INTERNAL_ERROR("current march doesn't support matrix multiply");
  }
  if (mm.inputs.size() < 4) QXDK_INTERNAL_ERROR(mm.name, " needs at least four inputs");
  Tensor& bias = *mm.inputs[3];
  if (bias.IsEncoded()) return;
  if (mm.outputs.size() != 1) QXDK_INTERNAL_ERROR(mm.name, " must have exactly one output");
  const Tensor& out = *mm.outputs[0];
  const std::vector<int8_t> in0 = mm.inputs[0]->GetShifts();
  const Tensor& b = *mm.inputs[1];
  const std::vector<int8_t> in1 = ShiftsFor(b.GetShifts(), b.GetRealDim().w);
  if (IsSecondGeneration(code)) {
    if (mm.sq_param != nullptr) {
      if (mm.has_sumin_ && mm.inputs.at(4)->GetElementBitSize() == 32) {
        // A 32-bit summand is added as it is: no shift and unit scale on every channel.
        kernel::SQuantiParam converted = *mm.sq_param;
        const uint32_t channels = out.GetRealDim().c;
        converted.sumin_left_shift.assign(channels, 0);
        converted.sumin_scale.assign(channels, 1);
        mm.UnshareSQuantiParam();
        mm.SetSQuantiParam(converted);
      }
      march.EncodeBiasForInst(mm, bias, *mm.sq_param);
      return;
    }
    const std::vector<int8_t> sumin = mm.has_sumin_ ? mm.inputs.at(4)->GetShifts() : std::vector<int8_t>{};
    march.EncodeBiasValues(mm.name, bias, in0, in1, sumin, out.GetShifts());
    return;
  }
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("the bias of a matrix multiply must be int32");
  if (in0.empty()) QXDK_INTERNAL_ERROR(mm.name, "'s first input has no shift");
  std::vector<int32_t> values = bias.GetData<int32_t>();
  std::vector<int8_t> bias_shifts = bias.GetShifts();
  if (mm.enable_rounding_ && mm.sq_param == nullptr) {
    // A product quantised by its tensors' shifts rounds half up through its bias, as a
    // convolution does.
    AddRoundingHalfToProductBias(values, bias_shifts, in0[0], in1, out.GetShifts(), mm.name);
  }
  // The words become the bias of the convolution that computes the product, which reads its bias
  // words big endian.
  constexpr bool kBigEndian = true;
  if (code == kMarchQ7) {
    pass::StoreEncodedWords(
        bias, march.EncodeBiasWords32(values, in0[0], in1, bias_shifts, 0, out.GetShifts(), mm.name), kBigEndian);
  } else if (mm.sq_param != nullptr) {
    pass::StoreEncodedWords(bias, march.PackEncodedBias64(values, *mm.sq_param), kBigEndian);
  } else {
    // The accumulator shift acts with the output scale, which velna2 applies to outputs of at
    // most 16 bits: a 32-bit output takes its whole shift as the output shift, as a convolution's.
    const bool shift_at_accumulator = out.GetElementType() != ELEMENT_TYPE_INT32;
    pass::StoreEncodedWords(bias,
                            march.EncodeBiasAndShifts64(values, in0[0], in1, bias_shifts, 0, out.GetShifts(),
                                                        shift_at_accumulator, mm.name),
                            kBigEndian);
  }
}

// Modes 8 to 11 carry a per-channel parameter tensor that the first generation reads as bias words.
void EncodeElementwiseParameters(const MarchConfig& march, ElementwiseInst& e) {
  const int32_t mode = e.mode;
  if (mode < 8 || mode > 11) return;
  if (e.inputs.size() != ElementwiseInst::GetExpectedInputNumber(mode, e.IsLastInputEncoded())) {
    QXDK_INTERNAL_ERROR(e.name, " has the wrong number of inputs for its mode");
  }
  Tensor& param = *e.inputs.at(mode == 8 || mode == 10 ? 3 : 5);
  if (param.IsEncoded()) return;
  const std::vector<int8_t> in0 = e.inputs.at(0)->GetShifts();
  const std::vector<int8_t> y = param.GetShifts();
  std::vector<int8_t> in1 = e.inputs.at(1)->GetShifts();
  std::vector<int8_t> out = e.outputs.at(0)->GetShifts();
  if (mode == 9 || mode == 11) {
    in1 = ShiftsFor(std::move(in1), y.size());
    out = ShiftsFor(std::move(out), y.size());
  }
  if (param.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("the parameter of ", e.name, " must be int32");
  if (in0.empty()) QXDK_INTERNAL_ERROR(e.name, "'s first input has no shift");
  const std::vector<int32_t> values = param.GetData<int32_t>();
  if (march.march == kMarchQ7) {
    StoreWords(param, march.EncodeBiasWords32(values, in0[0], in1, y, 0, out, e.name));
  } else if (march.march == kMarchQ7A) {
    StoreWords(param, e.sq_param != nullptr
                          ? march.PackEncodedBias64(values, *e.sq_param)
                          : march.EncodeBiasAndShifts64(values, in0[0], in1, y, 0, out, true, e.name));
  } else {
    QXDK_UNREACHABLE("element-wise parameters on a second-generation march");
  }
  if (!param.IsRoot()) QXDK_INTERNAL_ERROR("endianness should be set from root");
  param.SetEndianness(1);
}

void EncodeParameters(const MarchConfig& march, Inst& inst) {
  const bool second_generation = IsSecondGeneration(march.march);
  switch (inst.GetType()) {
    case CONV: {
      Tensor& bias = *inst.GetBiasInputStrict();
      if (!bias.IsEncoded()) {
        march.EncodeConvQuantiParams(inst);
      } else if (second_generation) {
        AlignBiasToReorderedWeight(inst, bias);
      }
      return;
    }
    case CONV3D: {
      if (!second_generation) QXDK_INTERNAL_ERROR("Only support Conv3d on V31");
      Tensor& bias = *inst.inputs.at(2);
      if (bias.GetTensorType() != kTensorBias) QXDK_INTERNAL_ERROR("input 2 of a conv3d must be its bias");
      if (inst.inputs.at(1)->GetTensorType() != kTensorWeight)
        QXDK_INTERNAL_ERROR("input 1 of a conv3d must be its weight");
      if (!bias.IsEncoded()) {
        march.EncodeConvBias(inst);
      } else {
        AlignBiasToReorderedWeight(inst, bias);
      }
      return;
    }
    case CONVERT_ENDIAN:
    case CONVERT_GRADIENT:
    case SPLIT_CHANNEL_MAX:
    case BORDER_INTERPOLATE:
      if (inst.inputs.size() < 3 || inst.inputs[2] == nullptr)
        QXDK_INTERNAL_ERROR("the Inst needs its parameter input 2");
      if (!inst.inputs[2]->IsEncoded()) march.EncodeIdentityBias(inst);
      return;
    case SHUFFLE: {
      // A shuffle in two convolution steps (seven inputs) is one whose ranges are not aligned.
      if (second_generation) return;
      if (inst.inputs.size() == 1 && dynamic_cast<const ShuffleInst&>(inst).HasAlignedRanges()) return;
      if (inst.inputs.at(4)->IsEncoded() != inst.inputs.at(6)->IsEncoded()) {
        QXDK_INTERNAL_ERROR(inst.name, ": Bias encoded or not should be same");
      }
      if (!inst.inputs[4]->IsEncoded()) march.EncodeIdentityBias(inst);
      return;
    }
    case CONVERT_BETWEEN_INT8_AND_UINT8: {
      if (inst.inputs.size() != 6) QXDK_INTERNAL_ERROR("the conversion takes six inputs");
      if (inst.inputs[2] == nullptr || inst.inputs[4] == nullptr) QXDK_INTERNAL_ERROR("the conversion's parameters");
      const bool a = inst.inputs[2]->IsEncoded();
      const bool b = inst.inputs[4]->IsEncoded();
      if (a && b) return;
      if (a != b) QXDK_INTERNAL_ERROR("the conversion's parameters must be encoded together");
      march.EncodeConversionBias(inst);
      return;
    }
    case MATRIX_MULTIPLY: {
      auto* mm = dynamic_cast<MatrixMultiplyInst*>(&inst);
      if (mm == nullptr) QXDK_INTERNAL_ERROR(inst.name, " is no matrix multiply");
      EncodeMatrixMultiplyBias(march, *mm);
      return;
    }
    case ELEMENTWISE: {
      auto* elementwise = dynamic_cast<ElementwiseInst*>(&inst);
      if (elementwise == nullptr) QXDK_INTERNAL_ERROR(inst.name, " is no element-wise Inst");
      EncodeElementwiseParameters(march, *elementwise);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void Compiler::PrepareDataLayouts() {
  const MarchConfig& march = *march_config;
  // Convolutions that share one bias (the phases of a deconvolution) each check it in turn.
  std::map<const Tensor*, int> bias_readers;
  for (const auto& inst : insts) {
    if (inst->GetType() == CONV) ++bias_readers[inst->GetBiasInputStrict()];
  }
  for (const auto& inst : insts) {
    if (inst->GetType() != CONV) continue;
    const int other_readers = --bias_readers[inst->GetBiasInputStrict()];
    CheckBiasRange(march, dynamic_cast<ConvInst&>(*inst), other_readers);
  }
  for (const auto& inst : insts) EncodeParameters(march, *inst);
  completed_steps.insert(8);
}

}  // namespace qxdk
