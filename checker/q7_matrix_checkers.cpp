// The first-generation matrix-product, element-wise and split checkers.
#include "checker/q7_checkers.h"

namespace qxdk::checker {

void GemmQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void SGemmQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ElementwiseQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void SplitQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

}  // namespace qxdk::checker
