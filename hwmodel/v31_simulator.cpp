// The second-generation hardware model: construction of the unit models and the module table,
// the function-call run loop with its clocks and end-of-call checks, and the PMU event records
// written to device memory.
#include "hwmodel/v31_simulator.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <unordered_map>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/memory_region.h"
#include "hwmodel/sram_record.h"
#include "hwmodel/v31_decoder.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Inside the model an event is 64 bits wide, with the code in the top 6 bits and the time in the
// low 58. RecordWord packs it into 32 bits with a 26-bit time: code 3 at time 100 becomes
// 0x0C000064. Times from 67108864 on wrap in the record, while ordering still uses the wide time.
constexpr uint64_t kTimeMask = (uint64_t{1} << 58) - 1;
constexpr uint32_t kFunccallStart = 19;
constexpr uint32_t kFunccallEnd = 20;
constexpr uint32_t kCheckStart = 24;
// By unit id 0 to 7 (0 has no end event).
constexpr std::array<uint32_t, 8> kStartCodes = {kCheckStart, 1, 3, 4, 5, 6, 7, 2};
// Unit 7 is the second convolution and takes codes 2 and 11, which shifts units 2 to 6 up by one
// against their ids.
constexpr std::array<uint32_t, 8> kEndCodes = {0, 10, 12, 13, 14, 15, 16, 11};

uint64_t EventWord(uint32_t code, uint64_t time) { return (uint64_t{code} << 58) | (time & kTimeMask); }
uint64_t EventTime(uint64_t event) { return event & kTimeMask; }
uint32_t RecordWord(uint64_t event) { return static_cast<uint32_t>(((event >> 58) << 26) | (event & 0x3FFFFFF)); }

}  // namespace

// The comparison is reversed so that the earliest event is on top of the pending queue. Events of
// equal time leave in the order they were pushed, which keeps the record stream deterministic.
bool PmuState::LaterEvent::operator()(const PendingEvent& a, const PendingEvent& b) const {
  if (EventTime(a.word) != EventTime(b.word)) return EventTime(a.word) > EventTime(b.word);
  return a.sequence > b.sequence;
}

V31Simulator::V31Simulator(std::shared_ptr<const MarchConfig> march_config, int32_t core_index,
                           SramAllocation sram_allocation)
    : Simulator(std::move(march_config), core_index, sram_allocation) {
  V31Module* const units[] = {&check_module, &conv_a_module,         &eltwise_module,  &transform_module,
                              &dsu_module,   &load_module,           &store_module,    &conv_b_module,
                              &apb_module,   &broadcast_conv_module, &interrupt_module};
  // The table holds plain pointers to the simulator's own members, and each unit points back at
  // its owner, so both are valid only as long as this object stays in place. The lookup with at()
  // rejects an id outside the table.
  for (V31Module* unit : units) {
    unit->owner = this;
    modules_by_id.at(unit->GetModuleId()) = unit;
  }
  pmu_state = std::make_unique<PmuState>();
}

V31Simulator::~V31Simulator() = default;

namespace {

// A code missing from the table is an internal error, so a new event needs an entry here before it
// can be logged.
const char* PmuEventName(uint32_t code) {
  static const std::map<uint32_t, const char*> kNames = {
      {1, "CONV0_START"},    {2, "CONV1_START"},  {3, "ELTWISE_START"}, {4, "TRANSFORM_START"}, {5, "DSU_START"},
      {6, "LOAD_START"},     {7, "STORE_START"},  {10, "CONV0_END"},    {11, "CONV1_END"},      {12, "ELTWISE_END"},
      {13, "TRANSFORM_END"}, {14, "DSU_END"},     {15, "LOAD_END"},     {16, "STORE_END"},      {19, "FUNCCALL_START"},
      {20, "FUNCCALL_END"},  {24, "CHECK_START"},
  };
  const auto found = kNames.find(code);
  if (found == kNames.end()) QXDK_INTERNAL_ERROR("invaild event for dump PMU information");
  return found->second;
}

uint32_t ReadWord32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

// Reads back the 16-byte records made by WritePmuRecord. The size needs to be a multiple of 4
// only; bytes after the last whole record are ignored, so 40 bytes are read as 2 records.
void V31Simulator::DumpPmuRecordLog(const std::string& path, const uint8_t* memory, uint32_t size) {
  if (size % 4 != 0) QXDK_INTERNAL_ERROR("PMU memory size is not aligned with 4");
  if (reinterpret_cast<uintptr_t>(memory) % 16 != 0) QXDK_INTERNAL_ERROR("PMU memory address is not 16-byte aligned");
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << std::left << "PMU record log:\n";
  const uint32_t record_count = size / 16;
  for (uint32_t r = 0; r < record_count; ++r) {
    const uint8_t* record = memory + 16 * r;
    // RunFunccall ends the records with a zero first word. A partly filled record is not mistaken
    // for the end, because its padding is in the higher slots.
    if (ReadWord32(record) == 0) break;
    // The newest word of a record lies at the highest address.
    for (int slot = 3; slot >= 0; --slot) {
      const uint32_t word = ReadWord32(record + 4 * slot);
      const uint32_t code = word >> 26;
      if (code == 0) continue;
      const char* name = PmuEventName(code);
      // The index is looked up by the full record word. A word without an entry prints index 0,
      // which is also the index given to the function-call events.
      out << "Index: " << std::setw(6) << pmu_word_index[word] << ", Inst: " << std::setw(14) << name
          << ", Time: " << (word & 0x3FFFFFFu) << "\n";
    }
  }
  out.close();
}

// Pairs units 1 to 7 with the Check flag that waits for them. The position of a reader must equal
// the unit id; entry 0 is empty because the loop starts at 1.
V31WaitedUnits V31Simulator::GetWaitedUnits() {
  static constexpr std::array<V31WaitFlagReader, 8> kReaders = {
      nullptr,
      [](const isa::V31Check& c) { return c.GetWaitConvA(); },
      [](const isa::V31Check& c) { return c.GetWaitEltwise(); },
      [](const isa::V31Check& c) { return c.GetWaitTransform(); },
      [](const isa::V31Check& c) { return c.GetWaitDsu(); },
      [](const isa::V31Check& c) { return c.GetWaitLoad(); },
      [](const isa::V31Check& c) { return c.GetWaitStore(); },
      [](const isa::V31Check& c) { return c.GetWaitConvB(); },
  };
  V31WaitedUnits units;
  for (uint32_t id = 1; id <= 7; ++id) {
    if (modules_by_id[id] != nullptr) units.emplace_back(modules_by_id[id], kReaders[id]);
  }
  return units;
}

// Holds only for an instruction with go on a unit other than 0, once the dump start has been
// reached and at least one of the two directories is set.
bool V31Simulator::IsRecordingInstruction(const isa::V31BInst& word) const {
  return word.GetGo() && word.GetModuleId() != 0 && dump_start != 0 &&
         (!sram_record_dir.empty() || !second_dump_dir.empty());
}

void V31Simulator::WriteSramRecord(uint32_t offset, uint32_t size, const BInst& inst) {
  DumpDdrRange(*this, offset, size, inst);
}

// Moves the oldest used_words words of the queue, at most 4, into one record and advances the
// address by 16. With a, b and c queued, the slots become c, b, a, 0. The address sum is made in
// 64 bits so that it cannot wrap past the limit test.
void V31Simulator::WritePmuRecord(size_t used_words) {
  // The record must lie in device memory before any byte of it is written.
  if (uint64_t{pmu_address} + 16 > tnx_memory_size) {
    ReportErrorAndExit("PMU address overflow! base addr = ", registers.back(), ", current PMU addr = ", pmu_address,
                       ", tnx address limit = ", tnx_memory_size);
  }
  CheckMemoryWriteAccess(current_inst, pmu_address, 16, kPmuRegion, false);
  uint8_t* record = tnx_memory_base + pmu_address;
  for (size_t slot = 0; slot < 4; ++slot) {
    // Newest first.
    uint32_t word = 0;
    if (slot < used_words) word = pmu_state->fifo[used_words - 1 - slot];
    for (int byte = 0; byte < 4; ++byte) record[slot * 4 + byte] = static_cast<uint8_t>(word >> (8 * byte));
  }
  pmu_state->fifo.erase(pmu_state->fifo.begin(), pmu_state->fifo.begin() + static_cast<std::ptrdiff_t>(used_words));
  pmu_address += 16;
}

// Words reach memory four at a time; a remainder of one to three waits here until later events or
// the end of the call.
void V31Simulator::StageRecordWord(uint32_t word) {
  pmu_state->fifo.push_back(word);
  if (pmu_state->fifo.size() == 4) {
    WritePmuRecord(4);
    if (!pmu_state->fifo.empty()) QXDK_INTERNAL_ERROR("fifo should be empty");
  }
}

// Queues the events of one instruction, or of the call itself when module is null, so that words
// are staged in time order. The unit's end time is already known from its record when it starts,
// so both events are queued at once. The instruction's record must be the last of tqf_records by
// then, and starts must arrive in time order.
void V31Simulator::RecordPmuEvent(V31Module* module, uint32_t global_index, bool start) {
  PmuState& pmu = *pmu_state;
  uint64_t event = 0;
  uint64_t end_event = 0;
  bool has_end = false;
  if (module == nullptr) {
    event = EventWord(start ? kFunccallStart : kFunccallEnd, first_clock);
    // Completion times are used only within one call.
    if (start) pmu.completion_times.clear();
    global_index = 0;
  } else {
    const uint32_t id = module->GetModuleId();
    const uint32_t start_code = kStartCodes.at(id);
    if (tqf_records.empty()) QXDK_INTERNAL_ERROR();
    TQFBase& record = *tqf_records.back();
    if (id == 0) {
      event = EventWord(start_code, record.GetFirstAddress());
      // Maps a time on the first clock to its counterpart on the second. The end of the call uses
      // it to carry the second clock forward.
      pmu.completion_times[EventTime(event)] = record.GetSecondAddress();
    } else {
      event = EventWord(start_code, record.GetFirstOffset());
      end_event = EventWord(kEndCodes.at(id), record.GetFirstAddress());
      has_end = true;
      pmu.completion_times[EventTime(event)] = record.GetSecondOffset();
      pmu.completion_times[EventTime(end_event)] = record.GetSecondAddress();
    }
  }
  pmu_word_index[RecordWord(event)] = global_index;
  // Nothing earlier than the new event can still arrive, so pending events up to its time are
  // released. With a load from 100 to 500 and an eltwise from 104 to 200, a start at 300 releases
  // 104 and 200 while 500 stays pending.
  while (!pmu.pending.empty() && EventTime(pmu.pending.top().word) <= EventTime(event)) {
    const uint64_t earlier = pmu.pending.top().word;
    pmu.pending.pop();
    StageRecordWord(RecordWord(earlier));
  }
  if (start) {
    pmu.pending.push({event, pmu.next_sequence++});
    if (has_end) pmu.pending.push({end_event, pmu.next_sequence++});
    return;
  }
  // At the end of a call units may still be running after the last instruction was issued.
  // Draining the queue raises both clocks to the latest finish: a clock of 400 with an end pending
  // at 500 becomes 500, and FUNCCALL_END carries that time.
  uint64_t t1 = first_clock;
  uint64_t t2 = second_clock;
  while (!pmu.pending.empty()) {
    const uint64_t earlier = pmu.pending.top().word;
    pmu.pending.pop();
    t1 = std::max(t1, EventTime(earlier));
    const auto completion = pmu.completion_times.find(EventTime(earlier));
    t2 = std::max(t2, completion == pmu.completion_times.end() ? uint64_t{0} : completion->second);
    StageRecordWord(RecordWord(earlier));
  }
  first_clock = t1;
  second_clock = t2;
  StageRecordWord(RecordWord(EventWord(kFunccallEnd, t1)));
  // The last record may hold fewer than four words. It is written now, so the next call starts
  // with an empty queue.
  if (!pmu.fifo.empty()) WritePmuRecord(pmu.fifo.size());
  if (!pmu.fifo.empty()) QXDK_INTERNAL_ERROR("fifo should be empty");
}

void V31Simulator::RunFunccall(const FunccallRunContext& context) {
  run_context = context;
  const auto* funccall = dynamic_cast<const isa::V31Funccall*>(run_context.funccall);
  if (funccall == nullptr) QXDK_UNREACHABLE("not a V31Funccall");

  const uint32_t count = funccall->GetInstructionNum();
  // Both snapshot indices are clamped to the last instruction before they are compared.
  const uint32_t last = count - 1;
  // Only zero against non-zero matters: the call and the context must agree on whether the
  // snapshot starts at the first instruction. With 100 instructions an index of 500 counts as 99.
  // With a single instruction both clamp to 0 and agree.
  const uint32_t context_snapshot = std::min(static_cast<uint32_t>(run_context.snapshot_start_inst_for_call), last);
  const uint32_t funccall_snapshot = std::min(funccall->GetSnapshotStartInstIndex(), last);
  if ((context_snapshot == 0) != (funccall_snapshot == 0)) {
    QXDK_INTERNAL_ERROR("inconsistent snapshot_start_inst_index, ", context_snapshot, " in snapshot, but ",
                        funccall_snapshot, " in FUNCCALL");
  }
  const uint32_t export_before = static_cast<uint32_t>(run_context.snapshot_export_inst);
  // The value 0xFFFFFFFF stands for no export. An index past the end is only warned about and the
  // call still runs.
  if (export_before != 0xFFFFFFFF && export_before >= count) {
    QXDK_WARN(
        "FUNCCALL ", current_funccall_index,
        ConcatToStream(" has only ", count, " instructions, cannot export snapshot before ", export_before).str());
  }
  if (count == 0 || count % 2 != 0) FailFunccall();

  for (uint32_t i = 0; i < isa::V31Funccall::kRegisterCount; ++i) registers.at(i) = funccall->GetRegister(i);
  CheckInstAccess(funccall->GetInstructionAddr(), count);
  const BInstList insts = DecodeBinaryInstructions(*this, funccall->GetInstructionAddr(), count);
  if (insts.empty()) FailFunccall();

  const bool perf_enabled = funccall->GetFunccallFlag31() != 0;
  if (perf_enabled) {
    // Monitored calls of one run share an area, each going on where the last stopped. The base
    // address, held in the last register, is read only when a new run begins, and the word index
    // is emptied with it.
    if (pmu_reset_pending) {
      pmu_address = registers.at(registers.size() - 1);
      pmu_word_index.clear();
      pmu_reset_pending = false;
    }
    // The call that ends a monitored run lets the next monitored call start a new area.
    if (funccall->GetFunccallFlag30() != 0) pmu_reset_pending = true;
    RecordPmuEvent(nullptr, 0, true);
  } else {
    pmu_address = 0;
  }
  sram_record_match_count = 0;

  const uint32_t dump_from = static_cast<uint32_t>(run_context.sram_dump_inst);
  for (const std::shared_ptr<BInst>& inst : insts) {
    sram_write_records.clear();
    sram_read_records.clear();
    current_inst = inst.get();
    // The index maps are keyed by instruction address, which is valid only while the decoded list
    // lives; they are cleared at the end of the call.
    current_inst_index = static_cast<int32_t>(inst_index.at(inst.get()));
    const uint32_t index = inst_index.at(inst.get());
    snapshot_start = funccall_snapshot <= index;
    dump_start = dump_from <= index ? 1 : 0;

    const auto* word = dynamic_cast<const isa::V31BInst*>(inst.get());
    if (word == nullptr) QXDK_INTERNAL_ERROR("not a V31 instruction");
    V31Module* module = modules_by_id.at(word->GetModuleSelector());
    // A unit must have no pending work when its next instruction arrives.
    if (module == nullptr || module->pending_work != 0) AbortInstructionError();
    module->WriteConfigRegister(inst, false);

    // The registers have been written by now and the clocks have not yet moved. The base added to
    // the index keeps numbers apart across calls: after a call of 10 instructions, index 3 becomes
    // 13.
    if (perf_enabled && word->GetGo() && !module->IsInterruptModule()) {
      const uint32_t global_index = pmu_state->inst_index_base + index;
      // The code tables end at unit 7, so a broadcast convolution is recorded as a start of both
      // convolution units.
      if (word->GetModuleSelector() == 9) {
        RecordPmuEvent(modules_by_id[1], global_index, true);
        RecordPmuEvent(modules_by_id[7], global_index, true);
      } else {
        RecordPmuEvent(module, global_index, true);
      }
    }

    // The same clock rule as in V31PerfAnalyzer::RunWithHardwareData, so a change to one calls for
    // the same change in the other.
    if (inst->GetInstKind() == 4) {
      if (tqf_records.empty()) QXDK_INTERNAL_ERROR();
      const TQFBase& record = *tqf_records.back();
      first_clock += record.cost;
      second_clock += record.second_cost != 0 ? record.second_cost : record.cost;
    } else {
      first_clock += 4;
      second_clock += 4;
    }
    if (second_clock < first_clock) QXDK_INTERNAL_ERROR();

    // Built anew after each instruction from all current recorders; a claim that turns up twice
    // aborts the run.
    std::unordered_map<uint32_t, const BInst*> claimed;
    for (const auto& [owner_inst, recorder] : access_recorders) {
      for (uint32_t claim : recorder.claims) {
        if (!claimed.emplace(claim, owner_inst).second) AbortWithMessage("Instruction errors detected");
      }
    }

    if (module->GetModuleId() != 0 && IsRecordingInstruction(*word)) (void)inst_index.at(current_inst);
  }
  pmu_state->inst_index_base += static_cast<uint32_t>(insts.size());

  if (perf_enabled) {
    if (pmu_address == 0) QXDK_INTERNAL_ERROR("PMU is enabled but perf info address is 0?");
    // This must come before the terminator, since it writes the remaining records and moves the
    // address.
    RecordPmuEvent(nullptr, 0, false);
    if (uint64_t{pmu_address} + 16 > tnx_memory_size) {
      ReportErrorAndExit("PMU address overflow! base addr = ", registers.back(), ", current PMU addr = ", pmu_address,
                         ", tnx address limit = ", tnx_memory_size);
    }
    CheckMemoryWriteAccess(current_inst, pmu_address, 16, kPmuRegion, false);
    // Marks the end for DumpPmuRecordLog. The address is not advanced, so the next call of the
    // same run overwrites the marker with its first record.
    for (int byte = 0; byte < 4; ++byte) tnx_memory_base[pmu_address + byte] = 0;
  }

  // The call may end only when no unit has work left.
  for (V31Module* module : modules_by_id) {
    if (module != nullptr && module->pending_work != 0) FailFunccall();
  }
  total_inst_count += inst_index.at(insts.back().get()) + 1;
  inst_index.clear();
  inst_offset.clear();
  current_inst = nullptr;
  current_inst_index = -1;
  if (sram_record_match_count != 0) {
    // Flushing first keeps earlier standard output ahead of this message on standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "success: %llu instructions in FUNCCALL %u are identical to SRAM records in %s\n",
                 static_cast<unsigned long long>(sram_record_match_count), current_funccall_index,
                 sram_record_dir.c_str());
  }
}

}  // namespace qxdk
