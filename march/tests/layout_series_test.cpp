// The second generation's layout series: both tables, the layout an Inst really uses, reorder
// costs and reorder legality.
#include <gtest/gtest.h>

#include <memory>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// Each row asks three directly built configurations for the layout of one series at one bit size.
// A valid pair with no layout answers LAYOUT_NUM, as with 2h2w at 4 bits, so callers must compare
// against it before using the id. An invalid bit size or series stops the process instead.
TEST(LayoutSeriesTest, SeriesToLayoutByMarch) {
  V31Config doraq(kMarchV31);
  V31Config doraq_e(kMarchV3E);
  V31Config k317(kMarchV3S);
  struct Case {
    const char* name;
    uint32_t series;
    uint32_t bits;
    // The expected ids stand in the order in which the three configurations are built above:
    // kMarchV31, kMarchV3E, kMarchV3S.
    uint32_t v31, v3e, v3s;
  };
  // No column follows from another. kMarchV3S agrees with kMarchV31 on 2h16w (190 at 4 bits), but
  // with kMarchV3E on 2h32w (192 at 8 bits, where kMarchV31 has 195). A change to one march's
  // table therefore needs its own check here.
  const Case kCases[] = {
      {"2h16w 4 bits", V31Config::L_2H_16W_8C, 4, 190, 248, 190},
      {"2h16w 32 bits", V31Config::L_2H_16W_8C, 32, 193, 251, 193},
      {"2h32w 8 bits", V31Config::L_2H_32W_4C, 8, 195, 192, 192},
      {"2h32w 32 bits", V31Config::L_2H_32W_4C, 32, 337, 450, 450},
      {"2h2w 4 bits has none", V31Config::L_2H_2W_64C, 4, LAYOUT_NUM, LAYOUT_NUM, LAYOUT_NUM},
      {"2h2w 16 bits", V31Config::L_2H_2W_64C, 16, 252, 338, 338},
      {"all C 4 bits has none", V31Config::L_ALL_C, 4, LAYOUT_NUM, LAYOUT_NUM, LAYOUT_NUM},
      {"all C 32 bits", V31Config::L_ALL_C, 32, 214, 136, 214},
      {"all W 16 bits", V31Config::L_ALL_W, 16, 205, 24, 205},
      {"8w8c 32 bits", V31Config::L_8W_8C, 32, 72, 62, 62},
      {"128w2c 16 bits", V31Config::L_128W_2C, 16, 226, 28, 226},
      {"16n8c 4 bits", V31Config::L_16N_8C, 4, 219, 219, 219},
      {"4g8n 8 bits", V31Config::L_4G_8N, 8, 223, 223, 223},
      {"4g8n 16 bits has none", V31Config::L_4G_8N, 16, LAYOUT_NUM, LAYOUT_NUM, LAYOUT_NUM},
      {"32n8c 8 bits", V31Config::L_32N_8C, 8, 229, 229, 229},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(doraq.GetLayoutBySeries(c.series, c.bits), c.v31) << c.name;
    EXPECT_EQ(doraq_e.GetLayoutBySeries(c.series, c.bits), c.v3e) << c.name;
    EXPECT_EQ(k317.GetLayoutBySeries(c.series, c.bits), c.v3s) << c.name;
  }
  // Bad arguments are fatal rather than answered with LAYOUT_NUM: 64 is no accepted bit size, and
  // 14 is one past the last series, 13.
  EXPECT_DEATH(doraq.GetLayoutBySeries(V31Config::L_2H_16W_8C, 64), "invalid bit size 64");
  EXPECT_DEATH(doraq.GetLayoutBySeries(14, 8), "invalid layout series");
}

// The reverse table is counted per series for each march. The part that moves with the march is 44
// layouts: they join the 56 fixed ones of series 0 (100 in all) or the 57 fixed ones of series 1
// (101 in all), so the total of 342 stays the same.
TEST(LayoutSeriesTest, LayoutToSeriesTableHolds342Layouts) {
  struct MarchRow {
    const char* name;
    uint32_t code;
    uint32_t march_dependent_series;
  };
  const MarchRow kRows[] = {{"doraq", kMarchV31, 0}, {"doraq-e", kMarchV3E, 1}, {"doraq-k317-03", kMarchV3S, 0}};
  // A sample of 36 of the 44 layouts whose series depends on the march.
  const uint32_t kSomeMarchDependent[] = {191, 192, 193, 198, 200, 237, 241, 243, 245, 278, 279, 295,
                                          297, 301, 302, 324, 325, 327, 330, 386, 388, 390, 401, 403,
                                          405, 416, 418, 420, 439, 441, 443, 505, 506, 513, 515, 517};
  for (const MarchRow& row : kRows) {
    auto made = MakeMarchConfig(row.code);
    // The series methods belong to V31Config, so the factory's result is cast down. The reference
    // form throws if the factory built another type, and made must outlive march.
    const auto& march = dynamic_cast<const V31Config&>(*made);
    uint32_t count = 0;
    // One counter for each series from 0 to 13; at() throws if the table ever answers a larger
    // series.
    std::array<uint32_t, 14> per_series{};
    for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
      // The presence check has to come first, because GetFeatureLayoutSeries stops the process for
      // a layout that has no series.
      if (!march.HasFeatureLayoutSeries(layout)) continue;
      ++count;
      ++per_series.at(march.GetFeatureLayoutSeries(layout));
    }
    EXPECT_EQ(count, 342u) << row.name;
    for (uint32_t layout : kSomeMarchDependent) {
      EXPECT_EQ(march.GetFeatureLayoutSeries(layout), row.march_dependent_series) << row.name << " layout " << layout;
    }
    // Only the sum of series 0 and 1 is the same for the three marches: 56 and 57 fixed layouts
    // plus the 44 that move between them, 157 together.
    EXPECT_EQ(per_series[0] + per_series[1], 56u + 44u + 57u) << row.name;
    EXPECT_EQ(per_series[2], 54u) << row.name;
    EXPECT_EQ(per_series[3], 57u) << row.name;
    EXPECT_EQ(per_series[4], 57u) << row.name;
    EXPECT_EQ(per_series[5], 2u) << row.name;
    EXPECT_EQ(per_series[6], 8u) << row.name;
    // These seven single-layout series complete the total: 157 + 54 + 57 + 57 + 2 + 8 + 7 = 342.
    for (uint32_t s = 7; s <= 13; ++s) EXPECT_EQ(per_series[s], 1u) << row.name << " series " << s;
    EXPECT_EQ(per_series[row.march_dependent_series], row.march_dependent_series == 0 ? 100u : 101u) << row.name;
  }
  V31Config doraq(kMarchV31);
  // Ids below LAYOUT_NUM can still lack a series, and the lookup then stops rather than returning
  // a marker.
  for (uint32_t layout : {0u, 39u, 130u, 184u, 218u}) {
    EXPECT_DEATH(doraq.GetFeatureLayoutSeries(layout), "unknown layout series") << layout;
  }
}

// The third argument picks the dimension order within a series. It changes the layout id but keeps
// the block: order 1 gives 191 for int8, and order 6 gives another id with the same block as 191.
TEST(LayoutSeriesTest, LayoutBySeriesAndElementTypeInAnOrder) {
  V31Config doraq(kMarchV31);
  EXPECT_EQ(doraq.GetLayoutBySeriesAndElementType(V31Config::L_2H_16W_8C, ELEMENT_TYPE_INT8, 1), 191u);
  // The order 6 variant is checked by its properties, order and block, and not by a fixed id.
  const uint32_t cnhw = doraq.GetLayoutBySeriesAndElementType(V31Config::L_2H_16W_8C, ELEMENT_TYPE_INT8, 6);
  EXPECT_EQ(GetLayoutOrderType(cnhw), 6u);
  EXPECT_TRUE(IsSameLayoutBlock(cnhw, 191));
  EXPECT_EQ(doraq.GetLayoutBySeriesAndElementType(V31Config::L_ALL_C, ELEMENT_TYPE_INT16, 0), 213u);
}

// Both instructions share the same tensors and the same requested layout, so the instruction kind
// alone makes the difference. The convolution gets the order 6 variant with an unchanged block,
// while pooling keeps the layout it was given.
TEST(LayoutSeriesTest, ActualLayoutOfAConvIsItsCnhwVariant) {
  V31Config doraq(kMarchV31);
  auto in = MakeFeature("in", {1, 2, 16, 8});
  auto out = MakeFeature("out", {1, 2, 16, 8});
  KindInst conv(CONV, {in}, {out});
  KindInst pooling(POOLING, {in}, {out});
  const uint32_t actual = doraq.GetActualLayout(conv, LAYOUT_NHCW_2H16W8C);
  EXPECT_EQ(GetLayoutOrderType(actual), 6u);
  EXPECT_TRUE(IsSameLayoutBlock(actual, LAYOUT_NHCW_2H16W8C));
  EXPECT_EQ(doraq.GetActualLayout(pooling, LAYOUT_NHCW_2H16W8C), static_cast<uint32_t>(LAYOUT_NHCW_2H16W8C));
}

// The candidate set is passed to both calls without being cleared, so the native layout is already
// in it when the accelerator mark is set. The second expectation is thus the union of the two
// calls, with the 256C layout brought in by the mark.
TEST(LayoutSeriesTest, AddBoundaryTensorLayoutByAcceleratorMark) {
  V31Config doraq(kMarchV31);
  auto t = MakeFeature("t", {1, 1, 1, 8});
  std::set<uint32_t> candidates;
  doraq.AddBoundaryTensorLayout(*t, &candidates);
  EXPECT_EQ(candidates, std::set<uint32_t>{LAYOUT_NHWC_NATIVE});
  t->attributes->on_accelerator = true;
  doraq.AddBoundaryTensorLayout(*t, &candidates);
  EXPECT_EQ(candidates, (std::set<uint32_t>{LAYOUT_NHWC_NATIVE, LAYOUT_NHWC_256C}));
}

// QueryReorderMap picks a cost formula from the layout pair and the bit size, and the callback it
// returns applies that formula to an extent.
TEST(QueryReorderMapTest, CostBySeriesRule) {
  V31Config doraq(kMarchV31);
  struct Case {
    const char* name;
    uint32_t from, to, bits;
    T4<uint32_t> extent;
    uint64_t want;
  };
  // The extents lie just past a block edge, such as 3 rows over 2, 33 columns over 32, 129 over
  // 128 and 9 channels over 8, so a formula that rounded down would give a different cost.
  // Expectations written as products keep their factors visible: the channel rule gives 3 * 32 * 2
  // + 36 = 228, and the two-channel rows give 48 at 16 bits and 132 at 4 bits.
  const Case kCases[] = {
      {"two-row rule", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H32W4C, 8, {1, 3, 33, 9}, 52},
      {"two-row rule through 2h2w", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H2W64C, 8, {1, 3, 33, 9}, 52},
      {"channel rule", LAYOUT_NHCW_2H16W8C, LAYOUT_NHWC_256C, 8, {1, 3, 17, 9}, 1 * (3 * 32 * 2) + 36},
      {"column rule 8 bits", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_256W, 8, {1, 3, 129, 9}, 2 * (2 * 2 * 24) + 36},
      {"column rule 16 bits", LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_256W, 16, {1, 3, 129, 9}, 3 * (2 * 2) * 16 + 36},
      {"two channels at 16 bits take the 32-bit formula",
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_128W2C,
       16,
       {1, 3, 65, 9},
       2 * 2 * 2 + 40},
      {"two channels at 4 bits take the 8-bit formula",
       LAYOUT_NHCW_2H16W8C,
       LAYOUT_NHCW_128W2C,
       4,
       {1, 3, 129, 9},
       1 * (2 * 2 * 24) + 36},
  };
  for (const Case& c : kCases) EXPECT_EQ(doraq.QueryReorderMap(c.from, c.to, c.bits)(c.extent), c.want) << c.name;
  // The query itself succeeds for 4 bits with this pair; the bit width is refused only when the
  // callback runs. An unsupported pair, in contrast, ends the process in the query, before there
  // is a callback.
  const ReorderCostCallback bad_width = doraq.QueryReorderMap(LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_256W, 4);
  EXPECT_EXIT(bad_width({1, 1, 1, 1}), ::testing::ExitedWithCode(2), "ERROR: not support bitwidth");
  EXPECT_EXIT(doraq.QueryReorderMap(LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H16W4C, 8), ::testing::ExitedWithCode(2),
              "ERROR: not support reorder pair");
}

// A reorder is legal in one step if its source or its target is of the 2h16w8c series. Reorders
// between two other series answer false, and a pair within one series breaks the precondition that
// the series differ.
TEST(IsLegalReorderTest, OneStepWhenEitherSideIsTheTwoRowSixteenColumnSeries) {
  V31Config doraq(kMarchV31);
  // Shape and element type are equal on both sides, so only the two layouts can decide the answer.
  const auto reorder = [](uint32_t from, uint32_t to) {
    return MakeReorderInst("r", MakeFeature("in", {1, 2, 16, 8}, ELEMENT_TYPE_INT8, from),
                           MakeFeature("out", {1, 2, 16, 8}, ELEMENT_TYPE_INT8, to));
  };
  EXPECT_TRUE(doraq.IsLegalReorder(*reorder(LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_256W)));
  EXPECT_FALSE(doraq.IsLegalReorder(*reorder(LAYOUT_NHCW_256W, LAYOUT_NHWC_256C)));
  // Both layouts are of the all-W series, so the check stops the process instead of answering
  // false.
  EXPECT_DEATH(doraq.IsLegalReorder(*reorder(LAYOUT_NHCW_256W, LAYOUT_NHCW_128W)), "from_series != to_series");
}

}  // namespace
}  // namespace qxdk
