// The host library's direct entries to the simulator: one device function-call descriptor run on
// the simulator of a march, and the first generation's resizer applied to a YUV 4:2:0 image.
#pragma once

#include <cstdint>

extern "C" {

/// Runs the 64-byte descriptor at `descriptor` on the cached simulator of `core` (0 or 1) for
/// `march`. "???" gives 51 and does nothing else. A first-generation descriptor is printed and its
/// interrupt number written to `out` first. The simulator addresses host memory by its low 32
/// bits, so a descriptor at or above 4 GiB, or another core index, gives 58 before anything is
/// printed or simulated; a failed simulation gives 58; otherwise 0.
int32_t qxrtSimTnxExt(uint32_t* out, const void* descriptor, uint32_t core, uint32_t march);
/// qxrtSimTnxExt on core 0.
int32_t qxrtSimTnx(uint32_t* out, const void* descriptor, uint32_t march);
/// Resizes the region (left, top, width, height) of an NV12 image (`uv` may be null with `y_only`
/// 1) to `dst_width` x `dst_height` with the first generation's resizer into `output`: the Y
/// plane, followed by the interleaved chroma unless `y_only`. 38 for parameters the resizer
/// refuses, 11 for a march without it, 0 on success.
int32_t qxrtSimResizeYUV420(uint8_t* output, const uint8_t* y, const uint8_t* uv, uint32_t height, uint32_t width,
                            uint32_t stride, uint32_t left, uint32_t top, uint32_t region_width, uint32_t region_height,
                            uint32_t dst_width, uint32_t dst_height, uint32_t march, uint8_t y_only,
                            uint8_t nearest_padding);
}

namespace qxdk {

/// Writes the fields of a first-generation descriptor to standard output, 22 lines, each starting
/// with "[TNX SIM DEBUG] ".
void PrintFunccallDescriptor(const uint8_t* descriptor);

}  // namespace qxdk
