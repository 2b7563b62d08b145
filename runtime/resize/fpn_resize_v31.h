// The second generation's run-time FPN resize of one hardware-format ROI of a RoiAlign level: the
// bilinear resize of a 16.16 fixed-point box of the level feature to the output size, cut into row
// tiles of one load, one DSU resize, one copy into the output layout and one store each.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"
#include "runtime/layout/nhwc.h"

namespace qxdk {

/// Integer rounding of the level generators, towards minus infinity and plus infinity; a zero
/// divisor gives 0.
namespace level_math {
inline int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}
inline int64_t CeilDiv(int64_t a, int64_t b) { return b == 0 ? 0 : -FloorDiv(-a, b); }
inline int64_t DownTo(int64_t v, int64_t m) { return FloorDiv(v, m) * m; }
inline int64_t UpTo(int64_t v, int64_t m) { return CeilDiv(v, m) * m; }
}  // namespace level_math

/// A feature as the level generators see it: valid and aligned (n, h, w, c), its layout and the
/// byte offset of the feature in its region.
struct QxrtLevelFeature {
  qxrt_nhwc_t valid{};
  qxrt_nhwc_t aligned{};
  uint32_t layout = 0;
  uint64_t offset = 0;
};

/// Appends the instructions that resize the box (x, y, width, height; 16.16 pixels of `level`) to
/// the valid height, width and channels of `output`, stored at `slot_offset` of the block that
/// register `output_register` holds; the level is read at its offset of register
/// `input_register`. `padding_mode` 3 repeats the border. The groups' estimate is added to
/// `*cycles`. Statuses: 0; 42 when the ROI is left to the CPU (a step of 256.0 or more, no tile of
/// rows fits the SRAM, an output without rows or columns), the buffer then as it was at entry; 25
/// a level layout above the layout table; 11 a march without the second generation's SRAM
/// geometry; or the first failing group's status.
int32_t qxrt_internal_genFPNResizeInstForOneRoiV31(qxrt_vector_t* buffer, int32_t x, int32_t y, int32_t width,
                                                   int32_t height, const QxrtLevelFeature& level,
                                                   uint32_t input_register, const QxrtLevelFeature& output,
                                                   uint32_t output_register, uint64_t slot_offset, int32_t padding_mode,
                                                   uint64_t* cycles, uint32_t march);

}  // namespace qxdk
