// The goal comparison of candidate groupings, the tile direction, the optical-pyramid level test
// and the check-message list.
#include "inst/layer_group_predicates.h"

#include <gtest/gtest.h>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

TEST(IsBetterByGoalTest, Cases) {
  struct Case {
    const char* name;
    uint32_t goal, balance;
    uint64_t ca, cb, da, db, ka, kb;
    bool want;
  };
  const Case cases[] = {
      {"larger key wins whatever the figures", 0, 2, 9, 1, 9, 1, 1, 0, true},
      {"smaller key loses", 1, 2, 1, 9, 1, 9, 0, 1, false},
      {"cycles: fewer", 0, 2, 1, 2, 9, 1, 0, 0, true},
      {"cycles: equal, fewer bytes", 0, 2, 5, 5, 1, 2, 0, 0, true},
      {"cycles: equal, more bytes", 0, 2, 5, 5, 3, 2, 0, 0, false},
      {"cycles: equal in both", 0, 2, 5, 5, 2, 2, 0, 0, true},
      {"ddr: fewer", 1, 2, 9, 1, 1, 2, 0, 0, true},
      {"ddr: equal, more cycles", 1, 2, 6, 5, 2, 2, 0, 0, false},
      {"ddr: equal in both", 1, 2, 5, 5, 2, 2, 0, 0, true},
      {"balance: equal in both", 2, 2, 5, 5, 2, 2, 0, 0, false},
      {"balance: no worse in both", 2, 2, 5, 6, 2, 2, 0, 0, true},
      {"balance: equal cycles, more bytes", 2, 2, 5, 5, 3, 2, 0, 0, false},
      {"balance: more cycles, not fewer bytes", 2, 2, 6, 5, 2, 2, 0, 0, false},
      {"balance f = 2: cycles decide", 2, 2, 2000, 1000, 20000, 100000, 0, 0, false},
      {"balance f = 1: bytes decide", 2, 1, 2000, 1000, 20000, 100000, 0, 0, true},
      {"balance: figures below the floors", 2, 2, 10, 20, 5, 1, 0, 0, true},
      {"balance: a faster, b fewer bytes, bytes decide", 2, 0, 1000, 2000, 100000, 20000, 0, 0, false},
      {"balance: a faster, b fewer bytes, cycles decide", 2, 100, 1000, 2000, 100000, 20000, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBetterByGoal(c.goal, c.balance, c.ca, c.cb, c.da, c.db, c.ka, c.kb), c.want) << c.name;
  }
}

TEST(IsBetterByGoalTest, OtherGoalIsUnreachable) {
  EXPECT_DEATH(IsBetterByGoal(3, 2, 1, 1, 1, 1, 0, 0), "goal \"first\" should not come here");
}

TEST(TileDirectionTest, ExactlyOneAxisMayDiffer) {
  struct Case {
    const char* name;
    T4<uint32_t> out;
    int direction;  // -1: the error
  };
  const Case cases[] = {
      {"along N", {2, 4, 4, 8}, 0},        {"along W", {1, 4, 12, 8}, 2},    {"along C", {1, 4, 4, 16}, 3},
      {"along H and W", {1, 8, 8, 8}, -1}, {"along none", {1, 4, 4, 8}, -1},
  };
  for (const Case& c : cases) {
    auto tile = MakeInst<TileInst>("tile", Tensors{testing::MakeFeature("in", {1, 4, 4, 8})},
                                   Tensors{testing::MakeFeature("out", c.out)});
    if (c.direction >= 0) {
      EXPECT_EQ(tile->GetTileDirection(), static_cast<uint32_t>(c.direction)) << c.name;
    } else {
      EXPECT_DEATH(tile->GetTileDirection(), "tile should be done on exactly one direction!") << c.name;
    }
  }
  auto bare = MakeInst<TileInst>("tile", Tensors{}, Tensors{});
  EXPECT_THROW(bare->GetTileDirection(), std::out_of_range);
}

TEST(OpticalPyramidLevelsTest, LevelsWithAndWithoutOutputs) {
  auto pyramid = MakeInst<OpticalPyramidInst>("p", Tensors{}, Tensors{});
  pyramid->scalar_output_index = {{2, 0}};
  pyramid->grad_output_index = {{4, 1}};
  EXPECT_TRUE(OpticalPyramidLevelsWithoutOutputs(*pyramid, 0, 1));
  EXPECT_FALSE(OpticalPyramidLevelsWithoutOutputs(*pyramid, 0, 2));
  EXPECT_TRUE(OpticalPyramidLevelsWithoutOutputs(*pyramid, 3, 3));
  EXPECT_FALSE(OpticalPyramidLevelsWithoutOutputs(*pyramid, 3, 4));
  EXPECT_TRUE(OpticalPyramidLevelsWithoutOutputs(*pyramid, 4, 2)) << "an empty range";
}

TEST(AppendCheckMessageTest, EmptyTextIsNotAppended) {
  std::vector<std::string> messages;
  AppendCheckMessage(messages, "", "");
  AppendCheckMessage(messages, "warp: ", "kernel too large");
  AppendCheckMessage(messages, "", "second");
  EXPECT_EQ(messages, (std::vector<std::string>{"warp: kernel too large", "second"}));
}

}  // namespace
}  // namespace qxdk
