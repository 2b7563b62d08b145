// The four signed 32-bit integers (n, h, w, c) that the runtime's data functions take by value:
// tensor dimensions, coordinates and region sizes.
#pragma once

#include <cstdint>

extern "C" {

/// Dimensions, a coordinate or a region size, in the order n, h, w, c.
struct qxrt_nhwc_t {
  int32_t n;
  int32_t h;
  int32_t w;
  int32_t c;
};

}  // extern "C"
