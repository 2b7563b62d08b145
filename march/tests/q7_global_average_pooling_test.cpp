// The first generation's large global average pooling: per group of four channels, a move of the
// group into the pooling's buffer and one fully connected convolution over it; and, on the SRAM
// byte model, each move alone brings exactly its group's channels into the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_placed_tensors.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::kQ7Marches;
using ::qxdk::march_test::MakePlacedQ7Tensor;
using ::qxdk::march_test::RealQ7Config;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Alignment expected of the tensors a move reads and writes: a width of 9 rounds up to 16, and 10
// channels round up to 12.
const T4<uint32_t> kBlock{1, 1, 8, 4};
// Alignment expected around the convolution: height and width stay as they are, while 4 channels
// round up to 32.
const T4<uint32_t> kFcBlock{1, 1, 1, 32};
// Given to output channel 0 alone, all others having 1, so the test can tell which entry of the
// shift list the lowering takes.
constexpr int8_t kOutShift = 5;

// The tensors of one pooling and the instruction over them. The pooling takes its inputs in the
// order in, buffer, weight, bias, and the lowering is tested against exactly these four.
struct GapGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> buffer;
  std::shared_ptr<Tensor> weight;
  std::shared_ptr<Tensor> bias;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<PoolingInst> pool;
};

// The input of `d` in `layout` at slice 0, the buffer (one group of four channels) at slice 32
// from row 3 and the output at slice 64 from row 7, as the pooling's preparation leaves them; the
// pooling writes `written` (empty: the whole output).
GapGraph MakeGap(const Q7Q7AConfig& config, const T4<uint32_t>& d = {1, 9, 9, 10}, uint32_t layout = LAYOUT_NHCW_8W4C,
                 const Roi& written = Roi()) {
  // The defaults give 10 channels, which do not divide by four, so the last group is a short one
  // of 2. The 9 by 9 window also leaves a partial block in the width.
  GapGraph g;
  g.in = MakePlacedQ7Tensor(config, "x", kTensorFeature, d, layout, 0);
  g.buffer = MakePlacedQ7Tensor(config, "x_buf", kTensorSramBuffer, {d.n, d.h, d.w, 4}, LAYOUT_NHCW_8W4C, 32);
  // Starting at row 3 instead of 0 shows whether the lowering carries the buffer's own start row
  // into the tensors it builds. Row 7 of the output does the same for the output pieces.
  g.buffer->sram_position = SramPosition(32, 3);
  // Four kernels, each covering the full height, width and four channels of one group, so a single
  // application yields the group's four averages. The size does not depend on d.c, which lets all
  // groups share one weight.
  g.weight = march_test::MakeTensor("fc_w", kTensorWeight, {4, d.h, d.w, 4});
  g.bias = march_test::MakeTensor("fc_b", kTensorBias, {4, 1, 1, 1}, ELEMENT_TYPE_INT32);
  g.out = MakePlacedQ7Tensor(config, "y", kTensorFeature, {d.n, 1, 1, d.c}, LAYOUT_NHCW_8W4C, 64);
  g.out->sram_position = SramPosition(64, 7);
  // Axis 3 is the channel axis, so the list set below holds one shift per output channel, d.c
  // entries in all.
  g.out->attributes->shift_scale_axes = {3};
  std::vector<int8_t> shifts(d.c, 1);
  shifts[0] = kOutShift;
  g.out->SetShifts(shifts);
  // The kernel equals the input's height and width with no padding, so each channel has a single
  // window position and the output is 1 by 1.
  g.pool = std::make_shared<PoolingInst>("gap", g.in, g.out, HwPair<uint32_t>{d.h, d.w}, HwPair<int32_t>{0, 0},
                                         HwPair<uint32_t>{1, 1}, 2);
  // The constructor has already supplied the feature input, so these three become inputs 1, 2 and
  // 3. Their order matters, as the lowered convolution is expected to receive the weight and the
  // bias as its own inputs 1 and 2.
  g.pool->inputs.push_back(g.buffer);
  g.pool->inputs.push_back(g.weight);
  g.pool->inputs.push_back(g.bias);
  // An empty region is not passed on; the pooling then keeps the written region it was constructed
  // with.
  if (!written.Empty()) g.pool->SetOutputWrittenRoi(written);
  return g;
}

// All four alignment attributes of a tensor have to agree. They are checked one by one so that a
// failure shows which of them was left at another tensor's value.
void ExpectAlignments(const Tensor& t, const T4<uint32_t>& alignment, const std::string& label) {
  EXPECT_EQ(t.attributes->min_sram_layout_alignment, alignment) << label;
  EXPECT_EQ(t.attributes->min_loadstore_alignment, alignment) << label;
  EXPECT_EQ(t.attributes->inplace_alignment, alignment) << label;
  EXPECT_EQ(t.attributes->stage_dim_a, alignment) << label;
}

// Lowers the pooling directly and checks each move and convolution pair field by field, for whole
// outputs and for partial written regions, on each march in the list.
TEST(Q7TransformGlobalAveragePoolingTest, MovesEachChannelGroupThenConvolvesItWhole) {
  struct Case {
    const char* name;
    Roi written;
    std::vector<uint32_t> group_channels;  // k of each group
    int32_t first_channel;                 // c of the region
  };
  // A region is an offset followed by a size: offset 4 with size 6 covers channels 4 to 9, which
  // split into a group of 4 from channel 4 and a group of 2 from channel 8.
  const Case kCases[] = {
      {"10 channels: 4, 4 and a short 2", Roi(), {4, 4, 2}, 0},
      {"channels 4 to 9", Roi({0, 0, 0, 4}, {1, 1, 1, 6}), {4, 2}, 4},
      {"8 channels of 10", Roi({0, 0, 0, 0}, {1, 1, 1, 8}), {4, 4}, 0},
  };
  for (const char* march : kQ7Marches) {
    const Q7Q7AConfig& config = RealQ7Config(march);
    for (const Case& c : kCases) {
      const std::string label = std::string(march) + " " + c.name;
      GapGraph g = MakeGap(config, {1, 9, 9, 10}, LAYOUT_NHCW_8W4C, c.written);
      // A record with a recognisable value, so that the check on the convolution's record below
      // can tell a copy from an empty one.
      kernel::SQuantiParam params;
      params.output_right_shift = {3};
      g.pool->SetSQuantiParam(params);
      const InstList insts = config.TransformGlobalAveragePoolingToFc(g.pool);
      // Each group yields two instructions, the move at 2 * i and its convolution at 2 * i + 1.
      // This is an ASSERT because the loop indexes the list by that rule and would run past the
      // end of a shorter one.
      ASSERT_EQ(insts.size(), 2 * c.group_channels.size()) << label;
      for (size_t i = 0; i < c.group_channels.size(); ++i) {
        const std::string gl = label + " group " + std::to_string(i);
        const std::string index = std::to_string(i);
        const uint32_t k = c.group_channels[i];
        // First channel of the group within the whole tensor, not within the written region: the
        // case of channels 4 to 9 gives 4 for group 0 and 8 for group 1.
        const int32_t channel = c.first_channel + 4 * static_cast<int32_t>(i);
        // A failed cast gives null, so the two ASSERTs must come before the first use of either
        // pointer.
        const auto* move = dynamic_cast<const MoveTensorInst*>(insts[2 * i].get());
        const auto* conv = dynamic_cast<const ConvInst*>(insts[2 * i + 1].get());
        ASSERT_NE(move, nullptr) << gl;
        ASSERT_NE(conv, nullptr) << gl;
        EXPECT_EQ(move->name, "MOVE_" + index + "_INPUT_PART_gap") << gl;
        EXPECT_EQ(conv->name, "FC_CONV_" + index + "_of_gap") << gl;

        // The group's channels over the whole input, with the input's strides: channel block c / 4
        // lies two rows (two 8-column blocks) further per block.
        const Tensor& part = *move->inputs.at(0);
        EXPECT_EQ(part.name, "MOVE_TENSOR_INPUT" + index + "_BATCH_gap") << gl;
        EXPECT_TRUE(part.IsRoot()) << gl;
        // Separate attributes mean that narrowing the piece to k channels and setting its
        // alignments leaves the pooling's own input as it was.
        EXPECT_NE(part.attributes, g.in->attributes) << gl;
        EXPECT_EQ(part.GetLayout(), static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << gl;
        EXPECT_EQ(part.GetRealDim(), T4<uint32_t>(1, 9, 9, k)) << gl;
        // The aligned channel count stays 12, that of the whole input, even for a group of 2. It
        // sets the step from one line to the next: 12 / 4 channel blocks of two rows are 6 rows,
        // where a count of 4 would give 2 and read the wrong rows.
        EXPECT_EQ(part.GetAlignedDim(), T4<uint32_t>(1, 9, 16, 12)) << gl;
        ExpectAlignments(part, kBlock, gl);
        EXPECT_EQ(part.sram_range, g.in->sram_range) << gl;
        // The product is taken first and channel is a multiple of 4, so the division is exact:
        // channels 0, 4 and 8 start at rows 0, 2 and 4.
        EXPECT_EQ(part.sram_position, SramPosition(0, 2 * channel / 4)) << gl;

        const Tensor& packed = *move->outputs.at(0);
        EXPECT_EQ(packed.name, "OUTPUT_TEMP_BUF_OF_MOVE" + index + "_BATCH_gap") << gl;
        EXPECT_TRUE(packed.IsRoot()) << gl;
        EXPECT_NE(packed.attributes, g.buffer->attributes) << gl;
        EXPECT_EQ(packed.GetRealDim(), T4<uint32_t>(1, 9, 9, k)) << gl;
        // Unlike the source, the destination is packed to one group, so its aligned channel count
        // is 4 for k 4 and for k 2 alike.
        EXPECT_EQ(packed.GetAlignedDim(), T4<uint32_t>(1, 9, 16, 4)) << gl;
        ExpectAlignments(packed, kBlock, gl);
        EXPECT_EQ(packed.sram_range, g.buffer->sram_range) << gl;
        // Every group lands at the same buffer position. The order of the list is therefore
        // binding: a convolution has to read its group before the next move overwrites it.
        EXPECT_EQ(packed.sram_position, SramPosition(32, 3)) << gl;
        EXPECT_EQ(move->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 9, 9, k})) << gl;

        // The buffer, read as one vector, through the whole-input kernel.
        ASSERT_EQ(conv->inputs.size(), 3u) << gl;
        const Tensor& fc_in = *conv->inputs[0];
        EXPECT_EQ(fc_in.name, "FC_CONV_INPUT" + index + "_BATCH_gap") << gl;
        EXPECT_TRUE(fc_in.IsRoot()) << gl;
        EXPECT_EQ(fc_in.GetTensorType(), kTensorFeature) << gl << ": a feature, not the buffer's kind";
        EXPECT_EQ(fc_in.GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_32C)) << gl;
        EXPECT_TRUE(fc_in.attributes->stage_flags[kLayoutDetermined]) << gl;
        // Four channels even when the move brought 2, because the shared weight is four channels
        // deep.
        EXPECT_EQ(fc_in.GetRealDim(), T4<uint32_t>(1, 9, 9, 4)) << gl;
        EXPECT_EQ(fc_in.GetAlignedDim(), T4<uint32_t>(1, 9, 9, 32)) << gl;
        ExpectAlignments(fc_in, kFcBlock, gl);
        EXPECT_EQ(fc_in.sram_position, SramPosition(32, 3)) << gl;
        // The same tensor objects for each group, not copies.
        EXPECT_EQ(conv->inputs[1], g.weight) << gl;
        EXPECT_EQ(conv->inputs[2], g.bias) << gl;

        // Always a whole 4-channel part of the output, at the group's channel block.
        const Tensor& fc_out = *conv->outputs.at(0);
        EXPECT_EQ(fc_out.name, "y") << gl;
        EXPECT_TRUE(fc_out.IsRoot()) << gl;
        EXPECT_NE(fc_out.attributes, g.out->attributes) << gl;
        EXPECT_EQ(fc_out.GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_32C)) << gl;
        // A short group still produces four channels: the one from channel 8 covers 8 to 11, past
        // the 10 real channels of the output.
        EXPECT_EQ(fc_out.GetRealDim(), T4<uint32_t>(1, 1, 1, 4)) << gl;
        EXPECT_EQ(fc_out.GetAlignedDim(), T4<uint32_t>(1, 1, 1, 32)) << gl;
        ExpectAlignments(fc_out, kFcBlock, gl);
        EXPECT_EQ(fc_out.sram_range, g.out->sram_range) << gl;
        // One row per channel block, as the output is a single column wide: channels 0, 4 and 8 go
        // to rows 7, 8 and 9.
        EXPECT_EQ(fc_out.sram_position, SramPosition(64, 7 + channel / 4)) << gl;
        // All four entries repeat the shift of output channel 0, also for groups starting at
        // channel 4 or 8, whose own entries in the output's list are 1.
        EXPECT_EQ(fc_out.GetShifts(), std::vector<int8_t>(4, kOutShift)) << gl;
        EXPECT_EQ(conv->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 1, 1, 4})) << gl;

        EXPECT_EQ(conv->kernel[0], 9u) << gl;
        EXPECT_EQ(conv->kernel[1], 9u) << gl;
        EXPECT_EQ(conv->padding[0], 0) << gl;
        EXPECT_EQ(conv->padding[1], 0) << gl;
        EXPECT_EQ(conv->stride[0], 1u) << gl;
        EXPECT_EQ(conv->stride[1], 1u) << gl;
        EXPECT_EQ(conv->group_number, 1u) << gl;
        EXPECT_EQ(conv->conv_type, FULLY_CONNECTED) << gl;
        ASSERT_NE(conv->sq_param, nullptr) << gl;
        EXPECT_NE(conv->sq_param, g.pool->sq_param) << gl << ": a record of its own";
        EXPECT_EQ(conv->sq_param->output_right_shift, std::vector<int8_t>{3}) << gl;
        for (const Inst* made : {static_cast<const Inst*>(move), static_cast<const Inst*>(conv)}) {
          // The pooling was given no original instruction here, so the pieces refer to the pooling
          // itself. The registry test sets one and expects the pieces to refer to that.
          EXPECT_EQ(made->original_inst.get(), g.pool.get()) << gl << " " << made->name;
        }
      }
    }
  }
}

// Goes through TransformInsts instead of calling the lowering directly, which also shows what the
// new instructions take over from the pooling they replace.
TEST(Q7TransformGlobalAveragePoolingTest, LargeWindowsAreLoweredThroughTheRegistry) {
  const Q7Q7AConfig& config = RealQ7Config("Q7A");
  // Four channels make a single group, hence one move and one convolution.
  GapGraph g = MakeGap(config, {1, 8, 1, 4});
  auto model = std::make_shared<PoolingInst>("model_gap", g.in, g.out, HwPair<uint32_t>{8, 1}, HwPair<int32_t>{0, 0},
                                             HwPair<uint32_t>{1, 1}, 2);
  // The pooling now stands for another instruction. The pieces must point at that one, not at the
  // intermediate pooling that the lowering consumed.
  g.pool->SetOriginalInst(model.get());
  g.pool->core_id = 2;
  g.pool->segment_id = 5;
  const InstList insts = config.TransformInsts({g.pool});
  ASSERT_EQ(insts.size(), 2u);
  EXPECT_EQ(insts[0]->name, "MOVE_0_INPUT_PART_gap");
  EXPECT_EQ(insts[1]->name, "FC_CONV_0_of_gap");
  for (const std::shared_ptr<Inst>& made : insts) {
    EXPECT_EQ(made->original_inst, model) << made->name;
    EXPECT_EQ(made->core_id, 2) << made->name;
    EXPECT_EQ(made->segment_id, 5) << made->name;
  }
  // No scale-quantisation record on the pooling: none on the convolution.
  EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[1]).sq_param, nullptr);
}

// Each block starts from a graph that the lowering accepts and changes one property, so the
// message expected identifies the check that stopped it.
TEST(Q7TransformGlobalAveragePoolingDeathTest, RefusesWhatItCannotLower) {
  const Q7Q7AConfig& config = RealQ7Config("Q7 ");
  {
    GapGraph g = MakeGap(config);
    g.pool->inputs.pop_back();
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool),
                 "internal error: Q7 GAP transfer to FC: input must be 4\n")
        << "three inputs";
    // The same graph goes from three inputs to five, testing the count of four from both sides.
    g.pool->inputs.push_back(g.bias);
    g.pool->inputs.push_back(g.bias);
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool),
                 "internal error: Q7 GAP transfer to FC: input must be 4\n")
        << "five inputs";
  }
  {
    GapGraph g = MakeGap(config, {1, 9, 9, 16}, LAYOUT_NHCW_16W16C);
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool),
                 "internal error: input block dim must be \\{1, 1, 8 ,4\\}\n")
        << "16W16C input";
  }
  {
    GapGraph g = MakeGap(config);
    // The layout remains 8W4C and only the recorded alignments shrink, to a width of 4 where the
    // block needs 8.
    g.in->attributes->min_loadstore_alignment = {1, 1, 4, 4};
    g.in->attributes->min_sram_layout_alignment = {1, 1, 4, 4};
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool),
                 "internal error: Tensor x's alignment dim is not correct.\n")
        << "alignment below the block";
  }
  {
    // Two batches would need the written region to span more than one block of the SRAM, which one
    // run of moves does not cover.
    GapGraph g = MakeGap(config, {2, 9, 9, 10});
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool), "internal error: only write one Sram block\n")
        << "n 2";
  }
  {
    GapGraph g = MakeGap(config);
    g.pool->pooling_mode_ = 1;
    EXPECT_DEATH(config.TransformGlobalAveragePoolingToFc(g.pool),
                 "internal error: inst must be Global Average Pooling\n")
        << "average pooling";
  }
}

// ---- On the SRAM byte model ----

class Q7GlobalAveragePoolingBytesTest : public ::testing::TestWithParam<const char*> {};

// Runs the moves without the convolutions and checks three things: the values that arrive, the
// channels that must stay, and the bytes that were allowed to change.
TEST_P(Q7GlobalAveragePoolingBytesTest, EachMoveAloneFillsTheBufferWithItsGroup) {
  const Q7Q7AConfig& config = RealQ7Config(GetParam());
  GapGraph g = MakeGap(config);
  testing::SramModel model(config, 0xA5);
  model.Place(*g.in);
  model.Place(*g.buffer);
  model.Place(*g.out);
  const T4<uint32_t> d = g.in->GetRealDim();
  const std::vector<int64_t> data = testing::Iota(d.reduceMultiply());
  model.Write(*g.in, data);
  // Marks in the buffer, so that the channels a short group leaves are seen to stay.
  model.Write(*g.buffer, std::vector<int64_t>(g.buffer->GetRealDim().reduceMultiply(), -1));

  // Lowered after the tensors are placed and filled; 10 channels give three groups and so six
  // instructions.
  const InstList insts = config.TransformGlobalAveragePoolingToFc(g.pool);
  ASSERT_EQ(insts.size(), 6u);
  // Taken after both writes, so that only what a move changes counts as a difference.
  const std::vector<uint8_t> start = model.bytes();
  for (uint32_t group = 0; group < 3; ++group) {
    const std::string label = "group " + std::to_string(group);
    // A fresh copy for each group. With one model for all, the short last group would find
    // channels 2 and 3 holding the second group's values instead of the marks.
    testing::SramModel alone = model;
    const Inst& move = *insts[2 * group];
    const Tensor& packed = *move.outputs.at(0);
    alone.Run(move);

    const uint32_t k = packed.GetRealDim().c;
    // Built in the order n, h, w, c, with the channel running fastest, to match the order in which
    // the tensor is read back.
    std::vector<int64_t> expected;
    for (uint32_t h = 0; h < d.h; ++h) {
      for (uint32_t w = 0; w < d.w; ++w) {
        for (uint32_t c = 0; c < k; ++c) {
          // The channel index counts in the whole input: group 2 with c 1 is channel 9.
          const T4<int32_t> at(0, static_cast<int32_t>(h), static_cast<int32_t>(w),
                               static_cast<int32_t>(4 * group + c));
          expected.push_back(data[testing::ElementIndex(d, at)]);
        }
      }
    }
    EXPECT_EQ(alone.Read(packed), expected) << label;
    // The buffer's own view: the group's channels first, the rest of its four untouched.
    const std::vector<int64_t> buffer = alone.Read(*g.buffer);
    for (size_t i = 0; i < buffer.size(); ++i) {
      // The buffer has four channels and the channel runs fastest, so i % 4 is the element's
      // channel. For k 2 this checks channels 2 and 3; for k 4 it checks nothing.
      if (i % 4 >= k) {
        EXPECT_EQ(buffer[i], -1) << label << " element " << i;
      }
    }
    const std::vector<uint64_t> allowed = alone.RegionAddresses(packed, Roi({0, 0, 0, 0}, packed.GetRealDim()));
    const std::vector<uint64_t> changed = alone.ChangedSince(start);
    // Without this check, a move that did nothing would pass the loop below, which would have no
    // addresses to examine.
    EXPECT_FALSE(changed.empty()) << label;
    for (uint64_t address : changed) {
      // binary_search needs the allowed addresses in ascending order.
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << label << ": byte " << address;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Q7Marches, Q7GlobalAveragePoolingBytesTest, ::testing::ValuesIn(kQ7Marches),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The comparison goes through std::string because == on two const char
                           // pointers compares addresses. The names are mapped since gtest accepts
                           // no space in a parameter name, and "Q7 " has one.
                           return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
                         });

}  // namespace
}  // namespace qxdk
