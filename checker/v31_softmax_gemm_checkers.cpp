// The second-generation softmax, layer-norm, top-k and matrix-product checkers.
#include "checker/v31_checkers.h"

namespace qxdk::checker {

void SoftmaxV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void LayerNormV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void TopKV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void GemmLayerV31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}

}  // namespace qxdk::checker
