// The TensorFlow GraphDef front end: reading, the graph tables, validation, model inputs and
// outputs, the conversion loop, the attribute readers and the tensor factories.
#include "frontend/tensorflow/tf_front_end.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/report.h"
#include "frontend/tensorflow/proto/graph.pb.h"
#include "frontend/tensorflow/tf_front_end_context.h"

namespace qxdk {
namespace tf {

using tensorflow::NodeDef;
using tensorflow::TensorProto;

// Turns a serialized GraphDef into a list of layers by passing one context through a fixed chain
// of steps. The file is parsed into the context's graph, and tables of names and raw node pointers
// are built over it, so the graph must stay unchanged from then on. Validation picks the nodes to
// convert, placeholders become the first entries of the name-to-tensor table, and the conversion
// rules run in graph order against that table. Outputs are then marked and layer patterns folded.
// Attribute readers throw on a missing key, while model faults found here end the process.
TfFrontEndContext::TfFrontEndContext() : graph(std::make_unique<tensorflow::GraphDef>()) {}
// Defined here because the header only forward-declares GraphDef, and unique_ptr needs the
// complete type to delete it.
TfFrontEndContext::~TfFrontEndContext() = default;

namespace {

// 1073741824 bytes. The value has to fit a signed int, so the shift cannot simply be raised to 31.
constexpr int kMaxGraphBytes = 1 << 30;

std::string ShapeText(const std::vector<int32_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ",";
    // Printed as unsigned, the type the tensor dimensions are converted to later, so a negative
    // entry such as -1 shows as 4294967295.
    text += std::to_string(static_cast<uint32_t>(shape[i]));
  }
  return text;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A shape without dimensions gives 0, which makes ShiftValues return no shifts at all for a scalar
// constant.
int64_t FirstDimSize(const TensorProto& t) {
  return t.tensor_shape().dim_size() > 0 ? t.tensor_shape().dim(0).size() : 0;
}

// One shift per channel from a shift constant: signed bytes of its content, or its single value.
std::vector<int32_t> ShiftValues(const std::string& name, const TensorProto& shift) {
  std::vector<int32_t> values;
  const int64_t count = FirstDimSize(shift);
  if (count <= 0) return values;
  const std::string& content = shift.tensor_content();
  if (!content.empty()) {
    // The loop below indexes content up to count, so shorter content would be read past its end.
    // Longer content is accepted and its tail ignored.
    if (static_cast<int64_t>(content.size()) < count) {
      ReportErrorAndExit("shift constant of ", name, " holds ", content.size(), " values but its shape says ", count);
    }
    // The cast fixes the sign whatever the platform's plain char is: the byte 0xFF becomes -1, not
    // 255.
    for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<int8_t>(content[i]));
  } else if (count == 1 && shift.int_val_size() == 1) {
    values.push_back(shift.int_val(0));
  }
  // The list is also empty when the content is empty and the shape asks for more than one value.
  // The tensor factories then store an empty shift list.
  return values;
}

// The caller must make sure that bytes holds at least count * 4 bytes, as there is no check here.
std::vector<int32_t> LittleEndianInt32s(const std::string& bytes, size_t count) {
  std::vector<int32_t> values(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order. For the
    // bytes 01 02 00 00, v goes 0, 0, 2 and then 2 * 256 + 1 = 513.
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(bytes[i * 4 + b]);
    values[i] = static_cast<int32_t>(v);
  }
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attribute readers.

bool HasAttr(const NodeDef& node, const std::string& key) { return node.attr().count(key) != 0; }

// The reference points into the node, so it is valid only while the graph lives unchanged.
const tensorflow::AttrValue& Attr(const NodeDef& node, const std::string& key) {
  // Looked up here rather than with the map's at(), whose missing-key behaviour differs
  // between protobuf versions (exception or abort).
  const auto it = node.attr().find(key);
  if (it == node.attr().end()) throw std::out_of_range("CHECK failed: it != end(): key not found: " + key);
  return it->second;
}

// GraphDef integers have 64 bits, and only the low 32 are kept.
int32_t AttrInt(const NodeDef& node, const std::string& key) { return static_cast<int32_t>(Attr(node, key).i()); }
float AttrFloat(const NodeDef& node, const std::string& key) { return Attr(node, key).f(); }
bool AttrBool(const NodeDef& node, const std::string& key) { return Attr(node, key).b(); }
// Returned as a plain int so that callers can compare it with the kDt codes without the protobuf
// enum.
int AttrType(const NodeDef& node, const std::string& key) { return Attr(node, key).type(); }
std::string AttrString(const NodeDef& node, const std::string& key) { return Attr(node, key).s(); }

std::vector<int32_t> AttrInts(const NodeDef& node, const std::string& key) {
  std::vector<int32_t> values;
  for (int64_t v : Attr(node, key).list().i()) values.push_back(static_cast<int32_t>(v));
  return values;
}

std::vector<float> AttrFloats(const NodeDef& node, const std::string& key) {
  const auto& f = Attr(node, key).list().f();
  return std::vector<float>(f.begin(), f.end());
}

std::pair<int32_t, int32_t> AttrPair(const NodeDef& node, const std::string& key) {
  const std::vector<int32_t> values = AttrInts(node, key);
  if (values.size() < 2) {
    ReportErrorAndExit("attribute \"", key, "\" of layer ", node.name(), " needs 2 values (height, width), but has ",
                       values.size());
  }
  return {values[0], values[1]};
}

// ---------------------------------------------------------------------------------------------
// Node inputs.

const std::string& InputName(const NodeDef& node, int k) {
  if (k < 0 || k >= node.input_size()) {
    ReportErrorAndExit("layer ", node.name(), " (", node.op(), ") needs input ", k, ", but has ", node.input_size(),
                       " inputs");
  }
  return node.input(k);
}

std::shared_ptr<qxir::Tensor> InputFeature(const TfFrontEndContext& ctx, const NodeDef& node, int k) {
  const std::string& name = InputName(node, k);
  // The table grows during the run: AssignPlaceholders enters the model inputs, then the
  // conversion rules run in graph order. A node listed ahead of its producer therefore fails here
  // even if the graph is otherwise complete.
  const auto it = ctx.tensors.find(name);
  if (it == ctx.tensors.end()) {
    ReportErrorAndExit("input \"", name, "\" of layer ", node.name(), " is not produced by any node before it");
  }
  return it->second;
}

const TensorProto& InputConstant(const TfFrontEndContext& ctx, const NodeDef& node, int k) {
  const std::string& name = InputName(node, k);
  // ValidateNodes adds the names of Identity nodes over constants to this table, so an input that
  // goes through such an Identity is found like the constant itself.
  const auto it = ctx.constants.find(name);
  if (it == ctx.constants.end()) {
    ReportErrorAndExit("input \"", name, "\" of layer ", node.name(), " is not a constant");
  }
  return *it->second;
}

// ---------------------------------------------------------------------------------------------
// Tensor factories.

std::shared_ptr<qxir::Tensor> GetOrCreateFeatureTensor(const std::string& name, int dtype,
                                                       const std::vector<uint32_t>& shape, int32_t shift,
                                                       TensorTable& tensors) {
  qxir::Tensor::element_type_t type = qxir::Tensor::UNKNOWN;
  switch (dtype) {
    case kDtInt8:
      type = qxir::Tensor::INT8;
      break;
    case kDtFloat:
      type = qxir::Tensor::F32;
      break;
    case kDtInt32:
      type = qxir::Tensor::INT32;
      break;
    default:
      ReportErrorAndExit("Unsupported feature data type on feature ", name);
  }
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, type);
  tensor->shift = {shift};
  // emplace does not replace an entry. If the name is taken, lookups by name keep finding the
  // first tensor and the caller holds a separate one.
  tensors.emplace(name, tensor);
  return tensor;
}

std::shared_ptr<qxir::Tensor> GetOrCreateWeightTensor(TfFrontEndContext& ctx, const std::string& name,
                                                      const TensorProto& data, const std::string& shift_name,
                                                      const TensorProto& shift, std::vector<uint32_t> shape) {
  const auto key = std::make_pair(name, shift_name);
  // A hit returns the tensor as it was first made, so the shape passed with a later call has no
  // effect.
  if (const auto it = ctx.constant_tensors.find(key); it != ctx.constant_tensors.end()) return it->second;
  if (shape.empty()) {
    for (int i = 0; i < std::min(4, data.tensor_shape().dim_size()); ++i) {
      shape.push_back(static_cast<uint32_t>(data.tensor_shape().dim(i).size()));
    }
  }
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, qxir::Tensor::INT8);
  const std::string& content = data.tensor_content();
  if (!content.empty()) {
    tensor->SetData(reinterpret_cast<const int8_t*>(content.data()), content.size());
  } else if (data.int_val_size() == 1) {
    // TensorProto can hold a single value in int_val instead of raw content. Just that one element
    // is handed over, whatever the shape says.
    const auto value = static_cast<int8_t>(data.int_val(0));
    tensor->SetData(&value, 1);
  }
  tensor->shift = ShiftValues(shift_name, shift);
  // The two tables differ on reuse. With a second shift constant, the bare name still leads to the
  // tensor of the first one, and the new tensor is reached through the pair key or the returned
  // pointer.
  ctx.tensors.emplace(name, tensor);
  ctx.constant_tensors.emplace(key, tensor);
  return tensor;
}

std::shared_ptr<qxir::Tensor> GetOrCreateBiasTensor(TfFrontEndContext& ctx, const std::string& name,
                                                    const TensorProto& data, const std::string& shift_name,
                                                    const TensorProto& shift, std::vector<uint32_t> shape) {
  const auto key = std::make_pair(name, shift_name);
  if (const auto it = ctx.constant_tensors.find(key); it != ctx.constant_tensors.end()) return it->second;
  if (shape.empty() && data.tensor_shape().dim_size() > 0) {
    shape.push_back(static_cast<uint32_t>(data.tensor_shape().dim(0).size()));
  }
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, qxir::Tensor::INT32);
  const std::string& content = data.tensor_content();
  std::vector<int32_t> values;
  // Bias data of either type ends up as int32 values, so int8 bytes are widened one by one with
  // their sign, while int32 content is decoded four bytes at a time.
  if (data.dtype() == kDtInt8) {
    if (!content.empty()) {
      for (char byte : content) values.push_back(static_cast<int8_t>(byte));
    } else if (data.int_val_size() == 1) {
      values.push_back(data.int_val(0));
    }
  } else if (data.dtype() == kDtInt32) {
    // At least one whole int32 must be present. Shorter content falls through to the single
    // int_val.
    if (content.size() > 3) {
      // The division drops an incomplete tail: 10 bytes give 2 values.
      values = LittleEndianInt32s(content, content.size() / 4);
    } else if (data.int_val_size() == 1) {
      values.push_back(data.int_val(0));
    }
  } else {
    ReportErrorAndExit("Unsupported data type on bias ", name);
  }
  // A constant with neither form of data leaves the tensor with its shape and shifts but without a
  // SetData call.
  if (!values.empty()) tensor->SetData(values.data(), values.size());
  tensor->shift = ShiftValues(shift_name, shift);
  ctx.tensors.emplace(name, tensor);
  ctx.constant_tensors.emplace(key, tensor);
  return tensor;
}

// ---------------------------------------------------------------------------------------------
// Reading and tables.

void ReadGraphFile(TfFrontEndContext& ctx, const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) ReportErrorAndExit("Failed to open given pb file --- ", path);
  bool parsed = false;
  {
    // The inner scope destroys both protobuf streams, the coded one first, before the file they
    // read from is closed. Their destructors still work on the stream beneath them.
    google::protobuf::io::IstreamInputStream raw(&file);
    google::protobuf::io::CodedInputStream coded(&raw);
    // A file above the limit makes the parse fail and ends with the same message as a damaged one.
    coded.SetTotalBytesLimit(kMaxGraphBytes);
    // Merging adds to whatever the message already holds, so the graph has to be emptied first.
    ctx.graph->Clear();
    // A merge can also succeed when it stops at an end-group tag. ConsumedEntireMessage accepts
    // only a stop at the real end of the input.
    parsed = ctx.graph->MergeFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  }
  file.close();
  if (!parsed) ReportErrorAndExit("Cannot parse given pb file --- ", path, ", as a binary proto");
}

void BuildTables(TfFrontEndContext& ctx) {
  const auto& nodes = ctx.graph->node();
  for (const NodeDef& node : nodes) {
    // The key is the input text exactly as written, and a node that lists the same text twice
    // appears twice in the list.
    for (const std::string& input : node.input()) ctx.consumers[input].push_back(&node);
  }
  // Nodes of these kinds are not taken for model outputs even when nothing reads them.
  static const std::set<std::string> kNeverEnd = {"Const", "Assign", "NoOp", "Placeholder"};
  for (const NodeDef& node : nodes) {
    // Needs the complete consumers table, since a reader may stand anywhere in the graph. That is
    // why this is a loop of its own.
    if (ctx.consumers.count(node.name()) == 0 && kNeverEnd.count(node.op()) == 0) ctx.end_nodes.push_back(&node);
  }
  for (const NodeDef& node : nodes) {
    if (node.op() == "Placeholder") {
      // Names and nodes are parallel lists: entry i of both describes the same placeholder, and
      // whoever changes one must change the other alike.
      ctx.placeholder_names.push_back(node.name());
      ctx.placeholder_nodes.push_back(&node);
    }
  }
  for (const NodeDef& node : nodes) {
    // Stores a pointer into the graph, not a copy of the data. A Const without a value attribute
    // throws here, before validation starts.
    if (node.op() == "Const") ctx.constants[node.name()] = &Attr(node, "value").tensor();
  }
}

// ---------------------------------------------------------------------------------------------
// Validation.

namespace {

void RequireNhwc(const NodeDef& node, const char* message) {
  if (AttrString(node, "data_format") != "NHWC") ReportErrorAndExit(message);
}

void ValidateConcat(const TfFrontEndContext& ctx, const NodeDef& node) {
  bool on_channels = false;
  if (node.input_size() > 0) {
    // The last input of ConcatV2 names the axis constant, which may be an Identity alias if that
    // Identity came earlier in the graph.
    const auto it = ctx.constants.find(node.input(node.input_size() - 1));
    // Axis 3 is the channel dimension in NHWC. The value must be in int_val and be exactly 3, so
    // the equivalent -1 is refused.
    on_channels = it != ctx.constants.end() && it->second->int_val_size() > 0 && it->second->int_val(0) == 3;
  }
  if (!on_channels) ReportErrorAndExit("Tnx only support concating on channel dimention");
}

void ValidateProposal(TfFrontEndContext& ctx, const NodeDef& node) {
  // Read ahead of the input check, so a missing attribute throws even for a node without inputs.
  const bool fixed = AttrBool(node, "image_size_fixed");
  if (node.input_size() == 0) return;  // its conversion reports the missing inputs
  const std::string& im_info = node.input(node.input_size() - 1);
  if (!fixed) {
    // AssignPlaceholders uses this list to hold such a placeholder to the source "ddr", so
    // validation has to run before it.
    ctx.im_info_names.push_back(im_info);
    return;
  }
  // A fixed image size needs no image-information input: that placeholder is no model input.
  for (size_t i = 0; i < ctx.placeholder_names.size(); ++i) {
    if (ctx.placeholder_names[i] == im_info) {
      ctx.placeholder_names.erase(ctx.placeholder_names.begin() + static_cast<std::ptrdiff_t>(i));
      ctx.placeholder_nodes.erase(ctx.placeholder_nodes.begin() + static_cast<std::ptrdiff_t>(i));
      // Leaving at once matters because the erasure has shifted the later entries. The removed
      // placeholder gets no tensor and no entry in the assigned lists.
      break;
    }
  }
}

}  // namespace

void ValidateNodes(TfFrontEndContext& ctx) {
  for (const NodeDef& node : ctx.graph->node()) {
    const std::string& op = node.op();
    if (op == "Placeholder" || op == "Const") continue;
    if (op == "Identity") {
      // Identity is supported on constants only: it names the same constant once more. One of
      // anything else names nothing; a node that reads it is reported when it is converted.
      const auto it = node.input_size() > 0 ? ctx.constants.find(node.input(0)) : ctx.constants.end();
      if (it != ctx.constants.end()) {
        // Copied out before the insertion below, because operator[] may rehash the table and
        // invalidate the iterator. The new alias also lets a later Identity that reads this one
        // resolve to the same constant.
        const TensorProto* constant = it->second;
        ctx.constants[node.name()] = constant;
      }
      continue;
    }
    if (op == "TnxQuantiConvolution") {
      RequireNhwc(node, "TnxQuantiConvolution operator data layout must in NHWC");
      if (HasAttr(node, "dilation_rate")) {
        for (int32_t d : AttrInts(node, "dilation_rate")) {
          if (d > 2)
            ReportErrorAndExit("TnxQuantiConvolution operator only supports dilation rate equal or less than 2");
        }
      }
    } else if (op == "TnxQuantiDeconvolution") {
      RequireNhwc(node, "TnxQuantiDeconvolution operator data layout must be NHWC");
      if (HasAttr(node, "dilation_rate")) {
        for (int32_t d : AttrInts(node, "dilation_rate")) {
          if (d != 1) ReportErrorAndExit("TnxQuantiDeconvolution operator only supports dilation rate of 1");
        }
      }
      // Unlike dilation_rate, strides is mandatory, and its absence throws. Every listed value
      // must be 2, so a four-value list such as 1,2,2,1 is refused.
      for (int32_t s : AttrInts(node, "strides")) {
        if (s != 2) ReportErrorAndExit("TnxQuantiDeconvolution operator only support strides of 2");
      }
    } else if (op == "TnxQuantiPooling") {
      RequireNhwc(node, "TnxQuantiPooling operator data layout must be NHWC");
    } else if (op == "ConcatV2") {
      ValidateConcat(ctx, node);
    } else if (op == "TnxPostProcessChannelArgmax") {
      if (AttrType(node, "dtype") != kDtInt8) {
        ReportErrorAndExit("TnxPostProcessChannelArgmax operator only accepts data type of int8");
      }
    } else if (op == "TnxQuantiProposal") {
      ValidateProposal(ctx, node);
    } else if (op == "TnxQuantiShuffle") {
      if (AttrInt(node, "axis") != 3)
        ReportErrorAndExit("TnxQuantiShuffle only supports shuffling on channel dimention");
    } else if (op == "TnxQuantiSplit") {
      const int32_t axis = AttrInt(node, "axis");
      // The result is dropped on purpose: the call makes a missing num_splits throw during
      // validation, ahead of the axis message.
      Attr(node, "num_splits");
      if (axis != 3) ReportErrorAndExit("TnxQuantiSplit only supports splitting on channel dimention");
    } else if (op != "TnxQuantiInput" && op != "TnxQuantiResizeBilinear" && op != "Pad" && op != "TnxQuantiRoiAlign" &&
               op != "TnxPostProcessRcnn" && op != "TnxColorConvert") {
      // Collected instead of reported at once, so that one run names all unsupported operators.
      // The set lists each of them once, in sorted order.
      ctx.unsupported_ops.insert(op);
      continue;
    }
    // Appending keeps graph order, which the conversion relies on to find the inputs of a node
    // already made.
    ctx.convert_list.push_back(&node);
  }
  if (!ctx.unsupported_ops.empty()) {
    for (const std::string& op : ctx.unsupported_ops) QXDK_WARN(op, " not supported by TNX");
    ReportErrorAndExit("There are some ops that Tnx does not support.");
  }
}

// ---------------------------------------------------------------------------------------------
// Model inputs.

void AssignPlaceholders(TfFrontEndContext& ctx, CompilerCommandLine& options) {
  auto& names = options.input_names;
  auto& shapes = options.input_shapes;
  auto& sources = options.input_sources;
  auto& strides = options.pyramid_strides;
  if (names.empty()) {
    if (shapes.empty()) {
      QXDK_INFO(
          "either \"--input-name\" or \"--shape\" are specifed. using pre-defined shapes recorded in placeholder "
          "nodes");
    } else {
      QXDK_INFO("\"--input-name\" is not specifed, assigning shapes according to their appearance order");
    }
  }
  // A placeholder takes the first named input of its name that no earlier placeholder took, and
  // the shape, source and stride at that input's position. The positions of each name are held
  // last to first, so that the next one is at the back.
  std::unordered_map<std::string_view, std::vector<size_t>> positions;
  // The test runs before the decrement, so the body sees size - 1 down to 0 without wrapping. For
  // the names a, b, a the entry of a is 2, 0, and taking from the back yields 0 first. The keys
  // are views into names, which must not change while this map is in use.
  for (size_t i = names.size(); i-- > 0;) positions[names[i]].push_back(i);
  std::vector<bool> taken(names.size(), false);
  // The source of a placeholder without its own is the last source not taken by a name.
  size_t sources_left = sources.size();
  // The counter only moves down, as a taken position is never released. Handing a source out does
  // not use it up, so several placeholders can share it. With three names and sources and only the
  // third taken so far, the second source is returned. Without names nothing counts as taken, and
  // the last source serves.
  const auto last_source_left = [&]() -> const std::string* {
    while (sources_left > 0 && sources_left <= taken.size() && taken[sources_left - 1]) --sources_left;
    return sources_left > 0 ? &sources[sources_left - 1] : nullptr;
  };
  for (size_t p = 0; p < ctx.placeholder_nodes.size(); ++p) {
    const NodeDef& node = *ctx.placeholder_nodes[p];
    const std::string& name = ctx.placeholder_names[p];
    std::vector<int32_t> shape;
    std::string source;
    int32_t stride = 0;
    const auto take_shape = [&](size_t i) {
      shape = shapes[i];
      QXDK_INFO("assign shape (", ShapeText(shape), ") to placeholder \"", name, "\"");
    };
    if (!names.empty()) {
      const auto found = positions.find(name);
      if (found != positions.end() && !found->second.empty()) {
        const size_t i = found->second.back();
        found->second.pop_back();
        taken[i] = true;
        if (i < shapes.size()) take_shape(i);
        if (i < sources.size()) source = sources[i];
        if (i < strides.size()) stride = static_cast<int32_t>(strides[i]);
      }
    } else {
      // Without names, position decides: placeholder p takes entry p of each list, and a list that
      // is too short leaves that property to the defaults below.
      if (p < shapes.size()) take_shape(p);
      if (p < sources.size()) source = sources[p];
      if (p < strides.size()) stride = static_cast<int32_t>(strides[p]);
    }
    if (shape.empty()) {
      // Reached also when the option holds an empty shape. A placeholder without this attribute
      // throws instead of reaching the message below.
      const auto& recorded = Attr(node, "_output_shapes").list();
      if (recorded.shape_size() == 0) {
        ReportErrorAndExit("placeholder \"", name, "\" has no recorded shape; give it with --input-name and --shape");
      }
      const auto& dims = recorded.shape(0).dim();
      for (int d = 0; d < dims.size(); ++d) {
        const int64_t size = dims[d].size();
        // Only an unknown batch size is replaced: -1,224,224,3 becomes 1,224,224,3. Other
        // dimensions keep their recorded value.
        shape.push_back(d == 0 && size == -1 ? 1 : static_cast<int32_t>(size));
      }
      QXDK_INFO("assign pre-defined shape (", ShapeText(shape), ") to placeholder \"", name, "\"");
    }
    const bool is_im_info = Contains(ctx.im_info_names, name);
    if (source.empty()) {
      const std::string* last = last_source_left();
      // Image information falls back to "ddr" even when another source is left, as the check that
      // follows would refuse anything else.
      source = (last == nullptr || is_im_info) ? "ddr" : *last;
    }
    if (is_im_info && source != "ddr") ReportErrorAndExit("the input source of im_info must only be \"ddr\"");
    QXDK_INFO("assign source \"", source, "\" to placeholder \"", name, "\"");
    std::vector<uint32_t> dims(shape.begin(), shape.end());
    // The returned pointer is not needed, since the conversion rules find this tensor by name in
    // ctx.tensors.
    GetOrCreateFeatureTensor(name, AttrType(node, "dtype"), dims, 0, ctx.tensors);
    ctx.assigned_names.push_back(name);
    ctx.assigned_shapes.push_back(shape);
    ctx.assigned_sources.push_back(source);
    ctx.assigned_strides.push_back(stride);
  }
  std::string unmatched;
  bool any_unmatched = false;
  // Names can be judged only after all placeholders had their turn. One is left over if no
  // placeholder has it, if it is given more often than placeholders bear it, or if its placeholder
  // was dropped for a fixed image size.
  for (size_t i = 0; i < names.size(); ++i) {
    if (taken[i]) continue;
    unmatched += (any_unmatched ? " " : "") + names[i];
    any_unmatched = true;
  }
  if (any_unmatched) ReportErrorAndExit("Specified input names \"", unmatched, "\" does not exist!");
  // Has to wait until here: the loop above reads the lists as the user gave them, and the position
  // map refers to these very strings. Afterwards all four lists match index by index.
  names = ctx.assigned_names;
  shapes = ctx.assigned_shapes;
  sources = ctx.assigned_sources;
  strides.assign(ctx.assigned_strides.begin(), ctx.assigned_strides.end());
}

// ---------------------------------------------------------------------------------------------
// Conversion and outputs.

void ConvertNodes(TfFrontEndContext& ctx) {
  using Rule = void (*)(TfFrontEndContext&, const NodeDef&);
  // These keys and the operators accepted by ValidateNodes must change together. An operator
  // accepted there but absent here trips the check below, and one added only here is still
  // reported as unsupported.
  static const std::map<std::string, Rule> kRules = {
      {"TnxQuantiInput", ConvertQuantiInput},
      {"TnxQuantiConvolution", ConvertConvolution},
      {"TnxQuantiDeconvolution", ConvertDeconvolution},
      {"TnxQuantiPooling", ConvertPooling},
      {"TnxQuantiResizeBilinear", ConvertResizeBilinear},
      {"ConcatV2", ConvertConcat},
      {"Pad", ConvertPad},
      {"TnxQuantiShuffle", ConvertShuffle},
      {"TnxQuantiSplit", ConvertSplit},
      {"TnxPostProcessChannelArgmax", ConvertChannelArgmax},
      {"TnxColorConvert", ConvertColorConvert},
      {"TnxQuantiRoiAlign", ConvertRoiAlign},
      {"TnxQuantiProposal", ConvertProposal},
      {"TnxPostProcessRcnn", ConvertRcnnPostProcess},
  };
  for (const NodeDef* node : ctx.convert_list) {
    const auto rule = kRules.find(node->op());
    QXDK_CHECK(rule != kRules.end(), "no conversion rule for accepted operator ", node->op());
    rule->second(ctx, *node);
  }
}

void MarkOutputs(TfFrontEndContext& ctx, CompilerCommandLine& options) {
  auto& outputs = options.tf_output_nodes;
  const auto find_output = [&ctx](const std::string& name) {
    const auto it = ctx.tensors.find(name);
    // Tensors come into being during conversion, so an output name can be checked only after
    // ConvertNodes has run.
    if (it == ctx.tensors.end()) ReportErrorAndExit("output node \"", name, "\" does not exist");
    return it->second;
  };
  if (!outputs.empty()) {
    for (const std::string& name : outputs) find_output(name)->is_model_output = true;
  } else {
    // Written into the options themselves, so the caller sees the outputs that were found.
    for (const NodeDef* node : ctx.end_nodes) outputs.push_back(node->name());
    QXDK_INFO("\"--tf-output-node-names\" is not specified, found ", outputs.size(), " possible outputs from graph");
    for (const std::string& name : outputs) QXDK_INFO("  ", name);
  }
  // Given or found, every output name is marked; an RCNN post-process output brings its second
  // tensor with it.
  for (const std::string& name : outputs) {
    find_output(name)->is_model_output = true;
    // For an output named det this also marks det_1 if the table holds it. Finding none is not an
    // error.
    if (const auto second = ctx.tensors.find(name + "_1"); second != ctx.tensors.end()) {
      second->second->is_model_output = true;
    }
  }
}

}  // namespace tf

std::vector<std::shared_ptr<qxir::Layer>> ConvertTensorFlowGraph(CompilerCommandLine& options) {
  tf::TfFrontEndContext ctx;
  tf::ReadGraphFile(ctx, options.model_file);
  tf::BuildTables(ctx);
  // An empty file parses as a graph without nodes: a model needs an input to compile.
  if (ctx.placeholder_nodes.empty()) {
    ReportErrorAndExit("Given pb file --- ", options.model_file, " has no Placeholder node, so the model has no input");
  }
  // Runs before the placeholders are assigned because it can remove some of them and records which
  // ones carry image information.
  tf::ValidateNodes(ctx);
  tf::AssignPlaceholders(ctx, options);
  tf::ConvertNodes(ctx);
  tf::MarkOutputs(ctx, options);
  // The folds come after the outputs are marked, since several of them must leave a tensor alone
  // when it is a model output.
  tf::FoldBoundedReluPairs(ctx);
  tf::FoldSumInAdditions(ctx);
  tf::FoldUnitRelus(ctx);
  tf::FoldLeakyReluTriples(ctx);
  tf::FoldUnitUpsamplings(ctx);
  // A member of a local object is not moved implicitly, so without std::move the vector would be
  // copied. The context and its graph die on return, hence no layer may keep a pointer into the
  // GraphDef.
  return std::move(ctx.layers);
}

}  // namespace qxdk
