// The parameter regions of a packed model's models: collecting them from the records' parameter
// features, merging them again, and the checks of the whole list.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/report.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// The lists here mostly come sorted already: a stable sort would still move every region through
// a buffer from the heap.
template <typename It, typename Less = std::less<>>
void StableSortUnlessSorted(It begin, It end, Less less = {}) {
  if (!std::is_sorted(begin, end, less)) std::stable_sort(begin, end, less);
}

bool Overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

bool SameRegion(const ParamRegion& x, const ParamRegion& y) {
  return x.model_index == y.model_index && x.checksum == y.checksum && x.data_offset == y.data_offset &&
         x.place_offset == y.place_offset && x.member_ids == y.member_ids && x.member_offsets == y.member_offsets &&
         x.data == y.data;
}

// The place, length and model of a region the merge list holds, and the merge of an added one
// into it. The list holds whole regions, or regions being collected from the sections.
uint64_t PlaceOf(const ParamRegion& r) { return r.place_offset; }
uint64_t SizeOf(const ParamRegion& r) { return r.data.size(); }
int32_t ModelOf(const ParamRegion& r) { return r.model_index; }
void MergeInto(ParamRegion& existing, const ParamRegion& added) {
  std::optional<ParamRegion> merged = ParamRegion::Merge(existing, added);
  if (!merged) QXDK_INTERNAL_ERROR();
  existing = std::move(*merged);
}

// A stretch of a collected region's bytes and where the section holds them.
struct Piece {
  uint64_t begin = 0;  // position of its first byte in the section area
  uint64_t end = 0;
  const int8_t* bytes = nullptr;  // the byte at `begin`
};

// A region being collected from the records: its places and members merge as ParamRegion::Merge
// merges them, while its bytes stay in the sections, as the pieces each merge would take from
// either region, and are copied once, when the region is done. Merging whole regions copied the
// growing region at every merge: a network's weights overlap in one chain of features, which
// made a ResNet-50's 28 MB of parameters some 420 MB of copies.
struct CollectedRegion {
  ParamRegion region;  // all but the data
  uint64_t size = 0;
  const int8_t* bytes = nullptr;  // the data of a region that merged nothing
  std::vector<Piece> pieces;      // else its data in order, without a gap

  // The pieces of the data, made for the first merge.
  std::vector<Piece>& Pieces() {
    if (pieces.empty()) pieces.push_back({region.data_offset, region.data_offset + size, bytes});
    return pieces;
  }

  ParamRegion Done() && {
    if (pieces.empty()) {
      region.data.assign(bytes, bytes + size);
    } else {
      region.data.reserve(size);
      for (const Piece& p : pieces) region.data.insert(region.data.end(), p.bytes, p.bytes + (p.end - p.begin));
    }
    if (region.data.size() != size) QXDK_INTERNAL_ERROR();
    region.Validate();
    return std::move(region);
  }
};

uint64_t PlaceOf(const CollectedRegion& r) { return r.region.place_offset; }
uint64_t SizeOf(const CollectedRegion& r) { return r.size; }
int32_t ModelOf(const CollectedRegion& r) { return r.region.model_index; }

// As ParamRegion::Merge: the bytes both hold are the existing region's, the added one gives what
// lies before and after them.
void MergeInto(CollectedRegion& existing, const CollectedRegion& added) {
  ParamRegion& e = existing.region;
  const ParamRegion& a = added.region;
  if (e.model_index != a.model_index) QXDK_INTERNAL_ERROR();
  if (!(a.place_offset < e.place_offset + existing.size && e.place_offset < a.place_offset + added.size)) {
    QXDK_INTERNAL_ERROR();
  }
  if (int64_t{a.data_offset} - e.data_offset != int64_t{a.place_offset} - e.place_offset) QXDK_INTERNAL_ERROR();
  const uint64_t begin = e.data_offset;
  const uint64_t end = begin + existing.size;
  std::vector<Piece>& pieces = existing.Pieces();
  std::vector<Piece> before;
  const auto take = [&](const Piece& p) {
    if (p.begin < begin) before.push_back({p.begin, std::min(p.end, begin), p.bytes});
    if (p.end > end) {
      const uint64_t from = std::max(p.begin, end);
      pieces.push_back({from, p.end, p.bytes + (from - p.begin)});
    }
  };
  if (added.pieces.empty()) {
    take({a.data_offset, a.data_offset + added.size, added.bytes});
  } else {
    for (const Piece& p : added.pieces) take(p);
  }
  pieces.insert(pieces.begin(), before.begin(), before.end());
  const uint64_t merged_begin = std::min<uint64_t>(begin, a.data_offset);
  const uint64_t merged_end = std::max<uint64_t>(end, uint64_t{a.data_offset} + added.size);
  ParamRegion::MergeMembers(e, a, static_cast<uint32_t>(merged_begin), &e.member_ids, &e.member_offsets);
  e.data_offset = static_cast<uint32_t>(merged_begin);
  e.place_offset = std::min(e.place_offset, a.place_offset);
  existing.size = merged_end - merged_begin;
}

// A list of regions that each new region is offered to: the first region in list order that it
// merges with (same model, overlapping places) takes it in, or it joins the end.
// The places are indexed, so an offer looks only at the regions that begin near it.
template <typename Region>
class MergeList {
 public:
  void Offer(Region region) {
    const uint64_t begin = PlaceOf(region);
    const uint64_t end = begin + SizeOf(region);
    size_t best = list_.size();
    auto it = by_place_.lower_bound(end);
    while (it != by_place_.begin()) {
      --it;
      if (it->first + longest_ <= begin) break;
      const Region& r = list_[it->second];
      if (ModelOf(r) == ModelOf(region) && begin < it->first + SizeOf(r)) best = std::min(best, it->second);
    }
    if (best == list_.size()) {
      // Regions mostly come in place order: a hint at the end finds their place at once.
      by_place_.emplace_hint(by_place_.end(), begin, list_.size());
      longest_ = std::max<uint64_t>(longest_, SizeOf(region));
      list_.push_back(std::move(region));
      return;
    }
    Region& merged = list_[best];
    const uint64_t place = PlaceOf(merged);
    MergeInto(merged, region);
    if (PlaceOf(merged) != place) {
      for (auto at = by_place_.find(place); at != by_place_.end(); ++at) {
        if (at->second == best) {
          by_place_.erase(at);
          break;
        }
      }
      by_place_.emplace(PlaceOf(merged), best);
    }
    longest_ = std::max<uint64_t>(longest_, SizeOf(merged));
  }
  std::vector<Region>& list() { return list_; }
  void Reserve(size_t count) { list_.reserve(count); }

 private:
  std::vector<Region> list_;
  std::multimap<uint64_t, size_t> by_place_;
  uint64_t longest_ = 0;
};

}  // namespace

std::vector<const QxmSection*> QxmBuilder::ParamSections() const {
  std::vector<const QxmSection*> params;
  for (const QxmSection& s : sections_) {
    if (s.kind == kSectionParams) params.push_back(&s);
  }
  if (params.size() != names_.size()) QXDK_INTERNAL_ERROR();
  return params;
}

std::vector<ParamRegion> QxmBuilder::CollectModelParams(size_t model) const {
  const QxmSection& record_section = SectionOf(kSectionRecord, model);
  const QxmRecordView record(record_section.data->data(), record_section.size(), model);
  const int32_t infos_offset = record.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset");
  const uint32_t info_count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
  const int32_t param_offset = record.I32(offsetof(ModelRecord, param_offset), "parameter offset");
  const uint8_t* infos = record.Zone(infos_offset, info_count, sizeof(FeatureInfo), "feature infos");
  const std::vector<const QxmSection*> params = ParamSections();

  MergeList<CollectedRegion> added;
  added.Reserve(info_count);
  // The ids met so far, sorted; ids mostly come in rising order and join at the end.
  std::vector<int32_t> ids;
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
    CollectedRegion collected;
    ParamRegion& region = collected.region;
    region.model_index = static_cast<int32_t>(model);
    const auto* begin = reinterpret_cast<const int8_t*>(holder->data->data()) + (place - holder->offset);
    region.checksum = Crc32(begin, size);
    region.data_offset = region.place_offset = static_cast<uint32_t>(place);
    region.member_ids = {static_cast<int32_t>(f.feature_id)};
    region.member_offsets = {0};
    collected.size = size;
    collected.bytes = begin;
    // Feature ids are distinct in a record the compiler made; a repeated one is a corruption.
    const int32_t id = region.member_ids[0];
    if (ids.empty() || ids.back() < id) {
      ids.push_back(id);
    } else {
      const auto at = std::lower_bound(ids.begin(), ids.end(), id);
      if (*at == id) QXDK_CORRUPTED_QXM("Corrupted QXM?");
      ids.insert(at, id);
    }
    added.Offer(std::move(collected));
  }
  std::vector<ParamRegion> regions;
  regions.reserve(added.list().size());
  for (CollectedRegion& collected : added.list()) regions.push_back(std::move(collected).Done());
  return regions;
}

void QxmBuilder::CollectParams(size_t model) { CollectParamsFrom(model, model + 1); }

void QxmBuilder::CollectParamsFrom(size_t first, size_t end) {
  // The other models' regions in their order, then the collected ones; one sort gives what
  // collecting the models one after another gives, the order being total.
  std::vector<ParamRegion> list;
  list.reserve(param_regions_.size());
  for (ParamRegion& r : param_regions_) {
    const auto m = static_cast<size_t>(r.model_index);
    if (m < first || m >= end) list.push_back(std::move(r));
  }
  for (size_t m = first; m < end; ++m) {
    for (ParamRegion& r : CollectModelParams(m)) list.push_back(std::move(r));
  }
  StableSortUnlessSorted(list.begin(), list.end());
  param_regions_ = std::move(list);
}

void QxmBuilder::MergeParams() {
  // Regions of different models never merge: each model's regions are merged among themselves.
  std::vector<MergeList<ParamRegion>> per_model(names_.size());
  for (ParamRegion& r : param_regions_) {
    r.place_offset = r.data_offset;
    if (r.model_index < 0 || static_cast<size_t>(r.model_index) >= per_model.size()) QXDK_INTERNAL_ERROR();
    per_model[static_cast<size_t>(r.model_index)].Offer(std::move(r));
  }
  std::vector<ParamRegion> merged;
  for (MergeList<ParamRegion>& regions : per_model) {
    for (ParamRegion& r : regions.list()) merged.push_back(std::move(r));
  }
  StableSortUnlessSorted(merged.begin(), merged.end());
  param_regions_ = std::move(merged);
  // Collected afresh from the records, the list must come out the same.
  std::vector<ParamRegion> fresh;
  fresh.reserve(param_regions_.size());
  for (size_t m = 0; m < names_.size(); ++m) {
    for (ParamRegion& r : CollectModelParams(m)) fresh.push_back(std::move(r));
  }
  StableSortUnlessSorted(fresh.begin(), fresh.end());
  if (fresh.size() != param_regions_.size()) QXDK_INTERNAL_ERROR();
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!SameRegion(fresh[i], param_regions_[i])) QXDK_INTERNAL_ERROR("No param should change here");
  }
}

void QxmBuilder::CheckParams() const {
  const std::vector<ParamRegion>& list = param_regions_;
  std::vector<std::pair<int32_t, int32_t>> members;
  for (size_t i = 0; i < list.size(); ++i) {
    const ParamRegion& r = list[i];
    if (i > 0 && r < list[i - 1]) QXDK_INTERNAL_ERROR();
    if (r.model_index < 0 || static_cast<size_t>(r.model_index) >= names_.size()) QXDK_INTERNAL_ERROR();
    if (r.data_offset % 16 != 0 || r.place_offset % 16 != 0) QXDK_INTERNAL_ERROR("Unaligned ddr");
    for (int32_t id : r.member_ids) members.emplace_back(r.model_index, id);
  }
  if (!std::is_sorted(members.begin(), members.end())) std::sort(members.begin(), members.end());
  if (std::adjacent_find(members.begin(), members.end()) != members.end()) QXDK_INTERNAL_ERROR("Duplicate param");
  // Two regions overlap only when the later start lies before the earlier end: a sweep over the
  // starts in order compares each region with the few that begin inside it. Equal blobs may lie on
  // one another: that is how shared parameters look.
  const auto overlapping = [&list](auto start_of) {
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    StableSortUnlessSorted(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return start_of(list[a]) < start_of(list[b]); });
    for (size_t a = 0; a < order.size(); ++a) {
      const ParamRegion& x = list[order[a]];
      const uint64_t end = uint64_t{start_of(x)} + x.data.size();
      for (size_t b = a + 1; b < order.size() && start_of(list[order[b]]) < end; ++b) {
        const ParamRegion& y = list[order[b]];
        if (x.checksum == y.checksum && x.data == y.data) continue;
        if (Overlap(start_of(x), x.data.size(), start_of(y), y.data.size())) return true;
      }
    }
    return false;
  };
  if (overlapping([](const ParamRegion& r) { return r.data_offset; })) QXDK_INTERNAL_ERROR();
  if (overlapping([](const ParamRegion& r) { return r.place_offset; })) QXDK_INTERNAL_ERROR();
  // Every parameter feature of a record is some region's member: the model's feature ids, sorted,
  // walk beside the model's part of the sorted members once.
  std::vector<int32_t> ids;
  for (size_t m = 0; m < names_.size(); ++m) {
    const QxmSection& record_section = SectionOf(kSectionRecord, m);
    const QxmRecordView record(record_section.data->data(), record_section.size(), m);
    const uint32_t count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
    const uint8_t* infos = record.Zone(record.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset"),
                                       count, sizeof(FeatureInfo), "feature infos");
    ids.clear();
    for (uint32_t i = 0; i < count; ++i) {
      FeatureInfo f;
      std::memcpy(&f, infos + uint64_t{i} * sizeof(FeatureInfo), sizeof f);
      if (f.region_type == kFeatureParamRegion) ids.push_back(static_cast<int32_t>(f.feature_id));
    }
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    const int32_t model = static_cast<int32_t>(m);
    auto member = std::lower_bound(members.begin(), members.end(), std::pair<int32_t, int32_t>(model, INT32_MIN));
    for (const int32_t id : ids) {
      while (member != members.end() && member->first == model && member->second < id) ++member;
      if (member == members.end() || member->first != model || member->second != id) {
        QXDK_INTERNAL_ERROR("Missing param");
      }
    }
  }
}

}  // namespace qxdk
