// The transposed and scale-quantised convolution converters: entry roles, shift names, output
// types and every failure row.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_conv_messages.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "inst/conv_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
namespace text = mxnet_conv_text;

// Drives two converters over one layer node that reads up to twelve variables, then compares the
// instruction they return with tables of expected inputs, shift names and element types. Entries()
// feeds entry i from variable i, so an expected name such as "e4" also states the position of the
// entry it was read from. Variables listed as produced start with a tensor, as if an earlier layer
// had made them; the others must get theirs from the converter or serve by name alone. The failure
// rows hand fixture builders to the shared runner, which compares the exit status and the error
// line of a child process.
const std::vector<std::string> kVars = {"x", "w", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11"};

// Keys in `extra` win over the two defaults, so a row can replace num_filter or kernel as well as
// add to them. The 4 filters given here come back as filter_number 4 and as the -4 in the weight's
// N.
json WithBase(json extra) {
  json attr = {{"num_filter", "4"}, {"kernel", "(3, 3)"}};
  attr.update(extra);
  return attr;
}

// Entries(3) gives {0, 1, 2}. With the twelve names of kVars, n must stay at 12 or below, because
// index 12 is the layer node itself.
std::vector<uint32_t> Entries(size_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The full layout is feature, weight, weight shift, output shift, bias, bias shift, sum-in.
// Without bias the two bias entries drop out, so the sum-in moves from entry 6 to entry 4. No
// attribute announces a sum-in here: one entry more than the plain count does.
TEST(MxnetQuantiDeconvolutionTest, EntryRoles) {
  struct Case {
    const char* name;
    json attr;
    size_t count;
    // Has to hold the feature and, where there is one, the sum-in, because the converter looks
    // both up in the table and does not create them.
    std::vector<uint32_t> produced;
    const char* bias;
    const char* weight_shift;
    const char* output_shift;
    const char* bias_shift;
    int sumin;  ///< entry of the sum-in, or -1
  };
  const Case kCases[] = {
      {"bias", json::object(), 6, {0}, "e4", "e2", "e3", "e5", -1},
      {"bias and sum-in", json::object(), 7, {0, 6}, "e4", "e2", "e3", "e5", 6},
      {"no bias", {{"no_bias", "True"}}, 4, {0}, "zero_bias", "e2", "e3", "zero_bias_shift_history", -1},
      {"no bias, sum-in", {{"no_bias", "True"}}, 5, {0, 4}, "zero_bias", "e2", "e3", "zero_bias_shift_history", 4},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture(kVars, c.produced, "QuantiDeconvolution", "dc", Entries(c.count), WithBase(c.attr));
    const auto inst = std::dynamic_pointer_cast<DeconvInst>(ConvertMxnetQuantiDeconvolution(f.nodes, f.layer, f.table));
    ASSERT_NE(inst, nullptr) << c.name;
    // A layer without bias still has three inputs, since the converter puts a "zero_bias" tensor
    // in the third place. The check is fatal because the lines below index into the list.
    ASSERT_EQ(inst->inputs.size(), c.sumin < 0 ? 3u : 4u) << c.name;
    EXPECT_EQ(inst->inputs[0], GetMxnetNodeFirstTensor(f.table, 0)) << c.name;
    EXPECT_EQ(inst->inputs[1]->name, "w") << c.name;
    // The fixture left slot 1 empty, so a match shows that the converter stored the very tensor it
    // created. A later layer naming the same weight is refused because of that slot.
    EXPECT_EQ(inst->inputs[1], GetMxnetNodeFirstTensor(f.table, 1)) << c.name << ": weight registered";
    EXPECT_EQ(inst->inputs[1]->attributes->shift_history, c.weight_shift) << c.name;
    EXPECT_EQ(inst->inputs[2]->name, c.bias) << c.name;
    EXPECT_EQ(inst->inputs[2]->attributes->shift_history, c.bias_shift) << c.name;
    EXPECT_EQ(inst->outputs.at(0)->name, "dc_output") << c.name;
    EXPECT_EQ(inst->outputs[0]->GetElementType(), ELEMENT_TYPE_INT8) << c.name;
    EXPECT_EQ(inst->outputs[0]->attributes->shift_history, c.output_shift) << c.name;
    if (c.sumin >= 0) {
      EXPECT_EQ(inst->inputs[3], GetMxnetNodeFirstTensor(f.table, c.sumin)) << c.name;
    }
  }
}

TEST(MxnetQuantiDeconvolutionTest, Attributes) {
  auto f = MakeMxnetFixture(kVars, {0}, "QuantiDeconvolution", "dc", Entries(6),
                            WithBase({{"adj", "(1, 0)"},
                                      {"stride", "(2, 2)"},
                                      {"num_group", "2"},
                                      {"activation", "relu"},
                                      {"vector_quanti", "1"}}));
  const auto inst = std::dynamic_pointer_cast<DeconvInst>(ConvertMxnetQuantiDeconvolution(f.nodes, f.layer, f.table));
  // The two halves of adj differ, so an exchange of height and width would show here.
  EXPECT_EQ(inst->output_padding, (HwPair<int32_t>{1, 0}));
  EXPECT_EQ(inst->stride, (HwPair<uint32_t>{2, 2}));
  EXPECT_EQ(inst->filter_number, 4u);
  EXPECT_EQ(inst->group_number, 2u);
  EXPECT_EQ(inst->option_a, 1) << "relu";
  // The single attribute vector_quanti has to reach both the weight and the bias.
  EXPECT_TRUE(inst->inputs[1]->attributes->per_channel_quanti);
  EXPECT_TRUE(inst->inputs[2]->attributes->per_channel_quanti);
  auto sigmoid =
      MakeMxnetFixture(kVars, {0}, "QuantiDeconvolution", "dc", Entries(6), WithBase({{"activation", "sigmoid"}}));
  const auto linear = std::dynamic_pointer_cast<DeconvInst>(
      ConvertMxnetQuantiDeconvolution(sigmoid.nodes, sigmoid.layer, sigmoid.table));
  EXPECT_EQ(linear->option_a, 0) << "every activation but relu is linear";
}

// The entries run feature, weight, bias, sum-in, bias shift, output scale, accumulator shift,
// output shift, sum-in scale, sum-in shift, and those a layer does not use close up. With the bias
// left out, for example, the output scale moves from e4 to e2. A float output replaces the scale
// and its two shifts with one entry, which names the output tensor's own shift history.
TEST(MxnetSAlphaPlusConvolutionTest, LayoutsAndNames) {
  struct Case {
    const char* name;
    json attr;
    size_t count;
    std::vector<uint32_t> produced;
    const char* bias;
    kernel::SQuantiParam want;
    const char* output_shift;
    int sumin;
    uint32_t element_type;
  };
  // An empty string means that the layout has no entry for that field, and the converter must then
  // leave it empty.
  auto names = [](const char* bias, const char* scale, const char* accu, const char* out, const char* sumin_scale,
                  const char* sumin_shift) {
    kernel::SQuantiParam p;
    p.bias_left_shift_name = bias;
    p.output_scale_name = scale;
    p.accu_right_shift_name = accu;
    p.output_right_shift_name = out;
    p.sumin_scale_name = sumin_scale;
    p.sumin_left_shift_name = sumin_shift;
    return p;
  };
  const char* anon = "sc_output_shift_history";  // the default: a shift of its own
  const Case kCases[] = {
      {"bias, quantised",
       json::object(),
       7,
       {0},
       "e2",
       names("e3", "e4", "e5", "e6", "", ""),
       anon,
       -1,
       ELEMENT_TYPE_INT8},
      {"bias, float output",
       {{"disable_output_quantization", "1"}},
       5,
       {0},
       "e2",
       names("e3", "", "", "", "", ""),
       "e4",
       -1,
       ELEMENT_TYPE_FLOAT32},
      {"no bias, quantised",
       {{"no_bias", "True"}},
       5,
       {0},
       "zero_bias",
       names("", "e2", "e3", "e4", "", ""),
       anon,
       -1,
       ELEMENT_TYPE_INT8},
      {"no bias, float output, out_type not read",
       {{"no_bias", "True"}, {"disable_output_quantization", "1"}, {"out_type", "uint8"}},
       3,
       {0},
       "zero_bias",
       names("", "", "", "", "", ""),
       "e2",
       -1,
       ELEMENT_TYPE_FLOAT32},
      {"sum-in",
       {{"elementwise_input", "1"}},
       10,
       {0, 3},
       "e2",
       names("e4", "e5", "e6", "e7", "e8", "e9"),
       anon,
       3,
       ELEMENT_TYPE_INT8},
      {"sum-in on Z6 passes one entry over",
       {{"elementwise_input", "1"}, {"march", "Z6"}},
       11,
       {0, 3},
       "e2",
       names("e4", "e5", "e6", "e7", "e8", "e9"),
       anon,
       3,
       ELEMENT_TYPE_INT8},
      {"uint4 output",
       {{"out_type", "uint4"}},
       7,
       {0},
       "e2",
       names("e3", "e4", "e5", "e6", "", ""),
       anon,
       -1,
       ELEMENT_TYPE_UINT4},
  };
  // In the Z6 row the eleventh entry, e10, is counted but turns up in no expected name. The float
  // row with out_type uint8 passes although the same value is refused for a quantised output,
  // which shows that it is not looked at.
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture(kVars, c.produced, "SAlphaPlusConvolution", "sc", Entries(c.count), WithBase(c.attr));
    const auto conv = std::dynamic_pointer_cast<ConvInst>(ConvertMxnetSAlphaPlusConvolution(f.nodes, f.layer, f.table));
    ASSERT_NE(conv, nullptr) << c.name;
    ASSERT_EQ(conv->inputs.size(), c.sumin < 0 ? 3u : 4u) << c.name;
    EXPECT_EQ(conv->inputs[2]->name, c.bias) << c.name;
    // Without bias, entry 2 is a scale or a shift, known by name alone, so its slot must stay
    // empty. Only a real bias is registered there.
    EXPECT_EQ(GetMxnetNodeFirstTensor(f.table, 2) != nullptr, std::string(c.bias) == "e2") << c.name;
    if (c.sumin >= 0) {
      EXPECT_EQ(conv->inputs[3], GetMxnetNodeFirstTensor(f.table, c.sumin)) << c.name;
    }
    ASSERT_NE(conv->sq_param, nullptr) << c.name;
    const kernel::SQuantiParam& p = *conv->sq_param;
    EXPECT_EQ(p.bias_left_shift_name, c.want.bias_left_shift_name) << c.name;
    EXPECT_EQ(p.output_scale_name, c.want.output_scale_name) << c.name;
    EXPECT_EQ(p.accu_right_shift_name, c.want.accu_right_shift_name) << c.name;
    EXPECT_EQ(p.output_right_shift_name, c.want.output_right_shift_name) << c.name;
    EXPECT_EQ(p.sumin_scale_name, c.want.sumin_scale_name) << c.name;
    EXPECT_EQ(p.sumin_left_shift_name, c.want.sumin_left_shift_name) << c.name;
    EXPECT_EQ(conv->outputs[0]->attributes->shift_history, c.output_shift) << c.name;
    EXPECT_EQ(conv->outputs[0]->GetElementType(), c.element_type) << c.name;
    // No row sets dilate, so this is the default.
    EXPECT_EQ(conv->dilation, (HwPair<uint32_t>{1, 1})) << c.name;
    // The negated filter count is held in an unsigned field: -4 becomes 4294967292.
    EXPECT_EQ(conv->inputs[1]->GetRealDim(), T4<uint32_t>(static_cast<uint32_t>(-4), 0, 0, 0)) << c.name;
  }
}

TEST(MxnetConvConvertersTest, Failures) {
  auto deconv = [](json attr, size_t n) {
    // Captures by value because the runner calls the builder after `attr` and `n` are gone. For a
    // row with status 1 it calls the builder twice, so each call has to return a fresh fixture.
    return [=] { return MakeMxnetFixture(kVars, {0}, "QuantiDeconvolution", "dc", Entries(n), WithBase(attr)); };
  };
  auto sconv = [](json attr, size_t n) {
    return [=] { return MakeMxnetFixture(kVars, {0}, "SAlphaPlusConvolution", "sc", Entries(n), WithBase(attr)); };
  };
  auto shared_weight = [](const char* op, size_t n) {
    return [=] {
      // A tensor already in slot 1 makes the weight look as if another layer had used it.
      auto f = MakeMxnetFixture(kVars, {0, 1}, op, "c", Entries(n), WithBase(json::object()));
      return f;
    };
  };
  auto shared_bias = [](const char* op, size_t n) {
    // The bias is entry 4 of the deconvolution and entry 2 of the convolution. Filling both slots
    // lets one builder serve both operators.
    return [=] { return MakeMxnetFixture(kVars, {0, 2, 4}, op, "c", Entries(n), WithBase(json::object())); };
  };
  // Some rows also fix the order of the checks: the dilation row has only two entries, a wrong
  // count as well, yet the dilation must be what is reported.
  testing::ExpectMxnetFailures(
      {
          {"deconvolution, 5 with bias", deconv(json::object(), 5), 2,
           kMxnetCorrupted + "Layer \"dc" + text::kDeconvCountWithBias},
          {"deconvolution, 6 without bias", deconv({{"no_bias", "1"}}, 6), 2,
           kMxnetCorrupted + "Layer \"dc" + text::kDeconvCountWithoutBias},
          {"dilation before the count", sconv({{"dilate", "(2, 2)"}}, 2), 1,
           kMxnetUnsupported + "SAplhaPlusConvolution.attr.dilate=(2,2)"},
          {"convolution count", sconv({{"elementwise_input", "1"}}, 7), 2,
           kMxnetCorrupted + "SAplhaPlusConvolution sc input number is 7, should be 10"},
          {"uint8 output", sconv({{"out_type", "uint8"}}, 7), 2,
           kMxnetCorrupted + "Layer \"sc\": invalid out_type uint8"},
          {"shared weight", shared_weight("SAlphaPlusConvolution", 7), 1,
           kMxnetUnsupported + "Layer \"c\": weight \"w \" have been used, but it should only be used by \"c\""},
          {"deconvolution shared bias", shared_bias("QuantiDeconvolution", 6), 1,
           kMxnetUnsupported + "Layer \"c\": bias \"e4 \" have been used, but it should only be used by \"c\""},
          {"convolution shared bias", shared_bias("SAlphaPlusConvolution", 7), 1,
           kMxnetUnsupported + "Layer \"c\": bias \"e2 \" have been used, but it should only be used by \"c\""},
          {"feature without tensor",
           [] {
             // With nothing produced, the count and the attributes are good and only the lookup of
             // the feature can fail.
             return MakeMxnetFixture(kVars, {}, "SAlphaPlusConvolution", "sc", Entries(7), WithBase(json::object()));
           },
           2, kMxnetCorrupted + "Layer \"sc\": input 0 (\"x\") has no tensor"},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // One callback serves both operators, so the layer's own op decides which converter runs.
        if (nodes[node]["op"] == "QuantiDeconvolution") {
          ConvertMxnetQuantiDeconvolution(nodes, node, table);
        } else {
          ConvertMxnetSAlphaPlusConvolution(nodes, node, table);
        }
      });
}

}  // namespace
}  // namespace qxdk
