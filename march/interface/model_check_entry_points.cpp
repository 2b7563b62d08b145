// The per-instruction legality checks of the model check, declared on MarchConfig. Their bodies
// belong to the legalisation checks, which are not built yet.
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

void MarchConfig::CheckConvolution(const CompilerOptions&, const Inst&, bool, bool) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::CheckConvolution");
}
void MarchConfig::CheckPooling(const Inst&, bool) const { QXDK_NOT_IMPLEMENTED("MarchConfig::CheckPooling"); }
void MarchConfig::CheckRoiResizeSteps(const Inst&) const { QXDK_NOT_IMPLEMENTED("MarchConfig::CheckRoiResizeSteps"); }
void MarchConfig::CheckChannelMax(const Inst&) const { QXDK_NOT_IMPLEMENTED("MarchConfig::CheckChannelMax"); }
void MarchConfig::CheckDetectionPostProcess(const Inst&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::CheckDetectionPostProcess");
}
void MarchConfig::CheckLutRanges(const Inst&) const { QXDK_NOT_IMPLEMENTED("MarchConfig::CheckLutRanges"); }
void MarchConfig::CheckWarpingSupport(const Inst&) const { QXDK_NOT_IMPLEMENTED("MarchConfig::CheckWarpingSupport"); }

}  // namespace qxdk
