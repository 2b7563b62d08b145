// The final hardware instructions of the function calls: the first chip's store rewrite, the
// closing return on a bus boundary, the counters of calls and segments, the dummy instructions
// of a model without accelerator work, the register kinds and the preemption mark.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/codegen/funccall_steps.h"
#include "compiler/tests/funccall_test_support.h"
#include "isa/q7/q7_instructions.h"

namespace qxdk {
namespace {

using testing::EntryBytes;
using testing::ReadAt;
using testing::TestBInst;

// Debug records of 3 bytes; every list takes one cycle per instruction.
EmissionServices TestServices() {
  EmissionServices services;
  services.debug_record_size = [](const BInst&, uint32_t, uint32_t) { return 3u; };
  services.analyze = [](const BInstList& binsts) { return PerfCycles{binsts.size(), binsts.size()}; };
  return services;
}

struct EmissionFixture : testing::FunccallFixture {
  // Only kMarchV31 is built as second generation, with 12 registers; the other codes get the 6 of
  // the first.
  explicit EmissionFixture(uint32_t code = kMarchV31) : FunccallFixture(code, code == kMarchV31) {
    march->slice_height = code == kMarchQ7A ? 2048 : 1024;
  }
  // Adds segments until the index exists, each with pe_number 1 because emission refuses 0. The
  // returned reference points into the segment's vector of calls, so a further call added to the
  // same segment can invalidate it; tests with several calls per segment read them back through
  // the compiler.
  FunccallRecord& AddCall(BInstList binsts, size_t segment = 0) {
    while (compiler.segments.size() <= segment) AddSegment({}).pe_number = 1;
    FunccallRecord& call = compiler.segments[segment].funccalls.emplace_back();
    call.binsts = std::move(binsts);
    return call;
  }
  void Emit() { EmitHardwareInstructions(compiler, TestServices()); }
};

// Makes `count` instructions of kind 9, each tagged with its position.
BInstList Working(size_t count) {
  BInstList binsts;
  for (size_t k = 0; k < count; ++k) binsts.push_back(std::make_shared<TestBInst>(9, static_cast<uint32_t>(k)));
  return binsts;
}

std::vector<uint32_t> Kinds(const BInstList& binsts) {
  std::vector<uint32_t> kinds;
  for (const auto& binst : binsts) kinds.push_back(binst->GetInstKind());
  return kinds;
}

// Sets every field to 0 before the two that matter; doing it afterwards would wipe them. Here
// `bytes` is the size of the whole transfer and `address` its start.
std::shared_ptr<isa::Q7SetDdrAddr> SetDdrAddr(uint32_t bytes, uint32_t address) {
  auto set_up = std::make_shared<isa::Q7SetDdrAddr>();
  for (size_t k = 0; k < isa::Q7SetDdrAddr::kFieldCount; ++k) set_up->SetFieldValue(k, 0);
  set_up->SetParam2(bytes);
  set_up->SetParam3(address);
  return set_up;
}

// Zeroes all fields first, as in SetDdrAddr, then fills in the ones the rewrite reads. A store is
// strided when `stride` is larger than `line`.
std::shared_ptr<isa::Q7Store> Store(uint32_t line, uint32_t stride, uint32_t row = 5, uint32_t slice = 2) {
  auto store = std::make_shared<isa::Q7Store>();
  for (size_t k = 0; k < isa::Q7Store::kFieldCount; ++k) store->SetFieldValue(k, 0);
  store->SetParam1(row);
  store->SetParam2(slice);
  store->SetParam4(0);
  store->SetParam5(line);
  store->SetParam6(stride);
  return store;
}

// A transfer of 64 bytes in lines of 16 has four lines. Each becomes an address set-up (kind 3)
// and a store (kind 5), with an instruction of kind 4 between one pair and the next: 4 * 2 + 3 =
// 11.
TEST(EmitHardwareInstructionsTest, AStridedStoreOfSixteenByteLinesBecomesOneStorePerLineOnTheFirstChip) {
  EmissionFixture f(kMarchQ7);
  FunccallRecord& call = f.AddCall({std::make_shared<TestBInst>(6), SetDdrAddr(64, 4096), Store(16, 64)});
  f.Emit();
  // The load, 11 rewritten instructions, the return and a NOP to fill the last 16 bytes.
  ASSERT_EQ(Kinds(call.binsts), (std::vector<uint32_t>{6, 3, 5, 4, 3, 5, 4, 3, 5, 4, 3, 5, 1, 2}));
  // The pairs repeat every three entries after the leading load, with the set-ups at 1, 4, 7 and
  // 10 and the stores one further on.
  for (size_t line = 0; line < 4; ++line) {
    const auto* set_up = isa::AsQ7<isa::Q7SetDdrAddr>(call.binsts[1 + 3 * line].get());
    const auto* store = isa::AsQ7<isa::Q7Store>(call.binsts[2 + 3 * line].get());
    ASSERT_NE(set_up, nullptr);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(set_up->GetParam2(), 16u);
    // The stride moves from the store into the addresses: 4096, 4160, 4224 and 4288.
    EXPECT_EQ(set_up->GetParam3(), 4096u + 64u * line);
    // With a single line left per store, line and stride are both cleared.
    EXPECT_EQ(store->GetParam5(), 0u);
    EXPECT_EQ(store->GetParam6(), 0u);
    EXPECT_EQ(store->GetParam1(), 5u + line);  // one row of four slice words per line
    EXPECT_EQ(store->GetParam2(), 2u);
  }
  EXPECT_TRUE(f.compiler.completed_steps.contains(44));
}

// Hands the instructions back through a pointer, because the fixture that owns the call ends with
// this function.
void StoreOfLineAndStride(uint32_t line, uint32_t stride, BInstList* result) {
  EmissionFixture f(kMarchQ7);
  FunccallRecord& call = f.AddCall({SetDdrAddr(64, 0), Store(line, stride)});
  f.Emit();
  *result = call.binsts;
}

TEST(EmitHardwareInstructionsTest, OnlyStoresOfSixteenByteLinesBelowTheirStrideAreRewritten) {
  BInstList result;
  // Lines of 32 bytes leave the pair as it is; only the closing NOP and return are added.
  StoreOfLineAndStride(32, 64, &result);
  EXPECT_EQ(Kinds(result), (std::vector<uint32_t>{3, 5, 1, 2}));
  // A 16-byte line with an equal stride is refused with an error and not passed through.
  EXPECT_DEATH(StoreOfLineAndStride(16, 16, &result),
               "internal error: invalid store, stride is 16, but line_byte is 16");
}

// The counters take the sizes of the records the packed-model writer writes: 6 bytes of flags,
// name and marker, 2 more for a segment other than 0, 1 for a core other than 0, 8 for a summary
// value.
TEST(EmitHardwareInstructionsTest, DebugBytesAreThoseOfThePackedModelsRecords) {
  EmissionFixture f;
  FunccallRecord& first = f.AddCall(Working(2), 0);
  BInstList named = Working(2);
  named[0]->source_layer_name = "conv";
  named[0]->layer_value_a = 5;
  FunccallRecord& second = f.AddCall(named, 1);
  second.core = 1;
  // Only the record size comes from the production services; the analysis stays the simple one of
  // the tests.
  EmissionServices services = TestServices();
  services.debug_record_size = ProductionEmissionServices(f.compiler).debug_record_size;
  EmitHardwareInstructions(f.compiler, services);
  // Two instructions plus a NOP and the return give the four records per call that the sums below
  // count.
  ASSERT_EQ(first.binsts.size(), 4u);
  ASSERT_EQ(second.binsts.size(), 4u);
  EXPECT_EQ(first.info.debug_bytes, 4u * 6);
  // Each record here takes 6 + 2 + 1 = 9 bytes, as both segment and core differ from 0. The one
  // summary value adds 8, for 44 in total.
  EXPECT_EQ(second.info.debug_bytes, 4u * 9 + 8);
  // Debug offsets start again at 0 in each segment, although segment 0 already holds 24 bytes of
  // records.
  EXPECT_EQ(second.info.debug_offset, 0);
  EXPECT_EQ(f.compiler.segments[1].segment_info.debug_bytes, 4u * 9 + 8);
}

// Instructions take 8 bytes, so a call needs an even number of them. Three and the return make
// four; two and the return make three, so a NOP goes in before the return, which has to stay last.
TEST(EmitHardwareInstructionsTest, EveryCallEndsWithAReturnOnASixteenByteBoundary) {
  EmissionFixture f;
  f.AddCall(Working(3));
  f.AddCall(Working(2));
  f.Emit();
  const auto& calls = f.compiler.segments[0].funccalls;
  EXPECT_EQ(Kinds(calls[0].binsts), (std::vector<uint32_t>{9, 9, 9, 2}));
  EXPECT_EQ(Kinds(calls[1].binsts), (std::vector<uint32_t>{9, 9, 1, 2}));
}

// The calls grow from 3 and 6 instructions to 4 and 8 through the return and the filling NOP. At 8
// bytes each that is 32 and 64 bytes, and at 3 bytes per debug record 12 and 24.
TEST(EmitHardwareInstructionsTest, TheCallsAndTheSegmentCountTheirInstructionsAndDebugRecords) {
  EmissionFixture f;
  f.AddCall(Working(3));
  f.AddCall(Working(6));
  f.compiler.segments[0].pe_number = 2;
  f.Emit();
  const CodegenState& segment = f.compiler.segments[0];
  const std::vector<uint8_t> second = EntryBytes(segment.funccalls[1]);
  EXPECT_EQ(ReadAt<uint32_t>(second, 0), 32u);  // after the 4 instructions of the first call
  EXPECT_EQ(ReadAt<uint32_t>(second, 4), 8u);
  EXPECT_EQ(ReadAt<uint32_t>(second, 8), 64u);
  EXPECT_EQ(ReadAt<uint32_t>(second, 12), 32u);
  // Debug records of the second call start after the 4 * 3 = 12 bytes of the first and take 8 * 3
  // = 24.
  EXPECT_EQ(ReadAt<uint32_t>(second, 16), 12u);
  EXPECT_EQ(ReadAt<uint32_t>(second, 20), 24u);
  // Byte 25 carries the pe_number of the segment.
  EXPECT_EQ(ReadAt<uint8_t>(second, 25), 2);
  EXPECT_EQ(segment.binsts.size(), 12u);
  // The segment totals are the sums over both calls: 12 instructions, 96 bytes and 36 bytes of
  // debug records.
  EXPECT_EQ(segment.segment_info.jit_word_count, 12u);
  EXPECT_EQ(segment.segment_info.inst_bytes, 96u);
  EXPECT_EQ(segment.segment_info.debug_bytes, 36u);
}

// The only segment belongs to the CPU and has no calls, yet the model still receives instructions.
// Two NOPs of 8 bytes fill one 16-byte unit, and their debug records take 2 * 3 bytes.
TEST(EmitHardwareInstructionsTest, AModelWithoutAcceleratorWorkGetsTwoNops) {
  EmissionFixture f;
  f.AddSegment({testing::MakeKindInst(SOFTMAX_OUTPUT, "cpu")}, 3);
  f.Emit();
  const CodegenState& first = f.compiler.segments[0];
  EXPECT_EQ(Kinds(first.binsts), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(first.segment_info.jit_word_count, 2u);
  EXPECT_EQ(first.segment_info.inst_bytes, 16u);
  EXPECT_EQ(first.segment_info.debug_bytes, 6u);
  EXPECT_TRUE(f.compiler.completed_steps.contains(45));
}

TEST(EmitHardwareInstructionsTest, RegisterKindSixteenIsWrittenAsTwelveAndCallsAreMarkedPreemptible) {
  EmissionFixture f;
  FunccallRecord& call = f.AddCall(Working(1));
  // Type 16 is the one that is rewritten; the neighbouring 15 shows that other types pass through
  // unchanged.
  call.info.registers[3].type = 16;
  call.info.registers[4].type = 15;
  f.Emit();
  const std::vector<uint8_t> bytes = EntryBytes(call);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 52 + 36 * 3), 12u);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 52 + 36 * 4), 15u);
  // The mark at byte 1205 follows the march's CheckBInstSequence, which accepts every sequence
  // unless a test clears `preemptible`.
  EXPECT_EQ(ReadAt<uint8_t>(bytes, 1205), 1);
  EXPECT_TRUE(f.compiler.completed_steps.contains(48));
}

// Makes the march reject every sequence. Without a budget the call is merely written with its mark
// at 0; with one, emission stops before the expectation below is reached.
void EmitNotPreemptible(uint64_t budget_ns) {
  EmissionFixture f;
  f.march->preemptible = false;
  f.compiler.options.max_time_per_fc_ns = budget_ns;
  FunccallRecord& call = f.AddCall(Working(1));
  f.Emit();
  EXPECT_EQ(ReadAt<uint8_t>(EntryBytes(call), 1205), 0);
}

void EmitWithPeNumber(int32_t pe) {
  EmissionFixture f;
  f.AddCall(Working(1));
  // Replaces the 1 that AddCall put in.
  f.compiler.segments[0].pe_number = pe;
  f.Emit();
}

// A budget relies on calls that can be preempted, so a call that cannot be is an error only when a
// budget is set.
TEST(EmitHardwareInstructionsTest, ATimeBudgetNeedsPreemptibleCallsAndAValidPeNumber) {
  EmitNotPreemptible(0);
  EXPECT_DEATH(EmitNotPreemptible(1'000'000),
               "internal error: --max-time-per-fc specified, but funccall cannot enable preemption");
  // 32 is the largest accepted value; 0 and 33 lie just outside the range from 1 to 32, and both
  // ends report the same message.
  EmitWithPeNumber(32);
  EXPECT_DEATH(EmitWithPeNumber(0), "v >= 0");
  EXPECT_DEATH(EmitWithPeNumber(33), "v >= 0");
}

}  // namespace
}  // namespace qxdk
