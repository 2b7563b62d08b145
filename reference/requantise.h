// The integer requantisation of the convolution-like and reducing kinds, over the rounded shifts of
// reference/requant.h: per-channel quantisation vectors and tensor shifts, and the post-process that
// turns a 32-bit accumulator into an output value (bias, sum-in, the optional 16-bit scale stage,
// the output shift and the saturation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/tensor.h"
#include "reference/evaluator.h"
#include "reference/requant.h"

namespace qxdk::reference {

/// The low 32 bits of `value`, sign-extended: the wrap of a 32-bit accumulator.
std::int64_t Wrap32(std::int64_t value);

/// `value` clamped to -32768 .. 32767.
std::int64_t Clamp16(std::int64_t value);

/// The number of output channels a vector of per-channel entries serves: every entry of a vector of
/// `channels` entries, the one entry of a one-entry vector. Any other non-empty size is a user error
/// naming the attribute; so is an empty vector when `required`.
void CheckChannelVector(const LayerValues& values, const std::string& name, std::size_t size, std::size_t channels,
                        bool required);

/// Entry `c` of a checked per-channel vector (its only entry when it has one), `fallback` when empty.
template <class T>
std::int64_t ChannelEntry(const std::vector<T>& vector, std::size_t c, std::int64_t fallback = 0) {
  if (vector.empty()) return fallback;
  return static_cast<std::int64_t>(vector.size() == 1 ? vector[0] : vector[c]);
}

/// The shift of channel `c` of a tensor with `channels` channels: its shift list must hold one
/// entry (for every channel) or one per channel; otherwise (an empty list included) a user error
/// naming the tensor.
int RequiredShift(const LayerValues& values, const qxir::Tensor& tensor, std::size_t c, std::size_t channels);

/// Refuses (user error) a layer whose output shifts are not those of its input: the kinds that
/// only move, pick or reduce values without a requantisation of their own keep the quantisation of
/// their input. `per_channel` compares channel by channel (the output has the input's channels);
/// otherwise every input channel must share one shift.
void RequireSameShifts(const LayerValues& values, const qxir::Tensor& input, const qxir::Tensor& output,
                       bool per_channel);

/// The integer post-process of one output channel of a convolution-like layer, applied to its
/// 32-bit accumulator:
///   1. v = acc + (bias shifted left by bias_left_shift, a negative shift being an arithmetic
///      right shift; in 32-bit arithmetic) + (sum-in x sumin_scale shifted left by
///      sumin_left_shift, cut to 32 bits) when there is a sum-in;
///   2. with the scale stage: v = clamp16(v >> accu_right_shift) x output_scale;
///   3. v = v >> output_right_shift rounded as `output_rounding` asks (a negative shift is an exact
///      left shift);
///   4. v saturated to the output element type.
struct PostProcess {
  struct Channel {
    std::int64_t bias = 0;
    int bias_left_shift = 0;
    std::int64_t sumin_scale = 1;
    int sumin_left_shift = 0;
    int accu_right_shift = 0;
    std::int64_t output_scale = 1;
    int output_right_shift = 0;
  };
  std::vector<Channel> channels;
  bool scale_stage = false;
  Rounding accu_rounding = Rounding::kFloor;
  Rounding output_rounding = Rounding::kFloor;
  qxir::Tensor::element_type_t output_type = qxir::Tensor::INT8;

  /// The output value of channel `c` for accumulator `acc` (already 32-bit) and sum-in value
  /// `sumin` (0 without a sum-in).
  std::int64_t Apply(std::size_t c, std::int64_t acc, std::int64_t sumin) const;
};

/// The tensors a convolution-like layer reads besides its feature.
struct ConvOperands {
  const qxir::Tensor* feature = nullptr;
  const qxir::Tensor* weight = nullptr;
  const qxir::Tensor* bias = nullptr;   ///< null without a bias
  const qxir::Tensor* sumin = nullptr;  ///< null without a sum-in
  const qxir::Tensor* output = nullptr;
  std::size_t channels = 0;  ///< output channels
};

/// The post-process of a kind quantised by its tensors' shifts: with p = the feature's first shift
/// plus the weight shift of the channel, the bias is shifted left by p - bias shift, the sum-in by
/// p - sum-in shift (scale 1), and the output right by p - output shift; no scale stage.
PostProcess ShiftPostProcess(const LayerValues& values, const ConvOperands& operands, Rounding output_rounding);

/// The quantisation vectors of a scale-quantised kind, by the names its record gives them.
struct ScaleVectors {
  const std::vector<std::int8_t>* bias_left_shift = nullptr;
  const std::vector<std::int32_t>* output_scale = nullptr;
  const std::vector<std::int8_t>* accu_right_shift = nullptr;
  const std::vector<std::int8_t>* output_right_shift = nullptr;
  const std::vector<std::int8_t>* sumin_left_shift = nullptr;
  const std::vector<std::int32_t>* sumin_scale = nullptr;
  std::string suffix;  ///< what the record's keys end with ("" or "_")
};

/// The post-process of a convolution-like kind with its own quantisation vectors. The scale stage
/// applies to outputs of at most 16 bits whose record gives "output_scale" or "accu_right_shift"
/// (then both); "output_right_shift" is required; an empty "bias_left_shift" shifts by 0; a sum-in
/// needs "sumin_scale" and "sumin_left_shift". The shifts a stage applies to the right must not be
/// negative.
PostProcess ScaledPostProcess(const LayerValues& values, const ConvOperands& operands, const ScaleVectors& vectors,
                              Rounding output_rounding);

/// The requantisation of a reduction's sum (no bias, no sum-in): the scale stage when "output_scale"
/// or "accu_right_shift" is given (then both), then "output_right_shift" (required), each shift
/// rounded as asked.
PostProcess SumRequantisation(const LayerValues& values, std::size_t channels, const std::vector<std::int32_t>& scale,
                              const std::vector<std::int8_t>& accu_right_shift,
                              const std::vector<std::int8_t>& output_right_shift, Rounding rounding,
                              qxir::Tensor::element_type_t output_type);

/// Refuses (user error) a tensor of an element type the evaluators do not compute in integers, or
/// whose contents do not hold one element per position of its shape.
void RequireIntegerValues(const LayerValues& values, const qxir::Tensor& tensor, const char* role);

/// `a` x `b` saturated to the 64-bit range.
std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b);

/// A sum of 64-bit values that saturates to the 64-bit range instead of wrapping.
class SaturatingSum {
 public:
  void Add(std::int64_t value) { sum_ += value; }
  std::int64_t Value() const;

 private:
  __int128 sum_ = 0;
};

}  // namespace qxdk::reference
