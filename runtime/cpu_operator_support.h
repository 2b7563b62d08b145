// What the CPU operators share: the record sort whose order of equal keys reaches their outputs,
// the conversion of single values between the runtime's numeric element types, and the native
// write of an output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qxm_records.h"

extern "C" {

/// The comparison of two records of qxrtInternalSortRecords: negative when `a` must come before
/// `b`. `user` is the value handed to the sort.
typedef int32_t (*qxrt_record_compare_t)(const void* a, const void* b, void* user);

/// Sorts `count` records of `size` bytes at `base` in place: a quicksort with median-of-three
/// pivots, an explicit stack and parts of at most five records left to a final insertion sort
/// behind a sentinel. It is one fixed algorithm, so records that compare equal end in the same
/// order on every build. A comparison that is no total order gives some permutation of the
/// records; the scans never leave the records.
void qxrtInternalSortRecords(void* base, size_t count, size_t size, qxrt_record_compare_t compare, void* user);

/// Whether values of `element_type` can be converted: 0 for the ten numeric types (1 to 10), 24
/// (illegal CPU operator) for the unknown, sub-byte and boolean types (0, 11 to 17), 14 (illegal
/// element type) above 17.
int32_t qxrtInternalCheckConvertibleElementType(uint32_t element_type);

/// Converts one value of type `src_type` at `src` into type `dst_type` at `dst` (native byte
/// order; the two may overlap): integers wrap to the destination width, integers become floats
/// rounded to nearest, float32 and float64 round to nearest into each other, and floats become
/// integers truncated toward zero and then wrapped as integers are (the integer modulo 2 to the
/// destination width; NaN and infinities give 0). 0, or the status of
/// qxrtInternalCheckConvertibleElementType for the first type it refuses (source first); nothing
/// is written then.
int32_t qxrtInternalConvertElement(void* dst, uint32_t dst_type, const void* src, uint32_t src_type);

}  // extern "C"

namespace qxdk {

/// The native write of an output: the dense valid region `valid` (NHWC_NATIVE, the output's valid
/// dimensions and element type) is padded into `padded` (the output's aligned total byte size
/// `size`; it may be `valid` itself, padded in place), laid out from NHWC_NATIVE into the output's
/// layout in its CPU `view`, and `size` bytes are written back to `device`. 24 when the aligned
/// dimensions need more than `size` bytes; else the status of the padding, the layout or the
/// write-back (45).
int32_t WriteNativeOutput(const FeatureInfo& output, const void* valid, void* padded, void* view, uint64_t device,
                          uint32_t size);

}  // namespace qxdk
