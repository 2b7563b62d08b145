// Tests of the negative bias shift adjustment: values moved to the accumulator's shift by an
// arithmetic right shift, their shifts lowered, one warning per distinct change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// A 1x1 convolution of one output channel with the given shifts and bias value.
std::shared_ptr<ConvInst> MakeConv(const std::string& bias_name, int8_t s_in, int8_t s_w, int8_t s_b, int32_t value,
                                   uint32_t bias_type = ELEMENT_TYPE_INT32) {
  // The weight has one shift per output channel and there is a single channel, so the bias left
  // shift is s_in + s_w - s_b. With 4, 3 and 9 that is -2.
  auto x = MakeFeature("x", {1, 4, 4, 8});
  x->SetShift(s_in);
  auto y = MakeFeature("y", {1, 4, 4, 1});
  y->SetShift(0);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, 8});
  weight->SetData(std::vector<int8_t>(8, 1));
  weight->SetShifts({s_w});
  auto bias = Tensor::CreateBias(bias_name, bias_type);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({1});
  // The vector's element type has to match the tensor's declared type, so the int64 bias gets its
  // own branch; `value` widens without loss.
  if (bias_type == ELEMENT_TYPE_INT32) {
    bias->SetData(std::vector<int32_t>{value});
  } else {
    bias->SetData(std::vector<int64_t>{value});
  }
  bias->SetShifts({s_b});
  return MakeConvInst("conv", x, weight, bias, nullptr, y, {1, 1}, {0, 0}, {1, 1}, 1);
}

Tensor& Bias(const ConvInst& conv) { return *conv.GetBiasInputStrict(); }

TEST(PassReformatSmallBiasTest, NegativeLeftShiftsMoveTheValueToTheAccumulatorShift) {
  struct Case {
    const char* name;
    int8_t s_in, s_w, s_b;
    int32_t value;
    int32_t want_value;
    int8_t want_shift;
    const char* warning;  // null: none
  };
  // An arithmetic right shift rounds towards minus infinity: 1000 >> 2 is 250, but -5 >> 1 is -3
  // and -1 >> 1 stays -1, so a negative bias cannot reach 0 this way. The bias shift falls by the
  // same amount, 9 - 2 = 7, which brings the left shift to exactly 0.
  const Case kCases[] = {
      {"worked example", 4, 3, 9, 1000, 250, 7,
       "WARNING: Bias tensor \"b_worked\" channel 0 has negative bias left shift value of -2, changing the bias value "
       "from 1000 to 250 and the bias shift from 9 to 7\n"},
      {"negative rounds down", 0, 0, 1, -5, -3, 0,
       "WARNING: Bias tensor \"b_negative\" channel 0 has negative bias left shift value of -1, changing the bias "
       "value from -5 to -3 and the bias shift from 1 to 0\n"},
      {"minus one stays", 0, 0, 1, -1, -1, 0,
       "WARNING: Bias tensor \"b_minus_one\" channel 0 has negative bias left shift value of -1, changing the bias "
       "value from -1 to -1 and the bias shift from 1 to 0\n"},
      {"thirty bits", 0, 0, 30, 1 << 30, 1, 0,
       "WARNING: Bias tensor \"b_thirty\" channel 0 has negative bias left shift value of -30, changing the bias "
       "value from 1073741824 to 1 and the bias shift from 30 to 0\n"},
      {"zero left shift", 2, 3, 5, 77, 77, 5, nullptr},
      {"positive left shift", 2, 3, 1, 77, 77, 1, nullptr},
  };
  // Parallel to kCases by index. A new case needs its name here at the same position, and its
  // warning text must contain that name, because the result of find goes straight into replace.
  const char* kNames[] = {"b_worked", "b_negative", "b_minus_one", "b_thirty", "b_zero", "b_positive"};
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      // The march is part of the name because a warning with the same text is written once per
      // process: without it the second march would write nothing and the comparison would fail.
      auto conv = MakeConv(kNames[i] + std::to_string(march), c.s_in, c.s_w, c.s_b, c.value);
      PassFixture f(march, {conv});
      const std::string want_warning = c.warning == nullptr ? "" : [&] {
        std::string w = c.warning;
        w.replace(w.find(kNames[i]), std::string(kNames[i]).size(), kNames[i] + std::to_string(march));
        return w;
      }();
      ::testing::internal::CaptureStderr();
      pass::PassReformatSmallBias().Run(*f.pm);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), want_warning) << c.name;
      EXPECT_EQ(Bias(*conv).GetData<int32_t>(), std::vector<int32_t>{c.want_value}) << c.name;
      EXPECT_EQ(Bias(*conv).GetShifts(), std::vector<int8_t>{c.want_shift}) << c.name;

      // Every channel now has a left shift of at least 0: nothing to do again.
      f.pm->num_changes_ = 0;
      ::testing::internal::CaptureStderr();
      pass::PassReformatSmallBias().Run(*f.pm);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
      EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
      EXPECT_EQ(Bias(*conv).GetData<int32_t>(), std::vector<int32_t>{c.want_value}) << c.name;
    }
  }
}

TEST(PassReformatSmallBiasTest, SameWarningIsWrittenOncePerProcess) {
  ::testing::internal::CaptureStderr();
  for (int run = 0; run < 2; ++run) {
    // The repeat silences the message alone: the value is still rewritten on the second run.
    auto conv = MakeConv("b_twice", 4, 3, 9, 1000);
    PassFixture f(kMarchV31, {conv});
    pass::PassReformatSmallBias().Run(*f.pm);
    EXPECT_EQ(Bias(*conv).GetData<int32_t>(), std::vector<int32_t>{250});
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Equal first and last positions mean that the name occurs at most once. Two npos results would
  // be equal too, so the next check rules out that no warning was written.
  EXPECT_EQ(err.find("b_twice"), err.rfind("b_twice")) << err;
  EXPECT_NE(err.find("b_twice"), std::string::npos) << err;
}

TEST(PassReformatSmallBiasTest, ScaleQuantisedAndWideBiasesAreLeftAlone) {
  // Both biases carry the shifts of the worked example, left shift -2, so an int32 bias without
  // scale quantisation would become 250 here. Keeping 1000 and 9 shows that the record on one and
  // the int64 type on the other hold the rewrite back.
  auto scaled = MakeConv("b_scaled", 4, 3, 9, 1000);
  scaled->SetSQuantiParam(kernel::SQuantiParam{});
  auto wide = MakeConv("b_wide", 4, 3, 9, 1000, ELEMENT_TYPE_INT64);
  PassFixture f(kMarchV31, {scaled, wide});
  pass::PassReformatSmallBias().Run(*f.pm);
  EXPECT_EQ(Bias(*scaled).GetData<int32_t>(), std::vector<int32_t>{1000});
  EXPECT_EQ(Bias(*scaled).GetShifts(), std::vector<int8_t>{9});
  EXPECT_EQ(Bias(*wide).GetData<int64_t>(), std::vector<int64_t>{1000});
  EXPECT_EQ(Bias(*wide).GetShifts(), std::vector<int8_t>{9});
}

TEST(PassReformatSmallBiasTest, ImpossibleShiftsAndEncodedBiasesStop) {
  // The left shift is 0 + 0 - 31 = -31, one past the -30 that the table above accepts.
  auto too_far = MakeConv("b_far", 0, 0, 31, 1000);
  PassFixture f(kMarchQ7, {too_far});
  EXPECT_DEATH(pass::PassReformatSmallBias().Run(*f.pm), "internal error: Invalid bias shift");

  auto encoded = MakeConv("b_encoded", 4, 3, 9, 1000);
  // These are again the shifts of the worked example, so it is the flag that turns a working
  // rewrite into a stop.
  Bias(*encoded).attributes->stage_flags[kEncoded] = true;
  PassFixture g(kMarchV31, {encoded});
  EXPECT_DEATH(pass::PassReformatSmallBias().Run(*g.pm), "internal error: \nPlease contact");
}

}  // namespace
}  // namespace qxdk::testing
