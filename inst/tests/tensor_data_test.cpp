// Region copies, 4-bit packing and channel regrouping, checked against naive element loops.
#include "inst/tensor_data.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qxdk {
namespace {

// Most tests fill a tensor with rising numbers, so that a value tells which flat position it came
// from, and then compare the fast copies with plain loops or hand-written lists. Reading a region,
// writing it back and reading it again have to agree, and elements outside the region must stay as
// they were. The packing tests do the same for two 4-bit values in a byte, and the regrouping
// tests follow elements from their old place to the new one. The death tests pin down which check
// refuses bad sizes and regions.
std::vector<int32_t> Iota(size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The layout is row-major with c changing fastest. In extent {2, 3, 4, 5} the element (1, 2, 3, 0)
// is ((1 * 3 + 2) * 4 + 3) * 5 + 0 = 115. Nothing is checked, so the caller has to stay inside the
// extent.
uint32_t Index(const T4<uint32_t>& e, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((n * e.h + h) * e.w + w) * e.c + c;
}

// The region read one element at a time.
std::vector<int32_t> NaiveRegion(const std::vector<int32_t>& data, const T4<uint32_t>& e, const Roi& r) {
  std::vector<int32_t> out;
  for (uint32_t n = 0; n < r.size.n; ++n)
    for (uint32_t h = 0; h < r.size.h; ++h)
      for (uint32_t w = 0; w < r.size.w; ++w)
        for (uint32_t c = 0; c < r.size.c; ++c)
          out.push_back(data[Index(e, r.coord.n + n, r.coord.h + h, r.coord.w + w, r.coord.c + c)]);
  return out;
}

TEST(RoiDataTest, CopiesMatchElementLoop) {
  struct Case {
    const char* name;
    T4<uint32_t> extent;
    Roi roi;
  };
  // The cases differ in how much of the region is contiguous. The first is a single run of two
  // elements, starting at ((0 + 1) * 2 + 1) * 3 = 9. In the last one w and c are both whole, so
  // each h step is a run of 4 x 2 = 8 elements.
  const Case kCases[] = {
      {"one run in c", {1, 2, 2, 3}, Roi({0, 1, 1, 0}, {1, 1, 1, 2})},
      {"whole tensor", {2, 3, 4, 5}, Roi({0, 0, 0, 0}, {2, 3, 4, 5})},
      {"inner block", {2, 5, 6, 7}, Roi({1, 1, 2, 3}, {1, 3, 3, 4})},
      {"full c, partial n h w", {3, 4, 4, 2}, Roi({1, 2, 0, 0}, {2, 2, 4, 2})},
  };
  for (const auto& c : kCases) {
    const std::vector<int32_t> data = Iota(c.extent.reduceMultiply());
    const std::vector<int32_t> want = NaiveRegion(data, c.extent, c.roi);
    EXPECT_EQ(GetRoiData(data, c.extent, c.roi), want) << c.name;

    // Writing the region back into a zeroed tensor puts exactly those elements in place.
    std::vector<int32_t> target(data.size(), -1);
    SetRoiData(target, want, c.extent, c.roi);
    EXPECT_EQ(GetRoiData(target, c.extent, c.roi), want) << c.name;
    size_t untouched = 0;
    for (int32_t v : target) untouched += v == -1;
    EXPECT_EQ(untouched, data.size() - want.size()) << c.name;
  }
}

TEST(RoiDataTest, FourBitElementsCopyLikeBytes) {
  const T4<uint32_t> extent(1, 2, 3, 2);
  std::vector<int4> data;
  // The values run from -8 to 3, so each is its index minus 8. The region starts at index (1 * 3 +
  // 1) * 2 = 8 and ends at 11, which gives 0 and 3.
  for (int i = 0; i < 12; ++i) data.push_back(int4{static_cast<int8_t>(i - 8)});
  const std::vector<int4> got = GetRoiData(data, extent, Roi({0, 1, 1, 0}, {1, 1, 2, 2}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, 8 - 8);
  EXPECT_EQ(got[3].value, 11 - 8);
}

TEST(RoiDataDeathTest, RefusesBadRegionsBeforeCopying) {
  const T4<uint32_t> extent(1, 2, 2, 3);
  const std::vector<int32_t> data = Iota(12);
  // The c range ends at 0 + 4, past the extent of 3.
  EXPECT_DEATH(GetRoiData(data, extent, Roi({0, 1, 1, 0}, {1, 1, 1, 4})),
               "internal error: ROI exceeds tensor boundary");
  // The extent calls for 16 elements and the data has 12, so the call dies although the region
  // itself would fit.
  EXPECT_DEATH(GetRoiData(data, T4<uint32_t>(1, 2, 2, 4), Roi({0, 0, 0, 0}, {1, 1, 1, 1})),
               "internal error: inconsistent tensor data and size");
  EXPECT_DEATH(GetRoiData(data, extent, Roi({0, 0, 0, 0}, {1, 0, 1, 1})), "Empty");
  std::vector<int32_t> target = data;
  // The region holds two elements but three are given. The expected pattern ends right after the
  // prefix, so this check carries no text of its own.
  EXPECT_DEATH(SetRoiData(target, std::vector<int32_t>(3), extent, Roi({0, 0, 0, 0}, {1, 1, 1, 2})),
               "internal error: \n");
  std::vector<int32_t> nothing;
  // An extent with h = 0 holds no elements and so agrees with the empty target. The region of one
  // element still has to be refused.
  EXPECT_DEATH(SetRoiData(nothing, std::vector<int32_t>(1), T4<uint32_t>(1, 0, 2, 3), Roi({0, 0, 0, 0}, {1, 1, 1, 1})),
               "internal error: \n");
}

TEST(Int4PackingTest, PackAndUnpackAgreeWithNibbleLoop) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packed;
    size_t count;
    std::vector<int8_t> values;
  };
  // The low nibble comes first: 0x8F gives 0xF = -1 and then 0x8 = -8. With three values the high
  // nibble of the second byte, 4, is not read out.
  const Case kCases[] = {
      {"two values", {0x8F}, 2, {-1, -8}},
      {"odd count stops early", {0x8F}, 1, {-1}},
      {"three values", {0x21, 0x43}, 3, {1, 2, 3}},
      {"extremes", {0x7F, 0x80}, 4, {-1, 7, 0, -8}},
  };
  for (const auto& c : kCases) {
    // The buffer has exactly count elements, so an odd count must not write the unused nibble. The
    // return value is the number of bytes read, rounded up: 3 values take 2 bytes.
    std::vector<int8_t> values(c.count);
    EXPECT_EQ(UnpackInt4(c.packed.data(), values.data(), c.count), (c.count + 1) / 2) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
  }
  // Packing every nibble pair and unpacking gives the sign-extended nibbles back.
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  std::vector<uint8_t> packed(128);
  ASSERT_EQ(PackInt4(all.data(), packed.data(), all.size()), 128u);
  std::vector<int8_t> back(256);
  UnpackInt4(packed.data(), back.data(), back.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Packing keeps just the low four bits, and unpacking reads them as signed. 0x1B becomes 0xB =
    // 11 and comes back as 11 - 16 = -5.
    const int nibble = all[i] & 0x0F;
    ASSERT_EQ(back[i], nibble >= 8 ? nibble - 16 : nibble) << i;
  }
  const uint8_t odd[] = {1, 2, 3};
  uint8_t out[2] = {0xEE, 0xEE};
  // The last byte holds one value and its high nibble becomes 0. The 0xEE fill would show if that
  // nibble were left as it was.
  EXPECT_EQ(PackInt4(odd, out, 3), 2u);
  EXPECT_EQ(out[0], 0x21);
  EXPECT_EQ(out[1], 0x03);
  // The upper bits of the input must not leak into the neighbour: 0xF7 keeps 7 and 0x18 keeps 8,
  // which makes 0x87 with the first value low.
  const uint8_t high_bits[] = {0xF7, 0x18};
  EXPECT_EQ(PackInt4(high_bits, out, 2), 1u);
  EXPECT_EQ(out[0], 0x87);
}

TEST(RegroupChannelDataTest, SwapsBatchAndChannelInsideEachGroup) {
  // a0 a1 a2 / b0 b1 b2 becomes a0 b0 / a1 b1 / a2 b2.
  auto [data, dims] = RegroupChannelData({10, 11, 12, 20, 21, 22}, T4<uint32_t>(2, 1, 1, 3), 1);
  EXPECT_EQ(data, (std::vector<int8_t>{10, 20, 11, 21, 12, 22}));
  EXPECT_EQ(dims, T4<uint32_t>(3, 1, 1, 2));

  // Two groups over (4, 1, 2, 3): source (g*K + k, h, w, c) lands at (g*C + c, h, w, k).
  const T4<uint32_t> in(4, 1, 2, 3);
  std::vector<int8_t> source(24);
  std::iota(source.begin(), source.end(), 0);
  // K is 4 / 2 = 2 and C is 3, so the result has 2 * 3 = 6 batches of 2 channels. For g = 1, k =
  // 0, w = 1, c = 2 the source is (2, 0, 1, 2) at index 17 and lands at (5, 0, 1, 0), index 22.
  auto [grouped, out] = RegroupChannelData(source, in, 2);
  ASSERT_EQ(out, T4<uint32_t>(6, 1, 2, 2));
  for (uint32_t g = 0; g < 2; ++g)
    for (uint32_t k = 0; k < 2; ++k)
      for (uint32_t w = 0; w < 2; ++w)
        for (uint32_t c = 0; c < 3; ++c)
          EXPECT_EQ(grouped[Index(out, g * 3 + c, 0, w, k)], source[Index(in, g * 2 + k, 0, w, c)]);
}

// An int16 weight moves its two bytes together: the little-endian pairs of a0 a1 a2 / b0 b1 b2
// become a0 b0 / a1 b1 / a2 b2, and data of one byte an element is too short for them.
TEST(RegroupChannelDataTest, MovesTwoByteElementsWhole) {
  // The second byte is 1 for the a values and 2 for the b values, so a pair torn apart would show
  // in the result.
  const std::vector<int8_t> pairs = {10, 1, 11, 1, 12, 1, 20, 2, 21, 2, 22, 2};
  auto [data, dims] = RegroupChannelData(pairs, T4<uint32_t>(2, 1, 1, 3), 1, 2);
  EXPECT_EQ(data, (std::vector<int8_t>{10, 1, 20, 2, 11, 1, 21, 2, 12, 1, 22, 2}));
  // The dims still count elements, not bytes, and match those of the one-byte case.
  EXPECT_EQ(dims, T4<uint32_t>(3, 1, 1, 2));
  EXPECT_DEATH(RegroupChannelData(std::vector<int8_t>(6), T4<uint32_t>(2, 1, 1, 3), 1, 2),
               "internal error: inconsistent tensor data and size");
}

TEST(RegroupChannelDataDeathTest, RefusesUnevenGroupsAndShortData) {
  // Three batches do not divide into two groups. The data length fits the shape, so the grouping
  // alone is refused.
  EXPECT_DEATH(RegroupChannelData(std::vector<int8_t>(3), T4<uint32_t>(3, 1, 1, 1), 2), "internal error: \n");
  EXPECT_DEATH(RegroupChannelData(std::vector<int8_t>(3), T4<uint32_t>(2, 1, 1, 3), 1),
               "internal error: inconsistent tensor data and size");
}

TEST(CutTensorDataToRoiTest, WholeTensorsAndSinglePixels) {
  const T4<uint32_t> shape(2, 3, 4, 5);
  std::vector<int16_t> data(shape.reduceMultiply());
  std::iota(data.begin(), data.end(), int16_t{-60});
  EXPECT_EQ(CutTensorDataToRoi(data, shape, Roi({0, 0, 0, 0}, shape)), data);
  // The c values of pixel (1, 2, 3): elements 1*60 + 2*20 + 3*5 = 115 to 119, stored from -60 up.
  EXPECT_EQ(CutTensorDataToRoi(data, shape, Roi({1, 2, 3, 0}, {1, 1, 1, 5})),
            (std::vector<int16_t>{55, 56, 57, 58, 59}));
}

TEST(CutTensorDataToRoiDeathTest, RegionsPastTheShapeAndDataOfAnotherSize) {
  const T4<uint32_t> shape(1, 2, 2, 2);
  const std::vector<int16_t> data(8);
  // In the first region w ends at 1 + 2 = 3, and in the second c does, both past the extent of 2.
  // The axes are tried apart because a check of one would not catch the other.
  EXPECT_DEATH(CutTensorDataToRoi(data, shape, Roi({0, 0, 1, 0}, {1, 2, 2, 2})),
               "internal error: ROI exceeds tensor boundary");
  EXPECT_DEATH(CutTensorDataToRoi(data, shape, Roi({0, 0, 0, 1}, {1, 1, 1, 2})),
               "internal error: ROI exceeds tensor boundary");
  // The length is checked before the region.
  EXPECT_DEATH(CutTensorDataToRoi(std::vector<int16_t>(7), shape, Roi({0, 0, 1, 0}, {1, 2, 2, 2})),
               "internal error: inconsistent tensor data and size");
}

}  // namespace
}  // namespace qxdk
