// The whole-model evaluation: which tensors are inputs and outputs, and the errors that end an
// evaluation before any value is guessed.
#include "reference/evaluate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxir/all_layers.h"
#include "reference/values.h"

namespace qxdk::reference {
namespace {

// Builds small models as lists of layers that share tensor objects, then checks which tensors
// ModelInputs and ModelOutputs pick and which error text Evaluate ends with. Two layers are
// connected when the same tensor object is an output of one and an input of the other. The error
// test keeps one set of values and changes it step by step, so its cases depend on their order.
// The last test needs no model and checks how single integers are stored, read back and limited in
// each element type.
std::shared_ptr<qxir::Tensor> Feature(const std::string& name, std::vector<uint32_t> shape) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), qxir::Tensor::INT8);
  t->shift = {0};
  return t;
}

// The text of the user error `run` ends with, or "" when it ends without one.
template <class F>
std::string ErrorOf(F run) {
  // Has to stay alive while `run` executes, so that a user error arrives below as a UserError that
  // can be caught.
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    run();
  } catch (const UserError& e) {
    return e.text();
  }
  return "";
}

TEST(EvaluateTest, InputsAreReadTensorsThatNothingWritesAndThatHoldNoConstants) {
  auto a = Feature("a", {1, 2, 2, 1});
  auto b = Feature("b", {1, 2, 2, 1});
  auto weight = Feature("w", {1, 1, 1, 1});
  // Contents alone make this tensor a constant, which keeps it out of the inputs although r1 reads
  // it and nothing writes it.
  weight->data = {1};
  auto mid = Feature("mid", {1, 2, 2, 1});
  auto out = Feature("out", {1, 2, 2, 1});
  out->is_model_output = true;
  // Both layers read a, yet it must be listed once; mid is read too, but r1 writes it.
  const std::vector<std::shared_ptr<qxir::Layer>> model = {
      std::make_shared<qxir::ReluLayer>("r1", std::vector{a, weight}, std::vector{mid}),
      std::make_shared<qxir::ElementwiseAdd>("add", std::vector{mid, b, a}, std::vector{out}),
  };
  const auto inputs = ModelInputs(model);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0]->name, "a");
  EXPECT_EQ(inputs[1]->name, "b");
  const auto outputs = ModelOutputs(model);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->name, "out");
}

TEST(EvaluateTest, ErrorsNameTheTensorOrLayerAtFault) {
  // Six int8 elements, which is where the 6 bytes in the message below come from.
  auto a = Feature("a", {1, 2, 3, 1});
  auto out = Feature("out", {1, 2, 3, 1});
  const std::vector<std::shared_ptr<qxir::Layer>> one = {
      std::make_shared<qxir::NMSLayer>("nms", std::vector{a}, std::vector{out})};
  TensorValues values;
  EXPECT_EQ(ErrorOf([&] { Evaluate(one, values); }), "ERROR: model input a has no values");

  // Works on a copy, because data put into a itself would turn it into a constant and it would no
  // longer be a model input.
  qxir::Tensor given = *a;
  given.data.assign(5, 0);
  values["a"] = given;
  EXPECT_EQ(ErrorOf([&] { Evaluate(one, values); }),
            "ERROR: model input a needs 6 bytes of int8, the values given hold 5 bytes of int8");

  // With the right size the input check passes and evaluation gets as far as the layer itself. The
  // later cases rely on these values too.
  values["a"].data.assign(6, 0);
  EXPECT_EQ(ErrorOf([&] { Evaluate(one, values); }), "ERROR: layer nms (NMS): not evaluated: NMS");

  // Gets no values on purpose: the error expected is the double writer, so that check has to come
  // before the one for missing values.
  auto other = Feature("other", {1, 2, 3, 1});
  const std::vector<std::shared_ptr<qxir::Layer>> two_writers = {
      std::make_shared<qxir::NMSLayer>("first", std::vector{a}, std::vector{out}),
      std::make_shared<qxir::NMSLayer>("second", std::vector{other}, std::vector{out})};
  EXPECT_EQ(ErrorOf([&] { Evaluate(two_writers, values); }),
            "ERROR: layer second (NMS): tensor out is written by two layers");

  // Shape 2 x 3 of int16 needs 6 * 2 = 12 bytes, and 10 bytes hold only five elements.
  auto short_weight = std::make_shared<qxir::Tensor>("w", std::vector<uint32_t>{2, 3}, qxir::Tensor::INT16);
  short_weight->data.assign(10, 1);
  const std::vector<std::shared_ptr<qxir::Layer>> short_constant = {
      std::make_shared<qxir::DetectionPostProcessLayer>("dpp", std::vector{a, short_weight}, std::vector{out})};
  EXPECT_EQ(ErrorOf([&] { Evaluate(short_constant, values); }),
            "ERROR: layer dpp (DetectionPostProcess): constant w holds 10 bytes where its shape of int16 needs 12");

  // Two layers that read each other's outputs: neither can run.
  auto x = Feature("x", {1, 2, 3, 1});
  auto y = Feature("y", {1, 2, 3, 1});
  const std::vector<std::shared_ptr<qxir::Layer>> cycle = {
      std::make_shared<qxir::DetectionPostProcessLayer>("p", std::vector{y}, std::vector{x}),
      std::make_shared<qxir::DetectionPostProcessLayer>("q", std::vector{x}, std::vector{y})};
  EXPECT_EQ(ErrorOf([&] { Evaluate(cycle, values); }),
            "ERROR: layer p (DetectionPostProcess): input y is written by a layer that depends on it");
}

TEST(EvaluateTest, ValuesReadAndWriteEveryIntegerWidth) {
  struct Case {
    const char* name;
    qxir::Tensor::element_type_t type;
    // May lie outside the type's range; the low bits are kept, so 200 in int8 reads 200 - 256 =
    // -56, and 6 in uint2 (binary 110) reads 2.
    int64_t stored;
    int64_t read;
    int64_t low;
    int64_t high;
  };
  const Case kCases[] = {
      {"int8 wraps", qxir::Tensor::INT8, 200, -56, -128, 127},
      {"uint8", qxir::Tensor::UINT8, 200, 200, 0, 255},
      {"int16", qxir::Tensor::INT16, -30000, -30000, -32768, 32767},
      {"uint16 wraps", qxir::Tensor::UINT16, -1, 65535, 0, 65535},
      {"int32", qxir::Tensor::INT32, -5, -5, INT32_MIN, INT32_MAX},
      {"uint32", qxir::Tensor::UINT32, 4000000000, 4000000000, 0, UINT32_MAX},
      {"int4 sign", qxir::Tensor::INT4, 9, -7, -8, 7},
      {"uint4", qxir::Tensor::UINT4, 9, 9, 0, 15},
      {"int1", qxir::Tensor::INT1, 1, -1, -1, 0},
      {"uint2", qxir::Tensor::UINT2, 6, 2, 0, 3},
  };
  for (const Case& c : kCases) {
    qxir::Tensor t("t", {3}, c.type);
    t.data.assign(3 * ElementBytes(c.type), 0);
    // Writes the middle element, so that a write spilling to either side shows up in elements 0
    // and 2.
    SetInt(t, 1, c.stored);
    EXPECT_EQ(GetInt(t, 1), c.read) << c.name;
    EXPECT_EQ(GetInt(t, 0), 0) << c.name;
    EXPECT_EQ(GetInt(t, 2), 0) << c.name;
    EXPECT_EQ(MinValue(c.type), c.low) << c.name;
    EXPECT_EQ(MaxValue(c.type), c.high) << c.name;
    // The limits are held in 64 bits, so one step past even the 32-bit ranges does not overflow.
    EXPECT_EQ(Saturate(c.high + 1, c.type), c.high) << c.name;
    EXPECT_EQ(Saturate(c.low - 1, c.type), c.low) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::reference
