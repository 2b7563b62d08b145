// PassReluX: folding into the producing convolution, unit convolutions, the second generation's
// clamps, byte tables and checks, and on random int8 data the clip min(max(v, 0), x) kept.
#include "pass/lowering/relux_lowering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "hwmodel/lut_compute.h"
#include "inst/lut_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t c, int8_t shift) {
  auto t = MakeFeature(name, {1, 3, 3, c});
  t->SetShift(shift);
  return t;
}

// A 1x1 convolution "conv" from "x" to "y" with small random weights and a per-channel bias.
struct Producer {
  Producer(uint32_t c, int8_t bias_shift, int8_t out_shift, int32_t bias_value, bool with_sumin = false) {
    x = Feature("x", c, 0);
    y = Feature("y", c, out_shift);
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c, 1, 1, c});
    std::vector<int8_t> data;
    for (int64_t v : RandomInt8(static_cast<size_t>(c) * c, 5)) data.push_back(static_cast<int8_t>(v / 16));
    weight->SetData(std::move(data));
    weight->SetShifts(std::vector<int8_t>(c, 0));
    bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({c});
    bias->SetData(std::vector<int32_t>(c, bias_value));
    bias->SetShifts(std::vector<int8_t>(c, bias_shift));
    if (with_sumin) sumin = Feature("s", c, out_shift);
    conv = MakeConvInst("conv", x, weight, bias, sumin, y, {1, 1}, {0, 0}, {1, 1}, 1);
  }
  std::shared_ptr<Tensor> x, y, bias, sumin;
  std::shared_ptr<ConvInst> conv;
};

std::shared_ptr<ReluX> MakeReluX(const std::shared_ptr<Tensor>& in, uint32_t bound, const std::string& out_name = "r",
                                 const std::string& name = "relux") {
  auto out = Feature(out_name, in->GetRealDim().c, in->GetShifts().at(0));
  auto relux = std::make_shared<ReluX>(name, std::vector<std::shared_ptr<Tensor>>{in},
                                       std::vector<std::shared_ptr<Tensor>>{out});
  relux->relu_max_ = bound;
  return relux;
}

// The clip of the producer's output, computed on the graph before the pass.
struct Reference {
  Reference(const Producer& p, uint32_t bound) : inputs(RandomInt8(p.x->GetRealDim().reduceMultiply(), 9)) {
    if (p.sumin != nullptr) sumin_values = RandomInt8(p.sumin->GetRealDim().reduceMultiply(), 10);
    IntEvaluator eval;
    Feed(eval, p);
    eval.Run({p.conv});
    const int64_t w = std::min<uint32_t>(bound, 127);
    unclipped = eval.Get(*p.y);
    for (int64_t v : unclipped) clipped.push_back(std::clamp<int64_t>(v, 0, w));
  }
  void Feed(IntEvaluator& eval, const Producer& p) const {
    eval.Set(*p.x, inputs);
    if (p.sumin != nullptr) eval.Set(*p.sumin, sumin_values);
  }
  std::vector<int64_t> inputs, sumin_values, unclipped, clipped;
};

void ExpectClipKept(const PassFixture& f, const Producer& p, const Reference& ref, const Tensor& out,
                    const std::string& what) {
  IntEvaluator eval;
  ref.Feed(eval, p);
  eval.Run(f.pm->insts_);
  EXPECT_EQ(eval.Get(out), ref.clipped) << what;
}

void RunToFixedPoint(PassFixture& f) {
  pass::PassReluX pass;
  pass.Run(*f.pm);
  pass::PassList passes{std::make_shared<pass::PassReluX>()};
  const uint64_t runs_before = f.pm->num_runs_;
  const uint64_t changes = f.pm->num_changes_;
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_runs_ - runs_before, 2u) << "a second run changed something";
  f.pm->num_changes_ = changes;
}

TEST(PassReluXTest, ABoundBelow127FoldsAnOffsetIntoTheProducersBias) {
  struct Case {
    const char* name;
    uint32_t bound;
    int8_t bias_shift;
    int8_t out_shift;
    int32_t bias;
    int32_t want_bias;
    int8_t want_shift;
  };
  const Case kCases[] = {
      {"x 6 at aligned shifts", 6, 5, 5, 3, 124, 5},
      {"bias shift below the output's", 117, 3, 5, 7, 38, 5},
      {"bias shift above the output's", 117, 6, 5, 7, 27, 6},
  };
  for (const Case& c : kCases) {
    Producer p(16, c.bias_shift, c.out_shift, c.bias);
    const Reference ref(p, c.bound);
    auto relux = MakeReluX(p.y, c.bound);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    PassFixture f(kMarchQ7, {p.conv, relux});
    RunToFixedPoint(f);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "conv2_of_relux"})) << c.name;
    EXPECT_EQ(p.bias->GetData<int32_t>(), std::vector<int32_t>(16, c.want_bias)) << c.name;
    EXPECT_EQ(p.bias->GetShifts(), std::vector<int8_t>(16, c.want_shift)) << c.name;
    EXPECT_EQ(p.conv->outputs[0]->name, "new_r") << c.name;
    const auto& conv2 = dynamic_cast<const ConvInst&>(*f.pm->insts_[1]);
    EXPECT_TRUE(conv2.has_relu) << c.name;
    EXPECT_EQ(conv2.inputs[0], p.conv->outputs[0]) << c.name;
    EXPECT_EQ(conv2.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(16, -static_cast<int32_t>(127 - c.bound)))
        << c.name;
    EXPECT_EQ(conv2.original_inst.get(), relux.get()) << c.name;
    EXPECT_EQ(conv2.outputs[0], out) << c.name;
    ExpectClipKept(f, p, ref, *out, c.name);
  }
}

TEST(PassReluXTest, APlainReluFoldsOrBecomesOneUnitConvolution) {
  for (uint32_t bound : {127u, 200u}) {
    Producer p(16, 0, 2, 5);
    const Reference ref(p, bound);
    auto relux = MakeReluX(p.y, bound);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    PassFixture f(kMarchQ7A, {p.conv, relux});
    RunToFixedPoint(f);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"})) << bound;
    EXPECT_TRUE(p.conv->has_relu) << bound;
    EXPECT_EQ(p.conv->outputs[0], out) << bound;
    ExpectClipKept(f, p, ref, *out, "folded relu");
  }
  // A model input has no producer.
  const std::pair<uint32_t, uint32_t> kMarchAndBound[] = {{kMarchQ7, 300}, {kMarchV31, 127}};
  for (const auto& [march, bound] : kMarchAndBound) {
    auto x = Feature("x", 16, 1);
    x->SetFeatureType(kFeatureModelInput);
    auto relux = MakeReluX(x, bound);
    PassFixture f(march, {relux});
    RunToFixedPoint(f);
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv_of_relux"})) << march;
    const auto& conv = dynamic_cast<const ConvInst&>(*f.pm->insts_[0]);
    EXPECT_TRUE(conv.has_relu) << march;
    EXPECT_EQ(conv.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(16, 0)) << march;
    EXPECT_EQ(conv.group_number, march == kMarchQ7 ? 2u : 4u) << march;
    const std::vector<int64_t> values = RandomInt8(x->GetRealDim().reduceMultiply(), 3);
    IntEvaluator eval;
    eval.Set(*x, values);
    eval.Run(f.pm->insts_);
    std::vector<int64_t> want;
    for (int64_t v : values) want.push_back(std::max<int64_t>(v, 0));
    EXPECT_EQ(eval.Get(*relux->outputs[0]), want) << march;
  }
}

// A plain ReLU of a sum on the second generation is an element-wise maximum with 0 (a clamp with
// no upper bound), not a unit convolution, also where an element-wise layer reads the sum too (the
// next addition of a residual chain); the first generation, a product, a convolution reading the
// sum too or a model-output sum keep the unit convolution.
TEST(PassReluXTest, TheSecondGenerationRectifiesASumByAnElementwiseMaximum) {
  constexpr int32_t kNoBound = 2147483647;
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    uint32_t bound;
    int32_t second_reader;  // the kind of another reader of the sum, 0 for none
    bool model_output;
    bool clamps;
  };
  const Case kCases[] = {
      {"sum on doraq", kMarchV31, ElementwiseInst::ADD, 127, 0, false, true},
      {"shifted sum, unbounded", kMarchV3E, ElementwiseInst::ADD_WITH_SHIFTS, 300, 0, false, true},
      {"requantised sum", kMarchV3S, ElementwiseInst::S_ADD, 127, 0, false, true},
      {"product", kMarchV31, ElementwiseInst::MUL, 127, 0, false, false},
      {"sum read by a convolution too", kMarchV31, ElementwiseInst::ADD, 127, CONV, false, false},
      {"sum read by an addition too", kMarchV31, ElementwiseInst::ADD, 127, ELEMENTWISE, false, true},
      {"sum read by an addition too on doraq-k317-03", kMarchV3S, ElementwiseInst::ADD, 127, ELEMENTWISE, false, true},
      {"model-output sum", kMarchV31, ElementwiseInst::ADD, 127, 0, true, false},
      {"sum on the first generation", kMarchQ7, ElementwiseInst::ADD, 127, 0, false, false},
      {"sum read by an addition too on the first generation", kMarchQ7, ElementwiseInst::ADD, 127, ELEMENTWISE, false,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = Feature("a", 16, 2);
    auto b = Feature("b", 16, 2);
    auto sum = Feature("sum", 16, 2);
    if (c.model_output) sum->SetAsModelOutput();
    std::vector<std::shared_ptr<Tensor>> operands{a, b};
    if (c.mode == ElementwiseInst::ADD_WITH_SHIFTS) {
      for (const char* name : {"add_shift", "out_shift"}) {
        auto shift = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT8);
        shift->SetChannelDimVectorMapper();
        shift->SetRealDimVector({1});
        shift->SetData<int8_t>({0});
        operands.push_back(shift);
      }
    }
    auto add = std::make_shared<ElementwiseInst>("add", c.mode, operands, sum);
    auto relux = MakeReluX(sum, c.bound);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    InstList insts{add, relux};
    if (c.second_reader != 0) insts.push_back(MakeTestInst(c.second_reader, "other", {sum}, {MakeFeature("o")}));
    PassFixture f(c.march, insts);
    pass::PassReluX().Run(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), insts.size());
    EXPECT_EQ(f.pm->insts_[0], add);
    const auto* clamp = dynamic_cast<const ClampInst*>(f.pm->insts_[1].get());
    ASSERT_EQ(clamp != nullptr, c.clamps);
    if (clamp == nullptr) {
      const auto* conv = dynamic_cast<const ConvInst*>(f.pm->insts_[1].get());
      ASSERT_NE(conv, nullptr);
      EXPECT_TRUE(conv->has_relu);
      EXPECT_EQ(conv->inputs[0], sum);
      EXPECT_EQ(conv->outputs[0], out);
      continue;
    }
    EXPECT_EQ(clamp->inputs[0], sum);
    EXPECT_EQ(clamp->outputs[0], out);
    EXPECT_EQ(clamp->clamp_min_, 0);
    EXPECT_EQ(clamp->clamp_max_, kNoBound);
  }
}

TEST(PassReluXTest, WhatCannotFoldRunsAsTwoUnitConvolutions) {
  struct Case {
    const char* name;
    bool second_reader;
    bool with_sumin;
    bool model_output;
    int32_t bias;
  };
  const Case kCases[] = {
      {"input read twice", true, false, false, 3},
      {"producer with a sumin", false, true, false, 3},
      // The producer writes a model output, which must keep its writer.
      {"model-output input", false, false, true, 3},
      // 2^30 doubled twice leaves int32.
      {"bias overflow", false, false, false, 1 << 30},
  };
  for (const Case& c : kCases) {
    Producer p(16, 0, 2, c.bias, c.with_sumin);
    if (c.model_output) p.y->SetAsModelOutput();
    const Reference ref(p, 6);
    auto relux = MakeReluX(p.y, 6);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    InstList insts{p.conv, relux};
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "other", {p.y}, {MakeFeature("o")}));
    PassFixture f(kMarchQ7, insts);
    pass::PassReluX pass;
    pass.Run(*f.pm);
    std::vector<std::string> want{"conv", "conv1_of_relux", "conv2_of_relux"};
    if (c.second_reader) want.push_back("other");
    ASSERT_EQ(InstNames(f.pm->insts_), want) << c.name;
    EXPECT_EQ(p.conv->outputs[0], p.y) << c.name;
    EXPECT_FALSE(p.conv->has_relu) << c.name;
    EXPECT_EQ(p.bias->GetData<int32_t>(), std::vector<int32_t>(16, c.bias)) << c.name;
    const auto& conv1 = dynamic_cast<const ConvInst&>(*f.pm->insts_[1]);
    const auto& conv2 = dynamic_cast<const ConvInst&>(*f.pm->insts_[2]);
    EXPECT_EQ(conv1.outputs[0]->name, "internal_of_relux") << c.name;
    EXPECT_EQ(conv1.outputs[0], conv2.inputs[0]) << c.name;
    EXPECT_FALSE(conv1.has_relu) << c.name;
    EXPECT_TRUE(conv2.has_relu) << c.name;
    EXPECT_EQ(conv1.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(16, 121)) << c.name;
    EXPECT_EQ(conv2.inputs[2]->GetData<int32_t>(), std::vector<int32_t>(16, -121)) << c.name;
    if (c.second_reader) continue;  // the evaluator does not run the test double
    ExpectClipKept(f, p, ref, *out, c.name);
  }
}

// A convolution "reader" of `in` that keeps its size: 3 x 3 depthwise, or 1 x 1 over all channels.
std::shared_ptr<ConvInst> Reader(const std::shared_ptr<Tensor>& in, bool depthwise) {
  const uint32_t c = in->GetRealDim().c;
  const uint32_t k = depthwise ? 3 : 1;
  const uint32_t per_kernel = depthwise ? 1 : c;
  auto weight = Tensor::CreateWeight("reader_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, k, k, per_kernel});
  std::vector<int8_t> data;
  for (int64_t v : RandomInt8(static_cast<size_t>(c) * k * k * per_kernel, 11)) {
    data.push_back(static_cast<int8_t>(v / 32));
  }
  weight->SetData(std::move(data));
  weight->SetShifts(std::vector<int8_t>(c, 0));
  auto bias = Tensor::CreateBias("reader_b", ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({c});
  bias->SetData(std::vector<int32_t>(c, 0));
  bias->SetShifts(std::vector<int8_t>(c, in->GetShifts().at(0)));
  auto out = Feature("reader_out", c, in->GetShifts().at(0));
  const int32_t pad = depthwise ? 1 : 0;
  return MakeConvInst("reader", in, weight, bias, nullptr, out, {k, k}, {pad, pad}, {1, 1}, depthwise ? c : 1);
}

// The first generation's unit convolutions of a bounded ReLU take the fewest channels per group
// that the march's group convolutions take as they are (8 on velna; on velna2 outputs in eights
// and at least 12 inputs in fours, so 16, or 24 where 16 does not divide), and whole 16-channel
// groups when a depthwise convolution reads the clipped values, so that the group convolution can
// write the layout the depthwise one reads. A channel count that no such group divides takes a
// 1 x 3 window with only its centre column (which velna2 reads 4 channels a group, so 8).
TEST(PassReluXTest, TheFirstGenerationGroupsABoundedReluForTheMarchAndItsReader) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t c;
    bool depthwise_reader;
    bool depthwise_enabled;
    bool folds;
    uint32_t want_per_group;             // of the unit convolution that writes the clipped values
    uint32_t want_width = 1;             // of its window
    uint32_t want_first_per_group = 16;  // of the one before it, when the clip does not fold
  };
  const Case kCases[] = {
      {"velna, read by a 1x1 convolution", kMarchQ7, 32, false, true, true, 8},
      {"velna, read by a depthwise convolution", kMarchQ7, 32, true, true, true, 16},
      {"velna, 24 channels read by a depthwise convolution", kMarchQ7, 24, true, true, true, 8},
      {"velna, depthwise convolutions switched off", kMarchQ7, 32, true, false, true, 8},
      {"velna2, read by a 1x1 convolution", kMarchQ7A, 48, false, true, true, 16},
      {"velna2, read by a depthwise convolution", kMarchQ7A, 96, true, true, true, 16},
      {"velna2, 72 channels read by a depthwise convolution", kMarchQ7A, 72, true, true, true, 24},
      {"velna2, 72 channels read by a 1x1 convolution", kMarchQ7A, 72, false, true, true, 24},
      {"velna2, 32 channels read by a depthwise convolution", kMarchQ7A, 32, true, true, true, 16},
      {"velna2, 40 channels read by a 1x1 convolution", kMarchQ7A, 40, false, true, true, 8, 3},
      {"velna2, 8 channels read by a depthwise convolution", kMarchQ7A, 8, true, true, true, 8, 3},
      {"velna, 40 channels read by a 1x1 convolution", kMarchQ7, 40, false, true, true, 8},
      // The first of the two writes a tensor that only the second reads.
      {"velna2, not folded", kMarchQ7A, 96, true, true, false, 16},
      {"velna2, 72 channels not folded", kMarchQ7A, 72, true, true, false, 24, 1, 24},
  };
  for (const Case& c : kCases) {
    Producer p(c.c, 0, 2, 3);
    const Reference ref(p, 6);
    auto relux = MakeReluX(p.y, 6);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    InstList insts{p.conv, relux};
    // A second reader of the producer's output keeps the offset out of its bias.
    if (!c.folds) insts.push_back(MakeTestInst(CONV, "other", {p.y}, {MakeFeature("o")}));
    insts.push_back(Reader(out, c.depthwise_reader));
    PassFixture f(c.march, insts);
    f.options.detailed_optimizations.at(kDepthwise).enabled = c.depthwise_enabled ? 1 : 0;
    pass::PassReluX pass;
    pass.Run(*f.pm);
    std::vector<const ConvInst*> units;
    InstList without_reader;
    for (const auto& inst : f.pm->insts_) {
      if (inst->name.find("_of_relux") != std::string::npos) units.push_back(dynamic_cast<const ConvInst*>(inst.get()));
      if (inst->name != "reader" && inst->name != "other") without_reader.push_back(inst);
    }
    ASSERT_EQ(units.size(), c.folds ? 1u : 2u) << c.name;
    for (const ConvInst* unit : units) {
      const bool last = unit == units.back();
      const uint32_t per_group = last ? c.want_per_group : c.want_first_per_group;
      const uint32_t width = last ? c.want_width : 1;
      const std::string what = std::string(c.name) + " " + unit->name;
      EXPECT_EQ(unit->group_number, c.c / per_group) << what;
      EXPECT_EQ(unit->conv_type, GROUP_BY_SW) << what;
      EXPECT_EQ(unit->inputs[1]->GetRealDim(), (T4<uint32_t>{c.c, 1, width, per_group})) << what;
      EXPECT_EQ(unit->kernel, (std::array<uint32_t, 2>{1, width})) << what;
      EXPECT_EQ(unit->padding, (std::array<int32_t, 2>{0, static_cast<int32_t>(width / 2)})) << what;
    }
    // The regrouped weight still copies every channel: the clip's values are kept.
    IntEvaluator eval;
    ref.Feed(eval, p);
    eval.Run(without_reader);
    EXPECT_EQ(eval.Get(*out), ref.clipped) << c.name;
  }
}

// Two activations in a row: the first folds into the convolution, which then writes its output,
// while the first ReluX still names that tensor as its output in the list being walked.
TEST(PassReluXTest, ASecondActivationFoldsIntoTheSameConvolution) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t first_bound, second_bound;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"two plain ReLUs", kMarchQ7A, 127, 127, {"conv"}},
      {"a plain ReLU, then a bound of 6", kMarchQ7, 127, 6, {"conv", "conv2_of_second"}},
  };
  for (const Case& c : kCases) {
    Producer p(16, 0, 2, 5);
    const Reference ref(p, std::min(c.first_bound, c.second_bound));
    auto first = MakeReluX(p.y, c.first_bound, "r1", "first");
    auto second = MakeReluX(first->outputs[0], c.second_bound, "r2", "second");
    std::shared_ptr<Tensor> out = second->outputs[0];
    PassFixture f(c.march, {p.conv, first, second});
    RunToFixedPoint(f);
    EXPECT_EQ(f.pm->num_changes_, 2u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    EXPECT_TRUE(p.conv->has_relu) << c.name;
    std::vector<const Tensor*> written;
    for (const auto& inst : f.pm->insts_) {
      for (const auto& t : inst->outputs) {
        EXPECT_EQ(std::count(written.begin(), written.end(), t.get()), 0) << c.name << ": " << t->name;
        written.push_back(t.get());
      }
    }
    EXPECT_EQ(f.pm->insts_.back()->outputs[0], out) << c.name;
    ExpectClipKept(f, p, ref, *out, c.name);
  }
}

TEST(MakeUnitConvTest, GroupsChannelsByTheMarchsGroupSize) {
  struct Case {
    const char* name;
    uint32_t c;
    uint32_t group_size;
    std::vector<uint32_t> weight_dims;
    uint32_t groups;
    int32_t conv_type;
  };
  const Case kCases[] = {
      {"12 channels, groups of 8", 12, 8, {12, 1, 1, 12}, 1, NORMAL},
      {"16 channels, groups of 8", 16, 8, {16, 1, 1, 8}, 2, GROUP_BY_SW},
      {"12 channels, groups of 4", 12, 4, {12, 1, 1, 4}, 3, GROUP_BY_SW},
      {"8 channels, groups of 8", 8, 8, {8, 1, 1, 8}, 1, GROUP_BY_SW},
  };
  for (const Case& c : kCases) {
    auto conv = pass::MakeUnitConv("u", Feature("in", c.c, 0), Feature("out", c.c, 0), -7, 2, c.group_size);
    const Tensor& w = *conv->inputs[1];
    EXPECT_EQ(w.name, "unit_weight") << c.name;
    EXPECT_EQ(w.GetRealDimVector(), c.weight_dims) << c.name;
    const uint32_t l = c.weight_dims[3];
    std::vector<int8_t> identity(static_cast<size_t>(c.c) * l, 0);
    for (uint32_t i = 0; i < c.c; ++i) identity[static_cast<size_t>(i) * l + i % l] = 1;
    EXPECT_EQ(w.GetData<int8_t>(), identity) << c.name;
    EXPECT_EQ(conv->group_number, c.groups) << c.name;
    EXPECT_EQ(conv->conv_type, c.conv_type) << c.name;
    const Tensor& b = *conv->inputs[2];
    EXPECT_EQ(b.name, "const_bias") << c.name;
    EXPECT_EQ(b.GetData<int32_t>(), std::vector<int32_t>(c.c, -7)) << c.name;
    EXPECT_EQ(b.GetShifts(), std::vector<int8_t>(c.c, 2)) << c.name;
  }
}

std::shared_ptr<ReluX> SecondGenerationReluX(uint32_t element_type, int8_t in_shift, int8_t out_shift, uint32_t bound) {
  auto x = MakeFeature("x", {1, 3, 3, 8}, element_type);
  x->SetShift(in_shift);
  auto y = MakeFeature("y", {1, 3, 3, 8}, element_type);
  y->SetShift(out_shift);
  auto relux = std::make_shared<ReluX>("relux", std::vector<std::shared_ptr<Tensor>>{x},
                                       std::vector<std::shared_ptr<Tensor>>{y});
  relux->relu_max_ = bound;
  return relux;
}

// The second generation's convolutions clip int8 values at 127 alone: a lower bound, or an int16
// feature, becomes a clamp of the same tensors, from 0 to the bound when it clips anything.
TEST(PassReluXTest, TheSecondGenerationClampsWhatItsConvolutionsDoNotClip) {
  constexpr int32_t kNoBound = 2147483647;
  struct Case {
    const char* name;
    uint32_t element_type;
    uint32_t bound;
    int32_t clamp_max;
  };
  const Case kCases[] = {
      {"ReLU6 at shift 4", ELEMENT_TYPE_INT8, 96, 96},
      {"bound 1", ELEMENT_TYPE_INT8, 1, 1},
      {"bound 0", ELEMENT_TYPE_INT8, 0, 0},
      {"int16 bound 1000", ELEMENT_TYPE_INT16, 1000, 1000},
      {"int16 ReLU", ELEMENT_TYPE_INT16, 32767, kNoBound},
      {"int16 bound past the type", ELEMENT_TYPE_INT16, 40000, kNoBound},
      {"int16 bound 127", ELEMENT_TYPE_INT16, 127, 127},
  };
  for (const Case& c : kCases) {
    auto relux = SecondGenerationReluX(c.element_type, 4, 4, c.bound);
    for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
      PassFixture f(march, {relux});
      pass::PassReluX().Run(*f.pm);
      EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
      ASSERT_EQ(f.pm->insts_.size(), 1u) << c.name;
      const auto* clamp = dynamic_cast<const ClampInst*>(f.pm->insts_[0].get());
      ASSERT_NE(clamp, nullptr) << c.name;
      EXPECT_EQ(clamp->name, "relux") << c.name;
      EXPECT_EQ(clamp->inputs, relux->inputs) << c.name;
      EXPECT_EQ(clamp->outputs, relux->outputs) << c.name;
      EXPECT_EQ(clamp->clamp_min_, 0) << c.name;
      EXPECT_EQ(clamp->clamp_max_, c.clamp_max) << c.name;
      EXPECT_EQ(clamp->original_inst, relux) << c.name;
    }
  }
  // An int8 ReLU clipped at 127 or above stays the convolution's.
  for (uint32_t bound : {127u, 200u}) {
    PassFixture f(kMarchV31, {SecondGenerationReluX(ELEMENT_TYPE_INT8, 4, 4, bound)});
    pass::PassReluX().Run(*f.pm);
    ASSERT_EQ(f.pm->insts_.size(), 1u) << bound;
    EXPECT_EQ(f.pm->insts_[0]->GetType(), CONV) << bound;
    EXPECT_EQ(f.pm->insts_[0]->name, "conv_of_relux") << bound;
  }
}

// The byte table of a bounded ReLU, read by the hardware model at every int8 value of an even and
// an odd channel, is the clip min(max(v, 0), bound).
TEST(MakeBoundedReluTableTest, ClipsEveryInt8Value) {
  std::vector<int8_t> every;
  for (int32_t v = -128; v <= 127; ++v) {
    every.push_back(static_cast<int8_t>(v));
    every.push_back(static_cast<int8_t>(v));
  }
  for (uint32_t bound : {0u, 1u, 6u, 48u, 96u, 125u, 126u}) {
    const std::shared_ptr<lut::LutAttrV31ForInt8> table = pass::MakeBoundedReluTable(bound);
    const std::vector<int8_t> out = EvaluateV31Int8Lut(every, {1, 1, 256, 2}, *table, Roi());
    ASSERT_EQ(out.size(), every.size()) << bound;
    for (size_t i = 0; i < every.size(); ++i) {
      EXPECT_EQ(out[i], std::clamp<int32_t>(every[i], 0, static_cast<int32_t>(bound)))
          << "bound " << bound << ", value " << int{every[i]} << (i % 2 == 0 ? ", even channel" : ", odd channel");
    }
  }
}

// The fast table of a bounded ReLU, read by the hardware model as the convolution unit reads it
// into an int8 output at every 16-bit result the unit can give, is the clip min(max(v, 0), bound)
// up to the largest bound it takes.
TEST(MakeBoundedReluFastTableTest, ClipsEveryInt16Result) {
  std::vector<int32_t> every;
  for (int32_t v = -32768; v <= 32767; ++v) every.push_back(v);
  for (uint32_t bound : {0u, 1u, 6u, 48u, 95u, 96u, 122u, pass::kLargestFastTableBound}) {
    const std::shared_ptr<lut::LutAttrV31ConvLut> table = pass::MakeBoundedReluFastTable(bound);
    const std::vector<int32_t> out = EvaluateV31Lut(every, {1, 1, 65536, 1}, *table, 2, 1, Roi());
    ASSERT_EQ(out.size(), every.size()) << bound;
    size_t wrong = 0;
    for (size_t i = 0; i < every.size(); ++i) {
      const int32_t expected = std::clamp<int32_t>(every[i], 0, static_cast<int32_t>(bound));
      if (out[i] != expected && ++wrong <= 4) {
        ADD_FAILURE() << "bound " << bound << ", result " << every[i] << ": " << out[i] << ", not " << expected;
      }
    }
    EXPECT_EQ(wrong, 0u) << bound;
  }
}

// A bounded int8 ReLU after the convolution that alone writes its input: at a bound the fast
// table holds, the convolution writes the ReLU's output itself through its fast table, on one
// convolution module or two; above it the convolution keeps its output and a byte table clips it
// into the ReLU's. Both give the clip exactly at every shift, as the hardware model's tables read
// them. A second reader or a model output keeps the whole clamp and the convolution unrectified.
TEST(PassReluXTest, TheSecondGenerationClipsAConvolutionsOutputByATable) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t bound;
    int8_t bias_shift;
    int8_t out_shift;
    bool second_reader;
    bool model_output;
  };
  const Case kCases[] = {
      {"ReLU6 at shift 4", kMarchV31, 96, 0, 4, false, false},
      {"ReLU6 at shift 0", kMarchV3E, 6, 2, 0, false, false},
      {"bound 1", kMarchV3E, 1, 0, 2, false, false},
      {"bound 0", kMarchV3S, 0, 0, 2, false, false},
      {"bound 126", kMarchV31, 126, 3, 6, false, false},
      {"bound 124 on doraq-k317-03", kMarchV3S, 124, 3, 6, false, false},
      {"bound 124 on doraq-e", kMarchV3E, 124, 3, 6, false, false},
      {"input read twice", kMarchV31, 96, 0, 2, true, false},
      {"model-output input", kMarchV3E, 96, 0, 2, false, true},
  };
  for (const Case& c : kCases) {
    Producer p(16, c.bias_shift, c.out_shift, 5);
    if (c.model_output) p.y->SetAsModelOutput();
    const Reference ref(p, c.bound);
    auto relux = MakeReluX(p.y, c.bound);
    std::shared_ptr<Tensor> out = relux->outputs[0];
    InstList insts{p.conv, relux};
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "other", {p.y}, {MakeFeature("o")}));
    PassFixture f(c.march, insts);
    pass::PassReluX().Run(*f.pm);
    EXPECT_FALSE(p.conv->has_relu) << c.name;
    if (c.bound <= pass::kLargestFastTableBound && !c.second_reader && !c.model_output) {
      ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"})) << c.name;
      EXPECT_EQ(p.conv->outputs.at(0), out) << c.name;
      const auto* attr = dynamic_cast<const lut::LutAttrV31ConvLut*>(p.conv->lut_attr.get());
      ASSERT_NE(attr, nullptr) << c.name;
      ASSERT_EQ(p.conv->inputs.size(), 4u) << c.name;
      EXPECT_EQ(p.conv->GetSuminInput(), nullptr) << c.name;
      EXPECT_TRUE(p.conv->inputs.back()->IsLiteral() && p.conv->IsLastInputEncoded()) << c.name;
      EXPECT_EQ(p.conv->FindLastKind45Input(), p.conv->inputs.back().get()) << c.name;
      // The fast table over what the convolution computes gives the clip.
      std::vector<int32_t> sums(ref.unclipped.begin(), ref.unclipped.end());
      const std::vector<int32_t> clipped = EvaluateV31Lut(sums, out->GetRealDim(), *attr, 2, 1, Roi());
      EXPECT_EQ(std::vector<int64_t>(clipped.begin(), clipped.end()), ref.clipped) << c.name;
      continue;
    }
    ASSERT_EQ(f.pm->insts_.size(), insts.size()) << c.name;
    EXPECT_EQ(p.conv->outputs[0], p.y) << c.name;
    const Inst& lowered = *f.pm->insts_[1];
    EXPECT_EQ(lowered.inputs.at(0), p.y) << c.name;
    EXPECT_EQ(lowered.outputs.at(0), out) << c.name;
    EXPECT_EQ(lowered.original_inst, relux) << c.name;
    if (c.second_reader || c.model_output) {
      const auto* clamp = dynamic_cast<const ClampInst*>(&lowered);
      ASSERT_NE(clamp, nullptr) << c.name;
      EXPECT_EQ(clamp->clamp_min_, 0) << c.name;
      EXPECT_EQ(clamp->clamp_max_, static_cast<int32_t>(c.bound)) << c.name;
      continue;
    }
    const auto* table = dynamic_cast<const LutInst*>(&lowered);
    ASSERT_NE(table, nullptr) << c.name;
    EXPECT_EQ(table->name, "relux") << c.name;
    ASSERT_EQ(table->inputs.size(), 1u) << c.name;
    const auto* attr = dynamic_cast<const lut::LutAttrV31ForInt8*>(table->lut_attr.get());
    ASSERT_NE(attr, nullptr) << c.name;
    // The table over what the convolution writes gives the clip.
    IntEvaluator eval;
    ref.Feed(eval, p);
    eval.Run({p.conv});
    std::vector<int8_t> sums;
    for (int64_t v : eval.Get(*p.y)) sums.push_back(static_cast<int8_t>(v));
    const std::vector<int8_t> clipped = EvaluateV31Int8Lut(sums, p.y->GetRealDim(), *attr, Roi());
    EXPECT_EQ(std::vector<int64_t>(clipped.begin(), clipped.end()), ref.clipped) << c.name;
  }
}

// Channels of different shifts: a plain ReLU still folds into the convolution that writes them on
// every march; anything else is a clamp on the second generation and refused on the first, whose
// unit convolutions read one shift for every channel.
TEST(PassReluXTest, ChannelsOfDifferentShifts) {
  const std::vector<int8_t> shifts = {2, 3, 1, 2, 4, 2, 2, 3};
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    Producer p(8, 0, 2, 5);
    p.y->SetShifts(shifts);
    auto relux = MakeReluX(p.y, 127);
    relux->outputs[0]->SetShifts(shifts);
    PassFixture f(march, {p.conv, relux});
    pass::PassReluX().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"})) << march;
    EXPECT_TRUE(p.conv->has_relu) << march;
    EXPECT_EQ(p.conv->outputs[0], relux->outputs[0]) << march;
  }
  struct Case {
    const char* name;
    bool from_conv;
    uint32_t bound;
    int32_t clamp_max;
  };
  const Case kCases[] = {
      {"bound 96 after a convolution", true, 96, 96},
      {"bound 96 of a model input", false, 96, 96},
      {"plain ReLU of a model input", false, 127, 2147483647},
  };
  for (const Case& c : kCases) {
    Producer p(8, 0, 2, 5);
    std::shared_ptr<Tensor> in = p.y;
    if (!c.from_conv) {
      in = Feature("x", 8, 0);
      in->SetFeatureType(kFeatureModelInput);
    }
    in->SetShifts(shifts);
    auto relux = MakeReluX(in, c.bound);
    relux->outputs[0]->SetShifts(shifts);
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.from_conv) insts.push_back(p.conv);
    insts.push_back(relux);
    {
      PassFixture f(kMarchV31, insts);
      pass::PassReluX().Run(*f.pm);
      ASSERT_EQ(f.pm->insts_.size(), insts.size()) << c.name;
      const auto* clamp = dynamic_cast<const ClampInst*>(f.pm->insts_.back().get());
      ASSERT_NE(clamp, nullptr) << c.name;
      EXPECT_EQ(clamp->inputs[0], in) << c.name;
      EXPECT_EQ(clamp->clamp_max_, c.clamp_max) << c.name;
      EXPECT_FALSE(p.conv->has_relu) << c.name;
    }
    PassFixture f(kMarchQ7A, insts);
    EXPECT_EXIT(pass::PassReluX().Run(*f.pm), ::testing::ExitedWithCode(1),
                "unsupported model: layer \"relux\": on the first generation a ReLU of values whose channels have "
                "different shifts must be unbounded and follow the convolution that writes them")
        << c.name;
  }
}

TEST(PassReluXTest, TheSecondGenerationNeedsOneShiftThroughout) {
  auto relux = SecondGenerationReluX(ELEMENT_TYPE_INT8, 1, 2, 127);
  PassFixture f(kMarchV31, {relux});
  pass::PassReluX pass;
  EXPECT_DEATH(pass.Run(*f.pm), "the input shift should be same to output shift\\.");
}

}  // namespace
}  // namespace qxdk::testing
