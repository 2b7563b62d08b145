// The pooling rewrites whose owners have not built them yet; the built ones are in
// pooling_lowering.cpp and pooling_native.cpp.
#include "pass/pooling_callbacks.h"

#include "common/report.h"

namespace qxdk::pass {

void DecomposeInt16MaxPooling(PassManager&) { QXDK_NOT_IMPLEMENTED("DecomposeInt16MaxPooling"); }

}  // namespace qxdk::pass
