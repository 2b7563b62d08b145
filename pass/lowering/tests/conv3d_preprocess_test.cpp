// The conv3d preparation step: output description, channel-padded output, readers that pass the
// padded form on, weight packing and the checks.
#include "pass/lowering/conv3d_preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "pass/lowering/conv3d_tensors.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::InstNames;
using qxdk::testing::MakeTestInst;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> Conv3dTensor(const std::string& name, const std::vector<uint32_t>& dims,
                                     int32_t kind = kTensorFeature, uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDimVectorMapper(kind == kTensorBias ? std::vector<int32_t>{0} : kConv3dMapper);
  t->SetRealDimVector(dims);
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  t->SetDdrDim(t->GetAlignedDim());
  return t;
}

// A 3x3x3 conv3d over an input of depth 4 with 8 channels, depth padding 1: four output depth
// slices of `channels` channels, whose alignment is `out_align`.
struct Conv3dGraph {
  explicit Conv3dGraph(uint32_t channels = 8, uint32_t out_align = 16, uint32_t out_type = ELEMENT_TYPE_INT8) {
    x = Conv3dTensor("x", {1, 16, 16, 4, 8});
    x->attributes->min_sram_layout_alignment = {1, 1, 1, 16};
    w = Conv3dTensor("w", {channels, 3, 3, 3, 8}, kTensorWeight);
    std::vector<int8_t> data(w->GetRealDim().reduceMultiply());
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i % 5 + 1);
    w->SetData(data);
    auto b = Conv3dTensor("b", {channels}, kTensorBias, ELEMENT_TYPE_INT32);
    y = Conv3dTensor("y", {1, 16, 16, 4, channels}, kTensorFeature, out_type);
    y->attributes->min_sram_layout_alignment = {1, 1, 1, out_align};
    conv = std::make_shared<Conv3dInst>("c3d", Tensors{x, w, b}, Tensors{y});
    conv->kernel_d_ = conv->kernel_h_ = conv->kernel_w_ = 3;
    conv->stride_d_ = conv->stride_h_ = conv->stride_w_ = 1;
    conv->pad_d_ = 1;
    conv->depth_factor_ = 1;
    conv->conv3d_params_ = {1, 1, 4, 8, channels};
  }
  std::shared_ptr<Tensor> x, w, y;
  std::shared_ptr<Conv3dInst> conv;
};

TEST(PreProcessConv3dTest, TheOutputBecomesChannelPadded) {
  Conv3dGraph g;
  auto reader = MakeTestInst(ELEMENTWISE, "relu", {g.y}, {Conv3dTensor("z", {1, 16, 16, 4, 8})});
  auto march = qxdk::testing::MakeTestMarch(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts{g.conv, reader};
  PreProcessConv3d(*march, insts);
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"c3d", "relu"}));
  const std::shared_ptr<Tensor>& n = g.conv->outputs.at(0);
  EXPECT_NE(n, g.y);
  EXPECT_EQ(n->name, "y");
  EXPECT_TRUE(n->IsRoot());
  EXPECT_EQ(n->GetRealDim(), T4<uint32_t>(1, 16, 16, 64)) << "four depth slices of 16";
  EXPECT_EQ(n->attributes->real_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 8})) << "the real 8 channels";
  EXPECT_EQ(n->attributes->aligned_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 16}));
  EXPECT_TRUE(IsChannelPaddedInt8Conv3dTensor(n));
  EXPECT_EQ(n->attributes->annotation, "{\"conv3d_output_real_dim\": [1,16,16,4,8]}\n");
  EXPECT_EQ(g.conv->GetOutputWrittenRoi(), Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 16, 16, 64)));
  EXPECT_EQ(reader->inputs, Tensors{n}) << "readers read the padded tensor";
  // Each depth window has its block in the packed weight.
  EXPECT_EQ(g.conv->conv3d_map_.size(), 4U);
  EXPECT_EQ(g.w->GetRealDim(), T4<uint32_t>(8, 3, 3, 96));
  // The elementwise reader passes the padded form on.
  const std::shared_ptr<Tensor>& z = reader->outputs[0];
  EXPECT_EQ(z->GetRealDim().c, 64U);
  EXPECT_EQ(z->attributes->aligned_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 16}));
  EXPECT_TRUE(IsChannelPaddedConv3dTensor(z));
  EXPECT_EQ(z->attributes->annotation, "\n");
}

// Per-channel shifts follow the channel padding: each depth slice of the padded output, and of the
// reader's output that keeps the padded form, repeats its channels' shifts over its 16 channels.
TEST(PreProcessConv3dTest, PerChannelShiftsFollowThePadding) {
  Conv3dGraph g;
  auto z = Conv3dTensor("z", {1, 16, 16, 4, 8});
  std::vector<int8_t> shifts;
  for (int8_t d = 0; d < 4; ++d) {
    for (int8_t c = 0; c < 8; ++c) shifts.push_back(static_cast<int8_t>(c + 1));
  }
  g.y->SetShifts(shifts);
  z->SetShifts(shifts);
  auto reader = MakeTestInst(ELEMENTWISE, "relu", {g.y}, {z});
  auto march = qxdk::testing::MakeTestMarch(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts{g.conv, reader};
  PreProcessConv3d(*march, insts);
  std::vector<int8_t> want;
  for (int d = 0; d < 4; ++d) {
    for (int c = 0; c < 16; ++c) want.push_back(static_cast<int8_t>(c % 8 + 1));
  }
  EXPECT_EQ(g.conv->outputs.at(0)->GetShifts(), want);
  EXPECT_EQ(reader->outputs.at(0)->GetShifts(), want);
}

TEST(PreProcessConv3dTest, AnOlderDescriptionFollowsTheShape) {
  Conv3dGraph g;
  g.y->attributes->annotation = "older";
  auto march = qxdk::testing::MakeTestMarch(kMarchV3E);
  std::vector<std::shared_ptr<Inst>> insts{g.conv};
  PreProcessConv3d(*march, insts);
  EXPECT_EQ(g.conv->outputs[0]->attributes->annotation, "{\"conv3d_output_real_dim\": [1,16,16,4,8]}, older");
}

TEST(PreProcessConv3dTest, ReadersOfOtherElementTypesAreLeftAlone) {
  // An int32 conv3d output is padded, but the reader rule only looks at int8 ones.
  Conv3dGraph g(8, 16, ELEMENT_TYPE_INT32);
  auto z = Conv3dTensor("z", {1, 16, 16, 4, 8});
  auto reader = MakeTestInst(CONV, "conv2d", {g.y}, {z});
  auto march = qxdk::testing::MakeTestMarch(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts{g.conv, reader};
  PreProcessConv3d(*march, insts);
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"c3d", "conv2d"}));
  EXPECT_EQ(z->GetRealDim().c, 32U);
  EXPECT_TRUE(IsChannelPaddedConv3dTensor(g.conv->outputs[0]));
}

TEST(PreProcessConv3dTest, AlignedChannelsNeedNoPadding) {
  Conv3dGraph g(16, 16);
  auto march = qxdk::testing::MakeTestMarch(kMarchV3S);
  std::vector<std::shared_ptr<Inst>> insts{g.conv};
  PreProcessConv3d(*march, insts);
  EXPECT_EQ(g.conv->outputs[0]->GetRealDim().c, 64U);
  EXPECT_FALSE(g.conv->outputs[0]->HasChannelPadding());
}

// Reorders cost less than the convolution here, so the dense conversions are reorder chains.
class ReorderFirstMarch : public qxdk::testing::TestV31March {
 public:
  ReorderFirstMarch() : TestV31March(kMarchV31) {}
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = inst.GetType() == CONV ? 1000 : 1;
    return record;
  }
  // The selection weight stays in the layout it is made in.
  std::shared_ptr<Tensor> CreateReorderedWeightTensor(const std::shared_ptr<Tensor>& weight, uint32_t, bool,
                                                      bool) const override {
    return weight;
  }
};

// The conv3d output in the first family of V31 layouts.
void UseV31Layout(Conv3dGraph& g) {
  g.y->attributes->layout = LAYOUT_NHCW_2H16W8C;
  g.y->attributes->min_sram_layout_alignment = GetLayoutBlockShape(LAYOUT_NHCW_2H16W8C);
  g.y->attributes->min_loadstore_alignment = GetLayoutBlockShape(LAYOUT_NHCW_2H16W8C);
  g.y->SetAlignedDim(g.y->GetRealDim().AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_2H16W8C)));
  g.y->SetDdrDim(g.y->GetAlignedDim());
}

TEST(PreProcessConv3dTest, ReadersThatNeedDenseDataGetAConversionInFrontOfThem) {
  struct Case {
    const char* name;
    int32_t kind;
    std::vector<uint32_t> output_vector;
  };
  const Case kCases[] = {
      {"a layout-flexible reader", CONV, {1, 16, 16, 4, 8}},
      {"a reorder", REORDER, {1, 16, 16, 4, 8}},
      // An elementwise reader whose output has four entries cannot carry the per-depth stride.
      {"a four-entry output", ELEMENTWISE, {1, 16, 16, 32}},
  };
  for (const auto& c : kCases) {
    // Four channels per depth slice, allocated eight wide (the layout's channel block).
    Conv3dGraph g(4);
    UseV31Layout(g);
    auto out = Tensor::CreateFeature("z", ELEMENT_TYPE_INT8);
    out->SetDimVectorMapper(c.output_vector.size() == 5 ? kConv3dMapper : std::vector<int32_t>{0, 1, 2, 3});
    out->SetRealDimVector(c.output_vector);
    out->SetDdrDim(out->GetAlignedDim());
    auto reader = MakeTestInst(c.kind, "reader", {g.y}, {out});
    auto second = MakeTestInst(CONV, "second", {g.y}, {Conv3dTensor("z2", {1, 16, 16, 4, 8})});
    ReorderFirstMarch march;
    std::vector<std::shared_ptr<Inst>> insts{g.conv, reader, second};
    PreProcessConv3d(march, insts);
    const std::vector<std::string> names = InstNames(insts);
    ASSERT_GE(names.size(), 5U) << c.name;
    EXPECT_EQ(names.front(), "c3d") << c.name;
    // Each reader's conversion ends right in front of it, so nothing reads ahead of its writer.
    const auto at = [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    const auto reader_at = at("reader");
    const auto second_at = at("second");
    ASSERT_LT(reader_at, second_at) << c.name;
    EXPECT_EQ(names[reader_at - 1], "Reorder_allw_to_2h16w8c_y") << c.name;
    // The second conversion of the same tensor names its result after the once-prefixed name.
    EXPECT_EQ(names[second_at - 1], "Reorder_allw_to_2h16w8c_With_padding_y") << c.name;
    EXPECT_EQ(reader->inputs[0]->name, "y") << c.name;
    EXPECT_FALSE(reader->inputs[0]->HasChannelPadding()) << c.name;
    EXPECT_NE(reader->inputs[0], second->inputs[0]) << c.name << ": two readers, two conversions";
    EXPECT_EQ(insts[reader_at - 1]->original_inst, reader) << c.name;
    EXPECT_EQ(g.conv->outputs[0]->name, "With_padding_With_padding_y") << c.name << ": converted twice";
  }
}

TEST(PreProcessConv3dTest, Checks) {
  struct Case {
    const char* name;
    uint32_t march;
    void (*edit)(Conv3dGraph&);
    const char* message;
  };
  const Case kCases[] = {
      {"first generation", kMarchQ7, [](Conv3dGraph&) {}, "Only support conv3d only on VELNA"},
      {"groups", kMarchV31, [](Conv3dGraph& g) { g.conv->depth_factor_ = 2; },
       "PreProcessConv3d Pass only supports group number is 1\\."},
      {"depth padding as deep as the kernel", kMarchV31, [](Conv3dGraph& g) { g.conv->pad_d_ = 3; },
       "Conv3d only support padding of depth is less than a half of kernel of depth"},
      {"a weight that is no weight", kMarchV31, [](Conv3dGraph& g) { g.conv->inputs[1] = g.x; }, "internal error"},
  };
  for (const auto& c : kCases) {
    Conv3dGraph g;
    c.edit(g);
    auto march = qxdk::testing::MakeTestMarch(c.march);
    std::vector<std::shared_ptr<Inst>> insts{g.conv};
    EXPECT_DEATH(PreProcessConv3d(*march, insts), c.message) << c.name;
  }
  // Depth padding of kernel depth - 1 passes.
  Conv3dGraph g;
  g.conv->pad_d_ = 2;
  auto march = qxdk::testing::MakeTestMarch(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts{g.conv};
  PreProcessConv3d(*march, insts);
  EXPECT_EQ(g.conv->outputs[0]->attributes->real_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 8}));
  EXPECT_EQ(g.conv->outputs[0]->GetRealDim().c, 6U * 16U) << "six output depth slices";
}

}  // namespace
}  // namespace qxdk::pass
