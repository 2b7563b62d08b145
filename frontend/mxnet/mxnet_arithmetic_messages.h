// The texts of the arithmetic converters, shared by the converters and their tests.
#pragma once

#include <string>

namespace qxdk::mxnet_arithmetic_text {

// Ends in a blank so that the count found can be appended directly, as in "but there is 3".
inline const char* const kMaxCount = "The size of input should be 1, but there is ";
/// After "unsupported model: ".
inline std::string MaxAttr(const std::string& n, const std::string& key, const std::string& value,
                           const std::string& wanted) {
  // MaxAttr("m", "axis", "2", "1") gives "Layer m: axis is 2, support '1' only"; the quotes are
  // added here, so a caller passes the bare value.
  return "Layer " + n + ": " + key + " is " + value + ", support '" + wanted + "' only";
}
inline const char* const kPolynomialCount =
    "The size of input should be 4 (feature, weight, bias, shift), but there is ";
// A fragment with no blank at either end; the text around it has to bring its own.
inline const char* const kHasBeenUsed = "has been used";
inline std::string SreluActivation(const std::string& n, const std::string& type) {
  return "Layer " + n + " with activation type " + type + " is not supported";
}
inline const char* const kSreluCount = "The size of input should be 3 (feature, scale, scale_shift), but there is ";
// The layer name opens this text, without the word "Layer" that SreluActivation puts first.
inline std::string SreluInt8(const std::string& n) { return n + " mxnet scale relu support int8 only"; }
inline const char* const kChannelSumCount = "The size of input should be 3, but there is ";
inline std::string ChannelSumType(const std::string& t) { return "QuantiChannelSum with output type: " + t; }

}  // namespace qxdk::mxnet_arithmetic_text
