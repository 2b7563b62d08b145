// The second generation's elementwise lowerings: operand order and the multiply-add split,
// comparisons, scaled addition, subtraction, multiplication and division, and the broadcasts
// along h, w and c.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/pass_utilities.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_data.h"
#include "march/interface/support_rules.h"
#include "pass/graph/table_parameters.h"
#include "pass/lowering/elementwise_lowering.h"
#include "pass/lowering/elementwise_lowering_internal.h"

namespace qxdk::pass {
namespace {

// The modes whose two operands may change places. The ordered comparisons are left out: swapping
// their operands without mirroring the comparison would compute another one.
bool IsSwappableMode(int32_t mode) {
  switch (mode) {
    case ElementwiseInst::ADD:
    case ElementwiseInst::MUL:
    case 16:
    case 17:
    case ElementwiseInst::AND:
    case ElementwiseInst::OR:
    case ElementwiseInst::XOR:
    case ElementwiseInst::EQUAL:
    case ElementwiseInst::NOT_EQUAL:
    case 27:
    case ElementwiseInst::ADD_WITH_SHIFTS:
    case ElementwiseInst::MUL_WITH_SHIFTS:
      return true;
    default:
      return false;
  }
}

// A computed shift list set on `tensor`: one value stands for every channel when the tensor keeps
// a single shift.
void SetComputedShifts(Tensor& tensor, std::vector<int8_t> shifts) {
  const bool uniform = std::adjacent_find(shifts.begin(), shifts.end(), std::not_equal_to<>()) == shifts.end();
  if (shifts.size() != tensor.GetShiftScaleSize() && uniform && !shifts.empty()) {
    tensor.SetShift(shifts[0]);
    return;
  }
  tensor.SetShifts(std::move(shifts));
}

}  // namespace

// ---- Second generation: operand order and multiply-add split ----

void SplitMulAddAndOrderOperands(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr) {
      result.push_back(inst);
      continue;
    }
    auto split = [&](std::shared_ptr<Tensor> product, std::shared_ptr<Tensor> addend, const char* suffix) {
      // e keeps the product into `product`; its clone adds the addend to it into the old output.
      const std::shared_ptr<Tensor> out = e->outputs.at(0);
      e->SetOutput(product);
      e->mode = ElementwiseInst::MUL;
      auto add = std::static_pointer_cast<ElementwiseInst>(e->Clone());
      const std::string name = e->name;
      e->name = name + suffix;
      add->name = name + "_addonly";
      add->mode = ElementwiseInst::ADD;
      add->inputs = {std::move(addend), std::move(product)};
      add->SetOutput(out);
      result.push_back(inst);
      result.push_back(add);
      ++pm.num_changes_;
    };
    if (e->mode == ElementwiseInst::SQUARE_ADD) {
      if (IsOneByOne(e->inputs.at(0)->GetRealDim()) && !IsSmall(e->inputs.at(1)->GetRealDim())) {
        const std::shared_ptr<Tensor> out = e->outputs.at(0);
        auto square = DetachedClone(out, out->name + "_sqaureonly");
        std::vector<int8_t> shifts = e->inputs[0]->GetShifts();
        for (int8_t& s : shifts) s = static_cast<int8_t>(2 * s);
        SetComputedShifts(*square, std::move(shifts));
        std::shared_ptr<Tensor> addend = e->inputs[1];
        e->inputs[1] = e->inputs[0];
        split(square, addend, "_squareonly");
        continue;
      }
    } else if (e->mode == ElementwiseInst::MUL_ADD) {
      const T4<uint32_t> a = e->inputs.at(0)->GetRealDim();
      const T4<uint32_t> b = e->inputs.at(1)->GetRealDim();
      if (IsOneByOne(a) && !IsSmall(b)) {
        std::swap(e->inputs[0], e->inputs[1]);
        ++pm.num_changes_;
      } else if (IsOneByOne(a) && IsSmall(b) && !IsSmall(e->inputs.at(2)->GetRealDim())) {
        const std::shared_ptr<Tensor> out = e->outputs.at(0);
        auto product = DetachedClone(out, out->name + "_mulonly");
        const std::vector<int8_t> s0 = e->inputs[0]->GetShifts();
        const std::vector<int8_t> s1 = e->inputs[1]->GetShifts();
        std::vector<int8_t> shifts(std::max(s0.size(), s1.size()));
        for (size_t i = 0; i < shifts.size(); ++i) shifts[i] = static_cast<int8_t>(ShiftAt(s0, i) + ShiftAt(s1, i));
        SetComputedShifts(*product, std::move(shifts));
        std::shared_ptr<Tensor> addend = e->inputs[2];
        e->inputs.pop_back();
        split(product, addend, "_mulonly");
        continue;
      }
    } else if (IsSwappableMode(e->mode) && e->inputs.size() >= 2 &&
               e->inputs[0]->GetRealDim().reduceMultiply() < e->inputs[1]->GetRealDim().reduceMultiply()) {
      std::swap(e->inputs[0], e->inputs[1]);
      ++pm.num_changes_;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: comparisons ----

namespace {

// a is at least as large as b along every axis.
bool CoversAll(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return a.n >= b.n && a.h >= b.h && a.w >= b.w && a.c >= b.c;
}

}  // namespace

void LowerElementwiseComparisons(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr) {
      result.push_back(inst);
      continue;
    }
    if (e->mode == ElementwiseInst::LESS || e->mode == ElementwiseInst::GREATER_EQUAL) {
      if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
      e->mode = e->mode == ElementwiseInst::LESS ? ElementwiseInst::GREATER : ElementwiseInst::LESS_EQUAL;
      std::swap(e->inputs[0], e->inputs[1]);
      ++pm.num_changes_;
    }
    if (!HasMode(*e, {ElementwiseInst::EQUAL, ElementwiseInst::NOT_EQUAL, ElementwiseInst::GREATER,
                      ElementwiseInst::LESS_EQUAL})) {
      result.push_back(inst);
      continue;
    }
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> x = e->inputs[0];
    const std::shared_ptr<Tensor> y = e->inputs[1];
    if (CoversAll(x->GetRealDim(), y->GetRealDim())) {
      result.push_back(inst);
      continue;
    }
    if (!CoversAll(y->GetRealDim(), x->GetRealDim())) QXDK_INTERNAL_ERROR("only support broadcast on one operand");
    ++pm.num_changes_;
    if (e->mode == ElementwiseInst::EQUAL || e->mode == ElementwiseInst::NOT_EQUAL) {
      std::swap(e->inputs[0], e->inputs[1]);
      result.push_back(inst);
      continue;
    }
    // x > y is y >= x and y != x; x <= y is y > x or y == x: the larger operand goes first.
    const bool greater = e->mode == ElementwiseInst::GREATER;
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    const char* first_suffix = greater ? "_le" : "_gt";
    const char* second_suffix = greater ? "_neq" : "_eq";
    auto first_out = DetachedClone(out, out->name + first_suffix + "_partial");
    auto second_out = DetachedClone(out, out->name + second_suffix + "_partial");
    auto first = MakeElementwiseInst(
        e->name + first_suffix, greater ? ElementwiseInst::LESS_EQUAL : ElementwiseInst::GREATER, {y, x}, first_out);
    auto second = MakeElementwiseInst(
        e->name + second_suffix, greater ? ElementwiseInst::NOT_EQUAL : ElementwiseInst::EQUAL, {y, x}, second_out);
    auto combined =
        MakeElementwiseInst(e->name + (greater ? "_and" : "_or"), greater ? ElementwiseInst::AND : ElementwiseInst::OR,
                            {first_out, second_out}, out);
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (const auto& made : {first, second, combined}) {
      made->SetOriginalInst(original);
      result.push_back(made);
    }
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: scaled addition and subtraction ----

namespace {

// Every channel's scale of a equals b's within 2^-23; a single scale stands for every channel.
bool SameScales(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty()) return false;
  const size_t count = std::max(a.size(), b.size());
  for (size_t i = 0; i < count; ++i) {
    const float x = a.size() == 1 ? a[0] : a.at(i);
    const float y = b.size() == 1 ? b[0] : b.at(i);
    if (!(std::fabs(x - y) < 1.1920929e-07F)) return false;
  }
  return true;
}

int64_t ValueAt(const std::vector<int32_t>& values, size_t i) { return i < values.size() ? values[i] : values.at(0); }

// Whether the record computes a + b (or a - b) exactly on every channel: both operands multiplied
// by one power of two 2^m, the accumulator shift taking at most m of it, and the output scale
// undoing what is left. A record of equal-scale operands that does anything else (a fuzzed one,
// say) is what the layer computes, and a plain addition would drop it.
bool IsPlainSum(const kernel::SQuantiParam& p, size_t channels) {
  if (p.output_scale.empty() || p.output_right_shift.empty()) return false;
  for (size_t i = 0; i < channels; ++i) {
    const int32_t input_shift = p.input_left_shift.empty() ? 0 : ShiftAt(p.input_left_shift, i);
    const int32_t sumin_shift = p.sumin_left_shift.empty() ? 0 : ShiftAt(p.sumin_left_shift, i);
    if (input_shift < 0 || input_shift > 14 || sumin_shift < 0 || sumin_shift > 14) return false;
    const int64_t fa = (p.input_scale.empty() ? 1 : ValueAt(p.input_scale, i)) << input_shift;
    const int64_t fb = (p.sumin_scale.empty() ? 1 : ValueAt(p.sumin_scale, i)) << sumin_shift;
    if (fa != fb || fa <= 0 || !std::has_single_bit(static_cast<uint64_t>(fa))) return false;
    const int32_t m = std::countr_zero(static_cast<uint64_t>(fa));
    const int32_t accu = p.accu_right_shift.empty() ? 0 : ShiftAt(p.accu_right_shift, i);
    // The shifted sum of two int8 values must stay inside the 16-bit accumulator.
    if (accu < 0 || accu > m || m - accu > 6) return false;
    const int32_t out_shift = ShiftAt(p.output_right_shift, i);
    if (out_shift < 0 || out_shift > 30) return false;
    if ((ValueAt(p.output_scale, i) << (m - accu)) != (int64_t{1} << out_shift)) return false;
  }
  return true;
}

// A root clone holding `values` as int16 constants of extent 1 x 1 x 1 x values.size().
std::shared_ptr<Tensor> MakeScaleConstant(const std::shared_ptr<Tensor>& source, std::string name,
                                          const std::vector<int32_t>& values, const std::string& inst_name,
                                          const char* what, bool negate) {
  auto t = DetachedClone(source, std::move(name));
  t->attributes->element_type = ELEMENT_TYPE_INT16;
  t->SetTensorType(kTensorLiteralFeature);
  t->ResetRealDim({1, 1, 1, static_cast<uint32_t>(values.size())});
  // A list of one value per channel is read channel by channel, even when `source` is an operand
  // repeated along C: it keeps no broadcast over C, or every tile of C would read the whole list.
  if (values.size() > 1) t->attributes->broadcast_flags.c = 0;
  std::vector<int16_t> data;
  for (int32_t v : values) {
    if (v < INT16_MIN || v > INT16_MAX) {
      RefuseByRule(SupportRuleId::kSecondGenerationElementwiseScaleInt16, "elementwise layer[", inst_name, "]: ", what,
                   " scale ", v, " exceed int16 range");
    }
    data.push_back(static_cast<int16_t>(negate ? -v : v));
  }
  t->SetData(std::move(data));
  return t;
}

// The input factor of a scaled addition given as `input_scale` (exclusive with
// `input_left_shift`) becomes left shifts: the first multiply-add only shifts that operand, so
// each scale must be a power of two.
void InputScalesToLeftShifts(kernel::SQuantiParam& param, const std::string& inst_name) {
  if (!param.input_left_shift.empty() || param.input_scale.empty()) return;
  std::vector<int8_t> shifts;
  shifts.reserve(param.input_scale.size());
  for (int32_t s : param.input_scale) {
    if (s <= 0 || !std::has_single_bit(static_cast<uint32_t>(s))) {
      RefuseByRule(SupportRuleId::kSecondGenerationElementwiseInputScale, "elementwise layer[", inst_name,
                   "]: input scale ", s, " is not a power of two");
    }
    shifts.push_back(static_cast<int8_t>(std::countr_zero(static_cast<uint32_t>(s))));
  }
  param.input_left_shift = std::move(shifts);
  param.input_scale.clear();
}

}  // namespace

void LowerElementwiseSAdd(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || (e->mode != ElementwiseInst::S_ADD && e->mode != ElementwiseInst::S_SUB)) {
      result.push_back(inst);
      continue;
    }
    const bool subtract = e->mode == ElementwiseInst::S_SUB;
    const std::shared_ptr<Tensor> a = e->inputs.at(0);
    const std::shared_ptr<Tensor> b = e->inputs.at(1);
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    const uint32_t out_channels = out->GetRealDim().c;
    if (a->attributes->use_scale && b->attributes->use_scale && out->attributes->use_scale &&
        SameScales(a->GetScales(), b->GetScales()) && SameScales(b->GetScales(), out->GetScales()) &&
        (e->sq_param == nullptr || IsPlainSum(*e->sq_param, out_channels))) {
      e->sq_param.reset();
      e->mode = subtract ? ElementwiseInst::SUB : ElementwiseInst::ADD;
      result.push_back(inst);
      continue;
    }
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SADD missing SQuantiParam");
    kernel::SQuantiParam& param = *e->sq_param;
    InputScalesToLeftShifts(param, e->name);
    // Every shift list is read at each channel of the sumin shifts, and at least at its first
    // entry for the shift literals.
    const size_t needed = std::max<size_t>(param.sumin_left_shift.size(), 1);
    for (const auto* list : {&param.input_left_shift, &param.accu_right_shift, &param.output_right_shift}) {
      if (list->size() < needed)
        RefuseByRuleAsError(SupportRuleId::kSecondGenerationScaledAdditionShifts, "Invalid SADD. Layer Name=", e->name);
    }
    for (size_t i = 0; i < param.sumin_left_shift.size(); ++i) {
      const int8_t m = param.sumin_left_shift[i];
      int8_t& input_left = param.input_left_shift[i];
      int8_t& accu = param.accu_right_shift[i];
      int8_t& output_right = param.output_right_shift[i];
      if (m > 0) {
        if (m > input_left)
          RefuseByRuleAsError(SupportRuleId::kSecondGenerationScaledAdditionShifts,
                              "Invalid SADD. Layer Name=", e->name);
        input_left = static_cast<int8_t>(input_left - m);
        if (accu > 0) {
          const int8_t rest = accu >= m ? 0 : static_cast<int8_t>(m - accu);
          accu = accu >= m ? static_cast<int8_t>(accu - m) : 0;
          output_right = static_cast<int8_t>(output_right - rest);
        } else {
          output_right = static_cast<int8_t>(output_right - m);
        }
      } else if (m < 0) {
        input_left = static_cast<int8_t>(input_left - m);
        accu = static_cast<int8_t>(accu - m);
      }
      param.sumin_left_shift[i] = 0;
    }
    a->SetShift(0);
    b->SetShift(0);
    auto x = MakeScaleConstant(a, "X_of_" + a->name, param.output_scale, e->name, "output", false);
    auto z = MakeScaleConstant(b, "Z_of_" + b->name, param.sumin_scale, e->name, "sumin", subtract);
    auto zero = MakeScaleConstant(a, "0_of_" + x->name, {0}, e->name, "output", false);
    zero->attributes->is_channel_vector = false;
    auto sum = DetachedClone(out, "ZB_of_" + out->name);
    sum->attributes->element_type = ELEMENT_TYPE_INT16;
    ++pm.num_changes_;
    const uint32_t channels = std::max(a->GetRealDim().c, b->GetRealDim().c);
    auto per_channel = [&](const std::vector<int8_t>& values, bool negate) {
      std::vector<int8_t> out_values(channels);
      for (uint32_t i = 0; i < channels; ++i) {
        const int8_t v = static_cast<int8_t>(ShiftAt(values, i));
        out_values[i] = negate ? static_cast<int8_t>(-v) : v;
      }
      return out_values;
    };
    auto input_right = MakeShiftLiteral("input_right_shift_of_" + e->name, per_channel(param.input_left_shift, true));
    auto accu_right = MakeShiftLiteral("accu_right_shift_of_" + e->name, per_channel(param.accu_right_shift, false));
    auto output_right =
        MakeShiftLiteral("output_right_shift_of_" + e->name, per_channel(param.output_right_shift, false));
    auto zeros = MakeShiftLiteral("0_shift_of_" + e->name, std::vector<int8_t>(channels, 0));
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    auto first = MakeElementwiseInst("FIRST_of_" + e->name, ElementwiseInst::SCALED_MUL_ADD,
                                     {b, a, z, input_right, accu_right}, sum);
    first->param = 0;
    auto second = MakeElementwiseInst("SECOND_OF_" + e->name, ElementwiseInst::SCALED_MUL_ADD,
                                      {sum, zero, x, zeros, output_right}, out);
    second->param = e->param;
    first->SetOriginalInst(original);
    second->SetOriginalInst(original);
    result.push_back(first);
    result.push_back(second);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: sums of operands at different shifts ----

namespace {

// Whether every channel's shift of `finer` is at least that of `other`.
bool NoCoarserChannel(const std::vector<int8_t>& finer, const std::vector<int8_t>& other, uint32_t channels) {
  for (uint32_t i = 0; i < channels; ++i) {
    if (ShiftAt(finer, i) < ShiftAt(other, i)) return false;
  }
  return true;
}

}  // namespace

void AlignSumOperandsExactly(PassManager& pm) {
  // The hardware sum shifts its second operand to the first one's shift before it adds: a right
  // shift there drops the low bits without rounding, so the result would be rounded twice, once
  // toward minus infinity. The first operand must therefore be the finer one on every channel.
  // An addition of operands of one extent swaps them; otherwise the first operand is brought to
  // the finer shift by a power-of-two factor (negated for a subtraction), the second is shifted
  // left, and the exact sum is rounded once by the output shift.
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || (e->mode != ElementwiseInst::ADD && e->mode != ElementwiseInst::RSUB) ||
        e->inputs.size() != 2) {
      continue;
    }
    const std::shared_ptr<Tensor>& a = e->inputs[0];
    const std::shared_ptr<Tensor>& b = e->inputs[1];
    const uint32_t channels = e->outputs.at(0)->GetRealDim().c;
    const std::vector<int8_t> sa = a->GetShifts();
    const std::vector<int8_t> sb = b->GetShifts();
    const std::vector<int8_t> so = e->outputs[0]->GetShifts();
    if (NoCoarserChannel(sa, sb, channels)) continue;
    const bool subtract = e->mode == ElementwiseInst::RSUB;
    if (!subtract && a->GetRealDim() == b->GetRealDim() && NoCoarserChannel(sb, sa, channels)) {
      std::swap(e->inputs[0], e->inputs[1]);
      ++pm.num_changes_;
      continue;
    }
    // The factor is a signed 16-bit value: 2^14 at most for a sum, -2^15 for a difference.
    const int32_t largest_factor_shift = subtract ? 15 : 14;
    std::vector<int32_t> factors(channels);
    std::vector<int8_t> second_right(channels);
    std::vector<int8_t> output_right(channels);
    bool fits = true;
    for (uint32_t i = 0; i < channels; ++i) {
      const int32_t fine = std::max(ShiftAt(sa, i), ShiftAt(sb, i));
      const int32_t factor_shift = fine - ShiftAt(sa, i);
      const int32_t second = ShiftAt(sb, i) - fine;
      const int32_t output = fine - ShiftAt(so, i);
      if (factor_shift > largest_factor_shift || second < -31 || output < 0 || output > 31) fits = false;
      if (!fits) break;
      factors[i] = subtract ? -(int32_t{1} << factor_shift) : int32_t{1} << factor_shift;
      second_right[i] = static_cast<int8_t>(second);
      output_right[i] = static_cast<int8_t>(output);
    }
    if (!fits) continue;
    auto factor = MakeScaleConstant(a, "factor_of_" + e->name, factors, e->name, "input", false);
    e->inputs = {a, b, std::move(factor), MakeShiftLiteral(e->name + "_add_right_shifts", std::move(second_right)),
                 MakeShiftLiteral(e->name + "_output_right_shifts", std::move(output_right))};
    e->mode = ElementwiseInst::SCALED_MUL_ADD;
    ++pm.num_changes_;
  }
}

// ---- Second generation: scaled multiplication ----

namespace {

// One shift when all are equal, else one shift per channel, which marks the tensor as quantised
// by channel.
void SetShiftList(Tensor& tensor, const std::vector<int8_t>& shifts) {
  const bool uniform = std::adjacent_find(shifts.begin(), shifts.end(), std::not_equal_to<>()) == shifts.end();
  tensor.attributes->per_channel_quanti = !uniform;
  if (uniform) {
    tensor.SetShift(shifts.at(0));
    return;
  }
  tensor.attributes->shift_scale_axes = {3};
  tensor.SetShifts(shifts);
}

}  // namespace

void LowerElementwiseSMul(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || e->mode != ElementwiseInst::S_MUL) {
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SMUL missing SQuantiParam");
    const kernel::SQuantiParam& param = *e->sq_param;
    const std::shared_ptr<Tensor> a = e->inputs.at(0);
    const std::shared_ptr<Tensor> b = e->inputs.at(1);
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    for (const auto& t : {a, b, out}) {
      if (!t->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
    }
    // The output keeps its shifts, which the layers that read it count with (a layer normalisation
    // in the shift form ends in this product at the shift of its output): the scale's shifts take
    // them instead, so that the product is still shifted right by the requantisation alone.
    std::vector<int8_t> out_shifts = out->GetShifts();
    if (out->HasUniformShift() && !out_shifts.empty()) out_shifts.resize(1);
    a->SetShift(0);
    b->SetShift(0);
    auto wip = DetachedClone(out, "WIP_of_" + out->name);
    wip->attributes->element_type = ELEMENT_TYPE_INT16;
    std::vector<int8_t> accu;
    for (int8_t v : param.accu_right_shift) accu.push_back(static_cast<int8_t>(-v));
    SetShiftList(*wip, accu);
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    auto first = MakeElementwiseInst("FIRST_of_" + e->name, ElementwiseInst::MUL, {a, b}, wip);
    first->SetOriginalInst(original);

    auto scale = DetachedClone(wip, "OUTSCALE_of_" + e->name);
    scale->SetTensorType(kTensorLiteralFeature);
    if (param.accu_right_shift.size() != param.output_right_shift.size()) {
      QXDK_INTERNAL_ERROR(e->name,
                          ": squanti param output_right_shift and accu_right_shift should have the same size.");
    }
    const size_t count = std::max(param.accu_right_shift.size(), out_shifts.size());
    const auto at = [](const std::vector<int8_t>& list, size_t i) {
      if (list.empty()) return 0;
      return static_cast<int>(list.size() == 1 ? list.front() : list.at(i));
    };
    if ((param.accu_right_shift.size() > 1 && param.accu_right_shift.size() != count) ||
        (out_shifts.size() > 1 && out_shifts.size() != count)) {
      QXDK_INTERNAL_ERROR(e->name, ": ", param.accu_right_shift.size(), " requantisation shifts for an output of ",
                          out_shifts.size(), " shifts");
    }
    std::vector<int8_t> shifts;
    for (size_t i = 0; i < count; ++i) {
      shifts.push_back(
          static_cast<int8_t>(at(param.output_right_shift, i) + at(param.accu_right_shift, i) + at(out_shifts, i)));
    }
    const auto k = static_cast<uint32_t>(shifts.size());
    scale->ResetRealDim({1, 1, 1, k});
    scale->attributes->shift_scale_axes.clear();
    SetShiftList(*scale, shifts);
    scale->attributes->is_channel_vector = k != 1;
    std::vector<int16_t> scales;
    for (int32_t v : param.output_scale) {
      // The multiplier reads 16 bits: a scale it cannot hold is a model the hardware cannot run.
      if (v < INT16_MIN || v > INT16_MAX) {
        RefuseByRule(SupportRuleId::kSecondGenerationElementwiseScaleInt16, "elementwise layer[", e->name,
                     "]: output scale ", v, " exceed int16 range");
      }
      scales.push_back(static_cast<int16_t>(v));
    }
    const T4<uint32_t> dims = scale->GetRealDim();
    const bool uniform = std::adjacent_find(scales.begin(), scales.end(), std::not_equal_to<>()) == scales.end();
    std::vector<int16_t> data;
    if (uniform) {
      data.assign(dims.reduceMultiply(), scales.at(0));
    } else {
      if (dims.c != scales.size()) QXDK_INTERNAL_ERROR("Invalid squanti param output_scale size.");
      for (uint32_t i = 0; i < dims.n * dims.h * dims.w; ++i) data.insert(data.end(), scales.begin(), scales.end());
    }
    scale->SetData(std::move(data));
    auto second = MakeElementwiseInst("SECOND_of_" + e->name, ElementwiseInst::MUL, {wip, scale}, out);
    second->param = e->param;
    second->SetOriginalInst(original);
    result.push_back(first);
    result.push_back(second);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: broadcast along h and w ----

namespace {

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// axis 1 is h, 2 is w; only those two are broadcast here.
uint32_t& Along(T4<uint32_t>& t, int axis) { return axis == 1 ? t.h : t.w; }

void BroadcastOperandsAlong(PassManager& pm, int axis) {
  const bool along_h = axis == 1;
  const uint32_t unit = along_h ? HBroadcastUnit(*pm.march_config_) : WBroadcastUnit(*pm.march_config_);
  const char* suffix = along_h ? "_broadcast_h" : "_broadcast_w";
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* s = AsElementwise(inst);
    if (s != nullptr && s->GetOperandNumber() > 1) {
      T4<uint32_t> out_dims = s->outputs.at(0)->GetRealDim();
      const uint32_t extent = Along(out_dims, axis);
      const int32_t operands = s->GetOperandNumber();
      for (int32_t i = 0; i < operands; ++i) {
        const std::shared_ptr<Tensor> operand = s->inputs.at(i);
        T4<uint32_t> dims = operand->GetRealDim();
        T4<uint32_t> flags = operand->attributes->broadcast_flags;
        if (Along(dims, axis) >= extent || Along(flags, axis) == 1) continue;
        if (Along(dims, axis) >= 2) {
          ++pm.num_changes_;
          QXDK_INTERNAL_ERROR();
        }
        // The other axis decides: an operand one element wide along it as well is repeated by
        // the hardware without widening, except the first operand, which sets the shape.
        const uint32_t other = along_h ? dims.w : dims.h;
        if (other <= 1 && i != 0) continue;
        if (Along(dims, axis) != 1) QXDK_INTERNAL_ERROR();
        ++pm.num_changes_;
        auto widened = operand->Clone();
        widened->DetachFromParent();
        if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
        Along(flags, axis) = 1;
        widened->attributes->broadcast_flags = flags;
        if (unit == 0) QXDK_NOT_IMPLEMENTED(along_h ? "H broadcast" : "W broadcast");
        T4<uint32_t> new_dims = dims;
        Along(new_dims, axis) = std::min(unit, extent);
        widened->ResetRealDim(new_dims);
        if (s->outputs.size() != 1) {
          QXDK_INTERNAL_ERROR("inst ", s->name, " has ", s->outputs.size(), " outputs");
        }
        widened->ResetFeatureType();
        widened->name = operand->name + suffix;
        s->inputs[i] = widened;
        if (operand->GetTensorType() != kTensorFeature) {
          BroadcastDataByIndex(operand->GetElementType(), *widened, *operand, new_dims);
          continue;
        }
        T4<int32_t> in_step{1, 1, 1, 1};
        (along_h ? in_step.h : in_step.w) = 0;
        auto fill = MakeSliceFillInst(operand->name + suffix, {operand}, {widened}, {0, 0, 0, 0}, Signed(dims), in_step,
                                      {0, 0, 0, 0}, Signed(new_dims), {1, 1, 1, 1});
        widened->SetOutputKind(operand->GetParentOrSelf()->attributes->output_kind);
        fill->SetOriginalInst(s->original_inst != nullptr ? s->original_inst.get() : s);
        result.push_back(fill);
      }
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace

void BroadcastElementwiseOperandsAlongW(PassManager& pm) { BroadcastOperandsAlong(pm, 2); }
void BroadcastElementwiseOperandsAlongH(PassManager& pm) { BroadcastOperandsAlong(pm, 1); }

// ---- Second generation: scaled division ----

void LowerElementwiseSDiv(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || e->mode != ElementwiseInst::S_DIV) {
      result.push_back(inst);
      continue;
    }
    if (!IsSecondGeneration(*pm.march_config_)) QXDK_INTERNAL_ERROR("ElementwiseSDiv is only support by Q8 or V31");
    const auto inputs = CheckedCast<int32_t>(e->inputs.size());
    if (inputs != 3) ReportErrorAndExit("Layer ", e->name, " input number should equal 3, but get ", inputs);
    const auto outputs = CheckedCast<int32_t>(e->outputs.size());
    if (outputs != 1) ReportErrorAndExit("Layer ", e->name, " output number should equal 1, but get ", outputs);
    ++pm.num_changes_;
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SMUL missing SQuantiParam");
    const std::shared_ptr<Tensor> a = e->inputs[0];
    const std::shared_ptr<Tensor> b = e->inputs[1];
    const Tensor& table = *e->inputs[2];

    auto reciprocal = b->Clone();
    reciprocal->DetachFromParent();
    reciprocal->name = "div_lookup_table_output";
    if (!reciprocal->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    reciprocal->SetTensorType(kTensorFeature);
    reciprocal->ResetFeatureType();

    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    // The divisor is looked up into its reciprocal, of the divisor's element type.
    const std::shared_ptr<lut::LutAttrForTnx> attr = ReadTableParameters(
        table, original->name, "reciprocal table", b->GetElementType(), reciprocal->GetElementType());
    auto lookup = std::make_shared<LutInst>("LUT_of_reciprocal" + e->name, b, reciprocal, attr);
    lookup->SetOriginalInst(original);
    auto product = MakeElementwiseInst("SMUL_of_" + e->name, ElementwiseInst::S_MUL, {a, reciprocal}, e->outputs[0]);
    product->param = e->param;
    product->SetSQuantiParam(*e->sq_param);
    product->SetOriginalInst(original);
    result.push_back(lookup);
    result.push_back(product);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: broadcast along c ----

namespace {

// One scale for all when they are equal, else the list.
void CarryScales(Tensor& to, const std::vector<float>& scales) {
  if (scales.empty()) return;
  if (std::adjacent_find(scales.begin(), scales.end(), std::not_equal_to<>()) == scales.end()) {
    to.SetScale(scales[0]);
  } else {
    to.SetScales(scales);
  }
}

// A clone of `conv` (which writes the one-channel `r`) whose single kernel is repeated `d` times,
// so that it writes the widened `widened` directly.
std::shared_ptr<Inst> CloneConvWithRepeatedKernel(const ConvInst& conv, const Tensor& r,
                                                  const std::shared_ptr<Tensor>& widened, uint32_t d) {
  if (r.GetRealDim().c != 1) QXDK_INTERNAL_ERROR("broadcast direction size should be 1");
  std::shared_ptr<Inst> clone = conv.Clone();
  const Tensor& weight = *clone->inputs.at(1);
  const Tensor& bias = *clone->inputs.at(2);
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const uint32_t ic = conv.inputs.at(0)->GetRealDim().c;
  const std::vector<int8_t>& kernel = weight.GetData<int8_t>();
  if (kernel.size() != static_cast<size_t>(kh) * kw * ic) QXDK_INTERNAL_ERROR("invalid weight data size");

  auto new_weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("uint_weight");
  new_weight->SetDefaultDimVectorMapper(false);
  new_weight->SetRealDimVector({d, kh, kw, ic});
  std::vector<int8_t> kernels;
  kernels.reserve(kernel.size() * d);
  for (uint32_t i = 0; i < d; ++i) kernels.insert(kernels.end(), kernel.begin(), kernel.end());
  new_weight->SetData(std::move(kernels));
  const std::vector<int8_t> weight_shifts = weight.GetShifts();
  if (weight.HasUniformShift() && !weight_shifts.empty()) {
    new_weight->SetShift(weight_shifts[0]);
  } else if (!weight_shifts.empty()) {
    new_weight->SetShifts(weight_shifts);
  }
  CarryScales(*new_weight, weight.GetScales());

  auto new_bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("const_bias");
  new_bias->SetDimVectorMapper({0});
  new_bias->SetRealDimVector({d});
  new_bias->SetData(std::vector<int32_t>(d, bias.GetData<int32_t>().at(0)));
  const std::vector<int8_t> bias_shifts = bias.GetShifts();
  if (!bias_shifts.empty()) {
    new_bias->attributes->shift_scale_axes = bias.attributes->shift_scale_axes;
    new_bias->SetShifts(std::vector<int8_t>(d, bias_shifts[0]));
  }
  const std::vector<float> bias_scales = bias.GetScales();
  if (!bias_scales.empty()) new_bias->SetScales(std::vector<float>(d, bias_scales[0]));

  clone->SetWeightInput(new_weight);
  clone->SetInput(2, new_bias);
  clone->SetOutput(widened);
  auto& quanti = dynamic_cast<SQuantiInst&>(*clone);
  if (quanti.sq_param != nullptr) {
    // The clone shares the record with the convolution that still writes the one-channel
    // tensor: resizing it in place would change that convolution too.
    quanti.UnshareSQuantiParam();
    kernel::AdjustPerChannelQuantiSize(*quanti.sq_param, d);
  }
  return clone;
}

}  // namespace

void BroadcastElementwiseOperandsAlongC(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const TensorUses uses(pm.insts_);
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* s = AsElementwise(inst);
    if (s != nullptr && s->GetOperandNumber() > 1) {
      const uint32_t k = s->outputs.at(0)->GetRealDim().c;
      const int32_t operands = s->GetOperandNumber();
      for (int32_t i = 0; i < operands; ++i) {
        const std::shared_ptr<Tensor> r = s->inputs.at(i);
        const T4<uint32_t> dims = r->GetRealDim();
        if (dims.c >= k || (dims.reduceMultiply() <= 1 && !r->IsFeature())) continue;
        std::vector<ElementwiseInst*> sharers;
        if (auto it = uses.readers.find(r.get()); it != uses.readers.end()) {
          for (Inst* reader : it->second) {
            ElementwiseInst* other = reader->GetType() == ELEMENTWISE ? static_cast<ElementwiseInst*>(reader) : nullptr;
            if (other != nullptr && other != s && other->GetOperandNumber() > 1 &&
                other->outputs.at(0)->GetRealDim().c == k) {
              sharers.push_back(other);
            }
          }
        }
        auto widened = r->Clone();
        widened->DetachFromParent();
        const int8_t fill_shift = r->GetShifts().empty() ? 0 : r->GetShifts()[0];
        const Inst* only_producer = nullptr;
        if (auto it = uses.producers.find(r.get()); it != uses.producers.end() && it->second.size() == 1) {
          only_producer = it->second[0];
        }
        const bool by_conv = r->GetTensorType() == kTensorFeature && only_producer != nullptr &&
                             only_producer->GetType() == CONV &&
                             static_cast<const ConvInst*>(only_producer)->GetSuminInput() == nullptr &&
                             IsSecondGeneration(march) && !r->IsModelOutput();
        uint32_t d = std::min(DivExactly<uint32_t>(march.slice_word, widened->GetElementByteSize()), k);
        // A second-generation fill lays each row of the widened operand as d lines of the slices'
        // 1024-line height; where d does not divide that height a row crosses a slice's end and
        // comes out wrong (row 170 of 6 channels), so a fill widens to a power of two of channels.
        // The operation reads the widened channels again along C in any count, as 8 for 12.
        if (IsSecondGeneration(march) && r->GetTensorType() == kTensorFeature && !by_conv) d = std::bit_floor(d);
        if (dims.c == d) continue;
        if (dims.c != 1) QXDK_INTERNAL_ERROR("broadcast direction size should be 1");
        ++pm.num_changes_;
        T4<uint32_t> new_dims = dims;
        new_dims.c = d;
        widened->ResetRealDim(new_dims);
        widened->ResetFeatureType();
        if (r->GetShiftScaleSize() < widened->GetShiftScaleSize()) {
          widened->SetShifts(std::vector<int8_t>(widened->GetShiftScaleSize(), fill_shift));
        }
        if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
        const T4<uint32_t> flags = r->attributes->broadcast_flags;
        widened->attributes->broadcast_flags = {flags.n, flags.h, flags.w, 1};
        widened->name = r->name + "_broadcast_c";

        if (r->GetTensorType() != kTensorFeature) {
          if (!ReplicateDataAlongC(widened->GetElementType(), *widened, *r, d)) {
            QXDK_INTERNAL_ERROR("Unexpected element_type ", widened->GetElementType());
          }
        } else if (by_conv) {
          result.push_back(CloneConvWithRepeatedKernel(static_cast<const ConvInst&>(*only_producer), *r, widened, d));
        } else {
          if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
          widened->SetTensorType(kTensorFeature);
          auto fill = MakeSliceFillInst(r->name + "_broadcast_c", {r}, {widened}, {0, 0, 0, 0}, Signed(dims),
                                        {1, 1, 1, 0}, {0, 0, 0, 0}, Signed(new_dims), {1, 1, 1, 1});
          fill->SetOriginalInst(s->original_inst != nullptr ? s->original_inst.get() : s);
          result.push_back(fill);
        }
        for (ElementwiseInst* user : sharers) {
          for (int32_t j = 0; j < user->GetOperandNumber(); ++j) {
            if (user->inputs[j] == r) user->inputs[j] = widened;
          }
        }
        for (int32_t j = 0; j < operands; ++j) {
          if (s->inputs[j] == r) s->inputs[j] = widened;
        }
      }
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}
}  // namespace qxdk::pass
