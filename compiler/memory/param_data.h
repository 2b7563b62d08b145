// The DDR images of constant tensors, as the parameter placement and the parameter image write
// them.
#pragma once

#include <cstdint>

#include "compiler/debug/ddr_write_executor.h"

namespace qxdk {

class Tensor;

/// Writes the DDR image of `tensor`'s data as stored into [begin, end), for literal comparison.
/// `convert` rearranges the native values into the tensor's layout. int8, int16, int32, int64, float32, uint8, uint16,
/// uint32, int4 and uint4 have an image.
void WriteStoredDdrImage(const Tensor& tensor, uint8_t* begin, uint8_t* end, NativeRoiConversion convert);

/// Writes the DDR image of `tensor` into [begin, end) in the tensor's byte order: 16-, 32- and
/// 64-bit values of a big-endian tensor are byte-swapped first. int4, int8, int16, int32, int64,
/// uint4, uint16 and uint32 have an image.
void WriteParameterDdrImage(const Tensor& tensor, uint8_t* begin, uint8_t* end, NativeRoiConversion convert);

}  // namespace qxdk
