// The reference executor of DDR writes: the bytes a constant tensor occupies in DDR, computed on the
// host exactly as the device would hold them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/native_layout_conversion.h"
#include "common/t4.h"

namespace qxdk {

class Tensor;

/// The layout conversion that ExecuteDdrWrite runs over the region it writes; it has the signature
/// of ConvertLayoutRoiFromNative, which production callers always use.
using NativeRoiConversion = int32_t (*)(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type,
                                        const T4<uint32_t>& dims, const T4<uint32_t>& roi_begin,
                                        const T4<uint32_t>& roi_size);

/// Writes the DDR image of `tensor` (its root, when it is a child view) into [ddr_begin, ddr_end):
/// `data` holds the root's values in native NHWC order over its real dims, one value per element
/// (the low nibble for int4 and uint4). `roi` selects the part written; a `roi` with any zero dim
/// writes the whole root. Bytes that no block covers keep their contents. A block that would end
/// past `ddr_end` is the internal error "Executor ddr write out of bound for tensor " with the
/// description of `tensor` as passed: the callers size the range from the tensor's own layout.
///
/// Instantiated for int8_t (int8, int4), int16_t, int32_t, int64_t, float, uint8_t (uint8, uint4),
/// uint16_t and uint32_t; T must be the storage type of the root's element type.
template <typename T>
void ExecuteDdrWrite(const Tensor& tensor, const std::vector<T>& data, uint8_t* ddr_begin, uint8_t* ddr_end,
                     const Roi& roi, NativeRoiConversion convert = &ConvertLayoutRoiFromNative);

}  // namespace qxdk
