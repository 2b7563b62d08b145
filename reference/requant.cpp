// Integer requantisation for the reference evaluators.
#include "reference/requant.h"

#include <limits>

#include "reference/values.h"

namespace qxdk::reference {

// The mode is first resolved together with enable_rounding, so the switch sees the effective mode,
// while the failure text prints the round_mode that was passed in.
Rounding RoundingOf(const LayerValues& values, qxir::round_mode_t round_mode, bool enable_rounding) {
  switch (qxir::EffectiveRoundMode(round_mode, enable_rounding)) {
    case qxir::round_mode_t::FLOOR:
      return Rounding::kFloor;
    case qxir::round_mode_t::ROUND:
      return Rounding::kHalfUp;
    case qxir::round_mode_t::CEIL:
      return Rounding::kCeil;
    default:
      values.Fail("round_mode " + std::to_string(static_cast<std::int32_t>(round_mode)) +
                  " is none of FLOOR, ROUND and CEIL");
  }
}

// Divides x by 2^s under the given rounding; a negative s multiplies instead and saturates at the
// 64-bit limits. With x = -5 and s = 1, kFloor gives -3, while kHalfUp and kCeil both give -2,
// since halves go towards plus infinity.
std::int64_t ShiftRound(std::int64_t x, int s, Rounding rounding) {
  if (s == 0) return x;
  if (s < 0) {
    // A left shift; 2^-s for -s above 62 already leaves the 64-bit range for every x but 0.
    const __int128 wide = static_cast<__int128>(x) << (s < -62 ? 63 : -s);
    if (wide > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (wide < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(wide);
  }
  // Capping at 100 keeps the shifts and the added bias inside 128 bits. The result is unchanged,
  // because any 64-bit x is already down to its rounded 0, 1 or -1 by then.
  const int shift = s > 100 ? 100 : s;
  __int128 wide = x;
  if (rounding == Rounding::kHalfUp) wide += static_cast<__int128>(1) << (shift - 1);
  if (rounding == Rounding::kCeil) wide += (static_cast<__int128>(1) << shift) - 1;
  return static_cast<std::int64_t>(wide >> shift);
}

std::size_t InnerExtent(const std::vector<std::uint32_t>& shape) { return shape.empty() ? 1 : shape.back(); }

// No shifts means 0 and a single shift serves every channel, so `channel` is used only when there
// is one shift per element of the innermost dimension, and must then be below that extent.
int TensorShift(const LayerValues& values, const qxir::Tensor& tensor, std::size_t channel) {
  if (tensor.shift.empty()) return 0;
  if (tensor.shift.size() == 1) return tensor.shift[0];
  if (tensor.shift.size() != InnerExtent(tensor.shape)) {
    values.Fail("tensor " + tensor.name + " holds " + std::to_string(tensor.shift.size()) + " shifts for " +
                std::to_string(InnerExtent(tensor.shape)) + " channels");
  }
  return tensor.shift[channel];
}

// An empty list counts as uniform, matching the shift of 0 that TensorShift gives it.
bool UniformShift(const qxir::Tensor& tensor) {
  for (std::int32_t s : tensor.shift) {
    if (s != tensor.shift.front()) return false;
  }
  return true;
}

// Row-major element strides: {2, 3, 4} gives {12, 4, 1}.
std::vector<std::size_t> Strides(const std::vector<std::uint32_t>& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  return strides;
}

// Maps each output element, in row-major order, to the operand element it reads, with shapes
// aligned at their last dimensions. An operand {3, 1} against {2, 3, 4} gives 0 four times, 1 four
// times, 2 four times, then the same again.
std::vector<std::size_t> BroadcastIndices(const LayerValues& values, const std::vector<std::uint32_t>& out_shape,
                                          const qxir::Tensor& operand) {
  const std::vector<std::uint32_t>& in_shape = operand.shape;
  auto shape_text = [](const std::vector<std::uint32_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
  };
  bool fits = in_shape.size() <= out_shape.size();
  // Stays 0 for an operand of higher rank, where the unsigned difference would wrap.
  const std::size_t lead = fits ? out_shape.size() - in_shape.size() : 0;
  for (std::size_t d = 0; fits && d < in_shape.size(); ++d) {
    fits = in_shape[d] == out_shape[lead + d] || in_shape[d] == 1;
  }
  if (!fits) {
    values.Fail("operand " + operand.name + " of shape " + shape_text(in_shape) + " does not broadcast to " +
                shape_text(out_shape));
  }
  const std::vector<std::size_t> in_strides = Strides(in_shape);
  const std::size_t count = ElementCount(out_shape);
  std::vector<std::size_t> indices(count, 0);
  std::vector<std::uint32_t> coord(out_shape.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 0;
    for (std::size_t d = 0; d < in_shape.size(); ++d) {
      if (in_shape[d] != 1) at += coord[lead + d] * in_strides[d];
    }
    indices[i] = at;
    // Steps the coordinate like an odometer, the last dimension fastest, carrying leftwards on
    // overflow.
    for (std::size_t d = out_shape.size(); d-- > 0;) {
      if (++coord[d] < out_shape[d]) break;
      coord[d] = 0;
    }
  }
  return indices;
}

void RequireIntegerTensor(const LayerValues& values, const qxir::Tensor& tensor, const char* what) {
  if (!IsIntegerType(tensor.element_type)) {
    values.Fail(std::string(what) + " " + tensor.name + " has element type " +
                qxir::ElementTypeName(tensor.element_type) + ", not an integer type");
  }
}

}  // namespace qxdk::reference
