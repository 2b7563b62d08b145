// Packet compression of sparse 8-bit data.
#include "common/weight_packet_compression.h"

#include "common/report.h"

namespace qxdk {
namespace {

// Appends fields least significant bit first; whole bytes leave as soon as they are complete.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}

  void Append(uint64_t value, uint32_t width) {
    // Masking keeps the high bits of a negative byte out of the next field. At most 7 bits are
    // pending on entry, so a field of up to 32 bits fits the 64-bit buffer.
    buffer_ |= (value & ((uint64_t{1} << width) - 1)) << pending_;
    pending_ += width;
    while (pending_ >= 8) {
      out_[written_++] = static_cast<uint8_t>(buffer_);
      buffer_ >>= 8;
      pending_ -= 8;
    }
  }
  uint32_t Finish() {
    // Zero bits fill up the last byte, and Append then writes it out; a stream ending on a byte
    // boundary gets no extra byte.
    if (pending_ != 0) Append(0, 8 - pending_);
    return written_;
  }

 private:
  uint8_t* out_;
  uint64_t buffer_ = 0;
  uint32_t pending_ = 0;
  uint32_t written_ = 0;
};

// The width every value field of a packet needs: two's complement when a value is negative.
uint32_t PacketBitWidth(const int8_t* packet, uint32_t packet_size) {
  uint8_t or_of_non_negative = 0;
  uint8_t and_of_negative = 0xFF;
  bool has_negative = false;
  for (uint32_t k = 0; k < packet_size; ++k) {
    const auto byte = static_cast<uint8_t>(packet[k]);
    if (packet[k] < 0) {
      has_negative = true;
      and_of_negative &= byte;
    } else {
      or_of_non_negative |= byte;
    }
  }
  // A packet of zeros keeps width 1, as the width code has no value for zero bits.
  uint32_t need = 1;
  for (int p = 7; p >= 0; --p) {
    if ((or_of_non_negative >> p) & 1) {
      // The highest set bit p needs p + 1 bits, and one more for the sign when the packet has a
      // negative: 3 takes 2 bits alone but 3 beside -1.
      need = static_cast<uint32_t>(p) + (has_negative ? 2 : 1);
      break;
    }
  }
  if (has_negative) {
    // The first clear bit from bit 6 down bounds the most negative value.
    uint32_t negative_need = 1;
    for (int z = 6; z >= 0; --z) {
      if (((and_of_negative >> z) & 1) == 0) {
        // A bit clear in the AND is clear in at least one negative value. For -3 (0xFD) bit 1 is
        // the first clear one, giving 3 bits; -1 has none and stays at 1.
        negative_need = static_cast<uint32_t>(z) + 2;
        break;
      }
    }
    if (negative_need > need) need = negative_need;
  }
  return need;
}

}  // namespace

uint32_t CompressWeightPackets(const int8_t* data, uint32_t size, uint32_t packet_size, uint32_t zero_threshold,
                               uint8_t* out) {
  if (size % packet_size != 0) {
    QXDK_INTERNAL_ERROR("complete size must be a multiple of packet size, but ", size, " and ", packet_size);
  }
  // The non-zero map is a 32-bit word with one bit per byte of the packet.
  if (packet_size > 32) QXDK_INTERNAL_ERROR();
  // The flag is needed only where packets can differ: threshold 0 is reached by each packet, and
  // one above the packet size by none.
  const bool has_mask_flag = zero_threshold != 0 && packet_size >= zero_threshold;
  BitWriter writer(out);
  for (uint32_t start = 0; start < size; start += packet_size) {
    const int8_t* packet = data + start;
    uint32_t zeros = 0;
    uint32_t non_zero_map = 0;
    bool has_negative = false;
    for (uint32_t k = 0; k < packet_size; ++k) {
      if (packet[k] == 0) {
        ++zeros;
      } else {
        non_zero_map |= 1u << k;
      }
      has_negative = has_negative || packet[k] < 0;
    }
    const bool use_mask = zeros >= zero_threshold;
    const uint32_t bit_num = PacketBitWidth(packet, packet_size);
    if (has_mask_flag) writer.Append(use_mask ? 1 : 0, 1);
    writer.Append(has_negative ? 1 : 0, 1);
    // Widths 1 to 8 are stored less one, so they fit three bits.
    writer.Append(bit_num - 1, 3);
    if (use_mask) writer.Append(non_zero_map, packet_size);
    for (uint32_t k = 0; k < packet_size; ++k) {
      // The map already marks this position as zero, so its value is left out.
      if (use_mask && packet[k] == 0) continue;
      writer.Append(static_cast<uint8_t>(packet[k]), bit_num);
    }
  }
  return writer.Finish();
}

}  // namespace qxdk
