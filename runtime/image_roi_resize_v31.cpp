// The checks of a second-generation image ROI resize and its tile-row search.
#include "runtime/image_roi_resize_v31.h"

#include <cstdio>

#include "runtime/log.h"
#include "runtime/status.h"

namespace qxdk {
namespace {

constexpr uint32_t kMaxStep = 262143;

// The message with the log-line prefix, then the three-line trace of `status`.
template <typename... Args>
int32_t Refuse(int32_t status, int line, const char* format, Args... args) {
  qxrtInternalWriteLogLine(1, GetStderrDetail(), line, "qxrt_internal_check_param_genImageRoiresizeInstV31",
                           QXRT_SOURCE_TAG, format, args...);
  std::fflush(GetStderrDetail());
  qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}

uint64_t Units(uint64_t bytes, const uint32_t* g) {
  const uint64_t granule = uint64_t{g[0]} * g[3] * g[1];
  return granule == 0 ? 0 : (bytes + granule - 1) / granule * g[0];
}

}  // namespace

int32_t qxrt_internal_check_param_genImageRoiresizeInstV31(uint32_t dest_h, uint32_t dest_w, const qxrt_roi_t& roi,
                                                           uint32_t source_width, uint32_t* step_h, uint32_t* step_w) {
  if (dest_h < 2 || dest_w < 2) {
    return Refuse(qxrtErrorInvalidResizerParam, __LINE__,
                  "resize output size can not be smaller than 2, but receive %ux%u\n", dest_h, dest_w);
  }
  const auto h = static_cast<uint32_t>(roi.dim[1]);
  const auto w = static_cast<uint32_t>(roi.dim[2]);
  // Unsigned 32-bit arithmetic: the products wrap as the hardware's step registers do.
  const uint32_t sh = ((h - 1) * 65536u + (dest_h - 1) / 2) / (dest_h - 1);
  const uint32_t sw = ((w - 1) * 65536u + (dest_w - 1) / 2) / (dest_w - 1);
  if (sh > kMaxStep || sw > kMaxStep) {
    return Refuse(
        qxrtErrorInvalidResizerParam, __LINE__,
        "resize h or resizer w scale is invalid, ROI height = %u, output height = %u, ROI width = %u, output "
        "width = %u. step = ((ROI height - 1) * 65536 + (output height - 1) / 2) / (output height - 1) = %u, "
        "step = ((ROI width - 1) * 65536 + (output width - 1) / 2) / (output width - 1) = %u. step must be in "
        "range [0, 262143], which means the scale factor should be greater than or equal to 0.25).\n",
        h, dest_h, w, dest_w, sh, sw);
  }
  if (roi.dim[1] < 2 || roi.dim[1] > 4096 || roi.dim[2] < 2 || roi.dim[2] > 4096) {
    qxrtInternalWriteLogLine(
        1, GetStderrDetail(), __LINE__, "qxrt_internal_check_param_genImageRoiresizeInstV31", QXRT_SOURCE_TAG,
        "resize ROI height , width and resize image width can not exceed 4096, but receive %ux%u\n", h, w);
    return Refuse(qxrtErrorInvalidRoi, __LINE__, "resize ROI size can not be smaller than 2, but receive %dx%d\n",
                  roi.dim[1], roi.dim[2]);
  }
  if (source_width > 4096) {
    return Refuse(qxrtErrorInvalidResizerParam, __LINE__, "resize image width can not exceed 4096, but receive %u\n",
                  source_width);
  }
  *step_h = sh;
  *step_w = sw;
  return qxrtSuccess;
}

uint32_t qxrtInternalSearchTileRowsV31(const QxrtTileSearch& search, uint64_t* input_units, uint32_t* candidates,
                                       uint32_t max_candidates, uint32_t* candidate_count) {
  const uint32_t* g = search.geometry;
  const uint64_t limit = g[3] == 0 ? 0 : g[4] / g[3];
  // The units of a candidate of n rows, and whether it fits.
  auto fits = [&](uint32_t n, uint64_t* units_in) {
    int64_t rows = (static_cast<int64_t>(n) - 1) * search.step_h + 0xFFFF;
    rows >>= 16;
    if (rows > search.span - 1) rows = search.span - 1;
    const int64_t in_rows = (rows + 4 + 1) / 2 * 2;
    const uint64_t in = Units(static_cast<uint64_t>(in_rows < 0 ? 0 : in_rows) * search.input_row_bytes, g);
    const uint64_t out = Units(uint64_t{(n + 1) / 2 * 2} * search.output_row_bytes, g);
    *units_in = in;
    return in <= limit && out <= limit && uint64_t{g[2]} >= in + out;
  };
  uint32_t lo = 0;
  uint32_t hi = (search.dest_h + 1) / 2 * 2;
  uint32_t prev = 0;
  bool flag = true;
  bool after_fit = true;
  uint64_t last_fit_units = 0;
  uint64_t previous_fit_units = 0;
  uint32_t fitted = 0;
  uint32_t tried = 0;
  while (true) {
    if (lo >= hi) flag = false;
    const uint32_t n = after_fit ? (lo + hi + 1) >> 1 : (((lo + hi) >> 1) + 1) / 2 * 2;
    if (candidates != nullptr && tried < max_candidates) candidates[tried] = n;
    ++tried;
    uint64_t units = 0;
    bool go_on;
    if (fits(n, &units)) {
      prev = lo;
      lo = n;
      previous_fit_units = last_fit_units;
      last_fit_units = units;
      ++fitted;
      after_fit = true;
      go_on = lo < hi || flag;
    } else if (n == 0) {
      hi = 0;
      after_fit = false;
      go_on = flag;
    } else {
      hi = n - 1;
      after_fit = false;
      go_on = hi > lo || flag;
    }
    // A search that can no longer move ends: the candidates repeat.
    if (!go_on || tried > 256) break;
  }
  if (candidate_count != nullptr) *candidate_count = tried;
  if (input_units != nullptr) *input_units = fitted >= 2 ? previous_fit_units : g[0];
  return prev / 2 * 2;
}

}  // namespace qxdk
