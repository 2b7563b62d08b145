// The fold link of a root tensor and the ROI marks of the attributes.
#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

TEST(TensorFoldLinkTest, KeepsTheSourceAliveOnTheRoot) {
  auto folded = MakeFeature("folded", {1, 4, 4, 16});
  // A weak pointer watches the source without owning it, so after the inner block the link is the
  // sole thing that can keep it alive.
  std::weak_ptr<Tensor> watch;
  {
    auto source = MakeFeature("source", {1, 4, 4, 16});
    watch = source;
    folded->SetFoldedFrom(*source);
  }
  ASSERT_FALSE(watch.expired()) << "the link owns its source";
  EXPECT_EQ(folded->attributes->fold_partner, watch.lock());
  // A view of another root is a valid source: only the roots must differ.
  auto other = MakeFeature("other", {1, 4, 4, 16});
  auto view = MakeFeature("root", {1, 4, 4, 16})->Clone();
  other->SetFoldedFrom(*view);
  // The link holds the view that was passed in, not the root behind it.
  EXPECT_EQ(other->attributes->fold_partner, view);
}

TEST(TensorFoldLinkTest, RefusesAChildASecondFoldAndItself) {
  auto t = MakeFeature("t", {1, 4, 4, 16});
  auto child = t->Clone();
  auto source = MakeFeature("s", {1, 4, 4, 16});
  EXPECT_DEATH(child->SetFoldedFrom(*source), "internal error: attributes must be set from root tensors");
  // The child has t as its root, so folding t from it counts as folding t from itself.
  EXPECT_DEATH(t->SetFoldedFrom(*child), "internal error: folded from itself\\?");
  EXPECT_DEATH(t->SetFoldedFrom(*t), "internal error: folded from itself\\?");
  t->SetFoldedFrom(*source);
  auto another = MakeFeature("a", {1, 4, 4, 16});
  EXPECT_DEATH(t->SetFoldedFrom(*another), "internal error: fold twice\\?");
  EXPECT_EQ(t->attributes->fold_partner, source) << "a refused fold leaves the first link";
}

TEST(TensorRoiMarksTest, EachMarkChangesTheHashAndSurvivesADetachedCopy) {
  // All tensors here share one name and shape, so the mark alone can move the hash.
  const uint64_t plain = MakeFeature("t", {1, 4, 4, 16})->Hash();
  struct Case {
    const char* name;
    void (*mark)(TensorAttributes&);
  };
  const Case kCases[] = {
      {"hardware layout", [](TensorAttributes& a) { a.hw_layout_formatted = true; }},
      {"ROI align output", [](TensorAttributes& a) { a.roi_align_output_mark = true; }},
      {"located region", [](TensorAttributes& a) { a.located_region = 4; }},
      {"channel sum output", [](TensorAttributes& a) { a.channel_sum_output = true; }},
  };
  std::vector<uint64_t> hashes;
  for (const auto& c : kCases) {
    auto t = MakeFeature("t", {1, 4, 4, 16});
    c.mark(*t->attributes);
    hashes.push_back(t->Hash());
    EXPECT_NE(hashes.back(), plain) << c.name;
    auto copy = t->Clone();
    // Detaching ends the sharing of the parent's attributes, so the equal hash shows that the mark
    // was copied along.
    copy->DetachFromParent();
    EXPECT_EQ(copy->Hash(), t->Hash()) << c.name << ": a detached copy keeps the mark";
  }
  // std::unique compares neighbours only, so equal hashes must first be sorted next to each other.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end()) << "each mark hashes apart";
}

}  // namespace
}  // namespace qxdk
