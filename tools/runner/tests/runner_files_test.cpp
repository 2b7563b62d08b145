// The runners' path checks, stream failure texts, random temporary files, log level, time stamp
// and durations.
#include "tools/runner/runner_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/runner_log.h"

namespace qxdk {
namespace {

// The bytes of `outputs` generator outputs as 32-bit little-endian words.
std::string Words(const std::vector<uint32_t>& outputs) {
  std::string bytes;
  for (uint32_t v : outputs) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(v >> (8 * b));
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunnerFilesTest, PathChecks) {
  ScopedTempDir dir;
  const std::string file = dir.File("f.bin");
  WriteTestFile(file, "abc");
  const std::string missing = dir.File("missing");
  const struct {
    std::string path;
    bool directory;
    bool exists;
    std::string message;
  } kCases[] = {
      {dir.path(), true, true, ""},
      {file, false, true, ""},
      {file, true, false, "Directory [ " + file + "] does not exist.\n"},
      {missing, true, false, "Directory [ " + missing + "] does not exist.\n"},
      {missing, false, false, "Cannot open file " + missing + " No such file or directory\n"},
      // A folder where a file is asked for: it would open, and its size read as 2^63 - 1.
      {dir.path(), false, false, "Cannot open file " + dir.path() + " Is a directory\n"},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkPathExists(c.path.c_str(), c.directory), c.exists) << c.path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.path;
  }
}

TEST(RunnerFilesTest, ReadFailureText) {
  const struct {
    std::ios::iostate state;
    int error;
    const char* text;
  } kCases[] = {
      {std::ios::failbit, ENOENT, "No such file or directory"},
      {std::ios::badbit, EIO, "Input/output error"},
      {std::ios::failbit | std::ios::eofbit, 0, "Unexpected EOF"},
      {std::ios::eofbit, ENOENT, "Unexpected EOF"},
      {std::ios::failbit, 0, "Unknown error"},
      {std::ios::goodbit, 0, "Unknown error"},
  };
  for (const auto& c : kCases) {
    std::stringstream stream;
    stream.setstate(c.state);
    errno = c.error;
    EXPECT_EQ(readFailureText(stream), c.text) << c.state << " " << c.error;
  }
}

// Sizes 4, then 8, then 0 in a fresh process: outputs 1 and 2 of std::mt19937(5489) are taken for
// the first file (its four bytes hold output 1), 3 to 5 for the second (output 5 is dropped), and
// the empty file still takes output 6 and a 3-byte file holds three bytes of output 7; the next
// run of the program makes the same files.
TEST(RunnerFilesTest, RandomFilesInAFreshProcess) {
  std::mt19937 reference(5489);
  std::vector<uint32_t> outputs;
  for (int i = 0; i < 8; ++i) outputs.push_back(static_cast<uint32_t>(reference()));
  for (int run = 0; run < 2; ++run) {
    ScopedTempDir dir;
    const ChildResult r = RunInChild([&] {
      const std::string helper = QXDK_TEST_HELPER_DIR "/tools_runner_random_files";
      execl(helper.c_str(), helper.c_str(), dir.path().c_str(), "4", "8", "0", "3", nullptr);
      _exit(101);
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> names = Lines(r.output);
    ASSERT_EQ(names.size(), 4u);
    const std::string prefix = dir.path() + "/qxdk_verifier_temp_";
    for (const std::string& name : names) {
      EXPECT_EQ(name.substr(0, prefix.size()), prefix);
      EXPECT_EQ(name.size(), prefix.size() + 6);
    }
    EXPECT_EQ(ReadTestFile(names[0]), Words({outputs[0]}));
    EXPECT_EQ(ReadTestFile(names[1]), Words({outputs[2], outputs[3]}));
    EXPECT_EQ(ReadTestFile(names[2]), "");
    EXPECT_EQ(ReadTestFile(names[3]), Words({outputs[6]}).substr(0, 3));
  }
}

TEST(RunnerFilesTest, RandomFileOwnership) {
  ScopedTempDir dir;
  std::string name;
  {
    RandomTempFile first(dir.path(), 5);
    name = first.path;
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 5);
    // The descriptor stays open at the file's end.
    EXPECT_EQ(lseek(first.fd, 0, SEEK_CUR), 5);
    RandomTempFile second = std::move(first);
    EXPECT_TRUE(first.path.empty());
    EXPECT_EQ(first.fd, -1);
    EXPECT_EQ(second.path, name);
  }
  EXPECT_NE(access(name.c_str(), F_OK), 0) << "the file outlived its owner";
}

TEST(RunnerFilesTest, RandomFileFailures) {
  const struct {
    std::string directory;
    std::string message;
  } kCases[] = {
      {"/no/such/directory", "mkstemp fails with error: No such file or directory\n"},
      {std::string(4070, 'd'), "Temp directory is too long: " + std::string(4070, 'd') + "\n"},
  };
  for (const auto& c : kCases) {
    const ChildResult r = RunInChild([&] { RandomTempFile file(c.directory, 4); });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, c.message);
  }
  // A file that may not grow past 3 bytes: the first write is short, and the message names the
  // error of the write that failed after it, not the "Success" of the short one.
  ScopedTempDir dir;
  const ChildResult r = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{3, 3};
    setrlimit(RLIMIT_FSIZE, &limit);
    RandomTempFile file(dir.path(), 10);
  });
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.output.rfind("Write to temp file " + dir.path() + "/qxdk_verifier_temp_", 0), 0u) << r.output;
  const std::string end = " fails with error: File too large\n";
  ASSERT_GE(r.output.size(), end.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - end.size()), end) << r.output;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the short file is removed";
}

TEST(RunnerLogTest, LogLevelReading) {
  const struct {
    const char* text;
    int level;
  } kCases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"2", 2}, {"2abc", 2}, {" -3", -3}, {"+90", 90}};
  for (const auto& c : kCases) EXPECT_EQ(parseRunnerLogLevel(c.text), c.level) << (c.text ? c.text : "unset");
}

// The level a fresh process reads before main, with QXRT_LOG_LEVEL set to `value` (null: unset).
TEST(RunnerLogTest, LogLevelOfAProcess) {
  const struct {
    const char* value;
    const char* level;
  } kCases[] = {{nullptr, "0\n"}, {"2abc", "2\n"}, {"x3", "0\n"}, {"95", "95\n"}};
  for (const auto& c : kCases) {
    const ChildResult r = RunInChild([&] {
      if (c.value != nullptr) {
        setenv("QXRT_LOG_LEVEL", c.value, 1);
      } else {
        unsetenv("QXRT_LOG_LEVEL");
      }
      const std::string helper = QXDK_TEST_HELPER_DIR "/tools_runner_log_level";
      execl(helper.c_str(), helper.c_str(), nullptr);
      _exit(101);
    });
    EXPECT_EQ(r.exit_code, 0) << (c.value ? c.value : "unset");
    EXPECT_EQ(r.output, c.level) << (c.value ? c.value : "unset");
  }
}

TEST(RunnerLogTest, TimeStampAndDurations) {
  // 16:30:05.123456 UTC reads at eight hours from UTC.
  EXPECT_EQ(formatRunnerTimeStamp(16 * 3600 + 30 * 60 + 5, 123456), "[00:30:05:123:456]");
  EXPECT_EQ(formatRunnerTimeStamp(1700000000 + 3599, 7), "[07:13:19:000:007]");
  const timeStamp t0{1, 500000000}, t1{3, 250000000};
  EXPECT_DOUBLE_EQ(timeStampMs(t1), 3250.0);
  EXPECT_DOUBLE_EQ(durationMs(t0, t1), 1750.0);
  EXPECT_DOUBLE_EQ(durationMs(t1, t0), 1750.0);
}

TEST(RunnerLogTest, LogLine) {
  testing::internal::CaptureStdout();
  QXDK_RUNNER_LOG("run %d of %s\n", 3, "net");
  const std::string line = testing::internal::GetCapturedStdout();
  const std::string tail = " [MODEL EXECUTE INFO] (LINE " + std::to_string(__LINE__ - 2) +
                           " in TestBody from " QXRT_SOURCE_TAG ") run 3 of net\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.substr(18, 1 + std::to_string(getpid()).size() + 1), " " + std::to_string(getpid()) + " ");
}

}  // namespace
}  // namespace qxdk
