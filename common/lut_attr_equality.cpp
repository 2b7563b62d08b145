// Equality of the lookup-table records of one class: every field, tables element by element.
#include "common/lut_attr.h"

namespace qxdk::lut {

// Compares two records of the same type member by member and stops at the first difference. A
// member that its operator does not name has no influence on the result, so one added to a record
// must be added here too, or records that differ only in it compare equal.
bool operator==(const LutAttrForZ9& a, const LutAttrForZ9& b) {
  // The list yields pointers to int16_t members; each is applied to both records, so the same
  // member is read on both sides.
  for (int16_t LutAttrForZ9::*field : LutAttrForZ9::ZoneValueFields()) {
    if (a.*field != b.*field) return false;
  }
  return a.sparse_table == b.sparse_table && a.dense_table == b.dense_table && a.enable_symmetry == b.enable_symmetry &&
         a.enable_rounding == b.enable_rounding;
}

bool operator==(const LutAttrV31ForInt8& a, const LutAttrV31ForInt8& b) {
  return a.even_channel_table == b.even_channel_table && a.odd_channel_table == b.odd_channel_table;
}

// The modes count as much as the tables: equal tables with a different round_mode make unequal
// records.
bool operator==(const LutAttrV31ForInt16& a, const LutAttrV31ForInt16& b) {
  return a.tables == b.tables && a.left_line_range == b.left_line_range && a.table_zone_ranges == b.table_zone_ranges &&
         a.right_line_range == b.right_line_range && a.symmetry_mode == b.symmetry_mode &&
         a.round_mode == b.round_mode && a.enable_saturate == b.enable_saturate;
}

bool operator==(const LutAttrV31ConvLut& a, const LutAttrV31ConvLut& b) {
  return a.boundary_left == b.boundary_left && a.boundary_right == b.boundary_right && a.left_ploy_k == b.left_ploy_k &&
         a.left_ploy_b == b.left_ploy_b && a.left_ploy_shift == b.left_ploy_shift && a.mapping_k == b.mapping_k &&
         a.mapping_b == b.mapping_b && a.mapping_shift == b.mapping_shift && a.params_list == b.params_list &&
         a.right_ploy_k == b.right_ploy_k && a.right_ploy_b == b.right_ploy_b &&
         a.right_ploy_shift == b.right_ploy_shift;
}

}  // namespace qxdk::lut
