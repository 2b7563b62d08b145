// The advice line that tells the user a layer became slower than before.
#pragma once

#include <cstdint>
#include <string>

#include "inst/inst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// The clock rate the advice rounds cycles by, in cycles per microsecond.
uint64_t AdviceCyclesPerMicrosecond(const MarchConfig& march);

/// Estimates `inst` again and, when it became slower than `old_cycles` by at least the `advice_us`
/// threshold of `options` (both rounded to whole microseconds), prints one "advice: Layer ..." line
/// naming the layer the Inst came from and `reason` on standard output. Callers call it only when
/// the threshold is not 0.
void PrintPerformanceAdvice(const MarchConfig& march, const CompilerOptions& options, const Inst& inst,
                            uint64_t old_cycles, const std::string& reason);

}  // namespace qxdk::pass
