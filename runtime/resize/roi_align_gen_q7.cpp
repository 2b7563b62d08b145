// The first generation's run-time instructions for one ROI of a RoiAlign level: the FPN resize of
// a hardware-format ROI and RoiAlign with its pooling passes, in row tiles over the whole width.
#include "runtime/resize/roi_align_gen_q7.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/q7_runtime_gen.h"
#include "runtime/resize/roi_align.h"

namespace qxdk {
namespace {

constexpr uint32_t kMaxLayoutId = 530;
// The names the log lines give.
constexpr char kFpnName[] = "qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A";
constexpr char kAlignName[] = "qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A";
constexpr uint32_t kBankBudget = 160;
// Pass counts beyond this would make a grid no SRAM tile can hold, and shifts beyond the type.
constexpr int32_t kMaxPoolingPasses = 15;
// The largest extent (rows, columns, channels) of a ROI's grid, output or level the generators take.
constexpr uint32_t kMaxExtent = 65535;
// The most output rows of one tile: the row count of a resize and a store's shape holds 2048.
constexpr uint32_t kMaxTileRows = 2048;

int32_t Traced(int32_t status, int line) {
  qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}
#define QXRT_RA_FAIL(status) Traced((status), __LINE__)

// The padding mode of the parameter block that repeats the map's border.
constexpr int32_t kBorderPadding = 3;

uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }
uint32_t CeilDiv(uint64_t v, uint64_t by) { return static_cast<uint32_t>((v + by - 1) / by); }
// Rounds up to a multiple of 8 towards plus infinity, for values that may be negative.
int64_t RoundUp8(int64_t v) { return ((v + 7) >> 3) << 3; }
// Truncating signed division with a zero divisor giving 0.
int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }
// A value with `bits` fraction bits in 8 fraction bits.
int64_t To8(int64_t v, int32_t bits) { return bits < 9 ? v * (int64_t{1} << (8 - bits)) : v >> (bits - 8); }

// The generation of one ROI: the buffer, its length at entry (every 42 cuts back to it) and the
// cycles of the groups appended so far.
class RoiGen {
 public:
  RoiGen(qxrt_vector_t* buffer, bool is_q7a)
      : buffer_(buffer), entry_(buffer != nullptr ? buffer->count : 0), is_q7a_(is_q7a) {}

  // The status of a step, with the buffer cut back to its entry length for a 42 (the ROI then
  // goes to the CPU and nothing of it may stay behind to run on the device).
  int32_t Finish(int32_t status) {
    if (status != qxrtErrorInvalidRoi || buffer_ == nullptr) return status;
    const int32_t cut = qxrtInternalVectorReserve(buffer_, entry_);
    return cut != qxrtSuccess ? cut : status;
  }
  // `cycles` is read after the group's call has written it.
  int32_t Add(int32_t status, const uint64_t& cycles) {
    if (status == qxrtSuccess) total_ += cycles;
    return status;
  }

  qxrt_vector_t* buffer() const { return buffer_; }
  bool is_q7a() const { return is_q7a_; }
  uint32_t blocks_per_slice() const { return Q7SliceHeight(is_q7a_); }
  uint32_t slice_bytes() const { return Q7SliceHeight(is_q7a_) * 32; }
  uint64_t total() const { return total_; }

 private:
  qxrt_vector_t* buffer_;
  uint32_t entry_;
  bool is_q7a_;
  uint64_t total_ = 0;
};

#define QXRT_RA_TRY(expr)             \
  do {                                \
    const int32_t s_ = (expr);        \
    if (s_ != qxrtSuccess) return s_; \
  } while (0)

// The level feature the ROI is read from.
struct Source {
  uint32_t reg;
  uint32_t offset;
  int32_t height;  // valid
  int32_t width;   // valid
  uint32_t wa;     // aligned width
  uint32_t ca;     // bytes per pixel
};

// The source columns of the ROI: the first loaded column (a multiple of 8), the loaded width, the
// column phase and the clip flags.
struct Span {
  int64_t xb = 0;
  int64_t width = 0;
  int64_t x_last = 0;
  int32_t phase = 0;
  bool clip_left = false;
  bool clip_right = false;
};

Span ColumnSpan(int64_t xb, int64_t x_last, int32_t width, int32_t phase) {
  Span s;
  s.xb = xb;
  if (xb >= width) {
    s.xb = width & ~7;
    s.clip_left = true;
  }
  s.x_last = x_last;
  if (x_last > width - 1) {
    s.x_last = width - 1;
    s.clip_right = true;
  }
  s.width = RoundUp8(s.x_last + 1) - s.xb;
  s.phase = s.clip_left ? 0x7ff : phase;
  return s;
}

int32_t EntirelyOutside(const char* function, int line) {
  qxrtLogAtLevel(1, 1, GetStdoutDetail(), line, function, QXRT_SOURCE_TAG,
                 "ROI is entirely outside the feature map.\n");
  return Traced(qxrtErrorInvalidRoi, line);
}

int32_t SramTooSmall(const char* function, int line) {
  qxrtLogAtLevel(1, 1, GetStdoutDetail(), line, function, QXRT_SOURCE_TAG,
                 "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n");
  return Traced(qxrtErrorInvalidRoi, line);
}

// The "Q7A" short-input test of the resize of `in_cols` source columns to `cols` output columns:
// true when the resizer takes it as it is; otherwise `*n` is the count of output columns whose
// source lies inside the input, and the resize must write n + 4 columns.
bool ShortInputHolds(uint32_t in_cols, uint32_t cols, uint32_t phase, uint32_t step_w8, uint32_t* n) {
  *n = (in_cols * 256 + step_w8 - 1 - phase) / step_w8;
  return *n >= cols || *n < cols - ((cols - 1) & 3) || std::min(*n, 3u) * step_w8 + phase <= 1791;
}

// The block `align` of the tile-height search for an output of `layout` with aligned width `w`.
uint32_t SearchAlign(uint32_t layout, uint32_t w) {
  if (layout == 14) return w % 16 == 0 ? 16 : 8;
  return w % 32 == 0 ? 32 : 16;
}

qxrt_q7_sram_loc_t Place(const RoiGen& gen, uint32_t slice, uint64_t position, uint32_t width) {
  const uint32_t bps = gen.blocks_per_slice();
  return qxrt_q7_sram_loc_t{slice, static_cast<uint32_t>(position % bps), 8, width,
                            static_cast<uint32_t>(position / bps)};
}

// A feature of `planes` planes of `pitch` blocks per row in SRAM.
qxrt_q7_feature_geom_t Shape(uint32_t planes, uint32_t pitch, uint32_t width, uint32_t height, uint32_t format) {
  return qxrt_q7_feature_geom_t{planes, planes * pitch, pitch, width, height, format};
}

// The resize output of one row tile, as the groups after it need it.
struct ResizeTarget {
  uint32_t width;  // the columns laid out per row (a multiple of the block width)
  uint32_t pitch;  // blocks per plane row
  // The width the SRAM is sized for: `width`, or more for a widened resize, whose columns past
  // `width` run into the next row (the rows reserve one more for the last).
  uint32_t sram_width;
  uint32_t planes;  // channel blocks
  uint32_t format;
  uint32_t cols;          // the columns the tile produces
  uint32_t bytes;         // bytes per pixel
  bool widened = false;   // the "Q7A" short-input case: n + 4 columns, cut back after
  uint32_t widened_cols;  // n + 4
};

// What a row tile leaves behind: the input slices and the resize output place.
struct TilePlaces {
  uint32_t s_in;
  qxrt_q7_sram_loc_t out;
};

// The load of one row tile's source rows and the resize groups over the whole width.
int32_t LoadAndResize(RoiGen* gen, const Source& src, const Span& span, int64_t first_row, int64_t last_row,
                      uint32_t rows, int32_t step_h8, int32_t step_w8, int32_t y_frac, int32_t mode, uint32_t in_banks,
                      const ResizeTarget& target, TilePlaces* places) {
  qxrt_vector_t* buffer = gen->buffer();
  const bool is_q7a = gen->is_q7a();
  const uint32_t span_w = static_cast<uint32_t>(span.width);
  const uint32_t in_rows = static_cast<uint32_t>(last_row - first_row + 1);
  const uint32_t in_bytes = in_rows * span_w * src.ca;
  const uint32_t s_in = std::max(CeilDiv(in_bytes, gen->slice_bytes()), in_banks / 8);
  const uint32_t s_out =
      CeilDiv(uint64_t{rows + (span.clip_right ? 1u : 0u)} * target.sram_width * target.bytes, gen->slice_bytes());
  const bool whole_rows = span_w == src.wa;
  uint64_t c = 0;
  QXRT_RA_TRY(
      gen->Add(qxrt_internal_genLoadInst(
                   buffer, &c,
                   src.offset + static_cast<uint32_t>(first_row) * src.ca * src.wa + static_cast<uint32_t>(span.xb) * 4,
                   src.reg, in_bytes, whole_rows ? 0 : span_w * 4, qxrt_q7_sram_loc_t{0, 0, 8, s_in, 0},
                   whole_rows ? 0 : src.wa * 4, -1, is_q7a),
               c));
  // A ROI clipped at the right edge is written one output row further on.
  const uint64_t out_base = span.clip_right ? uint64_t{target.sram_width} * target.bytes / 32 : 0;
  const qxrt_q7_sram_loc_t in_loc{0, 0, 8, s_in, 0};
  const qxrt_q7_sram_loc_t out_loc = Place(*gen, 2 * s_in, out_base, s_out);
  const uint32_t in_cols = static_cast<uint32_t>(std::max<int64_t>(span.x_last - span.xb + 1, 1));
  const qxrt_q7_feature_geom_t in_shape = Shape(src.ca / 4, span_w / 8, in_cols, in_rows, 14);
  const qxrt_q7_feature_geom_t tile_shape = Shape(target.planes, target.pitch, target.cols, rows, target.format);
  qxrt_q7_feature_geom_t out_shape = tile_shape;
  if (target.widened) out_shape.width = target.widened_cols;
  const uint32_t sw = static_cast<uint32_t>(step_w8);
  QXRT_RA_TRY(gen->Add(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, sw, y_frac, span.phase, mode, in_loc,
                                                      out_loc, in_shape, out_shape, -1, is_q7a ? 1 : 0),
                       c));
  if (is_q7a && s_out > 1) {
    qxrt_q7_sram_loc_t narrow = out_loc;
    narrow.slice_width = 1;
    qxrt_q7_feature_geom_t small = out_shape;
    small.width = 8;
    small.height = 1;
    QXRT_RA_TRY(gen->Add(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, sw, y_frac, span.phase, mode, in_loc,
                                                        narrow, in_shape, small, -1, 1),
                         c));
  }
  if (target.widened) {
    QXRT_RA_TRY(gen->Add(qxrt_internal_genFetchRoiInst(buffer, &c, target.cols, target.planes, -1, is_q7a, out_loc,
                                                       out_shape, tile_shape),
                         c));
  }
  places->s_in = s_in;
  places->out = out_loc;
  return qxrtSuccess;
}

int32_t Store(RoiGen* gen, uint32_t reg, uint32_t* offset, uint32_t bytes, const qxrt_q7_sram_loc_t& place) {
  uint64_t c = 0;
  QXRT_RA_TRY(
      gen->Add(qxrt_internal_genStoreInst(gen->buffer(), &c, *offset, reg, bytes, 0, place, 0, -1, gen->is_q7a()), c));
  *offset += bytes;
  return qxrtSuccess;
}

// The output geometry both generators share.
struct Output {
  const qxrt_layout_info_t* info;
  uint32_t layout;
  uint32_t aligned_w;
  uint32_t bytes;      // bytes per pixel
  uint32_t row_bytes;  // one output row of the ROI's slot
};

// The output of `rows` x `cols` samples, and the level it reads from. Shapes the groups cannot
// describe (pixels of no whole 4-byte channel group, empty or oversized extents) send the ROI to
// the CPU rather than into words that would read or write past the features.
int32_t OutputOf(Output* out, uint32_t layout, const qxrt_nhwc_t& aligned, const Source& src, int64_t rows,
                 int64_t cols) {
  QXRT_RA_TRY(qxrtInternalGetLayoutInfo(&out->info, layout));
  out->layout = layout;
  out->aligned_w = static_cast<uint32_t>(aligned.w);
  out->bytes = static_cast<uint32_t>(aligned.c);
  const bool level_ok = src.ca != 0 && src.ca % 4 == 0 && src.ca <= kMaxExtent && src.wa != 0 && src.wa <= kMaxExtent;
  const bool output_ok = aligned.w > 0 && aligned.w <= static_cast<int32_t>(kMaxExtent) && aligned.c > 0 &&
                         aligned.c <= static_cast<int32_t>(kMaxExtent) && out->bytes % out->info->block_c == 0 &&
                         out->bytes % 4 == 0;
  if (!level_ok || !output_ok || rows < 1 || cols < 1 || rows > kMaxExtent || cols > kMaxExtent) {
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  out->row_bytes = out->aligned_w * out->bytes;
  return qxrtSuccess;
}

// The SRAM width of a resize to `cols` columns laid out `block` wide, widened on "Q7A" when the
// short-input test fails for the first column tile.
void Widen(const RoiGen& gen, const Span& span, int32_t step_w8, uint32_t block, ResizeTarget* t) {
  if (!gen.is_q7a() || step_w8 == 0) return;
  const uint32_t in_cols = static_cast<uint32_t>(std::max<int64_t>(span.x_last - span.xb + 1, 1));
  uint32_t n = 0;
  if (ShortInputHolds(in_cols, t->cols, static_cast<uint32_t>(span.phase), static_cast<uint32_t>(step_w8), &n)) {
    return;
  }
  t->widened = true;
  t->widened_cols = n + 4;
  t->sram_width = std::max(RoundUp(n + 4, block), t->width);
}

int32_t FpnResize(RoiGen* gen, int32_t x0, int32_t y0, int32_t width, int32_t height, const Source& src,
                  qxrt_nhwc_t out_valid, qxrt_nhwc_t out_aligned, uint32_t out_layout, uint32_t out_reg,
                  uint32_t out_offset, int32_t align_mode) {
  if (x0 < 0 || y0 < 0) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, kFpnName, QXRT_SOURCE_TAG,
                   "Encounter negative start point (%d, %d, %d, %d), q7 jit failed!.\n", x0, y0, width, height);
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  if (out_layout > kMaxLayoutId) return QXRT_RA_FAIL(qxrtErrorIllegalLayout);
  if (int64_t{x0} >= int64_t{src.width} * 256 || int64_t{y0} >= int64_t{src.height} * 256) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, kFpnName, QXRT_SOURCE_TAG,
                   "Encounter exceeding start point (%.3f, %.3f), feature h/w=%d,%d, jit failed!.\n", x0 / 256.0,
                   y0 / 256.0, src.height, src.width);
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  const int64_t dest_h = out_valid.h;
  const int64_t dest_w = out_valid.w;
  Output out{};
  QXRT_RA_TRY(OutputOf(&out, out_layout, out_aligned, src, dest_h, dest_w));
  int64_t step_h = 0;
  int64_t step_w = 0;
  if (align_mode != 0) {
    step_h = Div(int64_t{height} * 256, dest_h * 256);
    step_w = Div(int64_t{width} * 256, dest_w * 256);
  } else {
    step_h = Div(int64_t{height} * 256 - 65536, dest_h * 256 - 256);
    step_w = Div(int64_t{width} * 256 - 65536, dest_w * 256 - 256);
  }
  const int64_t xb = (int64_t{x0} >> 11) * 8;
  const Span span =
      ColumnSpan(xb, ((dest_w - 1) * step_w + x0 + 255) >> 8, src.width, static_cast<int32_t>((x0 - xb * 256) & 0x7ff));
  if (span.width < 1) return EntirelyOutside(kFpnName, __LINE__);

  const uint32_t block = out.info->block_w;
  ResizeTarget target{};
  target.cols = static_cast<uint32_t>(dest_w);
  target.width = RoundUp(target.cols, block);
  target.planes = out.bytes / out.info->block_c;
  target.format = out_layout;
  target.bytes = out.bytes;
  target.sram_width = target.width;
  Widen(*gen, span, static_cast<int32_t>(step_w), block, &target);
  target.pitch = target.width / block;

  uint32_t in_banks = 0;
  uint32_t tile_rows = qxrtInternalQ7SearchTileRows(
      &in_banks, static_cast<uint32_t>(step_h), static_cast<uint32_t>(dest_h), target.sram_width,
      out_layout == 16 ? 1 : 0, SearchAlign(out_layout, out.aligned_w), 0, 8, static_cast<uint32_t>(src.height),
      static_cast<uint32_t>(span.width), src.ca, 0, span.clip_right ? 1 : 0, out.row_bytes, kBankBudget, 0);
  if (tile_rows == 0) return SramTooSmall(kFpnName, __LINE__);
  tile_rows = std::min(tile_rows, kMaxTileRows);

  const uint32_t tiles = CeilDiv(static_cast<uint64_t>(dest_h), tile_rows);
  std::vector<int64_t> starts(tiles);
  for (uint32_t k = 0; k < tiles; ++k) starts[k] = y0 + int64_t{k} * tile_rows * step_h;
  uint32_t offset = out_offset;
  for (uint32_t k = 0; k < tiles; ++k) {
    const uint32_t rows =
        k + 1 == tiles && dest_h % tile_rows != 0 ? static_cast<uint32_t>(dest_h % tile_rows) : tile_rows;
    const int64_t s = starts[k];
    const int64_t first = std::clamp<int64_t>(s >> 8, 0, src.height - 1);
    const int64_t last = std::clamp<int64_t>(((rows - 1) * step_h + s + 255) >> 8, first, src.height - 1);
    TilePlaces places{};
    QXRT_RA_TRY(LoadAndResize(gen, src, span, first, last, rows, static_cast<int32_t>(step_h),
                              static_cast<int32_t>(step_w), static_cast<int32_t>(s & 0xff), align_mode, in_banks,
                              target, &places));
    QXRT_RA_TRY(Store(gen, out_reg, &offset, rows * out.row_bytes, places.out));
  }
  return qxrtSuccess;
}

// Trunc(log2(stride)) + 2: the fraction bits of a quarter-pixel coordinate at that stride.
int32_t FractionBits(int32_t stride) {
  return static_cast<int32_t>(std::trunc(std::log2(static_cast<double>(stride)))) + 2;
}

int32_t ChoosePasses(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t stride_h, int32_t stride_w,
                     int32_t pooled_h, int32_t pooled_w, int32_t num_pooling, int32_t max_num_pooling) {
  if (num_pooling != -1) return num_pooling;
  const float h = static_cast<float>(bottom - top) / static_cast<float>(stride_h * 4) + 1.0f;
  const float w = static_cast<float>(right - left) / static_cast<float>(stride_w * 4) + 1.0f;
  const int32_t ph = RoundHalfAway(std::log2(h / static_cast<float>(pooled_h)));
  const int32_t pw = RoundHalfAway(std::log2(w / static_cast<float>(pooled_w)));
  const int32_t p = std::max({ph, pw, 0});
  return max_num_pooling >= 1 && max_num_pooling < p ? max_num_pooling : p;
}

struct PoolingPlan {
  uint32_t passes;
  uint32_t planes;      // c: channel blocks of NHCW_8W4C
  uint32_t w0;          // the intermediate width
  uint32_t w1;          // the width after the first pass, as laid out
  uint32_t out_block;   // the output layout's block width
  uint32_t out_layout;  // the format of the last pass
  uint32_t out_aligned_w;
  uint32_t out_row_bytes;
  uint32_t out_channel_blocks;  // channel blocks of the output layout
  uint32_t pool_flag;
};

// The p pooling passes of one row tile of `rows` intermediate rows, alternating between the resize
// output place and the start of the tile's input area. `*last` receives the place the last wrote.
int32_t PoolingPasses(RoiGen* gen, const PoolingPlan& plan, uint32_t rows, const TilePlaces& places,
                      qxrt_q7_sram_loc_t* last) {
  qxrt_q7_sram_loc_t from = places.out;
  from.slice_wrap = 0;
  qxrt_q7_sram_loc_t to{0, 0, 8, places.s_in, 0};
  qxrt_q7_feature_geom_t in = Shape(plan.planes, plan.w0 / 8, plan.w0, rows, 14);
  for (uint32_t pass = 1; pass <= plan.passes; ++pass) {
    qxrt_q7_feature_geom_t out{};
    out.planes = plan.planes;
    out.width = in.width / 2;
    out.height = in.height / 2;
    out.format = 14;
    if (pass == 1) {
      out.row_pitch = plan.w1 / plan.out_block;
      out.plane_pitch = plan.planes * out.row_pitch;
    } else {
      out.row_pitch = (in.width / 2) / plan.out_block;
      out.plane_pitch = plan.planes * in.row_pitch;
    }
    if (pass == plan.passes) {
      out.format = plan.out_layout;
      out.row_pitch = plan.out_aligned_w / plan.out_block;
      out.plane_pitch = plan.planes * out.row_pitch;
      if (plan.out_layout == 16) {
        // NHCW_16W16C is written in 64-row units over the slices its rows need, a row holding
        // one block of 16 channels per 16 columns.
        to.unit = 64;
        to.slice_width = CeilDiv(uint64_t{out.height} * plan.out_row_bytes, gen->slice_bytes());
        out.planes = plan.out_channel_blocks;
        out.plane_pitch = plan.out_channel_blocks * out.row_pitch;
      }
    }
    const QxrtQ7PoolingArgs args{from, 0, to, 0, in, out};
    uint64_t c = 0;
    QXRT_RA_TRY(gen->Add(gen->is_q7a() ? qxrt_internal_genQ7APoolingInst(gen->buffer(), plan.pool_flag, &c, args)
                                       : qxrtInternalGenQ7PoolingInst(gen->buffer(), plan.pool_flag, &c, args),
                         c));
    *last = to;
    std::swap(from, to);
    in = out;
  }
  return qxrtSuccess;
}

int32_t RoiAlign(RoiGen* gen, int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t max_num_pooling,
                 int32_t num_pooling, int32_t pool_method, int32_t stride_h, int32_t stride_w, int32_t align_mode,
                 const Source& src, qxrt_nhwc_t out_valid, qxrt_nhwc_t out_aligned, uint32_t out_layout,
                 uint32_t out_reg, uint32_t out_offset) {
  if (left < 0 || top < 0) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, kAlignName, QXRT_SOURCE_TAG,
                   "Encounter negative start point (%d, %d, %d, %d), q7 jit failed!.\n", left, top, right, bottom);
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  // Strides that are no positive power of two below 2^29 leave the box without a scale; such a
  // ROI goes to the CPU, which refuses it in its own checks.
  if (stride_h <= 0 || stride_w <= 0 || stride_h > (1 << 28) || stride_w > (1 << 28) || out_valid.h <= 0 ||
      out_valid.w <= 0) {
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  const int32_t pooled_h = out_valid.h;
  const int32_t pooled_w = out_valid.w;
  const int32_t p =
      ChoosePasses(left, top, right, bottom, stride_h, stride_w, pooled_h, pooled_w, num_pooling, max_num_pooling);
  if (out_layout > kMaxLayoutId) return QXRT_RA_FAIL(qxrtErrorIllegalLayout);
  // A pass count the grid cannot have (negative, or a grid beyond any SRAM tile) goes to the CPU.
  if (p < 0 || p > kMaxPoolingPasses) return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  const int32_t sh = FractionBits(stride_h);
  const int32_t sw = FractionBits(stride_w);
  if (int64_t{left} >= (int64_t{src.width} << sw) || int64_t{top} >= (int64_t{src.height} << sh)) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, kAlignName, QXRT_SOURCE_TAG,
                   "Encounter exceeding start point (%.3f, %.3f, %.3f, %.3f), feature h/w=%d,%d, jit failed!.\n",
                   left / std::ldexp(1.0, sw), top / std::ldexp(1.0, sh), right / std::ldexp(1.0, sw),
                   bottom / std::ldexp(1.0, sh), src.height, src.width);
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  const int64_t grid_h = int64_t{pooled_h} << p;
  const int64_t grid_w = int64_t{pooled_w} << p;
  Output out{};
  QXRT_RA_TRY(OutputOf(&out, out_layout, out_aligned, src, grid_h, grid_w));
  const int64_t one_h = int64_t{1} << sh;
  const int64_t one_w = int64_t{1} << sw;
  int64_t step_h = 0;
  int64_t step_w = 0;
  if (align_mode != 0) {
    step_h = Div((int64_t{bottom} - top + one_h) << sh, grid_h << sh);
    step_w = Div((int64_t{right} - left + one_w) << sw, grid_w << sw);
  } else {
    step_h = Div((int64_t{bottom} - top) << sh, (grid_h - 1) << sh);
    step_w = Div((int64_t{right} - left) << sw, (grid_w - 1) << sw);
  }
  // With the border padding the CPU weights a sample beyond the level's last row or column with
  // the row or column after it, where the resize repeats the last one: such a ROI goes to the CPU,
  // so that a segment's values do not depend on which of its ROIs were generated.
  if (align_mode == kBorderPadding && (int64_t{top} + (grid_h - 1) * step_h > (int64_t{src.height} - 1) << sh ||
                                       int64_t{left} + (grid_w - 1) * step_w > (int64_t{src.width} - 1) << sw)) {
    return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
  }
  const int32_t step_h8 = static_cast<int32_t>(To8(step_h, sh));
  const int32_t step_w8 = static_cast<int32_t>(To8(step_w, sw));
  const int64_t column = int64_t{left} >> sw;
  const Span span = ColumnSpan(column & ~int64_t{7}, (one_w + (grid_w - 1) * step_w + left - 1) >> sw, src.width,
                               static_cast<int32_t>(((column * 256) & 0x7ff) | (To8(left, sw) & 0xff)));
  if (span.width < 1) return EntirelyOutside(kAlignName, __LINE__);

  // With passes the resize writes an NHCW_8W4C intermediate; without, the output itself.
  ResizeTarget target{};
  target.cols = static_cast<uint32_t>(grid_w);
  target.bytes = out.bytes;
  uint32_t block = 8;
  if (p >= 1) {
    target.width = RoundUp(target.cols, 8);
    target.planes = out.bytes / 4;
    target.format = 14;
  } else {
    block = out.info->block_w;
    target.width = out.aligned_w;
    target.planes = out.bytes / out.info->block_c;
    target.format = out_layout;
  }
  target.sram_width = target.width;
  Widen(*gen, span, step_w8, block, &target);
  target.pitch = target.width / block;

  uint32_t in_banks = 0;
  uint32_t tile_rows = qxrtInternalQ7SearchTileRows(
      &in_banks, static_cast<uint32_t>(step_h), static_cast<uint32_t>(grid_h), target.sram_width,
      out_layout == 16 ? 1 : 0, SearchAlign(out_layout, out.aligned_w), 0, static_cast<uint32_t>(sh),
      static_cast<uint32_t>(src.height), static_cast<uint32_t>(span.width), src.ca, static_cast<uint32_t>(p),
      span.clip_right ? 1 : 0, out.row_bytes, kBankBudget, 0);
  tile_rows = std::min(tile_rows, kMaxTileRows) >> p << p;
  if (tile_rows == 0) return SramTooSmall(kAlignName, __LINE__);

  PoolingPlan plan{};
  plan.passes = static_cast<uint32_t>(p);
  plan.planes = out.bytes / 4;
  plan.w0 = target.width;
  plan.w1 = p == 1 ? out.aligned_w : RoundUp(plan.w0 / 2, 8);
  plan.out_block = out.info->block_w;
  plan.out_layout = out_layout;
  plan.out_aligned_w = out.aligned_w;
  plan.out_row_bytes = out.row_bytes;
  plan.out_channel_blocks = out.bytes / out.info->block_c;
  plan.pool_flag = pool_method == 0 ? 1 : 0;

  const uint32_t tiles = CeilDiv(static_cast<uint64_t>(grid_h), tile_rows);
  std::vector<int64_t> starts(tiles);
  for (uint32_t k = 0; k < tiles; ++k) starts[k] = top + int64_t{k} * tile_rows * step_h;
  uint32_t offset = out_offset;
  for (uint32_t k = 0; k < tiles; ++k) {
    const uint32_t rows =
        k + 1 == tiles && grid_h % tile_rows != 0 ? static_cast<uint32_t>(grid_h % tile_rows) : tile_rows;
    const int64_t s = starts[k];
    const int64_t first = std::clamp<int64_t>(s >> sh, 0, src.height - 1);
    const int64_t last = std::clamp<int64_t>(((rows - 1) * step_h + s + one_h - 1) >> sh, first, src.height - 1);
    TilePlaces places{};
    QXRT_RA_TRY(LoadAndResize(gen, src, span, first, last, rows, step_h8, step_w8,
                              static_cast<int32_t>(To8(s, sh) & 0xff), align_mode, in_banks, target, &places));
    qxrt_q7_sram_loc_t result = places.out;
    if (p >= 1) {
      const uint32_t need = ((rows / 2) * (plan.w1 / plan.out_block) * plan.planes + 1023) / 1024;
      if (need > places.s_in) {
        qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, kAlignName, QXRT_SOURCE_TAG,
                       "Pooling for roialign output is too big to fit in TNX SRAM. Switch roialign to CPU mode.\n");
        return QXRT_RA_FAIL(qxrtErrorInvalidRoi);
      }
      QXRT_RA_TRY(PoolingPasses(gen, plan, rows, places, &result));
    }
    QXRT_RA_TRY(Store(gen, out_reg, &offset, (rows >> p) * out.row_bytes, result));
  }
  return qxrtSuccess;
}

}  // namespace

int32_t qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(qxrt_vector_t* buffer, int32_t x0, int32_t y0, int32_t width,
                                                    int32_t height, int32_t /*ri_id*/, uint32_t in_reg,
                                                    uint32_t in_offset, qxrt_nhwc_t in_valid, qxrt_nhwc_t in_aligned,
                                                    uint32_t /*in_layout*/, uint32_t out_reg, uint32_t out_offset,
                                                    qxrt_nhwc_t out_valid, qxrt_nhwc_t out_aligned, uint32_t out_layout,
                                                    bool is_q7a, uint64_t* cycles, int32_t align_mode) {
  if (cycles != nullptr) *cycles = 0;
  RoiGen gen(buffer, is_q7a);
  const Source src{in_reg,
                   in_offset,
                   in_valid.h,
                   in_valid.w,
                   static_cast<uint32_t>(in_aligned.w),
                   static_cast<uint32_t>(in_aligned.c)};
  const int32_t status = gen.Finish(
      FpnResize(&gen, x0, y0, width, height, src, out_valid, out_aligned, out_layout, out_reg, out_offset, align_mode));
  if (status == qxrtSuccess && cycles != nullptr) *cycles = gen.total();
  return status;
}

int32_t qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(qxrt_vector_t* buffer, int32_t left, int32_t top, int32_t right,
                                                    int32_t bottom, int32_t max_num_pooling, int32_t num_pooling,
                                                    int32_t pool_method, int32_t stride_h, int32_t stride_w,
                                                    int32_t align_mode, int32_t /*ri_id*/, uint32_t in_reg,
                                                    uint32_t in_offset, qxrt_nhwc_t in_valid, qxrt_nhwc_t in_aligned,
                                                    uint32_t /*in_layout*/, uint32_t out_reg, uint32_t out_offset,
                                                    qxrt_nhwc_t out_valid, qxrt_nhwc_t out_aligned, uint32_t out_layout,
                                                    bool is_q7a, uint64_t* cycles) {
  if (cycles != nullptr) *cycles = 0;
  RoiGen gen(buffer, is_q7a);
  const Source src{in_reg,
                   in_offset,
                   in_valid.h,
                   in_valid.w,
                   static_cast<uint32_t>(in_aligned.w),
                   static_cast<uint32_t>(in_aligned.c)};
  const int32_t status =
      gen.Finish(RoiAlign(&gen, left, top, right, bottom, max_num_pooling, num_pooling, pool_method, stride_h, stride_w,
                          align_mode, src, out_valid, out_aligned, out_layout, out_reg, out_offset));
  if (status == qxrtSuccess && cycles != nullptr) *cycles = gen.total();
  return status;
}

}  // namespace qxdk
