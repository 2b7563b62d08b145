// The first generation's run-time records and encoders: the words of known records on both
// marches, the refusal of records of another march, size or kind, and the Check records.
#include "runtime/resize/q7_runtime_insts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// The tests fill records by hand, encode them into an 8-byte slot and compare the two 32-bit
// halves with fixed words, once per march where both have an encoder. Fresh prepares a zeroed
// record with a valid header for one kind and march, and Split reads the slot back. The refusal
// test damages or misdirects such records and checks that the status reports it and the slot keeps
// its old bytes.
struct Words {
  uint32_t w0;
  uint32_t w1;
};

// The halves are read in the host's byte order, w0 from the first four bytes. Copying avoids any
// demand on the slot's alignment.
Words Split(const uint8_t (&slot)[8]) {
  Words w{};
  std::memcpy(&w.w0, slot, 4);
  std::memcpy(&w.w1, slot + 4, 4);
  return w;
}

// Zeroing comes first, since it would otherwise wipe the header. Fields a test does not set are
// therefore encoded as 0.
template <typename Record>
Record Fresh(uint32_t kind, bool is_q7a) {
  Record r;
  std::memset(&r, 0, sizeof(r));
  Q7InitRecordFrame(&r.header, kind, is_q7a);
  return r;
}

TEST(Q7RuntimeInstsTest, WordsOfKnownRecords) {
  uint8_t slot[8];
  for (const bool is_q7a : {true, false}) {
    auto ddr = Fresh<qxrt_q7_set_ddr_addr_t>(kQ7SetDdrAddr, is_q7a);
    ddr.field[kDdrAuxFlag] = 0;
    ddr.field[kDdrReg] = 1;
    ddr.field[kDdrSize] = 4096;
    ddr.field[kDdrAddr] = 0x12345670;
    const int32_t status =
        is_q7a ? qxrt_internal_encodeQ7ASetDdrAddr(slot, &ddr) : qxrt_internal_encodeQ7SetDdrAddr(slot, &ddr);
    ASSERT_EQ(status, qxrtSuccess);
    // The address is stored in units of 16: 0x12345670 becomes 0x1234567, whose two low bits are
    // the leading 0xC here and whose rest, 0x48D159, is in w1. The remaining bits of w0 sit one
    // place higher on Q7, 0x00040008 against 0x00020004.
    EXPECT_EQ(Split(slot).w0, is_q7a ? 0xC0020004u : 0xC0040008u) << is_q7a;
    EXPECT_EQ(Split(slot).w1, 0x0448D159u) << is_q7a;

    auto resize = Fresh<qxrt_q7_roi_resize_t>(kQ7RoiResize, is_q7a);
    resize.field[kResizeXFrac] = 128;
    resize.field[kResizeStepW] = 256;
    resize.field[kResizeStepH] = 256;
    ASSERT_EQ(Q7EncodeRecord(slot, &resize.header, resize.field, kQ7RoiResize, is_q7a), qxrtSuccess);
    EXPECT_EQ(Split(slot).w0, 0x00004000u);
    EXPECT_EQ(Split(slot).w1, 0xA0040004u);

    // The Check after a RoiResize and after a Load.
    for (const auto& [field, w1] :
         {std::pair<uint32_t, uint32_t>{kCheckRoiResize, 0x20020000u}, {kCheckLoad, 0x22000000u}}) {
      qxrt_q7_check_t check;
      ASSERT_EQ(is_q7a ? qxrt_internal_initQ7ACheck(&check) : qxrt_internal_initQ7Check(&check), qxrtSuccess);
      check.field[field] = 1;
      // The order is init, set fields, finish, encode. Only one field was assigned, yet finish
      // marks all ten as set.
      ASSERT_EQ(is_q7a ? qxrt_internal_finishQ7ACheck(&check) : qxrt_internal_finishQ7Check(&check), qxrtSuccess);
      EXPECT_EQ(check.set_bits[0], 0xFE);
      EXPECT_EQ(check.set_bits[1], 0x07) << "bits 1 to 10: all ten fields";
      ASSERT_EQ(is_q7a ? qxrt_internal_encodeQ7ACheck(slot, &check) : qxrt_internal_encodeQ7Check(slot, &check),
                qxrtSuccess);
      EXPECT_EQ(Split(slot).w0, 0u);
      EXPECT_EQ(Split(slot).w1, w1);
    }
  }
  EXPECT_EQ(kQ7ReturnWord & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(kQ7ReturnWord >> 32, 0x24000000u);
}

TEST(Q7RuntimeInstsTest, SetFeatureAddrOffsetsOnQ7A) {
  auto r = Fresh<qxrt_q7_set_feature_addr_t>(kQ7SetFeatureAddr, true);
  r.field[kInSliceOffset] = 2047;
  r.field[kOutSliceOffset] = 2047;
  uint8_t slot[8];
  ASSERT_EQ(qxrt_internal_encodeQ7ASetFeatureAddr(slot, &r), qxrtSuccess);
  uint64_t word = 0;
  std::memcpy(&word, slot, 8);
  // The mask drops the top six bits, which hold the opcode. What is left shows two full 11-bit
  // offsets, at bits 47 and 30.
  EXPECT_EQ(word & 0x03FFFFFFFFFFFFFFull, (uint64_t{0x7FF} << 47) | (uint64_t{0x7FF} << 30));
  EXPECT_EQ(Q7FieldMax(kQ7SetFeatureAddr, kInSliceOffset, false), 1023u) << "10 bits on Q7";
}

TEST(Q7RuntimeInstsTest, RecordsOfAnotherMarchSizeOrKindAreRefused) {
  uint8_t slot[8];
  // The pattern makes a write visible; since the slot is never refilled, each later check covers
  // all the refused encodes before it.
  std::memset(slot, 0xAB, sizeof(slot));
  const auto unchanged = [&slot] {
    for (const uint8_t b : slot) {
      if (b != 0xAB) return false;
    }
    return true;
  };
  // A Q7A record given to the Q7 encoder.
  auto q7a = Fresh<qxrt_q7_set_feature_addr_t>(kQ7SetFeatureAddr, true);
  EXPECT_EQ(qxrt_internal_encodeQ7SetFeatureAddr(slot, &q7a), qxrtErrorInvalidInstruction);
  EXPECT_TRUE(unchanged());
  // A tag computed with another size, size, opcode and march right.
  auto feature = Fresh<qxrt_q7_set_feature_t>(kQ7SetFeature, false);
  // The tag combines march, opcode and size by XOR, so a wrong size spoils it although the rest of
  // the header is right.
  feature.header.tag = QXRT_MARCH_Q7 ^ 3u ^ 40u;
  EXPECT_EQ(qxrt_internal_encodeQ7SetFeature(slot, &feature), qxrtErrorInvalidInstruction);
  EXPECT_EQ(qxrt_internal_checkQ7BInst(&feature.header, 36, 3), qxrtErrorInvalidInstruction);
  // The checker judges the tag against the size its caller expects, so the same header fails for
  // 36 and passes for 40.
  EXPECT_EQ(qxrt_internal_checkQ7BInst(&feature.header, 40, 3), qxrtSuccess) << "the tag of size 40";
  EXPECT_TRUE(unchanged());
  // The checkers: the opcode expected, the march of the checker.
  const auto check = Fresh<qxrt_q7_check_t>(kQ7Check, true);
  EXPECT_EQ(qxrt_internal_checkQ7ABInst(&check.header, 56, 8), qxrtSuccess);
  EXPECT_EQ(qxrt_internal_checkQ7ABInst(&check.header, 56, 9), qxrtErrorInvalidInstruction);
  EXPECT_EQ(qxrt_internal_checkQ7BInst(&check.header, 56, 8), qxrtErrorInvalidInstruction);
  auto wrong = check;
  EXPECT_EQ(qxrt_internal_finishQ7Check(&wrong), qxrtErrorInvalidInstruction) << "a Q7A Check on Q7";
  // A null slot gives a different status from a record that does not match.
  EXPECT_EQ(qxrt_internal_encodeQ7ACheck(nullptr, &check), qxrtErrorForDeveloper);
}

}  // namespace
}  // namespace qxdk
