// The legalisation checks that are free functions, reached by the model check. Their bodies are
// not built yet.
#include "common/report.h"
#include "pass/model_legality.h"

namespace qxdk::pass {

void CheckElementwiseBroadcast(const Inst&) { QXDK_NOT_IMPLEMENTED("CheckElementwiseBroadcast"); }
void CheckConcatSplit(const Inst&, bool, bool) { QXDK_NOT_IMPLEMENTED("CheckConcatSplit"); }
void CheckNoBatchGemm(const Inst&) { QXDK_NOT_IMPLEMENTED("CheckNoBatchGemm"); }
void CheckQuantiFlattenShape(const Inst&) { QXDK_NOT_IMPLEMENTED("CheckQuantiFlattenShape"); }

}  // namespace qxdk::pass
