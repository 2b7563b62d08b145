// The first generation's run-time instruction generators: ROI resize, DDR load and store, image
// pyramid loads, pooling, reorder, ROI fetch and the NV12 load with padding, each appending its
// whole operation (ending in a Check) to a code buffer with a cycle estimate; and the row-tile
// search that sizes the tiles of the first-generation resizes to the SRAM banks.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"
#include "runtime/resize/q7_runtime_insts.h"

namespace qxdk {

/// Slice heights in SRAM rows.
inline constexpr uint32_t kQ7ASliceHeight = 2048;
inline constexpr uint32_t kQ7SliceHeight = 1024;
inline constexpr uint32_t Q7SliceHeight(bool is_q7a) { return is_q7a ? kQ7ASliceHeight : kQ7SliceHeight; }

// Every generator: 57 when the buffer's elements are not 8 bytes, a null slot or a field out of
// range (reported as 61), 60 for a failed record test, the buffer's status when no slot can be
// had; each failure gets the three-line trace where it happens. Words already written stay.

/// One ROI resize: SetFeatureAddr, SetFeature, SetOutput, RoiResize and a Check, or one such run
/// per block when the output row is too long for one instruction's coordinates. 24 above the
/// SRAM budget of 160; 42 (nothing written) for a shape the "Q7A" resizer cannot take.
int32_t qxrt_internal_genQ7ARoiresizeInst(qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w, int32_t y_frac,
                                          int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                          qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                          qxrt_q7_feature_geom_t out_geom, int32_t reserved, uint64_t* cycles);
int32_t qxrt_internal_genQ7RoiresizeInst(qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w, int32_t y_frac,
                                         int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                         qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                         qxrt_q7_feature_geom_t out_geom, int32_t reserved, uint64_t* cycles);
/// The "Q7A" form when `is_q7a` is non-zero, else the "Q7 " form.
int32_t qxrt_internal_genRoiresizeInst(uint64_t* cycles, qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w,
                                       int32_t y_frac, int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                       qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                       qxrt_q7_feature_geom_t out_geom, int32_t reserved, int32_t is_q7a);

/// DDR to SRAM: SetDdrAddr, Load, Check. `feature_size` must be a multiple of 16 (the process
/// stops otherwise); 57 for a stride below the line length, 25 for a unit other than 8 or 64.
int32_t qxrt_internal_genLoadInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t ddr_addr, uint32_t ddr_reg,
                                  uint32_t feature_size, uint32_t line_bytes, qxrt_q7_sram_loc_t loc,
                                  uint32_t ddr_stride, int32_t reserved, bool is_q7a);
/// SRAM to DDR: SetDdrAddr, Store, Check.
int32_t qxrt_internal_genStoreInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t ddr_addr, uint32_t ddr_reg,
                                   uint32_t feature_size, uint32_t line_bytes, qxrt_q7_sram_loc_t loc,
                                   uint32_t ddr_stride, int32_t reserved, bool is_q7a);

/// Image rows to SRAM: two SetDdrAddr (registers 3 and 4), LoadPyramid, Check; rows longer than
/// 3840 bytes with a chroma plane, or a stride above 4095, are loaded row by row. 25 for an
/// unaligned address, an odd row count above 1 or a row length not a multiple of 16.
int32_t qxrt_internal_genQ7ALoadPyramidInst(qxrt_vector_t* buffer, uint32_t y_addr, uint32_t uv_addr, uint32_t y_bytes,
                                            uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                            qxrt_q7_sram_loc_t loc, bool nv12, uint64_t* cycles);
int32_t qxrt_internal_genQ7LoadPyramidInst(qxrt_vector_t* buffer, uint32_t y_addr, uint32_t uv_addr, uint32_t y_bytes,
                                           uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                           qxrt_q7_sram_loc_t loc, bool nv12, uint64_t* cycles);
int32_t qxrt_internal_genLoadPyramidInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t y_addr, uint32_t uv_addr,
                                         uint32_t y_bytes, uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                         qxrt_q7_sram_loc_t loc, bool nv12, int32_t is_q7a);

/// The places and shapes of a pooling, each place in a 24-byte slot.
struct QxrtQ7PoolingArgs {
  qxrt_q7_sram_loc_t in_loc;
  uint32_t reserved_in;
  qxrt_q7_sram_loc_t out_loc;
  uint32_t reserved_out;
  qxrt_q7_feature_geom_t in_geom;
  qxrt_q7_feature_geom_t out_geom;
};

/// "Q7A" pooling: SetFeatureAddr (wraps written 0), SetFeature, Pooling, Check. 42 above the SRAM
/// budget of 160.
int32_t qxrt_internal_genQ7APoolingInst(qxrt_vector_t* buffer, uint32_t pool_flag, uint64_t* cycles,
                                        QxrtQ7PoolingArgs args);
/// The same group in the "Q7 " encoding, 24 above the SRAM budget of 160 (RoiAlign's pooling
/// passes on the first chip).
int32_t qxrtInternalGenQ7PoolingInst(qxrt_vector_t* buffer, uint32_t pool_flag, uint64_t* cycles,
                                     QxrtQ7PoolingArgs args);
/// One Reorder word (written without a record) and a Check.
int32_t qxrt_internal_genReorderInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t count, uint32_t group,
                                     bool is_q7a, qxrt_q7_sram_loc_t loc);
/// SetFeatureAddr (both places `loc`), SetFetchRoi, FetchRoi, Check.
int32_t qxrt_internal_genFetchRoiInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t width, uint32_t planes,
                                      int32_t reserved, bool is_q7a, qxrt_q7_sram_loc_t loc,
                                      qxrt_q7_feature_geom_t roi_geom, qxrt_q7_feature_geom_t src_geom);

/// A region of an 8-bit image (with its chroma plane when `nv12`) placed densely at `loc`, the
/// part outside the image filled with constants (pad modes 0 and 2) or the nearest image pixels
/// (pad mode 1). Bounds are inclusive and may lie outside the image. 57 for a left column or
/// stride not a multiple of 16 or an empty region, and for edge padding of a region that crosses
/// the image's bottom or right edge; 51 with its log line for another pad mode.
int32_t qxrt_internal_genLoadNV12WithPadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                             int32_t img_stride, int32_t roi_top, int32_t roi_left, int32_t roi_bottom,
                                             int32_t roi_right, qxrt_q7_sram_loc_t loc, uint32_t pad_mode, bool nv12,
                                             bool is_q7a, uint64_t* cycles);
int32_t qxrt_internal_genLoadNV12WithConstPadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                                  int32_t img_stride, int32_t roi_top, int32_t roi_left,
                                                  int32_t roi_bottom, int32_t roi_right, qxrt_q7_sram_loc_t loc,
                                                  bool nv12, bool is_q7a, uint64_t* cycles);
int32_t qxrt_internal_genLoadNV12WithEdgePadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                                 int32_t img_stride, int32_t roi_top, int32_t roi_left,
                                                 int32_t roi_bottom, int32_t roi_right, qxrt_q7_sram_loc_t loc,
                                                 bool nv12, bool is_q7a, uint64_t* cycles);

/// The most output rows per tile (at most `rows`) whose input and output banks fit `banks` with
/// each side at most 128, by bisection; with `chroma` only even counts. `*out_in_banks` (when not
/// null) receives the input banks of the result (0 for a result of 0).
uint32_t qxrtInternalQ7SearchTileRows(uint32_t* out_in_banks, uint32_t step, uint32_t rows, uint32_t out_width,
                                      uint32_t wide, uint32_t align, uint32_t even_rows, uint32_t frac_bits,
                                      uint32_t in_height, uint32_t in_width, uint32_t depth, uint32_t chroma,
                                      uint32_t extra_row, uint32_t aux_bytes, uint32_t banks, uint32_t in_offset);

}  // namespace qxdk
