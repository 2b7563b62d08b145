// The small checks and formats, the group representative, and the instruction operations that
// the graph passes rely on.
#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "pass/graph/group_root.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// The shapes fit together: 16 kernels of 3 x 3 x 16 read the input's 16 channels and give the
// output's 16, with one bias value per output channel. Apart from its name, `scale_quantised` is
// all that tells the two kinds of convolution apart.
std::shared_ptr<Inst> MakeConv(const std::string& name, bool scale_quantised) {
  auto in = MakeFeature(name + "_in", {1, 8, 8, 16});
  in->SetFeatureType(kFeatureModelInput);
  auto weight = Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 3, 3, 16});
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, 16});
  auto conv = MakeConvInst(name, in, weight, bias, nullptr, MakeFeature(name + "_out", {1, 8, 8, 16}), {3, 3}, {1, 1},
                           {1, 1}, 1);
  // A default-constructed parameter block is enough, since the tests depend on the pointer being
  // set and not on what it holds.
  if (scale_quantised) conv->sq_param = std::make_shared<kernel::SQuantiParam>();
  return conv;
}

// The text the runner reports for the list, or "" when it returns.
std::string CheckSconvReport(uint32_t march, std::vector<std::shared_ptr<Inst>> insts) {
  PassFixture f(march, std::move(insts));
  PassList passes{std::make_shared<pass::PassCheckSconv>()};
  // Must stay alive while the passes run: it makes a user error arrive as a UserError, so its text
  // can be compared instead of the process ending.
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  } catch (const UserError& e) {
    return e.text();
  }
  return "";
}

// Two rules are checked apart from each other. Scale convolutions are refused on Q7 but not on
// Q7A, and mixing them with plain ones is refused on both. With both kinds on Q7 the report counts
// 2 errors in a fixed order, so the pass must gather its errors before it reports and cannot stop
// at the first.
TEST(PassCheckSconvTest, RefusesScaleConvolutionsOnQ7AndMixing) {
  const std::string kMix = "AlphaPlusConvolution and SAlphaPlusConvolution should not appear in one model";
  struct Case {
    const char* name;
    uint32_t march;
    bool with_scale;
    bool with_plain;
    // The whole report, with a newline after each error; "" means that the pass returned.
    std::string want;
  };
  const Case kCases[] = {
      {"plain only on Q7", kMarchQ7, false, true, ""},
      {"plain only on V31", kMarchV31, false, true, ""},
      {"scale only on Q7A", kMarchQ7A, true, false, ""},
      {"scale only on Q7", kMarchQ7, true, false,
       "ERROR: PassCheckSconv has 1 error(s):\nDo not support SAlphaPlusConvolution\n"},
      {"both on Q7", kMarchQ7, true, true,
       "ERROR: PassCheckSconv has 2 error(s):\nDo not support SAlphaPlusConvolution\n" + kMix + "\n"},
      {"both on Q7A", kMarchQ7A, true, true, "ERROR: PassCheckSconv has 1 error(s):\n" + kMix + "\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Inst>> insts;
    // The two convolutions share no tensor, so a mixing error comes from their being in one list
    // and not from a connection between them.
    if (c.with_scale) insts.push_back(MakeConv("sconv", true));
    if (c.with_plain) insts.push_back(MakeConv("conv", false));
    EXPECT_EQ(CheckSconvReport(c.march, insts), c.want) << c.name;
  }
}

// This refusal has another form than the convolution's: it names the layer and carries no pass
// name or error count. A rescale with the same parameter block is let through on Q7, so the
// pointer alone does not decide.
TEST(PassCheckSconvTest, RefusesOtherScaleQuantisedLayersOnQ7) {
  const std::string kRefused =
      "unsupported model: layer \"smul\": a scale-quantised layer is not supported on velna, which applies no "
      "output scale";
  struct Case {
    const char* name;
    uint32_t march;
    bool scale_quantised;
    bool rescale;  // a rescale in place of the multiplication
    std::string want;
  };
  const Case kCases[] = {
      {"scale-quantised multiplication on Q7", kMarchQ7, true, false, kRefused},
      {"scale-quantised multiplication on Q7A", kMarchQ7A, true, false, ""},
      {"plain multiplication on Q7", kMarchQ7, false, false, ""},
      {"rescale on Q7", kMarchQ7, true, true, ""},
  };
  for (const Case& c : kCases) {
    // Built anew for each case, so nothing a pass does to a tensor can reach the next one.
    const std::vector<std::shared_ptr<Tensor>> ins = {MakeFeature("a", {1, 4, 4, 8}), MakeFeature("b", {1, 4, 4, 8})};
    const std::vector<std::shared_ptr<Tensor>> outs = {MakeFeature("o", {1, 4, 4, 8})};
    std::shared_ptr<Inst> inst;
    if (c.rescale) {
      // A rescale reads one tensor; the second input stays unused in this case.
      auto rescale = std::make_shared<RescaleInst>("smul", std::vector<std::shared_ptr<Tensor>>{ins[0]}, outs);
      if (c.scale_quantised) rescale->sq_param = std::make_shared<kernel::SQuantiParam>();
      inst = rescale;
    } else {
      // The operation and the parameter block change together: S_MUL has one, MUL has none.
      auto mul =
          MakeElementwiseInst("smul", c.scale_quantised ? ElementwiseInst::S_MUL : ElementwiseInst::MUL, ins, outs[0]);
      if (c.scale_quantised) mul->sq_param = std::make_shared<kernel::SQuantiParam>();
      inst = mul;
    }
    EXPECT_EQ(CheckSconvReport(c.march, {inst}), c.want) << c.name;
  }
}

TEST(SmallPassesTest, FormatsAndEmptyPassesCountNothingOnTheSecondGeneration) {
  auto conv = MakeConv("conv", false);
  PassFixture f(kMarchV31, {conv});
  PassList passes{std::make_shared<pass::PassFormatPadInst>(), std::make_shared<pass::PassExplicitlyPadWeightBias>(),
                  std::make_shared<pass::PassSetWorkModeForConcatC>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // Three passes run twice each make 6 runs. A counted change would start another sweep and raise
  // the number to 12.
  EXPECT_EQ(f.pm->num_runs_, 6u) << "one sweep";
  // Compares pointers, so the convolution must be the same object and not an equal copy.
  EXPECT_EQ(f.pm->insts_, std::vector<std::shared_ptr<Inst>>{conv});
}

TEST(FindGroupRootTest, FollowsParentsToTheRepresentative) {
  auto a = MakeFeature("a"), b = MakeFeature("b"), c = MakeFeature("c"), d = MakeFeature("d"), e = MakeFeature("e");
  // The links are c -> b -> a and d -> e. Tensor a is its own parent, which ends a chain, while e
  // has no entry on purpose.
  pass::TensorParentTable parents{{a.get(), a.get()}, {b.get(), a.get()}, {c.get(), b.get()}, {d.get(), e.get()}};
  EXPECT_EQ(pass::FindGroupRoot(parents, a.get()), a.get());
  EXPECT_EQ(pass::FindGroupRoot(parents, c.get()), a.get());
  EXPECT_EQ(parents[c.get()], b.get()) << "links are not shortened";
  EXPECT_EQ(pass::FindGroupRoot(parents, d.get()), nullptr) << "the chain ends in a tensor without an entry";
  // Has to come after the lookup of d, which creates the entry, and before the next line, whose
  // operator[] would create it as well and hide a failure.
  EXPECT_EQ(parents.count(e.get()), 1u) << "the missing tensor is left with an empty entry";
  EXPECT_EQ(parents[e.get()], nullptr);
}

TEST(GraphPassInstOperationsTest, BroadcastInPlaceAndSoftmaxDivisionOutputKind) {
  auto march = MakeTestMarch(kMarchV31);
  BroadcastInst broadcast("b", {MakeFeature("x")}, {MakeFeature("y")});
  EXPECT_EQ(broadcast.GetMustInPlaceInputIndex(*march), 0);

  auto out = MakeFeature("sum_out");
  SoftmaxDivSumInst divide("div", {MakeFeature("num"), MakeFeature("sum")}, {out});
  divide.SetOutputKind();
  EXPECT_EQ(out->attributes->output_kind, 1u);

  auto root = MakeFeature("root");
  // A clone is a child of its root and not a root itself, so setting the output kind through it
  // must stop the process.
  SoftmaxDivSumInst on_child("div", {MakeFeature("num")}, {root->Clone()});
  EXPECT_DEATH(on_child.SetOutputKind(), "attributes must be set from root tensors");
}

}  // namespace
}  // namespace qxdk::testing
