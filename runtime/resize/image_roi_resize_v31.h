// The second generation's image ROI resize: the checks of a resize request, the search of the
// destination rows per tile that fit the SRAM budget, and the generator that appends, tile by tile,
// the load of the source rows, the DSU resize groups of every column chunk and their stores.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"

namespace qxdk {

/// A region of interest: start and size, each (n, h, w, c).
struct qxrt_roi_t {
  int32_t coord[4];
  int32_t dim[4];
};
static_assert(sizeof(qxrt_roi_t) == 32);

/// The checks of a resize of `roi` from a source `source_width` wide to dest_h x dest_w: 38 for a
/// destination below 2 in either direction, a scale below 0.25 or a source wider than 4096, 42 for
/// a ROI outside 2 .. 4096. Each failure prints its message and the three-line trace. The steps
/// (16 fraction bits) go to `*step_h` and `*step_w` when they pass.
int32_t qxrt_internal_check_param_genImageRoiresizeInstV31(uint32_t dest_h, uint32_t dest_w, const qxrt_roi_t& roi,
                                                           uint32_t source_width, uint32_t* step_h, uint32_t* step_w);

/// What the tile search works with: the march's SRAM geometry values 0 to 4, the row step, the
/// usable source row span and the input and output row bytes.
struct QxrtTileSearch {
  uint32_t geometry[5];
  uint32_t step_h;
  int64_t span;
  uint64_t input_row_bytes;
  uint64_t output_row_bytes;
  uint32_t dest_h;
};

/// The rows per tile (even; 0 when no tile fits) and the input units of the fitting candidate
/// before the last (one granule's units when only one candidate fitted), by the bisection over
/// the candidates. `candidates`, when not null, receives up to `max_candidates` candidates tried.
uint32_t qxrtInternalSearchTileRowsV31(const QxrtTileSearch& search, uint64_t* input_units, uint32_t* candidates,
                                       uint32_t max_candidates, uint32_t* candidate_count);

/// What one tile of the resize needs: the request, the column window and the tile's rows. SRAM
/// ranges are 64-bit descriptors, the low half (bits 0-31) in the march's SRAM units (geometry
/// value 0 of them per bank) and the high half the 256-byte block within the bank (geometry value 1
/// of them per bank).
struct QxrtRoiResizeTileV31 {
  uint32_t march = 0;
  uint32_t dest_w = 0;
  uint32_t pad_y = 0;
  uint32_t pad_u = 0;
  uint32_t bit32_flag = 0;
  uint32_t keep_ratio = 0;
  int64_t row_position = 0;  ///< 16.16 source row of the tile's first destination row
  uint32_t step_h = 0;
  uint32_t granule = 0;  ///< column granule D in pixels
  uint32_t source_height = 0;
  int64_t first_column = 0;  ///< the first loaded source column (a multiple of 16)
  uint32_t channels = 0;
  uint32_t chunk_width = 0;   ///< columns of a full column chunk
  uint32_t output_width = 0;  ///< destination width rounded up to D
  uint32_t source_width = 0;
  uint32_t step_w = 0;
  int64_t end_column = 0;  ///< one past the last loaded source column
  uint64_t input_range = 0;
  uint32_t input_granules = 0;  ///< banks the tile's input takes
  int64_t last_row_position = 0;
  uint32_t rows = 0;  ///< destination rows of the tile
  bool has_input = false;
  int64_t first_row = 0;
  int64_t end_row = 0;
  uint32_t store_unit = 0;  ///< geometry value 0 x value 3 / value 5
  uint32_t source_stride = 0;
  uint32_t kind = 0;             ///< 0 feature map, 1 image
  uint32_t row_pairs = 0;        ///< source row pairs loaded
  uint32_t loaded_granules = 0;  ///< gw
  uint32_t uv_register = 0;
  uint32_t loaded_width = 0;  ///< Wl
  uint64_t output_offset = 0;
  uint64_t row_offset = 0;  ///< bytes of the destination rows before this tile
  int32_t x0 = 0;
  uint32_t pitch_granules = 0;  ///< the output pitch in granules
  uint32_t pad_mode = 0;
};

/// Appends the groups of one tile: the load of its source rows (with input), then per column chunk
/// the DSU resize groups of its parts, the store of the chunk and, with keep ratio, the clear of the
/// chunk's output. The estimate of the appended groups is added to `*cycles`. The first failing
/// group's status is returned; the later groups are still appended.
int32_t qxrtInternalGenImageRoiResizeTileV31(qxrt_vector_t* buffer, uint64_t* cycles, const QxrtRoiResizeTileV31& tile);

/// Appends the instructions that resize `roi` of a source (an image's Y plane with an interleaved
/// half-height UV plane, or a three-channel feature map) to dest_h x dest_w at `output_offset` of
/// register 1's output, `output_pitch` pixels per output row. `kind` 1 is an image, 0 a feature map;
/// `pad_mode` 1 repeats the border. `*cycles` receives the estimate of the appended groups: one
/// cycle per 16 bytes a load, store or clear moves and per pixel a DSU group writes. The check's
/// status (nothing appended), 57 when no tile of two rows fits the SRAM, 9 when a row position
/// leaves the 32-bit range, or the first failing group's status.
int32_t qxrt_process_genImageRoiresizeInstV31(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t dest_h, uint32_t dest_w,
                                              uint32_t output_pitch, uint32_t source_height, qxrt_roi_t roi,
                                              uint32_t source_width, uint32_t source_stride, uint32_t kind,
                                              uint32_t uv_register, uint64_t output_offset, uint32_t pad_mode,
                                              uint32_t three_channel, uint32_t pad_y, uint32_t pad_u,
                                              uint32_t bit32_flag, uint32_t keep_ratio);

}  // namespace qxdk
