// The function-call records of a run instance's current device segment, for both generations:
// instruction streams (compiled, the loader's copy, or cut to the dynamic N and possibly kept in
// the code cache), registers, heap bases, debug addresses and, on the first generation, resizer
// settings.
#include <cstdio>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}
// Besides selecting the generation, this test selects the q7 register layout and the count of six
// registers in FirstGeneration.
bool IsFirstGeneration(uint32_t march) { return march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A; }

// The relocation class of a second-generation register by its type (a table: the types of
// neighbouring registers differ, and a branch on them is mispredicted).
int32_t RegisterClass(uint32_t type, bool has_perf_buffer) {
  constexpr int32_t kUnused = kQxrtRegisterTypeUnused;
  // The rows differ only for types 15 and 17, which are unused without a performance buffer and
  // become 256 and 259 with one.
  static constexpr int32_t kClasses[2][18] = {
      {kUnused, 256, 256, 256, 257, 258, 256, 256, 256, 256, 259, 259, 259, 259, 259, kUnused, kUnused, kUnused},
      {kUnused, 256, 256, 256, 257, 258, 256, 256, 256, 256, 259, 259, 259, 259, 259, 256, kUnused, 259},
  };
  // The bound is tested before the table is indexed, so type 18 and above give the unused class
  // instead of a read past the row.
  return type < 18 ? kClasses[has_perf_buffer ? 1 : 0][type] : kUnused;
}

// What every record of the segment needs of the model and the run instance.
struct SegmentContext {
  uint32_t ri_id;
  // Both this pointer and the model pointers below are borrowed; the context frees nothing.
  QxrtRunInstance* ri;
  const uint8_t* record;  // the model record
  const uint8_t* segment;
  const uint8_t* calls;
  const uint8_t* call_extends;  // the segment's first FunccallInfoExtend, or null
  const uint8_t* record_end;    // the end of the model record
  uint32_t call_count;
  uint32_t march;
  uint32_t batch_index;
  uint32_t ri_interrupt;
  uint64_t heap_base[2];
  // Points at a local of qxrtInternalGenSegmentFc, so a context must not outlive that call.
  QxrtRegisterContext* registers;
  const QxmSlot* slot;  // the packed model's slot, looked up once for every address
};

// The device address of instructions at `address` of the model (0 without a slot).
uint64_t InstAddress(const SegmentContext& c, const uint8_t* address) {
  // The sum is unsigned 64-bit, so a delta towards lower addresses wraps around to the right
  // result.
  return c.slot == nullptr ? 0 : reinterpret_cast<uintptr_t>(address) + static_cast<uint64_t>(c.slot->tnx_delta);
}

// Returns the extension of call `j`, or null when the segment has none, when it lies outside the
// record or when its head magic differs. Callers take null to mean that the optional facts are
// absent.
const uint8_t* CallExtend(const SegmentContext& c, uint32_t j) {
  if (c.call_extends == nullptr) return nullptr;
  const uint8_t* e = c.call_extends + uint64_t{j} * sizeof(FunccallInfoExtend);
  // An extension outside the record is none.
  if (e < c.record || e + sizeof(FunccallInfoExtend) > c.record_end) return nullptr;
  return Rd32(e) == kFunccallInfoExtendHeadMagic ? e : nullptr;
}

// The head, core, debug addresses and heap bases of record `r` of call `call`.
void FillHead(qxrt_funccall_t& r, const SegmentContext& c, const uint8_t* call, const uint8_t* extend) {
  // The record must already be zeroed: without an extension or debug data, the matching fields are
  // left as they are. FirstGeneration calls this first and then replaces address, length and time
  // for streams it has cut or found in the cache.
  r.format_word = kQxrtFunccallFormatWord;
  r.march = c.march;
  r.fc_flag = call[1205];
  // The offset is signed and counts from the call itself, not from the start of the model record.
  r.instruction_address = InstAddress(c, call + RdI32(call));
  r.instruction_length = Rd32(call + offsetof(FunccallInfo, inst_count));
  r.estimated_time_us = Rd32(call + offsetof(FunccallInfo, estimated_time_us));
  // The number is set later, and only on the last record of each core, because the last one is not
  // known while records are still being filled.
  r.interrupt_number = 0;
  if (extend != nullptr) {
    r.is_init_funccall = extend[20] != 0 ? 1 : 0;
    r.worst_estimated_time_us = Rd32(extend + offsetof(FunccallInfoExtend, worst_estimated_time_us));
  }
  r.core_index = call[offsetof(FunccallInfo, core_index)];
  // The two debug offsets have different bases: the call's counts from the call, the model's from
  // the model record.
  if (c.record[offsetof(ModelRecord, has_debug)] != 0) {
    r.debug_address = InstAddress(c, call + RdI32(call + offsetof(FunccallInfo, debug_offset)));
    r.model_debug_address = InstAddress(c, c.record + RdI32(c.record + offsetof(ModelRecord, debug_offset)));
  }
}

// Adds the batch's share of an output region to the value of output register `k`.
int32_t AddBatchShare(uint64_t* value, const SegmentContext& c, const uint8_t* call, uint32_t k) {
  // The second word of register slot `k` is the output's index. With batch index 3 and an aligned
  // output size of 4096, the value grows by 12288.
  const uint32_t index = Rd32(call + 52 + k * sizeof(FunccallRegisterSlot) + 4);
  uint32_t size = 0;
  const int32_t status = qxrtGetFeatureAlignedTotalByteSize(&size, c.registers->outputs[index]);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *value += uint64_t{c.batch_index} * size;
  return qxrtSuccess;
}

// A register value, with the batch's share of an output region added.
int32_t RegisterValue(uint64_t* value, uint32_t* type, const SegmentContext& c, const uint8_t* call, uint32_t k) {
  const int32_t status = qxrtInternalContextRegisterValue(value, type, c.registers, call, k);
  if (status != qxrtSuccess) return status;
  // Type 2 is the output region. Batch 0 starts at the region's base, so the size lookup is
  // skipped for it.
  return *type == 2 && c.batch_index != 0 ? AddBatchShare(value, c, call, k) : qxrtSuccess;
}

// Writes one record per call at the call's own index, so the count equals the segment's call
// count. It is stored only on success, and the caller sets the interrupt numbers afterwards.
int32_t SecondGeneration(qxrt_funccall_t* records, uint32_t* count, const SegmentContext& c) {
  const bool has_perf = c.ri->perf_buffer != 0;
  for (uint32_t j = 0; j < c.call_count; ++j) {
    qxrt_funccall_t& r = records[j];
    const uint8_t* call = c.calls + uint64_t{j} * sizeof(FunccallInfo);
    // The register slots of the next call come from memory while this call's are read.
    if (j + 1 < c.call_count) {
      const uint8_t* next = call + sizeof(FunccallInfo) + offsetof(FunccallInfo, registers);
      for (uint32_t line = 0; line < 12 * sizeof(FunccallRegisterSlot); line += 64) __builtin_prefetch(next + line);
    }
    FillHead(r, c, call, CallExtend(c, j));
    uint64_t values[12];
    uint32_t types[12];
    // Fetches all twelve values at once, where FirstGeneration asks for them one by one through
    // RegisterValue.
    int32_t status = qxrtInternalContextRegisterValues(values, types, c.registers, call, 12);
    if (status != qxrtSuccess) return status;
    for (uint32_t k = 0; k < 12; ++k) {
      if (types[k] == 2 && c.batch_index != 0) {
        status = AddBatchShare(&values[k], c, call, k);
        if (status != qxrtSuccess) return status;
      }
      r.reg[k] = values[k];
      // The record holds the relocation class, not the model's register type; the type is still
      // needed above to find output registers.
      r.reg_type[k] = RegisterClass(types[k], has_perf);
    }
    r.heap_base[0] = c.heap_base[0];
    r.heap_base[1] = c.heap_base[1];
    r.snapshot_inst_index = 0;
  }
  *count = c.call_count;
  return qxrtSuccess;
}

// The loader's host copy of a dynamic call's instructions and its (index, threshold) pairs.
const DynamicFuncallEntry* LoaderCopy(const SegmentContext& c, uint32_t segment_index, uint32_t j) {
  // A linear search by model index, segment and call. The result points into the slot's own table,
  // so it must not be used once that table is gone.
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(c.ri->model_handle)].load();
  if (slot == nullptr || slot->dyn_fc_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < slot->dyn_fc_count; ++i) {
    const DynamicFuncallEntry& e = slot->dyn_fc_table[i];
    if (e.model_index == HandleModel(c.ri->model_handle) && e.segment_index == segment_index && e.funccall_index == j) {
      return &e;
    }
  }
  return nullptr;
}

// Separates a slot with no table, whose dynamic calls run the model's own instructions, from a
// table that lacks an entry, which is an error.
bool HasLoaderTable(const SegmentContext& c) {
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(c.ri->model_handle)].load();
  return slot != nullptr && slot->dyn_fc_table != nullptr;
}

// The dynamic-N facts of a segment.
struct Dynamic {
  // When false, dynamic calls take the static path, even if the other fields have been filled.
  bool on = false;
  int32_t real = 0;
  uint32_t unit = 0;
  // `real` rounded up to a multiple of `unit`; it is the cache key size and selects the table
  // step.
  uint32_t aligned = 0;
  // An exclusive bound: an aligned value equal to it already falls back to the static
  // instructions.
  uint32_t max = 0;
  int32_t index = 0;
};

// Each call gets its stream in one of three ways: uncut, from the code cache, or cut now into a
// buffer shared by the segment. Calls whose cut stream is too short are left out, so the count may
// be below the segment's call count and a record's index may differ from its call's.
int32_t FirstGeneration(qxrt_funccall_t* records, uint32_t* count, const SegmentContext& c) {
  const uint32_t segment_index = c.ri->current_segment;
  const uint8_t* extend = qxrtInternalGetSegmentExtendInfo(c.segment);
  Dynamic dyn;
  if (extend != nullptr && Rd32(extend + offsetof(SegmentInfoExtend, single_dynamic_n)) != 0) {
    dyn.index = RdI32(extend + offsetof(SegmentInfoExtend, dynamic_n_index));
    dyn.unit = Rd32(extend + offsetof(SegmentInfoExtend, cache_unit));
    dyn.max = Rd32(extend + offsetof(SegmentInfoExtend, cache_bound));
    int32_t status = qxrtInternalGetDynamicN(&dyn.real, c.ri, dyn.index);
    if (status != qxrtSuccess) return status;
    // A zero unit would divide by zero below, and a negative N would turn into a huge unsigned
    // number.
    if (dyn.real < 0 || dyn.unit == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
    // Rounds up in 64 bits so that the addition can't overflow. With N 37 and unit 16 the result
    // is 48, and 48 itself stays 48.
    dyn.aligned =
        static_cast<uint32_t>((uint64_t{static_cast<uint32_t>(dyn.real)} + dyn.unit - 1) / dyn.unit * dyn.unit);
    dyn.on = true;
    if (dyn.aligned >= dyn.max) {
      qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalGenSegmentFcQ7Family", QXRT_SOURCE_TAG,
                     "ri[%u] segment %u dynamic N exceeds (index %d, real %d, unit %u, aligned %d, max %u), use static "
                     "inst for dynamic segment!\n",
                     c.ri_id, segment_index, dyn.index, dyn.real, dyn.unit, static_cast<int32_t>(dyn.aligned), dyn.max);
      dyn.on = false;
    }
  }
  const uint32_t limit = g_qxrt_code_cache_size;
  const bool cache_on = limit != 0;
  const uint64_t key_model = CodeCacheModelKey(HandleSlot(c.ri->model_handle), HandleModel(c.ri->model_handle));
  bool hit = false;
  if (dyn.on && cache_on) {
    uint64_t code = 0;
    uint32_t size = 0;
    uint8_t tag = 0;
    // The entry of call 0 answers for the whole segment. After a hit no buffer is allocated, so
    // each dynamic call must then find its own entry or the function fails.
    qxrtInternalLookupCodeCache(&code, &size, &tag, key_model, CodeCacheSegmentKey(segment_index, 0), dyn.aligned);
    hit = code != 0;
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalGenSegmentFcQ7Family", QXRT_SOURCE_TAG,
                   "ri[%u] segment %u code cache hit ? %u (index %d, real %d, unit %u, aligned %d, max %u)\n", c.ri_id,
                   segment_index, hit ? 1u : 0u, dyn.index, dyn.real, dyn.unit, static_cast<int32_t>(dyn.aligned),
                   dyn.max);
  }
  // The dynamic instruction table: K, K step totals, then K x count estimated times.
  const uint32_t table_bytes = Rd32(c.segment + offsetof(SegmentInfo, cache_table_bytes));
  const uint8_t* table =
      table_bytes != 0 ? c.segment + RdI32(c.segment + offsetof(SegmentInfo, cache_table_offset)) : nullptr;
  // A table outside the record is none.
  if (table != nullptr && (table < c.record || table + table_bytes > c.record_end || table_bytes < 4)) table = nullptr;
  uint32_t step = 0;
  if (dyn.on) {
    // Steps count from one: an aligned N of 48 with unit 16 is step 3. An N of zero gives step 0,
    // which is refused below.
    step = dyn.aligned / dyn.unit;
    // A step the table does not describe, or no table at all, leaves nothing to cut the streams by.
    if (table == nullptr || step == 0 || step > Rd32(table) ||
        (uint64_t{1} + Rd32(table) + uint64_t{Rd32(table)} * c.call_count) * 4 > table_bytes) {
      return QXRT_TRACED(qxrtErrorForDeveloper);
    }
  }
  uint64_t buffer = 0;
  uint8_t* view = nullptr;
  uint32_t buffer_bytes = 0;
  bool cache_this = cache_on;
  // Tells who releases the buffer: the cache once its first entry is recorded, otherwise the run
  // instance.
  bool buffer_owned_by_cache = false;
  if (dyn.on && !hit) {
    // Word 0 of the table is K, so word `step` is that step's total, counted in instructions of 8
    // bytes.
    buffer_bytes = Rd32(table + 4 * step) * 8;
    if (cache_on && uint64_t{qxrtInternalCodeCacheTotal()} + buffer_bytes > limit) {
      qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtInternalGenSegmentFcQ7Family", QXRT_SOURCE_TAG,
                     "code cache is full, cached size = %u, limit = %u, required = %u\n", qxrtInternalCodeCacheTotal(),
                     limit, buffer_bytes);
      // A full cache is no failure: the streams are still cut, and the buffer goes to the run
      // instance instead.
      cache_this = false;
    }
    int32_t status = qxrtInternalDeviceMalloc(&buffer, buffer_bytes, 0, 2);
    if (status != qxrtSuccess) return status;
    void* cpu = nullptr;
    status = qxrtInternalMapTnxMemoryToCpu(&cpu, buffer_bytes, 0, 2, buffer);
    if (status != qxrtSuccess) {
      qxrtInternalDeviceFree(buffer);
      return status;
    }
    view = static_cast<uint8_t*>(cpu);
  }
  uint32_t input_num = 0;
  // A failure here is not returned at once. The loop condition skips the loop, and control still
  // reaches the code that hands over or frees the buffer.
  int32_t status = qxrtGetInputFeatureNumber(&input_num, c.ri->model_handle);
  uint32_t written = 0;
  uint32_t position = 0;  // words of the stream buffer in use
  // Sums the model's instruction counts of the calls already recorded; registers of type 15 are
  // offset by it.
  uint64_t instructions_before = 0;
  bool last_of_core[2] = {false, false};
  uint32_t last_index[2] = {0, 0};
  for (uint32_t j = 0; j < c.call_count && status == qxrtSuccess; ++j) {
    qxrt_funccall_t& r = records[written];
    // A call that was left out has already filled this record, so it must be cleared again before
    // the next call uses it.
    std::memset(&r, 0, sizeof r);
    const uint8_t* call = c.calls + uint64_t{j} * sizeof(FunccallInfo);
    const uint8_t* call_extend = CallExtend(c, j);
    FillHead(r, c, call, call_extend);
    const bool dynamic_call = call[offsetof(FunccallInfo, is_dynamic)] != 0;
    const uint32_t entry_count = Rd32(call + offsetof(FunccallInfo, inst_count));
    bool first_dropped = false;
    if (!dyn.on || !dynamic_call) {
      // A static call, or a slot without a loader table, keeps the model address that FillHead
      // set.
      if (HasLoaderTable(c) && dynamic_call) {
        const DynamicFuncallEntry* copy = LoaderCopy(c, segment_index, j);
        if (copy == nullptr) {
          status = QXRT_TRACED(qxrtErrorForDeveloper);
          break;
        }
        const uint32_t bytes = Rd32(call + offsetof(FunccallInfo, inst_bytes));
        uint64_t block = 0;
        status = qxrtInternalDeviceMalloc(&block, bytes, 0, 2);
        if (status != qxrtSuccess) break;
        // The block is registered before the copy, so a failed copy leaves its release to the run
        // instance. It is freed here only when registration itself fails.
        status = qxrtInternalAddRiResource(c.ri_id, QxrtReleaseEntry{block, kReleaseDevice, bytes, 0});
        if (status != qxrtSuccess) {
          qxrtInternalDeviceFree(block);
          break;
        }
        status = qxrtInternalCopyToDevice(block, copy->dynamic_insts, bytes);
        if (status != qxrtSuccess) break;
        r.instruction_address = block;
      }
    } else if (hit) {
      uint64_t code = 0;
      uint32_t size = 0;
      uint8_t tag = 0;
      qxrtInternalLookupCodeCache(&code, &size, &tag, key_model, CodeCacheSegmentKey(segment_index, j), dyn.aligned);
      if (code == 0) {
        status = QXRT_TRACED(qxrtErrorForDeveloper);
        break;
      }
      r.instruction_address = code;
      r.instruction_length = size / 8;
      // The times follow K and the step totals, one row per step. With K 4, 5 calls, step 3 and
      // call 2, the word read is 1 + 4 + 10 + 2 = 17.
      r.estimated_time_us = Rd32(table + 4 * (1 + Rd32(table) + (step - 1) * c.call_count + j));
      // The stream is not cut again on a hit, so the cached tag carries over whether its first
      // instruction was dropped.
      first_dropped = tag != 0;
    } else {
      const DynamicFuncallEntry* copy = LoaderCopy(c, segment_index, j);
      if (copy == nullptr) {
        status = QXRT_TRACED(qxrtErrorForDeveloper);
        break;
      }
      // The smaller of the byte length and the instruction count bounds the reads from the
      // loader's copy.
      const uint32_t words = Rd32(call + offsetof(FunccallInfo, inst_bytes)) / 8 < entry_count
                                 ? Rd32(call + offsetof(FunccallInfo, inst_bytes)) / 8
                                 : entry_count;
      uint32_t kept = 0;
      for (uint32_t w = 0; w < words && status == qxrtSuccess; ++w) {
        const int32_t pair_index = RdI32(copy->jit_words + 8 * w);
        const int32_t threshold = RdI32(copy->jit_words + 8 * w + 4);
        // A negative index marks an instruction that does not depend on N and is kept.
        bool keep = pair_index < 0;
        if (!keep) {
          int32_t value = static_cast<int32_t>(dyn.aligned);
          // Cached streams are keyed by the aligned N and must depend on nothing else, so the real
          // value is fetched only with the cache off.
          if (!cache_on) status = qxrtInternalGetDynamicN(&value, c.ri, pair_index);
          // The comparison is strict: with a value of 48, threshold 32 keeps the instruction and
          // threshold 48 drops it. A negative value keeps it.
          keep = value < 0 || threshold < value;
        }
        if (!keep) {
          if (w == 0) first_dropped = true;
          continue;
        }
        // The stream buffer holds the step's total; a table that says less is refused.
        if (uint64_t{position + kept + 1} * 8 > buffer_bytes) {
          status = QXRT_TRACED(qxrtErrorIllegalQXM);
          break;
        }
        std::memcpy(view + uint64_t{position + kept} * 8, copy->dynamic_insts + 8 * w, 8);
        ++kept;
      }
      if (status != qxrtSuccess) break;
      const uint32_t minimum = call_extend != nullptr ? Rd32(call_extend + 12) : 0;
      // A stream cut below three instructions, or below the extension's minimum, leaves out the
      // call. A stream that was that short before cutting passes the first test. Since `position`
      // and `written` stay put, the next call reuses both the space and the record.
      if ((kept < 3 && kept < words) || kept < minimum) continue;
      r.instruction_address = buffer + uint64_t{position} * 8;
      r.instruction_length = kept;
      // Scales the model's time by the share kept: 30 of 40 instructions at 200 us give 150. The
      // zero test avoids a division by zero.
      r.estimated_time_us =
          entry_count == 0 ? 0
                           : static_cast<uint32_t>(
                                 uint64_t{kept} * Rd32(call + offsetof(FunccallInfo, estimated_time_us)) / entry_count);
      if (cache_this) {
        QxrtCodeCacheEntry entry{};
        entry.key_model = key_model;
        entry.key_segment = CodeCacheSegmentKey(segment_index, j);
        entry.key_size = dyn.aligned;
        entry.code = r.instruction_address;
        entry.code_size = kept * 8;
        // All entries of the segment point into one allocation, so only the first owns it; a
        // second owner would free it twice.
        entry.owns_code = buffer_owned_by_cache ? 0 : 1;
        entry.counted = 1;
        entry.tag = first_dropped ? 1 : 0;
        status = qxrtInternalRecordCodeCache(entry, limit);
        if (status != qxrtSuccess) break;
        buffer_owned_by_cache = true;
      }
      // Rounds up to an even count, so each stream starts at a multiple of 16 bytes in the buffer:
      // after 5 instructions the position moves by 6.
      position += (kept + 1) / 2 * 2;
    }
    // The extension's worst time must cover the estimate, which by now may come from the table or
    // from scaling.
    if (call_extend != nullptr &&
        Rd32(call_extend + offsetof(FunccallInfoExtend, worst_estimated_time_us)) < r.estimated_time_us) {
      status = QXRT_TRACED(qxrtErrorIllegalQXM);
      break;
    }
    const uint32_t register_count = IsFirstGeneration(c.march) ? 6 : 12;
    for (uint32_t k = 0; k < register_count && status == qxrtSuccess; ++k) {
      uint64_t value = 0;
      uint32_t type = 0;
      status = RegisterValue(&value, &type, c, call, k);
      if (status != qxrtSuccess) break;
      // Adds 16 bytes for every four whole instructions of the earlier recorded calls: 10 before
      // this one give 32.
      if (type == 15) value += 16 * (instructions_before / 4);
      if (IsFirstGeneration(c.march)) {
        r.q7.reg[k] = value;
        // The record also notes which registers hold types 4 and 5. If a type occurs twice, the
        // later register wins.
        if (type == 4) {
          r.q7.heap_register_index = k;
          r.q7.heap_register_index_valid = 1;
        } else if (type == 5) {
          r.q7.ram_register_index = k;
          r.q7.ram_register_index_valid = 1;
        }
      } else {
        r.reg[k] = value;
        r.reg_type[k] = type > 17 ? kQxrtRegisterTypeUnused : RegisterClass(type, c.ri->perf_buffer != 0);
      }
      if (qxrtInternalGetLogLevel() > 90) {
        std::printf("reg[%u]: %#lx, type: %s\n", k, static_cast<unsigned long>(value),
                    qxrtInternalRegisterTypeName(type));
      }
    }
    if (status != qxrtSuccess) break;
    // Uses the count from the model, not the number kept after cutting, and is not reached for
    // calls left out.
    instructions_before += entry_count;
    if (IsFirstGeneration(c.march)) {
      r.q7.heap_base[0] = c.heap_base[0];
      r.q7.heap_base[1] = c.heap_base[1];
    } else {
      r.heap_base[0] = c.heap_base[0];
      r.heap_base[1] = c.heap_base[1];
    }
    // The index is checked for each recorded call, even one that does not read an input region.
    if (Rd32(call + offsetof(FunccallInfo, roi_input_index)) >= input_num) {
      status = QXRT_TRACED(qxrtErrorInvalidInputIndex);
      break;
    }
    // The resizer is not configured when the stream lost its first instruction.
    if (Rd32(call + offsetof(FunccallInfo, reads_input_roi)) != 0 && !first_dropped) {
      status = qxrtInternalSetResizerConfig(&r, c.ri, call);
      if (status != qxrtSuccess) break;
    }
    // Any core index above 1 is counted with core 1, which keeps the two-element arrays in bounds.
    const uint32_t core = r.core_index > 1 ? 1 : r.core_index;
    last_of_core[core] = true;
    last_index[core] = written;
    ++written;
  }
  // Reached after failures in the loop too, so a buffer the cache did not take still gets an
  // owner. If registering fails it is freed here, and an earlier error is kept over this one.
  if (buffer != 0 && !buffer_owned_by_cache) {
    const int32_t added = qxrtInternalAddRiResource(c.ri_id, QxrtReleaseEntry{buffer, kReleaseDevice, buffer_bytes, 0});
    if (added != qxrtSuccess) {
      qxrtInternalDeviceFree(buffer);
      if (status == qxrtSuccess) status = added;
    }
  }
  *count = written;
  if (status != qxrtSuccess) return status;
  for (uint32_t core = 0; core < 2; ++core) {
    // Left until the loop has ended, because later calls may be left out and the last written
    // record of a core is known only now.
    if (last_of_core[core]) records[last_index[core]].interrupt_number = c.ri_interrupt;
  }
  return qxrtSuccess;
}

}  // namespace

// The caller must provide room for as many records as the segment has calls, even if fewer come
// back, because all of them are cleared first. Interrupt numbers go to the last record of each
// core.
int32_t qxrtInternalGenSegmentFc(qxrt_funccall_t* records, uint32_t* count, uint32_t ri_id, uint32_t interrupt_number,
                                 uint32_t batch_index) {
  if (records == nullptr || count == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  SegmentContext c{};
  c.ri_id = ri_id;
  c.ri = ri;
  c.batch_index = batch_index;
  status = qxrtInternalGetModelInfoFromHandle(&c.record, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The generation follows the march of the run instance's model: a resize call may change the
  // process-wide current march without a check.
  c.march = Rd32(c.record + offsetof(ModelRecord, march));
  c.record_end = c.record + Rd32(c.record + offsetof(ModelRecord, record_size));
  if (ri->current_segment >= ri->segment_num || ri->segment_infos == nullptr) {
    return QXRT_TRACED(qxrtErrorInvalidSegmentIndex);
  }
  c.segment = ri->segment_infos + uint64_t{ri->current_segment} * sizeof(SegmentInfo);
  // Only segments with operator type 0 are accepted, and the march must belong to one of the two
  // generations, so the choice at the end needs no third case.
  if (Rd32(c.segment + offsetof(SegmentInfo, operator_type)) != 0 ||
      (!IsFirstGeneration(c.march) && !IsSecondGeneration(c.march))) {
    return QXRT_TRACED(qxrtErrorInvalidSegmentIndex);
  }
  c.call_count = Rd32(c.segment + offsetof(SegmentInfo, funccall_count));
  c.calls = c.segment + RdI32(c.segment + offsetof(SegmentInfo, funccalls_offset));
  const uint8_t* extend = qxrtInternalGetSegmentExtendInfo(c.segment);
  // The offset counts from the segment's extension, and zero means there are no call extensions.
  if (extend != nullptr && RdI32(extend + offsetof(SegmentInfoExtend, funccall_extends_offset)) != 0) {
    c.call_extends = extend + RdI32(extend + offsetof(SegmentInfoExtend, funccall_extends_offset));
  }
  // SecondGeneration does not clear its records, so fields it leaves unset, such as debug
  // addresses, rely on this.
  std::memset(static_cast<void*>(records), 0, uint64_t{c.call_count} * sizeof(qxrt_funccall_t));
  status = qxrtInternalGetRiHeapBase(&c.heap_base[0], static_cast<int32_t>(ri_id), 0);
  if (status == qxrtSuccess) status = qxrtInternalGetRiHeapBase(&c.heap_base[1], static_cast<int32_t>(ri_id), 1);
  if (status != qxrtSuccess) return status;
  c.ri_interrupt = interrupt_number;
  const uint32_t slot_index = HandleSlot(ri->model_handle);
  c.slot = slot_index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[slot_index].load() : nullptr;
  QxrtRegisterContext registers;
  status = qxrtInternalInitRegisterContext(&registers, ri);
  if (status != qxrtSuccess) return status;
  // Must be set before either generation runs, since both read register values through it.
  c.registers = &registers;
  if (IsSecondGeneration(c.march)) {
    status = SecondGeneration(records, count, c);
    if (status != qxrtSuccess) return status;
    bool seen[2] = {false, false};
    // Walking backwards, the first record met for a core is its last. With cores 0, 1, 0 the
    // number goes to records 2 and 1.
    for (uint32_t j = c.call_count; j-- > 0;) {
      const uint32_t core = records[j].core_index > 1 ? 1 : records[j].core_index;
      if (!seen[core]) records[j].interrupt_number = interrupt_number;
      seen[core] = true;
    }
    return qxrtSuccess;
  }
  return FirstGeneration(records, count, c);
}

}  // namespace qxdk
