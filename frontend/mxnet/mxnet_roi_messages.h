// The texts of the ROI converters and of the ROI pad mode, shared by the converters and their
// tests. All follow kMxnetCorruptedPrefix.
#pragma once

#include <cstddef>
#include <string>

#include "common/report.h"

namespace qxdk::mxnet_roi_text {

// Gives the prefix that names a layer, ending in a colon and a blank so that builders can append
// their sentence directly: a layer roi0 yields `Layer "roi0": `. Texts built without it either
// carry no layer name or place the name themselves.
inline std::string Layer(const std::string& name) { return "Layer \"" + name + "\": "; }

inline std::string RoiAlignCount(size_t count) {
  return FormatToString("RoiAlign_Q7 should have 6 operators. 5 input features, 1 roi bounding box. But there is ",
                        count);
}
// Stops after a blank because the number is not part of the constant; the code that reports it has
// to append the count.
inline const char* const kResizeModeCount = "The size of input should be 1 (a feature), but there is ";
inline const char* const kAlphaRoiResizeCount =
    "The size of input should be 2, which are feature(1) and roi(1), but there is ";
inline const char* const kAlphaFpnRoiResizeCount =
    "The size of input should be 2~6, which are roi(1) and features(N,N>0), but there is ";
inline std::string BoxParamCount(const std::string& name, size_t count) {
  return FormatToString(Layer(name), "should have 5 box augmentation params, but there is ", count);
}
inline std::string TooManyStridesH(const std::string& name, size_t count) {
  return FormatToString(Layer(name), "The feature_stride_h_list should have up to 5 elements.But there is ", count);
}
// Takes the width count before the height count. Both are size_t, so swapped arguments would
// compile and print the wrong numbers.
inline std::string StrideListsDiffer(const std::string& name, size_t w, size_t h) {
  return FormatToString(Layer(name), "The size of feature_stride_w_list(", w, ") and feature_stride_h_list(", h,
                        ") is NOT EQUAL");
}
inline std::string OutputShapeSize(const std::string& name, size_t count) {
  return FormatToString(Layer(name), "attr->output_shape: size should be 2, but there is ", count);
}
/// `mode` as it stands in the message: a JSON text for "RoiAlign_Q7", the plain text for the pad mode.
inline std::string UnknownPaddingMode(const std::string& name, const std::string& mode) {
  return Layer(name) + "Unknown padding mode " + mode + ".";
}
// The text goes in unchanged, so a JSON string brings its own quotes: `"max"` ends the message as
// `Unknown pooling method "max".`
inline std::string UnknownPoolMethod(const std::string& name, const std::string& json_text) {
  return Layer(name) + "Unknown pooling method " + json_text + ".";
}
// Carries no layer name and allows two modes, whereas AlignModeOrigin names the layer and allows
// origin alone.
inline std::string AlignModeOriginCenter(const std::string& mode) {
  return "align mode support origin/center only, but get " + mode;
}
inline std::string NullRoi(const std::string& name) {
  return Layer(name) + "The Roi tensor cannot be null, but there is null";
}
inline std::string TooManySpatialScales(const std::string& name) {
  return name + " size of spatial_scale shouldn't larger than 5";
}
// The index is printed as passed, so a caller counting from zero reports its first scale as "The 0
// spatial scale".
inline std::string ZeroSpatialScale(const std::string& name, size_t i) {
  return FormatToString(Layer(name), "The ", i, " spatial scale cannot be 0, but there is 0");
}
// Prints the scale itself and not the stride that was derived from it.
inline std::string SpatialScaleOutOfRange(const std::string& name, size_t i, float v) {
  return FormatToString(Layer(name), "The ", i, " spatial scale ", v, " gives a stride outside 32 bits");
}
inline std::string AlignModeOrigin(const std::string& name, const std::string& mode) {
  return Layer(name) + "align mode only support 'origin' now, but there is " + mode + ".";
}
inline std::string ConstantPadValue(const std::string& name, float value) {
  return FormatToString(Layer(name), "Constant pad mode only support pad 0 now, but get constant value ", value);
}
inline std::string EmptyStrideList(const std::string& name, const std::string& key) {
  return Layer(name) + key + " has no value";
}
inline std::string BadStride(const std::string& name, const std::string& key, float value) {
  return FormatToString(Layer(name), key, " value ", value, " is not positive");
}

/// Once-only warnings, after "WARNING: ".
inline std::string NulInDescription(const std::string& json_name) {
  // The doubled backslash prints the two characters \0. A real NUL in the literal would end it
  // there, and the rest of that piece would be lost.
  return "'\\0' exists in layer \"" + json_name + "\"'s description";
}
// Brings its own newline, unlike NulInDescription.
inline std::string DescriptionOverwritten(const std::string& tensor) { return tensor + " desc is overwritten.\n"; }

}  // namespace qxdk::mxnet_roi_text
