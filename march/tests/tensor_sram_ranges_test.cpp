// The slices an instruction's operands touch: operands outside SRAM and unplaced operands, and
// each operand's own slices when all of them are placed.
#include "march/tensor_sram_ranges.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The first operand of an element-wise sum placed in a ring of `groups` slice groups from slice
// group 2, starting `first_row` rows into it: a range of one group gives its slices whatever rows
// the window takes (at the range's start, at an offset, or coming round the ring's end), and a
// range of several gives the groups the window's rows lie in, as the walk of its rows does.
TEST(TouchedSramSlicesTest, ARangeOfOneSliceGroupGivesItsSlicesWhereverItsWindowLies) {
  struct Case {
    const char* name;
    uint32_t range_offset;                              // the ring's first row in its first group
    uint32_t range_rows;                                // the ring's rows
    uint32_t first_row;                                 // the tensor's first row, counted from the ring's first
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // the groups touched, counted from the first
  };
  for (const char* name : {"V31", "V3E", "V3S"}) {
    const V31Config& march = march_test::RealV31Config(name);
    const uint32_t height = march.slice_height;
    const std::vector<Case> kCases = {
        {"one group, the window at its start", 0, height, 0, {{0, 0}}},
        {"one group, the ring at an offset", height / 2, height / 2, 0, {{0, 0}}},
        {"one group, the window coming round the ring's end", 0, height, height - 1, {{0, 0}}},
        {"four groups, the window in the second", 0, 4 * height, height, {{1, 1}}},
        {"four groups, the window across the first two", 0, 4 * height, height - 1, {{0, 1}}},
        {"four groups, the window coming round to the first", 0, 4 * height, 4 * height - 1, {{0, 0}, {3, 3}}},
    };
    for (const Case& c : kCases) {
      const std::string label = std::string(name) + " " + c.name;
      auto a = march_test::MakePlacedFeature(march, "a", {1, 8, 16, 8}, LAYOUT_NHCW_2H16W8C, 0);
      auto b = march_test::MakePlacedFeature(march, "b", {1, 8, 16, 8}, LAYOUT_NHCW_2H16W8C, 0);
      auto out = march_test::MakePlacedFeature(march, "out", {1, 8, 16, 8}, LAYOUT_NHCW_2H16W8C, 1);
      const uint32_t width = a->sram_range.slice_width;
      const uint32_t start = 2 * width;
      a->sram_range = SramRange(width, height, start, c.range_offset, c.range_rows);
      a->sram_range.circular = 1;
      const uint32_t row = c.range_offset + c.first_row % c.range_rows;
      a->sram_position =
          SramPosition(static_cast<int32_t>(start + row / height * width), static_cast<int32_t>(row % height));
      auto add = MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, out);
      std::set<std::pair<int32_t, int32_t>> expected;
      for (const auto& [first, last] : c.groups) {
        expected.emplace(static_cast<int32_t>(start + first * width),
                         static_cast<int32_t>(start + (last + 1) * width - 1));
      }
      std::set<std::pair<int32_t, int32_t>> walked;
      AddTouchedSliceIntervals(GetTensorSramRanges(march, *add, *a), walked);
      EXPECT_EQ(walked, expected) << label << ": the walk of the window's rows";
      for (const bool checking : {false, true}) {
        SetTouchedSramSlicesCrossCheck(checking);
        const uint64_t checks = TouchedSramSlicesCrossChecks();
        TouchedSliceSets sets(3);
        ASSERT_EQ(CollectTouchedSramSlices(sets, march, *add), 3u) << label;
        EXPECT_EQ(sets[0], expected) << label << (checking ? ", checked" : "");
        if (checking) {
          EXPECT_GT(TouchedSramSlicesCrossChecks(), checks) << label << ": b and out are in one group";
        }
      }
      SetTouchedSramSlicesCrossCheck(false);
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
