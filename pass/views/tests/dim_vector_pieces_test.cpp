// Permutation pieces, range gaps, folds by mapper, the most common mapper and the dim-vector
// splitter.
#include "pass/views/dim_vector_pieces.h"

#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/views/dim_vector_splitter.h"
#include "testsupport/regex_escape.h"

namespace qxdk::pass {
namespace {

// Builds the pattern the death tests look for. EXPECT_DEATH takes a regular expression, so the
// message goes through RegexEscape while the fixed prefix is passed as is.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// A piece is a half-open range of positions whose entries rise by exactly one. In {0, 2, 3, 1} the
// steps 0 to 2 and 3 to 1 break a run and 2 to 3 continues it, which gives [0,1), [1,3), [3,4).
// Falling entries do not join, so a reversal has one piece per axis.
TEST(PermutationPiecesTest, MaximalRunsInPositionOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> order;
    PieceList want;
  };
  const Case kCases[] = {
      {"two runs and a single", {0, 2, 3, 1}, {{0, 1}, {1, 3}, {3, 4}}},
      {"rotation", {4, 0, 1, 2, 3}, {{0, 1}, {1, 5}}},
      {"one axis", {0}, {{0, 1}}},
      {"reversal", {2, 1, 0}, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : kCases) {
    const PermutationPieces p(c.order);
    EXPECT_EQ(p.pieces, c.want) << c.name;
    EXPECT_EQ(p.order, c.order) << c.name;
  }
  EXPECT_DEATH(PermutationPieces({}), InternalError("order cannot empty"));
}

// The result is sorted and touches end to end from 0 to the rank, with the given ranges kept and
// one new range per hole. For {3,4} and {0,1} at rank 5 the holes are [1,3) and [4,5).
TEST(FillRangeGapsTest, CoversTheRankWithoutGaps) {
  struct Case {
    const char* name;
    PieceList ranges;
    uint32_t rank;
    PieceList want;
  };
  const Case kCases[] = {
      {"middle range", {{2, 3}}, 5, {{0, 2}, {2, 3}, {3, 5}}},
      {"whole", {{0, 5}}, 5, {{0, 5}}},
      {"unsorted", {{3, 4}, {0, 1}}, 5, {{0, 1}, {1, 3}, {3, 4}, {4, 5}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(FillRangeGaps(c.ranges, c.rank), c.want) << c.name;
  // The second range starts at 2, before the first ends at 3; overlapping ranges abort instead of
  // being merged.
  EXPECT_DEATH(FillRangeGaps({{0, 3}, {2, 4}}, 5), InternalError("Invalid range"));
}

// Entry i of the mapper names the axis that dimension i multiplies into, so {0, 0, 1, 2, 3} folds
// 2 and 3 into 6 on axis 0. The two forms differ in what an axis without dimensions gets: 1, or 0
// in the zero-default form. Axis numbers run from 0 to 3.
TEST(FoldByMapperTest, ProductsPerHardwareAxis) {
  EXPECT_EQ(FoldByMapper({0, 0, 1, 2, 3}, {2, 3, 4, 5, 6}), T4<int32_t>(6, 4, 5, 6));
  EXPECT_EQ(FoldByMapper({1, 1}, {4, 5}), T4<int32_t>(1, 20, 1, 1));
  EXPECT_EQ(FoldByMapperZeroDefault({1, 1}, {4, 5}), T4<int32_t>(0, 20, 0, 0));
  EXPECT_EQ(FoldByMapperZeroDefault({3, 3}, {0, 7}), T4<int32_t>(0, 0, 0, 7)) << "a zero start is replaced, not kept";
  EXPECT_DEATH(FoldByMapper({0, 4}, {1, 1}), InternalError("invalid index for direction 4"));
}

TEST(SliceFillFourAxisParamsTest, StartsFoldWithZeroAndExtentsWithOne) {
  auto in = Tensor::CreateFeature("in", ELEMENT_TYPE_INT8);
  in->SetDimVectorMapper({0, 0, 1, 2, 3});
  in->SetRealDimVector({2, 3, 4, 5, 6});
  auto out = Tensor::CreateFeature("out", ELEMENT_TYPE_INT8);
  out->SetDimVectorMapper({0, 0, 1, 2, 3});
  out->SetRealDimVector({2, 3, 4, 5, 6});
  SliceFillInst s("s", {in}, {out}, {}, {}, {}, {}, {}, {});
  // The rows are begin, end, step, output begin, output end and output step, one entry per real
  // dimension. They must be set before DeriveFourAxisParams folds them.
  s.slice_vectors_ = {std::vector<uint32_t>{0, 1, 0, 2, 0},
                      {2, 3, 4, 5, 6},
                      {1, 1, 1, 1, 2},
                      {0, 0, 1, 0, 0},
                      {2, 3, 4, 5, 6},
                      {1, 1, 1, 1, 1}};
  s.DeriveFourAxisParams();
  EXPECT_EQ(s.begin_, T4<int32_t>(1, 0, 2, 0)) << "N: 0 then 1 gives 1, not 0";
  EXPECT_EQ(s.end_, T4<int32_t>(6, 4, 5, 6));
  EXPECT_EQ(s.step_, T4<int32_t>(1, 1, 1, 2));
  EXPECT_EQ(s.output_begin_, T4<int32_t>(0, 1, 0, 0));
  EXPECT_EQ(s.output_end_, T4<int32_t>(6, 4, 5, 6));
  EXPECT_EQ(s.output_step_, T4<int32_t>(1, 1, 1, 1));
}

// A later mapper has to exceed the leading count, not just equal it. In {a, b, b, a}, b reaches
// two first and the last a only ties; in {a, b}, a leads with one.
TEST(MostCommonMapperTest, FirstToReachTheHighestCount) {
  const DimMapper a{0, 1, 2, 3};
  const DimMapper b{1, 2, 3, 3};
  EXPECT_EQ(MostCommonMapper({a, b, b, a}), b);
  EXPECT_EQ(MostCommonMapper({a, b}), a);
  EXPECT_EQ(MostCommonMapper({}), DimMapper{});
}

// Holes around the limits are filled first, then only those filler ranges are cut until there are
// four pieces or nothing is left to cut. Limit {2,3} at rank 5 gives [0,2), [2,3), [3,5), so one
// cut in either outer range yields the two candidates. With fewer than four pieces the axes are
// right-aligned, as {1, 2, 3} for rank 3. Limits that already cover the rank stay whole.
TEST(DimVectorSplitterTest, CandidatesAndBestChoice) {
  struct Case {
    const char* name;
    uint32_t rank;
    PieceList limits;
    std::set<DimMapper> want;
    DimMapper best;
  };
  const Case kCases[] = {
      {"one middle limit, one cut", 5, {{2, 3}}, {{0, 1, 2, 3, 3}, {0, 0, 1, 2, 3}}, {0, 0, 1, 2, 3}},
      {"first axis alone, two cuts", 4, {{0, 1}}, {{0, 1, 2, 3}}, {0, 1, 2, 3}},
      {"last axis alone, two cuts", 5, {{4, 5}}, {{0, 1, 2, 2, 3}, {0, 1, 1, 2, 3}, {0, 0, 1, 2, 3}}, {0, 0, 1, 2, 3}},
      {"rank 3", 3, {{1, 2}}, {{1, 2, 3}}, {1, 2, 3}},
      {"rank 2", 2, {{0, 1}}, {{2, 3}}, {2, 3}},
      {"rank 1", 1, {{0, 1}}, {{3}}, {3}},
      {"covered in two pieces", 5, {{0, 2}, {2, 5}}, {{2, 2, 3, 3, 3}}, {2, 2, 3, 3, 3}},
  };
  for (const auto& c : kCases) {
    DimVectorSplitter splitter(std::vector<uint32_t>(c.rank, 2), c.limits);
    EXPECT_EQ(splitter.getAvailablePieces(), c.want) << c.name;
    EXPECT_EQ(splitter.ChooseBestMapper(), c.best) << c.name;
    EXPECT_EQ(splitter.getAvailablePieces(), c.want) << c.name << ": the cached set";
  }
}

// A preferred mapper wins only if it is in the candidate set. {0, 1, 1, 2, 3} puts dimensions 1
// and 2 on one axis, which the limit {2,3} forbids, so the best candidate is returned.
TEST(DimVectorSplitterTest, ChooseMapperKeepsAPreferredCandidate) {
  DimVectorSplitter splitter({2, 3, 4, 5, 6}, {{2, 3}});
  EXPECT_EQ(splitter.ChooseMapper({0, 1, 2, 3, 3}), (DimMapper{0, 1, 2, 3, 3}));
  EXPECT_EQ(splitter.ChooseMapper({0, 1, 1, 2, 3}), (DimMapper{0, 0, 1, 2, 3})) << "not a candidate";
}

TEST(DimVectorSplitterDeathTest, Refusals) {
  // Filling the holes around these two limits gives five pieces, one more than there are axes.
  EXPECT_DEATH(DimVectorSplitter({1, 1, 1, 1, 1}, {{1, 2}, {3, 4}}).getAvailablePieces(),
               InternalError("Please call legalizeDimVector first, then call the function for split DimVector"));
  EXPECT_DEATH(DimVectorSplitter({1, 1, 1, 1, 1}, {}).getAvailablePieces(),
               InternalError("DimVector limit should not be empty"));
}

}  // namespace
}  // namespace qxdk::pass
