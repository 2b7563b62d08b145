// FPN legacy ROI lists and the Q7A workaround for outputs that overrun their data by one to four
// columns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Callers use this after a first direct run, when the graph is already rewritten, so P meets its
// own output here and must leave it as it is.
template <typename P>
void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes;
  passes.push_back(std::make_shared<P>());
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// fpn_legacy sets the FPN flag and the legacy ROI flag together, so the cases below cover both or
// neither, but not one alone.
std::shared_ptr<RoiAlignInst> MakeAlign(const std::string& name, std::shared_ptr<Tensor> rois, bool fpn_legacy) {
  RoiAlignAttr attr;
  attr.box_count = 100;
  if (fpn_legacy) {
    attr.is_fpn_roiresize = 1;
    attr.roi_flags = RoiAlignAttr::kLegacyRoi;
  }
  return std::make_shared<RoiAlignInst>(name, std::vector<std::shared_ptr<Tensor>>{MakeFeature(name + "_f"), rois},
                                        std::vector<std::shared_ptr<Tensor>>{MakeFeature(name + "_out")}, attr);
}

TEST(PassHandleFpnRoiresizeLegacyRoiTest, ShiftAndElementTypeOfTheRoiList) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t output_kind;
    bool fpn_legacy;
    uint32_t element_type;
    uint64_t changes;
    uint8_t shift;
    uint32_t want_type;
  };
  // The shift and the element type are decided separately, and each one that changes counts once.
  // The shift is 2 for lists with kind 2 or 3 and 0 for kind 0. The type becomes int16 only for
  // FPN legacy lists on kMarchQ7 and kMarchQ7A. The second case needs both and counts 2, while the
  // last already has shift 0 and int16 and counts 0.
  const Case kCases[] = {
      {"velna2, from the region proposals", kMarchQ7A, 3, false, ELEMENT_TYPE_INT8, 1, 2, ELEMENT_TYPE_INT8},
      {"velna2, FPN legacy int8 list", kMarchQ7A, 3, true, ELEMENT_TYPE_INT8, 2, 2, ELEMENT_TYPE_INT16},
      {"velna, FPN legacy from a model input", kMarchQ7, 0, true, ELEMENT_TYPE_INT8, 1, 0, ELEMENT_TYPE_INT16},
      {"doraq, FPN legacy", kMarchV31, 2, true, ELEMENT_TYPE_INT8, 1, 2, ELEMENT_TYPE_INT8},
      {"velna2, FPN legacy int16 list", kMarchQ7A, 0, true, ELEMENT_TYPE_INT16, 0, 0, ELEMENT_TYPE_INT16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rois = MakeFeature("rois", {1, 1, 101, 5}, c.element_type);
    rois->attributes->output_kind = c.output_kind;
    auto align = MakeAlign(std::string("fpn_") + std::to_string(c.march) + c.name, rois, c.fpn_legacy);
    PassFixture f(c.march, {align});
    ::testing::internal::CaptureStderr();
    pass::PassHandleFpnRoiresizeLegacyRoi().Run(*f.pm);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.pm->num_changes_, c.changes);
    EXPECT_EQ(align->attr_.roi_shift, c.shift);
    EXPECT_EQ(rois->GetElementType(), c.want_type);
    // The warning follows an actual change of type and not the legacy flag, so the legacy list
    // that is already int16 must stay silent.
    const bool overridden = c.want_type != c.element_type;
    EXPECT_EQ(err, overridden ? "WARNING: roialign layer \"" + align->name +
                                    "\" roi input tensor element type is override as int16, velna hardware can only "
                                    "process int16 roi tensor.\n"
                              : "");
    RunToFixedPoint<pass::PassHandleFpnRoiresizeLegacyRoi>(f);
  }
}

// A velna2 ROI resize over the whole input at one input column per output column.
std::shared_ptr<RoiResizeInst> MakeResize(uint32_t in_w, uint32_t out_w) {
  // A step of 256 with 8 decimal bits is 256 / 2^8 = 1 input column per output column. The overrun
  // is therefore simply out_w - in_w, for example 12 - 10 = 2.
  return std::make_shared<RoiResizeInst>("r", MakeFeature("x", {1, 4, in_w, 8}), MakeFeature("y", {1, 4, out_w, 8}),
                                         HwPair<int32_t>{0, 0}, HwPair<int32_t>{4, static_cast<int32_t>(in_w)},
                                         HwPair<int32_t>{256, 256}, HwPair<int32_t>{8, 8}, 0, 1);
}

// Checks the rewrite that resizes and pads share: inst now writes a wider tensor, and a slice fill
// brings the wanted columns to y. y must be the output inst had before the pass, and wide_w the
// full width after widening.
void ExpectWidened(PassFixture& f, Inst& inst, const std::string& name, const Tensor& y, uint32_t wide_w) {
  // The two entries read by index below rely on this size. A failed ASSERT leaves only this
  // helper, so the calling test carries on after it.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{name + "_workaround", name + "_workaround_workaround"}));
  // The same object is still in the list, so the instruction was renamed and rewired in place and
  // pointers to it stay valid.
  EXPECT_EQ(f.pm->insts_[0].get(), &inst);
  const Tensor& wide = *inst.OutputAt(0);
  EXPECT_EQ(wide.name, y.name + "_workaround");
  EXPECT_TRUE(wide.IsRoot());
  EXPECT_EQ(wide.attributes->located_region, 4);
  const T4<uint32_t> y_dims = y.GetRealDim();
  const T4<uint32_t> wide_dims(y_dims.n, y_dims.h, wide_w, y_dims.c);
  EXPECT_EQ(wide.GetRealDim(), wide_dims);
  // The DDR dims equal the aligned dims, so the intermediate tensor carries no DDR padding.
  EXPECT_EQ(wide.attributes->ddr_dim, wide.GetAlignedDim());
  // The instruction writes the whole wide tensor, extra columns included. They are dropped by the
  // fill and not by a smaller written region.
  EXPECT_EQ(inst.GetOutputWrittenRoi(), Roi(T4<int32_t>(0, 0, 0, 0), wide_dims));
  auto* fill = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->InputAt(0), &wide);
  EXPECT_EQ(fill->OutputAt(0), &y);
  EXPECT_EQ(fill->begin_, T4<int32_t>(0, 0, 0, 0));
  // The input range spans the wide tensor while the output range ends at y's dims. For a 15 column
  // tensor and a 12 column y, the last three columns have no place in y and are left out.
  EXPECT_EQ(fill->end_, T4<int32_t>::FromUint64(wide_dims.n, wide_dims.h, wide_dims.w, wide_dims.c));
  EXPECT_EQ(fill->output_end_, T4<int32_t>::FromUint64(y_dims.n, y_dims.h, y_dims.w, y_dims.c));
  EXPECT_EQ(fill->step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(fill->output_step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(fill->GetOutputWrittenRoi(), Roi(T4<int32_t>(0, 0, 0, 0), y_dims));
  EXPECT_EQ(fill->work_mode_, 3);
  EXPECT_EQ(fill->original_inst.get(), &inst);
  EXPECT_FALSE(y.attributes->located_region == 4) << "the wanted output keeps its own attributes";
}

TEST(PassWorkAroundQ7ARoiResizeWrongResultTest, WidensAResizeThatOverrunsByTwoColumns) {
  auto resize = MakeResize(10, 12);
  // The pass gives the resize a new output, so the wanted tensor has to be held before the run to
  // be compared afterwards.
  std::shared_ptr<Tensor> y = resize->outputs[0];
  PassFixture f(kMarchQ7A, {resize});
  pass::PassWorkAroundQ7ARoiResizeWrongResult().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // 10 columns cover 10 outputs; 12 overrun by 2, so 3 more make 5.
  ExpectWidened(f, *resize, "r", *y, 15);
  RunToFixedPoint<pass::PassWorkAroundQ7ARoiResizeWrongResult>(f);
}

TEST(PassWorkAroundQ7ARoiResizeWrongResultTest, LeavesOutputsWithinOrWellBeyondTheirData) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t out_w;
  };
  // Only an overrun of one to four columns on kMarchQ7A is widened. Width 15 over 10 columns
  // overruns by 5 and is left alone, and since 15 is also the width the widening produces, a
  // second run finds nothing to do.
  const Case kCases[] = {
      {"velna2, no overrun", kMarchQ7A, 10},
      {"velna2, five columns over", kMarchQ7A, 15},
      {"velna, two columns over", kMarchQ7, 12},
      {"doraq, two columns over", kMarchV31, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resize = MakeResize(10, c.out_w);
    PassFixture f(c.march, {resize});
    pass::PassWorkAroundQ7ARoiResizeWrongResult().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"r"});
  }
}

TEST(PassWorkAroundQ7ARoiResizeWrongResultTest, EdgePads) {
  struct Case {
    const char* name;
    int32_t mode;
    uint32_t end_w;
    uint32_t want_end_w;
    uint32_t grow;
  };
  // Edge padding of one to four columns is raised to five, so the growth is 5 - end_w: 2 grows by
  // 3 and 4 by 1. Zero and five columns already lie outside that range, and constant padding is
  // not touched at all.
  const Case kCases[] = {
      {"edge, 2 columns", 1, 2, 5, 3},  {"edge, 1 column", 1, 1, 5, 4},  {"edge, 4 columns", 1, 4, 5, 1},
      {"edge, no columns", 1, 0, 0, 0}, {"edge, 5 columns", 1, 5, 5, 0}, {"constant, 2 columns", 0, 2, 2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The output is exactly as wide as the input plus its padding, 16 + 2 = 18 in the first case,
    // so any growth seen later comes from the pass.
    auto y = MakeFeature("padded", {1, 8, 16 + c.end_w, 8});
    auto pad = MakePadInst("p", MakeFeature("x", {1, 8, 16, 8}), y);
    pad->pad_mode_ = c.mode;
    pad->pad_before_ = {0, 0, 0, 0};
    pad->pad_after_ = {0, 0, c.end_w, 0};
    PassFixture f(kMarchQ7A, {pad});
    pass::PassWorkAroundQ7ARoiResizeWrongResult().Run(*f.pm);
    EXPECT_EQ(pad->pad_after_[2], c.want_end_w);
    // Without growth the pad must keep its name as well as its padding, which shows that no part
    // of the rewrite was applied.
    if (c.grow == 0) {
      EXPECT_EQ(f.pm->num_changes_, 0u);
      EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"p"});
      continue;
    }
    EXPECT_EQ(f.pm->num_changes_, 1u);
    // The wide tensor is the padded output plus the growth: 16 + 2 + 3 = 21 columns, of which the
    // fill passes on the first 18.
    ExpectWidened(f, *pad, "p", *y, 16 + c.end_w + c.grow);
    RunToFixedPoint<pass::PassWorkAroundQ7ARoiResizeWrongResult>(f);
  }
}

TEST(PassWorkAroundQ7ARoiResizeWrongResultTest, AShortPadEndIsARangeFailure) {
  auto pad = MakePadInst("p", MakeFeature("x"), MakeFeature("y"));
  pad->pad_mode_ = 1;
  // The list stops before index 2, the width entry the pass reads for an edge pad. The read is
  // bounds-checked, so a short list ends in an exception and not in a stray value.
  pad->pad_after_ = {0, 1};
  PassFixture f(kMarchQ7A, {pad});
  EXPECT_THROW(pass::PassWorkAroundQ7ARoiResizeWrongResult().Run(*f.pm), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::testing
