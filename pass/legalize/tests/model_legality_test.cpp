// Tests of the model legality check: interface size, resizer and pyramid inputs, the small
// per-kind checks done in place, and the switches each stage hands to the per-kind checks.
#include "pass/legalize/model_legality.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks that record what they were handed and accept everything.
struct RecordingChecks {
  RecordingChecks() {
    table.convolution = [this](const MarchConfig&, const CompilerOptions&, const Inst&, bool f32, bool kernel) {
      log += "conv(" + Flags(f32, kernel) + ") ";
    };
    table.pooling = [this](const MarchConfig&, const Inst&) { log += "pool "; };
    table.roi_resize = [this](const MarchConfig&, const Inst&) { log += "roi_resize "; };
    table.detection_post_process = [this](const MarchConfig&, const Inst&) { log += "dpp "; };
    table.channel_max = [this](const MarchConfig&, const Inst&) { log += "channel_max "; };
    table.warping = [this](const MarchConfig&, const Inst&) { log += "warping "; };
    table.lut = [this](const MarchConfig&, const Inst&) { log += "lut "; };
    table.concat_split = [this](const Inst&, bool a, bool b) { log += "concat(" + Flags(a, b) + ") "; };
    table.elementwise = [this](const Inst&) { log += "elementwise "; };
    table.quanti_flatten = [this](const Inst&) { log += "flatten "; };
    table.gemm = [this](const Inst&) { log += "gemm "; };
  }
  static std::string Flags(bool a) { return a ? "1" : "0"; }
  static std::string Flags(bool a, bool b) { return Flags(a) + Flags(b); }

  pass::ModelLegalityChecks table;
  std::string log;
};

std::shared_ptr<Tensor> Io(const std::string& name, int32_t region, const T4<uint32_t>& dims,
                           uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, dims, type);
  t->attributes->region = region;
  if (region == kFeatureModelInput) t->attributes->input_index = 0;
  return t;
}

void Check(uint32_t march, std::vector<std::shared_ptr<Inst>> insts, int stage = 1) {
  PassFixture f(march, std::move(insts));
  RecordingChecks checks;
  pass::CheckModelLegality(*f.pm, stage, checks.table);
}

std::shared_ptr<Inst> Move(Tensors ins, Tensors outs) {
  return MakeTestInst(MOVE_TENSOR, "move", std::move(ins), std::move(outs));
}

TEST(CheckModelLegalityTest, InterfaceOfOneGibibyteLessOneBytePasses) {
  Check(kMarchQ7, {Move({Io("in", kFeatureModelInput, {1, 1, 1, 1073741822})}, {Io("out", 2, {1, 1, 1, 1})})});
  EXPECT_EXIT(
      Check(kMarchQ7, {Move({Io("in", kFeatureModelInput, {1, 1, 1, 1073741822})}, {Io("out", 2, {1, 1, 1, 2})})}),
      ::testing::ExitedWithCode(1),
      "unsupported model: model input output tensor size 1073741824 can not be larger than 1GB");
}

std::shared_ptr<Inst> ResizerModel(const T4<uint32_t>& dims, uint32_t type = ELEMENT_TYPE_INT8) {
  auto in = Io("img", kFeatureModelInput, dims, type);
  in->attributes->input_source = kInputFromResizer;
  return Move({in}, {Io("out", kFeatureModelOutput, {1, 1, 1, 1})});
}

TEST(CheckModelLegalityTest, ResizerInputsOfTheFirstGenerationAreLimited) {
  Check(kMarchQ7, {ResizerModel({1, 100, 100, 1})});
  EXPECT_EXIT(Check(kMarchQ7, {ResizerModel({1, 200, 300, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s W should be at most 256, but 300");
  EXPECT_EXIT(Check(kMarchQ7A, {ResizerModel({1, 300, 200, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s H should be at most 256, but 300");
  EXPECT_EXIT(Check(kMarchQ7A, {ResizerModel({1, 256, 256, 3})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s area be at most 18432, but 256x256");
  EXPECT_EXIT(Check(kMarchQ7, {ResizerModel({1, 100, 100, 4})}), ::testing::ExitedWithCode(1),
              "unsupported model: resizer output \"img\"'s C should be 1 or 3, but 4");
}

TEST(CheckModelLegalityTest, ResizerInputsOfTheSecondGenerationHaveNoLimitsButMustBeInt8) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    Check(march, {ResizerModel({1, 200, 300, 3})});
    Check(march, {ResizerModel({1, 256, 256, 3})});
    Check(march, {ResizerModel({1, 100, 100, 1})});
  }
  EXPECT_EXIT(Check(kMarchV31, {ResizerModel({1, 100, 100, 3}, ELEMENT_TYPE_INT16)}), ::testing::ExitedWithCode(2),
              "ERROR: Only int8 is supported when input_source is resizer");
  auto pyramid = Io("img", kFeatureModelInput, {1, 8, 16, 1}, ELEMENT_TYPE_INT16);
  pyramid->attributes->input_source = kInputFromPyramid;
  EXPECT_EXIT(Check(kMarchV31, {Move({pyramid}, {Io("out", 2, {1, 1, 1, 1})})}), ::testing::ExitedWithCode(2),
              "ERROR: Only int8 is supported when input_source is Pyramid");
}

std::shared_ptr<Inst> Pad(uint32_t type, int32_t value) {
  auto pad = std::make_shared<PadInst>("pad", Io("in", kFeatureModelInput, {1, 2, 2, 4}, type),
                                       Io("out", kFeatureModelOutput, {1, 4, 4, 4}, type));
  pad->pad_value_ = value;
  return pad;
}

TEST(CheckModelLegalityTest, PadConstantMustFitTheOutputType) {
  struct Case {
    const char* name;
    uint32_t type;
    int32_t value;
    const char* range;  // null: passes
  };
  const Case kCases[] = {
      {"int8 -128", ELEMENT_TYPE_INT8, -128, nullptr},
      {"int8 -129", ELEMENT_TYPE_INT8, -129, "\\[-128,127\\]"},
      {"int4 7", ELEMENT_TYPE_INT4, 7, nullptr},
      {"int4 8", ELEMENT_TYPE_INT4, 8, "\\[-8,7\\]"},
      {"uint8 256", ELEMENT_TYPE_UINT8, 256, "\\[0,255\\]"},
      {"int16 40000", ELEMENT_TYPE_INT16, 40000, "\\[-32768,32767\\]"},
      {"float32 16777217", ELEMENT_TYPE_FLOAT32, 16777217, "\\[0,2147483647\\]"},
      {"float32 -3", ELEMENT_TYPE_FLOAT32, -3, nullptr},
      {"int32 any", ELEMENT_TYPE_INT32, -2147483647 - 1, nullptr},
  };
  for (const Case& c : kCases) {
    if (c.range == nullptr) {
      Check(kMarchV31, {Pad(c.type, c.value)});
      continue;
    }
    EXPECT_EXIT(Check(kMarchV31, {Pad(c.type, c.value)}), ::testing::ExitedWithCode(2),
                "ERROR: Layer \"pad\" \\(PAD_TENSOR\\): invalid pad constant value " + std::to_string(c.value) +
                    ", which should be in range " + c.range + "\\.")
        << c.name;
  }
  // Edge padding takes no constant.
  auto edge = Pad(ELEMENT_TYPE_INT8, 1000);
  std::static_pointer_cast<PadInst>(edge)->pad_mode_ = 1;
  Check(kMarchQ7, {edge});
  EXPECT_EXIT(Check(kMarchQ7, {std::make_shared<PadInst>("pad", Io("in", 1, {1, 2, 2, 4}),
                                                         Io("out", 2, {1, 4, 4, 4}, ELEMENT_TYPE_INT16))}),
              ::testing::ExitedWithCode(2),
              "ERROR: Layer \"pad\" \\(PAD_TENSOR\\): input type must be same with output's\\.");
}

std::shared_ptr<Inst> Softmax() {
  return std::make_shared<SoftmaxOutputInst>(
      "softmax", Tensors{Io("in", kFeatureModelInput, {1, 1, 1, 10}), MakeFeature("exp"), MakeFeature("recip")},
      Tensors{Io("out", kFeatureModelOutput, {1, 1, 1, 10})});
}

TEST(CheckModelLegalityTest, SoftmaxOutputOfTheSecondGenerationMustBeScaleQuantised) {
  Check(kMarchQ7, {Softmax()});
  EXPECT_EXIT(Check(kMarchV31, {Softmax()}), ::testing::ExitedWithCode(1),
              "unsupported model: Softmax layer should be choose quantitative method by scale in doraq\\.");
}

TEST(CheckModelLegalityTest, RoiAlignInBatchModeIsUnsupported) {
  auto roi = MakeTestInst(ROI_ALIGN, "roi", {Io("in", kFeatureModelInput, {2, 8, 8, 4})}, {Io("out", 2, {2, 2, 2, 4})});
  EXPECT_EXIT(Check(kMarchV31, {roi}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"roi\" \\(ROI_ALIGN\\): ROIAlign operator does not support batch mode");
}

std::shared_ptr<Inst> Reduce(int32_t type, bool vector_quantized) {
  auto in = Io("x", kFeatureModelInput, {1, 2, 2, 4});
  in->attributes->per_channel_quanti = vector_quantized;
  in->attributes->shift_scale_axes = {3};
  in->attributes->shifts = {0, 0, 0, 0};
  return MakeTestInst(type, type == CHANNELSUM ? "sum" : "max", {in}, {Io("out", 2, {1, 2, 2, 1})});
}

TEST(CheckModelLegalityTest, ChannelSumAndChannelMaxRefuseVectorQuantisedInputs) {
  EXPECT_EXIT(Check(kMarchV31, {Reduce(CHANNELSUM, true)}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"sum\" \\(CHANNELSUM\\):  does not support vector-quantized input \\(x\\)");
  EXPECT_EXIT(Check(kMarchV31, {Reduce(CHANNEL_MAX, true)}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"max\" \\(CHANNEL_MAX\\):  does not support vector-quantized input \\(x\\)");
  EXPECT_EXIT(Check(kMarchQ7A, {Reduce(CHANNELSUM, false)}), ::testing::ExitedWithCode(1),
              "unsupported model: channelsum operator \"sum\"");
  Check(kMarchV31, {Reduce(CHANNELSUM, false)});
  Check(kMarchQ7, {Reduce(CHANNEL_MAX, false)});
}

TEST(CheckModelLegalityTest, UnequalShiftsWithoutVectorQuantisationAreInternalErrors) {
  auto in = Io("x", kFeatureModelInput, {1, 2, 2, 2});
  in->attributes->shift_scale_axes = {3};
  in->attributes->shifts = {1, 2};
  EXPECT_DEATH(Check(kMarchV31, {Move({in}, {Io("out", 2, {1, 2, 2, 2})})}),
               "quantized tensor \"x\" has bad shift values: 1, 2");
}

TEST(CheckModelLegalityTest, EachStageHandsItsSwitchesToTheChecks) {
  auto in = Io("in", kFeatureModelInput, {1, 4, 4, 4});
  auto out = Io("out", kFeatureModelOutput, {1, 4, 4, 4});
  std::vector<std::shared_ptr<Inst>> insts = {
      MakeTestInst(CONV, "conv", {in}, {MakeFeature("a")}),
      MakeTestInst(POOLING, "pool", {MakeFeature("a")}, {MakeFeature("b")}),
      MakeTestInst(ROI_RESIZE, "resize", {MakeFeature("b")}, {MakeFeature("c")}),
      MakeTestInst(CONCAT_SPLIT, "concat", {MakeFeature("c")}, {MakeFeature("d")}),
      MakeTestInst(GEMM, "gemm", {MakeFeature("d")}, {out}),
  };
  struct Case {
    const char* name;
    uint32_t march;
    int stage;
    const char* log;
  };
  const Case kCases[] = {
      {"velna stage 0", kMarchQ7, 0, "conv(10) pool concat(11) gemm "},
      {"velna stage 1", kMarchQ7, 1, "conv(01) pool roi_resize concat(00) gemm "},
      {"doraq stage 1", kMarchV31, 1, "conv(01) pool roi_resize concat(00) "},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Inst>> copy = insts;
    PassFixture f(c.march, std::move(copy));
    RecordingChecks checks;
    pass::CheckModelLegality(*f.pm, c.stage, checks.table);
    EXPECT_EQ(checks.log, c.log) << c.name;
  }
  PassFixture f(kMarchQ7, std::vector<std::shared_ptr<Inst>>(insts));
  RecordingChecks checks;
  EXPECT_THROW(pass::CheckModelLegality(*f.pm, 2, checks.table), std::out_of_range);
  EXPECT_EQ(checks.log, "");
}

// A layer of `type` from an input of `type` in the model as given, as the stage-0 check sees it.
std::shared_ptr<Inst> LayerOf(int32_t kind, const std::string& name, uint32_t type,
                              const T4<uint32_t>& in_dims = {1, 6, 7, 16},
                              const T4<uint32_t>& out_dims = {1, 6, 7, 16}) {
  auto in = Io("x", kFeatureModelInput, in_dims, type);
  auto out = Io("y", kFeatureModelOutput, out_dims, type);
  if (kind == COMPOSITE) {
    auto composite = std::make_shared<CompositeInst>(name, in, out);
    composite->mode = 1;
    return composite;
  }
  if (kind == PAD_TENSOR) return std::make_shared<PadInst>(name, in, out);
  return MakeTestInst(kind, name, {in}, {out});
}

TEST(CheckModelLegalityTest, FirstGenerationRefusesTheLayersOfInt16MapsItHasNoFormFor) {
  struct Case {
    const char* name;
    int32_t kind;
    const char* layer;  // the refusal's words for the layer
  };
  const Case kCases[] = {
      {"pooling", POOLING, "a pooling"},
      {"ReLU", RELU_X, "a ReLU"},
      {"scaled ReLU", SCALE_RELU, "a scaled ReLU"},
      {"channel shuffle", SHUFFLE, "a channel shuffle"},
      {"pad", PAD_TENSOR, "a pad"},
      {"slice", SLICE_FILL, "a slice"},
      {"reshape", RESHAPE, "a reshape"},
      {"roll", ROLL, "a roll"},
      {"mean", MEAN, "a mean"},
      {"nearest upsampling", COMPOSITE, "a nearest upsampling"},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      auto layer = LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16);
      const std::string want = "unsupported model: Layer \"user_layer\" \\(" + layer->GetTypeName() +
                               "\\): " + c.layer + " of int16 elements is not supported on the first generation";
      EXPECT_EXIT(Check(march, {layer}, 0), ::testing::ExitedWithCode(1), want) << c.name;
    }
    // The second generation has these forms; the check after the lowering lists sees the
    // instructions the passes made, which it does not judge by the layer's rules.
    if (c.kind != PAD_TENSOR && c.kind != SHUFFLE) {
      Check(kMarchV31, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16)}, 0);
      Check(kMarchQ7, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT16)}, 1);
      Check(kMarchQ7, {LayerOf(c.kind, "user_layer", ELEMENT_TYPE_INT8)}, 0);
    }
  }
  // An int16 output of an int8 input is refused as well.
  auto widening = MakeTestInst(POOLING, "pool", {Io("x", kFeatureModelInput, {1, 6, 7, 16})},
                               {Io("y", kFeatureModelOutput, {1, 3, 4, 16}, ELEMENT_TYPE_INT16)});
  EXPECT_EXIT(Check(kMarchQ7, {widening}, 0), ::testing::ExitedWithCode(1),
              "Layer \"pool\" \\(POOLING\\): a pooling of int16 elements is not supported");
  // The 16-bit forms the first generation has pass: an elementwise sum, a rescale, and a composite
  // that is not an upsampling.
  Check(kMarchQ7, {LayerOf(ELEMENTWISE, "add", ELEMENT_TYPE_INT16)}, 0);
  Check(kMarchQ7, {LayerOf(RESCALE, "rescale", ELEMENT_TYPE_INT16)}, 0);
  auto other = LayerOf(COMPOSITE, "composite", ELEMENT_TYPE_INT16);
  std::static_pointer_cast<CompositeInst>(other)->mode = 0;
  Check(kMarchQ7, {other}, 0);
}

std::shared_ptr<Inst> MinMax(const T4<uint32_t>& a_dims, const T4<uint32_t>& b_dims, uint32_t type) {
  auto b = Io("b", kFeatureModelInput, b_dims, type);
  b->attributes->input_index = 1;
  return std::make_shared<MinMaxInst>("max", Tensors{Io("a", kFeatureModelInput, a_dims, type), b},
                                      Tensors{Io("y", kFeatureModelOutput, {1, 6, 7, 16}, type)}, 1);
}

TEST(CheckModelLegalityTest, FirstGenerationMaximumTakesInt8InputsOfTheOutputsShape) {
  struct Case {
    const char* name;
    T4<uint32_t> b_dims;
    uint32_t type;
    const char* refusal;  // null: passes
  };
  const Case kCases[] = {
      {"same shape", {1, 6, 7, 16}, ELEMENT_TYPE_INT8, nullptr},
      {"per channel",
       {1, 1, 1, 16},
       ELEMENT_TYPE_INT8,
       "input \"b\" of shape 1x1x1x16 would be broadcast to the output's 1x6x7x16, but a maximum or minimum on the "
       "first generation takes inputs of the output's shape"},
      {"per pixel", {1, 6, 7, 1}, ELEMENT_TYPE_INT8, "input \"b\" of shape 1x6x7x1 would be broadcast"},
      {"int16",
       {1, 6, 7, 16},
       ELEMENT_TYPE_INT16,
       "a maximum or minimum of int16 inputs is not supported on the first generation"},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      if (c.refusal == nullptr) {
        Check(march, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0);
        continue;
      }
      EXPECT_EXIT(Check(march, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0), ::testing::ExitedWithCode(1),
                  std::string("unsupported model: Layer \"max\" \\(MIN_MAX\\): ") + c.refusal)
          << c.name;
    }
    // The second generation broadcasts, and takes int16 maps.
    Check(kMarchV31, {MinMax({1, 6, 7, 16}, c.b_dims, c.type)}, 0);
  }
}

TEST(CheckModelLegalityTest, DefaultTableReachesTheLegalisationChecks) {
  auto flatten =
      MakeTestInst(QUANTIFLATTEN, "flat", {Io("in", kFeatureModelInput, {1, 4, 4, 4})}, {Io("out", 2, {1, 1, 1, 64})});
  PassFixture f(kMarchV31, {flatten});
  EXPECT_EXIT(pass::CheckModelLegality(*f.pm, 0), ::testing::ExitedWithCode(1),
              "unsupported model: QuantiFlatten operator \"flat\" actually changes shape from 1x4x4x4 to 1x1x1x64");
}

}  // namespace
}  // namespace qxdk::testing
