// The first generation's ROI resize streams: one region of a feature map, or one region of an
// NV12 or gray image resized the way the image resizer does, turned into row and column tiles of
// loads, resizes, reorders and stores; and the stream pieces every resize stream uses (the fixed
// block of each march, the Return word and the stream end).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/base/growable_array.h"
#include "runtime/layout/nhwc.h"
#include "runtime/resize/image_roi_resize_v31.h"

namespace qxdk {

/// Appends the march's fixed block and adds its cycles (37500 on "Q7 ", 47500 on "Q7A", none on
/// the second generation); 51 and nothing appended for another march.
int32_t qxrtInternalEmitFixedBlock(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t march);
/// Appends one Return word; 57 for a buffer whose elements are not 8 bytes.
int32_t qxrtInternalEmitQ7Return(qxrt_vector_t* buffer);
/// Ends a first-generation stream on an even word count with a Return: after an odd count the
/// Return alone, after an even one a Nop and the Return. 57 for elements that are not 8 bytes.
int32_t qxrtInternalFinishQ7Q7AInst(qxrt_vector_t* buffer, bool is_q7a);

/// One ROI of a four-channel NHCW_8W4C feature map resized to `dest_w` x `dest_h` (this ROI's
/// size; `requested_dest_w` is the call's, which differs under keep ratio) with output layout 14
/// or 15 at `out_offset` of the output register. Adds its cycles to `*cycles`. 42 for a ROI
/// outside the aligned shape, 38 beyond the scale limits (at most 185 times smaller and 256 times
/// larger in each direction), 57 when no row tile fits.
int32_t qxrt_internal_genRoiResizeInstForOneRoiQ7Q7A(qxrt_vector_t* buffer, uint32_t march, qxrt_nhwc_t valid,
                                                     qxrt_nhwc_t aligned, const qxrt_roi_t& roi, uint32_t dest_w,
                                                     uint32_t dest_h, uint32_t requested_dest_w, uint32_t out_layout,
                                                     uint32_t out_offset, uint64_t* cycles);

/// One image ROI (inclusive bounds, which may leave the image) resized like the image resizer,
/// cut into chunks of 4080 destination columns; the rows outside the image are padded by
/// `pad_mode` (0 zeros, 1 the nearest pixel, 2 the pad buffer's constants). `*flag` is set to 0;
/// `*cycles` receives the estimate. 38 for the pad-nearest limits, 42 for a ROI outside the image.
int32_t qxrt_internal_genMimicResizerInstQ7Q7A(qxrt_vector_t* buffer, uint32_t* flag, uint32_t image_h,
                                               uint32_t image_w, uint32_t image_stride, int32_t x_min, int32_t y_min,
                                               int32_t x_max, int32_t y_max, uint32_t dest_w, uint32_t dest_h,
                                               uint32_t out_layout, uint32_t out_offset, uint32_t pad_mode, bool nv12,
                                               uint32_t out_h_stride, bool is_q7a, uint64_t* cycles);
/// One chunk of at most 4080 destination columns.
int32_t qxrt_internal_genMimicResizerInstQ7Q7A_imp(qxrt_vector_t* buffer, uint32_t* flag, uint32_t image_h,
                                                   uint32_t image_w, uint32_t image_stride, int32_t x_min,
                                                   int32_t y_min, int32_t x_max, int32_t y_max, uint32_t dest_w,
                                                   uint32_t dest_h, uint32_t out_layout, uint32_t out_offset,
                                                   uint32_t pad_mode, bool nv12, uint32_t out_h_stride, bool is_q7a,
                                                   uint64_t* cycles);

/// The warning line of the resize functions: "<time> <pid> <tid> [QXRT WARN] (LINE <line> in
/// <function> from <file>) " and the message on the runtime's error stream, flushed.
void qxrtInternalResizeWarn(int line, const char* function, const char* file_id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qxdk
