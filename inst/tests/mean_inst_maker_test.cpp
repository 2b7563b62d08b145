// MakeMeanInst: the instruction it builds and the scale checks of its constructor.
#include <gtest/gtest.h>

#include <limits>

#include "inst/all_insts.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> ScaledFeature(const std::string& name, std::vector<float> scales) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 4, 4, static_cast<uint32_t>(scales.size())});
  t->attributes->use_scale = true;
  t->attributes->scales = std::move(scales);
  return t;
}

TEST(MakeMeanInstTest, BuildsAMeanOverTheGivenDirection) {
  auto in = ScaledFeature("in", {0.5f, 0.5f});
  auto out = ScaledFeature("out", {0.25f});
  const std::shared_ptr<MeanInst> mean = MakeMeanInst("m", 2, in, out);
  EXPECT_EQ(mean->GetType(), MEAN);
  EXPECT_EQ(mean->name, "m");
  EXPECT_EQ(mean->axis_, 2);
  EXPECT_EQ(mean->dim_index_, std::numeric_limits<uint32_t>::max());  // not known yet
  EXPECT_EQ(mean->inputs, std::vector<std::shared_ptr<Tensor>>{in});
  EXPECT_EQ(mean->outputs, std::vector<std::shared_ptr<Tensor>>{out});
  EXPECT_EQ(mean->sq_param, nullptr);
}

TEST(MakeMeanInstDeathTest, ScalesMustBeUniform) {
  EXPECT_DEATH(MakeMeanInst("m", 3, ScaledFeature("in", {0.5f, 0.25f}), ScaledFeature("out", {1.0f})),
               "internal error: mean inst: input feature should have same scales\\.");
  EXPECT_DEATH(MakeMeanInst("m", 3, ScaledFeature("in", {0.5f}), ScaledFeature("out", {1.0f, 2.0f})),
               "internal error: mean inst: output feature should have same scales\\.");
}

}  // namespace
}  // namespace qxdk
