// Integer requantisation for the reference evaluators: rounding shifts, the rounding a layer's
// record asks for, per-channel parameter vectors, tensor shifts and operand broadcasting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/tensor.h"
#include "reference/evaluator.h"

namespace qxdk::reference {

/// How a right shift rounds: down, half up (adding 2^(s-1)) or up (adding 2^s - 1).
enum class Rounding { kFloor, kHalfUp, kCeil };

/// The rounding a record asks for: `round_mode` FLOOR, ROUND or CEIL, or with UNSET the record's
/// `enable_rounding` (true: half up, false: floor). Any other stored value fails the layer,
/// naming the attribute.
Rounding RoundingOf(const LayerValues& values, qxir::round_mode_t round_mode, bool enable_rounding);

/// `x` divided by 2^s and rounded as `rounding` says for s > 0 (an arithmetic shift after the
/// rounding bias), `x` itself for s = 0, and `x` times 2^-s for s < 0; a result beyond the 64-bit
/// range is held at its end (callers saturate to the output type anyway).
std::int64_t ShiftRound(std::int64_t x, int s, Rounding rounding);

/// Entry `channel` of a per-channel parameter vector over `channels` channels: its only entry when
/// it has one, else entry `channel` of a vector of `channels` entries. Any other length fails the
/// layer naming the attribute `name`.
template <class T>
std::int64_t PerChannel(const LayerValues& values, const std::vector<T>& vector, std::size_t channel,
                        std::size_t channels, const char* name) {
  if (vector.size() == 1) return vector[0];
  if (vector.size() != channels || channel >= channels) {
    values.Fail(std::string(name) + " holds " + std::to_string(vector.size()) + " values for " +
                std::to_string(channels) + " channels");
  }
  return vector[channel];
}

/// The innermost extent of a shape (the channel count of a feature), 1 for an empty shape.
std::size_t InnerExtent(const std::vector<std::uint32_t>& shape);

/// The quantisation shift of `tensor` at its innermost coordinate `channel`: 0 when the tensor
/// gives none, its one shift, or its shift of that channel; a shift list of another length fails
/// the layer.
int TensorShift(const LayerValues& values, const qxir::Tensor& tensor, std::size_t channel);

/// Whether every shift of the tensor is the same (an empty list counts as the single shift 0).
bool UniformShift(const qxir::Tensor& tensor);

/// For every element of an output of shape `out_shape` (row-major), the index of the element of
/// `operand` it reads: the operand's shape is aligned with the output's at the innermost axis,
/// each of its extents either equal to the output's or 1 (repeated). Missing outer axes repeat
/// the operand. Shapes that do not broadcast so fail the layer.
std::vector<std::size_t> BroadcastIndices(const LayerValues& values, const std::vector<std::uint32_t>& out_shape,
                                          const qxir::Tensor& operand);

/// Fails the layer unless `tensor` holds one of the integer element types: "<what> <name> has
/// element type <type>, not an integer type".
void RequireIntegerTensor(const LayerValues& values, const qxir::Tensor& tensor, const char* what);

/// The row-major strides of a shape (the innermost 1).
std::vector<std::size_t> Strides(const std::vector<std::uint32_t>& shape);

}  // namespace qxdk::reference
