// The first generation's reshape lowering: space-to-depth by ROI resizes, the reinterpret casts,
// the refused modes, and row and column doubling by slice fills; the copies run on the SRAM model
// against plain reference loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::kQ7Marches;
using march_test::MakePlacedQ7Feature;
using march_test::RealQ7Config;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Death-test pattern for checks that abort without text of their own: the newline directly after
// the colon and blank means a message with any detail does not match. It cannot tell one such
// check from another, so a case that expects it should break a single condition.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// Builds the reshape under test, always named "r", which some refusal messages repeat. The modes
// lowered here are 0 (space-to-depth), 6 (reinterpret cast to rows), 7 (row doubling) and 8
// (column doubling). The two factors are set for each mode, but the tests vary them only for mode
// 0.
std::shared_ptr<ReshapeInst> MakeReshape(int32_t mode, const std::shared_ptr<Tensor>& in,
                                         const std::shared_ptr<Tensor>& out, uint32_t factor_h = 2,
                                         uint32_t factor_w = 2, const Roi& written = Roi()) {
  auto reshape = MakeReshapeInst("r", in, out);
  reshape->reshape_mode_ = mode;
  reshape->factor_h_ = factor_h;
  reshape->factor_w_ = factor_w;
  // An empty region means "not given": the setter is skipped and the reshape keeps its default
  // written region, which the tests expect to be the whole output.
  if (!written.Empty()) reshape->SetOutputWrittenRoi(written);
  return reshape;
}

// Per-channel shifts 1, 2, 3, ... on a root.
void SetChannelShifts(Tensor& tensor) {
  // Axis 3 is the channel in the n, h, w, c order of the dimensions, so there is one shift per
  // channel.
  tensor.attributes->shift_scale_axes = {3};
  std::vector<int8_t> shifts;
  // A different value per channel shows which channels a detached view took its shifts from. The
  // values have to fit int8_t, which holds for up to 127 channels; the largest tensor given shifts
  // here has 48.
  for (uint32_t c = 0; c < tensor.GetRealDim().c; ++c) shifts.push_back(static_cast<int8_t>(c + 1));
  tensor.SetShifts(shifts);
}

// Gives a root the minimum alignment `alignment` and the aligned extent that follows from it.
void SetAlignment(Tensor& tensor, const T4<uint32_t>& alignment) {
  tensor.attributes->min_sram_layout_alignment = alignment;
  tensor.attributes->min_loadstore_alignment = alignment;
  // The real extent stays as it is and only the aligned one is rounded up: 1x2x40x6 with alignment
  // {1, 1, 16, 8} becomes 1x2x48x8. The DDR extent is then copied from it, so this step has to
  // come first.
  tensor.SetAlignedDim(tensor.GetRealDim().AlignCeil(alignment));
  tensor.attributes->ddr_dim = tensor.GetAlignedDim();
}

// Returns instruction `i` as a `T`, recording a test failure with the index if the type differs.
// The reference points into an object that the list's shared pointer keeps alive, so the list must
// outlive it; a temporary list would leave it dangling.
template <typename T>
const T& As(const InstList& insts, size_t i) {
  const auto* inst = dynamic_cast<const T*>(insts.at(i).get());
  EXPECT_NE(inst, nullptr) << "instruction " << i;
  return *inst;
}

// Every byte that changed since `before` lies in `region` (own coordinates) of `tensor`.
void ExpectChangesOnlyIn(const SramModel& model, const std::vector<uint8_t>& before, const Tensor& tensor,
                         const Roi& region, const std::string& label) {
  // The snapshot `before` has to be taken after the input is written and before the lowered
  // instructions run; otherwise the setup's own writes would count as changes. A set is used
  // because each changed address is looked up in it.
  const std::vector<uint64_t> allowed = model.RegionAddresses(tensor, region);
  const std::set<uint64_t> inside(allowed.begin(), allowed.end());
  // Offending bytes are counted rather than reported one by one, so a wrong stride gives one
  // failure with a number instead of thousands of lines.
  size_t outside = 0;
  for (uint64_t address : model.ChangedSince(before)) outside += inside.count(address) == 0 ? 1 : 0;
  EXPECT_EQ(outside, 0u) << label << ": bytes changed outside the written region";
}

// ---- Space-to-depth ----

TEST(Q7ReshapeSpaceToDepthTest, OneResizePerChannelBlockReadingEveryFactorthRowAndColumn) {
  // Dimensions are in n, h, w, c order. The output has h / factor_h rows, w / factor_w columns and
  // factor_h * factor_w * channel_block channels: 4 rows, 16 columns and 4 channels with factors 2
  // x 2 give 2 rows, 8 columns and 16 channels.
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    T4<uint32_t> out_dims;
    uint32_t factor_h, factor_w;
    // Distance in output channels between the starts of neighbouring blocks: the input channels
    // rounded up to a multiple of 4, so 3 gives 4 and 8 stays 8.
    uint32_t channel_block;  // CB
  };
  const Case kCases[] = {
      {"4 channels, factors 2 x 2", {1, 4, 16, 4}, {1, 2, 8, 16}, 2, 2, 4},
      // The blocks start on whole 4-channel blocks: 0, 4, 8, 12, not 0, 3, 6, 9.
      {"3 channels in a 4-channel block", {1, 4, 8, 3}, {1, 2, 4, 16}, 2, 2, 4},
      {"2 batches of 8 channels, factors 1 x 2", {2, 3, 16, 8}, {2, 3, 8, 16}, 1, 2, 8},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      auto in = MakePlacedQ7Feature(march, "in", c.in_dims, LAYOUT_NHCW_8W4C, 0);
      auto out = MakePlacedQ7Feature(march, "out", c.out_dims, LAYOUT_NHCW_8W4C, 1);
      SetChannelShifts(*in);
      SetChannelShifts(*out);
      // Marking the root as a model output gives the kFeatureNormal check below its point: a
      // detached block must not take over that mark.
      out->SetAsModelOutput();
      const InstList insts = march.TransformReshape(MakeReshape(0, in, out, c.factor_h, c.factor_w));
      ASSERT_EQ(insts.size(), c.factor_h * c.factor_w) << label;
      for (uint32_t k = 0; k < insts.size(); ++k) {
        // The column offset j runs fastest. With factors 2 x 2, k = 2 is block (1, 0); with
        // factors 1 x 2, k = 1 is block (0, 1).
        const uint32_t i = k / c.factor_w, j = k % c.factor_w;
        const std::string block = "in_block_" + std::to_string(i) + "_" + std::to_string(j);
        const auto& resize = As<RoiResizeInst>(insts, k);
        EXPECT_EQ(resize.name, block) << label;
        const Tensor& from = *resize.inputs.at(0);
        const Tensor& to = *resize.outputs.at(0);
        EXPECT_EQ(from.name, "input_of_" + block) << label;
        EXPECT_EQ(to.name, "output_of_" + block) << label;
        EXPECT_TRUE(from.IsRoot() && to.IsRoot()) << label;
        EXPECT_NE(to.attributes, out->attributes) << label << ": the block has attributes of its own";
        EXPECT_EQ(to.GetFeatureType(), kFeatureNormal) << label;
        EXPECT_EQ(from.GetRealDim(), c.in_dims) << label;
        EXPECT_EQ(from.GetAlignedDim(), in->GetAlignedDim()) << label;
        EXPECT_EQ(from.attributes->ddr_dim, in->GetAlignedDim()) << label;
        EXPECT_EQ(from.sram_range, in->sram_range) << label;
        // Each resize reads from the start of the whole input. The offset (i, j) is carried by the
        // ROI coordinate checked below, not by the source position.
        EXPECT_EQ(from.sram_position, in->sram_position) << label;
        // Batches, rows and columns come from the output but channels from the input. With 3 input
        // channels a block is 3 channels wide although the blocks lie 4 apart, so the fourth
        // channel belongs to no block.
        const T4<uint32_t> block_dims(c.out_dims.n, c.out_dims.h, c.out_dims.w, c.in_dims.c);
        EXPECT_EQ(to.GetRealDim(), block_dims) << label;
        // The view keeps the aligned extent of the full output, not of its own few channels, so
        // its row and batch strides stay those of the root. With a 4-channel aligned extent, the
        // next row would land inside the same output row.
        EXPECT_EQ(to.GetAlignedDim(), out->GetAlignedDim()) << label;
        EXPECT_EQ(to.sram_range, out->sram_range) << label;
        EXPECT_EQ(to.sram_position,
                  out->GetSramPositionOfRootCoord(march, {0, 0, 0, static_cast<int32_t>(k * c.channel_block)}))
            << label << " block " << k;
        // The detached blocks take the first shifts of their roots.
        const std::vector<int8_t> first_shifts = {1, 2, 3, 4, 5, 6, 7, 8};
        // The list holds eight shifts, so a case with more than 8 input channels would read past
        // its end.
        const std::vector<int8_t> expected(first_shifts.begin(), first_shifts.begin() + c.in_dims.c);
        EXPECT_EQ(from.GetShifts(), expected) << label;
        EXPECT_EQ(to.GetShifts(), expected) << label;
        // Coordinates and steps are fixed point with 8 fraction bits. Whole offsets and whole
        // factors leave the fraction at zero, so each output sample falls exactly on one input
        // sample and no blending of neighbours is needed.
        EXPECT_EQ(resize.resizing_roi_coord_with_decimal_,
                  (HwPair<int32_t>{static_cast<int32_t>(i) * 256, static_cast<int32_t>(j) * 256}))
            << label;
        // The size is that of the whole input even for blocks with an offset. Block (1, 0) of a
        // 4-row input starts at row 1 and steps by 2, so its two output rows sample rows 1 and 3,
        // which are still inside the input.
        EXPECT_EQ(resize.resizing_roi_size_,
                  (HwPair<int32_t>{static_cast<int32_t>(c.in_dims.h), static_cast<int32_t>(c.in_dims.w)}))
            << label;
        EXPECT_EQ(resize.step_with_decimal_,
                  (HwPair<int32_t>{static_cast<int32_t>(c.factor_h) * 256, static_cast<int32_t>(c.factor_w) * 256}))
            << label;
        EXPECT_EQ(resize.step_decimal_bit_num_, (HwPair<int32_t>{8, 8})) << label;
        EXPECT_EQ(resize.pad_mode_, 1) << label;
        EXPECT_EQ(resize.intermediate_result_type_, 1) << label;
        EXPECT_FALSE(resize.interpolate_with_rounding_) << label;
        EXPECT_EQ(resize.calibrate_step_block_size_, -1) << label;
        // The written region is in the block's own coordinates, so it starts at zero for later
        // blocks too; the shift along the channels is already in the SRAM position.
        EXPECT_EQ(resize.written_roi, Roi({0, 0, 0, 0}, block_dims)) << label;
      }
    }
  }

  // The worked example: block (1, 0) of factors 2 x 2 starts at row 1 (256) with steps of 2
  // (512) and writes the channels from 2 x CB on.
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  auto in = MakePlacedQ7Feature(march, "in", {1, 4, 16, 4}, LAYOUT_NHCW_8W4C, 0);
  auto out = MakePlacedQ7Feature(march, "out", {1, 2, 8, 16}, LAYOUT_NHCW_8W4C, 1);
  SetChannelShifts(*in);
  SetChannelShifts(*out);
  // Factors are left at their defaults of 2 x 2.
  const InstList insts = march.TransformReshape(MakeReshape(0, in, out));
  ASSERT_EQ(insts.size(), 4u);
  // Block (i, j) sits at index i * factor_w + j, here 1 * 2 + 0 = 2.
  const auto& block_1_0 = As<RoiResizeInst>(insts, 2);
  EXPECT_EQ(block_1_0.name, "in_block_1_0");
  EXPECT_EQ(block_1_0.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{256, 0}));
  EXPECT_EQ(block_1_0.step_with_decimal_, (HwPair<int32_t>{512, 512}));
  EXPECT_EQ(block_1_0.outputs.at(0)->sram_position, out->GetSramPositionOfRootCoord(march, {0, 0, 0, 8}));
}

// Runs the lowered resizes on the model and compares each output element with the input sample it
// should hold, or with its earlier content where nothing may be written.
TEST(Q7ReshapeSpaceToDepthTest, TheBlocksHoldEveryFactorthInputSample) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    T4<uint32_t> out_dims;
    uint32_t factor_h, factor_w;
    uint32_t channel_block;
    Roi written = Roi();  // the output's written region, as a C tile of it; empty: all of it
  };
  // The last tile covers output channels 12 to 27 with blocks of 8: channels 4 to 7 of block 1,
  // the whole of block 2 and channels 0 to 3 of block 3. It exercises a cut at the front of a
  // block and one at its end.
  const Case kCases[] = {
      {"4 channels, factors 2 x 2", {1, 4, 16, 4}, {1, 2, 8, 16}, 2, 2, 4},
      {"3 channels in a 4-channel block", {1, 4, 8, 3}, {1, 2, 4, 16}, 2, 2, 4},
      {"2 batches, factors 3 x 2", {2, 6, 16, 8}, {2, 2, 8, 48}, 3, 2, 8},
      // A tile that writes the first block only, and one that starts inside block 1 and ends
      // inside block 3: the other blocks and channels keep what they held.
      {"a C tile of the first block", {1, 4, 16, 4}, {1, 2, 8, 16}, 2, 2, 4, Roi({0, 0, 0, 0}, {1, 2, 8, 4})},
      {"a C tile across three blocks", {2, 6, 16, 8}, {2, 2, 8, 48}, 3, 2, 8, Roi({0, 0, 0, 12}, {2, 2, 8, 16})},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      SramModel model(march, 0x77);
      auto in = testing::MakeSramTensor("in", c.in_dims, LAYOUT_NHCW_8W4C);
      auto out = testing::MakeSramTensor("out", c.out_dims, LAYOUT_NHCW_8W4C);
      // Both roots need their SRAM place before the lowering runs, because the positions of the
      // lowered views are derived from those of the roots.
      model.Place(*in);
      model.Place(*out);
      SetChannelShifts(*in);
      SetChannelShifts(*out);
      const std::vector<int64_t> input = testing::Iota(c.in_dims.reduceMultiply());
      model.Write(*in, input);
      // Reading the output before the run gives the expected value for elements that the reshape
      // has to leave alone.
      const std::vector<int64_t> old_output = model.Read(*out);
      // Taken after the input is written, so that only bytes changed by the lowered instructions
      // differ from it.
      const std::vector<uint8_t> before = model.bytes();
      model.Run(march.TransformReshape(MakeReshape(0, in, out, c.factor_h, c.factor_w, c.written)));
      const Roi written = c.written.Empty() ? Roi({0, 0, 0, 0}, c.out_dims) : c.written;

      const std::vector<int64_t> output = model.Read(*out);
      const T4<uint32_t>& o = c.out_dims;
      for (int32_t n = 0; n < static_cast<int32_t>(o.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(o.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(o.w); ++w) {
            for (int32_t ch = 0; ch < static_cast<int32_t>(o.c); ++ch) {
              // Splits an output channel into its block and the channel inside that block: with
              // blocks of 4, channel 13 is channel 1 of block 3.
              const int32_t block = ch / static_cast<int32_t>(c.channel_block);
              const int32_t k = ch % static_cast<int32_t>(c.channel_block);
              const size_t at = testing::ElementIndex(o, {n, h, w, ch});
              // Comparing the channel range is enough because the tiles listed above span the full
              // batches, rows and columns. A case cut along another axis would need those bounds
              // here as well.
              if (ch < written.coord.c || ch >= written.coord.c + static_cast<int32_t>(written.size.c)) {
                EXPECT_EQ(output[at], old_output[at]) << label << ": a channel outside the tile";
                continue;
              }
              // With 3 input channels and blocks of 4, output channels 3, 7, 11 and 15 have no
              // source and must keep their old content.
              if (k >= static_cast<int32_t>(c.in_dims.c)) {
                EXPECT_EQ(output[at], old_output[at]) << label << ": a channel between blocks";
                continue;
              }
              const int32_t i = block / static_cast<int32_t>(c.factor_w);
              const int32_t j = block % static_cast<int32_t>(c.factor_w);
              // Inverse of the block split. With factors 2 x 2 and blocks of 4, output (0, 1, 2,
              // 13) is block 3, so i = 1 and j = 1, and it reads input (0, 1 * 2 + 1, 2 * 2 + 1,
              // 1) = (0, 3, 5, 1).
              const T4<int32_t> source(n, h * static_cast<int32_t>(c.factor_h) + i,
                                       w * static_cast<int32_t>(c.factor_w) + j, k);
              EXPECT_EQ(output[at], input[testing::ElementIndex(c.in_dims, source)])
                  << label << " at " << n << "," << h << "," << w << "," << ch;
            }
          }
        }
      }
      // The loop above sees just the elements of the output; this also catches stray writes
      // elsewhere in the model's memory, including the input. Channels between blocks lie inside
      // the full written region, so for them the loop is the check that counts.
      ExpectChangesOnlyIn(model, before, *out, written, label);
    }
  }
}

// EXPECT_EXIT runs its statement in a child process, so the abort does not end the test, and the
// message pattern is matched against what the child printed to stderr.
TEST(Q7ReshapeSpaceToDepthDeathTest, RefusedBlocks) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  // Gives each case a fresh pair of tensors, since some cases change the attributes and must not
  // affect the next one.
  const auto make = [&](const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims) {
    auto in = MakePlacedQ7Feature(march, "in", in_dims, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", out_dims, LAYOUT_NHCW_8W4C, 1);
    SetChannelShifts(*in);
    SetChannelShifts(*out);
    return std::make_pair(in, out);
  };
  {
    // A written region wholly in the padding channel between the blocks of 3 channels (CB 4)
    // reaches no block: the reshape would vanish without a copy.
    auto [in, out] = make({1, 4, 8, 3}, {1, 2, 4, 16});
    // The region is channel 3 alone: block 0 holds channels 0 to 2 and block 1 starts at channel
    // 4.
    EXPECT_EXIT(march.TransformReshape(MakeReshape(0, in, out, 2, 2, Roi({0, 0, 0, 3}, {1, 2, 4, 1}))),
                KilledBySignal(SIGABRT), "internal error: calculate roi error");
  }
  {
    auto [in, out] = make({1, 4, 16, 4}, {1, 2, 8, 16});
    // Sixteen columns are already a multiple of 4, so the aligned extent remains 1x4x16x4. It is
    // the declared column alignment of 4 that is refused, not a changed extent.
    SetAlignment(*in, {1, 1, 4, 4});
    EXPECT_EXIT(march.TransformReshape(MakeReshape(0, in, out)), KilledBySignal(SIGABRT),
                "internal error: Tensor in's alignment dim is not correct\\.");
  }
  {
    auto [in, out] = make({1, 4, 16, 4}, {1, 2, 8, 16});
    // The blocks are cut along the channels and take per-channel shifts, so an axis list that also
    // names the columns (axis 2) is refused.
    in->attributes->shift_scale_axes = {2, 3};
    EXPECT_EXIT(march.TransformReshape(MakeReshape(0, in, out)), KilledBySignal(SIGABRT),
                "internal error: Wrong feature shift direction");
  }
  {
    // No blocks at all would drop the reshape without a copy.
    auto [in, out] = make({1, 4, 16, 4}, {1, 2, 8, 16});
    EXPECT_EXIT(march.TransformReshape(MakeReshape(0, in, out, 0, 2)), KilledBySignal(SIGABRT), kEmptyInternalError);
  }
}

// ---- Reinterpret casts and refused modes ----

TEST(Q7ReshapeReinterpretCastTest, DdrLayersAreKept) {
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    // Mode 9 is accepted only as a DDR layer and aborts otherwise, while mode 6 also has an
    // on-chip lowering into moves; with the flag set, both take the same path.
    for (const int32_t mode : {6, 9}) {
      auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 3}, LAYOUT_NCHW_32W, 0);
      auto out = MakePlacedQ7Feature(march, "out", {1, 12, 32, 1}, LAYOUT_NCHW_32W, 1);
      auto reshape = MakeReshape(mode, in, out);
      reshape->is_ddr_layer_ = true;
      const InstList kept = march.TransformReshape(reshape);
      ASSERT_EQ(kept.size(), 1u) << name << " mode " << mode;
      // Compares pointers: the very same instruction object comes back, not a copy of it.
      EXPECT_EQ(kept[0], reshape) << name << " mode " << mode;
      // The general entry point must leave such a reshape in place too, not just the direct call.
      EXPECT_EQ(march.TransformInsts({reshape}), (InstList{reshape})) << name << " mode " << mode;
    }
  }
}

TEST(Q7ReshapeReinterpretCastTest, OneMoveOfAnEightColumnFourChannelViewPerOutputRow) {
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 3}, LAYOUT_NCHW_32W, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 12, 32, 1}, LAYOUT_NCHW_32W, 1);
    const InstList moves = march.TransformReshape(MakeReshape(6, in, out));
    // One move per output row: 4 input rows times 3 channels.
    ASSERT_EQ(moves.size(), 12u) << name;
    for (uint32_t h = 0; h < 12; ++h) {
      const std::string label = std::string(name) + " row " + std::to_string(h);
      const auto& move = As<MoveTensorInst>(moves, h);
      // The name gives the region cut from the root, one row of 32 columns and one channel in the
      // root's terms, although the view itself is described as 8 columns by 4 channels.
      const std::string source_name = "in_1x1x32x1@[0," + std::to_string(h % 4) + ",0," + std::to_string(h / 4) + "]";
      EXPECT_EQ(move.name, "move_" + source_name) << label;
      const Tensor& from = *move.inputs.at(0);
      const Tensor& to = *move.outputs.at(0);
      EXPECT_EQ(from.name, source_name) << label;
      EXPECT_EQ(to.name, "out_1x1x32x1@[0," + std::to_string(h) + ",0,0]") << label;
      // Source and destination are relabelled in the same way, so the move copies the elements in
      // their stored order and no rearranging takes place.
      for (const Tensor* view : {&from, &to}) {
        EXPECT_TRUE(view->IsRoot()) << label;
        const TensorAttributes& a = *view->attributes;
        EXPECT_EQ(a.layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label;
        EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << label;
        for (const T4<uint32_t>& alignment :
             {a.min_sram_layout_alignment, a.min_loadstore_alignment, a.inplace_alignment, a.stage_dim_a}) {
          EXPECT_EQ(alignment, T4<uint32_t>(1, 1, 8, 4)) << label;
        }
        EXPECT_EQ(a.real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3})) << label;
        // Eight columns by four channels hold the same 32 elements as one 32-column run, which is
        // why the input width has to be a multiple of 32.
        EXPECT_EQ(view->GetRealDim(), T4<uint32_t>(1, 1, 8, 4)) << label;
        EXPECT_EQ(view->GetAlignedDim(), T4<uint32_t>(1, 1, 8, 4)) << label;
        EXPECT_EQ(a.ddr_dim, T4<uint32_t>(1, 1, 8, 4)) << label;
      }
      EXPECT_EQ(from.sram_range, in->sram_range) << label;
      EXPECT_EQ(to.sram_range, out->sram_range) << label;
      EXPECT_EQ(from.sram_position,
                in->GetSramPositionOfRootCoord(march, {0, static_cast<int32_t>(h % 4), 0, static_cast<int32_t>(h / 4)}))
          << label;
      EXPECT_EQ(to.sram_position, out->GetSramPositionOfRootCoord(march, {0, static_cast<int32_t>(h), 0, 0})) << label;
      // Relative to the view, so it starts at zero for each row.
      EXPECT_EQ(move.written_roi, Roi({0, 0, 0, 0}, {1, 1, 8, 4})) << label;
    }
    // The worked example: output row 5 is row 1 of channel 1.
    EXPECT_EQ(moves[5]->inputs.at(0)->sram_position, in->GetSramPositionOfRootCoord(march, {0, 1, 0, 1})) << name;
  }
}

// out(n, h, w) = in(n, h mod H, w, h / H) over the written rows; nothing else changes.
TEST(Q7ReshapeReinterpretCastTest, OutputRowsAreTheInputChannelsRowAfterRow) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    Roi written;  // empty: the whole output
  };
  // The third case has 8 output rows per batch. Its rows 3 to 7 begin with the last row of channel
  // 0 and go on through channel 1, so the tile crosses the seam between two channels. It starts at
  // column 32, a boundary between 32-column runs.
  const Case kCases[] = {
      {"H 4, C 3", {1, 4, 32, 3}, Roi()},
      {"2 batches of 64 columns", {2, 3, 64, 4}, Roi()},
      {"rows 3 to 7 of batch 1 from column 32", {2, 4, 96, 2}, Roi({1, 3, 32, 0}, {1, 5, 64, 1})},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      const T4<uint32_t>& i = c.in_dims;
      // The channels are stacked as rows: 2x3x64x4 becomes 2x12x64x1.
      const T4<uint32_t> out_dims(i.n, i.h * i.c, i.w, 1);
      SramModel model(march, 0x77);
      auto in = testing::MakeSramTensor("in", i, LAYOUT_NCHW_32W);
      auto out = testing::MakeSramTensor("out", out_dims, LAYOUT_NCHW_32W);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> input = testing::Iota(i.reduceMultiply());
      model.Write(*in, input);
      const std::vector<int64_t> old_output = model.Read(*out);
      const std::vector<uint8_t> before = model.bytes();
      auto reshape = MakeReshape(6, in, out, 2, 2, c.written);
      // Read back from the reshape rather than taken from the case, so that an empty region turns
      // into the default one before it is compared.
      const Roi written = reshape->GetOutputWrittenRoi();
      model.Run(march.TransformReshape(reshape));

      const std::vector<int64_t> output = model.Read(*out);
      for (int32_t n = 0; n < static_cast<int32_t>(out_dims.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(out_dims.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(out_dims.w); ++w) {
            const size_t at = testing::ElementIndex(out_dims, {n, h, w, 0});
            // A one-element region lies inside the written one exactly when intersecting the two
            // gives it back unchanged.
            const bool inside = written.Intersect(Roi({n, h, w, 0}, {1, 1, 1, 1})) == Roi({n, h, w, 0}, {1, 1, 1, 1});
            // Rows of one input channel. With 3 of them, output row 7 is row 7 mod 3 = 1 of
            // channel 7 / 3 = 2.
            const int32_t in_h = static_cast<int32_t>(i.h);
            const int64_t expected =
                inside ? input[testing::ElementIndex(i, {n, h % in_h, w, h / in_h})] : old_output[at];
            EXPECT_EQ(output[at], expected) << label << " at " << n << "," << h << "," << w;
          }
        }
      }
      ExpectChangesOnlyIn(model, before, *out, written, label);
    }
  }
}

// Each case changes one thing about a reshape that would otherwise lower: the width, the input's
// layout or the output's channel count.
TEST(Q7ReshapeReinterpretCastDeathTest, RefusedRows) {
  const Q7Q7AConfig& march = RealQ7Config("Q7A");
  {
    // 48 columns are not whole 32-column runs.
    auto in = MakePlacedQ7Feature(march, "in", {1, 4, 48, 3}, LAYOUT_NCHW_32W, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 12, 48, 1}, LAYOUT_NCHW_32W, 1);
    EXPECT_EXIT(march.TransformReshape(MakeReshape(6, in, out)), KilledBySignal(SIGABRT),
                "internal error: NCHW_32W layout w must 32-aligned");
  }
  {
    // The width of 32 would pass here. The input's layout is what gets refused, and it is reported
    // with the same message as a bad width.
    auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 3}, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 12, 32, 1}, LAYOUT_NCHW_32W, 1);
    EXPECT_EXIT(march.TransformReshape(MakeReshape(6, in, out)), KilledBySignal(SIGABRT),
                "internal error: NCHW_32W layout w must 32-aligned");
  }
  {
    // Two output channels.
    auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 3}, LAYOUT_NCHW_32W, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 12, 32, 2}, LAYOUT_NCHW_32W, 1);
    EXPECT_EXIT(march.TransformReshape(MakeReshape(6, in, out)), KilledBySignal(SIGABRT), kEmptyInternalError);
  }
}

TEST(Q7ReshapeDeathTest, ModesTheFirstGenerationCannotLower) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 4}, LAYOUT_NHCW_8W4C, 0);
  auto out = MakePlacedQ7Feature(march, "out", {1, 4, 32, 4}, LAYOUT_NHCW_8W4C, 1);
  // The tensors can be shared by the modes because each abort happens in a child process and
  // leaves the parent's objects untouched.
  for (const int32_t mode : {1, 4, 5, 10, 11, 12}) {
    EXPECT_EXIT(march.TransformReshape(MakeReshape(mode, in, out)), KilledBySignal(SIGABRT),
                "not implemented: .*: reshape mode\n")
        << "mode " << mode;
  }
  // Without the DDR flag, mode 9 has no lowering in this generation; the test of kept DDR layers
  // above shows the case that is accepted.
  EXPECT_EXIT(march.TransformReshape(MakeReshape(9, in, out)), KilledBySignal(SIGABRT),
              "not implemented: .*: reshape with mode NHWC_REINTERPRET_CAST is not ddr layer");
}

TEST(Q7ReshapeDeathTest, TheEntryChecks) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  auto in = MakePlacedQ7Feature(march, "in", {1, 4, 32, 4}, LAYOUT_NHCW_8W4C, 0);
  // Eight output rows for four input rows fit mode 7, so the refusals below come from the
  // instruction's kind and its operand counts, not from the shapes.
  auto out = MakePlacedQ7Feature(march, "out", {1, 8, 32, 4}, LAYOUT_NHCW_8W4C, 1);
  // A move instead of a reshape: the entry point takes a general instruction and checks its type
  // itself.
  EXPECT_EXIT(march.TransformReshape(MakeMoveTensorInst("m", in, out)), KilledBySignal(SIGABRT), kEmptyInternalError);
  auto two_inputs = MakeReshape(7, in, out);
  two_inputs->inputs.push_back(in);
  EXPECT_EXIT(march.TransformReshape(two_inputs), KilledBySignal(SIGABRT), kEmptyInternalError);
  // Extra outputs are reported by instruction name and count, while an extra input gives the
  // message without text.
  auto two_outputs = MakeReshape(7, in, out);
  two_outputs->outputs.push_back(out);
  EXPECT_EXIT(march.TransformReshape(two_outputs), KilledBySignal(SIGABRT), "internal error: inst r has 2 outputs");
}

// ---- Row doubling ----

TEST(Q7ReshapeDoubleHTest, TwoFillsPerBatchIntoTheFirstAndTheSecondRowOfEachPair) {
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    auto in = MakePlacedQ7Feature(march, "in", {2, 3, 16, 8}, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", {2, 6, 16, 8}, LAYOUT_NHCW_8W4C, 1);
    out->SetAsModelOutput();
    const InstList fills = march.TransformReshape(MakeReshape(7, in, out));
    // Two batches with two fills each.
    ASSERT_EQ(fills.size(), 4u) << name;
    // Distance in bytes between neighbouring output rows, used below to place the second view.
    const uint32_t out_h_step = out->GetSramByteSteps(march).h;
    for (uint32_t k = 0; k < 4; ++k) {
      // Fills come in pairs per batch: k = 0 and 1 belong to batch 0, k = 2 and 3 to batch 1; an
      // even k is the first row of each pair.
      const int32_t n = static_cast<int32_t>(k / 2);
      const std::string label = std::string(name) + " fill " + std::to_string(k);
      const auto& fill = As<SliceFillInst>(fills, k);
      // The names count rows from one: the "odd" fill writes output rows 0, 2 and 4, the "even"
      // one rows 1, 3 and 5. The strings are compared letter for letter.
      EXPECT_EQ(fill.name, k % 2 == 0 ? "fetch_to_out_odd_rows" : "fetch_to_out_to_even_rows") << label;
      EXPECT_EQ(fill.work_mode_, 3) << label;
      const Tensor& x = *fill.inputs.at(0);
      const Tensor& y = *fill.outputs.at(0);
      const T4<uint32_t> piece(1, 3, 16, 8);
      EXPECT_EQ(x.name, "Sub_in1x3x16x8@[" + std::to_string(n) + ",0,0,0]") << label;
      EXPECT_TRUE(x.IsRoot() && y.IsRoot()) << label;
      EXPECT_EQ(x.GetRealDim(), piece) << label;
      EXPECT_EQ(x.GetAlignedDim(), in->GetAlignedDim()) << label;
      EXPECT_EQ(x.attributes->ddr_dim, in->GetAlignedDim()) << label;
      EXPECT_EQ(x.sram_range, in->sram_range) << label;
      EXPECT_EQ(x.sram_position, in->GetSramPositionOfRootCoord(march, {n, 0, 0, 0})) << label;
      EXPECT_EQ(y.name, "Sub_out") << label;
      EXPECT_EQ(y.GetFeatureType(), kFeatureNormal) << label;
      EXPECT_EQ(y.GetRealDim(), piece) << label;
      // An output row takes 16 columns by 8 channels. The aligned channel count of 16 doubles the
      // view's row stride, so view row h lands on output row 2h, or on 2h + 1 when the view starts
      // one row later.
      EXPECT_EQ(y.GetAlignedDim(), T4<uint32_t>(1, 3, 16, 16)) << label << ": one view row spans a pair of rows";
      EXPECT_EQ(y.attributes->ddr_dim, T4<uint32_t>(1, 3, 16, 16)) << label;
      EXPECT_EQ(y.sram_range, out->sram_range) << label;
      const SramPosition first_row = out->GetSramPositionOfRootCoord(march, {n, 0, 0, 0});
      // The second fill's view starts exactly one output row later.
      EXPECT_EQ(y.sram_position,
                k % 2 == 0 ? first_row : first_row.Advance(&march, static_cast<int32_t>(out_h_step), out->sram_range))
          << label;
      EXPECT_EQ(fill.begin_, T4<int32_t>(0, 0, 0, 0)) << label;
      EXPECT_EQ(fill.end_, T4<int32_t>(1, 3, 16, 8)) << label;
      // Begin and step are plain on both sides. The row skipping comes from the output view's
      // aligned extent and start alone, so changing either of them breaks the doubling without any
      // change in these fields.
      EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << label;
      EXPECT_EQ(fill.output_begin_, T4<int32_t>(0, 0, 0, 0)) << label;
      EXPECT_EQ(fill.output_end_, T4<int32_t>(1, 3, 16, 8)) << label;
      EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << label;
      EXPECT_EQ(fill.written_roi, Roi({0, 0, 0, 0}, piece)) << label;
    }
  }
}

// Output rows 2h and 2h + 1 equal input row h inside the written region; nothing else changes.
TEST(Q7ReshapeDoubleHTest, EveryInputRowLandsInTwoNeighbouringOutputRows) {
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    Roi written;
  };
  // Thirteen columns and 7 channels are not multiples of 8 and 4, which exercises partly filled
  // blocks. The third case writes output rows 2 to 5, the doubles of input rows 1 and 2, with
  // columns 8 to 23 and channels 4 to 7.
  const Case kCases[] = {
      {"a batch of 2", {2, 3, 16, 8}, Roi()},
      {"7 channels, 13 columns", {1, 2, 13, 7}, Roi()},
      {"rows 2 to 5 of batch 1 from column 8, channels 4 to 7", {2, 4, 24, 8}, Roi({1, 2, 8, 4}, {1, 4, 16, 4})},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      const T4<uint32_t>& i = c.in_dims;
      const T4<uint32_t> out_dims(i.n, 2 * i.h, i.w, i.c);
      SramModel model(march, 0x77);
      auto in = testing::MakeSramTensor("in", i, LAYOUT_NHCW_8W4C);
      auto out = testing::MakeSramTensor("out", out_dims, LAYOUT_NHCW_8W4C);
      model.Place(*in);
      model.Place(*out);
      const std::vector<int64_t> input = testing::Iota(i.reduceMultiply());
      model.Write(*in, input);
      const std::vector<int64_t> old_output = model.Read(*out);
      const std::vector<uint8_t> before = model.bytes();
      auto reshape = MakeReshape(7, in, out, 2, 2, c.written);
      const Roi written = reshape->GetOutputWrittenRoi();
      model.Run(march.TransformReshape(reshape));

      const std::vector<int64_t> output = model.Read(*out);
      for (int32_t n = 0; n < static_cast<int32_t>(out_dims.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(out_dims.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(out_dims.w); ++w) {
            for (int32_t ch = 0; ch < static_cast<int32_t>(out_dims.c); ++ch) {
              const Roi one({n, h, w, ch}, {1, 1, 1, 1});
              const size_t at = testing::ElementIndex(out_dims, {n, h, w, ch});
              // Integer division maps both rows of a pair to one source: output rows 4 and 5 read
              // input row 2.
              const int64_t expected =
                  written.Intersect(one) == one ? input[testing::ElementIndex(i, {n, h / 2, w, ch})] : old_output[at];
              EXPECT_EQ(output[at], expected) << label << " at " << n << "," << h << "," << w << "," << ch;
            }
          }
        }
      }
      ExpectChangesOnlyIn(model, before, *out, written, label);
    }
  }
}

// ---- Column doubling ----

TEST(Q7ReshapeDoubleWTest, FillsPerRowStepThenOneInterleavingReorderPerBatch) {
  // Per batch, pairs of fills first copy the input's 8 x 4 blocks twice, side by side, and one
  // reorder then interleaves the two copies into doubled columns. The cases fix how many rows a
  // pair of fills can take at once.
  struct Case {
    const char* name;
    T4<uint32_t> in_dims;
    T4<uint32_t> out_alignment;
    // Rows copied by one pair of fills: the full height when input and output have the same
    // channel alignment, otherwise one. In the first case 6 channels round up to 8 under either
    // alignment, so it is the declared alignment that decides, not the extent.
    uint32_t rows_per_step;  // R
    // Blocks of 8 columns and 4 channels in one step: R times the column blocks times the channel
    // blocks. 1x2x20x6 gives 1 * 3 * 2 = 6, and 1x3x16x8 gives 3 * 2 * 2 = 12.
    uint32_t blocks;         // B
    // The rows are the blocks of a whole batch, B times the number of steps (6 * 2 = 12 in the
    // first case). The width of 16 holds both copies of a block.
    T4<uint32_t> reorder_dims;
  };
  const Case kCases[] = {
      // Channel alignments 4 and 8: one row per step, 3 x 2 blocks of 8 columns and 4 channels.
      {"channel alignments differ", {1, 2, 20, 6}, {1, 1, 16, 8}, 1, 6, {1, 12, 16, 4}},
      {"equal channel alignments", {1, 3, 16, 8}, {1, 1, 16, 4}, 3, 12, {1, 12, 16, 4}},
      {"two batches", {2, 2, 16, 4}, {1, 1, 16, 4}, 2, 4, {1, 4, 16, 4}},
  };
  for (const char* name : kQ7Marches) {
    const Q7Q7AConfig& march = RealQ7Config(name);
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      const T4<uint32_t>& i = c.in_dims;
      const T4<uint32_t> out_dims(i.n, i.h, 2 * i.w, i.c);
      auto in = MakePlacedQ7Feature(march, "in", i, LAYOUT_NHCW_8W4C, 0);
      auto out = MakePlacedQ7Feature(march, "out", out_dims, LAYOUT_NHCW_8W4C, 1);
      // The output's aligned width has to be twice the input's. Twenty input columns align to 24,
      // and 40 output columns reach 48 only with a column alignment of 16; with 8 they would stay
      // at 40 and the lowering would abort.
      SetAlignment(*out, c.out_alignment);
      auto model_inst = MakeReshapeInst("model_r", in, out);
      auto reshape = MakeReshape(8, in, out);
      // The reshape itself stems from another instruction here. The lowered instructions must link
      // to that one and not to the intermediate reshape, which the last loop of this test checks.
      reshape->SetOriginalInst(model_inst.get());
      const InstList insts = march.TransformReshape(reshape);
      const uint32_t steps = i.h / c.rows_per_step;
      // Two fills per step and one reorder per batch: 1 * (2 * 2 + 1) = 5 for the first case, 2 *
      // (2 * 1 + 1) = 6 for the last.
      ASSERT_EQ(insts.size(), i.n * (2 * steps + 1)) << label;
      // The input's text carries its full batch count while the output's text below describes a
      // single batch, so the two differ when there is more than one.
      const std::string in_text =
          std::to_string(i.n) + "x" + std::to_string(i.h) + "x" + std::to_string(i.w) + "x" + std::to_string(i.c);
      const std::string out_text =
          "1x" + std::to_string(i.h) + "x" + std::to_string(2 * i.w) + "x" + std::to_string(i.c);
      // Runs through the list across fills and reorders alike, so the loops also fix the order: a
      // batch is finished before the next one starts.
      size_t k = 0;
      for (int32_t n = 0; n < static_cast<int32_t>(i.n); ++n) {
        const std::string batch = "@[" + std::to_string(n) + ",0,0,0]";
        for (uint32_t s = 0; s < steps; ++s) {
          const int32_t h = static_cast<int32_t>(s * c.rows_per_step);
          // Start of this step's rows in the output; both fills of the pair are placed relative to
          // it.
          const SramPosition p = out->GetSramPositionOfRootCoord(march, {n, h, 0, 0});
          for (uint32_t half = 0; half < 2; ++half, ++k) {
            const std::string at = label + " instruction " + std::to_string(k);
            const auto& fill = As<SliceFillInst>(insts, k);
            EXPECT_EQ(fill.name, half == 0 ? "fetch_to_out_odd_cols" : "fetch_to_out_even_cols") << at;
            EXPECT_EQ(fill.work_mode_, 3) << at;
            const Tensor& x = *fill.inputs.at(0);
            const Tensor& y = *fill.outputs.at(0);
            const T4<uint32_t> blk(1, c.blocks, 8, 4);
            // The input region's text names every step's source.
            EXPECT_EQ(x.name, "Sub_in" + in_text + "@[0,0,0,0]") << at;
            EXPECT_EQ(x.GetRealDim(), blk) << at;
            EXPECT_EQ(x.GetAlignedDim(), blk) << at;
            EXPECT_EQ(x.sram_range, in->sram_range) << at;
            EXPECT_EQ(x.sram_position, in->GetSramPositionOfRootCoord(march, {n, h, 0, 0})) << at;
            EXPECT_EQ(y.name, std::string(half == 0 ? "Sub_odd_out" : "Sub_even_out") + out_text + batch) << at;
            EXPECT_EQ(y.GetRealDim(), blk) << at;
            // Eight real columns in an aligned width of 16 leave a gap of the same size after each
            // block. The first fill leaves these gaps free and the second, shifted view writes
            // into them.
            EXPECT_EQ(y.GetAlignedDim(), T4<uint32_t>(1, c.blocks, 16, 4)) << at;
            EXPECT_EQ(y.sram_range, out->sram_range) << at;
            // The second copy starts one SRAM row after the first.
            EXPECT_EQ(y.sram_position, half == 0 ? p : p.Advance(&march, 1, out->sram_range)) << at;
            EXPECT_EQ(fill.end_, T4<int32_t>(1, static_cast<int32_t>(c.blocks), 8, 4)) << at;
            EXPECT_EQ(fill.output_end_, T4<int32_t>(1, static_cast<int32_t>(c.blocks), 8, 4)) << at;
            EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << at;
            EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 1, 1, 1)) << at;
          }
        }
        const std::string at = label + " reorder of batch " + std::to_string(n);
        // The reorder comes after the batch's fills because it reads what they wrote into the
        // output.
        const auto& reorder = As<ReorderInst>(insts, k++);
        EXPECT_EQ(reorder.name, "reorder_to_interleave_w_out") << at;
        const Tensor& from = *reorder.inputs.at(0);
        const Tensor& to = *reorder.outputs.at(0);
        EXPECT_EQ(from.name, "Input_of_interleaved_out") << at;
        EXPECT_EQ(to.name, "Output_of_interleaved_out") << at;
        // The two views differ in layout alone: reading the block pairs under the S2D layout and
        // writing them under the plain one is what interleaves the columns.
        EXPECT_EQ(from.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C_S2D)) << at;
        EXPECT_EQ(to.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << at;
        // The layout is stored in the attributes, so sharing them would give both views the same
        // layout and leave the reorder without effect.
        EXPECT_NE(from.attributes, to.attributes) << at;
        EXPECT_EQ(out->GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << at << ": the output keeps its layout";
        for (const Tensor* view : {&from, &to}) {
          EXPECT_TRUE(view->attributes->stage_flags[kLayoutDetermined]) << at;
          EXPECT_EQ(view->GetRealDim(), c.reorder_dims) << at;
          EXPECT_EQ(view->GetAlignedDim(), c.reorder_dims) << at;
          EXPECT_EQ(view->attributes->ddr_dim, c.reorder_dims) << at;
          EXPECT_EQ(view->sram_range, out->sram_range) << at;
          // Source and destination start at the same place, so the reorder works in place on the
          // output's memory and needs no extra room.
          EXPECT_EQ(view->sram_position, out->GetSramPositionOfRootCoord(march, {n, 0, 0, 0})) << at;
        }
      }
      // Every instruction, those of the first batch included, writes its whole output and links
      // to the model's reshape.
      for (const std::shared_ptr<Inst>& inst : insts) {
        EXPECT_EQ(inst->written_roi, Roi({0, 0, 0, 0}, inst->OutputAt()->GetRealDim())) << label << " " << inst->name;
        EXPECT_EQ(inst->original_inst, model_inst) << label << " " << inst->name;
      }
    }
  }
}

TEST(Q7ReshapeDoublingDeathTest, RefusedDoublings) {
  const Q7Q7AConfig& march = RealQ7Config("Q7 ");
  {
    // 40 output columns aligned to 8 are not twice 20 input columns aligned to 8.
    auto in = MakePlacedQ7Feature(march, "in", {1, 2, 20, 4}, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 2, 40, 4}, LAYOUT_NHCW_8W4C, 1);
    // The aligned widths are 40 for the output and 24 for the input, and 40 is not 2 * 24.
    EXPECT_EXIT(march.TransformReshape(MakeReshape(8, in, out)), KilledBySignal(SIGABRT), kEmptyInternalError);
  }
  // In mode 8 these extents do not fit a column doubling either, yet the layout message is
  // expected, so the layout check has to come before the check of the widths.
  for (const int32_t mode : {7, 8}) {
    auto in = MakePlacedQ7Feature(march, "in", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C, 0);
    auto out = MakePlacedQ7Feature(march, "out", {1, 4, 16, 4}, LAYOUT_NHWC_32C, 1);
    EXPECT_EXIT(march.TransformReshape(MakeReshape(mode, in, out)), KilledBySignal(SIGABRT),
                "internal error: r: Unsupported input and output layout")
        << "mode " << mode;
    // With the tensors swapped the foreign layout is on the input side, so each side's layout is
    // checked.
    EXPECT_EXIT(march.TransformReshape(MakeReshape(mode, out, in)), KilledBySignal(SIGABRT),
                "internal error: r: Unsupported input and output layout")
        << "mode " << mode;
  }
}

// Goes through TransformInsts instead of the direct call, since the fields checked here are
// expected on what that entry point returns.
TEST(Q7ReshapeTest, TransformInstsStampsTheLoweredInstructions) {
  const Q7Q7AConfig& march = RealQ7Config("Q7A");
  auto in = MakePlacedQ7Feature(march, "in", {2, 3, 16, 8}, LAYOUT_NHCW_8W4C, 0);
  auto out = MakePlacedQ7Feature(march, "out", {2, 6, 16, 8}, LAYOUT_NHCW_8W4C, 1);
  auto reshape = MakeReshape(7, in, out);
  // These values are set on the reshape alone; finding them on the fills shows that they were
  // carried over during lowering.
  reshape->core_id = 1;
  reshape->pe_number = 1;
  reshape->segment_id = 3;
  reshape->layer_group_id = 2;
  const InstList result = march.TransformInsts({reshape});
  ASSERT_EQ(result.size(), 4u);
  for (const std::shared_ptr<Inst>& inst : result) {
    EXPECT_EQ(inst->GetType(), SLICE_FILL);
    // No original was set on this reshape, so the fills link to the reshape itself, unlike in the
    // column doubling test, where they link to the instruction it came from.
    EXPECT_EQ(inst->original_inst, reshape);
    EXPECT_EQ(inst->core_id, 1);
    EXPECT_EQ(inst->pe_number, 1);
    EXPECT_EQ(inst->segment_id, 3);
    EXPECT_EQ(inst->layer_group_id, 2);
  }
}

}  // namespace
}  // namespace qxdk
