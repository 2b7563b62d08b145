// The parameter regions of a packed model's models: collecting them from the records' parameter
// features, merging them again, and the checks of the whole list.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "common/report.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/crc32.h"
#include "runtime/element_type.h"
#include "runtime/qxm_records.h"

namespace qxdk {

namespace {

bool Overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

bool SameRegion(const ParamRegion& x, const ParamRegion& y) {
  return x.model_index == y.model_index && x.checksum == y.checksum && x.data_offset == y.data_offset &&
         x.place_offset == y.place_offset && x.member_ids == y.member_ids && x.member_offsets == y.member_offsets &&
         x.data == y.data;
}

// Offers `region` to `list`: the first region it merges with is replaced by the merged one, or it
// joins the end.
void MergeInto(std::vector<ParamRegion>& list, ParamRegion region) {
  for (ParamRegion& existing : list) {
    if (std::optional<ParamRegion> merged = ParamRegion::Merge(existing, region)) {
      existing = std::move(*merged);
      return;
    }
  }
  list.push_back(std::move(region));
}

}  // namespace

std::vector<const QxmSection*> QxmBuilder::ParamSections() const {
  std::vector<const QxmSection*> params;
  for (const QxmSection& s : sections_) {
    if (s.kind == kSectionParams) params.push_back(&s);
  }
  if (params.size() != names_.size()) QXDK_INTERNAL_ERROR();
  return params;
}

void QxmBuilder::CollectParams(size_t model) {
  const QxmSection& record_section = SectionOf(kSectionRecord, model);
  const QxmRecordView record(record_section.data->data(), record_section.size(), model);
  const int32_t infos_offset = record.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset");
  const uint32_t info_count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
  const int32_t param_offset = record.I32(offsetof(ModelRecord, param_offset), "parameter offset");
  const uint8_t* infos = record.Zone(infos_offset, info_count, sizeof(FeatureInfo), "feature infos");
  const std::vector<const QxmSection*> params = ParamSections();

  std::vector<ParamRegion> added;
  for (uint32_t i = 0; i < info_count; ++i) {
    FeatureInfo f;
    std::memcpy(&f, infos + uint64_t{i} * sizeof(FeatureInfo), sizeof f);
    if (f.region_type != kFeatureParamRegion) continue;
    uint32_t bits = 0;
    if (qxrtGetElementBitSize(&bits, f.element_type) != 0) QXDK_CORRUPTED_QXM("Corrupted QXM?");
    const uint32_t stored = f.input_source == 2 ? f.size_a : f.size_c;
    const uint64_t size = FeatureOccupiedBytes(f, bits);
    // No section is 4 GiB long: a larger size can only come from a corrupted record.
    if (stored == 0xFFFFFFFFu || size == 0 || size > 0xFFFFFFFFu) QXDK_CORRUPTED_QXM("Corrupted QXM?");
    const int64_t place = int64_t{record_section.offset} + param_offset + f.region_offset;
    const QxmSection* holder = nullptr;
    for (const QxmSection* s : params) {
      if (place >= int64_t{s->offset} && place + static_cast<int64_t>(size) <= int64_t{s->offset} + s->size()) {
        holder = s;
        break;
      }
    }
    if (holder == nullptr) QXDK_CORRUPTED_QXM("should not reach here. param should not across region boundary");
    ParamRegion region;
    region.model_index = static_cast<int32_t>(model);
    const auto* begin = reinterpret_cast<const int8_t*>(holder->data->data()) + (place - holder->offset);
    region.data.assign(begin, begin + size);
    region.checksum = Crc32(region.data.data(), region.data.size());
    region.data_offset = region.place_offset = static_cast<uint32_t>(place);
    region.member_ids = {static_cast<int32_t>(f.feature_id)};
    region.member_offsets = {0};
    region.Validate();
    // Feature ids are distinct in a record the compiler made; a repeated one is a corruption.
    for (const ParamRegion& existing : added) {
      for (int32_t id : existing.member_ids) {
        if (id == region.member_ids[0]) QXDK_CORRUPTED_QXM("Corrupted QXM?");
      }
    }
    MergeInto(added, std::move(region));
  }
  // The other models' regions in their order, then this model's.
  std::vector<ParamRegion> list;
  list.reserve(param_regions_.size() + added.size());
  for (ParamRegion& r : param_regions_) {
    if (r.model_index != static_cast<int32_t>(model)) list.push_back(std::move(r));
  }
  for (ParamRegion& r : added) list.push_back(std::move(r));
  std::stable_sort(list.begin(), list.end());
  param_regions_ = std::move(list);
}

void QxmBuilder::MergeParams() {
  std::vector<ParamRegion> merged;
  for (ParamRegion& r : param_regions_) {
    r.place_offset = r.data_offset;
    MergeInto(merged, std::move(r));
  }
  std::stable_sort(merged.begin(), merged.end());
  param_regions_ = std::move(merged);
  const std::vector<ParamRegion> before = param_regions_;
  for (size_t i = 0; i < names_.size(); ++i) CollectParams(i);
  if (param_regions_.size() != before.size()) QXDK_INTERNAL_ERROR();
  for (size_t i = 0; i < before.size(); ++i) {
    if (!SameRegion(param_regions_[i], before[i])) QXDK_INTERNAL_ERROR("No param should change here");
  }
}

void QxmBuilder::CheckParams() const {
  const std::vector<ParamRegion>& list = param_regions_;
  std::set<std::pair<int32_t, int32_t>> members;
  for (size_t i = 0; i < list.size(); ++i) {
    const ParamRegion& r = list[i];
    if (i > 0 && r < list[i - 1]) QXDK_INTERNAL_ERROR();
    if (r.model_index < 0 || static_cast<size_t>(r.model_index) >= names_.size()) QXDK_INTERNAL_ERROR();
    if (r.data_offset % 16 != 0 || r.place_offset % 16 != 0) QXDK_INTERNAL_ERROR("Unaligned ddr");
    for (int32_t id : r.member_ids) {
      if (!members.emplace(r.model_index, id).second) QXDK_INTERNAL_ERROR("Duplicate param");
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      const ParamRegion& x = list[i];
      const ParamRegion& y = list[j];
      // Equal blobs may lie on one another: that is how shared parameters look.
      if (x.checksum == y.checksum && x.data == y.data) continue;
      if (Overlap(x.data_offset, x.data.size(), y.data_offset, y.data.size())) QXDK_INTERNAL_ERROR();
      if (Overlap(x.place_offset, x.data.size(), y.place_offset, y.data.size())) QXDK_INTERNAL_ERROR();
    }
  }
  for (size_t m = 0; m < names_.size(); ++m) {
    const QxmSection& record_section = SectionOf(kSectionRecord, m);
    const QxmRecordView record(record_section.data->data(), record_section.size(), m);
    const uint32_t count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
    const uint8_t* infos = record.Zone(record.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset"),
                                       count, sizeof(FeatureInfo), "feature infos");
    for (uint32_t i = 0; i < count; ++i) {
      FeatureInfo f;
      std::memcpy(&f, infos + uint64_t{i} * sizeof(FeatureInfo), sizeof f);
      if (f.region_type != kFeatureParamRegion) continue;
      if (members.count({static_cast<int32_t>(m), static_cast<int32_t>(f.feature_id)}) == 0) {
        QXDK_INTERNAL_ERROR("Missing param");
      }
    }
  }
}

}  // namespace qxdk
