// The MXNet value grammar: input entries, numbers, pairs, lists, booleans, data types and the
// source of a ROI operator's rois.
#include "frontend/mxnet/mxnet_attributes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "frontend/mxnet/mxnet_reader.h"
#include "inst/tensor.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using nlohmann::json;
using ::testing::ExitedWithCode;

// An entry is a list of node, output index and aux flag. Only a numeric zero in third place leaves
// the flag off; false and the text "0" both switch it on.
TEST(MxnetInputListTest, EntriesAndAuxFlag) {
  struct Case {
    const char* name;
    const char* list;
    uint32_t node;
    uint32_t index;
    bool aux;
  };
  // The first two places are converted to integers rather than checked for type: 2.9 becomes node
  // 2 and true becomes node 1.
  const Case kCases[] = {
      {"plain", "[[3, 0, 0]]", 3, 0, false},
      {"aux", "[[3, 0, 1]]", 3, 0, true},
      {"float zero is zero", "[[3, 1, 0.0]]", 3, 1, false},
      {"boolean sets aux", "[[3, 0, false]]", 3, 0, true},
      {"string sets aux", "[[3, 0, \"0\"]]", 3, 0, true},
      {"float index truncated", "[[2.9, 1, 0]]", 2, 1, false},
      {"boolean index", "[[true, 0, 0]]", 1, 0, false},
  };
  for (const Case& c : kCases) {
    const std::vector<MxnetInputEntry> entries = ParseMxnetInputList(json::parse(c.list));
    // An assertion that ends the test, since the lines after it read entries[0].
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].node, c.node) << c.name;
    EXPECT_EQ(entries[0].index, c.index) << c.name;
    EXPECT_EQ(entries[0].aux, c.aux) << c.name;
  }
  // A null value, which is what a default json holds, counts as an empty list and not as an error.
  EXPECT_TRUE(ParseMxnetInputList(json()).empty());
  EXPECT_EQ(ParseMxnetInputList(json::parse("[[0,0,0],[1,0,0],[2,1,0]]")).size(), 3u);
}

// Three kinds of failure are kept apart: a wrong element count exits with code 2, a wrong JSON
// type lets the library's exception through, and a number out of range throws MxnetValueError.
TEST(MxnetInputListTest, MalformedEntries) {
  // The message repeats the whole list in compact form, so "[[1, 2]]" comes back without its
  // space.
  EXPECT_EXIT(ParseMxnetInputList(json::parse("[[1, 2]]")), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: \\[\\[1,2\\]\\]should be a list of 3 element tuples\n$");
  // One bad entry refuses the whole list, even behind a good one.
  EXPECT_EXIT(ParseMxnetInputList(json::parse("[[0,0,0], 5]")), ExitedWithCode(2),
              "\\[\\[0,0,0\\],5\\]should be a list of 3 element tuples");
  // The library's own errors, which the reader's boundary reports.
  EXPECT_THROW(ParseMxnetInputList(json::parse(R"([["a", 0, 0]])")), json::type_error);
  // An object with three members has the right size but cannot be indexed by number, so it gets
  // past the count check and fails in the library.
  EXPECT_THROW(ParseMxnetInputList(json::parse(R"([{"a": 1, "b": 2, "c": 3}])")), json::exception);
  // A valid JSON number that does not fit a node index must throw rather than be converted.
  EXPECT_THROW(ParseMxnetInputList(json::parse("[[1e30, 0, 0]]")), MxnetValueError);
}

// The reader skips leading white space, takes the longest valid prefix and ignores the rest. A
// text without any digits, or a value beyond int64, throws.
TEST(MxnetNumberTest, Integers) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // A leading 0 does not mean octal, so "010" is 10. A bare "0x" or "0xg" still yields its 0.
  const Case kCases[] = {
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 10},
      {"-0x10", 0},  // only the first two characters select base 16; base 10 stops at the x
      {"  -42abc", -42},
      {"+7", 7},
      {"\t\n12", 12},
      {"0x", 0},
      {"0xg", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseMxnetInteger(c.text), c.want) << c.text;
  // The two decimal numbers lie one step outside the int64 range on either side, and the
  // hexadecimal one is 2 to the power 64.
  for (const char* bad :
       {"", "abc", "-", "+-1", " x1", "9223372036854775808", "-9223372036854775809", "0x10000000000000000"}) {
    EXPECT_THROW(ParseMxnetInteger(bad), MxnetValueError) << bad;
  }
  // The decimal conversion of the pairs never reads hexadecimal.
  EXPECT_EQ(ParseMxnetDecimal("0x10"), 0);
}

// The same prefix rule as for integers, with hexadecimal floats as well. The expected values are
// exact in binary, which is why they can be compared for equality.
TEST(MxnetNumberTest, Floats) {
  struct Case {
    const char* text;
    float want;
  };
  // "0x1.8p1" is 1.5 times 2, so 3. "1e" has no exponent digits, so the number ends before the e
  // and gives 1.
  const Case kCases[] = {
      {"1.5", 1.5f},  {" -2.5e3x", -2500.0f}, {"0x1.8p1", 3.0f}, {"-0x10", -16.0f}, {"1e", 1.0f},
      {".25", 0.25f}, {"+3", 3.0f},           {"0x", 0.0f},      {"7.", 7.0f},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseMxnetFloat(c.text), c.want) << c.text;
  EXPECT_EQ(ParseMxnetFloat("inf"), INFINITY);
  EXPECT_EQ(ParseMxnetFloat("-Infinity"), -INFINITY);
  // NaN is unequal even to itself, so it needs its own test instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseMxnetFloat("nan")));
  // Out of range works in both directions: 1e40 is above the largest float, and 1e-50 is below the
  // smallest and must throw rather than become 0.
  for (const char* bad : {"", "abc", "+-1", "1e40", "-1e40", "1e-50"}) {
    EXPECT_THROW(ParseMxnetFloat(bad), MxnetValueError) << bad;
  }
}

// Round and square brackets are both accepted, spaces do not matter, and elements after the second
// are ignored, as in "(1,1,9)".
TEST(MxnetPairTest, Pairs) {
  struct Case {
    const char* text;
    int32_t first;
    int32_t second;
  };
  const Case kCases[] = {
      {"(1, 1)", 1, 1},    {"[1,1]", 1, 1},      {"(1,1,9)", 1, 1},
      {"( 3 , 5 )", 3, 5}, {"(-1, -1)", -1, -1}, {"(2147483647, -2147483648)", 2147483647, -2147483648},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseMxnetIntPair(c.text), std::make_pair(c.first, c.second)) << c.text;
  // The largest uint32 value must come through unchanged, which a conversion by way of int32 could
  // not do.
  EXPECT_EQ(ParseMxnetUintPair("(4294967295, 0)"), std::make_pair(4294967295u, 0u));
  EXPECT_EQ(ParseMxnetFloatPair("(0.5, -2e1)"), std::make_pair(0.5f, -20.0f));

  // A negative value is refused for an unsigned pair; it must not wrap to 4294967295.
  EXPECT_THROW(ParseMxnetUintPair("(-1, -1)"), MxnetValueError);
  // One above the int32 maximum; the next line does the same for uint32.
  EXPECT_THROW(ParseMxnetIntPair("(2147483648, 1)"), MxnetValueError);
  EXPECT_THROW(ParseMxnetUintPair("(1, 4294967296)"), MxnetValueError);
  EXPECT_THROW(ParseMxnetIntPair("(a, 1)"), MxnetValueError);
  EXPECT_THROW(ParseMxnetFloatPair("(1, x)"), MxnetValueError);
}

// A broken shape ends the process with code 2 and repeats the text, whereas a bad element inside a
// well-formed pair throws, as tested above. The shapes are too few elements, no brackets, a
// missing opening bracket and a missing closing one.
TEST(MxnetPairTest, InvalidTuples) {
  EXPECT_EXIT(ParseMxnetIntPair("(1)"), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: invalid tuple: \\(1\\)\n$");
  EXPECT_EXIT(ParseMxnetUintPair("1"), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: invalid tuple: 1\n$");
  EXPECT_EXIT(ParseMxnetFloatPair("1, 2)"), ExitedWithCode(2), "invalid tuple: 1, 2\\)\n$");
  EXPECT_EXIT(ParseMxnetIntPair("(1, 2"), ExitedWithCode(2), "invalid tuple: \\(1, 2\n$");
}

// A list may be written as a JSON array or as a tuple with an optional trailing comma. Elements
// are converted one by one after parsing, so a wrong element and a wrong syntax give different
// exceptions.
TEST(MxnetListTest, Lists) {
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  // Text after the closing bracket is dropped when there is a trailing comma, as in "(1, 2,)x".
  // Fractions are cut toward zero, so -1.9 gives -1, and true counts as 1.
  const Case kCases[] = {
      {"[0,0,0]", {0, 0, 0}},
      {"(0, 0, 0,)", {0, 0, 0}},
      {"[]", {}},
      {"()", {}},
      {"(1,)", {1}},
      {"(1, 2,)x", {1, 2}},
      {"[1.9, -1.9, true]", {1, -1, 1}},
      {"[2147483647, -2147483648]", {2147483647, -2147483648}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseMxnetIntList(c.text), c.want) << c.text;
  EXPECT_EQ(ParseMxnetFloatList("[0.5, 1, false]"), (std::vector<float>{0.5f, 1.0f, 0.0f}));

  // Without a trailing comma the text after the bracket stays and is no JSON.
  EXPECT_THROW(ParseMxnetIntList("(1, 2) x"), json::parse_error);
  // The inner parentheses are not turned into brackets, so nested tuples fail as JSON.
  EXPECT_THROW(ParseMxnetIntList("((1, 2), (3, 4))"), json::parse_error);
  // Valid JSON with an element that is no number: the parser accepts it and the element conversion
  // throws.
  EXPECT_THROW(ParseMxnetIntList(R"(["a"])"), MxnetValueError);
  EXPECT_THROW(ParseMxnetIntList("[[1]]"), MxnetValueError);
  // One above the int32 maximum; the float -3e9 below is out of range at the other end.
  EXPECT_THROW(ParseMxnetIntList("[2147483648]"), MxnetValueError);
  EXPECT_THROW(ParseMxnetIntList("[-3e9]"), MxnetValueError);
}

// The message depends on how far the text gets: without an opening bracket it is an "invalid
// sequence", and with one that is not closed an "invalid tuple".
TEST(MxnetListTest, MissingBrackets) {
  EXPECT_EXIT(ParseMxnetIntList("1, 2"), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: invalid sequence: 1, 2\n$");
  EXPECT_EXIT(ParseMxnetFloatList("(1, 2"), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: invalid tuple: \\(1, 2\n$");
}

// The numbers read the same under a locale whose decimal separator is a comma.
TEST(MxnetNumberTest, IndependentOfTheProcessLocale) {
  // Holds the locale built below, so it has to live until the end of the test.
  const ScopedTempDir temp_dir;
  const std::filesystem::path dir = temp_dir.path();
  // Builds the locale in the temporary directory, so the test does not depend on which locales the
  // machine has installed. If the tool is missing or fails, the test is skipped.
  const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot make a comma-decimal locale";
  const char* old_path = std::getenv("LOCPATH");
  // A copy is needed because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved_path = old_path ? old_path : "";
  // The C library looks for locales in this directory, so it must be set before setlocale is
  // called.
  setenv("LOCPATH", dir.c_str(), 1);
  // Checks that the locale really took effect. With a decimal comma strtof stops at the point and
  // returns 1; if it still returns 1.5, the test would pass without proving anything.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr || std::strtof("1.5", nullptr) == 1.5f) {
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "the comma-decimal locale is not in effect";
  }
  // The values are only collected here and compared after the "C" locale is back, so that no
  // checking or printing happens under the changed one.
  const float single = ParseMxnetFloat("1.5");
  const std::pair<float, float> pair = ParseMxnetFloatPair("(1.5, 2.25)");
  const std::vector<float> list = ParseMxnetFloatList("[1.5, 0.25]");
  std::setlocale(LC_ALL, "C");
  // The pointer is used only to tell whether the variable was set; its value comes from the copy.
  // A variable that was unset is removed again rather than left empty.
  if (old_path) {
    setenv("LOCPATH", saved_path.c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  EXPECT_EQ(single, 1.5f);
  EXPECT_EQ(pair, std::make_pair(1.5f, 2.25f));
  EXPECT_EQ(list, (std::vector<float>{1.5f, 0.25f}));
}

// Exactly five texts mean true: "True", "true", "T", "t" and "1". The match is on the whole text,
// so other capitals or a stray space give false, not an error.
TEST(MxnetBoolAttrTest, TextsKeysAndTypes) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case kCases[] = {{"True", true},   {"true", true},  {"T", true},      {"t", true},
                         {"1", true},      {"TRUE", false}, {"yes", false},   {"2", false},
                         {"False", false}, {"", false},     {" True", false}, {"1 ", false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(GetMxnetBoolAttr(json{{"flag", c.text}}, "flag"), c.want) << '"' << c.text << '"';
  }
  // A missing key, a value that is not an object and a null all read as false, so callers need no
  // check of their own.
  EXPECT_FALSE(GetMxnetBoolAttr(json{{"other", "True"}}, "flag"));
  EXPECT_FALSE(GetMxnetBoolAttr(json("True"), "flag"));
  EXPECT_FALSE(GetMxnetBoolAttr(json(), "flag"));
  // The flag must be text. A JSON true is not converted but raises the library's type error.
  EXPECT_THROW(GetMxnetBoolAttr(json{{"flag", true}}, "flag"), json::type_error);
  EXPECT_TRUE(MxnetHasKey(json{{"flag", 1}}, "flag"));
  // An array that contains the word does not have it as a key.
  EXPECT_FALSE(MxnetHasKey(json::array({"flag"}), "flag"));
}

// Codes 2, 3 and 7 are known types without a counterpart here and die as "not implemented", while
// 8 is no known code and dies as "unreachable code".
TEST(MxnetDtypeTest, Codes) {
  EXPECT_EQ(MxnetDtypeToElementType(0), ELEMENT_TYPE_FLOAT32);
  EXPECT_EQ(MxnetDtypeToElementType(1), ELEMENT_TYPE_FLOAT64);
  EXPECT_EQ(MxnetDtypeToElementType(4), ELEMENT_TYPE_INT32);
  EXPECT_EQ(MxnetDtypeToElementType(5), ELEMENT_TYPE_INT8);
  EXPECT_EQ(MxnetDtypeToElementType(6), ELEMENT_TYPE_INT64);
  EXPECT_DEATH(MxnetDtypeToElementType(2), "not implemented: .*: MXNET dtype kFloat16");
  EXPECT_DEATH(MxnetDtypeToElementType(3), "not implemented: .*: MXNET dtype kUint8");
  EXPECT_DEATH(MxnetDtypeToElementType(7), "not implemented: .*: MXNET dtype kUint64");
  EXPECT_DEATH(MxnetDtypeToElementType(8), "unreachable code: .*: Unknown MXNET dtype");
}

// A ROI record with the three source fields the resolution writes.
struct TestRoiRecord {
  // Starts at -1 because the resolution writes 0, 1 or 2, so a source that was never written shows
  // up in the tests.
  int32_t roi_source = -1;
  int8_t roi_shift = 0;
  int8_t step_shift = 0;
};

// Nodes: 0 rois variable, 1 a node whose own fixed_output_shift must not matter, 2 the rois'
// producer (built per case), 3 the ROI operator.
json RoiNodes(const json& producer, const json& roi_attr, const json& rois_attr = json::object()) {
  json nodes = json::array();
  nodes.push_back({{"op", "null"}, {"name", "rois"}, {"attr", rois_attr}, {"inputs", json::array()}});
  nodes.push_back({{"op", "QuantiInput"}, {"name", "other"}, {"attr", {{"fixed_output_shift", "6"}}}});
  nodes.push_back(producer);
  nodes.push_back({{"op", "RoiAlign_Q7"}, {"name", "align"}, {"attr", roi_attr}});
  return nodes;
}

// Keeps the tensor table next to the record, so a test can also look at the tensors the resolution
// creates. Its 4 slots match the four nodes of RoiNodes.
struct Resolved {
  TestRoiRecord record;
  uint32_t count = 0;
  MxnetTensorTable table = MxnetTensorTable(4);
};

// The ROI operator is always node 3. The producer is node 0 when the rois come straight from the
// model input and node 2 when another operator makes them.
Resolved Resolve(const json& nodes, uint32_t producer, bool with_shifts) {
  Resolved r;
  ResolveMxnetRoiSource(r.record, r.count, 3, nodes, producer, r.table, with_shifts);
  return r;
}

// The producer is the rois variable itself, so node 2 is an empty object that must not be looked
// at.
TEST(MxnetRoiSourceTest, ModelInputRois) {
  const json output_shape = {{"output_shape", "[7, 2048]"}};
  Resolved r = Resolve(RoiNodes(json::object(), output_shape, {{"__shape__", "[1, 300, 4]"}}), 0, false);
  EXPECT_EQ(r.record.roi_source, 2);
  // The count is the second dimension of __shape__: [1, 300, 4] gives 300.
  EXPECT_EQ(r.count, 300u);
  ASSERT_NE(GetMxnetNodeFirstTensor(r.table, 0), nullptr);
  EXPECT_EQ(GetMxnetNodeFirstTensor(r.table, 0)->name, "rois");
  // The variable had no tensor before; the resolution creates one as an int16 feature under the
  // variable's name.
  EXPECT_EQ(GetMxnetNodeFirstTensor(r.table, 0)->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_TRUE(GetMxnetNodeFirstTensor(r.table, 0)->IsFeature());

  // Without __shape__ the count is 0; a tensor already there stays.
  const json nodes = RoiNodes(json::object(), output_shape);
  Resolved again;
  const std::shared_ptr<Tensor> earlier = Tensor::CreateDefaultFeature("rois");
  SetMxnetNodeTensors(again.table, 0, {earlier});
  // Called directly because Resolve starts with an empty table, and this case needs a tensor
  // already in place.
  ResolveMxnetRoiSource(again.record, again.count, 3, nodes, 0, again.table, true);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(GetMxnetNodeFirstTensor(again.table, 0), earlier);
  EXPECT_EQ(again.record.roi_shift, 0) << "shifts are only for quantised rois";

  // The limit applies to the second value and includes 2048 itself, which the first case above
  // accepts; 2049 is an unsupported model, hence code 1.
  EXPECT_EXIT(Resolve(RoiNodes(json::object(), {{"output_shape", "[7, 2049]"}}), 0, false), ExitedWithCode(1),
              "^unsupported model: roialign output w can not exceed 2048.\n$");
  EXPECT_EXIT(Resolve(RoiNodes(json::object(), json::object()), 0, false), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: RoiAlign/FPNRoiResize/RoiResize layer align must have "
              "output_shape attribute\n$");
}

// The producing operator decides both the source code and the attribute that holds the count: RCNN
// gives 1 and rcnn_post_nms_top_n, detection gives 0 and nms_output_bbox_num. The text "0x10" is
// read as hexadecimal, so 16.
TEST(MxnetRoiSourceTest, PostProcessRois) {
  const json rcnn = {{"op", "RCNNPostProcessing_Q7"}, {"name", "rcnn"}, {"attr", {{"rcnn_post_nms_top_n", "0x10"}}}};
  Resolved r = Resolve(RoiNodes(rcnn, json::object()), 2, true);
  EXPECT_EQ(r.record.roi_source, 1);
  EXPECT_EQ(r.count, 16u);
  // Shifts were asked for, but they apply only to rois that pass through a QuantiInput.
  EXPECT_EQ(r.record.roi_shift, 0);

  const json detection = {
      {"op", "DetectionPostProcessing_Q7"}, {"name", "det"}, {"attr", {{"nms_output_bbox_num", "100"}}}};
  r = Resolve(RoiNodes(detection, json::object()), 2, false);
  EXPECT_EQ(r.record.roi_source, 0);
  EXPECT_EQ(r.count, 100u);

  const json no_count = {{"op", "DetectionPostProcessing_Q7"}, {"name", "det"}, {"attr", json::object()}};
  // A missing count attribute surfaces as the library's own exception and not as an exit with a
  // message.
  EXPECT_THROW(Resolve(RoiNodes(no_count, json::object()), 2, false), json::out_of_range);
  const json pooling = {{"op", "AlphaPooling"}, {"name", "pool"}};
  EXPECT_DEATH(Resolve(RoiNodes(pooling, json::object()), 2, false),
               "not implemented: .*: the \"RoiAlign_Q7\" input roi comes from, \"AlphaPooling\" this is not "
               "supported. Only RCNNPostProcessing_Q7, DetectionPostProcessing_Q7 generated Roi can be inputed to "
               "RoiAlign_Q7");
}

// The rois reach the operator through a QuantiInput at node 2. The source and count come from the
// variable behind it, roi_shift from the QuantiInput and step_shift from the ROI operator.
TEST(MxnetRoiSourceTest, QuantisedModelInputRois) {
  const json rois_shape = {{"__shape__", "[1, 50, 4]"}};
  // The first entry is the rois variable and the second is node 1, whose own shift of 6 would show
  // up as a wrong roi_shift.
  const json inputs = json::array({json::array({0, 0, 0}), json::array({1, 0, 0})});
  json quanti = {{"op", "QuantiInput"}, {"name", "q"}, {"inputs", inputs}, {"attr", {{"fixed_output_shift", "5"}}}};

  Resolved r = Resolve(RoiNodes(quanti, {{"step_shift", "3"}}, rois_shape), 2, true);
  EXPECT_EQ(r.record.roi_source, 2);
  EXPECT_EQ(r.count, 50u);
  EXPECT_EQ(r.record.roi_shift, 5) << "the producing QuantiInput's shift, not node 1's";
  EXPECT_EQ(r.record.step_shift, 3);

  // Without the shift request both fields keep their 0, although the QuantiInput still carries a
  // 5.
  r = Resolve(RoiNodes(quanti, json::object(), rois_shape), 2, false);
  EXPECT_EQ(r.record.roi_shift, 0);
  EXPECT_EQ(r.record.step_shift, 0);

  // With both attributes missing the defaults apply: 2 for roi_shift and 8 for step_shift.
  quanti["attr"] = json::object();
  r = Resolve(RoiNodes(quanti, json::object(), rois_shape), 2, true);
  EXPECT_EQ(r.record.roi_shift, 2);
  EXPECT_EQ(r.record.step_shift, 8);

  // The shift is stored in an int8, so 200 must be refused rather than wrap to -56.
  quanti["attr"] = {{"fixed_output_shift", "200"}};
  EXPECT_THROW(Resolve(RoiNodes(quanti, json::object(), rois_shape), 2, true), MxnetValueError);
  // Cleared so that the step_shift of -129, one below the int8 minimum, is the only bad value
  // left.
  quanti["attr"] = json::object();
  EXPECT_THROW(Resolve(RoiNodes(quanti, {{"step_shift", "-129"}}, rois_shape), 2, true), MxnetValueError);

  // A missing __shape__ is an error on this path, whereas rois taken straight from the model input
  // just get a count of 0.
  EXPECT_EXIT(Resolve(RoiNodes(quanti, json::object()), 2, true), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: Node 0 is roi for RoiAlign_Q7/AlphaFPNROIResize/"
              "AlphaROIResize node 3, it must have __shape__ attribute.\n$");
  // With only one entry left the node is refused, even though the rois entry itself is still
  // there.
  quanti["inputs"] = json::array({json::array({0, 0, 0})});
  EXPECT_EXIT(Resolve(RoiNodes(quanti, json::object(), rois_shape), 2, true), ExitedWithCode(2),
              "^incompatible MXNet or corrupted json/param: QuantiInput should have 2 inputs\n$");
}

}  // namespace
}  // namespace qxdk
