// Tests of the runners' run loop and main over driver doubles, on the host and in the device
// build under the emulator: batches sized by the cores' free capacities, the empty-input runs and
// their stability checks, the run name, and the early return of a batch time-out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/model/tests/qxm_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/run_model.h"
#include "tools/runner/runner_main.h"
#include "tools/runner/tests/loop/driver_doubles.h"

namespace qxdk {
namespace {

// A packed model of the models `names` (one "net" by default), each with one device segment of
// `calls` function calls.
std::string WriteModel(const std::string& directory, uint32_t calls, const std::vector<std::string>& names = {"net"},
                       const std::string& file_name = "net.qxm") {
  testing_qxm::FixtureFile file;
  for (const std::string& name : names) {
    testing_qxm::FixtureModel model = testing_qxm::SimpleModel(name);
    model.segments[0].calls.assign(calls, testing_qxm::FixtureCall{0, 120, false, 0, 0});
    file.models.push_back(model);
  }
  const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(file);
  const std::string path = directory + "/" + file_name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Runs the runner's main on `arguments` (after the program name) in a child, which then prints
// every submission the driver double received and exits with main's status.
ChildResult RunRunner(std::vector<std::string> arguments,
                      const std::vector<std::pair<const char*, const char*>>& environment = {}) {
  return RunInChild(
      [&arguments, &environment] {
        unsetenv("RUN_ON_QEMU");
        for (const char* name : {"QXDK_MODEL_VERIFIER_WAIT_FC_DONE", "QXDK_NO_EXIT_WHEN_WAIT_FC_ERROR",
                                 "QXDK_MODEL_VERIFIER_USE_DRIVER_FC_TIME"}) {
          unsetenv(name);
        }
        for (const auto& [name, value] : environment) setenv(name, value, 1);
        std::vector<char*> argv;
        std::string program = "runner";
        argv.push_back(program.data());
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int status = runnerMain(static_cast<int>(argv.size() - 1), argv.data());
        for (const testing_runner::submittedBatch& batch : testing_runner::submittedBatches()) {
          std::printf("submitted %u records, mask %u, last interrupt %u\n", batch.count, batch.coreMask,
                      batch.interrupts.back());
        }
        std::fflush(stdout);
        std::_Exit(status);
      },
      60);
}

#ifndef QXDK_TEST_HOST_BUILD
// The host's emulated driver reports a free capacity of 1024 on both cores.
TEST(RunLoop, FreeCapacitiesOfFourAndSixSplitTenRecordsIntoFourFourAndTwo) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 10);
  testing_runner::setFreeCapacities(4, 6);
  const ChildResult child = RunRunner({"-f", qxm, "--random-input", "-u", "-o", dir.path()});
  testing_runner::setFreeCapacities(1024, 1024);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The segment does not fit one batch, so each batch goes to the core with more room (core 1),
  // and each batch's last record raises the call's interrupt number (run instance 0, number 1).
  EXPECT_NE(child.output.find("submitted 4 records, mask 2, last interrupt 1\n"
                              "submitted 4 records, mask 2, last interrupt 1\n"
                              "submitted 2 records, mask 2, last interrupt 1\n"),
            std::string::npos)
      << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "submitted "), 3) << child.output;
}

// A core that reports no room (or a negative count) still takes batches of one record, so the
// segment goes through instead of the loop standing still; the core with more room gets them.
TEST(RunLoop, AFreeCapacityBelowOneCountsAsOne) {
  const struct {
    int32_t core0, core1;
    const char* batch;
  } kCases[] = {
      {0, 0, "submitted 1 records, mask 1, last interrupt 1\n"},
      {-3, 5, "submitted 1 records, mask 2, last interrupt 1\n"},
  };
  for (const auto& c : kCases) {
    ScopedTempDir dir;
    const std::string qxm = WriteModel(dir.path(), 10);
    testing_runner::setFreeCapacities(c.core0, c.core1);
    const ChildResult child = RunRunner({"-f", qxm, "--random-input", "-u", "-o", dir.path()});
    testing_runner::setFreeCapacities(1024, 1024);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(CountOccurrences(child.output, c.batch), 10) << c.core0 << "," << c.core1 << "\n" << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "submitted "), 10) << child.output;
  }
}
#endif

TEST(RunLoop, EmptyInputRunsDoubleTheRunsAndSkipTheStabilityCheck) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 2);
  const ChildResult child = RunRunner(
      {"-f", qxm, "--random-input", "-t", "3", "--dev-empty-every-other-input", "-b", "-u", "-o", dir.path()});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "[TIME] Model-run consumed time: "), 6) << child.output;
  for (int run = 0; run < 6; ++run) {
    const std::string pass = "[MODEL 0][RUN " + std::to_string(run) + "] Output stable check PASS\n";
    EXPECT_EQ(CountOccurrences(child.output, pass), run % 2 == 0 ? 1 : 0) << run << "\n" << child.output;
  }
  EXPECT_NE(child.output.find("[MODEL 0][TIME] Average time for each model executions(6runs): "), std::string::npos)
      << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "submitted 2 records"), 6) << child.output;
}

TEST(RunnerMain, TheWaitSwitchesCountOnlyWithTheValueOne) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 2);
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // null: neither line
  };
  const Case cases[] = {
      {"QXDK_MODEL_VERIFIER_WAIT_FC_DONE", "1", "Use wait_fc_done instead of check_fc_done\n"},
      {"QXDK_MODEL_VERIFIER_WAIT_FC_DONE", "yes", nullptr},
      {"QXDK_NO_EXIT_WHEN_WAIT_FC_ERROR", "1", "No exit when wait fc errors\n"},
      {"QXDK_NO_EXIT_WHEN_WAIT_FC_ERROR", "0", nullptr},
  };
  for (const Case& c : cases) {
    const ChildResult child = RunRunner({"-f", qxm, "--random-input", "-u", "-o", dir.path()}, {{c.name, c.value}});
    EXPECT_EQ(child.exit_code, 0) << c.name << "=" << c.value << "\n" << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "Use wait_fc_done instead of check_fc_done\n") +
                  CountOccurrences(child.output, "No exit when wait fc errors\n"),
              c.line != nullptr ? 1 : 0)
        << child.output;
    if (c.line != nullptr) {
      EXPECT_NE(child.output.find(c.line), std::string::npos) << child.output;
    }
  }
}

#ifndef QXDK_TEST_HOST_BUILD
TEST(RunnerMain, DriverTimeNeedsTheVariableOneModelAndTheModelsMarch) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 2);
  // The model is of the second architecture: only its own runner keeps driver time for it.
#ifdef QXDK_TEST_RUNNER_DORAQ
  const bool march_keeps_it = true;
#else
  const bool march_keeps_it = false;
#endif
  struct Case {
    const char* value;  // QXDK_MODEL_VERIFIER_USE_DRIVER_FC_TIME; null: unset
    bool disabled;      // --dev-disable-driver-fc-time
    bool tried;
  };
  const Case cases[] = {{"0", false, true}, {nullptr, false, false}, {"1", true, false}};
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"-f", qxm, "--random-input", "-u", "-o", dir.path()};
    if (c.disabled) arguments.push_back("--dev-disable-driver-fc-time");
    std::vector<std::pair<const char*, const char*>> environment;
    if (c.value != nullptr) environment.emplace_back("QXDK_MODEL_VERIFIER_USE_DRIVER_FC_TIME", c.value);
    const ChildResult child = RunRunner(arguments, environment);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "Try to enable driver fc time\n"), c.tried ? 1 : 0) << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "Time is measured by driver fc time\n"), c.tried && march_keeps_it ? 1 : 0)
        << child.output;
    EXPECT_EQ(CountOccurrences(child.output,
                               "[MODEL 0][TIME] Average funccall CPU overhead for each model "
                               "executions(1runs): 0ms\n"),
              c.tried && march_keeps_it ? 1 : 0)
        << child.output;
  }
}
#endif

TEST(RunnerMain, AnEscapingStandardExceptionEndsWithStatus255) {
  // A packed-model name too short for its ".qxm" test throws from the parser.
  const ChildResult child = RunRunner({"-f", "m", "--random-input"});
  EXPECT_EQ(child.exit_code, 255) << child.output;
  EXPECT_EQ(child.signal, 0) << child.output;
  EXPECT_EQ(child.output.find("submitted"), std::string::npos) << child.output;
}

TEST(RunnerMain, TwoNamedModelsRunAtOnceWithRunInstancesAndInterruptsOfTheirOwn) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 3, {"a", "b"});
  const ChildResult child =
      RunRunner({"-f", qxm, "-n", "a,b", "-c", "1,2", "--random-input", "-u", "-t", "2", "-o", dir.path()});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  for (const char* model : {"[MODEL 0]", "[MODEL 1]"}) {
    EXPECT_EQ(CountOccurrences(child.output, std::string(model) + "[TIME] Model run consumed total time: "), 1)
        << child.output;
  }
  // Two runs of each model on its own core, each run's batch raising its model's interrupt number.
  EXPECT_EQ(CountOccurrences(child.output, "submitted 3 records, mask 1, last interrupt "), 2) << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "submitted 3 records, mask 2, last interrupt "), 2) << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "last interrupt 1\n"), 2) << child.output;
  EXPECT_EQ(CountOccurrences(child.output, "last interrupt 2\n"), 2) << child.output;
}

TEST(RunLoop, TheRunAndRepeatCountsMultiplyTheSubmissions) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 5);
  struct Case {
    const char* times;
    const char* fc_times;
    int submissions;
    int runs;
  };
  for (const Case& c : {Case{"1", "3", 3, 1}, Case{"2", "2", 4, 2}}) {
    const ChildResult child =
        RunRunner({"-f", qxm, "--random-input", "-u", "-t", c.times, "-y", c.fc_times, "-o", dir.path()});
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "submitted 5 records"), c.submissions) << child.output;
    EXPECT_EQ(CountOccurrences(child.output, "[TIME] Model-run consumed time: "), c.runs) << child.output;
  }
}

TEST(RunLoop, TheModelChoiceAndTheInputCountEndTheRunWithTheirStatus) {
  ScopedTempDir dir;
  const std::string one_model = WriteModel(dir.path(), 1);
  const std::string two = WriteModel(dir.path(), 1, {"a", "b"}, "two.qxm");
  std::ofstream(dir.File("x.bin")) << "x";
  std::ofstream(dir.File("y.bin")) << "y";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string expected;
  };
  const Case cases[] = {
      {{"-f", two, "--random-input"}, 1, "ERROR: Must specify model name when more than one model in qxm\n"},
      {{"-f", one_model, "--random-input", "-n", "other"}, 3, "models in your qxm:\nnet\n"},
      {{"-f", one_model, "--random-input", "-n", "other"},
       3,
       "qxm [" + one_model + "] does not contain model [other]!\n"},
      {{"-f", one_model, "-n", "net", "-i", dir.File("x.bin") + "," + dir.File("y.bin")},
       6,
       "Incorrect number of inputs provided for net Expect 1 Actual 2\n"},
      // Only the first-architecture chip's models take camera input.
      {{"-f", one_model, "--random-input", "-v", dir.File("camera.json")},
       1,
       "using camio in model verifier is only supported on velna march, please dump data from camio to feed in model "
       "verifier.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-u", "-o", dir.path()});
    const ChildResult child = RunRunner(arguments);
    EXPECT_EQ(child.exit_code, c.exit_code) << child.output;
    EXPECT_NE(child.output.find(c.expected), std::string::npos) << c.expected << "\n" << child.output;
  }
}

// Runs the double runner program in a process of its own with `environment` (words NAME=value)
// and `arguments`; its standard output and standard error, and its exit status.
std::pair<std::string, int> RunDoubleRunner(const std::string& environment, const std::string& arguments) {
  const std::string command = "env -u RUN_ON_QEMU " + environment + " " + QXDK_TEST_EMULATOR + " " +
                              QXDK_TEST_DOUBLE_RUNNER + " " + arguments + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(RunLoop, TheLogLevelAddsTheProgressLinesAndAtTwoTheBatchLines) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 10);
  const std::string arguments = "-f " + qxm + " --random-input -y 3 -o " + dir.path();
  const char* const progress[] = {
      "\n========= Generating First Batch of Funcalls =========\n",
      "[MODEL 0][RUN 0][TIME] qxrtRiStart consume ",
      "[MODEL 0][RUN 0][INFO] Generate 10 FUNCCALLs.\n",
      // One line after each repeat of the segment.
      "fc 0 ~ 9 run 0 done\n",
      "fc 0 ~ 9 run 1 done\n",
      "fc 0 ~ 9 run 2 done\n",
      "[MODEL 0][RUN 0][TIME] fc consume: ",
      "\n========= Continue Ri =========\n[MODEL 0][RUN 0][TIME] qxrtRiContinue consume: ",
      "\n========= Dump Model Output =========\n",
      "[MODEL 0][RUN 0][TIME] qxrtRiDestroy consume: ",
  };
  const char* const batch_lines[] = {" [MODEL EXECUTE INFO] (LINE ", " in runModel from file=", "Will Run Fc 0 ~ 9\n",
                                     "Instruction Number of Fc 9: ", "This FC Time: "};
  for (const char* level : {"0", "1", "2"}) {
    const auto [output, status] = RunDoubleRunner(std::string("QXRT_LOG_LEVEL=") + level, arguments);
    EXPECT_EQ(status, 0) << output;
    for (const char* line : progress) {
      EXPECT_EQ(output.find(line) != std::string::npos, level[0] != '0') << level << ": " << line << "\n" << output;
    }
    for (const char* line : batch_lines) {
      EXPECT_EQ(output.find(line) != std::string::npos, level[0] == '2') << level << ": " << line << "\n" << output;
    }
    // Each repeat of the segment is submitted again.
    EXPECT_EQ(CountOccurrences(output, "submitted 10 records"), 3) << output;
  }
}

#ifndef QXDK_TEST_HOST_BUILD
TEST(RunnerMain, DeviceRunnersRegisterTheDriverErrorHandlerAndRebootTheCores) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 1);
  const std::string arguments = "-f " + qxm + " --random-input -u -m -o " + dir.path();
  const auto [rebooted, status] = RunDoubleRunner("", arguments);
  EXPECT_EQ(status, 0) << rebooted;
  EXPECT_NE(rebooted.find("Tnx error handler registered\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("Successfully rebooted core 0\nSuccessfully rebooted core 1\n"), std::string::npos)
      << rebooted;
  // A failing clock call is reported; the other calls are still made, and the runner ends.
  const auto [failed, failed_status] = RunDoubleRunner("QXDK_TEST_FAILING_CLOCK_CORE=1", arguments);
  EXPECT_EQ(failed_status, 1) << failed;
  EXPECT_NE(failed.find("Fail to disable clock of core 1\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Fail to enable clock of core 1\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Successfully rebooted"), std::string::npos) << failed;
  EXPECT_NE(failed.find("clock and power calls: 8\n"), std::string::npos) << failed;
}

TEST(RunLoop, UnderRunOnQemuASegmentIsOneBatchAndItsTimeIsPrinted) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 10);
  // Not even a threshold below zero ends the run: RUN_ON_QEMU prints the batch time instead.
  const auto [output, status] =
      RunDoubleRunner("RUN_ON_QEMU=1 QXDK_TEST_FREE_CAPACITIES=4,6",
                      "-f " + qxm + " --random-input -u --dev-fc-timeout-threshold -1 -o " + dir.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("TNX running this fc takes "), std::string::npos) << output;
  EXPECT_NE(output.find("submitted 10 records, mask 4294967295, last interrupt 1\n"), std::string::npos) << output;
}
#endif

TEST(RunLoop, ACheckedRunIsNamedByModelIndexNameAndRun) {
  EXPECT_EQ(runName(0, "net", 3), "0_net_run3");
  EXPECT_EQ(runName(12, "a_b", 0), "12_a_b_run0");
}

// A failed continue reports its status and is the runner's exit status; the run instance and the
// buffers were released first, so main's offload and deep free went through (no abort).
TEST(RunLoop, AFailedContinueEndsTheRunnerWithItsStatusAfterAFullRelease) {
  ScopedTempDir dir;
  testing_qxm::FixtureModel model = testing_qxm::SimpleModel("net");
  model.segments[0].calls.assign(2, testing_qxm::FixtureCall{0, 120, false, 0, 0});
  // A CPU segment of a type the second generation does not run: its continue fails with 57.
  testing_qxm::FixtureSegment cpu;
  cpu.type = 3;
  cpu.stage_group = model.segments[0].stage_group;
  cpu.inputs = {1};
  cpu.outputs = {1};
  model.segments.push_back(cpu);
  testing_qxm::FixtureFile file;
  file.models = {model};
  const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(file);
  const std::string qxm = dir.path() + "/net.qxm";
  std::ofstream(qxm, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const ChildResult child = RunRunner({"-f", qxm, "--random-input", "-u", "-t", "2", "-o", dir.path()});
  EXPECT_EQ(child.exit_code, 57) << child.output;
  EXPECT_EQ(child.signal, 0) << child.output;
  EXPECT_NE(child.output.find("qxrtErrorForDeveloper\nfile="), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("It takes too much time"), std::string::npos) << child.output;
  // The first run ended there: one submission, no second run, no summary.
  EXPECT_EQ(CountOccurrences(child.output, "submitted 2 records"), 1) << child.output;
  EXPECT_EQ(child.output.find("[TIME] Model run consumed total time"), std::string::npos) << child.output;
}

#ifndef QXDK_TEST_HOST_BUILD
TEST(RunLoop, ABatchTimeOutEndsTheRunnerWith57AfterAFullRelease) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 3);
  // Every batch takes longer than a threshold below zero.
  const ChildResult child =
      RunRunner({"-f", qxm, "--random-input", "-u", "--dev-fc-timeout-threshold", "-1", "-o", dir.path()});
  // The packed model was unloaded and the runtime's memory freed: the run instance and the
  // buffers were released before the early return, so main's checks found nothing in use.
  EXPECT_EQ(child.exit_code, 57) << child.output;
  EXPECT_EQ(child.signal, 0) << child.output;
  EXPECT_NE(child.output.find("It takes too much time to wait funccall to be done. Already waited for "),
            std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("[TIME] Model run consumed total time"), std::string::npos) << child.output;
}
#else
TEST(RunLoop, TheHostTwinHasNoBatchTimeOut) {
  ScopedTempDir dir;
  const std::string qxm = WriteModel(dir.path(), 3);
  const ChildResult child =
      RunRunner({"-f", qxm, "--random-input", "-u", "--dev-fc-timeout-threshold", "-1", "-o", dir.path()});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output.find("It takes too much time"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("[MODEL 0][TIME] Model run consumed total time"), std::string::npos) << child.output;
}
#endif

}  // namespace
}  // namespace qxdk
