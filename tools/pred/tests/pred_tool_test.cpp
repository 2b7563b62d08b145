// qxdk-pred's command line: help and version, the options it needs, qxdk-cc's checks of the model
// options, and a model whose layers the evaluation cannot take.
#include "tools/pred/pred_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

ChildResult Pred(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "qxdk-pred");
  return RunMainInChild(RunPredTool, arguments);
}

TEST(PredTool, HelpAndVersion) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    const ChildResult run = Pred(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Usage:\n  qxdk-pred [OPTION...]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--all-layers"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--input-binary"), std::string::npos) << run.output;
  }
  const ChildResult version = Pred({"-v", "-m", "x"});
  EXPECT_EQ(version.exit_code, 0) << version.output;
  EXPECT_NE(version.output.find("3.49.15"), std::string::npos) << version.output;
}

TEST(PredTool, RefusesWhatItCannotRun) {
  ScopedTempDir dir;
  const std::string model = dir.File("model.qxir");
  auto in = std::make_shared<qxir::Tensor>("in", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 1, 2, 3}, qxir::Tensor::INT8);
  in->shift = {0};
  out->shift = {0};
  out->is_model_output = true;
  // Run-length encoding has no evaluation: it is a storage form of its input, not a value.
  qxir::SaveQxirModelFile(model, {std::make_shared<qxir::RleLayer>("rle", std::vector{in}, std::vector{out})});
  const std::string input = dir.File("in.bin");
  WriteTestFile(input, "abcdef");
  const std::string ref = dir.File("ref.onnx");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // the end of the output
  };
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
       {"-m", model, "-s", "1x1x2x3", "-i", input, "-o", ref},
       "ERROR: must specify '--param'\n"},
      {"a missing model file",
       {"-f", "qxir", "-m", dir.File("none.qxir"), "-i", input, "-o", ref},
       "ERROR: cannot open model file \"" + dir.File("none.qxir") + "\" No such file or directory\n"},
      {"a layer without its evaluation",
       {"-f", "qxir", "-m", model, "-i", input, "-o", ref},
       "ERROR: layer rle (RLE): not evaluated: RLE\n"},
  };
  for (const Case& c : kCases) {
    const ChildResult run = Pred(c.arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    ASSERT_GE(run.output.size(), c.message.size()) << c.name << "\n" << run.output;
    // The required-option messages go on with the group's help.
    const bool help_follows = c.message.find("must specify") != std::string::npos;
    if (help_follows) {
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
    } else {
      EXPECT_EQ(run.output.substr(run.output.size() - c.message.size()), c.message) << c.name << "\n" << run.output;
    }
    struct stat status {};
    EXPECT_NE(::stat(ref.c_str(), &status), 0) << c.name << ": a reference was written";
  }
}

}  // namespace
}  // namespace qxdk
