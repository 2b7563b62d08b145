// The first generation's run-time instructions for one ROI of a RoiAlign level: the bilinear
// resize of a hardware-format ROI to the output size, and RoiAlign (a bilinear resize to 2^p times
// the pooled size followed by p passes of 2 x 2 pooling), each cut into row tiles of one load, the
// ROI-resize groups and one store.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"
#include "runtime/layout/nhwc.h"

namespace qxdk {

// Both generators append to the level's code buffer and write the cycle estimate of the groups
// they appended (0 unless they succeed). Statuses: 0 appended; 42 the ROI is to be computed on the
// CPU, with the buffer cut back to its length at entry (also when an instruction generator gave
// the 42): a start that is negative or beyond the level, no source column inside the level, no
// row tile that fits the SRAM, a pooling pass too big for the tile's input area, a level whose
// pixels are not whole groups of 4 bytes or an output of no rows or above 65535 rows or columns;
// 25 an output layout above the layout table; any other status a failure of the buffer or of a
// generator (on "Q7 " 24 for a pooling over the SRAM budget), the words already appended kept.
// The align mode is the operator's padding mode: set, the step is size / destination size;
// clear, the first and last samples fall on the box edges.

/// One hardware-format ROI (x0, y0, width, height in level-feature pixels with 8 fraction bits)
/// of the level feature at `in_offset` of register `in_reg`, resized to the output's valid
/// height and width and stored at `out_offset` of register `out_reg`.
int32_t qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(qxrt_vector_t* buffer, int32_t x0, int32_t y0, int32_t width,
                                                    int32_t height, int32_t ri_id, uint32_t in_reg, uint32_t in_offset,
                                                    qxrt_nhwc_t in_valid, qxrt_nhwc_t in_aligned, uint32_t in_layout,
                                                    uint32_t out_reg, uint32_t out_offset, qxrt_nhwc_t out_valid,
                                                    qxrt_nhwc_t out_aligned, uint32_t out_layout, bool is_q7a,
                                                    uint64_t* cycles, int32_t align_mode);

/// RoiAlign of one ROI (left, top, right, bottom in quarter pixels of the input image, that is
/// with log2(stride) + 2 fraction bits of level-feature pixels) to the output's valid height and
/// width as the pooled size. `num_pooling` -1 chooses the pass count from the box size, limited
/// by `max_num_pooling` when that is at least 1; `pool_method` 0 averages.
int32_t qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(qxrt_vector_t* buffer, int32_t left, int32_t top, int32_t right,
                                                    int32_t bottom, int32_t max_num_pooling, int32_t num_pooling,
                                                    int32_t pool_method, int32_t stride_h, int32_t stride_w,
                                                    int32_t align_mode, int32_t ri_id, uint32_t in_reg,
                                                    uint32_t in_offset, qxrt_nhwc_t in_valid, qxrt_nhwc_t in_aligned,
                                                    uint32_t in_layout, uint32_t out_reg, uint32_t out_offset,
                                                    qxrt_nhwc_t out_valid, qxrt_nhwc_t out_aligned, uint32_t out_layout,
                                                    bool is_q7a, uint64_t* cycles);

}  // namespace qxdk
