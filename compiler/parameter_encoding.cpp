// Biases and other parameter tensors brought into the form the accelerator reads: every
// convolution's bias is range-checked per output channel and split into a bias part and a
// constant sumin part where it does not fit, then the march encodes the parameters.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"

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

void CheckBiasRange(const MarchConfig& march, ConvInst& conv) {
  Tensor& bias = *conv.GetBiasInputStrict();
  if (conv.sq_param != nullptr || bias.IsEncoded()) return;
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("the bias of a convolution must be int32");
  const std::vector<int8_t> in = conv.inputs.at(0)->GetShifts();
  const std::vector<int8_t> w = conv.GetWeightInputStrict()->GetShifts();
  const std::vector<int8_t> b = bias.GetShifts();
  const size_t k = std::min(w.size(), b.size());
  const std::vector<int32_t>& values = bias.GetData<int32_t>();
  QXDK_CHECK(!in.empty() && values.size() >= k, "the bias needs one value per channel");

  const Tensor* sumin = nullptr;
  if (conv.GetSuminIndex() >= 0 && static_cast<size_t>(conv.GetSuminIndex()) < conv.inputs.size()) {
    sumin = conv.inputs[static_cast<size_t>(conv.GetSuminIndex())].get();
  }
  if (sumin != nullptr && sumin->GetTensorType() != kTensorFeature && sumin->GetTensorType() != kTensorLiteralFeature) {
    QXDK_INTERNAL_ERROR("the sumin of a convolution must be a feature");
  }
  std::vector<int32_t> m(k), e(k), s(k), f(k);
  for (size_t c = 0; c < k; ++c) {
    const int64_t v = values[c];
    const int32_t sh = in[0] + w[c] - b[c];
    int64_t mantissa = 0;
    int64_t sumin_value = 0;
    bool ok = false;
    if (sumin != nullptr) {
      ok = march.DecomposeBiasIntoSumin(v, sh, &mantissa, &e[c], &sumin_value, &f[c]) && sumin_value == 0;
    } else {
      ok = march.EncodeBiasValue(v, sh, &mantissa, &e[c]) ||
           march.DecomposeBiasIntoSumin(v, sh, &mantissa, &e[c], &sumin_value, &f[c]);
    }
    if (!ok) {
      ReportUnsupportedModel("Convolution \"", conv.name, "\"'s bias value (", v, " << ", sh, ") exceeds TNX limit");
    }
    m[c] = static_cast<int32_t>(mantissa);
    s[c] = static_cast<int32_t>(sumin_value);
  }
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
      ReportUnsupportedModel("Convolution \"", conv.name, "\"'s bias shift ", shift, " exceeds TNX limit");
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
      if (second_generation || dynamic_cast<const ShuffleInst&>(inst).HasAlignedRanges()) return;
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
    case MATRIX_MULTIPLY:
      if (inst.inputs.size() >= 4 && inst.inputs[3]->IsEncoded()) return;
      QXDK_NOT_IMPLEMENTED("the bias encoding of a matrix multiply");
    case ELEMENTWISE: {
      const int32_t mode = dynamic_cast<const ElementwiseInst&>(inst).mode;
      if (mode < 8 || mode > 11) return;
      const size_t y = mode == 8 || mode == 10 ? 3 : 5;
      if (inst.inputs.size() > y && inst.inputs[y]->IsEncoded()) return;
      QXDK_NOT_IMPLEMENTED("the parameter encoding of an element-wise Inst of mode 8 to 11");
    }
    default:
      return;
  }
}

}  // namespace

void Compiler::PrepareDataLayouts() {
  const MarchConfig& march = *march_config;
  for (const auto& inst : insts) {
    if (inst->GetType() == CONV) CheckBiasRange(march, dynamic_cast<ConvInst&>(*inst));
  }
  for (const auto& inst : insts) EncodeParameters(march, *inst);
  completed_steps.insert(8);
}

}  // namespace qxdk
