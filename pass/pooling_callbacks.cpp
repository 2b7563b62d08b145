// The pooling rewrites whose owners have not built them yet; the built ones are in
// pooling_lowering.cpp.
#include "pass/pooling_callbacks.h"

#include "common/report.h"

namespace qxdk::pass {

std::vector<std::shared_ptr<Inst>> LowerPoolingToNative(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("LowerPoolingToNative");
}
void DecomposeInt16MaxPooling(PassManager&) { QXDK_NOT_IMPLEMENTED("DecomposeInt16MaxPooling"); }

}  // namespace qxdk::pass
