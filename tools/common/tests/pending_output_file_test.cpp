// Tests of the pending output files: the target appears only on Commit, and a Discard, a failed
// Commit or a run that ends before either leaves no temporary and the target as it was.
#include "tools/common/pending_output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

namespace fs = std::filesystem;

// The names in `dir`, hidden ones included.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PendingOutputFileTest, TheTargetChangesOnlyOnCommit) {
  const ScopedTempDir dir;
  const std::string target = dir.File("listing.txt");
  WriteTestFile(target, "old");
  struct Case {
    const char* name;
    bool commit;  // else discard
    std::string want;
  };
  const Case kCases[] = {
      {"commit", true, "new"},
      {"discard", false, "old"},
  };
  for (const Case& c : kCases) {
    WriteTestFile(target, "old");
    {
      PendingOutputFile pending(target);
      ASSERT_NE(pending.file(), nullptr) << c.name;
      std::fputs("new", pending.file());
      EXPECT_EQ(ReadTestFile(target), "old") << c.name << ": nothing shows before the end";
      if (c.commit) {
        EXPECT_TRUE(pending.Commit()) << c.name;
      } else {
        pending.Discard();
      }
    }
    EXPECT_EQ(ReadTestFile(target), c.want) << c.name;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"listing.txt"}) << c.name;
  }
}

TEST(PendingOutputFileTest, TheOutputHasTheModeOfANewFile) {
  const ScopedTempDir dir;
  WriteTestFile(dir.File("plain.txt"), "written at once");
  PendingOutputFile pending(dir.File("pending.txt"));
  ASSERT_NE(pending.file(), nullptr);
  ASSERT_TRUE(pending.Commit());
  // The temporary is made readable by its owner alone; the output is not.
  EXPECT_EQ(fs::status(dir.File("pending.txt")).permissions(), fs::status(dir.File("plain.txt")).permissions());
}

TEST(PendingOutputFileTest, AFolderThatCannotHoldTheFileGivesNoFile) {
  const ScopedTempDir dir;
  WriteTestFile(dir.File("plain"), "a file, not a folder");
  PendingOutputFile pending(dir.File("plain/listing.txt"));
  EXPECT_EQ(pending.file(), nullptr);
  EXPECT_FALSE(pending.Commit());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain"});
}

TEST(PendingOutputFileTest, ARunThatEndsBeforeTheCommitLeavesNoTemporary) {
  const ScopedTempDir dir;
  const std::string target = dir.File("listing.txt");
  WriteTestFile(target, "old");
  const ChildResult run = RunInChild([&] {
    PendingOutputFile pending(target);
    std::fputs("half a listing", pending.file());
    std::fflush(pending.file());
    std::exit(2);  // as a user error ends a tool, from deep inside its work
  });
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_EQ(ReadTestFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"listing.txt"});
}

}  // namespace
}  // namespace qxdk
