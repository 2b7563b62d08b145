// The texts of the pooling and flatten converters and of the slice tuples, shared by the
// converters and their tests.
#pragma once

#include <string>

namespace qxdk::mxnet_pooling_text {

inline const char* const kPoolingCount = "Should have 1 input, which is a feature, but there is ";
inline std::string UnknownPoolType(const std::string& name, const std::string& pool_type) {
  return "Layer \"" + name + "\": Unknown pooling type \"" + pool_type + "\"";
}
inline const char* const kFlattenCount = "The size of input should be 1 (a feature), but there is ";
/// After "ERROR: ".
inline std::string InvalidSequence(const std::string& text) { return "invalid sequence: " + text; }
/// After kMxnetCorruptedPrefix.
inline std::string TooManySliceValues(const std::string& where, const std::string& text) {
  return where + " " + text + " has more than 4 values";
}
inline std::string BadSliceValue(const std::string& where, const std::string& piece) {
  return where + " value \"" + piece + "\" is not an unsigned 32-bit number";
}

}  // namespace qxdk::mxnet_pooling_text
