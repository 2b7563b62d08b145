// How the second-generation units take the run loop's words: latching each word into its
// register, starting a unit on a go word with its timing record, the SRAM bank-conflict test
// after every start, the check unit's release of the data units and the broadcast unit's share
// mode test before it writes both convolution units.
#include <algorithm>
#include <array>
#include <type_traits>
#include <typeinfo>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_simulator.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/v31_encoder_checks.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using isa::V31BInst;

// Register numbers of the tensor words: 4 x tensor selector + 1 (range), 2 (size), 3 (stride).
constexpr uint32_t RangeRegister(uint32_t tensor) { return 4 * tensor + 1; }
constexpr uint32_t SizeRegister(uint32_t tensor) { return 4 * tensor + 2; }
// Selector 3 gives range 13 and stride 15, so in the tables below the tensor words stay under 16,
// where the unit-specific words of the data units begin; number 0 is left to the repeat word.
constexpr uint32_t StrideRegister(uint32_t tensor) { return 4 * tensor + 3; }

// Reached in two ways: no table has a slot for the number, or the slot exists but `Latch` finds a
// word of another class.
[[noreturn]] void FailRegisterId() { QXDK_UNREACHABLE("invalid config register id"); }

// Copies the word into the stored register of its class; a word of another class under the
// register's number is no register of the unit. The word classes are final, so the type test is
// exact.
template <class T>
void Latch(T* reg, const V31BInst& binst) {
  static_assert(std::is_final_v<T>);
  // `typeid` of the reference gives the word's dynamic class. This test is what makes the
  // unchecked `static_cast` below valid, so it has to stay in front of it.
  if (typeid(binst) != typeid(T)) FailRegisterId();
  *reg = static_cast<const T&>(binst);
}

// One register of a unit's table: its number and where the word is stored.
template <class T>
struct RegisterSlot {
  uint32_t id;
  T* reg;
};

// Deduces the word class from the pointer, so one table can mix registers of different classes.
template <class T>
constexpr RegisterSlot<T> At(uint32_t id, T* reg) {
  return {id, reg};
}

// The fix-up of a unit that stores its words as they come.
struct KeepSelector {
  template <class T>
  void operator()(T&) const {}
};

// Latches the word into the slot numbered `register_id` of the unit's table `slots` and hands the
// stored register to `fix_up`; false when no slot has that number. A unit's numbers are distinct.
template <class FixUp, class... T>
bool LatchFromTable(uint32_t register_id, const V31BInst& binst, const FixUp& fix_up, RegisterSlot<T>... slots) {
  // A slot with another number returns false before the word is looked at, so the class test
  // applies to the matching slot alone. The slot is copied, but its pointer still leads to the
  // unit's own register.
  const auto latch = [&](auto slot) {
    if (slot.id != register_id) return false;
    Latch(slot.reg, binst);
    fix_up(*slot.reg);
    return true;
  };
  // The fold stops at the first slot that returns true. If two slots had the same number, the
  // later one would never be written.
  return (latch(slots) || ...);
}

std::unique_ptr<TQFBase> MakeRecord(bool for_performance, std::shared_ptr<const BInst> inst) {
  return for_performance ? MakeTQFForPerf(std::move(inst)) : MakeTQFForSim(std::move(inst));
}

// A record named `name` whose two durations are `first` and `second` (0: the first's).
std::unique_ptr<TQFBase> MakeUnitRecord(bool for_performance, std::shared_ptr<const BInst> inst, const char* name,
                                        uint64_t first, uint64_t second, uint64_t start, uint64_t worst_start) {
  std::unique_ptr<TQFBase> record = MakeRecord(for_performance, std::move(inst));
  record->name = name;
  record->cost = first;
  record->second_cost = second;
  record->time_value = 0;
  record->SetFirstOffset(start);
  record->SetSecondOffset(worst_start);
  return record;
}

// Whether bank `bank` is in use in row 0 of both bank-use tables.
bool SharesBank(const SramAccessResult& a, const SramAccessResult& b, uint32_t bank_count) {
  if (a.touched_slices.empty() || b.touched_slices.empty()) return false;
  const std::vector<uint8_t>& row_a = a.touched_slices[0];
  const std::vector<uint8_t>& row_b = b.touched_slices[0];
  // The shortest of the three lengths bounds the loop, so neither row is read past its end when a
  // table has fewer columns than the march has banks.
  const size_t banks = std::min<size_t>({bank_count, row_a.size(), row_b.size()});
  for (size_t bank = 0; bank < banks; ++bank) {
    if (row_a[bank] != 0 && row_b[bank] != 0) return true;
  }
  return false;
}

// Whether some position entry at the same index starts in the same slice in both records.
bool SharesStartSlice(const SramAccessResult& a, const SramAccessResult& b) {
  // Entries are compared pairwise by index, not each against each: start slices 3, 5 against 5, 3
  // share nothing, while 3, 5 against 4, 5 meet at index 1. Entries beyond the shorter list are
  // ignored.
  const size_t count = std::min(a.positions.size(), b.positions.size());
  for (size_t i = 0; i < count; ++i) {
    if (a.positions[i].slice_id == b.positions[i].slice_id) return true;
  }
  return false;
}

bool IsConvUnitId(uint32_t id) { return id == 1 || id == 7; }

}  // namespace

// ---- Latching and starting ----

V31Simulator& V31Module::Simulator31() const {
  // The pointer cast yields null both for a missing owner and for an owner of another class, so
  // the one check below covers both.
  auto* simulator = dynamic_cast<V31Simulator*>(owner);
  QXDK_CHECK(simulator != nullptr, "a second-generation unit outside a V31Simulator");
  return *simulator;
}

// The common path of a word: find its register by operation code, store it, then perhaps start the
// unit. With `defer` set the word is stored and nothing runs, even if its go bit is set.
void V31Module::WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer) {
  const auto* binst = dynamic_cast<const V31BInst*>(inst.get());
  QXDK_CHECK(binst != nullptr, "not a V31 instruction");
  QXDK_ASSERT(binst->GetModuleId() == GetModuleId());
  // Latching comes before `Start`, because the start reads the stored registers, for example the
  // repeat word in `GetRepeatCount`; the go word's own contents must already be in place.
  LatchRegister(binst->GetOperationCode(), *binst);
  if (defer) return;
  // Data units start on go; the APB, interrupt and check units on every word.
  if (!IsComputingModule() || binst->GetGo()) Start();
}

// The default for a unit without a register table: every number is an error. Units that take words
// override it.
void V31Module::LatchRegister(uint32_t, const V31BInst&) { FailRegisterId(); }

// Runs the unit for the current instruction. `pending_work` goes from 0 (idle) to 1 (running) and
// then, for a data unit, to 2 (done but not yet waited for), where it stays until
// V31CheckModule::Execute sets it back to 0. Other units return to 0 at once.
void V31Module::Start() {
  V31Simulator& simulator = Simulator31();
  // A data unit started a second time without a check word in between is still at 2 and aborts
  // here.
  if (pending_work != 0) AbortInstructionError();
  QXDK_CHECK(simulator.current_inst != nullptr, "a unit started outside an instruction");
  // The index is taken before the push, so it is that of the record about to be added. The check
  // unit later finds this unit's timing through it, so it has to stay valid after the unit has
  // finished.
  tqf_index = simulator.tqf_records.size();
  simulator.tqf_records.push_back(CreateTQF(false, simulator.run_context.funccall, simulator.first_clock,
                                            simulator.second_clock, simulator.current_inst->shared_from_this()));
  pending_work = 1;
  // With a repeat count of 0 the unit does no work, yet it has its timing record and still ends in
  // the waiting state, so a later check word can release it as usual.
  if (GetRepeatCount() != 0) {
    Execute();
    // For the check unit, the wait is worked out after `Execute` has released the units. That
    // order works because the release leaves each unit's `tqf_index` and timing record untouched.
    if (!IsLoadStoreModule() && IsCheckModule()) {
      AccessMemory(&simulator.tqf_records, simulator.first_clock, simulator.second_clock,
                   simulator.run_context.funccall, simulator.GetWaitedUnits(), 1);
    }
  } else if (GetModuleId() == 6) {
    // A store that runs no repeat still leaves its (empty) SRAM record.
    if (!simulator.sram_record_dir.empty()) simulator.WriteSramRecord(0, 0, *simulator.current_inst);
  }
  pending_work = IsComputingModule() ? 2 : 0;
  CheckSramBankConflicts();
}

// Compares every stream this unit has recorded with the recorded streams of units 1 to 7, itself
// included. A unit's records stay until a check word releases it, so the ones found here belong to
// work that nothing has waited for yet.
void V31Module::CheckSramBankConflicts() const {
  V31Simulator& simulator = Simulator31();
  const uint32_t bank_count = simulator.march_config().slice_num;
  const auto* current = dynamic_cast<const V31BInst*>(simulator.current_inst);
  // Both convolution units start under the same broadcast word, so the module number of the
  // current instruction, not of this unit, tells a joint start from a single one.
  const bool broadcast = current != nullptr && current->GetModuleId() == 9;
  const uint32_t own_id = GetModuleId();
  for (const auto& [name_a, record_a] : sram_access_records) {
    if (record_a.positions.empty()) continue;
    // A stream is identified by unit number and name together: stream "fin" of unit 1 has the key
    // "1fin", which keeps it apart from "7fin".
    const std::string key_a = std::to_string(own_id) + name_a;
    for (uint32_t id = 1; id <= 7; ++id) {
      const V31Module* other = simulator.modules_by_id[id];
      if (other == nullptr) continue;
      for (const auto& [name_b, record_b] : other->sram_access_records) {
        if (record_b.positions.empty()) continue;
        // Skips only the comparison of a stream with itself; two different streams of one unit are
        // still tested against each other.
        if (other == this && name_b == name_a) continue;
        const std::string key_b = std::to_string(other->GetModuleId()) + name_b;
        // The lookup is directional: it uses this unit's own set, with this unit's stream first.
        // CheckShareMode therefore declares each shared stream from both sides.
        if (sharing_pairs.count({key_a, key_b}) != 0) continue;
        bool conflict = false;
        // For streams of the same name in the two convolution units under one broadcast word,
        // using a common bank is not enough for a conflict; entries at the same index must start
        // in the same slice. All other pairs fall under the bank test.
        if (broadcast && name_a == name_b && IsConvUnitId(own_id) && IsConvUnitId(other->GetModuleId()) &&
            other != this) {
          conflict = SharesStartSlice(record_a, record_b);
        } else {
          conflict = SharesBank(record_a, record_b, bank_count);
        }
        if (conflict) isa::ReportSramConflict(name_a, name_b);
      }
    }
  }
}

// ---- Repeat counts ----

uint32_t V31ComputingModule::GetRepeatCount() const {
  // Register number 15 means no register: the unit runs once. It has to be tested first, before
  // the number is used as an index.
  const uint32_t reg = repeat.GetRepeatRegister();
  if (reg == 15) return 1;
  QXDK_CHECK(owner != nullptr, "");
  if (reg >= owner->registers.size()) QXDK_INTERNAL_ERROR("repeat number register index invalid ", reg);
  const uint32_t value = owner->registers[reg];
  const uint32_t start = repeat.GetRepeatStart();
  // The part of the register's value that lies past the start, capped by the size. With value 10,
  // start 4 and size 8 the count is min(8, 6) = 6; with start 12 it is 0. The comparison also
  // keeps the unsigned subtraction from wrapping around.
  const uint32_t count = value <= start ? 0 : std::min(repeat.GetRepeatSize(), value - start);
  if (CountsRepeats()) return count;
  // A unit that does not count its repeats still needs to know whether there is anything to do, so
  // a count of 6 becomes 1 and 0 stays 0.
  return count > 0 ? 1 : 0;
}

// With `flag` set the count comes from the repeat word alone and the register's value is not read:
// start 0 gives the full size, any other start gives 1. The register number is still checked, so a
// bad one fails the same way in both forms.
uint32_t V31ComputingModule::GetRepeatCountFor(bool flag) const {
  if (!flag) return GetRepeatCount();
  const uint32_t reg = repeat.GetRepeatRegister();
  if (reg == 15) return 1;
  QXDK_CHECK(owner != nullptr, "");
  if (reg >= owner->registers.size()) QXDK_INTERNAL_ERROR("repeat number register index invalid ", reg);
  return repeat.GetRepeatStart() == 0 ? repeat.GetRepeatSize() : 1;
}

// ---- Registers of each unit ----

void V31ApbModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  // The APB words are numbered 0 to 2 directly, outside the tensor scheme. `share_mode` stored
  // here is what the broadcast unit reads in CheckShareMode.
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &dfs_en), At(1, &dfs_cfg), At(2, &share_mode))) {
    FailRegisterId();
  }
}

void V31InterruptModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &interrupt))) FailRegisterId();
}

void V31CheckModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &check))) FailRegisterId();
}

// 9 is the module number of broadcast words, which this unit takes besides its own.
bool V31ConvModule::AcceptsModuleId(uint32_t id) const { return id == GetModuleId() || id == 9; }

// Differs from the base version in accepting broadcast words as well. The broadcast unit calls it
// on both convolution units in turn with the same instruction, so each keeps its own copy of the
// registers and starts by itself.
void V31ConvModule::WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer) {
  const auto* binst = dynamic_cast<const V31BInst*>(inst.get());
  QXDK_CHECK(binst != nullptr, "not a V31 instruction");
  QXDK_ASSERT(binst->GetModuleId() == GetModuleId() ||
              binst->GetModuleId() == static_cast<uint32_t>(V31BInst::module_selector_t::CONV_AB));
  LatchRegister(binst->GetOperationCode(), *binst);
  if (!defer && binst->GetGo()) Start();
}

void V31ConvModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  // A word of the broadcast unit is stored as if it had been addressed to this unit alone.
  const auto own_module = static_cast<isa::module_selector_t>(module_id);
  const auto own_conv = static_cast<isa::conv_selector_t>(module_id);
  // The two groups of words carry their unit in different fields, so each needs its own fix-up and
  // its own table; one lambda could not serve both.
  const auto tensor_word = [&](auto& reg) { reg.SetModule(own_module); };
  const auto conv_word = [&](auto& reg) { reg.SetConvSelector(own_conv); };
  // The weight tensor has a range (9) and a stride (11) but no size slot, so a word numbered 10
  // falls through both tables and fails.
  if (LatchFromTable(register_id, binst, tensor_word, At(0, &repeat), At(RangeRegister(0), &fout_range),
                     At(SizeRegister(0), &fout_size), At(StrideRegister(0), &fout_stride),
                     At(RangeRegister(1), &fin_range), At(SizeRegister(1), &fin_size),
                     At(StrideRegister(1), &fin_stride), At(RangeRegister(2), &weight_range),
                     At(StrideRegister(2), &weight_stride))) {
    return;
  }
  if (!LatchFromTable(register_id, binst, conv_word, At(16, &conv), At(20, &sub_kernels[0]), At(21, &sub_kernels[1]),
                      At(22, &sub_kernels[2]), At(23, &sub_kernels[3]), At(24, &test_pattern))) {
    FailRegisterId();
  }
}

void V31EltwiseModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  // Only the output and operand `a` have size slots; `b` and `s` have range and stride alone, so
  // numbers 10 and 14 are rejected.
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &repeat), At(RangeRegister(0), &fout_range),
                      At(SizeRegister(0), &fout_size), At(StrideRegister(0), &fout_stride),
                      At(RangeRegister(1), &a_range), At(SizeRegister(1), &a_size), At(StrideRegister(1), &a_stride),
                      At(RangeRegister(2), &b_range), At(StrideRegister(2), &b_stride), At(RangeRegister(3), &s_range),
                      At(StrideRegister(3), &s_stride), At(16, &eltwise), At(17, &pool_size), At(18, &pool_pad))) {
    FailRegisterId();
  }
}

void V31TransformModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  // The input has no size slot, so number 6 is rejected.
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &repeat), At(RangeRegister(0), &fout_range),
                      At(SizeRegister(0), &fout_size), At(StrideRegister(0), &fout_stride),
                      At(RangeRegister(1), &fin_range), At(StrideRegister(1), &fin_stride), At(16, &transform),
                      At(17, &pad_const))) {
    FailRegisterId();
  }
}

void V31DsuModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &repeat), At(RangeRegister(0), &fout_range),
                      At(SizeRegister(0), &fout_size), At(StrideRegister(0), &fout_stride),
                      At(RangeRegister(1), &fin_range), At(SizeRegister(1), &fin_size),
                      At(StrideRegister(1), &fin_stride), At(RangeRegister(2), &second_range),
                      At(StrideRegister(2), &second_stride), At(16, &pool), At(17, &resize_step), At(18, &resize_start),
                      At(19, &dsu))) {
    FailRegisterId();
  }
}

bool V31LoadStoreModule::LatchSharedRegister(uint32_t register_id, const V31BInst& binst) {
  // Returns false instead of failing on an unknown number, so that the load and store units can go
  // on to their own tables. A number added here must stay out of both of those.
  return LatchFromTable(register_id, binst, KeepSelector{}, At(16, &sram_size), At(17, &sram_stride), At(18, &ddr_size),
                        At(19, &ddr_stride), At(20, &n_stride));
}

void V31LoadModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  if (LatchSharedRegister(register_id, binst)) return;
  // The SRAM side of a load is tensor 0, that of a store tensor 1. Numbers 21 and 22 also name
  // different words in the two units, which is why they are not in the shared table.
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &repeat), At(RangeRegister(0), &sram_range),
                      At(SizeRegister(0), &tensor_size), At(21, &load), At(22, &load_uv))) {
    FailRegisterId();
  }
}

void V31StoreModule::LatchRegister(uint32_t register_id, const V31BInst& binst) {
  if (LatchSharedRegister(register_id, binst)) return;
  if (!LatchFromTable(register_id, binst, KeepSelector{}, At(0, &repeat), At(RangeRegister(1), &sram_range),
                      At(StrideRegister(1), &fin_stride), At(RangeRegister(2), &second_range),
                      At(SizeRegister(2), &second_size), At(StrideRegister(2), &second_stride), At(21, &store),
                      At(22, &filter))) {
    FailRegisterId();
  }
}

// ---- Timing records ----

std::unique_ptr<TQFBase> V31ApbModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                 uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  // The second duration of 0 stands for the first, so both are 4.
  return MakeUnitRecord(for_performance, std::move(inst), "apb", 4, 0, start, worst_start);
}

std::unique_ptr<TQFBase> V31InterruptModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                       uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  return MakeUnitRecord(for_performance, std::move(inst), "interrupt", 4, 0, start, worst_start);
}

std::unique_ptr<TQFBase> V31BroadcastConvModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                           uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  return MakeUnitRecord(for_performance, std::move(inst), "broadcast_conv", 4, 0, start, worst_start);
}

std::unique_ptr<TQFBase> V31LoadStoreModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                       uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  return MakeUnitRecord(for_performance, std::move(inst), "", 0, 0, start, worst_start);
}

std::unique_ptr<TQFBase> V31CheckModule::CreateTQF(bool for_performance, const isa::Funccall*, uint64_t start,
                                                   uint64_t worst_start, std::shared_ptr<const BInst> inst) {
  // The durations of 4 are the floor for a check; AccessMemory raises them when a waited unit ends
  // later. The name is chosen before `Execute` releases anything, because `Start` creates the
  // record first.
  return MakeUnitRecord(for_performance, std::move(inst), IsCheckPassed() ? "nop" : "check", 4, 4, start, worst_start);
}

// ---- The check unit ----

void V31CheckModule::Execute() {
  V31Simulator& simulator = Simulator31();
  for (const auto& [unit, reader] : simulator.GetWaitedUnits()) {
    // The unit's reader tells whether this check word waits for that unit; the others keep their
    // state and their records.
    if (!reader(check)) continue;
    // Only a unit that was started and has finished can be waited for. Waiting for an idle unit,
    // or twice for one start, aborts.
    if (unit->pending_work != 2) AbortInstructionError();
    unit->pending_work = 0;
    const uint32_t id = unit->GetModuleId();
    for (auto it = simulator.access_recorders.begin(); it != simulator.access_recorders.end();) {
      const auto* word = dynamic_cast<const V31BInst*>(it->first);
      const V31Module* started_by = word == nullptr ? nullptr : simulator.modules_by_id.at(word->GetModuleId());
      if (started_by != nullptr && started_by->GetModuleId() == id) {
        // `erase` hands back the next entry; advancing the erased iterator would be invalid.
        it = simulator.access_recorders.erase(it);
      } else {
        ++it;
      }
    }
    // Once the records are gone, later starts no longer collide with this unit's streams. The
    // permitted overlaps go with them, so they hold for one start only and must be declared again.
    unit->sram_access_records.clear();
    unit->sharing_pairs.clear();
  }
  // The simulator does not model these three kinds of waiting.
  if (check.GetState0()) {
    QXDK_WARN("check state0 is bypassed in simulator.");
  } else if (check.GetState1()) {
    QXDK_WARN("check state1 is bypassed in simulator.");
  } else if (check.GetExtTnx()) {
    QXDK_WARN("check extTnx is bypassed in simulator.");
  }
}

// Stretches the check's own record until the last waited unit is done, on each of the two clocks.
// With `start` 100 and a waited unit at 130 the cost becomes 30; with one at 90 it stays at 4.
void V31CheckModule::AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t start, uint64_t worst_start,
                                  const isa::Funccall*, const V31WaitedUnits& units, uint32_t) {
  TQFBase& own = *records->at(tqf_index);
  uint64_t first_end = start + 4;
  uint64_t second_end = worst_start + 4;
  for (const auto& [unit, reader] : units) {
    if (!reader(check)) continue;
    TQFBase& waited = *records->at(unit->tqf_index);
    first_end = std::max(first_end, waited.GetFirstAddress());
    second_end = std::max(second_end, waited.GetSecondAddress());
    own.cost = first_end - start;
    own.second_cost = second_end - worst_start;
    if (dynamic_cast<TQFForSim*>(&own) != nullptr) own.SetSimValue(2);
  }
}

// ---- The broadcast convolution unit ----

void V31BroadcastConvModule::CheckShareMode(const V31BInst& binst) {
  // Runs before the go word is stored in either unit, so the registers compared are those left by
  // earlier words; the go word itself is passed along to each comparison.
  V31Simulator& simulator = Simulator31();
  V31ConvModule& a = simulator.conv_a_module;
  V31ConvModule& b = simulator.conv_b_module;
  const isa::share_mode_t mode = simulator.apb_module.share_mode.GetShareMode();
  std::vector<const char*> shared;
  switch (mode) {
    case isa::share_mode_t::MODE_0:
      break;
    case isa::share_mode_t::MODE_1:
      shared = {"fin"};
      break;
    case isa::share_mode_t::MODE_2:
      shared = {"weight&bias"};
      break;
    case isa::share_mode_t::MODE_3:
      shared = {"fin", "weight&bias", "sumin"};
      break;
    default:
      QXDK_UNREACHABLE("");
  }
  for (const char* name : shared) {
    // Declared from both sides because the conflict test looks only in the set of the unit being
    // started, with that unit's stream first.
    a.AllowStreamOverlap(name, b, name);
    b.AllowStreamOverlap(name, a, name);
  }
  // The switch has ended on any other mode, so the index stays within the four entries of each
  // table.
  const auto m = static_cast<size_t>(mode);
  // Masks by share mode 0 to 3; 0 is not compared.
  constexpr uint64_t kAll = 0xfffffffffffff000ull;
  constexpr uint64_t kTop = 0xc000000000000000ull;
  constexpr std::array<uint64_t, 4> kFinStride = {kAll, kAll, 0, kAll};
  constexpr std::array<uint64_t, 4> kFinRange = {kTop, kAll, kTop, kAll};
  constexpr std::array<uint64_t, 4> kFinSize = {0x1fff00000000000ull, 0x1fff0fff0fff000ull, 0x1fff00000000000ull,
                                                0x1fff0fff0fff000ull};
  constexpr std::array<uint64_t, 4> kSuminRange = {kTop, kTop, kTop, kAll};
  constexpr std::array<uint64_t, 4> kSuminStride = {0, 0, 0, kAll};
  constexpr std::array<uint64_t, 4> kConv = {0xff00003c17f000ull, 0xff00003c17f000ull, 0xfffffffc17f000ull,
                                             0xfffffffc17f000ull};
  constexpr std::array<uint64_t, 4> kSubKernel = {0x3ffc0000000ull, 0x3ffc0000000ull, 0xfffffc0ffffff000ull, kAll};
  // Taken from unit a alone. Without it the weight range is not compared at all, and with it the
  // weight stride is compared in mode 3 only.
  const bool has_sumin = a.conv.GetSuminEnable();
  if (kFinStride[m] != 0) isa::CheckShareModeRegister(binst, a.fin_stride, b.fin_stride, kFinStride[m]);
  if (has_sumin && kSuminStride[m] != 0) {
    isa::CheckShareModeRegister(binst, a.weight_stride, b.weight_stride, kSuminStride[m]);
  }
  isa::CheckShareModeRegister(binst, a.repeat, b.repeat, 0xfff00000ffff000ull);
  isa::CheckShareModeRegister(binst, a.fout_range, b.fout_range, kTop);
  isa::CheckShareModeRegister(binst, a.fout_size, b.fout_size, 0x1fff0fff0fff000ull);
  isa::CheckShareModeRegister(binst, a.fin_range, b.fin_range, kFinRange[m]);
  isa::CheckShareModeRegister(binst, a.fin_size, b.fin_size, kFinSize[m]);
  if (has_sumin) isa::CheckShareModeRegister(binst, a.weight_range, b.weight_range, kSuminRange[m]);
  isa::CheckShareModeRegister(binst, a.conv, b.conv, kConv[m]);
  // The field holds the index of the last sub-kernel, hence the inclusive loop: 0 compares one
  // pair, 3 compares all four.
  const uint32_t last = a.conv.GetSubKernelCount();
  for (uint32_t k = 0; k <= last; ++k) {
    isa::CheckShareModeRegister(binst, a.sub_kernels[k], b.sub_kernels[k], kSubKernel[m]);
  }
  if (a.conv.GetConvPass() == 3) AbortInstructionError();
}

void V31BroadcastConvModule::WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer) {
  const auto* binst = dynamic_cast<const V31BInst*>(inst.get());
  QXDK_CHECK(binst != nullptr, "not a V31 instruction");
  V31Simulator& simulator = Simulator31();
  // A deferred word or one without go skips the share mode test, so the two units may differ while
  // their registers are still being filled.
  if (!defer && binst->GetGo()) CheckShareMode(*binst);
  V31ConvModule* const units[] = {&simulator.conv_a_module, &simulator.conv_b_module};
  for (V31ConvModule* unit : units) {
    // Unlike a word sent to one convolution unit, a broadcast word may not even be latched while
    // either unit still waits for its check.
    if (unit->pending_work != 0) AbortInstructionError();
  }
  if (!binst->GetGo()) {
    for (V31ConvModule* unit : units) unit->WriteConfigRegister(inst, defer);
    return;
  }
  // The access lists are emptied before the first unit and after each one, so the accesses of one
  // unit are never counted with the other's.
  simulator.sram_write_records.clear();
  simulator.sram_read_records.clear();
  for (V31ConvModule* unit : units) {
    // The first unit runs completely, conflict test included, before the second starts. The clash
    // between the two is thus found when the second unit compares itself with the first one's
    // records.
    unit->WriteConfigRegister(inst, defer);
    if (simulator.IsRecordingInstruction(*binst)) (void)simulator.inst_index.at(simulator.current_inst);
    simulator.sram_write_records.clear();
    simulator.sram_read_records.clear();
  }
}

// ---- DDR addresses ----

namespace {

template <class T>
uint32_t ResolveWordAddress(const V31Simulator& simulator, const T& word) {
  const int64_t unit = V31Simulator::kDdrAddressUnit;
  // The word counts in address units while the register added below holds bytes, so only the
  // word's part is scaled. The 64-bit sum lets the range test see a negative or too large result
  // before it is narrowed.
  int64_t address = int64_t{word.GetDdrAddress()} * unit;
  if (!word.GetAbsoluteAddress()) {
    address += int64_t{simulator.registers.at(word.GetAddressRegister())};
    if (address < 0 || address >= int64_t{simulator.tnx_memory_size}) AbortInstructionError();
  }
  // The scaled part is a multiple of the unit by construction, so this can fail only through a
  // register value that is not.
  if (address % unit != 0) AbortInstructionError();
  return static_cast<uint32_t>(address);
}

}  // namespace

// The three word classes share no base with these address getters here, so each is tried in turn
// and resolved by the same template; any other word is an internal error.
uint32_t V31Simulator::ResolveDdrAddress(const isa::V31BInst& inst) const {
  if (const auto* load = dynamic_cast<const isa::V31Load*>(&inst)) return ResolveWordAddress(*this, *load);
  if (const auto* load_uv = dynamic_cast<const isa::V31LoadUv*>(&inst)) return ResolveWordAddress(*this, *load_uv);
  if (const auto* store = dynamic_cast<const isa::V31Store*>(&inst)) return ResolveWordAddress(*this, *store);
  QXDK_INTERNAL_ERROR("no DDR address in ", inst.GetName());
}

}  // namespace qxdk
