// The second generation's FPN resize of one hardware-format ROI: steps and loaded columns, the
// search of the tile rows that fit the SRAM budget, and per tile a load, a DSU resize, a copy into
// the output layout and a store.
#include "runtime/resize/fpn_resize_v31.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/v31_emission.h"

namespace qxdk {
namespace {

using level_math::CeilDiv;
using level_math::DownTo;
using level_math::FloorDiv;
using level_math::UpTo;

constexpr int64_t kOne = 65536;
constexpr uint32_t kStartMask = 0x3FFFFFF;
constexpr uint32_t kBeyondStart = 0x1FFFFFF;  // a start past the feature: its border sample
constexpr int64_t kMaxStep = int64_t{1} << 24;

// Everything the tiles of one ROI share.
struct FpnPlan {
  const uint32_t* g = nullptr;
  int64_t blk_h = 0, blk_w = 0, blk_c = 0;
  int64_t hs = 0, ca = 0, wa = 0, c_valid = 0;
  int64_t ho = 0, wo = 0, pc = 0, wao = 0, aco = 0;
  int64_t woa = 0, pca = 0, wod = 0, pc8 = 0, d = 0;
  // The DSU result's columns and channels: whole blocks of the level's layout that also hold whole
  // blocks of the output's (WoD columns, PC8 channels), which the copy reads.
  int64_t grid_w = 0, grid_c = 0;
  int64_t granule = 0;  // G: bytes per granule
  int64_t unit = 0;     // U: bytes per range unit
  int64_t sh = 0, sw = 0;
  int64_t c0 = 0, last_column = 0, wl = 0;
  uint32_t column_start = 0;
  uint64_t previous_fit_units = 0;  // in(n') of the search
};

// Units of `bytes`: whole granules, index 0 units each.
int64_t Units(int64_t bytes, const FpnPlan& p) {
  return p.granule == 0 ? 0 : CeilDiv(std::max<int64_t>(bytes, 0), p.granule) * p.g[0];
}

int64_t InputUnits(int64_t n, const FpnPlan& p) {
  const int64_t rows = std::min(((n - 1) * p.sh + 0xFFFF) >> 16, p.hs - 1);
  return Units(UpTo(rows + 4, p.blk_h) * p.ca * p.wl, p);
}

// The tile rows by the bisection over the candidates: the value lo had before the last fitting
// candidate, rounded down to the block height.
int64_t SearchTileRows(FpnPlan& p) {
  const int64_t limit = p.g[3] == 0 ? 0 : p.g[4] / p.g[3];
  const int64_t budget = p.g[2];
  const int64_t d12 = p.g[12] == 0 ? 1 : p.g[12];
  int64_t lo = 0, hi = UpTo(p.ho, p.blk_h), prev = 0;
  bool flag = true, after_fit = true;
  uint64_t last_fit = 0;
  uint32_t fitted = 0;
  for (uint32_t round = 0; round < 256; ++round) {
    if (lo >= hi) flag = false;
    const int64_t n = after_fit ? (lo + hi + 1) >> 1 : DownTo(((lo + hi) >> 1) + 1, 2);
    const int64_t in = InputUnits(n, p);
    const int64_t out = Units(CeilDiv(n, p.blk_h) * p.blk_h * std::max(p.ca, p.grid_c) * p.grid_w, p);
    const int64_t grid =
        Units(FloorDiv(p.woa + d12 - 1, d12) * UpTo(p.ca, 8) * p.blk_h * d12 * CeilDiv(lo, p.blk_h), p);
    bool go_on = false;
    if (in <= limit && out <= limit && budget >= out + std::max(in, grid)) {
      prev = lo;
      lo = n;
      p.previous_fit_units = fitted == 0 ? 0 : last_fit;
      last_fit = static_cast<uint64_t>(in);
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
    if (!go_on) break;
  }
  return DownTo(prev, p.blk_h);
}

// The groups of one tile of `rows` output rows starting at the 16.16 row `y`; the first failing
// group's status, reported with its line.
int32_t EmitTile(qxrt_vector_t* buffer, const FpnPlan& p, int64_t y, int64_t rows, uint32_t level_layout,
                 uint64_t level_offset, uint32_t input_register, uint32_t output_register, uint64_t store_offset,
                 int32_t padding_mode, uint64_t* cycles, uint32_t march) {
  const uint32_t* g = p.g;
  // 1. Rows.
  const int64_t r0 = (y >> 16) < p.hs ? (y >> 16) : p.hs - 1;
  const int64_t fl = DownTo(r0, p.blk_h);
  int64_t rl = (y + (rows - 1) * p.sh + 0xFFFF) >> 16;
  if (rl >= p.hs) rl = p.hs - 1;
  const int64_t lr = DownTo(rl, p.blk_h) + p.blk_h - fl;
  const int64_t bin = p.wl * lr * p.ca;
  // 2. SRAM plan: the DSU result above the input block and above what the search assumed.
  const int64_t gi = CeilDiv(bin, p.granule);
  const int64_t p0 = std::max<int64_t>(gi, static_cast<int64_t>(p.previous_fit_units) / g[0]);
  const int64_t bout = p.wod * p.pc8 * UpTo(rows, 2);
  const int64_t p1 = std::max(CeilDiv(bout, p.granule), p0);
  const uint64_t result_range = static_cast<uint64_t>(p1 * g[0]);
  const uint32_t origin[2] = {0, 0};
  // 3. Load.
  if (p.wl >= 1 && lr >= 1) {
    int64_t ddr = static_cast<int64_t>(level_offset);
    if (fl >= 0) ddr += fl * p.ca * p.wa;
    if (p.c0 >= 0) ddr += p.blk_h * p.blk_c * p.c0;
    const int32_t status = qxrtInternalV31EmitLoad(
        buffer, static_cast<uint64_t>(bin / p.unit), origin, static_cast<uint64_t>(lr / p.blk_h),
        static_cast<uint64_t>(p.wl / p.blk_w), static_cast<uint64_t>(p.ca / p.blk_c),
        static_cast<uint64_t>(p.wa / p.blk_w), static_cast<uint64_t>(p.ca / p.blk_c), static_cast<uint64_t>(p.unit),
        static_cast<uint64_t>(ddr / g[5]), input_register, march);
    if (status != qxrtSuccess) {
      qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, __LINE__);
      return status;
    }
    *cycles += static_cast<uint64_t>(bin / 16);
  }
  // 4. DSU resize, onto a grid of whole blocks of the output's layout (see below).
  const int64_t grid_rows = UpTo(UpTo(rows, 2), p.blk_h);
  const int64_t bd = grid_rows * p.grid_w * p.grid_c;
  uint32_t row_start = static_cast<uint32_t>((((r0 - fl) << 16) + (y & 0xFFFF))) & kStartMask;
  if ((y >> 16) >= p.hs) row_start = kBeyondStart;
  if (y < 0) row_start = static_cast<uint32_t>(y);
  const bool four_channel = level_layout == LAYOUT_NHCW_2H32W4C || level_layout == LAYOUT_NHCW_2H16W4C;
  int32_t status = qxrtInternalGenDsuResizeV31(
      buffer, 0, result_range, static_cast<uint64_t>(p.wl / p.blk_w), static_cast<uint64_t>(p.ca / p.blk_c),
      static_cast<uint64_t>(p.grid_w / p.blk_w), static_cast<uint64_t>(p.grid_c / p.blk_c),
      static_cast<uint64_t>(bin / p.unit), static_cast<uint64_t>(rl - fl + 1),
      static_cast<uint64_t>(p.last_column - p.c0 + 1), static_cast<uint64_t>(p.c_valid),
      static_cast<uint64_t>(bd / p.unit), static_cast<uint64_t>(rows), static_cast<uint64_t>(p.wo),
      static_cast<uint64_t>(p.pc), row_start, p.column_start, static_cast<uint32_t>(p.sh), static_cast<uint32_t>(p.sw),
      four_channel ? 1 : 0, 0, padding_mode == 3 ? 1 : 0, 0, 0);
  if (status != qxrtSuccess) {
    qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, __LINE__);
    return status;
  }
  *cycles += static_cast<uint64_t>(rows * p.wo);
  // 5. Copy into the output layout. The change of layout writes whole blocks of the output's
  // layout (2 rows, D columns, 8 channels; the transform unit refuses a part of a block), so its
  // extents are the tile's rows, the output's columns and channels rounded up to that block; the
  // DSU result is as wide as that, so that the copy reads inside it.
  const uint32_t read_at[2] = {static_cast<uint32_t>(result_range), 0};
  const int64_t groups8 = CeilDiv(p.pc, 8);
  status = qxrtInternalV31EmitCopy(buffer, static_cast<uint64_t>(bd / p.unit), static_cast<uint64_t>(bout / p.unit),
                                   origin, read_at, static_cast<uint64_t>(UpTo(rows, 2)), static_cast<uint64_t>(p.wod),
                                   static_cast<uint64_t>(p.pc8), static_cast<uint64_t>(p.wod / p.d),
                                   static_cast<uint64_t>(groups8), static_cast<uint64_t>(p.grid_w / p.blk_w),
                                   static_cast<uint64_t>(p.grid_c / p.blk_c), level_layout);
  if (status != qxrtSuccess) {
    qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, __LINE__);
    return status;
  }
  *cycles += static_cast<uint64_t>(rows * p.wo);
  // 6. Store into the ROI's slot.
  const int64_t columns = p.wod / p.d;
  const int64_t pieces = UpTo(rows, p.blk_h) / p.blk_h;
  const int64_t m = p.unit * columns / g[5];
  status = qxrtInternalV31EmitStore(
      buffer, static_cast<uint64_t>(bout / p.unit), 0, 0, store_offset / g[5], output_register,
      static_cast<uint64_t>(columns), static_cast<uint64_t>(groups8), static_cast<uint64_t>(pieces),
      static_cast<uint64_t>(columns), static_cast<uint64_t>(groups8 * columns), static_cast<uint64_t>(m),
      static_cast<uint64_t>(groups8), static_cast<uint64_t>(pieces), static_cast<uint64_t>(m),
      static_cast<uint64_t>(groups8 * p.unit * columns / g[5]), march);
  if (status != qxrtSuccess) {
    qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, __LINE__);
    return status;
  }
  *cycles += static_cast<uint64_t>(bout / 16);
  return qxrtSuccess;
}

// Gives the ROI up: the buffer back to its length at entry, and 42 (or the cut's failure).
int32_t LeaveToCpu(qxrt_vector_t* buffer, uint32_t entry_count) {
  const int32_t status = qxrtInternalVectorReserve(buffer, entry_count);
  if (status != qxrtSuccess) {
    qxrtInternalReportError(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, __LINE__);
    return status;
  }
  return qxrtErrorInvalidRoi;
}

}  // namespace

int32_t qxrt_internal_genFPNResizeInstForOneRoiV31(qxrt_vector_t* buffer, int32_t x, int32_t y, int32_t width,
                                                   int32_t height, const QxrtLevelFeature& level,
                                                   uint32_t input_register, const QxrtLevelFeature& output,
                                                   uint32_t output_register, uint64_t slot_offset, int32_t padding_mode,
                                                   uint64_t* cycles, uint32_t march) {
  if (buffer == nullptr || cycles == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const uint32_t entry_count = buffer->count;
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(march);
  if (params == nullptr || params->words[0] == 0 || params->words[3] == 0 || params->words[1] == 0 ||
      params->words[5] == 0 || params->words[12] == 0) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalMARCH);
    return qxrtErrorIllegalMARCH;
  }
  const qxrt_layout_info_t* blocks = nullptr;
  if (qxrtInternalGetLayoutInfo(&blocks, level.layout) != qxrtSuccess) return qxrtErrorIllegalLayout;
  FpnPlan p;
  p.g = params->words;
  p.blk_h = blocks->block_h, p.blk_w = blocks->block_w, p.blk_c = blocks->block_c;
  p.hs = level.valid.h, p.ca = level.aligned.c, p.wa = level.aligned.w, p.c_valid = level.valid.c;
  const int64_t ws = level.valid.w;
  p.ho = output.valid.h, p.wo = output.valid.w, p.pc = output.valid.c;
  p.wao = output.aligned.w, p.aco = output.aligned.c;
  p.d = p.g[12];
  p.woa = UpTo(p.wo, p.blk_w), p.pca = UpTo(p.pc, p.blk_c), p.wod = UpTo(p.wo, p.d), p.pc8 = UpTo(p.pc, 8);
  p.grid_w = UpTo(p.wod, p.blk_w), p.grid_c = UpTo(p.pc8, p.blk_c);
  p.granule = int64_t{p.g[0]} * p.g[3] * p.g[1];
  p.unit = int64_t{p.g[3]} * p.g[0];
  // An output without rows or columns has no step, and extents of more than 65536 the words cannot
  // hold: the CPU computes them.
  constexpr int64_t kMaxExtent = 65536;
  if (p.ho < 1 || p.wo < 1 || p.hs < 1 || ws < 1 || p.ho > kMaxExtent || p.wo > kMaxExtent || p.hs > kMaxExtent ||
      ws > kMaxExtent || p.ca < 1 || p.ca > kMaxExtent || p.wa > kMaxExtent || p.pc > kMaxExtent) {
    return LeaveToCpu(buffer, entry_count);
  }
  // 1. Steps, 16 fraction bits.
  p.sw = width / p.wo;
  p.sh = height / p.ho;
  // 2. Columns.
  bool beyond = false;
  p.c0 = FloorDiv(x >> 16, p.blk_w) * p.blk_w;
  if (p.c0 >= ws) {
    p.c0 = FloorDiv(ws - 1, p.blk_w) * p.blk_w;
    beyond = true;
  }
  p.last_column = std::min((int64_t{x} + (p.wo - 1) * p.sw + 0xFFFF) >> 16, ws - 1);
  p.wl = UpTo(p.last_column + 1, p.blk_w) - p.c0;
  p.column_start = static_cast<uint32_t>(int64_t{x} - p.c0 * kOne) & kStartMask;
  if (beyond) p.column_start = kBeyondStart;
  if (x < 0) p.column_start = static_cast<uint32_t>(x);
  // 3. Tile rows.
  const int64_t tile_rows = SearchTileRows(p);
  if (tile_rows == 0) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrt_internal_genFPNResizeInstForOneRoiV31", QXRT_SOURCE_TAG,
                   "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n");
    return LeaveToCpu(buffer, entry_count);
  }
  // 4. Tiles.
  const int64_t nt = tile_rows >= p.ho ? p.ho : tile_rows;
  const int64_t tiles = CeilDiv(p.ho, nt);
  uint64_t store_offset = slot_offset;
  for (int64_t j = 0; j < tiles; ++j) {
    const int64_t rows = j + 1 == tiles && p.ho % nt != 0 ? p.ho % nt : nt;
    if (std::llabs(p.sh) >= kMaxStep || std::llabs(p.sw) >= kMaxStep) {
      qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__,
                     "qxrt_process_gen_dsu_reorder_store_genFPNResizeInstForOneRoiV31", QXRT_SOURCE_TAG,
                     "RoiResize step absolute value too large.\n");
      return LeaveToCpu(buffer, entry_count);
    }
    const int32_t status = EmitTile(buffer, p, int64_t{y} + j * nt * p.sh, rows, level.layout, level.offset,
                                    input_register, output_register, store_offset, padding_mode, cycles, march);
    if (status != qxrtSuccess) return status;
    store_offset += static_cast<uint64_t>(rows * p.wao * p.aco);
  }
  return qxrtSuccess;
}

}  // namespace qxdk
