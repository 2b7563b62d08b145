// The compressed lane coder: the packet bits of the worked lane, the packet widths of the mask,
// sign and fill cases, the threshold bounds, a seeded random round trip and the bounded decoder.
#include "hwmodel/v31_compressed_lane.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qxdk {
namespace {

constexpr uint32_t kPacket = 16;
constexpr uint32_t kThreshold = 3;

std::vector<uint8_t> Encode(const std::vector<uint8_t>& lane, uint8_t fill, uint32_t threshold = kThreshold) {
  std::vector<uint8_t> payload;
  const uint32_t length =
      EncodeCompressedLane(lane.data(), static_cast<uint32_t>(lane.size()), kPacket, threshold, fill, &payload);
  EXPECT_EQ(length, payload.size());
  EXPECT_EQ(length % 16, 0u);
  return payload;
}

// The payload bytes one packet of `lane` occupies when decoded.
uint32_t ConsumedBytes(const std::vector<uint8_t>& lane, uint8_t fill, uint32_t threshold = kThreshold) {
  const std::vector<uint8_t> payload = Encode(lane, fill, threshold);
  std::vector<uint8_t> decoded(lane.size(), 0xAA);
  const auto consumed = DecodeCompressedLane(payload.data(), payload.size(), static_cast<uint32_t>(lane.size()),
                                             kPacket, threshold, fill, decoded.data());
  EXPECT_TRUE(consumed.has_value());
  EXPECT_EQ(decoded, lane);
  return consumed.value_or(0);
}

TEST(CompressedLaneTest, WorkedLaneGivesItsFourBytes) {
  std::vector<uint8_t> lane(16, 0);
  lane[0] = 1;
  lane[4] = 2;
  const std::vector<uint8_t> payload = Encode(lane, 0);
  ASSERT_EQ(payload.size(), 16u);
  const std::vector<uint8_t> want = {0x25, 0x02, 0x20, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 4), want);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.end()), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(ConsumedBytes(lane, 0), 4u);  // 25 bits
}

TEST(CompressedLaneTest, PacketWidthsFollowMaskSignAndFill) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lane;
    uint8_t fill;
    uint32_t threshold;
    uint32_t bits;  // of the one packet
  };
  std::vector<uint8_t> signs(16, 0x00);
  for (size_t i = 0; i < signs.size(); i += 2) signs[i] = 0xFF;
  std::vector<uint8_t> with_0x80(16, 0);
  with_0x80[5] = 0x80;
  std::vector<uint8_t> one_value(16, 0);
  one_value[2] = 1;
  const Case cases[] = {
      // mask flag, sign, width, 16 mask bits, no values
      {"all equal to the fill byte", std::vector<uint8_t>(16, 0), 0, kThreshold, 21},
      // mask flag, sign, width, sixteen 1-bit values
      {"sixteen zeros with fill 0x7f", std::vector<uint8_t>(16, 0), 0x7F, kThreshold, 21},
      // no fill byte: unmasked, sixteen 1-bit values
      {"only 0xff and 0x00", signs, 0x11, kThreshold, 1 + 1 + 3 + 16},
      // 15 fill bytes: masked, one 8-bit value
      {"0x80 is stored whole", with_0x80, 0, kThreshold, 1 + 1 + 3 + 16 + 8},
      // no mask flag; every packet masked
      {"threshold 0", one_value, 0, 0, 1 + 3 + 16 + 1},
      // no mask flag; no packet masked
      {"threshold above the packet", one_value, 0, 17, 1 + 3 + 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsumedBytes(c.lane, c.fill, c.threshold), (c.bits + 7) / 8) << c.name;
  }
  // The sign and width fields of the sign case: bit 1 set, width field 0.
  const std::vector<uint8_t> payload = Encode(signs, 0x11);
  EXPECT_EQ(payload[0] & 0x1F, 0x02) << "use_mask 0, use_sign 1, bit_num 1";
  EXPECT_EQ(payload[0] >> 5, 0x05) << "the stored bits 1, 0, 1 of 0xff, 0x00, 0xff";
  // 0x80: width field 7, no sign filling on the way back.
  EXPECT_EQ((Encode(with_0x80, 0)[0] >> 2) & 7, 7);
}

TEST(CompressedLaneTest, SeededRandomLanesRoundTrip) {
  std::mt19937 random(107);
  for (int round = 0; round < 200; ++round) {
    const uint32_t packets = 1 + random() % 16;
    const uint8_t fill = static_cast<uint8_t>(random());
    std::vector<uint8_t> lane(packets * kPacket);
    // Mostly fill bytes and small values, sometimes anything.
    for (uint8_t& byte : lane) {
      const uint32_t pick = random() % 4;
      byte = pick == 0 ? fill : pick == 1 ? static_cast<uint8_t>(random() % 8 - 4) : static_cast<uint8_t>(random());
    }
    const uint32_t threshold = random() % 20;
    const std::vector<uint8_t> payload = Encode(lane, fill, threshold);
    std::vector<uint8_t> decoded(lane.size());
    const auto consumed = DecodeCompressedLane(payload.data(), payload.size(), static_cast<uint32_t>(lane.size()),
                                               kPacket, threshold, fill, decoded.data());
    ASSERT_TRUE(consumed.has_value()) << round;
    EXPECT_LE(*consumed, payload.size());
    EXPECT_GT(*consumed + 16, payload.size()) << "padding is less than 16 bytes";
    EXPECT_EQ(decoded, lane) << round;
  }
}

TEST(CompressedLaneTest, DecoderStopsAtTheEndOfItsBytes) {
  std::vector<uint8_t> lane(32);
  for (size_t i = 0; i < lane.size(); ++i) lane[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> payload = Encode(lane, 0);
  std::vector<uint8_t> decoded(lane.size());
  const auto whole = DecodeCompressedLane(payload.data(), payload.size(), 32, kPacket, kThreshold, 0, decoded.data());
  ASSERT_TRUE(whole.has_value());
  // One byte short of what the packets occupy.
  std::vector<uint8_t> cut(payload.begin(), payload.begin() + *whole - 1);
  EXPECT_FALSE(DecodeCompressedLane(cut.data(), cut.size(), 32, kPacket, kThreshold, 0, decoded.data()).has_value());
  EXPECT_FALSE(DecodeCompressedLane(nullptr, 0, 16, kPacket, kThreshold, 0, decoded.data()).has_value());
}

TEST(CompressedLaneTest, HeaderHoldsTheLengthInSixteenByteUnits) {
  const std::array<uint8_t, 16> header = CompressedLaneHeader(0x12340);
  const std::array<uint8_t, 16> want = {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(header, want);
  EXPECT_EQ(CompressedLanePayloadBytes(header.data()), 0x12340u);
  // The four bytes of the unit count, read back whole: the reader of a packed model's headers.
  const std::array<uint8_t, 16> wide = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(CompressedLanePayloadBytes(wide.data()), uint64_t{0x04030201} * 16);
}

TEST(CompressedLaneTest, EncoderRefusesUnevenLanesAndWidePackets) {
  std::vector<uint8_t> payload;
  const std::vector<uint8_t> lane(40, 0);
  EXPECT_DEATH(EncodeCompressedLane(lane.data(), 40, 16, 3, 0, &payload),
               "complete size must be a multiple of packet size, but 40 and 16");
  EXPECT_DEATH(EncodeCompressedLane(lane.data(), 40, 40, 3, 0, &payload), "internal error");
}

}  // namespace
}  // namespace qxdk
