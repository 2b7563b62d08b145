// MakeDerivedTensor: a root copy with its own name, shift and element type.
#include "pass/legalize/derived_tensor.h"

#include <gtest/gtest.h>

#include "inst/tensor_attributes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

// Derives a tensor from a root with one shift per channel and from a view of it, and checks that
// each copy is a root with attributes of its own. The name, shift and type come from the
// arguments, the dimensions come from the tensor passed in, and the model output mark is not taken
// over.
TEST(DerivedTensorTest, IsARootOfItsOwnWithOneShiftAndTheNewType) {
  auto source = testing::MakeFeature("x", {1, 4, 6, 8}, ELEMENT_TYPE_INT16);
  source->SetShifts({1, 2, 3, 4, 5, 6, 7, 8});
  source->SetAsModelOutput();
  auto view = source->CreateChild(Roi({0, 1, 0, 0}, {1, 2, 6, 8}));
  // The view covers 2 of the 4 rows, so its copy must have the view's size and not the root's.
  for (const auto& from : {source, view}) {
    SCOPED_TRACE(from == source ? "root" : "view");
    auto copy = MakeDerivedTensor("x_low_8bit", *from, 3, ELEMENT_TYPE_INT8);
    EXPECT_TRUE(copy->IsRoot());
    EXPECT_NE(copy->attributes, source->attributes);
    EXPECT_EQ(copy->name, "x_low_8bit");
    EXPECT_EQ(copy->attributes->shifts, std::vector<int8_t>{3});
    EXPECT_EQ(copy->GetElementType(), ELEMENT_TYPE_INT8);
    EXPECT_FALSE(copy->IsModelOutput());
    EXPECT_EQ(copy->GetRealDim(), from->GetRealDim());
    EXPECT_TRUE(copy->IsFeature());
  }
  // The source keeps what it had.
  EXPECT_EQ(source->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(source->GetShifts().size(), 8u);
  EXPECT_TRUE(source->IsModelOutput());
}

}  // namespace
}  // namespace qxdk::pass
