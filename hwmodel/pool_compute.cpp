// Pooling windows, their requantisation and the rounded right shift of the unit models.
#include "hwmodel/pool_compute.h"

#include <algorithm>
#include <limits>

#include "common/report.h"

namespace qxdk {

// Computes max and sum pooling over int8 features and turns each accumulator into an output
// element. ComputePool checks the record with CheckFinFoutDims, then walks the region: a window
// wholly inside the input goes to ComputePoolWindow, another is gathered tap by tap with padding
// or initial values. Both paths share StartValue, Accumulate and Requantise, so they have to stay
// in step when one changes. The operands are only read, and ComputePoolWindow does not repeat the
// record check, so a direct caller has to pass consistent sizes.
void CheckFinFoutDims(const PoolComputeData& data) {
  const T4<uint32_t>& fout_dim = data.fout_dim;
  const T4<uint32_t>& fout_aligned_dim = data.fout_aligned_dim;
  const T4<uint32_t>& fin_dim = data.fin_dim;
  const T4<uint32_t>& fin_aligned_dim = data.fin_aligned_dim;
  const T4<uint32_t>& init_aligned_dim = data.init_aligned_dim;
  const std::vector<int8_t>& fin_data = data.fin_data;
  const std::vector<int32_t>& init_data = data.init_data;
  const std::vector<uint8_t>& accu_rshift = data.accu_rshift;
  const std::vector<int16_t>& multiplier = data.multiplier;
  const std::vector<uint8_t>& out_rshift = data.out_rshift;
  QXDK_ASSERT(fout_dim <= fout_aligned_dim);
  QXDK_ASSERT(fin_data.size() == fin_aligned_dim.reduceMultiply());
  QXDK_ASSERT(fin_dim <= fin_aligned_dim);
  if (!init_data.empty()) {
    QXDK_ASSERT(init_data.size() == init_aligned_dim.reduceMultiply());
    QXDK_ASSERT(fout_dim <= init_aligned_dim);
  }
  if (data.enable_requant) {
    // Requantise reads entry 0 of a one-element list for each channel and entry c of a longer one,
    // so any length between 1 and the channel count would run short.
    QXDK_ASSERT((accu_rshift.size() == 1U) || (accu_rshift.size() >= fout_dim.c));
    QXDK_ASSERT((multiplier.size() == 1U) || (multiplier.size() >= fout_dim.c));
    QXDK_ASSERT((out_rshift.size() == 1U) || (out_rshift.size() >= fout_dim.c));
  }
}

int64_t ShiftRightWithRound(int64_t value, int32_t shift, uint32_t mode) {
  uint32_t addend = 0;
  switch (mode) {
    case 0:
      break;
    // With shift 3 the addend is 4: 20 becomes 24 >> 3 = 3, and -20 becomes -16 >> 3 = -2, so
    // halves go towards positive infinity. Shift 0 is excluded because shift - 1 would be
    // negative.
    case 1:
      if (shift != 0) addend = uint32_t{1} << (static_cast<uint32_t>(shift - 1) & 31U);
      break;
    case 2:
      if (shift != 0) addend = (uint32_t{1} << (static_cast<uint32_t>(shift) & 31U)) - 1U;
      break;
    default:
      QXDK_UNREACHABLE("Unknown round mode");
  }
  // The addition is done unsigned because signed overflow would be undefined; the cast back
  // restores the sign for the arithmetic shift.
  const auto sum = static_cast<int64_t>(static_cast<uint64_t>(value) + addend);
  return sum >> (static_cast<uint32_t>(shift) & 63U);
}

uint32_t GetNchwIndex(const T4<uint32_t>& extent, const T4<uint32_t>& coord) {
  // For extent h 2, w 3, c 4, the coordinate n 0, h 1, w 2, c 1 gives 2 + 3 * (1 + 2 * 1) = 11.
  // Nothing here checks the coordinate against the extent.
  return coord.w + extent.w * (coord.h + extent.h * (coord.c + coord.n * extent.c));
}

namespace {

template <typename T>
int64_t Clamp(int64_t value) {
  return std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// Accumulator shift, 16-bit stage, multiplier and output shift of output channel `c`.
int64_t Requantise(const PoolComputeData& data, int64_t acc, uint32_t c) {
  // The index is capped at the last entry, which lets a single value serve all channels. The list
  // must not be empty.
  const auto pick = [c](const auto& values) { return values[std::min<size_t>(c, values.size() - 1)]; };
  int64_t t = ShiftRightWithRound(acc, pick(data.accu_rshift), data.round_mode);
  // The 16-bit stage clamps or keeps the low 16 bits: 40000 becomes 32767 when saturating and
  // -25536 otherwise.
  t = data.saturate ? Clamp<int16_t>(t) : static_cast<int16_t>(t);
  return ShiftRightWithRound(t * pick(data.multiplier), pick(data.out_rshift), data.round_mode);
}

// -128 is the lowest int8, so no input element can lie below the starting maximum.
int32_t StartValue(const PoolComputeData& data) { return data.is_max ? -128 : 0; }

// Folds one tap into the accumulator: max with the position of the first greatest element, or sum.
inline void Accumulate(const PoolComputeData& data, int32_t x, int32_t tap, int64_t* acc, int32_t* position) {
  if (data.is_max) {
    // The position is updated before the maximum, since it compares with the old one. The strict
    // comparison keeps the first of equal taps: 5, 9, 9 gives tap 1.
    if (data.output_argmax && x > *acc) *position = tap;
    *acc = std::max<int64_t>(*acc, x);
  } else {
    *acc += x;
  }
}

}  // namespace

template <typename T>
T ComputePoolWindow(const PoolComputeData& data, const T4<uint32_t>& coord) {
  int64_t acc = StartValue(data);
  int32_t position = -1;
  // An empty kernel has no last tap, and kernel_h - 1 would wrap; the start value then goes
  // straight to the output steps.
  if (data.kernel_h != 0 && data.kernel_w != 0) {
    // The first and the last tap are checked against the input extent; the window between them
    // lies inside it.
    const auto tap = [&](uint32_t r, uint32_t q) {
      return T4<int32_t>(static_cast<int32_t>(coord.n),
                         static_cast<int32_t>(static_cast<int64_t>(coord.h) * data.stride_h - data.pad_top + r),
                         static_cast<int32_t>(static_cast<int64_t>(coord.w) * data.stride_w - data.pad_left + q),
                         static_cast<int32_t>(coord.c))
          .ToUnsigned();
    };
    const T4<uint32_t> first = tap(0, 0);
    const uint32_t start = T4<uint32_t>::GetLinearIndex(data.fin_aligned_dim, first);
    (void)T4<uint32_t>::GetLinearIndex(data.fin_aligned_dim, tap(data.kernel_h - 1, data.kernel_w - 1));
    // Strides count elements in NHWC order. With an aligned width of 8 and 16 channels, a row is
    // 128 elements and a column 16, so tap (1, 2) lies 160 elements after the first.
    const size_t row_stride = size_t{data.fin_aligned_dim.w} * data.fin_aligned_dim.c;
    const size_t column_stride = data.fin_aligned_dim.c;
    const int8_t* base = data.fin_data.data() + start;
    for (uint32_t r = 0; r < data.kernel_h; ++r) {
      for (uint32_t q = 0; q < data.kernel_w; ++q) {
        const int32_t x = base[r * row_stride + q * column_stride];
        Accumulate(data, x, static_cast<int32_t>(r * data.kernel_w + q), &acc, &position);
      }
    }
  }
  if (data.enable_requant) acc = Requantise(data, acc, coord.c);
  int64_t result = data.output_argmax ? position : acc;
  // Without saturation the cast keeps the low bits: for int8, 200 becomes -56 instead of 127.
  if (data.saturate) result = Clamp<T>(result);
  return static_cast<T>(result);
}

std::vector<int8_t> ComputePool(const PoolComputeData& data, const Roi& roi) {
  CheckFinFoutDims(data);
  // Elements outside the region, including the alignment slack, keep this zero.
  std::vector<int8_t> out(data.fout_aligned_dim.reduceMultiply());
  const T4<uint32_t> begin = roi.coord.ToUnsigned();
  const T4<uint32_t> end = roi.OuterEndCoord().ToUnsigned();
  const auto store = [&](const T4<uint32_t>& coord, int64_t value) {
    const uint32_t index = data.output_argmax ? GetNchwIndex(data.fout_aligned_dim, coord)
                                              : T4<uint32_t>::GetLinearIndex(data.fout_aligned_dim, coord);
    // GetNchwIndex has no range check of its own, so the NHWC lookup is made just for its check,
    // before the write.
    if (data.output_argmax) (void)T4<uint32_t>::GetLinearIndex(data.fout_aligned_dim, coord);
    out[index] = static_cast<int8_t>(value);
  };
  const auto top = static_cast<int64_t>(data.pad_top);
  const auto left = static_cast<int64_t>(data.pad_left);
  for (uint32_t h = begin.h; h < end.h; ++h) {
    // Signed, because windows may start in the padding: with stride 2 and pad_top 1, output row 0
    // starts at input row -1.
    const int64_t row0 = static_cast<int64_t>(h) * data.stride_h - top;
    for (uint32_t w = begin.w; w < end.w; ++w) {
      const int64_t col0 = static_cast<int64_t>(w) * data.stride_w - left;
      // The last tap counts: a kernel of 3 starting at row 5 of 8 ends at row 7 and is inside, one
      // starting at row 6 is not. Initial values also rule out the short path, because
      // ComputePoolWindow starts from StartValue.
      const bool inside = row0 >= 0 && row0 + data.kernel_h - 1 < data.fin_dim.h && col0 >= 0 &&
                          col0 + data.kernel_w - 1 < data.fin_dim.w && data.init_data.empty();
      for (uint32_t n = begin.n; n < end.n; ++n) {
        for (uint32_t c = begin.c; c < end.c; ++c) {
          const T4<uint32_t> coord(n, h, w, c);
          if (inside) {
            store(coord, ComputePoolWindow<int8_t>(data, coord));
            continue;
          }
          int64_t acc = data.init_data.empty()
                            ? StartValue(data)
                            : data.init_data[T4<uint32_t>::GetLinearIndex(data.init_aligned_dim, coord)];
          int32_t position = -1;
          for (uint32_t r = 0; r < data.kernel_h; ++r) {
            for (uint32_t q = 0; q < data.kernel_w; ++q) {
              int64_t i = row0 + r;
              int64_t j = col0 + q;
              if (data.clamp_to_edge) {
                i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(data.fin_dim.h) - 1);
                j = std::clamp<int64_t>(j, 0, static_cast<int64_t>(data.fin_dim.w) - 1);
              }
              int32_t x = data.pad_value;
              // The test uses fin_dim, not the aligned extent, so taps in the alignment slack read
              // pad_value. A padding tap takes part like any other and can win the maximum.
              if (i >= 0 && j >= 0 && i < data.fin_dim.h && j < data.fin_dim.w) {
                x = data.fin_data[T4<uint32_t>::GetLinearIndex(
                    data.fin_aligned_dim, {n, static_cast<uint32_t>(i), static_cast<uint32_t>(j), c})];
              }
              Accumulate(data, x, static_cast<int32_t>(r * data.kernel_w + q), &acc, &position);
            }
          }
          if (data.enable_requant) acc = Requantise(data, acc, c);
          int64_t result = data.output_argmax ? position : acc;
          if (data.saturate) result = Clamp<int8_t>(result);
          store(coord, result);
        }
      }
    }
  }
  return out;
}

// The template body is visible only in this file, so another element type needs an instantiation
// here and its extern declaration in the header.
template int32_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);
template int16_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);
template int8_t ComputePoolWindow(const PoolComputeData&, const T4<uint32_t>&);

}  // namespace qxdk
