// What the CPU operators share: the record sort whose order of equal keys reaches their outputs,
// the conversion of single values between the runtime's numeric element types, the binding of a
// segment's features and the native write of an output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/layout/nhwc.h"
#include "runtime/model/qxm_records.h"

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

/// The four dimensions of a feature record as the padding and layout functions take them.
qxrt_nhwc_t NhwcOf(const uint32_t dims[4]);

/// The element count of four dimensions.
inline uint64_t ElementCount(const uint32_t dims[4]) { return uint64_t{dims[0]} * dims[1] * dims[2] * dims[3]; }

/// A block of host memory from the runtime's memory hook, freed through the hook when it goes out
/// of scope.
struct HostBuffer {
  void* data = nullptr;
  HostBuffer() = default;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();
};

/// The features of a CPU segment of at most six inputs and six outputs, bound for the operator:
/// their records, CPU views, the outputs' device addresses and aligned total byte sizes.
struct CpuSegmentFeatures {
  const void* in_infos[6] = {};
  void* in_views[6] = {};
  const void* out_infos[6] = {};
  void* out_views[6] = {};
  uint64_t out_device[6] = {};
  uint32_t out_sizes[6] = {};
};

/// Binds the inputs and the outputs of the CPU segment of run instance `ri_id` into `features`.
/// 24 (reported) when the segment lists more than six inputs or outputs (nothing bound then) or
/// other than `inputs` inputs and `outputs` outputs; else the status of binding the inputs, then
/// that of the outputs.
int32_t BindCpuSegmentFeatures(uint32_t ri_id, const uint8_t* segment, uint32_t inputs, uint32_t outputs,
                               CpuSegmentFeatures* features);

/// The one int8 input and the one int8 output of a CPU segment, bound for the operator.
struct Int8UnaryOperands {
  FeatureInfo in{};
  FeatureInfo out{};
  const void* in_view = nullptr;
  void* out_view = nullptr;
  uint64_t out_device = 0;
  uint32_t out_size = 0;  // aligned total byte size of the output
  uint32_t in_size = 0;   // aligned total byte size of the input
};

/// Binds the single input and the single output of the CPU segment of run instance `ri_id`. 24
/// (reported) unless the segment has one input and one output, both int8, the output's aligned
/// dimensions fit its stored bytes and its valid dimensions lie within the aligned ones; else the
/// status of binding the input, the output, or of the input's aligned size (reported).
int32_t BindInt8UnaryOperands(uint32_t ri_id, const uint8_t* segment, Int8UnaryOperands* operands);

/// The write of the int8 result of a single-output operator: `result` (the valid region,
/// NHWC_NATIVE, in a buffer of the output's aligned size) is padded in place, laid out into the
/// output's view and written back to its device memory, even after `failure`, the operator's own
/// status so far. The layout follows a failed padding only with `lay_out_after_failed_padding`. The
/// first status that fails (reported) among `failure`, the padding and the layout; else that of the
/// write-back.
int32_t WriteInt8Result(const Int8UnaryOperands& operands, void* result, int32_t failure,
                        bool lay_out_after_failed_padding);

/// The native write of an output: the dense valid region `valid` (NHWC_NATIVE, the output's valid
/// dimensions and element type) is padded into `padded` (the output's aligned total byte size
/// `size`; it may be `valid` itself, padded in place), laid out from NHWC_NATIVE into the output's
/// layout in its CPU `view`, and `size` bytes are written back to `device`. 24 when the aligned
/// dimensions need more than `size` bytes; else the status of the padding, the layout or the
/// write-back (45).
int32_t WriteNativeOutput(const FeatureInfo& output, const void* valid, void* padded, void* view, uint64_t device,
                          uint32_t size);

}  // namespace qxdk
