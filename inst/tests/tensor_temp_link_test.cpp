// Tensor::LinkTempTensor: the owner keeps its temporary alive, the temporary finds its owner.
#include <gtest/gtest.h>

#include <memory>

#include "inst/tensor.h"
#include "inst/tensor_attributes.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> MakeRoot(const char* name) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim({1, 4, 4, 8});
  return t;
}

TEST(TensorTempLinkTest, OwnerHoldsTheTemporaryAndTheTemporaryPointsBack) {
  auto owner = MakeRoot("owner");
  std::weak_ptr<Tensor> watch;
  {
    auto temp = MakeRoot("temp");
    watch = temp;
    owner->LinkTempTensor(temp);
  }
  ASSERT_FALSE(watch.expired()) << "the owner keeps the temporary alive";
  EXPECT_EQ(owner->attributes->temp_tensor, watch.lock());
  EXPECT_EQ(watch.lock()->attributes->temp_owner.lock(), owner);
  // The back link is weak: the temporary does not keep its owner alive.
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(TensorTempLinkTest, ASecondTemporaryReleasesTheFirst) {
  auto owner = MakeRoot("owner");
  std::weak_ptr<Tensor> first_watch;
  auto first = MakeRoot("first");
  first_watch = first;
  owner->LinkTempTensor(first);
  auto second = MakeRoot("second");
  owner->LinkTempTensor(second);
  EXPECT_EQ(owner->attributes->temp_tensor, second);
  EXPECT_EQ(second->attributes->temp_owner.lock(), owner);
  EXPECT_EQ(first->attributes->temp_owner.lock(), owner) << "the first keeps its weak owner link";
  first.reset();
  EXPECT_TRUE(first_watch.expired()) << "the owner no longer holds the first temporary";
}

TEST(TensorTempLinkDeathTest, ChildrenCannotTakePart) {
  auto owner = MakeRoot("owner");
  auto child = owner->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  auto temp = MakeRoot("temp");
  EXPECT_DEATH(child->LinkTempTensor(temp), "attributes must be set from root tensors");
  auto temp_child = temp->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  EXPECT_DEATH(owner->LinkTempTensor(temp_child), "temp tensor must be root");
}

}  // namespace
}  // namespace qxdk
