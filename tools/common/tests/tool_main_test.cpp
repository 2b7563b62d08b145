// Tests of the tools' start-up: the body sees the arguments after '@' expansion, its status is the
// tool's, and the timing record is appended only when the body asks for it.
#include "tools/common/tool_main.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "compiler/time_record.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::vector<std::string> g_seen;
std::string g_record_path;

int RecordingBody(int argc, char** argv) {
  g_seen.assign(argv, argv + argc);
  if (!g_record_path.empty()) {
    GetTimeRecordRequest().requested = true;
    GetTimeRecordRequest().path = g_record_path;
  }
  return 7;
}

TEST(ToolMainTest, TheBodyGetsExpandedArgumentsAndItsStatusIsTheTools) {
  ScopedTempDir dir;
  WriteTestFile(dir.File("args.rsp"), "-o out\n'quoted' --time\n");
  const std::string at = "@" + dir.File("args.rsp");
  std::vector<std::string> args = {"tools/qxdk-perf", "net.qxm", at};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  g_record_path.clear();
  EXPECT_EQ(RunToolMain(3, argv.data(), &RecordingBody), 7);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"tools/qxdk-perf", "net.qxm", "-o", "out", "quoted", "--time"}));
  EXPECT_FALSE(GetTimeRecordRequest().requested);

  g_record_path = dir.File("times.txt");
  EXPECT_EQ(RunToolMain(3, argv.data(), &RecordingBody), 7);
  GetTimeRecordRequest() = TimeRecordRequest{};
  const std::string record = ReadTestFile(g_record_path);
  EXPECT_TRUE(std::regex_match(record, std::regex("# [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} qxdk-perf "
                                                  "net\\.qxm -o out quoted --time\n")))
      << record;
}

}  // namespace
}  // namespace qxdk
