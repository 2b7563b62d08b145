// The records that Python fills to describe a lookup table: the segmented table of an SLut layer,
// the fast table and the two-table zones. The fast table's and the zones' records are the layer
// IR's own, so that they are copied into a layer whole.
#pragma once

#include <array>
#include <cstdint>

#include "qxir/attr_types.h"
#include "qxir/zoned_lut_layers.h"

namespace qxir_helper {

using symmetry_mode_t = qxdk::qxir::symmetry_mode_t;

/// One zone of a segmented table; `neg_max` comes before `neg_min` here, unlike the layer's zone.
struct SLutAttrRange {
  std::int32_t k = 0;
  std::int32_t b = 0;
  std::int32_t lsh = 0;
  std::int32_t rsh = 0;
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t neg_max = 0;
  std::int32_t neg_min = 0;
  std::int32_t neg_k = 0;
};

/// A segmented table: zones 0 to 5 are the dense, sparse, left, right, xmin and xmax zones.
struct SLutAttr {
  std::array<SLutAttrRange, 6> table_zone_ranges{};
  std::int32_t symmetry_k = 0;
  std::int32_t symmetry_b = 0;
  std::array<std::int32_t, 256> sparse_table{};
  std::array<std::int32_t, 256> dense_table{};
  bool enable_symmetry = false;
  bool enable_rounding = false;
};

using LutFastAttr = qxdk::qxir::LutFastLayerAttr;
using Lut2AttrRange = qxdk::qxir::Lut2Range;

/// The two-table description; unlike the layer's record, a new one saturates.
struct Lut2Attr : qxdk::qxir::Lut2LayerAttr {
  Lut2Attr() { enable_saturate = true; }
};

}  // namespace qxir_helper
