// What the function-call steps of code generation share: the time budget per call, the register
// slots of a call's entry and the performance-counter register kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/slot_tracker/schedule_result.h"
#include "isa/binst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_types.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

class Compiler;
class Inst;

/// The register kinds of the performance counter: its buffer and its size.
inline constexpr int32_t kPerfCounterRegisterKind = 15;
inline constexpr int32_t kPerfCounterSizeRegisterKind = 17;

/// Bytes of one encoded hardware instruction on every march.
inline constexpr uint32_t kInstByteSize = 8;

/// The time budget per function call in nanoseconds; 0 when there is none.
uint64_t FunccallTimeBudgetNs(const CompilerOptions& options);

/// The entry slot of a register requirement: its kind, then its eight values.
FunccallRegisterSlot ToRegisterSlot(const RegisterRequirement& requirement);

/// Puts one window of a function call into issue order with its checks.
using WindowScheduler = std::function<ScheduleResult(std::vector<std::shared_ptr<Inst>>)>;

/// The scheduling step over every function call, each window handed to `schedule`; what
/// Compiler::ScheduleInsts runs with the slot scheduler.
void ScheduleFunccallInsts(Compiler& compiler, const WindowScheduler& schedule);

/// The cycles a hardware-instruction list takes: estimated and in the worst case.
struct PerfCycles {
  uint64_t estimated = 0;
  uint64_t worst = 0;
};

/// What hardware-instruction emission asks of the packed-model writer and the hardware model.
struct EmissionServices {
  /// The byte size of the debug record of one hardware instruction of segment `segment` run on
  /// core `core`, as the packed-model writer writes it.
  std::function<uint32_t(const BInst&, uint32_t segment, uint32_t core)> debug_record_size;
  /// The analysis of one list by a new performance analyzer.
  std::function<PerfCycles(const BInstList&)> analyze;
};

/// The services of the packed-model writer and the performance analyzers of the march.
EmissionServices ProductionEmissionServices(const Compiler& compiler);

/// Every function call's final hardware instructions, their counters and time estimates, and
/// the preemption marks; what Compiler::FixStoreInstructions runs with the production services.
void EmitHardwareInstructions(Compiler& compiler, const EmissionServices& services);

/// The estimated run times of every function call and the N partitions of dynamic segments; the
/// sixth phase of EmitHardwareInstructions. Does nothing unless "partition-segment" is on.
void ComputeSegmentRecords(Compiler& compiler, const EmissionServices& services);

}  // namespace qxdk
