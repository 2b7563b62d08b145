// The located DDR region of tensors.
#include <gtest/gtest.h>

#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Runs the region pass over small hand-built graphs and compares the region number it leaves in
// the tensors' attributes. The tests keep pointers to the tensors they wire into the instructions,
// so the result of a run through the fixture's pass manager is read straight from those objects.
// The expected numbers vary with the march, the tensor's kind and its place in a join or split.
int32_t Located(const std::shared_ptr<Tensor>& t) { return t->attributes->located_region; }

std::shared_ptr<ConcatSplitInst> DdrConcat(std::vector<std::shared_ptr<Tensor>> ins,
                                           std::vector<std::shared_ptr<Tensor>> outs) {
  // Counted before the next line moves outs away.
  std::vector<int32_t> sizes(outs.size(), 0);
  auto inst = MakeConcatSplitInst("concat", 3, std::move(ins), std::move(outs), std::move(sizes));
  inst->view_mode = 1;
  return inst;
}

TEST(PassDetermineLocatedRegionTest, PartsOfAJoinLiveWithTheWholeOffTheSecondGeneration) {
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    auto a = MakeFeature("a", {1, 4, 4, 8});
    auto b = MakeFeature("b", {1, 4, 4, 8});
    auto out = MakeFeature("out");
    out->SetFeatureType(kFeatureModelOutput);
    auto concat = DdrConcat({a, b}, {out});
    PassFixture f(march, {MakeTestInst(CONV, "pa", {MakeFeature("in")}, {a}),
                          MakeTestInst(CONV, "pb", {MakeFeature("in2")}, {b}), concat});
    pass::PassDetermineLocatedRegion().Run(*f.pm);
    // On Q7 the parts share region 2 with out; on V31 they get 4, the number the ordinary feature
    // mid gets in the next test.
    const int32_t part_region = march == kMarchQ7 ? 2 : 4;
    EXPECT_EQ(Located(a), part_region) << march;
    EXPECT_EQ(Located(b), part_region) << march;
    EXPECT_EQ(Located(out), 2);
    EXPECT_GT(f.pm->num_changes_, 0u);
    // The counter adds up over runs, so without this reset the check below would see the first
    // run's changes.
    f.pm->num_changes_ = 0;
    pass::PassDetermineLocatedRegion().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u) << "a second run reproduces every value";
    EXPECT_EQ(Located(a), part_region);
  }
}

TEST(PassDetermineLocatedRegionTest, SplitOfAModelInputAndTensorKinds) {
  auto in = MakeFeature("in");
  in->SetFeatureType(kFeatureModelInput);
  auto p = MakeFeature("p", {1, 4, 4, 8});
  auto q = MakeFeature("q", {1, 4, 4, 8});
  auto split = DdrConcat({in}, {p, q});
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto literal = Tensor::CreateLiteral("k", ELEMENT_TYPE_INT8);
  auto mid = MakeFeature("mid");
  auto conv = MakeTestInst(CONV, "conv", {p, weight, literal}, {mid});
  PassFixture f(kMarchQ7A, {split, conv, MakeTestInst(CONV, "use_q", {q, mid}, {MakeFeature("r")})});
  pass::PassDetermineLocatedRegion().Run(*f.pm);
  // As parts of a model input p and q get 1, not the 4 of mid.
  EXPECT_EQ(Located(p), 1);
  EXPECT_EQ(Located(q), 1);
  EXPECT_EQ(Located(weight), 6);
  EXPECT_EQ(Located(literal), 6);
  EXPECT_EQ(Located(mid), 4);
}

}  // namespace
}  // namespace qxdk::testing
