// The deformable-convolution warping group split of the lowering steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/roi_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

std::shared_ptr<WarpingInst> MakeWarp(const std::string& name, uint32_t mv_c, uint32_t out_c, int32_t mode = 1) {
  auto warp = MakeWarpingInst(name, MakeFeature(name + "_x", {1, 8, 8, out_c}),
                              MakeFeature(name + "_mv", {1, 8, 8, mv_c}), MakeFeature(name + "_y", {1, 8, 8, out_c}));
  warp->warping_mode_ = mode;
  return warp;
}

struct Fixture {
  Fixture() : compiler(testing::OptionsFor(kMarchV31), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  // One accelerator segment holding `insts`.
  void Segment(std::vector<std::shared_ptr<Inst>> insts, uint32_t cpu_operator = 0) {
    CodegenState s;
    s.cpu_operator = cpu_operator;
    s.insts = std::move(insts);
    compiler.segments.push_back(std::move(s));
  }
  std::vector<std::string> log;
  Compiler compiler;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

TEST(SplitDfconvWarpingGroupsTest, OneWarpingPerMotionVectorPair) {
  struct Case {
    const char* name;
    int32_t begin;
    uint32_t size;
    std::vector<std::string> names;
    std::vector<std::pair<int32_t, uint32_t>> channels;  ///< first channel and count of each copy
  };
  const Case kCases[] = {
      {"whole output", 0, 64, {"warp_g0", "warp_g1", "warp_g2", "warp_g3"}, {{0, 16}, {16, 16}, {32, 16}, {48, 16}}},
      {"channels 8 to 39", 8, 32, {"warp_g0", "warp_g1", "warp_g2"}, {{8, 8}, {16, 16}, {32, 8}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto before = testing::MakeKindInst(POOLING, "before");
    auto warp = MakeWarp("warp", 8, 64);
    if (c.size != 64) warp->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, c.begin), T4<uint32_t>(1, 8, 8, c.size)));
    auto after = testing::MakeKindInst(POOLING, "after");
    f.Segment({before, warp, after});
    f.compiler.SplitDfconvWarpingGroups();
    const auto& insts = f.compiler.segments[0].insts;
    std::vector<std::string> want = c.names;
    want.insert(want.begin(), "before");
    want.push_back("after");
    ASSERT_EQ(Names(insts), want);
    for (size_t k = 0; k < c.channels.size(); ++k) {
      auto* copy = dynamic_cast<WarpingInst*>(insts[k + 1].get());
      ASSERT_NE(copy, nullptr);
      EXPECT_NE(copy, warp.get());
      EXPECT_EQ(copy->GetOutputWrittenRoi(),
                Roi(T4<int32_t>(0, 0, 0, c.channels[k].first), T4<uint32_t>(1, 8, 8, c.channels[k].second)))
          << copy->name;
      EXPECT_EQ(copy->warping_param_c_, static_cast<int32_t>(k)) << "the group index of " << copy->name;
      EXPECT_EQ(copy->inputs, warp->inputs) << "the copies share the tensors";
      EXPECT_EQ(copy->outputs, warp->outputs);
      EXPECT_EQ(copy->original_inst, warp);
    }
    EXPECT_EQ(f.compiler.completed_steps.count(28), 1u);
  }
}

TEST(SplitDfconvWarpingGroupsTest, LeavesSinglePairsOtherModesAndCpuSegments) {
  Fixture f;
  auto single = MakeWarp("single", 2, 64);
  single->warping_param_c_ = 5;
  auto plain = MakeWarp("plain", 8, 64, 0);
  auto on_cpu = MakeWarp("on_cpu", 8, 64);
  f.Segment({single, plain});
  f.Segment({on_cpu}, 3);
  f.compiler.SplitDfconvWarpingGroups();
  EXPECT_EQ(f.compiler.segments[0].insts, (std::vector<std::shared_ptr<Inst>>{single, plain}));
  EXPECT_EQ(single->warping_param_c_, 0) << "a single pair is group 0";
  EXPECT_EQ(f.compiler.segments[1].insts, std::vector<std::shared_ptr<Inst>>{on_cpu});
  EXPECT_EQ(f.compiler.completed_steps.count(28), 1u);
}

TEST(SplitDfconvWarpingGroupsTest, RefusesGroupsThatDoNotFit) {
  struct Case {
    const char* name;
    uint32_t mv_c;
    uint32_t out_c;
  };
  const Case kCases[] = {
      {"group of 12 channels", 8, 48},
      {"64 channels over 3 pairs", 6, 64},
      {"odd motion vector", 5, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Segment({MakeWarp("w", c.mv_c, c.out_c)});
    EXPECT_DEATH(f.compiler.SplitDfconvWarpingGroups(), "internal error: \n");
  }
}

}  // namespace
}  // namespace qxdk
