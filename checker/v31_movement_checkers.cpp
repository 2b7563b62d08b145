// The second-generation data-movement checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void PadV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void TransposeV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ReshapeV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ViewV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SliceLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ConcatLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SplitLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ShuffleLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void NearestUpsampleV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
