// The ROI-list and region-proposal formatting passes and the line quantisation of ROI aligns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/roi_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Runs P alone through the pass manager in kPassRunTwice mode, on a graph its callers have already
// put through P once. The helper holds no expectation itself, so what it detects comes from
// RunPasses.
template <typename P>
void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes;
  passes.push_back(std::make_shared<P>());
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// The ROI list is input 1, behind the feature map. max_rois becomes box_count, from which the
// expected list length follows: the default of 100 gives 100 + 1 = 101 entries.
std::shared_ptr<RoiAlignInst> MakeAlign(const std::string& name, std::shared_ptr<Tensor> rois, int32_t max_rois = 100) {
  RoiAlignAttr attr;
  attr.box_count = max_rois;
  return std::make_shared<RoiAlignInst>(name, std::vector<std::shared_ptr<Tensor>>{MakeFeature(name + "_f"), rois},
                                        std::vector<std::shared_ptr<Tensor>>{MakeFeature(name + "_out")}, attr);
}

TEST(PassPreProcessRoiAlignTest, FormatsAModelInputRoiList) {
  auto rois = MakeFeature("rois", {1, 1, 64, 4});
  rois->SetFeatureType(kFeatureModelInput);
  auto align = MakeAlign("align", rois);
  PassFixture f(kMarchQ7, {align});
  pass::PassPreProcessRoiAlign().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 2u) << "the dims and the mark";
  // A list that comes straight from the model ends up with kind 2, the same kind the next test
  // gives to a list written by the detection post-process.
  EXPECT_EQ(rois->attributes->output_kind, 2u);
  // The length comes from box_count and not from the model's own 64 entries: 64 becomes 101, while
  // the four values per entry stay.
  EXPECT_EQ(rois->GetRealDim(), T4<uint32_t>(1, 1, 101, 4));
  EXPECT_TRUE(rois->attributes->hw_layout_formatted);
  EXPECT_TRUE(align->OutputAt()->attributes->roi_align_output_mark);
  // The counter adds up over runs, so it is cleared to show that a second run on the formatted
  // list reports nothing. A pass that kept counting changes here would never look settled.
  f.pm->num_changes_ = 0;
  pass::PassPreProcessRoiAlign().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  RunToFixedPoint<pass::PassPreProcessRoiAlign>(f);
}

TEST(PassPreProcessRoiAlignTest, LeavesListsInTheHardwareLayout) {
  struct Case {
    const char* name;
    uint32_t output_kind;
    T4<uint32_t> dims;
  };
  // The first three lists are accepted for their output_kind although 64 is not 101. The last has
  // kind 0 and is accepted for its length alone, 100 + 1.
  const Case kCases[] = {
      {"written by the detection post-process", 2, {1, 1, 64, 4}},
      {"written by the region-proposal post-process", 3, {1, 1, 64, 4}},
      {"written by the auxiliary stable sort", 6, {1, 1, 64, 4}},
      {"already max + 1 wide, unmarked", 0, {1, 1, 101, 4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rois = MakeFeature("rois", c.dims);
    rois->attributes->output_kind = c.output_kind;
    auto align = MakeAlign("align", rois);
    PassFixture f(kMarchV31, {align});
    pass::PassPreProcessRoiAlign().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    EXPECT_EQ(rois->GetRealDim(), c.dims);
    // The flag records that this pass formatted the list, so it stays false for lists that arrived
    // in the right layout.
    EXPECT_FALSE(rois->attributes->hw_layout_formatted);
    // The output mark is set on this path too while the change count stays 0, so setting it is not
    // reported as a change.
    EXPECT_TRUE(align->OutputAt()->attributes->roi_align_output_mark);
  }
}

TEST(PassPreProcessRoiAlignTest, RefusesMalformedInstructions) {
  auto two_outputs = MakeAlign("a", MakeFeature("rois", {1, 1, 64, 4}));
  // One output too many is enough to stop the pass. The check behind it prints no text of its own,
  // hence the bare message expected below.
  two_outputs->outputs.push_back(MakeFeature("extra"));
  PassFixture a(kMarchQ7, {two_outputs});
  EXPECT_DEATH(pass::PassPreProcessRoiAlign().Run(*a.pm), "internal error: \n");

  auto view_output = MakeAlign("b", MakeFeature("rois", {1, 1, 64, 4}));
  // Clone gives a tensor that is not a root. The pass has to set the mark on the align's output,
  // and attributes may be set only through a root, so it aborts.
  view_output->outputs[0] = MakeFeature("root")->Clone();
  PassFixture b(kMarchQ7, {view_output});
  EXPECT_DEATH(pass::PassPreProcessRoiAlign().Run(*b.pm), "internal error: attributes must be set from root tensors");
}

RcnnPostProcessParams RppParams(uint32_t top_n, bool image_size_fixed) {
  RcnnPostProcessParams p;
  p.max_box_num = top_n;
  p.image_size_fixed = image_size_fixed ? 1 : 0;
  return p;
}

TEST(PassPreProcessRppTest, FormatsOutputsAndImageInformation) {
  struct Case {
    const char* name;
    bool image_size_fixed;
    uint64_t changes;
    uint32_t info_type;
  };
  // Each reformatted tensor counts once: boxes, classes and the image information make 3. With a
  // fixed image size the information input is left alone, which leaves 2 and its int8 type.
  const Case kCases[] = {
      {"image information read", false, 3, ELEMENT_TYPE_INT32},
      {"image size fixed", true, 2, ELEMENT_TYPE_INT8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto boxes = MakeFeature("boxes", {1, 1, 100, 6});
    auto classes = MakeFeature("classes", {1, 1, 100, 6});
    auto info = MakeFeature("info", {1, 1, 1, 2});
    // The image information has to be input 3, behind the three other inputs, for the pass to find
    // it and turn it into int32.
    auto rpp = std::make_shared<RCNNPostProcessInst>(
        "rpp", std::vector<std::shared_ptr<Tensor>>{MakeFeature("b"), MakeFeature("s"), MakeFeature("d"), info},
        std::vector<std::shared_ptr<Tensor>>{boxes, classes}, RppParams(100, c.image_size_fixed));
    PassFixture f(kMarchV31, {rpp});
    pass::PassPreProcessRpp().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, c.changes);
    EXPECT_EQ(info->GetElementType(), c.info_type);
    EXPECT_EQ(boxes->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
    // Both outputs grow from 100 to max_box_num + 1 = 101 entries, but only the boxes drop from
    // six values to five. The five zero shifts below match those five values.
    EXPECT_EQ(boxes->GetRealDim(), T4<uint32_t>(1, 1, 101, 5));
    EXPECT_EQ(boxes->GetShifts(), std::vector<int8_t>(5, 0));
    EXPECT_EQ(classes->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
    EXPECT_EQ(classes->GetRealDim(), T4<uint32_t>(1, 1, 101, 6));
    EXPECT_TRUE(boxes->attributes->hw_layout_formatted);
    EXPECT_TRUE(classes->attributes->hw_layout_formatted);
    RunToFixedPoint<pass::PassPreProcessRpp>(f);
  }
}

TEST(PassPreProcessRppTest, RefusesBoxesThatAreNotSixWide) {
  // The class output is a valid six wide, so the four-wide boxes are the only extent that can trip
  // the check.
  auto rpp = std::make_shared<RCNNPostProcessInst>(
      "rpp", std::vector<std::shared_ptr<Tensor>>{MakeFeature("b")},
      std::vector<std::shared_ptr<Tensor>>{MakeFeature("boxes", {1, 1, 100, 4}), MakeFeature("c", {1, 1, 100, 6})},
      RppParams(100, true));
  PassFixture f(kMarchV31, {rpp});
  EXPECT_DEATH(pass::PassPreProcessRpp().Run(*f.pm), "internal error: \n");

  // Empty tensor lists surface as a std::out_of_range exception and not as an abort, so this case
  // needs EXPECT_THROW where the one above needs a death test.
  auto no_inputs = std::make_shared<RCNNPostProcessInst>("rpp", std::vector<std::shared_ptr<Tensor>>{},
                                                         std::vector<std::shared_ptr<Tensor>>{}, RppParams(100, false));
  PassFixture g(kMarchV31, {no_inputs});
  EXPECT_THROW(pass::PassPreProcessRpp().Run(*g.pm), std::out_of_range);
}

TEST(PassSetRoiAlignLineQuantizationTest, SetOnTheFirstGenerationClearedWithOneWarningOnTheSecond) {
  auto q7_align = MakeAlign("q7_align", MakeFeature("rois"));
  PassFixture q7(kMarchQ7A, {q7_align});
  ::testing::internal::CaptureStderr();
  pass::PassSetRoiAlignLineQuantization().Run(*q7.pm);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(q7_align->attr_.light_inter_linear, 1);

  auto a = MakeAlign("line_a", MakeFeature("rois_a"));
  auto b = MakeAlign("line_b", MakeFeature("rois_b"));
  // This align never asks for line quantisation, so it must stay at 0 and add no warning to the
  // captured text.
  auto plain = MakeAlign("line_c", MakeFeature("rois_c"));
  a->attr_.light_inter_linear = 1;
  b->attr_.light_inter_linear = 1;
  PassFixture v31(kMarchV31, {a, b, plain});
  ::testing::internal::CaptureStderr();
  pass::PassSetRoiAlignLineQuantization().Run(*v31.pm);
  // Setting the flag again makes the second run clear line_a once more. The warning is not
  // repeated, because it is given once per layer name and not once per clearing.
  a->attr_.light_inter_linear = 1;
  pass::PassSetRoiAlignLineQuantization().Run(*v31.pm);
  // The capture spans both runs, so the exact comparison below would also catch a repeated warning
  // or one for line_c.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string tail =
      " use quantization on line interpolation intermediate result, this is not supported on current march and will "
      "be disabled. The inference result of compiled model may differ from original model.\n";
  EXPECT_EQ(err, "WARNING: RoiAlign layer line_a" + tail + "WARNING: RoiAlign layer line_b" + tail)
      << "one warning per name, however often";
  for (const auto& align : {a, b, plain}) EXPECT_EQ(align->attr_.light_inter_linear, 0) << align->name;
  // Clearing the flag is not counted, so a pass manager that watches num_changes_ sees no change
  // from this pass.
  EXPECT_EQ(v31.pm->num_changes_, 0u);
}

}  // namespace
}  // namespace qxdk::testing
