// qxdk-sim's command line up to the run: help and version, the refusals with their texts, the
// checks of the packed model file, and the run set-up a fixture model and its input files give.
#include "tools/sim/simulator_main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/time_record.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_memory.h"
#include "sim/reference_model.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

struct Outcome {
  std::string error;  ///< the user error's text, "" when the set-up went through
  int status = -1;    ///< its status, or the returned status (-1: the run would go on)
  std::string out;
  std::string err;
};

class SimulatorMainTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two inputs of two frames each, the second from the pyramid.
    testing_qxm::FixtureFile fixture;
    testing_qxm::FixtureModel m = testing_qxm::SimpleModel("net");
    m.features[0].dims[0] = 2;
    testing_qxm::FixtureFeature second = m.features[0];
    second.name = "in2";
    second.input_source = 2;
    m.features.push_back(second);
    m.inputs = {0, static_cast<uint32_t>(m.features.size() - 1)};
    fixture.models = {m};
    const std::vector<uint8_t> file = testing_qxm::BuildFixture(fixture);
    WriteTestFile(ModelPath(), std::string(file.begin(), file.end()));
    WriteTestFile(dir_.File("short.qxm"), "#Q7");
    WriteTestFile(dir_.File("plain"), "x");
  }

  // Every set-up, refused or not, unloads the packed model it loaded to read the inputs: the
  // runtime's device memory is then released in full (a model left loaded makes this the
  // busy-model status), and the tests that follow in this process start from none.
  void TearDown() override { EXPECT_EQ(qxrtDeepFreeMemory(), 0); }

  std::string ModelPath() const { return dir_.File("m.qxm"); }
  std::string Dir() const { return dir_.path(); }

  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "qxdk-sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome outcome;
    ScopedUserErrorsAsExceptions errors;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      const std::optional<int> status = PrepareSimulatorRun(static_cast<int>(args.size()), argv.data(), run_);
      outcome.status = status ? *status : -1;
    } catch (const UserError& e) {
      outcome.error = e.text();
      outcome.status = e.status();
    }
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
  }

  // A full command line with `more` after it.
  Outcome RunModel(const std::string& inputs, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-f", ModelPath(), "-o", Dir(), "-n", "net", "-i", inputs};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  ScopedTempDir dir_;
  PreparedSimRun run_;
};

TEST_F(SimulatorMainTest, HelpAndVersion) {
  const Outcome none = Run({});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("QXDK simulator\n"), std::string::npos);
  EXPECT_NE(none.out.find("--yuv-roi-size"), std::string::npos);
  // The hidden group is never listed.
  EXPECT_EQ(none.out.find("--reference"), std::string::npos);
  EXPECT_EQ(none.out.find("--dev-duplicate-fc-times"), std::string::npos);
  EXPECT_EQ(Run({"-h"}).out, none.out);
  EXPECT_EQ(Run({"-h", "-v"}).out, none.out);
  const Outcome version = Run({"-v", "-o", "x"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("version: 3.49.15\n", 0), 0u);
}

TEST_F(SimulatorMainTest, Refusals) {
  const std::string file = dir_.File("plain");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"x", "y", "-o", Dir()}, "ERROR: invalid option : \"x\" \"y\""},
      {{"-o", Dir()}, "ERROR: must specify -f (--qxm)"},
      {{"-f", ModelPath()}, "ERROR: must specify -o (--output)"},
      {{"-f", ModelPath(), "-o", file}, "ERROR: output path does not exist!"},
      {{"-f", ModelPath(), "-o", Dir() + "/none"}, "ERROR: output path does not exist!"},
      {{"-f", ModelPath(), "-o", Dir(), "-i", "a"}, "ERROR: must specify --model-name"},
      {{"-f", ModelPath(), "-o", Dir(), "-n", "net"}, "ERROR: must specify --input-binary"},
      {{"-f", ModelPath(), "-o", Dir(), "--memory", "4096", "-n", "net", "-i", "a,b"},
       "ERROR: Max memory setting is 4095 mega bytes. Can not simulate with 4096 mega bytes memory."},
      {{"-f", ModelPath(), "-o", Dir(), "-n", "net", "-i", "a,b,c"},
       "ERROR: input file number mismatch. simulation will be aborted."},
      {{"-f", ModelPath(), "-o", Dir(), "-n", "net", "-i", "a,b", "--core-id", "4294967297"},
       "ERROR: invaild core id 4294967297, 0 and 1 is vaild"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.error, c.error) << c.args[0];
    EXPECT_EQ(outcome.status, 2) << c.error;
  }
  // Parser errors: an unknown option next to -h (parsing comes first), a value that is no number.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h", "--bogus"}, std::vector<std::string>{"--memory", "abc"}}) {
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 2) << args[1];
    EXPECT_NE(outcome.error.find(args[1] == "abc" ? "abc" : "bogus"), std::string::npos) << outcome.error;
  }
}

// A file whose magic names no march is an internal error; a file of a known march that is cut
// short or fails its checksums ends the run through the runtime status report naming the fault.
TEST_F(SimulatorMainTest, PackedModelFilesThatAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"short.qxm", "plain"}) {
    std::vector<std::string> args = {"qxdk-sim", "-f", dir_.File(name), "-o", Dir(), "-n", "net", "-i", "a,b"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_DEATH(PrepareSimulatorRun(static_cast<int>(args.size()), argv.data(), run_),
                 "internal error: Recognize march from qxm failed\\. qxm file format invalid\\?\nPlease contact QXDK "
                 "team")
        << name;
  }
  const std::string model = ReadTestFile(ModelPath());
  std::string corrupt = model;
  corrupt[testing_qxm::OffsetsOf(std::vector<uint8_t>(model.begin(), model.end()), 0).params] ^= 1;
  WriteTestFile(dir_.File("crc.qxm"), corrupt);
  WriteTestFile(dir_.File("cut.qxm"), model.substr(0, model.size() - 16));
  const struct {
    const char* file;
    const char* status;
  } kCases[] = {{"crc.qxm", "qxrtErrorQXMCRC32VerifyFail\n"}, {"cut.qxm", "qxrtErrorIllegalQXM\n"}};
  for (const auto& c : kCases) {
    const Outcome outcome = RunModel("a,b", {"-f", dir_.File(c.file)});
    EXPECT_EQ(outcome.status, 1) << c.file;
    EXPECT_EQ(outcome.error.rfind(c.status, 0), 0u) << c.file << ": " << outcome.error;
  }
  // A folder opens for reading, and its size would read as 2^63 - 1.
  const Outcome folder = RunModel("a,b", {"-f", Dir()});
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.error, "cannot open (for reading) " + Dir() + ": Is a directory");
}

// The largest memory is taken and sizes device memory, in a fresh process: the first sizing of a
// process is the one that holds.
TEST_F(SimulatorMainTest, LargestMemoryIsAccepted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Outcome outcome = RunModel("a,b", {"--memory", "4095"});
        const bool sized = outcome.error.empty() && outcome.status == -1 &&
                           run_.memory_bytes == uint64_t{4095} * 1048576 &&
                           ProcessTnxMemory().total_size == uint64_t{4095} * 1048576;
        std::exit(sized ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Numbers that do not fit the option's 32-bit field are refused with the parser's message, never
// wrapped into an accepted value (4294971391 would wrap to 4095 megabytes, 4294967297 to 1).
TEST_F(SimulatorMainTest, NumbersPastThirtyTwoBitsAreRefused) {
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--memory", "4294971391"}, std::vector<std::string>{"--memory", "-1"},
        std::vector<std::string>{"--dev-duplicate-fc-times", "4294967297"}}) {
    const Outcome outcome = RunModel("a,b", option);
    EXPECT_EQ(outcome.status, 2) << option[1];
    EXPECT_EQ(outcome.error, "Argument \u2018" + option[1] + "\u2019 failed to parse") << option[1];
  }
}

// A stride without digits and one past 32 bits (a negative text, which the conversion wraps,
// included) end with status 2 through the conversion's error: "invalid argument: " and the
// conversion's name, or the range error's message, which is that name.
TEST_F(SimulatorMainTest, StrideThatIsNoThirtyTwoBitNumber) {
  const struct {
    const char* stride;
    const char* error;
  } cases[] = {{"abc,", "invalid argument: stoul"}, {"4294967296,", "stoul"}, {"-1,", "stoul"}};
  for (const auto& c : cases) {
    const Outcome outcome = RunModel("a.y,b", {"--yuv-size", "4x4,", "--yuv-stride", c.stride});
    EXPECT_EQ(outcome.status, 2) << c.stride;
    EXPECT_EQ(outcome.error, c.error) << c.stride;
  }
}

TEST_F(SimulatorMainTest, ModelFileMismatchText) {
  const Outcome outcome = RunModel("a,b,c");
  EXPECT_EQ(outcome.err,
            "error: model has 2 inputs with valid dim: [2x4x4x8], [2x4x4x8], \n"
            "Please provide 2 input files that containing a batch of data in each or 4 input files that containing "
            "a single frame data in each.\n");
}

TEST_F(SimulatorMainTest, SetUpOfARun) {
  const Outcome outcome = RunModel("x/a.bin,b.y", {"--perf", "--dev-duplicate-fc-times", "2", "--shape", "1x7x7x4x8",
                                                   "--core-id", "0,1", "-n", "net"});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(run_.model_name, "net");
  EXPECT_EQ(run_.core_mask, 3u);
  EXPECT_EQ(run_.record.perf, 1);
  EXPECT_EQ(run_.record.duplicate_fc_times, 2u);
  ASSERT_EQ(run_.record.user_shape_count, 1u);
  EXPECT_EQ(run_.record.user_shapes[0], (ShapeNhwc{1, 7, 7, 32}));
  EXPECT_EQ(run_.record.march, QXRT_MARCH_V31);
  EXPECT_STREQ(run_.record.output_dir, Dir().c_str());
  EXPECT_EQ(run_.record.reference_path, nullptr);
  ASSERT_EQ(run_.inputs.size(), 2u);
  EXPECT_STREQ(run_.inputs[0].path, "x/a.bin");
  EXPECT_EQ(run_.inputs[1].input_index, 1u);
  EXPECT_EQ(run_.inputs[1].input_source, 2u);
  // One file per frame.
  ASSERT_EQ(RunModel("a,b,c,d").error, "");
  EXPECT_EQ(run_.inputs[3].input_index, 1u);
  EXPECT_EQ(run_.inputs[3].batch_index, 1u);
  EXPECT_NE(outcome.err.find("WARNING: specify --model-name multi times, use \"model-name=net\"\n"), std::string::npos);
  EXPECT_NE(outcome.err.find("WARNING: input 1 seems to be a YUV, but --yuv-size is not specified. use model input "
                             "size by default.\n"),
            std::string::npos);
}

TEST_F(SimulatorMainTest, TimeRequest) {
  GetTimeRecordRequest() = {};
  RunModel("a,b", {"--time"});
  EXPECT_TRUE(GetTimeRecordRequest().requested);
  EXPECT_EQ(GetTimeRecordRequest().path, "");
  RunModel("a,b", {"--time=" + dir_.File("t")});
  EXPECT_EQ(GetTimeRecordRequest().path, dir_.File("t"));
  GetTimeRecordRequest() = {};
}

TEST_F(SimulatorMainTest, ReferenceModelOfR) {
  // A model whose graph holds one initializer, the file "x" that no ONNX model is, and none.
  const std::string graph = std::string("\x2a\x05", 2) + std::string("\x42\x03out", 5);
  WriteTestFile(dir_.File("ref.onnx"), std::string("\x3a\x07", 2) + graph);
  const Outcome loaded = RunModel("a,b", {"-r", dir_.File("ref.onnx")});
  ASSERT_EQ(loaded.error, "");
  EXPECT_STREQ(run_.record.reference_path, dir_.File("ref.onnx").c_str());
  ASSERT_NE(run_.record.reference, nullptr);
  EXPECT_EQ(run_.record.reference->InitializerCount(), 1u);
  const Outcome invalid = RunModel("a,b", {"-r", dir_.File("plain")});
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.error, "ERROR: " + dir_.File("plain") + " is not a valid reference model file");
  const Outcome missing = RunModel("a,b", {"-r", dir_.File("none")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.error.rfind("ERROR: cannot open file (for reading): " + dir_.File("none") + " ", 0), 0u);
  const Outcome folder = RunModel("a,b", {"-r", dir_.path()});
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.error, "ERROR: cannot open file (for reading): " + dir_.path() + " Is a directory");
}

// Two cores asked of a one-core model: the run goes on after a warning that ends without a line
// end, so the next message follows it on the same line.
TEST_F(SimulatorMainTest, CoreMaskOfAnotherCoreCountIsIgnoredWithAWarning) {
  const std::string missing = dir_.File("none.bin");
  const std::vector<std::string> words = {
      "qxdk-sim", "-f", ModelPath(), "-o", Dir(), "-n", "net", "-i", missing + "," + missing, "--core-id", "0,1"};
  const ChildResult child = RunInChild([&] {
    std::vector<std::string> args = words;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::exit(SimulatorMain(static_cast<int>(args.size()), argv.data()));
  });
  EXPECT_EQ(child.exit_code, 2) << child.output;
  EXPECT_TRUE(
      std::regex_search(child.output, std::regex(" [0-9]+ [0-9]+ \\[QXRT WARN\\] \\(LINE [0-9]+ in RunFromQxm from "
                                                 "file=[0-9a-f]{40}\\) option '--cord-id' ignored[^\n]")))
      << child.output;
}

TEST_F(SimulatorMainTest, UnknownModelNameEndsThroughTheRuntimeCheck) {
  const Outcome outcome = Run({"-f", ModelPath(), "-o", Dir(), "-n", "other", "-i", "a,b"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error.rfind("qxrtError", 0), 0u) << outcome.error;
}

}  // namespace
}  // namespace qxdk
