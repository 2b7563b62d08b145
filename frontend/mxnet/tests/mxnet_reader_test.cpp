// The MXNet symbol reader: its checks of the graph, the tensor table and the operator table.
#include "frontend/mxnet/mxnet_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inst/tensor.h"
#include "testsupport/mxnet_symbol_files.h"

namespace qxdk {
namespace {

using nlohmann::json;
using ::testing::ExitedWithCode;
using testing::MxnetLayer;
using testing::MxnetSymbol;
using testing::MxnetVariable;
using testing::WriteMxnetSymbolFile;

TEST(MxnetOperatorTableTest, AcceptedOperatorsAreTheTableRows) {
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
// The .def file expands this once per table row, sorting the operator text by its last column. The
// converter and extra columns are dropped, so no converter has to be declared here.
#define QXDK_MXNET_OPERATOR(text, converter, extra, is_accepted) (is_accepted ? accepted : refused).push_back(text);
#include "frontend/mxnet/mxnet_operators.def"
  const std::set<std::string>& supported = MxnetSupportedOperators();
  // A set hides repeated texts while the vector keeps them, so both sizes are checked: a row
  // listed twice would raise the second count alone. Adding or removing an accepted operator means
  // changing both numbers.
  EXPECT_EQ(supported.size(), 42u);
  EXPECT_EQ(accepted.size(), 42u) << "an operator text is listed twice";
  for (const std::string& op : accepted) EXPECT_EQ(supported.count(op), 1u) << op;
  // LinearPolynomial has a row in the table but is marked as not accepted, so it must stay out of
  // the supported set.
  EXPECT_EQ(refused, std::vector<std::string>{"LinearPolynomial"});
  EXPECT_EQ(supported.count("LinearPolynomial"), 0u);
}

// A model error found before any node is converted: text (a regular expression) and status.
struct FailureCase {
  const char* name;
  std::string symbol;
  // In the cases below, 1 goes with the "unsupported model" reports and 2 with the others,
  // including the unsupported operator warnings.
  int status;
  std::string want;
};

json TwoVariables() { return json::array({MxnetVariable("a"), MxnetVariable("b")}); }

// Builds small graphs and breaks one thing in each, mostly by editing a sound symbol after
// MxnetSymbol has made it. The expected texts sit in the returned list, next to the name of each
// case.
std::vector<FailureCase> GraphFailures() {
  const std::string prefix = "^incompatible MXNet or corrupted json/param: ";
  json duplicate = MxnetSymbol(json::array({MxnetVariable("x"), MxnetVariable("x")}), {});
  json repeated_arg = MxnetSymbol(TwoVariables(), {});
  repeated_arg["arg_nodes"] = {0, 0};
  json null_layer = MxnetSymbol(TwoVariables(), {});
  // Node 1 is missing from arg_nodes and therefore counts as a layer, where the operator "null" is
  // not allowed.
  null_layer["arg_nodes"] = {0};
  json arg_with_op = MxnetSymbol(json::array({MxnetVariable("a"), MxnetLayer("QuantiInput", "q", {0, 0})}), {});
  // The reverse case: listing node 1 as a variable makes its real operator the error.
  arg_with_op["arg_nodes"] = {0, 1};
  json null_value_op = MxnetSymbol(json::array({MxnetVariable("a")}), {});
  // A JSON null is not the text "null" that marks a variable. The report shows the difference by
  // printing it without quotes.
  null_value_op["nodes"][0]["op"] = nullptr;
  json variable_head = MxnetSymbol(TwoVariables(), {{0, 0}});
  json short_head = MxnetSymbol(json::array({MxnetVariable("a"), MxnetLayer("QuantiMean", "m", {0})}), {});
  // Replaces the heads with an entry of two elements, where the reader wants three.
  short_head["heads"] = json::array({json::array({1, 0})});
  // Two unsupported operators, one of them on a node that no head needs.
  json two_unsupported = MxnetSymbol(
      json::array({MxnetVariable("x"), MxnetLayer("Foo", "f", {0}), MxnetLayer("Bar", "b", {0})}), {{1, 0}});
  // The only unsupported operator is on an ignored node: the model still fails, and nothing is
  // converted (the QuantiMean node would be).
  json ignored_unsupported = MxnetSymbol(
      json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {0}), MxnetLayer("Bar", "b", {0})}), {{1, 0}});
  // Being listed in the operator table is not enough; this row is marked as not accepted, so it
  // gets the same warning as an unknown operator.
  json linear = MxnetSymbol(json::array({MxnetVariable("x"), MxnetLayer("LinearPolynomial", "p", {0})}), {{1, 0}});
  json no_nodes = {{"arg_nodes", json::array()}, {"heads", json::array()}};
  json no_name = MxnetSymbol(json::array({{{"op", "null"}}}), {});
  json string_arg = MxnetSymbol(TwoVariables(), {});
  string_arg["arg_nodes"] = {"0", 1};
  json no_inputs = MxnetSymbol(json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {0})}), {{1, 0}});
  // Head 1 needs this node, so its inputs are looked up and the missing member is reported.
  no_inputs["nodes"][1].erase("inputs");
  // The graph has nodes 0 and 1, so 5 cannot be looked up and must be refused before it is used as
  // an index.
  json head_past_nodes = MxnetSymbol(TwoVariables(), {{5, 0}});
  json op_not_text = MxnetSymbol(json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {0})}), {{1, 0}});
  op_not_text["nodes"][1]["op"] = 7;
  // Found by fuzzing: a convolution that reads its own output as one of its parameters stopped at
  // an internal error; so do a layer that reads its own output, and one that reads a later layer.
  const json conv_reads_itself = MxnetSymbol(
      json::array({MxnetVariable("data"), MxnetVariable("data_shift"),
                   MxnetLayer("QuantiInput", "q", {0, 1}, {{"fixed_output_shift", "3"}}), MxnetVariable("w"),
                   MxnetVariable("b"), MxnetVariable("s0"), MxnetVariable("s1"), MxnetVariable("s2"),
                   MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 8, 5, 6, 7},
                              {{"num_filter", "16"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}})}),
      {{8, 0}});
  // An input must have a smaller index than the layer that reads it. Here node 1 reads node 1; in
  // the convolution above, node 8 lists itself as its third input, where node 4 (\"b\") would
  // otherwise stand.
  json reads_itself = MxnetSymbol(json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {1})}), {{1, 0}});
  json reads_later = MxnetSymbol(
      json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {2}), MxnetLayer("QuantiMean", "n", {0})}),
      {{1, 0}});

  // Patterns ending in \n$ also check that nothing follows the report, which matters for the
  // warnings: both unsupported operators must be listed before the exit, and no further error may
  // come after them. Patterns that end at a JSON error id leave the library's wording open. The
  // long number is 21 ones, an E and 20 ones, which is what 1+E1+ matches.
  return {
      {"JSON syntax error", "{\"nodes\": [", 2,
       "^ERROR: Fail to parse json file .*mxnet_symbol_.*\\.json, error = \\[json.exception.parse_error.101\\]"},
      // Found by fuzzing: the JSON library refuses a number too large for a double as out of
      // range, not as a syntax error.
      {"number too large for a double", "{\"nodes\": [1" + std::string(20, '1') + "E" + std::string(20, '1') + "]}", 2,
       "^ERROR: Fail to parse json file .*mxnet_symbol_.*\\.json, error = "
       "\\[json.exception.out_of_range.406\\] number overflow parsing '1+E1+'\n$"},
      {"duplicated node name", duplicate.dump(), 1, "^unsupported model: duplicated node name \"x\", node index 1\n$"},
      {"repeated arg_nodes index", repeated_arg.dump(), 1,
       "^unsupported model: duplicated node index in \"arg_nodes\"\n$"},
      {"layer node with op null", null_layer.dump(), 2, prefix + "layer node 1, op should not be \"null\"\n$"},
      {"variable node with an operator", arg_with_op.dump(), 2,
       prefix + "arg node 1, op should be \"null\", but \"QuantiInput\"\n$"},
      {"variable node with a JSON null op", null_value_op.dump(), 2,
       prefix + "arg node 0, op should be \"null\", but null\n$"},
      {"head on a variable node", variable_head.dump(), 2, "^ERROR: node 0 is output node, but is not a layer node\n$"},
      {"head not a 3-element tuple", short_head.dump(), 2,
       prefix + "\\[\\[1,0\\]\\]should be a list of 3 element tuples\n$"},
      {"two unsupported operators", two_unsupported.dump(), 2,
       "^WARNING: Foo not supported by TNX\nWARNING: Bar not supported by TNX\n$"},
      {"unsupported operator on an ignored node", ignored_unsupported.dump(), 2,
       "^WARNING: Bar not supported by TNX\n$"},
      {"LinearPolynomial is not accepted", linear.dump(), 2, "^WARNING: LinearPolynomial not supported by TNX\n$"},
      {"no nodes member", no_nodes.dump(), 2,
       prefix + "\\[json.exception.out_of_range.403\\] key 'nodes' not found\n$"},
      {"node without name", no_name.dump(), 2,
       prefix + "\\[json.exception.out_of_range.403\\] key 'name' not found\n$"},
      {"arg_nodes element not an integer", string_arg.dump(), 2, prefix + "\\[json.exception.type_error.302\\]"},
      {"needed node without inputs", no_inputs.dump(), 2,
       prefix + "\\[json.exception.out_of_range.403\\] key 'inputs' not found\n$"},
      {"head past the node list", head_past_nodes.dump(), 2, prefix + "node index 5 is past the 2 nodes\n$"},
      {"operator that is not a text", op_not_text.dump(), 2, prefix + "\\[json.exception.type_error.302\\]"},
      {"convolution reading itself", conv_reads_itself.dump(), 2,
       prefix + "layer node 8 reads node 8, which does not come before it\n$"},
      {"layer reading itself", reads_itself.dump(), 2,
       prefix + "layer node 1 reads node 1, which does not come before it\n$"},
      {"layer reading a later layer", reads_later.dump(), 2,
       prefix + "layer node 1 reads node 2, which does not come before it\n$"},
  };
}

TEST(MxnetReaderTest, GraphFailures) {
  for (const FailureCase& c : GraphFailures()) {
    const std::string path = WriteMxnetSymbolFile(c.symbol);
    // The reader ends the process on each of these models, so it runs in a child process and the
    // loop carries on with the next case.
    EXPECT_EXIT(ReadMxnetSymbolJson(path), ExitedWithCode(c.status), c.want) << c.name;
  }
  EXPECT_EXIT(ReadMxnetSymbolJson("/nonexistent_dir/model-symbol.json"), ExitedWithCode(2),
              "^ERROR: Fail to open /nonexistent_dir/model-symbol.json No such file or directory\n$");
}

TEST(MxnetReaderTest, GraphWithoutLayers) {
  // An arg_nodes index past the node list matches no node; extra members are ignored.
  json symbol = MxnetSymbol(TwoVariables(), {});
  // Nodes 0 and 1 are both variables and there are no heads, so nothing is left to convert. The
  // result is then an empty list and not an error.
  symbol["arg_nodes"] = {0, 1, 7};
  symbol["attrs"] = {{"mxnet_version", json::array({"int", 10500})}};
  symbol["nodes"][0]["backward_source_id"] = -1;
  EXPECT_TRUE(ReadMxnetSymbolJson(WriteMxnetSymbolFile(symbol)).empty());
}

TEST(MxnetTensorTableTest, Lookups) {
  // The table has a fixed number of slots, one per node, so the valid indices are 0 to 2. Nodes 0
  // and 2 stay without tensors.
  MxnetTensorTable table(3);
  const std::shared_ptr<Tensor> a = Tensor::CreateDefaultFeature("a");
  const std::shared_ptr<Tensor> b = Tensor::CreateDefaultFeature("b");
  SetMxnetNodeTensors(table, 1, {a, b});
  // An entry holds the node index, the output index and the auxiliary flag, so {1, 1, false} asks
  // for the second output of node 1.
  EXPECT_EQ(GetMxnetInputTensor(table, {1, 0, false}), a);
  EXPECT_EQ(GetMxnetInputTensor(table, {1, 1, false}), b);
  // Null means that the node has no tensors, and the output index is then not checked. Once a node
  // has tensors, an index past them is an error, as output 2 of node 1 shows below.
  EXPECT_EQ(GetMxnetInputTensor(table, {0, 3, false}), nullptr) << "a node without tensors has none at any index";
  EXPECT_EQ(GetMxnetNodeFirstTensor(table, 1), a);
  EXPECT_EQ(GetMxnetNodeFirstTensor(table, 2), nullptr);

  const std::string prefix = "^incompatible MXNet or corrupted json/param: ";
  // Node 1 does have a tensor at output 0, so it is the auxiliary flag alone that causes the
  // refusal.
  EXPECT_EXIT(GetMxnetInputTensor(table, {1, 0, true}), ExitedWithCode(2),
              prefix + "The node \"1\" is a auxiliary data, which should not have tensor\n$");
  EXPECT_EXIT(GetMxnetInputTensor(table, {1, 2, false}), ExitedWithCode(2),
              prefix + "output 2 of node 1 is past its 2 outputs\n$");
  EXPECT_EXIT(GetMxnetInputTensor(table, {3, 0, false}), ExitedWithCode(2),
              prefix + "node index 3 is past the 3 nodes\n$");
  EXPECT_EXIT(GetMxnetNodeFirstTensor(table, 9), ExitedWithCode(2), prefix + "node index 9 is past the 3 nodes\n$");
  // The setter checks the index as well, so a bad node number cannot write past the table.
  EXPECT_EXIT(SetMxnetNodeTensors(table, 3, {a}), ExitedWithCode(2), prefix + "node index 3 is past the 3 nodes\n$");
  // A second set on the same node is a mistake of the calling code and not of the model, hence the
  // internal error. The attempt happens in a child process, so node 1 still holds a and b for the
  // checks below.
  EXPECT_DEATH(SetMxnetNodeTensors(table, 1, {a}),
               "internal error: Node was used more than once! Before calling, QXDK developer should check this");

  // The node list supplies the name for the report: input 1 refers to node 0, which is called "x".
  const json nodes = json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "m", {0}), MxnetVariable("y")});
  const std::vector<MxnetInputEntry> inputs = {{1, 0, false}, {0, 0, false}};
  // The last argument is a position in inputs, not a node index: position 0 leads to node 1 and
  // its first tensor. Unlike the plain lookup, this one does not return null; position 1 leads to
  // node 0, which has no tensor, and that ends the process.
  EXPECT_EQ(GetMxnetRequiredInputTensor(table, nodes, "conv", inputs, 0), a);
  EXPECT_EXIT(GetMxnetRequiredInputTensor(table, nodes, "conv", inputs, 1), ExitedWithCode(2),
              prefix + "Layer \"conv\": input 1 \\(\"x\"\\) has no tensor\n$");
}

}  // namespace
}  // namespace qxdk
