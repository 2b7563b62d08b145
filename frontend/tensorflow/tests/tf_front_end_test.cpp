// The TensorFlow front end on GraphDefs built here: reading, validation, model inputs, outputs,
// every operator's conversion and a few whole graphs.
#include "frontend/tensorflow/tf_front_end.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "frontend/tensorflow/proto/graph.pb.h"
#include "frontend/tensorflow/tf_front_end_context.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/whole_road.h"

namespace qxdk::tf {
namespace {

using tensorflow::NodeDef;
using Shape = std::vector<uint32_t>;

// ---- Graph building. ----

std::string Int8Bytes(const std::vector<int>& values) {
  // Builds the raw tensor_content of an int8 constant, one byte for each element in the order
  // given.
  std::string bytes;
  // The step through int8_t fixes the two's complement byte: -1 becomes 0xff and -128 becomes
  // 0x80. A value outside -128 to 127 would wrap without notice, so callers keep within the range.
  for (int v : values) bytes.push_back(static_cast<char>(static_cast<int8_t>(v)));
  return bytes;
}

std::string Int32Bytes(const std::vector<int32_t>& values) {
  // Builds the raw content of an int32 constant, four bytes for each element, lowest byte first.
  std::string bytes;
  for (int32_t v : values) {
    // The value is made unsigned before shifting, so a negative one shifts as a plain bit pattern.
    // -300 is 0xfffffed4 and is written as d4 fe ff ff; 300 is written as 2c 01 00 00.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff));
  }
  return bytes;
}

// The attribute setters go through the map's operator[], which adds the key when it is absent and
// otherwise yields the present entry. A test can therefore take a node from a builder such as Conv
// or Pool and call a setter again to change just one attribute.
void SetI(NodeDef* n, const std::string& key, int64_t v) { (*n->mutable_attr())[key].set_i(v); }
void SetS(NodeDef* n, const std::string& key, const std::string& v) { (*n->mutable_attr())[key].set_s(v); }
void SetB(NodeDef* n, const std::string& key, bool v) { (*n->mutable_attr())[key].set_b(v); }
void SetF(NodeDef* n, const std::string& key, float v) { (*n->mutable_attr())[key].set_f(v); }
// Takes the type as a plain int so that a test can also pass a number with no constant here, such
// as the 5 of the int16 cases.
void SetT(NodeDef* n, const std::string& key, int v) {
  (*n->mutable_attr())[key].set_type(static_cast<tensorflow::DataType>(v));
}
void SetIs(NodeDef* n, const std::string& key, const std::vector<int64_t>& v) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  // Clearing first makes a second call replace the list. Conv sets strides {1, 1}; a later SetIs
  // with {2, 2} must leave two entries and not {1, 1, 2, 2}.
  list->clear_i();
  for (int64_t x : v) list->add_i(x);
}
void SetFs(NodeDef* n, const std::string& key, const std::vector<float>& v) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  // As in SetIs, the old entries go first, so the list holds just the values of the last call.
  list->clear_f();
  for (float x : v) list->add_f(x);
}

// Builds a GraphDef node by node in the order of the calls. That order matters to the tests:
// validation, placeholder assignment and conversion are all checked against graph order, and a
// feature has to be produced before the node that reads it.
struct Graph {
  tensorflow::GraphDef def;

  // Appends a node without looking for an equal name, which the concat cases use to give two nodes
  // the name "axis". The pointer stays usable while further nodes are added, since protobuf keeps
  // repeated messages as separate objects. An empty input string is added like another, so it
  // keeps its position.
  NodeDef* Add(const std::string& name, const std::string& op, const std::vector<std::string>& inputs = {}) {
    NodeDef* n = def.add_node();
    n->set_name(name);
    n->set_op(op);
    for (const auto& i : inputs) n->add_input(i);
    return n;
  }
  // The shape is recorded in the _output_shapes attribute as a list of one shape. A dimension of
  // -1 may be given; the front end is expected to turn a leading -1 into 1.
  NodeDef* Placeholder(const std::string& name, const std::vector<int64_t>& shape, int dtype = kDtInt8) {
    NodeDef* n = Add(name, "Placeholder");
    SetT(n, "dtype", dtype);
    // One shape entry is added for the placeholder's one output, and the dimensions then go into
    // that entry.
    auto* s = (*n->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
    for (int64_t d : shape) s->add_dim()->set_size(d);
    return n;
  }
  // Returns the tensor rather than the node, so that a caller can pass empty content and put the
  // value into int_val instead, as Scalar does. The content length is not checked against the
  // shape; several fault cases rely on making the two disagree.
  tensorflow::TensorProto* Const(const std::string& name, const std::vector<int64_t>& shape, const std::string& content,
                                 int dtype = kDtInt8) {
    NodeDef* n = Add(name, "Const");
    auto* t = (*n->mutable_attr())["value"].mutable_tensor();
    t->set_dtype(static_cast<tensorflow::DataType>(dtype));
    for (int64_t d : shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
    t->set_tensor_content(content);
    return t;
  }
  void Scalar(const std::string& name, int32_t value) {
    // A scalar has an empty dimension list, and its content stays empty because the number goes
    // into int_val. This is how the concat axis is given.
    auto* t = Const(name, {}, "", kDtInt32);
    t->add_int_val(value);
  }
  // A per-channel shift constant of `count` signed bytes.
  void Shifts(const std::string& name, const std::vector<int>& values) {
    // The length of the constant is the number of values, so a caller passes one shift for each
    // output channel.
    Const(name, {static_cast<int64_t>(values.size())}, Int8Bytes(values));
  }
  // Adds the layer that gives the features a shift. A placeholder's tensor has shift 0; after this
  // node it is 5 unless a test says otherwise.
  NodeDef* QuantiInput(const std::string& name, const std::string& x, int shift = 5) {
    NodeDef* n = Add(name, "TnxQuantiInput", {x});
    SetI(n, "output_shift", shift);
    return n;
  }
  // A convolution with the inputs feature, weight, bias, sum-in, weight shift, bias shift.
  NodeDef* Conv(const std::string& name, const std::string& x, const std::string& w, const std::string& ws,
                int filters) {
    // Six positions are laid down even though three are empty. Tests that want a bias, a sum-in or
    // a bias shift fill positions 2, 3 and 5 with set_input, which needs the entry to exist
    // already.
    NodeDef* n = Add(name, "TnxQuantiConvolution", {x, w, "", "", ws, ""});
    SetS(n, "data_format", "NHWC");
    SetIs(n, "strides", {1, 1});
    SetIs(n, "pads", {0, 0});
    SetI(n, "filters", filters);
    // Bias and sum-in are switched by these flags as well as by their input names, so a test that
    // names a bias also sets use_bias.
    SetB(n, "use_bias", false);
    SetB(n, "elementwise_input", false);
    SetS(n, "activation", "none");
    // The shift 4 is what the convolution tables expect on the output tensor. No dilation_rate is
    // set, so a plain Conv also covers the default dilation of 1.
    SetI(n, "output_shift", 4);
    SetT(n, "out_type", kDtInt8);
    SetB(n, "disable_output_quantization", false);
    return n;
  }
  // The one k, s and p are used for both height and width. The convention "valid" rounds the
  // output size down; a test replaces it by "full" to round up.
  NodeDef* Pool(const std::string& name, const std::string& x, const std::string& type, int k, int s, int p) {
    NodeDef* n = Add(name, "TnxQuantiPooling", {x});
    SetS(n, "data_format", "NHWC");
    SetIs(n, "pool_size", {k, k});
    SetIs(n, "strides", {s, s});
    SetIs(n, "pads", {p, p});
    SetS(n, "pool_type", type);
    SetB(n, "global_pool", false);
    SetS(n, "pool_convention", "valid");
    SetT(n, "dtype", kDtInt8);
    // With these two shifts the tables expect a result_right_shift of 9 = 6 + 3 from the windowed
    // poolings, an output tensor at shift 6, and a result_right_shift of 3 from the global average
    // pooling.
    SetI(n, "output_shift", 6);
    SetI(n, "scale_shift", 3);
    return n;
  }
};

// A weight constant of `shape` (o, kh, kw, i) with data 1, 2, ... and `o` shifts.
void AddWeights(Graph& g, const std::string& w, const std::string& ws, const std::vector<int64_t>& shape) {
  // The element count is the product of the dimensions, for example 16 * 3 * 3 * 3 = 432 for the
  // first convolution case.
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  std::vector<int> data;
  // The values are i % 100, so they stay between 0 and 99 and fit a signed byte however large the
  // shape is. Element 100 is 0 again.
  for (int64_t i = 0; i < count; ++i) data.push_back(static_cast<int>(i % 100));
  g.Const(w, shape, Int8Bytes(data));
  // One shift of 7 is given for each of the shape[0] kernels, the count the weight tensor is
  // expected to carry.
  g.Shifts(ws, std::vector<int>(static_cast<size_t>(shape[0]), 7));
}

std::string SaveGraph(const tensorflow::GraphDef& def) {
  // The process id keeps test processes running side by side apart, and the counter keeps the
  // calls within one process apart. The caller removes the file.
  static int counter = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    ("qxdk_tf_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".pb");
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The path
  // is returned only after that, and the reader finds the whole file.
  std::ofstream(path, std::ios::binary) << def.SerializeAsString();
  return path.string();
}

// Runs every step of the front end, keeping the context for inspection.
struct FrontEndRun {
  // The context is filled by the steps and stays readable afterwards: tests look at its tensors by
  // name, at its layers by position and at its constants.
  TfFrontEndContext ctx;
  // Both input and result: a test sets names, shapes, sources and outputs here before Steps, and
  // the front end writes the names, shapes and sources it settled on back into the same fields.
  CompilerCommandLine options;

  // The order of the steps is fixed by what each one reads. The tables come from the parsed graph,
  // placeholders become tensors before a layer can read them, and outputs can be marked only once
  // their tensors exist.
  void Steps(const tensorflow::GraphDef& def, bool convert = true) {
    options.model_file = SaveGraph(def);
    ReadGraphFile(ctx, options.model_file);
    // The graph has been read into the context by now, so the file can go before the later steps
    // run.
    std::filesystem::remove(options.model_file);
    BuildTables(ctx);
    ValidateNodes(ctx);
    AssignPlaceholders(ctx, options);
    // Tests of validation and of model inputs stop here. Their graphs may name inputs that no node
    // provides, such as "w" and "ws", which conversion would refuse.
    if (!convert) return;
    ConvertNodes(ctx);
    MarkOutputs(ctx, options);
  }
  // A name without a tensor makes at() throw std::out_of_range, which fails the test instead of
  // inventing an entry.
  const qxir::Tensor& T(const std::string& name) const { return *ctx.tensors.at(name); }
  std::vector<std::string> LayerNames() const {
    std::vector<std::string> names;
    for (const auto& l : ctx.layers) names.push_back(l->name);
    return names;
  }
  // The kinds are taken as text, so a failed comparison prints readable layer names and a whole
  // graph can be checked as one list.
  std::vector<std::string> LayerKinds() const {
    std::vector<std::string> kinds;
    for (const auto& l : ctx.layers) kinds.push_back(qxir::LayerTypeName(l->GetLayerType()));
    return kinds;
  }
  size_t LayerIndex(const std::string& name) const {
    for (size_t i = 0; i < ctx.layers.size(); ++i) {
      if (ctx.layers[i]->name == name) return i;
    }
    // The failure is recorded without stopping, because only a void function could use the fatal
    // form. Index 0 is returned so that the caller can go on to its own checks.
    ADD_FAILURE() << "no layer " << name;
    return 0;
  }
};

// Reads a tensor's bytes back as int32 in the byte order of the machine. A remainder of fewer than
// four bytes would be dropped by the division, so 16 bytes give four values.
std::vector<int32_t> Data32(const qxir::Tensor& t) {
  const auto* p = reinterpret_cast<const int32_t*>(t.data.data());
  return std::vector<int32_t>(p, p + t.data.size() / 4);
}

// ---- Attributes read off the layers. ----

// Every attribute of a layer by its field name, numbers as doubles (exact for every field type),
// so that tables can state a layer's whole record. Kinds without attributes give no entry.
using Attributes = std::map<std::string, std::vector<double>>;

// The general form takes single numbers, flags and enums and makes a list of one. The pair
// overload and the vector template below are better matches for their types, so AttributesOf can
// call Num on each field alike.
template <class T>
std::vector<double> Num(T v) {
  return {static_cast<double>(v)};
}
std::vector<double> Num(qxir::SpatialPair p) { return {static_cast<double>(p.first), static_cast<double>(p.second)}; }
template <class T>
std::vector<double> Num(const std::vector<T>& v) {
  // The range constructor converts element by element, so lists of different integer and float
  // types all become comparable lists of doubles.
  return std::vector<double>(v.begin(), v.end());
}

template <class L>
const L* As(const qxir::Layer& layer) {
  // The pointer form of dynamic_cast gives null for another kind of layer, which lets AttributesOf
  // test one kind after another without exceptions.
  return dynamic_cast<const L*>(&layer);
}

// Tries the kinds one by one and returns the record of the first match. The archive test compares
// layers through this map, so a new attribute of a listed layer has to be added here before a
// difference in it can show.
Attributes AttributesOf(const qxir::Layer& layer) {
  if (const auto* l = As<qxir::ConvolutionLayer>(layer)) {
    return {{"stride", Num(l->stride)},
            {"padding", Num(l->padding)},
            {"dilation", Num(l->dilation)},
            {"enable_rounding", Num(l->enable_rounding)},
            {"align_output_shift", Num(l->align_output_shift)}};
  }
  if (const auto* l = As<qxir::DeconvolutionLayer>(layer)) {
    return {{"stride", Num(l->stride)},
            {"padding", Num(l->padding)},
            {"output_padding", Num(l->output_padding)},
            {"dilation", Num(l->dilation)},
            {"enable_rounding", Num(l->enable_rounding)}};
  }
  if (const auto* l = As<qxir::MaxPoolingLayer>(layer)) {
    // The fields are spelled as in the layer, because the expected tables look them up by these
    // keys and a comparison of whole maps fails on a key too many or too few.
    return {{"kernel", Num(l->kernel)},     {"stride", Num(l->stride)},
            {"padding", Num(l->padding)},   {"result_right_shift", Num(l->result_right_shift)},
            {"pad_mode", Num(l->pad_mode)}, {"heatmap_mode", Num(l->heatmap_mode)}};
  }
  if (const auto* l = As<qxir::AvgPoolingLayer>(layer)) {
    return {{"kernel", Num(l->kernel)},
            {"stride", Num(l->stride)},
            {"padding", Num(l->padding)},
            {"result_right_shift", Num(l->result_right_shift)}};
  }
  if (const auto* l = As<qxir::GlobalAvgPoolingLayer>(layer)) {
    return {{"result_right_shift", Num(l->result_right_shift)}, {"sum_right_shift", Num(l->sum_right_shift)}};
  }
  if (const auto* l = As<qxir::RoiResizeLayer>(layer)) {
    // The region is written as left, top, right, bottom. For an input 10 high and 20 wide the
    // expected entry is therefore {0, 0, 20, 10}, with the width before the height.
    return {{"roi_",
             {static_cast<double>(l->roi_.left), static_cast<double>(l->roi_.top), static_cast<double>(l->roi_.right),
              static_cast<double>(l->roi_.bottom)}},
            {"pad_mode_", Num(l->pad_mode_)},
            {"align_mode_", Num(l->align_mode_)},
            {"interpolation_mode_", Num(l->interpolation_mode_)},
            {"is_interpolate_twice", Num(l->is_interpolate_twice)},
            {"precision_bit_num_",
             {static_cast<double>(l->precision_bit_num_.first), static_cast<double>(l->precision_bit_num_.second)}},
            {"start_offset_", Num(l->start_offset_)},
            {"step_", Num(l->step_)},
            {"calibrate_step_block_size_", Num(l->calibrate_step_block_size_)},
            {"pad_value_", Num(l->pad_value_)},
            {"pad_value_uv_", Num(l->pad_value_uv_)},
            {"is_input_uint8_", Num(l->is_input_uint8_)},
            {"is_output_uint8_", Num(l->is_output_uint8_)}};
  }
  if (const auto* l = As<qxir::PadLayer>(layer)) {
    return {{"mode", Num(l->mode)},
            {"constant_value", Num(l->constant_value)},
            {"pad_before", Num(l->pad_before)},
            {"pad_after", Num(l->pad_after)}};
  }
  if (const auto* l = As<qxir::ShuffleLayer>(layer)) return {{"shuffle_index", Num(l->shuffle_index)}};
  if (const auto* l = As<qxir::ChannelMaxLayer>(layer)) {
    return {{"keep_score", Num(l->keep_score)},
            {"keep_index", Num(l->keep_index)},
            {"run_length_encoding", Num(l->run_length_encoding)},
            {"class_offset", Num(l->class_offset)},
            {"group_number", Num(l->group_number)}};
  }
  if (const auto* l = As<qxir::LinearPolynomial>(layer)) {
    return {{"precision", Num(l->precision)}, {"per_channel_mode", Num(l->per_channel_mode)}};
  }
  if (const auto* l = As<qxir::ROIAlignLayer>(layer)) {
    // A reference to the attribute block avoids copying its lists and keeps the entries short.
    const qxir::RoiAlignAttr& a = l->attr;
    return {{"output_shape", Num(a.output_shape)},
            {"feature_stride_h", Num(a.feature_stride_h)},
            {"feature_stride_w", Num(a.feature_stride_w)},
            {"base_image_scale", Num(a.base_image_scale)},
            {"middle_layer_id", Num(a.middle_layer_id)},
            {"ignore_score_value", Num(a.ignore_score_value)},
            {"num_pooling", Num(a.num_pooling)},
            {"max_num_pooling", Num(a.max_num_pooling)},
            {"pool_method", Num(a.pool_method)},
            {"padding_mode", Num(a.padding_mode)},
            {"area_index", Num(a.area_index)},
            {"clip_box", Num(a.clip_box)},
            {"box_augmentation", Num(a.box_augmentation)},
            {"box_augmentation_params", Num(a.box_augmentation_params)},
            {"use_box_scale", Num(a.use_box_scale)},
            {"box_scale_params", Num(a.box_scale_params)},
            {"is_fpn_roiresize", Num(a.is_fpn_roiresize)},
            {"legacy_roi", Num(a.legacy_roi)},
            {"light_inter_linear", Num(a.light_inter_linear)},
            {"aligned", Num(a.aligned)},
            {"step_shift", Num(a.step_shift)},
            {"roi_shift", Num(a.roi_shift)},
            {"correct_roi", Num(a.correct_roi)}};
  }
  if (const auto* l = As<qxir::DetectionPostProcessLayer>(layer)) {
    // The block sizes, thresholds and class tables are lists of varying length; each becomes one
    // map entry, so a list that keeps a default length shows as a difference.
    const DetectionPostProcessAttr& a = l->attr;
    return {{"padding_value", Num(a.padding_value)},
            {"nms_threshold", Num(a.nms_threshold)},
            {"nms_output_bbox_num", Num(a.nms_output_bbox_num)},
            {"nms_margin", Num(a.nms_margin)},
            {"score_shift", Num(a.score_shift)},
            {"box_filter_threshold", Num(a.box_filter_threshold)},
            {"image_h", Num(a.image_h)},
            {"image_w", Num(a.image_w)},
            {"initial_seed", Num(a.initial_seed)},
            {"use_clipping_list", Num(a.use_clipping_list)},
            {"anchor_start_addr", Num(a.anchor_start_addr)},
            {"class_num_list", Num(a.class_num_list)},
            {"class_offset_list", Num(a.class_offset_list)},
            {"class_threshold_indexes", Num(a.class_threshold_indexes)},
            {"class_threshold_values", Num(a.class_threshold_values)},
            {"feature_stride_h", Num(a.feature_stride_h)},
            {"feature_stride_w", Num(a.feature_stride_w)},
            {"num_anchors", Num(a.num_anchors)},
            {"__h_block_size_list__", Num(a.__h_block_size_list__)},
            {"__w_block_size_list__", Num(a.__w_block_size_list__)},
            {"skip_nms", Num(a.skip_nms)},
            {"stable_sort", Num(a.stable_sort)},
            {"image_size_fixed", Num(a.image_size_fixed)},
            {"use_special_sort", Num(a.use_special_sort)}};
  }
  if (const auto* l = As<qxir::RcnnPostProcessLayer>(layer)) {
    const qxir::RcnnPostProcessAttr& a = l->attr;
    return {{"original_img_h", Num(a.original_img_h)},
            {"original_img_w", Num(a.original_img_w)},
            {"nms_threshold", Num(a.nms_threshold)},
            {"class_number", Num(a.class_number)},
            {"nms_top_n", Num(a.nms_top_n)},
            {"score_threshold", Num(a.score_threshold)},
            {"bbox_delta_mean", Num(a.bbox_delta_mean)},
            {"bbox_delta_std", Num(a.bbox_delta_std)},
            {"image_size_fixed", Num(a.image_size_fixed)}};
  }
  // A kind that is not listed gives an empty map. Two such layers compare equal here whatever they
  // are, so callers compare the layer type separately.
  return {};
}

// ---- Reading and validation. ----

TEST(TfFrontEndDeathTest, ReadingAndValidationStopAtTheFirstFault) {
  // A row is a label for failures, a function that adds the faulty nodes, and a regular expression
  // for the standard error text.
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string want;
  };
  const Case kCases[] = {
      {"convolution layout", [](Graph& g) { SetS(g.Conv("c", "x", "w", "ws", 1), "data_format", "NCHW"); },
       "(^|\n)ERROR: TnxQuantiConvolution operator data layout must in NHWC\n$"},
      {"convolution layout is checked before dilation",
       [](Graph& g) {
         // Both the layout and the dilation are wrong here. The expected text is the one about the
         // layout, which pins the order of the two checks.
         auto* c = g.Conv("c", "x", "w", "ws", 1);
         SetS(c, "data_format", "NCHW");
         SetIs(c, "dilation_rate", {3, 3});
       },
       "(^|\n)ERROR: TnxQuantiConvolution operator data layout must in NHWC\n$"},
      {"convolution dilation 3",
       [](Graph& g) {
         // The first component is allowed and only the second is 3, so a check that looked at the
         // height alone would let this row through.
         SetIs(g.Conv("c", "x", "w", "ws", 1), "dilation_rate", {1, 3});
       },
       "(^|\n)ERROR: TnxQuantiConvolution operator only supports dilation rate equal or less than 2\n$"},
      {"deconvolution dilation before strides",
       [](Graph& g) {
         // Dilation {2, 2} and strides {1, 1} are both refused for a deconvolution. The expected
         // message shows that dilation is looked at first.
         auto* d = g.Add("d", "TnxQuantiDeconvolution");
         SetS(d, "data_format", "NHWC");
         SetIs(d, "dilation_rate", {2, 2});
         SetIs(d, "strides", {1, 1});
       },
       "(^|\n)ERROR: TnxQuantiDeconvolution operator only supports dilation rate of 1\n$"},
      {"deconvolution strides",
       [](Graph& g) {
         // Only the width stride differs from 2, so both components have to be compared.
         auto* d = g.Add("d", "TnxQuantiDeconvolution");
         SetS(d, "data_format", "NHWC");
         SetIs(d, "strides", {2, 1});
       },
       "(^|\n)ERROR: TnxQuantiDeconvolution operator only support strides of 2\n$"},
      {"deconvolution layout", [](Graph& g) { SetS(g.Add("d", "TnxQuantiDeconvolution"), "data_format", "NCHW"); },
       "(^|\n)ERROR: TnxQuantiDeconvolution operator data layout must be NHWC\n$"},
      {"pooling layout", [](Graph& g) { SetS(g.Pool("p", "x", "max", 2, 2, 0), "data_format", "NCHW"); },
       "(^|\n)ERROR: TnxQuantiPooling operator data layout must be NHWC\n$"},
      {"concat on height",
       [](Graph& g) {
         // In NHWC order the axis 1 is the height and 3 is the channels. The axis is the last
         // input and is given as a constant node.
         g.Scalar("axis", 1);
         g.Add("cat", "ConcatV2", {"a", "b", "axis"});
       },
       "(^|\n)ERROR: Tnx only support concating on channel dimention\n$"},
      {"concat axis that is no constant",
       [](Graph& g) {
         // The last input "b" names no constant, so there is no axis to read; the row expects the
         // same message as a wrong axis.
         g.Add("cat", "ConcatV2", {"a", "b"});
       },
       "(^|\n)ERROR: Tnx only support concating on channel dimention\n$"},
      {"channel argmax of int32", [](Graph& g) { SetT(g.Add("m", "TnxPostProcessChannelArgmax"), "dtype", kDtInt32); },
       "(^|\n)ERROR: TnxPostProcessChannelArgmax operator only accepts data type of int8\n$"},
      {"shuffle on width", [](Graph& g) { SetI(g.Add("s", "TnxQuantiShuffle"), "axis", 2); },
       "(^|\n)ERROR: TnxQuantiShuffle only supports shuffling on channel dimention\n$"},
      {"split on width",
       [](Graph& g) {
         // num_splits is given as well, because a split without it ends in an exception rather
         // than in this message.
         auto* s = g.Add("s", "TnxQuantiSplit");
         SetI(s, "axis", 2);
         SetI(s, "num_splits", 2);
       },
       "(^|\n)ERROR: TnxQuantiSplit only supports splitting on channel dimention\n$"},
      {"first faulty node in graph order wins",
       [](Graph& g) {
         // Three nodes are unacceptable in different ways. The unknown operator is only noted, the
         // shuffle stops the pass, and the convolution after it is not reached, so the shuffle's
         // message is the one expected.
         g.Add("x", "Softmax");
         SetI(g.Add("s", "TnxQuantiShuffle"), "axis", 1);
         SetS(g.Conv("c", "x", "w", "ws", 1), "data_format", "NCHW");
       },
       "(^|\n)ERROR: TnxQuantiShuffle only supports shuffling on channel dimention\n$"},
      {"unsupported operators once each, in byte order, after the whole pass",
       [](Graph& g) {
         // Softmax appears twice but is reported once. Byte order puts upper case before lower
         // case, giving Assign, NoOp, Softmax and then tnxQuantiInput, whose name differs from the
         // known operator only by its first letter. The pattern starts with a bare ^, so nothing
         // may come before the warnings.
         g.Add("a", "Softmax");
         g.Add("b", "NoOp");
         g.Add("c", "Softmax");
         g.Add("d", "tnxQuantiInput");
         g.Add("e", "Assign");
       },
       "^WARNING: Assign not supported by TNX\nWARNING: NoOp not supported by TNX\n"
       "WARNING: Softmax not supported by TNX\nWARNING: tnxQuantiInput not supported by TNX\n"
       "ERROR: There are some ops that Tnx does not support.\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    c.build(g);
    // The statement runs in a child process, so the exit ends only the child and the loop goes on
    // with the next row. Conversion is switched off: these faults have to be found before it.
    EXPECT_EXIT(FrontEndRun().Steps(g.def, false), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// An Identity is a second name for a constant only when its input is one. Here it reads a layer's
// output, so it adds neither a layer nor an entry in the constant table.
TEST(TfFrontEndTest, IdentityOfAFeatureNamesNoConstant) {
  Graph g;
  g.Placeholder("data", {1, 4, 4, 3});
  g.QuantiInput("q", "data");
  g.Add("out", "Identity", {"q"});
  FrontEndRun r;
  // Naming the output "q" keeps the check on its mark independent of the search for end nodes.
  r.options.tf_output_nodes = {"q"};
  r.Steps(g.def);
  EXPECT_EQ(r.LayerNames(), std::vector<std::string>{"q"});
  EXPECT_EQ(r.ctx.constants.count("out"), 0u);
  EXPECT_TRUE(r.T("q").is_model_output);
}

// The Identity "i" stands where the convolution wants its weight, but it leads to a feature. The
// error names "i", the input as the node wrote it, and not the "q" behind it.
TEST(TfFrontEndDeathTest, IdentityOfAFeatureReadAsAConstant) {
  Graph g;
  g.Placeholder("data", {1, 4, 4, 3});
  g.QuantiInput("q", "data");
  g.Add("i", "Identity", {"q"});
  g.Shifts("ws", {7});
  g.Conv("c", "q", "i", "ws", 1);
  EXPECT_EXIT(FrontEndRun().Steps(g.def), ::testing::ExitedWithCode(2),
              "(^|\n)ERROR: input \"i\" of layer c is not a constant\n$");
}

// Goes through the public entry rather than through FrontEndRun, since the cases are about the
// file itself: one that cannot be opened, one that does not parse, and one that parses to an empty
// graph.
TEST(TfFrontEndDeathTest, UnreadableFiles) {
  const std::string missing = "/nonexistent/dir/model.pb";
  CompilerCommandLine options;
  // The same options object is used for all three calls. The calls run in child processes, so
  // nothing they write into it reaches the parent.
  options.model_file = missing;
  EXPECT_EXIT(ConvertTensorFlowGraph(options), ::testing::ExitedWithCode(2),
              "(^|\n)ERROR: Failed to open given pb file --- /nonexistent/dir/model.pb\n$");
  const auto garbage = std::filesystem::temp_directory_path() / ("qxdk_tf_garbage_" + std::to_string(getpid()));
  std::ofstream(garbage, std::ios::binary) << std::string("\x0a\x7f\x01", 3);  // a node longer than the file
  // The path contains the process id, so the expected message has to be put together from it at
  // run time.
  options.model_file = garbage.string();
  EXPECT_EXIT(ConvertTensorFlowGraph(options), ::testing::ExitedWithCode(2),
              "(^|\n)ERROR: Cannot parse given pb file --- " + garbage.string() + ", as a binary proto\n$");
  // An empty file is a graph without nodes: no model input to compile.
  std::ofstream(garbage, std::ios::binary | std::ios::trunc);
  EXPECT_EXIT(
      ConvertTensorFlowGraph(options), ::testing::ExitedWithCode(2),
      "(^|\n)ERROR: Given pb file --- " + garbage.string() + " has no Placeholder node, so the model has no input\n$");
  // The file is removed only after the last death test, because each child opens it again.
  std::filesystem::remove(garbage);
}

// A missing attribute is reported by an exception with the map's own text and not by an exit. The
// test can therefore run in this process and compare the message exactly.
TEST(TfFrontEndTest, MissingAttributeThrowsWithTheKey) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string want;
  };
  const Case kCases[] = {
      {"convolution without data_format", [](Graph& g) { g.Add("c", "TnxQuantiConvolution"); },
       "CHECK failed: it != end(): key not found: data_format"},
      {"split without num_splits", [](Graph& g) { SetI(g.Add("s", "TnxQuantiSplit"), "axis", 3); },
       "CHECK failed: it != end(): key not found: num_splits"},
      {"proposal without image_size_fixed", [](Graph& g) { g.Add("p", "TnxQuantiProposal", {"x"}); },
       "CHECK failed: it != end(): key not found: image_size_fixed"},
  };
  for (const auto& c : kCases) {
    Graph g;
    c.build(g);
    try {
      // Conversion is off, so the key has to be missed by one of the earlier steps.
      FrontEndRun().Steps(g.def, false);
      // Reached only when nothing was thrown; without this line a row that passes validation would
      // count as a success. An exception of another type is not caught here and fails the test
      // through GoogleTest.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

// ---- Model inputs. ----

TEST(TfFrontEndTest, PlaceholdersReceiveShapesAndSources) {
  using Shapes = std::vector<std::vector<int32_t>>;
  // A row gives the options before the run and the same four options after it. The expected lists
  // are in graph order with one entry for each placeholder that remains an input. In the first row
  // the names are b, a with strides 0, 64, and the result is a, b, c with 64, 0, 0.
  struct Case {
    const char* name;
    bool im_info_c;  // a proposal reads placeholder c as its image information
    bool fixed;      // ... with a fixed image size
    std::vector<std::string> names;
    Shapes shapes;
    // Sources follow the given names by position. A placeholder without a name takes the last
    // source that no name has taken, and doing so does not use it up: with the name b and the
    // sources ddr, pyramid, resizer, b gets ddr while a and c both get resizer.
    std::vector<std::string> sources;
    // Strides go along with the names in the same way; a placeholder that was given none ends with
    // 0.
    std::vector<uint32_t> strides;
    std::vector<std::string> want_names;
    Shapes want_shapes;
    std::vector<std::string> want_sources;
    std::vector<uint32_t> want_strides;
  };
  // The shapes the three placeholders record in the graph, with the leading -1 of "a" already
  // turned into 1. Rows that give no shape for a placeholder expect its entry from here.
  const Shapes recorded = {{1, 8, 8, 3}, {1, 4, 4, 2}, {1, 3}};
  const Case kCases[] = {
      {"names in reverse order",
       false,
       false,
       {"b", "a"},
       {{1, 2, 2, 1}, {1, 6, 6, 1}},
       {"ddr", "pyramid"},
       {0, 64},
       {"a", "b", "c"},
       {{1, 6, 6, 1}, {1, 2, 2, 1}, recorded[2]},
       {"pyramid", "ddr", "ddr"},
       {64, 0, 0}},
      // b has no name: it takes the last source that no name has taken yet, which c takes later.
      {"a source not yet taken by a name serves a placeholder without one",
       false,
       false,
       {"a", "c"},
       {},
       {"pyramid", "resizer"},
       {},
       {"a", "b", "c"},
       recorded,
       {"pyramid", "resizer", "resizer"},
       {0, 0, 0}},
      {"names beyond the shapes keep the recorded shapes",
       false,
       false,
       {"c", "b", "a"},
       {{1, 2, 2, 1}},
       {},
       {},
       {"a", "b", "c"},
       {recorded[0], recorded[1], {1, 2, 2, 1}},
       {"ddr", "ddr", "ddr"},
       {0, 0, 0}},
      {"sources beyond the names stay for the placeholders without one",
       false,
       false,
       {"b"},
       {},
       {"ddr", "pyramid", "resizer"},
       {},
       {"a", "b", "c"},
       recorded,
       {"resizer", "ddr", "resizer"},
       {0, 0, 0}},
      {"by appearance",
       false,
       false,
       {},
       {{1, 2, 2, 1}, {1, 6, 6, 1}},
       {},
       {},
       {"a", "b", "c"},
       {{1, 2, 2, 1}, {1, 6, 6, 1}, recorded[2]},
       {"ddr", "ddr", "ddr"},
       {0, 0, 0}},
      {"recorded shapes, first dimension -1 becomes 1",
       false,
       false,
       {},
       {},
       {},
       {},
       {"a", "b", "c"},
       recorded,
       {"ddr", "ddr", "ddr"},
       {0, 0, 0}},
      {"one source serves every later placeholder",
       false,
       false,
       {},
       {},
       {"pyramid"},
       {},
       {"a", "b", "c"},
       recorded,
       {"pyramid", "pyramid", "pyramid"},
       {0, 0, 0}},
      {"a later im_info placeholder stays on ddr",
       true,
       false,
       {},
       {},
       {"pyramid"},
       {},
       {"a", "b", "c"},
       recorded,
       {"pyramid", "pyramid", "ddr"},
       {0, 0, 0}},
      {"im_info of a fixed image size is no input",
       true,
       true,
       {},
       {},
       {},
       {},
       {"a", "b"},
       {recorded[0], recorded[1]},
       {"ddr", "ddr"},
       {0, 0}},
  };
  for (const auto& c : kCases) {
    Graph g;
    // The unknown first dimension is what the recorded-shape rows check; the tensor must have a 1
    // there because its shape is unsigned.
    g.Placeholder("a", {-1, 8, 8, 3});
    g.Placeholder("b", {1, 4, 4, 2});
    // Shaped and typed like image information, so the rows can let a proposal read it as such or
    // leave it as an ordinary input.
    g.Placeholder("c", {1, 3}, kDtInt32);
    if (c.im_info_c)
      SetB(g.Add("prop", "TnxQuantiProposal", {"a", "anchors", "exp", "c"}), "image_size_fixed", c.fixed);
    // A fresh run for each row, because the options are rewritten by the front end and would
    // otherwise carry one row's inputs into the next.
    FrontEndRun r;
    r.options.input_names = c.names;
    r.options.input_shapes = c.shapes;
    r.options.input_sources = c.sources;
    r.options.pyramid_strides = c.strides;
    r.Steps(g.def, false);
    // The front end replaces the user's lists in place, so later stages see one consistent set in
    // graph order. All four lists are checked because they belong together by index.
    EXPECT_EQ(r.options.input_names, c.want_names) << c.name;
    EXPECT_EQ(r.options.input_shapes, c.want_shapes) << c.name;
    EXPECT_EQ(r.options.input_sources, c.want_sources) << c.name;
    EXPECT_EQ(r.options.pyramid_strides, c.want_strides) << c.name;
    for (size_t i = 0; i < c.want_names.size(); ++i) {
      const auto& t = r.T(c.want_names[i]);
      // The option keeps signed dimensions and the tensor unsigned ones, so the expected shape is
      // converted before comparing.
      EXPECT_EQ(t.shape, Shape(c.want_shapes[i].begin(), c.want_shapes[i].end())) << c.name;
      EXPECT_EQ(t.shift, std::vector<int32_t>{0}) << c.name;
    }
    // With a fixed image size the proposal needs no run-time image information. The placeholder
    // then gets no tensor at all, rather than one that nothing reads.
    EXPECT_EQ(r.ctx.tensors.count("c"), c.fixed ? 0u : 1u) << c.name;
  }
}

TEST(TfFrontEndDeathTest, PlaceholderFaults) {
  // The graph of each row has the placeholders a and b. dtype_b changes the type of b, and
  // im_info_a lets a proposal read a as its image information.
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> sources;
    int dtype_b;
    bool im_info_a;
    std::string want;
  };
  // In the first row a is matched, while c and d are collected and named together in the order
  // given. In the second row the first "a" takes the placeholder and the second one finds none
  // left.
  const Case kCases[] = {
      {"unmatched names are listed after all placeholders",
       {"a", "c", "d"},
       {},
       kDtInt8,
       false,
       "(^|\n)ERROR: Specified input names \"c d\" does not exist!\n$"},
      {"a name given twice matches one placeholder",
       {"a", "b", "a"},
       {},
       kDtInt8,
       false,
       "(^|\n)ERROR: Specified input names \"a\" does not exist!\n$"},
      {"im_info in first place takes the given source",
       {},
       {"pyramid"},
       kDtInt8,
       true,
       "(^|\n)ERROR: the input source of im_info must only be \"ddr\"\n$"},
      {"placeholder of int16", {}, {}, 5, false, "(^|\n)ERROR: Unsupported feature data type on feature b\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("a", {1, 3});
    g.Placeholder("b", {1, 4, 4, 2}, c.dtype_b);
    // The fourth input of the proposal is its image information, here "a", the first placeholder.
    // The row's single source "pyramid" goes to it by position and is refused, since only ddr is
    // accepted there.
    if (c.im_info_a) SetB(g.Add("prop", "TnxQuantiProposal", {"b", "anchors", "exp", "a"}), "image_size_fixed", false);
    FrontEndRun r;
    r.options.input_names = c.names;
    r.options.input_sources = c.sources;
    // The options are set in the parent and copied into the child with the process, so the changes
    // made by Steps are lost with it.
    EXPECT_EXIT(r.Steps(g.def, false), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// Pins the information lines word for word, including that a leading -1 is printed as the 1 it
// became and that the found outputs are listed.
TEST(TfFrontEndDeathTest, InfoLinesOfInputsAndOutputs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no line was written before
  Graph g;
  g.Placeholder("data", {-1, 4, 4, 3});
  g.QuantiInput("q", "data");
  EXPECT_EXIT(
      {
        FrontEndRun r;
        r.Steps(g.def);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^INFO: either \"--input-name\" or \"--shape\" are specifed. using pre-defined shapes recorded in placeholder "
      "nodes\nINFO: assign pre-defined shape \\(1,4,4,3\\) to placeholder \"data\"\n"
      "INFO: assign source \"ddr\" to placeholder \"data\"\n"
      "INFO: \"--tf-output-node-names\" is not specified, found 1 possible outputs from graph\nINFO:   q\n$");
  // The run is put into a lambda because the commas inside the shape's braces would split the
  // arguments of the macro; only parentheses protect commas there.
  const auto run_with_shape = [&g]() {
    FrontEndRun r;
    r.options.input_shapes = {{1, 2, 2, 3}};
    r.Steps(g.def);
    // A normal return would not count as an exit for EXPECT_EXIT, so the child ends itself with
    // code 0.
    std::exit(0);
  };
  // The pattern has no $ at its end: the lines about sources and outputs may follow and are
  // checked by the first half of the test.
  EXPECT_EXIT(run_with_shape(), ::testing::ExitedWithCode(0),
              "^INFO: \"--input-name\" is not specifed, assigning shapes according to their appearance order\n"
              "INFO: assign shape \\(1,2,2,3\\) to placeholder \"data\"\n");
}

// ---- Outputs. ----

TEST(TfFrontEndTest, OutputChoice) {
  // want_names is the option after the run, and want_outputs lists the tensors that carry the
  // output mark.
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> want_names;
    std::vector<std::string> want_outputs;  // tensors marked as model outputs
  };
  // In the first row q0 is read by both others and so is no end node. The names come back in graph
  // order, q2 before q1, while the marks are collected in the fixed order of the loop below and
  // read q1, q2.
  const Case kCases[] = {
      {"end nodes in graph order", {}, {"q2", "q1"}, {"q1", "q2"}},
      {"given names only", {"q0"}, {"q0"}, {"q0"}},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("data", {1, 4, 4, 3});
    g.QuantiInput("q0", "data");
    // q2 is added before q1 on purpose, so that graph order and alphabetical order differ.
    g.QuantiInput("q2", "q0");
    g.QuantiInput("q1", "q0");
    FrontEndRun r;
    r.options.tf_output_nodes = c.given;
    r.Steps(g.def);
    EXPECT_EQ(r.options.tf_output_nodes, c.want_names) << c.name;
    std::vector<std::string> marked;
    // The input and each layer output are looked at, so a mark in a wrong place shows as well as
    // an absent one.
    for (const char* t : {"data", "q0", "q1", "q2"}) {
      if (r.T(t).is_model_output) marked.push_back(t);
    }
    EXPECT_EQ(marked, c.want_outputs) << c.name;
  }
}

TEST(TfFrontEndDeathTest, OutputThatIsNoTensor) {
  Graph g;
  g.Placeholder("data", {1, 4, 4, 3});
  g.QuantiInput("q", "data");
  FrontEndRun r;
  // "q" exists and "qq" does not; the message must name the second only, with its full spelling.
  r.options.tf_output_nodes = {"q", "qq"};
  EXPECT_EXIT(r.Steps(g.def), ::testing::ExitedWithCode(2), "(^|\n)ERROR: output node \"qq\" does not exist\n$");
}

// ---- Convolution and deconvolution. ----

TEST(TfFrontEndTest, ConvolutionAndDeconvolution) {
  // One table serves both operators, since their layers share the order feature, weight, bias,
  // sum-in even though the nodes order their inputs differently.
  struct Case {
    const char* name;
    bool deconv;
    Shape input;
    std::vector<int64_t> weight;
    std::vector<int64_t> strides, pads, dilation, output_padding;
    std::string activation;
    int out_type;
    bool disable_quantization;
    // For 224 with kernel 3, stride 2 and padding 1 the size is (224 + 2 - 3) / 2 + 1 = 112,
    // rounded down. A 3 x 3 kernel at dilation 2 spans 5, so 56 + 4 - 5 + 1 = 56. The
    // deconvolution with output padding gives 6 * 2 + 3 - 2 + 1 = 14 high and 4 * 2 + 3 - 2 = 9
    // wide.
    Shape want_shape;
    // The node's output shift is 4 throughout. It becomes 0 only when quantisation is disabled and
    // the output type is float; with an int8 output the flag changes nothing.
    int32_t want_shift;
    // An activation "relu" is split off: the convolution is renamed with the ending "-conv" and
    // the ReLU keeps the node's name, so readers of "c" get the rectified values.
    std::vector<std::string> want_layers;
    // Rows with an empty dilation list leave the attribute out of the node and expect the default
    // {1, 1}.
    std::vector<double> want_dilation;
  };
  const Case kCases[] = {
      {"3x3 stride 2 pad 1",
       false,
       {1, 224, 224, 3},
       {16, 3, 3, 3},
       {2, 2},
       {1, 1},
       {},
       {},
       "none",
       kDtInt8,
       false,
       {1, 112, 112, 16},
       4,
       {"c"},
       {1, 1}},
      {"dilation 2 keeps 56",
       false,
       {1, 56, 56, 8},
       {8, 3, 3, 8},
       {1, 1},
       {2, 2},
       {2, 2},
       {},
       "none",
       kDtInt8,
       false,
       {1, 56, 56, 8},
       4,
       {"c"},
       {2, 2}},
      {"relu splits off",
       false,
       {1, 8, 8, 4},
       {4, 1, 1, 4},
       {1, 1},
       {0, 0},
       {},
       {},
       "relu",
       kDtInt8,
       false,
       {1, 8, 8, 4},
       4,
       {"c-conv", "c"},
       {1, 1}},
      {"float output without quantisation has shift 0",
       false,
       {1, 8, 8, 4},
       {2, 1, 1, 4},
       {1, 1},
       {0, 0},
       {},
       {},
       "none",
       kDtFloat,
       true,
       {1, 8, 8, 2},
       0,
       {"c"},
       {1, 1}},
      {"int8 output ignores the flag",
       false,
       {1, 8, 8, 4},
       {2, 1, 1, 4},
       {1, 1},
       {0, 0},
       {},
       {},
       "none",
       kDtInt8,
       true,
       {1, 8, 8, 2},
       4,
       {"c"},
       {1, 1}},
      {"deconvolution 2x2 stride 2",
       true,
       {1, 28, 28, 8},
       {4, 2, 2, 8},
       {2, 2},
       {0, 0},
       {},
       {0, 0},
       "none",
       kDtInt8,
       false,
       {1, 56, 56, 4},
       4,
       {"c"},
       {1, 1}},
      {"deconvolution with output padding and relu",
       true,
       {1, 7, 5, 8},
       {4, 3, 3, 8},
       {2, 2},
       {1, 1},
       {},
       {1, 0},
       "relu",
       kDtInt32,
       false,
       {1, 14, 9, 4},
       4,
       {"c-conv", "c"},
       {1, 1}},
  };
  for (const auto& c : kCases) {
    Graph g;
    // The braces hold two iterators, so they build a vector from the range and widen the unsigned
    // dimensions to the signed ones a placeholder takes.
    g.Placeholder("x", {c.input.begin(), c.input.end()});
    AddWeights(g, "w", "ws", c.weight);
    // -300 does not fit one byte, so a bias read with the wrong element width would not compare
    // equal.
    g.Const("b", {c.weight[0]}, Int32Bytes(std::vector<int32_t>(static_cast<size_t>(c.weight[0]), -300)), kDtInt32);
    // A negative shift checks that the constant's bytes are read as signed; read as unsigned the
    // value would be 255.
    g.Shifts("bs", std::vector<int>(static_cast<size_t>(c.weight[0]), -1));
    // The sum-in only has to be a known tensor here. The test checks that it arrives in the fourth
    // place and nothing about its values.
    g.Placeholder("sum", {1, 1, 1, 1});
    NodeDef* n = g.Conv("c", "x", "w", "ws", static_cast<int>(c.weight[0]));
    if (c.deconv) {
      // The node made by Conv is turned into a deconvolution by changing its operator, which keeps
      // the attributes common to both. The inputs are then listed afresh because the positions
      // differ.
      n->set_op("TnxQuantiDeconvolution");
      n->clear_input();
      // A deconvolution has the weight shift directly after the weight and the sum-in last; a
      // convolution has bias and sum-in before the two shifts. Mixing the two orders would hand
      // shifts over as a bias.
      for (const char* i : {"x", "w", "ws", "b", "bs", "sum"}) n->add_input(i);
      SetIs(n, "output_padding", c.output_padding);
    } else {
      n->clear_input();
      for (const char* i : {"x", "w", "b", "sum", "ws", "bs"}) n->add_input(i);
    }
    SetB(n, "use_bias", true);
    SetB(n, "elementwise_input", true);
    SetIs(n, "strides", c.strides);
    SetIs(n, "pads", c.pads);
    // An empty list in the row means that the attribute is absent, which is a different input from
    // a list of ones.
    if (!c.dilation.empty()) SetIs(n, "dilation_rate", c.dilation);
    SetS(n, "activation", c.activation);
    SetT(n, "out_type", c.out_type);
    SetB(n, "disable_output_quantization", c.disable_quantization);
    FrontEndRun r;
    r.Steps(g.def);
    // This assertion is fatal because the lines below index the layers directly.
    ASSERT_EQ(r.LayerNames(), c.want_layers) << c.name;
    const auto& conv = *r.ctx.layers[0];
    EXPECT_STREQ(qxir::LayerTypeName(conv.GetLayerType()), c.deconv ? "Deconvolution" : "Convolution") << c.name;
    // The layer has four slots whatever the node's order: feature, weight, bias and sum-in.
    ASSERT_EQ(conv.input_tensors.size(), 4u) << c.name;
    EXPECT_EQ(conv.input_tensors[0]->name, "x") << c.name;
    const auto& w = *conv.input_tensors[1];
    // The layer reads a deconvolution's kernels and channels exchanged (one group here).
    const Shape want_weight = c.deconv ? Shape{static_cast<uint32_t>(c.weight[3]), static_cast<uint32_t>(c.weight[1]),
                                               static_cast<uint32_t>(c.weight[2]), static_cast<uint32_t>(c.weight[0])}
                                       : Shape(c.weight.begin(), c.weight.end());
    EXPECT_EQ(w.shape, want_weight) << c.name;
    EXPECT_EQ(w.element_type, qxir::Tensor::INT8) << c.name;
    // There is one shift for each output channel, also for a deconvolution whose stored shape
    // starts with the input channels.
    EXPECT_EQ(w.shift, std::vector<int32_t>(static_cast<size_t>(c.weight[0]), 7)) << c.name;
    const auto& b = *conv.input_tensors[2];
    EXPECT_EQ(b.element_type, qxir::Tensor::INT32) << c.name;
    EXPECT_EQ(Data32(b), std::vector<int32_t>(static_cast<size_t>(c.weight[0]), -300)) << c.name;
    // The bias carries its own shift list, taken from the separate constant "bs" and not from the
    // weight's.
    EXPECT_EQ(b.shift, std::vector<int32_t>(static_cast<size_t>(c.weight[0]), -1)) << c.name;
    EXPECT_EQ(conv.input_tensors[3]->name, "sum") << c.name;
    // Both parts of a split node are held to the same output shape and shift, since a ReLU changes
    // neither.
    for (const auto& layer : r.ctx.layers) {
      const auto& out = *layer->output_tensors.at(0);
      EXPECT_EQ(out.name, layer->name) << c.name;
      EXPECT_EQ(out.shape, c.want_shape) << c.name;
      EXPECT_EQ(out.shift, std::vector<int32_t>{c.want_shift}) << c.name;
    }
    if (c.want_layers.size() == 2) {
      // The ReLU has to read the convolution's renamed output. Had it read "c" it would be reading
      // its own result.
      EXPECT_EQ(r.ctx.layers[1]->input_tensors.at(0)->name, "c-conv") << c.name;
    }
    const Attributes f = AttributesOf(*r.ctx.layers[0]);
    EXPECT_EQ(f.at("stride"), (std::vector<double>(c.strides.begin(), c.strides.end()))) << c.name;
    EXPECT_EQ(f.at("padding"), (std::vector<double>(c.pads.begin(), c.pads.end()))) << c.name;
    EXPECT_EQ(f.at("dilation"), c.want_dilation) << c.name;
    EXPECT_EQ(f.at("enable_rounding"), std::vector<double>{0}) << c.name;
    // Only the convolution record has this key; at() on a deconvolution's map would throw.
    if (!c.deconv) {
      EXPECT_EQ(f.at("align_output_shift"), std::vector<double>{0}) << c.name;
    }
    if (c.deconv) {
      EXPECT_EQ(f.at("output_padding"), (std::vector<double>(c.output_padding.begin(), c.output_padding.end())))
          << c.name;
    }
  }
}

// Looks at how weight constants become tensors: when two layers share one, how signed bytes are
// read, and what a constant given by int_val turns into.
TEST(TfFrontEndTest, WeightConstantsAndTheirShifts) {
  Graph g;
  g.Placeholder("x", {1, 4, 4, 2});
  g.Const("w", {2, 1, 1, 2}, Int8Bytes({1, -1, 127, -128}));
  // The length is passed with the literal, and 0xff has to come out as the shift -1 below.
  g.Const("ws", {2}, std::string("\x03\xff", 2));
  g.Shifts("ws2", {5, 6});
  // The shape has two elements, but the value is given once through int_val. The expected data is
  // the single 9, so the constant is taken as stored and not repeated to fill its shape.
  g.Const("wone", {1, 1, 1, 2}, "")->add_int_val(9);
  g.Const("one", {1}, "")->add_int_val(2);
  // c1 and c2 read the same weight and shift constants. c3 takes the same weight with other
  // shifts, which has to give a second tensor because the shifts are part of the tensor.
  g.Conv("c1", "x", "w", "ws", 2);
  g.Conv("c2", "c1", "w", "ws", 2);
  g.Conv("c3", "c2", "w", "ws2", 2);
  g.Conv("c4", "c3", "wone", "one", 1);
  FrontEndRun r;
  r.Steps(g.def);
  const auto weight = [&](int layer) { return r.ctx.layers[layer]->input_tensors[1]; };
  // These compare pointers, not contents: sharing is the point, and equal copies would not pass.
  EXPECT_EQ(weight(0), weight(1)) << "same constant, same shifts: one tensor";
  EXPECT_NE(weight(0), weight(2)) << "other shift constant: a tensor of its own";
  EXPECT_EQ(weight(0)->data, (std::vector<int8_t>{1, -1, 127, -128}));
  EXPECT_EQ(weight(0)->shift, (std::vector<int32_t>{3, -1}));
  EXPECT_EQ(weight(2)->shift, (std::vector<int32_t>{5, 6}));
  // The second tensor differs in its shifts only; its data must be the same bytes.
  EXPECT_EQ(weight(2)->data, weight(0)->data);
  EXPECT_EQ(weight(3)->data, (std::vector<int8_t>{9}));
  EXPECT_EQ(weight(3)->shift, (std::vector<int32_t>{2}));
  // Absent inputs stay as null entries, so bias and sum-in keep the positions 2 and 3 and are told
  // apart by place.
  EXPECT_EQ(r.ctx.layers[0]->input_tensors[2], nullptr);
  EXPECT_EQ(r.ctx.layers[0]->input_tensors[3], nullptr);
}

TEST(TfFrontEndDeathTest, ConvolutionFaults) {
  struct Case {
    const char* name;
    // Receives the graph and a correct convolution and breaks one thing. Constants added here come
    // after the node "c" in the graph and are still found, so constants are looked up by name
    // whatever their position.
    std::function<void(Graph&, NodeDef*)> change;
    std::string want;
  };
  const Case kCases[] = {
      {"weight without data or shifts",
       [](Graph& g, NodeDef* n) {
         // The weight has a shape but no bytes, and the shift constant has no entries. Both are
         // known constants, so the message is about their contents and not about their names.
         g.Const("empty", {2, 1, 1, 2}, "");
         g.Const("noshift", {0}, "");
         n->set_input(1, "empty");
         n->set_input(4, "noshift");
       },
       "(^|\n)ERROR: Failed to set layer c's weight data or shift\n$"},
      {"bias without data or shifts",
       [](Graph& g, NodeDef* n) {
         // The same emptiness for the bias, which is looked at only when use_bias is set.
         g.Const("bempty", {2}, "", kDtInt32);
         g.Const("noshift", {0}, "");
         n->set_input(2, "bempty");
         n->set_input(5, "noshift");
         SetB(n, "use_bias", true);
       },
       "(^|\n)ERROR: Failed to set layer c's bias data or shift\n$"},
      {"float bias",
       [](Graph& g, NodeDef* n) {
         // The shifts are borrowed from "ws", which has the right two entries, so the float type
         // is the only thing wrong with this bias.
         g.Const("bf", {2}, Int32Bytes({0, 0}), kDtFloat);
         n->set_input(2, "bf");
         n->set_input(5, "ws");
         SetB(n, "use_bias", true);
       },
       "(^|\n)ERROR: Unsupported data type on bias bf\n$"},
      {"int16 output", [](Graph&, NodeDef* n) { SetT(n, "out_type", 5); },
       "(^|\n)ERROR: Unsupported feature data type on feature c\n$"},
      {"zero stride",
       [](Graph&, NodeDef* n) {
         // The height stride is fine and the width stride is 0. The message has to name the width,
         // and the size computation must not divide by it.
         SetIs(n, "strides", {1, 0});
       },
       "(^|\n)ERROR: layer c has a width stride of 0\n$"},
      {"a weight that is no constant", [](Graph&, NodeDef* n) { n->set_input(1, "x"); },
       "(^|\n)ERROR: input \"x\" of layer c is not a constant\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("x", {1, 4, 4, 2});
    AddWeights(g, "w", "ws", {2, 1, 1, 2});
    // The unchanged node converts: one weight of two kernels over two channels, no bias, stride 1.
    // Each row therefore fails for its own change alone.
    NodeDef* n = g.Conv("c", "x", "w", "ws", 2);
    c.change(g, n);
    EXPECT_EXIT(FrontEndRun().Steps(g.def), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// ---- Deconvolution weights. ----

// Distinct values for every weight element, so that an element read from the wrong place shows.
std::vector<int> DistinctWeights(int64_t count) {
  std::vector<int> values;
  // 37 and the prime 251 have no common factor, so the first 251 values all differ, and they lie
  // between -125 and 125. The row begins -125, -88, -51 and repeats after 251 elements.
  for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<int>((i * 37) % 251) - 125);
  return values;
}

int64_t Count(const std::vector<int64_t>& shape) {
  // Starting from 1 makes the count of an empty shape 1, as for a scalar.
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

// The layer's weight of a graph's deconvolution kernel of `shape` (out, kh, kw, in / groups): within
// each group, channel i of kernel o becomes channel o of kernel i.
std::vector<int8_t> LayerOrder(const std::vector<int>& graph, const std::vector<int64_t>& shape, int64_t groups) {
  // The shape's last entry is already the channels of one group, while its first counts the
  // kernels of all groups, so only the first is divided.
  const int64_t kh = shape[1], kw = shape[2], in_g = shape[3], out_g = shape[0] / groups;
  std::vector<int8_t> layer(graph.size());
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t o = 0; o < out_g; ++o) {
      for (int64_t y = 0; y < kh; ++y) {
        for (int64_t x = 0; x < kw; ++x) {
          for (int64_t i = 0; i < in_g; ++i) {
            // Position in the graph's order. For the shape (2, 2, 2, 2) in one group, kernel 1 at
            // y = x = i = 0 is element ((1 * 2 + 0) * 2 + 0) * 2 = 8.
            const int64_t from = (((g * out_g + o) * kh + y) * kw + x) * in_g + i;
            // Position in the layer's order, with kernel and channel exchanged inside the group.
            // The same element goes to place 1, so graph[8] becomes layer[1]. Both formulas start
            // group g at the same offset, and with one kernel and one channel in each group
            // nothing moves.
            const int64_t to = (((g * in_g + i) * kh + y) * kw + x) * out_g + o;
            layer[static_cast<size_t>(to)] = static_cast<int8_t>(graph[static_cast<size_t>(from)]);
          }
        }
      }
    }
  }
  return layer;
}

// A deconvolution node "name" of stride 2 with the inputs feature, weight, weight shift, bias,
// bias shift, sum-in.
NodeDef* AddDeconv(Graph& g, const std::string& name, const std::string& x, const std::string& w, const std::string& ws,
                   int filters, int pad = 0, int output_padding = 0) {
  // The three empty places are bias, bias shift and sum-in at 3, 4 and 5; a test fills them with
  // set_input.
  NodeDef* n = g.Add(name, "TnxQuantiDeconvolution", {x, w, ws, "", "", ""});
  SetS(n, "data_format", "NHWC");
  // Two is the stride the operator is validated for, so it is fixed here rather than passed in.
  SetIs(n, "strides", {2, 2});
  SetIs(n, "pads", {pad, pad});
  SetIs(n, "output_padding", {output_padding, output_padding});
  SetI(n, "filters", filters);
  SetB(n, "use_bias", false);
  SetB(n, "elementwise_input", false);
  SetS(n, "activation", "none");
  // Unlike Conv, which uses 4, the output shift starts at 0. Tests that depend on another value
  // set the attribute again.
  SetI(n, "output_shift", 0);
  SetT(n, "out_type", kDtInt8);
  return n;
}

TEST(TfFrontEndTest, DeconvolutionWeightInTheLayersOrder) {
  // The groups are not an attribute of the node. They follow from the input: 16 channels and a
  // kernel over 8 make 16 / 8 = 2 groups, and 4 channels with a kernel over 1 make 4.
  struct Case {
    const char* name;
    uint32_t channels;
    std::vector<int64_t> weight;  // as the graph stores it: (out, kh, kw, in / groups)
    // The layer's shape has all input channels first and the outputs of one group last: (8, 2, 2,
    // 8) in 2 groups becomes (16, 2, 2, 4).
    Shape want_shape;
    int64_t groups;
  };
  const Case kCases[] = {
      {"2 to 2", 2, {2, 2, 2, 2}, {2, 2, 2, 2}, 1},     {"8 to 16", 8, {16, 2, 2, 8}, {8, 2, 2, 16}, 1},
      {"16 to 8", 16, {8, 3, 3, 16}, {16, 3, 3, 8}, 1}, {"16 to 8 in 2 groups", 16, {8, 2, 2, 8}, {16, 2, 2, 4}, 2},
      {"depthwise", 4, {4, 3, 2, 1}, {4, 3, 2, 1}, 4},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("x", {1, 3, 4, c.channels});
    const std::vector<int> data = DistinctWeights(Count(c.weight));
    g.Const("w", c.weight, Int8Bytes(data));
    std::vector<int> shifts;
    // The shifts run from -2 to 6 and differ between neighbouring kernels, so shifts reordered
    // along with the data would be noticed.
    for (int64_t o = 0; o < c.weight[0]; ++o) shifts.push_back(static_cast<int>(o % 9) - 2);
    g.Shifts("ws", shifts);
    AddDeconv(g, "d", "x", "w", "ws", static_cast<int>(c.weight[0]));
    FrontEndRun r;
    r.Steps(g.def);
    ASSERT_EQ(r.LayerNames(), std::vector<std::string>{"d"}) << c.name;
    const qxir::Tensor& w = *r.ctx.layers[0]->input_tensors.at(1);
    EXPECT_EQ(w.name, "w") << c.name;
    EXPECT_EQ(w.shape, c.want_shape) << c.name;
    // The expected bytes come from LayerOrder, which is written apart from the front end's code
    // and given the row's group count.
    EXPECT_EQ(w.data, LayerOrder(data, c.weight, c.groups)) << c.name;
    EXPECT_EQ(w.shift, std::vector<int32_t>(shifts.begin(), shifts.end())) << c.name << ": one shift per kernel";
    // With stride 2 and no padding the size is (n - 1) * 2 + k. The input is 3 high and 4 wide,
    // which gives 4 + kh and 6 + kw: the 3 x 2 kernel of the depthwise row yields 7 x 8.
    const Shape want_out = {1, static_cast<uint32_t>(4 + c.weight[1]), static_cast<uint32_t>(6 + c.weight[2]),
                            static_cast<uint32_t>(c.weight[0])};
    EXPECT_EQ(r.T("d").shape, want_out) << c.name;
  }
}

// One constant is read in two ways, by two deconvolutions that need it reordered and by a
// convolution that needs it as stored. Sharing must go by the form that is needed and not by the
// name alone.
TEST(TfFrontEndTest, DeconvolutionWeightSharedByLayers) {
  Graph g;
  g.Placeholder("x", {1, 3, 3, 4});
  const std::vector<int> data = DistinctWeights(4 * 1 * 1 * 4);
  // With four kernels over four channels the constant has the right shape for both operators, and
  // the reordered bytes still differ from the stored ones.
  g.Const("w", {4, 1, 1, 4}, Int8Bytes(data));
  g.Shifts("ws", {1, 2, 3, 4});
  AddDeconv(g, "d1", "x", "w", "ws", 4);
  AddDeconv(g, "d2", "d1", "w", "ws", 4);
  g.Conv("c", "d2", "w", "ws", 4);
  FrontEndRun r;
  r.Steps(g.def);
  ASSERT_EQ(r.LayerNames(), (std::vector<std::string>{"d1", "d2", "c"}));
  const auto weight = [&](int layer) { return r.ctx.layers[layer]->input_tensors[1]; };
  EXPECT_EQ(weight(0), weight(1)) << "two deconvolutions of one constant share one tensor";
  // Reordering is a transposition here: element 1, channel 1 of kernel 0, moves to place 4. If the
  // second deconvolution reordered the shared tensor again, the bytes would be back in the stored
  // order and this check would fail.
  EXPECT_EQ(weight(0)->data, LayerOrder(data, {4, 1, 1, 4}, 1));
  EXPECT_NE(weight(2), weight(0)) << "a convolution reads the constant as it is stored";
  // This also shows that the constant itself was left alone, since the convolution reads it after
  // both deconvolutions were converted.
  EXPECT_EQ(weight(2)->data, std::vector<int8_t>(data.begin(), data.end()));
}

TEST(TfFrontEndDeathTest, DeconvolutionWeightFaults) {
  struct Case {
    const char* name;
    uint32_t channels;
    std::vector<int64_t> weight;
    int filters;
    // Given apart from the shape so that the last row can supply 15 bytes for 16 elements. In the
    // other rows it equals the product of the shape, so only the intended fault is present.
    int64_t values;  // data bytes of the constant
    std::string want;
  };
  // The checks depend on each other: 6 channels cannot be cut into groups of 4; 8 channels make 2
  // groups, into which 3 kernels do not divide; and a filter count of 4 contradicts a weight of 2
  // kernels.
  const Case kCases[] = {
      {"channels the kernel cannot group",
       6,
       {4, 2, 2, 4},
       4,
       64,
       "(^|\n)ERROR: layer d: its input has 6 channels, which its weight \"w\" of shape \\(4,2,2,4\\) cannot take in "
       "groups of 4 input channels\n$"},
      {"kernels that do not divide into the groups",
       8,
       {3, 2, 2, 4},
       3,
       48,
       "(^|\n)ERROR: layer d: the 3 output channels of its weight \"w\" do not divide into the 2 groups of its 8 "
       "input channels\n$"},
      {"filters other than the kernels",
       2,
       {2, 2, 2, 2},
       4,
       16,
       "(^|\n)ERROR: layer d has \"filters\" 4, but its weight \"w\" of shape \\(2,2,2,2\\) has 2 output "
       "channels\n$"},
      {"fewer values than the shape",
       2,
       {2, 2, 2, 2},
       2,
       15,
       "(^|\n)ERROR: weight \"w\" of layer d holds 15 values, but its shape \\(2,2,2,2\\) needs 16\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("x", {1, 3, 3, c.channels});
    g.Const("w", c.weight, Int8Bytes(DistinctWeights(c.values)));
    g.Shifts("ws", std::vector<int>(static_cast<size_t>(c.weight[0]), 7));
    // The filter count is passed separately from the weight, which is what lets the third row make
    // them disagree.
    AddDeconv(g, "d", "x", "w", "ws", c.filters);
    EXPECT_EXIT(FrontEndRun().Steps(g.def), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// ---- Graphs on the whole road. ----

// A graph compiled by qxdk-cc from its GraphDef and run by qxdk-sim must give the values of its
// twin built as layer IR, which the reference evaluates: a weight the front end hands on in the
// wrong order shows as a difference, and a shape it gets wrong as a stop.
struct DeconvRoadRow {
  const char* name;
  uint32_t h, w, c;  // input
  int filters;
  int kernel;
  int64_t groups;
  int pad;
  int output_padding;
};
// The rows cover equal, growing and shrinking channel counts, an input of a single pixel, a padded
// 3 x 3 kernel, two groups and one group for each channel. Unequal counts matter because they make
// a wrong weight shape visible as well as a wrong order.
const DeconvRoadRow kDeconvRoadRows[] = {
    {"deconv_2_to_2", 1, 1, 2, 2, 2, 1, 0, 0},           {"deconv_16_to_16", 5, 6, 16, 16, 2, 1, 0, 0},
    {"deconv_8_to_16", 5, 6, 8, 16, 2, 1, 0, 0},         {"deconv_16_to_8", 5, 6, 16, 8, 2, 1, 0, 0},
    {"deconv3x3_pad1_16_to_8", 5, 6, 16, 8, 3, 1, 1, 1}, {"deconv_16_to_8_in_2_groups", 5, 6, 16, 8, 2, 2, 0, 0},
    {"deconv_depthwise_8", 5, 6, 8, 8, 2, 8, 0, 0},
};

// The row's graph, saved at `path`, and its twin: the same deconvolution with the weight in the
// layer's order, built by hand rather than by the front end.
whole_road::LayerList DeconvRoadModels(const DeconvRoadRow& row, const std::string& path) {
  // The graph's order with the channels of one group last. For the row in 2 groups this is (8, 2,
  // 2, 8).
  const std::vector<int64_t> weight_shape = {row.filters, row.kernel, row.kernel, row.c / row.groups};
  std::vector<int> weights = DistinctWeights(Count(weight_shape));
  // The remainder keeps the sign, so the weights lie between -20 and 20: -125 becomes -20 and -88
  // becomes -4. Smaller weights leave fewer outputs at the limits, where differences would be
  // hidden.
  for (int& v : weights) v = v % 21;
  std::vector<int> weight_shifts;
  std::vector<int32_t> bias;
  std::vector<int> bias_shifts;
  for (int o = 0; o < row.filters; ++o) {
    // Shifts alternate between 6 and 7 for the weights and run through 5, 6, 7 for the biases, so
    // a shift applied to the wrong channel changes the result.
    weight_shifts.push_back(6 + o % 2);
    // The biases differ from channel to channel and stay between -100 and 100: -100, -29, 42, -88
    // for the first four.
    bias.push_back((o * 71) % 201 - 100);
    bias_shifts.push_back(5 + o % 3);
  }
  const int output_shift = 0;  // outputs of a few tens: few saturate
  Graph g;
  g.Placeholder("x", {1, row.h, row.w, row.c});
  g.Const("w", weight_shape, Int8Bytes(weights));
  g.Shifts("ws", weight_shifts);
  g.Const("b", {row.filters}, Int32Bytes(bias), kDtInt32);
  g.Shifts("bs", bias_shifts);
  NodeDef* d = AddDeconv(g, "d", "x", "w", "ws", row.filters, row.pad, row.output_padding);
  // Places 3 and 4 are bias and bias shift in a deconvolution node. AddDeconv left them empty and
  // use_bias off, so all three have to be set.
  d->set_input(3, "b");
  d->set_input(4, "bs");
  SetB(d, "use_bias", true);
  SetI(d, "output_shift", output_shift);
  // The graph goes to the path the compiler will be given. The temporary stream closes here,
  // before the function returns and a run can open the file.
  std::ofstream(path, std::ios::binary) << g.def.SerializeAsString();

  const uint32_t k = static_cast<uint32_t>(row.kernel);
  // The output size is (n - 1) * 2 + k - 2 * pad + output padding. For the 3 x 3 row with 5 x 6
  // input this is 1 + 8 + 3 - 2 = 10 high and 1 + 10 + 3 - 2 = 12 wide.
  const uint32_t oh = static_cast<uint32_t>(row.output_padding) + (row.h - 1) * 2 + k - 2 * row.pad;
  const uint32_t ow = static_cast<uint32_t>(row.output_padding) + (row.w - 1) * 2 + k - 2 * row.pad;
  auto x = std::make_shared<qxir::Tensor>("x", Shape{1, row.h, row.w, row.c}, qxir::Tensor::INT8);
  // The same shift as the front end gives to a placeholder; another one would scale the whole
  // result.
  x->shift = {0};
  auto w = std::make_shared<qxir::Tensor>("w", Shape{row.c, k, k, static_cast<uint32_t>(row.filters / row.groups)},
                                          qxir::Tensor::INT8);
  // The hand-made reordering is what the compiled graph is compared against, so this twin must not
  // take its weight from the front end.
  const std::vector<int8_t> layer_weights = LayerOrder(weights, weight_shape, row.groups);
  w->SetData(layer_weights.data(), layer_weights.size());
  // The shifts are not reordered. They belong to the output channels, in the same order in both
  // forms.
  w->shift.assign(weight_shifts.begin(), weight_shifts.end());
  auto b = std::make_shared<qxir::Tensor>("b", Shape{static_cast<uint32_t>(row.filters)}, qxir::Tensor::INT32);
  b->SetData(bias.data(), bias.size());
  b->shift.assign(bias_shifts.begin(), bias_shifts.end());
  auto y =
      std::make_shared<qxir::Tensor>("d", Shape{1, oh, ow, static_cast<uint32_t>(row.filters)}, qxir::Tensor::INT8);
  y->shift = {output_shift};
  // The null in the fourth place says that there is no sum-in. Stride, padding and output padding
  // follow in the order the constructor takes them.
  return {std::make_shared<qxir::DeconvolutionLayer>("d", std::vector<std::shared_ptr<qxir::Tensor>>{x, w, b, nullptr},
                                                     std::vector<std::shared_ptr<qxir::Tensor>>{y},
                                                     qxir::SpatialPair{2, 2}, qxir::SpatialPair{row.pad, row.pad},
                                                     qxir::SpatialPair{row.output_padding, row.output_padding})};
}

const char* const kRoadMarches[] = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

// Every row on every march at -O0; with QXDK_ROAD_ALL_LEVELS set, at -O3 as well.
TEST(TfFrontEndRoadTest, DeconvolutionsGiveTheirLayerIrTwinsValues) {
  // Each inner list is one set of level options, and the results come back in the same order.
  std::vector<std::vector<std::string>> levels = {{"-O0"}};
  if (std::getenv("QXDK_ROAD_ALL_LEVELS") != nullptr) levels.push_back({"-O3"});
  const ScopedTempDir dir;
  for (const DeconvRoadRow& row : kDeconvRoadRows) {
    const std::string graph = dir.File(std::string(row.name) + ".pb");
    // One call writes the graph file and returns the twin. It stands outside the march loop
    // because neither depends on the march.
    const whole_road::LayerList twin = DeconvRoadModels(row, graph);
    for (const char* march : kRoadMarches) {
      // The road is given the twin as the model to compare against; setting model_file and
      // framework makes the compiler start from the graph instead.
      whole_road::Road road(row.name, twin, march);
      road.model_file = graph;
      road.framework = "tensorflow";
      const std::string shape =
          "1x" + std::to_string(row.h) + "x" + std::to_string(row.w) + "x" + std::to_string(row.c);
      // The input shape is given on the command line in NHWC order, for example 1x5x6x16, and a
      // single job is asked for.
      road.options = {"--input-layout", "NHWC", "--shape", shape, "-j", "1"};
      const std::vector<whole_road::Result> results = whole_road::RunRoadAtLevels(road, levels, dir.path());
      for (size_t l = 0; l < results.size(); ++l) {
        // Every level's outcome has to be the same as the reference. The report is added to the
        // failure text, so a differing value or a stop can be told apart.
        EXPECT_EQ(results[l].outcome, whole_road::Outcome::kSame)
            << row.name << " on " << march << " at " << levels[l][0] << "\n"
            << results[l].report;
      }
    }
  }
}

// ---- Bounded ReLUs. ----

// A GraphDef writes a bounded ReLU of bound 127 - h as two depthwise 1 x 1 convolutions of
// weights 1: one adding h, which saturates at 127, and one taking h away under a Relu. A row
// changes one thing of that pair; every change but none leaves the pair as it is.
struct BoundedReluRow {
  const char* name;
  int raise = 31;   // the first convolution's bias
  int lower = -31;  // the second's
  int raise_weight = 1;
  // With another shift on the raised values, the two biases no longer cancel in the same unit, so
  // that row must stay unfolded.
  int raise_shift = 0;  // the first convolution's output shift (the features' is 0)
  const char* lower_activation = "relu";
  bool raised_read_again = false;  // a pooling reads the raised values too, as a model output
  // Whether the fold is expected. For rows with false the test demands that the list of layer
  // kinds is unchanged.
  bool folds = true;
};
// The bound is 127 less the raise, so 126 is the largest raise that still folds, giving the bound
// 1. A raise of 127 would leave the bound 0 and the row expects no fold. Where the raised values
// are read again, the first convolution is still needed.
const BoundedReluRow kBoundedReluRows[] = {
    {"bound_96"},
    {"bound_1", 126, -126},
    {"bias_not_taken_away", 31, -30, 1, 0, "relu", false, false},
    {"raise_of_127", 127, -127, 1, 0, "relu", false, false},
    {"weight_not_one", 31, -31, 2, 0, "relu", false, false},
    {"raised_at_another_shift", 31, -31, 1, 1, "relu", false, false},
    {"no_relu_after", 31, -31, 1, 0, "none", false, false},
    {"raised_values_read_again", 31, -31, 1, 0, "relu", true, false},
};

// A depthwise 1 x 1 convolution `name` of `channels` weights `weight` at the shift 0 and biases
// `bias` at the shift 0, from features at the shift 0 to `output_shift`.
NodeDef* AddChannelOffset(Graph& g, const std::string& name, const std::string& x, int64_t channels, int weight,
                          int bias, int output_shift, const std::string& activation) {
  // One input channel for each kernel and as many kernels as channels is what makes the
  // convolution depthwise; there is no group attribute. All constants are named after the node, so
  // two calls in one graph do not clash.
  g.Const(name + "_w", {channels, 1, 1, 1}, Int8Bytes(std::vector<int>(static_cast<size_t>(channels), weight)));
  g.Shifts(name + "_ws", std::vector<int>(static_cast<size_t>(channels), 0));
  g.Const(name + "_b", {channels}, Int32Bytes(std::vector<int32_t>(static_cast<size_t>(channels), bias)), kDtInt32);
  g.Shifts(name + "_bs", std::vector<int>(static_cast<size_t>(channels), 0));
  NodeDef* n = g.Conv(name, x, name + "_w", name + "_ws", static_cast<int>(channels));
  // Conv leaves bias and bias shift empty and use_bias off. The three are set together here.
  n->set_input(2, name + "_b");
  n->set_input(5, name + "_bs");
  SetB(n, "use_bias", true);
  SetS(n, "activation", activation);
  SetI(n, "output_shift", output_shift);
  return n;
}

constexpr uint32_t kBoundedH = 5, kBoundedW = 6, kBoundedC = 8;

// The row's graph: a 1 x 1 convolution "c" of the input x (shift 0) into the shift 0, then the
// pair "c_raised", "c6".
tensorflow::GraphDef BoundedReluGraph(const BoundedReluRow& row) {
  Graph g;
  g.Placeholder("x", {1, kBoundedH, kBoundedW, kBoundedC});
  std::vector<int> weights = DistinctWeights(kBoundedC * kBoundedC);
  // The remainder lies between -20 and 20, so the weights lie between -30 and 10. The same
  // expression appears in the road test below and has to stay equal to this one, or graph and twin
  // would differ.
  for (int& v : weights) v = v % 21 - 10;
  g.Const("w", {kBoundedC, 1, 1, kBoundedC}, Int8Bytes(weights));
  g.Shifts("ws", std::vector<int>(kBoundedC, 4));
  // Conv would give the shift 4; the pair works on features at the shift 0, where a bias of 31
  // means the value 31.
  SetI(g.Conv("c", "x", "w", "ws", kBoundedC), "output_shift", 0);
  AddChannelOffset(g, "c_raised", "c", kBoundedC, row.raise_weight, row.raise, row.raise_shift, "none");
  // With the activation "relu" this node becomes two layers, "c6-conv" and "c6". The fold
  // therefore has three layers to replace by one.
  AddChannelOffset(g, "c6", "c_raised", kBoundedC, 1, row.lower, 0, row.lower_activation);
  // A pooling of window 1 and stride 1 serves only as a second reader of the raised values, which
  // a fold must not take away.
  if (row.raised_read_again) g.Pool("tap", "c_raised", "max", 1, 1, 0);
  return g.def;
}

TEST(TfFrontEndTest, BoundedReluPairBecomesOneLayer) {
  for (const BoundedReluRow& row : kBoundedReluRows) {
    FrontEndRun run;
    run.Steps(BoundedReluGraph(row));
    // Taken after all steps and before the fold, as Steps does not fold. Comparing the kinds
    // before and after is how an untouched row is recognised.
    const std::vector<std::string> before = run.LayerKinds();
    // The fold runs on a finished context, with the outputs already marked. The new layer has to
    // take over the output mark, which is checked at the end of the loop.
    FoldBoundedReluPairs(run.ctx);
    if (!row.folds) {
      EXPECT_EQ(run.LayerKinds(), before) << row.name;
      continue;
    }
    ASSERT_EQ(run.LayerKinds(), (std::vector<std::string>{"Convolution", "ReLUX"})) << row.name;
    // The cast is unchecked, and the fatal comparison of the kinds just above is what makes it
    // valid.
    const auto& relu = static_cast<const qxir::ReluX&>(*run.ctx.layers[1]);
    // 127 - 31 = 96 for the first row and 127 - 126 = 1 for the second.
    EXPECT_EQ(relu.x, static_cast<uint32_t>(127 - row.raise)) << row.name;
    EXPECT_EQ(relu.name, "c6") << row.name;
    // The lists hold pointers, so this asks for the very tensor the convolution writes and not for
    // an equal one.
    EXPECT_EQ(relu.input_tensors, run.ctx.layers[0]->output_tensors) << row.name;
    ASSERT_EQ(relu.output_tensors.size(), 1u) << row.name;
    EXPECT_EQ(relu.output_tensors[0]->name, "c6") << row.name;
    EXPECT_EQ(relu.output_tensors[0]->shift, std::vector<int32_t>{0}) << row.name;
    EXPECT_TRUE(relu.output_tensors[0]->is_model_output) << row.name;
  }
}

// The layer-IR twin of AddChannelOffset: a depthwise 1 x 1 convolution of `weight` and one
// bias `bias` at the shift 0 on every channel.
std::shared_ptr<qxir::Layer> OffsetTwin(const std::string& name, const std::shared_ptr<qxir::Tensor>& x,
                                        const std::shared_ptr<qxir::Tensor>& weight, int bias,
                                        const std::shared_ptr<qxir::Tensor>& out) {
  auto b = std::make_shared<qxir::Tensor>(name + "_b", Shape{kBoundedC}, qxir::Tensor::INT32);
  // The parentheses matter: they ask for kBoundedC copies of the bias, where braces would make a
  // list of two numbers.
  const std::vector<int32_t> biases(kBoundedC, bias);
  b->SetData(biases.data(), biases.size());
  b->shift.assign(kBoundedC, 0);
  // The sum-in is null, the stride 1 and the padding 0, matching what Conv gives the graph's node.
  return std::make_shared<qxir::ConvolutionLayer>(
      name, std::vector<std::shared_ptr<qxir::Tensor>>{x, weight, b, nullptr},
      std::vector<std::shared_ptr<qxir::Tensor>>{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
}

// The folded rows and one left as it is, compiled from their GraphDefs on every march at -O0,
// give the values of the convolution and its bounded ReLU built as layer IR.
TEST(TfFrontEndRoadTest, BoundedReluPairsGiveTheBoundedReluValues) {
  const ScopedTempDir dir;
  for (const BoundedReluRow& row : kBoundedReluRows) {
    const std::string name = row.name;
    // Two rows that fold and one that does not are enough here: the first two compare the new
    // layer's values, and the third compares a pair that was left alone with its plain meaning.
    if (name != "bound_96" && name != "bound_1" && name != "weight_not_one") continue;
    const std::string graph = dir.File(name + ".pb");
    std::ofstream(graph, std::ios::binary) << BoundedReluGraph(row).SerializeAsString();
    std::vector<int> weights = DistinctWeights(kBoundedC * kBoundedC);
    std::vector<int8_t> layer_weights;
    // The same formula as in BoundedReluGraph, written out again because the twin needs the
    // numbers as int8 rather than as a string of bytes.
    for (int v : weights) layer_weights.push_back(static_cast<int8_t>(v % 21 - 10));
    auto x = std::make_shared<qxir::Tensor>("x", Shape{1, kBoundedH, kBoundedW, kBoundedC}, qxir::Tensor::INT8);
    x->shift = {0};
    auto w = std::make_shared<qxir::Tensor>("w", Shape{kBoundedC, 1, 1, kBoundedC}, qxir::Tensor::INT8);
    w->SetData(layer_weights.data(), layer_weights.size());
    w->shift.assign(kBoundedC, 4);
    auto y = std::make_shared<qxir::Tensor>("c", Shape{1, kBoundedH, kBoundedW, kBoundedC}, qxir::Tensor::INT8);
    y->shift = {0};
    auto z = std::make_shared<qxir::Tensor>("c6", Shape{1, kBoundedH, kBoundedW, kBoundedC}, qxir::Tensor::INT8);
    z->shift = {0};
    // The output mark is set on the last tensor only, as the front end marks "c6" in the graph.
    z->is_model_output = true;
    auto conv = std::make_shared<qxir::ConvolutionLayer>(
        "c", std::vector<std::shared_ptr<qxir::Tensor>>{x, w, nullptr, nullptr},
        std::vector<std::shared_ptr<qxir::Tensor>>{y}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
    whole_road::LayerList twin = {conv};
    // With weight 1 the twin is the single bounded ReLU that the fold should give. The other row
    // has to be built as it is in the graph, from two offsets and a ReLU.
    if (row.raise_weight == 1) {
      auto relu = std::make_shared<qxir::ReluX>("c6", std::vector<std::shared_ptr<qxir::Tensor>>{y},
                                                std::vector<std::shared_ptr<qxir::Tensor>>{z});
      relu->x = static_cast<uint32_t>(127 - row.raise);
      twin.push_back(relu);
    } else {
      // Doubled and saturated, then less 31 and rectified.
      auto ones = std::make_shared<qxir::Tensor>("c_raised_w", Shape{kBoundedC, 1, 1, 1}, qxir::Tensor::INT8);
      // The weight 2 doubles the value before 31 is added: 10 becomes 51, then 20. 60 would become
      // 151, is held at 127 and ends as 96, and -5 becomes 21, then -10, which the ReLU makes 0.
      const std::vector<int8_t> twos(kBoundedC, 2);
      ones->SetData(twos.data(), twos.size());
      ones->shift.assign(kBoundedC, 0);
      auto raised = std::make_shared<qxir::Tensor>("c_raised", y->shape, qxir::Tensor::INT8);
      raised->shift = {0};
      twin.push_back(OffsetTwin("c_raised", y, ones, row.raise, raised));
      auto unit = std::make_shared<qxir::Tensor>("c6_w", Shape{kBoundedC, 1, 1, 1}, qxir::Tensor::INT8);
      const std::vector<int8_t> units(kBoundedC, 1);
      unit->SetData(units.data(), units.size());
      unit->shift.assign(kBoundedC, 0);
      // Named as the front end names the convolution part of a node with a split-off ReLU, so both
      // models speak of the same layers.
      auto lowered = std::make_shared<qxir::Tensor>("c6-conv", y->shape, qxir::Tensor::INT8);
      lowered->shift = {0};
      twin.push_back(OffsetTwin("c6-conv", raised, unit, row.lower, lowered));
      twin.push_back(std::make_shared<qxir::ReluLayer>("c6", std::vector<std::shared_ptr<qxir::Tensor>>{lowered},
                                                       std::vector<std::shared_ptr<qxir::Tensor>>{z}));
    }
    for (const char* march : kRoadMarches) {
      whole_road::Road road(name, twin, march);
      road.model_file = graph;
      road.framework = "tensorflow";
      const std::string shape =
          "1x" + std::to_string(kBoundedH) + "x" + std::to_string(kBoundedW) + "x" + std::to_string(kBoundedC);
      road.options = {"--input-layout", "NHWC", "--shape", shape, "-j", "1"};
      const std::vector<whole_road::Result> results = whole_road::RunRoadAtLevels(road, {{"-O0"}}, dir.path());
      // One level was asked for, so exactly one result must be there before it is indexed.
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].outcome, whole_road::Outcome::kSame) << name << " on " << march << "\n" << results[0].report;
    }
  }
}

// ---- Additions, ReLUs and leaky ReLUs. ----

// A GraphDef has none of these nor a nearest upsampling: it writes each as 1 x 1 convolutions of
// small weights (the upsampling as a deconvolution of weights 1), here after a convolution "c" of
// the input (every feature at the shift 0). A row changes one thing of its form: the forms and the
// changes that still give the layer's values for every input become the layer, the others stay as
// they are.
enum class Form { kAddition, kRelu, kLeakyRelu, kUpsampling };

// One row describes one small graph. The defaults are those of a form that folds, and a row
// overrides the one thing it is about; fields that a form does not use are ignored by FormGraph.
struct FormRow {
  const char* name;
  Form form;
  std::vector<std::string> kinds = {};  // the layers after the folds; empty: left as they are
  int weight = 1;                       // the addition's, ReLU's or upsampling's weights
  // The weight counts together with its shift: weight 2 at shift 1 is 2 / 2 = 1 and still makes a
  // plain ReLU, whereas weight 2 at shift 0 doubles the values and does not.
  int weight_shift = 0;
  int bias = 0;                     // the ReLU's, the addition's or upsampling's (none when 0)
  int sumin_shift = 0;              // the shift of the addition's second operand "d"
  const char* activation = "none";  // the addition's
  // One entry means the same slope for all channels; otherwise there must be one for each of the
  // kFormC channels, since FormGraph indexes the list by channel.
  std::vector<int> slopes = {102};  // the leaky ReLU's k, one for every channel or one each
  int slope_shift = 10;             // its s
  // A bias of 1 at the bias shift 1 is worth one half, which turns rounding down into rounding to
  // the nearest value. With x = -100, k = 102 and s = 10 the product is -9.96; adding 0.5 gives
  // -9.46, which rounds down to -10.
  int rounding_bias = 1;            // 2^(s-1) written as 1 one bit above the features' shift
  bool inner_read_again = false;    // a pooling reads the form's inner values (the sum) too
};
// A row without kinds has to come through the folds unchanged. Those rows mark the limits: a
// weight other than 1, a bias, operands at different shifts, a slope above 1 such as 96 / 64 =
// 1.5, or an inner value that something else reads.
const FormRow kFormRows[] = {
    {.name = "addition", .form = Form::kAddition, .kinds = {"Convolution", "Convolution", "ElementwiseAdd"}},
    {.name = "addition_under_relu",
     .form = Form::kAddition,
     .kinds = {"Convolution", "Convolution", "ElementwiseAdd", "Relu"},
     .activation = "relu"},
    {.name = "addition_read_again",
     .form = Form::kAddition,
     .kinds = {"Convolution", "Convolution", "ElementwiseAdd", "MaxPooling"},
     .inner_read_again = true},
    {.name = "addition_weight_2", .form = Form::kAddition, .weight = 2},
    {.name = "addition_bias_1", .form = Form::kAddition, .bias = 1},
    {.name = "addition_of_another_shift", .form = Form::kAddition, .sumin_shift = 1},
    {.name = "relu", .form = Form::kRelu, .kinds = {"Convolution", "Relu"}},
    {.name = "relu_weight_2_at_shift_1",
     .form = Form::kRelu,
     .kinds = {"Convolution", "Relu"},
     .weight = 2,
     .weight_shift = 1},
    {.name = "relu_weight_2", .form = Form::kRelu, .weight = 2},
    {.name = "relu_bias_1", .form = Form::kRelu, .bias = 1},
    {.name = "relu_inner_read_again", .form = Form::kRelu, .inner_read_again = true},
    {.name = "leaky_relu", .form = Form::kLeakyRelu, .kinds = {"Convolution", "ScaleRelu"}},
    {.name = "leaky_relu_per_channel",
     .form = Form::kLeakyRelu,
     .kinds = {"Convolution", "ScaleRelu"},
     .slopes = {0, 1, 3, 13, 51, 64, 102, 127}},
    // relu(-x) saturates at 127 for x = -128, which at this slope gives -126 for -127.
    {.name = "leaky_relu_changed_at_minus_128", .form = Form::kLeakyRelu, .slopes = {127}, .slope_shift = 7},
    {.name = "leaky_relu_steeper_than_1", .form = Form::kLeakyRelu, .slopes = {96}, .slope_shift = 6},
    {.name = "leaky_relu_rounding_down", .form = Form::kLeakyRelu, .rounding_bias = 0},
    {.name = "leaky_relu_inner_read_again", .form = Form::kLeakyRelu, .inner_read_again = true},
    {.name = "upsampling", .form = Form::kUpsampling, .kinds = {"Convolution", "NearestUpsample"}},
    {.name = "upsampling_weight_2", .form = Form::kUpsampling, .weight = 2},
    {.name = "upsampling_bias_1", .form = Form::kUpsampling, .bias = 1},
};

constexpr uint32_t kFormH = 5, kFormW = 6, kFormC = 8;

std::vector<int> Repeat(const std::vector<int>& values, uint32_t times) {
  std::vector<int> out;
  // The whole pattern is repeated, not each value: {1, -1} three times is 1, -1, 1, -1, 1, -1. The
  // interleaved channels of the leaky ReLU depend on this order.
  for (uint32_t t = 0; t < times; ++t) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// A 1 x 1 convolution `name` over `x` of int8 `weights` of shape (filters, 1, 1, `per_group`),
// one weight shift and one bias for each of its filters, into the shift 0.
NodeDef* AddUnitConv(Graph& g, const std::string& name, const std::string& x, int64_t per_group,
                     const std::vector<int>& weights, const std::vector<int>& weight_shifts,
                     const std::vector<int32_t>& biases, const std::vector<int>& bias_shifts,
                     const std::string& activation) {
  // The number of filters is taken from the biases, so a caller passes one for each filter even
  // when all are 0. The weights must then number filters times per_group, and both shift lists
  // must have one entry for each filter.
  const auto filters = static_cast<int64_t>(biases.size());
  g.Const(name + "_w", {filters, 1, 1, per_group}, Int8Bytes(weights));
  g.Shifts(name + "_ws", weight_shifts);
  g.Const(name + "_b", {filters}, Int32Bytes(biases), kDtInt32);
  g.Shifts(name + "_bs", bias_shifts);
  // The groups follow from the input: its channels divided by per_group. Eight channels with
  // per_group 1 make eight groups, and with 16 filters each channel feeds two of them.
  NodeDef* n = g.Conv(name, x, name + "_w", name + "_ws", static_cast<int>(filters));
  n->set_input(2, name + "_b");
  n->set_input(5, name + "_bs");
  SetB(n, "use_bias", true);
  SetS(n, "activation", activation);
  SetI(n, "output_shift", 0);
  return n;
}

// The weights of "c" (and, by another step, of the addition's "d"), both over the input x.
std::vector<int> FormWeights(int step) {
  std::vector<int> weights = DistinctWeights(kFormC * kFormC);
  // The step changes the values between the two convolutions over the same input, so that the two
  // operands of the addition differ. The first weight is -30 with step 1 and -28 with step 3.
  for (int& v : weights) v = (v * step) % 21 - 10;
  return weights;
}

// The row's graph: "c", then the form, whose output ("s", "r", "l" or "u") is the model output.
tensorflow::GraphDef FormGraph(const FormRow& row) {
  Graph g;
  g.Placeholder("x", {1, kFormH, kFormW, kFormC});
  g.Const("w", {kFormC, 1, 1, kFormC}, Int8Bytes(FormWeights(1)));
  g.Shifts("ws", std::vector<int>(kFormC, 4));
  // Brings the convolution's output to the shift 0, as the forms work on features at that shift.
  SetI(g.Conv("c", "x", "w", "ws", kFormC), "output_shift", 0);
  const std::vector<int> zeros(kFormC, 0);
  const std::vector<int32_t> no_bias(kFormC, 0);
  const std::vector<int32_t> biases(kFormC, row.bias);
  const std::vector<int> weights(kFormC, row.weight);
  const std::vector<int> weight_shifts(kFormC, row.weight_shift);
  // The name of the tensor a second reader would take, set by each branch for its form.
  std::string inner;
  if (row.form == Form::kAddition) {
    g.Const("dw", {kFormC, 1, 1, kFormC}, Int8Bytes(FormWeights(3)));
    g.Shifts("dws", std::vector<int>(kFormC, 4));
    // "d" is computed from the same input with other weights. Its output shift is the row's, which
    // lets one row give the addition two operands in different units.
    SetI(g.Conv("d", "x", "dw", "dws", kFormC), "output_shift", row.sumin_shift);
    NodeDef* s = AddUnitConv(g, "s", "c", 1, weights, weight_shifts, biases, zeros, row.activation);
    // The constants for the bias are always in the graph; the flag decides whether the node uses
    // them, so a bias of 0 means a convolution without one.
    SetB(s, "use_bias", row.bias != 0);
    // The sum-in sits at place 3. With weights of 1 on "c" the convolution then computes c + d.
    s->set_input(3, "d");
    SetB(s, "elementwise_input", true);
    inner = "s";
  } else if (row.form == Form::kRelu) {
    AddUnitConv(g, "r", "c", 1, weights, weight_shifts, biases, zeros, "relu");
    // The activation is split off, so the tensor between convolution and ReLU is called "r-conv".
    // Reading it again means that the convolution's output is still wanted.
    inner = "r-conv";
  } else if (row.form == Form::kUpsampling) {
    // Four weights for each channel, a 2 x 2 kernel. With stride 2 the kernels do not overlap, so
    // each input value fills its own 2 x 2 block, which is nearest upsampling when the weights are
    // 1.
    g.Const("u_w", {kFormC, 2, 2, 1}, Int8Bytes(std::vector<int>(4 * kFormC, row.weight)));
    g.Shifts("u_ws", weight_shifts);
    g.Const("u_b", {kFormC}, Int32Bytes(biases), kDtInt32);
    g.Shifts("u_bs", zeros);
    NodeDef* u = AddDeconv(g, "u", "c", "u_w", "u_ws", kFormC);
    // The bias is connected only for rows that have one; otherwise the places stay empty as
    // AddDeconv left them.
    if (row.bias != 0) {
      u->set_input(3, "u_b");
      u->set_input(4, "u_bs");
      SetB(u, "use_bias", true);
    }
  } else {
    const uint32_t c = kFormC;
    // Sixteen filters over eight channels, two for each: the weights 1 and -1 under a ReLU give
    // max(x, 0) and max(-x, 0) side by side. -100 becomes the pair 0, 100 and 50 becomes 50, 0.
    AddUnitConv(g, "l_sides", "c", 1, Repeat({1, -1}, c), Repeat({0}, 2 * c), std::vector<int32_t>(2 * c, 0),
                Repeat({0}, 2 * c), "relu");
    std::vector<int> parts;
    std::vector<int> part_shifts;
    std::vector<int32_t> part_biases;
    for (uint32_t ch = 0; ch < c; ++ch) {
      // A list of one entry serves all channels; otherwise the channel picks its own.
      const int k = row.slopes[row.slopes.size() == 1 ? 0 : ch];
      // Two filters for each pair: the first passes the positive side, the second takes -k times
      // the negative side. Each has a zero for the side it does not read.
      parts.insert(parts.end(), {1, 0, 0, -k});
      // The positive side is not scaled, so its shift is 0; the negative side is divided by 2^s
      // through its weight shift.
      part_shifts.insert(part_shifts.end(), {0, row.slope_shift});
      part_biases.insert(part_biases.end(), {0, row.rounding_bias});
    }
    // The pattern {0, 1} of bias shifts makes the rounding bias count as one half on the second
    // filter of each pair and leaves the first alone.
    AddUnitConv(g, "l_parts", "l_sides", 2, parts, part_shifts, part_biases, Repeat({0, 1}, c), "none");
    // Adds the two sides of each channel. For x = -100 with k = 102 and s = 10 that is 0 + -10 =
    // -10, and for x = 50 it is 50 + 0 = 50.
    AddUnitConv(g, "l", "l_parts", 2, Repeat({1}, 2 * c), zeros, no_bias, zeros, "none");
    inner = "l_sides";
  }
  // The extra pooling makes the inner tensor a value with two readers. An addition still folds
  // then, since its sum stays available, while the ReLU and leaky ReLU rows must stay as they are.
  if (row.inner_read_again) g.Pool("tap", inner, "max", 1, 1, 0);
  return g.def;
}

// All four folds run on each row, so a row also shows that the folds meant for other forms leave
// it alone.
void FoldForms(TfFrontEndContext& ctx) {
  FoldSumInAdditions(ctx);
  FoldUnitRelus(ctx);
  FoldLeakyReluTriples(ctx);
  FoldUnitUpsamplings(ctx);
}

TEST(TfFrontEndTest, UnitConvolutionFormsBecomeTheirLayers) {
  for (const FormRow& row : kFormRows) {
    FrontEndRun run;
    run.Steps(FormGraph(row));
    // The kinds after conversion and before folding, kept for the rows that must not change.
    const std::vector<std::string> before = run.LayerKinds();
    FoldForms(run.ctx);
    if (row.kinds.empty()) {
      EXPECT_EQ(run.LayerKinds(), before) << row.name;
      continue;
    }
    ASSERT_EQ(run.LayerKinds(), row.kinds) << row.name;
    const std::shared_ptr<qxir::Tensor> c = run.ctx.tensors.at("c");
    // In an addition the layers "c" and "d" come first and the form's layer is third; in the other
    // forms it directly follows "c".
    const qxir::Layer& layer = *run.ctx.layers[row.form == Form::kAddition ? 2 : 1];
    if (row.form == Form::kAddition) {
      const auto& add = static_cast<const qxir::ElementwiseAdd&>(layer);
      // The operand order is fixed: first the feature the convolution read, then its sum-in.
      EXPECT_EQ(add.input_tensors, (std::vector{c, run.ctx.tensors.at("d")})) << row.name;
      EXPECT_EQ(add.round_mode, qxir::round_mode_t::FLOOR) << row.name;
      // Under a ReLU the sum is an inner value with the ending "-conv", and the ReLU after it
      // keeps the name "s". Without one the addition itself is "s".
      EXPECT_EQ(add.output_tensors[0]->name, std::string(row.activation) == "relu" ? "s-conv" : "s") << row.name;
      continue;
    }
    // The layer must read the tensor of "c" itself, so the small convolutions in between are gone
    // from the data path.
    EXPECT_EQ(layer.input_tensors, std::vector{c}) << row.name;
    ASSERT_EQ(layer.output_tensors.size(), 1u) << row.name;
    EXPECT_EQ(layer.output_tensors[0]->shift, std::vector<int32_t>{0}) << row.name;
    EXPECT_TRUE(layer.output_tensors[0]->is_model_output) << row.name;
    if (row.form == Form::kLeakyRelu) {
      const auto& leaky = static_cast<const qxir::ScaleRelu&>(layer);
      EXPECT_EQ(leaky.name, "l") << row.name;
      // The slopes come back in the row's form: a list of one stays one entry and a list of eight
      // stays eight.
      EXPECT_EQ(leaky.scales, std::vector<int32_t>(row.slopes.begin(), row.slopes.end())) << row.name;
      const size_t count = row.slopes.size();
      EXPECT_EQ(leaky.shifts, std::vector<int8_t>(count, static_cast<int8_t>(row.slope_shift))) << row.name;
    }
    if (row.form == Form::kUpsampling) {
      const auto& up = static_cast<const qxir::NearestUpsample&>(layer);
      EXPECT_EQ(up.factor, (std::pair<uint32_t, uint32_t>{2, 2})) << row.name;
      // Only the current factor field is filled; the older one has to keep its unset value so that
      // the two cannot contradict each other.
      EXPECT_EQ(up.deprecated_factor, qxir::NearestUpsample::kUnsetFactor) << row.name;
      // 5 x 6 becomes 10 x 12 with the channels unchanged.
      EXPECT_EQ(up.output_tensors[0]->shape, (Shape{1, 2 * kFormH, 2 * kFormW, kFormC})) << row.name;
    }
  }
}

// The layer-IR twin of a row that folds: "c" and "d" as convolutions and the form's layer.
whole_road::LayerList FormTwin(const FormRow& row) {
  // All features of the twin except the upsampled one have the input's shape, so a name and a
  // shift are enough to make one.
  const auto feature = [](const std::string& name, int32_t shift) {
    auto t = std::make_shared<qxir::Tensor>(name, Shape{1, kFormH, kFormW, kFormC}, qxir::Tensor::INT8);
    t->shift = {shift};
    return t;
  };
  const auto input = feature("x", 0);
  // Makes "c" or "d" from the input with the same FormWeights step and shift of 4 that FormGraph
  // uses; the two functions have to be changed together.
  const auto convolution = [&](const std::string& name, int step, int32_t shift) {
    std::vector<int8_t> data;
    for (int v : FormWeights(step)) data.push_back(static_cast<int8_t>(v));
    auto w = std::make_shared<qxir::Tensor>(name + "_w", Shape{kFormC, 1, 1, kFormC}, qxir::Tensor::INT8);
    w->SetData(data.data(), data.size());
    w->shift.assign(kFormC, 4);
    return std::make_shared<qxir::ConvolutionLayer>(
        name, std::vector<std::shared_ptr<qxir::Tensor>>{input, w, nullptr, nullptr},
        std::vector<std::shared_ptr<qxir::Tensor>>{feature(name, shift)}, qxir::SpatialPair{1, 1},
        qxir::SpatialPair{0, 0});
  };
  whole_road::LayerList twin = {convolution("c", 1, 0)};
  // A copy of the pointer is kept. The list grows below, and a reference into it could be left
  // dangling when its storage moves.
  const std::shared_ptr<qxir::Tensor> c = twin[0]->output_tensors[0];
  std::shared_ptr<qxir::Tensor> out;
  if (row.form == Form::kAddition) {
    twin.push_back(convolution("d", 3, row.sumin_shift));
    const bool relu = std::string(row.activation) == "relu";
    // The name follows the front end's: the sum is "s" alone and "s-conv" when a ReLU comes after
    // it.
    auto sum = feature(relu ? "s-conv" : "s", 0);
    auto add = std::make_shared<qxir::ElementwiseAdd>(
        sum->name, std::vector<std::shared_ptr<qxir::Tensor>>{c, twin[1]->output_tensors[0]},
        std::vector<std::shared_ptr<qxir::Tensor>>{sum});
    // Set by hand to match the rounding that the fold gives the addition.
    add->round_mode = qxir::round_mode_t::FLOOR;
    twin.push_back(add);
    out = sum;
    if (relu) {
      out = feature("s", 0);
      twin.push_back(std::make_shared<qxir::ReluLayer>("s", std::vector{sum}, std::vector{out}));
    }
  } else if (row.form == Form::kUpsampling) {
    out = std::make_shared<qxir::Tensor>("u", Shape{1, 2 * kFormH, 2 * kFormW, kFormC}, qxir::Tensor::INT8);
    out->shift = {0};
    auto up = std::make_shared<qxir::NearestUpsample>("u", std::vector{c}, std::vector{out});
    up->factor = {2, 2};
    twin.push_back(up);
  } else if (row.form == Form::kRelu) {
    out = feature("r", 0);
    twin.push_back(std::make_shared<qxir::ReluLayer>("r", std::vector{c}, std::vector{out}));
  } else {
    out = feature("l", 0);
    auto leaky = std::make_shared<qxir::ScaleRelu>("l", std::vector{c}, std::vector{out});
    // One scale for all channels or one each, as in the row; the shifts are then repeated to the
    // same length.
    leaky->scales.assign(row.slopes.begin(), row.slopes.end());
    leaky->shifts.assign(row.slopes.size(), static_cast<int8_t>(row.slope_shift));
    twin.push_back(leaky);
  }
  // Each branch has left its last tensor in out, so the mark falls on the model's result whichever
  // form was built.
  out->is_model_output = true;
  return twin;
}

// The rows that fold, compiled from their GraphDefs on every march at -O0 (and -O3 with
// QXDK_ROAD_ALL_LEVELS set), give the values of their layer-IR twins.
TEST(TfFrontEndRoadTest, UnitConvolutionFormsGiveTheirLayersValues) {
  std::vector<std::vector<std::string>> levels = {{"-O0"}};
  if (std::getenv("QXDK_ROAD_ALL_LEVELS") != nullptr) levels.push_back({"-O3"});
  const ScopedTempDir dir;
  for (const FormRow& row : kFormRows) {
    // Rows that stay as convolutions have no twin here, and FormTwin builds no second reader, so
    // rows with the extra pooling are passed over too.
    if (row.kinds.empty() || row.inner_read_again) continue;
    const std::string graph = dir.File(std::string(row.name) + ".pb");
    std::ofstream(graph, std::ios::binary) << FormGraph(row).SerializeAsString();
    const whole_road::LayerList twin = FormTwin(row);
    for (const char* march : kRoadMarches) {
      whole_road::Road road(row.name, twin, march);
      road.model_file = graph;
      road.framework = "tensorflow";
      const std::string shape =
          "1x" + std::to_string(kFormH) + "x" + std::to_string(kFormW) + "x" + std::to_string(kFormC);
      road.options = {"--input-layout", "NHWC", "--shape", shape, "-j", "1"};
      const std::vector<whole_road::Result> results = whole_road::RunRoadAtLevels(road, levels, dir.path());
      for (size_t l = 0; l < results.size(); ++l) {
        // The level's name and the row identify the run in the failure text, as one test covers
        // all combinations.
        EXPECT_EQ(results[l].outcome, whole_road::Outcome::kSame)
            << row.name << " on " << march << " at " << levels[l][0] << "\n"
            << results[l].report;
      }
    }
  }
}

// ---- Feature operators. ----

TEST(TfFrontEndTest, FeatureOperators) {
  // Each row adds a node "y" that reads "x"; kind, shape, shift and the full attribute record are
  // then compared. Checking the whole record also catches an attribute that should have kept its
  // default.
  struct Case {
    const char* name;
    Shape input;
    std::function<void(Graph&)> build;  // adds node "y" reading "x" (shift 5 after the input layer)
    std::string want_kind;
    Shape want_shape;
    int32_t want_shift;
    Attributes want_attributes;
  };
  // The pooling sizes show the two conventions: (112 - 3) / 2 is 54.5, so "valid" gives 54 + 1 =
  // 55 and "full" gives 55 + 1 = 56. The padded average pooling gives (9 + 2 - 3) / 2 + 1 = 5.
  const Case kCases[] = {
      {"max pooling, floor",
       {1, 112, 112, 8},
       [](Graph& g) { g.Pool("y", "x", "max", 3, 2, 0); },
       "MaxPooling",
       {1, 55, 55, 8},
       6,
       {{"kernel", {3, 3}},
        {"stride", {2, 2}},
        {"padding", {0, 0}},
        {"result_right_shift", {9}},
        {"pad_mode", {0}},
        {"heatmap_mode", {0}}}},
      {"max pooling, full",
       {1, 112, 112, 8},
       [](Graph& g) { SetS(g.Pool("y", "x", "max", 3, 2, 0), "pool_convention", "full"); },
       "MaxPooling",
       {1, 56, 56, 8},
       6,
       {{"kernel", {3, 3}},
        {"stride", {2, 2}},
        {"padding", {0, 0}},
        {"result_right_shift", {9}},
        {"pad_mode", {0}},
        {"heatmap_mode", {0}}}},
      {"average pooling with padding",
       {1, 9, 9, 8},
       [](Graph& g) { g.Pool("y", "x", "avg", 3, 2, 1); },
       "AveragePooling",
       {1, 5, 5, 8},
       6,
       {{"kernel", {3, 3}}, {"stride", {2, 2}}, {"padding", {1, 1}}, {"result_right_shift", {9}}}},
      {"global average pooling",
       {1, 7, 7, 512},
       [](Graph& g) { SetB(g.Pool("y", "x", "avg", 7, 1, 0), "global_pool", true); },
       "GlobalAveragePooling",
       {1, 1, 1, 512},
       6,
       {{"result_right_shift", {3}}, {"sum_right_shift", {0}}}},
      {"resize by 2",
       {1, 10, 20, 8},
       [](Graph& g) {
         // Scales are floats in height, width order, and 10 x 20 becomes 20 x 40.
         SetFs(g.Add("y", "TnxQuantiResizeBilinear", {"x"}), "scales", {2.0f, 2.0f});
       },
       "RoiResize",
       {1, 20, 40, 8},
       5,
       // Samples outside the input replicate the border (pad mode 1); the rest are the resizer's defaults.
       {{"roi_", {0, 0, 20, 10}},
        {"pad_mode_", {1}},
        {"align_mode_", {0}},
        {"interpolation_mode_", {0}},
        {"is_interpolate_twice", {1}},
        {"precision_bit_num_", {8, 8}},
        {"start_offset_", {0, 0}},
        {"step_", {2147483647, 2147483647}},
        {"calibrate_step_block_size_", {-1}},
        {"pad_value_", {0}},
        {"pad_value_uv_", {0}},
        {"is_input_uint8_", {0}},
        {"is_output_uint8_", {0}}}},
      {"concat of three on channels",
       {1, 4, 4, 16},
       [](Graph& g) {
         // The channels add up to 16 + 32 + 8 = 56. The two further inputs are placeholders at
         // shift 0, and the row expects the shift 5 of "x", the first input.
         g.Placeholder("x2", {1, 4, 4, 32});
         g.Placeholder("x3", {1, 4, 4, 8});
         g.Scalar("axis", 3);
         g.Add("y", "ConcatV2", {"x", "x2", "x3", "axis"});
       },
       "Concat",
       {1, 4, 4, 56},
       5,
       {}},
      {"pad",
       {1, 10, 10, 3},
       [](Graph& g) {
         // The constant holds a before and after pair for each dimension. {1, 1} on the height
         // makes 12 of 10 and {2, 2} on the width makes 14; the layer keeps the before values and
         // the after values in separate lists.
         g.Const("p", {4, 2}, Int32Bytes({0, 0, 1, 1, 2, 2, 0, 0}), kDtInt32);
         g.Add("y", "Pad", {"x", "p"});
       },
       "PAD",
       {1, 12, 14, 3},
       5,
       {{"mode", {0}}, {"constant_value", {0}}, {"pad_before", {0, 1, 2, 0}}, {"pad_after", {0, 1, 2, 0}}}},
      {"shuffle",
       {1, 2, 2, 4},
       [](Graph& g) {
         g.Const("idx", {4}, Int32Bytes({3, 1, 2, 0}), kDtInt32);
         auto* n = g.Add("y", "TnxQuantiShuffle", {"x", "idx"});
         SetI(n, "axis", 3);
         SetT(n, "dtype", kDtInt8);
       },
       "TnxQuantiShuffle",
       {1, 2, 2, 4},
       5,
       {{"shuffle_index", {3, 1, 2, 0}}}},
      {"channel argmax of 2 groups",
       {1, 6, 6, 10},
       [](Graph& g) {
         // Each group gives two channels, a score and an index, so two groups over ten channels
         // give 2 * 2 = 4 output channels.
         auto* n = g.Add("y", "TnxPostProcessChannelArgmax", {"x"});
         SetT(n, "dtype", kDtInt8);
         SetI(n, "group", 2);
       },
       "ChannelMax",
       {1, 6, 6, 4},
       5,
       {{"keep_score", {1}},
        {"keep_index", {1}},
        {"run_length_encoding", {0}},
        {"class_offset", {0}},
        {"group_number", {2}}}},
      {"colour conversion",
       {1, 6, 6, 3},
       [](Graph& g) {
         g.Const("m", {3, 3}, Int8Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
         g.Const("o", {3}, Int8Bytes({-1, 0, 1}));
         g.Shifts("s", {1, 2, 3});
         g.Add("y", "TnxColorConvert", {"x", "m", "o", "s"});
       },
       "LinearPolynomial",
       {1, 6, 6, 3},
       5,
       {{"precision", {8}}, {"per_channel_mode", {0}}}},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("raw", {c.input.begin(), c.input.end()});
    // The input layer puts "x" at shift 5, which separates operators that pass their input's shift
    // on from poolings, which set their own 6.
    g.QuantiInput("x", "raw", 5);
    c.build(g);
    FrontEndRun r;
    r.Steps(g.def);
    // The layer is looked up by name, since the input layer comes before it in the list.
    const auto& layer = *r.ctx.layers.at(r.LayerIndex("y"));
    EXPECT_EQ(qxir::LayerTypeName(layer.GetLayerType()), c.want_kind) << c.name;
    EXPECT_EQ(layer.input_tensors.at(0)->name, "x") << c.name;
    EXPECT_EQ(r.T("y").shape, c.want_shape) << c.name;
    EXPECT_EQ(r.T("y").shift, std::vector<int32_t>{c.want_shift}) << c.name;
    EXPECT_EQ(AttributesOf(layer), c.want_attributes) << c.name;
  }
}

// Two matters of naming and sharing: how the several outputs of one node are called, and that
// equal constants read by two layers become one tensor.
TEST(TfFrontEndTest, SplitAndSharedColourConstants) {
  Graph g;
  g.Placeholder("x", {1, 2, 2, 64});
  auto* s = g.Add("s", "TnxQuantiSplit", {"x"});
  SetI(s, "axis", 3);
  // 64 channels in 4 parts give 16 for each output.
  SetI(s, "num_splits", 4);
  SetT(s, "dtype", kDtInt8);
  g.Placeholder("img", {1, 4, 4, 3});
  g.Const("m", {3, 3}, Int8Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  g.Const("o", {3}, Int8Bytes({-1, 0, 1}));
  g.Shifts("sh", {1, 2, 3});
  g.Add("cc1", "TnxColorConvert", {"img", "m", "o", "sh"});
  g.Add("cc2", "TnxColorConvert", {"img", "m", "o", "sh"});
  FrontEndRun r;
  r.Steps(g.def);
  const auto& split = *r.ctx.layers[0];
  std::vector<std::string> names;
  for (const auto& t : split.output_tensors) {
    names.push_back(t->name);
    EXPECT_EQ(t->shape, (Shape{1, 2, 2, 16}));
  }
  // The first output has the bare node name and the others a colon and their number, which is how
  // a later node refers to them as an input.
  EXPECT_EQ(names, (std::vector<std::string>{"s", "s:1", "s:2", "s:3"}));
  const auto& cc1 = *r.ctx.layers[1];
  const auto& cc2 = *r.ctx.layers[2];
  // Pointer comparisons: both colour conversions must hold the same matrix and the same offsets,
  // not equal copies.
  EXPECT_EQ(cc1.input_tensors[1], cc2.input_tensors[1]);
  EXPECT_EQ(cc1.input_tensors[2], cc2.input_tensors[2]);
  // The 3 x 3 matrix is given the shape of a 1 x 1 convolution's weight, three kernels over three
  // channels.
  EXPECT_EQ(cc1.input_tensors[1]->shape, (Shape{3, 1, 1, 3}));
  EXPECT_EQ(cc1.input_tensors[2]->shape, (Shape{3}));
  // The offsets are stored as int8 in the graph and have to be widened to int32, with -1 keeping
  // its sign.
  EXPECT_EQ(Data32(*cc1.input_tensors[2]), (std::vector<int32_t>{-1, 0, 1}));
  EXPECT_EQ(cc1.input_tensors[2]->shift, (std::vector<int32_t>{1, 2, 3}));
}

TEST(TfFrontEndDeathTest, FeatureOperatorFaults) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string want;
  };
  // In contrast to the validation cases, these faults lie in values or connections that only
  // conversion looks at, so the graphs have real inputs and run through all steps.
  const Case kCases[] = {
      {"global max pooling", [](Graph& g) { SetB(g.Pool("y", "x", "max", 2, 2, 0), "global_pool", true); },
       "(^|\n)ERROR: Unsupported global pooling type max\n$"},
      {"l2 pooling", [](Graph& g) { g.Pool("y", "x", "l2", 2, 2, 0); }, "(^|\n)ERROR: Unsupported pooling type l2\n$"},
      {"pooling window larger than the input", [](Graph& g) { g.Pool("y", "x", "max", 9, 1, 0); },
       "(^|\n)ERROR: layer y: the window is larger than the padded height\n$"},
      // An Identity named like the axis constant, later in the graph, replaces what validation read.
      {"concat axis replaced by an Identity of a constant without values",
       [](Graph& g) {
         // At validation the axis is read as 3 and accepted. The Identity of the same name then
         // leads to a constant without int_val, so conversion has to look at the axis again.
         g.Scalar("axis", 3);
         g.Add("y", "ConcatV2", {"x", "x", "axis"});
         g.Const("other", {1}, Int8Bytes({3}));
         g.Add("axis", "Identity", {"other"});
       },
       "(^|\n)ERROR: Tnx only support concating on channel dimention\n$"},
      {"concat axis replaced by an Identity of another axis",
       [](Graph& g) {
         // The same replacement, this time by a valid constant with the value 1, the height. The
         // second check must refuse it even though the first had seen a 3.
         g.Scalar("axis", 3);
         g.Scalar("height", 1);
         g.Add("y", "ConcatV2", {"x", "x", "axis"});
         g.Add("axis", "Identity", {"height"});
       },
       "(^|\n)ERROR: Tnx only support concating on channel dimention\n$"},
      {"shuffle without index constant",
       [](Graph& g) {
         // The index input is the feature "x", which is a known tensor but no constant.
         auto* n = g.Add("y", "TnxQuantiShuffle", {"x", "x"});
         SetI(n, "axis", 3);
       },
       "(^|\n)ERROR: missing shuffle index in TnxQuantiShuffle layer y\n$"},
      {"split of two inputs",
       [](Graph& g) {
         // A split takes one input; the rest of the node is correct, so only the count can be at
         // fault.
         auto* n = g.Add("y", "TnxQuantiSplit", {"x", "x"});
         SetI(n, "axis", 3);
         SetI(n, "num_splits", 2);
       },
       "(^|\n)ERROR: \n$"},
      {"fractional resize scale",
       [](Graph& g) {
         // The height scale is fine and the width scale of 1.5 is not; the message quotes the
         // offending value.
         SetFs(g.Add("y", "TnxQuantiResizeBilinear", {"x"}), "scales", {2.0f, 1.5f});
       },
       "(^|\n)ERROR: TnxQuantiResizeBilinear layer y only supports positive integer scales, but got 1.5\n$"},
      {"short paddings",
       [](Graph& g) {
         // The shape promises 8 numbers but only 4 are stored, which is 16 bytes. The check has to
         // go by the bytes, because the shape alone looks right.
         g.Const("p", {4, 2}, Int32Bytes({0, 0, 1, 1}), kDtInt32);
         g.Add("y", "Pad", {"x", "p"});
       },
       "(^|\n)ERROR: paddings of layer y need 8 int32 values, but hold 16 bytes\n$"},
      {"negative padding",
       [](Graph& g) {
         // The -1 is the padding after the height. A negative number turned into an unsigned size
         // would become very large, so it is refused by value.
         g.Const("p", {4, 2}, Int32Bytes({0, 0, 1, -1, 0, 0, 0, 0}), kDtInt32);
         g.Add("y", "Pad", {"x", "p"});
       },
       "(^|\n)ERROR: paddings of layer y must not be negative, but hold -1\n$"},
      {"input produced by no earlier node", [](Graph& g) { g.Pool("y", "later", "max", 2, 2, 0); },
       "(^|\n)ERROR: input \"later\" of layer y is not produced by any node before it\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("x", {1, 4, 4, 8});
    c.build(g);
    EXPECT_EXIT(FrontEndRun().Steps(g.def), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// ---- Detection operators. ----

NodeDef* AddRoiAlign(Graph& g, const std::string& name, const std::vector<std::string>& inputs, int f) {
  NodeDef* n = g.Add(name, "TnxQuantiRoiAlign", inputs);
  SetIs(n, "output_size", {7, 7});
  SetIs(n, "stride_h", {4, 8, 16, 32});
  // 70000 does not fit 16 bits. The expected record has 70000 - 65536 = 4464 in its place.
  SetIs(n, "stride_w", {4, 8, 16, 70000});
  SetI(n, "base_image_scale", 224);
  SetI(n, "middle_layer_id", 1);
  SetI(n, "force_num_pooling", -1);
  SetI(n, "max_num_pooling", 4);
  SetS(n, "pool_method", "max");
  // This spelling is the one the operator accepts; the fault table shows that "nearest" is
  // refused.
  SetS(n, "padding_mode", "nearst");
  SetI(n, "area_index", 2);
  SetB(n, "use_box_augmentation", true);
  SetFs(n, "box_augmentation_params", {1.5f, 0.25f});
  SetB(n, "clip_box", true);
  // N is the number of feature maps among the inputs. The boxes come after them, so there must be
  // at least N + 1 inputs.
  SetI(n, "N", f);
  return n;
}

// The inputs are the features, the anchors, the exponent table and the image information. The
// parameters fixed and exp_shift are what the tests vary.
NodeDef* AddProposal(Graph& g, const std::string& name, const std::vector<std::string>& inputs, bool fixed,
                     int exp_shift) {
  NodeDef* n = g.Add(name, "TnxQuantiProposal", inputs);
  // Of the two shifts the first is the one found in score_shift, 3.
  SetIs(n, "input_shifts", {3, 9});
  SetI(n, "exp_shift", exp_shift);
  // 300 does not fit 8 bits and comes back as 300 - 256 = 44 in the expected record.
  SetIs(n, "use_clippings", {1, 300});
  SetIs(n, "stride_h", {16});
  SetIs(n, "stride_w", {16});
  SetIs(n, "num_anchors", {3});
  SetIs(n, "anchor_start_addr", {0});
  SetI(n, "box_filter_threshold", 10);
  SetIs(n, "class_nums", {2});
  SetIs(n, "class_offsets", {1});
  SetIs(n, "class_threshold_indexes", {0});
  SetIs(n, "class_threshold_values", {20});
  SetS(n, "im_info_type", "ddr");
  SetI(n, "image_height", 512);
  SetI(n, "image_width", 640);
  SetI(n, "nms_threshold", 100);
  SetI(n, "nms_output_bbox_num", 100);
  SetI(n, "nms_margin", 2);
  SetI(n, "seed", 7);
  SetI(n, "ignore_value", -1);
  // Two entries for each direction, so a list that was appended to its default instead of
  // replacing it would have the wrong length.
  SetIs(n, "h_block_size_list", {1, 2});
  SetIs(n, "w_block_size_list", {3, 4});
  // When true, the fourth input is neither an input of the model nor of the layer, and its slot is
  // left null.
  SetB(n, "image_size_fixed", fixed);
  SetI(n, "N", 1);
  return n;
}

// The first three inputs are features and the fourth is the image information, which is used only
// when the image size is not fixed.
NodeDef* AddRcnn(Graph& g, const std::string& name, const std::vector<std::string>& inputs, bool fixed) {
  NodeDef* n = g.Add(name, "TnxPostProcessRcnn", inputs);
  SetF(n, "score_threshold", 0.25f);
  SetFs(n, "bbox_delta_std", {0.1f, 0.1f, 0.2f, 0.2f});
  SetFs(n, "bbox_delta_mean", {0, 0, 0, 0});
  SetI(n, "num_classes", 21);
  SetB(n, "image_size_fixed", fixed);
  SetI(n, "image_height", 600);
  SetI(n, "image_width", 800);
  SetS(n, "im_info_type", "ddr");
  SetF(n, "nms_threshold", 0.5f);
  SetI(n, "post_nms_top_n", 300);
  return n;
}

// Builds all three detection operators in one graph, so that it can also show which constant
// tables they share and which inputs remain.
TEST(TfFrontEndTest, DetectionOperators) {
  Graph g;
  for (const char* f : {"f0", "f1", "f2", "f3"}) g.Placeholder(f, {1, 16, 16, 256});
  g.Placeholder("boxes", {1, 300, 1, 4});
  g.Placeholder("im_info", {1, 3}, kDtInt32);
  // Read only by the two proposals with a fixed image size, so it must vanish from the list of
  // model inputs, while "im_info", read by the others, stays.
  g.Placeholder("fixed_info", {1, 3}, kDtInt32);
  g.Const("anchors", {3, 4}, Int32Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), kDtInt32);
  g.Const("exp", {2}, Int32Bytes({100, 200}), kDtInt32);
  AddRoiAlign(g, "roi", {"f0", "f1", "f2", "f3", "boxes"}, 4);
  AddProposal(g, "prop", {"f0", "anchors", "exp", "im_info"}, false, 5);
  AddProposal(g, "prop_fixed", {"f1", "anchors", "exp", "fixed_info"}, true, 5);
  // Differs from prop_fixed only in the exponent shift, 6 instead of 5. The shift belongs to the
  // table's tensor, so this proposal needs a table of its own.
  AddProposal(g, "prop_shift", {"f1", "anchors", "exp", "fixed_info"}, true, 6);
  AddRcnn(g, "r", {"f0", "f1", "f2", "im_info"}, false);
  FrontEndRun r;
  r.Steps(g.def);
  EXPECT_EQ(r.LayerKinds(), (std::vector<std::string>{"RoiAlign", "DetectionPostProcess", "DetectionPostProcess",
                                                      "DetectionPostProcess", "RCNNPostProcess"}));
  // The six remaining placeholders in graph order; "fixed_info" is not among them.
  EXPECT_EQ(r.options.input_names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "boxes", "im_info"}));

  const auto& roi = *r.ctx.layers[0];
  ASSERT_EQ(roi.input_tensors.size(), 5u);
  EXPECT_EQ(roi.input_tensors[4]->name, "boxes");
  // One output for each of the 300 boxes, 7 x 7 as asked by output_size, with the channels of the
  // features.
  EXPECT_EQ(r.T("roi").shape, (Shape{300, 7, 7, 256}));
  const Attributes want_roi = {{"output_shape", {7, 7}},
                               {"feature_stride_h", {4, 8, 16, 32}},
                               {"feature_stride_w", {4, 8, 16, 4464}},  // 70000 kept as a 16-bit value
                               {"base_image_scale", {224}},
                               {"middle_layer_id", {1}},
                               {"num_pooling", {-1}},
                               {"max_num_pooling", {4}},
                               {"pool_method", {1}},
                               {"padding_mode", {2}},
                               {"area_index", {2}},
                               {"box_augmentation", {1}},
                               {"box_augmentation_params", {1.5, 0.25}},
                               {"clip_box", {1}},
                               // Fields the node does not give keep the record's defaults.
                               {"ignore_score_value", {-128}},
                               {"use_box_scale", {0}},
                               {"box_scale_params", {0, 0, 0, 0}},
                               {"is_fpn_roiresize", {0}},
                               {"legacy_roi", {1}},
                               {"light_inter_linear", {0}},
                               {"aligned", {0}},
                               {"step_shift", {0}},
                               {"roi_shift", {0}},
                               {"correct_roi", {0}}};
  EXPECT_EQ(AttributesOf(roi), want_roi);

  const auto& prop = *r.ctx.layers[1];
  ASSERT_EQ(prop.input_tensors.size(), 4u);
  EXPECT_EQ(prop.input_tensors[1]->shape, (Shape{3, 4}));
  EXPECT_EQ(Data32(*prop.input_tensors[1]), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(prop.input_tensors[2]->shape, (Shape{2}));
  // The single entry is the proposal's exp_shift; the table's values themselves are left as
  // stored.
  EXPECT_EQ(prop.input_tensors[2]->shift, (std::vector<int32_t>{5}));
  // The placeholder was recorded as (1, 3) and the layer reads it with four dimensions.
  EXPECT_EQ(prop.input_tensors[3]->shape, (Shape{1, 1, 1, 3}));
  // Room for the 100 boxes of nms_output_bbox_num with six numbers each.
  EXPECT_EQ(r.T("prop").shape, (Shape{1, 100, 6}));
  EXPECT_EQ(r.T("prop").element_type, qxir::Tensor::INT32);
  const Attributes pf = AttributesOf(prop);
  EXPECT_EQ(pf.at("score_shift"), std::vector<double>{3});
  EXPECT_EQ(pf.at("use_clipping_list"), (std::vector<double>{1, 44}));  // 300 as an 8-bit value
  EXPECT_EQ(pf.at("initial_seed"), std::vector<double>{7});
  EXPECT_EQ(pf.at("padding_value"), std::vector<double>{-1});
  EXPECT_EQ(pf.at("__w_block_size_list__"), (std::vector<double>{3, 4}));
  EXPECT_EQ(pf.at("image_size_fixed"), std::vector<double>{0});
  // The whole record: every list replaces its default (the five-entry block tables too), and the
  // sorting and suppression choices the node does not make stay off.
  const Attributes want_prop = {{"padding_value", {-1}},
                                {"nms_threshold", {100}},
                                {"nms_output_bbox_num", {100}},
                                {"nms_margin", {2}},
                                {"score_shift", {3}},
                                {"box_filter_threshold", {10}},
                                {"image_h", {512}},
                                {"image_w", {640}},
                                {"initial_seed", {7}},
                                {"use_clipping_list", {1, 44}},
                                {"anchor_start_addr", {0}},
                                {"class_num_list", {2}},
                                {"class_offset_list", {1}},
                                {"class_threshold_indexes", {0}},
                                {"class_threshold_values", {20}},
                                {"feature_stride_h", {16}},
                                {"feature_stride_w", {16}},
                                {"num_anchors", {3}},
                                {"__h_block_size_list__", {1, 2}},
                                {"__w_block_size_list__", {3, 4}},
                                {"skip_nms", {0}},
                                {"stable_sort", {0}},
                                {"image_size_fixed", {0}},
                                {"use_special_sort", {0}}};
  EXPECT_EQ(pf, want_prop);
  EXPECT_EQ(AttributesOf(*r.ctx.layers[2]).at("image_size_fixed"), std::vector<double>{1});

  const auto& fixed = *r.ctx.layers[2];
  ASSERT_EQ(fixed.input_tensors.size(), 4u);
  // The slot for the image information is kept and empty, so the input count is 4 in both
  // variants.
  EXPECT_EQ(fixed.input_tensors[3], nullptr);
  // Sharing goes by pointer. The anchors are equal in all proposals, so one tensor is enough.
  EXPECT_EQ(fixed.input_tensors[1], prop.input_tensors[1]) << "anchor table reused";
  EXPECT_EQ(fixed.input_tensors[2], prop.input_tensors[2]) << "same exponent shift: table reused";
  const auto& other_shift = *r.ctx.layers[3];
  EXPECT_NE(other_shift.input_tensors[2], prop.input_tensors[2]);
  EXPECT_EQ(other_shift.input_tensors[2]->shift, (std::vector<int32_t>{6}));
  // Checks that making the second table did not write its shift into the first one, which other
  // layers are still reading.
  EXPECT_EQ(prop.input_tensors[2]->shift, (std::vector<int32_t>{5}));

  const auto& rcnn = *r.ctx.layers[4];
  ASSERT_EQ(rcnn.input_tensors.size(), 4u);
  EXPECT_EQ(rcnn.input_tensors[3]->shape, (Shape{1, 1, 1, 3}));
  // The RCNN layer gives its result twice, as int32 under the node's name and as float under the
  // name with "_1". Both have the same shape.
  ASSERT_EQ(rcnn.output_tensors.size(), 2u);
  EXPECT_EQ(rcnn.output_tensors[0]->name, "r");
  EXPECT_EQ(rcnn.output_tensors[0]->element_type, qxir::Tensor::INT32);
  EXPECT_EQ(rcnn.output_tensors[1]->name, "r_1");
  EXPECT_EQ(rcnn.output_tensors[1]->element_type, qxir::Tensor::F32);
  for (const auto& t : rcnn.output_tensors) {
    EXPECT_EQ(t->shape, (Shape{1, 300, 6}));
    EXPECT_EQ(t->shift, std::vector<int32_t>{0});
    // No node reads either output, so both have to be marked although only "r" is a node of the
    // graph.
    EXPECT_TRUE(t->is_model_output) << t->name;
  }
  // The deviations are written as 0.1f and 0.2f because the layer keeps floats. Widened to double,
  // 0.1f is not equal to the literal 0.1.
  const Attributes want_rcnn = {{"score_threshold", {0.25}},
                                {"bbox_delta_std", {0.1f, 0.1f, 0.2f, 0.2f}},
                                {"bbox_delta_mean", {0, 0, 0, 0}},
                                {"class_number", {21}},
                                {"image_size_fixed", {0}},
                                {"original_img_h", {600}},
                                {"original_img_w", {800}},
                                {"nms_threshold", {0.5}},
                                {"nms_top_n", {300}}};
  EXPECT_EQ(AttributesOf(rcnn), want_rcnn);
}

TEST(TfFrontEndDeathTest, DetectionOperatorFaults) {
  struct Case {
    const char* name;
    // Changes one thing in a RoiAlign that is otherwise correct, with one feature map and the
    // boxes.
    std::function<void(NodeDef*)> change;
    std::string want;
  };
  const Case kCases[] = {
      {"padding mode spelled nearest", [](NodeDef* n) { SetS(n, "padding_mode", "nearest"); },
       "(^|\n)ERROR: Unsupported RoiAlign padding modenearest\n$"},
      {"pooling mode is checked first",
       [](NodeDef* n) {
         // Both modes are wrong, and the expected message is the one about the pooling mode, which
         // fixes the order of the checks.
         SetS(n, "pool_method", "sum");
         SetS(n, "padding_mode", "nearest");
       },
       "(^|\n)ERROR: Unsupported RoiAlign pooling mode sum\n$"},
      {"more feature maps than inputs", [](NodeDef* n) { SetI(n, "N", 2); },
       "(^|\n)ERROR: layer roi has \"N\" 2 feature inputs, but 2 inputs in all\n$"},
  };
  for (const auto& c : kCases) {
    Graph g;
    g.Placeholder("f0", {1, 16, 16, 8});
    g.Placeholder("boxes", {1, 10, 1, 4});
    // The node has two inputs, one feature and the boxes. Setting N to 2 would use up both and
    // leave no boxes, which is the third row's fault.
    c.change(AddRoiAlign(g, "roi", {"f0", "boxes"}, 1));
    EXPECT_EXIT(FrontEndRun().Steps(g.def), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// ---- Whole graphs. ----

// A small network written in the published text form of a GraphDef.
constexpr const char* kNetworkText = R"pb(
  node {
    name: "data"
    op: "Placeholder"
    attr {
      key: "dtype"
      value { type: DT_INT8 }
    }
    attr {
      key: "_output_shapes"
      value {
        list {
          shape {
            dim { size: -1 }
            dim { size: 8 }
            dim { size: 8 }
            dim { size: 3 }
          }
        }
      }
    }
  }
  node {
    name: "q"
    op: "TnxQuantiInput"
    input: "data"
    attr {
      key: "output_shift"
      value { i: 5 }
    }
  }
  node {
    name: "w"
    op: "Const"
    attr {
      key: "value"
      value {
        tensor {
          dtype: DT_INT8
          tensor_shape {
            dim { size: 2 }
            dim { size: 1 }
            dim { size: 1 }
            dim { size: 3 }
          }
          tensor_content: "\001\002\003\004\005\006"
        }
      }
    }
  }
  node { name: "w_read" op: "Identity" input: "w" }
  node {
    name: "ws"
    op: "Const"
    attr {
      key: "value"
      value {
        tensor {
          dtype: DT_INT8
          tensor_shape { dim { size: 2 } }
          tensor_content: "\003\003"
        }
      }
    }
  }
  node {
    name: "conv"
    op: "TnxQuantiConvolution"
    input: "q"
    input: "w_read"
    input: ""
    input: ""
    input: "ws"
    attr {
      key: "data_format"
      value { s: "NHWC" }
    }
    attr {
      key: "strides"
      value { list { i: 1 i: 1 } }
    }
    attr {
      key: "pads"
      value { list { i: 0 i: 0 } }
    }
    attr {
      key: "filters"
      value { i: 2 }
    }
    attr {
      key: "use_bias"
      value { b: false }
    }
    attr {
      key: "elementwise_input"
      value { b: false }
    }
    attr {
      key: "activation"
      value { s: "relu" }
    }
    attr {
      key: "output_shift"
      value { i: 4 }
    }
    attr {
      key: "out_type"
      value { type: DT_INT8 }
    }
    attr {
      key: "disable_output_quantization"
      value { b: false }
    }
  }
  node {
    name: "pool"
    op: "TnxQuantiPooling"
    input: "conv"
    attr {
      key: "data_format"
      value { s: "NHWC" }
    }
    attr {
      key: "pool_size"
      value { list { i: 2 i: 2 } }
    }
    attr {
      key: "strides"
      value { list { i: 2 i: 2 } }
    }
    attr {
      key: "pads"
      value { list { i: 0 i: 0 } }
    }
    attr {
      key: "pool_type"
      value { s: "max" }
    }
    attr {
      key: "global_pool"
      value { b: false }
    }
    attr {
      key: "pool_convention"
      value { s: "valid" }
    }
    attr {
      key: "dtype"
      value { type: DT_INT8 }
    }
    attr {
      key: "output_shift"
      value { i: 4 }
    }
  }
  node {
    name: "pool2"
    op: "TnxQuantiPooling"
    input: "conv"
    attr {
      key: "data_format"
      value { s: "NHWC" }
    }
    attr {
      key: "pool_size"
      value { list { i: 2 i: 2 } }
    }
    attr {
      key: "strides"
      value { list { i: 2 i: 2 } }
    }
    attr {
      key: "pads"
      value { list { i: 0 i: 0 } }
    }
    attr {
      key: "pool_type"
      value { s: "avg" }
    }
    attr {
      key: "global_pool"
      value { b: false }
    }
    attr {
      key: "pool_convention"
      value { s: "full" }
    }
    attr {
      key: "dtype"
      value { type: DT_INT8 }
    }
    attr {
      key: "output_shift"
      value { i: 4 }
    }
  }
  node {
    name: "axis"
    op: "Const"
    attr {
      key: "value"
      value { tensor { dtype: DT_INT32 int_val: 3 } }
    }
  }
  node { name: "cat" op: "ConcatV2" input: "pool" input: "pool2" input: "axis" }
  versions { producer: 27 }
)pb";

// Takes a graph written as text through the public entry, with no step called by hand. Its
// convolution lists only five inputs and its poolings give no scale_shift, so it also shows that
// these may be left out.
TEST(TfFrontEndTest, TextFormNetworkThroughTheEntry) {
  tensorflow::GraphDef def;
  // A text that does not parse would leave an incomplete graph, so the test stops here rather than
  // fail later for another reason.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kNetworkText, &def));
  CompilerCommandLine options;
  options.model_file = SaveGraph(def);
  const auto layers = ConvertTensorFlowGraph(options);
  std::filesystem::remove(options.model_file);
  std::vector<std::string> got;
  for (const auto& l : layers) got.push_back(std::string(qxir::LayerTypeName(l->GetLayerType())) + " " + l->name);
  // Constants, the placeholder and the Identity give no layers. The convolution's ReLU is split
  // off and takes its name, so both poolings read "conv".
  EXPECT_EQ(got, (std::vector<std::string>{"QuantiInput q", "Convolution conv-conv", "Relu conv", "MaxPooling pool",
                                           "AveragePooling pool2", "Concat cat"}));
  // The weight is read through the Identity, which names the same constant.
  EXPECT_EQ(layers[1]->input_tensors[1]->name, "w_read");
  EXPECT_EQ(layers[1]->input_tensors[1]->data, (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(layers[1]->input_tensors[1]->shift, (std::vector<int32_t>{3, 3}));
  // Neighbouring layers are joined by the same tensor object: the ReLU reads what the convolution
  // writes, and the pooling reads what the ReLU writes.
  EXPECT_EQ(layers[2]->input_tensors[0], layers[1]->output_tensors[0]);
  EXPECT_EQ(layers[3]->input_tensors[0], layers[2]->output_tensors[0]);
  const auto& cat = *layers[5]->output_tensors[0];
  // The 8 x 8 input stays 8 x 8 through the 1 x 1 convolution with 2 kernels, and each 2 x 2
  // pooling of stride 2 makes it 4 x 4. Two inputs of 2 channels give 4.
  EXPECT_EQ(cat.shape, (Shape{1, 4, 4, 4}));
  EXPECT_EQ(cat.shift, std::vector<int32_t>{4});
  EXPECT_TRUE(cat.is_model_output);
  // The pooling is read by the concatenation, so it is an inner value; only the end node is an
  // output.
  EXPECT_FALSE(layers[3]->output_tensors[0]->is_model_output);
  // The lists were empty before the call. The entry has filled in the output it found and the
  // input's name, shape and source for the stages that follow.
  EXPECT_EQ(options.tf_output_nodes, std::vector<std::string>{"cat"});
  EXPECT_EQ(options.input_names, std::vector<std::string>{"data"});
  EXPECT_EQ(options.input_shapes, (std::vector<std::vector<int32_t>>{{1, 8, 8, 3}}));
  EXPECT_EQ(options.input_sources, std::vector<std::string>{"ddr"});
}

// A node with two outputs has to have both marked, whether it is found as an end node or named by
// the user, who can give only the one node name.
TEST(TfFrontEndTest, DetectionTailMarksBothRcnnOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
  };
  const Case kCases[] = {{"found from the graph", {}}, {"named on the command line", {"det"}}};
  for (const Case& c : kCases) {
    Graph g;
    g.Placeholder("data", {1, 16, 16, 3});
    g.QuantiInput("q", "data");
    AddWeights(g, "w", "ws", {8, 1, 1, 3});
    g.Conv("feat", "q", "w", "ws", 8);
    g.Conv("cls", "feat", "w", "ws", 8);
    g.Conv("box", "feat", "w", "ws", 8);
    // "im_info" is no node of this graph. The image size is fixed, so the name is not looked up
    // and the layer's fourth input is null.
    AddRcnn(g, "det", {"feat", "cls", "box", "im_info"}, true);
    FrontEndRun r;
    r.options.tf_output_nodes = c.given;
    r.Steps(g.def);
    EXPECT_EQ(r.LayerKinds(),
              (std::vector<std::string>{"QuantiInput", "Convolution", "Convolution", "Convolution", "RCNNPostProcess"}))
        << c.name;
    // The option lists the node once, although two tensors carry the mark.
    EXPECT_EQ(r.options.tf_output_nodes, std::vector<std::string>{"det"}) << c.name;
    EXPECT_TRUE(r.T("det").is_model_output) << c.name;
    EXPECT_TRUE(r.T("det_1").is_model_output) << c.name;
    EXPECT_FALSE(r.T("box").is_model_output) << c.name;
    EXPECT_EQ(r.ctx.layers[4]->input_tensors[3], nullptr) << c.name;
  }
}

// Everything a tensor carries into a model archive, for comparing a tensor with its reloaded copy.
std::string TensorText(const std::shared_ptr<qxir::Tensor>& t) {
  // A null entry gets a text of its own, so an absent input can be compared like a tensor and is
  // not mistaken for an empty one.
  if (!t) return "(empty)";
  std::ostringstream out;
  out << t->name << " type " << t->element_type << " shape";
  for (auto d : t->shape) out << ' ' << d;
  out << " shift";
  for (auto v : t->shift) out << ' ' << v;
  out << " data";
  // The conversion to int prints the number; an int8 sent to a stream directly would be written as
  // a character.
  for (auto v : t->data) out << ' ' << int{v};
  // The mark is part of the text, so an archive that loses it makes the comparison fail.
  out << (t->is_model_output ? " output" : "");
  return out.str();
}

// A graph with every kind of layer the front end makes: a convolution with a split-off ReLU,
// both poolings and the global one, concatenation, deconvolution, resize, padding, shuffle,
// split, channel argmax, colour conversion, and a detection tail of RoiAlign, proposal and RCNN.
tensorflow::GraphDef WholeNetwork() {
  // The graph is meant for storing and reloading, not for running: what counts is that each kind
  // of layer appears with attributes unlike its defaults.
  Graph g;
  g.Placeholder("data", {1, 16, 16, 3});
  g.QuantiInput("q", "data", 5);
  AddWeights(g, "w", "ws", {8, 3, 3, 3});
  NodeDef* conv = g.Conv("conv", "q", "w", "ws", 8);
  SetIs(conv, "pads", {2, 2});
  SetIs(conv, "dilation_rate", {2, 2});
  SetS(conv, "activation", "relu");
  g.Pool("maxp", "conv", "max", 2, 2, 0);
  SetS(g.Pool("avgp", "conv", "avg", 3, 2, 1), "pool_convention", "full");
  g.Scalar("axis", 3);
  // Joins two inputs of 8 channels into 16. The deconvolution's kernels, the shuffle index and the
  // padding below are all written for these 16 channels.
  g.Add("cat", "ConcatV2", {"maxp", "avgp", "axis"});
  SetB(g.Pool("gap", "cat", "avg", 8, 1, 0), "global_pool", true);
  AddWeights(g, "dw", "dws", {4, 2, 2, 16});
  NodeDef* deconv = g.Add("deconv", "TnxQuantiDeconvolution", {"cat", "dw", "dws", "", "", ""});
  SetS(deconv, "data_format", "NHWC");
  SetIs(deconv, "strides", {2, 2});
  SetIs(deconv, "pads", {0, 0});
  // Height and width differ, so an archive that exchanged the two or stored one of them twice
  // would be noticed.
  SetIs(deconv, "output_padding", {1, 0});
  SetI(deconv, "filters", 4);
  SetB(deconv, "use_bias", false);
  SetB(deconv, "elementwise_input", false);
  SetS(deconv, "activation", "none");
  SetI(deconv, "output_shift", 3);
  SetT(deconv, "out_type", kDtInt8);
  SetFs(g.Add("resize", "TnxQuantiResizeBilinear", {"deconv"}), "scales", {2.0f, 2.0f});
  // The before values are 0, 1, 3, 0 and the after values 0, 2, 4, 0; no padded side equals
  // another.
  g.Const("paddings", {4, 2}, Int32Bytes({0, 0, 1, 2, 3, 4, 0, 0}), kDtInt32);
  g.Add("pad", "Pad", {"cat", "paddings"});
  // The channels in reverse order, one index for each of the 16.
  g.Const("idx", {16}, Int32Bytes({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), kDtInt32);
  NodeDef* shuffle = g.Add("shuffle", "TnxQuantiShuffle", {"cat", "idx"});
  SetI(shuffle, "axis", 3);
  SetT(shuffle, "dtype", kDtInt8);
  NodeDef* split = g.Add("split", "TnxQuantiSplit", {"shuffle"});
  SetI(split, "axis", 3);
  SetI(split, "num_splits", 2);
  SetT(split, "dtype", kDtInt8);
  // Reads the second output of the split by its numbered name, which makes the archive keep a link
  // to an output other than the first.
  NodeDef* argmax = g.Add("argmax", "TnxPostProcessChannelArgmax", {"split:1"});
  SetT(argmax, "dtype", kDtInt8);
  SetI(argmax, "group", 3);
  g.Const("m", {3, 3}, Int8Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  g.Const("o", {3}, Int8Bytes({-1, 0, 1}));
  g.Shifts("s", {1, 2, 3});
  g.Add("colour", "TnxColorConvert", {"q", "m", "o", "s"});
  g.Placeholder("boxes", {1, 300, 1, 4});
  g.Placeholder("im_info", {1, 3}, kDtInt32);
  AddRoiAlign(g, "roi", {"cat", "boxes"}, 1);
  g.Const("anchors", {3, 4}, Int32Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), kDtInt32);
  g.Const("exp", {2}, Int32Bytes({100, 200}), kDtInt32);
  AddProposal(g, "prop", {"cat", "anchors", "exp", "im_info"}, false, 5);
  // Reads the same image information as the proposal. That one tensor with two readers is checked
  // again after loading.
  AddRcnn(g, "rcnn", {"prop", "roi", "gap", "im_info"}, false);
  return g.def;
}

// Saves the converted layers, loads them and compares kind, name, attributes and tensors. Two ways
// are tried, through a file and through a stream in memory.
TEST(TfFrontEndTest, ConvertedLayersSurviveTheModelArchive) {
  using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;
  struct Case {
    const char* name;
    std::function<LayerList(const LayerList&)> round_trip;
  };
  const Case kCases[] = {
      {"model file",
       [](const LayerList& model) {
         // The process id keeps parallel test runs from writing the same file; the file is removed
         // as soon as it has been loaded.
         const std::string path = testing::TempDir() + "/tf_front_end_" + std::to_string(getpid()) + ".qxir";
         qxir::SaveQxirModelFile(path, model);
         LayerList loaded;
         qxir::LoadQxirModelFile(path, loaded);
         std::filesystem::remove(path);
         return loaded;
       }},
      {"stream",
       [](const LayerList& model) {
         // Opened for both directions and as binary, because the archive is written to and then
         // read from the same stream.
         std::stringstream bytes(std::ios::in | std::ios::out | std::ios::binary);
         qxir::WriteLayerListArchive(bytes, model);
         LayerList loaded;
         qxir::ReadLayerListArchive(bytes, loaded);
         return loaded;
       }},
  };
  FrontEndRun r;
  r.Steps(WholeNetwork());
  // A reference is enough, as nothing changes the context after this point; both round trips start
  // from the same layers.
  const LayerList& model = r.ctx.layers;
  // The order is fixed by a fatal comparison, since the lines below pick layers by their position
  // in this list.
  ASSERT_EQ(r.LayerKinds(),
            (std::vector<std::string>{"QuantiInput", "Convolution", "Relu", "MaxPooling", "AveragePooling", "Concat",
                                      "GlobalAveragePooling", "Deconvolution", "RoiResize", "PAD", "TnxQuantiShuffle",
                                      "Split", "ChannelMax", "LinearPolynomial", "RoiAlign", "DetectionPostProcess",
                                      "RCNNPostProcess"}));
  // A few attributes that differ from every default, so that a field the archive drops shows.
  EXPECT_EQ(AttributesOf(*model[1]).at("dilation"), (std::vector<double>{2, 2}));
  EXPECT_EQ(AttributesOf(*model[7]).at("output_padding"), (std::vector<double>{1, 0}));
  EXPECT_EQ(AttributesOf(*model[8]).at("pad_mode_"), std::vector<double>{1});
  EXPECT_EQ(AttributesOf(*model[9]).at("pad_after"), (std::vector<double>{0, 2, 4, 0}));
  EXPECT_EQ(AttributesOf(*model[12]).at("group_number"), std::vector<double>{3});
  EXPECT_EQ(AttributesOf(*model[14]).at("padding_mode"), std::vector<double>{2});
  EXPECT_EQ(AttributesOf(*model[15]).at("__h_block_size_list__"), (std::vector<double>{1, 2}));
  EXPECT_EQ(AttributesOf(*model[16]).at("nms_threshold"), std::vector<double>{0.5});
  for (const auto& c : kCases) {
    // Each round trip gives new layer and tensor objects, so the comparisons below have to go by
    // contents.
    const LayerList loaded = c.round_trip(model);
    // Fatal, because the loop indexes both lists by the same number.
    ASSERT_EQ(loaded.size(), model.size()) << c.name;
    for (size_t i = 0; i < model.size(); ++i) {
      const qxir::Layer& want = *model[i];
      const qxir::Layer& got = *loaded[i];
      // The kind is compared apart from the attributes, since layers without a record give the
      // same empty map.
      EXPECT_EQ(got.GetLayerType(), want.GetLayerType()) << c.name << " " << want.name;
      EXPECT_EQ(got.name, want.name) << c.name;
      EXPECT_EQ(AttributesOf(got), AttributesOf(want)) << c.name << " " << want.name;
      // The counts have to agree before the entries are compared one by one; null entries count
      // too, as they hold a place.
      ASSERT_EQ(got.input_tensors.size(), want.input_tensors.size()) << c.name << " " << want.name;
      for (size_t k = 0; k < want.input_tensors.size(); ++k) {
        // Comparing text covers name, type, shape, shifts, data and output mark at once, and a
        // failure shows both tensors in full.
        EXPECT_EQ(TensorText(got.input_tensors[k]), TensorText(want.input_tensors[k])) << c.name << " " << want.name;
      }
      ASSERT_EQ(got.output_tensors.size(), want.output_tensors.size()) << c.name << " " << want.name;
      for (size_t k = 0; k < want.output_tensors.size(); ++k) {
        EXPECT_EQ(TensorText(got.output_tensors[k]), TensorText(want.output_tensors[k])) << c.name << " " << want.name;
      }
    }
    // The layers still meet through shared tensors: the ReLU reads what the convolution writes.
    EXPECT_EQ(loaded[2]->input_tensors[0], loaded[1]->output_tensors[0]) << c.name;
    // Compares pointers within the loaded model: the RCNN layer and the proposal read one image
    // information tensor before saving, and two equal copies after loading would not do.
    EXPECT_EQ(loaded[16]->input_tensors[3], loaded[15]->input_tensors[3]) << c.name << ": one im_info tensor";
  }
}

}  // namespace
}  // namespace qxdk::tf
