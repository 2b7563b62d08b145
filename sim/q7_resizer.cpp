// The first generation's image resizer: the resizer fill of Q7Q7ASimulator (checks, warnings,
// even chroma regions, the planes copied out of device memory and resampled), the fixed-point
// bilinear resampler and the hand-over of the output planes.
#include "sim/q7_resizer.h"

#include <algorithm>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_config.h"
#include "runtime/base/log.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

namespace {

// One axis of an output position: the region-clamped and image-clamped neighbours and the weight.
struct AxisTap {
  // The region places are kept next to the image places because a difference between the two is
  // how ResampleBilinear recognises a neighbour that lies in padding. The image places stay inside
  // the image, so they can be used for reads.
  int32_t region0 = 0;
  int32_t region1 = 0;
  int32_t image0 = 0;
  int32_t image1 = 0;
  // The share of the second neighbour, from 0 up to but not including 1 << weight_bits; the first
  // neighbour gets the rest.
  int32_t weight = 0;
};

// Splits a fixed-point position into two neighbours and a weight. With 8 bits for both, position
// 384 gives places 1 and 2 with weight 128; position -64 gives places -1 and 0 with weight 192,
// because the shift rounds down and the mask keeps the matching remainder. `size` must be at least
// 1, since std::clamp needs an upper bound that is not below 0.
AxisTap MakeTap(int64_t position, int32_t fraction_bits, int32_t weight_bits, int32_t low, int32_t high, int32_t size) {
  AxisTap tap;
  const int64_t whole = position >> fraction_bits;
  // Compares in 64 bits before narrowing, so a place far beyond the region, or one past the
  // int32_t maximum, is still clamped correctly.
  const auto region_clamp = [low, high](int64_t v) -> int32_t {
    if (v < low) return low;
    return static_cast<int32_t>(std::min<int64_t>(v, high));
  };
  tap.region0 = region_clamp(whole);
  tap.region1 = region_clamp(whole + 1);
  tap.image0 = std::clamp(tap.region0, 0, size - 1);
  tap.image1 = std::clamp(tap.region1, 0, size - 1);
  // The position is rescaled to weight precision before masking, so extra weight bits are filled
  // with zeros and surplus fraction bits are dropped without rounding. The weight comes from the
  // unclamped position; that does no harm at an edge, where both neighbours become the same
  // sample.
  const int64_t scaled = weight_bits >= fraction_bits ? position << (weight_bits - fraction_bits)
                                                      : position >> (fraction_bits - weight_bits);
  tap.weight = static_cast<int32_t>(scaled & ((int64_t{1} << weight_bits) - 1));
  return tap;
}

// The resizer settings of the march: fraction bits of positions and of weights, and the two
// rounding flags.
struct ResizerSettings {
  int32_t step_bits;
  int32_t weight_bits;
  bool round_intermediate;
  bool truncate;
};

ResizerSettings SettingsOf(const MarchConfig& config) {
  const ResizerConfig& resizer = config.resizer_config;
  return {static_cast<int32_t>(resizer.resizer_value_c), static_cast<int32_t>(resizer.resizer_values[3]),
          resizer.resizer_flags_b[0], resizer.resizer_flags_b[1]};
}

// The log notice of a plane whose rows (or columns) do not reach as far as the steps read.
void NoticeShortPlane(const char* plane, const char* axis, const char* side, const char* edge, const char* prefix,
                      int32_t start, uint32_t output, uint32_t step, int32_t last, int32_t unit) {
  // Position of the last output sample in units of 1/unit. With start 0, 4 outputs, step 512 and
  // unit 256, need is 1536, which is row 6; a region ending at row 5 reaches 1280 and is reported.
  // `output` must be at least 1, because output - 1 is unsigned.
  const int64_t need = int64_t{start} + int64_t{output - 1} * step;
  QXDK_ASSERT(need >= 0);
  if (int64_t{last} * unit >= need) return;
  QXDK_WARN(plane, " does not have enough ", axis, " (required ", side, " ", static_cast<double>(need) / unit,
            " > inclusive ROI ", side, " ", last, "), will be padded using ", edge, " ", last, ". ", prefix,
            "_start=", start, "/", unit, ", ", prefix, "_step=", step, "/", unit, ", ", prefix, "_output=", output);
}

}  // namespace

std::vector<uint8_t> ResampleBilinear(const std::vector<uint8_t>& input, const T4<uint32_t>& input_extent,
                                      ResamplePair start, ResamplePair low, ResamplePair high, ResamplePair step,
                                      ResamplePair fraction_bits, int32_t weight_bits, bool round_intermediate,
                                      bool truncate, bool nearest_padding, const std::vector<int32_t>& pad_values,
                                      const T4<uint32_t>& output_extent, const ResampleWindow& window) {
  // One pad value serves all channels; otherwise there must be at least as many as output
  // channels. Under nearest_padding the list is not read, so its size does not matter.
  if (!nearest_padding && pad_values.size() != 1 && pad_values.size() < output_extent.c) {
    QXDK_INTERNAL_ERROR("Invalid pad_values size");
  }
  // The loops below read through raw pointers computed from the extent, so the buffer has to match
  // it exactly.
  if (input.size() != uint64_t{input_extent.n} * input_extent.h * input_extent.w * input_extent.c) {
    QXDK_INTERNAL_ERROR("");
  }
  std::vector<uint8_t> output(uint64_t{output_extent.n} * output_extent.h * output_extent.w * output_extent.c, 0);
  const int32_t range = int32_t{1} << weight_bits;
  // Rounding after each stage removes weight_bits twice; without it the first stage stays
  // unshifted and the second removes both at once. For 8 bits that is 8 and 8, or 0 and 16, with
  // halves of 128 and 128, or 0 and 32768. The halves are 0 when truncating.
  const int32_t stage_shift = round_intermediate ? weight_bits : 0;
  const int32_t final_shift = round_intermediate ? weight_bits : 2 * weight_bits;
  const int32_t stage_half = stage_shift > 0 && !truncate ? int32_t{1} << (stage_shift - 1) : 0;
  const int32_t final_half = final_shift > 0 && !truncate ? int32_t{1} << (final_shift - 1) : 0;
  const auto in_h = static_cast<int32_t>(input_extent.h);
  const auto in_w = static_cast<int32_t>(input_extent.w);
  const uint64_t channels = input_extent.c;

  // The column taps are the same for every row: the byte offsets of both neighbours, the weight
  // and whether either neighbour is padded.
  struct ColumnTap {
    uint64_t offset0;
    uint64_t offset1;
    int32_t weight;
    bool left_out;
    bool right_out;
  };
  std::vector<ColumnTap> columns(window.extent.w);
  for (uint32_t k = 0; k < window.extent.w; ++k) {
    // Uses the absolute output column, not the column within the window, so a part computed
    // through a window has the same pixels as the full output.
    const int64_t position = int64_t{window.start.w + k} * step.w + start.w;
    const AxisTap tap = MakeTap(position, fraction_bits.w, weight_bits, low.w, high.w, in_w);
    // A neighbour counts as padded when it is still outside the image after the region clamp. In
    // an image 4 columns wide with a wide region, position 3.5 has neighbours 3 and 4, so the
    // right one is padded. If the region ends at column 3, both become 3 and the edge repeats
    // instead.
    columns[k] = {static_cast<uint64_t>(tap.image0) * channels, static_cast<uint64_t>(tap.image1) * channels,
                  tap.weight, !nearest_padding && tap.region0 != tap.image0,
                  !nearest_padding && tap.region1 != tap.image1};
  }
  // Spreads the list over the channels, repeating a single value. An empty list leaves zeros,
  // which are not used because nearest_padding switches the padded path off.
  std::vector<int32_t> pads(output_extent.c, 0);
  for (uint32_t c = 0; c < output_extent.c && !pad_values.empty(); ++c) {
    pads[c] = pad_values[std::min<size_t>(c, pad_values.size() - 1)];
  }
  // Blends along the row first, then between the rows. With 8-bit weights, intermediate rounding
  // and wx = 128, top samples 10 and 20 give 15, bottom samples 30 and 41 give 36 (35 when
  // truncating); wy = 64 then yields 20. Both weight pairs add up to range, so four byte inputs
  // give a result that fits a byte.
  const auto blend = [&](int32_t tl, int32_t tr, int32_t bl, int32_t br, int32_t wx, int32_t wy) {
    int32_t top = (range - wx) * tl + wx * tr;
    int32_t bottom = (range - wx) * bl + wx * br;
    if (round_intermediate) {
      top = (top + stage_half) >> stage_shift;
      bottom = (bottom + stage_half) >> stage_shift;
    }
    int32_t v = (range - wy) * top + wy * bottom;
    if (final_shift > 0) v = (v + final_half) >> final_shift;
    return static_cast<uint8_t>(v);
  };
  const uint32_t c_begin = window.start.c;
  const uint32_t c_end = window.start.c + window.extent.c;
  for (uint32_t n = window.start.n; n < window.start.n + window.extent.n; ++n) {
    for (uint32_t j = window.start.h; j < window.start.h + window.extent.h; ++j) {
      const int64_t position = int64_t{j} * step.h + start.h;
      const AxisTap row = MakeTap(position, fraction_bits.h, weight_bits, low.h, high.h, in_h);
      const bool top_out = !nearest_padding && row.region0 != row.image0;
      const bool bottom_out = !nearest_padding && row.region1 != row.image1;
      // Both lines start at image-clamped rows, so they point into the input even when the row
      // counts as padded; the flags decide whether they are read.
      const uint8_t* top_line = input.data() + (uint64_t{n} * input_extent.h + row.image0) * input_extent.w * channels;
      const uint8_t* bottom_line =
          input.data() + (uint64_t{n} * input_extent.h + row.image1) * input_extent.w * channels;
      uint8_t* out_line = output.data() + (uint64_t{n} * output_extent.h + j) * output_extent.w * output_extent.c;
      const int32_t wy = row.weight;
      for (uint32_t k = 0; k < window.extent.w; ++k) {
        const ColumnTap& column = columns[k];
        uint8_t* out = out_line + uint64_t{window.start.w + k} * output_extent.c;
        // Fast path for pixels with four real neighbours, which leaves out the test per channel.
        if (!(top_out || bottom_out || column.left_out || column.right_out)) {
          for (uint32_t c = c_begin; c < c_end; ++c) {
            out[c] = blend(top_line[column.offset0 + c], top_line[column.offset1 + c], bottom_line[column.offset0 + c],
                           bottom_line[column.offset1 + c], column.weight, wy);
          }
          continue;
        }
        // A neighbour in a padded row or column takes the channel's pad value.
        for (uint32_t c = c_begin; c < c_end; ++c) {
          const int32_t pad = pads[c];
          // A corner is padded if its row or its column is. A padded neighbour with weight 0, such
          // as the one right of a sample exactly on the last column, adds nothing to the result.
          const int32_t tl = top_out || column.left_out ? pad : top_line[column.offset0 + c];
          const int32_t tr = top_out || column.right_out ? pad : top_line[column.offset1 + c];
          const int32_t bl = bottom_out || column.left_out ? pad : bottom_line[column.offset0 + c];
          const int32_t br = bottom_out || column.right_out ? pad : bottom_line[column.offset1 + c];
          out[c] = blend(tl, tr, bl, br, column.weight, wy);
        }
      }
    }
  }
  return output;
}

// Validates the request, widens a colour region to even bounds, copies the source planes into
// packed buffers and resamples each into resizer_y, resizer_u and resizer_v. It then marks the
// buffer as occupied, and TakeResizedImage must release it before the next fill. The size and
// ratio limits just warn, while a fractional region start ends the run.
void Q7Q7ASimulator::FillResizerBuffer(const ResizerFillRequest& request) {
  const ResizerSettings settings = SettingsOf(march_config());
  // The shifts by 8, the 0xFF masks and the factors of 256 below hold for 8 fraction bits alone,
  // so other settings stop here.
  if (settings.weight_bits != settings.step_bits) {
    QXDK_INTERNAL_ERROR("this interface is deprecated. Use decimal number of either step or weight");
  }
  if (settings.step_bits != 8) {
    QXDK_INTERNAL_ERROR(
        "Velna/Velna2 must use 8-bit decimal part. The following literals are specific to 8-bit decimal");
  }
  const uint32_t dest_h = request.dst_height;
  const uint32_t dest_w = request.dst_width;
  if (request.step_h > 511) {
    QXDK_WARN("Velna resizer supports scale down ratio smaller than 2 but H ratio is ", request.step_h / 256.0);
  }
  if (request.step_w > 511) {
    QXDK_WARN("Velna resizer supports scale down ratio smaller than 2, but W ratio is ", request.step_w / 256.0);
  }
  if (dest_h > 256 || dest_w > 256) {
    QXDK_WARN(
        "Velna resizer supports output H/W with no more than 256, but ", dest_h, "x", dest_w,
        " is given. Will split the resizer output, but no guarantee that the result is the same as the predictor");
  }
  const uint32_t pixels = dest_h * dest_w;
  // The area has a limit of its own: 200 x 100 passes both side limits but has 20000 pixels, above
  // 18432.
  if (pixels > 18432) {
    QXDK_WARN(
        "Velna resizer supports output H*W with no more than 72*256, but ", dest_h, "x", dest_w, "=", pixels,
        " is given. Will split the resizer output, but no guarantee that the result is the same as the predictor");
  }
  if ((request.start_y & 0xFF) != 0) {
    ReportErrorAndExit("Velna resizer does not support non-integer ROI, but ROI top=", request.start_y / 256.0);
  }
  if ((request.start_x & 0xFF) != 0) {
    ReportErrorAndExit("Velna resizer does not support non-integer ROI, but ROI left=", request.start_x / 256.0);
  }
  // The start is fixed point and the end is an inclusive pixel index, so they convert differently:
  // start_y 512 and end_y 9 become top 2 and exclusive bottom 10.
  int32_t top = request.start_y >> 8;
  int32_t left = request.start_x >> 8;
  int32_t bottom = request.end_y + 1;
  int32_t right = request.end_x + 1;
  const bool colour = request.chroma != nullptr;
  // One chroma sample covers two rows and two columns, so odd bounds would fall inside a sample.
  // Rows 3 to 6 (bottom 7) widen to 2 to 7 (bottom 8). The resampling start moves along with the
  // widened corner.
  if (colour) {
    if (top % 2 != 0) {
      QXDK_WARN("Velna resizer needs even ROI top, but ", top, ", so expand to ", AlignDown(top, 2));
      top = AlignDown(top, 2);
    }
    if (left % 2 != 0) {
      QXDK_WARN("Velna resizer needs even ROI left, but ", left, ", so expand to ", AlignDown(left, 2));
      left = AlignDown(left, 2);
    }
    if (bottom % 2 != 0) {
      QXDK_WARN("Velna resizer needs even ROI bottom (exclusive), but ", bottom, ", so expand to ", bottom + 1);
      bottom += 1;
    }
    if (right % 2 != 0) {
      QXDK_WARN("Velna resizer needs even ROI right (exclusive), but ", right, ", so expand to ", right + 1);
      right += 1;
    }
  }
  const ResamplePair y_start{top * 256, left * 256};
  const ResamplePair y_high{bottom - 1, right - 1};
  const uint8_t* y_src = request.image;
  const uint8_t* uv_src = request.chroma;
  const int64_t stride = request.stride;
  // Mode 0 steps the pointers back by the region's corner, so that the copies below start at row
  // 0, column 0 of the planes. For t = 4, l = 6 and stride 100, Y goes back 406 bytes and chroma
  // 206: half the rows, but the same byte count across, as U and V alternate. A null image stays
  // null so that the copy loop can still detect it.
  if (request.mode == 0) {
    const int64_t t = std::max(top, 0);
    const int64_t l = std::max(left, 0);
    if (y_src != nullptr) y_src -= t * stride + l;
    if (uv_src != nullptr) uv_src -= (t >> 1) * stride + l;
  }
  // Planes from an earlier fill that have not been taken must not be overwritten, so this test
  // precedes the first store to them.
  if (resizer_buffer_free == 0) FailFunccall();

  const uint32_t rows = request.height;
  const uint32_t cols = request.width;
  // Rows are packed without the stride's gap, because ResampleBilinear requires a buffer of
  // exactly rows x cols bytes.
  std::vector<uint8_t> y(uint64_t{rows} * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    if (y_src == nullptr) QXDK_UNREACHABLE("p can't be 0 (nullptr)");
    std::copy(y_src + r * stride, y_src + r * stride + cols, y.begin() + uint64_t{r} * cols);
  }
  // Odd sizes round up: a 5 x 7 image has 3 x 4 chroma samples. With an odd width the last pair
  // reaches one byte beyond `cols`, so a chroma row must hold cols + 1 bytes.
  const uint32_t chroma_rows = (rows + 1) / 2;
  const uint32_t chroma_cols = (cols + 1) / 2;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
  if (colour) {
    u.resize(uint64_t{chroma_rows} * chroma_cols);
    v.resize(u.size());
    for (uint32_t r = 0; r < chroma_rows; ++r) {
      for (uint32_t k = 0; k < chroma_cols; ++k) {
        u[uint64_t{r} * chroma_cols + k] = uv_src[r * stride + 2 * k];
        v[uint64_t{r} * chroma_cols + k] = uv_src[r * stride + 2 * k + 1];
      }
    }
  }

  const int32_t unit = int32_t{1} << settings.step_bits;
  const bool notices = qxrtInternalGetLogLevel() > 3;
  if (notices) {
    NoticeShortPlane("Y", "rows", "bottom", "row", "y", y_start.h, dest_h, request.step_h, y_high.h, unit);
    NoticeShortPlane("Y", "columns", "right", "column", "y", y_start.w, dest_w, request.step_w, y_high.w, unit);
  }
  // The same steps serve Y and chroma, since source and output are both halved and their ratio
  // stays the same.
  const ResamplePair steps{static_cast<int32_t>(request.step_h), static_cast<int32_t>(request.step_w)};
  const ResamplePair bits{settings.step_bits, settings.step_bits};
  const T4<uint32_t> y_out(1, dest_h, dest_w, 1);
  // The region's low bound is the start in whole pixels, so sampling cannot reach outside [top,
  // bottom - 1] or [left, right - 1]. Y is padded with the low byte of `reserved`, whereas U and V
  // share `padding_value`.
  resizer_y =
      ResampleBilinear(y, T4<uint32_t>(1, rows, cols, 1), y_start,
                       {AlignDown(y_start.h, unit) / unit, AlignDown(y_start.w, unit) / unit}, y_high, steps, bits,
                       settings.weight_bits, settings.round_intermediate, settings.truncate, request.nearest_padding,
                       {static_cast<int32_t>(request.reserved & 0xFF)}, y_out, {T4<uint32_t>(0, 0, 0, 0), y_out});
  if (colour) {
    // Halves the region for chroma: rows 6 to 9 become rows 3 to 4, with the start at 6 x 128 =
    // 768. The even bounds from above make this exact.
    const ResamplePair c_start{top * 256 / 2, left * 256 / 2};
    const ResamplePair c_high{(bottom + (bottom & 1)) / 2 - 1, (right + (right & 1)) / 2 - 1};
    const T4<uint32_t> c_in(1, chroma_rows, chroma_cols, 1);
    // Rounds up in the same way as the size check in TakeResizedImage; the two must stay in step
    // or a colour take ends in an error.
    const T4<uint32_t> c_out(1, (dest_h + 1) / 2, (dest_w + 1) / 2, 1);
    if (notices) {
      NoticeShortPlane("U", "rows", "bottom", "row", "u", c_start.h, c_out.h, request.step_h, c_high.h, unit);
      NoticeShortPlane("U", "columns", "right", "column", "u", c_start.w, c_out.w, request.step_w, c_high.w, unit);
    }
    const ResamplePair c_low{AlignDown(c_start.h, unit) / unit, AlignDown(c_start.w, unit) / unit};
    const std::vector<int32_t> pad = {request.padding_value};
    resizer_u = ResampleBilinear(u, c_in, c_start, c_low, c_high, steps, bits, settings.weight_bits,
                                 settings.round_intermediate, settings.truncate, request.nearest_padding, pad, c_out,
                                 {T4<uint32_t>(0, 0, 0, 0), c_out});
    resizer_v = ResampleBilinear(v, c_in, c_start, c_low, c_high, steps, bits, settings.weight_bits,
                                 settings.round_intermediate, settings.truncate, request.nearest_padding, pad, c_out,
                                 {T4<uint32_t>(0, 0, 0, 0), c_out});
  }
  resizer_buffer_free = 0;
}

std::vector<uint8_t> TakeResizedImage(Simulator& simulator, uint32_t height, uint32_t width, bool colour) {
  // An empty plane is rejected separately, so a request for 0 pixels fails too.
  if (simulator.resizer_y.empty() || simulator.resizer_y.size() != uint64_t{height} * width) {
    AbortInstructionError();
  }
  if (!colour) {
    simulator.resizer_buffer_free = 1;
    // The clear makes the plane definitely empty, which a move alone does not promise, so taking
    // it again without a new fill fails the check above.
    std::vector<uint8_t> gray = std::move(simulator.resizer_y);
    simulator.resizer_y.clear();
    return gray;
  }
  const uint64_t cw = (uint64_t{width} + 1) / 2;
  const uint64_t chroma = cw * ((uint64_t{height} + 1) / 2);
  if (simulator.resizer_u.empty() || simulator.resizer_u.size() != chroma || simulator.resizer_v.empty() ||
      simulator.resizer_v.size() != chroma) {
    AbortInstructionError();
  }
  simulator.resizer_buffer_free = 1;
  std::vector<uint8_t> image(uint64_t{height} * width * 3);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      uint8_t* pixel = image.data() + (uint64_t{r} * width + c) * 3;
      pixel[0] = simulator.resizer_y[uint64_t{r} * width + c];
      // Each chroma sample is repeated over a 2 x 2 square of pixels: pixel (3, 5) reads chroma
      // row 1, column 2.
      pixel[1] = simulator.resizer_u[(r / 2) * cw + c / 2];
      pixel[2] = simulator.resizer_v[(r / 2) * cw + c / 2];
    }
  }
  return image;
}

}  // namespace qxdk
