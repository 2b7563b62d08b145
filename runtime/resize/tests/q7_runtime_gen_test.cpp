// The first generation's run-time generators: ROI resize with its split and refusals, loads,
// stores and pyramid loads, pooling, reorder and ROI fetch, and the row-tile search.
#include "runtime/resize/q7_runtime_gen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/base/tests/word_buffer_fixture.h"
#include "runtime/resize/tests/q7_stream_reader.h"

namespace qxdk {
namespace {

// Each test calls one generator on the fixture's word buffer, decodes the buffer and checks the
// order of the instructions, selected fields and the cycle estimate. Loc and Geom build the
// arguments with defaults, and a string with one letter per word gives the expected order. The
// generators append to the buffer, so tests clear its count wherever a later check depends on word
// positions or on nothing having been written. Refusals are checked by status, by the captured log
// and by how many words remain. The row-tile search at the end needs no buffer and is tested on
// its own.
constexpr qxrt_q7_sram_loc_t Loc(uint32_t id, uint32_t offset, uint32_t width = 1, uint32_t wrap = 0,
                                 uint32_t unit = 8) {
  return qxrt_q7_sram_loc_t{id, offset, unit, width, wrap};
}
// Both pitches get the same value, so a test that needs them to differ has to fill the struct
// itself.
constexpr qxrt_q7_feature_geom_t Geom(uint32_t width, uint32_t height, uint32_t pitch = 8, uint32_t format = 14) {
  return qxrt_q7_feature_geom_t{1, pitch, pitch, width, height, format};
}

class Q7GenTest : public WordBufferTest {
 protected:
  std::vector<Q7Word> Words(bool is_q7a) const { return DecodeQ7Stream(buffer_, is_q7a); }
  // The vertical step is fixed at 256 and only the horizontal step and start vary. The generator
  // takes the cycle pointer before the buffer, the reverse of the load and store generators.
  // Nothing is cleared here, so successive calls add up in the buffer.
  int32_t Resize(bool is_q7a, uint32_t step_w, int32_t x_start, qxrt_q7_sram_loc_t in, qxrt_q7_sram_loc_t out,
                 qxrt_q7_feature_geom_t in_geom, qxrt_q7_feature_geom_t out_geom, uint64_t* cycles) {
    return qxrt_internal_genRoiresizeInst(cycles, &buffer_, 256, step_w, 0, x_start, 1, in, out, in_geom, out_geom, -1,
                                          is_q7a ? 1 : 0);
  }
};

// At step 256 each output pixel advances the input by one pixel, so the second block starts 2032
// pixels on in both places: 2032 / 8 = 254 SRAM units, with no fraction left over.
TEST_F(Q7GenTest, ResizeOfALongRowIsSplitIntoBlocks) {
  uint64_t cycles = 0;
  ASSERT_EQ(Resize(true, 256, 0, Loc(0, 0), Loc(4, 0), Geom(2048, 1, 256), Geom(2048, 1, 256), &cycles), qxrtSuccess);
  const auto words = Words(true);
  EXPECT_EQ(Q7Letters(words), "FSOZCFSOZC");
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].out_shape.width, 2032u);
  EXPECT_EQ(runs[1].out_shape.width, 16u);
  EXPECT_EQ(runs[1].x_frac, 0u);
  EXPECT_EQ(runs[1].in.slice_offset, 254u);
  EXPECT_EQ(runs[1].out.slice_offset, 254u);
  EXPECT_EQ(runs[1].in_shape.width, 16u) << "2048 less 2032";
  // Each block's estimate: base = rows x ceil(width / 4), doubled, + 15, x 3 / 2, + 16.
  EXPECT_EQ(cycles, (508u * 2 + 15) * 3 / 2 + 16 + (4u * 2 + 15) * 3 / 2 + 16);
}

TEST_F(Q7GenTest, ResizeRefusals) {
  // The odd starting value makes the later check for 0 meaningful: a call must have written it.
  uint64_t cycles = 99;
  // A step too large for any block: the log line with the step, then 57.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Resize(true, 65535, 0, Loc(0, 0), Loc(4, 0), Geom(8, 1), Geom(16, 1), &cycles), qxrtErrorForDeveloper);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("roiresize step w too large, can not generate one block output at ont inst. step = 65535\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("qxrtErrorForDeveloper\n"), std::string::npos);
  // Output width 0 on the split path: no words, cycles 0.
  EXPECT_EQ(Resize(true, 65535 / 4, 0x7FFFF, Loc(0, 0), Loc(4, 0), Geom(8, 1), Geom(0, 1), &cycles), qxrtSuccess);
  EXPECT_EQ(cycles, 0u);
  // The buffer has not been cleared since the start of the test, so this covers the refused step
  // as well as the empty output.
  EXPECT_EQ(buffer_.count, 0u);
  // The SRAM budget: 8 x 10 + 8 x 10 = 160 passes, 8 x 10 + 8 x 11 fails with 24.
  EXPECT_EQ(Resize(false, 256, 0, Loc(0, 0, 10), Loc(20, 0, 10), Geom(8, 1), Geom(8, 1), &cycles), qxrtSuccess);
  ::testing::internal::CaptureStderr();
  // The budget counts unit size times slice width for input and output together: 80 + 88 = 168 is
  // 8 over the 160 that the call before just reached.
  EXPECT_EQ(Resize(false, 256, 0, Loc(0, 0, 10), Loc(20, 0, 11), Geom(8, 1), Geom(8, 1), &cycles),
            qxrtErrorIllegalCPUOperator);
  // An input offset of 1024: out of range on Q7 (reported as an invalid field), in range on Q7A.
  buffer_.count = 0;
  // The returned status and the logged one differ on purpose of the check: the caller gets
  // qxrtErrorForDeveloper while the log names qxrtErrorInvalidField. The count was cleared first
  // because the accepted call above had left its words.
  EXPECT_EQ(Resize(false, 256, 0, Loc(0, 1024), Loc(4, 0), Geom(8, 1), Geom(8, 1), &cycles), qxrtErrorForDeveloper);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("qxrtErrorInvalidField\n"), std::string::npos);
  EXPECT_EQ(buffer_.count, 0u) << "nothing written before the records are complete";
  EXPECT_EQ(Resize(true, 256, 0, Loc(0, 1024), Loc(4, 0), Geom(8, 1), Geom(8, 1), &cycles), qxrtSuccess);
}

// The start of 1792 / 256 is pixel 7, so 12 columns at one pixel each reach pixel 18, while the
// input ends at pixel 15. Q7A refuses this geometry before writing a word; Q7 accepts the same
// arguments.
TEST_F(Q7GenTest, Q7AHardwareRestriction) {
  uint64_t cycles = 0;
  // 16 input pixels at step 256 from 1792/256: 9 of the 12 output columns lie inside the input.
  const auto in = Geom(16, 1);
  const auto out = Geom(12, 1);
  EXPECT_EQ(Resize(true, 256, 1792, Loc(0, 0), Loc(4, 0), in, out, &cycles), qxrtErrorInvalidRoi);
  EXPECT_EQ(buffer_.count, 0u);
  EXPECT_EQ(Resize(false, 256, 1792, Loc(0, 0), Loc(4, 0), in, out, &cycles), qxrtSuccess) << "never on Q7";
}

// Format 17 against 16, and 15 against 14, differ only in the first flag; the other two flags are
// 2 for formats 16 and 17 and 0 for 14 and 15.
TEST_F(Q7GenTest, OutputFormatFlags) {
  struct Case {
    uint32_t format;
    uint32_t a, b, c;
  };
  for (const Case& k : {Case{17, 1, 2, 2}, Case{16, 0, 2, 2}, Case{15, 1, 0, 0}, Case{14, 0, 0, 0}}) {
    buffer_.count = 0;
    uint64_t cycles = 0;
    ASSERT_EQ(Resize(false, 256, 0, Loc(0, 0), Loc(4, 0), Geom(8, 1), Geom(8, 1, 8, k.format), &cycles), qxrtSuccess);
    const auto words = Words(false);
    // The meaning of a field index depends on the word's kind, so the kind is confirmed before the
    // fields are read.
    ASSERT_EQ(words[2].kind, kQ7SetOutput);
    EXPECT_EQ(words[2].fields[kOutFormatA], k.a) << k.format;
    EXPECT_EQ(words[2].fields[kOutFormatB], k.b) << k.format;
    EXPECT_EQ(words[2].fields[kOutFormatC], k.c) << k.format;
  }
}

TEST_F(Q7GenTest, LoadsAndStores) {
  uint64_t cycles = 0;
  struct Case {
    bool is_q7a;
    uint32_t line, stride;
  };
  // The same request is encoded in different units: Q7A holds line and stride divided by 16, 256 /
  // 16 = 16 and 512 / 16 = 32, while Q7 holds the plain byte counts.
  for (const Case& k : {Case{true, 16, 32}, Case{false, 256, 512}}) {
    buffer_.count = 0;
    ASSERT_EQ(qxrt_internal_genLoadInst(&buffer_, &cycles, 64, 3, 4096, 256, Loc(2, 5), 512, -1, k.is_q7a),
              qxrtSuccess);
    const auto words = Words(k.is_q7a);
    ASSERT_EQ(Q7Letters(words), "ALC");
    EXPECT_EQ(words[0].fields[kDdrReg], 3u);
    EXPECT_EQ(words[0].fields[kDdrSize], 4096u);
    EXPECT_EQ(words[1].fields[kLoadLineBytes], k.line);
    EXPECT_EQ(words[1].fields[kLoadDdrStride], k.stride);
    EXPECT_EQ(words[1].fields[kLoadAlignMode], 1u);
    EXPECT_EQ(words[1].fields[kLoadSramSliceId], 2u);
    EXPECT_EQ(words[1].fields[kLoadSramOffset], 5u);
    EXPECT_EQ(words[2].fields[kCheckLoad], 1u);
    // The division truncates: 4096 / 10 = 409, and 617 with the constant part.
    EXPECT_EQ(cycles, 4096u / 10 + 208);
  }
  buffer_.count = 0;
  ::testing::internal::CaptureStderr();
  // A stride of 128 is shorter than the line of 256. The load refuses that before its address
  // word, whereas the store below accepts the same pair.
  EXPECT_EQ(qxrt_internal_genLoadInst(&buffer_, &cycles, 0, 3, 4096, 256, Loc(0, 0), 128, -1, true),
            qxrtErrorForDeveloper);
  EXPECT_EQ(buffer_.count, 0u);
  ASSERT_EQ(qxrt_internal_genStoreInst(&buffer_, &cycles, 0, 1, 4096, 256, Loc(0, 0, 1, 0, 64), 128, -1, true),
            qxrtSuccess);
  EXPECT_EQ(cycles, 4096u / 9 + 108);
  const auto words = Words(true);
  EXPECT_EQ(Q7Letters(words), "ATC");
  EXPECT_EQ(words[1].fields[kStoreLineBytes], 16u);
  EXPECT_EQ(words[1].fields[kStoreDdrStride], 8u);
  // The align mode follows the unit of the SRAM place: 1 for the unit of 8 used in the loads
  // above, 2 for 64. A unit of 16 has no mode and is refused below for both directions.
  EXPECT_EQ(words[1].fields[kStoreAlignMode], 2u);
  EXPECT_EQ(words[2].fields[kCheckStore], 1u);
  EXPECT_EQ(qxrt_internal_genStoreInst(&buffer_, &cycles, 0, 1, 4096, 256, Loc(0, 0, 1, 0, 16), 256, -1, false),
            qxrtErrorIllegalLayout);
  EXPECT_EQ(qxrt_internal_genLoadInst(&buffer_, &cycles, 0, 1, 4096, 256, Loc(0, 0, 1, 0, 16), 256, -1, false),
            qxrtErrorIllegalLayout);
  ::testing::internal::GetCapturedStderr();
}

// A pyramid load is four words: luma address, chroma address, the load and its check. Load number
// k of a split therefore begins at word 4 x k, which is how the indices below pick out pieces and
// rows.
TEST_F(Q7GenTest, PyramidLoads) {
  uint64_t cycles = 0;
  // Three rows: refused after both address words.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrt_internal_genLoadPyramidInst(&buffer_, &cycles, 0, 0, 96, 3, 32, 64, Loc(0, 0), true, 1),
            qxrtErrorIllegalLayout);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Q7Letters(Words(true)), "AA");
  // One row: the row length is the stride.
  buffer_.count = 0;
  ASSERT_EQ(qxrt_internal_genLoadPyramidInst(&buffer_, &cycles, 16, 32, 32, 1, 32, 640, Loc(0, 0), true, 1),
            qxrtSuccess);
  auto words = Words(true);
  ASSERT_EQ(Q7Letters(words), "AAPC");
  EXPECT_EQ(words[0].fields[kDdrReg], 3u);
  EXPECT_EQ(words[1].fields[kDdrReg], 4u);
  EXPECT_EQ(words[1].fields[kDdrAuxFlag], 1u);
  // The chroma address word carries 64, twice the size of 32 passed in.
  EXPECT_EQ(words[1].fields[kDdrSize], 64u);
  // The stride passed in is 640, yet the word holds 32; with a single row there is no second row
  // for a stride to reach.
  EXPECT_EQ(words[2].fields[kPyrDdrStride], 32u);
  EXPECT_EQ(words[3].fields[kCheckLoadPyramid], 1u);
  EXPECT_EQ(cycles, 32u * 7 / 10 + 312 + 32);
  // NV12 rows of 4000 bytes: per row 3840 bytes and 160 bytes 480 SRAM rows later.
  buffer_.count = 0;
  ASSERT_EQ(qxrt_internal_genLoadPyramidInst(&buffer_, &cycles, 0, 0, 8000, 2, 4000, 4000, Loc(0, 0), true, 1),
            qxrtSuccess);
  words = Words(true);
  ASSERT_EQ(Q7Letters(words), "AAPCAAPCAAPCAAPC");
  // Each row of 4000 bytes is cut into 3840 + 160. The rest goes to SRAM row 3840 / 8 = 480 and is
  // read from DDR address 3840, so it continues the first piece on both sides.
  EXPECT_EQ(words[2].fields[kPyrRowBytes], 3840u);
  EXPECT_EQ(words[6].fields[kPyrRowBytes], 160u);
  EXPECT_EQ(words[6].fields[kPyrSramOffset], 480u);
  EXPECT_EQ(words[4].fields[kDdrAddr], 3840u);
  EXPECT_EQ(words[10].fields[kPyrSramOffset], 500u) << "the second row 4000 / 8 rows on";
  EXPECT_EQ(words[8].fields[kDdrAddr], 4000u);
  // A stride of 4096: one load per row, the chroma address advancing every second row.
  buffer_.count = 0;
  // The last argument selects the march, 0 here, so the words are decoded as Q7.
  ASSERT_EQ(qxrt_internal_genLoadPyramidInst(&buffer_, &cycles, 0, 0, 0, 4, 32, 4096, Loc(0, 0), true, 0), qxrtSuccess);
  words = Words(false);
  ASSERT_EQ(Q7Letters(words), "AAPCAAPCAAPCAAPC");
  // The chroma offset is the row number halved, rounded down, times the stride: rows 2 and 3 both
  // read at 1 x 4096.
  const uint32_t uv[4] = {0, 0, 4096, 4096};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(words[4 * i].fields[kDdrAddr], 4096u * i);
    EXPECT_EQ(words[4 * i + 1].fields[kDdrAddr], uv[i]) << i;
  }
}

TEST_F(Q7GenTest, PoolingReorderAndFetch) {
  uint64_t cycles = 0;
  // The wraps of 5 and 6 are given so that the checks below can show that pooling writes 0 for
  // both, while the slice width of 2 is kept, stored less one.
  QxrtQ7PoolingArgs args{Loc(0, 3, 2, 5), 0, Loc(4, 7, 1, 6), 0, Geom(16, 4), Geom(8, 2, 8, 17)};
  ASSERT_EQ(qxrt_internal_genQ7APoolingInst(&buffer_, 0x101, &cycles, args), qxrtSuccess);
  auto words = Words(true);
  ASSERT_EQ(Q7Letters(words), "FSMC");
  EXPECT_EQ(words[0].fields[kInSliceWrap], 0u);
  EXPECT_EQ(words[0].fields[kOutSliceWrap], 0u);
  EXPECT_EQ(words[0].fields[kInSliceWidthM1], 1u);
  // The flag passed is 0x101; the bits above the low byte do not reach the word.
  EXPECT_EQ(words[2].fields[kPoolFlag], 1u) << "the low byte";
  EXPECT_EQ(words[2].fields[kPoolFormat16], 1u);
  EXPECT_EQ(words[3].fields[kCheckPooling], 1u);
  EXPECT_EQ(cycles, 1u * 2 * 2 + 22);
  // Only the output slice width changes, from 1 to 20, and that alone turns the accepted pooling
  // into a refusal.
  args.out_loc.slice_width = 20;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrt_internal_genQ7APoolingInst(&buffer_, 0, &cycles, args), qxrtErrorInvalidRoi);

  buffer_.count = 0;
  ASSERT_EQ(qxrt_internal_genReorderInst(&buffer_, &cycles, 1, 1, false, Loc(3, 9, 1, 2)), qxrtSuccess);
  words = Words(false);
  ASSERT_EQ(Q7Letters(words), "RC");
  // Unlike pooling, reorder keeps the wrap: the place's wrap 2, offset 9 and slice 3 all appear in
  // the word.
  EXPECT_EQ(words[0].fields, (std::vector<uint32_t>{2, 0, 0, 9, 3, 0, 1}));
  EXPECT_EQ(words[1].fields[kCheckReorder], 1u);
  EXPECT_EQ(cycles, 6u);
  // 16385 is one step past a limit on Q7 that Q7A does not have, and 0 is refused on Q7A, so the
  // same count must be judged by march.
  EXPECT_EQ(qxrt_internal_genReorderInst(&buffer_, &cycles, 16385, 1, false, Loc(0, 0)), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrt_internal_genReorderInst(&buffer_, &cycles, 0, 1, true, Loc(0, 0)), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrt_internal_genReorderInst(&buffer_, &cycles, 16385, 1, true, Loc(0, 0)), qxrtSuccess);

  buffer_.count = 0;
  // The two geometries have different pitches so that a swap would show: the fetch word lists the
  // source's 9 and 4 before the region's 6 and 3.
  const qxrt_q7_feature_geom_t region{1, 6, 3, 20, 5, 17};
  const qxrt_q7_feature_geom_t source{1, 9, 4, 20, 5, 14};
  ASSERT_EQ(qxrt_internal_genFetchRoiInst(&buffer_, &cycles, 20, 2, -1, true, Loc(1, 2), region, source), qxrtSuccess);
  words = Words(true);
  ASSERT_EQ(Q7Letters(words), "FGXC");
  EXPECT_EQ(words[1].fields, (std::vector<uint32_t>{2, 0, 19, 0, 4}));
  EXPECT_EQ(words[2].fields, (std::vector<uint32_t>{0, 0, 9, 4, 6, 3})) << "format 17 leaves format16 0";
  EXPECT_EQ(cycles, 12u + 23 + 2 * 8 * 5 * 2);
  buffer_.count = 0;
  // The argument 2 of the accepted call is the first field of the second word. With 128 that word
  // is refused, and the address word before it stays in the buffer.
  EXPECT_EQ(qxrt_internal_genFetchRoiInst(&buffer_, &cycles, 20, 128, -1, true, Loc(1, 2), region, source),
            qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Q7Letters(Words(true)), "F") << "refused after the address word";
}

// How many words remain depends on when a generator writes: a load emits its address word before
// it builds the load, so 1 stays; a pyramid load emits two addresses, so 2 stay; a resize
// completes its records first, so none stay. A caller that must not keep a partial sequence has to
// restore the count.
TEST_F(Q7GenTest, OutOfRangeFieldsWriteNoWord) {
  // Each generator refuses a value wider than its field with 57 (reported as an invalid field)
  // before that instruction's word; the words before it stay.
  struct Case {
    const char* name;
    std::function<int32_t(qxrt_vector_t*, uint64_t*)> run;
    uint32_t words_before;
  };
  const qxrt_q7_sram_loc_t loc{0, 0, 8, 1, 0};
  const qxrt_q7_feature_geom_t geom{1, 8, 8, 8, 8, 14};
  const std::vector<Case> cases = {
      {"DDR register 8",
       [&](qxrt_vector_t* b, uint64_t* c) { return qxrt_internal_genLoadInst(b, c, 0, 8, 32, 16, loc, 16, -1, true); },
       0},
      {"load line of 2^21 bytes on Q7A",
       [&](qxrt_vector_t* b, uint64_t* c) {
         return qxrt_internal_genLoadInst(b, c, 0, 3, 32, 1u << 21, loc, 1u << 21, -1, true);
       },
       1},
      {"4096 pyramid rows",
       [&](qxrt_vector_t* b, uint64_t* c) {
         return qxrt_internal_genLoadPyramidInst(b, c, 0, 0, 16, 4096, 16, 16, loc, false, 1);
       },
       2},
      {"row pitch 512",
       [&](qxrt_vector_t* b, uint64_t* c) {
         // The change is made on a copy, because the other cases share the captured geometry by
         // reference.
         qxrt_q7_feature_geom_t wide = geom;
         wide.row_pitch = 512;
         return qxrt_internal_genRoiresizeInst(c, b, 256, 256, 0, 0, 1, loc, loc, wide, geom, -1, 0);
       },
       0},
      {"step 65536",
       [&](qxrt_vector_t* b, uint64_t* c) {
         return qxrt_internal_genRoiresizeInst(c, b, 65536, 256, 0, 0, 1, loc, loc, geom, geom, -1, 1);
       },
       0},
  };
  for (const Case& k : cases) {
    buffer_.count = 0;
    uint64_t cycles = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(k.run(&buffer_, &cycles), qxrtErrorForDeveloper) << k.name;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qxrtErrorInvalidField\n"), std::string::npos) << k.name;
    EXPECT_EQ(buffer_.count, k.words_before) << k.name;
  }
}

// The search returns how many output rows fit at once and stores the input banks they need. An
// input row of 65536 x 4 bytes takes 64 banks, and one output row reads two input rows, which
// gives the 128 in the cases below.
TEST(Q7SearchTileRowsTest, Cases) {
  uint32_t in_banks = 77;
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 0, 64, 0, 0, 0, 8, 100, 64, 4, 0, 0, 0, 160, 0), 0u);
  // The value 77 set above shows that the output is written even when no rows are asked for.
  EXPECT_EQ(in_banks, 0u);
  // A row that does not fit: 128 input and 8 output banks above a budget of 130.
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 10, 64, 0, 0, 0, 8, 100, 65536, 4, 0, 0, 0, 130, 0), 0u);
  // 136 input banks with 8 output banks fit 160 but not the 128 of one side.
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 1, 8, 0, 0, 0, 8, 100, 69632, 4, 0, 0, 0, 160, 0), 0u);
  // This is the exact limit: 2 x 64 = 128 input banks, and 136 with the output, within 160. The
  // wider row above needs 2 x 68 = 136 on the input side.
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 1, 8, 0, 0, 0, 8, 100, 65536, 4, 0, 0, 0, 160, 0), 1u);
  EXPECT_EQ(in_banks, 128u);
  // A small tile: all rows fit.
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 50, 64, 0, 0, 0, 8, 100, 64, 4, 0, 0, 0, 160, 0), 50u);
  EXPECT_EQ(in_banks, 8u);
  // The largest count that fits: each input row of 16384 x 4 bytes takes 16 banks, n rows read
  // n + 1 input rows, so 7 rows (128 banks) are the most.
  EXPECT_EQ(qxrtInternalQ7SearchTileRows(&in_banks, 256, 100, 64, 0, 0, 0, 8, 200, 16384, 4, 0, 0, 0, 160, 0), 7u);
  EXPECT_EQ(in_banks, 128u);
  // With chroma only even counts are tried and returned, never more than asked.
  for (const uint32_t asked : {1u, 2u, 7u, 31u}) {
    const uint32_t got =
        qxrtInternalQ7SearchTileRows(&in_banks, 256, asked, 64, 0, 16, 0, 8, 200, 64, 1, 2, 0, 64, 160, 0);
    EXPECT_EQ(got % 2, 0u) << asked;
    EXPECT_LE(got, asked) << asked;
  }
}

}  // namespace
}  // namespace qxdk
