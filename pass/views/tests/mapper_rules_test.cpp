// Mapper rules by instruction kind.
#include "pass/views/mapper_rules.h"

#include <gtest/gtest.h>

#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "testsupport/regex_escape.h"

namespace qxdk::pass {
namespace {

// Calls the mapper rules directly on single instructions and compares the mappers they return,
// with no pass manager involved. A mapper holds one hardware axis per tensor dimension, so five
// dimensions on four axes force two neighbours to share one. The rule's answer lists one mapper
// per tensor, inputs before outputs, and for instructions that carry an axis number it also
// rewrites that number in place.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// An empty mapper means that the caller chose none. Rank 4 and below then use DefaultMapper, while
// five dimensions get {0, 1, 2, 3, 3}.
std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, DimMapper mapper = {}) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  if (mapper.empty()) mapper = dims.size() <= 4 ? DefaultMapper(static_cast<uint32_t>(dims.size())) : DimMapper{};
  if (mapper.empty()) {
    // Rank above 4 without a given mapper: everything beyond the first three axes on C.
    for (size_t i = 0; i < dims.size(); ++i) mapper.push_back(static_cast<int32_t>(std::min<size_t>(i, 3)));
  }
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

TEST(ElementwiseMapperCandidatesTest, CutOrderAndBroadcast) {
  struct Case {
    const char* name;
    std::vector<uint32_t> second;
    std::vector<DimMapper> want;
  };
  // Five dimensions leave four places for the shared pair, tried from the front. Against {2, 3, 4,
  // 5, 6}, the shape {4, 1, 6} reads as {1, 1, 4, 1, 6}: dimensions 0, 1 and 3 broadcast, 2 and 4
  // do not. Only 0 and 1 are neighbours that agree, so one candidate is left.
  const Case kCases[] = {
      {"no broadcast", {2, 3, 4, 5, 6}, {{0, 0, 1, 2, 3}, {0, 1, 1, 2, 3}, {0, 1, 2, 2, 3}, {0, 1, 2, 3, 3}}},
      {"broadcast {4, 1, 6}", {4, 1, 6}, {{0, 0, 1, 2, 3}}},
  };
  for (const auto& c : kCases) {
    auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {Ranked("a", {2, 3, 4, 5, 6}), Ranked("b", c.second)},
                                   Ranked("o", {2, 3, 4, 5, 6}));
    EXPECT_EQ(ElementwiseMapperCandidates(*add), c.want) << c.name;
  }
  // Two dimensions need no sharing and sit on the last two axes.
  auto small =
      MakeElementwiseInst("add", ElementwiseInst::ADD, {Ranked("a", {3, 4}), Ranked("b", {3, 4})}, Ranked("o", {3, 4}));
  EXPECT_EQ(ElementwiseMapperCandidates(*small), (std::vector<DimMapper>{{2, 3}}));
}

TEST(MapperRuleTest, ElementwiseTensorsTakeTheTailOfTheChosenMapper) {
  const DimMapper other{0, 1, 1, 2, 3};
  auto add =
      MakeElementwiseInst("add", ElementwiseInst::ADD, {Ranked("a", {2, 3, 4, 5, 6}, other), Ranked("b", {4, 5, 6})},
                          Ranked("o", {2, 3, 4, 5, 6}, other));
  // The tensors' current mapper, other, joins dimensions 1 and 2, but b broadcasts on 1 and not on
  // 2, so it is no candidate and the first one wins. b has three dimensions and takes the last
  // three entries, {1, 2, 3}.
  const std::vector<DimMapper> want = {{0, 0, 1, 2, 3}, {1, 2, 3}, {0, 0, 1, 2, 3}};
  EXPECT_EQ(ApplyMapperRule(*add), want) << "no most common candidate: the first candidate";
  // a and o already agree on {0, 1, 2, 2, 3}, a valid candidate, so it outvotes the {0, 1, 2, 3,
  // 3} that Ranked gave b.
  auto common = MakeElementwiseInst("add", ElementwiseInst::ADD,
                                    {Ranked("a", {2, 3, 4, 5, 6}, {0, 1, 2, 2, 3}), Ranked("b", {2, 3, 4, 5, 6})},
                                    Ranked("o", {2, 3, 4, 5, 6}, {0, 1, 2, 2, 3}));
  EXPECT_EQ(ApplyMapperRule(*common), std::vector<DimMapper>(3, DimMapper{0, 1, 2, 2, 3}));
}

TEST(MapperRuleTest, TransposePiecesStayOnOneAxis) {
  const std::vector<uint32_t> dims{2, 3, 4, 5, 6};
  auto in = Ranked("i", dims);
  auto out = Ranked("o", {2, 3, 6, 4, 5});
  auto t = MakeTransposeInst("t", in, out);
  t->SetPermVector({0, 1, 4, 2, 3}, false);
  // The sizes 4 and 5 are neighbours before and after the transpose, so they can share an axis on
  // both sides: axis 2 in the input, axis 3 in the output.
  const std::vector<DimMapper> want = {{0, 1, 2, 2, 3}, {0, 1, 2, 3, 3}};
  ASSERT_EQ(ApplyMapperRule(*t), want);
  // The input still has {0, 1, 2, 3, 3}, which joins the sizes 5 and 6 that this permutation
  // separates. It needs the chosen mapper before the four-axis perm_ is derived: output axis 2
  // reads input axis 3 and output axis 3 reads input axis 2.
  in->SetRealDimMapper(want[0]);
  t->SetPermVector({0, 1, 4, 2, 3}, true);
  EXPECT_EQ(t->perm_, (std::vector<uint32_t>{0, 1, 3, 2}));

  auto reversed = MakeTransposeInst("r", Ranked("i", dims), Ranked("o", {6, 5, 4, 3, 2}));
  // A full reversal keeps no two neighbours in their order, so nothing can share an axis and five
  // pieces do not fit on four.
  reversed->SetPermVector({4, 3, 2, 1, 0}, false);
  EXPECT_DEATH(ApplyMapperRule(*reversed), InternalError("Illegal transpose order"));
}

TEST(MapperRuleTest, AxisFieldsBecomeHardwareAxes) {
  const std::vector<uint32_t> dims{2, 3, 4, 5, 6};
  const DimMapper other{0, 1, 1, 2, 3};
  auto topk = std::make_shared<TopKInst>("k", std::vector<std::shared_ptr<Tensor>>{Ranked("i", dims, other)},
                                         std::vector<std::shared_ptr<Tensor>>{Ranked("o", dims, other)});
  topk->axis_ = 2;
  // other would join the top-k dimension 2 with dimension 1. The chosen mapper keeps it alone on
  // hardware axis 1, which is what axis_ becomes.
  EXPECT_EQ(ApplyMapperRule(*topk), std::vector<DimMapper>(2, DimMapper{0, 0, 1, 2, 3}));
  EXPECT_EQ(topk->axis_, 1u);

  auto roll = std::make_shared<RollInst>("r", std::vector<std::shared_ptr<Tensor>>{Ranked("i", dims)},
                                         std::vector<std::shared_ptr<Tensor>>{Ranked("o", dims)},
                                         std::vector<int32_t>{1}, std::vector<uint32_t>{4});
  // Called for its effect on axes_: the last dimension, 4, lies on hardware axis 3.
  ApplyMapperRule(*roll);
  EXPECT_EQ(roll->axes_, std::vector<uint32_t>{3});
}

TEST(MapperRuleTest, IdentityTileKeepsItsLastAxisAlone) {
  const std::vector<uint32_t> dims{2, 3, 4, 5, 6};
  auto tile = std::make_shared<TileInst>("tile", std::vector<std::shared_ptr<Tensor>>{Ranked("i", dims)},
                                         std::vector<std::shared_ptr<Tensor>>{Ranked("o", dims)});
  EXPECT_EQ(ApplyMapperRule(*tile), std::vector<DimMapper>(2, DimMapper{0, 0, 1, 2, 3}));
  auto tiled = std::make_shared<TileInst>("tile", std::vector<std::shared_ptr<Tensor>>{Ranked("i", dims)},
                                          std::vector<std::shared_ptr<Tensor>>{Ranked("o", {2, 6, 4, 5, 6})});
  // Dimension 1 grows from 3 to 6 here, so it must not share an axis and the pair moves to the
  // end.
  EXPECT_EQ(ApplyMapperRule(*tiled), std::vector<DimMapper>(2, DimMapper{0, 1, 2, 3, 3}));
}

TEST(MapperRuleTest, KindsWithoutARule) {
  auto move = std::make_shared<MoveTensorInst>("m", Ranked("i", {2, 3}), Ranked("o", {2, 3}));
  EXPECT_FALSE(ApplyMapperRule(*move).has_value());
}

}  // namespace
}  // namespace qxdk::pass
