// The table of loaded packed models: 32767 slots with their mutex, the slot record the loader
// fills, and the registration of a slot's read-only memory regions.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/base/global_config.h"

namespace qxdk {

/// One memory region of a loaded packed model.
struct QxmMemoryRecord {
  uint64_t address;
  uint32_t kind;  ///< 0 CPU memory of the slot, 1 device copy made by the loader, 2 file buffer handed over
  uint32_t size;
  uint64_t reserved;  ///< 0
};

struct DynamicFuncallEntry;
struct ModelStageRecord;

/// One loaded packed model, owned by the runtime from a successful load to its offload.
struct QxmSlot {
  uint8_t* desc;        ///< CPU copy of the header and the model records; owned by the slot
  uint32_t desc_size;   ///< byte size of that copy
  uint64_t tnx_base;    ///< device address of byte 0 of the packed model
  uint64_t param_base;  ///< device address that parameter offsets are counted from
  uint32_t ref_count;   ///< run instances that use this packed model
  DynamicFuncallEntry* dyn_fc_table;
  uint32_t dyn_fc_count;
  uint64_t zero_block;  ///< device block of zero bytes
  uint64_t fill_block;  ///< device block of bytes 0x80
  uint32_t block_word_a;
  uint32_t block_word_b;
  int64_t tnx_delta;                 ///< tnx_base - address of desc + 16
  int64_t param_delta;               ///< param_base - address of desc + 16
  uint8_t preset;                    ///< the caller gave the device addresses; no device memory belongs to the slot
  QxrtGrowableArray memory_records;  ///< QxmMemoryRecord of every region registered for this slot
  ModelStageRecord* model_stages;
};

inline constexpr uint32_t kQxrtQxmSlotCount = 32767;

/// Slot pointers, null while free; read and written atomically, claimed and released under the
/// table mutex.
extern std::atomic<QxmSlot*> g_qxrt_qxm_slots[kQxrtQxmSlotCount];
/// The highest slot index ever used; it only grows.
extern uint32_t g_qxrt_qxm_slot_high;
extern pthread_mutex_t g_qxrt_qxm_table_mutex;

}  // namespace qxdk

extern "C" {

/// Registers `record` for the loaded packed model in `slot`, under the table mutex: while memory
/// protection is on, the whole pages inside a region with a non-zero address become read-only;
/// then the record is appended to the slot's regions. 12 for a slot above 32766 or an empty slot,
/// 57 when the slot's region array does not hold QxmMemoryRecord, or the failure of the
/// protection or the append; each with the one-line error trace. A null record gives 8.
int32_t qxrtInternalAddQxmProtectedRegion(uint32_t slot, const qxdk::QxmMemoryRecord* record);

}  // extern "C"
