// The cost records of first-generation instructions on both chips' configurations (the builders
// live with the instructions; their configurations are made here).
#include "isa/q7/q7_cost_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

TEST(Q7CostRecordsTest, ReorderAndFetchResizedImage) {
  struct Case {
    uint32_t param2;
    uint32_t param3;
    uint64_t reorder;
    uint64_t fetch;
  };
  const Case kCases[] = {{0, 7, 2, 1}, {5, 8, 12, 12}, {0, 8, 2, 2}, {3, 0, 8, 4}};
  for (const Case& c : kCases) {
    const auto q7 = MakeMarchConfig(kMarchQ7);
    isa::Q7Reorder reorder;
    reorder.SetParam2(c.param2);
    EXPECT_EQ(MakeQ7ReorderTqf(*q7, reorder).cost, c.reorder) << c.param2;
    isa::Q7FetchResizedImage fetch;
    fetch.SetParam2(c.param2);
    fetch.SetParam3(c.param3);
    EXPECT_EQ(MakeQ7FetchResizedImageTqf(*q7, fetch).cost, c.fetch) << c.param2 << " " << c.param3;
    const auto q7a = MakeMarchConfig(kMarchQ7A);
    isa::Q7AReorder reorder_a;
    reorder_a.SetParam2(c.param2);
    EXPECT_EQ(MakeQ7ReorderTqf(*q7a, reorder_a).cost, c.reorder) << c.param2;
    const TQFBase record = MakeQ7ReorderTqf(*q7a, reorder_a);
    EXPECT_EQ(record.second_cost, 0u);
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.record_id, -1);
  }
  // A class of the other chip is refused.
  const auto q7a = MakeMarchConfig(kMarchQ7A);
  EXPECT_DEATH(MakeQ7ReorderTqf(*q7a, isa::Q7Reorder{}), "typed != nullptr");
}

TEST(Q7CostRecordsTest, FetchRoiAndPooling) {
  const auto q7 = MakeMarchConfig(kMarchQ7);
  isa::Q7SetFetchRoi set;
  isa::Q7FetchRoi fetch;
  EXPECT_EQ(MakeQ7FetchRoiTqf(*q7, set, fetch).cost, 24u);
  fetch.SetParam1(1);
  EXPECT_EQ(MakeQ7FetchRoiTqf(*q7, set, fetch).cost, 31u);
  // 2 x 3 lines of 17 bytes: 3 units of 8 bytes, or 2 of 16 at 8 cycles each.
  set.SetParam0(1);
  set.SetParam4(2);
  set.SetParam2(16);
  EXPECT_EQ(MakeQ7FetchRoiTqf(*q7, set, fetch).cost, 6u * 8 * 2 + 23);
  fetch.SetParam1(0);
  EXPECT_EQ(MakeQ7FetchRoiTqf(*q7, set, fetch).cost, 6u * 3 + 23);

  // Input 5 rows, 9 columns, 3 channel groups: 2 (3 with the top padding) rows of 2 column groups.
  isa::Q7ASetFeature feature;
  feature.SetParam2(4);
  feature.SetParam3(8);
  feature.SetParam4(2);
  isa::Q7APooling pooling;
  const auto q7a = MakeMarchConfig(kMarchQ7A);
  EXPECT_EQ(MakeQ7PoolingTqf(*q7a, pooling, feature).cost, 3u * 2 * 2 + 10);
  pooling.SetParam1(1);
  EXPECT_EQ(MakeQ7PoolingTqf(*q7a, pooling, feature).cost, 3u * 3 * 2 + 10);
}

TEST(Q7CostRecordsTest, RoiResizeByRatio) {
  const auto q7 = MakeMarchConfig(kMarchQ7);
  isa::Q7SetFeature feature;
  isa::Q7SetOutput output;
  // 2 channel groups, 3 output rows, output width 10 (3 groups of 4): f = 18.
  feature.SetParam4(1);
  output.SetParam8(2);
  output.SetParam9(9);
  struct Case {
    const char* name;
    uint32_t input_width;
    uint64_t want;
  };
  const Case kCases[] = {
      {"ratio 1", 10, (3 * (2 * 18 + 15) + 1) / 2},
      {"ratio 2 is not above 2", 20, (3 * (2 * 18 + 15) + 1) / 2},
      {"ratio 2.5", 25, (3 * (45 + 15) + 1) / 2},
  };
  for (const Case& c : kCases) {
    feature.SetParam3(c.input_width - 1);
    EXPECT_EQ(MakeQ7RoiResizeTqf(*q7, feature, output).cost, c.want) << c.name;
  }
}

TEST(Q7CostRecordsTest, PostProcessSetUpOnTheLastDetectionBlock) {
  const auto q7a = MakeMarchConfig(kMarchQ7A);
  isa::Q7ASetPostProcessBlock block;
  isa::Q7ASetPostProcessParam params;
  isa::Q7APostProcess post;
  block.SetParam2(1);
  block.SetParam3(2);
  params.SetParam3(3);
  const uint64_t l = 3u * 2 * 4 * 3;
  TQFBase record = MakeQ7PostProcessTqf(*q7a, block, params, post);
  EXPECT_EQ(record.cost, l);
  EXPECT_EQ(record.second_cost, l);
  block.SetBlockLastFlag(1);
  record = MakeQ7PostProcessTqf(*q7a, block, params, post);
  EXPECT_EQ(record.cost, 40000 + l);
  EXPECT_EQ(record.second_cost, 4386294 + l);
  // Given sizes replace both terms by the fitted one.
  record = MakeQ7PostProcessTqf(*q7a, block, params, post, 100, 10);
  const auto fitted = static_cast<uint64_t>(std::ceil(0.07747 * 100 * 100 + 46.34 * 100 + 0.1726 * 100 + 7.573));
  EXPECT_EQ(record.cost, fitted + l);
  EXPECT_EQ(record.second_cost, fitted + l);
  // Not a detection post-process: no set-up.
  post.SetParam0(1);
  EXPECT_EQ(MakeQ7PostProcessTqf(*q7a, block, params, post).cost, l);
}

}  // namespace
}  // namespace qxdk
