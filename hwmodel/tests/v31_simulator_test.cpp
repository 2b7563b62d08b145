// The second-generation simulator: its unit models and module table, the device-memory access
// checks, the timing records, and the function-call run loop on test units (clocks, bad counts,
// busy units, claims, PMU records in device memory, PMU area restarts and broadcast events).
#include "hwmodel/v31_simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Twelve registers make index 11 the last one, which is where Run() below puts the base address of
// the PMU area.
std::unique_ptr<MarchConfig> TestMarch() {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1);
  march->pe_num = 1;
  march->slice_num = 8;
  march->slice_height = 64;
  march->register_num = 12;
  return march;
}

// The name comes from the base, so regions with different bases have different names. Permission 2
// takes writes but refuses reads and 6 takes both, so the bit worth 4 is the readable flag.
MemoryRegion Region(uint32_t base, uint32_t size, int32_t permission, int32_t kind) {
  MemoryRegion region;
  region.name = "r" + std::to_string(base);
  region.base = base;
  region.size = size;
  region.permission = permission;
  region.kind = kind;
  return region;
}

TEST(V31SimulatorTest, ConstructionBuildsTheModuleTable) {
  V31Simulator simulator(TestMarch());
  // The table is indexed by module number and has a hole from 10 to 14. Of the filled slots, 1 to
  // 7 are computing units, while 0, 8, 9 and 15 are not.
  const uint32_t ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15};
  for (uint32_t id : ids) {
    ASSERT_NE(simulator.modules_by_id[id], nullptr) << id;
    EXPECT_EQ(simulator.modules_by_id[id]->GetModuleId(), id);
    EXPECT_EQ(simulator.modules_by_id[id]->owner, &simulator);
    EXPECT_EQ(simulator.modules_by_id[id]->IsComputingModule(), id >= 1 && id <= 7) << id;
  }
  // A null slot is meaningful: a word addressed to such a number ends in an instruction error, as
  // the run-loop test with selector 10 shows.
  for (uint32_t id = 10; id < 15; ++id) EXPECT_EQ(simulator.modules_by_id[id], nullptr);
  EXPECT_TRUE(simulator.load_module.IsLoadStoreModule());
  EXPECT_FALSE(simulator.conv_a_module.IsLoadStoreModule());
  EXPECT_TRUE(simulator.check_module.IsCheckPassed());
  // The answer comes from the latched check word, so setting one wait flag in the register is
  // enough to change it; no word has to be run.
  simulator.check_module.check.SetWaitLoad(true);
  EXPECT_FALSE(simulator.check_module.IsCheckPassed());
  EXPECT_TRUE(simulator.interrupt_module.IsInterruptModule());
  EXPECT_EQ(simulator.sram_model.image.size(), 1u);
  EXPECT_EQ(simulator.registers.size(), 12u);
  EXPECT_TRUE(simulator.pmu_reset_pending);
  // The repeat count follows its function-call register.
  simulator.registers[3] = 10;
  // The count is the smaller of what is left and the size: register 3 holds 10, so 10 - 4 = 6 are
  // left and the size of 5 limits it.
  simulator.eltwise_module.repeat.SetRepeatRegister(3);
  simulator.eltwise_module.repeat.SetRepeatStart(4);
  simulator.eltwise_module.repeat.SetRepeatSize(5);
  EXPECT_EQ(simulator.eltwise_module.GetRepeatCount(), 5u);
  // With the start equal to the register's value nothing is left, and the count is 0, not 1.
  simulator.eltwise_module.repeat.SetRepeatStart(10);
  EXPECT_EQ(simulator.eltwise_module.GetRepeatCount(), 0u);
  // Number 15 stands for no register, so the operation runs exactly once although the start and
  // size fields still hold values.
  simulator.eltwise_module.repeat.SetRepeatRegister(15);
  EXPECT_EQ(simulator.eltwise_module.GetRepeatCount(), 1u);
  EXPECT_TRUE(simulator.store_module.CountsRepeats());
  // Whether a store counts repeats depends on its latched mode, so the answer can change from one
  // store word to the next.
  simulator.store_module.store.SetStoreMode(isa::store_mode_t::MODE_3);
  EXPECT_FALSE(simulator.store_module.CountsRepeats());
}

TEST(V31SimulatorTest, StreamKeysNameTheUnit) {
  V31Simulator simulator(TestMarch());
  // A key is the unit's number followed by the stream name, so "fin" of units 1 and 7 stays
  // distinct. The pair goes in both ways round, and a lookup need not care which unit comes first.
  simulator.conv_a_module.AllowStreamOverlap("fin", simulator.conv_b_module, "fin");
  EXPECT_EQ(simulator.conv_a_module.sharing_pairs,
            (std::set<std::pair<std::string, std::string>>{{"1fin", "7fin"}, {"7fin", "1fin"}}));
  // This pair lies within one unit and goes into the simulator's own set, not into the unit's
  // sharing_pairs.
  simulator.eltwise_module.RegisterStreamPair("fa", "fs");
  EXPECT_EQ(simulator.stream_pairs, (std::set<std::pair<std::string, std::string>>{{"2fa", "2fs"}, {"2fs", "2fa"}}));
  simulator.eltwise_module.AddSramAccessRecords({"fout"}, false);
  simulator.eltwise_module.sram_access_records.at("fout").byte_count = 8;
  // Adding a name that is already there must leave its record alone: "fout" keeps its 8 bytes and
  // stays a write record, and just "a" is created as a read.
  simulator.eltwise_module.AddSramReadRecords({"fout", "a"});
  EXPECT_EQ(simulator.eltwise_module.sram_access_records.at("fout").byte_count, 8u);
  EXPECT_FALSE(simulator.eltwise_module.sram_access_records.at("fout").is_read);
  EXPECT_TRUE(simulator.eltwise_module.sram_access_records.at("a").is_read);
}

// The fixture sets a memory size but no memory base, because the checks judge addresses and never
// touch the bytes. The statements inside EXPECT_EXIT run in a child process, so what they change
// does not reach the lines after them.
class AccessCheckTest : public ::testing::Test {
 protected:
  AccessCheckTest() : simulator_(TestMarch()) { simulator_.tnx_memory_size = 0x10000; }
  V31Simulator simulator_;
  isa::V31Load inst_;
};

TEST_F(AccessCheckTest, FirstContainingRegionDecidesTheKind) {
  // Both switches must be on for the region list to count; with them off, the next test passes
  // with no regions at all.
  simulator_.check_writes = 1;
  simulator_.check_reads = 1;
  simulator_.regions = {Region(0x100, 0x100, 2, kInstRegion), Region(0x180, 0x100, 6, kPmuRegion),
                        Region(0x400, 0x100, 6, kEmptyRegion)};
  // Kind 0 is accepted inside a kInstRegion region, so a caller with no particular kind in mind
  // can pass it. The access is recorded under the instruction, as address and byte count.
  simulator_.CheckMemoryWriteAccess(&inst_, 0x110, 16, 0, true);
  simulator_.CheckMemoryWriteAccess(&inst_, 0x110, 16, kInstRegion, false);
  EXPECT_EQ(simulator_.access_recorders.at(&inst_).addresses, (std::unordered_map<uint32_t, uint32_t>{{0x110, 16}}));
  // The address and the write permission fit here; the refusal comes from the kind, kPmuRegion
  // asked for in a kInstRegion region.
  EXPECT_EXIT(simulator_.CheckMemoryWriteAccess(&inst_, 0x110, 16, kPmuRegion, false), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // 0x190 lies in both; the first, of kind 12, refuses kind 8 although the second would take it.
  EXPECT_EXIT(simulator_.CheckMemoryWriteAccess(&inst_, 0x190, 16, kPmuRegion, false), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // The first region ends at 0x200, so 0x210 lies in the second alone, and there the kind matches.
  simulator_.CheckMemoryWriteAccess(&inst_, 0x210, 16, kPmuRegion, false);
  // A region of kind 0 refuses everything.
  EXPECT_EXIT(simulator_.CheckMemoryWriteAccess(&inst_, 0x410, 4, 0, false), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // Reads need the readable flag: the first region is write-only.
  EXPECT_EXIT(simulator_.CheckMemoryReadAccess(&inst_, 0x110, 4), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // The second region has permission 6, so the same address that took a write also allows a read,
  // which leaves its 4 bytes in the instruction's recorder.
  simulator_.CheckMemoryReadAccess(&inst_, 0x210, 4);
  EXPECT_EQ(simulator_.access_recorders.at(&inst_).addresses.at(0x210), 4u);
}

TEST_F(AccessCheckTest, WithChecksOffOnlyTheMemorySizeCounts) {
  // The end may equal the memory size: 0xFFF0 + 16 is exactly 0x10000. The read below covers the
  // whole memory in the same way.
  simulator_.CheckMemoryWriteAccess(&inst_, 0xFFF0, 16, kPmuRegion, false);
  simulator_.CheckMemoryReadAccess(&inst_, 0, 0x10000);
  // This write starts inside the memory but ends at 0x10008, 8 bytes too far, so the start address
  // alone cannot decide.
  EXPECT_EXIT(simulator_.CheckMemoryWriteAccess(&inst_, 0xFFF8, 16, 0, false), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // The end is formed in 64 bits: 0xFFFFFFF0 + 32 does not wrap round to 16.
  simulator_.tnx_memory_size = 0xFFFFFFFF;
  EXPECT_EXIT(simulator_.CheckMemoryWriteAccess(&inst_, 0xFFFFFFF0, 32, 0, false), KilledBySignal(SIGABRT),
              "Instruction error detected");
  EXPECT_EXIT(simulator_.CheckMemoryReadAccess(&inst_, 0xFFFFFFF0, 32), KilledBySignal(SIGABRT),
              "Instruction error detected");
  // The range 0 to 4 is valid, so the null instruction is what fails here, and it counts as an
  // internal error, not as an error of the instruction.
  EXPECT_DEATH(simulator_.CheckMemoryReadAccess(nullptr, 0, 4), "internal error: \n");
}

TEST(TimingRecordTest, SimulationRecordAccessors) {
  TQFForSim record(nullptr);
  record.cost = 10;
  record.SetFirstOffset(100);
  record.SetSecondOffset(50);
  // An address is an offset plus a cost: 100 + 10. The second address has its own offset, but with
  // second_cost at 0 it uses the first cost, 50 + 10.
  EXPECT_EQ(record.GetFirstAddress(), 110u);
  EXPECT_EQ(record.GetSecondAddress(), 60u);
  record.second_cost = 7;
  // Once second_cost is not 0 it replaces the first cost for the second address: 50 + 7.
  EXPECT_EQ(record.GetSecondAddress(), 57u);
  record.AddAccess(5, 6, true, false, true);
  // Calling twice with the same values shows that the quantities add up, to 5 + 5 and 6 + 6, while
  // the flags simply stay set.
  record.AddAccess(5, 6, true, false, true);
  EXPECT_EQ(record.GetFirstTotal(), 10u);
  EXPECT_EQ(record.GetSecondTotal(), 12u);
  EXPECT_EQ((std::vector<bool>{record.GetFlag0(), record.GetFlag1(), record.GetFlag2(), record.GetFlag3()}),
            (std::vector<bool>{true, false, false, true}));
  // AddAccess leaves flag 4 alone; it has its own setter.
  EXPECT_FALSE(record.GetFlag4());
  record.SetFlag4();
  EXPECT_TRUE(record.GetFlag4());
  EXPECT_EQ(record.GetSimValue(), -1);
  record.SetOffsetsAndBase(1, 2, 3);
  // The third argument replaces the cost of 10: 1 + 3 gives 4, where the old cost would give 11.
  EXPECT_EQ(record.GetFirstAddress(), 4u);
  EXPECT_TRUE(record.GetResourceMap().empty());
  // The base class has one interface for both kinds of record, and an accessor that a kind lacks
  // ends the process. The performance record below fails in the same way on GetFlag0.
  EXPECT_DEATH(record.IsKindOne(), "this function should be implemented in child class");
  EXPECT_DEATH(record.SetMark(1), "this function should be implemented in child class");
}

TEST(TimingRecordTest, PerformanceRecordAccessors) {
  auto inst = std::make_shared<isa::V31Load>();
  TQFResourceMap resources = {{"accessing_ram", "1"}};
  TQFForPerf record(1, inst, 12, 3, 64, 0.5, "load", std::move(resources));
  // The map is moved into the record, so the caller's map is empty afterwards and must not be used
  // as if it still held the resources.
  EXPECT_TRUE(resources.empty());
  EXPECT_EQ(record.GetResourceMap(), (TQFResourceMap{{"accessing_ram", "1"}}));
  EXPECT_TRUE(record.IsKindOne());
  EXPECT_EQ(record.GetInitialAddress(), 12u);
  EXPECT_EQ(record.record_id, -1);
  EXPECT_EQ(record.GetInstInfo(), inst.get());
  EXPECT_EQ(record.GetFirstAddress(), record.GetSecondAddress());
  record.SetFirstOffset(5);
  record.SetSecondOffset(5);
  // With equal offsets and second_cost at 0 both addresses fall back on the same cost, so they
  // must agree.
  record.second_cost = 0;
  EXPECT_EQ(record.GetSecondAddress(), record.GetFirstAddress());
  record.SetMark(1);
  EXPECT_EQ(record.GetMark(), 1);
  TQFResourceMap none;
  record.SetResourceMap(std::move(none));
  EXPECT_TRUE(record.GetResourceMap().empty());
  EXPECT_DEATH(record.GetFlag0(), "this function should be implemented in child class");
  // The one-argument maker: kind 0, everything 0, even after a unit sets the cost.
  std::unique_ptr<TQFBase> made = MakeTQFForPerf(inst);
  // The initial value is fixed when the record is made, so a cost set later does not show up in
  // it.
  made->cost = 40;
  EXPECT_FALSE(made->IsKindOne());
  EXPECT_EQ(made->GetInitialAddress(), 0u);
  EXPECT_EQ(MakeTQFForSim(inst)->GetSimValue(), -1);
  // The maker of a first-generation operation of known cost: kind 1, the cost also its initial
  // value, nothing else; a cost of 0 is a valid record too.
  for (uint64_t cost : {uint64_t{0}, uint64_t{77}}) {
    std::unique_ptr<TQFBase> priced = MakeTQFForPerf(inst, cost);
    EXPECT_TRUE(priced->IsKindOne());
    EXPECT_EQ(priced->cost, cost);
    EXPECT_EQ(priced->GetInitialAddress(), cost);
    EXPECT_EQ(priced->first_quantity + priced->second_quantity + priced->second_cost, 0u);
    EXPECT_EQ(priced->name, "");
    EXPECT_TRUE(priced->GetResourceMap().empty());
    EXPECT_EQ(priced->GetInstInfo(), inst.get());
  }
}

TEST(UnitSupportTest, IntervalListsAndMakers) {
  const SramInterval a{SramPosition(1, 0), SramPosition(1, 10)};
  const SramInterval b{SramPosition(1, 10), SramPosition(1, 20)};
  const SramInterval c{SramPosition(2, 0), SramPosition(2, 5)};
  // Intervals a and b have only position 10 of slice 1 in common, and that already counts as an
  // overlap: both ends belong to an interval. One matching pair is enough, although c touches
  // nothing.
  EXPECT_TRUE(AnySramIntervalOverlaps({c, a}, {b}));
  EXPECT_FALSE(AnySramIntervalOverlaps({a}, {c}));
  // An empty list overlaps nothing, whichever side it is on.
  EXPECT_FALSE(AnySramIntervalOverlaps({}, {a}));
  EXPECT_FALSE(AnySramIntervalOverlaps({a}, {}));
  EXPECT_EQ(MakeV31Eltwise()->GetSquantiMode(), isa::squanti_mode_t::INVALID);
  EXPECT_EQ(MakeV31Store()->GetStoreMode(), isa::store_mode_t::INVALID);
  EXPECT_FALSE(MakeV31Transform()->AllFieldsAreSet());
  EXPECT_EQ(MakeV31Transform()->GetTransformMode(), isa::transform_mode_t::INVALID);
  // A plainly constructed transform already carries a valid copy mode, whereas the one from the
  // maker starts as INVALID, so a mode that was never set can be told from a chosen one.
  EXPECT_EQ(isa::V31Transform().GetTransformMode(), isa::transform_mode_t::COPY_2H_16W_8C);
  EXPECT_EQ(ConcatToStream(" has only ", 4u, " instructions, cannot export snapshot before ", 9u).str(),
            " has only 4 instructions, cannot export snapshot before 9");
  EXPECT_EQ(ConcatToStream("FUNCCALL ", 3u).str(), "FUNCCALL 3");
  // The newline is added by the function; the caller passes the bare text.
  EXPECT_EXIT(AbortWithMessage("stop here"), KilledBySignal(SIGABRT), "stop here\n");
}

// A unit of the run-loop tests: a go word (or any word of the check unit) appends a timing
// record of the given cycles and claims; the unit may stay busy afterwards.
class TestUnit : public V31Module {
 public:
  explicit TestUnit(uint32_t id) : id_(id) {}
  uint32_t GetModuleId() const override { return id_; }
  bool IsComputingModule() const override { return id_ >= 1 && id_ <= 7; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  void WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool) override {
    ++latched;
    const auto& word = static_cast<const isa::V31BInst&>(*inst);
    // Words without go are counted as latched but start nothing, except on unit 0, where the check
    // unit answers to them as well.
    if (!word.GetGo() && id_ != 0) return;
    std::unique_ptr<TQFBase> record = MakeTQFForSim(inst);
    record->cost = cost;
    record->second_cost = second_cost;
    // The offsets are the clocks at the moment the unit starts, so the record's addresses are end
    // times: a start at 4 with cost 5 ends at 9.
    record->SetFirstOffset(owner->first_clock);
    record->SetSecondOffset(owner->second_clock);
    owner->tqf_records.push_back(std::move(record));
    // A busy_after other than 0 leaves the unit busy for the next word; the test check unit never
    // clears it.
    pending_work = busy_after;
    // Indexing the map would create an empty recorder, so a unit without claims stays away from
    // it.
    if (!claims.empty()) owner->access_recorders[inst.get()].claims = claims;
  }

  uint64_t cost = 5;
  uint64_t second_cost = 0;
  uint32_t busy_after = 0;
  std::vector<uint32_t> claims;
  int latched = 0;

 private:
  uint32_t id_;
};

// One V31 function call of given words, set up in device memory.
class RunLoopTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kInstAddress = 0x100;
  static constexpr uint32_t kPmuBase = 0x800;

  // Filling the memory with 0xEE makes a word that was never written readable as 0xEEEEEEEE, which
  // tells it from a zero that was written on purpose.
  RunLoopTest() : simulator_(TestMarch()), memory_(0x1000, 0xEE) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
    // These six slots get test units; the other units keep the simulator's real modules. The table
    // holds plain pointers, while units_ owns the objects, and the owner must be set because a
    // unit reaches the clocks and records through it.
    for (uint32_t id : {0u, 1u, 5u, 7u, 9u, 15u}) {
      units_.push_back(std::make_unique<TestUnit>(id));
      units_.back()->owner = &simulator_;
      simulator_.modules_by_id[id] = units_.back().get();
    }
  }

  // The cast is valid just for the six numbers replaced in the constructor.
  TestUnit& Unit(uint32_t id) { return static_cast<TestUnit&>(*simulator_.modules_by_id[id]); }

  // Places the words in device memory, fills in the call and runs it. The simulator lives on
  // between runs, so clocks and the PMU area carry over from one Run to the next in the same test.
  void Run(const std::vector<uint64_t>& words, bool perf = false, bool perf_end = false, uint32_t pmu_base = kPmuBase) {
    for (size_t i = 0; i < words.size(); ++i) {
      for (int byte = 0; byte < 8; ++byte) {
        // Words are stored with the low byte first: bits 0 to 7 of word i go to kInstAddress + 8 *
        // i.
        memory_[kInstAddress + 8 * i + byte] = static_cast<uint8_t>(words[i] >> (8 * byte));
      }
    }
    call_.SetInstructionAddr(kInstAddress);
    call_.SetInstructionNum(static_cast<uint32_t>(words.size()));
    // Flag 31 turns PMU recording on for the call, and flag 30 closes the area, so that the next
    // recording call starts at its own base address.
    call_.SetFunccallFlag31(perf ? 1 : 0);
    call_.SetFunccallFlag30(perf_end ? 1 : 0);
    call_.SetRegister(11, pmu_base);
    FunccallRunContext context;
    context.funccall = &call_;
    simulator_.RunFunccall(context);
  }

  uint32_t Word32(uint32_t address) const {
    uint32_t value = 0;
    std::memcpy(&value, memory_.data() + address, 4);
    return value;
  }
  // The code takes the top 6 bits and the time the low 26, so Event(6, 4) is 0x18000004. The time
  // must stay below 2^26 or it would run into the code.
  static uint32_t Event(uint32_t code, uint32_t time) { return (code << 26) | time; }

  V31Simulator simulator_;
  std::vector<uint8_t> memory_;
  std::vector<std::unique_ptr<TestUnit>> units_;
  isa::V31Funccall call_;
};

uint64_t LoadWord(bool go) {
  isa::V31Load load;
  load.SetGo(go);
  return load.EncodeWord();
}
// A range word for the load unit that is merely latched: it takes its 4 cycles but starts no
// operation.
uint64_t LoadRegisterWord() {
  isa::V31TensorRange range;
  range.SetModule(isa::module_selector_t::LOAD);
  return range.EncodeWord();
}
uint64_t CheckWord() {
  isa::V31Check check;
  check.SetGo(true);
  return check.EncodeWord();
}
uint64_t BroadcastConvWord() {
  isa::V31Conv conv;
  // Selector 9 addresses the broadcast unit instead of one of the two convolution units, 1 and 7.
  conv.SetConvSelector(static_cast<isa::conv_selector_t>(9));
  conv.SetGo(true);
  return conv.EncodeWord();
}

TEST_F(RunLoopTest, ClocksAdvanceByFourOrByTheCheckRecord) {
  Unit(0).cost = 10;
  Unit(0).second_cost = 20;
  Run({LoadWord(true), CheckWord()});
  // The load advances both clocks by 4, whatever its own cost is; the check then adds its two
  // costs, 4 + 10 and 4 + 20.
  EXPECT_EQ(simulator_.first_clock, 14u);
  EXPECT_EQ(simulator_.second_clock, 24u);
  EXPECT_EQ(Unit(5).latched, 1);
  EXPECT_EQ(Unit(0).latched, 1);
  EXPECT_EQ(simulator_.total_inst_count, 2u);
  // The instruction pointers are valid just during a call, so the map and the current instruction
  // are cleared when it ends.
  EXPECT_TRUE(simulator_.inst_index.empty());
  EXPECT_EQ(simulator_.current_inst, nullptr);
  EXPECT_EQ(simulator_.current_inst_index, -1);
  EXPECT_EQ(simulator_.pmu_address, 0u);
  // A check whose completion is shorter than its issue leaves the completion clock behind.
  Unit(0).cost = 30;
  Unit(0).second_cost = 1;
  // The clocks go on from 14 and 24: the first reaches 14 + 4 + 30 = 48 and the second just 24 + 4
  // + 1 = 29, and a second clock behind the first is an internal error.
  EXPECT_DEATH(Run({LoadWord(true), CheckWord()}), "internal error: \n");
}

TEST_F(RunLoopTest, OddAndZeroCountsAreFunccallErrors) {
  // One word is an odd count, and an empty list gives a count of 0; both are refused as errors of
  // the call, not of an instruction.
  EXPECT_EXIT(Run({LoadWord(true)}), KilledBySignal(SIGABRT), "Funccall error deteced");
  EXPECT_EXIT(Run({}), KilledBySignal(SIGABRT), "Funccall error deteced");
}

TEST_F(RunLoopTest, BusyAndMissingUnitsAreInstructionErrors) {
  Unit(5).busy_after = 1;
  // The first load leaves unit 5 busy, so the second word for that unit is refused.
  EXPECT_EXIT(Run({LoadWord(true), LoadWord(true)}), KilledBySignal(SIGABRT), "Instruction error detected");
  // Still busy when the call ends.
  EXPECT_EXIT(Run({LoadWord(true), CheckWord()}), KilledBySignal(SIGABRT), "Funccall error deteced");
  Unit(5).busy_after = 0;
  isa::V31TensorRange range;
  // Slot 10 of the module table is empty, so the word has no unit to go to.
  range.SetModule(static_cast<isa::module_selector_t>(10));
  EXPECT_EXIT(Run({range.EncodeWord(), CheckWord()}), KilledBySignal(SIGABRT), "Instruction error detected");
}

TEST_F(RunLoopTest, AClaimHeldByTwoInstructionsIsRefused) {
  Unit(5).claims = {3};
  Run({LoadWord(true), CheckWord()});
  // A single holder of claim 3 passed above. Here two loads register it, each under its own
  // instruction, which makes two holders at once.
  EXPECT_EXIT(Run({LoadWord(true), LoadWord(true)}), KilledBySignal(SIGABRT), "Instruction errors detected");
}

TEST_F(RunLoopTest, InstructionBlockOutsideTheInstRegion) {
  // The read and write checks stay off in this test, yet the place of the instruction block is
  // still judged: 0x100 lies in the region of kind kInstRegion.
  simulator_.regions = {Region(0, 0x100, 4, kParamRegion), Region(0x100, 0x100, 4, kInstRegion)};
  Run({LoadWord(true), CheckWord()});
  simulator_.regions = {Region(0, 0x200, 4, kParamRegion), Region(0x200, 0x100, 4, kInstRegion)};
  // Now 0x100 belongs to the parameter region. This failure leaves with exit code 2, not with an
  // abort signal.
  EXPECT_EXIT(Run({LoadWord(true), CheckWord()}), ::testing::ExitedWithCode(2),
              "ERROR: Inst access invalid memory region");
}

TEST_F(RunLoopTest, PmuRecordOfOneLoad) {
  Run({LoadRegisterWord(), LoadWord(true)}, true);
  // The load started at cycle 4 and took 5; the call ended at 9.
  EXPECT_EQ(Word32(kPmuBase + 0), Event(20, 9));
  // A record is four 32-bit words with the latest event at the lowest address, so reading upwards
  // goes back in time: call end, load end, load start, call start.
  EXPECT_EQ(Word32(kPmuBase + 4), Event(15, 9));
  EXPECT_EQ(Word32(kPmuBase + 8), Event(6, 4));
  EXPECT_EQ(Word32(kPmuBase + 12), Event(19, 0));
  // One zero word follows the record, and the word after it is untouched.
  EXPECT_EQ(Word32(kPmuBase + 16), 0u);
  EXPECT_EQ(Word32(kPmuBase + 20), 0xEEEEEEEEu);
  // Two instructions of 4 cycles would stop at 8; the clocks go on to 9 because the load is still
  // running until then.
  EXPECT_EQ(simulator_.first_clock, 9u);
  EXPECT_EQ(simulator_.second_clock, 9u);
  // The index leads from an event word back to its instruction: the load is number 1, after the
  // register word. The base then grows by the 2 instructions of this call, so that numbers in the
  // next call go on from there.
  EXPECT_EQ(simulator_.pmu_word_index.at(Event(6, 4)), 1u);
  EXPECT_EQ(simulator_.pmu_state->inst_index_base, 2u);
}

TEST_F(RunLoopTest, PmuRecordWithoutGoWordsAndAreaRestart) {
  Run({LoadRegisterWord(), LoadRegisterWord()}, true);
  EXPECT_EQ(Word32(kPmuBase + 0), Event(20, 8));
  EXPECT_EQ(Word32(kPmuBase + 4), Event(19, 0));
  // Two events do not fill a record. The unused upper words are written as zero, and the zero at
  // +16 is the end mark after the record.
  EXPECT_EQ(Word32(kPmuBase + 8), 0u);
  EXPECT_EQ(Word32(kPmuBase + 12), 0u);
  EXPECT_EQ(Word32(kPmuBase + 16), 0u);
  // The second call continues the area and closes it.
  Run({LoadRegisterWord(), LoadRegisterWord()}, true, true);
  // The new record overwrites the end mark of the first call and puts its own at +32. The clock
  // ran on too, so this call spans 8 to 16.
  EXPECT_EQ(Word32(kPmuBase + 16), Event(20, 16));
  EXPECT_EQ(Word32(kPmuBase + 20), Event(19, 8));
  EXPECT_EQ(Word32(kPmuBase + 32), 0u);
  // The third starts again at the address in the last register.
  Run({LoadRegisterWord(), LoadRegisterWord()}, true, false, 0xC00);
  EXPECT_EQ(Word32(0xC00 + 0), Event(20, 24));
  EXPECT_EQ(Word32(0xC00 + 4), Event(19, 16));
  EXPECT_EQ(Word32(0xC00 + 16), 0u);
  // The third call wrote at 0xC00 and left the closed area alone, so the word after its end mark
  // still has the fill pattern.
  EXPECT_EQ(Word32(kPmuBase + 36), 0xEEEEEEEEu);
}

TEST_F(RunLoopTest, BroadcastConvolutionRecordsBothUnitsStarts) {
  Run({LoadRegisterWord(), BroadcastConvWord()}, true);
  // One instruction makes two start events at cycle 4, and both lead back to the same instruction,
  // number 1.
  EXPECT_EQ(simulator_.pmu_word_index.at(Event(1, 4)), 1u);
  EXPECT_EQ(simulator_.pmu_word_index.at(Event(2, 4)), 1u);
  // FUNCCALL_START, both starts and one end make the first record; the rest follow.
  EXPECT_EQ(Word32(kPmuBase + 12), Event(19, 0));
  EXPECT_EQ(Word32(kPmuBase + 8), Event(1, 4));
  EXPECT_EQ(Word32(kPmuBase + 4), Event(2, 4));
  // The second record holds the remaining two events in its lowest words, again with the later one
  // first in memory.
  EXPECT_EQ(Word32(kPmuBase + 16 + 4), Event(11, 9));
  EXPECT_EQ(Word32(kPmuBase + 16 + 0), Event(20, 9));
  EXPECT_EQ(Word32(kPmuBase + 32), 0u);
}

TEST_F(RunLoopTest, PmuAreaPastTheMemoryIsRefusedBeforeWriting) {
  // Base 4088 leaves 8 bytes, but a record takes 16 and would end at 4104, past the limit of 4096.
  const uint32_t base = static_cast<uint32_t>(memory_.size()) - 8;
  EXPECT_EXIT(Run({LoadRegisterWord(), LoadRegisterWord()}, true, false, base), ::testing::ExitedWithCode(2),
              "ERROR: PMU address overflow! base addr = 4088, current PMU addr = 4088, tnx address limit = 4096");
  // A base of 0 counts as not set and is an internal error. The question mark is escaped because
  // the expected text is a regular expression.
  EXPECT_DEATH(Run({LoadRegisterWord(), LoadRegisterWord()}, true, false, 0),
               "internal error: PMU is enabled but perf info address is 0\\?");
}

TEST_F(RunLoopTest, PmuRecordsMustLieInAPmuRegionWhenWritesAreChecked) {
  simulator_.check_writes = 1;
  // Permission 6 would allow the write; the kind kOutputRegion is what refuses it.
  simulator_.regions = {Region(kPmuBase, 0x100, 6, kOutputRegion)};
  EXPECT_EXIT(Run({LoadRegisterWord(), LoadRegisterWord()}, true), KilledBySignal(SIGABRT),
              "Instruction error detected");
  simulator_.regions = {Region(kPmuBase, 0x100, 6, kPmuRegion)};
  Run({LoadRegisterWord(), LoadRegisterWord()}, true);
  EXPECT_EQ(Word32(kPmuBase + 4), Event(19, 0));
}

TEST_F(RunLoopTest, ExportIndexBeyondTheCallWarnsOnce) {
  isa::V31Funccall call;
  FunccallRunContext context;
  context.funccall = &call;
  // The call has instructions 0 and 1, so there is none with number 2 to export before.
  context.snapshot_export_inst = 2;
  const uint64_t words[] = {LoadWord(true), CheckWord()};
  std::memcpy(memory_.data() + kInstAddress, words, sizeof(words));
  call.SetInstructionAddr(kInstAddress);
  call.SetInstructionNum(2);
  simulator_.current_funccall_index = 3;
  ::testing::internal::CaptureStderr();
  simulator_.RunFunccall(context);
  // The second run meets the same condition but adds nothing, so the captured text has a single
  // line. The 3 in it is the function-call index set above.
  simulator_.RunFunccall(context);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: FUNCCALL 3 has only 2 instructions, cannot export snapshot before 2\n");
  // The start index in the context must agree with the one the call itself carries, which is 0
  // here.
  context.snapshot_start_inst_for_call = 1;
  EXPECT_DEATH(simulator_.RunFunccall(context),
               "internal error: inconsistent snapshot_start_inst_index, 1 in snapshot, but 0 in FUNCCALL");
}

}  // namespace
}  // namespace qxdk
