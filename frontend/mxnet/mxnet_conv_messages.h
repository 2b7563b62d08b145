// The texts of the quantised convolution converters, shared by the converters and their tests.
#pragma once

#include <string>

namespace qxdk::mxnet_conv_text {

inline const char* const kDeconvCountWithBias =
    "\": Should have 6 (feature, weight, bias, weight_shift, bias_shift, output_shift) or 7 (feature, weight, bias, "
    "sumin, weight_shift, bias_shift, output_shift) inputs.";
inline const char* const kDeconvCountWithoutBias =
    "\": Should have 4 (feature, weight, weight_shift, output_shift) or 5 (feature, weight, sumin, weight_shift, "
    "output_shift) inputs.";
/// After "unsupported model: "; the deliberate spelling is the one models were checked against.
inline std::string Dilation(int first, int second) {
  return "SAplhaPlusConvolution.attr.dilate=(" + std::to_string(first) + "," + std::to_string(second) + ")";
}
inline std::string ConvCount(const std::string& name, size_t count, size_t expected) {
  return "SAplhaPlusConvolution " + name + " input number is " + std::to_string(count) + ", should be " +
         std::to_string(expected);
}
inline const char* const kUsed = "have been used";
inline std::string InvalidOutType(const std::string& name, const std::string& out_type) {
  return "Layer \"" + name + "\": invalid out_type " + out_type;
}

}  // namespace qxdk::mxnet_conv_text
