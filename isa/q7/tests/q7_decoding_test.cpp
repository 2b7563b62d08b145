// The first-generation instruction words of both chips and their decoders: worked words, the
// differences between the chips' layouts, unknown opcodes and the round trip of every class.
#include "isa/q7/q7_decoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "isa/q7/tests/q7_test_support.h"

namespace qxdk::isa {
namespace {

using q7_test::AllClasses;
using q7_test::Bytes;
using q7_test::ClassEntry;
using Word = std::array<uint8_t, 8>;

std::unique_ptr<Q7FamilyBInst> Decode(bool second_revision, const Word& word) {
  if (second_revision) return DecodeQ7AInst(word.data());
  return DecodeQ7Inst(word.data());
}

std::vector<uint32_t> FieldValues(const Q7FamilyBInst& inst) {
  std::vector<uint32_t> values;
  for (size_t i = 0; i < inst.GetFields().size(); ++i) values.push_back(inst.GetFieldValue(i));
  return values;
}

TEST(Q7WordsTest, WorkedWords) {
  auto set_feature = std::make_shared<Q7SetFeature>();
  set_feature->SetParam0(1);
  set_feature->SetParam1(2);
  set_feature->SetParam2(3);
  set_feature->SetParam3(4);
  set_feature->SetParam4(5);
  auto set_ddr = std::make_shared<Q7SetDdrAddr>();
  set_ddr->SetParam0(1);
  set_ddr->SetParam1(2);
  set_ddr->SetParam2(3);
  set_ddr->SetParam3(4294967295u);
  auto set_ddr_a = std::make_shared<Q7ASetDdrAddr>();
  set_ddr_a->SetParam0(1);
  set_ddr_a->SetParam1(2);
  set_ddr_a->SetParam2(3);
  set_ddr_a->SetParam3(4294967295u);
  auto check = std::make_shared<Q7Check>();
  for (size_t i = 0; i < Q7Check::kFieldCount; ++i) check->SetFieldValue(i, 0);
  check->SetParam0(1);
  check->SetParam2(1);
  check->SetParam9(1);
  struct Case {
    const char* name;
    std::shared_ptr<BInst> inst;
    Word want;
  };
  const Case kCases[] = {
      {"Q7SetFeature 1, 2, 3, 4, 5", set_feature, {0x04, 0x10, 0x00, 0x18, 0x00, 0x01, 0x0A, 0x0C}},
      {"Q7SetDdrAddr 1, 2, 3, all 32 bits", set_ddr, {0xD4, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07}},
      {"Q7ASetDdrAddr 1, 2, 3, all 32 bits", set_ddr_a, {0x6A, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07}},
      {"Q7Check of the second post-process stage, RoiResize and Load", check, {0, 0, 0, 0, 0, 0x80, 0x02, 0x22}},
      {"Q7Conv with every field 0", std::make_shared<Q7Conv>(), {0, 0, 0, 0, 0, 0, 0, 0x94}},
      {"Q7Return", std::make_shared<Q7Return>(), {0, 0, 0, 0, 0, 0, 0, 0x24}},
      {"Q7AReturn", std::make_shared<Q7AReturn>(), {0, 0, 0, 0, 0, 0, 0, 0x24}},
      {"Q7Nop", std::make_shared<Q7Nop>(), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Bytes(*c.inst), c.want) << c.name;
    // Encoding again gives the same word; so does a clone.
    EXPECT_EQ(Bytes(*c.inst), Bytes(*c.inst->Clone())) << c.name;
  }
}

TEST(Q7DecodingTest, WorkedWordsDecodeToTheirFields) {
  struct Case {
    const char* name;
    bool second_revision;
    Word word;
    std::string want_class;
    std::vector<uint32_t> want_fields;
  };
  const Case kCases[] = {
      {"eight zero bytes", false, {}, typeid(Q7Nop).name(), {}},
      {"eight zero bytes, second revision", true, {}, typeid(Q7ANop).name(), {}},
      {"opcode 9 alone", false, {0, 0, 0, 0, 0, 0, 0, 0x24}, typeid(Q7Return).name(), {}},
      {"SetFeature",
       false,
       {0x04, 0x10, 0x00, 0x18, 0x00, 0x01, 0x0A, 0x0C},
       typeid(Q7SetFeature).name(),
       {1, 2, 3, 4, 5}},
      {"the same SetFeature word on the second revision",
       true,
       {0x04, 0x10, 0x00, 0x18, 0x00, 0x01, 0x0A, 0x0C},
       typeid(Q7ASetFeature).name(),
       {1, 2, 3, 4, 5}},
      {"SetDdrAddr",
       false,
       {0xD4, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07},
       typeid(Q7SetDdrAddr).name(),
       {1, 2, 3, 4294967295u}},
      // Bits 0-1 belong to no field of the first chip's SetDdrAddr.
      {"SetDdrAddr with bits outside its fields",
       false,
       {0xD7, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07},
       typeid(Q7SetDdrAddr).name(),
       {1, 2, 3, 4294967295u}},
  };
  for (const Case& c : kCases) {
    const auto inst = Decode(c.second_revision, c.word);
    ASSERT_NE(inst, nullptr) << c.name;
    EXPECT_EQ(typeid(*inst).name(), c.want_class) << c.name;
    EXPECT_EQ(FieldValues(*inst), c.want_fields) << c.name;
    EXPECT_TRUE(inst->AllFieldsAreSet()) << c.name;
    EXPECT_EQ(inst->annotation, "") << c.name;
    EXPECT_EQ(inst->origin_id, -1) << c.name;
  }
  // Re-encoding drops the bits outside the fields.
  const Word outside = {0xD7, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07};
  EXPECT_EQ(Bytes(*DecodeQ7Inst(outside.data())), (Word{0xD4, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x07}));
  // Bit 50 of a Check word is no unit's.
  const Word check = {0, 0, 0, 0, 0, 0, 0x04, 0x20};
  const auto decoded_check = DecodeQ7AInst(check.data());
  EXPECT_EQ(FieldValues(*decoded_check), std::vector<uint32_t>(10, 0));
  EXPECT_EQ(Bytes(*decoded_check), (Word{0, 0, 0, 0, 0, 0, 0, 0x20}));
}

TEST(Q7DecodingTest, TheChipsReadConvAndReorderWordsDifferently) {
  // Conv, bits 2-9 set: the first chip's two fields that are 0 as assembled (7 bits at 2-8, bit
  // 9); the second revision's bias slice at bits 4-9, and bits 2-3 belong to none of its fields.
  const Word conv = {0xFC, 0x03, 0, 0, 0, 0, 0, 0x94};
  const auto q7_conv = DecodeQ7Inst(conv.data());
  const auto q7a_conv = DecodeQ7AInst(conv.data());
  ASSERT_NE(AsQ7<Q7Conv>(q7_conv.get()), nullptr);
  ASSERT_NE(AsQ7<Q7AConv>(q7a_conv.get()), nullptr);
  EXPECT_EQ(FieldValues(*q7_conv), (std::vector<uint32_t>{127, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(FieldValues(*q7a_conv), (std::vector<uint32_t>{63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(*q7_conv), conv);
  EXPECT_EQ(Bytes(*q7a_conv), (Word{0xF0, 0x03, 0, 0, 0, 0, 0, 0x94}));
  // A kernel width of 9 and 17 kernel groups minus one: the same bits, the same fields one name
  // apart (Q7 param6 and param7, Q7A param5 and param6).
  Q7Conv first;
  first.SetParam6(9);
  first.SetParam7(17);
  const auto second = DecodeQ7AInst(Bytes(first).data());
  const auto* second_conv = AsQ7<Q7AConv>(second.get());
  ASSERT_NE(second_conv, nullptr);
  EXPECT_EQ(second_conv->GetParam5(), 9u);
  EXPECT_EQ(second_conv->GetKernelBatchKM1(), 17u);

  // Reorder, bits 24-39 set. Q7: param1 (22-25) takes bits 24-25, param2 (26-39) 14 bits; Q7A:
  // param2 (24-38) 15 bits, param3 (39-49) bit 39.
  const Word reorder = {0, 0, 0, 0xFF, 0xFF, 0, 0, 0x8C};
  const auto q7_reorder = DecodeQ7Inst(reorder.data());
  const auto q7a_reorder = DecodeQ7AInst(reorder.data());
  EXPECT_EQ(FieldValues(*q7_reorder), (std::vector<uint32_t>{0, 12, 0x3FFF, 0, 0, 0, 0}));
  EXPECT_EQ(FieldValues(*q7a_reorder), (std::vector<uint32_t>{0, 0, 0x7FFF, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(*q7_reorder), reorder);
  EXPECT_EQ(Bytes(*q7a_reorder), reorder);
}

TEST(Q7DecodingDeathTest, OpcodesWithoutAKind) {
  struct Case {
    uint32_t opcode;
    uint8_t top_byte;
  };
  const Case kCases[] = {{39, 0x9C}, {42, 0xA8}, {12, 0x30}, {31, 0x7C}, {63, 0xFC}};
  for (const Case& c : kCases) {
    const Word word = {0, 0, 0, 0, 0, 0, 0, c.top_byte};
    const std::string n = std::to_string(c.opcode);
    EXPECT_EXIT(DecodeQ7Inst(word.data()), ::testing::ExitedWithCode(2), "^ERROR: unrecognized q7 opcode " + n + "\n$")
        << n;
    EXPECT_EXIT(DecodeQ7AInst(word.data()), ::testing::ExitedWithCode(2),
                "^ERROR: unrecognized q7a opcode " + n + "\n$")
        << n;
  }
}

TEST(Q7DecodingTest, EveryClassRoundTripsRandomFields) {
  // Fixed seed: random in-range values through the setters encode, decode to the same class and
  // values, and encode to the same word; a random word decodes and re-encodes to itself with the
  // bits outside the fields cleared.
  std::mt19937_64 random(0x5eed);
  ASSERT_EQ(AllClasses().size(), 42u);
  for (const ClassEntry& entry : AllClasses()) {
    for (int round = 0; round < 200; ++round) {
      const auto inst = entry.make();
      uint64_t field_bits = 0;
      for (const Q7Field& f : inst->GetFields()) {
        inst->SetFieldValue(f.index, static_cast<uint32_t>(random()) & f.Max());
        field_bits |= uint64_t{f.Max()} << f.first_bit;
      }
      const Word word = Bytes(*inst);
      const auto decoded = Decode(entry.second_revision, word);
      ASSERT_EQ(typeid(*decoded), typeid(*inst)) << entry.name;
      EXPECT_EQ(FieldValues(*decoded), FieldValues(*inst)) << entry.name;
      EXPECT_EQ(Bytes(*decoded), word) << entry.name;

      const uint64_t noise = (random() & ((uint64_t{1} << 58) - 1)) | (uint64_t{entry.opcode} << 58);
      Word noisy;
      for (int i = 0; i < 8; ++i) noisy[i] = static_cast<uint8_t>(noise >> (8 * i));
      const auto from_noise = Decode(entry.second_revision, noisy);
      ASSERT_EQ(typeid(*from_noise), typeid(*inst)) << entry.name;
      EXPECT_EQ(from_noise->EncodeWord(), noise & (field_bits | (uint64_t{63} << 58))) << entry.name;
    }
  }
}

}  // namespace
}  // namespace qxdk::isa
