// The texts of the detection post-process converters, shared by the converters and their tests.
// Texts of malformed models follow kMxnetCorruptedPrefix, those of unsupported ones "unsupported
// model: ".
#pragma once

#include <string>

namespace qxdk::mxnet_detection_text {

// Holds the error texts of the detection, RCNN, box-filter and arg-max converters as constants and
// small builder functions. Constants serve the fixed texts, and functions insert layer names and
// offending values. The prefixes are not part of these strings. This first text ends in an open
// "there is " because the count is passed separately to the reporting call.
inline const char* const kSingleFeatureCount = "The size of input should be 1 (a feature), but there is ";
// `op` is "filter" or "detection_thresh", chosen by the flag of the shared box-filter converter.
inline std::string LayoutNotNhwc(const std::string& name, const std::string& op, const std::string& layout) {
  return "Layer \"" + name + "\": The layout of " + op + "'s input should be NHWC, but there is " + layout;
}
inline const char* const kFilterVectorQuanti = "filter does not support vector quanti input";
inline const char* const kThreshVectorQuanti = "detection_thresh does not support vector quanti input";
// Only the anchor size is printed. For cls_dim 80 and anchor_dim 85, the text ends in 85.
inline std::string AnchorDim(const std::string& name, int32_t anchor_dim) {
  return "Layer \"" + name +
         "\": For detection_thresh operator, the value of anchor dim should be class dim plus 4, but there is " +
         std::to_string(anchor_dim);
}
/// Unsupported.
inline const char* const kArgmaxVectorQuanti = "channel_argmax does not support vectorquanti input";
// Reported as a malformed model, unlike the channel_argmax text above.
inline const char* const kParsingVectorQuanti = "ParsingPostProcess does not support vectorquanti input";
inline const char* const kDetectionCount =
    "DetectionPostProcessing should have 8 operators. 5 input features, anchor table, exp table and im_info";
/// `role` is "Anchor_node" or "Exp_node".
inline std::string TableDtype(const std::string& role, const std::string& node, const std::string& name,
                              const std::string& dtype) {
  // `node` is the table's own variable node and `name` the layer that reads it. Both are strings,
  // so swapped arguments would compile unnoticed.
  return role + " \"" + node + "\": This node is used by layer \"" + name +
         "\" as a input, and its \"__dtype__\" should be 5 (ELEMENT_TYPE_INT32), but there is " + dtype;
}
/// Unsupported.
inline const char* const kDetectionImInfo =
    "DetectionPostProcess operator currently only supports im_info_type==hw, when image size is not fixed";
inline const char* const kRcnnCount =
    "RCNNPostProcess_Q7 should have 4 operators. 1 bbox delta mean, 1 bbox delta std, 1 roi, 1 image info.";
// `op_json` is the dumped JSON value, so an operator name arrives with its quotes and none are
// added here.
inline std::string RcnnSource(const std::string& op_json) {
  return "RCNNPostProcess_Q7 input comes from " + op_json +
         ". This is not supported. Only DetectionPostProcess_Q7 output can be its input.";
}
/// Unsupported.
inline const char* const kRcnnImInfo =
    "RCNNPostProcess operator currently only supports im_info_type==hw, when image size is not fixed";
/// `list` is "mean" or "std".
inline std::string RcnnDeltaLength(const std::string& name, const std::string& list) {
  // For layer "rcnn" and list "mean" this gives "rcnn bbox_delta_mean_vec should be ...".
  return name + " bbox_delta_" + list + "_vec should be 4-dimensional vector";
}

}  // namespace qxdk::mxnet_detection_text
