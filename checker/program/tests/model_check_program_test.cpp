// qxdk-model-check as a program: start-up and response files, the usage text, the statuses of a
// failed check and of the option refusals, and a model that passes the check going on into the
// compile road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "checker/program/tests/model_check_test_support.h"
#include "common/startup.h"
#include "march/interface/support_rules.h"
#include "qxir/conv_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk {
namespace {

using testing::ModelCheckRun;
using testing::RunProgram;

class ModelCheckProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(QXDK_BINARY_DIR "/checker/program/qxdk-model-check"))
        << "build the qxdk-model-check target first";
  }
  ScopedTempDir dir_;
};

TEST_F(ModelCheckProgramTest, TextsAndResponseFiles) {
  const ModelCheckRun usage = RunProgram(dir_, {});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.err, "");
  EXPECT_EQ(usage.out.rfind("QXDK model checker for neural network models\n", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("\n mxnet/tensorflow required options:\n"), std::string::npos) << usage.out;
  EXPECT_EQ(usage.out.find("optional options:"), std::string::npos) << usage.out;

  const ModelCheckRun version = RunProgram(dir_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, BuildVersionText() + "\n");

  // A response file stands for its arguments; an empty argument beside it is dropped, while
  // without one an empty argument is passed on (and is a positional argument).
  const std::string rsp = dir_.File("help.rsp");
  WriteTestFile(rsp, "-h\nqxir\n");
  const ModelCheckRun from_file = RunProgram(dir_, {"", "@" + rsp});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, RunProgram(dir_, {"-h", "qxir"}).out);
  const ModelCheckRun empty = RunProgram(dir_, {"-f", "qxir", "-m", rsp, "--march", "doraq", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "ERROR: invalid option : \"\"\n");
}

TEST_F(ModelCheckProgramTest, StatusesOfTheCheckAndTheOptions) {
  auto mid = testing::Feature("mid");
  auto out = testing::Feature("out");
  out->is_model_output = true;
  const std::string duplicate = testing::WriteQxir(
      dir_, "duplicate.qxir", {testing::Relu("A", testing::Feature("image"), mid), testing::Relu("A", mid, out)});
  auto zero_scale = testing::Feature("image");
  zero_scale->scale = {0.0f};
  const std::string abnormal =
      testing::WriteQxir(dir_, "abnormal.qxir", {testing::Relu("relu", zero_scale, testing::Feature("out"))});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_err;
    int want_status;
  };
  const Case kCases[] = {
      {"the march-independent stage on velna",
       {"-f", "qxir", "-m", duplicate, "--march", "velna"},
       "Network Architecture Error:\nLayer A is duplicated.\n",
       255},
      {"the scale check on doraq",
       {"-f", "qxir", "-m", abnormal, "--march", "doraq"},
       "Layer relu\n\tinput \"image\" has abnormal quanti param\n\n",
       1},
      {"two cores on doraq",
       {"-f", "qxir", "-m", abnormal, "--march", "doraq", "--core-num", "2"},
       "unsupported model: --core-num 2 is not supported on doraq, which runs a model on one core\n",
       1},
      {"an unknown display name",
       {"--display-limitation", "x"},
       std::string("ERROR: display doc not implemented for march: x. Please refer to ") + QXDK_LIMITATION_DOC_ADDRESS +
           " or contact support team.\n",
       2},
  };
  for (const Case& c : kCases) {
    const ModelCheckRun run = RunProgram(dir_, c.args);
    EXPECT_EQ(run.status, c.want_status) << c.name << '\n' << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.want_err) << c.name;
  }
}

// A model that passes the check goes on into the compile, which writes no packed model, and the
// verdict follows: the compile of both generations now gets through the stages the check runs.
TEST_F(ModelCheckProgramTest, ThePassingSampleGoesOnIntoTheCompile) {
  const std::string sample = QXDK_SOURCE_DIR "/samples/demo_net.qxir";
  for (const char* march : {"doraq", "velna2"}) {
    const ModelCheckRun run = RunProgram(dir_, {"-f", "qxir", "-m", sample, "--march", march});
    EXPECT_EQ(run.out, "This model is supported!\n") << march << '\n' << run.err.substr(0, 500);
    EXPECT_EQ(run.status, 0) << march;
  }
}

// A 1 x 1 convolution of a 6 x 6 map of 17 channels into 20, whose input has one shift for each
// channel: `in_shifts`.
std::string ChannelShiftedConv(const ScopedTempDir& dir, const std::string& name, std::vector<int32_t> in_shifts) {
  using Shape = std::vector<uint32_t>;
  auto in = std::make_shared<qxir::Tensor>("data", Shape{1, 6, 6, 17}, qxir::Tensor::INT8);
  in->shift = std::move(in_shifts);
  auto weight = std::make_shared<qxir::Tensor>("conv_weight", Shape{20, 1, 1, 17}, qxir::Tensor::INT8);
  std::vector<int8_t> weights(20 * 17);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i * 7 % 11) - 5;
  weight->SetData(weights.data(), weights.size());
  weight->shift = {2};
  auto bias = std::make_shared<qxir::Tensor>("conv_bias", Shape{20}, qxir::Tensor::INT32);
  std::vector<int32_t> biases(20);
  for (size_t c = 0; c < biases.size(); ++c) biases[c] = static_cast<int32_t>(c * 37 % 61) - 30;
  bias->SetData(biases.data(), biases.size());
  bias->shift = {8};
  auto out = std::make_shared<qxir::Tensor>("conv_out", Shape{1, 6, 6, 20}, qxir::Tensor::INT8);
  out->shift = {2};
  out->is_model_output = true;
  return testing::WriteQxir(
      dir, name,
      {std::make_shared<qxir::ConvolutionLayer>(
          "conv", std::vector<std::shared_ptr<qxir::Tensor>>{in, weight, bias, nullptr},
          std::vector<std::shared_ptr<qxir::Tensor>>{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0})});
}

// The first generation's convolution adds its input channels at one shift: an input whose shifts
// differ by channel is refused by name, as the compile refuses it, instead of the compile's
// internal error; the second generation's checker refuses it too. A list of equal shifts is one
// shift.
TEST_F(ModelCheckProgramTest, AConvolutionInputWhoseShiftsDifferByChannel) {
  std::vector<int32_t> differing;
  for (int32_t c = 0; c < 17; ++c) differing.push_back(c % 3 + 3);
  const std::string by_channel = ChannelShiftedConv(dir_, "by_channel.qxir", differing);
  const std::string equal = ChannelShiftedConv(dir_, "equal.qxir", std::vector<int32_t>(17, 4));
  const std::string first =
      "unsupported model: Layer \"conv\" (CONV): the input \"data\" has shifts that differ by channel, but the "
      "first generation's convolution takes one input shift\n";
  const std::string second =
      "Layer conv\n\tfin_shift value(data) CHECK failed(Not all the same): fin_shift[0] = 3but fin_shift[1] = 4\n\n";
  for (const char* march : {"velna", "velna2", "doraq", "doraq-e"}) {
    const bool first_generation = std::string(march).rfind("velna", 0) == 0;
    const ModelCheckRun refused = RunProgram(dir_, {"-f", "qxir", "-m", by_channel, "--march", march});
    EXPECT_EQ(refused.status, 1) << march << '\n' << refused.err;
    EXPECT_EQ(refused.out, "") << march;
    EXPECT_EQ(refused.err, first_generation ? first : second) << march;
    const ModelCheckRun passed = RunProgram(dir_, {"-f", "qxir", "-m", equal, "--march", march});
    EXPECT_EQ(passed.out, "This model is supported!\n") << march << '\n' << passed.err.substr(0, 500);
    EXPECT_EQ(passed.status, 0) << march;
  }
}

// A global average over an h x w map of 16 channels of `in_type` into `type`, at the result right shift of
// 9, at which the average multiplier of every map here is above 0 and fits the 7 bits of the first
// generation's pooling.
std::string GlobalAverage(const ScopedTempDir& dir, const std::string& name, uint32_t h, uint32_t w,
                          qxir::Tensor::element_type_t type,
                          qxir::Tensor::element_type_t in_type = qxir::Tensor::INT8) {
  using Shape = std::vector<uint32_t>;
  auto in = std::make_shared<qxir::Tensor>("data", Shape{1, h, w, 16}, in_type);
  in->shift = {4};
  auto out = std::make_shared<qxir::Tensor>("gap_out", Shape{1, 1, 1, 16}, type);
  out->shift = {4};
  out->is_model_output = true;
  auto gap = std::make_shared<qxir::GlobalAvgPoolingLayer>("gap", std::vector<std::shared_ptr<qxir::Tensor>>{in},
                                                           std::vector<std::shared_ptr<qxir::Tensor>>{out});
  return testing::WriteQxir(dir, name, {gap});
}

// The first generation's global averages are refused each by its support rule, whether the model
// check refuses it in its own words or leaves it to the compile: into uint16 or int4 over at most
// 7 x 7 by the check, in the words that rule's further mark holds; above 7 x 7 and into int16 by
// the compile that follows it. An average of int8 values into int16 is refused by the rule of its
// int16 output, one of int16 values by the rule of its input's type (into int16 once "a global
// average pooling of int16 values" alike); qxdk-cc refuses each in the model check's words.
TEST_F(ModelCheckProgramTest, EachGlobalAverageTheFirstGenerationRefusesIsRefusedByItsRule) {
  ASSERT_TRUE(std::filesystem::exists(QXDK_BINARY_DIR "/compiler/qxdk-cc")) << "build the qxdk-cc target first";
  struct Case {
    const char* name;
    uint32_t h, w;
    qxir::Tensor::element_type_t type;
    const char* rule;  // null: the model is supported
    qxir::Tensor::element_type_t in_type = qxir::Tensor::INT8;
    const char* words = nullptr;  // a part of the refusal, where the row names it
  };
  const Case kCases[] = {
      {"7x7 into float32", 7, 7, qxir::Tensor::F32, nullptr},
      {"3x5 into int32", 3, 5, qxir::Tensor::INT32, nullptr},
      {"7x7 into uint16", 7, 7, qxir::Tensor::UINT16, "FirstGenerationGlobalAverageOutputType"},
      {"2x2 into int4", 2, 2, qxir::Tensor::INT4, "FirstGenerationGlobalAverageOutputType"},
      {"7x8 into float32", 7, 8, qxir::Tensor::F32, "FirstGenerationWideGlobalAverageOutput"},
      {"8x7 into int32", 8, 7, qxir::Tensor::INT32, "FirstGenerationInt32GlobalAverageAbove7"},
      {"8x8 into uint16", 8, 8, qxir::Tensor::UINT16, "FirstGenerationWideGlobalAverageOutput"},
      {"7x7 into int16", 7, 7, qxir::Tensor::INT16, "FirstGenerationInt16GlobalAverage", qxir::Tensor::INT8,
       "layer \"gap\": a global average pooling of int8 values into the int16 output \"gap_out\" is not supported"},
      {"9x9 into int16", 9, 9, qxir::Tensor::INT16, "FirstGenerationInt16GlobalAverage"},
      {"7x7 of int16 into int16", 7, 7, qxir::Tensor::INT16, "FirstGenerationGlobalAverageInputType",
       qxir::Tensor::INT16, "a global average pooling of int16 values (input \"data\")"},
      {"3x3 of int16 into int8", 3, 3, qxir::Tensor::INT8, "FirstGenerationGlobalAverageInputType",
       qxir::Tensor::INT16},
  };
  for (const Case& c : kCases) {
    const std::string model =
        GlobalAverage(dir_, std::string("gap") + std::to_string(&c - kCases) + ".qxir", c.h, c.w, c.type, c.in_type);
    for (const char* march : {"velna", "velna2"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + march);
      const ModelCheckRun run = RunProgram(dir_, {"-f", "qxir", "-m", model, "--march", march});
      if (c.rule == nullptr) {
        EXPECT_EQ(run.out, "This model is supported!\n") << run.err.substr(0, 500);
        EXPECT_EQ(run.status, 0);
        continue;
      }
      EXPECT_NE(run.status, 0);
      const SupportRule* rule = RuleOfRefusal(run.err);
      EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), c.rule) << run.err;
      if (c.words != nullptr) {
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
      }
      const ModelCheckRun compiled =
          testing::RunExecutable(dir_, QXDK_BINARY_DIR "/compiler/qxdk-cc",
                                 {"-f", "qxir", "-m", model, "--march", march, "-o", dir_.File("gap.qxm"), "-j", "1"});
      EXPECT_EQ(compiled.status, 1) << compiled.out << compiled.err;
      const SupportRule* compile_rule = RuleOfRefusal(compiled.out + compiled.err);
      EXPECT_EQ(compile_rule == nullptr ? std::string("no rule") : std::string(compile_rule->name), c.rule)
          << compiled.out << compiled.err;
      if (c.words != nullptr) {
        EXPECT_NE((compiled.out + compiled.err).find(c.words), std::string::npos) << compiled.out << compiled.err;
      }
    }
  }
}

// The built qxdk-cc with `args`, its packed model written into `dir`.
ModelCheckRun RunCompiler(const ScopedTempDir& dir, const std::vector<std::string>& args) {
  return testing::RunExecutable(dir, QXDK_BINARY_DIR "/compiler/qxdk-cc", args);
}

// A first-generation channel max of `groups` groups over a 1 x 8 x 8 map of `channels` int8
// channels, keeping the score alone, into a model output: the model check's range of channels is
// its own rule, told from the ungrouped one's in the same words by the kind, where a grouped channel
// max within the range is refused by the legality check after it, and qxdk-cc, which runs the model
// check on the second generation only, refuses one past 64 channels a group by the compile's rule.
TEST_F(ModelCheckProgramTest, AGroupedChannelMaxIsRefusedByTheRuleOfTheCheckThatRefusesIt) {
  ASSERT_TRUE(std::filesystem::exists(QXDK_BINARY_DIR "/compiler/qxdk-cc")) << "build the qxdk-cc target first";
  const auto channel_max = [&](uint32_t channels, int32_t groups) {
    auto in = std::make_shared<qxir::Tensor>("data", std::vector<uint32_t>{1, 8, 8, channels});
    in->shift = {4};
    auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 8, 8, static_cast<uint32_t>(groups)});
    out->shift = {4};
    out->is_model_output = true;
    auto layer = std::make_shared<qxir::ChannelMaxLayer>("cmax", std::vector{in}, std::vector{out});
    layer->keep_score = true;
    layer->keep_index = false;
    layer->group_number = groups;
    return testing::WriteQxir(dir_, "cmax_" + std::to_string(channels) + "_" + std::to_string(groups) + ".qxir",
                              {layer});
  };
  struct Case {
    const char* name;
    uint32_t channels;
    int32_t groups;
    bool by_compiler;  // qxdk-cc, else qxdk-model-check
    const char* rule;
  };
  const Case kCases[] = {
      {"2 groups over 256 channels, checked", 256, 2, false, "FirstGenerationGroupedChannelMaxChannels"},
      {"4 groups over 2 channels, checked", 2, 4, false, "FirstGenerationGroupedChannelMaxChannels"},
      {"2 groups over 128 channels, checked", 128, 2, false, "FirstGenerationGroupedChannelMax"},
      {"2 groups over 256 channels, compiled", 256, 2, true, "GroupChannelMaxChannels"},
      {"2 groups over 128 channels, compiled", 128, 2, true, "FirstGenerationGroupedChannelMax"},
  };
  for (const Case& c : kCases) {
    const std::string model = channel_max(c.channels, c.groups);
    for (const char* march : {"velna", "velna2"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + march);
      const ModelCheckRun run =
          c.by_compiler ? RunCompiler(dir_, {"--framework", "qxir", "--model", model, "--march", march, "-o",
                                             dir_.File("cmax.qxm"), "--input-layout", "NHWC", "-O0", "-j", "1"})
                        : RunProgram(dir_, {"-f", "qxir", "-m", model, "--march", march});
      EXPECT_NE(run.status, 0);
      const std::string text = run.out + run.err;
      const SupportRule* rule = RuleOfRefusal(text, "grouped channel max");
      EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), c.rule) << text;
    }
  }
}

// The element types the first generation holds no tensor of, on layers of several kinds: each
// refused on velna and velna2, by the model check and by qxdk-cc alike, with the rule's message
// naming the layer, the tensor and the type, where the conversion or the layouts stopped in an
// unreachable report. int64 is converted, so a kind that refuses it by a rule of its own (a ReLU's or a
// pooling's types) keeps its message.
TEST_F(ModelCheckProgramTest, FirstGenerationElementTypesAreRefusedByName) {
  ASSERT_TRUE(std::filesystem::exists(QXDK_BINARY_DIR "/compiler/qxdk-cc")) << "build the qxdk-cc target first";
  struct Kind {
    const char* name;
    // The model of one layer "layer" from "data" to "out", `type` given to the tensor the row names.
    std::function<std::vector<std::shared_ptr<qxir::Layer>>(qxir::Tensor::element_type_t)> build;
    const char* tensor;
  };
  const auto typed = [](const std::string& name, qxir::Tensor::element_type_t type, std::vector<uint32_t> shape) {
    auto t = testing::Feature(name);
    t->shape = std::move(shape);
    t->element_type = type;
    t->is_model_output = name == "out";
    return t;
  };
  const Kind kinds[] = {
      {"relu output",
       [&](qxir::Tensor::element_type_t t) {
         return std::vector{testing::Relu("layer", testing::Feature("data"), typed("out", t, {1, 16, 16, 3}))};
       },
       "out"},
      {"relu input",
       [&](qxir::Tensor::element_type_t t) {
         auto out = testing::Feature("out");
         out->is_model_output = true;
         return std::vector{testing::Relu("layer", typed("data", t, {1, 16, 16, 3}), out)};
       },
       "data"},
      {"max pooling output",
       [&](qxir::Tensor::element_type_t t) {
         auto pool = std::make_shared<qxir::MaxPoolingLayer>("layer", std::vector{testing::Feature("data")},
                                                             std::vector{typed("out", t, {1, 8, 8, 3})});
         pool->kernel = {2, 2};
         pool->stride = {2, 2};
         return std::vector<std::shared_ptr<qxir::Layer>>{pool};
       },
       "out"},
      {"nearest upsampling output",
       [&](qxir::Tensor::element_type_t t) {
         auto up = std::make_shared<qxir::NearestUpsample>("layer", std::vector{testing::Feature("data")},
                                                           std::vector{typed("out", t, {1, 32, 32, 3})});
         up->factor = {2, 2};
         return std::vector<std::shared_ptr<qxir::Layer>>{up};
       },
       "out"},
  };
  struct Type {
    qxir::Tensor::element_type_t type;
    const char* name;
  };
  const Type types[] = {{qxir::Tensor::INT64, "int64"}, {qxir::Tensor::UINT64, "uint64"},
                        {qxir::Tensor::F64, "float64"}, {qxir::Tensor::INT1, "int1"},
                        {qxir::Tensor::INT2, "int2"},   {qxir::Tensor::UINT1, "uint1"},
                        {qxir::Tensor::UINT2, "uint2"}};
  for (const Type& type : types) {
    for (const Kind& kind : kinds) {
      const std::string where = std::string(type.name) + " " + kind.name;
      // int64 is converted: the ReLU's and the pooling's own rules refuse its values first.
      const char* own_rule = nullptr;
      if (type.type == qxir::Tensor::INT64 && std::string(kind.name) == "relu input") {
        own_rule = "a ReLU of int64 values is not supported; its input must be int8";
      } else if (type.type == qxir::Tensor::INT64 && std::string(kind.name) == "max pooling output") {
        own_rule =
            "a pooling of int64 values is not supported on the first generation, whose poolings read and write int8 "
            "values only";
      }
      const std::string expected =
          "unsupported model: layer \"layer\": " +
          (own_rule != nullptr ? std::string(own_rule)
                               : "the " + std::string(type.name) + " tensor \"" + kind.tensor +
                                     "\" is not supported on the first generation, which holds no int64, uint64, "
                                     "float64, 1-bit or 2-bit elements") +
          "\n";
      const std::string model = testing::WriteQxir(dir_, "m.qxir", kind.build(type.type));
      for (const char* march : {"velna", "velna2"}) {
        const ModelCheckRun checked = RunProgram(dir_, {"-f", "qxir", "-m", model, "--march", march});
        EXPECT_EQ(checked.status, 1) << where << " on " << march << '\n' << checked.err;
        EXPECT_EQ(checked.err, expected) << where << " on " << march;
        const ModelCheckRun compiled =
            RunCompiler(dir_, {"-f", "qxir", "-m", model, "--march", march, "-j", "1", "-o", dir_.path() + "/m.qxm"});
        EXPECT_EQ(compiled.status, 1) << where << " on " << march << '\n' << compiled.err;
        EXPECT_NE(compiled.err.find(expected), std::string::npos) << where << " on " << march << '\n' << compiled.err;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
