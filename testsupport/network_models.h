// Whole int8 networks of published shapes, built as layer-IR models for the tests, benchmarks and
// the network zoo that need a real-sized model: ResNet-50, MobileNet-v1 and -v2, a
// squeeze-and-excitation ResNet-50, GoogLeNet, a YOLO-style detector, U-Net, DeepLab-v3,
// EfficientNet-Lite0 and Xception, and small networks of the operators the front ends convert.
//
// Both are in the shift form: every feature carries the shift 4, and each convolution's weight
// shift grows with its fan-in (the number of products summed per output) so that outputs stay in
// the int8 range instead of saturating; its biases (-32 .. 32, within the int8 range the checkers
// ask of a bias) carry the feature shift. Every Relu, pooling and addition writes the shift it
// reads; an addition truncates (round mode FLOOR). Weights and
// biases are small deterministic values that differ by layer and position, so two builds give the
// same bytes. ReLU6 is a ReLU bounded at 6 (96 in the feature's units), a leaky ReLU has the
// slope 0.1, and a sigmoid is a 256-entry table whose output carries the shift 7, which a
// channel-wise multiplication takes back to the feature shift. The models keep the rules of a valid model
// (fuzz/compile_road_model.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk {

struct NetworkOptions {
  std::uint32_t input_side = 224;  ///< the model input is 1 x side x side x 3 int8 (224 and 320 are usual)
  std::uint32_t classes = 1000;    ///< output channels of the closing fully connected convolution
};

struct NetworkModel {
  std::vector<std::shared_ptr<qxir::Layer>> layers;  ///< in an order in which every input is written first
  std::shared_ptr<qxir::Tensor> input;               ///< the model input, "data"
  /// The first model output: for the classifiers 1 x 1 x 1 x classes, "scores".
  std::shared_ptr<qxir::Tensor> output;
  /// Every model output, `output` first (the detector has two).
  std::vector<std::shared_ptr<qxir::Tensor>> outputs;
  /// The model inputs after `input` and the values every run gives them (a box list's boxes,
  /// which random values would leave all outside the image), in the model's input order.
  struct GivenInput {
    std::shared_ptr<qxir::Tensor> tensor;
    std::vector<std::int64_t> values;
  };
  std::vector<GivenInput> given_inputs;
};

/// The ResNet-50 shape: a 7 x 7 stride-2 convolution (padding 3) and a 3 x 3 stride-2 max pooling
/// (padding 1), bottleneck stages of 3, 4, 6 and 3 blocks (1 x 1, 3 x 3, 1 x 1 convolutions of
/// 64/256 .. 512/2048 channels, the stride 2 on the 3 x 3 convolution of each later stage's first
/// block, a 1 x 1 projection on the shortcut of every stage's first block, the residual addition
/// and its Relu), a global average pooling and a 1 x 1 convolution as the fully connected layer.
/// Every size follows from the input side (at least 32) by the windows' own arithmetic.
NetworkModel BuildResNet50Network(const NetworkOptions& options = {});

/// The ResNet-50 stem alone: its 7 x 7 stride-2 convolution of 64 channels (padding 3) with its Relu
/// and its 3 x 3 stride-2 max pooling (padding 1), whose output is "scores"; `classes` is not used.
NetworkModel BuildResNetStemNetwork(const NetworkOptions& options = {});

/// The MobileNet-v1 shape: a 3 x 3 stride-2 convolution of 32 channels, thirteen depthwise-separable
/// blocks (a 3 x 3 depthwise convolution, stride 2 in blocks 2, 4, 6 and 12, each followed by a
/// 1 x 1 convolution of 64 .. 1024 channels, every convolution followed by a Relu), a global
/// average pooling and a 1 x 1 convolution as the fully connected layer. Every size follows from
/// the input side (at least 32).
NetworkModel BuildMobileNetV1Network(const NetworkOptions& options = {});

/// The MobileNet-v2 shape: a 3 x 3 stride-2 convolution of 32 channels, seventeen inverted
/// residual blocks (a 1 x 1 expansion by 6 but in the first, a 3 x 3 depthwise convolution, a
/// linear 1 x 1 projection to 16 .. 320 channels, the residual addition where the block keeps its
/// size and channels), a 1 x 1 convolution of 1280 channels, a global average pooling and the fully
/// connected convolution; every activation is a ReLU6.
NetworkModel BuildMobileNetV2Network(const NetworkOptions& options = {});

/// The ResNet-50 shape with a squeeze-and-excitation step in every bottleneck block before its
/// addition: a global average pooling, a fully connected convolution to a sixteenth of the channels
/// with a Relu, one back to all channels with the sigmoid table, and the channel-wise
/// multiplication of the block's features by that gate.
NetworkModel BuildSeResNet50Network(const NetworkOptions& options = {});

/// The GoogLeNet (Inception-v1) shape: a 7 x 7 stride-2 convolution, 3 x 3 stride-2 max poolings, a
/// 1 x 1 and a 3 x 3 convolution, nine inception modules (a 1 x 1 branch, 1 x 1 then 3 x 3, 1 x 1
/// then 5 x 5, a 3 x 3 stride-1 max pooling then 1 x 1, concatenated by channel), a global average
/// pooling and the fully connected convolution.
NetworkModel BuildGoogLeNetNetwork(const NetworkOptions& options = {});

/// A YOLO-style detector of the tiny YOLOv3 shape (usually at 416): 3 x 3 convolutions with leaky
/// ReLUs and 2 x 2 stride-2 max poolings down to a 32nd of the side, a 3 x 3 stride-1 max pooling,
/// the detection head at that size; a 1 x 1 convolution, a nearest upsampling by 2, its
/// concatenation with the features of twice the size, and the second head. Its two outputs,
/// "detections_coarse" and "detections_fine", hold 3 x (5 + classes) channels each.
NetworkModel BuildYoloNetwork(const NetworkOptions& options = {});

/// The U-Net shape with padded convolutions (the side a multiple of 16): four levels of two 3 x 3
/// convolutions with Relus and a 2 x 2 max pooling (64 .. 512 channels), a bottom of 1024, four
/// levels of a 2 x 2 stride-2 transposed convolution, its concatenation with the encoder's
/// features of its size and two 3 x 3 convolutions, and a 1 x 1 convolution to `classes` channels:
/// the output "segmentation", of the input's size.
NetworkModel BuildUNetNetwork(const NetworkOptions& options = {});

/// One level of that shape around a bottom of wide weights, for the tests of its joins: a 3 x 3
/// convolution of 1024 channels with a Relu, a 2 x 2 max pooling, 1 x 1 convolutions with Relus to
/// 2304 channels (weights of 2.3 MB) and back to 64, a 2 x 2 stride-2 transposed convolution of
/// 1024 channels with a Relu, its concatenation with the first convolution's features, and a 1 x 1
/// convolution to `classes` channels: the output "segmentation", of the input's size (an even side).
NetworkModel BuildUNetLevelNetwork(const NetworkOptions& options = {});

/// The top level of that shape narrowed, for the tests of its upsampling: a 3 x 3 convolution of 32
/// channels with a Relu (the skip), a 2 x 2 max pooling, a 3 x 3 convolution of 64 channels with a
/// Relu, a 2 x 2 stride-2 transposed convolution of 32 channels with a Relu, its concatenation after
/// the skip, a 3 x 3 convolution of 32 channels with a Relu and a 1 x 1 convolution to `classes`
/// channels: the output "segmentation", of the input's size (an even side).
NetworkModel BuildUNetTopLevelNetwork(const NetworkOptions& options = {});

/// The last level of that shape around a bottom of wide weights, for the tests of its join at full
/// size: a 3 x 3 convolution of 64 channels with a Relu (the skip), a 2 x 2 and two 4 x 4 max
/// poolings, 3 x 3 convolutions with Relus to 1024 and 768 channels (weights of 7 MB), 1 x 1
/// convolutions with Relus to 32 channels around a nearest upsampling by 16, a 2 x 2 stride-2
/// transposed convolution of 64 channels with a Relu, its concatenation after the skip, a 3 x 3
/// convolution of 16 channels with a Relu and a 1 x 1 convolution to `classes` channels: the output
/// "segmentation", of the input's size (a multiple of 32).
NetworkModel BuildUNetLastLevelNetwork(const NetworkOptions& options = {});

/// The DeepLab-v3 shape (usually at 513): the ResNet-50 stages with the last one dilated (rate 2,
/// no stride: an output stride of 16), the atrous pyramid (a 1 x 1 convolution, three 3 x 3
/// convolutions at rates 6, 12 and 18, and the image pooling: a global average pooling, a 1 x 1
/// convolution and a nearest upsampling back to the map), their concatenation, a 1 x 1 convolution
/// and the 1 x 1 classifier: the output "segmentation" at a 16th of the side.
NetworkModel BuildDeepLabV3Network(const NetworkOptions& options = {});

/// The EfficientNet-Lite0 shape: a 3 x 3 stride-2 convolution of 32 channels, sixteen inverted
/// residual blocks of 3 x 3 and 5 x 5 depthwise convolutions (16 .. 320 channels), a 1 x 1
/// convolution of 1280 channels, a global average pooling and the fully connected convolution;
/// every activation is a ReLU6.
NetworkModel BuildEfficientNetLite0Network(const NetworkOptions& options = {});

/// Not a published network: the feature operators that both framework front ends convert, in one
/// model: a 3 x 3 convolution of 16 channels with a Relu, a zero padding of one row and column on
/// each side, a 2 x 2 stride-2 average pooling, a shuffle that reverses the channels, a split into
/// two halves concatenated the other way round, a 3 x 3 stride-2 max pooling (padding 1), a bilinear
/// resize by 2, a 1 x 1 convolution of `classes` channels and the channel argmax, the output "argmax" (its largest
/// value and that value's channel at every position).
NetworkModel BuildFrontEndOperatorsNetwork(const NetworkOptions& options = {});

/// Not a published network: feature operators of the MXNet front end that the TensorFlow one does
/// not convert: a 3 x 3 convolution of 16 channels with a Relu, the slice of its first 8 channels,
/// a 1 x 1 convolution of 8 channels, the comparison of the two ("greater": 1 where the slice is
/// larger, else 0) and the mean over the channels of their sum ("mean", one channel).
NetworkModel BuildMxnetOperatorsNetwork(const NetworkOptions& options = {});

/// Not a published network: the plain softmax of the MXNet front end, which only the first
/// generation runs (the second asks for a softmax quantised by scales, with its tables as inputs):
/// a 3 x 3 convolution of 16 channels with a Relu, a 2 x 2 stride-2 max pooling, a 1 x 1
/// convolution of `classes` channels and the softmax over the channels of every position, the
/// float32 output "probabilities" (its exponent table derived from the input's shift).
NetworkModel BuildMxnetSoftmaxNetwork(const NetworkOptions& options = {});

/// Not a published network: the detection post-process that both framework front ends convert,
/// over two maps of a fixed image of the input's side (a multiple of 16): three 3 x 3 stride-2
/// convolutions of 16 channels with Relus, a 1 x 1 head of one anchor (four box deltas and
/// `classes` scores) at a stride of 8 and a 3 x 3 stride-2 head of two anchors at 16, and the
/// post-process of three anchors (an exponent table of scale 2^7, a box filter threshold of 1 at
/// the feature shift, class 3 with a threshold of its own) that keeps the 16 best boxes after the
/// suppression: the int32 output "boxes", 1 x 16 x 6.
NetworkModel BuildDetectionOperatorsNetwork(const NetworkOptions& options = {});

/// That network with the post-process's stable sort, the one sort the second generation runs;
/// the GraphDef's proposal node has no stable sort, so only MXNet writes it.
NetworkModel BuildStableDetectionNetwork(const NetworkOptions& options = {});

/// Not a published network: RoiAlign of boxes given as a second model input, which both framework
/// front ends convert: two 3 x 3 stride-2 convolutions of 16 channels with Relus (a map at the
/// stride 4) and the RoiAlign of the int16 box list "rois" (1 x 8 x 6: left, top, right, bottom in
/// quarter pixels of the image, then two values not read) to 4 x 4 by one 2 x 2 average pooling
/// with the zero padding, the output "aligned" (8 x 4 x 4 x 16). Its boxes lie inside the image,
/// across its edges, beyond it, and one ends before it starts.
NetworkModel BuildRoiAlignNetwork(const NetworkOptions& options = {});

/// That RoiAlign of its first box alone into 1 x 2048, the widest output the MXNet front end takes,
/// and into 1 x 2049.
NetworkModel BuildWidestRoiAlignNetwork(const NetworkOptions& options = {});
NetworkModel BuildTooWideRoiAlignNetwork(const NetworkOptions& options = {});
/// Into 1 x 1024 and 1 x 1025: at its one pooling pass the widest output the first generation's
/// grid of 2048 columns holds, and one column more.
NetworkModel BuildFirstGenerationWidestRoiAlignNetwork(const NetworkOptions& options = {});
NetworkModel BuildFirstGenerationTooWideRoiAlignNetwork(const NetworkOptions& options = {});

/// The two-stage detector's end: the detection operators' post-process gives 16 proposals, a
/// RoiAlign of 2 x 2 over the second convolution's map reads them, two 2 x 2 convolutions give each
/// proposal's class logits (background and `classes`) and box deltas in int8 at shift 0 (the
/// features both front ends' convolutions write), and the R-CNN post-process writes 8 detections
/// as a 16-bit list and as floats; the image size is fixed.
NetworkModel BuildRcnnPostProcessNetwork(const NetworkOptions& options = {});

/// That network with the detection post-process's stable sort, the one sort the second generation
/// runs (whose R-CNN post-process reads int32 or float32 logits and deltas only).
NetworkModel BuildStableRcnnPostProcessNetwork(const NetworkOptions& options = {});

/// The Xception shape (usually at 299): two 3 x 3 convolutions without padding (32 channels of
/// stride 2, then 64), three entry-flow blocks of two separable convolutions (a 3 x 3 depthwise
/// and a 1 x 1 convolution each) to 128, 256 and 728 channels, a 3 x 3 stride-2 max pooling and the
/// addition of a 1 x 1 stride-2 projection of the block's input; a middle flow of eight blocks of
/// three Relu-separable convolutions of 728 channels and the addition of the block's input; an
/// exit-flow block to 728 and 1024 channels, separable convolutions of 1536 and 2048 channels with
/// Relus, a global average pooling and the fully connected convolution.
NetworkModel BuildXceptionNetwork(const NetworkOptions& options = {});

/// Two blocks of that middle flow after a 3 x 3 convolution of 728 channels with a Relu (padding
/// 1), then the global average pooling and the fully connected convolution: for the tests of the
/// blocks' sums at the side the middle flow runs at (19).
NetworkModel BuildXceptionMiddleNetwork(const NetworkOptions& options = {});

/// One network of the zoo at its published input size.
struct ZooNetwork {
  const char* name;
  NetworkModel (*build)(const NetworkOptions&);
  NetworkOptions options;
};

/// The zoo, in the order of its table.
const std::vector<ZooNetwork>& NetworkZoo();

}  // namespace qxdk
