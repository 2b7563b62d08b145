// The compressed lane stream of second-generation loads and stores: a DDR chunk split into four
// lanes, each kept as a 16-byte header and a bit stream of fixed-size packets that drop the fill
// byte and narrow the other bytes to the fewest bits that hold them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qxdk {

/// The bytes of a lane's header.
inline constexpr uint32_t kCompressedLaneHeaderBytes = 16;

/// The 16 bytes in front of a lane: `payload_bytes` / 16 as a little-endian 32-bit value, then
/// twelve zero bytes.
std::array<uint8_t, 16> CompressedLaneHeader(uint32_t payload_bytes);

/// The payload bytes that the lane header at `header` (16 readable bytes) gives.
uint64_t CompressedLanePayloadBytes(const uint8_t* header);

/// Decodes the packets at `payload` (of which `available` bytes may be read) into `lane_bytes`
/// bytes at `out`: packets of `packet_size` bytes with mask threshold `mask_threshold`, elements
/// that are not stored taking `fill`. Returns the payload bytes the packets occupy (a partly used
/// last byte counts), or nothing when the stream needs a byte beyond `available`; no byte past
/// `available` is read and nothing past `lane_bytes` is written. A packet size of 0 is an
/// internal error.
std::optional<uint32_t> DecodeCompressedLane(const uint8_t* payload, size_t available, uint32_t lane_bytes,
                                             uint32_t packet_size, uint32_t mask_threshold, uint8_t fill, uint8_t* out);

/// Encodes the `lane_bytes` bytes at `lane` into `payload` (replacing its contents) and returns
/// the payload length, padded with zero bytes to a multiple of 16. A lane length that is not a
/// multiple of the packet size, and a packet size above 32, are internal errors.
uint32_t EncodeCompressedLane(const uint8_t* lane, uint32_t lane_bytes, uint32_t packet_size, uint32_t mask_threshold,
                              uint8_t fill, std::vector<uint8_t>* payload);

}  // namespace qxdk
