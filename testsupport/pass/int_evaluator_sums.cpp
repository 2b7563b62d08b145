// The test-only evaluator's sums, channel sums, transposes, element-wise products and casts.
//
// Values are integers in the fixed point of their tensor's shift (value / 2^shift). A sum adds
// along its direction and shifts the total right by its right shift when set, else by the first
// entry of its quantisation record's accu_right_shift, else by input shift - output shift; with a
// quantisation record the result is then multiplied by output_scale and shifted right, rounding,
// by output_right_shift. A channel sum is the sum over c with its own right shift (unset:
// input shift - output shift). A product is exact in the fixed point of the output, rounding when
// its rounding flag is set. Every result saturates to its output's element type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "runtime/base/element_type.h"
#include "testsupport/pass/int_evaluator.h"

namespace qxdk::testing {
namespace {

int64_t Saturate(int64_t v, uint32_t element_type) {
  if (element_type == ELEMENT_TYPE_INT8) return std::clamp<int64_t>(v, -128, 127);
  if (element_type == ELEMENT_TYPE_INT16) return std::clamp<int64_t>(v, -32768, 32767);
  if (element_type == ELEMENT_TYPE_INT32) return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
  return v;
}

int32_t FirstShift(const Tensor& t) {
  const std::vector<int8_t>& shifts = t.GetParentOrSelf()->attributes->shifts;
  return shifts.empty() ? 0 : shifts[0];
}

// v / 2^k (k may be negative), flooring or rounding half up.
int64_t ShiftRight(int64_t v, int32_t k, bool round) {
  if (k <= 0) return v * (int64_t{1} << -k);
  if (round) v += int64_t{1} << (k - 1);
  return v >> k;
}

size_t Index(const T4<uint32_t>& d, const T4<uint32_t>& p) {
  return ((static_cast<size_t>(p.n) * d.h + p.h) * d.w + p.w) * d.c + p.c;
}

// Totals along `direction` of x, in the layout of x with that direction reduced to 1.
std::vector<int64_t> Totals(const std::vector<int64_t>& x, const T4<uint32_t>& dx, uint32_t direction) {
  T4<uint32_t> dy = dx;
  dy.dim(direction) = 1;
  std::vector<int64_t> out(dy.reduceMultiply(), 0);
  for (uint32_t n = 0; n < dx.n; ++n)
    for (uint32_t h = 0; h < dx.h; ++h)
      for (uint32_t w = 0; w < dx.w; ++w)
        for (uint32_t c = 0; c < dx.c; ++c) {
          T4<uint32_t> p{n, h, w, c};
          const size_t from = Index(dx, p);
          p.dim(direction) = 0;
          out[Index(dy, p)] += x[from];
        }
  return out;
}

}  // namespace

void IntEvaluator::RunSum(const Inst& inst) {
  const auto& sum = static_cast<const SumInst&>(inst);
  const Tensor& x = *sum.inputs.at(0);
  const Tensor& y = *sum.outputs.at(0);
  ASSERT_GE(sum.reduce_direction, 0) << sum.name;
  ASSERT_LE(sum.reduce_direction, 3) << sum.name;
  std::vector<int64_t> out = Totals(Get(x), x.GetRealDim(), static_cast<uint32_t>(sum.reduce_direction));
  ASSERT_EQ(out.size(), y.GetRealDim().reduceMultiply()) << sum.name;
  const kernel::SQuantiParam* q = sum.sq_param.get();
  int32_t shift = FirstShift(x) - FirstShift(y);
  if (sum.right_shift >= 0) {
    shift = sum.right_shift;
  } else if (q != nullptr) {
    shift = q->accu_right_shift.at(0);
  }
  for (int64_t& v : out) {
    v = ShiftRight(v, shift, false);
    if (q != nullptr) v = ShiftRight(v * q->output_scale.at(0), q->output_right_shift.at(0), true);
    v = Saturate(v, y.GetElementType());
  }
  values_[&y] = std::move(out);
}

void IntEvaluator::RunChannelSum(const Inst& inst) {
  const auto& cs = static_cast<const ChannelSumInst&>(inst);
  const Tensor& x = *cs.inputs.at(0);
  const Tensor& y = *cs.outputs.at(0);
  std::vector<int64_t> out = Totals(Get(x), x.GetRealDim(), 3);
  ASSERT_EQ(out.size(), y.GetRealDim().reduceMultiply()) << cs.name;
  const int32_t shift = cs.param != 0xFFFFFFFFu ? static_cast<int32_t>(cs.param) : FirstShift(x) - FirstShift(y);
  for (int64_t& v : out) v = Saturate(ShiftRight(v, shift, false), y.GetElementType());
  values_[&y] = std::move(out);
}

// Output axis i is input axis perm[i].
void IntEvaluator::RunTranspose(const Inst& inst) {
  const auto& t = static_cast<const TransposeInst&>(inst);
  const Tensor& x = *t.inputs.at(0);
  const Tensor& y = *t.outputs.at(0);
  const std::vector<uint32_t>& perm = t.GetPerm();
  ASSERT_EQ(perm.size(), 4u) << t.name;
  const T4<uint32_t> dx = x.GetRealDim();
  const T4<uint32_t> dy = y.GetRealDim();
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(dy.dim(i), dx.dim(perm[i])) << t.name << " axis " << i;
  const std::vector<int64_t>& xv = Get(x);
  std::vector<int64_t> out(dy.reduceMultiply());
  for (uint32_t n = 0; n < dy.n; ++n)
    for (uint32_t h = 0; h < dy.h; ++h)
      for (uint32_t w = 0; w < dy.w; ++w)
        for (uint32_t c = 0; c < dy.c; ++c) {
          const T4<uint32_t> o{n, h, w, c};
          T4<uint32_t> p;
          for (uint32_t i = 0; i < 4; ++i) p.dim(perm[i]) = o.dim(i);
          out[Index(dy, o)] = xv.at(Index(dx, p));
        }
  values_[&y] = std::move(out);
}

void IntEvaluator::RunProductOrCast(const Inst& inst) {
  const auto& e = static_cast<const ElementwiseInst&>(inst);
  const Tensor& a = *e.inputs.at(0);
  const Tensor& y = *e.outputs.at(0);
  std::vector<int64_t> out = Get(a);
  ASSERT_EQ(out.size(), y.GetRealDim().reduceMultiply()) << e.name;
  if (e.mode == ElementwiseInst::ARITH_SHIFT_WITH_SHIFTS) {
    // The element-type cast: the value moves unchanged into the other type.
    for (int64_t& v : out) v = Saturate(v, y.GetElementType());
    values_[&y] = std::move(out);
    return;
  }
  const Tensor& b = *e.inputs.at(1);
  const std::vector<int64_t>& bv = Get(b);
  const uint32_t channels = y.GetRealDim().c;
  ASSERT_TRUE(bv.size() == 1 || bv.size() == out.size() || bv.size() == channels) << e.name;
  const int32_t shift = FirstShift(a) + FirstShift(b) - FirstShift(y);
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t k = bv.size() == 1 ? bv[0] : bv.size() == out.size() ? bv[i] : bv[i % channels];
    out[i] = Saturate(ShiftRight(out[i] * k, shift, e.flag != 0), y.GetElementType());
  }
  values_[&y] = std::move(out);
}

}  // namespace qxdk::testing
