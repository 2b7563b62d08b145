// Which poolings the second generation's DSU module runs.
#include "common/report.h"
#include "inst/pool_insts.h"
#include "march/v31_config.h"

namespace qxdk {

bool V31Config::IsDsuPooling(const Inst& inst) const {
  const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
  if (pooling == nullptr) QXDK_INTERNAL_ERROR("invalid pooling inst");
  const bool global = pooling->IsGlobalPooling();
  // A scale-quantised window other than the global average needs the requantisation that only
  // the element-wise module has.
  if (pooling->sq_param != nullptr) return global;
  if (global) return true;
  // The DSU averages with its own reciprocal of the window area at a result shift of 9; another
  // result shift needs the element-wise module's programmable one.
  constexpr int32_t kAverage = 1;
  constexpr uint32_t kDsuAverageShift = 9;
  if (pooling->pooling_mode_ == kAverage && pooling->avg_shift_ != kDsuAverageShift) return false;
  const auto& kernel = pooling->kernel;
  const auto& stride = pooling->stride;
  const bool kernel_fits = (kernel[0] == 2 && kernel[1] == 2) || (kernel[0] == 3 && kernel[1] == 3);
  const bool stride_fits = (stride[0] == 2 && stride[1] == 2) || (stride[0] == 1 && stride[1] == 1);
  const auto small = [](int32_t pad) { return pad == 0 || pad == 1; };
  return kernel_fits && stride_fits && small(pooling->padding[0]) && small(pooling->padding[1]);
}

}  // namespace qxdk
