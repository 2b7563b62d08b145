// Per-group splitting of software-grouped convolutions and of their bundles.
#include "compiler/splitting/group_conv_splitting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/codegen_state.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/conv_insts.h"
#include "inst/structure_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using lowering_testing::MakeFeatureTensor;
using lowering_testing::MakeTensor;

// 24 channels in 3 groups: 8 output channels per group.
std::shared_ptr<ConvInst> GroupConv(const std::string& name, int32_t type = GROUP_BY_SW,
                                    conv_selector_t selector = CONV_ALL) {
  // The weights have 24 outputs but 24 / 3 = 8 input channels, as each group sees just its own
  // share. The last argument is the group count. Without a further call the written region is the
  // whole output.
  auto conv = MakeConvInst(name, MakeFeatureTensor(name + "_x", {1, 4, 4, 24}),
                           MakeTensor(name + "_w", kTensorWeight, {24, 1, 1, 8}),
                           MakeTensor(name + "_b", kTensorBias, {1, 1, 1, 24}, ELEMENT_TYPE_INT32), nullptr,
                           MakeFeatureTensor(name + "_y", {1, 4, 4, 24}), {1, 1}, {0, 0}, {1, 1}, 3);
  conv->conv_type = type;
  conv->conv_selector = selector;
  return conv;
}

// The defaulted comparison lets whole lists of pieces be compared, names included.
struct Piece {
  std::string name;
  int32_t c;
  uint32_t size;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<Piece> pieces;
  for (const auto& inst : insts) {
    const Roi r = inst->GetOutputWrittenRoi();
    pieces.push_back({inst->name, r.coord.c, r.size.c});
  }
  return pieces;
}

// The one segment keeps its default fields, which makes it an accelerator segment; the CPU case
// builds its own.
std::vector<std::shared_ptr<Inst>> Split(std::vector<std::shared_ptr<Inst>> insts, std::set<int>* stages = nullptr) {
  auto march = MakeMarchConfig(kMarchV31);
  std::vector<CodegenState> segments(1);
  segments[0].insts = std::move(insts);
  std::set<int> local;
  SplitGroupConvolutions(*march, segments, stages != nullptr ? *stages : local);
  return segments[0].insts;
}

// Sets channels c to c + size - 1 over the full 4 x 4 plane, in coordinates of the whole output.
void WriteChannels(Inst& inst, int32_t c, uint32_t size) {
  inst.SetOutputWrittenRoi(Roi({0, 0, 0, c}, {1, 4, 4, size}));
}

// Cuts fall at the group borders 8 and 16. Channels 6 to 20 give 6-7, 8-15 and 16-20, so the outer
// pieces are partial groups. Channels 9 to 14 lie within group 1, so that convolution keeps its
// name without a suffix.
TEST(SplitGroupConvolutionsTest, LoneConvolutionsPerGroup) {
  struct Case {
    const char* name;
    int32_t c;
    uint32_t size;
    std::vector<Piece> want;
  };
  const Case kCases[] = {
      {"channels 6 to 20", 6, 15, {{"c_g0", 6, 2}, {"c_g1", 8, 8}, {"c_g2", 16, 5}}},
      {"inside one group stays", 9, 6, {{"c", 9, 6}}},
      {"all groups", 0, 24, {{"c_g0", 0, 8}, {"c_g1", 8, 8}, {"c_g2", 16, 8}}},
  };
  for (const auto& c : kCases) {
    auto conv = GroupConv("c");
    WriteChannels(*conv, c.c, c.size);
    std::set<int> stages;
    const auto out = Split({conv}, &stages);
    EXPECT_EQ(Pieces(out), c.want) << c.name;
    EXPECT_EQ(stages, std::set<int>{27}) << c.name;
    // Only cut pieces are checked for a link back to the convolution they came from.
    if (c.want.size() > 1) {
      for (const auto& piece : out) EXPECT_EQ(piece->original_inst, conv) << c.name;
    }
  }
}

TEST(SplitGroupConvolutionsTest, ATileCloneWhoseViewsHoldSomeGroupsIsCutAtItsGroups) {
  // The clone of a layer group's second C tile: its views hold channels 8-24 of the 24.
  auto conv = GroupConv("c");
  // The views shrink to 16 channels while the written region stays in root coordinates. Group size
  // and number must come from the full 24: 16 does not divide by 3, and counting from the view
  // would name the pieces g0 and g1 in place of g1 and g2.
  conv->inputs[0] = conv->inputs[0]->CreateChild(Roi({0, 0, 0, 8}, {1, 4, 4, 16}));
  conv->outputs[0] = conv->outputs[0]->CreateChild(Roi({0, 0, 0, 8}, {1, 4, 4, 16}));
  WriteChannels(*conv, 8, 16);
  EXPECT_EQ(Pieces(Split({conv})), (std::vector<Piece>{{"c_g1", 8, 8}, {"c_g2", 16, 8}}));
}

// The normal convolutions also carry a group count of 3, so it is conv_type that decides about
// cutting.
TEST(SplitGroupConvolutionsTest, OtherConvolutionsAndCpuSegmentsStay) {
  auto normal = GroupConv("n", NORMAL);
  auto bundle = MakeInst<BundleInst>(
      "b", std::vector<std::shared_ptr<Inst>>{GroupConv("a", NORMAL, CONV_A), GroupConv("z", NORMAL, CONV_B)}, 0);
  EXPECT_EQ(Split({normal, bundle}), (std::vector<std::shared_ptr<Inst>>{normal, bundle}));
  auto march = MakeMarchConfig(kMarchV31);
  std::vector<CodegenState> segments(1);
  // Setting cpu_operator makes this a CPU segment. Its software-grouped convolution would
  // otherwise be cut into three pieces.
  segments[0].cpu_operator = 7;
  auto sw = GroupConv("sw");
  segments[0].insts = {sw};
  std::set<int> stages;
  SplitGroupConvolutions(*march, segments, stages);
  EXPECT_EQ(segments[0].insts, std::vector<std::shared_ptr<Inst>>{sw});
}

// Both members have the same three groups, so group g of one is paired with group g of the other;
// for g = 1 the bundle G1G1_pair holds a_g1 and b_g1, each writing channels 8 to 15.
TEST(SplitGroupConvolutionsTest, BundleOfGroupConvsBecomesOneBundlePerGroup) {
  auto a = GroupConv("a", GROUP_BY_SW, CONV_A);
  auto b = GroupConv("b", GROUP_BY_SW, CONV_B);
  auto bundle = MakeInst<BundleInst>("pair", std::vector<std::shared_ptr<Inst>>{a, b}, 0);
  // Set before the split to show that each new bundle inherits it.
  bundle->core_id = 1;
  const auto out = Split({bundle});
  ASSERT_EQ(out.size(), 3u);
  for (int g = 0; g < 3; ++g) {
    const std::string tag = "G" + std::to_string(g) + "G" + std::to_string(g) + "_pair";
    ASSERT_EQ(out[g]->GetType(), BUNDLE) << tag;
    const auto& piece = static_cast<const BundleInst&>(*out[g]);
    EXPECT_EQ(piece.name, tag);
    EXPECT_EQ(piece.bundle_mode_, 1) << tag;
    EXPECT_EQ(piece.core_id, 1) << tag;
    EXPECT_EQ(piece.original_inst, bundle) << tag;
    EXPECT_EQ(Pieces(piece.inner_insts),
              (std::vector<Piece>{{"a_g" + std::to_string(g), 8 * g, 8}, {"b_g" + std::to_string(g), 8 * g, 8}}))
        << tag;
  }
}

// Each list is read as a row of consecutive sizes, and the result cuts at the ends of both. In the
// interleaved case the ends 2, 10, 15 and 4, 15 merge to 2, 4, 10, 15, hence sizes 2, 2, 6, 5. The
// totals may differ: once b is used up, the remaining sizes of a are kept.
TEST(MergeSplitSizesTest, CommonRefinement) {
  struct Case {
    const char* name;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {
      {"equal", {8, 8}, {8, 8}, {8, 8}},
      {"finer b", {16}, {8, 8}, {8, 8}},
      {"interleaved", {2, 8, 5}, {4, 11}, {2, 2, 6, 5}},
      {"rest of a follows", {4, 4, 4}, {4}, {4, 4, 4}},
  };
  for (const auto& c : kCases) EXPECT_EQ(MergeSplitSizes(c.a, c.b), c.want) << c.name;
}

TEST(SplitGroupConvBundleDeathTest, Failures) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  // Calls the bundle splitter directly, without the segment pass around it, so the failure comes
  // from the bundle itself.
  auto run_bundle = [](std::vector<std::shared_ptr<Inst>> members, int32_t type) {
    auto march = MakeMarchConfig(kMarchV31);
    auto bundle = MakeInst<BundleInst>("b", std::move(members), type);
    std::vector<std::shared_ptr<Inst>> out;
    SplitGroupConvBundle(*march, *bundle, out);
  };
  const Case kCases[] = {
      {"one member", [&] { run_bundle({GroupConv("a", GROUP_BY_SW, CONV_A)}, 0); }, "bundle two conv"},
      {"second not grouped in software",
       [&] {
         run_bundle({GroupConv("a", GROUP_BY_SW, CONV_A), GroupConv("b", NORMAL, CONV_B)}, 0);
       },
       "different bundle conv type"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.run(), c.want) << c.name;
  // The members are a valid pair here, leaving the bundle type as the sole cause. This error ends
  // the process with exit code 2, hence EXPECT_EXIT with that code.
  for (int32_t type : {2, -1}) {
    EXPECT_EXIT(run_bundle({GroupConv("a", GROUP_BY_SW, CONV_A), GroupConv("b", GROUP_BY_SW, CONV_B)}, type),
                ::testing::ExitedWithCode(2), "ERROR: invalid/unknown bundle type")
        << type;
  }
}

}  // namespace
}  // namespace qxdk
