// The second-generation units taking words: latching into registers, starting and the unit
// states, repeat counts, the SRAM bank-conflict test, the check unit's release and durations,
// the broadcast unit's share-mode comparison, the units' timing records and DDR addresses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "Instruction error detected\n";

// Twelve registers make 11 the last valid index and 13 an invalid one, which the repeat and DDR
// address tests rely on.
std::unique_ptr<MarchConfig> TestMarch() {
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 8, 1);
  march->pe_num = 1;
  march->slice_num = 8;
  march->slice_height = 64;
  march->register_num = 12;
  return march;
}

// Words are made as shared pointers because the units take them that way and timing records refer
// back to them.
template <class T>
std::shared_ptr<T> Word(bool go) {
  auto word = std::make_shared<T>();
  word->SetGo(go);
  return word;
}

std::shared_ptr<isa::V31Check> CheckWaiting(bool load, bool store) {
  auto check = Word<isa::V31Check>(true);
  check->SetWaitLoad(load);
  check->SetWaitStore(store);
  return check;
}

// A record that moved one unit in slice `slice` and used bank `bank` in row 0.
SramAccessResult Touching(uint32_t bank, int32_t slice) {
  SramAccessResult result;
  // One row of eight bank flags, with a single bank set. The position matters just for the
  // comparison under a broadcast word, which looks at where the entries start.
  result.touched_slices = {std::vector<uint8_t>(8, 0)};
  result.touched_slices[0][bank] = 1;
  result.positions = {SramPosition(slice, 0)};
  return result;
}

class UnitHooksTest : public ::testing::Test {
 protected:
  // Unlike the run-loop tests, this fixture keeps the real units in the module table. The memory
  // is zeroed, and the registers start at 0, so a repeat register that nobody sets gives no
  // repeats.
  UnitHooksTest() : simulator_(TestMarch()), memory_(0x1000, 0) {
    simulator_.tnx_memory_base = memory_.data();
    simulator_.tnx_memory_size = static_cast<uint32_t>(memory_.size());
  }

  // Hands `word` to `unit` as the run loop does.
  void Feed(V31Module& unit, const std::shared_ptr<BInst>& word) {
    // The simulator keeps a plain pointer to the current word and uses word addresses as map keys,
    // so the words must outlive the call; words_ holds them until the test ends.
    words_.push_back(word);
    // This must be set before the unit sees the word, because the bank-conflict test looks at the
    // current word to tell whether it is a broadcast.
    simulator_.current_inst = word.get();
    unit.WriteConfigRegister(word, false);
  }

  V31Simulator simulator_;
  std::vector<uint8_t> memory_;
  std::vector<std::shared_ptr<BInst>> words_;
};

TEST_F(UnitHooksTest, WordsForAnotherUnitOrRegisterAreRefused) {
  EXPECT_DEATH(Feed(simulator_.store_module, Word<isa::V31Load>(false)),
               "binst->GetModuleId\\(\\) == GetModuleId\\(\\)");
  // A convolution unit takes words for its own number and for the broadcast selector CONV_AB, so
  // the check has two halves here and one for the store unit.
  EXPECT_DEATH(Feed(simulator_.conv_a_module, Word<isa::V31Load>(false)),
               "binst->GetModuleId\\(\\) == GetModuleId\\(\\) \\|\\| binst->GetModuleId\\(\\) == "
               "static_cast<uint32_t>\\(V31BInst::module_selector_t::CONV_AB\\)");
  auto range = Word<isa::V31TensorRange>(false);
  range->SetModule(isa::module_selector_t::TRANSFORM);
  range->SetTensorSelector(isa::tensor_selector_t::INPUT_2);
  range->SetRangeSize(77);
  // The word reaches the right unit, but the transform unit has no register for a second input.
  // The same word sent to the eltwise unit lands in b_range.
  EXPECT_EXIT(Feed(simulator_.transform_module, range), KilledBySignal(SIGABRT), "invalid config register id");
  range->SetModule(isa::module_selector_t::ELTWISE);
  Feed(simulator_.eltwise_module, range);
  EXPECT_EQ(simulator_.eltwise_module.b_range.GetRangeSize(), 77u);
  // A word without go just fills the register: the unit stays idle and no timing record appears.
  EXPECT_EQ(simulator_.eltwise_module.pending_work, 0u);
  EXPECT_TRUE(simulator_.tqf_records.empty());
}

TEST_F(UnitHooksTest, ConvolutionUnitsStoreBroadcastWordsUnderTheirOwnSelector) {
  auto range = Word<isa::V31TensorRange>(false);
  range->SetModule(isa::module_selector_t::CONV_AB);
  range->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  range->SetRangeSize(5);
  auto conv = Word<isa::V31Conv>(false);
  conv->SetConvSelector(static_cast<isa::conv_selector_t>(9));
  conv->SetSubKernelCount(2);
  Feed(simulator_.broadcast_conv_module, range);
  simulator_.broadcast_conv_module.WriteConfigRegister(conv, false);
  for (V31ConvModule* unit : {&simulator_.conv_a_module, &simulator_.conv_b_module}) {
    EXPECT_EQ(unit->fin_range.GetRangeSize(), 5u);
    // The stored copy carries the number of the unit that keeps it, not the broadcast selector, so
    // later register comparisons and checks see a word that belongs to the unit.
    EXPECT_EQ(unit->fin_range.GetModuleId(), unit->GetModuleId());
    EXPECT_EQ(unit->conv.GetSubKernelCount(), 2u);
    EXPECT_EQ(unit->conv.GetModuleId(), unit->GetModuleId());
    EXPECT_EQ(unit->pending_work, 0u);
  }
  // A register word through the broadcast unit while one convolution unit still waits for its
  // check fails, although the other is idle.
  simulator_.conv_b_module.pending_work = 2;
  EXPECT_EXIT(Feed(simulator_.broadcast_conv_module, range), KilledBySignal(SIGABRT), kInstructionError);
}

template <class T>
std::shared_ptr<T> TensorWordOf(isa::module_selector_t module, uint32_t tensor) {
  auto word = Word<T>(false);
  word->SetModule(module);
  word->SetTensorSelector(static_cast<isa::tensor_selector_t>(tensor));
  return word;
}

// A range ('r'), size ('s') or stride ('t') word of tensor `tensor` for unit `module`, carrying
// `value` in its first value field.
std::shared_ptr<isa::V31BInst> TensorWord(char kind, isa::module_selector_t module, uint32_t tensor, uint32_t value) {
  // The value goes into a different field for each kind: the range size, the height or the channel
  // stride. The test reads back that same field.
  if (kind == 'r') {
    auto word = TensorWordOf<isa::V31TensorRange>(module, tensor);
    word->SetRangeSize(value);
    return word;
  }
  if (kind == 's') {
    auto word = TensorWordOf<isa::V31TensorSize>(module, tensor);
    word->SetSizeH(value);
    return word;
  }
  auto word = TensorWordOf<isa::V31TensorStride>(module, tensor);
  word->SetStrideC(value);
  return word;
}

TEST_F(UnitHooksTest, EachTensorWordLandsInItsRegister) {
  V31Simulator& s = simulator_;
  struct Case {
    const char* name;
    V31Module* unit;
    isa::module_selector_t module;
    char kind;  // 'r' range, 's' size, 't' stride
    uint32_t tensor;
    // The register is read through a function, so the value is fetched after the word was written
    // and not when the table is built.
    std::function<uint32_t()> stored;
  };
  using M = isa::module_selector_t;
  // Tensor 0 is the output and 1 the first input, but what 2 and 3 select depends on the unit:
  // weights for a convolution, b and s for eltwise, a second tensor for the dsu and store units.
  const Case cases[] = {
      {"conv output range", &s.conv_a_module, M::CONV_A, 'r', 0,
       [&] { return s.conv_a_module.fout_range.GetRangeSize(); }},
      {"conv output size", &s.conv_a_module, M::CONV_A, 's', 0, [&] { return s.conv_a_module.fout_size.GetSizeH(); }},
      {"conv output stride", &s.conv_a_module, M::CONV_A, 't', 0,
       [&] { return s.conv_a_module.fout_stride.GetStrideC(); }},
      {"conv input size", &s.conv_a_module, M::CONV_A, 's', 1, [&] { return s.conv_a_module.fin_size.GetSizeH(); }},
      {"conv input stride", &s.conv_a_module, M::CONV_A, 't', 1,
       [&] { return s.conv_a_module.fin_stride.GetStrideC(); }},
      {"conv weight range", &s.conv_b_module, M::CONV_B, 'r', 2,
       [&] { return s.conv_b_module.weight_range.GetRangeSize(); }},
      {"conv weight stride", &s.conv_b_module, M::CONV_B, 't', 2,
       [&] { return s.conv_b_module.weight_stride.GetStrideC(); }},
      {"eltwise a range", &s.eltwise_module, M::ELTWISE, 'r', 1,
       [&] { return s.eltwise_module.a_range.GetRangeSize(); }},
      {"eltwise a size", &s.eltwise_module, M::ELTWISE, 's', 1, [&] { return s.eltwise_module.a_size.GetSizeH(); }},
      {"eltwise a stride", &s.eltwise_module, M::ELTWISE, 't', 1,
       [&] { return s.eltwise_module.a_stride.GetStrideC(); }},
      {"eltwise b stride", &s.eltwise_module, M::ELTWISE, 't', 2,
       [&] { return s.eltwise_module.b_stride.GetStrideC(); }},
      {"eltwise s range", &s.eltwise_module, M::ELTWISE, 'r', 3,
       [&] { return s.eltwise_module.s_range.GetRangeSize(); }},
      {"eltwise s stride", &s.eltwise_module, M::ELTWISE, 't', 3,
       [&] { return s.eltwise_module.s_stride.GetStrideC(); }},
      {"transform output size", &s.transform_module, M::TRANSFORM, 's', 0,
       [&] { return s.transform_module.fout_size.GetSizeH(); }},
      {"transform input range", &s.transform_module, M::TRANSFORM, 'r', 1,
       [&] { return s.transform_module.fin_range.GetRangeSize(); }},
      {"transform input stride", &s.transform_module, M::TRANSFORM, 't', 1,
       [&] { return s.transform_module.fin_stride.GetStrideC(); }},
      {"dsu input size", &s.dsu_module, M::DSU, 's', 1, [&] { return s.dsu_module.fin_size.GetSizeH(); }},
      {"dsu second range", &s.dsu_module, M::DSU, 'r', 2, [&] { return s.dsu_module.second_range.GetRangeSize(); }},
      {"dsu second stride", &s.dsu_module, M::DSU, 't', 2, [&] { return s.dsu_module.second_stride.GetStrideC(); }},
      {"load SRAM range", &s.load_module, M::LOAD, 'r', 0, [&] { return s.load_module.sram_range.GetRangeSize(); }},
      {"load tensor size", &s.load_module, M::LOAD, 's', 0, [&] { return s.load_module.tensor_size.GetSizeH(); }},
      {"store SRAM range", &s.store_module, M::STORE, 'r', 1, [&] { return s.store_module.sram_range.GetRangeSize(); }},
      {"store input stride", &s.store_module, M::STORE, 't', 1, [&] { return s.store_module.fin_stride.GetStrideC(); }},
      {"store second range", &s.store_module, M::STORE, 'r', 2,
       [&] { return s.store_module.second_range.GetRangeSize(); }},
      {"store second size", &s.store_module, M::STORE, 's', 2, [&] { return s.store_module.second_size.GetSizeH(); }},
      {"store second stride", &s.store_module, M::STORE, 't', 2,
       [&] { return s.store_module.second_stride.GetStrideC(); }},
  };
  uint32_t value = 100;
  for (const Case& c : cases) {
    // A new value for each case, from 101 on, means a word that lands in the wrong register cannot
    // pass by matching a leftover from an earlier case.
    ++value;
    const std::shared_ptr<isa::V31BInst> word = TensorWord(c.kind, c.module, c.tensor, value);
    words_.push_back(word);
    simulator_.current_inst = word.get();
    c.unit->WriteConfigRegister(word, true);
    EXPECT_EQ(c.stored(), value) << c.name;
  }

  // The numbers a unit has no register under.
  struct Refused {
    const char* name;
    V31Module* unit;
    isa::module_selector_t module;
    char kind;
    uint32_t tensor;
  };
  // These combinations fit the unit but name no register in it. They must abort, since a dropped
  // word would leave the unit working with old settings.
  const Refused refused[] = {
      {"conv weight size", &s.conv_a_module, M::CONV_A, 's', 2},
      {"eltwise b size", &s.eltwise_module, M::ELTWISE, 's', 2},
      {"transform input size", &s.transform_module, M::TRANSFORM, 's', 1},
      {"dsu third range", &s.dsu_module, M::DSU, 'r', 3},
      {"load output stride", &s.load_module, M::LOAD, 't', 0},
      {"store output range", &s.store_module, M::STORE, 'r', 0},
  };
  for (const Refused& r : refused) {
    const std::shared_ptr<isa::V31BInst> word = TensorWord(r.kind, r.module, r.tensor, 1);
    EXPECT_EXIT(r.unit->WriteConfigRegister(word, true), KilledBySignal(SIGABRT), "invalid config register id")
        << r.name;
  }
}

TEST_F(UnitHooksTest, DataUnitsWaitForTheirCheck) {
  // The repeat register 0 holds 0: the load runs no repeat, and still finishes.
  Feed(simulator_.load_module, Word<isa::V31Load>(false));
  EXPECT_EQ(simulator_.load_module.pending_work, 0u);
  EXPECT_TRUE(simulator_.tqf_records.empty());
  Feed(simulator_.load_module, Word<isa::V31Load>(true));
  // After go a data unit stays at 2, waiting for its check, even when no repeat ran. Its tqf_index
  // says which timing record belongs to the operation.
  EXPECT_EQ(simulator_.load_module.pending_work, 2u);
  ASSERT_EQ(simulator_.tqf_records.size(), 1u);
  EXPECT_EQ(simulator_.load_module.tqf_index, 0u);
  // A second go before the check is refused; otherwise the unit would lose track of the first
  // operation.
  EXPECT_EXIT(Feed(simulator_.load_module, Word<isa::V31Load>(true)), KilledBySignal(SIGABRT), kInstructionError);
  // Checking a unit that has not finished is refused.
  EXPECT_EXIT(Feed(simulator_.check_module, CheckWaiting(true, true)), KilledBySignal(SIGABRT), kInstructionError);

  // These entries are planted by hand, so that the release further down has something to clear.
  simulator_.load_module.sram_access_records["fout"] = Touching(1, 1);
  simulator_.load_module.sharing_pairs.emplace("5fout", "6fin");
  // The feeds inside the death tests ran in child processes, so the last word here is still the
  // load that started. Indexing the map creates an empty recorder for it.
  simulator_.access_recorders[words_.back().get()];
  // A check word without go still starts the check unit.
  auto check = CheckWaiting(true, false);
  check->SetGo(false);
  Feed(simulator_.check_module, check);
  EXPECT_EQ(simulator_.check_module.pending_work, 0u);
  // The check sets the load back to idle and drops what belonged to its operation: SRAM records,
  // sharing pairs and the access recorder. Left in place, they would count against later
  // instructions.
  EXPECT_EQ(simulator_.load_module.pending_work, 0u);
  EXPECT_TRUE(simulator_.load_module.sram_access_records.empty());
  EXPECT_TRUE(simulator_.load_module.sharing_pairs.empty());
  EXPECT_TRUE(simulator_.access_recorders.empty());
  Feed(simulator_.load_module, Word<isa::V31Load>(true));
  // The released unit can start again at once.
  EXPECT_EQ(simulator_.load_module.pending_work, 2u);
}

TEST_F(UnitHooksTest, AStoreWithoutRepeatsSkipsItsOperationAndLeavesAnEmptySramRecord) {
  // Register 0 holds 0: no repeat runs, so the store's operation is not reached.
  Feed(simulator_.store_module, Word<isa::V31Store>(true));
  // The store still goes through its states and gets a timing record, although its operation was
  // skipped.
  EXPECT_EQ(simulator_.store_module.pending_work, 2u);
  EXPECT_EQ(simulator_.tqf_records.size(), 1u);
  // With SRAM contents recorded, the instruction's record is an empty range: address 0, size 0.
  const ScopedTempDir temp_dir;
  const std::string dir = temp_dir.path();
  simulator_.sram_record_dir = dir;
  // The current function call, 2, is past the dump start of 1, so its instructions are recorded.
  simulator_.dump_start = 1;
  simulator_.current_funccall_index = 2;
  const auto store = Word<isa::V31Store>(true);
  // The run loop would normally number the instruction; here the number is set by hand because it
  // becomes part of the file name, sram_record_fc_2_inst_5_ and the word's name.
  simulator_.inst_index[store.get()] = 5;
  // Sets the unit idle by hand in place of a check word, or the second go would be refused.
  simulator_.store_module.pending_work = 0;
  Feed(simulator_.store_module, store);
  const std::string base = dir + "/sram_record_fc_2_inst_5_" + store->GetName();
  std::ifstream range(base + ".range", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(range)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(8, '\0'));
  EXPECT_TRUE(std::filesystem::exists(base + ".img"));
  // The image file is created even when there is nothing to put in it, so the two files come as a
  // pair.
  EXPECT_EQ(std::filesystem::file_size(base + ".img"), 0u);
}

TEST_F(UnitHooksTest, RepeatCounts) {
  struct Case {
    const char* name;
    uint32_t reg;
    uint32_t value;
    uint32_t start;
    uint32_t size;
    bool counting;
    uint32_t want;
    uint32_t want_for_cost;
  };
  // With value 10, start 3 and size 4, seven are left and the size limits the count to 4; with
  // value 5 just two are left. A unit that does not count repeats runs once, but still not at all
  // when nothing is left.
  const Case kCases[] = {
      {"value equals the start", 2, 3, 3, 4, true, 0, 1},
      {"limited by the size", 2, 10, 3, 4, true, 4, 1},
      {"limited by the value", 2, 5, 3, 4, true, 2, 1},
      {"a unit that does not count repeats", 2, 10, 3, 4, false, 1, 1},
      {"nothing to run, not counting", 2, 3, 3, 4, false, 0, 1},
      {"no repeat register", 15, 0, 3, 4, true, 1, 1},
      {"a repeat from 0 costs its size", 2, 10, 0, 6, true, 6, 6},
  };
  for (const Case& c : kCases) {
    simulator_.registers.at(2) = c.value;
    V31StoreModule& store = simulator_.store_module;
    store.repeat.SetRepeatRegister(c.reg);
    store.repeat.SetRepeatStart(c.start);
    store.repeat.SetRepeatSize(c.size);
    // MODE_3 is the store mode that turns counting off, which selects the 1 in the fourth row.
    store.store.SetStoreMode(c.counting ? isa::store_mode_t::PLAIN : isa::store_mode_t::MODE_3);
    EXPECT_EQ(store.GetRepeatCount(), c.want) << c.name;
    EXPECT_EQ(store.GetRepeatCountFor(false), c.want) << c.name;
    EXPECT_EQ(store.GetRepeatCountFor(true), c.want_for_cost) << c.name;
  }
  simulator_.registers.resize(12);
  simulator_.store_module.repeat.SetRepeatRegister(13);
  // Register 13 is outside the file of 12 and not the special number 15, so both kinds of count
  // stop with the number in the message.
  EXPECT_DEATH(simulator_.store_module.GetRepeatCount(), "repeat number register index invalid 13");
  EXPECT_DEATH(simulator_.store_module.GetRepeatCountFor(true), "repeat number register index invalid 13");
}

TEST_F(UnitHooksTest, BankConflictsBetweenRecords) {
  struct Case {
    const char* name;
    uint32_t load_bank;
    uint32_t store_bank;
    bool shared;
    bool conflict;
  };
  const Case kCases[] = {
      {"same bank", 3, 3, false, true},
      {"same bank, a sharing pair", 3, 3, true, false},
      {"other banks", 3, 4, false, false},
  };
  for (const Case& c : kCases) {
    // A new simulator for each case keeps records and sharing pairs of one case out of the next.
    V31Simulator simulator(TestMarch());
    simulator.load_module.sram_access_records["fout"] = Touching(c.load_bank, 0);
    simulator.store_module.sram_access_records["fin"] = Touching(c.store_bank, 0);
    // The pair is registered on both units, so the load finds it in its own set when it compares
    // itself with the store.
    if (c.shared) simulator.load_module.AllowStreamOverlap("fout", simulator.store_module, "fin");
    auto go = Word<isa::V31Load>(true);
    simulator.current_inst = go.get();
    if (c.conflict) {
      // The conflict is found when the load starts, against records that other units still hold
      // from operations not yet released.
      EXPECT_EXIT(simulator.load_module.WriteConfigRegister(go, false), KilledBySignal(SIGABRT), kInstructionError)
          << c.name;
    } else {
      simulator.load_module.WriteConfigRegister(go, false);
      EXPECT_EQ(simulator.load_module.pending_work, 2u) << c.name;
    }
  }
}

TEST_F(UnitHooksTest, BankConflictsWithinOneUnitAndUnderABroadcast) {
  V31LoadModule& load = simulator_.load_module;
  load.sram_access_records["fout"] = Touching(2, 0);
  load.CheckSramBankConflicts();  // never compared with itself
  // Two streams of one unit conflict as well. The slices 0 and 5 differ, but outside a broadcast
  // the same bank in the same row is enough.
  load.sram_access_records["other"] = Touching(2, 5);
  EXPECT_EXIT(load.CheckSramBankConflicts(), KilledBySignal(SIGABRT), kInstructionError);
  load.sram_access_records.clear();

  // Under a broadcast word, same-named records of the two convolution units compare where their
  // position entries start, whatever banks they use.
  auto broadcast = Word<isa::V31TensorRange>(true);
  broadcast->SetModule(isa::module_selector_t::CONV_AB);
  // The comparison below is chosen by the current word, so the broadcast has to be in place before
  // the conflict test is called.
  simulator_.current_inst = broadcast.get();
  simulator_.conv_a_module.sram_access_records["weight&bias"] = Touching(1, 4);
  simulator_.conv_b_module.sram_access_records["weight&bias"] = Touching(1, 5);
  // Both records use bank 1, which would conflict under an ordinary word. Here they pass because
  // the entries start in slices 4 and 5.
  simulator_.conv_a_module.CheckSramBankConflicts();
  // Now the banks differ, 1 and 6, but both entries start in slice 4, and that is refused.
  simulator_.conv_b_module.sram_access_records["weight&bias"] = Touching(6, 4);
  EXPECT_EXIT(simulator_.conv_a_module.CheckSramBankConflicts(), KilledBySignal(SIGABRT), kInstructionError);
  // A sharing pair is exempt.
  simulator_.conv_a_module.AllowStreamOverlap("weight&bias", simulator_.conv_b_module, "weight&bias");
  simulator_.conv_a_module.CheckSramBankConflicts();
}

TEST_F(UnitHooksTest, CheckDurationsFollowTheWaitedUnits) {
  struct Case {
    const char* name;
    uint64_t load_end;
    uint64_t load_worst_end;
    uint64_t want_first;
    uint64_t want_second;
  };
  const Case kCases[] = {
      {"the load ends later", 1000, 1200, 100, 300},
      {"the load ends within 4 cycles", 902, 903, 4, 4},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(TestMarch());
    auto load_word = Word<isa::V31Load>(true);
    auto record = MakeTQFForSim(load_word);
    // The offsets stay 0, so the costs are directly the end times that the check will compare with
    // the clocks.
    record->cost = c.load_end;
    record->second_cost = c.load_worst_end;
    simulator.tqf_records.push_back(std::move(record));
    simulator.load_module.pending_work = 2;
    simulator.first_clock = 900;
    simulator.second_clock = 900;
    auto check = CheckWaiting(true, false);
    simulator.current_inst = check.get();
    // The check lasts until the load ends, measured from the clock: 1000 - 900 = 100 and 1200 -
    // 900 = 300. In the second case just 2 and 3 cycles are left, and the minimum of 4 applies to
    // both.
    simulator.check_module.WriteConfigRegister(check, false);
    ASSERT_EQ(simulator.tqf_records.size(), 2u) << c.name;
    TQFBase& own = *simulator.tqf_records[1];
    EXPECT_EQ(own.name, "check") << c.name;
    EXPECT_EQ(own.cost, c.want_first) << c.name;
    EXPECT_EQ(own.second_cost, c.want_second) << c.name;
    EXPECT_EQ(own.GetSimValue(), 2) << c.name;
    // The check adds its own record behind the load's and remembers its index, as a data unit
    // does.
    EXPECT_EQ(simulator.check_module.tqf_index, 1u) << c.name;
  }
}

TEST_F(UnitHooksTest, AnEmptyCheckIsANopOfFourCyclesAndWarnsOnlyForItsFlags) {
  ::testing::internal::CaptureStderr();
  Feed(simulator_.check_module, Word<isa::V31Check>(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(simulator_.tqf_records.size(), 1u);
  EXPECT_EQ(simulator_.tqf_records[0]->name, "nop");
  // Without wait flags there is nothing to wait for, so both durations are the minimum of 4.
  EXPECT_EQ(simulator_.tqf_records[0]->cost, 4u);
  EXPECT_EQ(simulator_.tqf_records[0]->second_cost, 4u);

  auto flagged = Word<isa::V31Check>(true);
  flagged->SetState0(true);
  flagged->SetExtTnx(true);
  ::testing::internal::CaptureStderr();
  Feed(simulator_.check_module, flagged);
  Feed(simulator_.check_module, flagged);
  // The word was fed twice but the warning appears once, and the ExtTnx flag adds no line of its
  // own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: check state0 is bypassed in simulator.\n");
  // A check with flags set is named "check" although it waits for no unit; just one without them
  // is a "nop".
  EXPECT_EQ(simulator_.tqf_records.back()->name, "check");
}

TEST_F(UnitHooksTest, RecordsOfTheUnitsWithoutAnOperation) {
  struct Case {
    const char* name;
    V31Module* unit;
    std::shared_ptr<BInst> word;
    const char* record_name;
    uint64_t first;
  };
  // The first three units have a fixed cost of 4. Load and store make a record with no name and
  // cost 0, because their operation is what fills these in.
  const Case kCases[] = {
      {"apb", &simulator_.apb_module, Word<isa::V31DfsEn>(false), "apb", 4},
      {"interrupt", &simulator_.interrupt_module, Word<isa::V31Interrupt>(false), "interrupt", 4},
      {"broadcast", &simulator_.broadcast_conv_module, Word<isa::V31Conv>(false), "broadcast_conv", 4},
      {"load", &simulator_.load_module, Word<isa::V31Load>(false), "", 0},
      {"store", &simulator_.store_module, Word<isa::V31Store>(false), "", 0},
  };
  for (const Case& c : kCases) {
    for (bool performance : {false, true}) {
      const std::unique_ptr<TQFBase> record = c.unit->CreateTQF(performance, nullptr, 30, 50, c.word);
      EXPECT_EQ(record->name, c.record_name) << c.name;
      EXPECT_EQ(record->GetInstInfo(), c.word.get()) << c.name;
      // The two clocks passed in, 30 and 50, become the offsets, so a fixed cost of 4 gives 34 and
      // 54.
      EXPECT_EQ(record->GetFirstAddress(), 30 + c.first) << c.name;
      EXPECT_EQ(record->GetSecondAddress(), 50 + c.first) << c.name;
      // The flag chooses the class of the record, while name, cost and instruction stay the same
      // in both.
      EXPECT_EQ(dynamic_cast<TQFForPerf*>(record.get()) != nullptr, performance) << c.name;
    }
  }
  // The APB, interrupt and check units are idle again at once.
  Feed(simulator_.apb_module, Word<isa::V31DfsEn>(false));
  Feed(simulator_.interrupt_module, Word<isa::V31Interrupt>(false));
  EXPECT_EQ(simulator_.apb_module.pending_work, 0u);
  EXPECT_EQ(simulator_.interrupt_module.pending_work, 0u);
  // Neither word had go set, yet both units added a record: for them each word is a complete
  // operation.
  EXPECT_EQ(simulator_.tqf_records.size(), 2u);
}

TEST_F(UnitHooksTest, ShareModesCompareTheMaskedRegisters) {
  V31ConvModule& a = simulator_.conv_a_module;
  V31ConvModule& b = simulator_.conv_b_module;
  auto go = Word<isa::V31Conv>(true);
  // No share mode has been latched yet, and a broadcast go without one has no rule to compare by.
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), "unreachable code");

  auto share = Word<isa::V31Conv01ShareMode>(false);
  share->SetShareMode(isa::share_mode_t::MODE_1);
  // The mode is latched by the APB unit, and the broadcast unit compares by what is stored there.
  // A new mode therefore has to be fed before it takes effect.
  Feed(simulator_.apb_module, share);
  // Tensor 0 ranges that differ only in bits 12 to 61 agree in mode 1.
  a.fout_range.SetRangeSliceId(3);
  b.fout_range.SetRangeSliceId(4);
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  // A comparison that passes also registers the shared streams on both units, which then exempts
  // them from the bank-conflict test. Mode 1 shares just the input, so the set has the one pair in
  // its two orders.
  EXPECT_EQ(a.sharing_pairs.count({"1fin", "7fin"}), 1u);
  EXPECT_EQ(b.sharing_pairs.count({"7fin", "1fin"}), 1u);
  EXPECT_EQ(a.sharing_pairs.size(), 2u);
  b.fout_range.SetElementType(isa::element_type_t::BITS_16);  // bits 62-63
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), kInstructionError);
  // Puts the register back, so that the next refusal can come from the input range alone.
  b.fout_range = a.fout_range;

  // Mode 1 compares the whole tensor 1 range; mode 0 only its top bits.
  b.fin_range.SetRangeSliceId(9);
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), kInstructionError);
  share->SetShareMode(isa::share_mode_t::MODE_0);
  Feed(simulator_.apb_module, share);
  // The input ranges still differ in their slice, which mode 0 accepts.
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  // Mode 2 does not compare the tensor 1 stride; mode 0 does.
  b.fin_stride.SetStrideC(16);
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), kInstructionError);
  share->SetShareMode(isa::share_mode_t::MODE_2);
  Feed(simulator_.apb_module, share);
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  // In mode 2 the weights are what the two units share, so the pair names "weight&bias".
  EXPECT_EQ(a.sharing_pairs.count({"1weight&bias", "7weight&bias"}), 1u);
  // The word being written is not compared with itself: a differing V31Conv under a V31Conv go.
  b.conv.SetBiasSliceOffset(3);
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  auto range_go = Word<isa::V31TensorRange>(true);
  range_go->SetModule(isa::module_selector_t::CONV_AB);
  range_go->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  // The differing V31Conv registers are compared now, because the word being written is a range
  // and no longer a convolution word.
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*range_go), KilledBySignal(SIGABRT), kInstructionError);
  b.conv = a.conv;
  // Mode 3 compares the sum-in stride when the convolution has a sum-in.
  share->SetShareMode(isa::share_mode_t::MODE_3);
  Feed(simulator_.apb_module, share);
  // The input registers are made equal again, which leaves the weight stride set two lines below
  // as the one difference.
  b.fin_stride = a.fin_stride;
  b.fin_range = a.fin_range;
  b.weight_stride.SetStrideW(8);
  // The weight stride register also holds the sum-in stride, so its difference does not matter
  // while sum-in is off.
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  a.conv.SetSuminEnable(true);
  b.conv.SetSuminEnable(true);
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), kInstructionError);
  b.weight_stride = a.weight_stride;
  simulator_.broadcast_conv_module.CheckShareMode(*go);
  EXPECT_EQ(a.sharing_pairs.count({"1sumin", "7sumin"}), 1u);
  // A two-convolution role of 3 is refused.
  a.conv.SetConvPass(3);
  // Both units get the same role, so it is the value 3 that is refused and not a mismatch between
  // them.
  b.conv.SetConvPass(3);
  EXPECT_EXIT(simulator_.broadcast_conv_module.CheckShareMode(*go), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_F(UnitHooksTest, DdrAddresses) {
  simulator_.registers.at(3) = 0x200;
  isa::V31Load load;
  load.SetAddressRegister(3);
  load.SetDdrAddress(2);
  // The address field counts units of 16 bytes: 0x200 + 2 * 16 = 0x220.
  EXPECT_EQ(simulator_.ResolveDdrAddress(load), 0x220u);
  load.SetDdrAddress(-0x21);
  // The field is signed: -0x21 * 16 is -0x210, which takes the sum 0x10 below zero. It must be
  // refused, not wrapped to a high address.
  EXPECT_EXIT(simulator_.ResolveDdrAddress(load), KilledBySignal(SIGABRT), kInstructionError);
  load.SetDdrAddress(0x100);  // 0x1200: past the device memory
  EXPECT_EXIT(simulator_.ResolveDdrAddress(load), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.registers.at(3) = 0x201;
  load.SetDdrAddress(2);
  // The sum 0x201 + 0x20 = 0x221 lies inside the memory but is not a multiple of 16.
  EXPECT_EXIT(simulator_.ResolveDdrAddress(load), KilledBySignal(SIGABRT), kInstructionError);
  // An absolute address ignores the register and the device memory's end.
  isa::V31Store store;
  store.SetAddressRegister(3);
  store.SetAbsoluteAddress(true);
  store.SetDdrAddress(0x1000);
  // The field is still scaled by 16, so 0x1000 gives 0x10000. Register 3 holds the odd 0x201 at
  // this point, which would be refused if it were added.
  EXPECT_EQ(simulator_.ResolveDdrAddress(store), 0x10000u);
  isa::V31LoadUv load_uv;
  load_uv.SetAddressRegister(11);
  load_uv.SetDdrAddress(1);
  EXPECT_EQ(simulator_.ResolveDdrAddress(load_uv), 16u);
  simulator_.registers.resize(4);
  // Register 11 is gone after the resize. The lookup is bounds-checked and throws, so this case
  // does not end in an instruction error.
  EXPECT_THROW(simulator_.ResolveDdrAddress(load_uv), std::out_of_range);
}

TEST_F(UnitHooksTest, AFunctionCallThroughTheRealUnits) {
  auto share = Word<isa::V31Conv01ShareMode>(false);
  share->SetShareMode(isa::share_mode_t::MODE_1);
  auto nop = Word<isa::V31Check>(true);
  // The load must be followed by a check that waits for it before the call ends; the nop at the
  // end brings the count to an even 4.
  const std::shared_ptr<isa::V31BInst> words[] = {share, Word<isa::V31Load>(true), CheckWaiting(true, false), nop};
  constexpr uint32_t kAddress = 0x100;
  // An encoded word takes 8 bytes, and the run loop reads the words back from device memory, so
  // encoding and decoding are covered too.
  for (size_t i = 0; i < 4; ++i) words[i]->Encode(memory_.data() + kAddress + 8 * i);
  isa::V31Funccall call;
  call.SetInstructionAddr(kAddress);
  call.SetInstructionNum(4);
  FunccallRunContext context;
  context.funccall = &call;
  simulator_.RunFunccall(context);
  ASSERT_EQ(simulator_.tqf_records.size(), 4u);
  EXPECT_EQ(simulator_.tqf_records[0]->name, "apb");
  // The load found no repeats to run, since its register holds 0, so its record has no name.
  EXPECT_EQ(simulator_.tqf_records[1]->name, "");
  EXPECT_EQ(simulator_.tqf_records[2]->name, "check");
  EXPECT_EQ(simulator_.tqf_records[3]->name, "nop");
  EXPECT_EQ(simulator_.apb_module.share_mode.GetShareMode(), isa::share_mode_t::MODE_1);
  EXPECT_EQ(simulator_.load_module.pending_work, 0u);
  // Four instructions at 4 cycles. The load's record costs nothing, so the check that waits for it
  // also lasts the minimum.
  EXPECT_EQ(simulator_.first_clock, 16u);
  // A call that leaves a data unit unchecked is refused at its end.
  const std::shared_ptr<isa::V31BInst> unchecked[] = {Word<isa::V31Load>(true), nop};
  // Overwrites the first two words in memory; the count of 2 below keeps the old third and fourth
  // out of the call.
  for (size_t i = 0; i < 2; ++i) unchecked[i]->Encode(memory_.data() + kAddress + 8 * i);
  call.SetInstructionNum(2);
  // The nop waits for no unit, so the load is still pending when the call ends.
  EXPECT_EXIT(simulator_.RunFunccall(context), KilledBySignal(SIGABRT), "Funccall error deteced");
}

}  // namespace
}  // namespace qxdk
