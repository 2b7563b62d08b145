// Binding tables and instruction fields: detection post-process shifts and tables, softmax
// exponent tables, lookup-table parameters, scale-ReLU scales, shuffle indices, stepwise fits.
#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/mxnet/mxnet_param_binding.h"
#include "inst/all_insts.h"
#include "mxnet_binding_fixture.h"

namespace qxdk {
namespace {

using testing::BindAll;
using testing::ExpectBindFailures;
using testing::MakeBindFeature;
using testing::MakeBindTensor;
using testing::MakeParamArray;
using testing::ParamLists;

// Builds small instructions by hand, binds named parameter arrays to them with BindAll and checks
// the fields, tables and shifts that the bind leaves behind. The Make helpers return fresh
// instructions with known shapes, and a ParamLists holds the arrays under arg: or aux: keys that
// must match the names the tensors and instructions carry. Success cases compare values after the
// bind, while failure cases expect the process to end with a given message. The last two tests
// also run FoldBoundedReluTables, which must come after the bind because it decides on the bound
// values.
std::shared_ptr<Tensor> ShiftedFeature(const std::string& name, uint32_t channels, int8_t shift) {
  auto t = MakeBindFeature(name, channels);
  t->SetShift(shift);
  return t;
}

// A detection post-process over one feature with two six-entry outputs; an image-information
// input follows the tables when the image size is not fixed.
struct Detection {
  // Held beside the instruction so that a test can read what the bind wrote into these same tensor
  // objects.
  std::shared_ptr<Tensor> anchors, exps;
  std::vector<std::shared_ptr<Tensor>> outs;
  std::shared_ptr<Inst> inst;
};
Detection MakeDetection(bool image_size_fixed) {
  Detection d;
  d.anchors = MakeBindTensor("anchors", {4, 1, 1, 2}, kTensorLiteral, ELEMENT_TYPE_INT32);
  d.exps = MakeBindTensor("exps", {1, 1, 1, 16}, kTensorLiteral, ELEMENT_TYPE_INT32);
  std::vector<std::shared_ptr<Tensor>> ins{ShiftedFeature("scores", 8, 3), d.anchors, d.exps};
  // Appended last, so the two tables keep input positions 1 and 2 in both layouts.
  if (!image_size_fixed) ins.push_back(ShiftedFeature("im_info", 3, 0));
  d.outs = {MakeBindTensor("boxes", {1, 1, 1, 6}), MakeBindTensor("more", {1, 1, 1, 6})};
  DetectionPostProcessAttr attr;
  // Differs from the scores feature's shift of 3, so a 5 in the outputs can only be traced to this
  // attribute.
  attr.score_shift = 5;
  attr.image_size_fixed = image_size_fixed;
  d.inst = std::make_shared<DetectionPostProcessInst>("dpp", ins, d.outs, attr);
  return d;
}
// Iota(3, 100) gives 100, 101, 102. Because no entry repeats, a shifted, reordered or cut table
// cannot compare equal.
std::vector<int32_t> Iota(size_t count, int32_t first) {
  std::vector<int32_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + static_cast<int32_t>(i);
  return values;
}
ParamLists DetectionParams() {
  ParamLists p;
  // Only the element counts must agree: a 4x1x1x2 table takes an array of 8.
  p.Add("arg:anchors", MakeParamArray<int32_t>(Iota(8, 100))).Add("arg:exps", MakeParamArray<int32_t>(Iota(16, 0)));
  return p;
}

TEST(MxnetTableBindingTest, DetectionPostProcessOutputsAndTables) {
  for (bool fixed : {true, false}) {
    // Built anew in each round because the bind writes into the tensors.
    Detection d = MakeDetection(fixed);
    BindAll({d.inst}, DetectionParams());
    for (const auto& out : d.outs) {
      // Each of the six entries has its own shift: 2 for the first four, score_shift for the fifth
      // and 0 for the sixth. The scores input's shift of 3 is not passed on.
      EXPECT_EQ(out->attributes->shifts, (std::vector<int8_t>{2, 2, 2, 2, 5, 0})) << fixed;
      EXPECT_TRUE(out->attributes->per_channel_quanti) << fixed;
    }
    EXPECT_EQ(d.anchors->GetData<int32_t>(), Iota(8, 100)) << fixed;
    EXPECT_EQ(d.exps->GetData<int32_t>(), Iota(16, 0)) << fixed;
  }
  ParamLists wrong_count;
  // Nine elements against 4 * 1 * 1 * 2 = 8. DetectionParams adds anchors first, so arrays[1] is
  // the valid exps array and only anchors can be refused.
  wrong_count.Add("arg:anchors", MakeParamArray<int32_t>(Iota(9, 0))).Add("arg:exps", DetectionParams().arrays[1]);
  ParamLists wrong_type;
  // The count of 8 is right here, so only the type can be at fault. The expected message speaks of
  // 0 elements, as an int8 array holds no int32 values.
  wrong_type.Add("arg:anchors", MakeParamArray<int8_t>(std::vector<int8_t>(8, 1)))
      .Add("arg:exps", DetectionParams().arrays[1]);
  // Each row has a name, an action that builds and binds, the exit code and the message. In these
  // tests an "unsupported model" message goes with code 1, and an "ERROR" or "incompatible MXNet"
  // message with code 2.
  ExpectBindFailures({
      {"element count", [=] { BindAll({MakeDetection(true).inst}, wrong_count); }, 1,
       "unsupported model: Layer \"dpp\": Feature shape \"4,1,1,2\" != param sharp \"9,1,1,1"},
      {"element type", [=] { BindAll({MakeDetection(true).inst}, wrong_type); }, 1,
       "unsupported model: Layer \"dpp\":anchors's inferred shape is 4x1x1x2, but param data has 0 elements\n"
       "Hint: only int32 type param data accepted for anchors"},
  });
}

TEST(MxnetTableBindingTest, RcnnPostProcessOutputsTakeShiftZero) {
  // Only the second output's type varies. The inputs carry shifts 3 and 4, so the zeros expected
  // below show that neither reaches an output.
  auto make = [](uint32_t second_type) {
    return MakeRCNNPostProcessInst(
        "rcnn", {ShiftedFeature("boxes", 8, 3), ShiftedFeature("deltas", 8, 4)},
        {MakeBindFeature("out_boxes", 4, ELEMENT_TYPE_INT16), MakeBindFeature("out_scores", 4, second_type)},
        RcnnPostProcessParams{});
  };
  auto rcnn = make(ELEMENT_TYPE_FLOAT32);
  BindAll({rcnn}, ParamLists());
  EXPECT_EQ(rcnn->GetOutput(0)->attributes->shifts, std::vector<int8_t>{0});
  EXPECT_EQ(rcnn->GetOutput(1)->attributes->shifts, std::vector<int8_t>{0});
  // An int8 second output ends the process. EXPECT_DEATH runs the bind in a child process, so the
  // test run itself goes on.
  EXPECT_DEATH(BindAll({make(ELEMENT_TYPE_INT8)}, ParamLists()), "internal error: ");
}

// With tables the inputs are logits, exp_table and exp_shift, in that order; without them only the
// logits remain.
std::shared_ptr<SoftmaxOutputInst> MakeSoftmax(bool with_tables) {
  std::vector<std::shared_ptr<Tensor>> ins{ShiftedFeature("logits", 4, 2)};
  if (with_tables) {
    ins.push_back(MakeBindTensor("exp_table", {1, 1, 1, 1}, kTensorLiteral));
    ins.push_back(MakeBindTensor("exp_shift", {1, 1, 1, 1}, kTensorLiteral));
  }
  return MakeInst<SoftmaxOutputInst>("softmax", ins,
                                     std::vector{MakeBindFeature("probabilities", 4, ELEMENT_TYPE_FLOAT32)});
}

TEST(MxnetTableBindingTest, SoftmaxExponentTables) {
  struct Case {
    const char* name;
    MxnetParamArray table;
    int32_t want;
  };
  // Both rows hold the same byte, since 200 - 256 = -56. The widened value must therefore follow
  // the array's declared type, not just its bits.
  const Case kCases[] = {{"uint8 table", MakeParamArray<uint8_t>({200}), 200},
                         {"int8 table", MakeParamArray<int8_t>({-56}), -56}};
  for (const Case& c : kCases) {
    auto softmax = MakeSoftmax(true);
    ParamLists p;
    p.Add("aux:exp_table", c.table).Add("aux:exp_shift", MakeParamArray<int8_t>({3}));
    BindAll({softmax}, p);
    EXPECT_EQ(softmax->exp_table_, std::vector<int32_t>{c.want}) << c.name;
    EXPECT_EQ(softmax->exp_shift_, 3) << c.name;
    // Of the three inputs only the logits are left, because the table and the shift now live in
    // the instruction's own fields.
    EXPECT_EQ(softmax->GetInputNumber(), 1u) << c.name;
  }
  // Without the table inputs the binding leaves it alone.
  auto plain = MakeSoftmax(false);
  // A marker value: if the bind wrote to the field at all, the 9 would be lost.
  plain->exp_shift_ = 9;
  BindAll({plain}, ParamLists());
  EXPECT_EQ(plain->exp_shift_, 9);
  EXPECT_TRUE(plain->exp_table_.empty());

  // Returns an action instead of binding at once. The inner lambda copies both arrays and builds
  // its own softmax when it runs, so no row affects another.
  auto bind = [](MxnetParamArray table, MxnetParamArray shift) {
    return [=] {
      ParamLists p;
      p.Add("aux:exp_table", table).Add("aux:exp_shift", shift);
      BindAll({MakeSoftmax(true)}, p);
    };
  };
  // The first row has a wrong table type and also a wrong shift type, yet the message names the
  // table, so the table is checked first. The second row needs a valid table to get as far as the
  // shift.
  ExpectBindFailures({
      {"int32 table", bind(MakeParamArray<int32_t>({1}), MakeParamArray<uint8_t>({3})), 2,
       "ERROR: Layer softmax exp table data type should be 5 (int8) or 3 (uint8), but get 4"},
      {"uint8 shift", bind(MakeParamArray<int8_t>({1}), MakeParamArray<uint8_t>({3})), 2,
       "ERROR: Layer softmax exp shift data type should be 5 (int8), but get 3"},
  });
}

// The order is part of the tests: a suffix's index becomes its bound value, from 0 for
// _dense_shift to 19 for _x_max. Moving an entry changes the numbers expected below and what the
// cut to six arrays keeps.
const char* const kLutSuffixes[] = {
    "_dense_shift",  "_dense_scale", "_dense_beta",  "_dense_min",  "_dense_max",    "_dense_table", "_sparse_shift",
    "_sparse_scale", "_sparse_beta", "_sparse_min",  "_sparse_max", "_sparse_table", "_left_shift",  "_left_scale",
    "_left_beta",    "_right_shift", "_right_scale", "_right_beta", "_x_min",        "_x_max",       "_out_shift"};

// Every scalar holds its position in the suffix list; the tables count from 1000 and 2000.
ParamLists LutParamsWithOutShift(int32_t out_shift, size_t dense_size = 256) {
  ParamLists p;
  int32_t position = 0;
  for (const char* suffix : kLutSuffixes) {
    const std::string key = std::string("aux:lut") + suffix;
    // Converted to std::string because == on two char pointers would compare addresses, not text.
    if (std::string(suffix) == "_dense_table") {
      p.Add(key, MakeParamArray<int32_t>(Iota(dense_size, 1000)));
    } else if (std::string(suffix) == "_sparse_table") {
      p.Add(key, MakeParamArray<int32_t>(Iota(256, 2000)));
    } else if (std::string(suffix) == "_out_shift") {
      p.Add(key, MakeParamArray<int32_t>({out_shift}));
    } else {
      p.Add(key, MakeParamArray<int32_t>({position}));
    }
    // Counts the tables too, so _sparse_shift, which follows _dense_table, gets 6 and not 5.
    ++position;
  }
  return p;
}

std::shared_ptr<LutInst> MakeLut(uint32_t out_type) {
  auto lut = std::make_shared<LutInst>("lut", ShiftedFeature("x", 4, 1), MakeBindFeature("y", 4, out_type), nullptr);
  lut->params.lut_kind = -1;  // set by the converter; the binding keeps it
  return lut;
}

TEST(MxnetTableBindingTest, LookupTableParametersAndOutputShift) {
  auto lut = MakeLut(ELEMENT_TYPE_INT8);
  BindAll({lut}, LutParamsWithOutShift(12));
  const LutParams& q = lut->params;
  // Two swapped keys would show up as two swapped numbers. The values 5 and 11 are absent because
  // those positions belong to the tables.
  EXPECT_EQ(std::vector<int32_t>({q.dense_shift, q.dense_scale, q.dense_beta, q.dense_min, q.dense_max}),
            (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.dense_table, Iota(256, 1000));
  EXPECT_EQ(std::vector<int32_t>({q.sparse_shift, q.sparse_scale, q.sparse_beta, q.sparse_min, q.sparse_max}),
            (std::vector<int32_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(q.sparse_table, Iota(256, 2000));
  EXPECT_EQ(std::vector<int32_t>({q.left_shift, q.left_scale, q.left_beta, q.right_shift, q.right_scale, q.right_beta,
                                  q.x_min, q.x_max}),
            (std::vector<int32_t>{12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(q.lut_kind, -1);
  // For an int8 output the bound shift of 12 is stored as 4, eight less. The int16 output below
  // keeps the full 12.
  EXPECT_EQ(lut->GetOutput()->attributes->shifts, std::vector<int8_t>{4});

  auto wide = MakeLut(ELEMENT_TYPE_INT16);
  BindAll({wide}, LutParamsWithOutShift(12));
  EXPECT_EQ(wide->GetOutput()->attributes->shifts, std::vector<int8_t>{12});

  // The sparse parameters are not read once the dense table is refused.
  ParamLists short_dense = LutParamsWithOutShift(12, 255);
  // Keeps positions 0 to 5, which end with _dense_table. Names and arrays are parallel lists and
  // must be cut to the same length. Reading any later key would now fail in another way than the
  // message expected here.
  short_dense.names.resize(6);
  short_dense.arrays.resize(6);
  EXPECT_EXIT(BindAll({MakeLut(ELEMENT_TYPE_INT8)}, short_dense), ::testing::ExitedWithCode(1),
              "^unsupported model: The size of dense table for Lut operator must be 256\n$");
}

std::shared_ptr<ScaleRelu> MakeScaleRelu() {
  auto relu =
      MakeInst<ScaleRelu>("relu", std::vector{ShiftedFeature("x", 32, 4)}, std::vector{MakeBindFeature("y", 32)});
  // The bind looks these names up with the aux: prefix, so they must match the keys in the
  // parameter lists.
  relu->scale_name_ = "relu_scale";
  relu->scale_shift_name_ = "relu_shift";
  return relu;
}

TEST(MxnetTableBindingTest, ScaleReluScalesAndShifts) {
  auto relu = MakeScaleRelu();
  ParamLists p;
  p.Add("aux:relu_scale", MakeParamArray<int32_t>({77})).Add("aux:relu_shift", MakeParamArray<int8_t>({6}));
  BindAll({relu}, p);
  // A single scale and a single shift are spread over all 32 channels.
  EXPECT_EQ(relu->scale_values_, std::vector<int32_t>(32, 77));
  EXPECT_EQ(relu->scale_shifts_, std::vector<int8_t>(32, 6));
  // The output takes the input's shift of 4, not the bound 6, which belongs to the slope.
  EXPECT_EQ(relu->GetOutput()->attributes->shifts, std::vector<int8_t>{4});

  auto bind = [](MxnetParamArray scales, MxnetParamArray shifts) {
    return [=] {
      ParamLists q;
      q.Add("aux:relu_scale", scales).Add("aux:relu_shift", shifts);
      BindAll({MakeScaleRelu()}, q);
    };
  };
  // Sixteen of each agree with one another but are neither 1 nor the 32 channels. In the second
  // row 2 scales would not fit 32 channels either, yet the message is about the unequal counts, so
  // that check comes first.
  ExpectBindFailures({
      {"16 of each", bind(MakeParamArray<int32_t>(Iota(16, 0)), MakeParamArray<int8_t>(std::vector<int8_t>(16, 1))), 2,
       "incompatible MXNet or corrupted json/param: Layer relu need 32 scale values, but get 16"},
      {"counts differ", bind(MakeParamArray<int32_t>(Iota(2, 0)), MakeParamArray<int8_t>({1})), 2,
       "incompatible MXNet or corrupted json/param: Layer relu has 2 scales, but get 1 shifts"},
  });
}

TEST(MxnetTableBindingTest, ShuffleTakesItsIndexAndTheInputsShift) {
  auto in = ShiftedFeature("x", 4, 1);
  in->attributes->shift_history = "x_shift";
  auto out = MakeBindFeature("y", 4);
  out->attributes->shift_history = "y_shift";
  auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, out);
  // The constructor takes only the feature and the output, so the index goes in as a second input.
  // The bind moves its values to shuffle_index_ and drops the input, which leaves one.
  shuffle->inputs.push_back(MakeBindTensor("order", {1, 1, 1, 4}, kTensorLiteral, ELEMENT_TYPE_INT32));
  ParamLists p;
  p.Add("aux:order", MakeParamArray<int32_t>({3, 2, 1, 0}))
      .Add("aux:x_shift", MakeParamArray<int8_t>({5}))
      .Add("aux:y_shift", MakeParamArray<int8_t>({1}));
  BindAll({shuffle}, p);
  EXPECT_EQ(shuffle->shuffle_index_, (std::vector<int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(shuffle->GetInputNumber(), 1u);
  // The 5 comes from the array named by the input's shift_history. It replaces the input's initial
  // 1 and also wins over the 1 filed under the output's own y_shift.
  EXPECT_EQ(out->attributes->shifts, std::vector<int8_t>{5});
}

// A shuffle after a pooling: no array of the file names the pooling output's shift, which the
// pooling passed on from its own input; an array that names it still wins.
TEST(MxnetTableBindingTest, ShuffleOfAFeatureWithoutAShiftArrayKeepsTheInputsShift) {
  struct Case {
    const char* name;
    bool file_names_the_shift;
    std::vector<int8_t> want_shifts;
  };
  const Case kCases[] = {
      {"no array names the input's shift", false, {1}},
      {"an array names the input's shift", true, {5}},
  };
  for (const Case& c : kCases) {
    auto in = ShiftedFeature("pool_out", 4, 1);
    in->attributes->shift_history = "pool_out_shift_history";
    auto out = MakeBindFeature("y", 4);
    auto shuffle = std::make_shared<ShuffleInst>("shuffle", in, out);
    shuffle->inputs.push_back(MakeBindTensor("order", {1, 1, 1, 4}, kTensorLiteral, ELEMENT_TYPE_INT32));
    ParamLists p;
    p.Add("aux:order", MakeParamArray<int32_t>({3, 2, 1, 0}));
    // The input starts at shift 1 in both cases and only this array can make it 5. Without the
    // array the lookup must neither fail nor reset the shift.
    if (c.file_names_the_shift) p.Add("aux:pool_out_shift_history", MakeParamArray<int8_t>({5}));
    BindAll({shuffle}, p);
    EXPECT_EQ(out->attributes->shifts, c.want_shifts) << c.name;
    EXPECT_EQ(shuffle->shuffle_index_, (std::vector<int32_t>{3, 2, 1, 0})) << c.name;
  }
}

std::shared_ptr<Inst> MakeStepwise() {
  auto out = MakeBindFeature("y", 4);
  out->SetShift(3);  // from the node's output_shift
  return MakeInst<StepwiseFitInst>(
      "fit", std::vector{ShiftedFeature("x", 4, 1), MakeBindTensor("fit_table", {1, 1, 1, 1}, kTensorLiteral)},
      std::vector{out});
}

TEST(MxnetTableBindingTest, StepwiseFitTable) {
  auto fit = MakeStepwise();
  ParamLists p;
  // The file holds the table as int32 with values from -128 to 127, which all fit the int8 entries
  // of stepwise_values_.
  p.Add("aux:fit_table", MakeParamArray<int32_t>(Iota(256, -128)));
  BindAll({fit}, p);
  std::vector<int8_t> want(256);
  for (int i = 0; i < 256; ++i) want[static_cast<size_t>(i)] = static_cast<int8_t>(i - 128);
  EXPECT_EQ(static_cast<StepwiseFitInst&>(*fit).stepwise_values_, want);
  EXPECT_EQ(fit->GetInputNumber(), 1u);
  // The output keeps the shift it was built with, not the input's 1.
  EXPECT_EQ(fit->GetOutput()->attributes->shifts, std::vector<int8_t>{3});

  ParamLists short_table;
  short_table.Add("aux:fit_table", MakeParamArray<int8_t>(std::vector<int8_t>(128, 0)));
  // The pattern is anchored at both ends, so nothing else may be printed. The escaped dot matches
  // only a real full stop.
  EXPECT_EXIT(BindAll({MakeStepwise()}, short_table), ::testing::ExitedWithCode(2),
              "^ERROR: stepwise fit layer output table length illegal\\. should be 256-element, but 128\n$");
}

// A bound table that clamps every int8 input to 0 .. b at its input's shift is MXNet's bounded
// ReLU: it becomes the ReluX of bound b in the table's place, with its number; every other table
// stays a stepwise fit.
TEST(MxnetTableBindingTest, ClampTablesBecomeBoundedRelus) {
  // Entry i holds the result for input i - 128. With a bound of 96, entries 0 to 128 are 0, the
  // next ones rise from 1 to 96, and the rest stay at 96.
  const auto clamp = [](int32_t bound) {
    std::vector<int32_t> table;
    for (int32_t v = -128; v < 128; ++v) table.push_back(std::clamp(v, 0, bound));
    return table;
  };
  std::vector<int32_t> one_off = clamp(96);
  // Entry 100 stands for input -28, which clamps to 0 and now gives 1. One differing entry must be
  // enough to prevent the fold.
  one_off[100] += 1;
  struct Case {
    const char* name;
    std::vector<int32_t> table;
    // The output's shift is 3 in every case, so only the row with input shift 1 has two different
    // shifts. Its table alone would qualify as a clamp to 96.
    int8_t input_shift;
    uint32_t bound;  // 0: stays a stepwise fit
  } const kCases[] = {
      {"clamp_to_96", clamp(96), 3, 96},    {"clamp_to_1", clamp(1), 3, 1},
      {"clamp_to_126", clamp(126), 3, 126}, {"clamp_to_127_is_a_plain_relu", clamp(127), 3, 0},
      {"clamp_to_0", clamp(0), 3, 0},       {"identity", Iota(256, -128), 3, 0},
      {"one_entry_off", one_off, 3, 0},     {"output_at_another_shift", clamp(96), 1, 0},
  };
  for (const Case& c : kCases) {
    auto out = MakeBindFeature("y", 4);
    out->SetShift(3);
    auto in = ShiftedFeature("x", 4, c.input_shift);
    // Kept in a vector because the fold puts the new instruction into the old one's slot.
    std::vector<std::shared_ptr<Inst>> insts = {MakeInst<StepwiseFitInst>(
        "fit", std::vector{in, MakeBindTensor("fit_table", {1, 1, 1, 1}, kTensorLiteral)}, std::vector{out})};
    ParamLists p;
    p.Add("aux:fit_table", MakeParamArray<int32_t>(c.table));
    BindAll({insts[0]}, p);
    // Read before the fold, since a folded instruction is a different object that has to carry the
    // same number on.
    const int32_t id = insts[0]->id;
    FoldBoundedReluTables(insts);
    ASSERT_EQ(insts.size(), 1u) << c.name;
    EXPECT_EQ(insts[0]->id, id) << c.name;
    EXPECT_EQ(insts[0]->name, "fit") << c.name;
    // Compared by address: the instruction must still use the very same tensors, not equal copies.
    EXPECT_EQ(insts[0]->GetInput(), in.get()) << c.name;
    EXPECT_EQ(insts[0]->GetOutput(), out.get()) << c.name;
    const auto* relu = dynamic_cast<const ReluX*>(insts[0].get());
    if (c.bound == 0) {
      EXPECT_EQ(relu, nullptr) << c.name;
      // A missing ReluX is not enough; the instruction must still be the original kind.
      EXPECT_NE(dynamic_cast<const StepwiseFitInst*>(insts[0].get()), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(relu, nullptr) << c.name;
    EXPECT_EQ(relu->relu_max_, c.bound) << c.name;
    EXPECT_EQ(relu->GetInputNumber(), 1u) << c.name;
  }
}

// A bound leaky ReLU of slope 0 on every channel is MXNet's ReLU: it becomes the ReluX of bound
// 127 in its place; a slope other than 0 on any channel leaves it a leaky ReLU.
TEST(MxnetTableBindingTest, LeakyRelusOfSlopeZeroBecomeRelus) {
  std::vector<int32_t> one_sloped(32, 0);
  // The sloped channel is the last one, so a check that looked only at the first channels would
  // fold this case wrongly.
  one_sloped[31] = 1;
  struct Case {
    const char* name;
    std::vector<int32_t> scales;
    bool folds;
  } const kCases[] = {
      {"one_slope_0", {0}, true},
      {"slope_0_per_channel", std::vector<int32_t>(32, 0), true},
      {"one_channel_sloped", one_sloped, false},
      {"slope_77", {77}, false},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Inst>> insts = {MakeScaleRelu()};
    const Tensor* in = insts[0]->GetInput();
    const Tensor* out = insts[0]->GetOutput();
    ParamLists p;
    // One shift per scale, because the bind refuses unequal counts. The shifts are 6 even in the
    // rows that fold, so a zero slope is decided by the scales alone.
    p.Add("aux:relu_scale", MakeParamArray<int32_t>(c.scales))
        .Add("aux:relu_shift", MakeParamArray<int8_t>(std::vector<int8_t>(c.scales.size(), 6)));
    BindAll({insts[0]}, p);
    const int32_t id = insts[0]->id;
    FoldBoundedReluTables(insts);
    ASSERT_EQ(insts.size(), 1u) << c.name;
    EXPECT_EQ(insts[0]->id, id) << c.name;
    EXPECT_EQ(insts[0]->GetInput(), in) << c.name;
    EXPECT_EQ(insts[0]->GetOutput(), out) << c.name;
    const auto* relu = dynamic_cast<const ReluX*>(insts[0].get());
    if (!c.folds) {
      EXPECT_NE(dynamic_cast<const ScaleRelu*>(insts[0].get()), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(relu, nullptr) << c.name;
    EXPECT_EQ(relu->relu_max_, 127u) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
