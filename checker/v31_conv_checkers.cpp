// The second-generation convolution, deconvolution and 3-D convolution checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void ConvV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void DeconvV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void Conv3DChecker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
