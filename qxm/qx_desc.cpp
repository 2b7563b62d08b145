// The model description builder: references, strings, the zone layout and the record's bytes.
#include "qxm/qx_desc.h"

#include <cstring>
#include <limits>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

namespace {

// Collects the parts of one model's description and turns them into the bytes of its record. The
// Add methods append to a list and hand back an index or an offset, which stays in the records'
// offset fields while the builder is filled. AssignZones then lays out the zones and overwrites
// those indexes with offsets in place, and ToBinary copies the lists out in the same zone order.
// BinarySize ties the two together: both compare their own running position with it, so a change
// to one list's layout has to be made in all three.
constexpr uint64_t kSectionAlignment = kQxmSectionAlignment;

uint64_t Align16(uint64_t v) { return (v + 15) / 16 * 16; }
uint64_t Align64K(uint64_t v) { return (v + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment; }

// A zone size as the cursor takes it: anything beyond the signed 32-bit range is negative, which
// the cursor reports as a zone that is too large.
int32_t ZoneSize(uint64_t size) {
  // 2147483647 still passes as it is; 2147483648 becomes -1 instead of wrapping in the cast.
  return size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(size);
}

// Resolves the signed 32-bit field at byte `field_offset` of `object` for a structure at `base`.
template <typename T>
void ResolveField(const DescriptionZones& zones, uint32_t base, T& object, size_t field_offset) {
  // The field is copied out and back with memcpy because it is known only by its byte offset in T.
  // On entry it holds a reference index, on return the offset, so resolving one field twice would
  // take an offset for an index.
  int32_t value;
  auto* bytes = reinterpret_cast<uint8_t*>(&object);
  std::memcpy(&value, bytes + field_offset, sizeof value);
  zones.ResolveReference(static_cast<int32_t>(base), &value);
  std::memcpy(bytes + field_offset, &value, sizeof value);
}

// Writes the bytes of a list of entries at `out + cursor` and moves the cursor past them and the
// zero padding to the next multiple of 16.
template <typename T>
void AppendEntries(uint8_t* out, uint64_t& cursor, const std::vector<T>& entries) {
  // An empty vector may have a null data pointer, which memcpy must not get. The cursor then stays
  // put, since it is already a multiple of 16.
  if (!entries.empty()) std::memcpy(out + cursor, entries.data(), entries.size() * sizeof(T));
  cursor = Align16(cursor + entries.size() * sizeof(T));
}

}  // namespace

uint32_t QxDesc::AddReference(uint32_t zone, uint32_t offset) {
  // References are only appended, so indexes handed out earlier keep their meaning.
  zones.references.push_back({zone, CheckedCast<int32_t>(offset)});
  return CheckedCast<uint32_t>(zones.references.size() - 1);
}

uint32_t QxDesc::AddString(const std::string& text) {
  const uint32_t offset = string_bytes;
  // The sum is made in 64 bits so that CheckedCast sees the true total, not a wrapped one. "abc"
  // takes 4 bytes with its NUL, "abcd" takes 8. Equal texts are stored again, each at its own
  // offset.
  string_bytes = CheckedCast<uint32_t>(uint64_t{string_bytes} + AlignCeil<uint64_t>(text.size() + 1, 4));
  strings.push_back(text);
  return offset;
}

int32_t QxDesc::AddStringReference(const std::string& text) {
  return CheckedCast<int32_t>(AddReference(kZoneStrings, AddString(text)));
}

uint32_t QxDesc::AddTableWords(const std::vector<uint32_t>& words) {
  const uint32_t offset = table_bytes;
  // Three words advance the zone by 12 bytes. An empty list advances it by nothing, so the next
  // run gets the same offset.
  table_bytes = CheckedCast<uint32_t>(uint64_t{table_bytes} + uint64_t{4} * words.size());
  table_runs.push_back(words);
  return offset;
}

uint32_t QxDesc::BinarySize() const {
  // Sizes come from the lists, not from the record's counts, and each zone is rounded up by
  // itself: three handles are 24 bytes and count as 32.
  const uint64_t size =
      sizeof(ModelRecord) + Align16(8 * feature_handles.size()) + Align16(sizeof(FeatureInfo) * features.size()) +
      Align16(sizeof(FeatureInfoExtend) * feature_extends.size()) + Align16(sizeof(SegmentInfo) * segments.size()) +
      Align16(sizeof(SegmentInfoExtend) * segment_extends.size()) + Align16(sizeof(FunccallInfo) * funccalls.size()) +
      Align16(sizeof(FunccallInfoExtend) * funccall_extends.size()) + Align16(value_bytes) + Align16(string_bytes) +
      Align16(sizeof(RoiEntry) * rois.size()) + Align16(table_bytes);
  return CheckedCast<uint32_t>(size);
}

void QxDesc::AssignZones() {
  // Zone numbers are the order of the AddZone calls below, so that order has to match QxDescZone.
  // Only the starts and the cursor are reset here; the references stay, because the fields
  // resolved further down index into them.
  zones.zone_starts.clear();
  zones.cursor = 0;
  const ModelRecord& r = record;
  zones.AddZone(ZoneSize(sizeof(ModelRecord)));
  zones.AddZone(ZoneSize(uint64_t{8} * r.feature_count));
  zones.AddZone(ZoneSize(uint64_t{sizeof(FeatureInfo)} * r.feature_info_count));
  // Sized by the feature count, as the extension list holds one entry per feature; segments and
  // function calls follow the same pattern.
  zones.AddZone(ZoneSize(uint64_t{sizeof(FeatureInfoExtend)} * r.feature_info_count));
  zones.AddZone(ZoneSize(uint64_t{sizeof(SegmentInfo)} * r.segment_count));
  zones.AddZone(ZoneSize(uint64_t{sizeof(SegmentInfoExtend)} * r.segment_count));
  zones.AddZone(ZoneSize(uint64_t{sizeof(FunccallInfo)} * r.funccall_count));
  zones.AddZone(ZoneSize(uint64_t{sizeof(FunccallInfoExtend)} * r.funccall_count));
  zones.AddZone(ZoneSize(value_bytes));
  zones.AddZone(ZoneSize(string_bytes));
  if (r.extend.roi_count != rois.size()) QXDK_INTERNAL_ERROR();
  zones.AddZone(ZoneSize(uint64_t{sizeof(RoiEntry)} * r.extend.roi_count));

  // The counts size the zones, the lists the record: a disagreement shows here.
  const uint64_t s = BinarySize();
  const uint64_t t = Align16(table_bytes);
  // At this point the cursor stands behind zone 10. The tables are taken off the binary size
  // because zone 11 gets more than its 16-byte rounding.
  if (static_cast<uint64_t>(zones.cursor) != s - t) {
    QXDK_INTERNAL_ERROR("qxdesc byte size is invalid when relocating.");
  }
  // Zone 11 is padded so that the instructions start on a 64 KiB file boundary for a record at
  // file byte 208; the parameters likewise after the instructions.
  const uint64_t tables_start = s - t;
  // With tables at 4000 and 100 bytes of them, 4000 + 100 + 208 rounds up to 65536. Taking off 208
  // and 4000 leaves a zone of 61328 bytes, so the instructions start at 65328 in the record, which
  // is file byte 65536.
  zones.AddZone(ZoneSize(Align64K(tables_start + table_bytes + kSingleRecordFileOffset) - kSingleRecordFileOffset -
                         tables_start));
  uint64_t e = static_cast<uint64_t>(zones.cursor);
  // The region already starts on a boundary, so an empty one gets size 0 and the next zone starts
  // at the same place.
  zones.AddZone(ZoneSize(Align64K(e + r.inst_size + kSingleRecordFileOffset) - e - kSingleRecordFileOffset));
  e = static_cast<uint64_t>(zones.cursor);
  zones.AddZone(ZoneSize(Align64K(e + r.param_size + kSingleRecordFileOffset) - e - kSingleRecordFileOffset));
  // Nothing after these two regions needs a 64 KiB boundary, so they go in with their plain sizes.
  zones.AddZone(ZoneSize(r.dynamic_size));
  zones.AddZone(ZoneSize(r.debug_size));

  // These are byte positions of offset fields within ModelRecord. They are resolved without a
  // test, so each must hold a valid reference index by now. The base is 0 because the record opens
  // the description.
  for (size_t field : {128, 140, 144, 148, 152, 164, 188, 200, 216, 224, 232, 240,
                       248, 256, 264, 272, 280, 288, 296, 304, 344, 348, 180}) {
    ResolveField(zones, 0, record, field);
  }
  // Offsets in the extension count from the extension's own start, not from the start of the
  // record.
  for (size_t field : {8, 20, 28}) ResolveField(zones, kModelInfoExtendStart, record.extend, field);

  const auto zone = [this](uint32_t z) { return zones.zone_starts.at(z); };
  for (size_t i = 0; i < features.size(); ++i) {
    // An entry's offsets are relative to that entry, so the base changes with i: a target at 2000
    // seen from an entry at 1500 is stored as 500.
    const auto base = static_cast<uint32_t>(zone(kZoneFeatureInfos) + sizeof(FeatureInfo) * i);
    for (size_t field : {0, 8, 12, 96}) ResolveField(zones, base, features[i], field);
  }
  for (size_t i = 0; i < feature_extends.size(); ++i) {
    const auto base = static_cast<uint32_t>(zone(kZoneFeatureInfoExtends) + sizeof(FeatureInfoExtend) * i);
    FeatureInfoExtend& e = feature_extends[i];
    // Zero means there is no such array and is left as it is, so reference index 0 cannot be used
    // for these two fields.
    if (e.real_dims_offset != 0) ResolveField(zones, base, e, offsetof(FeatureInfoExtend, real_dims_offset));
    if (e.real_strides_offset != 0) ResolveField(zones, base, e, offsetof(FeatureInfoExtend, real_strides_offset));
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto base = static_cast<uint32_t>(zone(kZoneSegments) + sizeof(SegmentInfo) * i);
    for (size_t field : {0, 4, 16, 32, 40, 44, 56, 64, 28}) ResolveField(zones, base, segments[i], field);
  }
  for (size_t i = 0; i < segment_extends.size(); ++i) {
    const auto base = static_cast<uint32_t>(zone(kZoneSegmentExtends) + sizeof(SegmentInfoExtend) * i);
    SegmentInfoExtend& e = segment_extends[i];
    ResolveField(zones, base, e, offsetof(SegmentInfoExtend, rois_offset));
    ResolveField(zones, base, e, offsetof(SegmentInfoExtend, roi_inputs_offset));
    // A segment without calls has no call extension to point to, and its field is set to 0
    // whatever it held. The test on i is needed because the two list lengths are compared only in
    // ToBinary.
    if (i < segments.size() && segments[i].funccall_count > 0) {
      ResolveField(zones, base, e, offsetof(SegmentInfoExtend, funccall_extends_offset));
    } else {
      e.funccall_extends_offset = 0;
    }
  }
  for (size_t i = 0; i < funccalls.size(); ++i) {
    const auto base = static_cast<uint32_t>(zone(kZoneFunccalls) + sizeof(FunccallInfo) * i);
    for (size_t field : {0, 16, 12}) ResolveField(zones, base, funccalls[i], field);
  }
}

void QxDesc::ToBinary(uint8_t* out) const {
  // A full set of zone starts shows that AssignZones has run; before that the offset fields still
  // hold reference indexes.
  if (zones.zone_starts.size() != kZoneCount) QXDK_INTERNAL_ERROR("some zone(s) in qxdesc have unset offset.");
  if (segment_extends.size() != segments.size()) QXDK_INTERNAL_ERROR();
  if (funccall_extends.size() != funccalls.size()) QXDK_INTERNAL_ERROR();
  std::memcpy(out, &record, sizeof(ModelRecord));
  uint64_t cursor = sizeof(ModelRecord);
  if (feature_handles.empty()) QXDK_INTERNAL_ERROR("feature handle is empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, feature_handles);
  if (features.empty()) QXDK_INTERNAL_ERROR("feature info is empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, features);
  if (feature_extends.empty()) QXDK_INTERNAL_ERROR("feature info extend is empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, feature_extends);
  if (segments.empty()) QXDK_INTERNAL_ERROR("segment info is empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, segments);
  if (segment_extends.empty()) QXDK_INTERNAL_ERROR("segment info extend is empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, segment_extends);
  // Function calls and their extensions may be empty, unlike the lists around them.
  AppendEntries(out, cursor, funccalls);
  AppendEntries(out, cursor, funccall_extends);
  for (const std::vector<uint8_t>& run : value_runs) {
    if (!run.empty()) std::memcpy(out + cursor, run.data(), run.size());
    // Runs are padded to 4 bytes, so a run of 5 moves the cursor by 8. This has to match how
    // value_bytes was summed.
    cursor += AlignCeil<uint64_t>(run.size(), 4);
  }
  cursor = Align16(cursor);
  for (const std::string& text : strings) {
    std::memcpy(out + cursor, text.data(), text.size());  // the NUL and the padding are zeros already
    cursor += AlignCeil<uint64_t>(text.size() + 1, 4);
  }
  cursor = Align16(cursor);
  if (rois.empty()) QXDK_INTERNAL_ERROR("rois are empty when converting QxDesc to binary.");
  AppendEntries(out, cursor, rois);
  for (const std::vector<uint32_t>& run : table_runs) {
    if (!run.empty()) std::memcpy(out + cursor, run.data(), run.size() * 4);
    cursor += run.size() * 4;
  }
  cursor = Align16(cursor);
  // Catches byte counters that went out of step with their lists, such as value_bytes against
  // value_runs.
  if (cursor != BinarySize()) QXDK_INTERNAL_ERROR("qxdesc byte size is invalid when converting to binary.");
}

}  // namespace qxdk
