// The raw stored bytes of one feature of a CPU segment through a CPU view.
#include "runtime/cpu/cpu_feature_view.h"

#include <cstddef>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

// Turns a feature handle into its description, size, device address and CPU view, and copies the
// view back once an operator has changed it. Failures are collected so that later steps still run
// and report, but without a device address there is nothing to map and the function stops.
int32_t qxrtInternalPrepareCpuFeatureView(CpuFeatureView* out, uint32_t ri_id, uint64_t feature, bool fill) {
  *out = CpuFeatureView{};
  int32_t result = qxrtSuccess;
  auto remember = [&result](int32_t s) {
    if (s != qxrtSuccess && result == qxrtSuccess) result = s;
  };
  const uint8_t* record = nullptr;
  // Setting the low 22 bits gives the handle used for the model lookup; the same bits of the
  // original handle index the feature entry below.
  if (qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff) != qxrtSuccess) {
    remember(QXRT_TRACED(qxrtErrorInvalidFeatureHandle));
  } else {
    const uint8_t* entry = record + RdI32(record + offsetof(ModelRecord, feature_info_offset)) +
                           (feature & 0x3fffff) * sizeof(FeatureInfo);
    std::memcpy(&out->info, entry, sizeof out->info);
  }
  remember(QXRT_TRACED(qxrtGetFeatureAlignedTotalByteSize(&out->size, feature)));
  const int32_t addressed = qxrtRiGetFeatureTnxAddress(&out->device, ri_id, feature);
  remember(QXRT_TRACED(addressed));
  if (addressed != qxrtSuccess) return result;
  void* view = nullptr;
  const int32_t mapped = qxrtInternalMapTnxMemoryToCpu(&view, out->size, 0, fill ? 1 : 2, out->device);
  remember(mapped);
  out->view = static_cast<uint8_t*>(view);
  // A view at the device address is the device memory itself and needs no copy.
  if (mapped == qxrtSuccess && fill && reinterpret_cast<uintptr_t>(view) != out->device) {
    remember(qxrtInternalCopyFromDevice(view, out->device, out->size));
  }
  return result;
}

int32_t qxrtInternalWriteBackCpuFeatureView(const CpuFeatureView& view) {
  // A view that was never mapped has nothing to write.
  if (view.view == nullptr) return qxrtSuccess;
  return qxrtInternalCopyToDevice(view.device, view.view, view.size);
}

// The word at 40 is an offset from the segment start to 8-byte handles: with offset 64, input 2 is
// read at byte 80.
uint64_t SegmentInputHandle(const uint8_t* segment, uint32_t i) { return Rd64(segment + RdI32(segment + 40) + 8 * i); }

uint64_t SegmentOutputHandle(const uint8_t* segment, uint32_t j) { return Rd64(segment + RdI32(segment + 44) + 8 * j); }

}  // namespace qxdk
