// The second-generation softmax, layer-norm, top-k and matrix-product checkers: their exact
// messages per march and quantisation switch, the rounding warning, and random layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

#include "checker/checker_manager.h"
#include "checker/v31_checkers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// The name matters to the tests: the checkers put it into type messages, as in "in data type
// error!" or "gamma data type error!", so renaming a tensor here changes the expected text. The
// type defaults to INT8, which the checkers tested here accept for their inputs.
TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// A constant 1 x 1 x 1 x `channels` table.
TensorPtr Table(const std::string& name, uint32_t channels) {
  TensorPtr table = T(name, {1, 1, 1, channels});
  // One value per channel gives the table some data. The cases that expect "should has value" get
  // there by clearing this vector, while the shape stays in place.
  table->data.assign(channels, 1);
  return table;
}

// Returns the concrete layer type rather than the base, so that a test can go on to set fields
// such as round_mode or alpha_. L is named by the caller, since it appears only in the return
// type.
template <class L>
std::shared_ptr<L> Make(const std::string& name, std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  return std::make_shared<L>(name, std::move(inputs), std::move(outputs));
}

// What one Check records for the layer, with a fresh manager.
Messages Recorded(const V31Checker& checker, const qxir::Layer& layer, bool is_v3e, bool check_quanti_param) {
  // The manager takes the quantisation switch before the V3E flag, the reverse of this function's
  // own parameters. Both are bool, so swapping them would still compile and would run cases under
  // the wrong settings.
  V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
  checker.Check(layer, manager);
  // The expectation does not stop the function, which has a value to return; a gtest ASSERT would
  // need a void function.
  EXPECT_LE(manager.layer_messages.size(), 1u) << "only under the layer's own name";
  const auto it = manager.layer_messages.find(layer.name);
  // A layer without an entry reads as an empty list, so a passing layer is written as Messages{}
  // or {} in the expectations.
  return it == manager.layer_messages.end() ? Messages{} : it->second;
}

// Which switch settings a case holds for; these checkers have no march-variant limits, so every
// case runs on V31 and on V3E alike.
enum class On { kAll, kQuantiOn, kQuantiOff };

// One row of a table test: an edit that turns a valid layer into the one under test, and the exact
// messages, in order, that Check must then record.
template <class L>
struct Case {
  const char* name;
  std::function<void(L&)> edit;  // applied to a layer that passes
  Messages want;
  // The default claims that the messages are the same with the switch on and off. A case that
  // edits a list value whose range test depends on the switch has to name kQuantiOn or kQuantiOff
  // instead.
  On on = On::kAll;
};

// Runs a case four times under kAll (two marches by two switch settings) and twice otherwise.
// Callers write the template argument out, because L cannot be deduced from a lambda passed as a
// std::function or from a braced list.
template <class L>
void ExpectCases(const V31Checker& checker, const std::function<std::shared_ptr<L>()>& make,
                 const std::vector<Case<L>>& cases) {
  for (const auto& c : cases) {
    for (bool is_v3e : {false, true}) {
      for (bool quanti : {true, false}) {
        if ((c.on == On::kQuantiOn && !quanti) || (c.on == On::kQuantiOff && quanti)) continue;
        // A new layer is built for each run because the edits change it in place. With a shared
        // layer, an edit that pops an input would remove another one on the next run and get a
        // different count message.
        const std::shared_ptr<L> layer = make();
        c.edit(*layer);
        EXPECT_EQ(Recorded(checker, *layer, is_v3e, quanti), c.want)
            << c.name << (is_v3e ? ", V3E" : ", V31") << (quanti ? "" : ", quantisation checks off");
      }
    }
  }
}

const char kSecondValue[] = "In Softmax layer, the second input should has value.";

TEST(V31SoftmaxCheckerTest, Softmax) {
  using L = qxir::SoftmaxLayer;
  const auto make = [] {
    // The valid starting point: a 64-channel input and output with two 64-channel tables. An edit
    // should break one thing at a time, or add a second fault on purpose to show whether the
    // checker goes on after the first.
    auto layer = Make<L>("sm", {T("in", {1, 8, 8, 64}), Table("t1", 64), Table("t2", 64)}, {T("out", {1, 8, 8, 64})});
    layer->preserve_shape = true;
    // FLOOR keeps the rounding warning off stderr during these cases.
    layer->round_mode = qxir::round_mode_t::FLOOR;
    return layer;
  };
  ExpectCases<L>(
      SoftmaxV31Checker(), make,
      {
          {"valid", [](L&) {}, {}},
          {"two inputs: the count message alone",
           [](L& l) {
             // A false preserve_shape has a message of its own, tested further down. Its absence
             // from the expected list proves that the count test returns before the shape flags
             // are looked at.
             l.input_tensors.pop_back();
             l.preserve_shape = false;
           },
           {"sm layer, number of input should be: 3, number of output should be: 1. But the number of input is: 2, "
            "and the number of output is: 1"}},
          {"channels 8192 fail axis 3 and skip the table tests; the later steps still run",
           [](L& l) {
             // Four edits, three messages. The cleared first table would give kSecondValue if the
             // table tests ran, so its absence shows them skipped, while shift 25 and scale 32768,
             // each one above its limit, show that the later steps still run. The scale message
             // needs the switch on.
             l.input_tensors[0]->shape = {1, 1, 1, 8192};
             l.input_tensors[1]->data.clear();
             l.middle_right_shift = 25;
             l.output_scale = {32768};
           },
           {"sm layer, feature size in axis 3 should in range [1, 8191]. But given size 8192",
            "middle_right_shift CHECK failed: 25 not in the range of [0,24]",
            "output_scale CHECK failed: output_scale[0] = 32768, not in the range of 0 and 32767"},
           On::kQuantiOn},
          {"an output over 8191 channels skips the table tests too",
           [](L& l) {
             // Here the input keeps its 64 channels, so the one range message comes from the
             // output. Its text names the layer and the axis but not the tensor, which makes it
             // identical to the message for an oversized input.
             l.output_tensors[0]->shape = {1, 8, 8, 8192};
             l.input_tensors[1]->data.clear();
           },
           {"sm layer, feature size in axis 3 should in range [1, 8191]. But given size 8192"}},
          {"table without data", [](L& l) { l.input_tensors[1]->data.clear(); }, {kSecondValue}},
          {"table [1, 2, 1, 64] with data",
           [](L& l) {
             // The data keeps its 64 values although the shape now describes 128. The shape
             // message is the sole one expected, so the table is judged by having data, not by how
             // much.
             l.input_tensors[2]->shape = {1, 2, 1, 64};
           },
           {"In Softmax layer, the shape of third input should be like 1 x 1 x 1 x C. But the shape is 1 x 2 x 1 x "
            "64."}},
          {"both table tests, the value first, both tables in order",
           [](L& l) {
             l.input_tensors[1]->shape = {2, 1, 1, 64};
             l.input_tensors[1]->data.clear();
             l.input_tensors[2]->data.clear();
           },
           {kSecondValue,
            "In Softmax layer, the shape of second input should be like 1 x 1 x 1 x C. But the shape is 2 x 1 x 1 x "
            "64.",
            "In Softmax layer, the third input should has value."}},
          {"tables and output take any element type",
           [](L& l) {
             // The type test covers the first input alone in this checker: the int32 input below
             // is rejected, while an F32 table and a UINT8 output pass. The layer-norm checker is
             // stricter on both its table and its output.
             l.input_tensors[1]->element_type = Tensor::F32;
             l.output_tensors[0]->element_type = Tensor::UINT8;
           },
           {}},
          {"a three-dimensional table: its tensor message, no table tests",
           [](L& l) {
             // The range [4, 4] is the least and greatest rank allowed. Clearing the data as well
             // shows that a table which fails its rank test is not tested for a value.
             l.input_tensors[1]->shape = {1, 1, 64};
             l.input_tensors[1]->data.clear();
           },
           {"sm layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is "
            "3, and the maxshape_nhwc shape is 4"}},
          {"null table: its message, the other table still tested",
           [](L& l) {
             // The message for the third input proves that a null table skips its own tests
             // without ending the loop over the tables.
             l.input_tensors[1] = nullptr;
             l.input_tensors[2]->data.clear();
           },
           {"Tensor input 1 cannot be null", "In Softmax layer, the third input should has value."}},
          {"int32 input",
           [](L& l) { l.input_tensors[0]->element_type = Tensor::INT32; },
           {"in data type error! expected type: [int8 int16 ], but you provided type : int32"}},
          {"shape flags, in order",
           [](L& l) {
             l.preserve_shape = false;
             l.max_value_only = true;
           },
           {"Softmax layer should be preserve shape in doraq",
            "Softmax layer should not be output max value only in doraq"}},
          {"middle_right_shift 24 passes", [](L& l) { l.middle_right_shift = 24; }, {}},
          {"middle_right_shift -1 compares as the unsigned byte",
           [](L& l) { l.middle_right_shift = -1; },
           {"middle_right_shift CHECK failed: 255 not in the range of [0,24]"}},
          {"shift lists",
           [](L& l) {
             // 17 is the highest accepted accu_right_shift, so the message points at index 1,
             // where the 18 stands. The two lists are tested independently and reported with
             // accu_right_shift first.
             l.accu_right_shift = {17, 18};
             l.output_right_shift = {32};
           },
           {"accu_right_shift CHECK failed: accu_right_shift[1] = 18, not in the range of 0 and 17",
            "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           On::kQuantiOn},
          {"lists with the switch off",
           [](L& l) {
             // Both values are out of range, yet nothing is recorded, since the switch governs the
             // list ranges. middle_right_shift is different: its -1 case above expects a message
             // under either setting.
             l.output_scale = {-1};
             l.accu_right_shift = {18};
           },
           {},
           On::kQuantiOff},
      });
}

// Warnings go to stderr and are remembered by layer name. Recorded builds a new manager for each
// call and the loop a new checker, so that memory outlives both. The layer names must therefore
// stay unique to this test within the process, or an earlier warning would swallow the expected
// one.
TEST(V31SoftmaxCheckerTest, RoundModeWarningOncePerLayerName) {
  const auto softmax = [](const std::string& name, qxir::round_mode_t mode) {
    auto layer = Make<qxir::SoftmaxLayer>(name, {T("in", {1, 8, 8, 64}), Table("t1", 64), Table("t2", 64)},
                                          {T("out", {1, 8, 8, 64})});
    layer->preserve_shape = true;
    layer->round_mode = mode;
    return layer;
  };
  // round_mode is left at its default on this layer, and the last expected line shows that the
  // default warns too. The scale and shift lists are set to values in range so that the recorded
  // messages stay empty.
  const auto norm =
      Make<qxir::LayerNormLayer>("rounding_norm", {T("in", {1, 8, 8, 4}), Table("g", 4)}, {T("out", {1, 8, 8, 4})});
  norm->output_scale = {1};
  norm->accu_right_shift = norm->output_right_shift = {0};
  // The captured text is compared whole, so anything else written to stderr before
  // GetCapturedStderr would fail the test.
  testing::internal::CaptureStderr();
  // Four layers yield two lines: rounding_a warns on its first pass and is silent on its second,
  // rounding_b warns for the value 4, and rounding_c has a valid mode.
  for (const auto& layer :
       {softmax("rounding_a", qxir::round_mode_t::UNSET), softmax("rounding_a", qxir::round_mode_t::UNSET),
        softmax("rounding_b", static_cast<qxir::round_mode_t>(4)), softmax("rounding_c", qxir::round_mode_t::CEIL)}) {
    EXPECT_EQ(Recorded(SoftmaxV31Checker(), *layer, false, true), Messages{}) << "a warning is no finding";
  }
  EXPECT_EQ(Recorded(LayerNormV31Checker(), *norm, false, true), Messages{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: rounding_a enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.\n"
            "WARNING: rounding_b enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.\n"
            "WARNING: rounding_norm enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.\n");
}

TEST(V31LayerNormCheckerTest, LayerNorm) {
  using L = qxir::LayerNormLayer;
  const auto make = [] {
    auto layer = Make<L>("ln", {T("in", {1, 8, 8, 32}), Table("gamma", 32)}, {T("out", {1, 8, 8, 32})});
    layer->round_mode = qxir::round_mode_t::ROUND;
    layer->output_scale = {1};
    // One entry per channel, each at the upper limit of 17, while output_scale and
    // output_right_shift use the single-entry form. The valid case thus covers both accepted list
    // lengths at once.
    layer->accu_right_shift = std::vector<int8_t>(32, 17);
    layer->output_right_shift = {0};
    return layer;
  };
  // A list must have one entry or as many as there are channels, so 16 fails for 32 channels
  // although it divides them. The set is printed with three spaces after each value, as in the
  // alpha and beta messages. When sixteen entries of 40000 are also out of range, one value
  // message is expected, for index 0.
  const char kSizeOf16[] = "output_scale size CHECK failed: 16 not in the range of { 1   32   }";
  ExpectCases<L>(
      LayerNormV31Checker(), make,
      {
          {"one entry or one per channel", [](L&) {}, {}},
          {"32 output_scale entries pass", [](L& l) { l.output_scale.assign(32, 32767); }, {}},
          {"16 output_scale entries", [](L& l) { l.output_scale.assign(16, 1); }, {kSizeOf16}},
          {"size and value, with the switch on",
           [](L& l) { l.output_scale.assign(16, 40000); },
           {kSizeOf16, "output_scale CHECK failed: output_scale[0] = 40000, not in the range of 0 and 32767"},
           On::kQuantiOn},
          {"the size test runs with the switch off as well",
           [](L& l) { l.output_scale.assign(16, 40000); },
           {kSizeOf16},
           On::kQuantiOff},
          // The conversion names an empty list, as qxdk-cc does; the other lists are tested.
          {"an empty list is left to the conversion, the other lists are tested in order",
           [](L& l) {
             // Clearing accu_right_shift leaves no message in the expected list, and the 32 that
             // follows is still reported, so an empty list neither fails nor ends the tests.
             l.accu_right_shift.clear();
             l.output_right_shift = {32};
           },
           {"output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           On::kQuantiOn},
          {"three-dimensional output: its message and nothing after",
           [](L& l) {
             // The cleared table would add its value message if the checker went on, so the single
             // rank message shows that it stopped. The softmax checker differs here, running its
             // later steps after a failed tensor.
             l.output_tensors[0]->shape = {8, 8, 32};
             l.input_tensors[1]->data.clear();
             l.output_scale.clear();
           },
           {"ln layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is "
            "3, and the maxshape_nhwc shape is 4"}},
          {"f32 input and output: both messages, then stop",
           [](L& l) {
             // Input and output are both tested before the checker decides to stop, which is why
             // two messages are expected. The table that follows them is then not reached.
             l.input_tensors[0]->element_type = Tensor::F32;
             l.output_tensors[0]->element_type = Tensor::F32;
             l.output_scale.clear();
           },
           {"in data type error! expected type: [int8 int16 ], but you provided type : f32",
            "out data type error! expected type: [int8 int16 ], but you provided type : f32"}},
          {"table without data",
           [](L& l) { l.input_tensors[1]->data.clear(); },
           {"In LayerNorm layer, the second input should has value."}},
          {"table [1, 1, 2, 32]",
           [](L& l) {
             l.input_tensors[1]->shape = {1, 1, 2, 32};
           },
           {"In LayerNorm layer, the shape of second input should be like 1 x 1 x 1 x C. But the shape is 1 x 1 x 2 "
            "x 32."}},
          {"int32 table: its type message, no table tests",
           [](L& l) {
             // This table has its type tested, under its own tensor name. The missing value
             // message shows that a failed type skips the data and shape tests for the table.
             l.input_tensors[1]->element_type = Tensor::INT32;
             l.input_tensors[1]->data.clear();
           },
           {"gamma data type error! expected type: [int8 int16 ], but you provided type : int32"}},
          {"null table", [](L& l) { l.input_tensors[1] = nullptr; }, {"Tensor input 1 cannot be null"}},
          {"null output: stop", [](L& l) { l.output_tensors[0] = nullptr; }, {"Tensor output 0 cannot be null"}},
          {"three inputs",
           [](L& l) { l.input_tensors.push_back(Table("extra", 32)); },
           {"ln layer, number of input should be: 2, number of output should be: 1. But the number of input is: 3, "
            "and the number of output is: 1"}},
      });
}

TEST(V31TopKCheckerTest, TopK) {
  using L = qxir::TopKElementsLayer;
  const auto make = [] {
    auto layer =
        Make<L>("topk", {T("in", {1, 1, 1, 10})}, {T("val", {1, 1, 1, 10}), T("idx", {1, 1, 1, 10}, Tensor::INT32)});
    // Both values sit on their limits: dim has to be below the rank, 3 against 4, and k may equal
    // the size of that dimension, 10 of 10. The cases with k 11 and dim 4 each step one past.
    layer->dim = 3;
    layer->k = 10;
    layer->sorted = true;
    return layer;
  };
  ExpectCases<L>(
      TopKV31Checker(), make,
      {
          {"k 10 of 10 passes", [](L&) {}, {}},
          {"k 0 passes", [](L& l) { l.k = 0; }, {}},
          {"k 11",
           [](L& l) { l.k = 11; },
           {"the value of k shouldn't larger than the size of input_shape[dim], the input_shape[dim] is 10, and k is "
            "11"}},
          {"dim 4 on a four-dimensional input",
           [](L& l) { l.dim = 4; },
           {"the value of dim shouldn't larger than the size of input_shape, the size of input_shape is 4, and dim is "
            "4"}},
          {"two inputs: the count message alone",
           [](L& l) {
             // An unsorted layer has its own message, so its absence here shows that wrong counts
             // end the check at once.
             l.input_tensors.push_back(T("extra", {1}));
             l.sorted = false;
           },
           {"should only be 1 input and 1 or 2 outputs, but the input number is : 2, and the output number is : 2"}},
          {"three outputs",
           [](L& l) { l.output_tensors.push_back(nullptr); },
           {"should only be 1 input and 1 or 2 outputs, but the input number is : 1, and the output number is : 3"}},
          {"no output",
           [](L& l) { l.output_tensors.clear(); },
           {"should only be 1 input and 1 or 2 outputs, but the input number is : 1, and the output number is : 0"}},
          {"unsorted", [](L& l) { l.sorted = false; }, {"only sorted selection can be supported"}},
          {"int8 indices",
           [](L& l) { l.output_tensors[1]->element_type = Tensor::INT8; },
           {"idx data type error! expected type: [int16 int32 ], but you provided type : int8"}},
          {"indices of another shape",
           [](L& l) {
             // The expected text ends in a space, which the exact comparison requires.
             l.output_tensors[1]->shape = {1, 1, 1, 5};
           },
           {"the shape of indices and output must be equal. "}},
          {"indices of another rank: compared whatever their own test gives",
           [](L& l) {
             // A rank of 3 lies within the limits for this input, so the comparison with the
             // values' shape is what rejects it.
             l.output_tensors[1]->shape = {1, 1, 10};
           },
           {"the shape of indices and output must be equal. "}},
          {"values only", [](L& l) { l.output_tensors.pop_back(); }, {}},
          {"a null index output is an absent one", [](L& l) { l.output_tensors[1] = nullptr; }, {}},
          {"outputs of higher rank than the input: the range message for each",
           [](L& l) {
             // The greatest rank allowed is that of the input, so five dimensions fail against
             // four. The two outputs stay equal to each other, which keeps the shape comparison
             // quiet. In the rank-0 input case below the limit becomes 0, and the unchanged
             // outputs then fail along with the input.
             l.output_tensors[0]->shape = l.output_tensors[1]->shape = {1, 1, 1, 10, 1};
           },
           {"topk layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 5, and the maxshape_nhwc shape is 4",
            "topk layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 5, and the maxshape_nhwc shape is 4"}},
          {"f32 values",
           [](L& l) { l.output_tensors[0]->element_type = Tensor::F32; },
           {"val data type error! expected type: [int8 int16 int32 ], but you provided type : f32"}},
          {"rank-0 input: its range message, and dim 3 is not below rank 0",
           [](L& l) { l.input_tensors[0]->shape = {}; },
           {"topk layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 0, and the maxshape_nhwc shape is 0",
            "topk layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 4, and the maxshape_nhwc shape is 0",
            "topk layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 4, and the maxshape_nhwc shape is 0",
            "the value of dim shouldn't larger than the size of input_shape, the size of input_shape is 0, and dim is "
            "3"}},
          {"null input", [](L& l) { l.input_tensors[0] = nullptr; }, {"Tensor input 0 cannot be null"}},
      });
}

TEST(V31GemmCheckerTest, CountsShapesAndFactors) {
  using L = qxir::GemmLayer;
  const auto make = [] {
    auto layer = Make<L>("mm", {T("a", {2, 64, 128}), T("b", {2, 128, 32})}, {T("c", {2, 64, 32})});
    // alpha_ has to be 1 to pass. beta_ keeps its default here, and the second layer type further
    // down covers an explicit beta of 1 in its valid case.
    layer->alpha_ = 1;
    return layer;
  };
  // An edit need not keep the matrices consistent. With input 0 at [2, 64, 8193], its last
  // dimension no longer matches the 128 of input 1, and the range message is still the only one
  // expected.
  const std::vector<Case<L>> cases = {
      {"[2, 64, 128] x [2, 128, 32]", [](L&) {}, {}},
      {"input 0's dimension 2 at 8193",
       [](L& l) { l.input_tensors[0]->shape[2] = 8193; },
       {"mm layer, feature size in axis 2 should in range [1, 8192]. But given size 8193"}},
      {"input 1's dimension 1 at 8193",
       [](L& l) { l.input_tensors[1]->shape[1] = 8193; },
       {"mm layer, feature size in axis 1 should in range [1, 8192]. But given size 8193"}},
      {"input 1 [128, 32] under a rank-3 output",
       [](L& l) {
         // An input may have fewer dimensions than the output; this one simply has no batch part.
         l.input_tensors[1]->shape = {128, 32};
       },
       {}},
      {"input 1 of rank 2 is tested against the outermost entries (4096, 8192)",
       [](L& l) {
         l.input_tensors[1]->shape = {128, 8193};
       },
       {"mm layer, feature size in axis 1 should in range [1, 8192]. But given size 8193"}},
      {"input 1 of rank 2, outermost above 4096",
       [](L& l) {
         // Limits are matched from the front: axis 0 gets 4096 and axis 1 gets 8192. Matched from
         // the back, this input would meet the two 8192 limits that rank-3 inputs have on axes 1
         // and 2, and 4097 would pass.
         l.input_tensors[1]->shape = {4097, 32};
       },
       {"mm layer, feature size in axis 0 should in range [1, 4096]. But given size 4097"}},
      {"one input",
       [](L& l) { l.input_tensors.pop_back(); },
       {"mm layer must have at least two input tensors. But This layer has 1 input tensors."}},
      {"two outputs",
       [](L& l) {
         l.output_tensors.push_back(T("d", {2, 64, 32}));
       },
       {"Gemm layer must have exactly one output tensor. But This layer has 2 output tensors."}},
      {"one-dimensional output",
       [](L& l) { l.output_tensors[0]->shape = {64}; },
       {"Gemm layer output must have at least 2 dimensions"}},
      {"input of higher rank than the output",
       [](L& l) {
         // Rank 4 against an output of rank 3 ends the check, as the missing message for alpha 2
         // shows.
         l.input_tensors[0]->shape = {1, 2, 64, 128};
         l.alpha_ = 2;
       },
       {"Gemm layer, the maximum number of dimensions of the input cannot be greater than the number of dimensions "
        "of the output"}},
      {"alpha 2", [](L& l) { l.alpha_ = 2; }, {"alpha CHECK failed: 2 not in the range of { 1   }"}},
      {"beta 1 passes", [](L& l) { l.beta_ = 1; }, {}},
      {"beta 2", [](L& l) { l.beta_ = 2; }, {"beta CHECK failed: 2 not in the range of { 0   1   }"}},
      {"int16 input",
       [](L& l) { l.input_tensors[0]->element_type = Tensor::INT16; },
       {"a data type error! expected type: [int8 ], but you provided type : int16"}},
      {"int32 output passes", [](L& l) { l.output_tensors[0]->element_type = Tensor::INT32; }, {}},
      {"third input [2, 64, 32] passes",
       [](L& l) {
         l.input_tensors.push_back(T("bias", {2, 64, 32}));
       },
       {}},
      {"third input of higher rank than the output: the range message",
       [](L& l) {
         // Excess rank in the third input goes through the general range test, with the output's
         // rank of 3 as the maximum, rather than through the message used for the first two
         // inputs.
         l.input_tensors.push_back(T("bias", {1, 2, 64, 32}));
       },
       {"mm layer, the shape of the tensor and maxshape_nhwc should be in range: [2, 10], but the tensor shape is 4, "
        "and the maxshape_nhwc shape is 3"}},
      {"a null third input is an absent one", [](L& l) { l.input_tensors.push_back(nullptr); }, {}},
      {"null input 1: its message, the factors still checked",
       [](L& l) {
         // A null input does not end the check: the beta message follows it. Compare the rank case
         // above, where a bad alpha goes unreported.
         l.input_tensors[1] = nullptr;
         l.beta_ = 2;
       },
       {"Tensor input 1 cannot be null", "beta CHECK failed: 2 not in the range of { 0   1   }"}},
      {"null output", [](L& l) { l.output_tensors[0] = nullptr; }, {"Tensor output 0 cannot be null"}},
  };
  ExpectCases<L>(GemmLayerV31Checker(), make, cases);

  using S = qxir::SGemmLayer;
  // The same checker accepts this second layer type, so a few cases suffice to show that its
  // factors are read and reported alike.
  const auto make_s = [] {
    auto layer = Make<S>("mm", {T("a", {64, 128}), T("b", {128, 32})}, {T("c", {64, 32}, Tensor::INT16)});
    layer->alpha_ = 1;
    layer->beta_ = 1;
    return layer;
  };
  ExpectCases<S>(GemmLayerV31Checker(), make_s,
                 {
                     {"valid", [](S&) {}, {}},
                     {"alpha 2", [](S& l) { l.alpha_ = 2; }, {"alpha CHECK failed: 2 not in the range of { 1   }"}},
                     {"beta -1", [](S& l) { l.beta_ = -1; }, {"beta CHECK failed: -1 not in the range of { 0   1   }"}},
                 });
}

TEST(V31GemmCheckerTest, BatchBroadcast) {
  struct BatchCase {
    const char* name;
    // Full input shapes. The last two entries are the matrix, 8 x 16 times 16 x 8, and those
    // before them are the batch dimensions that the case name shows.
    std::vector<uint32_t> a, b;
    Messages want;
  };
  // The tail shared by both broadcast messages. Shapes are printed as given, so [4, 16, 8] appears
  // without the leading 1 that alignment adds.
  const auto shapes = [](const char* a, const char* b) {
    return std::string("input 0 shape is: [") + a + "], input 1 shape is: [" + b + "].";
  };
  // A batch of 1 passes in the last position or in both, but not in the first position when the
  // second one matches, as [3, 4] with [1, 4] shows. Sizes that differ with neither being 1 get
  // both messages. For [2, 3, 4] and [5, 6, 1], 4 against 1 is fine while 3 against 6 and 2
  // against 5 fail, giving two Invalid messages and then two Unsupported ones, not interleaved.
  const BatchCase kCases[] = {
      {"[3, 4] and [3, 4]", {3, 4, 8, 16}, {3, 4, 16, 8}, {}},
      {"[3, 4] and [3, 1]", {3, 4, 8, 16}, {3, 1, 16, 8}, {}},
      {"[3, 4] and [1, 1]", {3, 4, 8, 16}, {1, 1, 16, 8}, {}},
      {"[1, 1] and [5, 4]", {1, 1, 8, 16}, {5, 4, 16, 8}, {}},
      {"[3, 4] and no batch dimensions", {3, 4, 8, 16}, {16, 8}, {}},
      {"[3, 4] and [1, 4]",
       {3, 4, 8, 16},
       {1, 4, 16, 8},
       {"Unsupported broadcast gemm, " + shapes("3, 4, 8, 16", "1, 4, 16, 8")}},
      {"[3, 4] and [5, 4]",
       {3, 4, 8, 16},
       {5, 4, 16, 8},
       {"Invalid gemm input shapes, " + shapes("3, 4, 8, 16", "5, 4, 16, 8"),
        "Unsupported broadcast gemm, " + shapes("3, 4, 8, 16", "5, 4, 16, 8")}},
      {"[3, 4] and [4] right-aligned to [1, 4]",
       {3, 4, 8, 16},
       {4, 16, 8},
       {"Unsupported broadcast gemm, " + shapes("3, 4, 8, 16", "4, 16, 8")}},
      {"[2, 3, 4] and [5, 6, 1]: one message per position, the last position first",
       {2, 3, 4, 8, 16},
       {5, 6, 1, 16, 8},
       {"Invalid gemm input shapes, " + shapes("2, 3, 4, 8, 16", "5, 6, 1, 16, 8"),
        "Invalid gemm input shapes, " + shapes("2, 3, 4, 8, 16", "5, 6, 1, 16, 8"),
        "Unsupported broadcast gemm, " + shapes("2, 3, 4, 8, 16", "5, 6, 1, 16, 8"),
        "Unsupported broadcast gemm, " + shapes("2, 3, 4, 8, 16", "5, 6, 1, 16, 8")}},
  };
  for (const auto& c : kCases) {
    // The output takes the longer input's rank, because an input of higher rank than the output
    // would end the check early. Its batch entries stay 1 even where the inputs have 3 or 4, and
    // no case expects a message about that.
    std::vector<uint32_t> out(std::max(c.a.size(), c.b.size()), 1);
    out[out.size() - 2] = 8;
    out.back() = 8;
    auto layer = Make<qxir::GemmLayer>("mm", {T("a", c.a), T("b", c.b)}, {T("c", out)});
    layer->alpha_ = 1;
    EXPECT_EQ(Recorded(GemmLayerV31Checker(), *layer, false, true), c.want) << c.name;
  }
  // The broadcast analysis needs all three tensors to have passed.
  auto layer = Make<qxir::GemmLayer>("mm", {T("a", {3, 4, 8, 16}), T("b", {5, 4, 16, 8})},
                                     {T("c", {3, 4, 8, 8}, Tensor::INT64)});
  layer->alpha_ = 1;
  // Batches 3 and 5 would give the Invalid and Unsupported messages seen above. The INT64 output
  // fails its type test first, so its message stands alone.
  EXPECT_EQ(Recorded(GemmLayerV31Checker(), *layer, false, true),
            Messages{"c data type error! expected type: [int8 int16 int32 ], but you provided type : int64"});
}

// Random layers of every kind here: null entries, ranks 0 to 11, empty and long lists, zero and
// huge dimensions, any element type. Each is recorded or passes; none ends the process.
TEST(V31SoftmaxGemmPropertyTest, RandomLayersAreRecordedOrPass) {
  // The fixed seed makes a failure repeatable with the same standard library. The distribution's
  // algorithm is left to the implementation, so another library may build different layers.
  std::mt19937 rng(141);
  // Both ends are included, which is why the array draws below subtract 1 from std::size.
  const auto pick = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(rng); };
  const auto dimension = [&]() -> uint32_t {
    static const uint32_t kSizes[] = {0, 1, 2, 64, 4096, 4097, 8191, 8192, 8193, 65536, 65537, UINT32_MAX};
    // A third of the draws come from the list of edge sizes, and the rest are small, so that many
    // tensors get past the range tests and reach the later steps.
    return pick(0, 2) == 0 ? kSizes[pick(0, std::size(kSizes) - 1)] : static_cast<uint32_t>(pick(1, 8));
  };
  const auto tensor = [&]() -> TensorPtr {
    if (pick(0, 7) == 0) return nullptr;
    // A third of the tensors get a rank from 0 to 11, one beyond the limit of 10 seen in the
    // messages; the others keep to 2 to 4. The parentheses make this a vector of that many
    // entries, not one holding the number.
    std::vector<uint32_t> shape(pick(0, 2) == 0 ? pick(0, 11) : pick(2, 4));
    for (uint32_t& d : shape) d = dimension();
    TensorPtr t = T("t", std::move(shape), static_cast<Tensor::element_type_t>(pick(0, 16)));
    // The length is unrelated to the shape and is zero in 5 of 9 draws: half from the first
    // factor, plus a ninth of the other half.
    t->data.resize(pick(0, 1) * pick(0, 8));
    return t;
  };
  const auto tensors = [&](int64_t usual) {
    // One list in four has a random length from 0 to 4, which exercises the count tests; the
    // others have the count the layer expects.
    std::vector<TensorPtr> list(pick(0, 3) == 0 ? pick(0, 4) : usual);
    for (TensorPtr& t : list) t = tensor();
    return list;
  };
  const auto value = [&] {
    static const int32_t kValues[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 2, 17, 31, 32767, 32768,
                                      std::numeric_limits<int32_t>::max()};
    return kValues[pick(0, std::size(kValues) - 1)];
  };
  const auto scales = [&] {
    std::vector<int32_t> list(pick(0, 2) == 0 ? pick(0, 70) : pick(0, 2));
    for (int32_t& v : list) v = value();
    return list;
  };
  const auto shifts = [&] {
    std::vector<int8_t> list(pick(0, 2) == 0 ? pick(0, 70) : pick(0, 2));
    for (int8_t& v : list) v = static_cast<int8_t>(pick(-128, 127));
    return list;
  };
  const auto round_mode = [&] { return static_cast<qxir::round_mode_t>(pick(-1, 5)); };
  const SoftmaxV31Checker softmax_checker;
  const LayerNormV31Checker norm_checker;
  const TopKV31Checker top_k_checker;
  const GemmLayerV31Checker gemm_checker;
  // The rounding warnings of these layers are written once; keep them off the test's output.
  testing::internal::CaptureStderr();
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const int64_t kind = pick(0, 4);
    std::shared_ptr<qxir::Layer> layer;
    const V31Checker* checker = nullptr;
    if (kind == 0) {
      auto l = Make<qxir::SoftmaxLayer>("l", tensors(3), tensors(1));
      l->preserve_shape = pick(0, 1);
      l->max_value_only = pick(0, 1);
      l->middle_right_shift = static_cast<int8_t>(pick(-128, 127));
      l->output_scale = scales();
      l->accu_right_shift = shifts();
      l->output_right_shift = shifts();
      l->round_mode = round_mode();
      layer = l;
      checker = &softmax_checker;
    } else if (kind == 1) {
      auto l = Make<qxir::LayerNormLayer>("l", tensors(2), tensors(1));
      l->output_scale = scales();
      l->accu_right_shift = shifts();
      l->output_right_shift = shifts();
      l->round_mode = round_mode();
      layer = l;
      checker = &norm_checker;
    } else if (kind == 2) {
      auto l = Make<qxir::TopKElementsLayer>("l", tensors(1), tensors(pick(1, 2)));
      // A negative value wraps in the cast, so -1 becomes 4294967295, far above any rank or usual
      // dimension. The small range from 0 to 12 gives dim and k a chance to be valid.
      l->k = static_cast<uint32_t>(pick(0, 1) ? value() : pick(0, 12));
      l->dim = static_cast<uint32_t>(pick(0, 1) ? value() : pick(0, 12));
      l->sorted = pick(0, 1);
      layer = l;
      checker = &top_k_checker;
    } else if (kind == 3) {
      auto l = Make<qxir::GemmLayer>("l", tensors(pick(2, 3)), tensors(1));
      l->alpha_ = value();
      l->beta_ = value();
      layer = l;
      checker = &gemm_checker;
    } else {
      auto l = Make<qxir::SGemmLayer>("l", tensors(pick(2, 3)), tensors(1));
      l->alpha_ = value();
      l->beta_ = value();
      layer = l;
      checker = &gemm_checker;
    }
    // A new manager with random switches for each layer, so messages cannot carry over between
    // iterations that share the layer name.
    V31CheckerManager manager({}, {}, pick(0, 1) == 1, pick(0, 1) == 1);
    checker->Check(*layer, manager);
    for (const auto& [name, messages] : manager.layer_messages) {
      EXPECT_EQ(name, "l");
      for (const std::string& message : messages) EXPECT_FALSE(message.empty());
    }
  }
  // Ends the capture and drops the text. gtest allows one stderr capture at a time, so leaving it
  // open would abort the next test that starts one; the loop must not return early.
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qxdk::checker
