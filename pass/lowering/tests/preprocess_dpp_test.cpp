// PassPreProcessDpp on the second generation: result formatting, table encoding, the anchor
// regrouping of feature channels (at the producing convolution or by a shuffle) and the filters.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/regroup_rows.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The permutation of 2 anchors of 4 box and 5 class channels.
const std::vector<int32_t> kTwoAnchorsFiveClasses = {0, 1, 2, 3, 9, 10, 11, 12, 4, 5, 6, 7, 8, 13, 14, 15, 16, 17};

// Builds a 1x1x1xcount int32 literal in which all entries are 3 and the shift is 7. The values are
// uniform, so tests can rely on the table being encoded but not on its contents.
std::shared_ptr<Tensor> Table(const std::string& name, uint32_t count) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  t->SetDefaultDimVectorMapper(4, false);
  t->SetRealDimVector({1, 1, 1, count});
  t->SetData(std::vector<int32_t>(count, 3));
  t->SetShift(7);
  return t;
}

std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t c) {
  auto t = MakeFeature(name, {1, 4, 4, c});
  t->attributes->shifts = {2};
  return t;
}

// The anchor count, class list and stable sort are overwritten whatever the caller passes in attr;
// other attributes survive. With 2 anchors and 5 classes a matching feature needs 2 * (4 + 5) = 18
// channels, which is why the tests build features of that depth.
std::shared_ptr<DetectionPostProcessInst> Dpp(const std::string& name, const std::shared_ptr<Tensor>& feature,
                                              DetectionPostProcessAttr attr = {}) {
  attr.num_anchors = {2};
  attr.class_num_list = {5};
  attr.stable_sort = true;
  return std::make_shared<DetectionPostProcessInst>(
      name, Tensors{feature, Table(name + "_anchors", 8), Table(name + "_exps", 16)},
      Tensors{MakeFeature(name + "_boxes", {1, 1, 1, 64})}, std::move(attr));
}

// A 1x1 convolution writing `out` with weight rows numbered by their output channel.
std::shared_ptr<ConvInst> Producer(const std::shared_ptr<Tensor>& out) {
  const uint32_t c = out->GetRealDim().c;
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w");
  weight->SetDefaultDimVectorMapper(false);
  // The output channel is the leading dimension, so reordering output channels means moving whole
  // rows of two weights together with their bias entry.
  weight->SetRealDimVector({c, 1, 1, 2});
  std::vector<int8_t> rows(c * 2);
  // Both weights of row k hold k, since i / 2 gives 0, 0, 1, 1 and so on, and the bias below holds
  // 100 + k. After a reorder each value names the channel it came from. The int8 cast keeps this
  // exact up to 128 channels.
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int8_t>(i / 2);
  weight->SetData(std::move(rows));
  weight->SetShift(1);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("b");
  bias->SetRealDimMapper({0});
  bias->SetRealDimVector({c});
  std::vector<int32_t> values(c);
  std::iota(values.begin(), values.end(), 100);
  bias->SetData(std::move(values));
  bias->SetShift(0);
  return MakeConvInst("conv", Feature("x", 2), weight, bias, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
}

// The counter is cleared first, so the result covers this run alone. A new pass object is made
// each time, so progress from one run to the next has to be read from the instructions, chiefly
// extra_values.
uint64_t RunPass(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassPreProcessDpp().Run(*f.pm);
  return f.pm->num_changes_;
}

// The input rows hold their own index, so the moved rows read directly as a list of source rows:
// boxes 0-3 and 9-12 of both anchors, then classes 4-8 and 13-17.
TEST(RegroupAnchorRowsTest, BoxRowsFirstThenClassRows) {
  std::vector<int8_t> rows(18);
  std::iota(rows.begin(), rows.end(), 0);
  const std::vector<int8_t> moved = pass::RegroupAnchorRows(rows, T4<uint32_t>(18, 1, 1, 1), 5);
  EXPECT_EQ(std::vector<int32_t>(moved.begin(), moved.end()), kTwoAnchorsFiveClasses);
  // A trailing partial group is not copied.
  const std::vector<int32_t> part =
      pass::RegroupAnchorRows(std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}, T4<uint32_t>(7, 1, 1, 1), 2);
  // Two classes make groups of 4 + 2 = 6 rows, so 7 rows hold one whole group. The seventh output
  // row still exists but stays 0 instead of taking the 7.
  EXPECT_EQ(part, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0}));
  // A single anchor with one class fills exactly one group of 5, so the order is unchanged and the
  // check is that signed 4-bit values, including the extreme -8, survive the copy.
  const std::vector<int4> nibbles =
      pass::RegroupAnchorRows(std::vector<int4>{{-8}, {7}, {1}, {2}, {-1}}, T4<uint32_t>(5, 1, 1, 1), 1);
  EXPECT_EQ(nibbles[4].value, -1);
  EXPECT_EQ(nibbles[0].value, -8);
}

TEST(PassPreProcessDppTest, ResultsAreFormattedAndTablesEncodedOnce) {
  DetectionPostProcessAttr attr;
  // Block sizes of zero or below are replaced by 64, while positive ones are kept: {0, -1, 16}
  // becomes {64, 64, 16}.
  attr.__h_block_size_list__ = {0, -1, 16};
  attr.__w_block_size_list__ = {-5, 32, 1};
  attr.nms_output_bbox_num = 300;
  auto feature = Feature("f", 18);
  auto dpp = Dpp("dpp", feature, attr);
  // With a first extra value of 1 the feature is neither regrouped nor filtered, so the
  // instruction list stays at "dpp" and only the result and table work is counted.
  dpp->extra_values = {1};
  PassFixture f(kMarchV31, {dpp});
  EXPECT_EQ(RunPass(f), 2u);
  const Tensor& out = *dpp->outputs[0];
  EXPECT_EQ(out.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  // The result is sized for 4096 rows of 5 values even though nms_output_bbox_num is 300, and that
  // attribute itself is left at 300.
  EXPECT_EQ(out.GetRealDim(), (T4<uint32_t>{1, 1, 4096, 5}));
  EXPECT_TRUE(out.attributes->hw_layout_formatted);
  EXPECT_TRUE(out.attributes->is_dpp_output);
  EXPECT_EQ(dpp->attributes.__h_block_size_list__, (std::vector<int32_t>{64, 64, 16}));
  EXPECT_EQ(dpp->attributes.__w_block_size_list__, (std::vector<int32_t>{64, 32, 1}));
  EXPECT_EQ(dpp->attributes.nms_output_bbox_num, 300);
  EXPECT_TRUE(dpp->GetIsTableEncoded());
  EXPECT_EQ(dpp->input_regions.at(0).size, (T4<uint32_t>{0, 4, 4, 0}));
  // A repeated run must find nothing to do; otherwise a driver that repeats passes until no change
  // is counted would not settle, and the tables would be encoded twice.
  EXPECT_EQ(RunPass(f), 0u);
  EXPECT_EQ(InstNames(f.pm->insts_), Names{"dpp"});

  auto many = Dpp("many", Feature("g", 18));
  many->attributes.nms_output_bbox_num = 4096;
  PassFixture g(kMarchV3E, {many});
  EXPECT_DEATH(RunPass(g), "internal error");
}

TEST(PassPreProcessDppTest, ARawFeatureIsReorderedAtItsConvolutionThenFiltered) {
  auto feature = Feature("f", 18);
  auto conv = Producer(feature);
  auto ready = Dpp("ready", Feature("r", 18));
  // A first extra value of 3 marks an instruction whose feature is already regrouped and filtered,
  // so it must come through as the same object.
  ready->extra_values = {3};
  auto dpp = Dpp("dpp", feature);
  PassFixture f(kMarchV31, {conv, dpp, ready});
  RunPass(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"reorder_weight_conv", "dpp", "ready"}));
  EXPECT_EQ(f.pm->insts_[2], ready);
  auto first = std::dynamic_pointer_cast<DetectionPostProcessInst>(f.pm->insts_[1]);
  // The detection instruction is replaced by a new one that points back to the old through
  // original_inst, so the local dpp is stale after the run. The convolution is edited in place,
  // which is why conv can still be inspected below.
  ASSERT_NE(first, dpp);
  EXPECT_EQ(first->original_inst, dpp);
  EXPECT_EQ(first->extra_values.at(0), 2u);
  const Tensor& reordered = *conv->outputs[0];
  EXPECT_EQ(reordered.name, "reorder_weight_f");
  EXPECT_EQ(first->inputs[0], conv->outputs[0]);
  const std::vector<int8_t>& w = conv->inputs[1]->GetData<int8_t>();
  const std::vector<int32_t>& b = conv->inputs[2]->GetData<int32_t>();
  // Entry k of the permutation is the source channel of new channel k. For k = 4 the source is 9,
  // so the weight row must hold 9 and the bias 109; moving one without the other would corrupt the
  // channel.
  for (size_t k = 0; k < kTwoAnchorsFiveClasses.size(); ++k) {
    EXPECT_EQ(w[2 * k], kTwoAnchorsFiveClasses[k]) << "weight row " << k;
    EXPECT_EQ(b[k], 100 + kTwoAnchorsFiveClasses[k]) << "bias " << k;
  }

  // Each run takes the feature one step further: the first regroups and sets the extra value to 2,
  // the second inserts the filter and sets 3, and the third changes nothing.
  RunPass(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"reorder_weight_conv", "filter_0_input_dpp", "dpp", "ready"}));
  auto second = std::dynamic_pointer_cast<DetectionPostProcessInst>(f.pm->insts_[2]);
  EXPECT_EQ(second->extra_values.at(0), 3u);
  const auto& filter = dynamic_cast<const FilterInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(filter.inputs[0], conv->outputs[0]);
  EXPECT_EQ(filter.outputs[0]->name, "filter_reorder_weight_f");
  EXPECT_EQ(filter.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 4, 26}));
  // After regrouping, the 2 * 4 = 8 box channels come first, so the class channels are 8 to 17
  // with both ends included. The filter depends on this contiguous range, hence regrouping has to
  // precede it.
  EXPECT_EQ(filter.channel_begin, 8);
  EXPECT_EQ(filter.channel_end, 17);
  EXPECT_EQ(second->inputs[0], filter.outputs[0]);

  EXPECT_EQ(RunPass(f), 0u);
  EXPECT_EQ(f.pm->insts_.size(), 4u);
}

// The filter keeps every position that some class's threshold can let through: the lowest of
// the box filter threshold and the classes' own.
TEST(PassPreProcessDppTest, TheFilterTakesTheLowestThreshold) {
  struct Case {
    const char* name;
    std::vector<int32_t> own;
    int32_t want;
  };
  // The box filter threshold is 20 in each case. An own threshold of 60 cannot raise the result,
  // while {60, -7, 5} lowers it to -7, and an empty list leaves 20.
  const std::vector<Case> cases = {
      {"no class of its own", {}, 20},
      {"a class above", {60}, 20},
      {"a class below", {60, -7, 5}, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectionPostProcessAttr attr;
    attr.box_filter_threshold = 20;
    attr.class_threshold_values = c.own;
    attr.class_threshold_indexes.assign(c.own.size(), 1);
    auto dpp = Dpp("dpp", Feature("f", 18), attr);
    // Starting at 2 declares the feature already regrouped, so a single run reaches the filter
    // step and the convolution keeps its plain name.
    dpp->extra_values = {2};
    auto producer = Producer(dpp->inputs[0]);
    PassFixture f(kMarchV31, {producer, dpp});
    RunPass(f);
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv", "filter_0_input_dpp", "dpp"}));
    EXPECT_EQ(dynamic_cast<const FilterInst&>(*f.pm->insts_[1]).threshold, c.want);
  }
}

// Rewriting the convolution would change the channel order for another reader or for the model
// output, and without a producer there is nothing to rewrite. In these cases a shuffle in front of
// the detection reorders a private copy instead.
TEST(PassPreProcessDppTest, OtherFeaturesAreShuffled) {
  struct Case {
    const char* name;
    bool second_reader;
    bool model_output;
    bool no_producer;
  };
  const Case kCases[] = {
      {"conv with a second reader", true, false, false},
      {"conv writing a model output", false, true, false},
      {"no producer", false, false, true},
  };
  for (const Case& c : kCases) {
    auto feature = Feature("f", 18);
    if (c.model_output) {
      feature->attributes->region = kFeatureModelOutput;
      feature->attributes->output_index = 0;
    }
    // The convolution is built even for the case without a producer but is then left out of the
    // instruction list, so the closing checks that it is untouched can run for all cases.
    auto conv = Producer(feature);
    auto dpp = Dpp("dpp", feature);
    std::vector<std::shared_ptr<Inst>> insts;
    if (!c.no_producer) insts.push_back(conv);
    insts.push_back(dpp);
    if (c.second_reader) insts.push_back(MakeTestInst(MOVE_TENSOR, "other", {feature}, {Feature("copy", 18)}));
    PassFixture f(kMarchV31, std::move(insts));
    RunPass(f);
    const Names names = InstNames(f.pm->insts_);
    const size_t at = c.no_producer ? 0 : 1;
    // Stops the test before the list is indexed at the shuffle and at the instruction after it.
    ASSERT_GT(names.size(), at + 1) << c.name;
    EXPECT_EQ(names[at], "shuffle_dpp0_input") << c.name;
    const auto& shuffle = dynamic_cast<const ShuffleInst&>(*f.pm->insts_[at]);
    EXPECT_EQ(shuffle.shuffle_index_, kTwoAnchorsFiveClasses) << c.name;
    EXPECT_EQ(shuffle.inputs[0], feature) << c.name;
    EXPECT_EQ(shuffle.outputs[0]->name, "shuffle_f") << c.name;
    EXPECT_EQ(f.pm->insts_[at + 1]->inputs[0], shuffle.outputs[0]) << c.name;
    EXPECT_EQ(conv->outputs[0], feature) << c.name;
    EXPECT_EQ(conv->name, "conv") << c.name;
  }
}

TEST(PassPreProcessDppTest, FeatureFaultsOfTheSecondGeneration) {
  // 17 channels cannot be split into two anchors of 4 + 5 = 9 channels.
  auto odd = Dpp("dpp", Feature("f", 17));
  PassFixture f(kMarchV31, {odd});
  EXPECT_DEATH(RunPass(f), "internal error");
  auto wide = Feature("f", 18);
  wide->attributes->element_type = ELEMENT_TYPE_INT16;
  auto dpp = Dpp("dpp", wide);
  // The value 2 skips regrouping, so the int16 feature arrives at the filter step. Its 18 channels
  // are a valid count, which leaves the element type as the reason for the expected message.
  dpp->extra_values = {2};
  PassFixture g(kMarchV31, {MakeTestInst(MOVE_TENSOR, "p", {Feature("x", 18)}, {wide}), dpp});
  EXPECT_DEATH(RunPass(g), "dpp input feature support int8 only");
}

}  // namespace
}  // namespace qxdk::testing
