// MarchConfig::IsSimpleLoadStore, which the march classes answer with their transfer rules.
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

bool MarchConfig::IsSimpleLoadStore(const Inst&) const { QXDK_NOT_IMPLEMENTED("MarchConfig::IsSimpleLoadStore"); }

}  // namespace qxdk
