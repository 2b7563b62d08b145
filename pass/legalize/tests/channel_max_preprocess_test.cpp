// PassPreProcessChannelMax and its steps: output marks, grouped outputs, output casts, the class
// offset, the index-and-value split, run-length encoding, and the first generation's value fold,
// wide grouping and output split.
#include "pass/legalize/channel_max_preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Names = std::vector<std::string>;

// Builds a feature tensor that carries one shift. The default of 2 is what later tests look for on
// tensors the steps put in place of this one, as a sign that the quantisation was carried over.
std::shared_ptr<Tensor> Shifted(const std::string& name, const T4<uint32_t>& dims, uint32_t type = ELEMENT_TYPE_INT8,
                                int8_t shift = 2) {
  auto t = MakeFeature(name, dims, type);
  t->attributes->shifts = {shift};
  return t;
}

// The instruction is named "cmax" in all tests, so the names the steps derive from it, such as
// cmax_split_index or cmax_post_process, can be compared as plain strings.
std::shared_ptr<ChannelMaxInst> ChannelMax(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, int32_t choice,
                                           uint32_t groups = 1) {
  auto inst = MakeChannelMaxInst("cmax", std::move(in), std::move(out));
  inst->return_choice = choice;
  inst->group_number = groups;
  return inst;
}

uint64_t RunPass(PassFixture& f) {
  // The counter adds up over runs, so it is cleared first and the result covers this run alone. A
  // second call that returns 0 shows that the pass has settled.
  f.pm->num_changes_ = 0;
  pass::PassPreProcessChannelMax().Run(*f.pm);
  return f.pm->num_changes_;
}

// A 3x3 int8 convolution producing `out` from a fresh input, its bias all 7.
std::shared_ptr<ConvInst> Producer(const std::shared_ptr<Tensor>& out) {
  const T4<uint32_t> d = out->GetRealDim();
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({d.c, 3, 3, 4});
  // One output channel takes 3 x 3 x 4 = 36 weights, all 1. The padding test relies on this:
  // weight 130 * 36 is the first one of channel 130.
  weight->SetData(std::vector<int8_t>(d.c * 36, 1));
  weight->SetShift(1);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("b");
  bias->SetRealDimMapper({0});
  bias->SetRealDimVector({d.c});
  bias->SetData(std::vector<int32_t>(d.c, 7));
  bias->SetShift(3);
  // The input has the height and width of the output and 4 channels, the last dimension of the
  // weight.
  return MakeConvInst("producer", Shifted("x", {d.n, d.h, d.w, 4}), weight, bias, nullptr, out, {3, 3}, {1, 1}, {1, 1},
                      1);
}

// ---- The pass ----

TEST(PassPreProcessChannelMaxTest, AGraphWithoutChannelMaxIsLeftAlone) {
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    PassFixture f(march,
                  {MakeTestInst(MOVE_TENSOR, "move", {Shifted("a", {1, 2, 2, 4})}, {Shifted("b", {1, 2, 2, 4})})});
    EXPECT_EQ(RunPass(f), 0u);
    EXPECT_EQ(InstNames(f.pm->insts_), Names{"move"});
  }
}

TEST(PassPreProcessChannelMaxTest, MarksOutputsOnceAndSettles) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    auto out = Shifted("o", {1, 4, 4, 2});
    PassFixture f(march, {ChannelMax(Shifted("in", {1, 4, 4, 16}), out, ChannelMaxInst::INDEX_AND_VALUE)});
    // The single change is the output mark. The second run finds the mark and counts nothing,
    // otherwise a runner that repeats the pass until nothing changes would not come to rest.
    EXPECT_EQ(RunPass(f), 1u);
    EXPECT_TRUE(out->attributes->channel_max_output);
    EXPECT_EQ(RunPass(f), 0u);
    EXPECT_EQ(InstNames(f.pm->insts_), Names{"cmax"});
  }
}

TEST(PassPreProcessChannelMaxTest, GroupedOutputsTakeTheUnitsLayout) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t choice;
    uint32_t c;
    T4<uint32_t> want;
  };
  // With 4 groups, one result per group gives 4 channels, and index plus value gives 8. The second
  // generation keeps these dimensions, while velna stacks the groups along the height: 3 x 4 = 12
  // rows of 2 channels, which is still 120 elements.
  const Case kCases[] = {
      {"one result, c 4, doraq", kMarchV31, ChannelMaxInst::INDEX_ONLY, 4, {1, 3, 5, 4}},
      {"index and value, c 8, doraq-e", kMarchV3E, ChannelMaxInst::INDEX_AND_VALUE, 8, {1, 3, 5, 8}},
      {"index and value, c 8, velna", kMarchQ7, ChannelMaxInst::INDEX_AND_VALUE, 8, {1, 12, 5, 2}},
  };
  for (const Case& c : kCases) {
    auto out = Shifted("o", {1, 3, 5, c.c});
    auto reader = MakeTestInst(MOVE_TENSOR, "reader", {out}, {Shifted("copy", {1, 3, 5, c.c})});
    auto cmax = ChannelMax(Shifted("in", {1, 3, 5, 64}), out, c.choice, 4);
    PassFixture f(c.march, {cmax, reader});
    RunPass(f);
    // The output has to be read back from the instruction, because the step puts a new tensor
    // there instead of changing the old one. The reader must be moved to the new tensor as well,
    // or it would read one that nothing writes.
    const std::shared_ptr<Tensor> now = cmax->outputs[0];
    EXPECT_NE(now, out) << c.name;
    EXPECT_TRUE(now->attributes->hw_layout_formatted) << c.name;
    EXPECT_EQ(now->GetRealDim(), c.want) << c.name;
    EXPECT_EQ(now->attributes->shifts, std::vector<int8_t>{2}) << c.name;
    EXPECT_EQ(reader->inputs[0], now) << c.name;
    EXPECT_EQ(RunPass(f), 0u) << c.name;
  }
  // Four groups with one result each make 4 channels, so an output of 8 does not match a
  // value-only channel max and the pass dies.
  PassFixture f(kMarchV31,
                {ChannelMax(Shifted("in", {1, 3, 5, 64}), Shifted("o", {1, 3, 5, 8}), ChannelMaxInst::VALUE_ONLY, 4)});
  EXPECT_DEATH(RunPass(f), "channelmax's output channel num is incorrect\\.");
}

TEST(PassPreProcessChannelMaxTest, OutputTypesOutsideTheMarchsSetAreCast) {
  // The first generation does not write int16 here, so the channel max gets a new int8 output and
  // a cast behind it fills the int16 tensor. Readers of that tensor need no change, since the
  // object stays the same.
  auto out = Shifted("o", {1, 4, 4, 2}, ELEMENT_TYPE_INT16);
  auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 16}), out, ChannelMaxInst::INDEX_AND_VALUE);
  PassFixture f(kMarchQ7, {cmax});
  RunPass(f);
  ASSERT_EQ(f.pm->insts_.size(), 2u);
  EXPECT_EQ(f.pm->insts_[0], cmax);
  const Inst& cast = *f.pm->insts_[1];
  EXPECT_EQ(cast.outputs[0], out);
  EXPECT_EQ(cmax->outputs[0], cast.inputs[0]);
  EXPECT_EQ(cmax->outputs[0]->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
  // The inserted instruction points back to the channel max it came from.
  EXPECT_EQ(cast.original_inst, cmax);
  EXPECT_EQ(RunPass(f), 0u);

  // On this march int8 and int16 both stay without a cast, with input and output of the same type.
  for (uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
    PassFixture ok(kMarchV31, {ChannelMax(Shifted("in", {1, 4, 4, 16}, type), Shifted("o", {1, 4, 4, 2}, type),
                                          ChannelMaxInst::INDEX_AND_VALUE)});
    RunPass(ok);
    EXPECT_EQ(ok.pm->insts_.size(), 1u);
  }
  // An int32 output is not cast but ends the run.
  PassFixture bad(kMarchV31, {ChannelMax(Shifted("in", {1, 4, 4, 16}), Shifted("o", {1, 4, 4, 2}, ELEMENT_TYPE_INT32),
                                         ChannelMaxInst::INDEX_AND_VALUE)});
  EXPECT_DEATH(RunPass(bad), "The number of channelmax's supported output types should be 1\\.");
}

TEST(PassPreProcessChannelMaxTest, ClassOffsetIsAddedToTheIndexWhereTheMarchCannot) {
  // Both generations add the offset themselves.
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    // The offset stays on the instruction and no addition is inserted, on one march of either
    // generation.
    auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 16}), Shifted("o", {1, 4, 4, 2}), ChannelMaxInst::INDEX_AND_VALUE);
    cmax->class_offset = 100;
    PassFixture f(march, {cmax});
    RunPass(f);
    EXPECT_EQ(cmax->class_offset, 100);
    EXPECT_EQ(f.pm->insts_.size(), 1u);
  }
  // A configuration double without it.
  auto out = Shifted("o", {1, 4, 4, 2});
  auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 16}), out, ChannelMaxInst::INDEX_AND_VALUE);
  cmax->class_offset = 100;
  PassFixture f(kMarchV31, {cmax});
  // Clearing the flag in the fixture's own march configuration makes the step do the work. The
  // step is called directly, so the counts below belong to it and not to the output mark of the
  // full pass.
  f.march->channel_max_flag = false;
  pass::DecomposeClassOffset(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // The offset must go to 0 once the addition carries it. Otherwise it would be applied twice, and
  // a second call would insert another addition.
  EXPECT_EQ(cmax->class_offset, 0);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"cmax", "o_add_class_offset"}));
  const auto& add = dynamic_cast<const ElementwiseInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(add.mode, ElementwiseInst::ADD);
  EXPECT_EQ(add.outputs[0], out);
  EXPECT_EQ(add.inputs[0], cmax->outputs[0]);
  EXPECT_EQ(add.inputs[0]->name, "o_without_class_offset");
  EXPECT_EQ(add.inputs[1]->name, "o_class_offset_constant");
  // The constant has one entry per output channel: 100 for the index in channel 0 and 0 for the
  // value in channel 1, which must pass through unchanged. It has the output's shift of 2.
  EXPECT_EQ(add.inputs[1]->GetData<int8_t>(), (std::vector<int8_t>{100, 0}));
  EXPECT_EQ(add.inputs[1]->attributes->shifts, std::vector<int8_t>{2});
  // The counter is not cleared between direct calls, so a count that is still 1 means the second
  // call changed nothing.
  pass::DecomposeClassOffset(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);

  auto wide = ChannelMax(Shifted("in", {1, 4, 4, 16}), Shifted("o", {1, 4, 4, 2}), ChannelMaxInst::INDEX_AND_VALUE);
  // The constant is int8, whose largest value is 127. An offset of 100 fits, 200 does not, and the
  // step dies instead of wrapping it.
  wide->class_offset = 200;
  PassFixture g(kMarchV31, {wide});
  g.march->channel_max_flag = false;
  EXPECT_DEATH(pass::DecomposeClassOffset(g.pm.get()), "internal error");
  EXPECT_DEATH(pass::DecomposeClassOffset(nullptr), "Invalid PassContext pointer\\.");
}

TEST(PassPreProcessChannelMaxTest, SecondGenerationSplitsIndexAndValueButKeepsTheFilters) {
  auto out = Shifted("o", {1, 4, 4, 2});
  // One shift per channel along axis 3: 3 for the index and 5 for the value. A single tensor has
  // to hold both, while after the split the index output has shift 3 alone and the value output
  // shift 5 alone.
  out->attributes->shifts = {3, 5};
  out->attributes->shift_scale_axes = {3};
  auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 16}), out, ChannelMaxInst::INDEX_AND_VALUE);
  auto filter = MakeTestInst(FILTER, "filter", {out}, {Shifted("kept", {1, 4, 4, 2})});
  auto conv = MakeTestInst(CONV, "reader", {out}, {Shifted("r", {1, 4, 4, 2})});
  PassFixture f(kMarchV31, {cmax, filter, conv});
  RunPass(f);
  // The two halves and their concatenation come before the channel max they are taken from. That
  // one is kept for the filter and now writes o_clone, while the concatenation writes the old
  // output for the convolution. Two instructions writing the same tensor would be the result if
  // the clone were left out.
  ASSERT_EQ(InstNames(f.pm->insts_),
            (Names{"cmax_split_index", "cmax_split_value", "cmax_concat_index_value", "cmax", "filter", "reader"}));
  const auto& index = dynamic_cast<const ChannelMaxInst&>(*f.pm->insts_[0]);
  const auto& value = dynamic_cast<const ChannelMaxInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(index.return_choice, ChannelMaxInst::INDEX_ONLY);
  EXPECT_EQ(value.return_choice, ChannelMaxInst::VALUE_ONLY);
  EXPECT_EQ(index.outputs[0]->name, "o_split_index");
  EXPECT_EQ(index.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 4, 1}));
  EXPECT_EQ(index.outputs[0]->attributes->shifts, std::vector<int8_t>{3});
  EXPECT_EQ(value.outputs[0]->attributes->shifts, std::vector<int8_t>{5});
  const Inst& concat = *f.pm->insts_[2];
  EXPECT_EQ(concat.inputs, (Tensors{index.outputs[0], value.outputs[0]}));
  EXPECT_EQ(concat.outputs[0], out);
  EXPECT_EQ(cmax->outputs[0]->name, "o_clone");
  EXPECT_EQ(filter->inputs[0], cmax->outputs[0]);
  EXPECT_EQ(conv->inputs[0], out);
  // Left with filters only, the channel max stays as it is.
  RunPass(f);
  EXPECT_EQ(f.pm->insts_.size(), 6u);
}

// The unit writes index and value side by side in two-channel blocks of one group: a model output
// read by nothing keeps them when it is left in the unit's layout, and is written through the split
// when it is asked for as NCHW planes or NHWC pixels, or when it holds several groups, whose
// indices and values the split and a concatenation put in the layer's order (each group's index,
// then its value).
TEST(PassPreProcessChannelMaxTest, SecondGenerationSplitsIndexAndValueOfANativeOrGroupedModelOutput) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t mode;
    uint32_t groups;
    Names want;  // empty: the channel max is kept
  };
  // With one group the two results go straight into the concatenation. With several, each result
  // is first cut into one-channel pieces by group, because the concatenation must take them
  // alternately.
  const Names kSplit = {"cmax_split_index", "cmax_split_value", "cmax_concat_index_value"};
  const Names kGroupedSplit = {"cmax_split_index", "cmax_split_value", "cmax_split_index_by_group",
                               "cmax_split_value_by_group", "cmax_concat_index_value"};
  const Case cases[] = {
      {"doraq NCHW", kMarchV31, NCHW, 1, kSplit},
      {"doraq-e NCHW", kMarchV3E, NCHW, 1, kSplit},
      {"doraq NHWC", kMarchV31, NHWC, 1, kSplit},
      {"doraq unit layout", kMarchV31, ANY, 1, {}},
      {"doraq 2 groups NCHW", kMarchV31, NCHW, 2, kGroupedSplit},
      {"doraq-k317-03 3 groups in the unit layout", kMarchV3S, ANY, 3, kGroupedSplit},
  };
  for (const Case& c : cases) {
    auto out = Shifted("o", {1, 4, 4, 2 * c.groups});
    out->attributes->region = kFeatureModelOutput;
    // Index 1 selects the second entry of output_native_mode below. The first entry is NHWC, a
    // mode that asks for a split, so the unit-layout case would fail if the step looked at the
    // wrong entry.
    out->SetOutputIndex(1);
    auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 6 * c.groups}), out, ChannelMaxInst::INDEX_AND_VALUE);
    cmax->group_number = c.groups;
    PassFixture f(c.march, {cmax});
    f.options.output_native_mode = {NHWC, c.mode};
    // The step runs alone on a graph without readers, so only the output mode and the number of
    // groups decide whether it splits.
    pass::SplitIndexAndValue(f.pm.get());
    if (c.want.empty()) {
      EXPECT_EQ(InstNames(f.pm->insts_), Names{"cmax"}) << c.name;
      continue;
    }
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    const auto& index = dynamic_cast<const ChannelMaxInst&>(*f.pm->insts_[0]);
    const auto& value = dynamic_cast<const ChannelMaxInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(index.return_choice, ChannelMaxInst::INDEX_ONLY) << c.name;
    EXPECT_EQ(value.return_choice, ChannelMaxInst::VALUE_ONLY) << c.name;
    // Both halves still work on all groups and give one channel per group, for example 1x4x4x3 for
    // 3 groups, half of the 6 channels of the output.
    for (const ChannelMaxInst* part : {&index, &value}) {
      EXPECT_EQ(part->group_number, c.groups) << c.name;
      EXPECT_EQ(part->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 4, c.groups})) << c.name;
    }
    const Inst& concat = *f.pm->insts_.back();
    EXPECT_EQ(concat.outputs[0], out) << c.name;
    ASSERT_EQ(concat.inputs.size(), 2 * c.groups) << c.name;
    if (c.groups == 1) {
      EXPECT_EQ(concat.inputs, (Tensors{index.outputs[0], value.outputs[0]})) << c.name;
    } else {
      const Inst& indices = *f.pm->insts_[2];
      const Inst& values = *f.pm->insts_[3];
      EXPECT_EQ(indices.inputs, Tensors{index.outputs[0]}) << c.name;
      EXPECT_EQ(values.inputs, Tensors{value.outputs[0]}) << c.name;
      // Inputs 2g and 2g + 1 are the index and the value of group g. For 3 groups the order is
      // index 0, value 0, index 1, value 1, index 2, value 2, which is the order a reader of the
      // layer's output expects.
      for (uint32_t g = 0; g < c.groups; ++g) {
        EXPECT_EQ(concat.inputs[2 * g], indices.outputs.at(g)) << c.name << " group " << g;
        EXPECT_EQ(concat.inputs[2 * g + 1], values.outputs.at(g)) << c.name << " group " << g;
        EXPECT_EQ(indices.outputs[g]->GetRealDim(), (T4<uint32_t>{1, 4, 4, 1})) << c.name;
      }
    }
    // The split leaves no index-and-value channel max to split again.
    pass::SplitIndexAndValue(f.pm.get());
    EXPECT_EQ(f.pm->insts_.size(), c.want.size()) << c.name;
  }
}

TEST(PassPreProcessChannelMaxTest, RunLengthEncodingOfSecondGenerationModelOutputs) {
  // The output is handed back through the reference argument so that the test can look at its
  // attributes after the run. Run-length encoding is switched on in the options for all graphs
  // built here, so the march and the size make the difference.
  auto make = [](uint32_t march, uint32_t h, uint32_t w, uint32_t c, std::shared_ptr<Tensor>& out) {
    out = Shifted("o", {1, h, w, 1});
    out->attributes->region = kFeatureModelOutput;
    out->attributes->output_index = 0;
    auto f = std::make_unique<PassFixture>(march, std::vector<std::shared_ptr<Inst>>{ChannelMax(
                                                      Shifted("in", {1, h, w, c}), out, ChannelMaxInst::INDEX_ONLY)});
    f->options.channel_max_rle = 1;
    return f;
  };
  std::shared_ptr<Tensor> out;
  auto small = make(kMarchV3E, 8, 8, 16, out);
  RunPass(*small);
  EXPECT_TRUE(out->attributes->special_output);
  // The tag the RLE layer's outputs carry: the store encodes the output and its reader decodes it.
  EXPECT_TRUE(out->attributes->rle_encoded);
  EXPECT_TRUE(out->attributes->has_variable_output);
  // The tagged output also has a header size of 16, and its length is marked as variable.
  EXPECT_EQ(out->attributes->header_size, 16u);
  EXPECT_EQ(RunPass(*small), 0u);

  // The same option leaves a first-generation output untagged.
  auto first = make(kMarchQ7, 8, 8, 16, out);
  RunPass(*first);
  EXPECT_FALSE(out->attributes->special_output);
  EXPECT_FALSE(out->attributes->rle_encoded);

  // V3E: X = 128, R = 16 x 1024 x 8 = 131072, budget 256 x 1024 x 8 = 2 MiB. An input of
  // 1 x 64 x 128 x 128 needs 1 MiB + 131072 bytes, one of 1 x 128 x 128 x 128 2 MiB + 131072.
  auto fits = make(kMarchV3E, 64, 128, 128, out);
  // Reaching the next statement is the check here: a size over the budget ends the process with
  // exit code 1, as the call below does.
  RunPass(*fits);
  auto too_big = make(kMarchV3E, 128, 128, 128, out);
  EXPECT_EXIT(RunPass(*too_big), ::testing::ExitedWithCode(1),
              "unsupported model: ChannelMax layer cmax output \\(index\\) using RLE, the feature size is too big\\.");
}

TEST(PassPreProcessChannelMaxTest, EveryMarchSettlesUnderTheFixedPointRunner) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t choice;
    uint32_t c;
  };
  const Case kCases[] = {
      {"velna value of 130", kMarchQ7, ChannelMaxInst::VALUE_ONLY, 130},
      {"velna2 index of 100", kMarchQ7A, ChannelMaxInst::INDEX_ONLY, 100},
      {"doraq index and value", kMarchV31, ChannelMaxInst::INDEX_AND_VALUE, 300},
      {"doraq-e value", kMarchV3E, ChannelMaxInst::VALUE_ONLY, 16},
  };
  for (const Case& c : kCases) {
    auto in = Shifted("in", {1, 4, 6, c.c});
    // Index and value take two channels, a single result takes one.
    const uint32_t out_c = c.choice == ChannelMaxInst::INDEX_AND_VALUE ? 2 : 1;
    auto out = Shifted("o", {1, 4, 6, out_c});
    auto reader = MakeTestInst(MOVE_TENSOR, "reader", {out}, {Shifted("copy", {1, 4, 6, out_c})});
    // The channel max sits between a convolution and a reader, so steps that widen the producer or
    // add instructions behind the output have both neighbours to deal with. The input of 130
    // channels is one that neither fits in 64 nor divides evenly into 3 groups.
    PassFixture f(c.march, {Producer(in), ChannelMax(in, out, c.choice), reader});
    pass::PassList passes{std::make_shared<pass::PassPreProcessChannelMax>()};
    // The runner is asked to run the pass twice, so a step that did its work again on its own
    // result would show up here.
    f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
    // Whatever is inserted must come before the reader and end in the same output tensor, so the
    // reader stays last and keeps its input.
    EXPECT_EQ(f.pm->insts_.back(), reader) << c.name;
    EXPECT_EQ(reader->inputs[0], out) << c.name;
    EXPECT_EQ(RunPass(f), 0u) << c.name;
  }
}

// ---- First generation: wide channel maxima and output splits ----

TEST(ExpandWideChannelMaxTest, GroupsOfAtMost64ChannelsWithACpuPostProcess) {
  struct Case {
    const char* name;
    uint32_t c;
    uint32_t groups;
    uint32_t per_group;
  };
  // The group count is the channel count divided by 64, rounded up: 100 gives 2 groups of 50, and
  // 129 gives 3 groups of 43. Both divide evenly, so no padding is needed.
  const Case kCases[] = {{"c 100", 100, 2, 50}, {"c 129", 129, 3, 43}};
  for (const Case& c : kCases) {
    auto out = Shifted("o", {1, 4, 4, 2});
    auto cmax = ChannelMax(Shifted("in", {1, 4, 4, c.c}), out, ChannelMaxInst::INDEX_AND_VALUE);
    PassFixture f(kMarchQ7, {cmax});
    pass::ExpandWideChannelMax(f.pm.get());
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"cmax", "cmax_post_process"})) << c.name;
    EXPECT_EQ(cmax->group_number, c.groups) << c.name;
    EXPECT_EQ(cmax->channel_per_group, c.per_group) << c.name;
    const Tensor& grouped = *cmax->outputs[0];
    EXPECT_EQ(grouped.name, "o_group" + std::to_string(c.groups) + "_cpg" + std::to_string(c.per_group)) << c.name;
    // The grouped result has an index and a value for each group, so 2 groups give 4 channels and
    // 3 groups give 6. The post-process reduces them to the two channels of the old output.
    EXPECT_EQ(grouped.GetRealDim(), (T4<uint32_t>{1, 4, 4, 2 * c.groups})) << c.name;
    const auto& post = dynamic_cast<const ChannelMaxPostProcessInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(post.height_divisor, c.groups) << c.name;
    EXPECT_EQ(post.second_param, static_cast<int32_t>(c.per_group)) << c.name;
    EXPECT_EQ(post.outputs[0], out) << c.name;
    EXPECT_EQ(out->attributes->output_kind, 5u) << c.name;
    // The shift of 2 from the helper is replaced by 0 once the post-process writes this tensor.
    EXPECT_EQ(out->attributes->shifts, std::vector<int8_t>{0}) << c.name;
    // The channel max is already grouped, so a second call must leave it alone; the count, which
    // is not cleared, stays at 1.
    pass::ExpandWideChannelMax(f.pm.get());
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
  }
  // 64 channels are just within one group on the first generation, and the second generation is
  // not expanded even at 100.
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    const uint32_t c = march == kMarchQ7 ? 64 : 100;
    PassFixture f(
        march, {ChannelMax(Shifted("in", {1, 4, 4, c}), Shifted("o", {1, 4, 4, 2}), ChannelMaxInst::INDEX_AND_VALUE)});
    pass::ExpandWideChannelMax(f.pm.get());
    EXPECT_EQ(f.pm->num_changes_, 0u);
  }
}

TEST(ExpandWideChannelMaxTest, PaddingWidensALoneProducerOrAddsAConvolution) {
  struct Case {
    const char* name;
    bool second_reader;
    bool model_output;
    Names want;
  };
  const Case kCases[] = {
      {"only reader", false, false, {"producer", "cmax", "cmax_post_process"}},
      {"second reader", true, false, {"producer", "cmax_conv_for_pad", "cmax", "cmax_post_process", "other"}},
      {"model output", false, true, {"producer", "cmax_conv_for_pad", "cmax", "cmax_post_process"}},
  };
  for (const Case& c : kCases) {
    // 130 channels need 3 groups, but 130 / 3 is not whole, so the input is padded to 132 = 3 x
    // 44.
    auto in = Shifted("in", {1, 4, 4, 130});
    // Widening the tensor in place changes its shape for everyone who uses it. That is possible
    // only while the channel max is its sole reader and it is not a model output; in the other two
    // cases a convolution makes a padded copy.
    if (c.model_output) {
      in->attributes->region = kFeatureModelOutput;
      in->attributes->output_index = 0;
    }
    auto producer = Producer(in);
    auto cmax = ChannelMax(in, Shifted("o", {1, 4, 4, 2}), ChannelMaxInst::INDEX_AND_VALUE);
    std::vector<std::shared_ptr<Inst>> insts = {producer, cmax};
    if (c.second_reader) insts.push_back(MakeTestInst(MOVE_TENSOR, "other", {in}, {Shifted("copy", {1, 4, 4, 130})}));
    PassFixture f(kMarchQ7, std::move(insts));
    pass::ExpandWideChannelMax(f.pm.get());
    EXPECT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    EXPECT_EQ(cmax->InputAt(0)->GetRealDim().c, 132u) << c.name;
    EXPECT_EQ(cmax->group_number, 3u) << c.name;
    // Three instructions mean that no convolution was added, so the producer itself must have
    // grown.
    if (c.want.size() == 3) {
      EXPECT_EQ(in->GetRealDim().c, 132u) << c.name;
      const Tensor& w = *producer->inputs[1];
      EXPECT_EQ(w.name, "w_expanded_for_channelmax") << c.name;
      EXPECT_EQ(w.GetRealDim(), (T4<uint32_t>{132, 3, 3, 4})) << c.name;
      const std::vector<int8_t>& wd = w.GetData<int8_t>();
      // Weights up to 130 * 36 - 1 = 4679 are the old ones, and the two new channels start at 4680
      // with zeros.
      EXPECT_EQ(wd[130 * 36 - 1], 1) << c.name;
      EXPECT_EQ(wd[130 * 36], 0) << c.name;
      const Tensor& b = *producer->inputs[2];
      EXPECT_EQ(b.name, "b_expanded_for_channelmax") << c.name;
      EXPECT_EQ(b.GetData<int32_t>()[129], 7) << c.name;
      // With zero weights the bias alone sets the padded channels, and -128 is the lowest int8
      // value. A padding of 0 could beat real channels that are all negative and give an index
      // beyond the 130 real ones.
      EXPECT_EQ(b.GetData<int32_t>()[130], -128) << c.name;
      EXPECT_EQ(b.GetData<int32_t>()[131], -128) << c.name;
      continue;
    }
    // The shared tensor must keep its 130 channels, since its other user still relies on that
    // shape.
    EXPECT_EQ(in->GetRealDim().c, 130u) << c.name;
    const auto& pad = dynamic_cast<const ConvInst&>(*f.pm->insts_[1]);
    EXPECT_EQ(pad.inputs[0], in) << c.name;
    EXPECT_EQ(pad.outputs[0]->name, "cmax_conv_for_pad_output") << c.name;
    const std::vector<int8_t>& wd = pad.inputs[1]->GetData<int8_t>();
    // The size is 132 outputs by 130 inputs, one weight per pair. The diagonal copies the real
    // channels, its last entry being 129 * 130 + 129, and row 130 starts the zero rows of the
    // padding.
    ASSERT_EQ(wd.size(), 132u * 130u) << c.name;
    EXPECT_EQ(wd[129 * 130 + 129], 1) << c.name;
    EXPECT_EQ(wd[130 * 130 + 0], 0) << c.name;
    EXPECT_EQ(pad.inputs[2]->GetData<int32_t>()[130], -128) << c.name;
    EXPECT_EQ(pad.inputs[2]->GetData<int32_t>()[0], 0) << c.name;
    EXPECT_EQ(pad.original_inst, cmax) << c.name;
  }
}

TEST(SplitChannelMaxOutputsTest, OneResultBecomesBothAndASplit) {
  auto out = Shifted("o", {1, 4, 6, 1});
  out->attributes->channel_max_output = true;
  auto cmax = ChannelMax(Shifted("in", {1, 4, 6, 16}), out, ChannelMaxInst::INDEX_ONLY);
  PassFixture f(kMarchQ7A, {cmax});
  pass::SplitChannelMaxOutputs(f.pm.get());
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"cmax", "cmax_split_output"}));
  // On this march the channel max is switched to give both results although only the index is
  // wanted. A convolution behind it picks the wanted one and writes the old output.
  EXPECT_EQ(cmax->return_choice, ChannelMaxInst::INDEX_AND_VALUE);
  const Tensor& both = *cmax->outputs[0];
  EXPECT_EQ(both.name, "o_before_split");
  EXPECT_EQ(both.GetRealDim(), (T4<uint32_t>{1, 4, 6, 2}));
  EXPECT_EQ(both.GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_16W2C));
  const Inst& split = *f.pm->insts_[1];
  EXPECT_EQ(split.outputs[0], out);
  EXPECT_EQ(out->attributes->output_kind, 7u);
  // The mark moves with the writer: the output now comes from the split, and the channel max
  // writes o_before_split instead. Keeping the old mark would describe a tensor the unit no longer
  // writes.
  EXPECT_FALSE(out->attributes->channel_max_output);
  EXPECT_TRUE(out->attributes->channel_max_split_output);
  const std::vector<int8_t>& w = split.inputs[1]->GetData<int8_t>();
  std::vector<size_t> ones;
  // Only the positions of the nonzero weights matter, as they show which input value goes to which
  // output.
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != 0) ones.push_back(i);
  }
  // Read as eight rows of 12, the positions fall on columns 0, 2, 4, 6, 1, 3, 5 and 7. That is one
  // weight per row, matching the eight bias entries, so the convolution copies values and mixes
  // none.
  EXPECT_EQ(ones, (std::vector<size_t>{0, 14, 28, 42, 49, 63, 77, 91}));
  EXPECT_EQ(split.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(8, 0));
  pass::SplitChannelMaxOutputs(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);

  // The second generation can give a single result by itself, so nothing is split.
  PassFixture second(
      kMarchV31, {ChannelMax(Shifted("in", {1, 4, 6, 16}), Shifted("o", {1, 4, 6, 1}), ChannelMaxInst::INDEX_ONLY)});
  pass::SplitChannelMaxOutputs(second.pm.get());
  EXPECT_EQ(second.pm->num_changes_, 0u);
}

TEST(SplitChannelMaxOutputsTest, BlockUnitCountsRowsPerEightKibibytes) {
  struct Case {
    const char* name;
    T4<uint32_t> out;
    T4<uint32_t> want;
  };
  // One int8 channel: a row of w bytes; 16384 bytes per batch entry are two units.
  const Case kCases[] = {
      {"one unit", {1, 8, 64, 1}, {1, 1, 1, 1}},
      {"two units of 64 rows", {1, 128, 128, 1}, {1, 2, 1, 1}},
      {"three units of 33 rows", {2, 100, 200, 1}, {1, 4, 1, 1}},
  };
  for (const Case& c : kCases) {
    SplitChannelMaxOutInst split("split", {Shifted("in", {c.out.n, c.out.h, c.out.w, 2})}, {Shifted("o", c.out)});
    EXPECT_EQ(split.GetBlockUnit(), c.want) << c.name;
  }
  // 20000 bytes need 3 units here too, but a single row cannot be divided among them.
  SplitChannelMaxOutInst flat("split", {Shifted("in", {1, 1, 20000, 2})}, {Shifted("o", {1, 1, 20000, 1})});
  EXPECT_DEATH(flat.GetBlockUnit(), "Layer split: output height 1 is below its 3 units");
}

// ---- First generation: value-only fold ----

TEST(FoldValueOnlyChannelMaxTest, NarrowAndWideResults) {
  {
    auto out = Shifted("o", {1, 4, 1, 1});
    out->attributes->channel_max_output = true;
    auto cmax = ChannelMax(Shifted("in", {1, 4, 1, 64}), out, ChannelMaxInst::VALUE_ONLY);
    PassFixture f(kMarchQ7, {cmax});
    pass::FoldValueOnlyChannelMax(f.pm.get());
    // The channel max is replaced by three instructions. With a width of 1 there is nothing to
    // unfold, so the last of them writes the old output directly.
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"MAX_F2_o", "FoldW_F3_o", "REMOVE_INDEX_F3_o_"}));
    EXPECT_EQ(f.pm->insts_[1]->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 1, 2}));
    const Inst& remove = *f.pm->insts_[2];
    EXPECT_EQ(remove.outputs[0], out);
    // The two weights stand for index and value: 0 drops the index and 1 keeps the value.
    EXPECT_EQ(remove.inputs[1]->GetData<int8_t>(), (std::vector<int8_t>{0, 1}));
    EXPECT_FALSE(out->attributes->channel_max_output);
    // The replaced channel max is no longer in the list, but all new instructions still point to
    // it.
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, cmax);
    pass::FoldValueOnlyChannelMax(f.pm.get());
    EXPECT_EQ(f.pm->num_changes_, 1u);
  }
  {
    // A width of 5 is folded in pairs, which gives 3 columns (5 / 2 rounded up) of 4 channels:
    // index and value of the left column, then of the right one. A fourth instruction turns the
    // pairs back into columns.
    auto out = Shifted("o", {1, 4, 5, 1});
    PassFixture f(kMarchQ7, {ChannelMax(Shifted("in", {1, 4, 5, 16}), out, ChannelMaxInst::VALUE_ONLY)});
    pass::FoldValueOnlyChannelMax(f.pm.get());
    ASSERT_EQ(InstNames(f.pm->insts_), (Names{"MAX_F2_o", "FoldW_F3_o", "REMOVE_INDEX_F3_o_", "2Cto2W_o"}));
    const Inst& remove = *f.pm->insts_[2];
    EXPECT_EQ(remove.inputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 3, 4}));
    EXPECT_EQ(remove.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 4, 3, 8}));
    const std::vector<int8_t>& w = remove.inputs[1]->GetData<int8_t>();
    ASSERT_EQ(w.size(), 32u);
    std::vector<size_t> ones;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != 0) ones.push_back(i);
    }
    // The weights form 8 rows of 4. Row 0 takes channel 1, the value of the left column, and row 4
    // takes channel 3, the value of the right column; the index channels 0 and 2 are not used.
    EXPECT_EQ(ones, (std::vector<size_t>{1, 4 * 4 + 3}));
    EXPECT_EQ(f.pm->insts_[3]->outputs[0], out);
  }
}

TEST(FoldValueOnlyChannelMaxTest, WideInputsAreReducedInChunksFirst) {
  auto out = Shifted("o", {1, 4, 1, 1});
  // 129 = 64 + 64 + 1, so the input is cut into three pieces, and the final maximum runs over 3
  // channels.
  PassFixture f(kMarchQ7, {ChannelMax(Shifted("in", {1, 4, 1, 129}), out, ChannelMaxInst::VALUE_ONLY)});
  pass::FoldValueOnlyChannelMax(f.pm.get());
  const Names names = InstNames(f.pm->insts_);
  // The size is unsigned, so names.size() - 3 below would wrap on a shorter list. The assertion
  // stops the test before that.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "SPLIT_in_");
  EXPECT_NE(std::find(names.begin(), names.end(), "CONCAT_LAST_ONE_in"), names.end());
  // The output is 1 wide, so the tail is the same three instructions as in the narrow case and the
  // final maximum is third from the end.
  EXPECT_EQ(names[names.size() - 3], "MAX_F2_o");
  const Inst& last_max = *f.pm->insts_[names.size() - 3];
  EXPECT_EQ(last_max.inputs[0]->name, "F2_prevo");
  EXPECT_EQ(last_max.inputs[0]->GetRealDim().c, 3u);
}

TEST(FoldValueOnlyChannelMaxTest, OtherChannelMaximaAreLeftAlone) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t choice;
    uint32_t groups;
    int32_t offset;
  };
  // Each row leaves the fold's conditions in one respect: more than one group, an offset other
  // than 0, the index as result, or the second generation. One such difference is enough to keep
  // the channel max.
  const Case kCases[] = {
      {"two groups", kMarchQ7, ChannelMaxInst::VALUE_ONLY, 2, 0},
      {"class offset", kMarchQ7, ChannelMaxInst::VALUE_ONLY, 1, 3},
      {"index only", kMarchQ7, ChannelMaxInst::INDEX_ONLY, 1, 0},
      {"second generation", kMarchV31, ChannelMaxInst::VALUE_ONLY, 1, 0},
  };
  for (const Case& c : kCases) {
    auto cmax = ChannelMax(Shifted("in", {1, 4, 4, 16}), Shifted("o", {1, 4, 4, c.groups}), c.choice, c.groups);
    cmax->class_offset = c.offset;
    PassFixture f(c.march, {cmax});
    pass::FoldValueOnlyChannelMax(f.pm.get());
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(InstNames(f.pm->insts_), Names{"cmax"}) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
