// The packet coder of the compressed lane stream. A packet holds, least significant bit first:
// the mask flag (only when the threshold lies in 1..P), the sign flag, the value width minus one
// (3 bits), the element mask (P bits, with the mask flag) and the stored values.
#include "hwmodel/v31_compressed_lane.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

namespace {

// Reads fields of up to 32 bits from a bounded little-endian bit stream.
class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t available) : bytes_(bytes), available_bits_(uint64_t{available} * 8) {}

  // False when the field would need a bit beyond the stream.
  bool Read(uint32_t width, uint32_t* value) {
    // The bound is checked before anything changes, so a failed read leaves both the position and
    // *value as they were.
    if (position_ + width > available_bits_) return false;
    uint32_t result = 0;
    for (uint32_t i = 0; i < width; ++i) {
      const uint64_t bit = position_ + i;
      // Bit i of the field comes from the i-th next stream bit, so a field may straddle byte
      // boundaries without special handling.
      result |= static_cast<uint32_t>((bytes_[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    position_ += width;
    *value = result;
    return true;
  }

  // Rounds a partly read byte up: 9 bits consumed give 2 bytes.
  uint32_t ConsumedBytes() const { return static_cast<uint32_t>((position_ + 7) / 8); }

 private:
  const uint8_t* bytes_;
  uint64_t available_bits_;
  uint64_t position_ = 0;
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* bytes) : bytes_(bytes) {}

  void Write(uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width; ++i) {
      // A byte is appended when its first bit is written. Position 0 always appends, so the target
      // vector should be empty when the writer starts.
      if (position_ % 8 == 0) bytes_->push_back(0);
      if (((value >> i) & 1u) != 0) bytes_->back() |= static_cast<uint8_t>(1u << (position_ % 8));
      ++position_;
    }
  }

 private:
  std::vector<uint8_t>* bytes_;
  uint64_t position_ = 0;
};

// Gives 0 for 0 and 3 for 5 (binary 101).
uint32_t BitLength(uint32_t value) {
  uint32_t length = 0;
  while (value != 0) {
    ++length;
    value >>= 1;
  }
  return length;
}

// Outside 1..P the choice is fixed and needs no flag: threshold 0 masks every packet, and a
// threshold above P masks none.
bool HasMaskFlag(uint32_t packet_size, uint32_t mask_threshold) {
  return mask_threshold >= 1 && mask_threshold <= packet_size;
}

}  // namespace

std::array<uint8_t, 16> CompressedLaneHeader(uint32_t payload_bytes) {
  std::array<uint8_t, 16> header{};
  const uint32_t units = payload_bytes / 16;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(units >> (8 * i));
  return header;
}

// Works in 64 bits because a 32-bit unit count times 16 can exceed 32 bits.
uint64_t CompressedLanePayloadBytes(const uint8_t* header) {
  uint64_t units = 0;
  for (int i = 0; i < 4; ++i) units |= uint64_t{header[i]} << (8 * i);
  return units * 16;
}

std::optional<uint32_t> DecodeCompressedLane(const uint8_t* payload, size_t available, uint32_t lane_bytes,
                                             uint32_t packet_size, uint32_t mask_threshold, uint8_t fill,
                                             uint8_t* out) {
  QXDK_CHECK(packet_size != 0, "compressed packet size must not be 0");
  BitReader reader(payload, available);
  const bool mask_flag_present = HasMaskFlag(packet_size, mask_threshold);
  std::vector<uint8_t> mask(packet_size, 0);
  for (uint32_t produced = 0; produced < lane_bytes; produced += packet_size) {
    // This default holds when the stream carries no mask flag; otherwise the flag read next
    // replaces it.
    uint32_t use_mask = mask_threshold == 0 ? 1 : 0;
    if (mask_flag_present && !reader.Read(1, &use_mask)) return std::nullopt;
    uint32_t use_sign = 0;
    uint32_t width_minus_one = 0;
    if (!reader.Read(1, &use_sign) || !reader.Read(3, &width_minus_one)) return std::nullopt;
    const uint32_t width = width_minus_one + 1;
    for (uint32_t i = 0; i < packet_size; ++i) {
      // Without a mask each element counts as stored.
      uint32_t bit = 1;
      if (use_mask != 0 && !reader.Read(1, &bit)) return std::nullopt;
      mask[i] = static_cast<uint8_t>(bit);
    }
    for (uint32_t i = 0; i < packet_size; ++i) {
      uint8_t byte = fill;
      if (mask[i] != 0) {
        uint32_t value = 0;
        if (!reader.Read(width, &value)) return std::nullopt;
        // Sign extension from the stored width: width 3 and value 5 (101) become 0xFD, which is
        // -3. At width 8 the byte is already complete.
        if (use_sign != 0 && width < 8 && ((value >> (width - 1)) & 1u) != 0) value |= 0xFFu << width;
        byte = static_cast<uint8_t>(value);
      }
      // The last packet may reach past the lane. Its surplus elements are still read, so the
      // consumed byte count covers the whole packet, but they are not written.
      if (produced + i < lane_bytes) out[produced + i] = byte;
    }
  }
  return reader.ConsumedBytes();
}

uint32_t EncodeCompressedLane(const uint8_t* lane, uint32_t lane_bytes, uint32_t packet_size, uint32_t mask_threshold,
                              uint8_t fill, std::vector<uint8_t>* payload) {
  if (packet_size == 0 || lane_bytes % packet_size != 0) {
    QXDK_INTERNAL_ERROR("complete size must be a multiple of packet size, but ", lane_bytes, " and ", packet_size);
  }
  if (packet_size > 32) QXDK_INTERNAL_ERROR();
  payload->clear();
  BitWriter writer(payload);
  const bool mask_flag_present = HasMaskFlag(packet_size, mask_threshold);
  for (uint32_t start = 0; start < lane_bytes; start += packet_size) {
    const uint8_t* packet = lane + start;
    uint32_t fill_count = 0;
    uint64_t mask = 0;
    uint32_t positive_or = 0;
    // The AND over the negative bytes keeps a 1 only where all of them have one, so its highest 0
    // below bit 7 shows how many value bits they need.
    uint32_t negative_and = 0xFF;
    bool negative = false;
    for (uint32_t i = 0; i < packet_size; ++i) {
      const uint8_t byte = packet[i];
      if (byte == fill) {
        ++fill_count;
      } else {
        mask |= uint64_t{1} << i;
      }
      if (byte < 0x80) {
        positive_or |= byte;
      } else {
        negative_and &= byte;
        negative = true;
      }
    }
    // fill_count lies in 0..P, so this is always true for threshold 0 and never for one above P,
    // which matches what the decoder assumes when no flag is written.
    const bool use_mask = fill_count >= mask_threshold;
    // Negative packets need one extra bit for the sign. Bytes 5 and 0xFD need 3 and 2 value bits,
    // so the width is 4; the most is 1 + 7 = 8. An all-zero packet still takes 1 bit, since the
    // field stores width minus one. Fill bytes count here even when the mask drops them.
    const uint32_t width = negative ? 1 + std::max(BitLength(positive_or), BitLength(~negative_and & 0x7Fu))
                                    : std::max(1u, BitLength(positive_or));
    if (mask_flag_present) writer.Write(1, use_mask ? 1 : 0);
    writer.Write(1, negative ? 1 : 0);
    writer.Write(3, width - 1);
    if (use_mask) writer.Write(packet_size, mask);
    for (uint32_t i = 0; i < packet_size; ++i) {
      if (use_mask && ((mask >> i) & 1u) == 0) continue;
      writer.Write(width, packet[i] & ((1u << width) - 1));
    }
  }
  // The header counts the payload in units of 16 bytes, so the length must be a multiple of 16: 17
  // bytes grow to 32.
  payload->resize((payload->size() + 15) / 16 * 16, 0);
  return static_cast<uint32_t>(payload->size());
}

}  // namespace qxdk
