// The texts of the table converters, shared by the converters and their tests. Texts of
// malformed models follow kMxnetCorruptedPrefix, those of unsupported ones "unsupported model: ".
#pragma once

#include <string>

namespace qxdk::mxnet_table_text {

inline const char* const kTableCount = "The size of input should be 2 (feature, table), but there is ";
inline const char* const kLutCount = "The size of input should be at least 1, but there is ";
/// The role and use of RegisterMxnetOwnedParameter's refusal of a shared table.
inline const char* const kTableRole = "table";
inline const char* const kTableUsed = "have been used";
/// Unsupported.
inline std::string OutputType(const std::string& type) { return "Invalid output type for Lut operator" + type; }
/// Unsupported.
inline std::string LutType(const std::string& type) { return "Unsupported lut type for Operator lut: " + type; }

}  // namespace qxdk::mxnet_table_text
