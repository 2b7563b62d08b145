// Loading a packed model into a slot, step by step: the arguments, the march, the checks of its
// bytes, the version, the slot, the device copy, the CPU copy of its header and records with
// rebased offsets and rewritten feature handles, the dynamic function-call data, the heap, the
// per-slot and process-wide device blocks and the model stages; and its reference count and
// offload. The checks are in qxm_checks.cpp, the heaps and process-wide blocks in
// load_blocks.cpp, the stages in model_stages.cpp.
#include "runtime/model/qxm_load.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load_steps.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {
namespace {

using namespace qxm_load;

void Wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

struct MagicEntry {
  const char* magic;
  uint32_t march;
};
constexpr MagicEntry kMagics[] = {
    {kQxmMagicQ7, QXRT_MARCH_Q7},   {kQxmMagicV31, QXRT_MARCH_V31}, {kQxmMagicV3E, QXRT_MARCH_V3E},
    {kQxmMagicV3S, QXRT_MARCH_V3S}, {kQxmMagicQ7A, QXRT_MARCH_Q7A},
};

bool IsFirstGeneration(uint32_t march) { return march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A; }

// Makes every registered region of a slot writable again; the first failure is returned.
int32_t UnprotectRegions(QxmSlot* slot) {
  if (!g_qxrt_memory_protect) return qxrtSuccess;
  const auto* records = static_cast<const QxmMemoryRecord*>(slot->memory_records.data);
  for (uint32_t i = 0; i < slot->memory_records.count; ++i) {
    if (records[i].address == 0) continue;
    const int32_t status = CpuMemoryProtect(reinterpret_cast<void*>(static_cast<uintptr_t>(records[i].address)),
                                            records[i].size, PROT_READ | PROT_WRITE);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

// What one load has taken, freed exactly once when it fails.
struct LoadState {
  uint32_t* pairs = nullptr;  // (offset, size) per model
  int32_t slot_index = -1;
  QxmSlot* slot = nullptr;
  uint64_t device_copy = 0;  // allocated in step 9
  uint64_t staging = 0;
  uint8_t* desc = nullptr;
  DynamicFuncallEntry* dyn_table = nullptr;
  uint8_t* dyn_insts = nullptr;
  uint8_t* dyn_words = nullptr;
  uint32_t model_count = 0;
  HeapChange heap;

  int32_t Fail(int32_t status) {
    UndoHeap(heap);
    CpuFree(pairs);
    pairs = nullptr;
    if (staging != 0) qxrtInternalCachedFree(staging);
    if (slot != nullptr) {
      UnprotectRegions(slot);
      pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
      g_qxrt_qxm_slots[slot_index].store(nullptr);
      pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
      qxrtInternalArrayRelease(&slot->memory_records);
      qxrtInternalDeviceFree(slot->zero_block);
      qxrtInternalDeviceFree(slot->fill_block);
      FreeStages(slot->model_stages, model_count);
      CpuFree(slot);
    }
    if (device_copy != 0) qxrtInternalDeviceFree(device_copy);
    CpuFree(desc);
    CpuFree(dyn_table);
    CpuFree(dyn_insts);
    CpuFree(dyn_words);
    return status;
  }
};

int32_t ClaimSlot(LoadState* state) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  uint32_t index = 0;
  while (index < kQxrtQxmSlotCount && g_qxrt_qxm_slots[index].load() != nullptr) ++index;
  if (index == kQxrtQxmSlotCount) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    LOAD_ERROR("qxrtInternalGetIdleQXMIndex", "Qxm slot is full. Offload some QXMs before loading more\n");
    QXRT_REPORT_ERROR(qxrtErrorQXMSlotIsFull);
    return qxrtErrorQXMSlotIsFull;
  }
  auto* slot = static_cast<QxmSlot*>(CpuCalloc(1, sizeof(QxmSlot)));
  if (slot == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  slot->memory_records.element_size = sizeof(QxmMemoryRecord);
  g_qxrt_qxm_slots[index].store(slot, std::memory_order_seq_cst);
  if (index > g_qxrt_qxm_slot_high) g_qxrt_qxm_slot_high = index;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  state->slot = slot;
  state->slot_index = static_cast<int32_t>(index);
  return qxrtSuccess;
}

int32_t Register(uint32_t slot, uint64_t address, uint32_t kind, uint32_t size) {
  const QxmMemoryRecord record{address, kind, size, 0};
  return qxrtInternalAddQxmProtectedRegion(slot, &record);
}

// Steps 12 and 13: the dynamic function calls of every model into two shared buffers.
int32_t ExtractDynamicCalls(LoadState* state, const uint8_t* header) {
  const uint8_t* table = header + Rd32(header + offsetof(QxmHeader, table_offset));
  uint32_t count = 0;
  uint64_t inst_bytes = 0;
  uint64_t word_bytes = 0;
  auto for_each_dynamic = [&](auto&& visit) {
    for (uint32_t m = 0; m < state->model_count; ++m) {
      const uint8_t* record = header + static_cast<uint32_t>(Rd64(table + 8 * m));
      const uint8_t* segments = record + RdI32(record + offsetof(ModelRecord, segments_offset));
      for (uint32_t s = 0; s < Rd32(record + offsetof(ModelRecord, segment_count)); ++s) {
        const uint8_t* segment = segments + s * sizeof(SegmentInfo);
        const uint8_t* calls = segment + RdI32(segment + offsetof(SegmentInfo, funccalls_offset));
        for (uint32_t c = 0; c < Rd32(segment + offsetof(SegmentInfo, funccall_count)); ++c) {
          const uint8_t* call = calls + c * sizeof(FunccallInfo);
          if (call[offsetof(FunccallInfo, is_dynamic)] != 0) visit(m, s, c, call);
        }
      }
    }
  };
  // A dynamic call's instructions and its jit words (eight bytes per counted instruction).
  const auto insts_of = [](const uint8_t* call) { return call + RdI32(call + offsetof(FunccallInfo, inst_offset)); };
  const auto inst_bytes_of = [](const uint8_t* call) { return Rd32(call + offsetof(FunccallInfo, inst_bytes)); };
  const auto words_of = [](const uint8_t* call) {
    return call + RdI32(call + offsetof(FunccallInfo, jit_words_offset));
  };
  const auto word_bytes_of = [](const uint8_t* call) {
    return uint64_t{8} * Rd32(call + offsetof(FunccallInfo, inst_count));
  };
  for_each_dynamic([&](uint32_t, uint32_t, uint32_t, const uint8_t* call) {
    ++count;
    inst_bytes += inst_bytes_of(call);
    word_bytes += word_bytes_of(call);
  });
  if (count == 0) return qxrtSuccess;
  if (inst_bytes == 0 || word_bytes == 0 || inst_bytes > 0xffffffffu || word_bytes > 0xffffffffu) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  state->dyn_table = static_cast<DynamicFuncallEntry*>(CpuAlloc(count * sizeof(DynamicFuncallEntry)));
  state->dyn_insts = static_cast<uint8_t*>(CpuAlloc(inst_bytes));
  state->dyn_words = static_cast<uint8_t*>(CpuAlloc(word_bytes));
  if (state->dyn_table == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  if (state->dyn_insts == nullptr || state->dyn_words == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrExtractCCSMalloc",
           "dynamic fc num = %u, local dynamic fc: %p, static inst: %p\n", count, static_cast<void*>(state->dyn_table),
           static_cast<void*>(state->dyn_insts));
  uint8_t* inst_cursor = state->dyn_insts;
  uint8_t* word_cursor = state->dyn_words;
  uint32_t next = 0;
  for_each_dynamic([&](uint32_t m, uint32_t s, uint32_t c, const uint8_t* call) {
    LOAD_LOG(2, "qxrtInternalCollectOneSegmentDynamicFcInfo",
             "Loading jit auxiliary data for model %u, seg %u, fc %u\n", m, s, c);
    LOAD_LOG(2, "qxrtInternalCollectOneSegmentDynamicFcInfo", "qxm dynamic inst addr: %p, byte size = %u\n",
             static_cast<const void*>(insts_of(call)), inst_bytes_of(call));
    std::memcpy(inst_cursor, insts_of(call), inst_bytes_of(call));
    std::memcpy(word_cursor, words_of(call), word_bytes_of(call));
    state->dyn_table[next++] = DynamicFuncallEntry{m, s, c, inst_cursor, word_cursor};
    inst_cursor += inst_bytes_of(call);
    word_cursor += word_bytes_of(call);
  });
  const int32_t status =
      Register(static_cast<uint32_t>(state->slot_index), reinterpret_cast<uintptr_t>(state->dyn_table), 0,
               static_cast<uint32_t>(count * sizeof(DynamicFuncallEntry)));
  if (status != qxrtSuccess) return status;
  state->slot->dyn_fc_table = state->dyn_table;
  state->slot->dyn_fc_count = count;
  return qxrtSuccess;
}

// Adds `delta` to the offset fields at `fields` of the entry at `entry` (32-bit wrap-around: an
// offset may become negative).
template <size_t N>
void Rebase(uint8_t* entry, const size_t (&fields)[N], uint32_t delta) {
  for (size_t at : fields) Wr32(entry + at, Rd32(entry + at) + delta);
}

// Step 14: one record copied into the CPU copy and rebased by D = O - P: the offsets that lead out
// of the record into the file's regions, and the feature handles made of slot, model and feature.
void RelocateRecord(uint8_t* copy, uint32_t delta, uint32_t slot, uint32_t model) {
  static constexpr size_t kRecordRegions[] = {offsetof(ModelRecord, inst_offset), offsetof(ModelRecord, param_offset),
                                              offsetof(ModelRecord, debug_offset),
                                              offsetof(ModelRecord, dynamic_offset)};
  static constexpr size_t kCallRegions[] = {offsetof(FunccallInfo, inst_offset), offsetof(FunccallInfo, debug_offset),
                                            offsetof(FunccallInfo, jit_words_offset)};
  static constexpr size_t kSegmentRegions[] = {offsetof(SegmentInfo, inst_offset), offsetof(SegmentInfo, debug_offset),
                                               offsetof(SegmentInfo, dynamic_data_offset)};
  Rebase(copy, kRecordRegions, delta);
  uint8_t* calls = copy + RdI32(copy + offsetof(ModelRecord, funccalls_offset));
  for (uint32_t c = 0; c < Rd32(copy + offsetof(ModelRecord, funccall_count)); ++c) {
    Rebase(calls + c * sizeof(FunccallInfo), kCallRegions, delta);
  }
  uint8_t* segments = copy + RdI32(copy + offsetof(ModelRecord, segments_offset));
  for (uint32_t s = 0; s < Rd32(copy + offsetof(ModelRecord, segment_count)); ++s) {
    Rebase(segments + s * sizeof(SegmentInfo), kSegmentRegions, delta);
  }
  const uint8_t* infos = copy + RdI32(copy + offsetof(ModelRecord, feature_info_offset));
  uint8_t* handles = copy + RdI32(copy + offsetof(ModelRecord, feature_handles_offset));
  for (uint32_t i = 0; i < Rd32(copy + offsetof(ModelRecord, feature_count)); ++i) {
    const int32_t index = static_cast<int32_t>(Rd64(handles + 8 * i));
    const uint32_t feature = Rd32(infos + index * sizeof(FeatureInfo) + offsetof(FeatureInfo, feature_id)) & 0x3fffff;
    Wr64(handles + 8 * i, (uint64_t{1} << 63) | (uint64_t{slot} << 48) | (uint64_t{model} << 22) | feature);
  }
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;
using namespace qxdk::qxm_load;

extern "C" int32_t qxrtInternalGetMarchFromMagic(uint32_t* march, const void* address) {
  if (march == nullptr || address == nullptr) return qxrtErrorMemoryOverflow;
  const auto* bytes = static_cast<const uint8_t*>(address);
  for (const MagicEntry& entry : kMagics) {
    if (Rd64(bytes) == Rd64(reinterpret_cast<const uint8_t*>(entry.magic)) &&
        Rd64(bytes + 8) == Rd64(reinterpret_cast<const uint8_t*>(entry.magic) + 8)) {
      *march = entry.march;
      return qxrtSuccess;
    }
  }
  return qxrtErrorIllegalQXM;
}

extern "C" int32_t qxrtIsCompatibleVersion(qxrt_version_t model, qxrt_version_t runtime) {
  if (model.major != runtime.major) return qxrtErrorIncompatibleVersion;
  if (model.compiler_major != runtime.compiler_major) return qxrtErrorIncompatibleVersion;
  if (model.compiler_major > 1) return qxrtSuccess;
  if (runtime.major <= 2 || (runtime.major == 3 && (model.minor <= 3 || runtime.minor <= 3))) {
    return model.minor == runtime.minor ? qxrtSuccess : qxrtErrorIncompatibleVersion;
  }
  return qxrtSuccess;
}

extern "C" int32_t qxrtLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size) {
  return qxrtInternalLoadQXMFromAddr(handle, address, size, 0, 0, 0);
}

extern "C" int32_t qxrtInternalLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size,
                                               int32_t from_file, uint64_t preset_inst_base,
                                               uint64_t preset_param_base) {
  static constexpr const char* kRecognize = "qxrtInternalLoadQXMFromAddrRecognizeMarch";
  // 1. Arguments.
  if (handle == nullptr || address == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (size <= kQxmMagicSize) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  if ((preset_inst_base == 0) != (preset_param_base == 0)) {
    LOAD_ERROR(kRecognize,
               "qxm base addr for inst is pre-set as %#lX, but base addr for param is %#lX. They must be both pre-set "
               "all unset\n",
               static_cast<unsigned long>(preset_inst_base), static_cast<unsigned long>(preset_param_base));
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // 2. March.
  *handle = 0;
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, bytes) != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // 3. Size, then every count, table, record and region against the bytes there are.
  const uint8_t* header = bytes + kQxmMagicSize;
  if (size < kQxmMagicSize + offsetof(QxmHeader, tag) ||
      Rd32(header + offsetof(QxmHeader, byte_size_after_magic)) != size - kQxmMagicSize) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  if (size > 0xffffffffull) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  int32_t status = CheckPackedModelBytes(bytes, size, true);
  if (status != qxrtSuccess) return status;
  // 4. Version.
  qxrt_version_t own{};
  status = qxrtGetVersion(&own);
  if (status != qxrtSuccess) return status;
  qxrt_version_t stored;
  std::memcpy(&stored, header + offsetof(QxmHeader, version), sizeof stored);
  const qxrt_version_t file_version = qxrtInternalVersionRecord(stored);
  if (qxrtIsCompatibleVersion(file_version, own) != qxrtSuccess) {
    LOAD_ERROR("qxrtInternalLoadQXMFromAddrCheckBinaryIntegrity",
               "Trying to load qxm with runtime version: %s. It's not compatible with linked qxrt library %s.\n",
               file_version.text, own.text);
    QXRT_REPORT_ERROR(qxrtErrorIncompatibleVersion);
    return qxrtErrorIncompatibleVersion;
  }
  // 5. Model list.
  LoadState state;
  const uint32_t header_size = Rd32(header + offsetof(QxmHeader, table_offset));
  state.model_count = Rd32(header + offsetof(QxmHeader, model_count));
  const uint8_t* table = header + header_size;
  state.pairs = static_cast<uint32_t*>(CpuAlloc(uint64_t{state.model_count} * 8));
  if (state.pairs == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return state.Fail(qxrtErrorMemoryAllocationFail);
  }
  uint64_t record_bytes = 0;
  for (uint32_t i = 0; i < state.model_count; ++i) {
    state.pairs[2 * i] = static_cast<uint32_t>(Rd64(table + 8 * i));
    state.pairs[2 * i + 1] = Rd32(header + state.pairs[2 * i] + offsetof(ModelRecord, record_size));
    record_bytes += state.pairs[2 * i + 1];
  }
  // 6. Configuration.
  const qxrt_global_config_t& config = g_qxrt_global_config;
  if (config.device_alloc == nullptr || config.cached_alloc == nullptr || config.device_free == nullptr ||
      config.cached_free == nullptr || config.memcpy_hook == nullptr) {
    qxrt_global_config_t defaults{};
    defaults.march = kQxrtMarchUnknown;
    defaults.use_memory_pool = 1;
    defaults.pool_age_limit = 64;
    qxrtSetGlobalConfig(&defaults);
    LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrStart", "global config unset or invalid. use default configuration.\n");
  }
  // 7. Current march.
  status = qxrtInternalSetMarchMayCheck(march, 1);
  if (status != qxrtSuccess) return state.Fail(status);
  // 8. Slot.
  status = ClaimSlot(&state);
  if (status != qxrtSuccess) return state.Fail(status);
  const auto slot_index = static_cast<uint32_t>(state.slot_index);
  // 9. Device address.
  uint64_t tnx_base = 0;
  uint64_t param_base = 0;
  const bool preset = preset_inst_base != 0;
  if (preset) {
    tnx_base = preset_inst_base;
    param_base = preset_param_base;
  } else if (from_file) {
    tnx_base = param_base = reinterpret_cast<uintptr_t>(address);
  } else {
    status = qxrtInternalDeviceMalloc(&state.device_copy, static_cast<uint32_t>(size),
                                      IsFirstGeneration(march) ? 0x10000 : 0x30000, 0);
    if (status != qxrtSuccess) return state.Fail(status);
    tnx_base = param_base = state.device_copy;
  }
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->tnx_base = tnx_base;
  state.slot->param_base = param_base;
  state.slot->preset = preset ? 1 : 0;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  LOAD_LOG(1, "qxrtInternalGetTNXAddrForLoadQXMFromAddr", "qxm tnx address: %#lX\n",
           static_cast<unsigned long>(tnx_base));
  // 10. Device copy.
  if (!preset && from_file) {
    status = Register(slot_index, tnx_base, 2, static_cast<uint32_t>(size));
    if (status != qxrtSuccess) return state.Fail(status);
  } else if (!preset) {
    constexpr uint32_t kStaging = 0x100000;
    status = qxrt_tnx_cpumem_alloc_wrapper(&state.staging, kStaging, 0, 0);
    if (status != qxrtSuccess) return state.Fail(status);
    if (state.staging == 0) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
      return state.Fail(qxrtErrorMemoryOverflow);
    }
    auto* staging = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(state.staging));
    const auto total = static_cast<uint32_t>(size);
    for (uint32_t done = 0; done < total;) {
      const uint32_t piece = std::min<uint32_t>(kStaging, total - done);
      std::memcpy(staging, bytes + done, piece);
      if (qxrtInternalCopyToDevice(state.device_copy + done, staging, piece) != qxrtSuccess) {
        QXRT_REPORT_ERROR(qxrtErrorTNXCPUMemcpyFail);
        return state.Fail(qxrtErrorTNXCPUMemcpyFail);
      }
      done += piece;
    }
    qxrtInternalCachedFree(state.staging);
    state.staging = 0;
    status = Register(slot_index, state.device_copy, 1, total);
    if (status != qxrtSuccess) return state.Fail(status);
  }
  // 11. CPU copy of the header and the tables.
  std::sort(reinterpret_cast<uint64_t*>(state.pairs), reinterpret_cast<uint64_t*>(state.pairs) + state.model_count,
            [](uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
  const uint64_t desc_size = header_size + uint64_t{16} * state.model_count + record_bytes;
  state.desc = static_cast<uint8_t*>(CpuAlloc(desc_size));
  if (state.desc == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return state.Fail(qxrtErrorMemoryAllocationFail);
  }
  std::memcpy(state.desc, header, header_size + uint64_t{16} * state.model_count);
  // 12-13. Dynamic function calls.
  status = ExtractDynamicCalls(&state, header);
  if (status != qxrtSuccess) return state.Fail(status);
  // 14. Relocation.
  uint32_t position = header_size + 16 * state.model_count;
  uint32_t heap_size = 0;
  uint8_t* offset_table = state.desc + header_size;
  uint8_t* name_table = offset_table + 8 * state.model_count;
  for (uint32_t k = 0; k < state.model_count; ++k) {
    const uint32_t offset = state.pairs[2 * k];
    const uint32_t record_size = state.pairs[2 * k + 1];
    uint8_t* copy = state.desc + position;
    std::memcpy(copy, header + offset, record_size);
    RelocateRecord(copy, offset - position, slot_index, k);
    const int32_t name_offset = RdI32(copy + offsetof(ModelRecord, name_offset));
    LOAD_LOG(2, "qxrtInternalLoadQXMFromAddrRelocateCCS", "model info [%u] addr = %p\n", k, static_cast<void*>(copy));
    LOAD_LOG(2, "qxrtInternalLoadQXMFromAddrRelocateCCS", "name_offset = %#x, base = %p\n",
             static_cast<uint32_t>(name_offset), static_cast<void*>(copy));
    Wr64(offset_table + 8 * k, reinterpret_cast<uintptr_t>(copy));
    Wr64(name_table + 8 * k, reinterpret_cast<uintptr_t>(copy + name_offset));
    position += record_size;
    heap_size = std::max(heap_size, Rd32(copy + offsetof(ModelRecord, heap_region_size)));
  }
  // Zones of a record may overlap, so the rebasing may have changed what was checked: the copies
  // are checked again as the queries and run instances will read them.
  const ByteChecker copy_checker(reinterpret_cast<uintptr_t>(state.desc) - kQxmMagicSize, size, true);
  for (uint32_t k = 0; k < state.model_count; ++k) {
    const auto* copy = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Rd64(offset_table + 8 * k)));
    if (!copy_checker.CheckRecord(copy, state.pairs[2 * k + 1], true)) {
      QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
      return state.Fail(qxrtErrorIllegalQXM);
    }
  }
  CpuFree(state.pairs);
  state.pairs = nullptr;
  // 15. Handle and the slot's copy.
  *handle = MakeQxmHandle(slot_index);
  LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrRelocateCCS", "p_desc = [%p, %p), size = %u\n",
           static_cast<void*>(state.desc), static_cast<void*>(state.desc + desc_size),
           static_cast<uint32_t>(desc_size));
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->desc = state.desc;
  state.slot->desc_size = static_cast<uint32_t>(desc_size);
  state.slot->tnx_delta = static_cast<int64_t>(tnx_base - reinterpret_cast<uintptr_t>(state.desc) + 16);
  state.slot->param_delta = static_cast<int64_t>(param_base - reinterpret_cast<uintptr_t>(state.desc) + 16);
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  // 16. Heap; the heaps it abandons are freed (step 17) once the load has succeeded, so that a
  // failed load can leave the heap table as it was.
  status = ProvideHeap(heap_size, &state.heap);
  if (status != qxrtSuccess) return state.Fail(status);
  // 18. Test buffers.
  MakeTestBuffers();
  // 19. Context-switch programs.
  int32_t remembered = qxrtSuccess;
  if (IsFirstGeneration(march)) remembered = qxrtInternalInitContextSwitchInsts(march);
  // 20. Per-slot blocks.
  const uint32_t current = qxrtInternalGetCurrentMarch();
  if (current == kQxrtMarchUnknown) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return state.Fail(qxrtErrorForDeveloper);
  }
  const bool first = IsFirstGeneration(current);
  uint64_t zero_block = 0;
  uint64_t fill_block = 0;
  status = MakeDeviceBlock(&zero_block, first ? 1024 : 64, 0, nullptr);
  if (status == qxrtSuccess) {
    status = MakeDeviceBlock(&fill_block, first ? 512 : 32, 0x80, nullptr);
    if (status != qxrtSuccess) qxrtInternalDeviceFree(zero_block);
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return state.Fail(status == qxrtErrorTNXCPUMemcpyFail ? status : qxrtErrorMemoryAllocationFail);
  }
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->zero_block = zero_block;
  state.slot->fill_block = fill_block;
  state.slot->block_word_a = first ? 32 : 2;
  state.slot->block_word_b = 32;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  if (remembered != qxrtSuccess) return state.Fail(remembered);
  // 21-22. Process-wide blocks.
  status = MakeFixedBlocks(current);
  if (status != qxrtSuccess) return state.Fail(status);
  status = MakeWarmBlock(current);
  if (status != qxrtSuccess) return state.Fail(status);
  // 23. The CPU copy becomes read-only.
  status = Register(slot_index, reinterpret_cast<uintptr_t>(state.desc), 0, static_cast<uint32_t>(desc_size));
  if (status != qxrtSuccess) return state.Fail(status);
  // 24. Stages.
  status = ComputeStages(slot_index, state.model_count);
  if (status != qxrtSuccess) return state.Fail(status);
  // 17. Abandoned, unreferenced heaps.
  return qxrtInternalClearHeapById();
}

// ---- Reference count and offload ----

extern "C" int32_t qxrtInternalRaiseQxmRefCount(qxrt_qxm_handle_t handle) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(HandleSlot(handle)) : nullptr;
  if (slot == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXMHandle);
    return qxrtErrorIllegalQXMHandle;
  }
  ++slot->ref_count;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalReduceQxmRefCount(qxrt_qxm_handle_t handle) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(HandleSlot(handle)) : nullptr;
  int32_t status = qxrtSuccess;
  if (slot == nullptr) {
    status = qxrtErrorIllegalQXMHandle;
  } else if (slot->ref_count == 0) {
    status = qxrtErrorForDeveloper;
  } else {
    --slot->ref_count;
  }
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  if (status != qxrtSuccess) QXRT_REPORT_ERROR(status);
  return status;
}

extern "C" int32_t qxrtOffloadQXM(qxrt_qxm_handle_t handle) {
  const uint32_t index = HandleSlot(handle);
  // 1-2. The handle, and the count test and detaching the slot as one section.
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(index) : nullptr;
  // A slot still being loaded has no CPU copy yet and is not offloaded.
  if (slot == nullptr || slot->desc == nullptr || slot->model_stages == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXMHandle);
    return qxrtErrorIllegalQXMHandle;
  }
  if (slot->ref_count != 0) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorQXMIdIsBusy);
    return qxrtErrorQXMIdIsBusy;
  }
  if (slot->memory_records.element_size != sizeof(QxmMemoryRecord)) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  int32_t status = UnprotectRegions(slot);
  if (status != qxrtSuccess) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(status);
    return status;
  }
  g_qxrt_qxm_slots[index].store(nullptr);
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  LOAD_LOG(1, "qxrtInternalOffloadQXMGetQxmId", "Offload qxm from slot[%u]...\n", index);
  // 4. Regions.
  status = qxrtInternalArrayRelease(&slot->memory_records);
  // 5. Test buffers.
  FreeTestBuffers();
  // 6. Per-slot blocks and stages.
  qxrtInternalDeviceFree(slot->zero_block);
  qxrtInternalDeviceFree(slot->fill_block);
  FreeStages(slot->model_stages, Rd32(slot->desc + offsetof(QxmHeader, model_count)));
  // 7. Device copy and CPU copy.
  if (!slot->preset) qxrtInternalDeviceFree(slot->tnx_base);
  // 8. Dynamic function calls.
  if (slot->dyn_fc_count != 0) {
    LOAD_LOG(1, "qxrtInternalOffloadQXMFreeMem", "free local dynamic fc: %p, static inst: %p\n",
             static_cast<void*>(slot->dyn_fc_table), static_cast<void*>(slot->dyn_fc_table[0].dynamic_insts));
    CpuFree(slot->dyn_fc_table[0].dynamic_insts);
    CpuFree(slot->dyn_fc_table[0].jit_words);
    CpuFree(slot->dyn_fc_table);
  }
  CpuFree(slot->desc);
  // 9. Code cache.
  qxrtInternalCleanCodeCacheByQxmId(index);
  // 10. The slot record.
  CpuFree(slot);
  return status;
}
