// Directory tests and creation: nested paths, existing paths, and the report of a path that
// cannot be made.
#include "common/directories.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

TEST(DirectoriesTest, CreatesEveryMissingComponent) {
  ScopedTempDir dir;
  const std::string nested = dir.File("a/b/c");
  EXPECT_FALSE(IsDirectory(nested));
  CreateDirectories(nested);
  EXPECT_TRUE(IsDirectory(dir.File("a")));
  EXPECT_TRUE(IsDirectory(nested));
  // Again, and with a trailing separator: nothing to do.
  CreateDirectories(nested);
  CreateDirectories(nested + "/");
  EXPECT_TRUE(IsDirectory(nested));
  // A file is not a directory.
  WriteTestFile(dir.File("plain"), "x");
  EXPECT_FALSE(IsDirectory(dir.File("plain")));
  EXPECT_FALSE(IsDirectory(dir.File("missing")));
}

TEST(DirectoriesTest, AFileInTheWayEndsWithStatusTwo) {
  // The file stands where a directory of the path must be made.
  ScopedTempDir dir;
  WriteTestFile(dir.File("plain"), "x");
  const std::string path = dir.File("plain/sub");
  EXPECT_EXIT(CreateDirectories(path), ExitedWithCode(2),
              "^Error: fail to create the directory: " + path + " File exists\n$");
}

}  // namespace
}  // namespace qxdk
