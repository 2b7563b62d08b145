// Making the records of a one-core model preemptible: a context-switch record before and after
// them and a buffer of the march's context size plus the largest heap the records need.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/march_facts.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

namespace {

// Surrounds an array of records with two context-switch records. qxrtRiEnablePreemption resolves
// the run instance, refuses models of two or more cores, finds the largest heap the records name
// and allocates one device buffer for context and heap. It then builds the new array, moves the
// interrupt to its end and points the heap bases of its records at the buffer. The buffer and the
// array become resources of the run instance; the caller's array is copied and neither changed nor
// freed.
constexpr int32_t kPreemptionBufferFlag = 0x10000;

// Chooses the record layout: these marches use reg with reg_type and the outer heap_base, while Q7
// and Q7A use the fields under q7.
bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}

}  // namespace

uint64_t qxrtInternalContextSize(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q7:
      return 1024 * 640;
    case QXRT_MARCH_Q7A:
      return 0x140000;
    case QXRT_MARCH_V31:
      return 768ull * 1024 * 8;
    case QXRT_MARCH_V3E:
      return 256ull * 1024 * 8;
    // The size here depends on the SRAM setting: k2M gives 512 * 512 * 8 = 2 MiB, k6M gives 768 *
    // 1024 * 8 = 6 MiB, and another setting gives 512 * 1024 * 8 = 4 MiB.
    case QXRT_MARCH_V3S: {
      const K317SramSetting setting = QueryK317SramSetting();
      const uint64_t a = setting == K317SramSetting::k2M ? 512 : 1024;
      const uint64_t b = setting == K317SramSetting::k6M ? 768 : 512;
      return b * a * 8;
    }
    // An unlisted march yields 0 and no error; a record of such a march is refused later, where
    // the heap bases are set.
    default:
      return 0;
  }
}

}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtRiEnablePreemption(qxrt_funccall_t** records, uint32_t* record_num, uint32_t ri_id) {
  if (records == nullptr || record_num == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  uint8_t cores = 0;
  status = qxrtGetModelCoreNumber(&cores, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (cores >= 2) {
    const char* name = "unknown_model";
    qxrtGetModelName(&name, ri->model_handle);
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalCheckOneCoreModelWithErrMsg", QXRT_SOURCE_TAG,
                             "Model %s use %u cores. Enabling preemption is prohibited.\n", name, cores);
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorIllegalModel);
  }
  if (cores == 0) return QXRT_TRACED(qxrtErrorInvalidFunccall);
  if (*records == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (*record_num == 0) return QXRT_TRACED(qxrtErrorInvalidFunccall);
  qxrt_funccall_t* given = *records;
  const uint32_t count = *record_num;
  // The largest heap of the models the records name.
  uint32_t heap_size = 0;
  // Keeps "no record could be resolved" apart from "the models need no heap", as both leave
  // heap_size at 0.
  bool named = false;
  // Takes the maximum and not the sum because the records later share one heap area: heaps of 4096
  // and 65536 bytes need 65536. Records without a run instance id, or whose model cannot be looked
  // up, are passed over.
  for (uint32_t i = 0; i < count; ++i) {
    if (given[i].ri_id_valid == 0) continue;
    QxrtRunInstance* other = nullptr;
    const uint8_t* model = nullptr;
    if (qxrtInternalGetRiFromId(&other, given[i].ri_id) != qxrtSuccess ||
        qxrtInternalGetModelInfoFromHandle(&model, other->model_handle) != qxrtSuccess) {
      continue;
    }
    named = true;
    const uint32_t size = Rd32(model + offsetof(ModelRecord, heap_region_size));
    if (size > heap_size) heap_size = size;
  }
  qxrtLogAtLevel(4, 0, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "qxrtEnablePreemption, heap_size=%u\n",
                 heap_size);
  if (!named) {
    std::fprintf(GetStderrDetail(), "Missing ri_id record in funccall\n");
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const uint64_t context = qxrtInternalContextSize(march);
  const uint64_t buffer_size = context + heap_size;
  uint64_t buffer = 0;
  // The size is tested first, so the cast to 32 bits cannot cut off a larger sum. On Q7 a heap of
  // 1048576 bytes gives 655360 + 1048576 = 1703936.
  if (buffer_size > UINT32_MAX ||
      qxrtInternalDeviceMalloc(&buffer, static_cast<uint32_t>(buffer_size), kPreemptionBufferFlag, 1) != qxrtSuccess) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "Fail to allocate buffer for context switch");
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorTNXCPUMemAllocFail);
  }
  // Once this succeeds the run instance owns the buffer, so the later error returns leave it
  // alone; it is freed here only when the registration fails.
  status = qxrtInternalAddRiResourceUntilDestroy(
      ri_id, QxrtReleaseEntry{buffer, kReleaseDevice, static_cast<uint32_t>(buffer_size), 0});
  if (status != qxrtSuccess) {
    qxrtInternalDeviceFree(buffer);
    return status;
  }
  ri->context_switch_buffer = buffer;
  ri->context_switch_buffer_size = static_cast<uint32_t>(buffer_size);
  // The context lies at the start of the buffer, the heap directly behind it.
  const uint64_t heap_area = buffer + context;
  const uint64_t total = uint64_t{count} + 2;
  auto* out = static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.malloc_hook(total * sizeof(qxrt_funccall_t)));
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  status =
      qxrtInternalAddRiResource(ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(out), kReleaseHost,
                                                        static_cast<uint32_t>(total * sizeof(qxrt_funccall_t)), 0});
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(out);
    return status;
  }
  // The two context-switch records.
  status = qxrtInternalInitContextSwitchInsts(march);
  QxrtContextSwitchPrograms programs;
  // The status is tested first, so the programs are fetched only after their initialisation for
  // this march has succeeded.
  if (status != qxrtSuccess || !qxrtInternalGetContextSwitchPrograms(&programs)) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "tnx context instruction init failed!\n");
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(status != qxrtSuccess ? status : qxrtErrorForDeveloper);
  }
  qxrt_funccall_t switches[2];
  std::memset(static_cast<void*>(switches), 0, sizeof switches);
  const uint64_t addresses[2] = {programs.first_address, programs.second_address};
  const uint32_t lengths[2] = {programs.first_count, programs.second_count};
  const uint32_t times[2] = {programs.first_time_us, programs.second_time_us};
  for (int k = 0; k < 2; ++k) {
    qxrt_funccall_t& r = switches[k];
    r.format_word = kQxrtFunccallFormatWord;
    r.march = march;
    r.fc_flag = 1;
    r.instruction_address = addresses[k];
    r.instruction_length = lengths[k];
    r.estimated_time_us = times[k];
    r.worst_estimated_time_us = times[k];
    if (IsSecondGeneration(march)) {
      // This loop has to come before the assignments below, which give the three used registers
      // their types.
      for (int32_t& type : r.reg_type) type = kQxrtRegisterTypeUnused;
      r.reg[0] = buffer;
      r.reg[1] = buffer;
      r.reg_type[0] = 256;
      r.reg_type[1] = 256;
      r.reg[2] = 4;
      r.reg_type[2] = 259;
    } else {
      r.q7.reg[0] = buffer;
      r.q7.reg[1] = buffer;
    }
  }
  out[0] = switches[0];
  std::memcpy(static_cast<void*>(out + 1), given, uint64_t{count} * sizeof(qxrt_funccall_t));
  out[count + 1] = switches[1];
  // The interrupt has to come from the last record, so it moves to the trailing switch. With three
  // given records, out[4] takes the number of out[3], which is then set to 0.
  out[count + 1].interrupt_number = out[count].interrupt_number;
  out[count].interrupt_number = 0;
  // Covers the two switch records as well and stops at the first record of an unsupported march.
  for (uint64_t i = 0; i < total && status == qxrtSuccess; ++i) {
    qxrt_funccall_t& r = out[i];
    if (IsSecondGeneration(r.march)) {
      r.heap_base[0] = heap_area;
      r.heap_base[1] = heap_area;
      r.perf_enabled = 0;
      r.perf_end = 0;
    } else if (r.march == QXRT_MARCH_Q7 || r.march == QXRT_MARCH_Q7A) {
      r.q7.heap_base[0] = heap_area;
      r.q7.heap_base[1] = heap_area;
    } else {
      status = QXRT_TRACED(qxrtErrorFunctionNotImplemented);
    }
  }
  *records = out;
  *record_num = static_cast<uint32_t>(total);
  if (qxrtInternalGetLogLevel() > 3) {
    for (uint64_t i = 0; i < total; ++i) qxrtPrintFunccall(&out[i]);
  }
  return status;
}
