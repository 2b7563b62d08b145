// The second-generation post-process record of 32-bit encoded bias words.
#include "march/v31_post_process_from_int32.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

// Whether a convolution scales its output belongs to another part of the configuration.
class PostProcessTestConfig : public V31Config {
 public:
  using V31Config::V31Config;
  bool EnableOutputScale(const Inst&) const override { return false; }
};

// Groups of 8 channels: channel c's 64-bit word has low half 100 + c and high half 0, and its
// sum-in word is `sumin_word`.
std::vector<uint32_t> Words(size_t groups, uint32_t sumin_word) {
  // One group is 32 words: 16 for the eight bias pairs, 8 sum-in words, then 8 of filler. Biases
  // keep counting across groups, so group 1 starts at 108.
  std::vector<uint32_t> words;
  for (size_t g = 0; g < groups; ++g) {
    for (uint32_t c = 0; c < 8; ++c) {
      words.push_back(100 + c + 8 * static_cast<uint32_t>(g));
      words.push_back(0);
    }
    for (int c = 0; c < 8; ++c) words.push_back(sumin_word);
    // The filler must never reach a result: read as a sum-in word, its low 15 bits would give
    // scale 0x3eef and fail the comparisons.
    for (int c = 0; c < 8; ++c) words.push_back(0xdeadbeef);
  }
  return words;
}

TEST(V31PostProcessFromInt32Test, ChannelsAndSuminScale) {
  const PostProcessTestConfig config(kMarchV31);
  // Low 15 bits 1, bit 15 set (ignored), bits 16 to 21 all set: scale 1, right shift -1.
  const auto pp = BuildV31PostProcessFromInt32Bias(config, nullptr, Words(1, 0x003f8001u), false);
  ASSERT_NE(pp, nullptr);
  ASSERT_EQ(pp->bias_data.size(), 8u);
  EXPECT_EQ(pp->bias_data[0], 100);
  EXPECT_EQ(pp->bias_data[7], 107);
  EXPECT_TRUE(pp->enable_sumin_scale);
  EXPECT_EQ(pp->sumin_scale, std::vector<uint16_t>(8, 1));
  // The six shift bits are signed, so all ones read as -1 rather than 63.
  EXPECT_EQ(pp->sumin_rshift, std::vector<int8_t>(8, -1));

  const auto two = BuildV31PostProcessFromInt32Bias(config, nullptr, Words(2, 0x00050003u), false);
  EXPECT_EQ(two->bias_data.size(), 16u);
  // Channel 8 is the first of the second group, so its bias lies at word 32; reading 108 shows
  // that the sum-in and filler words of group 0 were stepped over.
  EXPECT_EQ(two->bias_data[8], 108);
  EXPECT_EQ(two->sumin_scale, std::vector<uint16_t>(16, 3));
  EXPECT_EQ(two->sumin_rshift, std::vector<int8_t>(16, 5));

  // With the last argument true, the sum-in scale stays off although the words still carry one.
  EXPECT_FALSE(BuildV31PostProcessFromInt32Bias(config, nullptr, Words(1, 1), true)->enable_sumin_scale);
}

TEST(V31PostProcessFromInt32Test, Refusals) {
  const PostProcessTestConfig config(kMarchV31);
  std::vector<uint32_t> forty_eight = Words(2, 0);
  // 48 words are one and a half groups: the second keeps its bias pairs but loses its sum-in words
  // and filler.
  forty_eight.resize(48);
  EXPECT_DEATH(BuildV31PostProcessFromInt32Bias(config, nullptr, forty_eight, false),
               "encoded bias with resnet must be 8N4C aligned");
  EXPECT_DEATH(BuildV31PostProcessFromInt32Bias(config, nullptr, {}, false), "!encoded_bias.empty\\(\\)");

  march_test::ConvShape shape;
  // The shape sets no sum-in type here, and a convolution without sum-in is refused.
  shape.output = {1, 8, 8, 8};
  auto plain = march_test::MakeConv(shape);
  EXPECT_DEATH(BuildV31PostProcessFromInt32Bias(config, plain.get(), Words(1, 0), false),
               "int32 encoded bias for conv with sumin");
  // Sixteen output channels need two groups, but one group brings only eight biases.
  shape.output = {1, 8, 8, 16};
  shape.sumin_type = ELEMENT_TYPE_INT8;
  auto wide = march_test::MakeConv(shape);
  EXPECT_DEATH(BuildV31PostProcessFromInt32Bias(config, wide.get(), Words(1, 0), false),
               "not enough bias for output channel");
}

TEST(V31PostProcessFromInt32Test, ConvolutionWithSumin) {
  const PostProcessTestConfig config(kMarchV31);
  march_test::ConvShape shape;
  shape.output = {1, 8, 8, 8};
  shape.sumin_type = ELEMENT_TYPE_INT8;
  auto conv = march_test::MakeConv(shape);
  // Rounding is set on the instruction, not in the encoded words, so the record has to take it
  // from there.
  conv->enable_rounding = true;
  const auto pp = BuildV31PostProcessFromInt32Bias(config, conv.get(), Words(1, 2), false);
  EXPECT_TRUE(pp->enable_rounding);
  EXPECT_TRUE(pp->enable_sumin_scale);

  shape.sumin_type = ELEMENT_TYPE_INT32;
  auto wide_sumin = march_test::MakeConv(shape);
  EXPECT_FALSE(BuildV31PostProcessFromInt32Bias(config, wide_sumin.get(), Words(1, 2), false)->enable_sumin_scale)
      << "a 32-bit sum-in is added unscaled";
}

}  // namespace
}  // namespace qxdk
