// Moving change views in front of the elementwise instruction that writes their input.
#include <gtest/gtest.h>

#include "inst/elementwise_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Runs PassAdjustChangviewTransposeOrder on small graphs and checks the instruction order, the
// tensor wiring and num_changes_. Graph supplies the chain producer, w, e, u, view, o; a
// successful run leaves producer, view, e, with the view reading w and e writing o. The first test
// also evaluates the data before and after the move, the second repeats the run across two
// elementwise instructions, and the remaining ones change a condition so that the view must stay
// or the process must stop. Both shapes hold 256 elements, so a view can present one as the other.
const T4<uint32_t> kFull{1, 4, 4, 16};
const T4<uint32_t> kViewed{1, 16, 4, 4};

// Takes output index 0, which is why a test that turns a second tensor into a model output has to
// give it index 1.
std::shared_ptr<Tensor> Output(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(0);
  return t;
}

std::shared_ptr<ElementwiseInst> Elementwise(const std::string& name, std::vector<std::shared_ptr<Tensor>> ins,
                                             const std::shared_ptr<Tensor>& out, bool uniform = true) {
  auto e = MakeElementwiseInst(name, ElementwiseInst::ADD, std::move(ins), out);
  kernel::SQuantiParam param;
  param.output_scale = {7};
  // One entry stands for a shift shared by all channels, while {3, 4} differs between channels.
  // The single-entry form is what the first test later finds widened to the channel count of o.
  param.output_right_shift = uniform ? std::vector<int8_t>{3} : std::vector<int8_t>{3, 4};
  e->SetSQuantiParam(param);
  return e;
}

// Members are initialised in declaration order, so the tensors have to stay above the instructions
// that take them.
struct Graph {
  std::shared_ptr<Tensor> w = MakeFeature("w", kFull);
  // A single element beside the full-sized w leaves e with just one operand that needs the view.
  std::shared_ptr<Tensor> one = MakeFeature("one", {1, 1, 1, 1});
  std::shared_ptr<Tensor> u = MakeFeature("u", kFull);
  std::shared_ptr<Tensor> o = Output("o", kViewed);
  std::shared_ptr<Inst> producer = MakeTestInst(CONV, "producer", {MakeFeature("p", kFull)}, {w});
  std::shared_ptr<ElementwiseInst> e = Elementwise("e", {w, one}, u);
  std::shared_ptr<ChangeViewInst> view = MakeChangeViewInst("view", u, o, 7);
};

TEST(PassAdjustChangviewTransposeOrderTest, ViewMovesBeforeTheElementwise) {
  for (int32_t mode : {7, 9, 0, 2}) {
    // The pass rewires the instructions and tensors in place, so each mode needs a graph of its
    // own.
    Graph g;
    g.view->change_kind = mode;
    const std::vector<std::shared_ptr<Inst>> insts{g.producer, g.e, g.view};
    TensorValues inputs;
    // Distinct values in w make a misplaced element visible in the result, which equal values
    // would hide. The evaluation has to come before the pass, because afterwards e and view are
    // wired differently.
    inputs[g.w.get()] = DistinctValues(*g.w, 0);
    inputs[g.one.get()] = {5};
    // Only a mode-7 view keeps these shapes' elements in memory order; the others move as well.
    const TensorValues before = mode == 7 ? EvaluateDataMoves({g.e, g.view}, inputs) : TensorValues{};
    PassFixture f(kMarchV31, insts);
    pass::PassAdjustChangviewTransposeOrder().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "view", "e"})) << mode;
    EXPECT_EQ(f.pm->num_changes_, 1u) << mode;
    ASSERT_EQ(g.view->inputs.size(), 1u);
    EXPECT_EQ(g.view->inputs[0], g.w) << mode;
    // n is the tensor created between the moved view and e. It has the shape of o but must not be
    // a model output, since e still writes o itself.
    const auto& n = g.view->outputs.at(0);
    EXPECT_EQ(n->name, "new_o") << mode;
    EXPECT_EQ(n->GetRealDim(), kViewed) << mode;
    EXPECT_FALSE(n->IsModelOutput()) << mode;
    // Separate attribute objects are needed because n and o differ in their model-output mark; a
    // shared object would give both the same one.
    EXPECT_NE(n->attributes, g.o->attributes) << mode;
    EXPECT_EQ(g.e->inputs, (std::vector<std::shared_ptr<Tensor>>{n, g.one})) << mode;
    EXPECT_EQ(g.e->outputs, (std::vector<std::shared_ptr<Tensor>>{g.o})) << mode;
    // The single scale 7 and shift 3 become four equal entries, because e now writes o, whose last
    // dimension is 4 where u had 16.
    EXPECT_EQ(g.e->sq_param->output_scale, std::vector<int32_t>(4, 7)) << mode << ": o has 4 channels";
    EXPECT_EQ(g.e->sq_param->output_right_shift, std::vector<int8_t>(4, 3)) << mode;
    if (mode == 7) {
      // Entries 1 and 2 are the moved view and e. The producer at entry 0 is left out, as the
      // inputs already hold values for w.
      EXPECT_EQ(EvaluateDataMoves({f.pm->insts_[1], f.pm->insts_[2]}, inputs).at(g.o.get()), before.at(g.o.get()));
    }
  }
}

// The chain is w, e1, a, e2, u, view, o. The first run carries the view over e2 and the second
// over e1, with num_changes_ adding up to 2 across both runs.
TEST(PassAdjustChangviewTransposeOrderTest, EachRunMovesTheViewOneStep) {
  auto w = MakeFeature("w", kFull);
  auto a = MakeFeature("a", kFull);
  auto u = MakeFeature("u", kFull);
  auto o = Output("o", kViewed);
  auto e1 = Elementwise("e1", {w, MakeFeature("one1", {1, 1, 1, 1})}, a);
  // The full operand sits in the second slot here, so picking an operand by position instead of by
  // shape would put the view on one2.
  auto e2 = Elementwise("e2", {MakeFeature("one2", {1, 1, 1, 1}), a}, u);
  auto view = MakeChangeViewInst("view", u, o, 7);
  PassFixture f(kMarchV3E, {e1, e2, view});
  pass::PassAdjustChangviewTransposeOrder().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"e1", "view", "e2"}));
  EXPECT_EQ(view->inputs[0], a) << "the full operand, not the first input";
  pass::PassAdjustChangviewTransposeOrder().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"view", "e1", "e2"}));
  EXPECT_EQ(view->inputs[0], w);
  EXPECT_EQ(f.pm->num_changes_, 2u);
}

TEST(PassAdjustChangviewTransposeOrderTest, ViewsThatStay) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    bool two_full;
    bool uniform;
    bool no_param;
    int32_t u_region;
    bool second_reader;
    bool second_definer;
  };
  // Each row departs in one condition from a graph whose view does move, so a failing row points
  // at the condition that was ignored.
  const Case kCases[] = {
      {"first generation", kMarchQ7, 7, false, true, false, kFeatureNormal, false, false},
      {"Q7A", kMarchQ7A, 7, false, true, false, kFeatureNormal, false, false},
      {"mode 8", kMarchV31, 8, false, true, false, kFeatureNormal, false, false},
      {"two full operands", kMarchV31, 7, true, true, false, kFeatureNormal, false, false},
      {"scales differ between channels", kMarchV3S, 7, false, false, false, kFeatureNormal, false, false},
      {"no quantisation record", kMarchV31, 7, false, true, true, kFeatureNormal, false, false},
      {"input is a model output", kMarchV31, 7, false, true, false, kFeatureModelOutput, false, false},
      {"input has a second reader", kMarchV31, 7, false, true, false, kFeatureNormal, true, false},
      {"input has two definers", kMarchV31, 7, false, true, false, kFeatureNormal, false, true},
  };
  for (const Case& c : kCases) {
    Graph g;
    g.view->change_kind = c.mode;
    // With two full operands, a view on one of them would leave the other in the old shape.
    if (c.two_full) g.e->inputs[1] = MakeFeature("full2", kFull);
    if (!c.uniform) g.e->sq_param->output_right_shift = {3, 4};
    if (c.no_param) g.e->sq_param.reset();
    if (c.u_region == kFeatureModelOutput) {
      g.u->SetFeatureType(kFeatureModelOutput);
      g.u->SetOutputIndex(1);
    }
    std::vector<std::shared_ptr<Inst>> insts{g.producer, g.e, g.view};
    // The extra reader still needs u in its full shape, which would no longer be written if e were
    // redirected to o.
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "reader", {g.u}, {MakeFeature("z")}));
    if (c.second_definer) insts.insert(insts.begin(), MakeTestInst(CONV, "definer", {}, {g.u}));
    PassFixture f(c.march, insts);
    // With the check off, rows such as the one with two writers of u are judged by the
    // expectations below alone.
    f.pm->check_graph_after_each_pass_ = false;
    pass::PassAdjustChangviewTransposeOrder().Run(*f.pm);
    // This compares pointers, so the same instruction objects have to remain in the same order.
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(g.view->inputs[0], g.u) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(PassAdjustChangviewTransposeOrderDeathTest, OperandWithoutMapper) {
  Graph g;
  // The tensor is created without dimensions or a mapper, so the pass has no four-axis shape to
  // compare and must stop with an internal error.
  g.e->inputs[1] = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8);
  PassFixture f(kMarchV31, {g.producer, g.e, g.view});
  f.pm->check_graph_after_each_pass_ = false;
  EXPECT_DEATH(pass::PassAdjustChangviewTransposeOrder().Run(*f.pm),
               "internal error: " + testsupport::RegexEscape("should SetRealDimVectorAndMapper first"));
}

}  // namespace
}  // namespace qxdk::testing
