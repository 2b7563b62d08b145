// The ROI-resize functions: regions of an image or of a feature map resized bilinearly on the
// accelerator without a compiled model. Each call generates one instruction stream for all its
// regions and returns one function-call record, owned by a run instance of the caller's
// identifier that qxrtRiDestroy releases.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"
#include "runtime/base/growable_array.h"
#include "runtime/layout/nhwc.h"
#include "runtime/resize/image_roi_resize_v31.h"

extern "C" {

/// Resizes `roi_num` regions of a three-channel feature map (NHCW_8W4C on "Q7 " and "Q7A",
/// NHWC_NATIVE on the second generation) at `feature` to dest_w x dest_h each, one after another
/// at `output`. 8 for a null pointer or address, 38 for bad shapes or sizes, 25 for a layout the
/// march does not take, 11 for an unknown march, 17 / 49 for the run-instance id, 42 for an
/// empty region (the run instance is then left for the caller to destroy).
int32_t qxrtBilinearRoiResizeFeatureMap(qxrt_funccall_t** records, uint32_t* record_num, uint64_t feature,
                                        qxrt_nhwc_t valid, qxrt_nhwc_t aligned, uint32_t in_layout,
                                        const qxdk::qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                        uint32_t dest_h, uint32_t out_layout, uint64_t output, int32_t ri_id,
                                        uint32_t march, uint32_t interrupt_number, bool keep_ratio);

/// Resizes regions of an 8-bit image (with its interleaved chroma plane at `uv` when `nv12`);
/// regions may leave the image, whose border is padded by `pad_mode` (0 zeros, 1 the nearest
/// pixel). The second form keeps each region's aspect ratio inside its destination slot.
int32_t qxrtBilinearRoiResizeImage(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                   uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                   uint32_t pad_mode, const qxdk::qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                   uint32_t dest_h, uint32_t out_layout, uint64_t output, int32_t ri_id, uint32_t march,
                                   uint32_t interrupt_number);
int32_t qxrtBilinearRoiResizeImageKeepRatio(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                            uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                            uint32_t pad_mode, const qxdk::qxrt_roi_t* rois, uint32_t roi_num,
                                            uint32_t dest_w, uint32_t dest_h, uint32_t out_layout, uint64_t output,
                                            int32_t ri_id, uint32_t march, uint32_t interrupt_number);
/// The same with keep ratio and pad values (Y, U, V) chosen; pad mode 2 pads with those values.
int32_t qxrtBilinearRoiResizeImageExt(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                      uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                      uint32_t pad_mode, const qxdk::qxrt_roi_t* rois, uint32_t roi_num,
                                      uint32_t dest_w, uint32_t dest_h, uint32_t out_layout, uint64_t output,
                                      int32_t ri_id, uint32_t march, uint32_t interrupt_number, bool keep_ratio,
                                      uint32_t pad_y, uint32_t pad_u, uint32_t pad_v);

}  // extern "C"

namespace qxdk {

/// The image calls' common body, with the output row pitch in pixels (`out_h_stride`).
int32_t qxrtInternalBilinearRoiResizeImage(qxrt_funccall_t** records, uint32_t* record_num, uint64_t y, uint64_t uv,
                                           uint32_t image_h, uint32_t image_w, uint32_t image_stride, bool nv12,
                                           uint32_t pad_mode, const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w,
                                           uint32_t dest_h, uint32_t out_h_stride, uint32_t out_layout, uint64_t output,
                                           int32_t ri_id, uint32_t march, uint32_t interrupt_number, bool keep_ratio,
                                           uint32_t pad_y, uint32_t pad_u, uint32_t pad_v);

/// What the record of a resize call holds beyond its stream.
struct QxrtResizeRecordInput {
  uint32_t march;
  uint64_t code_address;
  uint32_t word_count;
  uint64_t cycles;
  uint32_t interrupt_number;
  uint32_t ri_id;
  bool image;  ///< an image call (else a feature map)
  bool nv12;   ///< image with a chroma plane
  uint64_t pad_buffer;
  uint64_t output;
  uint64_t source;  ///< feature or Y plane
  uint64_t uv;      ///< chroma plane
  uint32_t image_stride;
  uint32_t feature_row_bytes;  ///< aligned w x aligned c
};

/// Fills the function-call record of a resize call (every byte not named stays as it is, zero).
void qxrtInternalFillResizeRecord(qxrt_funccall_t* record, const QxrtResizeRecordInput& in);

/// The destination of a region under keep ratio: one side scaled from the other with `shift`
/// fraction bits (8 on the first generation, 16 on the second), the other kept.
void qxrtInternalKeepRatioSize(uint32_t roi_w, uint32_t roi_h, uint32_t shift, uint32_t* dest_w, uint32_t* dest_h);

}  // namespace qxdk
