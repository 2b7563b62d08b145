// The CPU operators of ONNX Gather and GatherElements segments: whole elements of the data
// feature copied to the output by the indices of the index feature, on the stored bytes of the
// three features through CPU views, without any value conversion.
#include <cstring>
#include <initializer_list>

#include "runtime/base/byte_reads.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_feature_view.h"

namespace qxdk {

namespace {

// The data, index and output views of a gather segment.
struct GatherViews {
  CpuFeatureView data, index, output;
};

}  // namespace

/// The three views of a gather: data and index holding their device bytes, the output not
/// filled. Every view is prepared whatever fails; the first failure is returned.
int32_t qxrtInternalGatherPrepareViews(GatherViews* views, uint32_t ri_id, uint64_t data, uint64_t index,
                                       uint64_t output) {
  // Both inputs are requested with their device bytes and the output without. The three calls run
  // unconditionally, so a failed data view still leaves the output view prepared for the callers,
  // who may write it back.
  int32_t result = qxrtInternalPrepareCpuFeatureView(&views->data, ri_id, data, true);
  const int32_t i = qxrtInternalPrepareCpuFeatureView(&views->index, ri_id, index, true);
  const int32_t o = qxrtInternalPrepareCpuFeatureView(&views->output, ri_id, output, false);
  if (result == qxrtSuccess) result = i;
  if (result == qxrtSuccess) result = o;
  return result;
}

namespace {

#if defined(QXDK_VARIANT_VELNA_AARCH64)
// Both entry points test this before they touch the segment, so on this target a call logs and
// returns an error.
constexpr bool kBuilt = false;
#else
constexpr bool kBuilt = true;
#endif

// Line and function come from the caller, so the log entry names the entry point and not this
// helper.
int32_t NotBuilt(int line, const char* function, const char* text) {
  qxrtLogAtLevel(1, 1, GetStderrDetail(), line, function, QXRT_SOURCE_TAG, "%s", text);
  return qxrtErrorFunctionNotImplemented;
}

// Product of dims[from .. to - 1].
uint64_t Span(const uint32_t* dims, int from, int to) {
  // An empty range gives 1, which lets a missing leading or trailing dimension count as one step
  // in the strides below.
  uint64_t p = 1;
  for (int d = from; d < to; ++d) p *= dims[d];
  return p;
}

// The output written back and the status kept: the first failure.
int32_t Finish(const GatherViews& v, int32_t status) {
  // The write-back runs even after a failure, so elements copied before a bad index still reach
  // the device. Its own result counts only when the status was success.
  const int32_t written = qxrtInternalWriteBackCpuFeatureView(v.output);
  return status != qxrtSuccess ? status : written;
}

// The header is checked before any view is prepared, so a mismatched segment returns early.
// Callers look at output.view after a failure to decide whether there is anything to write back.
int32_t Prepare(GatherViews* v, uint32_t ri_id, const uint8_t* segment, uint32_t param_bytes, uint32_t type,
                uint32_t* element_size) {
  if (Rd32(segment + 8) != type) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (Rd32(segment + 68) != param_bytes) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  // Two inputs and one output are what the views name; anything else is no gather segment.
  if (Rd32(segment + 48) != 2 || Rd32(segment + 52) != 1) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  int32_t status = qxrtInternalGatherPrepareViews(v, ri_id, SegmentInputHandle(segment, 0),
                                                  SegmentInputHandle(segment, 1), SegmentOutputHandle(segment, 0));
  if (status != qxrtSuccess) return status;
  status = qxrtGetElementSize(element_size, v->output.info.element_type);
  // A zero size is refused because OnnxGather divides the view sizes by it.
  if (status == qxrtSuccess && *element_size == 0) status = qxrtErrorIllegalElementType;
  return QXRT_TRACED(status);
}

int32_t OnnxGather(uint32_t ri_id, const uint8_t* segment) {
  GatherViews v;
  uint32_t es = 0;
  int32_t status = Prepare(&v, ri_id, segment, 12, 18, &es);
  if (status != qxrtSuccess) return v.output.view != nullptr ? Finish(v, status) : status;
  const uint8_t* params = segment + RdI32(segment + 64);
  const uint32_t r = Rd32(params), q = Rd32(params + 4), a = Rd32(params + 8);
  // The result has rank r + q - 1 and must fit four dimensions: r = 3 with q = 2 gives 4 and
  // passes, q = 3 gives 5 and is refused. The bounds on r and q also keep the subtractions from 4
  // below from wrapping.
  if (r < 1 || q < 1 || q > 4 || r > 4 || r + q - 1 > 4 || a >= r) return Finish(v, QXRT_TRACED(qxrtErrorForDeveloper));
  const FeatureInfo& data = v.data.info;
  const FeatureInfo& index = v.index.info;
  const FeatureInfo& out = v.output.info;
  // Padding is accepted in the last dimension alone. The counts below take valid sizes while the
  // strides take aligned ones, and the two agree only under this rule.
  for (const FeatureInfo* f : {&data, &index}) {
    for (int d = 0; d < 3; ++d) {
      if (f->valid_dims[d] != f->aligned_dims[d]) return Finish(v, QXRT_TRACED(qxrtErrorForDeveloper));
    }
  }
  // Shapes sit at the right of the four dimensions, so axis 1 of a rank 3 tensor is slot 2.
  const int A = static_cast<int>(4 - r + a);
  const uint64_t outer = Span(data.valid_dims, static_cast<int>(4 - r), A);
  const uint64_t rows = Span(index.valid_dims, static_cast<int>(4 - q), 3);
  const uint64_t inner = Span(data.aligned_dims, A + 1, 4);
  const uint64_t oinner = Span(out.aligned_dims, A + 1, 4);
  const uint64_t ostride_row = Span(out.aligned_dims, A, 4);
  const uint64_t dstride = Span(data.aligned_dims, A, 4);
  // The index dimensions replace the axis in the output and end at slot A, so one outer step
  // starts at the first of them. Data 2x5x4, index 3x2 and axis 1 give an output of 2x3x2x4.
  // Unpadded, that makes dstride 20, inner 4, ostride_row 8 and ostride_outer 24. For o = 1, j =
  // 2, k = 1, P = 3, from is 20 + 12 = 32 and to is 24 + 16 + 4 = 44, the last four of 48
  // elements.
  const uint64_t ostride_outer = Span(out.aligned_dims, static_cast<int>(4 - (r + q - 1) + a), 4);
  const uint32_t limit = data.valid_dims[A];
  const bool whole =
      A == 3 || data.aligned_dims[3] == out.aligned_dims[3] || data.aligned_dims[3] == data.valid_dims[3];
  const uint64_t data_elements = v.data.size / es, out_elements = v.output.size / es;
  const uint32_t dc = data.aligned_dims[3], oc = out.aligned_dims[3], vc = data.valid_dims[3];
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t j = 0; j < rows; ++j) {
      for (uint32_t k = 0; k < index.valid_dims[3]; ++k) {
        // Stepping by the aligned size skips the padding that ends each index row.
        const uint64_t at = j * index.aligned_dims[3] + k;
        if (4 * (at + 1) > v.index.size) return Finish(v, QXRT_TRACED(qxrtErrorForDeveloper));
        const int32_t P = RdI32(v.index.view + 4 * at);
        // Negative indices are refused here, whereas GatherElements wraps them.
        if (P < 0 || static_cast<uint32_t>(P) >= limit) return Finish(v, QXRT_TRACED(qxrtErrorIllegalGatherIndices));
        const uint64_t from = o * dstride + static_cast<uint64_t>(P) * inner;
        const uint64_t to = o * ostride_outer + j * ostride_row + k * oinner;
        if (whole) {
          // One piece, inside both views.
          if (from + inner > data_elements || to + inner > out_elements) {
            return Finish(v, QXRT_TRACED(qxrtErrorForDeveloper));
          }
          std::memcpy(v.output.view + to * es, v.data.view + from * es, inner * es);
          continue;
        }
        // Data and output pad C differently: row by row, the valid C of each row.
        const uint64_t row_count = inner / dc;
        // The last row needs just its valid elements: three rows with dc = 8 and vc = 5 reach 2 *
        // 8 + 5 = 21 elements, not 24.
        if (from + (row_count - 1) * dc + vc > data_elements || to + (row_count - 1) * oc + vc > out_elements) {
          return Finish(v, QXRT_TRACED(qxrtErrorForDeveloper));
        }
        for (uint64_t row = 0; row < row_count; ++row) {
          std::memcpy(v.output.view + (to + row * oc) * es, v.data.view + (from + row * dc) * es, vc * es);
        }
      }
    }
  }
  return Finish(v, qxrtSuccess);
}

int32_t GatherElements(uint32_t ri_id, const uint8_t* segment) {
  GatherViews v;
  uint32_t es = 0;
  int32_t status = Prepare(&v, ri_id, segment, 4, 19, &es);
  if (status != qxrtSuccess) return v.output.view != nullptr ? Finish(v, status) : status;
  // The axis is already a slot of the four dimensions, so no rank shift is applied.
  const uint32_t p = Rd32(segment + RdI32(segment + 64));
  if (p > 3) return Finish(v, QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  const FeatureInfo& data = v.data.info;
  const FeatureInfo& index = v.index.info;
  const FeatureInfo& out = v.output.info;
  // Index types other than int16 and int32 compute nothing: refused.
  uint32_t is = 0;
  if (index.element_type == ELEMENT_TYPE_INT16) {
    is = 2;
  } else if (index.element_type == ELEMENT_TYPE_INT32) {
    is = 4;
  } else {
    return Finish(v, QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  }
  const uint32_t D = data.valid_dims[p];
  // Every coordinate read or written must lie inside the stored tensors.
  const uint32_t* iv = index.valid_dims;
  for (uint32_t d = 0; d < 4; ++d) {
    // Along the axis the data coordinate comes from an index value, bounded by D. Along the others
    // it is the loop coordinate, bounded by the index shape, so data may be larger there.
    const bool data_fits = d == p ? D <= data.aligned_dims[d] : iv[d] <= data.aligned_dims[d];
    if (!data_fits || iv[d] > out.aligned_dims[d] || iv[d] > index.aligned_dims[d]) {
      return Finish(v, QXRT_TRACED(qxrtErrorIllegalCPUOperator));
    }
  }
  // Row-major position in elements, taken over aligned dimensions: {1, 2, 3, 5} in 2x3x4x8 is ((1
  // * 3 + 2) * 4 + 3) * 8 + 5 = 189.
  auto offset = [](const uint32_t* dims, const uint32_t at[4]) {
    return ((uint64_t{at[0]} * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3];
  };
  // Together with the per-dimension test above, this keeps each offset inside its view, so the
  // loop needs no further bounds checks on them.
  if (Span(index.aligned_dims, 0, 4) * is > v.index.size || Span(data.aligned_dims, 0, 4) * es > v.data.size ||
      Span(out.aligned_dims, 0, 4) * es > v.output.size) {
    return Finish(v, QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  }
  uint32_t at[4];
  for (at[0] = 0; at[0] < iv[0]; ++at[0]) {
    for (at[1] = 0; at[1] < iv[1]; ++at[1]) {
      for (at[2] = 0; at[2] < iv[2]; ++at[2]) {
        for (at[3] = 0; at[3] < iv[3]; ++at[3]) {
          const uint8_t* x = v.index.view + offset(index.aligned_dims, at) * is;
          // The two bytes are joined low byte first, and the cast restores the sign: FF FF becomes
          // -1.
          const int64_t raw = is == 2 ? static_cast<int16_t>(x[0] | (x[1] << 8)) : RdI32(x);
          // (D + raw) mod D, the remainder taking the sign of the dividend.
          const int64_t t = D == 0 ? -1 : (int64_t{D} + raw) % int64_t{D};
          if (t < 0 || t >= D) return Finish(v, QXRT_TRACED(qxrtErrorIllegalGatherIndices));
          uint32_t from[4] = {at[0], at[1], at[2], at[3]};
          // The source differs from the output coordinate along the axis alone.
          from[p] = static_cast<uint32_t>(t);
          std::memcpy(v.output.view + offset(out.aligned_dims, at) * es,
                      v.data.view + offset(data.aligned_dims, from) * es, es);
        }
      }
    }
  }
  return Finish(v, qxrtSuccess);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentOnnxGather(uint32_t ri_id, const uint8_t* segment) {
  if (!qxdk::kBuilt) {
    return qxdk::NotBuilt(__LINE__, "qxrtRunCpuSegmentOnnxGather",
                          "CPU segment onnx gather runtime code is not compiled on this target.\n");
  }
  return qxdk::OnnxGather(ri_id, segment);
}

extern "C" int32_t qxrtRunCpuSegmentGatherElements(uint32_t ri_id, const uint8_t* segment) {
  if (!qxdk::kBuilt) {
    return qxdk::NotBuilt(__LINE__, "qxrtRunCpuSegmentGatherElements",
                          "CPU segment gather elements runtime code is not compiled on this target.\n");
  }
  return qxdk::GatherElements(ri_id, segment);
}
