// The first-generation convolution checker.
#include "checker/q7_checkers.h"

namespace qxdk::checker {

std::string ConvQ7Checker::GetDescription() const { return ""; }
void ConvQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

}  // namespace qxdk::checker
