// PassLinearPolynomial: weight x feature + bias per output channel becomes one 1x1 convolution
// for 8-bit weights, or two for 14-bit weights split into a high and a low byte.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// A root copy of `source` with attributes of its own; the name and role are kept.
std::shared_ptr<Tensor> OwnCopy(Tensor& source) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  return copy;
}

std::shared_ptr<ConvInst> MakePointwiseConv(std::string name, const std::shared_ptr<Tensor>& x,
                                            std::shared_ptr<Tensor> weight, std::shared_ptr<Tensor> bias,
                                            std::shared_ptr<Tensor> sumin, const std::shared_ptr<Tensor>& y,
                                            uint32_t group, Inst& polynomial) {
  auto conv = MakeConvInst(std::move(name), x, std::move(weight), std::move(bias), std::move(sumin), y,
                           HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, group);
  conv->SetOriginalInst(&polynomial);
  return conv;
}

void LowerPolynomial(LinearPolynomial& p, std::vector<std::shared_ptr<Inst>>& out) {
  const std::shared_ptr<Tensor>& x = p.inputs.at(0);
  const std::shared_ptr<Tensor>& w = p.inputs.at(1);
  const std::shared_ptr<Tensor>& b = p.inputs.at(2);
  p.OutputAt();
  const std::shared_ptr<Tensor>& y = p.outputs[0];
  const T4<uint32_t> y_dims = y->GetRealDim();
  const T4<uint32_t> w_dims = w->GetRealDim();
  if (y_dims.c != w_dims.n) QXDK_INTERNAL_ERROR();
  if (b->GetRealDim().reduceMultiply() != w_dims.n) QXDK_INTERNAL_ERROR();
  if (!w->HasUniformShift()) QXDK_INTERNAL_ERROR();
  if (p.precision != 8 && p.precision != 14) QXDK_INTERNAL_ERROR();
  uint32_t group = 1;
  if (p.is_channel_mode_) {
    if (x->GetRealDim().c != w_dims.n) QXDK_INTERNAL_ERROR();
    group = w_dims.n;
  }

  if (p.precision == 8) {
    out.push_back(MakePointwiseConv(p.name, x, OwnCopy(*w), OwnCopy(*b), nullptr, y, group, p));
    return;
  }

  // v = 64 * hi + lo with both halves int8; the low products are rounded by r and shifted right
  // by s more than the product scale before the high convolution takes them in as its sum-in.
  const int32_t s = p.is_channel_mode_ ? 6 : 7;
  const int32_t r = p.is_channel_mode_ ? 31 : 63;
  if (w->GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
  const std::vector<int16_t>& values = w->GetData<int16_t>();
  std::vector<int8_t> hi;
  std::vector<int8_t> lo;
  hi.reserve(values.size());
  lo.reserve(values.size());
  for (int16_t v : values) {
    // Past 14 bits the high part no longer fits int8 and the product would wrap silently.
    if (v < -8192 || v > 8191) {
      RefuseByRule(SupportRuleId::kLinearPolynomialWeightBits, "linear polynomial ", p.name, " weight ",
                   static_cast<int32_t>(v), " does not fit 14 bits");
    }
    const int32_t h = v / 64;
    hi.push_back(static_cast<int8_t>(h));
    lo.push_back(static_cast<int8_t>(v - 64 * h));
  }
  const int8_t x_shift = x->GetShifts().at(0);

  auto w1 = OwnCopy(*w);
  w1->name = w->name + "_sumin";
  SetRootElementType(*w1, ELEMENT_TYPE_INT8);
  w1->SetData(std::move(lo));
  const int8_t w1_shift = w1->GetShifts().at(0);

  if (b->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  auto b1 = OwnCopy(*b);
  b1->name = b->name + "_sumin";
  b1->SetData(std::vector<int32_t>(b1->GetRealDim().reduceMultiply(), r));
  b1->SetShift(static_cast<int8_t>(x_shift + w1_shift));

  auto y1 = OwnCopy(*y);
  y1->name = y->name + "_sumin";
  y1->SetShift(static_cast<int8_t>(x_shift + w1_shift - s));
  y1->ResetFeatureType();
  out.push_back(MakePointwiseConv(p.name + "_sumin", x, w1, b1, nullptr, y1, group, p));

  auto w2 = OwnCopy(*w);
  SetRootElementType(*w2, ELEMENT_TYPE_INT8);
  w2->SetData(std::move(hi));
  w2->SetShift(static_cast<int8_t>(w->GetShifts().at(0) - 6));
  out.push_back(MakePointwiseConv(p.name, x, w2, OwnCopy(*b), y1, y, group, p));
}

}  // namespace

void PassLinearPolynomial::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != LINEAR_POLYNOMIAL) {
      insts.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    LowerPolynomial(dynamic_cast<LinearPolynomial&>(*inst), insts);
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
