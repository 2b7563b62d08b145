// The Conv3d sum-in conversion; its owner has not built it yet.
#include "pass/conv3d_sumin_conversion.h"

#include "common/report.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> BuildConv3dSuminConversion(const MarchConfig&, const std::shared_ptr<Tensor>&,
                                                              const std::vector<uint32_t>&) {
  QXDK_NOT_IMPLEMENTED("BuildConv3dSuminConversion");
}

}  // namespace qxdk
