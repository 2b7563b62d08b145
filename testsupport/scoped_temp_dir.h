// A directory of its own for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace qxdk {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  /// `path()` + "/" + `name`.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

/// A path for a file named `name` in a directory of this process's own, removed with everything in
/// it when the process ends (by the process that made it, not by a child that forked from it).
std::string ProcessTempFile(const std::string& name);

/// Writes `bytes` to a new file at `path`; fails the test when that is impossible.
void WriteTestFile(const std::string& path, const std::string& bytes);
/// The whole file at `path`, or an empty text when it cannot be read.
std::string ReadTestFile(const std::string& path);

}  // namespace qxdk
