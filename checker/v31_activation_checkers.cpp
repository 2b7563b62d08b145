// The second-generation activation, scale, sum and conversion checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void SPReluV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ScaleReluV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SSumLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void StepwiseFitV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void RescaleV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ClampLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ConvertBetweenInt8AndUint8LayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SLinearV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
