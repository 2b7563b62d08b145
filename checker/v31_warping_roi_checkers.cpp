// The second-generation warping, ROI-resize, ROI-align and filter checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void WarpingV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void RoiResizeV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void RoiAlignV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void FilterLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
