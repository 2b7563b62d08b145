// What a slot-tracker run is given besides its list (the march's assembler) and what it leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk {

class Assembler;

/// What the slot scheduler leaves: the issued Insts in issue order, each check instruction placed
/// where its Inst completes, and the cycle at which the last Inst completes.
struct ScheduleResult {
  std::vector<std::shared_ptr<Inst>> insts;
  uint64_t cycles = 0;
};

/// What the scheduler asks of code generation: the march's assembler, which makes the check
/// instruction of a completed Inst. A run measured only for its cycles (a trial's) leaves the
/// checks out (`makes_checks` false): they take no cycles and change no Inst's place.
struct SchedulingContext {
  const Assembler& assembler;
  bool makes_checks = true;
};

}  // namespace qxdk
