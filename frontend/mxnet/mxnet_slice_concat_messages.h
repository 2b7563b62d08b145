// The texts of the pad, reorder, slice, concat and split converters, shared by the converters and
// their tests.
#pragma once

#include <string>

namespace qxdk::mxnet_slice_concat_text {

inline const char* const kPadCount = "The size of input should be 1 (feature), but there is ";
inline std::string MissingMode(const std::string& n) { return "Layer \"" + n + "\": Missing 'mode' in attr"; }
/// After "unsupported model: "; the spelling is the one models were checked against.
inline std::string OtherPadMode(const std::string& n, const std::string& mode_json) {
  return "Layer \"" + n + "\": upsupported mode " + mode_json;
}
inline std::string MissingPadWidth(const std::string& n) { return "Layer \"" + n + "\": Missing 'pad_width' in attr"; }
inline std::string PadWidthCount(const std::string& n) {
  return "Layer \"" + n + "\": The 'pad_width' in attr should have 8 elements for 4D tensor";
}
inline std::string NegativePad(const std::string& n) {
  return "Layer \"" + n + "\": All 'pad_width' values should >= 0";
}
inline std::string PaddedNC(const std::string& n) {
  return "Layer \"" + n + "\": Padding dim0(N) and dim3(C) is unsupported";
}
inline std::string PadLayout(const std::string& n, const std::string& layout) {
  return "Layer \"" + n + "\" layout expect 'NCHW' or 'NHWC', bug got " + layout;
}
inline const char* const kReorderCount = "The size of input should be 1 (a feature), but there is ";
inline const char* const kReorderLayout = "layout must be NHWC";
inline std::string OrderType(const std::string& t) { return "unsupported order_type " + t; }
/// The count message of both slice operators; its blank before the comma is part of it.
inline std::string SliceCount(const std::string& n, size_t count) {
  return "Layer \"" + n + "\": The size of input is " + std::to_string(count) + " , but it should be 1";
}
inline std::string SliceAxisMissing(const std::string& n, const std::string& key) {
  return "Layer " + n + ": missing attr." + key;
}
inline std::string SliceAxisNegative(const std::string& n) {
  return "Layer \"" + n + "\": negative begin or end of slice_axis is not supported";
}
inline std::string SliceAxisRange(const std::string& n, long long axis) {
  return "Layer \"" + n + "\": axis of slice_axis should be 0 to 3, but there is " + std::to_string(axis);
}
inline std::string PassShift(const std::string& n) {
  return "Layer:" + n + ", 'pass_shift' attribute is required and the value must be 'True'";
}

}  // namespace qxdk::mxnet_slice_concat_text
