// ROI resize preprocessing: steps in the march's decimal bits, calibration steps dropped, negative
// ROI starts and first-generation samples past the input's end padded, twice-interpolating resizes
// split on the second generation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Pair = HwPair<int32_t>;
constexpr int32_t kUnset = 2147483647;

void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes;
  passes.push_back(std::make_shared<pass::PassPreProcessRoiResize>());
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

struct ResizeShape {
  std::string name = "r";
  T4<uint32_t> in{1, 10, 20, 16};
  T4<uint32_t> out{1, 5, 8, 16};
  Pair coord{0, 0};
  Pair size{10, 20};
  Pair step{kUnset, kUnset};
  Pair bits{8, 8};
  int32_t pad_mode = 0;
  int32_t type = 1;
};

std::shared_ptr<RoiResizeInst> MakeResize(const ResizeShape& s) {
  return std::make_shared<RoiResizeInst>(s.name, MakeFeature(s.name + "_in", s.in), MakeFeature(s.name + "_out", s.out),
                                         s.coord, s.size, s.step, s.bits, s.pad_mode, s.type);
}

TEST(PassPreProcessRoiResizeTest, StepsAndDecimalBits) {
  struct Case {
    const char* name;
    uint32_t march;
    ResizeShape shape;
    uint64_t changes;
    Pair coord;
    Pair step;
    Pair bits;
  };
  ResizeShape unset;
  ResizeShape eight_bit;
  eight_bit.coord = {256, 512};
  eight_bit.step = {512, 640};
  eight_bit.type = 2;
  ResizeShape settled = eight_bit;
  settled.type = 1;
  const Case kCases[] = {
      // (10 << 8) / 5 and (20 << 8) / 8: the steps are computed, the bits already the march's.
      {"velna, steps unset", kMarchQ7, unset, 1, {0, 0}, {512, 640}, {8, 8}},
      {"doraq, 8-bit values become 16-bit", kMarchV31, eight_bit, 1, {65536, 131072}, {131072, 163840}, {16, 16}},
      {"velna, already in 8 bits", kMarchQ7, settled, 0, {256, 512}, {512, 640}, {8, 8}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resize = MakeResize(c.shape);
    PassFixture f(c.march, {resize});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.changes);
    ASSERT_EQ(f.pm->insts_.size(), 1u);
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, c.coord);
    EXPECT_EQ(resize->step_with_decimal_, c.step);
    EXPECT_EQ(resize->step_decimal_bit_num_, c.bits);
    RunToFixedPoint(f);
  }
}

// The first generation's layer groups cut a map its resizer reads from DDR into the regions the
// resizer reads, so that no tile of a wide map has a channel step past its 9-bit field; a map from
// the image resizer and the second generation's maps are left as they are.
TEST(PassPreProcessRoiResizeTest, FirstGenerationLimitsTheMapsItReads) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t source;
    bool limited;
  };
  const Case kCases[] = {
      {"velna, from DDR", kMarchQ7, kInputFromDdr, true},
      {"velna2, from DDR", kMarchQ7A, kInputFromDdr, true},
      {"velna, from the resizer", kMarchQ7, kInputFromResizer, false},
      {"doraq, from DDR", kMarchV31, kInputFromDdr, false},
  };
  for (const auto& c : kCases) {
    ResizeShape shape;
    shape.in = {1, 4, 5000, 8};
    shape.out = {1, 2, 2500, 8};
    shape.size = {4, 5000};
    shape.type = c.march == kMarchV31 ? 2 : 1;  // an intermediate type the march takes, so no split
    auto resize = MakeResize(shape);
    resize->inputs[0]->attributes->input_source = c.source;
    PassFixture f(c.march, {resize});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1u) << c.name;
    EXPECT_EQ(resize->inputs[0]->attributes->limit_input_size, c.limited) << c.name;
    EXPECT_FALSE(resize->outputs[0]->attributes->limit_input_size) << c.name;
  }
}

TEST(PassPreProcessRoiResizeTest, RefusesAStepTheMarchCannotHold) {
  ResizeShape s;
  s.step = {3, 65536};
  s.bits = {16, 16};
  PassFixture f(kMarchQ7, {MakeResize(s)});
  EXPECT_EXIT(pass::PassPreProcessRoiResize().Run(*f.pm), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"r\" step is 3/65536 and 65536/65536, should be a multiple of 1/256\n");
}

TEST(PassPreProcessRoiResizeTest, SecondGenerationDropsCalibrationStepsWarningOnce) {
  ResizeShape a;
  a.type = 2;
  ResizeShape b = a;
  b.name = "r2";
  auto first = MakeResize(a);
  auto second = MakeResize(b);
  first->calibrate_step_block_size_ = 4;
  second->calibrate_step_block_size_ = 4;
  PassFixture f(kMarchV31, {first, second});
  ::testing::internal::CaptureStderr();
  pass::PassPreProcessRoiResize().Run(*f.pm);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first->calibrate_step_block_size_, -1);
  EXPECT_EQ(second->calibrate_step_block_size_, -1);
  const std::string warning = "WARNING: Calibration step is not supported, modified it invalid\n";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << "printed once: " << err;

  // The first generation keeps them.
  ResizeShape q7;
  auto kept = MakeResize(q7);
  kept->calibrate_step_block_size_ = 4;
  PassFixture g(kMarchQ7, {kept});
  pass::PassPreProcessRoiResize().Run(*g.pm);
  EXPECT_EQ(kept->calibrate_step_block_size_, 4);
}

struct PadCase {
  const char* name;
  uint32_t march;
  Pair coord;    ///< fixed point of the march
  int32_t bits;  ///< the march's decimal bits
  int32_t mode;  ///< the resize's pad mode
  std::string suffix;
  std::vector<uint32_t> pad_before;
  Pair moved;
};

TEST(PassPreProcessRoiResizeTest, PadsRoisStartingBeforeTheInput) {
  const PadCase kCases[] = {
      // -1.5 pixels: two rows padded, the ROI starts half a pixel into the padded tensor.
      {"velna, -1.5 rows", kMarchQ7, {-384, 0}, 8, 0, "_top2", {0, 2, 0, 0}, {128, 0}},
      {"velna, edge pad", kMarchQ7, {-256, 0}, 8, 1, "_top1", {0, 1, 0, 0}, {0, 0}},
      // The left pad grows to the layout block width (1 in the native layout).
      {"velna, rows and columns", kMarchQ7, {-256, -512}, 8, 0, "_top1_left2", {0, 1, 2, 0}, {0, 0}},
      // 600 rows above: 88 padded, the rest the march reads; the width within reach gets nothing.
      {"doraq, -600 rows, 0 columns", kMarchV31, {-600 * 65536, 0}, 16, 0, "_top88", {0, 88, 0, 0}, {-512 * 65536, 0}},
      {"doraq, -600 rows, -3 columns",
       kMarchV31,
       {-600 * 65536, -3 * 65536},
       16,
       0,
       "_top88",
       {0, 88, 0, 0},
       {-512 * 65536, -3 * 65536}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResizeShape s;
    s.coord = c.coord;
    s.step = {1 << c.bits, 1 << c.bits};
    s.bits = {c.bits, c.bits};
    s.pad_mode = c.mode;
    s.type = c.march == kMarchQ7 ? 1 : 2;
    auto resize = MakeResize(s);
    std::shared_ptr<Tensor> x = resize->inputs[0];
    x->SetAsModelOutput();
    auto producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("p")}, {x});
    PassFixture f(c.march, {producer, resize});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "pad_r_in" + c.suffix, "r"}));
    auto* pad = dynamic_cast<PadInst*>(f.pm->insts_[1].get());
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->InputAt(0), x.get());
    EXPECT_EQ(pad->pad_before_, c.pad_before);
    EXPECT_EQ(pad->pad_after_, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(pad->pad_mode_, c.mode);
    EXPECT_EQ(pad->pad_value_, 0);
    EXPECT_EQ(pad->original_inst, resize);
    const Tensor& padded = *pad->OutputAt(0);
    EXPECT_EQ(padded.name, "padded_r_in" + c.suffix);
    EXPECT_TRUE(padded.IsRoot());
    EXPECT_EQ(padded.GetFeatureType(), kFeatureNormal) << "the padded copy is no model tensor";
    EXPECT_TRUE(x->IsModelOutput());
    EXPECT_EQ(padded.GetRealDim(), T4<uint32_t>(1, 10 + c.pad_before[1], 20 + c.pad_before[2], 16));
    EXPECT_EQ(resize->InputAt(0), &padded);
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, c.moved);
    RunToFixedPoint(f);
  }
}

TEST(PassPreProcessRoiResizeTest, LeavesRoisTheMarchReads) {
  struct Case {
    const char* name;
    uint32_t march;
    Pair coord;
    int32_t bits;
  };
  const Case kCases[] = {
      {"velna, starts inside", kMarchQ7, {128, 256}, 8},
      {"doraq, -512 rows", kMarchV31, {-512 * 65536, 0}, 16},
      {"doraq, -100 rows and -512 columns", kMarchV31, {-100 * 65536, -512 * 65536}, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResizeShape s;
    s.coord = c.coord;
    s.step = {1 << c.bits, 1 << c.bits};
    s.bits = {c.bits, c.bits};
    s.type = c.march == kMarchQ7 ? 1 : 2;
    auto resize = MakeResize(s);
    PassFixture f(c.march, {resize});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    ASSERT_EQ(f.pm->insts_.size(), 1u);
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, c.coord);
  }
}

// On the first generation a resize whose samples run past its input's last row or column, as a
// strided sampling that takes a convolution's padding does, reads a copy padded at the end as far
// as its last sample; the second generation, and a resize that ends within its input, keep theirs.
TEST(PassPreProcessRoiResizeTest, PadsRoisReachingPastTheInputsEnd) {
  struct Case {
    const char* name;
    uint32_t march;
    Pair coord;  ///< in units of the march's fixed point
    Pair step;
    const char* suffix;  ///< null: the resize is left as it is
    std::vector<uint32_t> pad_after;
  };
  // The input is 10 x 20, the output 5 x 8.
  const Case kCases[] = {
      // Rows 0, 3, .., 12: three past the end; columns 0, 2, .., 14 within.
      {"velna, rows by 3", kMarchQ7, {0, 0}, {3 << 8, 2 << 8}, "_bottom3", {0, 3, 0, 0}},
      // Rows 1, 4, .., 13 and columns 1, 4, .., 22.
      {"velna2, rows and columns by 3 from 1",
       kMarchQ7A,
       {256, 256},
       {3 << 8, 3 << 8},
       "_bottom4_right3",
       {0, 4, 3, 0}},
      {"velna, the last samples on the last row and column", kMarchQ7, {256, 512}, {2 << 8, 2 << 8}, nullptr, {}},
      {"doraq, rows by 3", kMarchV31, {0, 0}, {3 << 16, 2 << 16}, nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool first = c.march != kMarchV31;
    ResizeShape s;
    s.coord = c.coord;
    s.step = c.step;
    s.bits = first ? Pair{8, 8} : Pair{16, 16};
    s.type = first ? 1 : 2;
    auto resize = MakeResize(s);
    std::shared_ptr<Tensor> x = resize->inputs[0];
    PassFixture f(c.march, {resize});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    if (c.suffix == nullptr) {
      EXPECT_EQ(f.pm->num_changes_, 0u);
      ASSERT_EQ(f.pm->insts_.size(), 1u);
      EXPECT_EQ(resize->InputAt(0), x.get());
      continue;
    }
    EXPECT_EQ(f.pm->num_changes_, 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{std::string("pad_r_in") + c.suffix, "r"}));
    auto* pad = dynamic_cast<PadInst*>(f.pm->insts_[0].get());
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->InputAt(0), x.get());
    EXPECT_EQ(pad->pad_before_, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(pad->pad_after_, c.pad_after);
    EXPECT_EQ(pad->pad_mode_, 0);
    EXPECT_EQ(pad->original_inst, resize);
    const Tensor& padded = *pad->OutputAt(0);
    EXPECT_EQ(padded.GetRealDim(), T4<uint32_t>(1, 10 + c.pad_after[1], 20 + c.pad_after[2], 16));
    EXPECT_EQ(resize->InputAt(0), &padded);
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, c.coord) << "the samples stay where they were";
    RunToFixedPoint(f);
  }
}

TEST(PassPreProcessRoiResizeTest, RefusesAnUnknownPadMode) {
  ResizeShape s;
  s.coord = {-256, 0};
  s.step = {256, 256};
  s.pad_mode = 2;
  PassFixture f(kMarchQ7, {MakeResize(s)});
  EXPECT_DEATH(pass::PassPreProcessRoiResize().Run(*f.pm),
               "internal error: oh, PadTensor not support Roiresize's pad mode");
}

TEST(PassPreProcessRoiResizeTest, SplitsTwiceInterpolatingResizesOnTheSecondGeneration) {
  ResizeShape s;
  s.coord = {65536, 2 * 65536};
  s.step = {2 * 65536, 2 * 65536};
  s.bits = {16, 16};
  s.pad_mode = 1;
  s.type = 1;
  auto resize = MakeResize(s);
  // A nearest resize stays one in both halves: each picks along its axis.
  resize->interpolation_mode_ = 1;
  std::shared_ptr<Tensor> x = resize->inputs[0];
  std::shared_ptr<Tensor> y = resize->outputs[0];
  x->SetShifts(std::vector<int8_t>(16, 3));
  PassFixture f(kMarchV3E, {resize});
  ::testing::internal::CaptureStderr();
  pass::PassPreProcessRoiResize().Run(*f.pm);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: r will be split into two roiresize layers, single interpolation is recommended.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"r_w", "r_h"}));
  auto* w = dynamic_cast<RoiResizeInst*>(f.pm->insts_[0].get());
  auto* h = dynamic_cast<RoiResizeInst*>(f.pm->insts_[1].get());
  ASSERT_NE(w, nullptr);
  ASSERT_NE(h, nullptr);
  const Tensor& medium = *w->OutputAt();
  EXPECT_EQ(medium.name, "rmedium");
  EXPECT_EQ(medium.GetRealDim(), T4<uint32_t>(1, 10, 8, 16));
  EXPECT_TRUE(medium.IsRoot());
  EXPECT_EQ(medium.GetTensorType(), kTensorFeature);
  EXPECT_EQ(medium.GetShifts(), std::vector<int8_t>(16, 0));
  EXPECT_EQ(w->InputAt(), x.get());
  EXPECT_EQ(h->InputAt(), &medium);
  EXPECT_EQ(h->OutputAt(), y.get());
  // The width half steps one pixel per row, the height half one pixel per column.
  EXPECT_EQ(w->resizing_roi_coord_with_decimal_, (Pair{0, 2 * 65536}));
  EXPECT_EQ(w->resizing_roi_size_, (Pair{10, 20}));
  EXPECT_EQ(w->step_with_decimal_, (Pair{65536, 2 * 65536}));
  EXPECT_EQ(h->resizing_roi_coord_with_decimal_, (Pair{65536, 0}));
  EXPECT_EQ(h->resizing_roi_size_, (Pair{10, 8}));
  EXPECT_EQ(h->step_with_decimal_, (Pair{2 * 65536, 65536}));
  for (const RoiResizeInst* half : {w, h}) {
    EXPECT_EQ(half->intermediate_result_type_, 2) << half->name;
    EXPECT_FALSE(half->interpolate_with_rounding_) << half->name;
    EXPECT_EQ(half->pad_mode_, 1) << half->name;
    EXPECT_EQ(half->step_decimal_bit_num_, (Pair{16, 16})) << half->name;
    EXPECT_EQ(half->interpolation_mode_, 1) << half->name;
    EXPECT_EQ(half->original_inst, resize) << half->name;
  }
  RunToFixedPoint(f);
}

// A second-generation resize whose samples all lie past its input along an axis reads the input's
// edge there; one whose samples reach into the input does not, nor does the first generation's,
// which pads what lies past its input instead.
TEST(PassPreProcessRoiResizeTest, SecondGenerationResizesPastTheirInputReadItsEdge) {
  struct Case {
    const char* name;
    uint32_t march;
    Pair coord;  // of the 10 x 20 input, in 1/256 pixels
    bool edge;
  };
  const Case kCases[] = {
      {"inside", kMarchV31, {0, 0}, false},
      {"the last row", kMarchV31, {9 * 256, 0}, false},
      {"past the last row", kMarchV31, {10 * 256, 0}, true},
      {"past the last column", kMarchV3E, {0, 20 * 256}, true},
      {"far past both", kMarchV3S, {500 * 256, 500 * 256}, true},
      {"past the last row, first generation", kMarchQ7, {10 * 256, 0}, false},
      {"past the last row, first generation", kMarchQ7A, {10 * 256, 0}, false},
  };
  for (const Case& c : kCases) {
    ResizeShape s;
    s.coord = c.coord;
    s.step = {256, 256};
    PassFixture f(c.march, {MakeResize(s)});
    pass::PassPreProcessRoiResize().Run(*f.pm);
    int resizes = 0;
    for (const auto& inst : f.pm->insts_) {
      if (const auto* resize = dynamic_cast<const RoiResizeInst*>(inst.get())) {
        EXPECT_EQ(resize->reads_edge_past_end_, c.edge && !(resize->resizing_roi_coord_with_decimal_ == Pair{0, 0}))
            << c.name << " " << resize->name;
        ++resizes;
      }
    }
    EXPECT_GE(resizes, 1) << c.name;
  }
}

TEST(PassPreProcessRoiResizeTest, RefusesAnIntermediateTypeTheMarchLacks) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t type;
    int32_t bits;
  };
  const Case kCases[] = {
      {"velna, single interpolation", kMarchQ7, 2, 8},
      {"doraq, unknown type", kMarchV31, 3, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResizeShape s;
    s.step = {1 << c.bits, 1 << c.bits};
    s.bits = {c.bits, c.bits};
    s.type = c.type;
    PassFixture f(c.march, {MakeResize(s)});
    EXPECT_EXIT(pass::PassPreProcessRoiResize().Run(*f.pm), ::testing::ExitedWithCode(2),
                "ERROR: Unsupport Roiresize intermediate result type\n");
  }
}

}  // namespace
}  // namespace qxdk::testing
