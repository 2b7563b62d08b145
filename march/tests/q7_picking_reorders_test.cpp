// The first generation's picking reorders (NHWC_32C to NHCW_8W4C, NCHW_8C to NCHW_8W): the picks
// and their views, the refusals, and the picks run on the SRAM model against a plain copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Checks that a reorder between two SRAM layouts becomes a list of resize instructions, or picks,
// each copying one small channel group by stepping over the columns of a view. Reorder places both
// tensors on an SramModel, the march lowers the instruction, and Pick and ExpectViews inspect the
// result. Expected positions are computed from the placed tensors, so placement comes before
// lowering wherever positions are compared. The last test runs the picks on the model and compares
// the output with ReferenceReorder. Refusal cases abort in a child process, which leaves the
// objects of the test unchanged.
const Q7Q7AConfig& Config(uint32_t code) {
  // Both configurations are built on the first call, whichever code is asked for, and live until
  // the program ends, so a returned reference stays valid across tests.
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  // A code other than kMarchQ7 gets the second configuration. The cast is to a reference, so a
  // factory result of another type throws std::bad_cast instead of yielding null.
  return dynamic_cast<const Q7Q7AConfig&>(code == kMarchQ7 ? *q7 : *q7a);
}

const char* Name(uint32_t code) { return code == kMarchQ7 ? "Q7 " : "Q7A"; }

// A reorder from a placed `in` to a placed `out` that writes `written` (empty: all of out).
std::shared_ptr<ReorderInst> Reorder(SramModel& model, const std::shared_ptr<Tensor>& in,
                                     const std::shared_ptr<Tensor>& out, const Roi& written = Roi()) {
  // The tests read ranges and positions back from these two tensors to compute what the picks
  // should hold, so both are placed before the instruction is made.
  model.Place(*in);
  model.Place(*out);
  auto reorder = MakeReorderInst("reorder", in, out);
  if (!written.Empty()) reorder->SetOutputWrittenRoi(written);
  return reorder;
}

// The reference points into an instruction owned by `insts`, so the list must outlive it. An index
// past the end makes at() throw, which is why the tests assert the list's size before calling
// this.
const RoiResizeInst& Pick(const InstList& insts, size_t i) {
  const auto* pick = dynamic_cast<const RoiResizeInst*>(insts.at(i).get());
  EXPECT_NE(pick, nullptr) << i;
  return *pick;
}

TEST(Q7RoiResizeFromParamsTest, SetsTheGivenFieldsAndThePickDefaults) {
  auto in = Tensor::CreateDefaultFeature("in");
  auto out = Tensor::CreateDefaultFeature("out");
  // The type is the one argument that varies, because rounding follows from it: off for 1, on for
  // 2.
  for (const int32_t type : {1, 2}) {
    auto r = MakeRoiResizeInstFromParams("r", in, out, {1, 2}, {3, 4}, {5, 6}, {7, 8}, 1, type);
    EXPECT_EQ(r->name, "r");
    EXPECT_EQ(r->inputs, std::vector<std::shared_ptr<Tensor>>{in});
    EXPECT_EQ(r->outputs, std::vector<std::shared_ptr<Tensor>>{out});
    // The eight numbers all differ, so swapped arguments, or swapped halves of a pair, fail one of
    // these four checks.
    EXPECT_EQ(r->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{1, 2}));
    EXPECT_EQ(r->resizing_roi_size_, (HwPair<int32_t>{3, 4}));
    EXPECT_EQ(r->step_with_decimal_, (HwPair<int32_t>{5, 6}));
    EXPECT_EQ(r->step_decimal_bit_num_, (HwPair<int32_t>{7, 8}));
    EXPECT_EQ(r->pad_mode_, 1);
    EXPECT_EQ(r->intermediate_result_type_, type);
    EXPECT_EQ(r->interpolate_with_rounding_, type == 2);
    // No argument supplies the fields from here to is_output_uint8_, so these are the values the
    // factory has to set by itself.
    EXPECT_EQ(r->ratio_h_, 0.0f);
    EXPECT_EQ(r->ratio_w_, 0.0f);
    EXPECT_EQ(r->align_mode_, 0);
    EXPECT_EQ(r->interpolation_mode_, 0);
    EXPECT_EQ(r->calibrate_step_block_size_, -1);
    EXPECT_EQ(r->step_with_16bit_decimal_, (HwPair<int32_t>{-1, -1}));
    EXPECT_EQ(r->interpolation_weight_bit_num_, (HwPair<int32_t>{8, 8}));
    EXPECT_EQ(r->padding_value_, 0);
    EXPECT_EQ(r->padding_value_uv_, 0);
    EXPECT_FALSE(r->is_input_uint8_);
    EXPECT_FALSE(r->is_output_uint8_);
    // shared_from_this works only on an object already owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    EXPECT_EQ(r->shared_from_this(), r) << "the self pointer is linked";
  }
}

// What the views of a picking reorder must be, checked on every pick.
void ExpectViews(const InstList& picks, const Tensor& in, const Tensor& out, const T4<uint32_t>& source_dims,
                 const T4<uint32_t>& source_aligned, const T4<uint32_t>& dest_dims, const T4<uint32_t>& dest_aligned,
                 bool dest_is_root, const std::string& label) {
  // A failed ASSERT leaves this helper only, not the calling test. It is needed here because
  // Pick(picks, 0) would throw on an empty list.
  ASSERT_FALSE(picks.empty()) << label;
  // The tensors of a pick are children of a root that lies over existing storage. The first pick
  // supplies the roots, and the loop below requires the other picks to have the very same source
  // root, compared by address.
  const Tensor& source = *Pick(picks, 0).inputs.at(0)->GetParentOrSelf();
  const Tensor& dest = *Pick(picks, 0).outputs.at(0)->GetParentOrSelf();
  EXPECT_EQ(source.name, "source_of_reordering_" + in.name) << label;
  EXPECT_EQ(source.GetRealDim(), source_dims) << label;
  EXPECT_EQ(source.GetAlignedDim(), source_aligned) << label;
  // The source root covers the input's own range: the bytes stay where they are and are only read
  // under another layout.
  EXPECT_EQ(source.sram_range, in.sram_range) << label;
  // INT8 also holds for the INT32 reorder, where one four-byte element is seen as four one-byte
  // channels of a view.
  EXPECT_EQ(source.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << label;
  const TensorAttributes& a = *source.attributes;
  EXPECT_EQ(a.layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label;
  EXPECT_TRUE(a.stage_flags[kLayoutDetermined]) << label;
  // Each of these alignments is one block of the view's layout: eight columns of four channels.
  for (const T4<uint32_t>& alignment :
       {a.min_sram_layout_alignment, a.min_loadstore_alignment, a.inplace_alignment, a.stage_dim_a}) {
    EXPECT_EQ(alignment, T4<uint32_t>(1, 1, 8, 4)) << label;
  }
  EXPECT_EQ(a.real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3})) << label;
  for (const auto& inst : picks) {
    const Tensor& from = *inst->inputs.at(0);
    const Tensor& to = *inst->outputs.at(0);
    EXPECT_EQ(from.GetParent(), &source) << label;
    EXPECT_EQ(from.GetRealDim(), source_dims) << label;
    EXPECT_EQ(to.GetRealDim(), dest_dims) << label;
    EXPECT_EQ(to.GetAlignedDim(), dest_aligned) << label;
    // The range is the output's even when the view hangs under the source root, whose own range is
    // the input's, as in the NCHW_8C reorder.
    EXPECT_EQ(to.sram_range, out.sram_range) << label;
    // The region is in the view's own coordinates, so it starts at zero even if the reorder writes
    // from row 1 or channel 32. That offset is carried by the view's SRAM position.
    EXPECT_EQ(inst->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), dest_dims)) << label;
    EXPECT_TRUE(inst->written_margin_begin == T4<int32_t>(0, 0, 0, 0)) << label;
  }
  EXPECT_EQ(dest.name, dest_is_root ? "dest_of_reordering_" + out.name : source.name) << label;
  if (dest_is_root) {
    EXPECT_NE(dest.attributes, source.attributes) << label << ": the destination has attributes of its own";
    EXPECT_EQ(dest.attributes->layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << label;
  } else {
    EXPECT_EQ(&dest, &source) << label << ": the destination is a view of the source";
  }
}

// A block of 32 one-byte channels is seen as eight columns of four channels. With E such blocks
// per pixel, the same four channels of the next pixel lie 8 x E columns further, so a pick starts
// at its column within the block and steps by that distance.
TEST(Q7TransformReorderNHWC32CToNHCW8W4CTest, PicksEveryFourChannelsWithAStepOfEightColumnsPerChannelBlock) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    Roi written;
    uint32_t batch_c_num;  // E
  };
  // The second case gives 40 / 4 = 10 picks; those for channels 32 and 36 return to columns 0 and
  // 1, one input block further. The third gives 184 picks with a step of 8 x 23 = 184 columns,
  // which is still accepted, while E 24 is refused further down.
  const Case kCases[] = {
      {"8 channels of 64 (E 2)", {1, 2, 3, 64}, Roi({0, 0, 0, 0}, {1, 2, 3, 8}), 2},
      // From row 1 and channel block 1 of the input: the first pick's source starts there.
      {"40 channels from 32 of 96 (E 3)", {2, 3, 5, 96}, Roi({1, 1, 0, 32}, {1, 2, 5, 40}), 3},
      {"736 channels (E 23)", {1, 1, 2, 736}, Roi(), 23},
  };
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& march = Config(code);
    for (const Case& c : kCases) {
      const std::string label = std::string(Name(code)) + " " + c.name;
      SramModel model(march);
      auto in = testing::MakeSramTensor("in", c.dims, LAYOUT_NHWC_32C);
      auto out = testing::MakeSramTensor("out", c.dims, LAYOUT_NHCW_8W4C);
      auto reorder = Reorder(model, in, out, c.written);
      const Roi roi = reorder->GetOutputWrittenRoi();
      const InstList picks = march.TransformReorderNHWC32CToNHCW8W4C(reorder);
      ASSERT_EQ(picks.size(), (roi.size.c + 3) / 4) << label;
      const T4<uint32_t> d = roi.size;
      const uint32_t e = c.batch_c_num;
      // Real extents follow the written region, aligned ones the whole tensors. The second case
      // writes 2 rows of 5 columns with E 3, so its source view is {1, 2, 120, 4} and its
      // destination view {1, 2, 5, 4}.
      ExpectViews(picks, *in, *out, {d.n, d.h, 8 * d.w * e, 4},
                  {in->GetAlignedDim().n, in->GetAlignedDim().h, 8 * e * in->GetAlignedDim().w, 4}, {d.n, d.h, d.w, 4},
                  out->GetAlignedDim(), true, label);
      // A reorder keeps coordinates, so the same corner of the written region is located in both
      // tensors, and the picks advance from these two positions.
      const SramPosition in_pos = in->GetSramPositionOfRootCoord(march, roi.coord);
      const SramPosition out_pos = out->GetSramPositionOfRootCoord(march, roi.coord);
      const uint32_t out_c_step = out->GetSramByteSteps(march).c;
      for (uint32_t k = 0; k < picks.size(); ++k) {
        const uint32_t ch = 4 * k;
        const RoiResizeInst& p = Pick(picks, k);
        const std::string number = std::to_string(ch);
        EXPECT_EQ(p.name, "pick_dest_of_reordering_out_C" + number) << label;
        EXPECT_EQ(p.inputs.at(0)->name, "source_of_reordering_in_C" + number) << label;
        EXPECT_EQ(p.outputs.at(0)->name, "dest_of_reordering_out_C" + number) << label;
        // Whole pixels stored with the march's 8 fraction bits.
        EXPECT_EQ(p.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, static_cast<int32_t>(ch / 4 % 8) * 256}))
            << label << " pick " << k;
        // One row down and 8 x E columns across, in units of 1/256. For E 3 the step is 24
        // columns, stored as 6144, and a source 120 columns wide then yields the 5 output columns.
        EXPECT_EQ(p.step_with_decimal_, (HwPair<int32_t>{256, static_cast<int32_t>(8 * e * 256)})) << label;
        EXPECT_EQ(p.step_decimal_bit_num_, (HwPair<int32_t>{8, 8})) << label;
        EXPECT_EQ(p.resizing_roi_size_, (HwPair<int32_t>{static_cast<int32_t>(d.h), static_cast<int32_t>(8 * d.w * e)}))
            << label;
        EXPECT_EQ(p.pad_mode_, 0) << label;
        EXPECT_EQ(p.intermediate_result_type_, 1) << label;
        // The division by 32 counts whole input blocks: the picks for channels 0 to 28 share one
        // position and differ in their start column only, and the pick for channel 32 starts one
        // unit on.
        EXPECT_EQ(p.inputs.at(0)->sram_position, in_pos.Advance(&march, static_cast<int32_t>(ch / 32), in->sram_range))
            << label << " pick " << k;
        EXPECT_EQ(p.outputs.at(0)->sram_position,
                  out_pos.Advance(&march, static_cast<int32_t>(ch / 4 * out_c_step), out->sram_range))
            << label << " pick " << k;
      }
    }
  }

  // The worked example: the second pick of E 2 starts at column 1 with a step of 16 columns.
  SramModel model(Config(kMarchQ7));
  auto reorder =
      Reorder(model, testing::MakeSramTensor("in", {1, 2, 3, 64}, LAYOUT_NHWC_32C),
              testing::MakeSramTensor("out", {1, 2, 3, 64}, LAYOUT_NHCW_8W4C), Roi({0, 0, 0, 0}, {1, 2, 3, 8}));
  const InstList picks = Config(kMarchQ7).TransformReorderNHWC32CToNHCW8W4C(reorder);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(Pick(picks, 1).resizing_roi_coord_with_decimal_[1], 256);
  EXPECT_EQ(Pick(picks, 1).step_with_decimal_[1], 4096);
}

// Here an element is four bytes, the width of one view pixel, so a block of eight channels fills
// eight view columns. Five input columns become 5 x 8 = 40 view columns, and three rows become 3 x
// 4 = 12 view channels.
TEST(Q7TransformReorderNCHW8CToNCHW8WTest, PicksEveryChannelAndReadsTheNextChannelBlockFromChannel8) {
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& march = Config(code);
    const std::string label = Name(code);
    SramModel model(march);
    auto in = testing::MakeSramTensor("in", {1, 3, 5, 10}, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32);
    auto out = testing::MakeSramTensor("out", {1, 3, 5, 10}, LAYOUT_NCHW_8W, ELEMENT_TYPE_INT32);
    auto reorder = Reorder(model, in, out);
    const InstList picks = march.TransformReorderNCHW8CToNCHW8W(reorder);
    ASSERT_EQ(picks.size(), 10u) << label;
    // Rows of the input become the views' channel blocks and its channel blocks their rows.
    ExpectViews(picks, *in, *out, {1, 1, 40, 12}, {1, 2, 40, 12}, {1, 1, 5, 12}, {1, 10, 8, 12}, false, label);
    const SramPosition in_pos = in->GetSramPositionOfRootCoord(march, {0, 0, 0, 0});
    const SramPosition out_pos = out->GetSramPositionOfRootCoord(march, {0, 0, 0, 0});
    // The input's C step leads from one block of eight channels to the next, so it is multiplied
    // by c / 8. The output's leads from channel to channel and is multiplied by c.
    const uint32_t in_c_step = in->GetSramByteSteps(march).c;
    const uint32_t out_c_step = out->GetSramByteSteps(march).c;
    for (uint32_t c = 0; c < 10; ++c) {
      const RoiResizeInst& p = Pick(picks, c);
      EXPECT_EQ(p.name, "pick_dest_of_reordering_out_C" + std::to_string(c)) << label;
      EXPECT_EQ(p.inputs.at(0)->name, "source_of_reordering_in_C" + std::to_string(c)) << label;
      EXPECT_EQ(p.outputs.at(0)->name, "dest_of_reordering_out_C" + std::to_string(c)) << label;
      // Picks 8 and 9 start at columns 0 and 1 again, one input C step further on.
      EXPECT_EQ(p.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{0, static_cast<int32_t>(c % 8) * 256}))
          << label << " pick " << c;
      EXPECT_EQ(p.inputs.at(0)->sram_position,
                in_pos.Advance(&march, static_cast<int32_t>(c / 8 * in_c_step), in->sram_range))
          << label << " pick " << c;
      EXPECT_EQ(p.outputs.at(0)->sram_position,
                out_pos.Advance(&march, static_cast<int32_t>(c * out_c_step), out->sram_range))
          << label << " pick " << c;
      // 2048 is eight columns in units of 1/256, so 40 source columns give 5 results. The height
      // is 1 because another channel block is reached through the position, not by stepping down
      // view rows.
      EXPECT_EQ(p.step_with_decimal_, (HwPair<int32_t>{256, 2048})) << label;
      EXPECT_EQ(p.resizing_roi_size_, (HwPair<int32_t>{1, 40})) << label;
    }
    // The number equals three rows of five columns, so picks 8 and 9 read from 15 further on than
    // picks 0 to 7.
    EXPECT_EQ(in_c_step, 15u) << label << ": the example's input C step";
  }
}

TEST(Q7PickingReorderTest, NoChannelsDropTheReorder) {
  SramModel model(Config(kMarchQ7A));
  auto in = testing::MakeSramTensor("in", {1, 2, 8, 32}, LAYOUT_NHWC_32C);
  auto out = testing::MakeSramTensor("out", {1, 2, 8, 32}, LAYOUT_NHCW_8W4C);
  // The tensors are placed at full size first; the output loses its channels only afterwards.
  auto reorder = Reorder(model, in, out);
  // A written region with no channels: the output's real extent has none, its storage one block.
  out->SetRealDim({1, 2, 8, 0});
  out->SetAlignedDim({1, 2, 8, 4});
  EXPECT_TRUE(Config(kMarchQ7A).TransformReorderNHWC32CToNHCW8W4C(reorder).empty());
  reorder->core_id = 2;
  // An empty pick list has to survive the general entry point as well: neither a pick nor the
  // reorder itself may remain in the result.
  EXPECT_TRUE(Config(kMarchQ7A).TransformInsts({reorder}).empty()) << "the reorder disappears";

  auto in8 = testing::MakeSramTensor("in", {1, 2, 8, 8}, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32);
  auto out8 = testing::MakeSramTensor("out", {1, 2, 8, 8}, LAYOUT_NCHW_8W, ELEMENT_TYPE_INT32);
  auto reorder8 = Reorder(model, in8, out8);
  out8->SetRealDim({1, 2, 8, 0});
  // One channel of storage is enough here, against four above, because NCHW_8W groups columns and
  // not channels.
  out8->SetAlignedDim({1, 2, 8, 1});
  EXPECT_TRUE(Config(kMarchQ7A).TransformInsts({reorder8}).empty());
}

TEST(Q7PickingReorderTest, TransformInstsPlacesThePicksWhereTheReorderWas) {
  const Q7Q7AConfig& march = Config(kMarchQ7);
  SramModel model(march);
  auto reorder = Reorder(model, testing::MakeSramTensor("in", {1, 2, 3, 16}, LAYOUT_NHWC_32C),
                         testing::MakeSramTensor("out", {1, 2, 3, 16}, LAYOUT_NHCW_8W4C));
  reorder->core_id = 4;
  const InstList result = march.TransformInsts({reorder});
  // 16 channels in groups of four.
  ASSERT_EQ(result.size(), 4u);
  for (const auto& pick : result) {
    EXPECT_EQ(pick->GetType(), ROI_RESIZE);
    // The picks must lead back to the reorder they replace and take over its core. Both are
    // checked through TransformInsts, not on the direct lowering call.
    EXPECT_EQ(pick->original_inst.get(), reorder.get());
    EXPECT_EQ(pick->core_id, 4);
  }
}

TEST(Q7PickingReorderDeathTest, RefusedReorders) {
  const Q7Q7AConfig& march = Config(kMarchQ7);
  // This message names no reason, so a match does not show which condition refused the reorder. A
  // changed case should still break only the condition it is meant for.
  const std::string empty_message = "internal error: \nPlease contact QXDK team";
  {
    // E 24: a column step of 192 is more than the resizer takes.
    SramModel model(march);
    // 768 / 32 = 24 blocks per pixel, one more than the largest accepted case above.
    auto reorder = Reorder(model, testing::MakeSramTensor("in", {1, 1, 1, 768}, LAYOUT_NHWC_32C),
                           testing::MakeSramTensor("out", {1, 1, 1, 768}, LAYOUT_NHCW_8W4C));
    EXPECT_EXIT(march.TransformReorderNHWC32CToNHCW8W4C(reorder), KilledBySignal(SIGABRT),
                "internal error: too large batch_c_num, must handle this in SRAM allocation");
  }
  {
    // 2-byte channels in NCHW_8C: a block of them is not one view block.
    auto reorder =
        MakeReorderInst("reorder", testing::MakeSramTensor("in", {1, 2, 8, 8}, LAYOUT_NCHW_8C, ELEMENT_TYPE_INT16),
                        testing::MakeSramTensor("out", {1, 2, 8, 8}, LAYOUT_NCHW_8W, ELEMENT_TYPE_INT16));
    // Eight 2-byte channels make 16 bytes, while a view block of eight columns by four channels
    // holds 32.
    EXPECT_EXIT(march.TransformReorderNCHW8CToNCHW8W(reorder), KilledBySignal(SIGABRT), empty_message);
  }
  {
    // An input that starts inside its root's channel block of 32, and an output likewise.
    auto in_root = testing::MakeSramTensor("in", {1, 2, 8, 64}, LAYOUT_NHWC_32C);
    auto out_root = testing::MakeSramTensor("out", {1, 2, 8, 64}, LAYOUT_NHCW_8W4C);
    auto reorder = MakeReorderInst("reorder", in_root->CreateChild(Roi({0, 0, 0, 16}, {1, 2, 8, 32})),
                                   out_root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 8, 32})));
    EXPECT_EXIT(march.TransformReorderNHWC32CToNHCW8W4C(reorder), KilledBySignal(SIGABRT), empty_message);
    // Channel 16 is a whole number of the output's own blocks of four, yet it is refused: the
    // start is held to blocks of 32 on this side too.
    reorder = MakeReorderInst("reorder", in_root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 8, 32})),
                              out_root->CreateChild(Roi({0, 0, 0, 16}, {1, 2, 8, 32})));
    EXPECT_EXIT(march.TransformReorderNHWC32CToNHCW8W4C(reorder), KilledBySignal(SIGABRT), empty_message);
  }
  {
    // A second input, and the pair of the other picking reorder.
    auto in = testing::MakeSramTensor("in", {1, 2, 8, 32}, LAYOUT_NHWC_32C);
    auto reorder = MakeReorderInst("reorder", in, testing::MakeSramTensor("out", {1, 2, 8, 32}, LAYOUT_NHCW_8W4C));
    reorder->inputs.push_back(in);
    EXPECT_EXIT(march.TransformReorderNHWC32CToNHCW8W4C(reorder), KilledBySignal(SIGABRT), empty_message);
    // The abort took place in the child process, so the extra input is still here. It has to go,
    // or the next check could pass because of it and not because of the layouts.
    reorder->inputs.pop_back();
    EXPECT_EXIT(march.TransformReorderNCHW8CToNCHW8W(reorder), KilledBySignal(SIGABRT), empty_message);
  }
}

// The output's elements after a reorder that writes `written`: the input's inside it, the old
// ones outside.
std::vector<int64_t> ReferenceReorder(const std::vector<int64_t>& in, std::vector<int64_t> out,
                                      const T4<uint32_t>& dims, const Roi& written) {
  // The end is exclusive, and an empty region copies nothing. Callers therefore pass the reorder's
  // resolved region, not the empty Roi that stands for the whole output in the case tables.
  const T4<int32_t> end = written.OuterEndCoord();
  for (int32_t n = written.coord.n; n < end.n; ++n)
    for (int32_t h = written.coord.h; h < end.h; ++h)
      for (int32_t w = written.coord.w; w < end.w; ++w)
        for (int32_t c = written.coord.c; c < end.c; ++c) {
          // One index serves both vectors, since they list elements by coordinate over the same
          // dims, whatever the SRAM layout.
          const size_t i = testing::ElementIndex(dims, {n, h, w, c});
          out[i] = in[i];
        }
  return out;
}

TEST(Q7PickingReorderTest, PicksOnTheSramModelCopyWhatAPlainLoopCopies) {
  struct Case {
    const char* name;
    uint32_t in_layout, out_layout, element_type;
    T4<uint32_t> dims;
    Roi written;  // empty: all of out
  };
  // The last case starts at column 8, the edge of an output block of eight columns, and its 17
  // channels reach a third input block: channel 16 is read from view column 0, two C steps on.
  const Case kCases[] = {
      {"32C to 8W4C, E 2", LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {2, 3, 5, 64}, Roi()},
      {"32C to 8W4C, E 3, from row 1 and channel 32",
       LAYOUT_NHWC_32C,
       LAYOUT_NHCW_8W4C,
       ELEMENT_TYPE_INT8,
       {1, 3, 11, 96},
       Roi({0, 1, 0, 32}, {1, 2, 11, 40})},
      {"8C to 8W, 10 channels", LAYOUT_NCHW_8C, LAYOUT_NCHW_8W, ELEMENT_TYPE_INT32, {1, 3, 5, 10}, Roi()},
      {"8C to 8W, from row 1 and column 8",
       LAYOUT_NCHW_8C,
       LAYOUT_NCHW_8W,
       ELEMENT_TYPE_INT32,
       {2, 3, 20, 17},
       Roi({1, 1, 8, 0}, {1, 2, 12, 17})},
  };
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const Q7Q7AConfig& march = Config(code);
    for (const Case& c : kCases) {
      const std::string label = std::string(Name(code)) + " " + c.name;
      SramModel model(march, 0x3C);
      auto in = testing::MakeSramTensor("in", c.dims, c.in_layout, c.element_type);
      auto out = testing::MakeSramTensor("out", c.dims, c.out_layout, c.element_type);
      auto reorder = Reorder(model, in, out, c.written);
      const size_t count = c.dims.reduceMultiply();
      std::vector<int64_t> values = testing::Iota(count, c.element_type);
      // Four-byte values with every byte different, so that a byte out of place shows.
      if (c.element_type == ELEMENT_TYPE_INT32) {
        // A value of 0 becomes 0x00030201 and 1 becomes 0x01040302. The casts cut the result to 32
        // bits and restore the sign, so it stays within the range of INT32.
        for (int64_t& v : values) v = static_cast<int32_t>(static_cast<uint32_t>(v * 0x01010101 + 0x00030201));
      }
      model.Write(*in, values);
      std::vector<int64_t> old_out(count);
      // Runs from -1 down to -90 and repeats, which fits INT8 as well as INT32. These elements
      // must reappear outside the written region.
      for (size_t i = 0; i < count; ++i) old_out[i] = -1 - static_cast<int64_t>(i % 90);
      model.Write(*out, old_out);
      const Roi written = reorder->GetOutputWrittenRoi();

      const InstList picks = c.in_layout == LAYOUT_NHWC_32C ? march.TransformReorderNHWC32CToNHCW8W4C(reorder)
                                                            : march.TransformReorderNCHW8CToNCHW8W(reorder);
      // Taken after both writes and before the run, so that the changes found below are those of
      // the picks alone.
      const std::vector<uint8_t> before = model.bytes();
      model.Run(picks);
      EXPECT_EQ(model.Read(*out), ReferenceReorder(values, old_out, c.dims, written)) << label;
      // Nothing but the written region changes: not the input, not the output's padding.
      const std::vector<uint64_t> written_bytes = model.RegionAddresses(*out, written);
      for (const uint64_t changed : model.ChangedSince(before)) {
        // binary_search relies on the addresses being in ascending order. ASSERT ends the test at
        // the first stray byte, so a misplaced pick does not report thousands of them.
        ASSERT_TRUE(std::binary_search(written_bytes.begin(), written_bytes.end(), changed))
            << label << ": byte " << changed;
      }
      EXPECT_EQ(model.Read(*in), values) << label;
    }
  }
}

}  // namespace
}  // namespace qxdk
