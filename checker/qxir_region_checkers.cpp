// The march-independent checkers of region, detection, correlation, filter and warping layers.
#include "checker/qxir_checkers.h"

namespace qxdk::checker {

void WarpingQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void DppQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void RppQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void RoiAlignQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void FilterQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void CorrelationQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}

}  // namespace qxdk::checker
