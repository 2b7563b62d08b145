// The second generation's lowering of CHANGE_VIEW: the copy of an axis relabelling with the
// output's padding, and the one or two copies of a reinterpretation that keeps w or c.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "march/v31_sram_views.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::MakePlacedFeature;
using march_test::RealV31Config;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Passes the same second argument on every lookup, so layouts that the tests fetch for one series
// on one config are equal and can be compared.
uint32_t Series(const V31Config& config, uint32_t series) { return config.GetLayoutBySeries(series, 8); }

std::shared_ptr<ChangeViewInst> MakeView(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                         int32_t mode, const Roi& written = Roi()) {
  auto view = std::make_shared<ChangeViewInst>("view", in, out, mode);
  // Mode 0 here is what gets the view lowered to copies. DdrLayerComesBackAsItself sets it to 1
  // and gets the view back unchanged.
  view->view_mode = 0;
  // An empty region stands for the whole output, so no written region is recorded on the view in
  // that case.
  if (!written.Empty()) view->SetOutputWrittenRoi(written);
  return view;
}

// The reference points into an instruction owned by the list, so the list has to outlive it. An
// index past the end throws from at() instead of reading beyond the list.
const SliceFillInst& Fill(const InstList& insts, size_t i) {
  const auto* fill = dynamic_cast<const SliceFillInst*>(insts.at(i).get());
  EXPECT_NE(fill, nullptr) << insts.at(i)->name;
  return *fill;
}

// A copy of the whole of its input into the whole of its output.
void ExpectWholeCopy(const SliceFillInst& fill, const std::string& label) {
  const T4<int32_t> zero(0, 0, 0, 0);
  ASSERT_EQ(fill.inputs.size(), 1u) << label;
  ASSERT_EQ(fill.outputs.size(), 1u) << label;
  EXPECT_EQ(fill.begin_, zero) << label;
  // Adding the unsigned extents to a signed zero gives the signed corner that the slice fill
  // stores.
  EXPECT_EQ(fill.end_, zero + fill.inputs[0]->GetRealDim()) << label;
  EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << label;
  EXPECT_EQ(fill.output_begin_, zero) << label;
  EXPECT_EQ(fill.output_end_, zero + fill.outputs[0]->GetRealDim()) << label;
  EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << label;
  EXPECT_EQ(fill.written_roi, Roi()) << label << ": no written region";
}

// A view with view_mode 1 is not turned into slice fills. It carries no second input although mode
// 8 is a reinterpretation, which would be refused without a buffer if it were lowered.
TEST(V31TransformChangeViewTest, DdrLayerComesBackAsItself) {
  const V31Config& config = RealV31Config("V31");
  const uint32_t all_w = Series(config, V31Config::L_ALL_W);
  auto view = MakeView(MakePlacedFeature(config, "in", {1, 2, 4, 8}, all_w),
                       MakePlacedFeature(config, "out", {1, 2, 8, 4}, all_w, 1), 8);
  view->view_mode = 1;
  view->core_id = 4;
  view->pe_number = 2;
  const InstList direct = TransformChangeView(config, view);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0], view);
  // The second path goes through the whole instruction pass. The core and PE numbers were set
  // beforehand so that a rebuilt instruction, or one stamped again by the pass, would show up in
  // the checks that follow.
  const InstList insts = config.TransformInsts({view});
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0], view);
  EXPECT_EQ(view->core_id, 4);
  EXPECT_EQ(view->pe_number, 2);
  EXPECT_EQ(view->original_inst, nullptr);
  EXPECT_EQ(view->inputs.size(), 1u) << "no buffer needed";
}

// The copy keeps the input's shape and axis order, so the output's padding has to be carried back
// through the axis exchange. Mode 2 swaps h and w: the output 2x40x3x4 is padded by (1, 2, 253,
// 0), since 256 - 3 = 253, and the destination in input order gets (1, 253, 2, 0).
TEST(V31TransformChangeViewTest, SingleCopyTakesTheOutputPaddingsExchangedByMode) {
  struct Row {
    const char* march;
    uint32_t series;
    int32_t mode;
    T4<uint32_t> out;
    // Given in the input's axis order, not the output's. On V3E the block is 128, so a w of 40
    // leaves 88 instead of 216.
    T4<uint32_t> padding;  // of the copy's destination
  };
  // The input is (2, 3, 40, 4); every output is one more than its block-aligned extent along n
  // and two more along h.
  const Row kRows[] = {
      {"V31", V31Config::L_ALL_W, 0, {2, 3, 40, 4}, {1, 2, 216, 0}},
      {"V31", V31Config::L_ALL_W, 1, {2, 4, 40, 3}, {1, 0, 216, 2}},
      {"V31", V31Config::L_ALL_W, 2, {2, 40, 3, 4}, {1, 253, 2, 0}},
      {"V31", V31Config::L_ALL_W, 3, {2, 3, 4, 40}, {1, 2, 0, 252}},
      {"V31", V31Config::L_ALL_W, 4, {3, 2, 40, 4}, {2, 1, 216, 0}},
      {"V31", V31Config::L_ALL_W, 5, {40, 3, 2, 4}, {254, 2, 1, 0}},
      {"V31", V31Config::L_ALL_W, 6, {4, 3, 40, 2}, {0, 2, 216, 1}},
      {"V31", V31Config::L_ALL_W, 7, {2, 3, 40, 4}, {1, 2, 216, 0}},
      {"V31", V31Config::L_ALL_C, 3, {2, 3, 4, 40}, {1, 2, 216, 0}},
      {"V3E", V31Config::L_ALL_W, 0, {2, 3, 40, 4}, {1, 2, 88, 0}},
      {"V3E", V31Config::L_ALL_W, 4, {3, 2, 40, 4}, {2, 1, 88, 0}},
      {"V3E", V31Config::L_ALL_C, 6, {4, 3, 40, 2}, {126, 2, 0, 1}},
      {"V3S", V31Config::L_ALL_W, 2, {2, 40, 3, 4}, {1, 253, 2, 0}},
      {"V3S", V31Config::L_ALL_W, 7, {2, 3, 40, 4}, {1, 2, 216, 0}},
  };
  const T4<uint32_t> in_dims{2, 3, 40, 4};
  for (const Row& row : kRows) {
    const std::string label = std::string(row.march) + " mode " + std::to_string(row.mode);
    const V31Config& config = RealV31Config(row.march);
    const uint32_t layout = Series(config, row.series);
    auto in = MakePlacedFeature(config, "in", in_dims, layout, 0);
    auto out = MakePlacedFeature(config, "out", row.out, layout, 2);
    // Extra padding of 1 along n and 2 along h makes those two axes distinguishable. Without it
    // both would be 0, and a wrong exchange of n and h in mode 4 would go unnoticed.
    out->SetAlignedDim(out->GetAlignedDim() + T4<uint32_t>(1, 2, 0, 0));
    const InstList insts = TransformChangeView(config, MakeView(in, out, row.mode));
    ASSERT_EQ(insts.size(), 1u) << label;
    const SliceFillInst& fill = Fill(insts, 0);
    EXPECT_EQ(fill.name, "TransformChangeView_view") << label;
    ExpectWholeCopy(fill, label);
    // The work mode follows the axis that the layout blocks: 4 for c and 5 for w, whatever the
    // view's mode is.
    EXPECT_EQ(fill.work_mode_, row.series == V31Config::L_ALL_C ? 4 : 5) << label;

    const std::shared_ptr<Tensor>& src = fill.inputs[0];
    const std::shared_ptr<Tensor>& dst = fill.outputs[0];
    EXPECT_EQ(src->name, "in") << label;
    EXPECT_TRUE(src->IsRoot()) << label;
    // The source owns separate attributes, so shaping it for the copy cannot alter the input
    // tensor that other instructions may use.
    EXPECT_NE(src->attributes, in->attributes) << label;
    EXPECT_EQ(src->GetRealDim(), in_dims) << label;
    EXPECT_EQ(src->GetAlignedDim(), in->GetAlignedDim()) << label;
    EXPECT_EQ(src->sram_range, in->sram_range) << label;
    EXPECT_EQ(src->sram_position, in->sram_position) << label;

    EXPECT_EQ(dst->name, "change_pad_in") << label;
    // The destination is a child of the source with the same extents and offset 0. It differs in
    // its extra alignment and in its SRAM place, which comes from the output, so the copy writes
    // with the output's strides into the output's memory.
    EXPECT_EQ(dst->GetParent(), src.get()) << label;
    EXPECT_EQ(dst->root_offset, T4<int32_t>(0, 0, 0, 0)) << label;
    EXPECT_EQ(dst->GetRealDim(), in_dims) << label;
    EXPECT_EQ(dst->extra_alignment, row.padding) << label;
    EXPECT_EQ(dst->sram_range, out->sram_range) << label;
    EXPECT_EQ(dst->sram_position, out->sram_position) << label;
  }
}

// Mode 4 exchanges n and h, so the output start (1, 0, 0, 0) becomes the input start (0, 1, 0, 0),
// and the size 3x1x40x4 becomes 1x3x40x4.
TEST(V31TransformChangeViewTest, SingleCopyOfAWrittenRegion) {
  // Batches 1 to 3 of row 0 of the swapped output are row 1 to 3 of batch 0 of the input.
  const V31Config& config = RealV31Config("V31");
  const uint32_t all_w = Series(config, V31Config::L_ALL_W);
  auto in = MakePlacedFeature(config, "in", {3, 4, 40, 4}, all_w, 0);
  auto out = MakePlacedFeature(config, "out", {4, 3, 40, 4}, all_w, 2);
  const InstList insts = TransformChangeView(config, MakeView(in, out, 4, Roi({1, 0, 0, 0}, {3, 1, 40, 4})));
  ASSERT_EQ(insts.size(), 1u);
  const SliceFillInst& fill = Fill(insts, 0);
  ExpectWholeCopy(fill, "region");
  const std::shared_ptr<Tensor>& src = fill.inputs[0];
  const std::shared_ptr<Tensor>& dst = fill.outputs[0];
  EXPECT_EQ(src->GetRealDim(), T4<uint32_t>(1, 3, 40, 4));
  // The aligned extents stay those of the full input although the region is smaller. They set the
  // strides, and shrinking them would make the copy step to the wrong rows.
  EXPECT_EQ(src->GetAlignedDim(), T4<uint32_t>(3, 4, 256, 4));
  EXPECT_EQ(src->sram_position, in->GetSramPositionOfCoordEx(config, {0, 1, 0, 0}, false));
  // Guards the check before it: if the region's start fell on the tensor's start, a lowering that
  // ignored the region would pass too.
  EXPECT_NE(src->sram_position, in->sram_position);
  // The full output is aligned to 4x3x256x4 and the region is 3x1x40x4, which leaves (1, 2, 216,
  // 0). Exchanging n and h gives (2, 1, 216, 0).
  EXPECT_EQ(dst->extra_alignment, T4<uint32_t>(2, 1, 216, 0));
  EXPECT_EQ(dst->sram_position, out->GetSramPositionOfCoordEx(config, {1, 0, 0, 0}, true));
  EXPECT_NE(dst->sram_position, out->sram_position);
}

// A reinterpretation and its buffer, all in the layout of `series`; the buffer has the input's
// shape.
struct Reinterpretation {
  std::shared_ptr<Tensor> in;
  // Has to be the view's second input. It is needed when the input's bytes cannot be read directly
  // in the output's shape.
  std::shared_ptr<Tensor> buffer;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ChangeViewInst> view;
};

Reinterpretation MakeReinterpretation(const V31Config& config, uint32_t series, int32_t mode,
                                      const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims,
                                      const Roi& written = Roi()) {
  const uint32_t layout = Series(config, series);
  Reinterpretation r;
  r.in = MakePlacedFeature(config, "in", in_dims, layout, 0);
  r.buffer = MakePlacedFeature(config, "buf", in_dims, layout, 1);
  r.out = MakePlacedFeature(config, "out", out_dims, layout, 2);
  r.view = MakeView(r.in, r.out, mode, written);
  // MakeView passes the input alone, so the buffer is appended afterwards and ends up at index 1.
  // The refusal test pops it again to get a view without one.
  r.view->inputs.push_back(r.buffer);
  return r;
}

// When the kept axis fills its blocks exactly (256 on V31 and V3S, 128 on V3E), no padding lies
// between the elements. The input's bytes can then be read in the output's shape at once, and the
// buffer that MakeReinterpretation supplies stays out of the copy.
TEST(V31TransformChangeViewTest, ReinterpretationOfUnpaddedDataIsOneCopy) {
  struct Row {
    const char* march;
    uint32_t series;
    int32_t mode;
    T4<uint32_t> in;
    T4<uint32_t> out;
    Roi written;
    // In the input's coordinates, while written is in the output's. The two differ because h and
    // w, or h and c, are regrouped.
    T4<int32_t> start;  // where the output region starts in the input
  };
  const Row kRows[] = {
      {"V31", V31Config::L_ALL_W, 8, {1, 4, 256, 2}, {1, 2, 256, 4}, Roi(), {0, 0, 0, 0}},
      {"V31", V31Config::L_ALL_C, 9, {1, 2, 16, 256}, {1, 4, 8, 256}, Roi(), {0, 0, 0, 0}},
      // Output rows 1 and 2 are elements 8 to 23 of h x w: the input's two rows from column 8.
      {"V31", V31Config::L_ALL_C, 9, {1, 2, 16, 256}, {1, 4, 8, 256}, Roi({0, 1, 0, 0}, {1, 2, 8, 256}), {0, 0, 8, 0}},
      {"V3E", V31Config::L_ALL_W, 8, {2, 3, 128, 2}, {2, 1, 128, 6}, Roi(), {0, 0, 0, 0}},
      {"V3E", V31Config::L_ALL_C, 9, {1, 2, 16, 128}, {1, 4, 8, 128}, Roi({0, 1, 0, 0}, {1, 2, 8, 128}), {0, 0, 8, 0}},
      {"V3S", V31Config::L_ALL_W, 8, {1, 4, 256, 2}, {1, 2, 256, 4}, Roi(), {0, 0, 0, 0}},
  };
  for (const Row& row : kRows) {
    const std::string label = std::string(row.march) + " mode " + std::to_string(row.mode);
    const V31Config& config = RealV31Config(row.march);
    const Reinterpretation r = MakeReinterpretation(config, row.series, row.mode, row.in, row.out, row.written);
    const InstList insts = TransformChangeView(config, r.view);
    ASSERT_EQ(insts.size(), 1u) << label;
    const SliceFillInst& fill = Fill(insts, 0);
    EXPECT_EQ(fill.name, "TransformChangeView_view") << label;
    ExpectWholeCopy(fill, label);
    EXPECT_EQ(fill.work_mode_, row.series == V31Config::L_ALL_C ? 4 : 5) << label;
    // A Roi is a start and a size, not two corners, so the whole output is the start 0 with the
    // output's extents.
    const Roi region = row.written.Empty() ? Roi({0, 0, 0, 0}, row.out) : row.written;

    // The source is a new root tensor over the input's memory, shaped like the output region. No
    // data moves to make it: the place comes from the input and the strides from the output's
    // shape.
    const std::shared_ptr<Tensor>& t = fill.inputs[0];
    EXPECT_EQ(t->name, "to_output_out") << label;
    EXPECT_TRUE(t->IsRoot()) << label;
    EXPECT_EQ(t->GetLayout(), r.in->GetLayout()) << label;
    EXPECT_EQ(t->GetRealDim(), region.size) << label;
    EXPECT_EQ(t->attributes->real_dim_vector,
              (std::vector<uint32_t>{region.size.n, region.size.h, region.size.w, region.size.c}))
        << label;
    // Aligned to the full output, not to the region. With a region of 2 rows out of 4 the strides
    // still have to step through the output's shape.
    EXPECT_EQ(t->GetAlignedDim(), row.out) << label;
    EXPECT_EQ(t->sram_range, r.in->sram_range) << label;
    EXPECT_EQ(t->sram_position, r.in->GetSramPositionOfCoordEx(config, row.start, true)) << label;

    const std::shared_ptr<Tensor>& dst = fill.outputs[0];
    EXPECT_EQ(dst->name, "out") << label;
    EXPECT_TRUE(dst->IsRoot()) << label;
    EXPECT_EQ(dst->GetRealDim(), region.size) << label;
    EXPECT_EQ(dst->GetAlignedDim(), r.out->GetAlignedDim()) << label;
    EXPECT_EQ(dst->sram_range, r.out->sram_range) << label;
    EXPECT_EQ(dst->sram_position, r.out->GetSramPositionOfCoordEx(config, region.coord, false)) << label;
  }
}

// Padding or skipped rows would come between elements that the output's shape expects side by
// side. The first copy packs the needed input rows into the buffer, and the second reads the
// buffer in the output's shape. A kept axis that fills its block does not avoid this when the
// region leaves input rows out.
TEST(V31TransformChangeViewTest, ReinterpretationOfPaddedDataGoesThroughTheBuffer) {
  struct Row {
    const char* march;
    uint32_t series;
    int32_t mode;
    T4<uint32_t> in;
    T4<uint32_t> out;
    Roi written;
    // Whole input rows that cover the output region. In the second row of the table, output rows 1
    // and 2 are elements 8 to 23 of h x w; with 16 elements per input row they touch both rows, so
    // the region is the entire input.
    Roi in_region;              // of the input, and of the buffer
    // Derived from the region, not from the buffer tensor. In the L_ALL_W case on V31 the buffer
    // has 4 rows but the region 2, so the aligned shape is 1x2x256x2.
    T4<uint32_t> buf_aligned;   // of the buffer region
    // The output's full shape with the kept axis rounded up to the block, even where the region
    // covers fewer rows: 1x4x8x8 gives 1x4x8x256 when c is kept on V31.
    T4<uint32_t> view_aligned;  // of the buffer read in the output's shape
    // Counts from the first packed row, not from the input's origin. In the L_ALL_W region case,
    // output row 1 holds elements 4 to 7 of h x c, which are input rows 2 and 3. Those are packed
    // first, so the start is 0.
    T4<int32_t> start;          // in the buffer region
  };
  const Row kRows[] = {
      // Channels padded to the block.
      {"V31",
       V31Config::L_ALL_C,
       9,
       {1, 2, 16, 8},
       {1, 4, 8, 8},
       Roi(),
       Roi({0, 0, 0, 0}, {1, 2, 16, 8}),
       {1, 2, 16, 256},
       {1, 4, 8, 256},
       {0, 0, 0, 0}},
      {"V31",
       V31Config::L_ALL_C,
       9,
       {1, 2, 16, 8},
       {1, 4, 8, 8},
       Roi({0, 1, 0, 0}, {1, 2, 8, 8}),
       Roi({0, 0, 0, 0}, {1, 2, 16, 8}),
       {1, 2, 16, 256},
       {1, 4, 8, 256},
       {0, 0, 8, 0}},
      // Rows 2 and 3 of the input hold output row 1: the region leaves input rows out.
      {"V31",
       V31Config::L_ALL_W,
       8,
       {1, 4, 256, 2},
       {1, 2, 256, 4},
       Roi({0, 1, 0, 0}, {1, 1, 256, 4}),
       Roi({0, 2, 0, 0}, {1, 2, 256, 2}),
       {1, 2, 256, 2},
       {1, 2, 256, 4},
       {0, 0, 0, 0}},
      {"V3E",
       V31Config::L_ALL_W,
       8,
       {1, 4, 100, 2},
       {1, 2, 100, 4},
       Roi(),
       Roi({0, 0, 0, 0}, {1, 4, 100, 2}),
       {1, 4, 128, 2},
       {1, 2, 128, 4},
       {0, 0, 0, 0}},
      {"V3S",
       V31Config::L_ALL_C,
       9,
       {1, 2, 16, 8},
       {1, 4, 8, 8},
       Roi({0, 1, 0, 0}, {1, 2, 8, 8}),
       Roi({0, 0, 0, 0}, {1, 2, 16, 8}),
       {1, 2, 16, 256},
       {1, 4, 8, 256},
       {0, 0, 8, 0}},
  };
  for (const Row& row : kRows) {
    const std::string label = std::string(row.march) + " mode " + std::to_string(row.mode);
    const V31Config& config = RealV31Config(row.march);
    const Reinterpretation r = MakeReinterpretation(config, row.series, row.mode, row.in, row.out, row.written);
    // An arbitrary mark set on the buffer alone. The buffer region is expected to carry the
    // source's mark, so this shows if the buffer's own were kept.
    r.buffer->attributes->batch_mark = 5;
    const InstList insts = TransformChangeView(config, r.view);
    ASSERT_EQ(insts.size(), 2u) << label;
    // The order of the two copies is part of the result: to_out reads what to_buf has written.
    const SliceFillInst& to_buf = Fill(insts, 0);
    const SliceFillInst& to_out = Fill(insts, 1);
    EXPECT_EQ(to_buf.name, "TransformChangeView_to_buf_view") << label;
    EXPECT_EQ(to_out.name, "TransformChangeView_view") << label;
    ExpectWholeCopy(to_buf, label);
    ExpectWholeCopy(to_out, label);
    const int32_t work_mode = row.series == V31Config::L_ALL_C ? 4 : 5;
    EXPECT_EQ(to_buf.work_mode_, work_mode) << label;
    EXPECT_EQ(to_out.work_mode_, work_mode) << label;
    const Roi region = row.written.Empty() ? Roi({0, 0, 0, 0}, row.out) : row.written;

    const std::shared_ptr<Tensor>& src = to_buf.inputs[0];
    EXPECT_EQ(src->name, "in") << label;
    EXPECT_EQ(src->GetRealDim(), row.in_region.size) << label;
    // The source starts at the first covered input row, such as row 2 in the L_ALL_W region case,
    // and not at the row of the output region.
    EXPECT_EQ(src->sram_position, r.in->GetSramPositionOfCoordEx(config, row.in_region.coord, false)) << label;

    const std::shared_ptr<Tensor>& buf_region = to_buf.outputs[0];
    EXPECT_EQ(buf_region->name, "buf") << label;
    EXPECT_TRUE(buf_region->IsRoot()) << label;
    EXPECT_NE(buf_region->attributes, r.buffer->attributes) << label;
    EXPECT_EQ(buf_region->GetTensorType(), kTensorFeature) << label;
    EXPECT_EQ(buf_region->attributes->batch_mark, src->attributes->batch_mark) << label;
    EXPECT_EQ(buf_region->GetRealDim(), row.in_region.size) << label;
    EXPECT_EQ(buf_region->GetAlignedDim(), row.buf_aligned) << label;
    EXPECT_EQ(buf_region->sram_range, r.buffer->sram_range) << label;
    // The data sits at the very start of the buffer even when the region begins at a later input
    // row. Start positions in the second copy rely on this.
    EXPECT_EQ(buf_region->sram_position, r.buffer->sram_position) << label << ": packed from the buffer's start";

    const std::shared_ptr<Tensor>& t = to_out.inputs[0];
    EXPECT_EQ(t->name, "to_output_buf_out") << label;
    EXPECT_TRUE(t->IsRoot()) << label;
    EXPECT_EQ(t->GetTensorType(), kTensorFeature) << label;
    EXPECT_EQ(t->GetRealDim(), region.size) << label;
    EXPECT_EQ(t->GetAlignedDim(), row.view_aligned) << label;
    EXPECT_EQ(t->sram_range, r.buffer->sram_range) << label;
    // The position is computed within the packed region, so the strides of buf_region apply and
    // not those of the whole buffer tensor.
    EXPECT_EQ(t->sram_position, buf_region->GetSramPositionOfCoordEx(config, row.start, false)) << label;

    const std::shared_ptr<Tensor>& dst = to_out.outputs[0];
    EXPECT_EQ(dst->name, "out") << label;
    EXPECT_EQ(dst->GetRealDim(), region.size) << label;
    EXPECT_EQ(dst->sram_position, r.out->GetSramPositionOfCoordEx(config, region.coord, false)) << label;
  }
}

TEST(V31TransformChangeViewTest, Refusals) {
  const V31Config& config = RealV31Config("V31");
  const uint32_t all_c = Series(config, V31Config::L_ALL_C);
  {
    Reinterpretation r = MakeReinterpretation(config, V31Config::L_ALL_C, 9, {1, 2, 16, 8}, {1, 4, 8, 8});
    // The input has 8 channels in blocks of 256, so it would need the detour through the buffer
    // that is removed here.
    r.view->inputs.pop_back();
    EXPECT_DEATH(TransformChangeView(config, r.view), "internal error: \n") << "a reinterpretation needs its buffer";
  }
  {
    Reinterpretation r = MakeReinterpretation(config, V31Config::L_ALL_C, 9, {1, 2, 16, 8}, {1, 4, 8, 8});
    // Changed after the view was built, so the input and the buffer stay in L_ALL_C and the output
    // alone disagrees.
    r.out->attributes->layout = Series(config, V31Config::L_ALL_W);
    EXPECT_DEATH(TransformChangeView(config, r.view), "internal error: \n") << "another output layout";
  }
  {
    // Two-row blocks have no slice-fill work mode.
    const uint32_t two_row = Series(config, V31Config::L_2H_16W_8C);
    auto view = MakeView(MakePlacedFeature(config, "in", {1, 2, 16, 8}, two_row),
                         MakePlacedFeature(config, "out", {1, 16, 2, 8}, two_row, 1), 2);
    // This refusal ends differently from the others: it exits with code 2 after an ERROR line that
    // has no text, and the anchored pattern accepts nothing else on the output.
    EXPECT_EXIT(TransformChangeView(config, view), ::testing::ExitedWithCode(2), "^ERROR: \n$");
  }
  {
    auto in = MakePlacedFeature(config, "in", {1, 2, 16, 8}, all_c);
    auto out = MakePlacedFeature(config, "out", {1, 2, 16, 8}, all_c, 1);
    // The lowering needs the dimension mapper even for mode 0, which exchanges no axes.
    out->attributes->real_dim_mapper.clear();
    EXPECT_DEATH(TransformChangeView(config, MakeView(in, out, 0)),
                 "internal error: should SetRealDimVectorAndMapper first");
  }
  {
    auto in = MakePlacedFeature(config, "in", {1, 2, 16, 8}, all_c);
    // The numbers of this slice fill play no part. It is an instruction of another type, which
    // TransformChangeView refuses.
    auto copy = MakeSliceFillInst("copy", {in}, {in}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                  {1, 1, 1, 1}, {1, 1, 1, 1});
    EXPECT_DEATH(TransformChangeView(config, copy), "internal error: here must be mode tensor ir");
  }
}

// A region of a child has to be located in the SRAM of the tensor that the child was cut from,
// with that tensor's strides, while the new root itself forgets the parent.
TEST(V31TransformChangeViewTest, SramRegionRootKeepsTheStridesOfItsTensor) {
  const V31Config& config = RealV31Config("V3E");
  const uint32_t all_w = Series(config, V31Config::L_ALL_W);
  auto tensor = MakePlacedFeature(config, "t", {2, 4, 100, 3}, all_w, 3);
  // Set to something other than the normal region so that the reset on the new root is visible.
  // The check on the tensor then shows that the reset went to a copy of the attributes.
  tensor->attributes->region = kFeatureModelOutput;
  auto child = tensor->CreateChild(Roi({1, 0, 0, 0}, {1, 4, 100, 3}));
  child->sram_range = tensor->sram_range;
  child->sram_position = tensor->GetSramPositionOfCoordEx(config, {1, 0, 0, 0}, true);
  // Relative to the child, which begins at batch 1. Its start (0, 2, 0, 1) is therefore (1, 2, 0,
  // 1) in the tensor, the coordinate used in the last check.
  const Roi region({0, 2, 0, 1}, {1, 2, 100, 2});
  auto root = MakeSramRegionRoot(config, child, region);
  EXPECT_EQ(root->name, "t");
  EXPECT_TRUE(root->IsRoot());
  EXPECT_EQ(root->root_offset, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(root->attributes->region, kFeatureNormal);
  EXPECT_EQ(tensor->attributes->region, kFeatureModelOutput);
  EXPECT_EQ(root->GetRealDim(), T4<uint32_t>(1, 2, 100, 2));
  EXPECT_EQ(root->GetAlignedDim(), child->GetAlignedDim());
  EXPECT_EQ(root->sram_range, tensor->sram_range);
  EXPECT_EQ(root->sram_position, tensor->GetSramPositionOfCoordEx(config, {1, 2, 0, 1}, true));
}

// ---- Bytes, through the SRAM model ----

std::vector<uint64_t> Sorted(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  // The first list comes by value and is extended in place. The result has to be sorted because
  // ExpectCopies runs a binary search on it.
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// A random box of `dims` whose start along each axis is a multiple of `block`.
Roi RandomRegion(std::mt19937& random, const T4<uint32_t>& dims, const T4<uint32_t>& block) {
  Roi r;
  for (uint32_t d = 0; d < 4; ++d) {
    // Counts the block starts that lie inside the axis. An extent of 40 with a block of 256 gives
    // 39 / 256 + 1 = 1, so the start can only be 0, while an extent of 6 with a block of 1 gives 6
    // starts.
    const uint32_t starts = (dims.dim(d) - 1) / block.dim(d) + 1;
    r.coord.dim(d) =
        static_cast<int32_t>(std::uniform_int_distribution<uint32_t>(0, starts - 1)(random) * block.dim(d));
    // At least 1 and at most what is left after the start, so the box is never empty and never
    // leaves the tensor. The size need not be a multiple of the block.
    r.size.dim(d) =
        std::uniform_int_distribution<uint32_t>(1, dims.dim(d) - static_cast<uint32_t>(r.coord.dim(d)))(random);
  }
  return r;
}

T4<uint32_t> Swapped(T4<uint32_t> dims, int32_t mode) {
  // Indexed by mode, so modes 0 to 6 are valid here. Mode 0 swaps n with itself. Each exchange
  // undoes itself, which lets the same function turn shapes forward and output coordinates back
  // into input ones.
  const uint32_t pairs[7][2] = {{0, 0}, {1, 3}, {1, 2}, {2, 3}, {0, 1}, {0, 2}, {0, 3}};
  std::swap(dims.dim(pairs[mode][0]), dims.dim(pairs[mode][1]));
  return dims;
}

// Runs `insts` on iota input data and an output poisoned with other values, and checks that the
// output's `region` holds the input element `source` names for each of its elements, that the
// rest of the output and the input kept their bytes, and that nothing outside the region and
// `scratch` changed.
template <typename Source>
void ExpectCopies(testing::SramModel& model, const InstList& insts, const Tensor& in, const Tensor& out,
                  const Roi& region, const std::vector<uint64_t>& scratch, Source source, const std::string& label) {
  const T4<uint32_t> in_dims = in.GetRealDim();
  const T4<uint32_t> out_dims = out.GetRealDim();
  const std::vector<int64_t> in_values = testing::Iota(in_dims.reduceMultiply());
  std::vector<int64_t> old_values(out_dims.reduceMultiply());
  // Runs from -1 down to -90 and then repeats, so the values are negative and fit in a signed
  // byte.
  for (size_t i = 0; i < old_values.size(); ++i) old_values[i] = -static_cast<int64_t>(i % 90) - 1;
  model.Write(in, in_values);
  model.Write(out, old_values);
  // Taken after both tensors are written, so that ChangedSince reports the bytes touched by the
  // instructions and not those of the setup.
  const std::vector<uint8_t> before = model.bytes();
  model.Run(insts);
  const std::vector<int64_t> got = model.Read(out);
  for (size_t i = 0; i < got.size(); ++i) {
    const T4<uint32_t> x = T4<uint32_t>::GetCoordFromIndex(out_dims, static_cast<uint32_t>(i));
    const T4<int32_t> xs = T4<int32_t>(0, 0, 0, 0) + x;
    // Tests a single element by intersecting the region with a box of size 1 at its coordinate.
    const bool written = !region.Intersect(Roi(xs, {1, 1, 1, 1})).Empty();
    // The source function maps an output coordinate to the input coordinate whose value should
    // arrive there. Elements outside the region must still hold their old value.
    const int64_t want = written ? in_values[T4<uint32_t>::GetLinearIndex(in_dims, source(x))] : old_values[i];
    ASSERT_EQ(got[i], want) << label << " at " << xs.ToString(true);
  }
  EXPECT_EQ(model.Read(in), in_values) << label;
  const std::vector<uint64_t> allowed = Sorted(model.RegionAddresses(out, region), scratch);
  // Read covers just the output's elements. Comparing raw bytes also catches a write into padding
  // or into memory that belongs to neither tensor.
  for (uint64_t address : model.ChangedSince(before)) {
    ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << label << ": byte " << address;
  }
}

TEST(V31TransformChangeViewTest, RandomAxisRelabellingsCopyIntoTheOutput) {
  struct Row {
    const char* march;
    uint32_t in_series;
    int32_t mode;
    uint32_t out_series;  // the output's layout is the input's order relabelled, in this series
  };
  const Row kRows[] = {
      {"V31", V31Config::L_ALL_W, 0, V31Config::L_ALL_W}, {"V31", V31Config::L_ALL_W, 1, V31Config::L_ALL_W},
      {"V31", V31Config::L_ALL_W, 4, V31Config::L_ALL_W}, {"V31", V31Config::L_ALL_W, 3, V31Config::L_ALL_C},
      {"V31", V31Config::L_ALL_C, 3, V31Config::L_ALL_W}, {"V31", V31Config::L_ALL_C, 4, V31Config::L_ALL_C},
      {"V3E", V31Config::L_ALL_W, 4, V31Config::L_ALL_W}, {"V3E", V31Config::L_ALL_C, 3, V31Config::L_ALL_W},
      {"V3S", V31Config::L_ALL_W, 1, V31Config::L_ALL_W}, {"V3S", V31Config::L_ALL_W, 3, V31Config::L_ALL_C},
  };
  // A fixed seed makes the shapes and regions repeat from run to run. They also depend on the
  // order of the draws, so a new row in the middle of the table changes those of the rows after
  // it.
  std::mt19937 random(106);
  for (const Row& row : kRows) {
    const V31Config& config = RealV31Config(row.march);
    const uint32_t in_layout = Series(config, row.in_series);
    const uint32_t order = row.mode == 0 ? 1 : ApplyFakeSwapToOrderType(GetLayoutOrderType(in_layout), row.mode);
    // The exchange moves the blocked axis as well. In mode 3, which swaps w and c, an input in
    // L_ALL_W is paired with an output in L_ALL_C, so the output layout is looked up from the
    // relabelled order.
    const uint32_t out_layout = FindLayoutWithOrder(Series(config, row.out_series), order, true);
    for (int trial = 0; trial < 5; ++trial) {
      // The extents stay far below a block of 128 or 256, so the blocked axis is padded in every
      // trial and the copies have to get the strides right.
      const T4<uint32_t> in_dims{std::uniform_int_distribution<uint32_t>(1, 3)(random),
                                 std::uniform_int_distribution<uint32_t>(1, 4)(random),
                                 std::uniform_int_distribution<uint32_t>(1, 40)(random),
                                 std::uniform_int_distribution<uint32_t>(1, 6)(random)};
      const T4<uint32_t> out_dims = row.mode == 0 ? in_dims : Swapped(in_dims, row.mode);
      // Region starts are kept on the output layout's blocks, and the extents along the blocked
      // axis are smaller than a block, so regions start at 0 there.
      const Roi region = RandomRegion(random, out_dims, GetLayoutBlockShape(out_layout));
      const std::string label = std::string(row.march) + " mode " + std::to_string(row.mode) + " " +
                                in_dims.ToShapeString() + " " + region.ToString(out_dims);
      testing::SramModel model(config, 0x5a);
      auto in = testing::MakeSramTensor("in", in_dims, in_layout);
      auto out = testing::MakeSramTensor("out", out_dims, out_layout);
      model.Place(*in);
      model.Place(*out);
      // No buffer is attached, since an axis exchange is lowered to one direct copy. For the same
      // reason the check gets an empty scratch list.
      const InstList insts = TransformChangeView(config, MakeView(in, out, row.mode, region));
      ExpectCopies(
          model, insts, *in, *out, region, {},
          [&](const T4<uint32_t>& x) { return row.mode == 0 ? x : Swapped(x, row.mode); }, label);
    }
  }
}

TEST(V31TransformChangeViewTest, RandomReinterpretationsKeepTheElementOrder) {
  struct Row {
    const char* march;
    int32_t mode;
    // An extent equal to the march's block leaves the data unpadded, and a smaller one such as 8,
    // 20, 30 or 40 forces padding. The table has both kinds, so both the one-copy and the two-copy
    // lowering run.
    uint32_t kept_extent;  // of the kept axis: c for mode 9, w for mode 8
  };
  const Row kRows[] = {
      {"V31", 9, 8},   {"V31", 9, 256}, {"V31", 8, 40},  {"V31", 8, 256}, {"V3E", 9, 20},
      {"V3E", 9, 128}, {"V3E", 8, 128}, {"V3S", 9, 256}, {"V3S", 8, 30},
  };
  // The two extents that a reinterpretation regroups: (h, w) for mode 9, (h, c) for mode 8.
  const std::pair<uint32_t, uint32_t> kShapes[][2] = {
      {{2, 16}, {4, 8}}, {{3, 4}, {2, 6}}, {{1, 12}, {3, 4}}, {{6, 2}, {1, 12}}, {{4, 6}, {8, 3}},
  };
  std::mt19937 random(109);
  for (const Row& row : kRows) {
    const V31Config& config = RealV31Config(row.march);
    // The layout blocks the axis that the mode keeps, so the regrouping concerns the other two
    // axes.
    const uint32_t layout = Series(config, row.mode == 9 ? V31Config::L_ALL_C : V31Config::L_ALL_W);
    for (const auto& shape : kShapes) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 2)(random);
      // Places a pair of regrouped extents around the kept one. The pairs of a shape have equal
      // products, for example 2 * 16 = 4 * 8, so the input and the output hold the same number of
      // elements.
      const auto dims = [&](const std::pair<uint32_t, uint32_t>& p) {
        return row.mode == 9 ? T4<uint32_t>(n, p.first, p.second, row.kept_extent)
                             : T4<uint32_t>(n, p.first, row.kept_extent, p.second);
      };
      const T4<uint32_t> in_dims = dims(shape[0]);
      const T4<uint32_t> out_dims = dims(shape[1]);
      // The whole output, the output from its second row on (which starts inside an input row),
      // and a random box.
      const Roi whole({0, 0, 0, 0}, out_dims);
      Roi from_second_row = whole;
      // With a single output row nothing would be left after dropping the first, so the region
      // stays whole, as for the shape 6x2 to 1x12.
      if (out_dims.h > 1) {
        from_second_row.coord.h = 1;
        from_second_row.size.h -= 1;
      }
      // The random box is drawn once per shape when the list is built, and GetLayoutBlockShape
      // keeps its start on a block.
      for (const Roi& region : {whole, from_second_row, RandomRegion(random, out_dims, GetLayoutBlockShape(layout))}) {
        const std::string label = std::string(row.march) + " mode " + std::to_string(row.mode) + " " +
                                  in_dims.ToShapeString() + ">" + out_dims.ToShapeString() + " " +
                                  region.ToString(out_dims);
        testing::SramModel model(config, 0x5a);
        auto in = testing::MakeSramTensor("in", in_dims, layout);
        auto buffer = testing::MakeSramTensor("buf", in_dims, layout);
        auto out = testing::MakeSramTensor("out", out_dims, layout);
        model.Place(*in);
        model.Place(*buffer);
        model.Place(*out);
        auto view = MakeView(in, out, row.mode, region);
        // Attached for every region, even where one copy is enough, because the lowering decides
        // by itself whether it needs the buffer.
        view->inputs.push_back(buffer);
        const InstList insts = TransformChangeView(config, view);
        // The kept axis aside, the output's elements are the input's in the same linear order.
        const auto source = [&](const T4<uint32_t>& x) {
          const uint32_t kept = row.mode == 9 ? 3 : 2;
          T4<uint32_t> out_extent = out_dims;
          T4<uint32_t> in_extent = in_dims;
          T4<uint32_t> y = x;
          // Setting the kept extent to 1 on both sides takes that axis out of the linear index.
          // For 2x16 to 4x8 in mode 9, output row 2, column 3 is element 2 * 8 + 3 = 19, which is
          // input row 1, column 3.
          out_extent.dim(kept) = in_extent.dim(kept) = 1;
          y.dim(kept) = 0;
          T4<uint32_t> z = T4<uint32_t>::GetCoordFromIndex(in_extent, T4<uint32_t>::GetLinearIndex(out_extent, y));
          // The kept coordinate was zeroed for the index computation and is put back here, as it
          // is the same on both sides.
          z.dim(kept) = x.dim(kept);
          return z;
        };
        // Uses the buffer's aligned extents, so the copy into it may also touch its padding
        // without failing the check on stray bytes.
        const std::vector<uint64_t> scratch =
            model.RegionAddresses(*buffer, Roi({0, 0, 0, 0}, buffer->GetAlignedDim()));
        ExpectCopies(model, insts, *in, *out, region, scratch, source, label);
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
