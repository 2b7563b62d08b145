// Vocabulary shared by the attribute records of the layer kinds: field types, the spatial pair,
// the rounding selector and the symmetry selector of lookup tables.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qxdk::qxir {

/// A 2-D stencil property (kernel, stride, padding, dilation, ...): height in `first`, width in `second`.
using SpatialPair = std::pair<int32_t, int32_t>;

/// Per-channel quantisation vectors: one entry per output channel, or one entry for all channels.
using ScaleVector = std::vector<int32_t>;
using ShiftVector = std::vector<int8_t>;

/// How a right shift rounds (scoped: other enumerations of the layer IR reuse these names). While a record's selector
/// is UNSET, its `enable_rounding` decides.
enum class round_mode_t : int32_t {
  UNSET = 0,
  FLOOR = 1,
  ROUND = 2,
  CEIL = 3,
};

/// The rounding a record asks for: its `round_mode` when set, else ROUND or FLOOR from
/// `enable_rounding`. Any other stored value is returned as it is, for the caller to refuse.
inline round_mode_t EffectiveRoundMode(round_mode_t round_mode, bool enable_rounding) {
  if (round_mode == round_mode_t::UNSET) return enable_rounding ? round_mode_t::ROUND : round_mode_t::FLOOR;
  return round_mode;
}

/// How a lookup table evaluates negative inputs.
enum class symmetry_mode_t : int32_t {
  NONE = 0,              ///< negative inputs are evaluated as they are
  Y_SYMMETRIC = 1,       ///< a negative input takes the value of its magnitude
  ORIGIN_SYMMETRIC = 2,  ///< a negative input takes the negated value of its magnitude
};

}  // namespace qxdk::qxir
