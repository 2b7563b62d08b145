// The first generation's image resizer: the fixed-point bilinear resampler with region clamping
// and pad values, and the hand-over of the resizer's output planes to the image fetch.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Simulator;

/// A vertical and a horizontal value.
struct ResamplePair {
  int32_t h = 0;
  int32_t w = 0;
};

/// The part of the output that ResampleBilinear computes: a start and an extent (n, h, w, c).
struct ResampleWindow {
  T4<uint32_t> start;
  T4<uint32_t> extent;
};

/// Resamples the byte tensor `input` of `input_extent` (NHWC) into a tensor of `output_extent`:
/// output pixel (j, i) reads the source at start + j x step (rows) and start + i x step (columns),
/// fixed point with `fraction_bits`, blending the four neighbours with `weight_bits` weights. Rows
/// and columns are clamped to [low, high] (the region) and then to the image; a neighbour whose
/// region-clamped place differs from its image-clamped one takes the pad value of its channel,
/// unless `nearest_padding` repeats the edge. With `round_intermediate` the horizontal blend is
/// shifted back to pixel precision before the vertical one; `truncate` shifts without adding one
/// half. Bytes outside `window` are 0. A pad list of neither one value nor one per output channel
/// ("Invalid pad_values size") and an input of the wrong size are internal errors.
std::vector<uint8_t> ResampleBilinear(const std::vector<uint8_t>& input, const T4<uint32_t>& input_extent,
                                      ResamplePair start, ResamplePair low, ResamplePair high, ResamplePair step,
                                      ResamplePair fraction_bits, int32_t weight_bits, bool round_intermediate,
                                      bool truncate, bool nearest_padding, const std::vector<int32_t>& pad_values,
                                      const T4<uint32_t>& output_extent, const ResampleWindow& window);

/// The resizer's output of `height` x `width` pixels, Y, U, V per pixel for a colour image (the
/// planes keep their contents) or the Y plane alone (taken over, leaving the plane empty); the
/// buffer is free again. Planes of other sizes end the run with "Instruction error detected".
std::vector<uint8_t> TakeResizedImage(Simulator& simulator, uint32_t height, uint32_t width, bool colour);

}  // namespace qxdk
