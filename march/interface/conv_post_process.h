// The per-channel post-process record of a convolution: how every 32-bit accumulator becomes the
// stored output value (bias, sum-in, output scale, final shift, saturation). Each generation
// derives its own record; both are the host's arithmetic reference of the hardware.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common/t4.h"

namespace qxdk {
namespace conv_kernel {

/// Made by MarchConfig::GetConvPostProcess, completed by its consumer (bias and sum-in values,
/// saturation bounds), checked once with Check and then only read: Compute may run on several
/// threads at once.
class PostProcess {
 public:
  virtual ~PostProcess() = default;

  /// Stops with an assertion failure when the record does not cover the output extent.
  virtual void Check(const T4<uint32_t>& fout_dim) const = 0;
  /// The output value at `coord` for the accumulator `accumulator`, within the saturation bounds.
  /// Assumes a record that passed Check for the same output extent.
  virtual int64_t Compute(const T4<uint32_t>& coord, int32_t accumulator) const = 0;

  std::vector<int32_t> bias_data;   ///< one bias per output channel
  std::vector<int32_t> sumin_data;  ///< the sum-in feature, n-major over sumin_aligned_dim
  T4<uint32_t> sumin_aligned_dim;
  int32_t saturate_min = std::numeric_limits<int32_t>::min();
  int32_t saturate_max = std::numeric_limits<int32_t>::max();
  bool enable_rounding = false;  ///< round half up at the final right shift

 protected:
  /// The part of Check both generations share: one bias per output channel and, with a sum-in,
  /// a sum-in extent that covers the output (an extent of 1 broadcasts).
  void CheckBiasAndSuminExtent(const T4<uint32_t>& fout_dim) const;
};

// ---- Shift arithmetic shared by both records ----
// A count of the register width or more gives 0 (the sign for an arithmetic right shift), so that
// a record derived from shifts no encoding accepts still computes without undefined behaviour.

/// `value` shifted right arithmetically by `count` in 64 bits.
inline int64_t ShiftRight64(int64_t value, uint32_t count) {
  return count >= 64 ? (value < 0 ? -1 : 0) : value >> count;
}
/// `value` shifted left by `count` in 64 bits, wrapping.
inline int64_t ShiftLeft64(int64_t value, uint32_t count) {
  return count >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(value) << count);
}
/// `value` shifted right arithmetically by `count` in 32 bits.
inline int32_t ShiftRight32(int32_t value, uint32_t count) {
  return count >= 32 ? (value < 0 ? -1 : 0) : value >> count;
}
/// `value` shifted left by `count` in 32 bits, wrapping.
inline int32_t ShiftLeft32(int32_t value, uint32_t count) {
  return count >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(value) << count);
}
/// Bits 34 to 63 become copies of bit 33: the width of the second generation's sum after a
/// sum-in addition.
inline int64_t WrapToSigned34(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) << 30) >> 30; }
/// The index of `coord`, clamped to the extent (an extent of 1 broadcasts), in n-major data.
inline uint64_t SuminIndex(const T4<uint32_t>& dim, const T4<uint32_t>& coord) {
  auto clamp = [](uint32_t v, uint32_t extent) -> uint64_t { return v < extent ? v : (extent == 0 ? 0 : extent - 1); };
  return ((clamp(coord.n, dim.n) * dim.h + clamp(coord.h, dim.h)) * dim.w + clamp(coord.w, dim.w)) * dim.c +
         clamp(coord.c, dim.c);
}

}  // namespace conv_kernel

/// The second generation's post-process record: bias, sum-in (scaled and shifted, the sum
/// wrapped to 34 bits), an optional 16-bit output-scale stage, the final right shift and
/// saturation. Shift counts are taken modulo the register width. Declared here so that the
/// hardware model's convolution unit can fill the record the march makes.
class V31ConvPostProcess : public conv_kernel::PostProcess {
 public:
  void Check(const T4<uint32_t>& fout_dim) const override;
  int64_t Compute(const T4<uint32_t>& coord, int32_t accumulator) const override;

  std::vector<int8_t> bias_lshift;  ///< negative: arithmetic right shift
  std::vector<uint16_t> sumin_scale;
  std::vector<int8_t> sumin_rshift;  ///< negative: left shift
  bool enable_sumin_scale = false;
  bool enable_out_scale = false;
  std::vector<uint8_t> accu_rshift;
  std::vector<uint16_t> out_scale;
  std::vector<uint8_t> out_rshift;
};

}  // namespace qxdk
