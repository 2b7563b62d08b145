// The channel maximum of features wider than 64 channels.
#include "pass/graph/wide_channel_max.h"

#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/view_insts.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::LowerWideChannelMax;

// Builds the feature with MakeFeature, then replaces its shifts with the given list. Callers pass
// one entry per channel (dims.c of them, all equal), so a test can see whether the lowering
// reduces that list to a single shift.
std::shared_ptr<Tensor> MakeShiftedFeature(const std::string& name, const T4<uint32_t>& dims,
                                           std::vector<int8_t> shifts) {
  auto t = MakeFeature(name, dims);
  t->SetShifts(std::move(shifts));
  return t;
}

// Collects the real dims in list order, so one EXPECT_EQ checks both how many inputs an
// instruction has and the shape of each.
std::vector<T4<uint32_t>> Dims(const std::vector<std::shared_ptr<Tensor>>& tensors) {
  std::vector<T4<uint32_t>> dims;
  for (const auto& t : tensors) dims.push_back(t->GetRealDim());
  return dims;
}

// Runs the lowering on four channel counts and compares the exact instruction list. The counts
// cover both kinds of last group: 128 and 100 end in a group of several channels, which gets its
// own MAX, while 65 and 129 leave one channel over, which gets none and is joined by
// CONCAT_LAST_ONE_x at the end.
TEST(WideChannelMaxTest, GroupsOf64ChannelsGiveTheScoreAndOutShapes) {
  using D = T4<uint32_t>;
  struct Case {
    const char* name;
    uint32_t c;
    uint32_t w;
    // Names in emission order; a reordered, renamed or extra instruction fails the case.
    std::vector<std::string> insts;
    // Seven columns fold in pairs into four, so the score is 4 wide with 8 channels until 2Cto2W
    // unfolds it. A single column has nothing to unfold and keeps one channel per group.
    D score;
    // True where the convolution comes last: the lowering then points `out` at another tensor
    // instead of writing the one it was given.
    bool out_replaced;
    // Where the last instruction is the convolution, these are its feature, weight and bias.
    std::vector<D> final_inputs;  // of the last Inst
    D out;
  };
  const Case kCases[] = {
      {"65 wide",
       65,
       7,
       {"SPLIT_x_", "MAX_split_input_argmax_0_x", "FoldW_split_input_argmax_flod_0_x",
        "REMOVE_INDEX_split_input_argmax_flod_0_x_", "2Cto2W_unfold_score_fold_argmax_concat_tensor_x",
        "CONCAT_LAST_ONE_x"},
       {1, 3, 4, 8},
       false,
       {{1, 3, 7, 1}, {1, 3, 7, 1}},
       {1, 3, 7, 2}},
      {"128 wide",
       128,
       7,
       {"SPLIT_x_", "MAX_split_input_argmax_0_x", "MAX_split_input_argmax_1_x", "FoldW_split_input_argmax_flod_0_x",
        "FoldW_split_input_argmax_flod_1_x", "CONCAT_x_", "REMOVE_INDEX_fold_argmax_concat_tensor_x_", "2Cto2W_out"},
       {1, 3, 4, 8},
       false,
       {{1, 3, 4, 8}},
       {1, 3, 7, 2}},
      {"100 in one column",
       100,
       1,
       {"SPLIT_x_", "MAX_split_input_argmax_0_x", "MAX_split_input_argmax_1_x", "FoldW_split_input_argmax_flod_0_x",
        "FoldW_split_input_argmax_flod_1_x", "CONCAT_x_", "REMOVE_INDEX_fold_argmax_concat_tensor_x_"},
       {1, 3, 1, 2},
       true,
       {{1, 3, 1, 4}, {2, 1, 1, 4}, {2, 1, 1, 1}},
       {1, 3, 1, 2}},
      {"129 in one column",
       129,
       1,
       {"SPLIT_x_", "MAX_split_input_argmax_0_x", "MAX_split_input_argmax_1_x", "FoldW_split_input_argmax_flod_0_x",
        "FoldW_split_input_argmax_flod_1_x", "CONCAT_x_", "REMOVE_INDEX_fold_argmax_concat_tensor_x_",
        "CONCAT_LAST_ONE_x"},
       {1, 3, 1, 2},
       false,
       {{1, 3, 1, 2}, {1, 3, 1, 1}},
       {1, 3, 1, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto x = MakeShiftedFeature("x", {1, 3, c.w, c.c}, std::vector<int8_t>(c.c, 6));
    std::shared_ptr<Tensor> out = MakeFeature("out", c.out);
    // Keeps the caller's tensor, since the call below may reassign `out`.
    const std::shared_ptr<Tensor> given = out;
    const auto insts = LowerWideChannelMax(x, out);
    EXPECT_EQ(InstNames(insts), c.insts);
    EXPECT_EQ(out != given, c.out_replaced);
    EXPECT_EQ(out->GetRealDim(), c.out);
    EXPECT_EQ(Dims(insts.back()->inputs), c.final_inputs);
    if (!c.out_replaced) {
      EXPECT_EQ(insts.back()->outputs[0], given);
    }

    // The split cuts 64-channel groups along C.
    auto split = std::dynamic_pointer_cast<ConcatSplitInst>(insts[0]);
    // The checks below dereference the split, so a failed cast ends the test here, along with the
    // remaining cases.
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->direction, 3);
    EXPECT_EQ(split->inputs[0], x);
    std::vector<int32_t> sizes;
    // Taking min(left, 64) off each time ends exactly at 0 without unsigned wrap: 129 gives 64,
    // 64, 1 and 100 gives 64, 36.
    for (uint32_t left = c.c; left > 0; left -= std::min(left, 64u))
      sizes.push_back(static_cast<int32_t>(std::min(left, 64u)));
    EXPECT_EQ(split->split_size_, sizes);

    // Every new tensor is int8 with the input's first shift; the score is the convolution's output.
    for (const auto& inst : insts) {
      for (const auto& t : inst->outputs) {
        // The caller's tensor got its attributes from MakeFeature, not from the lowering, so it is
        // exempt.
        if (t == given) continue;
        EXPECT_EQ(t->GetElementType(), uint32_t{ELEMENT_TYPE_INT8}) << t->name;
        EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{6}) << t->name;
      }
      if (inst->GetType() == CONV) {
        EXPECT_EQ(inst->outputs[0]->name, "score_fold_argmax_concat_tensor_x");
        EXPECT_EQ(inst->outputs[0]->GetRealDim(), c.score);
        EXPECT_EQ(inst->inputs[2]->GetShifts(), std::vector<int8_t>(c.score.c, 6)) << "bias shift";
      }
    }
  }
}

// The convolution's weight keeps the value channels (1 and 3 of each folded group of four) and
// drops the index channels.
TEST(WideChannelMaxTest, RemoveIndexWeightPicksTheValueChannels) {
  struct Case {
    const char* name;
    uint32_t c;
    uint32_t w;
    // With four columns, group g and folded column k read input 4g + 2k + 1 into output 4k + g: g
    // = 1, k = 1 gives {5, 7}. With one column, group g reads input 2g + 1.
    std::vector<std::pair<uint32_t, uint32_t>> ones;  // (output channel, input channel)
  };
  const Case kCases[] = {
      {"two groups, folded", 128, 4, {{0, 1}, {4, 3}, {1, 5}, {5, 7}}},
      {"two groups, one column", 100, 1, {{0, 1}, {1, 3}}},
  };
  for (const Case& c : kCases) {
    auto x = MakeShiftedFeature("x", {1, 2, c.w, c.c}, std::vector<int8_t>(c.c, 2));
    std::shared_ptr<Tensor> out = MakeFeature("out", {1, 2, c.w, 2});
    const auto insts = LowerWideChannelMax(x, out);
    std::shared_ptr<Inst> conv;
    for (const auto& inst : insts)
      if (inst->GetType() == CONV) conv = inst;
    ASSERT_NE(conv, nullptr) << c.name;
    const Tensor& weight = *conv->inputs[1];
    EXPECT_EQ(weight.name, "W_score_fold_argmax_concat_tensor_x") << c.name;
    const T4<uint32_t> wd = weight.GetRealDim();
    // Rows are output channels and columns input channels. Starting from zeros also checks that no
    // index channel leaks into a score.
    std::vector<int8_t> want(static_cast<size_t>(wd.n) * wd.c, 0);
    for (auto [o, i] : c.ones) want[static_cast<size_t>(o) * wd.c + i] = 1;
    EXPECT_EQ(weight.GetData<int8_t>(), want) << c.name;
    EXPECT_EQ(conv->inputs[2]->GetData<int32_t>(), std::vector<int32_t>(wd.n, 0)) << c.name;
  }
}

// 65 channels make one full group and one leftover channel, so there is a single folded argmax and
// the convolution must read it directly.
TEST(WideChannelMaxTest, OneGroupMakesNoConcat) {
  auto x = MakeShiftedFeature("x", {1, 2, 5, 65}, std::vector<int8_t>(65, 1));
  std::shared_ptr<Tensor> out = MakeFeature("out", {1, 2, 5, 2});
  int convs = 0;
  for (const auto& inst : LowerWideChannelMax(x, out)) {
    EXPECT_NE(inst->name, "CONCAT_x_");
    if (inst->GetType() != CONV) continue;
    ++convs;
    EXPECT_EQ(inst->inputs[0]->name, "split_input_argmax_flod_0_x") << "reads the one folded argmax";
  }
  // Without this count, the input check in the loop would pass unnoticed if no convolution were
  // made.
  EXPECT_EQ(convs, 1);
}

}  // namespace
}  // namespace qxdk::testing
