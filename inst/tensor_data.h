// Typed constant data of tensors: the 4-bit value types, region copies in and out of dense
// n, h, w, c data, 4-bit packing and the channel regrouping of 8-bit weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// One signed 4-bit value (-8 to 7) held in a byte of its own.
struct int4 {
  int8_t value = 0;
  bool operator==(const int4&) const = default;
};

/// One unsigned 4-bit value (0 to 15) held in a byte of its own.
struct uint4 {
  uint8_t value = 0;
  bool operator==(const uint4&) const = default;
};

/// The elements of `roi` copied out of `data`, which holds a whole tensor of `extent` densely in
/// the order n, h, w, c; the result is dense over the region's size. The region must be
/// non-empty and lie inside the extent, and the data length must be the extent's product.
template <typename T>
std::vector<T> GetRoiData(const std::vector<T>& data, const T4<uint32_t>& extent, const Roi& roi);

/// The 16-bit form of GetRoiData: the elements of `roi` cut out of a tensor's data of `shape`.
inline std::vector<int16_t> CutTensorDataToRoi(const std::vector<int16_t>& data, const T4<uint32_t>& shape,
                                               const Roi& roi) {
  return GetRoiData(data, shape, roi);
}

/// Writes `source` (the region's elements, dense over its size) into the region `roi` of `data`
/// (a whole tensor of `extent`). Everything is checked before the first element is written.
template <typename T>
void SetRoiData(std::vector<T>& data, const std::vector<T>& source, const T4<uint32_t>& extent, const Roi& roi);

/// Unpacks `count` 4-bit values (value 2k in the low nibble of byte k, 2k + 1 in its high
/// nibble), sign-extending each into one byte. Returns the packed bytes read, ceil(count / 2).
size_t UnpackInt4(const uint8_t* packed, int8_t* values, size_t count);

/// Packs the low nibbles of `count` values two to a byte (the first value in the low nibble); an
/// odd count leaves the last high nibble 0. Returns the bytes written, ceil(count / 2).
size_t PackInt4(const uint8_t* values, uint8_t* packed, size_t count);

/// Reorders weight data of dimensions (N, H, W, C), `element_bytes` bytes an element, with
/// `groups` groups so that within each group batch entries and channels swap places; returns the
/// data and its dimensions (C * groups, H, W, N / groups).
std::pair<std::vector<int8_t>, T4<uint32_t>> RegroupChannelData(const std::vector<int8_t>& data,
                                                                const T4<uint32_t>& dims, uint32_t groups,
                                                                size_t element_bytes = 1);

}  // namespace qxdk
