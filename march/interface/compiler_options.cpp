// The default rows of the detailed optimisation switches of the options record, and the checks of
// the core count that qxdk-cc and qxdk-model-check read alike.
#include "march/interface/compiler_options.h"

#include "common/report.h"
#include "march/interface/march_name.h"

namespace qxdk {

std::vector<DetailedOptimization> DefaultDetailedOptimizations() {
  return {
#define QXDK_DETAILED_OPT(enumerator, name, description, enabled, level) {name, description, enabled, level},
#include "march/interface/detailed_optimizations.def"
  };
}

void CheckCoreCount(uint32_t cores) {
  if (cores != 1 && cores != 2) {
    ReportErrorAndExit("--core-num ", cores,
                       " is not available: a model runs on 1 core, or on 2 on the first generation");
  }
}

void CheckCoresOfMarch(uint32_t cores, uint32_t march) {
  if (cores != 2) return;
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    ReportUnsupportedModel("--core-num 2 is not supported on ", GetMarchName(march),
                           ", which runs a model on one core");
  }
}

}  // namespace qxdk
