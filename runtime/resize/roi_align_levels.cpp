// The RoiAlign level driver and the second generation's RoiAlign of one ROI: the stage count, the
// steps and loaded columns, the tile rows under the SRAM budget, and per tile a load, a DSU resize
// onto the sample grid, a copy into the pooling buffer, the halving passes and a store.
#include "runtime/resize/roi_align_levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/model/qxm_load.h"
#include "runtime/resize/q7_roi_resize.h"
#include "runtime/resize/roi_align_gen_q7.h"
#include "runtime/resize/v31_emission.h"
#include "runtime/run/run_instance.h"

namespace qxdk {
namespace {

namespace p = roi_align_param;
using level_math::CeilDiv;
using level_math::DownTo;
using level_math::FloorDiv;
using level_math::UpTo;

// The largest extent accepted for a level, an output or the sample grid. The tests against it are
// strict, so 65536 itself still passes.
constexpr int64_t kMaxExtent = 65536;

// Passes the status through unchanged so that it can wrap a return expression, and reports it with
// the caller's line. The planner's and the rewind's 42 are returned without it, because the level
// driver handles that status itself.
int32_t Traced(int32_t status, int line) {
  if (status != qxrtSuccess) qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}

// Truncates, so a stride that is not a power of two takes the exponent below it: 16 gives 4 and 12
// (log2 about 3.58) gives 3. A stride of 0 or less gives 0, which keeps the logarithm defined.
int32_t Log2Stride(int32_t stride) {
  return stride > 0 ? static_cast<int32_t>(std::trunc(std::log2(static_cast<double>(stride)))) : 0;
}

// A value with `from` fraction bits in 8 fraction bits.
int64_t To8Bits(int64_t value, int32_t from) { return from < 9 ? value << (8 - from) : value >> (from - 8); }

// The blocks of a layout index of the configuration record; 25 (reported) above the table.
int32_t Blocks(const qxrt_layout_info_t** info, uint32_t layout, int line) {
  // The bound is tested first, so the table is not asked about an index above it. A lookup that
  // fails for another reason is reported as the same status, 25.
  if (layout > 530 || qxrtInternalGetLayoutInfo(info, layout) != qxrtSuccess) {
    return Traced(qxrtErrorIllegalLayout, line);
  }
  return qxrtSuccess;
}

// Cuts the buffer back to `rewind` for a ROI given up on: 42, or the cut's failure (reported).
int32_t GiveUp(qxrt_vector_t* buffer, uint32_t rewind) {
  // The planning path appends nothing before it gives up, so cutting to the length at entry leaves
  // earlier ROIs' instructions in place.
  const int32_t status = qxrtInternalVectorReserve(buffer, rewind);
  if (status != qxrtSuccess) return Traced(status, __LINE__);
  return qxrtErrorInvalidRoi;
}

}  // namespace

// Plans one ROI without touching a buffer. The result is built in a local record and copied to
// `size` only at the end, so the caller's record is unchanged by any failure. Status 42 means the
// CPU should compute the ROI; other failures are real errors and are reported.
int32_t qxrtInternalPlanRoiAlignV31(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t max_num_pooling,
                                    int32_t num_pooling, int32_t stride_h, int32_t stride_w, int32_t padding_mode,
                                    int32_t hs, int32_t ws, int32_t ph, int32_t pw, int32_t pc, int32_t aco,
                                    uint32_t budget, QxrtRoiSizeRecord* size, uint32_t march) {
  if (size == nullptr) return Traced(qxrtErrorMemoryOverflow, __LINE__);
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(march);
  if (params == nullptr) return Traced(qxrtErrorIllegalMARCH, __LINE__);
  const uint32_t* g = params->words;
  QxrtRoiSizeRecord r;
  // An empty output or level leaves nothing to generate, and one of more than 65536 rows, columns
  // or channels has extents the words cannot hold: the CPU computes the ROI.
  if (ph < 1 || pw < 1 || pc < 1 || hs < 1 || ws < 1 || hs > kMaxExtent || ws > kMaxExtent || pc > kMaxExtent ||
      aco < 1 || aco > kMaxExtent) {
    return qxrtErrorInvalidRoi;
  }
  // 1. Stage count.
  r.k = num_pooling;
  // A negative count asks for the number of halvings that brings the box near the output size.
  // With stride 16, a height of 1728 quarter pixels is 1728 / 64 + 1 = 28 level rows; for 7 output
  // rows log2(28 / 7) = 2, so the grid has 28 rows. The subtraction is done in 64 bits so that
  // extreme corners do not overflow.
  if (num_pooling < 0) {
    const float rows = static_cast<float>(int64_t{bottom} - top) / (4.0f * static_cast<float>(stride_h)) + 1.0f;
    const float columns = static_cast<float>(int64_t{right} - left) / (4.0f * static_cast<float>(stride_w)) + 1.0f;
    const int32_t a = RoundHalfAway(std::log2(rows / static_cast<float>(ph)));
    const int32_t b = RoundHalfAway(std::log2(columns / static_cast<float>(pw)));
    // The axis needing more halvings decides for both, and a box smaller than the output gets
    // none. The caller's limit counts only from 1 upwards, so 0 or a negative limit means no
    // limit.
    const int32_t w = std::max({a, b, 0});
    r.k = max_num_pooling >= 1 && max_num_pooling < w ? max_num_pooling : w;
  }
  // 2. Working layouts: the loaded rows and grid, the pooling buffer, the halving passes.
  const qxrt_layout_info_t *grid = nullptr, *pool = nullptr, *halving = nullptr;
  // The lookups are chained: the first failure stops the later ones and is returned. The halving
  // layout is looked up here so that a bad one fails before any instruction is generated; its
  // block sizes are used later, by the tile generator.
  int32_t status = Blocks(&grid, g[8], __LINE__);
  if (status == qxrtSuccess) status = Blocks(&pool, g[6], __LINE__);
  if (status == qxrtSuccess) status = Blocks(&halving, g[14], __LINE__);
  if (status != qxrtSuccess) return status;
  // A grid of more than 65536 rows or columns has extents the words cannot hold: the CPU computes
  // it.
  if (r.k > 15 || (int64_t{ph} << r.k) > kMaxExtent || (int64_t{pw} << r.k) > kMaxExtent) {
    // The test of the count against 15 comes first, so an explicit large `num_pooling` cannot
    // shift out of range. For 7 rows, 13 passes give 57344 and are accepted, while 14 give 114688
    // and are refused.
    return qxrtErrorInvalidRoi;
  }
  const int64_t blk_w = grid->block_w, blk_c = grid->block_c;
  // 3. Grid.
  r.gh = int64_t{ph} << r.k;
  // The width is rounded twice, first to the grid layout's block and then to the pooling layout's,
  // because the same columns are later read in one layout and written in the other. With block
  // widths of 4 and 8, for instance, 28 columns stay 28 and then become 32.
  r.gw = int64_t{pw} << r.k;
  r.gwa = UpTo(r.gw, blk_w);
  r.pca = UpTo(pc, blk_c);
  r.gha = UpTo(r.gh, pool->block_h);
  r.gwg = UpTo(r.gwa, pool->block_w);
  // Box corners are in quarter pixels of the input image, so a level pixel has log2(stride) + 2
  // fraction bits: 6 for stride 16, where 64 units are one level pixel. Rows and columns keep
  // separate counts because their strides may differ.
  r.u = Log2Stride(stride_h) + 2;
  r.v = Log2Stride(stride_w) + 2;
  const int32_t u = r.u, v = r.v;
  // 4. Start test.
  if (!(int64_t{left} < (int64_t{ws} << v) && int64_t{top} < (int64_t{hs} << u))) {
    // The scaling by a negative power of two only turns the fixed-point corners into level pixels
    // for the message.
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrt_calculate_roiresize_step_h_ad_step_w", QXRT_SOURCE_TAG,
                   "Encounter exceeding start point (%.3f, %.3f, %.3f, %.3f), feature h/w=%d,%d, jit failed!.\n",
                   std::ldexp(left, -v), std::ldexp(top, -u), std::ldexp(right, -v), std::ldexp(bottom, -u), hs, ws);
    return qxrtErrorInvalidRoi;
  }
  // A box that starts above or left of the level would load rows or columns before the level's
  // first: the CPU computes it.
  if (left < 0 || top < 0) return qxrtErrorInvalidRoi;
  // 5. Steps.
  if (padding_mode != 0) {
    // Here the box includes its last pixel, hence the extra 2^u, and is divided by the number of
    // samples. With u = 6, a height of 1728 and 14 grid rows, the step is (1728 + 64) / 14 = 128,
    // exactly two level rows.
    r.sh = ((int64_t{bottom} - top + (int64_t{1} << u)) << u) / (r.gh << u);
    r.sw = ((int64_t{right} - left + (int64_t{1} << v)) << v) / (r.gw << v);
  } else {
    // Here the first and last samples lie on the box edges, so the box is divided by the gaps
    // between samples: 1728 / 13 = 132 after truncation, for 14 rows. A grid of one row or column
    // has no gap; its step is 0, which also avoids a division by zero.
    const int64_t dh = (r.gh - 1) << u, dw = (r.gw - 1) << v;
    r.sh = dh == 0 ? 0 : ((int64_t{bottom} - top) << u) / dh;
    r.sw = dw == 0 ? 0 : ((int64_t{right} - left) << v) / dw;
  }
  // 6. Columns.
  r.c0 = FloorDiv(int64_t{left} >> v, blk_w) * blk_w;
  if (r.c0 >= ws) {
    r.c0 = FloorDiv(ws, blk_w) * blk_w;
    r.start_beyond = true;
  }
  // Rounds the last sample's position up to a whole column, so that the right neighbour needed by
  // the bilinear filter is loaded. With v = 6, left = 100, 28 columns and a step of 64, the last
  // sample is at 1828 / 64 = 28.56, which gives column 29. Past the level's edge it is held at the
  // last valid column.
  r.c1 = ((r.gw - 1) * r.sw + (int64_t{1} << v) + left - 1) >> v;
  if (r.c1 >= ws) {
    r.c1 = ws - 1;
    r.end_clipped = true;
  }
  // The loaded width runs from the start of the first block to the end of the block holding the
  // last column. With blocks of 4 columns, c0 = 0 and c1 = 29 give 32. It falls below 1 when the
  // last column lies before the first block, as with a right edge well left of the left one.
  r.f = UpTo(r.c1 + 1, blk_w) - r.c0;
  if (r.f < 1) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__,
                   "qxrt_calculate_max_output_line_for_calculate_roiresize_input_and_output_size", QXRT_SOURCE_TAG,
                   "ROI is entirely outside the feature map.\n");
    return qxrtErrorInvalidRoi;
  }
  // 7. Start and steps in 8 and 16 fraction bits.
  const int64_t fraction = To8Bits(left, v) & 0xFF;
  // The start is made relative to the first loaded column, because the resize sees only the loaded
  // part. For left = 100 with 6 fraction bits and c0 = 0, the whole part is 1 and the fraction
  // 144, so x8 = 256 + 144 = 400, that is 1.5625 columns.
  int64_t x8 = ((int64_t{left} >> v) - r.c0) * 256 + fraction;
  if (r.start_beyond) x8 = (int64_t{1} << ((blk_w + 8) % 32)) - 1;
  r.x8 = static_cast<uint32_t>(x8);
  r.x16 = static_cast<uint32_t>(x8 << 8);
  // Steps pass through 8 fraction bits before gaining 8 more, so precision beyond 8 bits is
  // dropped at large strides. A step of 64 with 6 fraction bits becomes 256 and then 65536, one
  // whole pixel.
  r.sh16 = static_cast<uint32_t>(To8Bits(r.sh, u) << 8);
  r.sw16 = static_cast<uint32_t>(To8Bits(r.sw, v) << 8);
  // 8. Tile rows: the largest row count whose input, grid and output fit the budget. The whole
  // grid is tried first, then even counts of at least 2 by bisection.
  const int64_t gi = g[11], si = g[9], gg = g[16], sg = g[15];
  // The pooling buffer is budgeted for the whole grid's rows, not for a tile's, so its share does
  // not shrink when the ROI is cut into smaller tiles.
  const int64_t grid_units = gg == 0 ? 0 : CeilDiv(r.gha * r.gwg * aco, gg) * sg;
  // Tells whether a tile of n grid rows fits. The input and the pooling buffer share the low SRAM
  // area, since the input is finished with once the resize has run, so only the larger of the two
  // counts; the resized grid lies above them and is added. `a` is written even when the tile does
  // not fit.
  auto need = [&](int64_t n, int64_t* a) {
    int64_t rows = CeilDiv(r.sh * (n - 1), int64_t{1} << u);
    rows = std::min<int64_t>(rows, hs - 1);
    // The margin leaves room for the tile's load, which starts at a block boundary and moves whole
    // blocks. The result is even: 27 spanned rows become 32 and 26 become 30.
    rows = DownTo(rows + 5, 2);
    const int64_t in = gi == 0 ? 0 : CeilDiv(r.pca * r.f * rows, gi) * si;
    const int64_t out = gi == 0 ? 0 : CeilDiv(DownTo(n + 1, 2) * r.pca * r.gwg, gi) * si;
    *a = std::max(in, grid_units);
    return int64_t{budget} >= out + *a;
  };
  int64_t best = 0;
  int64_t a = 0;
  // A ROI that fits as one tile needs no rounding of its rows, and this is the only way a grid of
  // one or two rows can be accepted, because the search below then has no candidates.
  if (need(r.gh, &a)) {
    best = r.gh;
    r.a = a;
  } else {
    // Even candidates 2 m for m in [lo, hi].
    int64_t lo = 1, hi = (r.gh - 1) / 2;
    bool up = false;
    // The search relies on a larger tile needing no less memory. Each round removes the tried
    // candidate from the range, so it ends whichever way the midpoint is rounded. For 28 grid rows
    // the candidates are 2 to 26.
    while (lo <= hi) {
      const int64_t m = up ? (lo + hi + 1) / 2 : (lo + hi) / 2;
      if (need(2 * m, &a)) {
        best = 2 * m;
        // Taken only from a candidate that fits: the local `a` may belong to a later, refused one,
        // and the tile generator places the upper SRAM area from this value.
        r.a = a;
        lo = m + 1;
        up = true;
      } else {
        hi = m - 1;
        up = false;
      }
    }
  }
  // 9. Whole pooling windows per tile. A ROI of several tiles also stores whole blocks of pooled
  // rows per tile: a tile whose pooled rows end inside a block would store that block whole over
  // the next tile's first rows, and the last tile's past the ROI's slot.
  if (r.k >= 1) best = DownTo(best, int64_t{1} << r.k);
  if (best < r.gh) best = DownTo(best, int64_t{pool->block_h} << r.k);
  r.nt = best;
  if (r.nt == 0) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrt_calculate_roiresize_input_and_output_size", QXRT_SOURCE_TAG,
                   "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n");
    return qxrtErrorInvalidRoi;
  }
  *size = r;
  return qxrtSuccess;
}

// Adds the rewind to the planner: on 42 the buffer is cut back to `rewind`, so the caller can
// return the status as it is. Other failures leave the buffer's length alone.
int32_t qxrt_calculate_roiresize_input_and_output_size(qxrt_vector_t* buffer, int32_t left, int32_t top, int32_t right,
                                                       int32_t bottom, int32_t max_num_pooling, int32_t num_pooling,
                                                       int32_t stride_h, int32_t stride_w, int32_t padding_mode,
                                                       int32_t hs, int32_t ws, int32_t ph, int32_t pw, int32_t pc,
                                                       int32_t aco, uint32_t rewind, uint32_t budget,
                                                       QxrtRoiSizeRecord* size, uint32_t march) {
  if (buffer == nullptr || size == nullptr) return Traced(qxrtErrorMemoryOverflow, __LINE__);
  const int32_t status =
      qxrtInternalPlanRoiAlignV31(left, top, right, bottom, max_num_pooling, num_pooling, stride_h, stride_w,
                                  padding_mode, hs, ws, ph, pw, pc, aco, budget, size, march);
  return status == qxrtErrorInvalidRoi ? GiveUp(buffer, rewind) : status;
}

// Emits each tile's load, resize, copy, halvings and store. The low SRAM area holds the loaded
// rows and then the pooling buffer; the upper area holds the resized grid, and the halvings swap
// between the two. The order therefore matters, as each step overwrites what an earlier one has
// finished reading. `tiles` holds first-row positions with `s.u` fraction bits, and
// `output_offset` moves on past each stored tile.
int32_t qxrtInternalGenRoiAlignTilesV31(qxrt_vector_t* buffer, int32_t pool_method, uint32_t input_register,
                                        const QxrtLevelFeature& level, const QxrtLevelFeature& output,
                                        uint32_t tile_count, const int64_t* tiles, const QxrtRoiSizeRecord& s,
                                        int32_t padding_mode, uint64_t* output_offset, uint32_t output_register,
                                        uint64_t* cycles, uint32_t march) {
  if (buffer == nullptr || output_offset == nullptr || cycles == nullptr || (tile_count != 0 && tiles == nullptr)) {
    return Traced(qxrtErrorMemoryOverflow, __LINE__);
  }
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(march);
  if (params == nullptr) return Traced(qxrtErrorIllegalMARCH, __LINE__);
  const uint32_t* g = params->words;
  const qxrt_layout_info_t *grid = nullptr, *pool = nullptr, *halving = nullptr;
  int32_t status = Blocks(&grid, g[8], __LINE__);
  if (status == qxrtSuccess) status = Blocks(&pool, g[6], __LINE__);
  if (status == qxrtSuccess) status = Blocks(&halving, g[14], __LINE__);
  if (status != qxrtSuccess) return status;
  // Each of these words is used as a divisor below, directly or times 8, so a zero is refused
  // before anything is appended.
  if (g[5] == 0 || g[7] == 0 || g[9] == 0 || g[10] == 0 || g[11] == 0 || g[15] == 0) {
    return Traced(qxrtErrorIllegalMARCH, __LINE__);
  }
  const int64_t blk_h = grid->block_h, blk_w = grid->block_w, blk_c = grid->block_c;
  const int64_t gh_blk = pool->block_h, gw_blk = pool->block_w, gc_blk = pool->block_c;
  const int64_t sh_blk = halving->block_h, sw_blk = halving->block_w, sc_blk = halving->block_c;
  const int64_t hs = level.valid.h, ca = level.aligned.c, wa = level.aligned.w, c_valid = level.valid.c;
  const int64_t pc = output.valid.c, hao = output.aligned.h, wao = output.aligned.w, aco = output.aligned.c;
  const int64_t one_row = int64_t{1} << s.u;
  const uint64_t second = uint64_t{g[9]} * 8;  // bytes of a range unit of the input and output buffers
  int32_t first_failure = qxrtSuccess;
  int failure_line = 0;
  // Keeps only the first failure and its line. The loop carries on after it, so cycles and the
  // output offset still advance, and the status is returned once at the end.
  auto take = [&](int32_t result, int line) {
    if (result != qxrtSuccess && first_failure == qxrtSuccess) {
      first_failure = result;
      failure_line = line;
    }
  };
  for (uint32_t j = 0; j < tile_count; ++j) {
    const int64_t tj = tiles[j];
    // The last tile takes the remainder when the grid is not a multiple of the tile height: 28
    // rows in tiles of 24 leave 4. A remainder of 0 means a full last tile.
    const int64_t nj = j + 1 == tile_count && s.gh % s.nt != 0 ? s.gh % s.nt : s.nt;
    // 1. Input rows.
    const int64_t first = DownTo(std::min(hs - 1, tj >> s.u), blk_h);
    // Rounded up so that the lower neighbour of the tile's last sample is loaded, and held at the
    // level's last row. For tj = 100, a step of 64, 24 rows and 6 fraction bits, (23 * 64 + 100) /
    // 64 = 24.56 gives row 25. With blocks of 2 rows the load then covers rows 0 to 25, 26 in all.
    const int64_t last = std::min(hs - 1, CeilDiv(s.sh * (nj - 1) + tj, one_row));
    const int64_t loaded = blk_h * FloorDiv(last, blk_h) - first + 2;
    // 2. Load.
    const int64_t bin = s.f * loaded * ca;
    const uint32_t origin[2] = {0, 0};
    // Whole block rows before the tile are skipped by `first * wa * ca`, and the blocks left of
    // the box inside a block row by `c0 * blk_h * blk_c`. Both are exact only because `first` and
    // `c0` are rounded down to block boundaries.
    const int64_t ddr = static_cast<int64_t>(level.offset) + s.c0 * blk_h * blk_c + first * wa * ca;
    take(qxrtInternalV31EmitLoad(
             buffer, static_cast<uint64_t>(bin) / second, origin, static_cast<uint64_t>(loaded / blk_h),
             static_cast<uint64_t>(s.f / blk_w), static_cast<uint64_t>(ca / blk_c), static_cast<uint64_t>(wa / blk_w),
             static_cast<uint64_t>(ca / blk_c), g[10], static_cast<uint64_t>(ddr / g[5]), input_register, march),
         __LINE__);
    *cycles += static_cast<uint64_t>(bin / 16);
    const int64_t gi = CeilDiv(bin, g[11]);
    // The upper area starts after the planned low area or this tile's actual input, whichever is
    // larger, so the resize does not write over the rows it is reading.
    const int64_t p0 = std::max<int64_t>(gi, s.a / g[7]);
    const uint64_t upper = static_cast<uint64_t>(p0) * g[9];  // the second SRAM position's low half
    // 3. DSU resize onto the tile's rows of the grid. The grid's rows are as wide as the pooling
    // buffer's (GWg columns), so that the copy below, which moves whole blocks of that buffer,
    // reads inside the grid.
    const int64_t grid_bytes = s.gwg * UpTo(nj, blk_h) * s.pca;
    // Keeps 8 fraction bits and the lowest bit of the row number, which is the position inside a
    // pair of rows. With blocks of 2 rows that is the offset from the first loaded row: tj = 1636
    // with 6 fraction bits is row 25.5625, the load starts at row 24, and the masked value 400 is
    // 1.5625 rows.
    const uint32_t row_start = static_cast<uint32_t>((To8Bits(tj, s.u) & 0x1FF) << 8);
    // Reads the loaded rows at position 0 and writes the grid at the upper position. The extents
    // are the true row and column counts, while the strides describe the padded buffers.
    take(qxrtInternalGenDsuResizeV31(buffer, 0, upper, static_cast<uint64_t>(FloorDiv(s.c1 - s.c0, blk_w) + 1),
                                     static_cast<uint64_t>(ca / blk_c), static_cast<uint64_t>(s.gwg / blk_w),
                                     static_cast<uint64_t>(ca / blk_c), static_cast<uint64_t>(bin) / second,
                                     static_cast<uint64_t>(last - first + 1), static_cast<uint64_t>(s.c1 - s.c0 + 1),
                                     static_cast<uint64_t>(c_valid), static_cast<uint64_t>(grid_bytes) / second,
                                     static_cast<uint64_t>(nj), static_cast<uint64_t>(s.gw), static_cast<uint64_t>(pc),
                                     row_start, s.x16, s.sh16, s.sw16, 0, 0, padding_mode == 3 ? 1 : 0, 0, 0),
         __LINE__);
    *cycles += static_cast<uint64_t>(nj * s.gw);
    // 4. Copy into the pooling buffer at position 0. The change of layout writes whole blocks of
    // the pooling buffer's layout (the transform unit refuses a part of a block), so its extents
    // are the tile's rows, the grid's columns and the channels rounded up to that layout's block.
    const uint32_t read_at[2] = {static_cast<uint32_t>(upper), 0};
    // Moves the grid from the upper area to position 0, over the loaded rows. It must follow the
    // resize, and it frees the upper area for the first halving's output.
    take(qxrtInternalV31EmitCopy(buffer, static_cast<uint64_t>(grid_bytes) / g[10],
                                 static_cast<uint64_t>(s.gwg * s.gha * aco) / g[10], origin, read_at,
                                 static_cast<uint64_t>(UpTo(nj, gh_blk)), static_cast<uint64_t>(s.gwg),
                                 static_cast<uint64_t>(UpTo(pc, gc_blk)), static_cast<uint64_t>(s.gwg / gw_blk),
                                 static_cast<uint64_t>(aco / gc_blk), static_cast<uint64_t>(s.gwg / blk_w),
                                 static_cast<uint64_t>(s.pca / blk_c), g[8]),
         __LINE__);
    *cycles += static_cast<uint64_t>(nj * s.gw);
    // 5. Halving passes, alternating between position 0 and the upper position.
    int64_t rows = nj, columns = s.gw;
    // The buffer's dimensions are tracked apart from the valid rows and columns, because strides
    // and ranges follow the padded size. The first pass reads a buffer sized for the whole grid,
    // even in a short last tile.
    int64_t cr = s.gwg, rr = s.gha;
    const uint64_t unit_bytes = uint64_t{g[15]} * 8;
    for (int32_t pass = 1; pass <= s.k; ++pass) {
      // The planner keeps the tile's rows and the grid's columns multiples of 2^k, so both forms
      // halve exactly: 24 rows become 12 and then 6.
      const int64_t out_rows = pass == 1 ? CeilDiv(rows, 2) : rows / 2;
      const int64_t out_columns = pass == 1 ? CeilDiv(columns, 2) : columns / 2;
      const bool final_pass = pass == s.k;
      // The last pass writes with the output's own aligned size, so that the store can move the
      // blocks with the strides the ROI's slot uses.
      const int64_t rw = final_pass ? hao : UpTo(out_rows, sh_blk);
      const int64_t cw = final_pass ? wao : UpTo(out_columns, sw_blk);
      QxrtV31DsuBlock written, read;
      // Odd passes read position 0 and write the upper area, even passes the reverse. The store
      // below picks its source by the same parity, so the two must change together.
      const bool odd = pass % 2 == 1;
      written.range = odd ? upper : 0;
      read.range = odd ? 0 : upper;
      written.unit = static_cast<uint64_t>(aco * cw * rw) / unit_bytes;
      read.unit = static_cast<uint64_t>(aco * cr * rr) / unit_bytes;
      written.extents[0] = static_cast<uint64_t>(out_rows);
      written.extents[1] = static_cast<uint64_t>(out_columns);
      written.extents[2] = static_cast<uint64_t>(pc);
      read.extents[0] = static_cast<uint64_t>(rows);
      read.extents[1] = static_cast<uint64_t>(columns);
      read.extents[2] = static_cast<uint64_t>(pc);
      // Strides count blocks: neighbouring columns are one block apart, the next channel group is
      // a full row of column blocks away, and the next block row lies after all channel groups.
      written.strides[0] = static_cast<uint64_t>((aco / sc_blk) * (cw / sw_blk));
      written.strides[1] = 1;
      written.strides[2] = static_cast<uint64_t>(cw / sw_blk);
      read.strides[0] = static_cast<uint64_t>((aco / sc_blk) * (cr / sw_blk));
      read.strides[1] = 1;
      read.strides[2] = static_cast<uint64_t>(cr / sw_blk);
      take(qxrtInternalGenDsuHalvingV31(buffer, written, read, pool_method == 1), __LINE__);
      *cycles += static_cast<uint64_t>(out_rows * out_columns);
      rows = out_rows, columns = out_columns, cr = cw, rr = rw;
    }
    // 6. Store of the tile's pooled rows into the ROI's slot. The SRAM side holds the tile's rows,
    // rounded up to the pooling buffer's blocks, as the DDR side does: the whole slot's height
    // would move more SRAM bytes than DDR bytes whenever the ROI takes more than one tile, which
    // the store unit refuses.
    const int64_t tile_rows = CeilDiv(nj >> s.k, gh_blk) * gh_blk;
    const int64_t bt = tile_rows * wao * aco;
    // With no passes the copied grid itself is the result, at position 0. Otherwise the last pass
    // left it at position 0 for an even count and in the upper area for an odd one.
    const uint64_t at = s.k % 2 == 0 ? 0 : upper;
    const int64_t e = wao / gw_blk, f = aco / gc_blk;
    int64_t m = bt / g[5], o = 1, t = 1;
    constexpr int64_t kPiece = 0x800000;
    // A transfer above 8 MiB is described as repeated pieces. It is split by rows when a row fits
    // the limit, otherwise by rows and channels. For example, 16 MiB in 64 rows becomes 64 pieces
    // of 256 KiB.
    if (bt > kPiece && tile_rows != 0 && bt / tile_rows <= kPiece) {
      m = (bt / g[5]) / tile_rows, o = tile_rows, t = 1;
    } else if (bt > kPiece && tile_rows != 0 && aco != 0 && bt / tile_rows > kPiece &&
               bt / (tile_rows * aco) <= kPiece) {
      m = (bt / g[5]) / (tile_rows * aco), o = aco, t = tile_rows;
    }
    take(qxrtInternalV31EmitStore(
             buffer, static_cast<uint64_t>(bt) / (uint64_t{g[7]} * 8), at, 0, *output_offset / g[5], output_register,
             static_cast<uint64_t>(e), static_cast<uint64_t>(f), static_cast<uint64_t>(tile_rows / gh_blk),
             static_cast<uint64_t>(e), static_cast<uint64_t>(f * e), static_cast<uint64_t>(m), static_cast<uint64_t>(o),
             static_cast<uint64_t>(t), static_cast<uint64_t>(m), static_cast<uint64_t>(o * m), march),
         __LINE__);
    *cycles += static_cast<uint64_t>(bt / 16);
    *output_offset += static_cast<uint64_t>(bt);
  }
  if (first_failure != qxrtSuccess) Traced(first_failure, failure_line);
  return first_failure;
}

// Plans the ROI, lists its tiles and emits them into the slot at `slot_offset`. The strides are
// read from the operator's per-level arrays, which is why the level index is bounded before any
// use.
int32_t qxrtInternalGenRoiAlignOneRoiV31(qxrt_vector_t* buffer, const qxrt_decorated_roi_t& roi, const uint8_t* params,
                                         uint32_t level_index, const QxrtLevelFeature& level, uint32_t input_register,
                                         const QxrtLevelFeature& output, uint32_t output_register, uint64_t slot_offset,
                                         uint32_t march, uint64_t* cycles) {
  if (buffer == nullptr || params == nullptr || cycles == nullptr || level_index >= 5) {
    return Traced(qxrtErrorMemoryOverflow, __LINE__);
  }
  const QxrtV31HardwareParams* geometry = qxrtInternalGetV31HardwareParams(march);
  if (geometry == nullptr) return Traced(qxrtErrorIllegalMARCH, __LINE__);
  const int32_t padding_mode = RdI32(params + p::kPaddingMode);
  const auto beyond = [](const qxrt_nhwc_t& d) {
    return d.h < 1 || d.w < 1 || d.c < 1 || d.h > kMaxExtent || d.w > kMaxExtent || d.c > kMaxExtent;
  };
  // The planner checks the valid sizes and the output's aligned channels; the other aligned sizes
  // go into strides and offsets and are checked here. Nothing has been appended yet, so giving up
  // cuts nothing away.
  if (beyond(level.aligned) || beyond(output.aligned)) return GiveUp(buffer, buffer->count);
  QxrtRoiSizeRecord size;
  int32_t status = qxrt_calculate_roiresize_input_and_output_size(
      buffer, roi.left, roi.top, roi.right, roi.bottom, RdI32(params + p::kMaxNumPooling),
      RdI32(params + p::kNumPooling), RdI32(params + p::kFeatureStrideH + 4 * level_index),
      RdI32(params + p::kFeatureStrideW + 4 * level_index), padding_mode, level.valid.h, level.valid.w, output.valid.h,
      output.valid.w, output.valid.c, output.aligned.c, buffer->count, geometry->words[2], &size, march);
  if (status != qxrtSuccess) return status;
  // The tile list: each tile's first row position.
  const int64_t nt = size.nt >= size.gh ? size.gh : size.nt;
  size.nt = nt;
  const int64_t count = CeilDiv(size.gh, nt);
  std::vector<int64_t> tiles(static_cast<size_t>(count));
  // Positions are computed from the top corner for each tile rather than carried over. With top =
  // 100, 24 rows per tile and a step of 64, the tiles start at 100 and 1636.
  for (int64_t j = 0; j < count; ++j) tiles[static_cast<size_t>(j)] = int64_t{roi.top} + j * nt * size.sh;
  uint64_t offset = slot_offset;
  return qxrtInternalGenRoiAlignTilesV31(buffer, RdI32(params + p::kPoolMethod), input_register, level, output,
                                         static_cast<uint32_t>(count), tiles.data(), size, padding_mode, &offset,
                                         output_register, cycles, march);
}

namespace {

QxrtLevelFeature LevelOf(const FeatureInfo& info) {
  QxrtLevelFeature f;
  auto dims = [](const uint32_t* d) {
    return qxrt_nhwc_t{static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
                       static_cast<int32_t>(d[3])};
  };
  f.valid = dims(info.valid_dims);
  f.aligned = dims(info.aligned_dims);
  f.layout = info.layout;
  f.offset = info.region_offset;
  return f;
}

// The device address of the block that holds `info`'s region for run instance `ri`.
int32_t RegionBase(uint64_t* base, const FeatureInfo& info, uint64_t feature, const QxrtRunInstance& ri, uint32_t ri_id,
                   bool inputs_too) {
  *base = 0;
  // An output's address is found by its index among the model's output handles, so the feature
  // must be in that list; otherwise the handle is reported as invalid.
  if (info.region_type == 2) {
    uint32_t n = 0;
    const uint64_t* outputs = nullptr;
    int32_t status = qxrtGetOutputFeatureNumber(&n, ri.model_handle);
    if (status == qxrtSuccess && n != 0) status = qxrtGetOutputFeatureHandles(&outputs, ri.model_handle);
    if (status != qxrtSuccess) return Traced(status, __LINE__);
    for (uint32_t j = 0; j < n; ++j) {
      if (outputs[j] == feature) return qxrtInternalGetRiOutputAddress(base, j, ri_id);
    }
    return Traced(qxrtErrorInvalidFeatureHandle, __LINE__);
  }
  if (info.region_type == 3) {
    *base = ri.intermediate_region;
    return qxrtSuccess;
  }
  // Input regions are accepted only when the caller asks for them; otherwise they end as an
  // illegal region type. The bound table is searched up to 16 entries, passing over empty ones.
  if (inputs_too && info.region_type == 1) {
    uint32_t n = 0;
    int32_t status = qxrtGetInputFeatureNumber(&n, ri.model_handle);
    if (status != qxrtSuccess) return Traced(status, __LINE__);
    for (uint32_t i = 0; i < n && i < 16 && ri.input_infos != nullptr; ++i) {
      if (ri.input_infos[i] != nullptr && ri.input_infos[i][0].feature_handle == feature) {
        *base = ri.input_infos[i][0].feature_ptr;
        return qxrtSuccess;
      }
    }
    return qxrtSuccess;
  }
  return Traced(qxrtErrorIllegalRegionType, __LINE__);
}

}  // namespace

// A feature handle carries its index in the low 22 bits. Setting those bits gives the model's
// handle, and the index then selects a record in the table found through the model record's byte
// offset. The caller receives a copy.
int32_t qxrtInternalGetFeatureInfoFromHandle(FeatureInfo* info, uint64_t feature) {
  if (info == nullptr) return qxrtErrorMemoryOverflow;
  const uint8_t* record = nullptr;
  const int32_t status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (status != qxrtSuccess) return status;
  if (record == nullptr) return qxrtErrorMemoryOverflow;
  std::memcpy(
      info,
      record + RdI32(record + offsetof(ModelRecord, feature_info_offset)) + (feature & 0x3fffff) * sizeof(FeatureInfo),
      sizeof(FeatureInfo));
  return qxrtSuccess;
}

// Generates the code for this level's ROIs and records progress in each ROI's status: 0 is
// waiting, 2 asks for a zeroed slot and becomes 1, 3 has device code, and 4 is left to the CPU. A
// 42 for one ROI does not stop the others; any other generator failure ends the call before the
// stream is finished and before `scratch` and `cycles` are written.
int32_t qxrtInternalGRIGenInst(qxrt_vector_t* buffer, uint32_t* scratch, uint64_t level_feature,
                               uint32_t input_register, uint32_t level, uint64_t output_feature,
                               uint32_t output_register, qxrt_decorated_roi_t* rois, uint32_t roi_count,
                               const uint8_t* params, uint32_t ri_id, uint32_t march, uint64_t* cycles) {
  if (buffer == nullptr || scratch == nullptr || cycles == nullptr || params == nullptr ||
      (roi_count != 0 && rois == nullptr)) {
    return Traced(qxrtErrorMemoryOverflow, __LINE__);
  }
  // 1. The level and the output.
  FeatureInfo level_info{}, output_info{};
  int32_t status = qxrtInternalGetFeatureInfoFromHandle(&level_info, level_feature);
  if (status == qxrtSuccess) status = qxrtInternalGetFeatureInfoFromHandle(&output_info, output_feature);
  if (status != qxrtSuccess) return Traced(status, __LINE__);
  if (output_info.layout > 530) return Traced(qxrtErrorIllegalLayout, __LINE__);
  const QxrtLevelFeature lf = LevelOf(level_info), of = LevelOf(output_info);
  // The bytes of one ROI's output, taken from the aligned sizes without the first dimension.
  // Widening the first factor keeps the product in 64 bits.
  const uint64_t slot =
      uint64_t{output_info.aligned_dims[1]} * output_info.aligned_dims[2] * output_info.aligned_dims[3];
  // 2. The run instance and the output's block.
  QxrtRunInstance* ri = nullptr;
  status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (ri == nullptr) return Traced(qxrtErrorMemoryOverflow, __LINE__);
  uint64_t output_base = 0;
  // Inputs are excluded, so the output must lie in an output or intermediate region. The base is
  // needed for the slots that are zeroed directly, while generated code addresses the output
  // through its register and offset.
  status = RegionBase(&output_base, output_info, output_feature, *ri, ri_id, false);
  if (status != qxrtSuccess) return status;
  const bool hw = params[p::kHwRoiFormat] != 0;
  const int32_t padding_mode = RdI32(params + p::kPaddingMode);
  const bool first_generation = march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A;
  const bool second_generation = march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
  const qxrt_nhwc_t level_valid = lf.valid, level_aligned = lf.aligned;
  const qxrt_nhwc_t out_valid = of.valid, out_aligned = of.aligned;
  uint64_t total = 0;
  int32_t remembered = qxrtSuccess;
  bool to_cpu = false;
  // 3. The ROIs of the level, in list order.
  for (uint32_t i = 0; i < roi_count; ++i) {
    qxrt_decorated_roi_t& roi = rois[i];
    if (roi.level != static_cast<int32_t>(level)) continue;
    // The slot follows the ROI's place in the whole list, not its place among this level's ROIs,
    // so calls for different levels fill separate slots of the same output.
    const uint64_t slot_offset = of.offset + uint64_t{i} * slot;
    if (roi.status == 2) {
      void* view = nullptr;
      const uint64_t device = output_base + slot_offset;
      status = qxrtInternalMapTnxMemoryToCpu(&view, slot, 0, 2, device);
      if (status != qxrtSuccess) return Traced(status, __LINE__);
      if (view == nullptr) return Traced(qxrtErrorMemoryOverflow, __LINE__);
      std::memset(view, 0, static_cast<size_t>(slot));
      // The zeros are written through the mapped view and then copied to the device address. A
      // failed copy is remembered and returned at the end, so the remaining ROIs are still
      // generated.
      status = qxrtInternalCopyToDevice(device, view, static_cast<uint32_t>(slot));
      if (status != qxrtSuccess && remembered == qxrtSuccess) remembered = status;
      roi.status = 1;
      continue;
    }
    if (roi.status != 0) continue;
    // Taken before any generator runs, so that a 42 can remove exactly this ROI's instructions and
    // keep those of the ROIs before it.
    const uint32_t entry = buffer->count;
    uint64_t roi_cycles = 0;
    int32_t result = qxrtSuccess;
    if (first_generation) {
      const bool q7a = march == QXRT_MARCH_Q7A;
      // In the hardware format the `right` and `bottom` fields carry the box's width and height,
      // and no pooling parameters apply. The other format has four corners in quarter pixels and
      // also needs the strides and the pooling choice.
      if (hw) {
        result = qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(
            buffer, roi.left, roi.top, roi.right, roi.bottom, static_cast<int32_t>(ri_id), input_register,
            static_cast<uint32_t>(lf.offset), level_valid, level_aligned, lf.layout, output_register,
            static_cast<uint32_t>(slot_offset), out_valid, out_aligned, of.layout, q7a, &roi_cycles, padding_mode);
      } else {
        result = qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(
            buffer, roi.left, roi.top, roi.right, roi.bottom, RdI32(params + p::kMaxNumPooling),
            RdI32(params + p::kNumPooling), RdI32(params + p::kPoolMethod),
            RdI32(params + p::kFeatureStrideH + 4 * level), RdI32(params + p::kFeatureStrideW + 4 * level),
            padding_mode, static_cast<int32_t>(ri_id), input_register, static_cast<uint32_t>(lf.offset), level_valid,
            level_aligned, lf.layout, output_register, static_cast<uint32_t>(slot_offset), out_valid, out_aligned,
            of.layout, q7a, &roi_cycles);
      }
    } else if (second_generation) {
      if (hw) {
        result = qxrt_internal_genFPNResizeInstForOneRoiV31(buffer, roi.left, roi.top, roi.right, roi.bottom, lf,
                                                            input_register, of, output_register, slot_offset,
                                                            padding_mode, &roi_cycles, march);
      } else {
        result = qxrtInternalGenRoiAlignOneRoiV31(buffer, roi, params, level, lf, input_register, of, output_register,
                                                  slot_offset, march, &roi_cycles);
      }
    } else {
      return Traced(qxrtErrorIllegalMARCH, __LINE__);
    }
    // Cycles are added only here, so a ROI handed to the CPU adds nothing to the device estimate.
    if (result == qxrtSuccess) {
      total += roi_cycles;
      roi.status = 3;
      continue;
    }
    if (result == qxrtErrorInvalidRoi) {
      // Nothing of the ROI stays behind, also after a 42 of an instruction generator: the device
      // must not write the slot that the CPU computes.
      status = qxrtInternalVectorReserve(buffer, entry);
      if (status != qxrtSuccess) return Traced(status, __LINE__);
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalGRIGenInst", QXRT_SOURCE_TAG,
                               "RoiAlign jit-compile for roi[%u] [%d, %d, %d, %d] failed. cpu calculation may take "
                               "long time!\n",
                               i, roi.left, roi.top, roi.right, roi.bottom);
      std::fflush(GetStderrDetail());
      // The flag lets the loop go on with the remaining ROIs and still tell the caller afterwards
      // that CPU work is left.
      roi.status = 4;
      to_cpu = true;
      continue;
    }
    // The ROI is marked for the CPU, but unlike a 42 this status ends the whole call.
    if (result == qxrtErrorFunctionNotImplemented) roi.status = 4;
    return Traced(result, __LINE__);
  }
  // 4. The stream's end.
  if (first_generation) {
    // The stream is closed even when no ROI of the level produced code, and after ROIs were given
    // up, so the buffer ends properly when 42 is returned.
    status = qxrtInternalFinishQ7Q7AInst(buffer, march == QXRT_MARCH_Q7A);
  } else if (second_generation) {
    status = qxrtInternalV31FinishInst(buffer);
  } else {
    status = Traced(qxrtErrorIllegalMARCH, __LINE__);
  }
  if (status != qxrtSuccess && remembered == qxrtSuccess) remembered = status;
  // 5. Results.
  *scratch = 0;
  *cycles = total;
  // The 42 takes precedence over a remembered copy or finishing failure. `scratch` and `cycles`
  // are already set by then and describe the ROIs that did get device code.
  if (to_cpu) return Traced(qxrtErrorInvalidRoi, __LINE__);
  return remembered;
}

}  // namespace qxdk
