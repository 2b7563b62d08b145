// The slowed-down layer advice.
#include "pass/legalize/performance_advice.h"

#include <iostream>
#include <memory>

#include "common/tqf_base.h"
#include "march/interface/march_code.h"

namespace qxdk::pass {

// Turns cycle counts into rounded microseconds at one rate per march, used for both the old and
// the new estimate, and prints only when the growth reaches the threshold.
uint64_t AdviceCyclesPerMicrosecond(const MarchConfig& march) {
  // The first generation's advice counts at its nominal rates, not at the configured clock.
  if (march.march == kMarchQ7) return 1056;
  if (march.march == kMarchQ7A) return 1000;
  // Must not be 0, since the caller divides by it.
  return march.frequency_mhz;
}

void PrintPerformanceAdvice(const MarchConfig& march, const CompilerOptions& options, const Inst& inst,
                            uint64_t old_cycles, const std::string& reason) {
  const std::shared_ptr<TQFBase> estimate = march.EvaluateInstPerformance(inst);
  const uint64_t new_cycles = estimate->cost;
  const uint64_t f = AdviceCyclesPerMicrosecond(march);
  // Adding half the divisor rounds to nearest: at 1000, 1499 cycles give 1 and 1500 give 2.
  const uint64_t new_us = (new_cycles + f / 2) / f;
  const uint64_t old_us = (old_cycles + f / 2) / f;
  // Adding on the right avoids an unsigned difference, which would wrap for a layer that became
  // faster.
  if (new_us < old_us + options.advice_us) return;
  const std::string& layer = inst.GetLayerName();
  std::cout << "advice: Layer \"" << layer << "\" becomes slow (" << static_cast<double>(old_us) / 1000 << "ms -> "
            << static_cast<double>(new_us) / 1000 << "ms). " << reason << "\n";
}

}  // namespace qxdk::pass
