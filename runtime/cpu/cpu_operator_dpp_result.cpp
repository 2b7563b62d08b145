// The CPU operator of post-process-DPP-result segments: per batch, the detection unit's list of
// packed box records becomes a plain tensor of a fixed number of six-value slots in the output's
// element type, the slots after the last box filled with one value.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/cpu/cpu_operator_support.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// The host memory of one call, freed however it ends.
struct Work {
  // Filled by the input binding, so it must stay valid until the batch loop has read it; the other
  // two are allocated once every check has passed.
  void* copy = nullptr;
  uint8_t* valid = nullptr;
  uint8_t* padded = nullptr;
  ~Work() {
    g_qxrt_memory_hook.free_hook(copy);
    g_qxrt_memory_hook.free_hook(valid);
    g_qxrt_memory_hook.free_hook(padded);
  }
};

// Bytes per field, indexed by the type codes 1 to 4 of the parameter block. Entry 0 is a filler:
// PostProcessDppResult rejects codes outside 1 to 4 before anything indexes this table.
constexpr uint32_t kFieldSizes[5] = {0, 1, 2, 4, 8};

// The count element of a batch's header: unsigned 8 or 16 bits, or the low 32 bits.
uint32_t CountElement(const uint8_t* p, uint32_t element_size) {
  // The bytes are read low first, so 0x20 0x01 with two-byte elements gives 288. Eight-byte
  // elements take the last path and lose their upper half.
  if (element_size == 1) return p[0];
  if (element_size == 2) return static_cast<uint32_t>(p[0] | p[1] << 8);
  return Rd32(p);
}

// The batch loop: every slot of every batch converted into `valid`. The first failure.
int32_t CalculatePostProcessDppResult(const int32_t* words, const FeatureInfo& in, const uint8_t* copy,
                                      uint32_t in_size, const FeatureInfo& out, uint32_t out_size, uint8_t* valid) {
  const int32_t fill = words[0];
  const auto slots = static_cast<uint32_t>(words[7]);
  const auto record_bytes = static_cast<uint32_t>(words[8]);
  // A record spans six input elements, and the first record of each batch is the header holding
  // the count. With two-byte elements, records are 12 bytes and box 0 starts at byte 12.
  const uint64_t record = 6 * uint64_t{in_size};
  const uint64_t batch_in = record * in.valid_dims[2];
  const uint64_t slot_out = 6 * uint64_t{out_size};
  int32_t status = qxrtSuccess;
  for (uint32_t n = 0; n < in.valid_dims[0]; ++n) {
    // An unsupported element size ends the whole loop, whereas a bad count further down costs only
    // its own batch.
    if (in_size != 1 && in_size != 2 && in_size != 4 && in_size != 8) {
      qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtCalculatePostProcessDppResult", QXRT_SOURCE_TAG,
                     "Input element type is not supported.");
      return qxrtErrorIllegalElementType;
    }
    const uint8_t* batch = copy + n * batch_in;
    const uint32_t k = CountElement(batch, in_size);
    // The count is in bytes, so it must be a whole number of boxes: 48 with record_bytes 16 gives
    // 3 boxes, and 50 is refused. A refused batch is skipped and keeps the zeros of the buffer,
    // not the fill value, while later batches are still converted. The caller has ruled out a zero
    // divisor.
    if (k % record_bytes != 0) {
      if (status == qxrtSuccess) status = qxrtErrorIllegalCPUOperator;
      continue;
    }
    const uint32_t boxes = k / record_bytes;
    uint8_t* out_batch = valid + n * slot_out * slots;
    for (uint32_t s = 0; s < slots; ++s) {
      uint8_t* slot = out_batch + s * slot_out;
      // Boxes beyond the last slot are dropped, so a large count cannot push the read past the
      // slots + 1 records the caller requires.
      if (s + 1 <= boxes) {
        const uint8_t* field = batch + (s + 1) * record;
        // Input fields are packed by their own widths while output values are evenly spaced. Codes
        // 2, 2, 2, 2, 1, 1 read at byte offsets 0, 2, 4, 6, 8 and 9.
        for (int f = 0; f < 6; ++f) {
          qxrtInternalConvertElement(slot + f * out_size, out.element_type, field, static_cast<uint32_t>(words[1 + f]));
          field += kFieldSizes[words[1 + f]];
        }
      } else {
        for (int f = 0; f < 6; ++f) {
          qxrtInternalConvertElement(slot + f * out_size, out.element_type, &fill, ELEMENT_TYPE_INT32);
        }
      }
    }
  }
  return status;
}

int32_t PostProcessDppResult(uint32_t ri_id, const uint8_t* segment) {
  // The binding arrays below hold one entry each, so the counts are settled before binding.
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const void* in_infos[1] = {};
  const void* out_infos[1] = {};
  void* out_views[1] = {};
  uint64_t out_device[1] = {};
  uint32_t out_sizes[1] = {};
  Work work;
  const uint32_t kinds[1] = {2};
  const uint8_t flags[1] = {0};
  int32_t status = qxrtInternalBindCpuSegmentInputs(in_infos, &work.copy, nullptr, ri_id, kinds, flags);
  if (status != qxrtSuccess) return status;
  status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
  if (status != qxrtSuccess) return status;
  FeatureInfo in, out;
  std::memcpy(&in, in_infos[0], sizeof in);
  std::memcpy(&out, out_infos[0], sizeof out);
  // Nine 32-bit words make 36 bytes; the size is checked before the block is read.
  if (out.valid_dims[0] != in.valid_dims[0] || Rd32(segment + 68) != 36)
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  int32_t words[9];
  const uint8_t* block = segment + RdI32(segment + 64);
  for (int i = 0; i < 9; ++i) words[i] = RdI32(block + 4 * i);
  uint64_t field_bytes = 0;
  // Validates each code before it is used as an index, and adds up the packed width for the
  // comparison with the record size further down.
  for (int f = 1; f <= 6; ++f) {
    if (words[f] < 1 || words[f] > 4) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    field_bytes += kFieldSizes[words[f]];
  }
  // A zero in word 8 would divide by zero in the batch loop, and word 7 must not be negative
  // before it is cast to unsigned.
  if (words[8] == 0 || words[7] < 0 || static_cast<uint32_t>(words[7]) != out.valid_dims[2]) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  uint32_t in_size = 0;
  uint32_t out_size = 0;
  status = qxrtGetElementSize(&in_size, in.element_type);
  if (status == qxrtSuccess) status = qxrtGetElementSize(&out_size, out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const auto slots = static_cast<uint32_t>(words[7]);
  // The extra record is the header: 100 slots need at least 101 input records. The sum is taken in
  // 64 bits so that it cannot wrap to a small number.
  if (in.valid_dims[0] == 0 || in.valid_dims[1] == 0 || in.valid_dims[2] == 0 || out.valid_dims[1] != 1 ||
      in.valid_dims[1] != 1 || out.valid_dims[3] != 6 || in.valid_dims[3] != 6 ||
      uint64_t{in.valid_dims[2]} < uint64_t{slots} + 1 || in.valid_dims[0] != out.valid_dims[0]) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // Fields wider than a record would be read past the last record of the copy; an output type
  // that no value converts to would leave every slot unwritten.
  if (field_bytes > 6 * uint64_t{in_size}) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  status = qxrtInternalCheckConvertibleElementType(out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Size of the output without padding. With zero slots it is 0, and one byte is requested
  // instead, since an allocator may answer a zero size with null, which would look like a failure
  // here.
  const uint64_t valid_bytes = uint64_t{out.valid_dims[0]} * slots * 6 * out_size;
  work.valid = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(valid_bytes != 0 ? valid_bytes : 1, 1));
  work.padded = static_cast<uint8_t*>(g_qxrt_memory_hook.calloc_hook(out_sizes[0] != 0 ? out_sizes[0] : 1, 1));
  if (work.valid == nullptr || work.padded == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  status = CalculatePostProcessDppResult(words, in, static_cast<const uint8_t*>(work.copy), in_size, out, out_size,
                                         work.valid);
  // A failed batch loop is traced but does not stop the write, so the batches that did convert
  // still reach the output. Its status takes precedence over that of the write.
  if (status != qxrtSuccess) QXRT_TRACED(status);
  const int32_t written = WriteNativeOutput(out, work.valid, work.padded, out_views[0], out_device[0], out_sizes[0]);
  if (status == qxrtSuccess) status = QXRT_TRACED(written);
  return status;
}

}  // namespace
}  // namespace qxdk

int32_t qxrtRunCpuSegmentPostProcessDppResult(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::PostProcessDppResult(ri_id, segment);
}
