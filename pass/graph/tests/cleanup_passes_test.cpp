// The output and literal clean-up passes.
#include <gtest/gtest.h>

#include "inst/model_io_tensors.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// Runs one clean-up pass per test on a small hand-built graph and checks which instructions
// survive, who reads what, and which tensors carry the model output role. Each graph goes through
// the pass manager of a PassFixture, so a test sees the pass as the runner drives it. Options are
// set on the fixture between its construction and the run. The output removal tests tie three
// things together that must stay in step: the instruction list, the output indices on the tensors
// and the per-output entries of output_native_mode.
std::shared_ptr<Tensor> ModelOutput(const std::string& name, int32_t index) {
  auto t = MakeFeature(name);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(index);
  return t;
}

TEST(PassRemoveLiteralOpTest, ConstantReshapeLeavesOnTheSecondGenerationOnly) {
  // The graph is rebuilt for each march, because on the second one the pass rewires it.
  for (uint32_t march : {kMarchQ7A, kMarchV31}) {
    auto constant = Tensor::CreateLiteral("c", ELEMENT_TYPE_INT8);
    constant->SetDefaultDimVectorMapper(false);
    constant->SetRealDimVector({1, 1, 1, 4});
    constant->SetData<int8_t>({1, 2, 3, 4});
    auto reshaped = Tensor::CreateLiteral("c_reshaped", ELEMENT_TYPE_INT8);
    auto in = MakeFeature("in");
    // The other operand is a model input rather than a literal, so the add is no constant
    // expression and has to stay.
    in->SetFeatureType(kFeatureModelInput);
    auto reshape = MakeReshapeInst("reshape", constant, reshaped);
    auto user = MakeTestInst(ELEMENTWISE, "add", {in, reshaped}, {MakeFeature("out")});
    PassFixture f(march, {reshape, user});
    PassList passes{std::make_shared<pass::PassRemoveLiteralOp>()};
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
    const bool second = march == kMarchV31;
    EXPECT_EQ(f.pm->insts_.size(), second ? 1u : 2u);
    // Tensors are compared by pointer: on kMarchV31 the add reads the reshape's own source
    // literal, not a reshaped duplicate. The add must be rewired before the reshape goes, or its
    // operand would have no writer.
    EXPECT_EQ(user->inputs[1], second ? constant : reshaped);
    EXPECT_EQ(f.pm->num_runs_, 2u) << "no change is counted";
  }
}

TEST(PassRemoveUnsupportedOutputOpTest, InputTakesThePlaceOfTheOutputs) {
  for (bool option : {false, true}) {
    auto in = MakeFeature("in");
    in->SetFeatureType(kFeatureModelInput);
    auto feature = MakeFeature("feature");
    // A literal beside the feature among the removed operator's inputs; promoting it too would
    // give the model a constant as an output.
    auto table = Tensor::CreateLiteral("anchors", ELEMENT_TYPE_INT8);
    auto boxes = ModelOutput("boxes", 0);
    auto scores = ModelOutput("scores", 1);
    auto conv = MakeTestInst(CONV, "conv", {in}, {feature});
    auto dpp = MakeTestInst(DETECTION_POST_PROCESS, "dpp", {feature, table}, {boxes, scores});
    PassFixture f(kMarchV31, {conv, dpp});
    f.options.remove_unsupported_output_op = option;
    // One entry per model output, in index order: NHWC belongs to boxes, ANY to scores.
    f.options.output_native_mode = {NHWC, ANY};
    PassList passes{std::make_shared<pass::PassRemoveUnsupportedOutputOp>()};
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
    // With the option off the graph and the output index stay as built; the checks below hold for
    // a removal alone.
    if (!option) {
      EXPECT_EQ(f.pm->insts_.size(), 2u);
      EXPECT_EQ(boxes->GetOutputIndex(), 0);
      continue;
    }
    EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"conv"});
    // The very tensor that fed the removed operator becomes the output, without a copy in between.
    EXPECT_EQ(GetModelOutputTensors(f.pm->insts_), std::vector<Tensor*>{feature.get()});
    EXPECT_EQ(feature->GetOutputIndex(), 0);
    EXPECT_FALSE(boxes->IsModelOutput());
    EXPECT_EQ(table->GetFeatureType(), kFeatureNormal) << "only features are promoted";
    // Two outputs became one, so the list shrinks from {NHWC, ANY} to {NHWC}; the new output at
    // index 0 takes over the entry of boxes.
    EXPECT_EQ(f.options.output_native_mode, std::vector<uint32_t>{NHWC});
  }
}

TEST(PassRemoveExtraOutputCpuOpTest, KeepsOperatorsWhoseOutputIsRead) {
  auto in = MakeFeature("in");
  in->SetFeatureType(kFeatureModelInput);
  auto mid = MakeFeature("mid");
  auto used = ModelOutput("used", 0);
  auto unused = ModelOutput("unused", 1);
  auto conv = MakeTestInst(CONV, "conv", {in}, {mid});
  auto cpu_used = MakeTestInst(SOFTMAX_DIV_SUM, "cpu_used", {mid}, {used});
  cpu_used->cpu_only = true;
  // This reader is what saves cpu_used: its output is a model output just like that of cpu_unused,
  // but another instruction needs it as well.
  auto reader = MakeTestInst(CONV, "reader", {used}, {ModelOutput("last", 2)});
  auto cpu_unused = MakeTestInst(SOFTMAX_DIV_SUM, "cpu_unused", {mid}, {unused});
  cpu_unused->cpu_only = true;
  PassFixture f(kMarchV31, {conv, cpu_used, reader, cpu_unused});
  f.options.remove_extra_output_cpu_op = 1;
  // Has the runner check the rewritten graph too, so a dangling reference would show even where no
  // expectation looks.
  f.pm->check_graph_after_each_pass_ = true;
  PassList passes{std::make_shared<pass::PassRemoveExtraOutputCpuOp>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "cpu_used", "reader"}));
  // The promoted tensor still feeds cpu_used, so a tensor can be a model output and an operand at
  // once.
  EXPECT_TRUE(mid->IsModelOutput());
  // The promoted input stands where the removed output stood (index 1), before "last".
  EXPECT_EQ(GetModelOutputTensors(f.pm->insts_), (std::vector<Tensor*>{used.get(), mid.get(), reader->OutputAt()}));
  EXPECT_EQ(f.options.output_native_mode, (std::vector<uint32_t>{ANY, ANY, ANY})) << "an empty list grows with ANY";
}

TEST(PassRemoveQuantiFlatternTest, SameShapeIsRemovedOtherShapeStays) {
  auto in = MakeFeature("in", {1, 2, 2, 8});
  auto src = MakeFeature("src");
  src->SetFeatureType(kFeatureModelInput);
  // Gives the flattened tensor a writer, so that it is a normal feature; the pass refuses a model
  // input in that place.
  auto producer = MakeTestInst(CONV, "producer", {src}, {in});
  auto same = MakeQuantiFlattenInst("same", in, MakeFeature("same_out", {1, 2, 2, 8}));
  auto reader = MakeTestInst(CONV, "reader", {same->outputs[0]}, {MakeFeature("r")});
  // Both shapes hold 32 elements (1x2x2x8 and 1x1x1x32), so an equal element count is not enough
  // for removal: the dims themselves must agree.
  auto other = MakeQuantiFlattenInst("other", in, MakeFeature("other_out", {1, 1, 1, 32}));
  PassFixture f(kMarchV31, {producer, same, reader, other});
  PassList passes{std::make_shared<pass::PassRemoveQuantiFlattern>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader", "other"}));
  // The reader now takes the input of the removed instruction, the same tensor that the surviving
  // one still reads.
  EXPECT_EQ(reader->inputs[0], in);
}

TEST(PassRemoveQuantiFlatternTest, ModelInputIsAUserError) {
  auto in = MakeFeature("in");
  in->SetFeatureType(kFeatureModelInput);
  PassFixture f(kMarchV31, {MakeQuantiFlattenInst("q", in, MakeFeature("q_out"))});
  PassList passes{std::make_shared<pass::PassRemoveQuantiFlattern>()};
  // The run ends the process with code 2, so it happens in a child process. The anchors pin the
  // start and the end of the error output, which leaves no room for a second message.
  EXPECT_EXIT(f.pm->RunPasses(0, passes, nullptr, nullptr), ::testing::ExitedWithCode(2),
              "^ERROR: PassRemoveQuantiFlattern has 1 error\\(s\\):\nquantiflattern input is not normal feature\n\n$");
}

}  // namespace
}  // namespace qxdk::testing
