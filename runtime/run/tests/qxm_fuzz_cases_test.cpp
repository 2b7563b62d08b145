// The regression cases of the packed-model fuzz targets: every file of tests/data/qxm, loaded from
// memory and from a file, ends with a status and leaves no slot and no tracked memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/run/tests/qxm_fuzz_input.h"

namespace qxdk {
namespace {

class QxmFuzzCasesTest : public DeviceMemoryTest {};

TEST_F(QxmFuzzCasesTest, EveryCaseEndsCleanly) {
  const std::string folder = QXDK_TEST_DATA_DIR "/qxm";
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".qxm") names.push_back(name);
  }
  closedir(dir);
  ASSERT_FALSE(names.empty());
  const std::string scratch = "/tmp/qxm_fuzz_case_" + std::to_string(getpid()) + ".qxm";
  for (const std::string& name : names) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const std::string from_memory = testing_qxm::RunPackedModelInput(bytes.data(), bytes.size(), nullptr);
    const std::string from_file = testing_qxm::RunPackedModelInput(bytes.data(), bytes.size(), scratch.c_str());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(from_memory, "") << name;
    EXPECT_EQ(from_file, "") << name;
  }
  unlink(scratch.c_str());
}

}  // namespace
}  // namespace qxdk
