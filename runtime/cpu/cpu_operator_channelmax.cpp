// The CPU operator of channel-max post-process segments: the accelerator's per-group arg-max
// (local index and value of the largest channel of each group of channels) merged into one
// global channel index per position, with the largest value in one of its two forms.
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

// The merge over the groups into `result` (valid region, NHWC without padding). False when a
// read would fall outside the input's stored bytes.
bool Merge(const FeatureInfo& in, const FeatureInfo& out, const int8_t* x, uint64_t in_bytes, int32_t groups,
           bool index_only, int32_t step, int8_t* result) {
  const uint32_t* a = in.aligned_dims;
  const uint32_t* v = out.valid_dims;
  const uint64_t half = index_only ? ElementCount(a) / 2 : 0;
  const uint32_t width = index_only ? 1 : 2;
  const uint64_t g_count = groups > 0 ? static_cast<uint64_t>(groups) : 0;
  // The last element read: batch vN - 1, row vH x G - 1, column vW - 1 (and its value).
  if (g_count != 0 && ElementCount(v) != 0) {
    const uint64_t last_row = uint64_t{v[1]} * g_count - 1;
    if (v[0] > a[0] || last_row >= a[1] || v[2] > a[2]) return false;
    const uint64_t last = ((uint64_t{v[0] - 1} * a[1] + last_row) * a[2] + (v[2] - 1)) * a[3] + (width - 1) + half;
    if (last >= in_bytes || (index_only && last - half >= half)) return false;
  }
  uint64_t at = 0;
  for (uint32_t n = 0; n < v[0]; ++n) {
    for (uint32_t j = 0; j < v[1]; ++j) {
      for (uint32_t i = 0; i < v[2]; ++i) {
        uint8_t best = 0;
        int8_t max = -128;
        for (uint64_t g = 0; g < g_count; ++g) {
          const uint64_t e = ((uint64_t{n} * a[1] + uint64_t{j} * g_count + g) * a[2] + i) * a[3];
          const int8_t local = x[e];
          const int8_t value = index_only ? x[e + half] : x[e + 1];
          if (value > max) {
            max = value;
            best = static_cast<uint8_t>(static_cast<uint64_t>(step) * g + static_cast<uint64_t>(local));
          }
        }
        result[at] = static_cast<int8_t>(best);
        if (!index_only && v[3] > 1) result[at + 1] = max;
        at += v[3];
      }
    }
  }
  return true;
}

int32_t ChannelmaxPostProcess(uint32_t ri_id, const uint8_t* segment) {
  Int8UnaryOperands o;
  int32_t status = BindInt8UnaryOperands(ri_id, segment, &o);
  if (status != qxrtSuccess) return status;
  const FeatureInfo& in = o.in;
  const FeatureInfo& out = o.out;
  HostBuffer result;
  result.data = g_qxrt_memory_hook.calloc_hook(o.out_size, 1);
  if (result.data == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  int32_t p[3] = {};
  if (Rd32(segment + 68) >= 12) {
    const uint8_t* block = segment + RdI32(segment + 64);
    for (int k = 0; k < 3; ++k) p[k] = RdI32(block + 4 * k);
  }
  const int32_t groups = p[0];
  const bool index_only = p[1] == 1;
  // The index-only form checks the input's C alone; the merge below still reads only what the
  // input holds.
  bool shape_ok = true;
  if (index_only) {
    shape_ok = in.valid_dims[3] == 1 && in.aligned_dims[3] == 1;
  } else {
    shape_ok = !(out.valid_dims[3] == 2 && int64_t{groups} * out.valid_dims[1] != in.valid_dims[1]) &&
               in.valid_dims[3] == 2 && in.aligned_dims[3] == 2;
  }
  int32_t failure = qxrtSuccess;
  if (shape_ok) {
    shape_ok = Merge(in, out, static_cast<const int8_t*>(o.in_view), o.in_size, groups, index_only, p[2],
                     static_cast<int8_t*>(result.data));
  }
  if (!shape_ok) {
    // The output is still written, all zero.
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtCalculateChannelmaxPostProcess", QXRT_SOURCE_TAG,
                   "The input/output dim of channelmax_post_process is incorrect\n");
    std::memset(result.data, 0, o.out_size);
    failure = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // A failed padding is not laid out; the output is still written back.
  return WriteInt8Result(o, result.data, failure, false);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentChannelmaxPostProcess(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::ChannelmaxPostProcess(ri_id, segment);
}
