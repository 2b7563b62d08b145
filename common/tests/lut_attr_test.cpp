// Lookup-table records: construction, deep copies, and the builders from int16 arrays and from
// '#'-separated text with their refusals.
#include "common/lut_attr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxdk::lut {
namespace {

// Builds lookup-table records from int16 arrays and from the same values as text, then checks
// where each field came from. Positions fills an array with its own indices, so a field's value
// tells which position it was read from; Join turns the array into text and BuildBothWays runs
// both builders on it. As casts the shared base pointer to the expected record class and records a
// failure if the class differs. Refused input ends the process in the builders, while the fault
// functions describe it in a string.
template <typename T>
std::shared_ptr<T> As(const std::shared_ptr<LutAttrForTnx>& record) {
  EXPECT_NE(record, nullptr);
  auto typed = std::dynamic_pointer_cast<T>(record);
  EXPECT_NE(typed, nullptr);
  return typed;
}

// A parameter array of `kind` whose value at position p is p (so positions are visible),
// with the given overrides.
std::vector<int16_t> Positions(int32_t kind, std::vector<std::pair<size_t, int16_t>> overrides = {}) {
  // The kind decides the length, and position 0 holds the kind itself. The largest index is 570,
  // so the cast to int16_t loses nothing.
  std::vector<int16_t> params(TableParamLength(kind));
  for (size_t p = 0; p < params.size(); ++p) params[p] = static_cast<int16_t>(p);
  params[0] = static_cast<int16_t>(kind);
  // Overrides are applied last, so they win over the index values and could even replace the kind.
  for (const auto& [p, v] : overrides) params[p] = v;
  return params;
}

// Puts '#' between values and none at the end, since a trailing separator would add an empty
// field.
std::string Join(const std::vector<int16_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "#" : "") + std::to_string(values[i]);
  return text;
}

TEST(LutAttrTest, ClassCodesAndFractionBits) {
  struct Case {
    const char* name;
    std::shared_ptr<LutAttrForTnx> record;
    int32_t kind;
    uint32_t fraction_bits;
  };
  const Case kCases[] = {
      {"zoned", LutAttrForZ9::Create(), 0, 4},
      {"int8", LutAttrV31ForInt8::Create(), 1, 0},
      {"int16", LutAttrV31ForInt16::Create(), 2, 8},
      {"fast", LutAttrV31ConvLut::Create(), 3, 10},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.record->GetKind(), c.kind) << c.name;
    EXPECT_EQ(c.record->GetFractionBits(), c.fraction_bits) << c.name;
    const auto copy = c.record->Clone();
    // Compares pointers: the copy must be a new object, yet keep the kind when cloned through the
    // base class.
    EXPECT_NE(copy, c.record) << c.name;
    EXPECT_EQ(copy->GetKind(), c.kind) << c.name;
  }
  // The lengths follow from the fields after the kind: 1 + 2 * 256 = 513 for kind 1; 1 + 8 * 5 + 6
  // * 64 + 3 = 428 for kind 2; and 1 + 58 + 2 * 256 = 571 for kind 0.
  EXPECT_EQ(TableParamLength(1), 513u);
  EXPECT_EQ(TableParamLength(2), 428u);
  EXPECT_EQ(TableParamLength(0), 571u);
}

TEST(LutAttrTest, CloneCopiesTables) {
  auto source = LutAttrForZ9::Create();
  source->sparse_table = {1, 2, 3};
  source->dense_table = {4};
  source->xmax_neg_k = -7;
  auto copy = As<LutAttrForZ9>(source->Clone());
  EXPECT_EQ(copy->sparse_table, source->sparse_table);
  EXPECT_EQ(copy->xmax_neg_k, -7);
  // Changing the copy and then looking at the source shows that the two share no table storage.
  copy->sparse_table[0] = 99;
  copy->dense_table.push_back(5);
  EXPECT_EQ(source->sparse_table[0], 1);
  EXPECT_EQ(source->dense_table.size(), 1u);
}

// Both builders must give the same record for the same values.
std::vector<std::shared_ptr<LutAttrForTnx>> BuildBothWays(const std::vector<int16_t>& params) {
  std::shared_ptr<LutAttrForTnx> from_array = LutAttrForZ9::Create();  // replaced
  CreateLutAttrFromTable(params, from_array);
  // Starts as null where the array builder got an existing record: a builder must set its output
  // in both situations.
  std::shared_ptr<LutAttrForTnx> from_text;
  ReadLutAttrFromTable(Join(params), from_text);
  return {from_array, from_text};
}

TEST(LutAttrTest, Int8TablesTakeLowBytesOddChannelFirst) {
  // Positions 1 to 256 fill the odd channel and 257 to 512 the even one. The overrides hit the
  // first and last odd entry and the first even entry; 128 becomes -128 as a signed byte.
  for (const auto& record : BuildBothWays(Positions(1, {{1, 300}, {256, -1}, {257, 128}}))) {
    auto int8 = As<LutAttrV31ForInt8>(record);
    EXPECT_EQ(int8->odd_channel_table[0], 44);  // 300 & 0xFF
    EXPECT_EQ(int8->odd_channel_table[1], 2);
    EXPECT_EQ(int8->odd_channel_table[255], -1);
    EXPECT_EQ(int8->even_channel_table[0], static_cast<int8_t>(128));
    EXPECT_EQ(int8->even_channel_table[255], static_cast<int8_t>(512 & 0xFF));
  }
}

TEST(LutAttrTest, Int16RangesTablesAndModes) {
  // After the kind come eight ranges of five values (1 to 40), six tables of 64 (41 to 424) and
  // three modes (425 to 427). Table 1 therefore starts at 41 + 64 = 105, and zone range 5 ends at
  // 35. The override 0x1FF at position 3 keeps 0xFF, which is -1 as a signed byte.
  for (const auto& record : BuildBothWays(Positions(2, {{3, 0x1FF}, {425, 2}, {426, 1}, {427, 1}}))) {
    auto int16 = As<LutAttrV31ForInt16>(record);
    EXPECT_EQ(int16->left_line_range, (qxir::Lut2Range{1, 2, -1, 4, 5}));  // 0x1FF keeps its low byte
    EXPECT_EQ(int16->table_zone_ranges[0], (qxir::Lut2Range{6, 7, 8, 9, 10}));
    EXPECT_EQ(int16->table_zone_ranges[5].max, 35);
    EXPECT_EQ(int16->right_line_range, (qxir::Lut2Range{36, 37, 38, 39, 40}));
    EXPECT_EQ(int16->tables[0][0], 41);
    EXPECT_EQ(int16->tables[1][0], 105);
    EXPECT_EQ(int16->tables[5][63], 424);
    EXPECT_EQ(int16->symmetry_mode, 2);
    EXPECT_EQ(int16->round_mode, 1);
    EXPECT_TRUE(int16->enable_saturate);
  }
  auto not_saturating = As<LutAttrV31ForInt16>(BuildBothWays(Positions(2, {{425, 0}, {426, 0}, {427, 2}}))[0]);
  EXPECT_FALSE(not_saturating->enable_saturate);  // only 1 means true
}

TEST(LutAttrTest, ZonedRecordInFieldOrder) {
  // Positions 57 and 58 are flags and are set to 1 and 0, since their own indices would not show
  // which is which. The sparse table follows at 59 to 314 and the dense one at 315 to 570.
  for (const auto& record : BuildBothWays(Positions(0, {{57, 1}, {58, 0}}))) {
    auto z9 = As<LutAttrForZ9>(record);
    EXPECT_EQ(z9->dense_k, 1);
    EXPECT_EQ(z9->dense_neg_k, 9);
    EXPECT_EQ(z9->sparse_k, 10);
    EXPECT_EQ(z9->xmax_neg_k, 54);
    EXPECT_EQ(z9->symmetry_k, 55);
    EXPECT_EQ(z9->symmetry_b, 56);
    EXPECT_TRUE(z9->enable_symmetry);
    EXPECT_FALSE(z9->enable_rounding);
    ASSERT_EQ(z9->sparse_table.size(), 256u);
    ASSERT_EQ(z9->dense_table.size(), 256u);
    EXPECT_EQ(z9->sparse_table.front(), 59);
    EXPECT_EQ(z9->sparse_table.back(), 314);
    EXPECT_EQ(z9->dense_table.front(), 315);
    EXPECT_EQ(z9->dense_table.back(), 570);
  }
}

TEST(LutAttrTest, ShortTextReadsZeros) {
  std::shared_ptr<LutAttrForTnx> out;
  // Fields past the end of the text read as 0, so a short text gives a complete record, while a
  // short array is refused.
  ReadLutAttrFromTable("2#", out);
  auto int16 = As<LutAttrV31ForInt16>(out);
  EXPECT_EQ(int16->left_line_range, qxir::Lut2Range{});
  EXPECT_EQ(int16->tables[5][63], 0);
  EXPECT_EQ(int16->symmetry_mode, 0);
  EXPECT_FALSE(int16->enable_saturate);

  // `out` still holds the int16 record here, so this also shows that the text builder replaces a
  // record of another class.
  ReadLutAttrFromTable("1##5", out);  // the empty field reads as 0
  auto int8 = As<LutAttrV31ForInt8>(out);
  EXPECT_EQ(int8->odd_channel_table[0], 0);
  EXPECT_EQ(int8->odd_channel_table[1], 5);
  EXPECT_EQ(int8->odd_channel_table[2], 0);
}

TEST(LutAttrTest, ReaderFields) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<int16_t> want;
  };
  // Values outside int16 are clamped, not wrapped: 40000 gives 32767. Digits beyond the range of
  // wider integers must clamp as well. Most cases expect more fields than the text has, which
  // shows the zeros after the end.
  const Case kCases[] = {
      {"plain fields", "12#-3#0", {12, -3, 0, 0}},
      {"clamped high", "40000", {32767, 0}},
      {"clamped low", "-40000", {-32768}},
      {"very long digits", "123456789012345678901234567890#-99999999999999999999999", {32767, -32768}},
      {"empty fields", "##7#", {0, 0, 7, 0}},
      {"trailing separator", "5#", {5, 0}},
      {"empty text", "", {0, 0}},
  };
  for (const auto& c : kCases) {
    TableParamReader reader(c.text);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(reader.Next(), c.want[i]) << c.name << " field " << i;
  }
}

TEST(LutAttrDeathTest, MalformedText) {
  // Refused are a lone or double minus, a negative zero, a letter after digits and a space. Most
  // of these start with a valid field 1, so the fault shows at the second Next(); "-00" fails at
  // the first.
  const char* kBad[] = {"1#-0", "1#-", "1#--5", "1#5x", "1# 5", "-00"};
  for (const char* text : kBad) {
    EXPECT_DEATH(
        {
          TableParamReader reader(text);
          reader.Next();
          reader.Next();
        },
        "internal error: invalid table parameter!\nPlease contact QXDK team")
        << text;
  }
}

TEST(LutAttrDeathTest, RefusedTables) {
  std::shared_ptr<LutAttrForTnx> out;
  // Symmetry and round mode must each be 0, 1 or 2, so 3 and -1 are both refused.
  EXPECT_EXIT(CreateLutAttrFromTable(Positions(2, {{426, 3}}), out), ::testing::ExitedWithCode(2),
              "^ERROR: invalid table parameter!\n$");
  EXPECT_EXIT(CreateLutAttrFromTable(Positions(2, {{425, -1}}), out), ::testing::ExitedWithCode(2),
              "^ERROR: invalid table parameter!\n$");
  // The kind takes position 0 and the zeros 1 to 424, so the 3 lands on 425, the symmetry mode.
  EXPECT_EXIT(ReadLutAttrFromTable("2#" + Join(std::vector<int16_t>(424, 0)) + "#3", out), ::testing::ExitedWithCode(2),
              "^ERROR: invalid table parameter!\n$");
  // An unknown kind ends with status 1 and its own message; faults in the values end with status
  // 2.
  EXPECT_EXIT(CreateLutAttrFromTable(std::vector<int16_t>{7, 0, 0}, out), ::testing::ExitedWithCode(1),
              "^unsupported model: \n$");
  EXPECT_EXIT(ReadLutAttrFromTable("3#1#2", out), ::testing::ExitedWithCode(1), "^unsupported model: \n$");

  // One value short of 428 is enough for a refusal, and the message names both counts.
  std::vector<int16_t> short_int16 = Positions(2);
  short_int16.pop_back();
  EXPECT_EXIT(CreateLutAttrFromTable(short_int16, out), ::testing::ExitedWithCode(2),
              "^ERROR: invalid table parameter! table kind 2 needs 428 values, but has 427\n$");
  EXPECT_EXIT(CreateLutAttrFromTable(std::vector<int16_t>{1}, out), ::testing::ExitedWithCode(2),
              "table kind 1 needs 513 values, but has 1\n$");
  EXPECT_EXIT(CreateLutAttrFromTable(std::vector<int16_t>{}, out), ::testing::ExitedWithCode(2),
              "^ERROR: invalid table parameter! the table parameter tensor is empty\n$");
}

// What the builders would refuse, said before they are called; empty for what they take.
TEST(LutAttrTest, TableParamFaults) {
  // An empty string means the builders would take the array. The other texts have no subject, so
  // the caller can put the name of the tensor in front.
  const struct {
    const char* name;
    std::vector<int16_t> params;
    std::string want;
  } kArrays[] = {
      {"kind 2", Positions(2, {{425, 2}, {426, 1}}), ""},
      {"kind 1", Positions(1), ""},
      {"no values", {}, "holds no values"},
      {"unknown kind",
       {7, 0, 0},
       "is of kind 7, none of the table kinds 0 (six zones), 1 (a byte table) and 2 (six zones of int16 tables)"},
      {"short", {1}, "of kind 1 holds 1 values, but its kind needs 513"},
      {"symmetry mode", Positions(2, {{425, -1}}),
       "of kind 2 has the symmetry mode -1 (value 425), none of 0, 1 and 2"},
      {"round mode", Positions(2, {{425, 0}, {426, 3}}),
       "of kind 2 has the round mode 3 (value 426), none of 0, 1 and 2"},
  };
  for (const auto& c : kArrays) EXPECT_EQ(TableParamFault(c.params), c.want) << c.name;
  // Byte offsets count from 0 at the start of the text: in "1#5x#2" the field "5x" begins at byte
  // 2. In the round mode case 425 zeros fill positions 1 to 425, which puts the 3 at 426.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } kTexts[] = {
      {"missing values read as 0", "2#", ""},
      {"an empty field", "1##5", ""},
      {"empty text: six zones of zeros", "", ""},
      {"round mode", "2#" + Join(std::vector<int16_t>(425, 0)) + "#3",
       "of kind 2 has the round mode 3 (value 426), none of 0, 1 and 2"},
      {"unknown kind", "3#1#2",
       "is of kind 3, none of the table kinds 0 (six zones), 1 (a byte table) and 2 (six "
       "zones of int16 tables)"},
      {"letter", "1#5x#2", "holds the field \"5x\" at byte 2, which is no decimal number"},
      {"second minus", "1#--5", "holds the field \"--5\" at byte 2, which is no decimal number"},
      {"negative zero last", "1#-00", "holds the field \"-00\" at byte 2, which is no decimal number"},
  };
  for (const auto& c : kTexts) EXPECT_EQ(TableTextFault(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk::lut
