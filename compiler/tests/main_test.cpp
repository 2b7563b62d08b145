// qxdk-cc as a program: response-file failures end it before the compile driver runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

const char kCompiler[] = QXDK_BINARY_DIR "/compiler/qxdk-cc";

class CompilerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kCompiler)) << kCompiler << " is missing: build the qxdk-cc target first";
    std::string pattern = ::testing::TempDir() + "qxdk_cc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // Replaces this (death-test child) process by qxdk-cc with `args`, the program name first.
  [[noreturn]] static void Exec(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kCompiler, argv.data());
    _exit(99);
  }

  std::string dir_;
};

TEST_F(CompilerProgramTest, ResponseFileFailuresEndWithStatus2) {
  const std::string missing = dir_ + "/missing.rsp";
  const std::string outer = Write("outer.rsp", "--march velna @" + missing + "\n");
  const std::string self = Write("self.rsp", "-x @" + dir_ + "/self.rsp");
  const std::string open_error = "^ERROR: cannot open file \\(for reading\\): " + testsupport::RegexEscape(missing) +
                                 " No such file or directory\n$";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the whole error stream
  };
  const Case kCases[] = {
      {"missing file on the command line", {"qxdk-cc", "-a", "@" + missing}, open_error},
      {"missing file named inside another", {"qxdk-cc", "@" + outer}, open_error},
      {"program name naming a missing file", {"@" + missing, "-a"}, open_error},
      {"file naming itself",
       {"qxdk-cc", "@" + self},
       "^ERROR: response files nested too deeply \\(more than 32\\): " + testsupport::RegexEscape(self) + "\n$"},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(Exec(c.args), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CompilerProgramTest, HelpAndVersionTextEndWithStatus0AndNoTiming) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_start;
  };
  const Case kCases[] = {
      {"no argument", {"qxdk-cc"}, "QXDK compiler for neural network models\n"},
      {"help", {"qxdk-cc", "-h", "qxir"}, "QXDK compiler for neural network models\n"},
      {"version", {"qxdk-cc", "-v"}, "version: 3.49.15\n"},
  };
  for (const Case& c : kCases) {
    const std::string out = dir_ + "/stdout.txt";
    EXPECT_EXIT(
        {
          if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(98);
          Exec(c.args);
        },
        ::testing::ExitedWithCode(0), "^$")
        << c.name;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind(c.want_start, 0), 0u) << c.name;
    EXPECT_EQ(text.find("consumed time"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
