// Checks and message builders shared by the layer checkers and the checker managers: feature
// size, value and shift ranges, tensor counts and ranks, model-input shape limits, the
// one-of-a-set and equality messages, and the list formatters used inside messages. The check
// helpers record at most one message per call; the Make and value-check helpers only compose and
// return the empty text when there is nothing to report. None of them ends the process on a model
// error. With them, the two small helpers that the MXNet model reader shares with the checkers:
// the text of a failed "greater than" check and the reading of a true/false node attribute.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "checker/checker_manager.h"

namespace qxdk::qxir {
class GlobalAvgPoolingLayer;
}  // namespace qxdk::qxir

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

/// True when the layer has `expected_inputs` input entries (null entries count) and
/// `expected_outputs` outputs; otherwise records the count message under the layer's name and
/// returns false.
bool CheckInputOutputNumber(const qxir::Layer& layer, CheckerManager& manager, uint32_t expected_inputs,
                            uint32_t expected_outputs);

/// Records "<what> CHECK failed: <value> not in the range of { <each allowed value and three
/// blanks>}" unless `allowed` holds `value`.
void CheckIsOneOf(int32_t value, const std::vector<int32_t>& allowed, const std::string& what, const qxir::Layer& layer,
                  CheckerManager& manager);
void CheckIsOneOf(uint32_t value, const std::vector<uint32_t>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager);
void CheckIsOneOf(uint64_t value, const std::vector<uint64_t>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager);
void CheckIsOneOf(const std::string& value, const std::vector<std::string>& allowed, const std::string& what,
                  const qxir::Layer& layer, CheckerManager& manager);

/// When `enabled`, records "<what> CHECK failed: <what>[<i>] = <v>, not in the range of <low> and
/// <high>" for the first element outside [low, high]. The 8-bit variant compares with the bounds
/// reduced to 8 bits and prints them as given.
void CheckAllInRange(const std::vector<int8_t>& values, int32_t low, int32_t high, const std::string& what,
                     const qxir::Layer& layer, CheckerManager& manager, bool enabled);
void CheckAllInRange(const std::vector<int32_t>& values, int32_t low, int32_t high, const std::string& what,
                     const qxir::Layer& layer, CheckerManager& manager, bool enabled);

/// Empty when the strings are equal, else "<what> CHECK failed: <a> == <b>".
std::string MakeStringEqualMessage(const std::string& a, const std::string& b, const std::string& what);
/// "Expect number of <what>: <expected>, but <actual> provided."; call it only when they differ.
std::string MakeExpectCountMessage(uint64_t expected, uint64_t actual, const std::string& what);
/// "Tensor <name> expects be 4 dimensions, but <rank> provided."; call it only when the rank is not 4.
std::string MakeExpect4DimsMessage(const qxir::Tensor& tensor);
/// "Tensor <role> cannot be null".
std::string MakeNullTensorMessage(const std::string& role);

/// Empty when a == b, else "<name> CHECK failed: <a> == <b>".
std::string CheckEqual(uint64_t a, uint64_t b, const std::string& name);
/// Empty when range[0] <= value <= range[1] (unsigned), else "<name> expect range: [<low>,
/// <high>], but the value is <value>". A range without exactly two values is an internal error.
std::string CheckValueRange(uint32_t value, const std::vector<uint32_t>& range, const std::string& name);
/// Empty when `value` equals one of `allowed`, else "<name> expect data set: [[h, w],...]". An
/// empty set is the internal error "Invalid check set for <name>".
std::string CheckValueInSet(const std::pair<int32_t, int32_t>& value,
                            const std::vector<std::pair<int32_t, int32_t>>& allowed, const std::string& name);
/// Empty when range[0] <= value <= range[1] member by member (signed), else the pair-range
/// message. A range without exactly two pairs is the internal error "Invalid check range for <name>".
std::string CheckPairRange(const std::pair<int32_t, int32_t>& value,
                           const std::vector<std::pair<int32_t, int32_t>>& range, const std::string& name);

/// The values joined by "," without blanks; empty for an empty list.
std::string JoinWithComma(const std::vector<uint32_t>& values);
/// The values joined by ", ".
std::string JoinWithCommaAndBlank(const std::vector<uint32_t>& values);
/// The values joined by "x" (1x224x224x3); empty for an empty list.
std::string ShapeToString(const std::vector<uint32_t>& values);

/// The product of `values` (1 for an empty list), saturating at the top of 64 bits: such a size
/// is over every limit anyway.
uint64_t SaturatingProduct(const std::vector<uint32_t>& values);
/// True for 0 and for every power of two.
constexpr bool IsPowerOfTwoOrZero(uint64_t value) { return (value & (value - 1)) == 0; }

/// Empty when `value` > `bound`, else "<name> CHECK failed: <value> > <bound>".
std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name);

/// Records, under the layer's name, why a plain global average pooling would write 0 for every
/// int8 or int16 output: its average multiplier is 0 at its result right shift. An int32 output is
/// the window sum itself and is not checked.
void CheckGlobalAverageMultiplier(const qxir::GlobalAvgPoolingLayer& pool, CheckerManager& manager);

/// True when `attributes` is an object whose `key` holds one of "True", "true", "T", "t", "1".
/// A missing key reads as false; a value that is not a text throws the JSON library's type error.
bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key);

}  // namespace qxdk::checker
