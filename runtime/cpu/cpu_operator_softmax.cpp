// The CPU operators of softmax output segments (a float softmax of the converted input, or a
// table softmax on the accelerator's integers) and of softmax arg-max div-sum segments (the final
// division of the accelerator's exponentials by their sums), both writing float32 results.
#include <algorithm>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_kernels.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// The major and minor number of the segment's operator version, as one value (0x0101 is 1.1).
uint32_t Version(const uint8_t* segment) { return (Rd32(segment + 12) >> 8) & 0xFFFF; }

// Owns the block that FetchInput fills and gives it back through the runtime's memory hook on
// scope exit, so each early return after the fetch releases it. Pass it by pointer: a copied Copy
// would free the same block twice.
struct Copy {
  void* data = nullptr;
  ~Copy() {
    if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  }
};

// The rows of the softmax: one per position over C, or one per batch over H x W x C.
struct Rows {
  uint64_t count;
  uint64_t length;
};

// Valid dimensions 2 x 4 x 4 x 10 give 32 rows of 10 per position, or 2 rows of 160 per batch.
// Count times length is the number of valid elements either way, and the widened first factor
// keeps the products in 64 bits.
Rows RowsOf(const FeatureInfo& in, bool per_position) {
  const uint32_t* v = in.valid_dims;
  if (per_position) return {uint64_t{v[0]} * v[1] * v[2], v[3]};
  return {v[0], uint64_t{v[1]} * v[2] * v[3]};
}

// The input converted (data work `kind`) and its FeatureInfo.
int32_t FetchInput(uint32_t ri_id, uint32_t kind, FeatureInfo* info, Copy* copy) {
  const void* infos[1] = {};
  const uint32_t kinds[1] = {kind};
  // Asks for a converted copy and passes null for the views; SoftmaxArgmaxDivSum does the reverse.
  // The arrays have one slot, so the caller must have checked that the segment lists one input.
  const int32_t status = qxrtInternalBindCpuSegmentInputs(infos, &copy->data, nullptr, ri_id, kinds, nullptr);
  // The record may be there even when the status is a failure; callers use it only after success.
  if (infos[0] != nullptr) std::memcpy(info, infos[0], sizeof *info);
  return status;
}

// The operators write their results into the view, and the device sees them only once
// qxrtInternalCopyToDevice has sent size bytes from the view to the device address.
struct Output {
  FeatureInfo info;
  void* view = nullptr;
  uint64_t device = 0;
  uint32_t size = 0;
};

// Has room for one output, so both operators check the segment's output count before they call it.
int32_t FetchOutput(uint32_t ri_id, Output* out) {
  const void* infos[1] = {};
  const int32_t status = qxrtInternalBindCpuSegmentOutputs(infos, &out->device, &out->view, &out->size, ri_id);
  if (status == qxrtSuccess) std::memcpy(&out->info, infos[0], sizeof out->info);
  return status;
}

// The float softmax of the input converted to float32, into the output's view; refused (24,
// nothing written) when the output cannot hold the rows.
int32_t FloatSoftmax(uint32_t ri_id, bool per_position, const Output& out, uint32_t* element_type) {
  FeatureInfo in;
  Copy copy;
  int32_t status = FetchInput(ri_id, 4, &in, &copy);
  if (status != qxrtSuccess) return status;
  *element_type = in.element_type;
  const Rows rows = RowsOf(in, per_position);
  // Each result is a four-byte float: 1000 valid elements need 4000 bytes of output.
  if (rows.count * rows.length * 4 > out.size) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  const uint32_t* v = in.valid_dims;
  qxrtInternalSoftmax(static_cast<const float*>(copy.data), static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                      static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3]), static_cast<float*>(out.view),
                      per_position ? 1 : 0);
  // Sends the whole output, including view bytes past the last result.
  return qxrtInternalCopyToDevice(out.device, out.view, out.size);
}

// The table softmax: distances below the row maximum read the compiler's exponential table.
int32_t TableSoftmax(uint32_t ri_id, const uint8_t* params, bool per_position, bool max_only, int32_t A, int32_t B,
                     const Output& out) {
  FeatureInfo in;
  Copy copy;
  int32_t status = FetchInput(ri_id, 2, &in, &copy);
  if (status != qxrtSuccess) return status;
  // The value reader below knows only one-byte and four-byte integers, so other types stop here.
  if (in.element_type != ELEMENT_TYPE_INT8 && in.element_type != ELEMENT_TYPE_INT32) {
    return QXRT_TRACED(qxrtErrorIllegalElementType);
  }
  const Rows rows = RowsOf(in, per_position);
  // With max_only a row yields one float instead of one per element, so 32 rows of 10 need 128
  // bytes rather than 1280.
  if ((max_only ? rows.count : rows.count * rows.length) * 4 > out.size)
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  // The 256 signed entries follow the first 16 parameter bytes and end at byte 272, the least
  // block size SoftmaxOutput accepts before it calls this function.
  const auto* table = reinterpret_cast<const int8_t*>(params + 16);
  const bool wide = in.element_type == ELEMENT_TYPE_INT32;
  // Widens to 64 bits because the distance between two int32 values can exceed int32: 2147483647
  // minus -2147483648 is 4294967295.
  auto value = [&](uint64_t i) -> int64_t {
    if (!wide) return static_cast<const int8_t*>(copy.data)[i];
    int32_t x;
    std::memcpy(&x, static_cast<const uint8_t*>(copy.data) + 4 * i, 4);
    return x;
  };
  auto* y = static_cast<float*>(out.view);
  for (uint64_t r = 0; r < rows.count; ++r) {
    const uint64_t first = r * rows.length;
    // An empty row has no first element to read, so its maximum is set to 0 and the loops over it
    // do nothing.
    int64_t m = rows.length != 0 ? value(first) : 0;
    for (uint64_t i = 1; i < rows.length; ++i) m = std::max(m, value(first + i));
    // The table is read from its end: the maximum itself has distance 0 and reads entry 255, a
    // value 3 below it reads entry 252, and distances of 255 or more share entry 0.
    auto entry = [&](uint64_t i) {
      const int64_t d = std::min<int64_t>(m - value(first + i), 255);
      return static_cast<float>(table[255 - d]);
    };
    float sum = static_cast<float>(B);
    for (uint64_t i = 0; i < rows.length; ++i) sum += entry(i);
    if (max_only) {
      // The row maximum always reads entry 255, so its result needs no search, and the results are
      // packed one per row.
      y[r] = static_cast<float>(int32_t{table[255]} + A) / sum;
      continue;
    }
    // A is added to each numerator but not to the sum, while B enters the sum once. Entries 100
    // and 50 with A = 1 and B = 2 give 101/152 and 51/152.
    for (uint64_t i = 0; i < rows.length; ++i) y[first + i] = (entry(i) + static_cast<float>(A)) / sum;
  }
  return qxrtInternalCopyToDevice(out.device, out.view, out.size);
}

int32_t SoftmaxOutput(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 8) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  const uint32_t version = Version(segment);
  const uint32_t param_size = Rd32(segment + 68);
  const uint8_t* params = segment + RdI32(segment + 64);
  Output out;
  int32_t status = qxrtSuccess;
  if (version == 0x0001) {
    // A block shorter than four bytes is not read and selects the softmax per batch.
    const bool per_position = param_size >= 4 && RdI32(params) != 0;
    status = FetchOutput(ri_id, &out);
    if (status != qxrtSuccess) return status;
    uint32_t element_type = 0;
    status = FloatSoftmax(ri_id, per_position, out, &element_type);
    if (status != qxrtSuccess) return status;
    // The checks that come after the output is written.
    if (param_size == 0) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
    if (element_type != ELEMENT_TYPE_FLOAT32) return QXRT_TRACED(qxrtErrorIllegalElementType);
    return qxrtSuccess;
  }
  // The later versions read the three flags; a block too short for them is refused.
  if (param_size < 12) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  status = FetchOutput(ri_id, &out);
  if (status != qxrtSuccess) return status;
  const bool per_position = RdI32(params) != 0;
  const bool max_only = RdI32(params + 4) != 0;
  // A zero third flag takes the float path, where max_only has no effect and the version is not
  // looked at again.
  if (RdI32(params + 8) == 0) {
    uint32_t element_type = 0;
    return FloatSoftmax(ri_id, per_position, out, &element_type);
  }
  // Version 0x0101 carries no offsets, so both stay 0 and the table results are plain quotients.
  int32_t A = 0, B = 0;
  if (version == 0x0101) {
    if (param_size < 272) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  } else if (version == 0x0201) {
    if (param_size < 280) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
    // B is stored ahead of A, both directly behind the table.
    B = RdI32(params + 272);
    A = RdI32(params + 276);
  } else {
    return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  }
  return TableSoftmax(ri_id, params, per_position, max_only, A, B, out);
}

// The first shift value of a feature.
int8_t FirstShift(const uint8_t* info) {
  // The offset counts from the start of the record, so this needs the bound record itself; a
  // FeatureInfo copied out of it does not bring the values along.
  return static_cast<int8_t>(info[RdI32(info + offsetof(FeatureInfo, values_offset))]);
}

// Valid dimensions within the aligned ones keep an index over the valid region inside the stored
// one.
bool Fits(const FeatureInfo& f) {
  for (int d = 0; d < 4; ++d) {
    if (f.valid_dims[d] > f.aligned_dims[d]) return false;
  }
  return true;
}

int32_t SoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment) {
  const uint32_t version = Version(segment);
  const uint32_t param_size = Rd32(segment + 68);
  const uint8_t* params = segment + RdI32(segment + 64);
  // Version 0x0001 has no parameters and runs with these defaults: the single-channel division
  // with d and e at 0.
  bool single = true;
  int32_t d = 0, e = 0;
  if (version == 0x0001) {
    if (param_size != 0) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  } else if (version == 0x0101 || version == 0x0201) {
    if (param_size < 4 || (version == 0x0201 && param_size < 12)) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
    single = RdI32(params) != 0;
    if (version == 0x0201) {
      d = RdI32(params + 4);
      e = RdI32(params + 8);
    }
  } else {
    return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  }
  // The lookup is made for its status: an unknown id returns here, before anything is bound.
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (Rd32(segment + 48) != 2 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  Output out;
  status = FetchOutput(ri_id, &out);
  if (status != qxrtSuccess) return status;
  const void* infos[2] = {};
  void* views[2] = {};
  const uint32_t kinds[2] = {5, 5};
  const uint8_t flags[2] = {1, 1};
  status = qxrtInternalBindCpuSegmentInputs(infos, nullptr, views, ri_id, kinds, flags);
  if (status != qxrtSuccess) return status;
  FeatureInfo x, s;
  std::memcpy(&x, infos[0], sizeof x);
  std::memcpy(&s, infos[1], sizeof s);
  if (x.element_type != ELEMENT_TYPE_INT8 || s.element_type != ELEMENT_TYPE_INT32) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The kernels read within the aligned dimensions and write the valid ones densely.
  const uint32_t* v = x.valid_dims;
  // Valid dimensions 1 x 2 x 2 x 8 write 16 bytes when single, one float per position, and 128
  // bytes otherwise.
  const uint64_t written = uint64_t{v[0]} * v[1] * v[2] * (single ? 1 : v[3]) * 4;
  uint32_t x_size = 0, s_size = 0;
  // The input handles are eight bytes each, numerator first, in the same order as infos and views.
  const uint8_t* handles = segment + RdI32(segment + 40);
  status = qxrtGetFeatureAlignedTotalByteSize(&x_size, Rd64(handles));
  if (status == qxrtSuccess) status = qxrtGetFeatureAlignedTotalByteSize(&s_size, Rd64(handles + 8));
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  auto stored = [](const FeatureInfo& f) {
    return uint64_t{f.aligned_dims[0]} * f.aligned_dims[1] * f.aligned_dims[2] * f.aligned_dims[3];
  };
  // Must pass before either kernel runs. The numerator stores one byte per element and the
  // denominator four, hence the factor on its side only.
  if (!Fits(x) || !Fits(s) || written > out.size || stored(x) > x_size || 4 * stored(s) > s_size) {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The shift comes from infos[0], not from x, because FirstShift follows an offset within the
  // record.
  const QuantDivisionInput numerator{&x, views[0], FirstShift(static_cast<const uint8_t*>(infos[0]))};
  const QuantDivisionInput denominator{&s, views[1], FirstShift(static_cast<const uint8_t*>(infos[1]))};
  auto* y = static_cast<float*>(out.view);
  const int32_t failure = single ? QuantDivideSingleChannel(numerator, denominator, d, e, y)
                                 : QuantDivideMultiChannel(numerator, denominator, d, e, y);
  // A kernel failure does not stop the write-back: the view is still sent to the device, and the
  // failure then takes precedence over the copy's status.
  if (failure != qxrtSuccess) QXRT_REPORT_ERROR(failure);
  status = qxrtInternalCopyToDevice(out.device, out.view, out.size);
  return failure != qxrtSuccess ? failure : status;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentSoftmaxOutput(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::SoftmaxOutput(ri_id, segment);
}

extern "C" int32_t qxrtRunCpuSegmentSoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::SoftmaxArgmaxDivSum(ri_id, segment);
}
