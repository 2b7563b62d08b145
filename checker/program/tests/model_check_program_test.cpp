// qxdk-model-check as a program: start-up and response files, the usage text, the statuses of a
// failed check and of the option refusals, and a model that passes the check going on into the
// compile road.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "checker/program/tests/model_check_test_support.h"
#include "common/startup.h"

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
       "unsupported model: DORAQ not support execute one model on 2 core simultaneously now.\n",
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

}  // namespace
}  // namespace qxdk
