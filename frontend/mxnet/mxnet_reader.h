// The MXNet symbol reader: the symbol file becomes a list of instructions whose head tensors are
// model outputs, and the tensor table through which the converters find each node's tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "frontend/mxnet/mxnet_attributes.h"

namespace qxdk {

class Inst;
class Tensor;

/// The prefix of every malformed-model stop of the MXNet front end (status 2).
inline constexpr const char* kMxnetCorruptedPrefix = "incompatible MXNet or corrupted json/param: ";

/// Reads the symbol file at `path`. Stops the process on every model error; returns only on
/// success, with the instructions in conversion order.
std::vector<std::shared_ptr<Inst>> ReadMxnetSymbolJson(const std::string& path);

/// The operator texts the reader accepts (the dispatch table without "LinearPolynomial").
const std::set<std::string>& MxnetSupportedOperators();

/// The tensor of `entry`, null when its node has none. An aux entry, or a node or output index
/// past the table, stops the process as a malformed model.
std::shared_ptr<Tensor> GetMxnetInputTensor(const MxnetTensorTable& table, const MxnetInputEntry& entry);

/// The tensor of input `k` of layer `layer` (whose input entries are `inputs`), which must
/// exist: a feature or sum-in that no node produced stops the process as a malformed model.
std::shared_ptr<Tensor> GetMxnetRequiredInputTensor(const MxnetTensorTable& table, const nlohmann::json& nodes,
                                                    const std::string& layer,
                                                    const std::vector<MxnetInputEntry>& inputs, uint32_t k);

/// The first tensor of `node`, null when it has none.
std::shared_ptr<Tensor> GetMxnetNodeFirstTensor(const MxnetTensorTable& table, uint32_t node);

/// Registers the tensors of `node`; registering a node twice is an internal error (callers check
/// with GetMxnetInputTensor first and report their own user error).
void SetMxnetNodeTensors(MxnetTensorTable& table, uint32_t node, std::vector<std::shared_ptr<Tensor>> tensors);

/// After the converter of a "DetectionPostProcessing_Q7" or "RCNNPostProcessing_Q7" node: when
/// the image size is not fixed and the image-information node has no tensor yet, registers the
/// instruction's last input (the tensor the converter made for it) for that node.
void RegisterMxnetImageInformation(const nlohmann::json& node, const std::string& op, const Inst& inst,
                                   MxnetTensorTable& table);

/// Ends the error line `line` and exits with status 2.
[[noreturn]] void FinishErrorExit2(const std::string& line);
/// kMxnetCorruptedPrefix and `text` as one error line; exit status 2.
[[noreturn]] void ReportCorruptedMxnetText(const std::string& text);

}  // namespace qxdk
