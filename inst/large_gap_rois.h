// The two regions of the first generation's large global average pooling: the fetch of the
// feature into 8-pixel rows of 4 channel lanes, and the fully connected weight over that fetch.
#pragma once

#include "common/t4.h"

namespace qxdk {

class Tensor;

struct LargeGapRois {
  Roi fetch;   ///< (n, h, w rounded up to 8, 4)
  Roi weight;  ///< (8, 1, 1, 4 x h x (w rounded up to 8))
};

/// The regions for the pooling of `input`, both at coordinate 0; an input without real dims is an
/// internal error.
LargeGapRois MakeLargeGapRois(const Tensor& input);

}  // namespace qxdk
