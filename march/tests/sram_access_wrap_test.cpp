// The wrap-around test of an SRAM access: a circular range is taken to end with its last slice
// group, and an access wraps when it needs more rows than lie between its start and that end.
#include <gtest/gtest.h>

#include <memory>

#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

TEST(SramAccessWrapsAroundTest, RowsUpToTheEndOfTheLastGroupDoNotWrap) {
  auto march = MakeMarchConfig(kMarchQ7);
  // Sixteen blocks along w, one after another in SRAM.
  auto t = MakeFeature("t", {1, 1, 128, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  const uint32_t block_rows = t->GetSramBlockBytes(*march);
  ASSERT_GT(block_rows, 0u);
  const uint32_t needed = 16 * block_rows;
  auto load = MakeLoadInst("l", t);
  const Roi whole({0, 0, 0, 0}, {1, 1, 128, 4});
  struct Case {
    const char* name;
    uint32_t start_row;
    uint32_t range_begin;
    uint32_t range_end;
    bool want;
  };
  const uint32_t end = march->slice_height;
  const Case kCases[] = {
      {"exactly up to the group's end", end - needed, end - needed, end, false},
      {"one row more", end - needed + 1, end - needed, end, true},
      {"a range ending mid-group reaches its group's end", end - needed, end - needed - 8, end - 8, false},
  };
  for (const auto& c : kCases) {
    t->sram_range =
        SramRange(TensorBlockUnits(*t, *march), march->slice_height, 0, c.range_begin, c.range_end - c.range_begin);
    t->sram_position = SramPosition(0, static_cast<int32_t>(c.start_row));
    EXPECT_EQ(march->SramAccessWrapsAround(true, *load, *t, whole), c.want) << c.name;
  }
}

TEST(SramAccessWrapsAroundDeathTest, InvalidRange) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto t = MakeFeature("t", {1, 1, 32, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  auto load = MakeLoadInst("l", t);
  EXPECT_DEATH(march->SramAccessWrapsAround(true, *load, *t, Roi({0, 0, 0, 0}, {1, 1, 32, 4})),
               "tensor t sram range is invalid");
}

}  // namespace
}  // namespace qxdk
