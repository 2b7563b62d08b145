// The shared network builders give the layer counts and sizes of their shapes, keep the shift
// rules of a valid model and give the same model on every build.
#include "testsupport/network_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::int32_t Shift(const std::shared_ptr<qxir::Tensor>& t) { return t->shift.at(0); }

struct Counts {
  std::size_t convolutions = 0;
  std::size_t depthwise = 0;
  std::size_t additions = 0;
  std::vector<std::uint32_t> pooled;  // the global pooling's input, N H W C
};

// Counts the layers and checks, for every layer, that each input was written before, that the
// layer's shift rules hold and that a convolution's output has the size its window gives.
Counts CheckModel(const NetworkModel& model) {
  Counts counts;
  std::set<const qxir::Tensor*> written = {model.input.get()};
  std::set<std::string> names;
  for (const auto& layer : model.layers) {
    EXPECT_TRUE(names.insert(layer->name).second) << "two layers named " << layer->name;
    for (const auto& in : layer->input_tensors) {
      if (in && in->data.empty()) {
        EXPECT_TRUE(written.count(in.get())) << layer->name << " reads " << in->name;
      }
    }
    const auto& in = layer->input_tensors.at(0);
    const auto& out = layer->output_tensors.at(0);
    if (const auto* conv = dynamic_cast<const qxir::ConvolutionLayer*>(layer.get())) {
      ++counts.convolutions;
      const auto& weight = layer->input_tensors.at(1);
      const auto& bias = layer->input_tensors.at(2);
      if (weight->shape[3] == 1 && in->shape[3] > 1) ++counts.depthwise;
      EXPECT_EQ(in->shape[3] % weight->shape[3], 0u) << layer->name;
      EXPECT_EQ(weight->data.size(),
                std::size_t{weight->shape[0]} * weight->shape[1] * weight->shape[2] * weight->shape[3])
          << layer->name;
      EXPECT_LE(Shift(out), Shift(in) + Shift(weight)) << layer->name;
      EXPECT_LE(Shift(bias), Shift(in) + Shift(weight)) << layer->name;
      EXPECT_LE(Shift(in) + Shift(weight), 24) << layer->name;
      for (int axis : {1, 2}) {
        const std::int32_t k = static_cast<std::int32_t>(weight->shape[axis]);
        const std::int32_t s = axis == 1 ? conv->stride.first : conv->stride.second;
        const std::int32_t p = axis == 1 ? conv->padding.first : conv->padding.second;
        EXPECT_EQ(static_cast<std::int32_t>(out->shape[axis]),
                  (static_cast<std::int32_t>(in->shape[axis]) + 2 * p - k) / s + 1)
            << layer->name;
      }
    } else if (dynamic_cast<const qxir::ElementwiseAdd*>(layer.get()) != nullptr) {
      ++counts.additions;
      EXPECT_EQ(in->shape, layer->input_tensors.at(1)->shape) << layer->name;
      EXPECT_LE(Shift(out), std::min(Shift(in), Shift(layer->input_tensors.at(1)))) << layer->name;
    } else {
      EXPECT_EQ(Shift(out), Shift(in)) << layer->name;
      if (dynamic_cast<const qxir::GlobalAvgPoolingLayer*>(layer.get()) != nullptr) counts.pooled = in->shape;
    }
    for (const auto& t : layer->output_tensors) written.insert(t.get());
  }
  EXPECT_TRUE(model.output->is_model_output);
  EXPECT_EQ(model.output->name, "scores");
  EXPECT_EQ(model.layers.back()->output_tensors.at(0), model.output);
  return counts;
}

TEST(NetworkModels, TheShapesHaveTheirLayersAndSizes) {
  struct Case {
    const char* name;
    NetworkModel (*build)(const NetworkOptions&);
    std::uint32_t side;
    std::size_t convolutions;  // with the fully connected one
    std::size_t depthwise;
    std::size_t additions;
    std::vector<std::uint32_t> pooled;
  };
  const Case kCases[] = {
      {"ResNet-50 224", BuildResNet50Network, 224, 54, 0, 16, {1, 7, 7, 2048}},
      {"ResNet-50 320", BuildResNet50Network, 320, 54, 0, 16, {1, 10, 10, 2048}},
      {"MobileNet-v1 224", BuildMobileNetV1Network, 224, 28, 13, 0, {1, 7, 7, 1024}},
      {"MobileNet-v1 320", BuildMobileNetV1Network, 320, 28, 13, 0, {1, 10, 10, 1024}},
  };
  for (const Case& c : kCases) {
    const NetworkModel model = c.build({c.side, 10});
    const Counts counts = CheckModel(model);
    EXPECT_EQ(counts.convolutions, c.convolutions) << c.name;
    EXPECT_EQ(counts.depthwise, c.depthwise) << c.name;
    EXPECT_EQ(counts.additions, c.additions) << c.name;
    EXPECT_EQ(counts.pooled, c.pooled) << c.name;
    EXPECT_EQ(model.input->shape, (std::vector<std::uint32_t>{1, c.side, c.side, 3})) << c.name;
    EXPECT_EQ(model.output->shape, (std::vector<std::uint32_t>{1, 1, 1, 10})) << c.name;
  }
}

TEST(NetworkModels, TwoBuildsGiveTheSameArchive) {
  const ScopedTempDir dir;
  for (auto build : {BuildResNet50Network, BuildMobileNetV1Network}) {
    qxir::SaveQxirModelFile(dir.File("a.qxir"), build({64, 1000}).layers);
    qxir::SaveQxirModelFile(dir.File("b.qxir"), build({64, 1000}).layers);
    const std::string a = ReadTestFile(dir.File("a.qxir"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, ReadTestFile(dir.File("b.qxir")));
  }
}

}  // namespace
}  // namespace qxdk
