// The convolution-family builders.
#include "python/conv_builders.h"

#include <memory>
#include <string_view>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

// The builders here take their data from input 0, so the message has that index built in.
TensorPtr LookupDataInput(const std::string& input, const std::string& layer_name) {
  auto tensor = LookupTensorByName(input);
  QXPY_CHECK(tensor != nullptr, layer_name, ": input 0 must not be \"null\"");
  return tensor;
}

// One output size of a window of `window` over `size` padded by `before` and `after`, computed
// in 64 bits so that no setting wraps into a size that looks valid.
std::uint32_t OutputSize(const std::string& layer_name, const char* axis, std::int64_t before, std::int64_t size,
                         std::int64_t after, std::int64_t window, std::int64_t dilation, std::int64_t stride) {
  // For size 224, padding 3 on both sides, window 7, dilation 1 and stride 2 this is 3 + 224 + 3 -
  // 1 - 6 = 223, and 223 / 2 + 1 gives 112 below.
  const std::int64_t numerator = before + size + after - 1 - (window - 1) * dilation;
  // A negative numerator means the window does not fit. It needs its own case because division
  // truncates towards zero: -1 / 2 + 1 would give 1 and look valid. A numerator of 0 is an exact
  // fit and gives 1. The stride must not be zero; the callers check that beforehand.
  const std::int64_t out = numerator < 0 ? 0 : numerator / stride + 1;
  QXPY_CHECK(out >= 1 && out <= 0x7fffffff, layer_name, ": Inference output ", axis, " should be non-negative.");
  return static_cast<std::uint32_t>(out);
}

// The sum-in tensor, when one is registered under `name`: its shape must be the output's.
TensorPtr FindSumin(const std::string& name, const std::vector<std::uint32_t>& output_shape, const char* separator) {
  // An unregistered name is not an error: it yields null, which the builders pass on as an empty
  // sum-in slot.
  auto& tensors = Context().tensors;
  auto found = tensors.find(name);
  if (found == tensors.end()) return nullptr;
  // Rank and every dimension must match. The separator changes nothing but the text of the
  // message.
  QXPY_CHECK(found->second->shape == output_shape, "sumin tensor \"", name,
             "\" must have the same shape as the output tensor: ", FormatUIntList(found->second->shape), separator,
             FormatUIntList(output_shape));
  return found->second;
}

// With fused ReLU the plain output name is left for the ReLU's result, and the convolution writes
// to an intermediate tensor. The type name is looked up without a check, so callers must have
// passed it through ElementTypeArgument first.
TensorPtr MakeConvOutput(const std::string& output, bool fuse_relu, const std::vector<std::uint32_t>& shape,
                         const std::string& output_type) {
  return GetOrCreateTensor(fuse_relu ? output + "_before_relu" : output, shape, ElementTypeFromName(output_type));
}

// What the 2-D builders check before they look anything up; `window_name` is the fourth list's
// argument (the dilation, or the transposed convolution's output padding).
void CheckPlanarArguments(const char* function, int num_filter, const std::vector<std::int32_t>& kernel,
                          const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& padding,
                          const char* window_name, const std::vector<std::int32_t>& window, int num_group,
                          const std::string& output_type, const std::string& weight_type) {
  // List lengths are not tested here; each caller does that before the call.
  CheckPositiveCount(function, "num_filter", num_filter);
  CheckPositiveSizes(function, "kernel", kernel);
  CheckPositiveSizes(function, "stride", stride);
  CheckNonNegativeSizes(function, "padding", padding);
  // A dilation must be at least 1, whereas an output padding of 0 is normal. The string_view makes
  // this a comparison of text; two plain char pointers would be compared by address.
  if (std::string_view(window_name) == "dilation") {
    CheckPositiveSizes(function, window_name, window);
  } else {
    CheckNonNegativeSizes(function, window_name, window);
  }
  CheckPositiveCount(function, "num_group", num_group);
  // The returned codes are dropped. The calls are made to refuse unknown names now, so that the
  // later ElementTypeFromName calls get names that are known.
  ElementTypeArgument(function, "output_type", output_type);
  ElementTypeArgument(function, "weight_type", weight_type);
}

// Registers the convolution, then with fused ReLU the ReLU layer behind it; returns the final
// output's name.
std::string RegisterWithRelu(const std::shared_ptr<qxir::Layer>& layer, const std::string& layer_name, bool fuse_relu,
                             const std::string& output, const std::string& output_type) {
  // The convolution is registered ahead of the ReLU that consumes its output, so producers precede
  // consumers.
  RegisterLayerInContext(layer);
  const TensorPtr conv_output = layer->output_tensors[0];
  if (!fuse_relu) return conv_output->name;
  // Layer "conv1" with output "out" writes "out_before_relu", and "conv1.relu" reads that and
  // writes "out". The ReLU keeps the shape and the element type of the convolution's output.
  auto final_output = GetOrCreateTensor(output, conv_output->shape, ElementTypeFromName(output_type));
  auto relu = std::make_shared<qxir::ReluLayer>(layer_name + ".relu", std::vector<TensorPtr>{conv_output},
                                                std::vector<TensorPtr>{final_output});
  RegisterLayerInContext(relu);
  return final_output->name;
}

// Keeps the low 8 bits of each value as a signed number, so 300 becomes 44. The 3-D convolution
// stores its shift lists in this form.
std::vector<std::int8_t> LowBytesOf(const std::vector<std::int32_t>& values) {
  std::vector<std::int8_t> out;
  out.reserve(values.size());
  for (std::int32_t v : values) out.push_back(static_cast<std::int8_t>(v));
  return out;
}

}  // namespace

// Checks arguments, looks up the input, works out the output size, and only then makes weight,
// bias and output tensors; keep that order so a refused call leaves none of them behind.
// `function` is the name that the argument checks put in their messages.
std::string CreateConvolutionLayer(const std::string& input, const std::string& layer_name, int num_filter,
                                   const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                   const std::vector<std::int32_t>& padding, const std::vector<std::int32_t>& dilation,
                                   int num_group, bool use_bias, bool fuse_relu, const std::string& sumin,
                                   const std::string& output_type, const std::string& output,
                                   const std::string& weight_type, const std::string& weight,
                                   const std::vector<int>& weight_data, const std::string& bias,
                                   const std::vector<int>& bias_data, bool enable_rounding, const char* function) {
  // The lengths are tested first because the code below indexes these lists directly.
  QXPY_CHECK(kernel.size() == 2, "invalid kernel setting");
  QXPY_CHECK(stride.size() == 2, "invalid stride setting");
  QXPY_CHECK(padding.size() == 2 || padding.size() == 4, "invalid padding setting");
  QXPY_CHECK(dilation.size() == 2, "invalid dilation setting");
  CheckPlanarArguments(function, num_filter, kernel, stride, padding, "dilation", dilation, num_group, output_type,
                       weight_type);
  const TensorPtr in = LookupDataInput(input, layer_name);
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape for ConvolutionLayer!");
  // The earlier planar check cannot cover this, since the channel count is known only once the
  // input has been found. It also makes the division of channels by groups exact.
  CheckGroups(function, "num_group", num_group, in->shape[3], num_filter);
  // The counts and sizes were checked to be positive above, so these casts to unsigned cannot wrap
  // a negative value.
  CheckFilledTensorSize(function, "weight",
                        {std::uint64_t(num_filter), std::uint64_t(kernel[0]), std::uint64_t(kernel[1]),
                         in->shape[3] / std::uint64_t(num_group)});
  // Four paddings are read as top, left, bottom, right; two apply to both sides, so {1, 2} gives 1
  // above and below and 2 left and right.
  const std::int32_t top = padding[0], left = padding[1];
  const std::int32_t bottom = padding.size() == 4 ? padding[2] : padding[0];
  const std::int32_t right = padding.size() == 4 ? padding[3] : padding[1];
  // Computed before the weight is made, so a window that does not fit is refused first.
  const std::uint32_t out_h = OutputSize(layer_name, "h", top, in->shape[1], bottom, kernel[0], dilation[0], stride[0]);
  const std::uint32_t out_w = OutputSize(layer_name, "w", left, in->shape[2], right, kernel[1], dilation[1], stride[1]);

  const std::uint32_t filters = static_cast<std::uint32_t>(num_filter);
  // The weight has one kernel per filter, each covering the channels of one group: 64 filters of 3
  // by 3 over 32 channels in 2 groups give {64, 3, 3, 16}.
  auto weight_tensor =
      GetOrCreateLiteralTensor(weight,
                               {filters, static_cast<std::uint32_t>(kernel[0]), static_cast<std::uint32_t>(kernel[1]),
                                in->shape[3] / static_cast<std::uint32_t>(num_group)},
                               ElementTypeFromName(weight_type), true, weight_data);
  // Stays null without use_bias, in which case `bias` and `bias_data` are ignored.
  TensorPtr bias_tensor;
  if (use_bias) bias_tensor = GetOrCreateLiteralTensor(bias, {filters}, qxir::Tensor::INT32, true, bias_data);
  const std::vector<std::uint32_t> out_shape{in->shape[0], out_h, out_w, filters};
  auto conv_output = MakeConvOutput(output, fuse_relu, out_shape, output_type);
  auto sumin_tensor = FindSumin(sumin, conv_output->shape, " vs. ");

  // The positions are fixed: data, weight, bias, sum-in. An absent bias or sum-in stays as a null
  // entry; dropping it would move the sum-in into the bias position.
  std::vector<TensorPtr> inputs{in, weight_tensor, bias_tensor, sumin_tensor};
  std::shared_ptr<qxir::Layer> layer;
  // The scope picks the layer class, and the two classes are filled in separately. An attribute
  // meant for both modes has to be set in both branches.
  if (SQuantiScope()) {
    auto conv = std::make_shared<qxir::SConvolutionLayer>(layer_name, inputs, std::vector<TensorPtr>{conv_output});
    conv->stride = {stride[0], stride[1]};
    // The layer keeps just the top and left padding; bottom and right enter through the output
    // shape alone.
    conv->padding = {top, left};
    conv->dilation = {dilation[0], dilation[1]};
    conv->enable_rounding = enable_rounding;
    layer = conv;
  } else {
    auto conv = std::make_shared<qxir::ConvolutionLayer>(layer_name, inputs, std::vector<TensorPtr>{conv_output});
    conv->stride = {stride[0], stride[1]};
    conv->padding = {top, left};
    conv->dilation = {dilation[0], dilation[1]};
    conv->align_output_shift = false;
    conv->enable_rounding = enable_rounding;
    layer = conv;
  }
  return RegisterWithRelu(layer, layer_name, fuse_relu, output, output_type);
}

// Mirrors CreateConvolutionLayer step by step, with an output padding in place of the dilation and
// its own size formula. Padding takes exactly two values, each applied to both sides of its axis.
std::string CreateDeconvolutionLayer(const std::string& input, const std::string& layer_name, int num_filter,
                                     const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                     const std::vector<std::int32_t>& padding,
                                     const std::vector<std::int32_t>& output_padding, int num_group, bool use_bias,
                                     bool fuse_relu, const std::string& sumin, const std::string& output_type,
                                     const std::string& output, const std::string& weight_type,
                                     const std::string& weight, const std::vector<int>& weight_data,
                                     const std::string& bias, const std::vector<int>& bias_data, bool enable_rounding,
                                     const char* function) {
  QXPY_CHECK(kernel.size() == 2, "invalid kernel setting");
  QXPY_CHECK(stride.size() == 2, "invalid stride setting");
  QXPY_CHECK(padding.size() == 2, "invalid padding setting");
  QXPY_CHECK(output_padding.size() == 2, "invalid dilation setting");
  CheckPlanarArguments(function, num_filter, kernel, stride, padding, "output_padding", output_padding, num_group,
                       output_type, weight_type);
  const TensorPtr in = LookupDataInput(input, layer_name);
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape for DeconvolutionLayer!");
  CheckGroups(function, "num_group", num_group, in->shape[3], num_filter);
  // The leading weight dimension is the input's channel count and the last one the filters per
  // group, the reverse of the forward convolution. CheckGroups has just ensured that the division
  // leaves no remainder.
  CheckFilledTensorSize(
      function, "weight",
      {in->shape[3], std::uint64_t(kernel[0]), std::uint64_t(kernel[1]), std::uint64_t(num_filter / num_group)});
  auto out_size = [&](const char* axis, std::int64_t size, int i) {
    // For size 16, stride 2, padding 1, output padding 1 and kernel 3 this is 15 * 2 - 2 + 1 + 3 =
    // 32. The sum is signed and 64 bits wide, so a large padding gives a negative result that the
    // next check refuses.
    const std::int64_t out =
        (size - 1) * stride[i] - 2 * static_cast<std::int64_t>(padding[i]) + output_padding[i] + kernel[i];
    QXPY_CHECK(out >= 1 && out <= 0x7fffffff, layer_name, ": Inference output ", axis, " should be non-negative.");
    return static_cast<std::uint32_t>(out);
  };
  const std::uint32_t out_h = out_size("h", in->shape[1], 0);
  const std::uint32_t out_w = out_size("w", in->shape[2], 1);

  const std::uint32_t filters = static_cast<std::uint32_t>(num_filter);
  // An input of 32 channels with 64 filters of 3 by 3 in 2 groups gives {32, 3, 3, 32}.
  auto weight_tensor = GetOrCreateLiteralTensor(
      weight,
      {in->shape[3], static_cast<std::uint32_t>(kernel[0]), static_cast<std::uint32_t>(kernel[1]),
       static_cast<std::uint32_t>(num_filter / num_group)},
      ElementTypeFromName(weight_type), true, weight_data);
  TensorPtr bias_tensor;
  if (use_bias) bias_tensor = GetOrCreateLiteralTensor(bias, {filters}, qxir::Tensor::INT32, true, bias_data);
  auto conv_output = MakeConvOutput(output, fuse_relu, {in->shape[0], out_h, out_w, filters}, output_type);
  auto sumin_tensor = FindSumin(sumin, conv_output->shape, "vs. ");

  // The same four positions as in the forward convolution, with null for an absent bias or sum-in.
  std::vector<TensorPtr> inputs{in, weight_tensor, bias_tensor, sumin_tensor};
  std::shared_ptr<qxir::Layer> layer;
  if (SQuantiScope()) {
    auto deconv = std::make_shared<qxir::SDeconvolutionLayer>(layer_name, inputs, std::vector<TensorPtr>{conv_output});
    deconv->stride = {stride[0], stride[1]};
    deconv->padding = {padding[0], padding[1]};
    deconv->output_padding = {output_padding[0], output_padding[1]};
    // The builder takes no dilation, and the size formula above holds for a dilation of 1.
    deconv->dilation = {1, 1};
    deconv->enable_rounding = enable_rounding;
    layer = deconv;
  } else {
    auto deconv = std::make_shared<qxir::DeconvolutionLayer>(layer_name, inputs, std::vector<TensorPtr>{conv_output});
    deconv->stride = {stride[0], stride[1]};
    deconv->padding = {padding[0], padding[1]};
    deconv->output_padding = {output_padding[0], output_padding[1]};
    deconv->dilation = {1, 1};
    deconv->enable_rounding = enable_rounding;
    layer = deconv;
  }
  return RegisterWithRelu(layer, layer_name, fuse_relu, output, output_type);
}

// The 3-D form works on N, H, W, D, C tensors, so the channels are dimension 4 and the lists run
// h, w, d. Unlike the 2-D builders it names itself in its messages and has no weight_type
// argument.
std::string CreateConv3dLayer(
    const std::string& input, const std::string& layer_name, const std::vector<std::uint32_t>& kernel,
    const std::vector<std::uint32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::uint32_t>& dilation, int num_filter, int num_group, bool use_bias, bool fuse_relu,
    const std::string& sumin, const std::string& weight, const std::vector<int>& weight_data, const std::string& bias,
    const std::vector<int>& bias_data, const std::string& output, const std::string& output_type, bool enable_rounding,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& accu_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift, const std::vector<std::int32_t>& output_right_shift) {
  // These length checks protect the indexing of three axes below.
  QXPY_CHECK(kernel.size() == 3, "invalid kernel setting");
  QXPY_CHECK(stride.size() == 3, "invalid stride setting");
  QXPY_CHECK(padding.size() == 3 || padding.size() == 6, "invalid padding setting");
  QXPY_CHECK(dilation.size() == 3, "invalid dilation setting");
  CheckPositiveSizes(__func__, "kernel", kernel);
  CheckNonNegativeSizes(__func__, "padding", padding);
  CheckPositiveSizes(__func__, "dilation", dilation);
  CheckPositiveCount(__func__, "num_filter", num_filter);
  CheckPositiveCount(__func__, "num_group", num_group);
  // Called for its refusal alone; MakeConvOutput looks the name up again later without a check.
  ElementTypeArgument(__func__, "output_type", output_type);
  const TensorPtr in = LookupDataInput(input, layer_name);
  if (in->shape.size() != 5) qxdk::ReportErrorAndExit("The tensor shape should be NHWDC, and size should be 5");
  // A zero stride is refused before the weight is made, so that nothing of the call stays behind.
  const char* axes[] = {"h", "w", "d"};
  for (int i = 0; i < 3; ++i) {
    QXPY_CHECK(stride[i] != 0, layer_name, ": Invalid stride ", axes[i], ", which should be non-negative.");
  }
  CheckGroups(__func__, "num_group", num_group, in->shape[4], num_filter);
  CheckFilledTensorSize(__func__, "weight", {std::uint64_t(num_filter), kernel[0], kernel[1], kernel[2], in->shape[4]});
  const std::uint32_t filters = static_cast<std::uint32_t>(num_filter);
  // Six paddings hold the three leading values first and then the three trailing ones, so {1, 1,
  // 0, 2, 2, 0} pads h and w by 1 before and 2 after. Three values apply to both sides.
  const bool six = padding.size() == 6;
  std::vector<std::uint32_t> out_shape{in->shape[0]};
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = padding[i];
    const std::int64_t after = six ? padding[i + 3] : padding[i];
    // Axis i sits at dimension 1 + i of the input, after the batch. Each size is refused here
    // before any weight is made.
    out_shape.push_back(
        OutputSize(layer_name, axes[i], before, in->shape[1 + i], after, kernel[i], dilation[i], stride[i]));
  }
  // The filter count becomes the channel dimension, which completes the five dimensions in input
  // order.
  out_shape.push_back(filters);
  auto weight_tensor = GetOrCreateLiteralTensor(weight, {filters, kernel[0], kernel[1], kernel[2], in->shape[4]},
                                                qxir::Tensor::INT8, true, weight_data);
  TensorPtr bias_tensor;
  if (use_bias) bias_tensor = GetOrCreateLiteralTensor(bias, {filters}, qxir::Tensor::INT32, true, bias_data);
  auto conv_output = MakeConvOutput(output, fuse_relu, out_shape, output_type);
  auto sumin_tensor = FindSumin(sumin, conv_output->shape, " vs. ");

  auto conv = std::make_shared<qxir::Conv3dLayer>(layer_name,
                                                  std::vector<TensorPtr>{in, weight_tensor, bias_tensor, sumin_tensor},
                                                  std::vector<TensorPtr>{conv_output});
  conv->kernel_ = kernel;
  // All given paddings are stored, three or six, whereas the 2-D layers receive just the leading
  // pair.
  conv->padding_ = padding;
  conv->stride_ = stride;
  conv->dilation_ = dilation;
  conv->group_number_ = static_cast<std::uint32_t>(num_group);
  conv->enable_rounding = enable_rounding;
  // One layer class serves both modes. Outside the squanti scope the six scale and shift lists are
  // ignored without an error, and the layer's fields keep their initial values.
  if (SQuantiScope()) {
    conv->bias_left_shift_ = LowBytesOf(bias_left_shift);
    conv->output_scale_ = output_scale;
    conv->accu_right_shift_ = LowBytesOf(accu_right_shift);
    conv->sumin_scale_ = sumin_scale;
    conv->sumin_left_shift_ = LowBytesOf(sumin_left_shift);
    conv->output_right_shift_ = LowBytesOf(output_right_shift);
  }
  return RegisterWithRelu(conv, layer_name, fuse_relu, output, output_type);
}

}  // namespace qxir_helper
