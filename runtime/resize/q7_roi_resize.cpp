// The first generation's ROI resize streams and the stream pieces of every resize stream.
#include "runtime/resize/q7_roi_resize.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/q7_runtime_gen.h"

namespace qxdk {
namespace {

// Builds the instruction words that resize one region of a feature map or an NV12 image on Q7 and
// Q7A, plus the fixed blocks and return word that other streams can use. Both generators cut the
// destination into row tiles sized by an SRAM search and column tiles of at most 64. For each row
// tile they load the source, resize the column tiles from last to first, reorder for layout 15 and
// store, moving an output offset along. Words go into the caller's growable buffer, and a failure
// partway leaves the words appended before it in place.
constexpr uint64_t kQ7FixedBlock[] = {
    0x0800000000000000, 0x18038000000001fc, 0x9002010001008000, 0x2020000000000000, 0x0800000000000000,
    0x18038010000001fc, 0x9002010001008000, 0x2020000000000000, 0x08000000081c0000, 0x181f80000e0001fc,
    0x9000000001008040, 0x2020000000000000, 0x08000000481c0000, 0x181f80000e0001fc, 0x9000000001008040,
    0x2020000000000000, 0x0800000088080000, 0x180b80000e0001fc, 0x9000000001008040, 0x2020000000000000,
};
constexpr uint64_t kQ7AFixedBlock[] = {
    0x0800000000000000, 0x18078000000001fc, 0x9002010001008000, 0x2020000000000000, 0x0800000000000000,
    0x18078010000001fc, 0x9002010001008000, 0x2020000000000000, 0x0800000002070000, 0x183f80000e0001fc,
    0x9000000001008040, 0x2020000000000000, 0x0800000012070000, 0x183f80000e0001fc, 0x9000000001008040,
    0x2020000000000000, 0x0800000022020000, 0x181780000e0001fc, 0x9000000001008040, 0x2020000000000000,
};
constexpr uint64_t kV31FixedBlock[] = {
    0x000000000000f003, 0x4000840000000013, 0x00007000f07ff023, 0x0000004000000033, 0x4000840000020053,
    0x0000000000000073, 0x0000000000000113, 0x0000000000003903, 0x0000000000008800, 0x000000000000f003,
    0x40005c0000020013, 0x00007016f07ff023, 0x000005c002017033, 0x4000840000000053, 0x0000000000000073,
    0x0000000000000113, 0x0000000000003903, 0x0000000000008800,
};

// Reports the trace and hands the status back, so that QXRT_RR_FAIL can stand in a return
// statement and record the line of the failing site rather than this one.
int32_t Traced(int32_t status, int line) {
  qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}
#define QXRT_RR_FAIL(status) Traced((status), __LINE__)
// Evaluates the expression once and returns its status from the enclosing function on failure. The
// do/while shell makes it a single statement, which the brace-less if in
// qxrtInternalFinishQ7Q7AInst depends on.
#define QXRT_RR_TRY(expr)             \
  do {                                \
    const int32_t s_ = (expr);        \
    if (s_ != qxrtSuccess) return s_; \
  } while (0)

// Copies the word into the slot the vector hands out, so the buffer must hold 8-byte elements. The
// callers check element_size before they get here.
int32_t AppendWord(qxrt_vector_t* buffer, uint64_t word) {
  void* slot = nullptr;
  const int32_t status = qxrtInternalVectorAppendOne(&slot, buffer);
  if (status != qxrtSuccess) return status;
  std::memcpy(slot, &word, sizeof(word));
  return qxrtSuccess;
}

// Truncating signed division with a zero divisor giving 0.
int32_t Step(int64_t span, int64_t scale, int64_t divisor) {
  // The product is formed in 64 bits before the division. A span of 639 to 224 rows at scale 256
  // gives 639 * 256 / 223 = 733, about 2.86 source rows per output row. The zero divisor arises
  // for a destination of one row or column.
  return divisor == 0 ? 0 : static_cast<int32_t>(span * scale / divisor);
}

uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }
uint32_t CeilDiv(uint64_t v, uint64_t by) { return static_cast<uint32_t>((v + by - 1) / by); }
// Rounds toward minus infinity, which matters for regions that start left of or above the image:
// -5 to a multiple of 16 gives -16, where plain division would give 0.
int64_t FloorTo(int64_t v, int64_t to) { return v >= 0 ? v / to * to : -((-v + to - 1) / to) * to; }

// The scale limits of a resize of (y_min .. y_max, x_min .. x_max) to dest_h x dest_w: 38 after
// its warning.
int32_t CheckScale(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max, uint32_t dest_w, uint32_t dest_h,
                   const char* function) {
  // A reversed range wraps to a huge unsigned distance, which the first limit turns away at
  // ordinary destination sizes. For 224 rows the distance may run from 1 to 223 * 185 = 41255. A
  // destination of one row passes only with a distance of 0.
  const uint32_t dy = static_cast<uint32_t>(y_max - y_min);
  const uint32_t dx = static_cast<uint32_t>(x_max - x_min);
  if ((dest_h - 1) * 185 < dy) {
    qxrtInternalResizeWarn(
        __LINE__, function, QXRT_SOURCE_TAG,
        "resize scale in H direction invalid. y_max = %d, y_min = %d, dst = %u,  (%d - %d) / (%u - 1) "
        "> 185\n",
        y_max, y_min, dest_h, y_max, y_min, dest_h);
    return qxrtErrorInvalidResizerParam;
  }
  if (dy * 256 < dest_h - 1) {
    qxrtInternalResizeWarn(
        __LINE__, function, QXRT_SOURCE_TAG,
        "resize scale in H direction invalid. y_max = %d, y_min = %d, dst = %u,  (%u - 1) / (%d - %d) "
        "> 256\n",
        y_max, y_min, dest_h, dest_h, y_max, y_min);
    return qxrtErrorInvalidResizerParam;
  }
  if ((dest_w - 1) * 185 < dx) {
    qxrtInternalResizeWarn(
        __LINE__, function, QXRT_SOURCE_TAG,
        "resize scale in W direction invalid. x_max = %d, x_min = %d, dst = %u,  (%d - %d) / (%u - 1) "
        "> 185\n",
        x_max, x_min, dest_w, x_max, x_min, dest_w);
    return qxrtErrorInvalidResizerParam;
  }
  if (dx * 256 < dest_w - 1) return qxrtErrorInvalidResizerParam;
  return qxrtSuccess;
}

// The tiles of one direction: the starts (8 fraction bits) and sizes.
struct Tiles {
  std::vector<int64_t> start;
  std::vector<uint32_t> size;
};

// Splits total into tiles of `tile`, the last one taking the remainder: 100 by 64 gives sizes 64
// and 36. `first` has 8 fraction bits and step16 has 16, so the shift by 8 brings the product to
// the scale of `first`. `tile` must not be zero when total is larger than it.
Tiles MakeTiles(uint32_t total, uint32_t tile, int64_t first, int64_t step16) {
  Tiles t;
  if (total <= tile) {
    t.start.push_back(first);
    t.size.push_back(total);
    return t;
  }
  const uint32_t count = (total + tile - 1) / tile;
  for (uint32_t k = 0; k < count; ++k) {
    // Each start is computed from the first, not from the previous tile, so rounding does not add
    // up. With step16 = 98304 (1.5 pixels) and tiles of 64, the second starts 64 * 98304 >> 8 =
    // 24576 later, which is 96 source pixels.
    t.start.push_back(k == 0 ? first : first + ((int64_t{k} * tile * step16) >> 8));
    t.size.push_back(k + 1 == count && total % tile != 0 ? total % tile : tile);
  }
  return t;
}

// The column tile size: 64, or fewer when a strong shrink would read too many source columns.
uint32_t TileCols(int32_t step_w8) {
  if (step_w8 <= 256) return 64;
  // The mask keeps the size a multiple of 8, so that column tile starts fall on whole 8-pixel
  // output blocks. A step of 16384 (64 pixels) gives 31, masked to 24. The largest step CheckScale
  // admits, 185 * 256 = 47360, still gives 8; above 65408 the result would be 0, which the callers
  // reject.
  return std::min<uint32_t>((523264u / static_cast<uint32_t>(step_w8)) & ~7u, 64);
}

// Turns a linear position, counted in 32-byte blocks of 8 pixels, into a block within a slice and
// the number of whole slices passed. With bps 1024, position 1030 becomes block 6 after 1 slice.
qxrt_q7_sram_loc_t Place(uint32_t slice, uint64_t position, uint32_t width, uint32_t bps) {
  return qxrt_q7_sram_loc_t{slice, static_cast<uint32_t>(position % bps), 8, width,
                            static_cast<uint32_t>(position / bps)};
}

constexpr qxrt_q7_feature_geom_t Shape(uint32_t pitch, uint32_t width, uint32_t height) {
  return qxrt_q7_feature_geom_t{1, pitch, pitch, width, height, 14};
}

// Emits the ROI-resize group and, on "Q7A" with an output of several slices, the group that
// writes the first 8 columns of the first row through one slice.
int32_t ResizeGroups(qxrt_vector_t* buffer, uint64_t* total, bool is_q7a, int32_t step_h8, int32_t step_w8,
                     int32_t y_frac, int32_t phase, int32_t mode, const qxrt_q7_sram_loc_t& in,
                     const qxrt_q7_sram_loc_t& out, const qxrt_q7_feature_geom_t& in_shape,
                     const qxrt_q7_feature_geom_t& out_shape, bool narrow_again) {
  uint64_t c = 0;
  QXRT_RR_TRY(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, static_cast<uint32_t>(step_w8), y_frac, phase, mode,
                                             in, out, in_shape, out_shape, -1, is_q7a ? 1 : 0));
  *total += c;
  if (narrow_again) {
    // The second group reuses the input place, phase and steps of the first and differs only in
    // the output: one slice wide, 8 columns, one row.
    qxrt_q7_sram_loc_t narrow = out;
    narrow.slice_width = 1;
    qxrt_q7_feature_geom_t small = out_shape;
    small.width = 8;
    small.height = 1;
    QXRT_RR_TRY(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, static_cast<uint32_t>(step_w8), y_frac, phase, mode,
                                               in, narrow, in_shape, small, -1, is_q7a ? 1 : 0));
    *total += c;
  }
  return qxrtSuccess;
}

// Reorder (layout 15) and store of one row tile.
int32_t ReorderAndStore(qxrt_vector_t* buffer, uint64_t* total, bool is_q7a, uint32_t out_layout, uint32_t rows,
                        uint32_t aligned_w, const qxrt_q7_sram_loc_t& place, bool strided, uint32_t stride_bytes,
                        uint32_t* out_offset) {
  uint64_t c = 0;
  // The reorder gets the same place as the store after it and has to come first, since the store
  // writes out what it finds there. Its length is in 32-byte blocks: 32 rows of 224 columns give
  // 32 * 224 * 4 / 32 = 896.
  if (out_layout == 15) {
    QXRT_RR_TRY(qxrt_internal_genReorderInst(buffer, &c, rows * aligned_w * 4 / 32, place.slice_width, is_q7a, place));
    *total += c;
  }
  const uint32_t size = rows * aligned_w * 4;
  // Without a stride the tile goes out as one contiguous run. With one, each row moves aligned_w *
  // 4 bytes and the next row starts stride_bytes further on. The offset then advances to where the
  // next row tile begins: 32 rows of 224 columns add 28672 bytes unstrided, but 32768 with a
  // stride of 1024.
  QXRT_RR_TRY(qxrt_internal_genStoreInst(buffer, &c, *out_offset, 1, size, strided ? aligned_w * 4 : 0, place,
                                         strided ? stride_bytes : 0, -1, is_q7a));
  *total += c;
  *out_offset += strided ? rows * stride_bytes : size;
  return qxrtSuccess;
}

}  // namespace

// Writes the prefix and the message as two separate prints and then flushes. No line end is added,
// so the format has to bring its own.
void qxrtInternalResizeWarn(int line, const char* function, const char* file_id, const char* format, ...) {
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  FILE* err = GetStderrDetail();
  std::fprintf(err, "%s %d %d [QXRT WARN] (LINE %d in %s from %s) ", stamp, static_cast<int>(getpid()),
               static_cast<int>(syscall(SYS_gettid)), line, function, file_id);
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
  std::fflush(err);
}

// Appends the block of the given march in one piece and adds its cycles to `*cycles`. The buffer
// must hold 8-byte elements, as `count` words are copied into `count` slots. An unlisted march
// leaves both the buffer and the cycles untouched.
int32_t qxrtInternalEmitFixedBlock(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t march) {
  const uint64_t* words = nullptr;
  uint32_t count = 0;
  uint64_t block_cycles = 0;
  switch (march) {
    case QXRT_MARCH_Q7:
      words = kQ7FixedBlock;
      count = std::size(kQ7FixedBlock);
      block_cycles = 37500;
      break;
    case QXRT_MARCH_Q7A:
      words = kQ7AFixedBlock;
      count = std::size(kQ7AFixedBlock);
      block_cycles = 47500;
      break;
    case QXRT_MARCH_V31:
    case QXRT_MARCH_V3E:
    case QXRT_MARCH_V3S:
      // V31, V3E and V3S share this block, and block_cycles stays 0 for them, so the estimate does
      // not change.
      words = kV31FixedBlock;
      count = std::size(kV31FixedBlock);
      break;
    default:
      return qxrtErrorFunctionNotImplemented;
  }
  void* out = nullptr;
  const int32_t status = qxrtInternalVectorAppendN(&out, buffer, count);
  if (status != qxrtSuccess) return status;
  std::memcpy(out, words, count * sizeof(uint64_t));
  *cycles += block_cycles;
  return qxrtSuccess;
}

int32_t qxrtInternalEmitQ7Return(qxrt_vector_t* buffer) {
  if (buffer == nullptr || buffer->element_size != 8) return QXRT_RR_FAIL(qxrtErrorForDeveloper);
  return AppendWord(buffer, kQ7ReturnWord);
}

int32_t qxrtInternalFinishQ7Q7AInst(qxrt_vector_t* buffer, bool /*is_q7a*/) {
  if (buffer == nullptr || buffer->element_size != 8) return QXRT_RR_FAIL(qxrtErrorForDeveloper);
  // Pads with a zero word so that the stream has an even number of words once the return word is
  // on: 6 words become 7 and then 8, while 7 words go to 8 directly.
  if (buffer->count % 2 == 0) QXRT_RR_TRY(AppendWord(buffer, 0));
  return qxrtInternalEmitQ7Return(buffer);
}

// Resizes one region of a feature map with 4 bytes per pixel. The region must lie inside the
// aligned shape, while reads are clamped to the valid shape, so columns and rows in the padding
// repeat the last valid ones. On success the estimate is added to `*cycles`, whereas the mimic
// generators below overwrite it.
int32_t qxrt_internal_genRoiResizeInstForOneRoiQ7Q7A(qxrt_vector_t* buffer, uint32_t march, qxrt_nhwc_t valid,
                                                     qxrt_nhwc_t aligned, const qxrt_roi_t& roi, uint32_t dest_w,
                                                     uint32_t dest_h, uint32_t requested_dest_w, uint32_t out_layout,
                                                     uint32_t out_offset, uint64_t* cycles) {
  const bool is_q7a = march == QXRT_MARCH_Q7A;
  const int32_t x_min = roi.coord[2];
  const int32_t y_min = roi.coord[1];
  // The inclusive end is summed in 64 bits. An end that turns negative in the cast back, or an
  // empty region at coordinate 0 with its end at -1, fails the range test below.
  const int32_t x_max = static_cast<int32_t>(int64_t{x_min} + roi.dim[2] - 1);
  const int32_t y_max = static_cast<int32_t>(int64_t{y_min} + roi.dim[1] - 1);
  if (x_min < 0 || y_min < 0 || x_max < 0 || y_max < 0 || x_max >= aligned.w || y_max >= aligned.h) {
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                   "Encounter INVALID ROI (%d, %d, %d, %d), can not generate roiresize  instruction for this ROI!.\n",
                   x_min, y_min, x_max, y_max);
    return qxrtErrorInvalidRoi;
  }
  const qxrt_layout_info_t* info = nullptr;
  QXRT_RR_TRY(qxrtInternalGetLayoutInfo(&info, 14));
  QXRT_RR_TRY(qxrtInternalGetLayoutInfo(&info, out_layout));
  if (out_layout != 14 && out_layout != 15) return QXRT_RR_FAIL(qxrtErrorIllegalLayout);
  QXRT_RR_TRY(CheckScale(x_min, y_min, x_max, y_max, dest_w, dest_h, __func__));

  // Each step is kept at two precisions: 8 fraction bits for the resize instruction and 16 for
  // placing the tiles. For 639 over 223 these are 733 and 187791; a tile starting at output row 64
  // then lies at 46947 instead of 64 * 733 = 46912, a difference of 35/256 of a row.
  const int32_t step_h8 = Step(y_max - y_min, 256, int64_t{dest_h} - 1);
  const int64_t step_h16 = Step(y_max - y_min, 65536, int64_t{dest_h} - 1);
  const int32_t step_w8 = Step(x_max - x_min, 256, int64_t{dest_w} - 1);
  const int64_t step_w16 = Step(x_max - x_min, 65536, int64_t{dest_w} - 1);
  const uint32_t block = out_layout == 15 ? 16 : 8;
  const uint32_t aligned_w = RoundUp(dest_w, block);
  const uint32_t ca = 4;
  const uint32_t wa = static_cast<uint32_t>(aligned.w);
  const int32_t valid_w = valid.w;
  const int32_t valid_h = valid.h;
  const uint32_t bps = is_q7a ? 2048 : 1024;
  const uint32_t slice_bytes = bps * 32;

  const int32_t x_block0 = x_min & ~7;
  // Source column of the last output column, rounded up so that its right-hand neighbour is loaded
  // too. If it passes the valid width it is pulled back, and `clipped` reserves an additional
  // output row below.
  int64_t x_last = (int64_t{x_min} * 65536 + int64_t{dest_w - 1} * step_w16 + 65535) >> 16;
  const bool clipped = x_last >= valid_w;
  if (clipped) x_last = valid_w - 1;
  // Width of the loaded window in whole 8-pixel blocks: from x_min 10 to x_last 100 the window
  // runs from 8 to 104, so 96 columns.
  const uint32_t span_w = RoundUp(static_cast<uint32_t>(x_last + 1), 8) - static_cast<uint32_t>(x_block0);

  uint32_t in_banks = 0;
  uint32_t tile_rows = qxrtInternalQ7SearchTileRows(&in_banks, static_cast<uint32_t>(step_h8), dest_h, aligned_w, 0, 0,
                                                    0, 8, static_cast<uint32_t>(valid_h), span_w, ca, 0,
                                                    clipped ? 1 : 0, ca * aligned_w, 160, 0);
  if (tile_rows == 0) {
    qxrtInternalResizeWarn(__LINE__, __func__, QXRT_SOURCE_TAG,
                           "Roiresize featuremap for ROI (%d, %d, %d, %d) from %dx%dx%dx%d(%dx%dx%dx%d) image to %dx%d "
                           "failed!\n",
                           x_min, x_max, y_min, y_max, valid.n, valid.h, valid.w, valid.c, aligned.n, aligned.h,
                           aligned.w, aligned.c, static_cast<int32_t>(dest_h), static_cast<int32_t>(dest_w));
    return qxrtErrorForDeveloper;
  }
  tile_rows = std::min(tile_rows, 64u);
  const uint32_t tile_cols = TileCols(step_w8);
  if (tile_cols == 0) return QXRT_RR_FAIL(qxrtErrorForDeveloper);
  const Tiles row_tiles = MakeTiles(dest_h, tile_rows, int64_t{y_min} * 256, step_h16);
  const Tiles col_tiles = MakeTiles(dest_w, tile_cols, int64_t{x_min} * 256, step_w16);

  const bool keep_ratio_changed = dest_w != requested_dest_w;
  // The output stride is never narrower than the row actually written, even when the requested
  // width is smaller than dest_w.
  const uint32_t stride_bytes = 4 * std::max(RoundUp(requested_dest_w, block), aligned_w);
  uint64_t total = 0;
  uint32_t offset = out_offset;
  for (size_t t = 0; t < row_tiles.start.size(); ++t) {
    const uint32_t rows = row_tiles.size[t];
    const int64_t s = row_tiles.start[t];
    // First and last source row of the tile, the last rounded up for interpolation and both held
    // inside the valid height. With s = 2688 (row 10.5), a step of 733 and 8 rows, y0 is 10 and y1
    // is (7 * 733 + 2688 + 255) >> 8 = 31, so 22 rows are loaded.
    const int64_t y0 = std::min<int64_t>(s >> 8, valid_h - 1);
    const int64_t y1 = std::min<int64_t>((int64_t{rows - 1} * step_h8 + s + 255) >> 8, valid_h - 1);
    const uint32_t in_rows = static_cast<uint32_t>(y1 - y0 + 1);
    const uint32_t s_in = std::max(CeilDiv(uint64_t{in_rows} * span_w * ca, slice_bytes), in_banks / 8);
    // A clipped tile gets room for one more output row. out_base then skips exactly that row,
    // aligned_w / 8 blocks, so the two have to change together.
    const uint32_t s_out = CeilDiv(uint64_t{rows + (clipped ? 1u : 0u)} * aligned_w * 4, slice_bytes);
    uint64_t c = 0;
    const bool whole_rows = span_w == wa;
    // When the window spans the full aligned width the rows are contiguous and load as one run
    // with zero strides. Otherwise each row takes span_w * 4 bytes and the source advances by wa *
    // 4.
    QXRT_RR_TRY(qxrt_internal_genLoadInst(buffer, &c, static_cast<uint32_t>(y0) * ca * wa + x_block0 * 4, 3,
                                          in_rows * span_w * ca, whole_rows ? 0 : span_w * 4,
                                          qxrt_q7_sram_loc_t{0, 0, 8, s_in, 0}, whole_rows ? 0 : wa * 4, -1, is_q7a));
    total += c;
    const uint32_t out_base = clipped ? aligned_w / 8 : 0;
    for (size_t j = col_tiles.start.size(); j-- > 0;) {
      const int64_t p = col_tiles.start[j];
      const uint32_t cols = col_tiles.size[j];
      // p has 8 fraction bits, so a shift by 11 yields the 8-pixel block and the low 11 bits the
      // offset inside it. For p = 46947 the block starts at column 176 and the phase is 1891, or
      // 7.39 pixels, together column 183.39.
      const int64_t xb = (p >> 11) * 8;
      int32_t phase = static_cast<int32_t>(p & 0x7ff);
      const int64_t xe = (p + 255 + int64_t{cols - 1} * step_w8) >> 8;
      int64_t in_pos = 0;
      int64_t in_cols = 1;
      if (xb < valid_w) {
        in_pos = (xb - x_block0) / 8;
        in_cols = std::max<int64_t>(std::min<int64_t>(xe, valid_w - 1) - xb + 1, 1);
      } else {
        // The tile starts beyond the valid columns: it reads the block of the last valid column at
        // the largest phase, with an input width of 1.
        in_pos = (valid_w - 1 - x_block0) / 8;
        phase = 0x7ff;
      }
      const uint64_t out_pos = j * tile_cols / 8 + out_base;
      // Input sits at slice 0 and output at slice 2 * s_in. ReorderAndStore below is given the
      // same output slice and out_base, so a change here has to be made there as well.
      QXRT_RR_TRY(ResizeGroups(buffer, &total, is_q7a, step_h8, step_w8, static_cast<int32_t>(s & 0xff), phase, 1,
                               Place(0, static_cast<uint64_t>(in_pos), s_in, bps), Place(2 * s_in, out_pos, s_out, bps),
                               Shape(span_w / 8, static_cast<uint32_t>(in_cols), in_rows),
                               Shape(aligned_w / 8, cols, rows), is_q7a && s_out > 1));
    }
    QXRT_RR_TRY(ReorderAndStore(buffer, &total, is_q7a, out_layout, rows, aligned_w,
                                qxrt_q7_sram_loc_t{2 * s_in, out_base, 8, s_out, 0}, keep_ratio_changed, stride_bytes,
                                &offset));
  }
  *cycles += total;
  return qxrtSuccess;
}

// Resizes a region of an image, which may reach past the image edges. Destinations of 4080 columns
// or more are cut into chunks of 4080 that are generated one after another and stored side by
// side. `*cycles` is set, not added to.
int32_t qxrt_internal_genMimicResizerInstQ7Q7A(qxrt_vector_t* buffer, uint32_t* flag, uint32_t image_h,
                                               uint32_t image_w, uint32_t image_stride, int32_t x_min, int32_t y_min,
                                               int32_t x_max, int32_t y_max, uint32_t dest_w, uint32_t dest_h,
                                               uint32_t out_layout, uint32_t out_offset, uint32_t pad_mode, bool nv12,
                                               uint32_t out_h_stride, bool is_q7a, uint64_t* cycles) {
  *flag = 0;
  if (pad_mode == 1 && dest_w > 8192) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "dest w can not exceed 8192 when using pad nearest.\n");
    std::fflush(GetStderrDetail());
    return qxrtErrorInvalidResizerParam;
  }
  if (pad_mode == 1 && image_stride > 4096) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "image h stride can not exceed 4096 when using pad nearest.\n");
    std::fflush(GetStderrDetail());
    return qxrtErrorInvalidResizerParam;
  }
  // 4080 is a multiple of 16, so every chunk but the last is already aligned for both output
  // layouts and the next one begins right after it.
  constexpr uint32_t kChunk = 4080;
  if (dest_w < kChunk) {
    if (int64_t{x_min} >= int64_t{image_w} || x_max < 0) return qxrtErrorInvalidRoi;
    return qxrt_internal_genMimicResizerInstQ7Q7A_imp(buffer, flag, image_h, image_w, image_stride, x_min, y_min, x_max,
                                                      y_max, dest_w, dest_h, out_layout, out_offset, pad_mode, nv12,
                                                      out_h_stride, is_q7a, cycles);
  }
  const uint32_t chunks = (dest_w + kChunk - 1) / kChunk;
  // Source distance covered by a whole chunk, with 16 fraction bits. For columns 0 to 1919 and
  // 8160 output columns it is 15414 * 4080 = 62889120. Rounded to the nearest column, chunk 0
  // covers 0 to 960 and chunk 1 covers 960 to 1919, sharing the boundary column.
  const int64_t step = (int64_t{x_max - x_min} * 65536 / (int64_t{dest_w} - 1)) * kChunk;
  uint64_t total = 0;
  for (uint32_t k = 0; k < chunks; ++k) {
    const int64_t from = x_min + ((32768 + k * step) >> 16);
    const int64_t to = std::min<int64_t>(x_min + ((32768 + (k + 1) * step) >> 16), x_max);
    // The test is made per chunk, so a wide resize is refused as soon as one chunk lies wholly
    // outside the image, after the earlier chunks have been appended.
    if (from >= int64_t{image_w} || to < 0) return qxrtErrorInvalidRoi;
    const uint32_t width = k + 1 == chunks && dest_w % kChunk != 0 ? dest_w % kChunk : kChunk;
    uint64_t c = 0;
    // Each chunk starts k * 4080 * 4 bytes further along the output row. out_h_stride is passed
    // unchanged, so a chunk narrower than it is stored row by row at the full output pitch.
    QXRT_RR_TRY(qxrt_internal_genMimicResizerInstQ7Q7A_imp(
        buffer, flag, image_h, image_w, image_stride, static_cast<int32_t>(from), y_min, static_cast<int32_t>(to),
        y_max, width, dest_h, out_layout, out_offset + (k * kChunk / 8) * 32, pad_mode, nv12, out_h_stride, is_q7a,
        &c));
    total += c;
  }
  *cycles = total;
  return qxrtSuccess;
}

// Generates one chunk, or the whole resize when it is narrow enough. Only the vertical position is
// tested against the image here; the caller tests the horizontal one. The source is loaded either
// once per row tile or once per column tile, as whole_tile decides.
int32_t qxrt_internal_genMimicResizerInstQ7Q7A_imp(qxrt_vector_t* buffer, uint32_t* flag, uint32_t image_h,
                                                   uint32_t image_w, uint32_t image_stride, int32_t x_min,
                                                   int32_t y_min, int32_t x_max, int32_t y_max, uint32_t dest_w,
                                                   uint32_t dest_h, uint32_t out_layout, uint32_t out_offset,
                                                   uint32_t pad_mode, bool nv12, uint32_t out_h_stride, bool is_q7a,
                                                   uint64_t* cycles) {
  *flag = 0;
  const int64_t h = image_h;
  if (int64_t{y_min} >= h || y_max < 0) return qxrtErrorInvalidRoi;
  if (out_layout != 14 && out_layout != 15) return QXRT_RR_FAIL(qxrtErrorIllegalLayout);
  const int64_t w = pad_mode == 2 ? RoundUp(image_w, 16) : image_w;
  QXRT_RR_TRY(CheckScale(x_min, y_min, x_max, y_max, dest_w, dest_h, __func__));

  const int32_t step_h8 = Step(y_max - y_min, 256, int64_t{dest_h} - 1);
  const int64_t step_h16 = Step(y_max - y_min, 65536, int64_t{dest_h} - 1);
  const int32_t step_w8 = Step(x_max - x_min, 256, int64_t{dest_w} - 1);
  const int64_t step_w16 = Step(x_max - x_min, 65536, int64_t{dest_w} - 1);
  const uint32_t block = out_layout == 15 ? 16 : 8;
  const uint32_t aligned_w = RoundUp(dest_w, block);
  const uint32_t bps = is_q7a ? 2048 : 1024;
  const uint32_t slice_bytes = bps * 32;

  const int64_t x_block0 = FloorTo(x_min, 16);
  const int64_t x_last = (int64_t{x_min} * 65536 + int64_t{dest_w - 1} * step_w16 + 65535) >> 16;
  // The next multiple of 16 above x_last, as an exclusive end: 100 gives 112, and 112 gives 128.
  const int64_t span_end = (x_last + 16) & 0x1fff0;
  const uint32_t span_w = static_cast<uint32_t>(span_end - x_block0);
  const bool clipped = w <= x_last;
  // On Q7A a clipped region has 4 columns added before alignment, and the tile search, s_out and
  // c0 all use this wider row. The store still writes aligned_w columns.
  const uint32_t out_width = is_q7a && clipped ? RoundUp(dest_w + 4, block) : aligned_w;

  uint32_t in_banks = 0;
  uint32_t tile_rows =
      qxrtInternalQ7SearchTileRows(&in_banks, static_cast<uint32_t>(step_h8), dest_h, out_width, 0, block, 1, 8,
                                   image_h, span_w, 4, 0, clipped ? 1 : 0, aligned_w * 4, 152, pad_mode == 2 ? 1 : 0);
  if (tile_rows == 0) {
    qxrtInternalResizeWarn(__LINE__, __func__, QXRT_SOURCE_TAG,
                           "Roiresize NV12 for ROI (%d, %d, %d, %d) from %ux%u(%u) image to %ux%u failed!\n", x_min,
                           x_max, y_min, y_max, image_h, static_cast<uint32_t>(w), image_stride, dest_h, dest_w);
    return qxrtErrorForDeveloper;
  }
  tile_rows = std::min(tile_rows, 64u);
  const uint32_t tile_cols = TileCols(step_w8);
  if (tile_cols == 0) return QXRT_RR_FAIL(qxrtErrorForDeveloper);
  const Tiles row_tiles = MakeTiles(dest_h, tile_rows, int64_t{y_min} * 256, step_h16);
  const Tiles col_tiles = MakeTiles(dest_w, tile_cols, int64_t{x_min} * 256, step_w16);
  const int32_t mode = pad_mode == 0 ? 1 : 2;
  const int64_t w16 = RoundUp(static_cast<uint32_t>(w), 16);
  const bool strided = dest_w != out_h_stride;
  const uint32_t stride_bytes = 4 * std::max(RoundUp(out_h_stride, block), aligned_w);

  uint64_t total = 0;
  uint32_t offset = out_offset;
  for (size_t t = 0; t < row_tiles.start.size(); ++t) {
    const uint32_t r = row_tiles.size[t];
    const int64_t s = row_tiles.start[t];
    const int64_t y_s = s >> 8;
    // Loads start on an even row because in NV12 two luma rows share one chroma row. Source row 7
    // therefore loads from row 6.
    const int64_t y0 = FloorTo(y_s, 2);
    const int64_t last = (int64_t{r - 1} * step_h8 + s + 255) >> 8;
    int64_t rows_loaded = 0;
    if (pad_mode == 2) {
      // Pad mode 2 may load one row past the image, up to row h, while the other modes stop at h -
      // 1. A tile starting below the image is not clamped. The same limits are applied again to
      // last_row for the whole-tile load, and the two must agree, since s_in is sized from this
      // count.
      rows_loaded = (y0 < h ? std::min(last, h) : last) - y0 + 1;
    } else {
      rows_loaded = (y0 < h ? std::min(last, h - 1) : last) - y0 + 1;
    }
    if (rows_loaded > 1 && rows_loaded % 2 != 0) ++rows_loaded;
    const uint32_t l = static_cast<uint32_t>(rows_loaded);
    // The load starts at the even row y0: an odd start row begins one loaded row down, and the
    // rows it reads are the loaded rows after the first.
    const bool odd = y_s != y0;
    const uint32_t in_height = odd ? l - 1 : l;
    const uint32_t s_in = CeilDiv(uint64_t{span_w} * l * 4, slice_bytes);
    const uint32_t s_out = clipped ? CeilDiv(uint64_t{r + 1} * out_width * 4, slice_bytes)
                                   : CeilDiv(uint64_t{r} * aligned_w * 4, slice_bytes);
    const uint32_t c0 = clipped ? out_width / 8 : 0;
    // Chooses between one load for the whole row tile and a separate load per column tile. The
    // single load needs an output under 8192 and a source span under 4089 columns; in pad mode 1
    // with an image wider than 2044 the tile must also start inside the image.
    const bool whole_tile = aligned_w < 8192 && span_w < 4089 && (w <= 2044 || pad_mode != 1 || (y0 >= 0 && y0 < h));
    const qxrt_q7_sram_loc_t in_loc{0, 0, 8, s_in, 0};
    const bool y0_inside = y0 < h;
    uint32_t pitch = 0;
    uint64_t start_blocks = 0;
    uint64_t c = 0;
    if (whole_tile) {
      int64_t last_row = last;
      if (last >= h && y0_inside) last_row = pad_mode == 2 ? h : h - 1;
      int64_t last_col = span_end - 1;
      // A span that crosses the right edge is cut at the aligned width, or 16 columns later in pad
      // mode 2. The pitch is derived from the cut value, so it matches what was loaded.
      if (span_end > w16 && x_block0 < w) last_col = pad_mode == 2 ? w16 + 15 : w16 - 1;
      QXRT_RR_TRY(qxrt_internal_genLoadNV12WithPadInst(
          buffer, static_cast<int32_t>(h), static_cast<int32_t>(w), static_cast<int32_t>(image_stride),
          static_cast<int32_t>(y0), static_cast<int32_t>(x_block0), static_cast<int32_t>(last_row),
          static_cast<int32_t>(last_col), in_loc, pad_mode, nv12, is_q7a, &c));
      total += c;
      pitch = static_cast<uint32_t>((last_col + 1 - x_block0) / 8);
      start_blocks = odd ? pitch : 0;
    }
    for (size_t j = col_tiles.start.size(); j-- > 0;) {
      const int64_t p = col_tiles.start[j];
      const uint32_t cols = col_tiles.size[j];
      const int64_t xb = FloorTo(p >> 8, 8);
      const int64_t xe = (int64_t{cols - 1} * step_w16 + p * 256 + 65535) >> 16;
      int64_t position = 0;
      int32_t phase = 0;
      uint32_t in_width = 0;
      uint32_t in_pitch = pitch;
      if (whole_tile) {
        int64_t first_col = 0;
        if (xb < w) {
          position = static_cast<int64_t>(start_blocks) + (xb - x_block0) / 8;
          phase = static_cast<int32_t>(p & 0x7ff);
          first_col = xb;
        } else {
          // The tile starts right of the image and reads from the edge at the largest phase. The
          // width computed below then comes to 8 in pad mode 1, 16 in pad mode 2, and in pad mode
          // 0 to 0, which the max raises to 1.
          position = static_cast<int64_t>(start_blocks) + (pad_mode == 2 ? (w - x_block0) / 8 : (w - x_block0 - 1) / 8);
          phase = 0x7ff;
          first_col = pad_mode == 1 ? w - 8 : w;
        }
        const int64_t last_col = xe >= w ? (pad_mode == 2 ? w + 15 : w - 1) : xe;
        in_width = static_cast<uint32_t>(std::max<int64_t>(last_col - first_col + 1, 1));
      } else {
        // Loads just the 16-aligned columns this tile needs, ending at the image edge if that
        // falls inside. Every such load reuses in_loc and replaces the previous tile's input, so
        // it must stay directly paired with its resize.
        const int64_t a = FloorTo(xb, 16);
        int64_t e = FloorTo(xe, 16) + 16;
        if (e > w && a < w) e = w;
        int64_t last_row = last;
        if (y0_inside && h <= last) last_row = h - 1;
        QXRT_RR_TRY(qxrt_internal_genLoadNV12WithPadInst(
            buffer, static_cast<int32_t>(h), static_cast<int32_t>(w), static_cast<int32_t>(image_stride),
            static_cast<int32_t>(y0), static_cast<int32_t>(a), static_cast<int32_t>(last_row),
            static_cast<int32_t>(e - 1), in_loc, pad_mode, nv12, is_q7a, &c));
        total += c;
        in_pitch = static_cast<uint32_t>((e - a) / 8);
        // The load starts on a multiple of 16 but the phase covers only 8 pixels, so the upper
        // half of a 16-column block moves the position on by one. Column 27 loads from 16 with
        // position 1 and phase 3 * 256 = 768.
        position = ((p >> 8) & 15) >= 8 ? 1 : 0;
        if (odd) position += in_pitch;
        phase = static_cast<int32_t>((p - a * 256) & 0x7ff);
        in_width = static_cast<uint32_t>(e - a);
      }
      const uint64_t o = c0 + j * tile_cols / 8;
      const qxrt_q7_sram_loc_t in = Place(0, static_cast<uint64_t>(position), s_in, bps);
      const qxrt_q7_sram_loc_t out = Place(2 * s_in, o, s_out, bps);
      const qxrt_q7_feature_geom_t in_shape = Shape(in_pitch, in_width, in_height);
      const qxrt_q7_feature_geom_t tile_shape = Shape(aligned_w / 8, cols, r);
      qxrt_q7_feature_geom_t out_shape = tile_shape;
      bool fetch = false;
      // The zero test guards the division: a destination of one column has a step of 0.
      if (is_q7a && step_w8 != 0) {
        const uint32_t sw = static_cast<uint32_t>(step_w8);
        // Number of output columns whose source position still lies inside the loaded width,
        // rounded up. 248 columns at a step of 1024 and phase 0 give 62.
        const uint32_t n = (in_width * 256 + sw - 1 - static_cast<uint32_t>(phase)) / sw;
        // A short input is accepted if it covers all columns, if it ends before the tile's last
        // group of up to four, or if the position of column min(n, 3) stays within 1791. For 64
        // columns the last group starts at 60, so n = 62 goes to the third test; at step 1024 that
        // is 3 * 1024 = 3072, and the tile takes the fetch path with width 62 + 4 = 66.
        const bool short_ok =
            n >= cols || n < cols - ((cols - 1) & 3) || std::min(n, 3u) * sw + static_cast<uint32_t>(phase) <= 1791;
        if (!short_ok) {
          out_shape.width = n + 4;
          fetch = true;
        }
      }
      QXRT_RR_TRY(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, static_cast<uint32_t>(step_w8),
                                                 static_cast<int32_t>(s & 0xff), phase, mode, in, out, in_shape,
                                                 out_shape, -1, is_q7a ? 1 : 0));
      total += c;
      if (fetch) {
        // The fetch works on the resize output place, whose region the shapes describe.
        QXRT_RR_TRY(qxrt_internal_genFetchRoiInst(buffer, &c, cols, 1, -1, true, out, out_shape, tile_shape));
        total += c;
      }
      // Follows the fetch, if there is one, and copies out_shape only for its pitch, as width and
      // height are replaced by 8 and 1.
      if (is_q7a && s_out > 1) {
        qxrt_q7_sram_loc_t narrow = out;
        narrow.slice_width = 1;
        qxrt_q7_feature_geom_t small = out_shape;
        small.width = 8;
        small.height = 1;
        QXRT_RR_TRY(qxrt_internal_genRoiresizeInst(&c, buffer, step_h8, static_cast<uint32_t>(step_w8),
                                                   static_cast<int32_t>(s & 0xff), phase, mode, in, narrow, in_shape,
                                                   small, -1, 1));
        total += c;
      }
    }
    // Runs once all column tiles of the row tile are in SRAM, starting at c0 so that the row
    // reserved for clipped tiles is not stored. It advances `offset` for the next row tile.
    QXRT_RR_TRY(ReorderAndStore(buffer, &total, is_q7a, out_layout, r, aligned_w,
                                qxrt_q7_sram_loc_t{2 * s_in, c0, 8, s_out, 0}, strided, stride_bytes, &offset));
  }
  *cycles = total;
  return qxrtSuccess;
}

}  // namespace qxdk
