// The model runners' and qxdk-sim's reader of gray and NV12 image files into device memory.
#pragma once

#include <cstdint>

extern "C" {

/// Reads `frames` (N) gray or NV12 (`want_uv`) images of `height` x `width` from the file at
/// `path` into device memory with rows at the pitch of `stride`. File rows are `stride` bytes
/// long when `stride_given`, else `width` (and are then laid out again at the stride's pitch).
/// The file must hold N x (H x R + even(R) x ceil(H/2)) bytes for NV12 and N x H x R for gray, or
/// with `longer_allowed` more than the NV12 amount. Image b's Y plane starts at b x H x stride,
/// its UV plane at b x ceil(H/2) x even(stride). Writes the Y address and, for NV12, the UV address
/// (`uv_address` may be null for gray). Statuses: 0; 44 bad sizes or a file of the wrong size, 1 a
/// file that cannot be opened or read, 7 no device memory; each failure is reported on the runtime
/// error stream.
int32_t qxrtToolReadGrayOrNV12ToTnx(const char* path, uint32_t frames, uint32_t height, uint32_t width, uint32_t stride,
                                    uint8_t stride_given, uint8_t longer_allowed, uint8_t want_uv, uint64_t* y_address,
                                    uint64_t* uv_address);

}  // extern "C"
