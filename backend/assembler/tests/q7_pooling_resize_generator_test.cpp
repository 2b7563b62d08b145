// The pooling and RoiResize generators of both first-generation chips: kernels, paddings from the
// regions, the fixed-point start phase, the width and reach limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"

namespace qxdk::testing {
namespace {

// Checks the instruction lists the pooling and resize generators emit. A plan struct holds the
// geometry; Pool and Resize turn it into tensors, the input at slice 0 and the output at slice 64,
// build the instruction and assemble it for the chip the q7a flag picks. Tests then read encoded
// fields by index: the settings come first in the list and the compute instruction last, so the
// index of the compute instruction depends on the number of settings. Refused geometries run in
// gtest child processes, matched on message and sometimes exit code. The border check at the end
// bypasses the generators and takes hand-filled instructions.
constexpr const char* kInvalidInstruction = "internal error: Invalid instruction\n\nPlease contact QXDK team\n$";

// The defaults form an accepted case by themselves: 3x3 with stride 1 and padding 1 keeps 8 x 32
// at 8 x 32, since 32 + 2 - 3 + 1 = 32. A test that changes kernel, stride or padding has to
// recompute out_dims too.
struct PoolPlan {
  uint32_t kernel_h = 3;
  uint32_t kernel_w = 3;
  int32_t padding = 1;
  uint32_t stride = 1;
  int32_t mode = 0;
  T4<uint32_t> in_dims{1, 8, 32, 8};
  T4<uint32_t> out_dims{1, 8, 32, 8};
  uint32_t out_layout = LAYOUT_NHCW_8W4C;
  // Left empty, it means no narrowing: Pool tests size.n and passes the region on only when it is
  // not 0.
  Roi written;
};

BInstList Pool(bool q7a, const PoolPlan& s) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto in = MakePlacedTensor(march, TensorPlan{.name = "in", .dims = s.in_dims, .first_slice = 0});
  auto out =
      MakePlacedTensor(march, TensorPlan{.name = "out", .layout = s.out_layout, .dims = s.out_dims, .first_slice = 64});
  auto pool = std::make_shared<PoolingInst>("pool1", in, out, HwPair<uint32_t>{s.kernel_h, s.kernel_w},
                                            HwPair<int32_t>{s.padding, s.padding}, HwPair<uint32_t>{s.stride, s.stride},
                                            s.mode);
  if (s.written.size.n != 0) pool->SetOutputWrittenRoi(s.written);
  return q7a ? AssemblePoolingQ7A(&march, pool.get()) : AssemblePoolingQ7(&march, pool.get());
}

TEST(AssemblePoolingTest, CaseTableOnBothChips) {
  struct Case {
    std::string name;
    std::function<void(PoolPlan&)> edit;
    std::function<void(const BInstList&)> check;
  };
  const std::vector<Case> cases = {
      {"3x3 from column and row -1 pads 1 and 1", [](PoolPlan&) {},
       [](const BInstList& l) {
         EXPECT_EQ(Opcodes(l), (std::vector<uint32_t>{2, 3, 38}));
         EXPECT_EQ(Field(l[2], 0), 1u);
         EXPECT_EQ(Field(l[2], 1), 1u);
         EXPECT_EQ(Field(l[2], 6), 1u);
         EXPECT_EQ(Field(l[2], 5), 0u);
         EXPECT_EQ(Field(l[0], 4), 16u);  // output slice 64 / 4
       }},
      {"3x3 from column 15 starts at 16 and pads 1",
       [](PoolPlan& s) {
         // Output columns 16 to 23 need input columns 15 to 24. The region starts at 16 instead,
         // and the left padding of 1 takes the place of column 15. Output rows from 1 need input
         // rows from 0, so there is no top padding.
         s.written = Roi({0, 1, 16, 0}, {1, 4, 8, 8});
       },
       [](const BInstList& l) {
         EXPECT_EQ(Field(l[2], 0), 1u);
         EXPECT_EQ(Field(l[2], 1), 0u);
         EXPECT_EQ(Field(l[1], 3), 8u);  // 10 columns from 15, 9 from 16
       }},
      {"average 2x2 without padding",
       [](PoolPlan& s) {
         s.kernel_h = s.kernel_w = 2;
         s.padding = 0;
         s.stride = 2;
         s.mode = 1;
         // (8 - 2) / 2 + 1 = 4 rows and (32 - 2) / 2 + 1 = 16 columns.
         s.out_dims = {1, 4, 16, 8};
       },
       [](const BInstList& l) {
         EXPECT_EQ(Field(l[2], 6), 0u);
         EXPECT_EQ(Field(l[2], 5), 1u);
         EXPECT_EQ(Field(l[2], 0), 0u);
       }},
      {"output NHCW_16W16C",
       [](PoolPlan& s) {
         s.out_layout = LAYOUT_NHCW_16W16C;
         s.in_dims = {1, 8, 32, 16};
         s.out_dims = {1, 8, 32, 16};
       },
       [](const BInstList& l) {
         EXPECT_EQ(Field(l[2], 4), 1u);
         EXPECT_EQ(Field(l[1], 4), 3u);  // 16 channels in groups of 4
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolPlan s;
    c.edit(s);
    const BInstList q7 = Pool(false, s);
    const BInstList q7a = Pool(true, s);
    // The two lists are compared with each other first; the field checks then run on both, so a
    // wrong value shared by both chips still fails.
    ExpectTwins(q7, q7a);
    c.check(q7);
    c.check(q7a);
  }
}

TEST(AssemblePoolingDeathTest, KernelsAndPaddingsRefused) {
  PoolPlan from16;
  // Output columns 17 to 23 need input from column 16, which is already a block start. No left
  // padding comes out of that, and the 3x3 kernel is refused without it.
  from16.written = Roi({0, 1, 17, 0}, {1, 4, 7, 8});
  EXPECT_DEATH(Pool(false, from16), "internal error: 3x3 pooling must have left padding");
  PoolPlan padded2x2;
  // The padding keeps its default of 1, which is what gets refused here.
  padded2x2.kernel_h = padded2x2.kernel_w = 2;
  padded2x2.stride = 2;
  padded2x2.out_dims = {1, 4, 16, 8};
  EXPECT_DEATH(Pool(true, padded2x2), "internal error: 2x2 pooling does not support padding");
  PoolPlan four;
  four.kernel_h = four.kernel_w = 4;
  four.padding = 0;
  // Stride 1 without padding: 8 - 4 + 1 = 5 rows, 32 - 4 + 1 = 29 columns.
  four.out_dims = {1, 5, 29, 8};
  // Exit code 1 goes with the unsupported-model message. The parentheses are escaped because the
  // expected text is a regular expression.
  EXPECT_EXIT(Pool(false, four), ::testing::ExitedWithCode(1), "^unsupported model: 4x4 pooling \\(pool1\\)\n$");
  PoolPlan wide;
  wide.kernel_w = 2;
  EXPECT_EXIT(Pool(true, wide), ::testing::ExitedWithCode(1),
              "^unsupported model: non-square 3x2 pooling \\(pool1\\)\n$");
  EXPECT_EQ(KernelSizeToString({3, 3}), "3x3");
}

struct ResizePlan {
  T4<uint32_t> in_dims{1, 16, 64, 8};
  T4<uint32_t> out_dims{1, 8, 8, 8};
  // Row then column, in fixed point with 8 fraction bits: 13 * 256 is column 13, and a step of 256
  // is one input pixel per output pixel.
  HwPair<int32_t> coord{0, 13 * 256};
  HwPair<int32_t> step{256, 256};
  int32_t pad_mode = 0;
  int32_t padding_uv = 0;
  int32_t calibrate = -1;
  HwPair<int32_t> calibrated{-1, -1};
  Roi written;
};

BInstList Resize(bool q7a, const ResizePlan& s) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto in = MakePlacedTensor(march, TensorPlan{.name = "in", .dims = s.in_dims, .first_slice = 0});
  auto out = MakePlacedTensor(march, TensorPlan{.name = "out", .dims = s.out_dims, .first_slice = 64});
  auto resize = std::make_shared<RoiResizeInst>(
      "resize", in, out, s.coord, HwPair<int32_t>{static_cast<int32_t>(s.in_dims.h), static_cast<int32_t>(s.in_dims.w)},
      s.step, HwPair<int32_t>{8, 8}, s.pad_mode, 1);
  // These are plain members set after construction, so they must be in place before the assembler
  // reads the instruction below.
  resize->padding_value_uv_ = s.padding_uv;
  resize->calibrate_step_block_size_ = s.calibrate;
  resize->step_with_16bit_decimal_ = s.calibrated;
  if (s.written.size.n != 0) resize->SetOutputWrittenRoi(s.written);
  return q7a ? AssembleRoiResizeQ7A(&march, resize.get()) : AssembleRoiResizeQ7(&march, resize.get());
}

TEST(AssembleRoiResizeTest, ColumnPhaseAndSteps) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const BInstList l = Resize(q7a, ResizePlan{});
    ExpectComplete(l, q7a);
    // Stops the test on a wrong list, because the checks below index up to l[3].
    ASSERT_EQ(Opcodes(l), (std::vector<uint32_t>{2, 3, 5, 40}));
    // The first needed column 13 lies 5 columns into its block: the region starts at 8.
    EXPECT_EQ(Field(l[3], 1), 5u * 256);
    EXPECT_EQ(Field(l[3], 2), 0u);
    EXPECT_EQ(Field(l[3], 3), 256u);
    EXPECT_EQ(Field(l[3], 4), 256u);
    EXPECT_EQ(Field(l[3], 0), 0u);
    EXPECT_EQ(Field(l[2], 2), 1u);
    // Sizes are encoded less one: 8 output columns give 7.
    EXPECT_EQ(Field(l[2], 9), 7u);
  }
}

// The resizer's pad bit: set for a resize with the border, which repeats the edge beyond the
// input, clear for zeros beyond it.
TEST(AssembleRoiResizeTest, PadBitOfThePadMode) {
  struct Case {
    const char* name;
    int32_t pad_mode;
    uint32_t pad_bit;
  };
  const Case kCases[] = {{"zeros beyond the input", 0, 0}, {"the border", 1, 1}};
  for (const bool q7a : {false, true}) {
    for (const Case& c : kCases) {
      ResizePlan plan;
      plan.pad_mode = c.pad_mode;
      EXPECT_EQ(Field(Resize(q7a, plan)[3], 0), c.pad_bit) << c.name << (q7a ? ", Q7A" : ", Q7");
    }
  }
  ResizePlan uv;
  uv.padding_uv = 3;
  EXPECT_DEATH(Resize(false, uv), "internal error: \nPlease contact QXDK team");
}

TEST(AssembleRoiResizeTest, CalibratedRows) {
  // Row 9 with groups of 4: (0 + 1 x 256 x 256 + 8 x 300) >> 8, only the low 8 bits kept.
  ResizePlan s;
  s.coord = {0, 0};
  s.calibrate = 4;
  s.calibrated = {300, 256 * 256};
  // A single written row makes row 9 the first of the region, so the start phase is computed for
  // it and not for row 0.
  s.written = Roi({0, 9, 0, 0}, {1, 1, 8, 8});
  s.out_dims = {1, 16, 8, 8};
  s.in_dims = {1, 32, 64, 8};
  const BInstList l = Resize(false, s);
  // 65536 + 2400 = 67936, shifted right by 8 is 265, and the low 8 bits leave 9. Without the mask
  // the expected value would be 265.
  EXPECT_EQ(Field(l[3], 2), ((1u * 256 * 256 + 8u * 300) >> 8) & 255u);
  EXPECT_EQ(Field(Resize(true, s)[3], 2), Field(l[3], 2));
}

TEST(AssembleRoiResizeTest, WidthLimitOfTheFirstChip) {
  ResizePlan s;
  s.coord = {0, 0};
  s.in_dims = {1, 2, 2048, 4};
  // At a step of 256 the columns read equal the columns written, so 2043 output columns encode as
  // 2042. One more column is refused on the first chip and accepted on the second.
  s.out_dims = {1, 1, 2043, 4};
  ExpectTwins(Resize(false, s), Resize(true, s));
  EXPECT_EQ(Field(Resize(false, s)[1], 3), 2042u);
  s.out_dims = {1, 1, 2044, 4};
  EXPECT_DEATH(Resize(false, s), "internal error: should be split in PassSplitLargeOutputRoiSize");
  EXPECT_EQ(Field(Resize(true, s)[1], 3), 2043u);
}

TEST(AssembleRoiResizeTest, ColumnReach) {
  // (4 + 4) x 65535 = 524280: an x start of 7 reaches 524287, 8 one further.
  ResizePlan s;
  s.in_dims = {1, 2, 1536, 4};
  s.out_dims = {1, 1, 5, 4};
  // The last of the 5 output columns lands near input column 1024 (4 x 65535 / 256), well inside
  // the 1536 available, so the input width is not what stops the second half of this test.
  s.step = {256, 65535};
  s.coord = {0, 7};
  for (const bool q7a : {false, true}) {
    EXPECT_EQ(Field(Resize(q7a, s)[3], 1), 7u);
  }
  s.coord = {0, 8};
  for (const bool q7a : {false, true}) {
    EXPECT_EXIT(Resize(q7a, s), ::testing::ExitedWithCode(2), kInvalidInstruction);
  }
}

// The Q7A right-border test on an input of 20 columns read from x start 0.
bool BorderSafe(uint32_t channel_groups_m1, uint32_t out_width, uint32_t step_w) {
  isa::Q7ASetFeature fs;
  fs.SetParam4(channel_groups_m1);
  // Widths go in less one: 19 stands for 20 input columns. For the same reason out_width must be
  // at least 1, or the unsigned subtraction below wraps.
  fs.SetParam3(19);
  isa::Q7ASetOutput so;
  so.SetParam9(out_width - 1);
  so.SetParam5(0);
  isa::Q7ARoiResize rr;
  rr.SetParam3(step_w);
  rr.SetParam1(0);
  return CheckQ7ARoiResizeWorkaround(&fs, &so, &rr);
}

TEST(CheckQ7ARoiResizeWorkaroundTest, RightBorderOfTheSecondRevision) {
  // One channel group and at most 8 output columns skip the test.
  EXPECT_TRUE(BorderSafe(0, 8, 900));
  // Two groups: 6 of the 8 columns read inside the input, and the third reaches past 1791.
  EXPECT_FALSE(BorderSafe(1, 8, 900));
  // 10 columns, 9 inside the input: the last group of four is cut, 3 x 600 is past 1791.
  EXPECT_FALSE(BorderSafe(0, 10, 600));
  // The ninth column reads at 8 x 600 / 256 = 18.75, still inside the 20 columns, so no column
  // crosses the border.
  EXPECT_TRUE(BorderSafe(0, 9, 600));
  // With a step of 0 the columns do not advance from x start 0, so the border is never reached.
  EXPECT_TRUE(BorderSafe(1, 8, 0));
}

}  // namespace
}  // namespace qxdk::testing
