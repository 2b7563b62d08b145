// Tests of the runners' batch submission on the host: DSP batches over the emulated DSP with their
// bookkeeping and messages, the wait modes, the submission delay, a refused submission, and the
// loading of a DSP remote-call library.
#include "tools/runner/funccall_batch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "tools/runner/runner_options.h"

namespace qxdk {
namespace {

// A DSP batch of `count` records whose first record names DSP core `core` and carries
// `interrupt`; the task data is empty, so the emulated DSP has nothing to run.
std::vector<qxrt_funccall_t> DspBatch(uint32_t core, uint32_t interrupt, uint32_t count = 1) {
  std::vector<qxrt_funccall_t> records(count);
  records[0].core_index = core;
  records[0].instruction_address = 0xabc0;
  records[0].instruction_length = 0;
  records[0].interrupt_number = interrupt;
  for (uint32_t i = 1; i < count; ++i) records[i].core_index = 0;
  return records;
}

#ifdef QXDK_TEST_HOST_BUILD
// The host's DSP batches run on the emulated DSP, whose first handle is 255.
TEST(SubmitFunccallBatch, DspBatchesRegisterTheirTasksAndCheckModeCollectsThemByInterrupt) {
  const ChildResult child = RunInChild([] {
    // The first record decides: 0xFFFF03 with an accelerator record behind it is a DSP batch too.
    std::vector<qxrt_funccall_t> first = DspBatch(kDspCoreIndex, 7);
    std::vector<qxrt_funccall_t> second = DspBatch(kDspCoreIndexAlternative, 8, 2);
    const int32_t a = submitFunccallBatch(first.data(), 1, 1, 7, nullptr);
    const int32_t b = submitFunccallBatch(second.data(), 2, 2, 8, nullptr);
    std::printf("results %d %d, pending %zu, registered %zu\n", a, b, dspPendingTasks().size(),
                dspTaskInterrupts().size());
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output,
            "set fc using wrapper\n"
            "dsp input/output mem phyaddr = abc0 size = 0\n"
            "register dsp task interrupt map @0xff=7\n"
            "set fc using wrapper\n"
            "dsp input/output mem phyaddr = abc0 size = 0\n"
            "register dsp task interrupt map @0x100=8\n"
            "results 7 8, pending 0, registered 0\n");
}

TEST(SubmitFunccallBatch, WaitDoneModeTakesTheFirstTaskAndKeepsItsRegistration) {
  const ChildResult child = RunInChild([] {
    setWaitDoneMode(true);
    std::vector<qxrt_funccall_t> batch = DspBatch(kDspCoreIndex, 12);
    // The expected interrupt does not matter in this mode: the task's own number comes back.
    const int32_t result = submitFunccallBatch(batch.data(), 1, 3, 99, nullptr);
    std::printf("result %d, pending %zu, registered %zu\n", result, dspPendingTasks().size(),
                dspTaskInterrupts().size());
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("result 12, pending 0, registered 1\n"), std::string::npos) << child.output;
}

TEST(SubmitFunccallBatch, AWaitWithoutATaskOfTheExpectedInterruptIsAWrongResult) {
  struct Case {
    bool no_exit;
    int exit_code;
    const char* tail;
  };
  for (const Case& c : {Case{false, 9, ""}, Case{true, 0, "returned -1\n"}}) {
    const ChildResult child = RunInChild([&c] {
      setNoExitMode(c.no_exit);
      std::vector<qxrt_funccall_t> batch = DspBatch(kDspCoreIndex, 5);
      const int32_t result = submitFunccallBatch(batch.data(), 1, 1, 6, nullptr);
      std::printf("returned %d\n", result);
    });
    EXPECT_EQ(child.exit_code, c.exit_code) << child.output;
    const std::string message = "cnn_core_check_fc_done returns unexpected -1 with core_mask=1. Expect 6\n";
    EXPECT_NE(child.output.find(message + c.tail), std::string::npos) << child.output;
  }
}

#endif

TEST(SubmitFunccallBatch, ARefusedDriverSubmissionEndsWithStatus8) {
  const ChildResult child = RunInChild([] {
    qxrt_funccall_t record{};
    // The driver refuses a batch of no records.
    submitFunccallBatch(&record, 0, 1, 1, nullptr);
  });
  EXPECT_EQ(child.exit_code, 8) << child.output;
  EXPECT_NE(child.output.find("cnn set fc failed. return val = -1\ncnn_core_set_fc fails  Core Mask: 1\n"),
            std::string::npos)
      << child.output;
}

#ifdef QXDK_TEST_HOST_BUILD
TEST(SubmitFunccallBatch, TheDelayOptionPrintsTheBatchTimeOnlyWhenNotZero) {
  for (const uint32_t delay : {0u, 1u}) {
    const ChildResult child = RunInChild([delay] {
      cmdOptions options;
      options.fcSubmitDelayUs = delay;
      std::vector<qxrt_funccall_t> batch = DspBatch(kDspCoreIndex, 3);
      submitFunccallBatch(batch.data(), 1, 1, 3, &options);
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    const size_t at = child.output.find("Funccall time = ");
    if (delay == 0) {
      EXPECT_EQ(at, std::string::npos) << child.output;
    } else {
      ASSERT_NE(at, std::string::npos) << child.output;
      EXPECT_NE(child.output.find(" us, delay time = 1 us\n", at), std::string::npos) << child.output;
    }
  }
}

#endif

#ifndef QXDK_TEST_HOST_BUILD
// Over the driver doubles of the device tests: a batch raises the interrupt of its last record.
TEST(SubmitFunccallBatch, CheckModeRefusesAnotherInterruptAndWaitDoneModeTakesAnyNumber) {
  struct Case {
    bool wait_done;
    bool no_exit;
    int exit_code;
    const char* expected;
  };
  const Case cases[] = {
      {false, false, 9, "cnn_core_check_fc_done returns unexpected -1 with core_mask=2. Expect 4\n"},
      {false, true, 0, "cnn_core_check_fc_done returns unexpected -1 with core_mask=2. Expect 4\nreturned -1\n"},
      // In wait-done mode the queue's next number counts, whatever it is.
      {true, false, 0, "set fc using wrapper\nreturned 3\n"},
  };
  for (const Case& c : cases) {
    const ChildResult child = RunInChild([&c] {
      setWaitDoneMode(c.wait_done);
      setNoExitMode(c.no_exit);
      std::vector<qxrt_funccall_t> records(2);
      records[1].interrupt_number = 3;
      const int32_t result = submitFunccallBatch(records.data(), 2, 2, 4, nullptr);
      std::printf("returned %d\n", result);
    });
    EXPECT_EQ(child.exit_code, c.exit_code) << child.output;
    EXPECT_NE(child.output.find(c.expected), std::string::npos) << child.output;
  }
}
#endif

#ifdef QXDK_TEST_RUNNER_VELNA
TEST(SubmitFunccallBatch, TheFirstArchitectureRunnerHasNoDsp) {
  const ChildResult child = RunInChild([] {
    std::vector<qxrt_funccall_t> batch = DspBatch(kDspCoreIndex, 7);
    submitFunccallBatch(batch.data(), 1, 1, 7, nullptr);
  });
  EXPECT_EQ(child.exit_code, 8) << child.output;
  EXPECT_NE(child.output.find("init dsp rpc apis failed\ncnn_core_set_fc fails  Core Mask: 1\n"), std::string::npos)
      << child.output;
}
#endif

#ifdef QXDK_TEST_RUNNER_DORAQ
TEST(SubmitFunccallBatch, TheSecondArchitectureRunnerSendsDspBatchesThroughTheLoadedLibrary) {
  struct Case {
    const char* library;
    int exit_code;
    const char* expected;
  };
  const Case cases[] = {
      {QXDK_TEST_DSP_LIBRARY, 0, "register dsp task interrupt map @0x5150=7\nreturned 7, pending 0, registered 0\n"},
      // A library without one of the three functions is refused like a missing one.
      {QXDK_TEST_DSP_LIBRARY_WITHOUT_RELEASE, 8, "init dsp rpc apis failed\ncnn_core_set_fc fails  Core Mask: 1\n"},
  };
  for (const Case& c : cases) {
    const ChildResult child = RunInChild([&c] {
      setenv("QXRT_RPC_LIB_PATH", c.library, 1);
      cmdOptions options;
      // The test library's wait returns its time-out: 0 is success.
      options.maxFcTime = 0;
      std::vector<qxrt_funccall_t> batch = DspBatch(kDspCoreIndex, 7);
      const int32_t result = submitFunccallBatch(batch.data(), 1, 1, 7, &options);
      std::printf("returned %d, pending %zu, registered %zu\n", result, dspPendingTasks().size(),
                  dspTaskInterrupts().size());
    });
    EXPECT_EQ(child.exit_code, c.exit_code) << child.output;
    EXPECT_NE(child.output.find(std::string("use libqx_arm_rpc.so in ") + c.library + "\n"), std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find(c.expected), std::string::npos) << child.output;
  }
}
#endif

TEST(LoadDspRpcApi, TakesOnlyAnAbsoluteLibraryPathFromTheEnvironment) {
  struct Case {
    const char* path;  // QXRT_RPC_LIB_PATH; null: unset
    int32_t status;
    const char* opened;
    bool bound;
  };
  const Case cases[] = {
      {QXDK_TEST_DSP_LIBRARY, 0, QXDK_TEST_DSP_LIBRARY, true},
      // A library without qxDSPReleaseTask stays unbound.
      {QXDK_TEST_DSP_LIBRARY_WITHOUT_RELEASE, -1, QXDK_TEST_DSP_LIBRARY_WITHOUT_RELEASE, false},
      // An absolute path that names no library fails at once, without trying another place.
      {"/nonexistent/libqx_arm_rpc.so", -1, "/nonexistent/libqx_arm_rpc.so", false},
      // A relative path, even of a library that exists, is not taken.
      {"libqxdk_test_dsp_rpc.so", -1, kDspRpcLibraryPath, false},
      {nullptr, -1, kDspRpcLibraryPath, false},
  };
  for (const Case& c : cases) {
    const ChildResult child = RunInChild([&c] {
      if (c.path != nullptr) {
        setenv("QXRT_RPC_LIB_PATH", c.path, 1);
      } else {
        unsetenv("QXRT_RPC_LIB_PATH");
      }
      DspRpcApi api;
      const int32_t status = loadDspRpcApi(api);
      std::printf("status %d bound %d\n", status, api.bound() ? 1 : 0);
      if (api.bound()) std::printf("wait gives %d\n", api.qxDSPWaitTaskDone(nullptr, 41));
    });
    const std::string expected_start = std::string("use libqx_arm_rpc.so in ") + c.opened + "\n";
    EXPECT_EQ(child.output.rfind(expected_start, 0), 0u) << child.output;
    EXPECT_NE(child.output.find("status " + std::to_string(c.status) + " bound " + (c.bound ? "1" : "0")),
              std::string::npos)
        << child.output;
    if (c.bound) {
      EXPECT_NE(child.output.find("wait gives 41"), std::string::npos) << child.output;
    }
    if (c.path == nullptr || c.path[0] != '/' || std::string(c.path).find("nonexistent") != std::string::npos) {
      EXPECT_NE(child.output.find("open dsp rpc lib failed! error: "), std::string::npos) << child.output;
    }
  }
}

}  // namespace
}  // namespace qxdk
