// The adviser request of a group and the advice of an answer: the decoding rules, the normalised
// SRAM records of an empty beginning, the request sent over the socket, and the driver's answer to
// advice that is not valid.
#include "backend/search/adviser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "backend/search/tests/search_fixture.h"
#include "backend/search/trial_driver.h"
#include "testsupport/scripted_adviser.h"

namespace qxdk {
namespace {

using testing::SearchFixture;

AdviceReply Answer(std::initializer_list<std::pair<int, float>> words) {
  AdviceReply answer{};
  for (const auto& [index, value] : words) answer[static_cast<size_t>(index)] = value;
  return answer;
}

TEST(AdviserTest, DecodesTheAnswer) {
  // Class scores 0.5, 0.9, 0.9, 0.1, 0.2: the tie keeps class 1, whose H and W come from words 7
  // and 8; 2.5 rounds to 3 and 2.49 to 2.
  MLTileAdvice a = DecodeAdvice(Answer({{0, 0.1f},
                                        {1, 0.5f},
                                        {2, 0.9f},
                                        {3, 0.9f},
                                        {4, 0.1f},
                                        {5, 0.2f},
                                        {6, 7.0f},
                                        {7, 2.5f},
                                        {8, 2.49f},
                                        {9, 5.0f},
                                        {10, 0.0f},
                                        {11, 1.0f},
                                        {13, -1.0f},
                                        {14, 0.5f}}));
  EXPECT_TRUE(a.valid);
  EXPECT_EQ(a.split_class, 1);
  EXPECT_EQ(a.sn, (T4<uint32_t>{1, 3, 2, 1}));
  // A decision score of exactly 0 is false and unsure; exactly 1 is true and not unsure.
  EXPECT_FALSE(a.keep);
  EXPECT_TRUE(a.keep_unsure);
  EXPECT_TRUE(a.prefree);
  EXPECT_FALSE(a.prefree_unsure);
  EXPECT_FALSE(a.aligned_split);
  EXPECT_TRUE(a.conv_fin);
  EXPECT_TRUE(a.conv_fin_unsure);
  EXPECT_FALSE(a.mode_pp_single);
  EXPECT_FALSE(a.mode_share);

  const MLTileAdvice b = DecodeAdvice(Answer({{0, 0.0f}, {3, 1.0f}, {6, 9.0f}, {9, 4.0f}, {16, 2.0f}, {15, 1.0f}}));
  EXPECT_FALSE(b.valid);
  EXPECT_EQ(b.split_class, 2) << "C alone";
  EXPECT_EQ(b.sn, (T4<uint32_t>{1, 1, 1, 4}));
  EXPECT_TRUE(b.mode_share);
  EXPECT_FALSE(b.mode_pp_single);
}

TEST(AdviserTest, RequestOfAGroupWithEmptySram) {
  SearchFixture f(2);
  auto group = f.Group(0, 1);
  AdviserRequest request;
  BuildAdviserRequest(request, *group, nullptr, f.insts);
  EXPECT_EQ(request.tensor_count, 3u);
  EXPECT_EQ(request.edges, (std::vector<uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(request.node_features.size(), 3u * 22u);
  ASSERT_EQ(request.sram_ranges.size(), 128u);
  const float want[4] = {0.0f, -0.6558f, -1.1862f, -0.9168f};
  for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(request.sram_ranges[i], want[i % 4], 5e-5) << i;
  // The produced tensors carry the code of their definer's type, ELEMENTWISE 4.
  EXPECT_FLOAT_EQ(request.node_features[0], 0.0f);
  EXPECT_FLOAT_EQ(request.node_features[22], 4.0f);
}

TEST(AdviserTest, AdviceThatIsNotValidRejectsALongerGroupAtOnce) {
  std::vector<uint8_t> reply;
  testing::AppendStatus(reply, 0);
  for (const size_t count : {1u, 5u, 4u, 4u, 3u}) testing::AppendItem(reply, std::vector<float>(count, -1.0f));
  testing::AdviserScript script;
  script.reply = reply;
  testing::ScriptedAdviser adviser(script);
  SearchFixture f(2);
  f.options.ml_advised = 1;
  auto group = f.Group(0, 1);
  ipc::Socket socket{adviser.compiler_fd(), -1};
  const LayerGroup::TryAllocationResult r = MakeChoices1(f.Settings(kGoalCycle), *group, f.insts, &socket);
  EXPECT_EQ(r.status_code, LayerGroup::CANNOT_RUN);
  EXPECT_EQ(StatusesOf(r), (std::set<int32_t>{LayerGroup::CANNOT_RUN}));
  EXPECT_TRUE(f.log->entries.empty()) << "no trial runs";
  const testing::ReceivedRequest& received = adviser.Finish();
  EXPECT_EQ(received.command, 0);
  ASSERT_EQ(received.vectors.size(), 3u);
  EXPECT_EQ(received.vectors[0].size(), 3u * 22u * sizeof(float));
  EXPECT_EQ(received.vectors[1].size(), 4u * sizeof(uint64_t));
  EXPECT_EQ(received.vectors[2].size(), 128u * sizeof(float));
}

}  // namespace
}  // namespace qxdk
