// Adding and removing padding of NHWC and strided tensors, and byte-order reversal of buffers.
#include "runtime/layout/padding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/data_helpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace qxdk {
namespace {

constexpr const char kOverlapMessage[] =
    "tensors before/after padding must be non-overlapped or have identical starting address\n";

// The product of `factors` times `element_size`, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> Product(const qxrt_nhwc_t& factors, uint64_t element_size) {
  uint64_t bytes = element_size;
  for (const int32_t f : {factors.n, factors.h, factors.w, factors.c}) {
    if (f < 0 || __builtin_mul_overflow(bytes, static_cast<uint64_t>(f), &bytes)) return std::nullopt;
  }
  return bytes;
}

// The checks that both NHWC padding functions make, in their order after the null checks, and
// the overlap test. Gives the element size and the two buffers' byte counts.
int32_t CheckNhwcPadding(const char* function, const void* dense, const qxrt_nhwc_t& valid, const void* padded,
                         const qxrt_nhwc_t& aligned, uint32_t element_type, uint32_t* element_size,
                         uint64_t* dense_bytes) {
  const int32_t valid_dims[4] = {valid.n, valid.h, valid.w, valid.c};
  const int32_t aligned_dims[4] = {aligned.n, aligned.h, aligned.w, aligned.c};
  for (int d = 0; d < 4; ++d) {
    if (valid_dims[d] < 1 || valid_dims[d] > aligned_dims[d]) {
      QXRT_REPORT_ERROR(qxrtErrorInvalidRoi);
      return qxrtErrorInvalidRoi;
    }
  }
  if (element_type > ELEMENT_TYPE_BOOL8 || qxrtGetElementUnderlyingTypeSize(element_size, element_type) != 0) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalElementType);
    return qxrtErrorIllegalElementType;
  }
  const std::optional<uint64_t> dense_total = Product(valid, *element_size);
  const std::optional<uint64_t> padded_total = Product(aligned, *element_size);
  if (!dense_total || !padded_total || *padded_total > SIZE_MAX) {
    QXRT_REPORT_ERROR(qxrtErrorInvalidRoi);
    return qxrtErrorInvalidRoi;
  }
  if (dense != padded && RangesOverlap(dense, *dense_total, padded, *padded_total)) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, function, QXRT_SOURCE_TAG, kOverlapMessage);
    std::fflush(GetStderrDetail());
    return qxrtErrorMemoryOverflow;
  }
  *dense_bytes = *dense_total;
  return qxrtSuccess;
}

// The dimensions and strides of a strided call sorted by decreasing stride, with the bytes that
// follow each item's content (its gap), in storage of the host-memory hooks.
class StridedShape {
 public:
  explicit StridedShape(uint32_t count) : count_(count), storage_(size_t{count} * (sizeof(uint64_t) * 4)) {}
  bool ok() const { return storage_.data() != nullptr; }
  uint64_t* dims() const { return reinterpret_cast<uint64_t*>(storage_.data()); }
  int64_t* strides() const { return reinterpret_cast<int64_t*>(storage_.data()) + count_; }
  int64_t* gaps() const { return reinterpret_cast<int64_t*>(storage_.data()) + 2 * size_t{count_}; }
  uint64_t* index() const { return reinterpret_cast<uint64_t*>(storage_.data()) + 3 * size_t{count_}; }
  uint32_t count() const { return count_; }

 private:
  uint32_t count_;
  HostTemporary storage_;
};

// The checks, the sorting, the gaps and the overlap test of both strided functions. `add`: the
// strides are those of `dst` and its null check comes first.
int32_t PrepareStrided(bool add, const char* function, void* dst, const void* src, uint32_t dim_count,
                       const uint32_t* dims, const int32_t* strides, uint32_t element_size,
                       std::optional<StridedShape>* shape, uint64_t* element_count) {
  int32_t status = qxrtSuccess;
  if (add ? dst == nullptr : src == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (add ? src == nullptr : dst == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (dims == nullptr || strides == nullptr) {
    status = qxrtErrorMemoryOverflow;
  } else if (dim_count == 0) {
    status = qxrtErrorInvalidDimensionNum;
  } else if (element_size == 0) {
    status = qxrtErrorInvalidElementSize;
  } else {
    for (uint32_t i = 0; i < dim_count && status == qxrtSuccess; ++i) {
      if (dims[i] == 0 || strides[i] < 1) {
        status = qxrtErrorInvalidRoi;
      } else if (static_cast<uint32_t>(strides[i]) % element_size != 0) {
        status = qxrtErrorIllegalStride;
      }
    }
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  shape->emplace(dim_count);
  StridedShape& s = **shape;
  if (!s.ok()) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  uint64_t* d = s.dims();
  int64_t* st = s.strides();
  for (uint32_t i = 0; i < dim_count; ++i) {
    d[i] = dims[i];
    st[i] = strides[i];
  }
  // Largest stride first; equal strides keep the caller's order.
  for (uint32_t i = 0; i + 1 < dim_count; ++i) {
    for (uint32_t j = 0; j + 1 < dim_count - i; ++j) {
      if (st[j] < st[j + 1]) {
        std::swap(st[j], st[j + 1]);
        std::swap(d[j], d[j + 1]);
      }
    }
  }
  int64_t* gap = s.gaps();
  for (uint32_t i = 0; i < dim_count; ++i) {
    // A stride is below 2^31 and a dimension below 2^32, so the product fits in 64 bits.
    gap[i] = i + 1 < dim_count ? st[i] - static_cast<int64_t>(d[i + 1]) * st[i + 1] : st[i] - element_size;
    if (gap[i] < 0) {
      QXRT_REPORT_ERROR(qxrtErrorIllegalStride);
      return qxrtErrorIllegalStride;
    }
  }
  uint64_t count = 1;
  for (uint32_t i = 0; i < dim_count; ++i) {
    if (__builtin_mul_overflow(count, d[i], &count)) count = UINT64_MAX;
  }
  uint64_t dense_bytes = 0;
  uint64_t padded_bytes = 0;
  if (count == UINT64_MAX || __builtin_mul_overflow(count, uint64_t{element_size}, &dense_bytes) ||
      __builtin_mul_overflow(d[0], static_cast<uint64_t>(st[0]), &padded_bytes)) {
    QXRT_REPORT_ERROR(qxrtErrorInvalidRoi);
    return qxrtErrorInvalidRoi;
  }
  const void* dense = add ? src : dst;
  const void* padded = add ? dst : src;
  if (dst != src && RangesOverlap(dense, dense_bytes, padded, padded_bytes)) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, function, QXRT_SOURCE_TAG, kOverlapMessage);
    std::fflush(GetStderrDetail());
    return qxrtErrorMemoryOverflow;
  }
  *element_count = count;
  return qxrtSuccess;
}

// ---- Byte reversal ----

#if defined(__SSE2__)
inline __m128i Reverse16(__m128i v) {
#if defined(__SSSE3__)
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
#else
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
#endif
}
// The 16 bytes at `src` reversed into `dst`.
inline void ReverseChunk(uint8_t* dst, const uint8_t* src) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Reverse16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
}
inline void SwapReversedChunks(uint8_t* a, uint8_t* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), Reverse16(y));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), Reverse16(x));
}
#else
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
inline Bytes16 Reverse16(Bytes16 v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
#else
  return __builtin_shuffle(v, Bytes16{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
#endif
}
inline void ReverseChunk(uint8_t* dst, const uint8_t* src) {
  Bytes16 v;
  std::memcpy(&v, src, 16);
  v = Reverse16(v);
  std::memcpy(dst, &v, 16);
}
inline void SwapReversedChunks(uint8_t* a, uint8_t* b) {
  Bytes16 x;
  Bytes16 y;
  std::memcpy(&x, a, 16);
  std::memcpy(&y, b, 16);
  x = Reverse16(x);
  y = Reverse16(y);
  std::memcpy(a, &y, 16);
  std::memcpy(b, &x, 16);
}
#endif

// dst[i] = src[size - 1 - i] for buffers that do not overlap.
void ReverseApart(uint8_t* dst, const uint8_t* src, size_t size, ReversePath path) {
  const uint8_t* end = src + size;
  size_t i = 0;
  if (path == ReversePath::kVector && size >= 32) {
    // The chunk written at dst + i is read from end - i - 16: align those reads to 16 bytes.
    const size_t head = reinterpret_cast<uintptr_t>(end) % 16;
    for (; i < head; ++i) dst[i] = end[-1 - static_cast<ptrdiff_t>(i)];
    for (; size - i >= 16; i += 16) ReverseChunk(dst + i, end - i - 16);
  }
  for (; i < size; ++i) dst[i] = end[-1 - static_cast<ptrdiff_t>(i)];
}

// Reverses `size` bytes in place, swapping the two ends pairwise.
void ReverseInPlace(uint8_t* bytes, size_t size, ReversePath path) {
  size_t lo = 0;
  size_t hi = size;
  if (path == ReversePath::kVector) {
    for (; hi - lo >= 32; lo += 16, hi -= 16) SwapReversedChunks(bytes + lo, bytes + hi - 16);
  }
  for (; hi - lo >= 2; ++lo, --hi) std::swap(bytes[lo], bytes[hi - 1]);
}

}  // namespace

int32_t ConvertEndianness(void* dst, const void* src, uint64_t size, ReversePath path) {
  if (dst == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (src == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const auto d = reinterpret_cast<uintptr_t>(dst);
  const auto s = reinterpret_cast<uintptr_t>(src);
  // A destination that starts inside the source, or before it and reaching into it, would
  // overwrite source bytes before they are read.
  if ((d > s && d - s < size) || (d < s && s - d < size)) return qxrtErrorMemoryOverflow;
  if (d == s) {
    ReverseInPlace(static_cast<uint8_t*>(dst), size, path);
  } else {
    ReverseApart(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), size, path);
  }
  return qxrtSuccess;
}

}  // namespace qxdk

extern "C" {

int32_t qxrtRemovePadding(void* dst, qxrt_nhwc_t valid_dims, const void* src, qxrt_nhwc_t aligned_dims,
                          uint32_t element_type) {
  if (src == nullptr || dst == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  uint32_t size = 0;
  uint64_t dense_bytes = 0;
  const int32_t status =
      qxdk::CheckNhwcPadding(__func__, dst, valid_dims, src, aligned_dims, element_type, &size, &dense_bytes);
  if (status != qxrtSuccess) return status;
  const qxrt_nhwc_t& v = valid_dims;
  const qxrt_nhwc_t& a = aligned_dims;
  const size_t row = size_t{size} * static_cast<uint32_t>(v.c);
  const size_t aligned_row = size_t{size} * static_cast<uint32_t>(a.c);
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  // Row by row in order: in place the destination never runs ahead of the source.
  for (int32_t n = 0; n < v.n; ++n) {
    for (int32_t h = 0; h < v.h; ++h) {
      const uint8_t* from = in + ((size_t{static_cast<uint32_t>(n)} * a.h + h) * a.w) * aligned_row;
      for (int32_t w = 0; w < v.w; ++w) {
        std::memmove(out, from + size_t{static_cast<uint32_t>(w)} * aligned_row, row);
        out += row;
      }
    }
  }
  return qxrtSuccess;
}

int32_t qxrtAddPadding(void* dst, qxrt_nhwc_t aligned_dims, const void* src, qxrt_nhwc_t valid_dims,
                       uint32_t element_type) {
  if (dst == nullptr || src == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  uint32_t size = 0;
  uint64_t dense_bytes = 0;
  const int32_t status =
      qxdk::CheckNhwcPadding(__func__, src, valid_dims, dst, aligned_dims, element_type, &size, &dense_bytes);
  if (status != qxrtSuccess) return status;
  const qxrt_nhwc_t& v = valid_dims;
  const qxrt_nhwc_t& a = aligned_dims;
  const size_t row = size_t{size} * static_cast<uint32_t>(v.c);
  const size_t aligned_row = size_t{size} * static_cast<uint32_t>(a.c);
  const size_t aligned_line = aligned_row * static_cast<uint32_t>(a.w);
  const size_t aligned_batch = aligned_line * static_cast<uint32_t>(a.h);
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  // Backwards from the ends of both buffers: in place, every byte written lies at or after the
  // source bytes still to be read.
  std::memset(out + aligned_batch * static_cast<uint32_t>(v.n), 0, aligned_batch * static_cast<uint32_t>(a.n - v.n));
  for (int32_t n = v.n - 1; n >= 0; --n) {
    uint8_t* batch = out + aligned_batch * static_cast<uint32_t>(n);
    std::memset(batch + aligned_line * static_cast<uint32_t>(v.h), 0, aligned_line * static_cast<uint32_t>(a.h - v.h));
    for (int32_t h = v.h - 1; h >= 0; --h) {
      uint8_t* line = batch + aligned_line * static_cast<uint32_t>(h);
      std::memset(line + aligned_row * static_cast<uint32_t>(v.w), 0, aligned_row * static_cast<uint32_t>(a.w - v.w));
      for (int32_t w = v.w - 1; w >= 0; --w) {
        uint8_t* element_row = line + aligned_row * static_cast<uint32_t>(w);
        std::memset(element_row + row, 0, aligned_row - row);
        const size_t from = ((size_t{static_cast<uint32_t>(n)} * v.h + h) * v.w + w) * row;
        std::memmove(element_row, in + from, row);
      }
    }
  }
  return qxrtSuccess;
}

int32_t qxrtRemovePaddingWithStride(void* dst, const void* src, uint32_t dim_count, const uint32_t* dims,
                                    const int32_t* strides, uint32_t element_size) {
  std::optional<qxdk::StridedShape> shape;
  uint64_t count = 0;
  const int32_t status =
      qxdk::PrepareStrided(false, __func__, dst, src, dim_count, dims, strides, element_size, &shape, &count);
  if (status != qxrtSuccess) return status;
  const uint64_t* d = shape->dims();
  const int64_t* st = shape->strides();
  uint64_t* index = shape->index();
  std::fill(index, index + dim_count, 0);
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  // One element at a time in dense order; the source position advances by the innermost stride
  // and, where an item of a level ends, by that level's gap.
  uint64_t at = 0;
  for (uint64_t e = 0; e < count; ++e) {
    std::memmove(out, in + at, element_size);
    out += element_size;
    for (uint32_t k = dim_count; k-- > 0;) {
      at += static_cast<uint64_t>(st[k]);
      if (++index[k] < d[k] || k == 0) break;
      index[k] = 0;
      at -= d[k] * static_cast<uint64_t>(st[k]);
    }
  }
  return qxrtSuccess;
}

int32_t qxrtAddPaddingWithStride(void* dst, const void* src, uint32_t dim_count, const uint32_t* dims,
                                 const int32_t* strides, uint32_t element_size) {
  std::optional<qxdk::StridedShape> shape;
  uint64_t count = 0;
  const int32_t status =
      qxdk::PrepareStrided(true, __func__, dst, src, dim_count, dims, strides, element_size, &shape, &count);
  if (status != qxrtSuccess) return status;
  const uint64_t* d = shape->dims();
  const int64_t* st = shape->strides();
  const int64_t* gap = shape->gaps();
  uint64_t* index = shape->index();
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const uint32_t last = dim_count - 1;
  // Backwards from the last element. Whenever an item of a level starts (its last element comes
  // first), the gap after its content is zeroed before anything inside it is written; in place
  // that gap lies after every source byte still to be read.
  uint64_t at = 0;
  for (uint32_t k = 0; k < dim_count; ++k) {
    index[k] = d[k] - 1;
    at += index[k] * static_cast<uint64_t>(st[k]);
  }
  uint32_t first_new_level = 0;
  for (uint64_t e = count; e-- > 0;) {
    // `item` is the start of the current item of level k.
    uint64_t item = at;
    for (uint32_t k = last; k > first_new_level; --k) item -= index[k] * static_cast<uint64_t>(st[k]);
    for (uint32_t k = first_new_level; k < last; ++k) {
      const uint64_t content = d[k + 1] * static_cast<uint64_t>(st[k + 1]);
      std::memset(out + item + content, 0, static_cast<size_t>(gap[k]));
      item += index[k + 1] * static_cast<uint64_t>(st[k + 1]);
    }
    std::memset(out + at + element_size, 0, static_cast<size_t>(gap[last]));
    std::memmove(out + at, in + e * element_size, element_size);
    if (e == 0) break;
    // Step back one element: the innermost level that can go back does; the levels inside it
    // start their last items again.
    uint32_t k = last;
    while (index[k] == 0) {
      index[k] = d[k] - 1;
      at += index[k] * static_cast<uint64_t>(st[k]);
      --k;
    }
    --index[k];
    at -= static_cast<uint64_t>(st[k]);
    first_new_level = k;
  }
  return qxrtSuccess;
}

int32_t qxrtConvertEndianness(void* dst, const void* src, uint64_t size) {
  return qxdk::ConvertEndianness(dst, src, size, qxdk::ReversePath::kVector);
}

}  // extern "C"
