// Element types shared by the runtime and the compiler: codes, text names, bit widths and byte sizes.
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

// Each query writes its slot only on success; a null slot gives status 8 with the three-line
// error trace.

/// The text name of an element type ("int8", "float32", ...; "num" for 18). Status 0, or 14
/// (illegal element type) above 18, in which case `name` is left as it was.
int32_t qxrtGetElementTypeName(const char** name, uint32_t element_type);

/// The bit width of an element type (0 for unknown). Status 0, or 14 above 17.
int32_t qxrtGetElementBitSize(uint32_t* bit_size, uint32_t element_type);

/// The bit width divided by 8, rounded down: 0 for unknown and the 1-, 2- and 4-bit types.
/// Status 0, or 14 above 17.
int32_t qxrtGetElementSize(uint32_t* byte_size, uint32_t element_type);

/// The bytes a buffer gives each element: the bit width rounded up to whole bytes (1 for the
/// 4-bit types). Types of 2 bits or fewer are refused with 14 and the log line "int1/int2/uint1/uint2
/// is not supported yet"; types above 17 with 14 alone.
int32_t qxrtGetElementUnderlyingTypeSize(uint32_t* byte_size, uint32_t element_type);

}  // extern "C"
