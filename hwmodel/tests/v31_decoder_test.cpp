// The instruction decoder: the class keys of second-generation words, the refusals, a round trip
// of every class through its encoder and the decoder, and block decoding from device memory with
// the instruction index and offset maps.
#include "hwmodel/v31_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/report.h"
#include "hwmodel/v31_simulator.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// The table differs in the low bits alone: bits 0 to 3 select, bits 4 to 10 hold an id, and bit 11
// is the go flag, so 0x0155 and 0x0955 give the same class with go off and on.
TEST(V31DecoderTest, KeysSelectTheClass) {
  struct Case {
    uint64_t low_bits;
    const char* name;
    bool go;
  };
  const Case cases[] = {
      {0x0155, "V31Load", false},
      {0x0955, "V31Load", true},
      {0x0107, "V31Conv", false},
      {0x0109, "V31Conv", false},
      {0x0147, "V31ConvSubKernel", false},
      {0x0105, "V31LoadStoreSramSize", false},
      {0x0146, "V31LoadStoreNstride", false},
      {0x0096, "V31TensorRange", false},
      {0x0103, "V31Transform", false},
      {0x0000, "V31Check", false},
      {0x000F, "V31Interrupt", false},
      {0x0028, "V31Conv01ShareMode", false},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<isa::V31BInst> inst = DecodeV31Word(c.low_bits);
    ASSERT_NE(inst, nullptr) << std::hex << c.low_bits;
    EXPECT_EQ(inst->GetName(), c.name) << std::hex << c.low_bits;
    EXPECT_EQ(inst->GetGo(), c.go) << std::hex << c.low_bits;
    EXPECT_TRUE(inst->AllFieldsAreSet()) << c.name;
  }
  // The key is not a copy of the low bits. These two words differ in bit 0 alone, yet their keys
  // also differ in the top digit, and the table above gives them different classes.
  EXPECT_EQ(GetV31DecodingKey(0x0147), 0x2141u);
  EXPECT_EQ(GetV31DecodingKey(0x0146), 0x3140u);
  // A word with an unknown key gives null here rather than an exit; DecodeBinaryInstructions is
  // what turns it into a user error.
  EXPECT_EQ(DecodeV31Word(0x01F2), nullptr);
  // Selector 0 takes no id. 0x0010 carries id 1, so the key function dies in a check, which is
  // neither a null result nor a user error.
  EXPECT_DEATH(GetV31DecodingKey(0x0010), "reg_id == 0U");
  // A signed field is sign-extended: threshold bits of all ones read as -1.
  const auto filter = std::dynamic_pointer_cast<isa::V31Filter>(DecodeV31Word(0x166 | (uint64_t{0xFFFF} << 12)));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->GetFilterValueA(), -1);
}

TEST(V31DecoderTest, AFieldBeyondItsLimitIsRefused) {
  // Range slice id 1000 of a tensor range: the field holds at most 767.
  EXPECT_EXIT(DecodeV31Word(0x0015 | (uint64_t{1000} << 12)), ::testing::ExitedWithCode(2),
              "ERROR: invalid V31 instruction word 0x3e8015: V31TensorRange field RangeSliceId cannot hold 1000");
  // Store mode 6 is the unset value.
  EXPECT_EXIT(DecodeV31Word(0x0156 | (uint64_t{6} << 45)), ::testing::ExitedWithCode(2), "field StoreMode");
}

// Every class with each field set from a seed, as its encoder takes it: selectors that keep the
// word's key (load unit, first convolution unit), every other field any code its setter takes.
uint32_t Pick(uint32_t seed, uint32_t bit, uint64_t span) {
  // The hash depends on seed and field number alone, so a failing seed can be repeated. The span
  // is 64 bits wide because a full-word field passes 2^32, which 32 bits cannot hold.
  uint64_t h = (uint64_t{seed} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{bit + 1} * 0xC2B2AE3D27D4EB4Full);
  // Both multipliers are odd, so without this fold the lowest bit would be just the parity of seed
  // xor (bit + 1), and a span of 2 would follow a plain pattern over the fields.
  h ^= h >> 29;
  return static_cast<uint32_t>(h % span);
}

template <typename T>
T PickEnum(uint32_t seed, uint32_t bit, uint32_t max) {
  uint32_t v = Pick(seed, bit, uint64_t{max} + 1);
  // INVALID may lie between 0 and max, so a pick that lands on it is replaced by code 0.
  if (v == static_cast<uint32_t>(T::INVALID)) v = 0;
  return static_cast<T>(v);
}
template <>
isa::module_selector_t PickEnum<isa::module_selector_t>(uint32_t, uint32_t, uint32_t) {
  return isa::module_selector_t::LOAD;
}
template <>
isa::conv_selector_t PickEnum<isa::conv_selector_t>(uint32_t seed, uint32_t bit, uint32_t) {
  // Either selector has to lead back to the same class, since the round trip compares class names.
  return Pick(seed, bit, 2) == 0 ? isa::conv_selector_t::CONV_A : isa::conv_selector_t::CONV_B;
}

using Maker = std::function<std::shared_ptr<isa::V31BInst>(uint32_t seed)>;

std::vector<Maker> EveryClass() {
  std::vector<Maker> makers;
// This macro leaves the lambda open and QXDK_V31_END closes it. The field lines of the .def file
// between them expand to setter calls on `inst`, so the three kinds of macro must agree on that
// name and on `seed`.
#define QXDK_V31_CLASS(cls, opcode, count) \
  makers.push_back([](uint32_t seed) {     \
    auto inst = std::make_shared<isa::cls>();
#define QXDK_V31_END(cls, extra) \
  return inst;                   \
  });
#define QXDK_V31_UINT(k, Name, name, first, width, max) inst->Set##Name(Pick(seed, k, uint64_t{max} + 1));
#define QXDK_V31_WORD(k, Name, name, first) inst->Set##Name(Pick(seed, k, uint64_t{1} << 32));
// The span is formed in 64 bits so that a wide range cannot overflow. With limits -32768 and 32767
// it is 65536, and picks 0 and 65535 give the two limits themselves.
#define QXDK_V31_SINT(k, Name, name, first, width, min, max) \
  inst->Set##Name(static_cast<int32_t>(int64_t{min} + Pick(seed, k, uint64_t(int64_t{max} - int64_t{min} + 1))));
#define QXDK_V31_SWORD(k, Name, name, first) inst->Set##Name(static_cast<int32_t>(Pick(seed, k, uint64_t{1} << 32)));
#define QXDK_V31_BOOL(k, Name, name, first, width) inst->Set##Name(Pick(seed, k, 2) != 0);
#define QXDK_V31_ENUM(k, Name, name, type, first, width, max, initial) \
  inst->Set##Name(PickEnum<isa::type>(seed, k, max));
#include "isa/v31/v31_binst_fields.def"
  return makers;
}

TEST(V31DecoderTest, EveryClassRoundTripsThroughItsEncoder) {
  const std::vector<Maker> makers = EveryClass();
  // Guards against a .def file that expands to fewer classes than expected; a class added there
  // has to be counted here.
  ASSERT_EQ(makers.size(), 30u);
  for (const Maker& make : makers) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      const std::shared_ptr<isa::V31BInst> inst = make(seed);
      // The makers fill the fields of the .def file but not the go flag, so it is set apart: off
      // for odd seeds, on for even ones.
      inst->SetGo(seed % 2 == 0);
      const uint64_t word = inst->EncodeWord();
      const std::shared_ptr<isa::V31BInst> decoded = DecodeV31Word(word);
      ASSERT_NE(decoded, nullptr) << inst->GetName() << " seed " << seed;
      EXPECT_EQ(decoded->GetName(), inst->GetName()) << seed;
      // Comparing the encoded words covers all fields at once, without naming any of them.
      EXPECT_EQ(decoded->EncodeWord(), word) << inst->GetName() << " seed " << seed;
      EXPECT_EQ(decoded->GetGo(), inst->GetGo()) << inst->GetName();
      EXPECT_TRUE(decoded->AllFieldsAreSet()) << inst->GetName();
    }
  }
}

TEST(V31DecoderTest, ArbitraryWordsDecodeToThemselvesOrAreRefusedAsUserErrors) {
  // Within this scope a user error is thrown as UserError instead of ending the process, so
  // thousands of words can be tried without a child process for each.
  ScopedUserErrorsAsExceptions errors_as_exceptions;
  uint64_t state = 0x243F6A8885A308D3ull;
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Low bits from a small set of selectors and ids, so that most words reach a class.
    uint64_t word = (state >> 11) & ~uint64_t{0xFFFF};
    // The low 16 bits were cleared above. This puts back a random selector and go flag, and an id
    // from 0 to 24 in bits 4 to 8.
    word |= (state & 0x80F) | (((state >> 4) % 25) << 4);
    const uint64_t selector = word & 0xF;
    // Selector 0 with a nonzero id is the 0x0010 case above: it dies in a check that the catch
    // below would not see. Selector 15 is held to the same rule.
    if ((selector == 0 || selector == 15) && ((word >> 4) & 0x7F) != 0) continue;
    try {
      const std::shared_ptr<isa::V31BInst> inst = DecodeV31Word(word);
      if (inst == nullptr) continue;
      ++decoded;
      // The second decoding starts from the encoded instruction, not from `word`, whose random
      // upper bits may lie outside the fields of the class.
      const std::shared_ptr<isa::V31BInst> again = DecodeV31Word(inst->EncodeWord());
      ASSERT_NE(again, nullptr) << std::hex << word;
      EXPECT_EQ(again->GetName(), inst->GetName()) << std::hex << word;
      EXPECT_EQ(again->EncodeWord(), inst->EncodeWord()) << std::hex << word;
      EXPECT_EQ(inst->GetGo(), ((word >> 11) & 1) != 0);
    } catch (const UserError& error) {
      EXPECT_EQ(error.status(), 2);
      EXPECT_THAT(error.text(), ::testing::StartsWith("ERROR: invalid V31 instruction word 0x"));
    }
  }
  // Unknown and refused words also pass the loop, so this makes sure that enough words were really
  // decoded.
  EXPECT_GT(decoded, 100);
}

std::unique_ptr<MarchConfig> March(uint32_t code) {
  auto march = std::make_unique<testing::FakeMarchConfig>(code, 8, 1);
  march->pe_num = 1;
  march->slice_num = 8;
  march->slice_height = 64;
  march->register_num = 12;
  return march;
}

TEST(V31DecoderTest, BlockDecodingFillsTheMaps) {
  V31Simulator simulator(March(kMarchV31));
  std::vector<uint8_t> memory(256, 0);
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = 256;
  const uint64_t words[] = {0x0955, 0x0015, 0x0000};
  std::memcpy(memory.data() + 64, words, sizeof(words));
  const BInstList insts = DecodeBinaryInstructions(simulator, 64, 3);
  ASSERT_EQ(insts.size(), 3u);
  EXPECT_EQ(insts[1]->GetName(), "V31TensorRange");
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(simulator.inst_index.at(insts[i].get()), i);
    // Offsets are device addresses, not positions in the block: 64, 72 and 80. The maps are keyed
    // by raw pointer, so `insts` must stay alive while they are looked up.
    EXPECT_EQ(simulator.inst_offset.at(insts[i].get()), 64 + 8 * i);
  }
  // Decoding an empty block still clears the maps left by the block before it.
  EXPECT_TRUE(DecodeBinaryInstructions(simulator, 64, 0).empty());
  EXPECT_TRUE(simulator.inst_index.empty());
  // The block must lie in device memory; the end is formed in 64 bits.
  EXPECT_EXIT(DecodeBinaryInstructions(simulator, 248, 2), ::testing::ExitedWithCode(2),
              "ERROR: Inst access invalid memory region");
  // The end is 0xFFFFFFF8 + 8 x 0x20000001 = 0x200000000. Cut to 32 bits it would be 0 and seem to
  // lie inside the 256 bytes.
  EXPECT_EXIT(DecodeBinaryInstructions(simulator, 0xFFFFFFF8, 0x20000001), ::testing::ExitedWithCode(2),
              "ERROR: Inst access invalid memory region");
  const uint64_t unknown = 0x01F2;
  std::memcpy(memory.data() + 64, &unknown, sizeof(unknown));
  EXPECT_EXIT(DecodeBinaryInstructions(simulator, 64, 1), ::testing::ExitedWithCode(2),
              "ERROR: unrecognized V31 opcode 1f2\n");
}

TEST(V31DecoderTest, FirstGenerationWordsUseTheirDecoders) {
  V31Simulator simulator(March(kMarchQ7A));
  std::vector<uint8_t> memory(64, 0);
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = 64;
  const BInstList insts = DecodeBinaryInstructions(simulator, 0, 2);
  ASSERT_EQ(insts.size(), 2u);
  // The entry point is the same as for V31; the march code given to the simulator decides which
  // instruction classes come back.
  EXPECT_NE(dynamic_cast<const isa::Q7ABInst*>(insts[0].get()), nullptr);
}

}  // namespace
}  // namespace qxdk
