// What the steps of a packed-model load share across their files: the loader's log lines, the
// host-memory hooks, the bounds checks of the bytes, the heaps and process-wide device blocks the
// loads provide, and the model stages of a loaded slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/model/qxm_load.h"

#define LOAD_LOG(level, function, ...) \
  qxrtLogAtLevel((level), 1, GetStdoutDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)
#define LOAD_ERROR(function, ...) \
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)

namespace qxdk::qxm_load {

inline void* CpuAlloc(size_t size) { return g_qxrt_memory_hook.malloc_hook(size != 0 ? size : 1); }
inline void* CpuCalloc(size_t count, size_t size) {
  return g_qxrt_memory_hook.calloc_hook(count != 0 ? count : 1, size);
}
inline void CpuFree(void* block) {
  if (block != nullptr) g_qxrt_memory_hook.free_hook(block);
}

inline QxmSlot* SlotAt(uint32_t index) { return index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[index].load() : nullptr; }

// ---- The checks of the bytes (qxm_checks.cpp) ----

/// The byte size of a model's dynamic region: before runtime 3.7.0 eight bytes per jit word of the
/// record, from then on its own size field.
uint32_t DynamicRegionSize(const uint8_t* record);
/// Whether the record carries the extension behind its fixed part.
bool HasExtension(const uint8_t* record);

/// The bounds of one packed model's bytes: every check that the walks of the load, the queries
/// and the verification rely on.
class ByteChecker {
 public:
  /// `bytes` is where file byte 0 is, or would be for a CPU copy of the records (whose region
  /// offsets are rebased to the file's positions). With `model_rules` the records are also held
  /// to the rules a loaded model must keep (the features' sizes agree, every accelerator segment
  /// has a function call); without them only the walks are made safe, as the verification and
  /// the file reader's range checks need.
  ByteChecker(uintptr_t bytes, uint64_t size, bool model_rules = false)
      : bytes_(bytes), size_(size), model_rules_(model_rules) {}

  /// The header, the model table and every record.
  bool Check() const;
  /// One record of `record_size` bytes. `copy`: the record is the loader's copy, whose feature
  /// handles are rewritten already (the queries check their indices themselves).
  bool CheckRecord(const uint8_t* record, uint32_t record_size, bool copy = false) const;

 private:
  bool InFile(const uint8_t* start, uint64_t length) const;

  uintptr_t bytes_;
  uint64_t size_;
  bool model_rules_;
};

// ---- Heaps and process-wide device blocks (load_blocks.cpp) ----

/// What the heap step changed in the heap table, so that a failed load can put it back.
struct HeapChange {
  int64_t created = -1;  ///< index of the heap made, or -1
  bool appended = false;
  std::vector<uint32_t> abandoned;
};

/// A heap of at least `needed` bytes; a larger need abandons the live heap.
int32_t ProvideHeap(uint32_t needed, HeapChange* change);
/// Undoes ProvideHeap after a failed load: the heap it made goes (nobody can reference it yet) and
/// the heaps it abandoned are live again.
void UndoHeap(const HeapChange& change);

/// Allocates a device block, fills it with `fill` (or the words) through its CPU view and copies it
/// to the device. 0, or the failing status with the block freed.
int32_t MakeDeviceBlock(uint64_t* out, uint32_t size, int fill, const uint64_t* words);
/// The test buffers of TEST_Q8E; failures leave a trace but never fail the load.
void MakeTestBuffers();
/// Frees the test buffers (an offload does).
void FreeTestBuffers();
/// The fixed program of `march` and the two 32 KiB buffers.
int32_t MakeFixedBlocks(uint32_t march);
/// The V31 warm-up test pattern.
int32_t MakeWarmBlock(uint32_t march);

// ---- Model stages (model_stages.cpp) ----

/// The stages and per-core latency of the `model_count` models of slot `slot_index`, into a new
/// array of the slot (under the table mutex; 13 for an empty slot, 57 when it has stages already).
int32_t ComputeStages(uint32_t slot_index, uint32_t model_count);
/// Frees the stage records of `count` models.
void FreeStages(ModelStageRecord* stages, uint32_t count);

}  // namespace qxdk::qxm_load
