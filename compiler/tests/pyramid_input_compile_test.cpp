// A model whose input comes from the camera pyramid (`-i pyramid`), compiled by qxdk-cc's compile
// driver on both generations at -O0 and -O3: the layout choice seeds the input with the march's
// pyramid layouts, and the compile ends with its packed model.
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

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;
using Layers = std::vector<std::shared_ptr<qxir::Layer>>;
using Shape = std::vector<std::uint32_t>;

TensorPtr Feature(const std::string& name, Shape shape, std::int32_t shift) {
  auto t = std::make_shared<Tensor>(name, std::move(shape), Tensor::INT8);
  t->shift = {shift};
  return t;
}

// An int8 camera image of `h` x `w` x `c` (gray for 1 channel, luma and chroma for 3) read by a
// convolution of `k` x `k` taps, stride `stride`, padded by k / 2, into `out` channels.
Layers ImageConv(std::uint32_t h, std::uint32_t w, std::uint32_t c, std::uint32_t out, std::uint32_t k,
                 std::uint32_t stride) {
  auto image = Feature("image", {1, h, w, c}, 4);
  auto weight = std::make_shared<Tensor>("conv_weight", Shape{out, k, k, c}, Tensor::INT8);
  std::vector<std::int8_t> weights(std::size_t{out} * k * k * c);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int8_t>(i * 7 % 15) - 7;
  weight->SetData(weights.data(), weights.size());
  weight->shift = {6};
  auto bias = std::make_shared<Tensor>("conv_bias", Shape{out}, Tensor::INT32);
  std::vector<std::int32_t> biases(out);
  for (std::uint32_t i = 0; i < out; ++i) biases[i] = static_cast<std::int32_t>(i * 37 % 61) - 30;
  bias->SetData(biases.data(), biases.size());
  bias->shift = {4};
  const std::uint32_t pad = k / 2;
  auto result = Feature("conv_out", {1, (h + 2 * pad - k) / stride + 1, (w + 2 * pad - k) / stride + 1, out}, 4);
  result->is_model_output = true;
  return {std::make_shared<qxir::ConvolutionLayer>("conv", TensorList{image, weight, bias, nullptr}, TensorList{result},
                                                   qxir::SpatialPair{stride, stride}, qxir::SpatialPair{pad, pad})};
}

struct CompileCase {
  const char* name;
  Layers (*build)();
  // Extra compiler options, for instance a pyramid stride.
  std::vector<const char*> options;
};

const std::vector<const char*> kAllMarches = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

const CompileCase kCases[] = {
    {"nv12_64x64", [] { return ImageConv(64, 64, 3, 8, 3, 1); }, {}},
    {"gray_64x64", [] { return ImageConv(64, 64, 1, 8, 3, 1); }, {}},
    // An odd height and a W that is no multiple of the first generation's 16-byte bus word.
    {"nv12_30x40", [] { return ImageConv(30, 40, 3, 8, 3, 1); }, {}},
    // A stride-2 convolution takes the space-to-depth form on the first generation.
    {"nv12_64x64_stride2", [] { return ImageConv(64, 64, 3, 16, 3, 2); }, {}},
    // Rows further apart in the camera buffer than the image is wide.
    {"gray_32x64_row_pitch_128", [] { return ImageConv(32, 64, 1, 8, 1, 1); }, {"--pyramid-stride", "128"}},
};

TEST(PyramidInputCompile, EveryMarchAndLevelWritesItsPackedModel) {
  const ScopedTempDir dir;
  for (const CompileCase& c : kCases) {
    const std::string model = dir.File(std::string(c.name) + ".qxir");
    qxir::SaveQxirModelFile(model, c.build());
    for (const char* march : kAllMarches) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string run = std::string(c.name) + "_" + march + level;
        const std::string qxm = dir.File(run + ".qxm");
        std::vector<std::string> args = {"qxdk-cc", "-f", "qxir",           "-m",   model, "--march", march, "-o", qxm,
                                         "-j",      "1",  "--input-layout", "NHWC", "-i",  "pyramid", level};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ChildResult compiled =
            RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; }, args, 300);
        EXPECT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;
        EXPECT_TRUE(std::filesystem::exists(qxm)) << run;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
