// Packet compression of sparse 8-bit data: the stream against a reader written from the format,
// the worked example and the packet widths.
#include "common/weight_packet_compression.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <vector>

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Reads the stream back: fields least significant bit first, packets without gaps.
class BitReader {
 public:
  // Keeps a reference, not a copy, so the byte vector must outlive the reader.
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint32_t Read(uint32_t width) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i, ++position_) {
      // Bit position 10, for example, is bit 2 of byte 1. at() throws past the end, so a stream
      // that is too short fails the test instead of yielding stray bits.
      value |= static_cast<uint32_t>((bytes_.at(position_ / 8) >> (position_ % 8)) & 1) << i;
    }
    return value;
  }
  size_t position() const { return position_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
};

std::vector<int8_t> Decompress(const std::vector<uint8_t>& stream, uint32_t size, uint32_t packet_size,
                               uint32_t zero_threshold, size_t* bits_used) {
  BitReader reader(stream);
  // Without a flag the threshold alone decides for all packets: 0 means a mask each time, and a
  // value above the packet size means none, as no packet can hold that many zeros.
  const bool has_flag = zero_threshold >= 1 && zero_threshold <= packet_size;
  std::vector<int8_t> data;
  for (uint32_t p = 0; p < size / packet_size; ++p) {
    const bool use_mask = has_flag ? reader.Read(1) == 1 : zero_threshold == 0;
    const bool use_sign = reader.Read(1) == 1;
    const uint32_t bit_num = reader.Read(3) + 1;
    // Without a mask, all ones makes the loop below read a value for each position, zeros
    // included.
    const uint32_t mask = use_mask ? reader.Read(packet_size) : 0xFFFFFFFFu;
    for (uint32_t k = 0; k < packet_size; ++k) {
      if (((mask >> k) & 1) == 0) {
        data.push_back(0);
        continue;
      }
      uint32_t v = reader.Read(bit_num);
      // Sign extension from the top bit of the field: at width 1 a stored 1 becomes 0xFFFFFFFF,
      // which is -1. At width 8 the cast to int8_t already restores the sign.
      if (use_sign && bit_num < 8 && ((v >> (bit_num - 1)) & 1)) v |= ~((1u << bit_num) - 1);
      data.push_back(static_cast<int8_t>(v));
    }
  }
  *bits_used = reader.position();
  return data;
}

std::vector<uint8_t> Compress(const std::vector<int8_t>& data, uint32_t packet_size, uint32_t zero_threshold) {
  // The room covers the costliest packets used here: a one-byte packet takes at most 1 + 1 + 3 + 1
  // + 8 = 14 bits, under two bytes. The 0xAA fill makes writes past the stream visible.
  std::vector<uint8_t> out(data.size() * 2 + 8, 0xAA);
  const uint32_t n =
      CompressWeightPackets(data.data(), static_cast<uint32_t>(data.size()), packet_size, zero_threshold, out.data());
  // Nothing is written past the returned count.
  for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << "byte " << i << " past the stream";
  out.resize(n);
  return out;
}

TEST(WeightPacketCompressionTest, WorkedExample) {
  // Two zeros reach the threshold, so flag 1; sign 1; 3 needs two bits plus a sign bit, so width 3
  // and code 2; map 1010; then 3 and -1 in three bits each. These 15 bits, filled from the low
  // end, give 0x4B and 0x77 with one padding bit.
  EXPECT_EQ(Compress({0, 3, 0, -1}, 4, 2), (std::vector<uint8_t>{0x4B, 0x77}));
}

TEST(WeightPacketCompressionTest, RoundTripOverRandomData) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    uint32_t packet_size;
    uint32_t zero_threshold;
    int zero_percent;
    int magnitude;
  };
  const Case kCases[] = {
      {"flag and mask by count", 16, 3, 50, 127},
      {"mask always", 16, 0, 30, 20},
      {"never a mask", 16, 17, 60, 5},
      {"no flag, threshold past the packet", 16, 0xFFFFFFFF, 10, 127},
      {"32-byte packets", 32, 8, 70, 3},
      {"one-byte packets", 1, 1, 50, 64},
      {"small non-negative values", 8, 2, 40, -7},
  };
  for (const Case& c : kCases) {
    std::vector<int8_t> data(c.packet_size * 40);
    for (auto& v : data) {
      // Skipped elements keep the zero the vector was created with. The draw below can also give
      // 0, so the real share of zeros is somewhat above zero_percent.
      if (static_cast<int>(rng() % 100) < c.zero_percent) continue;
      // A negative magnitude selects data without negatives: -7 draws from 0 to 7, while 20 draws
      // from -20 to 20.
      const int m = c.magnitude < 0 ? -c.magnitude : c.magnitude;
      v = static_cast<int8_t>(c.magnitude < 0 ? static_cast<int>(rng() % (m + 1))
                                              : static_cast<int>(rng() % (2 * m + 1)) - m);
    }
    const std::vector<uint8_t> stream = Compress(data, c.packet_size, c.zero_threshold);
    size_t bits = 0;
    EXPECT_EQ(Decompress(stream, static_cast<uint32_t>(data.size()), c.packet_size, c.zero_threshold, &bits), data)
        << c.name;
    // The reader must have consumed the whole stream except the padding of its last byte.
    EXPECT_EQ(stream.size(), (bits + 7) / 8) << c.name;
  }
}

TEST(WeightPacketCompressionTest, PacketSizes) {
  struct Case {
    const char* name;
    std::vector<int8_t> packet;
    uint32_t zero_threshold;
    size_t bits;      // the packet's bits before the padding
    uint32_t header;  // its first bits: flag (when present), sign, width code
    uint32_t header_bits;
  };
  const std::vector<int8_t> zeros(16, 0);
  std::vector<int8_t> minus_one(16, 0);
  // -1 is all ones in two's complement, so a single bit holds it once the sign flag is set; 14
  // zeros are left to the mask.
  minus_one[3] = minus_one[9] = -1;
  std::vector<int8_t> extremes(16, 1);
  extremes[0] = 127;
  extremes[1] = -128;
  std::vector<int8_t> sixty_four(16, 1);
  sixty_four[5] = 64;
  // One negative value turns the whole packet to two's complement, so 64 needs a sign bit on top
  // of its seven bits.
  std::vector<int8_t> sixty_four_signed = sixty_four;
  sixty_four_signed[6] = -1;
  std::vector<int8_t> three_zeros(16, 1);
  three_zeros[0] = three_zeros[1] = three_zeros[2] = 0;
  // Headers are written as the reader returns them, with the first field in the lowest bit. In
  // 0b1100 the sign is 0 and the width code 6, meaning 7 bits; with a flag, the flag is bit 0 and
  // the sign bit 1.
  const Case kCases[] = {
      {"zeros with the flag", zeros, 3, 21, 0b00001, 5},
      {"zeros, mask always", zeros, 0, 20, 0b0000, 4},
      {"zeros, never a mask", zeros, 17, 20, 0b0000, 4},
      {"-1 and zeros: one bit each", minus_one, 3, 5 + 16 + 2, 0b00011, 5},
      {"127 and -128 need 8 bits", extremes, 17, 4 + 16 * 8, 0b1110 | 1, 4},
      {"64 unsigned needs 7 bits", sixty_four, 17, 4 + 16 * 7, 0b1100, 4},
      {"64 with a negative needs 8", sixty_four_signed, 17, 4 + 16 * 8, 0b1111, 4},
      {"zero count equal to the threshold uses the mask", three_zeros, 3, 5 + 16 + 13, 0b00001, 5},
  };
  for (const Case& c : kCases) {
    const std::vector<uint8_t> stream = Compress(c.packet, 16, c.zero_threshold);
    EXPECT_EQ(stream.size(), (c.bits + 7) / 8) << c.name;
    // This reader looks at the header only; Decompress opens its own and starts again from bit 0.
    BitReader reader(stream);
    EXPECT_EQ(reader.Read(c.header_bits), c.header) << c.name;
    size_t bits = 0;
    EXPECT_EQ(Decompress(stream, 16, 16, c.zero_threshold, &bits), c.packet) << c.name;
    EXPECT_EQ(bits, c.bits) << c.name;
  }
}

TEST(WeightPacketCompressionTest, SecondPacketStartsRightAfterTheFirst) {
  // Packet 1: flag 1, sign 0, code 0, mask 0001, value 1 = 10 bits; packet 2 follows at bit 10.
  const std::vector<uint8_t> stream = Compress({1, 0, 0, 0, 0, 0, 0, 2}, 4, 2);
  BitReader reader(stream);
  // The literal reads from right to left in stream order: flag, sign, width code, mask, value.
  EXPECT_EQ(reader.Read(10), 0b1'0001'000'0'1u);
  EXPECT_EQ(reader.Read(1), 1u);       // flag of packet 2
  EXPECT_EQ(reader.Read(1), 0u);       // sign
  EXPECT_EQ(reader.Read(3), 1u);       // width 2
  EXPECT_EQ(reader.Read(4), 0b1000u);  // mask
  EXPECT_EQ(reader.Read(2), 2u);
  // Packet 2 takes 1 + 1 + 3 + 4 + 2 = 11 bits, so both end at bit 21 and three bytes hold them.
  EXPECT_EQ(stream.size(), 3u);
}

TEST(WeightPacketCompressionTest, EmptyInputWritesNothing) {
  uint8_t out = 0xAA;
  // With size 0 no packet is visited, so the null data pointer is not read, and with no bits
  // pending no padding byte is written.
  EXPECT_EQ(CompressWeightPackets(nullptr, 0, 16, 3, &out), 0u);
  EXPECT_EQ(out, 0xAA);
}

TEST(WeightPacketCompressionDeathTest, Failures) {
  std::vector<int8_t> data(64);
  std::vector<uint8_t> out(256);
  EXPECT_EXIT(CompressWeightPackets(data.data(), 20, 16, 3, out.data()), KilledBySignal(SIGABRT),
              "complete size must be a multiple of packet size, but 20 and 16");
  // 64 is a multiple of 64, so this call passes the first check and reaches the packet size limit
  // of 32.
  EXPECT_EXIT(CompressWeightPackets(data.data(), 64, 64, 3, out.data()), KilledBySignal(SIGABRT), "internal error");
}

}  // namespace
}  // namespace qxdk
