// Tensor type texts of the textual model export: untyped features, both forms, their checks.
#include "inst/mlir_tensor_type.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

std::shared_ptr<Tensor> Make(int32_t kind, uint32_t element_type, std::vector<int32_t> mapper,
                             std::vector<uint32_t> dims) {
  auto t = Tensor::Create("t", kind, element_type);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

TEST(MlirTensorTypeTest, Forms) {
  auto image = Make(kTensorFeature, ELEMENT_TYPE_INT8, {0, 3, 1, 2}, {1, 3, 224, 224});
  auto listed = Make(kTensorFeature, ELEMENT_TYPE_INT16, {0, 0, 0, 3}, {1, 1, 1, 1000});
  auto weight = Make(kTensorWeight, ELEMENT_TYPE_INT8, {0, 3}, {16, 3});
  auto literal_feature = Make(kTensorLiteralFeature, ELEMENT_TYPE_INT8, {2, 3}, {4, 5});
  const std::vector<const Tensor*> typed = {listed.get()};
  struct Case {
    const char* name;
    const Tensor* tensor;
    bool vector_form;
    std::string want;
  };
  const Case kCases[] = {
      {"unlisted feature, vector form", image.get(), true, "tensor<* xf32>"},
      {"unlisted feature, T4 form", image.get(), false, "tensor<* xf32>"},
      {"listed int16 feature, vector form", listed.get(), true, "tensor<1x1x1x1000xf32>"},
      {"listed feature, T4 form", listed.get(), false, "tensor<1x1x1x1000 xf32>"},
      {"weight, vector form", weight.get(), true, "tensor<16x3xf32>"},
      {"weight, T4 form", weight.get(), false, "tensor<16x1x1x3 xf32>"},
      {"literal feature is typed", literal_feature.get(), true, "tensor<4x5xf32>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatMlirTensorType(typed, *c.tensor, c.vector_form), c.want) << c.name;
  // The T4 form follows the mapper, not the order of the dimension vector.
  auto nchw = Make(kTensorFeature, ELEMENT_TYPE_INT8, {0, 3, 1, 2}, {1, 3, 224, 224});
  EXPECT_EQ(FormatMlirTensorType({nchw.get()}, *nchw, false), "tensor<1x224x224x3 xf32>");
}

TEST(MlirTensorTypeDeathTest, ChecksOfTheForms) {
  auto weight = Make(kTensorWeight, ELEMENT_TYPE_INT8, {0, 1, 2, 3}, {1, 4, 4, 8});
  auto child = weight->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  EXPECT_EQ(FormatMlirTensorType({}, *child, false), "tensor<1x2x4x8 xf32>");
  EXPECT_DEATH(FormatMlirTensorType({}, *child, true), "internal error: only root tensor has dim vector");
  auto bare = Tensor::Create("bare", kTensorWeight, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(FormatMlirTensorType({}, *bare, false), "internal error: should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
