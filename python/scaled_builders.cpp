// The scaled convolution, deconvolution and linear constructors.
#include "python/scaled_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/conv_builders.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

// The layer that produces the convolution output of this call: the builder registered it as that
// tensor's producer, under whatever name registration gave it.
template <class Kind>
std::shared_ptr<Kind> ProducerOf(const std::string& output, bool fuse_relu) {
  // With a fused relu the scaled layer writes "<output>_before_relu" and the relu writes `output`,
  // so looking up `output` itself would lead to the relu. The suffix must stay the same as the one
  // the builders use.
  const TensorPtr tensor = LookupTensorByName(fuse_relu ? output + "_before_relu" : output);
  auto found = Context().producers.find(tensor);
  QXPY_CHECK(found != Context().producers.end(), "output tensor \"", tensor->name, "\" has no producer");
  // The cast gives null when the producer is a layer of another class, and the check below turns
  // that into an error instead of letting the caller write to it.
  auto layer = std::dynamic_pointer_cast<Kind>(found->second);
  QXPY_CHECK(layer != nullptr, "output tensor \"", tensor->name, "\" is not produced by a scaled layer");
  return layer;
}

// A template because the convolution and deconvolution layers carry the same field names.
// SLinear's fields end in an underscore, so CreateSLinear sets them itself.
template <class Kind>
void SetQuantisation(Kind& layer, const std::vector<std::int32_t>& accu_right_shift,
                     const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
                     const std::vector<std::int32_t>& output_right_shift, const std::vector<std::int32_t>& sumin_scale,
                     const std::vector<std::int32_t>& sumin_left_shift) {
  // The four shift lists go through NarrowShifts, while the two scale lists keep their 32-bit
  // values.
  layer.accu_right_shift = NarrowShifts(accu_right_shift);
  layer.bias_left_shift = NarrowShifts(bias_left_shift);
  layer.output_scale = output_scale;
  layer.output_right_shift = NarrowShifts(output_right_shift);
  layer.sumin_scale = sumin_scale;
  layer.sumin_left_shift = NarrowShifts(sumin_left_shift);
}

}  // namespace

// Works in two steps: the general convolution builder makes and registers the layer, then this
// function finds that layer through its output tensor and adds the quantisation parameters.
std::string CreateSConvolutionLayer(
    const std::string& input, const std::string& layer_name, int num_filter, const std::vector<std::int32_t>& kernel,
    const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::int32_t>& dilation, int num_group, bool use_bias, bool fuse_relu, const std::string& sumin,
    const std::string& output_type, const std::string& output, const std::string& weight,
    const std::vector<int>& weight_data, const std::string& bias, const std::vector<int>& bias_data,
    bool enable_rounding, const std::vector<std::int32_t>& accu_right_shift,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& output_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift) {
  // Tested before the builder runs, so a call outside the scope registers nothing.
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create sconvolution with squanti params");
  // The weight type is fixed to "int8" here, and __func__ passes on the name of this function.
  const std::string name = CreateConvolutionLayer(input, layer_name, num_filter, kernel, stride, padding, dilation,
                                                  num_group, use_bias, fuse_relu, sumin, output_type, output, "int8",
                                                  weight, weight_data, bias, bias_data, enable_rounding, __func__);
  // Must follow the builder, because the producer entry it searches for exists only after
  // registration. Should the builder have made another kind of layer, ProducerOf raises.
  SetQuantisation(*ProducerOf<qxir::SConvolutionLayer>(output, fuse_relu), accu_right_shift, bias_left_shift,
                  output_scale, output_right_shift, sumin_scale, sumin_left_shift);
  return name;
}

// The same two steps as CreateSConvolutionLayer, with output_padding in place of dilation.
std::string CreateSDeconvolutionLayer(
    const std::string& input, const std::string& layer_name, int num_filter, const std::vector<std::int32_t>& kernel,
    const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& padding,
    const std::vector<std::int32_t>& output_padding, int num_group, bool use_bias, bool fuse_relu,
    const std::string& sumin, const std::string& output_type, const std::string& output, const std::string& weight,
    const std::vector<int>& weight_data, const std::string& bias, const std::vector<int>& bias_data,
    bool enable_rounding, const std::vector<std::int32_t>& accu_right_shift,
    const std::vector<std::int32_t>& bias_left_shift, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& output_right_shift, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift) {
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create sdeconvolution with squanti params");
  const std::string name = CreateDeconvolutionLayer(
      input, layer_name, num_filter, kernel, stride, padding, output_padding, num_group, use_bias, fuse_relu, sumin,
      output_type, output, "int8", weight, weight_data, bias, bias_data, enable_rounding, __func__);
  // The layer class named here must be the one the deconvolution builder creates inside the scope,
  // otherwise the lookup raises.
  SetQuantisation(*ProducerOf<qxir::SDeconvolutionLayer>(output, fuse_relu), accu_right_shift, bias_left_shift,
                  output_scale, output_right_shift, sumin_scale, sumin_left_shift);
  return name;
}

// Builds its layer directly instead of calling a general builder, so the tensors, the quantisation
// fields and the optional relu are all handled here.
std::string CreateSLinear(const std::string& input, const std::string& layer_name, int num_output, bool use_bias,
                          bool fuse_relu, const std::string& sumin, const std::string& output_type,
                          const std::string& output, const std::string& weight, const std::vector<int>& weight_data,
                          const std::string& bias, const std::vector<int>& bias_data, bool enable_rounding,
                          const std::vector<std::int32_t>& accu_right_shift,
                          const std::vector<std::int32_t>& bias_left_shift,
                          const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& output_right_shift,
                          const std::vector<std::int32_t>& sumin_scale,
                          const std::vector<std::int32_t>& sumin_left_shift) {
  // Has to precede the conversion of num_output to unsigned below, where a negative count would
  // turn into a huge one.
  CheckPositiveCount(__func__, "num_output", num_output);
  const std::int32_t code = ElementTypeArgument(__func__, "output_type", output_type);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // The last dimension is the one mapped.
  QXPY_CHECK(!in->shape.empty(), "Only support input with at least one dimension");
  // The weight's dimensions are checked before the tensor is made, with num_output already widened
  // to 64 bits.
  CheckFilledTensorSize(__func__, "weight", {std::uint64_t(num_output), 1, 1, in->shape.back()});
  const auto outputs = static_cast<std::uint32_t>(num_output);
  // One row per output over the input's last dimension: 1000 outputs from an input ending in 512
  // need a 1000x1x1x512 weight.
  const TensorPtr weight_tensor =
      GetOrCreateLiteralTensor(weight, {outputs, 1, 1, in->shape.back()}, qxir::Tensor::INT8, true, weight_data);
  TensorPtr bias_tensor;
  // Without a bias the pointer stays null, and neither `bias` nor bias_data is read.
  if (use_bias) bias_tensor = GetOrCreateLiteralTensor(bias, {outputs}, qxir::Tensor::INT32, true, bias_data);
  // The leading dimensions pass through and only the last one is replaced: {8, 16, 512} with 1000
  // outputs becomes {8, 16, 1000}.
  std::vector<std::uint32_t> shape = in->shape;
  shape.back() = outputs;
  const TensorPtr layer_output = GetOrCreateTensor(fuse_relu ? output + "_before_relu" : output, shape, code);
  TensorPtr sumin_tensor;
  // The sumin input is optional: a name that is not among the context's tensors leaves the pointer
  // null. One that is found must match the output in every dimension.
  auto found = Context().tensors.find(sumin);
  if (found != Context().tensors.end()) {
    sumin_tensor = found->second;
    QXPY_CHECK(sumin_tensor->shape == layer_output->shape, "sumin tensor \"", sumin,
               "\" must have the same shape as the output tensor: ", FormatUIntList(sumin_tensor->shape), " vs. ",
               FormatUIntList(layer_output->shape));
  }
  // The inputs are positional: input, weight, bias, sumin. An absent bias or sumin is passed as
  // null to hold its place, so that sumin is always the fourth.
  auto linear =
      std::make_shared<qxir::SLinear>(layer_name, std::vector<TensorPtr>{in, weight_tensor, bias_tensor, sumin_tensor},
                                      std::vector<TensorPtr>{layer_output});
  linear->enable_rounding = enable_rounding;
  linear->accu_right_shift_ = NarrowShifts(accu_right_shift);
  linear->bias_left_shift_ = NarrowShifts(bias_left_shift);
  linear->output_scale_ = output_scale;
  linear->output_right_shift_ = NarrowShifts(output_right_shift);
  linear->sumin_scale_ = sumin_scale;
  linear->sumin_left_shift_ = NarrowShifts(sumin_left_shift);
  // The linear layer is registered before the relu that reads its output, so producers enter the
  // context ahead of their consumers.
  RegisterLayerInContext(linear);
  if (!fuse_relu) return layer_output->name;
  // The relu keeps shape and element type. Its output carries the name the caller asked for, so
  // later layers refer to the result after the relu.
  const TensorPtr final_output = GetOrCreateTensor(output, layer_output->shape, code);
  RegisterLayerInContext(std::make_shared<qxir::ReluLayer>(layer_name + ".relu", std::vector<TensorPtr>{layer_output},
                                                           std::vector<TensorPtr>{final_output}));
  return final_output->name;
}

}  // namespace qxir_helper
