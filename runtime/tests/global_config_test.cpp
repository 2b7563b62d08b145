// The start-up defaults of the runtime's hooks and records, and the timing threshold read from
// the environment (checked in a fresh process, since the start-up steps run before main).
#include "runtime/global_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/tnx_driver.h"

namespace qxdk {
namespace {

// Checks the configuration that start-up code leaves behind, in two ways. Defaults and hook
// filling are examined in this process through the global records, so a test that changes them has
// to restore them. Anything that depends on the environment is examined by RunStartupChild, which
// starts a helper program with chosen variables and reads its two streams back from files in a
// temporary directory. A file that cannot be opened reads as an empty string here.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The streams are kept apart because the tests look for the threshold on one and the complaint
// about a bad value on the other.
struct ChildOutput {
  std::string out;
  std::string err;
};

// Runs the start-up report helper in a fresh process with `environment` prepended to its command
// line (shell assignments) and returns what it wrote.
ChildOutput RunStartupChild(const std::string& environment, const std::string& dir) {
  const std::string helper = QXDK_TEST_HELPER_DIR "/runtime_startup_report";
  const std::string out = dir + "/child.out";
  const std::string err = dir + "/child.err";
  // The three variables are removed first, so values inherited from the caller's shell cannot leak
  // into a case; the assignments in environment then apply to the helper alone. The shell parses
  // the line, so a value with special characters must arrive already quoted.
  const std::string command = "env -u QXRT_TIME_US_TNX_MEM -u QXRT_STDERR -u QXRT_STDOUT " + environment + " '" +
                              helper + "' >'" + out + "' 2>'" + err + "'";
  // The helper must exit with 0 even for a bad threshold: a wrong value is reported but does not
  // stop start-up.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {ReadWholeFile(out), ReadWholeFile(err)};
}

std::string MakeTempDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array. The caller
  // removes the directory.
  char dir[] = "/tmp/qxrt_startup_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

// This reads the live globals, so it holds only while no earlier test in the process has left them
// changed.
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
    EXPECT_EQ(pool.initialised, 1);
    EXPECT_EQ(pool.in_use_top, -1);
    EXPECT_EQ(pool.free_top, -1);
  }
  EXPECT_EQ(g_qxrt_heap_records.records.element_size, 32u);
  EXPECT_EQ(g_qxrt_heap_records.records.count, 0u);
  EXPECT_EQ(g_qxrt_heap_records.records.capacity, 0u);
  // Together with the zero capacity, this shows that no storage is allocated before the first
  // record.
  EXPECT_EQ(g_qxrt_heap_records.records.data, nullptr);
  // The lock made at start-up is usable.
  EXPECT_EQ(pthread_rwlock_wrlock(&g_qxrt_heap_records.lock), 0);
  EXPECT_EQ(pthread_rwlock_unlock(&g_qxrt_heap_records.lock), 0);
}

// Only the function's address is compared; the value it returns is never used as memory.
uint64_t FakeAlloc(uint32_t, int32_t) { return 0x1000; }

TEST(GlobalConfigTest, HooksSetBeforehandAreKept) {
  // The whole structure is copied and put back at the end. The checks between are EXPECTs, which
  // do not leave the test early, so the restore is reached even when one fails.
  const qxrt_global_config_t saved = g_qxrt_global_config;
  g_qxrt_global_config.device_alloc = FakeAlloc;
  g_qxrt_global_config.cached_alloc = nullptr;
  g_qxrt_global_config.memcpy_hook = nullptr;
  // One hook is set and two are null at this point, so the call has to fill the gaps without
  // replacing the hook already there.
  InitGlobalConfigMemoryApiFromNullptr();
  EXPECT_EQ(g_qxrt_global_config.device_alloc, &FakeAlloc);
  EXPECT_EQ(g_qxrt_global_config.cached_alloc, &tnx_cpumem_alloc);
  EXPECT_EQ(g_qxrt_global_config.memcpy_hook, &tnx_memcpy);
  g_qxrt_global_config = saved;
}

TEST(GlobalConfigTest, TimingThresholdFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string environment;
    const char* want_out;
    bool want_error_line;
  };
  // The prefix selects the base: 0x10 is 16 and 010 is 8. A negative number and one above
  // 18446744073709551615 both fall back to 0 with an error line, while an unset variable gives 0
  // silently.
  const Case kCases[] = {
      {"unset", "", "threshold=0\n", false},
      {"hexadecimal", "QXRT_TIME_US_TNX_MEM=0x10", "threshold=16\n", false},
      {"octal", "QXRT_TIME_US_TNX_MEM=010", "threshold=8\n", false},
      {"negative", "QXRT_TIME_US_TNX_MEM=-5", "threshold=0\n", true},
      {"beyond 64 bits", "QXRT_TIME_US_TNX_MEM=99999999999999999999", "threshold=0\n", true},
  };
  const std::string dir = MakeTempDir();
  for (const auto& c : kCases) {
    const ChildOutput child = RunStartupChild(c.environment, dir);
    // The level-1 timing notice never shows at the compiler's log level 0.
    EXPECT_NE(child.out.find(c.want_out), std::string::npos) << c.name << ": " << child.out;
    EXPECT_EQ(child.out.find("Will hook"), std::string::npos) << c.name;
    const size_t at = child.err.find("Invalid value to QXRT_TIME_US_TNX_MEM\n");
    // Compared both ways, so an error line in a valid case fails just like a missing one in a bad
    // case.
    EXPECT_EQ(at != std::string::npos, c.want_error_line) << c.name << ": " << child.err;
    if (at != std::string::npos) {
      EXPECT_NE(child.err.find("pid="), std::string::npos) << c.name;
      EXPECT_NE(child.err.find("in InitGlobalConfigMemoryApiFromNullptr from file="), std::string::npos) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(GlobalConfigTest, BadThresholdIsReportedBeforeTheErrorStreamIsRedirected) {
  const std::string dir = MakeTempDir();
  const std::string redirected = dir + "/runtime.err";
  const ChildOutput child = RunStartupChild("QXRT_TIME_US_TNX_MEM=-5 QXRT_STDERR='" + redirected + "'", dir);
  EXPECT_NE(child.err.find("Invalid value to QXRT_TIME_US_TNX_MEM"), std::string::npos) << child.err;
  // This has to be checked as well: a missing file reads as empty, and the next check would then
  // pass without any redirection having taken place.
  EXPECT_TRUE(std::ifstream(redirected).good()) << "the child redirected its error stream";
  EXPECT_EQ(ReadWholeFile(redirected).find("Invalid value"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qxdk
