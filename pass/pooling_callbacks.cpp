// The pooling rewrites whose owners have not built them yet; the built ones are in
// pooling_lowering.cpp and int16_max_pooling.cpp.
#include "pass/pooling_callbacks.h"

#include "common/report.h"

namespace qxdk::pass {

std::vector<std::shared_ptr<Inst>> LowerPoolingToNative(PassManager&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("LowerPoolingToNative");
}

}  // namespace qxdk::pass
