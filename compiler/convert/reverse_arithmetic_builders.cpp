// The reverse builders of element-wise and quantised arithmetic instructions.
#include "common/report.h"
#include "compiler/convert/convert_ir.h"

namespace qxdk {

ConvertIR::LayerList ConvertIR::BuildSoftmaxOutput(const SoftmaxOutputInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildSoftmaxOutput");
}

ConvertIR::LayerList ConvertIR::BuildElementwise(const ElementwiseInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildElementwise");
}

ConvertIR::LayerList ConvertIR::BuildRescale(const RescaleInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildRescale"); }

ConvertIR::LayerList ConvertIR::BuildStepwiseFit(const StepwiseFitInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildStepwiseFit");
}

ConvertIR::LayerList ConvertIR::BuildCorrelation(CorrelationInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildCorrelation");
}

ConvertIR::LayerList ConvertIR::BuildScaleRelu(const ScaleRelu&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildScaleRelu"); }

ConvertIR::LayerList ConvertIR::BuildSum(const SumInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildSum"); }

ConvertIR::LayerList ConvertIR::BuildLayerNorm(const LayerNormInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildLayerNorm");
}

}  // namespace qxdk
