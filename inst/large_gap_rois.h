// The two regions of the first generation's large global average pooling: the fetch of the
// feature into 8-pixel rows of 4 channel lanes, and the fully connected weight over that fetch.
#pragma once

#include "common/t4.h"

namespace qxdk {

class Tensor;

struct LargeGapRois {
  Roi fetch;   ///< (n, h, fetch width, 4)
  Roi weight;  ///< (8, 1, 1, 4 x h x fetch width)
};

/// The width of the fetch of an input `h` rows high and `w` columns wide: `w` rounded up to whole
/// 8-pixel groups, and to 16 pixels for a single row, so that the fully connected convolution over
/// the fetch reads at least the 64 channel lanes its unit takes at once (the pixels that only round
/// the width up weigh 0).
uint32_t LargeGapFetchWidth(uint32_t h, uint32_t w);

/// The regions for the pooling of `input`, both at coordinate 0; an input without real dims is an
/// internal error.
LargeGapRois MakeLargeGapRois(const Tensor& input);

}  // namespace qxdk
