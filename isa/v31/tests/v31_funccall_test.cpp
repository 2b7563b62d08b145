// The second-generation function call: its set bits, its 64-byte record both ways, and copies.
#include "isa/v31/v31_funccall.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace qxdk::isa {
namespace {

// Every field set: address, count, third word, index and flags as given, register i = base + i.
V31Funccall Filled(uint32_t index, uint32_t flag30, uint32_t flag31, uint32_t base = 0) {
  // A base of 0 stands for "all zero": address, count, third word and registers are then set to 0,
  // while index and flags are still used as given. Every setter is called in either case, so the
  // set bits are complete even when the values are 0.
  V31Funccall call;
  call.SetInstructionAddr(base == 0 ? 0 : 0x1000);
  call.SetInstructionNum(base == 0 ? 0 : 18);
  call.SetFunccallWord2(base == 0 ? 0 : 0xA5A5A5A5);
  call.SetSnapshotStartInstIndex(index);
  call.SetFunccallFlag30(flag30);
  call.SetFunccallFlag31(flag31);
  for (uint32_t i = 0; i < V31Funccall::kRegisterCount; ++i) call.SetRegister(i, base == 0 ? 0 : base + i);
  return call;
}

// Checks the record word by word against literal values before decoding it, so that an encoder and
// a decoder with the same mistake cannot hide it from each other.
TEST(V31FunccallTest, RecordWordsAndTheirDecoding) {
  const V31Funccall zero = Filled(0, 0, 0);
  EXPECT_TRUE(zero.AllFieldsAreSet());
  EXPECT_EQ(zero.EncodeRecord().bytes, (std::array<uint8_t, 64>{})) << "all fields 0: 64 zero bytes";

  V31Funccall call = Filled(5, 1, 1, 0x11223300);
  // Replaces the 0x1122330B that Filled stored with a value of four different bytes, so that the
  // byte order shows in the record.
  call.SetRegister(11, 0x11223344);
  const V31InstructionRecord record = call.EncodeRecord();
  EXPECT_EQ(record.GetWord(0), 0x1000u);
  EXPECT_EQ(record.GetWord(1), 18u);
  EXPECT_EQ(record.GetWord(2), 0xA5A5A5A5u);
  EXPECT_EQ(record.GetWord(3), 0xC0000005u) << "index 5 in bits 0-29, both flags above";
  EXPECT_EQ(record.GetWord(4), 0x11223300u) << "register 0";
  // Registers start at word 4, so register 11 is word 15 and begins at byte 60. The lowest byte,
  // 0x44, comes first.
  const std::array<uint8_t, 4> register11 = {record.bytes[60], record.bytes[61], record.bytes[62], record.bytes[63]};
  EXPECT_EQ(register11, (std::array<uint8_t, 4>{0x44, 0x33, 0x22, 0x11})) << "register 11 in bytes 60-63";

  const V31Funccall back = V31Funccall::Decode(record);
  EXPECT_TRUE(back.AllFieldsAreSet());
  EXPECT_EQ(back.GetSnapshotStartInstIndex(), 5u);
  EXPECT_EQ(back.GetFunccallFlag30(), 1u);
  EXPECT_EQ(back.GetFunccallFlag31(), 1u);
  EXPECT_EQ(back.GetInstructionAddr(), 0x1000u);
  EXPECT_EQ(back.GetRegister(11), 0x11223344u);
  // Encoding the decoded call again also covers the fields not compared one by one above, such as
  // the third word and registers 1 to 10.
  EXPECT_EQ(back.EncodeRecord().bytes, record.bytes);

  EXPECT_EQ(Filled(5, 0, 1).EncodeRecord().GetWord(3), 0x80000005u) << "the enable flag alone: bit 31";
  // The largest index fills all 30 of its bits, 0x3FFFFFFF. Adding flag 30 gives 0x7FFFFFFF, and
  // bit 31 must stay clear.
  EXPECT_EQ(Filled(V31Funccall::kLargestSnapshotIndex, 1, 0).EncodeRecord().GetWord(3), 0x7FFFFFFFu);
  // Word 3 is 0x40000000 here. Decoding must not let this bit leak into the index below it or the
  // flag above it.
  const V31Funccall end_flag = V31Funccall::Decode(Filled(0, 1, 0).EncodeRecord());
  EXPECT_EQ(end_flag.GetFunccallFlag30(), 1u);
  EXPECT_EQ(end_flag.GetFunccallFlag31(), 0u);
  EXPECT_EQ(end_flag.GetSnapshotStartInstIndex(), 0u);
}

TEST(V31FunccallTest, CompleteOnlyWithAllEighteenFields) {
  V31Funccall call;
  // The calls below go through the base class, which checks that its interface reaches the
  // second-generation fields.
  Funccall& base = call;
  EXPECT_EQ(base.GetName(), "a");
  EXPECT_EQ(base.GetEncodedSize(), 64u);
  EXPECT_FALSE(base.AllFieldsAreSet());
  base.SetInstructionAddr(0x40);
  base.SetInstructionNum(3);
  EXPECT_EQ(base.GetInstructionAddr(), 0x40u);
  EXPECT_EQ(base.GetInstructionNum(), 3u);
  EXPECT_FALSE(base.AllFieldsAreSet());
  V31InstructionRecord record;
  // Fills the buffer with a nonzero pattern first, so that any byte Encode fails to write would
  // show up in the comparison.
  record.bytes.fill(0xEE);
  base.Encode(record.bytes.data());
  V31InstructionRecord want;
  want.SetWord(0, 0x40);
  want.SetWord(1, 3);
  EXPECT_EQ(record.bytes, want.bytes) << "the two words and zeros elsewhere";

  // Each field missing alone leaves the call incomplete.
  for (uint32_t missing = 0; missing < V31Funccall::kFieldCount; ++missing) {
    // Sets everything except the one field under test. The registers take consecutive field
    // numbers from kRegister0, which the inner loop relies on.
    V31Funccall partial;
    if (missing != V31Funccall::kInstructionAddr) partial.SetInstructionAddr(1);
    if (missing != V31Funccall::kInstructionNum) partial.SetInstructionNum(1);
    if (missing != V31Funccall::kFunccallWord2) partial.SetFunccallWord2(1);
    if (missing != V31Funccall::kSnapshotStartInstIndex) partial.SetSnapshotStartInstIndex(1);
    if (missing != V31Funccall::kFunccallFlag30) partial.SetFunccallFlag30(1);
    if (missing != V31Funccall::kFunccallFlag31) partial.SetFunccallFlag31(1);
    for (uint32_t i = 0; i < V31Funccall::kRegisterCount; ++i) {
      if (missing != V31Funccall::kRegister0 + i) partial.SetRegister(i, 1);
    }
    EXPECT_FALSE(partial.AllFieldsAreSet()) << missing;
    EXPECT_FALSE(partial.IsFieldSet(missing)) << missing;
  }
}

TEST(V31FunccallTest, CloneKeepsTheMissingSetBitsAndIsIndependent) {
  V31Funccall call;
  call.SetInstructionAddr(0x200);
  call.SetSnapshotStartInstIndex(9);
  call.SetRegister(3, 33);
  const std::shared_ptr<Funccall> clone = call.Clone();
  auto* copy = dynamic_cast<V31Funccall*>(clone.get());
  ASSERT_NE(copy, nullptr);
  // The set bits are compared separately because the record cannot show them: a field never set
  // encodes as 0, just like one set to 0.
  for (uint32_t k = 0; k < V31Funccall::kFieldCount; ++k) EXPECT_EQ(copy->IsFieldSet(k), call.IsFieldSet(k)) << k;
  EXPECT_FALSE(copy->AllFieldsAreSet());
  EXPECT_EQ(copy->EncodeRecord().bytes, call.EncodeRecord().bytes);
  // Changes one field that was set and one that was missing, so both the values and the set bits
  // of the original are shown to be separate from the clone's.
  copy->SetRegister(3, 44);
  copy->SetInstructionNum(2);
  EXPECT_EQ(call.GetRegister(3), 33u);
  EXPECT_FALSE(call.IsFieldSet(V31Funccall::kInstructionNum));
}

TEST(V31FunccallDeathTest, WordThreeFieldsAndRegistersStayInRange) {
  V31Funccall call;
  // 1u << 30 is 1073741824, the first value that needs a 31st bit. In word 3 that bit belongs to
  // flag 30.
  EXPECT_DEATH(call.SetSnapshotStartInstIndex(1u << 30), "Assertion `v <= 1073741823' failed");
  EXPECT_DEATH(call.SetFunccallFlag30(2), "Assertion `v <= 1' failed");
  EXPECT_DEATH(call.SetFunccallFlag31(2), "Assertion `v <= 1' failed");
  EXPECT_DEATH(call.SetRegister(12, 0), "Assertion `index < kRegisterCount' failed");
  EXPECT_DEATH(call.GetRegister(12), "Assertion `index < kRegisterCount' failed");
}

}  // namespace
}  // namespace qxdk::isa
