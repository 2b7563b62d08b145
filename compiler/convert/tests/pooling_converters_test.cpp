// The pooling kinds and ReduceMax: windows, modes, the average multiplier, the scale-quantised
// records, the three ReduceMax forms and the refused attributes.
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

const PoolingInst& AsPooling(const InstList& list) { return dynamic_cast<const PoolingInst&>(*list.at(0)); }

TEST(PoolingConverterTest, GlobalWindowsAndAverageMultiplier) {
  struct Case {
    const char* name;
    uint32_t side;
    uint32_t shift;
    bool max;
    uint32_t multiplier;
  };
  const Case kCases[] = {
      {"7x7 average, shift 10", 7, 10, false, 20},
      {"1x1 maximum", 1, 0, true, 1},
      {"2x2 maximum", 2, 0, true, 0},
  };
  for (const auto& c : kCases) {
    Model r;
    const LayerTensors ins = {Feature("a", {1, c.side, c.side, 16})};
    const LayerTensors outs = {Feature("o", {1, 1, 1, 16})};
    InstList list;
    if (c.max) {
      list = ConvertGlobalMaxPooling(r.converter, *MakeLayer<qxir::GlobalMaxPoolingLayer>("p", ins, outs));
    } else {
      auto layer = MakeLayer<qxir::GlobalAvgPoolingLayer>("p", ins, outs);
      layer->result_right_shift = c.shift;
      layer->sum_right_shift = 3;
      list = ConvertGlobalAvgPooling(r.converter, *layer);
      EXPECT_EQ(AsPooling(list).pooling_option_b_, 3u) << c.name;
    }
    const PoolingInst& p = AsPooling(list);
    EXPECT_EQ(p.kernel, (std::array<uint32_t, 2>{c.side, c.side})) << c.name;
    EXPECT_EQ(p.stride, (std::array<uint32_t, 2>{2, 2})) << c.name;
    EXPECT_EQ(p.pooling_mode_, c.max ? 0 : 2) << c.name;
    EXPECT_EQ(p.avg_multiplier_, c.multiplier) << c.name;
  }
}

TEST(PoolingConverterTest, WindowedKindsAndScaleRecords) {
  Model r;
  auto max = MakeLayer<qxir::MaxPoolingLayer>("m", {Feature("a", {1, 8, 8, 16})}, {Feature("o", {1, 4, 4, 16})});
  max->kernel = {2, 2};
  max->stride = {2, 2};
  max->heatmap_mode = true;
  for (const auto& [mode, want] : {std::pair{1, 1}, std::pair{2, 0}}) {
    max->pad_mode = static_cast<qxir::MaxPoolingLayer::pad_mode_t>(mode);
    const InstList list = ConvertMaxPooling(r.converter, *max);
    const PoolingInst& p = AsPooling(list);
    EXPECT_EQ(p.pooling_option_a_, want) << "pad mode " << mode;
    EXPECT_TRUE(p.pooling_flag_b_);
    EXPECT_EQ(p.avg_shift_, 9u);
  }
  auto avg = MakeLayer<qxir::SAvgPoolingLayer>("s", {Feature("a", {1, 8, 8, 16})}, {Feature("o2", {1, 1, 1, 16})});
  avg->output_scale = std::vector<int32_t>(16, 5);
  avg->accu_right_shift = {1};
  avg->output_right_shift = {3};
  for (const auto& [width, mode] : {std::pair{8, 2}, std::pair{4, 1}}) {
    avg->kernel = {8, width};
    const InstList list = ConvertSAvgPooling(r.converter, *avg);
    const PoolingInst& p = AsPooling(list);
    EXPECT_EQ(p.pooling_mode_, mode) << "kernel width " << width;
    EXPECT_TRUE(p.pooling_flag_a_);
    ASSERT_NE(p.sq_param, nullptr);
    EXPECT_EQ(p.sq_param->bias_left_shift, std::vector<int8_t>(16, 0));
  }
  auto global =
      MakeLayer<qxir::SGlobalAvgPoolingLayer>("g", {Feature("a", {1, 8, 8, 16})}, {Feature("o3", {1, 1, 1, 16})});
  global->output_scale = std::vector<int32_t>(16, 5);
  global->accu_right_shift = {1};
  global->output_right_shift = {3};
  const InstList list = ConvertSGlobalAvgPooling(r.converter, *global);
  const PoolingInst& g = AsPooling(list);
  EXPECT_FALSE(g.pooling_flag_a_);
  EXPECT_EQ(g.kernel, (std::array<uint32_t, 2>{8, 8}));
  EXPECT_EQ(g.avg_multiplier_, 1u);
  EXPECT_EQ(g.sq_param->sumin_scale, std::vector<int32_t>(16, 0));
  EXPECT_EQ(g.sq_param->sumin_left_shift, std::vector<int8_t>(16, 0));
  EXPECT_TRUE(g.sq_param->input_scale.empty());
}

TEST(ReduceMaxConverterTest, ThreeForms) {
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    uint32_t axis;
    bool return_index;
    qxir::Tensor::element_type_t type;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"row pooling", {1, 4, 16, 8}, 2, false, qxir::Tensor::INT8, {"rmmax_pooling"}},
      {"index wanted", {1, 4, 16, 8}, 2, true, qxir::Tensor::INT8, {"trans.rm", "channel_max.rm", "post_trans_rm"}},
      {"uint8 input", {1, 4, 16, 8}, 2, false, qxir::Tensor::UINT8, {"trans.rm", "channel_max.rm", "post_trans_rm"}},
      {"wide row", {1, 4, 300, 8}, 2, false, qxir::Tensor::INT8, {"trans.rm", "channel_max.rm", "post_trans_rm"}},
      {"last axis", {1, 4, 16, 8}, 3, false, qxir::Tensor::INT8, {"rmchannel_max"}},
      {"batch axis", {2, 4, 16, 8}, 0, false, qxir::Tensor::INT8, {"trans.rm", "channel_max.rm", "post_trans_rm"}},
  };
  for (const auto& c : kCases) {
    Model r;
    std::vector<uint32_t> out_shape = c.shape;
    out_shape[c.axis] = 1;
    auto layer = MakeLayer<qxir::ReduceMaxLayer>("rm", {Feature("a", c.shape, c.type)}, {Feature("o", out_shape)});
    layer->reduce_axis = c.axis;
    layer->return_index = c.return_index;
    const InstList list = ConvertReduceMax(r.converter, *layer);
    std::vector<std::string> names;
    for (const auto& inst : list) names.push_back(inst->name);
    EXPECT_EQ(names, c.names) << c.name;
    // Named after the layer, every instruction answers for it by the layer's own name.
    for (const auto& inst : list) EXPECT_EQ(inst->GetLayerName(), "rm") << c.name << ": " << inst->name;
    if (list.size() == 1 && c.axis == 2) {
      EXPECT_EQ(AsPooling(list).kernel, (std::array<uint32_t, 2>{1, 16})) << c.name;
      EXPECT_EQ(AsPooling(list).stride, (std::array<uint32_t, 2>{1, 1})) << c.name;
    }
    if (list.size() == 1 && c.axis == 3) {
      const auto& max = dynamic_cast<const ChannelMaxInst&>(*list.at(0));
      EXPECT_EQ(max.return_choice, ChannelMaxInst::VALUE_ONLY) << c.name;
      EXPECT_EQ(max.channel_per_group, 8u) << c.name;
    }
    if (list.size() == 3) {
      std::vector<uint32_t> moved = c.shape;
      std::swap(moved[c.axis], moved[3]);
      const Tensor& between = *list[0]->GetOutput();
      EXPECT_EQ(between.name, "trans_layer_output.rm") << c.name;
      EXPECT_EQ(between.GetRealDimVector(), moved) << c.name;
      const auto& max = dynamic_cast<const ChannelMaxInst&>(*list[1]);
      EXPECT_EQ(max.inputs.front().get(), &between) << c.name;
      EXPECT_EQ(max.channel_per_group, moved[3]) << c.name;
      EXPECT_EQ(max.return_choice, c.return_index ? ChannelMaxInst::INDEX_ONLY : ChannelMaxInst::VALUE_ONLY);
      moved[3] = 1;
      EXPECT_EQ(max.GetOutput()->name, "channel_max_output.rm") << c.name;
      EXPECT_EQ(max.GetOutput()->GetRealDimVector(), moved) << c.name;
      EXPECT_EQ(list[2]->inputs.front(), max.outputs.front()) << c.name;
      const auto& back = dynamic_cast<const TransposeInst&>(*list[2]);
      EXPECT_EQ(back.perm_vector_.at(c.axis), 3u) << c.name;
    }
  }
}

TEST(PoolingConverterDeathTest, CountsAndUnreadableAttributes) {
  Model r;
  auto avg = MakeLayer<qxir::AvgPoolingLayer>("avg", {Feature("a", {1, 8, 8, 16}), Feature("b", {1, 8, 8, 16})},
                                              {Feature("o", {1, 4, 4, 16})});
  EXPECT_EXIT(ConvertAvgPooling(r.converter, *avg), ::testing::ExitedWithCode(2),
              "^ERROR: avg has 2 inputs, should be 1\n");
  auto rm = MakeLayer<qxir::ReduceMaxLayer>("rm", {Feature("a", {1, 8, 16})}, {Feature("o", {1, 8, 1})});
  rm->reduce_axis = 3;
  EXPECT_EXIT(ConvertReduceMax(r.converter, *rm), ::testing::ExitedWithCode(2), "^ERROR: rm has invalid reduce_axis\n");
  auto savg = MakeLayer<qxir::SAvgPoolingLayer>("sa", {Feature("a2", {8, 16})}, {Feature("o2", {8, 16})});
  EXPECT_EXIT(ConvertSAvgPooling(r.converter, *savg), ::testing::ExitedWithCode(2),
              "^ERROR: sa has invalid input shape\n");
}

}  // namespace
}  // namespace qxdk
