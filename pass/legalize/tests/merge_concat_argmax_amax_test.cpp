// PassMergeConcatArgmaxAmax: concat(argmax(x), amax(x)) as a model output becomes one channel
// maximum returning index and value.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Small graphs of two channel maxima and a concatenation are built, PassMergeConcatArgmaxAmax is
// run on them, and the remaining instructions and the change counters are checked. Input and
// Reduce make the pieces, Model joins them, and RunOnce runs the pass with cleared counters. A
// test alters the tensors or the fixture's options before the run, since the pass decides from the
// state it finds then. After a merge the argmax instruction itself survives and writes the
// concatenation's output, so the tests can look at it through the Model they hold.
std::shared_ptr<Tensor> Input(const std::string& name, int32_t index) {
  auto t = MakeFeature(name, {1, 4, 4, 16});
  t->attributes->region = kFeatureModelInput;
  t->attributes->input_index = index;
  return t;
}

// The output has one channel whichever choice is made, and return_choice is set after construction
// because the maker takes no such argument.
std::shared_ptr<ChannelMaxInst> Reduce(const std::string& name, std::shared_ptr<Tensor> in, int32_t choice) {
  auto inst = MakeChannelMaxInst(name, std::move(in), MakeFeature(name + "_out", {1, 4, 4, 1}));
  inst->return_choice = choice;
  return inst;
}

// argmax(x) and amax(x) concatenated along C into the model output "z" (output index 0).
struct Model {
  // The two reductions share the tensor object x, which is what makes them a pair that can merge;
  // z has two channels, one for the index and one for the value.
  Model() {
    x = Input("x", 0);
    argmax = Reduce("argmax", x, ChannelMaxInst::INDEX_ONLY);
    amax = Reduce("amax", x, ChannelMaxInst::VALUE_ONLY);
    z = MakeFeature("z", {1, 4, 4, 2});
    z->attributes->region = kFeatureModelOutput;
    z->attributes->output_index = 0;
  }
  // The order of a and b is the order of the channels in z. The merging tests pass the index
  // first, and the case "value first" swaps the two to get a graph that must stay as it is.
  std::shared_ptr<ConcatSplitInst> Concat(std::shared_ptr<Tensor> a, std::shared_ptr<Tensor> b) const {
    return std::make_shared<ConcatSplitInst>("concat", 3, Tensors{std::move(a), std::move(b)}, Tensors{z},
                                             std::vector<int32_t>{2});
  }
  // The list is made from the members as they stand at the call, with a new concatenation each
  // time. Replace x, z, argmax or amax before calling this, or the list keeps the old objects.
  // Both producers precede the concatenation that reads them.
  std::vector<std::shared_ptr<Inst>> Insts() const {
    return {argmax, amax, Concat(argmax->outputs[0], amax->outputs[0])};
  }

  std::shared_ptr<Tensor> x, z;
  std::shared_ptr<ChannelMaxInst> argmax, amax;
};

struct Counts {
  uint64_t changes, postponed;
};

// Clearing both counters first makes the returned numbers those of a single run, while the
// instruction list keeps what earlier runs did to it.
Counts RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  f.pm->num_postponed_changes_ = 0;
  pass::PassMergeConcatArgmaxAmax().Run(*f.pm);
  return {f.pm->num_changes_, f.pm->num_postponed_changes_};
}

TEST(PassMergeConcatArgmaxAmaxTest, IndexThenValueOfOneInputMergesIntoOneChannelMax) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    Model m;
    PassFixture f(march, m.Insts());
    // The list holds one layout for each model output. The cases that ask for NCHW or NHWC here
    // are left alone, so the merge needs a setting such as ANY.
    f.options.output_native_mode = {ANY};
    const Counts first = RunOnce(f);
    EXPECT_EQ(first.changes, 1u);
    ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"argmax"});
    EXPECT_EQ(m.argmax->return_choice, ChannelMaxInst::INDEX_AND_VALUE);
    EXPECT_EQ(m.argmax->outputs[0], m.z);
    EXPECT_EQ(m.argmax->inputs[0], m.x);
    // A second run over the merged graph must find neither a change nor a postponed one, otherwise
    // repeated sweeps would never settle.
    const Counts second = RunOnce(f);
    EXPECT_EQ(second.changes, 0u);
    EXPECT_EQ(second.postponed, 0u);
  }
}

TEST(PassMergeConcatArgmaxAmaxTest, PatternsThatDoNotMatchAreLeftAlone) {
  struct Case {
    const char* name;
    uint32_t march;
    // The builder gets both the model and the fixture, so a case can alter tensors, append a
    // reader or replace the requested output layout.
    std::function<std::vector<std::shared_ptr<Inst>>(Model&, PassFixture&)> build;
  };
  const Case kCases[] = {
      {"value first", kMarchV31,
       [](Model& m, PassFixture&) {
         return std::vector<std::shared_ptr<Inst>>{m.argmax, m.amax,
                                                   m.Concat(m.amax->outputs[0], m.argmax->outputs[0])};
       }},
      {"different inputs", kMarchV31,
       [](Model& m, PassFixture&) {
         // The second input has its own tensor and index, so the index and the value describe
         // different maps and cannot come from one reduction.
         m.amax->inputs[0] = Input("y", 1);
         return m.Insts();
       }},
      {"output not a model output", kMarchV31,
       [](Model& m, PassFixture&) {
         m.z->attributes->region = kFeatureNormal;
         return m.Insts();
       }},
      {"output read by another Inst", kMarchV3E,
       [](Model& m, PassFixture&) {
         auto insts = m.Insts();
         insts.push_back(MakeTestInst(MOVE_TENSOR, "reader", {m.z}, {MakeFeature("copy")}));
         return insts;
       }},
      {"output asked for in NCHW", kMarchV31,
       [](Model& m, PassFixture& f) {
         f.options.output_native_mode = {NCHW};
         return m.Insts();
       }},
      {"output asked for in NHWC", kMarchV3S,
       [](Model& m, PassFixture& f) {
         f.options.output_native_mode = {NHWC};
         return m.Insts();
       }},
      {"argmax result read by another Inst", kMarchV31,
       [](Model& m, PassFixture&) {
         auto insts = m.Insts();
         insts.push_back(MakeTestInst(MOVE_TENSOR, "reader", {m.argmax->outputs[0]}, {MakeFeature("copy")}));
         return insts;
       }},
      {"two index results", kMarchV31,
       [](Model& m, PassFixture&) {
         m.amax->return_choice = ChannelMaxInst::INDEX_ONLY;
         return m.Insts();
       }},
      {"first generation", kMarchQ7, [](Model& m, PassFixture&) { return m.Insts(); }},
  };
  for (const Case& c : kCases) {
    Model m;
    PassFixture f(c.march);
    f.options.output_native_mode = {ANY};
    // The fixture starts without instructions because the builder needs it as an argument. The ANY
    // layout is set before this call, so a case that asks for another layout overrides it.
    f.pm->insts_ = c.build(m, f);
    const std::vector<std::string> before = InstNames(f.pm->insts_);
    const Counts run = RunOnce(f);
    EXPECT_EQ(run.changes, 0u) << c.name;
    EXPECT_EQ(InstNames(f.pm->insts_), before) << c.name;
    // The names alone would not show a merge that was only begun, so the argmax must also still
    // return something other than index and value.
    EXPECT_NE(m.argmax->return_choice, ChannelMaxInst::INDEX_AND_VALUE) << c.name;
  }
}

TEST(PassMergeConcatArgmaxAmaxTest, WaitsForTheOutputIndexOneSweepAtATime) {
  Model m;
  // An output index of -1 makes the pass postpone the merge instead of rejecting it: each run
  // reports one postponed change and keeps all 3 instructions until the index is set.
  m.z->attributes->output_index = -1;
  PassFixture f(kMarchV31, m.Insts());
  f.options.output_native_mode = {ANY};
  for (int run = 0; run < 2; ++run) {
    const Counts r = RunOnce(f);
    EXPECT_EQ(r.changes, 0u);
    EXPECT_EQ(r.postponed, 1u);
    EXPECT_EQ(f.pm->insts_.size(), 3u);
  }
  m.z->attributes->output_index = 0;
  const Counts r = RunOnce(f);
  EXPECT_EQ(r.changes, 1u);
  EXPECT_EQ(r.postponed, 0u);
  EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"argmax"});
}

TEST(PassMergeConcatArgmaxAmaxTest, TwoMergesSettleUnderTheFixedPointRunner) {
  Model a;
  Model b;
  // The default Model of b has the same names as a and output index 0, so its tensors and
  // reductions are rebuilt with names of their own, input index 1 and output index 1 before Insts
  // is called.
  b.x = Input("x2", 1);
  b.argmax = Reduce("argmax2", b.x, ChannelMaxInst::INDEX_ONLY);
  b.amax = Reduce("amax2", b.x, ChannelMaxInst::VALUE_ONLY);
  b.z = MakeFeature("z2", {1, 4, 4, 2});
  b.z->attributes->region = kFeatureModelOutput;
  b.z->attributes->output_index = 1;
  std::vector<std::shared_ptr<Inst>> insts = a.Insts();
  for (auto& inst : b.Insts()) insts.push_back(inst);
  PassFixture f(kMarchV31, std::move(insts));
  // With two model outputs the layout list needs two entries, in the order of the output indices.
  f.options.output_native_mode = {ANY, ANY};
  pass::PassList passes{std::make_shared<pass::PassMergeConcatArgmaxAmax>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"argmax", "argmax2"}));
  EXPECT_EQ(a.argmax->outputs[0], a.z);
  EXPECT_EQ(b.argmax->outputs[0], b.z);
}

TEST(PassMergeConcatArgmaxAmaxTest, OneRunCountsOneChangeForTwoMerges) {
  Model a;
  Model b;
  b.x = Input("x2", 1);
  b.argmax = Reduce("argmax2", b.x, ChannelMaxInst::INDEX_ONLY);
  b.amax = Reduce("amax2", b.x, ChannelMaxInst::VALUE_ONLY);
  b.z = MakeFeature("z2", {1, 4, 4, 2});
  b.z->attributes->region = kFeatureModelOutput;
  b.z->attributes->output_index = 1;
  std::vector<std::shared_ptr<Inst>> insts = a.Insts();
  for (auto& inst : b.Insts()) insts.push_back(inst);
  PassFixture f(kMarchV31, std::move(insts));
  f.options.output_native_mode = {ANY, ANY};
  // The counter tells whether a run changed anything and not how often: two concatenations merge
  // here and it reads 1.
  EXPECT_EQ(RunOnce(f).changes, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"argmax", "argmax2"}));
}

}  // namespace
}  // namespace qxdk::testing
