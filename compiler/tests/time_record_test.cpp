// The text of the timing record, where it goes, and its failure reports.
#include "compiler/time_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qxdk {
namespace {

class TimeRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("qxdk_time_record_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run could otherwise bring old
    // lines into a file that is appended to.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `args` is taken by value because argv needs writable characters, and the copies have to
  // outlive the call. The array has no null at its end; argc alone bounds it.
  static void Write(const std::string& path, std::vector<std::string> args, double seconds) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    WriteTimeRecord(path, static_cast<int>(argv.size()), argv.data(), seconds);
  }
  // Gives an empty string when the file does not exist, so a missing record shows up as a failed
  // match.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

// Three decimals each for user and system seconds.
const std::string kCpu = "[0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3}";

TEST_F(TimeRecordTest, AppendsOneLinePerRunWithProgramNameAndArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double seconds;
    std::string want;  // pattern, with CPU standing for the user and system seconds
  };
  // The name is what follows the last slash or backslash, up to its last dot, so ".hidden" leaves
  // nothing and two spaces remain. Seconds are rounded, not cut: 12.3456 becomes 12.346. Arguments
  // are joined without quotes, so "a b" reads like two.
  const Case kCases[] = {
      {"slash path",
       {"/opt/tools/qxdk-cc", "--march", "velna", "-o", "out/m.qxm"},
       1.5,
       "# 1\\.500 CPU qxdk-cc --march velna -o out/m\\.qxm\n"},
      {"backslash path and extension", {"build\\qxdk-cc.exe"}, 0.0004, "# 0\\.000 CPU qxdk-cc\n"},
      {"only the last extension goes", {"./run.sh.bak", "x"}, 12.3456, "# 12\\.346 CPU run\\.sh x\n"},
      {"leading dot leaves an empty name", {"/x/.hidden", "a b"}, 2, "# 2\\.000 CPU  a b\n"},
      {"no directory, no extension", {"qxdk-cc"}, 3.25, "# 3\\.250 CPU qxdk-cc\n"},
  };
  for (const auto& c : kCases) {
    const auto file = dir_ / "times.log";
    // The record is appended to, so the previous case's line has to go before the next one is
    // matched.
    std::filesystem::remove(file);
    Write(file.string(), c.args, c.seconds);
    // The backslashes of kCpu come through unchanged, as `$` is the special character in a
    // replacement text.
    const std::string pattern = std::regex_replace(c.want, std::regex("CPU"), kCpu);
    // regex_match needs the whole file to fit, which also rules out a second line.
    EXPECT_TRUE(std::regex_match(Read(file), std::regex(pattern))) << c.name << ": " << Read(file);
  }
}

TEST_F(TimeRecordTest, ExistingFileIsAppendedTo) {
  const auto file = dir_ / "times.log";
  // The temporary stream closes at the end of this statement, so its text is in the file before
  // the first append.
  std::ofstream(file) << "earlier\n";
  Write(file.string(), {"qxdk-cc", "-a"}, 1);
  Write(file.string(), {"qxdk-cc", "-b"}, 2);
  const std::regex want("earlier\n# 1\\.000 " + kCpu + " qxdk-cc -a\n# 2\\.000 " + kCpu + " qxdk-cc -b\n");
  EXPECT_TRUE(std::regex_match(Read(file), want)) << Read(file);
}

TEST_F(TimeRecordTest, EmptyPathWritesNameFirstToStandardError) {
  ::testing::internal::CaptureStderr();
  Write("", {"/usr/bin/qxdk-cc.bin", "--march", "velna"}, 1.5);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // This form differs from the file's: the name comes before the figures, and the arguments are
  // left out.
  EXPECT_TRUE(std::regex_match(err, std::regex("# qxdk-cc 1\\.500 " + kCpu + "\n"))) << err;
}

TEST_F(TimeRecordTest, OpenAndWriteFailuresAreReportedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::string missing = (dir_ / "no" / "such" / "t.log").string();
  const Case kCases[] = {
      {"directory that does not exist", missing,
       "Fail to open " + missing + " for writing: No such file or directory\n"},
      {"every piece fails on a full device", "/dev/full",
       "Fail to write to /dev/full: No space left on device\n"
       "Fail to write to /dev/full: No space left on device\n"
       "Fail to write to /dev/full: No space left on device\n"},
  };
  for (const auto& c : kCases) {
    // The device opens normally and then refuses every write, which separates a write failure from
    // an open failure; systems without it skip the case.
    if (c.path == "/dev/full" && !std::filesystem::exists("/dev/full")) continue;
    ::testing::internal::CaptureStderr();
    Write(c.path, {"qxdk-cc", "-x"}, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.name;
  }
}

TEST_F(TimeRecordTest, MissingProgramNameIsAnAssertionFailure) {
  // With argc 0 the first half of the condition already fails, so the null argv is not read.
  EXPECT_DEATH(WriteTimeRecord("", 0, nullptr, 1), "\\(argc > 0\\) && \\(strnlen\\(argv\\[0\\], 4096\\) > 0\\)");
  char empty[] = "";
  char* argv[] = {empty};
  EXPECT_DEATH(WriteTimeRecord("", 1, argv, 1), "\\(argc > 0\\) && \\(strnlen\\(argv\\[0\\], 4096\\) > 0\\)");
  char prog[] = "qxdk-cc";
  char* with_null[] = {prog, nullptr};
  // A file is named here because the form for standard error prints no arguments; the null counted
  // by argc is met when the arguments are written.
  const std::string file = (dir_ / "t.log").string();
  EXPECT_DEATH(WriteTimeRecord(file, 2, with_null, 1), "Assertion `argv\\[i\\]' failed");
}

}  // namespace
}  // namespace qxdk
