// The checks of a packed model's bytes before and after the load copies them: the bounds of the
// header, the model table, every record, zone, string, description and region that the walks
// rely on, the rules a loaded model keeps, and the verification of the regions' checksums. Every
// field is read at its place in the records of qxm_records.h, which the writer fills.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_load_steps.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {
namespace {

// The tags of a description block: four bytes, then its size and its CRC-32, then the data.
constexpr uint8_t kBinaryTag[4] = {'b', 'I', 'n', 0xE0};
constexpr uint8_t kTextTag[4] = {'t', 'X', 't', 0xC0};
constexpr uint32_t kDescriptionSizeAt = 4;
constexpr uint32_t kDescriptionCrcAt = 8;
constexpr uint32_t kDescriptionDataAt = 12;

bool Tagged(const uint8_t* block) {
  return std::memcmp(block, kBinaryTag, 4) == 0 || std::memcmp(block, kTextTag, 4) == 0;
}

// The header without its tag: the smallest header a file may declare.
constexpr uint32_t kUntaggedHeaderSize = offsetof(QxmHeader, tag);
// One entry of the model table per model: the record's offset, then the slot for its name.
constexpr uint32_t kModelTableEntryBytes = 16;

// The dimensions, sizes and strides of one feature entry agree with each other, so that whoever
// sizes a buffer by the byte-size queries can fill it through the dimensions: the valid extent
// lies inside the aligned one (H and W each, and the element count: a split output trades C for
// N), the byte size the queries give holds the aligned elements of a DDR feature (exactly, for a
// model input) and fits 32 bits once rounded up to 16, and each real stride stays inside those
// bytes. `extend` is the entry's extension, or null. Entries of an element type the table lacks
// are left to the queries (14).
bool FeatureSizesAgree(const FeatureInfo& f, const uint8_t* extend) {
  using Wide = unsigned __int128;
  const uint32_t* aligned = f.aligned_dims;
  const uint32_t* valid = f.valid_dims;
  const bool input = (f.flags & kFeatureModelInputFlag) != 0 || f.region_type == 1;
  if (valid[1] > aligned[1] || valid[2] > aligned[2]) return false;
  // A model input has no split form: each of its valid N frames lies in its share of the aligned
  // bytes, and the run starts one batch per aligned N of them.
  if (input && (valid[0] > aligned[0] || valid[3] > aligned[3])) return false;
  const auto elements = [](const uint32_t* d) { return Wide{uint64_t{d[0]} * d[1]} * (uint64_t{d[2]} * d[3]); };
  if (elements(valid) > elements(aligned)) return false;
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, f.element_type) != qxrtSuccess) return true;
  // The bytes of the aligned elements without and with the run-length factor, below 2^102 and
  // 2^103 before the batch: at most 2^135 would not fit, so each is bounded first.
  constexpr Wide kLarge = Wide{1} << 64;
  const Wide plane = Wide{uint64_t{aligned[1]} * aligned[2]} * (uint64_t{aligned[3]} * bits) / 8;
  const bool encoded = (f.flags & (kFeatureRunLengthPerBlock | kFeatureRunLengthPerLine)) != 0 || (f.flags_2 & 1) != 0;
  const Wide per_batch = plane * (encoded ? 2 : 1) + f.header_size;
  const Wide plain = per_batch >= kLarge ? kLarge : (plane + f.header_size) * aligned[0];
  const Wide by_dims = per_batch >= kLarge ? kLarge : per_batch * aligned[0];
  // The byte size the queries give: the stored size of the source's field, else by the dimensions.
  const uint32_t word = f.input_source == 2   ? f.size_a
                        : f.input_source == 1 ? f.size_c
                        : f.size_c != 0       ? f.size_c
                                              : f.size_a;
  Wide size = word == 0 ? by_dims : word == 0xFFFFFFFFu ? 0 : word;
  size = (size + 15) / 16 * 16;
  if (size > 0xFFFFFFF0u) return false;
  // Image inputs are sized by their planes and strides and constants may be stored compressed;
  // the buffer of any other feature holds its aligned elements. A feature stored as occupying no
  // bytes is taken at its word, except a model input, which the programs fill through its
  // dimensions.
  const bool zero_marker = word == 0xFFFFFFFFu && !input;
  if (f.input_source == 0 && (f.flags & kFeatureConstant) == 0 && !zero_marker && size < plain) return false;
  // The writer pads only what the accelerator writes (a compressed or variable output takes more
  // than its elements); a model input read from DDR is stored at the bytes of its aligned
  // elements, which the programs allocate, fill and dump. A larger size is no layout of ours.
  if (f.input_source == 0 && input && word != 0 && size > (by_dims + 15) / 16 * 16) return false;
  if (extend == nullptr || Rd32(extend + offsetof(FeatureInfoExtend, head_magic)) != kFeatureInfoExtendHeadMagic ||
      RdI32(extend + offsetof(FeatureInfoExtend, real_dims_offset)) == 0 ||
      RdI32(extend + offsetof(FeatureInfoExtend, real_strides_offset)) == 0) {
    return true;
  }
  const uint8_t* dims = extend + RdI32(extend + offsetof(FeatureInfoExtend, real_dims_offset));
  const uint8_t* strides = extend + RdI32(extend + offsetof(FeatureInfoExtend, real_strides_offset));
  for (uint32_t i = 0; i < Rd32(extend + offsetof(FeatureInfoExtend, real_dim_count)); ++i) {
    const uint32_t dim = Rd32(dims + 4 * i);
    if (dim != 0 && Wide{Rd32(strides + 4 * i)} * (dim - 1) + (bits + 7) / 8 > size) return false;
  }
  return true;
}

// The dynamic-N values of a run are numbered from 0 by the groups of features that share one N,
// and every group starts at a feature of its model, so an index names one of the model's
// `feature_count` entries or, when negative, none: the run instance keeps one value per index.
bool DynamicNIndexIn(int32_t index, uint32_t feature_count) {
  return index < 0 || static_cast<uint32_t>(index) < feature_count;
}

// The register slots of a function call, and the type of the one that follows a dynamic N.
constexpr uint32_t kFunccallRegisterSlots = sizeof(FunccallInfo::registers) / sizeof(FunccallRegisterSlot);
constexpr uint32_t kDynamicNRegister = 14;

// A zone of `count` entries of `entry` bytes at `start`, inside [low, low + span).
bool InSpan(const uint8_t* start, uint64_t count, uint64_t entry, const uint8_t* low, uint64_t span) {
  if (count == 0) return true;
  if (start < low) return false;
  const uint64_t at = static_cast<uint64_t>(start - low);
  return at <= span && count * entry <= span - at;
}

bool StringIn(const uint8_t* start, const uint8_t* low, uint64_t span) {
  if (start < low || static_cast<uint64_t>(start - low) >= span) return false;
  return std::memchr(start, 0, span - static_cast<uint64_t>(start - low)) != nullptr;
}

// A description lies inside its record: the queries read it from the CPU copy, which holds the
// records alone. Its first four bytes (where a tag would be) are always there.
bool DescriptionIn(const uint8_t* start, const uint8_t* record, uint64_t record_size) {
  if (!InSpan(start, 1, 4, record, record_size)) return false;
  if (Tagged(start)) {
    return InSpan(start, 1, kDescriptionDataAt, record, record_size) &&
           InSpan(start + kDescriptionDataAt, Rd32(start + kDescriptionSizeAt), 1, record, record_size);
  }
  return StringIn(start, record, record_size);
}

// A zone of the model record: where its offset field and its count field are.
struct RecordZone {
  size_t offset_field;
  size_t count_field;
  uint64_t entry_bytes;
};

// The regions of the file that a record points at: instructions, parameters, debug records and
// the dynamic region (whose size is DynamicRegionSize).
struct RecordRegion {
  size_t offset_field;
  size_t size_field;
  size_t crc_field;
};
constexpr RecordRegion kInstRegion{offsetof(ModelRecord, inst_offset), offsetof(ModelRecord, inst_size),
                                   offsetof(ModelRecord, inst_crc)};
constexpr RecordRegion kParamRegion{offsetof(ModelRecord, param_offset), offsetof(ModelRecord, param_size),
                                    offsetof(ModelRecord, param_crc)};
constexpr RecordRegion kDebugRegion{offsetof(ModelRecord, debug_offset), offsetof(ModelRecord, debug_size),
                                    offsetof(ModelRecord, debug_crc)};
constexpr size_t kDynamicOffsetField = offsetof(ModelRecord, dynamic_offset);
constexpr size_t kDynamicCrcField = offsetof(ModelRecord, dynamic_crc);

// The model inputs and outputs: lists of feature handles, parts of the handle table.
constexpr RecordZone kFeatureLists[] = {
    {offsetof(ModelRecord, inputs_offset), offsetof(ModelRecord, input_count), 8},
    {offsetof(ModelRecord, outputs_offset), offsetof(ModelRecord, output_count), 8},
};

}  // namespace

namespace qxm_load {

uint32_t DynamicRegionSize(const uint8_t* record) {
  qxrt_version_t version;
  std::memcpy(&version, record + offsetof(ModelRecord, version), sizeof version);
  const qxrt_version_t runtime = qxrtInternalVersionRecord(version);
  qxrt_version_t v370{};
  v370.major = 3;
  v370.minor = 7;
  if (qxrtInternalCompareVersion(runtime, v370) < 0) {
    return 8 * Rd32(record + offsetof(ModelRecord, legacy_dynamic_words));
  }
  return Rd32(record + offsetof(ModelRecord, dynamic_size));
}

bool HasExtension(const uint8_t* record) {
  return std::memcmp(record + offsetof(ModelRecord, extension_mark), kModelInfoExtensionMark, 3) == 0;
}

bool ByteChecker::InFile(const uint8_t* start, uint64_t length) const {
  const auto at_address = reinterpret_cast<uintptr_t>(start);
  if (at_address < bytes_) return false;
  const uint64_t at = at_address - bytes_;
  return at <= size_ && length <= size_ - at;
}

bool ByteChecker::Check() const {
  if (size_ < kQxmMagicSize + kUntaggedHeaderSize) return false;
  const uint8_t* header = reinterpret_cast<const uint8_t*>(bytes_) + kQxmMagicSize;
  const uint64_t avail = size_ - kQxmMagicSize;
  const uint32_t header_size = Rd32(header + offsetof(QxmHeader, table_offset));
  const uint32_t count = Rd32(header + offsetof(QxmHeader, model_count));
  // Sizes and offsets keep every record and zone aligned for the reads of its words.
  if (header_size < kUntaggedHeaderSize || header_size > avail || header_size % 8 != 0) return false;
  if (uint64_t{count} * kModelTableEntryBytes > avail - header_size) return false;
  const uint8_t* table = header + header_size;
  // Every model is of the file's march: the runtime and the drivers take it from the record.
  uint32_t march = 0;
  if (model_rules_ && qxrtInternalGetMarchFromMagic(&march, reinterpret_cast<const void*>(bytes_)) != qxrtSuccess) {
    return false;
  }
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = static_cast<uint32_t>(Rd64(table + 8 * i));
    if (uint64_t{offset} + kModelInfoExtendStart > avail) return false;
    const uint32_t record_size = Rd32(header + offset + offsetof(ModelRecord, record_size));
    if (record_size < kModelInfoExtendStart || uint64_t{offset} + record_size > avail || record_size % 8 != 0 ||
        offset % 8 != 0) {
      return false;
    }
    if (!CheckRecord(header + offset, record_size)) return false;
    if (model_rules_ && Rd32(header + offset + offsetof(ModelRecord, march)) != march) return false;
    offsets.push_back(offset);
  }
  // Records must not overlap: the CPU copy holds each one once.
  std::sort(offsets.begin(), offsets.end());
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] == offsets[i - 1]) return false;
    const uint32_t previous_size = Rd32(header + offsets[i - 1] + offsetof(ModelRecord, record_size));
    if (offsets[i - 1] + uint64_t{previous_size} > offsets[i]) return false;
  }
  return true;
}

bool ByteChecker::CheckRecord(const uint8_t* record, uint32_t record_size, bool copy) const {
  const bool extended = HasExtension(record);
  if (extended && record_size < sizeof(ModelRecord)) return false;
  auto zone = [&](const RecordZone& z) {
    return RdI32(record + z.offset_field) % (z.entry_bytes % 8 == 0 ? 8 : 4) == 0 &&
           InSpan(record + RdI32(record + z.offset_field), Rd32(record + z.count_field), z.entry_bytes, record,
                  record_size);
  };
  const RecordZone zones[] = {
      {offsetof(ModelRecord, feature_handles_offset), offsetof(ModelRecord, feature_count), 8},
      {offsetof(ModelRecord, feature_info_offset), offsetof(ModelRecord, feature_info_count), sizeof(FeatureInfo)},
      {offsetof(ModelRecord, segments_offset), offsetof(ModelRecord, segment_count), sizeof(SegmentInfo)},
      {offsetof(ModelRecord, funccalls_offset), offsetof(ModelRecord, funccall_count), sizeof(FunccallInfo)},
      kFeatureLists[0],
      kFeatureLists[1],
  };
  for (const RecordZone& z : zones) {
    if (!zone(z)) return false;
  }
  // Strings end inside the string zone (or the record when it has none).
  const uint8_t* strings = record + RdI32(record + offsetof(ModelRecord, strings_offset));
  uint64_t string_span = Rd32(record + offsetof(ModelRecord, string_bytes));
  if (string_span == 0 || !InSpan(strings, 1, string_span, record, record_size)) {
    strings = record;
    string_span = record_size;
  }
  if (!StringIn(record + RdI32(record + offsetof(ModelRecord, name_offset)), strings, string_span)) return false;
  const uint32_t info_count = Rd32(record + offsetof(ModelRecord, feature_info_count));
  const uint8_t* infos = record + RdI32(record + offsetof(ModelRecord, feature_info_offset));
  const uint8_t* handles = record + RdI32(record + offsetof(ModelRecord, feature_handles_offset));
  const uint32_t handle_count = Rd32(record + offsetof(ModelRecord, feature_count));
  for (uint32_t i = 0; i < handle_count && !copy; ++i) {
    const int32_t index = static_cast<int32_t>(Rd64(handles + 8 * i));
    if (index < 0 || static_cast<uint32_t>(index) >= info_count) return false;
  }
  // The input and output lists are parts of the handle table.
  for (const RecordZone& list : kFeatureLists) {
    if (Rd32(record + list.count_field) != 0 &&
        !InSpan(record + RdI32(record + list.offset_field), Rd32(record + list.count_field), 8, handles,
                uint64_t{handle_count} * 8)) {
      return false;
    }
  }
  for (uint32_t i = 0; i < info_count; ++i) {
    const uint8_t* info = infos + i * sizeof(FeatureInfo);
    if (Rd32(info + offsetof(FeatureInfo, feature_id)) >= info_count) return false;
    if (!StringIn(info + RdI32(info + offsetof(FeatureInfo, name_offset)), strings, string_span)) return false;
    const int32_t description = RdI32(info + offsetof(FeatureInfo, description_offset));
    if (description != 0 && !DescriptionIn(info + description, record, record_size)) return false;
    // The quantisation values the queries point at: one per N or per C, scales of four bytes.
    FeatureInfo f;
    std::memcpy(&f, info, sizeof f);
    if (f.values_offset % 4 != 0) return false;
    const uint64_t values = (f.flags & kFeatureConstant) != 0 ? f.valid_dims[0] : f.valid_dims[3];
    if (f.element_type != 5 &&
        !InSpan(info + f.values_offset, values, (f.flags & kFeatureQuantByScale) != 0 ? 4 : 1, record, record_size)) {
      return false;
    }
  }
  const int32_t description = RdI32(record + offsetof(ModelRecord, description_offset));
  if (description != 0 && !DescriptionIn(record + description, record, record_size)) return false;
  // Regions of the file.
  const struct {
    size_t offset_field;
    uint64_t size;
  } regions[] = {{kInstRegion.offset_field, Rd32(record + kInstRegion.size_field)},
                 {kParamRegion.offset_field, Rd32(record + kParamRegion.size_field)},
                 {kDebugRegion.offset_field, Rd32(record + kDebugRegion.size_field)},
                 {kDynamicOffsetField, DynamicRegionSize(record)}};
  for (const auto& region : regions) {
    if (region.size != 0 && !InFile(record + RdI32(record + region.offset_field), region.size)) return false;
  }
  // Segments and their function calls.
  const uint8_t* segments = record + RdI32(record + offsetof(ModelRecord, segments_offset));
  const uint32_t segment_count = Rd32(record + offsetof(ModelRecord, segment_count));
  const uint8_t* segment_extends = nullptr;
  const uint8_t* feature_extends_at = nullptr;
  // The extension's offsets count from the extension's own start.
  const uint8_t* extension = record + kModelInfoExtendStart;
  if (extended && Rd32(record + offsetof(ModelRecord, extend.head_magic)) == kModelInfoExtendHeadMagic &&
      Rd32(record + offsetof(ModelRecord, extend.tail_magic)) == kModelInfoExtendTailMagic &&
      Rd32(record + offsetof(ModelRecord, extend.size)) == sizeof(ModelInfoExtend)) {
    const int32_t segment_extends_offset = RdI32(record + offsetof(ModelRecord, extend.segment_extends_offset));
    segment_extends = extension + segment_extends_offset;
    if (!InSpan(segment_extends, segment_count, sizeof(SegmentInfoExtend), record, record_size)) return false;
    const int32_t feature_extends = RdI32(record + offsetof(ModelRecord, extend.feature_extends_offset));
    if (segment_extends_offset % 4 != 0 || feature_extends % 4 != 0) return false;
    if (feature_extends != 0) {
      const uint8_t* extends = extension + feature_extends;
      if (!InSpan(extends, info_count, sizeof(FeatureInfoExtend), record, record_size)) return false;
      for (uint32_t i = 0; i < info_count; ++i) {
        const uint8_t* e = extends + i * sizeof(FeatureInfoExtend);
        const uint32_t dims = Rd32(e + offsetof(FeatureInfoExtend, real_dim_count));
        const int32_t real_dims = RdI32(e + offsetof(FeatureInfoExtend, real_dims_offset));
        const int32_t real_strides = RdI32(e + offsetof(FeatureInfoExtend, real_strides_offset));
        if (real_dims % 4 != 0 || real_strides % 4 != 0) return false;
        if ((real_dims != 0 && !InSpan(e + real_dims, dims, 4, record, record_size)) ||
            (real_strides != 0 && !InSpan(e + real_strides, dims, 4, record, record_size))) {
          return false;
        }
      }
      feature_extends_at = extends;
    }
  }
  for (uint32_t i = 0; i < info_count && model_rules_; ++i) {
    FeatureInfo f;
    std::memcpy(&f, infos + i * sizeof(FeatureInfo), sizeof f);
    const uint8_t* extend =
        feature_extends_at != nullptr ? feature_extends_at + i * sizeof(FeatureInfoExtend) : nullptr;
    if (!FeatureSizesAgree(f, extend)) return false;
    if (!DynamicNIndexIn(f.dynamic_n_index, info_count)) return false;
  }
  // A model input comes from DDR (0), the resizer (1) or the pyramid (2): the programs that
  // prepare a run's inputs know no other source. The queries reach the entry that the listed
  // entry's own index names.
  const uint8_t* input_list = record + RdI32(record + offsetof(ModelRecord, inputs_offset));
  for (uint32_t i = 0; i < Rd32(record + offsetof(ModelRecord, input_count)) && model_rules_ && !copy; ++i) {
    const uint8_t* listed = infos + static_cast<uint32_t>(Rd64(input_list + 8 * i)) * sizeof(FeatureInfo);
    const uint8_t* queried = infos + Rd32(listed + offsetof(FeatureInfo, feature_id)) * sizeof(FeatureInfo);
    if (Rd32(listed + offsetof(FeatureInfo, input_source)) > 2 ||
        Rd32(queried + offsetof(FeatureInfo, input_source)) > 2) {
      return false;
    }
  }
  for (uint32_t s = 0; s < segment_count; ++s) {
    const uint8_t* segment = segments + s * sizeof(SegmentInfo);
    if (segment + RdI32(segment + offsetof(SegmentInfo, record_offset)) != record) return false;
    const int32_t inputs = RdI32(segment + offsetof(SegmentInfo, inputs_offset));
    const int32_t outputs = RdI32(segment + offsetof(SegmentInfo, outputs_offset));
    const int32_t funccalls = RdI32(segment + offsetof(SegmentInfo, funccalls_offset));
    if (inputs % 8 != 0 || outputs % 8 != 0 || funccalls % 4 != 0) return false;
    if (!InSpan(segment + inputs, Rd32(segment + offsetof(SegmentInfo, input_count)), 8, record, record_size) ||
        !InSpan(segment + outputs, Rd32(segment + offsetof(SegmentInfo, output_count)), 8, record, record_size)) {
      return false;
    }
    const uint8_t* calls = segment + funccalls;
    const uint32_t call_count = Rd32(segment + offsetof(SegmentInfo, funccall_count));
    if (!InSpan(calls, call_count, sizeof(FunccallInfo), record, record_size)) return false;
    // An accelerator segment gives the run its records: one without function calls would leave
    // a run instance nothing to submit and no way past the segment.
    if (model_rules_ && Rd32(segment + offsetof(SegmentInfo, operator_type)) == 0 && call_count == 0) return false;
    for (uint32_t c = 0; c < call_count; ++c) {
      const uint8_t* call = calls + c * sizeof(FunccallInfo);
      for (uint32_t r = 0; r < kFunccallRegisterSlots && model_rules_; ++r) {
        const uint8_t* slot = call + offsetof(FunccallInfo, registers) + r * sizeof(FunccallRegisterSlot);
        if (Rd32(slot + offsetof(FunccallRegisterSlot, type)) == kDynamicNRegister &&
            !DynamicNIndexIn(RdI32(slot + offsetof(FunccallRegisterSlot, a)), info_count)) {
          return false;
        }
      }
      if (call[offsetof(FunccallInfo, is_dynamic)] != 0 &&
          (!InFile(call + RdI32(call + offsetof(FunccallInfo, inst_offset)),
                   Rd32(call + offsetof(FunccallInfo, inst_bytes))) ||
           !InFile(call + RdI32(call + offsetof(FunccallInfo, jit_words_offset)),
                   uint64_t{8} * Rd32(call + offsetof(FunccallInfo, inst_count))))) {
        return false;
      }
      // A static call's instructions are whole words of the instruction region, which the
      // simulators and the device fetch from.
      const uint8_t* region = record + RdI32(record + offsetof(ModelRecord, inst_offset));
      const uint8_t* first = call + RdI32(call + offsetof(FunccallInfo, inst_offset));
      const uint32_t inst_bytes = Rd32(call + offsetof(FunccallInfo, inst_bytes));
      if (model_rules_ && call[offsetof(FunccallInfo, is_dynamic)] == 0 && inst_bytes != 0 &&
          (!InSpan(first, 1, inst_bytes, region, Rd32(record + offsetof(ModelRecord, inst_size))) ||
           (first - region) % 8 != 0)) {
        return false;
      }
    }
    if (segment_extends != nullptr) {
      const uint8_t* e = segment_extends + s * sizeof(SegmentInfoExtend);
      const uint32_t rois = Rd32(e + offsetof(SegmentInfoExtend, roi_count));
      const int32_t rois_offset = RdI32(e + offsetof(SegmentInfoExtend, rois_offset));
      const int32_t roi_inputs_offset = RdI32(e + offsetof(SegmentInfoExtend, roi_inputs_offset));
      // The entries lie 260 bytes apart: what must be aligned is where the offsets lead inside
      // the record, not the offsets themselves; a segment without regions points nowhere.
      if (model_rules_ && Rd32(e + offsetof(SegmentInfoExtend, single_dynamic_n)) != 0 &&
          !DynamicNIndexIn(RdI32(e + offsetof(SegmentInfoExtend, dynamic_n_index)), info_count)) {
        return false;
      }
      const int64_t at = e - record;
      if (rois != 0 && ((at + rois_offset) % 4 != 0 || (at + roi_inputs_offset) % 8 != 0)) return false;
      if (!InSpan(e + rois_offset, rois, sizeof(RoiEntry), record, record_size) ||
          !InSpan(e + roi_inputs_offset, rois, 8, record, record_size)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace qxm_load

int32_t CheckPackedModelBytes(const uint8_t* bytes, uint64_t size, bool model_rules) {
  if (bytes == nullptr || !qxm_load::ByteChecker(reinterpret_cast<uintptr_t>(bytes), size, model_rules).Check()) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  return qxrtSuccess;
}

}  // namespace qxdk

using namespace qxdk;

// ---- Verification ----

extern "C" int32_t qxrtVerifyQXM(const void* address) {
  if (address == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, bytes) != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // Every read stays inside the size the header declares.
  const uint8_t* header = bytes + kQxmMagicSize;
  const uint64_t declared = uint64_t{Rd32(header + offsetof(QxmHeader, byte_size_after_magic))} + kQxmMagicSize;
  if (declared < kQxmMagicSize + kUntaggedHeaderSize) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  int32_t status = CheckPackedModelBytes(bytes, declared);
  if (status != qxrtSuccess) return status;
  const uint8_t* table = header + Rd32(header + offsetof(QxmHeader, table_offset));
  std::vector<std::pair<const uint8_t*, uint32_t>> verified;
  int32_t result = qxrtSuccess;
  auto check = [&](const uint8_t* start, uint32_t size, uint32_t stored) {
    if (size == 0) return true;
    const std::pair<const uint8_t*, uint32_t> region{start, size};
    if (std::find(verified.begin(), verified.end(), region) != verified.end()) return true;
    if (Crc32(start, size) != stored) {
      QXRT_REPORT_ERROR(qxrtErrorQXMCRC32VerifyFail);
      if (result == qxrtSuccess) result = qxrtErrorQXMCRC32VerifyFail;
      return false;
    }
    verified.push_back(region);
    return true;
  };
  auto check_description = [&](const uint8_t* block) {
    if (!Tagged(block)) return;
    check(block + kDescriptionDataAt, Rd32(block + kDescriptionSizeAt), Rd32(block + kDescriptionCrcAt));
  };
  const uint32_t count = Rd32(header + offsetof(QxmHeader, model_count));
  for (uint32_t m = 0; m < count; ++m) {
    const uint8_t* record = header + static_cast<uint32_t>(Rd64(table + 8 * m));
    const bool failed_before = result != qxrtSuccess;
    const struct {
      size_t offset_field;
      uint32_t size;
      size_t crc_field;
    } regions[] = {{kInstRegion.offset_field, Rd32(record + kInstRegion.size_field), kInstRegion.crc_field},
                   {kParamRegion.offset_field, Rd32(record + kParamRegion.size_field), kParamRegion.crc_field},
                   {kDynamicOffsetField, qxm_load::DynamicRegionSize(record), kDynamicCrcField},
                   {kDebugRegion.offset_field, Rd32(record + kDebugRegion.size_field), kDebugRegion.crc_field}};
    bool stream_failed = false;
    for (const auto& region : regions) {
      if (!check(record + RdI32(record + region.offset_field), region.size, Rd32(record + region.crc_field))) {
        stream_failed = true;
        break;
      }
    }
    if (stream_failed && !failed_before) break;
    const int32_t description = RdI32(record + offsetof(ModelRecord, description_offset));
    if (description != 0) check_description(record + description);
    const uint8_t* handles = record + RdI32(record + offsetof(ModelRecord, feature_handles_offset));
    const uint8_t* infos = record + RdI32(record + offsetof(ModelRecord, feature_info_offset));
    const uint32_t handle_count = Rd32(record + offsetof(ModelRecord, feature_count));
    for (const RecordZone& list : kFeatureLists) {
      const uint8_t* features = record + RdI32(record + list.offset_field);
      for (uint32_t i = 0; i < Rd32(record + list.count_field); ++i) {
        const uint64_t wanted = Rd64(features + 8 * i);
        for (uint32_t h = 0; h < handle_count; ++h) {
          if (Rd64(handles + 8 * h) != wanted) continue;
          const uint8_t* info = infos + static_cast<int32_t>(wanted) * sizeof(FeatureInfo);
          const int32_t feature_description = RdI32(info + offsetof(FeatureInfo, description_offset));
          if (feature_description != 0) check_description(info + feature_description);
          break;
        }
      }
    }
  }
  return result;
}
