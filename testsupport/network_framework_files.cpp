// Writing layer-IR networks as MXNet symbol and parameter files and as TensorFlow GraphDefs.
#include "testsupport/network_framework_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "frontend/tensorflow/proto/graph.pb.h"
#include "qxir/all_layers.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/mxnet_symbol_files.h"

namespace qxdk::testing {
namespace {

using nlohmann::json;
using qxir::Layer;
using qxir::Tensor;
using LayerList = std::vector<std::shared_ptr<Layer>>;

// Turns a list of IR layers into model files of MXNet or TensorFlow. WalkLayers first finds the
// model input, the box lists, the outputs and the Relus that fold into the layer before them;
// WriteLayers then hands the layers in list order to MxnetWriter or GraphDefWriter. Both writers
// map a tensor's address to the node that makes it, so a layer has to come after those that feed
// it. A layer that cannot be expressed ends the run with a reason, which the two entry points
// return in place of files.
template <class T>
const T* As(const Layer& layer) {
  return dynamic_cast<const T*>(&layer);
}

std::string Pair(int32_t a, int32_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }
std::string Pair(const qxir::SpatialPair& p) { return Pair(p.first, p.second); }

// Joins the dimensions without brackets or spaces, the form that follows --shape: {1, 8, 6, 3}
// gives 1x8x6x3, and an empty shape gives an empty text.
std::string ShapeText(const std::vector<uint32_t>& shape) {
  std::string text;
  for (uint32_t d : shape) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text;
}

// A shape as MXNet's "__shape__" attribute writes it: "(1, 8, 6)".
std::string TupleText(const std::vector<uint32_t>& shape) {
  std::string text;
  for (uint32_t d : shape) text += (text.empty() ? "" : ", ") + std::to_string(d);
  // One dimension needs the trailing comma of a Python tuple: {5} gives "(5,)", where "(5)" would
  // read as a plain number.
  return "(" + text + (shape.size() == 1 ? ",)" : ")");
}

// Reads the tensor's bytes as int32 values in the host's byte order. Copying avoids reading int32
// values through a pointer to a byte buffer. The division drops an incomplete last value, so 10
// bytes give 2 values.
std::vector<int32_t> Int32Values(const Tensor& t) {
  std::vector<int32_t> values(t.data.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), t.data.data(), values.size() * 4);
  return values;
}

// Spreads a single shift over `count` entries, so {7} with a count of 3 gives {7, 7, 7}. A list of
// any other length is read entry by entry and must hold at least `count` shifts. The values are
// narrowed to int8, so they have to lie in -128 .. 127.
std::vector<int8_t> Int8Shifts(const std::vector<int32_t>& shifts, size_t count) {
  std::vector<int8_t> values;
  for (size_t i = 0; i < count; ++i) values.push_back(static_cast<int8_t>(shifts[shifts.size() == 1 ? 0 : i]));
  return values;
}

// A deconvolution's weight in the layer's order (input channels, kh, kw, output channels per
// group) as a GraphDef stores it: (output channels, kh, kw, input channels per group).
std::vector<int8_t> StoredDeconvolutionWeight(const Tensor& w, uint32_t groups, std::vector<uint32_t>& stored_shape) {
  const uint32_t in = w.shape[0], kh = w.shape[1], kw = w.shape[2], out_per_group = w.shape[3];
  // The input channels have to be a multiple of the groups. With 4 input channels, 2 groups and 3
  // outputs per group, the stored shape is {6, kh, kw, 2}.
  const uint32_t in_per_group = in / groups;
  stored_shape = {out_per_group * groups, kh, kw, in_per_group};
  std::vector<int8_t> stored(w.data.size());
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t o = 0; o < out_per_group; ++o) {
      for (uint32_t y = 0; y < kh; ++y) {
        for (uint32_t x = 0; x < kw; ++x) {
          for (uint32_t i = 0; i < in_per_group; ++i) {
            // Both indices walk the same weight, with the roles of i and o exchanged. For a 1 x 1
            // kernel, 2 groups, 2 inputs and 3 outputs per group, the weight at g = 1, i = 0, o =
            // 2 moves from (2 + 0) * 3 + 2 = 8 to (3 + 2) * 2 + 0 = 10. Widening g to size_t first
            // keeps the products from wrapping at 32 bits.
            const size_t from = (((size_t{g} * in_per_group + i) * kh + y) * kw + x) * out_per_group + o;
            const size_t to = (((size_t{g} * out_per_group + o) * kh + y) * kw + x) * in_per_group + i;
            stored[to] = w.data[from];
          }
        }
      }
    }
  }
  return stored;
}

// Whether `layer` is a resize of its whole input by whole factors with the settings the front
// ends give their resizes (the border replicated, the grid at the origin, two-stage bilinear
// interpolation, 8 fractional bits, no step of its own); the factors in `fh` and `fw`.
bool IsFrontEndResize(const qxir::RoiResizeLayer& layer, uint32_t& fh, uint32_t& fw) {
  // A layer built just to read the constructor's defaults, so that the settings are compared with
  // those the class itself gives and not with a second list of constants kept here.
  const qxir::RoiResizeLayer probe("", {}, {});
  const Tensor& in = *layer.input_tensors.at(0);
  const Tensor& out = *layer.output_tensors.at(0);
  // A zero extent has to be refused before the divisions below. On this early return the factors
  // are left as the caller set them.
  if (in.shape.size() != 4 || out.shape.size() != 4 || in.shape[1] == 0 || in.shape[2] == 0) return false;
  fh = out.shape[1] / in.shape[1];
  fw = out.shape[2] / in.shape[2];
  // Multiplying back finds the factors that are not whole: from 3 rows to 8 the division gives 2,
  // and 2 * 3 is not 8. Shrinking fails the same way, as 4 rows to 2 give the factor 0. The tests
  // for at least 1 are left to catch an output extent of zero.
  return fh * in.shape[1] == out.shape[1] && fw * in.shape[2] == out.shape[2] && fh >= 1 && fw >= 1 &&
         layer.roi_.left == 0 && layer.roi_.top == 0 && layer.roi_.right == static_cast<int32_t>(in.shape[2]) &&
         layer.roi_.bottom == static_cast<int32_t>(in.shape[1]) && layer.pad_mode_ == probe.pad_mode_ &&
         layer.align_mode_ == probe.align_mode_ && layer.interpolation_mode_ == probe.interpolation_mode_ &&
         layer.is_interpolate_twice == probe.is_interpolate_twice &&
         layer.precision_bit_num_ == probe.precision_bit_num_ && layer.start_offset_ == probe.start_offset_ &&
         layer.step_ == probe.step_ && layer.calibrate_step_block_size_ == probe.calibrate_step_block_size_ &&
         layer.pad_value_ == probe.pad_value_ && !layer.is_input_uint8_ && !layer.is_output_uint8_ &&
         in.shift == out.shift;
}

// Whether `layer` is a two-stage bilinear resize of its whole input at 8 fractional bits, with no
// step or offset of its own, calibrated in blocks (calibrate_step_block_size_), with zeros or the
// border beyond the input: MXNet's AlphaResize with a coord_calib_step.
bool IsCalibratedWholeResize(const qxir::RoiResizeLayer& layer) {
  const qxir::RoiResizeLayer probe("", {}, {});
  const Tensor& in = *layer.input_tensors.at(0);
  const Tensor& out = *layer.output_tensors.at(0);
  // Unlike IsFrontEndResize, this asks for no whole factor, so 10 rows to 15 pass, and it leaves
  // align_mode_ free, because the MXNet writer puts that setting into the node. The input extents
  // must not be zero, as the writer divides by them to get the ratios.
  return in.shape.size() == 4 && out.shape.size() == 4 && in.shape[1] != 0 && in.shape[2] != 0 &&
         layer.calibrate_step_block_size_ > 0 && layer.roi_.left == 0 && layer.roi_.top == 0 &&
         layer.roi_.right == static_cast<int32_t>(in.shape[2]) &&
         layer.roi_.bottom == static_cast<int32_t>(in.shape[1]) &&
         (layer.pad_mode_ == qxir::RoiResizeLayer::ZERO || layer.pad_mode_ == qxir::RoiResizeLayer::BOUNDARY) &&
         layer.interpolation_mode_ == probe.interpolation_mode_ && layer.is_interpolate_twice &&
         layer.precision_bit_num_ == probe.precision_bit_num_ && layer.start_offset_ == probe.start_offset_ &&
         layer.step_ == probe.step_ && !layer.is_input_uint8_ && !layer.is_output_uint8_ && in.shift == out.shift;
}

// The ratio `to` / `from` in the digits a float needs to give `to` back from `from`.
std::string RatioText(uint32_t to, uint32_t from) {
  std::ostringstream text;
  // Nine significant digits are enough to tell any two floats apart; the stream's default of six
  // is not. So 2 / 3 is written as 0.666666667 and 15 / 10 as 1.5.
  text.precision(9);
  text << static_cast<double>(to) / static_cast<double>(from);
  return text.str();
}

// What both writers need to know of the layers: the model input, the readers of every tensor, and
// the Relus that become their convolution's activation.
struct Walk {
  // The tensor that no layer makes and that holds no data. It may stay null, in which case
  // `unsupported` is set.
  std::shared_ptr<Tensor> input;
  std::vector<std::shared_ptr<Tensor>> box_inputs;  // int16 box lists that only a RoiAlign reads
  // Counts input slots rather than layers: a layer that reads one tensor twice adds two.
  // WalkLayers needs the count to tell whether a Relu is the sole reader of its input.
  std::map<const Tensor*, size_t> readers;
  // The keys are addresses of layers in the caller's list, which therefore has to outlive the
  // Walk. With `adds_take_relu` set, additions can be keys here too.
  std::map<const Layer*, const Layer*> activation_of;  // convolution -> its Relu
  // Holds the layers that are values in activation_of, so that a writer meeting such a Relu in the
  // list can skip it with one lookup.
  std::set<const Layer*> folded;                       // the Relus taken into a convolution
  // In the order of the layers and of their outputs; the MXNet heads and the reported output names
  // follow this order.
  std::vector<std::shared_ptr<Tensor>> outputs;
  // Empty when the model can be written. WriteLayers tests it before it touches `input`, which may
  // be null otherwise.
  std::string unsupported;
};

bool IsConvolutionLike(const Layer& layer) {
  return As<qxir::ConvolutionLayer>(layer) != nullptr || As<qxir::DeconvolutionLayer>(layer) != nullptr;
}

// `adds_take_relu`: the writer writes an addition as a convolution, which takes the Relu after it too.
Walk WalkLayers(const LayerList& layers, bool adds_take_relu) {
  Walk walk;
  // Filled from the whole list before any input is looked at. A tensor missing from it is then
  // known to come from no layer at all, rather than from one further down the list.
  std::map<const Tensor*, const Layer*> producer;
  for (const auto& layer : layers) {
    for (const auto& t : layer->output_tensors) producer[t.get()] = layer.get();
  }
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) {
      // Optional inputs, such as the bias of a convolution, are null slots.
      if (t == nullptr) continue;
      ++walk.readers[t.get()];
      // A box list is recognised by its place and type: the last input of a RoiAlign, holding
      // int16 values. It counts as an input of the model only if, as tested next, no layer makes
      // it and it holds no data.
      const bool boxes = As<qxir::ROIAlignLayer>(*layer) != nullptr && t == layer->input_tensors.back() &&
                         t->element_type == Tensor::INT16;
      if (producer.count(t.get()) == 0 && t->data.empty() && boxes) {
        // Two RoiAligns may read the same box list. It is listed once, because each entry becomes
        // one input of the written model.
        if (std::find(walk.box_inputs.begin(), walk.box_inputs.end(), t) == walk.box_inputs.end()) {
          walk.box_inputs.push_back(t);
        }
        // Leaving here keeps the box list from being taken for a second model input below.
        continue;
      }
      // A tensor without a producer is a constant if it carries data and a model input if it does
      // not. Comparing with the input already found lets several layers read the same one without
      // it counting as a second.
      if (producer.count(t.get()) == 0 && t->data.empty() && walk.input != t) {
        if (walk.input != nullptr) walk.unsupported = "the model has more than one input";
        walk.input = t;
      }
    }
    for (const auto& t : layer->output_tensors) {
      if (t->is_model_output) walk.outputs.push_back(t);
    }
  }
  if (walk.input == nullptr) {
    walk.unsupported = "the model has no input";
  } else if (walk.input->shape.size() != 4 || walk.input->element_type != Tensor::INT8 ||
             walk.input->shift.size() != 1) {
    walk.unsupported = "the model input is not a 4-dimensional int8 tensor of one shift";
  }
  for (const auto& layer : layers) {
    if (As<qxir::ReluLayer>(*layer) == nullptr) continue;
    const Tensor& in = *layer->input_tensors.at(0);
    const auto found = producer.find(&in);
    // A Relu that reads the model input has no producer to join and stays a layer of its own.
    if (found == producer.end()) continue;
    const bool add = As<qxir::ElementwiseAdd>(*found->second) != nullptr;
    if (!IsConvolutionLike(*found->second) && !(adds_take_relu && add)) continue;
    // Folding makes the value before the Relu disappear, so nothing else may need it: no second
    // reader and no model output. The shifts must agree because the joint node has a single output
    // shift, the Relu's, and a change of scale between the two layers would be lost.
    if (walk.readers[&in] != 1 || in.is_model_output || in.shift != layer->output_tensors.at(0)->shift) continue;
    // The Relu is its input's sole reader at this point, so a producer gets at most one activation
    // through that tensor.
    walk.activation_of[found->second] = layer.get();
    walk.folded.insert(layer.get());
  }
  return walk;
}

// ---- MXNet. ----

// A list attribute of MXNet: "[1, 2]".
template <typename T>
std::string ListText(const std::vector<T>& values) {
  std::string text = "[";
  // Casting to int64 gives one form for the element types used here; a fraction would be cut off.
  // An empty list gives "[]".
  for (size_t k = 0; k < values.size(); ++k)
    text += (k == 0 ? "" : ", ") + std::to_string(static_cast<int64_t>(values[k]));
  return text + "]";
}

// The MXNet operator of a comparison layer, or null.
const char* ComparisonOperator(const Layer& layer) {
  // The null returned at the end lets MxnetWriter::Write use the call itself as a condition and go
  // on to its other cases.
  if (As<qxir::ElementwiseEqual>(layer) != nullptr) return "broadcast_equal";
  if (As<qxir::ElementwiseNotEqual>(layer) != nullptr) return "broadcast_not_equal";
  if (As<qxir::ElementwiseGreater>(layer) != nullptr) return "broadcast_greater";
  if (As<qxir::ElementwiseLess>(layer) != nullptr) return "broadcast_lesser";
  if (As<qxir::ElementwiseGreaterOrEqual>(layer) != nullptr) return "broadcast_greater_equal";
  if (As<qxir::ElementwiseLessOrEqual>(layer) != nullptr) return "broadcast_lesser_equal";
  return nullptr;
}

// One input entry of a node: the producing node and which of its outputs.
struct Entry {
  uint32_t node = 0;
  uint32_t index = 0;
  Entry() = default;
  // Left implicit so that the node numbers returned by Variable, Array and Shift can stand in one
  // brace list with the entries returned by Feature.
  Entry(uint32_t n, uint32_t i = 0) : node(n), index(i) {}  // NOLINT: a variable is its output 0
};

// Gathers the symbol's nodes and the parameter records side by side. A node's number is its
// position in nodes_, and records_[k] belongs to names_[k], so both lists grow by appending and a
// record is pushed together with its name. Input and BoxInput come first, then Write for the
// layers in order; Symbol, Params and OutputName read the result.
class MxnetWriter {
 public:
  explicit MxnetWriter(const Walk& walk) : walk_(walk) {}

  // Writes one layer; false (with `why`) when MXNet cannot express it.
  bool Write(const qxir::Layer& layer, std::string& why) {
    // This Relu was written as the activation of the layer before it, so there is nothing to add
    // and the call succeeds.
    if (walk_.folded.count(&layer) != 0) return true;
    const qxir::Layer* relu = nullptr;
    if (const auto found = walk_.activation_of.find(&layer); found != walk_.activation_of.end()) relu = found->second;
    // With a folded Relu one node stands for two layers. The tensor it makes, and with it the
    // shift and the model output flag, is the Relu's; the tensor between the two layers gets no
    // entry in node_of_, which is fine because nothing else reads it.
    const Tensor& out = *(relu != nullptr ? relu : &layer)->output_tensors.at(0);
    // A node that makes a model output is named after that tensor, other nodes after their layer.
    // The names of weights, shifts and other helper variables are built from this one.
    const std::string name = out.is_model_output ? out.name : layer.name;
    // The detection, RoiAlign, R-CNN and softmax cases come before the general test for an int8
    // output of one shift. The int32 box list of a detection and the float32 result of a softmax
    // would fail that test.
    if (const auto* detection = As<qxir::DetectionPostProcessLayer>(layer))
      return WriteDetection(*detection, name, why);
    if (const auto* align = As<qxir::ROIAlignLayer>(layer)) return WriteRoiAlign(*align, name, why);
    if (const auto* rcnn = As<qxir::RcnnPostProcessLayer>(layer)) return WriteRcnn(*rcnn, name, why);
    // The softmax writes float32 probabilities; MXNet's operator takes a label it never reads.
    if (const auto* softmax = As<qxir::SoftmaxLayer>(layer)) {
      const Tensor& x = *layer.input_tensors.at(0);
      if (layer.input_tensors.size() != 1 || out.element_type != Tensor::F32 || softmax->exp_shift != 0 ||
          !softmax->output_scale.empty() || x.element_type != Tensor::INT8) {
        why = "only the softmax of one int8 input into float32 probabilities is written";
        return false;
      }
      // The table is passed as an attribute, and attributes are text here, so the JSON array is
      // dumped into a string.
      json table = json::array();
      for (const int32_t v : softmax->exp_table) table.push_back(v);
      // A brace list is evaluated from left to right and before the call, so the label variable
      // has its number by the time the softmax node is appended after it.
      Node("SoftmaxOutput", name, {Feature(x), Variable(name + "_label")},
           {{"preserve_shape", softmax->preserve_shape ? "True" : "False"},
            {"max_value_only", softmax->max_value_only ? "True" : "False"},
            {"exp_table", table.dump()}},
           out);
      return true;
    }
    // The cases below write the output's shift as one value or compare it with the input's, so a
    // tensor with a list of shifts cannot pass.
    if (out.element_type != Tensor::INT8 || out.shift.size() != 1) {
      why = "its output is not int8 of one shift";
      return false;
    }
    if (const auto* conv = As<qxir::ConvolutionLayer>(layer)) {
      // The input slots are 0 the feature, 1 the weight, 2 the bias and 3 the sum-in feature. An
      // absent bias or sum-in is a null slot; a list of fewer than four slots makes at() throw.
      if (conv->enable_rounding || conv->align_output_shift || conv->input_tensors.at(3) != nullptr) {
        why = "a rounding, aligned or sum-in convolution is not written";
        return false;
      }
      const Tensor& x = *conv->input_tensors[0];
      const Tensor& w = *conv->input_tensors[1];
      std::vector<Entry> inputs = {Feature(x)};
      // The inputs are told apart by position, so the order of these pushes matters: weight, bias,
      // output shift, weight shift, bias shift. The deconvolution further down has another order.
      // The weight goes in as the layer holds it, with the output channels first.
      inputs.push_back(Array(name + "_weight", Int8Record({w.shape.begin(), w.shape.end()}, w.data)));
      const Tensor* b = conv->input_tensors[2].get();
      if (b != nullptr) inputs.push_back(Array(name + "_bias", Int32Record({b->shape[0]}, Int32Values(*b))));
      inputs.push_back(Shift(name + "_output_shift", out.shift, 1));
      // The weight keeps as many shifts as the layer has, one for the whole weight or a list,
      // whereas the output shift is written as a single entry.
      inputs.push_back(Shift(name + "_weight_shift", w.shift, w.shift.size()));
      if (b != nullptr) inputs.push_back(Shift(name + "_bias_shift", b->shift, b->shift.size()));
      // The group count follows from the channels: an input of 32 channels and a weight of shape
      // {32, 3, 3, 1} give 32 / 1 = 32 groups, a depthwise convolution, while a last dimension of
      // 32 gives one group.
      json attr = {{"num_filter", std::to_string(w.shape[0])},
                   {"num_group", std::to_string(x.shape[3] / w.shape[3])},
                   {"kernel", Pair(w.shape[1], w.shape[2])},
                   {"pad", Pair(conv->padding)},
                   {"stride", Pair(conv->stride)},
                   {"dilate", Pair(conv->dilation)},
                   {"use_activation", relu != nullptr ? "True" : "False"},
                   {"no_bias", b == nullptr ? "True" : "False"}};
      Node("AlphaPlusConvolution", name, inputs, attr, out);
      return true;
    }
    if (const auto* deconv = As<qxir::DeconvolutionLayer>(layer)) {
      if (deconv->enable_rounding || deconv->input_tensors.at(3) != nullptr ||
          deconv->dilation != qxir::SpatialPair{1, 1}) {
        why = "a rounding, dilated or sum-in deconvolution is not written";
        return false;
      }
      const Tensor& x = *deconv->input_tensors[0];
      const Tensor& w = *deconv->input_tensors[1];
      // The weight's last dimension counts the output channels of one group, so 8 output channels
      // over a last dimension of 2 make 4 groups.
      const uint32_t groups = out.shape[3] / w.shape[3];
      // MXNet keeps a deconvolution's kernel as the layer does: (input channels, kh, kw, output
      // channels per group).
      std::vector<Entry> inputs = {Feature(x)};
      inputs.push_back(Array(name + "_weight", Int8Record({w.shape.begin(), w.shape.end()}, w.data)));
      // Here the weight shift comes before the output shift, and the bias with its shift comes
      // last, unlike the convolution's order.
      inputs.push_back(Shift(name + "_weight_shift", w.shift, w.shift.size()));
      inputs.push_back(Shift(name + "_output_shift", out.shift, 1));
      const Tensor* b = deconv->input_tensors[2].get();
      if (b != nullptr) {
        inputs.push_back(Array(name + "_bias", Int32Record({b->shape[0]}, Int32Values(*b))));
        inputs.push_back(Shift(name + "_bias_shift", b->shift, b->shift.size()));
      }
      // The number of filters is read from the output, since the weight's first dimension counts
      // input channels here. The activation is a word, "relu" or "linear", where the convolution
      // has a True or False flag.
      json attr = {{"num_filter", std::to_string(out.shape[3])},
                   {"num_group", std::to_string(groups)},
                   {"kernel", Pair(w.shape[1], w.shape[2])},
                   {"pad", Pair(deconv->padding)},
                   {"stride", Pair(deconv->stride)},
                   {"adj", Pair(deconv->output_padding)},
                   {"activation", relu != nullptr ? "relu" : "linear"},
                   {"no_bias", b == nullptr ? "True" : "False"}};
      Node("QuantiDeconvolution", name, inputs, attr, out);
      return true;
    }
    // The layers from here on are written from their first input; those that read a second one
    // fetch it in their own case.
    const Tensor& x = *layer.input_tensors.at(0);
    if (const auto* pool = As<qxir::MaxPoolingLayer>(layer)) {
      // The node gets no shift of its own, so a pooling that moves its values to another scale
      // could not be told from one that does not. The same reason stands behind the equal-shift
      // tests of the other cases below.
      if (pool->pad_mode != qxir::MaxPoolingLayer::CONSTANT || pool->heatmap_mode || out.shift != x.shift) {
        why = "only a plain max pooling that keeps its input's shift is written";
        return false;
      }
      Node("AlphaPooling", name, {Feature(x)},
           {{"kernel", Pair(pool->kernel)},
            {"stride", Pair(pool->stride)},
            {"pad", Pair(pool->padding)},
            {"pool_type", "max"}},
           out);
      return true;
    }
    if (const auto* pool = As<qxir::GlobalAvgPoolingLayer>(layer)) {
      // The MXNet average pooling divides with the fixed multiplier shift 9.
      if (pool->result_right_shift != 9 || pool->sum_right_shift != 0 || out.shift != x.shift) {
        why = "MXNet's global average pooling has the result shift 9 and no sum shift";
        return false;
      }
      Node("AlphaPooling", name, {Feature(x)}, {{"kernel", "(1, 1)"}, {"global_pool", "True"}, {"pool_type", "avg"}},
           out);
      return true;
    }
    if (const auto* add = As<qxir::ElementwiseAdd>(layer)) {
      if (add->round_mode != qxir::round_mode_t::FLOOR) {
        why = "the MXNet addition truncates: only an addition of round mode FLOOR is written";
        return false;
      }
      const Tensor& c = *layer.input_tensors.at(1);
      const Entry a_node = Feature(x);
      const Entry c_node = Feature(c);
      // The addition reads A and C; the entries of B and of its shift are not read.
      const uint32_t unused = Variable(name + "_unused");
      Node("MulAdd", name,
           {a_node, unused, c_node, Variable(name + "_a_shift"), unused, Shift(name + "_output_shift", out.shift, 1),
            Variable(name + "_c_shift")},
           {{"mode", "add"}}, out);
      return true;
    }
    if (As<qxir::ConcatLayer>(layer) != nullptr) {
      std::vector<Entry> inputs;
      // The inputs keep the layer's order, which decides where their channels land in the output.
      for (const auto& t : layer.input_tensors) inputs.push_back(Feature(*t));
      Node("Concat", name, inputs, {{"dim", "3"}, {"pass_shift", "True"}, {"num_args", std::to_string(inputs.size())}},
           out);
      return true;
    }
    if (const auto* pool = As<qxir::AvgPoolingLayer>(layer)) {
      if (pool->result_right_shift != 9 || out.shift != x.shift) {
        why = "MXNet's average pooling has the result shift 9 and keeps its input's shift";
        return false;
      }
      Node("AlphaPooling", name, {Feature(x)},
           {{"kernel", Pair(pool->kernel)},
            {"stride", Pair(pool->stride)},
            {"pad", Pair(pool->padding)},
            {"pool_type", "avg"}},
           out);
      return true;
    }
    if (const auto* pad = As<qxir::PadLayer>(layer)) {
      if (pad->mode != qxir::PadLayer::CONSTANT || pad->pad_before.size() != 4 || pad->pad_after.size() != 4 ||
          out.shift != x.shift) {
        why = "only a constant padding of a 4-dimensional feature is written";
        return false;
      }
      std::string widths = "(";
      // The widths alternate before and after for each dimension: pad_before {0, 1, 2, 0} with
      // pad_after {0, 3, 4, 0} gives "(0, 0, 1, 3, 2, 4, 0, 0)".
      for (size_t d = 0; d < 4; ++d) {
        widths += std::to_string(pad->pad_before[d]) + ", " + std::to_string(pad->pad_after[d]) + (d < 3 ? ", " : ")");
      }
      Node("Pad", name, {Feature(x)},
           {{"mode", "constant"},
            {"constant_value", std::to_string(pad->constant_value)},
            {"pad_width", widths},
            {"layout", "NHWC"}},
           out);
      return true;
    }
    if (const auto* shuffle = As<qxir::ShuffleLayer>(layer)) {
      // The variable has the plain name, while its record carries the prefix "aux:". Array is not
      // used here because it would file the record under "arg:".
      const uint32_t index = Variable(name + "_index");
      records_.push_back(Int32Record({shuffle->shuffle_index.size()}, shuffle->shuffle_index));
      names_.push_back("aux:" + name + "_index");
      Node("QuantiShuffle", name, {Feature(x), index}, {{"axis", "3"}}, out);
      return true;
    }
    if (As<qxir::SplitLayer>(layer) != nullptr) {
      // Node can register a single output, so a split adds its node directly and then enters its
      // parts one at a time under the output numbers 0, 1 and so on.
      const uint32_t node = AddNode("SliceChannel", name, {Feature(x)},
                                    {{"axis", "3"}, {"num_outputs", std::to_string(layer.output_tensors.size())}});
      for (uint32_t k = 0; k < layer.output_tensors.size(); ++k) {
        const Tensor* part = layer.output_tensors[k].get();
        // The node is already in nodes_ when a part is refused. That does no harm, because a
        // refusal ends the whole run and the symbol is not written.
        if (part->shift != x.shift) {
          why = "a split that changes the shift is not written";
          return false;
        }
        node_of_[part] = {node, k};
        output_names_[part] = name + "_output" + std::to_string(k);
      }
      return true;
    }
    if (const auto* argmax = As<qxir::ChannelMaxLayer>(layer)) {
      // The node names just the group count and keep_score, so the other settings must have the
      // values tested here, or they would be dropped without notice.
      if (!argmax->keep_score || !argmax->keep_index || argmax->run_length_encoding || argmax->class_offset != 0 ||
          out.shift != x.shift) {
        why = "only the channel argmax that keeps the score and the index is written";
        return false;
      }
      Node("channel_argmax", name, {Feature(x)},
           {{"group_num", std::to_string(argmax->group_number)}, {"keep_score", "True"}}, out);
      return true;
    }
    if (const auto* slice = As<qxir::SliceLayer>(layer)) {
      // The slice must take N, H and W whole. For an input {1, 8, 6, 16}, begin {0, 0, 0, 4} and
      // end {1, 8, 6, 12} pass and give a slice of axis 3 from 4 to 12.
      const bool channels_only = slice->begin.size() == 4 && slice->end.size() == 4 && slice->step.size() == 4 &&
                                 slice->step == std::vector<uint32_t>{1, 1, 1, 1} && slice->begin[0] == 0 &&
                                 slice->begin[1] == 0 && slice->begin[2] == 0 && slice->end[0] == x.shape[0] &&
                                 slice->end[1] == x.shape[1] && slice->end[2] == x.shape[2];
      if (!channels_only || out.shift != x.shift) {
        why = "only a slice of channels by step 1 is written";
        return false;
      }
      Node("slice_axis", name, {Feature(x)},
           {{"axis", "3"}, {"begin", std::to_string(slice->begin[3])}, {"end", std::to_string(slice->end[3])}}, out);
      return true;
    }
    if (const char* op = ComparisonOperator(layer)) {
      // The comparison writes 0 or 1 at the shift 0.
      if (out.shift != std::vector<int32_t>{0}) {
        why = "a comparison writes its 0 or 1 at the shift 0";
        return false;
      }
      // The node has no attribute for a shift, which is why the test above insists on 0. Both
      // operands go through Feature, so they must have been written already.
      Node(op, name, {Feature(x), Feature(*layer.input_tensors.at(1))}, json::object(), out);
      return true;
    }
    if (const auto* mean = As<qxir::MeanLayer>(layer)) {
      // The node carries no attributes at all: neither the axis nor a shift can be passed on, so
      // both are tested instead.
      if (mean->dim != 3 || out.shift != x.shift) {
        why = "only the mean over the channels that keeps its input's shift is written";
        return false;
      }
      Node("QuantiMean", name, {Feature(x)}, json::object(), out);
      return true;
    }
    if (const auto* mul = As<qxir::ElementwiseMul>(layer)) {
      if (mul->round_mode != qxir::round_mode_t::FLOOR) {
        why = "the MXNet multiplication truncates: only a multiplication of round mode FLOOR is written";
        return false;
      }
      const Entry a_node = Feature(x);
      const Entry b_node = Feature(*layer.input_tensors.at(1));
      // In the "mul" mode the list has five entries, A, B, their two shifts and the output shift,
      // against seven for "add". The two operand shifts are variables without a record.
      Node("MulAdd", name,
           {a_node, b_node, Variable(name + "_a_shift"), Variable(name + "_b_shift"),
            Shift(name + "_output_shift", out.shift, 1)},
           {{"mode", "mul"}}, out);
      return true;
    }
    if (const auto* fit = As<qxir::StepwiseFit>(layer)) {
      // The MXNet table holds one output per int8 input: the boundaries are every input value.
      bool every_value = fit->boundary_table.size() == 255 && fit->output_table.size() == 256;
      // Testing every_value in the loop condition stops at the first mismatch. It also keeps the
      // loop from running when the table sizes are wrong.
      for (size_t k = 0; every_value && k < fit->boundary_table.size(); ++k) {
        every_value = fit->boundary_table[k] == static_cast<int32_t>(k) - 128;
      }
      if (!every_value || x.element_type != Tensor::INT8) {
        why = "only a stepwise fit of one step per int8 input value is written";
        return false;
      }
      StepwiseTable(name, x, {fit->output_table.begin(), fit->output_table.end()}, out);
      return true;
    }
    if (const auto* relu = As<qxir::ReluX>(layer)) {
      // MXNet has no bounded ReLU; a stepwise fit of one step per int8 input value computes the
      // same clamp to 0 .. x.
      if (x.element_type != Tensor::INT8 || out.shift != x.shift) {
        why = "only a bounded ReLU of int8 values that keeps its input's shift is written";
        return false;
      }
      // The minimum is taken while the value is unsigned, so a huge x cannot turn negative in the
      // cast; above 127 an int8 has nothing left to clamp. With x = 6 the table maps -5 to 0, 4 to
      // 4 and 100 to 6.
      const int32_t bound = static_cast<int32_t>(std::min<uint32_t>(relu->x, 127));
      std::vector<int8_t> table;
      for (int32_t v = -128; v < 128; ++v) table.push_back(static_cast<int8_t>(std::clamp(v, 0, bound)));
      StepwiseTable(name, x, table, out);
      return true;
    }
    if (const auto* up = As<qxir::NearestUpsample>(layer)) {
      // MXNet has no nearest upsampling: the depth-to-space move of f * f copies of the map (one
      // per position of each f x f block) is one.
      const uint32_t f = up->factor.first;
      // The output shape is compared as well as the factors, so N and C must stay the same and H
      // and W must grow by exactly f.
      const bool square = up->deprecated_factor == qxir::NearestUpsample::kUnsetFactor && up->factor.second == f &&
                          f >= 1 && f <= 8 &&
                          out.shape == std::vector<uint32_t>{x.shape[0], x.shape[1] * f, x.shape[2] * f, x.shape[3]};
      if (!square || out.shift != x.shift) {
        why = "only a nearest upsampling by one factor of 1 .. 8 in both directions that keeps the shift is written";
        return false;
      }
      // For f = 2 and 3 channels, four references to one entry become a map of 12 channels, which
      // reorder_upscale turns back into 3 channels at twice the height and width. The four copied
      // values at a position are equal, so the block they fill is constant.
      const std::vector<Entry> copies(size_t{f} * f, Feature(x));
      // The stacked map matches no tensor of the layer list, so it is added without an entry in
      // node_of_ and reached by its node number.
      const uint32_t stacked = AddNode("Concat", name + "_copies", copies,
                                       {{"dim", "3"}, {"pass_shift", "True"}, {"num_args", std::to_string(f * f)}});
      Node("reorder_upscale", name, {Entry(stacked)},
           {{"factor", std::to_string(f)}, {"layout", "NHWC"}, {"order_type", "type0"}}, out);
      return true;
    }
    if (As<qxir::TileLayer>(layer) != nullptr) {
      // MXNet has no tile: the concatenation of copies of the input along the repeated axis is one.
      size_t axis = 4;
      uint32_t times = 1;
      bool one_axis = layer.input_tensors.size() == 1 && x.shape.size() == 4 && out.shape.size() == 4;
      for (size_t d = 0; one_axis && d < 4; ++d) {
        if (out.shape[d] == x.shape[d]) continue;
        // A second differing dimension fails because `axis` is no longer 4, and the batch
        // dimension is refused. Testing for zero before the remainder avoids a division by zero.
        // For {1, 4, 6, 3} to {1, 8, 6, 3} the result is axis 1 and 2 copies.
        one_axis = axis == 4 && d != 0 && x.shape[d] != 0 && out.shape[d] % x.shape[d] == 0;
        axis = d;
        if (one_axis) times = out.shape[d] / x.shape[d];
      }
      if (!one_axis || out.shift != x.shift) {
        why = "only a tile along one of H, W and C that keeps the shift is written";
        return false;
      }
      // A tile that repeats nothing leaves `times` at 1 and the axis unset, and becomes a
      // concatenation of one input along dimension 3.
      const std::vector<Entry> copies(times, Feature(x));
      Node("Concat", name, copies,
           {{"dim", std::to_string(axis == 4 ? 3 : axis)}, {"pass_shift", "True"}, {"num_args", std::to_string(times)}},
           out);
      return true;
    }
    // Tried before the whole-factor form, because it can pass on the block size, the alignment and
    // the padding, which the other form fixes. A resize that fails this test still gets its chance
    // below.
    const auto* calibrated = As<qxir::RoiResizeLayer>(layer);
    if (calibrated != nullptr && IsCalibratedWholeResize(*calibrated)) {
      // The ratio gives the width first; the output's extent is the input's times it, rounded.
      Node("AlphaResize", name, {Feature(x)},
           {{"resize_ratio",
             "(" + RatioText(out.shape[2], x.shape[2]) + ", " + RatioText(out.shape[1], x.shape[1]) + ")"},
            {"align_mode", calibrated->align_mode_ == qxir::RoiResizeLayer::CENTER ? "center" : "origin"},
            {"pad_mode", calibrated->pad_mode_ == qxir::RoiResizeLayer::BOUNDARY ? "edge" : "constant"},
            {"step_shift", "8"},
            {"coord_calib_step", std::to_string(calibrated->calibrate_step_block_size_)},
            {"light_inter_linear", "1"}},
           out);
      return true;
    }
    if (const auto* resize = As<qxir::RoiResizeLayer>(layer)) {
      // IsFrontEndResize sets both on success; the zeros only keep them defined when it returns
      // early.
      uint32_t fh = 0, fw = 0;
      if (!IsFrontEndResize(*resize, fh, fw)) {
        why =
            "only a two-stage bilinear resize of the whole map by whole factors, or one calibrated in blocks, is "
            "written";
        return false;
      }
      // The ratio gives the width first.
      Node("AlphaResize", name, {Feature(x)},
           {{"resize_ratio", Pair(static_cast<int32_t>(fw), static_cast<int32_t>(fh))},
            {"align_mode", "origin"},
            {"pad_mode", "edge"},
            {"step_shift", "8"},
            {"light_inter_linear", "1"}},
           out);
      return true;
    }
    // MXNet has no plain ReLU operator: a leaky ReLU of slope 0 is one.
    const auto* scale_relu = As<qxir::ScaleRelu>(layer);
    if (scale_relu != nullptr || As<qxir::ReluLayer>(layer) != nullptr) {
      if (out.shift != x.shift) {
        why = "a ReLU that changes the shift is not written";
        return false;
      }
      // The slope 0 at the shift 0 is the plain ReLU's; a ScaleRelu replaces both lists with its
      // own.
      std::vector<int32_t> scales = {0};
      std::vector<int32_t> shifts = {0};
      if (scale_relu != nullptr) {
        scales.assign(scale_relu->scales.begin(), scale_relu->scales.end());
        shifts.assign(scale_relu->shifts.begin(), scale_relu->shifts.end());
      }
      const uint32_t scale_node = Variable(name + "_scale");
      records_.push_back(Int32Record({scales.size()}, scales));
      names_.push_back("aux:" + name + "_scale");
      // This operator's output is called name + "_out", not "_output" as Node assumes by default.
      // OutputName reports that name, so the suffix has to be passed here.
      Node("AlphaSrelu", name, {Feature(x), scale_node, Shift(name + "_scale_shift", shifts, shifts.size())},
           {{"activation_type", "LeakyReLU"}}, out, "_out");
      return true;
    }
    why = std::string("no MXNet operator is written for a ") + qxir::LayerTypeName(layer.GetLayerType()) + " layer";
    return false;
  }

  // Makes three nodes: the data variable under the tensor's name, its shift, and a QuantiInput
  // reading both. Layers that read the input are connected to the QuantiInput, not to the
  // variable. It has to run before the first Write, or the lookup of the input fails.
  void Input(const Tensor& input) {
    const uint32_t data = Variable(input.name);
    const uint32_t shift = Shift(input.name + "_shift", input.shift, 1);
    node_of_[&input] = {AddNode("QuantiInput", input.name + "_quanti", {data, shift}, json::object()), 0};
  }

  // A box list the model takes as an int16 input: a variable of its shape, which the front end
  // makes the model input of the RoiAlign reading it.
  void BoxInput(const Tensor& boxes) {
    nodes_.push_back(MxnetVariable(boxes.name, {{"__shape__", TupleText(boxes.shape)}}));
    // Feature now finds the box list like any other tensor, with no quantising node between the
    // variable and its reader.
    node_of_[&boxes] = {static_cast<uint32_t>(nodes_.size() - 1), 0};
  }

  // Known for tensors that a written layer makes; at() throws for others, the model input and the
  // box lists among them.
  std::string OutputName(const Tensor& t) const { return output_names_.at(&t); }

  // The operator takes five feature entries (those of nodes without a tensor are skipped) and the
  // box list; it has no attribute for the FPN resize, box scaling or the corrected box size.
  bool WriteRoiAlign(const qxir::ROIAlignLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const qxir::RoiAlignAttr& a = layer.attr;
    // The last input is the box list and those before it are feature maps.
    const size_t maps = in.size() - 1;
    // A box list that is no model input must come from a detection post-process that is already
    // written, since WriteDetection is what enters it in detections_.
    const bool listed_boxes = std::count(walk_.box_inputs.begin(), walk_.box_inputs.end(), in.back()) != 0 ||
                              detections_.count(in.back().get()) != 0;
    if (maps < 1 || maps > 5 || a.is_fpn_roiresize || a.use_box_scale || a.correct_roi || a.aligned ||
        a.box_augmentation_params.size() != 5 || !listed_boxes) {
      why =
          "only a RoiAlign of one to five maps and a box list given as a model input or written by a detection "
          "post-process, without the FPN resize, box scaling or the corrected box size, is written";
      return false;
    }
    std::vector<Entry> inputs;
    for (size_t k = 0; k < maps; ++k) inputs.push_back(Feature(*in[k]));
    // Fills the free places up to five so that the box list stays the sixth entry. With two maps
    // the variables are numbered 2, 3 and 4; they have neither a shape nor a record.
    for (size_t k = maps; k < 5; ++k) inputs.push_back(Variable(name + "_unused_map" + std::to_string(k)));
    inputs.push_back(Feature(*in.back()));
    // The enum's number picks the text, so the order of the table matters. The mask at the lookup
    // keeps the index within the four entries.
    static const char* const kPadding[] = {"shrink", "zero", "nearst", "border"};
    const json attr = {{"output_shape", Pair(a.output_shape)},
                       {"feature_stride_h_list", ListText(a.feature_stride_h)},
                       {"feature_stride_w_list", ListText(a.feature_stride_w)},
                       {"base_image_scale", std::to_string(a.base_image_scale)},
                       {"middle_layer_id", std::to_string(a.middle_layer_id)},
                       {"force_num_pooling", std::to_string(a.num_pooling)},
                       {"max_num_pooling", std::to_string(a.max_num_pooling)},
                       {"pool_method", a.pool_method == qxir::RoiAlignAttr::AVG ? "avg" : "max"},
                       {"padding_mode", kPadding[static_cast<size_t>(a.padding_mode) & 3]},
                       {"area_index", std::to_string(a.area_index)},
                       {"clip_box", a.clip_box ? "True" : "False"},
                       {"use_box_augmentation", a.box_augmentation ? "True" : "False"},
                       {"box_augmentation_params", ListText(a.box_augmentation_params)},
                       {"bilinear_line_quantization", a.light_inter_linear ? "1" : "0"}};
    Node("RoiAlign_Q7", name, inputs, attr, *layer.output_tensors.at(0));
    return true;
  }

  // The operator takes five feature entries (those of nodes without a tensor are skipped), the
  // anchor and exponent tables and the image information, which a fixed image size leaves unread.
  bool WriteDetection(const qxir::DetectionPostProcessLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const DetectionPostProcessAttr& a = layer.attr;
    // The last three slots are the anchor table, the exponent table and the image information.
    // With 3 maps there are 6 slots: the tables at 3 and 4, and a null at 5. Fewer than three
    // slots give 0 instead of a wrapped unsigned difference.
    const size_t maps = in.size() < 3 ? 0 : in.size() - 3;
    const Tensor& out = *layer.output_tensors.at(0);
    // Testing maps first also guards in.back(), which must not be called on an empty list.
    if (maps == 0 || maps > 5 || in.back() != nullptr || !a.image_size_fixed || a.use_special_sort ||
        layer.output_tensors.size() != 1 || out.element_type != Tensor::INT32) {
      why = "only the post-process of a fixed image size with one int32 output is written";
      return false;
    }
    std::vector<Entry> inputs;
    for (size_t k = 0; k < maps; ++k) inputs.push_back(Feature(*in[k]));
    for (size_t k = maps; k < 5; ++k) inputs.push_back(Variable(name + "_unused_map" + std::to_string(k)));
    // Runs over the anchor table at `maps` and the exponent table at `maps` + 1. Both keep their
    // tensor's name and become "arg:" records.
    for (size_t k = maps; k < maps + 2; ++k) {
      const Tensor& table = *in[k];
      std::string shape = "(";
      for (size_t d = 0; d < table.shape.size(); ++d) shape += (d == 0 ? "" : ", ") + std::to_string(table.shape[d]);
      // The variable states its shape and type itself, which Variable cannot do. The 4 in
      // "__dtype__" is the type flag that Int32Record stores.
      nodes_.push_back(MxnetVariable(
          table.name, {{"__shape__", shape + (table.shape.size() == 1 ? ",)" : ")")}, {"__dtype__", "4"}}));
      inputs.push_back(static_cast<uint32_t>(nodes_.size() - 1));
      const std::vector<uint64_t> dims(table.shape.begin(), table.shape.end());
      records_.push_back(Int32Record(dims, Int32Values(table)));
      names_.push_back("arg:" + table.name);
    }
    inputs.push_back(Variable(name + "_im_info"));
    // The exponent's output shift is not part of the layer's attributes; it is read from the shift
    // of the exponent table, the input at `maps` + 1.
    const json attr = {{"anchor_start_addr", ListText(a.anchor_start_addr)},
                       {"box_filter_threshold", std::to_string(a.box_filter_threshold)},
                       {"class_num_list", ListText(a.class_num_list)},
                       {"class_offset_list", ListText(a.class_offset_list)},
                       {"exp_output_shift", std::to_string(in[maps + 1]->shift.at(0))},
                       {"feature_stride_h", ListText(a.feature_stride_h)},
                       {"feature_stride_w", ListText(a.feature_stride_w)},
                       {"image_h", std::to_string(a.image_h)},
                       {"image_w", std::to_string(a.image_w)},
                       {"input_shift", std::to_string(a.score_shift)},
                       {"nms_margin", std::to_string(a.nms_margin)},
                       {"nms_output_bbox_num", std::to_string(a.nms_output_bbox_num)},
                       {"nms_threshold", std::to_string(a.nms_threshold)},
                       {"num_anchors", ListText(a.num_anchors)},
                       {"seed", std::to_string(a.initial_seed)},
                       {"ignore_value", std::to_string(a.padding_value)},
                       {"class_threshold_indexes", ListText(a.class_threshold_indexes)},
                       {"class_threshold_values", ListText(a.class_threshold_values)},
                       {"__h_block_size_list__", ListText(a.__h_block_size_list__)},
                       {"__w_block_size_list__", ListText(a.__w_block_size_list__)},
                       {"skip_nms", a.skip_nms ? "True" : "False"},
                       {"image_size_fixed", "True"},
                       {"use_clipping_list", ListText(a.use_clipping_list)},
                       {"stable_sort", a.stable_sort ? "True" : "False"},
                       {"use_special_sort", "False"}};
    Node("DetectionPostProcessing_Q7", name, inputs, attr, out);
    // Marks the tensor as a box list, which a later RoiAlign or R-CNN post-process asks for before
    // it accepts the tensor.
    detections_[&out] = a.nms_output_bbox_num;
    return true;
  }

  // The operator reads the box list of a detection post-process, the class logits, the box deltas
  // and the image information, which a fixed image size leaves unread; it writes the list in
  // 16 bits and in floats.
  bool WriteRcnn(const qxir::RcnnPostProcessLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const qxir::RcnnPostProcessAttr& a = layer.attr;
    // The four slots are the box list, the logits, the deltas and the image information, the last
    // being null at a fixed image size. The box list is tested for null before it is looked up.
    if (in.size() != 4 || in[0] == nullptr || detections_.count(in[0].get()) == 0 || in[3] != nullptr ||
        !a.image_size_fixed || layer.output_tensors.size() != 2 || a.bbox_delta_mean.size() != 4 ||
        a.bbox_delta_std.size() != 4) {
      why = "only the post-process of a detection post-process's box list at a fixed image size is written";
      return false;
    }
    // A stream writes the short form with up to six significant digits, so 0.1 becomes "0.1".
    // std::to_string would fix six decimals and turn a value such as 1e-7 into zero.
    const auto floats = [](const std::vector<float>& values) {
      std::ostringstream text;
      text << "[";
      for (size_t k = 0; k < values.size(); ++k) text << (k == 0 ? "" : ", ") << values[k];
      return text.str() + "]";
    };
    const auto number = [](float value) {
      std::ostringstream text;
      text << value;
      return text.str();
    };
    const json attr = {{"bbox_delta_mean", floats(a.bbox_delta_mean)},
                       {"bbox_delta_std", floats(a.bbox_delta_std)},
                       {"nms_threshold", number(a.nms_threshold)},
                       {"score_threshold", number(a.score_threshold)},
                       {"image_h", std::to_string(a.original_img_h)},
                       {"image_w", std::to_string(a.original_img_w)},
                       {"image_size_fixed", "True"},
                       {"rcnn_post_nms_top_n", std::to_string(a.nms_top_n)},
                       {"num_classes", std::to_string(a.class_number)},
                       {"class_agnostic", "False"}};
    // The node has two outputs, so it is added directly and the two tensors are entered below with
    // the output numbers 0 and 1.
    const uint32_t node =
        AddNode("RCNNPostProcessing_Q7", name,
                {Feature(*in[0]), Feature(*in[1]), Feature(*in[2]), Variable(name + "_im_info")}, attr);
    for (uint32_t k = 0; k < 2; ++k) {
      const Tensor& out = *layer.output_tensors[k];
      node_of_[&out] = {node, k};
      output_names_[&out] = name + "_output" + std::to_string(k);
    }
    return true;
  }

  json Symbol(const std::vector<std::shared_ptr<Tensor>>& outputs) const {
    std::vector<std::pair<uint32_t, uint32_t>> heads;
    // A head names a node and one of its outputs, so a part of a split can be a model output by
    // itself. The tensor must have been written, or at() throws.
    for (const auto& t : outputs) heads.push_back({node_of_.at(t.get()).node, node_of_.at(t.get()).index});
    return MxnetSymbol(nodes_, heads);
  }

  std::string Params() const { return BuildMxnetParamFile(records_, names_).bytes; }

 private:
  uint32_t Variable(const std::string& name) {
    // The number returned is the node's position, which later nodes store in their inputs. Nodes
    // may therefore be neither removed nor reordered.
    nodes_.push_back(MxnetVariable(name));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  // Adds a record and the variable that stands for it. The record takes the prefix "arg:" in the
  // parameter file, the variable the bare name. Passing the record by value and moving it avoids a
  // second copy of the weights.
  uint32_t Array(const std::string& name, MxnetParamRecord record) {
    records_.push_back(std::move(record));
    names_.push_back("arg:" + name);
    return Variable(name);
  }
  // Like Array, but filed under "aux:" and stored as int8. A single shift is repeated when `count`
  // is larger than 1.
  uint32_t Shift(const std::string& name, const std::vector<int32_t>& shifts, size_t count) {
    records_.push_back(Int8Record({count}, Int8Shifts(shifts, count)));
    names_.push_back("aux:" + name);
    return Variable(name);
  }
  // Unlike MxnetLayer, this keeps the output number of an input, which the parts of a split and
  // the two results of the R-CNN post-process need.
  uint32_t AddNode(const std::string& op, const std::string& name, const std::vector<Entry>& inputs, const json& attr) {
    json entries = json::array();
    for (const Entry& e : inputs) entries.push_back({e.node, e.index, 0});
    nodes_.push_back({{"op", op}, {"name", name}, {"attr", attr}, {"inputs", entries}});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  void Node(const std::string& op, const std::string& name, const std::vector<Entry>& inputs, const json& attr,
            const Tensor& out, const char* suffix = "_output") {
    // Enters the tensor as output 0 of the new node. The layers with several outputs call AddNode
    // and fill both maps themselves.
    node_of_[&out] = {AddNode(op, name, inputs, attr), 0};
    output_names_[&out] = name + suffix;
  }
  // Throws std::out_of_range for a tensor that no written node makes. That is what fixes the order
  // of the layers, and it applies to a constant operand too.
  Entry Feature(const Tensor& t) { return node_of_.at(&t); }
  // A stepwise fit whose table holds the output of every int8 input value, -128 first.
  void StepwiseTable(const std::string& name, const Tensor& x, const std::vector<int8_t>& table, const Tensor& out) {
    const uint32_t node = Variable(name + "_table");
    // The record's dimension is fixed at 256, so the table must have exactly that many entries;
    // entry k is the output for the input k - 128.
    records_.push_back(Int8Record({256}, table));
    names_.push_back("aux:" + name + "_table");
    Node("TnxStepwiseFit", name, {Feature(x), node}, {{"output_shift", std::to_string(out.shift[0])}}, out);
  }

  // Only referred to, so the Walk has to outlive the writer.
  const Walk& walk_;
  json nodes_ = json::array();
  // Runs in step with names_: the two lists are matched by position in the file.
  std::vector<MxnetParamRecord> records_;
  std::vector<std::string> names_;
  // Tensors are told apart by address, so the layer list must stay alive and in place while the
  // writer is used.
  std::map<const Tensor*, Entry> node_of_;
  // Kept apart from node_of_ because the name of an output depends on the operator: "_output",
  // "_out" or "_output" with a number.
  std::map<const Tensor*, std::string> output_names_;
  std::map<const Tensor*, int32_t> detections_;  // the box lists of the detection post-processes written
};

// ---- GraphDef. ----

class GraphDefWriter {
 public:
  // Nodes of a GraphDef refer to each other by name, so helper nodes take the layer's name with a
  // suffix to stay distinct. As in MxnetWriter, Input comes before the layers, the layers come in
  // order, and the Walk has to outlive the writer.
  explicit GraphDefWriter(const Walk& walk) : walk_(walk) {}

  bool Write(const qxir::Layer& layer, std::string& why) {
    if (walk_.folded.count(&layer) != 0) return true;
    const qxir::Layer* relu = nullptr;
    if (const auto found = walk_.activation_of.find(&layer); found != walk_.activation_of.end()) relu = found->second;
    // As in MxnetWriter, a folded Relu supplies the output tensor. Here the layer may also be an
    // addition, since the Walk for this writer lets additions take a Relu.
    const Tensor& out = *(relu != nullptr ? relu : &layer)->output_tensors.at(0);
    const std::string name = out.is_model_output ? out.name : layer.name;
    if (const auto* detection = As<qxir::DetectionPostProcessLayer>(layer)) return WriteProposal(*detection, name, why);
    if (const auto* align = As<qxir::ROIAlignLayer>(layer)) {
      // proposals_ is filled by WriteProposal, so the post-process that makes the boxes has to be
      // earlier in the list.
      if (proposals_.count(align->input_tensors.back().get()) == 0) {
        why = "the TensorFlow front end takes no int16 model input, which the box list of a RoiAlign is";
        return false;
      }
      return WriteRoiAlign(*align, name, why);
    }
    if (const auto* rcnn = As<qxir::RcnnPostProcessLayer>(layer)) return WriteRcnn(*rcnn, name, why);
    if (As<qxir::SoftmaxLayer>(layer) != nullptr) {
      why = "the TensorFlow front end converts no softmax";
      return false;
    }
    // RoiAlign and the two post-processes have returned by now, so their output types are not held
    // to this test.
    if (out.element_type != Tensor::INT8 || out.shift.size() != 1) {
      why = "its output is not int8 of one shift";
      return false;
    }
    const bool conv = As<qxir::ConvolutionLayer>(layer) != nullptr;
    const bool deconv = As<qxir::DeconvolutionLayer>(layer) != nullptr;
    if (conv || deconv) {
      const Tensor& x = *layer.input_tensors[0];
      const Tensor& w = *layer.input_tensors[1];
      const Tensor* b = layer.input_tensors[2].get();
      // Taken from the output because the weight keeps its output channels in different places:
      // first for a convolution, last and per group for a deconvolution.
      const uint32_t filters = out.shape[3];
      if (layer.input_tensors.at(3) != nullptr) {
        why = "a sum-in convolution is not written";
        return false;
      }
      std::string weight_bytes(w.data.begin(), w.data.end());
      std::vector<uint32_t> weight_shape = w.shape;
      if (deconv) {
        const auto* d = As<qxir::DeconvolutionLayer>(layer);
        if (d->enable_rounding || d->dilation != qxir::SpatialPair{1, 1}) {
          why = "a rounding or dilated deconvolution is not written";
          return false;
        }
        // The quotient is the group count: 6 filters over 3 per group make 2 groups. The call also
        // replaces weight_shape with the stored order, which the constant below must be given
        // together with the reordered bytes.
        const std::vector<int8_t> stored = StoredDeconvolutionWeight(w, filters / w.shape[3], weight_shape);
        weight_bytes.assign(stored.begin(), stored.end());
      } else if (As<qxir::ConvolutionLayer>(layer)->enable_rounding ||
                 As<qxir::ConvolutionLayer>(layer)->align_output_shift) {
        why = "a rounding or aligned convolution is not written";
        return false;
      }
      Const(name + "_weight", weight_shape, weight_bytes, tensorflow::DT_INT8);
      // A single shift is repeated for every filter, so this constant has as many entries as there
      // are filters. The MXNet writer keeps the layer's own number of shifts.
      Shifts(name + "_weight_shift", w.shift, filters);
      if (b != nullptr) {
        const std::vector<int32_t> bias = Int32Values(*b);
        Const(name + "_bias", {filters}, std::string(reinterpret_cast<const char*>(bias.data()), bias.size() * 4),
              tensorflow::DT_INT32);
        Shifts(name + "_bias_shift", b->shift, filters);
      }
      const std::string bias_name = b != nullptr ? name + "_bias" : "";
      const std::string bias_shift_name = b != nullptr ? name + "_bias_shift" : "";
      // The inputs are told apart by position, and the two operators differ: the convolution has
      // its weight shift after the bias and the sum-in, the deconvolution directly after the
      // weight.
      tensorflow::NodeDef* n =
          conv ? Add(name, "TnxQuantiConvolution",
                     {Feature(x), name + "_weight", bias_name, "", name + "_weight_shift", bias_shift_name})
               : Add(name, "TnxQuantiDeconvolution",
                     {Feature(x), name + "_weight", name + "_weight_shift", bias_name, bias_shift_name, ""});
      SetS(n, "data_format", "NHWC");
      if (conv) {
        const auto* c = As<qxir::ConvolutionLayer>(layer);
        SetIs(n, "strides", c->stride);
        SetIs(n, "pads", c->padding);
        SetIs(n, "dilation_rate", c->dilation);
      } else {
        const auto* d = As<qxir::DeconvolutionLayer>(layer);
        SetIs(n, "strides", d->stride);
        SetIs(n, "pads", d->padding);
        SetIs(n, "output_padding", d->output_padding);
      }
      SetI(n, "filters", filters);
      SetB(n, "use_bias", b != nullptr);
      SetB(n, "elementwise_input", false);
      SetS(n, "activation", relu != nullptr ? "relu" : "none");
      // The shift is that of `out`, which is the Relu's output when one was folded; WalkLayers
      // folds a Relu only if both shifts agree.
      SetI(n, "output_shift", out.shift[0]);
      SetT(n, "out_type", tensorflow::DT_INT8);
      SetB(n, "disable_output_quantization", false);
      Produce(out, name);
      return true;
    }
    const Tensor& x = *layer.input_tensors.at(0);
    // These cases have methods of their own because most of them build the layer out of several
    // nodes. Only the addition is told of a folded Relu; the other layers here cannot have one.
    if (const auto* add = As<qxir::ElementwiseAdd>(layer)) return WriteAddition(*add, name, relu != nullptr, why);
    if (const auto* bounded = As<qxir::ReluX>(layer)) return WriteBoundedRelu(*bounded, name, why);
    if (const auto* leaky = As<qxir::ScaleRelu>(layer)) return WriteLeakyRelu(*leaky, name, why);
    if (As<qxir::ReluLayer>(layer) != nullptr) return WriteRelu(layer, name, why);
    if (const auto* up = As<qxir::NearestUpsample>(layer)) return WriteUpsampling(*up, name, why);
    const auto* max = As<qxir::MaxPoolingLayer>(layer);
    const auto* global = As<qxir::GlobalAvgPoolingLayer>(layer);
    // Both poolings share one node type, and at most one of the two pointers is set. A max pooling
    // must have the result shift 9, because that is what scale_shift says for it below.
    if (max != nullptr || global != nullptr) {
      if ((max != nullptr &&
           (max->pad_mode != qxir::MaxPoolingLayer::CONSTANT || max->heatmap_mode || max->result_right_shift != 9)) ||
          (global != nullptr && global->sum_right_shift != 0)) {
        why = "only a plain max pooling and a global average pooling without a sum shift are written";
        return false;
      }
      tensorflow::NodeDef* n = Add(name, "TnxQuantiPooling", {Feature(x)});
      SetS(n, "data_format", "NHWC");
      // A global pooling has no window of its own and gets the window 1 x 1, the stride 1 and no
      // padding.
      SetIs(n, "pool_size", max != nullptr ? max->kernel : qxir::SpatialPair{1, 1});
      SetIs(n, "strides", max != nullptr ? max->stride : qxir::SpatialPair{1, 1});
      SetIs(n, "pads", max != nullptr ? max->padding : qxir::SpatialPair{0, 0});
      SetS(n, "pool_type", max != nullptr ? "max" : "avg");
      SetB(n, "global_pool", global != nullptr);
      SetS(n, "pool_convention", "valid");
      SetT(n, "dtype", tensorflow::DT_INT8);
      // This node carries its own output shift, so the input's need not be the same, which the
      // MXNet pooling requires.
      SetI(n, "output_shift", out.shift[0]);
      // A global average passes on its own result shift, where the MXNet writer accepts nothing
      // but 9.
      SetI(n, "scale_shift", global != nullptr ? global->result_right_shift : 9);
      Produce(out, name);
      return true;
    }
    if (const auto* pool = As<qxir::AvgPoolingLayer>(layer)) {
      // scale_shift is written as the constant 9 below, so another result shift would be lost.
      if (pool->result_right_shift != 9) {
        why = "the TensorFlow average pooling has the result shift 9";
        return false;
      }
      tensorflow::NodeDef* n = Add(name, "TnxQuantiPooling", {Feature(x)});
      SetS(n, "data_format", "NHWC");
      SetIs(n, "pool_size", pool->kernel);
      SetIs(n, "strides", pool->stride);
      SetIs(n, "pads", pool->padding);
      SetS(n, "pool_type", "avg");
      SetB(n, "global_pool", false);
      SetS(n, "pool_convention", "valid");
      SetT(n, "dtype", tensorflow::DT_INT8);
      SetI(n, "output_shift", out.shift[0]);
      SetI(n, "scale_shift", 9);
      Produce(out, name);
      return true;
    }
    if (const auto* pad = As<qxir::PadLayer>(layer)) {
      // The converter pads with zeros and keeps the input's shift.
      if (pad->mode != qxir::PadLayer::CONSTANT || pad->constant_value != 0 || pad->pad_before.size() != 4 ||
          pad->pad_after.size() != 4 || out.shift != x.shift) {
        why = "only a zero padding of a 4-dimensional feature is written";
        return false;
      }
      std::vector<int32_t> widths;
      // Makes a 4 x 2 table with one row per dimension, before and then after: pad_before {0, 1,
      // 2, 0} and pad_after {0, 3, 4, 0} give the rows 0 0, 1 3, 2 4 and 0 0.
      for (size_t d = 0; d < 4; ++d) {
        widths.push_back(static_cast<int32_t>(pad->pad_before[d]));
        widths.push_back(static_cast<int32_t>(pad->pad_after[d]));
      }
      Const(name + "_paddings", {4, 2}, std::string(reinterpret_cast<const char*>(widths.data()), widths.size() * 4),
            tensorflow::DT_INT32);
      Add(name, "Pad", {Feature(x), name + "_paddings"});
      Produce(out, name);
      return true;
    }
    if (const auto* shuffle = As<qxir::ShuffleLayer>(layer)) {
      const std::vector<int32_t>& index = shuffle->shuffle_index;
      // Stores the index bytes as they lie in memory, four per entry, with the entry count as the
      // constant's one dimension.
      Const(name + "_index", {static_cast<uint32_t>(index.size())},
            std::string(reinterpret_cast<const char*>(index.data()), index.size() * 4), tensorflow::DT_INT32);
      tensorflow::NodeDef* n = Add(name, "TnxQuantiShuffle", {Feature(x), name + "_index"});
      SetT(n, "dtype", tensorflow::DT_INT8);
      SetI(n, "axis", 3);
      Produce(out, name);
      return true;
    }
    if (As<qxir::SplitLayer>(layer) != nullptr) {
      tensorflow::NodeDef* n = Add(name, "TnxQuantiSplit", {Feature(x)});
      SetI(n, "num_splits", static_cast<int64_t>(layer.output_tensors.size()));
      SetI(n, "axis", 3);
      SetT(n, "dtype", tensorflow::DT_INT8);
      for (size_t k = 0; k < layer.output_tensors.size(); ++k) {
        if (layer.output_tensors[k]->shift != x.shift) {
          why = "a split that changes the shift is not written";
          return false;
        }
        // In a GraphDef the bare node name means output 0 and "name:k" output k, so the parts of a
        // split are read as name, name:1, name:2.
        Produce(*layer.output_tensors[k], k == 0 ? name : name + ":" + std::to_string(k));
      }
      return true;
    }
    if (const auto* argmax = As<qxir::ChannelMaxLayer>(layer)) {
      // The node passes on just the group count, so the remaining settings have to be at the
      // values tested here.
      if (!argmax->keep_score || !argmax->keep_index || argmax->run_length_encoding || argmax->class_offset != 0 ||
          out.shift != x.shift) {
        why = "only the channel argmax that keeps the score and the index is written";
        return false;
      }
      tensorflow::NodeDef* n = Add(name, "TnxPostProcessChannelArgmax", {Feature(x)});
      SetT(n, "dtype", tensorflow::DT_INT8);
      SetI(n, "group", argmax->group_number);
      Produce(out, name);
      return true;
    }
    if (const auto* resize = As<qxir::RoiResizeLayer>(layer)) {
      uint32_t fh = 0, fw = 0;
      if (!IsFrontEndResize(*resize, fh, fw)) {
        why = "only a two-stage bilinear resize of the whole map by whole factors is written";
        return false;
      }
      tensorflow::NodeDef* n = Add(name, "TnxQuantiResizeBilinear", {Feature(x)});
      auto* scales = (*n->mutable_attr())["scales"].mutable_list();
      // The height factor comes first, the reverse of the ratio in the MXNet node. Swapping the
      // two goes unnoticed as long as both factors are equal.
      scales->add_f(static_cast<float>(fh));
      scales->add_f(static_cast<float>(fw));
      Produce(out, name);
      return true;
    }
    if (As<qxir::ConcatLayer>(layer) != nullptr) {
      std::vector<std::string> inputs;
      for (const auto& t : layer.input_tensors) {
        // The concatenation takes its output's shift from its first input.
        if (t->shift != out.shift) {
          why = "a concatenation of inputs of other shifts than its output's is not written";
          return false;
        }
        inputs.push_back(Feature(*t));
      }
      // The axis is a scalar: the constant has no dimensions, and its value 3 is added to the
      // tensor that Const returns.
      auto* axis = Const(name + "_axis", {}, "", tensorflow::DT_INT32);
      axis->add_int_val(3);
      // ConcatV2 takes the axis as its last input, after the features.
      inputs.push_back(name + "_axis");
      tensorflow::NodeDef* n = Add(name, "ConcatV2", inputs);
      // N counts the features alone, so the axis is taken off: three features make four inputs and
      // N = 3.
      SetI(n, "N", static_cast<int64_t>(inputs.size() - 1));
      Produce(out, name);
      return true;
    }
    why = std::string("the TensorFlow front end converts no operator for a ") +
          qxir::LayerTypeName(layer.GetLayerType()) + " layer";
    return false;
  }

  // Makes a float placeholder under the tensor's name and a node that quantises it at the input's
  // shift. Readers of the tensor are connected to the quantising node, since that name is what
  // node_of_ keeps.
  void Input(const Tensor& input) {
    tensorflow::NodeDef* p = Add(input.name, "Placeholder");
    SetT(p, "dtype", tensorflow::DT_FLOAT);
    auto* shape = (*p->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
    for (uint32_t d : input.shape) shape->add_dim()->set_size(d);
    const std::string quanti = input.name + "_quanti";
    tensorflow::NodeDef* q = Add(quanti, "TnxQuantiInput", {input.name});
    SetI(q, "output_shift", input.shift.at(0));
    node_of_[&input] = quanti;
  }

  // The front end's placeholders are int8, float32 or int32 tensors: a box list of int16, which
  // RoiAlign reads, has none, and the RoiAlign reading it is not written.
  void BoxInput(const Tensor&) {}

  // The text that other nodes use to read the tensor is also the output's name, so a part of a
  // split gives a name such as split:1.
  std::string OutputName(const Tensor& t) const { return node_of_.at(&t); }
  const tensorflow::GraphDef& Graph() const { return graph_; }

  // The proposal node: the feature maps, then the anchor and exponent tables as constants; a
  // fixed image size leaves the image information out.
  bool WriteProposal(const qxir::DetectionPostProcessLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const DetectionPostProcessAttr& a = layer.attr;
    // Counts the maps as the MXNet writer does, but without a limit of five: the node is told
    // their number in N, and no places are filled up.
    const size_t maps = in.size() < 3 ? 0 : in.size() - 3;
    const Tensor& out = *layer.output_tensors.at(0);
    // The front end keeps the sort options at false.
    if (maps == 0 || in.back() != nullptr || !a.image_size_fixed || a.skip_nms || a.stable_sort || a.use_special_sort ||
        layer.output_tensors.size() != 1 || out.element_type != Tensor::INT32) {
      why = "only the post-process of a fixed image size with the suppression and without a stable sort is written";
      return false;
    }
    std::vector<std::string> inputs;
    for (size_t k = 0; k < maps; ++k) inputs.push_back(Feature(*in[k]));
    // The two tables follow the maps. Their constants carry the node's name in front of the
    // tensor's, so two proposals that share a table still get distinct node names.
    for (size_t k = maps; k < maps + 2; ++k) {
      const std::vector<int32_t> values = Int32Values(*in[k]);
      std::string content(values.size() * 4, '\0');
      for (size_t v = 0; v < values.size(); ++v) {
        for (int byte = 0; byte < 4; ++byte) {
          // Writes the lowest byte first whatever the host's order: 258 becomes 02 01 00 00.
          // Converting to unsigned makes the shift of a negative value well defined.
          content[4 * v + byte] = static_cast<char>(static_cast<uint32_t>(values[v]) >> (8 * byte));
        }
      }
      Const(name + "_" + in[k]->name, in[k]->shape, content, tensorflow::DT_INT32);
      inputs.push_back(name + "_" + in[k]->name);
    }
    tensorflow::NodeDef* n = Add(name, "TnxQuantiProposal", inputs);
    // A generic lambda because the attribute lists have different element types; each value is
    // stored as an int64. A second call with the same key would append to the list, not replace
    // it.
    const auto list = [&](const std::string& key, const auto& values) {
      auto* l = (*n->mutable_attr())[key].mutable_list();
      for (const auto v : values) l->add_i(static_cast<int64_t>(v));
    };
    list("input_shifts", std::vector<int32_t>{a.score_shift});
    // As in the MXNet writer, this comes from the exponent table's shift and not from the layer's
    // attributes.
    SetI(n, "exp_shift", in[maps + 1]->shift.at(0));
    list("use_clippings", a.use_clipping_list);
    list("stride_h", a.feature_stride_h);
    list("stride_w", a.feature_stride_w);
    list("num_anchors", a.num_anchors);
    list("anchor_start_addr", a.anchor_start_addr);
    SetI(n, "box_filter_threshold", a.box_filter_threshold);
    list("class_nums", a.class_num_list);
    list("class_offsets", a.class_offset_list);
    list("class_threshold_indexes", a.class_threshold_indexes);
    list("class_threshold_values", a.class_threshold_values);
    SetS(n, "im_info_type", "hw");
    SetI(n, "image_height", a.image_h);
    SetI(n, "image_width", a.image_w);
    SetI(n, "nms_threshold", a.nms_threshold);
    SetI(n, "nms_output_bbox_num", a.nms_output_bbox_num);
    SetI(n, "nms_margin", a.nms_margin);
    SetI(n, "seed", a.initial_seed);
    SetI(n, "ignore_value", a.padding_value);
    list("h_block_size_list", a.__h_block_size_list__);
    list("w_block_size_list", a.__w_block_size_list__);
    SetB(n, "image_size_fixed", true);
    SetI(n, "N", static_cast<int64_t>(maps));
    Produce(out, name);
    // Lets WriteRoiAlign and WriteRcnn accept this tensor as a box list.
    proposals_.insert(&out);
    return true;
  }

  // The RoiAlign of a proposal's box list: the feature maps, then the boxes.
  bool WriteRoiAlign(const qxir::ROIAlignLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const qxir::RoiAlignAttr& a = layer.attr;
    const size_t maps = in.size() - 1;
    // The light interpolation is refused here, while the MXNet operator has an attribute for it.
    // The origin of the boxes was already tested by Write.
    if (maps < 1 || a.is_fpn_roiresize || a.use_box_scale || a.correct_roi || a.aligned || a.light_inter_linear) {
      why =
          "only a RoiAlign without the FPN resize, box scaling, the corrected box size or the light interpolation "
          "is written";
      return false;
    }
    std::vector<std::string> inputs;
    for (size_t k = 0; k < maps; ++k) inputs.push_back(Feature(*in[k]));
    inputs.push_back(Feature(*in.back()));
    tensorflow::NodeDef* n = Add(name, "TnxQuantiRoiAlign", inputs);
    const auto list = [&](const std::string& key, const auto& values) {
      auto* l = (*n->mutable_attr())[key].mutable_list();
      for (const auto v : values) l->add_i(static_cast<int64_t>(v));
    };
    list("output_size", std::vector<int32_t>{a.output_shape.first, a.output_shape.second});
    list("stride_h", a.feature_stride_h);
    list("stride_w", a.feature_stride_w);
    SetI(n, "base_image_scale", a.base_image_scale);
    SetI(n, "middle_layer_id", a.middle_layer_id);
    SetI(n, "force_num_pooling", a.num_pooling);
    SetI(n, "max_num_pooling", a.max_num_pooling);
    SetS(n, "pool_method", a.pool_method == qxir::RoiAlignAttr::AVG ? "avg" : "max");
    static const char* const kPadding[] = {"shrink", "zero", "nearst", "border"};
    SetS(n, "padding_mode", kPadding[static_cast<size_t>(a.padding_mode) & 3]);
    SetI(n, "area_index", a.area_index);
    SetB(n, "use_box_augmentation", a.box_augmentation);
    auto* params = (*n->mutable_attr())["box_augmentation_params"].mutable_list();
    // These are the one RoiAlign list stored as floats; the MXNet node gets the same values as
    // integers in a text.
    for (const auto v : a.box_augmentation_params) params->add_f(static_cast<float>(v));
    SetB(n, "clip_box", a.clip_box);
    SetI(n, "N", static_cast<int64_t>(maps));
    Produce(*layer.output_tensors.at(0), name);
    return true;
  }

  // The R-CNN post-process of a proposal's box list, the class logits and the box deltas; a fixed
  // image size leaves the image information out. Its second output is the node's name and "_1".
  bool WriteRcnn(const qxir::RcnnPostProcessLayer& layer, const std::string& name, std::string& why) {
    const auto& in = layer.input_tensors;
    const qxir::RcnnPostProcessAttr& a = layer.attr;
    // The same slots as in the MXNet writer: boxes, logits, deltas and a null for the image
    // information. The size is tested first, so the indexing that follows stays in range.
    if (in.size() != 4 || in[0] == nullptr || proposals_.count(in[0].get()) == 0 || in[3] != nullptr ||
        !a.image_size_fixed || layer.output_tensors.size() != 2) {
      why = "only the post-process of a proposal's box list at a fixed image size is written";
      return false;
    }
    tensorflow::NodeDef* n = Add(name, "TnxPostProcessRcnn", {Feature(*in[0]), Feature(*in[1]), Feature(*in[2])});
    // Stores the floats themselves, so no digits are lost, unlike the text attributes of MXNet.
    const auto floats = [&](const std::string& key, const std::vector<float>& values) {
      auto* l = (*n->mutable_attr())[key].mutable_list();
      for (const float v : values) l->add_f(v);
    };
    (*n->mutable_attr())["score_threshold"].set_f(a.score_threshold);
    floats("bbox_delta_std", a.bbox_delta_std);
    floats("bbox_delta_mean", a.bbox_delta_mean);
    SetI(n, "num_classes", a.class_number);
    SetB(n, "image_size_fixed", true);
    SetI(n, "image_height", a.original_img_h);
    SetI(n, "image_width", a.original_img_w);
    SetS(n, "im_info_type", "hw");
    (*n->mutable_attr())["nms_threshold"].set_f(a.nms_threshold);
    SetI(n, "post_nms_top_n", a.nms_top_n);
    Produce(*layer.output_tensors[0], name);
    Produce(*layer.output_tensors[1], name + "_1");
    return true;
  }

 private:
  // Indexing the attribute map creates a missing key, and setting one again replaces its value.
  static void SetI(tensorflow::NodeDef* n, const std::string& key, int64_t v) { (*n->mutable_attr())[key].set_i(v); }
  static void SetS(tensorflow::NodeDef* n, const std::string& key, const std::string& v) {
    (*n->mutable_attr())[key].set_s(v);
  }
  static void SetB(tensorflow::NodeDef* n, const std::string& key, bool v) { (*n->mutable_attr())[key].set_b(v); }
  static void SetT(tensorflow::NodeDef* n, const std::string& key, tensorflow::DataType v) {
    (*n->mutable_attr())[key].set_type(v);
  }
  // Appends the pair to a list, so calling it twice for one key would leave four values.
  static void SetIs(tensorflow::NodeDef* n, const std::string& key, const qxir::SpatialPair& v) {
    auto* list = (*n->mutable_attr())[key].mutable_list();
    list->add_i(v.first);
    list->add_i(v.second);
  }

  // The node belongs to graph_, and the pointer is for setting attributes. The order of `inputs`
  // is kept, and the operators give meaning to it.
  tensorflow::NodeDef* Add(const std::string& name, const std::string& op,
                           const std::vector<std::string>& inputs = {}) {
    tensorflow::NodeDef* n = graph_.add_node();
    n->set_name(name);
    n->set_op(op);
    for (const std::string& i : inputs) n->add_input(i);
    return n;
  }
  // Adds a Const node and returns its tensor for further changes. The content has to match the
  // shape and the type: {4, 2} of int32 needs 4 * 2 * 4 = 32 bytes.
  tensorflow::TensorProto* Const(const std::string& name, const std::vector<uint32_t>& shape,
                                 const std::string& content, tensorflow::DataType type) {
    tensorflow::NodeDef* n = Add(name, "Const", {});
    auto* t = (*n->mutable_attr())["value"].mutable_tensor();
    t->set_dtype(type);
    for (uint32_t d : shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
    t->set_tensor_content(content);
    return t;
  }
  // Makes an int8 constant of `count` shifts, repeating a single one as Int8Shifts does.
  void Shifts(const std::string& name, const std::vector<int32_t>& shifts, size_t count) {
    const std::vector<int8_t> values = Int8Shifts(shifts, count);
    Const(name, {static_cast<uint32_t>(count)}, std::string(values.begin(), values.end()), tensorflow::DT_INT8);
  }
  // Records the text by which later nodes read the tensor. Helper nodes inside a layer are not
  // entered, as no layer tensor matches them.
  void Produce(const Tensor& out, const std::string& name) { node_of_[&out] = name; }

  // The TensorFlow front end converts no addition of its own, but its convolution adds a sum-in
  // feature to its accumulator: a depthwise 1 x 1 convolution of weights 1 over the first input,
  // with the second as its sum-in, adds them at the shift they share and saturates once, as the
  // addition does. Folding the sum into the convolution that makes one of the inputs would save
  // the extra pass, but saturates that convolution's output no longer, so its values could differ.
  bool WriteAddition(const qxir::ElementwiseAdd& add, const std::string& name, bool relu, std::string& why) {
    const Tensor& a = *add.input_tensors.at(0);
    const Tensor& c = *add.input_tensors.at(1);
    const Tensor& out = *add.output_tensors.at(0);
    // A tensor that is not 4-dimensional gives 0 channels and is refused below with the rest.
    const uint32_t channels = a.shape.size() == 4 ? a.shape[3] : 0;
    // Equal shapes rule out a broadcast addition, and equal shifts mean that the raw numbers can
    // be added as they are: 100 + 50 = 150, which saturates to 127.
    if (add.input_tensors.size() != 2 || channels == 0 || a.shape != c.shape || a.shape != out.shape ||
        a.element_type != Tensor::INT8 || c.element_type != Tensor::INT8 || a.shift.size() != 1 || a.shift != c.shift ||
        a.shift != out.shift || add.round_mode != qxir::round_mode_t::FLOOR) {
      why = "only a truncating addition of two int8 features of one shape that keeps their shared shift is written";
      return false;
    }
    // One input channel per output channel makes the convolution depthwise, and the weight 1 at
    // the shift 0 passes the first operand through unchanged.
    Const(name + "_weight", {channels, 1, 1, 1}, std::string(channels, '\x01'), tensorflow::DT_INT8);
    Shifts(name + "_weight_shift", {0}, channels);
    tensorflow::NodeDef* n =
        Add(name, "TnxQuantiConvolution", {Feature(a), name + "_weight", "", Feature(c), name + "_weight_shift", ""});
    SetS(n, "data_format", "NHWC");
    SetIs(n, "strides", {1, 1});
    SetIs(n, "pads", {0, 0});
    SetI(n, "filters", channels);
    SetB(n, "use_bias", false);
    SetB(n, "elementwise_input", true);
    SetS(n, "activation", relu ? "relu" : "none");
    SetI(n, "output_shift", a.shift[0]);
    SetT(n, "out_type", tensorflow::DT_INT8);
    SetB(n, "disable_output_quantization", false);
    // A folded Relu is skipped when its turn comes, so its output has to be entered here, or its
    // readers would find no node.
    Produce(relu ? *walk_.activation_of.at(&add)->output_tensors.at(0) : out, name);
    return true;
  }

  // The TensorFlow front end converts a ReLU only as its convolution's activation: one that no
  // convolution takes (its input read by other layers too, or made by another kind of layer) is a
  // depthwise 1 x 1 convolution of weights 1 with the Relu, which keeps the input's shift.
  bool WriteRelu(const qxir::Layer& relu, const std::string& name, std::string& why) {
    const Tensor& x = *relu.input_tensors.at(0);
    const Tensor& out = *relu.output_tensors.at(0);
    if (x.shape.size() != 4 || x.element_type != Tensor::INT8 || x.shift.size() != 1 || out.shift != x.shift) {
      why = "only a ReLU of int8 values that keeps its input's shift is written";
      return false;
    }
    const uint32_t channels = x.shape[3];
    // The weight 1, the bias 0 and an output at the input's shift leave the values as they are, so
    // the activation does the only work.
    WriteOnesConvolution(name, Feature(x), {channels, 1, 1, 1}, std::string(channels, '\x01'),
                         std::vector<int32_t>(channels, 0), x.shift, true);
    Produce(out, name);
    return true;
  }

  // The TensorFlow front end converts no bounded ReLU: with c = 127 - b, min(relu(x), b) is
  // relu(sat(x + c) - c), as x + c saturates at 127 exactly where x passes b and cannot saturate
  // below. Two depthwise convolutions of weights 1, biases c and -c (the second with a Relu), each
  // over the map's own channels; both keep the input's shift, so neither requantises.
  bool WriteBoundedRelu(const qxir::ReluX& relu, const std::string& name, std::string& why) {
    const Tensor& x = *relu.input_tensors.at(0);
    const Tensor& out = *relu.output_tensors.at(0);
    if (x.shape.size() != 4 || x.element_type != Tensor::INT8 || x.shift.size() != 1 || out.shift != x.shift) {
      why = "only a bounded ReLU of int8 values that keeps its input's shift is written";
      return false;
    }
    const uint32_t channels = x.shape[3];
    // For a bound of 6 the headroom is 121. An input of 10 gives 131, saturates to 127 and comes
    // back as 6; an input of -5 gives 116 and then -5, which the Relu makes 0; -128 gives -7 and
    // does not saturate. A bound of 127 or more gives 0 and a plain ReLU.
    const int32_t headroom = 127 - static_cast<int32_t>(std::min<uint32_t>(relu.x, 127));
    const std::string ones(channels, '\x01');
    const std::string raised = name + "_raised";
    // The raised map has no Relu: negative inputs have to reach the second convolution unharmed.
    // It is known by name only, since no layer tensor stands for it.
    WriteOnesConvolution(raised, Feature(x), {channels, 1, 1, 1}, ones, std::vector<int32_t>(channels, headroom),
                         x.shift, false);
    WriteOnesConvolution(name, raised, {channels, 1, 1, 1}, ones, std::vector<int32_t>(channels, -headroom), x.shift,
                         true);
    Produce(out, name);
    return true;
  }

  // The TensorFlow front end converts no leaky ReLU: y = x for x >= 0 and floor((x k + 2^(s-1)) /
  // 2^s) below, per channel k and s. A depthwise convolution of weights 1 and -1 with a Relu writes
  // relu(x) and n = relu(-x) side by side; a convolution of two outputs per pair keeps relu(x)
  // (weight 1 at the shift 0) and writes floor((2^(s-1) - k n) / 2^s) (weight -k at the weight
  // shift s, bias 2^(s-1)), and one of weights 1 and 1 adds the two.
  // n saturates at 127 for x = -128: the writer takes the form only where that changes nothing.
  bool WriteLeakyRelu(const qxir::ScaleRelu& relu, const std::string& name, std::string& why) {
    const Tensor& x = *relu.input_tensors.at(0);
    const Tensor& out = *relu.output_tensors.at(0);
    const uint32_t channels = x.shape.size() == 4 ? x.shape[3] : 0;
    // A list of one entry serves all channels; otherwise channel c reads entry c.
    auto at = [](const auto& list, uint32_t c) { return static_cast<int64_t>(list[list.size() == 1 ? 0 : c]); };
    bool fits = channels != 0 && x.element_type == Tensor::INT8 && x.shift.size() == 1 && out.shift == x.shift &&
                (relu.scales.size() == 1 || relu.scales.size() == channels) &&
                (relu.shifts.size() == 1 || relu.shifts.size() == channels);
    // Rounds towards minus infinity without shifting a negative number: for v = -5 and s = 1 it
    // gives -((5 + 1) >> 1) = -3, the floor of -2.5.
    auto floor_div = [](int64_t v, int64_t s) { return v >= 0 ? v >> s : -((-v + (int64_t{1} << s) - 1) >> s); };
    for (uint32_t c = 0; fits && c < channels; ++c) {
      const int64_t k = at(relu.scales, c);
      const int64_t sh = at(relu.shifts, c);
      // Refuses a slope for which the inputs -128 and -127 give different results, as both reach
      // the second convolution as 127. k = 13, s = 7 passes: (64 - 1664) / 128 and (64 - 1651) /
      // 128 both have the floor -13. k = 1, s = 1 fails with -64 against -63. The limit of 128
      // lets -k fit an int8.
      fits = k >= 0 && k <= 128 && sh >= 1 && sh <= 20 &&
             floor_div((int64_t{1} << (sh - 1)) - k * 128, sh) == floor_div((int64_t{1} << (sh - 1)) - k * 127, sh);
    }
    if (!fits) {
      why =
          "only a leaky ReLU of int8 values that keeps its input's shift, with slopes k / 2^s of k at most 128 and "
          "s of 1 .. 20, is written";
      return false;
    }
    const std::string sides = name + "_sides";
    const std::string parts = name + "_parts";
    std::string signs;
    // Two weight bytes per channel, 1 and -1, so output 2c holds relu(x) and output 2c + 1 holds
    // relu(-x) of channel c. The order is what the weights of the next convolution rely on.
    for (uint32_t c = 0; c < channels; ++c) signs += "\x01\xff";
    WriteOnesConvolution(sides, Feature(x), {2 * channels, 1, 1, 1}, signs, std::vector<int32_t>(2 * channels, 0),
                         x.shift, true);
    std::string weights;
    std::vector<int32_t> biases, weight_shifts, bias_shifts;
    for (uint32_t c = 0; c < channels; ++c) {
      // With k = 13 and s = 7, an input of -100 gives the sides 0 and 100, then floor((64 - 1300)
      // / 128) = -10. For a positive input the second side is 0 and floor(64 / 128) = 0, so the
      // sum at the end is x itself.
      const int64_t k = at(relu.scales, c);
      const int64_t sh = at(relu.shifts, c);
      // Two rows of two weights: (1, 0) copies the first side and (0, -k) scales the second. A
      // brace list builds the string because the zero bytes would end a string literal.
      weights += std::string{'\x01', '\x00', '\x00', static_cast<char>(static_cast<int8_t>(-k))};
      // The bias 1 at one bit above the features' shift is 2^(s-1) at the accumulator's shift
      // (the second generation takes int8 bias values only).
      biases.insert(biases.end(), {0, 1});
      weight_shifts.insert(weight_shifts.end(), {0, static_cast<int32_t>(sh)});
      bias_shifts.insert(bias_shifts.end(), {x.shift[0], x.shift[0] + 1});
    }
    // No Relu here, as the second output of a pair holds the negative results. The weights have
    // two input channels per group, so a pair of sides stays within its own channel.
    WriteOnesConvolution(parts, sides, {2 * channels, 1, 1, 2}, weights, biases, x.shift, false, weight_shifts,
                         bias_shifts);
    // Adds the two parts of each channel. At least one of them is zero for any input, so the sum
    // cannot leave the int8 range.
    WriteOnesConvolution(name, parts, {channels, 1, 1, 2}, std::string(size_t{2} * channels, '\x01'),
                         std::vector<int32_t>(channels, 0), x.shift, false);
    Produce(out, name);
    return true;
  }

  // The TensorFlow front end converts no nearest upsampling: a depthwise 2 x 2 deconvolution of
  // stride 2 and weights 1 writes each input value to its 2 x 2 block.
  bool WriteUpsampling(const qxir::NearestUpsample& up, const std::string& name, std::string& why) {
    const Tensor& x = *up.input_tensors.at(0);
    const Tensor& out = *up.output_tensors.at(0);
    // The input must be 4-dimensional before its channel count is read below, and the equal shifts
    // let the weight 1 copy the values as they are.
    const bool by_two = up.deprecated_factor == qxir::NearestUpsample::kUnsetFactor &&
                        up.factor == std::pair<uint32_t, uint32_t>{2, 2} && x.shape.size() == 4 &&
                        x.element_type == Tensor::INT8 && x.shift.size() == 1 && out.shift == x.shift;
    if (!by_two) {
      why =
          "only a nearest upsampling by 2 of int8 values that keeps the shift is written (the deconvolution's "
          "stride is 2)";
      return false;
    }
    const uint32_t channels = x.shape[3];
    // Four ones per channel fill the 2 x 2 kernel. The stride equals the kernel size, so the
    // blocks do not overlap and an output value comes from one input value. A depthwise weight
    // needs no reordering, since its last dimension is 1.
    Const(name + "_weight", {channels, 2, 2, 1}, std::string(size_t{4} * channels, '\x01'), tensorflow::DT_INT8);
    Shifts(name + "_weight_shift", {0}, channels);
    // The bias adds nothing; it is written with one zero per channel and the input's shift, to go
    // with use_bias set to true.
    const std::vector<int32_t> zero(channels, 0);
    Const(name + "_bias", {channels}, std::string(reinterpret_cast<const char*>(zero.data()), zero.size() * 4),
          tensorflow::DT_INT32);
    Shifts(name + "_bias_shift", x.shift, channels);
    tensorflow::NodeDef* n =
        Add(name, "TnxQuantiDeconvolution",
            {Feature(x), name + "_weight", name + "_weight_shift", name + "_bias", name + "_bias_shift", ""});
    SetS(n, "data_format", "NHWC");
    SetIs(n, "strides", {2, 2});
    SetIs(n, "pads", {0, 0});
    SetIs(n, "output_padding", {0, 0});
    SetI(n, "filters", channels);
    SetB(n, "use_bias", true);
    SetB(n, "elementwise_input", false);
    SetS(n, "activation", "none");
    SetI(n, "output_shift", x.shift[0]);
    SetT(n, "out_type", tensorflow::DT_INT8);
    Produce(out, name);
    return true;
  }

  // A 1 x 1 convolution `name` of int8 weights `weights` of `shape` (output channels, 1, 1,
  // input channels per group) and weight shift 0 over `input`, its output at `shift`.
  void WriteOnesConvolution(const std::string& name, const std::string& input, const std::vector<uint32_t>& shape,
                            const std::string& weights, const std::vector<int32_t>& biases,
                            const std::vector<int32_t>& shift, bool relu,
                            const std::vector<int32_t>& weight_shifts = {0},
                            const std::vector<int32_t>& bias_shifts = {}) {
    // The first dimension of the weight sets the filter count, and `biases` must have that many
    // values. No attribute names the groups; they show in the weight's last dimension. Nothing is
    // entered in node_of_, so the caller calls Produce for the convolution that makes the layer's
    // output.
    const uint32_t filters = shape[0];
    Const(name + "_weight", shape, weights, tensorflow::DT_INT8);
    // The default of a single 0 is repeated for every filter. WriteLeakyRelu passes a full list
    // instead, alternating 0 and the slope's shift.
    Shifts(name + "_weight_shift", weight_shifts, filters);
    Const(name + "_bias", {filters}, std::string(reinterpret_cast<const char*>(biases.data()), biases.size() * 4),
          tensorflow::DT_INT32);
    // Unless told, the biases carry the features' shift, as every bias of the zoo's convolutions.
    Shifts(name + "_bias_shift", bias_shifts.empty() ? shift : bias_shifts, filters);
    tensorflow::NodeDef* n =
        Add(name, "TnxQuantiConvolution",
            {input, name + "_weight", name + "_bias", "", name + "_weight_shift", name + "_bias_shift"});
    SetS(n, "data_format", "NHWC");
    SetIs(n, "strides", {1, 1});
    SetIs(n, "pads", {0, 0});
    SetI(n, "filters", filters);
    SetB(n, "use_bias", true);
    SetB(n, "elementwise_input", false);
    SetS(n, "activation", relu ? "relu" : "none");
    SetI(n, "output_shift", shift.at(0));
    SetT(n, "out_type", tensorflow::DT_INT8);
    SetB(n, "disable_output_quantization", false);
  }

  // Throws for a tensor that no written node makes, as in MxnetWriter.
  std::string Feature(const Tensor& t) const { return node_of_.at(&t); }

  const Walk& walk_;
  tensorflow::GraphDef graph_;
  // Holds the input text of a tensor: a node name, for a split's later parts with the output
  // number behind a colon.
  std::map<const Tensor*, std::string> node_of_;
  std::set<const Tensor*> proposals_;  // the box lists of the proposals written
};

// The input shapes, and with box lists the input names that give the inputs their order.
void AddInputOptions(const Walk& walk, std::vector<std::string>& options) {
  // Shapes and names are built in one order, the model input first: an input of {1, 8, 6, 3} with
  // a box list of {1, 100, 6} gives 1x8x6x3,1x100x6.
  std::string shapes = ShapeText(walk.input->shape), names = walk.input->name;
  for (const auto& boxes : walk.box_inputs) {
    shapes += "," + ShapeText(boxes->shape);
    names += "," + boxes->name;
  }
  options.insert(options.end(), {"--shape", shapes});
  // With a single input there is no order to settle, and the names are left out.
  if (!walk.box_inputs.empty()) options.insert(options.end(), {"--input-name", names});
}

// Drives either writer, which needs Input, BoxInput and Write. Returns an empty text on success
// and otherwise the reason, with the name of the layer that was refused.
template <class Writer>
std::string WriteLayers(const LayerList& layers, const Walk& walk, Writer& writer) {
  // Has to come first, since the input may be null when the walk found a problem.
  if (!walk.unsupported.empty()) return walk.unsupported;
  writer.Input(*walk.input);
  // The inputs are entered before any layer, so that the first layer reading one finds its node.
  for (const auto& boxes : walk.box_inputs) writer.BoxInput(*boxes);
  for (const auto& layer : layers) {
    std::string why;
    // The first refusal ends the run and leaves the writer half filled; the callers then do not
    // use it.
    if (!writer.Write(*layer, why)) return "layer " + layer->name + ": " + why;
  }
  return "";
}

}  // namespace

FrameworkModelFiles WriteMxnetModelFiles(const LayerList& layers, const std::string& dir, const std::string& name) {
  FrameworkModelFiles files;
  files.framework = "mxnet";
  // Additions do not take a Relu here, because the MulAdd node is written without an activation;
  // such a Relu becomes a node of its own.
  const Walk walk = WalkLayers(layers, false);
  MxnetWriter writer(walk);
  files.unsupported = WriteLayers(layers, walk, writer);
  // No file has been opened so far, so an unsupported model leaves nothing in `dir`.
  if (!files.unsupported.empty()) return files;
  files.model = dir + "/" + name + "-symbol.json";
  files.params = dir + "/" + name + ".params";
  // The directory has to exist, as a stream does not create one. The temporary stream is closed
  // when the statement ends.
  std::ofstream(files.model) << writer.Symbol(walk.outputs).dump();
  // Binary mode keeps newline bytes inside the records from being translated on platforms that do
  // so.
  std::ofstream(files.params, std::ios::binary) << writer.Params();
  files.options = {"--param", files.params};
  AddInputOptions(walk, files.options);
  for (const auto& t : walk.outputs) files.output_names.push_back(writer.OutputName(*t));
  return files;
}

FrameworkModelFiles WriteGraphDefModelFile(const LayerList& layers, const std::string& dir, const std::string& name) {
  FrameworkModelFiles files;
  files.framework = "tensorflow";
  // Additions become convolutions in this writer and can carry the Relu that follows them as their
  // activation.
  const Walk walk = WalkLayers(layers, true);
  GraphDefWriter writer(walk);
  files.unsupported = WriteLayers(layers, walk, writer);
  if (!files.unsupported.empty()) return files;
  files.model = dir + "/" + name + ".pb";
  // The weights are constants inside the graph, so this one file is the whole model and no --param
  // option is needed.
  std::ofstream(files.model, std::ios::binary) << writer.Graph().SerializeAsString();
  AddInputOptions(walk, files.options);
  for (const auto& t : walk.outputs) files.output_names.push_back(writer.OutputName(*t));
  return files;
}

}  // namespace qxdk::testing
