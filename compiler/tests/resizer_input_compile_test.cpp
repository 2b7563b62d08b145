// A model whose input comes from the image resizer (`-i resizer`), compiled by qxdk-cc's compile
// driver on both generations at -O0 and -O3: the layout choice seeds the input with the march's
// resizer layouts, and the compile ends with its packed model.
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

// An int8 image of `h` x `w` x `c` read by a 3x3 convolution padded by 1 into `out` channels.
Layers ImageConv3x3(std::uint32_t h, std::uint32_t w, std::uint32_t c, std::uint32_t out) {
  auto image = Feature("image", {1, h, w, c}, 4);
  auto weight = std::make_shared<Tensor>("conv_weight", Shape{out, 3, 3, c}, Tensor::INT8);
  std::vector<std::int8_t> weights(std::size_t{out} * 9 * c);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int8_t>(i * 7 % 15) - 7;
  weight->SetData(weights.data(), weights.size());
  weight->shift = {6};
  auto bias = std::make_shared<Tensor>("conv_bias", Shape{out}, Tensor::INT32);
  std::vector<std::int32_t> biases(out);
  for (std::uint32_t k = 0; k < out; ++k) biases[k] = static_cast<std::int32_t>(k * 37 % 61) - 30;
  bias->SetData(biases.data(), biases.size());
  bias->shift = {4};
  auto result = Feature("conv_out", {1, h, w, out}, 4);
  result->is_model_output = true;
  return {std::make_shared<qxir::ConvolutionLayer>("conv", TensorList{image, weight, bias, nullptr}, TensorList{result},
                                                   qxir::SpatialPair{1, 1}, qxir::SpatialPair{1, 1})};
}

struct CompileCase {
  const char* name;
  Layers (*build)();
  std::vector<const char*> marches;
};

const std::vector<const char*> kBothGenerations = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

const CompileCase kCases[] = {
    {"rgb_64x64", [] { return ImageConv3x3(64, 64, 3, 8); }, kBothGenerations},
    {"gray_64x64", [] { return ImageConv3x3(64, 64, 1, 8); }, kBothGenerations},
    // Smaller than the first generation's least resizer output, and a W that is no multiple of
    // the resizer's W unit.
    {"rgb_20x40", [] { return ImageConv3x3(20, 40, 3, 8); }, kBothGenerations},
};

TEST(ResizerInputCompile, EveryMarchAndLevelWritesItsPackedModel) {
  const ScopedTempDir dir;
  for (const CompileCase& c : kCases) {
    const std::string model = dir.File(std::string(c.name) + ".qxir");
    qxir::SaveQxirModelFile(model, c.build());
    for (const char* march : c.marches) {
      for (const char* level : {"-O0", "-O3"}) {
        const std::string run = std::string(c.name) + "_" + march + level;
        const std::string qxm = dir.File(run + ".qxm");
        const ChildResult compiled =
            RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                           {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", qxm, "-j", "1",
                            "--input-layout", "NHWC", "-i", "resizer", level},
                           300);
        EXPECT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;
        EXPECT_TRUE(std::filesystem::exists(qxm)) << run;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
