// The per-march lookup-table records that a lookup-table instruction carries, and their
// builders from a table-parameter array (int16 values) or the same values written as text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/lut2_range.h"

namespace qxdk::lut {

/// How the hardware evaluates one lookup table; always held by shared pointers to this base.
class LutAttrForTnx {
 public:
  virtual ~LutAttrForTnx() = default;
  /// The class code: 0 LutAttrForZ9, 1 LutAttrV31ForInt8, 2 LutAttrV31ForInt16, 3 LutAttrV31ConvLut.
  virtual int32_t GetKind() const = 0;
  /// Fraction bits of a table position in this form.
  virtual uint32_t GetFractionBits() const = 0;
  /// A new record of the same class with the same contents (tables copied, not shared).
  virtual std::shared_ptr<LutAttrForTnx> Clone() const = 0;
};

/// The zoned form (code 0): six zones dense, sparse, left, right, xmin, xmax, each with k, b, lsh,
/// rsh, min, max, neg_min, neg_max, neg_k, then the symmetry line.
class LutAttrForZ9 : public LutAttrForTnx {
 public:
  static constexpr size_t kZoneValueCount = 56;

  static std::shared_ptr<LutAttrForZ9> Create();
  static constexpr int32_t kKind = 0;
  int32_t GetKind() const override { return kKind; }
  uint32_t GetFractionBits() const override { return 4; }
  std::shared_ptr<LutAttrForTnx> Clone() const override;

  /// The 56 zone values in record order (dense_k first, symmetry_b last).
  static const std::array<int16_t LutAttrForZ9::*, kZoneValueCount>& ZoneValueFields();

#define QXDK_LUT_Z9_ZONE(zone)                                                                        \
  int16_t zone##_k = 0, zone##_b = 0, zone##_lsh = 0, zone##_rsh = 0, zone##_min = 0, zone##_max = 0, \
          zone##_neg_min = 0, zone##_neg_max = 0, zone##_neg_k = 0;
  QXDK_LUT_Z9_ZONE(dense)
  QXDK_LUT_Z9_ZONE(sparse)
  QXDK_LUT_Z9_ZONE(left)
  QXDK_LUT_Z9_ZONE(right)
  QXDK_LUT_Z9_ZONE(xmin)
  QXDK_LUT_Z9_ZONE(xmax)
#undef QXDK_LUT_Z9_ZONE
  int16_t symmetry_k = 0;
  int16_t symmetry_b = 0;
  std::vector<int16_t> sparse_table;
  std::vector<int16_t> dense_table;
  bool enable_symmetry = false;
  bool enable_rounding = false;  ///< right shifts round half up instead of flooring
};

/// The int8 form (code 1): an input byte, read as an unsigned index, selects the output byte in
/// the table of its channel's parity.
class LutAttrV31ForInt8 : public LutAttrForTnx {
 public:
  static std::shared_ptr<LutAttrV31ForInt8> Create();
  static constexpr int32_t kKind = 1;
  int32_t GetKind() const override { return kKind; }
  uint32_t GetFractionBits() const override { return 0; }
  std::shared_ptr<LutAttrForTnx> Clone() const override;

  std::array<int8_t, 256> even_channel_table{};
  std::array<int8_t, 256> odd_channel_table{};
};

/// The int16 form (code 2): a left line, six table zones of 64 entries and a right line.
class LutAttrV31ForInt16 : public LutAttrForTnx {
 public:
  static std::shared_ptr<LutAttrV31ForInt16> Create();
  static constexpr int32_t kKind = 2;
  int32_t GetKind() const override { return kKind; }
  uint32_t GetFractionBits() const override { return 8; }
  std::shared_ptr<LutAttrForTnx> Clone() const override;

  std::array<std::array<int16_t, 64>, 6> tables{};
  qxir::Lut2Range left_line_range;
  std::array<qxir::Lut2Range, 6> table_zone_ranges{};
  qxir::Lut2Range right_line_range;
  int32_t symmetry_mode = 0;  ///< 0 none, 1 Y-symmetric, 2 origin-symmetric
  int32_t round_mode = 0;     ///< hardware numbering: 0 floor, 1 round half up, 2 ceil
  bool enable_saturate = false;
};

/// The fast form (code 3): two boundary polynomials around a 64-entry mapped table.
class LutAttrV31ConvLut : public LutAttrForTnx {
 public:
  static std::shared_ptr<LutAttrV31ConvLut> Create();
  static constexpr int32_t kKind = 3;
  int32_t GetKind() const override { return kKind; }
  uint32_t GetFractionBits() const override { return 10; }
  std::shared_ptr<LutAttrForTnx> Clone() const override;

  int16_t boundary_left = 0;
  int16_t boundary_right = 0;
  int16_t left_ploy_k = 0;
  int32_t left_ploy_b = 0;
  int32_t left_ploy_shift = 0;  ///< 3, 7, 11 or 15
  int16_t mapping_k = 0;
  int32_t mapping_b = 0;
  int32_t mapping_shift = 0;
  std::array<int16_t, 64> params_list{};
  int16_t right_ploy_k = 0;
  int32_t right_ploy_b = 0;
  int32_t right_ploy_shift = 0;
};

// ---- Equality of two records of one class: every field after the polymorphic header ----
bool operator==(const LutAttrForZ9& a, const LutAttrForZ9& b);
bool operator==(const LutAttrV31ForInt8& a, const LutAttrV31ForInt8& b);
bool operator==(const LutAttrV31ForInt16& a, const LutAttrV31ForInt16& b);
bool operator==(const LutAttrV31ConvLut& a, const LutAttrV31ConvLut& b);

/// Reads '#'-separated decimal fields one after another; values missing at the end read as 0.
class TableParamReader {
 public:
  explicit TableParamReader(std::string_view text) : text_(text) {}
  /// The next field's value clamped to int16; an empty field is 0. A character other than a
  /// digit or one '-', or a negative zero, is an internal error "invalid table parameter!".
  int16_t Next();
  uint32_t position() const { return position_; }

 private:
  std::string_view text_;
  uint32_t position_ = 0;
};

/// Number of int16 table-parameter values that a kind needs (513, 428, 571); 0 for other kinds.
size_t TableParamLength(int32_t kind);

/// Builds the record of the table-parameter array `params` into `out`. An unknown kind ends the
/// process as an unsupported model (status 1); an array shorter than its kind needs, or kind-2
/// modes outside 0..2, end it with an "ERROR: " line (status 2).
void CreateLutAttrFromTable(std::span<const int16_t> params, std::shared_ptr<LutAttrForTnx>& out);

/// The same from the values written as '#'-separated decimal text (an int8 parameter tensor).
void ReadLutAttrFromTable(std::string_view text, std::shared_ptr<LutAttrForTnx>& out);

/// Why CreateLutAttrFromTable would refuse `params` (no values, an unknown kind, too few values
/// for its kind, kind-2 modes outside 0..2), in words that follow the table's name ("is of kind
/// 7, ..."); empty when it takes them. The callers name the layer and the table around it.
std::string TableParamFault(std::span<const int16_t> params);

/// The same for the parameters written as text: also a field that is no decimal number.
std::string TableTextFault(std::string_view text);

}  // namespace qxdk::lut
