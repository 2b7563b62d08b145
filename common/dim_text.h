// Dimension text: pairs and triples of integers joined by the letter x, as the graph dumps
// write kernel, padding, stride and dilation labels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qxdk {

/// "<first>x<second>" in unsigned decimal.
std::string UnsignedPairToString(const std::pair<uint32_t, uint32_t>& pair);
/// "<first>x<second>" in signed decimal.
std::string SignedPairToString(const std::pair<int32_t, int32_t>& pair);
/// "<third>x<second>x<first>": the last value comes first.
std::string UnsignedTripleToString(uint32_t first, uint32_t second, uint32_t third);

}  // namespace qxdk
