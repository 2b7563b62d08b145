// The version text, whole-file reads, stream error texts and the process stat sample.
#include "common/startup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "common/build_info.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(VersionTextTest, SevenLinesInOrder) {
  const std::string text = BuildVersionText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "version: 3.49.15");
  EXPECT_EQ(lines[1], "runtime version: 3.15.55.0");
  EXPECT_EQ(lines[2], std::string("build_type: ") + BuildTypeName());
  EXPECT_EQ(lines[3], "supported_march: velna, velna2, doraq, doraq-e, doraq-k317-03");
  EXPECT_EQ(lines[6], std::string("release_type: ") + ReleaseType());

  std::smatch short_rev, full_rev;
  ASSERT_TRUE(std::regex_match(lines[4], short_rev, std::regex("source_revision_short: ([0-9a-f]{7})"))) << lines[4];
  ASSERT_TRUE(std::regex_match(lines[5], full_rev, std::regex("source_revision: ([0-9a-f]{40})"))) << lines[5];
  EXPECT_EQ(full_rev[1].str().substr(0, 7), short_rev[1].str());
}

TEST(VersionTextTest, SupportedMarchNames) {
  EXPECT_EQ(GetSupportedMarchNames(), "velna, velna2, doraq, doraq-e, doraq-k317-03");
}

TEST(StreamErrorTextTest, ReasonFromStateAndErrorNumber) {
  struct Case {
    const char* name;
    std::ios::iostate state;
    int error_number;
    std::string want;
  };
  const Case kCases[] = {
      {"failed with an error number", std::ios::failbit, ENOENT, "No such file or directory"},
      {"bad with an error number", std::ios::badbit, EIO, "Input/output error"},
      {"failed at end of file with an error number", std::ios::failbit | std::ios::eofbit, EACCES, "Permission denied"},
      {"failed with error number 0", std::ios::failbit, 0, "Unknown error"},
      {"end of file with error number 0", std::ios::failbit | std::ios::eofbit, 0, "Unexpected EOF"},
      {"end of file only, error number set", std::ios::eofbit, ENOENT, "Unexpected EOF"},
      {"good stream with an error number", std::ios::goodbit, ENOENT, "Unknown error"},
  };
  for (const Case& c : kCases) {
    std::stringstream stream;
    stream.setstate(c.state);
    EXPECT_EQ(StreamErrorText(stream, c.error_number), c.want) << c.name;
  }
}

TEST(StreamErrorTextTest, OpenFailedWithErrorNumberZero) {
  std::ifstream missing("/nonexistent-qxdk-dir/file");
  EXPECT_EQ(StreamErrorText(missing, 0), "Unknown error");
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "qxdk_read_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsEveryByteWithoutTranslation) {
  const std::string content("line\r\nwith\0nul\n\xff", 16);
  const std::string big(200000, 'x');  // more than one read chunk
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {{"binary bytes", content}, {"empty file", ""}, {"large file", big + content}};
  for (const Case& c : kCases) {
    const std::string path = dir_ + "/data.bin";
    std::ofstream(path, std::ios::binary).write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    EXPECT_EQ(ReadFileToString(path), c.content) << c.name;
  }
}

TEST_F(ReadFileTest, DeathOnUnreadablePath) {
  EXPECT_EXIT(ReadFileToString(dir_ + "/missing.txt"), ::testing::ExitedWithCode(2),
              "^ERROR: cannot open file \\(for reading\\): .*/missing\\.txt No such file or directory\n$");
  // A directory opens but cannot be read; it must not pass for an empty file.
  EXPECT_EXIT(ReadFileToString(dir_), ::testing::ExitedWithCode(2), "^ERROR: cannot read file: .* Is a directory\n$");
}

TEST(ProcessStatTest, OwnSampleIsPlausible) {
  const ProcessStatSample s = ReadProcSelfStat();
  EXPECT_EQ(s.pid, getpid());
  EXPECT_GE(s.threads, 1);
  EXPECT_GT(s.resident_bytes, uint64_t{1} << 20);  // a test program holds more than 1 MiB
  EXPECT_GT(s.virtual_bytes, s.resident_bytes);
  EXPECT_EQ(s.resident_bytes % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GE(s.user_seconds, 0.0);
  EXPECT_GE(s.system_seconds, 0.0);
}

TEST(ProcessStatTest, ThreadCountFollowsThreads) {
  const int64_t before = ReadProcSelfStat().threads;
  std::promise<void> release;
  std::promise<void> started;
  std::thread worker([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_EQ(ReadProcSelfStat().threads, before + 1);
  release.set_value();
  worker.join();
}

TEST(ProcessStatTest, CommandNameWithBlanksAndParentheses) {
  const ChildResult r = RunInChild([] {
    prctl(PR_SET_NAME, "a b) c (d", 0, 0, 0);
    const ProcessStatSample s = ReadProcSelfStat();
    _exit(s.pid == getpid() && s.threads == 1 && s.virtual_bytes > 0 ? 0 : 1);
  });
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

class StatFileTest : public ReadFileTest {
 protected:
  std::string WriteStat(const std::string& content) const {
    const std::string path = dir_ + "/stat";
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(StatFileTest, FieldsFromAHandWrittenFile) {
  // Fields 1-24 and a few more: utime 250, stime 50, nice -5, 3 threads, 8192000 bytes, 100 pages.
  const std::string path = WriteStat(
      "1234 (my prog) R 1 2 3 4 -1 4194560 10 0 0 0 250 50 0 0 25 -5 3 0 100 8192000 100 "
      "18446744073709551615 1 1 0 0 0\n");
  const ProcessStatSample s = ReadProcStatFile(path);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(s.pid, 1234);
  EXPECT_EQ(s.virtual_bytes, 8192000u);
  EXPECT_EQ(s.resident_bytes, 100u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_DOUBLE_EQ(s.user_seconds, 250 / ticks);
  EXPECT_DOUBLE_EQ(s.system_seconds, 50 / ticks);
  EXPECT_EQ(s.threads, 3);
}

TEST_F(StatFileTest, OnlyTheFirstFailureWarns) {
  const std::string truncated = WriteStat("1234 (prog) R 1 2 3 4 5 6 7 8\n");
  const std::string missing = dir_ + "/absent";
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // read in order, all failing
    std::string want_output;
  };
  const Case kCases[] = {
      {"missing first",
       {missing, missing, truncated},
       "WARNING: Fail to open " + missing + " No such file or directory\n"},
      {"unparsable first",
       {truncated, missing, truncated},
       "WARNING: Fail to parse the content in " + truncated + "\n"},
  };
  for (const Case& c : kCases) {
    // The failure mark lives for the whole process, so each case gets a process of its own.
    const ChildResult r = RunInChild([&c] {
      for (const std::string& p : c.paths) {
        const ProcessStatSample s = ReadProcStatFile(p);
        if (s.pid != 0 || s.virtual_bytes != 0 || s.resident_bytes != 0 || s.threads != 0 || s.user_seconds != 0 ||
            s.system_seconds != 0) {
          _exit(1);
        }
      }
    });
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.output, c.want_output) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
