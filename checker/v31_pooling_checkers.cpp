// The second-generation pooling and reduction checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void PoolV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ReduceMeanV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void SReduceMeanV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ReduceMaxV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ChannelMaxLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void ChannelSumLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
