// Per-test temporary directories and small file helpers.
#include "testsupport/scoped_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qxdk {

namespace {

// The folder of the directories that the death-test children of the process `parent` make. A
// child of the "threadsafe" style runs the test again in a new process, set-up included, and then
// dies without running a destructor, so what it makes would outlive it; made here instead, it is
// removed by the parent, which outlives its children.
std::string DeathChildrenFolder(pid_t parent) {
  return ::testing::TempDir() + "qxdk_death_children_" + std::to_string(parent);
}

bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// A new directory named `prefix` and six random characters, in the temporary folder, or in the
// parent's folder of death-test children when this process is such a child.
std::string MakeTempDirectory(const char* prefix) {
  std::string folder = ::testing::TempDir();
  if (InDeathTestChild()) {
    folder = DeathChildrenFolder(getppid()) + "/";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  std::string pattern = folder + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a directory from " << pattern;
  return pattern;
}

void RemoveDeathChildrenFolder() {
  if (InDeathTestChild()) return;
  std::error_code ignored;
  std::filesystem::remove_all(DeathChildrenFolder(getpid()), ignored);
}

}  // namespace

ScopedTempDir::ScopedTempDir() : path_(MakeTempDirectory("qxrt_test_")) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  RemoveDeathChildrenFolder();
}

std::string ScopedTempDir::File(const std::string& name) const { return path_ + "/" + name; }

namespace {

// The files of a test process that outlive the test that wrote them: they are left to the end of
// the process, which then removes them, so a run of many test processes leaves no files behind.
class ProcessTempDir {
 public:
  ProcessTempDir() : owner_(getpid()), path_(MakeTempDirectory("qxdk_files_")) {}
  ~ProcessTempDir() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    RemoveDeathChildrenFolder();
  }
  ProcessTempDir(const ProcessTempDir&) = delete;
  ProcessTempDir& operator=(const ProcessTempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

}  // namespace

std::string ProcessTempFile(const std::string& name) {
  static const ProcessTempDir dir;
  return dir.path() + "/" + name;
}

void WriteTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qxdk
