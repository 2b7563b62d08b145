// Fuzz target: arbitrary bytes as a compressed lane payload. The first three bytes pick the lane
// length (1 to 256 packets of 16 bytes), the mask threshold and the fill byte; the rest is the
// payload that DecodeCompressedLane reads. A decode must stay inside the payload, and the lane it
// gives must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hwmodel/v31_compressed_lane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  if (size < 3) return 0;
  constexpr uint32_t kPacket = 16;
  const uint32_t lane_bytes = (uint32_t{data[0]} + 1) * kPacket;
  const uint32_t threshold = data[1] % 20;
  const uint8_t fill = data[2];
  const std::uint8_t* payload = data + 3;
  const std::size_t available = size - 3;
  std::vector<uint8_t> lane(lane_bytes);
  const auto consumed =
      qxdk::DecodeCompressedLane(payload, available, lane_bytes, kPacket, threshold, fill, lane.data());
  if (!consumed.has_value()) return 0;
  if (*consumed > available) std::abort();
  std::vector<uint8_t> encoded;
  const uint32_t length = qxdk::EncodeCompressedLane(lane.data(), lane_bytes, kPacket, threshold, fill, &encoded);
  if (length != encoded.size() || length % 16 != 0) std::abort();
  std::vector<uint8_t> again(lane_bytes);
  const auto reconsumed =
      qxdk::DecodeCompressedLane(encoded.data(), encoded.size(), lane_bytes, kPacket, threshold, fill, again.data());
  if (!reconsumed.has_value() || again != lane) std::abort();
  return 0;
}
