// The channel-max, reorder and detection post-process generators of both first-generation chips.
#include <gtest/gtest.h>

#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"

namespace qxdk::testing {
namespace {

// Checks three generators whose tests share one pattern: a plan or argument list is turned into
// placed tensors, an instruction is built on them and assembled for the chip the q7a flag picks,
// and the encoded fields are read by index. Channel max and detection both end in opcode 41 and
// need their result at one fixed SRAM place, so their helpers position the output there unless a
// test moves it. Detection also depends on whether a block is the first or the last of a run,
// which decides its inputs, output type and seed. Refused inputs are matched on their message in a
// child process.
constexpr const char* kEmptyInternalError = "internal error: \nPlease contact QXDK team";

// The post-process unit's fixed result place: slice 144, row 0, `width` slices a group.
TensorPlan ResultPlace(TensorPlan plan, uint32_t width) {
  // The plan is a by-value copy, so the caller's own plan stays as it was. Only the slice fields
  // are replaced; its rows and layout pass through.
  plan.first_slice = 144;
  plan.slice_width = width;
  return plan;
}

struct ChannelMaxPlan {
  uint32_t in_layout = LAYOUT_NHCW_8W4C;
  uint32_t channels = 32;
  uint32_t groups = 1;
  // Together with groups this has to fit in channels: the default is 1 x 32 in 32.
  uint32_t per_group = 32;
  uint32_t out_first_slice = 144;
  uint32_t out_width = 16;
  int32_t out_row = 0;
};

BInstList ChannelMax(bool q7a, const ChannelMaxPlan& s) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto in = MakePlacedTensor(
      march, TensorPlan{.name = "in", .layout = s.in_layout, .dims = {1, 4, 16, s.channels}, .first_slice = 0});
  // Each channel group yields two output channels, hence 2 * groups here and in the written region
  // below. x follows the first slice, so moving the output moves its range and its position
  // together.
  auto out = MakePlacedTensor(march, TensorPlan{.name = "out",
                                                .layout = LAYOUT_NHWC_32W2C,
                                                .dims = {1, 4, 16, 2 * s.groups},
                                                .first_slice = s.out_first_slice,
                                                .slice_width = s.out_width,
                                                .x = static_cast<int32_t>(s.out_first_slice),
                                                .y = s.out_row});
  auto cmax = MakeChannelMaxInst("cmax", in, out);
  cmax->group_number = s.groups;
  cmax->channel_per_group = s.per_group;
  // Chosen to be recognisable in the encoding: it comes back as field 7 of the last instruction.
  cmax->class_offset = 3;
  cmax->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 4, 16, 2 * s.groups}));
  return q7a ? AssembleChannelMaxQ7A(&march, cmax.get()) : AssembleChannelMaxQ7(&march, cmax.get());
}

TEST(AssembleChannelMaxTest, ResultAtTheFixedPlace) {
  const BInstList q7 = ChannelMax(false, {});
  const BInstList q7a = ChannelMax(true, {});
  ExpectTwins(q7, q7a);
  for (const BInstList* l : {&q7, &q7a}) {
    // Stops the test on a wrong list before the fields of its third instruction are read.
    ASSERT_EQ(Opcodes(*l), (std::vector<uint32_t>{10, 11, 41}));
    EXPECT_EQ(Field((*l)[0], 0), 1u);   // the last block
    EXPECT_EQ(Field((*l)[0], 2), 31u);  // 16 columns in a 32-column block
    // 4 rows, encoded less one.
    EXPECT_EQ(Field((*l)[0], 3), 3u);
    EXPECT_EQ(Field((*l)[2], 0), 1u);
    EXPECT_EQ(Field((*l)[2], 7), 3u);
    // 32 channels per group, encoded less one.
    EXPECT_EQ(Field((*l)[2], 8), 31u);
  }
}

TEST(AssembleChannelMaxDeathTest, RefusedChannelMaxima) {
  ChannelMaxPlan wrong_layout;
  wrong_layout.in_layout = LAYOUT_NHWC_32W2C;
  // An NHWC_32W2C tensor gets 2 channels to suit its layout, leaving the layout itself as the
  // thing refused.
  wrong_layout.channels = 2;
  EXPECT_DEATH(ChannelMax(false, wrong_layout),
               "unsupported layout for channel max, export LAYOUT_NHCW_8W4C, but NHWC_32W2C");
  ChannelMaxPlan short_groups;
  short_groups.channels = 32;
  short_groups.groups = 2;
  // 2 groups of 17 need 34 channels, two more than the input has.
  short_groups.per_group = 17;
  EXPECT_DEATH(ChannelMax(true, short_groups), kEmptyInternalError);
  ChannelMaxPlan none;
  none.per_group = 0;
  // 4294967295 is 0 - 1 in 32 unsigned bits: the channel count is encoded less one, so a count of
  // 0 wraps and is refused as out of range.
  EXPECT_DEATH(ChannelMax(false, none), "Internal Error at line [0-9]+: 4294967295 Please contact QXDK Team");
  // A result range 8 slices wide is not one of NHWC_32W2C blocks: the position lookup refuses it
  // before the fixed place is compared.
  ChannelMaxPlan narrow;
  narrow.out_width = 8;
  EXPECT_DEATH(ChannelMax(false, narrow), "internal error: Tensor out's sram group width is incorrect.");
  ChannelMaxPlan elsewhere;
  elsewhere.out_first_slice = 128;
  EXPECT_DEATH(ChannelMax(true, elsewhere), "internal error: wrong fixed output sram range");
  ChannelMaxPlan moved;
  // The slice range is still the fixed one; only the start row differs, so the range check passes
  // and the position check refuses it.
  moved.out_row = 4;
  EXPECT_DEATH(ChannelMax(false, moved), "internal error: wrong fixed output sram position");
}

BInstList Reorder(bool q7a, uint32_t from, uint32_t to, uint32_t first_slice = 0, T4<uint32_t> dims = {1, 4, 16, 8}) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto in = MakePlacedTensor(march, TensorPlan{.name = "in", .layout = from, .dims = dims, .first_slice = first_slice});
  // Input and output share dims and first slice, so the reorder runs in place and the layouts are
  // the only difference between the two tensors.
  auto out = MakePlacedTensor(march, TensorPlan{.name = "out", .layout = to, .dims = dims, .first_slice = first_slice});
  auto reorder = MakeReorderInst("reorder", in, out);
  return {q7a ? AssembleReorderQ7A(&march, reorder.get()) : AssembleReorderQ7(&march, reorder.get())};
}

TEST(AssembleReorderTest, DirectionAndBlockBits) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const BInstList to_s2d = Reorder(q7a, LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, 8);
    ExpectComplete(to_s2d, q7a);
    ASSERT_EQ(Opcodes(to_s2d), std::vector<uint32_t>{35});
    // Field 6 is the direction, 1 towards the S2D layout and 0 back from it. Field 5 is the block
    // kind, 0 for 8W4C and 1 for 16W16C.
    EXPECT_EQ(Field(to_s2d[0], 6), 1u);
    EXPECT_EQ(Field(to_s2d[0], 5), 0u);
    // First slice 8 in units of 4 slices.
    EXPECT_EQ(Field(to_s2d[0], 4), 2u);
    // 4 x 1 x 2 blocks of 16 x 4, two offsets each.
    EXPECT_EQ(Field(to_s2d[0], 2), 15u);
    const BInstList from_s2d = Reorder(q7a, LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C, 0, {1, 4, 32, 16});
    ExpectComplete(from_s2d, q7a);
    EXPECT_EQ(Field(from_s2d[0], 6), 0u);
    EXPECT_EQ(Field(from_s2d[0], 5), 1u);
  }
  // A reorder goes between a layout and its own S2D form; two plain layouts are refused.
  EXPECT_DEATH(Reorder(false, LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C), kEmptyInternalError);
}

struct DppPlan {
  bool first = true;
  bool last = false;
  int32_t stride_h = 16;
  // 48 channels over 3 anchors give 16 each, which is 4 words of 4 channels.
  uint32_t channels = 48;
  int32_t seed = 7;
  bool output_in_place_with_feature = false;
};

BInstList Dpp(bool q7a, const DppPlan& s) {
  const Q7Q7AConfig& march = Q7March(q7a);
  auto feature = MakePlacedTensor(march, TensorPlan{.name = "feature", .dims = {1, 4, 16, s.channels}});
  auto table = MakePlacedTensor(
      march, TensorPlan{.name = "table", .layout = LAYOUT_NHWC_32C, .dims = {1, 1, 1, 64}, .first_slice = 32});
  TensorPlan out_plan{.name = "out", .dims = {1, 4, 16, 8}};
  // The last block writes the final result, in another layout and as 16-bit integers; earlier
  // blocks write an intermediate result in the plan's default layout and type.
  if (s.last) {
    out_plan.layout = LAYOUT_NHWC_4W8C;
    out_plan.element_type = ELEMENT_TYPE_INT16;
  }
  // With the flag set, the output keeps the same default placement as the feature tensor instead
  // of the fixed result place, and the generator refuses it.
  auto out = MakePlacedTensor(march, s.output_in_place_with_feature ? out_plan : ResultPlace(out_plan, 0));
  std::vector<std::shared_ptr<Tensor>> ins = {feature};
  // The input order matters: feature, then the intermediate result for any block but the first,
  // then the anchor table last.
  if (!s.first) {
    // The intermediate result, in place with the output: two 8-slice groups end where the final
    // result's one 16-slice group ends.
    TensorPlan partial{.name = "partial", .dims = {1, 4, 16, 8}};
    // Two slice groups need two full slice heights of rows to reach the end of the range.
    if (s.last) partial.rows = 2 * march.slice_height;
    ins.push_back(MakePlacedTensor(march, ResultPlace(partial, 0)));
  }
  ins.push_back(table);
  DetectionPostProcessAttr attr;
  attr.num_anchors = {3};
  attr.anchor_start_addr = {5};
  attr.class_num_list = {4};
  attr.class_offset_list = {1};
  attr.feature_stride_h = {s.stride_h};
  attr.feature_stride_w = {8};
  attr.use_clipping_list = {1};
  attr.initial_seed = s.seed;
  auto dpp = std::make_shared<DetectionPostProcessInst>("dpp", ins, std::vector<std::shared_ptr<Tensor>>{out}, attr);
  dpp->flag_a = s.first ? 1 : 0;
  dpp->flag_c = s.last ? 1 : 0;
  dpp->flag_d = 1;
  // The region starts at row 2 and column 3, different values so that a swap of fields 4 and 5 of
  // the first instruction would show.
  dpp->input_regions = {Roi({0, 2, 3, 0}, {1, 4, 16, s.channels})};
  dpp->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, out->GetRealDim()));
  return q7a ? AssembleDetectionPostProcessQ7A(&march, dpp.get()) : AssembleDetectionPostProcessQ7(&march, dpp.get());
}

TEST(AssembleDetectionPostProcessTest, FirstAndLaterBlocks) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const BInstList first = Dpp(q7a, {});
    ExpectComplete(first, q7a);
    ASSERT_EQ(Opcodes(first), (std::vector<uint32_t>{10, 11, 41}));
    EXPECT_EQ(Field(first[2], 6), 1u);
    // The seed 7 is encoded in the first block only; the later block below has the same plan seed
    // and encodes 0.
    EXPECT_EQ(Field(first[2], 5), 7u);
    // This bit is 1 for a channel maximum and 0 for detection, which use the same opcode.
    EXPECT_EQ(Field(first[2], 0), 0u);
    // 4 classes, encoded less one; the next field is the class offset of 1.
    EXPECT_EQ(Field(first[2], 8), 3u);
    EXPECT_EQ(Field(first[2], 7), 1u);
    // Strides are stored as their base-2 logarithm, 16 as 4 and 8 as 3, which is why a stride of
    // 12 is refused.
    EXPECT_EQ(Field(first[0], 7), 4u);  // stride 16
    EXPECT_EQ(Field(first[0], 6), 3u);  // stride 8
    EXPECT_EQ(Field(first[0], 4), 2u);
    EXPECT_EQ(Field(first[0], 5), 3u);
    EXPECT_EQ(Field(first[0], 0), 0u);
    EXPECT_EQ(Field(first[1], 1), 4 * Field(first[1], 0));  // 48 channels of 3 anchors, 4 words each
    // 3 anchors, encoded less one, followed by the anchor start address of 5.
    EXPECT_EQ(Field(first[1], 3), 2u);
    EXPECT_EQ(Field(first[1], 4), 5u);
    const BInstList later = Dpp(q7a, {.first = false, .last = true});
    ExpectComplete(later, q7a);
    EXPECT_EQ(Field(later[2], 6), 0u);
    EXPECT_EQ(Field(later[2], 5), 0u);
    EXPECT_EQ(Field(later[0], 0), 1u);
  }
}

TEST(AssembleDetectionPostProcessDeathTest, RefusedBlocks) {
  EXPECT_DEATH(Dpp(false, {.stride_h = 12}), "unreachable code: .* not a power of 2");
  // 42 channels over 3 anchors are 14 each, not a whole number of 4-channel words.
  EXPECT_DEATH(Dpp(false, {.channels = 42}), kEmptyInternalError);
  EXPECT_DEATH(Dpp(true, {.seed = 70000}), "Internal Error at line [0-9]+: 70000 Please contact QXDK Team");
  EXPECT_DEATH(Dpp(false, {.output_in_place_with_feature = true}), kEmptyInternalError);
}

}  // namespace
}  // namespace qxdk::testing
