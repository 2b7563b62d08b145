// The reverse builders of tile, matrix, reshape, warping and the other single-layer instructions.
#include "common/report.h"
#include "compiler/convert/convert_ir.h"

namespace qxdk {

ConvertIR::LayerList ConvertIR::BuildTile(const TileInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildTile"); }

ConvertIR::LayerList ConvertIR::BuildGemm(const GemmInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildGemm"); }

ConvertIR::LayerList ConvertIR::BuildReshape(const ReshapeInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildReshape"); }

std::shared_ptr<qxir::ReshapeLayer> ConvertIR::BuildReshapeLayer(const ReshapeInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildReshapeLayer");
}

std::shared_ptr<qxir::SoftmaxLayer> ConvertIR::BuildSoftmaxLayer(const SoftmaxOutputInst&, bool) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildSoftmaxLayer");
}

ConvertIR::LayerList ConvertIR::BuildWarping(const WarpingInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildWarping"); }

ConvertIR::LayerList ConvertIR::BuildRle(const RleInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildRle"); }

ConvertIR::LayerList ConvertIR::BuildMean(const MeanInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildMean"); }

ConvertIR::LayerList ConvertIR::BuildDilate(const DilateInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildDilate"); }

ConvertIR::LayerList ConvertIR::BuildConvertBetweenInt8AndUint8(const ConvertBetweenInt8AndUint8&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildConvertBetweenInt8AndUint8");
}

ConvertIR::LayerList ConvertIR::BuildPad(const PadInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildPad"); }

ConvertIR::LayerList ConvertIR::BuildOpticalPyramid(const OpticalPyramidInst&) {
  QXDK_NOT_IMPLEMENTED("ConvertIR::BuildOpticalPyramid");
}

ConvertIR::LayerList ConvertIR::BuildShuffle(const ShuffleInst&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildShuffle"); }

ConvertIR::LayerList ConvertIR::BuildReluX(const ReluX&) { QXDK_NOT_IMPLEMENTED("ConvertIR::BuildReluX"); }

}  // namespace qxdk
