// The first-generation manager: the march-independent stage first, the convolution counts, the
// model inputs by source and the 8-bit inputs of the TNX layers.
#include <gtest/gtest.h>

#include "checker/checker_manager.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;

// The defaults give an int8 feature of 1x8x8x16. It has no data, which is why the manager counts
// it as a model input unless another layer produces it.
TensorPtr MakeTensor(const std::string& name, std::vector<uint32_t> shape = {1, 8, 8, 16},
                     Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

std::shared_ptr<qxir::Layer> Relu(const std::string& name, TensorPtr in, TensorPtr out) {
  return std::make_shared<qxir::ReluLayer>(name, std::vector{std::move(in)}, std::vector{std::move(out)});
}

// Returns the status together with what the check wrote to stderr. The check has to return
// normally; cases that exit the process need EXPECT_EXIT instead.
template <typename F>
std::pair<int32_t, std::string> Captured(F check) {
  testing::internal::CaptureStderr();
  const int32_t status = check();
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(Q7Q7ACheckerManagerTest, AFailingMarchIndependentStageEndsTheCheck) {
  const TensorPtr a = MakeTensor("a"), b = MakeTensor("b");
  // A duplicated name, and an int32 input that the first generation would report.
  const auto first = std::make_shared<qxir::MaxPoolingLayer>(
      "pool", std::vector{MakeTensor("x", {1, 8, 8, 16}, Tensor::INT32)}, std::vector{a});
  Q7Q7ACheckerManager manager({"ddr"}, false);
  // The status is -1 when the march-independent stage fails, as opposed to 1 for first-generation
  // findings and 0 for a pass. Comparing the full text shows that nothing further is printed.
  EXPECT_EQ(Captured([&] {
              return manager.Check({first, Relu("pool", a, b)});
            }),
            std::make_pair(-1, std::string("Network Architecture Error:\nLayer pool is duplicated.\n")));
  // Both members are filled by the later stage, so their being empty proves that it did not start,
  // although the int32 input would have given it something to report.
  EXPECT_TRUE(manager.layer_messages.empty());
  EXPECT_TRUE(manager.model_inputs.empty());
}

TEST(Q7Q7ACheckerManagerTest, ModelInputsBySource) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<uint32_t> shape;
    std::vector<std::string> network;
  };
  // Each failing case breaks one rule. For the resizer, 200 x 200 keeps both sides within 256 but
  // their product of 40000 exceeds 18432, while 300 x 2 is only 600 but has a side that is too
  // long. The first ddr case sits exactly on three upper bounds, which are inclusive. The pyramid
  // insists on four dimensions; ddr skips its shape check for other ranks.
  const Case kCases[] = {
      {"ddr passes", "ddr", {128, 4096, 4096, 100000}, {}},
      {"ddr batch 129",
       "ddr",
       {129, 8, 8, 3},
       {"Expected data shape range of model input tensor from ddr \"in\" is [[1, 128],[1, 4096],[1, 4096],[1, "
        "4294967295]], but the data shape is [129,8,8,3]",
        "Note that model input size (N*H*W*C) should not exceed the total size of DDR"}},
      {"ddr of three dimensions is not shape-checked", "ddr", {0, 8, 8}, {}},
      {"resizer product",
       "resizer",
       {1, 200, 200, 3},
       {"model input tensor from resizer shape[1] * shape[2]\"in\" expect range: [1, 18432], but the value is 40000"}},
      {"resizer dimensions",
       "resizer",
       {1, 300, 2, 3},
       {"Expected data shape range of model input tensor from resizer shape \"in\" is [[1, 128],[1, 256],[1, "
        "256],[1, 3]], but the data shape is [1,300,2,3]"}},
      {"pyramid of three dimensions",
       "pyramid",
       {8, 8, 3},
       {"Expect value for model input tensor from pyramid shape\"in\" has 4 elements, but has 3 elements.\n"}},
      {"pyramid channels",
       "pyramid",
       {1, 64, 64, 4},
       {"Expected data shape range of model input tensor from pyramid shape\"in\" is [[1, 128],[1, 4096],[1, "
        "4096],[1, 3]], but the data shape is [1,64,64,4]"}},
  };
  for (const auto& c : kCases) {
    const TensorPtr in = MakeTensor("in", c.shape);
    // One source is enough although the addition reads the tensor twice, because a model input is
    // collected once.
    Q7Q7ACheckerManager manager({c.source}, true);
    // The captured text is dropped; capturing only keeps the expected error output out of the test
    // log.
    testing::internal::CaptureStderr();
    // The march-independent checker of an addition takes any shape.
    const int32_t status = manager.Check(
        {std::make_shared<qxir::ElementwiseAdd>("add", std::vector{in, in}, std::vector{MakeTensor("out")})});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager.network_messages, c.network) << c.name;
    // The layer checkers may find more in the odd shapes; the network messages alone fail the model.
    if (!c.network.empty()) {
      EXPECT_EQ(status, 1) << c.name;
    }
  }
}

// The order matters because sources are given as a list, one for each model input. y comes before
// x since the addition names it first, and its second use by the relu adds no entry. mid is left
// out as the output of the addition, and the constant because it has data.
TEST(Q7Q7ACheckerManagerTest, ModelInputsOnceInOrderOfFirstUse) {
  const TensorPtr x = MakeTensor("x"), y = MakeTensor("y"), mid = MakeTensor("mid");
  const TensorPtr constant = MakeTensor("c");
  const int8_t bytes[4] = {1, 2, 3, 4};
  constant->SetData(bytes, 4);
  const auto add = std::make_shared<qxir::ElementwiseAdd>("add", std::vector{y, x}, std::vector{mid});
  const auto mul =
      std::make_shared<qxir::ElementwiseMul>("mul", std::vector{mid, constant}, std::vector{MakeTensor("o")});
  Q7Q7ACheckerManager manager({"ddr", "ddr"}, false);
  EXPECT_EQ(manager.Check({add, mul, Relu("relu", y, MakeTensor("r"))}), 0);
  EXPECT_EQ(manager.model_inputs, (std::vector<TensorPtr>{y, x}));
}

// These mistakes exit with code 2 instead of returning a status. The first manager has no source
// for one input; the second has the right number but an unknown name. The patterns are anchored at
// both ends, so nothing else may be printed to stderr.
TEST(Q7Q7ACheckerManagerDeathTest, SourcesMustMatchTheInputs) {
  Q7Q7ACheckerManager manager({}, false);
  EXPECT_EXIT(manager.Check({Relu("relu", MakeTensor("in"), MakeTensor("out"))}), testing::ExitedWithCode(2),
              "^ERROR: Number of input sources provided cannot match number of inputs in the model\n$");
  Q7Q7ACheckerManager unknown({"camera"}, false);
  EXPECT_EXIT(unknown.Check({Relu("relu", MakeTensor("in"), MakeTensor("out"))}), testing::ExitedWithCode(2),
              "^ERROR: Internal error, should not reach here\n$");
}

TEST(Q7Q7ACheckerManagerTest, EightBitInputsOfTnxLayers) {
  // The 256 values match 16 x 1 x 1 x 16. Having data makes the tensor a constant, so it needs no
  // source.
  const auto weight = [] {
    TensorPtr w = MakeTensor("w", {16, 1, 1, 16});
    std::vector<int8_t> values(256, 1);
    w->SetData(values.data(), values.size());
    return w;
  };
  const auto bias = [](Tensor::element_type_t type) {
    TensorPtr b = MakeTensor("b", {16}, type);
    std::vector<int32_t> values(16, 1);
    // Tensor data is held as bytes, so the 16 values are copied as 64 bytes. Only element_type
    // tells that four of them form one number.
    b->data.assign(reinterpret_cast<const int8_t*>(values.data()), reinterpret_cast<const int8_t*>(values.data() + 16));
    return b;
  };
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    std::vector<std::string> want;
  };
  // The rule applies to max pooling and convolution but not to relu. In a convolution it concerns
  // the feature: an int32 bias is accepted, and the empty fourth input is passed over. The layers
  // are all named "pool" so that one lookup serves each case.
  const Case kCases[] = {
      {"max pooling with a uint32 input",
       std::make_shared<qxir::MaxPoolingLayer>("pool", std::vector{MakeTensor("in", {1, 8, 8, 16}, Tensor::UINT32)},
                                               std::vector{MakeTensor("out")}),
       {"Input in is not 8 bit quantized, but layer is a TNX layer"}},
      {"relu with an int32 input", Relu("pool", MakeTensor("in", {1, 8, 8, 16}, Tensor::INT32), MakeTensor("out")), {}},
      {"a convolution's int32 bias",
       std::make_shared<qxir::ConvolutionLayer>(
           "pool", std::vector{MakeTensor("in"), weight(), bias(Tensor::INT32), TensorPtr()},
           std::vector{MakeTensor("out")}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0}),
       {}},
      {"a convolution's int32 feature",
       std::make_shared<qxir::ConvolutionLayer>(
           "pool",
           std::vector{MakeTensor("in", {1, 8, 8, 16}, Tensor::INT32), weight(), bias(Tensor::INT32), TensorPtr()},
           std::vector{MakeTensor("out")}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0}),
       {"Input in is not 8 bit quantized, but layer is a TNX layer"}},
  };
  for (const auto& c : kCases) {
    Q7Q7ACheckerManager manager({"ddr"}, false);
    // Calling this stage directly skips the march-independent one, which could otherwise end the
    // check before these layers are looked at. The single source belongs to "in", the one input
    // without data.
    manager.CheckModelInputs({c.layer});
    const auto messages = manager.layer_messages.find("pool");
    EXPECT_EQ(messages == manager.layer_messages.end() ? std::vector<std::string>{} : messages->second, c.want)
        << c.name;
  }
  // A layer without inputs to look at is the model's fault.
  Q7Q7ACheckerManager manager({}, false);
  // With no inputs there are no model inputs either, so the empty source list matches and the run
  // gets as far as the finding.
  manager.CheckModelInputs(
      {std::make_shared<qxir::SoftmaxLayer>("sm", std::vector<TensorPtr>{}, std::vector{MakeTensor("o")})});
  // at() throws if the layer has no entry, so a missing finding fails the test as well.
  EXPECT_EQ(manager.layer_messages.at("sm"),
            std::vector<std::string>{"sm layer has no input tensor to check for 8 bit quantization"});
}

TEST(Q7Q7ACheckerManagerTest, ConvolutionCountsAndDimensions) {
  const auto conv = [](std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
    return std::make_shared<qxir::ConvolutionLayer>("conv", std::move(inputs), std::move(outputs),
                                                    qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  };
  // No data is needed here, since the stage under test is called directly and looks at counts,
  // ranks and the fully connected form.
  const TensorPtr w = MakeTensor("w", {16, 1, 1, 16});
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    std::vector<std::string> want;
    bool fc;
  };
  // Null entries count towards the four inputs, so an absent bias still needs its place in the
  // list: three entries are refused even though the third is null. A wrong count is the only
  // finding, so an empty output list is not searched for a rank. The fully connected case has
  // height and width 1 on both input and output.
  const Case kCases[] = {
      {"four inputs, one output", conv({MakeTensor("in"), w, nullptr, nullptr}, {MakeTensor("out")}), {}, false},
      {"three inputs",
       conv({MakeTensor("in"), w, nullptr}, {MakeTensor("out")}),
       {"conv layer, the size of input should be 4, and the size of output should be 1. But has input3, and has "
        "output 1"},
       false},
      {"a 3-D output",
       conv({MakeTensor("in"), w, nullptr, nullptr}, {MakeTensor("out", {1, 1, 16})}),
       {"convlayer only support 4-dimensional input output, but the shape of input is 4, the shape of output is 3"},
       false},
      {"no output",
       conv({MakeTensor("in"), w, nullptr, nullptr}, {}),
       {"conv layer, the size of input should be 4, and the size of output should be 1. But has input4, and has "
        "output 0"},
       false},
      {"fully connected",
       conv({MakeTensor("in", {1, 1, 1, 16}), w, nullptr, nullptr}, {MakeTensor("out", {1, 1, 1, 16})}),
       {},
       true},
  };
  for (const auto& c : kCases) {
    Q7Q7ACheckerManager manager({}, false);
    manager.CheckConvLayers({c.layer});
    const auto messages = manager.layer_messages.find("conv");
    EXPECT_EQ(messages == manager.layer_messages.end() ? std::vector<std::string>{} : messages->second, c.want)
        << c.name;
    // Flags are stored under the layer's address, so the layer has to outlive the lookup. at()
    // throws on a missing key, which means that refused layers must get a flag too, here false.
    EXPECT_EQ(manager.fc_flags.at(c.layer.get()), c.fc) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::checker
