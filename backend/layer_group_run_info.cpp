// Claims of SRAM slice groups in the run record, and the feature end cycles of finished groups.
#include "backend/layer_group_run_info.h"

#include "common/report.h"

namespace qxdk {

void ClaimResourceInfos(const MarchConfig&, LayerGroupRunInfo&, int32_t, uint64_t, uint64_t, const TouchedSliceSets&) {
  QXDK_NOT_IMPLEMENTED("ClaimResourceInfos");
}
void MergeFeatureEndCycles(LayerGroupRunInfo&, const std::map<const Tensor*, uint64_t, TensorIdLess>&) {
  QXDK_NOT_IMPLEMENTED("MergeFeatureEndCycles");
}

}  // namespace qxdk
