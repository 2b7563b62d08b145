// The pooling and flatten converters and the slice tuples.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_pooling_messages.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::MakeMxnetFixture;
namespace text = mxnet_pooling_text;

TEST(MxnetAlphaPoolingTest, Attributes) {
  struct Case {
    const char* name;
    json attr;
    // As the cases show, 0 stands for max, 1 for average and 2 for global pooling.
    int32_t mode;
    HwPair<uint32_t> stride;
    HwPair<int32_t> pad;
    uint32_t element_type;
    // Follows the output element type in these cases: 9 with int8 and 15 with int16, whatever the
    // pooling mode.
    uint32_t avg_shift;
    bool ceil_mode;
  };
  // global_pool overrides pool_type, so "sum" passes here although it is refused without
  // global_pool in the failure test below. The convention is matched by exact case: "full" turns
  // ceil mode on and "Full" leaves it off. An out_type of int32 still gives an int8 output.
  const Case kCases[] = {
      {"defaults stride by 2", {{"pool_type", "max"}}, 0, {2, 2}, {0, 0}, ELEMENT_TYPE_INT8, 9, false},
      {"global whatever pool_type says",
       {{"pool_type", "sum"}, {"global_pool", "True"}},
       2,
       {2, 2},
       {0, 0},
       ELEMENT_TYPE_INT8,
       9,
       false},
      {"int16 average, full",
       {{"pool_type", "avg"}, {"out_type", "int16"}, {"pooling_convention", "full"}},
       1,
       {2, 2},
       {0, 0},
       ELEMENT_TYPE_INT16,
       15,
       true},
      {"int32 is int8, Full is not full",
       {{"pool_type", "avg"},
        {"out_type", "int32"},
        {"pooling_convention", "Full"},
        {"stride", "(1, 3)"},
        {"pad", "(1, 0)"}},
       1,
       {1, 3},
       {1, 0},
       ELEMENT_TYPE_INT8,
       9,
       false},
  };
  for (const Case& c : kCases) {
    // The table is const, so the kernel that all cases share is added to a copy.
    json attr = c.attr;
    attr["kernel"] = "(3, 3)";
    // The first list names the variable nodes, the second picks those that get a tensor, and the
    // list after the layer name holds the layer's inputs.
    auto f = MakeMxnetFixture({"x"}, {0}, "AlphaPooling", "p", {0}, attr);
    const auto pool = std::dynamic_pointer_cast<PoolingInst>(ConvertMxnetAlphaPooling(f.nodes, f.layer, f.table));
    // Stops the test if the converter returned another instruction type; the checks below
    // dereference the pointer.
    ASSERT_NE(pool, nullptr) << c.name;
    EXPECT_EQ(pool->pooling_mode_, c.mode) << c.name;
    EXPECT_EQ(pool->stride, c.stride) << c.name;
    EXPECT_EQ(pool->padding, c.pad) << c.name;
    EXPECT_EQ(pool->kernel, (HwPair<uint32_t>{3, 3})) << c.name;
    EXPECT_EQ(pool->outputs[0]->GetElementType(), c.element_type) << c.name;
    EXPECT_EQ(pool->avg_shift_, c.avg_shift) << c.name;
    EXPECT_EQ(pool->ceil_mode_, c.ceil_mode) << c.name;
  }
}

TEST(MxnetQuantiFlattenTest, KeepsTheElementType) {
  // The second list is empty, so "x" starts without a tensor. That leaves room for the int16 one
  // set next, since giving a node its tensors twice is an internal error.
  auto f = MakeMxnetFixture({"x"}, {}, "QuantiFlatten", "f", {0}, json::object());
  SetMxnetNodeTensors(f.table, 0, {Tensor::CreateFeature("x16", ELEMENT_TYPE_INT16)});
  const auto inst = ConvertMxnetQuantiFlatten(f.nodes, f.layer, f.table);
  EXPECT_EQ(inst->outputs.at(0)->name, "f_output");
  EXPECT_EQ(inst->outputs[0]->GetElementType(), ELEMENT_TYPE_INT16);
}

TEST(MxnetSliceTupleTest, Values) {
  struct Case {
    const char* text;
    // Stands in for None and also for the positions that the text leaves out.
    int32_t fallback;
    std::array<uint32_t, 4> want;
  };
  // "(None, 2)" with fallback 0 gives 0 for None, then 2, then 0 for the two missing positions.
  // None is matched in any case and with spaces around it, and square brackets work like round
  // ones. A fallback of -1 wraps to 0xFFFFFFFF in the unsigned result.
  const Case kCases[] = {
      {"(None, 2)", 0, {0, 2, 0, 0}},
      {"[1,2,3,4]", 0, {1, 2, 3, 4}},
      {"( NONE ,  none , 7)", 1, {1, 1, 7, 1}},
      {"(None, None, None, None)", -1, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseMxnetSliceTuple(c.text, c.fallback), c.want) << c.text;
}

TEST(MxnetPoolingConvertersTest, Failures) {
  auto pool = [](json attr, std::vector<uint32_t> entries) {
    // Returns a factory, not a fixture, so each failure case can build its own graph. It captures
    // by copy because attr and entries are gone once the outer lambda returns.
    return [=] { return MakeMxnetFixture({"x", "y"}, {0, 1}, "AlphaPooling", "p", entries, attr); };
  };
  const json max = {{"kernel", "(2, 2)"}, {"pool_type", "max"}};
  testing::ExpectMxnetFailures(
      {
          {"pooling count", pool(max, {0, 1}), 2, kMxnetCorrupted + "Layer \"p\": " + text::kPoolingCount + "2"},
          {"pool_type sum", pool({{"kernel", "(2, 2)"}, {"pool_type", "sum"}}, {0}), 2,
           kMxnetCorrupted + text::UnknownPoolType("p", "sum")},
          {"fed by a bare variable", [=] { return MakeMxnetFixture({"x"}, {}, "AlphaPooling", "p", {0}, max); }, 2,
           kMxnetCorrupted + "Layer \"p\": input 0 (\"x\") has no tensor"},
          {"flatten count", [] { return MakeMxnetFixture({"x"}, {0}, "QuantiFlatten", "f", {}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"f\": " + text::kFlattenCount + "0"},
          {"flatten without feature",
           [] { return MakeMxnetFixture({"x"}, {}, "QuantiFlatten", "f", {0}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"f\": input 0 (\"x\") has no tensor"},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // The cases mix both layer kinds, so the converter is chosen by the operator of the node
        // under test.
        if (nodes[node]["op"] == "AlphaPooling") {
          ConvertMxnetAlphaPooling(nodes, node, table);
        } else {
          ConvertMxnetQuantiFlatten(nodes, node, table);
        }
      });
  struct TupleCase {
    const char* text;
    std::string line;
  };
  // A short tuple is filled up, but the trailing comma in "(1,)" makes an empty second value,
  // which is refused. A bad value is reported as it was cut from the text, so " -1" keeps its
  // leading space.
  const TupleCase kTuples[] = {
      {"1, 2", "ERROR: invalid sequence: 1, 2"},
      {"(1, 2))", "ERROR: invalid sequence: (1, 2))"},
      {"(1,2,3,4,5)", kMxnetCorrupted + text::TooManySliceValues("slice tuple", "(1,2,3,4,5)")},
      {"(1, -1)", kMxnetCorrupted + text::BadSliceValue("slice tuple", " -1")},
      {"(1,)", kMxnetCorrupted + text::BadSliceValue("slice tuple", "")},
  };
  for (const TupleCase& c : kTuples) {
    // The reports quote tuple texts, whose parentheses would act as regex groups if they were not
    // escaped.
    EXPECT_EXIT(ParseMxnetSliceTuple(c.text, 0), ::testing::ExitedWithCode(2),
                "^" + testsupport::RegexEscape(c.line) + "\n")
        << c.text;
  }
}

}  // namespace
}  // namespace qxdk
