// The second-generation encoded record.
#include <gtest/gtest.h>

#include <stdexcept>

#include "isa/v31_instruction_record.h"

namespace qxdk::isa {
namespace {

TEST(V31InstructionRecordTest, WordsAreLittleEndianAndBounded) {
  V31InstructionRecord record;
  record.SetWord(V31InstructionRecord::kFunccallIndexWord, 0x11223344u);
  // Word 3 covers bytes 12 to 15 and its low byte comes first, so 0x44 lands in byte 12.
  EXPECT_EQ(record.bytes[12], 0x44);
  EXPECT_EQ(record.bytes[15], 0x11);
  EXPECT_EQ(record.GetWord(3), 0x11223344u);
  record.SetWord(15, 7);
  // Word 15 is the last and starts at byte 15 * 4 = 60; index 16 is out of range.
  EXPECT_EQ(record.bytes[60], 7);
  EXPECT_THROW(record.GetWord(16), std::out_of_range);
  EXPECT_THROW(record.SetWord(16, 0), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::isa
