// The DDR byte offset of a tensor that is written at an offset inside a larger model output.
#include <cstdint>

#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

int32_t Tensor::GetOutputOffsetInDdr(const T4<uint32_t>& ddr_dims) const {
  const std::vector<int32_t>& v = attributes->output_offset;
  const uint32_t column = static_cast<uint32_t>(v.at(0));
  const uint32_t row = static_cast<uint32_t>(v.at(1));
  // 32-bit arithmetic throughout, as the DDR addresses of the first generation are.
  uint32_t elements = 0;
  switch (attributes->layout) {
    case LAYOUT_NHCW_8W4C:
      elements = (row * ddr_dims.w + column) * GetDdrBlockDim().c;
      break;
    case LAYOUT_NCHW_256W:
    case LAYOUT_NCHW_128W:
    case LAYOUT_NCHW_64W:
      elements = row * ddr_dims.w + column;
      break;
    case LAYOUT_NHWC_256C:
    case LAYOUT_NHWC_128C:
    case LAYOUT_NHWC_64C:
      elements = (row * ddr_dims.w + column) * ddr_dims.c;
      break;
    default:
      return 0;
  }
  return static_cast<int32_t>(elements * GetElementByteSize());
}

}  // namespace qxdk
