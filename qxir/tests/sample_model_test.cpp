// The sample model of `make demo` (samples/demo_net.qxir) is the model built here, byte for byte.
// QXDK_WRITE_SAMPLES=1 writes it again after a change to the layer IR's stored form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// Builds a small five-layer network in code and holds the stored sample file to it. The model is
// serialized in memory and compared with the bytes on disk, after an optional rewrite of the file
// requested through the environment. The file is then loaded as a model to check its links, its
// output mark and the range of its biases. Contents come from a fixed formula, so repeated builds
// give the same bytes.
std::shared_ptr<Tensor> Feature(const std::string& name, std::vector<std::uint32_t> shape, int shift) {
  auto t = std::make_shared<Tensor>(name, std::move(shape), Tensor::INT8);
  t->shift = {shift};
  return t;
}

// Constant contents with a simple, fixed pattern. Each int32 element holds a value within
// [-128, 127], the range the second-generation check accepts for an int32 bias.
std::shared_ptr<Tensor> Constant(const std::string& name, std::vector<std::uint32_t> shape, Tensor::element_type_t type,
                                 int shift, std::size_t bytes) {
  auto t = std::make_shared<Tensor>(name, std::move(shape), type);
  t->shift = {shift};
  // The remainder lies in 0 to 250, so the result lies in -125 to 125. Index 0 gives 11 - 125 =
  // -114 and index 1 gives 48 - 125 = -77. The subtraction wraps in the unsigned type, and the
  // cast to int8 brings the negative value back.
  const auto pattern = [](std::size_t i) { return static_cast<std::int8_t>((i * 37 + 11) % 251 - 125); };
  if (type == Tensor::INT32) {
    // `bytes` is the size of the stored data, so 64 bytes make 16 int32 values.
    std::vector<std::int32_t> values(bytes / sizeof(std::int32_t));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = pattern(i);
    t->SetData(values.data(), values.size());
  } else {
    t->data.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i) t->data[i] = pattern(i);
  }
  return t;
}

// A small classifier head: conv 3x3 -> relu -> max pool 2x2 -> conv 1x1 -> global average pool.
LayerList BuildDemoNet() {
  auto data = Feature("data", {1, 32, 32, 3}, 7);
  auto conv1_w = Constant("conv1_weight", {16, 3, 3, 3}, Tensor::INT8, 7, 16 * 3 * 3 * 3);
  // The bias shift is the sum of the input and weight shifts: 7 + 7 = 14 here, and 4 + 7 = 11 for
  // conv2.
  auto conv1_b = Constant("conv1_bias", {16}, Tensor::INT32, 14, 16 * 4);
  auto conv1 = Feature("conv1", {1, 32, 32, 16}, 4);
  auto relu1 = Feature("relu1", {1, 32, 32, 16}, 4);
  auto pool1 = Feature("pool1", {1, 16, 16, 16}, 4);
  auto conv2_w = Constant("conv2_weight", {10, 1, 1, 16}, Tensor::INT8, 7, 10 * 16);
  auto conv2_b = Constant("conv2_bias", {10}, Tensor::INT32, 11, 10 * 4);
  auto conv2 = Feature("conv2", {1, 16, 16, 10}, 3);
  auto scores = Feature("scores", {1, 1, 1, 10}, 3);
  scores->is_model_output = true;

  LayerList model;
  // The last input is a null pointer, so code that walks the inputs has to test for null, as the
  // loop in the test does.
  model.push_back(std::make_shared<ConvolutionLayer>("conv1",
                                                     std::vector{data, conv1_w, conv1_b, std::shared_ptr<Tensor>()},
                                                     std::vector{conv1}, SpatialPair{1, 1}, SpatialPair{1, 1}));
  model.push_back(std::make_shared<ReluLayer>("relu1", std::vector{conv1}, std::vector{relu1}));
  auto pool = std::make_shared<MaxPoolingLayer>("pool1", std::vector{relu1}, std::vector{pool1});
  // Set before the layer is stored; a 2x2 window with stride 2 takes 32x32 down to 16x16.
  pool->kernel = {2, 2};
  pool->stride = {2, 2};
  model.push_back(pool);
  model.push_back(std::make_shared<ConvolutionLayer>("conv2",
                                                     std::vector{pool1, conv2_w, conv2_b, std::shared_ptr<Tensor>()},
                                                     std::vector{conv2}, SpatialPair{1, 1}, SpatialPair{0, 0}));
  model.push_back(std::make_shared<GlobalAvgPoolingLayer>("gap", std::vector{conv2}, std::vector{scores}));
  return model;
}

const std::string kSamplePath = std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir";

TEST(SampleModelTest, SampleFileIsTheDemoNet) {
  const std::string built = WriteBinary(BuildDemoNet());
  const char* write = std::getenv("QXDK_WRITE_SAMPLES");
  // Runs before the file is opened, so the same run checks the file it has just written.
  if (write != nullptr && std::string(write) == "1") SaveQxirModelFile(kSamplePath, BuildDemoNet());

  std::ifstream in(kSamplePath, std::ios::binary);
  ASSERT_TRUE(in) << kSamplePath;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, built) << "the stored form changed: run this test with QXDK_WRITE_SAMPLES=1";

  LayerList loaded;
  LoadQxirModelFile(kSamplePath, loaded);
  // Stops the test on a wrong count, because the checks below index up to layer 4.
  ASSERT_EQ(loaded.size(), 5u);
  // Compares pointers, not contents: a tensor shared by two layers must load as one object.
  EXPECT_EQ(loaded[0]->output_tensors[0], loaded[1]->input_tensors[0]) << "conv1's output feeds relu1";
  EXPECT_TRUE(loaded[4]->output_tensors[0]->is_model_output);
  // The model check of qxdk-cc accepts int32 biases within [-128, 127] only.
  for (const auto& layer : loaded) {
    for (const auto& input : layer->input_tensors) {
      if (input == nullptr || input->element_type != Tensor::INT32) continue;
      for (std::size_t i = 0; i < input->GetDataSize<std::int32_t>(); ++i) {
        std::int32_t value = 0;
        // Copies the value out because the data is held as single bytes.
        std::memcpy(&value, input->data.data() + i * sizeof(value), sizeof(value));
        EXPECT_TRUE(value >= -128 && value <= 127) << input->name << "[" << i << "] = " << value;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
