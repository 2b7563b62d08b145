// The second-generation image ROI resize: its checks, its tile-row search and the generation of
// the tiles with their column chunks.
#include "runtime/resize/image_roi_resize_v31.h"

#include <algorithm>
#include <cstdio>

#include "runtime/base/current_march.h"
#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/resize/v31_emission.h"

namespace qxdk {
namespace {

constexpr uint32_t kMaxStep = 262143;

// The message with the log-line prefix, then the three-line trace of `status`.
template <typename... Args>
int32_t Refuse(int32_t status, int line, const char* format, Args... args) {
  qxrtInternalWriteLogLine(1, GetStderrDetail(), line, "qxrt_internal_check_param_genImageRoiresizeInstV31",
                           QXRT_SOURCE_TAG, format, args...);
  std::fflush(GetStderrDetail());
  qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}

uint64_t Units(uint64_t bytes, const uint32_t* g) {
  const uint64_t granule = uint64_t{g[0]} * g[3] * g[1];
  return granule == 0 ? 0 : (bytes + granule - 1) / granule * g[0];
}

}  // namespace

int32_t qxrt_internal_check_param_genImageRoiresizeInstV31(uint32_t dest_h, uint32_t dest_w, const qxrt_roi_t& roi,
                                                           uint32_t source_width, uint32_t* step_h, uint32_t* step_w) {
  if (dest_h < 2 || dest_w < 2) {
    return Refuse(qxrtErrorInvalidResizerParam, __LINE__,
                  "resize output size can not be smaller than 2, but receive %ux%u\n", dest_h, dest_w);
  }
  const auto h = static_cast<uint32_t>(roi.dim[1]);
  const auto w = static_cast<uint32_t>(roi.dim[2]);
  // Unsigned 32-bit arithmetic: the products wrap as the hardware's step registers do.
  const uint32_t sh = ((h - 1) * 65536u + (dest_h - 1) / 2) / (dest_h - 1);
  const uint32_t sw = ((w - 1) * 65536u + (dest_w - 1) / 2) / (dest_w - 1);
  if (sh > kMaxStep || sw > kMaxStep) {
    return Refuse(
        qxrtErrorInvalidResizerParam, __LINE__,
        "resize h or resizer w scale is invalid, ROI height = %u, output height = %u, ROI width = %u, output "
        "width = %u. step = ((ROI height - 1) * 65536 + (output height - 1) / 2) / (output height - 1) = %u, "
        "step = ((ROI width - 1) * 65536 + (output width - 1) / 2) / (output width - 1) = %u. step must be in "
        "range [0, 262143], which means the scale factor should be greater than or equal to 0.25).\n",
        h, dest_h, w, dest_w, sh, sw);
  }
  if (roi.dim[1] < 2 || roi.dim[1] > 4096 || roi.dim[2] < 2 || roi.dim[2] > 4096) {
    qxrtInternalWriteLogLine(
        1, GetStderrDetail(), __LINE__, "qxrt_internal_check_param_genImageRoiresizeInstV31", QXRT_SOURCE_TAG,
        "resize ROI height , width and resize image width can not exceed 4096, but receive %ux%u\n", h, w);
    return Refuse(qxrtErrorInvalidRoi, __LINE__, "resize ROI size can not be smaller than 2, but receive %dx%d\n",
                  roi.dim[1], roi.dim[2]);
  }
  if (source_width > 4096) {
    return Refuse(qxrtErrorInvalidResizerParam, __LINE__, "resize image width can not exceed 4096, but receive %u\n",
                  source_width);
  }
  *step_h = sh;
  *step_w = sw;
  return qxrtSuccess;
}

uint32_t qxrtInternalSearchTileRowsV31(const QxrtTileSearch& search, uint64_t* input_units, uint32_t* candidates,
                                       uint32_t max_candidates, uint32_t* candidate_count) {
  const uint32_t* g = search.geometry;
  const uint64_t limit = g[3] == 0 ? 0 : g[4] / g[3];
  // The units of a candidate of n rows, and whether it fits.
  auto fits = [&](uint32_t n, uint64_t* units_in) {
    int64_t rows = (static_cast<int64_t>(n) - 1) * search.step_h + 0xFFFF;
    rows >>= 16;
    if (rows > search.span - 1) rows = search.span - 1;
    const int64_t in_rows = (rows + 4 + 1) / 2 * 2;
    const uint64_t in = Units(static_cast<uint64_t>(in_rows < 0 ? 0 : in_rows) * search.input_row_bytes, g);
    const uint64_t out = Units(uint64_t{(n + 1) / 2 * 2} * search.output_row_bytes, g);
    *units_in = in;
    return in <= limit && out <= limit && uint64_t{g[2]} >= in + out;
  };
  uint32_t lo = 0;
  uint32_t hi = (search.dest_h + 1) / 2 * 2;
  uint32_t prev = 0;
  bool flag = true;
  bool after_fit = true;
  uint64_t last_fit_units = 0;
  uint64_t previous_fit_units = 0;
  uint32_t fitted = 0;
  uint32_t tried = 0;
  while (true) {
    if (lo >= hi) flag = false;
    const uint32_t n = after_fit ? (lo + hi + 1) >> 1 : (((lo + hi) >> 1) + 1) / 2 * 2;
    if (candidates != nullptr && tried < max_candidates) candidates[tried] = n;
    ++tried;
    uint64_t units = 0;
    bool go_on;
    if (fits(n, &units)) {
      prev = lo;
      lo = n;
      previous_fit_units = last_fit_units;
      last_fit_units = units;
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
    // A search that can no longer move ends: the candidates repeat.
    if (!go_on || tried > 256) break;
  }
  if (candidate_count != nullptr) *candidate_count = tried;
  if (input_units != nullptr) *input_units = fitted >= 2 ? previous_fit_units : g[0];
  return prev / 2 * 2;
}

namespace {

constexpr int64_t kOne = 65536;           // one pixel in 16.16
constexpr int64_t kFarLeft = -0x2000000;  // -512.0: the lowest position a start field holds
constexpr uint32_t kFarLeftWord = 0xFE000000u;
constexpr uint32_t kBeyondWord = 0x1FFFFFFu;  // a start past the source: the border sample

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }
int64_t DownTo(int64_t v, int64_t m) { return FloorDiv(v, m) * m; }
int64_t UpTo(int64_t v, int64_t m) { return CeilDiv(v, m) * m; }

// The first failure of a sequence and its line; the sequence goes on.
struct FirstFailure {
  int32_t status = qxrtSuccess;
  int line = 0;
  void Take(int32_t s, int at) {
    if (s == qxrtSuccess || status != qxrtSuccess) return;
    status = s;
    line = at;
  }
};

// Appends the word of a complete record; the failed append's status (nothing written), else the
// encoder's status kept in `failure`.
int32_t AppendEncoded(qxrt_vector_t* buffer, const QxrtV31Operands& record, FirstFailure* failure, int line) {
  void* slot = nullptr;
  const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
  if (appended != qxrtSuccess) return appended;
  uint64_t word = 0;
  failure->Take(qxrtInternalV31EncodeWord(&word, record), line);
  *static_cast<uint64_t*>(slot) = word;
  return qxrtSuccess;
}

// Adds `granules` 256-byte blocks to the high half of an SRAM range and carries whole banks into
// the low half.
uint64_t Advance(uint64_t range, uint64_t granules, const uint32_t* g) {
  uint64_t low = range & 0xFFFFFFFFu;
  uint64_t high = (range >> 32) + granules;
  if (g[1] != 0) {
    low += uint64_t{g[0]} * (high / g[1]);
    high %= g[1];
  }
  return high << 32 | (low & 0xFFFFFFFFu);
}

uint32_t Word(int64_t start) { return static_cast<uint32_t>(start); }

// One DSU part of a chunk: its destination rows and columns and where it starts.
struct Part {
  uint64_t rows;
  uint64_t columns;
  uint32_t row_start;
  uint32_t column_start;
  uint32_t row_step;
  uint32_t column_step;
  uint64_t input_unit;
  uint64_t input_rows;
  uint64_t input_columns;
  uint64_t output_unit;
  uint64_t output_granules;  // added to the chunk's output range
};

}  // namespace

int32_t qxrtInternalGenImageRoiResizeTileV31(qxrt_vector_t* buffer, uint64_t* cycles, const QxrtRoiResizeTileV31& t) {
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(t.march);
  if (params == nullptr || t.granule == 0 || t.chunk_width == 0) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  const uint32_t* g = params->words;
  const int64_t d = t.granule;
  const uint64_t c = t.channels;
  FirstFailure failure;
  // 1. The load of the tile's source rows: the Y plane (or the feature map), then the UV plane.
  if (t.has_input) {
    const int64_t rows = t.end_row - t.first_row;
    QxrtV31Operands repeat, range, size, sram_size, sram_stride, ddr_size, ddr_stride, load, check;
    qxrtInternalV31SetRepeat(&repeat, 5);
    qxrtInternalV31SetTensorRange(&range, 5, 0, 0, t.input_range >> 32, t.input_range & 0xFFFFFFFFu);
    qxrtInternalV31SetTensorSize(&size, 5, 0, static_cast<uint64_t>(rows - 1), t.loaded_width - 1, c - 1);
    qxrtInternalV31SetSramSize(&sram_size, 5, g[0] - 1, 0, t.row_pairs - 1, t.loaded_granules - 1);
    qxrtInternalV31SetSramStride(&sram_stride, 5, 0, t.loaded_granules);
    // A single source row (the last one, with nearest padding below the source) is loaded as the
    // pair that holds it.
    qxrtInternalV31SetDdrSize(&ddr_size, 5, t.loaded_width / 2 - 1, 0,
                              static_cast<uint64_t>(std::max<int64_t>(rows / 2, 1) - 1));
    qxrtInternalV31SetDdrStride(&ddr_stride, 5, 0, t.source_stride / 16);
    const int64_t even_row = DownTo(t.first_row, 2);
    const uint64_t offset =
        static_cast<uint64_t>((t.first_column + even_row * t.source_stride) * (t.kind == 0 ? 3 : 1)) / 16;
    const uint64_t mode = t.kind == 1 && t.channels == 3 ? 2 : 3;
    qxrtInternalV31SetLoad(&load, 0, 5, static_cast<uint64_t>(t.first_row & 1), mode, offset, 3);
    qxrtInternalV31SetCheck(&check, 0, 1, 0, 0);
    for (const QxrtV31Operands* r : {&repeat, &range, &size, &sram_size, &sram_stride, &ddr_size, &ddr_stride, &load}) {
      const int32_t appended = AppendEncoded(buffer, *r, &failure, __LINE__);
      if (appended != qxrtSuccess) return appended;
    }
    // The UV plane's load: the chroma rows of the same pairs, from the UV register's plane.
    const uint64_t uv_offset = static_cast<uint64_t>(t.first_column + t.source_stride * FloorDiv(t.first_row, 2)) / 16;
    uint64_t uv_word = 0x965 | uint64_t{t.uv_register & 0xF} << 12 | uint64_t{1} << 45 | uint64_t{3} << 61;
    if (uv_offset > 0xFFFFFFFu || t.uv_register > 0xF) {
      QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
      failure.Take(qxrtErrorForDeveloper, __LINE__);
    } else {
      uv_word |= uv_offset << 16;
    }
    void* slot = nullptr;
    const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
    if (appended != qxrtSuccess) return appended;
    *static_cast<uint64_t*>(slot) = uv_word;
    const int32_t checked = AppendEncoded(buffer, check, &failure, __LINE__);
    if (checked != qxrtSuccess) return checked;
    *cycles += uint64_t{t.row_pairs} * t.loaded_granules * 16;
  }
  // 2. to 4. The column chunks.
  const uint64_t go = t.output_width / t.granule;
  const uint64_t cg_full = t.chunk_width / t.granule;
  const uint64_t chunks = cg_full == 0 ? 0 : (go + cg_full - 1) / cg_full;
  const int64_t an = t.end_row == t.first_row ? 1 : t.end_row - t.first_row;
  const uint64_t gw = t.loaded_granules;
  const uint64_t rows = t.rows;
  // Top rows: those whose positions do not reach -512.0, an even count.
  uint64_t top = 0;
  if (t.row_position < kFarLeft && t.step_h != 0) {
    const int64_t m = std::min(t.last_row_position, kFarLeft);
    top = static_cast<uint64_t>((m + t.step_h - t.row_position) / t.step_h + 1) & ~uint64_t{1};
    top = std::min(top, rows);
  }
  const uint64_t remaining = rows - top;
  const int64_t main_position = t.row_position + int64_t{t.step_h} * static_cast<int64_t>(top);
  const int64_t main_relative = main_position - t.first_row * kOne;
  uint32_t main_row_start = Word(main_relative);
  if (main_relative < kFarLeft) main_row_start = kFarLeftWord;
  if (main_position >= int64_t{t.source_height} * kOne) main_row_start = kBeyondWord;
  const uint64_t output_base = uint64_t{t.granule} * t.input_granules;  // (D x granules, 0)
  const uint32_t pad0 = (t.pad_y - 128) & 0xFF;
  const uint32_t pad1 = (t.pad_u - 128) & 0xFF;
  const uint32_t border = t.pad_mode == 1 ? 1 : 0;
  int64_t chunk_position = int64_t{t.x0} * kOne;
  uint64_t chunk_offset = 0;
  for (uint64_t k = 0; k < chunks; ++k) {
    const bool last = k + 1 == chunks;
    const uint64_t columns = last && t.dest_w % t.chunk_width != 0 ? t.dest_w % t.chunk_width : t.chunk_width;
    const uint64_t cg = last && go % cg_full != 0 ? go % cg_full : cg_full;
    // Where the chunk starts in the loaded block: inside the source the block is advanced by the
    // whole granules before the chunk and the start is the rest; past the source the block's last
    // granule is read from its border; left of the source the position stays as it is.
    int64_t chunk_first = t.first_column;
    uint64_t advance = 0;
    int64_t column_start = chunk_position;
    bool beyond = false;
    if (chunk_position > 0 && chunk_position < int64_t{t.source_width} * kOne) {
      const int64_t skipped = std::max<int64_t>(0, FloorDiv(FloorDiv(chunk_position, kOne) - t.first_column, d));
      advance = static_cast<uint64_t>(skipped);
      chunk_first = t.first_column + skipped * d;
      column_start = chunk_position - chunk_first * kOne;
    } else if (chunk_position >= int64_t{t.source_width} * kOne) {
      advance = t.loaded_width == 0 ? 0 : (t.loaded_width - 1) / t.granule;
      chunk_first = t.first_column + static_cast<int64_t>(advance) * d;
      column_start = kBeyondWord;
      beyond = true;
    }
    const uint64_t input_range = Advance(t.input_range, advance, g);
    const uint64_t output_range = output_base;
    const int64_t input_span = t.end_column - chunk_first;
    const uint64_t input_columns = input_span <= 0 ? 1 : static_cast<uint64_t>(input_span);
    uint64_t main_input_columns = input_columns;
    if (beyond) main_input_columns = input_columns % t.granule == 0 ? t.granule : input_columns % t.granule;
    // Left columns: those whose positions do not reach -512.0, whole granules.
    uint64_t left = 0;
    if (chunk_position < kFarLeft) {
      const uint64_t count =
          t.step_w == 0 ? columns : static_cast<uint64_t>((kFarLeft - chunk_position) / t.step_w + 1);
      left = std::min<uint64_t>(static_cast<uint64_t>(UpTo(static_cast<int64_t>(count), d)), columns);
    }
    const uint64_t right = columns - left;
    const uint32_t right_start =
        beyond ? kBeyondWord : Word(column_start + int64_t{t.step_w} * static_cast<int64_t>(left));
    const uint64_t left_granules = g[0] == 0 ? 0 : left / g[0];
    const uint64_t in_block = gw == 0 ? 1 : gw;
    const uint64_t half_rows = (gw * (an + 1)) >> 1;
    const uint64_t pair_rows = gw * ((an + 1) >> 1);
    const uint64_t top_pairs = top / 2;
    const uint64_t remaining_pairs = (remaining + 1) / 2;
    const Part parts[4] = {
        // corner: top rows x left columns, all padding
        {top, left, kFarLeftWord, kFarLeftWord, 0, 0, in_block, 1, 1, cg * top_pairs, 0},
        // top: top rows x right columns
        {top, right, kFarLeftWord, right_start, 0, t.step_w, in_block, 1, input_columns, cg * top_pairs - left_granules,
         left_granules},
        // left: remaining rows x left columns
        {remaining, left, main_row_start, kFarLeftWord, t.step_h, 0, gw * (an + 1) < 2 ? 1 : half_rows,
         static_cast<uint64_t>(an), 1, cg * remaining_pairs, top_pairs * cg},
        // main: remaining rows x right columns
        {remaining, right, main_row_start, right_start, t.step_h, t.step_w, pair_rows == 0 ? 1 : pair_rows,
         static_cast<uint64_t>(an), main_input_columns, cg * remaining_pairs - left_granules,
         top_pairs * cg + left_granules},
    };
    for (const Part& p : parts) {
      if (p.rows == 0 || p.columns == 0) continue;
      failure.Take(qxrtInternalGenDsuResizeV31(buffer, input_range, Advance(output_range, p.output_granules, g), gw, 1,
                                               cg, 1, p.input_unit, p.input_rows, p.input_columns, c, p.output_unit,
                                               p.rows, p.columns, c, p.row_start, p.column_start, p.row_step,
                                               p.column_step, 1, t.bit32_flag, border, pad0, pad1),
                   __LINE__);
      *cycles += p.rows * p.columns;
    }
    // 3. The store of the chunk into the output rows of the tile.
    const uint64_t out_pairs = (rows + 1) / 2;
    failure.Take(
        qxrtInternalV31EmitStore(buffer, 0, output_range, 0, (t.output_offset + t.row_offset + chunk_offset) / 16, 1,
                                 cg, 1, out_pairs, cg, cg, cg * t.store_unit, out_pairs, 1,
                                 uint64_t{t.pitch_granules} * t.store_unit, 0, t.march),
        __LINE__);
    *cycles += out_pairs * cg * 16;
    // 4. With keep ratio the chunk's output is cleared for the next one.
    if (t.keep_ratio != 0 && g[1] != 0) {
      const uint64_t bytes = (uint64_t{t.row_pairs} * cg + g[1] - 1) / g[1] * g[1];
      failure.Take(qxrtInternalGenSramClearV31(buffer, output_range, 0, static_cast<uint32_t>(bytes)), __LINE__);
      *cycles += bytes / 16;
    }
    chunk_offset += uint64_t{t.granule} * 8 * cg;
    chunk_position += static_cast<int64_t>(columns) * t.step_w;
  }
  return failure.status;
}

int32_t qxrt_process_genImageRoiresizeInstV31(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t dest_h, uint32_t dest_w,
                                              uint32_t output_pitch, uint32_t source_height, qxrt_roi_t roi,
                                              uint32_t source_width, uint32_t source_stride, uint32_t kind,
                                              uint32_t uv_register, uint64_t output_offset, uint32_t pad_mode,
                                              uint32_t three_channel, uint32_t pad_y, uint32_t pad_u,
                                              uint32_t bit32_flag, uint32_t keep_ratio) {
  if (buffer == nullptr || cycles == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  *cycles = 0;
  uint32_t step_h = 0;
  uint32_t step_w = 0;
  int32_t status =
      qxrt_internal_check_param_genImageRoiresizeInstV31(dest_h, dest_w, roi, source_width, &step_h, &step_w);
  if (status != qxrtSuccess) return status;
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const QxrtV31HardwareParams* params = qxrtInternalGetV31HardwareParams(march);
  if (params == nullptr || params->words[13] == 0 || params->words[5] == 0) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalMARCH);
    return qxrtErrorIllegalMARCH;
  }
  const uint32_t* g = params->words;
  const int64_t d = g[13];
  const int64_t y0 = roi.coord[1];
  const int64_t x0 = roi.coord[2];
  const int64_t h = source_height;
  const int64_t w = source_width;
  // Geometry, in source pixels.
  const int64_t kLimit = 0x7FFFFFFF;
  const int64_t row0 = y0 * kOne;
  const int64_t yl = std::min(CeilDiv(int64_t{dest_h - 1} * step_h + row0, kOne), kLimit);
  const int64_t xl = std::min(CeilDiv(int64_t{dest_w - 1} * step_w + x0 * kOne, kOne), kLimit);
  const int64_t rs = DownTo(y0, 2);
  const int64_t re = UpTo(yl + 1, 2);
  const int64_t span =
      std::min(UpTo(h, 2), std::max<int64_t>(re, 0)) - std::min(DownTo(h, 2), std::max<int64_t>(rs, 0));
  const int64_t cl = std::min(DownTo(w, 16), std::max<int64_t>(DownTo(x0, 16), 0));
  const int64_t gl =
      std::max<int64_t>(0, CeilDiv(std::min(UpTo(w, 16), std::max<int64_t>(UpTo(xl + 1, 16), 0)) - cl, d));
  const uint64_t input_row_bytes = static_cast<uint64_t>(d * gl * 4);
  const uint64_t wo = static_cast<uint64_t>(UpTo(dest_w, d));
  const uint64_t go = wo / static_cast<uint64_t>(d);
  const uint64_t per_chunk = 4096 / static_cast<uint64_t>(d);
  const uint64_t n_c = (go + per_chunk - 1) / per_chunk;
  const uint64_t chunk_granules = (go + n_c - 1) / n_c;
  // Tile rows under the SRAM budget.
  QxrtTileSearch search{{g[0], g[1], g[2], g[3], g[4]}, step_h, span, input_row_bytes, 4 * wo, dest_h};
  uint64_t input_units = 0;
  const uint32_t tile_rows = qxrtInternalSearchTileRowsV31(search, &input_units, nullptr, 0, nullptr);
  if (tile_rows == 0) {
    // A finer column split would not help: the search works on the whole input and output rows.
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrt_process_genImageRoiresizeInstV31", QXRT_SOURCE_TAG,
                             "resize ROI %dx%d@(%dx%d) from image %ux%u(%u) code gen failed!\n", roi.dim[1], roi.dim[2],
                             roi.coord[1], roi.coord[2], source_height, source_width, source_stride);
    std::fflush(GetStderrDetail());
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  // The column window of every tile. With nearest padding at least one granule of the source is
  // loaded, on either side.
  int64_t end_column = std::min(w, std::max<int64_t>(xl + 1, 0));
  int64_t first_column = cl;
  if (pad_mode == 1) {
    end_column = std::max<int64_t>(std::min(w, xl + 1), std::min<int64_t>(w, 1));
    first_column = std::min(cl, std::max<int64_t>(DownTo(w - 1, 16), 0));
  }
  const int64_t loaded_width = std::max<int64_t>(0, DownTo(end_column - first_column + 15, 16));
  const int64_t loaded_granules = CeilDiv(loaded_width, d);

  QxrtRoiResizeTileV31 tile;
  tile.march = march;
  tile.dest_w = dest_w;
  tile.pad_y = pad_y;
  tile.pad_u = pad_u;
  tile.bit32_flag = bit32_flag;
  tile.keep_ratio = keep_ratio;
  tile.step_h = step_h;
  tile.granule = static_cast<uint32_t>(d);
  tile.source_height = source_height;
  tile.first_column = first_column;
  tile.channels = three_channel != 0 ? 3 : 1;
  tile.chunk_width = static_cast<uint32_t>(chunk_granules * d);
  tile.output_width = static_cast<uint32_t>(wo);
  tile.source_width = source_width;
  tile.step_w = step_w;
  tile.end_column = end_column;
  tile.input_range = 0;
  tile.input_granules = static_cast<uint32_t>(input_units / static_cast<uint64_t>(d));
  tile.store_unit = g[0] * g[3] / g[5];
  tile.source_stride = source_stride;
  tile.kind = kind;
  tile.loaded_granules = static_cast<uint32_t>(loaded_granules);
  tile.uv_register = uv_register;
  tile.loaded_width = static_cast<uint32_t>(loaded_width);
  tile.output_offset = output_offset;
  tile.x0 = roi.coord[2];
  tile.pitch_granules = static_cast<uint32_t>(CeilDiv(output_pitch, d));
  tile.pad_mode = pad_mode;

  const uint32_t k_rows = std::min<uint32_t>(tile_rows, 4096);
  const uint32_t tiles = (dest_h + k_rows - 1) / k_rows;
  // The last chunk of the last tile has the largest output offset. A store's offset field holds 28
  // bits of 16-byte units: an output beyond it is refused before any tile is appended.
  const uint64_t chunks = (go + chunk_granules - 1) / chunk_granules;
  const uint64_t last_store = output_offset + uint64_t{tiles - 1} * k_rows * tile.pitch_granules * d * 4 +
                              (chunks - 1) * static_cast<uint64_t>(d) * 8 * chunk_granules;
  if (last_store / 16 > 0xFFFFFFFu) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrt_process_genImageRoiresizeInstV31", QXRT_SOURCE_TAG,
                             "resize ROI %dx%d@(%dx%d) from image %ux%u(%u) code gen failed!\n", roi.dim[1], roi.dim[2],
                             roi.coord[1], roi.coord[2], source_height, source_width, source_stride);
    std::fflush(GetStderrDetail());
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  int64_t position = row0;
  FirstFailure failure;
  for (uint32_t j = 0; j < tiles; ++j) {
    const uint32_t n = j + 1 == tiles && dest_h % k_rows != 0 ? dest_h % k_rows : k_rows;
    // 1. The tile's last row position must stay a 32-bit 16.16 value.
    const int64_t last = position + int64_t{step_h} * (n - 1);
    if (position < INT32_MIN || position > INT32_MAX || last < INT32_MIN || last > INT32_MAX) {
      failure.Take(qxrtErrorNumericOverflow, __LINE__);
      break;
    }
    // 2. The source rows, in whole pairs.
    int64_t first = DownTo(FloorDiv(position, kOne), 2);
    first = std::clamp<int64_t>(first, 0, pad_mode == 1 ? std::max<int64_t>(h - 1, 0) : h);
    int64_t end = UpTo(CeilDiv(last, kOne), 2) + 1;
    end = std::clamp<int64_t>(end, pad_mode == 1 ? std::min<int64_t>(1, h) : 0, h);
    // 3. The tile's groups.
    tile.row_position = position;
    tile.last_row_position = last;
    tile.rows = n;
    tile.first_row = first;
    tile.end_row = end;
    tile.row_pairs = static_cast<uint32_t>(std::max<int64_t>(0, (end - first + 1) / 2));
    tile.has_input = first != end && loaded_width != 0;
    const int32_t emitted = qxrtInternalGenImageRoiResizeTileV31(buffer, cycles, tile);
    failure.Take(emitted, __LINE__);
    if (emitted == qxrtErrorMemoryAllocationFail) break;  // the buffer cannot grow: nothing more fits
    // 4. With keep ratio the loaded rows are cleared for the next tile.
    if (keep_ratio != 0 && tile.has_input && g[1] != 0) {
      const uint64_t bytes = (uint64_t{tile.loaded_granules} * tile.row_pairs + g[1] - 1) / g[1] * g[1];
      failure.Take(qxrtInternalGenSramClearV31(buffer, tile.input_range, 0, static_cast<uint32_t>(bytes)), __LINE__);
      *cycles += bytes / 16;
    }
    // 5. The next tile's output rows.
    tile.row_offset += uint64_t{n} * tile.pitch_granules * static_cast<uint64_t>(d) * 4;
    position += int64_t{step_h} * n;
  }
  if (failure.status != qxrtSuccess)
    qxrtInternalReportError(static_cast<uint32_t>(failure.status), QXRT_SOURCE_TAG, failure.line);
  return failure.status;
}

}  // namespace qxdk
