// The second-generation detection post-process checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void RcnnPostProcessV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void DetectioPostProcessV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
