// The start-up defaults of the runtime's hooks and records, and the timing threshold read from
// the environment (checked in a fresh process, since the start-up steps run before main).
#include "runtime/base/global_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/base/tnx_driver.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// A file that cannot be opened reads as an empty string, so a caller that expects some text to be
// absent must check separately that the file exists.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ChildOutput {
  std::string out;
  std::string err;
};

// Runs the start-up report helper in a fresh process with `environment` prepended to its command
// line (shell assignments) and returns what it wrote.
ChildOutput RunStartupChild(const std::string& environment, const std::string& dir) {
  const std::string helper = QXDK_TEST_HELPER_DIR "/runtime_base_startup_report";
  const std::string out = dir + "/child.out";
  const std::string err = dir + "/child.err";
  // env removes the three variables before it applies the given assignments, so values inherited
  // from the calling shell cannot disturb a case such as "unset". The paths stand in single quotes
  // and must not contain one.
  const std::string command = "env -u QXRT_TIME_US_TNX_MEM -u QXRT_STDERR -u QXRT_STDOUT " + environment + " '" +
                              helper + "' >'" + out + "' 2>'" + err + "'";
  // A nonzero result is reported but does not stop the function, so the caller still gets the
  // output that helps to explain it.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {ReadWholeFile(out), ReadWholeFile(err)};
}

std::string MakeTempDir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal. The caller removes the directory.
  char dir[] = "/tmp/qxrt_startup_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

// Nothing is set up here: the values must be in place when main starts. Tests in this process that
// change the configuration or the hooks therefore have to put them back.
TEST(GlobalConfigTest, StartupDefaultsBeforeMain) {
  const qxrt_global_config_t& config = g_qxrt_global_config;
  EXPECT_EQ(config.march, 0x3F3F3Fu);
  EXPECT_EQ(config.device_alloc, &tnx_mem_alloc);
  EXPECT_EQ(config.cached_alloc, &tnx_cpumem_alloc);
  EXPECT_EQ(config.device_free, &tnx_mem_free);
  EXPECT_EQ(config.cached_free, &tnx_cpumem_free);
  EXPECT_EQ(config.memcpy_hook, &tnx_memcpy);
  EXPECT_EQ(config.use_memory_pool, 1);
  EXPECT_EQ(config.pool_age_limit, 64u);

  const qxrt_memory_hook_t& hook = g_qxrt_memory_hook;
  EXPECT_EQ(hook.malloc_hook, &std::malloc);
  EXPECT_EQ(hook.free_hook, &std::free);
  EXPECT_EQ(hook.calloc_hook, &std::calloc);
  EXPECT_EQ(hook.realloc_hook, &std::realloc);

  for (const QxrtMemoryPoolRecord& pool : g_qxrt_memory_pools) {
    // Each pool must be marked initialised and have both lists empty, where a top index of -1
    // means no entry.
    EXPECT_EQ(pool.initialised, 1);
    EXPECT_EQ(pool.in_use_top, -1);
    EXPECT_EQ(pool.free_top, -1);
  }
  EXPECT_EQ(g_qxrt_heap_records.records.element_size, 32u);
  EXPECT_EQ(g_qxrt_heap_records.records.count, 0u);
  EXPECT_EQ(g_qxrt_heap_records.records.capacity, 0u);
  EXPECT_EQ(g_qxrt_heap_records.records.data, nullptr);
  // The lock made at start-up is usable.
  EXPECT_EQ(pthread_rwlock_wrlock(&g_qxrt_heap_records.lock), 0);
  EXPECT_EQ(pthread_rwlock_unlock(&g_qxrt_heap_records.lock), 0);
}

// Its address is compared and the function is not called in these tests, so the returned number
// has no meaning.
uint64_t FakeAlloc(uint32_t, int32_t) { return 0x1000; }

// InitGlobalConfigMemoryApiFromNullptr fills the null hooks and leaves the others alone. One hook
// is set and two are cleared, so both sides of that rule are checked in a single call.
TEST(GlobalConfigTest, HooksSetBeforehandAreKept) {
  const qxrt_global_config_t saved = g_qxrt_global_config;
  g_qxrt_global_config.device_alloc = FakeAlloc;
  g_qxrt_global_config.cached_alloc = nullptr;
  g_qxrt_global_config.memcpy_hook = nullptr;
  InitGlobalConfigMemoryApiFromNullptr();
  EXPECT_EQ(g_qxrt_global_config.device_alloc, &FakeAlloc);
  EXPECT_EQ(g_qxrt_global_config.cached_alloc, &tnx_cpumem_alloc);
  EXPECT_EQ(g_qxrt_global_config.memcpy_hook, &tnx_memcpy);
  // The whole record is put back, as other tests in this process compare it with the start-up
  // defaults.
  g_qxrt_global_config = saved;
}

TEST(GlobalConfigTest, TimingThresholdFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string environment;
    const char* want_out;
    bool want_error_line;
  };
  // The prefix chooses the base: 0x10 is 16 and 010 is 8. A minus sign is refused instead of
  // wrapping to a huge unsigned value, and twenty nines exceed the 64-bit maximum of
  // 18446744073709551615. Both refusals leave the threshold at 0.
  const Case kCases[] = {
      {"unset", "", "threshold=0\n", false},
      {"hexadecimal", "QXRT_TIME_US_TNX_MEM=0x10", "threshold=16\n", false},
      {"octal", "QXRT_TIME_US_TNX_MEM=010", "threshold=8\n", false},
      {"negative", "QXRT_TIME_US_TNX_MEM=-5", "threshold=0\n", true},
      {"beyond 64 bits", "QXRT_TIME_US_TNX_MEM=99999999999999999999", "threshold=0\n", true},
  };
  // One directory serves the whole table, because each run truncates child.out and child.err
  // before writing.
  const std::string dir = MakeTempDir();
  for (const auto& c : kCases) {
    const ChildOutput child = RunStartupChild(c.environment, dir);
    // The level-1 timing notice never shows at the compiler's log level 0.
    EXPECT_NE(child.out.find(c.want_out), std::string::npos) << c.name << ": " << child.out;
    EXPECT_EQ(child.out.find("Will hook"), std::string::npos) << c.name;
    const size_t at = child.err.find("Invalid value to QXRT_TIME_US_TNX_MEM\n");
    // Checked in both directions: the line must appear for the refused values and must be absent
    // for the accepted ones. The newline in the searched text means that nothing follows the
    // variable's name.
    EXPECT_EQ(at != std::string::npos, c.want_error_line) << c.name << ": " << child.err;
    if (at != std::string::npos) {
      EXPECT_NE(child.err.find("pid="), std::string::npos) << c.name;
      EXPECT_NE(child.err.find("in InitGlobalConfigMemoryApiFromNullptr from file="), std::string::npos) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// The order of the start-up steps is what counts. The complaint has to reach the original error
// stream, and the file named by QXRT_STDERR must exist without containing it.
TEST(GlobalConfigTest, BadThresholdIsReportedBeforeTheErrorStreamIsRedirected) {
  const std::string dir = MakeTempDir();
  const std::string redirected = dir + "/runtime.err";
  const ChildOutput child = RunStartupChild("QXRT_TIME_US_TNX_MEM=-5 QXRT_STDERR='" + redirected + "'", dir);
  EXPECT_NE(child.err.find("Invalid value to QXRT_TIME_US_TNX_MEM"), std::string::npos) << child.err;
  // Without this check the next one would pass for a file that was never created, since
  // ReadWholeFile returns an empty string for it.
  EXPECT_TRUE(std::ifstream(redirected).good()) << "the child redirected its error stream";
  EXPECT_EQ(ReadWholeFile(redirected).find("Invalid value"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Stands for a caller's own hook. It differs from tnx_mem_alloc, so the report can tell by address
// which of the two is installed.
uint64_t OtherAlloc(uint32_t, int32_t) { return 0x2000; }

// One call of qxrtSetGlobalConfig in a child process, after setting `env`.
struct ConfigStep {
  // These are set just before the step's call and stay set for the later steps of the same child.
  // The pointers are not copied, so they must outlive the case; string literals do.
  std::vector<std::pair<const char*, const char*>> env;
  uint8_t pool_switch = 1;
  uint32_t age_limit = 64;
  bool other_alloc = false;  ///< pass OtherAlloc as the device alloc, else all five null
  // A part of the line is enough, so a case names the fields it cares about. A trailing space, as
  // in "threshold=16 ", keeps 160 from matching.
  const char* want;          ///< what the step's report line must contain
};

// The report line of a step: the status and what the configuration then holds.
std::string ConfigReport(int32_t status) {
  const qxrt_global_config_t& c = g_qxrt_global_config;
  // True when all five hooks are the driver's. Passing OtherAlloc gives defaults=0 and other=1,
  // although the remaining four were still filled in.
  const bool defaults = c.device_alloc == &tnx_mem_alloc && c.cached_alloc == &tnx_cpumem_alloc &&
                        c.device_free == &tnx_mem_free && c.cached_free == &tnx_cpumem_free &&
                        c.memcpy_hook == &tnx_memcpy;
  char line[256];
  std::snprintf(line, sizeof line,
                "status=%d march=%x defaults=%d other=%d pool=%d age=%u threshold=%llu heap=%d "
                "protect=%d cache=%u",
                status, c.march, defaults ? 1 : 0, c.device_alloc == &OtherAlloc ? 1 : 0, c.use_memory_pool,
                c.pool_age_limit, static_cast<unsigned long long>(g_qxrt_tnx_mem_time_threshold_us),
                g_qxrt_heap_cacheable ? 1 : 0, g_qxrt_memory_protect ? 1 : 0, g_qxrt_code_cache_size);
  return line;
}

// Every case runs in a child of its own: the pool switch can be chosen once per process, and this
// process never configures the runtime, so each child starts unconfigured.
TEST(GlobalConfigTest, SetGlobalConfig) {
  // The steps run in order in one child, so a later step sees the configuration the earlier ones
  // left.
  struct Case {
    const char* name;
    std::vector<ConfigStep> steps;
    const char* want_error;  ///< a regular expression the child's error output must match somewhere, or null
  };
  // Code cache sizes are multiplied by 1024: 256 gives 262144, and 4194303 gives 4294966272, which
  // still fits 32 bits. 4194304 would give 4294967296, so it is reported and the earlier 262144
  // stays, while the call itself still returns 0. The refused pool switch is stricter: it returns
  // 44 and must leave the age, the hooks and the code cache of the first step unchanged.
  const Case kCases[] = {
      {"all five null install the driver's functions",
       {{{},
         1,
         64,
         false,
         "status=0 march=3f3f3f defaults=1 other=0 pool=1 age=64 threshold=0 heap=0 protect=1 cache=0"}},
       nullptr},
      {"the caller's march is never taken",
       {{{}, 0, 9, false, "status=0 march=3f3f3f defaults=1 other=0 pool=0 age=9"}},
       nullptr},
      {"the pool switch changed after the first call",
       {{{}, 1, 64, false, "status=0"},
        {{{"QXRT_CODE_CACHE_SIZE", "1"}},
         0,
         7,
         true,
         "status=44 march=3f3f3f defaults=1 other=0 pool=1 age=64 "
         "threshold=0 heap=0 protect=1 cache=0"}},
       "qxrtErrorInvalidConfig 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n"},
      {"the same pool switch again applies the new record",
       {{{}, 1, 64, false, "status=0"}, {{}, 1, 5, true, "status=0 march=3f3f3f defaults=0 other=1 pool=1 age=5"}},
       nullptr},
      {"hexadecimal threshold", {{{{"QXRT_TIME_US_TNX_MEM", "0x10"}}, 1, 64, false, "threshold=16 "}}, nullptr},
      {"a negative threshold keeps the old one",
       {{{{"QXRT_TIME_US_TNX_MEM", "0x10"}}, 1, 64, false, "threshold=16 "},
        {{{"QXRT_TIME_US_TNX_MEM", "-5"}},
         1,
         64,
         false,
         "status=0 march=3f3f3f defaults=1 other=0 pool=1 age=64 "
         "threshold=16 "}},
       "pid=[0-9]+ tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in InitGlobalConfigMemoryApiFromNullptr from "
       "file=[0-9a-f]{40}\\) Invalid value to QXRT_TIME_US_TNX_MEM\n"},
      {"heap cacheable", {{{{"QXRT_HEAP_CACHEABLE", "true"}}, 1, 64, false, "heap=1 "}}, nullptr},
      {"heap cacheable in upper case", {{{{"QXRT_HEAP_CACHEABLE", "TRUE"}}, 1, 64, false, "heap=0 "}}, nullptr},
      {"heap cacheable longer", {{{{"QXRT_HEAP_CACHEABLE", "truee"}}, 1, 64, false, "heap=0 "}}, nullptr},
      {"memory protect off", {{{{"QXRT_MEMORY_PROTECT", "false"}}, 1, 64, false, "protect=0 "}}, nullptr},
      {"memory protect in upper case", {{{{"QXRT_MEMORY_PROTECT", "FALSE"}}, 1, 64, false, "protect=1 "}}, nullptr},
      {"code cache in KiB", {{{{"QXRT_CODE_CACHE_SIZE", "256"}}, 1, 64, false, "cache=262144"}}, nullptr},
      {"the largest code cache", {{{{"QXRT_CODE_CACHE_SIZE", "4194303"}}, 1, 64, false, "cache=4294966272"}}, nullptr},
      {"a code cache whose bytes need 33 bits",
       {{{{"QXRT_CODE_CACHE_SIZE", "256"}}, 1, 64, false, "cache=262144"},
        {{{"QXRT_CODE_CACHE_SIZE", "4194304"}},
         1,
         64,
         false,
         "status=0 march=3f3f3f defaults=1 other=0 pool=1 "
         "age=64 threshold=0 heap=0 protect=1 cache=262144"}},
       "\\(line [0-9]+ in qxrtSetGlobalConfig from file=[0-9a-f]{40}\\) Invalid value to QXRT_CODE_CACHE_SIZE\n"},
  };
  for (const auto& c : kCases) {
    const ChildResult child = RunInChild([&] {
      // Clears what the child inherited, so a case that sets no variable really tests the default.
      for (const char* name :
           {"QXRT_TIME_US_TNX_MEM", "QXRT_HEAP_CACHEABLE", "QXRT_MEMORY_PROTECT", "QXRT_CODE_CACHE_SIZE"}) {
        unsetenv(name);
      }
      for (const ConfigStep& step : c.steps) {
        for (const auto& [name, value] : step.env) setenv(name, value, 1);
        // Value initialisation makes the hooks null, so those not assigned below ask the runtime
        // for its own functions.
        qxrt_global_config_t config{};
        // A march is passed in each step although the report must keep showing 3f3f3f, so every
        // case that names the march also checks that the caller's value is ignored.
        config.march = QXRT_MARCH_V31;
        config.device_alloc = step.other_alloc ? OtherAlloc : nullptr;
        config.use_memory_pool = step.pool_switch;
        config.pool_age_limit = step.age_limit;
        const int32_t status = qxrtSetGlobalConfig(&config);
        std::printf("step: %s\n", ConfigReport(status).c_str());
        // Flushing at once gets the line out before the next step runs and before the child ends,
        // whichever way it exits.
        std::fflush(stdout);
      }
    });
    ASSERT_EQ(child.exit_code, 0) << c.name << ": " << child.output;
    std::istringstream lines(child.output);
    std::string line;
    size_t step = 0;
    while (std::getline(lines, line)) {
      // rfind with position 0 is a test for a prefix. It skips the runtime's own messages, which
      // share this output with the reports.
      if (line.rfind("step: ", 0) != 0) continue;
      // Guards the index into c.steps on the next line. Too many report lines stop the test here,
      // too few are caught by the count after the loop.
      ASSERT_LT(step, c.steps.size()) << c.name;
      EXPECT_NE(line.find(c.steps[step].want), std::string::npos) << c.name << ", step " << step << ": " << line;
      ++step;
    }
    EXPECT_EQ(step, c.steps.size()) << c.name << ": " << child.output;
    if (c.want_error != nullptr) {
      EXPECT_TRUE(std::regex_search(child.output, std::regex(c.want_error))) << c.name << ": " << child.output;
    } else {
      // A case without an expected error must also stay quiet about its variables, so a value
      // wrongly refused shows here even if the report looks right.
      EXPECT_EQ(child.output.find("Invalid value"), std::string::npos) << c.name << ": " << child.output;
    }
  }
}

// The refusal must come before the call counts as the first one: g_qxrt_configured_once stays
// false, so a later valid call can still choose the pool switch. This holds because no test
// configures the runtime in this process itself.
TEST(GlobalConfigTest, ANullConfigurationIsRefused) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtSetGlobalConfig(nullptr), qxrtErrorMemoryOverflow);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(text, std::regex(OneLineTracePattern("qxrtErrorMemoryOverflow")))) << text;
  EXPECT_FALSE(g_qxrt_configured_once);
}

// Forwards to std::malloc, so allocations still work while it is installed. It counts nothing; its
// distinct address is what the test compares.
void* CountingMalloc(size_t size) { return std::malloc(size); }

TEST(GlobalConfigTest, SetGlobalMemoryHookTakesTheRecordAndFillsTheGaps) {
  const qxrt_memory_hook_t saved = g_qxrt_memory_hook;
  qxrt_memory_hook_t hook{};
  hook.malloc_hook = CountingMalloc;
  // Distinct values show that the reserved words are copied in their places: index 7 must come
  // back as 107.
  for (int i = 0; i < 8; ++i) hook.reserved[i] = 100 + i;
  EXPECT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  EXPECT_EQ(g_qxrt_memory_hook.malloc_hook, &CountingMalloc);
  // The three hooks left null in the record must be replaced by the C library's functions and not
  // stored as null.
  EXPECT_EQ(g_qxrt_memory_hook.free_hook, &std::free);
  EXPECT_EQ(g_qxrt_memory_hook.calloc_hook, &std::calloc);
  EXPECT_EQ(g_qxrt_memory_hook.realloc_hook, &std::realloc);
  EXPECT_EQ(g_qxrt_memory_hook.reserved[7], 107u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtSetGlobalMemoryHook(nullptr), qxrtErrorMemoryOverflow);
  const std::string text = ::testing::internal::GetCapturedStderr();
  // This call reports a null argument with the three-line trace, whereas qxrtSetGlobalConfig uses
  // the one-line form.
  EXPECT_TRUE(std::regex_match(text, std::regex(ThreeLineTracePattern("qxrtErrorMemoryOverflow")))) << text;
  EXPECT_EQ(g_qxrt_memory_hook.malloc_hook, &CountingMalloc) << "a refused call changes nothing";
  // The hooks are global to the process, so the saved record goes back for the tests that expect
  // the start-up functions.
  g_qxrt_memory_hook = saved;
}

}  // namespace
}  // namespace qxdk
