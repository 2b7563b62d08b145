// The reverse builders of pooling, ROI and detection instructions.
#include "common/report.h"
#include "compiler/convert/convert_ir.h"

namespace qxdk {

ConvertIR::LayerList ConvertIR::BuildPooling(const PoolingInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildPooling"); }

ConvertIR::LayerList ConvertIR::BuildRoiResize(const RoiResizeInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildRoiResize");
}

ConvertIR::LayerList ConvertIR::BuildRoiAlign(const RoiAlignInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildRoiAlign"); }

ConvertIR::LayerList ConvertIR::BuildRCNNPostProcess(const RCNNPostProcessInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildRCNNPostProcess");
}

ConvertIR::LayerList ConvertIR::BuildFilter(const FilterInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildFilter"); }

ConvertIR::LayerList ConvertIR::BuildChannelMax(const ChannelMaxInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildChannelMax");
}

}  // namespace qxdk
