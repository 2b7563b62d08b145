// The second generation's lookup tables: byte tables by channel parity, interpolated int16
// tables with symmetry and saturation, and the fast table's 17-bit positions.
#include "hwmodel/lut_compute.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

const Roi kAll;

TEST(LutComputeTest, ByteTablesByChannelParity) {
  lut::LutAttrV31ForInt8 attr;
  for (int i = 0; i < 256; ++i) {
    attr.even_channel_table[i] = static_cast<int8_t>(i / 2);
    attr.odd_channel_table[i] = static_cast<int8_t>(-(i / 4));
  }
  // -1 reads entry 255; channel 3 the second table. The region keeps channel 0 out.
  EXPECT_EQ(EvaluateV31Int8Lut({-1, -1, -1, 8}, {1, 1, 1, 4}, attr, kAll), (std::vector<int8_t>{127, -63, 127, -2}));
  EXPECT_EQ(EvaluateV31Int8Lut({-1, -1, -1, 8}, {1, 1, 1, 4}, attr, Roi({0, 0, 0, 1}, {1, 1, 1, 3})),
            (std::vector<int8_t>{0, -63, 127, -2}));
  EXPECT_EQ(EvaluateV31Lut({-1, 8}, {1, 1, 1, 2}, attr, 1, 1, kAll), (std::vector<int32_t>{127, -2}));
  EXPECT_DEATH(EvaluateV31Lut({300}, {1, 1, 1, 1}, attr, 1, 1, kAll),
               "Equal\\(static_cast<from_int_type>\\(r\\), v\\)");
  EXPECT_DEATH(EvaluateV31Lut({1, 2}, {1, 1, 1, 1}, attr, 1, 1, kAll),
               "input_dim.reduceMultiply\\(\\) == input.size\\(\\)");
  // A region past the input's extent.
  EXPECT_DEATH(EvaluateV31Int8Lut({1, 2}, {1, 1, 1, 2}, attr, Roi({0, 0, 0, 1}, {1, 1, 1, 2})),
               "Assertion `using_output_roi\\.OuterEndCoord\\(\\) <= input_dim' failed");
}

TEST(LutComputeTest, Int16LinesSymmetryAndSaturation) {
  // Everything on the right line r = -u; odd symmetry negates negative inputs' results.
  lut::LutAttrV31ForInt16 attr;
  attr.left_line_range.max = -1;
  for (auto& zone : attr.table_zone_ranges) zone.max = -1;
  attr.right_line_range.k = -1;
  attr.symmetry_mode = 2;
  attr.enable_saturate = true;
  EXPECT_EQ(EvaluateV31Lut({5, -5, 200, -32768}, {1, 1, 1, 4}, attr, 2, 1, kAll),
            (std::vector<int32_t>{-5, 5, -128, 127}));
  // Without saturation the int32 range holds.
  attr.enable_saturate = false;
  EXPECT_EQ(EvaluateV31Lut({200}, {1, 1, 1, 1}, attr, 2, 1, kAll), std::vector<int32_t>{-200});
}

TEST(LutComputeTest, Int16TablePositions) {
  // Table 1 over everything above -32768, position p = x; entry i holds 10 i + 7.
  lut::LutAttrV31ForInt16 attr;
  attr.left_line_range.max = -32768;
  attr.table_zone_ranges[0].max = 32767;
  attr.table_zone_ranges[0].k = 1;
  for (int i = 0; i < 64; ++i) attr.tables[0][i] = static_cast<int16_t>(10 * i + 7);
  // Even N interpolates upward from T[E]; odd N downward from T[E + 2]; past 16128 the last
  // entry; below 0 the first.
  EXPECT_EQ(EvaluateV31Lut({2 * 256 + 128, 3 * 256 + 64, 20000, -100}, {1, 1, 1, 4}, attr, 2, 2, kAll),
            (std::vector<int32_t>{32, 39, 637, 7}));
  EXPECT_DEATH(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 1, 2, kAll), "");
}

TEST(LutComputeTest, FastTable) {
  lut::LutAttrV31ConvLut attr;
  attr.boundary_left = -100;
  attr.boundary_right = 100;
  attr.left_ploy_b = 70000 * 8;
  attr.left_ploy_shift = 3;
  attr.right_ploy_shift = 3;
  attr.mapping_shift = 3;
  for (int i = 0; i < 64; ++i) attr.params_list[i] = static_cast<int16_t>(i == 0 ? 0x1234 : 100 * i);
  // 70000 on the left line wraps to -61072 in 17 bits and saturates.
  EXPECT_EQ(EvaluateV31Lut({-200}, {1, 1, 1, 1}, attr, 2, 2, kAll), std::vector<int32_t>{-32768});
  // Position 0: entry 0, and an int8 output keeps its upper byte.
  EXPECT_EQ(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 2, kAll), std::vector<int32_t>{0x1234});
  EXPECT_EQ(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 1, kAll), std::vector<int32_t>{0x12});
  attr.mapping_b = -40000 * 8;
  EXPECT_EQ(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 2, kAll), std::vector<int32_t>{3200});
  attr.mapping_b = 32000 * 8;
  EXPECT_EQ(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 2, kAll), std::vector<int32_t>{3100});
  // Position 1024 + 512 sits in odd slot 1: halfway down from entry 2 towards entry 1.
  attr.mapping_b = 1536 * 8;
  EXPECT_EQ(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 2, kAll), std::vector<int32_t>{150});
  attr.mapping_shift = 4;
  EXPECT_DEATH(EvaluateV31Lut({1}, {1, 1, 1, 1}, attr, 2, 2, kAll), "unreachable code");
}

}  // namespace
}  // namespace qxdk
