// The FetchRoi, move and slice-fill generators of both first-generation chips: clipping of
// separate and in-place fetches, the move layouts and their steps, and the slice-fill rewrite.
#include <gtest/gtest.h>

#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"

namespace qxdk::testing {
namespace {

// Gives `view` a range of its own: one slice group from `first_slice`.
void Place(const Q7Q7AConfig& march, Tensor& view, uint32_t first_slice) {
  view.sram_range = SramRange(TensorBlockUnits(view, march), march.slice_height, first_slice, 0, march.slice_height);
  view.sram_range.circular = 0;
  view.sram_position = SramPosition(static_cast<int32_t>(first_slice), 0);
}

// A fetch inside one root of 1 x 8 x 32 x 16 written at root column `column`, 8 columns wide: from
// a view of the whole root to a view at that column placed apart, or in place between two views
// `shift` columns apart.
BInstList Fetch(bool q7a, int32_t column, bool in_place, int32_t shift = 3, uint32_t layout = LAYOUT_NHCW_8W4C) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto root = MakePlacedTensor(march, TensorPlan{.layout = layout, .dims = {1, 8, 32, 16}, .placed = false});
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  if (in_place) {
    in = root->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 24, 16}));
    out = root->CreateChild(Roi({0, 0, shift, 0}, {1, 8, 24, 16}));
    Place(march, *in, 0);
    Place(march, *out, 0);
  } else {
    in = root->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 32, 16}));
    out = root->CreateChild(Roi({0, 0, column, 0}, {1, 8, 8, 16}));
    Place(march, *in, 0);
    Place(march, *out, 64);
  }
  auto fetch = MakeFetchRoiInst("fetch", in, out);
  fetch->SetOutputWrittenRoi(Roi({0, 0, column, 0}, {1, 8, 8, 16}));
  return q7a ? AssembleFetchRoiQ7A(&march, fetch.get()) : AssembleFetchRoiQ7(&march, fetch.get());
}

TEST(AssembleFetchRoiTest, SeparateAndInPlaceClips) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    // From column 13: fetched from 8 with the first 5 columns dropped.
    const BInstList from13 = Fetch(q7a, 13, false);
    ExpectComplete(from13, q7a);
    ASSERT_EQ(Opcodes(from13), (std::vector<uint32_t>{2, 6, 36}));
    EXPECT_EQ(Field(from13[1], 3), 5u);
    EXPECT_EQ(Field(from13[1], 2), 7u);
    EXPECT_EQ(Field(from13[1], 0), 3u);  // 16 channels in blocks of 4
    EXPECT_EQ(Field(from13[2], 0), 1u);
    EXPECT_EQ(Field(from13[0], 4), 16u);  // destination slice 64 / 4
    EXPECT_EQ(Field(Fetch(q7a, 16, false)[1], 3), 0u);
    // In place, the output view 3 columns right of the input view: a clip of 3, the source group
    // that of the destination.
    const BInstList shifted = Fetch(q7a, 11, true);
    ExpectComplete(shifted, q7a);
    EXPECT_EQ(Field(shifted[1], 3), 3u);
    EXPECT_EQ(Field(shifted[2], 0), 0u);
    for (const auto& [source, dest] : std::vector<std::pair<size_t, size_t>>{{6, 4}, {3, 2}, {7, 5}, {1, 0}}) {
      EXPECT_EQ(Field(shifted[0], source), Field(shifted[0], dest));
    }
    EXPECT_EQ(Field(Fetch(q7a, 16, false, 0, LAYOUT_NHCW_16W16C)[2], 1), 1u);
  }
}

TEST(AssembleFetchRoiDeathTest, RefusedFetches) {
  EXPECT_DEATH(Fetch(false, 16, false, 0, LAYOUT_NHCW_16W16C_S2D),
               "FetchRoiInst input output_layout only support NHCW_8W4C and NHCW_16W16C, but NHCW_16W16C_S2D");
  // In place over ranges of different slice steps.
  const Q7Q7AConfig& march = Q7March(false);
  auto root = MakePlacedTensor(march, TensorPlan{.dims = {1, 8, 32, 8}, .placed = false});
  auto in = root->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 16, 8}));
  auto out = root->CreateChild(Roi({0, 0, 8, 0}, {1, 8, 16, 8}));
  Place(march, *in, 0);
  out->sram_range = SramRange(4, march.slice_height, 0, 0, 2 * march.slice_height);
  out->sram_range.circular = 0;
  out->sram_position = in->sram_position;
  auto fetch = MakeFetchRoiInst("fetch", in, out);
  fetch->SetOutputWrittenRoi(Roi({0, 0, 8, 0}, {1, 8, 8, 8}));
  EXPECT_DEATH(AssembleFetchRoiQ7(&march, fetch.get()), "internal error: input/output max range should be the same");
  EXPECT_DEATH(FailFetchRoiLayoutMismatch("NHCW_8W4C", "NHCW_16W16C"),
               "FetchRoiInst input and output must have same output_layout, but \"NHCW_8W4C\\(input "
               "output_layout\\)\" != \"NHCW_16W16C\\(output output_layout\\)");
}

// A move between two roots of `dims` in `layout`, written at `written`.
BInstList Move(bool q7a, uint32_t layout, const T4<uint32_t>& dims, const Roi& written,
               std::vector<uint32_t>* steps = nullptr, uint32_t element_type = ELEMENT_TYPE_INT8) {
  const Q7Q7AConfig& march = Q7March(q7a);
  // NCHW_8C holds 32-bit elements on the first generation.
  const uint32_t type = layout == LAYOUT_NCHW_8C ? ELEMENT_TYPE_INT32 : element_type;
  auto in = MakePlacedTensor(
      march, TensorPlan{.name = "in", .element_type = type, .layout = layout, .dims = dims, .first_slice = 0});
  auto out = MakePlacedTensor(
      march, TensorPlan{.name = "out", .element_type = type, .layout = layout, .dims = dims, .first_slice = 64});
  if (steps != nullptr) {
    const T4<uint32_t> s = out->GetSramByteSteps(march);
    *steps = {s.h, s.c};
  }
  auto move = MakeMoveTensorInst("move", in, out);
  move->SetOutputWrittenRoi(written);
  return q7a ? AssembleMoveQ7A(&march, move.get()) : AssembleMoveQ7(&march, move.get());
}

TEST(AssembleMoveTest, LayoutsAndSteps) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    std::vector<uint32_t> steps;
    const BInstList nchw = Move(q7a, LAYOUT_NCHW_8C, {1, 3, 5, 16}, Roi({0, 0, 0, 0}, {1, 3, 5, 16}), &steps);
    ExpectComplete(nchw, q7a);
    EXPECT_EQ(Field(nchw[1], 4), 1u);
    EXPECT_EQ(Field(nchw[1], 2), 39u);
    EXPECT_EQ(Field(nchw[1], 0), 2u);
    EXPECT_EQ(Field(nchw[1], 3), 0u);
    // The row and channel steps change places.
    EXPECT_EQ(Field(nchw[2], 3), steps[0]);
    EXPECT_EQ(Field(nchw[2], 2), steps[1]);
    EXPECT_EQ(Field(nchw[2], 0), 1u);
    const BInstList ten = Move(q7a, LAYOUT_NHCW_8W4C, {1, 4, 16, 8}, Roi({0, 0, 0, 0}, {1, 4, 10, 8}));
    EXPECT_EQ(Field(ten[1], 2), 15u);
    EXPECT_EQ(Field(ten[2], 1), 0u);
    const BInstList s2d = Move(q7a, LAYOUT_NHCW_16W16C_S2D, {1, 4, 32, 16}, Roi({0, 0, 0, 0}, {1, 4, 32, 16}));
    ExpectComplete(s2d, q7a);
    EXPECT_EQ(Field(s2d[2], 1), 1u);
  }
  EXPECT_DEATH(Move(false, LAYOUT_NCHW_8C, {1, 3, 5, 16}, Roi({0, 0, 1, 0}, {1, 3, 4, 16})),
               "internal error: only support copy mode");
  EXPECT_DEATH(Move(true, LAYOUT_NHWC_16W2C, {1, 3, 16, 32}, Roi({0, 0, 0, 0}, {1, 3, 16, 32})),
               "internal error: Move input layout does not support NHWC_16W2C");
  EXPECT_EQ(MoveLayoutSet().size(), 7u);
}

// NHWC_32C moves whole pixels: each row of the region, its pixels' channel blocks side by side, is
// copied as NHCW_8W4C groups of 8 columns to an SRAM row, the widest group 2048 columns.
TEST(AssembleMoveTest, PixelRunsOfNhwc32c) {
  struct Case {
    const char* name;
    uint32_t element_type;
    T4<uint32_t> dims;
    Roi written;
    uint32_t height_m1, width_m1, groups_m1, group_rows;
  };
  const Case cases[] = {
      // 5 pixels of one block: a run of 5 SRAM rows.
      {"5_pixels", ELEMENT_TYPE_INT8, {1, 3, 5, 32}, Roi({0, 0, 0, 0}, {1, 3, 5, 32}), 2, 39, 0, 5},
      // 36 channels take 2 blocks a pixel; the region from column 2 copies 3 of them.
      {"2_blocks_from_column_2", ELEMENT_TYPE_INT8, {1, 4, 5, 36}, Roi({0, 1, 2, 0}, {1, 2, 3, 36}), 1, 47, 0, 6},
      // int16 elements take 2 SRAM rows a block.
      {"int16", ELEMENT_TYPE_INT16, {1, 2, 4, 32}, Roi({0, 0, 0, 0}, {1, 2, 4, 32}), 1, 63, 0, 8},
      // 300 pixels of 2 blocks, 600 rows, are 3 groups of 200 rows.
      {"3_groups", ELEMENT_TYPE_INT8, {1, 2, 300, 64}, Roi({0, 0, 0, 0}, {1, 2, 300, 64}), 1, 1599, 2, 200},
  };
  for (const bool q7a : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(q7a ? "Q7A " : "Q7 ") + c.name);
      std::vector<uint32_t> steps;
      const BInstList move = Move(q7a, LAYOUT_NHWC_32C, c.dims, c.written, &steps, c.element_type);
      ExpectComplete(move, q7a);
      EXPECT_EQ(Field(move[1], 4), c.height_m1);
      EXPECT_EQ(Field(move[1], 3), 0u);
      EXPECT_EQ(Field(move[1], 2), c.width_m1);
      EXPECT_EQ(Field(move[1], 0), c.groups_m1);
      EXPECT_EQ(Field(move[2], 1), 0u);  // read as NHCW_8W4C
      EXPECT_EQ(Field(move[2], 2), steps[0]);
      EXPECT_EQ(Field(move[2], 3), c.group_rows);
      EXPECT_EQ(Field(move[2], 4), steps[0]);
      EXPECT_EQ(Field(move[2], 5), c.group_rows);
    }
  }
  // Part of each pixel's channels is no run of rows.
  EXPECT_DEATH(Move(false, LAYOUT_NHWC_32C, {1, 3, 5, 64}, Roi({0, 0, 0, 0}, {1, 3, 5, 32})),
               "a move of NHWC_32C copies whole pixels of packed channel blocks");
}

// A move, or a fetch, of `written` between two roots of `dims` whose rows are widened to
// `aligned`, as a tensor rolling with wider neighbours holds them, each over four slice groups of
// SRAM rows.
BInstList WidenedMove(bool q7a, const T4<uint32_t>& dims, const T4<uint32_t>& aligned, const Roi& written,
                      bool fetch = false) {
  const Q7Q7AConfig& march = Q7March(q7a);
  const uint32_t rows = 4 * march.slice_height;
  if (fetch) {
    // A fetch copies between two views of one root, placed apart.
    auto root = MakePlacedTensor(march, TensorPlan{.dims = dims, .aligned = aligned, .placed = false});
    const auto view = [&](uint32_t first_slice) {
      std::shared_ptr<Tensor> v = root->CreateChild(Roi({0, 0, 0, 0}, dims));
      v->SetAlignedDim(aligned);
      v->sram_range = SramRange(TensorBlockUnits(*v, march), march.slice_height, first_slice, 0, rows);
      v->sram_range.circular = 0;
      v->sram_position = SramPosition(static_cast<int32_t>(first_slice), 0);
      return v;
    };
    auto roi = MakeFetchRoiInst("fetch", view(0), view(64));
    roi->SetOutputWrittenRoi(written);
    return q7a ? AssembleFetchRoiQ7A(&march, roi.get()) : AssembleFetchRoiQ7(&march, roi.get());
  }
  auto in = MakePlacedTensor(
      march, TensorPlan{.name = "in", .dims = dims, .aligned = aligned, .first_slice = 0, .rows = rows});
  auto out = MakePlacedTensor(
      march, TensorPlan{.name = "out", .dims = dims, .aligned = aligned, .first_slice = 64, .rows = rows});
  auto move = MakeMoveTensorInst("move", in, out);
  move->SetOutputWrittenRoi(written);
  return q7a ? AssembleMoveQ7A(&march, move.get()) : AssembleMoveQ7(&march, move.get());
}

// The group steps of a fetch, from one channel block to the next, hold 511 SRAM rows, 4088 columns
// of NHCW_8W4C at 8 columns to a row. A move or a region fetch between tensors whose blocks lie
// further apart is one fetch per block, each from the block's own place; a fetch of one block never
// steps and writes a step that does not fit as 0.
TEST(AssembleMoveTest, ChannelBlocksFartherApartThanAGroupStep) {
  struct Case {
    const char* name;
    uint32_t aligned_w;
    Roi written;
    size_t fetches;
    uint32_t group_step;
  };
  const Case cases[] = {
      {"511_rows_apart", 4088, Roi({0, 0, 0, 0}, {1, 2, 42, 12}), 1, 511},
      {"512_rows_apart", 4096, Roi({0, 0, 0, 0}, {1, 2, 42, 12}), 3, 0},
      {"512_rows_apart_from_block_1", 4096, Roi({0, 0, 0, 4}, {1, 2, 42, 8}), 2, 0},
      {"768_rows_apart_one_block", 6144, Roi({0, 0, 0, 8}, {1, 2, 42, 4}), 1, 0},
  };
  for (const bool fetch : {false, true}) {
    for (const bool q7a : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fetch ? "fetch " : "move ") + (q7a ? "Q7A " : "Q7 ") + c.name);
        const T4<uint32_t> dims{1, 2, 42, 12};
        const T4<uint32_t> aligned{1, 2, c.aligned_w, 12};
        const BInstList move = WidenedMove(q7a, dims, aligned, c.written, fetch);
        ExpectComplete(move, q7a);
        ASSERT_EQ(move.size(), 3 * c.fetches);
        const uint32_t blocks = c.written.size.c / 4;
        for (size_t f = 0; f < c.fetches; ++f) {
          SCOPED_TRACE("fetch " + std::to_string(f));
          EXPECT_EQ(Opcodes({move[3 * f], move[3 * f + 1], move[3 * f + 2]}), (std::vector<uint32_t>{2, 6, 36}));
          EXPECT_EQ(Field(move[3 * f + 1], 0), c.fetches == 1 ? blocks - 1 : 0u);
          // 42 columns: the fetch's width, the move's in blocks of 8.
          EXPECT_EQ(Field(move[3 * f + 1], 2), fetch ? 41u : 47u);
          EXPECT_EQ(Field(move[3 * f + 2], 3), c.group_step);
          EXPECT_EQ(Field(move[3 * f + 2], 5), c.group_step);
          // Each fetch of a block addresses both sides as a copy of that block alone does.
          Roi block = c.written;
          block.coord.c += static_cast<int32_t>(4 * f);
          block.size.c = c.fetches == 1 ? c.written.size.c : 4;
          const BInstList alone = WidenedMove(q7a, dims, aligned, block, fetch);
          for (size_t field = 0; field < 8; ++field) EXPECT_EQ(Field(move[3 * f], field), Field(alone[0], field));
        }
      }
    }
  }
}

BInstList SliceFill(bool q7a, int32_t work_mode) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto in = MakePlacedTensor(march, TensorPlan{.name = "in", .dims = {1, 4, 16, 8}, .first_slice = 0});
  auto out = MakePlacedTensor(march, TensorPlan{.name = "out", .dims = {1, 4, 16, 8}, .first_slice = 64});
  auto fill = MakeSliceFillInst("fill", {in}, {out}, {0, 0, 0, 0}, {1, 4, 16, 8}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                {1, 4, 16, 8}, {1, 1, 1, 1});
  fill->work_mode_ = work_mode;
  return q7a ? AssembleSliceFillQ7A(&march, fill.get()) : AssembleSliceFillQ7(&march, fill.get());
}

TEST(AssembleSliceFillTest, CopyModeIsAFetch) {
  const BInstList q7 = SliceFill(false, 3);
  const BInstList q7a = SliceFill(true, 3);
  ExpectTwins(q7, q7a);
  EXPECT_EQ(Opcodes(q7), (std::vector<uint32_t>{2, 6, 36}));
  EXPECT_EQ(Field(q7[0], 4), 16u);  // the output's place
  EXPECT_EQ(Field(q7[2], 0), 1u);
  EXPECT_DEATH(SliceFill(false, 2), "not implemented: .*slice fill work mode 2");
}

}  // namespace
}  // namespace qxdk::testing
