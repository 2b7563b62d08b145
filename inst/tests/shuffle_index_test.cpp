// The channel permutation of a SHUFFLE and its runs of consecutive channels.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// The channel count is the only extent that varies, as a shuffle permutes channels alone.
std::shared_ptr<Tensor> Feature(const char* name, uint32_t channels) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 4, 4, channels});
  return t;
}

// A run is a pair of first and last channel, both included, and grows only while the next index is
// one higher. {4, 5, 6, 7, 0, 1, 2, 3} breaks once, after 7; a descending index breaks at every
// step and leaves runs of one channel.
TEST(SetShuffleIndexTest, CutsThePermutationIntoRunsOfConsecutiveChannels) {
  using Runs = std::vector<std::pair<int32_t, int32_t>>;
  struct Case {
    const char* name;
    std::vector<int32_t> index;
    Runs want;
  };
  const Case kCases[] = {
      {"two halves swapped", {4, 5, 6, 7, 0, 1, 2, 3}, {{4, 7}, {0, 3}}},
      {"reversed", {3, 2, 1, 0}, {{3, 3}, {2, 2}, {1, 1}, {0, 0}}},
      {"identity", {0, 1, 2, 3}, {{0, 3}}},
  };
  for (const Case& c : kCases) {
    const auto channels = static_cast<uint32_t>(c.index.size());
    ShuffleInst shuffle("shuffle", Feature("in", channels), Feature("out", channels));
    shuffle.SetShuffleIndex(c.index);
    EXPECT_EQ(shuffle.shuffle_index_, c.index) << c.name;
    EXPECT_EQ(shuffle.channel_ranges_, c.want) << c.name;
    // A second index replaces the runs of the first.
    shuffle.SetShuffleIndex(std::vector<int32_t>(c.index.rbegin(), c.index.rend()));
    // The first index and the last differ in every case, so a leftover first run from the earlier
    // call would show here.
    EXPECT_EQ(shuffle.channel_ranges_.front().first, c.index.back()) << c.name;
  }
}

// Three entries for four input channels leave a channel without a place.
TEST(SetShuffleIndexDeathTest, IndexMustCoverTheInputChannels) {
  ShuffleInst shuffle("shuffle", Feature("in", 4), Feature("out", 4));
  EXPECT_DEATH(shuffle.SetShuffleIndex({0, 1, 2}), "shuffle input shuffle_index size illegal");
}

}  // namespace
}  // namespace qxdk
