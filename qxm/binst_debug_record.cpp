// The debug record of one hardware instruction: not built yet.
#include "qxm/binst_debug_record.h"

#include "common/report.h"

namespace qxdk {

uint32_t WriteBInstDebugRecord(const BInst&, std::vector<uint8_t>&) { QXDK_NOT_IMPLEMENTED("WriteBInstDebugRecord"); }

}  // namespace qxdk
