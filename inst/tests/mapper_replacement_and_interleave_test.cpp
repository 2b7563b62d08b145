// Replacing a root's dimension mapper without the checks, and the interleave index maps.
#include <gtest/gtest.h>

#include "inst/interleave_index.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> MappedRoot() {
  auto tensor = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 8});
  return tensor;
}

TEST(SetRealDimMapperTest, ReplacesWhatTheCheckedFormRefuses) {
  struct Case {
    const char* name;
    std::vector<int32_t> mapper;
    const char* checked_form_error;
  };
  const Case cases[] = {
      {"a different mapper", {3}, "setting a different mapper, should use RemoveRealDimAndVectorAndMapper first"},
      {"an empty mapper", {}, "internal error: "},
  };
  for (const Case& c : cases) {
    auto tensor = MappedRoot();
    const T4<uint32_t> dims = tensor->real_dim;
    const std::vector<uint32_t> vector = tensor->attributes->real_dim_vector;
    tensor->SetRealDimMapper(c.mapper);
    EXPECT_EQ(tensor->attributes->real_dim_mapper, c.mapper) << c.name;
    // Nothing else is recomputed.
    EXPECT_EQ(tensor->real_dim, dims) << c.name;
    EXPECT_EQ(tensor->attributes->real_dim_vector, vector) << c.name;
    EXPECT_DEATH(MappedRoot()->SetDimVectorMapper(c.mapper), c.checked_form_error) << c.name;
  }
}

TEST(SetRealDimMapperTest, AChildIsAnInternalError) {
  auto root = MappedRoot();
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 2, 8)));
  EXPECT_DEATH(child->SetRealDimMapper({0, 1, 2, 3}), "internal error: only root tensor has dim vector");
}

TEST(InterleaveIndexTest, SixBlocks) {
  const std::vector<uint32_t> deinterleaved = {0, 3, 1, 4, 2, 5};
  const std::vector<uint32_t> interleaved = {0, 2, 4, 1, 3, 5};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(DeinterleaveIndex(i, 3), deinterleaved[i]) << i;
    EXPECT_EQ(InterleaveIndex(i, 3), interleaved[i]) << i;
    EXPECT_EQ(InterleaveIndex(DeinterleaveIndex(i, 3), 3), i) << i;
    EXPECT_EQ(DeinterleaveIndex(InterleaveIndex(i, 3), 3), i) << i;
  }
}

TEST(InterleaveIndexTest, TwoBlocksAreTheIdentity) {
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(DeinterleaveIndex(i, 1), i);
    EXPECT_EQ(InterleaveIndex(i, 1), i);
  }
}

}  // namespace
}  // namespace qxdk
