// The CPU operator of scatter segments: rows of the data feature written into the positions of
// the output named by a list of index records, the rest of the output's first batch cleared.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_feature_view.h"

namespace qxdk {

namespace {

int32_t Scatter(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 8) != 15) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // Data and index in, one output: the views below name no others.
  if (Rd32(segment + 48) != 2 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  CpuFeatureView D, X, O;
  int32_t status = qxrtInternalPrepareCpuFeatureView(&D, ri_id, SegmentInputHandle(segment, 0), true);
  const int32_t x_status = qxrtInternalPrepareCpuFeatureView(&X, ri_id, SegmentInputHandle(segment, 1), true);
  // The output's other batches keep their device bytes, so its view holds them too.
  const int32_t o_status = qxrtInternalPrepareCpuFeatureView(&O, ri_id, SegmentOutputHandle(segment, 0), true);
  if (status == qxrtSuccess) status = x_status;
  if (status == qxrtSuccess) status = o_status;
  if (status != qxrtSuccess) return status;
  const uint32_t* a = O.info.aligned_dims;
  const uint64_t row = a[3];
  const uint64_t batch = uint64_t{a[1]} * a[2] * row;
  if (batch > O.size || uint64_t{a[0]} * batch > O.size) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  std::memset(O.view, 0, batch);
  // The records (n, k, h, w) of the index list: the channels of each of the index's positions,
  // four values a record. The index is stored position by position in its aligned channels: the
  // padding after a position's channels holds no records.
  const uint32_t* xa = X.info.aligned_dims;
  const uint32_t* xv = X.info.valid_dims;
  const uint64_t rows_held = row == 0 ? 0 : D.size / row;
  uint64_t cursor = 0;
  const uint8_t* zero_row = nullptr;
  int32_t failure = qxrtSuccess;
  const auto place = [&](const uint8_t* r) {
    const int32_t n = RdI32(r), h = RdI32(r + 8), w = RdI32(r + 12);
    if ((n != 0 || h != 0) && (n < 0 || h < 0)) return;
    const bool zero = n == 0 && h == 0 && w == 0;
    const bool inside =
        w >= 0 && static_cast<uint32_t>(n) < a[0] && static_cast<uint32_t>(h) < a[1] && static_cast<uint32_t>(w) < a[2];
    if (!zero && !inside) return;
    // The record consumes a row; the data must hold it.
    if (cursor >= rows_held) {
      failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
      return;
    }
    const uint8_t* source = D.view + cursor * row;
    ++cursor;
    if (zero) {
      zero_row = source;
      return;
    }
    const uint64_t at =
        ((uint64_t{static_cast<uint32_t>(n)} * a[1] + static_cast<uint32_t>(h)) * a[2] + static_cast<uint32_t>(w)) *
        row;
    std::memcpy(O.view + at, source, row);
  };
  for (uint64_t p = 0; p < uint64_t{xv[0]} * xv[1] * xv[2] && failure == qxrtSuccess; ++p) {
    const uint64_t n = p / (uint64_t{xv[1]} * xv[2]), h = p / xv[2] % xv[1], w = p % xv[2];
    const uint64_t first = ((n * xa[1] + h) * xa[2] + w) * xa[3];
    for (uint64_t start = first; start < first + xv[3] && failure == qxrtSuccess; start += 4) {
      if (4 * (start + 4) > X.size) {
        failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
        break;
      }
      place(X.view + 4 * start);
    }
  }
  if (zero_row != nullptr) std::memcpy(O.view, zero_row, row);
  status = qxrtInternalWriteBackCpuFeatureView(O);
  return failure != qxrtSuccess ? failure : status;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentScatter(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::Scatter(ri_id, segment);
}
