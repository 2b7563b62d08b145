// One feature of a model as a line of the text listing or as an object of the JSON listing, with
// the definer names, the dimension forms and the JSON string escaping.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/report.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/model/feature_types.h"
#include "runtime/model/qxm_load.h"
#include "tools/disas/disas.h"
#include "tools/disas/disas_names.h"

namespace qxdk {

namespace {

constexpr uint32_t kFloat32 = ELEMENT_TYPE_FLOAT32;
constexpr uint32_t kLastLayout = LAYOUT_NUM - 1;

const char* ElementTypeName(uint32_t type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, type);
  DISAS_FATAL_CHECK(status == 0, qxrtErrorIllegalElementType);
  return name;
}

const char* InputSourceName(uint32_t source) {
  const char* name = nullptr;
  DISAS_FATAL_CHECK(qxrtGetInputSourceName(&name, source) == 0, qxrtErrorIllegalInputSourceType);
  return name;
}

const char* LayoutName(uint32_t layout) {
  DISAS_FATAL_CHECK(layout <= kLastLayout, qxrtErrorIllegalLayout);
  const char* name = nullptr;
  qxrtGetLayoutName(&name, layout);
  return name;
}

const char* RegionName(uint32_t region) {
  DISAS_FATAL_CHECK(region < kRegionTypeCount, qxrtErrorIllegalRegionType);
  return kRegionTypeNames[region];
}

std::string FeatureName(const DisasFeature& f) {
  return f.model->Text(static_cast<int64_t>(f.info_at) + f.info.name_offset, "feature name");
}

// The number of quantisation values the runtime reads: the valid N of a constant, else the valid
// C. The writer stores the tensor's own list, so the channels that only pad C to the march's block
// have none.
uint32_t QuantCount(const FeatureInfo& f) {
  return (f.flags & kFeatureConstant) != 0 ? f.valid_dims[0] : f.valid_dims[3];
}

// The feature's `QuantCount` values of `entry` bytes, which must lie in the record's zone of
// quantisation values: a count past the bytes the zone holds from the list's start ends the
// listing with the file, the model, the feature and both counts.
const uint8_t* QuantValues(const DisasFeature& f, uint64_t entry) {
  const uint32_t n = QuantCount(f.info);
  if (n == 0) return nullptr;
  const QxmRecordView& record = f.model->record();
  const int64_t at = static_cast<int64_t>(f.info_at) + f.info.values_offset;
  const int64_t zone = record.I32(offsetof(ModelRecord, values_offset), "quantisation value offset");
  const uint32_t zone_bytes = record.U32(offsetof(ModelRecord, value_bytes), "quantisation value bytes");
  const int64_t zone_end = std::min<int64_t>(zone + int64_t{zone_bytes}, static_cast<int64_t>(record.size()));
  const uint64_t held = at >= zone && at >= 0 && at < zone_end ? static_cast<uint64_t>(zone_end - at) / entry : 0;
  if (n > held) {
    ReportErrorAndExit("Corrupted QXM? feature \"", EscapeListingText(FeatureName(f)), "\" of model ", f.model->index(),
                       " in ", f.model->file_name(), " has ", n, " quantisation values, but the file holds ", held,
                       " from where they start");
  }
  return record.Zone(at, n, entry, "quantisation values");
}

std::vector<float> Scales(const DisasFeature& f) {
  const uint32_t n = QuantCount(f.info);
  const uint8_t* at = QuantValues(f, 4);
  std::vector<float> values(n);
  if (n != 0) std::memcpy(values.data(), at, 4 * uint64_t{n});
  return values;
}

std::vector<uint8_t> Shifts(const DisasFeature& f) {
  const uint8_t* at = QuantValues(f, 1);
  if (at == nullptr) return {};
  return std::vector<uint8_t>(at, at + QuantCount(f.info));
}

bool SameScales(const std::vector<float>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (std::fabs(v[i] - v[i - 1]) >= FLT_TRUE_MIN) return false;
  }
  return true;
}

bool SameShifts(const std::vector<uint8_t>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != v[i - 1]) return false;
  }
  return true;
}

// The real dimensions or strides of the extension: `count` u32 at the extension's `offset`.
std::vector<uint32_t> RealList(const DisasFeature& f, int32_t offset, const char* field) {
  const uint32_t count = f.extend.real_dim_count;
  const uint8_t* at = f.model->record().Zone(f.extend_at + offset, count, 4, field);
  std::vector<uint32_t> values(count);
  if (count != 0) std::memcpy(values.data(), at, 4 * uint64_t{count});
  return values;
}

std::string FeatureDescription(const DisasFeature& f) {
  return f.model->Description(f.info_at, f.info.description_offset, "feature description");
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// A JSON entry after the first: ",\n", the indentation, the key and " : ".
void Key(DisasOutput& out, const char* indent, const char* key) { out.Printf(",\n%s\"%s\" : ", indent, key); }

void JsonArray(DisasOutput& out, const uint32_t* values, size_t count) {
  out.Write("[");
  for (size_t i = 0; i < count; ++i) out.Printf(i == 0 ? "%u" : ", %u", values[i]);
  out.Write("]");
}

void JsonScale(DisasOutput& out, float value, bool first) {
  if (!first) out.Write(", ");
  // JSON has no form for an infinity or a NaN.
  if (!std::isfinite(value)) {
    out.Write("null");
  } else {
    out.Printf("%.20f", static_cast<double>(value));
  }
}

constexpr const char kI3[] = "      ";
constexpr const char kI4[] = "        ";

}  // namespace

const char* OutputByName(uint32_t definer) {
  return qxrtInternalGetOperatorTypeName(definer > 0x7fffffffu ? 0 : static_cast<int32_t>(definer));
}

void PrintDims(const uint32_t dims[4], DisasOutput& out) {
  out.Printf("n=%u,h=%u,w=%u,c=%u", dims[0], dims[1], dims[2], dims[3]);
}

void PrintDimList(const std::vector<uint32_t>& values, DisasOutput& out) {
  out.Write("(");
  for (size_t i = 0; i < values.size(); ++i) out.Printf(i == 0 ? "%u" : ",%u", values[i]);
  out.Write(")");
}

uint32_t FeatureAlignedSize(const DisasFeature& feature) {
  uint32_t size = 0;
  const int32_t status = qxrtInternalGetFeatureAlignedByteSize(&size, reinterpret_cast<const uint8_t*>(&feature.info));
  DISAS_FATAL_CHECK(status == 0, static_cast<uint32_t>(status));
  return size;
}

void PrintFeatureText(const DisasFeature& feature, DisasOutput& out) {
  const FeatureInfo& f = feature.info;
  const bool constant = (f.flags & kFeatureConstant) != 0;
  out.Printf("%c[%u] ", constant ? 'C' : 'F', f.feature_id);
  out.Printf("name=\"%s\", definer= %s, dim=", EscapeListingText(FeatureName(feature)).c_str(),
             OutputByName(f.definer));
  PrintDims(f.valid_dims, out);
  if (std::memcmp(f.valid_dims, f.aligned_dims, sizeof f.valid_dims) != 0) {
    out.Write(" (");
    PrintDims(f.aligned_dims, out);
    out.Write(")");
  }
  if (feature.has_extend) {
    const FeatureInfoExtend& e = feature.extend;
    if (e.real_dim_count != 0) out.Printf(", real_dim_num=%u", e.real_dim_count);
    if (e.real_dims_offset != 0) {
      out.Write(", real_dim=");
      PrintDimList(RealList(feature, e.real_dims_offset, "real dimensions"), out);
    }
    if (e.real_strides_offset != 0) {
      out.Write(", real_stride=");
      PrintDimList(RealList(feature, e.real_strides_offset, "real strides"), out);
    }
  }
  out.Printf(", %s", ElementTypeName(f.element_type));
  if (f.element_type != ELEMENT_TYPE_INT8) {
    out.Printf(" %s", (f.flags & kFeatureBigEndian) != 0 ? "big endian" : "little endian");
  }
  if ((f.flags & kFeatureModelInputFlag) != 0) {
    out.Printf(", input_source=%s", InputSourceName(f.input_source));
    if (f.input_source == INPUT_SOURCE_PYRAMID) out.Printf(", pyramid_stride=%u", f.size_c);
    if (f.input_source == INPUT_SOURCE_RESIZER) {
      out.Printf(", ROI_size_alignment(HxW)=%ux%u", f.size_a, f.size_b);
      out.Printf(", step=%s", (f.flags & kFeatureResizerAligned) != 0 ? "aligned" : "traditional");
    }
  }
  out.Printf(", layout=%s", LayoutName(f.layout));
  if ((f.flags & kFeatureRunLengthPerLine) != 0) out.Write(" (line RLE)");
  if ((f.flags & kFeatureRunLengthPerBlock) != 0) out.Write(" (HWC RLE)");
  if ((f.flags_2 & 1) != 0) out.Write(" (EACH N RLE)");
  if (f.header_size != 0) out.Printf(" header_size=%u", f.header_size);
  out.Printf(", location=%s+0x%x", RegionName(f.region_type), f.region_offset);
  out.Printf(", aligned total byte size=%u", FeatureAlignedSize(feature));
  if (f.element_type != kFloat32) {
    if (constant) {
      out.Write(", constant");
    } else if ((f.flags & kFeatureQuantByScale) != 0) {
      const std::vector<float> scales = Scales(feature);
      if (scales.size() >= 2 && !SameScales(scales)) {
        out.Write(", scale=(");
        for (size_t i = 0; i < scales.size(); ++i)
          out.Printf(i == 0 ? "%.20f" : ", %.20f", static_cast<double>(scales[i]));
        out.Write(")");
      } else {
        out.Printf(", scale=(%.20f, ...)", scales.empty() ? 0.0 : static_cast<double>(scales[0]));
      }
    } else {
      const std::vector<uint8_t> shifts = Shifts(feature);
      if (shifts.size() >= 2 && !SameShifts(shifts)) {
        out.Write(", shift=(");
        for (size_t i = 0; i < shifts.size(); ++i) out.Printf(i == 0 ? "%u" : ", %u", shifts[i]);
        out.Write(")");
      } else {
        out.Printf(", shift=(%u, ...)", shifts.empty() ? 0u : shifts[0]);
      }
    }
  }
  const std::string description = FeatureDescription(feature);
  if (!description.empty()) out.Printf(", description=%s", EscapeListingText(description).c_str());
  if (f.dynamic_n_index >= 0) out.Printf(", dynamic n index=%d", f.dynamic_n_index);
}

std::string EscapeJson(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void PrintJsonString(const std::string& text, DisasOutput& out) {
  out.Write(EscapeJson(text));
  out.Write("\"");
}

void PrintJsonDescription(DisasOutput& out, const std::string& text, const char* indent) {
  Key(out, indent, "description");
  out.Write("\"");
  PrintJsonString(text, out);
}

void PrintFeatureJson(const DisasFeature& feature, DisasOutput& out) {
  const FeatureInfo& f = feature.info;
  out.Printf("%s{\n", kI3);
  out.Printf("%s\"feature name\" : \"", kI4);
  PrintJsonString(FeatureName(feature), out);
  Key(out, kI4, "feature id");
  out.Printf("%u", f.feature_id);
  Key(out, kI4, "is constant");
  out.Write(Bool((f.flags & kFeatureConstant) != 0));
  Key(out, kI4, "definer");
  out.Printf("\"%s\"", OutputByName(f.definer));
  Key(out, kI4, "dynamic n index");
  out.Printf("%d", f.dynamic_n_index);
  Key(out, kI4, "valid dim");
  JsonArray(out, f.valid_dims, 4);
  Key(out, kI4, "aligned dim");
  JsonArray(out, f.aligned_dims, 4);
  uint32_t padding[4];
  for (int i = 0; i < 4; ++i) padding[i] = f.aligned_dims[i] - f.valid_dims[i];
  Key(out, kI4, "padding size");
  JsonArray(out, padding, 4);
  if (feature.has_extend) {
    const FeatureInfoExtend& e = feature.extend;
    if (e.real_dim_count != 0) {
      Key(out, kI4, "real dim num");
      out.Printf("%u", e.real_dim_count);
    }
    if (e.real_dims_offset != 0) {
      const std::vector<uint32_t> dims = RealList(feature, e.real_dims_offset, "real dimensions");
      Key(out, kI4, "real dim");
      JsonArray(out, dims.data(), dims.size());
    }
    if (e.real_strides_offset != 0) {
      const std::vector<uint32_t> strides = RealList(feature, e.real_strides_offset, "real strides");
      Key(out, kI4, "real stride");
      JsonArray(out, strides.data(), strides.size());
    }
  }
  Key(out, kI4, "element type name");
  out.Printf("\"%s\"", ElementTypeName(f.element_type));
  Key(out, kI4, "element type id");
  out.Printf("%u", f.element_type);
  uint32_t bits = 0;
  DISAS_FATAL_CHECK(qxrtGetElementBitSize(&bits, f.element_type) == 0, qxrtErrorIllegalElementType);
  Key(out, kI4, "element type size");
  out.Printf("%u", bits / 8);
  Key(out, kI4, "big endian");
  out.Write(Bool((f.flags & kFeatureBigEndian) != 0));
  Key(out, kI4, "little endian");
  out.Write(Bool((f.flags & kFeatureBigEndian) == 0));
  Key(out, kI4, "is model input");
  out.Write(Bool((f.flags & kFeatureModelInputFlag) != 0));
  if ((f.flags & kFeatureModelInputFlag) != 0) {
    const char* source = InputSourceName(f.input_source);
    Key(out, kI4, "input source");
    out.Printf("\"%s\"", source);
    if (f.input_source == INPUT_SOURCE_RESIZER) {
      const bool aligned = (f.flags & kFeatureResizerAligned) != 0;
      Key(out, kI4, "resizer ROI height alignment");
      out.Printf("%u", f.size_a);
      Key(out, kI4, "resizer ROI width alignment");
      out.Printf("%u", f.size_b);
      Key(out, kI4, "resizer step algorithm");
      out.Printf("\"%s\"", aligned ? "aligned" : "traditional");
      Key(out, kI4, "is aligned resizer step algorithm");
      out.Write(Bool(aligned));
      Key(out, kI4, "is traditional resizer step algorithm");
      out.Write(Bool(!aligned));
    }
    if (f.input_source == INPUT_SOURCE_PYRAMID) {
      Key(out, kI4, "pyramid stride");
      out.Printf("%u", f.size_c);
    }
  }
  const char* layout = LayoutName(f.layout);
  Key(out, kI4, "layout type name");
  out.Printf("\"%s\"", layout);
  Key(out, kI4, "layout type id");
  out.Printf("%u", f.layout);
  Key(out, kI4, "line RLE");
  out.Write(Bool((f.flags & kFeatureRunLengthPerLine) != 0));
  Key(out, kI4, "HWC RLE");
  out.Write(Bool((f.flags & kFeatureRunLengthPerBlock) != 0));
  const char* region = RegionName(f.region_type);
  Key(out, kI4, "region type");
  out.Printf("%u", f.region_type);
  Key(out, kI4, "region name");
  out.Printf("\"%s\"", region);
  Key(out, kI4, "offset in region");
  out.Printf("%u", f.region_offset);
  const uint32_t size = FeatureAlignedSize(feature);
  Key(out, kI4, "occupied memory size");
  out.Printf("%u", size);
  Key(out, kI4, "header size");
  out.Printf("%u", f.header_size);
  const bool by_scale = f.element_type != kFloat32 && (f.flags & kFeatureQuantByScale) != 0;
  const bool by_shift = f.element_type != kFloat32 && !by_scale;
  Key(out, kI4, "is quantized by scale");
  out.Write(Bool(by_scale));
  Key(out, kI4, "is quantized by shift");
  out.Write(Bool(by_shift));
  Key(out, kI4, "is quantized by nothing");
  out.Write(Bool(f.element_type == kFloat32));
  if (by_scale) {
    const std::vector<float> scales = Scales(feature);
    Key(out, kI4, "is same scale");
    out.Write(Bool(scales.size() < 2 || SameScales(scales)));
    Key(out, kI4, "scale values");
    out.Write("[");
    for (size_t i = 0; i < scales.size(); ++i) JsonScale(out, scales[i], i == 0);
    out.Write("]");
  } else if (by_shift) {
    const std::vector<uint8_t> shifts = Shifts(feature);
    Key(out, kI4, "is same shift");
    out.Write(Bool(shifts.size() < 2 || SameShifts(shifts)));
    Key(out, kI4, "shift values");
    out.Write("[");
    for (size_t i = 0; i < shifts.size(); ++i) out.Printf(i == 0 ? "%u" : ", %u", shifts[i]);
    out.Write("]");
  }
  const std::string description = FeatureDescription(feature);
  if (!description.empty()) PrintJsonDescription(out, description, kI4);
  out.Printf("\n%s}", kI3);
}

}  // namespace qxdk
