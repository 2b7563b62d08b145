// The second-generation DSU unit: its go words' dispatch between pooling and resizing, the
// pooling with its partial sums and requantisation, the fixed-point resize and the resize by
// motion vectors.
#include "hwmodel/v31_dsu_unit.h"

#include <algorithm>
#include <limits>
#include <map>

#include "common/report.h"
#include "hwmodel/dsu_compute.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Returns the fin dimensions first, then the fout's, in N, H, W, C order. The size registers hold
// each extent less one. A resize keeps the channel count, so the fin takes its C from the fout and
// must follow whenever that is rounded up.
std::pair<T4<uint32_t>, T4<uint32_t>> GetResizeDims(const V31DsuModule& unit, uint32_t layout_series) {
  const uint32_t repeat = unit.GetRepeatCount();
  T4<uint32_t> fout(repeat, unit.fout_size.GetSizeH() + 1, unit.fout_size.GetSizeW() + 1,
                    unit.fout_size.GetSizeC() + 1);
  T4<uint32_t> fin(repeat, unit.fin_size.GetSizeH() + 1, unit.fin_size.GetSizeW() + 1, fout.c);
  if (layout_series == 1) {
    // Width goes up to a multiple of 2 and channels to a multiple of 4: a fout of W 5 and C 3
    // becomes 6 and 4. The fin's width stays as programmed.
    fout = fout.AlignCeil({1, 1, 2, 4});
    fin.c = fout.c;
  } else if (layout_series == 2) {
    // Only the channels are rounded here, to a multiple of 8, so C 3 becomes 8.
    fout.c = T4<uint32_t>(1, 1, 1, fout.c).AlignCeil({1, 1, 1, 8}).c;
    fin.c = T4<uint32_t>(1, 1, 1, fin.c).AlignCeil({1, 1, 1, 8}).c;
  }
  return {fin, fout};
}

uint32_t GetResizeLayoutSeries(isa::resizing_layout_t selector) {
  static const std::map<int32_t, uint32_t> kSeries = {{0, 2}, {1, 1}};
  // A selector other than 0 or 1 makes `at` throw std::out_of_range.
  return kSeries.at(static_cast<int32_t>(selector));
}

// With `middle_channels_second`, channels 1 and 2 of every four take the second value: for 8
// channels these are 1, 2, 5 and 6. MakeResizeParams asks for this in layout series 1.
std::vector<int8_t> GetResizePadValues(uint32_t channels, int8_t pad, int8_t second_pad, bool middle_channels_second) {
  std::vector<int8_t> values(channels, pad);
  if (middle_channels_second) {
    for (uint32_t c = 0; c < channels; ++c) {
      if (c % 4 == 1 || c % 4 == 2) values[c] = second_pad;
    }
  }
  return values;
}

// Each output pixel maps to a fixed-point position, start + index * step, with `fraction_bits`
// bits below the point. The integer part picks two neighbouring rows and columns, and the
// fraction, cut to `weight_bits`, weighs them. With 4 fraction bits and 2 weight bits, position 22
// gives index 1 and fraction (22 >> 2) & 3 = 1, so bilinear weights of 3 and 1 out of 4.
std::vector<int8_t> ComputeRoiResize(const std::vector<int8_t>& fin, const T4<uint32_t>& fin_dim,
                                     const T4<uint32_t>& fout_dim, const RoiResizeParams& params) {
  QXDK_CHECK(fin.size() == fin_dim.reduceMultiply());
  if (params.method != 0 && params.method != 1) {
    QXDK_NOT_IMPLEMENTED("RoiResize only supports 'bilinear' or 'nearest' method.");
  }
  // Samples outside the fin look up their pad by output channel, so each channel needs an entry.
  QXDK_CHECK(params.pad_values.size() >= fout_dim.c);
  const uint32_t f = params.fraction_bits;
  const uint32_t b = params.weight_bits;
  const int64_t one = int64_t{1} << b;
  const int64_t weight_mask = one - 1;
  // Fractions with more bits than the weights lose their low bits, and shorter ones are shifted
  // up. The mask drops the integer part and also leaves a non-negative fraction for negative
  // positions.
  const auto fraction = [f, b, weight_mask](int64_t position) {
    return f >= b ? (position >> (f - b)) & weight_mask : (position << (b - f)) & weight_mask;
  };
  // Method 0 is bilinear. Otherwise the whole weight goes to the nearer sample, and a fraction of
  // exactly one half picks the second.
  const auto weights = [&](int64_t fraction_value) -> std::pair<int64_t, int64_t> {
    if (params.method == 0) return {one - fraction_value, fraction_value};
    return fraction_value < (one >> 1) ? std::make_pair(one, int64_t{0}) : std::make_pair(int64_t{0}, one);
  };
  // A row or column clamped into the fin; `outside` when it had to move and the border pads.
  struct Tap {
    uint32_t index = 0;
    bool outside = false;
  };
  const auto tap = [&](int64_t position, uint32_t extent) {
    const int64_t clamped = std::clamp<int64_t>(position, 0, int64_t{extent} - 1);
    // With an extent of 4, position 4 becomes index 3 and counts as outside, unless `edge` is set,
    // in which case the last row or column is simply repeated.
    return Tap{static_cast<uint32_t>(clamped), clamped != position && !params.edge};
  };
  std::vector<int8_t> out(fout_dim.reduceMultiply());
  const size_t fin_row = size_t{fin_dim.w} * fin_dim.c;
  const size_t fin_image = fin_row * fin_dim.h;
  size_t at = 0;
  for (uint32_t n = 0; n < fout_dim.n; ++n) {
    const int8_t* image = fin.data() + n * fin_image;
    for (uint32_t oh = 0; oh < fout_dim.h; ++oh) {
      const int64_t y = params.start_y + int64_t{oh} * params.step_y;
      // The shift rounds down, so a position just above the fin gives row -1 and row 0, and the
      // border blends into the image.
      const int64_t iy = y >> f;
      const Tap rows[2] = {tap(iy, fin_dim.h), tap(iy + 1, fin_dim.h)};
      const auto [wy0, wy1] = weights(fraction(y));
      for (uint32_t ow = 0; ow < fout_dim.w; ++ow) {
        const int64_t x = params.start_x + int64_t{ow} * params.step_x;
        const int64_t ix = x >> f;
        const Tap cols[2] = {tap(ix, fin_dim.w), tap(ix + 1, fin_dim.w)};
        const auto [wx0, wx1] = weights(fraction(x));
        for (uint32_t c = 0; c < fout_dim.c; ++c, ++at) {
          // The pad replaces single samples, not the whole output, so one pixel can mix pad and
          // image values.
          const auto sample = [&](const Tap& row, const Tap& col) -> int64_t {
            if (row.outside || col.outside) return params.pad_values[c];
            return image[row.index * fin_row + size_t{col.index} * fin_dim.c + c];
          };
          const int64_t top = wx0 * sample(rows[0], cols[0]) + wx1 * sample(rows[0], cols[1]);
          const int64_t bottom = wx0 * sample(rows[1], cols[0]) + wx1 * sample(rows[1], cols[1]);
          // The hardware sums in 32 bits.
          auto v = static_cast<int32_t>(static_cast<uint32_t>(top * wy0 + bottom * wy1));
          if (2 * b != 0) {
            // Each axis contributes `weight_bits` bits of scale, so the sum is shifted by twice
            // that. Adding half first rounds ties upward: with 2 weight bits, 40 becomes 48 >> 4 =
            // 3 and -40 becomes -32 >> 4 = -2. The addition is unsigned so that it wraps instead
            // of overflowing.
            if (params.round) v = static_cast<int32_t>(static_cast<uint32_t>(v) + (uint32_t{1} << (2 * b - 1)));
            v >>= 2 * b;
          }
          // The weights on each axis add up to `one`, so the result lies between the samples and
          // needs no clamp while the sum fits in 32 bits.
          out[at] = static_cast<int8_t>(v);
        }
      }
    }
  }
  return out;
}

// The reciprocal of the kernel area in units of 1/512, cut to an integer; it belongs with the
// output shift of 9 in Pool. Kernel 2 gives 128 exactly, while kernel 3 gives 56 from 56.9, so
// nine samples of 100 sum to 900 and come out as 900 * 56 / 512 = 98.
int16_t DsuAverageMultiplier(uint32_t kernel) {
  const float area = static_cast<float>(kernel * kernel);
  return static_cast<int16_t>(512.0F * (1.0F / area));
}

// Works out the padding needed below and to the right so that the last window fits. Kernel 3,
// stride 2, 4 output rows and a top pad of 1 reach over 8 rows of fin: 8 rows need 0 and 7 need 1,
// while 6 need 2 and fail. A fin of 9 rows gives -1 and fails too, because its last row would go
// unread.
std::pair<int64_t, int64_t> CheckDsuPoolPadding(const PoolComputeData& data) {
  const auto extra = [](uint32_t kernel, uint32_t stride, uint32_t fout, uint32_t fin, uint32_t pad) {
    return int64_t{kernel} + int64_t{stride} * (int64_t{fout} - 1) - int64_t{fin} - int64_t{pad};
  };
  const int64_t bottom = extra(data.kernel_h, data.stride_h, data.fout_dim.h, data.fin_dim.h, data.pad_top);
  const int64_t right = extra(data.kernel_w, data.stride_w, data.fout_dim.w, data.fin_dim.w, data.pad_left);
  // Taken as unsigned numbers, so a negative padding fails as well.
  if (static_cast<uint64_t>(bottom) > 1 || static_cast<uint64_t>(right) > 1) {
    QXDK_INTERNAL_ERROR("Dsu pooling pad bottom/right should not greater than 1");
  }
  return {bottom, right};
}

// Tells whether a window can take the plain path, which knows neither padding nor partial sums.
// Any partial sums therefore rule it out, even for a window wholly inside the fin. The channel of
// `coord` has no influence.
bool IsDsuPoolWindowInside(const PoolComputeData& data, const T4<uint32_t>& coord) {
  if (!data.init_data.empty()) return false;
  const int64_t row0 = int64_t{coord.h} * data.stride_h - data.pad_top;
  const int64_t col0 = int64_t{coord.w} * data.stride_w - data.pad_left;
  return row0 >= 0 && col0 >= 0 && row0 + data.kernel_h <= data.fin_dim.h && col0 + data.kernel_w <= data.fin_dim.w;
}

// Computes one output value with padding, partial sums and requantisation. The result is not
// clamped to the output type; ComputeDsuPoolWide does that. Padded positions count as samples, so
// an average near the border is still scaled by the full kernel area.
int64_t ComputeDsuPoolElement(const PoolComputeData& data, const T4<uint32_t>& coord) {
  int64_t acc = 0;
  if (!data.init_data.empty()) {
    acc = data.init_data[T4<uint32_t>::GetLinearIndex(data.init_aligned_dim, coord)];
  } else if (data.is_max) {
    // -128 is the lowest int8 value, so the first sample of the window always takes its place or
    // equals it.
    acc = -128;
  }
  const int64_t fin_h = data.fin_dim.h;
  const int64_t fin_w = data.fin_dim.w;
  for (uint32_t r = 0; r < data.kernel_h; ++r) {
    for (uint32_t s = 0; s < data.kernel_w; ++s) {
      // Signed 64-bit coordinates let positions before the first row or column go negative instead
      // of wrapping to large indices.
      int64_t ih = int64_t{coord.h} * data.stride_h - data.pad_top + r;
      int64_t iw = int64_t{coord.w} * data.stride_w - data.pad_left + s;
      // After clamping, each position lies inside the fin, so `pad_value` is not used in this
      // mode.
      if (data.clamp_to_edge) {
        ih = std::clamp<int64_t>(ih, 0, fin_h - 1);
        iw = std::clamp<int64_t>(iw, 0, fin_w - 1);
      }
      int64_t value = data.pad_value;
      if (ih >= 0 && iw >= 0 && ih < fin_h && iw < fin_w) {
        value = data.fin_data[T4<uint32_t>::GetLinearIndex(
            data.fin_aligned_dim, {coord.n, static_cast<uint32_t>(ih), static_cast<uint32_t>(iw), coord.c})];
      }
      acc = data.is_max ? std::max(acc, value) : acc + value;
    }
  }
  if (data.enable_requant) {
    // A list shorter than the channel count serves the remaining channels with its last entry;
    // Pool passes a single one. The lists must not be empty, since the size less one would wrap.
    const auto pick = [&coord](const auto& values) { return values[std::min<size_t>(coord.c, values.size() - 1)]; };
    // The first shift narrows the sum before the multiplication and the second removes the
    // multiplier's scale. Both may round, so the order affects the result.
    acc = ShiftRightWithRound(acc, pick(data.accu_rshift), data.round_mode);
    acc *= pick(data.multiplier);
    acc = ShiftRightWithRound(acc, pick(data.out_rshift), data.round_mode);
  }
  return acc;
}

// Pools the whole fout into a dense N, H, W, C vector of 16-bit or 32-bit values. The choice of
// path is made once per window, since all channels of a position share the same one.
template <typename T>
std::vector<T> ComputeDsuPoolWide(const PoolComputeData& data) {
  CheckFinFoutDims(data);
  std::vector<T> out(data.fout_dim.reduceMultiply());
  const T4<uint32_t>& dim = data.fout_dim;
  size_t at = 0;
  for (uint32_t n = 0; n < dim.n; ++n) {
    for (uint32_t h = 0; h < dim.h; ++h) {
      for (uint32_t w = 0; w < dim.w; ++w) {
        const bool inside = IsDsuPoolWindowInside(data, {n, h, w, 0});
        for (uint32_t c = 0; c < dim.c; ++c, ++at) {
          const T4<uint32_t> coord(n, h, w, c);
          if (inside) {
            out[at] = ComputePoolWindow<T>(data, coord);
          } else {
            // Saturates instead of wrapping: for int16 output, 40000 becomes 32767.
            out[at] = static_cast<T>(std::clamp<int64_t>(ComputeDsuPoolElement(data, coord),
                                                         std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
          }
        }
      }
    }
  }
  return out;
}

// The template body is defined here, so other translation units can link only against the types
// instantiated here.
template std::vector<int16_t> ComputeDsuPoolWide(const PoolComputeData&);
template std::vector<int32_t> ComputeDsuPoolWide(const PoolComputeData&);

// ---- The unit ----

namespace {

// The DSU passes its regions whole in N and keeps SRAM contents in the block padding of H, W, C.
const T4<uint32_t> kDsuAlignModes{0, 2, 2, 2};

// The integer part is shifted as an unsigned number because shifting a negative one left was
// undefined before C++20. The fraction always adds upward: with 4 fraction bits, -1 and 8 give -16
// + 8 = -8, which is -0.5.
int64_t FixedPoint(int32_t integer_part, uint32_t fraction, uint32_t fraction_bits) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(integer_part)) << fraction_bits) + fraction;
}

}  // namespace

// A repeat count of 0 ends the go word before any SRAM access is recorded. Flag B matters only
// with flag A on, where it chooses between the two resizes.
void V31DsuModule::Execute() {
  if (GetRepeatCount() == 0) return;
  switch (dsu.GetDsuFlagA()) {
    case isa::dsu_flag_t::OFF:
      Pool();
      return;
    case isa::dsu_flag_t::ON:
      if (dsu.GetDsuFlagB()) {
        ResizeByMotionVector();
      } else {
        RoiResize();
      }
      return;
    default:
      QXDK_UNREACHABLE("invalid dsu mode");
  }
}

// Gathers the registers into one PoolComputeData, reads the fin and, if needed, the partial sums,
// then computes and writes in the width of the fout range. Empty fin or fout ranges abort before
// any data is read.
void V31DsuModule::Pool() {
  AddSramReadRecords({"fin", "gap_psum"});
  AddSramAccessRecords({"fout"}, false);
  if (fin_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) AbortInstructionError();
  const uint32_t repeat = GetRepeatCount();
  // Channels are handled in whole groups of 8, so a programmed count of 10 is pooled and written
  // as 16.
  const uint32_t channels = T4<uint32_t>(1, 1, 1, fout_size.GetSizeC() + 1).AlignCeil({1, 1, 1, 8}).c;
  PoolComputeData data;
  data.fout_dim = {repeat, fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1, channels};
  data.fout_aligned_dim = data.fout_dim;
  data.fin_dim = {repeat, fin_size.GetSizeH() + 1, fin_size.GetSizeW() + 1, channels};
  data.fin_aligned_dim = data.fin_dim;
  (void)GetHardwareBitWidthIndex(*this, fin_range, {8});
  data.fin_data = V31ReadFeatureUnaligned<int8_t>(*this, "fin", data.fin_dim, 0, fin_range, fin_stride,
                                                  {0, pool.GetFinOffsetH(), pool.GetFinOffsetW(), 0});
  const isa::pool_mode_t mode = pool.GetPoolMode();
  const bool global = mode == isa::pool_mode_t::GLOBAL_AVERAGE;
  // The register holds the kernel size less 2, so 0 means a 2x2 window.
  const uint32_t kernel = pool.GetPoolKernel() + 2;
  switch (mode) {
    case isa::pool_mode_t::MAX:
      data.is_max = true;
      data.kernel_h = data.kernel_w = kernel;
      break;
    case isa::pool_mode_t::AVERAGE:
      data.is_max = false;
      data.kernel_h = data.kernel_w = kernel;
      data.enable_requant = true;
      // The sum is multiplied by about 512 / area and shifted right by 9. For a 2x2 window summing
      // to 12, that is 12 * 128 = 1536, then 1536 >> 9 = 3.
      data.accu_rshift = {0};
      data.multiplier = {DsuAverageMultiplier(kernel)};
      data.out_rshift = {9};
      break;
    case isa::pool_mode_t::GLOBAL_AVERAGE:
      data.is_max = false;
      // The window covers the entire fin, so each channel reduces to a single sum.
      data.kernel_h = data.fin_dim.h;
      data.kernel_w = data.fin_dim.w;
      // Without requantisation the raw sum goes out as it is, which is what a later global pooling
      // needs as its partial sum.
      data.enable_requant = pool.GetGlobalOutputNotInt32();
      data.accu_rshift = {static_cast<uint8_t>(pool.GetGlobalParamA())};
      data.multiplier = {static_cast<int16_t>(pool.GetGlobalParamB())};
      data.out_rshift = {static_cast<uint8_t>(pool.GetGlobalShift())};
      break;
    default:
      QXDK_UNREACHABLE("invalid pooling mode");
  }
  const auto kernel_hw = std::make_pair(data.kernel_h, data.kernel_w);
  QXDK_ASSERT((kernel_hw.first != 0U) && (kernel_hw.second != 0U));
  data.stride_h = data.stride_w = pool.GetPoolStride2() ? 2 : 1;
  data.pad_top = pool.GetPoolPadH() ? 1 : 0;
  data.pad_left = pool.GetPoolPadW() ? 1 : 0;
  data.pad_value = static_cast<int8_t>(dsu.GetPaddingValue());
  data.clamp_to_edge = dsu.GetPadMode() == isa::pad_mode_t::MODE_1;
  data.round_mode = dsu.GetDsuFlagE() ? 1 : 0;
  data.saturate = true;
  (void)CheckDsuPoolPadding(data);

  // Local pooling writes 8 bits only. Global pooling may also write 32 bits, and 16 bits only when
  // its output is requantised.
  std::vector<uint32_t> widths = {8};
  if (global) {
    widths.push_back(32);
    if (pool.GetGlobalOutputNotInt32()) widths.push_back(16);
  }
  const uint32_t fout_type = GetHardwareBitWidthIndex(*this, fout_range, widths);
  // Global pooling writes in the layout series in which the partial sums are read below, so the
  // 32-bit output of one go word can feed the next.
  const uint32_t fout_series = global ? 3 : 0;
  // The second range is checked only here because a pooling with a single input never reads it.
  // The sums have the shape of the fout, one starting value per output element.
  if (global && !pool.GetGlobalSingleInput()) {
    (void)GetHardwareBitWidthIndex(*this, second_range, {32});
    if (second_range.GetRangeSize() == 0) AbortInstructionError();
    data.init_data = V31ReadFeatureUnaligned<int32_t>(*this, "gap_psum", data.fout_dim, 3, second_range, second_stride,
                                                      {0, 0, 0, 0});
    data.init_aligned_dim = data.fout_dim;
    AllowStreamOverlap("fin", *this, "gap_psum");
  }
  // Code 1 is written as int8, 2 as int16 and 3 as int32. The two wide types go through
  // ComputeDsuPoolWide, which saturates to its element type.
  switch (fout_type) {
    case 1:
      WriteFeatureToSram<int8_t>(*this, "fout", data.fout_dim, fout_series, fout_range, fout_stride,
                                 ComputePool(data, Roi({0, 0, 0, 0}, data.fout_dim)), kDsuAlignModes, {0, 0, 0, 0});
      break;
    case 2:
      WriteFeatureToSram<int16_t>(*this, "fout", data.fout_dim, fout_series, fout_range, fout_stride,
                                  ComputeDsuPoolWide<int16_t>(data), kDsuAlignModes, {0, 0, 0, 0});
      break;
    case 3:
      WriteFeatureToSram<int32_t>(*this, "fout", data.fout_dim, fout_series, fout_range, fout_stride,
                                  ComputeDsuPoolWide<int32_t>(data), kDsuAlignModes, {0, 0, 0, 0});
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", fout_type);
  }
}

namespace {

// The sampling set-up shared by both resizes; flips the pad values' sign with the input's.
RoiResizeParams MakeResizeParams(const V31DsuModule& unit, uint32_t series, uint32_t channels) {
  const MarchConfig& config = unit.owner->march_config();
  RoiResizeParams params;
  params.fraction_bits = config.roi_resize_precision_bits;
  params.weight_bits = config.roi_resize_weight_bits;
  const uint32_t f = params.fraction_bits;
  // Starts and steps share one scale, so positions can be built by plain integer addition and
  // multiplication.
  params.start_y = FixedPoint(unit.resize_start.GetStartHInteger(), unit.resize_start.GetStartHFraction(), f);
  params.start_x = FixedPoint(unit.resize_start.GetStartWInteger(), unit.resize_start.GetStartWFraction(), f);
  params.step_y = FixedPoint(unit.resize_step.GetStepHInteger(), unit.resize_step.GetStepHFraction(), f);
  params.step_x = FixedPoint(unit.resize_step.GetStepWInteger(), unit.resize_step.GetStepWFraction(), f);
  params.edge = unit.dsu.GetPadMode() == isa::pad_mode_t::MODE_1;
  params.method = static_cast<uint32_t>(unit.dsu.GetInterpolationMode());
  params.round = unit.dsu.GetDsuFlagE();
  auto pad = static_cast<int8_t>(unit.dsu.GetPaddingValue());
  auto second_pad = static_cast<int8_t>(unit.dsu.GetPaddingValueUv());
  // Callers flip the fin under the same flag. The pads have to follow, or border pixels would
  // blend values of two different sign conventions.
  if (unit.dsu.GetDsuFlagC()) {
    pad = FlipSign(pad);
    second_pad = FlipSign(second_pad);
  }
  params.pad_values = GetResizePadValues(channels, pad, second_pad, series == 1);
  return params;
}

void FlipSigns(std::vector<int8_t>* values) {
  for (int8_t& v : *values) v = FlipSign(v);
}

}  // namespace

// Resizes with a constant step per output pixel. Flags C and D are independent: C flips the
// samples before the interpolation, D the results after it, so either side may be converted alone.
void V31DsuModule::RoiResize() {
  AddSramReadRecords({"fin"});
  AddSramAccessRecords({"fout"}, false);
  const uint32_t series = GetResizeLayoutSeries(dsu.GetResizingLayout());
  (void)GetHardwareBitWidthIndex(*this, fout_range, {8});
  (void)GetHardwareBitWidthIndex(*this, fin_range, {8});
  if (fin_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) AbortInstructionError();
  const auto [fin_dim, fout_dim] = GetResizeDims(*this, series);
  std::vector<int8_t> fin =
      V31ReadFeatureUnaligned<int8_t>(*this, "fin", fin_dim, series, fin_range, fin_stride, {0, 0, 0, 0});
  RoiResizeParams params = MakeResizeParams(*this, series, fout_dim.c);
  // Layout series 1 takes width steps in [-4, 4).
  if (series == 1 && static_cast<uint64_t>(params.step_x + 0x40000) > 0x7FFFF) AbortInstructionError();
  // This must come before the computation, because the pad values in `params` are already flipped.
  if (dsu.GetDsuFlagC()) FlipSigns(&fin);
  std::vector<int8_t> out = ComputeRoiResize(fin, fin_dim, fout_dim, params);
  if (dsu.GetDsuFlagD()) FlipSigns(&out);
  WriteFeatureToSram<int8_t>(*this, "fout", fout_dim, series, fout_range, fout_stride, out, kDsuAlignModes,
                             {0, 0, 0, 0});
}

// Each output pixel takes its source position from a motion vector instead of a constant step. The
// fin, pads and sign flips are handled as in RoiResize, but the sampling is done by ComputeWarp.
void V31DsuModule::ResizeByMotionVector() {
  AddSramReadRecords({"fin", "motion_vector"});
  AddSramAccessRecords({"fout"}, false);
  AllowStreamOverlap("fin", *this, "motion_vector");
  // Vectors may carry at most 8 fraction bits; a larger shift aborts before any data is read.
  if (dsu.GetMvShift() > 8) AbortInstructionError();
  const uint32_t series = GetResizeLayoutSeries(dsu.GetResizingLayout());
  (void)GetHardwareBitWidthIndex(*this, fout_range, {8});
  (void)GetHardwareBitWidthIndex(*this, fin_range, {8});
  (void)GetHardwareBitWidthIndex(*this, second_range, {16});
  if (fin_range.GetRangeSize() == 0 || second_range.GetRangeSize() == 0 || fout_range.GetRangeSize() == 0) {
    AbortInstructionError();
  }
  const auto [fin_dim, fout_dim] = GetResizeDims(*this, series);
  std::vector<int8_t> fin =
      V31ReadFeatureUnaligned<int8_t>(*this, "fin", fin_dim, series, fin_range, fin_stride, {0, 0, 0, 0});
  // One vector of two components for each output pixel. Flag F starts the read at channel 2, so
  // the vectors come from channels 2 and 3 instead of 0 and 1.
  const T4<uint32_t> vector_dim(fout_dim.n, fout_dim.h, fout_dim.w, 2);
  const std::vector<int16_t> vectors = V31ReadFeatureUnaligned<int16_t>(
      *this, "motion_vector", vector_dim, 0, second_range, second_stride, {0, 0, 0, dsu.GetDsuFlagF() ? 2U : 0U});
  // Only the edge mode, pad values, rounding and method are used from this set; the steps and the
  // start fractions play no part in the warp. The fin's channel count serves as well as the
  // fout's, since GetResizeDims makes them equal.
  const RoiResizeParams resize = MakeResizeParams(*this, series, fin_dim.c);
  if (dsu.GetDsuFlagC()) FlipSigns(&fin);
  WarpParams warp;
  warp.swap_xy = dsu.GetDsuFlagG();
  // The register holds the stride less one, so 0 gives blocks of 1x1 and 3 gives 4x4.
  const auto k = static_cast<int32_t>(dsu.GetStrideMinus1() + 1);
  warp.block = {k, k};
  // The fraction width comes from the vectors' own shift, not from the march's resize precision,
  // and the base position below is in whole pixels.
  warp.fraction_bits = static_cast<int32_t>(dsu.GetMvShift());
  warp.grid = {1, 1};
  warp.base_y = resize_start.GetStartHInteger();
  warp.base_x = resize_start.GetStartWInteger();
  warp.replicate_edge = resize.edge;
  warp.padded_values.assign(resize.pad_values.begin(), resize.pad_values.end());
  warp.round = resize.round;
  warp.interpolation = static_cast<int32_t>(resize.method);
  Roi roi;
  std::vector<int8_t> out = ComputeWarp(fin, fin_dim, vectors, vector_dim, warp, roi);
  if (dsu.GetDsuFlagD()) FlipSigns(&out);
  WriteFeatureToSram<int8_t>(*this, "fout", fout_dim, series, fout_range, fout_stride, out, kDsuAlignModes,
                             {0, 0, 0, 0});
}

}  // namespace qxdk
