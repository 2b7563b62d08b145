// Reshape lines of the textual model export: exact text in both directions, empty shapes and
// untyped features.
#include "compiler/mlir_exporter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qxdk {
namespace {

std::shared_ptr<Tensor> Classifier(int32_t kind) {
  auto t = Tensor::Create("logits", kind, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper({0, 3});
  t->SetRealDimVector({1, 1000});
  return t;
}

TEST(MlirExporterTest, ReshapeLines) {
  auto logits = Classifier(kTensorFeature);
  auto unlisted = Classifier(kTensorFeature);
  auto weight = Classifier(kTensorWeight);
  struct Case {
    const char* name;
    const Tensor* tensor;
    std::string result, operand;
    std::vector<uint32_t> shape;
    bool operand_is_t4;
    std::string want;
  };
  const Case kCases[] = {
      {"T4 view to vector view",
       logits.get(),
       "b",
       "a",
       {1, 1000},
       true,
       "    %b = \"qxir.reshape\"(%a) {shape=[1, 1000]} : (tensor<1x1x1x1000 xf32>) -> tensor<1x1000xf32>\n"},
      {"vector view to T4 view",
       logits.get(),
       "t4",
       "vec",
       {1, 1, 1, 1000},
       false,
       "    %t4 = \"qxir.reshape\"(%vec) {shape=[1, 1, 1, 1000]} : (tensor<1x1000xf32>) -> tensor<1x1x1x1000 xf32>\n"},
      {"empty shape",
       logits.get(),
       "b",
       "a",
       {},
       true,
       "    %b = \"qxir.reshape\"(%a) {shape=[]} : (tensor<1x1x1x1000 xf32>) -> tensor<1x1000xf32>\n"},
      {"unlisted feature is untyped on both sides",
       unlisted.get(),
       "b",
       "a",
       {1000},
       true,
       "    %b = \"qxir.reshape\"(%a) {shape=[1000]} : (tensor<* xf32>) -> tensor<* xf32>\n"},
      {"weights are always typed",
       weight.get(),
       "w2",
       "w1",
       {4294967295u},
       false,
       "    %w2 = \"qxir.reshape\"(%w1) {shape=[4294967295]} : (tensor<1x1000xf32>) -> tensor<1x1x1x1000 xf32>\n"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    MlirExporter exporter(out);
    exporter.typed_tensors = {logits.get(), weight.get()};
    WriteMlirReshape(exporter, c.result, c.operand, c.shape, *c.tensor, c.operand_is_t4);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(MlirExporterDeathTest, ChildTensorHasNoVectorView) {
  auto root = Classifier(kTensorWeight);
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 10}));
  std::ostringstream out;
  MlirExporter exporter(out);
  EXPECT_DEATH(WriteMlirReshape(exporter, "b", "a", {10}, *child, true),
               "internal error: only root tensor has dim vector");
}

}  // namespace
}  // namespace qxdk
