// The order of instructions by the size of the tensors they keep alive.
#include <gtest/gtest.h>

#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;
using Insts = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Tensor> ModelInput(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 16}) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelInput);
  return t;
}

std::shared_ptr<Tensor> ModelOutput(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 16}) {
  auto t = MakeFeature(name, dims);
  t->SetAsModelOutput();
  return t;
}

std::shared_ptr<TestInst> Op(const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                             std::shared_ptr<Tensor> out) {
  return MakeTestInst(POOLING, name, std::move(in), {std::move(out)});
}

Names Sorted(uint32_t march, Insts insts) {
  PassFixture f(march, std::move(insts));
  pass::PassSortLayerByTotalSizeOfLiveTensor().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u) << "the pass counts no change";
  pass::PassList passes{std::make_shared<pass::PassSortLayerByTotalSizeOfLiveTensor>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  return InstNames(f.pm->insts_);
}

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, AChainKeepsItsOrder) {
  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  Insts insts = {Op("first", {ModelInput("in")}, a), Op("second", {a, weight}, b), Op("third", {b}, ModelOutput("o"))};
  EXPECT_EQ(Sorted(kMarchV31, insts), (Names{"first", "second", "third"}));
}

// Two branches from two model inputs meet at `add`: branch A is a1 then a2 (256 elements each),
// branch B is b1, which may read a weight.
struct BranchCase {
  const char* name;
  uint32_t march;
  uint32_t b_width;        // b1's output is 1 x 4 x b_width x 16
  uint32_t b_weight_rows;  // b1's weight is b_weight_rows x 1 x 1 x 16; 0: none
  bool b_listed_first;
  Names want;
};

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, TheBranchWithTheLargerPeakRunsFirst) {
  const BranchCase kCases[] = {
      {"A peaks higher", kMarchQ7, 4, 0, false, {"a1", "a2", "b1", "add"}},
      {"B peaks higher", kMarchQ7A, 64, 0, false, {"b1", "a1", "a2", "add"}},
      {"B's weight makes its peak higher", kMarchV31, 4, 256, false, {"b1", "a1", "a2", "add"}},
      {"equal peaks, A arrives last", kMarchV31, 8, 0, false, {"a1", "a2", "b1", "add"}},
      {"equal peaks, B arrives last", kMarchV3E, 8, 0, true, {"b1", "a1", "a2", "add"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a1_out = MakeFeature("a1_out");
    auto a2_out = MakeFeature("a2_out");
    auto b1_out = MakeFeature("b1_out", {1, 4, c.b_width, 16});
    auto a1 = Op("a1", {ModelInput("in_a")}, a1_out);
    auto a2 = Op("a2", {a1_out}, a2_out);
    auto in_b = ModelInput("in_b");
    auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c.b_weight_rows, 1, 1, 16});
    auto b1 = c.b_weight_rows != 0 ? Op("b1", {in_b, weight}, b1_out) : Op("b1", {in_b}, b1_out);
    auto add = Op("add", {a2_out, b1_out}, ModelOutput("sum"));
    // The later a branch's first Inst stands in the list, the earlier it is expanded.
    Insts insts = c.b_listed_first ? Insts{b1, a1, a2, add} : Insts{a1, b1, a2, add};
    EXPECT_EQ(Sorted(c.march, insts), c.want);
  }
}

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, BranchesOfOneTensorMeetByWhatTheyKeepAlive) {
  // a is read by c1 (then d1) and by c2; d1 and c2 meet at join. The part that leaves less alive
  // while the other runs goes first.
  struct Case {
    const char* name;
    uint32_t c1_width;
    uint32_t d1_width;
    Names want;
  };
  const Case kCases[] = {
      {"c1 large, d1 small: c1's part first", 256, 1, {"a", "c1", "d1", "c2", "join"}},
      {"c1 small, d1 large: c2's part first", 1, 256, {"a", "c2", "c1", "d1", "join"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a_out = MakeFeature("a_out");
    auto c1_out = MakeFeature("c1_out", {1, 1, c.c1_width, 16});
    auto d1_out = MakeFeature("d1_out", {1, 1, c.d1_width, 16});
    auto c2_out = MakeFeature("c2_out");
    auto a = Op("a", {ModelInput("in")}, a_out);
    auto c1 = Op("c1", {a_out}, c1_out);
    auto c2 = Op("c2", {a_out}, c2_out);
    auto d1 = Op("d1", {c1_out}, d1_out);
    auto join = Op("join", {d1_out, c2_out}, ModelOutput("o"));
    EXPECT_EQ(Sorted(kMarchV31, {a, c2, c1, d1, join}), c.want);
  }
}

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, TheReaderWithTheSmallerIdComesFirst) {
  auto a_out = MakeFeature("a_out");
  auto a = Op("a", {ModelInput("in")}, a_out);
  auto older = Op("older", {a_out}, ModelOutput("o1"));
  auto newer = Op("newer", {a_out}, ModelOutput("o2"));
  EXPECT_EQ(Sorted(kMarchV31, {a, newer, older}), (Names{"a", "older", "newer"}));
}

// A small network with branches, a residual join and two model inputs, built afresh each call.
Insts BuildNetwork() {
  auto in = ModelInput("in", {1, 8, 8, 16});
  auto side = ModelInput("side", {1, 2, 2, 16});
  Insts insts;
  std::shared_ptr<Tensor> trunk = in;
  for (int block = 0; block < 4; ++block) {
    const std::string b = std::to_string(block);
    auto left = MakeFeature("l" + b, {1, 8, 8, 16});
    auto right1 = MakeFeature("r1_" + b, {1, 8, 8, static_cast<uint32_t>(16 * (block + 1))});
    auto right2 = MakeFeature("r2_" + b, {1, 8, 8, 16});
    auto joined = MakeFeature("j" + b, {1, 8, 8, 16});
    insts.push_back(Op("left" + b, {trunk}, left));
    insts.push_back(Op("right1_" + b, {trunk}, right1));
    insts.push_back(Op("right2_" + b, {right1}, right2));
    insts.push_back(Op("join" + b, {trunk, left, right2}, joined));
    trunk = joined;
  }
  auto side_out = MakeFeature("side_out", {1, 2, 2, 16});
  insts.push_back(Op("side", {side}, side_out));
  insts.push_back(Op("head", {trunk, side_out}, ModelOutput("out")));
  return insts;
}

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, TheSameGraphGivesTheSameOrder) {
  const Names first = Sorted(kMarchV31, BuildNetwork());
  EXPECT_EQ(first.size(), 18u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Sorted(kMarchV31, BuildNetwork()), first) << "build " << i;
}

TEST(PassSortLayerByTotalSizeOfLiveTensorTest, Failures) {
  auto in = ModelInput("in");
  struct Case {
    const char* name;
    std::function<Insts()> make;
    const char* want;
  };
  const Case kCases[] = {
      {"two outputs",
       [&] {
         return Insts{MakeTestInst(POOLING, "two", {in}, {MakeFeature("x"), MakeFeature("y")})};
       },
       "one definer"},
      {"no output", [&] { return Insts{MakeTestInst(POOLING, "none", {in}, {})}; }, "one definer"},
      {"an Inst no chain reaches",
       [&] {
         auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
         return Insts{Op("a", {in}, MakeFeature("a_out")), Op("orphan", {weight}, MakeFeature("o"))};
       },
       "all layers should be executed"},
      {"an input never produced",
       [&] {
         return Insts{Op("a", {in}, MakeFeature("a_out")), Op("x", {in, MakeFeature("stray")}, MakeFeature("o"))};
       },
       "this inst should already executed"},
      {"a tensor without dims", [&] { return Insts{Op("a", {in}, Tensor::CreateDefaultFeature("bare"))}; },
       "should SetRealDimVectorAndMapper first"},
  };
  for (const auto& c : kCases) {
    PassFixture f(kMarchV31, c.make());
    EXPECT_DEATH(pass::PassSortLayerByTotalSizeOfLiveTensor().Run(*f.pm), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
