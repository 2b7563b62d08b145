// The standalone tensor copies of rewrites: names, element types, roles and dims.
#include "pass/lowering/tensor_copies.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::MakeFeature;

// A model-input int8 feature x with eight per-channel shifts and broadcast marks.
std::shared_ptr<Tensor> MakeSource() {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  x->SetFeatureType(kFeatureModelInput);
  // An index other than -1, so that the reset in the copies can be seen.
  x->SetInputIndex(3);
  x->SetShifts({1, 2, 3, 4, 5, 6, 7, 8});
  // A mix of zeros and ones, so a cleared copy differs visibly from one that keeps the marks.
  x->attributes->broadcast_flags = T4<uint32_t>(0, 1, 1, 0);
  x->attributes->per_channel_quanti = true;
  x->SetEncoded();
  return x;
}

TEST(TensorCopiesTest, EveryCopyIsAStandaloneRootWithoutModelRole) {
  struct Case {
    const char* name;
    // The copy functions differ in argument order and in whether they take dims, so each is
    // wrapped into one signature that the loop can call.
    std::function<std::shared_ptr<Tensor>(Tensor&)> copy;
    const char* want_name;
    uint32_t want_element_type;
    T4<uint32_t> want_dims;
  };
  // Two naming schemes are covered: three functions put a prefix and an underscore before the
  // source name, so "PAD" and "x" give "PAD_x", while CopyAsInt32Tensor takes the complete name.
  // It also takes no dims and keeps those of the source.
  const Case kCases[] = {
      {"CopySumTensor",
       [](Tensor& s) {
         return CopySumTensor(s, "sum0", {1, 2, 2, 8});
       },
       "sum0_x",
       ELEMENT_TYPE_INT16,
       {1, 2, 2, 8}},
      {"CopySumTensorKeepType",
       [](Tensor& s) {
         return CopySumTensorKeepType(s, "sum1", {1, 4, 4, 8});
       },
       "sum1_x",
       ELEMENT_TYPE_INT8,
       {1, 4, 4, 8}},
      {"CopyAsInt32Tensor",
       [](Tensor& s) { return CopyAsInt32Tensor("x_i32", s); },
       "x_i32",
       ELEMENT_TYPE_INT32,
       {1, 4, 4, 8}},
      {"CopyWithRealDim",
       [](Tensor& s) {
         return CopyWithRealDim(s, "PAD", {1, 6, 6, 8});
       },
       "PAD_x",
       ELEMENT_TYPE_INT8,
       {1, 6, 6, 8}},
  };
  for (const auto& c : kCases) {
    // A fresh source per case, so a copy that altered it could not affect the next case.
    auto source = MakeSource();
    // Copy a child view: the copy must still become a root of its own.
    auto view = source->Clone();
    auto copy = c.copy(*view);
    EXPECT_TRUE(copy->IsRoot()) << c.name;
    // Compares the attribute pointers. A shared object would let a later write to the copy show up
    // in the source.
    EXPECT_NE(copy->attributes, source->attributes) << c.name;
    EXPECT_NE(copy->id, source->id) << c.name;
    EXPECT_EQ(copy->name, c.want_name) << c.name;
    EXPECT_EQ(copy->GetElementType(), c.want_element_type) << c.name;
    EXPECT_EQ(copy->GetRealDim(), c.want_dims) << c.name;
    // The source is a model input with index 3; the copy must lose both, or the graph would hold a
    // second tensor claiming that input.
    EXPECT_EQ(copy->GetFeatureType(), kFeatureNormal) << c.name;
    EXPECT_EQ(copy->GetInputIndex(), -1) << c.name;
    // The source keeps everything.
    EXPECT_EQ(source->name, "x") << c.name;
    EXPECT_EQ(source->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << c.name;
    EXPECT_TRUE(source->IsModelInput()) << c.name;
    EXPECT_EQ(source->GetRealDim(), T4<uint32_t>(1, 4, 4, 8)) << c.name;
    EXPECT_EQ(source->attributes->broadcast_flags, T4<uint32_t>(0, 1, 1, 0)) << c.name;
    EXPECT_TRUE(source->IsEncoded()) << c.name;
    EXPECT_EQ(source->GetShifts().size(), 8U) << c.name;
  }
}

TEST(TensorCopiesTest, WhatEachCopyResets) {
  // One source serves all four copies below, which relies on none of them changing it.
  auto source = MakeSource();
  auto sum = CopySumTensor(*source, "sum0", {1, 4, 4, 8});
  // The source marks are (0, 1, 1, 0). Both sum copies clear them, while the int32 and resized
  // copies further down keep them.
  EXPECT_EQ(sum->attributes->broadcast_flags, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(sum->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "shifts kept";
  EXPECT_TRUE(sum->IsEncoded()) << "only CopyWithRealDim clears the encoded mark";
  EXPECT_EQ(CopySumTensorKeepType(*source, "s", {1, 4, 4, 8})->attributes->broadcast_flags, T4<uint32_t>(0, 0, 0, 0));

  auto i32 = CopyAsInt32Tensor("x_i32", *source);
  EXPECT_EQ(i32->attributes->shifts, std::vector<int8_t>{0}) << "eight per-channel shifts become the single shift 0";
  EXPECT_EQ(i32->attributes->broadcast_flags, T4<uint32_t>(0, 1, 1, 0)) << "marks kept";

  auto padded = CopyWithRealDim(*source, "SLICE", {1, 2, 2, 8});
  // The source is marked as encoded, so this shows the mark being cleared and not merely absent.
  EXPECT_FALSE(padded->IsEncoded());
  EXPECT_TRUE(padded->attributes->per_channel_quanti) << "the per-channel flag stays";
  EXPECT_EQ(padded->attributes->broadcast_flags, T4<uint32_t>(0, 1, 1, 0));
}

TEST(TensorCopiesTest, ChangingTheCopyLeavesTheSourceAlone) {
  auto source = MakeSource();
  auto copy = CopySumTensorKeepType(*source, "sum", {1, 4, 4, 8});
  // Writes straight through the attributes pointer, the path by which sharing with the source
  // would be exposed.
  copy->attributes->element_type = ELEMENT_TYPE_INT32;
  copy->SetShift(9);
  EXPECT_EQ(source->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
  // SetShift(9) on the copy must not touch the source's list of eight shifts.
  EXPECT_EQ(source->GetShifts().size(), 8U);
}

}  // namespace
}  // namespace qxdk::pass
