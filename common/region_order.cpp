// Region ordering and strided-slice regions.
#include "common/region_order.h"

#include <algorithm>
#include <tuple>

#include "common/report.h"

namespace qxdk {

bool CoordinateKeyLess(const Roi& lhs, const Roi& rhs) {
  return std::tie(lhs.coord.n, lhs.coord.h, lhs.coord.w, lhs.coord.c, lhs.size.n, lhs.size.h, lhs.size.w, lhs.size.c) <
         std::tie(rhs.coord.n, rhs.coord.h, rhs.coord.w, rhs.coord.c, rhs.size.n, rhs.size.h, rhs.size.w, rhs.size.c);
}

namespace {
// Rounds `distance` up to a multiple of `step` in 64 bits.
uint64_t RoundUpToStep(uint32_t distance, uint32_t step) {
  return (static_cast<uint64_t>(distance) + step - 1) / step * step;
}
}  // namespace

Roi StridedSliceRoi(const Roi& roi, const T4<uint32_t>& begin, T4<uint32_t>& end, T4<uint32_t>& step) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (begin.dim(d) > end.dim(d)) QXDK_INTERNAL_ERROR();
  }
  for (uint32_t d = 0; d < 4; ++d) {
    if (step.dim(d) == 0) {
      step.dim(d) = 1;
      end.dim(d) = std::min(begin.dim(d) + 1, end.dim(d));
    }
  }

  uint64_t first[4];
  uint64_t last[4];
  for (uint32_t d = 0; d < 4; ++d) {
    const int32_t b = static_cast<int32_t>(begin.dim(d));
    const int32_t from = std::max(b, roi.coord.dim(d));
    const int32_t to = std::min(static_cast<int32_t>(static_cast<uint32_t>(roi.coord.dim(d)) + roi.size.dim(d)),
                                static_cast<int32_t>(end.dim(d)));
    first[d] = RoundUpToStep(static_cast<uint32_t>(from - b), step.dim(d));
    last[d] = RoundUpToStep(static_cast<uint32_t>(to - b), step.dim(d));
  }
  // A rounded distance past 32 bits is the overflow report of T4 construction.
  const T4<uint32_t> first_offset = T4<uint32_t>::FromUint64(first[0], first[1], first[2], first[3]);
  const T4<uint32_t> last_offset = T4<uint32_t>::FromUint64(last[0], last[1], last[2], last[3]);

  Roi result;
  T4<uint32_t> provisional;
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t start = begin.dim(d) + first_offset.dim(d);
    result.coord.dim(d) = static_cast<int32_t>(start);
    // A region wholly before begin or past end would make the end fall before the start and the
    // extent wrap; it holds no sampled position, so its extent is 0.
    const uint32_t stop = begin.dim(d) + last_offset.dim(d);
    provisional.dim(d) = stop > start ? stop - start : 0;
  }
  if (step <= provisional) {
    // From the first to the last sampled position, inclusive.
    for (uint32_t d = 0; d < 4; ++d) result.size.dim(d) = provisional.dim(d) - step.dim(d) + 1;
    return result;
  }
  if (provisional.n != 0 && provisional.h != 0 && provisional.w != 0 && provisional.c != 0) QXDK_INTERNAL_ERROR();
  result.size = provisional;
  return result;
}

}  // namespace qxdk
