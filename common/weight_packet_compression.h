// The packet compression of sparse 8-bit data that the second-generation accelerator decompresses
// while it loads: per packet a small header, an optional map of the non-zero bytes and the values
// at the narrowest bit width that holds all of them, in one bit stream written least significant
// bit first. Shared by the march's compressed images, the compiler's compression estimate and
// the hardware model.
#pragma once

#include <cstdint>

namespace qxdk {

/// Compresses `size` bytes of `data` in packets of `packet_size` bytes (at most 32; `size` must be
/// a multiple of it) into `out`; returns the bytes written, the padding of the last byte
/// included. A packet whose zero count reaches `zero_threshold` carries the non-zero map; the
/// per-packet map flag is written only when 1 <= `zero_threshold` <= `packet_size` (so a reader
/// must be given both values). `out` must hold the result; nothing is written past it.
uint32_t CompressWeightPackets(const int8_t* data, uint32_t size, uint32_t packet_size, uint32_t zero_threshold,
                               uint8_t* out);

}  // namespace qxdk
