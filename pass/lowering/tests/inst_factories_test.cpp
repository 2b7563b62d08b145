// The instruction factories of the rewriting passes.
#include "pass/lowering/inst_factories.h"

#include <gtest/gtest.h>

#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

TEST(InstFactoriesTest, MovedArgumentsAreTakenAndCopiesCounted) {
  std::string name = "view";
  auto in = MakeFeature("in");
  auto out = MakeFeature("out");
  auto moved = MakeChangeViewInst(std::move(name), std::move(in), std::move(out), 7);
  // An empty name and null pointers show that the factory moved its arguments on; a copy would
  // have left the caller's values in place.
  EXPECT_TRUE(name.empty());  // NOLINT(bugprone-use-after-move): the factory takes the name
  EXPECT_EQ(in, nullptr);     // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(out, nullptr);    // NOLINT(bugprone-use-after-move)
  // The instruction is the sole owner, so no extra reference was kept on the way.
  EXPECT_EQ(moved->inputs[0].use_count(), 1);
  EXPECT_EQ(moved->change_kind, 7);
  EXPECT_EQ(moved->GetType(), CHANGE_VIEW);

  auto a = MakeFeature("a");
  auto b = MakeFeature("b");
  auto c = MakeFeature("c");
  std::vector<std::shared_ptr<Tensor>> parts{a, b, c, MakeFeature("d")};
  auto composite = MakeCompositeInst("composite", parts, c);
  EXPECT_EQ(parts.size(), 4u) << "a copied list stays";
  EXPECT_EQ(a.use_count(), 3) << "the caller, the list and the instruction";
  // The four holders of c are the caller, the list, the inputs and the output.
  EXPECT_EQ(c.use_count(), 4) << "also the output";
  composite.reset();
  // Destroying the instruction gives back its reference, leaving the caller and the list.
  EXPECT_EQ(a.use_count(), 2);

  auto transpose = MakeTransposeInst("t", a, b);
  EXPECT_EQ(transpose->GetType(), TRANSPOSE);
  auto convert = MakeConvertBetweenInt8AndUint8("cvt", {a}, {MakeFeature("u", {1, 4, 4, 16}, ELEMENT_TYPE_UINT8)});
  EXPECT_EQ(convert->GetType(), CONVERT_BETWEEN_INT8_AND_UINT8);
}

TEST(InstFactoriesTest, SelfPointerSharesOwnership) {
  auto view = MakeChangeViewInst("view", MakeFeature("in"), MakeFeature("out"), 0);
  // shared_from_this works only on an object already owned by a shared_ptr. A count of 2 means
  // both pointers share one control block, so the object is freed once.
  std::shared_ptr<Inst> self = view->shared_from_this();
  EXPECT_EQ(self.get(), view.get());
  EXPECT_EQ(view.use_count(), 2);
  auto composite = MakeCompositeInst("composite", {MakeFeature("a"), MakeFeature("b")}, MakeFeature("c"));
  // The temporary and composite itself make the two.
  EXPECT_EQ(composite->shared_from_this().use_count(), 2);
}

}  // namespace
}  // namespace qxdk::testing
