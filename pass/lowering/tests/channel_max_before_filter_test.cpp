// PassAddChannelMaxBeforeFilter: the slice and channel max before second-generation filters, and
// the regrouping of the score channels (folded into the producing convolution or a shuffle).
#include "pass/lowering/channel_max_before_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using I4 = T4<int32_t>;
using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// D = 6 channels per anchor, the scores from channel 4: three anchors in 18 channels.
constexpr int32_t kAnchorDim = 6;
constexpr int32_t kScoreBegin = 4;
constexpr uint32_t kChannels = 18;
// Entry j names the old channel that ends up at j. The channels before the scores come first,
// anchor by anchor (0-3, 6-9, 12-15), then the scores (4, 5, 10, 11, 16, 17), so the scores fill
// channels 12 to 17.
const std::vector<int32_t> kRegrouped = {0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, 4, 5, 10, 11, 16, 17};

template <typename T>
std::vector<T> Iota(size_t n, T first = 0) {
  // The type of `first` fixes the element type, so the values must fit it: 18 values from 60 end
  // at 77, within int8.
  std::vector<T> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

/// Values in the channel order of kRegrouped: entry j of the result is `values[kRegrouped[j]]`.
template <typename T>
std::vector<T> Regrouped(const std::vector<T>& values) {
  // For 18 values counting up from 100, entry 4 of the result is 106, because `kRegrouped[4]` is
  // 6.
  std::vector<T> out;
  for (int32_t i : kRegrouped) out.push_back(values[static_cast<size_t>(i)]);
  return out;
}

// The score range is inclusive here: `channel_begin` 4 and `channel_end` 5 name two score channels
// of one anchor. `option_c` set to 1 asks for the scores of all anchors to be gathered first, and
// the pass clears it when that is done.
std::shared_ptr<FilterInst> MakeFilter(const std::string& name, std::shared_ptr<Tensor> in, bool regroup) {
  auto out = MakeFeature(name + "_out", {1, 1, 1, 16}, ELEMENT_TYPE_INT16);
  auto f = MakeFilterInst(name, std::move(in), out, false);
  f->anchor_dim = kAnchorDim;
  f->channel_begin = kScoreBegin;
  f->channel_end = kAnchorDim - 1;
  f->option_c = regroup ? 1 : 0;
  return f;
}

std::shared_ptr<Tensor> MakeScores(const std::string& name) {
  auto x = MakeFeature(name, {1, 4, 4, kChannels});
  std::vector<int8_t> shifts(kChannels);
  // Each channel gets a shift of its own, 3 for channel 0 up to 20 for channel 17, so a regrouping
  // or a wrongly chosen channel shows in the shifts alone.
  for (uint32_t c = 0; c < kChannels; ++c) shifts[c] = static_cast<int8_t>(c + 3);
  x->SetShifts(shifts);
  return x;
}

/// A 1x1 convolution into `out` whose weight rows, bias values and shifts all number the output
/// channel they belong to.
std::shared_ptr<ConvInst> MakeProducer(const std::shared_ptr<Tensor>& out, std::shared_ptr<Tensor> sumin = nullptr) {
  auto in = MakeFeature("in", {1, 4, 4, 2});
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({kChannels, 1, 1, 2});
  std::vector<int8_t> rows;
  // The row of channel 5 is {5, -5}. The minus works on an unsigned number, and the cast to int8
  // brings the wrapped value back to -5. Two values in a row show whether a row moves as a whole.
  for (uint32_t c = 0; c < kChannels; ++c) rows.insert(rows.end(), {static_cast<int8_t>(c), static_cast<int8_t>(-c)});
  weight->SetData(rows);
  // The weight shifts start at 20, the bias values at 100 and the bias shifts at 40, so that one
  // series copied in place of another would not pass.
  weight->SetShifts(Iota<int8_t>(kChannels, 20));
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({kChannels});
  bias->SetData(Iota<int32_t>(kChannels, 100));
  bias->SetShifts(Iota<int8_t>(kChannels, 40));
  return MakeConvInst("conv", in, weight, bias, std::move(sumin), out, {1, 1}, {0, 0}, {1, 1}, 1);
}

// The counter is cleared first, so the result is the changes of this run alone; tests call it a
// second time to show that the pass has nothing left to do.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassAddChannelMaxBeforeFilter().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassAddChannelMaxBeforeFilterTest, FirstGenerationLeavesTheListAlone) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    // The filter asks for regrouping, so an unchanged `option_c` shows that not even this request
    // is acted on.
    auto filter = MakeFilter("f", MakeScores("x"), true);
    PassFixture f(march, {filter});
    EXPECT_EQ(RunOnce(f), 0u) << march;
    EXPECT_EQ(f.pm->insts_.size(), 1u) << march;
    EXPECT_EQ(filter->inputs.size(), 1u) << march;
    EXPECT_EQ(filter->option_c, 1) << march;
  }
}

TEST(PassAddChannelMaxBeforeFilterTest, OneInputFilterReadsTheChannelMaxOfItsScores) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    const std::shared_ptr<Tensor> x = MakeScores("x");
    // The feature is made a model output to show that neither the slice's output nor the channel
    // max's output takes over that role from it.
    x->SetAsModelOutput();
    auto filter = MakeFilter("f", x, false);
    // An instruction behind the filter shows that the new ones go directly before the filter and
    // not to the end of the list.
    auto after = MakeTestInst(POOLING, "after", {MakeFeature("p")}, {MakeFeature("q")});
    PassFixture f(march, {filter, after});
    ASSERT_EQ(RunOnce(f), 1u) << march;
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"slice_fill_x", "channel_max_slice_fill_x_output", "f", "after"}))
        << march;

    auto& slice = dynamic_cast<SliceFillInst&>(*f.pm->insts_[0]);
    EXPECT_EQ(slice.inputs, (Tensors{x})) << march;
    const Tensor& s = *slice.outputs.at(0);
    EXPECT_EQ(s.name, "slice_fill_x_output") << march;
    EXPECT_EQ(s.GetRealDim(), (D{1, 4, 4, 2})) << march;
    EXPECT_TRUE(s.IsRoot()) << march;
    EXPECT_FALSE(s.IsModelOutput()) << march;
    // Channels 4 and 5 of the feature have shifts 7 and 8, yet the slice's output carries 3, the
    // shift of channel 0, for both.
    EXPECT_EQ(s.GetShifts(), (std::vector<int8_t>{3, 3})) << march << ": the feature's first shift";
    EXPECT_EQ(slice.begin_, (I4{0, 0, 0, 4})) << march;
    // The slice's end is exclusive, so the filter's inclusive `channel_end` of 5 becomes 6.
    EXPECT_EQ(slice.end_, (I4{1, 4, 4, 6})) << march;
    EXPECT_EQ(slice.step_, (I4{1, 1, 1, 1})) << march;
    EXPECT_EQ(slice.output_begin_, (I4{0, 0, 0, 0})) << march;
    EXPECT_EQ(slice.output_end_, (I4{1, 4, 4, 2})) << march;
    EXPECT_EQ(slice.output_step_, (I4{1, 1, 1, 1})) << march;
    EXPECT_EQ(slice.original_inst, filter) << march;

    auto& max = dynamic_cast<ChannelMaxInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(max.inputs.at(0).get(), &s) << march;
    const std::shared_ptr<Tensor> t = max.outputs.at(0);
    EXPECT_EQ(t->name, "channel_max_slice_fill_x_output_output") << march;
    EXPECT_EQ(t->GetRealDim(), (D{1, 4, 4, 2})) << march;
    EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT16) << march;
    EXPECT_FALSE(t->IsModelOutput()) << march;
    EXPECT_EQ(t->GetShifts().at(0), 3) << march;
    EXPECT_EQ(max.return_choice, ChannelMaxInst::INDEX_AND_VALUE) << march;
    EXPECT_EQ(max.run_length_encoding, 0) << march;
    // The slice makes the scores start at channel 0, so the offset 4 keeps their place in the full
    // feature.
    EXPECT_EQ(max.class_offset, 4) << march;
    EXPECT_EQ(max.group_number, 1u) << march;
    EXPECT_EQ(max.reserved, 1) << march;
    EXPECT_EQ(max.channel_per_group, 2u) << march;
    EXPECT_EQ(max.original_inst, filter) << march;

    // The order matters: the channel max result comes first and the whole feature second.
    EXPECT_EQ(filter->inputs, (Tensors{t, x})) << march;
    // The range no longer selects scores, since the slice has done so; it spans all 18 channels of
    // the feature.
    EXPECT_EQ(filter->channel_begin, 0) << march;
    EXPECT_EQ(filter->channel_end, 18) << march << ": the feature's channel count";
    EXPECT_EQ(filter->multi_input_mode, 1u) << march;
    EXPECT_EQ(filter->option_b, 1u) << march;
    EXPECT_TRUE(x->IsModelOutput()) << march << ": the feature itself keeps its role";

    // The second input marks a filter as converted. Without that mark a repeated run would put
    // another slice and channel max before it.
    EXPECT_EQ(RunOnce(f), 0u) << march << ": a two-input filter is only checked";
    EXPECT_EQ(f.pm->insts_.size(), 4u) << march;
  }
}

TEST(PassAddChannelMaxBeforeFilterTest, ScoresOfAnotherProducerAreGatheredByAShuffle) {
  // Each case breaks one condition for folding the regrouping into the producer: it must be a
  // convolution, without a sum-in, the only writer of the scores, and its output must have one
  // reader.
  struct Case {
    const char* name;
    bool conv;        // the producer is a convolution (else a pooling)
    bool sumin;       // the convolution has a sum-in
    bool second_use;  // one more Inst reads the scores
    bool second_producer;
  };
  const Case kCases[] = {
      {"pooling producer", false, false, false, false},
      {"convolution with a sum-in", true, true, false, false},
      {"convolution output read twice", true, false, true, false},
      {"two producers", true, false, false, true},
  };
  for (const Case& c : kCases) {
    const std::shared_ptr<Tensor> x = MakeScores("x");
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.conv) {
      // The sum-in has the scores' 18 channels in their old order, so regrouping the weights alone
      // would add it to the wrong channels.
      insts.push_back(MakeProducer(x, c.sumin ? MakeFeature("sum", {1, 4, 4, kChannels}) : nullptr));
    } else {
      insts.push_back(MakeTestInst(POOLING, "pool", {MakeFeature("p", {1, 8, 8, kChannels})}, {x}));
    }
    if (c.second_producer) insts.push_back(MakeTestInst(POOLING, "also", {MakeFeature("p2")}, {x}));
    auto filter = MakeFilter("f", x, true);
    insts.push_back(filter);
    if (c.second_use) insts.push_back(MakeTestInst(POOLING, "reader", {x}, {MakeFeature("r")}));
    PassFixture f(kMarchV31, insts);
    const size_t before = insts.size();
    ASSERT_EQ(RunOnce(f), 2u) << c.name << ": the filter and its regrouping";
    // The three additions are the shuffle, the slice and the channel max.
    ASSERT_EQ(f.pm->insts_.size(), before + 3) << c.name;
    // The shuffle takes the filter's old place, index 1 behind a lone producer and index 2 when
    // there are two. A second reader stands behind the filter and does not shift it.
    const size_t at = c.second_producer ? 2 : 1;
    auto* shuffle = dynamic_cast<ShuffleInst*>(f.pm->insts_[at].get());
    ASSERT_NE(shuffle, nullptr) << c.name;
    EXPECT_EQ(shuffle->name, "shuffle_f_input") << c.name;
    EXPECT_EQ(shuffle->shuffle_index_, kRegrouped) << c.name;
    EXPECT_EQ(shuffle->inputs, (Tensors{x})) << c.name;
    EXPECT_EQ(shuffle->original_inst, filter) << c.name;
    const std::shared_ptr<Tensor> shuffled = shuffle->outputs.at(0);
    EXPECT_EQ(shuffled->name, "shuffle_x") << c.name;
    EXPECT_TRUE(shuffled->IsRoot()) << c.name;
    EXPECT_EQ(f.pm->insts_[at + 1]->name, "slice_fill_shuffle_x") << c.name;
    auto& slice = dynamic_cast<SliceFillInst&>(*f.pm->insts_[at + 1]);
    EXPECT_EQ(slice.inputs, (Tensors{shuffled})) << c.name;
    // The inclusive range 12 to 17 left by the regrouping becomes 12 to 18 in the slice.
    EXPECT_EQ(slice.begin_, (I4{0, 0, 0, 12})) << c.name << ": all scores from channel 12";
    EXPECT_EQ(slice.end_, (I4{1, 4, 4, 18})) << c.name;
    auto& max = dynamic_cast<ChannelMaxInst&>(*f.pm->insts_[at + 2]);
    EXPECT_EQ(max.class_offset, 12) << c.name;
    // The scores of all three anchors, two each, now lie side by side and are searched as one run
    // of 6 channels.
    EXPECT_EQ(max.channel_per_group, 6u) << c.name;
    EXPECT_EQ(f.pm->insts_[at + 3], filter) << c.name;
    EXPECT_EQ(filter->inputs.at(1), shuffled) << c.name;
    EXPECT_EQ(filter->option_c, 0) << c.name;
    if (c.conv) {
      // Folding would have renamed the convolution, so the old name shows that it was left alone.
      EXPECT_EQ(f.pm->insts_[0]->name, "conv") << c.name << ": not folded";
    }
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
  }
}

// The step is called on its own here, because the full pass overwrites the filter's range
// afterwards and hides what the regrouping set.
TEST(PassAddChannelMaxBeforeFilterTest, ReorderingSetsTheGatheredScoreRange) {
  const std::shared_ptr<Tensor> x = MakeScores("x");
  auto filter = MakeFilter("f", x, true);
  PassFixture f(kMarchV31, {filter});
  // The new instructions are returned and not put into the list; the caller has to place them
  // before the filter, which already reads their output.
  std::vector<std::shared_ptr<Inst>> before = pass::ReorderFilterChannels(*f.pm, *filter);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(before.size(), 1u);
  // Three anchors with four leading channels each put the first score at 3*4=12, and the last at
  // 17, inclusive as before.
  EXPECT_EQ(filter->channel_begin, 12);
  EXPECT_EQ(filter->channel_end, 17);
  EXPECT_EQ(filter->option_c, 0);
  EXPECT_EQ(filter->inputs, before[0]->outputs);
}

TEST(PassAddChannelMaxBeforeFilterTest, FoldsTheRegroupingIntoTheOnlyProducer) {
  for (bool quantised : {false, true}) {
    const char* name = quantised ? "scale-quantised" : "shift-quantised";
    const std::shared_ptr<Tensor> x = MakeScores("x");
    auto conv = MakeProducer(x);
    kernel::SQuantiParam param;
    // The four per-channel vectors have 18 entries and must follow the channels.
    // `input_left_shift` has a single entry that holds for the whole input, so indexing it by
    // channel would run past its end.
    param.accu_right_shift = Iota<int8_t>(kChannels, 1);
    param.output_scale = Iota<int32_t>(kChannels, 1000);
    param.output_right_shift = Iota<int8_t>(kChannels, 30);
    param.bias_left_shift = Iota<int8_t>(kChannels, 60);
    param.input_left_shift = {5};
    if (quantised) conv->SetSQuantiParam(param);
    // This keeps the record from before the run, to show later that the pass changed a copy; it is
    // null in the shift-quantised round.
    auto shared = conv->sq_param;
    const std::shared_ptr<Tensor> weight = conv->inputs[1];
    const std::shared_ptr<Tensor> bias = conv->inputs[2];
    auto filter = MakeFilter("f", x, true);
    PassFixture f(kMarchV31, {conv, filter});
    // As with the shuffle, the filter and its regrouping count one each, but no instruction is
    // added for the regrouping here.
    ASSERT_EQ(RunOnce(f), 2u) << name;
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"reorder_weight_conv", "slice_fill_reorder_weight_x",
                                              "channel_max_slice_fill_reorder_weight_x_output", "f"}))
        << name;

    const std::shared_ptr<Tensor> y = conv->outputs.at(0);
    // The regrouped channels go into a new tensor, so `x` keeps describing the old order.
    EXPECT_NE(y, x) << name;
    EXPECT_EQ(y->name, "reorder_weight_x") << name;
    EXPECT_TRUE(y->IsRoot()) << name;
    EXPECT_EQ(filter->inputs.at(1), y) << name;
    EXPECT_EQ(f.pm->insts_[1]->inputs, (Tensors{y})) << name;

    const Tensor& w = *conv->inputs[1];
    EXPECT_NE(&w, weight.get()) << name << ": a copy is regrouped";
    EXPECT_TRUE(w.IsWeight()) << name;
    std::vector<int8_t> rows;
    // Both values of a row move together: row 4 of the copy is {6, -6}, taken from old channel 6.
    for (int32_t ch : kRegrouped) rows.insert(rows.end(), {static_cast<int8_t>(ch), static_cast<int8_t>(-ch)});
    EXPECT_EQ(w.GetData<int8_t>(), rows) << name;
    EXPECT_EQ(w.GetShifts(), Regrouped(Iota<int8_t>(kChannels, 20))) << name;
    // The source weight must stay as it was, since other instructions may read the same tensor.
    EXPECT_EQ(weight->GetShifts(), Iota<int8_t>(kChannels, 20)) << name << ": the original stays";

    const Tensor& b = *conv->inputs[2];
    EXPECT_NE(&b, bias.get()) << name;
    EXPECT_EQ(b.GetData<int32_t>(), Regrouped(Iota<int32_t>(kChannels, 100))) << name;
    EXPECT_EQ(b.GetShifts(), Regrouped(Iota<int8_t>(kChannels, 40))) << name;
    EXPECT_EQ(bias->GetData<int32_t>(), Iota<int32_t>(kChannels, 100)) << name;

    std::vector<int8_t> output_shifts(kChannels);
    for (uint32_t ch = 0; ch < kChannels; ++ch) output_shifts[ch] = static_cast<int8_t>(ch + 3);
    // The two kinds keep the output scale in different places. With a record, its vectors are
    // regrouped and the output's own shifts stay in the old order; without one, the output's
    // shifts have to be regrouped.
    if (quantised) {
      EXPECT_EQ(y->GetShifts(), output_shifts) << name << ": the record carries the output scale";
      ASSERT_NE(conv->sq_param, nullptr);
      // The record is held by a shared pointer, so it is copied before the change; other holders
      // would otherwise see their channels reordered.
      EXPECT_NE(conv->sq_param, shared) << name << ": no longer shared";
      EXPECT_EQ(conv->sq_param->accu_right_shift, Regrouped(param.accu_right_shift)) << name;
      EXPECT_EQ(conv->sq_param->output_scale, Regrouped(param.output_scale)) << name;
      EXPECT_EQ(conv->sq_param->output_right_shift, Regrouped(param.output_right_shift)) << name;
      EXPECT_EQ(conv->sq_param->bias_left_shift, Regrouped(param.bias_left_shift)) << name;
      EXPECT_EQ(conv->sq_param->input_left_shift, (std::vector<int8_t>{5})) << name << ": one value for all";
      EXPECT_EQ(shared->output_scale, param.output_scale) << name;
    } else {
      EXPECT_EQ(y->GetShifts(), Regrouped(output_shifts)) << name;
    }
    EXPECT_EQ(RunOnce(f), 0u) << name;
  }
}

TEST(PassAddChannelMaxBeforeFilterTest, WeightTypeDecidesTheRegrouping) {
  auto w = Tensor::CreateWeight("w", ELEMENT_TYPE_INT16);
  w->SetDefaultDimVectorMapper(false);
  w->SetRealDimVector({3, 1, 1, 1});
  w->SetData(std::vector<int16_t>{7, 8, 9});
  w->SetShifts({1, 2, 3});
  auto conv = MakeProducer(MakeScores("x"));
  // The two counts make up one anchor. With 1+2=3 and three rows there is a single anchor, so
  // nothing moves, and the same holds for 2+1 below.
  pass::ReorderConvWeightChannels(ELEMENT_TYPE_INT16, w, 1, 2, *conv);
  EXPECT_EQ(conv->inputs[1], w);
  EXPECT_EQ(w->GetData<int16_t>(), (std::vector<int16_t>{7, 8, 9}));
  pass::ReorderConvWeightChannels(ELEMENT_TYPE_INT16, w, 2, 1, *conv);
  EXPECT_EQ(w->GetData<int16_t>(), (std::vector<int16_t>{7, 8, 9}));
  w->SetRealDimVector({4, 1, 1, 1});
  w->SetData(std::vector<int16_t>{1, 2, 3, 4});
  w->SetShifts({1, 2, 3, 4});
  // Four rows with 1+1 channels are two anchors: rows 0 and 2 come first, then 1 and 3, so 1, 2,
  // 3, 4 becomes 1, 3, 2, 4. The tensor passed in is itself changed.
  pass::ReorderConvWeightChannels(ELEMENT_TYPE_INT16, w, 1, 1, *conv);
  EXPECT_EQ(w->GetData<int16_t>(), (std::vector<int16_t>{1, 3, 2, 4}));
  EXPECT_EQ(w->GetShifts(), (std::vector<int8_t>{1, 3, 2, 4}));
  // With one shift for all rows there is nothing to reorder, and picking shifts by channel would
  // read past the single entry.
  w->SetShift(6);
  pass::ReorderConvWeightChannels(ELEMENT_TYPE_INT16, w, 1, 1, *conv);
  EXPECT_EQ(w->attributes->shifts, (std::vector<int8_t>{6})) << "one shift for the whole weight stays one";
  // The element type passed in has to match the weight's own: int8 on this int16 weight ends the
  // program, as does a type the regrouping does not handle.
  EXPECT_DEATH(pass::ReorderConvWeightChannels(ELEMENT_TYPE_INT8, w, 1, 1, *conv), "internal error: \n");
  EXPECT_DEATH(pass::ReorderConvWeightChannels(ELEMENT_TYPE_FLOAT32, w, 1, 1, *conv),
               "internal error: Unexpected element_type 5\n");
}

TEST(PassAddChannelMaxBeforeFilterDeathTest, BrokenFilters) {
  // The change is a plain function pointer, so the lambdas below capture nothing and work only on
  // the filter and the options they are given.
  struct Case {
    const char* name;
    void (*breaks)(FilterInst&, CompilerOptions&);
    const char* message;
  };
  const Case kCases[] = {
      {"channel max flag already set", [](FilterInst& f, CompilerOptions&) { f.multi_input_mode = 1; },
       "internal error: \n"},
      {"score range is not one anchor",
       [](FilterInst& f, CompilerOptions&) {
         f.option_c = 1;
         // The range 4 to 4 stops one channel short of the anchor's last channel, 5.
         f.channel_end = 4;
       },
       "internal error: \n"},
      {"channels are not whole anchors",
       [](FilterInst& f, CompilerOptions&) {
         f.option_c = 1;
         // With 5 channels per anchor the range 4 to 4 does reach the anchor's end, so the range
         // check passes; the failure comes from 18 not being a multiple of 5.
         f.anchor_dim = 5;
         f.channel_end = 4;
       },
       "internal error: \n"},
      {"score index of a converted filter",
       [](FilterInst& f, CompilerOptions&) {
         // The second input makes the pass treat the filter as converted and only check it, which
         // is where the score index is tested.
         f.inputs.push_back(MakeFeature("second"));
         f.option_b = 2;
       },
       "The filter currently only supports specifying the index of the score as 1"},
      {"model input in a native layout",
       [](FilterInst& f, CompilerOptions& o) {
         f.inputs.push_back(MakeFeature("second"));
         f.inputs[0]->SetFeatureType(kFeatureModelInput);
         // The input index picks the entry of `input_native_mode`: index 1 selects NHWC here,
         // which is refused.
         f.inputs[0]->SetInputIndex(1);
         o.input_native_mode = {ANY, NHWC};
       },
       "When the first input of the filter is used as the input of the model, then this tensor must \" \"specify the "
       "layout as TNX_RAW."},
  };
  for (const Case& c : kCases) {
    // The filter and the fixture are built inside the statement, so each case breaks a fresh
    // filter. The change comes after the fixture exists, because it also touches the fixture's
    // options.
    EXPECT_DEATH(
        {
          auto filter = MakeFilter("f", MakeScores("x"), false);
          PassFixture f(kMarchV31, {filter});
          c.breaks(*filter, f.options);
          RunOnce(f);
        },
        c.message)
        << c.name;
  }
}

TEST(PassAddChannelMaxBeforeFilterTest, ModelInputInTheRawLayoutIsAccepted) {
  auto filter = MakeFilter("f", MakeScores("x"), false);
  filter->inputs.push_back(MakeFeature("second"));
  filter->inputs[0]->SetFeatureType(kFeatureModelInput);
  filter->inputs[0]->SetInputIndex(1);
  PassFixture f(kMarchV31, {filter});
  // Only the entry at the input's index counts: index 1 is ANY and passes, although entry 0 is
  // NHWC.
  f.options.input_native_mode = {NHWC, ANY};
  EXPECT_EQ(RunOnce(f), 0u);
  // With a single entry, index 1 lies outside the list and the lookup throws, so the list needs an
  // entry for the input's index.
  f.options.input_native_mode = {ANY};
  EXPECT_THROW(RunOnce(f), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::testing
