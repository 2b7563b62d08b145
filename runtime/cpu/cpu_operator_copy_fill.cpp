// The CPU operator of copy-fill segments: the output is the second input with one block replaced
// by a block of the first input, shifted by a constant and converted to the output's element type.
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// 14 above 17, 24 for the sub-byte and boolean types, else 0.
int32_t CheckConvertible(uint32_t type) {
  if (type > 17) return qxrtErrorIllegalElementType;
  if (type >= 11 || type == 0) return qxrtErrorIllegalCPUOperator;
  return qxrtSuccess;
}

// A float truncated toward zero; values outside int32 (and NaN) give INT32_MIN on every build.
int32_t Truncate(double f) {
  // Both bounds lie one past the int32 range because the fraction is dropped afterwards:
  // 2147483647.5 still gives 2147483647. The negated test also sends NaN here, since a comparison
  // with NaN is false; casting such values directly would be undefined.
  if (!(f > -2147483649.0 && f < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Reads one element at a byte address as int32, the common form in which the value offset is
// added. Multi-byte values are assembled or copied bytewise, so `p` needs no alignment.
int32_t ToInt32(const uint8_t* p, uint32_t type) {
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return static_cast<int8_t>(p[0]);
    case ELEMENT_TYPE_INT16:
      return static_cast<int16_t>(p[0] | (p[1] << 8));
    case ELEMENT_TYPE_UINT8:
      return p[0];
    case ELEMENT_TYPE_UINT16:
      return p[0] | (p[1] << 8);
    case ELEMENT_TYPE_FLOAT32: {
      float f;
      std::memcpy(&f, p, 4);
      return Truncate(f);
    }
    case ELEMENT_TYPE_FLOAT64: {
      double f;
      std::memcpy(&f, p, 8);
      return Truncate(f);
    }
    // Values beyond int32 wrap and are not clamped: uint32 3000000000 becomes -1294967296, and
    // int64 4294967301 becomes 5.
    default:  // int32, uint32, int64, uint64: the low 32 bits
      return static_cast<int32_t>(Rd32(p));
  }
}

// Stores an int32 as one element of `type`. Narrow integers keep the low bits without saturating,
// so 300 is stored as 44 in either 8-bit type.
void FromInt32(uint8_t* p, uint32_t type, int32_t v) {
  switch (type) {
    case ELEMENT_TYPE_INT8:
    case ELEMENT_TYPE_UINT8:
      p[0] = static_cast<uint8_t>(v);
      return;
    case ELEMENT_TYPE_INT16:
    case ELEMENT_TYPE_UINT16: {
      const auto x = static_cast<uint16_t>(v);
      std::memcpy(p, &x, 2);
      return;
    }
    case ELEMENT_TYPE_INT32:
    case ELEMENT_TYPE_UINT32:
      std::memcpy(p, &v, 4);
      return;
    case ELEMENT_TYPE_INT64: {
      const int64_t x = v;
      std::memcpy(p, &x, 8);
      return;
    }
    // Widened through int64 first, so a negative value is sign-extended: -1 is stored as 64 set
    // bits.
    case ELEMENT_TYPE_UINT64: {
      const auto x = static_cast<uint64_t>(static_cast<int64_t>(v));
      std::memcpy(p, &x, 8);
      return;
    }
    // Integers beyond 24 bits are rounded here: 16777217 is stored as 16777216.
    case ELEMENT_TYPE_FLOAT32: {
      const auto x = static_cast<float>(v);
      std::memcpy(p, &x, 4);
      return;
    }
    default: {
      const auto x = static_cast<double>(v);
      std::memcpy(p, &x, 8);
      return;
    }
  }
}

uint64_t Count(const FeatureInfo& f) {
  return uint64_t{f.valid_dims[0]} * f.valid_dims[1] * f.valid_dims[2] * f.valid_dims[3];
}

qxrt_nhwc_t Nhwc(const uint32_t d[4]) {
  return {static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
          static_cast<int32_t>(d[3])};
}

// Converts the whole first input to the output's type, overlays bytes from it on a copy of the
// second input, then pads that copy and lays it out into the output's view.
int32_t CopyFill(uint32_t ri_id, const uint8_t* segment) {
  const void* in_infos[6] = {};
  const void* out_infos[1] = {};
  void* in_views[6] = {};
  void* out_views[1] = {};
  uint64_t out_device[1] = {};
  uint32_t out_sizes[1] = {};
  // Must come before the binding calls, which fill the fixed-size arrays above.
  if (Rd32(segment + 48) > 6 || Rd32(segment + 52) > 1 || Rd32(segment + 48) != 2 || Rd32(segment + 52) != 1) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  const uint32_t kinds[2] = {5, 5};
  const uint8_t flags[2] = {1, 1};
  int32_t status = qxrtInternalBindCpuSegmentInputs(in_infos, nullptr, in_views, ri_id, kinds, flags);
  if (status != qxrtSuccess) return status;
  status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
  if (status != qxrtSuccess) return status;
  FeatureInfo source, base, output;
  std::memcpy(&source, in_infos[0], sizeof source);
  std::memcpy(&base, in_infos[1], sizeof base);
  std::memcpy(&output, out_infos[0], sizeof output);
  const uint32_t t = output.element_type;
  // The second input's bytes are copied without conversion, so its type has to equal the output's.
  if (base.element_type != t) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  uint32_t e0 = 0;
  uint32_t et = 0;
  // `e0` is the stride through the first input as stored; `et` is the stride through every buffer
  // in the output's type.
  status = qxrtGetElementSize(&e0, source.element_type);
  if (status == qxrtSuccess) status = qxrtGetElementSize(&et, t);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(status);
    return status;
  }
  // ToInt32 and FromInt32 have catch-all branches and report no error, so unsupported types have
  // to be refused before them.
  status = CheckConvertible(source.element_type);
  if (status == qxrtSuccess) status = CheckConvertible(t);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Parameters: source start, destination start, block size (n, h, w, c) and the value offset.
  if (Rd32(segment + 68) < 13 * 4) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint8_t* params = segment + RdI32(segment + 64);
  int32_t p[13];
  for (int i = 0; i < 13; ++i) p[i] = RdI32(params + 4 * i);
  const int32_t* src = p;
  const int32_t* dst = p + 4;
  const int32_t* size = p + 8;
  // Starts and sizes must not be negative, as they are cast to unsigned below. The thirteenth
  // word, the value offset, is left out and may be negative.
  for (int i = 0; i < 12; ++i) {
    if (p[i] < 0) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  for (int d = 0; d < 4; ++d) {
    // The sum is taken in 64 bits, so a large start plus size cannot overflow and slip under the
    // limit.
    if (int64_t{src[d]} + size[d] > int64_t{source.valid_dims[d]}) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  const uint64_t m = Count(source);
  const uint64_t base_count = Count(base);
  std::vector<uint8_t> converted(m * et);
  const auto* in0 = static_cast<const uint8_t*>(in_views[0]);
  for (uint64_t i = 0; i < m; ++i) {
    // The addition is unsigned so that overflow wraps with defined behaviour: 2147483647 plus 1
    // gives -2147483648. Fractions are already gone by then: 2.7 with offset 1 gives 3, even for a
    // float output.
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(ToInt32(in0 + i * e0, source.element_type)) +
                                           static_cast<uint32_t>(p[12]));
    FromInt32(converted.data() + i * et, t, v);
  }
  std::vector<uint8_t> buffer(base_count * et);
  std::memcpy(buffer.data(), in_views[1], buffer.size());
  // Byte offset of a position in packed NHWC data. With dims (1, 4, 5, 3), start (0, 2, 1, 0) and
  // 4-byte elements, the index runs 0, 2, 11, 33, giving byte 132.
  auto offset = [et](const int32_t* at, const uint32_t* dims) {
    uint64_t index = static_cast<uint32_t>(at[0]);
    for (int d = 1; d < 4; ++d) index = index * dims[d] + static_cast<uint32_t>(at[d]);
    return index * et;
  };
  const uint64_t from = offset(src, source.valid_dims);
  const uint64_t to = offset(dst, base.valid_dims);
  const uint64_t length = uint64_t{static_cast<uint32_t>(size[0])} * size[1] * size[2] * size[3] * et;
  // All three quantities are in bytes of the output's type, so they compare directly with the
  // vector sizes.
  if (from + length > converted.size() || to + length > buffer.size()) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (length != 0) std::memcpy(buffer.data() + to, converted.data() + from, length);
  // The native form: padded to the aligned dimensions, laid out into the output's view.
  std::vector<uint8_t> padded(out_sizes[0], 0);
  // The output's dimensions come from its own record and are not compared with the second input's.
  // This keeps the padding step from reading past `buffer` or writing past `padded`.
  if (Count(output) * et > buffer.size() ||
      uint64_t{output.aligned_dims[0]} * output.aligned_dims[1] * output.aligned_dims[2] * output.aligned_dims[3] * et >
          padded.size()) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // Padding comes first because the layout conversion below works on the aligned dimensions.
  status = qxrtAddPadding(padded.data(), Nhwc(output.aligned_dims), buffer.data(), Nhwc(output.valid_dims), t);
  if (status == qxrtSuccess) {
    status = qxrtConvertLayout(out_views[0], output.layout, padded.data(), 0, t, 0, Nhwc(output.aligned_dims));
  }
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Reached only after padding and layout succeed; each failure above returns without this copy.
  return qxrtInternalCopyToDevice(out_device[0], out_views[0], out_sizes[0]);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentCopyFill(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::CopyFill(ri_id, segment);
}
