// The kernel-part builder of the convolution bundling.
#include "pass/lowering/conv_kernel_part.h"

#include <string>
#include <vector>

#include "common/report.h"

namespace qxdk::pass {
namespace {

std::string PartSuffix(KernelPartKind kind, const Roi& kroi) {
  const char* prefix = kind == KernelPartKind::kSmallKernel    ? "_small_kernel@h"
                       : kind == KernelPartKind::kSparseKernel ? "_sparse_kernel@h"
                                                               : "_dilated_tap@h";
  std::string suffix = prefix + std::to_string(kroi.coord.h) + "w" + std::to_string(kroi.coord.w);
  // A part over some of the input channels names its first channel too.
  if (kroi.coord.c != 0) suffix += "c" + std::to_string(kroi.coord.c);
  return suffix;
}

// The weight of `conv` inside `kroi`, as a root of its own.
std::shared_ptr<Tensor> MakeWeightSlice(const ConvInst& conv, const Roi& kroi) {
  Tensor& weight = *conv.GetWeightInputStrict();
  const T4<uint32_t> orig_dim = weight.GetRealDim();
  std::string name = weight.name + "_w" + std::to_string(kroi.coord.w) + "~" +
                     std::to_string(int64_t{kroi.coord.w} + kroi.size.w - 1) + "_h" + std::to_string(kroi.coord.h) +
                     "~" + std::to_string(int64_t{kroi.coord.h} + kroi.size.h - 1);
  if (kroi.size.c != orig_dim.c) {
    name += "_c" + std::to_string(kroi.coord.c) + "~" + std::to_string(int64_t{kroi.coord.c} + kroi.size.c - 1);
  }
  QXDK_ASSERT((kroi.coord.n == 0) && (kroi.coord.c >= 0));
  QXDK_ASSERT((uint64_t{kroi.size.c} + static_cast<uint32_t>(kroi.coord.c) <= orig_dim.c) &&
              (orig_dim.n == kroi.size.n));
  return DetachedWeightOf(weight, std::move(name), T4<uint32_t>(orig_dim.n, kroi.size.h, kroi.size.w, kroi.size.c),
                          [&](const auto& data) { return GetRoiData(data, orig_dim, kroi); });
}

std::shared_ptr<Tensor> DetachedCopy(Tensor& tensor) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  return copy;
}

// The 32-bit partial sum that a part other than the last writes instead of conv's output.
std::shared_ptr<Tensor> MakePartialSum(const ConvInst& conv, const ConvInst& part, const std::string& suffix) {
  Tensor& out = *conv.OutputAt();
  if (!out.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  std::shared_ptr<Tensor> sum = DetachedCopy(out);
  sum->ResetFeatureType();
  sum->attributes->element_type = ELEMENT_TYPE_INT32;
  sum->name = out.name + "_partial_sum" + suffix;
  const Tensor& feature = *part.InputAt(0);
  if (!feature.HasUniformShift()) QXDK_INTERNAL_ERROR("VectorQuanti Feature should not be the feature of conv");
  const Tensor& weight = *part.GetWeightInputStrict();
  // The accumulator's shift per channel: the feature's shift plus the weight's.
  const int8_t feature_shift = feature.GetShifts().at(0);
  const std::vector<int8_t> weight_shifts = weight.GetShifts();
  std::vector<int8_t> shifts(sum->GetShiftScaleSize());
  for (size_t i = 0; i < shifts.size(); ++i) {
    shifts[i] = static_cast<int8_t>(feature_shift + weight_shifts.at(i));
  }
  sum->SetShifts(std::move(shifts));
  sum->attributes->per_channel_quanti = weight.attributes->per_channel_quanti;
  // The accumulator is quantised by these shifts alone, not by the scales of a scale-form output.
  sum->attributes->use_scale = false;
  sum->attributes->scales.clear();
  return sum;
}

}  // namespace

std::shared_ptr<ConvInst> MakeConvKernelPart(KernelPartKind kind, const ConvInst& conv, const Roi& kroi,
                                             std::shared_ptr<Tensor> input, uint32_t a,
                                             std::shared_ptr<Tensor>& weight_slot,
                                             std::shared_ptr<Tensor> previous_partial_sum, Tensor& bias_template,
                                             bool first, bool last, uint32_t b) {
  if ((previous_partial_sum == nullptr) != first) QXDK_INTERNAL_ERROR();
  // A part over all of the weight's input channels reads conv's input as it is (a grouped one
  // included); one over some of them reads an input of exactly those, which a slice took out.
  const bool all_channels = kroi.size.c == conv.GetWeightInputStrict()->GetRealDim().c;
  QXDK_ASSERT(all_channels ? kroi.coord.c == 0 : input != nullptr && kroi.size.c == input->GetRealDim().c);
  std::shared_ptr<ConvInst> part = std::dynamic_pointer_cast<ConvInst>(conv.Clone());
  if (part == nullptr) QXDK_INTERNAL_ERROR();
  Inst& self = const_cast<ConvInst&>(conv);
  part->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : &self);

  part->kernel = {kroi.size.h, kroi.size.w};
  part->padding = {static_cast<int32_t>(int64_t{conv.padding[0]} - (int64_t{kroi.coord.h} - b)),
                   static_cast<int32_t>(int64_t{conv.padding[1]} - (int64_t{kroi.coord.w} - a))};
  const std::string suffix = PartSuffix(kind, kroi);
  part->name = conv.name + suffix;

  if (weight_slot == nullptr) weight_slot = MakeWeightSlice(conv, kroi);
  std::shared_ptr<Tensor> bias = DetachedCopy(last ? *conv.GetBiasInputStrict() : bias_template);
  std::vector<std::shared_ptr<Tensor>> inputs{std::move(input), weight_slot, std::move(bias)};
  if (previous_partial_sum != nullptr) {
    inputs.push_back(std::move(previous_partial_sum));
  } else if (Tensor* sumin = conv.GetSuminInput()) {
    inputs.push_back(sumin->shared_from_this());
  }
  part->inputs = std::move(inputs);

  if (part->sq_param != nullptr) {
    part->UnshareSQuantiParam();
    kernel::SQuantiParam& q = *part->sq_param;
    if (!last) {
      // A partial sum leaves the unit as it was accumulated: no scale and no shift. The output
      // shifts are zeros rather than none, as the bias word takes an empty list for a shift of 1.
      q.output_right_shift.assign(q.output_right_shift.size(), 0);
      q.output_scale.clear();
      q.accu_right_shift.assign(q.accu_right_shift.size(), 0);
    }
    if (!first) {
      q.sumin_scale.clear();
      q.sumin_left_shift.clear();
    }
  }
  if (!last) {
    part->has_relu = false;
    part->SetOutput(MakePartialSum(conv, *part, suffix));
  }
  return part;
}

}  // namespace qxdk::pass
