// The layout search's cost terms: an Inst's cycles in a combination and a history's reorder tree.
#include "compiler/layout/layout_cost.h"

#include <gtest/gtest.h>

#include "compiler/layout/layout_search_state.h"
#include "compiler/layout/tests/table_marches.h"
#include "inst/elementwise_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::TableV31;

// Checks what a layout choice costs against table-driven marches. EstimateInstCyclesWithLayouts
// prices one Inst under a combination, and analyze() on a history record prices the tree of
// reorders from the defined layout to the used ones. A combination lists the inputs' layouts, then
// the output's; one absent from the march's cycle table costs 1. Pricing puts trial layouts on the
// tensors, so the first test also checks that their earlier state returns. The last test holds
// UniqueTensors to the list that CollectUniqueTensors gives.
TEST(EstimateInstCyclesWithLayouts, PricesTheCombinationAndRestoresTheTensors) {
  TableV31 march;
  auto a = MakeFeature("a");
  auto out = MakeFeature("out");
  SetLayoutOfRoot(*a, 6);  // set before: restored with its flag
  auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {a, a}, out);
  march.cycles["add"][{3, 3, 4}] = 42;
  EXPECT_EQ(EstimateInstCyclesWithLayouts(march, {3, 3, 4}, *add), 42);
  EXPECT_EQ(EstimateInstCyclesWithLayouts(march, {4, 4, 3}, *add), 1);
  EXPECT_EQ(a->GetLayout(), 6u);
  EXPECT_TRUE(IsLayoutSet(*a));
  EXPECT_EQ(out->GetLayout(), 0u);
  EXPECT_FALSE(IsLayoutSet(*out));
  out->attributes->layout = 9;  // flag off: comes back as 0
  EstimateInstCyclesWithLayouts(march, {3, 3, 4}, *add);
  EXPECT_EQ(out->GetLayout(), 0u);
  EXPECT_FALSE(IsLayoutSet(*out));
}

TEST(EstimateInstCyclesWithLayoutsDeathTest, OneTensorInTwoLayoutsAndChildren) {
  TableV31 march;
  auto a = MakeFeature("a");
  auto out = MakeFeature("out");
  auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {a, a}, out);
  // The tensor a fills both input entries, so {3, 4, 4} asks for it in 3 and in 4 at once.
  EXPECT_DEATH(EstimateInstCyclesWithLayouts(march, {3, 4, 4}, *add),
               "the same tensor used as two inputs of one op should have same layout by now!");
  auto child = a->Clone();
  auto copy = MakeElementwiseInst("copy", ElementwiseInst::ADD, {child, a}, out);
  // The entries agree here, so the failure comes from child, a clone whose layout has to be set
  // through its root.
  EXPECT_DEATH(EstimateInstCyclesWithLayouts(march, {3, 3, 3}, *copy), "attributes must be set from root tensors");
}

TEST(TensorLayoutHistoryAnalyze, TotalsAndIntermediateLayouts) {
  const TableV31 march(kMarchV3E);
  auto t = MakeFeature("t");
  struct Case {
    const char* name;
    uint32_t defined;
    std::set<uint32_t> used;
    int64_t total;
    std::set<uint32_t> intermediate;
  } const kCases[] = {
      {"no used layout", 10, {}, 0, {99}},
      {"one used layout through an intermediate", 10, {12}, 7, {11, 99}},
      {"the intermediate used as well", 10, {11, 12}, 7, {99}},
  };
  // In this march's reorder table 10 to 11 costs 3 and 11 to 12 costs 4, so 12 is reached for 7
  // through 11. Once 11 is itself a used layout, it is no longer reported as intermediate and the
  // total stays 7.
  for (const Case& c : kCases) {
    TensorLayoutHistorySharedData record;
    record.march = &march;
    record.tensor = t.get();
    record.definedLayout = c.defined;
    record.usedLayouts = c.used;
    record.intermediateLayouts = {99};  // kept: the set is not emptied first
    record.analyze();
    EXPECT_EQ(record.total, c.total) << c.name;
    EXPECT_EQ(record.intermediateLayouts, c.intermediate) << c.name;
  }
}

TEST(TensorLayoutHistoryAnalyzeDeathTest, NeedsTheDimensionVector) {
  const TableV31 march(kMarchV3E);
  auto t = Tensor::CreateDefaultFeature("bare");
  TensorLayoutHistorySharedData record;
  record.march = &march;
  record.tensor = t.get();
  // No used layout is set, so there is no reorder to price, yet the dims are demanded all the
  // same.
  EXPECT_DEATH(record.analyze(), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

TEST(UniqueTensors, SameListAsCollectUniqueTensors) {
  auto a = testing::MakeFeature("a");
  auto b = testing::MakeFeature("b");
  auto c = testing::MakeFeature("c");
  std::vector<std::shared_ptr<Inst>> insts = {MakeElementwiseInst("x", ElementwiseInst::ADD, {a, a}, b),
                                              MakeElementwiseInst("y", ElementwiseInst::ADD, {c, b}, a)};
  const std::vector<Tensor*> want = CollectUniqueTensors(insts.begin(), insts.end());
  EXPECT_EQ(UniqueTensors(insts), want);
  // Walking x and then y, inputs before outputs, meets a, a, b, c, b, a; dropping the repeats
  // leaves a, b, c.
  EXPECT_EQ(want, (std::vector<Tensor*>{a.get(), b.get(), c.get()}));
}

}  // namespace
}  // namespace qxdk
