// The second generation's image ROI resize: the checks of a resize request and the search of the
// destination rows per tile that fit the SRAM budget.
#pragma once

#include <cstdint>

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

}  // namespace qxdk
