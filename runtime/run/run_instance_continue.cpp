// Continuing a run instance: waiting for its last records, releasing what the finished segment
// left, running the CPU, generated and DSP segments that are ready, and returning the records of
// the next device segment.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/segment_kinds.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

QxrtFcRunningFn g_qxrt_fc_running = nullptr;

namespace {

// The driver's query of running records, when the process has one.
__attribute__((constructor(107))) void LookUpFcRunning() {
  g_qxrt_fc_running = reinterpret_cast<QxrtFcRunningFn>(dlsym(RTLD_DEFAULT, "qx_tnx_core_is_fc_running"));
}

constexpr uint64_t kDspAddressOffset = 0xDEADBEEF;
constexpr uint32_t kDspEntryHeader = 40;
constexpr uint32_t kDspPoolPayload = 152;
constexpr uint32_t kFeatureDescriptionBytes = 56;

#define LOOP_LOG(level, ...) \
  qxrtLogAtLevel((level), 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, __VA_ARGS__)

// What one continue works with.
struct Continue {
  uint32_t ri_id;
  QxrtRunInstance* ri;
  uint32_t march;  // of the model
  const ModelStageRecord* stages;
  uint32_t group;  // G
  uint32_t interrupt;
  QxrtGrowableArray arrays{};  // record-array pointers of the CPU, generated and DSP segments
  QxrtGrowableArray counts{};  // their counts

  const uint8_t* Segment(uint32_t index) const { return ri->segment_infos + uint64_t{index} * sizeof(SegmentInfo); }
  uint32_t Type(uint32_t index) const { return Rd32(Segment(index) + offsetof(SegmentInfo, operator_type)); }
  uint32_t Kind(uint32_t index) const { return qxrtInternalGetSegmentKind(march, Type(index)); }
  uint32_t Group(uint32_t index) const { return stages->segment_stages[index]; }
  bool Done() const { return ri->current_segment >= ri->segment_num; }
};

int32_t UpdateAfterCpuSegment(uint32_t count, Continue& c, qxrt_funccall_t* records) {
  if (c.ri == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  int32_t status = qxrtSuccess;
  if (count > 0) {
    if (c.arrays.element_size == 0) {
      status = qxrtInternalVectorInit(&c.arrays, sizeof(qxrt_funccall_t*), 16);
      if (status == qxrtSuccess) status = qxrtInternalVectorInit(&c.counts, sizeof(uint32_t), 16);
      if (status != qxrtSuccess) return status;
    }
    status = qxrtInternalArrayAppend(&c.arrays, &records);
    if (status == qxrtSuccess) status = qxrtInternalArrayAppend(&c.counts, &count);
    LOOP_LOG(3, "ri[%u] seg[%u] generated %u funccalls in CPU opeator.\n", c.ri_id, c.ri->current_segment, count);
  }
  c.ri->current_segment += 1;
  return status;
}

int32_t RunCpuSegment(Continue& c) {
  QxrtRunInstance& ri = *c.ri;
  LOOP_LOG(4, "run cpu segment for ri[%u], current segment id = %u/%u\n", c.ri_id, ri.current_segment, ri.segment_num);
  if (c.Done()) return QXRT_TRACED(qxrtErrorInvalidSegmentIndex);
  const uint32_t kind = c.Kind(ri.current_segment);
  if (kind != kSegmentCpu && kind != kSegmentJit) return QXRT_TRACED(qxrtErrorInvalidSegmentIndex);
  const uint32_t type = c.Type(ri.current_segment);
  const uint8_t* segment = c.Segment(ri.current_segment);
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  if (kind == kSegmentCpu) {
    if (type > 20 || g_qxrt_cpu_operators[type] == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
    const int32_t status = g_qxrt_cpu_operators[type](c.ri_id, segment);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  } else {
    if (type > 20 || g_qxrt_jit_generators[type] == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
    const int32_t status = g_qxrt_jit_generators[type](&records, &count, c.ri_id, segment);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  return UpdateAfterCpuSegment(count, c, records);
}

int32_t ForwardReadyCpuSegments(Continue& c) {
  QxrtRunInstance& ri = *c.ri;
  if (c.Done()) return qxrtSuccess;
  uint32_t kind = c.Kind(ri.current_segment);
  if (kind != kSegmentCpu && kind != kSegmentJit) return qxrtSuccess;
  if (ri.runtime_batch_num != 1) return QXRT_TRACED(qxrtErrorIllegalModel);
  while (!c.Done() && ((kind = c.Kind(ri.current_segment)) == kSegmentCpu || kind == kSegmentJit)) {
    if (c.Group(ri.current_segment) != c.group) {
      LOOP_LOG(4, "cpu segment[%u] is pending due to dependency of jit segments.\n", ri.current_segment);
      return qxrtSuccess;
    }
    const int32_t status = RunCpuSegment(c);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

// The feature description of a DSP-bound structure.
int32_t SetXtensaFeatureInfo(uint8_t* description, uint64_t feature, uint32_t ri_id) {
  uint32_t valid[4] = {}, aligned[4] = {};
  int32_t element = 0, layout = 0;
  int32_t info_status = qxrtGetFeatureValidDimension(valid, feature);
  if (info_status == qxrtSuccess) info_status = qxrtGetFeatureAlignedDimension(aligned, feature);
  if (info_status == qxrtSuccess) info_status = qxrtGetFeatureElementType(&element, feature);
  if (info_status == qxrtSuccess) info_status = qxrtGetFeatureLayoutType(&layout, feature);
  uint64_t address = 0;
  const int32_t address_status = qxrtRiGetFeatureTnxAddress(&address, ri_id, feature);
  address += kDspAddressOffset;
  std::memcpy(description, valid, 16);
  std::memcpy(description + 16, aligned, 16);
  std::memcpy(description + 32, &address, 8);
  std::memcpy(description + 40, &element, 4);
  std::memcpy(description + 44, &layout, 4);
  std::memset(description + 48, 0, 8);
  LOOP_LOG(4, "set xtensa feature address = %#lx\n", static_cast<unsigned long>(address));
  return info_status != qxrtSuccess ? info_status : address_status;
}

uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The control word of the device segments a DSP runs.
uint32_t DspControlWord() {
  const char* text = std::getenv("QXRT_XTENSA_TNX_CTRL");
  return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

int32_t ForwardReadyDspAndTnxSegments(Continue& c) {
  QxrtRunInstance& ri = *c.ri;
  if (c.Done() || c.Kind(ri.current_segment) != kSegmentDsp) return qxrtSuccess;
  if (ri.runtime_batch_num > 1) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "DSP segments can not be forwarded with runtime batch number (%u) bigger than 1.\n",
                             ri.runtime_batch_num);
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorIllegalModel);
  }
  // 1. Sizing pass.
  const uint32_t first = ri.current_segment;
  uint32_t last = first;
  uint64_t estimate = 0;
  uint32_t forwarded = 0;
  for (uint32_t s = first; s < ri.segment_num; ++s) {
    const uint32_t kind = c.Kind(s);
    if (kind != kSegmentDsp && kind != kSegmentDevice) break;
    if (c.Group(s) != c.group) {
      LOOP_LOG(4, "dsp segment[%u] is pending due to dependency of jit segments.\n", s);
      break;
    }
    if (kind == kSegmentDevice) {
      estimate = RoundUp(estimate, 1080) + 8 + 1080ull * Rd32(c.Segment(s) + offsetof(SegmentInfo, funccall_count));
    } else {
      estimate = RoundUp(estimate, kDspPoolPayload) + kDspPoolPayload;
    }
    last = s;
    ++forwarded;
  }
  if (forwarded == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  const uint64_t block_size = RoundUp(estimate + 16 + uint64_t{kDspEntryHeader} * forwarded, 4096);
  if (block_size > UINT32_MAX) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  // 2. The block.
  uint64_t block = 0;
  int32_t status = qxrtInternalDeviceMalloc(&block, static_cast<uint32_t>(block_size), 1, 2);
  if (status != qxrtSuccess) return status;
  status =
      qxrtInternalAddRiResource(c.ri_id, QxrtReleaseEntry{block, kReleaseDevice, static_cast<uint32_t>(block_size), 0});
  if (status != qxrtSuccess) {
    qxrtInternalDeviceFree(block);
    return status;
  }
  void* view_pointer = nullptr;
  status = qxrtInternalMapTnxMemoryToCpu(&view_pointer, block_size, 0, 2, block);
  if (status != qxrtSuccess) return status;
  auto* view = static_cast<uint8_t*>(view_pointer);
  std::memset(view, 0, block_size);
  const uint32_t entry_count = forwarded;
  std::memcpy(view, &c.ri_id, 4);
  std::memcpy(view + 4, &entry_count, 4);
  // 3. Building pass.
  uint64_t at = 16;
  uint8_t* previous = nullptr;
  uint32_t device_estimate = 0;
  for (uint32_t s = first; s <= last; ++s) {
    ri.current_segment = s;
    uint8_t* entry = view + at;
    uint8_t* payload = entry + kDspEntryHeader;
    uint32_t payload_size = 0;
    if (c.Kind(s) == kSegmentDevice) {
      const uint32_t calls = Rd32(c.Segment(s) + offsetof(SegmentInfo, funccall_count));
      auto* records = reinterpret_cast<qxrt_funccall_t*>(payload + 8);
      uint32_t count = 0;
      if (uint64_t{calls} * sizeof(qxrt_funccall_t) + at + kDspEntryHeader + 8 > block_size) {
        return QXRT_TRACED(qxrtErrorForDeveloper);
      }
      status = qxrtInternalGenSegmentFc(records, &count, c.ri_id, c.interrupt, 0);
      if (status != qxrtSuccess) return status;
      if (count == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
      const uint32_t control = DspControlWord();
      std::memcpy(payload, &count, 4);
      std::memcpy(payload + 4, &control, 4);
      for (uint32_t i = 0; i < count; ++i) {
        qxrt_funccall_t& r = records[i];
        LOOP_LOG(4, "convert address for fc generated on cpu, triggered on dsp\n");
        device_estimate += r.estimated_time_us;
        r.instruction_address += kDspAddressOffset;
        r.debug_address += kDspAddressOffset;
        r.model_debug_address += kDspAddressOffset;
        if (r.march == QXRT_MARCH_V31) {
          r.heap_base[0] += kDspAddressOffset;
          r.heap_base[1] += kDspAddressOffset;
          for (int k = 0; k < 12; ++k) {
            if (r.reg_type[k] == 256) r.reg[k] += kDspAddressOffset;
          }
        }
      }
      payload_size = count * static_cast<uint32_t>(sizeof(qxrt_funccall_t)) + 8;
      const uint32_t type = 0;
      std::memcpy(entry, &type, 4);
    } else {
      const uint32_t type = c.Type(s);
      if (type != 11) return QXRT_TRACED(qxrtErrorFunctionNotImplemented);
      const uint8_t* segment = c.Segment(s);
      if (Rd32(segment + offsetof(SegmentInfo, input_count)) == 0 ||
          Rd32(segment + offsetof(SegmentInfo, output_count)) == 0) {
        return QXRT_TRACED(qxrtErrorForDeveloper);
      }
      const uint64_t input = Rd64(segment + RdI32(segment + offsetof(SegmentInfo, inputs_offset)));
      const uint64_t output = Rd64(segment + RdI32(segment + offsetof(SegmentInfo, outputs_offset)));
      status = SetXtensaFeatureInfo(payload, input, c.ri_id);
      if (status == qxrtSuccess) status = SetXtensaFeatureInfo(payload + kFeatureDescriptionBytes, output, c.ri_id);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
      const uint32_t parameters[8] = {2, 2, 0, 0, 2, 2, 0, 1};
      std::memcpy(payload + 2 * kFeatureDescriptionBytes, parameters, sizeof parameters);
      payload_size = kDspPoolPayload;
      std::memcpy(entry, &type, 4);
    }
    const uint64_t header = kDspEntryHeader;
    const uint64_t entry_size = kDspEntryHeader + uint64_t{payload_size};
    std::memcpy(entry + 8, &header, 8);
    std::memcpy(entry + 16, &entry_size, 8);
    std::memcpy(entry + 24, &payload_size, 4);
    if (previous != nullptr) {
      const auto size = static_cast<uint32_t>(entry_size);
      std::memcpy(previous + 28, &size, 4);
    }
    previous = entry;
    at += entry_size;
  }
  // 4. The block to the device (nothing to copy where the views coincide).
  status = qxrtInternalCopyToDevice(block, view, static_cast<uint32_t>(block_size));
  if (status != qxrtSuccess) return status;
  const uint64_t dsp_address = block + kDspAddressOffset;
  // 5. The two records of the DSP task.
  LOOP_LOG(4, "ri[%u] generate %u bytes dsp task binary at %#lx. device est time = %u, host est time = %u\n", c.ri_id,
           static_cast<uint32_t>(block_size), static_cast<unsigned long>(dsp_address), device_estimate, 0u);
  auto* records = static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.calloc_hook(2, sizeof(qxrt_funccall_t)));
  if (records == nullptr) {
    std::fprintf(GetStderrDetail(), "failed to allocate memory for 2 functioncall\n");
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  status = qxrtInternalAddRiResource(
      c.ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(records), kReleaseHost, 2 * sizeof(qxrt_funccall_t), 0});
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(records);
    return status;
  }
  records[0].format_word = kQxrtFunccallFormatWord;
  records[0].march = c.march;
  records[0].instruction_address = dsp_address;
  records[0].instruction_length = static_cast<uint32_t>(block_size);
  records[0].interrupt_number = c.interrupt;
  records[0].core_index = kQxrtDspTaskCore;
  records[1].format_word = kQxrtFunccallFormatWord;
  records[1].march = c.march;
  records[1].estimated_time_us = device_estimate;
  ri.pending_funccalls = nullptr;
  ri.pending_funccall_num = 0;
  return UpdateAfterCpuSegment(2, c, records);
}

// Step 7: the collected records and those of the next device segments of group G.
int32_t EmitJitFc(Continue& c, qxrt_funccall_t** out, uint32_t* out_count) {
  QxrtRunInstance& ri = *c.ri;
  uint64_t collected = 0;
  for (uint32_t i = 0; i < c.counts.count; ++i) collected += static_cast<const uint32_t*>(c.counts.data)[i];
  uint64_t device = 0;
  uint32_t device_segments = 0;
  if (!c.Done() && c.Group(ri.current_segment) == c.group) {
    for (uint32_t s = ri.current_segment; s < ri.segment_num && c.Group(s) == c.group && c.Kind(s) == kSegmentDevice;
         ++s) {
      device += Rd32(c.Segment(s) + offsetof(SegmentInfo, funccall_count));
      ++device_segments;
    }
  }
  const bool was_done = c.Done();
  int32_t result = qxrtSuccess;
  if (collected + device != 0) {
    const uint64_t total = collected + device;
    if (total * sizeof(qxrt_funccall_t) > UINT32_MAX) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    auto* records = static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.malloc_hook(total * sizeof(qxrt_funccall_t)));
    if (records == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    int32_t status =
        qxrtInternalAddRiResource(c.ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(records), kReleaseHost,
                                                            static_cast<uint32_t>(total * sizeof(qxrt_funccall_t)), 0});
    if (status != qxrtSuccess) {
      g_qxrt_memory_hook.free_hook(records);
      return status;
    }
    uint32_t next = 0;
    for (uint32_t i = 0; i < c.arrays.count; ++i) {
      const uint32_t n = static_cast<const uint32_t*>(c.counts.data)[i];
      std::memcpy(static_cast<void*>(records + next), static_cast<qxrt_funccall_t* const*>(c.arrays.data)[i],
                  uint64_t{n} * sizeof(qxrt_funccall_t));
      next += n;
    }
    for (uint32_t k = 0; k < device_segments; ++k) {
      uint32_t count = 0;
      status = qxrtInternalGenSegmentFc(records + next, &count, c.ri_id, 0, 0);
      if (status != qxrtSuccess && result == qxrtSuccess) result = status;
      next += count;
      ri.current_segment += 1;
    }
    *out = records;
    *out_count = next;
  }
  if (was_done) LOOP_LOG(3, "ri[%u] no more funccall generated. Expect to exit.\n", c.ri_id);
  return result;
}

// Step 10: the last record of every run of one core raises the interrupt.
void SetFcInterruptNum(qxrt_funccall_t* records, uint32_t count, const Continue& c) {
  if (count == 0) {
    LOOP_LOG(4, "no function generated in qxrtRiContinue.\n");
    return;
  }
  records[count - 1].interrupt_number = c.interrupt;
  uint8_t cores = 0;
  if (qxrtGetModelCoreNumber(&cores, c.ri->model_handle) != qxrtSuccess || cores < 2) return;
  for (uint32_t i = count - 1; i-- > 0;) {
    if (records[i].core_index != records[i + 1].core_index) records[i].interrupt_number = c.interrupt;
  }
}

}  // namespace

int32_t qxrtInternalWaitFcUntilDone(QxrtRunInstance* ri) {
  if (g_qxrt_fc_running == nullptr || ri->pending_funccalls == nullptr) return qxrtSuccess;
  constexpr uint32_t kSleepUs = 500;
  constexpr uint32_t kSleeps = 1000;
  uint32_t waited = 0;
  for (uint32_t i = 0; i < kSleeps; ++i) {
    if (g_qxrt_fc_running(ri->pending_funccalls, ri->pending_funccall_num, 0) == 0) return qxrtSuccess;
    qxrtLogAtLevel(1, 1, GetStdoutDetail(), __LINE__, "qxrtInternalWaitFcUntilDone", QXRT_SOURCE_TAG,
                   "sleep in RI destroy procedure due to pending task. already waited for %u us\n", waited);
    usleep(kSleepUs);
    waited += kSleepUs;
  }
  if (g_qxrt_fc_running(ri->pending_funccalls, ri->pending_funccall_num, 0) == 0) return qxrtSuccess;
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  FILE* err = GetStderrDetail();
  std::fprintf(err, "%s %d %d [QXRT WARN] (LINE %d in %s from %s) ", stamp, getpid(),
               static_cast<int>(syscall(SYS_gettid)), __LINE__, "qxrtInternalWaitFcUntilDone", QXRT_SOURCE_TAG);
  std::fprintf(err, "can not destroy a still running RI. already waited for %u us.\n", kSleepUs * kSleeps);
  std::fflush(err);
  return qxrtErrorRiIsInUse;
}

int32_t qxrtInternalReleaseList(QxrtReleaseList* list) {
  int32_t result = qxrtSuccess;
  for (uint32_t i = 0; i < list->count; ++i) {
    const QxrtReleaseEntry& e = list->entries[i];
    switch (e.kind) {
      case kReleaseHost:
        g_qxrt_memory_hook.free_hook(reinterpret_cast<void*>(static_cast<uintptr_t>(e.address)));
        break;
      case kReleaseDevice:
        qxrtInternalDeviceFree(e.address);
        break;
      case kReleasePooledCached:
        qxrtInternalCachedFree(e.address);
        break;
      default:
        if (result == qxrtSuccess) result = QXRT_TRACED(qxrtErrorInvalidMemoryPool);
        break;
    }
  }
  list->count = 0;
  return result;
}

int32_t qxrtRiContinueInternal(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id,
                               uint32_t interrupt_number, bool finish) {
  if (records == nullptr || record_num == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  // 2. The last records must have finished.
  status = qxrtInternalWaitFcUntilDone(ri);
  if (status != qxrtSuccess) return status;
  // 3. What the finished segment left.
  ri->pending_funccalls = nullptr;
  ri->pending_funccall_num = 0;
  int32_t result = qxrtInternalReleaseList(&ri->ptr_to_free_at_next_segment);
  LOOP_LOG(3, "continue ri[%u], current segment id = %u/%u\n", ri_id, ri->current_segment, ri->segment_num);
  *records = nullptr;
  *record_num = 0;
  // 5. The forwarding groups.
  Continue c{};
  c.ri_id = ri_id;
  c.ri = ri;
  c.interrupt = interrupt_number;
  const uint8_t* model = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&model, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  c.march = Rd32(model + offsetof(ModelRecord, march));
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(ri->model_handle)].load();
  if (slot == nullptr || slot->model_stages == nullptr || ri->segment_infos == nullptr) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  c.stages = &slot->model_stages[HandleModel(ri->model_handle)];
  if (c.stages->segment_stages == nullptr && ri->segment_num != 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  c.group = c.Done() ? (ri->segment_num == 0 ? 0 : c.Group(ri->segment_num - 1) + 1) : c.Group(ri->current_segment);
  // 6. The segments that are not device segments.
  if (!c.Done() && c.Kind(ri->current_segment) != kSegmentDevice) {
    while (true) {
      const uint32_t kind = c.Kind(ri->current_segment);
      if (kind == kSegmentNotRunnable) {
        status = QXRT_TRACED(qxrtErrorForDeveloper);
        break;
      }
      if (kind == kSegmentDsp) {
        // Only V31 and V3S forward DSP segments; elsewhere one would stop every continue.
        if (c.march != QXRT_MARCH_V31 && c.march != QXRT_MARCH_V3S) {
          status = QXRT_TRACED(qxrtErrorForDeveloper);
          break;
        }
        status = ForwardReadyDspAndTnxSegments(c);
        if (status != qxrtSuccess || c.Done()) break;
      }
      status = ForwardReadyCpuSegments(c);
      if (status != qxrtSuccess || c.Done()) break;
      const uint32_t next = c.Kind(ri->current_segment);
      if (next == kSegmentNotRunnable) {
        status = QXRT_TRACED(qxrtErrorForDeveloper);
        break;
      }
      if (c.Group(ri->current_segment) != c.group || next == kSegmentDevice) break;
      if (next == kSegmentCpu || next == kSegmentJit) break;  // pending on its group
    }
  }
  // 7. The records.
  if (status == qxrtSuccess) status = EmitJitFc(c, records, record_num);
  qxrtInternalArrayRelease(&c.arrays);
  qxrtInternalArrayRelease(&c.counts);
  if (status != qxrtSuccess) return status;
  LOOP_LOG(3, "ri[%u] generated %u funccalls in continue procedure.\n", ri_id, *record_num);
  SetFcInterruptNum(*records, *record_num, c);
  // 11. No records while segments remain: continue again at once.
  if (*record_num == 0 && !c.Done()) {
    ri->pending_funccalls = nullptr;
    status = qxrtRiContinueInternal(records, record_num, ri_id, interrupt_number, false);
    if (status != qxrtSuccess) return status;
  }
  if (finish) {
    status = qxrtInternalFinishFunccalls(ri_id, records, record_num, ri, interrupt_number);
    if (status != qxrtSuccess) return status;
  }
  return result;
}

}  // namespace qxdk

extern "C" int32_t qxrtRiContinue(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id,
                                  uint32_t interrupt_number) {
  return qxdk::qxrtRiContinueInternal(records, record_num, ri_id, interrupt_number, true);
}
