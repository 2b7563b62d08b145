// The least wait count of a second-generation convolution instruction, and the configuration's
// answer that hands it to the hardware model.
#include "march/conv_wait_cycles.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

// Works out how many extra cycles a convolution instruction has to wait on top of the work its
// sub-kernels already take. The element size, `r` and the four option flags pick a required count
// `p`, the sub-kernel shapes give a covered count `w`, and the result grows from the shortfall
// between the two. A flag combination without a case, or a sub-kernel list that is too short, ends
// the run before any result exists.
[[noreturn]] void InvalidCombination(const ConvWaitInput& in) {
  ReportErrorAndExit("invalid conv binst config combination. dws/s2/fin_w2/fout_w2 = ", int{in.dws}, "/", int{in.s2},
                     "/", int{in.fin_w2}, "/", int{in.fout_w2});
}

uint32_t Align2(uint32_t v) { return AlignCeil<uint32_t>(v, 2); }

}  // namespace

uint32_t ConvMinimumWaitCycles(const ConvWaitInput& in) {
  const uint32_t e =
      in.use_second_type ? std::max(in.element_size_first, in.element_size_second) : in.element_size_first;
  uint32_t base = 0;
  uint32_t o = 0;
  uint32_t m = 0;
  uint32_t t = 0;
  switch (e) {
    case 0:
    case 1:
      base = 4, o = 8, m = 16, t = 1;
      break;
    case 2:
      base = 8, o = 16, m = 32, t = 2;
      break;
    case 3:
      base = 16, o = 32, m = 64, t = 4;
      break;
    default:
      QXDK_UNREACHABLE("unsupported element type encountered!");
  }
  const uint32_t s = (8u * in.r + 8) * t;
  const uint32_t l = 16u * (in.r + 1u) * t;
  // From the high bit down the flags are dws, s2, fin_w2 and fout_w2, so 0b1001 is dws with
  // fout_w2. Ten of the sixteen values have a case; the other six are rejected.
  const uint32_t flags = (in.dws ? 8u : 0u) | (in.s2 ? 4u : 0u) | (in.fin_w2 ? 2u : 0u) | (in.fout_w2 ? 1u : 0u);
  uint32_t p = 0;
  switch (flags) {
    case 0b0000:
    case 0b0011:
    case 0b0110:
      p = s;
      break;
    case 0b0001:
    case 0b0010:
    case 0b0111:
      p = l;
      break;
    case 0b1000:
    case 0b1011:
      p = o;
      break;
    case 0b1001:
      p = m;
      break;
    case 0b1111:
      p = base;
      break;
    default:
      InvalidCombination(in);
  }
  const uint32_t k_count = in.sub_kernel_count_minus_one + 1;
  if (in.sub_kernels_minus_one.size() < k_count) {
    ReportErrorAndExit("sub kernel number mismatch, conv inst indicates ", k_count, " sub kernels, but received only ",
                       in.sub_kernels_minus_one.size(), " ones.");
  }
  const uint32_t k = in.extent_minus_one + 1;
  uint32_t w = 0;
  uint32_t first = 0;
  if (in.r != 0) {
    if (in.dws) InvalidCombination(in);
    uint32_t sum_e = 0;
    uint32_t sum_d = 0;
    for (uint32_t i = 0; i < k_count; ++i) {
      const uint32_t a = in.sub_kernels_minus_one[i].first + 1;
      const uint32_t b = in.sub_kernels_minus_one[i].second + 1;
      uint32_t ex = 0;
      uint32_t d = 0;
      uint32_t q = 0;
      if (in.s2 || in.fin_w2) {
        ex = Align2(a + (in.s2 ? 6 : 3));
        d = a * b * 2;
        q = in.mode != 0 ? 4 : 8;
      } else {
        ex = Align2(a + 3);
        d = a * b * (in.narrow_pack ? 2 : 4);
        q = in.mode != 0 ? 8 : 16;
      }
      if (b >= 2) ex *= 2;
      // A partial group counts as a whole one: k = 20 with q = 16 gives n = 2. `first` below keeps
      // the surplus of the first sub-kernel without this factor.
      const uint32_t n = AlignCeil<uint32_t>(k, q) / q;
      sum_e += ex * n;
      sum_d += d * n;
      if (i == 0) first = ex > d ? ex - d : 0;
    }
    w = std::max(sum_e, sum_d);
  } else {
    const uint32_t add = in.s2 ? 6 : in.dws ? 7 : 3;
    const uint32_t mul = (!in.dws && !in.s2 && !in.fin_w2 && !in.narrow_pack) ? 2 : 1;
    const auto lo_hi = [&](uint32_t index) {
      const uint32_t a = in.sub_kernels_minus_one[index].first + 1;
      const uint32_t b = in.sub_kernels_minus_one[index].second + 1;
      return std::pair<uint32_t, uint32_t>(Align2(a + add), Align2(a * b * mul));
    };
    const auto [last_lo, last_hi] = lo_hi(k_count - 1);
    w = std::max(last_lo, last_hi);
    const auto [first_lo, first_hi] = lo_hi(0);
    first = first_lo > first_hi ? first_lo - first_hi : 0;
  }
  if (w >= p) return 0;
  // The shortfall is raised by the first sub-kernel's surplus, but at most doubled. With e = 1, r
  // = 0, no flags, no narrow_pack and one 1x1 kernel, p = 8, w = max(4, 2) = 4 and first = 2,
  // which gives 4 + 2 = 6.
  return (p - w) + std::min(first, p - w);
}

// The value returned is the wait count, not a number of sub-kernels.
uint32_t V31Config::CountConvSubKernels(const ConvWaitInput& input) const { return ConvMinimumWaitCycles(input); }

}  // namespace qxdk
