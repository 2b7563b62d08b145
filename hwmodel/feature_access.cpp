// Block shapes by element type and the start-slice alignment test.
#include "hwmodel/feature_access.h"

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Looks up element widths and layout block shapes, and tests whether a start slice falls on a
// block boundary.
uint32_t ElementTypeBits(uint32_t element_type) {
  static constexpr uint32_t kBits[18] = {0, 8, 16, 32, 64, 32, 64, 8, 16, 32, 64, 1, 2, 4, 1, 2, 4, 8};
  return element_type < 18 ? kBits[element_type] : 0;
}

T4<uint32_t> GetLayoutBlockShapeForType(const MarchConfig& config, uint32_t series, uint32_t element_type) {
  return GetLayoutBlockShape(config.GetLayoutBySeries(series, ElementTypeBits(element_type)));
}

bool IsSliceAlignedStart(uint32_t layout, uint32_t element_type, uint32_t start_slice) {
  // A block of 64 elements at 8 bits is 512 bits, or 8 slices, so start slice 16 passes and 12
  // fails.
  const uint64_t block_bits = uint64_t{GetLayoutBlockShape(layout).reduceMultiply()} * ElementTypeBits(element_type);
  const uint64_t slices = DivExactly<uint64_t>(block_bits, 64);
  // An element type of width 0 ends here, before the modulo divides by zero.
  QXDK_CHECK(slices != 0);
  return start_slice % slices == 0;
}

}  // namespace qxdk
