// Tests of the element-type and byte-order passes: int32 biases, int32 outputs with shifts,
// big-endian wide outputs and the byte-swapping instruction behind big-endian model outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// A convolution of two output channels: feature shift 2, weight shifts `w`, an int8 bias.
struct ConvGraph {
  // Builds the two-channel convolution that the int32 bias and output tests share.
  // vector_quantized sets per_channel_quanti on the weight and the bias alike, so a test switches
  // both with one argument. The weight gets a shape and shifts but no values, because these tests
  // compare types, shifts and byte orders and never compute a convolution.
  ConvGraph(uint32_t march, uint32_t out_type, std::vector<int8_t> w, bool vector_quantized) {
    feature = MakeFeature("in", {1, 4, 4, 8});
    feature->attributes->region = kFeatureModelInput;
    feature->attributes->input_index = 0;
    feature->SetShift(2);
    weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(true);
    weight->SetRealDimVector({2, 1, 1, 8});
    weight->attributes->shift_scale_axes = {0};
    weight->attributes->shifts = std::move(w);
    weight->attributes->per_channel_quanti = vector_quantized;
    bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT8);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({2});
    // One value is negative on purpose: -1 is the byte 0xFF, and a widening without sign extension
    // would turn it into 255.
    bias->SetData(std::vector<int8_t>{-1, 5});
    bias->attributes->per_channel_quanti = vector_quantized;
    out = MakeFeature("out", {1, 4, 4, 2}, out_type);
    out->attributes->shift_scale_axes = {3};
    // Both output shifts start at 0, so the {3, 5} that the float32 test expects can come from the
    // pass alone.
    out->attributes->shifts = {0, 0};
    conv = MakeConvInst("conv", feature, weight, bias, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
    f = std::make_unique<PassFixture>(march, std::vector<std::shared_ptr<Inst>>{conv});
  }
  std::shared_ptr<Tensor> feature, weight, bias, out;
  std::shared_ptr<Inst> conv;
  std::unique_ptr<PassFixture> f;
};

// One direct sweep of the pass without the runner, so num_changes_ and num_postponed_changes_ are
// the counts of that sweep. conv_only selects the instance: with true the pass leaves the float32
// output of a slice alone, with false it converts it.
void RunChange(PassFixture& f, bool conv_only) {
  std::make_shared<pass::PassChangeElementTypeAndEndianness>(conv_only)->Run(*f.pm);
}

// Hands the pass to the runner instead of calling it directly. The callers compare nothing
// afterwards; what they need is that the call returns, since a runner whose passes do not come to
// rest ends the process with an error.
void RunChangeToFixedPoint(PassFixture& f, bool conv_only) {
  pass::PassList list{std::make_shared<pass::PassChangeElementTypeAndEndianness>(conv_only)};
  f.pm->RunPasses(pass::kPassRunTwice, list, nullptr, nullptr);
}

TEST(PassChangeElementTypeAndEndiannessTest, Int8BiasBecomesInt32WithTheSameValues) {
  ConvGraph g(kMarchV31, ELEMENT_TYPE_INT8, {1, 1}, false);
  RunChange(*g.f, true);
  // The bias is the one change: the output is int8 already and keeps its type and, on this march,
  // its byte order.
  EXPECT_EQ(g.f->pm->num_changes_, 1u);
  EXPECT_EQ(g.bias->GetElementType(), ELEMENT_TYPE_INT32);
  EXPECT_EQ(g.bias->GetData<int32_t>(), (std::vector<int32_t>{-1, 5}));
  // The int8 list has to be gone after the conversion. If both lists stayed, code asking for the
  // old type would still find values that no longer belong to the tensor.
  EXPECT_TRUE(g.bias->GetData<int8_t>().empty());
  RunChangeToFixedPoint(*g.f, false);

  ConvGraph encoded(kMarchV31, ELEMENT_TYPE_INT8, {1, 1}, false);
  // The encoded mark is the one difference from the graph above, so the missing change and the
  // kept int8 type are due to it.
  encoded.bias->SetEncoded();
  RunChange(*encoded.f, true);
  EXPECT_EQ(encoded.f->pm->num_changes_, 0u);
  EXPECT_EQ(encoded.bias->GetElementType(), ELEMENT_TYPE_INT8);
}

TEST(PassChangeElementTypeAndEndiannessTest, Float32ConvOutputTakesInt32AndSummedShifts) {
  struct Case {
    const char* name;
    uint32_t march;
    bool big_endian;
  };
  const Case kCases[] = {{"velna", kMarchQ7, true},
                         {"velna2", kMarchQ7A, true},
                         {"doraq", kMarchV31, false},
                         {"doraq-e", kMarchV3E, false}};
  for (const Case& c : kCases) {
    ConvGraph g(c.march, ELEMENT_TYPE_FLOAT32, {1, 3}, true);
    RunChange(*g.f, true);
    EXPECT_EQ(g.f->pm->num_changes_, 2u) << c.name;  // the bias and the output
    EXPECT_EQ(g.out->GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    // An output shift is the feature shift plus the channel's weight shift: 2 + 1 = 3 and 2 + 3 =
    // 5. As the two differ, the output must also be marked per_channel_quanti, which the next
    // check asks for.
    EXPECT_EQ(g.out->attributes->shifts, (std::vector<int8_t>{3, 5})) << c.name;
    EXPECT_TRUE(g.out->attributes->per_channel_quanti) << c.name;
    EXPECT_EQ(g.out->GetEndianness(), c.big_endian) << c.name;
    RunChangeToFixedPoint(*g.f, false);
  }
}

TEST(PassChangeElementTypeAndEndiannessTest, UnequalShiftsWithoutVectorQuantisationAreInternalErrors) {
  // The weight shifts are those of the float32 test, but per_channel_quanti is false. The sums 3
  // and 5 then contradict a tensor that claims one shift for both channels, and the pass stops
  // instead of picking one.
  ConvGraph g(kMarchV31, ELEMENT_TYPE_FLOAT32, {1, 3}, false);
  EXPECT_DEATH(RunChange(*g.f, true), "internal error");
}

TEST(PassChangeElementTypeAndEndiannessTest, AlignedOutputShiftIsUnsupported) {
  ConvGraph g(kMarchQ7, ELEMENT_TYPE_FLOAT32, {1, 1}, false);
  // The weight shifts are equal here, so the flag alone causes the refusal. It is reported as an
  // unsupported model with exit code 1, unlike the aborting internal error of the unequal shifts.
  g.out->attributes->align_output_shift = true;
  EXPECT_EXIT(RunChange(*g.f, true), ::testing::ExitedWithCode(1),
              "unsupported model: layer: conv set align_output_shift = True. This is usually used in training model "
              "ant not supported for inference.");
}

TEST(PassChangeElementTypeAndEndiannessTest, WideConvOutputsAreBigEndianOnVelna2Only) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t type;
    bool big_endian;
  };
  const Case kCases[] = {
      {"velna2 int16", kMarchQ7A, ELEMENT_TYPE_INT16, true},
      {"velna2 int8", kMarchQ7A, ELEMENT_TYPE_INT8, false},
      {"doraq int16", kMarchV31, ELEMENT_TYPE_INT16, false},
  };
  for (const Case& c : kCases) {
    ConvGraph g(c.march, c.type, {1, 1}, false);
    RunChange(*g.f, true);
    EXPECT_EQ(g.out->GetEndianness(), c.big_endian) << c.name;
    // The int8 bias becomes int32 in each row and counts once. The second change is the byte order
    // of the output, so the count is 2 just where the output turns big-endian.
    EXPECT_EQ(g.f->pm->num_changes_, c.big_endian ? 2u : 1u) << c.name;
  }
}

TEST(PassChangeElementTypeAndEndiannessTest, SliceFillOutputWaitsForTheSecondInstanceAndTakesTheInputShift) {
  auto in = MakeFeature("in32", {1, 4, 4, 2}, ELEMENT_TYPE_INT32);
  in->SetShift(4);
  auto out = MakeFeature("sliced", {1, 2, 4, 2}, ELEMENT_TYPE_FLOAT32);
  out->attributes->shift_scale_axes = {3};
  PassFixture f(kMarchQ7A, {MakeTestInst(SLICE_FILL, "slice", {in}, {out}),
                            MakeTestInst(ELEMENTWISE, "use", {out}, {MakeFeature("o")})});
  RunChange(f, true);
  // The first instance must not even count the slice as postponed. A postponed change asks the
  // runner for another sweep, and sweeps of this instance would never convert the slice.
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
  EXPECT_EQ(out->GetElementType(), ELEMENT_TYPE_FLOAT32);

  RunChange(f, false);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(f.pm->num_postponed_changes_, 0u);  // its reader sees int32 now
  EXPECT_EQ(out->GetElementType(), ELEMENT_TYPE_INT32);
  // The input has a single shift of 4, while the output lists shifts along axis 3, which has two
  // channels, so the 4 is written once for each.
  EXPECT_EQ(out->attributes->shifts, (std::vector<int8_t>{4, 4}));
  // This test sets no byte order on the input, yet the output is big-endian: an output that turns
  // from float32 into int32 gets the march's order. An output that is int32 from the start follows
  // its input instead, as the next test shows.
  EXPECT_TRUE(out->GetEndianness());
}

// A slice or a join of int32 values moves bytes: the first generation's big-endian int32 values
// (a convolution's) stay big-endian, and the byte swap before a model output must know it.
TEST(PassChangeElementTypeAndEndiannessTest, Int32MovesKeepTheirInputsByteOrderOnTheFirstGeneration) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t kind;
    bool big_input;
    bool big_output;
  };
  const Case kCases[] = {
      {"velna2 slice of big-endian values", kMarchQ7A, SLICE_FILL, true, true},
      {"velna join of big-endian values", kMarchQ7, CONCAT_SPLIT, true, true},
      {"velna2 slice of little-endian values", kMarchQ7A, SLICE_FILL, false, false},
      {"doraq slice", kMarchV31, SLICE_FILL, true, false},
  };
  for (const Case& c : kCases) {
    auto in = MakeFeature("in32", {1, 4, 4, 2}, ELEMENT_TYPE_INT32);
    in->SetShift(4);
    in->SetEndianness(c.big_input ? 1 : 0);
    // The output is int32 with its shift in place before the pass runs, so the byte order is the
    // one thing left to change and num_changes_ is 1 or 0 accordingly.
    auto out = MakeFeature("moved", {1, 2, 4, 2}, ELEMENT_TYPE_INT32);
    out->SetShift(4);
    PassFixture f(c.march, {MakeTestInst(c.kind, "move", {in}, {out})});
    RunChange(f, false);
    EXPECT_EQ(out->GetEndianness(), c.big_output) << c.name;
    EXPECT_EQ(f.pm->num_changes_, c.big_output ? 1u : 0u) << c.name;
  }
}

TEST(PassChangeElementTypeAndEndiannessTest, PostponedCounts) {
  struct Case {
    const char* name;
    int32_t type;
    std::vector<uint32_t> out_types;
    uint32_t in_type;
    uint64_t postponed;
  };
  // The rows vary one thing at a time. An accelerator instruction with a float32 tensor on either
  // side postpones once, a CPU instruction reading float32 does not, and a quantised input
  // postpones even though its tensors are int8.
  const Case kCases[] = {
      {"accelerator inst with two int8 outputs",
       ELEMENTWISE,
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
       ELEMENT_TYPE_INT8,
       0},
      {"accelerator inst with a float32 output of two",
       ELEMENTWISE,
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_FLOAT32},
       ELEMENT_TYPE_INT8,
       1},
      {"pyramid with int8 outputs", OPTICAL_PYRAMID, {ELEMENT_TYPE_INT8}, ELEMENT_TYPE_INT8, 0},
      {"accelerator inst reading float32",
       ELEMENTWISE,
       {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8},
       ELEMENT_TYPE_FLOAT32,
       1},
      {"cpu inst reading float32", ROI_ALIGN, {ELEMENT_TYPE_INT8}, ELEMENT_TYPE_FLOAT32, 0},
      {"quantised input", QUANTI_INPUT, {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8}, ELEMENT_TYPE_INT8, 1},
  };
  for (const Case& c : kCases) {
    Tensors outs;
    for (size_t i = 0; i < c.out_types.size(); ++i)
      outs.push_back(MakeFeature("o" + std::to_string(i), {1, 2, 2, 4}, c.out_types[i]));
    PassFixture f(kMarchV31, {MakeTestInst(c.type, "i", {MakeFeature("in", {1, 2, 2, 4}, c.in_type)}, outs)});
    RunChange(f, false);
    EXPECT_EQ(f.pm->num_postponed_changes_, c.postponed) << c.name;
    // A postponed change is counted apart from the changes made: here the graph stays as it was in
    // each row.
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(PassChangeElementTypeAndEndiannessTest, Float32OutputOfAnotherKindIsNotImplemented) {
  // Pooling is neither a convolution nor a slice, and the pass has no rule to derive its int32
  // shifts. It stops and names the layer rather than leaving a float32 tensor in the graph.
  PassFixture f(kMarchV31, {MakeTestInst(POOLING, "pool", {MakeFeature("in")},
                                         {MakeFeature("pooled", {1, 2, 2, 16}, ELEMENT_TYPE_FLOAT32)})});
  EXPECT_DEATH(RunChange(f, false), "not implemented: .*inference shift values for pool");
}

// The float32 tensor is a graph input with no producer whose output the pass could convert. The
// graph is built inside the death-test statement, so the exit with code 2 ends the child process
// and not the test run.
TEST(PassChangeElementTypeAndEndiannessTest, Float32InputThatNothingConvertsNeverSettles) {
  // Each sweep postpones the same change again, so the runner gives up.
  EXPECT_EXIT(
      {
        PassFixture f(kMarchV31,
                      {MakeTestInst(ELEMENTWISE, "add", {MakeFeature("in", {1, 2, 2, 4}, ELEMENT_TYPE_FLOAT32)},
                                    {MakeFeature("out")})});
        pass::PassList list{std::make_shared<pass::PassChangeElementTypeAndEndianness>(false)};
        f.pm->RunPasses(0x100, list, nullptr, nullptr);
      },
      ::testing::ExitedWithCode(2), "ERROR: passes may have infinite loop, check pass logs");
}

// ---- Byte order of model outputs ----

struct EndianGraph {
  explicit EndianGraph(uint32_t march) {
    out = MakeFeature("out", {1, 2, 2, 4}, ELEMENT_TYPE_INT32);
    out->attributes->region = kFeatureModelOutput;
    // An index other than 0 shows whether the pass carries it over to the new output tensor.
    out->attributes->output_index = 3;
    out->SetEndianness(1);
    producer = MakeTestInst(CONV, "conv", {MakeFeature("in")}, {out});
    f = std::make_unique<PassFixture>(march, std::vector<std::shared_ptr<Inst>>{producer});
  }
  std::shared_ptr<Tensor> out;
  std::shared_ptr<Inst> producer;
  std::unique_ptr<PassFixture> f;
};

void RunConvertEndian(PassFixture& f) { std::make_shared<pass::PassConvertEndian>()->Run(*f.pm); }

// The swap weight applied as a 1x1 convolution at tap (h 0, w 0) to int32 data seen as int8
// lanes, eight lanes per group.
std::vector<int32_t> ApplySwapWeight(const Tensor& weight, const std::vector<int32_t>& data) {
  // The weight has 8 output rows of h x w x 8 values, and its width differs by march, so the
  // dimensions are read from the tensor and not assumed.
  const T4<uint32_t> dims = weight.GetRealDim();
  const std::vector<int8_t>& w = weight.GetData<int8_t>();
  std::vector<int8_t> lanes(data.size() * 4);
  std::memcpy(lanes.data(), data.data(), lanes.size());
  std::vector<int8_t> result(lanes.size());
  // Eight lanes are two int32 words, so the data needs an even number of words. The words of an
  // incomplete last group would come back as 0.
  for (size_t group = 0; group < lanes.size() / 8; ++group) {
    for (uint32_t o = 0; o < 8; ++o) {
      int32_t sum = 0;
      // Output row o begins at o x h x w x c. With a kernel three wide row 1 starts at value 24,
      // with one of width one at value 8; adding c alone stays on the first tap.
      for (uint32_t c = 0; c < 8; ++c) sum += w[(o * dims.h * dims.w) * dims.c + c] * lanes[group * 8 + c];
      result[group * 8 + o] = static_cast<int8_t>(sum);
    }
  }
  std::vector<int32_t> words(data.size());
  std::memcpy(words.data(), result.data(), result.size());
  return words;
}

TEST(PassConvertEndianTest, BigEndianModelOutputGetsTheSwapChain) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t weight_w;
  };
  const Case kCases[] = {{"velna2", kMarchQ7A, 3}, {"velna", kMarchQ7, 1}};
  for (const Case& c : kCases) {
    EndianGraph g(c.march);
    RunConvertEndian(*g.f);
    EXPECT_EQ(g.f->pm->num_changes_, 1u) << c.name;
    // The assertion stops the test here because the next line indexes the second instruction.
    ASSERT_EQ(InstNames(g.f->pm->insts_), (std::vector<std::string>{"conv", "conv_convert_endian"})) << c.name;
    const Inst& convert = *g.f->pm->insts_[1];
    EXPECT_EQ(convert.GetType(), CONVERT_ENDIAN) << c.name;
    EXPECT_EQ(convert.original_inst, g.producer) << c.name;
    ASSERT_EQ(convert.inputs.size(), 3u) << c.name;
    // The producer keeps writing the same tensor object. That tensor gives up its name and its
    // role as model output, and a fresh tensor takes over both, so whoever looks up the output by
    // name or index finds the swapped values.
    EXPECT_EQ(convert.inputs[0], g.out) << c.name;
    EXPECT_EQ(g.out->name, "out_before_convert_endian") << c.name;
    EXPECT_EQ(g.out->attributes->region, kFeatureNormal) << c.name;
    EXPECT_TRUE(g.out->GetEndianness()) << c.name;

    const Tensor& fresh = *convert.outputs.at(0);
    EXPECT_EQ(fresh.name, "out") << c.name;
    EXPECT_TRUE(fresh.IsModelOutput()) << c.name;
    EXPECT_EQ(fresh.GetOutputIndex(), 3) << c.name;
    EXPECT_FALSE(fresh.GetEndianness()) << c.name;

    const Tensor& weight = *convert.inputs[1];
    EXPECT_EQ(weight.name, "out_before_convert_endian_convert_endian_weight") << c.name;
    EXPECT_TRUE(weight.IsWeight()) << c.name;
    // Eight channels in and out cover two int32 words seen as bytes. A zero weight shift and a
    // zero bias leave the moved bytes unscaled.
    EXPECT_EQ(weight.GetRealDim(), (T4<uint32_t>(8, 1, c.weight_w, 8))) << c.name;
    EXPECT_EQ(weight.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3})) << c.name;
    EXPECT_EQ(weight.attributes->shifts, (std::vector<int8_t>{0})) << c.name;
    const Tensor& bias = *convert.inputs[2];
    EXPECT_EQ(bias.name, "out_before_convert_endian_convert_endian_bias") << c.name;
    EXPECT_TRUE(bias.IsBias()) << c.name;
    EXPECT_EQ(bias.GetRealDimVector(), (std::vector<uint32_t>{8})) << c.name;
    EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, 0)) << c.name;

    // The fixed seed makes the data the same in each run. Sixteen words are 64 lanes, so the
    // weight is applied to eight groups.
    std::mt19937 engine(7);
    std::vector<int32_t> data(16);
    for (int32_t& v : data) v = static_cast<int32_t>(engine());
    std::vector<int32_t> swapped(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      swapped[i] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(data[i])));
    }
    EXPECT_EQ(ApplySwapWeight(weight, data), swapped) << c.name;

    pass::PassList list{std::make_shared<pass::PassConvertEndian>()};
    g.f->pm->RunPasses(pass::kPassRunTwice, list, nullptr, nullptr);
    // The fresh output is little-endian, so further sweeps find nothing to swap. A pass that
    // looked at the region alone would add a second swap and undo the first.
    EXPECT_EQ(g.f->pm->insts_.size(), 2u) << c.name;
  }
}

TEST(PassConvertEndianTest, DeprecatedBigEndianKeepsTheGraph) {
  EndianGraph g(kMarchQ7A);
  // With this option the caller asks for big-endian outputs, so the pass leaves the producer's
  // tensor in place with its name, and no change is counted.
  g.f->options.output_big_endian = 1;
  RunConvertEndian(*g.f);
  EXPECT_EQ(g.f->pm->num_changes_, 0u);
  EXPECT_EQ(InstNames(g.f->pm->insts_), (std::vector<std::string>{"conv"}));
  EXPECT_EQ(g.out->name, "out");
}

}  // namespace
}  // namespace qxdk::testing
