// The small enumerations that describe a model's features: input sources, quantisation types,
// description types and operator types, with the names the runtime gives them.
#pragma once

#include <cstdint>

extern "C" {

/// Where a model input comes from.
enum qxrt_input_source_t : uint32_t {
  INPUT_SOURCE_DDR = 0,      ///< the caller places the input in device memory
  INPUT_SOURCE_RESIZER = 1,  ///< the resizer writes it
  INPUT_SOURCE_PYRAMID = 2,  ///< the camera pyramid's output
  INPUT_SOURCE_NUM = 3,
};

/// How a feature's values are quantised.
enum qxrt_quanti_type_t : int32_t {
  QUANTIZED_BY_NONE = 0,   ///< a float32 feature
  QUANTIZED_BY_SHIFT = 1,  ///< per-channel power-of-two shifts
  QUANTIZED_BY_SCALE = 2,  ///< per-channel float scales
};

/// The form of a model's or a feature's description.
enum qxrt_description_type_t : int32_t {
  DESCRIPTION_TYPE_TEXT = 1,    ///< a NUL-terminated text
  DESCRIPTION_TYPE_BINARY = 2,  ///< a block that begins with the tag bytes 0x62, 0x49, 0x6E, 0xE0
};

/// The kind of operator that produces a model output (runtime/model/operator_types.def).
enum qxrt_operator_type_t : int32_t {
#define QXRT_OPERATOR_TYPE(code, name) name = code,
#include "runtime/model/operator_types.def"
};

/// The name of an input source ("DDR", "resizer", "pyramid"). Status 0; 15 above 2, and 8 with
/// the three-line error trace for a null slot; the slot is written only on success.
int32_t qxrtGetInputSourceName(const char** name, uint32_t input_source);

/// The name of an operator type ("OUTPUT_BY_CONV", ...); "OUTPUT_BY_UNKNOWN" for 0 and for every
/// value outside the table. Never fails.
const char* qxrtInternalGetOperatorTypeName(int32_t operator_type);

}  // extern "C"
