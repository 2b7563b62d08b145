// The records that feed a model input from the resizer: per sample, the region of interest of the
// caller's image is cut out, resized to the input's size and written where the model reads it.
#include <cstdio>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/resize/image_roi_resize_v31.h"
#include "runtime/resize/v31_emission.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

namespace {

// Words of code reserved per sample when the buffer is created: 4 samples ask for room for 800.
constexpr uint32_t kWordsPerSample = 200;
// Cycles divided by this give whole microseconds, rounded down: 1500 cycles become 2.
constexpr uint32_t kClockMhz = 600;
// FillRecord gives this type to the registers that hold addresses, and kRegisterStride to those
// that hold strides.
constexpr int32_t kRegisterAddress = 256;
constexpr int32_t kRegisterStride = 259;

// The FeatureInfo entry of a handle of the run instance's model.
int32_t FeatureEntry(FeatureInfo* info, uint64_t feature) {
  // The size is not used afterwards; the query is made for its check, which has to pass before the
  // index reaches into the table.
  uint32_t size = 0;
  // The size query checks the handle's index against the model's features.
  int32_t status = qxrtGetFeatureAlignedTotalByteSize(&size, feature);
  if (status != qxrtSuccess) return status;
  const uint8_t* record = nullptr;
  // The low 22 bits of a handle are the feature's index. Setting them all leaves just the model
  // part for this lookup, and the same bits then pick the table entry below: index 3 reads the
  // fourth FeatureInfo.
  status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (status != qxrtSuccess) return status;
  std::memcpy(
      info,
      record + RdI32(record + offsetof(ModelRecord, feature_info_offset)) + (feature & 0x3fffff) * sizeof(FeatureInfo),
      sizeof *info);
  return qxrtSuccess;
}

// The caller's records of the model input that a resize segment reads: with one model input its
// list, otherwise the list of the input whose handle the segment reads. 44 when none is.
int32_t RoiInputInfo(const qxrt_ri_input_info_t** out, const QxrtRunInstance& ri, uint64_t input_handle,
                     const char* segment_name) {
  uint32_t input_num = 0;
  const uint64_t* handles = nullptr;
  int32_t status = qxrtGetInputFeatureNumber(&input_num, ri.model_handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureHandles(&handles, ri.model_handle);
  if (status != qxrtSuccess) return status;
  // Without lists from the caller the search is skipped and the call ends in the error below.
  if (ri.input_infos != nullptr) {
    for (uint32_t i = 0; i < input_num; ++i) {
      // A null list is passed over even when the model has a single input, which then ends in the
      // same error.
      if (ri.input_infos[i] == nullptr) continue;
      // Only the first record of a list is compared, so its handle stands for the whole list. With
      // a single input the handle is not looked at.
      if (input_num == 1 || ri.input_infos[i][0].feature_handle == input_handle) {
        *out = ri.input_infos[i];
        return qxrtSuccess;
      }
    }
  }
  qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalGetRoiInputInfo", QXRT_SOURCE_TAG,
                 "can not determine roi input for segment %s\n", segment_name);
  std::fflush(GetStderrDetail());
  return qxrtErrorInvalidConfig;
}

// Where the resized feature goes: a model output's region for batch `batch`, or the run
// instance's intermediate region.
int32_t OutputAddress(uint64_t* address, const QxrtRunInstance& ri, const FeatureInfo& info, uint32_t batch) {
  // An intermediate feature gets the plain start of the region, whatever the batch; its place
  // inside the region reaches the instructions through region_offset in GenerateRecords.
  if ((info.flags & kFeatureModelOutputFlag) == 0) {
    *address = ri.intermediate_region;
    return qxrtSuccess;
  }
  uint32_t output_num = 0;
  const uint64_t* outputs = nullptr;
  int32_t status = qxrtGetOutputFeatureNumber(&output_num, ri.model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureHandles(&outputs, ri.model_handle);
  if (status != qxrtSuccess) return status;
  // The match is made on feature_id because the address query takes the position i in the model's
  // output list, not a handle. Outputs whose entry cannot be read are passed over.
  for (uint32_t i = 0; i < output_num; ++i) {
    FeatureInfo candidate{};
    if (FeatureEntry(&candidate, outputs[i]) != qxrtSuccess || candidate.feature_id != info.feature_id) continue;
    status = qxrtInternalGetOutputAddressOfRecord(address, i, &ri);
    if (status != qxrtSuccess) return status;
    uint32_t size = 0;
    // Batches lie one whole aligned output apart: with a size of 4096 bytes, batch 2 starts 8192
    // bytes in.
    status = qxrtGetFeatureAlignedTotalByteSize(&size, outputs[i]);
    if (status != qxrtSuccess) return status;
    *address += uint64_t{batch} * size;
    return qxrtSuccess;
  }
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalGenResizeInputFc", QXRT_SOURCE_TAG,
                           "Internal error. Output index of resizer output not found\n");
  return qxrtErrorForDeveloper;
}

// Builds one sample's record from scratch. The instruction address it stores is still a word
// index, so the record is not usable until the last loop of GenerateRecords has rebased it.
void FillRecord(qxrt_funccall_t* record, uint32_t march, uint32_t first_word, uint32_t words, uint64_t cycles,
                uint64_t output_address, const qxrt_ri_input_info_t& input) {
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->format_word = kQxrtFunccallFormatWord;
  record->march = march;
  record->fc_flag = 1;
  record->instruction_address = first_word;  // made absolute once the code is frozen
  record->instruction_length = words;
  record->estimated_time_us = static_cast<uint32_t>(cycles / kClockMhz);
  record->reg[1] = output_address;
  record->reg[3] = input.y_ptr;
  record->reg[4] = input.uv_ptr;
  // Strides go into the registers in units of 16 bytes, 1920 becoming 120. This is exact only for
  // multiples of 16, which GenerateRecords requires.
  record->reg[5] = input.img_stride / 16;
  record->reg[6] = input.img_stride / 16;
  // All registers are marked unused first, then the five filled above get their types; in the
  // other order the loop would erase them.
  for (int32_t& type : record->reg_type) type = kQxrtRegisterTypeUnused;
  record->reg_type[1] = record->reg_type[3] = record->reg_type[4] = kRegisterAddress;
  record->reg_type[5] = record->reg_type[6] = kRegisterStride;
}

// The code buffer of one call, released on every path (frozen code stays with the run instance).
class CodeBuffer {
 public:
  ~CodeBuffer() { qxrtInternalArrayRelease(&vector_); }
  qxrt_vector_t* get() { return &vector_; }

 private:
  // Value-initialized, so the destructor meets a zeroed vector even when the buffer was never set
  // up.
  qxrt_vector_t vector_{};
};

// Goes over the records twice: the first loop appends the code of all samples to one buffer and
// notes word indexes, and once that buffer has its device address the last loop turns the indexes
// into addresses. `count` is written only on success; after a failure the records may be partly
// filled.
int32_t GenerateRecords(qxrt_funccall_t* records, uint32_t* count, uint32_t ri_id, const uint8_t* segment, int32_t n,
                        uint32_t batch) {
  // 1. and 2. The run instance, and a segment of one input and one output.
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (Rd32(segment + offsetof(SegmentInfo, input_count)) != 1 ||
      Rd32(segment + offsetof(SegmentInfo, output_count)) != 1) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // Offsets stored in a segment entry count from the entry's own start.
  const uint64_t input_handle = Rd64(segment + RdI32(segment + offsetof(SegmentInfo, inputs_offset)));
  const uint64_t output_handle = Rd64(segment + RdI32(segment + offsetof(SegmentInfo, outputs_offset)));
  const char* name = reinterpret_cast<const char*>(segment + RdI32(segment));
  // 3. The output feature, the model and the code buffer.
  FeatureInfo out{};
  status = FeatureEntry(&out, output_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint8_t* model = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&model, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const bool known = march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A || march == QXRT_MARCH_V31 ||
                     march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
  CodeBuffer code;
  // The product must fit the 32-bit capacity argument: 21474836 samples pass, one more is refused.
  if (uint64_t{static_cast<uint32_t>(n)} * kWordsPerSample > UINT32_MAX)
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  status = qxrtInternalVectorInitOnDevice(code.get(), known ? 8 : 0, static_cast<uint32_t>(n) * kWordsPerSample, 0);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // 4. The bytes of one sample of the output.
  uint32_t stored = 0;
  status =
      qxrtInternalGetFeatureAlignedByteSize(&stored, model + RdI32(model + offsetof(ModelRecord, feature_info_offset)) +
                                                         (output_handle & 0x3fffff) * sizeof(FeatureInfo));
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The first dimension counts samples, so this is the distance between the outputs of two
  // samples: 602112 bytes for 4 samples give 150528. The test avoids a division by zero.
  const uint64_t sample_bytes = out.aligned_dims[0] == 0 ? 0 : stored / out.aligned_dims[0];
  uint64_t running = 0;
  const qxrt_ri_input_info_t* inputs = nullptr;
  // 5. One record per sample.
  for (int32_t k = 0; k < n; ++k) {
    // The list is looked up on the first pass and then kept, so no caller list is needed when n is
    // 0. It must hold at least n records.
    if (inputs == nullptr) {
      status = RoiInputInfo(&inputs, *ri, input_handle, name);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
    }
    const qxrt_ri_input_info_t& input = inputs[k];
    // Configuration errors are held here while the sample's code and record are still produced;
    // the loop then stops with them. An error from the generator does not replace one already
    // held.
    int32_t failure = qxrtSuccess;
    // The stride must cover the width and be a multiple of 16: width 1000 with stride 1000 fails,
    // as 1000 % 16 is 8, while stride 1008 passes.
    if (input.img_stride < input.img_width || input.img_stride % 16 != 0 || input.img_stride == 0 ||
        input.img_height == 0) {
      qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalGenResizeInputFc", QXRT_SOURCE_TAG,
                     "resizer config is invalid. image h/w/s = %u,%u,%u\n", input.img_height, input.img_width,
                     input.img_stride);
      std::fflush(GetStderrDetail());
      failure = qxrtErrorInvalidConfig;
    }
    if (input.padding > 1) {
      qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalGenResizeInputFc", QXRT_SOURCE_TAG,
                     "pad mode %u is not support\n", input.padding);
      std::fflush(GetStderrDetail());
      failure = qxrtErrorInvalidConfig;
    }
    // Unlike the two checks above, a wrong source type ends the call at once, before the sample
    // adds any code.
    if (input.input_source != 1) return QXRT_TRACED(qxrtErrorIllegalInputSourceType);
    // 5.4. The sample's instructions and the end of its stream.
    const uint32_t first_word = code.get()->count;
    qxrt_roi_t roi;
    std::memcpy(roi.coord, input.roi_coord, sizeof roi.coord);
    std::memcpy(roi.dim, input.roi_size, sizeof roi.dim);
    uint64_t cycles = 0;
    // `running` moves the destination on by one sample per pass, while the output address in the
    // records is the same for all samples of the call.
    status = qxrt_process_genImageRoiresizeInstV31(code.get(), &cycles, out.valid_dims[1], out.valid_dims[2],
                                                   out.aligned_dims[2], input.img_height, roi, input.img_width,
                                                   input.img_stride, 1, 4, out.region_offset + running, input.padding,
                                                   input.uv_ptr != 0 ? 1 : 0, 0, 128, 0, 0);
    // Finishing happens inside the loop, so each sample's stream gets its own end and its record
    // can cover just that stretch.
    if (status == qxrtSuccess) status = qxrtInternalV31FinishInst(code.get());
    if (status != qxrtSuccess && failure == qxrtSuccess) failure = status;
    // 5.5. and 5.6. The output address and the record.
    uint64_t output_address = 0;
    status = OutputAddress(&output_address, *ri, out, batch);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    FillRecord(&records[k], march, first_word, code.get()->count - first_word, cycles, output_address, input);
    if (failure != qxrtSuccess) return QXRT_TRACED(failure);
    running += sample_bytes;
  }
  // 6. The code goes to the device and belongs to the run instance; the records point into it.
  uint64_t address = 0;
  // Sealing has to follow the last append, because the records need the code's final address.
  status = qxrtInternalSealDeviceArray(&address, code.get());
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (address == 0) return QXRT_TRACED(qxrtErrorTNXMemAllocFail);
  // The storage is cached device memory from the pools, released as such.
  status = qxrtInternalAddRiResource(ri_id, QxrtReleaseEntry{address, kReleasePooledCached, code.get()->count * 8, 0});
  if (status != qxrtSuccess) {
    qxrtInternalCachedFree(address);
    return QXRT_TRACED(status);
  }
  // Words are 8 bytes long: a sample that starts at word 150 begins 1200 bytes after the code's
  // address.
  for (int32_t k = 0; k < n; ++k) records[k].instruction_address = address + records[k].instruction_address * 8;
  *count = static_cast<uint32_t>(n);
  return qxrtSuccess;
}

}  // namespace

// The checked entrance to GenerateRecords. `records` must have room for n entries, and an n of 0
// still goes through the segment and model lookups.
int32_t qxrtInternalGenResizeInputFc(qxrt_funccall_t* records, uint32_t* count, uint32_t ri_id, const uint8_t* segment,
                                     int32_t n, uint32_t batch) {
  if (records == nullptr || count == nullptr || segment == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (n < 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  return GenerateRecords(records, count, ri_id, segment, n, batch);
}

}  // namespace qxdk

using namespace qxdk;

// Allocates the records of one segment, hands them to the run instance and has them filled for
// batch 0. The sample count is the first valid dimension of the segment's first input.
extern "C" int32_t qxrtRunCpuSegmentResizeInput(qxrt_funccall_t** records, uint32_t* count, uint32_t ri_id,
                                                const uint8_t* segment) {
  if (records == nullptr || count == nullptr || segment == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (Rd32(segment + offsetof(SegmentInfo, input_count)) < 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  FeatureInfo input{};
  int32_t status = FeatureEntry(&input, Rd64(segment + RdI32(segment + offsetof(SegmentInfo, inputs_offset))));
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t n = input.valid_dims[0];
  const uint64_t bytes = uint64_t{n} * sizeof(qxrt_funccall_t);
  // One entry is requested even for no samples, so that null means failure. The size limit matches
  // the 32-bit size in the release entry and also keeps n within int32_t for the call at the end.
  auto* block = static_cast<qxrt_funccall_t*>(
      bytes > UINT32_MAX ? nullptr : g_qxrt_memory_hook.calloc_hook(n != 0 ? n : 1, sizeof(qxrt_funccall_t)));
  if (block == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  status = qxrtInternalAddRiResource(
      ri_id, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(block), kReleaseHost, static_cast<uint32_t>(bytes), 0});
  // If registration fails the block is still owned here. Once it has succeeded, later errors must
  // not free the block, as the run instance will.
  if (status != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(block);
    return QXRT_TRACED(status);
  }
  *records = block;
  *count = 0;
  // The block and a zero count are handed out before generation starts, so a later failure leaves
  // `*records` set and `*count` at 0.
  if (n == 0) return qxrtSuccess;
  return qxrtInternalGenResizeInputFc(block, count, ri_id, segment, static_cast<int32_t>(n), 0);
}
