// Tests of the model-output passes: implicit outputs, dumped layers and output indices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "pass/passes.h"
#include "testsupport/child_process.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Names = std::vector<std::string>;

// The region flag and the index both mark the tensor as a model input. The index is 0 here, so a
// test with a second input sets its own, as the tests with raw do with 1.
std::shared_ptr<Tensor> Input(const std::string& name) {
  auto t = MakeFeature(name);
  t->attributes->region = kFeatureModelInput;
  t->attributes->input_index = 0;
  return t;
}

// Leaves the output index unset, because handing out indices is the work of PassSetOutputIndex,
// tested at the end.
std::shared_ptr<Tensor> Output(const std::string& name) {
  auto t = MakeFeature(name);
  t->attributes->region = kFeatureModelOutput;
  return t;
}

std::shared_ptr<Inst> Op(const std::string& name, Tensors ins, Tensors outs) {
  return MakeTestInst(ELEMENTWISE, name, std::move(ins), std::move(outs));
}

// One direct call of the pass, so num_changes_ afterwards is the count of a single sweep.
template <typename P>
void RunOnce(PassFixture& f) {
  P().Run(*f.pm);
}

// Goes through the manager's own runner instead of calling the pass. Tests use it after RunOnce to
// show that an already treated graph is left alone.
template <typename P>
void RunToFixedPoint(PassFixture& f) {
  pass::PassList list{std::make_shared<P>()};
  f.pm->RunPasses(pass::kPassRunTwice, list, nullptr, nullptr);
}

TEST(PassSetImplicitModelOutputTest, UnreadOutputsBecomeModelOutputsWithOneWarningEach) {
  // The warning goes to the process output, so the graph runs in a child whose text can be
  // compared exactly. Checks inside the child abort, which the parent notices through the exit
  // code.
  const ChildResult child = RunInChild([] {
    auto in = Input("in");
    auto mid = MakeFeature("mid");
    auto side = MakeFeature("side");
    auto done = Output("done");
    PassFixture f(kMarchV31, {Op("a", {in}, {mid, side}), Op("b", {mid}, {done})});
    RunOnce<pass::PassSetImplicitModelOutput>(f);
    // Of the tensors written here, mid is read by b and done is already an output, so side is the
    // one change.
    if (f.pm->num_changes_ != 1 || !side->IsModelOutput() || mid->IsModelOutput()) std::abort();
    if (side->GetInputIndex() != -1) std::abort();
    // side is an output by now. A second warning about it would break the exact comparison of the
    // child's text below.
    RunToFixedPoint<pass::PassSetImplicitModelOutput>(f);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output,
            "WARNING: Nobody uses tensor side and it is not a model output. The compiler will mark it as a model "
            "output\n");
}

TEST(PassSetImplicitModelOutputTest, UnreadModelInputIsAnInternalError) {
  auto in = Input("in");
  // produced is written by an instruction yet flagged as a model input, and nothing reads it. The
  // pass refuses it instead of turning it into an output.
  auto produced = Input("produced");
  PassFixture f(kMarchQ7, {Op("a", {in}, {produced})});
  EXPECT_DEATH(RunOnce<pass::PassSetImplicitModelOutput>(f),
               "Tensor produced is model input but nobody use it, maybe forget to update feature type");
}

// A graph of three layers: conv (lowered into two instructions) -> reorder -> out.
struct DumpGraph {
  explicit DumpGraph(uint32_t march = kMarchV3E) {
    in = Input("in");
    conv_out = MakeFeature("conv_out");
    half = MakeFeature("half");
    reordered = MakeFeature("reordered");
    out = Output("out");
    conv_layer = Op("conv", {in}, {half});
    auto conv_b = Op("conv_b", {half}, {conv_out});
    // Ties conv_b to the layer "conv" although its own name differs, so a dump request for "conv"
    // matches two instructions.
    conv_b->SetOriginalInst(conv_layer.get());
    auto reorder = MakeTestInst(REORDER, "reorder", {conv_out}, {reordered});
    f = std::make_unique<PassFixture>(
        march, std::vector<std::shared_ptr<Inst>>{conv_layer, conv_b, reorder, Op("tail", {reordered}, {out})});
  }
  std::shared_ptr<Tensor> in, conv_out, half, reordered, out;
  std::shared_ptr<Inst> conv_layer;
  std::unique_ptr<PassFixture> f;
};

TEST(PassSetSpecifiedModelOutputTest, DumpedLayerIsMarkedOnceAndRecorded) {
  const ChildResult child = RunInChild([] {
    DumpGraph g;
    g.f->options.dump_layer_outputs = {"tail", "nothing", "conv", "conv"};
    RunOnce<pass::PassSetSpecifiedModelOutput>(*g.f);
    // tail's output is already a model output; conv's first instruction is the layer itself and
    // its lowered twin counts as the same match.
    if (g.f->pm->num_changes_ != 1) std::abort();
    // The match that comes first in the list wins: the output of conv is marked, and conv_out,
    // written by its twin, stays an ordinary feature.
    if (!g.half->IsModelOutput() || g.conv_out->IsModelOutput()) std::abort();
    if (g.f->pm->specified_output_names_ != Names{"half"}) std::abort();
    RunToFixedPoint<pass::PassSetSpecifiedModelOutput>(*g.f);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "WARNING: No layer is named \"nothing\", specified by --dump-layer-output. Ignore.\n");
}

TEST(PassSetSpecifiedModelOutputTest, ReorderedDataAlreadyAnOutputIsNotDumpedAgain) {
  auto in = Input("in");
  auto x = MakeFeature("x");
  auto y = Output("y");
  // y holds the data of x in another layout and already leaves the model, so marking x would dump
  // the same layer twice.
  PassFixture f(kMarchQ7A, {Op("layer", {in}, {x}), MakeTestInst(REORDER, "reorder", {x}, {y})});
  f.options.dump_layer_outputs = {"layer"};
  RunOnce<pass::PassSetSpecifiedModelOutput>(f);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_FALSE(x->IsModelOutput());
  EXPECT_TRUE(f.pm->specified_output_names_.empty());
}

TEST(PassSetSpecifiedModelOutputTest, MoveAliasMarksTheMemberThatIsNotAnInput) {
  // The dumped layer writes a model input (as before the quantised inputs are removed); its
  // move partner carries the data out.
  auto in = Input("in");
  auto raw = Input("raw");
  // Input() gave index 0, which in already has.
  raw->attributes->input_index = 1;
  auto moved = MakeFeature("moved");
  PassFixture f(kMarchV31, {Op("layer", {in}, {raw}), std::make_shared<MoveTensorInst>("move", raw, moved),
                            Op("tail", {moved}, {Output("out")})});
  f.options.dump_layer_outputs = {"layer"};
  RunOnce<pass::PassSetSpecifiedModelOutput>(f);
  EXPECT_TRUE(moved->IsModelOutput());
  EXPECT_TRUE(raw->IsModelInput());
  EXPECT_EQ(f.pm->specified_output_names_, Names{"moved"});
  // The move partner serves as the output, so no copy instruction is inserted.
  EXPECT_EQ(InstNames(f.pm->insts_), (Names{"layer", "move", "tail"}));
}

TEST(PassSetSpecifiedModelOutputTest, DumpedModelInputGetsACopyThatIsTheOutput) {
  auto in = Input("in");
  auto raw = Input("raw");
  raw->attributes->input_index = 1;
  auto layer = Op("layer", {in}, {raw});
  // Here tail reads raw directly. With no move partner to mark, the pass has to create a tensor
  // for the output.
  PassFixture f(kMarchV31, {layer, Op("tail", {raw}, {Output("out")})});
  f.options.dump_layer_outputs = {"layer"};
  RunOnce<pass::PassSetSpecifiedModelOutput>(f);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // The copy stands directly behind the layer that writes raw, ahead of the reader.
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"layer", "copy_raw", "tail"}));
  const Inst& copy = *f.pm->insts_[1];
  EXPECT_EQ(copy.GetType(), MOVE_TENSOR);
  EXPECT_EQ(copy.original_inst, layer);
  EXPECT_EQ(copy.inputs, (Tensors{raw}));
  // The clone keeps the name raw, under which the dump is recorded, but drops the input role: its
  // index is -1 while raw keeps 1.
  const Tensor& clone = *copy.outputs.at(0);
  EXPECT_EQ(clone.name, "raw");
  EXPECT_TRUE(clone.IsModelOutput());
  EXPECT_EQ(clone.GetInputIndex(), -1);
  EXPECT_TRUE(raw->IsModelInput());
  EXPECT_EQ(raw->GetInputIndex(), 1);
  EXPECT_EQ(f.pm->specified_output_names_, Names{"raw"});
  // The existing copy must be recognised, otherwise each sweep would add another one.
  RunToFixedPoint<pass::PassSetSpecifiedModelOutput>(f);
  EXPECT_EQ(f.pm->insts_.size(), 3u);
}

TEST(PassSetSpecifiedModelOutputTest, DumpAllMarksEveryOrdinaryFeatureOutput) {
  DumpGraph g;
  // half, conv_out and reordered make the three changes; out is an output already. The named
  // request for conv adds nothing, and no names are recorded in this mode.
  g.f->options.dump_all_layer_outputs = 1;
  g.f->options.dump_layer_outputs = {"conv"};
  RunOnce<pass::PassSetSpecifiedModelOutput>(*g.f);
  EXPECT_EQ(g.f->pm->num_changes_, 3u);
  EXPECT_TRUE(g.half->IsModelOutput() && g.conv_out->IsModelOutput() && g.reordered->IsModelOutput());
  EXPECT_TRUE(g.f->pm->specified_output_names_.empty());
}

struct IndexGraph {
  explicit IndexGraph(const Names& names) {
    auto in = Input("in");
    Tensors outs;
    for (const auto& n : names) outs.push_back(Output(n));
    f = std::make_unique<PassFixture>(kMarchQ7, std::vector<std::shared_ptr<Inst>>{Op("all", {in}, outs)});
    outputs = outs;
    // One mode for several outputs; the pass is expected to repeat it until there is one per
    // output.
    f->options.output_native_mode = {2};
  }
  // Lists the indices in the order of the constructor's names, not sorted by index.
  std::vector<int32_t> Indices() const {
    std::vector<int32_t> v;
    for (const auto& t : outputs) v.push_back(t->GetOutputIndex());
    return v;
  }
  Tensors outputs;
  std::unique_ptr<PassFixture> f;
};

TEST(PassSetOutputIndexTest, DumpedNamesThenLayerIrNamesThenTheRest) {
  const ChildResult child = RunInChild([] {
    IndexGraph g({"w", "z", "x", "y"});
    g.f->pm->specified_output_names_ = {"x"};
    g.f->pm->model_output_names_ = {"y", "z"};
    RunOnce<pass::PassSetOutputIndex>(*g.f);
    if (g.f->pm->num_changes_ != 4) std::abort();
    // x was dumped by name and gets 0, then y and z follow the layer IR names with 1 and 2, and w
    // takes the remaining 3. Read in the order w, z, x, y this gives 3, 2, 0, 1.
    if (g.Indices() != std::vector<int32_t>{3, 2, 0, 1}) std::abort();
    if (g.f->options.output_native_mode != std::vector<uint32_t>{2, 2, 2, 2}) std::abort();
    RunToFixedPoint<pass::PassSetOutputIndex>(*g.f);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "WARNING: The model has 4 outputs, but qxir file specified 2 output names\n");
}

TEST(PassSetOutputIndexTest, WithoutNamesIndicesFollowFirstAppearanceSilently) {
  const ChildResult child = RunInChild([] {
    IndexGraph g({"c", "a", "b"});
    RunOnce<pass::PassSetOutputIndex>(*g.f);
    // The names are not in alphabetical order, so sorting by name would give 2, 0, 1 and fail
    // here.
    if (g.Indices() != std::vector<int32_t>{0, 1, 2}) std::abort();
    if (g.f->options.output_native_mode != std::vector<uint32_t>{2, 2, 2}) std::abort();
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "");
}

TEST(PassSetOutputIndexTest, UnknownNamesAreUserErrors) {
  EXPECT_EXIT(
      {
        IndexGraph g(Names{"a", "b"});
        g.f->pm->specified_output_names_ = {"ghost"};
        RunOnce<pass::PassSetOutputIndex>(*g.f);
      },
      ::testing::ExitedWithCode(2), "ERROR: Specified output name \"ghost\" does not exist!");
  // Declared outside the macro because the preprocessor splits arguments at commas that stand in
  // braces without parentheses. The valid name b comes first, so the check must reach the second
  // entry.
  const Names qxir_names = {"b", "ghost"};
  EXPECT_EXIT(
      {
        IndexGraph g(Names{"a", "b"});
        g.f->pm->model_output_names_ = qxir_names;
        RunOnce<pass::PassSetOutputIndex>(*g.f);
      },
      ::testing::ExitedWithCode(2), "ERROR: Qxir file specified output name \"ghost\" does not exist!");
}

}  // namespace
}  // namespace qxdk::testing
