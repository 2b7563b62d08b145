// The march-independent convolution and deconvolution checkers.
#include "checker/qxir_checkers.h"

namespace qxdk::checker {

void ConvQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void DeconvQxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}

}  // namespace qxdk::checker
