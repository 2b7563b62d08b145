// The detached, re-shifted tensor copy: a root of its own, whatever the source.
#include "inst/detached_shifted_tensor.h"

#include <gtest/gtest.h>

#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

TEST(DetachedShiftedTensorTest, ChildSourceGivesAnIndependentRoot) {
  auto root = testing::MakeFeature("root", {1, 4, 4, 8});
  root->SetShift(3);
  root->SetAsModelOutput();
  // The region leaves out some of root's rows, so the real_dim check below can tell the child's
  // shape from the root's.
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 1, 0, 0), T4<uint32_t>(1, 2, 4, 8)));
  ASSERT_FALSE(child->IsRoot());

  auto t = MakeDetachedShiftedTensor("low half", child, -2, ELEMENT_TYPE_INT16);
  EXPECT_TRUE(t->IsRoot());
  EXPECT_NE(t.get(), child.get());
  EXPECT_NE(t->attributes, root->attributes);
  EXPECT_EQ(t->name, "low half");
  EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{-2});
  EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT16);
  // The output mark set on root must not follow the copy, even though the copy starts from root's
  // data.
  EXPECT_FALSE(t->IsModelOutput());
  EXPECT_EQ(t->real_dim, child->real_dim);
  // The source keeps its own attributes.
  EXPECT_EQ(root->attributes->shifts, std::vector<int8_t>{3});
  EXPECT_EQ(root->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_TRUE(root->IsModelOutput());
  // A write to the copy after it is made would show up in the child if the two still shared a
  // shift list; the child must go on reading root's 3.
  t->SetShift(5);
  EXPECT_EQ(child->attributes->shifts, std::vector<int8_t>{3});
}

TEST(DetachedShiftedTensorTest, RootSourceIsCopied) {
  auto root = testing::MakeFeature("root", {1, 2, 2, 4});
  auto t = MakeDetachedShiftedTensor("copy", root, 1, ELEMENT_TYPE_INT8);
  // A root source gets no shortcut either: with shared attributes, the new shift 1 would be
  // written into the source as well.
  EXPECT_NE(t->attributes, root->attributes);
  EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{1});
  EXPECT_EQ(root->name, "root");
}

}  // namespace
}  // namespace qxdk
