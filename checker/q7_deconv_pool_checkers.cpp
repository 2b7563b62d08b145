// The first-generation deconvolution and pooling checkers.
#include "checker/q7_checkers.h"

namespace qxdk::checker {

std::string DeconvQ7Checker::GetDescription() const { return ""; }
void DeconvQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void PoolQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

std::string PoolQ7Checker::GetDescription() const { return ""; }

}  // namespace qxdk::checker
