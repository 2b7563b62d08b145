// The reference evaluation of zoned lookup tables and the int8 record's factory.
#include "march/zone_lut.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/lut_attr.h"
#include "runtime/base/element_type.h"

namespace qxdk::lut {
namespace {

// A dense zone over -1000 .. 1000 reading `table` with the input as its position (4 fraction
// bits); every other zone holds 0 only.
LutAttrForZ9 DenseTable(std::vector<int16_t> table) {
  LutAttrForZ9 a;
  a.dense_k = 1;
  a.dense_min = -1000;
  a.dense_max = 1000;
  a.dense_table = std::move(table);
  a.sparse_table = {0};
  return a;
}

// A zero size stands for the whole input, so this region leaves no output out; Int8OutputAndRegion
// checks that rule.
const Roi kWhole{{0, 0, 0, 0}, {0, 0, 0, 0}};

// The inputs are laid along the last axis, which makes the product of dims equal in.size(), as
// EvaluateZoneLut checks.
std::vector<int32_t> Eval(const LutAttrForZ9& a, std::vector<int32_t> in, uint32_t type = ELEMENT_TYPE_INT16) {
  const T4<uint32_t> dims{1, 1, 1, static_cast<uint32_t>(in.size())};
  return EvaluateZoneLut(in, dims, a, type, kWhole);
}

TEST(ZoneLutTest, TablePositions) {
  const LutAttrForZ9 a = DenseTable({10, 20, 30, 40});
  struct Case {
    const char* name;
    int32_t x;
    int32_t want;
  };
  // With 4 fraction bits, 24 is entry 1 plus 8/16, so 20 + (30 - 20) / 2 = 25. 48 is entry 3
  // exactly, and 200 would be entry 12 of a table of four.
  const Case kCases[] = {
      {"negative position: the first entry", -5, 10},
      {"half way between entries 1 and 2", 24, 25},
      {"the last entry", 48, 40},
      {"past the end: the last entry", 200, 40},
      {"on entry 0", 0, 10},
  };
  for (const Case& c : kCases) EXPECT_EQ(Eval(a, {c.x})[0], c.want) << c.name;
}

TEST(ZoneLutTest, DifferenceOfNeighboursIsClamped) {
  const std::vector<int16_t> table = {-32768, 32767};
  // 65535 clamped to 32767: (-32768 * 16 + 8 * 32767) >> 4, floored.
  EXPECT_EQ(InterpolateLutTable(8, 0, 4, 1, 0, 0, table.data(), 2, 0), -16385);
  // Half a unit is added before the shift: (-262152 + 8) >> 4 = -16384, where the plain shift
  // floors -16384.5 to -16385.
  EXPECT_EQ(InterpolateLutTable(8, 0, 4, 1, 0, 0, table.data(), 2, 1), -16384) << "round half up";
  EXPECT_DEATH(InterpolateLutTable(8, 0, 32, 1, 0, 0, table.data(), 2, 0), "internal error");
  EXPECT_DEATH(InterpolateLutTable(8, 0, 4, 1, 0, 0, table.data(), 2, 3), "Unknown round mode");
}

// Both inputs go through one call, so the bounds and shifts rescaled for 40000 must not carry over
// to 31000.
TEST(ZoneLutTest, InputsBeyond16BitsAreRescaled) {
  LutAttrForZ9 a;
  a.dense_table = {0};
  a.sparse_table = {0};
  a.xmax_k = 1;
  a.xmax_lsh = 1;
  a.xmax_rsh = 1;
  a.xmax_min = 30001;
  a.xmax_max = 32767;
  // 31000 evaluates the xmax line at 30001 with shift 1; 40000 is halved to 20000, the bound
  // becomes 15001 and the shifts 0.
  EXPECT_EQ(Eval(a, {31000, 40000}), (std::vector<int32_t>{15000, 15001}));
  EXPECT_DEATH(Eval(a, {5}), "unexpected value for lut operator 5");
}

TEST(ZoneLutTest, SymmetricPathOnlyWhenFlagged) {
  LutAttrForZ9 a = DenseTable({10, 20, 30, 40});
  a.dense_neg_k = -1;
  // The bounds of the negated zones are stored the other way round: max holds the lower input
  // bound and min the upper, so this zone covers -1000 .. 1000.
  a.dense_neg_max = -1000;
  a.dense_neg_min = 1000;
  a.symmetry_k = -1;
  a.symmetry_b = 3;
  EXPECT_EQ(Eval(a, {-24})[0], 10) << "flag clear: the plain zone";
  a.enable_symmetry = true;
  EXPECT_EQ(Eval(a, {-24})[0], -25 + 3) << "position 24 read with the negated slope, then -r + 3";
  EXPECT_EQ(Eval(a, {24})[0], 25) << "positive inputs stay on the plain path";
}

TEST(ZoneLutTest, Int8OutputAndRegion) {
  const LutAttrForZ9 a = DenseTable({1000, 2000, 3000, 4000});
  // Input 24 interpolates to 2500, and 2500 / 256 is about 9.8, so the expected 9 also shows that
  // the int8 shift floors.
  EXPECT_EQ(Eval(a, {24}, ELEMENT_TYPE_INT8)[0], 9) << "2500 >> 8";
  const std::vector<int32_t> in = {0, 16, 32, 48};
  const T4<uint32_t> dims{1, 1, 2, 2};
  // The second Roi argument is a size, not an end. Output keeps the input's length, and positions
  // outside the region stay 0.
  EXPECT_EQ(EvaluateZoneLut(in, dims, a, ELEMENT_TYPE_INT16, Roi({0, 0, 0, 0}, {1, 1, 1, 2})),
            (std::vector<int32_t>{1000, 2000, 0, 0}));
  // A single zero among the sizes is enough, and the start of row 1 is then ignored too.
  EXPECT_EQ(EvaluateZoneLut(in, dims, a, ELEMENT_TYPE_INT16, Roi({0, 0, 1, 0}, {1, 1, 1, 0})),
            (std::vector<int32_t>{1000, 2000, 3000, 4000}))
      << "a zero size means the whole input";
  EXPECT_EQ(EvaluateZoneLut(in, dims, a, ELEMENT_TYPE_INT16, Roi({0, 0, 1, 0}, {1, 1, 1, 2})),
            (std::vector<int32_t>{0, 0, 3000, 4000}));
  EXPECT_DEATH(EvaluateZoneLut({0, 1}, dims, a, ELEMENT_TYPE_INT16, kWhole), "input_dim.reduceMultiply");
  EXPECT_DEATH(EvaluateZoneLut(in, dims, a, ELEMENT_TYPE_INT32, kWhole), "out_type == ELEMENT_TYPE_INT8");
  EXPECT_DEATH(EvaluateZoneLut(in, dims, a, ELEMENT_TYPE_INT16, Roi({0, 0, 1, 0}, {1, 1, 2, 2})),
               "OuterEndCoord\\(\\) <= input_dim");
}

TEST(ZoneLutTest, ManyInputsGiveTheValuesOfFewInputs) {
  LutAttrForZ9 a = DenseTable({10, 20, 30, 40, -7, 90});
  a.left_k = 3;
  a.left_rsh = 2;
  a.left_min = -32768;
  a.left_max = -1001;
  a.right_k = 1;
  a.right_b = 5;
  a.right_lsh = 3;
  a.right_min = 1001;
  a.right_max = 32767;
  a.enable_symmetry = true;
  a.dense_neg_k = -1;
  a.dense_neg_max = -1000;
  a.dense_neg_min = -1;
  a.left_neg_k = 2;
  a.left_neg_max = -32768;
  a.left_neg_min = -1001;
  a.symmetry_k = 1;
  // Inputs beyond 16 bits land in the constant ends once their bounds are rescaled.
  a.xmin_b = -11;
  a.xmin_min = -32768;
  a.xmin_max = -32768;
  a.xmax_b = 11;
  a.xmax_min = 32767;
  a.xmax_max = 32767;
  a.xmax_neg_max = -32768;
  a.xmax_neg_min = -30000;
  std::vector<int32_t> in(1u << 17);
  // The multiplier is odd, so each run of 65536 indices visits every 16-bit value once, in
  // scattered order; neighbouring inputs fall in different zones.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>((i * 2654435761u) % 65536) - 32768;
  in[5] = 70000;
  in[6] = -70000;
  const std::vector<int32_t> many = Eval(a, in);
  for (size_t i = 0; i < in.size(); i += 97) EXPECT_EQ(many[i], Eval(a, {in[i]})[0]) << "input " << in[i];
  EXPECT_EQ(many[5], 11);
  // With symmetry on, -70000 reads the xmax constant, and symmetry_k = 1 keeps its sign; the
  // result is 11, not the -11 of xmin_b.
  EXPECT_EQ(many[6], 11);
  a.right_max = 30000;  // 30001 to 32766 now meet no zone
  // The inputs before index 9 still meet a zone (the largest 16-bit one is 29538 at index 2), so
  // taken in order 30500 is the first to fail, and the pattern matches its leading digits.
  in[9] = 30500;
  EXPECT_DEATH(Eval(a, in), "unexpected value for lut operator 30");
}

TEST(ZoneLutTest, Int8RecordStartsZeroFilled) {
  std::shared_ptr<LutAttrV31ForInt8> a = LutAttrV31ForInt8::Create();
  EXPECT_EQ(a->GetKind(), 1);
  EXPECT_EQ(a->GetFractionBits(), 0u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(a->even_channel_table[i], 0);
    EXPECT_EQ(a->odd_channel_table[i], 0);
  }
  // The first record is still alive here, so unequal pointers prove that Create makes a new object
  // on each call.
  EXPECT_NE(LutAttrV31ForInt8::Create(), a);
}

}  // namespace
}  // namespace qxdk::lut
