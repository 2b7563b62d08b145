// Tests of the one-input composite constructor.
#include <gtest/gtest.h>

#include <memory>

#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Comparing the lists compares shared pointers, so each list has to hold exactly one entry, and
// that entry must be the very tensor passed in, not an equal copy. Mode and factors are not
// constructor arguments here; the constructor fills them in.
TEST(CompositeInstTest, OneInputConstructorStartsAsTwoByTwoModeZero) {
  auto in = Tensor::CreateFeature("in", ELEMENT_TYPE_INT8);
  auto out = Tensor::CreateFeature("out", ELEMENT_TYPE_INT8);
  auto composite = std::make_shared<CompositeInst>("up", in, out);
  EXPECT_EQ(composite->GetType(), COMPOSITE);
  EXPECT_EQ(composite->name, "up");
  EXPECT_EQ(composite->inputs, (std::vector<std::shared_ptr<Tensor>>{in}));
  EXPECT_EQ(composite->outputs, (std::vector<std::shared_ptr<Tensor>>{out}));
  EXPECT_EQ(composite->mode, 0);
  EXPECT_EQ(composite->factor_h, 2);
  EXPECT_EQ(composite->factor_w, 2);
}

}  // namespace
}  // namespace qxdk
