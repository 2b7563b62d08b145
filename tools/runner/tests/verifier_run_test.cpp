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

// Compiles the sample for `march` (doraq unless told) into `qxm`; what the compiler wrote when it
// failed.
ChildResult CompileSample(const std::string& qxm, const std::string& march = "doraq") {
  return RunMainInChild(
      [](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
      {"qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir", "--march",
       march, "-o", qxm, "--input-layout", "NHWC", "-O3"});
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

// The sample of either generation with one byte of its records changed (outside every checksum):
// the runners' load refuses it before any input is made, whether the input's entry asks for a
// random input of a valid height of 0xFF000020 rows, pads an aligned width or channel count past
// the byte size, or a segment has no function call for a run instance to get past.
TEST(VerifierRun, RecordsThatCannotRunStopAtTheLoad) {
  ScopedTempDir dir;
  WriteTestFile(dir.File("input.bin"), std::string(32 * 32 * 3, '\x11'));
  struct Fault {
    const char* name;
    size_t (*at)(const std::vector<uint8_t>&);
    uint32_t bits;  ///< or-ed into the u32 at `at`; 0 clears it
    std::vector<std::string> inputs;
  };
  const Fault faults[] = {
      {"valid H",
       [](const std::vector<uint8_t>& b) {
         return packed_test::FeatureOffsetIn(b, 0, 0) + offsetof(FeatureInfo, valid_dims) + 4;
       },
       0xFF000000u,
       {"--random-input"}},
      {"aligned W",
       [](const std::vector<uint8_t>& b) {
         return packed_test::FeatureOffsetIn(b, 0, 0) + offsetof(FeatureInfo, aligned_dims) + 8;
       },
       2,
       {"-i", dir.File("input.bin")}},
      {"aligned C",
       [](const std::vector<uint8_t>& b) {
         return packed_test::FeatureOffsetIn(b, 0, 0) + offsetof(FeatureInfo, aligned_dims) + 12;
       },
       0x1000,
       {"-i", dir.File("input.bin")}},
      {"no function call",
       [](const std::vector<uint8_t>& b) {
         return packed_test::SegmentOffsetIn(b, 0, 0) + offsetof(SegmentInfo, funccall_count);
       },
       0,
       {"-i", dir.File("input.bin")}},
  };
  for (const char* march : {"doraq", "velna2"}) {
    const std::string qxm = dir.File(std::string(march) + "/demo_net.qxm");
    ASSERT_EQ(mkdir(dir.File(march).c_str(), 0755), 0);
    const ChildResult compiled = CompileSample(qxm, march);
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    const std::string text = ReadTestFile(qxm);
    const std::vector<uint8_t> good(text.begin(), text.end());
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(march) + " " + fault.name);
      std::vector<uint8_t> bytes = good;
      const size_t at = fault.at(bytes);
      packed_test::Put<uint32_t>(bytes, at, fault.bits ? packed_test::Get<uint32_t>(bytes, at) | fault.bits : 0);
      size_t differing = 0;
      for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != good[i];
      EXPECT_EQ(differing, 1u);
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
}

}  // namespace
}  // namespace qxdk
#endif
