// Zoned, fast and stepwise lookup-table layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/lut2_range.h"
#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// The attribute record of a Lut2Layer: six table zones of 64 int16 samples, each zone with its
/// mapping and upper bound, a line below and above the zones, and the evaluation modes.
struct Lut2LayerAttr {
  static constexpr std::size_t num_of_table_zones = 6;
  static constexpr std::size_t num_table_entries = 64;

  /// Table i holds the samples of zone i.
  std::array<std::array<int16_t, num_table_entries>, num_of_table_zones> tables{};
  Lut2Range left_line_range;  ///< serves inputs up to its `max`
  /// Zone i serves inputs above the previous bound up to its `max`; its mapping is a position in table i.
  std::array<Lut2Range, num_of_table_zones> table_zone_ranges{};
  Lut2Range right_line_range;  ///< serves inputs above the last zone's `max`
  symmetry_mode_t symmetry_mode = symmetry_mode_t::NONE;
  /// Rounding of every right shift. There is no `enable_rounding` to fall back on, so the
  /// default is FLOOR; the conversion refuses UNSET.
  round_mode_t round_mode = round_mode_t::FLOOR;
  bool enable_saturate = false;  ///< clamp each result to the output element type's range

  bool operator==(const Lut2LayerAttr&) const = default;
};

/// The attribute record of a LutFastLayer: one 64-entry table reached through a linear mapping
/// between two boundaries, with a first-degree polynomial on either side. Every field 0 when
/// constructed (the shifts too, which is none of their values).
struct LutFastLayerAttr {
  static constexpr std::size_t num_table_entries = 64;

  /// A right shift; each value equals the shift it stands for. Records store any value.
  enum Shift : uint32_t {
    THREE = 3,
    SEVEN = 7,
    ELEVEN = 11,
    FIFTEEN = 15,
  };

  int16_t boundary_left = 0;   ///< inputs up to here take the left polynomial
  int16_t boundary_right = 0;  ///< inputs above boundary_left up to here take the table
  int16_t left_ploy_k = 0;
  int32_t left_ploy_b = 0;
  Shift left_ploy_shift{};
  int16_t mapping_k = 0;  ///< input-to-table-position mapping (10 fraction bits)
  int32_t mapping_b = 0;
  Shift mapping_shift{};
  std::array<int16_t, num_table_entries> params_list{};  ///< the table
  int16_t right_ploy_k = 0;
  int32_t right_ploy_b = 0;
  Shift right_ploy_shift{};

  bool operator==(const LutFastLayerAttr&) const = default;
};

/// Kind 48, "STEPWISE_FIT": a step function. An int8 input x gives output_table[x + 128]; an int32
/// input x gives the entry at the first position whose boundary is not below x. Counts (255 and
/// 256) and ordering are checked by the model checks, not here.
class StepwiseFit : public Layer {
  QXIR_LAYER_KIND_MEMBERS(StepwiseFit);
  using Layer::Layer;

  std::vector<int32_t> boundary_table;  ///< strictly increasing boundaries
  std::vector<int8_t> output_table;
};

/// Kind 72, "Lut2": the zoned int16 lookup table; one input, one output of the same shape.
class Lut2Layer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Lut2Layer);
  using Layer::Layer;

  Lut2LayerAttr attr;
};

/// Kind 76, "LutFast": the fast int16 lookup table; one input, one output of the same shape.
class LutFastLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LutFastLayer);
  using Layer::Layer;

  LutFastLayerAttr attr;
};

}  // namespace qxdk::qxir
