// What the function-call steps of code generation share: the time budget per call, the register
// slots of a call's entry and the performance-counter register kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/slot_tracker/schedule_result.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_types.h"
#include "runtime/qxm_records.h"

namespace qxdk {

class Compiler;
class Inst;

/// The register kinds of the performance counter: its buffer and its size.
inline constexpr int32_t kPerfCounterRegisterKind = 15;
inline constexpr int32_t kPerfCounterSizeRegisterKind = 17;

/// The time budget per function call in nanoseconds; 0 when there is none.
uint64_t FunccallTimeBudgetNs(const CompilerOptions& options);

/// The entry slot of a register requirement: its kind, then its eight values.
FunccallRegisterSlot ToRegisterSlot(const RegisterRequirement& requirement);

/// Puts one window of a function call into issue order with its checks.
using WindowScheduler = std::function<ScheduleResult(std::vector<std::shared_ptr<Inst>>)>;

/// The scheduling step over every function call, each window handed to `schedule`; what
/// Compiler::ScheduleInsts runs with the slot scheduler.
void ScheduleFunccallInsts(Compiler& compiler, const WindowScheduler& schedule);

}  // namespace qxdk
