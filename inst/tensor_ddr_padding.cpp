// The DDR offset of a padded model output's first real element.
#include <cstdint>

#include "inst/tensor.h"
#include "inst/tensor_attributes.h"

namespace qxdk {

// Turns the left and top DDR padding into a byte offset: full rows above plus elements to the
// left, scaled by a channel count for some layouts; a layout outside the three cases gives 0.
int32_t Tensor::GetDdrPaddingOffset(const T4<uint32_t>& aligned) const {
  const uint32_t layout = GetLayout();
  const int64_t left = attributes->ddr_padding.at(0);
  const int64_t top = attributes->ddr_padding.at(1);
  int64_t elements = 0;
  if (layout >= 206 && layout <= 208) {
    elements = top * aligned.w + left;
  } else if (layout >= 212 && layout <= 214) {
    elements = (top * aligned.w + left) * aligned.c;
  } else if (layout == 14) {
    elements = (top * aligned.w + left) * GetDdrBlockDim().c;
  }
  return static_cast<int32_t>(elements * GetElementBitSize() / 8);
}

}  // namespace qxdk
