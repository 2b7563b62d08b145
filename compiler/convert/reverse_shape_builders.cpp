// The reverse builders of flatten, channel-sum, polynomial, clamp, upsample, slice, concat-split and min-max
// instructions.
#include "common/report.h"
#include "compiler/convert/convert_ir.h"

namespace qxdk {

ConvertIR::LayerList ConvertIR::BuildQuantiFlatten(const QuantiFlattenInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildQuantiFlatten");
}

ConvertIR::LayerList ConvertIR::BuildChannelSum(const ChannelSumInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildChannelSum");
}

ConvertIR::LayerList ConvertIR::BuildLinearPolynomial(const LinearPolynomial&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildLinearPolynomial");
}

ConvertIR::LayerList ConvertIR::BuildClamp(const ClampInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildClamp"); }

ConvertIR::LayerList ConvertIR::BuildComposite(const CompositeInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildComposite");
}

ConvertIR::LayerList ConvertIR::BuildSliceFill(const SliceFillInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildSliceFill");
}

ConvertIR::LayerList ConvertIR::BuildConcatSplit(const ConcatSplitInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildConcatSplit");
}

ConvertIR::LayerList ConvertIR::BuildMinMax(const MinMaxInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildMinMax"); }

}  // namespace qxdk
