// The reader's own converters (QuantiInput, AlphaPlusConvolution, SoftmaxOutput, QuantiMean) and
// whole symbol files read through them.
#include "frontend/mxnet/mxnet_converters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frontend/mxnet/mxnet_reader.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/structure_insts.h"
#include "testsupport/mxnet_symbol_files.h"

namespace qxdk {
namespace {

using nlohmann::json;
using ::testing::ExitedWithCode;
using testing::MxnetLayer;
using testing::MxnetSymbol;
using testing::MxnetVariable;
using testing::WriteMxnetSymbolFile;

// Calls the converters on small hand-built node arrays, then reads whole symbol files through the
// same code. For a direct call a helper fixes the node positions, the test fills the table slots
// that earlier layers would have filled, and the checks cover both the returned instruction and
// what the converter left in the table. The reader tests add what only a complete file shows:
// dropped nodes, model outputs, descriptions, and thrown errors turned into an exit status.
// EXPECT_EXIT rows run in a child process and leave the table as it was, while EXPECT_THROW rows
// run in this one. This prefix is a regular expression, so parentheses and brackets appended to it
// need escaping.
const std::string kCorrupted = "^incompatible MXNet or corrupted json/param: ";

// Node 0 the float input, 1 its shift; node 2 the QuantiInput under test.
json QuantiInputNodes(const std::string& op, const json& attr) {
  return json::array({MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer(op, "q", {0, 1}, attr)});
}

// The 2 is the place QuantiInputNodes gives the layer, so a table passed in needs three slots.
std::shared_ptr<Inst> ConvertQuantiInput(const json& nodes, MxnetTensorTable& table, std::string& description) {
  return ConvertMxnetQuantiInput(nodes, 2, table, description);
}

// The operator name decides use_scale and out_type decides the element type, each without regard
// to the other.
TEST(MxnetQuantiInputTest, InputAndOutputTensors) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    uint32_t element_type;
    bool use_scale;
    // Empty when no shift is fixed; otherwise it holds the one fixed value.
    std::vector<int8_t> shifts;
  };
  // The rows take fixed_output_shift through its edges: " 3" is read despite the leading blank, -1
  // leaves the list empty just as an absent attribute does, and 127 is the largest value an int8_t
  // holds.
  const Case kCases[] = {
      {"defaults", "QuantiInput", json::object(), ELEMENT_TYPE_INT8, false, {}},
      {"scale-quantised int32", "SQuantiInput", {{"out_type", "int32"}}, ELEMENT_TYPE_INT32, true, {}},
      {"int16 with a fixed shift",
       "QuantiInput",
       {{"out_type", "int16"}, {"fixed_output_shift", " 3"}},
       ELEMENT_TYPE_INT16,
       false,
       {3}},
      {"negative shift is not fixed", "SQuantiInput", {{"fixed_output_shift", "-1"}}, ELEMENT_TYPE_INT8, true, {}},
      {"shift 127", "QuantiInput", {{"fixed_output_shift", "127"}}, ELEMENT_TYPE_INT8, false, {127}},
  };
  for (const Case& c : kCases) {
    // Each row needs its own table. The converter registers a tensor for variable 0, and a second
    // conversion over the same table would be refused because "data" is already used.
    MxnetTensorTable table(3);
    std::string description;
    const std::shared_ptr<Inst> inst = ConvertQuantiInput(QuantiInputNodes(c.op, c.attr), table, description);
    ASSERT_EQ(inst->GetType(), QUANTI_INPUT) << c.name;
    EXPECT_EQ(inst->name, "q") << c.name;
    ASSERT_EQ(inst->inputs.size(), 1u) << c.name;
    const Tensor& input = *inst->inputs[0];
    EXPECT_EQ(input.name, "data") << c.name;
    EXPECT_EQ(input.GetElementType(), ELEMENT_TYPE_FLOAT32) << c.name;
    EXPECT_TRUE(input.IsFeature()) << c.name;
    // Nothing was in slot 0 before the call, so the converter itself made the float input and
    // stored it.
    EXPECT_EQ(GetMxnetNodeFirstTensor(table, 0), inst->inputs[0]) << c.name << ": registered for the variable";
    const Tensor& output = *inst->outputs.at(0);
    EXPECT_EQ(output.name, "q_output") << c.name;
    EXPECT_EQ(output.GetElementType(), c.element_type) << c.name;
    EXPECT_EQ(output.attributes->use_scale, c.use_scale) << c.name;
    // The name of entry 1 is kept even when the attribute fixes the shift.
    EXPECT_EQ(output.attributes->shift_history, "data_shift") << c.name;
    EXPECT_EQ(output.attributes->shifts, c.shifts) << c.name;
    EXPECT_TRUE(description.empty()) << c.name;
  }
}

TEST(MxnetQuantiInputTest, Failures) {
  MxnetTensorTable table(3);
  std::string description;
  EXPECT_EXIT(ConvertQuantiInput(QuantiInputNodes("QuantiInput", {{"out_type", "int64"}}), table, description),
              ExitedWithCode(1), "^unsupported model: Layer \"q\": QuantiInput with output type \"int64\"\n$");
  json one_input = QuantiInputNodes("QuantiInput", json::object());
  // Removes the shift entry and leaves the feature, so only the count is wrong.
  one_input[2]["inputs"].erase(1);
  EXPECT_EXIT(ConvertQuantiInput(one_input, table, description), ExitedWithCode(2),
              kCorrupted +
                  "Layer \"q\": QuantiInput node should have 2 inputs, float feature and shift, but input size is not "
                  "2\n$");
  // Values that do not fit are malformed-model errors, thrown to the reader's boundary.
  EXPECT_THROW(ConvertQuantiInput(QuantiInputNodes("QuantiInput", {{"fixed_output_shift", "200"}}), table, description),
               MxnetValueError);
  // The throwing call above ran in this process and may have left a tensor in its table. A fresh
  // one makes sure that the text "x" is the only thing left to object to.
  MxnetTensorTable fresh(3);
  EXPECT_THROW(ConvertQuantiInput(QuantiInputNodes("QuantiInput", {{"fixed_output_shift", "x"}}), fresh, description),
               MxnetValueError);
}

// The text sits on the input variable, not on the quantiser, and comes back through the reference
// parameter. Putting it on the output tensor is left to the caller.
TEST(MxnetQuantiInputTest, Description) {
  json nodes = QuantiInputNodes("QuantiInput", json::object());
  nodes[0]["attr"] = {{"__desc__", "front camera"}};
  MxnetTensorTable table(3);
  std::string description;
  ConvertQuantiInput(nodes, table, description);
  EXPECT_EQ(description, "front camera");
}

// Nodes of a convolution: 0 feature source, 1 weight, 2 bias, 3 sum-in source, 4-6 shift arrays.
json ConvNodes(const json& attr, const std::vector<uint32_t>& inputs) {
  json nodes = json::array({MxnetVariable("x"), MxnetVariable("w"), MxnetVariable("b"), MxnetVariable("y"),
                            MxnetVariable("s0"), MxnetVariable("s1"), MxnetVariable("s2")});
  // The layer lands at index 7 after the seven variables, which is the index the tests pass to the
  // converter. `inputs` chooses among the variables, so a row leaves out the bias or the sum-in by
  // skipping 2 or 3.
  nodes.push_back(MxnetLayer("AlphaPlusConvolution", "conv", inputs, attr));
  return nodes;
}

// A table in which the feature and sum-in sources have tensors.
MxnetTensorTable ConvTable() {
  // Seven variables and the layer make eight slots. Those of the weight and the bias stay empty on
  // purpose, because a filled one counts as used by another layer.
  MxnetTensorTable table(8);
  SetMxnetNodeTensors(table, 0, {Tensor::CreateDefaultFeature("x_out")});
  SetMxnetNodeTensors(table, 3, {Tensor::CreateDefaultFeature("y_out")});
  return table;
}

// The shift entries follow the tensors in the order output, weight, bias. The number of entries
// alone tells whether there is a sum-in: 6 or 7 with bias, 4 or 5 without. In {0, 1, 3, 4, 5} with
// no_bias, the third entry is therefore the sum-in y, s0 is the output shift and s1 the weight
// shift.
TEST(MxnetAlphaPlusConvolutionTest, InputsAndShiftNames) {
  const json base = {{"num_filter", "16"}, {"kernel", "(3, 3)"}};
  struct Case {
    const char* name;
    json extra;
    std::vector<uint32_t> inputs;
    bool sumin;
    const char* bias;
    const char* output_shift;
    const char* weight_shift;
    const char* bias_shift;
  };
  const Case kCases[] = {
      {"bias", json::object(), {0, 1, 2, 4, 5, 6}, false, "b", "s0", "s1", "s2"},
      {"bias and sum-in", json::object(), {0, 1, 2, 3, 4, 5, 6}, true, "b", "s0", "s1", "s2"},
      {"no bias", {{"no_bias", "True"}}, {0, 1, 4, 5}, false, "zero_bias", "s0", "s1", "zero_bias_shift_history"},
      {"no bias, sum-in",
       {{"no_bias", "True"}},
       {0, 1, 3, 4, 5},
       true,
       "zero_bias",
       "s0",
       "s1",
       "zero_bias_shift_history"},
  };
  for (const Case& c : kCases) {
    // `update` adds the row's attributes to a copy, so no_bias from one row does not reach the
    // next.
    json attr = base;
    attr.update(c.extra);
    MxnetTensorTable table = ConvTable();
    const std::shared_ptr<Inst> inst = ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, c.inputs), 7, table);
    ASSERT_EQ(inst->GetType(), CONV) << c.name;
    // The fatal check guards the indexing below. Without bias the third input is still present, as
    // "zero_bias".
    ASSERT_EQ(inst->inputs.size(), c.sumin ? 4u : 3u) << c.name;
    EXPECT_EQ(inst->inputs[0], GetMxnetNodeFirstTensor(table, 0)) << c.name;
    const Tensor& weight = *inst->inputs[1];
    const Tensor& bias = *inst->inputs[2];
    EXPECT_EQ(weight.name, "w") << c.name;
    EXPECT_TRUE(weight.IsWeight()) << c.name;
    EXPECT_EQ(weight.GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(GetMxnetNodeFirstTensor(table, 1), inst->inputs[1]) << c.name;
    EXPECT_EQ(bias.name, c.bias) << c.name;
    EXPECT_TRUE(bias.IsBias()) << c.name;
    EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    // The substitute bias belongs to no node, so it must not be registered in the slot of variable
    // b.
    EXPECT_EQ(GetMxnetNodeFirstTensor(table, 2) != nullptr, std::string(c.bias) == "b") << c.name;
    if (c.sumin) {
      EXPECT_EQ(inst->inputs[3], GetMxnetNodeFirstTensor(table, 3)) << c.name;
    }
    const Tensor& output = *inst->outputs.at(0);
    EXPECT_EQ(output.name, "conv_output") << c.name;
    EXPECT_EQ(output.attributes->shift_history, c.output_shift) << c.name;
    EXPECT_EQ(weight.attributes->shift_history, c.weight_shift) << c.name;
    EXPECT_EQ(bias.attributes->shift_history, c.bias_shift) << c.name;
    // The weight's N holds the negated filter count until the shapes are known.
    EXPECT_EQ(weight.GetRealDim(), T4<uint32_t>(static_cast<uint32_t>(-16), 0, 0, 0)) << c.name;
  }
}

// Mixes the spellings a file may use: a pair in brackets or parentheses, with or without a blank,
// and a flag written as "t", "1" or "True". The kernel, padding and dilation pairs are uneven, so
// that an exchange of height and width would show.
TEST(MxnetAlphaPlusConvolutionTest, Attributes) {
  const json attr = {{"num_filter", "8"},
                     {"kernel", "[1,3]"},
                     {"pad", "(0, 1)"},
                     {"stride", "(2, 2)"},
                     {"num_group", "2"},
                     {"use_activation", "t"},
                     {"dilate", "(2, 3)"},
                     {"vector_quanti", "1"},
                     {"align_output_shift", "True"},
                     {"out_type", "uint8"},
                     {"disable_output_quantization", "1"}};
  MxnetTensorTable table = ConvTable();
  const auto conv = std::dynamic_pointer_cast<ConvInst>(
      ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 5, 6}), 7, table));
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 3}));
  EXPECT_EQ(conv->padding, (HwPair<int32_t>{0, 1}));
  EXPECT_EQ(conv->stride, (HwPair<uint32_t>{2, 2}));
  EXPECT_EQ(conv->group_number, 2u);
  EXPECT_TRUE(conv->has_relu);
  EXPECT_EQ(conv->dilation, (HwPair<uint32_t>{2, 3}));
  EXPECT_TRUE(conv->inputs[1]->attributes->per_channel_quanti);
  EXPECT_TRUE(conv->inputs[2]->attributes->per_channel_quanti);
  EXPECT_TRUE(conv->outputs[0]->attributes->align_output_shift);
  // With a quantised output, uint8 ends the process, as the failure test shows. Here it must be
  // neither used nor checked.
  EXPECT_EQ(conv->outputs[0]->GetElementType(), ELEMENT_TYPE_FLOAT32) << "float output whatever out_type says";

  struct TypeCase {
    const char* out_type;
    uint32_t want;
  };
  for (const TypeCase& c : {TypeCase{"int8", ELEMENT_TYPE_INT8}, TypeCase{"int16", ELEMENT_TYPE_INT16},
                            TypeCase{"int4", ELEMENT_TYPE_INT4}, TypeCase{"uint4", ELEMENT_TYPE_UINT4}}) {
    // A new table for each type, since every conversion registers the weight and the bias and the
    // next would find them used.
    MxnetTensorTable t = ConvTable();
    const json a = {{"num_filter", "8"}, {"kernel", "(1, 1)"}, {"out_type", c.out_type}};
    EXPECT_EQ(ConvertMxnetAlphaPlusConvolution(ConvNodes(a, {0, 1, 2, 4, 5, 6}), 7, t)->outputs[0]->GetElementType(),
              c.want)
        << c.out_type;
  }
}

TEST(MxnetAlphaPlusConvolutionTest, Failures) {
  const json attr = {{"num_filter", "8"}, {"kernel", "(1, 1)"}};
  const json bias_inputs = {0, 1, 2, 4, 5, 6};
  // The death rows below can share this table because each conversion happens in a child process.
  MxnetTensorTable table = ConvTable();
  // Five entries would suit a layer without bias that has a sum-in. With bias, only 6 or 7 are
  // accepted.
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 5}), 7, table), ExitedWithCode(2),
              kCorrupted +
                  "Layer \"conv\": Should have 6 \\(feature, weight, bias, weight_shift, bias_shift, "
                  "output_shift\\) or 7 \\(feature, weight, bias, sumin, weight_shift, bias_shift, "
                  "output_shift\\) inputs.\n$");
  json no_bias = attr;
  no_bias["no_bias"] = "1";
  // The same six entries that are right with a bias are wrong once no_bias is set.
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(no_bias, {0, 1, 2, 4, 5, 6}), 7, table), ExitedWithCode(2),
              kCorrupted +
                  "Layer \"conv\": Should have 4 \\(feature, weight, weight_shift, output_shift\\) or 5 "
                  "\\(feature, weight, sumin, weight_shift, output_shift\\) inputs.\n$");
  json bad_type = attr;
  bad_type["out_type"] = "uint8";
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(bad_type, {0, 1, 2, 4, 5, 6}), 7, table), ExitedWithCode(2),
              kCorrupted + "Layer \"conv\": invalid out_type uint8\n$");
  // A feature that no node produced: the required-input lookup, never a null input.
  MxnetTensorTable empty(8);
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 5, 6}), 7, empty), ExitedWithCode(2),
              kCorrupted + "Layer \"conv\": input 0 \\(\"x\"\\) has no tensor\n$");
  // Seven entries make entry 3 the sum-in, and here it reads node 4, a shift variable that has no
  // tensor. The number in the message is the entry's position, not the node's index.
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 4, 5, 6}), 7, table), ExitedWithCode(2),
              kCorrupted + "Layer \"conv\": input 3 \\(\"s0\"\\) has no tensor\n$")
      << "a sum-in that is a bare variable";

  MxnetTensorTable used = ConvTable();
  // Plays the part of an earlier layer that has already taken the variable as its weight.
  SetMxnetNodeTensors(used, 1, {Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w")});
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 5, 6}), 7, used), ExitedWithCode(1),
              "^unsupported model: Layer \"conv\": weight \"w \" have been used, but it should only be used by "
              "\"conv\"\n$");
  MxnetTensorTable bias_used = ConvTable();
  SetMxnetNodeTensors(bias_used, 2, {Tensor::CreateBias<ELEMENT_TYPE_INT32>("b")});
  EXPECT_EXIT(ConvertMxnetAlphaPlusConvolution(ConvNodes(attr, {0, 1, 2, 4, 5, 6}), 7, bias_used), ExitedWithCode(1),
              "^unsupported model: Layer \"conv\": bias \"b \" have been used, but it should only be used by "
              "\"conv\"\n$");

  // Not a number, a negative number, and 2^32, which is one more than a uint32_t can hold.
  for (const char* num_filter : {"abc", "-1", "4294967296"}) {
    MxnetTensorTable t = ConvTable();
    EXPECT_THROW(ConvertMxnetAlphaPlusConvolution(
                     ConvNodes({{"num_filter", num_filter}, {"kernel", "(1, 1)"}}, {0, 1, 2, 4, 5, 6}), 7, t),
                 MxnetValueError)
        << num_filter;
  }
  MxnetTensorTable t = ConvTable();
  // A missing key surfaces as the JSON library's own exception and not as MxnetValueError. Code
  // that calls a converter directly has to expect both kinds.
  EXPECT_THROW(ConvertMxnetAlphaPlusConvolution(ConvNodes({{"kernel", "(1, 1)"}}, {0, 1, 2, 4, 5, 6}), 7, t),
               json::out_of_range);
}

// The layer is node 2. Its label entry must be there for the count, but the tests give it no
// tensor and the conversion still succeeds.
json SoftmaxNodes(const json& attr) {
  return json::array(
      {MxnetVariable("x"), MxnetVariable("label"), MxnetLayer("SoftmaxOutput", "softmax", {0, 1}, attr)});
}

// Attribute values are text, so the exponent table is passed as a dumped JSON array that the
// converter has to parse again. The shift keeps its low 8 bits as a signed value: 0x1ff is cut to
// 0xff, which reads as -1.
TEST(MxnetSoftmaxOutputTest, Fields) {
  json table_256 = json::array();
  for (int i = 0; i < 256; ++i) table_256.push_back(i);
  struct Case {
    const char* name;
    json attr;
    bool preserve_shape;
    uint8_t max_value_only;
    int8_t exp_shift;
    size_t table_size;
  };
  const Case kCases[] = {
      {"defaults", json::object(), false, 0, 0, 0},
      {"flags and a full table",
       {{"preserve_shape", "True"}, {"max_value_only", "1"}, {"exp_shift", "5"}, {"exp_table", table_256.dump()}},
       true,
       1,
       5,
       256},
      {"low 8 bits of the shift", {{"exp_shift", "0x1ff"}}, false, 0, -1, 0},
  };
  for (const Case& c : kCases) {
    MxnetTensorTable table(3);
    SetMxnetNodeTensors(table, 0, {Tensor::CreateDefaultFeature("x_out")});
    const auto softmax =
        std::dynamic_pointer_cast<SoftmaxOutputInst>(ConvertMxnetSoftmaxOutput(SoftmaxNodes(c.attr), 2, table));
    ASSERT_NE(softmax, nullptr) << c.name;
    EXPECT_EQ(softmax->inputs, std::vector{GetMxnetNodeFirstTensor(table, 0)}) << c.name;
    EXPECT_EQ(softmax->outputs.at(0)->name, "softmax_output") << c.name;
    EXPECT_EQ(softmax->outputs.at(0)->GetElementType(), ELEMENT_TYPE_FLOAT32) << c.name;
    EXPECT_EQ(softmax->preserve_shape_, c.preserve_shape) << c.name;
    EXPECT_EQ(softmax->max_value_only_, c.max_value_only) << c.name;
    EXPECT_EQ(softmax->exp_shift_, c.exp_shift) << c.name;
    EXPECT_EQ(softmax->exp_table_.size(), c.table_size) << c.name;
    // The converter leaves the lookup table and its parameter unset, even when the file supplies
    // an exponent table.
    EXPECT_EQ(softmax->softmax_lut_, nullptr) << c.name;
    EXPECT_EQ(softmax->softmax_param_a_, 0u) << c.name;
  }
}

TEST(MxnetSoftmaxOutputTest, Failures) {
  MxnetTensorTable table(3);
  SetMxnetNodeTensors(table, 0, {Tensor::CreateDefaultFeature("x_out")});
  // One value short of the full table; an absent table, by contrast, is accepted with size 0.
  json table_255 = json::array();
  for (int i = 0; i < 255; ++i) table_255.push_back(i);
  EXPECT_EXIT(ConvertMxnetSoftmaxOutput(SoftmaxNodes({{"exp_table", table_255.dump()}}), 2, table), ExitedWithCode(2),
              kCorrupted + "Layer \"softmax\": exp table size should be 0 or 256, but there is 255\n$");
  json one_input = SoftmaxNodes(json::object());
  one_input[2]["inputs"].erase(1);
  EXPECT_EXIT(ConvertMxnetSoftmaxOutput(one_input, 2, table), ExitedWithCode(2),
              kCorrupted +
                  "Layer \"softmax\": The size of input should be 2, which are feature and label\\(useless\\), but "
                  "there is 1\n$");
  // Both slots are empty here, yet the message names only the feature, entry 0.
  MxnetTensorTable bare(3);
  EXPECT_EXIT(ConvertMxnetSoftmaxOutput(SoftmaxNodes(json::object()), 2, bare), ExitedWithCode(2),
              kCorrupted + "Layer \"softmax\": input 0 \\(\"x\"\\) has no tensor\n$");
}

TEST(MxnetQuantiMeanTest, ChannelMean) {
  const json nodes = json::array({MxnetVariable("x"), MxnetLayer("QuantiMean", "mean", {0})});
  MxnetTensorTable table(2);
  SetMxnetNodeTensors(table, 0, {Tensor::CreateDefaultFeature("x_out")});
  const auto mean = std::dynamic_pointer_cast<MeanInst>(ConvertMxnetQuantiMean(nodes, 1, table));
  ASSERT_NE(mean, nullptr);
  // Axes count from 0 in the order n, h, w, c, so 3 is the channel axis.
  EXPECT_EQ(mean->axis_, 3);
  EXPECT_EQ(mean->inputs, std::vector{GetMxnetNodeFirstTensor(table, 0)});
  EXPECT_EQ(mean->outputs.at(0)->name, "mean_output");
  EXPECT_EQ(mean->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT8);

  json two = nodes;
  // An input entry is a triple of node, output and auxiliary flag. This one reads the feature a
  // second time.
  two[1]["inputs"].push_back({0, 0, 0});
  EXPECT_EXIT(ConvertMxnetQuantiMean(two, 1, table), ExitedWithCode(2),
              kCorrupted + "Layer \"mean\": The size of input should be 1, but there is 2\n$");
}

// The whole reader over a small network: an input quantiser, a convolution with bias and a
// float softmax, one node that no head needs, extra members everywhere.
json SmallNetwork() {
  // Inputs and heads refer to nodes by position, so inserting or removing one in the middle would
  // shift the rest. The node that no head needs comes last, which lets a test replace or erase it
  // without renumbering.
  json nodes = json::array({
      MxnetVariable("data", {{"__desc__", "front camera"}}),  // 0
      MxnetVariable("data_shift"),                            // 1
      MxnetLayer("QuantiInput", "q", {0, 1}, {{"fixed_output_shift", "3"}}),
      MxnetVariable("w"),   // 3
      MxnetVariable("b"),   // 4
      MxnetVariable("s0"),  // 5
      MxnetVariable("s1"),  // 6
      MxnetVariable("s2"),  // 7
      MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 4, 5, 6, 7},
                 {{"num_filter", "16"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"__desc__", "features"}}),
      MxnetVariable("label"),                                                                 // 9
      MxnetLayer("SoftmaxOutput", "softmax", {8, 9}), MxnetLayer("QuantiMean", "mean", {2}),  // 11: ignored
  });
  // Members the reader has no use for, here and in `attrs` below, must not disturb it.
  nodes[8]["backward_source_id"] = -1;
  // The convolution is a head and also feeds the softmax, so its output must be marked as a model
  // output although another layer consumes it.
  json symbol = MxnetSymbol(nodes, {{10, 0}, {8, 0}});
  symbol["attrs"] = {{"mxnet_version", json::array({"int", 10500})}};
  return symbol;
}

// The warning about an ignored node appears once per process. This test therefore has to be the
// first to read the network in this process; HeadEntries below reads it too.
TEST(MxnetReaderConversionTest, SmallNetwork) {
  const std::string path = WriteMxnetSymbolFile(SmallNetwork());
  ::testing::internal::CaptureStderr();
  const std::vector<std::shared_ptr<Inst>> insts = ReadMxnetSymbolJson(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: node[11] is ignored (does not affect any model output), op=QuantiMean, name=mean\n");

  // Twelve nodes give three instructions: variables make none, and the mean is dropped because no
  // head depends on it.
  ASSERT_EQ(insts.size(), 3u);
  EXPECT_EQ(insts[0]->GetType(), QUANTI_INPUT);
  EXPECT_EQ(insts[1]->GetType(), CONV);
  EXPECT_EQ(insts[2]->GetType(), SOFTMAX_OUTPUT);
  EXPECT_LT(insts[0]->id, insts[1]->id);

  const Tensor& data = *insts[0]->inputs.at(0);
  const std::shared_ptr<Tensor>& q_output = insts[0]->outputs.at(0);
  EXPECT_EQ(data.name, "data");
  EXPECT_EQ(q_output->name, "q_output");
  EXPECT_EQ(q_output->attributes->shift_history, "data_shift");
  EXPECT_EQ(q_output->attributes->shifts, std::vector<int8_t>{3});
  // The model input's description reaches the quantiser's output; the node's own text its own.
  EXPECT_EQ(q_output->attributes->annotation, "front camera");
  EXPECT_EQ(q_output->GetFeatureType(), kFeatureNormal);

  const Inst& conv = *insts[1];
  // Compares pointers: the layers must share one tensor, not hold two with the same name.
  EXPECT_EQ(conv.inputs.at(0), q_output);
  EXPECT_EQ(conv.inputs.at(1)->name, "w");
  EXPECT_EQ(conv.inputs.at(2)->name, "b");
  const Tensor& conv_output = *conv.outputs.at(0);
  EXPECT_EQ(conv_output.name, "conv_output");
  EXPECT_EQ(conv_output.attributes->shift_history, "s0");
  EXPECT_EQ(conv.inputs.at(1)->attributes->shift_history, "s1");
  EXPECT_EQ(conv.inputs.at(2)->attributes->shift_history, "s2");
  EXPECT_EQ(conv_output.attributes->annotation, "features");
  EXPECT_TRUE(conv_output.IsModelOutput()) << "head [8, 0, 0]";

  const Inst& softmax = *insts[2];
  EXPECT_EQ(softmax.inputs.at(0), conv.outputs.at(0));
  EXPECT_EQ(softmax.outputs.at(0)->name, "softmax_output");
  EXPECT_TRUE(softmax.outputs.at(0)->IsModelOutput());
  // The softmax node has no text of its own and must not inherit "features" from the layer before
  // it.
  EXPECT_TRUE(softmax.outputs.at(0)->attributes->annotation.empty());

  // The once-only warning is not repeated for a second read in the same process.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReadMxnetSymbolJson(path).size(), 3u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The third member of a head is the auxiliary flag, where 0.0 has to pass as zero and 1 is
// refused. Dropping the convolution's own head still leaves three instructions, because the
// softmax needs it. Output 1 fails because outputs count from 0 and the softmax has one.
TEST(MxnetReaderConversionTest, HeadEntries) {
  json symbol = SmallNetwork();
  symbol["heads"] = {{10, 0, 0.0}};
  EXPECT_EQ(ReadMxnetSymbolJson(WriteMxnetSymbolFile(symbol)).size(), 3u) << "0.0 is not an aux flag";
  symbol["heads"] = {{10, 0, 1}};
  EXPECT_EXIT(ReadMxnetSymbolJson(WriteMxnetSymbolFile(symbol)), ExitedWithCode(2),
              kCorrupted + "The node \"10\" is a auxiliary data, which should not have tensor\n$");
  symbol["heads"] = {{10, 1, 0}};
  EXPECT_EXIT(ReadMxnetSymbolJson(WriteMxnetSymbolFile(symbol)), ExitedWithCode(2),
              kCorrupted + "output 1 of node 10 is past its 1 outputs\n$");
}

// Each row spoils one thing in a good network and reads it from a file. Exceptions that the
// converter tests above see thrown must arrive here as a printed line and status 2, while a
// well-formed model that is not supported ends with status 1.
TEST(MxnetReaderConversionTest, ModelErrorsInConverters) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    int status;
    std::string want;
  };
  const Case kCases[] = {
      {"second consumer of a variable",
       [](json& s) {
         // Takes the place of the ignored mean node and reads "data" a second time. The head added
         // below is essential: without it nothing would depend on node 11, and it would be dropped
         // before any converter saw it.
         s["nodes"][11] = MxnetLayer("QuantiInput", "q2", {0, 1});
         s["heads"].push_back({11, 0, 0});
       },
       1, "^unsupported model: Layer \"q2\": Feature \"data\" have been used, but it should only be used by \"q2\"\n$"},
      {"num_filter not a number", [](json& s) { s["nodes"][8]["attr"]["num_filter"] = "abc"; }, 2,
       kCorrupted + "invalid integer \"abc\"\n$"},
      {"fixed_output_shift past 8 bits", [](json& s) { s["nodes"][2]["attr"]["fixed_output_shift"] = "200"; }, 2,
       kCorrupted + "Layer \"q\": fixed_output_shift 200 is outside -128 to 127\n$"},
      {"kernel missing", [](json& s) { s["nodes"][8]["attr"].erase("kernel"); }, 2,
       kCorrupted + "\\[json.exception.out_of_range.403\\] key 'kernel' not found\n$"},
      {"attr missing", [](json& s) { s["nodes"][8].erase("attr"); }, 2,
       kCorrupted + "\\[json.exception.out_of_range.403\\] key 'attr' not found\n$"},
      {"softmax fed by a bare variable",
       [](json& s) {
         // Node 9 is the label, a variable that no layer gives a tensor.
         s["nodes"][10]["inputs"][0] = {9, 0, 0};
       },
       2, kCorrupted + "Layer \"softmax\": input 0 \\(\"label\"\\) has no tensor\n$"},
      {"input entry past the node list",
       [](json& s) {
         // The network has nodes 0 to 11, so the index must be refused before it is used to reach
         // into the list.
         s["nodes"][10]["inputs"][0] = {40, 0, 0};
       },
       2, kCorrupted + "node index 40 is past the 12 nodes\n$"},
  };
  for (const Case& c : kCases) {
    // Built anew for each row, so one change cannot hide behind another.
    json symbol = SmallNetwork();
    c.change(symbol);
    const std::string path = WriteMxnetSymbolFile(symbol);
    EXPECT_EXIT(ReadMxnetSymbolJson(path), ExitedWithCode(c.status), c.want) << c.name;
  }
}

TEST(MxnetReaderConversionTest, DescriptionWarningsOnce) {
  json symbol = SmallNetwork();
  // The explicit length keeps the zero byte and what follows it: 3 + 1 + 4 = 8 characters. Built
  // from the literal alone, the string would stop at "own".
  symbol["nodes"][2]["attr"]["__desc__"] = std::string("own\0text", 8);
  // Without the unused node its warning does not appear, and the expected output can be matched
  // from start to end.
  symbol["nodes"].erase(11);
  const std::string path = WriteMxnetSymbolFile(symbol);
  // Both reads happen in the child, so the pattern shows that each warning is printed once for two
  // reads. The parent cannot see the child's tensors, so the exit status carries the comparison: 0
  // if the layer's own text replaced "front camera" with its zero byte intact, 3 if not.
  EXPECT_EXIT(
      {
        const std::vector<std::shared_ptr<Inst>> insts = ReadMxnetSymbolJson(path);
        ReadMxnetSymbolJson(path);
        std::exit(insts[0]->outputs[0]->attributes->annotation == std::string("own\0text", 8) ? 0 : 3);
      },
      ExitedWithCode(0),
      "^WARNING: \"q\" is overwritten by text recorded in layer.\nWARNING: '\\\\0' exists in layer \"\"q\"\"'s "
      "description\n$");
}

// The two operators differ in what a missing image_size_fixed means: fixed for the detection, not
// fixed for the RCNN. Only a size that is not fixed puts the image information into the table.
TEST(MxnetImageInformationTest, RegistersTheLastInputWhenTheSizeIsNotFixed) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    uint32_t input_count;
    bool registers;
  };
  const Case kCases[] = {
      {"detection, absent means fixed", "DetectionPostProcessing_Q7", json::object(), 8, false},
      {"detection, True", "DetectionPostProcessing_Q7", {{"image_size_fixed", "True"}}, 8, false},
      {"detection, true reads as a boolean", "DetectionPostProcessing_Q7", {{"image_size_fixed", "true"}}, 8, false},
      {"detection, 1", "DetectionPostProcessing_Q7", {{"image_size_fixed", "1"}}, 8, false},
      {"detection, False", "DetectionPostProcessing_Q7", {{"image_size_fixed", "False"}}, 8, true},
      {"rcnn, absent means not fixed", "RCNNPostProcessing_Q7", json::object(), 4, true},
      {"rcnn, t", "RCNNPostProcessing_Q7", {{"image_size_fixed", "t"}}, 4, false},
      {"another operator", "filter", json::object(), 4, false},
  };
  for (const Case& c : kCases) {
    std::vector<uint32_t> inputs(c.input_count);
    for (uint32_t i = 0; i < c.input_count; ++i) inputs[i] = i;
    const json node = MxnetLayer(c.op, "post", inputs, c.attr);
    const std::shared_ptr<Tensor> image_info = Tensor::CreateDefaultFeature("im_info");
    // The instruction has two inputs although the node lists 4 or 8, so the last input is matched
    // with the last entry and not by equal position. The instruction's type plays no part; the
    // operator name passed below decides.
    const auto inst = MakeInst<QuantiInputInst>("post", std::vector{Tensor::CreateDefaultFeature("a"), image_info},
                                                std::vector{Tensor::CreateDefaultFeature("o")});
    // One slot for each input variable and one for the layer itself.
    MxnetTensorTable table(c.input_count + 1);
    RegisterMxnetImageInformation(node, c.op, *inst, table);
    // Entry i reads node i, so the last entry is slot 7 of the detection and slot 3 of the RCNN.
    // Where nothing is registered, the slot must still be empty.
    EXPECT_EQ(GetMxnetNodeFirstTensor(table, c.input_count - 1), c.registers ? image_info : nullptr) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
