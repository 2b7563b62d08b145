// The comparison, multiply-add and quantised softmax converters.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_elementwise_messages.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::MakeMxnetFixture;
namespace text = mxnet_elementwise_text;

// Operands A (a layer output), B and C (variables), then the shift nodes of A, B, D and C.
const std::vector<std::string> kVars = {"a", "b", "c", "sa", "sb", "sd", "sc"};

// Nodes 0 and 1 are the variables "x" and "k", node 2 is the layer "g" and node 3 the added layer
// "l". Only "x" is given a tensor by the fixture, so "k" must get one from the converter at the
// moment it is used as an operand.
TEST(MxnetCompareTest, VariableOperandsGetTensorsOfTheirOwn) {
  auto f = MakeMxnetFixture({"x", "k"}, {0}, "broadcast_greater", "g", {0, 1}, json::object());
  f.nodes.push_back(testing::MxnetLayer("broadcast_lesser", "l", {0, 1}));
  // The table is indexed by node number, so it has to grow with the node list before node 3 is
  // converted.
  f.table.resize(f.nodes.size());
  const auto first = std::dynamic_pointer_cast<ElementwiseInst>(ConvertMxnetCompare(f.nodes, 2, f.table, 23));
  const auto second = std::dynamic_pointer_cast<ElementwiseInst>(ConvertMxnetCompare(f.nodes, 3, f.table, 24));
  EXPECT_EQ(first->mode, 23);
  EXPECT_EQ(first->inputs[0], GetMxnetNodeFirstTensor(f.table, 0));
  const Tensor& rhs = *first->inputs[1];
  EXPECT_EQ(rhs.name, "k");
  EXPECT_EQ(rhs.GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(rhs.GetElementType(), ELEMENT_TYPE_INT8);
  // This compares addresses, not contents: both right-hand tensors come from the variable "k", yet
  // they have to be two objects.
  EXPECT_NE(first->inputs[1], second->inputs[1]) << "each use of a variable has a tensor of its own";
  EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 1), nullptr) << "not registered";
  // The converter itself fixes the shift at 0, and parameter binding later leaves the shift of a
  // comparison as it finds it.
  EXPECT_EQ(first->outputs[0]->attributes->shifts, std::vector<int8_t>{0});
}

// One instruction comes out of the three explicit modes. The order of the operands is checked as
// well as their names, because subtraction is not commutative: "neg_add" must put C first and A
// second.
TEST(MxnetMulAddTest, ModesOperandsAndShiftNames) {
  struct Case {
    const char* name;
    json attr;
    size_t count;
    int32_t mode;
    std::vector<std::string> operands;
    std::vector<std::string> shift_names;  ///< per operand: "" keeps the layer output's own
  };
  // "mul" takes five inputs (A, B and the shifts of A, B and the output D), while the two additive
  // modes take seven and use A and C, leaving B out of the instruction.
  const Case kCases[] = {
      {"mul", {{"mode", "mul"}}, 5, ElementwiseInst::MUL, {"a_t", "b"}, {"", "sb"}},
      {"add", {{"mode", "add"}}, 7, ElementwiseInst::ADD, {"a_t", "c"}, {"", "sc"}},
      {"neg_add is C - A", {{"mode", "neg_add"}}, 7, ElementwiseInst::SUB, {"c", "a_t"}, {"sc", ""}},
  };
  for (const Case& c : kCases) {
    std::vector<uint32_t> entries = {0, 1, 2, 3, 4, 5, 6};
    // The five-input form drops entries 2 and 6, which are "c" and its shift "sc". The output
    // shift "sd" therefore moves from position 5 to position 4 in the input list.
    if (c.count == 5) entries = {0, 1, 3, 4, 5};
    auto f = MakeMxnetFixture(kVars, {0}, "MulAdd", "m", entries, c.attr);
    const auto insts = ConvertMxnetMulAdd(f.nodes, f.layer, f.table);
    ASSERT_EQ(insts.size(), 1u) << c.name;
    // A cast to a reference throws when the instruction is of another type, so the fields below
    // are read from an ElementwiseInst or not at all.
    const auto& e = dynamic_cast<const ElementwiseInst&>(*insts[0]);
    EXPECT_EQ(e.mode, c.mode) << c.name;
    ASSERT_EQ(e.inputs.size(), c.operands.size()) << c.name;
    for (size_t i = 0; i < c.operands.size(); ++i) {
      EXPECT_EQ(e.inputs[i]->name, c.operands[i]) << c.name << " operand " << i;
      if (!c.shift_names[i].empty()) {
        EXPECT_EQ(e.inputs[i]->attributes->shift_history, c.shift_names[i]) << c.name;
      }
    }
    // A is the output of an earlier layer and already has a shift name. The node "sa" must not
    // replace it, or that layer's output would be looked up under another name.
    EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 0)->attributes->shift_history, "a_t_shift_history") << c.name;
    EXPECT_EQ(e.outputs[0]->attributes->shift_history, "sd") << c.name;
  }
}

// Without a "mode" attribute the layer computes A * B + C, which becomes a multiply followed by an
// add. The product tensor in between has no counterpart in the MXNet graph.
TEST(MxnetMulAddTest, NormalSplitsIntoMultiplyAndAdd) {
  auto f = MakeMxnetFixture(kVars, {0}, "MulAdd", "m", {0, 1, 2, 3, 4, 5, 6}, json::object());
  const auto insts = ConvertMxnetMulAdd(f.nodes, f.layer, f.table);
  ASSERT_EQ(insts.size(), 2u);
  const auto& mul = dynamic_cast<const ElementwiseInst&>(*insts[0]);
  const auto& add = dynamic_cast<const ElementwiseInst&>(*insts[1]);
  EXPECT_EQ(mul.name, "m_mulonly");
  EXPECT_EQ(mul.mode, ElementwiseInst::MUL);
  ASSERT_EQ(mul.inputs.size(), 2u);
  EXPECT_EQ(mul.inputs[0]->name, "a_t");
  EXPECT_EQ(mul.inputs[1]->name, "b");
  EXPECT_EQ(mul.inputs[1]->attributes->shift_history, "sb");
  const Tensor& product = *mul.outputs.at(0);
  EXPECT_EQ(product.name, "m_output_mulonly");
  EXPECT_EQ(product.GetElementType(), ELEMENT_TYPE_INT32);
  // No shift node names the product, so it keeps this placeholder name; binding works out its
  // shift from the two factors instead.
  EXPECT_EQ(product.attributes->shift_history, "anonymous_tensor_shift_history");
  EXPECT_EQ(add.name, "m_addonly");
  EXPECT_EQ(add.mode, ElementwiseInst::ADD);
  ASSERT_EQ(add.inputs.size(), 2u);
  // The add has to read the very tensor object the multiply writes. A second tensor of the same
  // name would leave the two instructions unconnected.
  EXPECT_EQ(add.inputs[0], mul.outputs[0]);
  EXPECT_EQ(add.inputs[1]->name, "c");
  EXPECT_EQ(add.inputs[1]->attributes->shift_history, "sc");
  EXPECT_EQ(add.outputs.at(0)->name, "m_output");
  EXPECT_EQ(add.outputs[0]->attributes->shift_history, "sd") << "the output keeps its own attributes";
  EXPECT_NE(mul.id, add.id);
}

// Where the output shift and type come from: "output_shift" is taken first, -1 there counts as not
// given and lets "out_shift" decide, and with neither the list stays empty for parameter binding
// to fill.
TEST(MxnetMulAddTest, OutputShiftAndType) {
  struct Case {
    const char* name;
    json attr;
    std::vector<int8_t> shifts;
    uint32_t element_type;
  };
  // With "output_shift" 3 and "out_shift" 5 the result is 3; with -1 and 2 it is 2. An "out_type"
  // of int16 is kept, while int32 still yields an INT8 output.
  const Case kCases[] = {
      {"output_shift wins", {{"mode", "mul"}, {"output_shift", "3"}, {"out_shift", "5"}}, {3}, ELEMENT_TYPE_INT8},
      {"out_shift when -1", {{"mode", "mul"}, {"output_shift", "-1"}, {"out_shift", "2"}}, {2}, ELEMENT_TYPE_INT8},
      {"unset", {{"mode", "mul"}, {"out_type", "int16"}}, {}, ELEMENT_TYPE_INT16},
      {"int32 is int8", {{"mode", "mul"}, {"out_type", "int32"}}, {}, ELEMENT_TYPE_INT8},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture(kVars, {0}, "MulAdd", "m", {0, 1, 3, 4, 5}, c.attr);
    const auto insts = ConvertMxnetMulAdd(f.nodes, f.layer, f.table);
    EXPECT_EQ(insts.back()->outputs[0]->attributes->shifts, c.shifts) << c.name;
    EXPECT_EQ(insts.back()->outputs[0]->GetElementType(), c.element_type) << c.name;
  }
}

TEST(MxnetQuantiSoftmaxTest, InputsAreFeatureThenTables) {
  // Just node 0 gets a tensor in advance. "table" and "shift" are plain variables, so the
  // converter has to create literal tensors for them.
  auto f = MakeMxnetFixture({"x", "table", "shift"}, {0}, "QuantiSoftmax", "s", {0, 1, 2}, {{"preserve_shape", "1"}});
  const auto softmax =
      std::dynamic_pointer_cast<SoftmaxOutputInst>(ConvertMxnetQuantiSoftmax(f.nodes, f.layer, f.table));
  ASSERT_EQ(softmax->inputs.size(), 3u);
  EXPECT_EQ(softmax->inputs[0]->name, "x_t");
  EXPECT_EQ(softmax->inputs[1]->name, "table");
  EXPECT_EQ(softmax->inputs[2]->name, "shift");
  EXPECT_EQ(softmax->inputs[1]->GetTensorType(), kTensorLiteral);
  EXPECT_EQ(softmax->outputs[0]->GetElementType(), ELEMENT_TYPE_FLOAT32);
  EXPECT_TRUE(softmax->preserve_shape_);
  // The table arrives as input 1, so the instruction's own table stays empty.
  EXPECT_TRUE(softmax->exp_table_.empty());
}

TEST(MxnetElementwiseConvertersTest, Failures) {
  // The returned closure holds copies of the attributes and entries, because it is run after this
  // call has ended.
  auto muladd = [](json attr, std::vector<uint32_t> entries) {
    return [=] { return MakeMxnetFixture(kVars, {0}, "MulAdd", "m", entries, attr); };
  };
  // Each case gives a name, a fixture builder, the exit status and the expected message. The
  // number ending a count message is the count received, such as 6 for a normal layer lacking its
  // last input. "neg_add" shares the message of "add", and a shift of 200 is refused because it
  // does not fit in a signed byte.
  testing::ExpectMxnetFailures(
      {
          {"compare count", [] { return MakeMxnetFixture({"x"}, {0}, "broadcast_equal", "e", {0}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"e\": " + text::kCompareCount + "1"},
          {"normal count", muladd(json::object(), {0, 1, 2, 3, 4, 5}), 2,
           kMxnetCorrupted + "Layer \"m\": " + text::kMulAddNormalCount + "6"},
          {"mul count", muladd({{"mode", "mul"}}, {0, 1, 2, 3, 4, 5, 6}), 2,
           kMxnetCorrupted + "Layer \"m\": " + text::kMulAddMulCount + "7"},
          {"add count", muladd({{"mode", "add"}}, {0, 1, 2}), 2,
           kMxnetCorrupted + "Layer \"m\": " + text::kMulAddAddCount + "3"},
          {"neg_add count", muladd({{"mode", "neg_add"}}, {0}), 2,
           kMxnetCorrupted + "Layer \"m\": " + text::kMulAddAddCount + "1"},
          {"mode foo", muladd({{"mode", "foo"}}, {0, 1, 2, 3, 4, 5, 6}), 2, kMxnetCorrupted + text::kInvalidMode},
          {"shift past 8 bits", muladd({{"mode", "mul"}, {"output_shift", "200"}}, {0, 1, 3, 4, 5}), 2,
           kMxnetCorrupted + "Layer \"m\": output_shift 200 is outside -128 to 127"},
          {"softmax count", [] { return MakeMxnetFixture({"x"}, {0}, "QuantiSoftmax", "s", {0}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"s\": " + text::kSoftmaxCount + "1"},
          {"softmax without feature",
           [] {
             // Three inputs satisfy the count check, so the run gets as far as input 0, which has
             // no tensor because the list of layer outputs is empty.
             return MakeMxnetFixture({"x", "t", "u"}, {}, "QuantiSoftmax", "s", {0, 1, 2}, json::object());
           },
           2, kMxnetCorrupted + "Layer \"s\": input 0 (\"x\") has no tensor"},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // One callback serves the whole list and picks the converter from the node's "op"; an
        // operator that matches neither name goes to the comparison converter.
        const std::string op = nodes[node]["op"];
        if (op == "MulAdd") {
          ConvertMxnetMulAdd(nodes, node, table);
        } else if (op == "QuantiSoftmax") {
          ConvertMxnetQuantiSoftmax(nodes, node, table);
        } else {
          ConvertMxnetCompare(nodes, node, table, 21);
        }
      });
}

}  // namespace
}  // namespace qxdk
