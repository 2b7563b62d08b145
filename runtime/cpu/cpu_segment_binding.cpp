// The binding of a CPU segment's input and output features to their data, at the start of every
// CPU operator.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// The FeatureInfo, aligned size and device address of one feature of the run instance.
int32_t Resolve(uint64_t feature, uint32_t ri_id, const void** info, uint32_t* size, uint64_t* device) {
  const uint8_t* entry = nullptr;
  int32_t status = qxrtGetFeatureAlignedTotalByteSize(size, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The FeatureInfo of the handle: its model record's zone 2.
  const uint8_t* record = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (status != qxrtSuccess) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  // The low 22 bits of the handle index the FeatureInfo table, and setting them all, as above,
  // gives the handle used to look up the model. The table's offset is relative to the record
  // itself.
  entry = record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo);
  *info = entry;
  status = qxrtRiGetFeatureTnxAddress(device, ri_id, feature);
  return QXRT_TRACED(status);
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

// Fills one entry per output in the four arrays, which need room for the segment's output count. A
// feature that cannot be resolved or mapped ends the loop at once, leaving later entries
// unwritten; a failed copy is only reported and remembered, and the remaining outputs are still
// bound.
extern "C" int32_t qxrtInternalBindCpuSegmentOutputs(const void** infos, uint64_t* device, void** cpu, uint32_t* sizes,
                                                     uint32_t ri_id) {
  const uint8_t* segment = nullptr;
  int32_t status = qxrtInternalRiGetCurrentSegment(&segment, ri_id);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint8_t* handles = segment + RdI32(segment + 44);
  int32_t result = qxrtSuccess;
  for (uint32_t i = 0; i < Rd32(segment + 52); ++i) {
    // The FeatureInfo is checked first, so that an invalid handle stops before anything else.
    const uint64_t feature = Rd64(handles + 8 * i);
    uint32_t size = 0;
    uint64_t address = 0;
    status = Resolve(feature, ri_id, &infos[i], &size, &address);
    if (status != qxrtSuccess) return status;
    void* view = nullptr;
    status = qxrtInternalMapTnxMemoryToCpu(&view, size, 0, 1, address);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // When the mapping returns the device address itself, the CPU already sees the data and no
    // copy is needed; otherwise the view is filled with the feature's current bytes.
    if (reinterpret_cast<uintptr_t>(view) != address &&
        g_qxrt_global_config.memcpy_hook(reinterpret_cast<uintptr_t>(view), address, size, 1) != 0) {
      QXRT_REPORT_ERROR(qxrtErrorTNXCPUMemcpyFail);
      result = qxrtErrorTNXCPUMemcpyFail;
    }
    cpu[i] = view;
    device[i] = address;
    sizes[i] = size;
  }
  return result;
}

// Unlike the output binding, this one carries on after a failure, so one bad input does not keep
// the others from being bound. The mapped views and the converted data are independent: passing
// null for either array, or for its selector, turns that part off.
extern "C" int32_t qxrtInternalBindCpuSegmentInputs(const void** infos, void** converted, void** cpu, uint32_t ri_id,
                                                    const uint32_t* kinds, const uint8_t* view_flags) {
  const uint8_t* segment = nullptr;
  int32_t status = qxrtInternalRiGetCurrentSegment(&segment, ri_id);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint8_t* handles = segment + RdI32(segment + 40);
  int32_t result = qxrtSuccess;
  // Keeps the first failure; later ones do not replace it.
  auto remember = [&result](int32_t s) {
    if (s != qxrtSuccess && result == qxrtSuccess) result = s;
  };
  for (uint32_t i = 0; i < Rd32(segment + 48); ++i) {
    const uint64_t feature = Rd64(handles + 8 * i);
    uint32_t size = 0;
    uint64_t address = 0;
    status = Resolve(feature, ri_id, &infos[i], &size, &address);
    if (status != qxrtSuccess) {
      remember(status);
      // Without a size and address nothing can be mapped, so this input's cpu and converted
      // entries stay as the caller left them.
      continue;
    }
    if (cpu != nullptr && view_flags != nullptr && view_flags[i] != 0) {
      void* view = nullptr;
      status = qxrtInternalMapTnxMemoryToCpu(&view, size, 0, 1, address);
      // A mapping that succeeds but yields no pointer counts as an allocation failure, which also
      // keeps the copy below from writing to null.
      if (status == qxrtSuccess && view == nullptr) status = qxrtErrorMemoryAllocationFail;
      if (status == qxrtSuccess && reinterpret_cast<uintptr_t>(view) != address) {
        status = qxrtInternalCopyFromDevice(view, address, size);
      }
      remember(QXRT_TRACED(status));
      // Stored even after a failure, so the returned status must be checked before the pointer is
      // used.
      cpu[i] = view;
    }
    // Kind 5 asks for no conversion, and its converted entry is left untouched.
    if (converted != nullptr && kinds != nullptr && kinds[i] != 5) {
      status = qxrtInternalRiGetConvertedFeatureData(&converted[i], ri_id, feature, kinds[i]);
      remember(QXRT_TRACED(status));
    }
  }
  return result;
}
