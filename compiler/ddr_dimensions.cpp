// The DDR-side decisions of the data-layout step, not built yet: they read the alignment fields
// that DetermineDdrDimensions leaves.
#include "compiler/ddr_dimensions.h"

#include "common/report.h"

namespace qxdk {

void DecideConcatSplitViews(const MarchConfig&, const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("DecideConcatSplitViews");
}

void AdviseAlignedLayers(Compiler&, const std::map<int32_t, uint64_t>&) { QXDK_NOT_IMPLEMENTED("AdviseAlignedLayers"); }

}  // namespace qxdk
