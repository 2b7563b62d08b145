// The reverse builders of lookup-table, detection post-process and deconvolution instructions.
#include "common/report.h"
#include "compiler/convert/convert_ir.h"

namespace qxdk {

ConvertIR::LayerList ConvertIR::BuildLut(const LutInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildLut"); }

ConvertIR::LayerList ConvertIR::BuildDetectionPostProcess(const DetectionPostProcessInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildDetectionPostProcess");
}

ConvertIR::LayerList ConvertIR::BuildDeconv(const DeconvInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildDeconv"); }

}  // namespace qxdk
