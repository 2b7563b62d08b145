// The texts of the resize, warp and correlation converters, shared by the converters and their
// tests. Texts of malformed models follow kMxnetCorruptedPrefix, those of unsupported ones
// "unsupported model: ".
#pragma once

#include <string>

namespace qxdk::mxnet_resample_text {

inline const char* const kResizeCount = "The size of input should be 1 (a feature), but there is ";
inline std::string AlignMode(const std::string& mode) {
  return "align mode support origin/center only, but get " + mode;
}
inline std::string PadMode(const std::string& mode) { return "pad mode support constant/edge only, but get " + mode; }
/// Unsupported.
inline const char* const kNonZeroPadding = "AlphaResize with non-zero constant padding";
inline const char* const kWarpCount = "The size of input should be 2, but there is ";
inline std::string MapOrder(const std::string& order) {
  return "map_order should be \"yx\" or \"xy\", but \"" + order + "\"";
}
/// Unsupported.
inline std::string WarpMode(const std::string& mode) { return "Unexcepted mode " + mode + " for the operator Warping"; }
inline std::string DataType(const std::string& type) {
  return "data_type should be \"int8\" or \"uint8\", but \"" + type + "\"";
}
inline const char* const kCorrelationCount = "The size of input should be 2 (feature), but there is ";
inline std::string IsMultiply(const std::string& name, const std::string& json_value) {
  return "Layer \"" + name + "\": attr.is_multiply has unsupported value " + json_value;
}
inline std::string ZeroKernel(const std::string& name) {
  return "Layer \"" + name + "\": 'kernel_size' has invalid value 0";
}

}  // namespace qxdk::mxnet_resample_text
