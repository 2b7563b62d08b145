// The pooling rewrites of the lowering passes; their owners have not built them yet.
#include "pass/pooling_callbacks.h"

#include "common/report.h"

namespace qxdk::pass {

std::vector<std::shared_ptr<Inst>> LowerOneWidePooling(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("LowerOneWidePooling");
}
std::vector<std::shared_ptr<Inst>> LegalizePoolingPadding(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("LegalizePoolingPadding");
}
std::vector<std::shared_ptr<Inst>> ReduceLargePoolingStride(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("ReduceLargePoolingStride");
}
std::vector<std::shared_ptr<Inst>> LowerPoolingToNative(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("LowerPoolingToNative");
}
void PeelPoolingPaddingOutputs(PassManager&) { QXDK_NOT_IMPLEMENTED("PeelPoolingPaddingOutputs"); }
void DecomposeInt16MaxPooling(PassManager&) { QXDK_NOT_IMPLEMENTED("DecomposeInt16MaxPooling"); }

}  // namespace qxdk::pass
