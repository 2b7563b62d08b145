// Networks of the zoo at a reduced input size written as MXNet and TensorFlow model files from
// their layers, compiled by qxdk-cc through each front end at -O0 for one march of each
// generation, run by qxdk-sim and held to the reference evaluation of the layers. The writers'
// refusals are part of the rows: a network a front end cannot express says which layer and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "testsupport/network_framework_files.h"
#include "testsupport/network_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/whole_road.h"

namespace qxdk {
namespace {

using Writer = testing::FrameworkModelFiles (*)(const whole_road::LayerList&, const std::string&, const std::string&);

struct RouteRow {
  const char* name;
  NetworkModel (*build)(const NetworkOptions&);
  NetworkOptions options;
  const char* route;  // "mxnet" or "tensorflow"
  /// Empty: the route compiles and gives the layers' values; else the start of the writer's refusal.
  const char* refused;
  /// The marches it compiles for (one of each generation where the model is supported on both).
  std::vector<const char*> marches = {"velna2", "doraq"};
  /// The optimisation levels it compiles at.
  std::vector<const char*> levels = {"-O0"};
  /// How the road ends on those marches (kSame: the layers' values) and, for another end, a part of
  /// its report: the compile's refusal in its own words.
  whole_road::Outcome outcome = whole_road::Outcome::kSame;
  const char* report = "";
};

// One leaky ReLU of slope 128 / 2^7 = 1 over the model input. The GraphDef writes a leaky ReLU
// through relu(-x), which saturates at 127 for x = -128: at this slope that changes the value
// (-128 becomes -127), so the writer must refuse it.
NetworkModel LeakyReluOfSlopeOne(const NetworkOptions& options) {
  NetworkModel model;
  const std::vector<uint32_t> shape = {1, options.input_side, options.input_side, 3};
  model.input = std::make_shared<qxir::Tensor>("data", shape, qxir::Tensor::INT8);
  model.input->shift = {4};
  model.output = std::make_shared<qxir::Tensor>("leaky_out", shape, qxir::Tensor::INT8);
  model.output->shift = {4};
  model.output->is_model_output = true;
  auto relu = std::make_shared<qxir::ScaleRelu>("leaky", std::vector<std::shared_ptr<qxir::Tensor>>{model.input},
                                                std::vector<std::shared_ptr<qxir::Tensor>>{model.output});
  relu->scales = {128};
  relu->shifts = {7};
  model.layers = {relu};
  model.outputs = {model.output};
  return model;
}

// A ReLU6 (96 at the shift 4) over the model input, whose values span the whole int8 range: the
// GraphDef writes it through a sum that saturates at 127 exactly where the input passes the
// bound, which must neither cut values below it nor let those above it through.
NetworkModel BoundedReluOfTheInput(const NetworkOptions& options) {
  NetworkModel model;
  const std::vector<uint32_t> shape = {1, options.input_side, options.input_side, 3};
  model.input = std::make_shared<qxir::Tensor>("data", shape, qxir::Tensor::INT8);
  model.input->shift = {4};
  model.output = std::make_shared<qxir::Tensor>("relu6_out", shape, qxir::Tensor::INT8);
  model.output->shift = {4};
  model.output->is_model_output = true;
  auto relu = std::make_shared<qxir::ReluX>("relu6", std::vector<std::shared_ptr<qxir::Tensor>>{model.input},
                                            std::vector<std::shared_ptr<qxir::Tensor>>{model.output});
  relu->x = 96;
  model.layers = {relu};
  model.outputs = {model.output};
  return model;
}

// A ReLU of the model input, which no convolution makes: the GraphDef writes it as a depthwise
// 1 x 1 convolution of weights 1 with the Relu as its activation, which must keep every value at
// or above 0 and give 0 below, the input's -128 too.
NetworkModel ReluOfTheInput(const NetworkOptions& options) {
  NetworkModel model;
  const std::vector<uint32_t> shape = {1, options.input_side, options.input_side, 3};
  model.input = std::make_shared<qxir::Tensor>("data", shape, qxir::Tensor::INT8);
  model.input->shift = {4};
  model.output = std::make_shared<qxir::Tensor>("relu_out", shape, qxir::Tensor::INT8);
  model.output->shift = {4};
  model.output->is_model_output = true;
  model.layers = {std::make_shared<qxir::ReluLayer>("relu", std::vector<std::shared_ptr<qxir::Tensor>>{model.input},
                                                    std::vector<std::shared_ptr<qxir::Tensor>>{model.output})};
  model.outputs = {model.output};
  return model;
}

// Two 1 x 1 convolutions that copy the input's channels (some negated) into 8 channels, their sum
// with its Relu, and that sum plus the first copy without one. The copies span the whole int8 range,
// so both sums saturate often: GraphDef writes each addition as a depthwise convolution with the
// other input as its sum-in, which must saturate once, where the addition does.
NetworkModel ResidualAdditions(const NetworkOptions& options) {
  using TensorPtr = std::shared_ptr<qxir::Tensor>;
  using TensorList = std::vector<TensorPtr>;
  constexpr uint32_t kChannels = 8;
  const uint32_t side = options.input_side;
  const auto feature = [side](const std::string& name, uint32_t channels) {
    auto t = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, side, side, channels}, qxir::Tensor::INT8);
    t->shift = {4};
    return t;
  };
  NetworkModel model;
  model.input = feature("data", 3);
  const auto copy = [&](const std::string& name, uint32_t offset) {
    auto weight =
        std::make_shared<qxir::Tensor>(name + "_weight", std::vector<uint32_t>{kChannels, 1, 1, 3}, qxir::Tensor::INT8);
    weight->shift = {0};
    for (uint32_t k = 0; k < kChannels; ++k) {
      for (uint32_t j = 0; j < 3; ++j) {
        const int8_t w = j != (k + offset) % 3 ? 0 : (k % 2 == 0 ? 1 : -1);
        weight->data.push_back(static_cast<uint8_t>(w));
      }
    }
    TensorPtr out = feature(name + "_out", kChannels);
    model.layers.push_back(
        std::make_shared<qxir::ConvolutionLayer>(name, TensorList{model.input, weight, nullptr, nullptr},
                                                 TensorList{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0}));
    return out;
  };
  const auto add = [&](const std::string& name, const TensorPtr& a, const TensorPtr& c) {
    TensorPtr out = feature(name + "_out", kChannels);
    auto layer = std::make_shared<qxir::ElementwiseAdd>(name, TensorList{a, c}, TensorList{out});
    layer->round_mode = qxir::round_mode_t::FLOOR;
    model.layers.push_back(layer);
    return out;
  };
  const TensorPtr a = copy("copy_a", 0);
  const TensorPtr c = copy("copy_c", 1);
  const TensorPtr sum = add("sum", a, c);
  const TensorPtr relu = feature("sum_relu_out", kChannels);
  model.layers.push_back(std::make_shared<qxir::ReluLayer>("sum_relu", TensorList{sum}, TensorList{relu}));
  model.output = add("scores", relu, a);
  model.output->is_model_output = true;
  model.outputs = {model.output};
  return model;
}

// A resize of a 29 x 37 map into 24 x 48 calibrated in blocks of `block` outputs, centred, at the
// border: MXNet's AlphaResize with a coord_calib_step. The first generation starts each block at
// whole blocks of the step of 16 fraction bits; the second generation's compile drops the
// calibration.
NetworkModel CalibratedResize(std::int32_t block) {
  using TensorList = std::vector<std::shared_ptr<qxir::Tensor>>;
  NetworkModel model;
  model.input = std::make_shared<qxir::Tensor>("data", std::vector<uint32_t>{1, 29, 37, 5}, qxir::Tensor::INT8);
  model.input->shift = {4};
  model.output = std::make_shared<qxir::Tensor>("resize_out", std::vector<uint32_t>{1, 24, 48, 5}, qxir::Tensor::INT8);
  model.output->shift = {4};
  model.output->is_model_output = true;
  auto resize = std::make_shared<qxir::RoiResizeLayer>("resize", TensorList{model.input}, TensorList{model.output});
  resize->roi_ = {0, 0, 37, 29};
  resize->align_mode_ = qxir::RoiResizeLayer::CENTER;
  resize->calibrate_step_block_size_ = block;
  model.layers = {resize};
  model.outputs = {model.output};
  return model;
}
NetworkModel CalibratedResizeInBlocksOf16(const NetworkOptions&) { return CalibratedResize(16); }
NetworkModel CalibratedResizeInBlocksOf8(const NetworkOptions&) { return CalibratedResize(8); }

// The networks that a road compiles stay small (a few seconds in all); the zoo's CTest of the
// framework routes takes ResNet-50 (its additions written for TensorFlow as sum-in convolutions),
// SE-ResNet-50, GoogLeNet, U-Net and DeepLab-v3 (its tile written for MXNet as concatenations)
// through them (label "networks").
const RouteRow kRows[] = {
    {"mobilenet_v1", BuildMobileNetV1Network, {32, 10}, "mxnet", ""},
    {"mobilenet_v1", BuildMobileNetV1Network, {32, 10}, "tensorflow", ""},
    // A shuffle after a pooling once stopped the MXNet road: no array named the pooling's shift.
    {"front_end_operators", BuildFrontEndOperatorsNetwork, {16, 8}, "mxnet", ""},
    {"front_end_operators", BuildFrontEndOperatorsNetwork, {16, 8}, "tensorflow", ""},
    // The first generation has no elementwise comparison.
    {"mxnet_operators", BuildMxnetOperatorsNetwork, {16, 1}, "mxnet", "", {"doraq"}},
    {"mxnet_operators", BuildMxnetOperatorsNetwork, {16, 1}, "tensorflow", "layer slice: "},
    // Only the first generation runs the plain softmax; GraphDef has no operator for it.
    {"mxnet_softmax", BuildMxnetSoftmaxNetwork, {16, 10}, "mxnet", "", {"velna2"}},
    {"mxnet_softmax", BuildMxnetSoftmaxNetwork, {16, 10}, "tensorflow", "layer softmax: the TensorFlow front end"},
    // Both front ends convert the detection post-process (its tables as parameters or constants);
    // the first generation runs it without the stable sort the GraphDef cannot ask for.
    {"detection_operators", BuildDetectionOperatorsNetwork, {32, 4}, "mxnet", "", {"velna2"}},
    {"detection_operators", BuildDetectionOperatorsNetwork, {32, 4}, "tensorflow", "", {"velna2"}},
    {"stable_detection", BuildStableDetectionNetwork, {32, 4}, "mxnet", "", {"doraq"}},
    {"stable_detection", BuildStableDetectionNetwork, {32, 4}, "tensorflow", "layer detection: only the post-process"},
    // RoiAlign of a box list given as a second, int16 model input, which GraphDef has no type for.
    {"roi_align", BuildRoiAlignNetwork, {32, 4}, "mxnet", "", {"velna2", "doraq"}},
    {"roi_align", BuildRoiAlignNetwork, {32, 4}, "tensorflow", "layer align: the TensorFlow front end takes no int16"},
    // The bound of the MXNet RoiAlign's output width: 2048 gives its values, 2049 is refused. On the
    // first generation the box's grid of the output doubled for the one pooling pass holds at most
    // 2048 columns: 1024 gives its values, 1025 and 2048 are refused.
    {"widest_roi_align", BuildWidestRoiAlignNetwork, {32, 4}, "mxnet", "", {"doraq"}},
    {"widest_roi_align",
     BuildWidestRoiAlignNetwork,
     {32, 4},
     "mxnet",
     "",
     {"velna2"},
     {"-O0"},
     whole_road::Outcome::kUnsupported,
     "resizes each box to a grid of at most 2048 columns"},
    {"first_generation_widest_roi_align", BuildFirstGenerationWidestRoiAlignNetwork, {32, 4}, "mxnet", "", {"velna2"}},
    {"first_generation_too_wide_roi_align",
     BuildFirstGenerationTooWideRoiAlignNetwork,
     {32, 4},
     "mxnet",
     "",
     {"velna2"},
     {"-O0"},
     whole_road::Outcome::kUnsupported,
     "unsupported model: Layer \"aligned\" (ROI_ALIGN): a ROI align into 1025 columns after 1 pooling passes is not "
     "supported on the first generation, which resizes each box to a grid of at most 2048 columns before its passes "
     "halve it: the output may be at most 1024 wide"},
    {"too_wide_roi_align",
     BuildTooWideRoiAlignNetwork,
     {32, 4},
     "mxnet",
     "",
     {"velna2", "doraq"},
     {"-O0"},
     whole_road::Outcome::kUnsupported,
     "unsupported model: roialign output w can not exceed 2048."},
    // MXNet writes the nearest upsampling as the depth-to-space move of copies of the map;
    // TensorFlow writes it as a depthwise deconvolution of weights 1 and each leaky ReLU as three
    // 1 x 1 convolutions.
    {"yolo_tiny", BuildYoloNetwork, {32, 2}, "mxnet", "", {"velna2"}},
    {"yolo_tiny", BuildYoloNetwork, {32, 2}, "tensorflow", "", {"doraq"}},
    // MXNet writes the ReLU6 as a stepwise fit table of every int8 value, TensorFlow as
    // relu(sat(x + c) - c) by two convolutions (both read back as the bounded ReLU) and the
    // additions as sum-in convolutions (on the second generation here; the zoo takes both routes
    // to every march).
    {"mobilenet_v2", BuildMobileNetV2Network, {32, 10}, "mxnet", "", {"velna2"}},
    {"mobilenet_v2", BuildMobileNetV2Network, {32, 10}, "tensorflow", "", {"doraq"}},
    {"se_resnet50", BuildSeResNet50Network, {32, 10}, "tensorflow", "layer stage2_block1_se_sigmoid: "},
    // MXNet's calibrated AlphaResize (coord_calib_step) on both generations; blocks of 8 over 48
    // columns, whose instructions would start inside the output layout's blocks, are refused on the
    // first generation.
    {"calibrated_resize", CalibratedResizeInBlocksOf16, {29, 1}, "mxnet", "", {"velna2", "doraq"}},
    {"calibrated_resize_in_blocks_of_8", CalibratedResizeInBlocksOf8, {29, 1}, "mxnet", "", {"doraq"}},
    {"calibrated_resize_in_blocks_of_8",
     CalibratedResizeInBlocksOf8,
     {29, 1},
     "mxnet",
     "",
     {"velna2"},
     {"-O0"},
     whole_road::Outcome::kUnsupported,
     "a calibrated ROI resize of 48 columns in blocks of 8 columns is not supported on the first generation"},
    {"leaky_relu_of_slope_1", LeakyReluOfSlopeOne, {8, 1}, "tensorflow", "layer leaky: only a leaky ReLU"},
    {"leaky_relu_of_slope_1", LeakyReluOfSlopeOne, {8, 1}, "mxnet", "", {"doraq"}},
    // The second stage of a two-stage detector: the post-process's box list read by a RoiAlign
    // and by the R-CNN post-process on the CPU, after two convolutions of the aligned maps. The
    // second generation's check takes no int8 logits or deltas, which are what both front ends'
    // convolutions write.
    {"rcnn_post_process", BuildRcnnPostProcessNetwork, {32, 4}, "mxnet", "", {"velna", "velna2"}, {"-O0", "-O3"}},
    {"stable_rcnn_post_process",
     BuildStableRcnnPostProcessNetwork,
     {32, 4},
     "mxnet",
     "",
     {"doraq", "doraq-e", "doraq-k317-03"},
     {"-O0", "-O3"},
     whole_road::Outcome::kUnsupported,
     "ElementType CHECK failed: int8 not in the range of { int32   f32   }"},
    {"rcnn_post_process", BuildRcnnPostProcessNetwork, {32, 4}, "tensorflow", "", {"velna", "velna2"}, {"-O0", "-O3"}},
    // The GraphDef's proposal has no stable sort, the one the second generation runs.
    {"rcnn_post_process",
     BuildRcnnPostProcessNetwork,
     {32, 4},
     "tensorflow",
     "",
     {"doraq", "doraq-e", "doraq-k317-03"},
     {"-O0", "-O3"},
     whole_road::Outcome::kUnsupported,
     "In Detection Post Process layer, V31 only support stable sort."},
    // Each addition one depthwise sum-in convolution, with and without the Relu after it, on
    // both generations (written before as a convolution over both inputs interleaved by a
    // shuffle, which ran ResNet-50 seven times slower than the layer-IR route).
    {"residual_additions", ResidualAdditions, {8, 1}, "tensorflow", ""},
    // A bounded ReLU as two depthwise convolutions over the map's own channels (written before as
    // one of twice the channels and a convolution over pairs).
    {"bounded_relu", BoundedReluOfTheInput, {8, 1}, "tensorflow", ""},
    // The same bounded ReLU as MXNet's clamping table, read back as the bounded ReLU of the input.
    {"bounded_relu", BoundedReluOfTheInput, {8, 1}, "mxnet", ""},
    // A ReLU that no convolution takes as its activation (as Xception's over each block's sum,
    // which the next block's shortcut reads too), "not written" before.
    {"relu", ReluOfTheInput, {8, 1}, "tensorflow", ""},
    // MXNet's ReLU, a leaky ReLU of slope 0, read back as the ReLU of the input.
    {"relu", ReluOfTheInput, {8, 1}, "mxnet", ""},
};

TEST(FrameworkRoute, NetworksThroughTheFrontEndsGiveTheirLayersValues) {
  const ScopedTempDir dir;
  for (const RouteRow& row : kRows) {
    const std::string name = std::string(row.name) + "_" + row.route;
    NetworkModel twin = row.build(row.options);
    const Writer write =
        std::string(row.route) == "mxnet" ? testing::WriteMxnetModelFiles : testing::WriteGraphDefModelFile;
    const testing::FrameworkModelFiles files = write(twin.layers, dir.path(), name);
    if (*row.refused != '\0') {
      EXPECT_EQ(files.unsupported.rfind(row.refused, 0), 0u) << name << ": " << files.unsupported;
      continue;
    }
    ASSERT_EQ(files.unsupported, "") << name;
    ASSERT_EQ(files.output_names.size(), twin.outputs.size()) << name;
    // The front end names the outputs after its nodes: the twin's outputs take those names.
    for (size_t k = 0; k < twin.outputs.size(); ++k) twin.outputs[k]->name = files.output_names[k];
    for (const char* march : row.marches) {
      for (const char* level : row.levels) {
        whole_road::Road road(name, twin.layers, march);
        road.model_file = files.model;
        road.framework = files.framework;
        road.options = {"--input-layout", "NHWC", level, "-j", "1"};
        road.options.insert(road.options.end(), files.options.begin(), files.options.end());
        for (const NetworkModel::GivenInput& given : twin.given_inputs) {
          qxir::Tensor values = *given.tensor;
          values.data.clear();
          const std::size_t size = values.element_type == qxir::Tensor::INT16 ? 2 : 1;
          for (const std::int64_t v : given.values) {
            for (std::size_t k = 0; k < size; ++k) values.data.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
          }
          road.inputs.insert_or_assign(given.tensor->name, std::move(values));
        }
        const whole_road::Result result = whole_road::RunRoad(road, dir.path());
        EXPECT_EQ(result.outcome, row.outcome) << name << " on " << march << " at " << level << "\n" << result.report;
        if (row.outcome != whole_road::Outcome::kSame) {
          EXPECT_NE(result.report.find(row.report), std::string::npos) << name << " on " << march << "\n"
                                                                       << result.report;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
