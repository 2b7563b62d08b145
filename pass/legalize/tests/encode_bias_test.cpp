// Tests of the bias encoding pass: the split of convolution biases into mantissa, exponent and
// sumin part on both generations, the refusal of values the march cannot hold, and the encoding
// that leaves nothing to do for a second run.
#include "pass/legalize/encode_bias.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// A 1x1 convolution over 2x2x8 with `values.size()` output channels.
std::shared_ptr<ConvInst> MakeConv(int8_t s_in, const std::vector<int8_t>& s_w, const std::vector<int8_t>& s_b,
                                   const std::vector<int32_t>& values, bool with_sumin = false) {
  // One output channel per bias value; the output feature, the weight and the bias all take their
  // channel count from here.
  const auto n = static_cast<uint32_t>(values.size());
  auto x = MakeFeature("x", {1, 2, 2, 8});
  x->SetShift(s_in);
  auto y = MakeFeature("y", {1, 2, 2, n});
  y->SetShift(0);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({n, 1, 1, 8});
  // Eight input channels with a 1x1 kernel need 8 weights per output channel.
  weight->SetData(std::vector<int8_t>(8 * n, 1));
  weight->SetShifts(s_w);
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  // The bias has a single dimension, one entry per output channel, which is why it needs its own
  // mapping before its size is set.
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({n});
  bias->SetData(values);
  bias->SetShifts(s_b);
  // Without with_sumin the pointer stays null and the convolution has three inputs, which leaves
  // the fourth place free for a part made by the pass.
  std::shared_ptr<Tensor> sumin;
  if (with_sumin) {
    sumin = MakeFeature("s", {1, 2, 2, n});
    sumin->SetShift(0);
  }
  return MakeConvInst("conv", x, weight, bias, sumin, y, {1, 1}, {0, 0}, {1, 1}, 1);
}

// Looks the bias up through the convolution each time, so a test reads whatever tensor the pass
// left there.
const Tensor& Bias(const ConvInst& conv) { return *conv.GetBiasInputStrict(); }

TEST(SplitConvolutionBiasesTest, MantissaExponentAndSuminPart) {
  struct Case {
    const char* name;
    uint32_t march;
    int8_t s_in;
    int8_t s_w;
    int8_t s_b;
    int32_t value;
    int32_t want_mantissa;
    int8_t want_shift;  // s_in + s_w - E
    // The value of the part at each position. With 0 the test expects that no fourth input was
    // added.
    int8_t want_sumin;  // 0: no sumin part
  };
  // The value is first aligned by s_in + s_w - s_b and then split as mantissa * 2^E plus the part.
  // On the first generation 300 is 75 * 2^2, so the shift drops from 2 to 0, and 301 leaves 1 for
  // the part. On the second generation 300 with shifts 1, 2 and 0 is aligned by 3 to 2400 and
  // keeps E = 0, so its shift is 3.
  const Case kCases[] = {
      {"velna 300", kMarchQ7, 0, 2, 2, 300, 75, 0, 0},
      {"velna 301", kMarchQ7, 0, 2, 2, 301, 75, 0, 1},
      {"velna fits", kMarchQ7, 0, 2, 2, 100, 100, 2, 0},
      {"doraq pre-shifts", kMarchV31, 1, 2, 0, 300, 2400, 3, 0},
      {"doraq-e pre-shifts", kMarchV3E, 0, 0, 0, -7, -7, 0, 0},
  };
  for (const auto& c : kCases) {
    auto conv = MakeConv(c.s_in, {c.s_w}, {c.s_b}, {c.value});
    PassFixture f(c.march, {conv});
    pass::SplitConvolutionBiases(*f.pm);
    EXPECT_EQ(Bias(*conv).GetData<int32_t>(), std::vector<int32_t>{c.want_mantissa}) << c.name;
    EXPECT_EQ(Bias(*conv).GetShifts(), std::vector<int8_t>{c.want_shift}) << c.name;
    if (c.want_sumin == 0) {
      EXPECT_EQ(conv->inputs.size(), 3u) << c.name;
      continue;
    }
    ASSERT_EQ(conv->inputs.size(), 4u) << c.name;
    const Tensor& part = *conv->inputs[3];
    EXPECT_EQ(conv->GetSuminInput(), &part) << c.name;
    EXPECT_EQ(part.name, "part_of_b") << c.name;
    EXPECT_EQ(part.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << c.name;
    // With one output channel the part has the output's 2x2 positions and one channel, hence the
    // four equal values checked below.
    EXPECT_EQ(part.GetRealDim(), (T4<uint32_t>{1, 2, 2, 1})) << c.name;
    EXPECT_EQ(part.GetData<int8_t>(), std::vector<int8_t>(4, c.want_sumin)) << c.name;
  }
}

TEST(SplitConvolutionBiasesTest, EveryPositionHoldsItsChannelsSuminValue) {
  // Channel 0 needs a sumin part, channel 1 none, channel 2 another one.
  auto conv = MakeConv(0, {2, 2, 2}, {2, 2, 2}, {301, 300, 302});
  // All three values sit at shift 2 = s_in + s_w, so no alignment is added. 300 is exactly 75 * 4,
  // while 301 and 302 are not multiples of 4 and need a part. One channel that needs it is enough
  // to create the tensor for all three, with zeros for channel 1.
  PassFixture f(kMarchQ7, {conv});
  pass::SplitConvolutionBiases(*f.pm);
  ASSERT_EQ(conv->inputs.size(), 4u);
  const std::vector<int8_t>& data = conv->inputs[3]->GetData<int8_t>();
  ASSERT_EQ(data.size(), 12u);
  EXPECT_NE(data[0], 0);
  EXPECT_EQ(data[1], 0);
  EXPECT_NE(data[2], 0);
  // Channels vary fastest, so entry i belongs to channel i % 3. The 2x2 positions give 4 groups of
  // 3, and each must equal the first; a bias does not depend on the position.
  for (size_t i = 3; i < data.size(); ++i) EXPECT_EQ(data[i], data[i % 3]) << "position entry " << i;
}

TEST(SplitConvolutionBiasesTest, ValuesTheMarchCannotHoldStop) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t value;
    int8_t s_w;
    bool with_sumin;
    const char* message;
  };
  // On the second generation 2^30 aligned by 4 would be 2^34, beyond int32. On the first, 301
  // needs a part of 1, but the convolution already has a sumin input and the part has nowhere to
  // go. The message gives the value before alignment and the shift separately.
  const Case kCases[] = {
      {"doraq beyond int32", kMarchV31, 1 << 30, 4, false,
       "unsupported model: Convolution \"conv\"'s bias value \\(1073741824 << 4\\) exceeds TNX limit"},
      {"velna sumin taken", kMarchQ7, 301, 0, true,
       "unsupported model: Convolution \"conv\"'s bias value \\(301 << 0\\) exceeds TNX limit"},
  };
  for (const auto& c : kCases) {
    auto conv = MakeConv(0, {c.s_w}, {0}, {c.value}, c.with_sumin);
    PassFixture f(c.march, {conv});
    EXPECT_EXIT(pass::SplitConvolutionBiases(*f.pm), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

// The first generation's depthwise and fully connected convolutions read no sumin, so their
// biases take no sumin part: a value the bias field cannot hold is an unsupported model.
TEST(SplitConvolutionBiasesTest, KindsWithoutSuminTakeNoPart) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t kind;
    int32_t value;
    const char* message;  // null: the split succeeds
    bool want_part;
  };
  // The values are picked around what the bias field holds alone. For kMarchQ7 300 = 75 * 4 fits
  // and 301 does not; kMarchQ7A takes 301 whole but not 65537 = 2^16 + 1. The same values that
  // stop a depthwise or fully connected convolution get a part in the other two kinds.
  const Case kCases[] = {
      {"velna depthwise", kMarchQ7, ConvKind::DEPTHWISE, 301,
       "unsupported model: Convolution \"conv\"'s bias value \\(301 << 0\\) exceeds TNX limit", false},
      {"velna fully connected", kMarchQ7, ConvKind::FULLY_CONNECTED, 301,
       "unsupported model: Convolution \"conv\"'s bias value \\(301 << 0\\) exceeds TNX limit", false},
      {"velna2 depthwise", kMarchQ7A, ConvKind::DEPTHWISE, 65537,
       "unsupported model: Convolution \"conv\"'s bias value \\(65537 << 0\\) exceeds TNX limit", false},
      {"velna depthwise within the field", kMarchQ7, ConvKind::DEPTHWISE, 300, nullptr, false},
      {"velna2 fully connected within the field", kMarchQ7A, ConvKind::FULLY_CONNECTED, 301, nullptr, false},
      {"velna grouped by software", kMarchQ7, ConvKind::GROUP_BY_SW, 301, nullptr, true},
      {"velna2 normal", kMarchQ7A, ConvKind::NORMAL, 65537, nullptr, true},
  };
  for (const auto& c : kCases) {
    auto conv = MakeConv(0, {2}, {2}, {c.value});
    // The kind decides whether a part is allowed, so it has to be set before the pass runs.
    conv->conv_type = c.kind;
    PassFixture f(c.march, {conv});
    // A refusal ends the process, so it is tested in a child and the checks on the inputs below
    // are left out.
    if (c.message != nullptr) {
      EXPECT_EXIT(pass::SplitConvolutionBiases(*f.pm), ::testing::ExitedWithCode(1), c.message) << c.name;
      continue;
    }
    pass::SplitConvolutionBiases(*f.pm);
    EXPECT_EQ(conv->inputs.size(), c.want_part ? 4u : 3u) << c.name;
  }
}

TEST(SplitConvolutionBiasesTest, NegativeAlignmentShiftIsAnInternalError) {
  // The alignment is 0 + 0 - 3 = -3. A bias finer than the accumulator cannot be shifted left into
  // place, and this counts as a broken rule inside the compiler and not as an unsupported model.
  auto conv = MakeConv(0, {0}, {3}, {100});
  PassFixture f(kMarchQ7, {conv});
  EXPECT_DEATH(pass::SplitConvolutionBiases(*f.pm), "internal error: Invalid bias shift");
}

TEST(SplitConvolutionBiasesTest, SplitPartsAddUpToTheAlignedValue) {
  // The fixed start value makes the sequence the same on each run, so a failing trial can be
  // repeated.
  std::mt19937 random(47);
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    const bool first = march == kMarchQ7 || march == kMarchQ7A;
    for (int trial = 0; trial < 200; ++trial) {
      // Bias shifts of at least 8 leave room for the exponent of a 14-bit value's mantissa.
      const int8_t s_in = static_cast<int8_t>(4 + random() % 4);
      const int8_t s_w = static_cast<int8_t>(4 + random() % 4);
      // The range ends at s_in + s_w, so the alignment below is never negative. With s_in 5 and
      // s_w 6 the remainder is 0 to 3, s_b is 8 to 11 and d is 3 to 0. Both shifts are at least 4,
      // so the divisor is at least 1.
      const int8_t s_b = static_cast<int8_t>(8 + random() % (s_in + s_w - 7));
      const int32_t d = s_in + s_w - s_b;
      // The first generation splits into an int8 mantissa and sumin; keep the value within reach.
      const int32_t span = first ? 8000 : (1 << 20);
      // Spreads the value over -span to span, both ends included, so negative biases are tried as
      // well.
      const int32_t value = static_cast<int32_t>(random() % (2 * span + 1)) - span;
      auto conv = MakeConv(s_in, {s_w}, {s_b}, {value});
      PassFixture f(march, {conv});
      pass::SplitConvolutionBiases(*f.pm);
      const int64_t m = Bias(*conv).GetData<int32_t>().at(0);
      // The exponent is not stored as such: it is the amount by which the pass lowered the bias
      // shift below s_in + s_w.
      const int32_t e = s_in + s_w - Bias(*conv).GetShifts().at(0);
      // Multiplying by a power of two also works for a negative mantissa, and 64 bits keep the sum
      // from overflowing.
      int64_t total = m * (int64_t{1} << e);
      if (conv->inputs.size() == 4) {
        const Tensor& part = *conv->inputs[3];
        // The part has an exponent of its own, read from its own shift in the same way; it need
        // not equal that of the mantissa.
        const int32_t k = s_in + s_w - part.GetShifts().at(0);
        total += static_cast<int64_t>(part.GetData<int8_t>().at(0)) * (int64_t{1} << k);
      }
      // The split may lose nothing: m * 2^e plus the part times 2^k must equal the value times 2^d
      // exactly.
      EXPECT_EQ(total, static_cast<int64_t>(value) * (int64_t{1} << d))
          << march << " value " << value << " d " << d << " trial " << trial;
      if (!first) {
        EXPECT_EQ(conv->inputs.size(), 3u) << "no sumin part on the second generation";
      }
    }
  }
}

TEST(PassEncodeBiasTest, EncodedBiasesLeaveNothingForASecondRun) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    // The value 301 needs a sumin part on kMarchQ7, so there the second run also meets a
    // convolution that already has its fourth input.
    auto conv = MakeConv(0, {2}, {2}, {301});
    PassFixture f(march, {conv});
    pass::PassEncodeBias().Run(*f.pm);
    EXPECT_GE(f.pm->num_changes_, 1u) << march;
    EXPECT_TRUE(Bias(*conv).IsEncoded()) << march;
    // The counter is cleared by hand so that the check below sees the changes of the second run
    // alone.
    f.pm->num_changes_ = 0;
    const size_t inputs = conv->inputs.size();
    pass::PassEncodeBias().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u) << march;
    // A second split would take the encoded words for plain values and could add another part, so
    // the input count must stay the same.
    EXPECT_EQ(conv->inputs.size(), inputs) << march;
  }
}

TEST(PassEncodeBiasTest, ScaleQuantisedConvolutionsAreNotSplit) {
  // The same 301 with the same shifts would be split and get a part on this march; only the scale
  // parameter set below makes the difference.
  auto conv = MakeConv(0, {2}, {2}, {301});
  conv->SetSQuantiParam(kernel::SQuantiParam{});
  PassFixture f(kMarchQ7, {conv});
  pass::SplitConvolutionBiases(*f.pm);
  EXPECT_EQ(Bias(*conv).GetData<int32_t>(), std::vector<int32_t>{301});
  EXPECT_EQ(conv->inputs.size(), 3u);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// A second-generation march whose per-kind encoders write down the Inst they were handed and
// mark its parameter encoded.
class RecordingEncoderMarch : public TargetedMarch<V31Config> {
 public:
  // Based on the real V31 configuration, so the pass treats it as second generation and only the
  // three overridden encoders differ.
  RecordingEncoderMarch() : TargetedMarch<V31Config>(kMarchV31) {}
  void EncodeConvBias(Inst& inst) const override { Record("conv3d", inst, 2); }
  void EncodeIdentityBias(Inst& inst) const override { Record("identity", inst, 2); }
  // A conversion has two parameters to encode, inputs 2 and 4. Both must be marked, since the pass
  // stops on a conversion with just one of them encoded.
  void EncodeConversionBias(Inst& inst) const override {
    Record("conversion", inst, 2);
    inst.inputs[4]->SetEncoded();
  }
  // Mutable because the encoders are const members and still have to write the log.
  mutable std::string log;

 private:
  // Marking the parameter as encoded matters as much as the log entry: it is how the second run
  // knows there is nothing left to do.
  void Record(const char* what, Inst& inst, size_t param) const {
    log += std::string(what) + "(" + inst.name + ") ";
    inst.inputs.at(param)->SetEncoded();
  }
};

// Entry 1 is an int8 weight and the others are int32 biases. They get no data or dimensions, which
// is enough for encoders that only write a log and set a mark.
std::vector<std::shared_ptr<Tensor>> Params(const std::string& prefix, size_t count) {
  std::vector<std::shared_ptr<Tensor>> params;
  for (size_t i = 0; i < count; ++i) {
    auto t = i == 1 ? Tensor::CreateWeight(prefix + std::to_string(i), ELEMENT_TYPE_INT8)
                    : Tensor::CreateBias(prefix + std::to_string(i), ELEMENT_TYPE_INT32);
    params.push_back(t);
  }
  return params;
}

TEST(PassEncodeBiasTest, EachKindGoesToItsEncoderOnce) {
  // The pass manager is built by hand because the march is an object of the test. It takes the
  // addresses of the march, the options and the tensor map, so these are declared before it and
  // outlive it.
  RecordingEncoderMarch march;
  CompilerOptions options;
  pass::TensorMap tensor_map;
  std::vector<std::shared_ptr<Inst>> insts;
  // The number of each type goes into the instruction's name, so the log shows which of the four
  // kinds reached the identity encoder.
  for (int32_t type : {CONVERT_ENDIAN, CONVERT_GRADIENT, SPLIT_CHANNEL_MAX, BORDER_INTERPOLATE}) {
    insts.push_back(MakeTestInst(type, "k" + std::to_string(type), Params("p", 3), {MakeFeature("o")}));
  }
  insts.push_back(MakeTestInst(CONVERT_BETWEEN_INT8_AND_UINT8, "cast", Params("c", 6), {MakeFeature("o")}));
  insts.push_back(MakeTestInst(CONV3D, "c3", Params("d", 3), {MakeFeature("o")}));
  // A move has parameters of the same shape as the others but no bias encoder, so it must appear
  // neither in the log nor in the count of 6.
  insts.push_back(MakeTestInst(MOVE_TENSOR, "move", Params("m", 3), {MakeFeature("o")}));
  pass::PassManager pm(&march, &options, std::move(insts), &tensor_map);
  pass::PassEncodeBias().Run(pm);
  EXPECT_EQ(march.log, "identity(k44) identity(k45) identity(k47) identity(k51) conversion(cast) conv3d(c3) ");
  EXPECT_EQ(pm.num_changes_, 6u);

  // The parameters keep their marks between the runs, so with log and counter cleared no encoder
  // may be called again.
  march.log.clear();
  pm.num_changes_ = 0;
  pass::PassEncodeBias().Run(pm);
  EXPECT_EQ(march.log, "");
  EXPECT_EQ(pm.num_changes_, 0u);
}

TEST(PassEncodeBiasTest, ConversionWithOneOfTwoParametersEncodedStops) {
  RecordingEncoderMarch march;
  CompilerOptions options;
  pass::TensorMap tensor_map;
  auto params = Params("c", 6);
  // Input 2 is marked and input 4 is not. Encoding both again would encode the first one twice,
  // and skipping both would leave the second one plain, so the pass stops.
  params[2]->SetEncoded();
  pass::PassManager pm(&march, &options,
                       {MakeTestInst(CONVERT_BETWEEN_INT8_AND_UINT8, "cast", params, {MakeFeature("o")})}, &tensor_map);
  EXPECT_DEATH(pass::PassEncodeBias().Run(pm), "internal error: \nPlease contact");
}

// A first-generation product quantised by its tensors' shifts that rounds half up gets half an
// output unit added to its bias before the words are made, as the compiler's own encoding does:
// its words are those of the same product without the flag whose bias already holds the half.
TEST(PassEncodeBiasTest, FirstGenerationMatrixMultiplyRoundsThroughItsBias) {
  const auto shifted = [](const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
    auto t = MakeFeature(name, dims);
    t->SetShift(shift);
    return t;
  };
  // Builds the same product each time, a of 2x3 and b of 4x3 giving 2x4, so two results can differ
  // only through the rounding flag, the bias values and the bias shifts.
  const auto product = [&](bool rounding, std::vector<int32_t> values, std::vector<int8_t> shifts) {
    auto bias = Tensor::CreateBias("mm_bias", ELEMENT_TYPE_INT32);
    bias->SetChannelDimVectorMapper();
    bias->SetRealDimVector({static_cast<uint32_t>(values.size())});
    bias->SetData(std::move(values));
    bias->attributes->shift_scale_axes = {3};
    bias->SetShifts(std::move(shifts));
    std::vector<std::shared_ptr<Tensor>> ins{shifted("a", {1, 1, 2, 3}, 3), shifted("b", {1, 1, 4, 3}, 1),
                                             MakeFeature("buffer", {1, 1, 2, 4}), bias};
    auto mm = MakeInst<MatrixMultiplyInst>("mm", ins, std::vector{shifted("mm_out", {1, 1, 2, 4}, 1)});
    mm->enable_rounding_ = rounding;
    return mm;
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    // The accumulator's shift is 3 + 1 = 4 and the output's 1: the half is 2^2 at shift 4, added
    // to {5, -6, 7, 8} at shift 2, that is {24, -20, 32, 36} at shift 4.
    auto rounding = product(true, {5, -6, 7, 8}, {2, 2, 2, 2});
    // The half is already in this bias: 5 at shift 2 is 20 at shift 4, plus 4 is 24, and -6 gives
    // -24 + 4 = -20.
    auto with_half = product(false, {24, -20, 32, 36}, {4, 4, 4, 4});
    // The control: the same bias without flag or half. If its words equalled those of the rounding
    // product, the comparison with with_half would prove nothing.
    auto truncating = product(false, {5, -6, 7, 8}, {2, 2, 2, 2});
    PassFixture f(march, {rounding, with_half, truncating});
    pass::PassEncodeBias().Run(*f.pm);
    const Tensor& a = *rounding->inputs[3];
    const Tensor& b = *with_half->inputs[3];
    // Checked first, because comparing biases that were not encoded would only compare the plain
    // values.
    ASSERT_TRUE(a.IsEncoded() && b.IsEncoded()) << march;
    // The encoded words are 32 bits wide on kMarchQ7 and 64 bits on kMarchQ7A, so the data has to
    // be read with the matching type.
    if (march == kMarchQ7) {
      EXPECT_EQ(a.GetData<int32_t>(), b.GetData<int32_t>()) << march;
      EXPECT_NE(a.GetData<int32_t>(), truncating->inputs[3]->GetData<int32_t>()) << march;
    } else {
      EXPECT_EQ(a.GetData<int64_t>(), b.GetData<int64_t>()) << march;
      EXPECT_NE(a.GetData<int64_t>(), truncating->inputs[3]->GetData<int64_t>()) << march;
    }
  }
}

}  // namespace
}  // namespace qxdk::testing
