// Construction, copies and the table-parameter builders of the lookup-table records.
#include "common/lut_attr.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/report.h"

namespace qxdk::lut {

namespace {

// Turns a table-parameter array, or the same values as '#'-separated text, into a lookup-table
// record, and explains in words why such input would be refused. The first value is the kind,
// which picks the record class; the rest are taken strictly in sequence through Next() of an
// ArraySource or a TableParamReader, so the order of reads in the Fill functions is the input
// format. An array's length is checked before its values are read, whereas text yields 0 past its
// end. The fault functions repeat the builders' limits without ending the process, so the two have
// to change together.
constexpr size_t kInt8TableParamLength = 1 + 256 + 256;
// The kind, eight ranges of five values (left line, six zones, right line), six tables of 64
// entries and three settings: 1 + 40 + 384 + 3 = 428.
constexpr size_t kInt16TableParamLength = 1 + 8 * 5 + 6 * 64 + 3;
constexpr size_t kZ9TableParamLength = 1 + LutAttrForZ9::kZoneValueCount + 2 + 256 + 256;

// A source of table-parameter values after the kind, in order.
class ArraySource {
 public:
  explicit ArraySource(std::span<const int16_t> values) : values_(values) {}
  int16_t Next() { return values_[position_++]; }  // length checked by the caller

 private:
  std::span<const int16_t> values_;
  // Starts behind the kind at index 0, which CreateLutAttrFromTable reads itself. The text path
  // gets the same effect by taking the kind from the reader it then passes on.
  size_t position_ = 1;
};

// Keeps the low eight bits and does not clamp: 255 becomes -1, and 300 (0x12C) becomes 44.
int8_t LowByte(int16_t value) { return static_cast<int8_t>(static_cast<uint16_t>(value) & 0xFF); }

template <typename Source>
void FillInt8(LutAttrV31ForInt8& record, Source& source) {
  // The input holds the odd-channel table first, although the record declares the even one first.
  for (int8_t& entry : record.odd_channel_table) entry = LowByte(source.Next());
  for (int8_t& entry : record.even_channel_table) entry = LowByte(source.Next());
}

template <typename Source>
void FillRange(qxir::Lut2Range& range, Source& source) {
  range.b = source.Next();
  range.k = source.Next();
  range.sum_rsh = LowByte(source.Next());
  range.add_lsh = LowByte(source.Next());
  range.max = source.Next();
}

template <typename Source>
void FillInt16(LutAttrV31ForInt16& record, Source& source) {
  FillRange(record.left_line_range, source);
  for (qxir::Lut2Range& range : record.table_zone_ranges) FillRange(range, source);
  FillRange(record.right_line_range, source);
  for (auto& table : record.tables) {
    for (int16_t& entry : table) entry = source.Next();
  }
  record.symmetry_mode = source.Next();
  record.round_mode = source.Next();
  record.enable_saturate = source.Next() == 1;
  const auto in_mode_range = [](int32_t mode) { return mode >= 0 && mode <= 2; };
  // Both input paths come through here, so text is held to the same mode limits as an array.
  if (!in_mode_range(record.symmetry_mode) || !in_mode_range(record.round_mode)) {
    ReportErrorAndExit("invalid table parameter!");
  }
}

// The tables grow by push_back, so the record must arrive with both empty, as a new one from
// Create does; entries already there would stay in front and shift the positions.
template <typename Source>
void FillZ9(LutAttrForZ9& record, Source& source) {
  for (int16_t LutAttrForZ9::*field : LutAttrForZ9::ZoneValueFields()) record.*field = source.Next();
  record.enable_symmetry = source.Next() == 1;
  record.enable_rounding = source.Next() == 1;
  for (int i = 0; i < 256; ++i) record.sparse_table.push_back(source.Next());
  for (int i = 0; i < 256; ++i) record.dense_table.push_back(source.Next());
}

// `out` holds the record through its base class while the typed pointer is used to fill the same
// object. Kind 3 has no case, so a LutAttrV31ConvLut cannot be built from parameters here.
template <typename Source>
void BuildFromKind(int32_t kind, Source& source, std::shared_ptr<LutAttrForTnx>& out) {
  switch (kind) {
    case 1: {
      auto record = LutAttrV31ForInt8::Create();
      out = record;
      FillInt8(*record, source);
      return;
    }
    case 2: {
      auto record = LutAttrV31ForInt16::Create();
      out = record;
      FillInt16(*record, source);
      return;
    }
    case 0: {
      auto record = LutAttrForZ9::Create();
      out = record;
      FillZ9(*record, source);
      return;
    }
    default:
      ReportUnsupportedModel();
  }
}

// The field of `text` at `*position`, as TableParamReader::Next reads it: false for a field that
// is no decimal number (a character other than a digit or one '-', or a negative zero), with the
// position past what was read.
bool ReadTableField(std::string_view text, uint32_t* position, int16_t* value) {
  *value = 0;
  // The position stays put at the end of the text, so further reads keep giving 0.
  if (*position >= text.size()) return true;
  char c = text[(*position)++];
  if (c == '#') return true;
  // Saturating the running value keeps long digit runs from overflowing; the result is clamped
  // to int16 anyway.
  constexpr int64_t kSaturation = int64_t{1} << 40;
  int64_t running = 0;
  int64_t sign = 1;
  while (true) {
    if (c >= '0' && c <= '9') {
      // The sign is applied to each digit as it is added, so "-12" runs through 0, -1 and -12.
      running = std::clamp(running * 10 + sign * (c - '0'), -kSaturation, kSaturation);
    } else if (c == '-' && sign > 0) {
      sign = -1;
    } else {
      return false;
    }
    if (*position >= text.size()) break;
    c = text[(*position)++];
    if (c == '#') break;
  }
  // A lone "-" is refused here too, since no digit has moved the value away from 0.
  if (sign < 0 && running == 0) return false;
  *value = static_cast<int16_t>(std::clamp<int64_t>(running, INT16_MIN, INT16_MAX));
  return true;
}

// Positions of the two modes of a kind-2 parameter array.
constexpr size_t kInt16SymmetryAt = kInt16TableParamLength - 3;
// Counted back from the end, where symmetry, rounding and saturation stand last: 428 - 3 = 425 and
// 428 - 2 = 426.
constexpr size_t kInt16RoundAt = kInt16TableParamLength - 2;

}  // namespace

std::shared_ptr<LutAttrForZ9> LutAttrForZ9::Create() { return std::make_shared<LutAttrForZ9>(); }
std::shared_ptr<LutAttrV31ForInt8> LutAttrV31ForInt8::Create() { return std::make_shared<LutAttrV31ForInt8>(); }
std::shared_ptr<LutAttrV31ForInt16> LutAttrV31ForInt16::Create() { return std::make_shared<LutAttrV31ForInt16>(); }
std::shared_ptr<LutAttrV31ConvLut> LutAttrV31ConvLut::Create() { return std::make_shared<LutAttrV31ConvLut>(); }

// The clones use the copy constructor of the concrete class, so a new value member is copied
// without a change here, but a pointer member would end up shared.
std::shared_ptr<LutAttrForTnx> LutAttrForZ9::Clone() const { return std::make_shared<LutAttrForZ9>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ForInt8::Clone() const { return std::make_shared<LutAttrV31ForInt8>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ForInt16::Clone() const { return std::make_shared<LutAttrV31ForInt16>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ConvLut::Clone() const { return std::make_shared<LutAttrV31ConvLut>(*this); }

// Entry i receives parameter 1 + i, because FillZ9 walks this list in order: dense_k is parameter
// 1, sparse_k parameter 10 and symmetry_b parameter 56. Six zones of nine fields plus the symmetry
// pair make 56, and reordering the list changes the input format.
const std::array<int16_t LutAttrForZ9::*, LutAttrForZ9::kZoneValueCount>& LutAttrForZ9::ZoneValueFields() {
#define QXDK_LUT_Z9_ZONE_FIELDS(zone)                                                                     \
  &LutAttrForZ9::zone##_k, &LutAttrForZ9::zone##_b, &LutAttrForZ9::zone##_lsh, &LutAttrForZ9::zone##_rsh, \
      &LutAttrForZ9::zone##_min, &LutAttrForZ9::zone##_max, &LutAttrForZ9::zone##_neg_min,                \
      &LutAttrForZ9::zone##_neg_max, &LutAttrForZ9::zone##_neg_k
  static const std::array<int16_t LutAttrForZ9::*, kZoneValueCount> fields = {
      QXDK_LUT_Z9_ZONE_FIELDS(dense), QXDK_LUT_Z9_ZONE_FIELDS(sparse), QXDK_LUT_Z9_ZONE_FIELDS(left),
      QXDK_LUT_Z9_ZONE_FIELDS(right), QXDK_LUT_Z9_ZONE_FIELDS(xmin),   QXDK_LUT_Z9_ZONE_FIELDS(xmax),
      &LutAttrForZ9::symmetry_k,      &LutAttrForZ9::symmetry_b,
  };
#undef QXDK_LUT_Z9_ZONE_FIELDS
  return fields;
}

int16_t TableParamReader::Next() {
  int16_t value = 0;
  if (!ReadTableField(text_, &position_, &value)) QXDK_INTERNAL_ERROR("invalid table parameter!");
  return value;
}

size_t TableParamLength(int32_t kind) {
  switch (kind) {
    case 1:
      return kInt8TableParamLength;
    case 2:
      return kInt16TableParamLength;
    case 0:
      return kZ9TableParamLength;
    default:
      return 0;
  }
}

void CreateLutAttrFromTable(std::span<const int16_t> params, std::shared_ptr<LutAttrForTnx>& out) {
  if (params.empty()) ReportErrorAndExit("invalid table parameter! the table parameter tensor is empty");
  const int32_t kind = params[0];
  const size_t need = TableParamLength(kind);
  // TableParamLength gives 0 for an unknown kind, so this has to come before the length check,
  // which 0 would pass.
  if (need == 0) ReportUnsupportedModel();
  // A short array is refused before any record is made: reading on would run past its end.
  if (params.size() < need) {
    ReportErrorAndExit("invalid table parameter! table kind ", kind, " needs ", need, " values, but has ",
                       params.size());
  }
  // Values beyond `need` are accepted and left unread.
  ArraySource source(params);
  BuildFromKind(kind, source, out);
}

// No length check is needed, because missing values read as 0. An empty text therefore gives kind
// 0 and a zoned record whose values and two 256-entry tables are all 0.
void ReadLutAttrFromTable(std::string_view text, std::shared_ptr<LutAttrForTnx>& out) {
  TableParamReader reader(text);
  const int32_t kind = reader.Next();
  BuildFromKind(kind, reader, out);
}

std::string TableParamFault(std::span<const int16_t> params) {
  if (params.empty()) return "holds no values";
  const int32_t kind = params[0];
  const size_t need = TableParamLength(kind);
  if (need == 0) {
    return "is of kind " + std::to_string(kind) +
           ", none of the table kinds 0 (six zones), 1 (a byte table) and 2 (six zones of int16 tables)";
  }
  if (params.size() < need) {
    return "of kind " + std::to_string(kind) + " holds " + std::to_string(params.size()) +
           " values, but its kind needs " + std::to_string(need);
  }
  // The length check above guarantees at least 428 values, which makes the indexes 425 and 426
  // valid.
  if (kind == LutAttrV31ForInt16::kKind) {
    for (const auto& [at, what] :
         {std::pair{kInt16SymmetryAt, "symmetry mode"}, std::pair{kInt16RoundAt, "round mode"}}) {
      if (params[at] < 0 || params[at] > 2) {
        return "of kind 2 has the " + std::string(what) + " " + std::to_string(params[at]) + " (value " +
               std::to_string(at) + "), none of 0, 1 and 2";
      }
    }
  }
  return "";
}

// Parses all fields first, then judges them as an array. Each read consumes at least one
// character, so the loop ends. For "1#4x#" it reports the field "4x" at byte 2.
std::string TableTextFault(std::string_view text) {
  std::vector<int16_t> values;
  for (uint32_t position = 0; position < text.size();) {
    const uint32_t start = position;
    int16_t value = 0;
    if (!ReadTableField(text, &position, &value)) {
      // Parsing stopped at the first bad character, so the end of the field is searched anew from
      // `start` to quote it whole.
      const size_t end = text.find('#', start);
      return "holds the field \"" + std::string(text.substr(start, end == std::string_view::npos ? end : end - start)) +
             "\" at byte " + std::to_string(start) + ", which is no decimal number";
    }
    values.push_back(value);
  }
  // Values missing at the end of the text read as 0.
  if (values.empty()) values.push_back(0);
  // Taking the larger size keeps surplus values and, for an unknown kind with length 0, the kind
  // value that the report needs.
  values.resize(std::max(values.size(), TableParamLength(values[0])), 0);
  return TableParamFault(values);
}

}  // namespace qxdk::lut
