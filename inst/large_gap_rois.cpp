// The regions of the first generation's large global average pooling.
#include "inst/large_gap_rois.h"

#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

LargeGapRois MakeLargeGapRois(const Tensor& input) {
  if (input.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& d = input.GetRealDim();
  const uint32_t w8 = AlignCeil(d.w, 8u);
  const uint32_t k = CheckedCast<uint32_t>(uint64_t{4} * d.h * w8);
  return {Roi({0, 0, 0, 0}, {d.n, d.h, w8, 4}), Roi({0, 0, 0, 0}, {8, 1, 1, k})};
}

}  // namespace qxdk
