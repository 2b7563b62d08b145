// The first generation's lowering of the fold argmax result: moves of the input's 32W2C half
// blocks, re-read as 8W4C blocks through a range of half the slice step, into the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

struct Q7March {
  const char* name;
  uint32_t code;
};
constexpr Q7March kQ7Marches[] = {{"Q7 ", kMarchQ7}, {"Q7A", kMarchQ7A}};

const Q7Q7AConfig& Config(uint32_t code) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(code == kMarchQ7 ? *q7 : *q7a);
}

// A root feature of `dims` in `layout` over the one slice group at `first_slice`, from `row`.
std::shared_ptr<Tensor> Placed(const Q7Q7AConfig& config, const std::string& name, const T4<uint32_t>& dims,
                               uint32_t layout, uint32_t first_slice, int32_t row) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, first_slice, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(first_slice), row);
  return t;
}

struct FoldGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<FoldArgmaxResultInst> fold;
};

// The argmax result of `dims` (two channels) from `in_row` of the group at slice 16, and its fold
// into half as many 4-channel columns from `out_row` of the group at slice 64.
FoldGraph MakeFold(const Q7Q7AConfig& config, const T4<uint32_t>& dims, int32_t in_row = 6, int32_t out_row = 10) {
  FoldGraph g;
  g.in = Placed(config, "in", dims, LAYOUT_NHWC_32W2C, 16, in_row);
  g.out = Placed(config, "out", {dims.n, dims.h, (dims.w * 2 + 3) / 4, 4}, LAYOUT_NHCW_8W4C, 64, out_row);
  g.fold = std::make_shared<FoldArgmaxResultInst>("fold", std::vector<std::shared_ptr<Tensor>>{g.in},
                                                  std::vector<std::shared_ptr<Tensor>>{g.out});
  return g;
}

// One expected move: names, where it reads (in the half-step range) and where it writes.
struct Move {
  std::string name;
  std::string from;
  std::string to;
  T4<uint32_t> dims;  // real dims of both sides
  T4<uint32_t> from_aligned;
  T4<uint32_t> to_aligned;
  SramPosition source;
  SramPosition target;
};

void ExpectFoldView(const Tensor& view, const FoldGraph& g, const std::string& name, const T4<uint32_t>& dims,
                    const T4<uint32_t>& aligned, const SramRange& range, const SramPosition& position,
                    const std::string& label) {
  EXPECT_EQ(view.name, name) << label;
  EXPECT_TRUE(view.IsRoot()) << label;
  EXPECT_NE(view.attributes, g.out->attributes) << label;
  EXPECT_EQ(view.GetTensorType(), kTensorFeature) << label;
  EXPECT_EQ(view.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label << ": the output's layout";
  EXPECT_EQ(view.GetRealDim(), dims) << label;
  EXPECT_EQ(view.GetAlignedDim(), aligned) << label;
  const TensorAttributes& a = *view.attributes;
  for (const T4<uint32_t>& alignment :
       {a.min_sram_layout_alignment, a.min_loadstore_alignment, a.inplace_alignment, a.stage_dim_a}) {
    EXPECT_EQ(alignment, aligned) << label;
  }
  EXPECT_EQ(view.sram_range, range) << label;
  EXPECT_EQ(view.sram_position, position) << label;
}

TEST(Q7TransformFoldArgmaxResultTest, MovesHalfBlocksIntoTheOutputBlocks) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    std::vector<Move> moves;
  };
  // The input from row 6 of slices 16 to 31: its halves lie at slices 16 and 24 of the half-step
  // range. The output from row 10 of slices 64 to 71.
  const SramPosition in0(16, 6), in0_right(24, 6), in1(16, 7), in1_right(24, 7);
  const SramPosition out0(64, 10), out1(64, 11), out2(64, 12);
  const Case kCases[] = {
      // 40 columns: three 16-column pieces, the fourth half block is padding.
      {"width 40",
       {1, 3, 40, 2},
       {{"Move0_fold", "From0_out", "To0_out", {1, 3, 8, 4}, {1, 3, 16, 4}, {1, 3, 24, 4}, in0, out0},
        {"Move1_fold", "From1_out", "To1_out", {1, 3, 8, 4}, {1, 3, 16, 4}, {1, 3, 24, 4}, in0_right, out1},
        {"Move2_fold", "From2_out", "To2_out", {1, 3, 8, 4}, {1, 3, 16, 4}, {1, 3, 24, 4}, in1, out2}}},
      {"width 16",
       {2, 2, 16, 2},
       {{"Move0_fold", "From0_out", "To0_out", {2, 2, 8, 4}, {2, 2, 8, 4}, {2, 2, 8, 4}, in0, out0}}},
      // Both halves of every block: the left ones to the even output blocks, the right ones to the
      // odd ones, each block row read as one row of the views.
      {"width 24",
       {1, 3, 24, 2},
       {{"MoveL_fold", "LEFT_out", "ODD_out", {1, 3, 8, 4}, {1, 3, 8, 4}, {1, 3, 16, 4}, in0, out0},
        {"MoveR_fold", "RIGHT_out", "EVEN_out", {1, 3, 8, 4}, {1, 3, 8, 4}, {1, 3, 16, 4}, in0_right, out1}}},
      {"width 17",
       {1, 2, 17, 2},
       {{"MoveL_fold", "LEFT_out", "ODD_out", {1, 2, 8, 4}, {1, 2, 8, 4}, {1, 2, 16, 4}, in0, out0},
        {"MoveR_fold", "RIGHT_out", "EVEN_out", {1, 2, 8, 4}, {1, 2, 8, 4}, {1, 2, 16, 4}, in0_right, out1}}},
      {"width 56",
       {1, 2, 56, 2},
       {{"MoveL_fold", "LEFT_out", "ODD_out", {1, 4, 8, 4}, {1, 4, 8, 4}, {1, 4, 16, 4}, in0, out0},
        {"MoveR_fold", "RIGHT_out", "EVEN_out", {1, 4, 8, 4}, {1, 4, 8, 4}, {1, 4, 16, 4}, in0_right, out1}}},
  };
  for (const Q7March& m : kQ7Marches) {
    const Q7Q7AConfig& config = Config(m.code);
    // Half the slice step over twice the input's one group, from its first row.
    const SramRange half(8, config.slice_height, 16, 2);
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + " " + c.name;
      FoldGraph g = MakeFold(config, c.dims);
      const InstList insts = config.TransformFoldArgmaxResult(g.fold);
      ASSERT_EQ(insts.size(), c.moves.size()) << label;
      for (size_t i = 0; i < insts.size(); ++i) {
        const Move& want = c.moves[i];
        const std::string at = label + " " + want.name;
        const auto* move = dynamic_cast<const MoveTensorInst*>(insts[i].get());
        ASSERT_NE(move, nullptr) << at;
        EXPECT_EQ(move->name, want.name) << at;
        ASSERT_EQ(move->inputs.size(), 1u) << at;
        ExpectFoldView(*move->inputs[0], g, want.from, want.dims, want.from_aligned, half, want.source, at);
        ExpectFoldView(*move->outputs.at(0), g, want.to, want.dims, want.to_aligned, g.out->sram_range, want.target,
                       at);
        EXPECT_EQ(move->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, want.dims)) << at;
        EXPECT_EQ(move->written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << at << ": no reference extent";
      }
    }
  }
}

// A tile of a layer group folds its own rows into the output that all tiles share: the moves
// write from the tile's first row of that output, not from the output's first row.
TEST(Q7TransformFoldArgmaxResultTest, ATileWritesFromItsFirstRowOfTheSharedOutput) {
  struct Case {
    const char* name;
    uint32_t width;           // of the input tile, 3 rows high
    uint32_t blocks_per_row;  // 8W4C blocks of one row of the 7-row output
    std::vector<std::string> moves;
  };
  const Case kCases[] = {
      {"one 16-column piece", 16, 1, {"Move0_fold"}},
      {"three 16-column pieces", 40, 3, {"Move0_fold", "Move1_fold", "Move2_fold"}},
      {"both halves of every block", 24, 2, {"MoveL_fold", "MoveR_fold"}},
  };
  for (const Q7March& m : kQ7Marches) {
    const Q7Q7AConfig& config = Config(m.code);
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + " " + c.name;
      FoldGraph g = MakeFold(config, {1, 3, c.width, 2});
      const uint32_t out_w = (c.width * 2 + 3) / 4;
      g.out = Placed(config, "out", {1, 7, out_w, 4}, LAYOUT_NHCW_8W4C, 64, 10);
      g.fold->outputs = {g.out};
      // The second tile: rows 3 to 5.
      g.fold->SetOutputWrittenRoi(Roi({0, 3, 0, 0}, {1, 3, out_w, 4}));
      const InstList insts = config.TransformFoldArgmaxResult(g.fold);
      ASSERT_EQ(insts.size(), c.moves.size()) << label;
      // Each output row is one SRAM row per block; the tile's rows start 3 rows down.
      const SramPosition tile_start(64, 10 + 3 * static_cast<int32_t>(c.blocks_per_row));
      for (size_t i = 0; i < insts.size(); ++i) {
        EXPECT_EQ(insts[i]->name, c.moves[i]) << label;
        EXPECT_EQ(insts[i]->outputs.at(0)->sram_position,
                  tile_start.Advance(&config, static_cast<int32_t>(i), g.out->sram_range))
            << label << " " << c.moves[i];
      }
    }
  }
}

// A tile that takes its first rows from those the tile before left in SRAM writes from a later
// row than its input child begins: the moves read from the input's row of the first written row
// and move only the rows from there on.
TEST(Q7TransformFoldArgmaxResultTest, ATileThatKeepsHeldRowsMovesOnlyItsNewRows) {
  struct Case {
    const char* name;
    uint32_t width;           // of the 6-row input
    uint32_t blocks;          // 32W2C blocks of one input row
    uint32_t blocks_per_row;  // 8W4C blocks of one output row
    std::vector<std::string> moves;
  };
  const Case kCases[] = {
      {"three 16-column pieces", 40, 2, 3, {"Move0_fold", "Move1_fold", "Move2_fold"}},
      {"both halves of every block", 24, 1, 2, {"MoveL_fold", "MoveR_fold"}},
  };
  for (const Q7March& m : kQ7Marches) {
    const Q7Q7AConfig& config = Config(m.code);
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + " " + c.name;
      FoldGraph g = MakeFold(config, {1, 6, c.width, 2});
      const uint32_t out_w = (c.width * 2 + 3) / 4;
      g.out = Placed(config, "out", {1, 6, out_w, 4}, LAYOUT_NHCW_8W4C, 64, 10);
      // The tile's input: rows 1 to 4 of the root; rows 1 and 2 are held from the tile before.
      const std::shared_ptr<Tensor> root = g.in;
      std::shared_ptr<Tensor> child = root->CreateChild(Roi({0, 1, 0, 0}, {1, 4, c.width, 2}));
      child->sram_range = root->sram_range;
      child->sram_position = SramPosition(16, 6 + static_cast<int32_t>(c.blocks));
      g.fold->inputs = {child};
      g.fold->outputs = {g.out};
      g.fold->SetOutputWrittenRoi(Roi({0, 3, 0, 0}, {1, 2, out_w, 4}));
      const InstList insts = config.TransformFoldArgmaxResult(g.fold);
      ASSERT_EQ(insts.size(), c.moves.size()) << label;
      const SramRange half(8, config.slice_height, 16, 2);
      // The first new row, input row 3, lies two rows into the child.
      const SramPosition source_start(16, 6 + 3 * static_cast<int32_t>(c.blocks));
      const SramPosition target_start(64, 10 + 3 * static_cast<int32_t>(c.blocks_per_row));
      for (size_t i = 0; i < insts.size(); ++i) {
        const std::string at = label + " " + c.moves[i];
        EXPECT_EQ(insts[i]->name, c.moves[i]) << at;
        const Tensor& from = *insts[i]->inputs.at(0);
        const uint32_t rows = c.width % 32 <= 16 ? 2 : 2 * c.blocks;
        EXPECT_EQ(from.GetRealDim().h, rows) << at << ": the two new rows only";
        SramPosition source =
            c.width % 32 <= 16 ? source_start.Advance(&config, static_cast<int32_t>(i / 2), half) : source_start;
        if (i % 2 == 1) source.slice_id += 8;
        EXPECT_EQ(from.sram_position, source) << at;
        EXPECT_EQ(insts[i]->outputs.at(0)->sram_position,
                  target_start.Advance(&config, static_cast<int32_t>(i), g.out->sram_range))
            << at;
      }
    }
  }
}

TEST(Q7TransformFoldArgmaxResultTest, HalfStepRangeStartsAtTheFirstRowOfTheInputGroup) {
  const Q7Q7AConfig& config = Config(kMarchQ7);
  FoldGraph g = MakeFold(config, {1, 2, 40, 2});
  // A range that starts inside its group still covers that one group.
  g.in->sram_range = SramRange(16, config.slice_height, 16, 4, 100);
  const InstList insts = config.TransformFoldArgmaxResult(g.fold);
  ASSERT_EQ(insts.size(), 3u);
  EXPECT_EQ(insts[0]->inputs[0]->sram_range, SramRange(8, config.slice_height, 16, 2));
  EXPECT_EQ(insts[2]->inputs[0]->sram_position, SramPosition(16, 7));
}

TEST(Q7TransformFoldArgmaxResultTest, TransformInstsLowersTheFold) {
  const Q7Q7AConfig& config = Config(kMarchQ7A);
  FoldGraph g = MakeFold(config, {1, 2, 24, 2});
  g.fold->core_id = 2;
  const InstList insts = config.TransformInsts({g.fold});
  ASSERT_EQ(insts.size(), 2u);
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->original_inst, g.fold);
    EXPECT_EQ(inst->core_id, 2);
  }
}

TEST(Q7TransformFoldArgmaxResultDeathTest, RefusesOtherShapesAndPlacements) {
  const Q7Q7AConfig& config = Config(kMarchQ7);
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    g.in->SetAlignedDim({1, 2, 64, 4});
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: argmax result shape.c must be 2\n")
        << "aligned C 4";
  }
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    g.in->sram_range = SramRange(16, config.slice_height, 16, 2);
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: only 2 groups\n") << "two groups";
    // A range that runs from the last rows of one group into the next also takes two.
    g.in->sram_range = SramRange(16, config.slice_height, 16, config.slice_height - 4, 8);
    g.in->sram_position = SramPosition(16, static_cast<int32_t>(config.slice_height) - 4);
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: only 2 groups\n") << "across groups";
  }
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    g.in->attributes->layout = LAYOUT_NHCW_8W4C;
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: fold argmax result input layout error\n");
  }
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    g.out->attributes->layout = LAYOUT_NHWC_32C;
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: fold argmax result output layout error\n");
  }
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    auto other = std::make_shared<march_test::KindInst>(MOVE_TENSOR, g.fold->inputs, g.fold->outputs);
    EXPECT_DEATH(config.TransformFoldArgmaxResult(other), "internal error: inst type error\n");
  }
  {
    FoldGraph g = MakeFold(config, {1, 2, 40, 2});
    g.in->sram_range = SramRange();
    EXPECT_DEATH(config.TransformFoldArgmaxResult(g.fold), "internal error: Tensor in's sram range is invalid.\n");
  }
}

}  // namespace
}  // namespace qxdk
