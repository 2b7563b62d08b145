// The second generation's lowering of space-to-batch and batch-to-space into one strided slice
// fill per block phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/shape_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using InstList = std::vector<std::shared_ptr<Inst>>;

using March = march_test::V31March;
// The march table is shared with the shuffle tests; a march added there is run by the looping
// tests here too.
const auto& kMarches = march_test::kV31Marches;

const V31Config& Config(uint32_t code) { return march_test::GetV31Config(code); }

// The 8 is the element width in bits and matches the int8 tensors that MakeBlockInst makes.
uint32_t Layout(uint32_t code, uint32_t series) { return Config(code).GetLayoutBySeries(series, 8); }

// The dims and the block are taken as given and not checked against each other. The refusal tests
// depend on that to build instructions whose shapes do not fit.
template <typename I>
std::shared_ptr<I> MakeBlockInst(const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims, uint32_t fh, uint32_t fw,
                                 uint32_t layout) {
  auto inst = std::make_shared<I>("sb", MakeFeature("x", in_dims, ELEMENT_TYPE_INT8, layout),
                                  MakeFeature("y", out_dims, ELEMENT_TYPE_INT8, layout));
  inst->block_h_ = fh;
  inst->block_w_ = fw;
  return inst;
}

// The output shape follows from the block: {2, 6, 10, 8} with a 2 by 2 block gives {8, 3, 5, 8}.
// The divisions drop remainders, so the height and width passed in must be multiples of the block.
std::shared_ptr<SpaceToBatchInst> MakeSpaceToBatch(const T4<uint32_t>& in, uint32_t fh, uint32_t fw, uint32_t layout) {
  return MakeBlockInst<SpaceToBatchInst>(in, {in.n * fh * fw, in.h / fh, in.w / fw, in.c}, fh, fw, layout);
}

// This is the inverse shape rule: {12, 5, 3, 8} with a 2 by 2 block gives {3, 10, 6, 8}. The block
// must not be zero here, because the batch count is divided by it.
std::shared_ptr<BatchToSpaceInst> MakeBatchToSpace(const T4<uint32_t>& in, uint32_t fh, uint32_t fw, uint32_t layout) {
  return MakeBlockInst<BatchToSpaceInst>(in, {in.n / (fh * fw), in.h * fh, in.w * fw, in.c}, fh, fw, layout);
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// Both steps throw instead of reading something wrong: `at` on an index past the end, and the
// reference cast on an instruction that is not a slice fill.
const SliceFillInst& Fill(const InstList& insts, size_t i) { return dynamic_cast<const SliceFillInst&>(*insts.at(i)); }

// The fills' second input and output: two views of one new root named and placed as the output.
void ExpectInPlaceTarget(const InstList& insts, const Inst& inst, const std::string& where) {
  // Each fill writes only part of the output, so it takes the target as its second input and gives
  // it back as its output. The checks make sure that all fills share one target, since separate
  // targets would each hold only a part of the result.
  const Tensor& out = *inst.OutputAt();
  const Tensor* root = nullptr;
  for (const auto& fill : insts) {
    // A failing ASSERT in this helper returns from the helper only; the calling test continues.
    ASSERT_EQ(fill->inputs.size(), 2u) << where;
    EXPECT_EQ(fill->inputs[0], inst.inputs[0]) << where;
    const Tensor& before = *fill->inputs[1];
    const Tensor& after = *fill->OutputAt();
    ASSERT_FALSE(before.IsRoot()) << where;
    ASSERT_EQ(before.parent_tensor, after.parent_tensor) << where;
    // The first fill sets the root, and the later ones are compared with it.
    if (root == nullptr) root = after.parent_tensor.get();
    EXPECT_EQ(after.parent_tensor.get(), root) << where << ": one target for every fill";
  }
  // An empty list never enters the loop and fails here.
  ASSERT_NE(root, nullptr) << where;
  EXPECT_EQ(root->name, out.name) << where;
  // The attributes are a separate object, so a change to the root's feature type or region does
  // not reach the instruction's own output.
  EXPECT_NE(root->attributes, out.attributes) << where;
  EXPECT_EQ(root->GetRealDim(), out.GetRealDim()) << where;
  EXPECT_EQ(root->sram_range, out.sram_range) << where;
  EXPECT_EQ(root->sram_position, out.sram_position) << where;
  EXPECT_EQ(root->GetFeatureType(), kFeatureNormal) << where;
  EXPECT_EQ(root->attributes->located_region, 0) << where;
}

TEST(V31TransformSpaceToBatchTest, FourFillsForATwoByTwoBlock) {
  // (1, 4, 4, 8) into (4, 2, 2, 8): phase (r, s) gathers rows r, r + 2 and columns s, s + 2 into
  // batch slot r x 2 + s. One image fills one slot a phase: the fill steps through its input only,
  // its output batch taken as that one slot with step 1.
  for (const March& m : kMarches) {
    // These are the two layouts that the lowering accepts in these tests; all-W is refused further
    // down.
    for (const uint32_t series : {V31Config::L_2H_16W_8C, V31Config::L_ALL_C}) {
      const std::string where = std::string(m.name) + " series " + std::to_string(series);
      auto inst = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, Layout(m.code, series));
      const InstList insts = V31Config::TransformSpaceToBatch(Config(m.code), inst);
      ASSERT_EQ(Names(insts),
                (std::vector<std::string>{"sb_fill_h0_w0", "sb_fill_h0_w1", "sb_fill_h1_w0", "sb_fill_h1_w1"}))
          << where;
      // The phase number is r x 2 + s, so p / 2 is the row offset and p % 2 the column offset.
      // Phase 3 starts at input row 1 and column 1 and fills batch slot 3.
      for (int32_t p = 0; p < 4; ++p) {
        const SliceFillInst& fill = Fill(insts, static_cast<size_t>(p));
        EXPECT_EQ(fill.begin_, T4<int32_t>(0, p / 2, p % 2, 0)) << where << " " << p;
        // The end stays at the full input for each phase, because the step skips the rest: from
        // row 1 with step 2 and end 4 come rows 1 and 3, the two rows of the output.
        EXPECT_EQ(fill.end_, T4<int32_t>(1, 4, 4, 8)) << where << " " << p;
        EXPECT_EQ(fill.step_, T4<int32_t>(1, 2, 2, 1)) << where << " " << p;
        EXPECT_EQ(fill.output_begin_, T4<int32_t>(p, 0, 0, 0)) << where << " " << p;
        EXPECT_EQ(fill.output_end_, T4<int32_t>(p + 1, 2, 2, 8)) << where << " " << p;
        EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << where << " " << p;
        EXPECT_EQ(fill.work_mode_, series == V31Config::L_ALL_C ? 4 : 6) << where << " " << p;
        // The written region is wider than the one slot that the fill covers. It runs from that
        // slot to the end of the instruction's written batches, so phase 1 reports batches 1 to 3
        // while its output end is 2.
        EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi({p, 0, 0, 0}, {4 - static_cast<uint32_t>(p), 2, 2, 8}))
            << where << " " << p;
        EXPECT_EQ(fill.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << where << " " << p;
        EXPECT_EQ(fill.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << where << " " << p;
      }
      ExpectInPlaceTarget(insts, *inst, where);
    }
  }
}

TEST(V31TransformSpaceToBatchTest, OneFillPerImageAndPhaseForSeveralImages) {
  // (2, 6, 10, 8) into (8, 3, 5, 8): image i, phase p fills batch slot 4 i + p. A fill steps
  // through its input or its output, not both, so each phase moves one image at a time.
  const uint32_t layout = Layout(kMarchV31, V31Config::L_2H_16W_8C);
  auto inst = MakeSpaceToBatch({2, 6, 10, 8}, 2, 2, layout);
  const InstList insts = V31Config::TransformSpaceToBatch(Config(kMarchV31), inst);
  // The phase is the outer order and the image the inner one. The image suffix appears only when a
  // phase is split by image.
  ASSERT_EQ(Names(insts),
            (std::vector<std::string>{"sb_fill_h0_w0_n0", "sb_fill_h0_w0_n1", "sb_fill_h0_w1_n0", "sb_fill_h0_w1_n1",
                                      "sb_fill_h1_w0_n0", "sb_fill_h1_w0_n1", "sb_fill_h1_w1_n0", "sb_fill_h1_w1_n1"}));
  // For k = 5 the phase is 2 and the image 1, so the slot is 4 x 1 + 2 = 6. That fill reads image
  // 1 from row 1 and column 0.
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t p = k / 2;
    const int32_t i = k % 2;
    const int32_t slot = 4 * i + p;
    const SliceFillInst& fill = Fill(insts, static_cast<size_t>(k));
    EXPECT_EQ(fill.begin_, T4<int32_t>(i, p / 2, p % 2, 0)) << fill.name;
    // The batch range ends right after image i. Covering both images in one fill would need an
    // output step of 4 next to the input steps of 2.
    EXPECT_EQ(fill.end_, T4<int32_t>(i + 1, 6, 10, 8)) << fill.name;
    EXPECT_EQ(fill.step_, T4<int32_t>(1, 2, 2, 1)) << fill.name;
    EXPECT_EQ(fill.output_begin_, T4<int32_t>(slot, 0, 0, 0)) << fill.name;
    EXPECT_EQ(fill.output_end_, T4<int32_t>(slot + 1, 3, 5, 8)) << fill.name;
    EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << fill.name;
    // As with a single image, the region runs on to the last written batch: slot 6 reports 8 - 6 =
    // 2 batches.
    EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi({slot, 0, 0, 0}, {8 - static_cast<uint32_t>(slot), 3, 5, 8}))
        << fill.name;
    EXPECT_EQ(fill.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << fill.name;
    EXPECT_EQ(fill.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << fill.name;
  }
  ExpectInPlaceTarget(insts, *inst, "two images");
}

TEST(V31TransformBatchToSpaceTest, OneFillPerImageAndPhaseForSeveralImages) {
  // (12, 5, 3, 8) into (3, 10, 6, 8): output image i, phase p takes batch slot 4 i + p; each
  // fill reads its one slot with step 1 and steps through its output only.
  const uint32_t layout = Layout(kMarchV3S, V31Config::L_ALL_C);
  // Twelve batches with four phases make three images, hence three fills a phase.
  auto inst = MakeBatchToSpace({12, 5, 3, 8}, 2, 2, layout);
  const InstList insts = V31Config::TransformBatchToSpace(Config(kMarchV3S), inst);
  ASSERT_EQ(insts.size(), 12u);
  // For k = 7 the phase is 2 and the image 1. The fill reads slot 4 x 1 + 2 = 6 and writes image 1
  // from row 1 and column 0.
  for (int32_t k = 0; k < 12; ++k) {
    const int32_t p = k / 3;
    const int32_t i = k % 3;
    const SliceFillInst& fill = Fill(insts, static_cast<size_t>(k));
    EXPECT_EQ(fill.name, "sb_fill_h" + std::to_string(p / 2) + "_w" + std::to_string(p % 2) + "_n" + std::to_string(i));
    EXPECT_EQ(fill.begin_, T4<int32_t>(4 * i + p, 0, 0, 0)) << fill.name;
    EXPECT_EQ(fill.end_, T4<int32_t>(4 * i + p + 1, 5, 3, 8)) << fill.name;
    EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << fill.name;
    EXPECT_EQ(fill.output_begin_, T4<int32_t>(i, p / 2, p % 2, 0)) << fill.name;
    // The output end is the full height and width for each phase. From row 1 with step 2 come rows
    // 1, 3, 5, 7 and 9, which matches the five input rows.
    EXPECT_EQ(fill.output_end_, T4<int32_t>(i + 1, 10, 6, 8)) << fill.name;
    EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 2, 2, 1)) << fill.name;
    EXPECT_EQ(fill.work_mode_, 4) << fill.name;
    // The region begins at the phase's first element, so its size shrinks by the same offset: for
    // image 1 and phase 2 it is {2, 9, 6, 8}.
    EXPECT_EQ(fill.GetOutputWrittenRoi(),
              Roi({i, p / 2, p % 2, 0}, {3 - static_cast<uint32_t>(i), 10 - static_cast<uint32_t>(p / 2),
                                         6 - static_cast<uint32_t>(p % 2), 8}))
        << fill.name;
  }
  ExpectInPlaceTarget(insts, *inst, "three images");
}

TEST(V31TransformSpaceToBatchTest, BlocksAndWrittenRegions) {
  const uint32_t layout = Layout(kMarchV31, V31Config::L_2H_16W_8C);
  // A block of one: one fill with unit steps.
  auto one = MakeSpaceToBatch({2, 4, 4, 8}, 1, 1, layout);
  const InstList single = V31Config::TransformSpaceToBatch(Config(kMarchV31), one);
  // There are two images but no split and no image suffix: with a block of one neither side is
  // strided, so one fill can take both.
  ASSERT_EQ(Names(single), (std::vector<std::string>{"sb_fill_h0_w0"}));
  EXPECT_EQ(Fill(single, 0).step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(Fill(single, 0).output_step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(Fill(single, 0).end_, T4<int32_t>(2, 4, 4, 8));

  // Rows 1 of the output's 2 for batches 4 to 7, of which columns 0 to 0 are needed: the input
  // region starts at input batch 1, row 2; the margins are kept, shifted to each phase.
  auto inst = MakeSpaceToBatch({2, 4, 4, 8}, 2, 2, layout);
  // The first box is what is written and the second is the extent that the margins are measured
  // against. The written columns end at 2 and the reference at 1, which leaves an end margin of 1
  // in the width.
  inst->SetOutputWrittenRoi(Roi({4, 1, 0, 0}, {4, 1, 2, 8}), Roi({4, 1, 0, 0}, {4, 1, 1, 8}));
  const InstList insts = V31Config::TransformSpaceToBatch(Config(kMarchV31), inst);
  ASSERT_EQ(insts.size(), 4u);
  // Batch 4 is image 4 / 4 = 1, and output row 1 starts at input row 1 x 2 = 2. Phase 3 adds one
  // row and one column, giving input (1, 3, 1) and output slot 4 + 3 = 7.
  EXPECT_EQ(Fill(insts, 3).begin_, T4<int32_t>(1, 3, 1, 0));
  EXPECT_EQ(Fill(insts, 3).end_, T4<int32_t>(2, 4, 4, 8));
  EXPECT_EQ(Fill(insts, 3).output_begin_, T4<int32_t>(7, 1, 0, 0));
  EXPECT_EQ(Fill(insts, 3).output_end_, T4<int32_t>(8, 2, 2, 8));
  EXPECT_EQ(insts[3]->GetOutputWrittenRoi(), Roi({7, 1, 0, 0}, {1, 1, 2, 8}));
  EXPECT_EQ(insts[3]->written_margin_end, T4<int32_t>(0, 0, 1, 0));

  // Only batches 0 and 1 written: slots 2 and 3 get nothing, so they make no fill.
  auto part = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, layout);
  // The written batches start at a whole block but stop in the middle of one, which is allowed.
  part->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {2, 2, 2, 8}));
  const InstList two = V31Config::TransformSpaceToBatch(Config(kMarchV31), part);
  ASSERT_EQ(Names(two), (std::vector<std::string>{"sb_fill_h0_w0", "sb_fill_h0_w1"}));
  // The region ends with the written batches, at 2, and not at the end of the tensor's four.
  EXPECT_EQ(two[1]->GetOutputWrittenRoi(), Roi({1, 0, 0, 0}, {1, 2, 2, 8}));
}

TEST(V31TransformBatchToSpaceTest, WrittenRegionFromAnOddRowStartsAtRowPhaseOne) {
  // (4, 2, 2, 8) into (1, 4, 4, 8), rows 1 to 3 written: the pieces start at rows 1 and 2 and
  // columns 0 and 1, the first of row phase 1. Each reads the one batch slot of its phase with
  // step 1 and steps through its output only.
  struct Want {
    const char* name;
    T4<int32_t> in_begin;
    T4<int32_t> out_begin;
  };
  // The input slot is row phase x 2 + column phase, and the input row is the output row divided by
  // 2. Output row 1 gives phase 1 and input row 0; output row 2 gives phase 0 and input row 1.
  const Want kWant[] = {{"sb_fill_h1_w0", {2, 0, 0, 0}, {0, 1, 0, 0}},
                        {"sb_fill_h1_w1", {3, 0, 0, 0}, {0, 1, 1, 0}},
                        {"sb_fill_h0_w0", {0, 1, 0, 0}, {0, 2, 0, 0}},
                        {"sb_fill_h0_w1", {1, 1, 0, 0}, {0, 2, 1, 0}}};
  for (const March& m : kMarches) {
    for (const uint32_t series : {V31Config::L_2H_16W_8C, V31Config::L_ALL_C}) {
      const std::string where = std::string(m.name) + " series " + std::to_string(series);
      auto inst = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, Layout(m.code, series));
      // The written box starts at an odd row, so the first piece does not have phase 0.
      // Space-to-batch has no such case in its rows, as each output row there starts a block of
      // input rows.
      inst->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 3, 4, 8}));
      const InstList insts = V31Config::TransformBatchToSpace(Config(m.code), inst);
      ASSERT_EQ(insts.size(), 4u) << where;
      for (size_t i = 0; i < 4; ++i) {
        const Want& w = kWant[i];
        const SliceFillInst& fill = Fill(insts, i);
        EXPECT_EQ(fill.name, w.name) << where;
        EXPECT_EQ(fill.begin_, w.in_begin) << where << " " << w.name;
        // The input end is the full slot. A piece starting at input row 1 therefore reads one row,
        // for output row 2, and one starting at row 0 reads two, for output rows 1 and 3.
        EXPECT_EQ(fill.end_, T4<int32_t>(w.in_begin.n + 1, 2, 2, 8)) << where << " " << w.name;
        EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << where << " " << w.name;
        EXPECT_EQ(fill.output_begin_, w.out_begin) << where << " " << w.name;
        EXPECT_EQ(fill.output_end_, T4<int32_t>(1, 4, 4, 8)) << where << " " << w.name;
        EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 2, 2, 1)) << where << " " << w.name;
        EXPECT_EQ(fill.work_mode_, series == V31Config::L_ALL_C ? 4 : 6) << where << " " << w.name;
        // Each region reaches from its own start to the end of the written box, so the piece at
        // row 1 and column 1 has size {1, 3, 3, 8}.
        EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi(w.out_begin, (T4<int32_t>(1, 4, 4, 8) - w.out_begin).ToUnsigned()))
            << where << " " << w.name;
      }
      ExpectInPlaceTarget(insts, *inst, where);
    }
  }
}

TEST(V31TransformBatchToSpaceTest, BlocksAndWrittenRegions) {
  const uint32_t layout = Layout(kMarchV31, V31Config::L_ALL_C);
  // Again two images share one fill, since a block of one needs no stride.
  auto one = MakeBatchToSpace({2, 4, 4, 8}, 1, 1, layout);
  const InstList single = V31Config::TransformBatchToSpace(Config(kMarchV31), one);
  ASSERT_EQ(Names(single), (std::vector<std::string>{"sb_fill_h0_w0"}));
  EXPECT_EQ(Fill(single, 0).step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(Fill(single, 0).output_step_, T4<int32_t>(1, 1, 1, 1));

  // One row written: the fills of its row phase only.
  auto row = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  // Row 3 has row phase 3 % 2 = 1. A piece for the other row phase would start at row 4, outside
  // the box.
  row->SetOutputWrittenRoi(Roi({0, 3, 0, 0}, {1, 1, 4, 8}));
  EXPECT_EQ(Names(V31Config::TransformBatchToSpace(Config(kMarchV31), row)),
            (std::vector<std::string>{"sb_fill_h1_w0", "sb_fill_h1_w1"}));

  // Margins: each piece keeps the margins of the written region, moved with its start.
  auto margins = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  // The reference covers rows 1 and 2 of the written rows 0 to 3, which leaves a margin of one row
  // at each end.
  margins->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 4, 4, 8}), Roi({0, 1, 0, 0}, {1, 2, 4, 8}));
  const InstList insts = V31Config::TransformBatchToSpace(Config(kMarchV31), margins);
  ASSERT_EQ(insts.size(), 4u);
  // The third fill starts one row lower, so its region is rows 1 to 3. The margins stay at 1 and 1
  // and are not recomputed from the original reference rows.
  EXPECT_EQ(insts[2]->GetOutputWrittenRoi(), Roi({0, 1, 0, 0}, {1, 3, 4, 8}));
  EXPECT_EQ(insts[2]->written_margin_begin, T4<int32_t>(0, 1, 0, 0));
  EXPECT_EQ(insts[2]->written_margin_end, T4<int32_t>(0, 1, 0, 0));
}

TEST(V31TransformSpaceBatchTest, ReachedThroughTheLoweringOfAList) {
  const V31Config& config = Config(kMarchV3E);
  const uint32_t layout = Layout(kMarchV3E, V31Config::L_2H_16W_8C);
  // Both are held as base pointers, so they fit in one instruction list and in the conditional
  // expression below.
  const std::shared_ptr<Inst> s2b = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, layout);
  const std::shared_ptr<Inst> b2s = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  const InstList insts = config.TransformInsts({s2b, b2s});
  // The fills of both instructions come back in list order, four each, and each links to the
  // instruction it was made from.
  ASSERT_EQ(insts.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(insts[i]->GetType(), SLICE_FILL);
    EXPECT_EQ(insts[i]->original_inst, i < 4 ? s2b : b2s);
  }
}

// Both bounds are included, and low must not exceed high. How a seed maps to values depends on the
// standard library, so a failing round is best identified by the shape in its message.
uint32_t Draw(std::mt19937& rng, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

// The range is that of int8, the element type of the tensors made here.
std::vector<int64_t> RandomValues(std::mt19937& rng, size_t count) {
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = std::uniform_int_distribution<int64_t>(-128, 127)(rng);
  return values;
}

// The region's end is exclusive, so a coordinate equal to the end is outside.
bool Contains(const Roi& region, const T4<int32_t>& coord) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (coord.dim(d) < region.coord.dim(d) || coord.dim(d) >= region.OuterEndCoord().dim(d)) return false;
  }
  return true;
}

// The visit goes through n, h, w and c with the channel changing fastest.
template <typename F>
void ForEach(const T4<uint32_t>& dims, F f) {
  for (int32_t n = 0; n < static_cast<int32_t>(dims.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(dims.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(dims.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(dims.c); ++c) f(T4<int32_t>(n, h, w, c));
}

// The space element that batch element `b` (of a batch-side tensor) holds.
T4<int32_t> SpaceCoord(const T4<int32_t>& b, uint32_t fh, uint32_t fw) {
  // The batch index splits into image and phase, and the phase into a row and column offset in the
  // block. With a 2 by 2 block, batch element (6, 1, 0) is image 1, phase 2, and comes from space
  // element (1, 3, 0).
  const int32_t block = static_cast<int32_t>(fh * fw);
  const int32_t p = b.n % block;
  return {b.n / block, b.h * static_cast<int32_t>(fh) + p / static_cast<int32_t>(fw),
          b.w * static_cast<int32_t>(fw) + p % static_cast<int32_t>(fw), b.c};
}

// Every element of `tensor` (with `before` its values before the lowering ran) inside `written`
// is `expected` of it, every other is unchanged; and no byte outside `written` changed.
void ExpectWritten(const testing::SramModel& model, const Tensor& tensor, const std::vector<int64_t>& before,
                   const std::vector<uint8_t>& bytes_before, const Roi& written,
                   const std::function<int64_t(const T4<int32_t>&)>& expected, const std::string& where) {
  // Two checks work together here. Comparing elements shows wrong or missing values, while
  // comparing bytes also shows writes that land in padding or in another tensor.
  const T4<uint32_t> dims = tensor.GetRealDim();
  const std::vector<int64_t> after = model.Read(tensor);
  size_t wrong = 0;
  ForEach(dims, [&](const T4<int32_t>& at) {
    const size_t index = testing::ElementIndex(dims, at);
    const int64_t want = Contains(written, at) ? expected(at) : before[index];
    // The count goes up only on a mismatch, because the second operand is not evaluated otherwise.
    // Three elements at most are reported, but all are counted, so a broadly wrong result does not
    // flood the log.
    if (after[index] != want && ++wrong <= 3) {
      ADD_FAILURE() << where << ": " << tensor.name << " element " << at.ToString(true) << " is " << after[index]
                    << ", not " << want;
    }
  });
  EXPECT_EQ(wrong, 0u) << where;
  const std::vector<uint64_t> changed = model.ChangedSince(bytes_before);
  const std::vector<uint64_t> allowed = model.RegionAddresses(tensor, written);
  // std::includes needs both address lists in ascending order. It accepts a region byte that did
  // not change, as a copied value can equal the old one.
  EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), changed.begin(), changed.end())) << where;
}

TEST(V31TransformSpaceBatchTest, SpaceToBatchThenBatchToSpaceGivesTheInputBack) {
  std::mt19937 rng(142);
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    for (int round = 0; round < 12; ++round) {
      const uint32_t layout = Layout(m.code, round % 2 == 0 ? V31Config::L_2H_16W_8C : V31Config::L_ALL_C);
      const uint32_t fh = Draw(rng, 1, 3);
      const uint32_t fw = Draw(rng, 1, 3);
      // Height and width are drawn as multiples of the block, so the divisions for the batch shape
      // are exact.
      const T4<uint32_t> space(Draw(rng, 1, 2), fh * Draw(rng, 1, 3), fw * Draw(rng, 1, 3), Draw(rng, 1, 12));
      const T4<uint32_t> batch(space.n * fh * fw, space.h / fh, space.w / fw, space.c);
      std::shared_ptr<Tensor> x = testing::MakeSramTensor("x", space, layout);
      std::shared_ptr<Tensor> y = testing::MakeSramTensor("y", batch, layout);
      std::shared_ptr<Tensor> z = testing::MakeSramTensor("z", space, layout);
      auto s2b = std::make_shared<SpaceToBatchInst>("s2b", x, y);
      // The second instruction reads the tensor that the first one writes, so the lists must run
      // in this order.
      auto b2s = std::make_shared<BatchToSpaceInst>("b2s", y, z);
      s2b->block_h_ = b2s->block_h_ = fh;
      s2b->block_w_ = b2s->block_w_ = fw;
      const std::string where = std::string(m.name) + " round " + std::to_string(round) + " block " +
                                std::to_string(fh) + "x" + std::to_string(fw) + " space " + space.ToString(true);

      testing::SramModel model(config, 0xa5);
      for (const auto& t : {x, y, z}) {
        model.Place(*t);
        // The later tensors get random contents too, so stale elements in them are unlikely to
        // pass for copied ones.
        model.Write(*t, RandomValues(rng, t->GetRealDim().reduceMultiply()));
      }
      // The values are kept from before the run, because y and z are overwritten and the checks
      // need both the source and the old contents.
      const std::vector<int64_t> xs = model.Read(*x);
      const std::vector<int64_t> ys = model.Read(*y);
      const std::vector<int64_t> zs = model.Read(*z);

      // No fill steps through both its input and its output: the unit has one repeat for that.
      const T4<int32_t> ones(1, 1, 1, 1);
      // Both lists are made before either runs: the lowering works from the instructions, not from
      // the values in memory.
      const InstList to_batch = V31Config::TransformSpaceToBatch(config, s2b);
      const InstList to_space = V31Config::TransformBatchToSpace(config, b2s);
      for (const InstList* list : {&to_batch, &to_space}) {
        for (const auto& fill : *list) {
          const auto& f = dynamic_cast<const SliceFillInst&>(*fill);
          EXPECT_TRUE(f.step_ == ones || f.output_step_ == ones) << where << " " << f.name;
        }
      }

      std::vector<uint8_t> bytes = model.bytes();
      model.Run(to_batch);
      // The middle tensor is checked on its own, since two errors that cancel each other out would
      // still give the input back.
      ExpectWritten(
          model, *y, ys, bytes, Roi(T4<int32_t>(0, 0, 0, 0), batch),
          [&](const T4<int32_t>& at) { return xs[testing::ElementIndex(space, SpaceCoord(at, fh, fw))]; }, where);

      // The snapshot is taken again so that the bytes written by the first list are not held
      // against the second.
      bytes = model.bytes();
      model.Run(to_space);
      EXPECT_EQ(model.Read(*z), xs) << where;
      // The values were just compared; this call adds that the second list changed no byte outside
      // z.
      ExpectWritten(
          model, *z, zs, bytes, Roi(T4<int32_t>(0, 0, 0, 0), space),
          [&](const T4<int32_t>& at) { return xs[testing::ElementIndex(space, at)]; }, where);
    }
  }
}

TEST(V31TransformSpaceBatchTest, PartlyWrittenOutputsMatchAReferenceLoop) {
  std::mt19937 rng(1420);
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    for (int round = 0; round < 12; ++round) {
      const uint32_t layout = Layout(m.code, round % 2 == 0 ? V31Config::L_2H_16W_8C : V31Config::L_ALL_C);
      const uint32_t fh = Draw(rng, 1, 3);
      const uint32_t fw = Draw(rng, 1, 3);
      const uint32_t block = fh * fw;
      const T4<uint32_t> space(Draw(rng, 1, 3), fh * Draw(rng, 1, 3), fw * Draw(rng, 1, 3), Draw(rng, 1, 12));
      const T4<uint32_t> batch(space.n * block, space.h / fh, space.w / fw, space.c);
      const std::string where = std::string(m.name) + " round " + std::to_string(round) + " block " +
                                std::to_string(fh) + "x" + std::to_string(fw) + " space " + space.ToString(true);

      // Space to batch: the written batches start at a whole block.
      {
        std::shared_ptr<Tensor> x = testing::MakeSramTensor("x", space, layout);
        std::shared_ptr<Tensor> y = testing::MakeSramTensor("y", batch, layout);
        auto s2b = std::make_shared<SpaceToBatchInst>("s2b", x, y);
        s2b->block_h_ = fh;
        s2b->block_w_ = fw;
        Roi written;
        // The start is a multiple of the block: with a block of 4 and three images it is 0, 4 or
        // 8. A start inside a block is refused.
        written.coord.n = static_cast<int32_t>(block * Draw(rng, 0, space.n - 1));
        // The size is free, so the box may end in the middle of a block, and later phases of the
        // last image are then left out.
        written.size.n = Draw(rng, 1, batch.n - static_cast<uint32_t>(written.coord.n));
        for (uint32_t d = 1; d < 4; ++d) {
          // The remaining dimensions may start anywhere, since each output row or column begins at
          // a whole block on the space side.
          written.coord.dim(d) = static_cast<int32_t>(Draw(rng, 0, batch.dim(d) - 1));
          written.size.dim(d) = Draw(rng, 1, batch.dim(d) - static_cast<uint32_t>(written.coord.dim(d)));
        }
        s2b->SetOutputWrittenRoi(written);
        testing::SramModel model(config, 0x33);
        for (const auto& t : {x, y}) {
          model.Place(*t);
          model.Write(*t, RandomValues(rng, t->GetRealDim().reduceMultiply()));
        }
        const std::vector<int64_t> xs = model.Read(*x);
        const std::vector<int64_t> ys = model.Read(*y);
        // The snapshot follows the test's own writes, so what differs later was written by the
        // fills.
        const std::vector<uint8_t> bytes = model.bytes();
        // The static lowering is run directly, without the list step that could add links or keep
        // the instruction.
        model.Run(V31Config::TransformSpaceToBatch(config, s2b));
        ExpectWritten(
            model, *y, ys, bytes, written,
            [&](const T4<int32_t>& at) { return xs[testing::ElementIndex(space, SpaceCoord(at, fh, fw))]; },
            where + " space to batch");
      }
      // Batch to space: any written box.
      {
        std::shared_ptr<Tensor> y = testing::MakeSramTensor("y", batch, layout);
        std::shared_ptr<Tensor> z = testing::MakeSramTensor("z", space, layout);
        auto b2s = std::make_shared<BatchToSpaceInst>("b2s", y, z);
        b2s->block_h_ = fh;
        b2s->block_w_ = fw;
        Roi written;
        // Here the batch dimension needs no special start. A batch of the output is a whole image,
        // and odd rows and columns are handled by the phase.
        for (uint32_t d = 0; d < 4; ++d) {
          written.coord.dim(d) = static_cast<int32_t>(Draw(rng, 0, space.dim(d) - 1));
          written.size.dim(d) = Draw(rng, 1, space.dim(d) - static_cast<uint32_t>(written.coord.dim(d)));
        }
        b2s->SetOutputWrittenRoi(written);
        testing::SramModel model(config, 0x33);
        for (const auto& t : {y, z}) {
          model.Place(*t);
          model.Write(*t, RandomValues(rng, t->GetRealDim().reduceMultiply()));
        }
        const std::vector<int64_t> ys = model.Read(*y);
        const std::vector<int64_t> zs = model.Read(*z);
        const std::vector<uint8_t> bytes = model.bytes();
        model.Run(V31Config::TransformBatchToSpace(config, b2s));
        ExpectWritten(
            model, *z, zs, bytes, written,
            [&](const T4<int32_t>& at) {
              // This is the inverse of SpaceCoord: with a 2 by 2 block, space element (1, 3, 0)
              // has r = 1 and s = 0, so it is read from batch slot 1 x 4 + 1 x 2 + 0 = 6 at row 1
              // and column 0.
              const int32_t r = at.h % static_cast<int32_t>(fh);
              const int32_t s = at.w % static_cast<int32_t>(fw);
              const T4<int32_t> from(at.n * static_cast<int32_t>(block) + r * static_cast<int32_t>(fw) + s,
                                     at.h / static_cast<int32_t>(fh), at.w / static_cast<int32_t>(fw), at.c);
              return ys[testing::ElementIndex(batch, from)];
            },
            where + " batch to space");
      }
    }
  }
}

// Each refusal aborts in a child process, so the cases can follow one another in a single test.
// The messages are regular expressions, which is why the question marks are escaped.
TEST(V31TransformSpaceBatchTest, Refusals) {
  const V31Config& config = Config(kMarchV31);
  const uint32_t layout = Layout(kMarchV31, V31Config::L_2H_16W_8C);
  auto s2b = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, layout);
  auto b2s = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  // Each instruction is well formed and only handed to the wrong lowering, so the type check is
  // what stops it.
  EXPECT_DEATH(V31Config::TransformSpaceToBatch(config, b2s), "internal error: Not SpaceToBatchInst\n");
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, s2b), "internal error: Not BatchToSpaceInst\n");

  // Shape and block are the ones that succeed above, so the layout is the only reason to refuse.
  auto all_w = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, Layout(kMarchV31, V31Config::L_ALL_W));
  EXPECT_DEATH(V31Config::TransformSpaceToBatch(config, all_w),
               "not implemented: .*: not support layout of space_to_batch inst on V31\n");
  auto all_w_back = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, Layout(kMarchV31, V31Config::L_ALL_W));
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, all_w_back),
               "not implemented: .*: not support layout of batch_to_space inst on V31\n");

  auto odd = MakeSpaceToBatch({2, 4, 4, 8}, 2, 2, layout);
  // The written box starts at batch 0, which is aligned. The reference extent starts at batch 1,
  // which is not a multiple of 4, so the alignment rule covers the reference as well.
  odd->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {8, 2, 2, 8}), Roi({1, 0, 0, 0}, {7, 2, 2, 8}));
  EXPECT_DEATH(V31Config::TransformSpaceToBatch(config, odd), "Dimension N not aligned");

  auto negative = MakeSpaceToBatch({1, 4, 4, 8}, 2, 2, layout);
  // A single negative coordinate is enough, here in the width; the batch-to-space case below uses
  // the height.
  negative->SetOutputWrittenRoi(Roi({0, 0, -1, 0}, {4, 2, 2, 8}));
  EXPECT_DEATH(V31Config::TransformSpaceToBatch(config, negative),
               "space_to_batch inst written from negative coord\\?");
  auto negative_back = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  negative_back->SetOutputWrittenRoi(Roi({0, -1, 0, 0}, {1, 4, 4, 8}));
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, negative_back),
               "batch_to_space inst written from negative coord\\?");

  // The input's batches must come in whole blocks; checked before any fill is made.
  auto ragged = MakeBlockInst<BatchToSpaceInst>({6, 2, 2, 8}, {1, 4, 4, 8}, 2, 2, layout);
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, ragged), "V3S n factor illegal, not aligned");
  // A zero height makes the factor 0 x 2 = 0. It must be refused before anything is divided by it,
  // which the shape helper would already do while building the case.
  auto zero = MakeBlockInst<BatchToSpaceInst>({4, 2, 2, 8}, {1, 4, 4, 8}, 0, 2, layout);
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, zero), "V3S n factor illegal, not aligned");
  auto no_dims = MakeBatchToSpace({4, 2, 2, 8}, 2, 2, layout);
  // The mapper is cleared only after construction, so the instruction is complete apart from its
  // input's real dims.
  no_dims->inputs[0]->attributes->real_dim_mapper.clear();
  EXPECT_DEATH(V31Config::TransformBatchToSpace(config, no_dims), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
