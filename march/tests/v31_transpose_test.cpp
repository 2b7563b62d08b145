// The second generation's lowering of the elementary transposes: N and H exchanged through a
// staging buffer by slice fills, H and W exchanged by one warp over a re-read input.
#include "march/v31_transpose.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const V31Config& Config(uint32_t march) {
  static std::map<uint32_t, std::unique_ptr<MarchConfig>> configs;
  std::unique_ptr<MarchConfig>& config = configs[march];
  if (config == nullptr) config = MakeMarchConfig(march);
  return dynamic_cast<const V31Config&>(*config);
}

// A root of `dims` in `layout`, aligned to `alignment` (the layout block when zero), placed at row
// 5 of the slice group `group` (64 slices apart, so that no two tensors share SRAM).
std::shared_ptr<Tensor> MakePlaced(const V31Config& config, const std::string& name, int32_t kind,
                                   const T4<uint32_t>& dims, uint32_t element_type, uint32_t layout, uint32_t group,
                                   T4<uint32_t> alignment = {}) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (alignment == T4<uint32_t>()) alignment = block;
  TensorAttributes& a = *t->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = alignment;
  a.min_sram_layout_alignment = alignment;
  a.stage_dim_a = alignment;
  t->SetAlignedDim(dims.AlignCeil(alignment));
  const uint32_t rows = t->GetAlignedDim().reduceMultiply() / block.reduceMultiply() * t->GetSramBlockBytes(config);
  t->sram_range = SramRange(TensorBlockUnits(*t, config), config.slice_height, 64 * group, 5, rows + 3);
  t->sram_position = SramPosition(static_cast<int32_t>(64 * group), 5);
  return t;
}

uint32_t Bits(uint32_t element_type) { return element_type == ELEMENT_TYPE_INT16 ? 16 : 8; }

struct TransposeGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<Tensor> extra;
  std::shared_ptr<TransposeInst> transpose;
};

// What the transpose preparation leaves for N and H exchanged: a series-0 input and output and the
// staging buffer, in the input's element type, as input 1.
TransposeGraph MakeSwapNHGraph(const V31Config& config, const T4<uint32_t>& in_dims,
                               uint32_t element_type = ELEMENT_TYPE_INT8) {
  const uint32_t layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, Bits(element_type));
  TransposeGraph g;
  g.in = MakePlaced(config, "x", kTensorFeature, in_dims, element_type, layout, 0);
  g.out =
      MakePlaced(config, "y", kTensorFeature, {in_dims.h, in_dims.n, in_dims.w, in_dims.c}, element_type, layout, 1);
  const T4<uint32_t> b = g.in->GetAlignedDim().DivExactly(g.in->GetAlignmentDim());
  const T4<uint32_t> buffer{b.n, 4 * b.h, AlignCeil<uint32_t>(16 * b.w, 32) / 2, 8 * b.c};
  g.extra = MakePlaced(config, "TransposeNH_x_Buffer", kTensorFeature, buffer, element_type, layout, 2, {1, 2, 16, 8});
  g.transpose = MakeTransposeInst("TransposeNH_x", g.in, g.out);
  g.transpose->SetPerm({1, 0, 2, 3});
  g.transpose->buffer_mode_ = 1;
  g.transpose->inputs.push_back(g.extra);
  return g;
}

// The warp map the preparation gives an exchange of H and W: per 2h16w block the (x, y) moves
// that exchange the two off-diagonal elements of every 2h2w block.
std::shared_ptr<Tensor> MakeWarpMap(const V31Config& config, uint32_t group) {
  auto map = MakePlaced(config, "TransposeHW_x_WarpMap", kTensorLiteralFeature, {1, 2, 16, 2}, ELEMENT_TYPE_INT16,
                        config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 16), group, {1, 2, 16, 4});
  std::vector<int16_t> data;
  for (int16_t w = 0; w < 16; ++w) {
    const int16_t odd = w % 2;
    data.insert(data.end(), {static_cast<int16_t>(-odd), odd});
  }
  for (int16_t w = 0; w < 16; ++w) {
    const int16_t even = static_cast<int16_t>(1 - w % 2);
    data.insert(data.end(), {even, static_cast<int16_t>(-even)});
  }
  map->SetData<int16_t>(std::move(data));
  return map;
}

// H and W exchanged: a series-2 input and output and the warp map as input 1.
TransposeGraph MakeSwapHWGraph(const V31Config& config, const T4<uint32_t>& in_dims,
                               uint32_t element_type = ELEMENT_TYPE_INT8) {
  const uint32_t layout = config.GetLayoutBySeries(V31Config::L_2H_2W_64C, Bits(element_type));
  TransposeGraph g;
  g.in = MakePlaced(config, "x", kTensorFeature, in_dims, element_type, layout, 0);
  g.out =
      MakePlaced(config, "y", kTensorFeature, {in_dims.n, in_dims.w, in_dims.h, in_dims.c}, element_type, layout, 1);
  g.extra = MakeWarpMap(config, 2);
  g.transpose = MakeTransposeInst("TransposeHW_x", g.in, g.out);
  g.transpose->SetPerm({0, 2, 1, 3});
  g.transpose->buffer_mode_ = 2;
  g.transpose->inputs.push_back(g.extra);
  return g;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

struct MarchRow {
  const char* code;
  uint32_t march;
  uint32_t staging;  ///< the int8 2h16w8c-series layout, NHCW order
  uint32_t swapped;  ///< the same with N and H exchanged in the order
};

const MarchRow kMarches[] = {
    {"V31", kMarchV31, LAYOUT_NHCW_2H16W8C, LAYOUT_HNCW_2H16W8C},
    {"V3E", kMarchV3E, LAYOUT_NHCW_2H8W8C, LAYOUT_HNCW_2H8W8C},
    {"V3S", kMarchV3S, LAYOUT_NHCW_2H16W8C, LAYOUT_HNCW_2H16W8C},
};

// One expected slice fill: the six parameters and the number of inputs.
struct Fill {
  std::string name;
  T4<int32_t> begin, end, step, output_begin, output_end, output_step;
  size_t inputs;
};

void ExpectFill(const Inst& inst, const Fill& f, const std::string& where) {
  const auto* fill = dynamic_cast<const SliceFillInst*>(&inst);
  ASSERT_NE(fill, nullptr) << where;
  EXPECT_EQ(fill->name, f.name) << where;
  EXPECT_EQ(fill->begin_, f.begin) << where;
  EXPECT_EQ(fill->end_, f.end) << where;
  EXPECT_EQ(fill->step_, f.step) << where;
  EXPECT_EQ(fill->output_begin_, f.output_begin) << where;
  EXPECT_EQ(fill->output_end_, f.output_end) << where;
  EXPECT_EQ(fill->output_step_, f.output_step) << where;
  EXPECT_EQ(fill->work_mode_, 6) << where;
  EXPECT_EQ(fill->inputs.size(), f.inputs) << where;
  ASSERT_EQ(fill->outputs.size(), 1u) << where;
  EXPECT_EQ(fill->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, fill->OutputAt()->GetRealDim())) << where;
  for (const auto& t : fill->inputs) {
    EXPECT_TRUE(t->IsRoot()) << where << ": " << t->name;
    EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT8) << where << ": " << t->name;
  }
  EXPECT_TRUE(fill->OutputAt()->IsRoot()) << where;
}

TEST(V31TransformTransposeTest, SwapNHCopiesThroughTheStagingBufferByWidth) {
  // Input (2, 4, w, 8) int8: the halves of its W blocks are w2 (the even blocks) and w - w2.
  struct Width {
    uint32_t w;
    int32_t half;
    int32_t rest;
  };
  const Width kWidths[] = {{16, 16, 0}, {32, 16, 16}, {48, 32, 16}};
  const T4<int32_t> zero(0, 0, 0, 0), unit(1, 1, 1, 1), rows(1, 2, 1, 1), second_row(0, 1, 0, 0);
  for (const MarchRow& m : kMarches) {
    const V31Config& config = Config(m.march);
    for (const Width& width : kWidths) {
      const std::string where = std::string(m.code) + " width " + std::to_string(width.w);
      TransposeGraph g = MakeSwapNHGraph(config, {2, 4, width.w, 8});
      const InstList insts = V31Config::TransformTranspose(config, g.transpose);
      std::vector<Fill> expected = {
          {"x_to32w8c_0", zero, {2, 4, width.half, 8}, unit, zero, {2, 8, width.half, 8}, rows, 1}};
      if (width.rest > 0) {
        expected.push_back(
            {"x_to32w8c_1", zero, {2, 4, width.rest, 8}, unit, second_row, {2, 8, width.rest, 8}, rows, 2});
      }
      expected.push_back({"y_from32w8c_0", zero, {4, 4, width.half, 8}, rows, zero, {4, 2, width.half, 8}, unit, 1});
      if (width.rest > 0) {
        expected.push_back(
            {"y_from32w8c_1", second_row, {4, 4, width.rest, 8}, rows, zero, {4, 2, width.rest, 8}, unit, 1});
      }
      ASSERT_EQ(insts.size(), expected.size()) << where;
      for (size_t i = 0; i < insts.size(); ++i) ExpectFill(*insts[i], expected[i], where + ": " + expected[i].name);

      // Into the staging buffer in the input's order; out of it with N and H exchanged.
      const size_t from = expected.size() / 2;
      EXPECT_EQ(insts[0]->inputs[0]->GetLayout(), m.staging) << where;
      EXPECT_EQ(insts[0]->OutputAt()->GetLayout(), m.staging) << where;
      EXPECT_EQ(insts[from]->inputs[0]->GetLayout(), m.swapped) << where;
      EXPECT_EQ(insts[from]->OutputAt()->GetLayout(), m.staging) << where;
      EXPECT_EQ(insts[0]->inputs[0]->name, "Root_x_2h16w8c") << where;
      EXPECT_EQ(insts[0]->OutputAt()->name, "x_32w8c") << where;
      EXPECT_EQ(insts[from]->inputs[0]->name, "y_32w8c") << where;
      EXPECT_EQ(insts[from]->OutputAt()->name, "Root_y_2h16w8c") << where;
      // The feature sides step over every second W block; the staging sides are dense.
      EXPECT_EQ(insts[0]->inputs[0]->sram_step, T4<uint32_t>(1, 1, 2, 1)) << where;
      EXPECT_EQ(insts[0]->OutputAt()->sram_step, T4<uint32_t>(1, 1, 1, 1)) << where;
      EXPECT_EQ(insts[from]->OutputAt()->sram_step, T4<uint32_t>(1, 1, 2, 1)) << where;
      // Both staging tensors read the buffer from its start.
      EXPECT_EQ(insts[0]->OutputAt()->sram_position, g.extra->sram_position) << where;
      EXPECT_EQ(insts[from]->inputs[0]->sram_position, g.extra->sram_position) << where;
      if (width.rest > 0) {
        // The odd W blocks start one block after the input's start; the odd rows in the first block.
        const uint32_t blocks = 16 / GetLayoutBlockShape(m.staging).w;
        const auto rows = static_cast<int32_t>(blocks * g.in->GetSramByteSteps(config).w);
        EXPECT_EQ(insts[1]->inputs[0]->sram_position, g.in->sram_position.Advance(&config, rows, g.in->sram_range))
            << where;
        EXPECT_EQ(insts[1]->OutputAt()->sram_position, g.extra->sram_position) << where;
        EXPECT_EQ(insts[1]->inputs[1]->name, "x_32w8c") << where << ": the fill also reads what it writes";
      }
    }
  }
}

TEST(V31TransformTransposeTest, SwapHWIsOneWarpOverTheInputReadWithHAndWExchanged) {
  struct Row {
    const char* code;
    uint32_t march;
    uint32_t layout;          ///< the int8 2h2w64c-series layout, NHCW order
    uint32_t swapped_layout;  ///< its NWCH variant
    uint32_t map_block_w;     ///< the W of the int16 2h16w8c-series block
  };
  const Row kRows[] = {
      {"V31", kMarchV31, LAYOUT_NHCW_2H2W64C, LAYOUT_NWCH_2H2W64C, 16},
      {"V3E", kMarchV3E, LAYOUT_NHCW_2H2W32C, LAYOUT_NWCH_2H2W32C, 8},
      {"V3S", kMarchV3S, LAYOUT_NHCW_2H2W64C, LAYOUT_NWCH_2H2W64C, 16},
  };
  for (const Row& r : kRows) {
    const V31Config& config = Config(r.march);
    TransposeGraph g = MakeSwapHWGraph(config, {2, 4, 6, 64});
    // Only rows 2 to 5 of the output are written: columns 2 to 5 of the input are read.
    g.transpose->SetOutputWrittenRoi(Roi({0, 2, 0, 0}, {2, 4, 4, 64}));
    const InstList insts = V31Config::TransformTranspose(config, g.transpose);
    ASSERT_EQ(Names(insts), std::vector<std::string>{"TransposeHW_x_warp"}) << r.code;
    const auto* warp = dynamic_cast<const WarpingInst*>(insts[0].get());
    ASSERT_NE(warp, nullptr) << r.code;
    ASSERT_EQ(warp->inputs.size(), 2u) << r.code;
    // The map's pairs are (x, y): read as (y, x) every exchange would sample above its block.
    EXPECT_FALSE(warp->map_order_yx_) << r.code;
    EXPECT_EQ(warp->warping_flag_, 0) << r.code;

    const Tensor& in = *warp->inputs[0];
    EXPECT_EQ(in.name, "x_SwapHW[0, 2, 0, 0]") << r.code;
    EXPECT_TRUE(in.IsRoot()) << r.code;
    EXPECT_EQ(in.GetLayout(), r.swapped_layout) << r.code;
    EXPECT_EQ(in.GetElementType(), ELEMENT_TYPE_INT8) << r.code;
    EXPECT_EQ(in.GetRealDim(), T4<uint32_t>(2, 4, 4, 64)) << r.code;
    EXPECT_EQ(in.GetAlignedDim(), T4<uint32_t>(2, 6, 4, 64)) << r.code;
    // Column 2 of the input is its second W block, the second block in the re-read's H.
    const T4<uint32_t> swapped_steps = in.GetSramByteSteps(config);
    EXPECT_EQ(in.sram_position,
              g.in->sram_position.Advance(&config, static_cast<int32_t>(swapped_steps.h), g.in->sram_range))
        << r.code;

    const Tensor& map = *warp->inputs[1];
    EXPECT_EQ(map.name, "broadcast_TransposeHW_x_WarpMap") << r.code;
    EXPECT_EQ(map.GetTensorType(), kTensorFeature) << r.code;
    EXPECT_EQ(map.GetRealDim(), T4<uint32_t>(1, 4, 4, 2)) << r.code;
    EXPECT_EQ(map.GetAlignedDim(), T4<uint32_t>(1, 4, r.map_block_w, 4)) << r.code;
    EXPECT_EQ(map.sram_step, T4<uint32_t>(1, 0, 0, 1)) << r.code;
    EXPECT_EQ(map.sram_position, g.extra->sram_position) << r.code;

    const Tensor& out = *warp->OutputAt();
    EXPECT_EQ(out.name, "y[0, 2, 0, 0]") << r.code;
    EXPECT_EQ(out.GetLayout(), r.layout) << r.code;
    EXPECT_EQ(out.GetRealDim(), T4<uint32_t>(2, 4, 4, 64)) << r.code;
    EXPECT_EQ(out.sram_position, g.out->GetSramPositionOfRootCoord(config, {0, 2, 0, 0})) << r.code;
    EXPECT_EQ(warp->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {2, 4, 4, 64})) << r.code;
  }
}

TEST(V31TransformTransposeTest, Int16ElementsAreReadAsPairsOfBytes) {
  const V31Config& config = Config(kMarchV31);
  {
    // A region starting inside an int16 block starts at twice its element index in the int8 block.
    TransposeGraph g = MakeSwapNHGraph(config, {1, 4, 32, 8}, ELEMENT_TYPE_INT16);
    const auto view = Make2h16w8cView(config, g.in, Roi({0, 1, 3, 2}, {1, 3, 29, 6}));
    EXPECT_EQ(view->name, "x_2h16w8c");
    EXPECT_EQ(view->GetElementType(), ELEMENT_TYPE_INT8);
    EXPECT_EQ(view->GetLayout(), LAYOUT_NHCW_2H16W8C);
    EXPECT_EQ(view->root_offset, T4<int32_t>(0, 1, 3, 4));
    EXPECT_EQ(view->GetRealDim(), T4<uint32_t>(1, 3, 32, 16));
    EXPECT_EQ(view->GetAlignedDim(), T4<uint32_t>(1, 4, 32, 16));
    EXPECT_EQ(view->GetParent()->name, "Root_x_2h16w8c");
    EXPECT_EQ(view->GetParent()->attributes->batch_mark, -2);

    // Its staging children start inside the first block and end the requested extent further.
    const auto child = MakeBlockAlignedChild(config, view, {0, 0, 0, 0}, {1, 3, 16, 8}, {1, 1, 2, 1});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->root_offset, T4<int32_t>(0, 1, 3, 4));
    EXPECT_EQ(child->GetRealDim(), T4<uint32_t>(1, 4, 19, 12));
    EXPECT_EQ(child->GetAlignedDim(), T4<uint32_t>(1, 4, 32, 16));
    EXPECT_EQ(child->sram_position, view->GetParent()->sram_position);
    EXPECT_EQ(MakeBlockAlignedChild(config, view, {0, 0, 32, 0}, {1, 3, 16, 8}, {1, 1, 2, 1}), nullptr)
        << "a start past the view's W makes no child";
  }
  {
    TransposeGraph g = MakeSwapHWGraph(config, {1, 2, 4, 32}, ELEMENT_TYPE_INT16);
    const InstList insts = V31Config::TransformTranspose(config, g.transpose);
    ASSERT_EQ(insts.size(), 1u);
    EXPECT_EQ(insts[0]->inputs[0]->GetLayout(), LAYOUT_NWCH_2H2W64C);
    EXPECT_EQ(insts[0]->inputs[0]->GetRealDim(), T4<uint32_t>(1, 4, 2, 64));
    EXPECT_EQ(insts[0]->OutputAt()->GetLayout(), LAYOUT_NHCW_2H2W64C);
    EXPECT_EQ(insts[0]->OutputAt()->GetRealDim(), T4<uint32_t>(1, 4, 2, 64));
  }
}

TEST(V31TransformTransposeTest, PermutedLayoutOrders) {
  EXPECT_EQ(PermuteLayoutOrder(LAYOUT_NHCW_2H16W8C, {1, 0, 2, 3}), LAYOUT_HNCW_2H16W8C);
  EXPECT_EQ(PermuteLayoutOrder(LAYOUT_HNCW_2H16W8C, {1, 0, 2, 3}), LAYOUT_NHCW_2H16W8C);
  EXPECT_EQ(PermuteLayoutOrder(LAYOUT_NHCW_2H2W64C, {0, 2, 1, 3}), LAYOUT_NWCH_2H2W64C);
  EXPECT_EQ(PermuteLayoutOrder(LAYOUT_NHCW_2H8W8C, {0, 1, 2, 3}), LAYOUT_NHCW_2H8W8C);
  EXPECT_EQ(PermuteLayoutOrder(LAYOUT_NHCW_16W16C, {1, 0, 2, 3}), static_cast<uint32_t>(LAYOUT_NUM))
      << "no layout of that block has the order";
}

TEST(V31TransformTransposeTest, ThroughTheLoweringOfAList) {
  const V31Config& config = Config(kMarchV31);
  TransposeGraph g = MakeSwapNHGraph(config, {1, 2, 32, 8});
  g.transpose->core_id = 1;
  g.transpose->segment_id = 3;
  const InstList insts = config.TransformInsts({g.transpose});
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"x_to32w8c_0", "x_to32w8c_1", "y_from32w8c_0", "y_from32w8c_1"}));
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 1) << inst->name;
    EXPECT_EQ(inst->segment_id, 3) << inst->name;
    EXPECT_EQ(inst->original_inst, g.transpose) << inst->name;
  }
}

TEST(V31TransformTransposeTest, RefusesTransposesThePreparationDidNotLeave) {
  const V31Config& config = Config(kMarchV31);
  for (int32_t kind : {0, 3}) {
    TransposeGraph g = MakeSwapNHGraph(config, {1, 2, 16, 8});
    g.transpose->buffer_mode_ = kind;
    EXPECT_DEATH(V31Config::TransformTranspose(config, g.transpose), "unexpected transpose in transform\\.") << kind;
  }
  TransposeGraph g = MakeSwapNHGraph(config, {1, 2, 16, 8});
  g.transpose->inputs.pop_back();
  EXPECT_THROW(V31Config::TransformTranspose(config, g.transpose), std::out_of_range) << "no input 1";
  TransposeGraph unset = MakeSwapNHGraph(config, {1, 2, 16, 8});
  unset.transpose->perm_.clear();
  unset.transpose->perm_vector_.clear();
  EXPECT_DEATH(V31Config::TransformTranspose(config, unset.transpose), "SetPermVector or SetPerm first");
}

}  // namespace
}  // namespace qxdk
