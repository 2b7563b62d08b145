// The warp, slice-and-fill and channel-sum arithmetic of the second-generation units.
#include "hwmodel/dsu_compute.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

namespace {

// The region of `roi` inside `extent`; an empty region stands for the whole extent.
void ResolveRoi(Roi& roi, const T4<uint32_t>& extent) {
  // The region is changed in place, so the caller of ComputeWarp or ChannelSum sees the resolved
  // region afterwards.
  if (roi.Empty()) roi = Roi({0, 0, 0, 0}, extent);
  // Negative starts are refused first, because the loops use the coordinates as unsigned.
  QXDK_CHECK(roi.coord.n >= 0 && roi.coord.h >= 0 && roi.coord.w >= 0 && roi.coord.c >= 0);
  QXDK_CHECK(roi.OuterEndCoord().ToUnsigned() <= extent);
}

}  // namespace

// Resamples the input at positions displaced by the vectors, blending four neighbouring pixels per
// output element. The result spans the whole output extent, and elements outside the region stay
// zero.
std::vector<int8_t> ComputeWarp(const std::vector<int8_t>& input, const T4<uint32_t>& input_dim,
                                const std::vector<int16_t>& vectors, const T4<uint32_t>& vector_dim,
                                const WarpParams& params, Roi& roi) {
  QXDK_CHECK(input.size() == input_dim.reduceMultiply());
  QXDK_CHECK(vectors.size() == vector_dim.reduceMultiply());
  // A single batch of vectors serves every input batch.
  QXDK_CHECK(vector_dim.n == 1 || vector_dim.n == input_dim.n);
  QXDK_CHECK(vector_dim.c % 2 == 0);
  // Each point takes two vector channels and yields a full set of input channels. With 8 vector
  // channels and 3 input channels there are 4 points and 12 output channels; output channel 7 is
  // input channel 1 of point 2.
  const uint32_t per_point = vector_dim.c / 2;
  const T4<uint32_t> out_dim(input_dim.n, vector_dim.h, vector_dim.w,
                             T4<uint32_t>::FromUint64(1, 1, 1, uint64_t{input_dim.c} * per_point).c);
  if (!params.replicate_edge) {
    QXDK_CHECK(params.padded_values.size() == 1 || params.padded_values.size() >= out_dim.c,
               "Invalid padded_values size");
  }
  ResolveRoi(roi, out_dim);
  std::vector<int8_t> out(out_dim.reduceMultiply());
  // Also keeps the divisions by in_c below valid, since an input without channels makes the output
  // empty.
  if (out.empty()) return out;
  const T4<uint32_t> begin = roi.coord.ToUnsigned();
  const T4<uint32_t> end = roi.OuterEndCoord().ToUnsigned();
  const uint32_t in_c = input_dim.c;
  if (begin.c < end.c) {
    // The channel range must stay within one point's group or start and end on group boundaries.
    // With in_c = 4, channels 1-3 and 0-8 (end excluded) pass, while 2-6 fails.
    QXDK_CHECK(begin.c / in_c == (end.c - 1) / in_c || (begin.c % in_c == 0 && end.c % in_c == 0),
               "should not split across different groups");
  }
  const int32_t f = params.fraction_bits;
  QXDK_CHECK(f >= 0 && f <= 8);
  // Without fraction bits the positions are whole pixels, so the interpolation mode does not
  // matter and any value is accepted.
  if (f > 0 && params.interpolation != 0 && params.interpolation != 1) {
    QXDK_NOT_IMPLEMENTED("warp interpolation other than bilinear and nearest");
  }
  const int64_t scale = int64_t{1} << f;
  // Bounds a displacement to -4096 up to just below 4096 pixels, in units of 1/2^f pixel; for f =
  // 4 that is -65536 to 65535.
  const int64_t limit = int64_t{1} << (f + 12);
  const auto clamp = [limit](int64_t v) { return std::clamp<int64_t>(v, -limit, limit - 1); };
  // Reads one input value; positions may lie outside the image and are therefore signed. Outside,
  // the value is the nearest edge pixel or a padding value.
  const auto sample = [&](uint32_t n, int64_t row, int64_t col, uint32_t ch) -> int64_t {
    if (row >= 0 && col >= 0 && row < input_dim.h && col < input_dim.w) {
      return input[T4<uint32_t>::GetLinearIndex(input_dim,
                                                {n, static_cast<uint32_t>(row), static_cast<uint32_t>(col), ch})];
    }
    if (params.replicate_edge) {
      const auto r = static_cast<uint32_t>(std::clamp<int64_t>(row, 0, int64_t{input_dim.h} - 1));
      const auto c = static_cast<uint32_t>(std::clamp<int64_t>(col, 0, int64_t{input_dim.w} - 1));
      return input[T4<uint32_t>::GetLinearIndex(input_dim, {std::min(n, input_dim.n - 1), r, c, ch})];
    }
    // The index is the input channel, not the output channel; the minimum makes a one-entry list
    // serve every channel.
    return params.padded_values[std::min<size_t>(ch, params.padded_values.size() - 1)];
  };
  for (uint32_t n = begin.n; n < end.n; ++n) {
    const uint32_t vn = vector_dim.n == 1 ? 0 : n;
    for (uint32_t k = begin.h; k < end.h; ++k) {
      for (uint32_t l = begin.w; l < end.w; ++l) {
        for (uint32_t p = 0; p < per_point; ++p) {
          // Intersects the channels of point p with the region, so points outside it are skipped
          // before their vectors are read.
          const uint32_t group_begin = std::max(p * in_c, begin.c);
          const uint32_t group_end = std::min((p + 1) * in_c, end.c);
          if (group_begin >= group_end) continue;
          const int16_t first = vectors[T4<uint32_t>::GetLinearIndex(vector_dim, {vn, k, l, 2 * p})];
          const int16_t second = vectors[T4<uint32_t>::GetLinearIndex(vector_dim, {vn, k, l, 2 * p + 1})];
          const int64_t dx = params.swap_xy ? second : first;
          const int64_t dy = params.swap_xy ? first : second;
          int64_t base_y = params.base_y;
          int64_t base_x = params.base_x;
          // Later points step through the grid row by row: with grid.second = 2, point 3 adds one
          // row and one column. Point 0 uses the base as it is, so the grid must be non-zero only
          // when there are more points.
          if (p > 0) {
            QXDK_CHECK(params.grid.first != 0 && params.grid.second != 0);
            base_y += p / params.grid.second;
            base_x += p % params.grid.second;
          }
          // The clamp covers the vector plus the base, but not the output position, which is added
          // afterwards in whole pixels.
          const int64_t x = clamp(dx + base_x * scale);
          const int64_t y = clamp(dy + base_y * scale);
          // The shift rounds towards minus infinity, which matches the masked fraction below: for
          // f = 4, x = -5 gives pixel -1 and fraction 11, and -16 + 11 = -5.
          const int64_t x0 = (x >> f) + int64_t{l} * params.block.second;
          const int64_t y0 = (y >> f) + int64_t{k} * params.block.first;
          int64_t fx = 0;
          int64_t fy = 0;
          // Nearest turns the fraction into 0 or a full step, so the blend below picks a single
          // pixel. A half goes to the next pixel: for f = 4, fraction 7 becomes 0 and 8 becomes
          // 16.
          if (f > 0 && params.interpolation == 1) {
            fx = (x & (scale - 1)) < scale / 2 ? 0 : scale;
            fy = (y & (scale - 1)) < scale / 2 ? 0 : scale;
          } else if (f > 0) {
            fx = x & (scale - 1);
            fy = y & (scale - 1);
          }
          for (uint32_t i = group_begin; i < group_end; ++i) {
            const uint32_t ch = i % in_c;
            const int64_t a00 = sample(n, y0, x0, ch);
            const int64_t a01 = sample(n, y0, x0 + 1, ch);
            const int64_t a10 = sample(n, y0 + 1, x0, ch);
            const int64_t a11 = sample(n, y0 + 1, x0 + 1, ch);
            // The four weights add up to 2^(2f), which the final shift divides out. With f = 1, fx
            // = 1, fy = 0 and pixels 10 and 13 the sum is 46; rounding adds 2, and 48 >> 2 gives
            // 12 instead of 11.
            int64_t acc = (a00 * (scale - fx) + a01 * fx) * (scale - fy) + fy * (a10 * (scale - fx) + a11 * fx);
            // Half of the divisor; the test on f avoids a shift by -1 when there is no fraction.
            if (params.round && f > 0) acc += int64_t{1} << (2 * f - 1);
            out[T4<uint32_t>::GetLinearIndex(out_dim, {n, k, l, i})] = static_cast<int8_t>(acc >> (2 * f));
          }
        }
      }
    }
  }
  return out;
}

// Copies a strided selection of src onto a strided selection of a copy of dst. A step of 0 pins
// that side to its begin coordinate on that axis, and the other side then sets the count.
template <typename T>
std::vector<T> SliceFill(const std::vector<T>& src, const T4<uint32_t>& src_dim, const T4<uint32_t>& slice_begin,
                         const T4<uint32_t>& slice_end, const T4<uint32_t>& slice_step, const std::vector<T>& dst,
                         const T4<uint32_t>& dst_dim, const T4<uint32_t>& fill_begin, const T4<uint32_t>& fill_end,
                         const T4<uint32_t>& fill_step) {
  QXDK_CHECK(src.size() == src_dim.reduceMultiply(), "Invalid slice feature size");
  QXDK_CHECK(dst.size() == dst_dim.reduceMultiply(), "Invalid fill feature size");
  QXDK_CHECK(slice_begin <= slice_end && slice_end <= src_dim);
  QXDK_CHECK(fill_begin <= fill_end && fill_end <= dst_dim);
  T4<uint32_t> counts_s;
  T4<uint32_t> counts_f;
  T4<uint32_t> extent;
  for (uint32_t d = 0; d < 4; ++d) {
    const uint64_t s_step = std::max<uint32_t>(slice_step.dim(d), 1);
    const uint64_t f_step = std::max<uint32_t>(fill_step.dim(d), 1);
    // Counts the selected positions, rounding up: begin 1, end 8, step 3 gives 3, namely 1, 4 and
    // 7. A zero step is counted as 1 to avoid dividing by zero.
    counts_s.dim(d) = static_cast<uint32_t>((uint64_t{slice_end.dim(d)} - slice_begin.dim(d) + s_step - 1) / s_step);
    counts_f.dim(d) = static_cast<uint32_t>((uint64_t{fill_end.dim(d)} - fill_begin.dim(d) + f_step - 1) / f_step);
  }
  for (uint32_t d = 0; d < 4; ++d) {
    // A side with step 0 takes over the other side's count; otherwise the shorter selection limits
    // the copy. Slice step 0 with a fill of 0-8 by 2 writes the one source position to 0, 2, 4 and
    // 6.
    const uint32_t f_adjusted = fill_step.dim(d) == 0 ? counts_s.dim(d) : counts_f.dim(d);
    const uint32_t s_adjusted = slice_step.dim(d) == 0 ? counts_f.dim(d) : counts_s.dim(d);
    extent.dim(d) = std::min(f_adjusted, s_adjusted);
  }
  // Elements that the fill does not reach keep their dst values.
  std::vector<T> result = dst;
  const uint64_t total = uint64_t{extent.n} * extent.h * extent.w * extent.c;
  if (total == 0) return result;
  const uint32_t count = extent.reduceMultiply();
  for (uint32_t i = 0; i < count; ++i) {
    const T4<uint32_t> e = T4<uint32_t>::GetCoordFromIndex(extent, i);
    // Multiplying by a zero step leaves just the begin coordinate. With a zero fill step several
    // elements land on the same target, and the one with the highest i remains.
    const T4<uint32_t> from = (e % counts_s) * slice_step + slice_begin;
    const T4<uint32_t> to = (e % counts_f) * fill_step + fill_begin;
    result[T4<uint32_t>::GetLinearIndex(dst_dim, to)] = src[T4<uint32_t>::GetLinearIndex(src_dim, from)];
  }
  return result;
}

// Adds up the channels of each pixel in the region, on top of its initial value if there is one.
// Pixels outside the region are zero in the result, even when init holds a value for them.
template <typename T>
std::vector<int32_t> ChannelSum(const std::vector<T>& input, const T4<uint32_t>& input_dim, Roi& roi,
                                const std::vector<int32_t>& init) {
  const T4<uint32_t> out_dim(input_dim.n, input_dim.h, input_dim.w, 1);
  QXDK_CHECK(init.empty() || init.size() == out_dim.reduceMultiply(), "init values data size and dim need match");
  QXDK_CHECK(input.size() == input_dim.reduceMultiply());
  ResolveRoi(roi, out_dim);
  QXDK_CHECK(roi.size.c == 1);
  std::vector<int32_t> out(out_dim.reduceMultiply());
  const T4<uint32_t> begin = roi.coord.ToUnsigned();
  const T4<uint32_t> end = roi.OuterEndCoord().ToUnsigned();
  for (uint32_t n = begin.n; n < end.n; ++n) {
    for (uint32_t h = begin.h; h < end.h; ++h) {
      for (uint32_t w = begin.w; w < end.w; ++w) {
        const uint32_t at = T4<uint32_t>::GetLinearIndex(out_dim, {n, h, w, 0});
        // The sum is unsigned so that overflow wraps modulo 2^32 instead of being undefined.
        uint32_t acc = init.empty() ? 0 : static_cast<uint32_t>(init[at]);
        const T* pixel = input.data() + T4<uint32_t>::GetLinearIndex(input_dim, {n, h, w, 0});
        // Each value is sign-extended before the conversion, so -1 becomes 0xFFFFFFFF and adding
        // it subtracts one. The channels of a pixel are adjacent, so one pointer walks them all.
        for (uint32_t c = 0; c < input_dim.c; ++c) acc += static_cast<uint32_t>(static_cast<int32_t>(pixel[c]));
        out[at] = static_cast<int32_t>(acc);
      }
    }
  }
  return out;
}

// The template bodies live in this file, so each usable element type is instantiated here: four
// for SliceFill, but only int8_t and int16_t for ChannelSum.
#define QXDK_SLICE_FILL(T)                                                                                       \
  template std::vector<T> SliceFill(                                                                             \
      const std::vector<T>&, const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&, \
      const std::vector<T>&, const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&, const T4<uint32_t>&);
QXDK_SLICE_FILL(int4)
QXDK_SLICE_FILL(int8_t)
QXDK_SLICE_FILL(int16_t)
QXDK_SLICE_FILL(int32_t)
#undef QXDK_SLICE_FILL
template std::vector<int32_t> ChannelSum(const std::vector<int8_t>&, const T4<uint32_t>&, Roi&,
                                         const std::vector<int32_t>&);
template std::vector<int32_t> ChannelSum(const std::vector<int16_t>&, const T4<uint32_t>&, Roi&,
                                         const std::vector<int32_t>&);

}  // namespace qxdk
