// qxdk-pred's command line: help and version, the options it needs, qxdk-cc's checks of the model
// options, and a model whose layers the evaluation cannot take.
#include "tools/pred/pred_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "reference/evaluate.h"
#include "sim/reference_model.h"
#include "testsupport/child_process.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/mxnet_symbol_files.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

// Runs the command line tool in child processes and checks exit codes, printed text and the
// reference files it writes. The child keeps the test program alive when the tool exits, and its
// output comes back as one string. Later tests go further along the chain: they write a model and
// its input, let the tool make a reference, then either parse that file or compile the same model
// and have the simulator compare its run with it. A failed step stops its test by an ASSERT, since
// the next step reads the file that step should have left.
ChildResult Pred(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "qxdk-pred");
  return RunMainInChild(RunPredTool, arguments);
}

// An empty command line must answer as -h does, with the usage text and exit code 0.
TEST(PredTool, HelpAndVersion) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    const ChildResult run = Pred(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Usage:\n  qxdk-pred [OPTION...]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--all-layers"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--input-binary"), std::string::npos) << run.output;
  }
  // The command line names a model but no input files, which would otherwise be refused; -v has to
  // be answered before that check.
  const ChildResult version = Pred({"-v", "-m", "x"});
  EXPECT_EQ(version.exit_code, 0) << version.output;
  // The version is a literal here, so it has to change together with the tool's.
  EXPECT_NE(version.output.find("3.49.15"), std::string::npos) << version.output;
}

// Each case must exit with 2, print its message and leave no reference behind. The models are
// built so that a case has just the one reason to be refused that its name gives.
TEST(PredTool, RefusesWhatItCannotRun) {
  ScopedTempDir dir;
  const std::string model = dir.File("model.qxir");
  auto in = std::make_shared<qxir::Tensor>("in", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  // A single entry is one shift for the whole tensor. The other form, one per channel, would take
  // three entries here, as the message expected for `bare` says.
  in->shift = {0};
  out->shift = {0};
  out->is_model_output = true;
  // A layer normalisation (its feature and a constant second input) that scales its result by
  // gamma_, which the reference does not evaluate.
  auto constant = std::make_shared<qxir::Tensor>("constant", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  constant->shift = {0};
  // Six values, one for each element of the 1x1x2x3 shape.
  constant->data.assign(6, 1);
  auto norm = std::make_shared<qxir::LayerNormLayer>("norm", std::vector{in, constant}, std::vector{out});
  // Any value other than 1 brings the refusal; 2 is just one of them.
  norm->gamma_ = {2};
  // A whole record, so that the gamma is what the tool cannot evaluate.
  norm->accu_right_shift = {0};
  norm->output_scale = {1};
  norm->output_right_shift = {0};
  qxir::SaveQxirModelFile(model, {norm});
  // An addition whose first operand leaves out its shift: the reader refuses it as it does for
  // the compiler, naming the layer.
  const std::string unshifted = dir.File("unshifted.qxir");
  auto sum_out = std::make_shared<qxir::Tensor>("sum_out", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  sum_out->shift = {0};
  sum_out->is_model_output = true;
  // Its shift stays unset on purpose. The second operand is `in` from the first model, which has
  // one, so the message can only name `bare`.
  auto bare = std::make_shared<qxir::Tensor>("bare", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  qxir::SaveQxirModelFile(unshifted,
                          {std::make_shared<qxir::ElementwiseAdd>("sum", std::vector{bare, in}, std::vector{sum_out})});
  const std::string input = dir.File("in.bin");
  // Six bytes fit the 1x1x2x3 int8 input, so the file size is not what gets a case refused.
  WriteTestFile(input, "abcdef");
  const std::string ref = dir.File("ref.onnx");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // the end of the output
  };
  // Most cases pass -f qxir because a model without --framework is read as mxnet. The file
  // net.json is never written: the missing --param has to be reported before the model is opened.
  // The unshifted addition has two model inputs, so it gets two files, joined by a comma.
  const Case kCases[] = {
      {"no model", {"-i", input, "-o", ref}, "ERROR: must specify '--model'\n"},
      {"no input files", {"-m", model, "-o", ref}, "ERROR: must specify '--input-binary'\n"},
      {"a stray argument", {"-m", model, "-i", input, "-o", ref, "extra"}, "ERROR: invalid option : \"extra\"\n"},
      {"an unknown framework",
       {"-f", "onnx", "-m", model, "-i", input, "-o", ref},
       "ERROR: unrecognized framework onnx\n"},
      {"a shape for a layer-IR model",
       {"-f", "qxir", "-m", model, "-s", "1x1x2x3", "-i", input, "-o", ref},
       "ERROR: should not specify --shape to compile qxir model.\n"},
      {"an MXNet model without parameters",
       {"-m", dir.File("net.json"), "-s", "1x1x2x3", "-i", input, "-o", ref},
       "ERROR: must specify '--param'\n"},
      {"a layer-IR model without its framework",
       {"-m", model, "-i", input, "-o", ref},
       "ERROR: model file \"" + model +
           "\" is a QXDK IR model, but without --framework the model is read as mxnet: "
           "give -f qxir (--framework qxir)\n"},
      {"a missing model file",
       {"-f", "qxir", "-m", dir.File("none.qxir"), "-i", input, "-o", ref},
       "ERROR: cannot open model file \"" + dir.File("none.qxir") + "\" No such file or directory\n"},
      {"an unknown march",
       {"-f", "qxir", "-m", model, "-i", input, "-o", ref, "--march", "doraq2"},
       "ERROR: march 'doraq2' is not supported\n"},
      {"a layer without its evaluation",
       {"-f", "qxir", "-m", model, "-i", input, "-o", ref},
       "ERROR: layer norm (LayerNorm): gamma_ other than 1 or beta_, gamma_shift_, beta_shift_ other than 0 are not "
       "evaluated: the normalisation the units compute applies neither\n"},
      {"an addition operand without its shift",
       {"-f", "qxir", "-m", unshifted, "-i", input + "," + input, "-o", ref},
       "ERROR: Deserialize qxir file " + unshifted +
           " failed! layer \"sum\" (ElementwiseAdd): input \"bare\" is int8 and has no shift: it takes one shift, "
           "or one per channel (3)\n"},
  };
  for (const Case& c : kCases) {
    const ChildResult run = Pred(c.arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    // Stops before the subtraction below, which is unsigned: output shorter than the message would
    // wrap it to a huge offset and make substr throw.
    ASSERT_GE(run.output.size(), c.message.size()) << c.name << "\n" << run.output;
    // The required-option messages go on with the group's help.
    const bool help_follows = c.message.find("must specify") != std::string::npos;
    if (help_follows) {
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
    } else {
      EXPECT_EQ(run.output.substr(run.output.size() - c.message.size()), c.message) << c.name << "\n" << run.output;
    }
    struct stat status {};
    // A failing stat means the file does not exist. The cases share one path, so a reference
    // written by one of them would also fail those after it.
    EXPECT_NE(::stat(ref.c_str(), &status), 0) << c.name << ": a reference was written";
  }
}

// The directory comes from a macro that the build must define, so the sample is read from the
// source tree.
const std::string kSample = std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir";

// The sample's 32 x 32 x 3 int8 input, pseudo-random bytes.
std::string SampleInput() {
  std::string bytes(32 * 32 * 3, '\0');
  // The fixed seed makes every call return the same bytes, which the test below needs: one call
  // fills the input file, another the tensor given to the library.
  uint32_t state = 7;
  for (char& b : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. The byte is taken from bits 16
    // to 23, as the low bits of such a generator repeat after short periods. From 7 the first
    // state is 3429651764, and its byte is 108.
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Checks the tool against two judges: the reference library, called directly on the same input for
// every layer output, and the simulator, which runs the compiled sample for two marches against
// the default reference.
TEST(PredTool, TheSamplesReferenceHoldsItsLayersValuesAndPassesTheSimulatorsComparison) {
  ScopedTempDir dir;
  const std::string input = dir.File("input.bin");
  WriteTestFile(input, SampleInput());
  // The program itself: '@' files and the timing record are its start-up's.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qxdk-pred";
  const std::string args = dir.File("pred.args");
  // The options are split over two lines, so both blanks and line ends have to separate arguments
  // in an '@' file.
  WriteTestFile(args, "-f qxir -m " + kSample + " -i " + input + "\n--all-layers\n");
  const std::string every = dir.File("every.onnx");
  const std::string times = dir.File("times.txt");
  const ChildResult run = RunInChild([&] {
    // On success execl does not return, and on failure the exit below gives 127, which the
    // assertion after it reports. The strings built in the call live until it ends, and the cast
    // gives the closing null the pointer type that a variadic call needs.
    execl(program.c_str(), "qxdk-pred", ("@" + args).c_str(), "-o", every.c_str(), ("--time=" + times).c_str(),
          static_cast<char*>(nullptr));
    std::exit(127);
  });
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("reference scores 1x1x1x10 int8\n"), std::string::npos) << run.output;
  // The record shows the '@' file's arguments expanded in its place, ahead of -o. The patterns
  // stand for paths, which must not contain blanks.
  EXPECT_TRUE(std::regex_search(ReadTestFile(times), std::regex("qxdk-pred -f qxir -m [^ ]+ -i [^ ]+ --all-layers -o "
                                                                "[^ ]+ --time=[^ ]+\n")))
      << ReadTestFile(times);

  // Every layer output, with the values the reference library gives for the same input.
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  qxir::LoadQxirModelFile(kSample, layers);
  reference::TensorValues inputs;
  // A copy, so that filling in the values leaves the input tensor held by the layers as it was
  // loaded.
  qxir::Tensor data = *reference::ModelInputs(layers).at(0);
  const std::string bytes = SampleInput();
  data.data.assign(bytes.begin(), bytes.end());
  inputs.emplace(data.name, data);
  const reference::Evaluation evaluation = reference::Evaluate(layers, inputs);
  const std::string file = ReadTestFile(every);
  const ReferenceModel model = ReferenceModel::Parse(file.data(), file.size());
  // Equal counts together with the lookup of each name below catch surplus tensors as well as
  // absent ones.
  ASSERT_EQ(model.InitializerCount(), evaluation.order.size());
  for (const std::string& name : evaluation.order) {
    const std::vector<int8_t>& want = evaluation.tensors.at(name).data;
    // The evaluation keeps signed bytes and the parsed reference unsigned ones; the conversion
    // keeps each bit pattern, so this compares the raw bytes.
    EXPECT_EQ(FindReferenceTensor(&model, name).data, std::vector<uint8_t>(want.begin(), want.end())) << name;
  }

  // Only the model output by default; qxdk-sim compares a compiled run with it and passes.
  const std::string outputs = dir.File("outputs.onnx");
  const ChildResult pred = Pred({"-f", "qxir", "-m", kSample, "-i", input, "-o", outputs});
  ASSERT_EQ(pred.exit_code, 0) << pred.output;
  const std::string bytes_written = ReadTestFile(outputs);
  EXPECT_EQ(ReferenceModel::Parse(bytes_written.data(), bytes_written.size()).InitializerCount(), 1u);
  // One reference serves both marches, since the tool was run without --march.
  for (const char* march : {"doraq", "velna2"}) {
    const std::string qxm = dir.File(std::string("demo_net_") + march + ".qxm");
    // The driver returns a structure, while the child runner wants a main function; the lambda
    // hands on its status as the exit code.
    const ChildResult compiled =
        RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                       {"qxdk-cc", "--framework", "qxir", "--model", kSample, "--march", march, "-o", qxm,
                        "--input-layout", "NHWC", "-O3", "-j", "1"});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    const std::string out = dir.File(std::string("out_") + march);
    std::filesystem::create_directories(out);
    // The compile is given no model name, and the simulator is asked for the stem of the .qxm
    // file, so these two strings must change together.
    const ChildResult simulated = RunMainInChild(
        SimulatorMain,
        {"qxdk-sim", "-f", qxm, "-n", std::string("demo_net_") + march, "-o", out, "-i", input, "-r", outputs});
    EXPECT_EQ(simulated.exit_code, 0) << march << "\n" << simulated.output;
    EXPECT_NE(simulated.output.find("success: output 0 is identical to the reference model"), std::string::npos)
        << march << "\n"
        << simulated.output;
  }
}

// An MXNet model: a quantised input of shift 4, a 3 x 3 convolution of 8 filters with its ReLU and
// a 2 x 2 max pooling, on a 1 x 6 x 10 x 3 input.
struct MxnetFiles {
  std::string symbol;
  std::string params;
};
MxnetFiles WriteMxnetConvReluPool() {
  using namespace testing;
  // The numbers in each layer are positions in this list: the convolution reads 2, the quantised
  // data, and 3 to 7, its weight, bias and shifts; the pooling reads 8, the convolution. The pair
  // {9, 0} makes the pooling's first output the model's. A node put in between moves every later
  // number.
  const nlohmann::json symbol = MxnetSymbol(
      {MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer("QuantiInput", "quanti", {0, 1}),
       MxnetVariable("conv_weight"), MxnetVariable("conv_bias"), MxnetVariable("conv_out_shift"),
       MxnetVariable("conv_weight_shift"), MxnetVariable("conv_bias_shift"),
       MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 4, 5, 6, 7},
                  {{"num_filter", "8"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"use_activation", "True"}}),
       MxnetLayer("AlphaPooling", "pool", {8}, {{"kernel", "(2, 2)"}, {"stride", "(2, 2)"}, {"pool_type", "max"}})},
      {{9, 0}});
  std::vector<int8_t> weights(8 * 3 * 3 * 3);
  // The expression is unsigned, so for remainders below 5 it wraps; the cast to int8 brings it
  // back to -5 to -1. The weights thus run through -5 to 5 again and again.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 11 - 5);
  // Records and names are paired by position: the input shift is 4, then come weight and bias,
  // then the output, weight and bias shifts 5, 6 and 7. Shifts carry the prefix aux, weight and
  // bias arg.
  const MxnetParamFile params = BuildMxnetParamFile(
      {Int8Record({1}, {4}), Int8Record({8, 3, 3, 3}, weights), Int32Record({8}, {1, 2, 3, 4, -4, -3, -2, -1}),
       Int8Record({1}, {5}), Int8Record({1}, {6}), Int8Record({1}, {7})},
      {"aux:data_shift", "arg:conv_weight", "arg:conv_bias", "aux:conv_out_shift", "aux:conv_weight_shift",
       "aux:conv_bias_shift"});
  return {WriteMxnetSymbolFile(symbol), WriteMxnetParamFile(params.bytes)};
}

// qxdk-sim takes the quantised input of an MXNet model: int8 values at the input's shift. The
// reference of that file and the reference of float values that quantise to it are one and the
// same, and the simulated run of either generation matches it.
TEST(PredTool, AnMxnetModelsReferenceFromTheSimulatorsFileOrFromFloatValues) {
  ScopedTempDir dir;
  const MxnetFiles model = WriteMxnetConvReluPool();
  // One frame of 6 x 10 x 3 elements, 180 in all: 180 bytes as int8 and 720 as float.
  const size_t count = 6 * 10 * 3;
  // Floats on both sides of zero, between steps of 1/16 and past the int8 range, and the int8
  // values the shift 4 makes of them: floor(x * 16), saturated.
  std::vector<float> floats(count);
  std::string quantised(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    // The remainder becomes an int before 150 is taken off, so that it can go negative. The values
    // span about -8.8 to 8.8, or -141 to 141 in steps of 1/16, which passes the int8 range at both
    // ends.
    floats[i] = static_cast<float>(static_cast<int>(i * 37 % 301) - 150) / 17.0f;
    const float q = std::floor(floats[i] * 16.0f);
    // Clamping comes before the cast, as converting a float outside the target's range is
    // undefined. Element 1 is -113 / 17, or -106.4 steps, and floors to -107, where truncation
    // would give -106; element 8 is 146 / 17, or 137.4 steps, and saturates to 127.
    quantised[i] = static_cast<char>(static_cast<int8_t>(std::fmax(-128.0f, std::fmin(127.0f, q))));
  }
  std::string float_bytes(count * sizeof(float), '\0');
  std::memcpy(float_bytes.data(), floats.data(), float_bytes.size());
  struct Form {
    const char* name;
    std::string bytes;
  };
  // No option tells the tool which form a file has; only the sizes, 180 and 720 bytes, differ.
  const Form kForms[] = {{"int8", quantised}, {"float", float_bytes}};
  std::vector<std::string> references;
  for (const Form& form : kForms) {
    const std::string input = dir.File(std::string("input_") + form.name + ".bin");
    WriteTestFile(input, form.bytes);
    references.push_back(dir.File(std::string("ref_") + form.name + ".onnx"));
    const ChildResult pred =
        Pred({"-m", model.symbol, "-p", model.params, "-s", "1x6x10x3", "-i", input, "-o", references.back()});
    ASSERT_EQ(pred.exit_code, 0) << form.name << "\n" << pred.output;
    // The padded 3 x 3 convolution keeps 6 x 10, the pooling halves it to 3 x 5, and the 8 filters
    // become the channels.
    EXPECT_NE(pred.output.find("reference pool_output 1x3x5x8 int8\n"), std::string::npos) << pred.output;
  }
  // Compares whole files, so names, types and dims have to agree along with the values.
  EXPECT_EQ(ReadTestFile(references[0]), ReadTestFile(references[1]));
  // This is the file the loop above wrote for the int8 form. The simulator gets it for both
  // references, also for the one made from floats.
  const std::string sim_input = dir.File("input_int8.bin");
  for (const char* march : {"doraq", "velna2"}) {
    const std::string name = std::string("mxnet_") + march;
    const std::string qxm = dir.File(name + ".qxm");
    const ChildResult compiled =
        RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                       {"qxdk-cc", "-m", model.symbol, "-p", model.params, "-s", "1x6x10x3", "--march", march, "-o",
                        qxm, "-O0", "-j", "1"});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    const std::string out = dir.File("out_" + name);
    std::filesystem::create_directories(out);
    for (size_t f = 0; f < references.size(); ++f) {
      const ChildResult simulated = RunMainInChild(
          SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", name, "-o", out, "-i", sim_input, "-r", references[f]});
      EXPECT_EQ(simulated.exit_code, 0) << march << " " << kForms[f].name << "\n" << simulated.output;
      EXPECT_NE(simulated.output.find("success: output 0 is identical to the reference model"), std::string::npos)
          << march << " " << kForms[f].name << "\n"
          << simulated.output;
    }
  }
  // A file of neither size names both.
  const std::string short_input = dir.File("short.bin");
  // One byte more than the int8 form, 181, which fits neither 180 nor 720.
  WriteTestFile(short_input, std::string(count + 1, '\1'));
  const ChildResult refused =
      Pred({"-m", model.symbol, "-p", model.params, "-s", "1x6x10x3", "-i", short_input, "-o", dir.File("none.onnx")});
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_NE(refused.output.find("The file size of " + short_input + " is 181, expected values: 180, 720"),
            std::string::npos)
      << refused.output;
}

// A mean no convolution of the march divides exactly takes the march's arithmetic with --march;
// without it, or on a march that computes it exactly, the layer's exact value.
TEST(PredTool, MarchTakesTheArithmeticOfAnApproximateMean) {
  ScopedTempDir dir;
  struct Model {
    const char* name;
    std::vector<uint32_t> shape;
    qxir::Tensor::element_type_t type;
    int32_t axis;
    // With equal elements the exact mean is the element itself, so any other result shows the
    // march's arithmetic.
    int64_t entry;  // every input element
  };
  const Model kModels[] = {{"int8 over 255 channels", {1, 1, 1, 255}, qxir::Tensor::INT8, 3, 127},
                           {"int16 over 56 columns", {1, 1, 56, 1}, qxir::Tensor::INT16, 2, 32767}};
  struct Case {
    size_t model;
    const char* march;  // nullptr: no --march
    // Each model has a run without a march and one on a march that is exact, both expecting the
    // element, and one on a march that falls below it: 126.5 comes out as 126, its fraction
    // dropped.
    int64_t want;
  };
  // 255 x 127 x 64 / 2^14 = 126.5; (56 x 32767 >> 6) x 18724 / 2^14 = 32765.4.
  const Case kCases[] = {{0, nullptr, 127},   {0, "velna", 126},   {0, "doraq", 127},
                         {1, nullptr, 32767}, {1, "doraq", 32765}, {1, "velna", 32767}};
  for (const Case& c : kCases) {
    const Model& m = kModels[c.model];
    const std::string name = std::string(m.name) + " on " + (c.march == nullptr ? "no march" : c.march);
    auto in = std::make_shared<qxir::Tensor>("in", m.shape, m.type);
    std::vector<uint32_t> out_shape = m.shape;
    // The averaged axis stays with extent 1, so both models end in a single output element.
    out_shape[static_cast<size_t>(m.axis)] = 1;
    auto out = std::make_shared<qxir::Tensor>("out", out_shape, m.type);
    in->shift = {0};
    out->shift = {0};
    out->is_model_output = true;
    auto mean = std::make_shared<qxir::MeanLayer>("mean", std::vector{in}, std::vector{out});
    mean->dim = m.axis;
    // The file names are reused by each case; the asserted exit code keeps a reference left by an
    // earlier case from being taken for this one.
    const std::string model = dir.File("mean.qxir");
    qxir::SaveQxirModelFile(model, {mean});
    // Covers just the two types in kModels: anything but int8 counts as two bytes.
    const size_t bytes = m.type == qxir::Tensor::INT8 ? 1 : 2;
    std::string data;
    // The two leading dims are 1 in both models, so the last two give the element count.
    for (size_t k = 0; k < size_t{m.shape[2]} * m.shape[3]; ++k) {
      // Writes the low byte first, so 32767 becomes 0xff 0x7f.
      for (size_t b = 0; b < bytes; ++b) data += static_cast<char>((m.entry >> (8 * b)) & 0xff);
    }
    const std::string input = dir.File("in.bin");
    WriteTestFile(input, data);
    const std::string ref = dir.File("ref.onnx");
    std::vector<std::string> arguments = {"-f", "qxir", "-m", model, "-i", input, "-o", ref};
    if (c.march != nullptr) arguments.insert(arguments.end(), {"--march", c.march});
    const ChildResult run = Pred(arguments);
    ASSERT_EQ(run.exit_code, 0) << name << "\n" << run.output;
    const std::string file = ReadTestFile(ref);
    const ReferenceModel reference = ReferenceModel::Parse(file.data(), file.size());
    const std::vector<uint8_t> got = FindReferenceTensor(&reference, "out").data;
    ASSERT_EQ(got.size(), bytes) << name;
    // Puts the bytes together low byte first and restores the sign by the cast: 0xfd and 0x7f give
    // 32765.
    const int64_t value = bytes == 1 ? static_cast<int8_t>(got[0]) : static_cast<int16_t>(got[0] | got[1] << 8);
    EXPECT_EQ(value, c.want) << name;
  }
}

}  // namespace
}  // namespace qxdk
