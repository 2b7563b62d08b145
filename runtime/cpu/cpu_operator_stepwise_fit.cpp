// The CPU operator of stepwise-fit segments: a piecewise-constant function of 255 ascending
// thresholds and 256 result bytes applied to every stored element of one int8 or int32 feature.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

constexpr uint32_t kParameterBytes = 255 * 4 + 256;

// The number of thresholds strictly below x, by the bisection over indices 0 to 255.
uint32_t StepIndex(const uint8_t* thresholds, int32_t x) {
  uint32_t lo = 0;
  uint32_t hi = 255;
  while (hi != lo + 1) {
    const uint32_t mid = (lo + hi) / 2;
    if (RdI32(thresholds + 4 * mid) < x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return RdI32(thresholds + 4 * lo) < x ? hi : lo;
}

int32_t StepwiseFit(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const void* in_infos[1] = {};
  void* in_views[1] = {};
  const void* out_infos[1] = {};
  void* out_views[1] = {};
  uint64_t out_device[1] = {};
  uint32_t out_sizes[1] = {};
  const uint32_t kinds[1] = {5};
  const uint8_t flags[1] = {1};
  int32_t status = qxrtInternalBindCpuSegmentInputs(in_infos, nullptr, in_views, ri_id, kinds, flags);
  const int32_t out_status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
  if (status == qxrtSuccess) status = out_status;
  if (status != qxrtSuccess) return status;
  FeatureInfo in;
  std::memcpy(&in, in_infos[0], sizeof in);
  if (in.element_type != ELEMENT_TYPE_INT8 && in.element_type != ELEMENT_TYPE_INT32) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // A parameter block too short for the table, or more elements than the output or the input
  // stores, would be read or written past its end.
  const uint32_t e = in.element_type == ELEMENT_TYPE_INT8 ? 1 : 4;
  const uint32_t n = in.aligned_dims[0] * in.aligned_dims[1] * in.aligned_dims[2] * in.aligned_dims[3];
  const uint64_t in_bytes = uint64_t{n} * e;
  uint32_t held = 0;
  status = qxrtGetFeatureAlignedTotalByteSize(&held, Rd64(segment + RdI32(segment + 40)));
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (Rd32(segment + 68) < kParameterBytes || n > out_sizes[0] || in_bytes > held) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  const uint8_t* params = segment + RdI32(segment + 64);
  const uint8_t* results = params + 1020;
  const auto* src = static_cast<const uint8_t*>(in_views[0]);
  auto* dst = static_cast<uint8_t*>(out_views[0]);
  const bool big_endian = (in.flags & 0x01) != 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (e == 1) {
      dst[i] = results[static_cast<int8_t>(src[i]) + 128];
      continue;
    }
    uint32_t word = Rd32(src + 4 * uint64_t{i});
    if (big_endian) word = __builtin_bswap32(word);
    dst[i] = results[StepIndex(params, static_cast<int32_t>(word))];
  }
  return qxrtInternalCopyToDevice(out_device[0], out_views[0], out_sizes[0]);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentStepwiseFit(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::StepwiseFit(ri_id, segment);
}
