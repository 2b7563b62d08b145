// Completing the function-call records of a run instance before they are handed out: the
// run instance's identity in every tail, the done markers and warm-up records when asked for,
// and the interrupt number on the last record of each core.
#include <sys/time.h>

#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// Turns a run instance's raw function-call records into the list that is handed out. The entry
// point at the end stamps identity fields into the records, then may swap the array for a larger
// one with a check record after each core's run, then again for one with a warm-up record before
// each run, and finally sets interrupt numbers walking backwards. That order matters: warm-up
// records copy stamped ones, and the interrupt must land on whatever record ends up last.
// Replacement arrays belong to the run instance's release list, not to the caller.
constexpr size_t kMarkerBytes = 16;
constexpr uint64_t kMarkerSlotBytes = 64;

bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}

// Cores with records (bit k for core k) and the number of runs of consecutive records of one
// core; false when a record names a core above 1.
bool CoreRuns(const qxrt_funccall_t* records, uint32_t count, uint32_t* cores, uint32_t* runs) {
  *cores = 0;
  *runs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].core_index > 1) return false;
    *cores |= 1u << records[i].core_index;
    // A run starts at the first record or wherever the core changes: cores 0, 0, 1 give 2 runs,
    // cores 0, 1, 0 give 3.
    if (i == 0 || records[i].core_index != records[i - 1].core_index) ++*runs;
  }
  return true;
}

uint32_t CoreCount(uint32_t cores) { return (cores & 1) + ((cores >> 1) & 1); }

// A new zeroed array of `count` records from the zeroing allocation hook, entered on the run
// instance's list released at the next continue.
int32_t NewArray(qxrt_funccall_t** out, uint32_t count, uint32_t ri_id) {
  auto* array = static_cast<qxrt_funccall_t*>(g_qxrt_memory_hook.calloc_hook(count, sizeof(qxrt_funccall_t)));
  if (array == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  QxrtReleaseEntry entry{reinterpret_cast<uintptr_t>(array), kReleaseHost,
                         static_cast<uint32_t>(count * sizeof(qxrt_funccall_t)), 0};
  // Once this succeeds the list owns the array, so callers must not free it on later errors. If it
  // fails nobody else knows the array, and it is freed here.
  const int32_t status = qxrtInternalAddRiResource(ri_id, entry);
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(array);
    return status;
  }
  *out = array;
  return qxrtSuccess;
}

int32_t ArmMarker(uint32_t ri_id, uint32_t core, const QxrtLoadBlocks& blocks) {
  if (ri_id >= kQxrtRiCount || blocks.uninitialised_buffer == 0 || blocks.ff_buffer == 0) {
    return QXRT_TRACED(qxrtErrorIllegalRIID);
  }
  // Each run instance has two adjacent 64-byte slots, one per core: id 3 on core 1 gives (2 * 3 +
  // 1) * 64 = 448. InsertDoneMarkers repeats this formula for the register addresses, so both must
  // change together.
  const uint64_t offset = (2 * uint64_t{ri_id} + core) * kMarkerSlotBytes;
  timeval now{};
  gettimeofday(&now, nullptr);
  // The 16 bytes are two fixed bytes, the core and its complement, seconds at 4, microseconds at
  // 8, the id's low byte and its complement at 12, and the tail at 14. The time makes successive
  // markers for the same slot differ.
  uint8_t marker[kMarkerBytes] = {0x55, 0x77, static_cast<uint8_t>(core), static_cast<uint8_t>(~core)};
  const auto seconds = static_cast<uint32_t>(now.tv_sec);
  const auto micros = static_cast<uint32_t>(now.tv_usec);
  std::memcpy(marker + 4, &seconds, 4);
  std::memcpy(marker + 8, &micros, 4);
  marker[12] = static_cast<uint8_t>(ri_id);
  marker[13] = static_cast<uint8_t>(~ri_id);
  const uint16_t tail = 0xCC99;
  std::memcpy(marker + 14, &tail, 2);
  uint8_t ones[kMarkerBytes];
  std::memset(ones, 0xFF, sizeof ones);
  void* view = nullptr;
  // Each slot is mapped before it is written, and the first failing step skips the rest, so its
  // status is the one returned.
  int32_t status = qxrtInternalMapTnxMemoryToCpu(&view, kMarkerSlotBytes, 0, 2, blocks.uninitialised_buffer + offset);
  if (status == qxrtSuccess) status = qxrtInternalCopyToDevice(blocks.uninitialised_buffer + offset, marker, 16);
  if (status == qxrtSuccess)
    status = qxrtInternalMapTnxMemoryToCpu(&view, kMarkerSlotBytes, 0, 2, blocks.ff_buffer + offset);
  if (status == qxrtSuccess) status = qxrtInternalCopyToDevice(blocks.ff_buffer + offset, ones, 16);
  return QXRT_TRACED(status);
}

int32_t InsertDoneMarkers(uint32_t ri_id, qxrt_funccall_t** records, uint32_t* count, QxrtRunInstance* ri) {
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  uint32_t cores = 0, runs = 0;
  if (blocks.fixed_program == 0 || blocks.fixed_program_bytes == 0 || *records == nullptr || *count == 0 ||
      !CoreRuns(*records, *count, &cores, &runs)) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  for (uint32_t core = 0; core < 2; ++core) {
    if ((cores & (1u << core)) == 0) continue;
    const int32_t status = ArmMarker(ri_id, core, blocks);
    if (status != qxrtSuccess) return status;
  }
  ri->segment_done_flags = cores;
  // Every core present has at least one run, so more runs than cores means a core's records are
  // split. The loop below adds one record per run while the array has room for only one per core,
  // so a split such as 0, 1, 0 would write past its end.
  if (blocks.fixed_program_bytes % 8 != 0 || runs > CoreCount(cores)) return QXRT_TRACED(qxrtErrorForDeveloper);
  const uint32_t total = *count + CoreCount(cores);
  qxrt_funccall_t* out = nullptr;
  const int32_t status = NewArray(&out, total, ri_id);
  if (status != qxrtSuccess) return status;
  uint32_t next = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    qxrt_funccall_t& copy = out[next++];
    copy = (*records)[i];
    // Only the last record of a core's run gets a check record behind it.
    if (i + 1 < *count && (*records)[i + 1].core_index == copy.core_index) continue;
    qxrt_funccall_t& check = out[next++];
    const uint32_t core = copy.core_index;
    const uint64_t offset = (2 * uint64_t{ri_id} + core) * kMarkerSlotBytes;
    check.format_word = copy.format_word;
    check.march = copy.march;
    check.core_index = core;
    check.interrupt_number = copy.interrupt_number;
    // The interrupt moves to the check record, which now ends the run. `copy` refers to the new
    // array, so the caller's input stays unchanged.
    copy.interrupt_number = 0;
    check.instruction_address = blocks.fixed_program;
    // The length counts 8-byte words, hence the divisibility test above.
    check.instruction_length = blocks.fixed_program_bytes / 8;
    check.fc_flag = 1;
    check.reg[0] = blocks.uninitialised_buffer + offset;
    check.reg[1] = blocks.ff_buffer + offset;
    if (IsSecondGeneration(copy.march)) {
      for (int32_t& type : check.reg_type) type = kQxrtRegisterTypeUnused;
      check.reg_type[0] = 256;
      check.reg_type[1] = 256;
    }
  }
  *records = out;
  *count = total;
  return qxrtSuccess;
}

int32_t InsertWarmUp(uint32_t ri_id, qxrt_funccall_t** records, uint32_t* count) {
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  uint32_t cores = 0, runs = 0;
  // The same guard as for the markers: one warm-up record per run must fit the one slot reserved
  // per core.
  if (blocks.warm_block == 0 || !CoreRuns(*records, *count, &cores, &runs) || runs > CoreCount(cores)) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  const uint32_t total = *count + CoreCount(cores);
  qxrt_funccall_t* out = nullptr;
  const int32_t status = NewArray(&out, total, ri_id);
  if (status != qxrtSuccess) return status;
  uint32_t next = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    const qxrt_funccall_t& record = (*records)[i];
    if (i == 0 || (*records)[i - 1].core_index != record.core_index) {
      qxrt_funccall_t& warm = out[next++];
      // Copying the run's first record keeps its core, march and identity fields; only the
      // program, its length, the interrupt, the flag and the time estimate are replaced.
      warm = record;
      warm.instruction_address = blocks.warm_block;
      warm.instruction_length = blocks.warm_word_count;
      warm.interrupt_number = 0;
      warm.fc_flag = 1;
      warm.estimated_time_us = 1;
    }
    out[next++] = record;
  }
  *records = out;
  *count = total;
  return qxrtSuccess;
}

}  // namespace

int32_t qxrtInternalFinishFunccalls(uint32_t ri_id, qxrt_funccall_t** records, uint32_t* count, QxrtRunInstance* ri,
                                    uint32_t interrupt_number) {
  if (ri == nullptr || records == nullptr || count == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  const uint8_t* model = nullptr;
  const char* name = nullptr;
  int32_t status = qxrtInternalGetModelInfoFromHandle(&model, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetModelName(&name, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t crc = Rd32(model + offsetof(ModelRecord, inst_crc));
  const size_t name_length = std::strlen(name);
  for (uint32_t i = 0; i < *count; ++i) {
    qxrt_funccall_t& r = (*records)[i];
    r.ri_id = ri_id;
    r.ri_id_valid = 1;
    r.has_static_inst_crc32 = 1;
    r.model_static_inst_crc32 = crc;
    std::memset(r.model_name, 0, sizeof r.model_name);
    std::memcpy(r.model_name, name, name_length < sizeof r.model_name ? name_length : sizeof r.model_name);
    r.model_name_terminator = 0;
    r.model_name_length = static_cast<uint32_t>(name_length);
    r.has_model_name = 1;
  }
  if (ri->ri_config.enable_tnx_segment_done_check != 0 && *count != 0) {
    status = InsertDoneMarkers(ri_id, records, count, ri);
    if (status != qxrtSuccess) return status;
  }
  if (qxrtInternalGetLoadBlocks().warm_word_count != 0 && *count != 0) {
    status = InsertWarmUp(ri_id, records, count);
    if (status != qxrtSuccess) return status;
  }
  // Stored after both insertions, so the run instance refers to the final array. The interrupt
  // numbers set below reach it through the same pointer.
  ri->pending_funccalls = *records;
  ri->pending_funccall_num = *count;
  bool seen[2] = {false, false};
  for (uint32_t i = *count; i-- > 0;) {
    qxrt_funccall_t& r = (*records)[i];
    // A DSP task record runs on no accelerator core; it keeps the interrupt it was made with.
    if (r.core_index == kQxrtDspTaskCore) continue;
    if (r.core_index > 1) {
      status = QXRT_TRACED(qxrtErrorForDeveloper);
      break;
    }
    // Walking backwards, the first record met for a core is its last one. For cores 0, 0, 1 the
    // third and second records get the number and the first gets 0, so each core signals once.
    r.interrupt_number = seen[r.core_index] ? 0 : interrupt_number;
    seen[r.core_index] = true;
  }
  if (qxrtInternalGetLogLevel() > 3) {
    for (uint32_t i = 0; i < *count; ++i) qxrtPrintFunccall(&(*records)[i]);
  }
  return status;
}

}  // namespace qxdk
