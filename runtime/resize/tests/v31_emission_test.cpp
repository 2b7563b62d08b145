// The second generation's run-time words, groups and stream end: word values, group orders,
// refused values and the DSU words.
#include "runtime/resize/v31_emission.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/word_buffer_fixture.h"

namespace qxdk {
namespace {

// Gives each test an empty buffer of 64-bit words from the base fixture, plus two readers. The
// tests set buffer_.count back to 0 to begin a new group in the same storage.
class V31EmissionTest : public WordBufferTest {
 protected:
  // Returns a copy, so words read earlier keep their values when the buffer is reset or grows.
  std::vector<uint64_t> Words() const {
    const auto* words = static_cast<const uint64_t*>(buffer_.data);
    return std::vector<uint64_t>(words, words + buffer_.count);
  }
  // Both ends are included: Bits(word, 12, 15) yields four bits. The range must be shorter than 64
  // bits, since shifting by 64 is undefined.
  static uint64_t Bits(uint64_t word, int from, int to) {
    return (word >> from) & ((uint64_t{1} << (to - from + 1)) - 1);
  }
};

TEST_F(V31EmissionTest, WordsOfTheSetters) {
  // One record serves for every setter, which works because each setter replaces the whole record,
  // including kind and mask.
  QxrtV31Operands r;
  uint64_t word = 0;
  qxrtInternalV31SetRepeat(&r, 3);
  ASSERT_EQ(qxrtInternalV31EncodeWord(&word, r), qxrtSuccess);
  EXPECT_EQ(word, 0xF003u);
  // Bit 47 is set for a base of 0 or a power of two: 0 and 64 set it, and 48 = 32 + 16 does not.
  for (const auto& [base, bit] : {std::pair<uint64_t, uint64_t>{0, 1}, {64, 1}, {48, 0}}) {
    qxrtInternalV31SetTensorRange(&r, 4, 1, base, 2, 3);
    ASSERT_EQ(qxrtInternalV31EncodeWord(&word, r), qxrtSuccess);
    EXPECT_EQ(Bits(word, 47, 47), bit) << base;
    EXPECT_EQ(Bits(word, 32, 46), base);
    EXPECT_EQ(Bits(word, 22, 31), 2u);
    EXPECT_EQ(Bits(word, 12, 21), 3u);
    EXPECT_EQ(Bits(word, 6, 7), 1u) << "the slot";
    EXPECT_EQ(Bits(word, 62, 63), 1u);
    EXPECT_EQ(word & 0x3F, 0x14u);
  }
  qxrtInternalV31SetCheck(&r, 1, 1, 1, 1);
  ASSERT_EQ(qxrtInternalV31EncodeWord(&word, r), qxrtSuccess);
  EXPECT_EQ(word, 0x78000u) << "the flags of modules 3 to 6";
  // A value wider than its field is refused, not cut.
  qxrtInternalV31SetTensorSize(&r, 3, 0, 4096, 0, 0);
  ::testing::internal::CaptureStderr();
  // The size field has 12 bits and holds at most 4095, so 4096 is the smallest value that fails.
  EXPECT_EQ(qxrtInternalV31EncodeWord(&word, r), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalV31EmitTensor(&buffer_, r, r, r), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer_.count, 1u) << "the group ends at the refused word";
}

// An empty buffer counts as even and gets 0 and 15. The appended 7 makes the count three, and then
// a single 15 is enough.
TEST_F(V31EmissionTest, StreamEnds) {
  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), qxrtSuccess);
  EXPECT_EQ(Words(), (std::vector<uint64_t>{0, 15})) << "after an even count";
  uint64_t* slot = nullptr;
  ASSERT_EQ(qxrtInternalVectorAppendOne(reinterpret_cast<void**>(&slot), &buffer_), qxrtSuccess);
  *slot = 7;
  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), qxrtSuccess);
  EXPECT_EQ(Words(), (std::vector<uint64_t>{0, 15, 7, 15})) << "after an odd count";
  // Elements of four bytes cannot take a 64-bit word, so the interrupt is refused before anything
  // is appended; a null buffer is refused likewise.
  qxrt_vector_t wide{};
  ASSERT_EQ(qxrtInternalVectorInit(&wide, 4, 0), qxrtSuccess);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalV31EmitInterrupt(&wide), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalV31EmitInterrupt(nullptr), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(V31EmissionTest, CopyLoadAndStoreGroups) {
  const uint32_t written[2] = {1, 2};
  const uint32_t read[2] = {3, 4};
  // The element codes 192 and 195 select transform mode 13; 0 and 194 stand for the rest, which
  // take 15.
  for (const auto& [code, mode] : {std::pair<uint32_t, uint64_t>{192, 13}, {195, 13}, {0, 15}, {194, 15}}) {
    buffer_.count = 0;
    ASSERT_EQ(qxrtInternalV31EmitCopy(&buffer_, 16, 32, written, read, 2, 3, 4, 5, 6, 7, 8, code), qxrtSuccess);
    const std::vector<uint64_t> w = Words();
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0], 0xF003u);
    EXPECT_EQ(w[1] & 0xFF, 0x13u);
    // The read base 16 is passed before the written base 32, but the written block comes first in
    // the stream.
    EXPECT_EQ(Bits(w[1], 32, 46), 32u) << "slot 0 is the block written";
    EXPECT_EQ(Bits(w[1], 22, 31), 2u);
    // In a position pair the second entry goes to bits 22-31 and the first to bits 12-21, so {1,
    // 2} reads back as 2 and then 1.
    EXPECT_EQ(Bits(w[1], 12, 21), 1u);
    EXPECT_EQ(Bits(w[4], 32, 46), 16u) << "slot 1 the block read";
    EXPECT_EQ(Bits(w[4], 6, 7), 1u);
    EXPECT_EQ(w[5] & 0xFF, 0x73u) << "slot 1 has a stride, no size";
    // The stride is the product of the two arguments 7 and 8.
    EXPECT_EQ(Bits(w[5], 38, 50), 56u);
    EXPECT_EQ(w[6] & 0x7FF, 0x103u);
    EXPECT_EQ(Bits(w[6], 12, 15), mode) << code;
    EXPECT_EQ(w[7], 0x8000u) << "the check on the transform unit";
  }
  buffer_.count = 0;
  const uint32_t at[2] = {0, 0};
  ASSERT_EQ(qxrtInternalV31EmitLoad(&buffer_, 0, at, 2, 16, 4, 32, 1, 16, 0, 0, QXRT_MARCH_V31), qxrtSuccess);
  std::vector<uint64_t> w = Words();
  ASSERT_EQ(w.size(), 9u);
  // The low 11 bits hold opcode, slot and module. The order is repeat, range, SRAM size, SRAM
  // stride, DDR size, DDR stride, the constant 0x145, load and check. Every word but the check
  // ends in 5, the load module.
  const uint64_t kLoadOrder[9] = {0x005, 0x015, 0x105, 0x115, 0x125, 0x135, 0x145, 0x155, 0x000};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i] & 0x7FF, kLoadOrder[i]) << i;
  EXPECT_EQ(w[6], 0x145u);
  EXPECT_EQ(w[8], 0x20000u) << "the check on the load unit";
  EXPECT_EQ(Bits(w[2], 59, 63), 31u) << "the first geometry value less one";
  buffer_.count = 0;
  // The store takes its position packed in one value, with 5 in the upper half and 6 in the lower,
  // where the load takes an array.
  ASSERT_EQ(qxrtInternalV31EmitStore(&buffer_, 0, uint64_t{5} << 32 | 6, 0, 0x1234, 0x1F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                     QXRT_MARCH_V31),
            qxrtSuccess);
  w = Words();
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(Bits(w[1], 22, 31), 5u);
  EXPECT_EQ(Bits(w[1], 12, 21), 6u);
  EXPECT_EQ(w[6], 0x146u);
  EXPECT_EQ(w[7], 0x956u | 0xFu << 12 | uint64_t{0x1234} << 16) << "d AND 0xF";
  EXPECT_EQ(w[8], 0x40000u);
}

TEST_F(V31EmissionTest, DsuGroups) {
  // The start keeps the low 26 bits, so 0xFE000000 becomes 0x2000000. Its low 16 bits are 0 and
  // the upper ten are 0x200, found at bits 44-53.
  EXPECT_EQ(Bits(V31DsuResizeStartWord(0, 0xFE000000u), 12, 27), 0u);
  EXPECT_EQ(Bits(V31DsuResizeStartWord(0, 0xFE000000u), 44, 53), 0x200u);
  // 65536 is 1 << 16, so the low parts are 0 and each high part is 1. That shows where both halves
  // of a step go.
  const uint64_t step = V31DsuResizeStepWord(65536, 65536);
  EXPECT_EQ(Bits(step, 12, 27), 0u);
  EXPECT_EQ(Bits(step, 28, 43), 0u);
  EXPECT_EQ(Bits(step, 44, 52), 1u);
  EXPECT_EQ(Bits(step, 54, 62), 1u);
  // The input range is the first argument and the output range the second, yet the output is
  // written first, as slot 0.
  ASSERT_EQ(qxrtInternalGenDsuResizeV31(&buffer_, uint64_t{1} << 32 | 2, uint64_t{3} << 32 | 4, 8, 2, 8, 2, 16, 4, 4, 2,
                                        16, 8, 8, 2, 0, 0xFE000000u, 65536, 65536, 1, 0, 1, 0x80, 0x10),
            qxrtSuccess);
  const std::vector<uint64_t> w = Words();
  ASSERT_EQ(w.size(), 11u);
  EXPECT_EQ(w[0], 0xF004u);
  EXPECT_EQ(Bits(w[1], 6, 7), 0u);
  EXPECT_EQ(Bits(w[1], 22, 31), 3u) << "slot 0 is the output range";
  EXPECT_EQ(Bits(w[4], 6, 7), 1u);
  EXPECT_EQ(Bits(w[4], 22, 31), 1u);
  EXPECT_EQ(w[7] & 0x7FF, 0x124u);
  EXPECT_EQ(w[8] & 0x7FF, 0x114u);
  EXPECT_EQ(w[9], 0x134u | 1u << 11 | 0x80u << 12 | 0x10u << 20 | 1u << 28 | 1u << 29 | uint64_t{1} << 33 |
                      uint64_t{1} << 35);
  EXPECT_EQ(w[10], 0x10000u) << "the check on the DSU";
  buffer_.count = 0;
  ::testing::internal::CaptureStderr();
  // 1000 is not a multiple of 1024. The check comes before the first append, so the buffer stays
  // empty.
  EXPECT_EQ(qxrtInternalGenSramClearV31(&buffer_, 0, 0, 1000), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer_.count, 0u) << "no clear";
  ASSERT_EQ(qxrtInternalGenSramClearV31(&buffer_, 0, 0, 1024), qxrtSuccess);
  const std::vector<uint64_t> clear = Words();
  ASSERT_EQ(clear.size(), 9u) << "repeat, slot 0, slot 1, pad constant, transform, check";
  EXPECT_EQ(clear[7] & 0x7FF, 0x103u);
  EXPECT_EQ(Bits(clear[7], 12, 15), 3u);
  EXPECT_EQ(clear[6], 0x113u) << "the constant 0";
  // Slot 1 has the base 1, a power of two, for which the range setter would set bit 47; the clear
  // takes it out again.
  EXPECT_EQ(Bits(clear[4], 47, 47), 0u) << "slot 1's unit bit is cleared";
  EXPECT_EQ(Bits(clear[2], 12, 23), 2047u) << "2048 bytes: one row";
}

TEST_F(V31EmissionTest, DsuHalvingGroups) {
  QxrtV31DsuBlock input;
  input.range = uint64_t{3} << 32 | 64;
  input.unit = 24;
  input.extents[0] = 8;
  input.extents[1] = 16;
  input.extents[2] = 4;
  input.strides[0] = 2;
  input.strides[1] = 1;
  input.strides[2] = 2;
  // Copying the input keeps the strides and the third extent equal; the first two extents are then
  // halved.
  QxrtV31DsuBlock output = input;
  output.range = 0;
  output.unit = 8;
  output.extents[0] = 4;
  output.extents[1] = 8;
  // Maximum pooling goes with pad value 0x80, the average with 0. The two pool words differ in
  // bits 12-15, 8 against 10.
  for (const auto& [max_pool, pad, pool] :
       {std::tuple<bool, uint64_t, uint64_t>{true, 0x80, 0x8904}, {false, 0, 0xA904}}) {
    buffer_.count = 0;
    ASSERT_EQ(qxrtInternalGenDsuHalvingV31(&buffer_, output, input, max_pool), qxrtSuccess);
    const std::vector<uint64_t> w = Words();
    ASSERT_EQ(w.size(), 10u) << "a fixed ten words";
    EXPECT_EQ(w[0], 0xF004u);
    const uint64_t kOrder[6] = {0x014, 0x024, 0x034, 0x054, 0x064, 0x074};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w[1 + i] & 0xFF, kOrder[i]) << "slot 0 the result, slot 1 the input: " << i;
    EXPECT_EQ(Bits(w[1], 32, 46), 8u);
    // Extents are stored less one: 4 as 3 here, and the input's 16 as 15 below.
    EXPECT_EQ(Bits(w[2], 12, 23), 3u);
    EXPECT_EQ(Bits(w[4], 22, 31), 3u);
    EXPECT_EQ(Bits(w[4], 12, 21), 64u);
    EXPECT_EQ(Bits(w[5], 28, 39), 15u);
    EXPECT_EQ(w[7], 0x134u | pad << 12) << "only pad value 0";
    EXPECT_EQ(w[8], pool);
    EXPECT_EQ(w[9], 0x10000u);
  }
  // An extent wider than its field is refused.
  input.extents[0] = 5000;
  buffer_.count = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGenDsuHalvingV31(&buffer_, output, input, true), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qxdk
