// Folding transposes and fake-swap views into transposes on V31, and the moves that replace
// identity transposes.
#include <gtest/gtest.h>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Runs the folding pass on short chains from x to y and checks both the instructions left and the
// data they produce. Chain builds the graph with matching shapes, the element order at y is
// evaluated first, and after the pass the new list is evaluated from the same inputs and must give
// the same order. The remaining tests vary the march, the readers of the middle tensor or the view
// mode, and expect the list to stay as it was.
T4<uint32_t> Permuted(const T4<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

std::shared_ptr<Tensor> Output(const std::string& name, const T4<uint32_t>& dims, int32_t index = 0) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(index);
  return t;
}

// Indexed by view mode minus one: mode 1 exchanges H and C, 2 H and W, 3 W and C, 4 N and H, 5 N
// and W, 6 N and C.
const std::vector<uint32_t> kSwaps[] = {{0, 3, 2, 1}, {0, 2, 1, 3}, {0, 1, 3, 2},
                                        {1, 0, 2, 3}, {2, 1, 0, 3}, {3, 1, 2, 0}};

// A chain from x of transposes (a permutation) and views (a mode), ending in the model output y.
struct Chain {
  struct Step {
    std::vector<uint32_t> perm;
    // Below zero the step is a transpose by perm; from zero on it is a view and perm is ignored.
    int32_t mode = -1;
  };

  // The four sizes of x differ, so a wrongly composed permutation changes the shape too. For
  // example {0, 3, 1, 2} turns {2, 3, 4, 5} into {2, 5, 3, 4}, and a view of mode 3 then gives {2,
  // 5, 4, 3}. Modes outside 1 to 6 keep the shape.
  explicit Chain(const std::vector<Step>& steps) : x(MakeFeature("x", {2, 3, 4, 5})) {
    std::shared_ptr<Tensor> current = x;
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step& s = steps[k];
      const std::string name = "s" + std::to_string(k + 1);
      T4<uint32_t> dims = current->GetRealDim();
      if (s.mode < 0) {
        dims = Permuted(dims, s.perm);
      } else if (s.mode >= 1 && s.mode <= 6) {
        dims = Permuted(dims, kSwaps[s.mode - 1]);
      }
      auto out = k + 1 == steps.size() ? Output("y", dims) : MakeFeature(name + "_out", dims);
      if (s.mode < 0) {
        auto t = MakeTransposeInst(name, current, out);
        t->SetPerm(s.perm);
        insts.push_back(t);
      } else {
        insts.push_back(MakeChangeViewInst(name, current, out, s.mode));
      }
      current = out;
    }
    y = current;
  }

  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::vector<std::shared_ptr<Inst>> insts;
};

TEST(MergeTransposeAndChangeViewTest, Folds) {
  struct Case {
    const char* name;
    std::vector<Chain::Step> steps;
    std::vector<std::string> after;
    std::vector<uint32_t> perm;  ///< of the transpose left; empty when a move is left
    uint64_t changes;
  };
  // Two steps compose as result[i] = first[second[i]]: {0, 3, 1, 2} followed by the W/C swap {0,
  // 1, 3, 2} gives {0, 3, 2, 1}. Each fold counts as one change and turning an identity into a
  // move as one more, so three transposes that cancel count 3.
  const Case kCases[] = {
      {"two transposes to the identity", {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, {"Move_s1"}, {}, 2},
      {"transpose then a W/C swap", {{{0, 3, 1, 2}}, {{}, 3}}, {"s1"}, {0, 3, 2, 1}, 1},
      {"H/W swap then a transpose", {{{}, 2}, {{0, 2, 3, 1}}}, {"s2"}, {0, 1, 3, 2}, 1},
      {"three transposes in two sweeps", {{{0, 2, 1, 3}}, {{0, 1, 3, 2}}, {{1, 0, 2, 3}}}, {"s1"}, {2, 0, 3, 1}, 2},
      {"three transposes to the identity", {{{0, 2, 3, 1}}, {{0, 2, 3, 1}}, {{0, 2, 3, 1}}}, {"Move_s1"}, {}, 3},
  };
  for (const Case& c : kCases) {
    Chain chain(c.steps);
    TensorValues inputs;
    inputs[chain.x.get()] = DistinctValues(*chain.x, 0);
    // Evaluated before the pass gets hold of the same instruction objects.
    const TensorValues before = EvaluateDataMoves(chain.insts, inputs);
    PassFixture f(kMarchV31, chain.insts);
    pass::MergeTransposeAndChangeView().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), c.after) << c.name;
    EXPECT_EQ(f.pm->num_changes_, c.changes) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1u) << c.name;
    const Inst& left = *f.pm->insts_[0];
    EXPECT_EQ(left.inputs.at(0), chain.x) << c.name;
    EXPECT_EQ(left.outputs.at(0), chain.y) << c.name;
    if (c.perm.empty()) {
      EXPECT_EQ(left.GetType(), MOVE_TENSOR) << c.name;
      // The move points back to the first step of the chain, which also gives it the name Move_s1.
      EXPECT_EQ(left.original_inst, chain.insts[0]) << c.name;
    } else {
      EXPECT_EQ(dynamic_cast<const TransposeInst&>(left).perm_, c.perm) << c.name;
    }
    EXPECT_EQ(EvaluateDataMoves(f.pm->insts_, inputs).at(chain.y.get()), before.at(chain.y.get())) << c.name;
  }
}

TEST(MergeTransposeAndChangeViewTest, NothingFolds) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<Chain::Step> steps;
    bool middle_output;
    bool second_reader;
  };
  // The transposes in these rows cancel out, and the same pair folds in the test above. What keeps
  // it here is the march or the use of the middle tensor.
  std::vector<Case> cases = {
      {"V3E", kMarchV3E, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, false, false},
      {"V3S", kMarchV3S, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, false, false},
      {"Q7", kMarchQ7, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, false, false},
      {"Q7A", kMarchQ7A, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, false, false},
      {"middle tensor is a model output", kMarchV31, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, true, false},
      {"middle tensor read twice", kMarchV31, {{{0, 2, 3, 1}}, {{0, 3, 1, 2}}}, false, true},
  };
  // These modes lie outside the six axis exchanges, so there is no permutation to compose with.
  for (int32_t mode : {0, 7, 8, 9})
    cases.push_back({"not a fake swap", kMarchV31, {{{0, 2, 1, 3}}, {{}, mode}}, false, false});
  for (const Case& c : cases) {
    Chain chain(c.steps);
    const auto& middle = chain.insts[0]->outputs[0];
    if (c.middle_output) {
      middle->SetFeatureType(kFeatureModelOutput);
      // y already has output index 0.
      middle->SetOutputIndex(1);
    }
    // A copy taken before the run. The later comparison is by pointer, so it also notices an
    // instruction replaced by an equal one.
    auto insts = chain.insts;
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "other", {middle}, {MakeFeature("z")}));
    PassFixture f(c.march, insts);
    pass::MergeTransposeAndChangeView().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(MergeTransposeAndChangeViewTest, OnlyTheFourAxisIdentityBecomesAMove) {
  auto x = Tensor::CreateFeature("x", ELEMENT_TYPE_INT8);
  x->SetDimVectorMapper({0, 1, 2, 3, 3});
  x->SetRealDimVector({2, 3, 4, 5, 1});
  auto y = Tensor::CreateFeature("y", ELEMENT_TYPE_INT8);
  y->SetDimVectorMapper({0, 1, 2, 3, 3});
  y->SetRealDimVector({2, 3, 4, 5, 1});
  auto t = MakeTransposeInst("t", x, y);
  // Written directly into the field: an identity over five dimensions, without a call to SetPerm
  // as for the instruction below, so this transpose must stay.
  t->perm_vector_ = {0, 1, 2, 3, 4};
  auto identity = MakeTransposeInst("id", MakeFeature("a"), MakeFeature("b"));
  identity->SetPerm({0, 1, 2, 3});
  PassFixture f(kMarchV31, {t, identity});
  pass::MergeTransposeAndChangeView().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"t", "Move_id"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

}  // namespace
}  // namespace qxdk::testing
