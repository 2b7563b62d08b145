// Fixed-point, hexadecimal and short vector texts, and the stream output of an unsigned T4.
#include "common/text_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace qxdk {
namespace {

std::vector<uint32_t> Iota(uint32_t n) {
  std::vector<uint32_t> values;
  for (uint32_t i = 1; i <= n; ++i) values.push_back(i);
  return values;
}

TEST(TextFormatTest, VectorToShortString) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case kCases[] = {
      {"empty", VectorToShortString(std::vector<uint32_t>{}), ""},
      {"one", VectorToShortString(Iota(1)), "1"},
      {"six, no count", VectorToShortString(Iota(6)), "1, 2, 3, 4, 5, 6"},
      {"seven, all and count", VectorToShortString(Iota(7)), "1, 2, 3, 4, 5, 6, 7 (7 elements)"},
      {"eight, elided", VectorToShortString(Iota(8)), "1, 2, 3, 4, 5, ..., 8 (8 elements)"},
      {"many, elided", VectorToShortString(Iota(1000)), "1, 2, 3, 4, 5, ..., 1000 (1000 elements)"},
      {"int8 as numbers", VectorToShortString(std::vector<int8_t>{-1, 5, 65}), "-1, 5, 65"},
      {"floats with six digits", VectorToShortString(std::vector<float>{0.5f, 1.0f / 3.0f, 1e7f}),
       "0.5, 0.333333, 1e+07"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TextFormatTest, FixedAndHex) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case kCases[] = {
      {"two digits", FormatFixed(2, 1.5), "1.50"},
      {"three digits", FormatFixed(3, 2), "2.000"},
      {"rounded", FormatFixed(2, 0.125), "0.12"},
      {"no digits", FormatFixed(0, 2.5), "2"},
      {"hex zero", ToHexString(0), "0x0"},
      {"hex 255", ToHexString(255), "0xff"},
      {"hex max", ToHexString(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TextFormatTest, StreamOutputOfShape) {
  std::ostringstream out;
  out << T4<uint32_t>(1, 224, 224, 3) << "|" << std::hex << T4<uint32_t>(16, 0, 0, 255);
  // The shape text is decimal whatever the stream's flags.
  EXPECT_EQ(out.str(), "1x224x224x3|16x0x0x255");
}

}  // namespace
}  // namespace qxdk
