// The scaled and leaky ReLU, PReLU, pooling, sum, linear-polynomial and run-length constructors.
#include "python/activation_builders.h"

#include <cmath>
#include <memory>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// Builds a layer without registering it: a caller sets the layer's fields first and then hands it
// to RegisterLayerInContext, so registration receives a finished layer. The order of `inputs` is
// the layer's input order, and the single output is wrapped in a list of one.
template <class Kind>
std::shared_ptr<Kind> MakeLayer(const std::string& layer_name, std::vector<TensorPtr> inputs, const TensorPtr& out) {
  return std::make_shared<Kind>(layer_name, std::move(inputs), std::vector<TensorPtr>{out});
}

// The output of a windowed pooling; the lists become pairs padding first, then stride, then kernel.
struct Window {
  Shape2D kernel, stride, padding;
};

Window PoolingWindow(const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                     const std::vector<std::int32_t>& padding) {
  // Assigned one by one because a braced list would be evaluated in field order, kernel first. If
  // ToShape2D refuses more than one of the lists, the padding's error is the one raised.
  Window window;
  window.padding = ToShape2D(padding);
  window.stride = ToShape2D(stride);
  window.kernel = ToShape2D(kernel);
  return window;
}

}  // namespace

// The output takes the input's shape, whatever its rank. Neither list is compared with the channel
// count or with the other, so a caller has to keep their lengths consistent.
std::string CreateScaleReluLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& scales, const std::vector<std::int32_t>& shifts,
                                 const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // ElementTypeArgument runs while the call's arguments are evaluated, so an unknown output_type
  // is refused before the output tensor is requested.
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::ScaleRelu>(layer_name, {in}, out);
  layer->scales = scales;
  layer->shifts = NarrowShifts(shifts);
  RegisterLayerInContext(layer);
  return out->name;
}

// Turns each float slope into an integer scale and a right shift, then builds the same layer kind
// as CreateScaleReluLayer. Both lists end up with one entry per channel, even when a single slope
// was given.
std::string CreateLeakyReluLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<float>& negative_slopes, const std::string& output_type,
                                 const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // The rank must be known before dimension 3 is read as the channel count.
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape for LeakyReluLayer!");
  const std::uint32_t channels = in->shape[3];
  // With 16 channels, lists of 1 or 16 slopes pass and a list of 8 is refused.
  QXPY_CHECK(negative_slopes.size() == 1 || negative_slopes.size() == channels, "Error: the size of negative_slop(",
             negative_slopes.size(), ") should be 1 or same as the size of channel(", channels, ")");
  qxir::ScaleVector scales;
  qxir::ShiftVector shifts;
  for (std::uint32_t i = 0; i < channels; ++i) {
    // A single slope is repeated for each channel; otherwise the index is within the list because
    // its size was checked against the channel count above.
    const double slope = negative_slopes.size() == 1 ? negative_slopes[0] : negative_slopes[i];
    // frexp gives no usable exponent for an infinity or a NaN, and converting such a value to an
    // integer is undefined, so the test has to come before both.
    QXPY_CHECK(std::isfinite(slope), "negative slope should be a finite number");
    // slope = m * 2^e with 0.5 <= |m| < 1; the layer reads scale / 2^shift, so with scale = m * 128
    // the shift that gives back the slope is 7 - e.
    int e = 0;
    // For a slope of 0.25 frexp gives m = 0.5 and e = -1, so the scale is 64 and the shift 8: 64 /
    // 256 = 0.25 exactly. A slope of 0 gives m = 0 and e = 0, hence scale 0 and shift 7.
    const double m = std::frexp(slope, &e);
    // The cast drops the fraction towards zero, so the stored slope is never larger in magnitude
    // than the given one. For 0.1, m is 0.8 and e is -3: 102.4 becomes 102 with shift 10, and 102
    // / 1024 is about 0.0996.
    scales.push_back(static_cast<std::int32_t>(m * 128));
    shifts.push_back(static_cast<std::int8_t>(7 - e));
  }
  // Requested after the loop, so a refused slope list leaves no output tensor behind.
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::ScaleRelu>(layer_name, {in}, out);
  layer->scales = std::move(scales);
  layer->shifts = std::move(shifts);
  RegisterLayerInContext(layer);
  return out->name;
}

// The slopes are a tensor that must already be registered, not a list of numbers as for the leaky
// form. The five scale and shift lists are passed on without a check of their lengths.
std::string CreatePReluLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                             const std::string& output, const std::string& weight,
                             const std::vector<std::int32_t>& positive_scale,
                             const std::vector<std::int32_t>& positive_right_shift,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& negative_scale,
                             const std::vector<std::int32_t>& negative_right_shift) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr slopes = LookupRequiredInput(weight, layer_name, 1);
  // The last dimensions are compared below.
  QXPY_CHECK(!in->shape.empty() && !slopes->shape.empty(), "Only support input with at least one dimension");
  // The last dimensions alone are compared: an input of shape {1, 8, 8, 16} needs a weight whose
  // last dimension is 16. A weight ending in 1 is refused unless the input ends in 1 too.
  QXPY_CHECK(slopes->shape.back() == in->shape.back(),
             "For PRelu: the channel size of weight(scale) should be same with the input channel size. If the "
             "weight(scale) channel size is 1, should use LeaklyRelu instead of PRelu.\n");
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  // The data comes first and the slopes second, matching the indices 0 and 1 given to the lookups
  // above.
  auto layer = MakeLayer<qxir::SPRelu>(layer_name, {in, slopes}, out);
  layer->positive_scale = positive_scale;
  // The three shift lists are narrowed to 8 bits while the two scale lists keep their 32-bit
  // values.
  layer->positive_right_shift = NarrowShifts(positive_right_shift);
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->negative_scale = negative_scale;
  layer->negative_right_shift = NarrowShifts(negative_right_shift);
  RegisterLayerInContext(layer);
  return out->name;
}

// The window lists become pairs, their values are checked, the output shape is inferred from them,
// and then the tensor and the layer are made. ceil_mode affects just the inferred shape; it is not
// stored on the layer.
std::string CreateAvgPoolingLayer(const std::string& input, const std::string& layer_name,
                                  const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                  const std::vector<std::int32_t>& padding, bool ceil_mode, bool /*unused*/,
                                  const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // This runs before the value checks, so a list that ToShape2D refuses is reported ahead of a
  // value that is too small.
  const Window w = PoolingWindow(kernel, stride, padding);
  // The lists as given are tested, not the pairs, so an error message shows what the caller
  // passed. Shape inference comes afterwards and is not handed a zero stride or a negative
  // padding.
  CheckPositiveSizes(__func__, "kernel", kernel);
  CheckPositiveSizes(__func__, "stride", stride);
  CheckNonNegativeSizes(__func__, "padding", padding);
  // The shape and the element type are both worked out before the call itself, so a failure in
  // either leaves no output tensor.
  const TensorPtr out =
      GetOrCreateTensor(output, InferPoolingOutputShape(in->shape, w.kernel, w.stride, w.padding, ceil_mode),
                        ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::AvgPoolingLayer>(layer_name, {in}, out);
  layer->kernel = w.kernel;
  layer->stride = w.stride;
  layer->padding = w.padding;
  layer->result_right_shift = 9;
  RegisterLayerInContext(layer);
  return out->name;
}

// Follows the same steps as CreateAvgPoolingLayer, but the rescaling comes from the caller as an
// accumulator shift, an output scale and an output shift instead of one fixed shift. A change to
// the window handling belongs in both builders.
std::string CreateSAvgPoolingLayer(const std::string& input, const std::string& layer_name,
                                   const std::vector<std::int32_t>& kernel, const std::vector<std::int32_t>& stride,
                                   const std::vector<std::int32_t>& padding, bool ceil_mode, bool /*unused*/,
                                   const std::string& output_type, const std::string& output,
                                   const std::vector<std::int32_t>& accu_right_shift,
                                   const std::vector<std::int32_t>& output_scale,
                                   const std::vector<std::int32_t>& output_right_shift) {
  // Tested first, so outside the squanti scope the call ends before the input is looked up or an
  // output tensor is requested.
  if (!SQuantiScope()) qxdk::ReportErrorAndExit("Use squanti is false, but trying to create SAlphaAvgPooling layer.");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const Window w = PoolingWindow(kernel, stride, padding);
  CheckPositiveSizes(__func__, "kernel", kernel);
  CheckPositiveSizes(__func__, "stride", stride);
  CheckNonNegativeSizes(__func__, "padding", padding);
  const TensorPtr out =
      GetOrCreateTensor(output, InferPoolingOutputShape(in->shape, w.kernel, w.stride, w.padding, ceil_mode),
                        ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::SAvgPoolingLayer>(layer_name, {in}, out);
  layer->kernel = w.kernel;
  layer->stride = w.stride;
  layer->padding = w.padding;
  // The shifts are narrowed to 8 bits and the scales are stored as given; none of the three lists
  // has its length checked here.
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_scale = output_scale;
  layer->output_right_shift = NarrowShifts(output_right_shift);
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateGlobalMaxPoolingLayer(const std::string& input, const std::string& layer_name,
                                        const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // Dimensions 0 and 3 are read below, so the rank has to be settled first.
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape for GlobalMaxPoolingLayer!");
  // Height and width collapse to 1 while batch and channels stay: {1, 7, 7, 512} gives {1, 1, 1,
  // 512}.
  const TensorPtr out = GetOrCreateTensor(output, {in->shape[0], 1, 1, in->shape[3]},
                                          ElementTypeArgument(__func__, "output_type", output_type));
  RegisterLayerInContext(MakeLayer<qxir::GlobalMaxPoolingLayer>(layer_name, {in}, out));
  return out->name;
}

// The summed dimension is kept with size 1 instead of being removed, so the output has the rank of
// the input and the positions of the other dimensions do not move.
std::string CreateSSumLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                            const std::string& output, std::int32_t dim,
                            const std::vector<std::int32_t>& accu_right_shift,
                            const std::vector<std::int32_t>& output_scale,
                            const std::vector<std::int32_t>& output_right_shift) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const std::size_t rank = in->shape.size();
  // The sign is tested before the cast to an unsigned type. A tensor of rank 0 already fails here,
  // since no dim is below 0, so the next check in effect limits the rank to 10.
  QXPY_CHECK(dim >= 0 && static_cast<std::size_t>(dim) < rank, layer_name,
             ". Wrong dim given, the dim value should less than the size of the shape and at least 0");
  QXPY_CHECK(rank >= 1 && rank <= 10, layer_name, ". Input tensor dim size should be in range [1, 10], but got ", rank);
  Shape shape = in->shape;
  // Summing dim 1 of {2, 3, 4} gives {2, 1, 4}. The copy is changed, not the input tensor's own
  // shape.
  shape[static_cast<std::size_t>(dim)] = 1;
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::SSumLayer>(layer_name, {in}, out);
  layer->dim = dim;
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_scale = output_scale;
  layer->output_right_shift = NarrowShifts(output_right_shift);
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateChannelSumLayer(const std::string& input, const std::string& layer_name,
                                  const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  Shape shape = in->shape;
  // Must precede the write to index 3, which is in bounds for a rank of 4.
  QXPY_WRITTEN_CHECK(shape.size() == 4, "Only support 4-dimensional output for ChannelSumLayer!");
  shape[3] = 1;
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeArgument(__func__, "output_type", output_type));
  RegisterLayerInContext(MakeLayer<qxir::ChannelSumLayer>(layer_name, {in}, out));
  return out->name;
}

// Makes its own weight, bias and output under names derived from layer_name, so the caller
// supplies just the data input. For an input of {1, 16, 16, 8} and 4 output channels the weight is
// {4, 1, 1, 8}, the bias {4} and the output {1, 16, 16, 4}.
std::string CreateLinearPolynomialLayer(const std::string& input, const std::string& layer_name,
                                        std::uint32_t precision, int output_channels, bool per_channel_mode) {
  // Refused before the cast to unsigned below, where a negative count would become a huge one.
  CheckPositiveCount(__func__, "output_channels", output_channels);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(in->element_type == qxir::Tensor::INT8, "only int8 input is supported");
  // Dimension 3 is replaced in the output, also in per-channel mode.
  QXPY_CHECK(in->shape.size() >= 4, "Only support 4-dimensional input shape for LinearPolynomial!");
  const auto n = static_cast<std::uint32_t>(output_channels);
  // In per-channel mode the weight's last dimension is 1 rather than the input's channel count, so
  // the example above would have a weight of {4, 1, 1, 1}.
  const std::uint32_t c = per_channel_mode ? 1 : in->shape[3];
  // The bound is tested before the weight is made. With at least one input channel the weight
  // holds no fewer values than the bias, so this one test bounds both.
  CheckFilledTensorSize(__func__, "weight", {n, 1, 1, c});
  const TensorPtr weight = GetOrCreateLiteralTensor(
      layer_name + "_weight", {n, 1, 1, c}, precision == 8 ? qxir::Tensor::INT8 : qxir::Tensor::INT16, true, {});
  const TensorPtr bias = GetOrCreateLiteralTensor(layer_name + "_bias", {n}, qxir::Tensor::INT32, true, {});
  Shape shape = in->shape;
  shape[3] = n;
  const TensorPtr out = GetOrCreateTensor(layer_name + "_output", shape, qxir::Tensor::INT8);
  auto layer = MakeLayer<qxir::LinearPolynomial>(layer_name, {in, weight, bias}, out);
  layer->precision = precision;
  layer->per_channel_mode = per_channel_mode;
  RegisterLayerInContext(layer);
  return out->name;
}

// The output is declared with the input's full shape; no smaller size is worked out for the
// encoded data.
std::string CreateRleLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                           const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  RegisterLayerInContext(MakeLayer<qxir::RleLayer>(layer_name, {in}, out));
  return out->name;
}

}  // namespace qxir_helper
