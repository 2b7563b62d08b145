// The model legality check; its owner has not built it yet.
#include "pass/model_legality.h"

#include "common/report.h"

namespace qxdk::pass {

void CheckModelLegality(PassManager&, uint32_t) { QXDK_NOT_IMPLEMENTED("CheckModelLegality"); }

}  // namespace qxdk::pass
