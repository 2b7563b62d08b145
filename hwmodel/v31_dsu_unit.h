// The arithmetic of the second-generation DSU unit that its go words use besides the shared
// kernels: the extents of a resize, its per-channel pad values and fixed-point sampling, and the
// pooling set-up with its element-by-element output.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "hwmodel/pool_compute.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class V31DsuModule;

/// The (fin, fout) extents of a resize in `layout_series`: fout (repeat count, fout size + 1) and
/// fin (repeat count, fin height and width + 1, the fout channels). Series 1 rounds fout up to an
/// even width and a multiple of 4 channels, which fin takes; series 2 rounds both channel counts
/// up to 8.
std::pair<T4<uint32_t>, T4<uint32_t>> GetResizeDims(const V31DsuModule& unit, uint32_t layout_series);

/// The layout series of a resize layout selector: 0 gives 2, 1 gives 1; any other value fails the
/// map lookup ("map::at").
uint32_t GetResizeLayoutSeries(isa::resizing_layout_t selector);

/// One pad value per channel, all `pad`; with `middle_channels_second` the channels whose index
/// modulo 4 is 1 or 2 take `second_pad`.
std::vector<int8_t> GetResizePadValues(uint32_t channels, int8_t pad, int8_t second_pad, bool middle_channels_second);

/// `value` - 128 modulo 256: the sign conversion of the DSU's inputs and outputs.
inline int8_t FlipSign(int8_t value) { return static_cast<int8_t>(static_cast<uint8_t>(value) ^ 0x80U); }

/// The sampling of a resize: positions and steps are signed fixed-point values with
/// `fraction_bits` fractional bits; the weights have `weight_bits` bits.
struct RoiResizeParams {
  int64_t start_y = 0;
  int64_t start_x = 0;
  int64_t step_y = 0;
  int64_t step_x = 0;
  uint32_t fraction_bits = 16;
  uint32_t weight_bits = 8;
  bool edge = false;               ///< clamped rows and columns repeat the edge instead of taking the pad value
  uint32_t method = 0;             ///< 0 bilinear, 1 nearest
  bool round = false;              ///< add half the divisor before the final shift
  std::vector<int8_t> pad_values;  ///< one per channel
};

/// The resized int8 output over `fout_dim` (NHWC) of the NHWC `fin` over `fin_dim`: two rows and
/// two columns around each sampling position weighted in 32-bit integers, then shifted right by
/// twice the weight bits; the low 8 bits are kept. A method other than 0 and 1 is the
/// not-implemented report "RoiResize only supports 'bilinear' or 'nearest' method.".
std::vector<int8_t> ComputeRoiResize(const std::vector<int8_t>& fin, const T4<uint32_t>& fin_dim,
                                     const T4<uint32_t>& fout_dim, const RoiResizeParams& params);

/// trunc(512 x (1 / (k x k))) in single precision: the multiplier of a k x k average pooling.
int16_t DsuAverageMultiplier(uint32_t kernel);

/// The padding below (first) and right of (second) a pooling: kernel + stride x (fout - 1) - fin -
/// pad, for height and width. Each must be 0 or 1, else the internal error "Dsu pooling pad
/// bottom/right should not greater than 1".
std::pair<int64_t, int64_t> CheckDsuPoolPadding(const PoolComputeData& data);

/// One pooling output of `data` at `coord` computed element by element: from the partial sum
/// (or -128 for max, 0 otherwise), over the window with edge repeat or the pad value, then the
/// scaling; not yet saturated.
int64_t ComputeDsuPoolElement(const PoolComputeData& data, const T4<uint32_t>& coord);

/// Whether the window of `coord` lies wholly inside the fin and no partial sums are given: the
/// windows the per-element kernel of the pooling hardware computes.
bool IsDsuPoolWindowInside(const PoolComputeData& data, const T4<uint32_t>& coord);

/// The int16 or int32 outputs over `fout_dim` (NHWC) after CheckFinFoutDims: inner windows by
/// ComputePoolWindow<T>, the others element by element, each saturated to T.
template <typename T>
std::vector<T> ComputeDsuPoolWide(const PoolComputeData& data);

extern template std::vector<int16_t> ComputeDsuPoolWide(const PoolComputeData&);
extern template std::vector<int32_t> ComputeDsuPoolWide(const PoolComputeData&);

}  // namespace qxdk
