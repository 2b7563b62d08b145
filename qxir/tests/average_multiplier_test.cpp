// The average multiplier on both sides of its bounds, and the text of the windows it leaves at 0.
#include "qxir/average_multiplier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qxdk::qxir {
namespace {

// Each row expects 2^shift divided by the area, with the fraction dropped: 1024 / 49 is 20.9 and
// gives 20, 32768 / 4096 gives 8.
TEST(AverageMultiplierTest, ReciprocalOfTheWindowScaledByTheShift) {
  struct Case {
    const char* name;
    std::uint32_t area, shift, want;
  };
  // The rows at shift 9 stand on both sides of the bound: area 512 still gives 1, 513 gives 0.
  // Shift 42 acts as 42 - 32 = 10, hence the same 20 as in the first row.
  const Case kCases[] = {
      {"7 x 7 at shift 10", 49, 10, 20},         {"one position at shift 0", 1, 0, 1},
      {"two positions at shift 0", 2, 0, 0},     {"22 x 22 at shift 9", 484, 9, 1},
      {"2^9 positions at shift 9", 512, 9, 1},   {"one above 2^9 at shift 9", 513, 9, 0},
      {"23 x 23 at shift 9", 529, 9, 0},         {"23 x 23 at shift 10", 529, 10, 1},
      {"64 x 64 at shift 12", 4096, 12, 1},      {"64 x 64 at shift 15", 4096, 15, 8},
      {"the shift taken modulo 32", 49, 42, 20},
  };
  for (const Case& c : kCases) EXPECT_EQ(AverageMultiplier(c.area, c.shift), c.want) << c.name;
}

// An empty text means there is nothing to report; otherwise the whole message is compared, so any
// change of its wording must be repeated here.
TEST(AverageMultiplierTest, WindowsWhoseMultiplierIsZero) {
  struct Case {
    const char* name;
    std::uint32_t h, w, shift;
    std::string want;
  };
  // The shift named at the end of a message is the smallest whose power of two reaches the area:
  // 529 needs 2^10 = 1024, while 4096 is 2^12 exactly. In the last row the area is 4294901760,
  // which fits 32 bits but lies above 2^31, so no shift up to 31 suffices and the closing advice
  // is absent.
  const Case kCases[] = {
      {"22 x 22 at shift 9", 22, 22, 9, ""},
      {"512 x 1 at shift 9", 512, 1, 9, ""},
      {"64 x 64 at shift 12", 64, 64, 12, ""},
      {"an empty map", 0, 5, 9, ""},
      {"23 x 23 at shift 9", 23, 23, 9,
       "a global average pooling over 23 x 23 positions at result right shift 9 is not supported: its average "
       "multiplier trunc(2^9 / (23 x 23)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
       "up), so every output would be 0; a result right shift of at least 10 keeps it above 0"},
      {"64 x 64 at shift 9", 64, 64, 9,
       "a global average pooling over 64 x 64 positions at result right shift 9 is not supported: its average "
       "multiplier trunc(2^9 / (64 x 64)) is 0, as for every window above 512 positions (square windows from 23 x 23 "
       "up), so every output would be 0; a result right shift of at least 12 keeps it above 0"},
      {"2 x 1 at shift 0", 2, 1, 0,
       "a global average pooling over 2 x 1 positions at result right shift 0 is not supported: its average "
       "multiplier trunc(2^0 / (2 x 1)) is 0, as for every window above 1 position (square windows from 2 x 2 up), "
       "so every output would be 0; a result right shift of at least 1 keeps it above 0"},
      {"no shift is large enough", 65536, 65535, 9,
       "a global average pooling over 65536 x 65535 positions at result right shift 9 is not supported: its average "
       "multiplier trunc(2^9 / (65536 x 65535)) is 0, as for every window above 512 positions (square windows from "
       "23 x 23 up), so every output would be 0"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ZeroAverageMultiplierReason(c.h, c.w, c.shift), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk::qxir
