// The reverse converter's dispatcher, not built yet.
#include "compiler/convert/convert_ir.h"

#include "common/report.h"

namespace qxdk {

void ConvertIR::ConvertNode(uint64_t, const NodePtr&, const PushFn&) { QXDK_NOT_IMPLEMENTED("ConvertIR::ConvertNode"); }

}  // namespace qxdk
