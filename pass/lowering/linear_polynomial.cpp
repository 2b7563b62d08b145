// PassLinearPolynomial: weight x feature + bias per output channel becomes one 1x1 convolution
// for 8-bit weights, or two for 14-bit weights split into a high and a low byte.
#include <algorithm>
#include <cstddef>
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
#include "march/interface/march_name.h"
#include "march/interface/polynomial_arithmetic.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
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

// The range of values of an integer element type.
std::pair<int64_t, int64_t> RangeOf(uint32_t element_type) {
  switch (element_type) {
    case ELEMENT_TYPE_UINT8:
      return {0, UINT8_MAX};
    case ELEMENT_TYPE_INT16:
      return {INT16_MIN, INT16_MAX};
    case ELEMENT_TYPE_INT32:
      return {INT32_MIN, INT32_MAX};
    default:
      return {INT8_MIN, INT8_MAX};
  }
}

// No march keeps the low bytes' products exact through the second convolution, so the one
// warning of a 14-bit polynomial says by how much its output may fall from the exact value: the
// rounding of the low sum, and, where the weights let the low sum of an output channel pass what
// the output's element type holds, what the low result loses there.
void WarnTwoBytePolynomial(LinearPolynomial& p, const std::vector<int8_t>& lo, uint32_t per_output, const Tensor& x,
                           const Tensor& b, const Tensor& y, int32_t product_shift, uint32_t march) {
  const auto [x_min, x_max] = RangeOf(x.GetElementType());
  const auto [y_min, y_max] = RangeOf(y.GetElementType());
  const std::vector<int32_t>& bias = b.GetData<int32_t>();
  const std::vector<int8_t>& bias_shifts = b.GetShifts();
  int64_t error = 0;
  for (size_t begin = 0, channel = 0; begin + per_output <= lo.size(); begin += per_output, ++channel) {
    // The high convolution takes the bias in at its product scale, 6 above the whole weight's.
    const int32_t bias_shift = bias_shifts.empty() ? 0 : bias_shifts[std::min(channel, bias_shifts.size() - 1)];
    const int64_t shortfall =
        channel < bias.size() ? BiasShortfall(bias[channel], bias_shift - (product_shift - 6)) : 0;
    int64_t sum_min = 0;
    int64_t sum_max = 0;
    for (size_t i = begin; i < begin + per_output; ++i) {
      sum_min += std::min(lo[i] * x_min, lo[i] * x_max);
      sum_max += std::max(lo[i] * x_min, lo[i] * x_max);
    }
    const std::vector<int8_t>& shifts = y.GetShifts();
    for (int8_t y_shift : shifts.empty() ? std::vector<int8_t>{0} : shifts) {
      error = std::max(error, LargestPolynomialError(p.is_channel_mode_, product_shift - 6 - y_shift, sum_min, sum_max,
                                                     y_min, y_max, shortfall));
    }
  }
  QXDK_WARN("layer \"", OriginOf(p)->name, "\": a linear polynomial of precision 14 is not exact on ",
            GetMarchName(march), ": it adds the low weight bytes' products rounded to 1 / 2^",
            LowProductRoundingFor(p.is_channel_mode_).shift, " of the product scale to the high ones', at most ", error,
            error == 1 ? " output unit" : " output units", " from the polynomial");
}

void LowerPolynomial(LinearPolynomial& p, std::vector<std::shared_ptr<Inst>>& out, uint32_t march) {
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
  const LowProductRounding rounding = LowProductRoundingFor(p.is_channel_mode_);
  const int32_t s = rounding.shift;
  const int32_t r = rounding.rounding;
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
    const FourteenBitHalves halves = SplitFourteenBitWeight(v);
    hi.push_back(halves.high);
    lo.push_back(halves.low);
  }
  const int8_t x_shift = x->GetShifts().at(0);

  auto w1 = OwnCopy(*w);
  w1->name = w->name + "_sumin";
  SetRootElementType(*w1, ELEMENT_TYPE_INT8);
  w1->SetData(std::move(lo));
  const int8_t w1_shift = w1->GetShifts().at(0);

  if (b->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  WarnTwoBytePolynomial(p, w1->GetData<int8_t>(), p.is_channel_mode_ ? 1 : w_dims.reduceMultiply() / w_dims.n, *x, *b,
                        *y, x_shift + w1_shift, march);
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
    // The march only names itself in the warning: doraq-k317-03 compiles as doraq but is named
    // as the user asked for it.
    LowerPolynomial(dynamic_cast<LinearPolynomial&>(*inst), insts, pm.march_config_->requested_march);
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
