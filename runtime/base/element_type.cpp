// The element-type table of the runtime and its lookups.
#include "runtime/base/element_type.h"

#include <cstdio>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

struct ElementTypeRow {
  const char* name;
  uint32_t bits;
};

// Indexed by code.
constexpr ElementTypeRow kElementTypes[] = {
    {"unknown", 0},  {"int8", 8},  {"int16", 16},  {"int32", 32},  {"int64", 64},  {"float32", 32},
    {"float64", 64}, {"uint8", 8}, {"uint16", 16}, {"uint32", 32}, {"uint64", 64}, {"int1", 1},
    {"int2", 2},     {"int4", 4},  {"uint1", 1},   {"uint2", 2},   {"uint4", 4},   {"bool8", 8},
};
static_assert(sizeof(kElementTypes) / sizeof(kElementTypes[0]) == ELEMENT_TYPE_NUM);

}  // namespace

extern "C" {

int32_t qxrtGetElementTypeName(const char** name, uint32_t element_type) {
  if (name == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (element_type == ELEMENT_TYPE_NUM) {
    *name = "num";
    return qxrtSuccess;
  }
  if (element_type > ELEMENT_TYPE_NUM) return qxrtErrorIllegalElementType;
  *name = kElementTypes[element_type].name;
  return qxrtSuccess;
}

int32_t qxrtGetElementBitSize(uint32_t* bit_size, uint32_t element_type) {
  if (bit_size == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (element_type >= ELEMENT_TYPE_NUM) return qxrtErrorIllegalElementType;
  *bit_size = kElementTypes[element_type].bits;
  return qxrtSuccess;
}

int32_t qxrtGetElementSize(uint32_t* byte_size, uint32_t element_type) {
  if (byte_size == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (element_type >= ELEMENT_TYPE_NUM) return qxrtErrorIllegalElementType;
  *byte_size = kElementTypes[element_type].bits / 8;
  return qxrtSuccess;
}

int32_t qxrtGetElementUnderlyingTypeSize(uint32_t* byte_size, uint32_t element_type) {
  if (byte_size == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // Callers refuse these types themselves; the table must still not be read past its end.
  if (element_type >= ELEMENT_TYPE_NUM) return qxrtErrorIllegalElementType;
  const uint32_t bits = kElementTypes[element_type].bits;
  if (bits <= 2) {
    FILE* stream = qxdk::GetStderrDetail();
    qxdk::qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG,
                                   "int1/int2/uint1/uint2 is not supported yet");
    std::fflush(stream);
    return qxrtErrorIllegalElementType;
  }
  *byte_size = (bits + 7) / 8;
  return qxrtSuccess;
}

}  // extern "C"
