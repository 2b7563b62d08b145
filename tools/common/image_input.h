// The model runners' reader of gray and NV12 image files into device memory.
#pragma once

#include <cstdint>

extern "C" {

/// Reads `frames` frames of the gray or NV12 (`want_uv`) image at `path` of `height` x `width`
/// (rows of `stride` bytes in the file when `stride_given`, else of `width`) into device memory
/// with rows at the stride's pitch; writes the Y plane's and, for NV12, the UV plane's device
/// addresses. A longer file is accepted with `longer_allowed`. Statuses: 0; 44 bad sizes or a file
/// of the wrong size, 1 a file that cannot be opened, 7 no device memory.
int32_t qxrtToolReadGrayOrNV12ToTnx(const char* path, uint32_t frames, uint32_t height, uint32_t width, uint32_t stride,
                                    uint8_t stride_given, uint8_t longer_allowed, uint8_t want_uv, uint64_t* y_address,
                                    uint64_t* uv_address);

}  // extern "C"
