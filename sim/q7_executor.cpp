// The first-generation instruction front end: one function call's registers and resizer fill,
// the pairing of every asynchronous instruction with a Check before anything runs, each
// instruction in order through its handler with the two clocks advanced, and the end-of-call
// rules of both chips.
#include <stdexcept>
#include <string>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_decoder.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "sim/q7_funccall.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

namespace {

using isa::Q7Opcode;

// The units of the three asynchronous instructions.
constexpr uint32_t kStoreUnit = 5;
constexpr uint32_t kLoadUnit = 6;
constexpr uint32_t kLoadPyramidUnit = 7;
constexpr uint32_t kCheckUnit = 4;

bool IsSetting(uint32_t opcode) { return (opcode >= 1 && opcode <= 6) || opcode == 10 || opcode == 11; }
bool IsTableOpcode(uint32_t opcode) { return (opcode >= 32 && opcode <= 38) || opcode == 40 || opcode == 41; }

// Every Load, LoadPyramid and Store must be waited for by a later Check before the next of its
// kind; the instructions outstanding together with another one are collected in `overlap`.
void PairAsynchronousInstructions(const BInstList& insts, std::unordered_set<const BInst*>* overlap) {
  const BInst* load = nullptr;
  const BInst* pyramid = nullptr;
  const BInst* store = nullptr;
  int outstanding = 0;
  // One slot per kind means a second Load before its Check is an internal error, so at most three
  // instructions are outstanding at once.
  const auto issue = [&outstanding](const BInst*& slot, const BInst* inst) {
    if (slot != nullptr) QXDK_INTERNAL_ERROR("");
    slot = inst;
    ++outstanding;
  };
  const auto wait = [&outstanding](const BInst*& slot) {
    if (slot == nullptr) QXDK_INTERNAL_ERROR("");
    slot = nullptr;
    --outstanding;
  };
  for (const auto& inst : insts) {
    switch (inst->GetInstKind()) {
      case kLoadUnit:
        issue(load, inst.get());
        break;
      case kLoadPyramidUnit:
        issue(pyramid, inst.get());
        break;
      case kStoreUnit:
        issue(store, inst.get());
        break;
      case kCheckUnit: {
        const auto* check = dynamic_cast<const isa::Q7FamilyBInst*>(inst.get());
        QXDK_CHECK(check != nullptr, "");
        // One Check can release several kinds at once; naming a kind with nothing outstanding is
        // an internal error.
        if (check->GetFieldValue(isa::q7_check::kLoad) != 0) wait(load);
        if (check->GetFieldValue(isa::q7_check::kLoadPyramid) != 0) wait(pyramid);
        if (check->GetFieldValue(isa::q7_check::kStore) != 0) wait(store);
        break;
      }
      default:
        break;
    }
    // Tested after every instruction. Load, Store, Check of load, Check of store reaches two at
    // the Store and collects both; Load, Check, Store, Check never exceeds one and collects
    // nothing. The set absorbs repeated inserts.
    if (outstanding >= 2) {
      for (const BInst* slot : {load, pyramid, store}) {
        if (slot != nullptr) overlap->insert(slot);
      }
    }
  }
  if (outstanding != 0) QXDK_INTERNAL_ERROR("");
}

}  // namespace

void Q7Q7ASimulator::RunFunccall(const FunccallRunContext& context) {
  if (march_config().march == kMarchQ7A) {
    ExecuteQ7AFunccall(context);
  } else {
    ExecuteQ7Funccall(context);
  }
}

void Q7Q7ASimulator::ExecuteQ7Funccall(const FunccallRunContext& context) { ExecuteFunccall(context, false); }

void Q7Q7ASimulator::ExecuteQ7AFunccall(const FunccallRunContext& context) { ExecuteFunccall(context, true); }

void Q7Q7ASimulator::ExecuteFunccall(const FunccallRunContext& context, bool second_revision) {
  if (in_funccall) QXDK_INTERNAL_ERROR("");
  run_context = context;
  // The record's class is the march's; Q7AFunccall shares every field of Q7Funccall.
  const auto* call = static_cast<const Q7Funccall*>(run_context.funccall);
  QXDK_CHECK(call != nullptr, "");
  // The enum lists registers 5 and 4 first and 3 to 0 near its end, so a register number cannot be
  // turned into a field by arithmetic.
  static constexpr Q7Funccall::Field kRegisterFields[] = {Q7Funccall::kRegister0, Q7Funccall::kRegister1,
                                                          Q7Funccall::kRegister2, Q7Funccall::kRegister3,
                                                          Q7Funccall::kRegister4, Q7Funccall::kRegister5};
  for (size_t i = 0; i < std::size(kRegisterFields); ++i) registers.at(i) = call->Get(kRegisterFields[i]);

  extra_area_loaded = false;
  load_seen = false;
  FillResizerBufferForFunccall(run_context);
  const uint32_t address = call->GetInstructionAddr();
  const uint32_t count = call->GetInstructionNum();
  CheckInstAccess(address, count);
  // An empty block skips the decoder; the loop then runs zero times and the call reaches
  // FailFunccall for want of a Return.
  const BInstList insts = count == 0 ? BInstList{} : DecodeBinaryInstructions(*this, address, count);
  RunDecodedInstructions(insts, second_revision);
}

void Q7Q7ASimulator::RunDecodedInstructions(const BInstList& insts, bool second_revision) {
  async_insts.clear();
  // Runs over the whole list first, so a wrong pairing stops the call before any instruction
  // executes. async_insts receives just the instructions that overlap another one, not every
  // asynchronous one.
  PairAsynchronousInstructions(insts, &async_insts);

  const auto snapshot_from = static_cast<uint32_t>(run_context.snapshot_start_inst_for_call);
  const auto dump_from = static_cast<uint32_t>(run_context.sram_dump_inst);
  bool returned = false;
  for (size_t position = 0; position < insts.size(); ++position) {
    const std::shared_ptr<const BInst> inst = insts[position];
    sram_write_records.clear();
    current_inst = inst.get();
    const auto found = inst_index.find(inst.get());
    if (found == inst_index.end()) throw std::out_of_range("map::at");
    const uint32_t index = found->second;
    current_inst_index = static_cast<int32_t>(index);
    // With a start of 5, instructions 0 to 4 run with run_functional 0 and those from 5 on with 1.
    snapshot_start = index >= snapshot_from;
    run_functional = snapshot_start ? 1 : 0;
    dump_start = index >= dump_from ? 1 : 0;

    const uint32_t opcode = inst->GetOpcode();
    // Must be called after a handler has appended its record and before the clocks advance, since
    // it stamps the newest record with the instruction's start times.
    const auto stamp_newest = [this]() {
      QXDK_CHECK(!tqf_records.empty(), "");
      tqf_records.back()->SetFirstOffset(first_clock);
      tqf_records.back()->SetSecondOffset(second_clock);
    };
    if (opcode == static_cast<uint32_t>(Q7Opcode::kNop)) {
      tqf_records.push_back(::qxdk::MakeTQFForSim(inst));
      tqf_records.back()->SetOffsetsAndBase(first_clock, second_clock, 4);
    } else if (IsSetting(opcode)) {
      pending_settings.push_back(inst);
    } else if (opcode == static_cast<uint32_t>(Q7Opcode::kFetchResizedImage)) {
      handlers.at(opcode)(*this, inst);
      stamp_newest();
    } else if (opcode == static_cast<uint32_t>(Q7Opcode::kCheck)) {
      RunCheck(inst);
    } else if (opcode == static_cast<uint32_t>(Q7Opcode::kReturn)) {
      if (position + 1 != insts.size()) {
        QXDK_INTERNAL_ERROR("return instruction appears in the middle of a FUNCALL's instructions");
      }
      tqf_records.push_back(::qxdk::MakeTQFForSim(inst));
      tqf_records.back()->SetOffsetsAndBase(first_clock, second_clock, 4);
      returned = true;
    } else if (IsTableOpcode(opcode)) {
      StartOutstanding(inst, {});
      // The handler has not run yet, so the current size is the index its first record will get:
      // with 12 records present, tqf_index is 12.
      for (auto& [issued, record] : outstanding) {
        if (issued.get() == inst.get()) record.tqf_index = tqf_records.size();
      }
      const auto handler = handlers.find(opcode);
      if (handler == handlers.end()) throw std::out_of_range("map::at");
      handler->second(*this, inst);
      stamp_newest();
    } else {
      QXDK_NOT_IMPLEMENTED(("execute machine instruction " + inst->GetName()).c_str());
    }

    if (opcode == static_cast<uint32_t>(Q7Opcode::kCheck)) {
      // RunCheck has to leave its record last in the list, because the Check's cost is read from
      // there. A second_cost of 0 falls back to cost: cost 100 with second_cost 0 moves both
      // clocks by 100, while second_cost 60 moves the second clock by 60.
      const TQFBase& record = *tqf_records.back();
      first_clock += record.cost;
      second_clock += record.second_cost != 0 ? record.second_cost : record.cost;
    } else {
      first_clock += 4;
      second_clock += 4;
    }
  }

  if (!pending_settings.empty()) {
    QXDK_INTERNAL_ERROR(pending_settings.size(), " Set_XX instructions are not consumed");
  }
  if (!outstanding.empty()) QXDK_INTERNAL_ERROR(outstanding.size(), " asynchronous instructions are not checked");
  // Widened to 64 bits so that a count of 0 gives -1, not a wrapped large number.
  const bool last_call = int64_t{run_context.funccall_index} == int64_t{run_context.count} - 1;
  const bool post_process_busy = pp_sequence_open || pp_sequence_done;
  // An open or finished post-process sequence may carry over to the next call, unless this is the
  // last one or first_call_byte is set.
  if (post_process_busy && (last_call || run_context.first_call_byte != 0)) FailFunccall();
  if (second_revision && roi_resize_pending != 0 && last_call) FailFunccall();
  if (!returned) FailFunccall();

  // Must come before inst_index is cleared. The last instruction's index plus one is added to the
  // running total: index 9 adds 10.
  total_inst_count += inst_index.at(insts.back().get()) + 1;
  // The device-memory accesses recorded for the call's instructions go with the instructions.
  access_recorders.clear();
  // The keys are raw instruction pointers, so they must not outlive the call's instructions: a
  // later one could be placed at the same address.
  inst_index.clear();
  inst_offset.clear();
  current_inst = nullptr;
  current_inst_index = -1;
}

}  // namespace qxdk
