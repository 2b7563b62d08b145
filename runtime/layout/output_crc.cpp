// The CRCs of a run instance's outputs over their meaningful bytes, their comparison with expected
// values, and the binary dump of an output whose CRC does not match.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/file_stream.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// Computes a CRC-32 for each output of a run instance over the bytes that carry results, and
// compares the values with expected ones when they are given. For each output the feature entry is
// copied from the model record, the data is fetched without padding, and the operator type and any
// dynamic N decide how many leading bytes count. Post-processing outputs state their own length in
// their first bytes, while other outputs take it from their valid dimensions. The first failure is
// remembered while the remaining outputs are still processed, and it decides the returned status.
// Data can also be written to a binary file whose name holds the output index, size and feature
// name.
void LogInvalid(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The line comes from the caller, but the function name is fixed, so messages raised in
// BoxWordSize are logged under the exported function.
void LogInvalid(int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qxrtInternalVWriteLogLine(1, GetStderrDetail(), line, "qxrtInternalFindOutputValidByteSize", QXRT_SOURCE_TAG, format,
                            args);
  va_end(args);
}

// The detection family's rule: a first 16-bit word with its low four bits zero counts boxes of 10.
int32_t BoxWordSize(uint64_t* size, const uint8_t* data, uint64_t data_bytes, const char* format) {
  // The word is put together from two bytes, low byte first, which works at any alignment. Data
  // shorter than two bytes reads as 0 and is refused below.
  const uint16_t w = data_bytes >= 2 ? static_cast<uint16_t>(data[0] | (data[1] << 8)) : 0;
  // Ten bytes per box plus ten leading bytes: a word of 0x0020 is 32, and 32 / 16 * 10 + 10 gives
  // 30 bytes for two boxes.
  const uint64_t s = uint64_t{w} / 16 * 10 + 10;
  if (data_bytes < 2 || (w & 0xF) != 0 || s > data_bytes) {
    LogInvalid(__LINE__, format, static_cast<unsigned>(w));
    return qxrtErrorInvalidOutputData;
  }
  *size = s;
  return qxrtSuccess;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

// The size is cleared first, so a refused output leaves 0 behind. The operator type picks the
// rule: 2, 4 and 6 read a box word, 3 reads a box word for int16 and a float otherwise, and the
// remaining types multiply their dimensions. A length beyond data_bytes is refused, so the caller
// can run the CRC over the result without reading past the buffer.
extern "C" int32_t qxrtInternalFindOutputValidByteSize(uint64_t* size, const void* data, uint64_t data_bytes,
                                                       int32_t operator_type, uint32_t element_type,
                                                       const uint32_t valid[4], uint32_t element_size,
                                                       int32_t dynamic_n) {
  *size = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (operator_type == 2 || operator_type == 4 || operator_type == 6) {
    return BoxWordSize(size, bytes, data_bytes,
                       "Invalid DetectionPostProcess output received with invalid data in first two bytes: %u\n");
  }
  if (operator_type == 3 && element_type == ELEMENT_TYPE_INT16) {
    return BoxWordSize(size, bytes, data_bytes,
                       "Invalid RcnnPostProcess output received with invalid data in first two bytes: %u\n");
  }
  if (operator_type == 3) {
    float f = 0;
    // Copied rather than dereferenced because the bytes need not be aligned for a float.
    if (data_bytes >= 4) std::memcpy(&f, bytes, 4);
    // Exactly integral, not negative, a multiple of 24 and inside the data.
    const bool integral =
        data_bytes >= 4 && f >= 0 && f < 4294967296.0f && f == static_cast<float>(static_cast<uint64_t>(f));
    // The range test comes before the conversion, since converting a NaN, negative or too large
    // float to an integer is undefined; NaN fails the comparisons.
    const uint64_t u = integral ? static_cast<uint64_t>(f) : 0;
    // The float holds the byte length of the 24-byte boxes, and 24 leading bytes come on top: 48.0
    // means two boxes and a size of 72.
    if (!integral || u % 24 != 0 || u + 24 > data_bytes) {
      LogInvalid(__LINE__, "Invalid RcnnPostProcess output received with invalid data in first two bytes: %.4f\n",
                 static_cast<double>(f));
      return qxrtErrorInvalidOutputData;
    }
    *size = u + 24;
    return qxrtSuccess;
  }
  // A dynamic N counts only from 0 to the valid N; a negative or larger one falls back to the full
  // valid N. With valid dimensions 8, 1, 1, 4 and 4-byte elements, a dynamic N of 3 gives 48 bytes
  // and -1 gives 128. Zero is accepted and gives an empty range.
  const uint64_t n =
      dynamic_n >= 0 && static_cast<uint32_t>(dynamic_n) <= valid[0] ? static_cast<uint32_t>(dynamic_n) : valid[0];
  const uint64_t s = n * valid[1] * valid[2] * valid[3] * element_size;
  if (s > data_bytes) return qxrtErrorInvalidOutputData;
  *size = s;
  return qxrtSuccess;
}

// Writes the bytes unchanged to a file in the path built from the prefix. The path buffer comes
// from the host calloc hook and is freed on success and failure alike once it has been allocated.
// Null prefix and name are replaced by empty text.
extern "C" int32_t qxrtInternalDumpFeatureBinary(const char* prefix, uint32_t output_index, const void* data,
                                                 size_t size, const char* name) {
  char* path = static_cast<char*>(g_qxrt_memory_hook.calloc_hook(4096, 1));
  if (path == nullptr) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalDumpFeatureBinary", QXRT_SOURCE_TAG,
                             "%s is null: %s\n", "(null)", std::strerror(errno));
    return qxrtErrorMemoryAllocationFail;
  }
  std::snprintf(path, 4096, "%s_crcfail_qxdk_output%u_size%lu_feature_%s.dat", prefix != nullptr ? prefix : "",
                output_index, static_cast<unsigned long>(size), name != nullptr ? name : "");
  char header[kQxrtErrorHeaderSize];
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtInternalDumpFeatureBinary", QXRT_SOURCE_TAG);
  QxrtFileStream stream;
  int32_t status = qxrtInternalOpenFstreamWithErrHeader(&stream, path, "w", header);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
  } else {
    // With size 0 no write is attempted, so data is not touched and the file stays empty.
    if (size != 0 && std::fwrite(data, 1, size, stream.stream) != size) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalDumpFeatureBinary", QXRT_SOURCE_TAG,
                               "Error to write data to %s: %s\n", path, std::strerror(errno));
      status = qxrtErrorCannotOpenFile;
    }
    // The stream is closed after a failed write too, and a failing close counts as an error
    // because buffered bytes may reach the file only then.
    if (qxrtInternalCloseFstreamWithErrHeader(&stream, header) != qxrtSuccess) status = qxrtErrorCannotOpenFile;
  }
  g_qxrt_memory_hook.free_hook(path);
  return status;
}

extern "C" int32_t qxrtGetOutputCrcAndVerify(uint32_t** crcs, int32_t ri_id, const uint32_t* expected,
                                             int32_t expected_count, const char* dump_prefix) {
  if (crcs == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id));
  if (status != qxrtSuccess) return status;
  // The look-up can succeed for a slot that is not in use, so the flag is checked before the model
  // handle is read.
  if (ri == nullptr || ri->in_use == 0) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  uint32_t count = 0;
  const uint64_t* outputs = nullptr;
  status = qxrtGetOutputFeatureNumber(&count, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Both counts are widened to 64 bits, so a negative expected_count cannot match a large unsigned
  // count.
  if (expected != nullptr && static_cast<int64_t>(expected_count) != static_cast<int64_t>(count)) {
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtGetOutputCrcAndVerify", QXRT_SOURCE_TAG,
                             "Output verification fails. Expect number of outputs: %d, actual: %u\n", expected_count,
                             count);
    std::fflush(GetStderrDetail());
    return qxrtErrorOutputCrc32VerifyFail;
  }
  if (count == 0) return qxrtSuccess;
  auto* result = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(sizeof(uint32_t) * count));
  if (result == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  int32_t failure = qxrtSuccess;
  bool mismatch = false;
  // Keeps the first failure only; later ones do not replace it.
  auto fail = [&failure](int32_t s) {
    if (s != qxrtSuccess && failure == qxrtSuccess) failure = s;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t feature = outputs[i];
    result[i] = 0;
    const uint8_t* record = nullptr;
    // The low 22 bits of a feature handle are its index within the model. Setting them all gives
    // the handle for the model, and masking them out below gives the position in the array of
    // feature entries.
    status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
    uint32_t aligned_size = 0;
    if (status == qxrtSuccess) status = qxrtGetFeatureAlignedTotalByteSize(&aligned_size, feature);
    if (status != qxrtSuccess) {
      fail(status);
      continue;
    }
    FeatureInfo info;
    // The 32-bit value at byte 224 of the record is the offset of the feature array from the start
    // of the record. Copying the entry avoids relying on its alignment.
    std::memcpy(&info, record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo), sizeof(info));
    // The file-name form of the feature's name: every "/" becomes "_".
    char name[3840] = {};
    const char* feature_name = nullptr;
    if (qxrtGetFeatureName(&feature_name, feature) == qxrtSuccess && feature_name != nullptr) {
      std::snprintf(name, sizeof name, "%s", feature_name);
    }
    for (char* c = name; *c != '\0'; ++c) {
      if (*c == '/') *c = '_';
    }
    uint32_t element_size = 0;
    status = qxrtGetElementSize(&element_size, info.element_type);
    if (status != qxrtSuccess) {
      fail(status);
      continue;
    }
    void* data = nullptr;
    status = qxrtRiGetOutputData(&data, ri_id, i, WORK_MALLOC_NATIVE_NOPADDING);
    uint64_t valid_size = 0;
    // Success without a buffer is turned into an error, so the CRC never runs over a null pointer.
    if (status == qxrtSuccess && data == nullptr) status = qxrtErrorForDeveloper;
    if (status == qxrtSuccess) {
      const uint32_t header = info.definer == 8 ? info.header_size : 0;
      // Upper bound for the valid size: batches times N times the bytes of one N, including the
      // header for definer 8. One batch of 1 x 2 x 3 x 4 int16 values gives 48 bytes.
      const uint64_t data_bytes =
          uint64_t{ri->runtime_batch_num} * info.valid_dims[0] *
          (uint64_t{info.valid_dims[1]} * info.valid_dims[2] * info.valid_dims[3] * element_size + header);
      // -1 stands for no dynamic N and makes the size function use the full valid N.
      int32_t dynamic_n = -1;
      if (info.dynamic_n_index >= 0) {
        status = qxrtInternalGetDynamicN(&dynamic_n, ri, info.dynamic_n_index);
        if (status != qxrtSuccess) QXRT_REPORT_ERROR(status);
      }
      if (status == qxrtSuccess) {
        status = qxrtInternalFindOutputValidByteSize(&valid_size, data, data_bytes, static_cast<int32_t>(info.definer),
                                                     info.element_type, info.valid_dims, element_size, dynamic_n);
      }
    }
    fail(status);
    // A failed output gets CRC 0, but its failure is already recorded and makes the whole call
    // fail at the end.
    const uint32_t crc = status == qxrtSuccess ? Crc32(data, valid_size) : 0;
    result[i] = crc;
    if (expected != nullptr) {
      if (crc == expected[i]) {
        qxrtLogAtLevel(2, 1, GetStdoutDetail(), __LINE__, "qxrtGetOutputCrcAndVerify", QXRT_SOURCE_TAG,
                       "output %u crc: %x\n", i, crc);
      } else {
        qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtGetOutputCrcAndVerify", QXRT_SOURCE_TAG,
                                 "output %u crc mismatch. Expect %x, Actual %x\n", i, expected[i], crc);
        std::fflush(GetStderrDetail());
        mismatch = true;
        if (dump_prefix == nullptr && data != nullptr) {
          fail(qxrtInternalDumpFeatureBinary("", i, data, static_cast<size_t>(valid_size), name));
        }
      }
    } else if (dump_prefix != nullptr && data != nullptr) {
      fail(qxrtInternalDumpFeatureBinary(dump_prefix, i, data, static_cast<size_t>(valid_size), name));
    }
    // The buffer belongs to this loop and is released only after the dump has used it.
    if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  }
  // A failure on one output discards the whole array, so the caller gets either all the CRCs or a
  // null pointer.
  if (failure != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(result);
    *crcs = nullptr;
    return QXRT_TRACED(failure);
  }
  *crcs = result;
  // A mismatch still hands the computed CRCs to the caller, who then owns the array from the host
  // malloc hook.
  return mismatch ? qxrtErrorOutputCrc32VerifyFail : qxrtSuccess;
}
