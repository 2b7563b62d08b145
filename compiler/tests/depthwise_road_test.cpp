// A 32-channel depthwise 3x3 convolution compiles to its packed model on both first-generation
// marches, at two sizes and with strides 1 and 2: its output is reordered to NHCW_16W32C, and that
// reorder's own legalisation must leave it tied to the convolution.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::shared_ptr<qxir::Tensor> Feature(const std::string& name, std::vector<uint32_t> shape, int shift) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), qxir::Tensor::INT8);
  t->shift = {shift};
  return t;
}

// One depthwise convolution, padding 1, of a 1 x side x side x 32 feature.
std::vector<std::shared_ptr<qxir::Layer>> Depthwise(uint32_t side, int32_t stride) {
  constexpr uint32_t kChannels = 32;
  // Padding adds 2 to the side and the 3-wide kernel takes 3 away. Integer division drops a
  // partial last step, so side 16 gives 15 / 1 + 1 = 16 at stride 1 and 15 / 2 + 1 = 8 at stride
  // 2.
  const uint32_t out_side = (side + 2 - 3) / static_cast<uint32_t>(stride) + 1;
  auto data = Feature("data", {1, side, side, kChannels}, 4);
  auto out = Feature("dw1_out", {1, out_side, out_side, kChannels}, 4);
  out->is_model_output = true;
  auto weight =
      std::make_shared<qxir::Tensor>("dw1_weight", std::vector<uint32_t>{kChannels, 3, 3, 1}, qxir::Tensor::INT8);
  weight->shift = {6};
  weight->data.resize(kChannels * 9);
  // The subtraction is unsigned and may wrap, but the cast keeps the low byte, which read as int8
  // lies in -15..15. For i = 0 it is 5 - 15 = -10, stored as 246.
  for (size_t i = 0; i < weight->data.size(); ++i) weight->data[i] = static_cast<uint8_t>((i * 37 + 5) % 31 - 15);
  auto bias = std::make_shared<qxir::Tensor>("dw1_bias", std::vector<uint32_t>{kChannels}, qxir::Tensor::INT32);
  // The bias shift is the sum of the data shift 4 and the weight shift 6, so change the three
  // together.
  bias->shift = {10};
  std::vector<int32_t> biases(kChannels);
  // The cast comes before the subtraction, so this one is signed throughout and stays in -11..11:
  // c = 0 gives -11 and c = 2 gives 22 - 11 = 11.
  for (uint32_t c = 0; c < kChannels; ++c) biases[c] = static_cast<int32_t>(c * 11 % 23) - 11;
  bias->SetData(biases.data(), biases.size());
  // No group count is passed. The weight's single input channel against 32 data channels is what
  // marks the layer as depthwise. The fourth input slot stays empty.
  return {std::make_shared<qxir::ConvolutionLayer>(
      "dw1", std::vector{data, weight, bias, std::shared_ptr<qxir::Tensor>()}, std::vector{out},
      qxir::SpatialPair{stride, stride}, qxir::SpatialPair{1, 1})};
}

TEST(DepthwiseRoadTest, FirstGenerationCompilesAThirtyTwoChannelDepthwiseConvolution) {
  struct Case {
    uint32_t side;
    int32_t stride;
  };
  const Case kCases[] = {{16, 1}, {16, 2}, {32, 1}, {32, 2}};
  const ScopedTempDir dir;
  for (const Case& c : kCases) {
    const std::string stem = "dw_" + std::to_string(c.side) + "_s" + std::to_string(c.stride);
    const std::string model = dir.File(stem + ".qxir");
    // The model is written once for each size and stride, and both marches compile the same file.
    qxir::SaveQxirModelFile(model, Depthwise(c.side, c.stride));
    for (const char* march : {"velna", "velna2"}) {
      const std::string packed = dir.File(stem + "_" + march + ".qxm");
      const ChildResult result = RunInChild(
          [&] {
            std::vector<std::string> words = {"qxdk-cc", "-f", "qxir", "-m", model, "--march",
                                              march,     "-o", packed, "-j", "1",   "--input-layout",
                                              "NHWC",    "-O3"};
            // The pointers refer to the buffers of the strings in words, so words must not change
            // or go away before the driver returns.
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            // The closing null follows the usual argv convention and is not counted in argc, which
            // is taken from words.
            argv.push_back(nullptr);
            RunCompileDriver(static_cast<int>(words.size()), argv.data());
          },
          240);
      // A failed expectation does not end the loop, so the remaining sizes and marches still run.
      // The child's output is printed to show why a compile failed.
      EXPECT_EQ(result.exit_code, 0) << stem << " " << march << "\n" << result.output;
      EXPECT_TRUE(std::filesystem::exists(packed)) << stem << " " << march;
    }
  }
}

}  // namespace
}  // namespace qxdk
