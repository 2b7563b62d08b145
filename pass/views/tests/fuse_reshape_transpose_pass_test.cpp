// Fusing chains of transposes and change views that only reshape into one reinterpreting view.
#include <gtest/gtest.h>

#include <algorithm>

#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Dims = std::vector<uint32_t>;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Builds an int8 tensor of any rank. Up to four dimensions are right-aligned on the hardware axes,
// so rank 3 maps to 1, 2, 3 and rank 1 to 3. Model outputs made here all get output index 0.
std::shared_ptr<Tensor> Ranked(const std::string& name, Dims dims, int32_t region = kFeatureNormal) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  std::vector<int32_t> mapper;
  for (size_t i = 0; i < dims.size(); ++i) {
    mapper.push_back(static_cast<int32_t>(i + 4 - std::min<size_t>(dims.size(), 4)));
  }
  // From the fifth dimension on, the formula above gives 4 or more, which is no axis. Those
  // dimensions share axis 3, so rank 6 maps to 0, 1, 2, 3, 3, 3.
  for (size_t i = 4; i < dims.size(); ++i) mapper[i] = 3;
  t->SetDimVectorMapper(std::move(mapper));
  // dims is moved from only here because both loops above read its size.
  t->SetRealDimVector(std::move(dims));
  if (region != kFeatureNormal) t->SetFeatureType(region);
  if (region == kFeatureModelOutput) t->SetOutputIndex(0);
  return t;
}

// The caller supplies the output with its extents already permuted, as nothing here derives them:
// {2, 3, 4} by (2, 0, 1) needs {4, 2, 3}.
std::shared_ptr<Inst> Permute(const std::string& name, const std::shared_ptr<Tensor>& in, const Dims& perm,
                              const std::shared_ptr<Tensor>& out) {
  auto t = MakeTransposeInst(name, in, out);
  t->SetPermVector(perm, false);
  return t;
}

std::shared_ptr<Inst> View(const std::string& name, const std::shared_ptr<Tensor>& in,
                           const std::shared_ptr<Tensor>& out) {
  return MakeChangeViewInst(name, in, out, 7);
}

// A convolution that reads the tensor and stands for a consumer the fusion has to leave in place.
std::shared_ptr<Inst> Reader(const std::string& name, const std::shared_ptr<Tensor>& in) {
  return MakeTestInst(CONV, name, {in}, {MakeFeature(name + "_out")});
}

void RunFusion(PassFixture& f) { pass::PassFuseReshapeAndTransposeToAReshape().Run(*f.pm); }

// A transpose of [2, 3, 4] by (2, 0, 1) and its inverse.
struct TwoTransposes {
  // The tensors are declared before the instructions because member initialisers run in
  // declaration order and the instructions use them.
  std::shared_ptr<Tensor> x = Ranked("x", {2, 3, 4});
  std::shared_ptr<Tensor> mid = Ranked("mid", {4, 2, 3});
  std::shared_ptr<Tensor> y = Ranked("y", {2, 3, 4});
  std::shared_ptr<Inst> first = Permute("first", x, {2, 0, 1}, mid);
  // Axis i of y is axis perm[i] of mid. Mid holds axes 2, 0, 1 of x, so entries 1, 2, 0 pick axes
  // 0, 1, 2 and the data ends in its first order.
  std::shared_ptr<Inst> second = Permute("second", mid, {1, 2, 0}, y);
};

// The merged view reads the chain's first input and writes its last output through the same tensor
// objects, so the reader needs no rewiring. Its name comes from the first instruction, which also
// becomes its original when it has none of its own.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, TransposeAndItsInverseBecomeOneView) {
  TwoTransposes g;
  auto reader = Reader("reader", g.y);
  PassFixture f(kMarchV31, {g.first, g.second, reader});
  RunFusion(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"merged_reshape_first", "reader"}));
  auto* merged = dynamic_cast<ChangeViewInst*>(f.pm->insts_[0].get());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->GetType(), CHANGE_VIEW);
  EXPECT_EQ(merged->change_kind, 7);
  EXPECT_EQ(merged->inputs, (std::vector<std::shared_ptr<Tensor>>{g.x}));
  EXPECT_EQ(merged->outputs, (std::vector<std::shared_ptr<Tensor>>{g.y}));
  EXPECT_EQ(merged->original_inst.get(), g.first.get());
  // No change may be left pending in the pass manager once the run returns.
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->num_postponed_changes_, 0u);

  // The lists are compared by pointer, so the second run may not even replace an instruction by an
  // equal one.
  const InstList once = f.pm->insts_;
  RunFusion(f);
  EXPECT_EQ(f.pm->insts_, once) << "a second run finds nothing more";
}

// When the first instruction already points to an original, the merged view takes that one over,
// so the link does not stop at an instruction that has left the list.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, OriginalOfTheFirstIsKept) {
  TwoTransposes g;
  auto origin = Reader("origin", g.x);
  g.first->SetOriginalInst(origin.get());
  PassFixture f(kMarchV3E, {g.first, g.second});
  RunFusion(f);
  ASSERT_EQ(f.pm->insts_.size(), 1u);
  EXPECT_EQ(f.pm->insts_[0]->original_inst.get(), origin.get());
}

// The same pair that fuses on the other targets is left alone on these two.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, FirstGenerationIsUntouched) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    TwoTransposes g;
    PassFixture f(march, {g.first, g.second});
    RunFusion(f);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"first", "second"})) << march;
  }
}

// Each case breaks one condition for fusing: at least two instructions, a combined effect that
// keeps the element order, a chain input that is no model output, and intermediates that are
// neither model outputs nor read elsewhere. For the order, [2, 3] with elements 0 to 5 reads 0, 3,
// 1, 4, 2, 5 once transposed, and the view to [6] keeps that sequence.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, ChainsThatStay) {
  struct Case {
    const char* name;
    // A builder instead of a ready list, so that each case creates its own tensors and
    // instructions when it runs.
    std::function<InstList()> build;
  };
  const Case kCases[] = {
      {"a single transpose",
       [] {
         auto x = Ranked("x", {2, 3});
         return InstList{Permute("t", x, {1, 0}, Ranked("y", {3, 2}))};
       }},
      {"a single view",
       [] {
         return InstList{View("v", Ranked("x", {6}), Ranked("y", {2, 3}))};
       }},
      {"two transposes that permute",
       [] {
         auto mid = Ranked("mid", {3, 2});
         return InstList{Permute("a", Ranked("x", {2, 3}), {1, 0}, mid), View("b", mid, Ranked("y", {6}))};
       }},
      {"intermediate model output",
       [] {
         TwoTransposes g;
         // Fusing would leave nothing that writes mid, although the model has to deliver it.
         g.mid->SetFeatureType(kFeatureModelOutput);
         g.mid->SetOutputIndex(0);
         return InstList{g.first, g.second};
       }},
      {"input is a model output",
       [] {
         // Two views in a row always keep the element order, so only the region of x holds this
         // chain back.
         auto x = Ranked("x", {6}, kFeatureModelOutput);
         auto mid = Ranked("mid", {2, 3});
         return InstList{View("a", x, mid), View("b", mid, Ranked("y", {3, 2}))};
       }},
      {"two readers of the first output",
       [] {
         TwoTransposes g;
         // The second reader still needs mid, which would have no producer after a fusion.
         return InstList{g.first, g.second, Reader("other", g.mid)};
       }},
  };
  for (const auto& c : kCases) {
    const InstList insts = c.build();
    std::vector<std::string> names = InstNames(insts);
    PassFixture f(kMarchV31, insts);
    RunFusion(f);
    EXPECT_EQ(InstNames(f.pm->insts_), names) << c.name;
  }
}

// No neighbouring pair works here, since the view followed by the second transpose permutes as
// well. The search therefore has to go on to longer chains after a pair fails.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, ThreeInstructionsFuseWhenTheirFirstTwoDoNot) {
  // [2, 3] -> transpose -> [3, 2] -> view [6] is no reshape; a view back to [3, 2] and the inverse
  // transpose is.
  auto x = Ranked("x", {2, 3});
  auto a = Ranked("a", {3, 2});
  auto b = Ranked("b", {3, 2});
  auto y = Ranked("y", {2, 3});
  PassFixture f(kMarchV3S, {Permute("p", x, {1, 0}, a), View("v", a, b), Permute("q", b, {1, 0}, y)});
  RunFusion(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"merged_reshape_p"}));
  EXPECT_EQ(f.pm->insts_[0]->inputs[0], x);
  EXPECT_EQ(f.pm->insts_[0]->outputs[0], y);
}

// One run sweeps until nothing more fuses. The pair becomes a view first, and that view then fuses
// with flat, which is why the prefix appears twice in the name.
TEST(PassFuseReshapeAndTransposeToAReshapeTest, LaterSweepsFuseTheMergedView) {
  TwoTransposes g;
  auto z = Ranked("z", {24});
  auto reader = Reader("reader", z);
  PassFixture f(kMarchV31, {g.first, g.second, View("flat", g.y, z), reader});
  RunFusion(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"merged_reshape_merged_reshape_first", "reader"}));
  EXPECT_EQ(f.pm->insts_[0]->inputs[0], g.x);
  EXPECT_EQ(f.pm->insts_[0]->outputs[0], z);
}

TEST(PassFuseReshapeAndTransposeToAReshapeTest, FusedGraphsKeepTheModelOutputs) {
  // Three fusable chains and one that permutes, all feeding model outputs.
  auto x = Ranked("x", {2, 3, 4}, kFeatureModelInput);
  auto mid = Ranked("mid", {4, 2, 3});
  auto o1 = Ranked("o1", {6, 4}, kFeatureModelOutput);
  auto back = Ranked("back", {2, 3, 4});
  auto u = Ranked("u", {4, 6}, kFeatureModelInput);
  auto u1 = Ranked("u1", {6, 4});
  auto o2 = Ranked("o2", {24}, kFeatureModelOutput);
  auto w = Ranked("w", {12, 5}, kFeatureModelInput);
  auto w1 = Ranked("w1", {3, 4, 5});
  auto w2 = Ranked("w2", {3, 20});
  auto o3 = Ranked("o3", {60}, kFeatureModelOutput);
  const InstList insts{
      Permute("a", x, {2, 0, 1}, mid),
      Permute("b", mid, {1, 2, 0}, back),
      View("c", back, o1),
      Permute("d", u, {1, 0}, u1),
      View("e", u1, o2),
      View("f", w, w1),
      View("g", w1, w2),
      View("h", w2, o3),
  };
  TensorValues inputs;
  // Values must differ within and across inputs, or a reordering or a mixed-up source could go
  // unnoticed.
  inputs[x.get()] = DistinctValues(*x, 0);
  inputs[u.get()] = DistinctValues(*u, 1000);
  inputs[w.get()] = DistinctValues(*w, 2000);
  // Evaluated before the pass runs, because the fixture works on the same shared instructions.
  const TensorValues before = EvaluateDataMoves(insts, inputs);
  PassFixture f(kMarchV31, insts);
  RunFusion(f);
  EXPECT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"merged_reshape_merged_reshape_a", "d", "e", "merged_reshape_merged_reshape_f"}));
  const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
  // Results are looked up by tensor pointer, so the output tensors themselves must survive the
  // fusion, not just equal data.
  for (const Tensor* out : {o1.get(), o2.get(), o3.get()}) EXPECT_EQ(after.at(out), before.at(out)) << out->name;
}

}  // namespace
}  // namespace qxdk::testing
