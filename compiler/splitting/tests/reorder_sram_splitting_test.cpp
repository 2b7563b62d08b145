// Second-generation reorders cut into pieces whose blocks fit in the SRAM.
#include "compiler/splitting/reorder_sram_splitting.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/codegen_state.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/movement_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using lowering_testing::MakeFeatureTensor;

// A reorder of int8 data from all-channel blocks into 2H x 16W x 8C ones, of the layouts `march`
// gives the two series.
std::shared_ptr<Inst> AllChannelReorder(const MarchConfig& march, const T4<uint32_t>& dims, const Roi& written) {
  auto in = MakeFeatureTensor("in", dims);
  auto out = MakeFeatureTensor("out", dims);
  in->attributes->layout = march.GetLayoutBySeries(V31Config::L_ALL_C, 8);
  out->attributes->layout = march.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  auto r = MakeReorderInst("r", in, out);
  r->SetOutputWrittenRoi(written);
  return r;
}

std::vector<std::shared_ptr<Inst>> Split(const MarchConfig& march, std::vector<std::shared_ptr<Inst>> insts) {
  std::vector<CodegenState> segments(1);
  segments[0].insts = std::move(insts);
  SplitReordersPastSram(march, segments);
  return segments[0].insts;
}

TEST(SplitReordersPastSramTest, PiecesFitInTheSram) {
  // doraq-e holds 2 MiB. Its first series of int8 has 2H x 8W x 16C blocks, so 38 columns count as
  // 40, and its all-channel blocks hold 128 channels: an image of 38 x 38 x 3 takes 190 KiB in both,
  // and 10 of them fit. One image of 500 rows does not: it is cut into runs of 408 rows (a multiple
  // of the blocks' 2 rows).
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    Roi written;
    std::vector<std::string> names;
    std::vector<Roi> pieces;
  };
  const Case kCases[] = {
      {"a few channels that fit stay whole",
       {10, 38, 38, 3},
       Roi({0, 0, 0, 0}, {10, 38, 38, 3}),
       {"r"},
       {Roi({0, 0, 0, 0}, {10, 38, 38, 3})}},
      {"images beyond the SRAM in whole blocks are cut along N",
       {36, 38, 38, 3},
       Roi({0, 0, 0, 0}, {36, 38, 38, 3}),
       {"r_p0", "r_p1", "r_p2", "r_p3"},
       {Roi({0, 0, 0, 0}, {10, 38, 38, 3}), Roi({10, 0, 0, 0}, {10, 38, 38, 3}), Roi({20, 0, 0, 0}, {10, 38, 38, 3}),
        Roi({30, 0, 0, 0}, {6, 38, 38, 3})}},
      {"a piece starts at the region's first image",
       {40, 38, 38, 3},
       Roi({4, 0, 0, 0}, {12, 38, 38, 3}),
       {"r_p0", "r_p1"},
       {Roi({4, 0, 0, 0}, {10, 38, 38, 3}), Roi({14, 0, 0, 0}, {2, 38, 38, 3})}},
      {"one image beyond the SRAM is cut by rows",
       {1, 500, 38, 3},
       Roi({0, 0, 0, 0}, {1, 500, 38, 3}),
       {"r_p0", "r_p1"},
       {Roi({0, 0, 0, 0}, {1, 408, 38, 3}), Roi({0, 408, 0, 0}, {1, 92, 38, 3})}},
  };
  auto march = MakeMarchConfig(kMarchV3E);
  ASSERT_EQ(march->GetSramByteSize(), 2u << 20);
  for (const auto& c : kCases) {
    auto reorder = AllChannelReorder(*march, c.dims, c.written);
    const auto out = Split(*march, {reorder});
    std::vector<std::string> names;
    std::vector<Roi> pieces;
    for (const auto& inst : out) {
      names.push_back(inst->name);
      pieces.push_back(inst->GetOutputWrittenRoi());
      EXPECT_LE(ReorderBlockBytes(*inst, inst->GetOutputWrittenRoi().size), march->GetSramByteSize()) << c.name;
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
    if (c.names.size() == 1) {
      EXPECT_EQ(out[0], reorder) << c.name;
    }
  }
}

TEST(SplitReordersPastSramTest, BlocksOfBothLayoutsCount) {
  auto march = MakeMarchConfig(kMarchV3E);
  auto reorder = AllChannelReorder(*march, {9, 38, 38, 3}, Roi({0, 0, 0, 0}, {9, 38, 38, 3}));
  // 38 columns are 40 in 8-wide blocks, 3 channels 128 in all-channel ones.
  EXPECT_EQ(ReorderBlockBytes(*reorder, {9, 38, 38, 3}), uint64_t{9} * 38 * 40 * 128);
}

TEST(SplitReordersPastSramTest, WrittenMarginsAlongTheCutKeepTheReorder) {
  auto march = MakeMarchConfig(kMarchV3E);
  auto reorder = AllChannelReorder(*march, {36, 38, 38, 3}, Roi({0, 0, 0, 0}, {36, 38, 38, 3}));
  reorder->written_margin_begin.n = 1;
  const auto out = Split(*march, {reorder});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], reorder);
}

TEST(SplitReordersPastSramTest, TheFirstGenerationIsLeftAlone) {
  auto second = MakeMarchConfig(kMarchV3E);
  auto reorder = AllChannelReorder(*second, {36, 38, 38, 3}, Roi({0, 0, 0, 0}, {36, 38, 38, 3}));
  const auto out = Split(*MakeMarchConfig(kMarchQ7A), {reorder});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], reorder);
}

}  // namespace
}  // namespace qxdk
