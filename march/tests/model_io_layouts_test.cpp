// Layouts of model inputs and outputs by the user's layout option on both generations, and their
// native marking in DDR.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "common/layout_helpers.h"
#include "march/interface/compiler_options.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakeFeature;
using ::testing::ExitedWithCode;
using Layouts = std::set<uint32_t>;

// Builds a feature through MakeFeature and then gives it the model role. Output and input are
// marked through different setters, and both take index 0, which matches the single mode that
// Mode() supplies. Without this marking a feature counts as an inner tensor, for which
// CannotBeNative answers true.
std::shared_ptr<Tensor> ModelTensor(bool output, T4<uint32_t> dims, uint32_t element_type = ELEMENT_TYPE_INT8,
                                    uint32_t layout = LAYOUT_NHWC_NATIVE) {
  auto t = MakeFeature(output ? "out" : "in", dims, element_type, layout);
  if (output) {
    t->SetAsModelOutput();
    t->SetOutputIndex(0);
  } else {
    t->SetFeatureType(kFeatureModelInput);
    t->SetInputIndex(0);
  }
  return t;
}

// Puts the same mode in both lists, so a table row can switch between input and output without
// choosing an option field. In the first generation's tables 1 asks for NHWC, 2 for NCHW, and 0
// for raw; 3 is raw for an output there but the roialign mode on the second generation.
CompilerOptions Mode(uint32_t mode) {
  CompilerOptions options;
  options.input_native_mode = {mode};
  options.output_native_mode = {mode};
  return options;
}

TEST(ModelIoLayoutsTest, FirstGenerationByModeAndElementSize) {
  struct Case {
    const char* name;
    bool output;
    T4<uint32_t> dims;
    uint32_t element_type;
    uint32_t mode;
    // Compared as a whole set, so the order written in a row is free but one extra or missing
    // layout fails. An empty set means that no layout is imposed, not that none is possible.
    Layouts want;
  };
  // The rows are paired to isolate one factor each. A 1x1 output gets NHWC_32C under mode 1 and
  // mode 2 alike, so its shape wins over the mode. With 20 channels, output and input part ways
  // (16W32C against 16W16C), while with 3 channels both get 8W4C. For int32 outputs the mode picks
  // between 8C and 8W.
  const Case kCases[] = {
      {"1x1 output, NHWC", true, {1, 1, 1, 100}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHWC_32C}},
      {"1x1 output, NCHW", true, {1, 1, 1, 100}, ELEMENT_TYPE_INT8, 2, {LAYOUT_NHWC_32C}},
      {"3-channel output, NHWC", true, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHCW_8W4C}},
      {"3-channel input, NHWC", false, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHCW_8W4C}},
      {"20-channel output, NHWC", true, {1, 4, 4, 20}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHCW_16W32C}},
      {"20-channel input, NHWC", false, {1, 4, 4, 20}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHCW_16W16C}},
      {"20-channel output, NCHW", true, {1, 4, 4, 20}, ELEMENT_TYPE_INT8, 2, {LAYOUT_NCHW_32W}},
      {"float input, NHWC", false, {1, 4, 4, 3}, ELEMENT_TYPE_FLOAT32, 1, {}},
      {"int32 output, NHWC", true, {1, 4, 4, 3}, ELEMENT_TYPE_INT32, 1, {LAYOUT_NCHW_8C}},
      {"int32 output, NCHW", true, {1, 4, 4, 3}, ELEMENT_TYPE_INT32, 2, {LAYOUT_NCHW_8W}},
      {"raw input", false, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, 0, {LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C}},
      {"raw output",
       true,
       {1, 4, 4, 3},
       ELEMENT_TYPE_INT8,
       3,
       {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C, LAYOUT_NCHW_8C, LAYOUT_NHWC_32C, LAYOUT_NHWC_32W2C, LAYOUT_NHWC_4W8C,
        LAYOUT_NHCW_32W, LAYOUT_NCHW_32W, LAYOUT_NCHW_8W}},
      {"raw int16 output", true, {1, 4, 4, 3}, ELEMENT_TYPE_INT16, 0, {}},
  };
  // Both chips of the first generation must give identical answers for the whole table.
  for (const uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const auto march = MakeMarchConfig(code);
    for (const auto& c : kCases) {
      auto t = ModelTensor(c.output, c.dims, c.element_type);
      EXPECT_EQ(march->DetermineModelIOLayouts(*t, Mode(c.mode), {}), c.want) << c.name;
    }
  }
  const Q7Q7AConfig velna(false);
  auto detection = ModelTensor(true, {1, 4, 4, 8});
  // This flag widens the choice: two layouts are accepted for this 8-channel output.
  detection->attributes->is_dpp_output = true;
  EXPECT_EQ(velna.DetermineModelIOLayouts(*detection, Mode(1), {}), (Layouts{LAYOUT_NHCW_16W16C, LAYOUT_NHWC_4W8C}));
  auto cpu = ModelTensor(true, {1, 4, 4, 8});
  // The CPU flag lifts the restriction even though the mode still asks for NHWC.
  cpu->attributes->cpu_op_flag = true;
  EXPECT_TRUE(velna.DetermineModelIOLayouts(*cpu, Mode(1), {}).empty());
  // A model input that a CPU operator and a convolution both read stays native for the CPU, and
  // takes a layout the convolution's load converts it into; read by the CPU alone, any layout.
  auto shared = ModelTensor(false, {1, 8, 8, 20});
  shared->attributes->cpu_op_flag = true;
  EXPECT_TRUE(velna.DetermineModelIOLayouts(*shared, Mode(1), {}).empty());
  std::shared_ptr<ConvInst> conv = march_test::MakeConv({{1, 8, 8, 20}, {1, 8, 8, 16}});
  // The convolution is built with its own input of the same 8x8x20 shape, which is replaced here
  // so that it really reads the shared tensor.
  conv->inputs[0] = shared;
  // Passing the reader changes the answer from empty to NHCW_16W16C, the same layout a plain
  // 20-channel NHWC input gets in the table above.
  EXPECT_EQ(velna.DetermineModelIOLayouts(*shared, Mode(1), {conv}), (Layouts{LAYOUT_NHCW_16W16C}));
  // In raw mode the convolution adds no restriction, so the set is empty again.
  EXPECT_TRUE(velna.DetermineModelIOLayouts(*shared, Mode(0), {conv}).empty());
}

TEST(ModelIoLayoutsDeathTest, FirstGenerationRefusesNchwInputs) {
  // The anchors make the pattern cover all of stderr, so any additional output fails the test as
  // well as a wrong chip name.
  for (const auto& [code, message] : {std::pair{kMarchQ7, "^ERROR: VELNA does not support --input-layout NCHW\n$"},
                                      std::pair{kMarchQ7A, "^ERROR: VELNA2 does not support --input-layout NCHW\n$"}}) {
    const auto march = MakeMarchConfig(code);
    auto input = ModelTensor(false, {1, 4, 4, 3});
    EXPECT_EXIT(march->DetermineModelIOLayouts(*input, Mode(2), {}), ExitedWithCode(2), message);
    // NHCW_8W4C is what mode 1 would choose for this 3-channel input. With that layout in place
    // the native marking must still refuse mode 2 by itself, with the same message and exit code.
    input->attributes->layout = LAYOUT_NHCW_8W4C;
    EXPECT_EXIT(march->DetermineNativeLayout(*input, Mode(2)), ExitedWithCode(2), message);
  }
}

TEST(NativeLayoutTest, FirstGenerationMarksOnce) {
  const Q7Q7AConfig velna(false);
  auto t = ModelTensor(true, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  // The return value tells whether this call did the marking. The repeated call below depends on
  // the state left here, so the order of the two matters.
  EXPECT_TRUE(velna.DetermineNativeLayout(*t, Mode(1)));
  EXPECT_TRUE(t->attributes->reduced_alignment_set);
  EXPECT_EQ(t->attributes->reduced_alignment_layout, LAYOUT_NHWC_NATIVE);
  EXPECT_FALSE(velna.DetermineNativeLayout(*t, Mode(1))) << "the value is already set";

  // NCHW_32W is the layout the table above expects for a 20-channel int8 output in mode 2, so this
  // follows the normal path from chosen layout to native marking.
  auto nchw = ModelTensor(true, {1, 4, 4, 20}, ELEMENT_TYPE_INT8, LAYOUT_NCHW_32W);
  EXPECT_TRUE(velna.DetermineNativeLayout(*nchw, Mode(2)));
  EXPECT_EQ(nchw->attributes->reduced_alignment_layout, LAYOUT_NCHW_NATIVE);

  auto roialign = ModelTensor(true, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  // Shape, layout and mode equal those of the first tensor, which was marked, so the refusal comes
  // from the CPU fields alone.
  roialign->attributes->cpu_op_flag = true;
  roialign->attributes->cpu_op_code = 4;
  EXPECT_FALSE(velna.DetermineNativeLayout(*roialign, Mode(1)));
  EXPECT_TRUE(velna.CannotBeNative(*roialign, false));
  auto magic = ModelTensor(true, {1, 4, 4, 3});
  magic->attributes->special_ddr_role = 3;
  EXPECT_TRUE(velna.CannotBeNative(*magic, false));
  EXPECT_FALSE(V31Config(kMarchV31).CannotBeNative(*magic, false)) << "the magic output rule is the first chip's";
}

TEST(NativeLayoutTest, SharedRuleWithoutTheMagicOutput) {
  const Q7Q7AConfig velna(false);
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    bool want;
  };
  auto magic = ModelTensor(true, {1, 4, 4, 3});
  magic->attributes->special_ddr_role = 3;
  auto softmax = ModelTensor(true, {1, 4, 4, 3});
  // The operator code is enough to block native marking here; cpu_op_flag is left untouched.
  softmax->attributes->cpu_op_code = 1;
  auto pyramid = ModelTensor(false, {1, 4, 4, 3});
  pyramid->attributes->input_source = 2;
  const Case kCases[] = {
      {"plain model output", ModelTensor(true, {1, 4, 4, 3}), false},
      {"plain model input", ModelTensor(false, {1, 4, 4, 3}), false},
      {"inner tensor", MakeFeature("inner", {1, 4, 4, 3}), true},
      {"touched by a blocking CPU operator", softmax, true},
      {"model input not read from DDR", pyramid, true},
      {"magic output", magic, false},
  };
  for (const Case& c : kCases) {
    // The qualified name turns off virtual dispatch and runs the base class rule directly. An
    // ordinary call would reach the first generation's own rule, which answers true for the magic
    // output.
    EXPECT_EQ(velna.MarchConfigCommon::CannotBeNative(*c.tensor, false), c.want) << c.name;
  }
}

TEST(NativeLayoutDeathTest, FirstGenerationUserStops) {
  const Q7Q7AConfig velna(false);
  auto t = ModelTensor(true, {1, 4, 4, 20}, ELEMENT_TYPE_INT8, LAYOUT_NCHW_32W);
  EXPECT_EXIT(velna.DetermineNativeLayout(*t, Mode(1)), ExitedWithCode(2),
              "^ERROR: Need NHWC native but candidate is NCHW_32W\n$");
  auto small = ModelTensor(true, {1, 4, 4, 3}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  // EXPECT_EXIT runs its statement in a child process, so the tensor stays unmarked here and can
  // be reused for the next check.
  EXPECT_EXIT(velna.DetermineNativeLayout(*small, Mode(2)), ExitedWithCode(2),
              "^ERROR: Need NCHW native but candidate is NHCW_8W4C\n$");
  EXPECT_EXIT(velna.DetermineNativeLayout(*small, Mode(7)), ExitedWithCode(2), "^ERROR: no such input/output mode\n$");
}

TEST(ModelIoLayoutsTest, SecondGenerationBySeries) {
  struct Case {
    const char* name;
    uint32_t code;
    bool output;
    T4<uint32_t> dims;
    uint32_t element_type;
    uint32_t mode;
    Layouts want;
  };
  // The limit follows bytes per pixel, not channels. Four int8 channels and two int16 channels
  // both make 4 bytes and get a 2H block; five int8 (5 bytes) or three int16 (6 bytes) go to a
  // channel layout. The blocks hold 2 x 32 x 4 = 256 bytes on doraq and 2 x 16 x 4 = 128 on
  // doraq-e.
  const Case kCases[] = {
      {"doraq: 4-channel int8 input, NHWC",
       kMarchV31,
       false,
       {1, 4, 4, 4},
       ELEMENT_TYPE_INT8,
       1,
       {LAYOUT_NHCW_2H32W4C}},
      {"doraq: 5-channel int8 input, NHWC", kMarchV31, false, {1, 4, 4, 5}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHWC_256C}},
      {"doraq: 2-channel int16 input, NHWC",
       kMarchV31,
       false,
       {1, 4, 4, 2},
       ELEMENT_TYPE_INT16,
       1,
       {LAYOUT_NHCW_2H32W2C}},
      {"doraq: 3-channel int16 input, NHWC", kMarchV31, false, {1, 4, 4, 3}, ELEMENT_TYPE_INT16, 1, {LAYOUT_NHWC_128C}},
      {"doraq-e: 4-channel int8 input, NHWC",
       kMarchV3E,
       false,
       {1, 4, 4, 4},
       ELEMENT_TYPE_INT8,
       1,
       {LAYOUT_NHCW_2H16W4C}},
      {"doraq-e: 5-channel int8 output, NHWC", kMarchV3E, true, {1, 4, 4, 5}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHWC_128C}},
      {"doraq-k317-03 as doraq", kMarchV3S, false, {1, 4, 4, 4}, ELEMENT_TYPE_INT8, 1, {LAYOUT_NHCW_2H32W4C}},
      {"doraq: NCHW input", kMarchV31, false, {1, 4, 4, 4}, ELEMENT_TYPE_INT8, 2, {LAYOUT_NCHW_256W}},
      {"doraq: roialign mode", kMarchV31, true, {1, 4, 4, 4}, ELEMENT_TYPE_INT8, 3, {LAYOUT_NHCW_2H2W64C}},
      {"doraq: raw", kMarchV31, true, {1, 4, 4, 4}, ELEMENT_TYPE_INT8, 0, {}},
  };
  for (const auto& c : kCases) {
    const auto march = MakeMarchConfig(c.code);
    auto t = ModelTensor(c.output, c.dims, c.element_type);
    EXPECT_EQ(march->DetermineModelIOLayouts(*t, Mode(c.mode), {}), c.want) << c.name;
  }
}

TEST(NhwcOrderStoreLayoutTest, ByMarchAndElementSize) {
  struct Case {
    uint32_t march;
    uint32_t bytes;
    uint32_t want;
  };
  // Channels times element bytes stays 4: 4C at 1 byte, 2C at 2 and 1C at 4. Sizes of 3 and 8
  // bytes have no such layout, and LAYOUT_NUM reports that.
  const Case kCases[] = {
      {kMarchV31, 1, LAYOUT_NHWC_2H32W4C}, {kMarchV31, 2, LAYOUT_NHWC_2H32W2C}, {kMarchV31, 3, LAYOUT_NUM},
      {kMarchV31, 4, LAYOUT_NHWC_2H32W1C}, {kMarchV31, 8, LAYOUT_NUM},          {kMarchV3E, 1, LAYOUT_NHWC_2H16W4C},
      {kMarchV3E, 2, LAYOUT_NHWC_2H16W2C}, {kMarchV3E, 4, LAYOUT_NHWC_2H16W1C},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GetNhwcOrderStoreLayout(c.march, c.bytes), c.want) << MarchDisplayName(c.march) << " " << c.bytes;
  }
}

TEST(NativeLayoutTest, SecondGenerationStoresTheNhwcOrderLayout) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t layout;
    uint32_t want;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, LAYOUT_NHCW_2H32W4C, LAYOUT_NHWC_2H32W4C},
      {"doraq-e", kMarchV3E, LAYOUT_NHCW_2H16W4C, LAYOUT_NHWC_2H16W4C},
  };
  for (const auto& c : kCases) {
    const auto march = MakeMarchConfig(c.code);
    auto t = ModelTensor(true, {1, 4, 32, 4}, ELEMENT_TYPE_INT8, c.layout);
    // The block of the candidate layout becomes the alignment. The 4x32x4 shape divides evenly
    // into it: two blocks high, one wide on doraq or two on doraq-e, and one deep.
    t->attributes->min_loadstore_alignment = GetLayoutBlockShape(c.layout);
    EXPECT_TRUE(march->DetermineNativeLayout(*t, Mode(1))) << c.name;
    // Here NHWC marking records a concrete NHWC-order layout, the one GetNhwcOrderStoreLayout
    // gives for 1-byte elements, where the first generation records LAYOUT_NHWC_NATIVE.
    EXPECT_EQ(t->attributes->reduced_alignment_layout, c.want) << c.name;
    EXPECT_FALSE(march->DetermineNativeLayout(*t, Mode(1))) << c.name << ": already set";
  }
  const V31Config doraq(kMarchV31);
  // A layout that spans width alone can be marked for mode 2, and the recorded value is then the
  // generic LAYOUT_NCHW_NATIVE, as on the first generation.
  auto all_w = ModelTensor(true, {1, 4, 32, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_256W);
  EXPECT_TRUE(doraq.DetermineNativeLayout(*all_w, Mode(2)));
  EXPECT_EQ(all_w->attributes->reduced_alignment_layout, LAYOUT_NCHW_NATIVE);
  EXPECT_FALSE(doraq.DetermineNativeLayout(*all_w, Mode(1))) << "NHWC of a column series is not native";
}

}  // namespace
}  // namespace qxdk
