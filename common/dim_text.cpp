// Dimension text of pairs and triples.
#include "common/dim_text.h"

namespace qxdk {

std::string UnsignedPairToString(const std::pair<uint32_t, uint32_t>& pair) {
  return std::to_string(pair.first) + "x" + std::to_string(pair.second);
}

std::string SignedPairToString(const std::pair<int32_t, int32_t>& pair) {
  // A negative value keeps its sign: {-1, 2} gives "-1x2", where the unsigned version would print
  // 4294967295 for the -1.
  return std::to_string(pair.first) + "x" + std::to_string(pair.second);
}

std::string UnsignedTripleToString(uint32_t first, uint32_t second, uint32_t third) {
  // Arguments 1, 2, 3 give "3x2x1", unlike the pairs.
  return std::to_string(third) + "x" + std::to_string(second) + "x" + std::to_string(first);
}

}  // namespace qxdk
