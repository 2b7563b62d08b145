// The runtime's own facts for each march.
#include "runtime/march_facts.h"

#include <cstdlib>
#include <string>

namespace qxdk {

namespace {

// The "V3S" SRAM size is chosen once per process by the environment; height and slice count
// are decided separately ("2M" changes only the height, "6M" only the count).
struct V3sSramGeometry {
  uint32_t slice_height = 1024;
  uint32_t slice_num = 512;
};

const V3sSramGeometry& GetV3sSramGeometry() {
  static const V3sSramGeometry geometry = [] {
    V3sSramGeometry g;
    const char* cfg = std::getenv("QXDK_V313_SRAM_CFG");
    if (cfg != nullptr && std::string(cfg) == "2M") g.slice_height = 512;
    if (cfg != nullptr && std::string(cfg) == "6M") g.slice_num = 768;
    return g;
  }();
  return geometry;
}

// The march codes the runtime knows: three characters packed little-endian, the first in the
// lowest byte, as in the global configuration's march field.
constexpr uint32_t PackMarch(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16;
}

constexpr uint32_t kMarchQ7 = PackMarch("Q7 ");
constexpr uint32_t kMarchQ7A = PackMarch("Q7A");
constexpr uint32_t kMarchV31 = PackMarch("V31");
constexpr uint32_t kMarchV3E = PackMarch("V3E");
constexpr uint32_t kMarchV3S = PackMarch("V3S");

}  // namespace

RuntimeMarchFacts GetRuntimeMarchFacts(uint32_t march_code) {
  RuntimeMarchFacts f;
  switch (march_code) {
    case kMarchQ7:
    case kMarchQ7A:
      f = {4, march_code == kMarchQ7A ? 2048u : 1024u,   160, 1, 32, 32,
           6, march_code == kMarchQ7A ? 32768u : 16384u, true};
      break;
    case kMarchV31:
      f = {8, 1024, 768, 1, 32, 2, 12, 0, false};
      break;
    case kMarchV3E:
      f = {8, 1024, 256, 1, 32, 2, 12, 0, false};
      break;
    case kMarchV3S: {
      const V3sSramGeometry& g = GetV3sSramGeometry();
      f = {8, g.slice_height, g.slice_num, 1, 32, 2, 12, 0, false};
      break;
    }
    default:
      break;
  }
  return f;
}

uint32_t GetRuntimeSramBytes(uint32_t march_code) {
  switch (march_code) {
    case kMarchQ7:
      return 655360;
    case kMarchQ7A:
      return 1310720;
    case kMarchV31:
      return 6291456;
    case kMarchV3E:
      return 2097152;
    case kMarchV3S: {
      const V3sSramGeometry& g = GetV3sSramGeometry();
      return g.slice_height * g.slice_num * 8;
    }
    default:
      return 0;
  }
}

}  // namespace qxdk
