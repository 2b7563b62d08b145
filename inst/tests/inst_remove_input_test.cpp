// Taking an input off an instruction by identity.
#include <gtest/gtest.h>

#include "inst/structure_insts.h"

namespace qxdk {
namespace {

TEST(InstRemoveInputTest, RemovesTheFirstInputThatIsTheTensor) {
  auto a = Tensor::CreateDefaultFeature("a");
  auto table = Tensor::CreateDefaultFeature("table");
  auto same_name = Tensor::CreateDefaultFeature("table");
  auto inst = MakeInst<QuantiInputInst>("q", std::vector{a, table, same_name, table},
                                        std::vector{Tensor::CreateDefaultFeature("out")});
  EXPECT_TRUE(inst->RemoveInput(table.get()));
  EXPECT_EQ(inst->inputs, (std::vector{a, same_name, table}));
  EXPECT_TRUE(inst->RemoveInput(table.get()));
  EXPECT_EQ(inst->inputs, (std::vector{a, same_name}));
  // Identity, not the name, decides; an absent tensor changes nothing.
  EXPECT_FALSE(inst->RemoveInput(table.get()));
  EXPECT_EQ(inst->inputs, (std::vector{a, same_name}));
}

}  // namespace
}  // namespace qxdk
