// qxdk-cc as a program: response-file failures end it before the compile driver runs; a whole
// command line ends where the compile road ends today, with or without 4-bit convolutions; an
// MXNet model is read, shaped and bound before the road reaches the reverse conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/mxnet_symbol_files.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

const char kCompiler[] = QXDK_BINARY_DIR "/compiler/qxdk-cc";
// A second-generation compile today goes through to its packed model and ends with status 0.
const char kCompiled[] = "^INFO: launch 1 threads for optimization\n";

class CompilerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kCompiler)) << kCompiler << " is missing: build the qxdk-cc target first";
    std::string pattern = ::testing::TempDir() + "qxdk_cc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // Replaces this (death-test child) process by qxdk-cc with `args`, the program name first; with
  // `merge_output`, its standard output goes to its error stream, which the death test reads.
  [[noreturn]] static void Exec(std::vector<std::string> args, bool merge_output = false) {
    if (merge_output) dup2(2, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kCompiler, argv.data());
    _exit(99);
  }

  std::string dir_;
};

TEST_F(CompilerProgramTest, ResponseFileFailuresEndWithStatus2) {
  const std::string missing = dir_ + "/missing.rsp";
  const std::string outer = Write("outer.rsp", "--march velna @" + missing + "\n");
  const std::string self = Write("self.rsp", "-x @" + dir_ + "/self.rsp");
  const std::string open_error = "^ERROR: cannot open file \\(for reading\\): " + testsupport::RegexEscape(missing) +
                                 " No such file or directory\n$";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the whole error stream
  };
  const Case kCases[] = {
      {"missing file on the command line", {"qxdk-cc", "-a", "@" + missing}, open_error},
      {"missing file named inside another", {"qxdk-cc", "@" + outer}, open_error},
      {"program name naming a missing file", {"@" + missing, "-a"}, open_error},
      {"file naming itself",
       {"qxdk-cc", "@" + self},
       "^ERROR: response files nested too deeply \\(more than 32\\): " + testsupport::RegexEscape(self) + "\n$"},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(Exec(c.args), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CompilerProgramTest, HelpAndVersionTextEndWithStatus0AndNoTiming) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_start;
  };
  const Case kCases[] = {
      {"no argument", {"qxdk-cc"}, "QXDK compiler for neural network models\n"},
      {"help", {"qxdk-cc", "-h", "qxir"}, "QXDK compiler for neural network models\n"},
      {"version", {"qxdk-cc", "-v"}, "version: 3.49.15\n"},
  };
  for (const Case& c : kCases) {
    const std::string out = dir_ + "/stdout.txt";
    EXPECT_EXIT(
        {
          if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(98);
          Exec(c.args);
        },
        ::testing::ExitedWithCode(0), "^$")
        << c.name;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind(c.want_start, 0), 0u) << c.name;
    EXPECT_EQ(text.find("consumed time"), std::string::npos) << c.name;
  }
}

// The command line is read in full and the model goes through the driver to its packed model,
// with the model check or without it.
TEST_F(CompilerProgramTest, AWholeCommandLineCompilesToAPackedModel) {
  auto image = std::make_shared<qxir::Tensor>("image", std::vector<uint32_t>{1, 16, 16, 3});
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 16, 16, 3});
  // A model names its outputs; the view merging at the head of the passes keeps only what they need.
  out->is_model_output = true;
  // A quantised model: the lowering reads the features' shifts.
  image->shift = {4};
  out->shift = {4};
  const std::string model = dir_ + "/net.qxir";
  qxir::SaveQxirModelFile(model, {std::make_shared<qxir::ReluLayer>("relu", std::vector{image}, std::vector{out})});
  const std::string output = dir_ + "/net.qxm";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"the model check passed", {}},
      {"the check skipped", {"--skip-check"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"qxdk-cc", "-f", "qxir", "-m", model, "--march", "doraq", "-o", output, "-j", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EXIT(Exec(args, true), ::testing::ExitedWithCode(0), kCompiled) << c.name;
    EXPECT_TRUE(std::filesystem::exists(output)) << c.name;
    std::filesystem::remove(output);
  }
}

// The model check runs before the compile: a zero quantisation scale ends the run with status 1
// and exactly the check's report; with the quantisation-parameter check off the compile goes on.
TEST_F(CompilerProgramTest, TheModelCheckStopsAnAbnormalScale) {
  auto image = std::make_shared<qxir::Tensor>("image", std::vector<uint32_t>{1, 16, 16, 3});
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 16, 16, 3});
  out->is_model_output = true;
  image->shift = {4};
  out->shift = {4};
  image->scale = {0.0f};
  const std::string model = dir_ + "/zero_scale.qxir";
  qxir::SaveQxirModelFile(model, {std::make_shared<qxir::ReluLayer>("relu", std::vector{image}, std::vector{out})});
  const std::vector<std::string> args = {"qxdk-cc",         "-f", "qxir", "-m", model, "--march", "doraq", "-o",
                                         dir_ + "/out.qxm", "-j", "1"};
  EXPECT_EXIT(Exec(args), ::testing::ExitedWithCode(1),
              "^INFO: launch 1 threads for optimization\nLayer relu\n\tinput \"image\" has abnormal quanti param\n\n$");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.qxm"));
  std::vector<std::string> unchecked = args;
  unchecked.push_back("--skip-check-quanti-param");
  EXPECT_EXIT(Exec(unchecked, true), ::testing::ExitedWithCode(0), kCompiled);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/out.qxm"));
}

// A layer-IR file is outside input: an element-wise layer whose operand leaves out its shift, or
// holds a shift list of another length than its channels, ends qxdk-cc and qxdk-model-check on
// every march with the reader's message naming the layer, before anything is compiled.
// Replaces this (death-test child) process by qxdk-model-check of the layer-IR `model` on `march`.
[[noreturn]] void ExecModelCheck(const char* program, std::string model, std::string march) {
  std::string args[] = {"qxdk-model-check", "-f", "qxir", "-m", std::move(model), "--march", std::move(march)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program, argv.data());
  _exit(99);
}

TEST_F(CompilerProgramTest, AnElementwiseOperandWithoutItsShiftsIsRefusedByName) {
  const char kModelCheck[] = QXDK_BINARY_DIR "/checker/program/qxdk-model-check";
  ASSERT_TRUE(std::filesystem::exists(kModelCheck)) << kModelCheck << " is missing";
  struct Case {
    const char* name;
    std::vector<int32_t> shift;
    const char* message;
  };
  const Case kCases[] = {
      {"no shift",
       {},
       "layer \"sum\" (ElementwiseAdd): input \"a\" is int8 and has no shift: it takes one shift, "
       "or one per channel (5)"},
      {"one shift short", {1, 2, 3, 4}, "layer \"sum\" (ElementwiseAdd): input \"a\" holds 4 shifts for 5 channels"},
  };
  for (const Case& c : kCases) {
    auto a = std::make_shared<qxir::Tensor>("a", std::vector<uint32_t>{1, 7, 9, 5});
    auto b = std::make_shared<qxir::Tensor>("b", std::vector<uint32_t>{1, 7, 9, 5});
    auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 7, 9, 5});
    a->shift = c.shift;
    b->shift = {2};
    out->shift = {1};
    out->is_model_output = true;
    const std::string model = dir_ + "/sum.qxir";
    qxir::SaveQxirModelFile(model,
                            {std::make_shared<qxir::ElementwiseAdd>("sum", std::vector{a, b}, std::vector{out})});
    const std::string want = "^ERROR: Deserialize qxir file " + testsupport::RegexEscape(model) + " failed! " +
                             testsupport::RegexEscape(c.message) + "\n$";
    for (const char* march : {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
      EXPECT_EXIT(Exec({"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", dir_ + "/out.qxm", "-j", "1"}),
                  ::testing::ExitedWithCode(2), want)
          << c.name << ", " << march;
      EXPECT_EXIT(ExecModelCheck(kModelCheck, model, march), ::testing::ExitedWithCode(2), want)
          << c.name << ", " << march << ": qxdk-model-check";
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/out.qxm")) << c.name << ", " << march;
    }
  }
}

// Two convolutions joined by a 4-bit tensor (a model input cannot be 4-bit): before the data
// layouts are chosen the march is asked whether the first may write int4 and the second read it.
// On doraq both may, and the run goes on to the packed model.
TEST_F(CompilerProgramTest, FourBitConvolutionsGetPastTheMarchQueries) {
  using TensorList = std::vector<std::shared_ptr<qxir::Tensor>>;
  const auto feature = [](const std::string& name, qxir::Tensor::element_type_t type, int32_t shift) {
    auto t = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 16, 16, 8}, type);
    t->shift = {shift};
    return t;
  };
  const auto conv = [](const std::string& name, const std::shared_ptr<qxir::Tensor>& in,
                       const std::shared_ptr<qxir::Tensor>& out) {
    auto weight = std::make_shared<qxir::Tensor>(name + "_w", std::vector<uint32_t>{8, 3, 3, 8});
    // Every weight fits four bits, so the second convolution may keep its 4-bit input.
    std::vector<int8_t> values(8 * 3 * 3 * 8);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 15) - 7);
    weight->SetData(values.data(), values.size());
    weight->shift = {4};
    auto bias = std::make_shared<qxir::Tensor>(name + "_b", std::vector<uint32_t>{8}, qxir::Tensor::INT32);
    const std::vector<int32_t> bias_values = {1, 2, 3, 4, -4, -3, -2, -1};
    bias->SetData(bias_values.data(), bias_values.size());
    bias->shift = {6};
    return std::make_shared<qxir::ConvolutionLayer>(name, TensorList{in, weight, bias, nullptr}, TensorList{out},
                                                    qxir::SpatialPair{1, 1}, qxir::SpatialPair{1, 1});
  };
  auto image = feature("image", qxir::Tensor::INT8, 4);
  auto middle = feature("middle", qxir::Tensor::INT4, 2);
  auto out = feature("out", qxir::Tensor::INT8, 3);
  out->is_model_output = true;
  const std::string model = dir_ + "/int4.qxir";
  qxir::SaveQxirModelFile(model, {conv("first", image, middle), conv("second", middle, out)});
  const std::string output = dir_ + "/int4.qxm";
  EXPECT_EXIT(
      Exec({"qxdk-cc", "-f", "qxir", "-m", model, "--march", "doraq", "-o", output, "-j", "1", "--skip-check"}, true),
      ::testing::ExitedWithCode(0), kCompiled);
  EXPECT_TRUE(std::filesystem::exists(output));
}

// A quantised input, a 3x3 convolution of 8 filters and a max pooling, with the arrays its
// shift names and tensors ask for.
nlohmann::json InputConvPoolSymbol(const nlohmann::json& pool_attr = {{"kernel", "(2, 2)"}, {"pool_type", "max"}}) {
  using testing::MxnetLayer;
  using testing::MxnetVariable;
  return testing::MxnetSymbol(
      {MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer("QuantiInput", "quanti", {0, 1}),
       MxnetVariable("conv_weight"), MxnetVariable("conv_bias"), MxnetVariable("conv_out_shift"),
       MxnetVariable("conv_weight_shift"), MxnetVariable("conv_bias_shift"),
       MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 4, 5, 6, 7},
                  {{"num_filter", "8"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"use_activation", "True"}}),
       MxnetLayer("AlphaPooling", "pool", {8}, pool_attr)},
      {{9, 0}});
}

// The arrays of InputConvPoolSymbol except those named in `left_out`, then `extra`; the
// convolution's output shift is `out_shift` (the input's is 4).
std::string InputConvPoolParams(const std::vector<std::string>& left_out = {}, int8_t out_shift = 5,
                                const std::vector<std::pair<std::string, testing::MxnetParamRecord>>& extra = {}) {
  using namespace testing;
  std::vector<int8_t> weights(8 * 3 * 3 * 3);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 11 - 5);
  std::vector<std::pair<std::string, MxnetParamRecord>> all = {
      {"aux:data_shift", Int8Record({1}, {4})},
      {"arg:conv_weight", Int8Record({8, 3, 3, 3}, weights)},
      {"arg:conv_bias", Int32Record({8}, {1, 2, 3, 4, -4, -3, -2, -1})},
      {"aux:conv_out_shift", Int8Record({1}, {out_shift})},
      {"aux:conv_weight_shift", Int8Record({1}, {6})},
      {"aux:conv_bias_shift", Int8Record({1}, {7})},
  };
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<MxnetParamRecord> records;
  std::vector<std::string> names;
  for (const auto& [name, record] : all) {
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    names.push_back(name);
    records.push_back(record);
  }
  return BuildMxnetParamFile(records, names).bytes;
}

TEST_F(CompilerProgramTest, AnMxnetModelBecomesLayersAndIsCheckedBeforeItCompiles) {
  const std::string symbol = Write("net-symbol.json", InputConvPoolSymbol().dump());
  auto run = [&](const std::string& params, const char* march) {
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
    Exec({"qxdk-cc", "-m", symbol, "-p", Write("net.params", params), "-s", "1x8x8x3", "--march", march, "-o",
          dir_ + "/net.qxm"});
  };
  // Reading, shaping, binding and the conversion to layers all pass; the second generation then
  // checks the layers and compiles them to the packed model.
  EXPECT_EXIT(run(InputConvPoolParams(), "doraq"), ::testing::ExitedWithCode(0), "^(INFO: .*\n)*$");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/net.qxm"));
  std::filesystem::remove(dir_ + "/net.qxm");
  // The check sees the pooling: a 1 x 1 average window is refused before anything compiles.
  const std::string refused =
      Write("avg-symbol.json", InputConvPoolSymbol({{"kernel", "(1, 1)"}, {"pool_type", "avg"}}).dump());
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
        Exec({"qxdk-cc", "-m", refused, "-p", Write("net.params", InputConvPoolParams()), "-s", "1x8x8x3", "--march",
              "doraq", "-o", dir_ + "/net.qxm"});
      },
      ::testing::ExitedWithCode(1),
      "^(INFO: .*\n)*Layer pool\n\t\\(kernel.h \\* kernel.w\\) expect range: \\[2, 16384\\], but the value is 1\n\n$");
  EXPECT_EXIT(run(InputConvPoolParams({"arg:conv_weight"}), "velna"), ::testing::ExitedWithCode(2),
              "^(INFO: .*\n)*incompatible MXNet or corrupted json/param: Node \"arg:conv_weight\" not found in the "
              "param file\n$");
  // A shift the binding meets before the weights, cut from the file the same way.
  EXPECT_EXIT(run(InputConvPoolParams({"aux:conv_out_shift"}), "velna"), ::testing::ExitedWithCode(2),
              "^(INFO: .*\n)*incompatible MXNet or corrupted json/param: Node \"aux:conv_out_shift\" not found in "
              "the param file\n$");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/net.qxm"));
  // The first generation compiles the model whole and writes its packed model.
  EXPECT_EXIT(run(InputConvPoolParams(), "velna"), ::testing::ExitedWithCode(0), "^(INFO: .*\n)*$");
  EXPECT_GT(std::filesystem::file_size(dir_ + "/net.qxm"), 0u);
}

// The arrays of FlattenHeadSymbol's fully connected layer: 4 outputs of the 8 pooled channels.
std::vector<std::pair<std::string, testing::MxnetParamRecord>> FullyConnectedParams() {
  using namespace testing;
  std::vector<int8_t> weights(4 * 8);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 7 - 3);
  return {{"arg:fc_weight", Int8Record({4, 1, 1, 8}, weights)},
          {"arg:fc_bias", Int32Record({4}, {1, -2, 3, -4})},
          {"aux:fc_out_shift", Int8Record({1}, {5})},
          {"aux:fc_weight_shift", Int8Record({1}, {6})},
          {"aux:fc_bias_shift", Int8Record({1}, {7})}};
}

// The head of a classifier: the pooled map flattened, with or without a fully connected layer.
nlohmann::json FlattenHeadSymbol(const char* window, bool fully_connected) {
  using testing::MxnetLayer;
  using testing::MxnetVariable;
  nlohmann::json nodes = InputConvPoolSymbol({{"kernel", window}, {"stride", window}, {"pool_type", "max"}})["nodes"];
  nodes.push_back(MxnetLayer("QuantiFlatten", "flatten", {9}));
  if (!fully_connected) return testing::MxnetSymbol(nodes, {{10, 0}});
  for (const char* v : {"fc_weight", "fc_bias", "fc_out_shift", "fc_weight_shift", "fc_bias_shift"}) {
    nodes.push_back(MxnetVariable(v));
  }
  nodes.push_back(
      MxnetLayer("AlphaPlusConvolution", "fc", {10, 11, 12, 13, 14, 15}, {{"num_filter", "4"}, {"kernel", "(1, 1)"}}));
  return testing::MxnetSymbol(nodes, {{16, 0}});
}

// A flattening of 1 x 1 pooled channels keeps the shape and compiles, also when a fully connected
// layer reads it; one of a wider map is refused by name. Never an internal error, on either
// generation and level.
TEST_F(CompilerProgramTest, AnMxnetFlatteningOfThePooledMapCompilesOrIsRefusedByName) {
  struct Case {
    const char* name;
    const char* window;
    bool fully_connected;
    int status;
    const char* want;
  };
  const Case kCases[] = {
      {"pooled channels as the output", "(8, 8)", false, 0, "^(INFO: .*\n)*$"},
      {"pooled channels read by a fully connected layer", "(8, 8)", true, 0, "^(INFO: .*\n)*$"},
      {"a 4 x 4 map", "(2, 2)", false, 1,
       "^(INFO: .*\n)*unsupported model: QuantiFlatten operator \"flatten\" actually changes shape from 1x4x4x8 "
       "to 1x1x1x128\n$"},
  };
  const std::string params = Write("head.params", InputConvPoolParams({}, 5, FullyConnectedParams()));
  for (const Case& c : kCases) {
    const std::string symbol = Write("head-symbol.json", FlattenHeadSymbol(c.window, c.fully_connected).dump());
    for (const char* march : {"velna", "doraq"}) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string where = std::string(c.name) + " " + march + " " + level;
        const std::string packed = dir_ + "/head.qxm";
        std::filesystem::remove(packed);
        EXPECT_EXIT(
            {
              if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
              Exec({"qxdk-cc", "-m", symbol, "-p", params, "-s", "1x8x8x3", "--march", march, level, "-j", "1", "-o",
                    packed});
            },
            ::testing::ExitedWithCode(c.status), c.want)
            << where;
        EXPECT_EQ(std::filesystem::exists(packed), c.status == 0) << where;
      }
    }
  }
}

// An MXNet Concat numbers its "dim" as the layer IR does (1 is H) unless "__predict__" asks for
// NCHW numbering (1 is C). The input (3 channels) and the convolution (8) join along C only.
TEST_F(CompilerProgramTest, AnMxnetConcatAlongDim1JoinsChannelsInNchwNumbering) {
  struct Case {
    const char* name;
    bool nchw;
    int8_t conv_shift;
    int status;
    const char* want;
  };
  const Case kCases[] = {
      {"dim 1 is H", false, 4, 1,
       "^(INFO: .*\n)*unsupported model: Concat layer \"cat\" has different input size, quanti_output is 1x8x8x3, "
       "but conv_output is 1x8x8x8\n$"},
      {"dim 1 is C", true, 4, 0, "^(INFO: .*\n)*$"},
      {"channels of different shifts", true, 5, 2,
       "^(INFO: .*\n)*ERROR: Layer \"cat\" \\(CONCAT_SPLIT\\): input features have different shifts\n$"},
  };
  for (const Case& c : kCases) {
    nlohmann::json attr = {{"dim", "1"}, {"pass_shift", "True"}};
    if (c.nchw) attr["__predict__"] = "True";
    nlohmann::json s = InputConvPoolSymbol();
    s["nodes"].push_back(testing::MxnetLayer("Concat", "cat", {2, 8}, attr));
    s["heads"] = nlohmann::json::array({nlohmann::json::array({10, 0, 0})});
    const std::string symbol = Write("cat-symbol.json", s.dump());
    const std::string params = Write("cat.params", InputConvPoolParams({}, c.conv_shift));
    for (const char* march : {"velna", "doraq"}) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string where = std::string(c.name) + " " + march + " " + level;
        const std::string packed = dir_ + "/cat.qxm";
        std::filesystem::remove(packed);
        EXPECT_EXIT(
            {
              if (freopen("/dev/null", "w", stdout) == nullptr) _exit(98);
              Exec({"qxdk-cc", "-m", symbol, "-p", params, "-s", "1x8x8x3", "--march", march, level, "-j", "1", "-o",
                    packed});
            },
            ::testing::ExitedWithCode(c.status), c.want)
            << where;
        EXPECT_EQ(std::filesystem::exists(packed), c.status == 0) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
