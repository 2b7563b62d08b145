// The view and transpose rewrites keep every element of every model output where it was:
// transpose legalisation, the mapper views, view removal and the merging of twin transposes.
#include <gtest/gtest.h>

#include <algorithm>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Builds a small graph of permutations, one view and two moves, runs four passes over it, and
// checks that it still computes the same model outputs. The helpers make tensors of any rank and
// transposes between them. EvaluateDataMoves runs the instruction list once before the passes and
// once after, from the same input values, and the outputs are compared element by element.
std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, int32_t region = kFeatureNormal) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  // Ranks below four align to the last axes, so rank 2 maps to {2, 3}. Axes from the fifth on all
  // map to 3, so rank 5 maps to {0, 1, 2, 3, 3}.
  std::vector<int32_t> mapper;
  for (size_t i = 0; i < dims.size(); ++i)
    mapper.push_back(static_cast<int32_t>(i + 4 - std::min<size_t>(dims.size(), 4)));
  for (size_t i = 4; i < dims.size(); ++i) mapper[i] = 3;
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  if (region != kFeatureNormal) t->SetFeatureType(region);
  return t;
}

// Output axis i takes the size of input axis perm[i], as in the evaluator's Transpose: {2, 3, 4,
// 5, 6} under {0, 1, 4, 2, 3} gives {2, 3, 6, 4, 5}.
std::vector<uint32_t> Permuted(const std::vector<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  std::vector<uint32_t> out;
  for (const uint32_t p : perm) out.push_back(dims.at(p));
  return out;
}

std::shared_ptr<TransposeInst> Permute(const std::string& name, const std::shared_ptr<Tensor>& in,
                                       const std::vector<uint32_t>& perm, std::shared_ptr<Tensor> out) {
  auto t = MakeTransposeInst(name, in, std::move(out));
  t->SetPermVector(perm, false);
  return t;
}

TEST(ViewRewriteMeaningTest, ModelOutputsKeepTheirElementOrder) {
  const std::vector<uint32_t> five{2, 3, 4, 5, 6};
  const std::vector<uint32_t> eight{2, 3, 2, 3, 2, 1, 2, 2};
  const std::vector<uint32_t> four{2, 3, 4, 5};
  auto x = Ranked("x", five, kFeatureModelInput);
  auto y = Ranked("y", eight, kFeatureModelInput);
  auto u = Ranked("u", four, kFeatureModelInput);
  const std::vector<uint32_t> reverse5{4, 3, 2, 1, 0};
  const std::vector<uint32_t> reverse8{7, 6, 5, 4, 3, 2, 1, 0};
  const std::vector<uint32_t> legal5{0, 1, 4, 2, 3};
  const std::vector<uint32_t> p4{0, 2, 3, 1};
  auto o1 = Ranked("o1", Permuted(five, reverse5), kFeatureModelOutput);
  auto o2 = Ranked("o2", Permuted(eight, reverse8), kFeatureModelOutput);
  auto o3 = Ranked("o3", Permuted(five, legal5), kFeatureModelOutput);
  auto a = Ranked("a", Permuted(four, p4));
  auto a2 = Ranked("a2", Permuted(four, p4));
  auto b = Ranked("b", Permuted(four, p4));
  auto m1 = Ranked("m1", Permuted(four, p4), kFeatureModelOutput);
  auto m2 = Ranked("m2", Permuted(four, p4), kFeatureModelOutput);
  std::vector<std::shared_ptr<Inst>> insts{
      Permute("t5", x, reverse5, o1),
      Permute("t8", y, reverse8, o2),
      Permute("legal", x, legal5, o3),
      Permute("ta", u, p4, a),
      Permute("tb", u, p4, b),
      MakeChangeViewInst("view", a, a2, 7),
      std::make_shared<MoveTensorInst>("move_a", a2, m1),
      std::make_shared<MoveTensorInst>("move_b", b, m2),
  };
  TensorValues inputs;
  // The three inputs hold 720, 288 and 120 elements, so these starts keep their value ranges apart
  // and an element taken from the wrong input shows up.
  inputs[x.get()] = DistinctValues(*x, 0);
  inputs[y.get()] = DistinctValues(*y, 100000);
  inputs[u.get()] = DistinctValues(*u, 200000);
  // Evaluated before the passes run, because the fixture receives the same shared instructions and
  // a pass may change them in place.
  const TensorValues before = EvaluateDataMoves(insts, inputs);
  // Guards against a comparison that would hold even if nothing moved: element 1 of o1 is x[1, 0,
  // 0, 0, 0], which is 360, not 1.
  ASSERT_NE(before.at(o1.get()), inputs.at(x.get())) << "the reversal moves elements";

  PassFixture f(kMarchV31, insts);
  pass::PassLegalizeTransposeInst().Run(*f.pm);
  pass::PassDetermineDimVectorMapper().Run(*f.pm);
  pass::PassRemoveUselessViewInst().Run(*f.pm);
  pass::PassCommonSubExpElimination().Run(*f.pm);
  // ta and tb both read u with the permutation p4.
  EXPECT_EQ(f.pm->num_changes_, 1u) << "the twin transposes merge";
  EXPECT_EQ(std::count_if(f.pm->insts_.begin(), f.pm->insts_.end(), [](const auto& i) { return i->name == "view"; }), 0)
      << "the identity view leaves";
  EXPECT_GT(f.pm->insts_.size(), insts.size()) << "legalisation and mapper views add instructions";

  const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
  for (const auto& out : {o1, o2, o3, m1, m2}) {
    // The evaluator returns early on a failure, so an output may be absent, and at() would then
    // throw.
    ASSERT_TRUE(after.count(out.get())) << out->name;
    EXPECT_EQ(after.at(out.get()), before.at(out.get())) << out->name;
  }
}

}  // namespace
}  // namespace qxdk::testing
