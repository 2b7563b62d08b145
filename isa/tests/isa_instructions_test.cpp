// The encoded widths of the first-generation instruction fields and the second-generation record.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "isa/q7_instructions.h"
#include "isa/v31_instruction_record.h"

namespace qxdk::isa {
namespace {

struct FieldCase {
  const char* name;
  std::function<void(uint64_t)> set;
  uint64_t max;
};

// Each field takes its largest value and refuses the next one.
TEST(Q7InstructionFieldsDeathTest, EveryFieldRefusesAValuePastItsWidth) {
  Q7Store store;
  Q7AStore store_a;
  Q7SetDdrAddr ddr;
  Q7ASetDdrAddr ddr_a;
  Q7ALoad load_a;
  Q7APostProcess post_a;
  const FieldCase kCases[] = {
      {"Q7Store row", [&](uint64_t v) { store.row.Set(v); }, 1023},
      {"Q7AStore row", [&](uint64_t v) { store_a.row.Set(v); }, 2047},
      {"Q7AStore slice quarter", [&](uint64_t v) { store_a.slice_quarter.Set(v); }, 63},
      {"Q7AStore group mode", [&](uint64_t v) { store_a.group_mode.Set(v); }, 3},
      {"Q7AStore leading flag", [&](uint64_t v) { store_a.leading_flag.Set(v); }, 1},
      {"Q7SetDdrAddr byte count", [&](uint64_t v) { ddr.byte_count.Set(v); }, 0xFFFFF},
      {"Q7ASetDdrAddr byte count", [&](uint64_t v) { ddr_a.byte_count.Set(v); }, 0x1FFFFF},
      {"Q7ASetDdrAddr address", [&](uint64_t v) { ddr_a.address.Set(v); }, 0xFFFFFFFFu},
      {"Q7ALoad SRAM start", [&](uint64_t v) { load_a.sram_start.Set(v); }, 63},
      {"Q7APostProcess leading flag", [&](uint64_t v) { post_a.leading_flag.Set(v); }, 1},
  };
  for (const FieldCase& c : kCases) {
    c.set(c.max);
    const std::string value = std::to_string(static_cast<uint32_t>(c.max + 1));
    EXPECT_EXIT(c.set(c.max + 1), ::testing::KilledBySignal(SIGABRT),
                "^Internal Error at line [0-9]+: " + value + " Please contact QXDK Team\n")
        << c.name;
  }
  EXPECT_EQ(store.row.Get(), 1023u);
  EXPECT_EQ(ddr_a.byte_count.Get(), 0x1FFFFFu);
}

TEST(Q7InstructionsTest, CloneKeepsKindRevisionAndFields) {
  Q7AStore store;
  store.row.Set(17);
  store.slice_quarter.Set(5);
  store.stride.Set(3);
  const std::unique_ptr<Q7BInst> copy = store.Clone();
  EXPECT_EQ(copy->GetKind(), Q7InstKind::kStore);
  EXPECT_TRUE(copy->IsSecondRevision());
  const Q7AStore* as_store = AsQ7<Q7AStore>(copy.get());
  ASSERT_NE(as_store, nullptr);
  EXPECT_EQ(as_store->row.Get(), 17u);
  EXPECT_EQ(as_store->slice_quarter.Get(), 5u);
  EXPECT_EQ(as_store->stride.Get(), 3u);
  // The other chip's store and other kinds are not this class.
  EXPECT_EQ(AsQ7<Q7Store>(copy.get()), nullptr);
  EXPECT_EQ(AsQ7<Q7ACheck>(copy.get()), nullptr);
  EXPECT_EQ(AsQ7<Q7AStore>(nullptr), nullptr);
  EXPECT_FALSE(Q7Store().IsSecondRevision());
}

TEST(V31InstructionRecordTest, WordsAreLittleEndianAndBounded) {
  V31InstructionRecord record;
  record.SetWord(V31InstructionRecord::kFunccallIndexWord, 0x11223344u);
  EXPECT_EQ(record.bytes[12], 0x44);
  EXPECT_EQ(record.bytes[15], 0x11);
  EXPECT_EQ(record.GetWord(3), 0x11223344u);
  record.SetWord(15, 7);
  EXPECT_EQ(record.bytes[60], 7);
  EXPECT_THROW(record.GetWord(16), std::out_of_range);
  EXPECT_THROW(record.SetWord(16, 0), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::isa
