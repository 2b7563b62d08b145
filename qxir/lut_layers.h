// Lookup-table layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include <cstdint>
#include <vector>

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// The attribute record of a LutLayer: a dense (fine-step) and a sparse (coarse-step) table, each
/// with its input mapping and range, a linear segment on either side and the overall bounds.
/// Fields in record order; every field zero or false when constructed.
struct LutLayerAttr {
  int32_t dense_shift = 0;  ///< right shift of the input-to-dense-position mapping
  int32_t dense_scale = 0;  ///< multiplier of that mapping
  int32_t dense_beta = 0;   ///< offset of that mapping
  int32_t dense_min = 0;    ///< lowest input served by the dense table
  int32_t dense_max = 0;    ///< highest input served by the dense table
  std::vector<int32_t> dense_table;
  int32_t sparse_shift = 0;
  int32_t sparse_scale = 0;
  int32_t sparse_beta = 0;
  int32_t sparse_min = 0;
  int32_t sparse_max = 0;
  std::vector<int32_t> sparse_table;
  int32_t left_shift = 0;   ///< right shift of the segment below the tables
  int32_t left_scale = 0;   ///< slope of that segment
  int32_t left_beta = 0;    ///< offset of that segment
  int32_t right_shift = 0;  ///< right shift of the segment above the tables
  int32_t right_scale = 0;
  int32_t right_beta = 0;
  int32_t x_min = 0;             ///< inputs below take the left segment's value at x_min
  int32_t x_max = 0;             ///< inputs above take the right segment's value at x_max
  bool enable_symmetry = false;  ///< negative inputs use the mirrored side, then symmetry_k, symmetry_b
  int32_t symmetry_k = 0;
  int32_t symmetry_b = 0;
  int32_t idx_bits = 0;  ///< index bits of the table mappings
  bool share_table = false;
  bool pointwise_shift = false;
  float dense_min_float = 0.0f;  ///< the bounds as real numbers
  float dense_max_float = 0.0f;
  float sparse_min_float = 0.0f;
  float sparse_max_float = 0.0f;
  float x_min_float = 0.0f;
  float x_max_float = 0.0f;
  bool use_float_min_max = false;  ///< the real-number bounds are the ones in force

  bool operator==(const LutLayerAttr&) const = default;
};

/// One input zone of an SLutLayer: the value is (x * k + (b << lsh)) >> rsh; the zone serves
/// min..max, and in the symmetric mode neg_min..neg_max with slope neg_k.
struct SLutZone {
  int32_t k = 0;
  int32_t b = 0;
  int32_t lsh = 0;
  int32_t rsh = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t neg_min = 0;
  int32_t neg_max = 0;
  int32_t neg_k = 0;

  bool operator==(const SLutZone&) const = default;
};

/// The attribute record of an SLutLayer: six zones, the symmetry line, the two tables and the
/// two flags. Every number zero, the tables empty and the flags false when constructed.
struct SLutLayerAttr {
  SLutZone dense;   ///< its mapping yields a dense-table position
  SLutZone sparse;  ///< its mapping yields a sparse-table position
  SLutZone left;    ///< linear segment below the tables
  SLutZone right;   ///< linear segment above the tables
  SLutZone xmin;    ///< segment below the overall input bound
  SLutZone xmax;    ///< segment above the overall input bound
  int32_t symmetry_k = 0;
  int32_t symmetry_b = 0;
  std::vector<int32_t> sparse_table;  ///< any length and values; the conversion takes int16 only
  std::vector<int32_t> dense_table;
  bool enable_symmetry = false;
  bool enable_rounding = false;  ///< right shifts round to nearest instead of flooring

  /// Archives the zones, the symmetry line and the tables, not the two flags (the layer's record
  /// stores those beside this part). No class version of its own.
  template <class Archive>
  void serialize(Archive& ar);

  bool operator==(const SLutLayerAttr&) const = default;
};

/// Kind 21, "LookupTable": one input, one output of the same shape.
class LutLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LutLayer);
  using Layer::Layer;

  LutLayerAttr attr;
};

/// Kind 56, "SLookupTable": one input, one output.
class SLutLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SLutLayer);
  using Layer::Layer;

  SLutLayerAttr attr;
};

}  // namespace qxdk::qxir
