// The queries of a run instance: final outputs, input information, configuration, model, done,
// whether the next segment needs the CPU, whether the last device segment has finished (from its
// done markers), a feature's device address and the heap base of a core.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/segment_kinds.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// The run instance of `ri_id` with its checks: 8 for a null result place.
template <typename T>
int32_t Resolve(QxrtRunInstance** ri, const T* out, int64_t ri_id) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  // The 64-bit parameter holds signed and unsigned ids unchanged, so -1 is refused as negative and
  // 4000000000 as too large before the narrowing cast below.
  if (ri_id < 0 || ri_id >= kQxrtRiCount) return QXRT_TRACED(qxrtErrorIllegalRIID);
  return qxrtInternalGetRiFromId(ri, static_cast<uint32_t>(ri_id));
}

// The index is not checked here; the callers in this file keep it below segment_num, as a larger
// one would read beyond the table.
const uint8_t* SegmentAt(const QxrtRunInstance& ri, uint32_t index) {
  return ri.segment_infos + uint64_t{index} * sizeof(SegmentInfo);
}

void LogLevel0(int line, const char* function, const char* text) {
  // The text goes through %s so that a percent sign in it is not read as a format.
  qxrtInternalWriteLogLine(1, GetStderrDetail(), line, function, QXRT_SOURCE_TAG, "%s", text);
  std::fflush(GetStderrDetail());
}

// The device address of an input feature of a run instance (only a DDR input of a one-batch run).
int32_t InputAddress(uint64_t* address, const QxrtRunInstance& ri, uint64_t feature) {
  uint32_t input_num = 0;
  int32_t source = 0;
  int32_t status = qxrtGetInputFeatureNumber(&input_num, ri.model_handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureSource(&source, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Each batch has its own input records, which may point to different memory, so there is no
  // single address to return.
  if (ri.runtime_batch_num >= 2) {
    LogLevel0(__LINE__, "qxrtInternalRiGetFeatureTnxAddrInput",
              "can not get tnx address for batch-input tensor. It may locate at several separate memory chunks.\n");
    return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
  if (source != 0) {
    LogLevel0(__LINE__, "qxrtInternalRiGetFeatureTnxAddrInput",
              "can not get tnx address for NON-DDR tensor. It may locate at several separate memory chunks.\n");
    return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
  if (ri.input_infos == nullptr) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  // A sole input needs no handle match: the address comes from its first record, whatever handle
  // that record carries.
  if (input_num == 1 && ri.input_infos[0] != nullptr) {
    *address = ri.input_infos[0][0].feature_ptr;
    return qxrtSuccess;
  }
  // With several inputs the first record of each is matched by handle. Null entries are skipped,
  // and a feature found in none ends in the error below.
  for (uint32_t i = 0; i < input_num; ++i) {
    if (ri.input_infos[i] != nullptr && ri.input_infos[i][0].feature_handle == feature) {
      *address = ri.input_infos[i][0].feature_ptr;
      return qxrtSuccess;
    }
  }
  return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

// An output counts as ready when no segment from the current one to the last lists it among its
// outputs. This follows the segment index alone: the device is not asked whether submitted records
// have finished.
extern "C" int32_t qxrtRiGetOutputStatus(uint64_t* ready_bits, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = Resolve(&ri, ready_bits, ri_id);
  if (status != qxrtSuccess) return status;
  uint32_t n = 0;
  const uint64_t* outputs = nullptr;
  status = qxrtGetOutputFeatureNumber(&n, ri->model_handle);
  if (status == qxrtSuccess && n != 0) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Leaves before the memset, where n - 1 would wrap; ready_bits is not written in this case.
  if (n == 0) return qxrtSuccess;
  // A word holds 64 outputs and the caller must provide enough of them: 64 outputs need one word,
  // 65 need two. Output 70 is bit 6 of word 1.
  std::memset(ready_bits, 0, ((n - 1) / 64 + 1) * sizeof(uint64_t));
  for (uint32_t j = 0; j < n; ++j) {
    bool final_output = true;
    for (uint32_t s = ri->current_segment; s < ri->segment_num && final_output; ++s) {
      const uint8_t* segment = SegmentAt(*ri, s);
      const uint8_t* handles = segment + RdI32(segment + offsetof(SegmentInfo, outputs_offset));
      const uint32_t count = Rd32(segment + offsetof(SegmentInfo, output_count));
      for (uint32_t k = 0; k < count; ++k) {
        if (Rd64(handles + 8 * k) == outputs[j]) {
          final_output = false;
          break;
        }
      }
    }
    if (final_output) ready_bits[j / 64] |= uint64_t{1} << (j % 64);
  }
  return qxrtSuccess;
}

extern "C" int32_t qxrtRiGetInputInfo(const qxrt_ri_input_info_t** info, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = Resolve(&ri, info, ri_id);
  if (status != qxrtSuccess) return status;
  // A run of several batches is refused: its inputs differ from batch to batch, and one array
  // could show just one of them.
  if (ri->runtime_batch_num != 1) return QXRT_TRACED(qxrtErrorInvalidBatchCount);
  *info = ri->inline_input_infos;
  return qxrtSuccess;
}

// The pointer leads to the run instance's own normalised configuration, in which the start may
// have filled in output regions and handles; it is not the caller's structure.
extern "C" int32_t qxrtRiGetConfig(const qxrt_ri_config_t** config, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = Resolve(&ri, config, ri_id);
  if (status != qxrtSuccess) return status;
  *config = &ri->ri_config;
  return qxrtSuccess;
}

extern "C" int32_t qxrtRiGetModelHandle(uint64_t* model, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = Resolve(&ri, model, ri_id);
  if (status != qxrtSuccess) return status;
  *model = ri->model_handle;
  return qxrtSuccess;
}

// Done means that no segment is left to make records for. The start of several batches moves the
// index on as soon as the records are made, so the last ones may still be running on the device.
extern "C" int32_t qxrtRiIsDone(bool* done, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = Resolve(&ri, done, ri_id);
  if (status != qxrtSuccess) return status;
  *done = ri->current_segment == ri->segment_num;
  return qxrtSuccess;
}

extern "C" int32_t qxrtRiNextSegmentInvolveCpu(bool* involve_cpu, int32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = Resolve(&ri, involve_cpu, ri_id);
  if (status != qxrtSuccess) return status;
  bool done = false;
  status = qxrtRiIsDone(&done, ri_id);
  bool answer = false;
  // The bound keeps SegmentAt inside the table; a finished run instance keeps the answer false.
  if (status == qxrtSuccess && !done && ri->current_segment < ri->segment_num) {
    // The kinds follow the march of the run instance's model, which a resize call cannot change.
    const uint8_t* record = nullptr;
    if (qxrtInternalGetModelInfoFromHandle(&record, ri->model_handle) == qxrtSuccess) {
      const uint32_t march = Rd32(record + offsetof(ModelRecord, march));
      const uint32_t type = Rd32(SegmentAt(*ri, ri->current_segment) + offsetof(SegmentInfo, operator_type));
      const uint32_t kind = qxrtInternalGetSegmentKind(march, type);
      // A JIT segment counts too, because its device instructions are generated at run time before
      // the device can run them.
      answer = kind == kSegmentCpu || kind == kSegmentJit;
    }
  }
  *involve_cpu = answer;
  return QXRT_TRACED(status);
}

// For each core marked in segment_done_flags, compares 16 bytes of two device buffers at this run
// instance's place. The segment is done when they are equal for the marked cores; one core that
// differs is enough for false.
extern "C" int32_t qxrtRiCurrentTnxSegmentIsDone(bool* done, uint32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = Resolve(&ri, done, ri_id);
  if (status != qxrtSuccess) return status;
  if (ri->ri_config.enable_tnx_segment_done_check == 0) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                             "Must set ri_config->enable_tnx_segment_done_check in order to use %s\n",
                             "qxrtRiCurrentTnxSegmentIsDone");
    std::fflush(GetStderrDetail());
    return qxrtErrorInvalidConfig;
  }
  if (ri->segment_done_flags == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  // Bits 0 and 1 stand for the two cores. When another bit is set but neither of these, there is
  // nothing to compare and the answer is true.
  if ((ri->segment_done_flags & 3) == 0) {
    *done = true;
    return qxrtSuccess;
  }
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  for (uint32_t core = 0; core < 2; ++core) {
    if ((ri->segment_done_flags & (1u << core)) == 0) continue;
    if (ri_id >= kQxrtRiCount || blocks.uninitialised_buffer == 0 || blocks.ff_buffer == 0) {
      QXRT_REPORT_ERROR(qxrtErrorIllegalRIID);
      *done = false;
      return QXRT_TRACED(qxrtErrorIllegalRIID);
    }
    // A run instance has 128 bytes in each buffer, 64 per core: id 3 with core 1 lies at 3 * 128 +
    // 64 = 448.
    const uint64_t offset = uint64_t{ri_id} * 128 + 64 * core;
    uint8_t reference[16];
    uint8_t result[16];
    void* view_a = nullptr;
    void* view_b = nullptr;
    status = qxrtInternalMapTnxMemoryToCpu(&view_a, 64, 0, 1, blocks.uninitialised_buffer + offset);
    if (status == qxrtSuccess) status = qxrtInternalCopyFromDevice(reference, blocks.uninitialised_buffer + offset, 16);
    if (status == qxrtSuccess) status = qxrtInternalMapTnxMemoryToCpu(&view_b, 64, 0, 1, blocks.ff_buffer + offset);
    if (status == qxrtSuccess) status = qxrtInternalCopyFromDevice(result, blocks.ff_buffer + offset, 16);
    if (status != qxrtSuccess) {
      QXRT_REPORT_ERROR(status);
      *done = false;
      return QXRT_TRACED(status);
    }
    if (std::memcmp(reference, result, 16) != 0) {
      *done = false;
      return qxrtSuccess;
    }
  }
  *done = true;
  return qxrtSuccess;
}

extern "C" int32_t qxrtRiGetFeatureTnxAddress(uint64_t* address, uint32_t ri_id, uint64_t feature) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = Resolve(&ri, address, ri_id);
  if (status != qxrtSuccess) return status;
  const uint8_t* record = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&record, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The feature's own model record: the slot and model of its handle.
  const uint8_t* owner = nullptr;
  uint32_t region_type = 0;
  int32_t element_type = 0;
  // The element type itself is not used; the query serves to check the handle, after the test of
  // its top bit.
  if ((feature >> 63) == 0 || qxrtGetFeatureElementType(&element_type, feature) != qxrtSuccess) {
    return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
  // Setting the low 22 bits turns the feature handle into one that resolves to its model. A
  // different record means that the feature belongs to another model, whose index must not be used
  // on this table.
  status = qxrtInternalGetModelInfoFromHandle(&owner, feature | 0x3fffff);
  if (status != qxrtSuccess || owner != record) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  // The low 22 bits of the handle are the index into the feature table, so low bits of 5 select
  // the sixth entry.
  const uint8_t* info =
      record + RdI32(record + offsetof(ModelRecord, feature_info_offset)) + (feature & 0x3fffff) * sizeof(FeatureInfo);
  region_type = Rd32(info + offsetof(FeatureInfo, region_type));
  const uint32_t offset = Rd32(info + offsetof(FeatureInfo, region_offset));
  switch (region_type) {
    // An output is found by its position j in the model's output list; its region_offset plays no
    // part here.
    case 2: {
      uint32_t n = 0;
      const uint64_t* outputs = nullptr;
      status = qxrtGetOutputFeatureNumber(&n, ri->model_handle);
      if (status == qxrtSuccess && n != 0) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
      for (uint32_t j = 0; j < n; ++j) {
        if (outputs[j] == feature) return qxrtInternalGetRiOutputAddress(address, j, ri_id);
      }
      return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
    }
    case 3: {
      // The feature's bytes lie in the run instance's intermediate region, or nowhere it owns.
      uint32_t bytes = 0;
      status = qxrtGetFeatureAlignedTotalByteSize(&bytes, feature);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
      // The sum is taken in 64 bits and the whole feature must fit: offset 4000 with 128 bytes
      // ends at 4128 and is refused for a region of 4096.
      if (ri->intermediate_region == 0 || uint64_t{offset} + bytes > ri->intermediate_region_size) {
        return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
      }
      *address = ri->intermediate_region + offset;
      return qxrtSuccess;
    }
    // Parameters belong to the model and not to the run, so the base comes from the model record.
    case 6:
      *address = qxrtInternalParamAddressToDevice(record + RdI32(record + offsetof(ModelRecord, param_offset)),
                                                  &ri->model_handle) +
                 offset;
      return qxrtSuccess;
    case 1:
      return InputAddress(address, *ri, feature);
    default:
      return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
}

extern "C" int32_t qxrtInternalGetRiHeapBase(uint64_t* address, int32_t ri_id, uint32_t core) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = Resolve(&ri, address, ri_id);
  if (status != qxrtSuccess) return status;
  // The start leaves -1 when the model needs no heap; the query then succeeds with address 0,
  // which callers have to expect.
  if (ri->heap_index == -1) {
    *address = 0;
    return qxrtSuccess;
  }
  HeapRecord heap{};
  if (ri->heap_index < 0 || !GetHeap(static_cast<uint32_t>(ri->heap_index), &heap)) {
    return QXRT_TRACED(qxrtErrorMemoryOverflow);
  }
  *address = core == 0 ? heap.core0 : heap.core1;
  return qxrtSuccess;
}
