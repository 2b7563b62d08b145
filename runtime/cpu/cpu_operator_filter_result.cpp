// The CPU operator of filter-result segments: per batch, the filter unit's unordered list of
// positions that passed its threshold becomes a dense tensor of at most a fixed number of entries
// in raster order of position, each the row, the column, a zero and the payload channels in the
// output's element type.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/cpu/cpu_operator_support.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// The host memory of one call, freed however it ends.
struct Work {
  uint8_t* result = nullptr;
  int32_t* table = nullptr;
  uint8_t* entries = nullptr;
  ~Work() {
    g_qxrt_memory_hook.free_hook(result);
    g_qxrt_memory_hook.free_hook(table);
    g_qxrt_memory_hook.free_hook(entries);
  }
};

bool Is64Bit(uint32_t type) {
  return type == ELEMENT_TYPE_INT64 || type == ELEMENT_TYPE_FLOAT64 || type == ELEMENT_TYPE_UINT64;
}

// What the batch loop needs of the two features.
struct FilterShapes {
  const FeatureInfo* in;
  const FeatureInfo* out;
  uint32_t payload;
  uint32_t out_size;       // element size of the output type
  uint64_t batch_bytes;    // aligned H x W x C of the input, without its 16-byte header
  uint64_t result_values;  // values of the valid output region, all batches
};

// One entry into its slot of the entry buffer: 0, or 24 for a position outside the feature map.
int32_t PreprocessBbox(const FilterShapes& s, const uint8_t* entry, uint8_t* slot, int32_t* table, uint32_t k) {
  const uint32_t h = static_cast<uint32_t>(entry[4] | entry[5] << 8);
  const uint32_t w = static_cast<uint32_t>(entry[6] | entry[7] << 8);
  if (h >= s.in->valid_dims[1] || w >= s.in->valid_dims[2]) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalFilterPreprocessBboxes", QXRT_SOURCE_TAG,
                   "The H or W index is not within the range of feature map.\n");
    return qxrtErrorIllegalCPUOperator;
  }
  const uint32_t type = s.out->element_type;
  const uint16_t position[2] = {static_cast<uint16_t>(h), static_cast<uint16_t>(w)};
  qxrtInternalConvertElement(slot, type, &position[0], ELEMENT_TYPE_UINT16);
  qxrtInternalConvertElement(slot + s.out_size, type, &position[1], ELEMENT_TYPE_UINT16);
  const int32_t zero = 0;
  qxrtInternalConvertElement(slot + 2 * s.out_size, type, &zero, ELEMENT_TYPE_INT32);
  for (uint32_t p = 0; p < s.payload; ++p) {
    qxrtInternalConvertElement(slot + (3 + p) * s.out_size, type, entry + 8 + p, ELEMENT_TYPE_INT8);
  }
  table[uint64_t{h} * s.in->valid_dims[2] + w] = static_cast<int32_t>(k);
  return qxrtSuccess;
}

// Batch by batch into the result buffer. The first failure ends the loop.
int32_t FilterBatches(const FilterShapes& s, const uint8_t* input, Work& work) {
  const uint32_t vh = s.in->valid_dims[1];
  const uint32_t vw = s.in->valid_dims[2];
  const uint32_t vc = s.in->valid_dims[3];
  const uint32_t out_w = s.out->valid_dims[2];
  const uint64_t entry_values = uint64_t{s.payload} + 3;
  const uint64_t entry_bytes = entry_values * s.out_size;
  const uint64_t region_values = uint64_t{s.out->valid_dims[1]} * out_w * s.out->valid_dims[3];
  work.table = static_cast<int32_t*>(g_qxrt_memory_hook.malloc_hook(sizeof(int32_t) * uint64_t{vh} * vw));
  if (work.table == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  for (uint32_t b = 0; b < s.in->valid_dims[0]; ++b) {
    const uint8_t* batch = input + b * (s.batch_bytes + 16);
    const uint32_t count = static_cast<uint32_t>(batch[0] | batch[1] << 8);
    // An entry count beyond what the batch holds would be read past it.
    if (uint64_t{count} * vc > s.batch_bytes) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    for (uint64_t i = 0; i < uint64_t{vh} * vw; ++i) work.table[i] = -1;
    const uint32_t slots = out_w > count ? out_w : count;
    work.entries = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(slots != 0 ? slots : 1, entry_bytes));
    if (work.entries == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    for (uint32_t k = 0; k < count; ++k) {
      if (Is64Bit(s.out->element_type)) return QXRT_TRACED(qxrtErrorIllegalElementType);
      const int32_t status =
          PreprocessBbox(s, batch + 16 + uint64_t{k} * vc, work.entries + k * entry_bytes, work.table, k);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
    }
    // Raster order; the packed entries stop at the end of the valid region of all batches.
    uint64_t at = b * region_values;
    uint32_t copied = 0;
    for (uint64_t i = 0; i < uint64_t{vh} * vw && copied < out_w; ++i) {
      if (work.table[i] < 0) continue;
      uint64_t values = entry_values;
      if (at >= s.result_values) break;
      if (at + values > s.result_values) values = s.result_values - at;
      std::memcpy(work.result + at * s.out_size, work.entries + static_cast<uint64_t>(work.table[i]) * entry_bytes,
                  values * s.out_size);
      at += entry_values;
      ++copied;
    }
    g_qxrt_memory_hook.free_hook(work.entries);
    work.entries = nullptr;
  }
  return qxrtSuccess;
}

int32_t FilterPostProcess(uint32_t ri_id, const uint8_t* segment) {
  CpuSegmentFeatures bound;
  const int32_t bind_status = BindCpuSegmentFeatures(ri_id, segment, 1, 1, &bound);
  if (bind_status != qxrtSuccess) return bind_status;
  FeatureInfo in, out;
  std::memcpy(&in, bound.in_infos[0], sizeof in);
  std::memcpy(&out, bound.out_infos[0], sizeof out);
  uint32_t in_size = 0;
  int32_t status = qxrtGetElementSize(&in_size, in.element_type);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(status);
    return status;
  }
  Work work;
  work.result =
      static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(bound.out_sizes[0] != 0 ? bound.out_sizes[0] : 1, 1));
  if (work.result == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  if (Rd32(segment + 68) < 8) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint8_t* block = segment + RdI32(segment + 64);
  const uint32_t payload = Rd32(block);
  const int32_t max_entries = RdI32(block + 4);
  if (max_entries < 0 || static_cast<uint32_t>(max_entries) != out.valid_dims[2] || (in.flags & 1) != 0) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  uint32_t out_size = 0;
  status = qxrtGetElementSize(&out_size, out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (in.element_type != ELEMENT_TYPE_INT8) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // No value converts into the sub-byte and boolean types.
  status = qxrtInternalCheckConvertibleElementType(out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  FilterShapes s{&in, &out, payload, out_size, 0, 0};
  s.batch_bytes = uint64_t{in.aligned_dims[1]} * in.aligned_dims[2] * in.aligned_dims[3];
  s.result_values = uint64_t{out.valid_dims[0]} * out.valid_dims[1] * out.valid_dims[2] * out.valid_dims[3];
  uint32_t in_bytes = 0;
  qxrtGetFeatureAlignedTotalByteSize(&in_bytes, Rd64(segment + RdI32(segment + 40)));
  // The input's batches must lie in its stored bytes and the valid region in the result buffer.
  const bool shapes_fit = in.valid_dims[0] * (s.batch_bytes + 16) <= in_bytes &&
                          s.result_values * out_size <= bound.out_sizes[0] && payload <= 0xFFFFFFF0u;
  if (in.valid_dims[0] == 0 || in.valid_dims[1] == 0 || in.valid_dims[2] == 0 || out.valid_dims[1] != 1 ||
      out.valid_dims[0] != in.valid_dims[0] || uint64_t{in.valid_dims[3]} < uint64_t{payload} + 8 || in_size != 1 ||
      !shapes_fit) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtCalculateFilterPostProcess", QXRT_SOURCE_TAG,
                   "Dim/endianness/element type of input feature are not supported.\n");
    status = QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  } else {
    status = FilterBatches(s, static_cast<const uint8_t*>(bound.in_views[0]), work);
  }
  const int32_t written =
      WriteNativeOutput(out, work.result, work.result, bound.out_views[0], bound.out_device[0], bound.out_sizes[0]);
  if (status == qxrtSuccess) status = QXRT_TRACED(written);
  return status;
}

}  // namespace
}  // namespace qxdk

int32_t qxrtRunCpuSegmentFilterPostProcess(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::FilterPostProcess(ri_id, segment);
}
