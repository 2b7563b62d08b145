// Small helpers that the per-class ROI rules share: checked region construction, the W-start
// alignment of the touching rules, the valid width of a region inside a tensor, and the check
// that confirms a forward row count with the backward rule.
#pragma once

#include <cstdint>
#include <vector>

#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/roi_inference.h"

namespace qxdk {

/// A region from 64-bit values; a coordinate outside int32 or a negative size is an internal error.
inline Roi MakeRoi(int64_t n, int64_t h, int64_t w, int64_t c, int64_t sn, int64_t sh, int64_t sw, int64_t sc) {
  return Roi(T4<int32_t>::FromInt64(n, h, w, c), T4<int32_t>::FromInt64(sn, sh, sw, sc).ToUnsigned());
}

/// Moves the W start of `roi` down to a multiple of `alignment` and grows the width by as much;
/// a zero alignment (not set yet) puts no constraint on the start.
inline void AlignWStartDown(Roi& roi, uint32_t alignment) {
  if (alignment == 0) return;
  const int64_t rem = static_cast<int64_t>(roi.coord.w) % static_cast<int64_t>(alignment);
  const int64_t start = roi.coord.w - rem;
  QXDK_ASSERT(start >= 0 && "rois.front().coord.w >= 0");
  const int64_t width = static_cast<int64_t>(roi.size.w) + rem;
  QXDK_ASSERT(width >= 0);
  roi.coord.w = static_cast<int32_t>(start);
  roi.size.w = static_cast<uint32_t>(width);
}

/// Width of `roi` (root coordinates) inside `tensor`, in the tensor's own coordinates.
inline int64_t ValidWidth(const Roi& roi, const Tensor& tensor) {
  const Roi own = tensor.RoiFromParent(roi);
  const Roi whole = WholeTensorRoi(tensor);
  if (own.Empty() || whole.Empty()) return 0;
  return own.Intersect(whole).size.w;
}

/// The forward result of `rows` output rows after checking them with the backward rule: the
/// input needed for `rows` rows ends at or before `given_end`, the input for one more row after it.
inline std::vector<Roi> ConfirmForwardRows(const Inst& inst, int64_t rows, int64_t given_end) {
  const T4<uint32_t>& q = inst.GetOutput()->GetRealDim();
  const auto output = [&](int64_t h) { return MakeRoi(0, 0, 0, 0, q.n, h, q.w, q.c); };
  if (rows >= q.h) return {output(rows)};
  const auto needed_end = [&](int64_t h) {
    const Roi need = inst.InferInputRoisBackward({output(h)}).at(0);
    return static_cast<int64_t>(need.coord.h) + need.size.h;
  };
  if (needed_end(rows) > given_end) QXDK_INTERNAL_ERROR();
  if (needed_end(rows + 1) <= given_end) QXDK_INTERNAL_ERROR();
  return {output(rows)};
}

}  // namespace qxdk
