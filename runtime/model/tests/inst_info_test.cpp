// The instruction records: every rule of the first-generation readers with its message and
// status, the chains they link, chain roots, and the bit-exact write-back of every generation.
#include "runtime/model/inst_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/status.h"

namespace {

// Encodes short instruction streams by hand, runs them through the Q7 and Q7A readers and checks
// the records, links, messages and statuses that come back. SetValue, Op and CheckBits build Word
// pairs, Bytes lays them out as 8 bytes per instruction, and Read calls the reader and copies its
// result. The later tests change such records, or fill them by hand, and pass them to
// qxrtInternalSetInstInfo to compare the rewritten bytes.
struct Word {
  uint32_t w0 = 0;
  uint32_t w1 = 0;
};

// Instructions of the second variant ("Q7A"), or of "Q7 " with `q7`.
Word SetValue(uint32_t reg, uint32_t flag, uint32_t length, uint32_t value, bool q7 = false) {
  // The shift moves flag, register and length together: for Q7A the flag is bit 1, the register
  // bits 2 to 4 and the length starts at bit 5; for Q7 each sits one bit higher. The value is
  // split across both words. For 0x12345 the low six bits, 5, go to the top of w0 and the rest,
  // 0x48D, to the bottom of w1.
  const uint32_t shift = q7 ? 3 : 2;
  return {(flag << (shift - 1)) | reg << shift | length << (shift + 3) | (value & 0x3F) << 26,
          ((value >> 6) & 0x3FFFFFF) | 1u << 26};
}
// The opcode fills the top six bits of the second word, so w1_low must stay below bit 26.
Word Op(uint32_t op, uint32_t w0 = 0, uint32_t w1_low = 0) { return {w0, op << 26 | w1_low}; }
// In the streams below, opcodes 32, 33, 35 and 36 are checked by bit 57 - opcode, for example bit
// 22 for opcode 35.
Word CheckBits(uint32_t bits) { return Op(8, 0, bits); }

std::vector<uint8_t> Bytes(const std::vector<Word>& words) {
  std::vector<uint8_t> bytes(8 * words.size());
  for (size_t k = 0; k < words.size(); ++k) {
    std::memcpy(bytes.data() + 8 * k, &words[k].w0, 4);
    std::memcpy(bytes.data() + 8 * k + 4, &words[k].w1, 4);
  }
  return bytes;
}

struct ReadResult {
  int32_t status = 0;
  std::string err;
  std::vector<InstInfo> records;
};

ReadResult Read(const std::vector<Word>& words, bool q7 = false) {
  const std::vector<uint8_t> bytes = Bytes(words);
  // Starting from null lets the failure branch below see that a failed read hands the caller no
  // array.
  InstInfo* out = nullptr;
  ReadResult r;
  testing::internal::CaptureStderr();
  r.status = q7 ? qxrtInternalQ7GetInstInfo(&out, bytes.data(), static_cast<uint32_t>(bytes.size()))
                : qxrtInternalQ7AGetInstInfo(&out, bytes.data(), static_cast<uint32_t>(bytes.size()));
  r.err = testing::internal::GetCapturedStderr();
  if (r.status == 0) {
    // The reader's array has one record per instruction. It is copied before the free, so the
    // result outlives it.
    r.records.assign(out, out + words.size());
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  return r;
}

TEST(InstInfoReaderTest, EveryRuleGivesItsMessageAndStatus) {
  struct Case {
    const char* name;
    std::vector<Word> stream;
    int32_t status;
    const char* message;  // empty: no message line, only the report
  };
  // Streams that expect 0 also pin the order a rule needs: the opcode 32 load passes right after a
  // set of non-zero length and fails with 57 when that set is missing, has length 0 or is another
  // instruction. The two paired-set streams differ just in the second set's flag, 0 accepted and 1
  // refused.
  const Case cases[] = {
      {"empty stream", {}, 0, ""},
      {"one return", {Op(9)}, 0, ""},
      {"invalid opcode", {Op(12)}, 60, "Invalid inst opcode 12\n"},
      {"opcode 39 is invalid", {Op(39)}, 60, "Invalid inst opcode 39\n"},
      {"unchecked at return",
       {Op(35), Op(9)},
       60,
       "Pending unchecked inst with opcode 35 at index 0 exists when reach return inst at index 1\n"},
      {"set pending at return",
       {SetValue(1, 0, 4, 0), Op(9)},
       60,
       "Pending set inst at index 0 exists when reach return inst at index 1\n"},
      {"same opcode twice",
       {Op(35), Op(35)},
       60,
       "Pending unchecked inst with opcode 35 at index 0 when reach same opcode as index 1\n"},
      {"check of nothing", {CheckBits(0)}, 60, "Check inst at index 0 checks nothing\n"},
      {"check finds nothing pending",
       {CheckBits(1u << 22)},
       60,
       "Check inst at index 0 finds no pending async inst with opcode 35\n"},
      {"unchecked at the end", {Op(35)}, 60, "inst opcode 35 at index 0 is not checked\n"},
      {"set at the end", {SetValue(1, 0, 4, 0)}, 60, "1 pending set insts without work inst\n"},
      {"dpp before any dpp load",
       {Op(41), CheckBits(1u << 15)},
       60,
       "The Dpp instruction at index 0 finds no match checked dpp load\n"},
      {"load after a length set", {SetValue(1, 0, 4, 0), Op(32), CheckBits(1u << 25)}, 0, ""},
      {"load after another set", {Op(2), Op(32), CheckBits(1u << 25)}, 57, ""},
      {"load with zero length", {SetValue(1, 0, 0, 0), Op(32), CheckBits(1u << 25)}, 57, ""},
      {"load first", {Op(32), CheckBits(1u << 25)}, 57, ""},
      {"opcode 33 with a zero count", {SetValue(1, 0, 4, 0), Op(33), CheckBits(1u << 24)}, 57, ""},
      {"opcode 33 paired sets",
       {SetValue(1, 1, 4, 0), SetValue(2, 0, 4, 0), Op(33, 0, 1u << 24 | 1u << 12), CheckBits(1u << 24)},
       0,
       ""},
      {"opcode 33 paired sets both flagged",
       {SetValue(1, 1, 4, 0), SetValue(2, 1, 4, 0), Op(33, 0, 1u << 24 | 1u << 12), CheckBits(1u << 24)},
       57,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Read(c.stream);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      // A good stream must leave the error stream empty, so a stray warning fails here too.
      EXPECT_EQ(r.err, "");
      continue;
    }
    const std::string report = std::string(qxrtGetErrorName(static_cast<uint32_t>(c.status))) + "\nfile=";
    EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
    // Rules with a message print it after a prefix naming the reader. The others give the report
    // alone, which the missing "[QXRT" tag shows.
    if (*c.message != '\0') {
      EXPECT_NE(r.err.find("(line "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" in qxrtInternalQ7AGetInstInfo from file="), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string(") ") + c.message), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("[QXRT"), std::string::npos) << r.err;
    }
  }
}

TEST(InstInfoReaderTest, ChainsLinkSetsWorkAndCheck) {
  // A check between a set and its work instruction does not consume the set.
  const ReadResult r = Read({Op(35), SetValue(3, 0, 4, 0x12345), CheckBits(1u << 22), Op(7), Op(9)});
  ASSERT_EQ(r.status, 0) << r.err;
  const InstInfo& set = r.records[1];
  EXPECT_EQ(set.is_set, 1);
  EXPECT_EQ(set.reg, 3);
  EXPECT_EQ(set.value, 0x12345);
  // The set at 1 skips the check at 2 and links to the work instruction at 3, while the check
  // pairs with opcode 35 at 0.
  EXPECT_EQ(set.next_related_inst_index, 3u);
  EXPECT_EQ(r.records[3].prev_related_inst_index, 1u);
  EXPECT_EQ(r.records[2].has_checked, 1);
  EXPECT_EQ(r.records[0].next_related_inst_index, 2u);
  EXPECT_EQ(r.records[2].prev_related_inst_index, 0u);
  // An instruction without a register reads back as 255.
  EXPECT_EQ(r.records[0].reg, 255);
  // FindRelatedRoot gets a pointer to one record and reaches the earlier ones in the same array,
  // so the records have to lie contiguous and in index order. From 3 it follows the link to 1 and
  // stops there.
  InstInfo records[5];
  std::copy(r.records.begin(), r.records.end(), records);
  EXPECT_EQ(InstInfo::FindRelatedRoot(&records[3]), &records[1]);
}

TEST(InstInfoReaderTest, TwoOpcodesInOneCheckWarnAndBothAreConsumed) {
  // The check names opcodes 35 and 36 at once. That is a warning and not an error, and both
  // records end up linked to the same check at index 2.
  const ReadResult r = Read({Op(35), Op(36), CheckBits(1u << 22 | 1u << 21), Op(9)});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" [QXRT WARN] (LINE "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: Current implementation assumes each check instruction only check one async "
                       "instruction\n.May have issues if check more than one\n"),
            std::string::npos);
  EXPECT_EQ(r.records[0].next_related_inst_index, 2u);
  EXPECT_EQ(r.records[1].next_related_inst_index, 2u);
}

TEST(InstInfoReaderTest, DppChainsJoinTheirCheckedLoad) {
  // A load of the Dpp unit (target 40), checked at 2; a Dpp instruction checked at 4 joins it.
  const ReadResult r =
      Read({SetValue(1, 0, 4, 0), Op(32, 40u << 14), CheckBits(1u << 25), Op(41), CheckBits(1u << 16)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The link goes to the check at 2 and not to the load at 1: a load counts for the Dpp
  // instruction once it has been checked.
  EXPECT_EQ(r.records[3].prev_related_inst_index, 2u);
  EXPECT_EQ(r.records[2].next_related_inst_index, 3u);
}

TEST(InstInfoReaderTest, TheFirstVariantReadsItsOwnFieldPositions) {
  // The value has bits set on both sides of the split at bit 6, so it comes back whole only if
  // both words are joined in the right places.
  const ReadResult r =
      Read({SetValue(5, 1, 9, 0x3ABCDEF1u, true), SetValue(2, 0, 9, 7, true), Op(32), CheckBits(1u << 25)}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.records[0].reg, 5);
  EXPECT_EQ(r.records[0].set_flag, 1);
  EXPECT_EQ(static_cast<uint32_t>(r.records[0].value), 0x3ABCDEF1u);
  const ReadResult bad = Read({Op(41), CheckBits(1u << 15)}, true);
  EXPECT_NE(bad.err.find(" in qxrtInternalQ7GetInstInfo from file="), std::string::npos);
}

TEST(InstInfoRootDeathTest, LinksOutOfOrderFailTheAssertion) {
  InstInfo records[3] = {};
  // A record that is its own predecessor is the root of a chain; the test then links 2 to 1 by
  // hand.
  for (uint32_t i = 0; i < 3; ++i) records[i].index = records[i].prev_related_inst_index = i;
  records[2].prev_related_inst_index = 1;
  // Record 1 now claims index 7, so the step from 2 lands on a record whose index does not match.
  records[1].index = 7;
  EXPECT_DEATH(InstInfo::FindRelatedRoot(&records[2]), "prev_info->index == prev_index");
  records[1].index = 1;
  // Record 1 points forward to 2 and 2 back to 1. Without the assertion that links never rise, the
  // walk would circle between them.
  records[1].prev_related_inst_index = 2;
  EXPECT_DEATH(InstInfo::FindRelatedRoot(&records[2]), "prev_info->prev_related_inst_index <= prev_index");
}

TEST(SetInstInfoTest, FirstGenerationWordsAreRewrittenBitExactly) {
  for (const bool q7 : {false, true}) {
    SCOPED_TRACE(q7 ? "Q7" : "Q7A");
    std::vector<Word> words = {SetValue(4, 1, 0x1F, 0x100, q7), SetValue(1, 0, 0x33, 0x200, q7), Op(32),
                               CheckBits(1u << 25)};
    std::vector<uint8_t> bytes = Bytes(words);
    const ReadResult r = Read(words, q7);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<InstInfo> records = r.records;
    // The top bit is set, so this also shows that a value negative in the signed field keeps all
    // 32 bits.
    records[1].value = static_cast<int32_t>(0xFEDCBA98u);
    records[0].reg = 2;
    const uint32_t march = q7 ? QXRT_MARCH_Q7 : QXRT_MARCH_Q7A;
    ASSERT_EQ(qxrtInternalSetInstInfo(bytes.data(), static_cast<uint32_t>(bytes.size()), records.data(), march), 0);
    // Just the register of word 0 and the value of word 1 may change. Flags, lengths and the two
    // unmodified words must match bit for bit, which comparing the whole stream covers.
    words[0] = SetValue(2, 1, 0x1F, 0x100, q7);
    words[1] = SetValue(1, 0, 0x33, 0xFEDCBA98u, q7);
    EXPECT_EQ(bytes, Bytes(words));
    // The three-bit field could hold 6, yet the writer refuses it with 57 for both variants.
    records[0].reg = 6;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalSetInstInfo(bytes.data(), static_cast<uint32_t>(bytes.size()), records.data(), march), 57);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("qxrtErrorForDeveloper"), std::string::npos);
  }
}

TEST(SetInstInfoTest, SecondGenerationMemoryWordsKeepAnImplicitRegister) {
  // In these 64-bit words the opcode takes the low 12 bits, the register the four bits from 12 and
  // the value starts at bit 16, counted in units of 16. Bits 44 and 48 upward carry other data
  // that the rewrite must keep.
  const uint64_t explicit_word = 341 | uint64_t{5} << 12 | uint64_t{0x12} << 16 | uint64_t{0xAB} << 48;
  const uint64_t implicit_word = 357 | uint64_t{0xA} << 12 | uint64_t{0x34} << 16 | uint64_t{1} << 44;
  const uint64_t other_word = 100 | uint64_t{0xFFFF} << 12;
  std::vector<uint8_t> bytes(24);
  std::memcpy(bytes.data(), &explicit_word, 8);
  std::memcpy(bytes.data() + 8, &implicit_word, 8);
  std::memcpy(bytes.data() + 16, &other_word, 8);
  InstInfo records[3] = {};
  records[0].reg = 7;
  // 0x160 is stored as 0x16, its sixteenth part.
  records[0].value = 0x120 + 0x40;
  records[1].reg = 255;
  // Register 255 with the flag set replaces the value but keeps the register bits already in the
  // word, here 0xA. The third record has 255 without the flag, and its word stays as it was.
  records[1].set_flag = 1;
  records[1].value = 0x1000;
  records[2].reg = 255;
  ASSERT_EQ(qxrtInternalSetInstInfo(bytes.data(), 24, records, QXRT_MARCH_V31), 0);
  uint64_t w[3];
  std::memcpy(w, bytes.data(), 24);
  EXPECT_EQ(w[0], 341 | uint64_t{7} << 12 | uint64_t{0x16} << 16 | uint64_t{0xAB} << 48);
  EXPECT_EQ(w[1], 357 | uint64_t{0xA} << 12 | uint64_t{0x100} << 16 | uint64_t{1} << 44);
  EXPECT_EQ(w[2], other_word);

  // 0x121 is not a multiple of 16 and so cannot be stored in the value field.
  records[0].value = 0x121;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalSetInstInfo(bytes.data(), 24, records, QXRT_MARCH_V3E), 57);
  EXPECT_EQ(qxrtInternalSetInstInfo(bytes.data(), 20, records, QXRT_MARCH_V3S), 57);
  // The record still holds 0x121, but the status is 51 and not 57: an unknown march is turned away
  // before the values are looked at.
  EXPECT_EQ(qxrtInternalSetInstInfo(bytes.data(), 24, records, 0x3F3F3F), 51);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qxrtErrorFunctionNotImplemented"), std::string::npos);
}

}  // namespace
