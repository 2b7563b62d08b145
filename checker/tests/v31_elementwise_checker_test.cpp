// The second-generation element-wise checker: counts, tensors, broadcasting, the rounding-mode
// warning, the quantisation lists, a whole-model run, and random layers of every element-wise and
// lookup-table kind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <type_traits>

#include "checker/checker_base.h"
#include "checker/v31_checkers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/lut_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// Checks what ElementwiseV31Checker records, word for word, and the one warning that it prints
// instead of recording. Table rows build layers through Make or Quantised; RunCases passes each to
// Recorded with the quantisation-parameter checks on and then off, and Recorded runs it on V31 and
// V3E and requires equal results. The warning tests capture standard error, and the checker
// remembers warned names between managers, so layer names matter there. Further tests run a
// two-layer model through the manager, an unsupported kind, and random layers through the full
// checker set.
TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// A layer of class L; the arithmetic kinds get a rounding mode, so that only the tests of the
// warning write one.
template <class L>
std::shared_ptr<L> Make(const std::string& name, std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  auto layer = std::make_shared<L>(name, std::move(inputs), std::move(outputs));
  // Decided at compile time for each L, so a class without a round_mode member skips the
  // assignment and still compiles.
  if constexpr (requires { layer->round_mode; }) layer->round_mode = qxir::round_mode_t::FLOOR;
  return layer;
}

// What the checker records for `layer`, the same on V31 and V3E.
Messages Recorded(const Layer& layer, bool check_quanti_param) {
  Messages on_v31;
  // V31 must come first: its messages are kept as the reference against which the V3E pass is
  // compared.
  for (const bool is_v3e : {false, true}) {
    // A manager collects messages, so each march gets a new one; otherwise the second pass would
    // hold the findings of both.
    V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
    ElementwiseV31Checker().Check(layer, manager);
    EXPECT_LE(manager.layer_messages.size(), 1u) << layer.name;
    // The lookup adds an empty list when the layer has no entry, so a layer that passed gives an
    // empty Messages. The number of entries has been tested just before, while the map is still as
    // the checker left it.
    const Messages got = manager.layer_messages[layer.name];
    if (is_v3e) {
      EXPECT_EQ(got, on_v31) << layer.name << ": V3E differs from V31";
    } else {
      on_v31 = got;
    }
  }
  // Both marches agree unless a test failure has been raised, so one list stands for both.
  return on_v31;
}

// The layer's own name labels a failure, so a row has no separate label.
struct Case {
  std::shared_ptr<Layer> layer;
  Messages want;
  // What is recorded with the quantisation-parameter checks off, when it differs.
  std::optional<Messages> want_without_quanti = std::nullopt;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Recorded(*c.layer, true), c.want) << c.layer->name;
    // An unset option means the same messages as with the checks on. An option holding an empty
    // list is different: it says that nothing at all is recorded once the checks are off.
    EXPECT_EQ(Recorded(*c.layer, false), c.want_without_quanti.value_or(c.want)) << c.layer->name << " (switch off)";
  }
}

// The usual shape of this file. Its last size, 16, is the channel count that the per-channel
// quantisation lists have to match.
const std::vector<uint32_t> kNhwc = {1, 4, 8, 16};

// Shows which findings end the check. A wrong count stands alone, several null tensors are
// reported together, and size findings of different tensors add up.
TEST(ElementwiseV31CheckerTest, CountsNullsAndTensorTests) {
  // The tensors all have one shape and type, so the number of inputs or outputs is the only thing
  // that can fail.
  const auto add = [](const std::string& name, size_t inputs, size_t outputs) {
    std::vector<TensorPtr> in, out;
    for (size_t i = 0; i < inputs; ++i) in.push_back(T("in" + std::to_string(i), kNhwc));
    for (size_t i = 0; i < outputs; ++i) out.push_back(T("out" + std::to_string(i), kNhwc));
    return Make<qxir::ElementwiseAdd>(name, in, out);
  };
  // Size messages number the axes from the outermost: in the row "zero", axis 2 is the 0 of {1, 4,
  // 0, 16} and axis 0 the 5000. Broadcast messages number them from the innermost, so in the row
  // "i32b" the sizes 4 and 2 of {1, 4, 8, 16} and {1, 2, 8, 16} meet in dimension 2.
  RunCases({
      {add("add2", 2, 1), {}},
      {add("add5", 5, 1), {}},
      {add("add3", 3, 1),
       {"add3 layer, number of input should be 5U or 2U: , number of output should be 1U: . But the number of input "
        "is: 3, and the number of output is: 1"}},
      {add("add2x2", 2, 2),
       {"add2x2 layer, number of input should be 5U or 2U: , number of output should be 1U: . But the number of "
        "input is: 2, and the number of output is: 2"}},
      {Make<qxir::ElementwiseLogicalShift>("shift", {T("x", kNhwc)}, {T("y", kNhwc)}), {}},
      {Make<qxir::ElementwiseArithShift>("shift2", {T("x", kNhwc), T("s", kNhwc)}, {T("y", kNhwc)}),
       {"shift2 layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, "
        "and the number of output is: 1"}},
      {Make<qxir::SElementwiseDiv>("div2", {T("a", kNhwc), T("b", kNhwc)}, {T("y", kNhwc)}),
       {"div2 layer, number of input should be: 3, number of output should be: 1. But the number of input is: 2, and "
        "the number of output is: 1"}},
      // The plain division divides its two operands, as its conversion takes them; a third input
      // belongs to the scale-quantised form's reciprocal table.
      {Make<qxir::ElementwiseDiv>("plain div", {T("a", kNhwc), T("b", kNhwc)}, {T("y", kNhwc)}), {}},
      {Make<qxir::ElementwiseDiv>("plain div3", {T("a", kNhwc), T("b", kNhwc), T("t", {256})}, {T("y", kNhwc)}),
       {"plain div3 layer, number of input should be: 2, number of output should be: 1. But the number of input is: "
        "3, and the number of output is: 1"}},
      {Make<qxir::ElementwiseBitXor>("xor0", {}, {T("y", kNhwc)}),
       {"xor0 layer, number of input should be: 2, number of output should be: 1. But the number of input is: 0, and "
        "the number of output is: 1"}},
      {Make<qxir::ElementwiseMin>("nulls", {nullptr, T("b", kNhwc)}, {nullptr}),
       {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
      {Make<qxir::ElementwiseMax>("null1", {T("a", kNhwc), nullptr}, {T("y", kNhwc)}),
       {"Tensor input 1 cannot be null"}},
      {Make<qxir::ElementwiseAdd>("null4", {T("a", kNhwc), T("b", kNhwc), T("c", kNhwc), nullptr, T("e", kNhwc)},
                                  {T("y", kNhwc)}),
       {"Tensor input 3 cannot be null"}},
      // An int32 input 0 ends the check; an int32 input 1 does not stop the per-dimension test.
      {Make<qxir::ElementwiseMul>("i32a", {T("a", kNhwc, Tensor::INT32), T("b", {1, 2, 8, 16})}, {T("y", kNhwc)}),
       {"a data type error! expected type: [int8 int16 ], but you provided type : int32"}},
      {Make<qxir::ElementwiseMul>("i32b", {T("a", kNhwc), T("b", {1, 2, 8, 16}, Tensor::INT32)}, {T("y", kNhwc)}),
       {"b data type error! expected type: [int8 int16 ], but you provided type : int32",
        "In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of them is 1. But "
        "in dimension 2 the shape of input0 is 4, the shape of input1 is 2"}},
      // A rank-0 output leaves the maximum shape empty: both tensors fail the range step.
      {Make<qxir::ElementwiseSub>("rank0", {T("a", kNhwc), T("b", kNhwc)}, {T("y", {})}),
       {"rank0 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "4, and the maxshape_nhwc shape is 0",
        "rank0 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "0, and the maxshape_nhwc shape is 0"}},
      {Make<qxir::ElementwiseEqual>("rank11", {T("a", std::vector<uint32_t>(11, 1)), T("b", {1})},
                                    {T("y", std::vector<uint32_t>(11, 1))}),
       {"rank11 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
        "is 11, and the maxshape_nhwc shape is 11",
        "rank11 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
        "is 11, and the maxshape_nhwc shape is 11"}},
      // An input of higher rank than the output is a finding, not an internal error.
      {Make<qxir::ElementwiseLess>("rank5", {T("a", {1, 1, 4, 8, 16}), T("b", kNhwc)}, {T("y", kNhwc)}),
       {"rank5 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "5, and the maxshape_nhwc shape is 4"}},
      {Make<qxir::ElementwiseGreater>("rank5b", {T("a", kNhwc), T("b", {1, 1, 4, 8, 16})}, {T("y", kNhwc)}),
       {"rank5b layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "5, and the maxshape_nhwc shape is 4"}},
      {Make<qxir::ElementwiseBitOr>("zero", {T("a", {1, 4, 0, 16}), T("b", kNhwc)}, {T("y", {5000, 4, 8, 16})}),
       {"zero layer, feature size in axis 2 should in range [1, 65536]. But given size 0",
        "zero layer, feature size in axis 0 should in range [1, 4096]. But given size 5000"}},
  });
}

// Sizes are compared in pairs from the innermost dimension, and a 1 on either side fits anything.
// The output must then have the larger of the two sizes.
TEST(ElementwiseV31CheckerTest, BroadcastDimensions) {
  const auto mul = [](const std::string& name, std::vector<uint32_t> a, std::vector<uint32_t> b,
                      std::vector<uint32_t> y) {
    // Only the shapes vary; int8 tensors and a set rounding mode keep the other tests quiet.
    return Make<qxir::ElementwiseMul>(name, {T("a", std::move(a)), T("b", std::move(b))}, {T("y", std::move(y))});
  };
  // In the row "both differ", dimension 1 has 8 against 3, which is neither equal nor 1, and the
  // output's 9 is not the larger size 8, so one dimension gives two messages. In "lower rank" one
  // input has the output's rank and the other may be shorter; in "ranks" the inputs have 3 and 2
  // dimensions under an output of 4, and the check reports the ranks instead of comparing sizes.
  RunCases({
      {mul("broadcast", kNhwc, {1, 1, 8, 1}, kNhwc), {}},
      {mul("lower rank", kNhwc, {8, 16}, kNhwc), {}},
      {mul("inputs differ", kNhwc, {1, 2, 8, 16}, kNhwc),
       {"In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of them is 1. But "
        "in dimension 2 the shape of input0 is 4, the shape of input1 is 2"}},
      {mul("output differs", kNhwc, kNhwc, {1, 4, 8, 32}),
       {"In Elementwise layer, the shape of output should be equal to the maximum of input0 and input1. But in "
        "dimension 0 the shape of input0 is 16, the shape of input1 is 16, the shape of output is 32"}},
      {mul("both differ", {1, 4, 8, 16}, {1, 4, 3, 16}, {1, 4, 9, 16}),
       {"In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of them is 1. But "
        "in dimension 1 the shape of input0 is 8, the shape of input1 is 3",
        "In Elementwise layer, the shape of output should be equal to the maximum of input0 and input1. But in "
        "dimension 1 the shape of input0 is 8, the shape of input1 is 3, the shape of output is 9"}},
      {mul("ranks", {4, 8, 16}, {8, 16}, kNhwc),
       {"rankslayer the shape of input should equal to the output, but the shape of input0 is 3 the shape of the "
        "input1 is  2 the shape of the output is 4"}},
  });
}

// The checker marks the dimensions in which an input is broadcast and counts the changes between
// marked and unmarked neighbours. Three changes pass. Four dimensions cannot make more than three,
// so these rows use six and seven.
TEST(ElementwiseV31CheckerTest, BroadcastPattern) {
  // With every output size 2, a 1 in an input is a broadcast dimension. [2, 1, 2, 1, 2, 1] changes
  // five times and fails; [2, 2, 2, 1, 1, 1] changes once and passes.
  const std::vector<uint32_t> six(6, 2);
  // One dimension more than the alternating input, for the failing case with an input of lower
  // rank.
  const std::vector<uint32_t> seven(7, 2);
  // The message lists the output and then each input, even one that is not counted, such as a
  // division's table of [256]. Its closing newline is part of the compared text.
  RunCases({
      {Make<qxir::ElementwiseMul>("six", {T("a", six), T("b", {2, 1, 2, 1, 2, 1})}, {T("y", six)}),
       {"Unsupported broadcast elementwise, the output shape is [2, 2, 2, 2, 2, 2], the input 0 shape is [2, 2, 2, 2, "
        "2, 2], the input 1 shape is [2, 1, 2, 1, 2, 1].\n"}},
      {Make<qxir::ElementwiseMul>("one change", {T("a", six), T("b", {2, 2, 2, 1, 1, 1})}, {T("y", six)}), {}},
      // Counting starts at the first dimension that is not 1: from dimension 0 on, this pattern
      // would make four changes.
      {Make<qxir::ElementwiseMax>("leading ones", {T("a", {1, 2, 2, 2, 2, 2}), T("b", {1, 1, 2, 1, 2, 2})},
                                  {T("y", {1, 2, 2, 2, 2, 2})}),
       {}},
      {Make<qxir::ElementwiseMax>("all ones", {T("a", {1, 1, 1, 1, 1, 1}), T("b", {1, 1, 1, 1, 1, 1})},
                                  {T("y", {1, 1, 1, 1, 1, 1})}),
       {}},
      // A division's third input is listed but not counted.
      {Make<qxir::SElementwiseDiv>("div", {T("a", six), T("b", six), T("table", {2, 1, 2, 1, 2, 1})}, {T("y", six)}),
       {}},
      {Make<qxir::SElementwiseDiv>("div fails", {T("a", six), T("b", {2, 1, 2, 1, 2, 1}), T("table", {256})},
                                   {T("y", six)}),
       {"Unsupported broadcast elementwise, the output shape is [2, 2, 2, 2, 2, 2], the input 0 shape is [2, 2, 2, 2, "
        "2, 2], the input 1 shape is [2, 1, 2, 1, 2, 1], the input 2 shape is [256].\n"}},
      // All five inputs of an ElementwiseAdd take part.
      {Make<qxir::ElementwiseAdd>(
           "add5", {T("a", six), T("b", six), T("c", six), T("d", six), T("e", {2, 1, 2, 1, 2, 1})}, {T("y", six)}),
       {"Unsupported broadcast elementwise, the output shape is [2, 2, 2, 2, 2, 2], the input 0 shape is [2, 2, 2, 2, "
        "2, 2], the input 1 shape is [2, 2, 2, 2, 2, 2], the input 2 shape is [2, 2, 2, 2, 2, 2], the input 3 shape "
        "is [2, 2, 2, 2, 2, 2], the input 4 shape is [2, 1, 2, 1, 2, 1].\n"}},
      {Make<qxir::ElementwiseLogicalShift>("shift", {T("a", {2, 1, 2, 1, 2, 1})}, {T("y", six)}),
       {"Unsupported broadcast elementwise, the output shape is [2, 2, 2, 2, 2, 2], the input 0 shape is [2, 1, 2, 1, "
        "2, 1].\n"}},
      // A lower-rank input is paired with the output from the outermost dimension, the output
      // dimensions it lacks count as broadcast, and its marks are compared shifted by the rank
      // difference: [2, 2, 1, 2, 1] under six dimensions makes three changes (aligned at the
      // innermost dimension it would make four).
      {Make<qxir::ElementwiseMul>("lower rank", {T("a", six), T("b", {2, 2, 1, 2, 1})}, {T("y", six)}), {}},
      {Make<qxir::ElementwiseMul>("lower rank fails", {T("a", seven), T("b", {2, 1, 2, 1, 2, 1})}, {T("y", seven)}),
       {"Unsupported broadcast elementwise, the output shape is [2, 2, 2, 2, 2, 2, 2], the input 0 shape is [2, 2, 2, "
        "2, 2, 2, 2], the input 1 shape is [2, 1, 2, 1, 2, 1].\n"}},
  });
}

// An arithmetic layer of class L over [1, 4, 8, 16] with the given rounding mode.
template <class L>
std::shared_ptr<Layer> WithRoundMode(const std::string& name, qxir::round_mode_t mode) {
  std::vector<TensorPtr> in = {T("a", kNhwc), T("b", kNhwc)};
  // This kind needs three inputs; with two it would fail the count test, as the row "div2" shows.
  if constexpr (std::is_same_v<L, qxir::SElementwiseDiv>) in.push_back(T("c", kNhwc));
  auto layer = Make<L>(name, in, {T("y", kNhwc)});
  // Replaces the FLOOR that Make has just set, which is how a layer gets an unset mode. The result
  // is returned as a Layer pointer, so all instances share one function type and fit into a single
  // array.
  layer->round_mode = mode;
  return layer;
}

// A shift layer moves its input from the input's shifts to the output's, by at most 31 bits either
// way in every channel; a list of one value serves every channel, and the first channel out of range
// is named.
TEST(ElementwiseV31CheckerTest, ShiftAmounts) {
  // The amount in each channel is the input's shift less the output's, positive for a move to the
  // right.
  const auto shift = [](const std::string& name, std::vector<int32_t> in, std::vector<int32_t> out,
                        bool logical = false) {
    // Three channels, so that a list of three has one entry for each and a later channel can be
    // the first at fault.
    TensorPtr x = T("x", {1, 2, 2, 3});
    TensorPtr y = T("y", {1, 2, 2, 3});
    // The shifts belong to the tensors and not to the layer, so they are set here before the layer
    // is made.
    x->shift = std::move(in);
    y->shift = std::move(out);
    // Both returns name the base pointer type because a lambda with a deduced result needs the
    // same type from each.
    if (logical) return std::shared_ptr<Layer>(Make<qxir::ElementwiseLogicalShift>(name, {x}, {y}));
    return std::shared_ptr<Layer>(Make<qxir::ElementwiseArithShift>(name, {x}, {y}));
  };
  // The limits are inclusive: 35 - 4 = 31 and 0 - 31 = -31 pass, while 4 - (-28) = 32 fails. With
  // input {4} and outputs {2, 8, 36} the channels move by 2, -4 and -32, so channel 2 is named. No
  // row gives a second list, so the switch for the quantisation checks must make no difference.
  RunCases({
      {shift("right 31", {35}, {4}), {}},
      {shift("left 31", {0}, {31}), {}},
      {shift("no shifts", {}, {}), {}},
      {shift("right 32", {4}, {-28}),
       {"shift CHECK failed: channel 0 is shifted by 32 bits (input shift 4 - output shift -28), not in the range "
        "of -31 and 31"}},
      {shift("left 32 in channel 2", {4}, {2, 8, 36}, true),
       {"shift CHECK failed: channel 2 is shifted by -32 bits (input shift 4 - output shift 36), not in the range "
        "of -31 and 31"}},
      {shift("per channel", {1, 40, 3}, {0, 0, 0}),
       {"shift CHECK failed: channel 1 is shifted by 40 bits (input shift 40 - output shift 0), not in the range "
        "of -31 and 31"}},
  });
}

// The checker warns about a name once for the life of the process, not once for each manager.
// Names used here must therefore not have been warned about by an earlier test, or the expected
// text would be missing.
TEST(ElementwiseV31CheckerTest, UnsetRoundingModeWarnsOncePerName) {
  using qxir::round_mode_t;
  // The complete text with its newline, since the captured output is compared as a whole.
  const auto warning = [](const std::string& name) {
    return "WARNING: " + name + " enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.\n";
  };
  // Recorded checks the layer twice, on V31 and on V3E, each time with a new manager. A first
  // warning must still appear only once in the text returned here.
  const auto stderr_of = [](const Layer& layer) {
    testing::internal::CaptureStderr();
    Recorded(layer, true);
    return testing::internal::GetCapturedStderr();
  };
  using Factory = std::shared_ptr<Layer> (*)(const std::string&, round_mode_t);
  // The kinds that have a rounding mode. Each entry is one instance of WithRoundMode, so the loop
  // can build any of them from a name and a mode.
  const Factory kArithmetic[] = {
      WithRoundMode<qxir::ElementwiseMul>,  WithRoundMode<qxir::ElementwiseAdd>,  WithRoundMode<qxir::ElementwiseSub>,
      WithRoundMode<qxir::ElementwiseDiv>,  WithRoundMode<qxir::SElementwiseDiv>, WithRoundMode<qxir::SElementwiseMul>,
      WithRoundMode<qxir::SElementwiseAdd>, WithRoundMode<qxir::SElementwiseSub>,
  };
  for (const Factory make : kArithmetic) {
    // Putting the kind into the name keeps the kinds apart; with one common name only the first
    // would warn. The layer made here is asked for its type and is never checked.
    const std::string name = std::string("unset_") + qxir::LayerTypeName(make("", round_mode_t::UNSET)->GetLayerType());
    // The scale-quantised kinds record their list sizes; the warning is never recorded.
    const auto unset = make(name, round_mode_t::UNSET);
    EXPECT_EQ(stderr_of(*unset), warning(name)) << name;
    EXPECT_EQ(stderr_of(*unset), "") << name << " checked again";
    // The value 7 is none of the three named modes and warns just as an unset one does. The new
    // suffix is needed because `name` has already had its warning.
    EXPECT_EQ(stderr_of(*make(name + "_other", static_cast<round_mode_t>(7))), warning(name + "_other"));
    for (const round_mode_t mode : {round_mode_t::FLOOR, round_mode_t::ROUND, round_mode_t::CEIL}) {
      // The prefix gives a name that has not been warned about, so silence can only come from the
      // mode.
      EXPECT_EQ(stderr_of(*make("set_" + name, mode)), "") << name;
    }
  }
  const auto plain = Make<qxir::ElementwiseAdd>("unset_plain", {T("a", kNhwc), T("b", kNhwc)}, {T("y", kNhwc)});
  // Make has set FLOOR, so the mode has to be cleared again for the warning to appear.
  plain->round_mode = round_mode_t::UNSET;
  testing::internal::CaptureStderr();
  // A plain addition has no quantisation lists that could add messages. The empty result therefore
  // shows that the warning is printed and not recorded.
  EXPECT_EQ(Recorded(*plain, true), Messages{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning("unset_plain"));
  // A minimum is not one of the arithmetic kinds and has nothing to warn about.
  EXPECT_EQ(stderr_of(*Make<qxir::ElementwiseMin>("min", {T("a", kNhwc), T("b", kNhwc)}, {T("y", kNhwc)})), "");
}

// A scale-quantised layer over [1, 4, 8, 16] whose lists all hold one valid value, then `edit`.
template <class L>
std::shared_ptr<L> Quantised(const std::string& name, const std::function<void(L&)>& edit,
                             Tensor::element_type_t input_type = Tensor::INT8) {
  // `input_type` applies to the first input alone; the second stays int8.
  std::vector<TensorPtr> in = {T("a", kNhwc, input_type), T("b", kNhwc)};
  if constexpr (std::is_same_v<L, qxir::SElementwiseDiv>) in.push_back(T("c", kNhwc));
  auto layer = Make<L>(name, in, {T("y", kNhwc)});
  layer->output_scale = {1};
  // The two right shifts add up to 4 + 5 = 9, the highest sumin_left_shift that an addition
  // accepts. The rows "add sumin 9" and "add sumin 10" depend on these values.
  layer->accu_right_shift = {4};
  layer->output_right_shift = {5};
  // Holds for the kinds with separate input shifts, such as the scale-quantised addition and
  // subtraction; others skip these lists at compile time.
  if constexpr (requires { layer->input_left_shift; }) {
    layer->sumin_scale = {1};
    layer->sumin_left_shift = {0};
    layer->input_left_shift = {0};
  }
  // Comes last so that a row replaces valid values and leaves the lists that it does not mention
  // valid.
  edit(*layer);
  return layer;
}

// Range tests of single lists follow the switch for the quantisation-parameter checks. The size
// test and the addition's two shift comparisons do not, so their messages also stand in a row's
// second list.
TEST(ElementwiseV31CheckerTest, QuantisationLists) {
  using Add = qxir::SElementwiseAdd;
  using Sub = qxir::SElementwiseSub;
  // Neither size message names the list at fault, so the same text serves whichever list has the
  // wrong length.
  const std::string kAddSize =
      "SElementwiseAdd CHECK failed: SElementwiseAdd only support size of vector=1 or channel on checker of "
      "quantification";
  const std::string kSubSize =
      "SElementwiseSub CHECK failed: SElementwiseSub only support size of vector=1 or channel on checker of "
      "quantification";
  const std::string kSumin =
      "sumin_left_shift CHECK failed: sumin_left_shift should not be bigger than {accu_right_shift + "
      "output_right_shift}";
  // The upper limit depends on the type of the first input: 23 for int8 and 15 for int16. A
  // difference of 20 therefore passes for int8 and fails for int16.
  const auto difference = [](int value, int highest) {
    return "{input_left_shift - sumin_left_shift} CHECK failed: {input_left_shift - sumin_left_shift}[0] = " +
           std::to_string(value) + ", not in the range of 0 and " + std::to_string(highest);
  };
  RunCases({
      {Quantised<Add>("add ok", [](Add&) {}), {}},
      {Quantised<Add>("add per channel",
                      [](Add& l) {
                        // Sixteen entries match the 16 channels. The lists left alone still hold
                        // one value, so both lengths may occur in one layer.
                        l.output_scale.assign(16, 7);
                        l.sumin_left_shift.assign(16, 1);
                        l.input_left_shift.assign(16, 1);
                      }),
       {}},
      // The size test records once; the range tests after it still run.
      {Quantised<Add>("add sizes",
                      [](Add& l) {
                        // Two lists are wrong here, one with 8 entries where 1 or 16 are allowed
                        // and one with none, yet a single size message is expected.
                        l.output_scale.assign(8, 1);
                        l.sumin_scale.clear();
                        l.accu_right_shift = {18};
                      }),
       {kAddSize, "accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17"},
       Messages{kAddSize}},
      {Quantised<Add>("add ranges",
                      [](Add& l) {
                        // The first four values lie just outside their ranges, by one. With the
                        // shift of -40 the difference becomes 0 - (-40) = 40, above 23, and this
                        // is the only finding left when the switch is off.
                        l.output_scale = {-32769};
                        l.accu_right_shift = {-1};
                        l.output_right_shift = {32};
                        l.sumin_scale = {32768};
                        l.sumin_left_shift = {-40};
                      }),
       {"output_scale CHECK failed: output_scale[0] = -32769, not in the range of -32768 and 32767",
        "accu_right_shift CHECK failed: accu_right_shift[0] = -1, not in the range of 0 and 17",
        "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31",
        "sumin_scale CHECK failed: sumin_scale[0] = 32768, not in the range of -32768 and 32767", difference(40, 23)},
       Messages{difference(40, 23)}},
      // The shift-difference and sumin tests run whatever the switch.
      {Quantised<Add>("add diff int8", [](Add& l) { l.input_left_shift = {20}; }), {}},
      {Quantised<Add>(
           "add diff int16", [](Add& l) { l.input_left_shift = {20}; }, Tensor::INT16),
       {difference(20, 15)}},
      {Quantised<Add>("add diff negative",
                      [](Add& l) {
                        // 2 - 3 = -1 falls below the lower limit of 0. The shift of 3 stays under
                        // the sum of 9, so the sumin test is quiet.
                        l.input_left_shift = {2};
                        l.sumin_left_shift = {3};
                      }),
       {difference(-1, 23)}},
      {Quantised<Add>(
           "add diff negative int16",
           [](Add& l) {
             // The same difference fails for int16 as well; only the upper limit printed in the
             // message changes.
             l.input_left_shift = {2};
             l.sumin_left_shift = {3};
           },
           Tensor::INT16),
       {difference(-1, 15)}},
      // Formed in eight bits the difference -128 - 127 would wrap to 1 and pass.
      {Quantised<Add>("add diff wide",
                      [](Add& l) {
                        // The difference is -128 - 127 = -255. The right shifts are at the top of
                        // their ranges and add up to 17 + 31 = 48, still less than 127, so the
                        // sumin test fails too.
                        l.input_left_shift = {-128};
                        l.sumin_left_shift = {127};
                        l.accu_right_shift = {17};
                        l.output_right_shift = {31};
                      }),
       {difference(-255, 23), kSumin}},
      {Quantised<Add>("add sumin 9",
                      [](Add& l) {
                        // Equal to the sum 4 + 5 = 9, and the test refuses only what is bigger.
                        l.sumin_left_shift = {9};
                        l.input_left_shift = {9};
                      }),
       {}},
      {Quantised<Add>("add sumin 10",
                      [](Add& l) {
                        l.sumin_left_shift = {10};
                        // Raised together with sumin_left_shift so that their difference stays 0
                        // and the sumin test alone reports.
                        l.input_left_shift = {10};
                      }),
       {kSumin}},
      // Entries are paired by index: the second sumin_left_shift has no partner in the other lists.
      {Quantised<Add>("add pairs",
                      [](Add& l) {
                        // Only index 0 is compared: 30 - 0 = 30, above 23. The 40s after it would
                        // fail both tests if the single entries of the other lists were reused for
                        // them.
                        l.input_left_shift = {30};
                        l.sumin_left_shift.assign(16, 40);
                        l.sumin_left_shift[0] = 0;
                      }),
       {difference(30, 23)}},
      {Quantised<Sub>("sub ok", [](Sub&) {}), {}},
      // An empty entry of the output's record is no list of another length but a missing entry, which
      // the conversion names with the layer.
      {Quantised<Add>("add without an accumulator shift", [](Add& l) { l.accu_right_shift.clear(); }), {}},
      {Quantised<Sub>("sub of an empty record",
                      [](Sub& l) {
                        // All three lists of the output's record are empty and nothing is
                        // recorded. An empty sumin_scale, in contrast, counts as a wrong size.
                        l.output_scale.clear();
                        l.accu_right_shift.clear();
                        l.output_right_shift.clear();
                      }),
       {}},
      {Quantised<Sub>("sub r5", [](Sub& l) { l.sumin_left_shift = {-23}; }),
       {"sumin_left_shift CHECK failed: sumin_left_shift[0] = -23, not in the range of -22 and 31"},
       Messages{}},
      // input_left_shift takes no part in a subtraction's tests; an empty list fails the size test.
      {Quantised<Sub>("sub sizes",
                      [](Sub& l) {
                        // Two entries match neither 1 nor 16 channels, and 127 is far from the
                        // other shifts, but neither draws a message of its own. The 32 is above 4
                        // + 5 = 9 without the sumin message, which shows that this comparison
                        // belongs to additions.
                        l.input_left_shift = {127, 127};
                        l.sumin_scale.clear();
                        l.sumin_left_shift = {32};
                      }),
       {kSubSize, "sumin_left_shift CHECK failed: sumin_left_shift[0] = 32, not in the range of -22 and 31"},
       Messages{kSubSize}},
      {Quantised<qxir::SElementwiseMul>("mul ranges",
                                        [](qxir::SElementwiseMul& l) {
                                          // Lists of two and three entries for 16 channels draw no
                                          // size message from a multiplication. The entries are
                                          // searched in order and the first bad index is named: 1,
                                          // 2 and 1. The limits 0, 17 and 31 themselves pass.
                                          l.output_scale = {1, 40000};
                                          l.accu_right_shift = {0, 17, 18};
                                          l.output_right_shift = {31, -1};
                                        }),
       {"output_scale CHECK failed: output_scale[1] = 40000, not in the range of -32768 and 32767",
        "accu_right_shift CHECK failed: accu_right_shift[2] = 18, not in the range of 0 and 17",
        "output_right_shift CHECK failed: output_right_shift[1] = -1, not in the range of 0 and 31"},
       Messages{}},
      // A division has no size test.
      {Quantised<qxir::SElementwiseDiv>("div ranges",
                                        [](qxir::SElementwiseDiv& l) {
                                          // The emptied output_scale is passed over, and only the
                                          // shift of 40, above 31, is reported.
                                          l.output_scale.clear();
                                          l.output_right_shift = {40};
                                        }),
       {"output_right_shift CHECK failed: output_right_shift[0] = 40, not in the range of 0 and 31"},
       Messages{}},
  });
}

// Captures standard error around a manager's whole-model check.
int32_t CheckModel(V31CheckerManager& manager, const LayerList& layers, std::string* report) {
  // The manager prints its report to standard error, so the capture has to be open before the
  // check starts and is closed before the status is returned.
  testing::internal::CaptureStderr();
  const int32_t status = manager.Check(layers);
  *report = testing::internal::GetCapturedStderr();
  return status;
}

TEST(ElementwiseV31CheckerTest, HigherRankInputIsAFindingAndTheNextLayerIsChecked) {
  // One tensor is the output of the first layer and an input of the second, which makes the two
  // layers a connected model.
  const TensorPtr mid = T("mid", kNhwc);
  // Each layer has one fault: a first input of rank 5 under an output of rank 4, and an int32
  // second input. If the first finding ended the run, the second layer would have no entry.
  const LayerList layers = {
      Make<qxir::ElementwiseMin>("first", {T("wide", {1, 1, 4, 8, 16}), T("b", kNhwc)}, {mid}),
      Make<qxir::ElementwiseMax>("second", {mid, T("c", kNhwc, Tensor::INT32)}, {T("y", kNhwc)}),
  };
  for (const bool is_v3e : {false, true}) {
    for (const bool check_quanti_param : {true, false}) {
      V31CheckerManager manager({"ddr", "ddr", "ddr"}, {}, check_quanti_param, is_v3e);
      std::string report;
      // The status is 1 when layers have findings, with the quantisation checks on or off.
      EXPECT_EQ(CheckModel(manager, layers, &report), 1);
      const std::map<std::string, Messages> want = {
          {"first",
           {"first layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 5, and the maxshape_nhwc shape is 4"}},
          {"second", {"c data type error! expected type: [int8 int16 ], but you provided type : int32"}},
      };
      // Comparing the complete map also excludes entries for other layers and further messages for
      // these two.
      EXPECT_EQ(manager.layer_messages, want);
      EXPECT_NE(report.find("Layer second\n"), std::string::npos) << report;
    }
  }
}

TEST(ElementwiseV31CheckerDeathTest, UnregisteredKindIsUnreachable) {
  // ElementwiseAbs is a kind that this checker does not handle. Given one, it ends the process
  // instead of recording a message, so kinds have to be matched to checkers before Check is
  // called.
  const qxir::ElementwiseAbs abs("abs", {T("a", kNhwc)}, {T("y", kNhwc)});
  V31CheckerManager manager({}, {}, true, false);
  // The statement runs in a child process, so the test program itself survives; the text is
  // matched against what the child writes to standard error.
  EXPECT_DEATH(ElementwiseV31Checker().Check(abs, manager), "unreachable code");
}

// Random layers of every element-wise and lookup-table kind, run through the checker set.
class Randomiser {
 public:
  // Equal seeds give equal sequences of numbers, so a failure can be repeated.
  explicit Randomiser(uint32_t seed) : engine_(seed) {}

  // `n` must be at least 1: for 0 the upper bound n - 1 would wrap to the largest 32-bit value.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  uint32_t Dim() {
    // One size in ten is 0, one in ten is too large for some axis, and the others are 1 to 4.
    switch (Below(10)) {
      case 0:
        return 0;
      case 1:
        // 4097 and 65537 are one above the limits of 4096 and 65536 that the size messages name.
        return std::vector<uint32_t>{4097, 65537, 1u << 20, UINT32_MAX}[Below(4)];
      default:
        return 1 + Below(4);
    }
  }
  // Starts from the shape that the layer's tensors share and changes it now and then, so that many
  // layers get past the rank and size tests while others fail at each of them.
  TensorPtr Feature(const std::vector<uint32_t>& like) {
    if (OneIn(10)) return nullptr;
    std::vector<uint32_t> shape = like;
    if (OneIn(4)) shape.resize(Below(12), 1);  // ranks 0 to 11
    // Each size is replaced with a chance of one in five, so longer shapes are more often altered.
    for (uint32_t& d : shape) {
      if (OneIn(5)) d = Dim();
    }
    // A quarter of the tensors take any type code from 0 to 16; the others are int8 or int16 in
    // equal parts, the two types that the checker accepts.
    const auto type =
        OneIn(4) ? static_cast<Tensor::element_type_t>(Below(17)) : (OneIn(2) ? Tensor::INT8 : Tensor::INT16);
    return T("t" + std::to_string(Below(1000)), shape, type);
  }
  std::vector<TensorPtr> Tensors(size_t usual, const std::vector<uint32_t>& like) {
    // One list in eight gets a count from 0 to 6, which may also happen to be the usual one.
    const size_t count = OneIn(8) ? Below(7) : usual;
    std::vector<TensorPtr> tensors;
    for (size_t i = 0; i < count; ++i) tensors.push_back(Feature(like));
    return tensors;
  }
  template <class V>
  V List(uint32_t channels) {
    size_t size = 0;
    // The first three choices are an empty list, a single value and one value for each channel;
    // the fourth has 0 to 39 entries and is mostly a wrong length.
    switch (Below(4)) {
      case 0:
        size = 0;
        break;
      case 1:
        size = 1;
        break;
      case 2:
        size = channels;
        break;
      default:
        size = Below(40);
        break;
    }
    // The cap limits the memory a list can take if a caller passes a huge channel count.
    V values(std::min<size_t>(size, 4096));
    for (auto& v : values) {
      // Half the values lie between -8 and 31, around the limits of the shifts. The others take
      // any 32 bits and are then converted to the element type of the list.
      v = static_cast<typename V::value_type>(OneIn(2) ? static_cast<int32_t>(Below(40)) - 8
                                                       : static_cast<int32_t>(engine_()));
    }
    return values;
  }
  // Codes 0 to 5 are drawn without regard to which of them name a mode.
  qxir::round_mode_t RoundMode() { return static_cast<qxir::round_mode_t>(Below(6)); }

 private:
  // All draws come from this one engine, so adding, removing or moving a call changes everything
  // generated after it.
  std::mt19937 engine_;
};

template <class L>
std::shared_ptr<Layer> RandomLayer(Randomiser& random, size_t inputs) {
  // The common shape has one to seven dimensions of size 1 to 3. The small sizes keep a 1
  // frequent, which is what broadcasting needs.
  std::vector<uint32_t> like(1 + random.Below(7));
  for (uint32_t& d : like) d = 1 + random.Below(3);
  const uint32_t channels = like.back();
  // The three arguments draw from the same engine in an order that C++ leaves open, so a seed need
  // not give the same layers with another compiler.
  auto layer = std::make_shared<L>("layer" + std::to_string(random.Below(20)), random.Tensors(inputs, like),
                                   random.Tensors(1, like));
  // Each group of fields is filled only when L has it, which lets one function serve arithmetic,
  // comparison, shift and lookup-table layers.
  if constexpr (requires { layer->round_mode; }) layer->round_mode = random.RoundMode();
  if constexpr (requires { layer->output_scale; }) {
    layer->output_scale = random.List<qxir::ScaleVector>(channels);
    layer->accu_right_shift = random.List<qxir::ShiftVector>(channels);
    layer->output_right_shift = random.List<qxir::ShiftVector>(channels);
  }
  // Asked separately from output_scale because some scale-quantised kinds have the output's lists
  // but no input shifts.
  if constexpr (requires { layer->input_left_shift; }) {
    layer->input_left_shift = random.List<qxir::ShiftVector>(channels);
    layer->sumin_scale = random.List<qxir::ScaleVector>(channels);
    layer->sumin_left_shift = random.List<qxir::ShiftVector>(channels);
  }
  return layer;
}

TEST(ElementwiseV31CheckerPropertyTest, RandomLayersRecordOrPass) {
  using Factory = std::function<std::shared_ptr<Layer>(Randomiser&)>;
  // Each factory is paired with the type that its layer must report. The number given to
  // RandomLayer is the usual input count of the kind; an addition takes 2 or 5 with equal chance.
  const std::vector<std::pair<Layer::layer_type_t, Factory>> kinds = {
      {Layer::ElementwiseMul, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseMul>(r, 2); }},
      {Layer::SELEMENTWISE_MUL, [](Randomiser& r) { return RandomLayer<qxir::SElementwiseMul>(r, 2); }},
      {Layer::ElementwiseAdd, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseAdd>(r, r.OneIn(2) ? 2 : 5); }},
      {Layer::SELEMENTWISE_ADD, [](Randomiser& r) { return RandomLayer<qxir::SElementwiseAdd>(r, 2); }},
      {Layer::ElementwiseSub, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseSub>(r, 2); }},
      {Layer::SELEMENTWISE_SUB, [](Randomiser& r) { return RandomLayer<qxir::SElementwiseSub>(r, 2); }},
      {Layer::ElementwiseDiv, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseDiv>(r, 2); }},
      {Layer::SElementwiseDiv, [](Randomiser& r) { return RandomLayer<qxir::SElementwiseDiv>(r, 3); }},
      {Layer::ELEMENTWISE_MIN, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseMin>(r, 2); }},
      {Layer::ELEMENTWISE_MAX, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseMax>(r, 2); }},
      {Layer::ElmentwiseBitAnd, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseBitAnd>(r, 2); }},
      {Layer::ElmentwiseBitOr, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseBitOr>(r, 2); }},
      {Layer::ElmentwiseBitXor, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseBitXor>(r, 2); }},
      {Layer::ElmentwiseEqual, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseEqual>(r, 2); }},
      {Layer::ElmentwiseNotEqual, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseNotEqual>(r, 2); }},
      {Layer::ElmentwiseGreater, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseGreater>(r, 2); }},
      {Layer::ElmentwiseLessOrEqual, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseLessOrEqual>(r, 2); }},
      {Layer::ElmentwiseGreaterOrEqual,
       [](Randomiser& r) { return RandomLayer<qxir::ElementwiseGreaterOrEqual>(r, 2); }},
      {Layer::ElmentwiseLess, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseLess>(r, 2); }},
      {Layer::ElmentwiseLogicalShift, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseLogicalShift>(r, 1); }},
      {Layer::ElmentwiseArithShift, [](Randomiser& r) { return RandomLayer<qxir::ElementwiseArithShift>(r, 1); }},
      {Layer::Lut2, [](Randomiser& r) { return RandomLayer<qxir::Lut2Layer>(r, 1); }},
      {Layer::LutFast, [](Randomiser& r) { return RandomLayer<qxir::LutFastLayer>(r, 1); }},
      {Layer::SLookupTable, [](Randomiser& r) { return RandomLayer<qxir::SLutLayer>(r, 1); }},
  };
  // Guards the table against a lost entry, and the last expectation below multiplies by the same
  // 24. A new kind needs both numbers raised.
  ASSERT_EQ(kinds.size(), 24u);
  const std::shared_ptr<V31CheckerSet> checkers = CreateV31Checkers();
  Randomiser random(20240611);
  size_t layers_with_findings = 0;
  // Opened once around all rounds, since unset rounding modes would otherwise fill the test
  // output. It must be closed again after the loop.
  testing::internal::CaptureStderr();  // the rounding-mode warnings
  for (int round = 0; round < 200; ++round) {
    for (const auto& [type, make] : kinds) {
      const std::shared_ptr<Layer> layer = make(random);
      // The type also selects the checker below, so a wrong pair in the table would send a layer
      // to another kind's checker.
      ASSERT_EQ(layer->GetLayerType(), type);
      // A new manager for each layer, so that its messages belong to this layer alone; the switch
      // and the march are drawn at random.
      V31CheckerManager manager({}, {}, random.OneIn(2), random.OneIn(2));
      checkers->at(type)->Check(*layer, manager);
      for (const auto& [name, messages] : manager.layer_messages) {
        // Names repeat between layers, as only 20 are drawn from, but a manager sees one layer and
        // must file everything under its name.
        EXPECT_EQ(name, layer->name);
        for (const std::string& message : messages) EXPECT_FALSE(message.empty());
      }
      // This kind is refused whatever its tensors are, so even a random layer has one exact
      // answer.
      if (type == Layer::SLookupTable) {
        EXPECT_EQ(manager.layer_messages[layer->name],
                  Messages{"Feature number CHECK failed: " + layer->name + ", SLut layer is no longer supported."});
      }
      // Counts layers and not messages, so that the total can be compared with the 200 x 24 = 4800
      // layers checked.
      layers_with_findings += manager.layer_messages.empty() ? 0 : 1;
    }
  }
  // Ends the capture and drops the text; the test of the warnings compares their wording.
  testing::internal::GetCapturedStderr();
  // Both outcomes occur: the random layers reach the passing paths as well as the findings.
  EXPECT_GT(layers_with_findings, 0u);
  // Being below 4800 means that at least one random layer passed without a finding.
  EXPECT_LT(layers_with_findings, 200u * 24u);
}

}  // namespace
}  // namespace qxdk::checker
