// DDR sharing between tensors and the DDR paddings of model tensors.
#include <gtest/gtest.h>

#include "inst/tests/test_doubles.h"

namespace qxdk::testing {
namespace {

// Sharing is a link with two ends: the sharer points to its target without keeping it alive, and
// the target's root lists its sharers. ShareDdrWith sets both ends and StopSharingDdrWith clears
// both, and views are resolved to their root when they are the target but refused when they are
// the caller. The tests then let a DDR layer make these links between a whole tensor and its
// parts, where the march and the model's own inputs and outputs decide. The last tests cover other
// attributes kept with the root: the paddings and the exemption marks.
TEST(ShareDdrWithTest, LinksToTheRootAndNeverChains) {
  auto root = MakeFeature("root", {1, 4, 4, 16});
  auto child = root->Clone();
  auto sharer = MakeFeature("sharer", {1, 4, 4, 16});
  EXPECT_TRUE(sharer->ShareDdrWith(*child));
  EXPECT_EQ(sharer->attributes->ddr_share_target.lock(), root) << "a child target links to its root";
  EXPECT_TRUE(root->attributes->ddr_sharers.contains(sharer.get()));
  EXPECT_TRUE(child->HasDdrSharers()) << "the root and its views see one sharer set";
  EXPECT_TRUE(sharer->SharesDdr());

  EXPECT_DEATH(sharer->ShareDdrWith(*root), "internal error") << "asked twice";
  auto other = MakeFeature("other", {1, 4, 4, 16});
  // Together with the next check this keeps links one step deep: a tensor with sharers cannot
  // become a sharer, and a sharer cannot get sharers. Death checks run in a child process, so root
  // and other are unchanged here.
  EXPECT_DEATH(root->ShareDdrWith(*other), "internal error") << "a shared tensor cannot start sharing";
  EXPECT_DEATH(other->ShareDdrWith(*sharer), "internal error") << "a sharer cannot become a target";
  EXPECT_DEATH(child->ShareDdrWith(*other), "attributes must be set from root tensors");
  auto weight = MakeTensorOfKind("w", kTensorWeight, {16, 1, 1, 16});
  // The target is an ordinary feature that could be shared, so it is the weight as caller that is
  // refused.
  EXPECT_DEATH(weight->ShareDdrWith(*other), "internal error");
}

TEST(ShareDdrWithTest, StoppingUndoesBothLinks) {
  auto root = MakeFeature("root", {1, 4, 4, 16});
  // The sharers are half the root's size in c, so a sharer need not match its target's shape.
  auto first = MakeFeature("first", {1, 4, 4, 8});
  auto second = MakeFeature("second", {1, 4, 4, 8});
  ASSERT_TRUE(first->ShareDdrWith(*root));
  ASSERT_TRUE(second->ShareDdrWith(*root));
  auto unrelated = MakeFeature("unrelated", {1, 4, 4, 16});
  // Stopping with a tensor that is not the target does nothing, and the existing link stays.
  first->StopSharingDdrWith(*unrelated);
  EXPECT_TRUE(first->SharesDdr()) << "a tensor whose DDR it does not share";

  // The clone is a view, and naming it ends the link to its root. The checks below look at both
  // ends and make sure that the second sharer is still listed.
  first->StopSharingDdrWith(*root->Clone());
  EXPECT_FALSE(first->SharesDdr()) << "named through a view of the target";
  EXPECT_FALSE(root->attributes->ddr_sharers.contains(first.get()));
  EXPECT_TRUE(root->attributes->ddr_sharers.contains(second.get()));
  // This would die if the old target were still recorded, since a tensor may have one target at a
  // time.
  EXPECT_TRUE(first->ShareDdrWith(*unrelated)) << "free to share again";
  EXPECT_DEATH(root->Clone()->StopSharingDdrWith(*unrelated), "attributes must be set from root tensors");
}

TEST(ShareDdrWithTest, ExpiredTargetMeansNotSharing) {
  auto sharer = MakeFeature("sharer", {1, 4, 4, 16});
  {
    auto target = MakeFeature("target", {1, 4, 4, 16});
    sharer->ShareDdrWith(*target);
    target->attributes->ddr_sharers.clear();  // drop the target's owning link so it can die
  }
  // The target is gone and StopSharingDdrWith was never called. The expired link has to count as
  // not sharing, or the tensor would go on relying on DDR that no tensor holds.
  EXPECT_FALSE(sharer->SharesDdr());
}

// A split-like DDR layer: one whole input cut into its outputs.
class CuttingDdrInst : public FakeDdrInst {
 public:
  using FakeDdrInst::FakeDdrInst;
  // This turns the roles round: the single input is the whole and the outputs are its parts.
  bool IsJoining() const override { return false; }
};

TEST(ShareDdrOfViewPartsTest, PartsShareTheWholeUnlessTheSecondGenerationCopies) {
  struct Case {
    const char* name;
    uint32_t march;
    bool joining;
    bool touches_model_io;
    bool want_shared;
  };
  // Sharing is refused just when both conditions hold: a second-generation march and a whole that
  // is a model input or output. The first row touches a model output too, yet shares, because its
  // march is first-generation.
  const Case kCases[] = {
      {"first-generation concat", kMarchQ7A, true, true, true},
      {"first-generation split", kMarchQ7, false, false, true},
      {"second-generation concat", kMarchV31, true, false, true},
      {"second-generation concat writing a model output", kMarchV31, true, true, false},
      {"second-generation split of a model input", kMarchV3E, false, true, false},
  };
  for (const Case& c : kCases) {
    FakeMarchConfig march(c.march, 8, 1);
    auto a = MakeFeature("a", {1, 4, 4, 16}), b = MakeFeature("b", {1, 4, 4, 16});
    auto whole = MakeFeature("whole", {1, 4, 4, 32});
    std::shared_ptr<DdrInst> inst;
    if (c.joining) {
      // The mark goes on the whole, not on the parts, and has to be set before ShareDdrOfViewParts
      // looks at it.
      if (c.touches_model_io) whole->SetFeatureType(kFeatureModelOutput);
      inst = std::make_shared<FakeDdrInst>(true, std::vector{a, b}, std::vector{whole});
    } else {
      if (c.touches_model_io) whole->SetFeatureType(kFeatureModelInput);
      inst = std::make_shared<CuttingDdrInst>(true, std::vector{whole}, std::vector{a, b});
    }
    inst->ShareDdrOfViewParts(march);
    EXPECT_EQ(a->SharesDdr() && b->SharesDdr(), c.want_shared) << c.name;
    // The check above is also false when one of the two parts shares. The sharer count closes that
    // gap: it must be 2 or 0.
    EXPECT_EQ(whole->attributes->ddr_sharers.size(), c.want_shared ? 2u : 0u) << c.name;
  }
  FakeMarchConfig march(kMarchV31, 8, 1);
  FakeDdrInst not_a_view(false, {MakeFeature("x", {1, 1, 1, 16})}, {MakeFeature("y", {1, 1, 1, 16})});
  EXPECT_DEATH(not_a_view.ShareDdrOfViewParts(march), "Do you want to call ddr layer function\\?");
}

TEST(DdrPaddingTest, PaddingDimAndSetter) {
  auto t = MakeFeature("t", {1, 4, 4, 16});
  t->SetDdrPadding({1, 2, 3, 4});  // left, top, right, bottom
  // The paddings are added up by axis: top 2 + bottom 4 = 6 for H and left 1 + right 3 = 4 for W.
  // N and C have none.
  EXPECT_EQ(t->GetDdrPaddingDim(), (T4<uint32_t>{0, 6, 4, 0}));
  EXPECT_DEATH(t->SetDdrPadding({1, 2, 3}),
               "attributes should have 4 values, in order to indicate that left, top, "
               "right, bottom");
  auto child = t->Clone();
  EXPECT_DEATH(child->SetDdrPadding({1, 2, 3}), "attributes must be set from root tensors")
      << "a child is refused before the count is looked at";
  // Writing the attribute directly goes round the setter's check of four values. The getter then
  // throws on the short list and does not read past its end.
  t->attributes->ddr_padding = {1, 2};
  EXPECT_THROW(t->GetDdrPaddingDim(), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::testing

namespace qxdk::testing {
namespace {

TEST(NativeExemptionTest, EachMarkChangesTheHashAndSurvivesACopy) {
  // Pointers to members let one loop set each mark by itself on a new tensor that is otherwise
  // equal to the plain one.
  bool TensorAttributes::*const kMarks[] = {
      &TensorAttributes::native_exemption_a, &TensorAttributes::native_exemption_b,
      &TensorAttributes::native_exemption_c, &TensorAttributes::native_exemption_d,
      &TensorAttributes::native_exemption_e};
  const uint64_t plain = MakeFeature("t", {1, 4, 4, 16})->Hash();
  std::vector<uint64_t> marked;
  for (auto mark : kMarks) {
    auto t = MakeFeature("t", {1, 4, 4, 16});
    (*t->attributes).*mark = true;
    marked.push_back(t->Hash());
    EXPECT_NE(marked.back(), plain);
    auto copy = t->Clone();
    // Detaching gives the copy attributes of its own, so the mark read next has to have been
    // carried over.
    copy->DetachFromParent();
    EXPECT_TRUE((*copy->attributes).*mark) << "a detached copy keeps the mark";
  }
  // std::unique drops equal neighbours only, so the hashes are sorted first. An unchanged end
  // means that no two are equal.
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(std::unique(marked.begin(), marked.end()), marked.end()) << "each mark hashes apart";
}

}  // namespace
}  // namespace qxdk::testing
