// The restore script: the header, the model inputs, the table variables, one line per layer from
// the table of layer kinds, the return line and the main block.
#include "python/restore_script.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/all_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using LayerPtr = std::shared_ptr<qxir::Layer>;
using Kind = qxir::Layer::layer_type_t;

// ---- Values as Python source -------------------------------------------------------------

std::string Bool(bool value) { return value ? "True" : "False"; }

// The value is narrowed to 32 bits before printing, so a 32-bit pattern held in an unsigned or
// wider type comes out with its sign: 4294967295 is written as -1.
std::string Signed(std::int64_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

// The counterpart of Signed: the low 32 bits are read as unsigned, so a stored -1 is written as
// 4294967295. Choosing between the two decides how a field with its top bit set appears in the
// script.
std::string Unsigned(std::uint64_t value) { return std::to_string(static_cast<std::uint32_t>(value)); }

// The stream's default notation; the values Python has no literal for are written as calls.
std::string Float(float value) {
  // Streamed directly, these values would come out as the bare words nan or inf, which Python
  // would read as undefined names. NaN is tested first, because the comparison with 0 that picks
  // the sign of an infinity means nothing for it.
  if (std::isnan(value)) return "float('nan')";
  if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
  std::ostringstream text;
  text << value;
  return text.str();
}

// A text as a Python string literal: backslash and quote escaped, and every control or
// non-ASCII byte as \xNN, so that no stored text can end the literal.
std::string Text(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // Plain char may be signed. Without this cast a byte such as 0xc3 would be widened to a
    // negative int, and the %02x below would print ffffffc3 instead of c3.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating zero, so a tab becomes
      // \x09. The unsigned byte never needs more than two digits.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The joiner behind the list and tuple writers. `format` is called once per element from first to
// last, which matters when it has side effects, as in VarList, where it may hand out variable
// numbers. An empty vector gives just the opening and closing text.
template <class T, class Format>
std::string Sequence(const std::vector<T>& values, Format format, const char* open, const char* close) {
  std::string out = open;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += format(values[i]);
  }
  return out + close;
}

template <class T>
std::string SignedList(const std::vector<T>& values) {
  return Sequence(
      values, [](T v) { return Signed(v); }, "[", "]");
}

template <class T>
std::string UnsignedTuple(const std::vector<T>& values) {
  return Sequence(
      values, [](T v) { return Unsigned(v); }, "(", ")");
}

std::string SignedPair(const qxir::SpatialPair& pair) {
  return "(" + Signed(pair.first) + ", " + Signed(pair.second) + ")";
}

// Treats an absent tensor as one of rank 0, so callers can test size() without a null check first.
// The empty vector is static because the result is a reference and must outlive the call. For a
// present tensor the reference points into the tensor itself.
const std::vector<std::uint32_t>& ShapeOf(const TensorPtr& tensor) {
  static const std::vector<std::uint32_t> kNone;
  return tensor ? tensor->shape : kNone;
}

// ---- The table of layer kinds --------------------------------------------------------------

class LineWriter;
using ArgumentWriter = std::string (*)(LineWriter&, const qxir::Layer&);

// How many tensors a kind accepts. `n` counts only in the first two modes; CheckCount lets
// kUnchecked pass whatever the size, so a row that uses it for its inputs must have a writer that
// copes with an empty list.
struct Count {
  enum Mode { kExactly, kAtLeast, kUnchecked } mode;
  std::size_t n;
};
constexpr Count Exactly(std::size_t n) { return {Count::kExactly, n}; }
constexpr Count AtLeast(std::size_t n) { return {Count::kAtLeast, n}; }
constexpr Count kUnchecked{Count::kUnchecked, 0};

// Which tensors take their numbers first: the inputs the line names (`named_inputs` leading
// ones, or all), then the outputs; the outputs, then all inputs; or a convolution's input 0,
// output and sum-in.
enum class Order { kInOut, kOutIn, kConvolution };
// The largest size_t, so a loop bounded by both the input count and this value stops at the input
// count. NumberTensors reads `named_inputs` only for kInOut; the rows that carry this value use
// kOutIn, which takes all inputs anyway.
constexpr std::size_t kAllInputs = static_cast<std::size_t>(-1);

// Everything the writer knows about one kind of layer. CheckLayer enforces the counts and the
// ranks before `arguments` runs, and the argument writers index tensors and shapes relying on
// that, so loosening a count or the rank flag here means checking the writer too. Several kinds
// may share one `call`: Convolution and SConvolution both write qxir.Convolution.
struct KindRow {
  Kind kind;
  const char* call;  // nullptr: the kind writes no line
  const char* name;  // the kind's name in the messages
  Count inputs;
  Count outputs;
  bool four_dimensional;  // input 0 and output 0
  Order order;
  std::size_t named_inputs;
  ArgumentWriter arguments;
};

// The state that lasts for one whole script: the output text and the map from tensor name to
// variable number. Because the key is the name, two tensor objects with the same name share a
// variable, and each layer line depends on the numbers given out by the lines before it.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}

  std::ostream& out() { return out_; }

  // The variable of a tensor, numbered at its first mention; 'null' for an absent entry.
  std::string Var(const TensorPtr& tensor) {
    if (!tensor) return "'null'";
    auto found = numbers_.find(tensor->name);
    // The counter moves only when the name is new, so numbers run on from 1 without gaps: the
    // first tensor mentioned is f1, and it stays f1 in later lines. An absent tensor returns
    // earlier and uses up no number.
    if (found == numbers_.end()) found = numbers_.emplace(tensor->name, ++counter_).first;
    return "f" + std::to_string(found->second);
  }
  // The output of a quantised input stands for its input: it takes the input's number, 0 when
  // the input has none yet.
  void Alias(const TensorPtr& output, const TensorPtr& input) {
    if (!output) return;
    std::uint32_t number = 0;
    if (input) {
      auto found = numbers_.find(input->name);
      if (found != numbers_.end()) number = found->second;
    }
    // Assignment, not emplace, so a number the output already had is replaced. The counter is left
    // alone: if the input is f1, the output also prints as f1 and the next new tensor still gets
    // f2.
    numbers_[output->name] = number;
  }
  std::string VarList(const std::vector<TensorPtr>& tensors) {
    return Sequence(
        tensors, [this](const TensorPtr& t) { return Var(t); }, "[", "]");
  }

  // Set by WriteRestoreScript before each layer: the layer's position in the model, from 1. It
  // forms the suffix of the layer's table variables.
  std::size_t ordinal = 0;
  // The row of the layer being written. WriteLayerLine sets it before calling the argument writer,
  // since Convolution, Deconvolution and Pooling dereference it to put the kind's name in their
  // messages.
  const KindRow* row = nullptr;

 private:
  std::ostream& out_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::uint32_t counter_ = 0;
};

// An unchecked downcast. It holds only because the layer was picked by its GetLayerType() and the
// table pairs that kind with a writer for the matching class; a row with the wrong template
// argument would read another class's fields without any error.
template <class T>
const T& As(const qxir::Layer& layer) {
  return static_cast<const T&>(layer);
}

std::string In(LineWriter& w, const qxir::Layer& layer) { return w.Var(layer.input_tensors[0]); }

std::string InOnly(LineWriter& w, const qxir::Layer& layer) { return In(w, layer); }

template <class T>
std::string Elementwise(LineWriter& w, const qxir::Layer& layer) {
  const TensorPtr& out = layer.output_tensors[0];
  // Not a stored attribute: it is inferred from the output, so True is written exactly when the
  // output tensor is INT32.
  const bool high_precision = out && out->element_type == qxir::Tensor::INT32;
  return "input_tensor1=" + w.Var(layer.input_tensors[0]) + ", input_tensor2=" + w.Var(layer.input_tensors[1]) +
         ", output_tensor=" + w.Var(out) + ", enable_rounding=" + Bool(As<T>(layer).enable_rounding) +
         ", high_precision_output=" + Bool(high_precision);
}

// The weight of a convolution or deconvolution: four dimensions, the last one not 0 (it divides).
const qxir::Tensor& WeightOf(const qxir::Layer& layer, const char* name) {
  // Input 1 is never named in the script; only its shape is used. The null test has to come first,
  // and the rank test must precede the look at shape[3].
  const TensorPtr& weight = layer.input_tensors[1];
  QXPY_CHECK(weight && weight->shape.size() == 4 && weight->shape[3] != 0, "Only support 4-dimensional weight for ",
             name, "!");
  return *weight;
}

std::string OutputTypeArgument(const qxir::Tensor& out, const char* name) {
  switch (out.element_type) {
    case qxir::Tensor::INT8:
      // An INT8 output adds no argument and leaves the call to its own default. The other types
      // are spelled out.
      return "";
    case qxir::Tensor::INT16:
      return ", output_type=qxir.int16";
    case qxir::Tensor::INT32:
      return ", output_type=qxir.int32";
    default:
      break;
  }
  // Types beyond the three above go through ElementTypeName. Both UNKNOWN and a type with an empty
  // name are refused, as the script would otherwise contain "qxir." with nothing valid after it.
  const std::string type = qxir_helper::ElementTypeName(out.element_type);
  QXPY_CHECK(out.element_type != qxir::Tensor::UNKNOWN && !type.empty(), "unknown output element type ",
             static_cast<std::int32_t>(out.element_type), " for ", name, "!");
  return ", output_type=qxir." + type;
}

template <class T>
std::string Convolution(LineWriter& w, const qxir::Layer& layer) {
  const auto& conv = As<T>(layer);
  const qxir::Tensor& weight = WeightOf(layer, w.row->name);
  const qxir::Tensor& out = *layer.output_tensors[0];
  // The group count is not read from the layer but worked out from the shapes: input channels
  // divided by the channels each filter sees. With 32 input channels, a weight of shape {32, 3, 3,
  // 1} gives 32 groups, and one of {64, 3, 3, 32} gives 1, for which num_group is left out.
  const std::uint32_t groups = layer.input_tensors[0]->shape[3] / weight.shape[3];
  std::string text = w.Var(layer.input_tensors[0]) + ", sumin=" + w.Var(layer.input_tensors[3]) +
                     ", num_filter=" + Unsigned(weight.shape[0]) + ", kernel=(" + Unsigned(weight.shape[1]) + ", " +
                     Unsigned(weight.shape[2]) + "), stride=" + SignedPair(conv.stride) +
                     ", pad=" + SignedPair(conv.padding) + ", dilation=" + SignedPair(conv.dilation);
  if (groups > 1) text += ", num_group=" + Unsigned(groups);
  // The bias is input 2, and a null entry there means none. Only its presence reaches the script,
  // so it takes no variable number; the sum-in, input 3, is named and prints as 'null' when
  // absent.
  text += ", use_bias=" + Bool(layer.input_tensors[2] != nullptr);
  text += OutputTypeArgument(out, w.row->name);
  if (conv.enable_rounding) text += ", enable_rounding=True";
  return text;
}

template <class T>
std::string Deconvolution(LineWriter& w, const qxir::Layer& layer) {
  const auto& deconv = As<T>(layer);
  const qxir::Tensor& weight = WeightOf(layer, w.row->name);
  // Unlike in Convolution, the filter count and the groups come from the output's channels, not
  // from weight.shape[0]. An output of 64 channels with weight.shape[3] of 1 gives num_filter=64
  // and num_group=64; with weight.shape[3] of 64 there is one group.
  const std::uint32_t filters = layer.output_tensors[0]->shape[3];
  const std::uint32_t groups = filters / weight.shape[3];
  std::string text = w.Var(layer.input_tensors[0]) + ", sumin=" + w.Var(layer.input_tensors[3]) +
                     ", num_filter=" + Unsigned(filters) + ", kernel=(" + Unsigned(weight.shape[1]) + ", " +
                     Unsigned(weight.shape[2]) + "), stride=" + SignedPair(deconv.stride) +
                     ", pad=" + SignedPair(deconv.padding) + ", output_pad=" + SignedPair(deconv.output_padding);
  if (groups > 1) text += ", num_group=" + Unsigned(groups);
  return text + ", use_bias=" + Bool(layer.input_tensors[2] != nullptr);
}

// Whether a pooling's output is larger than floor-mode pooling makes it, decided on the first
// axis whose span is not a multiple of the stride.
bool CeilMode(const std::vector<std::uint32_t>& in, const std::vector<std::uint32_t>& out,
              const qxir::SpatialPair& kernel, const qxir::SpatialPair& stride, const qxir::SpatialPair& pad) {
  // The distance the kernel can travel along dimension 1. The sum is taken in 64-bit signed
  // arithmetic, so a kernel larger than the padded input gives a negative number here and not a
  // huge unsigned one.
  const std::int64_t t = static_cast<std::int32_t>(in[1]) + 2 * static_cast<std::int64_t>(pad.first) - kernel.first;
  // Floor mode yields t / stride + 1 positions. With input 224, pad 1, kernel 3 and stride 2, t is
  // 223 and floor mode gives 112: a stored output of 112 means False, and 113 means True. When the
  // division is exact both modes agree, so this axis says nothing and the next one is tried.
  if (t % stride.first != 0) return t / stride.first + 1 != static_cast<std::int32_t>(out[1]);
  const std::int64_t u = static_cast<std::int32_t>(in[2]) + 2 * static_cast<std::int64_t>(pad.second) - kernel.second;
  // Reached only when the first axis was exact. If this one is exact too, the two modes give the
  // same output and False is written.
  return u % stride.second != 0 && u / stride.second + 1 != static_cast<std::int32_t>(out[2]);
}

template <class T>
std::string Pooling(LineWriter& w, const qxir::Layer& layer) {
  const auto& pool = As<T>(layer);
  // Must come before CeilMode, which takes a remainder and a quotient by both strides.
  QXPY_CHECK(pool.stride.first >= 1 && pool.stride.second >= 1, "Invalid stride for ", w.row->name, "!");
  const char* mode = std::is_same_v<T, qxir::AvgPoolingLayer> ? "average" : "max";
  // The script has to state a rounding mode, and it is recovered from the input and output shapes.
  // Both are known to have four dimensions, because the pooling rows ask CheckLayer for that.
  const bool ceil =
      CeilMode(layer.input_tensors[0]->shape, layer.output_tensors[0]->shape, pool.kernel, pool.stride, pool.padding);
  return In(w, layer) + ", kernel=" + SignedPair(pool.kernel) + ", stride=" + SignedPair(pool.stride) +
         ", pad=" + SignedPair(pool.padding) + ", mode=" + Text(mode) + ", ceil_mode=" + Bool(ceil);
}

std::string GlobalAverage(LineWriter& w, const qxir::Layer& layer) {
  return In(w, layer) + ", mode=" + Text("average");
}

std::string GlobalMax(LineWriter& w, const qxir::Layer& layer) { return In(w, layer) + ", mode=" + Text("max"); }

// The first dimension at which input 0 and output 0 differ; 0 when none does within the
// input's rank.
std::size_t ChangedDimension(const qxir::Layer& layer) {
  // How Split and Concat recover their axis. Joining two {1, 8, 8, 16} tensors into {1, 8, 8, 32}
  // gives 3. Only input 0 and output 0 are compared, and if the output has fewer dimensions, the
  // first missing one counts as changed.
  const auto& in = ShapeOf(layer.input_tensors[0]);
  const auto& out = ShapeOf(layer.output_tensors[0]);
  for (std::size_t d = 0; d < in.size(); ++d) {
    if (d >= out.size() || in[d] != out[d]) return d;
  }
  return 0;
}

std::string Split(LineWriter& w, const qxir::Layer& layer) {
  const std::size_t dim = ChangedDimension(layer);
  std::vector<std::uint32_t> extents;
  for (std::size_t k = 0; k < layer.output_tensors.size(); ++k) {
    const auto& shape = ShapeOf(layer.output_tensors[k]);
    // The axis was found from output 0 alone, so each output must be shown to have it before its
    // extent is read. Cutting {1, 8, 8, 48} into 16 and 32 channels gives dim=3, split_num=2,
    // splits=(16, 32).
    QXPY_CHECK(dim < shape.size(), "output ", k, " has no dimension ", dim, " for Split!");
    extents.push_back(shape[dim]);
  }
  return In(w, layer) + ", dim=" + Unsigned(dim) + ", split_num=" + Unsigned(layer.output_tensors.size()) +
         ", splits=" + UnsignedTuple(extents);
}

std::string Concat(LineWriter& w, const qxir::Layer& layer) {
  return w.VarList(layer.input_tensors) + ", dim=" + Unsigned(ChangedDimension(layer));
}

std::string ChannelMax(LineWriter& w, const qxir::Layer& layer) {
  const auto& cm = As<qxir::ChannelMaxLayer>(layer);
  // These two flags are written as 1 or 0, not as True or False like the flags of the other
  // layers.
  return In(w, layer) + ", keep_score=" + (cm.keep_score ? "1" : "0") +
         ", run_length_encoding=" + (cm.run_length_encoding ? "1" : "0") + ", class_offset=" + Signed(cm.class_offset) +
         ", group_number=" + Signed(cm.group_number);
}

std::string Warping(LineWriter& w, const qxir::Layer& layer) {
  const auto& warp = As<qxir::WarpingLayer>(layer);
  const char* mode = nullptr;
  switch (warp.mode) {
    case qxir::WarpingLayer::NORMAL:
      mode = "normal";
      break;
    case qxir::WarpingLayer::DFCONV:
      mode = "dfconv";
      break;
    case qxir::WarpingLayer::UV:
      mode = "uv";
      break;
    default:
      // A mode outside the three cases leaves `mode` null, and Text could not build a string from
      // that, so it is reported by number.
      QXPY_ERROR("unknown warping mode ", static_cast<std::int32_t>(warp.mode));
  }
  return w.Var(layer.input_tensors[0]) + ", " + w.Var(layer.input_tensors[1]) +
         ", kernel=" + SignedPair(warp.kernel_shape) + ", stride=" + SignedPair(warp.stride) +
         ", mapping_offset=" + SignedPair(warp.mapping_offset) + ", mode=" + Text(mode) +
         ", padding_value=" + Signed(warp.padding_value) + ", is_mapping_y_then_x=" + Bool(warp.is_mapping_y_then_x) +
         ", is_uint8_mode=" + Bool(warp.is_uint8_mode);
}

std::string RoiAlign(LineWriter& w, const qxir::Layer& layer) {
  const auto& attr = As<qxir::ROIAlignLayer>(layer).attr;
  // Indexed by the numeric value of the padding mode, so the order of these names must follow the
  // enum. The range check below guards the lookup.
  static const char* const kPadding[] = {"shrink", "zero", "nearest", "border"};
  const auto padding = static_cast<std::int32_t>(attr.padding_mode);
  QXPY_CHECK(padding >= 0 && padding <= 3, "unknown padding mode ", padding);
  // The last input holds the boxes and the ones before it are the feature maps: five inputs give a
  // list of four and one bbox_tensor. The table asks for at least two inputs, so the list has at
  // least one entry and back() is valid.
  const std::vector<TensorPtr> features(layer.input_tensors.begin(), layer.input_tensors.end() - 1);
  return w.VarList(features) + ", bbox_tensor=" + w.Var(layer.input_tensors.back()) +
         ", roi_output_shape=" + SignedPair(attr.output_shape) + ", feature_stride_h=" +
         Sequence(
             attr.feature_stride_h, [](std::uint16_t v) { return Unsigned(v); }, "[", "]") +
         ", feature_stride_w=" +
         Sequence(
             attr.feature_stride_w, [](std::uint16_t v) { return Unsigned(v); }, "[", "]") +
         ", base_image_scale=" + Signed(attr.base_image_scale) + ", middle_layer_id=" + Signed(attr.middle_layer_id) +
         ", ignore_score_value=" + Float(attr.ignore_score_value) + ", num_pooling=" + Signed(attr.num_pooling) +
         ", max_num_pooling=" + Signed(attr.max_num_pooling) +
         ", pool_method=" + Text(attr.pool_method == qxir::RoiAlignAttr::AVG ? "avg" : "max") +
         ", padding_mode=" + Text(kPadding[padding]) + ", area_index=" + Signed(attr.area_index) +
         ", clip_box=" + Bool(attr.clip_box) + ", box_augmentation=" + Bool(attr.box_augmentation) +
         ", box_augmentation_params=" + Sequence(attr.box_augmentation_params, Float, "[", "]");
}

std::string RoiResize(LineWriter& w, const qxir::Layer& layer) {
  const auto& resize = As<qxir::RoiResizeLayer>(layer);
  // The target size is taken from dimensions 1 and 2 of the output, with scale_factor fixed at
  // 1.0. The row's rank flag guarantees those dimensions exist.
  const auto& out = layer.output_tensors[0]->shape;
  return In(w, layer) + ", roi=(" + Signed(resize.roi_.left) + ", " + Signed(resize.roi_.top) + ", " +
         Signed(resize.roi_.right) + ", " + Signed(resize.roi_.bottom) +
         "), pad_mode=" + Text(resize.pad_mode_ == qxir::RoiResizeLayer::ZERO ? "zero" : "boundary") +
         ", align_mode=" + Text(resize.align_mode_ == qxir::RoiResizeLayer::ORIGIN ? "origin" : "center") +
         ", scale_factor=1.0, target_shape=(" + Unsigned(out[1]) + ", " + Unsigned(out[2]) + ")";
}

std::string Filter(LineWriter& w, const qxir::Layer& layer) {
  const auto& filter = As<qxir::FilterLayer>(layer);
  return In(w, layer) + ", anchor_num=" + Signed(filter.anchor_dim) + ", threshold=" + Signed(filter.threshold) +
         ", max_box_num=" + Unsigned(filter.max_box_num) + ", start_channel=" + Unsigned(filter.start_channel) +
         ", end_channel=" + Unsigned(filter.end_channel);
}

std::string Slice(LineWriter& w, const qxir::Layer& layer) {
  const auto& slice = As<qxir::SliceLayer>(layer);
  // The three lists are first matched against the input's rank, then the rank itself must be 4. An
  // absent input counts as rank 0 and so cannot get past the second check.
  const std::size_t rank = ShapeOf(layer.input_tensors[0]).size();
  QXPY_CHECK(slice.begin.size() == rank && slice.end.size() == rank && slice.step.size() == rank,
             "begin, end, step's size should equal to the shape of input for Slice");
  QXPY_CHECK(rank == 4, "For RestoreGraphToPython, slice only support 4-dimensional input tensor!");
  return In(w, layer) + ", begin=" + UnsignedTuple(slice.begin) + ", end=" + UnsignedTuple(slice.end) +
         ", step=" + UnsignedTuple(slice.step);
}

// The one place that builds a table variable's name. The definition written by WriteTableVariables
// and the use in the layer's line both go through it with the same ordinal, so the third layer's
// scales are scales3 in both.
std::string TableVariable(const char* base, std::size_t ordinal) { return base + std::to_string(ordinal); }

std::string ScaleRelu(LineWriter& w, const qxir::Layer& layer) {
  return In(w, layer) + ", scales=" + TableVariable("scales", w.ordinal) +
         ", shifts=" + TableVariable("shifts", w.ordinal);
}

std::string LinearPolynomial(LineWriter& w, const qxir::Layer& layer) {
  const auto& poly = As<qxir::LinearPolynomial>(layer);
  // The coefficients give only their first dimension, as output_channel_num, and are not named in
  // the line. That is why the table row demands two inputs but numbers just one.
  const auto& coefficients = ShapeOf(layer.input_tensors[1]);
  QXPY_CHECK(!coefficients.empty(), "input 1 has no dimensions for LinearPolynomial!");
  return In(w, layer) + ", percision=" + Unsigned(poly.precision) +
         ", output_channel_num=" + Unsigned(coefficients[0]) + ", per_channel_mode=" + Bool(poly.per_channel_mode);
}

std::string NearestUpsample(LineWriter& w, const qxir::Layer& layer) {
  const auto& up = As<qxir::NearestUpsample>(layer);
  std::int64_t fh = static_cast<std::int32_t>(up.factor.first), fw = static_cast<std::int32_t>(up.factor.second);
  // The single factor is used for both directions only when the pair is entirely zero: (0, 0) with
  // a deprecated_factor of 2 becomes (2,2). A pair with one zero is written as it stands.
  if (fh == 0 && fw == 0) fh = fw = up.deprecated_factor;
  return In(w, layer) + ", factor=(" + Signed(fh) + "," + Signed(fw) + ")";
}

std::string Shuffle(LineWriter& w, const qxir::Layer& layer) {
  return In(w, layer) + ", shuffle_index=" + TableVariable("shuffle_index", w.ordinal);
}

std::string OpticalPyramid(LineWriter& w, const qxir::Layer& layer) {
  const auto& pyramid = As<qxir::OpticalPyramidLayer>(layer);
  static const char* const kBorder[] = {"BORDER_REPLICATE", "BORDER_REFLECT", "BORDER_REFLECT_101", "BORDER_WRAP",
                                        "BORDER_CONSTANT"};
  const auto border = static_cast<std::int32_t>(pyramid.border_mode_);
  // The border mode indexes the name table above, whose order must match the enum's values, so
  // anything outside 0 to 4 is refused before the lookup.
  QXPY_CHECK(border >= 0 && border <= 4, "unknown border mode ", border);
  return In(w, layer) + ", pyramid_level=" + Signed(pyramid.pyramid_level_) +
         ", scalar_outputs=" + SignedList(pyramid.scalar_outputs_) +
         ", grad_outputs=" + SignedList(pyramid.grad_outputs_) + ", padding_pixel=" + Signed(pyramid.padding_pixel_) +
         ", border_mode=" + Text(kBorder[border]) + ", scalar_element_type=" + Text(pyramid.scalar_element_type_);
}

std::string Pad(LineWriter& w, const qxir::Layer& layer) {
  const auto& pad = As<qxir::PadLayer>(layer);
  // Every mode other than CONSTANT is written as edge, so a new mode in the enum would need a case
  // here. The constant value is written in either mode.
  return In(w, layer) + ", mode=" + Text(pad.mode == qxir::PadLayer::CONSTANT ? "constant" : "edge") +
         ", pad_before=" + UnsignedTuple(pad.pad_before) + ", pad_after=" + UnsignedTuple(pad.pad_after) +
         ", constant_value=" + Signed(pad.constant_value);
}

std::string Correlation(LineWriter& w, const qxir::Layer& layer) {
  const auto& corr = As<qxir::Correlation>(layer);
  return "input_tensor1=" + w.Var(layer.input_tensors[0]) + ", input_tensor2=" + w.Var(layer.input_tensors[1]) +
         ", kernel_size=" + Unsigned(corr.kernel_size) + ", max_displacement=" + Unsigned(corr.max_displacement) +
         ", stride1=" + Unsigned(corr.stride1) + ", stride2=" + Unsigned(corr.stride2) +
         ", pad_size=" + Unsigned(corr.pad_size) + ", is_multiply=" + Bool(corr.is_multiply);
}

std::string StepwiseFit(LineWriter& w, const qxir::Layer& layer) {
  return In(w, layer) + ", boundary_table=" + TableVariable("boundary_table", w.ordinal) +
         ", output_table=" + TableVariable("output_table", w.ordinal);
}

std::string Dilate(LineWriter& w, const qxir::Layer& layer) {
  const auto& dilate = As<qxir::DilateLayer>(layer);
  return In(w, layer) + ", kernel=" + SignedPair(dilate.kernel) + ", element_type=" + Text(dilate.element_type_);
}

std::string AllInputs(LineWriter& w, const qxir::Layer& layer) { return w.VarList(layer.input_tensors); }

std::string ReduceMax(LineWriter& w, const qxir::Layer& layer) {
  // The axis is passed by position, without a keyword, so it has to stay the second argument.
  return In(w, layer) + ", " + Unsigned(As<qxir::ReduceMaxLayer>(layer).reduce_axis);
}

constexpr Count kOne = Exactly(1);
constexpr Count kTwo = Exactly(2);

// clang-format off
const KindRow kKinds[] = {
  {Kind::QuantiInput, nullptr, "QuantiInput", kOne, kOne, false, Order::kInOut, 1, nullptr},
  {Kind::Convolution, "Convolution", "Convolution", Exactly(4), kOne, true, Order::kConvolution, 0, &Convolution<qxir::ConvolutionLayer>},
  {Kind::AveragePooling, "Pooling", "PoolingAVG", kOne, kOne, true, Order::kInOut, 1, &Pooling<qxir::AvgPoolingLayer>},
  {Kind::MaxPooling, "Pooling", "PoolingMax", kOne, kOne, true, Order::kInOut, 1, &Pooling<qxir::MaxPoolingLayer>},
  {Kind::GlobalAveragePooling, "GlobalPooling", "PoolingAvgGlobal", kOne, kOne, false, Order::kInOut, 1, &GlobalAverage},
  {Kind::GlobalMaxPooling, "GlobalPooling", "PoolingAvgGlobal", kOne, kOne, false, Order::kInOut, 1, &GlobalMax},
  {Kind::Relu, "Relu", "Relu", kOne, kOne, false, Order::kInOut, 1, &InOnly},
  {Kind::ElementwiseMul, "ElementwiseMul", "ElementwiseMul", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::ElementwiseMul>},
  {Kind::ElementwiseAdd, "ElementwiseAdd", "ElementwiseAdd", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::ElementwiseAdd>},
  {Kind::Split, "Split", "Split", kOne, AtLeast(1), false, Order::kInOut, 1, &Split},
  {Kind::Concat, "Concat", "Concat", AtLeast(1), kOne, false, Order::kOutIn, kAllInputs, &Concat},
  {Kind::ChannelMax, "ChannelMax", "ChannelMax", kOne, kOne, false, Order::kInOut, 1, &ChannelMax},
  {Kind::Warping, "Warping", "Warping", kTwo, kOne, false, Order::kInOut, 2, &Warping},
  {Kind::RoiAlign, "RoiAlign", "RoiAlign", AtLeast(2), kOne, false, Order::kOutIn, kAllInputs, &RoiAlign},
  {Kind::RoiResize, "RoiResize", "RoiResize", kOne, kOne, true, Order::kInOut, 1, &RoiResize},
  {Kind::ChannelSum, "ChannelSum", "ChannelSum", kOne, kOne, false, Order::kInOut, 1, &InOnly},
  {Kind::Filter, "Filter", "Filter", kOne, kOne, false, Order::kInOut, 1, &Filter},
  {Kind::Slice, "Slice", "Slice", kOne, AtLeast(1), false, Order::kInOut, 1, &Slice},
  {Kind::SElementwiseDiv, "ElementwiseDiv", "ElementwiseDiv", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::SElementwiseDiv>},
  {Kind::Deconvolution, "Deconvolution", "DeConvolution", Exactly(4), kOne, true, Order::kConvolution, 0, &Deconvolution<qxir::DeconvolutionLayer>},
  {Kind::SConvolution, "Convolution", "SConvolution", Exactly(4), kOne, true, Order::kConvolution, 0, &Convolution<qxir::SConvolutionLayer>},
  {Kind::ScaleRelu, "LeakyRelu", "ScaleRelu", kOne, kOne, false, Order::kInOut, 1, &ScaleRelu},
  {Kind::LinearPolynomial, "LinearPolynomial", "LinearPolynomial", kTwo, kOne, false, Order::kInOut, 1, &LinearPolynomial},
  {Kind::NearestUpsample, "NearestUpsample", "NearestUpsample", kOne, kOne, false, Order::kInOut, 1, &NearestUpsample},
  {Kind::TnxQuantiShuffle, "ChannelShuffle", "Shuffle", kOne, kOne, false, Order::kInOut, 1, &Shuffle},
  {Kind::SDeconvolution, "Deconvolution", "SDeConvolution", Exactly(4), kOne, true, Order::kConvolution, 0, &Deconvolution<qxir::SDeconvolutionLayer>},
  {Kind::SELEMENTWISE_ADD, "ElementwiseAdd", "SElementwiseAdd", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::SElementwiseAdd>},
  {Kind::OpticalPyramid, "OpticalPyramid", "OpticalPyramid", kOne, AtLeast(1), false, Order::kInOut, 1, &OpticalPyramid},
  {Kind::PAD, "Pad", "Pad", kOne, kOne, false, Order::kInOut, 1, &Pad},
  {Kind::CORRELATION, "Correlation", "Correlation", kTwo, kOne, false, Order::kInOut, 2, &Correlation},
  {Kind::SELEMENTWISE_MUL, "ElementwiseMul", "SElementwiseMul", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::SElementwiseMul>},
  {Kind::STEPWISE_FIT, "StepwiseFit", "StepwiseFit", kOne, kOne, false, Order::kInOut, 1, &StepwiseFit},
  {Kind::CONVERT_BETWEEN_INT8_AND_UINT8, "ConvertBetweenInt8AndUint8", "ConvertBetweenInt8AndUint8", kOne, kOne, false, Order::kInOut, 1, &InOnly},
  {Kind::DILATE, "Dilate", "Dilate", kOne, kOne, false, Order::kInOut, 1, &Dilate},
  {Kind::ELEMENTWISE_MIN, "ElementwiseMin", "ElementwiseMin", kUnchecked, kOne, false, Order::kOutIn, kAllInputs, &AllInputs},
  {Kind::ELEMENTWISE_MAX, "ElementwiseMax", "ElementwiseMax", kUnchecked, kOne, false, Order::kOutIn, kAllInputs, &AllInputs},
  {Kind::ReduceMax, "ReduceMax", "ReduceMax", kOne, kOne, false, Order::kInOut, 1, &ReduceMax},
  {Kind::SELEMENTWISE_SUB, "ElementwiseSub", "ElementwiseSub", kTwo, kOne, false, Order::kInOut, 2, &Elementwise<qxir::SElementwiseSub>},
};
// clang-format on

const KindRow* FindRow(Kind kind) {
  // The first row with the kind wins, so a second row for it would never be used. The null
  // returned for an unlisted kind is what WriteLayerLine turns into a warning.
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

void CheckCount(std::size_t count, Count wanted, const char* what, const char* name) {
  if (wanted.mode == Count::kExactly) {
    QXPY_CHECK(count == wanted.n, "The size of ", what, " should be ", wanted.n, " for ", name, "!");
  } else if (wanted.mode == Count::kAtLeast) {
    QXPY_CHECK(count >= wanted.n, "The size of ", what, " should be at least ", wanted.n, " for ", name, "!");
  }
}

// The counts are checked first because the rank tests index entry 0 of both lists. Rows whose
// input count is unchecked do not set the rank flag, so an empty input list is not indexed here.
// An absent tensor has an empty shape and fails the rank test.
void CheckLayer(const qxir::Layer& layer, const KindRow& row) {
  CheckCount(layer.input_tensors.size(), row.inputs, "input", row.name);
  CheckCount(layer.output_tensors.size(), row.outputs, "output", row.name);
  if (row.four_dimensional) {
    QXPY_CHECK(ShapeOf(layer.input_tensors[0]).size() == 4, "Only support 4-dimensional input for ", row.name, "!");
    QXPY_CHECK(ShapeOf(layer.output_tensors[0]).size() == 4, "Only support 4-dimensional output for ", row.name, "!");
  }
  // The outputs stand on the left-hand side, where an absent one has no variable to take.
  for (std::size_t k = 0; k < layer.output_tensors.size(); ++k) {
    QXPY_CHECK(layer.output_tensors[k] != nullptr, "output ", k, " is absent for ", row.name, "!");
  }
}

// Gives out the numbers before any argument text is built. The argument writers call Var several
// times inside one chain of +, where C++ leaves the order of the calls open; by then the tensors
// are numbered, so the calls only look numbers up and the script comes out the same on each
// platform.
void NumberTensors(LineWriter& w, const qxir::Layer& layer, const KindRow& row) {
  const auto& ins = layer.input_tensors;
  const auto& outs = layer.output_tensors;
  switch (row.order) {
    case Order::kInOut:
      for (std::size_t i = 0; i < ins.size() && i < row.named_inputs; ++i) w.Var(ins[i]);
      for (const auto& out : outs) w.Var(out);
      break;
    case Order::kOutIn:
      for (const auto& out : outs) w.Var(out);
      for (const auto& in : ins) w.Var(in);
      break;
    case Order::kConvolution:
      // Weight and bias, inputs 1 and 2, are skipped since the line does not name them. If the
      // input is f1 and the other two tensors are new, the output becomes f2 and the sum-in f3; an
      // absent sum-in takes no number. Index 3 exists because these rows demand exactly four
      // inputs.
      w.Var(ins[0]);
      for (const auto& out : outs) w.Var(out);
      w.Var(ins[3]);
      break;
  }
}

void WriteLayerLine(LineWriter& w, const qxir::Layer& layer) {
  const KindRow* row = FindRow(layer.GetLayerType());
  if (row == nullptr) {
    // A kind without a row does not stop the script: it is reported, its line is left out and the
    // remaining layers are still written.
    WarnOnce("WARNING: restore layer \"" + std::to_string(static_cast<std::int32_t>(layer.GetLayerType())) +
             "\" to python has not yet supported.\n");
    return;
  }
  CheckLayer(layer, *row);
  if (row->call == nullptr) {
    // No line is written here, but the alias must be recorded now, before a later layer mentions
    // the output and gets a fresh number for it.
    w.Alias(layer.output_tensors[0], layer.input_tensors[0]);
    return;
  }
  w.row = row;
  NumberTensors(w, layer, *row);
  const std::string arguments = row->arguments(w, layer);
  std::string lhs;
  // These two calls hand back one value per output, so every output is unpacked on the left, as in
  // "f2, f3 = qxir.Split(...)". The other kinds assign output 0 alone.
  if (row->kind == Kind::Split || row->kind == Kind::OpticalPyramid) {
    for (std::size_t k = 0; k < layer.output_tensors.size(); ++k)
      lhs += (k ? ", " : "") + w.Var(layer.output_tensors[k]);
  } else {
    lhs = w.Var(layer.output_tensors[0]);
  }
  w.out() << "    " << lhs << " = qxir." << row->call << "(" << arguments << ")\n";
}

void WriteTableVariables(std::ostream& out, const qxir::Layer& layer, std::size_t ordinal) {
  auto line = [&](const char* base, const std::string& list) {
    out << "    " << TableVariable(base, ordinal) << " = " << list << "\n";
  };
  // The kinds listed here must match the argument writers that refer to a TableVariable: Shuffle,
  // StepwiseFit and ScaleRelu. A writer that used a name without a case here would produce a
  // script that fails on an undefined variable.
  switch (layer.GetLayerType()) {
    case Kind::TnxQuantiShuffle:
      line("shuffle_index", SignedList(As<qxir::ShuffleLayer>(layer).shuffle_index));
      break;
    case Kind::STEPWISE_FIT:
      line("boundary_table", SignedList(As<qxir::StepwiseFit>(layer).boundary_table));
      line("output_table", SignedList(As<qxir::StepwiseFit>(layer).output_table));
      break;
    case Kind::ScaleRelu:
      line("scales", SignedList(As<qxir::ScaleRelu>(layer).scales));
      line("shifts", SignedList(As<qxir::ScaleRelu>(layer).shifts));
      break;
    default:
      break;
  }
}

// Ends by opening create_model, so what follows is its body: each statement needs the four-space
// indent until the return line. The import alias is what makes the "qxir." prefix of the layer
// lines resolve to qxir_helper.
constexpr const char* kHeader =
    "#!/usr/bin/env python\n"
    "import sys\n"
    "import argparse\n"
    "from qxdk import qxir_base\n"
    "from qxdk import qxir_helper as qxir\n"
    "\n"
    "def create_model(input_shape, use_interal = False):\n";

// Copied into the script as it stands. The shape argument is split at commas and then at x, so
// "1x224x224x3" becomes [1, 224, 224, 3]. SetSQuantiScope is called before create_model, so the
// scope is in place while the layers are built.
constexpr const char* kMainBlock =
    "if __name__ == '__main__':\n"
    "    # parse input paramaters\n"
    "    parser = argparse.ArgumentParser(description='Generate a network by qxir editor')\n"
    "    parser.add_argument('march', help='Target TNX micro architecture')\n"
    "    parser.add_argument('shape', help='NHWC shape for input feature')\n"
    "    parser.add_argument('output', help='Output qxir filename')\n"
    "    args = parser.parse_args()\n"
    "\n"
    "    input_shapes = []\n"
    "    for line in args.shape.strip().lower().split(','):\n"
    "        input_shapes.append([int(x) for x in line.split('x')])\n"
    "    output_qxir_file_name = args.output\n"
    "\n"
    "    qxir.SetSQuantiScope(\"_squanti\" in args.march)\n"
    "\n"
    "    # generate model\n"
    "\n"
    "    model = create_model(input_shapes[0], False)\n"
    "    model.InitParam(args.march, 'rand')\n"
    "    model.SerializeToFile(output_qxir_file_name)\n"
    "\n";

}  // namespace

void WriteRestoreScript(const Model& model, std::ostream& stream) {
  // The script is composed whole before anything reaches `stream`, so a refused layer leaves
  // no partial script behind.
  std::ostringstream out;
  LineWriter w(out);
  out << kHeader;
  // Model inputs are mentioned before any layer, so they take the lowest numbers in list order,
  // starting with f1. A name that finds no tensor has rank 0 and is refused by the same check as a
  // wrong rank.
  for (const auto& name : model.input_tensor_names) {
    const TensorPtr tensor = LookupTensorByName(name);
    QXPY_CHECK(ShapeOf(tensor).size() == 4, "Only support 4-dimensional input tensor for RestoreGraphToPython!");
    out << "    " << w.Var(tensor) << " = qxir.ModelInput("
        << Sequence(
               tensor->shape, [](std::uint32_t v) { return Unsigned(v); }, "[", "]")
        << ")\n";
  }
  // All layers are looked up once and checked for null up front, because both passes below
  // dereference them and must see them in the same order.
  std::vector<LayerPtr> layers;
  layers.reserve(model.layer_names.size());
  for (const auto& name : model.layer_names) {
    layers.push_back(LookupLayerByName(name));
    QXPY_CHECK(layers.back() != nullptr, "invalid layer null");
  }
  // Every table is defined ahead of the first layer line. The ordinal counts all layers, including
  // those that write no line, so it has to be the same i + 1 in both loops for the names to meet.
  for (std::size_t i = 0; i < layers.size(); ++i) WriteTableVariables(out, *layers[i], i + 1);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    w.ordinal = i + 1;
    WriteLayerLine(w, *layers[i]);
  }
  // Resolved through the same LineWriter, so each output prints as the variable its layer
  // assigned, or as the input's variable if it was aliased.
  std::vector<TensorPtr> outputs;
  for (const auto& name : model.output_tensor_names) outputs.push_back(LookupTensorByName(name));
  out << "    return qxir.Model(" << w.VarList(outputs) << ")\n\n";
  out << kMainBlock;
  stream << out.str();
}

void Model::RestoreGraphToPython(const std::string& path) const {
  // An uninitialised model is reported and the method returns before opening the path, so an
  // existing file there keeps its contents.
  if (!initialized()) {
    WarnOnce("WARNING: qxir_helper model is uninitialized!\n");
    return;
  }
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  QXPY_CHECK(file.is_open(), "Error opening file ", path, "!");
  WriteRestoreScript(*this, file);
  // Writes are buffered, so a full disk may show only when the data is pushed out. The state is
  // read after the flush, close() can still set a failure of its own, and both are tested once the
  // file is closed.
  file.flush();
  const bool written = static_cast<bool>(file);
  file.close();
  QXPY_CHECK(written && !file.fail(), "Error writing file ", path, "!");
}

}  // namespace qxir_helper
