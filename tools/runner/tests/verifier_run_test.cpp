// The host twin end to end: the sample model compiled for doraq, then run by the runners' main
// over the emulated driver and the simulator, with the empty-input runs and the stability check.
#include <gtest/gtest.h>

// The compiler and the simulator are host programs: the device build has neither.
#ifdef QXDK_TEST_HOST_BUILD
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/runner_main.h"

namespace qxdk {
namespace {

// Runs `body(argc, argv)` on `arguments` in a child that exits with its status.
ChildResult RunMain(const std::function<int(int, char**)>& body, std::vector<std::string> arguments) {
  return RunInChild(
      [&] {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int status = body(static_cast<int>(argv.size() - 1), argv.data());
        std::fflush(stdout);
        std::_Exit(status);
      },
      120);
}

TEST(VerifierRun, TheSampleRunsSixTimesWithTheEmptyInputRunsUnchecked) {
  ScopedTempDir dir;
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled =
      RunMain([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
              {"qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir",
               "--march", "doraq", "-o", qxm, "--input-layout", "NHWC", "-O3"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;

  const ChildResult run = RunMain(runnerMain, {"qxdk-model-verifier", "-f", qxm, "--random-input", "-t", "3",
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

}  // namespace
}  // namespace qxdk
#endif
