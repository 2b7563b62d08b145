// The byte image of the model's parameter region, and the table that lets a parameter reuse the
// bytes of an identical earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace qxdk {

class Tensor;

/// One earlier copy in the image, by the CRC-32 of its bytes.
struct ParamCopy {
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t crc = 0;
  const Tensor* tensor = nullptr;
};

/// The copies of one image, the first seen for each CRC value.
using ParamCopyTable = std::map<uint32_t, ParamCopy>;

/// The offset of an earlier copy of the `size` bytes at `offset` of `image`, or 0xFFFFFFFF when
/// there is none (the first range with a CRC value is recorded).
uint32_t DeduplicateParamData(const std::vector<uint8_t>& image, ParamCopyTable& copies, uint32_t offset, uint32_t size,
                              const Tensor& tensor);

}  // namespace qxdk
