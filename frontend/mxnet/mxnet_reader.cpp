// The MXNet symbol reader: checks the graph, converts the nodes that some head depends on and
// marks the heads as model outputs.
#include "frontend/mxnet/mxnet_reader.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/report.h"
#include "common/startup.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_messages.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The caller puts any prefix into `line` itself: kMxnetCorruptedPrefix for a malformed model,
// "WARNING: " for the list of unsupported operators that ReadGraph builds. The header declares
// this [[noreturn]], so checks here can report and then go on as if the condition held.
void FinishErrorExit2(const std::string& line) { RaiseUserError("", line, 2); }

void ReportCorruptedMxnetText(const std::string& text) { FinishErrorExit2(kMxnetCorruptedPrefix + text); }

// The set is built on the first call and reused after that. It comes from the same rows that
// Dispatch expands, so an operator is added in mxnet_operators.def and both places follow.
const std::set<std::string>& MxnetSupportedOperators() {
  static const std::set<std::string> kOperators = [] {
    std::set<std::string> names;
#define QXDK_MXNET_OPERATOR(text, converter, extra, accepted) \
  if (accepted) names.insert(text);
#include "frontend/mxnet/mxnet_operators.def"
    return names;
  }();
  return kOperators;
}

namespace {

// Bounds-checks a node index taken from the model before the table is subscripted, since
// operator[] on a vector does not check.
const std::vector<std::shared_ptr<Tensor>>& NodeTensors(const MxnetTensorTable& table, uint32_t node) {
  if (node >= table.size()) {
    ReportCorruptedMxnetText(FormatToString("node index ", node, " is past the ", table.size(), " nodes"));
  }
  return table[node];
}

}  // namespace

// Separates two outcomes that callers treat differently: null means the node has no tensors, while
// an aux entry or an index past the end is a malformed model and stops.
std::shared_ptr<Tensor> GetMxnetInputTensor(const MxnetTensorTable& table, const MxnetInputEntry& entry) {
  if (entry.aux) {
    ReportCorruptedMxnetText(
        FormatToString("The node \"", entry.node, "\" is a auxiliary data, which should not have tensor"));
  }
  const std::vector<std::shared_ptr<Tensor>>& tensors = NodeTensors(table, entry.node);
  // Must come before the index check. Otherwise a node without tensors would be reported as a bad
  // output index instead of giving null.
  if (tensors.empty()) return nullptr;
  if (entry.index >= tensors.size()) {
    ReportCorruptedMxnetText(
        FormatToString("output ", entry.index, " of node ", entry.node, " is past its ", tensors.size(), " outputs"));
  }
  return tensors[entry.index];
}

std::shared_ptr<Tensor> GetMxnetRequiredInputTensor(const MxnetTensorTable& table, const json& nodes,
                                                    const std::string& layer,
                                                    const std::vector<MxnetInputEntry>& inputs, uint32_t k) {
  // A bad `k` is a mistake in the calling converter, so it is a check rather than a model error.
  // The missing tensor below is the model's fault and gets the corrupted-model text.
  QXDK_CHECK(k < inputs.size(), "input ", k, " of layer ", layer, " is past its ", inputs.size(), " inputs");
  std::shared_ptr<Tensor> tensor = GetMxnetInputTensor(table, inputs[k]);
  if (tensor == nullptr) {
    ReportCorruptedMxnetText(FormatToString("Layer \"", layer, "\": input ", k, " (\"",
                                            nodes.at(inputs[k].node).at("name").get<std::string>(),
                                            "\") has no tensor"));
  }
  return tensor;
}

// Takes the node number alone, so an entry's output index and aux mark play no part. The ROI
// converters use it for inputs that may have no tensor.
std::shared_ptr<Tensor> GetMxnetNodeFirstTensor(const MxnetTensorTable& table, uint32_t node) {
  const std::vector<std::shared_ptr<Tensor>>& tensors = NodeTensors(table, node);
  return tensors.empty() ? nullptr : tensors.front();
}

void SetMxnetNodeTensors(MxnetTensorTable& table, uint32_t node, std::vector<std::shared_ptr<Tensor>> tensors) {
  (void)NodeTensors(table, node);
  // An empty slot means "not registered". Registering an empty list therefore leaves the slot
  // open, and a later call for that node still passes.
  if (!table[node].empty()) {
    QXDK_INTERNAL_ERROR(
        "Node was used more than once! Before calling, QXDK developer should check this and print specific "
        "information");
  }
  table[node] = std::move(tensors);
}

namespace {

// The converter rows take one of four forms; each overload adapts one to the reader's call.
struct ConvertCall {
  // The members are references into the reader's locals, so a ConvertCall must not outlive the
  // statement that makes it.
  const json& nodes;
  uint32_t node;
  MxnetTensorTable& table;
  int32_t extra;
  // Filled by converters of the third form; ReadGraph hands the text to ApplyDescription after the
  // call.
  std::string& description;
};

InstList Invoke(std::shared_ptr<Inst> (*convert)(const json&, uint32_t, MxnetTensorTable&), const ConvertCall& c) {
  return {convert(c.nodes, c.node, c.table)};
}
InstList Invoke(std::shared_ptr<Inst> (*convert)(const json&, uint32_t, MxnetTensorTable&, int32_t),
                const ConvertCall& c) {
  return {convert(c.nodes, c.node, c.table, c.extra)};
}
InstList Invoke(std::shared_ptr<Inst> (*convert)(const json&, uint32_t, MxnetTensorTable&, std::string&),
                const ConvertCall& c) {
  return {convert(c.nodes, c.node, c.table, c.description)};
}
// This form alone can return several instructions or none. The other three wrap one pointer
// without testing it, which is why ReadGraph checks for an empty list and for null entries.
InstList Invoke(InstList (*convert)(const json&, uint32_t, MxnetTensorTable&), const ConvertCall& c) {
  return convert(c.nodes, c.node, c.table);
}

// The table expands to a chain of comparisons that returns at the first matching row. The type of
// `&converter` selects the Invoke overload, and the row's own extra argument replaces the one in
// `call`. The `accepted` column is not consulted here; ReadGraph has already filtered by it.
InstList Dispatch(const std::string& op, const ConvertCall& call) {
#define QXDK_MXNET_OPERATOR(text, converter, extra_argument, accepted)                                \
  if (op == text) {                                                                                   \
    return Invoke(&converter, {call.nodes, call.node, call.table, extra_argument, call.description}); \
  }
#include "frontend/mxnet/mxnet_operators.def"
  RefuseByRule(SupportRuleId::kMxnetOperator, "operator ", op, " is not supported!");
}

int32_t JsonInt32(const json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the int32_t range is undefined, so it is tested first. The
    // bounds are exclusive and one step wide of the range because conversion truncates:
    // 2147483647.5 passes and becomes 2147483647, while 2147483648.0 is refused.
    if (!(d > -2147483649.0 && d < 2147483648.0)) {
      throw MxnetValueError(FormatToString("node index ", value.dump(), " does not fit 32 bits"));
    }
  }
  return value.get<int32_t>();
}

}  // namespace

void RegisterMxnetImageInformation(const json& node, const std::string& op, const Inst& inst, MxnetTensorTable& table) {
  const json attr = MxnetHasKey(node, "attr") ? node.at("attr") : json();
  uint32_t want = 0;
  if (op == "DetectionPostProcessing_Q7") {
    // An absent attribute means a fixed image size; a present one reads as every boolean does.
    const bool fixed = !MxnetHasKey(attr, "image_size_fixed") || GetMxnetBoolAttr(attr, "image_size_fixed");
    if (fixed) return;
    want = 8;
  } else if (op == "RCNNPostProcessing_Q7") {
    if (GetMxnetBoolAttr(attr, "image_size_fixed")) return;
    want = 4;
  } else {
    return;
  }
  const std::string name = node.at("name").get<std::string>();
  const std::vector<MxnetInputEntry> inputs = ParseMxnetInputList(node.at("inputs"));
  // The image-information node is the last entry, so the count has to be exact before inputs[want
  // - 1] is read: entry 7 of 8 for detection, entry 3 of 4 for RCNN.
  if (inputs.size() != want) QXDK_INTERNAL_ERROR(name, " size of the input node should be ", want);
  const uint32_t producer = inputs[want - 1].node;
  // If the node already has a tensor, it is kept. Registering again would be an internal error in
  // SetMxnetNodeTensors.
  if (GetMxnetNodeFirstTensor(table, producer) == nullptr) {
    QXDK_CHECK(!inst.inputs.empty());
    SetMxnetNodeTensors(table, producer, {inst.inputs.back()});
  }
}

namespace {

// Text under "__desc__" in the layer wins over the converter's own description, with a warning
// when both exist. A missing "attr" throws here and ends as a corrupted-model stop.
void ApplyDescription(const json& node, std::string description, const std::vector<std::shared_ptr<Tensor>>& tensors) {
  const json& attr = node.at("attr");
  if (MxnetHasKey(attr, "__desc__")) {
    const std::string name = node.at("name").dump();
    if (!description.empty()) MxnetWarnOnce(name + " is overwritten by text recorded in layer.");
    description = attr.at("__desc__").get<std::string>();
    if (description.find('\0') != std::string::npos) {
      MxnetWarnOnce("'\\0' exists in layer \"" + name + "\"'s description");
    }
  }
  // An empty "__desc__" also ends here, so it discards the converter's text and leaves the
  // annotations untouched.
  if (description.empty()) return;
  for (const std::shared_ptr<Tensor>& tensor : tensors) {
    QXDK_CHECK(tensor->IsRoot(), "attributes must be set from root tensors");
    tensor->attributes->annotation = description;  // the feature's description in the packed model
  }
}

// Works in stages that rely on each other: names and arg_nodes are validated, the nodes the heads
// need are marked, unsupported operators are refused, and then the needed layers are converted in
// index order. Each converter finds its inputs in `table`, which earlier iterations filled. The
// heads are marked last, once their tensors exist.
InstList ReadGraph(const json& root) {
  const json& nodes = root.at("nodes");
  const uint32_t node_count = static_cast<uint32_t>(nodes.size());

  std::unordered_set<std::string> names;
  for (uint32_t i = 0; i < node_count; ++i) {
    const std::string name = nodes.at(i).at("name").get<std::string>();
    // Converters build tensor names from the node name, such as "<name>_output", so two nodes with
    // one name would give clashing tensors.
    if (!names.insert(name).second) {
      ReportUnsupportedModel("duplicated node name \"", name, "\", node index ", i);
    }
  }

  // Slot i belongs to node i. The size is fixed here, and NodeTensors uses it as the limit for
  // node indices.
  MxnetTensorTable table(node_count);

  const json& arg_nodes = root.at("arg_nodes");
  std::unordered_set<int32_t> args;
  for (const json& index : arg_nodes) args.insert(JsonInt32(index));
  // The set drops repeats, so a smaller size reveals them: [0, 1, 1] gives 2 distinct indices
  // against 3 entries.
  if (args.size() < arg_nodes.size()) ReportUnsupportedModel("duplicated node index in \"arg_nodes\"");

  std::vector<uint32_t> layers;
  for (uint32_t i = 0; i < node_count; ++i) {
    const json& op = nodes.at(i).at("op");
    const bool variable_op = op == "null";
    const bool is_arg = args.count(static_cast<int32_t>(i)) != 0;
    // A node is listed in "arg_nodes" exactly when its op is "null". The two checks in this loop
    // reject either mismatch, so `layers` holds real operators in ascending index order.
    if (!is_arg && variable_op) {
      ReportCorruptedMxnetText(FormatToString("layer node ", i, ", op should not be \"null\""));
    }
    if (!is_arg) layers.push_back(i);
    if (is_arg && !variable_op) {
      ReportCorruptedMxnetText(FormatToString("arg node ", i, ", op should be \"null\", but ", op.dump()));
    }
  }

  std::unordered_set<uint32_t> needed;
  for (const MxnetInputEntry& head : ParseMxnetInputList(root.at("heads"))) {
    needed.insert(head.node);
    if (args.count(static_cast<int32_t>(head.node)) != 0) {
      ReportErrorAndExit("node ", head.node, " is output node, but is not a layer node");
    }
  }
  // One backward pass suffices: every input entry of a needed node names a smaller node index,
  // which is checked here (a node that reads itself or a later one is no graph; an index past
  // the node list is reported where the input is read).
  for (uint32_t w = node_count; w-- > 0;) {
    if (needed.count(w) == 0) continue;
    for (const MxnetInputEntry& entry : ParseMxnetInputList(nodes.at(w).at("inputs"))) {
      if (entry.node >= w && entry.node < node_count) {
        ReportCorruptedMxnetText(
            FormatToString("layer node ", w, " reads node ", entry.node, ", which does not come before it"));
      }
      needed.insert(entry.node);
    }
  }

  std::string unsupported;
  // Looks at every layer, needed or not, so an unsupported operator stops the read even when no
  // head depends on it. The lines are gathered first so that one run names them all.
  for (uint32_t i : layers) {
    const std::string op = nodes.at(i).at("op").get<std::string>();
    if (MxnetSupportedOperators().count(op) == 0) {
      if (!unsupported.empty()) unsupported += '\n';
      unsupported += "WARNING: " + op + " not supported by TNX";
    }
  }
  if (!unsupported.empty()) FinishErrorExit2(unsupported);

  InstList result;
  for (uint32_t i : layers) {
    const json& node = nodes.at(i);
    const std::string op = node.at("op").get<std::string>();
    if (needed.count(i) == 0) {
      MxnetWarnOnce(FormatToString("node[", i, "] is ignored (does not affect any model output), op=", op,
                                   ", name=", node.at("name").get<std::string>()));
      continue;
    }
    std::string description;
    // The 0 is a filler for `extra`; Dispatch puts in the value from the operator's row.
    InstList converted = Dispatch(op, {nodes, i, table, 0, description});
    QXDK_CHECK(!converted.empty(), "converter of ", op, " returned no instruction");
    for (const std::shared_ptr<Inst>& inst : converted) QXDK_CHECK(inst != nullptr, "converter of ", op);
    // The node's tensors are the outputs of the last instruction. Earlier ones in the list are
    // intermediate steps that other nodes cannot reach through the table.
    const Inst& last = *converted.back();
    RegisterMxnetImageInformation(node, op, last, table);
    if (op == "channel_argmax") {
      // Both outputs of the node are the instruction's one output.
      QXDK_CHECK(last.outputs.size() == 1);
      SetMxnetNodeTensors(table, i, {last.outputs[0], last.outputs[0]});
    } else {
      SetMxnetNodeTensors(table, i, last.outputs);
    }
    // Inputs have smaller indices than their readers, so appending in this order keeps producers
    // ahead of consumers.
    result.insert(result.end(), converted.begin(), converted.end());
    ApplyDescription(node, std::move(description), table[i]);
  }

  for (const MxnetInputEntry& head : ParseMxnetInputList(root.at("heads"))) {
    const std::shared_ptr<Tensor> tensor = GetMxnetInputTensor(table, head);
    if (tensor == nullptr) ReportUnsupportedModel("Node: ", head.node, ", a non-feature is model output?");
    // Two heads may name one tensor, for example both outputs of a channel_argmax node; the test
    // skips a tensor that is already marked.
    if (tensor->GetFeatureType() != kFeatureModelOutput) tensor->SetFeatureType(kFeatureModelOutput);
  }
  return result;
}

}  // namespace

// Reading and parsing sit in an inner block, so the file and its text are released before the
// conversion starts. Failures there name the path, while failures in ReadGraph are reported as a
// corrupted model.
std::vector<std::shared_ptr<Inst>> ReadMxnetSymbolJson(const std::string& path) {
  json root;
  {
    std::ifstream file(path);
    if (file.fail() || file.bad()) ReportErrorAndExit("Fail to open ", path, " ", StreamErrorText(file, errno));
    // The whole text first: parsing from memory is much faster than character by character
    // from the stream.
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) ReportErrorAndExit("Fail to read ", path, " ", StreamErrorText(file, errno));
    try {
      root = json::parse(text);
    } catch (const json::exception& e) {  // syntax errors, and numbers too large (out of range)
      ReportErrorAndExit("Fail to parse json file ", path, ", error = ", e.what());
    }
  }
  // The one boundary for malformed models: missing members, values of the wrong JSON type and
  // indices past an array (the JSON library's exceptions) and unreadable attribute values, in the
  // reader and in every converter it calls.
  try {
    // Both handlers end in a [[noreturn]] call, so this is the one way out of the function.
    return ReadGraph(root);
  } catch (const json::exception& e) {
    ReportCorruptedMxnetText(e.what());
  } catch (const MxnetValueError& e) {
    ReportCorruptedMxnetText(e.what());
  }
}

}  // namespace qxdk
