// PassConvertBetweenInt8AndUint8 on both generations.
#include "pass/lowering/int8_uint8_conversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Input and output share shape, shift and element type, and the names derive from one stem: img
// gives img, img_converted and convert_img. Passing another element type changes both tensors,
// which is how the refusal tests build a conversion that is not int8.
std::shared_ptr<ConvertBetweenInt8AndUint8> MakeConversion(const std::string& name, int8_t shift,
                                                           uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto x = MakeFeature(name, {1, 224, 224, 3}, element_type);
  x->SetShift(shift);
  auto y = MakeFeature(name + "_converted", {1, 224, 224, 3}, element_type);
  y->SetShift(shift);
  return std::make_shared<ConvertBetweenInt8AndUint8>("convert_" + name, std::vector<std::shared_ptr<Tensor>>{x},
                                                      std::vector<std::shared_ptr<Tensor>>{y});
}

// One run counted as `changes`; then the runner's re-run check finds a fixed point.
void RunToFixedPoint(PassFixture& f, uint64_t changes) {
  // The first run is direct, so its changes can be counted; the counter is not cleared here, so
  // the fixture must be a new one. The runner then works on the result, where two runs are
  // expected and a third would mean the pass still found work.
  pass::PassConvertBetweenInt8AndUint8 pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, changes);
  pass::PassList passes{std::make_shared<pass::PassConvertBetweenInt8AndUint8>()};
  const uint64_t runs_before = f.pm->num_runs_;
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_runs_ - runs_before, 2u) << "a second run changed something";
  EXPECT_TRUE(f.pm->errors_.empty());
}

TEST(PassConvertBetweenInt8AndUint8Test, SecondGenerationAdds128) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto conversion = MakeConversion("img", 0);
    std::shared_ptr<Tensor> x = conversion->inputs[0];
    std::shared_ptr<Tensor> y = conversion->outputs[0];
    // A segment other than the default makes it visible that the replacement takes over the
    // segment of the instruction it replaces.
    conversion->segment_id = 3;
    PassFixture f(march, {conversion});
    RunToFixedPoint(f, 1);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"elementwise_add_convert_uint8_to_int8_img"}));
    const auto& add = dynamic_cast<const ElementwiseInst&>(*f.pm->insts_[0]);
    EXPECT_EQ(add.mode, ElementwiseInst::ADD);
    EXPECT_EQ(add.flag, 0);
    EXPECT_EQ(add.segment_id, 3);
    EXPECT_EQ(add.original_inst.get(), conversion.get());
    ASSERT_EQ(add.inputs.size(), 2u);
    // The addition reads and writes the very tensors of the conversion, so the instructions around
    // it need no rewiring.
    EXPECT_EQ(add.inputs[0], x);
    EXPECT_EQ(add.outputs[0], y);
    const Tensor& literal = *add.inputs[1];
    EXPECT_EQ(literal.name, "input_literal_128");
    EXPECT_TRUE(literal.IsRoot());
    EXPECT_EQ(literal.GetTensorType(), kTensorLiteralFeature);
    EXPECT_EQ(literal.GetRealDim(), (T4<uint32_t>{1, 1, 1, 1}));
    // 128 does not fit int8, so the constant is stored as the byte 0x80, which reads as -128;
    // hence the cast. One element serves the whole 224 x 224 x 3 feature.
    EXPECT_EQ(literal.GetData<int8_t>(), std::vector<int8_t>{static_cast<int8_t>(0x80)});
  }
}

// After the conversion from the layer IR every feature carries one shift per channel: the
// constant of one element carries the one shift they share.
TEST(PassConvertBetweenInt8AndUint8Test, SecondGenerationConstantTakesTheSharedShift) {
  auto conversion = MakeConversion("img", 0);
  conversion->inputs[0]->SetShifts({5, 5, 5});
  PassFixture f(kMarchV31, {conversion});
  RunToFixedPoint(f, 1);
  const Tensor& literal = *f.pm->insts_.at(0)->inputs.at(1);
  // The constant has one channel, so a copy of the feature's three shifts would not fit it. The
  // input keeps its own list.
  EXPECT_EQ(literal.GetShifts(), std::vector<int8_t>{5});
  EXPECT_EQ(conversion->inputs[0]->GetShifts(), (std::vector<int8_t>{5, 5, 5}));
}

TEST(PassConvertBetweenInt8AndUint8Test, SecondGenerationRefusals) {
  auto two = MakeConversion("a", 0);
  // A second input breaks the rule of one input, which is checked ahead of any rewriting.
  two->inputs.push_back(MakeFeature("b"));
  PassFixture f(kMarchV31, {two});
  pass::PassConvertBetweenInt8AndUint8 pass;
  EXPECT_DEATH(pass.Run(*f.pm), "internal error: CONVERT_BETWEEN_INT8_AND_UINT8: Input number should be equal to 1");
  // The element type rule holds on both generations, so one march of each is tried.
  for (uint32_t march : {kMarchV31, kMarchQ7}) {
    PassFixture g(march, {MakeConversion("wide", 0, ELEMENT_TYPE_INT16)});
    EXPECT_DEATH(pass.Run(*g.pm),
                 "internal error: CONVERT_BETWEEN_INT8_AND_UINT8: Input and output element type should be int8")
        << march;
  }
}

TEST(PassConvertBetweenInt8AndUint8Test, FirstGenerationParameters) {
  struct Case {
    const char* name;
    int8_t shift;
    int8_t first_bias;
    int8_t second_bias;
    int8_t buffer;
  };
  // With shift s the first bias gets s - 1, the second s - 7 and the buffer s - 8, each wrapped to
  // 8 bits. Shift 5 gives 4, -2 and -3. Shift -125 gives -126 unwrapped, while -132 and -133 leave
  // the int8 range and come back, plus 256, as 124 and 123.
  const Case kCases[] = {{"shift 5", 5, 4, -2, -3}, {"shift -125 wraps", -125, -126, 124, 123}};
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const Case& c : kCases) {
      auto conversion = MakeConversion("x", c.shift);
      std::shared_ptr<Tensor> x = conversion->inputs[0];
      PassFixture f(march, {conversion});
      RunToFixedPoint(f, 1);
      // The first generation keeps the instruction and appends five parameters to its inputs,
      // where the second replaces it by an addition.
      ASSERT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{conversion})) << c.name;
      const auto& in = conversion->inputs;
      ASSERT_EQ(in.size(), 6u) << c.name;
      EXPECT_EQ(in[0], x) << c.name;
      struct Want {
        const char* name;
        int32_t kind;
        int8_t shift;
      };
      const Want wants[] = {{"First_weight_16x1x1x16_to_convert_uint8_to_int8", kTensorWeight, -1},
                            {"First_bias_16x1x1x16_to_convert_uint8_to_int8", kTensorBias, c.first_bias},
                            {"Second_weight_16x1x1x16_to_convert_uint8_to_int8", kTensorWeight, 0},
                            {"Second_bias_16x1x1x16_to_convert_uint8_to_int8", kTensorBias, c.second_bias},
                            {"x_Buffer", kTensorSramBuffer, c.buffer}};
      // Input 0 is the feature itself, so parameter i stands at place i + 1.
      for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(in[i + 1]->name, wants[i].name) << c.name;
        EXPECT_EQ(in[i + 1]->GetTensorType(), wants[i].kind) << wants[i].name;
        const std::vector<int8_t> shifts = in[i + 1]->GetShifts();
        // The comparison below takes its length from the list itself, so an empty list would pass
        // without this check.
        ASSERT_FALSE(shifts.empty()) << wants[i].name;
        EXPECT_EQ(shifts, std::vector<int8_t>(shifts.size(), wants[i].shift)) << c.name << " " << wants[i].name;
      }
      std::vector<int8_t> diagonal(256, 0);
      // In a 16 x 16 matrix stored by rows, the diagonal entry of row k is at 16k + k, so k * 17
      // runs from 0 to 255.
      for (size_t k = 0; k < 16; ++k) diagonal[k * 17] = -1;
      EXPECT_EQ(in[1]->GetData<int8_t>(), diagonal) << c.name;
      EXPECT_EQ(in[2]->GetData<int32_t>(), std::vector<int32_t>(16, -1)) << c.name;
      EXPECT_EQ(in[4]->GetData<int32_t>(), std::vector<int32_t>(16, 1)) << c.name;
      // A bias has one value per output channel, and its 16 values lie along N.
      EXPECT_EQ(in[2]->GetRealDimVector(), (std::vector<uint32_t>{16, 1, 1, 1})) << c.name;
      EXPECT_EQ(in[5]->GetRealDim(), x->GetRealDim()) << c.name;
    }
  }
}

TEST(PassConvertBetweenInt8AndUint8Test, FirstGenerationRecordsMalformedConversions) {
  auto conversion = MakeConversion("x", 0);
  PassFixture f(kMarchQ7, {conversion});
  // The first call appends the parameters, so places 1, 2 and 5 exist to be disturbed before the
  // second call.
  pass::FormatInt8Uint8Conversion(*f.pm);
  // Inputs out of their places are reported, each once.
  std::swap(conversion->inputs[1], conversion->inputs[2]);
  conversion->inputs[5] = MakeFeature("not_a_buffer");
  // Clearing leaves only what the second call reports.
  f.pm->errors_.clear();
  // A conversion that already has its parameters is checked and not extended again. Problems are
  // recorded and the check goes on, so all three show up together, in the order of the inputs; the
  // swap alone accounts for two.
  pass::FormatInt8Uint8Conversion(*f.pm);
  EXPECT_EQ(f.pm->errors_,
            (std::vector<std::string>{"The second input should be a weight", "The third input should be a bias",
                                      "The sixth input should be a sram buffer"}));
}

}  // namespace
}  // namespace qxdk::testing
