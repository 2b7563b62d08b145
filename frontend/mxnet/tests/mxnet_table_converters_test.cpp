// The table converters: channel shuffle, stepwise fit and the lookup-table activation.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_table_messages.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
namespace text = mxnet_table_text;

// Runs the converters for channel shuffle, stepwise fit and lookup-table nodes on small JSON
// graphs and checks the instructions they return. A fixture supplies the nodes, the index of the
// layer to convert and a table with the tensors of each node. A converter takes its feature from
// that table, and the shuffle and stepwise converters also file a new literal under their table
// node. That slot is shared state: once one layer has filled it, a second layer that names the
// same node is refused. The failure test sends broken graphs through one runner that picks the
// converter by the node's op.
TEST(MxnetTableConvertersTest, TableInputs) {
  for (const char* op : {"QuantiShuffle", "TnxStepwiseFit"}) {
    // The lists give the earlier nodes, which of them already have a tensor, and which ones the
    // layer reads. Node tbl starts without a tensor, so its literal has to come from the
    // converter.
    auto f = MakeMxnetFixture({"x", "tbl"}, {0}, op, "t", {0, 1}, {{"output_shift", "0x7"}});
    const auto inst = std::string(op) == "QuantiShuffle" ? ConvertMxnetQuantiShuffle(f.nodes, f.layer, f.table)
                                                         : ConvertMxnetStepwiseFit(f.nodes, f.layer, f.table);
    ASSERT_EQ(inst->inputs.size(), 2u) << op;
    EXPECT_EQ(inst->inputs[0]->name, "x_t") << op;
    const std::shared_ptr<Tensor>& literal = inst->inputs[1];
    EXPECT_EQ(literal->name, "tbl") << op;
    EXPECT_EQ(literal->GetElementType(), ELEMENT_TYPE_INT8) << op;
    // Shared pointers compare by address, so the slot of node tbl must hold the same object that
    // the instruction uses as input 1.
    EXPECT_EQ(f.table[1], std::vector<std::shared_ptr<Tensor>>{literal}) << op << ": the node's only tensor";
    EXPECT_EQ(inst->outputs.at(0)->name, "t_output") << op;
  }
}

TEST(MxnetTableConvertersTest, ShuffleAxisAndStepwiseShift) {
  // Without the attribute the axis is 3. An explicit "0" must stay 0 and not be taken for a
  // missing value.
  const std::pair<json, int32_t> kAxes[] = {{json::object(), 3}, {{{"axis", "1"}}, 1}, {{{"axis", "0"}}, 0}};
  for (const auto& [attr, want] : kAxes) {
    auto f = MakeMxnetFixture({"x", "tbl"}, {0}, "QuantiShuffle", "s", {0, 1}, attr);
    auto shuffle = std::dynamic_pointer_cast<ShuffleInst>(ConvertMxnetQuantiShuffle(f.nodes, f.layer, f.table));
    ASSERT_NE(shuffle, nullptr);
    EXPECT_EQ(shuffle->axis_, want) << attr.dump();
    EXPECT_TRUE(shuffle->shuffle_flag_);
  }
  auto f = MakeMxnetFixture({"x", "tbl"}, {0}, "TnxStepwiseFit", "fit", {0, 1}, {{"output_shift", "0x7"}});
  auto fit = std::dynamic_pointer_cast<StepwiseFitInst>(ConvertMxnetStepwiseFit(f.nodes, f.layer, f.table));
  ASSERT_NE(fit, nullptr);
  // The attribute is the hexadecimal string "0x7", which has to be parsed as 7.
  EXPECT_EQ(fit->outputs.at(0)->GetShifts().front(), 7);
}

TEST(MxnetLutTest, Fields) {
  struct Case {
    const char* name;
    json attr;
    std::vector<uint32_t> entries;
    int32_t kind;
    uint32_t element_type;
  };
  // The kind is 1 for sigmoid and log and -1 for tanh. The tanh row gives no out_type and so
  // expects int8.
  const Case kCases[] = {
      {"sigmoid int16", {{"lut_type", "sigmoid"}, {"out_type", "int16"}}, {0}, 1, ELEMENT_TYPE_INT16},
      {"tanh, second entry ignored", {{"lut_type", "tanh"}}, {0, 1}, -1, ELEMENT_TYPE_INT8},
      {"log int32", {{"lut_type", "log"}, {"out_type", "int32"}}, {0}, 1, ELEMENT_TYPE_INT32},
  };
  for (const Case& c : kCases) {
    json attr = c.attr;
    // Adds the settings common to all rows. They share no key with the rows' own attributes, so
    // nothing is overwritten. "True" and "1" must both be read as 1.
    attr.update({{"idx_bits", "5"},
                 {"symmetry", "True"},
                 {"share_table", "1"},
                 {"dense_min", "-2.5"},
                 {"dense_max", "2.5"},
                 {"sparse_min", "-8"},
                 {"sparse_max", "8"},
                 {"x_min", "-10"},
                 {"x_max", "10"}});
    // Both earlier nodes have tensors here, so the second entry of the tanh row could be used, and
    // the converter must still leave it out.
    auto f = MakeMxnetFixture({"x", "y"}, {0, 1}, "LUT", "lut", c.entries, attr);
    f.table[0][0]->attributes->shift_history = "x_shift";
    auto lut = std::dynamic_pointer_cast<LutInst>(ConvertMxnetLut(f.nodes, f.layer, f.table));
    ASSERT_NE(lut, nullptr) << c.name;
    ASSERT_EQ(lut->inputs.size(), 1u) << c.name;
    const LutParams& p = lut->params;
    EXPECT_EQ(p.lut_kind, c.kind) << c.name;
    EXPECT_EQ(p.idx_bits, 5) << c.name;
    EXPECT_EQ(p.enable_symmetry, 1) << c.name;
    EXPECT_EQ(p.share_table, 1) << c.name;
    // No attribute sets this field or symmetry_value, so both must come out as 0.
    EXPECT_EQ(p.pointwise_shift, 0) << c.name;
    EXPECT_EQ(p.symmetry_value, 0) << c.name;
    EXPECT_FLOAT_EQ(p.dense_min_float, -2.5f) << c.name;
    EXPECT_FLOAT_EQ(p.dense_max_float, 2.5f) << c.name;
    EXPECT_FLOAT_EQ(p.sparse_min_float, -8) << c.name;
    EXPECT_FLOAT_EQ(p.sparse_max_float, 8) << c.name;
    EXPECT_FLOAT_EQ(p.x_min_float, -10) << c.name;
    EXPECT_FLOAT_EQ(p.x_max_float, 10) << c.name;
    EXPECT_EQ(p.use_float_min_max, 1) << c.name;
    EXPECT_EQ(lut->outputs.at(0)->GetElementType(), c.element_type) << c.name;
    // Formed from the layer's name, not passed on from the input, whose history was set to x_shift
    // above.
    EXPECT_EQ(lut->outputs[0]->attributes->shift_history, "lut_out_shift") << c.name;
  }
}

TEST(MxnetTableConvertersTest, Failures) {
  // Returns a builder that runs later. An empty produced list leaves even the feature without a
  // tensor.
  auto node = [](const char* op, json attr, std::vector<uint32_t> entries, std::vector<uint32_t> produced = {0}) {
    return [=] { return MakeMxnetFixture({"x", "tbl"}, produced, op, "t", entries, attr); };
  };
  // Copies layer t as t2, so both read the same table node, then converts t to claim the table.
  // The conversion that has to fail is left to the runner.
  auto shared_table = [](const char* op) {
    return [=] {
      auto f = MakeMxnetFixture({"x", "tbl"}, {0}, op, "t", {0, 1}, json::object());
      f.nodes.push_back(f.nodes[f.layer]);
      f.nodes.back()["name"] = "t2";
      // The tensor table needs one slot per node, so it grows together with the node list.
      f.table.resize(f.nodes.size());
      if (std::string(op) == "QuantiShuffle") {
        ConvertMxnetQuantiShuffle(f.nodes, f.layer, f.table);
      } else {
        ConvertMxnetStepwiseFit(f.nodes, f.layer, f.table);
      }
      // Points the runner at t2, the layer whose conversion is refused.
      f.layer += 1;
      return f;
    };
  };
  const std::string c = kMxnetCorrupted;
  const std::string u = kMxnetUnsupported;
  const std::string shared = u + "Layer \"t2\": table \"tbl \" have been used, but it should only be used by \"t2\"";
  // The count messages end with the number of entries given: 1 and 3 for the table layers, 0 for
  // the lookup table. Axis 4 is the first value past the valid 0 to 3.
  testing::ExpectMxnetFailures(
      {
          {"shuffle count", node("QuantiShuffle", json::object(), {0}), 2,
           c + "Layer \"t\": " + text::kTableCount + "1"},
          {"stepwise count", node("TnxStepwiseFit", json::object(), {0, 1, 1}), 2,
           c + "Layer \"t\": " + text::kTableCount + "3"},
          {"shared shuffle table", shared_table("QuantiShuffle"), 1, shared},
          {"shared stepwise table", shared_table("TnxStepwiseFit"), 1, shared},
          {"shuffle axis 4", node("QuantiShuffle", {{"axis", "4"}}, {0, 1}), 2,
           c + "Layer \"t\": axis 4 is outside 0 to 3"},
          {"shuffle without feature", node("QuantiShuffle", json::object(), {0, 1}, {}), 2,
           c + "Layer \"t\": input 0 (\"x\") has no tensor"},
          {"lut count", node("LUT", {{"lut_type", "exp"}}, {}), 2, c + "Layer \"t\": " + text::kLutCount + "0"},
          {"lut out type", node("LUT", {{"lut_type", "exp"}, {"out_type", "uint8"}}, {0}), 1,
           u + text::OutputType("uint8")},
          {"lut type", node("LUT", {{"lut_type", "relu"}}, {0}), 1, u + text::LutType("relu")},
      },
      [](const json& nodes, uint32_t n, MxnetTensorTable& table) {
        const std::string op = nodes[n]["op"];
        if (op == "QuantiShuffle") ConvertMxnetQuantiShuffle(nodes, n, table);
        if (op == "TnxStepwiseFit") ConvertMxnetStepwiseFit(nodes, n, table);
        if (op == "LUT") ConvertMxnetLut(nodes, n, table);
      });
}

}  // namespace
}  // namespace qxdk
