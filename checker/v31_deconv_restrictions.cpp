// The second-generation restrictions of Deconvolution and SDeconvolution layers.
#include <algorithm>
#include <limits>

#include "checker/checker_helpers.h"
#include "checker/conv_restrictions.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/conv_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;

// Checks deconvolution layers, plain and scale-quantised, against the limits on stride, padding,
// kernel and channels. The attributes are first copied into one common struct, so a single routine
// serves both layer classes. Tensor presence and ranks are settled before any shape is indexed,
// and the steps that divide by the stride or the group count run only when these are nonzero. The
// routine then hands over to the quantisation and sum-in helpers it shares with the convolution,
// passing output channel counts where those pass kernel counts.
struct DeconvAttributes {
  qxir::SpatialPair stride;
  qxir::SpatialPair padding;
  qxir::SpatialPair output_padding;
  qxir::SpatialPair dilation;
};

// Works for any layer class that has these four members under the same names, which spares a copy
// of this code for each deconvolution class.
template <class LayerClass>
DeconvAttributes AttributesOf(const LayerClass& layer) {
  return {layer.stride, layer.padding, layer.output_padding, layer.dilation};
}

// The largest padding a stride allows on one axis: kernel / stride, one less for an odd stride.
// A kernel smaller than an odd stride allows none (-1); the bound is kept within 32 bits.
int32_t PaddingBound(uint32_t kernel, uint32_t stride) {
  // Kernel 4 with stride 2 gives 2, kernel 5 with stride 3 gives 1 - 1 = 0, and kernel 2 with
  // stride 3 gives -1. The signed 64-bit type is what allows the -1; in unsigned arithmetic it
  // would wrap to a huge bound. The stride must not be zero.
  const int64_t bound = int64_t{kernel / stride} - (stride % 2 == 1 ? 1 : 0);
  return static_cast<int32_t>(std::min<int64_t>(bound, std::numeric_limits<int32_t>::max()));
}

// The kernel extent on one axis after the stride folds it: ceil((kernel + padding mod stride) /
// stride), in 64 bits.
uint64_t FoldedKernel(uint32_t kernel, int32_t padding, uint32_t stride) {
  // Kernel 4, padding 1 and stride 2 give an extent of 5, which folds to (5 + 1) / 2 = 3. The
  // caller must exclude a zero stride.
  const uint64_t extent = uint64_t{kernel} + static_cast<uint32_t>(padding) % stride;
  return (extent + stride - 1) / stride;
}

}  // namespace

// The early returns cover only what would make the indexing below invalid. After them the tests
// run on and collect messages, so one call can report several broken rules.
void CheckDeconvolutionRestrictions(const qxir::Layer& layer, V31CheckerManager& manager) {
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  DeconvAttributes attributes;
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  if (type == qxir::Layer::Deconvolution) {
    attributes = AttributesOf(LayerAs<qxir::DeconvolutionLayer>(layer));
  } else if (type == qxir::Layer::SDeconvolution) {
    attributes = AttributesOf(LayerAs<qxir::SDeconvolutionLayer>(layer));
  } else {
    QXDK_UNREACHABLE(nullptr);
  }

  const Tensor* output = layer.output_tensors[0].get();
  if (output == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  // The result is held back until the inputs have been looked at, so their missing tensors or
  // wrong ranks are reported together with an output fault.
  const bool output_ok = CheckV31Feature(*output, layer, manager, {Tensor::INT8}, kV31MaxShapeNhwc, true, 4, 4);
  const Tensor* feature = layer.input_tensors[0].get();
  const Tensor* weight = layer.input_tensors[1].get();
  if (!CheckTensorsPresent(layer, manager, 2, 0)) return;
  if (!CheckKernelAndFeatureRanks(*weight, *feature, layer, manager) || !output_ok) return;

  const uint32_t kh = weight->shape[1], kw = weight->shape[2], kc = weight->shape[3];
  const uint32_t in_channels = feature->shape[3], out_channels = output->shape[3];
  const qxir::SpatialPair& stride = attributes.stride;
  const qxir::SpatialPair& padding = attributes.padding;
  // A negative stride becomes a very large unsigned value, so it also fails the comparison with
  // the kernel below and counts as nonzero for the divisions.
  const auto stride_h = static_cast<uint32_t>(stride.first), stride_w = static_cast<uint32_t>(stride.second);
  manager.AddErrorMessage(CheckPairRange(stride, {{1, 1}, {14, 14}}, "Stride"), layer.name);
  if (stride_h > kh || stride_w > kw) {
    manager.AddErrorMessage(FormatToString("This condition cannot be met:  stride_h(", stride.first, ") <= kernel_h(",
                                           kh, ") and stride_w(", stride.second, ") <= kernel_w(", kw, ") "),
                            layer.name);
  }
  // A zero stride has drawn the stride message; the steps that divide by it are left out.
  const bool strided = stride_h != 0 && stride_w != 0;
  if (strided) {
    // The bound differs per axis. A kernel of 4x5 with stride 2x3 allows padding up to 2 in height
    // and 0 in width.
    const int32_t bound_h = PaddingBound(kh, stride_h), bound_w = PaddingBound(kw, stride_w);
    manager.AddErrorMessage(CheckPairRange(padding, {{0, 0}, {bound_h, bound_w}}, "Padding"), layer.name);
  }
  manager.AddErrorMessage(CheckPairRange(attributes.output_padding, {{0, 0}, {1, 1}}, "OutputPadding"), layer.name);
  // Without kernel channels, or with fewer output channels than one kernel has, there is no
  // group count.
  const uint32_t groups = kc == 0 ? 0 : out_channels / kc;
  // The group count is rounded down, so the remainder is tested here: 14 output channels with `kc`
  // 4 give 3 groups, and 14 is not divisible by 3. The test for zero groups must precede the
  // remainders.
  if (out_channels > kc && groups != 0 && (out_channels % groups != 0 || in_channels % groups != 0)) {
    manager.AddErrorMessage(FormatToString("Input channel ", in_channels, " and output channel (number of filter) ",
                                           out_channels, " must be divisible by group number ", groups),
                            layer.name);
  }
  // The result is not used, since the rank that the later steps need is already settled; a failure
  // only adds its message.
  CheckV31Feature(*feature, layer, manager, {Tensor::INT8}, {128, 65536, 65536, 2048}, true, 4, 4);
  manager.AddErrorMessage(MakeStringEqualMessage(qxir::ElementTypeName(weight->element_type), "int8",
                                                 "weight (" + weight->name + ") ElementType"),
                          layer.name);
  manager.AddErrorMessage(CheckShapeRange(weight->shape, {{1, 1, 1, 1}, {2048, 14, 14, 2048}}, "Kernel shape"),
                          layer.name);
  // The shape range above accepts 1x1, so this case needs a test of its own.
  if (kh == 1 && kw == 1) manager.AddErrorMessage("Kernel.HW shape not support 1x1", layer.name);
  if (strided && groups != 0) {
    // The limit applies to the kernel after folding, not to its raw size. A 4x4 kernel with stride
    // 2x2, padding 1x1, 64 input channels and one group folds to 3x3 and counts as 3 * 3 * 64 =
    // 576.
    const uint64_t size = SaturatingMultiply(
        SaturatingMultiply(FoldedKernel(kh, padding.first, stride_h), FoldedKernel(kw, padding.second, stride_w)),
        in_channels / groups);
    manager.AddErrorMessage(MakeKernelSizeMessage(size, KernelSizeLimit(manager),
                                                  "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc"),
                            layer.name);
  }

  const ConvTensors tensors = {feature, weight, layer.input_tensors[2].get(), layer.input_tensors[3].get(), output};
  if (type == qxir::Layer::Deconvolution) {
    // Bias and weight shifts are counted per output channel here. The tensor shifts are tested
    // even if the feature or weight has already drawn a message.
    CheckShiftQuantisation(tensors, {out_channels, out_channels, in_channels, out_channels}, true,
                           ConvFamily::kDeconvolution, layer, manager);
  } else {
    CheckScaleQuantisation(tensors.bias, ScaleListsOf(LayerAs<qxir::SDeconvolutionLayer>(layer)), out_channels,
                           out_channels, layer, manager);
  }
  CheckSumin(tensors, ConvFamily::kDeconvolution, layer, manager);

  const qxir::SpatialPair& dilation = attributes.dilation;
  if (dilation != qxir::SpatialPair{1, 1}) {
    manager.AddErrorMessage(
        FormatToString("Deconv dilation support 1x1 only, but get ", dilation.first, "x", dilation.second), layer.name);
  }
  // Matches this one combination only, with stride 4 in height and 2 in width; the swapped stride
  // 2x4 is not matched.
  if (kh == 5 && kw == 5 && stride == qxir::SpatialPair{4, 2} && padding == qxir::SpatialPair{1, 1}) {
    manager.AddErrorMessage(
        "Deconv result may be incorrect when kernel=5x5, stride=4x2, pad=1x1, it will be fixed later", layer.name);
  }
}

}  // namespace qxdk::checker
