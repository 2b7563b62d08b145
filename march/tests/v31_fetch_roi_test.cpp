// The second generation's lowering of region fetches in the two-channel layouts into fetches in
// the all-W layout over doubled-width views.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "march/v31_pseudo_views.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::GetV31Config;
using march_test::kV31Marches;
using march_test::MakeFeature;

// The march's two-channel layout at 8 bits and the all-W layout of its order.
struct FetchLayouts {
  uint32_t two_channel;
  uint32_t all_w;
};
FetchLayouts LayoutsOf(uint32_t march) {
  if (march == kMarchV3E) return {LAYOUT_NHCW_64W2C, LAYOUT_NHCW_128W};
  return {LAYOUT_NHCW_128W2C, LAYOUT_NHCW_256W};
}

struct FetchGraph {
  std::shared_ptr<Tensor> root;
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<FetchRoiInst> fetch;
};

// A fetch from a view at `in_at` of a root (1, 4, 128, 8) into a view at (0, 0, 0, 2) of it.
FetchGraph MakeFetch(uint32_t layout, const Roi& in_at) {
  FetchGraph g;
  g.root = MakeFeature("root", {1, 4, 128, 8}, ELEMENT_TYPE_INT8, layout);
  TensorAttributes& a = *g.root->attributes;
  // The V31 blocks, which the V3E blocks divide: a load/store alignment of two blocks.
  a.min_sram_layout_alignment = {1, 1, 128, 2};
  a.min_loadstore_alignment = {1, 1, 256, 2};
  a.stage_dim_a = {1, 1, 256, 2};
  a.inplace_alignment = {1, 1, 128, 2};
  g.in = g.root->CreateChild(in_at);
  g.in->name = "in";
  g.out = g.root->CreateChild(Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
  g.out->name = "out";
  g.fetch = MakeFetchRoiInst("fetch", g.in, g.out);
  return g;
}

TEST(V31TransformFetchRoiTest, TwoChannelBlocksBecomeRunsAlongW) {
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    const FetchLayouts l = LayoutsOf(m.code);
    FetchGraph g = MakeFetch(l.two_channel, Roi({0, 0, 64, 2}, {1, 4, 64, 6}));
    g.fetch->SetOutputWrittenRoi(Roi({0, 0, 64, 2}, {1, 4, 32, 4}));
    const std::vector<std::shared_ptr<Inst>> insts = V31Config::TransformFetchRoi(config, g.fetch);
    ASSERT_EQ(insts.size(), 1u) << m.name;
    const auto* fetch = dynamic_cast<const FetchRoiInst*>(insts[0].get());
    ASSERT_NE(fetch, nullptr) << m.name;
    EXPECT_EQ(fetch->name, "new_fetch") << m.name;
    EXPECT_EQ(fetch->GetOutputWrittenRoi(), Roi({0, 0, 128, 1}, {1, 4, 64, 2})) << m.name;
    EXPECT_EQ(fetch->written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << m.name;
    EXPECT_EQ(fetch->written_margin_end, T4<int32_t>(0, 0, 0, 0)) << m.name;
    EXPECT_EQ(fetch->original_inst.get(), g.fetch.get()) << m.name;

    const Tensor& in = *fetch->inputs.at(0);
    const Tensor& out = *fetch->OutputAt();
    const Tensor* root = in.GetParent();
    ASSERT_NE(root, nullptr) << m.name;
    EXPECT_EQ(out.GetParent(), root) << m.name;
    EXPECT_EQ(in.attributes, root->attributes) << m.name;
    EXPECT_EQ(out.attributes, root->attributes) << m.name;
    EXPECT_TRUE(root->attributes->IsConsistentWithOwner()) << m.name;
    EXPECT_EQ(root->name, "new_root") << m.name;
    EXPECT_EQ(in.name, "new_in") << m.name;
    EXPECT_EQ(out.name, "new_out") << m.name;
    EXPECT_EQ(root->GetRealDim(), T4<uint32_t>(1, 4, 256, 4)) << m.name;
    EXPECT_EQ(in.GetRealDim(), T4<uint32_t>(1, 4, 128, 3)) << m.name;
    EXPECT_EQ(in.root_offset, T4<int32_t>(0, 0, 128, 1)) << m.name;
    EXPECT_EQ(out.GetRealDim(), T4<uint32_t>(1, 4, 256, 3)) << m.name;
    EXPECT_EQ(out.root_offset, T4<int32_t>(0, 0, 0, 1)) << m.name;
    const TensorAttributes& a = *root->attributes;
    EXPECT_EQ(a.layout, l.all_w) << m.name;
    EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << m.name;
    EXPECT_EQ(a.min_sram_layout_alignment, T4<uint32_t>(1, 1, 256, 1)) << m.name;
    EXPECT_EQ(a.min_loadstore_alignment, T4<uint32_t>(1, 1, 512, 1)) << m.name;
    EXPECT_EQ(a.stage_dim_a, T4<uint32_t>(1, 1, 512, 1)) << m.name;
    EXPECT_EQ(a.inplace_alignment, T4<uint32_t>(1, 1, 256, 1)) << m.name;
    // The views keep the SRAM of the tensors they stand for; those keep their layout.
    EXPECT_EQ(in.sram_range, g.in->sram_range) << m.name;
    EXPECT_EQ(g.root->GetLayout(), l.two_channel) << m.name;
    EXPECT_EQ(g.in->GetParent(), g.root.get()) << m.name;
  }
}

TEST(V31TransformFetchRoiTest, DoubledWidthViewOfAnAlignedTensor) {
  auto t = MakeFeature("t", {2, 3, 40, 6}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_128W2C);
  t->SetAlignedDim({2, 3, 128, 6});
  t->attributes->min_sram_layout_alignment = {1, 1, 128, 2};
  const std::shared_ptr<Tensor> view = MakeDoubledWidthView(*t, LAYOUT_NHCW_256W);
  EXPECT_TRUE(view->IsRoot());
  EXPECT_EQ(view->name, "new_t");
  EXPECT_EQ(view->GetRealDim(), T4<uint32_t>(2, 3, 80, 3));
  EXPECT_EQ(view->GetAlignedDim(), T4<uint32_t>(2, 3, 256, 3));
  EXPECT_EQ(view->attributes->min_sram_layout_alignment, T4<uint32_t>(1, 1, 256, 1));
  EXPECT_EQ(view->GetLayout(), LAYOUT_NHCW_256W);
  EXPECT_EQ(t->GetRealDim(), T4<uint32_t>(2, 3, 40, 6));
  EXPECT_EQ(t->GetLayout(), LAYOUT_NHCW_128W2C);
}

TEST(V31TransformFetchRoiTest, OtherLayoutsKeepTheFetch) {
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    FetchGraph g = MakeFetch(LayoutsOf(m.code).two_channel, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    g.root->attributes->layout = LayoutsOf(m.code).all_w;
    const std::vector<std::shared_ptr<Inst>> insts = V31Config::TransformFetchRoi(config, g.fetch);
    ASSERT_EQ(insts.size(), 1u) << m.name;
    EXPECT_EQ(insts[0], g.fetch) << m.name;
    // Through TransformInsts it stays the same Inst with its links.
    FetchGraph d = MakeFetch(LayoutsOf(m.code).two_channel, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    d.root->attributes->layout = LayoutsOf(m.code).all_w;
    d.fetch->SetOriginalInst(g.fetch.get());
    d.fetch->core_id = 1;
    const std::vector<std::shared_ptr<Inst>> kept = config.TransformInsts({d.fetch});
    ASSERT_EQ(kept.size(), 1u) << m.name;
    EXPECT_EQ(kept[0], d.fetch) << m.name;
    EXPECT_EQ(kept[0]->core_id, 1) << m.name;
    EXPECT_EQ(kept[0]->original_inst.get(), g.fetch.get()) << m.name;
    // A two-channel fetch is replaced.
    FetchGraph r = MakeFetch(LayoutsOf(m.code).two_channel, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    const std::vector<std::shared_ptr<Inst>> replaced = config.TransformInsts({r.fetch});
    ASSERT_EQ(replaced.size(), 1u) << m.name;
    EXPECT_EQ(replaced[0]->name, "new_fetch") << m.name;
    EXPECT_EQ(replaced[0]->original_inst.get(), r.fetch.get()) << m.name;
  }
}

// With the SRAM model: the lowered fetch moves exactly the bytes that the two-channel fetch moves,
// from one placement of a root to another, on random small shapes.
TEST(V31TransformFetchRoiTest, LoweredFetchMovesTheSameBytes) {
  std::mt19937 random(110);
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    const uint32_t layout = LayoutsOf(m.code).two_channel;
    for (int round = 0; round < 16; ++round) {
      const T4<uint32_t> dims(1 + random() % 2, 1 + random() % 3, 1 + random() % 200, 2 * (1 + random() % 4));
      // A region whose channels come in whole pairs.
      Roi written;
      for (uint32_t d = 0; d < 4; ++d) {
        const uint32_t unit = d == 3 ? 2 : 1;
        const uint32_t units = dims.dim(d) / unit;
        const uint32_t start = static_cast<uint32_t>(random() % units);
        written.coord.dim(d) = static_cast<int32_t>(start * unit);
        written.size.dim(d) = unit * (1 + static_cast<uint32_t>(random() % (units - start)));
      }
      const std::string label = std::string(m.name) + " round " + std::to_string(round) + " dims " +
                                dims.ToShapeString() + " written " + written.ToString(dims);

      // The fetch reads one placement of the root and writes another.
      auto root = testing::MakeSramTensor("root", dims, layout);
      std::shared_ptr<Tensor> in = root->Clone();
      in->name = "in";
      std::shared_ptr<Tensor> out = root->Clone();
      out->name = "out";
      auto fetch = MakeFetchRoiInst("fetch", in, out);
      fetch->SetOutputWrittenRoi(written);

      std::vector<int64_t> values(dims.reduceMultiply());
      std::vector<int64_t> old_out(values.size());
      for (int64_t& v : values) v = static_cast<int64_t>(random() % 256) - 128;
      for (int64_t& v : old_out) v = static_cast<int64_t>(random() % 256) - 128;
      const auto run = [&](const std::vector<std::shared_ptr<Inst>>& insts) {
        testing::SramModel sram(config, 0x96);
        sram.Place(*in);
        sram.Place(*out);
        sram.Write(*in, values);
        sram.Write(*out, old_out);
        sram.Run(insts);
        return sram.bytes();
      };
      const std::vector<uint8_t> want = run({fetch});
      const std::vector<std::shared_ptr<Inst>> lowered = V31Config::TransformFetchRoi(config, fetch);
      ASSERT_EQ(lowered.size(), 1u) << label;
      ASSERT_NE(lowered[0], fetch) << label;
      EXPECT_TRUE(run(lowered) == want) << label;
    }
  }
}

TEST(V31TransformFetchRoiDeathTest, OddChannelsAndOtherInsts) {
  const V31Config& config = GetV31Config(kMarchV31);
  {
    FetchGraph g = MakeFetch(LAYOUT_NHCW_128W2C, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    g.fetch->SetOutputWrittenRoi(Roi({0, 0, 0, 3}, {1, 4, 128, 2}));
    EXPECT_DEATH(V31Config::TransformFetchRoi(config, g.fetch),
                 "lhs 0x0x0x3 can not be exactly divided by rhs 1x1x1x2");
  }
  {
    FetchGraph g = MakeFetch(LAYOUT_NHCW_128W2C, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    g.fetch->SetOutputWrittenRoi(Roi({0, 0, 0, 2}, {1, 4, 128, 3}));
    EXPECT_DEATH(V31Config::TransformFetchRoi(config, g.fetch),
                 "lhs 1x4x128x3 can not be exactly divided by rhs 1x1x1x2");
  }
  {
    FetchGraph g = MakeFetch(LAYOUT_NHCW_128W2C, Roi({0, 0, 0, 2}, {1, 4, 128, 6}));
    const std::shared_ptr<Inst> move = MakeMoveTensorInst("move", g.in, g.out);
    EXPECT_DEATH(V31Config::TransformFetchRoi(config, move), "here must be fetchroi ir");
  }
}

}  // namespace
}  // namespace qxdk
