// The reference executor of DDR writes: pad, convert into the tensor's layout, pack 4-bit values and
// copy block by block to where the DDR dims put each block.
#include "compiler/debug/ddr_write_executor.h"

#include <algorithm>
#include <limits>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"

namespace qxdk {

namespace {

bool IsFourBit(uint32_t element_type) {
  return element_type == ELEMENT_TYPE_INT4 || element_type == ELEMENT_TYPE_UINT4;
}

// The storage types the callers pick per element type; a mismatch would read past the buffers.
template <typename T>
bool StorageMatches(uint32_t element_type, uint32_t bits) {
  if (IsFourBit(element_type)) return sizeof(T) == 1;
  return sizeof(T) * 8 == bits;
}

// One block's byte offset: each per-axis product wraps at 32 bits, and the sum of the four must fit.
uint32_t BlockOffset(const T4<uint32_t>& stride, const T4<uint32_t>& block_index) {
  const T4<uint32_t> product(stride.n * block_index.n, stride.h * block_index.h, stride.w * block_index.w,
                             stride.c * block_index.c);
  const uint64_t sum = static_cast<uint64_t>(product.n) + product.h + product.w + product.c;
  if (sum > std::numeric_limits<uint32_t>::max()) {
    QXDK_INTERNAL_ERROR(product.ToShapeString(), " causes overflow for data range ", 0, "~",
                        std::numeric_limits<uint32_t>::max());
  }
  return static_cast<uint32_t>(sum);
}

// Whether BlockOffset takes `block_index` without reporting an overflow.
bool FitsBlockOffset(const T4<uint32_t>& stride, const T4<uint32_t>& block_index) {
  const uint64_t sum = static_cast<uint64_t>(stride.n * block_index.n) + stride.h * block_index.h +
                       stride.w * block_index.w + stride.c * block_index.c;
  return sum <= std::numeric_limits<uint32_t>::max();
}

// Whether no channel-block product of a row up to `last_c` wraps, so that offsets only grow along it.
bool RowIsMonotone(const T4<uint32_t>& src_stride, const T4<uint32_t>& dst_stride, uint32_t last_c) {
  const uint64_t limit = std::numeric_limits<uint32_t>::max();
  return static_cast<uint64_t>(src_stride.c) * last_c <= limit && static_cast<uint64_t>(dst_stride.c) * last_c <= limit;
}

// The region rounded out to whole blocks; it must start where the requested region starts.
Roi AlignedRegion(const Tensor& root, const Roi& region) {
  const T4<uint32_t> block = root.CheckAlignmentDim(false);
  const Roi aligned = region.AlignOutward(block);
  if (!(aligned.coord == region.coord)) QXDK_INTERNAL_ERROR();
  return aligned;
}

// `data` over Real copied row by row into a zero buffer over Aligned, inside the region A.
template <typename T>
std::vector<T> PadSource(const std::vector<T>& data, const T4<uint32_t>& real, const T4<uint32_t>& aligned,
                         const Roi& region) {
  std::vector<T> padded(aligned.reduceMultiply());
  const T4<uint32_t> begin = region.coord.ToUnsigned();
  const int64_t row = std::min<int64_t>(region.size.c, static_cast<int64_t>(real.c) - begin.c);
  if (row <= 0) QXDK_INTERNAL_ERROR();
  const uint32_t end_n = std::min<uint64_t>(real.n, static_cast<uint64_t>(begin.n) + region.size.n);
  const uint32_t end_h = std::min<uint64_t>(real.h, static_cast<uint64_t>(begin.h) + region.size.h);
  const uint32_t end_w = std::min<uint64_t>(real.w, static_cast<uint64_t>(begin.w) + region.size.w);
  for (uint32_t n = begin.n; n < end_n; ++n) {
    for (uint32_t h = begin.h; h < end_h; ++h) {
      for (uint32_t w = begin.w; w < end_w; ++w) {
        const T4<uint32_t> at(n, h, w, begin.c);
        const uint32_t from = T4<uint32_t>::GetLinearIndex(real, at);
        const uint32_t to = T4<uint32_t>::GetLinearIndex(aligned, at);
        std::copy_n(data.begin() + from, row, padded.begin() + to);
      }
    }
  }
  return padded;
}

}  // namespace

template <typename T>
void ExecuteDdrWrite(const Tensor& tensor, const std::vector<T>& data, uint8_t* ddr_begin, uint8_t* ddr_end,
                     const Roi& roi, NativeRoiConversion convert) {
  const Tensor& root = *tensor.GetParentOrSelf();
  if (root.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t> real = root.GetRealDim();
  const T4<uint32_t> aligned = root.GetAlignedDim();
  const uint32_t element_type = root.GetElementType();
  const uint32_t layout = root.GetLayout();
  const uint32_t bits = root.GetElementBitSize();
  QXDK_CHECK(StorageMatches<T>(element_type, bits), "ExecuteDdrWrite: storage of ", sizeof(T),
             " bytes for a tensor of element type ", element_type);

  const Roi region = roi.Empty() ? Roi(T4<int32_t>(0, 0, 0, 0), real) : roi;
  const Roi blocks = AlignedRegion(root, region);

  if (data.size() < real.reduceMultiply()) QXDK_INTERNAL_ERROR();

  std::vector<uint8_t> converted(static_cast<size_t>(aligned.reduceMultiply()) * sizeof(T));
  {
    // Without padding the values are converted straight from `data`.
    std::vector<T> padded;
    if (!(real == aligned)) padded = PadSource(data, real, aligned, blocks);
    const T* source = padded.empty() ? data.data() : padded.data();
    // A failed conversion would leave zeros that literal sharing then compares as data.
    const int32_t status =
        convert(converted.data(), layout, source, element_type, aligned, blocks.coord.ToUnsigned(), blocks.size);
    if (status != 0) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  }
  if (IsFourBit(element_type)) {
    std::vector<uint8_t> packed((converted.size() + 1) / 2);
    PackInt4(converted.data(), packed.data(), converted.size());
    converted = std::move(packed);
  }

  const T4<uint32_t> block = root.CheckAlignmentDim(false);
  const uint64_t block_bytes = DivExactlyBy8(static_cast<uint64_t>(bits) * block.n * block.h * block.w * block.c);
  const T4<uint32_t> src_stride = root.GetDdrSteps();
  const T4<uint32_t> dst_stride =
      GetLayoutByteStrides(GetLayoutOrderType(layout), block, root.attributes->ddr_dim, bits);
  const uint64_t ddr_size = static_cast<uint64_t>(ddr_end - ddr_begin);
  const T4<uint32_t> first = blocks.coord.ToUnsigned() / block;
  const T4<uint32_t> last = (blocks.coord.ToUnsigned() + blocks.size) / block;
  for (uint32_t bn = first.n; bn < last.n; ++bn) {
    for (uint32_t bh = first.h; bh < last.h; ++bh) {
      for (uint32_t bw = first.w; bw < last.w; ++bw) {
        if (first.c >= last.c) continue;
        if (RowIsMonotone(src_stride, dst_stride, last.c - 1)) {
          // Offsets grow with bc here, so the row's last block bounds every check of the row.
          const uint32_t src = BlockOffset(src_stride, T4<uint32_t>(bn, bh, bw, first.c));
          const uint32_t dst = BlockOffset(dst_stride, T4<uint32_t>(bn, bh, bw, first.c));
          const T4<uint32_t> tail(bn, bh, bw, last.c - 1);
          if (FitsBlockOffset(src_stride, tail) && FitsBlockOffset(dst_stride, tail) &&
              BlockOffset(dst_stride, tail) + block_bytes <= ddr_size) {
            const uint64_t count = last.c - first.c;
            if (src_stride.c == block_bytes && dst_stride.c == block_bytes) {
              std::copy_n(converted.begin() + src, count * block_bytes, ddr_begin + dst);
            } else {
              for (uint64_t k = 0; k < count; ++k) {
                std::copy_n(converted.begin() + src + k * src_stride.c, block_bytes,
                            ddr_begin + dst + k * dst_stride.c);
              }
            }
            continue;
          }
        }
        // A row that wraps or fails a check goes block by block, to stop at the first bad block.
        for (uint32_t bc = first.c; bc < last.c; ++bc) {
          const T4<uint32_t> index(bn, bh, bw, bc);
          const uint32_t src = BlockOffset(src_stride, index);
          const uint32_t dst = BlockOffset(dst_stride, index);
          // The range is the compiler's own: a parameter image sized from the tensors it lays out.
          if (dst + block_bytes > ddr_size) {
            QXDK_INTERNAL_ERROR("Executor ddr write out of bound for tensor ", tensor.GetDescription());
          }
          std::copy_n(converted.begin() + src, block_bytes, ddr_begin + dst);
        }
      }
    }
  }
}

template void ExecuteDdrWrite<int8_t>(const Tensor&, const std::vector<int8_t>&, uint8_t*, uint8_t*, const Roi&,
                                      NativeRoiConversion);
template void ExecuteDdrWrite<int16_t>(const Tensor&, const std::vector<int16_t>&, uint8_t*, uint8_t*, const Roi&,
                                       NativeRoiConversion);
template void ExecuteDdrWrite<int32_t>(const Tensor&, const std::vector<int32_t>&, uint8_t*, uint8_t*, const Roi&,
                                       NativeRoiConversion);
template void ExecuteDdrWrite<int64_t>(const Tensor&, const std::vector<int64_t>&, uint8_t*, uint8_t*, const Roi&,
                                       NativeRoiConversion);
template void ExecuteDdrWrite<float>(const Tensor&, const std::vector<float>&, uint8_t*, uint8_t*, const Roi&,
                                     NativeRoiConversion);
template void ExecuteDdrWrite<uint8_t>(const Tensor&, const std::vector<uint8_t>&, uint8_t*, uint8_t*, const Roi&,
                                       NativeRoiConversion);
template void ExecuteDdrWrite<uint16_t>(const Tensor&, const std::vector<uint16_t>&, uint8_t*, uint8_t*, const Roi&,
                                        NativeRoiConversion);
template void ExecuteDdrWrite<uint32_t>(const Tensor&, const std::vector<uint32_t>&, uint8_t*, uint8_t*, const Roi&,
                                        NativeRoiConversion);

}  // namespace qxdk
