// The second generation's lowering of MOVE_TENSOR: one slice fill between views that re-read both
// tensors block by block in the two-row layout of their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/sram_spans.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "march/v31_sram_views.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Lowers MOVE_TENSOR through V31Config::TransformMoveTensor and checks the single SliceFillInst
// that comes back. The tests place an input and an output tensor, build a move with an optional
// written region, lower it, and then inspect the fill's coordinates and its two views.
// MakeMoveView is also called directly for the view's extents, attributes and alignment override.
// Death tests pin the messages for moves the lowering refuses. The last test runs the lowered fill
// on an SRAM model and compares both tensors and the changed bytes with a region rounded out to
// whole blocks.
const V31Config& Config(const std::string& march) { return march_test::RealV31Config(march); }

std::shared_ptr<Tensor> Placed(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                               uint32_t layout) {
  return march_test::MakePlacedFeature(config, name, dims, layout);
}

// An empty `written` leaves the move's output written region unset, which the lowering takes as
// the whole output. A non-empty one is given in the coordinates of the root tensor, which matters
// once `in` or `out` is a child view.
std::shared_ptr<MoveTensorInst> MakeMove(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                         const Roi& written) {
  auto move = MakeMoveTensorInst("move", in, out);
  if (!written.Empty()) move->SetOutputWrittenRoi(written);
  return move;
}

// The returned reference points into an instruction owned by `insts`, so the list must outlive it.
// Callers therefore keep the lowered list in a local, or read the field they need within the same
// full expression.
const SliceFillInst& OnlyFill(const InstList& insts) {
  EXPECT_EQ(insts.size(), 1u);
  const auto* fill = dynamic_cast<const SliceFillInst*>(insts.at(0).get());
  EXPECT_NE(fill, nullptr);
  return *fill;
}

// Checks the mapping from tensor coordinates to view coordinates. The start and size of the
// written region are turned into block counts, and these are multiplied by the two-row block. For
// the all-W row, the block is (1, 1, 256, 1), so dims (1, 2, 300, 3) are (1, 2, 2, 3) blocks and
// the view is (1, 4, 32, 24).
TEST(V31TransformMoveTensorTest, CopiesWholeBlocksBetweenTwoRowViews) {
  struct Row {
    const char* march;
    uint32_t in_layout;
    uint32_t out_layout;
    T4<uint32_t> dims;
    Roi written;  // empty: the whole output
    uint32_t in_view_layout;
    uint32_t out_view_layout;
    T4<uint32_t> view_dims;  // real dims of both views
    // Begin and end are in view coordinates, with an exclusive end. In the all-W row the region
    // starts at block (0, 1, 0, 1), giving (0, 2, 0, 8). Its size (1, 1, 260, 2) covers (1, 1, 2,
    // 2) blocks, or (1, 2, 32, 16) view elements, so the end is (1, 4, 32, 24).
    T4<int32_t> begin;
    T4<int32_t> end;
  };
  const Row kRows[] = {
      // The worked example: blocks (1, 2, 16, 8) on both sides and in the views.
      {"V31",
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_2H16W8C,
       {1, 8, 64, 8},
       Roi({0, 2, 16, 0}, {1, 4, 32, 8}),
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_2H16W8C,
       {1, 8, 64, 8},
       {0, 2, 16, 0},
       {1, 6, 48, 8}},
      {"V3S",
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_2H16W8C,
       {1, 8, 64, 8},
       Roi({0, 2, 16, 0}, {1, 4, 32, 8}),
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_2H16W8C,
       {1, 8, 64, 8},
       {0, 2, 16, 0},
       {1, 6, 48, 8}},
      // The doraq-e two-row block is (1, 2, 8, 8).
      {"V3E",
       LAYOUT_NHCW_2H8W8C,
       LAYOUT_NHCW_2H8W8C,
       {1, 8, 64, 8},
       Roi({0, 2, 8, 0}, {1, 4, 16, 8}),
       LAYOUT_NHCW_2H8W8C,
       LAYOUT_NHCW_2H8W8C,
       {1, 8, 64, 8},
       {0, 2, 8, 0},
       {1, 6, 24, 8}},
      // Each side keeps its own order; a partial last block is copied whole.
      {"V31",
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHWC_2H16W8C,
       {1, 5, 40, 3},
       Roi(),
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHWC_2H16W8C,
       {1, 6, 48, 8},
       {0, 0, 0, 0},
       {1, 6, 48, 8}},
      // An all-W block of 256 bytes is read as one (1, 2, 16, 8) block.
      {"V31",
       LAYOUT_NHCW_256W,
       LAYOUT_CNHW_256W,
       {1, 2, 300, 3},
       Roi({0, 1, 0, 1}, {1, 1, 260, 2}),
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_CNHW_2H16W8C,
       {1, 4, 32, 24},
       {0, 2, 0, 8},
       {1, 4, 32, 24}},
      {"V3E",
       LAYOUT_NHCW_128W,
       LAYOUT_NHCW_128W,
       {2, 1, 128, 1},
       Roi({1, 0, 0, 0}, {1, 1, 128, 1}),
       LAYOUT_NHCW_2H8W8C,
       LAYOUT_NHCW_2H8W8C,
       {2, 2, 8, 8},
       {1, 0, 0, 0},
       {2, 2, 8, 8}},
  };
  for (const Row& row : kRows) {
    const std::string label =
        std::string(row.march) + " " + std::to_string(row.in_layout) + ">" + std::to_string(row.out_layout);
    const V31Config& config = Config(row.march);
    auto in = Placed(config, "in", row.dims, row.in_layout);
    auto out = Placed(config, "out", row.dims, row.out_layout);
    auto move = MakeMove(in, out, row.written);
    const InstList insts = V31Config::TransformMoveTensor(config, move);
    const SliceFillInst& fill = OnlyFill(insts);
    EXPECT_EQ(fill.name, "MV_move") << label;
    EXPECT_EQ(fill.begin_, row.begin) << label;
    EXPECT_EQ(fill.end_, row.end) << label;
    EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << label;
    // Input and output share one set of coordinates, because both views have the same real dims
    // and a move does not shift data.
    EXPECT_EQ(fill.output_begin_, row.begin) << label;
    EXPECT_EQ(fill.output_end_, row.end) << label;
    EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << label;
    EXPECT_EQ(fill.work_mode_, 6) << label;
    // Roi takes a start and a size, not a start and an end, hence the subtraction. For the first
    // row the size is (1, 4, 32, 8).
    const Roi box(row.begin, (row.end - row.begin).ToUnsigned());
    EXPECT_EQ(fill.GetOutputWrittenRoi(), box) << label;
    EXPECT_EQ(fill.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label << ": no reference extent";
    EXPECT_EQ(fill.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << label << ": no reference extent";

    const std::shared_ptr<Tensor>& in_view = fill.inputs.at(0);
    const std::shared_ptr<Tensor>& out_view = fill.outputs.at(0);
    ASSERT_EQ(fill.inputs.size(), 1u) << label;
    // The same checks run for both sides. The tuples hold their own shared pointers, so each view
    // is compared with the tensor it was made from and with the layout expected on that side.
    for (const auto& [view, source, layout] :
         {std::tuple{in_view, in, row.in_view_layout}, std::tuple{out_view, out, row.out_view_layout}}) {
      EXPECT_EQ(view->name, "MV_" + source->name) << label;
      EXPECT_TRUE(view->IsRoot()) << label;
      // The view needs an attributes object of its own. Were it shared with the source, setting
      // the two-row layout on the view would also change the layout of the source tensor.
      EXPECT_NE(view->attributes, source->attributes) << label;
      EXPECT_EQ(view->GetLayout(), layout) << label;
      EXPECT_TRUE(view->attributes->stage_flags[kLayoutDetermined]) << label;
      EXPECT_EQ(view->GetRealDim(), row.view_dims) << label;
      // A view is another reading of the same bytes, so its SRAM range and position must equal
      // those of the source. A different placement would make the fill read or write elsewhere.
      EXPECT_EQ(view->sram_range, source->sram_range) << label;
      EXPECT_EQ(view->sram_position, source->sram_position) << label;
    }
  }
}

// Calls MakeMoveView directly, with separate block counts for the real and the aligned extent.
// Each extent is the block times its counts, and the block itself becomes the value of the four
// alignment attributes checked below.
TEST(V31TransformMoveTensorTest, MoveViewTakesTheBlockForAllAlignments) {
  const V31Config& config = Config("V31");
  auto in = Placed(config, "in", {1, 3, 20, 5}, LAYOUT_NHCW_2H16W8C);
  // Makes the aligned extent larger than the real one, so that the two counts differ. Along W, 20
  // elements need 2 blocks of 16, while the aligned 64 needs 4. The view must then be 32 wide in
  // real dims and 64 wide in aligned dims.
  in->SetAlignedDim({1, 4, 64, 8});
  // A region other than kFeatureNormal is set first, so that the reset on the view can be seen and
  // the source can be shown to keep its value.
  in->attributes->region = kFeatureModelInput;
  const T4<uint32_t> block{1, 2, 16, 8};
  auto view = MakeMoveView(in, LAYOUT_NHWC_2H16W8C, block, {1, 2, 2, 1}, {1, 2, 4, 1});
  EXPECT_EQ(view->name, "MV_in");
  EXPECT_EQ(view->GetRealDim(), T4<uint32_t>(1, 4, 32, 8));
  EXPECT_EQ(view->GetAlignedDim(), T4<uint32_t>(1, 4, 64, 8));
  const TensorAttributes& a = *view->attributes;
  EXPECT_EQ(a.region, kFeatureNormal) << "the feature type is reset";
  EXPECT_EQ(in->attributes->region, kFeatureModelInput) << "the source keeps its own";
  for (const T4<uint32_t>& alignment :
       {a.min_sram_layout_alignment, a.min_loadstore_alignment, a.stage_dim_a, a.inplace_alignment}) {
    EXPECT_EQ(alignment, block);
  }
  EXPECT_EQ(in->GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_2H16W8C)) << "the source keeps its layout";

  auto buffer = Placed(config, "buffer", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  // An SRAM buffer is accepted as well as a feature, whereas a weight tensor aborts. EXPECT_EXIT
  // runs the statement in a child process, so the abort does not end the test program.
  buffer->SetTensorType(kTensorSramBuffer);
  EXPECT_EQ(MakeMoveView(buffer, LAYOUT_NHCW_2H16W8C, block, {1, 1, 1, 1}, {1, 1, 1, 1})->name, "MV_buffer");
  auto weight = Placed(config, "weight", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  weight->SetTensorType(kTensorWeight);
  EXPECT_EXIT(MakeMoveView(weight, LAYOUT_NHCW_2H16W8C, block, {1, 1, 1, 1}, {1, 1, 1, 1}), KilledBySignal(SIGABRT),
              "not implemented: file=[0-9a-f]+:[0-9]+: maybe need pad data\n");
}

// An alignment override is carried over by counting blocks of the source layout and multiplying by
// the view's block. (1, 1, 2, 256) holds two (1, 1, 1, 256) blocks along W, so it becomes (1, 2,
// 32, 8). An all-zero override stays all zero.
TEST(V31TransformMoveTensorTest, AGroupsAlignmentBlockBecomesAsManyViewBlocks) {
  struct Row {
    const char* name;
    uint32_t layout;
    T4<uint32_t> dims;
    T4<uint32_t> override_block;
    T4<uint32_t> want;
  };
  const T4<uint32_t> block{1, 2, 16, 8};
  const Row kRows[] = {
      {"no override", LAYOUT_NHWC_256C, {1, 1, 7, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"one all-C block", LAYOUT_NHWC_256C, {1, 1, 7, 9}, {1, 1, 1, 256}, {1, 2, 16, 8}},
      {"two all-C blocks along W", LAYOUT_NHWC_256C, {1, 1, 7, 9}, {1, 1, 2, 256}, {1, 2, 32, 8}},
      {"already two-row blocks", LAYOUT_NHWC_2H16W8C, {1, 2, 40, 8}, {1, 2, 32, 8}, {1, 2, 32, 8}},
  };
  const V31Config& config = Config("V31");
  for (const Row& row : kRows) {
    auto in = Placed(config, "in", row.dims, row.layout);
    in->alignment_override = row.override_block;
    const T4<uint32_t> source_block = in->GetAlignmentDim();
    const T4<uint32_t> counts = row.dims.DivCeil(source_block);
    // The counts here come from the source's real dims and serve for both the real and the aligned
    // extent. The override is converted apart from them, as the first two rows show: the same dims
    // give different overrides.
    auto view = MakeMoveView(in, LAYOUT_NHWC_2H16W8C, block, counts, counts);
    EXPECT_EQ(view->alignment_override, row.want) << row.name;
    EXPECT_EQ(in->alignment_override, row.override_block) << row.name << ": the source keeps its own";
  }
}

// The alignment-reducing move of a model input into a layer group's tile: the group aligns the
// tile to whole all-C blocks, and its ring holds 16 rows. The fill touches the seven rows of the
// seven blocks, not a region 32 blocks deep in C that runs round the ring twice.
TEST(V31TransformMoveTensorTest, AnOverriddenOutputTouchesOnlyItsBlocks) {
  const V31Config& config = Config("V31");
  auto in = Placed(config, "in", {1, 1, 7, 9}, LAYOUT_NHWC_256C);
  auto out = march_test::MakePlacedFeature(config, "out", {1, 1, 7, 9}, LAYOUT_NHWC_256C, 1);
  // One whole all-C block in the output's own layout. Carried to the view unconverted, 256
  // channels would mean 32 view blocks of 8 channels, far more than the tile owns.
  out->alignment_override = {1, 1, 1, 256};
  out->sram_range = SramRange(32, config.slice_height, 32, 0, 16);
  const InstList insts = V31Config::TransformMoveTensor(config, MakeMove(in, out, Roi()));
  const SliceFillInst& fill = OnlyFill(insts);
  const Tensor& out_view = *fill.outputs.at(0);
  // Seven all-C blocks along W become seven (1, 2, 16, 8) blocks, so W is 7 * 16 = 112 while C
  // stays one block of 8.
  EXPECT_EQ(fill.GetTensorSramRoi(&out_view, &config), Roi({0, 0, 0, 0}, {1, 2, 112, 8}));
  const std::vector<SramSpan> spans = GetTensorSramSpans(config, fill, out_view);
  ASSERT_EQ(spans.size(), 1u);
  // The span's end is inclusive: rows 0 to 6 are the seven rows of the seven blocks, well within
  // the ring of 16.
  EXPECT_EQ(spans[0].first, SramPosition(32, 0));
  EXPECT_EQ(spans[0].second, SramPosition(32, 6));
  EXPECT_FALSE(IsTensorSramWindowLongerThanRange(config, fill, out_view));
}

// Two refusals with different messages. Unequal block shapes between input and output call for a
// reorder, even when both blocks hold 256 bytes. Equal shapes whose size does not match the slice
// width of the march get the width message.
TEST(V31TransformMoveTensorTest, RefusesOtherBlocksAndOtherSliceWidths) {
  struct Row {
    const char* march;
    uint32_t in_layout;
    uint32_t out_layout;
    const char* message;
  };
  const char* kReorder = "transform pad tensor to reorder";
  const char* kWidth = "move tensor need split into some slice fill insts, because slice width problem";
  const Row kRows[] = {
      {"V31", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_256W, kReorder},
      {"V3E", LAYOUT_NHCW_2H8W8C, LAYOUT_NHCW_2H8W16C, kReorder},
      {"V3S", LAYOUT_NHCW_256W, LAYOUT_NHWC_256C, kReorder},
      // A 128-byte block on the 256-byte marches, a 256-byte one on doraq-e.
      {"V31", LAYOUT_NHCW_2H8W8C, LAYOUT_NHCW_2H8W8C, kWidth},
      {"V3S", LAYOUT_NHCW_128W, LAYOUT_NHCW_128W, kWidth},
      {"V3E", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H16W8C, kWidth},
  };
  for (const Row& row : kRows) {
    const V31Config& config = Config(row.march);
    auto move = MakeMove(Placed(config, "in", {1, 4, 32, 8}, row.in_layout),
                         Placed(config, "out", {1, 4, 32, 8}, row.out_layout), Roi());
    // The expected text is a regular expression. The file part is matched as hexadecimal digits
    // and the number after it as decimal digits, so the test does not depend on where the check
    // stands in the source.
    EXPECT_EXIT(V31Config::TransformMoveTensor(config, move), KilledBySignal(SIGABRT),
                std::string("not implemented: file=[0-9a-f]+:[0-9]+: ") + row.message + "\n")
        << row.march << " " << row.in_layout << ">" << row.out_layout;
  }
}

// Covers the preconditions on the written region. Its start must fall on a block boundary and must
// not lie before either view, while its size may be arbitrary.
TEST(V31TransformMoveTensorTest, RegionsOutsideTheTensorsOrInsideABlock) {
  const V31Config& config = Config("V31");
  {
    // W starts at 8, in the middle of a 16-wide block. A start cannot be rounded without moving
    // the region, so the lowering aborts on the division.
    auto move = MakeMove(Placed(config, "in", {1, 4, 64, 8}, LAYOUT_NHCW_2H16W8C),
                         Placed(config, "out", {1, 4, 64, 8}, LAYOUT_NHCW_2H16W8C), Roi({0, 0, 8, 0}, {1, 2, 16, 8}));
    EXPECT_DEATH(V31Config::TransformMoveTensor(config, move),
                 "internal error: .*lhs 0x0x8x0 can not be exactly divided by rhs");
  }
  {
    // A size that is not a whole number of blocks is rounded up instead.
    auto move = MakeMove(Placed(config, "in", {1, 4, 64, 8}, LAYOUT_NHCW_2H16W8C),
                         Placed(config, "out", {1, 4, 64, 8}, LAYOUT_NHCW_2H16W8C), Roi({0, 2, 16, 0}, {1, 1, 17, 3}));
    // Size (1, 1, 17, 3) rounds up to (1, 2, 32, 8). Added to the start (0, 2, 16, 0), that gives
    // the end (1, 4, 48, 8).
    EXPECT_EQ(OnlyFill(V31Config::TransformMoveTensor(config, move)).end_, T4<int32_t>(1, 4, 48, 8));
  }
  // Views of larger roots: the region is given in root coordinates and must not start before the
  // view.
  auto in_root = Placed(config, "in", {1, 8, 64, 8}, LAYOUT_NHCW_2H16W8C);
  auto out_root = Placed(config, "out", {1, 8, 64, 8}, LAYOUT_NHCW_2H16W8C);
  // A child view of rows 4 to 7 of its root. Its own coordinates start at row 0, so a region given
  // in root coordinates has to be shifted by the child's offset.
  auto lower_half = [](const std::shared_ptr<Tensor>& root) {
    return root->CreateChild(Roi({0, 4, 0, 0}, {1, 4, 64, 8}));
  };
  {
    // Root row 4 is row 0 of both children, so the fill starts at (0, 0, 16, 0), and its two rows
    // end at 2.
    auto move = MakeMove(lower_half(in_root), lower_half(out_root), Roi({0, 4, 16, 0}, {1, 2, 16, 8}));
    // The list is held in a local because `fill` refers to an instruction it owns.
    const InstList lowered = V31Config::TransformMoveTensor(config, move);
    const SliceFillInst& fill = OnlyFill(lowered);
    EXPECT_EQ(fill.begin_, T4<int32_t>(0, 0, 16, 0));
    EXPECT_EQ(fill.output_end_, T4<int32_t>(1, 2, 32, 8));
  }
  {
    // Root row 2 lies inside the output but before the input view, which starts at row 4. The
    // input side is checked against its own offset and has its own message.
    auto move = MakeMove(lower_half(in_root), out_root, Roi({0, 2, 0, 0}, {1, 2, 16, 8}));
    EXPECT_DEATH(V31Config::TransformMoveTensor(config, move),
                 "internal error: needed input roi exceed output real dim\\?");
  }
  {
    // The reverse case: row 2 is inside the input root and before the output view, so the message
    // names the output written region.
    auto move = MakeMove(in_root, lower_half(out_root), Roi({0, 2, 0, 0}, {1, 2, 16, 8}));
    EXPECT_DEATH(V31Config::TransformMoveTensor(config, move),
                 "internal error: output written roi exceed output real dim\\?");
  }
  // A slice fill is a valid instruction but not a move. The lowering checks the type of what it is
  // handed and aborts on any other.
  auto copy = MakeSliceFillInst("copy", {in_root}, {out_root}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                {1, 1, 1, 1}, {1, 1, 1, 1});
  EXPECT_DEATH(V31Config::TransformMoveTensor(config, copy), "internal error: here must be mode tensor ir");
}

// Goes through TransformInsts, the entry that takes a list, instead of calling the lowering
// directly. The fill must take over the core id of the move and keep a pointer back to it.
TEST(V31TransformMoveTensorTest, TransformInstsReplacesTheMove) {
  const V31Config& config = Config("V31");
  auto move = MakeMove(Placed(config, "in", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C),
                       Placed(config, "out", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C), Roi());
  move->core_id = 3;
  const InstList insts = config.TransformInsts({move});
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0]->name, "MV_move");
  EXPECT_EQ(insts[0]->core_id, 3);
  EXPECT_EQ(insts[0]->original_inst.get(), move.get());
}

// A random size in 1 .. `limit` and a start below `extent - size` on a multiple of `block`.
void RandomSpan(std::mt19937& random, uint32_t extent, uint32_t block, int32_t* start, uint32_t* size) {
  // Number of block starts inside the extent, which is the extent divided by the block and rounded
  // up. Extent 40 with block 16 gives 39 / 16 + 1 = 3 starts: 0, 16 and 32. From start 32 the size
  // is then drawn from 1 to 8. The extent must be at least 1, since the unsigned subtraction wraps
  // on 0.
  const uint32_t starts = (extent - 1) / block + 1;
  *start = static_cast<int32_t>(std::uniform_int_distribution<uint32_t>(0, starts - 1)(random) * block);
  *size = std::uniform_int_distribution<uint32_t>(1, extent - static_cast<uint32_t>(*start))(random);
}

// Compares the lowered fill with an element-by-element model over random dims and regions. Starts
// are drawn on block boundaries, as the lowering requires, while sizes are arbitrary, so partial
// blocks are met as well.
TEST(V31TransformMoveTensorTest, RandomMovesCopyTheBlocksOfTheirRegion) {
  struct Pair {
    const char* march;
    uint32_t in_layout;
    uint32_t out_layout;
    uint32_t element_type;
    // Upper limit for the random W. It is above the block's W in each row, 40 for blocks 16 or 8
    // wide and 300 for blocks 256 or 128 wide, so moves of more than one block along W can occur.
    uint32_t max_w;
  };
  const Pair kPairs[] = {
      {"V31", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H16W8C, ELEMENT_TYPE_INT8, 40},
      {"V31", LAYOUT_NHCW_2H16W8C, LAYOUT_NHWC_2H16W8C, ELEMENT_TYPE_INT8, 40},
      {"V31", LAYOUT_NHCW_2H16W4C, LAYOUT_CNHW_2H16W4C, ELEMENT_TYPE_INT16, 40},
      {"V31", LAYOUT_NHCW_256W, LAYOUT_CNHW_256W, ELEMENT_TYPE_INT8, 300},
      {"V3E", LAYOUT_NHCW_2H8W8C, LAYOUT_NHWC_2H8W8C, ELEMENT_TYPE_INT8, 40},
      {"V3E", LAYOUT_NHCW_128W, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT8, 300},
      {"V3S", LAYOUT_NHCW_2H16W8C, LAYOUT_CNHW_2H16W8C, ELEMENT_TYPE_INT8, 40},
      {"V3S", LAYOUT_NHCW_256W, LAYOUT_NHCW_256W, ELEMENT_TYPE_INT8, 300},
  };
  // A fixed seed repeats the same cases on each run with a given standard library, so a failing
  // label can be reproduced. Adding or reordering draws changes the cases that follow.
  std::mt19937 random(105);
  for (const Pair& pair : kPairs) {
    const V31Config& config = Config(pair.march);
    for (int trial = 0; trial < 6; ++trial) {
      // The braces matter: a braced list evaluates its elements from left to right, so the draws
      // for n, h, w and c happen in a fixed order. Function arguments in parentheses would leave
      // that order to the compiler.
      const T4<uint32_t> dims{std::uniform_int_distribution<uint32_t>(1, 2)(random),
                              std::uniform_int_distribution<uint32_t>(1, 5)(random),
                              std::uniform_int_distribution<uint32_t>(1, pair.max_w)(random),
                              std::uniform_int_distribution<uint32_t>(1, 12)(random)};
      // The input's block serves for the output too, because both layouts of each pair have the
      // same block shape and differ in the order of the axes.
      const T4<uint32_t> block = GetLayoutBlockShape(pair.in_layout);
      Roi region;
      for (uint32_t d = 0; d < 4; ++d) {
        RandomSpan(random, dims.dim(d), block.dim(d), &region.coord.dim(d), &region.size.dim(d));
      }
      const std::string label = std::string(pair.march) + " " + std::to_string(pair.in_layout) + ">" +
                                std::to_string(pair.out_layout) + " " + dims.ToShapeString() + " " +
                                region.ToString(dims);
      testing::SramModel model(config, 0xa5);
      auto in = testing::MakeSramTensor("in", dims, pair.in_layout, pair.element_type);
      auto out = testing::MakeSramTensor("out", dims, pair.out_layout, pair.element_type);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> in_values = testing::Iota(dims.reduceMultiply(), pair.element_type);
      std::vector<int64_t> old_values(in_values.size());
      // Old values run from -1 down to -100 and repeat, so they fit in int8. The cast to a signed
      // type comes before the negation, which would wrap on an unsigned value.
      for (size_t i = 0; i < old_values.size(); ++i) old_values[i] = -static_cast<int64_t>(i % 100) - 1;
      model.Write(*in, in_values);
      model.Write(*out, old_values);
      // Taken after both tensors are written and before the fill runs, so ChangedSince reports
      // just the bytes that the fill changed.
      const std::vector<uint8_t> before = model.bytes();

      model.Run(V31Config::TransformMoveTensor(config, MakeMove(in, out, region)));

      // Whole blocks are copied: the region rounded out to the block.
      const Roi blocks = region.AlignOutward(block);
      const std::vector<int64_t> got = model.Read(*out);
      for (size_t i = 0; i < got.size(); ++i) {
        const T4<int32_t> x = T4<int32_t>(0, 0, 0, 0) + T4<uint32_t>::GetCoordFromIndex(dims, static_cast<uint32_t>(i));
        // An element counts as moved when its one-element box meets the rounded region. With W of
        // 40, start 16 and size 3, elements 16 to 31 are moved. The rounded region may reach past
        // the tensor's dims, but the loop visits real elements alone.
        const bool moved = !blocks.Intersect(Roi(x, {1, 1, 1, 1})).Empty();
        ASSERT_EQ(got[i], moved ? in_values[i] : old_values[i]) << label << " at " << x.ToString(true);
      }
      EXPECT_EQ(model.Read(*in), in_values) << label;
      // Read returns the tensor's elements, so a write to other SRAM bytes would not show in the
      // comparison above. Here the changed bytes must all belong to the rounded region of the
      // output. The binary search relies on the addresses being in ascending order.
      const std::vector<uint64_t> allowed = model.RegionAddresses(*out, blocks);
      for (uint64_t address : model.ChangedSince(before)) {
        ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << label << ": byte " << address;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
