// The bit-exact arithmetic of the second-generation DSU, transform and element-wise reductions:
// the motion-vector warp, the strided slice-and-fill copy and the channel sum.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "inst/tensor_data.h"

namespace qxdk {

/// The warp's operands besides its two features.
struct WarpParams {
  bool swap_xy = false;                ///< element 2p is y and 2p + 1 x instead of the reverse
  std::pair<int32_t, int32_t> block;   ///< input pixels between grid points: rows, columns
  int32_t fraction_bits = 0;           ///< f, 0 to 8
  std::pair<uint32_t, uint32_t> grid;  ///< sub-grid of the vectors of one grid point: rows, columns
  int32_t base_y = 0;
  int32_t base_x = 0;
  bool replicate_edge = false;         ///< outside samples take the nearest input element
  std::vector<int32_t> padded_values;  ///< one per input channel, or one for all
  bool round = false;                  ///< add half the divisor before the final shift
  int32_t interpolation = 0;           ///< 0 bilinear, 1 nearest
};

/// Samples the int8 `input` (NHWC over `input_dim`) at positions displaced by the fixed-point
/// `vectors` (NHWC over `vector_dim`, channel pairs per vector). The output extent is (input N,
/// vector H, vector W, input C x vectors per grid point); `roi` (whole output when its size has a
/// zero component, and then rewritten to it) is computed, the rest is 0.
std::vector<int8_t> ComputeWarp(const std::vector<int8_t>& input, const T4<uint32_t>& input_dim,
                                const std::vector<int16_t>& vectors, const T4<uint32_t>& vector_dim,
                                const WarpParams& params, Roi& roi);

/// A copy of `dst` (over `dst_dim`) whose strided fill region [fill_begin, fill_end) step
/// fill_step takes the strided slice [slice_begin, slice_end) step slice_step of `src`. A step of
/// 0 broadcasts along its direction.
template <typename T>
std::vector<T> SliceFill(const std::vector<T>& src, const T4<uint32_t>& src_dim, const T4<uint32_t>& slice_begin,
                         const T4<uint32_t>& slice_end, const T4<uint32_t>& slice_step, const std::vector<T>& dst,
                         const T4<uint32_t>& dst_dim, const T4<uint32_t>& fill_begin, const T4<uint32_t>& fill_end,
                         const T4<uint32_t>& fill_step);

/// The 32-bit sum over all channels of each pixel of `input` (NHWC over `input_dim`), starting
/// from `init` (over (N, H, W, 1), or empty for 0), inside `roi` (whole output when its size has a
/// zero component, and then rewritten to it); outside it the output is 0.
template <typename T>
std::vector<int32_t> ChannelSum(const std::vector<T>& input, const T4<uint32_t>& input_dim, Roi& roi,
                                const std::vector<int32_t>& init);

extern template std::vector<int4> SliceFill(const std::vector<int4>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                            const T4<uint32_t>&, const T4<uint32_t>&, const std::vector<int4>&,
                                            const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                            const T4<uint32_t>&);
extern template std::vector<int8_t> SliceFill(const std::vector<int8_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                              const T4<uint32_t>&, const T4<uint32_t>&, const std::vector<int8_t>&,
                                              const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                              const T4<uint32_t>&);
extern template std::vector<int16_t> SliceFill(const std::vector<int16_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                               const T4<uint32_t>&, const T4<uint32_t>&, const std::vector<int16_t>&,
                                               const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                               const T4<uint32_t>&);
extern template std::vector<int32_t> SliceFill(const std::vector<int32_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                               const T4<uint32_t>&, const T4<uint32_t>&, const std::vector<int32_t>&,
                                               const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&,
                                               const T4<uint32_t>&);
extern template std::vector<int32_t> ChannelSum(const std::vector<int8_t>&, const T4<uint32_t>&, Roi&,
                                                const std::vector<int32_t>&);
extern template std::vector<int32_t> ChannelSum(const std::vector<int16_t>&, const T4<uint32_t>&, Roi&,
                                                const std::vector<int32_t>&);

}  // namespace qxdk
