// Every layer kind of the layer IR: the kinds with a candidate all convert in one model, each to
// its instruction class; the five without one stop the run at their position.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using namespace testing_layers;
using Dims = std::vector<uint32_t>;
using LayerPtr = std::shared_ptr<qxir::Layer>;

// A minimal layer of one kind, named `n`, on tensors of its own; and the type of the instruction
// it becomes.
struct KindCase {
  // The layer code as listed in layer_kinds.def; the coverage test compares the two.
  int32_t kind;
  // Compared with the instruction's GetTypeName, so it must match that spelling exactly.
  const char* inst_type;
  // A factory and not a finished layer, so each test gets fresh layers and tensors under names of
  // its choice.
  std::function<LayerPtr(const std::string& n)> make;
};

// Puts the layer's name in front of the tensor's, for example "kind9_a", so that layers put
// together in one model do not repeat each other's tensor names.
LayerTensor F(const std::string& n, const char* what, Dims dims = {1, 8, 8, 16}) {
  return Feature(n + "_" + what, std::move(dims));
}

// A layer with one input and one output. The default shapes are equal, which suits kinds that keep
// the shape; the others pass their own. Attributes stay at the layer's defaults unless the caller
// sets them.
template <typename L>
std::shared_ptr<L> One(const std::string& n, Dims in = {1, 8, 8, 16}, Dims out = {1, 8, 8, 16}) {
  return MakeLayer<L>(n, {F(n, "in", std::move(in))}, {F(n, "out", std::move(out))});
}

// A layer with two inputs of the same shape as its output, so no broadcasting is involved.
template <typename L>
std::shared_ptr<L> Two(const std::string& n) {
  return MakeLayer<L>(n, {F(n, "a"), F(n, "b")}, {F(n, "out")});
}

// The weight has 16 kernels over 16 channels, which makes one group. With a 3 x 3 kernel, stride 1
// and padding 1 the size stays at 8 x 8, for a convolution (8 + 2 - 3 + 1) as well as for a
// deconvolution (7 + 3 - 2). The null entries keep the places of the inputs that are left out.
template <typename L>
std::shared_ptr<L> Conv2d(const std::string& n) {
  auto layer = MakeLayer<L>(n, {F(n, "in"), Weight(n + "_w", {16, 3, 3, 16}), nullptr, nullptr}, {F(n, "out")});
  layer->stride = {1, 1};
  layer->padding = {1, 1};
  return layer;
}

// A scale-quantised one with the output shift its record needs to define its values.
template <typename L>
std::shared_ptr<L> SConv2d(const std::string& n) {
  auto layer = Conv2d<L>(n);
  // Without this shift the record of a scale-quantised layer is not defined. The output scale and
  // accumulator shift are both left out, which is allowed because they are needed together or not
  // at all.
  layer->output_right_shift = {3};
  return layer;
}

// `layer` with the output scale, accumulator shift and output shift that define its values, of a
// kind whose own record takes them.
template <typename L>
std::shared_ptr<L> WithRecord(std::shared_ptr<L> layer) {
  layer->output_scale = {20000};
  // Checked at compile time: layer classes without this member skip the assignment, so one helper
  // fits both sorts of record. Classes that spell the members with a trailing underscore, such as
  // SLinear, cannot use it.
  if constexpr (requires { layer->accu_right_shift; }) layer->accu_right_shift = {1};
  layer->output_right_shift = {3};
  return layer;
}

// The table of convertible kinds, built on the first call and shared by the tests. Its order
// matters: the last test takes the first entries as the layers in front of the failing one, so
// these must convert on their own. A new kind needs an entry here or in the list below, and the
// expected totals in the coverage test have to follow.
const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {1, "QUANTI_INPUT", [](const std::string& n) { return One<qxir::QuantiInputLayer>(n); }},
      {2, "CONV", [](const std::string& n) { return Conv2d<qxir::ConvolutionLayer>(n); }},
      {3, "POOLING",
       [](const std::string& n) {
         auto l = One<qxir::AvgPoolingLayer>(n, {1, 8, 8, 16}, {1, 4, 4, 16});
         // A 2 x 2 window moved by 2 takes 8 x 8 to the 4 x 4 of the output shape.
         l->kernel = {2, 2};
         l->stride = {2, 2};
         return l;
       }},
      {4, "POOLING",
       [](const std::string& n) {
         auto l = One<qxir::MaxPoolingLayer>(n, {1, 8, 8, 16}, {1, 4, 4, 16});
         l->kernel = {2, 2};
         l->stride = {2, 2};
         return l;
       }},
      {5, "POOLING", [](const std::string& n) { return One<qxir::GlobalAvgPoolingLayer>(n, {1, 8, 8, 16}, {1, 1, 1, 16}); }},
      {6, "POOLING", [](const std::string& n) { return One<qxir::GlobalMaxPoolingLayer>(n, {1, 8, 8, 16}, {1, 1, 1, 16}); }},
      {7, "RELU_X", [](const std::string& n) { return One<qxir::ReluLayer>(n); }},
      {8, "LAYERNORM", [](const std::string& n) { return WithRecord(Two<qxir::LayerNormLayer>(n)); }},
      {9, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseMul>(n); }},
      {10, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseAdd>(n); }},
      {12, "CONCAT_SPLIT",
       [](const std::string& n) {
         // The two outputs share the 16 input channels, 8 each.
         return MakeLayer<qxir::SplitLayer>(n, {F(n, "in")}, {F(n, "o1", {1, 8, 8, 8}), F(n, "o2", {1, 8, 8, 8})});
       }},
      {13, "CONCAT_SPLIT",
       [](const std::string& n) {
         // The mirror of the split: 8 and 8 channels join to the default output's 16.
         return MakeLayer<qxir::ConcatLayer>(n, {F(n, "a", {1, 8, 8, 8}), F(n, "b", {1, 8, 8, 8})}, {F(n, "out")});
       }},
      {14, "CHANNEL_MAX",
       [](const std::string& n) {
         auto l = One<qxir::ChannelMaxLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1});
         // One group over all 16 channels leaves the single output channel.
         l->group_number = 1;
         return l;
       }},
      {15, "SOFTMAX_OUTPUT", [](const std::string& n) { return One<qxir::SoftmaxLayer>(n); }},
      {16, "WARPING",
       [](const std::string& n) {
         // The second input holds two values for each of the 8 x 8 output positions.
         return MakeLayer<qxir::WarpingLayer>(n, {F(n, "in"), F(n, "map", {1, 8, 8, 2})}, {F(n, "out")});
       }},
      {17, "DETECTION_POST_PROCESS",
       [](const std::string& n) {
         auto l = MakeLayer<qxir::DetectionPostProcessLayer>(
             n, {F(n, "f"), F(n, "anchor", {1, 1, 1, 16}), F(n, "exp", {1, 1, 1, 16}), F(n, "info", {1, 1, 1, 4})},
             {F(n, "boxes", {1, 100, 6})});
         l->attr.image_size_fixed = true;
         return l;
       }},
      {18, "RCNN_POST_PROCESS",
       [](const std::string& n) {
         // The shapes belong together: 100 boxes, 21 scores for each of them, and 84 deltas, which
         // is 4 for each of the 21.
         auto l = MakeLayer<qxir::RcnnPostProcessLayer>(
             n, {F(n, "boxes", {1, 100, 6}), F(n, "scores", {1, 100, 21}), F(n, "deltas", {1, 100, 84}), F(n, "info")},
             {F(n, "ob", {1, 100, 6}), F(n, "os", {1, 100, 6})});
         // Four entries each, one per box coordinate. A mean of 0 and a deviation of 1 leave
         // normalised deltas as they are.
         l->attr.bbox_delta_mean = {0, 0, 0, 0};
         l->attr.bbox_delta_std = {1, 1, 1, 1};
         return l;
       }},
      {19, "ROI_ALIGN",
       [](const std::string& n) {
         // Uses the two-dimensional form of the box list, (boxes, 6). The output has one 7 x 7
         // patch per box, hence the 300 in front, and the attribute below repeats the patch size.
         auto l = MakeLayer<qxir::ROIAlignLayer>(n, {F(n, "in"), F(n, "rois", {300, 6})}, {F(n, "out", {300, 7, 7, 16})});
         l->attr.output_shape = {7, 7};
         return l;
       }},
      {20, "ROI_RESIZE",
       [](const std::string& n) {
         auto l = One<qxir::RoiResizeLayer>(n, {1, 8, 8, 16}, {1, 4, 4, 16});
         // The region's extent of 4 x 4 equals the height and width of the output.
         l->roi_ = {0, 0, 4, 4};
         return l;
       }},
      {21, "LUT", [](const std::string& n) { return One<qxir::LutLayer>(n); }},
      {22, "CHANNELSUM", [](const std::string& n) { return One<qxir::ChannelSumLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1}); }},
      {23, "FILTER", [](const std::string& n) { return One<qxir::FilterLayer>(n); }},
      {24, "SLICE_FILL",
       [](const std::string& n) {
         auto l = One<qxir::SliceLayer>(n, {1, 8, 8, 16}, {1, 4, 8, 16});
         l->begin = {0, 0, 0, 0};
         // The end is exclusive: from 0 up to 4 in steps of 1 are the 4 rows of the output, and
         // the other dimensions are taken whole.
         l->end = {1, 4, 8, 16};
         l->step = {1, 1, 1, 1};
         return l;
       }},
      {25, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseSub>(n); }},
      {26, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseDiv>(n); }},
      {27, "ELEMENTWISE",
       [](const std::string& n) {
         // Unlike the plain division above it, the scale-quantised one takes three inputs.
         return WithRecord(MakeLayer<qxir::SElementwiseDiv>(n, {F(n, "a"), F(n, "b"), F(n, "c")}, {F(n, "out")}));
       }},
      {28, "RESHAPE", [](const std::string& n) { return One<qxir::ReshapeLayer>(n, {1, 8, 8, 16}, {1, 4, 4, 64}); }},
      {29, "QUANTIFLATTEN", [](const std::string& n) { return One<qxir::QuantiFlatten>(n, {1, 8, 8, 16}, {1, 1, 1, 1024}); }},
      {30, "DECONV", [](const std::string& n) { return Conv2d<qxir::DeconvolutionLayer>(n); }},
      {33, "CONV", [](const std::string& n) { return SConv2d<qxir::SConvolutionLayer>(n); }},
      {34, "SCALE_RELU", [](const std::string& n) { return One<qxir::ScaleRelu>(n); }},
      {35, "CONV",
       [](const std::string& n) {
         auto l = MakeLayer<qxir::SLinear>(n, {F(n, "in", {1, 1, 1, 64}), Weight(n + "_w", {10, 1, 1, 64}), nullptr, nullptr},
                                           {F(n, "out", {1, 1, 1, 10})});
         // Set by hand because this class spells the member with a trailing underscore, which
         // WithRecord does not reach. Without the shift the converter would stop the whole model.
         l->output_right_shift_ = {3};
         return l;
       }},
      {36, "LINEAR_POLYNOMIAL",
       [](const std::string& n) {
         // Gives a real int32 bias with one entry for each of the 16 channels, where the
         // convolutions leave that place null.
         return MakeLayer<qxir::LinearPolynomial>(
             n, {F(n, "in"), Weight(n + "_w", {1, 1, 1, 16}), Feature(n + "_b", {16}, qxir::Tensor::INT32)}, {F(n, "out")});
       }},
      {37, "RELU_X", [](const std::string& n) { return One<qxir::ReluX>(n); }},
      {38, "COMPOSITE",
       [](const std::string& n) {
         auto l = One<qxir::NearestUpsample>(n, {1, 8, 8, 16}, {1, 16, 16, 16});
         // Must fit the shapes: 8 times 2 is 16 in both height and width.
         l->factor = {2, 2};
         return l;
       }},
      {39, "SHUFFLE",
       [](const std::string& n) {
         auto l = One<qxir::ShuffleLayer>(n, {1, 8, 8, 4}, {1, 8, 8, 4});
         // One entry per channel, each naming a different one; this list swaps the neighbours 0
         // and 1, and 2 and 3.
         l->shuffle_index = {1, 0, 3, 2};
         return l;
       }},
      {40, "DECONV", [](const std::string& n) { return SConv2d<qxir::SDeconvolutionLayer>(n); }},
      {41, "ELEMENTWISE", [](const std::string& n) { return WithRecord(Two<qxir::SElementwiseAdd>(n)); }},
      {43, "OPTICAL_PYRAMID",
       [](const std::string& n) {
         // The converter accepts only certain pyramids: the input is a grey image of one channel,
         // and its width of 96 is even, so it can be halved to 48.
         auto l = One<qxir::OpticalPyramidLayer>(n, {1, 64, 96, 1}, {1, 32, 48, 1});
         l->scalar_outputs_ = {1};
         l->pyramid_level_ = 1;
         l->scalar_element_type_ = "uint8";
         l->gradient_element_type_ = "int8";
         return l;
       }},
      {44, "PAD_TENSOR", [](const std::string& n) { return One<qxir::PadLayer>(n); }},
      {45, "CORRELATION", [](const std::string& n) { return Two<qxir::Correlation>(n); }},
      {46, "CORRELATION",
       [](const std::string& n) {
         return WithRecord(Two<qxir::SCorrelation>(n));
       }},
      {47, "ELEMENTWISE", [](const std::string& n) { return WithRecord(Two<qxir::SElementwiseMul>(n)); }},
      {48, "STEPWISE_FIT",
       [](const std::string& n) {
         auto l = One<qxir::StepwiseFit>(n);
         // 256 entries, one for each value an 8-bit input can take.
         l->output_table.assign(256, 1);
         return l;
       }},
      {49, "CONVERT_BETWEEN_INT8_AND_UINT8",
       [](const std::string& n) { return One<qxir::ConvertBetweenInt8AndUint8Layer>(n); }},
      {50, "DILATE",
       [](const std::string& n) {
         // Between 8 elements there are 7 gaps; spreading them by 2 gives 7 * 2 + 1, the 15 of the
         // output.
         auto l = One<qxir::DilateLayer>(n, {1, 8, 8, 16}, {1, 15, 15, 16});
         l->kernel = {2, 2};
         l->element_type_ = "int8";
         return l;
       }},
      {51, "MIN_MAX", [](const std::string& n) { return Two<qxir::ElementwiseMin>(n); }},
      {52, "MIN_MAX", [](const std::string& n) { return Two<qxir::ElementwiseMax>(n); }},
      {53, "POOLING",
       [](const std::string& n) {
         auto l = WithRecord(One<qxir::SAvgPoolingLayer>(n, {1, 8, 8, 16}, {1, 1, 1, 16}));
         // The window covers the whole 8 x 8 input, which leaves one position. The global form
         // below gets the same output shape without a kernel.
         l->kernel = {8, 8};
         return l;
       }},
      {54, "POOLING",
       [](const std::string& n) {
         return WithRecord(One<qxir::SGlobalAvgPoolingLayer>(n, {1, 8, 8, 16}, {1, 1, 1, 16}));
       }},
      {55, "RESCALE", [](const std::string& n) { return WithRecord(One<qxir::Rescale>(n)); }},
      {56, "LUT", [](const std::string& n) { return One<qxir::SLutLayer>(n); }},
      {57, "MEAN", [](const std::string& n) { return One<qxir::MeanLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1}); }},
      {58, "MEAN", [](const std::string& n) { return WithRecord(One<qxir::SMeanLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1})); }},
      {59, "GEMM",
       [](const std::string& n) {
         // The inner sizes have to agree: 4 x 8 times 8 x 16 gives 4 x 16.
         auto l = MakeLayer<qxir::GemmLayer>(n, {F(n, "a", {1, 1, 4, 8}), F(n, "b", {1, 1, 8, 16})},
                                             {F(n, "out", {1, 1, 4, 16})});
         l->alpha_ = 1;
         return l;
       }},
      {60, "GEMM",
       [](const std::string& n) {
         auto l = MakeLayer<qxir::SGemmLayer>(n, {F(n, "a", {1, 1, 4, 8}), F(n, "b", {1, 1, 8, 16})},
                                              {F(n, "out", {1, 1, 4, 16})});
         l->alpha_ = 1;
         return l;
       }},
      {61, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseBitAnd>(n); }},
      {62, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseBitOr>(n); }},
      {63, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseBitXor>(n); }},
      {64, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseEqual>(n); }},
      {65, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseNotEqual>(n); }},
      {66, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseGreater>(n); }},
      {67, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseLessOrEqual>(n); }},
      {68, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseGreaterOrEqual>(n); }},
      {69, "ELEMENTWISE", [](const std::string& n) { return Two<qxir::ElementwiseLess>(n); }},
      {70, "ELEMENTWISE", [](const std::string& n) { return One<qxir::ElementwiseLogicalShift>(n); }},
      {71, "ELEMENTWISE", [](const std::string& n) { return One<qxir::ElementwiseArithShift>(n); }},
      {72, "LUT", [](const std::string& n) { return One<qxir::Lut2Layer>(n); }},
      {76, "LUT", [](const std::string& n) { return One<qxir::LutFastLayer>(n); }},
      {77, "TILE", [](const std::string& n) { return One<qxir::TileLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 32}); }},
      // Reduced over C: the channel-max form between two transposes.
      {78, "CHANNEL_MAX", [](const std::string& n) { return One<qxir::ReduceMaxLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1}); }},
      {79, "CHANGE_VIEW", [](const std::string& n) { return One<qxir::ViewLayer>(n, {2, 3, 4}, {24}); }},
      {80, "TRANSPOSE",
       [](const std::string& n) {
         auto l = One<qxir::TransposeLayer>(n, {1, 8, 6, 3}, {1, 6, 3, 8});
         // Entry i names the input dimension that becomes output dimension i, so {1, 8, 6, 3}
         // turns into {1, 6, 3, 8}.
         l->perm = {0, 2, 3, 1};
         return l;
       }},
      {81, "SUM", [](const std::string& n) { return WithRecord(One<qxir::SSumLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 1})); }},
      {82, "CROP", [](const std::string& n) { return One<qxir::CropLayer>(n, {1, 8, 8, 16}, {1, 4, 4, 16}); }},
      {83, "CONV3D",
       [](const std::string& n) {
         // A five-dimensional case. The kernel of 3 x 3 x 1 with padding 1, 1 and 0 keeps 8 x 8 x
         // 4, and the 16 kernels become the output channels. The weight's middle sizes must equal
         // the kernel set below.
         auto l = MakeLayer<qxir::Conv3dLayer>(
             n, {F(n, "in", {1, 8, 8, 4, 8}), Weight(n + "_w", {16, 3, 3, 1, 8}), nullptr, nullptr},
             {F(n, "out", {1, 8, 8, 4, 16})});
         l->kernel_ = {3, 3, 1};
         l->stride_ = {1, 1, 1};
         l->padding_ = {1, 1, 0};
         l->dilation_ = {1, 1, 1};
         return l;
       }},
      {84, "SCATTER", [](const std::string& n) { return Two<qxir::ScatterLayer>(n); }},
      {85, "ROLL", [](const std::string& n) { return One<qxir::RollLayer>(n); }},
      {86, "ELEMENTWISE", [](const std::string& n) { return WithRecord(Two<qxir::SElementwiseSub>(n)); }},
      {87, "SCALE_RELU",
       [](const std::string& n) {
         auto l = Two<qxir::SPRelu>(n);
         // Scales of 1 and shifts of 0, one entry each, are neutral values that still leave none
         // of these five lists empty.
         l->positive_scale = l->negative_scale = {1};
         l->positive_right_shift = l->accu_right_shift = l->negative_right_shift = {0};
         return l;
       }},
      {88, "CLAMP", [](const std::string& n) { return One<qxir::ClampLayer>(n); }},
      {89, "RLE", [](const std::string& n) { return One<qxir::RleLayer>(n); }},
      {90, "SPACE_TO_BATCH",
       [](const std::string& n) { return One<qxir::SpaceToBatchLayer>(n, {1, 8, 8, 16}, {4, 4, 4, 16}); }},
      {91, "BATCH_TO_SPACE",
       [](const std::string& n) { return One<qxir::BatchToSpaceLayer>(n, {4, 4, 4, 16}, {1, 8, 8, 16}); }},
      {92, "GATHER", [](const std::string& n) { return One<qxir::GatherLayer>(n); }},
      {93, "ONNX_GATHER",
       [](const std::string& n) {
         // The three indices take the place of the dimension of 5, while 2 and 7 stay as they are.
         return MakeLayer<qxir::OnnxGatherLayer>(n, {F(n, "data", {2, 5, 7}), F(n, "idx", {3})}, {F(n, "out", {2, 3, 7})});
       }},
      {94, "GATHER_ELEMENTS", [](const std::string& n) { return Two<qxir::GatherElementsLayer>(n); }},
      {95, "TOP_K", [](const std::string& n) { return One<qxir::TopKElementsLayer>(n, {1, 8, 8, 16}, {1, 8, 8, 4}); }},
      {96, "ELEMENTWISE", [](const std::string& n) { return MakeLayer<qxir::ElementwiseAbs>(n, {F(n, "in")}, {F(n, "out")}); }},
  };
  return cases;
}

// The kinds no candidate converts, by their layer class.
const std::vector<std::pair<int32_t, std::function<LayerPtr(const std::string&)>>>& KindsWithoutCandidate() {
  // The order fixes the position at which each kind is tried in the last test: 0, 2, 4, 6 and 8.
  static const std::vector<std::pair<int32_t, std::function<LayerPtr(const std::string&)>>> kinds = {
      {42, [](const std::string& n) { return One<qxir::SQuantiInputLayer>(n); }},
      {73, [](const std::string& n) { return One<qxir::DetectionDecodeLayer>(n); }},
      {74, [](const std::string& n) { return One<qxir::TopKLayer>(n); }},
      {75, [](const std::string& n) { return One<qxir::NMSLayer>(n); }},
      {98, [](const std::string& n) { return One<qxir::InputOutputOrderLayer>(n); }},
  };
  return kinds;
}

// The word directly before the number keeps suffix matching exact: "kind19" does not end with
// "kind9", as a bare "19" would with "9".
std::string LayerName(int32_t kind) { return "kind" + std::to_string(kind); }

// Holds the two lists above against the layer definitions: each defined kind must be in exactly
// one of them, and a convertible kind's factory must build the class that the definitions name for
// its code.
TEST(LayerKindsWalkTest, EveryKindIsCoveredOnce) {
  std::set<int32_t> with;
  // `insert` reports false for a value already present, which is how a kind entered twice shows
  // up.
  for (const auto& c : KindCases()) EXPECT_TRUE(with.insert(c.kind).second) << "kind " << c.kind << " twice";
  std::set<int32_t> without;
  // A repeated kind would vanish silently in this set; the expected size of 5 at the end catches
  // it.
  for (const auto& [kind, make] : KindsWithoutCandidate()) without.insert(kind);
  struct Row {
    int32_t code, class_kind;
    const char* name;
  };
  // Expands the definition list into rows, one per QXIR_LAYER entry. Only the code, the class and
  // the printed name are used, so the macro ignores its other arguments. A kind added to the
  // definitions becomes a row by itself and fails below until one of the lists has it.
  const Row kRows[] = {
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) {code, qxir::cls::kLayerType, #type_name},
#include "qxir/layer_kinds.def"
  };
  for (const Row& row : kRows) {
    // The sum is 0 for a forgotten kind and 2 for one that is in both lists.
    EXPECT_EQ(with.count(row.code) + without.count(row.code), 1u) << row.name;
    for (const auto& c : KindCases()) {
      if (c.kind == row.code) {
        // Compares the type a built layer reports with the constant of its class. Kinds without a
        // candidate have no entry in this loop and are checked for their presence only.
        EXPECT_EQ(c.make(LayerName(c.kind))->GetLayerType(), row.class_kind) << row.name;
      }
    }
  }
  // Together 94 kinds. The totals also notice an entry that disappears from a list along with its
  // definition.
  EXPECT_EQ(with.size(), 89u);
  EXPECT_EQ(without.size(), 5u);
}

// Converts a single model that holds one layer of each convertible kind. The layers share no
// tensors, so they are independent of each other, and a kind that fails stops the conversion for
// the whole model.
TEST(LayerKindsWalkTest, OneModelOfEveryKindConverts) {
  Layers layers;
  for (const auto& c : KindCases()) layers.push_back(c.make(LayerName(c.kind)));
  const std::vector<std::shared_ptr<Inst>> insts = ConvertQxirModel(layers);
  for (const auto& c : KindCases()) {
    // A layer's instructions carry its name, some after a prefix ("trans." and the like).
    const std::string name = LayerName(c.kind);
    // The types of the instructions that came from this layer. There can be several, as some kinds
    // are converted with transposes around the main instruction.
    std::vector<std::string> types;
    for (const auto& inst : insts) {
      if (inst->name.ends_with(name)) types.push_back(inst->GetTypeName());
    }
    // Asks only that the wanted type is among them, so helper instructions and their order do not
    // matter. A failure prints the types that were found.
    EXPECT_NE(std::find(types.begin(), types.end(), c.inst_type), types.end())
        << "kind " << c.kind << " wants " << c.inst_type << ", has " << ::testing::PrintToString(types);
  }
}

// The converter must stop at the first layer it has no candidate for and report that layer's place
// and name. Putting a growing number of convertible layers in front shows that the reported
// position is counted from 0 and is not a constant.
TEST(LayerKindsWalkDeathTest, KindWithoutCandidateStopsAtItsPosition) {
  size_t position = 0;
  for (const auto& [kind, make] : KindsWithoutCandidate()) {
    // `position` converting layers, then the one without a candidate.
    Layers layers;
    // Takes the first table entries under the names "l0", "l1" and so on, which cannot be confused
    // with the failing layer's name. At most 8 entries are used, far fewer than the table holds.
    for (size_t i = 0; i < position; ++i) layers.push_back(KindCases()[i].make("l" + std::to_string(i)));
    const std::string name = LayerName(kind);
    layers.push_back(make(name));
    // The brackets are escaped for the regular expression, and the leading anchor demands that
    // nothing is written to the error output before this message. For the second kind, 73, the
    // text reads layer[2] kind73.
    EXPECT_EXIT(ConvertQxirModel(layers), ::testing::ExitedWithCode(2),
                "^ERROR: parsing qx layers is broken by layer\\[" + std::to_string(position) + "\\] " + name + "\n")
        << "kind " << kind;
    // Grows by 2 per kind, so the five kinds are met behind 0, 2, 4, 6 and 8 layers.
    position += 2;
  }
}

}  // namespace
}  // namespace qxdk
