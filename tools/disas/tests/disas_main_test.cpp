// Tests of qxdk-disas's command line: help, the refusals of the input files, repeated options and
// the choice of output.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/common/file_kinds.h"
#include "tools/disas/disas.h"
#include "tools/disas/tests/disas_test_model.h"

namespace qxdk {
namespace {

// Runs the disassembler's main body inside the test process and checks what it returns and prints.
// RunDisas builds the argument vector, captures both output streams around DisasMain and gathers
// the result in a DisasRun; the fixture packs a default model into a temporary directory for the
// runs that need a real input.
struct DisasRun {
  int status = 0;
  std::string out;
  std::string err;
};

// The pointers in argv lead into the strings of args, so args must not change once they are taken.
// The closing null pointer is not part of the count passed on.
DisasRun RunDisas(std::vector<std::string> args) {
  args.insert(args.begin(), "qxdk-disas");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ScopedUserErrorsAsExceptions as_exceptions;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DisasRun run;
  try {
    run.status = DisasMain(static_cast<int>(args.size()), argv.data());
  } catch (const UserError& e) {
    // A refusal arrives as an exception, so its status and text are put where a normal run would
    // leave them.
    run.status = e.status();
    run.err = e.text() + "\n";
  }
  std::fflush(stdout);
  run.out = ::testing::internal::GetCapturedStdout();
  // Captured text goes before the exception's, so a warning printed before a refusal keeps its
  // place.
  run.err = ::testing::internal::GetCapturedStderr() + run.err;
  return run;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DisasMainTest : public ::testing::Test {
 protected:
  std::string Model() {
    const std::vector<uint8_t> bytes = disas_test::MakeFile({disas_test::TestModel{}});
    const std::string path = dir_.File("m.qxm");
    WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(DisasMainTest, HelpAndRefusals) {
  DisasRun run = RunDisas({});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("QXDK disassembler for QXM"), std::string::npos);
  EXPECT_NE(run.out.find("--json"), std::string::npos);
  EXPECT_EQ(run.out.find("binfile"), std::string::npos);

  run = RunDisas({"--json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ERROR: No input files provided.\n");

  run = RunDisas({"a.qxm", "b.qxm"});
  EXPECT_EQ(run.status, 2);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the help text follows the message.
  EXPECT_EQ(run.err.rfind("ERROR: Must specify exactly one QXM file. You provide: \"a.qxm\" \"b.qxm\" \n", 0), 0u);
  EXPECT_NE(run.err.find("QXDK disassembler for QXM"), std::string::npos);

  run = RunDisas({"--bogus", "x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("bogus"), std::string::npos);

  run = RunDisas({dir_.File("none.qxm")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("ERROR: Cannot access " + dir_.File("none.qxm") + ", abort. No such file or directory", 0),
            0u);

  const std::string graph = dir_.File("g.json");
  WriteTestFile(graph, "{\"nodes\": [], \"heads\": []}\n");
  run = RunDisas({graph});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ERROR: Only QXM is supported\n");
}

TEST_F(DisasMainTest, OutputGivenTwiceAndOutputThatCannotBeOpened) {
  const std::string model = Model();
  const std::string a = dir_.File("a.txt");
  const std::string b = dir_.File("b.txt");
  DisasRun run = RunDisas({model, "-o", a, "--output", b});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "WARNING: specify --output multi times, use \"output=" + b + "\"\n");
  EXPECT_EQ(ReadAll(b).rfind("\nModel number: 1\n", 0), 0u);
  // ReadAll gives an empty string for an empty file and for one it cannot open, so either passes
  // here.
  EXPECT_EQ(ReadAll(a), "");

  run = RunDisas({model, "--json", "-o", dir_.File("no/such/dir.txt")});
  EXPECT_EQ(run.status, 0);
  // The listing falls back to standard output and the run still succeeds, with one top-level entry
  // for the one model.
  EXPECT_EQ(nlohmann::json::parse(run.out).size(), 1u);
}

}  // namespace
}  // namespace qxdk
