// Bias range checks and parameter encoding: fitting biases, sumin parts, repeated runs and the
// unsupported-model stops.
#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/tests/compiler_test_support.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// A bias field holding values up to 1000 in magnitude; a larger value splits into a remainder and
// a sumin of whole thousands (up to 127 of them). A value of 77 is encoded with exponent 10.
class BiasFieldMarch : public V31Config {
 public:
  BiasFieldMarch() : V31Config(kMarchV31) {}
  // Reports whether value << shift fits the field, and stores the mantissa either way. 5 with
  // shift 1 gives 10 and fits; 600 gives 1200 and does not.
  bool EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const override {
    // A multiplication gives the shifted value for negative biases too: -7 with shift 1 becomes
    // -14.
    const int64_t t = value * (int64_t{1} << shift);
    *exponent = value == 77 ? 10 : 0;
    *mantissa = t;
    return std::llabs(t) <= 1000;
  }
  // The division truncates towards zero, so remainder and sumin have the sign of the value: 1200
  // splits into 1 thousand and 200, and -1200 into -1 and -200.
  bool DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                              int64_t* sumin_mantissa, int32_t* sumin_exponent) const override {
    const int64_t t = value * (int64_t{1} << shift);
    *sumin_mantissa = t / 1000;
    *sumin_exponent = 0;
    *bias_mantissa = t - *sumin_mantissa * 1000;
    *bias_exponent = 0;
    // 127 is the largest int8 value, the type of the sumin part. 100000 << 1 would need 200
    // thousands, so the split fails and the compile stops.
    return std::llabs(*sumin_mantissa) <= 127;
  }
  void EncodeConvQuantiParams(Inst&) const override { ++encoded; }
  // Mutable, because the encoder is a const method and the count is how a test sees that it ran.
  mutable int encoded = 0;
};

// A 1x1 convolution with two input and two output channels, so bias_values needs two entries.
// Input shift 2 and weight shift 1 put the accumulator at shift 3, one above the bias shift 2:
// each bias value is doubled before it is compared with the field.
std::shared_ptr<ConvInst> MakeConv(const std::vector<int32_t>& bias_values) {
  auto x = MakeFeature("x", {1, 2, 2, 2});
  x->SetShift(2);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({2, 1, 1, 2});
  weight->SetData(std::vector<int8_t>(4, 1));
  weight->SetShifts({1, 1});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetChannelDimVectorMapper();
  bias->SetRealDimVector({2});
  bias->SetData(bias_values);
  bias->attributes->shift_scale_axes = {3};
  bias->SetShifts({2, 2});
  auto out = MakeFeature("y", {1, 2, 2, 2});
  return MakeInst<ConvInst>("conv", x, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                            HwPair<uint32_t>{1, 1}, 1);
}

// Puts one convolution into a compiler and replaces the compiler's march with the small bias field
// above.
struct EncodingFixture {
  explicit EncodingFixture(std::shared_ptr<ConvInst> c) : conv(std::move(c)) {
    compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {conv}, log);
    auto owned = std::make_unique<BiasFieldMarch>();
    // The pointer is taken before ownership moves to the compiler; it stays valid as long as the
    // compiler keeps this march.
    march = owned.get();
    compiler->march_config = std::move(owned);
  }
  std::vector<std::string> log;
  std::shared_ptr<ConvInst> conv;
  BiasFieldMarch* march = nullptr;
  // Declared last and therefore destroyed first, while the log and the convolution handed to it
  // still exist.
  std::unique_ptr<Compiler> compiler;
};

TEST(ParameterEncodingTest, FittingBiasIsRewrittenInPlace) {
  // The bias is brought to the accumulator's scale: shift 2 + 1 - 2 = 1 doubles each value.
  EncodingFixture f(MakeConv({5, -7}));
  // Copies the pointers, so the comparison after the run tells whether the same tensor objects are
  // still attached, not just equal ones.
  const std::vector<std::shared_ptr<Tensor>> inputs = f.conv->inputs;
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->inputs, inputs);
  const Tensor& bias = *f.conv->GetBiasInputStrict();
  EXPECT_EQ(bias.GetData<int32_t>(), (std::vector<int32_t>{10, -14}));
  // The shift rises from 2 to 3 as the values double, so the bias stands for the same numbers as
  // before.
  EXPECT_EQ(bias.GetShifts(), (std::vector<int8_t>{3, 3}));
  EXPECT_FALSE(bias.attributes->per_channel_quanti);
  EXPECT_EQ(f.march->encoded, 1) << "the march encodes the convolution's parameters";
  EXPECT_EQ(f.compiler->completed_steps.count(8), 1u);
}

TEST(ParameterEncodingTest, OversizedChannelGetsASuminPartAndASecondRunChangesNothing) {
  EncodingFixture f(MakeConv({5, 600}));
  f.compiler->PrepareDataLayouts();
  ASSERT_EQ(f.conv->inputs.size(), 4u);
  const Tensor& part = *f.conv->inputs[3];
  EXPECT_EQ(part.name, "part_of_b");
  EXPECT_EQ(part.GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(part.GetRealDim(), (T4<uint32_t>{1, 2, 2, 2}));
  // One int8 value per output element, with the channel running fastest. Channel 0 (5 << 1 = 10)
  // needs no thousands and channel 1 (600 << 1 = 1200) needs one, so {0, 1} repeats over the 2x2
  // positions.
  EXPECT_EQ(part.GetData<int8_t>(), (std::vector<int8_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(part.GetShifts(), (std::vector<int8_t>{3, 3}));
  EXPECT_EQ(f.conv->GetSuminInput(), &part);
  // Channel 1 keeps the remainder 200; together with the 1 thousand of the sumin part it is 1200
  // again.
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), (std::vector<int32_t>{10, 200}));

  const std::vector<std::shared_ptr<Tensor>> inputs = f.conv->inputs;
  const std::vector<int32_t> data = f.conv->GetBiasInputStrict()->GetData<int32_t>();
  const std::vector<int8_t> shifts = f.conv->GetBiasInputStrict()->GetShifts();
  // The bias now has the accumulator's shift and fits the field, so a second run must neither
  // scale it again nor append another part.
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->inputs, inputs);
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), data);
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetShifts(), shifts);
}

// 100000 is a value that stops the compile in the next test. Here the encoded mark keeps the bias
// out of the range check and the rescaling, and no sumin part is added.
TEST(ParameterEncodingTest, EncodedBiasIsLeftAlone) {
  EncodingFixture f(MakeConv({5, 100000}));
  f.conv->GetBiasInputStrict()->SetEncoded();
  f.compiler->PrepareDataLayouts();
  EXPECT_EQ(f.conv->GetBiasInputStrict()->GetData<int32_t>(), (std::vector<int32_t>{5, 100000}));
  EXPECT_EQ(f.conv->inputs.size(), 3u);
}

TEST(ParameterEncodingDeathTest, BiasBeyondTheFieldStopsTheCompile) {
  struct Case {
    const char* name;
    std::vector<int32_t> values;
    const char* message;
  };
  // 100000 << 1 is 200000, more than the 127 thousands a sumin part can take, so neither the field
  // nor the split can hold it.
  const Case kCases[] = {
      {"value",
       {5, 100000},
       "unsupported model: Convolution \"conv\"'s bias value \\(100000 << 1\\) exceeds TNX limit\n"},
      // 77 takes exponent 10: the new shift 1 + 2 - 10 is negative.
      {"shift", {77, 5}, "unsupported model: Convolution \"conv\"'s bias shift -7 exceeds TNX limit\n"},
  };
  for (const Case& c : kCases) {
    EncodingFixture f(MakeConv(c.values));
    // An unsupported model ends with exit code 1, while user errors on the command line end with
    // 2.
    EXPECT_EXIT(f.compiler->PrepareDataLayouts(), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

// The first generation's bias field with the march's own split; the parameter words are not
// looked at here.
class FirstGenerationBiasMarch : public Q7Q7AConfig {
 public:
  // The base class takes a flag that is true for Q7A; each other code given here selects Q7.
  explicit FirstGenerationBiasMarch(uint32_t code) : Q7Q7AConfig(code == kMarchQ7A) {}
  // Does nothing, so the test depends only on the bias split and not on the parameter words of the
  // march.
  void EncodeConvQuantiParams(Inst&) const override {}
};

// Depthwise and fully connected convolutions of the first generation read no sumin: their
// biases must fit the field. The shifts double each value at the accumulator.
TEST(ParameterEncodingDeathTest, KindsWithoutSuminTakeNoSuminPart) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t kind;
    int32_t value;
    const char* message;  // null: the convolution takes a sumin part
  };
  // The first and the last case use the same march and the same value 151, so the kind of
  // convolution alone decides between stopping and a sumin part.
  const Case kCases[] = {
      {"velna depthwise", kMarchQ7, ConvKind::DEPTHWISE, 151,
       "unsupported model: Convolution \"conv\"'s bias value \\(151 << 1\\) exceeds TNX limit\n"},
      {"velna2 fully connected", kMarchQ7A, ConvKind::FULLY_CONNECTED, 32769,
       "unsupported model: Convolution \"conv\"'s bias value \\(32769 << 1\\) exceeds TNX limit\n"},
      {"velna normal", kMarchQ7, ConvKind::NORMAL, 151, nullptr},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> log;
    auto conv = MakeConv({5, c.value});
    // MakeConv builds one kind of convolution; the kind is overwritten before the compiler looks
    // at it.
    conv->conv_type = c.kind;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {conv}, log);
    compiler->march_config = std::make_unique<FirstGenerationBiasMarch>(c.march);
    if (c.message != nullptr) {
      EXPECT_EXIT(compiler->PrepareDataLayouts(), ::testing::ExitedWithCode(1), c.message) << c.name;
      // The stop happened in the child process, so this compiler has not run and there is no part
      // to look at.
      continue;
    }
    compiler->PrepareDataLayouts();
    ASSERT_EQ(conv->inputs.size(), 4u) << c.name;
    EXPECT_EQ(conv->inputs[3]->name, "part_of_b") << c.name;
  }
}

// What a first-generation encoder was given; the words it returns are the value plus a marker of
// the encoder, so that a test sees which one ran.
struct EncoderCall {
  std::string encoder;
  int8_t input_shift = 0;
  std::vector<int8_t> second_shifts;
  std::vector<int8_t> param_shifts;
  std::vector<int8_t> output_shifts;
  // Filled from the argument of the shifts64 encoder; the other two have no such argument and
  // record false.
  bool output_shift_to_accumulator = false;
  std::vector<int32_t> values;  // the bias values
};

// Stands in for the word encoders of both first-generation marches. Each method appends what it
// was given to calls and returns words with its own marker: 1000 for words32, 1 << 40 for shifts64
// and 2 << 40 for pack64. A bias of 5 thus becomes 1005, (1 << 40) + 5 or (2 << 40) + 5.
class RecordingWordsMarch : public Q7Q7AConfig {
 public:
  explicit RecordingWordsMarch(uint32_t code) : Q7Q7AConfig(code == kMarchQ7A) {}
  std::vector<uint32_t> EncodeBiasWords32(const std::vector<int32_t>& bias, int8_t input_shift,
                                          const std::vector<int8_t>& weight_shifts,
                                          const std::vector<int8_t>& bias_shifts, int8_t,
                                          const std::vector<int8_t>& output_shifts, const std::string&) const override {
    calls.push_back({"words32", input_shift, weight_shifts, bias_shifts, output_shifts, false, bias});
    std::vector<uint32_t> words;
    for (int32_t v : bias) words.push_back(static_cast<uint32_t>(v) + 1000);
    return words;
  }
  std::vector<uint64_t> EncodeBiasAndShifts64(const std::vector<int32_t>& bias, int8_t input_shift,
                                              const std::vector<int8_t>& weight_shifts,
                                              const std::vector<int8_t>& bias_shifts, int8_t,
                                              const std::vector<int8_t>& output_shifts, bool to_accumulator,
                                              const std::string&) const override {
    calls.push_back({"shifts64", input_shift, weight_shifts, bias_shifts, output_shifts, to_accumulator, bias});
    std::vector<uint64_t> words;
    for (int32_t v : bias) words.push_back((uint64_t{1} << 40) + static_cast<uint64_t>(v));
    return words;
  }
  std::vector<uint64_t> PackEncodedBias64(const std::vector<int32_t>& bias,
                                          const kernel::SQuantiParam&) const override {
    // This encoder takes its scaling from the record, so there are no shifts to note and those
    // fields stay empty.
    calls.push_back({"pack64", 0, {}, {}, {}, false, bias});
    std::vector<uint64_t> words;
    for (int32_t v : bias) words.push_back((uint64_t{2} << 40) + static_cast<uint64_t>(v));
    return words;
  }
  // Mutable because the encoders are const; the entries are in call order, and their number shows
  // whether a second run encoded again.
  mutable std::vector<EncoderCall> calls;
};

std::shared_ptr<Tensor> Shifted(const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
  auto t = MakeFeature(name, dims);
  t->SetShift(shift);
  return t;
}

// One int32 value and one shift per channel; callers pass both lists with the same length.
std::shared_ptr<Tensor> Parameter(const std::string& name, std::vector<int32_t> values, std::vector<int8_t> shifts) {
  auto t = Tensor::CreateBias(name, ELEMENT_TYPE_INT32);
  t->SetChannelDimVectorMapper();
  // The size is read here, before the next line moves the values away.
  t->SetRealDimVector({static_cast<uint32_t>(values.size())});
  t->SetData(std::move(values));
  t->attributes->shift_scale_axes = {3};
  t->SetShifts(std::move(shifts));
  return t;
}

// A 1x1x2x3 by 1x1x3x4 product with a per-tensor shift on B and a bias of four channels.
std::shared_ptr<MatrixMultiplyInst> MakeMatMul(bool with_sumin) {
  // The order matters: the tests find the bias at input 3, and an optional sumin follows it at
  // input 4.
  std::vector<std::shared_ptr<Tensor>> ins{Shifted("a", {1, 1, 2, 3}, 3), Shifted("b", {1, 1, 3, 4}, 1),
                                           MakeFeature("buffer", {1, 1, 2, 4}),
                                           Parameter("mm_bias", {5, -6, 7, 8}, {2, 2, 2, 2})};
  if (with_sumin) {
    // An int32 summand with shift 6, a shift no other tensor here has, so it can be recognised in
    // the recorded arguments.
    auto sumin = Tensor::CreateFeature("sumin", ELEMENT_TYPE_INT32);
    sumin->SetDefaultDimVectorMapper(false);
    sumin->SetRealDimVector({1, 1, 2, 4});
    sumin->SetShift(6);
    ins.push_back(sumin);
  }
  auto mm = MakeInst<MatrixMultiplyInst>("mm", ins, std::vector{Shifted("mm_out", {1, 1, 2, 4}, 4)});
  // The flag has to agree with the input list: it is set exactly when the fifth input was added.
  mm->has_sumin_ = with_sumin;
  return mm;
}

TEST(ParameterEncodingTest, FirstGenerationMatrixMultiplyBiasBecomesHardwareWords) {
  struct Case {
    const char* name;
    uint32_t march;
    bool squanti;
    const char* encoder;
    uint32_t element_type;
    int64_t first_word;
  };
  // The march chooses the word width. On Q7A the presence of a quantisation record then chooses
  // between encoding from the tensors' shifts and packing with the record.
  const Case kCases[] = {
      {"Q7 32-bit words", kMarchQ7, false, "words32", ELEMENT_TYPE_INT32, 1005},
      {"Q7A 64-bit words from shifts", kMarchQ7A, false, "shifts64", ELEMENT_TYPE_INT64, (int64_t{1} << 40) + 5},
      {"Q7A 64-bit words from the record", kMarchQ7A, true, "pack64", ELEMENT_TYPE_INT64, (int64_t{2} << 40) + 5},
  };
  for (const Case& c : kCases) {
    auto mm = MakeMatMul(false);
    if (c.squanti) mm->SetSQuantiParam(kernel::SQuantiParam{});
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {mm}, log);
    auto owned = std::make_unique<RecordingWordsMarch>(c.march);
    const RecordingWordsMarch* march = owned.get();
    compiler->march_config = std::move(owned);
    compiler->PrepareDataLayouts();
    compiler->PrepareDataLayouts();  // the encoded bias is left alone
    // Two runs but one call: the second run has to recognise the bias as encoded, or it would
    // encode hardware words as if they were bias values.
    ASSERT_EQ(march->calls.size(), 1u) << c.name;
    const EncoderCall& call = march->calls[0];
    EXPECT_EQ(call.encoder, c.encoder) << c.name;
    const Tensor& bias = *mm->inputs[3];
    EXPECT_TRUE(bias.IsEncoded()) << c.name;
    EXPECT_EQ(bias.GetElementType(), c.element_type) << c.name;
    // The tensor is read with the element type the case expects, since the encoding changes int32
    // values to 64-bit words on Q7A.
    const int64_t first =
        c.element_type == ELEMENT_TYPE_INT32 ? bias.GetData<int32_t>().at(0) : bias.GetData<int64_t>().at(0);
    EXPECT_EQ(first, c.first_word) << c.name;
    // The convolution that computes the product reads its bias words big endian.
    EXPECT_TRUE(bias.GetEndianness()) << c.name;
    // The packer was given no shifts, so the checks below have nothing to compare for the record
    // case.
    if (c.squanti) continue;
    EXPECT_EQ(call.input_shift, 3) << c.name;
    // B's per-tensor shift once per entry of B's W.
    EXPECT_EQ(call.second_shifts, (std::vector<int8_t>{1, 1, 1})) << c.name;
    EXPECT_EQ(call.param_shifts, (std::vector<int8_t>{2, 2, 2, 2})) << c.name;
    // The output tensor has the single shift 4; the encoder gets it once per output channel.
    EXPECT_EQ(call.output_shifts, (std::vector<int8_t>{4, 4, 4, 4})) << c.name;
    EXPECT_EQ(call.output_shift_to_accumulator, c.march == kMarchQ7A) << c.name << ": input 0 is int8";
  }
}

// A product quantised by its tensors' shifts that rounds half up has half an output unit added to
// its bias before the words are made; one with its own record, or without the flag, keeps its
// bias as it is.
TEST(ParameterEncodingTest, FirstGenerationMatrixMultiplyRoundsThroughItsBias) {
  struct Case {
    const char* name;
    uint32_t march;
    bool rounding;
    bool squanti;
    std::vector<int32_t> values;  // the bias values handed to the encoder
    std::vector<int8_t> shifts;   // and their shifts
  };
  // The accumulator's shift is 3 + 1 = 4 and the output's 1: the half is 2^2 at shift 4, added
  // to the bias {5, -6, 7, 8} at shift 2, that is {20, -24, 28, 32} at shift 4.
  const Case kCases[] = {
      {"Q7 rounding", kMarchQ7, true, false, {24, -20, 32, 36}, {4, 4, 4, 4}},
      {"Q7A rounding", kMarchQ7A, true, false, {24, -20, 32, 36}, {4, 4, 4, 4}},
      {"Q7 truncating", kMarchQ7, false, false, {5, -6, 7, 8}, {2, 2, 2, 2}},
  };
  // B as the matrix multiply holds it: one row of W per output column.
  const auto make = [] {
    auto mm = MakeMatMul(false);
    mm->inputs[1] = Shifted("b", {1, 1, 4, 3}, 1);
    // Output shift 1 instead of 4 leaves a distance of three bits to the accumulator's shift 4, so
    // that there is half a unit to add.
    mm->outputs[0]->SetShift(1);
    return mm;
  };
  for (const Case& c : kCases) {
    auto mm = make();
    mm->enable_rounding_ = c.rounding;
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {mm}, log);
    auto owned = std::make_unique<RecordingWordsMarch>(c.march);
    const RecordingWordsMarch* march = owned.get();
    compiler->march_config = std::move(owned);
    compiler->PrepareDataLayouts();
    ASSERT_EQ(march->calls.size(), 1u) << c.name;
    // The values are those handed to the encoder, which shows that rounding happens before the
    // encoding and not within it.
    EXPECT_EQ(march->calls[0].values, c.values) << c.name;
    EXPECT_EQ(march->calls[0].param_shifts, c.shifts) << c.name;
  }
  // A record carries its own rounding: the bias goes to the packer unchanged.
  auto mm = make();
  mm->enable_rounding_ = true;
  mm->SetSQuantiParam(kernel::SQuantiParam{});
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7A), {mm}, log);
  compiler->march_config = std::make_unique<RecordingWordsMarch>(kMarchQ7A);
  compiler->PrepareDataLayouts();
  // The 5 under the marker is the original first bias value; rounding would have raised it.
  EXPECT_EQ(mm->inputs[3]->GetData<int64_t>().at(0), (int64_t{2} << 40) + 5);
}

// Records the two ways a second-generation march is asked to encode a bias: from lists of shifts,
// or from a quantisation record. Both mark the bias as encoded, and it is this mark that keeps a
// repeated run from calling them again.
class RecordingBiasValuesMarch : public V31Config {
 public:
  RecordingBiasValuesMarch() : V31Config(kMarchV31) {}
  void EncodeBiasValues(const std::string&, Tensor& bias, const std::vector<int8_t>& input_shifts,
                        const std::vector<int8_t>& weight_shifts, const std::vector<int8_t>& sumin_shifts,
                        const std::vector<int8_t>& output_shifts) const override {
    calls.push_back({input_shifts, weight_shifts, sumin_shifts, output_shifts});
    bias.SetEncoded();
  }
  void EncodeBiasForInst(const Inst&, Tensor& bias, const kernel::SQuantiParam& params) const override {
    records.push_back(params);
    bias.SetEncoded();
  }
  // Each entry holds four lists in this order: input, weight, sumin and output shifts.
  mutable std::vector<std::vector<std::vector<int8_t>>> calls;
  mutable std::vector<kernel::SQuantiParam> records;
};

TEST(ParameterEncodingTest, SecondGenerationMatrixMultiplyBiasGoesToTheMarch) {
  for (const bool with_sumin : {false, true}) {
    auto mm = MakeMatMul(with_sumin);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {mm}, log);
    auto owned = std::make_unique<RecordingBiasValuesMarch>();
    const RecordingBiasValuesMarch* march = owned.get();
    compiler->march_config = std::move(owned);
    compiler->PrepareDataLayouts();
    compiler->PrepareDataLayouts();
    ASSERT_EQ(march->calls.size(), 1u) << "sumin " << with_sumin;
    // Input and weight shifts come once per entry along the summed dimension of 3, sumin and
    // output shifts once per output channel of 4. Without a sumin its list is empty and not filled
    // with zeros.
    const std::vector<std::vector<int8_t>> want{
        {3, 3, 3}, {1, 1, 1}, with_sumin ? std::vector<int8_t>{6, 6, 6, 6} : std::vector<int8_t>{}, {4, 4, 4, 4}};
    EXPECT_EQ(march->calls[0], want) << "sumin " << with_sumin;
  }
}

// A 32-bit summand is added unshifted and unscaled: the record the march encodes from says so
// for every output channel.
TEST(ParameterEncodingTest, ThirtyTwoBitSummandGetsAConvertedRecord) {
  auto mm = MakeMatMul(true);
  kernel::SQuantiParam record;
  record.output_right_shift = {5};
  // A sumin shift of 3 that the conversion has to replace, so an unconverted record would be
  // noticed.
  record.sumin_left_shift = {3};
  mm->SetSQuantiParam(record);
  auto other = MakeMatMul(false);
  // Both instructions now point at one record object. Changing it in place would alter the other
  // product too, so the conversion has to work on a copy.
  other->sq_param = mm->sq_param;  // a clone sharing the record keeps it
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {mm}, log);
  auto owned = std::make_unique<RecordingBiasValuesMarch>();
  const RecordingBiasValuesMarch* march = owned.get();
  compiler->march_config = std::move(owned);
  compiler->PrepareDataLayouts();
  ASSERT_EQ(march->records.size(), 1u);
  // One entry for each of the four output channels, although the record came with a single one.
  EXPECT_EQ(march->records[0].sumin_left_shift, (std::vector<int8_t>{0, 0, 0, 0}));
  EXPECT_EQ(march->records[0].sumin_scale, (std::vector<int32_t>{1, 1, 1, 1}));
  // Fields that do not concern the summand pass through the conversion as they were.
  EXPECT_EQ(march->records[0].output_right_shift, (std::vector<int8_t>{5}));
  // The shared record still has its 3, which proves that the compiler gave mm a new one.
  EXPECT_EQ(other->sq_param->sumin_left_shift, (std::vector<int8_t>{3}));
}

// Modes 8 and 10 read their parameter from input 3, modes 9 and 11 from input 5; the latter
// take input 1's shift (one channel here) once per parameter shift.
std::shared_ptr<ElementwiseInst> MakeParameterElementwise(int32_t mode) {
  const bool six = mode == 9 || mode == 11;
  std::vector<std::shared_ptr<Tensor>> ins{Shifted("x", {1, 2, 2, 3}, 2), Shifted("k", {1, 1, 1, 1}, 1)};
  auto param = Parameter("p", {9, 10, 11}, {4, 4, 4});
  // The fillers only move the parameter to its place: x, k, e2, p puts it at index 3, and x, k,
  // e2, e3, e4, p at index 5.
  if (six) {
    ins.push_back(MakeFeature("e2", {1, 1, 1, 3}));
    ins.push_back(MakeFeature("e3", {1, 1, 1, 3}));
    ins.push_back(MakeFeature("e4", {1, 1, 1, 3}));
  } else {
    ins.push_back(MakeFeature("e2", {1, 1, 1, 3}));
  }
  ins.push_back(param);
  return MakeElementwiseInst("ew", mode, ins, Shifted("ew_out", {1, 2, 2, 3}, 3));
}

TEST(ParameterEncodingTest, ElementwiseParameterBecomesBigEndianWords) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    const char* encoder;
    uint32_t element_type;
    std::vector<int8_t> second_shifts;
    std::vector<int8_t> output_shifts;
  };
  // Both marches see one mode of each layout. k has the single shift 1, handed on as {1} for modes
  // 8 and 10 and repeated for the three parameter shifts for modes 9 and 11.
  const Case kCases[] = {
      {"Q7 mode 8", kMarchQ7, 8, "words32", ELEMENT_TYPE_INT32, {1}, {3, 3, 3}},
      {"Q7 mode 9", kMarchQ7, 9, "words32", ELEMENT_TYPE_INT32, {1, 1, 1}, {3, 3, 3}},
      {"Q7A mode 10", kMarchQ7A, 10, "shifts64", ELEMENT_TYPE_INT64, {1}, {3, 3, 3}},
      {"Q7A mode 11", kMarchQ7A, 11, "shifts64", ELEMENT_TYPE_INT64, {1, 1, 1}, {3, 3, 3}},
  };
  for (const Case& c : kCases) {
    auto ew = MakeParameterElementwise(c.mode);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {ew}, log);
    auto owned = std::make_unique<RecordingWordsMarch>(c.march);
    const RecordingWordsMarch* march = owned.get();
    compiler->march_config = std::move(owned);
    compiler->PrepareDataLayouts();
    compiler->PrepareDataLayouts();
    // The second run finds the parameter already encoded and must not call the encoder again.
    ASSERT_EQ(march->calls.size(), 1u) << c.name;
    const EncoderCall& call = march->calls[0];
    EXPECT_EQ(call.encoder, c.encoder) << c.name;
    EXPECT_EQ(call.input_shift, 2) << c.name;
    EXPECT_EQ(call.second_shifts, c.second_shifts) << c.name;
    EXPECT_EQ(call.param_shifts, (std::vector<int8_t>{4, 4, 4})) << c.name;
    // The output's single shift 3 is repeated once per channel.
    EXPECT_EQ(call.output_shifts, c.output_shifts) << c.name;
    // The parameter is the last input in both layouts, so no index by mode is needed.
    const Tensor& param = *ew->inputs.back();
    EXPECT_TRUE(param.IsEncoded()) << c.name;
    EXPECT_EQ(param.GetElementType(), c.element_type) << c.name;
    EXPECT_EQ(param.attributes->endianness, 1) << c.name;
  }
}

// Both cases are states that the compiler treats as its own error, not as an unsupported model, so
// the test asks for a failing end with the given message and not for a particular exit code.
TEST(ParameterEncodingDeathTest, ParameterEncodingOnTheWrongMarchOrTypeIsInternal) {
  {
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {MakeParameterElementwise(8)}, log);
    // The plain second-generation march: an elementwise parameter is turned into words for the
    // first generation only.
    compiler->march_config = std::make_unique<V31Config>(kMarchV31);
    EXPECT_DEATH(compiler->PrepareDataLayouts(), "unreachable code");
  }
  {
    auto mm = MakeMatMul(false);
    // Changes just the type label; the stored values remain those of the int32 bias. The message
    // shows that the label is what gets checked.
    mm->inputs[3]->attributes->element_type = ELEMENT_TYPE_INT64;
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7), {mm}, log);
    compiler->march_config = std::make_unique<Q7Q7AConfig>(false);
    EXPECT_DEATH(compiler->PrepareDataLayouts(), "the bias of a matrix multiply must be int32");
  }
}

}  // namespace
}  // namespace qxdk
