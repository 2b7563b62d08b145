// What the per-family MXNet converters share.
#include "frontend/mxnet/mxnet_converter_support.h"

#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;

namespace {

// Returns a reference to a static so that both branches of the conditional in
// ReadMxnetConverterNode are lvalues. Returning by value would make that conditional yield a
// temporary, and the `attr` reference in the result would dangle.
const json& NullJson() {
  static const json kNull;
  return kNull;
}

// Both limits are allowed values. With limits 1 to 8, a value of 9 for key "k" in layer "c1"
// reports: Layer "c1": k 9 is outside 1 to 8.
void CheckRange(const std::string& layer, const std::string& key, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    ReportCorruptedMxnetText(
        FormatToString("Layer \"", layer, "\": ", key, " ", value, " is outside ", low, " to ", high));
  }
}

}  // namespace

// `node` and `attr` in the result refer into `nodes`, so the array must outlive the result and
// stay unmodified meanwhile; `name` and `inputs` are the result's own. An index past the end, or a
// missing name or inputs, throws from at().
MxnetConverterNode ReadMxnetConverterNode(const json& nodes, uint32_t index) {
  const json& node = nodes.at(index);
  const json& attr = node.contains("attr") ? node.at("attr") : NullJson();
  return {node, node.at("name").get<std::string>(), ParseMxnetInputList(node.at("inputs")), attr};
}

// Uses just the node index of the entry, so entries for different outputs of one node give the
// same name.
std::string MxnetEntryNodeName(const json& nodes, const MxnetInputEntry& entry) {
  return nodes.at(entry.node).at("name").get<std::string>();
}

// The count follows `middle` directly, so `middle` has to end with its own blank.
void ReportMxnetInputCount(const std::string& layer, const std::string& middle, size_t count) {
  ReportCorruptedMxnetText(FormatToString("Layer \"", layer, "\": ", middle, count));
}

void RegisterMxnetOwnedParameter(MxnetTensorTable& table, const json& nodes, const std::string& layer,
                                 const std::string& role, const std::string& used, const MxnetInputEntry& entry,
                                 const std::shared_ptr<Tensor>& tensor) {
  // The table is the record of ownership, so the lookup must come before the registration below;
  // the other way round, each parameter would find itself and be refused.
  if (GetMxnetInputTensor(table, entry) != nullptr) {
    RefuseByRule(SupportRuleId::kMxnetSharedParameter, "Layer \"", layer, "\": ", role, " \"",
                 MxnetEntryNodeName(nodes, entry), " \" ", used, ", but it should only be used by \"", layer, "\"");
  }
  SetMxnetNodeTensors(table, entry.node, {tensor});
}

// A tensor found in the table is returned as it is, shared with whoever registered it. A new one
// is marked as a literal feature, which is what lets SetMxnetParamShiftNames give it a shift name
// afterwards.
std::shared_ptr<Tensor> GetOrCreateMxnetInputTensor(const MxnetTensorTable& table, const json& nodes,
                                                    const MxnetInputEntry& entry) {
  std::shared_ptr<Tensor> tensor = GetMxnetInputTensor(table, entry);
  if (tensor != nullptr) return tensor;
  tensor = Tensor::CreateDefaultFeature(MxnetEntryNodeName(nodes, entry));
  tensor->attributes->tensor_type = kTensorLiteralFeature;
  tensor->SetChannelDimVectorMapper();
  return tensor;
}

// The lists are paired by position: inputs[i] takes its name from shift_infos[i], so a skipped
// tensor still needs its entry.
void SetMxnetParamShiftNames(const json& nodes, const std::vector<std::shared_ptr<Tensor>>& inputs,
                             const std::vector<MxnetInputEntry>& shift_infos) {
  QXDK_ASSERT(inputs.size() == shift_infos.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor& tensor = *inputs[i];
    const int32_t kind = tensor.GetTensorType();
    if (kind != kTensorLiteral && kind != kTensorLiteralFeature) continue;
    // Tested after the skip above, so a computed feature that is not a root passes through, while
    // a literal that is not a root is an internal error.
    if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
    tensor.attributes->shift_history = MxnetEntryNodeName(nodes, shift_infos[i]);
  }
}

// For example -1 gives 3 and -4 gives 0, while 4 and -5 stop. The limits are tested first, so
// adding 4 and the unsigned cast cannot leave 0 to 3.
uint32_t NormalizeMxnetAxisIndex(int64_t axis) {
  if (axis >= 4) ReportErrorAndExit("index exceed array size, ", axis, " >= 4");
  if (axis < -4) ReportErrorAndExit("index exceed array size, ", axis, " vs 4");
  return static_cast<uint32_t>(axis < 0 ? axis + 4 : axis);
}

// Parsing and comparing are done in 64 bits, so a caller can narrow the result to a type that
// holds `low` to `high` without losing bits.
int64_t ParseMxnetIntegerInRange(const std::string& layer, const std::string& key, const std::string& text, int64_t low,
                                 int64_t high) {
  const int64_t value = ParseMxnetInteger(text);
  CheckRange(layer, key, value, low, high);
  return value;
}

// Differs from ParseMxnetIntegerInRange only in the parser; the limits and the message are the
// same.
int64_t ParseMxnetDecimalInRange(const std::string& layer, const std::string& key, const std::string& text, int64_t low,
                                 int64_t high) {
  const int64_t value = ParseMxnetDecimal(text);
  CheckRange(layer, key, value, low, high);
  return value;
}

// Testing the key first puts the layer and key into the error; at() alone would raise the JSON
// library's own exception without the layer. A value that is present but is not a JSON string
// still throws from get().
std::string GetMxnetRequiredAttrText(const json& attr, const std::string& layer, const std::string& key) {
  if (!MxnetHasKey(attr, key)) throw MxnetValueError("Layer \"" + layer + "\": missing attribute " + key);
  return attr.at(key).get<std::string>();
}

// The flag is tested first, so a tensor marked per channel is rejected even if its shifts happen
// to be equal.
bool IsMxnetPerTensorQuantised(const Tensor& tensor) {
  return !tensor.attributes->per_channel_quanti && tensor.HasUniformShift();
}

// The root check covers the output alone and comes before the write; the input may be a tensor
// that is not a root.
void InheritMxnetShift(Tensor& output, const Tensor& input) {
  if (!output.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  output.attributes->shift_history = input.attributes->shift_history;
}

}  // namespace qxdk
