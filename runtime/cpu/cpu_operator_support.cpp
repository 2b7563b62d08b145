// The record sort, the element conversion, the feature binding and the native output write shared
// by the CPU operators.
#include "runtime/cpu/cpu_operator_support.h"

#include <cmath>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// Parts of at most this many records past their first are left to the insertion sort.
constexpr size_t kSortThreshold = 4;

void SwapRecords(uint8_t* a, uint8_t* b, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// The quicksort passes: every part longer than the threshold is split around the median of its
// first, middle and last record, the larger half kept on the stack and the smaller split next.
// Positions are record indexes; the scans are bounded by the part so that a comparison that is no
// total order cannot carry them out of it (with a total order the bounds are never reached).
void QuicksortPasses(uint8_t* base, size_t count, size_t size, qxrt_record_compare_t compare, void* user) {
  auto at = [base, size](size_t i) { return base + i * size; };
  // Smaller part first means at most log2(count) parts wait on the stack.
  struct Part {
    size_t lo, hi;
  };
  Part stack[8 * sizeof(size_t)];
  size_t depth = 0;
  size_t lo = 0;
  size_t hi = count - 1;
  while (true) {
    size_t mid = lo + ((hi - lo) >> 1);
    if (compare(at(mid), at(lo), user) < 0) SwapRecords(at(mid), at(lo), size);
    if (compare(at(hi), at(mid), user) < 0) {
      SwapRecords(at(mid), at(hi), size);
      if (compare(at(mid), at(lo), user) < 0) SwapRecords(at(mid), at(lo), size);
    }
    size_t left = lo + 1;
    size_t right = hi - 1;
    // `right` may pass below `lo` by one record; signed positions keep that expressible.
    auto l = static_cast<ptrdiff_t>(left);
    auto r = static_cast<ptrdiff_t>(right);
    const auto part_lo = static_cast<ptrdiff_t>(lo);
    const auto part_hi = static_cast<ptrdiff_t>(hi);
    auto m = static_cast<ptrdiff_t>(mid);
    do {
      while (l < part_hi && compare(at(l), at(m), user) < 0) ++l;
      while (r > part_lo && compare(at(m), at(r), user) < 0) --r;
      if (l < r) {
        SwapRecords(at(l), at(r), size);
        if (m == l) {
          m = r;
        } else if (m == r) {
          m = l;
        }
        ++l;
        --r;
      } else if (l == r) {
        ++l;
        --r;
        break;
      }
    } while (l <= r);
    const bool left_small = r - part_lo <= static_cast<ptrdiff_t>(kSortThreshold);
    const bool right_small = part_hi - l <= static_cast<ptrdiff_t>(kSortThreshold);
    if (left_small && right_small) {
      if (depth == 0) return;
      --depth;
      lo = stack[depth].lo;
      hi = stack[depth].hi;
    } else if (left_small) {
      lo = static_cast<size_t>(l);
    } else if (right_small) {
      hi = static_cast<size_t>(r);
    } else if (r - part_lo > part_hi - l) {
      stack[depth++] = {lo, static_cast<size_t>(r)};
      lo = static_cast<size_t>(l);
    } else {
      stack[depth++] = {static_cast<size_t>(l), hi};
      hi = static_cast<size_t>(r);
    }
  }
}

// The value of an element as read: a signed or unsigned integer of up to 64 bits, or a float.
struct ElementValue {
  enum Kind { kSigned, kUnsigned, kFloat } kind;
  int64_t s;
  uint64_t u;
  double f;
};

template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

ElementValue Read(const void* p, uint32_t type) {
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return {ElementValue::kSigned, Load<int8_t>(p), 0, 0};
    case ELEMENT_TYPE_INT16:
      return {ElementValue::kSigned, Load<int16_t>(p), 0, 0};
    case ELEMENT_TYPE_INT32:
      return {ElementValue::kSigned, Load<int32_t>(p), 0, 0};
    case ELEMENT_TYPE_INT64:
      return {ElementValue::kSigned, Load<int64_t>(p), 0, 0};
    case ELEMENT_TYPE_UINT8:
      return {ElementValue::kUnsigned, 0, Load<uint8_t>(p), 0};
    case ELEMENT_TYPE_UINT16:
      return {ElementValue::kUnsigned, 0, Load<uint16_t>(p), 0};
    case ELEMENT_TYPE_UINT32:
      return {ElementValue::kUnsigned, 0, Load<uint32_t>(p), 0};
    case ELEMENT_TYPE_UINT64:
      return {ElementValue::kUnsigned, 0, Load<uint64_t>(p), 0};
    case ELEMENT_TYPE_FLOAT32:
      return {ElementValue::kFloat, 0, 0, Load<float>(p)};
    default:
      return {ElementValue::kFloat, 0, 0, Load<double>(p)};
  }
}

// The integer bits of a value modulo 2^64: floats truncated toward zero first; NaN and
// infinities give 0. fmod is exact, so every float of any size lands on its true residue.
uint64_t IntegerBits(const ElementValue& v) {
  switch (v.kind) {
    case ElementValue::kSigned:
      return static_cast<uint64_t>(v.s);
    case ElementValue::kUnsigned:
      return v.u;
    default:
      break;
  }
  if (!std::isfinite(v.f)) return 0;
  const double t = std::trunc(v.f);
  const auto magnitude = static_cast<uint64_t>(std::fmod(std::fabs(t), 18446744073709551616.0));
  return t < 0 ? 0 - magnitude : magnitude;
}

template <typename F>
F FloatOf(const ElementValue& v) {
  switch (v.kind) {
    case ElementValue::kSigned:
      return static_cast<F>(v.s);
    case ElementValue::kUnsigned:
      return static_cast<F>(v.u);
    default:
      return static_cast<F>(v.f);
  }
}

void Write(void* p, uint32_t type, const ElementValue& v) {
  switch (type) {
    case ELEMENT_TYPE_FLOAT32:
      // A float32 source goes through double exactly and comes back unchanged.
      Store(p, FloatOf<float>(v));
      return;
    case ELEMENT_TYPE_FLOAT64:
      Store(p, FloatOf<double>(v));
      return;
    default:
      break;
  }
  const uint64_t bits = IntegerBits(v);
  switch (type) {
    case ELEMENT_TYPE_INT8:
    case ELEMENT_TYPE_UINT8:
      Store(p, static_cast<uint8_t>(bits));
      return;
    case ELEMENT_TYPE_INT16:
    case ELEMENT_TYPE_UINT16:
      Store(p, static_cast<uint16_t>(bits));
      return;
    case ELEMENT_TYPE_INT32:
    case ELEMENT_TYPE_UINT32:
      Store(p, static_cast<uint32_t>(bits));
      return;
    default:
      Store(p, bits);
      return;
  }
}

}  // namespace

qxrt_nhwc_t NhwcOf(const uint32_t dims[4]) {
  return {static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]), static_cast<int32_t>(dims[2]),
          static_cast<int32_t>(dims[3])};
}

HostBuffer::~HostBuffer() {
  if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
}

int32_t BindCpuSegmentFeatures(uint32_t ri_id, const uint8_t* segment, uint32_t inputs, uint32_t outputs,
                               CpuSegmentFeatures* features) {
  const uint32_t input_count = Rd32(segment + 48);
  const uint32_t output_count = Rd32(segment + 52);
  // Lists longer than the fetch arrays are refused before any fetch.
  if (input_count > 6 || output_count > 6) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t kinds[6] = {5, 5, 5, 5, 5, 5};
  const uint8_t flags[6] = {1, 1, 1, 1, 1, 1};
  CpuSegmentFeatures& f = *features;
  const int32_t in_status = qxrtInternalBindCpuSegmentInputs(f.in_infos, nullptr, f.in_views, ri_id, kinds, flags);
  const int32_t out_status =
      qxrtInternalBindCpuSegmentOutputs(f.out_infos, f.out_device, f.out_views, f.out_sizes, ri_id);
  if (input_count != inputs || output_count != outputs) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (in_status != qxrtSuccess) return in_status;
  return out_status;
}

int32_t BindInt8UnaryOperands(uint32_t ri_id, const uint8_t* segment, Int8UnaryOperands* operands) {
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const void* in_infos[1] = {};
  void* in_views[1] = {};
  const uint32_t kinds[1] = {5};
  const uint8_t flags[1] = {1};
  int32_t status = qxrtInternalBindCpuSegmentInputs(in_infos, nullptr, in_views, ri_id, kinds, flags);
  if (status != qxrtSuccess) return status;
  const void* out_infos[1] = {};
  void* out_views[1] = {};
  uint64_t out_device[1] = {};
  uint32_t out_sizes[1] = {};
  status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
  if (status != qxrtSuccess) return status;
  Int8UnaryOperands& o = *operands;
  std::memcpy(&o.in, in_infos[0], sizeof o.in);
  std::memcpy(&o.out, out_infos[0], sizeof o.out);
  o.in_view = in_views[0];
  o.out_view = out_views[0];
  o.out_device = out_device[0];
  o.out_size = out_sizes[0];
  if (o.in.element_type != ELEMENT_TYPE_INT8 || o.out.element_type != ELEMENT_TYPE_INT8) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The result the operator lays out must fit the output's stored bytes, and its valid region the
  // aligned one.
  const uint32_t* a = o.out.aligned_dims;
  bool fits = uint64_t{a[0]} * a[1] * a[2] * a[3] <= o.out_size;
  for (int d = 0; d < 4; ++d) fits = fits && o.out.valid_dims[d] <= a[d];
  if (!fits) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  status = qxrtGetFeatureAlignedTotalByteSize(&o.in_size, Rd64(segment + RdI32(segment + 40)));
  return QXRT_TRACED(status);
}

int32_t WriteInt8Result(const Int8UnaryOperands& operands, void* result, int32_t failure,
                        bool lay_out_after_failed_padding) {
  const FeatureInfo& out = operands.out;
  int32_t status = qxrtAddPadding(result, NhwcOf(out.aligned_dims), result, NhwcOf(out.valid_dims), ELEMENT_TYPE_INT8);
  if (status != qxrtSuccess && lay_out_after_failed_padding) {
    if (failure == qxrtSuccess) failure = QXRT_TRACED(status);
    status = qxrtSuccess;
  }
  if (status == qxrtSuccess) {
    status =
        qxrtConvertLayout(operands.out_view, out.layout, result, 0, ELEMENT_TYPE_INT8, 0, NhwcOf(out.aligned_dims));
  }
  if (status != qxrtSuccess && failure == qxrtSuccess) failure = QXRT_TRACED(status);
  status = qxrtInternalCopyToDevice(operands.out_device, operands.out_view, operands.out_size);
  if (failure == qxrtSuccess) failure = status;
  return failure;
}

int32_t WriteNativeOutput(const FeatureInfo& output, const void* valid, void* padded, void* view, uint64_t device,
                          uint32_t size) {
  uint32_t element = 0;
  int32_t status = qxrtGetElementSize(&element, output.element_type);
  if (status != qxrtSuccess) return status;
  const uint32_t* a = output.aligned_dims;
  if (uint64_t{a[0]} * a[1] * a[2] * a[3] * element > size) return qxrtErrorIllegalCPUOperator;
  status = qxrtAddPadding(padded, NhwcOf(output.aligned_dims), valid, NhwcOf(output.valid_dims), output.element_type);
  if (status == qxrtSuccess) {
    status = qxrtConvertLayout(view, output.layout, padded, 0, output.element_type, 0, NhwcOf(output.aligned_dims));
  }
  if (status != qxrtSuccess) return status;
  return qxrtInternalCopyToDevice(device, view, size);
}

}  // namespace qxdk

using namespace qxdk;

extern "C" void qxrtInternalSortRecords(void* base, size_t count, size_t size, qxrt_record_compare_t compare,
                                        void* user) {
  if (count == 0 || size == 0 || base == nullptr) return;
  auto* records = static_cast<uint8_t*>(base);
  if (count > kSortThreshold) QuicksortPasses(records, count, size, compare, user);
  auto at = [records, size](size_t i) { return records + i * size; };
  // The sentinel: the smallest of the first five records goes to the front, and the quicksort
  // passes left the smallest record of all among them.
  const size_t end = count - 1;
  const size_t thresh = end < kSortThreshold ? end : kSortThreshold;
  size_t smallest = 0;
  for (size_t i = 1; i <= thresh; ++i) {
    if (compare(at(i), at(smallest), user) < 0) smallest = i;
  }
  if (smallest != 0) SwapRecords(at(smallest), at(0), size);
  // Insertion: every later record moves left past all records it compares below. The bound at
  // the front only matters when the comparison is no total order.
  for (size_t run = 2; run <= end; ++run) {
    size_t place = run;
    while (place > 0 && compare(at(run), at(place - 1), user) < 0) --place;
    if (place == run) continue;
    // Rotate record `run` down to `place`, byte by byte, without a record-sized buffer.
    for (size_t byte = 0; byte < size; ++byte) {
      uint8_t* column = records + byte;
      const uint8_t moving = column[run * size];
      for (size_t i = run; i > place; --i) column[i * size] = column[(i - 1) * size];
      column[place * size] = moving;
    }
  }
}

extern "C" int32_t qxrtInternalCheckConvertibleElementType(uint32_t element_type) {
  if (element_type >= ELEMENT_TYPE_NUM) return qxrtErrorIllegalElementType;
  if (element_type == ELEMENT_TYPE_UNKNOWN || element_type > ELEMENT_TYPE_UINT64) return qxrtErrorIllegalCPUOperator;
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalConvertElement(void* dst, uint32_t dst_type, const void* src, uint32_t src_type) {
  int32_t status = qxrtInternalCheckConvertibleElementType(src_type);
  if (status == qxrtSuccess) status = qxrtInternalCheckConvertibleElementType(dst_type);
  if (status != qxrtSuccess) return status;
  Write(dst, dst_type, Read(src, src_type));
  return qxrtSuccess;
}
