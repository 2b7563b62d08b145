// Parameter binding: the lookups and their conversions, the shift checks, the output-shift rule
// and the kinds that carry shifts and scales from their inputs to their outputs.
#include "frontend/mxnet/mxnet_param_binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frontend/mxnet/mxnet_input_shapes.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/all_insts.h"
#include "inst/model_io_tensors.h"
#include "mxnet_binding_fixture.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/mxnet_symbol_files.h"

namespace qxdk {
namespace {

using testing::BindAll;
using testing::BindFailureCase;
using testing::ExpectBindFailures;
using testing::MakeBindFeature;
using testing::MakeBindTensor;
using testing::MakeParamArray;
using testing::ParamLists;

// In the cases below, errors with this prefix end the run with status 2, while those starting with
// "unsupported model" end it with status 1.
constexpr const char* kCorrupted = "incompatible MXNet or corrupted json/param: ";

// An input instruction whose output takes its shift from "aux:<history>".
struct QuantiInput {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<Inst> inst;
};
// The input feature is left without a shift on purpose, since binding stops at a QuantiInput whose
// input already has one.
QuantiInput MakeQuantiInput(uint32_t channels, const std::string& history = "data_shift") {
  QuantiInput q;
  q.in = MakeBindFeature("data", channels);
  q.out = MakeBindFeature("data_q", channels);
  // The name is stored without a prefix; binding puts "aux:" before it, so "data_shift" finds the
  // array "aux:data_shift".
  q.out->attributes->shift_history = history;
  q.inst = MakeInst<QuantiInputInst>("quanti", std::vector{q.in}, std::vector{q.out});
  return q;
}

TEST(MxnetParamLookupTest, Int8ConversionsOfEveryElementType) {
  struct Case {
    const char* name;
    MxnetParamArray array;
    std::vector<int8_t> want;
  };
  // Values of other element types pass when they can be stored in a signed byte unchanged. Both
  // ends, -128 and 127, still count as in range.
  const Case kCases[] = {
      {"int8 as it is", MakeParamArray<int8_t>({-128, 0, 127}), {-128, 0, 127}},
      {"int32 in range", MakeParamArray<int32_t>({3, -2}), {3, -2}},
      {"int32 at both ends", MakeParamArray<int32_t>({-128, 127}), {-128, 127}},
      {"float32 whole values", MakeParamArray<float>({2.0f, -3.0f, 0.0f}), {2, -3, 0}},
  };
  for (const Case& c : kCases) {
    ParamLists p;
    p.Add("aux:s", c.array);
    EXPECT_EQ(GetInt8Param(p.Map(), "aux:s"), c.want) << c.name;
  }
}

TEST(MxnetParamLookupTest, InconvertibleValuesEndTheRun) {
  // The array is captured by value and the lists are built inside the closure, because the closure
  // runs later, in the child process of the death test.
  auto int8_of = [](MxnetParamArray array) {
    return [array] {
      ParamLists p;
      p.Add("aux:s", array);
      (void)GetInt8Param(p.Map(), "aux:s");
    };
  };
  const std::string expect = std::string(kCorrupted) + "Expect \"aux:s\" to be int8, but ";
  // A value is refused instead of being rounded or clamped: 2.5 has a fraction, and 128 and -129
  // lie just past the two ends. NaN, infinity and 1e30 need a check before the cast, since
  // converting a float that the integer type cannot hold is undefined in C++. A uint8 array is
  // refused for its type, even though its value 1 would fit.
  ExpectBindFailures({
      {"int32 128", int8_of(MakeParamArray<int32_t>({1, 128})), 2, expect + "inconvertible int32 value128"},
      {"int32 -129", int8_of(MakeParamArray<int32_t>({-129})), 2, expect + "inconvertible int32 value-129"},
      {"float32 2.5", int8_of(MakeParamArray<float>({2.5f})), 2, expect + "inconvertible float32 value 2.5"},
      // 200 becomes the byte -56 and differs from it by 256.
      {"float32 200", int8_of(MakeParamArray<float>({200.0f})), 2, expect + "inconvertible float32 value 200"},
      {"float32 nan", int8_of(MakeParamArray<float>({std::nanf("")})), 2, expect + "inconvertible float32 value nan"},
      {"float32 infinity", int8_of(MakeParamArray<float>({std::numeric_limits<float>::infinity()})), 2,
       expect + "inconvertible float32 value inf"},
      {"float32 past 64 bits", int8_of(MakeParamArray<float>({1e30f})), 2,
       expect + "inconvertible float32 value 1e+30"},
      {"uint8 array", int8_of(MakeParamArray<uint8_t>({1})), 2, expect + "uint8"},
      {"missing key", [] { (void)GetInt8Param(ParamLists().Map(), "aux:s"); }, 2,
       std::string(kCorrupted) + "Node \"aux:s\" not found in the param file"},
      {"int32 wanted, int8 given",
       [] {
         ParamLists p;
         // The int32 lookup does not widen: an int8 array is an error here, although its value
         // would fit.
         p.Add("aux:t", MakeParamArray<int8_t>({1}));
         (void)GetInt32Param(p.Map(), "aux:t");
       },
       2, std::string(kCorrupted) + "Expect \"aux:t\" to be int32, but int8"},
  });
}

TEST(MxnetParamLookupTest, CheckedArgumentShapesAndCounts) {
  auto weight = MakeBindTensor("w", {8, 3, 3, 4}, kTensorWeight);
  auto inst = MakeInst<QuantiInputInst>("layer", std::vector<std::shared_ptr<Tensor>>{},
                                        std::vector<std::shared_ptr<Tensor>>{});
  ParamLists p;
  // The 288 elements are 8 * 3 * 3 * 4, the full extent of the weight tensor.
  p.Add("arg:w", MakeParamArray<int8_t>({8, 3, 3, 4}, std::vector<int8_t>(288, 1)));
  p.Add("aux:wq", MakeParamArray<int8_t>({1, 2}));
  // Comparing addresses shows that both lookups return a reference into the list and not a copy,
  // so the lists have to outlive the result.
  EXPECT_EQ(&GetSQuantiAuxParam(p.Map(), "wq", 2, 5), &p.arrays[1]);
  EXPECT_EQ(&GetCheckedArgParam(p.Map(), *inst, *weight), &p.arrays[0]);
  ExpectBindFailures({
      {"shape",
       [&] {
         ParamLists q;
         // 8x3x4x3 also holds 288 elements, so comparing counts would let it through; the shapes
         // have to be compared axis by axis.
         q.Add("arg:w", MakeParamArray<int8_t>({8, 3, 4, 3}, std::vector<int8_t>(288, 1)));
         (void)GetCheckedArgParam(q.Map(), *inst, *weight);
       },
       1, "unsupported model: Layer \"layer\": Feature shape 8,3,3,4 != param shape 8,3,4,3"},
      {"count", [&] { CheckParamElementCount(*inst, 287, *weight); }, 1,
       "unsupported model: Layer \"layer\": w's inferred shape is 8x3x3x4, but param data has 287 elements"},
      {"squanti dtype", [&] { (void)GetSQuantiAuxParam(p.Map(), "wq", 2, 4); }, 1,
       "unsupported model: SAlphaPlusConvoluton aux:wq dtype expected 4, but get 5"},
      {"squanti count", [&] { (void)GetSQuantiAuxParam(p.Map(), "wq", 3, 5); }, 1,
       "unsupported model: SAlphaPlusConvoluton aux:wq dim should be [3], but get [2]"},
  });
}

// The product of the four extents is held at the largest 64-bit value instead of wrapping. A
// wrapped count could happen to equal the size of a small array.
TEST(MxnetParamLookupTest, ElementCountsDoNotWrap) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint64_t want;
  };
  // 65536 is 2 to the 16th, so the second case gives 2^16 * 2^16 * 2 = 2^33, which 32 bits cannot
  // hold. The third would be 2^64, which wraps to 0 in 64 bits and must come out as UINT64_MAX. An
  // empty axis gives a true 0.
  const Case kCases[] = {
      {"small", {2, 3, 4, 5}, 120},
      {"past 32 bits", {65536, 65536, 2, 1}, uint64_t{1} << 33},
      {"past 64 bits", {65536, 65536, 65536, 65536}, UINT64_MAX},
      {"empty axis", {0, 7, 7, 7}, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(CountElements(c.dims), c.want) << c.name;
}

TEST(MxnetParamBindingTest, ListsOfDifferentLengthsAreRefused) {
  ParamLists p;
  p.Add("aux:x", MakeParamArray<int8_t>({1}));
  // Adding an entry extends both lists, so clearing the names leaves one array without a name.
  // There is no instruction to bind, which shows that the lengths are checked regardless of the
  // model.
  p.names.clear();
  EXPECT_EXIT(
      BindAll({}, p), ::testing::ExitedWithCode(2),
      "^incompatible MXNet or corrupted json/param: 1 params but 0names, is this a valid MXNet param file\\?\n$");
}

TEST(MxnetParamBindingTest, TheLaterOfTwoArraysOfOneNameIsBound) {
  QuantiInput q = MakeQuantiInput(4);
  ParamLists p;
  // Both arrays stay in the list, and the lookup by name ends up with the second one, so the shift
  // is 5 and not 1.
  p.Add("aux:data_shift", MakeParamArray<int8_t>({1})).Add("aux:data_shift", MakeParamArray<int8_t>({5}));
  BindAll({q.inst}, p);
  EXPECT_EQ(q.out->attributes->shifts, std::vector<int8_t>{5});
}

TEST(MxnetParamBindingTest, ShiftCountsOfAnOutput) {
  std::vector<int8_t> per_channel(64);
  // The shifts run through 0 to 8 again and again, so neighbouring channels differ and entries out
  // of order would show.
  for (size_t i = 0; i < per_channel.size(); ++i) per_channel[i] = static_cast<int8_t>(i % 9);
  struct Case {
    const char* name;
    MxnetParamArray array;
    std::vector<int8_t> want;
  };
  // An output of 64 channels takes either one shift or 64. A single shift is stored as one entry
  // and is not spread over the channels.
  const Case kCases[] = {
      {"one shift for all channels", MakeParamArray<int8_t>({3}), {3}},
      {"one per channel", MakeParamArray<int8_t>(per_channel), per_channel},
      {"int32 shifts", MakeParamArray<int32_t>({3}), {3}},
      {"float32 shifts", MakeParamArray<float>({2.0f}), {2}},
  };
  for (const Case& c : kCases) {
    QuantiInput q = MakeQuantiInput(64);
    ParamLists p;
    p.Add("aux:data_shift", c.array);
    BindAll({q.inst}, p);
    EXPECT_EQ(q.out->attributes->shifts, c.want) << c.name;
  }
  // 32 entries are neither one nor one per channel, so there is no telling which channel each
  // belongs to and the run ends.
  EXPECT_EXIT(
      {
        QuantiInput q = MakeQuantiInput(64);
        ParamLists p;
        p.Add("aux:data_shift", MakeParamArray<int8_t>(std::vector<int8_t>(32, 1)));
        BindAll({q.inst}, p);
      },
      ::testing::ExitedWithCode(2), "^incompatible MXNet or corrupted json/param: invalid shift/scale number\n$");
}

TEST(MxnetParamBindingTest, AShiftFromTheLayerWinsAndAConflictIsWarnedOnce) {
  // Each call binds a fresh instruction whose output already has the shift 7 and returns the
  // shifts that binding left there.
  auto run = [](int8_t from_file) {
    QuantiInput q = MakeQuantiInput(4);
    q.out->SetShift(7);
    ParamLists p;
    p.Add("aux:data_shift", MakeParamArray<int8_t>({from_file}));
    BindAll({q.inst}, p);
    return q.out->attributes->shifts;
  };
  ::testing::internal::CaptureStderr();
  // When layer and file agree nothing is printed. The result is four entries of 7, one for each
  // channel, as in the list the warning below prints.
  EXPECT_EQ(run(7), std::vector<int8_t>(4, 7));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(6), std::vector<int8_t>(4, 7));
  // The second conflict has exactly the same text as the first and comes from a separate BindAll
  // call, yet the expected output holds one warning. What has been printed is therefore remembered
  // from one call to the next.
  EXPECT_EQ(run(6), std::vector<int8_t>(4, 7));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: The output shift value of layer(quanti) is given from auxiliary filed of layer and params file "
            "simultaneously. Layer give: [7, 7, 7, 7], params file give: [6], use [7, 7, 7, 7].\n");
}

TEST(MxnetParamBindingTest, ScalesOfAScaledOutputAreInverted) {
  QuantiInput q = MakeQuantiInput(4);
  // This flag makes binding read the array as scales instead of shifts.
  q.out->attributes->use_scale = true;
  ParamLists p;
  p.Add("aux:data_shift", MakeParamArray<float>({0.5f}));
  BindAll({q.inst}, p);
  // The stored scale is the reciprocal of the file's value: 1 / 0.5 = 2. The shift list is filled
  // with a 0, so it is not left empty.
  EXPECT_EQ(q.out->attributes->scales, std::vector<float>{2.0f});
  EXPECT_EQ(q.out->attributes->shifts, std::vector<int8_t>{0});

  // Scales must be float32 in the file. Shifts are converted from several element types, but an
  // int8 array is refused here.
  EXPECT_EXIT(
      {
        QuantiInput r = MakeQuantiInput(4);
        r.out->attributes->use_scale = true;
        ParamLists s;
        s.Add("aux:data_shift", MakeParamArray<int8_t>({1}));
        BindAll({r.inst}, s);
      },
      ::testing::ExitedWithCode(2),
      "^incompatible MXNet or corrupted json/param: Expect \"aux:data_shift\" to be float32, but int8\n$");
}

TEST(MxnetParamBindingTest, ElementwiseOutputs) {
  // The multiply half of a split multiply-add adds its operands' shifts; the shorter list
  // stands for its first entry.
  auto a = MakeBindFeature("a", 2);
  auto b = MakeBindFeature("b", 2);
  a->SetShift(3);
  // The single 3 of "a" is used for both channels, so the product gets 3 + 4 = 7 and 3 + 5 = 8.
  // The parameter lists are empty, so these values can come only from the operands.
  b->SetShifts({4, 5});
  auto product = MakeBindFeature("product", 2, ELEMENT_TYPE_INT32);
  product->attributes->shift_history = "anonymous_tensor_shift_history";
  auto mul = MakeElementwiseInst("mul", ElementwiseInst::MUL, {a, b}, product);
  BindAll({mul}, ParamLists());
  EXPECT_EQ(product->attributes->shifts, (std::vector<int8_t>{7, 8}));

  // A comparison keeps the shift its converter gave, whatever the file says.
  auto x = MakeBindFeature("x", 2);
  auto y = MakeBindFeature("y", 2);
  x->SetShift(1);
  y->SetShift(1);
  auto flags = MakeBindFeature("flags", 2);
  // This is the shift ConvertMxnetCompare gives its output. The file offers 6 under the output's
  // own name, and the result must still be 0.
  flags->SetShift(0);
  ParamLists p;
  p.Add("aux:flags_shift_history", MakeParamArray<int8_t>({6}));
  BindAll({MakeElementwiseInst("gt", ElementwiseInst::GREATER, {x, y}, flags)}, p);
  EXPECT_EQ(flags->attributes->shifts, std::vector<int8_t>{0});
}

TEST(MxnetParamBindingTest, ConcatenationAndSplitPieces) {
  // The sixteen equal entries followed by 0 to 31 make 48, matching the channels of the joined
  // tensor. A wrong boundary or order would change the list.
  std::vector<int8_t> first(16, 1);
  std::vector<int8_t> second(32);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int8_t>(i);
  std::vector<int8_t> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());

  auto a = MakeBindFeature("a", 16);
  auto b = MakeBindFeature("b", 32);
  a->SetShift(1);  // a single shift counts as one entry per channel
  b->SetShifts(second);
  auto both = MakeBindFeature("both", 48);
  // Axis 3 is the channel axis, so the shift lists are joined in the same order as the inputs.
  BindAll({MakeConcatSplitInst("concat", 3, {a, b}, {both}, {48})}, ParamLists());
  EXPECT_EQ(both->attributes->shifts, joined);
  // Channels of different shifts make a tensor quantised per channel; one shift throughout does not.
  EXPECT_TRUE(both->attributes->per_channel_quanti);
  auto c = MakeBindFeature("c", 8);
  auto d = MakeBindFeature("d", 8);
  c->SetShift(3);
  // One list is a single 3 and the other eight 3s, so the joined list has sixteen equal entries.
  // The per-channel flag depends on whether the values differ, not on how many there are.
  d->SetShifts(std::vector<int8_t>(8, 3));
  auto alike = MakeBindFeature("alike", 16);
  BindAll({MakeConcatSplitInst("concat", 3, {c, d}, {alike}, {16})}, ParamLists());
  EXPECT_EQ(alike->attributes->shifts, std::vector<int8_t>(16, 3));
  EXPECT_FALSE(alike->attributes->per_channel_quanti);

  auto whole = MakeBindFeature("whole", 48);
  // The split undoes the concatenation: the piece sizes 16 and 32 cut the list, entries 0 to 15
  // going left and 16 to 47 going right.
  whole->SetShifts(joined);
  auto left = MakeBindFeature("left", 16);
  auto right = MakeBindFeature("right", 32);
  BindAll({MakeConcatSplitInst("split", 3, {whole}, {left, right}, {16, 32})}, ParamLists());
  EXPECT_EQ(left->attributes->shifts, first);
  EXPECT_EQ(right->attributes->shifts, second);

  // Along another axis every input must be quantised alike, and the outputs take that.
  auto top = MakeBindFeature("top", 4);
  auto bottom = MakeBindFeature("bottom", 4);
  top->SetShifts({1, 2, 3, 4});
  bottom->SetShifts({1, 2, 3, 4});
  // Axis 1 is the height: two features 4 high make one of 8. The channels are shared, so one list
  // has to describe both halves.
  auto tall = MakeBindTensor("tall", {1, 8, 4, 4});
  BindAll({MakeConcatSplitInst("stack", 1, {top, bottom}, {tall}, {8})}, ParamLists());
  EXPECT_EQ(tall->attributes->shifts, (std::vector<int8_t>{1, 2, 3, 4}));
  // A single differing entry is enough to stop: channel 3 would need the shift 4 in its upper half
  // and 5 in its lower half.
  bottom->SetShifts({1, 2, 3, 5});
  // A new output tensor is used because "tall" already holds shifts from the binding above.
  EXPECT_DEATH(BindAll({MakeConcatSplitInst("stack", 1, {top, bottom}, {MakeBindTensor("t2", {1, 8, 4, 4})}, {8})},
                       ParamLists()),
               "internal error: ");
}

// Builds a slice that takes N, H and W whole and selects channels from begin up to but not
// including end. The last three lists describe the place in the output, which is covered
// completely, so `out` must have as many channels as the selection yields.
std::shared_ptr<Inst> MakeChannelSlice(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                       int32_t begin, int32_t end, int32_t step) {
  return MakeSliceFillInst("slice", {in}, {out}, {0, 0, 0, begin}, {1, 4, 4, end}, {1, 1, 1, step}, {0, 0, 0, 0},
                           {1, 4, 4, static_cast<int32_t>(out->GetRealDim().c)}, {1, 1, 1, 1});
}

TEST(MxnetParamBindingTest, ChannelSliceSelectsShiftsAndScales) {
  auto in = MakeBindFeature("in", 8);
  // Each shift and scale equals its channel number, so the output's list shows directly which
  // channels were picked.
  in->SetShifts({0, 1, 2, 3, 4, 5, 6, 7});
  in->attributes->use_scale = true;
  in->SetScales({0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f});
  auto out = MakeBindFeature("out", 3);
  // From 2 in steps of 2 with the end at 7 gives the channels 2, 4 and 6, hence the three channels
  // of "out". The shifts and the scales follow the same selection.
  BindAll({MakeChannelSlice(in, out, 2, 7, 2)}, ParamLists());
  EXPECT_EQ(out->attributes->shifts, (std::vector<int8_t>{2, 4, 6}));
  EXPECT_TRUE(out->attributes->use_scale);
  EXPECT_EQ(out->attributes->scales, (std::vector<float>{2.f, 4.f, 6.f}));

  // A step of 0 would never leave the selection.
  auto stuck = MakeChannelSlice(in, MakeBindFeature("stuck", 3), 2, 7, 2);
  // The step is overwritten in an otherwise valid slice, so the zero alone causes the stop.
  static_cast<SliceFillInst&>(*stuck).step_.c = 0;
  EXPECT_DEATH(BindAll({stuck}, ParamLists()), "internal error: ");

  // A slice with a fill source has no binding yet.
  auto source = MakeBindFeature("source", 3);
  source->SetShifts({1, 2, 3});
  auto fill = MakeChannelSlice(in, MakeBindFeature("filled", 3), 2, 7, 2);
  // A second input is what makes this a slice with a fill source. Both inputs have shifts, so the
  // stop comes from the number of inputs and not from a missing shift.
  fill->inputs.push_back(source);
  EXPECT_DEATH(BindAll({fill}, ParamLists()),
               "not implemented: .*:[0-9]+: setting shift for SLICE_FILL layer \\(\"slice\"\\) with 2 inputs");
}

TEST(MxnetParamBindingTest, CarriedShiftsAndScales) {
  // Pooling passes on shifts and scales; a per-channel input passes on every entry.
  auto in = MakeBindFeature("in", 2);
  in->SetShifts({3, 4});
  // The flag is set by hand, because this input does not come from a binding step that would have
  // worked it out.
  in->attributes->per_channel_quanti = true;
  in->attributes->use_scale = true;
  in->SetScales({0.25f, 0.5f});
  // A 2x2 window moved by 2 turns the 4x4 feature into 2x2 and keeps the two channels, so the
  // input's lists fit the output entry by entry.
  auto pooled = MakeBindTensor("pooled", {1, 2, 2, 2});
  BindAll({MakeInst<PoolingInst>("pool", in, pooled, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                 HwPair<uint32_t>{2, 2}, 0)},
          ParamLists());
  EXPECT_EQ(pooled->attributes->shifts, (std::vector<int8_t>{3, 4}));
  EXPECT_EQ(pooled->attributes->scales, (std::vector<float>{0.25f, 0.5f}));

  // Flattening repeats the input's list over the output's entries.
  auto flat = MakeBindTensor("flat", {1, 1, 1, 32});
  BindAll({MakeInst<QuantiFlattenInst>("flatten", std::vector{in}, std::vector{flat})}, ParamLists());
  std::vector<int8_t> repeated;
  for (int i = 0; i < 16; ++i) repeated.insert(repeated.end(), {3, 4});
  EXPECT_EQ(flat->attributes->shifts, repeated);

  // Channel maxima take the one shift of a uniformly quantised input.
  auto uniform = MakeBindFeature("uniform", 4);
  uniform->SetShift(2);
  // The output has one channel holding the maximum over the input's channels, so one shift has to
  // describe values that may come from any of them.
  auto maxima = MakeBindTensor("maxima", {1, 4, 4, 1});
  BindAll({MakeChannelMaxInst("max", uniform, maxima)}, ParamLists());
  EXPECT_EQ(maxima->attributes->shifts, std::vector<int8_t>{2});
  // "in" has the shifts 3 and 4. Maxima taken from channels of different shifts could not be
  // compared or described by one shift, so binding stops.
  EXPECT_DEATH(BindAll({MakeChannelMaxInst("max", in, MakeBindTensor("m2", {1, 4, 4, 1}))}, ParamLists()),
               "internal error: Vector quanti not supported. Requiring all shifts are the same");
}

TEST(MxnetParamBindingTest, BrokenGraphsAreInternalErrors) {
  // A parameter feature escapes the input check; the rules that read its first shift stop.
  auto constant = MakeBindTensor("constant", {1, 4, 4, 2}, kTensorLiteralFeature);
  EXPECT_DEATH(
      BindAll({MakeInst<PoolingInst>("pool", constant, MakeBindTensor("p", {1, 2, 2, 2}), HwPair<uint32_t>{2, 2},
                                     HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0)},
              ParamLists()),
      "internal error: Input feature should have shifts or scales at this time");
  EXPECT_DEATH(BindAll({MakeChannelMaxInst("max", constant, MakeBindTensor("m", {1, 4, 4, 1}))}, ParamLists()),
               "internal error: Input feature should have shifts or scales at this time");
  EXPECT_DEATH(BindAll({MakeInst<QuantiFlattenInst>("flatten", std::vector{constant},
                                                    std::vector{MakeBindTensor("f", {1, 1, 1, 32})})},
                       ParamLists()),
               "internal error: Input feature should have shifts or scales at this time");
  // An ordinary feature without a shift, and outputs bound twice.
  EXPECT_DEATH(
      BindAll({MakeInst<PoolingInst>("pool", MakeBindFeature("bare", 2), MakeBindTensor("p", {1, 2, 2, 2}),
                                     HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0)},
              ParamLists()),
      "internal error: Input feature should have shifts or scales at this time");
  QuantiInput q = MakeQuantiInput(4);
  // QuantiInput is the reverse of the other kinds: its input is not quantised yet, so a shift
  // found there means the graph is inconsistent.
  q.in->SetShift(1);
  EXPECT_DEATH(BindAll({q.inst}, ParamLists()),
               "internal error: Input feature of QuantiInput should not have shifts at this time");
}

TEST(MxnetParamBindingTest, AKindWithoutBindingIsUnsupported) {
  auto in = MakeBindFeature("in", 2);
  // With a shift on the input, the check for missing shifts is satisfied and the refusal is due to
  // the kind of the instruction. It is reported as an unsupported model with status 1, not as an
  // internal error.
  in->SetShift(1);
  EXPECT_EXIT(BindAll({MakeMoveTensorInst("mv", in, MakeBindFeature("out", 2))}, ParamLists()),
              ::testing::ExitedWithCode(1), "^unsupported model: setting shift for MOVE_TENSOR layer \\(\"mv\"\\)\n$");
}

TEST(MxnetParamBindingTest, RoiAlignInputs) {
  // Builds an instruction whose feature input has the shift 2. The ROIs come from the caller
  // without a shift, and roi_source decides whether that is accepted.
  auto make = [](int32_t roi_source, const std::shared_ptr<Tensor>& rois) {
    RoiAlignAttr attr;
    attr.roi_source = roi_source;
    auto feature = MakeBindFeature("feature", 4);
    feature->SetShift(2);
    return std::make_shared<RoiAlignInst>("align", std::vector{feature, rois},
                                          std::vector{MakeBindTensor("aligned", {8, 2, 2, 4})}, attr);
  };
  // ROIs that are a model input were quantised by nobody: they get the shift 0.
  auto rois = MakeBindTensor("rois", {1, 1, 8, 4});
  auto align = make(2, rois);
  BindAll({align}, ParamLists());
  EXPECT_EQ(rois->attributes->shifts, std::vector<int8_t>{0});
  // The output takes the feature's shift 2, not the 0 just given to the ROIs.
  EXPECT_EQ(align->GetOutput()->attributes->shifts, std::vector<int8_t>{2});
  // With roi_source 0 the ROIs are expected to have a shift already, so the same bare tensor stops
  // the run.
  EXPECT_DEATH(BindAll({make(0, MakeBindTensor("rois", {1, 1, 8, 4}))}, ParamLists()),
               "internal error: Input feature of RoiAlign should have shifts at this time\\.");
}

// The names the converters record reach the arrays of a parameter file: a model read from its
// two files, shaped and bound.
TEST(MxnetParamBindingTest, AModelReadFromItsFilesIsBound) {
  using testing::MxnetLayer;
  using testing::MxnetVariable;
  // Nodes count from 0: the first layer is node 2, its parameters and those of the convolution
  // fill 3 to 7, the convolution is node 8 and the pooling, the model's output, is node 9. The
  // input lists of the layers refer to these numbers.
  const std::string symbol = testing::WriteMxnetSymbolFile(testing::MxnetSymbol(
      {MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer("QuantiInput", "quanti", {0, 1}),
       MxnetVariable("conv_weight"), MxnetVariable("conv_bias"), MxnetVariable("conv_out_shift"),
       MxnetVariable("conv_weight_shift"), MxnetVariable("conv_bias_shift"),
       MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 4, 5, 6, 7},
                  {{"num_filter", "8"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}}),
       MxnetLayer("AlphaPooling", "pool", {8}, {{"kernel", "(2, 2)"}, {"pool_type", "max"}})},
      {{9, 0}}));
  // Eight filters of 3x3 over three input channels make 216 weights. The values run from -5 to 5
  // with a period of 11, which does not line up with the extents, so a reordered copy would not
  // compare equal.
  std::vector<int8_t> weights(8 * 3 * 3 * 3);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 11 - 5);
  // Records and names are paired by position. The four shifts are the different values 4, 5, 6 and
  // 7, so an array bound to the wrong tensor shows up in the checks below.
  const std::string params = testing::WriteMxnetParamFile(
      testing::BuildMxnetParamFile(
          {testing::Int8Record({1}, {4}), testing::Int8Record({8, 3, 3, 3}, weights),
           testing::Int32Record({8}, {1, 2, 3, 4, -4, -3, -2, -1}), testing::Int8Record({1}, {5}),
           testing::Int8Record({1}, {6}), testing::Int8Record({1}, {7})},
          {"aux:data_shift", "arg:conv_weight", "arg:conv_bias", "aux:conv_out_shift", "aux:conv_weight_shift",
           "aux:conv_bias_shift"})
          .bytes);

  const std::vector<std::shared_ptr<Inst>> insts = ReadMxnetSymbolJson(symbol);
  MarkModelInputs(insts);
  // Inputs have to be marked before they are collected here; at(0) throws if none was found.
  GetModelInputTensors(insts).at(0)->SetInputIndex(0);
  // Shapes must be inferred before binding, since the weight array is checked against the tensor's
  // extent, and its last axis, 3, follows from the channels of this input shape.
  ApplyMxnetInputShapes(insts, {{1, 8, 8, 3}});
  ParamLists lists;
  ReadMxnetParams(params, lists.names, lists.arrays);
  // The convolution's output shift has to be bound before the pooling that depends on it, so the
  // order of the instruction list matters.
  BindAll(insts, lists);

  // The variables become tensors or shift names, not instructions, so ten nodes leave three
  // instructions.
  ASSERT_EQ(insts.size(), 3u);
  const Inst& conv = *insts[1];
  EXPECT_EQ(insts[0]->GetOutput()->attributes->shifts, std::vector<int8_t>{4});
  EXPECT_EQ(conv.GetOutput()->attributes->shifts, std::vector<int8_t>{5});
  EXPECT_EQ(conv.GetInput(1)->GetRealDim(), (T4<uint32_t>{8, 3, 3, 3}));
  EXPECT_EQ(conv.GetInput(1)->GetData<int8_t>(), weights);
  EXPECT_EQ(conv.GetInput(1)->attributes->shifts, std::vector<int8_t>{6});
  EXPECT_EQ(conv.GetInput(2)->GetData<int32_t>(), (std::vector<int32_t>{1, 2, 3, 4, -4, -3, -2, -1}));
  EXPECT_EQ(conv.GetInput(2)->attributes->shifts, std::vector<int8_t>{7});
  // The file has no array for the pooling layer; its 5 is the convolution's output shift passed
  // on.
  EXPECT_EQ(insts[2]->GetOutput()->attributes->shifts, std::vector<int8_t>{5});
}

}  // namespace
}  // namespace qxdk
