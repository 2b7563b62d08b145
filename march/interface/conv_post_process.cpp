// The checks that both generations' post-process records share, and the second generation's
// record: its check and its per-output arithmetic.
#include "march/interface/conv_post_process.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk::conv_kernel {

void PostProcess::CheckBiasAndSuminExtent(const T4<uint32_t>& fout_dim) const {
  QXDK_ASSERT(bias_data.size() >= fout_dim.c);
  if (sumin_data.empty()) return;
  // Compute indexes this data through SuminIndex, so the size must match the extents exactly:
  // 1x2x3x4 needs 24 values, the last at ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23.
  QXDK_ASSERT(sumin_data.size() == sumin_aligned_dim.reduceMultiply());
  QXDK_ASSERT(fout_dim.n <= sumin_aligned_dim.n || sumin_aligned_dim.n == 1);
  QXDK_ASSERT(fout_dim.h <= sumin_aligned_dim.h || sumin_aligned_dim.h == 1);
  QXDK_ASSERT(fout_dim.w <= sumin_aligned_dim.w || sumin_aligned_dim.w == 1);
  QXDK_ASSERT(fout_dim.c <= sumin_aligned_dim.c || sumin_aligned_dim.c == 1);
  QXDK_ASSERT(fout_dim <= sumin_aligned_dim);
}

}  // namespace qxdk::conv_kernel

namespace qxdk {
namespace {

using conv_kernel::ShiftLeft32;
using conv_kernel::ShiftLeft64;
using conv_kernel::ShiftRight32;
using conv_kernel::ShiftRight64;

// A right shift by `shift`, a left shift for a negative value; counts modulo 64.
int64_t ShiftBySigned(int64_t value, int32_t shift) {
  if (shift > 0) return ShiftRight64(value, static_cast<uint32_t>(shift) & 63);
  if (shift < 0) return ShiftLeft64(value, static_cast<uint32_t>(-shift) & 63);
  return value;
}

}  // namespace

void V31ConvPostProcess::Check(const T4<uint32_t>& fout_dim) const {
  CheckBiasAndSuminExtent(fout_dim);
  QXDK_ASSERT(bias_lshift.size() >= fout_dim.c);
  if (!sumin_data.empty()) {
    if (enable_sumin_scale) {
      QXDK_ASSERT(sumin_scale.size() >= fout_dim.c);
      QXDK_ASSERT(sumin_rshift.size() >= fout_dim.c);
    } else {
      // An empty sumin_rshift passes this test too; Compute then adds the sum-in unshifted.
      const bool all_table_shifts =
          std::all_of(sumin_rshift.begin(), sumin_rshift.end(), [](int8_t r) { return r == 8 || r == -8 || r == 0; });
      QXDK_ASSERT(all_table_shifts);
    }
  } else {
    QXDK_ASSERT(!enable_sumin_scale);
  }
  if (enable_out_scale) {
    QXDK_ASSERT(accu_rshift.size() >= fout_dim.c);
    QXDK_ASSERT(out_scale.size() >= fout_dim.c);
  }
  QXDK_ASSERT(out_rshift.size() >= fout_dim.c);
  // Compute passes these bounds to std::clamp, which needs them in order; equal bounds are refused
  // as well.
  QXDK_ASSERT(saturate_min < saturate_max);
}

int64_t V31ConvPostProcess::Compute(const T4<uint32_t>& coord, int32_t accumulator) const {
  const uint32_t c = coord.c;
  const int32_t s = bias_lshift[c];
  // The shift happens in 32 bits, before widening: a bias of 100 gives 400 at shift 2 and 25 at
  // shift -2.
  const int32_t bias = s >= 0 ? ShiftLeft32(bias_data[c], static_cast<uint32_t>(s) & 31)
                              : ShiftRight32(bias_data[c], static_cast<uint32_t>(-s) & 31);
  int64_t v = static_cast<int64_t>(accumulator) + bias;
  if (!sumin_data.empty()) {
    const int64_t x = sumin_data.at(conv_kernel::SuminIndex(sumin_aligned_dim, coord));
    int64_t t = x;
    if (enable_sumin_scale) {
      t = ShiftBySigned(x * sumin_scale[c], sumin_rshift[c]);
    } else if (!sumin_rshift.empty()) {
      t = ShiftBySigned(x, sumin_rshift[c]);
    }
    // The sum-in term is cut to its low 32 bits before it is added. Accumulator, bias and this
    // term then total at most 3 * 2^31 in magnitude, which 34 signed bits hold.
    v = conv_kernel::WrapToSigned34(v + static_cast<int32_t>(t));
  }
  if (enable_out_scale) {
    // Saturating to 16 bits comes before the multiplication, so the order matters: 100000 shifted
    // by 1 is 50000, clamps to 32767, and a scale of 2 gives 65534.
    v = std::clamp<int64_t>(ShiftRight64(v, accu_rshift[c] & 63u), -32768, 32767) * out_scale[c];
  }
  const uint32_t k = out_rshift[c];
  int64_t result = ShiftRight64(v, k & 63u);
  // Adds the last bit shifted out: 7 at k = 2 gives 1 + 1 = 2, and -6 gives -2 + 1 = -1. Without
  // the test for k = 0, the count k - 1 would wrap to 63 and add 1 to every negative value.
  if (enable_rounding && k != 0) result += ShiftRight64(v, (k - 1) & 63u) & 1;
  return std::clamp<int64_t>(result, saturate_min, saturate_max);
}

}  // namespace qxdk
