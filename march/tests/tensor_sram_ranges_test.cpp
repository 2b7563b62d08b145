// The slices an instruction's operands touch: operands outside SRAM and unplaced operands.
#include "march/tensor_sram_ranges.h"

#include <gtest/gtest.h>

#include "march/tests/march_test_graph.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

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
