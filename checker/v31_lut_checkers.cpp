// The second-generation lookup-table checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void Lut2V31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void LutFastV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SLutV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
