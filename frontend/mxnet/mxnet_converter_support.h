// What the per-family MXNet converters share: the parts of a node every converter reads, the
// parameter variables a layer owns alone, operands made from variable nodes and the shift names
// recorded for them, axis indices and the per-tensor quantisation check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "frontend/mxnet/mxnet_attributes.h"

namespace qxdk {

class Tensor;

/// The parts of a node that every converter reads; `attr` is a JSON null when the node has none.
struct MxnetConverterNode {
  const nlohmann::json& node;
  std::string name;
  std::vector<MxnetInputEntry> inputs;
  const nlohmann::json& attr;
};

/// Reads `name` and `inputs` (both required) and `attr` (optional) of node `index`.
MxnetConverterNode ReadMxnetConverterNode(const nlohmann::json& nodes, uint32_t index);

/// The `name` of the node that `entry` points to.
std::string MxnetEntryNodeName(const nlohmann::json& nodes, const MxnetInputEntry& entry);

/// The count message of the converters: kMxnetCorruptedPrefix, "Layer \"<layer>\": ", `middle`,
/// then the count; status 2.
[[noreturn]] void ReportMxnetInputCount(const std::string& layer, const std::string& middle, size_t count);

/// Registers `tensor` for the parameter variable of `entry`, which only `layer` may use: a node
/// that already has a tensor is "unsupported model: Layer \"<layer>\": <role> \"<variable> \"
/// <used>, but it should only be used by \"<layer>\"" (status 1).
void RegisterMxnetOwnedParameter(MxnetTensorTable& table, const nlohmann::json& nodes, const std::string& layer,
                                 const std::string& role, const std::string& used, const MxnetInputEntry& entry,
                                 const std::shared_ptr<Tensor>& tensor);

/// The tensor of `entry`, or, when its node has none, a new int8 feature of kind 5 named after
/// the node with the channel mapper. The new tensor is not registered: every use of one variable
/// node gets a tensor of its own.
std::shared_ptr<Tensor> GetOrCreateMxnetInputTensor(const MxnetTensorTable& table, const nlohmann::json& nodes,
                                                    const MxnetInputEntry& entry);

/// For every tensor of kind 4 or 5, the name of the node of the paired shift entry becomes its
/// shift history; tensors made by earlier layers keep theirs.
void SetMxnetParamShiftNames(const nlohmann::json& nodes, const std::vector<std::shared_ptr<Tensor>>& inputs,
                             const std::vector<MxnetInputEntry>& shift_infos);

/// Maps -4 to 3 onto 0 to 3; other values stop with "ERROR: index exceed array size, ..." (status 2).
uint32_t NormalizeMxnetAxisIndex(int64_t axis);

/// An integer attribute text that must lie in [low, high]; outside stops as a malformed model
/// with the layer, the attribute and the value.
int64_t ParseMxnetIntegerInRange(const std::string& layer, const std::string& key, const std::string& text, int64_t low,
                                 int64_t high);
/// The same for the standard decimal conversion (no "0x" form).
int64_t ParseMxnetDecimalInRange(const std::string& layer, const std::string& key, const std::string& text, int64_t low,
                                 int64_t high);

/// The text of a required attribute; a missing one is a MxnetValueError naming layer and key.
std::string GetMxnetRequiredAttrText(const nlohmann::json& attr, const std::string& layer, const std::string& key);

/// A feature quantised per tensor: not vector-quantised, and every channel shift equal (or none).
bool IsMxnetPerTensorQuantised(const Tensor& tensor);

/// The output takes the input's shift history, so both share one quantisation shift.
void InheritMxnetShift(Tensor& output, const Tensor& input);

}  // namespace qxdk

namespace qxdk {

/// Four values of a "slice" begin, end or step tuple: "(1, None)" or "[1,2,3,4]"; "None" (any
/// case, blanks around it) and missing trailing elements give `fallback`. A text without brackets
/// at both ends is "ERROR: invalid sequence: <text>" (status 2); a value that is no number, does
/// not fit 32 bits unsigned, or a fifth value stops as a malformed model, naming `where` (for
/// example "Layer \"s\": begin") and the value.
std::array<uint32_t, 4> ParseMxnetSliceTuple(const std::string& text, int32_t fallback,
                                             const std::string& where = "slice tuple");

}  // namespace qxdk

namespace qxdk {

// The pad mode of the ROI resize operators.

/// `pad_mode` (default "edge") of a ROI resize node: "edge" 3, "constant" with a zero
/// `pad_value` 1; anything else stops as a malformed model naming layer `name`.
int32_t ParseMxnetRoiPadMode(const nlohmann::json& attr, const std::string& name);

}  // namespace qxdk
