// Temporary directories of the tests: nothing of a test outlives the process that ran it.
#include "testsupport/scoped_temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qxdk {
namespace {

// A death test of the "threadsafe" style runs the test again in a new process, which makes its
// own directories and then dies without removing them: they must go with the parent's.
TEST(ScopedTempDirTest, WhatADeathTestChildMakesGoesWithTheParent) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string children = ::testing::TempDir() + "qxdk_death_children_" + std::to_string(getpid());
  std::string parent_path;
  {
    ScopedTempDir dir;
    parent_path = dir.path();
    EXPECT_DEATH(
        {
          ScopedTempDir inner;
          WriteTestFile(inner.File("left"), "x");
          WriteTestFile(ProcessTempFile("also_left"), "y");
          std::abort();
        },
        "");
    ASSERT_TRUE(std::filesystem::is_directory(children));
    EXPECT_FALSE(std::filesystem::is_empty(children));
  }
  EXPECT_FALSE(std::filesystem::exists(parent_path));
  EXPECT_FALSE(std::filesystem::exists(children));
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace qxdk
