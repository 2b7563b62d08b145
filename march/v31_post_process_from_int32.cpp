// The second-generation post-process record of 32-bit encoded bias words; built with the
// instruction-building helpers of the second-generation lowering.
#include "march/v31_post_process_from_int32.h"

#include "common/report.h"

namespace qxdk {

std::shared_ptr<V31Config::V31ConvPostProcess> BuildV31PostProcessFromInt32Bias(const V31Config&, const Inst*,
                                                                                const std::vector<uint32_t>&, bool) {
  QXDK_NOT_IMPLEMENTED("BuildV31PostProcessFromInt32Bias");
}

}  // namespace qxdk
