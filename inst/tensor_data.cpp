// Region copies, 4-bit packing and channel regrouping of tensor data.
#include "inst/tensor_data.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

namespace {

// Moves tensor elements between dense vectors ordered n, h, w, c. The two region copies check
// lengths and bounds first, take a shortcut when the region is the whole extent, and otherwise
// copy one run of channels at a time, because c is the innermost direction and its neighbours are
// adjacent in both vectors. The 4-bit routines convert between two values per byte and one value
// per byte, and the regrouping gathers elements in a new order. None of them keeps state between
// calls.
Roi WholeRoi(const T4<uint32_t>& extent) { return Roi(T4<int32_t>(0, 0, 0, 0), extent); }

// Row start of (n, h, w) inside a dense extent, with the strides of that extent. The terms are
// formed in 64 bits so that a term that does not fit is reported instead of wrapping.
int32_t RowIndex(int64_t n, int64_t h, int64_t w, int64_t c, uint32_t stride_n, uint32_t stride_h, uint32_t stride_w) {
  // For an extent of (1, 4, 5, 3) the strides are 60, 15 and 3, so h = 2, w = 1, c = 1 gives 0 +
  // 30 + 3 + 1 = 34. The channel needs no stride because it is innermost.
  return T4<int32_t>::FromInt64(n * stride_n, h * stride_h, w * stride_w, c).reduceAdd();
}

}  // namespace

template <typename T>
std::vector<T> GetRoiData(const std::vector<T>& data, const T4<uint32_t>& extent, const Roi& roi) {
  // The offsets below are derived from the extent alone, so a shorter vector would be read past
  // its end.
  if (extent.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR("inconsistent tensor data and size");
  const Roi whole = WholeRoi(extent);
  // Clipping to the whole tensor changes a region that sticks out, so equality shows that it lies
  // inside.
  if (!(roi.Intersect(whole) == roi)) QXDK_INTERNAL_ERROR("ROI exceeds tensor boundary");
  QXDK_ASSERT(!roi.Empty());
  if (roi == whole) return data;

  const T4<uint32_t>& size = roi.size;
  std::vector<T> result(size.reduceMultiply());
  const uint32_t sn = extent.h * extent.w * extent.c;
  const uint32_t sh = extent.w * extent.c;
  const uint32_t sw = extent.c;
  // Strides of the result, which is packed to the region's size, while sn, sh and sw step through
  // the source. For a region of size (1, 2, 2, 3), rh is 6 and rw is 3, so the run at j = 1, k = 1
  // starts at element 9.
  const size_t rn = static_cast<size_t>(size.h) * size.w * size.c;
  const size_t rh = static_cast<size_t>(size.w) * size.c;
  const size_t rw = size.c;
  for (uint32_t i = 0; i < size.n; ++i) {
    for (uint32_t j = 0; j < size.h; ++j) {
      for (uint32_t k = 0; k < size.w; ++k) {
        const int32_t from = RowIndex(static_cast<int64_t>(roi.coord.n) + i, static_cast<int64_t>(roi.coord.h) + j,
                                      static_cast<int64_t>(roi.coord.w) + k, roi.coord.c, sn, sh, sw);
        std::copy_n(data.begin() + from, size.c,
                    result.begin() + static_cast<std::ptrdiff_t>(i * rn + j * rh + k * rw));
      }
    }
  }
  return result;
}

template <typename T>
void SetRoiData(std::vector<T>& data, const std::vector<T>& source, const T4<uint32_t>& extent, const Roi& roi) {
  if (extent.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR();
  if (roi.size.reduceMultiply() != source.size()) QXDK_INTERNAL_ERROR();
  if (roi.Empty()) QXDK_INTERNAL_ERROR();
  const Roi whole = WholeRoi(extent);
  // An extent with a zero element holds no region at all; Intersect would only assert on it.
  if (whole.Empty() || !(roi.Intersect(whole) == roi)) QXDK_INTERNAL_ERROR();
  // Equal regions imply equal products, so the assignment keeps the length of the data unchanged.
  if (roi == whole) {
    data = source;
    return;
  }

  const T4<uint32_t>& size = roi.size;
  const uint32_t sn = extent.h * extent.w * extent.c;
  const uint32_t sh = extent.w * extent.c;
  const uint32_t rn = size.h * size.w * size.c;
  const uint32_t rh = size.w * size.c;
  for (uint32_t i = 0; i < size.n; ++i) {
    for (uint32_t j = 0; j < size.h; ++j) {
      for (uint32_t k = 0; k < size.w; ++k) {
        // The region lies inside the extent, so its coordinates are non-negative here.
        const uint32_t from = T4<uint32_t>(i * rn, j * rh, k * size.c, 0).reduceAdd();
        // The channel coordinate is added once, as the start of the run; the copy then covers
        // size.c elements from there.
        const uint32_t to = T4<uint32_t>::FromUint64((static_cast<uint64_t>(roi.coord.n) + i) * sn,
                                                     (static_cast<uint64_t>(roi.coord.h) + j) * sh,
                                                     (static_cast<uint64_t>(roi.coord.w) + k) * extent.c,
                                                     static_cast<uint64_t>(roi.coord.c))
                                .reduceAdd();
        std::copy_n(source.begin() + from, size.c, data.begin() + to);
      }
    }
  }
}

// The templates are defined in this source file, so an element type needs an instantiation here. A
// type missing from the list would compile against the header but fail to link.
#define QXDK_INSTANTIATE_ROI_DATA(T)                                                             \
  template std::vector<T> GetRoiData<T>(const std::vector<T>&, const T4<uint32_t>&, const Roi&); \
  template void SetRoiData<T>(std::vector<T>&, const std::vector<T>&, const T4<uint32_t>&, const Roi&);
QXDK_INSTANTIATE_ROI_DATA(int8_t)
QXDK_INSTANTIATE_ROI_DATA(uint8_t)
QXDK_INSTANTIATE_ROI_DATA(int16_t)
QXDK_INSTANTIATE_ROI_DATA(uint16_t)
QXDK_INSTANTIATE_ROI_DATA(int32_t)
QXDK_INSTANTIATE_ROI_DATA(uint32_t)
QXDK_INSTANTIATE_ROI_DATA(int64_t)
QXDK_INSTANTIATE_ROI_DATA(float)
QXDK_INSTANTIATE_ROI_DATA(int4)
QXDK_INSTANTIATE_ROI_DATA(uint4)
#undef QXDK_INSTANTIATE_ROI_DATA

size_t UnpackInt4(const uint8_t* packed, int8_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t nibble = (i % 2 == 0) ? (packed[i / 2] & 0x0F) : (packed[i / 2] >> 4);
    // Nibbles 8 to 15 stand for the negative values: 15 becomes -1, 8 becomes -8, and 7 stays 7.
    values[i] = static_cast<int8_t>(nibble >= 8 ? static_cast<int>(nibble) - 16 : nibble);
  }
  return (count + 1) / 2;
}

size_t PackInt4(const uint8_t* values, uint8_t* packed, size_t count) {
  for (size_t i = 0; i < count; i += 2) {
    uint8_t byte = values[i] & 0x0F;
    // Without the test an odd count would read one value past the input. The values 0x03 and 0xFE
    // pack into 0xE3.
    if (i + 1 < count) byte = static_cast<uint8_t>(byte | ((values[i + 1] & 0x0F) << 4));
    packed[i / 2] = byte;
  }
  return (count + 1) / 2;
}

std::pair<std::vector<int8_t>, T4<uint32_t>> RegroupChannelData(const std::vector<int8_t>& data,
                                                                const T4<uint32_t>& dims, uint32_t groups,
                                                                size_t element_bytes) {
  // Zero groups must be ruled out first, since the remainder would divide by zero.
  if (groups == 0 || dims.n % groups != 0) QXDK_INTERNAL_ERROR();
  const uint32_t per_group = dims.n / groups;
  (void)T4<uint32_t>(dims.c, dims.h, dims.w, per_group).reduceMultiply();
  // Reading is indexed by the input dimensions; data of another length would be read past its end.
  if (element_bytes == 0 || dims.reduceMultiply() * element_bytes != data.size()) {
    QXDK_INTERNAL_ERROR("inconsistent tensor data and size");
  }

  std::vector<int8_t> result;
  result.reserve(data.size());
  const size_t hwc = static_cast<size_t>(dims.h) * dims.w * dims.c;
  // The loop order is the output order. With dims (4, 1, 1, 2), two groups and one byte an
  // element, the source positions are read as 0, 2, 1, 3, 4, 6, 5, 7.
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t c = 0; c < dims.c; ++c) {
      for (uint32_t h = 0; h < dims.h; ++h) {
        for (uint32_t w = 0; w < dims.w; ++w) {
          for (uint32_t k = 0; k < per_group; ++k) {
            const size_t n = static_cast<size_t>(g) * per_group + k;
            const size_t at = (n * hwc + (static_cast<size_t>(h) * dims.w + w) * dims.c + c) * element_bytes;
            result.insert(result.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + element_bytes));
          }
        }
      }
    }
  }
  // Groups run outside channels, so the new batch index is g * dims.c + c, and k becomes the new
  // channel.
  return {std::move(result), T4<uint32_t>(dims.c * groups, dims.h, dims.w, per_group)};
}

}  // namespace qxdk
