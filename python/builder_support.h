// Steps that the layer constructors share: required inputs, narrowed shift lists and the rounding
// pair of a rounding switch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/tensor.h"

namespace qxir_helper {

namespace qxir = qxdk::qxir;

/// The registered tensor of `name`, which input `index` of `layer_name` requires: "null" raises
/// layer_name + ": input " + index + " must not be \"null\"".
std::shared_ptr<qxir::Tensor> LookupRequiredInput(const std::string& name, const std::string& layer_name,
                                                  std::size_t index);

/// Each value narrowed to its low 8 bits as a signed 8-bit value (300 gives 44, 200 gives -56).
qxir::ShiftVector NarrowShifts(const std::vector<std::int32_t>& values);

/// A dimension formed in 64 bits as a 32-bit dimension; one past 32 bits raises "math overflow
/// detected".
std::uint32_t CheckedDimension(std::uint64_t value);
/// a * b as a 32-bit dimension, with the check of CheckedDimension.
inline std::uint32_t CheckedProduct(std::uint64_t a, std::uint64_t b) { return CheckedDimension(a * b); }

/// ROUND for a set rounding switch, FLOOR otherwise.
inline qxir::round_mode_t RoundModeOf(bool enable_rounding) {
  return enable_rounding ? qxir::round_mode_t::ROUND : qxir::round_mode_t::FLOOR;
}

}  // namespace qxir_helper
