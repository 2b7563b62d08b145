// The second-generation checker of the element-wise layer kinds.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void ElementwiseV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
