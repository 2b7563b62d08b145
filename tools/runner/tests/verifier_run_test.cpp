// The host twin end to end: the sample model compiled for doraq, then run by the runners' main
// over the emulated driver and the simulator, with the empty-input runs and the stability check.
#include <gtest/gtest.h>

// The compiler and the simulator are host programs: the device build has neither.
#ifdef QXDK_TEST_HOST_BUILD
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/runner_main.h"

namespace qxdk {
namespace {

// Compiles the sample for doraq into `qxm`; what the compiler wrote when it failed.
ChildResult CompileSample(const std::string& qxm) {
  return RunMainInChild(
      [](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
      {"qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir", "--march",
       "doraq", "-o", qxm, "--input-layout", "NHWC", "-O3"});
}

TEST(VerifierRun, TheSampleRunsSixTimesWithTheEmptyInputRunsUnchecked) {
  ScopedTempDir dir;
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled = CompileSample(qxm);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;

  const ChildResult run = RunMainInChild(runnerMain, {"qxdk-model-verifier", "-f", qxm, "--random-input", "-t", "3",
                                                      "--dev-empty-every-other-input", "-b", "-o", dir.path()});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("\n========= Model Input Info =========\nModel name: [demo_net]\ninput number: 1\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(CountOccurrences(run.output, "[TIME] Model-run consumed time: "), 6) << run.output;
  for (int r = 0; r < 6; ++r) {
    const std::string pass = "[MODEL 0][RUN " + std::to_string(r) + "] Output stable check PASS\n";
    EXPECT_EQ(CountOccurrences(run.output, pass), r % 2 == 0 ? 1 : 0) << r << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("[MODEL 0][TIME] StdDev of CPU Time for model executions(6runs): "), std::string::npos)
      << run.output;
  // Only the first run's outputs are dumped.
  for (const char* kind : {"int", "float"}) {
    const std::string dump = dir.File(std::string("qxdk_output0_feature_scores_elem_") + kind + ".txt");
    EXPECT_TRUE(std::ifstream(dump).good()) << dump;
  }
}

// The demo's run of the program: two checked runs on random inputs, the first run's outputs
// dumped. A second process makes the same random inputs, so it writes the same bytes.
TEST(VerifierRun, TheDemoRunWritesTheSameOutputsInTwoProcesses) {
  ScopedTempDir dir;
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled = CompileSample(qxm);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
  std::vector<std::string> dumps[2];
  for (int pass = 0; pass < 2; ++pass) {
    const std::string out = dir.File("run" + std::to_string(pass));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const ChildResult run = RunInChild(
        [&] {
          execl(QXDK_TEST_MODEL_VERIFIER, QXDK_TEST_MODEL_VERIFIER, "-f", qxm.c_str(), "--random-input", "-t", "2",
                "-b", "-o", out.c_str(), nullptr);
          _exit(101);
        },
        120);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char* line :
         {"\n========= Model Input Info =========\nModel name: [demo_net]\ninput number: 1\noutput region size ",
          "\n[TIME] Load QXM consume: ", "\n[MODEL 0][RUN 0] Output stable check PASS\n",
          "\n[MODEL 0][RUN 1] Output stable check PASS\n", "\n[MODEL 0][TIME] Model run consumed total time: ",
          "\n[MODEL 0][TIME] Average time for each model executions(2runs): ",
          "\n[MODEL 0][TIME] StdDev of CPU Time for model executions(2runs): "}) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    for (const char* kind : {"int", "float"}) {
      dumps[pass].push_back(ReadTestFile(out + "/qxdk_output0_feature_scores_elem_" + kind + ".txt"));
      EXPECT_FALSE(dumps[pass].back().empty()) << kind;
    }
  }
  EXPECT_EQ(dumps[0], dumps[1]);
}

// The sample with one byte of its input's feature entry changed (outside every checksum): the
// runners' load refuses it before any input is made, the random input of a valid height of
// 0xFF000020 rows and the padding of an aligned width past the byte size alike.
TEST(VerifierRun, AFeatureEntryWhoseSizesDisagreeStopsAtTheLoad) {
  ScopedTempDir dir;
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled = CompileSample(qxm);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
  const std::string text = ReadTestFile(qxm);
  const std::vector<uint8_t> good(text.begin(), text.end());
  WriteTestFile(dir.File("input.bin"), std::string(32 * 32 * 3, '\x11'));
  struct Fault {
    const char* name;
    size_t field;
    uint32_t bits;
    std::vector<std::string> inputs;
  };
  const Fault faults[] = {
      {"valid H", offsetof(FeatureInfo, valid_dims) + 4, 0xFF000000u, {"--random-input"}},
      {"aligned W", offsetof(FeatureInfo, aligned_dims) + 8, 2, {"-i", dir.File("input.bin")}},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::vector<uint8_t> bytes = good;
    const size_t at = packed_test::FeatureOffsetIn(bytes, 0, 0) + fault.field;
    packed_test::Put<uint32_t>(bytes, at, packed_test::Get<uint32_t>(bytes, at) | fault.bits);
    const std::string changed = dir.File("changed.qxm");
    WriteTestFile(changed, std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> args = {"qxdk-model-verifier", "-f", changed, "-n", "demo_net", "-o", dir.path()};
    args.insert(args.end(), fault.inputs.begin(), fault.inputs.end());
    const ChildResult run = RunMainInChild(runnerMain, args);
    EXPECT_EQ(run.signal, SIGABRT) << run.output;
    EXPECT_NE(run.output.find("qxrtErrorIllegalQXM\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Model Input Info"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace qxdk
#endif
