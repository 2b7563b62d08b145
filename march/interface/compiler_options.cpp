// The default rows of the detailed optimisation switches of the options record.
#include "march/interface/compiler_options.h"

namespace qxdk {

std::vector<DetailedOptimization> DefaultDetailedOptimizations() {
  return {
#define QXDK_DETAILED_OPT(enumerator, name, description, enabled, level) {name, description, enabled, level},
#include "march/interface/detailed_optimizations.def"
  };
}

}  // namespace qxdk
