// Checks shared by the layer checkers and the second-generation checker manager: feature size,
// integer attribute ranges, layer tensor counts and ranks, and model-input shape limits. They
// record messages and never end the process on a model error. With them, the two small helpers
// that the MXNet model reader shares with the checkers: the text of a failed "greater than"
// check and the reading of a true/false node attribute.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "checker/checker_manager.h"

namespace qxdk::checker {

/// The largest byte size of one feature tensor, and of one model input read from DDR.
inline constexpr uint64_t kMaxFeatureSize = 1073741824;

/// Empty when every element of `shape` lies within its minimum and maximum, else one message
/// naming `description`.
std::string CheckShapeRange(const std::vector<uint32_t>& shape,
                            const std::pair<std::vector<uint32_t>, std::vector<uint32_t>>& limits,
                            const std::string& description);

/// False, after recording a message under the layer's name, when the tensor's byte size exceeds
/// kMaxFeatureSize. The size is computed without 32-bit wrap-around.
bool CheckFeatureSize(const qxir::Tensor& tensor, const qxir::Layer& layer, CheckerManager& manager);

/// Records a message for the first element outside [lowest, highest], each compared as unsigned.
void CheckValuesInRange(const std::vector<int32_t>& values, uint32_t lowest, uint32_t highest, const std::string& name,
                        const qxir::Layer& layer, CheckerManager& manager);

/// When enabled, records a message for the first element that is negative or above `highest`.
void CheckShiftsInRange(const std::vector<int8_t>& values, uint8_t highest, const std::string& name,
                        const qxir::Layer& layer, CheckerManager& manager, bool enabled);

/// True when the layer has `input_count` inputs of rank `input_rank` and one output of rank
/// `output_rank`; otherwise false after recording one message under the layer's name.
bool CheckLayerInputsAndOutputs(const qxir::Layer& layer, uint32_t input_count, uint32_t input_rank,
                                uint32_t output_rank, CheckerManager& manager);

/// Appends to the manager's network messages every model input whose shape is outside the limits
/// of its input source, and every four-dimensional DDR input larger than kMaxFeatureSize
/// elements. An unknown source ends the process with an "ERROR: " line, status 2.
void CheckModelInputShapes(V31CheckerManager& manager);

/// Empty when `value` > `bound`, else "<name> CHECK failed: <value> > <bound>".
std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name);

/// True when `attributes` is an object whose `key` holds one of "True", "true", "T", "t", "1".
/// A missing key reads as false; a value that is not a text throws the JSON library's type error.
bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key);

}  // namespace qxdk::checker
