// The single broadcast convolution of a second-generation layer group: the split plans of its
// output channels, their allocation and the code of every range.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

void V31LayerGroup::TryBroadcastConv(TryAllocationResult&, MinAllocatedDimMap&, const RoiHSpeedMap&, bool, uint64_t) {
  QXDK_NOT_IMPLEMENTED("V31LayerGroup::TryBroadcastConv");
}

}  // namespace qxdk
