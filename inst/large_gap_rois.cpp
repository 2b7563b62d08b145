// The regions of the first generation's large global average pooling.
#include "inst/large_gap_rois.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

// A 1x5 input rounds to 8 and is raised to 16, a 2x5 input stays at 8, and both give 64 lanes.
uint32_t LargeGapFetchWidth(uint32_t h, uint32_t w) { return std::max(AlignCeil(w, 8u), h == 1 ? 16u : 8u); }

LargeGapRois MakeLargeGapRois(const Tensor& input) {
  if (input.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& d = input.GetRealDim();
  const uint32_t w8 = LargeGapFetchWidth(d.h, d.w);
  // The product is formed in 64 bits so that it does not wrap at 32 before the checked narrowing.
  const uint32_t k = CheckedCast<uint32_t>(uint64_t{4} * d.h * w8);
  return {Roi({0, 0, 0, 0}, {d.n, d.h, w8, 4}), Roi({0, 0, 0, 0}, {8, 1, 1, k})};
}

}  // namespace qxdk
