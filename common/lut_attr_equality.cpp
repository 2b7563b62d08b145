// Field-wise equality of the lookup-table records, used by instruction equality.
#include "common/lut_attr.h"

namespace qxdk::lut {

bool operator==(const LutAttrForZ9& lhs, const LutAttrForZ9& rhs) {
  for (int16_t LutAttrForZ9::*field : LutAttrForZ9::ZoneValueFields()) {
    if (lhs.*field != rhs.*field) return false;
  }
  return lhs.sparse_table == rhs.sparse_table && lhs.dense_table == rhs.dense_table &&
         lhs.enable_symmetry == rhs.enable_symmetry && lhs.enable_rounding == rhs.enable_rounding;
}

bool operator==(const LutAttrV31ForInt16& lhs, const LutAttrV31ForInt16& rhs) {
  return lhs.tables == rhs.tables && lhs.left_line_range == rhs.left_line_range &&
         lhs.table_zone_ranges == rhs.table_zone_ranges && lhs.right_line_range == rhs.right_line_range &&
         lhs.symmetry_mode == rhs.symmetry_mode && lhs.round_mode == rhs.round_mode &&
         lhs.enable_saturate == rhs.enable_saturate;
}

bool operator==(const LutAttrV31ConvLut& lhs, const LutAttrV31ConvLut& rhs) {
  return lhs.boundary_left == rhs.boundary_left && lhs.boundary_right == rhs.boundary_right &&
         lhs.left_ploy_k == rhs.left_ploy_k && lhs.left_ploy_b == rhs.left_ploy_b &&
         lhs.left_ploy_shift == rhs.left_ploy_shift && lhs.mapping_k == rhs.mapping_k &&
         lhs.mapping_b == rhs.mapping_b && lhs.mapping_shift == rhs.mapping_shift &&
         lhs.params_list == rhs.params_list && lhs.right_ploy_k == rhs.right_ploy_k &&
         lhs.right_ploy_b == rhs.right_ploy_b && lhs.right_ploy_shift == rhs.right_ploy_shift;
}

}  // namespace qxdk::lut
