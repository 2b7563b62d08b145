// The value grammar of MXNet symbol files.
#include "frontend/mxnet/mxnet_attributes.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

using nlohmann::json;

namespace {

// The blanks the "C" locale skips before a number.
bool IsCBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What is left of a text once the blanks and one sign are gone: [first, last) is still to be read.
// The pointers look into the caller's string, which has to outlive this value.
struct SignedStart {
  const char* first;
  const char* last;
  bool negative;
};

// Takes at most one sign, so "+-5" leaves "-5" and the digit reader then finds no digit. For "
// -12,3" the result is the range "12,3" with `negative` set.
SignedStart SkipBlanksAndSign(const std::string& text) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p != end && IsCBlank(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  return {p, end, negative};
}

[[noreturn]] void ThrowNoNumber(const char* what, const std::string& text) {
  throw MxnetValueError(FormatToString("invalid ", what, " \"", text, "\""));
}

[[noreturn]] void ThrowOutOfRange(const char* what, const std::string& text) {
  throw MxnetValueError(FormatToString(what, " \"", text, "\" is out of range"));
}

// The magnitude arrives unsigned because the negative side reaches one further than the positive:
// 9223372036854775808 is valid after a minus sign and out of range without one.
int64_t ApplySign(uint64_t magnitude, bool negative, const std::string& text) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) ThrowOutOfRange("integer", text);
    // Negating 2^63 as an int64_t would overflow, so the lowest value is returned by name; a
    // smaller magnitude fits before it is negated.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) ThrowOutOfRange("integer", text);
  return static_cast<int64_t>(magnitude);
}

// Magnitude digits of `base` at [first, last); false when there is none.
bool ReadDigits(const char* first, const char* last, int base, uint64_t& value, const std::string& text) {
  // from_chars stops at the first character that is no digit, so "12abc" yields 12. It skips no
  // blanks and takes no plus sign, which is why ParseMxnetDecimal strips both first.
  const auto [ptr, ec] = std::from_chars(first, last, value, base);
  // On this error from_chars leaves `value` as it was, and ParseMxnetInteger relies on that for
  // its leading 0.
  if (ec == std::errc::invalid_argument) return false;
  if (ec == std::errc::result_out_of_range) ThrowOutOfRange("integer", text);
  (void)ptr;
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename T>
T NarrowPairValue(int64_t value, const std::string& text) {
  // Compared in int64_t, where the limits of both 32-bit targets fit. "(-1, 2)" is therefore
  // refused for an unsigned pair instead of wrapping to 4294967295.
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    throw MxnetValueError(FormatToString("value ", value, " of \"", text, "\" does not fit ",
                                         std::is_signed_v<T> ? "a signed" : "an unsigned", " 32-bit integer"));
  }
  return static_cast<T>(value);
}

// The two texts a pair's values start in: right after the opening bracket and the first comma.
std::pair<std::string, std::string> PairTexts(const std::string& text) {
  const size_t open = text.find_first_of("([");
  const size_t comma = text.find(',');
  const size_t close = text.find_first_of(")]");
  // The closing bracket has to be there even though its position is not used: "(3, 4" is refused.
  if (open == std::string::npos || comma == std::string::npos || close == std::string::npos) {
    ReportCorruptedMxnetText("invalid tuple: " + text);
  }
  // Nothing is cut off at the end: "(3, 4)" gives "3, 4)" and " 4)". The number parsers skip the
  // blank and ignore the tail.
  return {text.substr(open + 1), text.substr(comma + 1)};
}

// The JSON array of a list text, after the bracket normalisation of the grammar.
json ListArray(const std::string& text) {
  // Works on a copy, since the error messages quote the text as the model wrote it.
  std::string t = text;
  const size_t open = t.find_first_of("([");
  if (open == std::string::npos) ReportCorruptedMxnetText("invalid sequence: " + text);
  // JSON knows no round brackets, so the first opening and the first closing bracket become square
  // ones: "(1, 2)" is parsed as "[1, 2]".
  t[open] = '[';
  const size_t close = t.find_first_of(")]");
  if (close == std::string::npos) ReportCorruptedMxnetText("invalid tuple: " + text);
  t[close] = ']';
  // JSON forbids a trailing comma. In "(1, 2,)" the closing bracket is at 6 and the comma at 5;
  // the bracket moves to 5 and the text is cut to 6 characters, "[1, 2]".
  if (close > 0 && t[close - 1] == ',') {
    // "(1, 2,)": the trailing comma closes the list and whatever followed is dropped.
    t[close - 1] = ']';
    t.resize(close);
  }
  json value = json::parse(t);
  // A text that is itself a quoted JSON string can contain brackets and still parse, but to a
  // string instead of an array.
  if (!value.is_array()) throw MxnetValueError(FormatToString("invalid list \"", text, "\""));
  for (const json& element : value) {
    // Checked here so that the list parsers meet only numbers and booleans; one string, null or
    // nested list refuses the whole text.
    if (!element.is_number() && !element.is_boolean()) {
      throw MxnetValueError(FormatToString("list \"", text, "\" holds ", element.dump(), ", which is not a number"));
    }
  }
  return value;
}

// An integer of an input entry, as the JSON library converts it (floats truncated, booleans 0
// and 1, strings a type error); a float that no 32-bit integer holds is refused, not converted.
uint32_t EntryInteger(const json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds are exclusive and one beyond the int32_t range because the fraction is cut off
    // afterwards: 2147483647.9 becomes 2147483647, while 2147483648.0 is refused. The negated form
    // also refuses a NaN.
    if (!(d > -2147483649.0 && d < 2147483648.0)) {
      throw MxnetValueError(FormatToString("input entry value ", value.dump(), " does not fit 32 bits"));
    }
  }
  return static_cast<uint32_t>(value.get<int32_t>());
}

}  // namespace

std::vector<MxnetInputEntry> ParseMxnetInputList(const json& list) {
  std::vector<MxnetInputEntry> entries;
  if (list.is_null()) return entries;
  // Iterating a value that is neither array nor object visits the value itself once.
  for (const json& element : list) {
    // A scalar has size 1, so a list given as a bare number is reported here as well.
    if (element.size() != 3) ReportCorruptedMxnetText(list.dump() + "should be a list of 3 element tuples");
    MxnetInputEntry entry;
    entry.node = EntryInteger(element.at(0));
    entry.index = EntryInteger(element.at(1));
    entry.aux = element.at(2) != 0;
    entries.push_back(entry);
  }
  return entries;
}

int64_t ParseMxnetDecimal(const std::string& text) {
  const SignedStart s = SkipBlanksAndSign(text);
  uint64_t magnitude = 0;
  // An empty text or "abc" throws, while "12.7" yields 12 because the point ends the digits.
  if (!ReadDigits(s.first, s.last, 10, magnitude, text)) ThrowNoNumber("integer", text);
  return ApplySign(magnitude, s.negative, text);
}

int64_t ParseMxnetInteger(const std::string& text) {
  // The prefix counts only at the very start: "0x1F" gives 31, but "-0x1F" goes to the decimal
  // parser, which reads the 0 and stops at the x.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Without a hexadecimal digit after the prefix the number is the leading 0.
    uint64_t magnitude = 0;
    // The result can be ignored because `magnitude` is still 0 when no digit was found.
    ReadDigits(text.data() + 2, text.data() + text.size(), 16, magnitude, text);
    return ApplySign(magnitude, false, text);
  }
  return ParseMxnetDecimal(text);
}

float ParseMxnetFloat(const std::string& text) {
  const SignedStart s = SkipBlanksAndSign(text);
  float value = 0.0f;
  // Starts as a failure so that an empty text or a second sign, which reach neither conversion,
  // end in ThrowNoNumber.
  std::from_chars_result result{s.first, std::errc::invalid_argument};
  const bool hex_prefix = s.last - s.first >= 2 && s.first[0] == '0' && (s.first[1] == 'x' || s.first[1] == 'X');
  // from_chars wants hexadecimal digits without their prefix, so "0x" is stepped over, but only
  // when a digit follows, directly or after a point: "0x1p3" gives 8 and "0x.8" gives 0.5. A bare
  // "0x" takes the decimal branch and reads as 0.
  if (hex_prefix && s.last - s.first > 2 &&
      (IsHexDigit(s.first[2]) || (s.first[2] == '.' && s.last - s.first > 3 && IsHexDigit(s.first[3])))) {
    result = std::from_chars(s.first + 2, s.last, value, std::chars_format::hex);
  } else if (s.first != s.last && *s.first != '+' && *s.first != '-') {
    // A second sign is not a number; from_chars would take a '-' here.
    result = std::from_chars(s.first, s.last, value, std::chars_format::general);
  }
  if (result.ec == std::errc::invalid_argument) ThrowNoNumber("number", text);
  // The standard conversion refuses results below the normal range as well as above it.
  if (result.ec == std::errc::result_out_of_range || std::fpclassify(value) == FP_SUBNORMAL) {
    // Both "1e39" and "1e-40" end here; zero is not subnormal and passes.
    ThrowOutOfRange("number", text);
  }
  return s.negative ? -value : value;
}

std::pair<float, float> ParseMxnetFloatPair(const std::string& text) {
  const auto [first, second] = PairTexts(text);
  return {ParseMxnetFloat(first), ParseMxnetFloat(second)};
}

std::pair<int32_t, int32_t> ParseMxnetIntPair(const std::string& text) {
  const auto [first, second] = PairTexts(text);
  // Both halves are read as decimals whose tail is ignored, so "(2.9, 1)" gives 2 and 1.
  return {NarrowPairValue<int32_t>(ParseMxnetDecimal(first), text),
          NarrowPairValue<int32_t>(ParseMxnetDecimal(second), text)};
}

std::pair<uint32_t, uint32_t> ParseMxnetUintPair(const std::string& text) {
  const auto [first, second] = PairTexts(text);
  return {NarrowPairValue<uint32_t>(ParseMxnetDecimal(first), text),
          NarrowPairValue<uint32_t>(ParseMxnetDecimal(second), text)};
}

std::vector<float> ParseMxnetFloatList(const std::string& text) {
  std::vector<float> values;
  for (const json& element : ListArray(text)) {
    // get<double> throws a type error for a boolean, so booleans are mapped by hand.
    values.push_back(element.is_boolean() ? (element.get<bool>() ? 1.0f : 0.0f)
                                          : static_cast<float>(element.get<double>()));
  }
  return values;
}

std::vector<int32_t> ParseMxnetIntList(const std::string& text) {
  std::vector<int32_t> values;
  for (const json& element : ListArray(text)) {
    if (element.is_boolean()) {
      values.push_back(element.get<bool>() ? 1 : 0);
      continue;
    }
    // A double holds every 32-bit integer exactly, so one range check can serve unsigned, signed
    // and floating elements.
    double value = 0.0;
    // is_number_integer is true for unsigned values too, so this test must come first; otherwise
    // 18446744073709551615 would be read as -1 and pass the range check.
    if (element.is_number_unsigned()) {
      value = static_cast<double>(element.get<uint64_t>());
    } else if (element.is_number_integer()) {
      value = static_cast<double>(element.get<int64_t>());
    } else {
      // Truncated before the range check: -1.7 becomes -1, and 2147483647.9 passes as 2147483647.
      value = std::trunc(element.get<double>());
    }
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) {
      throw MxnetValueError(FormatToString("value ", element.dump(), " of \"", text, "\" does not fit 32 bits"));
    }
    values.push_back(static_cast<int32_t>(value));
  }
  return values;
}

bool MxnetHasKey(const json& value, const std::string& key) { return value.is_object() && value.contains(key); }

std::string GetMxnetAttrText(const json& attr, const std::string& key, const std::string& fallback) {
  // The fallback stands in only for a missing key; a value that is no JSON string throws. A null
  // `attr` has no keys, so nodes without attributes get the fallback too.
  return MxnetHasKey(attr, key) ? attr.at(key).get<std::string>() : fallback;
}

bool GetMxnetBoolAttr(const json& attr, const std::string& key) {
  const std::string text = GetMxnetAttrText(attr, key, "False");
  // Other texts, such as "TRUE" or "yes", count as false without an error.
  return text == "True" || text == "true" || text == "T" || text == "t" || text == "1";
}

// Codes 2, 3 and 7 are recognised but have no element type here, so each stops with its own
// message; codes from 8 up are treated as impossible.
uint32_t MxnetDtypeToElementType(uint32_t dtype) {
  switch (dtype) {
    case 0:
      return ELEMENT_TYPE_FLOAT32;
    case 1:
      return ELEMENT_TYPE_FLOAT64;
    case 2:
      QXDK_NOT_IMPLEMENTED("MXNET dtype kFloat16");
    case 3:
      QXDK_NOT_IMPLEMENTED("MXNET dtype kUint8");
    case 4:
      return ELEMENT_TYPE_INT32;
    case 5:
      return ELEMENT_TYPE_INT8;
    case 6:
      return ELEMENT_TYPE_INT64;
    case 7:
      QXDK_NOT_IMPLEMENTED("MXNET dtype kUint64");
    default:
      QXDK_UNREACHABLE("Unknown MXNET dtype");
  }
}

namespace {

// Element 1 of a shape list: the roi count of a model-input roi tensor.
uint32_t RoiCountOfShape(const std::string& shape) {
  // "(1, 300, 5)" gives 300.
  const std::vector<int32_t> dims = ParseMxnetIntList(shape);
  if (dims.size() < 2) throw MxnetValueError(FormatToString("roi shape \"", shape, "\" has no second dimension"));
  return static_cast<uint32_t>(dims[1]);
}

uint32_t RoiCountOfAttr(const json& attr, const char* key) {
  // at() throws when the attribute is missing: unlike the shifts, this count has no fallback.
  const int64_t count = ParseMxnetInteger(attr.at(key).get<std::string>());
  if (count < 0 || count > std::numeric_limits<uint32_t>::max()) {
    throw MxnetValueError(FormatToString(key, " ", count, " is not a roi count"));
  }
  return static_cast<uint32_t>(count);
}

int8_t ShiftOfAttr(const json& attr, const char* key, const char* fallback) {
  // The fallback goes through the same parsing and range check as an attribute's own text.
  const int64_t shift = ParseMxnetInteger(GetMxnetAttrText(attr, key, fallback));
  if (shift < -128 || shift > 127) throw MxnetValueError(FormatToString(key, " ", shift, " does not fit int8"));
  return static_cast<int8_t>(shift);
}

}  // namespace

// The op of `producer` decides the branch: model inputs take the count from a shape, the two
// post-processing ops from an attribute. The shifts stay empty outside the QuantiInput branch, and
// ResolveMxnetRoiSource then leaves the record's shift fields untouched.
MxnetRoiSource ResolveMxnetRoiSourceFields(uint32_t roi_node, const json& nodes, uint32_t producer,
                                           MxnetTensorTable& table, bool with_shifts) {
  const json& roi = nodes.at(roi_node);
  const json& roi_attr = roi.at("attr");
  const std::string roi_name = roi.at("name").get<std::string>();
  const json& source = nodes.at(producer);
  const std::string op = source.at("op").get<std::string>();
  // The ROI node must have attributes, but its producer may have none; the null value used then
  // makes GetMxnetAttrText return its fallback.
  const json source_attr = MxnetHasKey(source, "attr") ? source.at("attr") : json();

  MxnetRoiSource result;
  // MXNet gives variables the op "null", so here the rois are a model input read without a
  // quantiser. Without a "__shape__" the count is 0.
  if (op == "null") {
    result.roi_count = RoiCountOfShape(GetMxnetAttrText(source_attr, "__shape__", "[0,0,0]"));
    if (!MxnetHasKey(roi_attr, "output_shape")) {
      ReportCorruptedMxnetText("RoiAlign/FPNRoiResize/RoiResize layer " + roi_name +
                               " must have output_shape attribute");
    }
    const std::vector<int32_t> output_shape = ParseMxnetIntList(roi_attr.at("output_shape").get<std::string>());
    if (output_shape.size() < 2) {
      throw MxnetValueError(FormatToString("Layer \"", roi_name, "\": output_shape has no width"));
    }
    // Element 1 is the width; 2048 itself is still accepted.
    if (output_shape[1] > 2048)
      RefuseByRule(SupportRuleId::kMxnetRoiAlignWidth, "roialign output w can not exceed 2048.");
    std::shared_ptr<Tensor> rois = Tensor::CreateFeature(source.at("name").get<std::string>(), ELEMENT_TYPE_INT16);
    // Several ROI operators may read the same variable, so a tensor that is already registered is
    // kept and not replaced.
    if (GetMxnetNodeFirstTensor(table, producer) == nullptr) SetMxnetNodeTensors(table, producer, {rois});
    result.roi_source = kMxnetRoiFromModelInput;
  } else if (op == "RCNNPostProcessing_Q7") {
    result.roi_count = RoiCountOfAttr(source_attr, "rcnn_post_nms_top_n");
    result.roi_source = kMxnetRoiFromRcnn;
  } else if (op == "DetectionPostProcessing_Q7") {
    result.roi_count = RoiCountOfAttr(source_attr, "nms_output_bbox_num");
    result.roi_source = kMxnetRoiFromDetection;
  } else if (op == "QuantiInput") {
    const std::vector<MxnetInputEntry> inputs = ParseMxnetInputList(source.at("inputs"));
    if (inputs.size() != 2) ReportCorruptedMxnetText("QuantiInput should have 2 inputs");
    // The count comes from the float variable behind the quantiser, its input 0. Its shape is
    // mandatory here, whereas the "null" branch has a default.
    const json& float_input = nodes.at(inputs[0].node);
    const json float_attr = MxnetHasKey(float_input, "attr") ? float_input.at("attr") : json();
    if (!MxnetHasKey(float_attr, "__shape__")) {
      ReportCorruptedMxnetText(FormatToString("Node ", inputs[0].node, " is roi for RoiAlign_Q7/AlphaFPNROIResize/",
                                              "AlphaROIResize node ", roi_node, ", it must have __shape__ attribute."));
    }
    result.roi_count = RoiCountOfShape(float_attr.at("__shape__").get<std::string>());
    result.roi_source = kMxnetRoiFromModelInput;
    if (with_shifts) {
      // The rois' shift is the one their own QuantiInput gives its output.
      result.roi_shift = ShiftOfAttr(source_attr, "fixed_output_shift", "2");
      result.step_shift = ShiftOfAttr(roi_attr, "step_shift", "8");
    }
  } else {
    // Kept in a named string because the macro is given a pointer into it.
    const std::string message = FormatToString(
        "the ", roi.at("op").dump(), " input roi comes from, ", source.at("op").dump(),
        " this is not supported. Only RCNNPostProcessing_Q7, DetectionPostProcessing_Q7 generated Roi can be "
        "inputed to RoiAlign_Q7");
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  return result;
}

}  // namespace qxdk
