// The bit-exact arithmetic of the second-generation pooling hardware: max (value or position) and
// sum windows over an int8 feature, the unit's requantisation and the rounded right shift that
// every unit model uses.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// One pooling computation's operands as the DSU and element-wise units gather them.
struct PoolComputeData {
  T4<uint32_t> fout_dim;
  T4<uint32_t> fout_aligned_dim;
  std::vector<int8_t> fin_data;  ///< NHWC over fin_aligned_dim
  T4<uint32_t> fin_dim;
  T4<uint32_t> fin_aligned_dim;
  std::vector<int32_t> init_data;  ///< initial accumulators; may be empty
  T4<uint32_t> init_aligned_dim;
  bool is_max = true;
  uint32_t kernel_h = 1;
  uint32_t kernel_w = 1;
  uint32_t stride_h = 1;
  uint32_t stride_w = 1;
  uint32_t pad_top = 0;
  uint32_t pad_left = 0;
  int8_t pad_value = 0;
  bool clamp_to_edge = false;  ///< padding taps read the nearest edge element
  bool enable_requant = false;
  std::vector<uint8_t> accu_rshift;  ///< one value, or one per output channel
  std::vector<int16_t> multiplier;
  std::vector<uint8_t> out_rshift;
  uint32_t round_mode = 0;  ///< 0 floor, 1 round half up, 2 ceil
  bool output_argmax = false;
  bool saturate = false;
};

/// Asserts that the record's extents, data sizes and requantisation lists agree.
void CheckFinFoutDims(const PoolComputeData& data);

/// `value` shifted right arithmetically by `shift` after the round mode's addend: mode 0 none,
/// 1 2^(shift - 1), 2 2^shift - 1, each formed as a 32-bit unsigned value; shift 0 adds nothing.
/// Any other mode stops with "Unknown round mode".
int64_t ShiftRightWithRound(int64_t value, int32_t shift, uint32_t mode);

/// The output at `coord` of a window that lies wholly inside the input, in T's low bits.
template <typename T>
T ComputePoolWindow(const PoolComputeData& data, const T4<uint32_t>& coord);

/// A zeroed int8 output over fout_aligned_dim with `roi` computed; positions are stored in
/// channel-planar order (GetNchwIndex), values in NHWC order.
std::vector<int8_t> ComputePool(const PoolComputeData& data, const Roi& roi);

/// The index of `coord` in channel-planar (N, C, H, W) order over `extent` (given N, H, W, C).
uint32_t GetNchwIndex(const T4<uint32_t>& extent, const T4<uint32_t>& coord);

extern template int32_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);
extern template int16_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);
extern template int8_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);

}  // namespace qxdk
