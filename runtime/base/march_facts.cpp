// The runtime's per-march facts, with the process-wide SRAM choice of the k317-03 chip.
#include "runtime/base/march_facts.h"

#include <cstdlib>
#include <cstring>

namespace qxdk {

namespace {

constexpr uint32_t Code(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16;
}

// Height and slice count are decided separately ("2M" changes only the height, "6M" only the
// count), once per process: a configuration made later must see the same SRAM.
struct K317Geometry {
  uint32_t slice_height = 1024;
  uint32_t slice_num = 512;
};

K317Geometry GetK317Geometry() {
  K317Geometry g;
  const K317SramSetting setting = QueryK317SramSetting();
  if (setting == K317SramSetting::k2M) g.slice_height = 512;
  if (setting == K317SramSetting::k6M) g.slice_num = 768;
  return g;
}

}  // namespace

K317SramSetting QueryK317SramSetting() {
  static const K317SramSetting setting = [] {
    const char* cfg = std::getenv("QXDK_V313_SRAM_CFG");
    if (cfg != nullptr && std::strcmp(cfg, "2M") == 0) return K317SramSetting::k2M;
    if (cfg != nullptr && std::strcmp(cfg, "6M") == 0) return K317SramSetting::k6M;
    return K317SramSetting::kDefault;
  }();
  return setting;
}

RuntimeMarchFacts QueryRuntimeMarchFacts(uint32_t march_code) {
  RuntimeMarchFacts f;
  if (march_code == Code("Q7 ") || march_code == Code("Q7A")) {
    const bool second = march_code == Code("Q7A");
    f = {4, second ? 2048u : 1024u, 160, 1, 32, 32, 6, second ? 32768u : 16384u, true, second ? 1310720u : 655360u};
  } else if (march_code == Code("V31")) {
    f = {8, 1024, 768, 1, 32, 2, 12, 0, false, 6291456};
  } else if (march_code == Code("V3E")) {
    f = {8, 1024, 256, 1, 32, 2, 12, 0, false, 2097152};
  } else if (march_code == Code("V3S")) {
    const K317Geometry g = GetK317Geometry();
    f = {8, g.slice_height, g.slice_num, 1, 32, 2, 12, 0, false, g.slice_height * g.slice_num * 8};
  }
  return f;
}

}  // namespace qxdk
