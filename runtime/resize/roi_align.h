// The RoiAlign segment's shared records: the decorated ROI, the offsets of the RoiAlign parameter
// block, and the RoiAlign of decorated ROIs computed on the CPU.
#pragma once

#include <cstdint>

extern "C" {

/// One region of a RoiAlign segment as the handler decorates it (28 bytes): the box (left, top,
/// right, bottom in quarter pixels of the input image, or x, y, width, height in fixed point for
/// hardware-format ROIs), its pyramid level, its position in the list and its status.
struct qxrt_decorated_roi_t {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t level;
  int32_t roi_index;
  /// 0 mapped, 1 skipped and cleared, 2 skipped, 3 generated, 4 to be computed on the CPU.
  int32_t status;
};
static_assert(sizeof(qxrt_decorated_roi_t) == 28);

/// The RoiAlign of `roi_count` decorated ROIs of run instance `ri_id`'s RoiAlign segment `segment`
/// (its SegmentInfo entry) with the 132-byte parameter block `params`, written into the segment's
/// output in its own layout. With `compute_all` every ROI is computed; without it only those of
/// status 4, and every status becomes 1 after success. Statuses: those of the run instance, the
/// level copies and the feature queries; 8 a missing record or copy; 24 an input count other than
/// the level count + 1, more than 5 levels, output slots larger than their aligned extents, or a
/// ROI whose pooling stages do not fit (the output is then left as it was); 51 an output other
/// than int8; 7 no work memory; the statuses of the output's mapping, layout and write-back.
int32_t qxrtInternalCalculateASingleRoiAlignCPU(int32_t ri_id, const uint8_t* segment, qxrt_decorated_roi_t* rois,
                                                int32_t roi_count, uint8_t compute_all, const uint8_t* params);

}  // extern "C"

namespace qxdk {

/// Byte offsets in the RoiAlign parameter block.
namespace roi_align_param {
inline constexpr uint32_t kBaseImageScale = 4;
inline constexpr uint32_t kBoxScaleParams = 8;
inline constexpr uint32_t kClipBox = 28;
inline constexpr uint32_t kRoiFracBits = 29;
inline constexpr uint32_t kOutFracBits = 30;
inline constexpr uint32_t kBoxAugmentation = 31;
inline constexpr uint32_t kLevelCount = 32;
inline constexpr uint32_t kFeatureStrideH = 36;
inline constexpr uint32_t kFeatureStrideW = 56;
inline constexpr uint32_t kNumPooling = 76;
inline constexpr uint32_t kMaxNumPooling = 80;
inline constexpr uint32_t kMiddleLayerId = 84;
inline constexpr uint32_t kPaddingMode = 96;
inline constexpr uint32_t kPoolMethod = 100;
inline constexpr uint32_t kUseBoxScale = 104;
inline constexpr uint32_t kHwRoiExtra = 105;
inline constexpr uint32_t kRoiFlags = 106;
inline constexpr uint32_t kHwRoiFormat = 107;
inline constexpr uint32_t kMaxRoiNum = 108;
inline constexpr uint32_t kRoiLayout = 112;
inline constexpr uint32_t kBoxAugmentationParams = 116;
inline constexpr uint32_t kSize = 132;
}  // namespace roi_align_param

/// Rounding to the nearest integer with halves away from zero, on a single-precision value,
/// truncated to an integer (the stage-count rule).
int32_t RoundHalfAway(float value);

}  // namespace qxdk
