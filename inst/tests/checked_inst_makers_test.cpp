// Tests of the checking factories of the byte-order and resize-input instructions.
#include "inst/checked_inst_makers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t type) { return Tensor::CreateFeature(name, type); }

TEST(MakeConvertEndianInstTest, TakesThreeInputsAndOne32BitOutput) {
  // Only the first input is swapped for another type further down; the weight and the bias are
  // just there to make up the count of three.
  const Tensors three = {Feature("data", ELEMENT_TYPE_INT32), Tensor::CreateWeight("w", ELEMENT_TYPE_INT8),
                         Tensor::CreateBias("b", ELEMENT_TYPE_INT32)};
  auto inst = MakeConvertEndianInst("swap", three, {Feature("out", ELEMENT_TYPE_INT32)});
  EXPECT_EQ(inst->GetType(), CONVERT_ENDIAN);
  // The vectors hold shared pointers, so this passes only if the instruction keeps the same tensor
  // objects in the same order, not copies of them.
  EXPECT_EQ(inst->inputs, three);
  EXPECT_DEATH(MakeConvertEndianInst("swap", {three[0], three[1]}, {Feature("out", ELEMENT_TYPE_INT32)}),
               "ConvertEndian IR should have 3 input");
  EXPECT_DEATH(MakeConvertEndianInst("swap", three, {}), "ConvertEndian IR should have only 1 output");
  // An 8-bit output is reported as an internal error, while the 16-bit data input below ends the
  // process with exit code 2 and a message for the user.
  EXPECT_DEATH(MakeConvertEndianInst("swap", three, {Feature("out", ELEMENT_TYPE_INT8)}), "internal error");
  EXPECT_EXIT(MakeConvertEndianInst("swap", {Feature("data", ELEMENT_TYPE_INT16), three[1], three[2]},
                                    {Feature("out", ELEMENT_TYPE_INT32)}),
              ::testing::ExitedWithCode(2),
              "ERROR: Convert Endian: model output is expected to be 32bit, but model output is not 32bit\\.");
}

TEST(MakeResizeInputInstTest, TakesOneInputAndOneOutput) {
  auto in = Feature("in", ELEMENT_TYPE_INT8);
  auto inst = MakeResizeInputInst("resize", {in}, {Feature("out", ELEMENT_TYPE_INT8)});
  EXPECT_EQ(inst->GetType(), RESIZE_INPUT);
  // The same tensor given twice counts as two inputs; the message is built from the sizes of the
  // lists.
  EXPECT_DEATH(MakeResizeInputInst("resize", {in, in}, {Feature("out", ELEMENT_TYPE_INT8)}),
               "ResizeInput should be 1-input-1-output, but receive 2 input and 1 output");
}

}  // namespace
}  // namespace qxdk
