// The first-generation feature check and the checkers of inputs, activations, shapes, data
// movement, channel max and sum, ROI, detection and gather layers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "checker/q7_checkers.h"
#include "checker/q7_feature.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// The rank of the tensor is the length of `shape`, so an empty list gives a tensor of rank 0. The
// element type defaults to INT8, and the cases where the type matters pass it.
TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// A feature map of 8 x 8 with `channels` channels.
TensorPtr Feature(const std::string& name, uint32_t channels = 8) { return T(name, {1, 8, 8, channels}); }

// A layer named "op" of class L with its tensors, changed by `set`.
template <class L>
std::shared_ptr<Layer> Make(std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs,
                            const std::function<void(L&)>& set = nullptr) {
  // The layer name "op" is fixed because the expected texts below contain it and the messages are
  // looked up under it. Changing it here breaks the expectations that begin with "op".
  auto layer = std::make_shared<L>("op", std::move(inputs), std::move(outputs));
  // An empty std::function converts to false, so the default nullptr leaves the layer as its
  // constructor built it. Otherwise `set` runs before Make returns, which is why callers may pass
  // lambdas that capture their own parameters by reference.
  if (set) set(*layer);
  return layer;
}

// The messages the checker records for the layer, on the march the variant flag selects; the
// manager holds the layer's FC flag as its whole-model check would set it.
Messages Q7Messages(const Q7Checker& checker, const std::shared_ptr<Layer>& layer, bool variant) {
  // Each call builds its own manager, so messages of an earlier case or of the other march cannot
  // appear in this result. The empty list means that the manager starts without a model's layers.
  Q7Q7ACheckerManager manager({}, variant);
  // The flag is keyed by the layer's raw address, so the layer has to outlive the manager; the
  // caller's shared_ptr ensures this. It must be set before Check runs, because the checker is
  // given the manager to read it from.
  manager.fc_flags[layer.get()] = IsFullyConnectedConvolution(*layer);
  checker.Check(*layer, manager);
  // Messages are grouped by layer name, so checking one layer may create one entry at most. A
  // second entry would mean that something was recorded under another name.
  EXPECT_LE(manager.layer_messages.size(), 1u);
  // A layer without complaints need not have an entry, and `at` throws for a missing key. Testing
  // `count` first turns that situation into an empty list, which is what a passing case expects.
  return manager.layer_messages.count(layer->name) ? manager.layer_messages.at(layer->name) : Messages{};
}

// One row of a test table. `want` holds the complete messages in the order they are recorded, and
// an empty `want` means that the checker accepts the layer.
struct Case {
  const char* name;
  std::shared_ptr<Layer> layer;
  Messages want;
};

// None of these checkers depends on the march: every case holds on "Q7 " and "Q7A" alike.
void RunCases(const Q7Checker& checker, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const bool variant : {false, true}) {
      // The whole lists are compared, so a wrong order, a repeated message or one changed
      // character fails the case. The case name and the march are printed to locate the failing
      // row.
      EXPECT_EQ(Q7Messages(checker, c.layer, variant), c.want) << c.name << (variant ? " on Q7A" : " on Q7");
    }
  }
}

// The text starts with the name that Make gives. In the tables below this message stands alone: a
// wrong tensor count ends the check before any tensor is looked at, so such cases may hold null or
// misshapen tensors.
std::string CountMessage(size_t inputs, size_t outputs) {
  return "op layer, number of input should be: 1, number of output should be: 1. But the number of input is: " +
         std::to_string(inputs) + ", and the number of output is: " + std::to_string(outputs);
}
// The rank found comes first and the required 4 second, so a 3-D tensor "in" gives "Feature (in)
// dimension CHECK failed: 3 == 4".
std::string RankMessage(const std::string& tensor, size_t rank) {
  return "Feature (" + tensor + ") dimension CHECK failed: " + std::to_string(rank) + " == 4";
}
// The range is printed with both ends included. The parameters have 64 bits, so the largest 32-bit
// channel count, 4294967295, prints unchanged.
std::string ChannelMessage(uint64_t low, uint64_t high, uint64_t value) {
  return "Input feature channel expect range: [" + std::to_string(low) + ", " + std::to_string(high) +
         "], but the value is " + std::to_string(value);
}
const std::string kNullInput = "Tensor input 0 cannot be null";
const std::string kNullOutput = "Tensor output 0 cannot be null";

// Runs CheckQ7Feature on the layer's input 0 with the FC flag set as the manager sets it.
Messages FeatureMessages(const std::shared_ptr<Layer>& layer) {
  Q7Q7ACheckerManager manager({}, false);
  // The flag comes from the manager's own pass over convolution layers here, unlike in Q7Messages,
  // which writes it directly. The pass has to come before CheckQ7Feature, whose channel bound
  // depends on the flag.
  manager.CheckConvLayers({layer});
  // Whatever the pass over the convolutions recorded is dropped, so the result holds only what
  // CheckQ7Feature adds. The flags stay in place because only the messages are cleared.
  manager.layer_messages.clear();
  CheckQ7Feature(*layer->input_tensors[0], *layer, manager);
  return manager.layer_messages.count(layer->name) ? manager.layer_messages.at(layer->name) : Messages{};
}

// A convolution whose output is 1 x 1 with the given padding and kernel H x W.
std::shared_ptr<Layer> Conv(uint32_t channels, uint32_t kernel, int32_t padding) {
  // This layer is default-constructed and filled field by field instead of through Make, so its
  // name has to be set by hand for FeatureMessages to find the messages under "op".
  auto conv = std::make_shared<qxir::ConvolutionLayer>();
  conv->name = "op";
  // The input is exactly as large as the kernel, so without padding the kernel fits at one
  // position only: a 3 x 3 kernel on a 3 x 3 input covers all of it at once. The 16 weight rows
  // match the 16 bias values and the 16 output channels.
  conv->input_tensors = {T("in", {1, kernel, kernel, channels}), T("weight", {16, kernel, kernel, channels}),
                         T("bias", {16}, Tensor::INT32), nullptr};
  conv->output_tensors = {T("out", {1, 1, 1, 16})};
  conv->padding = {padding, padding};
  return conv;
}

// Three channel rules are told apart: 1 to 8192 for an ordinary layer, 1 to 16384 for a fully
// connected 1x1 convolution, and no bound for the other convolutions tried. With fewer than 4
// dimensions only the rank is reported, while the 5-D shape {1, 2, 2, 9000, 1} also gets a channel
// message, since the count is taken from index 3.
TEST(Q7FeatureTest, RankAndChannelBoundsByKind) {
  // A ReLU stands for a layer that is not a convolution, so the ordinary bound of 8192 applies to
  // its input.
  const auto relu = [](TensorPtr in) { return Make<qxir::ReluLayer>({std::move(in)}, {Feature("out")}); };
  const Case kCases[] = {
      {"4-D, 8192 channels", relu(Feature("in", 8192)), {}},
      {"8193 channels", relu(Feature("in", 8193)), {ChannelMessage(1, 8192, 8193)}},
      {"no channels", relu(Feature("in", 0)), {ChannelMessage(1, 8192, 0)}},
      {"3-D: the rank message alone", relu(T("in", {1, 8, 9000})), {RankMessage("in", 3)}},
      {"empty shape", relu(T("in", {})), {RankMessage("in", 0)}},
      {"5-D: rank and channels",
       relu(T("in", {1, 2, 2, 9000, 1})),
       {RankMessage("in", 5), ChannelMessage(1, 8192, 9000)}},
      {"fully connected 1x1, 16384", Conv(16384, 1, 0), {}},
      {"fully connected 1x1, 16385", Conv(16385, 1, 0), {ChannelMessage(1, 16384, 16385)}},
      {"fully connected 1x1, 0", Conv(0, 1, 0), {ChannelMessage(1, 16384, 0)}},
      {"fully connected 3x3 kernel: unbounded", Conv(100000, 3, 0), {}},
      {"padded 1x1 convolution: unbounded", Conv(100000, 1, 1), {}},
  };
  // CheckQ7Feature is a free function and not a Q7Checker, so these rows go through
  // FeatureMessages on one march instead of through RunCases.
  for (const Case& c : kCases) EXPECT_EQ(FeatureMessages(c.layer), c.want) << c.name;
}

// Null outputs, a 3-D input and a layer with no tensors all pass, which fixes that this checker
// neither counts nor dereferences the tensors.
TEST(QuantiInputQ7CheckerTest, RecordsNothing) {
  RunCases(QuantiInputQ7Checker(),
           {
               {"QuantiInput", Make<qxir::QuantiInputLayer>({T("in", {1, 2, 3})}, {nullptr, nullptr}), {}},
               {"SQuantiInput without tensors", Make<qxir::SQuantiInputLayer>({}, {}), {}},
           });
}

// Modes 0, 2, 3 and 6 pass, while 4, 5, 7 and -1 are refused. The mode is signed, so values below
// the valid ones need a case as well as those above. The count cases use accepted modes, so the
// input count is the sole cause of their message.
TEST(ReshapeQ7CheckerTest, ModesAndCounts) {
  const auto reshape = [](int32_t mode, size_t inputs = 1) {
    // The vector repeats one shared tensor `inputs` times. That is enough here, since the cases
    // vary the number of inputs and not their contents.
    return Make<qxir::ReshapeLayer>(std::vector<TensorPtr>(inputs, Feature("in")), {Feature("out")},
                                    [mode](qxir::ReshapeLayer& l) { l.mode = mode; });
  };
  RunCases(ReshapeQ7Checker(), {
                                   {"mode 0", reshape(0), {}},
                                   {"mode 2", reshape(2), {}},
                                   {"mode 3: a reinterpretation, the compile's to judge", reshape(3), {}},
                                   {"mode 4: window partition", reshape(4), {"Unsupported reshape mode"}},
                                   {"mode 5: window reverse", reshape(5), {"Unsupported reshape mode"}},
                                   {"mode 6: interleaved space to depth", reshape(6), {}},
                                   {"mode 7", reshape(7), {"Unsupported reshape mode"}},
                                   {"negative mode", reshape(-1), {"Unsupported reshape mode"}},
                                   {"two inputs", reshape(3, 2), {"Invalid input number"}},
                                   {"no input", reshape(0, 0), {"Invalid input number"}},
                               });
}

// A concat needs two or more inputs and exactly one output. Both counts share one message: with 3
// inputs and 2 outputs only the outputs are wrong, yet the text reports both numbers.
TEST(ConcatQ7CheckerTest, Counts) {
  const auto concat = [](size_t inputs, size_t outputs) {
    return Make<qxir::ConcatLayer>(std::vector<TensorPtr>(inputs, Feature("in")),
                                   std::vector<TensorPtr>(outputs, Feature("out")));
  };
  const auto message = [](size_t inputs, size_t outputs) {
    return "op layer must have at least 2 input tensors, 1 output tensor. But size of input is " +
           std::to_string(inputs) + ", and the output is " + std::to_string(outputs);
  };
  RunCases(ConcatQ7Checker(),
           {
               {"two inputs", concat(2, 1), {}},
               {"tensors not read", Make<qxir::ConcatLayer>({T("a", {1}), nullptr}, {T("o", {})}), {}},
               {"one input", concat(1, 1), {message(1, 1)}},
               {"two outputs", concat(3, 2), {message(3, 2)}},
               {"nothing", concat(0, 0), {message(0, 0)}},
           });
}

// The lists are ordered N, H, W, C, so index 0 and index 3 must be zero in both. Padding in N
// before and in C after still gives a single message. Lists of the wrong length are reported by
// their sizes, as with 3 and 4 entries.
TEST(PadQ7CheckerTest, ListSizesAndDimensions) {
  const auto pad = [](std::vector<uint32_t> before, std::vector<uint32_t> after) {
    // Capturing `before` and `after` by reference is sound because Make calls the lambda while
    // this call is still running, and the layer receives copies.
    return Make<qxir::PadLayer>({Feature("in")}, {Feature("out")}, [&](qxir::PadLayer& l) {
      l.pad_before = before;
      l.pad_after = after;
    });
  };
  // The trailing space and line break are part of the recorded text and are compared too, so they
  // must stay.
  const std::string kNc = "Padding N-dim and C-dim are currently not supported. \n";
  RunCases(PadQ7Checker(),
           {
               {"H and W padded", pad({0, 1, 1, 0}, {0, 2, 3, 0}), {}},
               {"C after", pad({0, 1, 1, 0}, {0, 1, 1, 1}), {kNc}},
               {"N before and C after: one message", pad({1, 0, 0, 0}, {0, 0, 0, 5}), {kNc}},
               {"three before",
                pad({0, 1, 1}, {0, 1, 1, 0}),
                {"op the size of pad_before and pad_after should be 4-dimensional, but the size of pad_before is 3, "
                 "and the size of pad_after is 4\n"}},
               {"both empty",
                pad({}, {}),
                {"op the size of pad_before and pad_after should be 4-dimensional, but the size of pad_before is 0, "
                 "and the size of pad_after is 0\n"}},
           });
}

// Input and output ranks are reported independently, each in its own wording. A null tensor stops
// the rank checks: with a 1-D input and a null output only the null message appears. Two null
// tensors are both named, input first.
TEST(ReluQ7CheckerTest, CountsNullsAndRanks) {
  RunCases(
      ReluQ7Checker(),
      {
          {"4-D", Make<qxir::ReluLayer>({Feature("in")}, {Feature("out")}), {}},
          {"3-D in, 5-D out",
           Make<qxir::ReluLayer>({T("in", {1, 2, 3})}, {T("out", {1, 2, 3, 4, 5})}),
           {RankMessage("in", 3), "Output (out) dimension CHECK failed: 5 == 4"}},
          {"two inputs", Make<qxir::ReluLayer>({Feature("a"), T("b", {})}, {Feature("out")}), {CountMessage(2, 1)}},
          {"no output", Make<qxir::ReluLayer>({Feature("in")}, {}), {CountMessage(1, 0)}},
          {"null tensors", Make<qxir::ReluLayer>({nullptr}, {nullptr}), {kNullInput, kNullOutput}},
          {"null output", Make<qxir::ReluLayer>({T("in", {2})}, {nullptr}), {kNullOutput}},
      });
}

// Three stages show in the rows: tensor count and null, then the ranks, then the factors. An input
// of 3-D or null with factors (3, 2) gives no factor message although both factor rules are
// broken. A 1 x 1 image is exempt from the factor rules, but one row of 8 pixels is not.
TEST(NearestUpsampleQ7CheckerTest, FactorsRanksAndCounts) {
  const auto upsample = [](uint32_t h, uint32_t w, TensorPtr in = Feature("in")) {
    return Make<qxir::NearestUpsample>({std::move(in)}, {Feature("out")}, [=](qxir::NearestUpsample& l) {
      l.factor = {h, w};
    });
  };
  // This message appears once per layer and not once per factor: (3, 3) records it a single time.
  // Zero counts as acceptable, as the (0, 0) row shows, and 2147483648 is the largest power of two
  // that 32 unsigned bits hold.
  const std::string kPower = "Velna/Velna2 only support factor that is power of 2";
  // This rule is judged independently of the power of two, so (4, 2) breaks it alone, while (6, 4)
  // breaks both, since 6 is no power of two and is larger than 4. The power message is recorded
  // first.
  const std::string kOrder = "Velna/Velna2 only support factor h less or equal to factor w";
  RunCases(NearestUpsampleQ7Checker(),
           {
               {"(2, 4)", upsample(2, 4), {}},
               {"(0, 0)", upsample(0, 0), {}},
               {"(1, 2147483648)", upsample(1, 2147483648u), {}},
               {"(4, 2)", upsample(4, 2), {kOrder}},
               {"(3, 3)", upsample(3, 3), {kPower}},
               {"(6, 4)", upsample(6, 4), {kPower, kOrder}},
               {"(14, 3) of a single pixel, repeated by tiles", upsample(14, 3, T("in", {1, 1, 1, 8})), {}},
               {"(3, 3) of one row", upsample(3, 3, T("in", {1, 1, 8, 8})), {kPower}},
               {"3-D input stops before the factors",
                upsample(3, 2, T("in", {8, 8, 8})),
                {"op layer, the input and output shape must be 4. But the input shape is 3, input tensors is 4 output "
                 "tensors."}},
               {"null input", upsample(3, 2, nullptr), {kNullInput}},
               {"two outputs",
                Make<qxir::NearestUpsample>({Feature("in")}, {Feature("a"), Feature("b")}),
                {CountMessage(1, 2)}},
           });
}

TEST(StepwiseFitQ7CheckerTest, TypesAndTables) {
  // An int32 input needs 255 boundaries against 256 output entries, one more output than
  // boundaries. The values rise by 100 from -12000 to 254 * 100 - 12000 = 13400, which is strictly
  // increasing and far from the int32 limits.
  std::vector<int32_t> increasing(255);
  for (int32_t i = 0; i < 255; ++i) increasing[i] = i * 100 - 12000;
  std::vector<int32_t> from_lowest = increasing;
  // The list still rises, because the lowest int32 lies below the next entry, -11900. The order
  // message is expected all the same: the first boundary itself has to be greater than the lowest
  // int32 value.
  from_lowest[0] = std::numeric_limits<int32_t>::min();
  const auto fit = [](Tensor::element_type_t in_type, std::vector<int32_t> boundaries, size_t outputs = 256,
                      Tensor::element_type_t out_type = Tensor::INT8) {
    // The output entries are all 7, since the cases depend on the table's length and not on its
    // values. The defaults of 256 entries and an INT8 output are the accepted ones, so each row
    // changes only what it tests.
    return Make<qxir::StepwiseFit>({T("in", {1, 4, 4, 8}, in_type)}, {T("out", {1, 4, 4, 8}, out_type)},
                                   [&](qxir::StepwiseFit& l) {
                                     l.boundary_table = boundaries;
                                     l.output_table.assign(outputs, 7);
                                   });
  };
  const std::string kOutputTable = "output table length illegal, should have 256 elements.";
  const std::string kBoundaryLength = "boundary table length illegal, should have 255 elements for int32 input.";
  // One message is recorded for each entry that is not above the one before it. (1, 1, 2) has one
  // such entry and (5, 4, 3) has two. The order is examined even if the length is already wrong,
  // but only for an int32 input.
  const std::string kOrder = "boundary table elements are not in strict increasing order.";
  RunCases(StepwiseFitQ7Checker(),
           {
               {"int8 input: boundaries never read", fit(Tensor::INT8, {1, 1, 2}, 255), {kOutputTable}},
               {"int32 input, 255 increasing", fit(Tensor::INT32, increasing), {}},
               {"int32 input, (1, 1, 2)", fit(Tensor::INT32, {1, 1, 2}), {kBoundaryLength, kOrder}},
               {"int32 input, (5, 4, 3)", fit(Tensor::INT32, {5, 4, 3}), {kBoundaryLength, kOrder, kOrder}},
               {"int32 input starting at the lowest value", fit(Tensor::INT32, from_lowest), {kOrder}},
               {"int32 input, empty tables", fit(Tensor::INT32, {}, 0), {kOutputTable, kBoundaryLength}},
               {"int16 input, uint8 output",
                fit(Tensor::INT16, {3, 2}, 256, Tensor::UINT8),
                {"input element type illegal. Only int8 and int32 are allowed.",
                 "output element type illegal. Only int8 is allowed."}},
               {"2-D output",
                Make<qxir::StepwiseFit>({Feature("in")}, {T("out", {8, 8})}),
                {"op layer, the input and output shape must be 4. But the input shape is 4, input tensors is 2 output "
                 "tensors."}},
               {"null tensors", Make<qxir::StepwiseFit>({nullptr}, {nullptr}), {kNullInput, kNullOutput}},
               {"no input", Make<qxir::StepwiseFit>({}, {Feature("out")}), {CountMessage(0, 1)}},
           });
}

TEST(StepwiseFitQ7CheckerDeathTest, OtherLayerClassIsAnInternalError) {
  const auto relu = Make<qxir::ReluLayer>({Feature("in")}, {Feature("out")});
  // A layer of another class ends the process instead of recording a message. EXPECT_DEATH runs
  // the call in a child process and matches its error output against a regular expression, so the
  // question mark is escaped to be taken literally.
  EXPECT_DEATH(Q7Messages(StepwiseFitQ7Checker(), relu, false),
               "internal error: dynamic cast to stepwise fit layer fail. typo in caller\\?");
}

// With one group the channel range is 1 to 2048; with g groups above one it is g to 64 * g, so 2
// gives 2 to 128 and 3 gives 3 to 192. The count must also be a multiple of g, reported
// separately. A group number below 1 gets its own message alone, which keeps zero out of the
// division.
TEST(ChannelMaxQ7CheckerTest, GroupsAndChannels) {
  const auto channel_max = [](int32_t groups, TensorPtr in, TensorPtr out = Feature("out")) {
    return Make<qxir::ChannelMaxLayer>({std::move(in)}, {std::move(out)},
                                       [=](qxir::ChannelMaxLayer& l) { l.group_number = groups; });
  };
  const auto multiple = [](uint32_t channels, uint32_t groups) {
    return "Channel number is expeced to be multiple of group number, but provided channel number is " +
           std::to_string(channels) + ", provided group number is " + std::to_string(groups);
  };
  // This has to be constexpr: int32_t{k2To26} narrows from unsigned to signed, which braces allow
  // only for a constant whose value fits. Times 64 it gives 2^32, one more than 32 bits hold, so
  // the expected upper bound is 4294967295. The last numeric row leaves a remainder of 1, as 2^32
  // - 1 = 2 * (2^31 - 1) + 1.
  constexpr uint32_t k2To26 = 67108864;
  RunCases(
      ChannelMaxQ7Checker(),
      {
          {"g 1, C 2048", channel_max(1, Feature("in", 2048)), {}},
          {"g 1, C 2049", channel_max(1, Feature("in", 2049)), {ChannelMessage(1, 2048, 2049)}},
          {"g 2, C 128", channel_max(2, Feature("in", 128)), {}},
          {"g 2, C 129", channel_max(2, Feature("in", 129)), {ChannelMessage(2, 128, 129), multiple(129, 2)}},
          {"g 3, C 2", channel_max(3, Feature("in", 2)), {ChannelMessage(3, 192, 2), multiple(2, 3)}},
          {"g 0", channel_max(0, Feature("in", 7)), {"Group num is expected to be 1 or more than 1, but 0 provided."}},
          {"g -3",
           channel_max(-3, Feature("in", 7)),
           {"Group num is expected to be 1 or more than 1, but -3 provided."}},
          // 64 x 2^26 does not fit 32 bits: the upper bound is the largest channel count.
          {"g 2^26, C 2^26", channel_max(int32_t{k2To26}, Feature("in", k2To26)), {}},
          {"g 2^26, C 64",
           channel_max(int32_t{k2To26}, Feature("in", 64)),
           {ChannelMessage(k2To26, 4294967295u, 64), multiple(64, k2To26)}},
          {"g 2^31-1, C 2^32-1",
           channel_max(std::numeric_limits<int32_t>::max(), Feature("in", 4294967295u)),
           {multiple(4294967295u, 2147483647u)}},
          {"3-D input: silent stop", channel_max(0, T("in", {1, 8, 3000})), {}},
          {"3-D output: silent stop", channel_max(1, Feature("in", 3000), T("out", {1, 8, 8})), {}},
          {"null output", channel_max(1, Feature("in", 3000), nullptr), {kNullOutput}},
          {"no tensors", Make<qxir::ChannelMaxLayer>({}, {}), {CountMessage(0, 0)}},
      });
}

// Both features are checked, input first, and then the index count is compared with the input's
// channels. If the input is not 4-D there is no channel count, so 3 indices raise no index message
// there.
TEST(QuantiShuffleQ7CheckerTest, FeaturesAndIndexCount) {
  const auto shuffle = [](TensorPtr in, TensorPtr out, size_t indices) {
    // All indices are 0, which is not a permutation, and the layer still passes: only the number
    // of entries is compared.
    return Make<qxir::ShuffleLayer>({std::move(in)}, {std::move(out)},
                                    [=](qxir::ShuffleLayer& l) { l.shuffle_index.assign(indices, 0); });
  };
  const std::string kIndex = "Invalid shuffle_index, the size should be equal with the input channel number.";
  RunCases(QuantiShuffleQ7Checker(),
           {
               {"four channels, four indices", shuffle(Feature("in", 4), Feature("out", 4), 4), {}},
               {"three indices", shuffle(Feature("in", 4), Feature("out", 4), 3), {kIndex}},
               {"8193 channels",
                shuffle(Feature("in", 8193), Feature("out", 8193), 4),
                {ChannelMessage(1, 8192, 8193), ChannelMessage(1, 8192, 8193), kIndex}},
               {"3-D input: no channel count to compare",
                shuffle(T("in", {1, 8, 4}), Feature("out", 4), 3),
                {RankMessage("in", 3)}},
               {"2-D output", shuffle(Feature("in", 4), T("out", {8, 4}), 4), {RankMessage("out", 2)}},
               {"null input", shuffle(nullptr, Feature("out", 4), 4), {kNullInput}},
               {"two inputs", Make<qxir::ShuffleLayer>({Feature("a"), Feature("b")}, {}), {CountMessage(2, 0)}},
           });
}

// An empty shape stops the check, so the 9000 channels of the input go unreported in that row. A
// batch that changes from 2 to 1 is a slice along N; that message comes first and the feature
// checks still follow, finding the 9000 output channels.
TEST(SliceQ7CheckerTest, EmptyShapesBatchAndFeatures) {
  const auto slice = [](TensorPtr in, TensorPtr out) {
    return Make<qxir::SliceLayer>({std::move(in)}, {std::move(out)});
  };
  RunCases(
      SliceQ7Checker(),
      {
          {"slice in H", slice(Feature("in"), T("out", {1, 4, 8, 8})), {}},
          {"empty output shape", slice(Feature("in", 9000), T("out", {})), {"The given input or output is empty."}},
          {"in N",
           slice(T("in", {2, 4, 4, 8}), T("out", {1, 4, 4, 9000})),
           {"Do not support slice at direction N.", ChannelMessage(1, 8192, 9000)}},
          {"2-D tensors", slice(T("in", {1, 8}), T("out", {1, 4})), {RankMessage("in", 2), RankMessage("out", 2)}},
          {"null tensors", slice(nullptr, nullptr), {kNullInput, kNullOutput}},
          {"no output", Make<qxir::SliceLayer>({Feature("in")}, {}), {CountMessage(1, 0)}},
      });
}

TEST(QuantiFlattenAndChannelSumQ7CheckerTest, InputFeature) {
  // The table is written once and built with whichever factory is passed, because both checkers
  // are expected to give identical results. Only the input counts: a 2-D output passes and a null
  // output adds no message.
  const auto cases = [](auto make) {
    return std::vector<Case>{
        {"8192 channels, 2-D output", make({Feature("in", 8192)}, {T("out", {1, 2})}), {}},
        {"8193 channels", make({Feature("in", 8193)}, {Feature("out")}), {ChannelMessage(1, 8192, 8193)}},
        {"1-D input", make({T("in", {5})}, {Feature("out")}), {RankMessage("in", 1)}},
        {"null input, null output", make({nullptr}, {nullptr}), {kNullInput}},
        {"two outputs", make({Feature("in")}, {nullptr, nullptr}), {CountMessage(1, 2)}},
    };
  };
  // The lambda names its parameter types on purpose. The table calls it with braced lists, which
  // convert to a vector parameter but could not be deduced for an `auto` one. The same holds for
  // the ChannelSum factory below.
  RunCases(QuantiFlattenQ7Checker(), cases([](std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
             return Make<qxir::QuantiFlatten>(in, out);
           }));
  RunCases(ChannelSumQ7Checker(), cases([](std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
             return Make<qxir::ChannelSumLayer>(in, out);
           }));
}

// The last input is the box tensor and those before it are feature maps. Only the maps are
// checked, so malformed or null boxes pass, while a null map ends the check before the attributes
// are judged.
TEST(RoiAlignQ7CheckerTest, FeaturesAndAttributes) {
  using Attr = qxir::RoiAlignAttr;
  const auto roi_align = [](std::vector<TensorPtr> inputs, const std::function<void(Attr&)>& set = nullptr) {
    return Make<qxir::ROIAlignLayer>(std::move(inputs), {Feature("out")}, [&](qxir::ROIAlignLayer& l) {
      if (set) set(l.attr);
    });
  };
  // These boxes are 3-D on purpose: if they were treated as a feature map, each row using them
  // would gain a rank message.
  const TensorPtr boxes = T("boxes", {1, 100, 6});
  const auto fpn = [](int8_t step_shift, bool legacy, bool light) {
    // The captures are copies because the returned lambda runs after fpn has returned, when its
    // parameters no longer exist.
    return [=](Attr& a) {
      a.is_fpn_roiresize = true;
      a.step_shift = step_shift;
      a.legacy_roi = legacy;
      a.light_inter_linear = light;
    };
  };
  const std::string kLegacy =
      "only legacy roi mode is supported on current march (legacy_roi in attribute must be True)";
  // Both ends are allowed: 0 and 16 pass, 17 and -3 do not. The step message precedes the legacy
  // one if both apply. The light interpolation flag has no message of its own, so 16 bits with
  // full interpolation passes.
  const auto step = [](int value) {
    return "step shift must be between 0 and 16: the first generation holds 0 to 16 fraction bits in the step of an "
           "FPN ROI resize. Value in attribute is " +
           std::to_string(value);
  };
  // Nearest padding extends this text within the same message, whereas an unknown mode such as 4
  // gets the text alone. Border padding is accepted.
  const std::string kPadding = "Unsupported padding mode.";
  RunCases(
      RoiAlignQ7Checker(),
      {
          {"two maps and the boxes", roi_align({Feature("p2"), Feature("p3"), boxes}), {}},
          {"boxes alone", roi_align({boxes}), {}},
          {"no inputs, pool method 2",
           roi_align({}, [](Attr& a) { a.pool_method = static_cast<Attr::pool_method_t>(2); }),
           {"Unsupported pool method."}},
          {"maps checked, boxes not",
           roi_align({Feature("p2", 8193), T("p3", {1, 8}), T("boxes", {1, 2, 3, 9000, 1})}),
           {ChannelMessage(1, 8192, 8193), RankMessage("p3", 2)}},
          {"negative pool method",
           roi_align({boxes}, [](Attr& a) { a.pool_method = static_cast<Attr::pool_method_t>(-1); }),
           {"Unsupported pool method."}},
          {"region resize of a pyramid, all wrong", roi_align({boxes}, fpn(-3, false, false)), {step(-3), kLegacy}},
          {"region resize of a pyramid, the march's own form", roi_align({boxes}, fpn(8, true, true)), {}},
          // The compile runs these with the light interpolation in 8 fraction bits.
          {"region resize of 16 fraction bits, full interpolation", roi_align({boxes}, fpn(16, true, false)), {}},
          {"region resize of no fraction bits", roi_align({boxes}, fpn(0, true, false)), {}},
          {"region resize of 17 fraction bits", roi_align({boxes}, fpn(17, true, true)), {step(17)}},
          {"not a region resize: the same values pass",
           roi_align({boxes},
                     [](Attr& a) {
                       // is_fpn_roiresize is not set here, in contrast to the rows built with
                       // `fpn`. The same step shift and legacy value that fail there record
                       // nothing, so both rules belong to the region resize alone.
                       a.step_shift = -3;
                       a.legacy_roi = false;
                     }),
           {}},
          {"nearest padding",
           roi_align({boxes}, [](Attr& a) { a.padding_mode = Attr::NEAREST; }),
           {kPadding + " Nearest padding mode is not supported in this march."}},
          {"border padding", roi_align({boxes}, [](Attr& a) { a.padding_mode = Attr::BORDER; }), {}},
          {"padding mode 4",
           roi_align({boxes}, [](Attr& a) { a.padding_mode = static_cast<Attr::padding_mode_t>(4); }),
           {kPadding}},
          {"null map stops",
           roi_align({Feature("p2"), nullptr, boxes},
                     [](Attr& a) { a.pool_method = static_cast<Attr::pool_method_t>(2); }),
           {"Tensor input 1 cannot be null"}},
          {"null boxes are not read", roi_align({Feature("p2"), nullptr}), {}},
      });
}

// Anchors and classes must each lie in 1 to 64 and the number of boxes in 0 to 4096. Every list
// entry is judged separately: {0, 64, 65} gives two messages, for 0 and 65, and an empty list
// gives none. The attributes are judged even for a layer without inputs, but not after a null map.
TEST(DppQ7CheckerTest, FeaturesAndCounts) {
  const auto dpp = [](std::vector<TensorPtr> inputs, std::vector<int32_t> anchors, std::vector<int32_t> classes,
                      int32_t bboxes) {
    return Make<qxir::DetectionPostProcessLayer>(std::move(inputs), {T("out", {1, 100, 6})},
                                                 [&](qxir::DetectionPostProcessLayer& l) {
                                                   l.attr.num_anchors = anchors;
                                                   l.attr.class_num_list = classes;
                                                   l.attr.nms_output_bbox_num = bboxes;
                                                 });
  };
  const TensorPtr anchors = T("anchors", {9, 4}), exp = T("exp", {256});
  // The last three inputs are tables and everything before them is a feature map. The null third
  // table and the low ranks of the others show that the tables are not examined.
  const std::vector<TensorPtr> kTables = {anchors, exp, nullptr};
  const auto with_tables = [&](std::vector<TensorPtr> maps) {
    maps.insert(maps.end(), kTables.begin(), kTables.end());
    return maps;
  };
  // The value is unsigned because a negative count is reported as its 32-bit wrapped form: -1
  // prints as 4294967295. Wrapped that way it also lies above each upper bound.
  const auto range = [](const std::string& name, uint32_t low, uint32_t high, uint32_t value) {
    return name + " expect range: [" + std::to_string(low) + ", " + std::to_string(high) + "], but the value is " +
           std::to_string(value);
  };
  RunCases(DppQ7Checker(),
           {
               {"two maps, bounds", dpp(with_tables({Feature("a"), Feature("b")}), {1, 64}, {1, 64}, 4096), {}},
               {"tables alone, no bboxes", dpp(kTables, {}, {}, 0), {}},
               {"counts out of range in order",
                dpp(with_tables({Feature("a")}), {0, 64, 65}, {-1}, 4097),
                {range("Number of anchors", 1, 64, 0), range("Number of anchors", 1, 64, 65),
                 range("Number of classes", 1, 64, 4294967295u), range("Number of NMS output bbox", 0, 4096, 4097)}},
               {"negative bbox count", dpp({}, {}, {}, -1), {range("Number of NMS output bbox", 0, 4096, 4294967295u)}},
               {"maps checked, tables not",
                dpp({T("a", {1, 8, 8}), T("t1", {1}), nullptr, T("t3", {})}, {}, {}, 10),
                {RankMessage("a", 3)}},
               {"null map stops", dpp(with_tables({nullptr}), {0}, {}, 10), {kNullInput}},
           });
}

// The ratio is output size over input size, for H and then W. 185 to 1 sits exactly on the
// included lower end, and 1 to 256 on the excluded upper end. A zero input size gives nan or inf,
// and both must be refused; since nan compares false with everything, the test has to ask whether
// the ratio is inside the range, not outside it.
TEST(RoiResizeQ7CheckerTest, RatiosWidthAndRanks) {
  const auto resize = [](TensorPtr in, TensorPtr out) {
    return Make<qxir::RoiResizeLayer>({std::move(in)}, {std::move(out)});
  };
  const auto hw = [](const char* name, uint32_t h, uint32_t w, uint32_t c = 8) { return T(name, {1, h, w, c}); };
  // The ratio is passed as text because the message shows up to six significant digits without
  // trailing zeros, such as 333.333 or 256. std::to_string would give 256.000000.
  const auto scale = [](const char* direction, const std::string& ratio) {
    // The std::string wrapper is needed: a string literal and a const char* cannot be added to
    // each other.
    return std::string("Scaling proportion of ") + direction +
           " is expected to be higher than 1/185(included) and lower than 256(not included), but " + ratio +
           " provided.";
  };
  RunCases(RoiResizeQ7Checker(),
           {
               {"H 185 to 1 (the single-precision 1/185)", resize(hw("in", 185, 64), hw("out", 1, 64)), {}},
               {"H 186 to 1", resize(hw("in", 186, 64), hw("out", 1, 64)), {scale("H", "0.00537634")}},
               {"W 1 to 255", resize(hw("in", 8, 1), hw("out", 8, 255)), {}},
               {"W 1 to 256", resize(hw("in", 8, 1), hw("out", 8, 256)), {scale("W", "256")}},
               {"H 3 to 1000", resize(hw("in", 3, 8), hw("out", 1000, 8)), {scale("H", "333.333")}},
               {"0 / 0 fails", resize(hw("in", 0, 8), hw("out", 0, 8)), {scale("H", "nan")}},
               {"5 / 0 is infinite", resize(hw("in", 8, 0), hw("out", 8, 5)), {scale("W", "inf")}},
               {"0 / 5", resize(hw("in", 5, 5), hw("out", 0, 0)), {scale("H", "0"), scale("W", "0")}},
               {"W 2043", resize(hw("in", 8, 2043), hw("out", 8, 2043)), {}},
               {"W 2044",
                resize(hw("in", 8, 2044), hw("out", 8, 2044)),
                {"Src_w of the roiresize op is expected to be smaller than 2044 (excluded), but 2044 provided."}},
               {"feature first, then the ratios",
                resize(hw("in", 0, 8, 8193), hw("out", 0, 8)),
                {ChannelMessage(1, 8192, 8193), scale("H", "nan")}},
               {"3-D input stops",
                resize(T("in", {0, 0, 0}), hw("out", 8, 8)),
                {"oplayer the shape of input and output should be 4-dimensional, but the shape of input is 3, the "
                 "shape of output is 4"}},
               {"null input", resize(nullptr, hw("out", 8, 8)), {kNullInput}},
               {"two outputs", Make<qxir::RoiResizeLayer>({nullptr}, {nullptr, nullptr}), {CountMessage(1, 2)}},
           });
}

// These three operations are refused whatever tensors they have. Empty lists, null inputs and
// well-formed features all give the one message, so no tensor is needed to reach the verdict.
TEST(GatherQ7CheckerTest, AlwaysUnsupported) {
  RunCases(GatherQ7Checker(), {{"gather", Make<qxir::GatherLayer>({}, {}), {"Unsupported operation type: Gather"}}});
  RunCases(OnnxGatherQ7Checker(), {{"onnx gather",
                                    Make<qxir::OnnxGatherLayer>({Feature("data"), T("indices", {3})}, {Feature("out")}),
                                    {"Unsupported operation type: OnnxGather"}}});
  RunCases(GatherElementesQ7Checker(), {{"gather elements",
                                         Make<qxir::GatherElementsLayer>({nullptr}, {}),
                                         {"Unsupported operation type: GatherElementes"}}});
}

// The test does not predict messages. It passes if no checker crashes or aborts on odd input, if
// Q7Messages never sees more than one entry, and if something was recorded at all.
TEST(Q7LayerCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  // The seed is fixed, so the same build repeats the same layers and a failure can be reproduced.
  // The order in which two tensors() arguments of one call are evaluated is left to the compiler,
  // so another compiler may draw different layers.
  std::mt19937 random(72);
  // Gives 0 to n - 1. Zero must not be passed, since the remainder by zero is undefined.
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Sizes are drawn mostly near the edges the checkers test: zero, the three largest 32-bit
  // values, 2040 to 2047 around the width limit of 2044, and 8190 to 8193 around the channel limit
  // of 8192. Two draws in six give an ordinary 1 to 300.
  const auto dimension = [&]() -> uint32_t {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return 4294967295u - pick(3);
      case 2:
        return 2040u + pick(8);
      case 3:
        return 8190u + pick(4);
      default:
        return 1u + pick(300);
    }
  };
  // The two lowest and two highest int32 values are included to expose overflow in a checker's
  // arithmetic. The offsets point inwards, so the generator itself cannot overflow.
  const auto int_value = [&]() -> int32_t {
    switch (pick(5)) {
      case 0:
        return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(pick(2));
      case 1:
        return std::numeric_limits<int32_t>::max() - static_cast<int32_t>(pick(2));
      case 2:
        // The cast comes before the minus sign: negating the unsigned value would wrap instead of
        // giving 0 to -9.
        return -static_cast<int32_t>(pick(10));
      default:
        return static_cast<int32_t>(pick(300));
    }
  };
  const auto int_list = [&]() {
    // One list in four has up to 299 entries, which covers lengths around the 255 boundaries and
    // 256 outputs of the stepwise fit. The others have at most 5.
    std::vector<int32_t> values(pick(4) == 0 ? pick(300) : pick(6));
    for (int32_t& v : values) v = int_value();
    return values;
  };
  const auto tensor = [&]() -> TensorPtr {
    // About one tensor in eight is null. Of the rest, two in three have rank 4, so that many
    // layers get past the rank checks and reach the later ones; the others have a rank of 0 to 11.
    if (pick(8) == 0) return nullptr;
    std::vector<uint32_t> shape(pick(3) == 0 ? pick(12) : 4);
    for (uint32_t& d : shape) d = dimension();
    return T("t", shape, static_cast<Tensor::element_type_t>(pick(18)));
  };
  const auto tensors = [&]() {
    // Three lists in four hold exactly one tensor, because many checkers stop at any other count.
    // The remaining lists hold 0 to 7.
    std::vector<TensorPtr> list(pick(4) == 0 ? pick(8) : 1);
    for (TensorPtr& t : list) t = tensor();
    return list;
  };
  // Pairs a checker with a factory for a layer class that it accepts. The pairing matters: a ReLU
  // given to the stepwise fit checker, for example, ends the process, which would end this test
  // too.
  struct Kind {
    std::shared_ptr<Q7Checker> checker;
    std::function<std::shared_ptr<Layer>()> make;
  };
  const auto plain = [&](auto tag) {
    // The tag carries the layer type as a value without constructing a layer. It is captured by
    // copy because the returned closure outlives this call, while the generators captured by
    // reference are locals of the test and live as long as `kinds`.
    return [&, tag]() -> std::shared_ptr<Layer> { return Make<typename decltype(tag)::type>(tensors(), tensors()); };
  };
  const auto u32_list = [&]() {
    std::vector<uint32_t> values;
    // Negative draws wrap to large unsigned values, for example -1 to 4294967295, so padding lists
    // also contain extreme entries.
    for (int32_t v : int_list()) values.push_back(static_cast<uint32_t>(v));
    return values;
  };
  // A checker takes part only if it has a row here, so a new one has to be added by hand. The rows
  // with their own lambda also randomise attributes; `plain` varies the tensors alone.
  const std::vector<Kind> kinds = {
      {std::make_shared<QuantiInputQ7Checker>(), plain(std::type_identity<qxir::QuantiInputLayer>())},
      {std::make_shared<QuantiInputQ7Checker>(), plain(std::type_identity<qxir::SQuantiInputLayer>())},
      {std::make_shared<ReshapeQ7Checker>(),
       [&] {
         return Make<qxir::ReshapeLayer>(tensors(), tensors(), [&](qxir::ReshapeLayer& l) { l.mode = int_value(); });
       }},
      {std::make_shared<ConcatQ7Checker>(), plain(std::type_identity<qxir::ConcatLayer>())},
      {std::make_shared<PadQ7Checker>(),
       [&] {
         return Make<qxir::PadLayer>(tensors(), tensors(), [&](qxir::PadLayer& l) {
           l.pad_before = u32_list();
           // Half of the layers get a pad_after of the required 4 entries, all 0 or all 1. A
           // random list has that length only about one time in eight, so the checks behind the
           // size test would otherwise be reached rarely.
           l.pad_after = pick(2) ? u32_list() : std::vector<uint32_t>(4, pick(2));
         });
       }},
      {std::make_shared<ReluQ7Checker>(), plain(std::type_identity<qxir::ReluLayer>())},
      {std::make_shared<NearestUpsampleQ7Checker>(),
       [&] {
         return Make<qxir::NearestUpsample>(tensors(), tensors(), [&](qxir::NearestUpsample& l) {
           // The height factor can be zero or a wrapped negative, and the width factor any drawn
           // dimension, so powers of two, their neighbours and both orders of size occur.
           l.factor = {static_cast<uint32_t>(int_value()), dimension()};
         });
       }},
      {std::make_shared<StepwiseFitQ7Checker>(),
       [&] {
         return Make<qxir::StepwiseFit>(tensors(), tensors(), [&](qxir::StepwiseFit& l) {
           l.boundary_table = int_list();
           // Half of the tables have the accepted 256 entries and the rest 0 to 299, so both
           // outcomes of the length check are exercised.
           l.output_table.assign(pick(2) ? 256 : pick(300), 1);
         });
       }},
      {std::make_shared<ChannelMaxQ7Checker>(),
       [&] {
         return Make<qxir::ChannelMaxLayer>(tensors(), tensors(),
                                            [&](qxir::ChannelMaxLayer& l) { l.group_number = int_value(); });
       }},
      {std::make_shared<QuantiShuffleQ7Checker>(),
       [&] {
         return Make<qxir::ShuffleLayer>(tensors(), tensors(),
                                         [&](qxir::ShuffleLayer& l) { l.shuffle_index = int_list(); });
       }},
      {std::make_shared<SliceQ7Checker>(), plain(std::type_identity<qxir::SliceLayer>())},
      {std::make_shared<QuantiFlattenQ7Checker>(), plain(std::type_identity<qxir::QuantiFlatten>())},
      {std::make_shared<ChannelSumQ7Checker>(), plain(std::type_identity<qxir::ChannelSumLayer>())},
      {std::make_shared<RoiAlignQ7Checker>(),
       [&] {
         return Make<qxir::ROIAlignLayer>(tensors(), tensors(), [&](qxir::ROIAlignLayer& l) {
           l.attr.pool_method = static_cast<qxir::RoiAlignAttr::pool_method_t>(int_value());
           l.attr.padding_mode = static_cast<qxir::RoiAlignAttr::padding_mode_t>(int_value());
           l.attr.is_fpn_roiresize = pick(2);
           l.attr.legacy_roi = pick(2);
           l.attr.light_inter_linear = pick(2);
           // Only the low eight bits of the draw are kept, so the shift covers -128 to 127, well
           // beyond the accepted 0 to 16 on both sides.
           l.attr.step_shift = static_cast<int8_t>(random());
         });
       }},
      {std::make_shared<DppQ7Checker>(),
       [&] {
         return Make<qxir::DetectionPostProcessLayer>(tensors(), tensors(), [&](qxir::DetectionPostProcessLayer& l) {
           l.attr.num_anchors = int_list();
           l.attr.class_num_list = int_list();
           l.attr.nms_output_bbox_num = int_value();
         });
       }},
      {std::make_shared<RoiResizeQ7Checker>(), plain(std::type_identity<qxir::RoiResizeLayer>())},
      {std::make_shared<GatherQ7Checker>(), plain(std::type_identity<qxir::GatherLayer>())},
      {std::make_shared<OnnxGatherQ7Checker>(), plain(std::type_identity<qxir::OnnxGatherLayer>())},
      {std::make_shared<GatherElementesQ7Checker>(), plain(std::type_identity<qxir::GatherElementsLayer>())},
  };
  // Counts the messages of all rounds, so that the test cannot pass merely because nothing was
  // ever checked.
  size_t recorded = 0;
  // With 19 rows, 6000 rounds give each row about 316 random layers on average.
  for (int round = 0; round < 6000; ++round) {
    const Kind& kind = kinds[pick(static_cast<uint32_t>(kinds.size()))];
    const std::shared_ptr<Layer> layer = kind.make();
    // Both marches see the very same layer. Their messages are only counted here; the equality of
    // the two is covered by the tables above.
    for (const bool variant : {false, true}) recorded += Q7Messages(*kind.checker, layer, variant).size();
  }
  // Any drawn gather layer is enough to satisfy this, since it yields one message on each march
  // whatever its tensors are.
  EXPECT_GT(recorded, 0u);
}

}  // namespace
}  // namespace qxdk::checker
