// ChannelSum, ChannelMax, Mean and the element-wise extremes: return choices, channels per
// group, the reduced axis, and the count and attribute refusals.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name, uint32_t channels = 64) { return Feature(name, {1, 8, 8, channels}); }

TEST(ChannelMaxConverterTest, ReturnChoicesAndGroups) {
  struct Case {
    const char* name;
    bool keep_score, keep_index;
    int32_t choice;
  };
  const Case kCases[] = {{"score and index", true, true, 3},
                         {"index only", false, true, 1},
                         {"score only", true, false, 2},
                         {"neither", false, false, 2}};
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::ChannelMaxLayer>("cm", {F("a")}, {F("o", 8)});
    layer->keep_score = c.keep_score;
    layer->keep_index = c.keep_index;
    layer->group_number = 4;
    layer->run_length_encoding = true;
    const InstList list = ConvertChannelMax(r.converter, *layer);
    const auto& max = dynamic_cast<const ChannelMaxInst&>(*list.at(0));
    EXPECT_EQ(max.return_choice, c.choice) << c.name;
    EXPECT_EQ(max.channel_per_group, 16u) << c.name;
    EXPECT_EQ(max.run_length_encoding, 1) << c.name;
  }
  Model r;
  auto three = MakeLayer<qxir::ChannelMaxLayer>("cm3", {F("a")}, {F("o", 8)});
  three->group_number = 3;
  EXPECT_DEATH(ConvertChannelMax(r.converter, *three), "internal error: 64 cannot be divisible by 3");
  three->group_number = 0;
  EXPECT_EXIT(ConvertChannelMax(r.converter, *three), ::testing::ExitedWithCode(2),
              "^ERROR: cm3 has invalid group_number\n");
}

TEST(MeanAndChannelSumConverterTest, AxisAndCounts) {
  Model r;
  auto mean = MakeLayer<qxir::MeanLayer>("mean", {F("a")}, {F("o", 1)});
  mean->dim = 3;
  const InstList list = ConvertMean(r.converter, *mean);
  const auto& m = dynamic_cast<const MeanInst&>(*list.at(0));
  EXPECT_EQ(m.axis_, 3);
  EXPECT_EQ(m.dim_index_, 3u);
  EXPECT_EQ(m.sq_param, nullptr);
  for (int32_t dim : {-1, 4}) {
    mean->dim = dim;
    EXPECT_EXIT(ConvertMean(r.converter, *mean), ::testing::ExitedWithCode(2), "^ERROR: mean has invalid dim\n") << dim;
  }
  auto sum = MakeLayer<qxir::ChannelSumLayer>("cs", {F("a"), F("b")}, {F("o2", 1)});
  EXPECT_EXIT(ConvertChannelSum(r.converter, *sum), ::testing::ExitedWithCode(2),
              "^ERROR: cs has 2 inputs, should be 1\n");
}

TEST(MinMaxConverterTest, InputsAndMode) {
  Model r;
  auto max = MakeLayer<qxir::ElementwiseMax>("max", {F("a"), F("b"), F("c")}, {F("o")});
  const InstList list = ConvertElementwiseMax(r.converter, *max);
  const auto& inst = dynamic_cast<const MinMaxInst&>(*list.at(0));
  EXPECT_EQ(inst.inputs.size(), 3u);
  EXPECT_EQ(inst.min_max_mode_, 1);
  auto min = MakeLayer<qxir::ElementwiseMin>("min", {F("a"), F("b")}, {F("o2")});
  EXPECT_EQ(dynamic_cast<const MinMaxInst&>(*ConvertElementwiseMin(r.converter, *min).at(0)).min_max_mode_, 0);
  auto lone = MakeLayer<qxir::ElementwiseMax>("one", {F("a")}, {F("o3")});
  EXPECT_EXIT(ConvertElementwiseMax(r.converter, *lone), ::testing::ExitedWithCode(2),
              "^ERROR: one has 1 inputs, should be more than 1\n");
}

}  // namespace
}  // namespace qxdk
