// The march-independent checkers of shape and data-movement layers.
#include "checker/qxir_checkers.h"

namespace qxdk::checker {

void SplitQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ConcatQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void SliceQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void QuantiFlattenQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void PadChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void ScatterChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void GatherChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void OnnxGatherChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void GatherElementsChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}

}  // namespace qxdk::checker
