// Region fetches in space-to-depth layouts, lowered through the plain partner layout.
#include "compiler/splitting/s2d_fetch_roi_lowering.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/movement_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Input and output of a fetch: two 1x2x32x16 views of one root in `layout`, the input placed at slices
// 0 to 3 and the output at four slices from `out_slice`.
struct Views {
  std::shared_ptr<Tensor> root;
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
};

// The root is cut in half along w, at column 32, so both views share its layout and differ in
// their columns and SRAM place. With `out_slice` 0 they occupy the same slices, with 4 or more
// they are disjoint.
Views Placed(uint32_t layout, uint32_t out_slice, const MarchConfig& march) {
  Views v;
  v.root = lowering_testing::MakeFeatureTensor("root", {1, 2, 64, 16});
  v.root->attributes->layout = layout;
  v.root->attributes->min_loadstore_alignment = GetLayoutBlockShape(layout);
  v.in = v.root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 32, 16}));
  v.out = v.root->CreateChild(Roi({0, 0, 32, 0}, {1, 2, 32, 16}));
  v.in->sram_range = SramRange(4, march.slice_height, 0, 1);
  v.in->sram_position = SramPosition(0, 0);
  v.out->sram_range = SramRange(4, march.slice_height, out_slice, 1);
  v.out->sram_position = SramPosition(static_cast<int32_t>(out_slice), 0);
  return v;
}

// Runs the pass on a single segment that holds just the fetch and returns what the segment holds
// afterwards. A caller that does not look at the recorded step ids leaves `stages` null and a
// local set takes them.
std::vector<std::shared_ptr<Inst>> Lower(const MarchConfig& march, const std::shared_ptr<Inst>& fetch,
                                         std::set<int>* stages = nullptr) {
  std::vector<CodegenState> segments(1);
  segments[0].insts = {fetch};
  std::set<int> local;
  LowerS2dFetchRoi(march, segments, stages != nullptr ? *stages : local);
  return segments[0].insts;
}

// List order is kept, since the conversions must stand before and after the fetch they serve.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& i : insts) names.push_back(i->name);
  return names;
}

TEST(LowerS2dFetchRoiTest, SpaceToDepthFetchGoesThroughThePlainLayout) {
  struct Case {
    const char* name;
    uint32_t out_slice;
    std::vector<std::string> want;
  };
  // When both views use the same slices, three instructions are enough. When they are disjoint, a
  // fourth reorder writes the plain input view back into the input, so that the input is in its
  // space-to-depth layout again after the fetch.
  const Case kCases[] = {
      {"same SRAM", 0, {"S2ToS1BeforeFetchRoi", "S1FetchRoi", "S1ToS2AfterFetchRoi"}},
      {"disjoint SRAM", 8, {"S2ToS1BeforeFetchRoi", "S1FetchRoi", "S1ToS2AfterFetchRoi", "S1ToS2AfterFetchRoi_input"}},
  };
  auto march = MakeMarchConfig(kMarchQ7);
  for (const auto& c : kCases) {
    const Views v = Placed(LAYOUT_NHCW_16W16C_S2D, c.out_slice, *march);
    const auto& in = v.in;
    const auto& out = v.out;
    auto fetch = MakeInst<FetchRoiInst>("fetch", in, out);
    // A core id set by hand shows that the new instructions take it over from the fetch they
    // replace.
    fetch->core_id = 1;
    std::set<int> stages;
    const auto insts = Lower(*march, fetch, &stages);
    EXPECT_EQ(Names(insts), c.want) << c.name;
    EXPECT_EQ(stages, std::set<int>{4}) << c.name;
    // Stops this test before the indexing below if the pass left the fetch as it was.
    ASSERT_GE(insts.size(), 3u) << c.name;
    // in -> plain view -> plain view -> out, the plain views sharing one new root in the partner layout.
    const Tensor& plain_in = *insts[0]->OutputAt();
    const Tensor& plain_out = *insts[1]->OutputAt();
    EXPECT_EQ(insts[0]->InputAt(), in.get()) << c.name;
    EXPECT_EQ(insts[1]->InputAt(), &plain_in) << c.name;
    EXPECT_EQ(insts[2]->InputAt(), &plain_out) << c.name;
    EXPECT_EQ(insts[2]->OutputAt(), out.get()) << c.name;
    // Two views without a parent would also compare equal in the next check, so a missing root is
    // ruled out first.
    ASSERT_NE(plain_in.GetParent(), nullptr) << c.name;
    EXPECT_EQ(plain_in.GetParent(), plain_out.GetParent()) << c.name;
    EXPECT_NE(plain_in.GetParent(), in.get()) << c.name;
    EXPECT_EQ(plain_in.GetLayout(), LAYOUT_NHCW_16W16C) << c.name;
    // The plain layout belongs to the new root; the layout of the original tensors must not be
    // switched in place.
    EXPECT_EQ(in->GetLayout(), LAYOUT_NHCW_16W16C_S2D) << c.name;
    for (const auto& inst : insts) {
      EXPECT_EQ(inst->core_id, 1) << c.name << " " << inst->name;
      EXPECT_EQ(inst->original_inst, fetch) << c.name << " " << inst->name;
    }
    if (insts.size() == 4) {
      // The restoring reorder reads the result of the first conversion, not the output of the
      // fetch.
      EXPECT_EQ(insts[3]->InputAt(), &plain_in) << c.name;
      EXPECT_EQ(insts[3]->OutputAt(), in.get()) << c.name;
    }
  }
}

TEST(LowerS2dFetchRoiTest, PlainLayoutsAndTheSecondGenerationStay) {
  struct Case {
    const char* name;
    uint32_t march_code;
    uint32_t layout;
  };
  // Slice 8 keeps input and output disjoint in both cases, so what holds the fetch back is the
  // layout in the first and the march in the second.
  const Case kCases[] = {{"plain layout", kMarchQ7, LAYOUT_NHCW_8W4C},
                         {"second generation", kMarchV31, LAYOUT_NHCW_16W16C_S2D}};
  for (const auto& c : kCases) {
    auto march = MakeMarchConfig(c.march_code);
    const Views v = Placed(c.layout, 8, *march);
    auto fetch = MakeInst<FetchRoiInst>("fetch", v.in, v.out);
    std::set<int> stages;
    // The fetch must be the same object, not an equal copy. The step id is recorded all the same,
    // because the pass counts as done even when it finds nothing to lower.
    EXPECT_EQ(Lower(*march, fetch, &stages), std::vector<std::shared_ptr<Inst>>{fetch}) << c.name;
    EXPECT_EQ(stages, std::set<int>{4}) << c.name;
  }
}

TEST(LowerS2dFetchRoiDeathTest, Failures) {
  auto march = MakeMarchConfig(kMarchQ7);
  {
    const Views v = Placed(LAYOUT_NHCW_8W4C_S2D, 8, *march);
    auto fetch = MakeInst<FetchRoiInst>("fetch", v.in, v.out);
    // A graph broken by hand: the output now belongs to a root in the plain layout.
    const Views plain = Placed(LAYOUT_NHCW_8W4C, 8, *march);
    // Only the output is exchanged, so the input stays in the space-to-depth layout and the pass
    // meets two different layouts on one fetch.
    fetch->outputs[0] = plain.out;
    EXPECT_DEATH(Lower(*march, fetch), "input layout: NHCW_8W4C_S2D is different with output layout: NHCW_8W4C");
  }
  // Slices 0 to 7 and 4 to 11 overlap in part.
  const Views v = Placed(LAYOUT_NHCW_16W16C_S2D, 4, *march);
  // Placed gives slices 0 to 3 and 4 to 7, which do not touch. Doubling both ranges makes them
  // share slices 4 to 7, which is neither the same range nor a disjoint one.
  v.in->sram_range = SramRange(4, march->slice_height, 0, 2);
  v.out->sram_range = SramRange(4, march->slice_height, 4, 2);
  EXPECT_DEATH(Lower(*march, MakeInst<FetchRoiInst>("fetch", v.in, v.out)),
               "input and output tensor's must be the same or no overlap");
}

}  // namespace
}  // namespace qxdk
