// A scratch directory with model files, and helpers that run ParseCommandLine on a word list.
#include "compiler/tests/command_line_fixture.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qxdk {

void CommandLineTest::SetUp() {
  // Warnings are written once per process; each death test starts a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test runs the test again in a fresh process, so the directory must have the same
  // name there: it is named after the test, inside this build's tree.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = std::string(QXDK_BINARY_DIR) + "/test-scratch/" + test->test_suite_name() + "." + test->name();
  // Not emptied here: a death test's fresh process must still see what the test wrote before.
  std::filesystem::create_directories(dir_);
  json_ = MakeFile("net.json");
  params_ = MakeFile("net.params");
  unsetenv("QXDK_CC_SINGLE_CONV");
  unsetenv("QXDK_V313_SRAM_CFG");
}

void CommandLineTest::TearDown() { std::filesystem::remove_all(dir_); }

std::string CommandLineTest::MakeFile(const std::string& name, const std::string& contents) {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::optional<CompilerCommandLine> CommandLineTest::ParseOrText(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"qxdk-cc"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(words.size()), argv.data());
}

CompilerCommandLine CommandLineTest::Parse(const std::vector<std::string>& args) {
  std::optional<CompilerCommandLine> record = ParseOrText(args);
  if (!record) {
    ADD_FAILURE() << "the command line asked only for help or version text";
    return CompilerCommandLine();
  }
  return std::move(*record);
}

std::string CommandLineTest::HelpOutput(const std::vector<std::string>& args) {
  const std::string path = dir_ + "/stdout.txt";
  EXPECT_EXIT(
      {
        if (freopen(path.c_str(), "w", stdout) == nullptr) std::exit(3);
        // The program ends with status 0 when no record comes back; help never returns one.
        if (!ParseOrText(args)) std::exit(0);
        std::exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> CommandLineTest::Mxnet(const std::string& march, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-m", json_, "-p", params_, "-o", dir_ + "/out/net.qxm", "--march", march};
  if (std::find(extra.begin(), extra.end(), "-s") == extra.end()) args.insert(args.end(), {"-s", "1x8x8x3"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace qxdk
