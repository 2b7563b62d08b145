// Forming, merging and ordering parameter regions.
#include "qxm/param_region.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "common/report.h"
#include "qxm/qxm_builder.h"

namespace qxdk {

namespace {

// Length decides before content, so {9} sorts below {1, 2}. The cast makes a negative element
// large: -1 becomes 0xFFFFFFFF and sorts above 5.
template <typename T>
int CompareAsUnsigned(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<uint32_t>(a[i]);
    const auto y = static_cast<uint32_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// One past the region's last byte in section positions. The sum is taken in 64 bits because offset
// plus size can exceed 32 bits.
uint64_t End(const ParamRegion& r) { return uint64_t{r.data_offset} + r.data.size(); }

}  // namespace

int CompareInt32Vectors(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  return CompareAsUnsigned(a, b);
}
int CompareInt32Vectors(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return CompareAsUnsigned(a, b);
}

// Equal offsets pass, so two members may start at the same byte, but a repeated id does not.
void ParamRegion::Validate() const {
  if (member_ids.empty()) QXDK_INTERNAL_ERROR();
  if (member_offsets.size() != member_ids.size()) QXDK_INTERNAL_ERROR();
  for (size_t i = 0; i < member_offsets.size(); ++i) {
    // The bound is strict, so a region without data can never pass: its required member would have
    // no byte to start at.
    if (member_offsets[i] >= data.size()) QXDK_INTERNAL_ERROR();
    if (i > 0 && member_offsets[i] < member_offsets[i - 1]) QXDK_INTERNAL_ERROR();
  }
  const std::set<int32_t> distinct(member_ids.begin(), member_ids.end());
  if (distinct.size() != member_ids.size()) QXDK_INTERNAL_ERROR();
}

// Cuts the union of both data ranges at their four ends and copies each piece from a region that
// covers it. The inputs stay untouched. Two regions that share a member id end in the internal
// error of Validate.
std::optional<ParamRegion> ParamRegion::Merge(const ParamRegion& existing, const ParamRegion& added) {
  const ParamRegion& e = existing;
  const ParamRegion& a = added;
  if (e.model_index != a.model_index) return std::nullopt;
  const uint64_t e_place_end = uint64_t{e.place_offset} + e.data.size();
  const uint64_t a_place_end = uint64_t{a.place_offset} + a.data.size();
  if (!(a.place_offset < e_place_end && e.place_offset < a_place_end)) return std::nullopt;
  // Both regions must have the same distance between data and place offsets. Only then does an
  // overlap in place mean the same overlap in data, which leaves no gap between the pieces below.
  if (int64_t{a.data_offset} - e.data_offset != int64_t{a.place_offset} - e.place_offset) QXDK_INTERNAL_ERROR();

  // With e at 100..200 and a at 150..260 the sorted bounds are 100, 150, 200, 260: the first two
  // pieces come from e, the last from a.
  uint64_t bounds[4] = {e.data_offset, a.data_offset, End(e), End(a)};
  std::sort(std::begin(bounds), std::end(bounds));
  ParamRegion merged;
  merged.model_index = e.model_index;
  // The checksum is carried over from the existing region, not computed again over the merged
  // bytes.
  merged.checksum = e.checksum;
  merged.data_offset = std::min(e.data_offset, a.data_offset);
  merged.place_offset = std::min(e.place_offset, a.place_offset);
  merged.data.reserve(bounds[3] - bounds[0]);
  for (size_t i = 0; i + 1 < 4; ++i) {
    const uint64_t x = bounds[i];
    const uint64_t y = bounds[i + 1];
    // Ends that coincide give an empty piece.
    if (x == y) continue;
    const ParamRegion* from = nullptr;
    // The existing region is asked first, so its bytes win where both hold data.
    if (x >= e.data_offset && y <= End(e)) {
      from = &e;
    } else if (x >= a.data_offset && y <= End(a)) {
      from = &a;
    } else {
      QXDK_CORRUPTED_QXM("Should not reach here");
    }
    const auto begin = from->data.begin() + static_cast<std::ptrdiff_t>(x - from->data_offset);
    merged.data.insert(merged.data.end(), begin, begin + static_cast<std::ptrdiff_t>(y - x));
  }
  if (merged.data.size() != bounds[3] - bounds[0]) QXDK_INTERNAL_ERROR();

  MergeMembers(e, a, merged.data_offset, &merged.member_ids, &merged.member_offsets);
  merged.Validate();
  return merged;
}

void ParamRegion::MergeMembers(const ParamRegion& existing, const ParamRegion& added, uint32_t data_offset,
                               std::vector<int32_t>* ids, std::vector<uint32_t>* offsets) {
  std::vector<std::pair<uint32_t, int32_t>> members;
  members.reserve(existing.member_ids.size() + added.member_ids.size());
  for (const ParamRegion* r : {&existing, &added}) {
    for (size_t i = 0; i < r->member_ids.size(); ++i) {
      // Rebases the offset: a member at 8 in a region starting at 150 lands at 58 when the merged
      // data starts at 100.
      members.emplace_back(r->member_offsets[i] + r->data_offset - data_offset, r->member_ids[i]);
    }
  }
  // Sorting the pairs by offset first gives the non-decreasing offsets that Validate demands.
  std::stable_sort(members.begin(), members.end());
  ids->clear();
  offsets->clear();
  for (const auto& [offset, id] : members) {
    offsets->push_back(offset);
    ids->push_back(id);
  }
}

// Every field takes part, so two regions are equivalent only when they are equal in all of them.
bool operator<(const ParamRegion& x, const ParamRegion& y) {
  if (x.place_offset != y.place_offset) return x.place_offset < y.place_offset;
  if (x.data_offset != y.data_offset) return x.data_offset < y.data_offset;
  if (x.data.size() != y.data.size()) return x.data.size() > y.data.size();
  if (x.model_index != y.model_index)
    return static_cast<uint32_t>(x.model_index) < static_cast<uint32_t>(y.model_index);
  if (const int c = CompareInt32Vectors(x.member_ids, y.member_ids); c != 0) return c < 0;
  if (const int c = CompareInt32Vectors(x.member_offsets, y.member_offsets); c != 0) return c < 0;
  if (x.checksum != y.checksum) return x.checksum < y.checksum;
  return std::lexicographical_compare(x.data.begin(), x.data.end(), y.data.begin(), y.data.end());
}

ParamPlaceIndex::ParamPlaceIndex(const std::vector<ParamRegion>& regions) : regions_(regions) {
  for (size_t i = 0; i < regions.size(); ++i) {
    // A negative model index shares slot 0. Find skips such entries by checking the region's own
    // index.
    const auto model = static_cast<size_t>(regions[i].model_index < 0 ? 0 : regions[i].model_index);
    if (model >= models_.size()) models_.resize(model + 1);
    models_[model].by_place.push_back(i);
    // The longest data of the slot limits how far back Find has to walk.
    models_[model].longest = std::max<uint64_t>(models_[model].longest, regions[i].data.size());
  }
  for (ModelIndex& m : models_) {
    // The list is ordered by place first, so each model's indices mostly are already.
    const auto by_place = [&regions](size_t a, size_t b) { return regions[a].place_offset < regions[b].place_offset; };
    if (!std::is_sorted(m.by_place.begin(), m.by_place.end(), by_place)) {
      std::stable_sort(m.by_place.begin(), m.by_place.end(), by_place);
    }
  }
}

const ParamRegion* ParamPlaceIndex::Find(int32_t model, int64_t place,
                                         const std::function<bool(const ParamRegion&)>& accept) const {
  if (model < 0 || static_cast<size_t>(model) >= models_.size()) return nullptr;
  const ModelIndex& m = models_[static_cast<size_t>(model)];
  // The regions that start at or before the place, walked back while one could still reach it.
  auto it = std::upper_bound(m.by_place.begin(), m.by_place.end(), place,
                             [this](int64_t p, size_t i) { return p < int64_t{regions_[i].place_offset}; });
  // The list size stands for "nothing found".
  size_t best = regions_.size();
  while (it != m.by_place.begin()) {
    --it;
    const ParamRegion& r = regions_[*it];
    // Earlier entries start no later and are no longer than `longest`, so none can reach the place
    // either. With longest 50 and place 200, a start at 150 ends the walk, since the end is
    // exclusive.
    if (int64_t{r.place_offset} + static_cast<int64_t>(m.longest) <= place) break;
    if (r.model_index != model) continue;
    if (place < int64_t{r.place_offset} + static_cast<int64_t>(r.data.size()) && (!accept || accept(r))) {
      // The walk goes on after a hit because the lowest list index wins, not the nearest start.
      best = std::min(best, *it);
    }
  }
  // The pointer leads into the caller's list and holds only while that list is unchanged.
  return best == regions_.size() ? nullptr : &regions_[best];
}

}  // namespace qxdk
