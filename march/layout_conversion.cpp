// Layout conversions shared by both generations and the first generation's reorders built from
// convolutions: layout copies, the attributes of made Insts, layout names and the conversion table.
#include "march/layout_conversion.h"

#include <cmath>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

const std::vector<std::pair<uint32_t, uint32_t>>& ConversionPairTable() {
  static const std::vector<std::pair<uint32_t, uint32_t>> table{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W32C},
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W32C},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W32C},
      {LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NCHW_32W},
      {LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W},
      {LAYOUT_NCHW_8C, LAYOUT_NCHW_8W},
      {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHWC_32W2C, LAYOUT_NHWC_16W2C},
  };
  return table;
}

std::string LayoutName(uint32_t layout) {
  if (layout == LAYOUT_NUM) return "LAYOUT_NUM";
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != 0) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return info->name;
}

std::string FormatLayoutNames(const std::set<uint32_t>& layouts) {
  std::string text;
  for (uint32_t layout : layouts) {
    if (!text.empty()) text += ", ";
    text += LayoutName(layout);
  }
  return text;
}

std::shared_ptr<Tensor> MakeLayoutCopy(const std::shared_ptr<Tensor>& tensor) {
  std::shared_ptr<Tensor> copy = tensor->Clone();
  copy->DetachFromParent();
  copy->ResetFeatureType();
  if (!copy->IsRoot()) QXDK_INTERNAL_ERROR("input source should be set from root");
  copy->SetInputSource(kInputFromDdr);
  // The instruction that converts the layout writes the copy at run time: a copy of a constant
  // is a feature like any other written tensor, not a constant of its own.
  if (copy->GetTensorType() == kTensorLiteralFeature) {
    copy->SetTensorType(kTensorFeature);
    copy->ResetTypedData(copy->GetElementType());
  }
  return copy;
}

void TakeReferenceAttributes(const MarchConfig& march, Inst& made, const Inst& reference) {
  // The origin is taken before the link is cleared: `made` may be `reference` itself (a REORDER
  // kept in its own legalisation), which must keep the layer it came from.
  const std::shared_ptr<Inst> origin = reference.original_inst;
  made.ClearOriginalInst();
  made.SetOriginalInst(origin != nullptr ? origin.get() : const_cast<Inst*>(&reference));
  made.pe_number = march.GetExecutionTarget(reference) == 1 ? reference.pe_number : 1;
  made.segment_id = reference.segment_id;
  made.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), made.outputs.at(0)->GetRealDim()));
}

T4<uint32_t> GetHalfWidthS2dDims(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const T4<uint32_t>& dims = tensor.GetRealDim();
  return {dims.n, dims.h, (dims.w + 1) / 2, 2 * dims.c};
}

namespace {

void SetDeterminedLayout(Tensor& tensor, uint32_t layout) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = layout;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
}

// Each channel of the source's shifts twice: the channels of a halved-width tensor.
std::vector<int8_t> DoubledShifts(const std::vector<int8_t>& shifts) {
  std::vector<int8_t> doubled(shifts.size() * 2);
  for (size_t i = 0; i < doubled.size(); ++i) doubled[i] = shifts[i / 2];
  return doubled;
}

// A halved-width copy of `source` named `name`.
std::shared_ptr<Tensor> HalvedWidthCopy(const std::shared_ptr<Tensor>& source, const std::string& name) {
  std::shared_ptr<Tensor> copy = source->Clone();
  copy->DetachFromParent();
  copy->name = name;
  copy->SetRealDim(GetHalfWidthS2dDims(*source));
  copy->attributes->shifts = DoubledShifts(source->GetShifts());
  copy->MarkIntermediate();
  return copy;
}

std::shared_ptr<Tensor> UnitWeight(uint32_t kernels, uint32_t group_channels, const std::vector<int8_t>& data) {
  auto weight = Tensor::Create("unit_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDimVector({kernels, 1, 3, group_channels});
  weight->SetData(data);
  weight->attributes->shifts = std::vector<int8_t>(kernels, 0);
  SetDeterminedLayout(*weight, LAYOUT_NCHW_8N4C);
  return weight;
}

std::shared_ptr<Tensor> ZeroBias(const std::string& name, uint32_t kernels, bool per_kernel_shifts) {
  auto bias = Tensor::Create(name, kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kernels});
  bias->SetData(std::vector<int32_t>(kernels, 0));
  bias->attributes->shifts = std::vector<int8_t>(per_kernel_shifts ? kernels : 1, 0);
  SetDeterminedLayout(*bias, LAYOUT_NHWC_4N);
  return bias;
}

// One stride-2 1x3 convolution of `in` into `out` that moves columns 2x and 2x + 1 into the
// channels of column x; `tap` gives, per kernel, the tap (w 1 or 2) and the channel it reads.
std::shared_ptr<ConvInst> HalvingConv(const std::string& name, const std::shared_ptr<Tensor>& in,
                                      const std::shared_ptr<Tensor>& out, uint32_t kernels_per_step) {
  const uint32_t c = in->GetRealDim().c;
  const uint32_t g = c % 8 == 0 ? 8 : c;
  const uint32_t k = out->GetRealDim().c;
  std::vector<int8_t> data(static_cast<size_t>(k) * 3 * g, 0);
  const auto set = [&](uint32_t kernel, uint32_t w, uint32_t channel) { data[(kernel * 3 + w) * g + channel % g] = 1; };
  if (kernels_per_step == 2) {
    for (uint32_t m = 0; 2 * m < k; ++m) {
      set(2 * m, 1, m);
      set(2 * m + 1, 2, m);
    }
  } else {
    for (uint32_t m = 0; 4 * m < k; ++m) {
      set(4 * m, 1, 2 * m);
      set(4 * m + 1, 1, 2 * m + 1);
      set(4 * m + 2, 2, 2 * m);
      set(4 * m + 3, 2, 2 * m + 1);
    }
  }
  auto weight = UnitWeight(k, g, data);
  if (weight->GetShifts().size() != k) QXDK_INTERNAL_ERROR();
  // The convolution reads its input in regions whose width field holds 11 bits, and its output
  // (half as wide) may be wider than the input that holds: the layer groups cut the input into
  // tiles of at most what a convolution reads.
  in->GetParentOrSelf()->attributes->limit_input_size = true;
  auto conv =
      MakeConvInst(name, in, weight, ZeroBias("const_bias", k, true), nullptr, out, {1, 3}, {0, 1}, {1, 2}, c / g);
  conv->conv_type = c % 8 != 0 ? ConvKind::NORMAL : ConvKind::GROUP_BY_SW;
  return conv;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> LowerS2dReorderToNchw32w(const Q7Q7AConfig&, const std::shared_ptr<Inst>& reorder) {
  if (reorder->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> in = reorder->inputs[0];
  const std::shared_ptr<Tensor> out = reorder->outputs.at(0);
  if (in->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  if (in->attributes->output_kind > 1) QXDK_INTERNAL_ERROR();
  if (in->GetLayout() != LAYOUT_NHCW_8W4C_S2D) QXDK_INTERNAL_ERROR();
  const std::string suffix = in->name + "_to_" + "NCHW_32W";

  auto first_out = HalvedWidthCopy(in, "s2conv1_output_of_REORDER_" + suffix);
  auto second_out = HalvedWidthCopy(first_out, "s2conv2_output_of_REORDER_" + suffix);
  SetDeterminedLayout(*second_out, LAYOUT_NHCW_8W4C);
  std::vector<std::shared_ptr<Inst>> result;
  result.push_back(HalvingConv("s2conv1_of_REORDER_" + suffix, in, first_out, 2));
  result.push_back(HalvingConv("s2conv2_of_REORDER_" + suffix, first_out, second_out, 4));
  out->MarkIntermediate();
  auto reshape = MakeReshapeInst("reshape_of_REORDER_" + suffix, second_out, out);
  reshape->reshape_mode_ = 5;  // FROM_1x1x4C_TO_1x4xC_interleaved
  reshape->factor_h_ = 4;
  reshape->factor_w_ = 4;
  result.push_back(reshape);
  return result;
}

std::shared_ptr<Inst> Q7Q7AConfig::MakeReorderByDepthwiseConv(const std::shared_ptr<Tensor>& tensor) const {
  std::shared_ptr<Tensor> out = MakeLayoutCopy(tensor);
  const uint32_t c = tensor->GetRealDim().c;
  auto weight = Tensor::Create("dws_reorder_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDimVector({c, 3, 3, 1});
  std::vector<int8_t> taps(static_cast<size_t>(c) * 9, 0);
  for (uint32_t k = 0; k < c; ++k) taps[9 * k + 4] = 1;  // the centre tap of kernel k
  weight->SetData(std::move(taps));
  weight->SetShift(0);
  SetDeterminedLayout(*weight, LAYOUT_NCHW_16N);
  auto bias = ZeroBias("dws_reorder_bias", c, false);
  auto conv = MakeConvInst("dws_as_reorder", tensor, weight, bias, nullptr, out, {3, 3}, {1, 1}, {1, 1}, c);
  conv->conv_type = ConvKind::DEPTHWISE;
  // The convolution reads its input in regions whose height and width fields hold 11 bits: the
  // layer groups must cut a map wider or taller than 2048 into tiles of at most that, and its
  // window's extra column and row count in. Nothing else marks the map: the reorder may be the only
  // convolution that reads it (the map of a global average, whose pooling reads it whole).
  tensor->GetParentOrSelf()->attributes->limit_input_size = true;
  EncodeConvQuantiParams(*conv);
  // Only for its checks: a depthwise convolution with a non-int8 output stops here.
  (void)GetCandidateLayouts(*conv, tensor->GetRealDim().n > 1 ? 1 : 0, {}, {});
  return conv;
}

}  // namespace qxdk
