// The compute dimension of the split channel-max instruction and its checks.
#include "inst/split_channel_max_out_inst.h"

#include <gtest/gtest.h>

#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::FakeInst;
using testing::MakeFeature;

std::shared_ptr<Inst> SplitChannelMax(std::vector<std::shared_ptr<Tensor>> outputs) {
  // The input stays 2x7x9x2 in every case, so an expected value such as {6, 5, 1, 1} can only come
  // from the output's dimensions.
  auto in = MakeFeature("index_and_value", {2, 7, 9, 2});
  return std::make_shared<FakeInst>(SPLIT_CHANNEL_MAX, "cmax_split_output", std::vector{in}, std::move(outputs));
}

// N and H are taken from the output through its mapper, and W and C become 1. A missing N entry
// counts as batch 1, and two N entries multiply: 2 * 3 = 6.
TEST(SplitChannelMaxOutInstTest, ComputeDimKeepsBatchAndRows) {
  struct Case {
    const char* name;
    std::vector<int32_t> mapper;
    std::vector<uint32_t> dims;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"four dimensions", {0, 1, 2, 3}, {2, 7, 9, 64}, {2, 7, 1, 1}},
      {"h, w, c only: batch 1", {1, 2, 3}, {7, 9, 64}, {1, 7, 1, 1}},
      {"two leading dimensions fold into n", {0, 0, 1, 2, 3}, {2, 3, 5, 9, 1}, {6, 5, 1, 1}},
  };
  for (const auto& c : kCases) {
    auto out = Tensor::CreateDefaultFeature("out");
    out->SetDimVectorMapper(c.mapper);
    out->SetRealDimVector(c.dims);
    EXPECT_EQ(SplitChannelMaxOutComputeDim(*SplitChannelMax({out})), c.want) << c.name;
  }
}

// Exactly one output is required, so none and two both end in an internal error with an empty
// message.
TEST(SplitChannelMaxOutInstDeathTest, NeedsOneOutputWithDimensions) {
  auto a = MakeFeature("a", {1, 2, 3, 1});
  auto b = MakeFeature("b", {1, 2, 3, 1});
  EXPECT_DEATH(SplitChannelMaxOutComputeDim(*SplitChannelMax({})), "internal error: \n");
  EXPECT_DEATH(SplitChannelMaxOutComputeDim(*SplitChannelMax({a, b})), "internal error: \n");
  // A single output passes the count check and fails later, when its dimensions are read without
  // having been set; hence the different message.
  EXPECT_DEATH(SplitChannelMaxOutComputeDim(*SplitChannelMax({Tensor::CreateDefaultFeature("bare")})),
               "internal error: should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
