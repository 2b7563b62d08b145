// The element byte size of buffers, the three-line error trace and host temporaries.
#include "runtime/data_helpers.h"

#include "runtime/element_type.h"
#include "runtime/global_config.h"
#include "runtime/log.h"
#include "runtime/status.h"

extern "C" int32_t qxrtGetElementUnderlyingTypeSize(uint32_t* size, uint32_t element_type) {
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, element_type) != qxrtSuccess) return qxrtErrorIllegalElementType;
  if (bits <= 2) {
    qxdk::qxrtInternalWriteLogLine(1, qxdk::GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                                   "int1/int2/uint1/uint2 is not supported yet");
    std::fflush(qxdk::GetStderrDetail());
    return qxrtErrorIllegalElementType;
  }
  *size = (bits + 7) / 8;
  return qxrtSuccess;
}

namespace qxdk {

void ReportThreeLineTrace(uint32_t status, const char* file_id, int line) {
  StderrPrintLine(qxrtGetErrorName(status));
  StderrPrintLine(file_id);
  StderrPrintInt(line);
}

HostTemporary::HostTemporary(size_t bytes) {
  // A zero-byte request still asks for one byte, so that null means only that the hooks failed.
  data_ = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(bytes != 0 ? bytes : 1));
}

HostTemporary::~HostTemporary() {
  if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
}

}  // namespace qxdk
