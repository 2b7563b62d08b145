// Records of the zoned, fast and stepwise lookup-table kinds: defaults, exact binary layouts
// (fixed-size arrays without counts), the JSON forms, the older version and the refused ones.
#include "qxir/zoned_lut_layers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;  // NOLINT: test helpers

// Table entry j of zone i; distinct, negative ones included.
int16_t Entry(int i, int j) { return static_cast<int16_t>((i * 64 + j) * 7 - 1000); }

// Range r (0 left line, 1..6 zones, 7 right line); k is negative.
Lut2Range Range(int r) {
  // Within one range the five values differ, and b, k and max also differ between ranges, so
  // fields or ranges stored in the wrong place change the bytes. Range(0) is {100, -3, 1, -2,
  // -3000} and Range(7) is {107, -10, 8, -9, 4000}.
  return Lut2Range{static_cast<int16_t>(100 + r), static_cast<int16_t>(-3 - r), static_cast<int8_t>(r + 1),
                   static_cast<int8_t>(-r - 2), static_cast<int16_t>(1000 * r - 3000)};
}

std::shared_ptr<Lut2Layer> FilledLut2() {
  auto l = Named<Lut2Layer>();
  for (int i = 0; i < 6; ++i) {
    // Entries run from Entry(0, 0) = -1000 to Entry(5, 63) = 383 * 7 - 1000 = 1681, so the cast to
    // int16 loses nothing.
    for (int j = 0; j < 64; ++j) l->attr.tables[i][j] = Entry(i, j);
    // The zones take ranges 1 to 6, because 0 and 7 belong to the two lines.
    l->attr.table_zone_ranges[i] = Range(i + 1);
  }
  l->attr.left_line_range = Range(0);
  l->attr.right_line_range = Range(7);
  l->attr.symmetry_mode = symmetry_mode_t::ORIGIN_SYMMETRIC;
  l->attr.round_mode = round_mode_t::CEIL;
  l->attr.enable_saturate = true;
  return l;
}

// FilledLut2's record after the base part, without the saturation flag.
std::string FilledLut2Bytes() {
  Bytes b;
  // Row by row, the order in which the nested array lies in memory: 6 * 64 * 2 = 768 bytes.
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 64; ++j) b.I16(Entry(i, j));
  }
  // Counting r from 0 to 7 gives the record order: left line, six zones, right line. Moving a
  // line's range in serialize would break this match.
  for (int r = 0; r < 8; ++r) {
    const Lut2Range range = Range(r);
    b.I16(range.b).I16(range.k).I8(range.sum_rsh).I8(range.add_lsh).I16(range.max);
  }
  // The two modes follow as 32-bit numbers, 2 for ORIGIN_SYMMETRIC and 3 for CEIL, which brings
  // the length to 768 + 64 + 8 = 840. The flag is left to the callers so that one string serves
  // both version 1 and version 2 records.
  return b.I32(2).I32(3).str();
}

std::shared_ptr<LutFastLayer> FilledLutFast() {
  auto l = Named<LutFastLayer>();
  // The two offsets 70000 and -80000 do not fit in 16 bits, and the three shifts differ, so a
  // narrowed or swapped field shows up in the bytes.
  auto& a = l->attr;
  a.boundary_left = -300;
  a.boundary_right = 400;
  a.left_ploy_k = -5;
  a.left_ploy_b = 70000;
  a.left_ploy_shift = LutFastLayerAttr::THREE;
  a.mapping_k = 6;
  a.mapping_b = -80000;
  a.mapping_shift = LutFastLayerAttr::SEVEN;
  for (int j = 0; j < 64; ++j) a.params_list[j] = Entry(5, j);
  a.right_ploy_k = 9;
  a.right_ploy_b = -10;
  a.right_ploy_shift = LutFastLayerAttr::FIFTEEN;
  return l;
}

std::string FilledLutFastBytes() {
  Bytes b;
  // Fields stand back to back, without the padding the struct may have in memory: 24 bytes here,
  // 128 for the table and 10 for the right polynomial, 162 in all.
  b.I16(-300).I16(400).I16(-5).I32(70000).U32(3).I16(6).I32(-80000).U32(7);
  for (int j = 0; j < 64; ++j) b.I16(Entry(5, j));
  return b.I16(9).I32(-10).U32(15).str();
}

std::shared_ptr<StepwiseFit> FilledStepwise() {
  auto l = Named<StepwiseFit>();
  // Three boundaries and four outputs are far from the counts a usable step function needs. They
  // still load, because serialize checks only the class version.
  l->boundary_table = {-70000, 0, 5};
  l->output_table = {-128, 0, 127, -1};
  return l;
}

TEST(ZonedLutLayersTest, FreshLayersWriteTheirDefaultsAtTheRegisteredVersion) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* cls;
    std::uint32_t version;
    std::string fields;
  };
  // The expected bytes are built by hand from the defaults. For Lut2Layer only the round mode is
  // not zero: FLOOR is written as 1. Each empty stepwise vector leaves just its 8-byte count,
  // hence 16 bytes.
  const Case kCases[] = {
      {"lut2: zero tables and ranges, symmetry NONE, round mode FLOOR", Named<Lut2Layer>(), "Lut2Layer", 2,
       std::string(768 + 64, '\0') + Bytes().I32(0).I32(1).Bool(false).str()},
      {"lut fast: 162 zero bytes, shifts 0", Named<LutFastLayer>(), "LutFastLayer", 1, std::string(162, '\0')},
      {"stepwise fit: two empty tables", Named<StepwiseFit>(), "StepwiseFit", 1, std::string(16, '\0')},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WriteBinary({c.layer}), BinaryRecordHead(c.cls, c.version) + c.fields) << c.name;
  }
}

TEST(ZonedLutLayersTest, BinaryRecordsHoldFixedArraysWithoutCountsAndRoundTrip) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* cls;
    std::uint32_t version;
    std::string fields;
  };
  // The stepwise tables are vectors and so carry a 64-bit count in front of their elements, unlike
  // the fixed arrays of the other two kinds.
  const Case kCases[] = {
      {"lut2: 768 table bytes row by row, 8 ranges of 8 bytes, modes, flag last", FilledLut2(), "Lut2Layer", 2,
       FilledLut2Bytes() + Bytes().Bool(true).str()},
      {"lut fast: the table between the mapping and the right polynomial", FilledLutFast(), "LutFastLayer", 1,
       FilledLutFastBytes()},
      {"stepwise fit: -128 is the byte 0x80", FilledStepwise(), "StepwiseFit", 1,
       Bytes().I32s({-70000, 0, 5}).U64(4).U8(0x80).U8(0).U8(0x7f).U8(0xff).str()},
  };
  for (const auto& c : kCases) {
    const std::string bytes = WriteBinary({c.layer});
    // Comparing with hand-built bytes pins the layout itself; a round trip alone would also pass
    // if saving and loading changed together.
    EXPECT_EQ(bytes, BinaryRecordHead(c.cls, c.version) + c.fields) << c.name;
    const auto loaded = TryReadLayerBinary(bytes, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    // Writing the loaded layer again compares the whole record, the base part included.
    EXPECT_EQ(WriteBinary({loaded}), bytes) << c.name;
  }
  // The attributes are also compared in memory, field by field, through the defaulted operator==.
  const auto lut2 = As<Lut2Layer>(TryReadLayerBinary(WriteBinary({FilledLut2()}), "lut2"));
  ASSERT_NE(lut2, nullptr);
  EXPECT_EQ(lut2->attr, FilledLut2()->attr);
  const auto fast = As<LutFastLayer>(TryReadLayerBinary(WriteBinary({FilledLutFast()}), "lut fast"));
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->attr, FilledLutFast()->attr);
  const auto step = As<StepwiseFit>(TryReadLayerBinary(WriteBinary({FilledStepwise()}), "stepwise"));
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->output_table, FilledStepwise()->output_table);
}

TEST(ZonedLutLayersTest, Lut2VersionOneLoadsWithoutSaturationAndSavesAsVersionTwo) {
  struct Case {
    const char* name;
    bool json;
    std::string record;
  };
  // The JSON record as a version-2 writer writes it, less its last member.
  std::string json = WriteLayerJson(FilledLut2());
  // The cut starts at the comma before the flag, since a comma left behind would make the JSON
  // invalid, and ends before the next closing brace. This works only while the flag is the last
  // member of its object.
  const std::size_t flag = json.rfind(',', json.find("\"attr.enable_saturate\""));
  json.erase(flag, json.find('}', flag) - flag);
  // 25 is the length of the text being replaced: 22 for the quoted key, then the colon, the space
  // and the digit.
  json.replace(json.find("\"cereal_class_version\": 2"), 25, "\"cereal_class_version\": 1");
  const Case kCases[] = {
      {"binary: 840 bytes after the base part", false, BinaryRecordHead("Lut2Layer", 1) + FilledLut2Bytes()},
      {"json: no attr.enable_saturate", true, json},
  };
  // A version 1 load never touches the flag, so it keeps its constructed false while every other
  // field matches the filled layer.
  auto want = FilledLut2();
  want->attr.enable_saturate = false;
  for (const auto& c : kCases) {
    const auto loaded =
        As<Lut2Layer>(c.json ? TryReadLayerJson(c.record, c.name) : TryReadLayerBinary(c.record, c.name));
    ASSERT_NE(loaded, nullptr) << c.name << "\n" << c.record;
    EXPECT_EQ(loaded->attr, want->attr) << c.name;
    // Saving uses the registered version whatever version was loaded, so the record grows by one
    // zero byte for the flag, from 840 to 841 bytes after the base part.
    EXPECT_EQ(WriteBinary({loaded}), BinaryRecordHead("Lut2Layer", 2) + FilledLut2Bytes() + std::string(1, '\0'))
        << c.name;
  }
}

TEST(ZonedLutLayersTest, JsonFixedArraysAreValueObjectsReadByPosition) {
  const std::string fast_text = WriteLayerJson(FilledLutFast());
  // Written as an object of "value0" ... "value63".
  const std::size_t list = fast_text.find("\"attr.params_list\": {");
  ASSERT_NE(list, std::string::npos) << fast_text;
  // The search starts at the list, and the last entry must read 1681.
  EXPECT_NE(fast_text.find("\"value63\": " + std::to_string(Entry(5, 63)), list), std::string::npos) << fast_text;
  const std::string lut2_text = WriteLayerJson(FilledLut2());
  // The enums appear as plain numbers, not as names.
  for (const char* key : {"\"attr.tables\": {", "\"attr.left_line_range\": {", "\"attr.table_zone_ranges\": {",
                          "\"attr.right_line_range\": {", "\"sum_rsh\": ", "\"add_lsh\": ", "\"attr.symmetry_mode\": 2",
                          "\"attr.round_mode\": 3", "\"attr.enable_saturate\": true"}) {
    EXPECT_NE(lut2_text.find(key), std::string::npos) << key << "\n" << lut2_text;
  }
  const auto lut2 = As<Lut2Layer>(TryReadLayerJson(lut2_text, "lut2"));
  ASSERT_NE(lut2, nullptr);
  EXPECT_EQ(lut2->attr, FilledLut2()->attr);

  // Hand-made records: the arrays as JSON arrays or objects with other names, read by position.
  auto fast_fields = [](const std::string& params, const std::string& shift) {
    return R"("attr.boundary_left": 70000, "attr.boundary_right": -1, "attr.left_ploy_k": 0, "attr.left_ploy_b": 0,
        "attr.left_ploy_shift": 11, "attr.mapping_k": 0, "attr.mapping_b": 0, "attr.mapping_shift": 0,
        "attr.params_list": )" +
           params + R"(, "attr.right_ploy_k": 0, "attr.right_ploy_b": 0,
        "attr.right_ploy_shift": )" +
           shift;
  };
  // Four forms of the values -32, -31 and so on: 64 in an array, 64 under foreign names, 63 under
  // the names a writer uses, and 65 in an array whose last value, 32, has no place in the table.
  std::string array64 = "[", object64 = "{", object63 = "{", array65 = "[";
  for (int j = 0; j < 65; ++j) {
    const std::string v = std::to_string(j - 32);
    if (j < 64) array64 += (j ? ", " : "") + v;
    if (j < 64) object64 += std::string(j ? ", " : "") + "\"e" + std::to_string(j) + "\": " + v;
    if (j < 63) object63 += std::string(j ? ", " : "") + "\"value" + std::to_string(j) + "\": " + v;
    array65 += (j ? ", " : "") + v;
  }
  array64 += "]", object64 += "}", object63 += "}", array65 += "]";
  LutFastLayerAttr want;
  want.boundary_left = 4464;  // the low 16 bits of 70000
  want.boundary_right = -1;
  want.left_ploy_shift = LutFastLayerAttr::ELEVEN;
  for (int j = 0; j < 64; ++j) want.params_list[j] = static_cast<int16_t>(j - 32);
  want.right_ploy_shift = LutFastLayerAttr::FIFTEEN;

  struct Case {
    const char* name;
    std::string params;
  };
  // Loading asks for 64 values by position, so names do not matter and the 65th value is left
  // unread.
  const Case kLoads[] = {{"a JSON array", array64}, {"members of other names", object64}, {"one too many", array65}};
  for (const auto& c : kLoads) {
    const auto loaded =
        As<LutFastLayer>(TryReadLayerJson(LayerJsonRecord("LutFastLayer", 1, fast_fields(c.params, "15")), c.name));
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(loaded->attr, want) << c.name;
  }

  struct Failure {
    const char* name;
    std::string text;
    const char* failure;
  };
  // Shifts are read as unsigned 32-bit numbers, so -3 is refused. An int16 is read as a signed
  // 32-bit number and then narrowed, so 70000 loads as 4464 but 2147483648, one above the largest
  // int32, fails. Renaming the flag's key hides it, as fields outside the fixed arrays are looked
  // up by name.
  const Failure kFailures[] = {
      {"one member too few", LayerJsonRecord("LutFastLayer", 1, fast_fields(object63, "15")),
       "No more objects in input"},
      {"a negative shift", LayerJsonRecord("LutFastLayer", 1, fast_fields(array64, "-3")),
       "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
      {"an int16 beyond 32 bits",
       LayerJsonRecord(
           "LutFastLayer", 1,
           std::string(fast_fields(array64, "15")).replace(fast_fields(array64, "15").find("70000"), 5, "2147483648")),
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
      {"lut2 version 2 without the saturation flag",
       std::string(lut2_text).replace(lut2_text.find("\"attr.enable_saturate\""), 22, "\"attr.other\""),
       "JSON Parsing failed - provided NVP (attr.enable_saturate) not found"},
  };
  for (const auto& c : kFailures) EXPECT_EQ(LayerJsonReadFailure(c.text), c.failure) << c.name;
}

TEST(ZonedLutLayersTest, AShortTableFailsAtTheEntryItCannotRead) {
  // The table's first entry and one byte of the second.
  const std::string bytes = BinaryRecordHead("Lut2Layer", 2) + FilledLut2Bytes().substr(0, 3);
  // Binary entries are read one at a time, so the first takes 2 bytes and the second finds 1.
  // Reading a row as one block would report 128 bytes instead of 2.
  try {
    ReadBinary(bytes);
    FAIL() << "a short record must not load";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to read 2 bytes from input stream! Read 1");
  }
}

TEST(ZonedLutLayersTest, StepwiseJsonKeysHaveNoAttrPrefix) {
  const std::string text = WriteLayerJson(FilledStepwise());
  EXPECT_NE(text.find("\"boundary_table\": ["), std::string::npos) << text;
  EXPECT_NE(text.find("\"output_table\": ["), std::string::npos) << text;
  // An empty boundary table beside two outputs loads, as counts are not checked here. The value
  // 200 is narrowed to int8 and becomes 200 - 256 = -56.
  const auto loaded = As<StepwiseFit>(TryReadLayerJson(
      LayerJsonRecord("StepwiseFit", 1, R"("boundary_table": [], "output_table": [200, -128])"), "hand-made"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->boundary_table.empty());
  EXPECT_EQ(loaded->output_table, (std::vector<int8_t>{-56, -128}));
}

}  // namespace
}  // namespace qxdk::qxir
