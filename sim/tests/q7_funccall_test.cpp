// The first-generation function-call record: a round trip at the widths the record keeps, the
// narrowing and sign extension of decoding, the set bits and the class kept by Clone.
#include "sim/q7_funccall.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qxdk {
namespace {

// Checks a few bytes of the encoded record by hand before decoding it, because a mistake shared by
// Encode and Decode would pass a comparison of the two records alone.
TEST(Q7FunccallTest, RoundTripKeepsEveryField) {
  Q7Funccall call;
  // Each word repeats one digit, so a register written to another's place shows in the value read
  // back.
  const uint32_t words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                            0x66666666, 0x77777777, 0x88888888, 0x99999999, 0xAAAAAAAA};
  const Q7Funccall::Field word_fields[] = {
      Q7Funccall::kRegister5,      Q7Funccall::kRegister4,         Q7Funccall::kUvAddress, Q7Funccall::kYAddress,
      Q7Funccall::kInstructionNum, Q7Funccall::kRegister3,         Q7Funccall::kRegister2, Q7Funccall::kRegister1,
      Q7Funccall::kRegister0,      Q7Funccall::kInstructionAddress};
  for (size_t i = 0; i < 10; ++i) call.Set(word_fields[i], words[i]);
  call.Set(Q7Funccall::kNearestPadding, 1);
  call.Set(Q7Funccall::kUvEnable, 0);
  call.Set(Q7Funccall::kResizerDisable, 1);
  call.Set(Q7Funccall::kReservedBit3, 0);
  call.Set(Q7Funccall::kReservedBit4, 1);
  call.Set(Q7Funccall::kDestHeightM1, 255);
  call.Set(Q7Funccall::kDestWidthM1, 143);
  call.Set(Q7Funccall::kStepH, 511);
  call.Set(Q7Funccall::kStepW, 3);
  // The region bounds are signed 13-bit values, so 4095 and -4096 are the two ends of their range.
  call.SetSigned(Q7Funccall::kRoiBottom, 4095);
  call.SetSigned(Q7Funccall::kRoiRight, -4096);
  call.SetSigned(Q7Funccall::kRoiTop, -1);
  call.SetSigned(Q7Funccall::kRoiLeft, -256);
  call.Set(Q7Funccall::kResizerImgStride, 8191);
  call.Set(Q7Funccall::kResizerImgHeightM1, 4095);
  call.Set(Q7Funccall::kResizerImgWidthM1, 1);
  call.Set(Q7Funccall::kReservedWord, 0xBEEF);
  EXPECT_TRUE(call.AllFieldsAreSet());

  uint8_t record[64];
  // The filler exposes bits that Encode fails to write: byte 9 must come out as 0, not 0xCC, and
  // bits 5 to 7 of byte 8 must be clear.
  std::memset(record, 0xCC, sizeof(record));
  call.Encode(record);
  // The five flags were set to 1, 0, 1, 0, 1 from bit 0 up, which gives 1 + 4 + 16 = 0x15.
  EXPECT_EQ(record[8], 0x15);
  EXPECT_EQ(record[9], 0);
  EXPECT_EQ(record[20] | record[21] << 8, 0x1FFF);  // -1 in 13 bits
  EXPECT_EQ(record[56] | record[57] << 8, 0x9999);  // register 0
  EXPECT_EQ(record[0], 0x11);                       // register 5

  const Q7Funccall decoded = Q7Funccall::Decode(record);
  EXPECT_TRUE(decoded.AllFieldsAreSet());
  for (uint32_t field = 0; field < Q7Funccall::kFieldCount; ++field) {
    const auto f = static_cast<Q7Funccall::Field>(field);
    EXPECT_EQ(decoded.Get(f), call.Get(f)) << field;
  }
  // The record holds only the 13 bits 0x1000 here; GetSigned has to extend bit 12 to get -4096
  // back.
  EXPECT_EQ(decoded.GetSigned(Q7Funccall::kRoiRight), -4096);
  EXPECT_EQ(decoded.GetRegister(0), 0x99999999u);
  EXPECT_EQ(decoded.GetRegister(5), 0x11111111u);
  EXPECT_EQ(decoded.GetInstructionAddr(), 0xAAAAAAAAu);
  EXPECT_EQ(decoded.GetInstructionNum(), 0x55555555u);
}

TEST(Q7FunccallTest, DecodingKeepsOnlyTheRecordsBits) {
  uint8_t record[64] = {};
  record[14] = 0xFF;  // step_w 0x3FF: bit 9 dropped
  record[15] = 0x03;
  record[26] = 0x00;  // image height field 0xF000: only bits 0-11 count
  record[27] = 0xF0;
  record[22] = 0x00;  // left 0x1000: the sign bit of 13
  record[23] = 0x10;
  record[8] = 0xE2;  // bits 5-7 are not fields
  const Q7Funccall decoded = Q7Funccall::Decode(record);
  EXPECT_EQ(decoded.Get(Q7Funccall::kStepW), 511u);
  EXPECT_EQ(decoded.Get(Q7Funccall::kResizerImgHeightM1), 0u);
  EXPECT_EQ(decoded.GetSigned(Q7Funccall::kRoiLeft), -4096);
  EXPECT_EQ(decoded.Get(Q7Funccall::kUvEnable), 1u);
  EXPECT_EQ(decoded.Get(Q7Funccall::kNearestPadding), 0u);
  uint8_t again[64];
  decoded.Encode(again);
  // 0xE2 was bits 1, 5, 6 and 7; only bit 1 belongs to a field, so encoding again gives 0x02.
  EXPECT_EQ(again[8], 0x02);
  // Bytes 14 and 15 now hold 511, or 0x1FF, so the upper byte keeps only bit 8 of the step.
  EXPECT_EQ(again[15], 0x01);
}

TEST(Q7FunccallTest, SetBitsAndClone) {
  Q7Funccall partial;
  partial.SetInstructionAddr(64);
  partial.SetInstructionNum(8);
  EXPECT_FALSE(partial.AllFieldsAreSet());
  EXPECT_TRUE(partial.IsFieldSet(Q7Funccall::kInstructionAddress));
  EXPECT_TRUE(partial.IsFieldSet(Q7Funccall::kInstructionNum));
  EXPECT_FALSE(partial.IsFieldSet(Q7Funccall::kRegister0));
  EXPECT_EQ(partial.GetName(), "a");
  EXPECT_EQ(partial.GetEncodedSize(), 64u);

  uint8_t record[64] = {};
  record[60] = 0x40;
  // Decoding marks fields as set even when their bits are zero, so a record with one nonzero byte
  // is complete.
  const Q7AFunccall second = Q7AFunccall::Decode(record);
  const std::shared_ptr<isa::Funccall> copy = second.Clone();
  EXPECT_NE(dynamic_cast<const Q7AFunccall*>(copy.get()), nullptr);
  EXPECT_TRUE(copy->AllFieldsAreSet());
  EXPECT_EQ(copy->GetInstructionAddr(), 0x40u);
  // The temporary from Clone lives to the end of the full expression, so the pointer taken from it
  // is still valid in the cast.
  EXPECT_EQ(dynamic_cast<const Q7AFunccall*>(partial.Clone().get()), nullptr);
}

}  // namespace
}  // namespace qxdk
