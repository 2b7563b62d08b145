// The first generation's run-time instruction generators and the row-tile search.
#include "runtime/resize/q7_runtime_gen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/base/internal_report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// The three-line trace of `status` at `line`, and the status.
int32_t Fail(int32_t status, int line) {
  // The line comes from the caller, so the trace names the place that failed and not this helper.
  // A failure handed on through several wrapping calls leaves one trace per level.
  qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
  return status;
}
// Has to be a macro: `__LINE__` must expand where the failure is raised.
#define QXRT_Q7_FAIL(status) Fail((status), __LINE__)
// Passes a failure of `expr` on; the failing step has reported it.
#define QXRT_Q7_TRY(expr)             \
  do {                                \
    const int32_t s_ = (expr);        \
    if (s_ != qxrtSuccess) return s_; \
  } while (0)

// Tests the record's header against the size and opcode its kind should have, with the checker of
// the march in use. A record framed for one march is thus tested by that march's own rules.
int32_t CheckRecord(const qxrt_q7_binst_t& header, uint32_t kind, bool is_q7a) {
  const uint32_t size = Q7KindRecordSize(kind);
  const uint32_t opcode = Q7KindOpcode(kind);
  return is_q7a ? qxrt_internal_checkQ7ABInst(&header, size, opcode)
                : qxrt_internal_checkQ7BInst(&header, size, opcode);
}

// A record being filled: the record test before every field, the field's width test, then the
// value and its set bit.
template <uint32_t kFields>
class Builder {
 public:
  // The zeroing comes before the frame, since the header lies inside the record and would be wiped
  // by it. It also clears the set bits, on which `Complete` depends.
  Builder(uint32_t kind, bool is_q7a) : kind_(kind), is_q7a_(is_q7a) {
    std::memset(&record_, 0, sizeof(record_));
    Q7InitRecordFrame(&record_.header, kind, is_q7a);
  }

  // Returns success only once the value is stored and marked as set. Callers chain these calls
  // through `QXRT_Q7_TRY`, so the first refused field ends the whole instruction.
  int32_t Set(uint32_t index, uint32_t value) {
    if (CheckRecord(record_.header, kind_, is_q7a_) != qxrtSuccess) return QXRT_Q7_FAIL(qxrtErrorInvalidInstruction);
    // This range test also catches extents of zero. Callers pass sizes as "size - 1", so a width
    // of 0 arrives as 0xFFFFFFFF and is refused by any field narrower than 32 bits.
    if (value > Q7FieldMax(kind_, index, is_q7a_)) {
      // Two statuses are in play here: the trace reports the invalid field, while the caller
      // receives `qxrtErrorForDeveloper`.
      Fail(qxrtErrorInvalidField, __LINE__);
      return qxrtErrorForDeveloper;
    }
    record_.field[index] = value;
    // Field `index` owns bit `index + 1`, so bit 0 of the first byte belongs to no field. Field 0
    // sets bit 1 of byte 0, and field 7 sets bit 0 of byte 1. `Complete` must use the same
    // mapping.
    record_.set_bits[(index + 1) / 8] =
        static_cast<uint8_t>(record_.set_bits[(index + 1) / 8] | (1u << ((index + 1) % 8)));
    return qxrtSuccess;
  }

  // True once each of the `kFields` fields has been set at least once, zeros included. This is why
  // callers set constant zero fields explicitly.
  bool Complete() const {
    for (uint32_t i = 0; i < kFields; ++i) {
      if ((record_.set_bits[(i + 1) / 8] & (1u << ((i + 1) % 8))) == 0) return false;
    }
    return true;
  }

  // Takes the next slot and encodes the record into it.
  int32_t Emit(qxrt_vector_t* buffer) const {
    // The completeness test precedes the append because nothing here takes a slot back once it is
    // in the buffer.
    if (!Complete()) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
    void* slot = nullptr;
    const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
    if (appended != qxrtSuccess) return QXRT_Q7_FAIL(appended);
    if (slot == nullptr) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
    const int32_t encoded = Q7EncodeRecord(slot, &record_.header, record_.field, kind_, is_q7a_);
    if (encoded != qxrtSuccess) return QXRT_Q7_FAIL(encoded);
    return qxrtSuccess;
  }

 private:
  // The kind selects record size, opcode and field widths, so it has to agree with the `kFields`
  // the builder is instantiated with.
  uint32_t kind_;
  bool is_q7a_;
  QxrtQ7Record<kFields> record_;
};

// One encoded instruction is one 64-bit word written straight into a slot, so any other element
// size would break the stream's layout.
int32_t CheckSlotSize(const qxrt_vector_t* buffer) {
  if (buffer == nullptr || buffer->element_size != 8) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
  return qxrtSuccess;
}

// The Check that ends an operation: flag `field` (a QxrtQ7CheckField) 1, the others 0.
int32_t EmitCheck(qxrt_vector_t* buffer, bool is_q7a, uint32_t field) {
  // Uses the march's own init, finish and encode calls instead of `Builder`. The order is fixed:
  // init, header test, the one flag, finish, append, encode.
  qxrt_q7_check_t record;
  if (is_q7a) {
    qxrt_internal_initQ7ACheck(&record);
  } else {
    qxrt_internal_initQ7Check(&record);
  }
  if (CheckRecord(record.header, kQ7Check, is_q7a) != qxrtSuccess) return QXRT_Q7_FAIL(qxrtErrorInvalidInstruction);
  // The flag has to be in place before the finish call, which works on the filled record.
  record.field[field] = 1;
  const int32_t finished = is_q7a ? qxrt_internal_finishQ7ACheck(&record) : qxrt_internal_finishQ7Check(&record);
  if (finished != qxrtSuccess) return QXRT_Q7_FAIL(finished);
  void* slot = nullptr;
  const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
  if (appended != qxrtSuccess) return QXRT_Q7_FAIL(appended);
  const int32_t encoded =
      is_q7a ? qxrt_internal_encodeQ7ACheck(slot, &record) : qxrt_internal_encodeQ7Check(slot, &record);
  if (encoded != qxrtSuccess) return QXRT_Q7_FAIL(encoded);
  return qxrtSuccess;
}

// SetFeatureAddr from the two places; `zero_wraps` writes both wraps as 0 (the pooling).
int32_t EmitSetFeatureAddr(qxrt_vector_t* buffer, bool is_q7a, const qxrt_q7_sram_loc_t& in,
                           const qxrt_q7_sram_loc_t& out, bool zero_wraps) {
  // The widths go in as width - 1, so a place one slice wide is written as 0. The wraps are
  // written as they are, unless the caller wants them zero.
  Builder<8> b(kQ7SetFeatureAddr, is_q7a);
  QXRT_Q7_TRY(b.Set(kInSliceOffset, in.slice_offset));
  QXRT_Q7_TRY(b.Set(kInSliceId, in.slice_id));
  QXRT_Q7_TRY(b.Set(kOutSliceOffset, out.slice_offset));
  QXRT_Q7_TRY(b.Set(kOutSliceId, out.slice_id));
  QXRT_Q7_TRY(b.Set(kInSliceWidthM1, in.slice_width - 1));
  QXRT_Q7_TRY(b.Set(kOutSliceWidthM1, out.slice_width - 1));
  QXRT_Q7_TRY(b.Set(kInSliceWrap, zero_wraps ? 0 : in.slice_wrap));
  QXRT_Q7_TRY(b.Set(kOutSliceWrap, zero_wraps ? 0 : out.slice_wrap));
  return b.Emit(buffer);
}

// Fills the input shape without emitting it, so a caller can finish its other records first.
// Planes, width and height are stored less one; the two pitches are stored unchanged, and 0 is a
// usual pitch for a single row.
int32_t BuildSetFeature(Builder<5>* b, const qxrt_q7_feature_geom_t& in) {
  QXRT_Q7_TRY(b->Set(kInPlanesM1, in.planes - 1));
  QXRT_Q7_TRY(b->Set(kInWidthM1, in.width - 1));
  QXRT_Q7_TRY(b->Set(kInHeightM1, in.height - 1));
  QXRT_Q7_TRY(b->Set(kInPlanePitch, in.plane_pitch));
  return b->Set(kInRowPitch, in.row_pitch);
}

// Binds a DDR register to an address and a size. The transfers below emit it ahead of the load or
// store that uses the register.
int32_t SetDdrAddr(qxrt_vector_t* buffer, bool is_q7a, uint32_t reg, uint32_t addr, uint32_t size, uint32_t aux) {
  Builder<4> b(kQ7SetDdrAddr, is_q7a);
  QXRT_Q7_TRY(b.Set(kDdrReg, reg));
  QXRT_Q7_TRY(b.Set(kDdrAddr, addr));
  QXRT_Q7_TRY(b.Set(kDdrSize, size));
  QXRT_Q7_TRY(b.Set(kDdrAuxFlag, aux));
  return b.Emit(buffer);
}

// The align mode of an SRAM unit: 1 for 8, 2 for 64, 0 for any other.
uint32_t AlignMode(uint32_t unit) { return unit == 8 ? 1 : unit == 64 ? 2 : 0; }

// `loc` advanced by `rows` SRAM rows: the offset modulo the slice height, the wrap by the
// quotient.
qxrt_q7_sram_loc_t AdvanceWrap(qxrt_q7_sram_loc_t loc, uint32_t rows, uint32_t sh) {
  // The sum is taken in 64 bits so a large advance cannot wrap. With a slice height of 4096,
  // offset 4090 plus 10 rows gives 4100: the offset becomes 4 and the wrap grows by 1.
  const uint64_t sum = uint64_t{loc.slice_offset} + rows;
  loc.slice_offset = static_cast<uint32_t>(sum % sh);
  loc.slice_wrap = static_cast<uint32_t>(loc.slice_wrap + sum / sh);
  return loc;
}

// `loc` advanced by `rows` SRAM rows for a pyramid load, which has no wrap: two slices further per
// slice height.
qxrt_q7_sram_loc_t AdvanceSlices(qxrt_q7_sram_loc_t loc, uint32_t rows, uint32_t sh) {
  // Same split as `AdvanceWrap`, but the quotient goes into the slice id. With a slice height of
  // 4096, offset 4090 plus 10 rows gives offset 4 in slice id + 2. `slice_wrap` is left as it was.
  const uint64_t sum = uint64_t{loc.slice_offset} + rows;
  loc.slice_offset = static_cast<uint32_t>(sum % sh);
  loc.slice_id = static_cast<uint32_t>(loc.slice_id + 2 * (sum / sh));
  return loc;
}

// Emits one resize as address, input shape, output shape, resize and Check. Horizontal positions
// count 256 units to a pixel, so `step_w` 256 copies pixels one to one. A row whose positions go
// beyond the encodable range is cut into column blocks, and the function calls itself once for
// each block.
int32_t GenRoiresize(bool is_q7a, qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w, int32_t y_frac,
                     int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc, qxrt_q7_sram_loc_t out_loc,
                     qxrt_q7_feature_geom_t in_geom, qxrt_q7_feature_geom_t out_geom, int32_t reserved,
                     uint64_t* cycles) {
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  // Input and output share an SRAM budget of 160, counted as unit times slice width. Units of 64
  // over two slices plus 8 over four make exactly 160 and pass; 64 over one slice plus 64 over two
  // make 192 and fail.
  if (in_loc.unit * in_loc.slice_width + out_loc.unit * out_loc.slice_width > 160) {
    return QXRT_Q7_FAIL(qxrtErrorIllegalCPUOperator);
  }
  const uint32_t sh = Q7SliceHeight(is_q7a);
  // Computed in 64 bits: a sum that wraps in 32 bits must not pass as a short row.
  if (int64_t{x_start} + int64_t{step_w} * (int64_t{out_geom.width} + 3) > 0x7FFFF) {
    // 522240 is 0x7FFFF less 2047, the largest start a block can have, so a block of `m` columns
    // always passes the test above. Rounding down to a multiple of 8 lets the output advance by
    // whole SRAM rows. Step 256 gives 2040 - 3 = 2037, hence 2032 columns.
    const int64_t m = step_w == 0 ? 0 : (int64_t{522240 / step_w} - 3) & ~int64_t{7};
    // A step above 47476 leaves fewer than 8 columns, so `m` is 0 or negative. Step 0 also ends
    // here, when the start alone exceeds the range.
    if (m <= 0) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                               "roiresize step w too large, can not generate one block output at ont inst. step = %d\n",
                               static_cast<int32_t>(step_w));
      std::fflush(GetStderrDetail());
      return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
    }
    // Rounded up: a width of 5000 with `m` 2032 takes three blocks of 2032, 2032 and 936 columns.
    const uint64_t blocks = (uint64_t{out_geom.width} + m - 1) / m;
    uint64_t total = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
      // `s` is the distance in the source, in 1/256 pixels, and `c` the distance in output
      // columns.
      const int64_t s = static_cast<int64_t>(i) * step_w * m;
      const int64_t x = int64_t{x_start} + s;
      const int64_t c = static_cast<int64_t>(i) * m;
      // 2048 units are 8 pixels, or one SRAM row, so the upper part of `x` moves the input place
      // and the lower 11 bits become the block's start. Step 300 gives `m` 1736; block 1 from
      // start 0 has `x` 520800, which is 254 SRAM rows and a start of 608.
      qxrt_q7_sram_loc_t in = AdvanceWrap(in_loc, static_cast<uint32_t>(x >> 11), sh);
      qxrt_q7_sram_loc_t out = AdvanceWrap(out_loc, static_cast<uint32_t>(c / 8), sh);
      qxrt_q7_feature_geom_t ig = in_geom;
      // The input shape loses the pixels skipped in front, so that its end stays at the same
      // source pixel. In the step 300 example these are 254 * 8 = 2032 pixels.
      ig.width = static_cast<uint32_t>(in_geom.width - (s / 2048) * 8);
      qxrt_q7_feature_geom_t og = out_geom;
      og.width = static_cast<uint32_t>(m);
      // The last block takes the remainder. A width that divides evenly has remainder 0 and keeps
      // the full `m`.
      if (i + 1 == blocks && out_geom.width % m != 0) og.width = static_cast<uint32_t>(out_geom.width % m);
      uint64_t block_cycles = 0;
      // The block's start is below 2048 and its width at most `m`, so this call takes the direct
      // path and the recursion stops at one level.
      const int32_t status = GenRoiresize(is_q7a, buffer, step_h, step_w, y_frac, static_cast<int32_t>(x & 0x7FF), mode,
                                          in, out, ig, og, reserved, &block_cycles);
      if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
      total += block_cycles;
    }
    *cycles = total;
    return qxrtSuccess;
  }

  // The four records are filled completely before the first is emitted. A field out of range, or
  // the hardware restriction further down, therefore ends the call with nothing appended for this
  // block.
  Builder<8> address(kQ7SetFeatureAddr, is_q7a);
  QXRT_Q7_TRY(address.Set(kInSliceOffset, in_loc.slice_offset));
  QXRT_Q7_TRY(address.Set(kInSliceId, in_loc.slice_id));
  QXRT_Q7_TRY(address.Set(kOutSliceOffset, out_loc.slice_offset));
  QXRT_Q7_TRY(address.Set(kOutSliceId, out_loc.slice_id));
  QXRT_Q7_TRY(address.Set(kInSliceWidthM1, in_loc.slice_width - 1));
  QXRT_Q7_TRY(address.Set(kOutSliceWidthM1, out_loc.slice_width - 1));
  QXRT_Q7_TRY(address.Set(kInSliceWrap, in_loc.slice_wrap));
  QXRT_Q7_TRY(address.Set(kOutSliceWrap, out_loc.slice_wrap));

  Builder<5> feature(kQ7SetFeature, is_q7a);
  QXRT_Q7_TRY(BuildSetFeature(&feature, in_geom));

  // As fields C, B and A, format 14 gives 0, 0, 0; format 15 gives 0, 0, 1; format 16 gives 2, 2,
  // 0; and format 17 gives 2, 2, 1.
  const bool wide_format = out_geom.format == 16 || out_geom.format == 17;
  Builder<10> output(kQ7SetOutput, is_q7a);
  QXRT_Q7_TRY(output.Set(kOutWidthM1, out_geom.width - 1));
  QXRT_Q7_TRY(output.Set(kOutHeightM1, out_geom.height - 1));
  QXRT_Q7_TRY(output.Set(kOutRowPitch, out_geom.row_pitch));
  QXRT_Q7_TRY(output.Set(kOutPlanePitch, out_geom.plane_pitch));
  QXRT_Q7_TRY(output.Set(kOutFormatC, wide_format ? 2 : 0));
  QXRT_Q7_TRY(output.Set(kOutFormatB, wide_format ? 2 : 0));
  QXRT_Q7_TRY(output.Set(kOutFormatA, out_geom.format == 15 || out_geom.format == 17 ? 1 : 0));
  QXRT_Q7_TRY(output.Set(kOutZero2, 0));
  QXRT_Q7_TRY(output.Set(kOutZero1, 0));
  QXRT_Q7_TRY(output.Set(kOutZero0, 0));

  Builder<5> resize(kQ7RoiResize, is_q7a);
  // The signed values are converted to unsigned, so a negative step or fraction becomes a huge
  // number and is left to the field's width test.
  QXRT_Q7_TRY(resize.Set(kResizeStepH, static_cast<uint32_t>(step_h)));
  QXRT_Q7_TRY(resize.Set(kResizeStepW, step_w));
  QXRT_Q7_TRY(resize.Set(kResizeYFrac, static_cast<uint32_t>(y_frac)));
  QXRT_Q7_TRY(resize.Set(kResizeXFrac, static_cast<uint32_t>(x_start)));
  QXRT_Q7_TRY(resize.Set(kResizeModeFlag, mode == 1 ? 0 : 1));

  // A restriction of Q7A alone. A single-plane output of at most 8 columns, or 16 in the wide
  // formats, is exempt. The test for a step of 0 protects the division below.
  if (is_q7a && step_w != 0 && (in_geom.planes != 1 || out_geom.width - 1 >= (wide_format ? 16u : 8u))) {
    // `q` is the first output column whose position is at or past the end of the input. The resize
    // is refused if `q` falls in the last group of four columns but not on its first, and column
    // min(q, 3) is at pixel 7 or beyond. Input width 22, start 0, step 600 and output width 12
    // give `q` 10 and 3 * 600 = 1800, above 1791, so it is refused.
    const uint32_t q = (step_w + 256 * in_geom.width - static_cast<uint32_t>(x_start) - 1) / step_w;
    if (q < out_geom.width && uint32_t(x_start) + step_w * std::min(q, 3u) > 1791 &&
        q >= out_geom.width - ((out_geom.width - 1) & 3)) {
      // This refusal leaves no error trace, just a message at log levels above 3. The caller can
      // tell it by `qxrtErrorInvalidRoi`.
      if (qxrtInternalGetLogLevel() > 3) {
        std::fprintf(GetStdoutDetail(), "Fail to generate roiresize binst due to hardware restriction");
      }
      return qxrtErrorInvalidRoi;
    }
  }

  // The first three words set up what the resize word works on, so they must precede it, and the
  // Check closes the group.
  QXRT_Q7_TRY(address.Emit(buffer));
  QXRT_Q7_TRY(feature.Emit(buffer));
  QXRT_Q7_TRY(output.Emit(buffer));
  QXRT_Q7_TRY(resize.Emit(buffer));
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckRoiResize));

  // The estimate counts groups of four output columns. One plane of 10 rows by 16 columns has base
  // 40; at ratio 1 the work is 80 + 15 = 95, giving 142 + 16 = 158 cycles. Above a ratio of 2 the
  // base is multiplied by the ratio in place of 2.
  const float ratio = static_cast<float>(in_geom.width) / static_cast<float>(out_geom.width);
  const uint32_t base = out_geom.planes * out_geom.height * ((out_geom.width + 3) / 4);
  const uint64_t work =
      ratio > 2.0f ? static_cast<uint64_t>(static_cast<float>(base) * ratio) + 15 : uint64_t{base} * 2 + 15;
  *cycles = work * 3 / 2 + 16;
  return qxrtSuccess;
}

// Emits SetDdrAddr, the Load or Store, and its Check. The estimate is linear in the size: 14400
// bytes cost 1440 + 208 cycles to load and 1600 + 108 to store.
int32_t GenTransfer(bool store, qxrt_vector_t* buffer, uint64_t* cycles, uint32_t ddr_addr, uint32_t ddr_reg,
                    uint32_t feature_size, uint32_t line_bytes, qxrt_q7_sram_loc_t loc, uint32_t ddr_stride,
                    bool is_q7a) {
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  // A load whose lines are longer than the distance between them is refused. Stride and line
  // length both 0 pass, and the pad source load relies on that.
  if (!store && ddr_stride < line_bytes) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
  QXRT_Q7_TRY(SetDdrAddr(buffer, is_q7a, ddr_reg, ddr_addr, feature_size, 0));
  // Q7A encodes line length and stride in units of 16 bytes, Q7 in bytes: 1920 is written as 120
  // on Q7A. The shift drops the low four bits.
  const uint32_t shift = is_q7a ? 4 : 0;
  const uint32_t align = AlignMode(loc.unit);
  if (store) {
    Builder<8> b(kQ7Store, is_q7a);
    QXRT_Q7_TRY(b.Set(kStoreZero57, 0));
    QXRT_Q7_TRY(b.Set(kStoreZero20, 0));
    QXRT_Q7_TRY(b.Set(kStoreZeroLow, 0));
    QXRT_Q7_TRY(b.Set(kStoreLineBytes, line_bytes >> shift));
    QXRT_Q7_TRY(b.Set(kStoreDdrStride, ddr_stride >> shift));
    // Units other than 8 and 64 have no align mode, so they cannot be encoded.
    if (align == 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
    QXRT_Q7_TRY(b.Set(kStoreAlignMode, align));
    QXRT_Q7_TRY(b.Set(kStoreSramOffset, loc.slice_offset));
    QXRT_Q7_TRY(b.Set(kStoreSramSliceId, loc.slice_id));
    QXRT_Q7_TRY(b.Emit(buffer));
    QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckStore));
    *cycles = feature_size / 9 + 108;
    return qxrtSuccess;
  }
  Builder<7> b(kQ7Load, is_q7a);
  QXRT_Q7_TRY(b.Set(kLoadZero57, 0));
  QXRT_Q7_TRY(b.Set(kLoadZero20, 0));
  QXRT_Q7_TRY(b.Set(kLoadLineBytes, line_bytes >> shift));
  QXRT_Q7_TRY(b.Set(kLoadDdrStride, ddr_stride >> shift));
  if (align == 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
  QXRT_Q7_TRY(b.Set(kLoadAlignMode, align));
  QXRT_Q7_TRY(b.Set(kLoadSramOffset, loc.slice_offset));
  QXRT_Q7_TRY(b.Set(kLoadSramSliceId, loc.slice_id));
  QXRT_Q7_TRY(b.Emit(buffer));
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckLoad));
  *cycles = feature_size / 10 + 208;
  return qxrtSuccess;
}

// Loads image rows as one instruction group, or row by row when they exceed what one group can
// express. Register 3 carries the Y address and register 4 the UV address; the UV register is set
// for gray images too.
int32_t GenPyramid(bool is_q7a, qxrt_vector_t* buffer, uint32_t y_addr, uint32_t uv_addr, uint32_t y_bytes,
                   uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride, qxrt_q7_sram_loc_t loc, bool nv12,
                   uint64_t* cycles) {
  const uint32_t sh = Q7SliceHeight(is_q7a);
  // The limits are 3840 bytes for an NV12 row and 4095 for the stride. A gray row is split only
  // because of its stride.
  if ((row_bytes > 3840 && nv12) || ddr_stride > 4095) {
    // Each row is cut into a head of at most 3840 bytes and a rest: 4096 bytes become 3840 and
    // 256. The rest starts 3840 / 8 = 480 SRAM rows after the head.
    const uint32_t m = std::min(row_bytes, 3840u);
    const uint32_t rest = row_bytes - m;
    qxrt_q7_sram_loc_t place = loc;
    qxrt_q7_sram_loc_t rest_place = AdvanceSlices(loc, m / 8, sh);
    uint64_t total = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      uint64_t part = 0;
      // A single row is passed with its own length as stride, so a stride too large to encode no
      // longer matters and the head takes the direct path. A rest still over the limits is cut
      // again in the same way.
      int32_t status = GenPyramid(is_q7a, buffer, y_addr, uv_addr, m, 1, m, m, place, nv12, &part);
      if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
      total += part;
      if (rest > 0) {
        status = GenPyramid(is_q7a, buffer, y_addr + m, uv_addr + m, rest, 1, rest, rest, rest_place, nv12, &part);
        if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
        total += part;
      }
      // Both places move by the whole row, not by their own part, which keeps the rows contiguous.
      // A row of 4096 bytes moves them by 512.
      place = AdvanceSlices(place, row_bytes / 8, sh);
      rest_place = AdvanceSlices(rest_place, row_bytes / 8, sh);
      y_addr += ddr_stride;
      // Two luma rows share one chroma row, so the UV address moves after every second row: rows 0
      // and 1 read the same chroma, rows 2 and 3 the next.
      if (i % 2 == 1) uv_addr += ddr_stride;
    }
    *cycles = total;
    return qxrtSuccess;
  }
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  // Both plane addresses must be multiples of 16. Callers with an arbitrary pixel round down first
  // and pick the pixel out of the loaded piece.
  if (y_addr % 16 != 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
  QXRT_Q7_TRY(SetDdrAddr(buffer, is_q7a, 3, y_addr, y_bytes, 0));
  if (uv_addr % 16 != 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
  // The UV window is declared as twice the Y bytes, held at 0xFFFFFFFF when doubling would not fit
  // in 32 bits.
  QXRT_Q7_TRY(SetDdrAddr(buffer, is_q7a, 4, uv_addr,
                         static_cast<uint32_t>(uint64_t{y_bytes} * 2 > 0xFFFFFFFFu ? 0xFFFFFFFFu : y_bytes * 2), 1));
  Builder<8> b(kQ7LoadPyramid, is_q7a);
  QXRT_Q7_TRY(b.Set(kPyrZero57, 0));
  QXRT_Q7_TRY(b.Set(kPyrNv12, nv12 ? 1 : 0));
  // The instruction takes one row or an even number of rows. `AllRows` deals with odd counts
  // before it gets here.
  if (rows != 1 && rows % 2 != 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
  QXRT_Q7_TRY(b.Set(kPyrRows, rows));
  if (row_bytes % 16 != 0) return QXRT_Q7_FAIL(qxrtErrorIllegalLayout);
  QXRT_Q7_TRY(b.Set(kPyrRowBytes, row_bytes));
  // For a single row the stride field takes the row length, since there is no second row to reach.
  QXRT_Q7_TRY(b.Set(kPyrDdrStride, rows == 1 ? row_bytes : ddr_stride));
  QXRT_Q7_TRY(b.Set(kPyrZero19, 0));
  QXRT_Q7_TRY(b.Set(kPyrSramSliceId, loc.slice_id));
  QXRT_Q7_TRY(b.Set(kPyrSramOffset, loc.slice_offset));
  QXRT_Q7_TRY(b.Emit(buffer));
  // The estimate that follows adds a chroma share for NV12. Two rows of 1280 bytes cost 1792 + 312
  // + 1280 = 3384 cycles.
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckLoadPyramid));
  *cycles = uint64_t{y_bytes} * 7 / 10 + 312 + (nv12 ? uint64_t{row_bytes} * ((rows + 1) / 2) : 0);
  return qxrtSuccess;
}

// ---- NV12 load with padding ----

constexpr qxrt_q7_sram_loc_t kScratch0{38, 0, 8, 1, 0};
// The second SRAM row of scratch slice 38. After a 16-byte load at `kScratch0` it holds pixels 8
// to 15, so the last pixel of an image row whose width is a multiple of 16 is the last one here.
// Padding steps overwrite the slice freely, so nothing may be kept in it.
constexpr qxrt_q7_sram_loc_t kScratch1{38, 1, 8, 1, 0};

// Mind the order: planes, plane pitch, row pitch, then width and height. The format is always 14.
constexpr qxrt_q7_feature_geom_t Shape(uint32_t planes, uint32_t plane_pitch, uint32_t row_pitch, uint32_t width,
                                       uint32_t height) {
  return qxrt_q7_feature_geom_t{planes, plane_pitch, row_pitch, width, height, 14};
}

// Rounds toward minus infinity, so 1919 gives 1904.
int32_t FloorTo16(int32_t v) { return v & ~15; }

// The region and the derived values of both paddings.
class PaddedRegion {
 public:
  // Bounds are inclusive and may lie outside the image. `left` has to be a multiple of 16 for the
  // load addresses to be accepted; the general entry point tests this.
  PaddedRegion(qxrt_vector_t* buffer, int32_t h, int32_t w, int32_t stride, int32_t top, int32_t left, int32_t bottom,
               int32_t right, qxrt_q7_sram_loc_t loc, bool nv12, bool is_q7a)
      : buffer_(buffer),
        H_(h),
        W_(w),
        stride_(stride),
        top_(top),
        left_(left),
        bottom_(bottom),
        right_(right),
        loc_(loc),
        nv12_(nv12),
        is_q7a_(is_q7a),
        sh_(Q7SliceHeight(is_q7a)) {
    rows_ = bottom - top + 1;
    // A region wholly above the image counts all its rows as top padding. The other three sides
    // work alike. With `h` 100, rows -4 to 9 give 14 rows, 4 of them top padding.
    pad_top_ = bottom < 0 ? rows_ : top < 0 ? -top : 0;
    pad_left_ = right < 0 ? right - left + 1 : left < 0 ? -left : 0;
    pad_bottom_ = top >= h ? rows_ : bottom >= h ? bottom - h + 1 : 0;
    pad_right_ = left >= w ? right - left + 1 : right >= w ? right - w + 1 : 0;
    // A row occupies its width rounded up to 16 bytes, and `br_` is that in SRAM rows of 8.
    // Columns -16 to 111 make 128 bytes and `br_` 16, with `pad_left_` 16 and `cw_` 112.
    wr_ = (right - left + 1 + 15) & ~15;
    br_ = wr_ / 8;
    // The part of the region inside the image. For a region wholly outside, `last_` can lie before
    // `first_` and `cw_` can be zero or negative, so users test the bounds before relying on them.
    first_ = std::max(top, 0);
    last_ = std::min(bottom, h - 1);
    cl_ = std::max(left, 0);
    cw_ = std::min(right, w - 1) - cl_ + 1;
  }

  int32_t Constant();
  int32_t Edge();
  // The sum over the instructions generated so far; meaningful once `Constant` or `Edge` has
  // succeeded.
  uint64_t cycles() const { return cycles_; }

 private:
  // A resize used as a copy or a fill. The vertical step is 0, so each output row comes from the
  // first input row. Horizontally, `step_w` 256 copies and 0 stays on one position.
  int32_t Fill(uint32_t step_w, int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in, qxrt_q7_feature_geom_t in_shape,
               qxrt_q7_sram_loc_t out, qxrt_q7_feature_geom_t out_shape, bool is_q7a) {
    uint64_t c = 0;
    const int32_t status = qxrt_internal_genRoiresizeInst(&c, buffer_, 0, step_w, 0, x_start, mode, in, out, in_shape,
                                                          out_shape, -1, is_q7a ? 1 : 0);
    if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
    cycles_ += c;
    return qxrtSuccess;
  }
  int32_t Fill(uint32_t step_w, int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in, qxrt_q7_feature_geom_t in_shape,
               qxrt_q7_sram_loc_t out, qxrt_q7_feature_geom_t out_shape) {
    return Fill(step_w, x_start, mode, in, in_shape, out, out_shape, is_q7a_);
  }
  // The addresses are offsets from the start of each plane. The stride is always the image's, and
  // the cycles are added only when the load was generated.
  int32_t Pyramid(int64_t y_addr, int64_t uv_addr, uint32_t rows, uint32_t row_bytes, qxrt_q7_sram_loc_t place) {
    uint64_t c = 0;
    const int32_t status = qxrt_internal_genLoadPyramidInst(
        buffer_, &c, static_cast<uint32_t>(y_addr), static_cast<uint32_t>(uv_addr), rows * row_bytes, rows, row_bytes,
        static_cast<uint32_t>(stride_), place, nv12_, is_q7a_ ? 1 : 0);
    if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
    cycles_ += c;
    return qxrtSuccess;
  }
  // Fetches 32 bytes from offset 0 of DDR register 0 into the scratch slice. This is where the
  // constant for the padding comes from.
  int32_t PadSource() {
    uint64_t c = 0;
    const int32_t status = qxrt_internal_genLoadInst(buffer_, &c, 0, 0, 32, 0, kScratch0, 0, -1, is_q7a_);
    if (status != qxrtSuccess) return QXRT_Q7_FAIL(status);
    cycles_ += c;
    return qxrtSuccess;
  }
  // Spreads the first pad pixel over `w` by `h`, since both steps and the start are 0. The source
  // is loaded anew for each fill, so a fill does not depend on what the scratch slice held before.
  int32_t PadFill(int32_t w, int32_t h, qxrt_q7_sram_loc_t place, int32_t mode) {
    QXRT_Q7_TRY(PadSource());
    return Fill(0, 0, mode, kScratch0, Shape(1, 0, 0, 8, 1), place, Shape(1, br_, br_, w, h));
  }
  // One pyramid load of the in-image rows first .. last of a region without side padding. A row
  // count rounded up to even that would read below the image's last row is loaded as the even
  // rows before that row and the last row on its own.
  int32_t AllRows(int32_t t_rows) {
    const int32_t m = last_ - first_ + 1;
    const int32_t row_bytes = std::min(right_ - left_ + 1, W_ - left_);
    // Pyramid loads have no wrap field, so the wrap already in `loc_` is turned into slices here
    // as well, two per wrap.
    const uint64_t sum = uint64_t(loc_.slice_offset) + t_rows;
    qxrt_q7_sram_loc_t place = loc_;
    place.slice_offset = static_cast<uint32_t>(sum % sh_);
    place.slice_id = static_cast<uint32_t>(loc_.slice_id + 2 * (sum / sh_) + 2 * loc_.slice_wrap);
    const int64_t y = int64_t{first_} * stride_ + left_;
    const int64_t uv = left_ + int64_t{first_ / 2} * stride_;
    // Rows 0 to 4 of a taller image are loaded as 6 rows, the extra one landing in SRAM just past
    // the region. In an image of 5 rows the same region becomes a load of 4 rows and one of row 4.
    if (m > 1 && m % 2 != 0) {
      if (last_ < H_ - 1) return Pyramid(y, uv, static_cast<uint32_t>(m + 1), static_cast<uint32_t>(row_bytes), place);
      QXRT_Q7_TRY(Pyramid(y, uv, static_cast<uint32_t>(m - 1), static_cast<uint32_t>(row_bytes), place));
      // The last row goes right behind the even rows: after 4 rows of 1280 bytes that is 640 SRAM
      // rows further.
      const qxrt_q7_sram_loc_t last_place = AdvanceSlices(place, static_cast<uint32_t>((m - 1) * row_bytes / 8), sh_);
      return Pyramid(int64_t{last_} * stride_ + left_, left_ + int64_t{last_ / 2} * stride_, 1,
                     static_cast<uint32_t>(row_bytes), last_place);
    }
    return Pyramid(y, uv, static_cast<uint32_t>(m), static_cast<uint32_t>(row_bytes), place);
  }
  // The place of an in-image part of row offset `r_rows`: X = pad_left / 8 + offset + T.
  qxrt_q7_sram_loc_t InImagePlace(int32_t t_rows, int32_t r_rows) const {
    // The offset is cleared and then added back within the sum, so that `AdvanceSlices` splits the
    // whole distance at once.
    qxrt_q7_sram_loc_t at = loc_;
    at.slice_offset = 0;
    return AdvanceSlices(at, static_cast<uint32_t>(pad_left_ / 8 + int32_t(loc_.slice_offset) + t_rows + r_rows), sh_);
  }
  // Needs the image row already loaded at `loc_`, with `q` its loaded length and `c` the columns
  // to keep; `h` is the number of rows to produce.
  int32_t Corner(int32_t c, int32_t h, int32_t q);

  // Borrowed from the caller; each step appends to it, so the order of calls is the order of the
  // stream.
  qxrt_vector_t* buffer_;
  int32_t H_, W_, stride_, top_, left_, bottom_, right_;
  qxrt_q7_sram_loc_t loc_;
  bool nv12_, is_q7a_;
  uint32_t sh_;
  int32_t rows_, pad_top_, pad_left_, pad_bottom_, pad_right_, wr_, br_, first_, last_, cl_, cw_;
  uint64_t cycles_ = 0;
};

int32_t PaddedRegion::Constant() {
  // A region wholly below or to the right of the image is one fill. One wholly above becomes top
  // padding alone, and one wholly to the left is filled row by row as left padding.
  if (top_ >= H_ || left_ >= W_) return PadFill(wr_, rows_, loc_, 1);
  if (pad_top_ > 0) QXRT_Q7_TRY(PadFill(wr_, pad_top_, loc_, 1));
  // SRAM rows taken by the top padding, and the base for what follows: 4 padded rows of 128 bytes
  // take 4 * 16 = 64.
  const int32_t t = pad_top_ * br_;
  int32_t m = 0;
  if (bottom_ >= 0) {
    m = last_ - first_ + 1;
    // With side padding, the padding and pixels of a row sit next to each other in SRAM, so rows
    // are built one at a time as left part, image part and right part.
    if (pad_left_ != 0 || pad_right_ != 0) {
      for (int32_t r = first_; r <= last_; ++r) {
        const int32_t big_r = (r - first_) * br_;
        if (pad_left_ > 0) {
          QXRT_Q7_TRY(PadFill(pad_left_, 1, AdvanceWrap(loc_, static_cast<uint32_t>(t + big_r), sh_), 1));
        }
        if (right_ >= 0) {
          // The padding around this part is placed by wrap, the load by slice id, because a
          // pyramid load cannot wrap. Both forms count the same distance from `loc_`. `r / 2`
          // selects the chroma row shared by two luma rows.
          QXRT_Q7_TRY(Pyramid(cl_ + int64_t{r} * stride_, cl_ + int64_t{r / 2} * stride_, 1, static_cast<uint32_t>(cw_),
                              InImagePlace(t, big_r)));
        }
        if (pad_right_ > 0) {
          // The right part begins after the left padding and the image columns. `cw_` is used only
          // when the region reaches the image.
          const int32_t at = t + big_r + pad_left_ / 8 + (right_ >= 0 ? cw_ / 8 : 0);
          QXRT_Q7_TRY(PadFill(pad_right_, 1, AdvanceWrap(loc_, static_cast<uint32_t>(at), sh_), 1));
        }
      }
    } else {
      QXRT_Q7_TRY(AllRows(t));
    }
  }
  if (pad_bottom_ > 0) {
    // Starts after the top padding and the `m` image rows: 4 and 10 rows with `br_` 16 put it at
    // 64 + 160 = 224.
    QXRT_Q7_TRY(PadFill(wr_, pad_bottom_, AdvanceWrap(loc_, static_cast<uint32_t>(t + m * br_), sh_), 2));
  }
  return qxrtSuccess;
}

// Builds one padded row in slice 38 (left padding from the row's first pixel, then the row's
// `c` in-image columns) and repeats it into the `h` rows at the region's place.
int32_t PaddedRegion::Corner(int32_t c, int32_t h, int32_t q) {
  // The source shape is one pixel wide, so the left padding takes the first pixel of the loaded
  // row. `loc_` is still the source here and in the next fill, so it may be overwritten only after
  // both.
  QXRT_Q7_TRY(Fill(256, 2047, 2, loc_, Shape(1, 0, 0, 1, 1), kScratch0, Shape(1, 0, 0, pad_left_, 1)));
  const uint32_t skip = static_cast<uint32_t>(pad_left_ / 8);
  // The image columns follow the padding: with 16 padded columns they start at SRAM row 2 of the
  // scratch slice.
  const qxrt_q7_sram_loc_t row{38, skip % sh_, 8, 1, skip / sh_};
  QXRT_Q7_TRY(Fill(256, 0, 2, loc_, Shape(1, 0, q / 8, q, 1), row, Shape(1, 0, q / 8, c, 1)));
  // The finished row seen as one source, as many slices wide as its `br_` SRAM rows need, rounded
  // up.
  const qxrt_q7_sram_loc_t whole{38, 0, 8, (static_cast<uint32_t>(br_) + sh_ - 1) / sh_, 0};
  QXRT_Q7_TRY(Fill(256, 0, 2, whole, Shape(1, br_, br_, wr_, 1), loc_, Shape(1, br_, br_, wr_, h)));
  // On Q7A, with a place two or more slices wide, the first 8 pixels of the region's first row are
  // written once more through a place one slice wide.
  if (is_q7a_ && loc_.slice_width >= 2) {
    qxrt_q7_sram_loc_t narrow = loc_;
    narrow.slice_width = 1;
    QXRT_Q7_TRY(Fill(256, 0, 2, whole, Shape(1, br_, br_, wr_, 1), narrow, Shape(1, br_, br_, 8, 1), true));
  }
  return qxrtSuccess;
}

int32_t PaddedRegion::Edge() {
  // Nearest padding handles a region that ends inside the image or starts beyond it, but not one
  // that crosses the bottom or right edge. With 100 rows, 90 to 99 and 100 to 110 are accepted and
  // 90 to 100 is refused. Crossing the top or left edge is allowed.
  if (!(bottom_ < H_ || top_ >= H_) || !(right_ < W_ || left_ >= W_)) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
  // `q` is a load length that starts at column 0, a multiple of 16: a right bound of 111 gives
  // 112. `f` counts columns from the region's left bound instead.
  const int32_t q = right_ < W_ ? (right_ + 15) & ~15 : (W_ + 14) & ~15;
  const int32_t f = std::min(right_, W_ - 1) - left_ + 1;
  const int64_t y_last = int64_t{H_ - 1} * stride_;
  const int64_t uv_last = int64_t{(H_ - 1) / 2} * stride_;
  const auto whole = [this](int32_t h) { return Shape(1, br_, br_, wr_, h); };
  if (top_ >= H_) {
    if (left_ >= W_) {  // E4
      // Below and to the right, the whole region repeats the image's bottom right pixel. The
      // address is rounded down to the 16 bytes holding it. Start 2047 is 7 + 255/256 pixels, so
      // sampling begins on the last of the 8 pixels in `kScratch1`.
      QXRT_Q7_TRY(Pyramid((y_last + W_ - 1) & ~int64_t{15}, (uv_last + W_ - 1) & ~int64_t{15}, 1, 16, kScratch0));
      return Fill(256, 2047, 2, kScratch1, Shape(1, 0, 0, 8, 1), loc_, whole(rows_));
    }
    if (right_ < 0) {  // E3
      // Below and to the left, the first pixel of the last image row fills the region.
      QXRT_Q7_TRY(Pyramid(y_last, uv_last, 1, 16, kScratch0));
      return Fill(256, 2047, 2, kScratch0, Shape(1, 0, 0, 1, 1), loc_, whole(rows_));
    }
    if (pad_left_ == 0) {  // E1
      // Below the image with no left padding: the last row is loaded to scratch and repeated
      // downwards.
      QXRT_Q7_TRY(Pyramid(left_ + y_last, left_ + uv_last, 1, static_cast<uint32_t>(f), kScratch0));
      return Fill(256, 0, 2, kScratch0, Shape(1, 0, br_, f, 1), loc_, whole(rows_));
    }
    // Below the image and crossing its left edge: the last row goes to `loc_` itself, where
    // `Corner` expects it.
    QXRT_Q7_TRY(Pyramid(y_last, uv_last, 1, static_cast<uint32_t>(q), loc_));  // E2
    return Corner(q, rows_, q);
  }
  if (left_ >= W_) {  // E5
    if (pad_top_ > 0) {
      // The rows above the image repeat the top right pixel, taken from the last 16 bytes of row
      // 0.
      QXRT_Q7_TRY(Pyramid(FloorTo16(W_ - 1), FloorTo16(W_ - 1), 1, 16, kScratch0));
      QXRT_Q7_TRY(Fill(256, 2047, 2, kScratch1, Shape(1, 0, 0, 8, 1), loc_, whole(pad_top_)));
    }
    // Beside the image each row has its own last pixel, so each gets a load and a fill. If the
    // region is wholly above the image, the loop does not run.
    for (int32_t r = first_; r <= last_; ++r) {
      QXRT_Q7_TRY(Pyramid((W_ - 1 + int64_t{r} * stride_) & ~int64_t{15},
                          (W_ - 1 + int64_t{r / 2} * stride_) & ~int64_t{15}, 1, 16, kScratch0));
      // Counted from `top_`, so the padded rows above are already included: with `top_` -4 and 16
      // SRAM rows per row, image row 0 starts at 64.
      const qxrt_q7_sram_loc_t place = AdvanceWrap(loc_, static_cast<uint32_t>((r - top_) * wr_ / 8), sh_);
      QXRT_Q7_TRY(
          Fill(256, 2047, 2, kScratch1, Shape(1, 0, 1, 8, 1), place, Shape(1, 0, pad_right_ / 8, pad_right_, 1)));
    }
    return qxrtSuccess;
  }
  // E6
  if (pad_top_ > 0) {
    // The rows above the image come from row 0: repeated as it is without left padding, its first
    // pixel alone when the region is wholly to the left, and through `Corner` when it crosses the
    // left edge.
    if (pad_left_ == 0) {
      QXRT_Q7_TRY(Pyramid(left_, left_, 1, static_cast<uint32_t>(f), kScratch0));
      QXRT_Q7_TRY(Fill(256, 0, 2, kScratch0, Shape(1, 0, br_, f, 1), loc_, whole(pad_top_)));
    } else if (right_ < 0) {
      QXRT_Q7_TRY(Pyramid(0, 0, 1, 16, kScratch0));
      QXRT_Q7_TRY(Fill(256, 2047, 2, kScratch0, Shape(1, 0, 0, 1, 1), loc_, whole(pad_top_)));
    } else {
      QXRT_Q7_TRY(Pyramid(0, 0, 1, static_cast<uint32_t>(q), loc_));
      QXRT_Q7_TRY(Corner(std::min(right_, W_ - 1), pad_top_, q));
    }
  }
  if (bottom_ >= 0) {
    const int32_t t = pad_top_ * br_;
    // The left padding differs from row to row, so each row loads its first 16 bytes to scratch,
    // spreads the first pixel, and then loads its image columns behind it.
    if (pad_left_ > 0) {
      for (int32_t r = first_; r <= bottom_; ++r) {
        const int32_t big_r = (r - first_) * br_;
        QXRT_Q7_TRY(Pyramid(int64_t{r} * stride_, int64_t{r / 2} * stride_, 1, 16, kScratch0));
        QXRT_Q7_TRY(Fill(0, 2047, 2, kScratch0, Shape(1, 0, 0, 1, 1),
                         AdvanceWrap(loc_, static_cast<uint32_t>(t + big_r), sh_), Shape(1, br_, br_, pad_left_, 1)));
        if (right_ >= 0) {
          QXRT_Q7_TRY(Pyramid(cl_ + int64_t{r} * stride_, cl_ + int64_t{r / 2} * stride_, 1, static_cast<uint32_t>(cw_),
                              InImagePlace(t, big_r)));
        }
      }
    } else {
      QXRT_Q7_TRY(AllRows(t));
    }
  }
  return qxrtSuccess;
}

// The bank need of a candidate of `n` output rows.
struct TileSearch {
  // The inputs of one search, constant while it runs; only the candidate `n` changes. The
  // initializer in `qxrtInternalQ7SearchTileRows` is positional, so the order of these members
  // matters.
  uint32_t step, out_width, wide, align, even_rows, frac_bits, in_height, in_width, depth, chroma, extra_row, aux_bytes,
      banks, in_offset;

  // Division rounded up, with 0 for a zero divisor, so an `align` of 0 causes no division by zero.
  static uint32_t Ceil(uint32_t x, uint32_t y) { return y == 0 ? 0 : (x + y - 1) / y; }

  // Computes the input and output banks for `n` rows and tests them against the limits. `n` must
  // be at least 1, because `n - 1` is unsigned; the search never offers 0.
  bool Fits(uint32_t n, uint32_t* in_banks) const {
    const uint32_t k = wide ? 64 : 8;
    // The source row reached by the last output row, rounded up and held within the input. With
    // even rows required, 4 source rows on gives (4 + 5) & ~1 = 8 rows, and 5 gives 10.
    uint32_t r = Ceil((n - 1) * step, 1u << frac_bits);
    r = std::min(r, in_height + in_offset - 1);
    uint32_t in_rows = r + 2;
    if (even_rows) in_rows = (r + 4 + 1) & ~1u;
    // Eight banks for each 32768 bytes begun: 100 rows of 1920 bytes are 192000 bytes, hence 6 * 8
    // = 48 banks.
    uint32_t i = Ceil(in_rows * in_width * depth, 32768) * 8;
    uint32_t b = depth * out_width * n;
    if (extra_row) b += depth * out_width;
    uint32_t o = 0;
    if (chroma == 0) {
      // Wide output is counted in steps of 64 banks per 262144 bytes, narrow output in steps of 8
      // per 32768.
      o = Ceil(b, k * 4096) * k;
    } else {
      o = Ceil(b, 32768) * 8;
      // With chroma, `h` is the size of the half-width, half-height plane and `a` that of the
      // auxiliary data.
      const uint32_t h = Ceil(out_width / 2, align) * align * depth * (n / 2);
      const uint32_t a = aux_bytes * (n >> chroma);
      uint32_t a2 = 0;
      if (!wide) {
        // The maximum, not the sum: the chroma plane shares the input area, so the area must suit
        // the larger of the two.
        i = std::max(i, Ceil(h, 32768) * 8);
        a2 = Ceil(a, 32768) * 8;
      } else {
        i = std::max(i, Ceil(h, 65536) * 16);
        a2 = Ceil(a, 262144) * 64;
      }
      // An even `chroma` puts the auxiliary data in the output area, an odd one in the input area,
      // again shared and not added.
      if (chroma % 2 == 0) {
        o = std::max(o, a2);
      } else {
        i = std::max(i, a2);
      }
    }
    *in_banks = i;
    // Besides the total, each side is limited to 128 banks. `*in_banks` is written for a failing
    // candidate too, so the caller keeps it only on success.
    return i + o <= banks && i <= 128 && o <= 128;
  }
};

}  // namespace

int32_t qxrt_internal_genQ7ARoiresizeInst(qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w, int32_t y_frac,
                                          int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                          qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                          qxrt_q7_feature_geom_t out_geom, int32_t reserved, uint64_t* cycles) {
  return GenRoiresize(true, buffer, step_h, step_w, y_frac, x_start, mode, in_loc, out_loc, in_geom, out_geom, reserved,
                      cycles);
}

int32_t qxrt_internal_genQ7RoiresizeInst(qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w, int32_t y_frac,
                                         int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                         qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                         qxrt_q7_feature_geom_t out_geom, int32_t reserved, uint64_t* cycles) {
  return GenRoiresize(false, buffer, step_h, step_w, y_frac, x_start, mode, in_loc, out_loc, in_geom, out_geom,
                      reserved, cycles);
}

// Chooses the march at run time. Its argument order differs from the two above: here the cycles
// come first and the march flag last.
int32_t qxrt_internal_genRoiresizeInst(uint64_t* cycles, qxrt_vector_t* buffer, int32_t step_h, uint32_t step_w,
                                       int32_t y_frac, int32_t x_start, int32_t mode, qxrt_q7_sram_loc_t in_loc,
                                       qxrt_q7_sram_loc_t out_loc, qxrt_q7_feature_geom_t in_geom,
                                       qxrt_q7_feature_geom_t out_geom, int32_t reserved, int32_t is_q7a) {
  return GenRoiresize(is_q7a != 0, buffer, step_h, step_w, y_frac, x_start, mode, in_loc, out_loc, in_geom, out_geom,
                      reserved, cycles);
}

int32_t qxrt_internal_genLoadInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t ddr_addr, uint32_t ddr_reg,
                                  uint32_t feature_size, uint32_t line_bytes, qxrt_q7_sram_loc_t loc,
                                  uint32_t ddr_stride, int32_t /*reserved*/, bool is_q7a) {
  // The size has to be a multiple of 16 bytes. The store below makes no such demand.
  QXRT_ASSERT((feature_size % 16U) == 0U);
  return GenTransfer(false, buffer, cycles, ddr_addr, ddr_reg, feature_size, line_bytes, loc, ddr_stride, is_q7a);
}

int32_t qxrt_internal_genStoreInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t ddr_addr, uint32_t ddr_reg,
                                   uint32_t feature_size, uint32_t line_bytes, qxrt_q7_sram_loc_t loc,
                                   uint32_t ddr_stride, int32_t /*reserved*/, bool is_q7a) {
  return GenTransfer(true, buffer, cycles, ddr_addr, ddr_reg, feature_size, line_bytes, loc, ddr_stride, is_q7a);
}

int32_t qxrt_internal_genQ7ALoadPyramidInst(qxrt_vector_t* buffer, uint32_t y_addr, uint32_t uv_addr, uint32_t y_bytes,
                                            uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                            qxrt_q7_sram_loc_t loc, bool nv12, uint64_t* cycles) {
  return GenPyramid(true, buffer, y_addr, uv_addr, y_bytes, rows, row_bytes, ddr_stride, loc, nv12, cycles);
}

int32_t qxrt_internal_genQ7LoadPyramidInst(qxrt_vector_t* buffer, uint32_t y_addr, uint32_t uv_addr, uint32_t y_bytes,
                                           uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                           qxrt_q7_sram_loc_t loc, bool nv12, uint64_t* cycles) {
  return GenPyramid(false, buffer, y_addr, uv_addr, y_bytes, rows, row_bytes, ddr_stride, loc, nv12, cycles);
}

int32_t qxrt_internal_genLoadPyramidInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t y_addr, uint32_t uv_addr,
                                         uint32_t y_bytes, uint32_t rows, uint32_t row_bytes, uint32_t ddr_stride,
                                         qxrt_q7_sram_loc_t loc, bool nv12, int32_t is_q7a) {
  return GenPyramid(is_q7a != 0, buffer, y_addr, uv_addr, y_bytes, rows, row_bytes, ddr_stride, loc, nv12, cycles);
}

namespace {

// The pooling group of either march; `over_budget` is the status above the SRAM budget of 160.
int32_t PoolingGroup(qxrt_vector_t* buffer, bool is_q7a, int32_t over_budget, uint32_t pool_flag, uint64_t* cycles,
                     const QxrtQ7PoolingArgs& args) {
  // Emits address, input shape, pooling and Check. The estimate counts groups of 8 input columns:
  // 4 planes, 10 output rows and width 64 give 40 * 8 + 22 = 342 cycles.
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  if (args.in_loc.unit * args.in_loc.slice_width + args.out_loc.unit * args.out_loc.slice_width > 160) {
    return QXRT_Q7_FAIL(over_budget);
  }
  QXRT_Q7_TRY(EmitSetFeatureAddr(buffer, is_q7a, args.in_loc, args.out_loc, true));
  Builder<5> feature(kQ7SetFeature, is_q7a);
  QXRT_Q7_TRY(BuildSetFeature(&feature, args.in_geom));
  QXRT_Q7_TRY(feature.Emit(buffer));
  Builder<7> b(kQ7Pooling, is_q7a);
  QXRT_Q7_TRY(b.Set(kPoolZero57, 0));
  // Only the low 8 bits of the flag are encoded, so higher bits are dropped without an error.
  QXRT_Q7_TRY(b.Set(kPoolFlag, pool_flag & 0xFF));
  QXRT_Q7_TRY(b.Set(kPoolFormat16, args.out_geom.format == 16 || args.out_geom.format == 17 ? 1 : 0));
  QXRT_Q7_TRY(b.Set(kPoolOutRowPitch, args.out_geom.row_pitch));
  QXRT_Q7_TRY(b.Set(kPoolOutPlanePitch, args.out_geom.plane_pitch));
  QXRT_Q7_TRY(b.Set(kPoolZero29, 0));
  QXRT_Q7_TRY(b.Set(kPoolZero28, 0));
  QXRT_Q7_TRY(b.Emit(buffer));
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckPooling));
  *cycles = uint64_t{args.in_geom.planes * args.out_geom.height} * ((args.in_geom.width - 1) / 8 + 1) + 22;
  return qxrtSuccess;
}

}  // namespace

int32_t qxrt_internal_genQ7APoolingInst(qxrt_vector_t* buffer, uint32_t pool_flag, uint64_t* cycles,
                                        QxrtQ7PoolingArgs args) {
  // Over the SRAM budget, Q7A answers with `qxrtErrorInvalidRoi` and Q7 with
  // `qxrtErrorIllegalCPUOperator`, so a caller must expect either.
  return PoolingGroup(buffer, true, qxrtErrorInvalidRoi, pool_flag, cycles, args);
}

int32_t qxrtInternalGenQ7PoolingInst(qxrt_vector_t* buffer, uint32_t pool_flag, uint64_t* cycles,
                                     QxrtQ7PoolingArgs args) {
  return PoolingGroup(buffer, false, qxrtErrorIllegalCPUOperator, pool_flag, cycles, args);
}

int32_t qxrt_internal_genReorderInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t count, uint32_t group,
                                     bool is_q7a, qxrt_q7_sram_loc_t loc) {
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  // The values stand in the order of the kReorder indexes, which also select the field widths
  // below and are used by `Q7PackWord`. Count and group are stored less one, so a 0 wraps to
  // 0xFFFFFFFF and fails the width test.
  const uint32_t fields[7] = {loc.slice_wrap, group - 1, count - 1, loc.slice_offset, loc.slice_id, 0, 1};
  // Packs the word without a `Builder`, so the widths are tested here, before a slot is taken. The
  // last two fields are the constants 0 and 1 and need no test.
  for (const uint32_t index :
       {kReorderSramSliceId, kReorderSramOffset, kReorderCountM1, kReorderGroupM1, kReorderSliceWrap}) {
    if (fields[index] > Q7FieldMax(kQ7Reorder, index, is_q7a)) {
      Fail(qxrtErrorInvalidField, __LINE__);
      return qxrtErrorForDeveloper;
    }
  }
  void* slot = nullptr;
  const int32_t appended = qxrtInternalVectorAppendOne(&slot, buffer);
  if (appended != qxrtSuccess) return QXRT_Q7_FAIL(appended);
  if (slot == nullptr) return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
  const uint64_t word = Q7PackWord(kQ7Reorder, fields, is_q7a);
  std::memcpy(slot, &word, sizeof(word));
  // The top six bits of the word hold the opcode; this confirms that packing left them intact.
  if ((word >> 58) != Q7KindOpcode(kQ7Reorder)) return QXRT_Q7_FAIL(qxrtErrorInvalidInstruction);
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckReorder));
  *cycles = 2 * uint64_t{count} + 4;
  return qxrtSuccess;
}

int32_t qxrt_internal_genFetchRoiInst(qxrt_vector_t* buffer, uint64_t* cycles, uint32_t width, uint32_t planes,
                                      int32_t /*reserved*/, bool is_q7a, qxrt_q7_sram_loc_t loc,
                                      qxrt_q7_feature_geom_t roi_geom, qxrt_q7_feature_geom_t src_geom) {
  QXRT_Q7_TRY(CheckSlotSize(buffer));
  // The same place serves as source and destination; the two sets of pitches below tell the
  // layouts apart.
  QXRT_Q7_TRY(EmitSetFeatureAddr(buffer, is_q7a, loc, loc, false));
  Builder<5> region(kQ7SetFetchRoi, is_q7a);
  QXRT_Q7_TRY(region.Set(kRoiPlanes, planes));
  QXRT_Q7_TRY(region.Set(kRoiZero16, 0));
  QXRT_Q7_TRY(region.Set(kRoiHeightM1, roi_geom.height - 1));
  QXRT_Q7_TRY(region.Set(kRoiZero11, 0));
  // Width and planes come from the arguments, not from `roi_geom`, which supplies only the height,
  // the format and the destination pitches.
  QXRT_Q7_TRY(region.Set(kRoiWidthM1, width - 1));
  QXRT_Q7_TRY(region.Emit(buffer));
  Builder<6> fetch(kQ7FetchRoi, is_q7a);
  QXRT_Q7_TRY(fetch.Set(kFetchDstRowPitch, roi_geom.row_pitch));
  QXRT_Q7_TRY(fetch.Set(kFetchDstPlanePitch, roi_geom.plane_pitch));
  QXRT_Q7_TRY(fetch.Set(kFetchSrcRowPitch, src_geom.row_pitch));
  QXRT_Q7_TRY(fetch.Set(kFetchSrcPlanePitch, src_geom.plane_pitch));
  QXRT_Q7_TRY(fetch.Set(kFetchFormat16, roi_geom.format == 16 ? 1 : 0));
  QXRT_Q7_TRY(fetch.Set(kFetchZero6, 0));
  QXRT_Q7_TRY(fetch.Emit(buffer));
  QXRT_Q7_TRY(EmitCheck(buffer, is_q7a, kCheckFetchRoi));
  // Format 14 counts groups of 8 columns, the others 8 times the groups of 16. For 4 planes, 10
  // rows and width 20 the work is 23 + 120 = 143 in format 14 and 23 + 640 = 663 otherwise.
  const uint32_t work = roi_geom.format == 14 ? 23 + planes * roi_geom.height * ((width + 7) / 8)
                                              : 23 + planes * 8 * roi_geom.height * ((width + 15) / 16);
  *cycles = 12 + uint64_t{work};
  return qxrtSuccess;
}

int32_t qxrt_internal_genLoadNV12WithPadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                             int32_t img_stride, int32_t roi_top, int32_t roi_left, int32_t roi_bottom,
                                             int32_t roi_right, qxrt_q7_sram_loc_t loc, uint32_t pad_mode, bool nv12,
                                             bool is_q7a, uint64_t* cycles) {
  // The left bound may be negative but must be a multiple of 16: -16 passes and -8 is refused.
  // Empty regions are refused as well.
  if (roi_left % 16 != 0 || img_stride % 16 != 0 || roi_right < roi_left || roi_bottom < roi_top) {
    return QXRT_Q7_FAIL(qxrtErrorForDeveloper);
  }
  // The padding code works with a width rounded up to 16. An image of width 1910 is treated as
  // 1920, so padding starts at column 1920.
  const int32_t width = (img_width + 15) & ~15;
  // Zeros and constants produce the same stream, as the mode is not passed on. What differs is the
  // data the caller binds to DDR register 0.
  if (pad_mode == 0 || pad_mode == 2) {
    return qxrt_internal_genLoadNV12WithConstPadInst(buffer, img_height, width, img_stride, roi_top, roi_left,
                                                     roi_bottom, roi_right, loc, nv12, is_q7a, cycles);
  }
  if (pad_mode == 1) {
    return qxrt_internal_genLoadNV12WithEdgePadInst(buffer, img_height, width, img_stride, roi_top, roi_left,
                                                    roi_bottom, roi_right, loc, nv12, is_q7a, cycles);
  }
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                           "roiresize pad mode %d unsupported.\n", static_cast<int32_t>(pad_mode));
  std::fflush(GetStderrDetail());
  return qxrtErrorFunctionNotImplemented;
}

int32_t qxrt_internal_genLoadNV12WithConstPadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                                  int32_t img_stride, int32_t roi_top, int32_t roi_left,
                                                  int32_t roi_bottom, int32_t roi_right, qxrt_q7_sram_loc_t loc,
                                                  bool nv12, bool is_q7a, uint64_t* cycles) {
  PaddedRegion region(buffer, img_height, img_width, img_stride, roi_top, roi_left, roi_bottom, roi_right, loc, nv12,
                      is_q7a);
  // On failure `*cycles` is left untouched, while instructions appended before the failing step
  // remain in the buffer.
  QXRT_Q7_TRY(region.Constant());
  *cycles = region.cycles();
  return qxrtSuccess;
}

int32_t qxrt_internal_genLoadNV12WithEdgePadInst(qxrt_vector_t* buffer, int32_t img_height, int32_t img_width,
                                                 int32_t img_stride, int32_t roi_top, int32_t roi_left,
                                                 int32_t roi_bottom, int32_t roi_right, qxrt_q7_sram_loc_t loc,
                                                 bool nv12, bool is_q7a, uint64_t* cycles) {
  PaddedRegion region(buffer, img_height, img_width, img_stride, roi_top, roi_left, roi_bottom, roi_right, loc, nv12,
                      is_q7a);
  QXRT_Q7_TRY(region.Edge());
  *cycles = region.cycles();
  return qxrtSuccess;
}

// Finds by bisection the largest number of rows that fits the banks, and returns it with its input
// banks; 0 means that none fits. It relies on the need growing with the rows, as a failed
// candidate rules out the larger ones.
uint32_t qxrtInternalQ7SearchTileRows(uint32_t* out_in_banks, uint32_t step, uint32_t rows, uint32_t out_width,
                                      uint32_t wide, uint32_t align, uint32_t even_rows, uint32_t frac_bits,
                                      uint32_t in_height, uint32_t in_width, uint32_t depth, uint32_t chroma,
                                      uint32_t extra_row, uint32_t aux_bytes, uint32_t banks, uint32_t in_offset) {
  const TileSearch search{step,     out_width, wide,   align,     even_rows, frac_bits, in_height,
                          in_width, depth,     chroma, extra_row, aux_bytes, banks,     in_offset};
  // With chroma the tile height moves in steps of two, as two luma rows share a chroma row.
  const uint32_t s = chroma != 0 ? 2 : 1;
  // `lo` is the largest count known to fit and `hi` the largest still possible. For 10 rows of
  // which 6 fit, the candidates are 5 (fits), 8 (fails, `hi` 7), 6 (fits) and 7 (fails, `hi` 6),
  // and the result is 6.
  uint32_t lo = 0;
  uint32_t hi = rows;
  bool narrowing = false;
  uint32_t remembered = 0;
  while (lo < hi) {
    const uint32_t sum = lo + hi;
    uint32_t n = 0;
    if (chroma == 0) {
      // Rounds up after a success, so the candidate exceeds `lo`, and down after a failure, unless
      // that would give 0.
      n = !narrowing || sum / 2 == 0 ? (sum + 1) / 2 : sum / 2;
    } else {
      // Even candidates only: a sum of 14 gives 8 when rounding up and 6 when rounding down.
      const uint32_t wide_pick = ((sum + 3) / 2) & ~1u;
      const uint32_t narrow_pick = (sum / 2) & ~1u;
      n = !narrowing || narrow_pick == 0 ? wide_pick : narrow_pick;
      // An even candidate past the rows asked for would give a tile taller than the output.
      if (n > hi) {
        n = hi & ~1u;
        // No even count is left above `lo`: with `lo` 4 and `hi` 5 the search ends at 4.
        if (n <= lo) break;
      }
    }
    uint32_t in_banks = 0;
    if (search.Fits(n, &in_banks)) {
      lo = n;
      remembered = in_banks;
      // Needed for progress. With `lo` 5 and `hi` 6 after a failure, rounding down offers 5 again;
      // clearing the flag makes the next candidate 6 instead of 5 for ever.
      narrowing = false;
      if (n >= hi) break;
    } else {
      // Keeps the unsigned `n - s` below from wrapping.
      if (n < s) break;
      narrowing = true;
      hi = n - s;
    }
  }
  // The banks belong to the last candidate that fitted, which is `lo`. The pointer may be null if
  // the caller needs only the rows.
  if (out_in_banks != nullptr) *out_in_banks = lo == 0 ? 0 : remembered;
  return lo;
}

}  // namespace qxdk
