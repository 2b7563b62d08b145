// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value all ones, final
// complement) over memory buffers and whole files.
#pragma once

#include <cstdint>

namespace qxdk {

/// What qxrtInternalCrc32ForFile returns after reporting a failure. A file whose real checksum
/// has this value gives the same result.
inline constexpr uint32_t kCrc32FileFailure = 0xFFFFFFFFu;

/// The checksum of `size` bytes at `data`; 0 for an empty buffer. A null `data` is allowed only
/// with `size` 0 (anything else is an assertion failure).
uint32_t Crc32(const void* data, uint64_t size);

/// The checksum of the whole file at `path`, read in 512-byte chunks. A file that cannot be opened,
/// measured or read is reported on the runtime's error stream and gives kCrc32FileFailure;
/// no stream is left open either way.
uint32_t qxrtInternalCrc32ForFile(const char* path);

}  // namespace qxdk
