// The dependence index of the precise tracker window, for every slot capacity.
#include "backend/slot_tracker/dependence_index.h"

#include <algorithm>

#include "backend/slot_tracker/dependency_analysis.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

const Tensor* RootOf(const Tensor* tensor) {
  const Tensor* parent = tensor->GetParent();
  return parent != nullptr ? parent : tensor;
}

// The buckets from `first` to `last`, both included, as bits.
uint64_t BucketRun(uint32_t first, uint32_t last) {
  return (last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1) & ~((uint64_t{1} << first) - 1);
}

template <size_t Bits, typename F>
void ForEachBit(const std::bitset<Bits>& bits, F&& f) {
  for (size_t i = bits._Find_first(); i < Bits; i = bits._Find_next(i)) f(static_cast<uint32_t>(i));
}

}  // namespace

template <uint32_t N, uint32_t W>
DependenceIndex<N, W>::DependenceIndex(const MarchConfig& march, uint32_t slice_unit, const std::vector<Entry>& window)
    : march_(march),
      window_(window),
      slot_count_(std::min<uint32_t>(march.slice_num / slice_unit, N)),
      accesses_of_(2 * static_cast<size_t>(slot_count_), 0) {
  const uint32_t last_line = std::max<uint32_t>(march.slice_height, 1) - 1;
  while ((last_line >> line_shift_) >= kBuckets) ++line_shift_;
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::Clear() {
  for (size_t i = 0; i < slots_used_; ++i) accesses_of_[slots_[i].key] = 0;
  slots_used_ = 0;
  rows_used_ = 0;
  const auto clear_ids = [](std::array<Found, 8>& sets, uint8_t& used) {
    for (uint32_t id = 0; id < 8; ++id) {
      if ((used >> id) & 1) sets[id].Clear();
    }
    used = 0;
  };
  clear_ids(regions_, regions_used_);
  clear_ids(registers_, registers_used_);
  clear_ids(extra_registers_, extra_registers_used_);
  stored_.clear();
  loaded_or_viewed_.clear();
  bundles_.clear();
}

template <uint32_t N, uint32_t W>
uint32_t DependenceIndex<N, W>::BucketOf(uint32_t line) const {
  return std::min<uint32_t>(line >> line_shift_, kBuckets - 1);
}

template <uint32_t N, uint32_t W>
uint32_t DependenceIndex<N, W>::NewRow() {
  const size_t first = rows_used_ * kRowWords;
  if (first == words_.size()) {
    words_.resize(first + kRowWords, 0);
  } else {
    std::fill_n(words_.begin() + static_cast<std::ptrdiff_t>(first), kRowWords, 0);
  }
  ++rows_used_;
  return static_cast<uint32_t>(first);
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::AddLines(uint32_t slot, Access access, const TouchedRange& range, uint32_t position) {
  const uint32_t key = slot * 2 + access;
  if (accesses_of_[key] == 0) {
    if (slots_used_ == slots_.size()) slots_.emplace_back();
    SlotAccesses& fresh = slots_[slots_used_];
    fresh.key = key;
    fresh.tested.clear();
    fresh.buckets = 0;
    fresh.words = 0;
    accesses_of_[key] = static_cast<uint32_t>(++slots_used_);
  }
  SlotAccesses& accesses = slots_[accesses_of_[key] - 1];
  // The lines of a range that is not well formed are not where its pieces say, for the overlap test.
  if (!range.IsWellFormed()) {
    accesses.tested.push_back(position);
    return;
  }
  const uint32_t word = position / 64;
  if (((accesses.words >> word) & 1) == 0) {
    accesses.rows[word] = NewRow();
    accesses.word_buckets[word] = 0;
    accesses.words |= uint64_t{1} << word;
  }
  uint64_t* row = &words_[accesses.rows[word]];
  const uint64_t bit = uint64_t{1} << (position % 64);
  // `starts`: 1 for the sets of the lower pieces that start at or before each bucket, 2 for those
  // of the upper pieces.
  const auto add_piece = [&](uint32_t begin, uint32_t end, uint32_t starts) {
    const uint32_t first = BucketOf(begin);
    const uint32_t last = BucketOf(end - 1);
    for (uint32_t b = first; b <= last; ++b) row[3 * b] |= bit;
    for (uint32_t b = first; b < kBuckets; ++b) row[3 * b + starts] |= bit;
    const uint64_t lines = BucketRun(first, last);
    accesses.buckets |= lines;
    accesses.word_buckets[word] |= lines;
  };
  constexpr uint32_t kLower = 1;
  constexpr uint32_t kUpper = 2;
  if (!range.IsWrapped()) {
    add_piece(range.touched_begin, range.touched_end, kLower);
    return;
  }
  add_piece(range.touched_begin, range.range_end, kUpper);
  if (range.range_begin < range.touched_end) {
    add_piece(range.range_begin, range.touched_end, kLower);
  } else {
    // An empty second piece still meets, in the overlap test, a piece around its position.
    accesses.tested.push_back(position);
  }
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchLines(uint32_t slot, Access access, const TouchedRange& range, Found& found) const {
  const uint32_t record = accesses_of_[slot * 2 + access];
  if (record == 0 || range.IsEmpty()) return;
  const SlotAccesses& accesses = slots_[record - 1];
  // The overlap test checks its argument against every non-empty range it meets.
  if (!range.IsWellFormed()) QXDK_INTERNAL_ERROR("Invalid touched in range.");
  // `whole`: the runs of buckets (one per piece) that this range covers whole, so that an entry with
  // a line there shares a line inside the owned lines of both; `part`: buckets it covers in part.
  std::array<std::pair<uint32_t, uint32_t>, 2> whole;
  uint32_t runs = 0;
  uint64_t part = 0;
  const uint32_t width = 1u << line_shift_;
  const auto match_piece = [&](uint32_t begin, uint32_t end) {
    if (begin == end) {
      // An empty piece meets the pieces around its position (the overlap test decides).
      part |= uint64_t{1} << BucketOf(begin);
      return;
    }
    // The last bucket also holds every line past it: it is never covered whole.
    const uint32_t whole_begin = (begin + width - 1) >> line_shift_;
    const uint32_t whole_end = std::min<uint32_t>(end >> line_shift_, kBuckets - 1);
    const uint64_t lines = BucketRun(BucketOf(begin), BucketOf(end - 1));
    if (whole_begin < whole_end) {
      whole[runs++] = {whole_begin, whole_end - 1};
      part |= lines & ~BucketRun(whole_begin, whole_end - 1);
    } else {
      part |= lines;
    }
  };
  if (range.IsWrapped()) {
    match_piece(range.touched_begin, range.range_end);
    match_piece(range.range_begin, range.touched_end);
  } else {
    match_piece(range.touched_begin, range.touched_end);
  }
  part &= accesses.buckets;
  // Every entry that a run or a bucket covered in part gives has a line in one of their buckets.
  uint64_t met = part;
  for (uint32_t r = 0; r < runs; ++r) met |= BucketRun(whole[r].first, whole[r].second);
  // The entry at a position keeps the range it was added with until the next Clear.
  const auto test = [&](uint32_t position) {
    if (found.Test(position)) return;
    const Entry& x = window_[position];
    const TouchedRange& lines = (access == kWritten ? x.write_ranges : x.read_ranges).at(static_cast<uint16_t>(slot));
    if (lines.Overlaps(range)) found.Set(position);
  };
  for (uint64_t used = accesses.words; used != 0; used &= used - 1) {
    const uint32_t w = static_cast<uint32_t>(__builtin_ctzll(used));
    if ((accesses.word_buckets[w] & met) == 0) continue;
    const uint64_t* row = &words_[accesses.rows[w]];
    // A piece has a line in the run from bucket a to b when it has one in a or starts after a
    // and at or before b: an entry has at most one lower and one upper piece.
    uint64_t sure = 0;
    for (uint32_t r = 0; r < runs; ++r) {
      const uint64_t* a = row + 3 * whole[r].first;
      const uint64_t* b = row + 3 * whole[r].second;
      sure |= a[0] | (b[1] & ~a[1]) | (b[2] & ~a[2]);
    }
    uint64_t maybe = 0;
    for (uint64_t bits = part; bits != 0; bits &= bits - 1) maybe |= row[3 * __builtin_ctzll(bits)];
    found.words[w] |= sure;
    for (uint64_t bits = maybe & ~found.words[w]; bits != 0; bits &= bits - 1) {
      test(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)));
    }
  }
  for (const uint32_t position : accesses.tested) test(position);
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::AddId(std::array<Found, 8>& sets, uint8_t& used, const SmallIdSet& ids, uint32_t position) {
  ForEachBit(ids, [&](uint32_t id) {
    sets[id].Set(position);
    used |= static_cast<uint8_t>(1u << id);
  });
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchIds(const std::array<Found, 8>& sets, const SmallIdSet& ids, Found& found) {
  ForEachBit(ids, [&](uint32_t id) { found |= sets[id]; });
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::Add(uint32_t position) {
  const Entry& x = window_[position];
  const auto add_lines = [&](const SlotSet<N>& slots, const SlotLines& ranges, Access access) {
    const SlotSet<N> held = x.touched_slots & slots;
    for (size_t s = held._Find_first(); s < N && s < slot_count_; s = held._Find_next(s)) {
      const TouchedRange& range = ranges.at(static_cast<uint16_t>(s));
      if (!range.IsEmpty()) AddLines(static_cast<uint32_t>(s), access, range, position);
    }
  };
  add_lines(x.write_slots, x.write_ranges, kWritten);
  add_lines(x.read_slots, x.read_ranges, kRead);
  AddId(regions_, regions_used_, x.special_regions, position);
  AddId(registers_, registers_used_, x.registers, position);
  AddId(extra_registers_, extra_registers_used_, x.extra_registers, position);
  if (x.stored_root != nullptr) stored_[x.stored_root].push_back(position);
  if (x.loaded_root != nullptr) loaded_or_viewed_[x.loaded_root].push_back(position);
  for (const Tensor* root : x.view_input_roots) {
    if (root != nullptr) loaded_or_viewed_[root].push_back(position);
  }
  if (x.inst->GetType() == BUNDLE) bundles_[RootOf(x.inst->OutputAt(0))].push_back(position);
}

template <uint32_t N, uint32_t W>
typename DependenceIndex<N, W>::Positions DependenceIndex<N, W>::DependencesOf(uint32_t position) const {
  Found found;
  DependencesOf(position, found);
  return found.ToBitset();
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::DependencesOf(uint32_t position, Found& found) const {
  const Entry& y = window_[position];
  found.Clear();
  const SlotSet<N> accessed = y.touched_slots & (y.read_slots | y.write_slots);
  for (size_t s = accessed._Find_first(); s < N && s < slot_count_; s = accessed._Find_next(s)) {
    const uint32_t slot = static_cast<uint32_t>(s);
    if (y.write_slots.test(s)) {
      const TouchedRange& written = y.write_ranges.at(static_cast<uint16_t>(s));
      MatchLines(slot, kWritten, written, found);
      MatchLines(slot, kRead, written, found);
    }
    if (y.read_slots.test(s)) MatchLines(slot, kWritten, y.read_ranges.at(static_cast<uint16_t>(s)), found);
  }
  MatchIds(regions_, y.special_regions, found);
  MatchIds(registers_, y.registers, found);
  const auto match_root = [&](const std::unordered_map<const Tensor*, std::vector<uint32_t>>& by_root,
                              const Tensor* root) {
    if (root == nullptr) return;
    const auto it = by_root.find(root);
    if (it == by_root.end()) return;
    for (const uint32_t p : it->second) found.Set(p);
  };
  match_root(stored_, y.loaded_root);
  match_root(stored_, y.stored_root);
  for (const Tensor* root : y.view_input_roots) match_root(stored_, root);
  match_root(loaded_or_viewed_, y.stored_root);
  // The weights of two bundles are compared only when nothing else made them depend, as the pairwise
  // test does (its weight checks report errors).
  if (!bundles_.empty() && y.inst->GetType() == BUNDLE) {
    const auto it = bundles_.find(RootOf(y.inst->OutputAt(0)));
    if (it != bundles_.end()) {
      Found apart;
      for (const uint32_t p : it->second) {
        if (!found.Test(p) && BundleWeightsApart(march_, *window_[p].inst, *y.inst)) apart.Set(p);
      }
      found |= apart;
    }
  }
  MatchIds(extra_registers_, y.extra_registers, found);
}

#define QXDK_INSTANTIATE_DEPENDENCE_INDEX(N) template class DependenceIndex<N, PreciseTracking::kWindow>;
QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_INSTANTIATE_DEPENDENCE_INDEX)
#undef QXDK_INSTANTIATE_DEPENDENCE_INDEX

}  // namespace qxdk
