// The table of loaded packed models and the registration of their read-only regions.
#include "runtime/model/qxm_table.h"

#include <sys/mman.h>

#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

// Keeps the loaded packed models in a fixed array of slot pointers and adds read-only memory
// regions to a slot's list. The exported function checks its pointer, takes the table mutex and
// hands over to RegisterRegion, which finds the slot, protects the pages and then appends the
// record. Either both steps take effect or the protection is rolled back and the failure status
// returned.
std::atomic<QxmSlot*> g_qxrt_qxm_slots[kQxrtQxmSlotCount];
uint32_t g_qxrt_qxm_slot_high = 0;
pthread_mutex_t g_qxrt_qxm_table_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

int32_t RegisterRegion(uint32_t slot_index, const QxmMemoryRecord& record) {
  // The bound is tested before the load, so 32767 never indexes the array; it ends as null just
  // like a free slot.
  QxmSlot* slot = slot_index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[slot_index].load() : nullptr;
  if (slot == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  if (slot->memory_records.element_size != sizeof(QxmMemoryRecord)) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  // A zero address skips the protection, but the record is still appended below.
  if (g_qxrt_memory_protect && record.address != 0) {
    const int32_t status =
        CpuMemoryProtect(reinterpret_cast<void*>(static_cast<uintptr_t>(record.address)), record.size, PROT_READ);
    if (status != qxrtSuccess) {
      QXRT_REPORT_ERROR(status);
      return status;
    }
  }
  const int32_t status = qxrtInternalArrayAppend(&slot->memory_records, &record);
  if (status != qxrtSuccess) {
    // A region that is not recorded is never made writable again by its owner: undo it here.
    if (g_qxrt_memory_protect && record.address != 0) {
      CpuMemoryProtect(reinterpret_cast<void*>(static_cast<uintptr_t>(record.address)), record.size,
                       PROT_READ | PROT_WRITE);
    }
    QXRT_REPORT_ERROR(status);
    return status;
  }
  return qxrtSuccess;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtInternalAddQxmProtectedRegion(uint32_t slot, const qxdk::QxmMemoryRecord* record) {
  using namespace qxdk;
  if (record == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // The lock spans lookup and append, so the slot cannot be released between them.
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  const int32_t status = RegisterRegion(slot, *record);
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  return status;
}
