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

// Builds networks with the shared builders, walks each one's layers in execution order and
// compares the resulting tallies with tables of expected architectures. CheckModel does the
// structural work for both table tests, while the last test compares saved archives byte by byte.
// A shift counts fractional bits, so the value 64 at shift 7 means one half. Shift throws on a
// tensor without one, which is why branches for unscaled outputs must not call it.
std::int32_t Shift(const std::shared_ptr<qxir::Tensor>& t) { return t->shift.at(0); }

// The tallies CheckModel returns for the tests to compare with their tables. Depthwise
// convolutions are counted in convolutions as well, and pooled stays empty for a network without
// global pooling.
struct Counts {
  std::size_t convolutions = 0;
  std::size_t depthwise = 0;
  std::size_t additions = 0;
  std::size_t sigmoids = 0;
  std::size_t gates = 0;
  std::size_t concatenations = 0;
  std::size_t deconvolutions = 0;
  std::size_t tiles = 0;
  std::vector<std::uint32_t> pooled;  // the last global pooling's input, N H W C
};

// Counts the layers and checks, for every layer, that each input was written before (or is a model
// input, whose given values fill it), that the layer's shift rules hold and that a convolution's output has the size
// its window gives.
Counts CheckModel(const NetworkModel& model) {
  Counts counts;
  // Tensors are tracked by address, not by name, so a reader must hold the very tensor object that
  // an earlier layer wrote.
  std::set<const qxir::Tensor*> written = {model.input.get()};
  for (const NetworkModel::GivenInput& given : model.given_inputs) {
    written.insert(given.tensor.get());
    std::size_t count = 1;
    for (const std::uint32_t d : given.tensor->shape) count *= d;
    EXPECT_EQ(given.values.size(), count) << "the values of " << given.tensor->name;
  }
  std::set<std::string> names;
  for (const auto& layer : model.layers) {
    EXPECT_TRUE(names.insert(layer->name).second) << "two layers named " << layer->name;
    for (const auto& in : layer->input_tensors) {
      // An empty optional input is skipped, and a tensor that carries its own data is a constant
      // that needs no writer.
      if (in && in->data.empty()) {
        EXPECT_TRUE(written.count(in.get())) << layer->name << " reads " << in->name;
      }
    }
    const auto& in = layer->input_tensors.at(0);
    const auto& out = layer->output_tensors.at(0);
    // The first matching type decides which rules apply. Types without a branch of their own reach
    // the final else, which demands an unchanged shift, so a new layer type that rescales its
    // output needs a branch before it.
    if (const auto* conv = dynamic_cast<const qxir::ConvolutionLayer*>(layer.get())) {
      ++counts.convolutions;
      const auto& weight = layer->input_tensors.at(1);
      const auto& bias = layer->input_tensors.at(2);
      // The weight's last axis is the number of input channels each filter sees. A value of 1 over
      // a wider input means one group per channel; over a one-channel input it is an ordinary
      // convolution and is not counted here.
      if (weight->shape[3] == 1 && in->shape[3] > 1) ++counts.depthwise;
      // The input channels must split into whole groups: 64 channels with a last weight axis of 64
      // make one group, with 1 they make 64.
      EXPECT_EQ(in->shape[3] % weight->shape[3], 0u) << layer->name;
      EXPECT_EQ(weight->data.size(),
                std::size_t{weight->shape[0]} * weight->shape[1] * weight->shape[2] * weight->shape[3])
          << layer->name;
      // A product of input and weight carries the sum of their shifts. With shifts 4 and 7 the sum
      // is 11, and the output may drop fractional bits from there but cannot gain any; the bias
      // has to be expressible at that scale too.
      EXPECT_LE(Shift(out), Shift(in) + Shift(weight)) << layer->name;
      EXPECT_LE(Shift(bias), Shift(in) + Shift(weight)) << layer->name;
      EXPECT_LE(Shift(in) + Shift(weight), 24) << layer->name;
      // Axis 1 is H and takes the first of each pair, axis 2 is W and takes the second.
      for (int axis : {1, 2}) {
        const std::int32_t d = axis == 1 ? conv->dilation.first : conv->dilation.second;
        // The span of the dilated window: 3 taps at dilation 2 cover (3 - 1) * 2 + 1 = 5
        // positions.
        const std::int32_t k = (static_cast<std::int32_t>(weight->shape[axis]) - 1) * d + 1;
        const std::int32_t s = axis == 1 ? conv->stride.first : conv->stride.second;
        const std::int32_t p = axis == 1 ? conv->padding.first : conv->padding.second;
        // Padding counts on both sides and the division rounds down. A side of 224 with window 7,
        // stride 2 and padding 3 gives (224 + 6 - 7) / 2 + 1 = 112.
        EXPECT_EQ(static_cast<std::int32_t>(out->shape[axis]),
                  (static_cast<std::int32_t>(in->shape[axis]) + 2 * p - k) / s + 1)
            << layer->name;
      }
    } else if (dynamic_cast<const qxir::ElementwiseAdd*>(layer.get()) != nullptr) {
      ++counts.additions;
      EXPECT_EQ(in->shape, layer->input_tensors.at(1)->shape) << layer->name;
      // The sum can be no finer than its coarser operand: shifts 5 and 3 allow an output shift of
      // at most 3.
      EXPECT_LE(Shift(out), std::min(Shift(in), Shift(layer->input_tensors.at(1)))) << layer->name;
    } else if (dynamic_cast<const qxir::StepwiseFit*>(layer.get()) != nullptr) {
      // The sigmoid table: 0 maps to one half, the largest input to nearly one, at the gate shift.
      const auto& fit = static_cast<const qxir::StepwiseFit&>(*layer);
      ++counts.sigmoids;
      EXPECT_EQ(Shift(out), 7) << layer->name;
      EXPECT_EQ(fit.output_table.size(), 256u) << layer->name;
      // A failed EXPECT does not stop the test, so the size is tested again before the table is
      // indexed.
      if (fit.output_table.size() == 256) {
        // The index is the int8 input plus 128, so entry 128 belongs to input 0, entry 255 to 127
        // and entry 0 to -128. At shift 7, 64 is one half and 127 is the largest int8 value, just
        // below one.
        EXPECT_EQ(fit.output_table[128], 64) << layer->name;
        EXPECT_EQ(fit.output_table[255], 127) << layer->name;
        EXPECT_EQ(fit.output_table[0], 0) << layer->name;
      }
    } else if (dynamic_cast<const qxir::ElementwiseMul*>(layer.get()) != nullptr) {
      // The feature times its channels' gate, back at the feature's shift.
      const auto& gate = layer->input_tensors.at(1);
      ++counts.gates;
      // One gate value per channel, applied over all of H and W.
      EXPECT_EQ(gate->shape, (std::vector<std::uint32_t>{1, 1, 1, in->shape[3]})) << layer->name;
      EXPECT_EQ(Shift(out), Shift(in)) << layer->name;
    } else if (dynamic_cast<const qxir::ElementwiseGreater*>(layer.get()) != nullptr) {
      // A comparison writes 0 or 1, at the shift 0.
      EXPECT_EQ(in->shape, layer->input_tensors.at(1)->shape) << layer->name;
      EXPECT_EQ(Shift(out), 0) << layer->name;
    } else if (const auto* dpp = dynamic_cast<const qxir::DetectionPostProcessLayer*>(layer.get())) {
      // Each map holds, per anchor, four box deltas and its classes' scores, at the stride its
      // size gives from the image; the boxes are int32 rows of six values.
      const DetectionPostProcessAttr& a = dpp->attr;
      EXPECT_EQ(layer->input_tensors.size(), a.num_anchors.size() + 3) << layer->name;
      // The second bound keeps the index inside the inputs when the count expectation above has
      // already failed.
      for (std::size_t k = 0; k < a.num_anchors.size() && k < layer->input_tensors.size(); ++k) {
        const auto& map = layer->input_tensors[k];
        // For example, 3 anchors with 80 classes need 3 * (4 + 80) = 252 channels.
        EXPECT_EQ(map->shape[3], static_cast<std::uint32_t>(a.num_anchors[k] * (4 + a.class_num_list[k])))
            << layer->name;
        EXPECT_EQ(map->shape[1] * static_cast<std::uint32_t>(a.feature_stride_h[k]),
                  static_cast<std::uint32_t>(a.image_h))
            << layer->name;
      }
      EXPECT_EQ(out->element_type, qxir::Tensor::INT32) << layer->name;
      EXPECT_EQ(out->shape, (std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(a.nms_output_bbox_num), 6}))
          << layer->name;
    } else if (dynamic_cast<const qxir::SoftmaxLayer*>(layer.get()) != nullptr) {
      // Float32 probabilities of every channel at every position: no shift, the input's shape.
      EXPECT_EQ(out->element_type, qxir::Tensor::F32) << layer->name;
      EXPECT_TRUE(out->shift.empty()) << layer->name;
      EXPECT_EQ(out->shape, in->shape) << layer->name;
    } else if (dynamic_cast<const qxir::ConcatLayer*>(layer.get()) != nullptr) {
      ++counts.concatenations;
      std::uint32_t channels = 0;
      for (const auto& t : layer->input_tensors) {
        EXPECT_EQ(t->shape[1], out->shape[1]) << layer->name;
        EXPECT_EQ(t->shape[2], out->shape[2]) << layer->name;
        // One shift across the inputs and the output lets values be joined as they are, without
        // rescaling.
        EXPECT_EQ(Shift(t), Shift(out)) << layer->name;
        channels += t->shape[3];
      }
      EXPECT_EQ(channels, out->shape[3]) << layer->name;
    } else {
      if (dynamic_cast<const qxir::DeconvolutionLayer*>(layer.get()) != nullptr) ++counts.deconvolutions;
      if (dynamic_cast<const qxir::TileLayer*>(layer.get()) != nullptr) {
        // A tile repeats its input along one axis, a whole number of times.
        ++counts.tiles;
        std::size_t differing = 0;
        for (std::size_t axis = 0; axis < in->shape.size(); ++axis) {
          // Exactly one axis may differ, so growing 1x1 to 33x33 takes two tiles, one for H and
          // one for W.
          if (in->shape[axis] == out->shape[axis]) continue;
          ++differing;
          EXPECT_EQ(out->shape[axis] % in->shape[axis], 0u) << layer->name;
        }
        EXPECT_EQ(differing, 1u) << layer->name;
      }
      EXPECT_EQ(Shift(out), Shift(in)) << layer->name;
      // Records the shape going into the pooling, since the spatial size is already gone from its
      // output.
      if (dynamic_cast<const qxir::GlobalAvgPoolingLayer*>(layer.get()) != nullptr) counts.pooled = in->shape;
    }
    // Added only after the layer's own inputs were checked, so a layer that reads its own output
    // is reported.
    for (const auto& t : layer->output_tensors) written.insert(t.get());
  }
  EXPECT_FALSE(model.outputs.empty());
  if (!model.outputs.empty()) {
    // Compares pointers: the single output member must be the same tensor as the first entry of
    // the list.
    EXPECT_EQ(model.outputs[0], model.output);
  }
  for (const auto& out : model.outputs) {
    EXPECT_TRUE(out->is_model_output) << out->name;
    EXPECT_TRUE(written.count(out.get())) << out->name;
  }
  EXPECT_EQ(model.layers.back()->output_tensors.at(0), model.outputs.back());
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
  // ResNet-50 has 1 stem convolution, 16 blocks of 3, 4 shortcut projections and the fully
  // connected layer, 54 in all. MobileNet-v1 has 1 + 13 * 2 + 1 = 28. Both reduce the side by 32,
  // so 224 ends at 7 and 320 at 10.
  const Case kCases[] = {
      {"ResNet-50 224", BuildResNet50Network, 224, 54, 0, 16, {1, 7, 7, 2048}},
      {"ResNet-50 320", BuildResNet50Network, 320, 54, 0, 16, {1, 10, 10, 2048}},
      {"MobileNet-v1 224", BuildMobileNetV1Network, 224, 28, 13, 0, {1, 7, 7, 1024}},
      {"MobileNet-v1 320", BuildMobileNetV1Network, 320, 28, 13, 0, {1, 10, 10, 1024}},
  };
  for (const Case& c : kCases) {
    // The options are the input side and the number of classes; the 10 here returns as the
    // channels of the output checked below.
    const NetworkModel model = c.build({c.side, 10});
    const Counts counts = CheckModel(model);
    EXPECT_EQ(model.output->name, "scores") << c.name;
    EXPECT_EQ(counts.convolutions, c.convolutions) << c.name;
    EXPECT_EQ(counts.depthwise, c.depthwise) << c.name;
    EXPECT_EQ(counts.additions, c.additions) << c.name;
    EXPECT_EQ(counts.pooled, c.pooled) << c.name;
    EXPECT_EQ(model.input->shape, (std::vector<std::uint32_t>{1, c.side, c.side, 3})) << c.name;
    EXPECT_EQ(model.output->shape, (std::vector<std::uint32_t>{1, 1, 1, 10})) << c.name;
  }
}

// Every network of the zoo at its published input size: the layers of its architecture and the
// sizes of its outputs.
TEST(NetworkModels, TheZooHasThePublishedArchitectures) {
  using Shape = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    std::size_t convolutions;  // with the fully connected ones
    std::size_t depthwise;
    std::size_t additions;
    std::size_t sigmoids;  // each with its channel-wise multiplication
    std::size_t concatenations;
    std::size_t deconvolutions;
    std::size_t tiles;
    Shape pooled;
    std::vector<Shape> outputs;
  };
  // Rows are matched to the zoo by position, so they must keep its order, and a network added
  // there needs a row here. In se_resnet50 each of the 16 blocks adds two convolutions to
  // ResNet-50's 54, giving 86.
  const Case kCases[] = {
      {"resnet50", 54, 0, 16, 0, 0, 0, 0, {1, 7, 7, 2048}, {{1, 1, 1, 1000}}},
      {"mobilenet_v1", 28, 13, 0, 0, 0, 0, 0, {1, 7, 7, 1024}, {{1, 1, 1, 1000}}},
      {"mobilenet_v2", 53, 17, 10, 0, 0, 0, 0, {1, 7, 7, 1280}, {{1, 1, 1, 1000}}},
      {"se_resnet50", 86, 0, 16, 16, 0, 0, 0, {1, 7, 7, 2048}, {{1, 1, 1, 1000}}},
      {"googlenet", 58, 0, 0, 0, 9, 0, 0, {1, 7, 7, 1024}, {{1, 1, 1, 1000}}},
      {"yolo_tiny", 13, 0, 0, 0, 1, 0, 0, {}, {{1, 13, 13, 255}, {1, 26, 26, 255}}},
      {"unet", 19, 0, 0, 0, 4, 4, 0, {}, {{1, 256, 256, 2}}},
      {"deeplab_v3", 60, 0, 16, 0, 1, 0, 2, {1, 33, 33, 2048}, {{1, 33, 33, 21}}},
      {"efficientnet_lite0", 50, 16, 9, 0, 0, 0, 0, {1, 7, 7, 1280}, {{1, 1, 1, 1000}}},
      {"front_end_operators", 2, 0, 0, 0, 1, 0, 0, {}, {{1, 114, 114, 2}}},
      {"mxnet_operators", 2, 0, 1, 0, 0, 0, 0, {}, {{1, 224, 224, 8}, {1, 224, 224, 1}}},
      {"mxnet_softmax", 2, 0, 0, 0, 0, 0, 0, {}, {{1, 112, 112, 10}}},
      {"detection_operators", 5, 0, 0, 0, 0, 0, 0, {}, {{1, 16, 6}}},
      {"stable_detection", 5, 0, 0, 0, 0, 0, 0, {}, {{1, 16, 6}}},
      {"roi_align", 2, 0, 0, 0, 0, 0, 0, {}, {{8, 4, 4, 16}}},
      {"xception", 75, 34, 12, 0, 0, 0, 0, {1, 10, 10, 2048}, {{1, 1, 1, 1000}}},
  };
  // Fatal, because the loop indexes the zoo with the table's row number.
  ASSERT_EQ(NetworkZoo().size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const ZooNetwork& zoo = NetworkZoo()[i];
    ASSERT_EQ(std::string(zoo.name), c.name);
    const NetworkModel model = zoo.build(zoo.options);
    const Counts counts = CheckModel(model);
    EXPECT_EQ(counts.convolutions, c.convolutions) << c.name;
    EXPECT_EQ(counts.depthwise, c.depthwise) << c.name;
    EXPECT_EQ(counts.additions, c.additions) << c.name;
    EXPECT_EQ(counts.sigmoids, c.sigmoids) << c.name;
    // Each sigmoid feeds one channel-wise multiplication, so the same column serves both tallies.
    EXPECT_EQ(counts.gates, c.sigmoids) << c.name;
    EXPECT_EQ(counts.concatenations, c.concatenations) << c.name;
    EXPECT_EQ(counts.deconvolutions, c.deconvolutions) << c.name;
    EXPECT_EQ(counts.tiles, c.tiles) << c.name;
    EXPECT_EQ(counts.pooled, c.pooled) << c.name;
    std::vector<Shape> outputs;
    for (const auto& out : model.outputs) outputs.push_back(out->shape);
    // The comparison covers the number and the order of the outputs as well as their shapes.
    EXPECT_EQ(outputs, c.outputs) << c.name;
  }
}

TEST(NetworkModels, TwoBuildsGiveTheSameArchive) {
  const ScopedTempDir dir;
  for (auto build : {BuildResNet50Network, BuildMobileNetV1Network}) {
    // The network is built anew for each file, so anything that varies between builds, such as
    // unseeded weights, shows up as a byte difference.
    qxir::SaveQxirModelFile(dir.File("a.qxir"), build({64, 1000}).layers);
    qxir::SaveQxirModelFile(dir.File("b.qxir"), build({64, 1000}).layers);
    const std::string a = ReadTestFile(dir.File("a.qxir"));
    // Two empty files would compare equal, so the first must hold something.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, ReadTestFile(dir.File("b.qxir")));
  }
}

}  // namespace
}  // namespace qxdk
