// The size and stride copy makers, the lookup by group code and the stride copy between bundles.
#include "isa/v31/v31_word_copies.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qxdk::isa {
namespace {

// Sets every field of the stride word, so AllFieldsAreSet holds for the result. Its group code is
// 4 x selector + 3: OUTPUT gives 3, INPUT_1 gives 7 and INPUT_2 gives 11, the numbers used in the
// tests below.
std::shared_ptr<V31TensorStride> Stride(tensor_selector_t tensor, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  auto s = std::make_shared<V31TensorStride>();
  s->SetModule(module_selector_t::CONV_A);
  s->SetTensorSelector(tensor);
  s->SetStrideN(n);
  s->SetStrideH(h);
  s->SetStrideW(w);
  s->SetStrideC(c);
  return s;
}

// Only one field of the size is set, so a copy maker that went through all the setters would
// wrongly turn on the set bit of the width.
TEST(V31WordCopiesTest, CopyMakersKeepEveryFieldAndTheBasePart) {
  V31TensorSize size;
  size.SetSizeH(7);
  size.annotation = "conv";
  const auto copy = MakeV31TensorSize(size);
  EXPECT_EQ(copy->EncodeWord(), size.EncodeWord());
  EXPECT_EQ(copy->annotation, "conv");
  EXPECT_TRUE(copy->IsFieldSet(V31TensorSize::kSizeH));
  EXPECT_FALSE(copy->IsFieldSet(V31TensorSize::kSizeW));
  copy->SetSizeH(8);
  EXPECT_EQ(size.GetSizeH(), 7u);

  const auto stride = Stride(tensor_selector_t::INPUT_1, 1, 2, 3, 4);
  const auto stride_copy = MakeV31TensorStride(*stride);
  EXPECT_EQ(stride_copy->EncodeWord(), stride->EncodeWord());
  EXPECT_TRUE(stride_copy->AllFieldsAreSet());
}

TEST(V31WordCopiesTest, FindLastByGroupCodeSkipsNullsAndAnswersTheSizeWhenAbsent) {
  const V31BInstList list = {Stride(tensor_selector_t::OUTPUT, 1, 1, 1, 1), nullptr,
                             Stride(tensor_selector_t::OUTPUT, 2, 2, 2, 2), nullptr};
  // Entries 0 and 2 both have group code 3, and the later one wins although a null follows it.
  EXPECT_EQ(FindLastByGroupCode(list, 3), 2u);
  EXPECT_EQ(FindLastByGroupCode(list, 7), list.size());
}

TEST(V31WordCopiesTest, CopyTensorStrideRegisterCopiesTheLastWordOfTheGroup) {
  const V31BInstList a = {Stride(tensor_selector_t::OUTPUT, 1, 1, 1, 1), Stride(tensor_selector_t::INPUT_1, 9, 8, 7, 6),
                          Stride(tensor_selector_t::OUTPUT, 5, 4, 3, 2)};
  const V31BInstList b = {Stride(tensor_selector_t::OUTPUT, 0, 0, 0, 0), Stride(tensor_selector_t::INPUT_1, 0, 0, 0, 0),
                          Stride(tensor_selector_t::OUTPUT, 0, 0, 0, 0)};
  // The last group 3 word is at position 2 in both lists. The earlier word of the same group, at
  // position 0, must keep its zeros.
  CopyTensorStrideRegister(a, b, 3);
  EXPECT_EQ(b[2]->EncodeWord(), a[2]->EncodeWord());
  EXPECT_NE(b[0]->EncodeWord(), a[0]->EncodeWord());
  EXPECT_NE(b[1]->EncodeWord(), a[1]->EncodeWord());
  // No sumin stride in the first list: nothing changes.
  CopyTensorStrideRegister(a, b, 11);
  EXPECT_NE(b[1]->EncodeWord(), a[1]->EncodeWord());
  const V31BInstList short_list = {Stride(tensor_selector_t::OUTPUT, 0, 0, 0, 0)};
  // Group 7 exists in the first list, at position 1, but the one-word second list has no such word
  // or position. Unlike a group absent from the first list, this throws.
  EXPECT_THROW(CopyTensorStrideRegister(a, short_list, 7), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::isa
