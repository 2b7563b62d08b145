// Loading packed models by name: the file-system reader with its pieces and region checks, and the
// flash road through the platform library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"

namespace qxdk {
namespace {

using namespace testing_qxm;

class QxmFileTest : public DeviceMemoryTest {
 protected:
  void SetUp() override {
    DeviceMemoryTest::SetUp();
    char pattern[] = "/tmp/qxm_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv("QXRT_QXM_LIB_PATH");
    // Each test loads as a new process would, whatever march an earlier test left.
    __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
  }
  void TearDown() override {
    for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
      if (g_qxrt_qxm_slots[i].load() != nullptr) {
        EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
      }
    }
    qxrtInternalFreeLoadBlocks();
    EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    unsetenv("QXRT_QXM_LIB_PATH");
    DeviceMemoryTest::TearDown();
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  int32_t LoadFile(const std::string& path, qxrt_qxm_handle_t* handle) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int32_t status = qxrtLoadQXMFromFile(handle, path.c_str());
    out_ = ::testing::internal::GetCapturedStdout();
    errors_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  std::string dir_;
  std::string out_;
  std::string errors_;
};

TEST_F(QxmFileTest, ReadsInPiecesOfFourMebibytes) {
  for (uint32_t size : {4u << 20, (4u << 20) + 1}) {
    FixtureFile file;
    file.models = {SimpleModel()};
    file.file_size = size;
    const std::string path = Write("big.qxm", BuildFixture(file));
    qxrt_qxm_handle_t handle = 0;
    ASSERT_EQ(LoadFile(path, &handle), qxrtSuccess) << errors_;
    EXPECT_EQ(qxrtInternalLastFileReadPieces(), size == (4u << 20) ? 1u : 2u);
    // The file buffer became the slot's device copy.
    const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(handle)].load();
    EXPECT_EQ(slot->tnx_base, slot->param_base);
    EXPECT_EQ(slot->preset, 0);
    EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  }
}

TEST_F(QxmFileTest, ACutFileFailsBeforeAnyChecksum) {
  const std::vector<uint8_t> bytes = SimpleFile();
  const FixtureOffsets at = OffsetsOf(bytes, 0);
  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + at.params + 10);
  qxrt_qxm_handle_t handle = 0;
  EXPECT_EQ(LoadFile(Write("cut.qxm", cut), &handle), qxrtErrorIllegalQXM);
  EXPECT_EQ(errors_.find("qxrtErrorQXMCRC32VerifyFail"), std::string::npos) << errors_;
  EXPECT_NE(errors_.find("qxrtErrorIllegalQXM"), std::string::npos) << errors_;
  EXPECT_EQ(g_qxrt_qxm_slots[0].load(), nullptr);
}

TEST_F(QxmFileTest, AFlippedByteAndAMissingFileFail) {
  std::vector<uint8_t> bytes = SimpleFile();
  bytes[OffsetsOf(bytes, 0).params + 1] ^= 0x10;
  qxrt_qxm_handle_t handle = 0;
  EXPECT_EQ(LoadFile(Write("flipped.qxm", bytes), &handle), qxrtErrorQXMCRC32VerifyFail);
  EXPECT_EQ(LoadFile(dir_ + "/absent.qxm", &handle), qxrtErrorCannotOpenFile);
  // A folder opens for reading, but no byte of it reads.
  EXPECT_EQ(LoadFile(dir_, &handle), qxrtErrorCannotOpenFile);
  EXPECT_NE(errors_.find("Fail to read 16 bytes from pos 0 from " + dir_ + ": Is a directory"), std::string::npos)
      << errors_;
  EXPECT_EQ(LoadFile(dir_ + "/absent.qxm", &handle), qxrtErrorCannotOpenFile);
  EXPECT_NE(errors_.find("Fail to open the file for reading(" + dir_ + "/absent.qxm): No such file or directory"),
            std::string::npos)
      << errors_;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtLoadQXMFromFile(nullptr, "x"), qxrtErrorMemoryOverflow);
  EXPECT_EQ(qxrtLoadQXMFromFile(&handle, nullptr), qxrtErrorMemoryOverflow);
  ::testing::internal::GetCapturedStderr();
}

// What a run fills or reads through a feature's dimensions must fit the bytes its size gives, and
// a run instance must get past every accelerator segment: the load from memory and the load from
// a file refuse what does not on both generations, before anything runs; so does a model input
// stored in more bytes than its aligned elements, which the programs would allocate and fill. The
// forms the writer does make load: a split output trading C for N, an output or a constant of no
// or few stored bytes, an output stored in more (the writer pads what the accelerator writes).
TEST_F(QxmFileTest, FeatureSizesThatDisagreeAndSegmentsWithoutCallsAreRefusedByBothLoads) {
  struct Case {
    const char* name;
    std::function<void(FixtureModel&)> change;
    int32_t status;
  };
  const auto input = [](FixtureModel& m) -> FixtureFeature& { return m.features[0]; };
  const auto dims = [](FixtureFeature& f, std::array<uint32_t, 4> valid, std::array<uint32_t, 4> aligned) {
    std::copy(valid.begin(), valid.end(), f.dims);
    std::copy(aligned.begin(), aligned.end(), f.aligned);
  };
  const Case cases[] = {
      {"aligned W past the stored size",
       [&](FixtureModel& m) {
         input(m).size_c = 128;
         dims(input(m), {1, 4, 4, 8}, {1, 4, 5, 8});
       },
       qxrtErrorIllegalQXM},
      {"aligned C past the stored size",
       [&](FixtureModel& m) {
         input(m).size_c = 128;
         dims(input(m), {1, 4, 4, 8}, {1, 4, 4, 4104});
       },
       qxrtErrorIllegalQXM},
      {"an output's aligned H past its stored size",
       [&](FixtureModel& m) {
         m.features[1].size_c = 128;
         dims(m.features[1], {1, 4, 4, 8}, {1, 6, 4, 8});
       },
       qxrtErrorIllegalQXM},
      {"valid H above the aligned",
       [&](FixtureModel& m) {
         dims(input(m), {1, 5, 4, 8}, {1, 4, 4, 8});
       },
       qxrtErrorIllegalQXM},
      {"valid H far above the aligned",
       [&](FixtureModel& m) {
         dims(input(m), {1, 0xFF000004u, 4, 8}, {1, 4, 4, 8});
       },
       qxrtErrorIllegalQXM},
      {"more valid elements than aligned ones",
       [&](FixtureModel& m) {
         dims(input(m), {2, 4, 4, 8}, {1, 4, 4, 8});
       },
       qxrtErrorIllegalQXM},
      {"a model input with its C traded for N",
       [&](FixtureModel& m) {
         dims(input(m), {8, 4, 4, 1}, {1, 4, 4, 8});
         input(m).values.resize(1);
       },
       qxrtErrorIllegalQXM},
      {"a model input with valid C above the aligned",
       [&](FixtureModel& m) {
         dims(input(m), {1, 4, 4, 8}, {2, 4, 4, 4});
       },
       qxrtErrorIllegalQXM},
      {"a size by the dimensions past 32 bits",
       [&](FixtureModel& m) {
         dims(input(m), {1, 4, 4, 8}, {1, 65536, 65536, 8});
       },
       qxrtErrorIllegalQXM},
      {"a stored size rounding past 32 bits", [&](FixtureModel& m) { input(m).size_c = 0xFFFFFFF8u; },
       qxrtErrorIllegalQXM},
      {"a model input stored as occupying no bytes", [&](FixtureModel& m) { input(m).size_c = 0xFFFFFFFFu; },
       qxrtErrorIllegalQXM},
      {"a model input stored in far more bytes than its aligned elements",
       [&](FixtureModel& m) { input(m).size_c = 0x60000000u; }, qxrtErrorIllegalQXM},
      {"a model input stored in one step of 16 bytes more than its aligned elements",
       [&](FixtureModel& m) { input(m).size_c = 144; }, qxrtErrorIllegalQXM},
      {"a model input stored at its aligned elements rounded up to 16",
       [&](FixtureModel& m) {
         dims(input(m), {1, 3, 3, 3}, {1, 3, 3, 3});
         input(m).values.resize(3);
         input(m).size_c = 32;
       },
       qxrtSuccess},
      {"an output stored in more bytes than its aligned elements", [](FixtureModel& m) { m.features[1].size_c = 4096; },
       qxrtSuccess},
      {"a real stride past the size",
       [&](FixtureModel& m) {
         input(m).real_dims = {1, 4, 4, 8};
         input(m).real_strides = {128, 64, 8, 1};
       },
       qxrtErrorIllegalQXM},
      {"a model of another march than the file",
       [](FixtureModel& m) { m.march = m.march == QXRT_MARCH_V31 ? QXRT_MARCH_Q7A : QXRT_MARCH_V31; },
       qxrtErrorIllegalQXM},
      {"a model input from no known source", [&](FixtureModel& m) { input(m).input_source = 3; }, qxrtErrorIllegalQXM},
      {"a model input from the pyramid", [&](FixtureModel& m) { input(m).input_source = 2; }, qxrtSuccess},
      {"an accelerator segment without function calls", [](FixtureModel& m) { m.segments[0].calls.clear(); },
       qxrtErrorIllegalQXM},
      {"the real strides of the aligned extent",
       [&](FixtureModel& m) {
         input(m).real_dims = {1, 4, 4, 8};
         input(m).real_strides = {128, 32, 8, 1};
       },
       qxrtSuccess},
      {"a split output with its C in N",
       [](FixtureModel& m) {
         std::copy_n(std::array<uint32_t, 4>{2, 4, 4, 4}.begin(), 4, m.features[1].aligned);
       },
       qxrtSuccess},
      {"an output stored as occupying no bytes", [](FixtureModel& m) { m.features[1].size_c = 0xFFFFFFFFu; },
       qxrtSuccess},
      {"a constant stored in fewer bytes than its elements",
       [](FixtureModel& m) {
         FixtureFeature constant = m.features[1];
         constant.name = "weights";
         constant.flags = 0x08;
         constant.region_type = 6;
         constant.size_c = 16;
         constant.values.assign(1, 0);
         m.features.push_back(constant);
       },
       qxrtSuccess},
  };
  for (const uint32_t march : {QXRT_MARCH_Q7A, QXRT_MARCH_V31}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (march == QXRT_MARCH_V31 ? " on V31" : " on Q7A"));
      FixtureFile file;
      file.march = march;
      file.models = {SimpleModel()};
      file.models[0].march = march;
      c.change(file.models[0]);
      const std::vector<uint8_t> bytes = BuildFixture(file);
      qxrt_qxm_handle_t handle = 0;
      ::testing::internal::CaptureStderr();
      const int32_t from_memory = qxrtLoadQXMFromAddr(&handle, bytes.data(), bytes.size());
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(from_memory, c.status);
      if (from_memory == qxrtSuccess) {
        EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
      }
      EXPECT_EQ(LoadFile(Write("changed.qxm", bytes), &handle), c.status) << errors_;
      if (c.status == qxrtSuccess) {
        EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
      }
      for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) ASSERT_EQ(g_qxrt_qxm_slots[i].load(), nullptr) << "slot " << i;
      // The process-wide blocks of the loads that succeeded go too.
      qxrtInternalFreeLoadBlocks();
      qxrtInternalFreePresetPrograms();
      EXPECT_EQ(driver_.live_blocks(), 0u) << "nothing of a load stays after its offload";
      // The next case may be of the other generation.
      __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
    }
  }
}

TEST_F(QxmFileTest, WithoutTheLibraryTheFileSystemIsRead) {
  const std::string path = Write("net.qxm", SimpleFile());
  ScopedLogLevel level(1);
  qxrt_qxm_handle_t handle = 0;
  ASSERT_EQ(LoadFile(path, &handle), qxrtSuccess) << errors_;
  const size_t failed = out_.find("open libplatform_qxm.so failed.\n");
  const size_t file_system = out_.find("Load qxm from file " + path + "... (file system)\n");
  ASSERT_NE(failed, std::string::npos) << out_;
  ASSERT_NE(file_system, std::string::npos) << out_;
  EXPECT_LT(failed, file_system);
  EXPECT_NE(out_.find("use libplatform_qxm.so in /lib/libplatform_qxm.so ...\n"), std::string::npos) << out_;
}

#ifdef QXDK_TEST_PLATFORM_LIBRARY
TEST_F(QxmFileTest, ALibraryInTheWorkingFolderOrAtARelativePathIsNeverOpened) {
  const std::string path = Write("net.qxm", SimpleFile());
  // The planted library would report the packed model in the image.
  ASSERT_EQ(std::system(("cp " QXDK_TEST_PLATFORM_LIBRARY " " + dir_ + "/libplatform_qxm.so").c_str()), 0);
  setenv("TEST_PLATFORM_NAME", "net.qxm", 1);
  setenv("TEST_PLATFORM_IMAGE", path.c_str(), 1);
  setenv("TEST_PLATFORM_INST", "0x40000000", 1);
  setenv("TEST_PLATFORM_PARAM", "0x50000000", 1);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const char* configured : {static_cast<const char*>(nullptr), "libplatform_qxm.so", "./libplatform_qxm.so"}) {
    if (configured != nullptr) setenv("QXRT_QXM_LIB_PATH", configured, 1);
    qxrt_qxm_handle_t handle = 0;
    ASSERT_EQ(LoadFile("net.qxm", &handle), qxrtSuccess) << errors_;
    EXPECT_EQ(g_qxrt_qxm_slots[HandleSlot(handle)].load()->preset, 0) << "read from the file system";
    EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  }
  ASSERT_EQ(chdir(here), 0);
  unsetenv("TEST_PLATFORM_IMAGE");
}

// The platform functions are resolved once per process, so this runs in a child of its own.
TEST_F(QxmFileTest, ALibraryAtAnAbsolutePathGivesTheImagesBases) {
  FixtureFile file;
  file.models = {SimpleModel("a"), SimpleModel("b")};
  const std::vector<uint8_t> bytes = BuildFixture(file);
  const std::string image = Write("image.bin", bytes);
  auto Get32 = [&bytes](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  setenv("QXRT_QXM_LIB_PATH", QXDK_TEST_PLATFORM_LIBRARY, 1);
  setenv("TEST_PLATFORM_NAME", "model_in_image", 1);
  setenv("TEST_PLATFORM_IMAGE", image.c_str(), 1);
  setenv("TEST_PLATFORM_INST", "0x40030000", 1);
  setenv("TEST_PLATFORM_PARAM", "0x40050000", 1);
  // R: the 64 KiB round-up of 192 + 16 x 2 and both records rounded to 16; I: both instruction sizes.
  uint64_t records = 192 + 32;
  uint32_t insts = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t record = OffsetsOf(bytes, i).record;
    records += (Get32(record + 136) + 15) / 16 * 16;
    insts += Get32(record + 172);
  }
  const uint64_t r = (records + 0xffff) / 0x10000 * 0x10000;
  const uint64_t p = (r + insts + 0xffff) / 0x10000 * 0x10000;
  EXPECT_EXIT(
      {
        qxrt_qxm_handle_t handle = 0;
        const int32_t status = qxrtLoadQXMFromFile(&handle, "model_in_image");
        const QxmSlot* slot = status == qxrtSuccess ? g_qxrt_qxm_slots[HandleSlot(handle)].load() : nullptr;
        const bool bases = slot != nullptr && slot->preset == 1 && slot->tnx_base == 0x40030000 - r &&
                           slot->param_base == 0x40050000 - p;
        // A name the image does not hold is read from the file system.
        qxrt_qxm_handle_t other = 0;
        const std::string path = image;
        const int32_t fs = qxrtLoadQXMFromFile(&other, path.c_str());
        const bool from_files = fs == qxrtSuccess && g_qxrt_qxm_slots[HandleSlot(other)].load()->preset == 0;
        std::fprintf(stderr, "status %d bases %d files %d\n", status, bases, from_files);
        std::exit(bases && from_files ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "status 0 bases 1 files 1");
  unsetenv("TEST_PLATFORM_IMAGE");
}
#endif

TEST(QxmFlashBasesTest, RecordsAndInstructionsRoundToSixtyFourKibibytes) {
  // One model whose record is 100 bytes and whose instructions are 70000 bytes.
  std::vector<uint8_t> bytes(1024, 0);
  const uint32_t header_size = 168, count = 1, record = header_size + 16;
  std::memcpy(bytes.data() + 16 + 88, &header_size, 4);
  std::memcpy(bytes.data() + 16 + 96, &count, 4);
  const uint64_t offset = record;
  std::memcpy(bytes.data() + 16 + header_size, &offset, 8);
  const uint32_t record_size = 100, inst_size = 70000;
  std::memcpy(bytes.data() + 16 + record + 136, &record_size, 4);
  std::memcpy(bytes.data() + 16 + record + 172, &inst_size, 4);
  uint64_t inst_base = 0, param_base = 0;
  DeriveFlashBases(bytes.data(), 0x1000000, 0x2000000, &inst_base, &param_base);
  EXPECT_EQ(inst_base, 0x1000000u - 65536);
  EXPECT_EQ(param_base, 0x2000000u - 196608);
}

}  // namespace
}  // namespace qxdk
