// The CPU operator of top-k segments: along one axis of a feature, the K largest or smallest
// elements of every line with their positions, sorted best first (ONNX TopK with sorted output),
// selected per line by a bounded binary heap.
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/cpu/cpu_feature_view.h"

namespace qxdk {

namespace {

#if defined(QXDK_VARIANT_VELNA_AARCH64)
// Runs one top-k segment on the CPU: checks its header, binds one input and two output views, then
// walks the input line by line along the chosen axis. Each line is copied into pairs of value and
// position, reduced to its K best by a bounded heap, and written out as values to one output and
// positions to the other. The working buffers are allocated once and shared by all lines. Once the
// views are bound, later exits go through one closing step that writes both outputs back to the
// device.
constexpr bool kBuilt = false;
#else
constexpr bool kBuilt = true;
#endif

struct Pair {
  int32_t value;
  uint32_t position;
};

// The heap of the kept pairs, its root the worst of them.
class Selection {
 public:
  Selection(bool largest, std::vector<Pair>* heap) : largest_(largest), heap_(*heap) {}

  // Equal values are ranked by position, the later one being worse, so two different entries of a
  // line never tie and the result order is fully determined.
  bool Worse(const Pair& a, const Pair& b) const {
    if (a.value != b.value) return largest_ ? a.value < b.value : a.value > b.value;
    return a.position > b.position;
  }

  // The K best of `line`, best first, into `out`.
  void Select(const std::vector<Pair>& line, uint32_t K, Pair* out) {
    size_ = 0;
    for (uint32_t p = 0; p < line.size(); ++p) {
      if (size_ < K) {
        heap_[size_] = line[p];
        SiftUp(size_++);
        continue;
      }
      // A strict comparison of values is enough: positions only grow, so an equal value seen later
      // would be the worse of the two anyway.
      const bool better = largest_ ? line[p].value > heap_[0].value : line[p].value < heap_[0].value;
      if (!better) continue;
      heap_[0] = line[p];
      SiftDown(0);
    }
    // The root is the worst entry left, so the output is filled from its end towards its start,
    // which leaves the best at index 0.
    for (uint32_t j = 1; j <= K; ++j) {
      out[K - j] = heap_[0];
      heap_[0] = heap_[--size_];
      SiftDown(0);
    }
  }

 private:
  void SiftUp(uint32_t i) {
    while (i > 0) {
      const uint32_t parent = (i - 1) / 2;
      if (!Worse(heap_[i], heap_[parent])) return;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }
  void SiftDown(uint32_t i) {
    while (true) {
      uint32_t worst = i;
      // Comparing each child with the worst so far, not with the parent, picks the worse of the
      // two children, which keeps the root the worst after the swap.
      for (uint32_t child = 2 * i + 1; child <= 2 * i + 2 && child < size_; ++child) {
        if (Worse(heap_[child], heap_[worst])) worst = child;
      }
      if (worst == i) return;
      std::swap(heap_[i], heap_[worst]);
      i = worst;
    }
  }

  bool largest_;
  std::vector<Pair>& heap_;
  uint32_t size_ = 0;
};

// Little-endian read; the narrow types are sign-extended so that one signed int32 comparison
// serves every element size.
int32_t ReadValue(const uint8_t* p, uint32_t size) {
  if (size == 1) return static_cast<int8_t>(p[0]);
  if (size == 2) return static_cast<int16_t>(p[0] | (p[1] << 8));
  return RdI32(p);
}

// Stores the low bytes, lowest first, the reverse of ReadValue: -2 with size 2 becomes the bytes
// FE FF.
void WriteValue(uint8_t* p, uint32_t size, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (uint32_t b = 0; b < size; ++b) p[b] = static_cast<uint8_t>(u >> (8 * b));
}

// Gives an index in elements, not bytes, so callers multiply by the element size. With dims 1, 2,
// 3, 4 the coordinate 0, 1, 2, 3 gives ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23.
uint64_t At(const uint32_t* dims, const uint32_t c[4]) {
  return ((uint64_t{c[0]} * dims[1] + c[1]) * dims[2] + c[2]) * dims[3] + c[3];
}

uint64_t Elements(const uint32_t* d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

int32_t TopK(uint32_t ri_id, const uint8_t* segment) {
  if (Rd32(segment + 8) != 20) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (Rd32(segment + 68) != 20) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  if (Rd32(segment + 48) != 1 || Rd32(segment + 52) != 2) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  CpuFeatureView X, V, I;
  int32_t status = qxrtInternalPrepareCpuFeatureView(&X, ri_id, SegmentInputHandle(segment, 0), true);
  // The outputs are written back whole; their views hold their device bytes.
  const int32_t v_status = qxrtInternalPrepareCpuFeatureView(&V, ri_id, SegmentOutputHandle(segment, 0), true);
  const int32_t i_status = qxrtInternalPrepareCpuFeatureView(&I, ri_id, SegmentOutputHandle(segment, 1), true);
  if (status == qxrtSuccess) status = v_status;
  if (status == qxrtSuccess) status = i_status;
  if (status != qxrtSuccess) return status;
  const uint8_t* params = segment + RdI32(segment + 64);
  const uint32_t K = Rd32(params), axis = Rd32(params + 4);
  const bool largest = Rd32(params + 8) != 0;
  // Both write-backs run even when the operator failed or the first of them did. The operator's
  // own failure takes precedence, then that of V, then that of I.
  auto finish = [&](int32_t failure) {
    const int32_t v = qxrtInternalWriteBackCpuFeatureView(V);
    const int32_t i = qxrtInternalWriteBackCpuFeatureView(I);
    if (failure != qxrtSuccess) return failure;
    return v != qxrtSuccess ? v : i;
  };
  // The six kernels: int8, int16 or int32 values with int16 or int32 positions.
  const uint32_t xt = X.info.element_type, it = I.info.element_type;
  const bool values_ok = xt == ELEMENT_TYPE_INT8 || xt == ELEMENT_TYPE_INT16 || xt == ELEMENT_TYPE_INT32;
  const bool positions_ok = it == ELEMENT_TYPE_INT16 || it == ELEMENT_TYPE_INT32;
  if (!values_ok || !positions_ok) return finish(QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  const uint32_t xs = xt == ELEMENT_TYPE_INT8 ? 1 : xt == ELEMENT_TYPE_INT16 ? 2 : 4;
  const uint32_t is = it == ELEMENT_TYPE_INT16 ? 2 : 4;
  // Must come before axis is used to index the four dims.
  if (axis > 3) return finish(QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  const uint32_t* xv = X.info.valid_dims;
  const uint32_t L = xv[axis];
  // K within the line; every line and K positions along the axis inside the three tensors.
  bool fits = K <= L && Elements(X.info.aligned_dims) * xs <= X.size && Elements(V.info.aligned_dims) * xs <= V.size &&
              Elements(I.info.aligned_dims) * is <= I.size;
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t extent = d == axis ? K : xv[d];
    fits =
        fits && xv[d] <= X.info.aligned_dims[d] && extent <= V.info.aligned_dims[d] && extent <= I.info.aligned_dims[d];
  }
  if (!fits) return finish(QXRT_TRACED(qxrtErrorIllegalCPUOperator));
  std::vector<Pair> line(L), heap(size_t{K} + 1), best(K);
  Selection selection(largest, &heap);
  uint32_t c[4];
  uint32_t extent[4] = {xv[0], xv[1], xv[2], xv[3]};
  // The line's own axis is pinned to one step, so each line is visited once: valid dims 1, 2, 3, 4
  // with axis 3 give 6 lines of 4 elements.
  extent[axis] = 1;
  for (c[0] = 0; c[0] < extent[0]; ++c[0]) {
    for (c[1] = 0; c[1] < extent[1]; ++c[1]) {
      for (c[2] = 0; c[2] < extent[2]; ++c[2]) {
        for (c[3] = 0; c[3] < extent[3]; ++c[3]) {
          uint32_t at[4] = {c[0], c[1], c[2], c[3]};
          for (uint32_t p = 0; p < L; ++p) {
            at[axis] = p;
            // Offsets come from each tensor's own aligned dims, so the input and the outputs may
            // be padded differently.
            line[p] = {ReadValue(X.view + At(X.info.aligned_dims, at) * xs, xs), p};
          }
          if (K != 0) selection.Select(line, K, best.data());
          for (uint32_t k = 0; k < K; ++k) {
            at[axis] = k;
            WriteValue(V.view + At(V.info.aligned_dims, at) * xs, xs, best[k].value);
            WriteValue(I.view + At(I.info.aligned_dims, at) * is, is, static_cast<int32_t>(best[k].position));
          }
        }
      }
    }
  }
  return finish(qxrtSuccess);
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentTopK(uint32_t ri_id, const uint8_t* segment) {
  if (!qxdk::kBuilt) {
    qxdk::qxrtLogAtLevel(1, 1, qxdk::GetStderrDetail(), __LINE__, "qxrtRunCpuSegmentTopK", QXRT_SOURCE_TAG,
                         "CPU segment top k runtime code is not compiled on this target.\n");
    return qxrtErrorFunctionNotImplemented;
  }
  return qxdk::TopK(ri_id, segment);
}
