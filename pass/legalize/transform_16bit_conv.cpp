// PassTransform16bitConv: the convolution hardware multiplies 8-bit features by 8-bit weights.
// On the first generation a 16-bit feature and a 16-bit weight are each cut into a high and a
// low byte, v = 256 h + l with l the signed low byte, and
//   f w = 65536 fh wh + 256 (fh wl + fl wh) + fl wl:
// three convolutions compute the high products, an element-wise sum weighs them, and the last
// convolution (fl wl) takes that sum as its sumin and writes the original output. The second
// generation has its own split (Transform16bitConvV31).
#include "pass/legalize/transform_16bit_conv.h"

#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/output_tensor_description.h"
#include "march/bias_shift.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/legalize/derived_tensor.h"
#include "pass/lowering/tensor_copies.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The high byte rounds: (w >> 8) + bit 7, so that the low byte w - 256 high is the signed value
// of w's low 8 bits.
int32_t HighByte(int32_t v) { return (v >> 8) + ((v >> 7) & 1); }

// A weight whose high byte would be 128 (0x7F80 to 0x7FFF) has no such pair of signed bytes.
void CheckWeightSplits(const ConvInst& conv, const Tensor& weight) {
  for (int16_t w : weight.GetData<int16_t>()) {
    if (HighByte(w) > 127) {
      RefuseByRule(SupportRuleId::kSixteenBitWeightHalves, "Layer \"", conv.name, "\" (CONV): 16bit weight ", w,
                   " cannot be split into 8-bit halves");
    }
  }
}

// A detached int8 copy of the weight `w` named `name`, holding `split` of each value.
template <typename Split>
std::shared_ptr<Tensor> WeightByte(Tensor& w, const std::string& name, Split split) {
  std::shared_ptr<Tensor> copy = w.Clone();
  copy->DetachFromParent();
  copy->name = name;
  std::vector<int8_t> bytes;
  const std::vector<int16_t>& values = w.GetData<int16_t>();
  bytes.reserve(values.size());
  for (int16_t v : values) bytes.push_back(static_cast<int8_t>(split(v)));
  SetRootElementType(*copy, ELEMENT_TYPE_INT8);
  copy->SetData(std::move(bytes));
  return copy;
}

// The bias of the last piece, in place: each value and shift re-expressed, where that is exact,
// within the sixteen shifts below the piece's product shift.
void RefitBias(Tensor& bias, const Tensor& feature, const Tensor& weight) {
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const int32_t feature_shift = feature.GetShifts().at(0);
  const std::vector<int8_t> weight_shifts = weight.GetShifts();
  std::vector<int32_t> values = bias.GetData<int32_t>();
  std::vector<int8_t> shifts = bias.GetShifts();
  for (size_t n = 0; n < values.size(); ++n) {
    const int32_t a = feature_shift + weight_shifts.at(n);
    const auto [shift, value] = NormalizeBiasShiftInt16(values[n], shifts.at(n), a - 15, a);
    values[n] = value;
    shifts.at(n) = static_cast<int8_t>(shift);
  }
  bias.SetData(std::move(values));
  bias.SetShifts(std::move(shifts));
}

void TransformQ7(PassManager& pm, ConvInst& conv, InstList& result) {
  if (conv.dilation[0] != 1 || conv.dilation[1] != 1) {
    FatalNotImplemented("int16 convolution do not support dilated conv.", QXDK_SOURCE_ID, __LINE__);
  }
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> w = conv.inputs.at(1);
  const std::shared_ptr<Tensor> b = conv.inputs.at(2);
  // Inputs 1 and 2 must be a weight and a bias (their strict accessors say so if not).
  if (conv.GetWeightInputStrict() != w.get() || conv.GetBiasInputStrict() != b.get()) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> o = conv.outputs.at(0);
  if (w->GetElementType() == ELEMENT_TYPE_INT16) CheckWeightSplits(conv, *w);
  ++pm.num_changes_;
  if (o->GetElementType() == ELEMENT_TYPE_INT32) {
    QXDK_WARN(conv.name, ": the result of 16bit convolution may be a lose of precision.");
  }
  Inst* origin = OriginOf(conv);

  std::shared_ptr<Tensor> wl;
  std::shared_ptr<Tensor> wh;
  if (w->GetElementType() == ELEMENT_TYPE_INT8) {
    wl = w;
  } else if (w->GetElementType() == ELEMENT_TYPE_INT16) {
    wl = WeightByte(*w, w->name + "_low_8bit", [](int32_t v) { return v & 0xFF; });
    wh = WeightByte(*w, w->name + "_high_8bit", HighByte);
    wh->SetShift(w->GetShifts().at(0));
  } else {
    const std::string message = FormatToString("PassTransform16bitConv: convolution \"", conv.name,
                                               "\": weight of element type ", GetElementTypeName(w->GetElementType()));
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }

  const int8_t x_shift = x->GetShifts().at(0);
  std::shared_ptr<Tensor> xl;
  std::shared_ptr<Tensor> xh;
  if (x->GetElementType() == ELEMENT_TYPE_INT8) {
    xl = x;
  } else if (x->GetElementType() == ELEMENT_TYPE_INT16) {
    xl = MakeDerivedTensor(x->name + "_low_8bit", *x, x_shift, ELEMENT_TYPE_INT8);
    xh = MakeDerivedTensor(x->name + "_high_8bit", *x, x_shift, ELEMENT_TYPE_INT8);
    auto cast = std::make_shared<ElementTypeConversionInst>("cast_" + x->name + "_from_16bit_to_8bit", x, xl);
    cast->conversion_flag = 0;  // keep the low byte as it is, no saturation
    cast->SetOriginalInst(origin);
    std::shared_ptr<Tensor> one =
        Tensor::CreateLiteral("Right_shift_const1_get_high_8bit_" + x->name, ELEMENT_TYPE_INT8);
    one->SetChannelDimVectorMapper();
    one->SetRealDimVector({1});
    one->SetData(std::vector<int8_t>{1});
    one->SetShift(8);
    auto high = MakeElementwiseInst("right_shift_with_rounding_and_cast_" + x->name + "_from_16bit_to_8bit",
                                    ElementwiseInst::MUL, {x, one}, xh);
    high->param = 1;  // round half up: the same high byte as the weight's
    high->SetOriginalInst(origin);
    result.push_back(cast);
    result.push_back(high);
  } else {
    const std::string message = FormatToString("PassTransform16bitConv: convolution \"", conv.name,
                                               "\": feature of element type ", GetElementTypeName(x->GetElementType()));
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }

  std::shared_ptr<Tensor> zero = MakeZeroBias(*w);
  const std::vector<int8_t> w_shifts = w->GetShifts();
  const std::vector<int8_t> o_shifts = o->GetShifts();
  const size_t l = o_shifts.size();
  std::vector<int8_t> s(l);
  for (size_t n = 0; n < l; ++n) s[n] = static_cast<int8_t>(x_shift + w_shifts.at(n) - o_shifts.at(n));

  // The first generation splits only a 16-bit feature with a 16-bit weight.
  if (wh == nullptr || xh == nullptr) {
    const std::string message = FormatToString(
        "PassTransform16bitConv: convolution \"", conv.name, "\": ", wh == nullptr ? "int16" : "int8", " feature with ",
        wh == nullptr ? "int8" : "int16", " weight on ", MarchDisplayName(pm.march_config_->march));
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  if (xl == nullptr || wl == nullptr) QXDK_INTERNAL_ERROR();

  std::shared_ptr<Tensor> p1 = CopyAsInt32Tensor(conv.name + "_fh_wh_output_i32", *o);
  std::shared_ptr<Tensor> p2 = CopyAsInt32Tensor(conv.name + "_fh_wl_output_i32", *o);
  std::shared_ptr<Tensor> p3 = CopyAsInt32Tensor(conv.name + "_fl_wh_output_i32", *o);
  std::shared_ptr<Tensor> p4 = CopyAsInt32Tensor(conv.name + "_ls_sum_i32", *o);
  const std::vector<int8_t> zeros(l, 0);
  auto k1 = MakeQ7ConvPiece(conv, conv.name + "_fh_wh", xh, wh, zero, nullptr, p1, {}, zeros, {});
  auto k2 = MakeQ7ConvPiece(conv, conv.name + "_fh_wl", xh, wl, zero, nullptr, p2, {}, zeros, {});
  auto k3 = MakeQ7ConvPiece(conv, conv.name + "_fl_wh", xl, wh, zero, p2, p3, {}, zeros, {});

  auto sum = MakeElementwiseInst(conv.name + "_partial_sum", ElementwiseInst::S_ADD, {p1, p3}, p4);
  const uint32_t c = p4->GetRealDim().c;
  kernel::SQuantiParam q;
  q.input_left_shift.assign(c, 16);
  q.sumin_left_shift.assign(c, 8);
  q.sumin_scale.assign(c, 1);
  q.output_scale.assign(c, 1);
  q.accu_right_shift.assign(c, 0);
  q.output_right_shift.assign(c, 0);
  sum->SetSQuantiParam(q);
  sum->SetOriginalInst(origin);

  RefitBias(*b, *xl, *wl);
  auto k4 = MakeQ7ConvPiece(conv, conv.name + "_fl_wl", xl, wl, b, p4, o, {}, s, {});
  // The last piece writes the convolution's output, so it applies its ReLU and rounding.
  k4->has_relu = conv.has_relu;
  k4->enable_rounding = conv.enable_rounding;

  result.push_back(k1);
  result.push_back(k2);
  result.push_back(k3);
  result.push_back(sum);
  result.push_back(k4);
}

}  // namespace

std::shared_ptr<Tensor> MakeZeroBias(const Tensor& weight) {
  std::shared_ptr<Tensor> zero = Tensor::CreateBias("Zero_bias", ELEMENT_TYPE_INT32);
  zero->SetDefaultDimVectorMapper(false);
  zero->SetRealDim({weight.GetRealDim().n, 1, 1, 1});
  zero->SetShift(0);
  zero->SetData(std::vector<int32_t>(zero->GetRealDim().reduceMultiply(), 0));
  return zero;
}

std::shared_ptr<ConvInst> MakeQ7ConvPiece(const ConvInst& conv, const std::string& name,
                                          const std::shared_ptr<Tensor>& feature, const std::shared_ptr<Tensor>& weight,
                                          const std::shared_ptr<Tensor>& bias, const std::shared_ptr<Tensor>& sumin,
                                          const std::shared_ptr<Tensor>& output, const std::vector<int8_t>& accu_shifts,
                                          const std::vector<int8_t>& output_shifts,
                                          const std::vector<int32_t>& output_scales) {
  auto piece = std::make_shared<ConvInst>(name, feature, weight, bias, sumin, output, conv.kernel, conv.padding,
                                          conv.stride, conv.GetGroupNumber());
  kernel::SQuantiParam q;
  const std::vector<int8_t> bias_shifts = bias->GetShifts();
  const std::vector<int8_t> weight_shifts = weight->GetShifts();
  const int32_t feature_shift = feature->GetShifts().at(0);
  q.bias_left_shift.assign(bias_shifts.size(), 0);
  const size_t count = output->GetShifts().size();
  for (size_t n = 0; n < count; ++n) {
    q.bias_left_shift.at(n) = static_cast<int8_t>(feature_shift + weight_shifts.at(n) - bias_shifts.at(n));
  }
  q.output_right_shift = output_shifts;
  q.accu_right_shift = accu_shifts;
  q.output_scale = output_scales;
  piece->SetSQuantiParam(q);
  piece->SetOriginalInst(OriginOf(const_cast<ConvInst&>(conv)));
  return piece;
}

void PassTransform16bitConv::Run(PassManager& pm) {
  if (IsSecondGenerationMarch(pm.march_->march)) {
    Transform16bitConvV31(pm);
    return;
  }
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
    if (conv == nullptr) {
      result.push_back(inst);
      continue;
    }
    const bool wide = conv->GetFeatureInput()->GetElementType() == ELEMENT_TYPE_INT16 ||
                      conv->GetWeightInputStrict()->GetElementType() == ELEMENT_TYPE_INT16;
    if (!wide) {
      result.push_back(inst);
      continue;
    }
    TransformQ7(pm, *conv, result);
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
