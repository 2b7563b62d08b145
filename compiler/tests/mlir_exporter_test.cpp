// Tensor types and reshape lines of the textual model export: untyped features, both type forms
// and their checks; exact reshape text in both directions, empty shapes and untyped features.
#include "compiler/mlir_exporter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qxdk {
namespace {

// mapper[i] names which of the four T4 slots dimension i of dims goes to, and slots that no
// dimension reaches print as 1: {0, 3} with {16, 3} gives 16x1x1x3. The tensor is always called
// "t", so a test that lists one tensor and not another depends on the tensor itself, not on its
// name.
std::shared_ptr<Tensor> Make(int32_t kind, uint32_t element_type, std::vector<int32_t> mapper,
                             std::vector<uint32_t> dims) {
  auto t = Tensor::Create("t", kind, element_type);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// A plain feature missing from the typed list falls back to the unranked type, while weights and
// literal features print their shape without being listed. The text says xf32 for int8 and int16
// alike. The forms also differ in spacing: the T4 form has a blank before xf32, the vector form
// has none.
TEST(MlirTensorTypeTest, Forms) {
  auto image = Make(kTensorFeature, ELEMENT_TYPE_INT8, {0, 3, 1, 2}, {1, 3, 224, 224});
  // Three dimensions share slot 0 here. As they are all 1, the T4 form still shows the same
  // extents as the vector form.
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

TEST(MlirTensorTypeTest, WriteMlirTensorTypeIsTheFourDimensionalForm) {
  auto image = Make(kTensorFeature, ELEMENT_TYPE_INT8, {0, 3, 1, 2}, {1, 3, 224, 224});
  auto weight = Make(kTensorWeight, ELEMENT_TYPE_INT8, {0, 3}, {16, 3});
  struct Case {
    const char* name;
    const Tensor* tensor;
    std::vector<const Tensor*> typed;
    bool unranked_allowed;
    std::string want;
  };
  // The last argument matters to a feature absent from the list: with it false, the same image
  // prints 1x224x224x3 instead of the unranked type. A weight is typed even with it true and the
  // list empty.
  const Case kCases[] = {
      {"unlisted int8 feature, unranked allowed", image.get(), {}, true, "tensor<* xf32>"},
      {"unlisted feature, unranked not allowed", image.get(), {}, false, "tensor<1x224x224x3 xf32>"},
      {"listed feature, unranked allowed", image.get(), {image.get()}, true, "tensor<1x224x224x3 xf32>"},
      {"weight, unranked allowed", weight.get(), {}, true, "tensor<16x1x1x3 xf32>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(WriteMlirTensorType(c.typed, *c.tensor, c.unranked_allowed), c.want) << c.name;
  // Neither a mapper nor dimensions are set, and asking for a ranked type then ends the process,
  // so callers must set both first.
  auto bare = Tensor::Create("bare", kTensorFeature, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(WriteMlirTensorType({}, *bare, false), "internal error: should SetRealDimVectorAndMapper first");
}

TEST(MlirTensorTypeDeathTest, ChecksOfTheForms) {
  // The identity mapper makes the root 1x4x4x8. The child's region starts at zero and covers
  // 1x2x4x8, which the T4 form can print; the vector form needs the dimension vector, which only
  // root tensors have.
  auto weight = Make(kTensorWeight, ELEMENT_TYPE_INT8, {0, 1, 2, 3}, {1, 4, 4, 8});
  auto child = weight->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  EXPECT_EQ(FormatMlirTensorType({}, *child, false), "tensor<1x2x4x8 xf32>");
  EXPECT_DEATH(FormatMlirTensorType({}, *child, true), "internal error: only root tensor has dim vector");
  auto bare = Tensor::Create("bare", kTensorWeight, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(FormatMlirTensorType({}, *bare, false), "internal error: should SetRealDimVectorAndMapper first");
}

// Two dimensions in slots 0 and 3 give different texts for the two views, 1x1000 and 1x1x1x1000,
// so swapped operand and result types would show in the expected line.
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
  // The flag picks the operand's form and the result takes the other one. The shape list goes into
  // the attribute alone: an empty list prints [] and the types keep the tensor's own extents.
  // 4294967295 is the largest uint32_t and must print unsigned, not as -1.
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

// With a T4 operand the result would need the vector form, which a child tensor cannot give, so
// the writer ends the process.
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
