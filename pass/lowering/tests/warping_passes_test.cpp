// PassCheckWarping, PassPreProcessWarping and the per-plane expansion of YUV warpings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/lowering/yuv_warping_split.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;
// The unsigned view of -1: bounds are kept signed in warping_cache_ but come back from
// GetComputeDim() as uint32_t, so a dimension without a bound compares equal to this.
constexpr uint32_t kU = 0xFFFFFFFFu;

std::shared_ptr<WarpingInst> MakeWarp(const std::string& name, const T4<uint32_t>& in_dims,
                                      const T4<uint32_t>& out_dims) {
  return MakeWarpingInst(name, MakeFeature(name + "_x", in_dims), MakeFeature(name + "_field", {1, 4, 4, 2}),
                         MakeFeature(name + "_out", out_dims));
}

// Runs the check on one plain 8x8x4 warping after setup has changed it. The check may only report,
// so the change counter must stay at zero whatever the errors are.
Names CheckErrors(uint32_t march, const std::function<void(WarpingInst&)>& setup) {
  auto warp = MakeWarp("warp", {1, 8, 8, 4}, {1, 8, 8, 4});
  setup(*warp);
  PassFixture f(march, {warp});
  pass::PassCheckWarping().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  return f.pm->errors_;
}

TEST(PassCheckWarpingTest, MessagesByMarch) {
  // Breaks the four flag-controlled limits at once: uv mode, no rounding, mixed element types and
  // unequal paddings. Only the input's uint8 flag is set, so it differs from the output's default.
  auto forbidden = [](WarpingInst& w) {
    w.warping_mode_ = 3;
    w.warping_flag_ = 0;  // no rounding
    w.is_input_uint8_ = true;
    w.warping_param_a_ = 5;  // Y padding
    w.warping_param_b_ = 7;  // UV padding
  };
  struct Case {
    const char* name;
    uint32_t march;
    std::function<void(WarpingInst&)> setup;
    Names want;
  };
  // Messages are compared as an exact list, so want must follow the order of the checks in
  // PassCheckWarping::Run.
  const Case kCases[] = {
      {"velna2 forbids everything",
       kMarchQ7A,
       forbidden,
       {"VELNA2 does not support warping", "VELNA2 does not support uv mode", "Unsupported pad mode",
        "Unsupported interpolation mode", "VELNA2 does not support y and uv are padded different values",
        "VELNA2 only support both input and output are int8 or uint8", "VELNA2 only support output is rounding"}},
      {"velna names itself", kMarchQ7, [](WarpingInst&) {},
       Names{"VELNA does not support warping", "Unsupported pad mode", "Unsupported interpolation mode"}},
      {"boundary padding never compares the paddings",
       kMarchQ7A,
       [&](WarpingInst& w) {
         forbidden(w);
         // Pad mode 1 is boundary padding, which skips the comparison of 5 with 7. The pad mode
         // message stays, because the mode itself is looked up separately.
         w.warping_param_e_ = 1;
       },
       {"VELNA2 does not support warping", "VELNA2 does not support uv mode", "Unsupported pad mode",
        "Unsupported interpolation mode", "VELNA2 only support both input and output are int8 or uint8",
        "VELNA2 only support output is rounding"}},
      {"doraq allows all but uv mode", kMarchV31, forbidden, {"DORAQ does not support uv mode"}},
      {"doraq-e pad and interpolation sets",
       kMarchV3E,
       [](WarpingInst& w) {
         w.warping_param_d_ = 2;  // interpolation mode
         w.warping_param_e_ = 2;  // pad mode
       },
       {"Unsupported pad mode", "Unsupported interpolation mode"}},
      {"doraq plain warping", kMarchV31, [](WarpingInst&) {}, {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(CheckErrors(c.march, c.setup), c.want) << c.name;
}

uint64_t RunPreProcess(PassFixture& f) {
  // Cleared so that a second call on the same fixture reports only its own changes; the tests use
  // this to show that the pass settles after one run.
  f.pm->num_changes_ = 0;
  pass::PassPreProcessWarping().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassPreProcessWarpingTest, ComputeBoundOfLargeOutputs) {
  struct Case {
    const char* name;
    T4<uint32_t> out;
    T4<int32_t> preset;
    T4<uint32_t> want;
    uint64_t changes;
  };
  // The expected bounds fit a coordinate limit of 511. Height 600 is measured against 510, leaving
  // an excess of 90, and 600 / 90 gives 6; 1100 is above 1020 and gives 1. With fewer than 5
  // channels the width limit drops to 480, so width 600 gives 600 / 120 = 5. The preset 3 is kept,
  // as only a fully unset bound is filled.
  const Case kCases[] = {
      {"600x300", {1, 600, 300, 4}, {-1, -1, -1, -1}, {kU, 6, kU, kU}, 1},
      {"1100x10", {1, 1100, 10, 4}, {-1, -1, -1, -1}, {kU, 1, kU, kU}, 1},
      {"wide, many channels", {1, 10, 600, 8}, {-1, -1, -1, -1}, {kU, kU, 6, kU}, 1},
      {"wide, few channels", {1, 10, 600, 4}, {-1, -1, -1, -1}, {kU, kU, 5, kU}, 1},
      {"within the coordinates", {1, 511, 511, 4}, {-1, -1, -1, -1}, {kU, kU, kU, kU}, 0},
      {"bound already set", {1, 1100, 10, 4}, {-1, 3, -1, -1}, {kU, 3, kU, kU}, 0},
  };
  for (const auto& c : kCases) {
    auto warp = MakeWarp("warp", {1, 8, 8, 4}, c.out);
    warp->warping_cache_ = c.preset;
    PassFixture f(kMarchV31, {warp});
    EXPECT_EQ(RunPreProcess(f), c.changes) << c.name;
    EXPECT_EQ(warp->GetComputeDim(), c.want) << c.name;
    EXPECT_EQ(RunPreProcess(f), 0u) << c.name << ": a second run";
    EXPECT_EQ(warp->GetComputeDim(), c.want) << c.name;
  }
}

TEST(PassPreProcessWarpingTest, OneChannelNormalWarpingBecomesOnePlaneMode) {
  auto one = MakeWarp("one", {1, 8, 8, 1}, {1, 8, 8, 1});
  auto dfconv = MakeWarp("dfconv", {1, 8, 8, 1}, {1, 8, 8, 1});
  dfconv->warping_mode_ = 1;
  auto wide = MakeWarp("wide", {1, 8, 8, 4}, {1, 8, 8, 4});
  PassFixture f(kMarchV31, {one, dfconv, wide});
  EXPECT_EQ(RunPreProcess(f), 1u);
  EXPECT_EQ(one->warping_mode_, 4);
  EXPECT_EQ(dfconv->warping_mode_, 1);
  EXPECT_EQ(wide->warping_mode_, 0);
  // The marks appear in the same run as the new mode, since the mode is changed before the marking
  // test. Modes 0 and 1 get no marks.
  EXPECT_TRUE(one->outputs[0]->attributes->is_warping_output);
  EXPECT_TRUE(one->inputs[0]->attributes->is_warping_input);
  EXPECT_FALSE(wide->outputs[0]->attributes->is_warping_output);
  EXPECT_FALSE(dfconv->inputs[0]->attributes->is_warping_input);
  EXPECT_EQ(RunPreProcess(f), 0u) << "re-marking counts no change";
  EXPECT_EQ(one->warping_mode_, 4);
  EXPECT_EQ(InstNames(f.pm->insts_), (Names{"one", "dfconv", "wide"}));
}

// A YUV warping of a pyramid-fed model input and one reader of its output.
struct YuvGraph {
  explicit YuvGraph(const T4<uint32_t>& in, const T4<uint32_t>& out) : warp(MakeWarp("warp", in, out)) {
    warp->warping_mode_ = 2;
    x = warp->inputs[0];
    y = warp->outputs[0];
    // The split accepts only a model input fed from the pyramid, so this and the next setting are
    // preconditions. The reader makes y count as used, which the split also demands.
    x->SetFeatureType(kFeatureModelInput);
    x->SetInputSource(kInputFromPyramid);
    reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("reader_out", out)});
  }
  std::shared_ptr<WarpingInst> warp;
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<TestInst> reader;
};

TEST(PassPreProcessWarpingTest, YuvWarpingIsSplitIntoPlanes) {
  YuvGraph g({1, 480, 640, 3}, {1, 240, 320, 3});
  PassFixture f(kMarchV31, {g.warp, g.reader});
  EXPECT_EQ(RunPreProcess(f), 1u);
  const auto& insts = f.pm->insts_;
  // Three channels give both planes: an odd count brings the luma plane, more than one the chroma
  // plane. Both warping copies are still called warp, because only their tensors are replaced.
  ASSERT_EQ(InstNames(insts),
            (Names{"SplitY_warp_x_y", "SplitUV_warp_x_uv", "warp", "warp", "ConcatYUV_warp_out", "reader"}));
  EXPECT_EQ(insts[0]->GetType(), SPLIT_YUV);
  EXPECT_EQ(insts[1]->GetType(), SPLIT_YUV);
  EXPECT_EQ(insts[4]->GetType(), CONCAT_YUV);
  EXPECT_TRUE(g.x->attributes->is_warping_input);
  EXPECT_TRUE(g.y->attributes->is_warping_output);

  struct Plane {
    const char* name;
    Tensor* tensor;
    T4<uint32_t> dims;
  };
  const Plane kPlanes[] = {
      {"warp_x_y", insts[0]->outputs[0].get(), {1, 480, 640, 1}},
      {"warp_x_uv", insts[1]->outputs[0].get(), {1, 240, 320, 2}},
      {"warp_out_y", insts[2]->outputs[0].get(), {1, 240, 320, 1}},
      {"warp_out_uv", insts[3]->outputs[0].get(), {1, 120, 160, 2}},
  };
  // Chroma is halved in height and width, so 480x640 becomes 240x320 with two channels. Each plane
  // must be a root with attributes of its own, or links set on a plane would land on the image as
  // well.
  for (const auto& p : kPlanes) {
    EXPECT_EQ(p.tensor->name, p.name);
    EXPECT_TRUE(p.tensor->IsRoot()) << p.name;
    EXPECT_NE(p.tensor->attributes, g.x->attributes) << p.name;
    EXPECT_EQ(p.tensor->GetRealDim(), p.dims) << p.name;
  }
  // Each warping copy reads its own input plane with the original field.
  EXPECT_EQ(insts[2]->inputs[0], insts[0]->outputs[0]);
  EXPECT_EQ(insts[3]->inputs[0], insts[1]->outputs[0]);
  EXPECT_EQ(insts[2]->inputs[1], g.warp->inputs[1]);
  EXPECT_EQ(insts[4]->inputs, (std::vector<std::shared_ptr<Tensor>>{insts[2]->outputs[0], insts[3]->outputs[0]}));

  // X is read only by the splits, Y written only by the join.
  for (size_t i = 0; i < insts.size(); ++i) {
    bool reads_x = false;
    for (const auto& in : insts[i]->inputs) reads_x = reads_x || in == g.x;
    EXPECT_EQ(reads_x, i < 2) << insts[i]->name;
    EXPECT_EQ(insts[i]->outputs[0] == g.y, i == 4) << insts[i]->name;
  }

  // The joined tensors are linked with their planes both ways.
  EXPECT_EQ(g.x->attributes->derived_tensor.lock(), insts[0]->outputs[0]);
  EXPECT_EQ(g.x->attributes->stage_weak_link.lock(), insts[1]->outputs[0]);
  // derived_tensor leads to the luma plane and stage_weak_link to the chroma plane, both through
  // weak links that need lock(); source_tensor leads back from a plane to its joined tensor.
  EXPECT_EQ(g.y->attributes->derived_tensor.lock(), insts[2]->outputs[0]);
  EXPECT_EQ(g.y->attributes->stage_weak_link.lock(), insts[3]->outputs[0]);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(insts[i]->outputs[0]->attributes->source_tensor, g.x) << i;
  for (int i = 2; i < 4; ++i) EXPECT_EQ(insts[i]->outputs[0]->attributes->source_tensor, g.y) << i;
}

TEST(PassPreProcessWarpingDeathTest, Failures) {
  {
    YuvGraph g({1, 480, 640, 3}, {1, 240, 320, 3});
    // The reader exists but is left out of the instruction list, and only listed instructions
    // count as consumers.
    PassFixture f(kMarchV31, {g.warp});
    EXPECT_DEATH(RunPreProcess(f), "internal error: warping output is weird layout");
  }
  {
    YuvGraph g({1, 480, 640, 3}, {1, 240, 320, 3});
    g.x->SetInputSource(kInputFromDdr);
    PassFixture f(kMarchV31, {g.warp, g.reader});
    EXPECT_DEATH(RunPreProcess(f), "internal error");
  }
  {
    // Width 321 cannot be divided exactly by 2 for the chroma plane, while the input's 480x640
    // can.
    YuvGraph g({1, 480, 640, 3}, {1, 240, 321, 3});
    PassFixture f(kMarchV31, {g.warp, g.reader});
    EXPECT_DEATH(RunPreProcess(f), "internal error");
  }
  {
    auto warp = MakeWarp("warp", {1, 8, 8, 4}, {1, 8, 8, 4});
    // The output count is checked before the mode, so even a plain warping with two outputs fails.
    warp->outputs.push_back(MakeFeature("extra"));
    PassFixture f(kMarchV31, {warp});
    EXPECT_DEATH(RunPreProcess(f), "internal error: inst warp has 2 outputs");
  }
}

TEST(LinkYuvPlanesTest, LinksBothWaysAndRefusesLinkedPlanes) {
  auto joined = MakeFeature("joined", {1, 4, 4, 3});
  auto y = MakeFeature("y", {1, 4, 4, 1});
  auto uv = MakeFeature("uv", {1, 2, 2, 2});
  joined->LinkYuvPlane(y.get());
  // A null luma argument leaves the link made just before in place, so the planes can be attached
  // one after the other, as the split does for its input.
  joined->LinkYuvPlanes(nullptr, uv.get());
  EXPECT_EQ(joined->attributes->derived_tensor.lock(), y);
  EXPECT_EQ(joined->attributes->stage_weak_link.lock(), uv);
  EXPECT_EQ(y->attributes->source_tensor, joined);
  EXPECT_EQ(uv->attributes->source_tensor, joined);

  auto other = MakeFeature("other", {1, 4, 4, 3});
  // joined already has planes, so it cannot become a plane of another tensor. The next two lines
  // refuse a second chroma plane for joined, and refuse y as an image because it is already a
  // plane.
  EXPECT_DEATH(other->LinkYuvPlanes(nullptr, joined.get()), "internal error");
  EXPECT_DEATH(joined->LinkYuvPlanes(nullptr, MakeFeature("uv2", {1, 2, 2, 2}).get()), "internal error");
  EXPECT_DEATH(y->LinkYuvPlanes(nullptr, MakeFeature("uv3", {1, 2, 2, 2}).get()), "internal error");
  // A bare clone is still attached to its parent and is no root, so linking fails even with no
  // plane given. This is why plane copies are detached first.
  auto child = joined->Clone();
  EXPECT_DEATH(child->LinkYuvPlanes(nullptr, nullptr), "internal error: attributes must be set from root tensors");
}

}  // namespace
}  // namespace qxdk::testing
