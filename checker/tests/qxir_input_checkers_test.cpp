// The march-independent checkers of quantised inputs, activations, the four-dimensional single-tensor
// kinds, channel max, the linear layers, lookup tables and matrix products: one table per checker,
// a random sweep that must never end the process, and one whole-model report.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/qxir_checkers.h"
#include "qxir/all_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;
using LayerPtr = std::shared_ptr<qxir::Layer>;
using Messages = std::vector<std::string>;
using Shape = std::vector<uint32_t>;

// Each call makes a new tensor, even for a name already used. Layers are connected only by passing
// the same pointer to both, so tests that need a shared tensor keep it in a variable.
TensorPtr T(const std::string& name, Shape shape) { return std::make_shared<Tensor>(name, std::move(shape)); }

// Returns the concrete class rather than LayerPtr, so that a test can set attributes such as
// group_number or is_transa_ before the check. The result still converts to LayerPtr where a table
// or model needs it.
template <class LayerClass>
std::shared_ptr<LayerClass> Make(const std::string& name, TensorList inputs, TensorList outputs) {
  return std::make_shared<LayerClass>(name, std::move(inputs), std::move(outputs));
}

// Runs one checker on one layer and returns what it recorded under the layer's name.
Messages Recorded(const QxirChecker& checker, const qxir::Layer& layer, QxirCheckerManager& manager) {
  // The lookup uses find, so a layer with no entry yields an empty list, and an expected value of
  // {} means that nothing was recorded. The result is a copy and outlives the manager. The checker
  // runs against the tables the caller has put into this manager.
  checker.Check(layer, manager);
  const auto found = manager.layer_messages.find(layer.name);
  return found == manager.layer_messages.end() ? Messages{} : found->second;
}

// A new manager for each call keeps the messages of one case out of the next, although the cases
// reuse layer names. Its graph tables are left unfilled, so a checker that asks who reads or
// writes a tensor needs the overload above.
Messages Recorded(const QxirChecker& checker, const qxir::Layer& layer) {
  QxirCheckerManager manager;
  return Recorded(checker, layer, manager);
}

// The manager's graph tables of `layers`, filled by its own Check, with whatever that run
// recorded dropped.
void FillTables(QxirCheckerManager& manager, const LayerList& layers) {
  // The run prints its report to stderr, so the output is captured and thrown away. Both message
  // maps are then cleared: the checker under test runs a second time on the same layer name, and
  // findings left from this run would mix with its own.
  testing::internal::CaptureStderr();
  manager.Check(layers);
  // Ends the capture begun above. GoogleTest allows one stderr capture at a time, so leaving this
  // out would break the next one.
  testing::internal::GetCapturedStderr();
  manager.layer_messages.clear();
  manager.network_messages.clear();
}

using LayerFactory = std::function<LayerPtr(TensorList, TensorList)>;

// Hides the layer class behind one function type, so that a table can hold factories of unrelated
// classes. The lambda captures nothing, and its shared_ptr to LayerClass converts to LayerPtr on
// return.
template <class LayerClass>
LayerFactory Factory() {
  return [](TensorList inputs, TensorList outputs) { return Make<LayerClass>("layer", inputs, outputs); };
}

// The checker is held by shared_ptr because several entries may use one instance, as the pooling
// kinds below do.
struct CheckerKind {
  const char* name;
  std::shared_ptr<QxirChecker> checker;
  LayerFactory make;
};

// Every kind of the shared four-dimensional body, with the class of each of its layer types.
std::vector<CheckerKind> FourDimKinds() {
  // One instance serves the six pooling layer types, while each of the other kinds gets a checker
  // of its own.
  const auto pool = std::make_shared<PoolQxirChecker>();
  return {
      {"AveragePooling", pool, Factory<qxir::AvgPoolingLayer>()},
      {"MaxPooling", pool, Factory<qxir::MaxPoolingLayer>()},
      {"GlobalAveragePooling", pool, Factory<qxir::GlobalAvgPoolingLayer>()},
      {"GlobalMaxPooling", pool, Factory<qxir::GlobalMaxPoolingLayer>()},
      {"SAveragePooling", pool, Factory<qxir::SAvgPoolingLayer>()},
      {"SGlobalAveragePooling", pool, Factory<qxir::SGlobalAvgPoolingLayer>()},
      {"ChannelSum", std::make_shared<ChannelSumQxirChecker>(), Factory<qxir::ChannelSumLayer>()},
      {"MEAN", std::make_shared<MeanQxirChecker>(), Factory<qxir::MeanLayer>()},
      {"ReLUX", std::make_shared<ReluXQxirCHecker>(), Factory<qxir::ReluX>()},
      {"Reshape", std::make_shared<ReshapeQxirChecker>(), Factory<qxir::ReshapeLayer>()},
      {"RoiResize", std::make_shared<RoiResizeQxirChecker>(), Factory<qxir::RoiResizeLayer>()},
      {"ScaleRelu", std::make_shared<ScaleReluQxirChecker>(), Factory<qxir::ScaleRelu>()},
      {"STEPWISE_FIT", std::make_shared<StepwiseFitQxirChecker>(), Factory<qxir::StepwiseFit>()},
  };
}

// The expected list is compared whole and in order, so an extra, missing or reordered message
// fails the case. The tables fill these fields by position, so their order here must match the
// initialisers.
struct TensorCase {
  const char* name;
  TensorList inputs;
  TensorList outputs;
  Messages expected;
};

TEST(QxirFourDimCheckerTest, OneInputAndOneOutputOfRankFour) {
  // Some cases hold two faults to fix the order of the checks. The rank-0 input comes with a null
  // output, yet only the input's rank is expected: inputs are examined before outputs, and the
  // first fault ends the check.
  const TensorPtr in = T("in", {1, 8, 8, 16}), out = T("out", {1, 4, 4, 16});
  const TensorCase cases[] = {
      {"passes", {in}, {out}, {}},
      {"zero dimensions are no rank fault", {T("in", {0, 0, 0, 0})}, {T("out", {1, 0, 4, 4})}, {}},
      {"two inputs", {in, in}, {out}, {"Expect number of inputs: 1, but 2 provided."}},
      {"no input", {}, {out}, {"Expect number of inputs: 1, but 0 provided."}},
      {"null input", {nullptr}, {out}, {"Tensor input 0 cannot be null"}},
      {"rank-3 input", {T("in3", {8, 8, 16})}, {out}, {"Tensor in3 expects be 4 dimensions, but 3 provided."}},
      {"rank-0 input", {T("in0", {})}, {nullptr}, {"Tensor in0 expects be 4 dimensions, but 0 provided."}},
      {"no output", {in}, {}, {"Expect number of outputs: 1, but 0 provided."}},
      {"two outputs", {in}, {out, out}, {"Expect number of outputs: 1, but 2 provided."}},
      {"null output", {in}, {nullptr}, {"Tensor output 0 cannot be null"}},
      {"rank-5 output", {in}, {T("out5", {1, 1, 4, 4, 16})}, {"Tensor out5 expects be 4 dimensions, but 5 provided."}},
  };
  // Runs every case on every kind, 13 kinds by 11 cases, so all of them must give the same texts.
  // A new kind joins these cases by its entry in FourDimKinds alone.
  for (const CheckerKind& kind : FourDimKinds()) {
    for (const TensorCase& c : cases) {
      const LayerPtr layer = kind.make(c.inputs, c.outputs);
      EXPECT_EQ(Recorded(*kind.checker, *layer), c.expected) << kind.name << ": " << c.name;
    }
  }
}

TEST(QxirSPReluCheckerTest, TwoInputsAndOneOutputOfRankFour) {
  // The second input must have rank four just like the first. The case "first fault only" holds
  // three faults, two inputs of rank 1 and no output, and expects one message, the one for the
  // first input.
  const TensorPtr in = T("in", {1, 8, 8, 16}), slope = T("slope", {1, 1, 1, 16}), out = T("out", {1, 8, 8, 16});
  const TensorCase cases[] = {
      {"passes", {in, slope}, {out}, {}},
      {"one input", {in}, {out}, {"Expect number of inputs: 2, but 1 provided."}},
      {"null second input", {in, nullptr}, {out}, {"Tensor input 1 cannot be null"}},
      {"rank-1 second input", {in, T("s1", {16})}, {out}, {"Tensor s1 expects be 4 dimensions, but 1 provided."}},
      {"first fault only", {T("a", {8}), T("b", {8})}, {}, {"Tensor a expects be 4 dimensions, but 1 provided."}},
      {"rank-3 output", {in, slope}, {T("o3", {8, 8, 16})}, {"Tensor o3 expects be 4 dimensions, but 3 provided."}},
  };
  const SPReluQxirChecker checker;
  for (const TensorCase& c : cases) {
    EXPECT_EQ(Recorded(checker, *Make<qxir::SPRelu>("sprelu", c.inputs, c.outputs)), c.expected) << c.name;
  }
}

TEST(QxirQuantiInputCheckerTest, OnlyTheBoxInputOfRoiAlignIsChecked) {
  // Messages are expected only for reader_kind 1. The cases with kinds 0, 2 and 3 carry a wrong
  // rank, a missing or null output, or a writer, and still expect nothing, which shows that the
  // reader is examined before anything else about the layer.
  struct Case {
    const char* name;
    bool scale_quantised;
    TensorList inputs;
    TensorList outputs;
    bool written;     // a layer "writer" produces the quantised input's input
    int reader_kind;  // 0 none, 1 RoiAlign reads it last, 2 RoiAlign reads it first, 3 a convolution first
    Messages expected;
  };
  const Shape boxes = {1, 5, 4};
  // With reader kind 1 the checks come in steps. A wrong count, a null input or a wrong rank ends
  // the check: the rank-4 case also differs at index 2 (5 against 6) and has a writer, but gets
  // one message. A shape difference does not end it: {2, 5, 7} against {3, 6, 7} reports index 0
  // alone, skips index 1, and goes on to report the writer.
  const Case cases[] = {
      {"read first by a convolution", false, {T("in", {1, 5})}, {T("q", {1, 6, 4, 1})}, true, 3, {}},
      {"feeds RoiAlign's first input", false, {T("in", {1, 5})}, {T("q", {2})}, true, 2, {}},
      {"no reader", false, {T("in", {1, 5})}, {T("q", {1, 6})}, true, 0, {}},
      {"no output", false, {T("in", boxes)}, {}, true, 0, {}},
      {"null output", false, {T("in", boxes)}, {nullptr}, true, 0, {}},
      {"equal rank-3 shapes", false, {T("in", boxes)}, {T("q", boxes)}, false, 1, {}},
      {"rank 4 gets the rank message alone",
       false,
       {T("in", {1, 1, 5, 4})},
       {T("q", {1, 1, 6, 4})},
       true,
       1,
       {"Tensor in expects be 3 dimensions, but 4 provided."}},
      {"two inputs",
       true,
       {T("in", boxes), T("in2", boxes)},
       {T("q", boxes)},
       false,
       1,
       {"Expect number of inputs: 1, but 2 provided."}},
      {"null input", true, {nullptr}, {T("q", boxes)}, false, 1, {"Tensor input 0 cannot be null"}},
      {"shapes differ at index 1",
       false,
       {T("in", {1, 5, 4})},
       {T("q", {1, 6, 4})},
       false,
       1,
       {"Input and output tensor are expected to have the same shape, but different shapes provided.\n The 1th "
        "dimension of input is 5 while the 1th dimension of output is 6"}},
      {"input written by a layer",
       true,
       {T("in", boxes)},
       {T("q", boxes)},
       true,
       1,
       {"The input tensor of (S)QuantiInput should have no definer, but writer defines its input"}},
      {"first difference only, then the writer",
       true,
       {T("in", {2, 5, 7})},
       {T("q", {3, 6, 7})},
       true,
       1,
       {"Input and output tensor are expected to have the same shape, but different shapes provided.\n The 0th "
        "dimension of input is 2 while the 0th dimension of output is 3",
        "The input tensor of (S)QuantiInput should have no definer, but writer defines its input"}},
  };
  for (const Case& c : cases) {
    // Both layer classes go through the same checker, so the variable has the base type and the
    // case picks the class.
    LayerPtr quanti;
    if (c.scale_quantised) {
      quanti = Make<qxir::SQuantiInputLayer>("quanti", c.inputs, c.outputs);
    } else {
      quanti = Make<qxir::QuantiInputLayer>("quanti", c.inputs, c.outputs);
    }
    LayerList model;
    // The writer takes the quantised layer's own input pointer as its output, which is how the
    // manager finds a producer for it. Cases with written set must therefore have a first input
    // that is not null.
    if (c.written) model.push_back(Make<qxir::ReluLayer>("writer", {T("raw", {1})}, {c.inputs[0]}));
    model.push_back(quanti);
    // This is null for the cases without an output or with a null one. They use reader_kind 0, so
    // the null never becomes an input of a reader.
    const TensorPtr read = c.outputs.empty() ? nullptr : c.outputs[0];
    const TensorPtr feature = T("feature", {1, 8, 8, 16});
    // The two kinds differ only in the position of the tensor. In {feature, read} it is the last
    // input, which makes it the box input; in {read, feature} it is the feature map, and the
    // checker leaves the layer alone.
    if (c.reader_kind == 1 || c.reader_kind == 2) {
      const TensorList roi_inputs = c.reader_kind == 1 ? TensorList{feature, read} : TensorList{read, feature};
      model.push_back(std::make_shared<qxir::ROIAlignLayer>("roi", roi_inputs, TensorList{T("pooled", {5, 2, 2, 16})}));
    } else if (c.reader_kind == 3) {
      // The convolution must be added before the RoiAlign layer. RoiAlign still reads the tensor
      // last here, but since it is not the first reader in the model, no message is expected.
      model.push_back(Make<qxir::ConvolutionLayer>("conv", {read}, {T("conv_out", {1})}));
      model.push_back(std::make_shared<qxir::ROIAlignLayer>("roi", TensorList{feature, read}, TensorList{}));
    }
    // The same manager has to serve both calls, and FillTables has to come first: the checker
    // learns the readers and the writer of a tensor from the tables that this run leaves behind.
    QxirCheckerManager manager;
    FillTables(manager, model);
    EXPECT_EQ(Recorded(QuantiInputQxirChecker(), *quanti, manager), c.expected) << c.name;
  }
}

TEST(QxirReluCheckerTest, RanksFourOrFive) {
  const TensorPtr r4 = T("r4", {1, 8, 8, 16}), r5 = T("r5", {1, 2, 8, 8, 16});
  // Input and output ranks are tested against the range separately and not against each other, so
  // 4 with 5 passes. Null tensors come before ranks: the case "null output" has a rank-3 input but
  // expects only the null message. With both tensors null, only the input is named.
  const TensorCase cases[] = {
      {"4 and 4", {r4}, {r4}, {}},
      {"4 and 5", {r4}, {r5}, {}},
      {"5 and 4", {r5}, {r4}, {}},
      {"5 and 5", {r5}, {r5}, {}},
      {"3 and 4",
       {T("r3", {8, 8, 16})},
       {r4},
       {"relu layer, the input and output shape should be in range [4, 5]. But the input shape is 3, and the output "
        "shape is 4"}},
      {"5 and 6",
       {r5},
       {T("r6", {1, 1, 1, 1, 1, 1})},
       {"relu layer, the input and output shape should be in range [4, 5]. But the input shape is 5, and the output "
        "shape is 6"}},
      {"0 and 0",
       {T("s", {})},
       {T("s2", {})},
       {"relu layer, the input and output shape should be in range [4, 5]. But the input shape is 0, and the output "
        "shape is 0"}},
      {"two inputs",
       {r4, r4},
       {r4},
       {"relu layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, and "
        "the number of output is: 1"}},
      {"no output",
       {r4},
       {},
       {"relu layer, number of input should be: 1, number of output should be: 1. But the number of input is: 1, and "
        "the number of output is: 0"}},
      {"null input", {nullptr}, {nullptr}, {"Tensor input 0 cannot be null"}},
      {"null output", {T("r3", {8, 8, 16})}, {nullptr}, {"Tensor output 0 cannot be null"}},
  };
  for (const TensorCase& c : cases) {
    EXPECT_EQ(Recorded(ReluQxirChecker(), *Make<qxir::ReluLayer>("relu", c.inputs, c.outputs)), c.expected) << c.name;
  }
}

TEST(QxirChannelMaxCheckerTest, OutputChannelsFollowTheGroupNumber) {
  // The two flags choose the rule for the output's last dimension: one flag asks for group_number
  // channels, both ask for twice that, and with neither the channel count is free.
  struct Case {
    const char* name;
    bool keep_score;
    bool keep_index;
    int32_t group_number;
    TensorList inputs;
    TensorList outputs;
    Messages expected;
  };
  const TensorPtr in = T("in", {1, 8, 8, 64});
  // Only the last dimension varies, because the tested rule concerns nothing but the channel
  // count.
  const auto out = [](uint32_t channels) { return TensorList{T("out", {1, 8, 8, channels})}; };
  // This text and the next are prefixes. Each case appends its group number and the channel count
  // it provides.
  const std::string one =
      "When keep_score != keep_index, the number of channels of output is expected to be "
      "1*group_num (group_num=";
  const std::string two =
      "When keep_score = true, the number of channels of output is expected to be 2*group_num "
      "(group_num=";
  const int32_t kLowest = std::numeric_limits<int32_t>::min();
  // The extreme cases fix the width of the arithmetic. With group number 1073741824 and both
  // flags, twice the number is 2147483648, one more than a signed 32-bit value can hold, and an
  // output with that many channels must pass. Negative group numbers must never match a channel
  // count and are printed with their sign. An input or output without dimensions leaves the
  // comparison out, so 16 channels for 8 groups goes unreported there.
  const Case cases[] = {
      {"score only, 16 for 8 groups", true, false, 8, {in}, out(16), {one + "8), but 16 provided."}},
      {"score and index, 16 for 8 groups", true, true, 8, {in}, out(16), {}},
      {"index only, 8 for 8 groups", false, true, 8, {in}, out(8), {}},
      {"index only, 16 for 8 groups", false, true, 8, {in}, out(16), {one + "8), but 16 provided."}},
      {"score and index, 8 for 8 groups", true, true, 8, {in}, out(8), {two + "8), but 8 provided."}},
      {"neither flag", false, false, 8, {in}, out(3), {}},
      // In 32 bits 2 * -2147483644 wraps to 8 and -1 reads as 4294967295.
      {"negative group count wrapping onto 8",
       true,
       true,
       -2147483644,
       {in},
       out(8),
       {two + "-2147483644), but 8 provided."}},
      {"negative group count against the largest channel count",
       true,
       false,
       -1,
       {in},
       out(4294967295u),
       {one + "-1), but 4294967295 provided."}},
      {"lowest group number", false, true, kLowest, {in}, out(0), {one + "-2147483648), but 0 provided."}},
      {"group number 2^30", true, true, 1073741824, {in}, out(2147483648u), {}},
      {"input without dimensions", true, false, 8, {T("in0", {})}, out(16), {}},
      {"output without dimensions", true, false, 8, {in}, {T("out0", {})}, {}},
      {"null input", true, false, 8, {nullptr}, out(16), {"Tensor input 0 cannot be null"}},
      {"null output", true, false, 8, {in}, {nullptr}, {"Tensor output 0 cannot be null"}},
      {"two outputs",
       true,
       true,
       8,
       {in},
       {in, in},
       {"cm layer, number of input should be: 1, number of output should be: 1. But the number of input is: 1, and "
        "the number of output is: 2"}},
  };
  for (const Case& c : cases) {
    const auto layer = Make<qxir::ChannelMaxLayer>("cm", c.inputs, c.outputs);
    // The attributes are set after construction on the concrete type, and before Recorded, which
    // sees the layer only as its base class.
    layer->keep_score = c.keep_score;
    layer->keep_index = c.keep_index;
    layer->group_number = c.group_number;
    EXPECT_EQ(Recorded(ChannelMaxQxirChecker(), *layer), c.expected) << c.name;
  }
}

TEST(QxirChannelMaxCheckerTest, LayerOfAnotherClassIsAnInternalError) {
  // The shapes are well formed and the counts are right, so the layer's class is the only thing
  // that can stop the checker.
  const auto relu = Make<qxir::ReluLayer>("cm", {T("in", {1, 8, 8, 4})}, {T("out", {1, 8, 8, 4})});
  // EXPECT_DEATH runs the statement in a child process and matches the child's stderr against the
  // pattern, so the test process itself goes on. An ordinary recorded message would not satisfy
  // it.
  EXPECT_DEATH(Recorded(ChannelMaxQxirChecker(), *relu), "internal error: \nPlease contact QXDK team");
}

TEST(QxirLinearPolynomialCheckerTest, FeatureWeightBiasAndOutputShapes) {
  const TensorPtr feature = T("f", {1, 8, 8, 16}), weight = T("w", {5, 1, 1, 16}), bias = T("b", {16}),
                  out = T("o", {1, 8, 8, 16});
  // One text covers each fault in the weight's dimensions, whether h or w is not 1 or the channels
  // are neither 1 nor those of the feature. The first dimension is free: 5 passes above.
  const std::string weight_message =
      "LinearPolynomial's weight shape should be [N, 1, 1, C] or [N, 1, 1, 1] (per channel mode)";
  // This checker gathers faults instead of stopping at the first. Both counts are reported
  // together, and after that each tensor is judged on its own, so four wrong shapes give four
  // messages in the order feature, weight, bias, output. Only the channel comparison needs two
  // tensors. It reads dimension 3 of the feature: for {1, 2, 8, 8, 16} that is 8, so a weight with
  // 16 channels is reported, while a rank-3 or null feature has no such dimension and the
  // comparison is left out.
  const TensorCase cases[] = {
      {"per channel", {feature, weight, bias}, {out}, {}},
      {"one weight for all channels", {feature, T("w", {1, 1, 1, 1}), bias}, {out}, {}},
      {"two inputs, no output",
       {feature, weight},
       {},
       {"Expect number of input: 3, but 2 provided.", "Expect number of output: 1, but 0 provided."}},
      {"four inputs, two outputs",
       {feature, weight, bias, bias},
       {out, out},
       {"Expect number of input: 3, but 4 provided.", "Expect number of output: 1, but 2 provided."}},
      {"weight h is 2", {feature, T("w", {1, 2, 1, 16}), bias}, {out}, {weight_message}},
      {"weight w is 0", {feature, T("w", {1, 1, 0, 16}), bias}, {out}, {weight_message}},
      {"weight channels unlike the feature's", {feature, T("w", {1, 1, 1, 8}), bias}, {out}, {weight_message}},
      {"rank-3 weight",
       {feature, T("w", {1, 1, 16}), bias},
       {out},
       {"lp layer, the shape weight should be 4-dimensional, but the shape is 3"}},
      {"rank-3 feature: no channels to compare with",
       {T("f", {8, 8, 16}), T("w", {1, 1, 1, 8}), bias},
       {out},
       {"LinearPolynomial's input feature shape must be [N, H, W, C]"}},
      {"rank-5 feature compares its dimension 3",
       {T("f", {1, 2, 8, 8, 16}), T("w", {1, 1, 1, 16}), bias},
       {out},
       {"LinearPolynomial's input feature shape must be [N, H, W, C]", weight_message}},
      {"rank-2 bias", {feature, weight, T("b", {1, 16})}, {out}, {"ColorConert's bias shape must be [N]"}},
      {"rank-3 output",
       {feature, weight, bias},
       {T("o", {8, 8, 16})},
       {"LinearPolynomial's output feature shape must be [N, H, W, C]"}},
      {"every shape wrong",
       {T("f", {1}), T("w", {1, 1}), T("b", {})},
       {T("o", {1, 1})},
       {"LinearPolynomial's input feature shape must be [N, H, W, C]",
        "lp layer, the shape weight should be 4-dimensional, but the shape is 2",
        "ColorConert's bias shape must be [N]", "LinearPolynomial's output feature shape must be [N, H, W, C]"}},
      {"every tensor null",
       {nullptr, nullptr, nullptr},
       {nullptr},
       {"Tensor input 0 cannot be null", "Tensor input 1 cannot be null", "Tensor input 2 cannot be null",
        "Tensor output 0 cannot be null"}},
      {"null feature leaves the channel comparison out",
       {nullptr, T("w", {1, 1, 1, 8}), bias},
       {out},
       {"Tensor input 0 cannot be null"}},
  };
  for (const TensorCase& c : cases) {
    EXPECT_EQ(Recorded(LinearPolynomialQxirChecker(), *Make<qxir::LinearPolynomial>("lp", c.inputs, c.outputs)),
              c.expected)
        << c.name;
  }
}

TEST(QxirSLinearCheckerTest, OutputKeepsTheShapeButTheChannels) {
  const TensorPtr in = T("in", {1, 2, 3, 4}), w = T("w", {8, 4});
  // The third and fourth inputs may be null, but their places must exist: a list of three is a
  // count fault and ends the check. All dimensions but the last are compared, so {3, 4} against
  // {5, 8} fails on 3 and 5, while ranks 1 and 0 leave nothing to compare. A layer with no output
  // passes without a message.
  const TensorCase cases[] = {
      {"other channel count", {in, w, nullptr, nullptr}, {T("o", {1, 2, 3, 8})}, {}},
      {"w differs",
       {in, w, nullptr, nullptr},
       {T("o", {1, 2, 4, 4})},
       {"SLinear's output should have same shape as input except axis c"}},
      {"n differs",
       {in, w, nullptr, nullptr},
       {T("o", {2, 2, 3, 8})},
       {"SLinear's output should have same shape as input except axis c"}},
      {"three inputs", {in, w, nullptr}, {T("o", {9})}, {"Expect number of input: 4, but 3 provided."}},
      {"ranks differ",
       {in, w, nullptr, nullptr},
       {T("o", {1, 2, 12})},
       {"SLinear's input shape size must be same as output"}},
      {"rank 1", {T("i", {4}), w, nullptr, nullptr}, {T("o", {8})}, {}},
      {"rank 0", {T("i", {}), w, nullptr, nullptr}, {T("o", {})}, {}},
      {"rank 2",
       {T("i", {3, 4}), w, nullptr, nullptr},
       {T("o", {5, 8})},
       {"SLinear's output should have same shape as input except axis c"}},
      {"no output", {in, w, nullptr, nullptr}, {}, {}},
      {"null input", {nullptr, w, nullptr, nullptr}, {T("o", {1})}, {"Tensor input 0 cannot be null"}},
      {"null output", {in, w, nullptr, nullptr}, {nullptr}, {"Tensor output 0 cannot be null"}},
  };
  for (const TensorCase& c : cases) {
    EXPECT_EQ(Recorded(SLinearChecker(), *Make<qxir::SLinear>("slinear", c.inputs, c.outputs)), c.expected) << c.name;
  }
}

TEST(QxirLutCheckerTest, FourDimensionsAndEqualShapes) {
  const std::string same = "Input and output should have same shapes, but got different shapes";
  // The rank message does not end the check, and the shapes are then compared over the dimensions
  // both have. {8, 8, 3} against {1, 8, 8, 3} differs at once, 8 to 1, and gets both messages; {1,
  // 8, 8} against {1, 8, 8, 3} agrees in its three dimensions and gets the rank message alone. An
  // empty shape is printed as nothing between the colon and the comma.
  const TensorCase cases[] = {
      {"equal", {T("i", {1, 8, 8, 3})}, {T("o", {1, 8, 8, 3})}, {}},
      {"channels differ", {T("i", {1, 8, 8, 3})}, {T("o", {1, 8, 8, 4})}, {same}},
      {"rank-3 input",
       {T("i", {8, 8, 3})},
       {T("o", {1, 8, 8, 3})},
       {"Input and output shapes should be 4-dim, but got input: 8,8,3, output: 1,8,8,3", same}},
      {"rank-3 input, equal over its rank",
       {T("i", {1, 8, 8})},
       {T("o", {1, 8, 8, 3})},
       {"Input and output shapes should be 4-dim, but got input: 1,8,8, output: 1,8,8,3"}},
      {"input without dimensions",
       {T("i", {})},
       {T("o", {1, 2, 3, 4})},
       {"Input and output shapes should be 4-dim, but got input: , output: 1,2,3,4"}},
      {"shorter output compares what it has",
       {T("i", {1, 8, 8, 3})},
       {T("o", {1, 8})},
       {"Input and output shapes should be 4-dim, but got input: 1,8,8,3, output: 1,8"}},
      {"shorter output that differs",
       {T("i", {1, 8, 8, 3})},
       {T("o", {2})},
       {"Input and output shapes should be 4-dim, but got input: 1,8,8,3, output: 2", same}},
      {"two inputs",
       {T("i", {1}), T("j", {1})},
       {T("o", {1})},
       {"lut layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, and "
        "the number of output is: 1"}},
      {"null input", {nullptr}, {T("o", {1})}, {"Tensor input 0 cannot be null"}},
      {"null output", {T("i", {1})}, {nullptr}, {"Tensor output 0 cannot be null"}},
  };
  for (const TensorCase& c : cases) {
    EXPECT_EQ(Recorded(LutQxirChecker(), *Make<qxir::LutLayer>("lut", c.inputs, c.outputs)), c.expected) << c.name;
    // The count message begins with the layer's name, so both classes are given the name "lut" and
    // can share one expected list.
    EXPECT_EQ(Recorded(LutQxirChecker(), *Make<qxir::SLutLayer>("lut", c.inputs, c.outputs)), c.expected) << c.name;
  }
}

TEST(QxirGemmCheckerTest, InnerDimensionsAgree) {
  // The two checkers have separate expectations because they part in one case: an untransposed A
  // of shape {8} against B of shape {7, 4}. SGemmChecker takes the 8 as the inner dimension and
  // reports it, while GemmChecker records nothing.
  struct Case {
    const char* name;
    bool transa;
    bool transb;
    TensorList inputs;
    Messages gemm;   // what GemmChecker records
    Messages sgemm;  // what SGemmChecker records
  };
  const std::string transposed = ": If a is transposed, the shape h should equal 1";
  const std::string invalid = ": Invalid inputs shape";
  // The inner dimension is A's last, or its second to last when A is transposed, and B's second to
  // last, or its last when B is transposed. For transposed {2, 3, 4, 8} with {5, 16} that is 4
  // against 5, hence the second message; the outer 2 and 3 are both unlike 1 but share the first.
  // A is handled before B is looked at, so a null B still follows the message about A. Where a
  // shape is too short to have the dimension, nothing is compared.
  const Case cases[] = {
      {"transposed A, h 1", true, false, {T("a", {1, 1, 4, 8}), T("b", {4, 16})}, {}, {}},
      {"transposed A, h 2", true, false, {T("a", {2, 1, 4, 8}), T("b", {4, 16})}, {transposed}, {transposed}},
      {"transposed A, h 2, one message for two",
       true,
       false,
       {T("a", {2, 3, 4, 8}), T("b", {5, 16})},
       {transposed, invalid},
       {transposed, invalid}},
      {"plain", false, false, {T("a", {2, 3}), T("b", {3, 4})}, {}, {}},
      {"plain, k differs", false, false, {T("a", {2, 3}), T("b", {4, 3})}, {invalid}, {invalid}},
      {"transposed B", false, true, {T("a", {2, 3}), T("b", {4, 3})}, {}, {}},
      {"plain A of rank 4 keeps its outer dimensions", false, false, {T("a", {7, 7, 2, 3}), T("b", {3, 4})}, {}, {}},
      {"one-dimensional A", false, false, {T("a", {8}), T("b", {7, 4})}, {}, {invalid}},
      {"one-dimensional A, k agrees", false, false, {T("a", {8}), T("b", {8, 4})}, {}, {}},
      {"one-dimensional transposed A", true, false, {T("a", {8}), T("b", {7, 4})}, {}, {}},
      {"A without dimensions", false, true, {T("a", {}), T("b", {7, 4})}, {}, {}},
      {"one-dimensional B", false, false, {T("a", {2, 3}), T("b", {4})}, {}, {}},
      {"one-dimensional transposed B", false, true, {T("a", {2, 3}), T("b", {4})}, {invalid}, {invalid}},
      {"B without dimensions", false, true, {T("a", {2, 3}), T("b", {})}, {}, {}},
      {"zero k on both sides", false, false, {T("a", {2, 0}), T("b", {0, 4})}, {}, {}},
      {"three inputs",
       false,
       false,
       {T("a", {2, 3}), T("b", {3, 4}), T("c", {4})},
       {"mm layer, number of input should be: 2, number of output should be: 1. But the number of input is: 3, and "
        "the number of output is: 1"},
       {"mm layer, number of input should be: 2, number of output should be: 1. But the number of input is: 3, and "
        "the number of output is: 1"}},
      {"null A",
       false,
       false,
       {nullptr, nullptr},
       {"Tensor input 0 cannot be null"},
       {"Tensor input 0 cannot be null"}},
      {"null B",
       true,
       false,
       {T("a", {2, 4, 8}), nullptr},
       {transposed, "Tensor input 1 cannot be null"},
       {transposed, "Tensor input 1 cannot be null"}},
  };
  for (const Case& c : cases) {
    // The output shape stays {2, 4} whatever the product would be. The first case multiplies to 8
    // by 16 and still expects no message, so these cases do not depend on the output's dimensions.
    const auto gemm = Make<qxir::GemmLayer>("mm", c.inputs, {T("y", {2, 4})});
    gemm->is_transa_ = c.transa;
    gemm->is_transb_ = c.transb;
    EXPECT_EQ(Recorded(GemmChecker(), *gemm), c.gemm) << "GEMM: " << c.name;
    const auto sgemm = Make<qxir::SGemmLayer>("mm", c.inputs, {T("y", {2, 4})});
    sgemm->is_transa_ = c.transa;
    sgemm->is_transb_ = c.transb;
    EXPECT_EQ(Recorded(SGemmChecker(), *sgemm), c.sgemm) << "SGemm: " << c.name;
  }
}

TEST(QxirGemmCheckerTest, LayerOfAnotherClassIsAnInternalError) {
  // The inner dimensions agree, 3 and 3, so nothing about the tensors can explain a failure. Each
  // checker is then given the other's layer class: the two are not interchangeable, although their
  // attributes have the same names.
  const TensorList inputs = {T("a", {2, 3}), T("b", {3, 4})};
  const auto sgemm = Make<qxir::SGemmLayer>("mm", inputs, {T("y", {2, 4})});
  const auto gemm = Make<qxir::GemmLayer>("mm", inputs, {T("y", {2, 4})});
  EXPECT_DEATH(Recorded(GemmChecker(), *sgemm), "internal error: \nPlease contact QXDK team");
  EXPECT_DEATH(Recorded(SGemmChecker(), *gemm), "internal error: \nPlease contact QXDK team");
}

// Random layers of every kind of the group: null entries, ranks 0 to 11, empty and long tensor
// lists, zero and huge dimensions, any attribute values. Each Check records or passes.
TEST(QxirInputCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // Each kind with the input count and rank its checks ask for, which the random layers meet
  // often enough to reach the later steps.
  struct RandomKind {
    CheckerKind kind;
    uint32_t inputs;
    uint32_t rank;
  };
  std::vector<RandomKind> kinds;
  // The loop variable is a non-const reference so that each entry can be moved out of the
  // temporary vector, which lives until the loop ends.
  for (CheckerKind& kind : FourDimKinds()) kinds.push_back({std::move(kind), 1, 4});
  kinds.push_back({{"SPRelu", std::make_shared<SPReluQxirChecker>(), Factory<qxir::SPRelu>()}, 2, 4});
  kinds.push_back({{"Relu", std::make_shared<ReluQxirChecker>(), Factory<qxir::ReluLayer>()}, 1, 5});
  kinds.push_back({{"ChannelMax", std::make_shared<ChannelMaxQxirChecker>(), Factory<qxir::ChannelMaxLayer>()}, 1, 4});
  kinds.push_back(
      {{"LinearPolynomial", std::make_shared<LinearPolynomialQxirChecker>(), Factory<qxir::LinearPolynomial>()}, 3, 4});
  kinds.push_back({{"SLinear", std::make_shared<SLinearChecker>(), Factory<qxir::SLinear>()}, 4, 4});
  kinds.push_back({{"LookupTable", std::make_shared<LutQxirChecker>(), Factory<qxir::LutLayer>()}, 1, 4});
  kinds.push_back({{"SLookupTable", std::make_shared<LutQxirChecker>(), Factory<qxir::SLutLayer>()}, 1, 4});
  kinds.push_back({{"GEMM", std::make_shared<GemmChecker>(), Factory<qxir::GemmLayer>()}, 2, 2});
  kinds.push_back({{"SGemm", std::make_shared<SGemmChecker>(), Factory<qxir::SGemmLayer>()}, 2, 2});
  kinds.push_back(
      {{"QuantiInput", std::make_shared<QuantiInputQxirChecker>(), Factory<qxir::QuantiInputLayer>()}, 1, 3});
  kinds.push_back(
      {{"SQuantiInput", std::make_shared<QuantiInputQxirChecker>(), Factory<qxir::SQuantiInputLayer>()}, 1, 3});

  // The fixed seed makes a failing run repeatable with the same build. Another standard library
  // may draw other numbers, since the algorithm of uniform_int_distribution is left to the
  // implementation.
  std::mt19937 random(20240611);
  // Draws from 0 to bound - 1. The bound must be at least 1: with 0 the unsigned subtraction would
  // wrap and give the full 32-bit range, far outside any of the tables indexed with it.
  const auto pick = [&](size_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(bound) - 1)(random);
  };
  // The order matters: pick(3) reaches only the first three entries, so the common sizes must stay
  // in front. One draw in four uses the whole table, which makes 1, 2 or 4 come up with a chance
  // of 3/4 + 1/4 * 3/10, about 82 percent.
  const uint32_t kDims[] = {1, 2, 4, 0, 3, 5, 16, 65536, 2147483648u, 4294967295u};
  const auto random_tensor = [&](uint32_t preferred_rank) -> TensorPtr {
    // One tensor in eight is null, which leaves most layers with enough real tensors to get past
    // the null checks.
    if (pick(8) == 0) return nullptr;
    uint32_t rank = preferred_rank;
    // Two draws in three keep the preferred rank. The rest are split evenly between 0 to 11 and
    // the narrower 1 to 5, so that ranks just beside the accepted ones turn up often.
    if (pick(3) == 0) rank = pick(2) == 0 ? pick(12) : 1 + pick(5);  // ranks 0 to 11
    Shape shape(rank);
    // Mostly 1, 2 or 4, so that shapes often agree; sometimes zero or huge.
    for (uint32_t& dim : shape) dim = kDims[pick(4) == 0 ? pick(std::size(kDims)) : pick(3)];
    return T("t" + std::to_string(pick(100)), std::move(shape));
  };
  const auto random_list = [&](uint32_t preferred_count, uint32_t preferred_rank) {
    const uint32_t count = pick(3) == 0 ? pick(7) : preferred_count;  // sometimes empty, short or long
    TensorList list(count);
    for (TensorPtr& tensor : list) tensor = random_tensor(preferred_rank);
    return list;
  };
  // Zero, negative and extreme values are included because the channel count expected by the
  // ChannelMax check is computed from this number.
  const int32_t kGroups[] = {0, 1, 2, 4, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};

  size_t recorded = 0;
  // With 24 kinds, 6000 rounds give each about 250 layers on average.
  for (int round = 0; round < 6000; ++round) {
    const RandomKind& random_kind = kinds[pick(kinds.size())];
    const CheckerKind& kind = random_kind.kind;
    // Both lists draw from the same generator, and C++ does not fix which argument is evaluated
    // first, so compilers may build different layers from the same seed.
    const LayerPtr layer =
        kind.make(random_list(random_kind.inputs, random_kind.rank), random_list(1, random_kind.rank));
    // The factories return the base class, so the attributes are reached by asking for the
    // concrete type. Kinds that match none of the three keep the attributes they were constructed
    // with.
    if (auto* channel_max = dynamic_cast<qxir::ChannelMaxLayer*>(layer.get())) {
      channel_max->keep_score = pick(2);
      channel_max->keep_index = pick(2);
      channel_max->group_number = kGroups[pick(std::size(kGroups))];
    } else if (auto* gemm = dynamic_cast<qxir::GemmLayer*>(layer.get())) {
      gemm->is_transa_ = pick(2);
      gemm->is_transb_ = pick(2);
    } else if (auto* sgemm = dynamic_cast<qxir::SGemmLayer*>(layer.get())) {
      sgemm->is_transa_ = pick(2);
      sgemm->is_transb_ = pick(2);
    }
    // The tables are filled by hand instead of through FillTables, so that only the chosen checker
    // meets the random layer. The keys are raw pointers, which stay valid because the layer owns
    // its tensors until the round ends.
    QxirCheckerManager manager;
    // A quantised input's first output may be read by a RoiAlign layer, last or not, and its
    // input may have a writer.
    if (!layer->output_tensors.empty() && layer->output_tensors[0] != nullptr && pick(4) != 0) {
      const TensorPtr output = layer->output_tensors[0];
      // The random list may be empty. After the push the output is last, the position in which a
      // quantised input gets checked; the swap then moves it to the front in one case out of
      // three. In a list of one, front and back are the same element, and the output remains last.
      TensorList roi_inputs = random_list(1, 4);
      roi_inputs.push_back(output);
      if (pick(3) == 0) std::swap(roi_inputs.front(), roi_inputs.back());
      manager.tensor_consumers[output.get()].push_back(
          std::make_shared<qxir::ROIAlignLayer>("roi", roi_inputs, random_list(1, 4)));
    }
    // Each input that is not null gets a writer half of the time, so the check for a producer
    // meets both answers.
    for (const TensorPtr& input : layer->input_tensors) {
      if (input != nullptr && pick(2) == 0) {
        manager.tensor_producer[input.get()] = Make<qxir::ReluLayer>("writer", TensorList{}, TensorList{input});
      }
    }
    recorded += Recorded(*kind.checker, *layer, manager).size();
  }
  // The sweep compares no texts; surviving the loop is the main result. This line keeps it from
  // passing emptily when no random layer was ever found at fault.
  EXPECT_GT(recorded, 0u);
}

// The group's findings reach the report of the whole-model check.
TEST(QxirInputCheckersModelTest, FindingsAppearInTheReport) {
  // One wrong tensor serves two layers: relu_out has rank 3 and is both the output of "act" and
  // the input of "pool", so each of them reports it under its own name.
  const TensorPtr image = T("image", {1, 8, 8, 3}), relu_out = T("relu_out", {8, 8, 3});
  const auto relu = Make<qxir::ReluLayer>("act", {image}, {relu_out});
  const auto pool = Make<qxir::MaxPoolingLayer>("pool", {relu_out}, {T("pooled", {1, 4, 4, 3})});
  const auto channel_max = Make<qxir::ChannelMaxLayer>("argmax", {image}, {T("classes", {1, 8, 8, 2})});
  // Only keep_index and group_number are set. The expected message about unequal flags therefore
  // relies on keep_score being true by default, and the output's 2 channels are then compared with
  // 1 * 1.
  channel_max->keep_index = false;
  channel_max->group_number = 1;
  // The inner dimensions are 3 and 4, which gives the report its matrix product finding.
  const auto gemm = Make<qxir::GemmLayer>("fc", {T("x", {2, 3}), T("w", {4, 5})}, {T("y", {2, 5})});
  // This layer is correct, so the report must not mention "table" at all: only layers with
  // messages get a section.
  const auto lut = Make<qxir::LutLayer>("table", {image}, {T("mapped", {1, 8, 8, 3})});
  QxirCheckerManager manager;
  testing::internal::CaptureStderr();
  // The model is passed as act, pool, argmax, fc, table, but the expected report lists its
  // sections by layer name: act, argmax, fc, pool. The status is -1 when there are findings.
  const int32_t status = manager.Check({relu, pool, channel_max, gemm, lut});
  EXPECT_EQ(status, -1);
  // The whole of stderr is compared, so the separators, the indentation and the blank line after
  // each section are part of the expectation, and any other output during the check would fail the
  // test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Layer act\n"
            "\tact layer, the input and output shape should be in range [4, 5]. But the input shape is 4, and the "
            "output shape is 3\n\n"
            "Layer argmax\n"
            "\tWhen keep_score != keep_index, the number of channels of output is expected to be 1*group_num "
            "(group_num=1), but 2 provided.\n\n"
            "Layer fc\n"
            "\t: Invalid inputs shape\n\n"
            "Layer pool\n"
            "\tTensor relu_out expects be 4 dimensions, but 3 provided.\n\n");
}

}  // namespace
}  // namespace qxdk::checker
