// Element types shared by the runtime and the compiler: codes, text names and bit widths.
#pragma once

#include <cstdint>

extern "C" {

/// Element type codes; fixed, because packed models store them.
enum qxrt_element_type_t : uint32_t {
  ELEMENT_TYPE_UNKNOWN = 0,
  ELEMENT_TYPE_INT8 = 1,
  ELEMENT_TYPE_INT16 = 2,
  ELEMENT_TYPE_INT32 = 3,
  ELEMENT_TYPE_INT64 = 4,
  ELEMENT_TYPE_FLOAT32 = 5,
  ELEMENT_TYPE_FLOAT64 = 6,
  ELEMENT_TYPE_UINT8 = 7,
  ELEMENT_TYPE_UINT16 = 8,
  ELEMENT_TYPE_UINT32 = 9,
  ELEMENT_TYPE_UINT64 = 10,
  ELEMENT_TYPE_INT1 = 11,
  ELEMENT_TYPE_INT2 = 12,
  ELEMENT_TYPE_INT4 = 13,
  ELEMENT_TYPE_UINT1 = 14,
  ELEMENT_TYPE_UINT2 = 15,
  ELEMENT_TYPE_UINT4 = 16,
  ELEMENT_TYPE_BOOL8 = 17,
  ELEMENT_TYPE_NUM = 18,
};

/// The text name of an element type ("int8", "float32", ...; "num" for 18). Status 0, or 14
/// (illegal element type) above 18, in which case `name` is left as it was.
int32_t qxrtGetElementTypeName(const char** name, uint32_t element_type);

/// The bit width of an element type (0 for unknown). Status 0, or 14 above 17.
int32_t qxrtGetElementBitSize(uint32_t* bit_size, uint32_t element_type);

}  // extern "C"
