// The channel maximum, polynomial, scaled ReLU and channel sum converters.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_arithmetic_messages.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
namespace text = mxnet_arithmetic_text;

// The position of a name is its node index, so the entry list {0, 1, 2, 3} means x, w, b and s.
// The fixture's second argument lists the nodes that already have a tensor when the converter
// runs.
const std::vector<std::string> kVars = {"x", "w", "b", "s"};

// The same attributes are given once as "False" and "True" and once as "0" and "1"; both spellings
// must lead to the same instruction.
TEST(MxnetMaxTest, AcceptedSpellings) {
  for (const json& attr : {json{{"axis", "3"}, {"exclude", "False"}, {"keepdims", "True"}},
                           json{{"axis", "3"}, {"exclude", "0"}, {"keepdims", "1"}}}) {
    auto f = MakeMxnetFixture({"x"}, {0}, "max", "m", {0}, attr);
    const auto max = std::dynamic_pointer_cast<ChannelMaxInst>(ConvertMxnetMax(f.nodes, f.layer, f.table));
    ASSERT_NE(max, nullptr) << attr.dump();
    EXPECT_EQ(max->return_choice, ChannelMaxInst::VALUE_ONLY) << attr.dump();
  }
}

// Covers what the attributes change (weight type and channel mode) and what they must not change:
// the shift name and the registration of the two parameters.
TEST(MxnetLinearPolynomialTest, ParametersAndModes) {
  struct Case {
    const char* name;
    json attr;
    uint32_t weight_type;
    bool channel;
  };
  // Without attributes the weight is int8 and channel mode is off. Precision "16" makes the weight
  // int16, while "elementwise" and a linear_poly_num of "5" leave the defaults in place.
  const Case kCases[] = {
      {"defaults", json::object(), ELEMENT_TYPE_INT8, false},
      {"16-bit channel mode", {{"precision", "16"}, {"mode", "channel"}}, ELEMENT_TYPE_INT16, true},
      {"elementwise is normal", {{"mode", "elementwise"}, {"linear_poly_num", "5"}}, ELEMENT_TYPE_INT8, false},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture(kVars, {0}, "LinearPolynomial", "lp", {0, 1, 2, 3}, c.attr);
    const auto poly =
        std::dynamic_pointer_cast<LinearPolynomial>(ConvertMxnetLinearPolynomial(f.nodes, f.layer, f.table));
    ASSERT_NE(poly, nullptr) << c.name;
    EXPECT_EQ(poly->inputs[1]->GetElementType(), c.weight_type) << c.name;
    // The shift goes by the name of the variable at entry 3, not by the weight's own name "w".
    EXPECT_EQ(poly->inputs[1]->attributes->shift_history, "s") << c.name;
    // The weight and bias must be the very tensors stored under nodes 1 and 2. That registration
    // is what lets a second user of a node be refused, as the "shared coefficient" and "shared
    // bias" rows below expect.
    EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 1), poly->inputs[1]) << c.name;
    EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 2), poly->inputs[2]) << c.name;
    EXPECT_EQ(poly->is_channel_mode_, c.channel) << c.name;
  }
}

// The counterpart to the polynomial: converting the layer twice must succeed. Each call makes its
// own weight tensor named "w", and node 1 stays without a tensor, so the second call finds nothing
// already in use.
TEST(MxnetColorConverterTest, TwoConvertersShareOneWeightNode) {
  auto f = MakeMxnetFixture(kVars, {0}, "ColorConverter", "cc", {0, 1, 2, 3}, json::object());
  const auto first = ConvertMxnetColorConverter(f.nodes, f.layer, f.table);
  const auto second = ConvertMxnetColorConverter(f.nodes, f.layer, f.table);
  EXPECT_EQ(first->inputs[1]->name, "w");
  EXPECT_NE(first->inputs[1], second->inputs[1]);
  EXPECT_EQ(first->inputs[1]->attributes->shift_history, "s");
  EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 1), nullptr);
}

// The output suffix is "_out" here, not the "_output" that the table converters use. Scale and
// shift are kept on the instruction as the names of their variable nodes.
TEST(MxnetAlphaSreluTest, OutputSuffixAndNames) {
  auto f = MakeMxnetFixture({"x", "scale", "shift"}, {0}, "AlphaSrelu", "r", {0, 1, 2}, json::object());
  const auto relu = std::dynamic_pointer_cast<ScaleRelu>(ConvertMxnetAlphaSrelu(f.nodes, f.layer, f.table));
  EXPECT_EQ(relu->outputs.at(0)->name, "r_out");
  EXPECT_EQ(relu->scale_name_, "scale");
  EXPECT_EQ(relu->scale_shift_name_, "shift");
}

// Expects the process to die with a "not implemented" report, unlike ELU, which the failure table
// below expects as an unsupported model with exit code 1.
TEST(MxnetAlphaSreluTest, PReluIsNotBuilt) {
  auto f = MakeMxnetFixture({"x", "scale", "shift"}, {0}, "AlphaSrelu", "r", {0}, {{"activation_type", "PReLU"}});
  // Read before the input count, so even a node with one entry names the missing piece.
  EXPECT_DEATH(ConvertMxnetAlphaSrelu(f.nodes, f.layer, f.table), "not implemented: .*PReLU");
}

TEST(MxnetQuantiChannelSumTest, ShiftNamesAndShift) {
  // An out_shift of "-1" must leave the shifts empty rather than store -1, while "3" is stored as
  // the single shift 3.
  for (const auto& [shift, want] : {std::pair<const char*, std::vector<int8_t>>{"-1", {}}, {"3", {3}}}) {
    auto f = MakeMxnetFixture({"x", "si", "so"}, {0}, "QuantiChannelSum", "cs", {0, 1, 2},
                              {{"out_shift", shift}, {"out_type", "int32"}});
    const auto sum = ConvertMxnetQuantiChannelSum(f.nodes, f.layer, f.table);
    // Entry 1 names the input's shift and entry 2 the output's.
    EXPECT_EQ(sum->inputs[0]->attributes->shift_history, "si");
    EXPECT_EQ(sum->outputs[0]->attributes->shift_history, "so");
    EXPECT_EQ(sum->outputs[0]->attributes->shifts, want) << shift;
    EXPECT_EQ(sum->outputs[0]->GetElementType(), ELEMENT_TYPE_INT32);
  }
}

// Each row holds a name, a function that builds the fixture, the expected exit code and the
// expected message. Code 1 goes with the unsupported prefix and code 2 with the corrupted one.
TEST(MxnetArithmeticConvertersTest, Failures) {
  // Returns a builder rather than a fixture. The attributes are captured by copy because the outer
  // parameter is gone by the time the builder runs.
  auto max = [](json attr) { return [=] { return MakeMxnetFixture({"x"}, {0}, "max", "m", {0}, attr); }; };
  auto poly = [](const char* op, std::vector<uint32_t> produced, size_t n) {
    return [=] {
      std::vector<uint32_t> entries(n);
      // Wraps around the four variables, so a count of 5 gives the entries 0, 1, 2, 3, 0 and no
      // entry points past the variables. Adding node 1 or 2 to the produced list makes the weight
      // or bias look already used.
      for (uint32_t i = 0; i < n; ++i) entries[i] = i % 4;
      return MakeMxnetFixture(kVars, produced, op, "lp", entries, json::object());
    };
  };
  // All n entries point at node 0, so only their number matters to the count check.
  auto srelu = [](json attr, size_t n, bool int16 = false) {
    return [=] {
      auto f = MakeMxnetFixture(kVars, {}, "AlphaSrelu", "r", std::vector<uint32_t>(n, 0), attr);
      // The produced list above is empty because node 0's tensor is set here by hand, which allows
      // its element type to be chosen per row.
      SetMxnetNodeTensors(f.table, 0, {Tensor::CreateFeature("x", int16 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8)});
      return f;
    };
  };
  // The three "max without" rows each leave out one attribute and keep the other two valid, so the
  // message must name the missing one, with an empty text as the value found.
  testing::ExpectMxnetFailures(
      {
          {"max count",
           [] {
             // Two entries from the same node are enough, since the converter counts entries and
             // not distinct nodes.
             return MakeMxnetFixture({"x"}, {0}, "max", "m", {0, 0}, json::object());
           },
           2, kMxnetCorrupted + "Layer \"m\": " + text::kMaxCount + "2"},
          {"max without axis", max({{"exclude", "False"}, {"keepdims", "True"}}), 1,
           kMxnetUnsupported + text::MaxAttr("m", "axis", "", "3")},
          {"max without exclude", max({{"axis", "3"}, {"keepdims", "True"}}), 1,
           kMxnetUnsupported + text::MaxAttr("m", "exclude", "", "False")},
          {"max without keepdims", max({{"axis", "3"}, {"exclude", "False"}}), 1,
           kMxnetUnsupported + text::MaxAttr("m", "keepdims", "", "True")},
          {"polynomial count", poly("LinearPolynomial", {0}, 3), 2,
           kMxnetCorrupted + "Layer \"lp\": " + text::kPolynomialCount + "3"},
          {"color converter count", poly("ColorConverter", {0}, 5), 2,
           kMxnetCorrupted + "Layer \"lp\": " + text::kPolynomialCount + "5"},
          {"shared coefficient", poly("LinearPolynomial", {0, 1}, 4), 1,
           kMxnetUnsupported + "Layer \"lp\": coefficient \"w \" has been used, but it should only be used by \"lp\""},
          {"shared bias", poly("LinearPolynomial", {0, 2}, 4), 1,
           kMxnetUnsupported + "Layer \"lp\": bias \"b \" has been used, but it should only be used by \"lp\""},
          {"srelu ELU before the count", srelu({{"activation_type", "ELU"}}, 1), 1,
           kMxnetUnsupported + text::SreluActivation("r", "ELU")},
          {"srelu count", srelu(json::object(), 2), 2, kMxnetCorrupted + "Layer \"r\": " + text::kSreluCount + "2"},
          {"srelu int16", srelu(json::object(), 3, true), 2, kMxnetCorrupted + text::SreluInt8("r")},
          {"channel sum count",
           [] { return MakeMxnetFixture({"x"}, {0}, "QuantiChannelSum", "cs", {0}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"cs\": " + text::kChannelSumCount + "1"},
          {"channel sum type",
           [] {
             // Three entries satisfy the count check, so the unknown type is what stops the
             // conversion; the shift row below is built the same way.
             return MakeMxnetFixture({"x"}, {0}, "QuantiChannelSum", "cs", {0, 0, 0}, {{"out_type", "uint8"}});
           },
           1, kMxnetUnsupported + text::ChannelSumType("uint8")},
          {"channel sum shift",
           [] {
             return MakeMxnetFixture({"x"}, {0}, "QuantiChannelSum", "cs", {0, 0, 0}, {{"out_shift", "300"}});
           },
           2, kMxnetCorrupted + "Layer \"cs\": out_shift 300 is outside -128 to 127"},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // One callback serves all rows by picking the converter from the node's own op. A row
        // whose op matched none of these would return without exiting and so fail.
        const std::string op = nodes[node]["op"];
        if (op == "max") ConvertMxnetMax(nodes, node, table);
        if (op == "LinearPolynomial") ConvertMxnetLinearPolynomial(nodes, node, table);
        if (op == "ColorConverter") ConvertMxnetColorConverter(nodes, node, table);
        if (op == "AlphaSrelu") ConvertMxnetAlphaSrelu(nodes, node, table);
        if (op == "QuantiChannelSum") ConvertMxnetQuantiChannelSum(nodes, node, table);
      });
}

}  // namespace
}  // namespace qxdk
