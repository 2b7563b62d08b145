// The load-buffer and store-buffer placeholders of a second-generation layer group: the tensors
// that stand for the SRAM buffers through which the group's inputs are loaded and its outputs
// stored.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

void LayerGroup::CreateBufferPlaceholders() { QXDK_NOT_IMPLEMENTED("LayerGroup::CreateBufferPlaceholders"); }

}  // namespace qxdk
