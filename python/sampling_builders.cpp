// The spatial-sampling builders: RoI resize, optical pyramid, pad, warping, nearest upsample and
// dilate.
#include "python/sampling_builders.h"

#include <cmath>
#include <memory>
#include <set>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// H or W scaled by |factor| in single precision and truncated; a size beyond 32 bits (or not a
// number) raises instead of being converted.
std::uint32_t ScaledSize(std::uint32_t size, float factor) {
  // Only the magnitude of the factor sets the size: 224 by -0.5 gives 112. The sign is dropped
  // here and comes back in CreateRoiResizeLayer, which negates the step.
  const float scaled = static_cast<float>(size) * std::fabs(factor);
  // The test must come before the cast, because converting a float outside the target range is
  // undefined. It is written as "less than" so that a NaN, which compares false, also fails.
  QXPY_CHECK(scaled < 4294967296.0f, "math overflow detected");
  return static_cast<std::uint32_t>(scaled);
}

// The fixed-point step of `extent` input pixels over `size` output pixels with `precision`
// fractional bits, narrowed to 32 bits. The product is formed modulo 2^64.
std::int32_t FixedPointStep(std::int64_t extent, std::uint32_t precision, std::uint32_t size) {
  // Shifting a 64-bit value by 64 or more is undefined, so such a precision yields 0. The shift is
  // done unsigned because a negative extent (right edge left of the left edge) must not be shifted
  // as a signed number.
  const std::uint64_t shifted = precision < 64 ? static_cast<std::uint64_t>(extent) << precision : 0;
  // Going back to signed restores a negative extent, and the signed divisor keeps the division
  // signed. An extent of 224 with 8 bits over 112 pixels gives 57344 / 112 = 512, which is 2.0
  // with 8 fractional bits; -4 over 2 gives -1024 / 2 = -512. `size` must not be 0.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(shifted) / static_cast<std::int64_t>(size));
}

// The shape of pyramid level `level`: each level halves the one before, rounding up. After 32
// halvings every extent has reached 0 or 1 and stays there.
Shape LevelShape(const Shape& in, std::int64_t level) {
  // Only dimensions 1 and 2, height and width, shrink; batch and channels are carried over. At
  // level 2 a 225 x 300 input goes through 113 x 150 to 57 x 75.
  Shape shape = in;
  // Level 0 returns the input shape unchanged. The bound of 40 keeps a huge level from spinning
  // the loop once the extents have settled.
  for (std::int64_t j = 0; j < level && j < 40; ++j) {
    // The addition is done in 64 bits, since adding 1 to the largest 32-bit extent would wrap to
    // 0.
    shape[1] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(shape[1]) + 1) / 2);
    shape[2] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(shape[2]) + 1) / 2);
  }
  return shape;
}

// One row of a lookup table: the string a caller passes and the layer's enum value held as a plain
// integer, so that tables for different enums share one search.
struct NamedCode {
  const char* name;
  std::int32_t code;
};

// Matches the whole name, case included, over the half-open range [begin, end). The result points
// into the table and is null for an unknown name, so callers must test it before reading `code`.
const NamedCode* FindCode(const std::string& name, const NamedCode* begin, const NamedCode* end) {
  for (const NamedCode* row = begin; row != end; ++row) {
    if (name == row->name) return row;
  }
  return nullptr;
}

// The codes are cast back to the layer's InputMode when the layer is filled in, so each row here
// must name a value of that enum.
constexpr NamedCode kInputModes[] = {{"NATIVE", qxir::OpticalPyramidLayer::NATIVE},
                                     {"FOLD_W_TO_C_4", qxir::OpticalPyramidLayer::FOLD_W_TO_C_4}};
// Kept apart from the input modes because these codes are cast back to border_mode_t; a row of one
// table must not be looked up for the other.
constexpr NamedCode kBorderModes[] = {
    {"BORDER_REPLICATE", qxir::OpticalPyramidLayer::BORDER_REPLICATE},
    {"BORDER_REFLECT", qxir::OpticalPyramidLayer::BORDER_REFLECT},
    {"BORDER_REFLECT_101", qxir::OpticalPyramidLayer::BORDER_REFLECT_101},
    {"BORDER_WRAP", qxir::OpticalPyramidLayer::BORDER_WRAP},
    {"BORDER_CONSTANT", qxir::OpticalPyramidLayer::BORDER_CONSTANT},
};

}  // namespace

// The output size is settled first, because both the output tensor and the fixed-point steps
// depend on it. The layer is then filled in completely and registered as the last step.
std::string CreateRoiResizeLayer(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& roi, const std::vector<std::int32_t>& target_shape,
                                 const std::vector<float>& scale_factor, const std::vector<std::uint32_t>& precision,
                                 const std::string& interpolation_mode, const std::string& pad_mode,
                                 const std::string& align_mode, bool interpolate_twice, const std::string& output_type,
                                 const std::string& output) {
  QXPY_CHECK(roi.size() == 4, "invalid roi setting");
  // A scale list of any length other than 2 counts as not given, and the target shape is then
  // required. When both are given the scale wins and target_shape is not read.
  const bool scaled = scale_factor.size() == 2;
  QXPY_CHECK(target_shape.size() == 2 || scaled, "set target shape directly or use scale factor");
  QXPY_CHECK(precision.size() == 2, "must set two number for precision");
  QXPY_CHECK(pad_mode == "zero" || pad_mode == "boundary",
             "neither of \"zero\" nor \"bourndary\" matchs the specified pad mode ", pad_mode);
  QXPY_CHECK(align_mode == "origin" || align_mode == "center",
             "neither of \"origin\" nor \"center\" matchs the specified align mode ", align_mode);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(in->shape.size() == 4, "Only support 4-dimensional input shape RoiResizeLayer!");
  const std::uint32_t h = in->shape[1], w = in->shape[2];
  std::uint32_t out_h = 0, out_w = 0;
  if (scaled) {
    // The scale applies to the whole input, not to the region of interest: a 100 x 200 input with
    // factors 0.5 and 2 gives 50 x 400 whatever `roi` says.
    out_h = ScaledSize(h, scale_factor[0]);
    out_w = ScaledSize(w, scale_factor[1]);
  } else {
    // The signs are tested while the values are still signed; a negative size cast to unsigned
    // would become a huge one and pass the later test for 0.
    QXPY_CHECK(target_shape[0] > 0 && target_shape[1] > 0, "RoiResize output size should be positive");
    out_h = static_cast<std::uint32_t>(target_shape[0]);
    out_w = static_cast<std::uint32_t>(target_shape[1]);
  }
  // The steps divide by the output size.
  QXPY_CHECK(out_h > 0 && out_w > 0, "RoiResize output size should be positive");
  const TensorPtr out = GetOrCreateTensor(output, {in->shape[0], out_h, out_w, in->shape[3]},
                                          ElementTypeArgument(__func__, "output_type", output_type));

  auto layer =
      std::make_shared<qxir::RoiResizeLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  // `rect` refers to the layer's own field, so these writes fill the layer. Note the order: `roi`
  // is left, top, right, bottom, horizontal first, while target_shape, scale_factor and precision
  // put the vertical value first.
  qxir::RoiRect& rect = layer->roi_;
  rect.left = roi[0];
  rect.top = roi[1];
  // Only the right and bottom edges treat -1 specially; a left or top of -1 is stored as it is.
  rect.right = roi[2] == -1 ? static_cast<std::int32_t>(w) : roi[2];
  rect.bottom = roi[3] == -1 ? static_cast<std::int32_t>(h) : roi[3];
  layer->pad_mode_ = pad_mode == "zero" ? qxir::RoiResizeLayer::ZERO : qxir::RoiResizeLayer::BOUNDARY;
  layer->align_mode_ = align_mode == "origin" ? qxir::RoiResizeLayer::ORIGIN : qxir::RoiResizeLayer::CENTER;
  layer->precision_bit_num_ = {precision[0], precision[1]};
  layer->is_interpolate_twice = interpolate_twice;
  // Uses the edges after -1 has been replaced, so it must follow the rectangle's setup. The
  // subtraction is widened to 64 bits because two 32-bit edges can differ by more than 32 bits
  // hold. Rows pair with precision[0] and out_h, columns with precision[1] and out_w.
  std::int32_t step_v = FixedPointStep(static_cast<std::int64_t>(rect.bottom) - rect.top, precision[0], out_h);
  std::int32_t step_h = FixedPointStep(static_cast<std::int64_t>(rect.right) - rect.left, precision[1], out_w);
  // A negative factor makes the step run backwards: with factor -0.5, a step of 512 becomes -512.
  // Negating in 64 bits avoids the overflow that the smallest 32-bit value would cause.
  if (scaled && scale_factor[0] < 0) step_v = static_cast<std::int32_t>(-static_cast<std::int64_t>(step_v));
  if (scaled && scale_factor[1] < 0) step_h = static_cast<std::int32_t>(-static_cast<std::int64_t>(step_h));
  layer->step_ = {step_v, step_h};
  if (interpolation_mode == "bilinear") {
    layer->interpolation_mode_ = qxir::RoiResizeLayer::BILINEAR;
  } else if (interpolation_mode == "nearest") {
    layer->interpolation_mode_ = qxir::RoiResizeLayer::NEAREST;
  } else {
    qxdk::ReportErrorAndExit("invalid resize interp mode: ", interpolation_mode);
  }
  RegisterLayerInContext(layer);
  return out->name;
}

// All checks on modes and shapes come first, then the scalar outputs are made, then the gradients.
// The layer receives its outputs in that same order, which is also the order of the returned
// names.
std::vector<std::string> CreateOpticalPyramidLayer(const std::string& input, const std::string& layer_name,
                                                   int pyramid_level, const std::vector<std::int32_t>& scalar_outputs,
                                                   const std::vector<std::int32_t>& grad_outputs, int padding_pixel,
                                                   const std::string& border_mode, const std::string& scalar_type,
                                                   const std::string& gradient_type, const std::string& input_mode) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(in->element_type == qxir::Tensor::INT8, "only int8 input is supported");
  // Each level once, in increasing order.
  const std::set<std::int32_t> scalars(scalar_outputs.begin(), scalar_outputs.end());
  const std::set<std::int32_t> grads(grad_outputs.begin(), grad_outputs.end());
  QXPY_CHECK(scalars.count(0) == 0, layer_name,
             ": scalar 0 is the input tensor, there is no need to make it as output");
  const NamedCode* mode = FindCode(input_mode, std::begin(kInputModes), std::end(kInputModes));
  if (mode == nullptr) qxdk::ReportErrorAndExit(layer_name, ": invalid \"input_mode\"");
  QXPY_WRITTEN_CHECK(in->shape.size() == 4, "Only support 4-dimensional input for OpticalPyramidLayer!");
  // This relies on the rank check just above, since the channel count is read from shape[3].
  const bool folded = mode->code == qxir::OpticalPyramidLayer::FOLD_W_TO_C_4;
  QXPY_CHECK(!folded || in->shape[3] == 4, "The channel number should fold to 4");
  // Refused before any output is made, so that a failed call leaves nothing behind.
  const NamedCode* border = FindCode(border_mode, std::begin(kBorderModes), std::end(kBorderModes));
  if (border == nullptr) qxdk::ReportErrorAndExit(layer_name, ": invalid \"border_mode\"");

  std::vector<TensorPtr> outputs;
  std::vector<std::string> names;
  // Appends to both lists together, so names[k] is the name of outputs[k]. The name is read back
  // from the tensor rather than taken from the argument.
  auto add = [&](const std::string& name, const Shape& shape, std::int32_t code) {
    outputs.push_back(GetOrCreateTensor(name, shape, code));
    names.push_back(outputs.back()->name);
  };
  for (std::int32_t j : scalars) {
    // Levels outside 1 to pyramid_level are skipped without an error: with pyramid_level 2, a
    // request for 1 and 3 makes only the output for level 1.
    if (j < 1 || j > pyramid_level) continue;
    add(layer_name + "_scalar_" + std::to_string(j), LevelShape(in->shape, j), qxir::Tensor::INT8);
  }
  for (std::int32_t i : grads) {
    // Unlike the scalars, gradients may be asked for at level 0, where they have the resolution of
    // the input itself.
    if (i < 0 || i > pyramid_level) continue;
    const Shape level = LevelShape(in->shape, i);
    const std::uint32_t n = level[0], h = level[1], w = level[2], c = level[3];
    const std::string name = layer_name + "_grad_" + std::to_string(i);
    if (folded) {
      // Two gradient values per channel are rounded up to groups of 8, and each group takes 4
      // channels times the width. With the required 4 channels that is (8 + 7) / 8 = 1 group, so a
      // width of 80 becomes 320 with 4 channels. The arithmetic is 64-bit so that nothing wraps
      // before CheckedDimension sees it.
      const std::uint64_t groups = (2 * static_cast<std::uint64_t>(c) + 7) / 8;
      add(name, {n, h, CheckedDimension(groups * 4 * w), 4}, qxir::Tensor::INT8);
    } else if (gradient_type == "int8") {
      // Four INT8 channels per input channel here against two INT16 channels below, so both forms
      // take the same number of bytes: a 1-channel input gives 4 or 2 channels.
      add(name, {n, h, w, CheckedProduct(4, c)}, qxir::Tensor::INT8);
    } else if (gradient_type == "int16") {
      add(name, {n, h, w, CheckedProduct(2, c)}, qxir::Tensor::INT16);
    }
  }
  auto layer = std::make_shared<qxir::OpticalPyramidLayer>(layer_name, std::vector<TensorPtr>{in}, std::move(outputs));
  // The lists are stored as passed, while the outputs were made from the sorted sets. A request of
  // {2, 1, 2} keeps three entries here but yields two outputs, level 1 then level 2, so positions
  // in the two do not correspond.
  layer->scalar_outputs_ = scalar_outputs;
  layer->grad_outputs_ = grad_outputs;
  layer->pyramid_level_ = pyramid_level;
  layer->padding_pixel_ = padding_pixel;
  layer->border_mode_ = static_cast<qxir::OpticalPyramidLayer::border_mode_t>(border->code);
  layer->scalar_element_type_ = scalar_type;
  layer->gradient_element_type_ = gradient_type;
  layer->input_mode_ = static_cast<qxir::OpticalPyramidLayer::InputMode>(mode->code);
  RegisterLayerInContext(layer);
  return names;
}

// The padding lists are taken by value because they may be filled with defaults below and are
// finally moved into the layer.
std::string CreatePadLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                           int constant_value, std::vector<std::uint32_t> pad_before,
                           std::vector<std::uint32_t> pad_after, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const std::size_t rank = in->shape.size();
  if (pad_before.empty()) pad_before.assign(rank, 0);
  if (pad_after.empty()) pad_after.assign(rank, 0);
  QXPY_CHECK(pad_before.size() == rank, "Pad layer (", layer_name, ") pad_before dim not match to input shape dim (",
             rank, ")");
  QXPY_CHECK(pad_after.size() == rank, "Pad layer (", layer_name, ") pad_after dim not match to input shape dim (",
             rank, ")");
  Shape shape;
  for (std::size_t d = 0; d < rank; ++d) {
    // The first operand is widened, which makes the whole sum 64-bit, so it cannot wrap before the
    // check. A height of 30 with 1 before and 2 after gives 33.
    shape.push_back(CheckedDimension(static_cast<std::uint64_t>(in->shape[d]) + pad_before[d] + pad_after[d]));
  }
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  auto layer = std::make_shared<qxir::PadLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  if (mode == "constant") {
    layer->mode = qxir::PadLayer::CONSTANT;
    layer->constant_value = constant_value;
  } else if (mode == "edge") {
    layer->mode = qxir::PadLayer::EDGE;
    layer->constant_value = constant_value;
  } else if (mode == "zero") {
    // "zero" is constant padding with the value fixed at 0; the caller's constant_value is ignored
    // in this mode.
    layer->mode = qxir::PadLayer::CONSTANT;
    layer->constant_value = 0;
  } else {
    qxdk::ReportErrorAndExit("Pad layer (", layer_name, ") mode (", mode, ") is not allowed");
  }
  // The moves come after the shape loop has read both lists, which are empty or unspecified from
  // here on.
  layer->pad_before = std::move(pad_before);
  layer->pad_after = std::move(pad_after);
  RegisterLayerInContext(layer);
  return out->name;
}

// Told apart from the other overload by its argument count, eight against seven. It drops the
// seventh argument and moves the padding lists on, so they are not copied again.
std::string CreatePadLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                           int constant_value, std::vector<std::uint32_t> pad_before,
                           std::vector<std::uint32_t> pad_after, const std::string& /*unused*/,
                           const std::string& output) {
  return CreatePadLayer(input, layer_name, mode, constant_value, std::move(pad_before), std::move(pad_after), output);
}

// The mode string decides both the output shape and the layer's mode code; the padding and
// interpolation strings only set fields of the layer.
std::string CreateWarpingLayer(const std::vector<std::string>& inputs, const std::string& layer_name,
                               const std::vector<std::int32_t>& stride, const std::vector<std::int32_t>& mapping_offset,
                               const std::vector<std::int32_t>& kernel, const std::string& mode,
                               bool is_mapping_y_then_x, bool is_input_uint8, bool is_output_uint8,
                               std::int32_t padding_value, std::int32_t padding_value_uv, bool enable_rounding,
                               const std::string& interpolation_mode, const std::string& pad_mode,
                               const std::string& output) {
  QXPY_CHECK(inputs.size() >= 2, "invalid input tensor");
  QXPY_CHECK(stride.size() == 2, "invalid stride");
  QXPY_CHECK(kernel.size() == 2, "invalid kernel");
  QXPY_CHECK(mapping_offset.size() == 2, "invalid mapping offset");
  std::vector<TensorPtr> tensors;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // `tensors` keeps the order of `inputs`, so index 0 is the feature map and index 1 the
    // mapping.
    tensors.push_back(i < 2 ? LookupRequiredInput(inputs[i], layer_name, i) : LookupTensorByName(inputs[i]));
  }
  const Shape& fmap = tensors[0]->shape;
  const Shape& mapping = tensors[1]->shape;
  QXPY_WRITTEN_CHECK(fmap.size() == 4, "Only 4-dimensional input supported for WarpingLayer!");
  // The mapping's height, width and channels are read below.
  QXPY_WRITTEN_CHECK(mapping.size() >= 4, "Only 4-dimensional mapping supported for WarpingLayer!");
  // Height and width come from the mapping, batch and channels from the feature map: a 1x64x64x32
  // map with a 1x128x96x2 mapping gives 1x128x96x32. The modes below adjust this shape.
  Shape shape{fmap[0], mapping[1], mapping[2], fmap[3]};
  qxir::WarpingLayer::warping_mode_t code = qxir::WarpingLayer::NORMAL;
  if (mode == "fmap") {
    // The two channels hold one coordinate pair per output pixel. The mode code stays NORMAL.
    QXPY_CHECK(mapping[3] == 2, "warp feature map, the channel of mapper should be 2");
  } else if (mode == "uv") {
    // The output has half the mapping's size, rounded up, so a mapping height of 5 gives 3. Only a
    // mapping extent of 0 can lead to 0, which the check below refuses.
    shape[1] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(mapping[1]) + 1) / 2);
    shape[2] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(mapping[2]) + 1) / 2);
    QXPY_CHECK(shape[1] != 0 && shape[2] != 0, "");
    code = qxir::WarpingLayer::UV;
  } else if (mode == "dconv") {
    // Each pair of mapping channels yields one full set of feature channels: 18 mapping channels
    // over a 32-channel map give 9 * 32 = 288.
    shape[3] = CheckedProduct(mapping[3] / 2, fmap[3]);
    code = qxir::WarpingLayer::DFCONV;
  } else {
    QXPY_NOT_IMPLEMENTED("warping mode");
  }
  const TensorPtr out = GetOrCreateTensor(output, shape, qxir::Tensor::INT8);
  auto layer = std::make_shared<qxir::WarpingLayer>(layer_name, std::move(tensors), std::vector<TensorPtr>{out});
  RegisterLayerInContext(layer);
  // The layer is already registered at this point; the fields below are written through the same
  // shared pointer and so reach the registered object.
  layer->stride = ToShape2D(stride);
  layer->mapping_offset = ToShape2D(mapping_offset);
  layer->kernel_shape = ToShape2D(kernel);
  layer->is_mapping_y_then_x = is_mapping_y_then_x;
  layer->is_input_uint8 = is_input_uint8;
  layer->is_output_uint8 = is_output_uint8;
  layer->is_uint8_mode = is_input_uint8 && is_output_uint8;
  layer->enable_rounding = enable_rounding;
  layer->mode = code;
  if (pad_mode == "constant") {
    // The two padding values are stored for constant padding only; boundary padding leaves these
    // fields as the constructor set them.
    layer->pad_mode = qxir::WarpingLayer::CONSTANT;
    layer->padding_value = padding_value;
    layer->padding_value_uv = padding_value_uv;
  } else if (pad_mode == "boundary") {
    layer->pad_mode = qxir::WarpingLayer::BOUNDARY;
  } else {
    QXPY_NOT_IMPLEMENTED("pad mode");
  }
  if (interpolation_mode == "bilinear") {
    layer->interpolation_mode = qxir::WarpingLayer::BILINEAR;
  } else if (interpolation_mode == "nearest") {
    layer->interpolation_mode = qxir::WarpingLayer::NEAREST;
  } else {
    QXPY_NOT_IMPLEMENTED("interpolation mode");
  }
  return out->name;
}

std::string CreateNearestUpsampleLayer(const std::string& input, const std::string& layer_name,
                                       const std::vector<std::uint32_t>& factor, const std::string& output_type,
                                       const std::string& output) {
  // Must come first, as the next line reads both entries.
  QXPY_WRITTEN_CHECK(factor.size() == 2, "Factor should be 2 dimensions for NearestUpsampleLayer!");
  const std::uint32_t fh = factor[0], fw = factor[1];
  // A factor of 0 would leave an output without rows or columns.
  CheckPositiveSizes(__func__, "factor", factor);
  // One axis may keep a factor of 1: {1, 2} is accepted, {1, 1} is refused because it would change
  // nothing.
  QXPY_CHECK(fh > 1 || fw > 1, "NearestUpSample Layer: factor less than 2 is not allowed");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_WRITTEN_CHECK(in->shape.size() == 4, "Only support 4-dimensional input for NearestUpsampleLayer");
  // Height and width are multiplied, batch and channels kept: 1x16x20x8 with {2, 3} gives
  // 1x32x60x8.
  const Shape shape{in->shape[0], CheckedProduct(in->shape[1], fh), CheckedProduct(in->shape[2], fw), in->shape[3]};
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer =
      std::make_shared<qxir::NearestUpsample>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->factor = {fh, fw};
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateDilateLayer(const std::string& input, const std::string& layer_name,
                              const std::vector<std::int32_t>& kernel, const std::string& element_type,
                              const std::string& output_type, const std::string& output) {
  // The kernel and the output type are dealt with before any tensor is looked up or made.
  const Shape2D window = ToShape2D(kernel);
  CheckPositiveSizes(__func__, "kernel", kernel);
  const std::int32_t code = ElementTypeArgument(__func__, "output_type", output_type);
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  QXPY_CHECK(in->element_type == qxir::Tensor::INT8, "only int8 input is supported");
  // `output_type` alone decides the element type of the output; `element_type` has no effect on
  // it.
  const TensorPtr out = GetOrCreateTensor(output, in->shape, code);
  auto layer = std::make_shared<qxir::DilateLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->kernel = window;
  layer->element_type_ = element_type;
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
