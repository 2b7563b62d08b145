// The second-generation gather, scatter, roll, correlation, crop and tile checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void CropV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void TileV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void CorrelationV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SCorrelationV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ScatterV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void GatherV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void OnnxGatherV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void GatherElementsV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void RollV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
