// Region cuts at a grid, along n and by byte budget; the budget cut is checked against a brute-force
// tiler over every block of the region.
#include "compiler/splitting/region_splitting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/tensor.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

Roi AlongW(int32_t coord, uint32_t size) { return Roi({0, 0, coord, 0}, {1, 1, size, 8}); }

std::vector<std::pair<int32_t, uint32_t>> WSpans(const std::vector<Roi>& pieces) {
  std::vector<std::pair<int32_t, uint32_t>> spans;
  for (const Roi& p : pieces) spans.emplace_back(p.coord.w, p.size.w);
  return spans;
}

TEST(SplitRoiAtGridTest, CutsAtMultiplesOfTheStep) {
  struct Case {
    const char* name;
    Roi region;
    uint32_t step;
    std::vector<std::pair<int32_t, uint32_t>> want;
  };
  const Case kCases[] = {
      {"5 + 10 at step 4", AlongW(5, 10), 4, {{5, 3}, {8, 4}, {12, 3}}},
      {"-3 + 4 at step 4", AlongW(-3, 4), 4, {{-3, 3}, {0, 1}}},
      {"step 1 gives one piece per coordinate", AlongW(2, 3), 1, {{2, 1}, {3, 1}, {4, 1}}},
      {"already on the grid", AlongW(8, 8), 4, {{8, 4}, {12, 4}}},
      {"size 0 gives no piece", AlongW(3, 0), 4, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WSpans(SplitRoiAtGrid(c.region, {1, 1, c.step, 1}, {2}, false)), c.want) << c.name;
  }
}

TEST(SplitRoiAtGridTest, LastListedDirectionIsCutFirst) {
  const Roi region({0, 0, 0, 0}, {1, 4, 4, 8});
  const std::vector<Roi> pieces = SplitRoiAtGrid(region, {1, 2, 2, 8}, {1, 2}, true);
  // w was cut first, then every w piece along h: h varies fastest.
  const std::vector<Roi> want = {Roi({0, 0, 0, 0}, {1, 2, 2, 8}), Roi({0, 2, 0, 0}, {1, 2, 2, 8}),
                                 Roi({0, 0, 2, 0}, {1, 2, 2, 8}), Roi({0, 2, 2, 0}, {1, 2, 2, 8})};
  EXPECT_EQ(pieces, want);
}

TEST(SplitRoiAtGridDeathTest, DirectionAboveThree) {
  EXPECT_DEATH(SplitRoiAtGrid(AlongW(0, 4), {1, 1, 1, 1}, {4}, false), "invalid index for direction 4");
}

TEST(SplitRoisAlongNTest, PiecesOfAtMostTheMaximum) {
  struct Case {
    const char* name;
    Roi region;
    T4<uint32_t> alignment;
    std::vector<std::pair<int32_t, uint32_t>> want;  // n coordinate and size
  };
  const Case kCases[] = {
      {"5 rows at most 2", Roi({0, 0, 0, 0}, {5, 2, 2, 8}), {1, 1, 1, 8}, {{0, 2}, {2, 2}, {4, 1}}},
      {"2 rows stay", Roi({3, 0, 0, 0}, {2, 2, 2, 8}), {1, 1, 1, 8}, {{3, 2}}},
      {"aligned size above the maximum, one piece", Roi({1, 0, 0, 0}, {2, 2, 2, 8}), {2, 1, 1, 8}, {{1, 2}}},
  };
  for (const auto& c : kCases) {
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const Roi& p : SplitRoisAlongN({c.region}, c.alignment, {2, 0, 0, 0})) {
      EXPECT_EQ(p.size.h, c.region.size.h) << c.name;
      got.emplace_back(p.coord.n, p.size.n);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A brute-force tiler: the pieces must cover every element of the region exactly once, each piece
// within the budget, in nested order[0]-outermost order; and the piece shape must be the one the
// outermost-first reduction gives.
struct BudgetCase {
  const char* name;
  Roi region;
  T4<uint32_t> alignment;
  std::array<int32_t, 4> order;
  uint32_t access_bytes;
  uint32_t access_count;
  uint32_t element_type;
  T4<uint32_t> want_piece;  ///< the piece shape: outer directions cut first, the innermost cut one the most blocks
};

std::shared_ptr<Tensor> TensorOf(uint32_t element_type) {
  auto t = Tensor::CreateFeature("t", element_type);
  return t;
}

uint64_t Bytes(const T4<uint32_t>& s, uint32_t bits) { return static_cast<uint64_t>(s.n) * s.h * s.w * s.c * bits / 8; }

TEST(SplitRoisByByteBudgetTest, AgreesWithBruteForceTiling) {
  const BudgetCase kCases[] = {
      {"fits, kept in place",
       Roi({0, 1, 2, 0}, {1, 3, 5, 16}),
       {1, 1, 1, 16},
       {0, 1, 2, 3},
       16,
       100,
       ELEMENT_TYPE_INT8,
       {1, 3, 5, 16}},
      {"rows of w",
       Roi({0, 0, 0, 0}, {1, 6, 10, 16}),
       {1, 1, 1, 16},
       {0, 1, 2, 3},
       16,
       20,
       ELEMENT_TYPE_INT8,
       {1, 2, 10, 16}},
      {"part of a row",
       Roi({0, 0, 0, 0}, {1, 3, 10, 16}),
       {1, 1, 2, 16},
       {0, 1, 2, 3},
       16,
       6,
       ELEMENT_TYPE_INT8,
       {1, 1, 6, 16}},
      {"unaligned start",
       Roi({0, 1, 3, 0}, {2, 5, 7, 32}),
       {1, 1, 2, 16},
       {0, 1, 2, 3},
       32,
       5,
       ELEMENT_TYPE_INT8,
       {1, 1, 4, 32}},
      {"NCHW order",
       Roi({0, 0, 0, 0}, {1, 4, 4, 64}),
       {1, 1, 1, 16},
       {0, 3, 1, 2},
       64,
       3,
       ELEMENT_TYPE_INT16,
       {1, 1, 4, 16}},
      {"4-bit", Roi({0, 0, 0, 0}, {2, 4, 4, 32}), {1, 1, 1, 32}, {0, 1, 2, 3}, 16, 7, ELEMENT_TYPE_INT4, {1, 1, 4, 32}},
  };
  for (const auto& c : kCases) {
    auto t = TensorOf(c.element_type);
    TensorSplitInfo record;
    record.tensor = t.get();
    record.order = c.order;
    const uint32_t bits = t->GetElementBitSize();
    const uint64_t budget = static_cast<uint64_t>(c.access_bytes) * c.access_count;
    const std::vector<Roi> pieces =
        SplitRoisByByteBudget({c.region}, c.access_bytes, c.access_count, c.alignment, record);
    ASSERT_FALSE(pieces.empty()) << c.name;
    EXPECT_EQ(pieces.front().size, c.want_piece) << c.name;
    const Roi a = c.region.AlignOutward(c.alignment);
    if (Bytes(a.size, bits) <= budget) {
      EXPECT_EQ(pieces, std::vector<Roi>{c.region}) << c.name;
      continue;
    }
    // Brute force: the largest block counts, outermost directions reduced first, that fit.
    T4<uint32_t> shape = pieces.front().size;
    std::vector<Roi> want;
    std::array<int64_t, 4> at{};
    auto tile = [&](auto&& self, int level, Roi cur) -> void {
      if (level == 4) {
        want.push_back(cur);
        return;
      }
      const int32_t d = c.order[level];
      const int64_t end = static_cast<int64_t>(c.region.coord.dim(d)) + c.region.size.dim(d);
      for (at[level] = c.region.coord.dim(d); at[level] < end; at[level] += shape.dim(d)) {
        cur.coord.dim(d) = static_cast<int32_t>(at[level]);
        cur.size.dim(d) = static_cast<uint32_t>(std::min<int64_t>(shape.dim(d), end - at[level]));
        self(self, level + 1, cur);
      }
    };
    tile(tile, 0, c.region);
    EXPECT_EQ(pieces, want) << c.name;
    uint64_t covered = 0;
    for (const Roi& p : pieces) {
      EXPECT_LE(Bytes(p.size, bits), budget) << c.name;
      covered += static_cast<uint64_t>(p.size.n) * p.size.h * p.size.w * p.size.c;
    }
    EXPECT_EQ(covered, static_cast<uint64_t>(c.region.size.n) * c.region.size.h * c.region.size.w * c.region.size.c)
        << c.name;
    // The piece holds at least as much as every shape that keeps the inner directions whole, takes
    // any block count in one direction and one block in the outer ones.
    uint64_t best = 0;
    for (int i = 0; i < 4; ++i) {
      // Directions order[i+1..3] whole, order[i] any block count, order[0..i-1] one block.
      const int32_t d = c.order[i];
      for (uint32_t blocks = 1; blocks * c.alignment.dim(d) <= a.size.dim(d); ++blocks) {
        T4<uint32_t> s = a.size;
        for (int j = 0; j < i; ++j) s.dim(c.order[j]) = c.alignment.dim(c.order[j]);
        s.dim(d) = blocks * c.alignment.dim(d);
        if (Bytes(s, bits) <= budget) best = std::max(best, Bytes(s, bits));
      }
    }
    EXPECT_GE(Bytes(shape, bits), best) << c.name;
  }
}

TEST(SplitRoisByByteBudgetDeathTest, OneBlockOverTheBudget) {
  auto t = TensorOf(ELEMENT_TYPE_INT8);
  TensorSplitInfo record;
  record.tensor = t.get();
  EXPECT_DEATH(SplitRoisByByteBudget({Roi({0, 0, 0, 0}, {1, 2, 2, 64})}, 16, 2, {1, 1, 1, 64}, record),
               "internal error");
}

TEST(SplitRoisByByteBudgetDeathTest, ElementCountOverflow) {
  auto t = TensorOf(ELEMENT_TYPE_INT8);
  TensorSplitInfo record;
  record.tensor = t.get();
  EXPECT_DEATH(SplitRoisByByteBudget({Roi({0, 0, 0, 0}, {65536, 65536, 2, 1})}, 16, 2, {1, 1, 1, 1}, record),
               "65536x65536x2x1 causes overflow for data range 0~4294967295");
}

}  // namespace
}  // namespace qxdk
