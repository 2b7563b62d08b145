// The leak checks of the simulated device memory: LSAN_OPTIONS as the exit-time check reads it,
// the report, the exit-time decision and the recoverable check, each process case in a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "sim/emulated_driver.h"
#include "sim/leak_options.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks how the simulated device memory reports blocks that are still alive, and how that changes
// the way a process ends. One table feeds option strings straight to ParseLeakOptions. The other
// cases run in a child through RunInChild, because the exit-time check sets the exit status and
// may abort the process. A child sets its environment, allocates and calls std::exit(0); the
// parent then judges the exit code or signal together with the captured output. The check has to
// be enabled before std::exit, and before the allocations if return addresses are to be printed.
TEST(LeakOptionsTest, ReadsEntriesAsTheExitTimeCheckDoes) {
  struct Case {
    const char* name;
    const char* text;
    LeakOptions want;
  };
  // The defaults are exit code 23, no abort, detection on and exit-time check on. The wanted
  // values follow that order, so {23, 0, 0, 1} differs from them in detect_leaks alone.
  const LeakOptions d;
  // A number is read from the front of the value: "3:detect_leaks=0" gives 3 and "+9x" gives 9. A
  // value that starts with no digits, such as "abc" or "truex", or that falls outside the signed
  // 32-bit range leaves the default in place.
  const Case kCases[] = {
      {"unset", nullptr, d},
      {"empty", "", d},
      {"exit status 0", "exitcode=0", {0, 0, 1, 1}},
      {"abort with a later exit status", "abort_on_error=TRUE exitcode=5", {5, 1, 1, 1}},
      {"false is 0", "detect_leaks=false", {23, 0, 0, 1}},
      {"no digits are skipped, the later entry counts", "exitcode=abc exitcode=7", {7, 0, 1, 1}},
      {"out of 32 bits keeps the default", "exitcode=99999999999", d},
      {"colons do not separate", "exitcode=3:detect_leaks=0", {3, 0, 1, 1}},
      {"many spaces, leading white space and a sign", "  leak_check_at_exit=\t-0  exitcode=+9x ", {9, 0, 1, 0}},
      {"the largest and smallest values",
       "exitcode=2147483647 abort_on_error=-2147483648",
       {2147483647, INT32_MIN, 1, 1}},
      {"one past them", "exitcode=2147483648 abort_on_error=-2147483649", d},
      {"an unknown name, no name, no \"=\", an empty value", "verbosity=1 =4 exitcode detect_leaks=", d},
      {"names are case-sensitive", "EXITCODE=4", d},
      {"true and false only as the whole value", "detect_leaks=truex exitcode=False", {0, 0, 1, 1}},
  };
  for (const auto& c : kCases) {
    const LeakOptions got = ParseLeakOptions(c.text);
    EXPECT_EQ(got.exitcode, c.want.exitcode) << c.name;
    EXPECT_EQ(got.abort_on_error, c.want.abort_on_error) << c.name;
    EXPECT_EQ(got.detect_leaks, c.want.detect_leaks) << c.name;
    EXPECT_EQ(got.leak_check_at_exit, c.want.leak_check_at_exit) << c.name;
  }
}

// A child that turns the leak check on, leaves `blocks` 100-byte blocks alive and exits with 0.
ChildResult LeakingChild(const char* lsan_options, int blocks, bool enable = true) {
  return RunInChild([=] {
    // Null has to clear the variable, since options inherited from the test's own environment
    // would replace the defaults.
    if (lsan_options == nullptr) {
      unsetenv("LSAN_OPTIONS");
    } else {
      setenv("LSAN_OPTIONS", lsan_options, 1);
    }
    qxrtSimMemoryInit(65536);
    // Enabled before the loop, because blocks allocated while the check is off carry no return
    // addresses in the report.
    if (enable) tnx_internal_enable_lsan();
    // The returned addresses are dropped, so nothing frees these blocks before the exit.
    for (int i = 0; i < blocks; ++i) tnx_mem_alloc(100, 0);
    std::printf("running\n");
    // std::exit runs the exit handlers and flushes stdio, which _Exit would skip. The status
    // passed is 0, so a 23 seen by the parent comes from the leak check.
    std::exit(0);
  });
}

// The report and the exit status are separate outcomes: exitcode=0 still prints the report but
// ends with 0, while detect_leaks=false and leak_check_at_exit=0 suppress both.
TEST(LeakCheckTest, ExitTimeDecision) {
  struct Case {
    const char* name;
    const char* options;
    int blocks;
    bool reported;
    int exit_code;  // -1: the process aborts
  };
  const Case kCases[] = {
      {"one live block", nullptr, 1, true, 23},
      {"no live block", nullptr, 0, false, 0},
      {"exit status 0", "exitcode=0", 1, true, 0},
      {"abort", "abort_on_error=TRUE exitcode=5", 1, true, -1},
      {"detection off", "detect_leaks=false", 1, false, 0},
      {"no exit-time check", "leak_check_at_exit=0", 1, false, 0},
      {"the later exit status", "exitcode=abc exitcode=7", 1, true, 7},
      {"an exit status out of range", "exitcode=99999999999", 1, true, 23},
      {"colons inside one entry", "exitcode=3:detect_leaks=0", 1, true, 3},
  };
  for (const auto& c : kCases) {
    const ChildResult child = LeakingChild(c.options, c.blocks);
    // With abort_on_error the child dies from SIGABRT, so the exitcode=5 given beside it never
    // shows and the signal is compared instead.
    if (c.exit_code < 0) {
      EXPECT_EQ(child.signal, SIGABRT) << c.name << "\n" << child.output;
    } else {
      EXPECT_EQ(child.exit_code, c.exit_code) << c.name << "\n" << child.output;
    }
    EXPECT_THAT(child.output, HasSubstr("running\n")) << c.name;
    if (c.reported) {
      EXPECT_THAT(child.output, HasSubstr("TNX Memory Leak detected\n")) << c.name;
      // A 100-byte block leaves 4096 - 100 = 3996 reserved bytes after it. The back-reference
      // requires cpu_addr to equal tnx_addr, whatever the address is in this run.
      EXPECT_TRUE(std::regex_search(child.output, std::regex("TNX Memory Infos:\nIon base cpu addr: [0-9a-f]+\n"
                                                             "ion_addr: 0 tnx_addr: ([0-9a-f]+) cpu_addr: \\1 id: 0 "
                                                             "reserved_before: 0 alloc_before: 0 alloc_after: 100 "
                                                             "reserved_after: 3996 label: \n")))
          << c.name << "\n"
          << child.output;
      // The return addresses of the allocation follow on the error stream.
      EXPECT_TRUE(std::regex_search(child.output, std::regex("\n0x[0-9a-f]+\n\n"))) << c.name;
    } else {
      // "TNX Memory" begins both the leak line and the "Infos" heading, so one search rules out
      // either.
      EXPECT_THAT(child.output, Not(HasSubstr("TNX Memory"))) << c.name;
    }
  }
}

TEST(LeakCheckTest, OffUnlessEnabled) {
  const ChildResult off = LeakingChild(nullptr, 1, false);
  EXPECT_EQ(off.exit_code, 0) << off.output;
  // Compared whole, so a stray warning or report would fail the test too.
  EXPECT_EQ(off.output, "running\n");

  const ChildResult disabled = RunInChild([] {
    setenv("QXDK_DISABLE_TNX_LSAN", "1", 1);
    tnx_internal_enable_lsan();
    // The second call adds no second warning: the expected output holds one line for both.
    tnx_internal_enable_lsan();
    std::printf("enabled %d\n", tnx_internal_is_lsan_enabled());
    tnx_mem_alloc(100, 0);
    std::exit(0);
  });
  EXPECT_EQ(disabled.exit_code, 0) << disabled.output;
  EXPECT_EQ(disabled.output,
            "WARNING: Will not enable tnx lsan because QXDK_DISABLE_TNX_LSAN is set to 1\nenabled 0\n");

  const ChildResult switched_off = RunInChild([] {
    tnx_internal_enable_lsan();
    std::printf("enabled %d\n", tnx_internal_is_lsan_enabled());
    // Switched off before the allocation; the block stays alive until the exit, yet the status
    // remains 0.
    tnx_internal_disable_lsan();
    std::printf("enabled %d\n", tnx_internal_is_lsan_enabled());
    tnx_mem_alloc(100, 0);
    std::exit(0);
  });
  EXPECT_EQ(switched_off.exit_code, 0) << switched_off.output;
  EXPECT_EQ(switched_off.output, "enabled 1\nenabled 0\n");
}

TEST(LeakCheckTest, RecoverableCheckReportsAndContinues) {
  const ChildResult child = RunInChild([] {
    unsetenv("LSAN_OPTIONS");
    qxrtSimMemoryInit(65536);
    // The exit-time check is not enabled until later in this child, so the recoverable check has
    // to work without it. With nothing allocated it returns 0.
    std::printf("empty %d\n", tnx_internal_do_recoverable_leak_check());
    const uint64_t a = tnx_cpumem_alloc(10, 1);
    tnx_mem_alloc(5000, 0);
    // Two blocks are alive and the result is still 1: it says that there are leaks, not how many.
    std::printf("live %d\n", tnx_internal_do_recoverable_leak_check());
    tnx_cpumem_free(a);
    std::fflush(stdout);
    // Enabling after the allocations is enough for the exit-time decision: the surviving 5000-byte
    // block turns the 0 below into 23.
    tnx_internal_enable_lsan();
    std::exit(0);
  });
  EXPECT_EQ(child.exit_code, 23) << child.output;
  EXPECT_THAT(child.output, HasSubstr("empty 0\n"));
  EXPECT_THAT(child.output,
              HasSubstr(" id: 0 reserved_before: 0 alloc_before: 0 alloc_after: 10 reserved_after: 4086"));
  EXPECT_THAT(child.output, HasSubstr("live 1\n"));
  // Both blocks now and the remaining one at exit; blocks made before the check was on carry no
  // return addresses.
  EXPECT_EQ(CountOccurrences(child.output, "TNX Memory Leak detected\n"), 2) << child.output;
  // Id 1 is the 5000-byte block, present in both reports. Id 0 was freed between them, so it
  // appears once.
  EXPECT_EQ(CountOccurrences(child.output, " id: 1 reserved_before: 0 alloc_before: 0 alloc_after: 5000"), 2);
  EXPECT_EQ(CountOccurrences(child.output, " id: 0 "), 1);
  EXPECT_EQ(CountOccurrences(child.output, "\n0x"), 0) << child.output;
}

}  // namespace
}  // namespace qxdk
