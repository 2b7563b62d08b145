// Root copies with new geometry: the independent root, the move and pseudo operands and the
// double-width copy, each with the source left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;

constexpr uint32_t kLayout8W4C = 14;  // "NHCW_8W4C"

// What a copy must not share with its source, and what the source must keep.
void ExpectIndependentRoot(const Tensor& copy, const Tensor& source, const std::string& what) {
  EXPECT_TRUE(copy.IsRoot()) << what;
  EXPECT_NE(copy.id, source.id) << what;
  EXPECT_NE(copy.attributes, source.attributes) << what;
  // The owner link must be set anew on the copied attributes; one carried over would still lead to
  // the source.
  EXPECT_EQ(copy.attributes->owner.lock().get(), &copy) << what;
}

TEST(CloneAsRootTest, AChildBecomesARootWithTheGivenDimsAndTheIdentityMapper) {
  auto root = Tensor::CreateFeature("x", ELEMENT_TYPE_INT8);
  root->SetDefaultDimVectorMapper(3, false);  // {1, 2, 3}: a three-entry vector
  root->SetRealDimVector({4, 8, 6});
  // The role is set so that the copy has something to lose: it must come out as a normal feature
  // while the source remains a model output.
  root->SetAsModelOutput();
  auto child = root->CreateChild(Roi({0, 1, 2, 0}, {1, 2, 4, 6}));

  // The child's 2 * 4 * 6 = 48 elements are regrouped as 2 * 2 * 12. The source's three-entry
  // mapper has no place for n, so the copy gets the identity mapper and a four-entry vector.
  auto copy = Tensor::CloneAsRoot(child, "x_B", T4<int32_t>(1, 2, 2, 12));
  ExpectIndependentRoot(*copy, *root, "copy of a child");
  EXPECT_EQ(copy->name, "x_B");
  EXPECT_EQ(copy->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(copy->GetRealDimVector(), (std::vector<uint32_t>{1, 2, 2, 12}));
  EXPECT_EQ(copy->GetRealDim(), T4<uint32_t>(1, 2, 2, 12));
  EXPECT_EQ(copy->GetFeatureType(), kFeatureNormal);
  // The source keeps its name, dims, mapper and role.
  EXPECT_EQ(child->name, "x");
  EXPECT_EQ(child->GetRealDim(), T4<uint32_t>(1, 2, 4, 6));
  EXPECT_EQ(root->attributes->real_dim_mapper, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(root->GetFeatureType(), kFeatureModelOutput);
}

TEST(CloneAsRootDeathTest, NegativeDims) {
  auto source = MakeFeature("x", {1, 2, 2, 4});
  // The dims arrive signed and are converted with a check, so -2 stops here and does not turn into
  // a huge unsigned extent.
  EXPECT_DEATH(Tensor::CloneAsRoot(source, "x_C", T4<int32_t>(1, -2, 2, 4)), "can not be cast to unsigned T4");
}

TEST(CloneAsMvTensorTest, RealAndAlignedDimsAreTheUnitTimesTheFactors) {
  auto source = MakeFeature("t", {1, 4, 4, 8});
  source->SetAsIntermediate();
  const T4<uint32_t> unit(1, 2, 2, 8);
  // The first factors give the real dims and the second the aligned ones, both multiplied by the
  // unit. On w that is 2 * 4 = 8 real and 2 * 8 = 16 aligned; on h both give 2 * 4 = 8.
  auto copy = Tensor::CloneAsMvTensor(source, kLayout8W4C, unit, {1, 4, 4, 1}, {1, 4, 8, 1});
  ExpectIndependentRoot(*copy, *source, "move copy");
  EXPECT_EQ(copy->name, "MV_t");
  EXPECT_EQ(copy->GetRealDim(), T4<uint32_t>(1, 8, 8, 8));
  EXPECT_EQ(copy->GetAlignedDim(), T4<uint32_t>(1, 8, 16, 8));
  EXPECT_EQ(copy->GetLayout(), kLayout8W4C);
  EXPECT_EQ(copy->attributes->derived, 1);
  // The unit replaces all four alignment records, so none of the source's own alignment carries
  // over.
  EXPECT_EQ(copy->attributes->min_loadstore_alignment, unit);
  EXPECT_EQ(copy->attributes->min_sram_layout_alignment, unit);
  EXPECT_EQ(copy->attributes->stage_dim_a, unit);
  EXPECT_EQ(copy->attributes->inplace_alignment, unit);
  EXPECT_EQ(copy->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(source->name, "t");
  EXPECT_EQ(source->GetRealDim(), T4<uint32_t>(1, 4, 4, 8));
  EXPECT_EQ(source->GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_NATIVE));
  EXPECT_EQ(source->attributes->derived, 0);
  // An SRAM buffer copies as well.
  auto buffer = MakeTensorOfKind("b", kTensorSramBuffer, {1, 1, 1, 8});
  EXPECT_EQ(Tensor::CloneAsMvTensor(buffer, kLayout8W4C, unit, {1, 1, 1, 1}, {1, 1, 1, 1})->name, "MV_b");
}

TEST(CloneAsMvTensorDeathTest, LiteralsAndProductsPast32Bits) {
  auto literal = MakeTensorOfKind("k", kTensorLiteral, {1, 1, 1, 8});
  EXPECT_DEATH(Tensor::CloneAsMvTensor(literal, kLayout8W4C, {1, 1, 1, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}),
               "not implemented: .*maybe need pad data");
  auto source = MakeFeature("t", {1, 1, 1, 8});
  // On w 65536 * 65536 is 2^32, one more than 32 bits hold, so it would wrap to 0.
  EXPECT_DEATH(Tensor::CloneAsMvTensor(source, kLayout8W4C, {1, 1, 65536, 1}, {1, 1, 65536, 1}, {1, 1, 65536, 1}),
               "internal error: .*overflow");
}

TEST(CloneAsPseudoTensorTest, AWeightBecomesAFeatureThatKeepsItsLayout) {
  auto weight = MakeTensorOfKind("w", kTensorWeight, {16, 3, 3, 8});
  weight->attributes->layout = kLayout8W4C;
  weight->attributes->stage_dim_a = T4<uint32_t>(1, 1, 8, 4);
  // This value differs from the record passed below, so finding it again in the copy proves that
  // it was kept. The stage value above equals the record and cannot show that by itself.
  weight->attributes->inplace_alignment = T4<uint32_t>(1, 1, 16, 4);
  const SramRange range(4, 16, 8, 0, 64);
  const SramPosition position(8, 3);
  const T4<uint32_t> record(1, 1, 8, 4);
  auto copy =
      Tensor::CloneAsPseudoTensor(weight, T4<int32_t>(1, 6, 8, 8), record, {1, 6, 16, 8}, range, position, "w_view");
  ExpectIndependentRoot(*copy, *weight, "pseudo copy");
  // The prefix goes before the name passed in, not before the weight's own name.
  EXPECT_EQ(copy->name, "pseudo_w_view");
  EXPECT_EQ(copy->GetTensorType(), kTensorFeature);
  EXPECT_EQ(copy->GetLayout(), kLayout8W4C);
  EXPECT_EQ(copy->attributes->derived, 1);
  EXPECT_EQ(copy->GetRealDim(), T4<uint32_t>(1, 6, 8, 8));
  EXPECT_EQ(copy->GetAlignedDim(), T4<uint32_t>(1, 6, 16, 8));
  EXPECT_EQ(copy->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
  // The two minimum alignments take the given record, while the stage and in-place values further
  // down stay as the weight had them.
  EXPECT_EQ(copy->attributes->min_loadstore_alignment, record);
  EXPECT_EQ(copy->attributes->min_sram_layout_alignment, record);
  EXPECT_EQ(copy->attributes->stage_dim_a, T4<uint32_t>(1, 1, 8, 4));
  EXPECT_EQ(copy->attributes->inplace_alignment, T4<uint32_t>(1, 1, 16, 4));
  EXPECT_EQ(copy->sram_range.slice_id, 8);
  EXPECT_EQ(copy->sram_range.size, 64u);
  EXPECT_EQ(copy->sram_position, position);
  EXPECT_EQ(weight->GetTensorType(), kTensorWeight);
  EXPECT_EQ(weight->name, "w");
  // The range and position were set on the copy alone; the weight still has no place in SRAM.
  EXPECT_FALSE(weight->sram_range.IsValid());
}

TEST(CloneAsDoubleWidthTest, WidthDoublesAndChannelsHalveInEveryRecord) {
  auto source = MakeFeature("f", {1, 4, 8, 6});
  source->SetAlignedDim({1, 4, 8, 8});
  // Without padding the DDR dims have to equal the aligned dims, so the alignment is set first.
  source->SetDdrDim({1, 4, 8, 8});
  source->attributes->min_loadstore_alignment = T4<uint32_t>(1, 1, 8, 2);
  source->attributes->min_sram_layout_alignment = T4<uint32_t>(1, 1, 4, 4);
  source->attributes->stage_dim_a = T4<uint32_t>(1, 2, 2, 2);
  source->attributes->inplace_alignment = T4<uint32_t>(1, 1, 2, 8);

  auto copy = Tensor::CloneAsDoubleWidth(source, kLayout8W4C);
  ExpectIndependentRoot(*copy, *source, "double-width copy");
  EXPECT_EQ(copy->name, "new_f");
  // The element count stays the same, 8 * 6 = 16 * 3 per row. The real, aligned and DDR extents
  // and the four alignment records all follow the same rule, w doubled and c halved, so they still
  // fit together.
  EXPECT_EQ(copy->GetRealDim(), T4<uint32_t>(1, 4, 16, 3));
  EXPECT_EQ(copy->GetAlignedDim(), T4<uint32_t>(1, 4, 16, 4));
  EXPECT_EQ(copy->attributes->ddr_dim, T4<uint32_t>(1, 4, 16, 4));
  EXPECT_EQ(copy->attributes->min_loadstore_alignment, T4<uint32_t>(1, 1, 16, 1));
  EXPECT_EQ(copy->attributes->min_sram_layout_alignment, T4<uint32_t>(1, 1, 8, 2));
  EXPECT_EQ(copy->attributes->stage_dim_a, T4<uint32_t>(1, 2, 4, 1));
  EXPECT_EQ(copy->attributes->inplace_alignment, T4<uint32_t>(1, 1, 4, 4));
  EXPECT_EQ(copy->GetLayout(), kLayout8W4C);
  EXPECT_EQ(copy->attributes->derived, 1);
  // The source is unchanged.
  EXPECT_EQ(source->name, "f");
  EXPECT_EQ(source->GetRealDim(), T4<uint32_t>(1, 4, 8, 6));
  EXPECT_EQ(source->GetAlignedDim(), T4<uint32_t>(1, 4, 8, 8));
  EXPECT_EQ(source->attributes->ddr_dim, T4<uint32_t>(1, 4, 8, 8));
  EXPECT_EQ(source->GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_NATIVE));
  EXPECT_EQ(source->attributes->min_loadstore_alignment, T4<uint32_t>(1, 1, 8, 2));

  // An odd channel count loses its last channel.
  auto odd = MakeFeature("o", {1, 2, 3, 5});
  odd->SetDdrDim({1, 2, 3, 5});
  // Halving 5 channels gives 2 by integer division, so each row goes from 3 * 5 = 15 elements to 6
  // * 2 = 12.
  EXPECT_EQ(Tensor::CloneAsDoubleWidth(odd, kLayout8W4C)->GetRealDim(), T4<uint32_t>(1, 2, 6, 2));
}

TEST(CloneAsDoubleWidthDeathTest, NeedsTheDimensionMapper) {
  // CreateFeature sets no mapper, so there are no dims yet from which a doubled width could be
  // worked out.
  auto unmapped = Tensor::CreateFeature("u", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(Tensor::CloneAsDoubleWidth(unmapped, kLayout8W4C),
               "internal error: should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
