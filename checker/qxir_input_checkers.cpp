// The march-independent checkers of quantised inputs, activations, pooling, channel max and sum, lookup tables,
// reshapes and matrix products.
#include "checker/qxir_checkers.h"

namespace qxdk::checker {

void QuantiInputQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void PoolQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ReluQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ChannelMaxQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void RoiResizeQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void LutQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ChannelSumQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ReshapeQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ScaleReluQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void SLinearChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void LinearPolynomialQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ReluXQxirCHecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void StepwiseFitQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void MeanQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void GemmChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void SGemmChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void SPReluQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}

}  // namespace qxdk::checker
