// A model whose input comes from the image resizer (`-i resizer`), compiled by qxdk-cc's compile
// driver on both generations at -O0 and -O3: the compile ends with its packed model, whose
// feature entry of the input records the resizer as its source and the resizer's step algorithm.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "inst/tensor_attributes.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "qxm/qxm_image.h"
#include "runtime/model/qxm_records.h"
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

// The feature entry of model input 0 of the first model of a packed model file.
FeatureInfo FirstInputEntry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kMagicBytes = 16;
  if (file.size() <= kMagicBytes) ADD_FAILURE() << path << " holds no packed model";
  if (file.size() <= kMagicBytes) return {};
  const QxmImageReader image(file.data() + kMagicBytes, file.size() - kMagicBytes);
  const QxmRecordView record = image.Record(0);
  if (record.U32(offsetof(ModelRecord, input_count), "input count") == 0) ADD_FAILURE() << path << " has no input";
  const std::uint8_t* handle =
      record.Zone(record.I32(offsetof(ModelRecord, inputs_offset), "inputs"), 1, sizeof(std::uint64_t), "inputs");
  std::uint64_t feature = 0;
  std::memcpy(&feature, handle, sizeof(feature));
  const std::uint32_t count = record.U32(offsetof(ModelRecord, feature_info_count), "features");
  const std::uint8_t* entries = record.Zone(record.I32(offsetof(ModelRecord, feature_info_offset), "features"), count,
                                            sizeof(FeatureInfo), "features");
  FeatureInfo entry{};
  std::memcpy(&entry, entries + (feature & 0x3fffff) * sizeof(FeatureInfo), sizeof(entry));
  return entry;
}

struct CompileCase {
  const char* name;
  Layers (*build)();
  std::vector<const char*> marches;
  // The input goes beyond what the resizer takes in one pass, so it steps by the "aligned"
  // algorithm.
  bool aligned_steps = false;
};

const std::vector<const char*> kBothGenerations = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

const CompileCase kCases[] = {
    {"rgb_64x64", [] { return ImageConv3x3(64, 64, 3, 8); }, kBothGenerations},
    {"gray_64x64", [] { return ImageConv3x3(64, 64, 1, 8); }, kBothGenerations},
    // Smaller than the first generation's least resizer output, and a W that is no multiple of
    // the resizer's W unit.
    {"rgb_20x40", [] { return ImageConv3x3(20, 40, 3, 8); }, kBothGenerations},
    // Wider than the second generation's 4096 columns, which only it compiles from the resizer.
    {"gray_2x4100", [] { return ImageConv3x3(2, 4100, 1, 8); }, {"doraq", "doraq-e", "doraq-k317-03"}, true},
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
        ASSERT_TRUE(std::filesystem::exists(qxm)) << run;
        const FeatureInfo input = FirstInputEntry(qxm);
        EXPECT_EQ(input.input_source, static_cast<std::uint32_t>(kInputFromResizer)) << run;
        EXPECT_EQ((input.flags & kFeatureResizerAligned) != 0, c.aligned_steps) << run;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
