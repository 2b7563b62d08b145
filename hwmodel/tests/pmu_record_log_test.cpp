// The PMU record log of the second-generation simulator: record order, the end record, the
// field widths and the refused images.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

#include "hwmodel/v31_simulator.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::unique_ptr<MarchConfig> TestMarch() {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1);
  march->pe_num = 1;
  march->slice_num = 8;
  march->slice_height = 64;
  march->register_num = 12;
  return march;
}

uint32_t Event(uint32_t code, uint32_t time) { return code << 26 | time; }

class PmuRecordLogTest : public ::testing::Test {
 protected:
  PmuRecordLogTest() : simulator_(TestMarch()) { image_.fill(0); }

  void SetWord(size_t record, size_t slot, uint32_t word) {
    for (int byte = 0; byte < 4; ++byte)
      image_[16 * record + 4 * slot + byte] = static_cast<uint8_t>(word >> (8 * byte));
  }
  std::string Dump(uint32_t size) {
    const std::string path = dir_.File("pmu.log");
    simulator_.DumpPmuRecordLog(path, image_.data(), size);
    return ReadTestFile(path);
  }

  V31Simulator simulator_;
  alignas(16) std::array<uint8_t, 64> image_;
  ScopedTempDir dir_;
};

TEST_F(PmuRecordLogTest, RecordsFromTheirHighestWordUntilAnEmptyRecord) {
  SetWord(0, 0, Event(19, 5));
  SetWord(0, 3, Event(1, 12));
  SetWord(0, 2, Event(15, 0x3FFFFFF));
  SetWord(2, 0, Event(20, 40));  // after the empty record 1: not printed
  simulator_.pmu_word_index[Event(1, 12)] = 12;
  simulator_.pmu_word_index[Event(15, 0x3FFFFFF)] = 123456;
  EXPECT_EQ(Dump(48),
            "PMU record log:\n"
            "Index: 12    , Inst: CONV0_START   , Time: 12\n"
            "Index: 123456, Inst: LOAD_END      , Time: 67108863\n"
            "Index: 0     , Inst: FUNCCALL_START, Time: 5\n");
  // A word the simulator did not produce is printed with index 0 and remembered so.
  EXPECT_EQ(simulator_.pmu_word_index.at(Event(19, 5)), 0u);
  EXPECT_EQ(Dump(12), "PMU record log:\n");
  EXPECT_EQ(Dump(0), "PMU record log:\n");
}

TEST_F(PmuRecordLogTest, RefusedImages) {
  SetWord(0, 0, Event(8, 1));
  EXPECT_DEATH(Dump(16), "internal error: invaild event for dump PMU information");
  EXPECT_DEATH(Dump(10), "internal error: PMU memory size is not aligned with 4");
  EXPECT_DEATH(simulator_.DumpPmuRecordLog(dir_.path() + "/x.log", image_.data() + 4, 16),
               "internal error: PMU memory address is not 16-byte aligned");
  // A file that cannot be opened gets nothing and reports nothing.
  SetWord(0, 0, Event(19, 1));
  simulator_.DumpPmuRecordLog(dir_.path() + "/missing/pmu.log", image_.data(), 16);
}

}  // namespace
}  // namespace qxdk
