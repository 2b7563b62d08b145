// Phase-2 code generation of a second-generation layer group (not yet built).
#include "backend/phase2_codegen.h"

#include "common/report.h"

namespace qxdk {

void GeneratePhase2Code(LayerGroup&, LayerGroup::TryAllocationResult&, LgPeakMap&, bool) {
  QXDK_NOT_IMPLEMENTED("GeneratePhase2Code");
}

}  // namespace qxdk
