// The CPU operator of heatmap post-process segments: a single-channel int8 feature whose rows
// interleave the rows and channels of the model output is rearranged into the output feature,
// channel-major within each batch, then padded and laid out as the output asks.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_operator_support.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

void DimLine(int line, const char* text) {
  qxrtLogAtLevel(0, 1, GetStderrDetail(), line, "qxrtCalculateHeatmapPostProcess", QXRT_SOURCE_TAG, "%s", text);
}

int32_t HeatmapPostProcess(uint32_t ri_id, const uint8_t* segment) {
  Int8UnaryOperands o;
  int32_t status = BindInt8UnaryOperands(ri_id, segment, &o);
  if (status != qxrtSuccess) return status;
  const FeatureInfo& in = o.in;
  const FeatureInfo& out = o.out;
  HostBuffer compact;
  compact.data = g_qxrt_memory_hook.calloc_hook(o.out_size, 1);
  if (compact.data == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const uint32_t NO = out.valid_dims[0], HO = out.valid_dims[1], WO = out.valid_dims[2], CO = out.valid_dims[3];
  const uint64_t HI = in.valid_dims[1];
  const uint32_t aH = in.aligned_dims[1], aW = in.aligned_dims[2];
  int32_t failure = qxrtSuccess;
  if (HI != uint64_t{HO} * CO) {
    DimLine(__LINE__, "The input/output dim of heatmapPostProcess is incorrect\n");
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else if (in.valid_dims[3] != 1 || in.aligned_dims[3] != 1) {
    DimLine(__LINE__, "The input dim of heatmapPostProcess is incorrect\n");
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else if (ElementCount(out.valid_dims) != 0 && (NO > in.aligned_dims[0] || HI > aH || WO > aW ||
                                                   ((uint64_t{NO} - 1) * aH + (HI - 1)) * aW + WO > o.in_size)) {
    // The input's stored bytes do not hold the rows the output reads.
    DimLine(__LINE__, "The input/output dim of heatmapPostProcess is incorrect\n");
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else {
    const auto* x = static_cast<const int8_t*>(o.in_view);
    auto* y = static_cast<int8_t*>(compact.data);
    for (uint32_t b = 0; b < NO; ++b) {
      for (uint32_t j = 0; j < HO; ++j) {
        for (uint32_t k = 0; k < WO; ++k) {
          for (uint32_t l = 0; l < CO; ++l) {
            y[b * HI * WO + (uint64_t{l} * HO + j) * WO + k] =
                x[uint64_t{b} * aH * aW + (uint64_t{j} * CO + l) * aW + k];
          }
        }
      }
    }
  }
  // A failed padding is still converted and written back, a failed conversion still written back.
  return WriteInt8Result(o, compact.data, failure, true);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentHeatmapPostProcess(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::HeatmapPostProcess(ri_id, segment);
}
