// The slices an instruction's operands touch: operands outside SRAM and unplaced operands, and
// each operand's own slices when all of them are placed.
#include "march/tensor_sram_ranges.h"

#include <gtest/gtest.h>

#include "inst/elementwise_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// Every operand of an element-wise sum placed at its own slice group: the slices collected for
// one operand are those its own SRAM ranges give, asked alone, whatever was asked for the others.
TEST(TouchedSramSlicesTest, EachOperandGetsTheSlicesOfItsOwnRanges) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t layout;
  };
  const Case kCases[] = {{"one block", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C},
                         {"odd sides over several blocks", {1, 5, 37, 24}, LAYOUT_NHCW_2H16W8C},
                         {"channels first", {1, 4, 8, 256}, LAYOUT_NHWC_256C}};
  for (const char* name : {"V31", "V3E", "V3S"}) {
    const V31Config& march = march_test::RealV31Config(name);
    for (const Case& c : kCases) {
      auto a = march_test::MakePlacedFeature(march, "a", c.dims, c.layout, 0);
      auto b = march_test::MakePlacedFeature(march, "b", c.dims, c.layout, 1);
      auto out = march_test::MakePlacedFeature(march, "out", c.dims, c.layout, 3);
      auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, out);
      TouchedSliceSets alone(3);
      for (uint32_t i = 0; i < 3; ++i) {
        AddTouchedSliceIntervals(GetTensorSramRanges(march, *add, *add->GetInputOutput(i)), alone[i]);
      }
      TouchedSliceSets together(3);
      ASSERT_EQ(CollectTouchedSramSlices(together, march, *add), 3u) << name << " " << c.name;
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(alone[i].empty()) << name << " " << c.name << ": operand " << i;
        EXPECT_EQ(together[i], alone[i]) << name << " " << c.name << ": operand " << i;
      }
      EXPECT_NE(alone[0], alone[2]) << name << " " << c.name << ": the case needs operands at different slices";
    }
  }
}

TEST(TouchedSramSlicesTest, OperandsOutsideSramAreSkippedEvenUnplaced) {
  testing::FakeMarchConfig march(kMarchV31, 8, 1);
  auto in = MakeFeature("in", {1, 8, 8, 8});
  auto out = MakeFeature("out", {1, 8, 8, 8});
  in->attributes->is_sram_needed = false;
  out->attributes->is_sram_needed = false;
  KindInst inst(ELEMENTWISE, {in}, {out});
  TouchedSliceSets sets(2);
  sets[1].emplace(3, 4);
  EXPECT_EQ(CollectTouchedSramSlices(sets, march, inst), 2u);
  EXPECT_TRUE(sets[0].empty());
  EXPECT_EQ(sets[1], (std::set<std::pair<int32_t, int32_t>>{{3, 4}}));

  out->attributes->is_sram_needed = true;  // and its range was never allocated
  EXPECT_DEATH(CollectTouchedSramSlices(sets, march, inst),
               "internal error: " + testsupport::RegexEscape("Invalid allocated sram range."));
}

}  // namespace
}  // namespace qxdk
