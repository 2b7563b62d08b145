// Construction, copies and the table-parameter builders of the lookup-table records.
#include "common/lut_attr.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk::lut {

namespace {

constexpr size_t kInt8TableParamLength = 1 + 256 + 256;
constexpr size_t kInt16TableParamLength = 1 + 8 * 5 + 6 * 64 + 3;
constexpr size_t kZ9TableParamLength = 1 + LutAttrForZ9::kZoneValueCount + 2 + 256 + 256;

// A source of table-parameter values after the kind, in order.
class ArraySource {
 public:
  explicit ArraySource(std::span<const int16_t> values) : values_(values) {}
  int16_t Next() { return values_[position_++]; }  // length checked by the caller

 private:
  std::span<const int16_t> values_;
  size_t position_ = 1;
};

int8_t LowByte(int16_t value) { return static_cast<int8_t>(static_cast<uint16_t>(value) & 0xFF); }

template <typename Source>
void FillInt8(LutAttrV31ForInt8& record, Source& source) {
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
  if (!in_mode_range(record.symmetry_mode) || !in_mode_range(record.round_mode)) {
    ReportErrorAndExit("invalid table parameter!");
  }
}

template <typename Source>
void FillZ9(LutAttrForZ9& record, Source& source) {
  for (int16_t LutAttrForZ9::*field : LutAttrForZ9::ZoneValueFields()) record.*field = source.Next();
  record.enable_symmetry = source.Next() == 1;
  record.enable_rounding = source.Next() == 1;
  for (int i = 0; i < 256; ++i) record.sparse_table.push_back(source.Next());
  for (int i = 0; i < 256; ++i) record.dense_table.push_back(source.Next());
}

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

}  // namespace

std::shared_ptr<LutAttrForZ9> LutAttrForZ9::Create() { return std::make_shared<LutAttrForZ9>(); }
std::shared_ptr<LutAttrV31ForInt8> LutAttrV31ForInt8::Create() { return std::make_shared<LutAttrV31ForInt8>(); }
std::shared_ptr<LutAttrV31ForInt16> LutAttrV31ForInt16::Create() { return std::make_shared<LutAttrV31ForInt16>(); }
std::shared_ptr<LutAttrV31ConvLut> LutAttrV31ConvLut::Create() { return std::make_shared<LutAttrV31ConvLut>(); }

std::shared_ptr<LutAttrForTnx> LutAttrForZ9::Clone() const { return std::make_shared<LutAttrForZ9>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ForInt8::Clone() const { return std::make_shared<LutAttrV31ForInt8>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ForInt16::Clone() const { return std::make_shared<LutAttrV31ForInt16>(*this); }
std::shared_ptr<LutAttrForTnx> LutAttrV31ConvLut::Clone() const { return std::make_shared<LutAttrV31ConvLut>(*this); }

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
  if (position_ >= text_.size()) return 0;
  char c = text_[position_++];
  if (c == '#') return 0;
  // Saturating the running value keeps long digit runs from overflowing; the result is clamped
  // to int16 anyway.
  constexpr int64_t kSaturation = int64_t{1} << 40;
  int64_t value = 0;
  int64_t sign = 1;
  while (true) {
    if (c >= '0' && c <= '9') {
      value = std::clamp(value * 10 + sign * (c - '0'), -kSaturation, kSaturation);
    } else if (c == '-') {
      if (sign < 0) QXDK_INTERNAL_ERROR("invalid table parameter!");
      sign = -1;
    } else {
      QXDK_INTERNAL_ERROR("invalid table parameter!");
    }
    if (position_ >= text_.size()) break;
    c = text_[position_++];
    if (c == '#') break;
  }
  if (sign < 0 && value == 0) QXDK_INTERNAL_ERROR("invalid table parameter!");
  return static_cast<int16_t>(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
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
  if (need == 0) ReportUnsupportedModel();
  // A short array is refused before any record is made: reading on would run past its end.
  if (params.size() < need) {
    ReportErrorAndExit("invalid table parameter! table kind ", kind, " needs ", need, " values, but has ",
                       params.size());
  }
  ArraySource source(params);
  BuildFromKind(kind, source, out);
}

void ReadLutAttrFromTable(std::string_view text, std::shared_ptr<LutAttrForTnx>& out) {
  TableParamReader reader(text);
  const int32_t kind = reader.Next();
  BuildFromKind(kind, reader, out);
}

}  // namespace qxdk::lut
