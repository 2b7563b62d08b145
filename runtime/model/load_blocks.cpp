// The device memory the loads provide beyond each packed model's own: the shared heaps with their
// reference counts, and the process-wide blocks (the fixed program, the two 32 KiB buffers, the
// V31 warm-up pattern and the TEST_Q8E test streams).
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_load_steps.h"

namespace qxdk {
namespace {

// Creates device blocks shared by all loads and manages a table of heaps, each a pair of buffers
// with a reference count. The blocks live in g_blocks under a mutex and are made when first
// needed; the heaps live in g_qxrt_heap_records under a read-write lock. ProvideHeap reuses a
// large enough heap or makes a new one and marks the others abandoned, noting its changes so that
// UndoHeap can reverse them. Abandoned heaps are freed by qxrtInternalClearHeapById once nothing
// refers to them. A heap is known by its index, so records are emptied in place and never moved to
// another slot.
std::mutex g_blocks_mutex;  // the process-wide device blocks of the loads
// An address of 0 means that the block has not been made, which lets the functions below be called
// again without making it twice.
QxrtLoadBlocks g_blocks;

constexpr uint64_t kFixedWordsQ7[] = {0x0400000000000400,
                                      0x8000000000000000,
                                      0x2200000000000000,
                                      0x0400000000000408,
                                      0x8800000000000000,
                                      0x2080000000000000,
                                      0x0,
                                      0x2400000000000000};
constexpr uint64_t kFixedWordsQ7A[] = {0x0400000000000200,
                                       0x8000000000000000,
                                       0x2200000000000000,
                                       0x0400000000000204,
                                       0x8800000000000000,
                                       0x2080000000000000,
                                       0x0,
                                       0x2400000000000000};
constexpr uint64_t kFixedWordsV31[] = {0xf005,
                                       0x4000800000000015,
                                       0x1800000000000105,
                                       0x10001115,
                                       0x100000000125,
                                       0x8000002135,
                                       0x955,
                                       0x20800,
                                       0xf006,
                                       0x4000800000000056,
                                       0x1800000000000106,
                                       0x100030001116,
                                       0x100000000126,
                                       0x8000002136,
                                       0x1956,
                                       0x40800,
                                       0x0,
                                       0xf};
// The test instruction streams of TEST_Q8E: each N words long, no-operation words and the return
// word last.
constexpr uint32_t kTestStreamWords[6] = {602, 62, 8, 8, 8, 8};
constexpr uint64_t kTestNoOperationWord = 0x0;
constexpr uint64_t kTestReturnWord = 0xf;

// Only the exact texts "true" and "1" count; an unset variable, "TRUE" or "10" is off.
bool EnvIsOn(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

}  // namespace

namespace qxm_load {

// Allocates a block, maps it for the CPU and fills it. The words take precedence over the fill
// byte and must cover size bytes; with no words and a negative fill nothing is written to the
// view. The output slot is written only on success, so a caller that passes a field of g_blocks
// finds it still 0 after a failure and can try again.
int32_t MakeDeviceBlock(uint64_t* out, uint32_t size, int fill, const uint64_t* words) {
  uint64_t block = 0;
  int32_t status = qxrtInternalDeviceMalloc(&block, size, 0, 0);
  if (status != qxrtSuccess) return status;
  // A zero address counts as a failure even with a success status, because 0 stands for no block
  // in g_blocks.
  if (block == 0) return qxrtErrorMemoryAllocationFail;
  void* view = nullptr;
  status = qxrtInternalMapTnxMemoryToCpu(&view, size, 0, 2, block);
  if (status != qxrtSuccess || view == nullptr) {
    qxrtInternalDeviceFree(block);
    return status != qxrtSuccess ? status : qxrtErrorMemoryOverflow;
  }
  if (words != nullptr) {
    std::memcpy(view, words, size);
  } else if (fill >= 0) {
    std::memset(view, fill, size);
  }
  status = qxrtInternalCopyToDevice(block, view, size);
  if (status != qxrtSuccess) {
    qxrtInternalDeviceFree(block);
    return status;
  }
  *out = block;
  return qxrtSuccess;
}

// Failures are reported but not returned. Buffers made before the failure stay, and a later call
// makes only the missing ones.
void MakeTestBuffers() {
  const char* variable = getenv("TEST_Q8E");
  // Only the first character counts, so "1" and "10" both switch the streams on.
  const bool on = variable != nullptr && variable[0] == '1';
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  // The setting follows the variable at every call. Switching it off sets 0 here but keeps
  // existing buffers until FreeTestBuffers runs.
  g_blocks.test_setting = on ? 600000000u : 0u;
  if (!on) return;
  for (int i = 0; i < 6; ++i) {
    if (g_blocks.test_buffers[i] != 0) continue;
    std::vector<uint64_t> words(kTestStreamWords[i], kTestNoOperationWord);
    words.back() = kTestReturnWord;
    uint64_t block = 0;
    // The size is in bytes: the first stream has 602 words and takes 4816 bytes.
    const int32_t status = MakeDeviceBlock(&block, 8 * kTestStreamWords[i], -1, words.data());
    if (status != qxrtSuccess) {
      QXRT_REPORT_ERROR_TRACE(status);
      return;
    }
    g_blocks.test_buffers[i] = block;
  }
}

void FreeTestBuffers() {
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  for (uint64_t& buffer : g_blocks.test_buffers) {
    qxrtInternalDeviceFree(buffer);
    // The zero makes MakeTestBuffers create the buffer again when it is next called.
    buffer = 0;
  }
}

// Each of the three blocks is made only if it is absent, so a call after a failure continues with
// what is missing. The march matters only while there is no fixed program: later calls keep the
// first one, whatever march they pass.
int32_t MakeFixedBlocks(uint32_t march) {
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  if (g_blocks.fixed_program == 0) {
    const uint64_t* words = nullptr;
    uint32_t bytes = 0;
    if (march == QXRT_MARCH_Q7) {
      words = kFixedWordsQ7;
      bytes = sizeof kFixedWordsQ7;
    } else if (march == QXRT_MARCH_Q7A) {
      words = kFixedWordsQ7A;
      bytes = sizeof kFixedWordsQ7A;
    } else if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S) {
      words = kFixedWordsV31;
      bytes = sizeof kFixedWordsV31;
    } else {
      QXRT_REPORT_ERROR(qxrtErrorFunctionNotImplemented);
      return qxrtErrorFunctionNotImplemented;
    }
    const int32_t status = MakeDeviceBlock(&g_blocks.fixed_program, bytes, -1, words);
    if (status != qxrtSuccess) return status;
    // The size is recorded only after the block exists, so the two fields agree.
    g_blocks.fixed_program_bytes = bytes;
  }
  if (g_blocks.uninitialised_buffer == 0) {
    const int32_t status = qxrtInternalDeviceMalloc(&g_blocks.uninitialised_buffer, 0x8000, 0, 0);
    if (status != qxrtSuccess) return status;
  }
  if (g_blocks.ff_buffer == 0) {
    const int32_t status = MakeDeviceBlock(&g_blocks.ff_buffer, 0x8000, 0xFF, nullptr);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

// Returns success without a block for any march but V31 and while the feature is switched off. The
// variables are read only until the block exists; later changes to them have no effect.
int32_t MakeWarmBlock(uint32_t march) {
  if (march != QXRT_MARCH_V31) return qxrtSuccess;
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  if (g_blocks.warm_block != 0 || !EnvIsOn("QXRT_V31_WARM_KEEP_EN")) return qxrtSuccess;
  const uint32_t tile = EnvIsOn("QXRT_V31_WARM_PP_TILE_EN") ? 1 : 0;
  // The tile choice is bit 32 of the first word, the one difference between the two constants.
  uint64_t words[4] = {tile ? 0x300000189ull : 0x200000189ull, 0, 0, 0xF};
  uint32_t stage_cycles = 0;
  uint32_t add_cycles = 0;
  if (const char* value = getenv("QXRT_V31_WARM_STAGE_CYCLES")) {
    stage_cycles = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    // The shift is done in 32 bits, so only the low 8 bits of the number survive, in bits 24-31. A
    // setting of 258 gives 0x02000000; a 64-bit shift would carry into bit 32, the tile choice.
    words[0] |= static_cast<uint32_t>(stage_cycles << 24);
  }
  if (const char* value = getenv("QXRT_V31_WARM_ADD_CYCLES")) {
    add_cycles = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    // The mask keeps the low 8 bits of the number, in bits 16-23; 5 becomes 0x50000.
    words[0] |= (uint64_t{add_cycles} << 16) & 0xFF0000;
  }
  LOAD_LOG(1, "qxrtInternalLockedInitV31GenConvTestPatternsInsts",
           "Generating V31 Conv Test Pattern insts, with warm_pp_tile_en=%u, warm_stage_cycles=%u,warm_add_cycles=%u\n",
           tile, stage_cycles, add_cycles);
  const int32_t status = MakeDeviceBlock(&g_blocks.warm_block, sizeof words, -1, words);
  if (status != qxrtSuccess) return status;
  g_blocks.warm_word_count = 4;
  return qxrtSuccess;
}

// Makes sure that a heap of at least the needed size exists. With one heap of 4096 bytes, a need
// of 8192 creates a second and marks the first abandoned; a later need of 2048 is met by the
// second. The write lock is held from search to insertion, so two loads cannot both miss and
// create a heap.
int32_t ProvideHeap(uint32_t needed, HeapChange* change) {
  if (needed == 0) return qxrtSuccess;
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  QxrtGrowableArray& table = g_qxrt_heap_records.records;
  auto* heaps = static_cast<HeapRecord*>(table.data);
  for (uint32_t i = 0; i < table.count; ++i) {
    if (heaps[i].size >= needed && !heaps[i].abandoned) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      return qxrtSuccess;
    }
  }
  uint32_t index = table.count;
  for (uint32_t i = 0; i < table.count; ++i) {
    // A size of 0 marks an emptied record; using it again keeps the table from growing with each
    // replaced heap.
    if (heaps[i].size == 0) {
      index = i;
      break;
    }
  }
  if (index == table.count) {
    const HeapRecord empty{};
    if (qxrtInternalArrayAppend(&table, &empty) != qxrtSuccess) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
    // The append may have moved the storage, so the earlier pointer can no longer be used.
    heaps = static_cast<HeapRecord*>(table.data);
  }
  const int32_t flag = g_qxrt_heap_cacheable ? 1 : 0;
  uint64_t core0 = 0;
  uint64_t core1 = 0;
  int32_t status = qxrtInternalDeviceMalloc(&core0, needed, flag, 0);
  if (status == qxrtSuccess) {
    status = qxrtInternalDeviceMalloc(&core1, needed, flag, 0);
    // A heap needs both buffers, so the first is given back when the second cannot be had.
    if (status != qxrtSuccess) qxrtInternalDeviceFree(core0);
  }
  if (status != qxrtSuccess) {
    // A new entry that got no buffers goes again, so the table is as before.
    if (index == table.count - 1 && heaps[index].size == 0) --table.count;
    pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
    return status;
  }
  LOAD_LOG(1, "qxrtInternalMallocHeap", "alloc heap size %u, addr =  %#lx/%#lx.\n", needed,
           static_cast<unsigned long>(core0), static_cast<unsigned long>(core1));
  // The heap starts with no references and not abandoned.
  heaps[index] = HeapRecord{core0, core1, needed, 0, 0};
  change->created = index;
  change->appended = index == table.count - 1;
  for (uint32_t i = 0; i < table.count; ++i) {
    if (i != index && heaps[i].size != 0 && !heaps[i].abandoned) {
      heaps[i].abandoned = 1;
      // Only heaps marked by this call are noted. Those abandoned earlier must stay so when
      // UndoHeap reverses the change.
      change->abandoned.push_back(i);
      LOAD_LOG(1, "qxrtInternalCreateHeap", "set heap %#lx/%#lx to abandon in future.\n",
               static_cast<unsigned long>(heaps[i].core0), static_cast<unsigned long>(heaps[i].core1));
    }
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return qxrtSuccess;
}

// Abandoned heaps are freed only after a successful load, so nothing here is freed but the heap
// the failed load made.
void UndoHeap(const HeapChange& change) {
  // A negative index means that the load made no heap, so there is nothing to reverse.
  if (change.created < 0) return;
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  QxrtGrowableArray& table = g_qxrt_heap_records.records;
  auto* heaps = static_cast<HeapRecord*>(table.data);
  HeapRecord& made = heaps[change.created];
  // If something has taken a reference to the new heap in the meantime, it stays, and the older
  // ones remain abandoned.
  if (made.ref_count == 0) {
    qxrtInternalDeviceFree(made.core0);
    qxrtInternalDeviceFree(made.core1);
    made = HeapRecord{};
    // The table shrinks only if the record is still the last one; otherwise the indices of heaps
    // added after it would fall outside the count.
    if (change.appended && static_cast<uint32_t>(change.created) == table.count - 1) --table.count;
    for (uint32_t i : change.abandoned) {
      // The lock was free since the heap was made, so an old heap may have been freed by now; its
      // emptied record is left alone.
      if (i < table.count && heaps[i].size != 0) heaps[i].abandoned = 0;
    }
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
}

}  // namespace qxm_load

// The copy is taken under the lock, so its fields belong together. The addresses in it are no
// longer valid after qxrtInternalFreeLoadBlocks.
QxrtLoadBlocks qxrtInternalGetLoadBlocks() {
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  return g_blocks;
}

// Counts table slots, including emptied records, so it is a bound for indices and not the number
// of usable heaps.
uint32_t HeapCount() {
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  const uint32_t count = g_qxrt_heap_records.records.count;
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return count;
}

bool GetHeap(uint32_t index, HeapRecord* out) {
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  const bool found = index < g_qxrt_heap_records.records.count;
  // The record is copied while the lock is held, because the table may be moved or changed
  // afterwards. An emptied slot is also found, with size 0.
  if (found) *out = static_cast<const HeapRecord*>(g_qxrt_heap_records.records.data)[index];
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return found;
}

// Frees the process-wide blocks and every heap without references. The two locks are taken one
// after the other, never together.
void qxrtInternalFreeLoadBlocks() {
  {
    std::lock_guard<std::mutex> lock(g_blocks_mutex);
    for (uint64_t block :
         {g_blocks.fixed_program, g_blocks.uninitialised_buffer, g_blocks.ff_buffer, g_blocks.warm_block}) {
      qxrtInternalDeviceFree(block);
    }
    for (uint64_t block : g_blocks.test_buffers) qxrtInternalDeviceFree(block);
    // The reset sets all addresses to 0, so the next load makes the blocks anew.
    g_blocks = QxrtLoadBlocks{};
  }
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  auto* heaps = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_qxrt_heap_records.records.count; ++i) {
    if (heaps[i].ref_count != 0) {
      // The table is cut after the last referenced heap, which keeps that heap's index valid. With
      // counts 0, 2, 0 the table keeps two slots: the first emptied, the second untouched.
      kept = i + 1;
      continue;
    }
    qxrtInternalDeviceFree(heaps[i].core0);
    qxrtInternalDeviceFree(heaps[i].core1);
    heaps[i] = HeapRecord{};
  }
  g_qxrt_heap_records.records.count = kept;
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
}

}  // namespace qxdk

using namespace qxdk;

// A read lock is enough, since it keeps the table in place and the count itself changes
// atomically; several callers can release references at once.
extern "C" int32_t qxrtInternalReduceHeapRefCnt(uint32_t index) {
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  if (index >= g_qxrt_heap_records.records.count) {
    pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  auto& count = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data)[index].ref_count;
  std::atomic_ref<uint32_t> ref(count);
  uint32_t old = ref.load();
  do {
    // The test is repeated on every try because a failed exchange reloads old. With a plain
    // subtraction, two callers meeting a count of 1 could wrap it to 0xFFFFFFFF.
    if (old == 0) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorIllegalHeapRegion);
      return qxrtErrorIllegalHeapRegion;
    }
  } while (!ref.compare_exchange_weak(old, old - 1));
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  LOAD_LOG(4, "qxrtInternalReduceHeapRefCnt", "reduce heap ref cnt for heap index %u (=%u)\n", index, old - 1);
  return qxrtSuccess;
}

// Takes no index: it goes through the whole table and frees the heaps that are abandoned and have
// no references left.
extern "C" int32_t qxrtInternalClearHeapById() {
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  auto* heaps = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data);
  for (uint32_t i = 0; i < g_qxrt_heap_records.records.count; ++i) {
    if (heaps[i].ref_count != 0 || !heaps[i].abandoned) continue;
    LOAD_LOG(1, "qxrtInternalClearHeapById", "abandon heap %#lx/%#lx.\n", static_cast<unsigned long>(heaps[i].core0),
             static_cast<unsigned long>(heaps[i].core1));
    // A record without both buffers ends the walk with an error; heaps freed before it stay freed.
    if (heaps[i].core0 == 0 || heaps[i].core1 == 0) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
      return qxrtErrorMemoryOverflow;
    }
    qxrtInternalDeviceFree(heaps[i].core0);
    qxrtInternalDeviceFree(heaps[i].core1);
    // Emptying the record sets its size to 0, so ProvideHeap can use the slot again, and also
    // clears the abandoned mark.
    heaps[i] = HeapRecord{};
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return qxrtSuccess;
}
