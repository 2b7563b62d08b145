// The first generation's channel shuffle: the moves of a 4-channel-grained shuffle (their views,
// SRAM places, names and written regions), its refusals, and the convolutions and inner shuffle
// of the seven-input form.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakePlacedQ7Feature;
using ::qxdk::march_test::MakeTensor;
using ::qxdk::march_test::RealQ7Config;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

std::string Text(const Roi& roi) { return roi.coord.ToString(true) + "/" + roi.size.ToString(true); }
// With this overload the helpers compare SRAM positions as text, so a mismatch prints both places
// in readable form.
std::string Text(const SramPosition& p) { return p.ToString(); }

class Q7ShuffleTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }

  std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, uint32_t group,
                                  uint32_t layout = LAYOUT_NHCW_8W4C) const {
    return MakePlacedQ7Feature(config(), name, dims, layout, group);
  }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

// Checks one move of the 4-channel shuffle: the output's region (n, 0, 0, d) of `channels`
// channels, read where `in` holds channel `from` of batch item n.
void ExpectMove(const Q7Q7AConfig& config, const Inst& inst, const Tensor& in, const std::shared_ptr<Tensor>& out,
                const std::string& name, int32_t n, int32_t d, uint32_t channels, int32_t from) {
  SCOPED_TRACE(name);
  // A failed ASSERT leaves this helper but not the calling test, so later moves are still checked.
  // The trace above tells which move a failure belongs to.
  ASSERT_EQ(inst.GetType(), MOVE_TENSOR);
  EXPECT_EQ(inst.name, name);
  ASSERT_EQ(inst.inputs.size(), 1u);
  ASSERT_EQ(inst.outputs.size(), 1u);
  EXPECT_EQ(inst.outputs[0], out);
  const T4<uint32_t> dims = out->GetRealDim();
  const Roi region(T4<int32_t>(n, 0, 0, d), T4<uint32_t>(1, dims.h, dims.w, channels));
  EXPECT_EQ(Text(inst.written_roi), Text(region));
  EXPECT_EQ(inst.written_margin_begin, T4<int32_t>());
  EXPECT_EQ(inst.written_margin_end, T4<int32_t>());
  const Tensor& view = *inst.inputs[0];
  // The view is a child of the output, at the offset of the region that the move writes, yet it
  // points into the input's SRAM. Parent, offset and real size follow the output region, while
  // aligned size, range and position come from the input, so that the rows are stepped through as
  // the input stores them.
  EXPECT_EQ(view.GetParent(), out.get());
  EXPECT_EQ(view.root_offset.ToString(true), region.coord.ToString(true));
  EXPECT_EQ(view.GetRealDim().ToString(true), region.size.ToString(true));
  EXPECT_EQ(view.GetAlignedDim().ToString(true), in.GetAlignedDim().ToString(true));
  EXPECT_EQ(view.sram_range, in.sram_range);
  // For the output region that starts at (1, 0, 0, 0) and takes input channel 4, the view's
  // position is that of input coordinate (1, 0, 0, 4).
  EXPECT_EQ(Text(view.sram_position), Text(in.GetSramPositionOfRootCoord(config, {n, 0, 0, from})));
}

TEST_P(Q7ShuffleTest, ReorderedHalvesBecomeOneMovePerRunAndBatchItem) {
  auto in = Feature("in", {2, 2, 8, 8}, 0);
  auto out = Feature("out", {2, 2, 8, 8}, 1);
  // Entry i is the input channel that output channel i takes. The order splits into the runs 4 to
  // 7 and 0 to 3, hence two ranges, and 2 batch items make 4 moves of them.
  auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, out, std::vector<int32_t>{4, 5, 6, 7, 0, 1, 2, 3});
  ASSERT_EQ(shuffle->channel_ranges_.size(), 2u);
  // The model's instruction that the shuffle stands for.
  auto model = std::make_shared<KindInst>(SHUFFLE, std::vector<std::shared_ptr<Tensor>>{},
                                          std::vector<std::shared_ptr<Tensor>>{});
  shuffle->SetOriginalInst(model.get());
  shuffle->core_id = 1;
  shuffle->pe_number = 1;
  shuffle->segment_id = 3;
  shuffle->layer_group_id = 4;

  const InstList lowered = config().TransformInsts({shuffle});
  ASSERT_EQ(lowered.size(), 4u);
  // Moves are ordered by batch item, then by range. The name holds the output channels but not the
  // batch item, so moves 0 and 2 have the same name and must be told apart by their regions.
  ExpectMove(config(), *lowered[0], *in, out, "shuffle_out_0C~4C", 0, 0, 4, 4);
  ExpectMove(config(), *lowered[1], *in, out, "shuffle_out_4C~8C", 0, 4, 4, 0);
  ExpectMove(config(), *lowered[2], *in, out, "shuffle_out_0C~4C", 1, 0, 4, 4);
  ExpectMove(config(), *lowered[3], *in, out, "shuffle_out_4C~8C", 1, 4, 4, 0);
  for (const auto& move : lowered) {
    EXPECT_EQ(move->original_inst, model);
    EXPECT_EQ(move->core_id, 1);
    EXPECT_EQ(move->pe_number, 1);
    EXPECT_EQ(move->segment_id, 3);
    EXPECT_EQ(move->layer_group_id, 4);
  }
}

TEST_P(Q7ShuffleTest, OnlyThePiecesOfTheWrittenChannelsAreMoved) {
  // Ranges [8, 11], [0, 7], [12, 15]: the written channels 4 to 11 take input channels 4 to 7
  // (the tail of the second range) and nothing of the third.
  auto in = Feature("in", {1, 1, 8, 16}, 0);
  auto out = Feature("out", {1, 1, 8, 16}, 1);
  auto shuffle = std::make_shared<ShuffleInst>(
      "shuffle", in, out, std::vector<int32_t>{8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15});
  shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 4}, {1, 1, 8, 8}));
  const InstList lowered = config().TransformShuffle(shuffle);
  ASSERT_EQ(lowered.size(), 1u);
  // Output channels 4 to 11 are exactly the second range, so one move of 8 channels reads the
  // input from channel 0. The ranges behind output channels 0 to 3 and 12 to 15 lie outside the
  // written region and give no move.
  ExpectMove(config(), *lowered[0], *in, out, "shuffle_out_4C~12C", 0, 4, 8, 0);
}

TEST_P(Q7ShuffleTest, RefusesRegionsAndLayoutsItCannotMove) {
  auto shuffle_of = [this](uint32_t in_layout, uint32_t out_layout) {
    auto in = Feature("in", {1, 1, 16, 16}, 0, in_layout);
    auto out = Feature("out", {1, 1, 16, 16}, 1, out_layout);
    std::vector<int32_t> order(16);
    // Rotating by 4 keeps groups of 4 channels whole, 4 to 15 and then 0 to 3, so the order itself
    // is no reason to refuse, and each call below aborts on the one point it changes.
    for (int32_t i = 0; i < 16; ++i) order[static_cast<size_t>(i)] = (i + 4) % 16;
    return std::make_shared<ShuffleInst>("shuffle", in, out, order);
  };
  auto unaligned = shuffle_of(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C);
  // The region is 4 channels long but starts at channel 2, in the middle of a group, so it would
  // need halves of two groups.
  unaligned->SetOutputWrittenRoi(Roi({0, 0, 0, 2}, {1, 1, 16, 4}));
  EXPECT_EXIT(config().TransformShuffle(unaligned), KilledBySignal(SIGABRT), "internal error: \nPlease contact");
  EXPECT_EXIT(config().TransformShuffle(shuffle_of(LAYOUT_NHCW_16W16C, LAYOUT_NHCW_8W4C)), KilledBySignal(SIGABRT),
              "internal error:  Shuffle input only support 8W4C until now");
  EXPECT_EXIT(config().TransformShuffle(shuffle_of(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C)), KilledBySignal(SIGABRT),
              "internal error:  Shuffle output only support 8W4C until now");
  auto two_inputs = shuffle_of(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C);
  // Two inputs fit neither the plain form with one input nor the form with seven.
  two_inputs->inputs.push_back(two_inputs->inputs[0]);
  EXPECT_EXIT(config().TransformShuffle(two_inputs), KilledBySignal(SIGABRT), "internal error: \nPlease contact");
}

// Checks a 1 x 1 convolution of the seven-input form and the two region views it connects.
void ExpectConv(const Q7Q7AConfig& config, const Inst& inst, const std::string& name, const Tensor& from,
                const Roi& from_region, const std::shared_ptr<Tensor>& weight, const std::shared_ptr<Tensor>& bias,
                const Tensor& to, const Roi& to_region) {
  SCOPED_TRACE(name);
  ASSERT_EQ(inst.GetType(), CONV);
  const auto& conv = dynamic_cast<const ConvInst&>(inst);
  EXPECT_EQ(conv.name, name);
  ASSERT_EQ(conv.inputs.size(), 3u);
  EXPECT_EQ(conv.inputs[1], weight);
  EXPECT_EQ(conv.inputs[2], bias);
  EXPECT_EQ(conv.conv_type, ConvKind::NORMAL);
  EXPECT_EQ(conv.group_number, 1u);
  EXPECT_EQ(conv.kernel[0], 1u);
  EXPECT_EQ(conv.kernel[1], 1u);
  EXPECT_EQ(conv.stride[0], 1u);
  EXPECT_EQ(conv.stride[1], 1u);
  EXPECT_EQ(conv.padding[0], 0);
  EXPECT_EQ(conv.padding[1], 0);
  const struct {
    const Tensor& view;
    const Tensor& source;
    const Roi& region;
  } kViews[] = {{*conv.inputs[0], from, from_region}, {*conv.outputs[0], to, to_region}};
  for (const auto& v : kViews) {
    // Unlike the views of a move, these are roots of their own, laid over part of another tensor
    // by their SRAM position. They keep the aligned size of that tensor for their strides, so it
    // must be no smaller than the region; the last test shows the abort when it is.
    EXPECT_TRUE(v.view.IsRoot());
    EXPECT_EQ(v.view.name, "Pseudo_" + v.source.name + "_" + v.region.ToString(v.source.GetRealDim()));
    EXPECT_EQ(v.view.GetRealDim().ToString(true), v.region.size.ToString(true));
    EXPECT_EQ(v.view.GetAlignedDim().ToString(true), v.source.GetAlignedDim().ToString(true));
    EXPECT_EQ(v.view.attributes->ddr_dim.ToString(true), v.source.GetAlignedDim().ToString(true));
    EXPECT_EQ(v.view.attributes->min_sram_layout_alignment.ToString(true), "1,1,8,4");
    EXPECT_EQ(v.view.attributes->min_loadstore_alignment.ToString(true), "1,1,8,4");
    EXPECT_EQ(v.view.sram_range, v.source.sram_range);
    EXPECT_EQ(Text(v.view.sram_position), Text(v.source.GetSramPositionOfRootCoord(config, v.region.coord)));
    EXPECT_EQ(v.view.GetTensorType(), kTensorFeature);
    EXPECT_EQ(v.view.GetFeatureType(), kFeatureNormal);
  }
  // The written region is counted from the start of the output view. For a view that begins at
  // output channel 8, the region still begins at channel 0.
  EXPECT_EQ(Text(conv.written_roi), Text(Roi({0, 0, 0, 0}, to_region.size)));
}

TEST_P(Q7ShuffleTest, SevenInputShuffleSpreadsShufflesAndFoldsTwentyChannels) {
  // 20 channels in reverse order: not 4-channel grained, so the composite lowering prepared the
  // spread buffers and the two convolutions' weights.
  // The convolutions read and write 32 channels of the feature and of the output, which are
  // stored 32 channels wide.
  auto in = Feature("in", {1, 2, 8, 20}, 0);
  auto spread = Feature("buf1", {1, 2, 8, 128}, 1);
  auto shuffled = Feature("buf2", {1, 2, 8, 128}, 2);
  auto out = Feature("out", {1, 2, 8, 20}, 3);
  for (Tensor* t : {in.get(), out.get()}) {
    // The first convolutions read 2 * 16 = 32 channels and the second ones write 4 * 8 = 32, more
    // than the 20 real ones. Both features must be stored 32 wide before the lowering, or the
    // region views would be larger than their storage.
    t->SetAlignedDim({1, 2, 8, 32});
    t->attributes->ddr_dim = t->GetAlignedDim();
  }
  // A first convolution makes 64 channels from 16, which gives an input channel a group of 4 in
  // the spread buffer. A second one makes 8 from 32, so a group becomes one channel again. The
  // biases have one value per output channel, 64 and 8.
  auto w1 = MakeTensor("w1", kTensorWeight, {64, 1, 1, 16});
  auto b1 = MakeTensor("b1", kTensorBias, {1, 1, 1, 64}, ELEMENT_TYPE_INT32);
  auto w2 = MakeTensor("w2", kTensorWeight, {8, 1, 1, 32});
  auto b2 = MakeTensor("b2", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32);
  std::vector<int32_t> order;
  for (int32_t i = 19; i >= 0; --i) order.push_back(i);
  auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, out, order);
  // The constructor got the input feature alone, so the list is replaced here. Its order matters:
  // the feature, the spread and shuffled buffers, then weight and bias of the first and of the
  // second convolutions.
  shuffle->inputs = {in, spread, shuffled, w1, b1, w2, b2};
  shuffle->core_id = 1;
  shuffle->pe_number = 1;

  const InstList lowered = config().TransformShuffle(shuffle);
  // Two first convolutions over 32 channels, 20 + 1 moves of the inner shuffle, four second
  // convolutions.
  ASSERT_EQ(lowered.size(), 27u);
  const auto region = [](int32_t c, uint32_t channels) { return Roi({0, 0, 0, c}, {1, 2, 8, channels}); };
  ExpectConv(config(), *lowered[0], "conv1_to_transform_shuffle_g0", *in, region(0, 16), w1, b1, *spread,
             region(0, 64));
  ExpectConv(config(), *lowered[1], "conv1_to_transform_shuffle_g1", *in, region(16, 16), w1, b1, *spread,
             region(64, 64));

  // The inner shuffle moves whole 4-channel groups of the spread buffer in the spread order:
  // output group k from input group 19 - k, then the unused tail 80 to 128 in place.
  const Inst& first_move = *lowered[2];
  ASSERT_EQ(first_move.GetType(), MOVE_TENSOR);
  // The inner shuffle writes through a view that the lowering creates over the second buffer. The
  // test takes it from the first move and expects the same object as the output of the other 20.
  const std::shared_ptr<Tensor> shuffled_view = first_move.outputs[0];
  EXPECT_EQ(shuffled_view->name, "Pseudo_buf2_CompleteROI");
  EXPECT_EQ(shuffled_view->sram_position, shuffled->sram_position);
  for (int32_t k = 0; k < 20; ++k) {
    // For k = 0, output channels 0 to 3 are read from channel 4 * 19 = 76, since the reversed
    // order starts with input channel 19.
    ExpectMove(config(), *lowered[2 + static_cast<size_t>(k)], *spread, shuffled_view,
               "shuffle_Pseudo_buf2_CompleteROI_" + std::to_string(4 * k) + "C~" + std::to_string(4 * k + 4) + "C", 0,
               4 * k, 4, 4 * (19 - k));
  }
  // The 20 groups fill 80 of the 128 channels. The other 48 are moved in one piece to the same
  // place, because the second convolutions read the buffer up to channel 127.
  ExpectMove(config(), *lowered[22], *spread, shuffled_view, "shuffle_Pseudo_buf2_CompleteROI_80C~128C", 0, 80, 48, 80);

  for (int32_t k = 0; k < 4; ++k) {
    // Convolution k turns shuffled channels 32k to 32k + 31 into output channels 8k to 8k + 7. The
    // last one writes channels 24 to 31, which lie wholly in the padding behind the 20 real
    // channels.
    ExpectConv(config(), *lowered[23 + static_cast<size_t>(k)], "conv2_to_transform_shuffle_g" + std::to_string(k),
               *shuffled, region(32 * k, 32), w2, b2, *out, region(8 * k, 8));
  }
  for (const auto& inst : lowered) {
    EXPECT_EQ(inst->original_inst, shuffle);
    EXPECT_EQ(inst->core_id, 1);
    EXPECT_EQ(inst->pe_number, 1);
  }
}

TEST_P(Q7ShuffleTest, SevenInputShuffleRefusesAnOutputStoredNarrowerThanTheFoldedChannels) {
  // The second convolutions write 32 channels of an output stored 20 channels wide.
  auto in = Feature("in", {1, 2, 8, 20}, 0);
  // The input gets the 32 stored channels that the first convolutions read, so the refusal comes
  // from the output alone.
  in->SetAlignedDim({1, 2, 8, 32});
  in->attributes->ddr_dim = in->GetAlignedDim();
  std::vector<int32_t> order;
  for (int32_t i = 19; i >= 0; --i) order.push_back(i);
  auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, Feature("out", {1, 2, 8, 20}, 3), order);
  shuffle->inputs = {in,
                     Feature("buf1", {1, 2, 8, 128}, 1),
                     Feature("buf2", {1, 2, 8, 128}, 2),
                     MakeTensor("w1", kTensorWeight, {64, 1, 1, 16}),
                     MakeTensor("b1", kTensorBias, {1, 1, 1, 64}, ELEMENT_TYPE_INT32),
                     MakeTensor("w2", kTensorWeight, {8, 1, 1, 32}),
                     MakeTensor("b2", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32)};
  // The sizes in the message are those of an output view: 20 stored channels against the 32 to be
  // written. The pattern is a regular expression, so the parentheses are escaped.
  EXPECT_EXIT(config().TransformShuffle(shuffle), KilledBySignal(SIGABRT),
              "aligned dim \\(1x2x8x20\\) should not be smaller than real dim \\(1x2x8x32\\)");
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7ShuffleTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
