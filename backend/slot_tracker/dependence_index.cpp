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
  const auto clear_ids = [](std::array<Positions, 8>& sets, uint8_t& used) {
    for (uint32_t id = 0; id < 8; ++id) {
      if ((used >> id) & 1) sets[id].reset();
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
  const size_t first = rows_used_ * kBuckets;
  if (first == words_.size()) {
    words_.resize(first + kBuckets, 0);
  } else {
    std::fill_n(words_.begin() + static_cast<std::ptrdiff_t>(first), kBuckets, 0);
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
    fresh.lines.clear();
    fresh.tested.clear();
    fresh.buckets = 0;
    fresh.rows.clear();
    accesses_of_[key] = static_cast<uint32_t>(++slots_used_);
  }
  SlotAccesses& accesses = slots_[accesses_of_[key] - 1];
  const uint32_t number = static_cast<uint32_t>(accesses.lines.size());
  accesses.lines.push_back(Lines{position, range});
  if (number % 64 == 0) {
    const uint32_t row = NewRow();
    accesses.rows.push_back(row);
  }
  // The lines of a range that is not well formed are not where its pieces say, for the overlap test.
  if (!range.IsWellFormed()) {
    accesses.tested.push_back(number);
    return;
  }
  uint64_t* row = &words_[accesses.rows[number / 64]];
  const uint64_t bit = uint64_t{1} << (number % 64);
  const auto add_piece = [&](uint32_t begin, uint32_t end) {
    const uint32_t last = BucketOf(end - 1);
    for (uint32_t b = BucketOf(begin); b <= last; ++b) row[b] |= bit;
    accesses.buckets |=
        (last == kBuckets - 1 ? ~uint64_t{0} : (uint64_t{2} << last) - 1) & ~((uint64_t{1} << BucketOf(begin)) - 1);
  };
  if (!range.IsWrapped()) {
    add_piece(range.touched_begin, range.touched_end);
    return;
  }
  add_piece(range.touched_begin, range.range_end);
  if (range.range_begin < range.touched_end) {
    add_piece(range.range_begin, range.touched_end);
  } else {
    // An empty second piece still meets, in the overlap test, a piece around its position.
    accesses.tested.push_back(number);
  }
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchLines(uint32_t slot, Access access, const TouchedRange& range,
                                       Positions& found) const {
  const uint32_t record = accesses_of_[slot * 2 + access];
  if (record == 0 || range.IsEmpty()) return;
  const SlotAccesses& accesses = slots_[record - 1];
  // The overlap test checks its argument against every non-empty range it meets.
  if (!range.IsWellFormed()) QXDK_INTERNAL_ERROR("Invalid touched in range.");
  const size_t words = (accesses.lines.size() + 63) / 64;
  // `sure`: ranges with a line in a bucket that this range covers whole, so that the two share a
  // line inside the owned lines of both; `maybe`: ranges with a line in a bucket it covers in part.
  uint64_t whole = 0;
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
    for (uint32_t b = BucketOf(begin); b <= BucketOf(end - 1); ++b) {
      (b >= whole_begin && b < whole_end ? whole : part) |= uint64_t{1} << b;
    }
  };
  if (range.IsWrapped()) {
    match_piece(range.touched_begin, range.range_end);
    match_piece(range.range_begin, range.touched_end);
  } else {
    match_piece(range.touched_begin, range.touched_end);
  }
  whole &= accesses.buckets;
  part &= accesses.buckets;
  std::array<uint64_t, kWords> sure, maybe;
  for (size_t w = 0; w < words; ++w) {
    const uint64_t* row = &words_[accesses.rows[w]];
    uint64_t s = 0;
    uint64_t m = 0;
    for (uint64_t bits = whole; bits != 0; bits &= bits - 1) s |= row[__builtin_ctzll(bits)];
    for (uint64_t bits = part; bits != 0; bits &= bits - 1) m |= row[__builtin_ctzll(bits)];
    sure[w] = s;
    maybe[w] = m;
  }
  const auto test = [&](uint32_t number) {
    const Lines& lines = accesses.lines[number];
    if (!found.test(lines.position) && lines.range.Overlaps(range)) found.set(lines.position);
  };
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = sure[w]; bits != 0; bits &= bits - 1) {
      found.set(accesses.lines[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))].position);
    }
  }
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = maybe[w] & ~sure[w]; bits != 0; bits &= bits - 1) {
      test(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
    }
  }
  for (const uint32_t number : accesses.tested) test(number);
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::AddId(std::array<Positions, 8>& sets, uint8_t& used, const SmallIdSet& ids,
                                  uint32_t position) {
  ForEachBit(ids, [&](uint32_t id) {
    sets[id].set(position);
    used |= static_cast<uint8_t>(1u << id);
  });
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchIds(const std::array<Positions, 8>& sets, const SmallIdSet& ids, Positions& found) {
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
  const Entry& y = window_[position];
  Positions found;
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
    for (const uint32_t p : it->second) found.set(p);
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
      Positions apart;
      for (const uint32_t p : it->second) {
        if (!found.test(p) && BundleWeightsApart(march_, *window_[p].inst, *y.inst)) apart.set(p);
      }
      found |= apart;
    }
  }
  MatchIds(extra_registers_, y.extra_registers, found);
  return found;
}

#define QXDK_INSTANTIATE_DEPENDENCE_INDEX(N) template class DependenceIndex<N, PreciseTracking::kWindow>;
QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_INSTANTIATE_DEPENDENCE_INDEX)
#undef QXDK_INSTANTIATE_DEPENDENCE_INDEX

}  // namespace qxdk
