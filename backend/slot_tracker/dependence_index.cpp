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
      slice_unit_(slice_unit),
      slot_count_(std::min<uint32_t>(march.slice_num / slice_unit, N)),
      slots_(slot_count_),
      readers_(1, Reader{0, 0, 0}) {}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::Clear() {
  for (const uint32_t slot : slots_used_) {
    SlotAccesses& accesses = slots_[slot];
    accesses.runs.clear();
    accesses.tested[kRead].clear();
    accesses.tested[kWritten].clear();
    accesses.kinds = 0;
  }
  slots_used_.clear();
  readers_.resize(1);
  look_ups_ = 0;
  added_.clear();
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
bool DependenceIndex<N, W>::TestedAlone(const TouchedRange& range) {
  // The lines of a range that is not well formed are not where its pieces say, for the overlap
  // test; an empty second piece meets the pieces around its position.
  return !range.IsWellFormed() || (range.IsWrapped() && range.range_begin == range.touched_end);
}

template <uint32_t N, uint32_t W>
size_t DependenceIndex<N, W>::RunHolding(const std::vector<Run>& runs, uint32_t line) {
  // The last run that begins at or before `line` (the first begins at line 0), halving without
  // branches: the lines of a slot's runs come in no order the branch predictor could learn.
  const Run* base = runs.data();
  for (size_t count = runs.size(); count > 1;) {
    const size_t half = count / 2;
    base = base[half].begin <= line ? base + half : base;
    count -= half;
  }
  return static_cast<size_t>(base - runs.data());
}

template <uint32_t N, uint32_t W>
size_t DependenceIndex<N, W>::CutAt(std::vector<Run>& runs, size_t at, uint32_t line) {
  while (at + 1 < runs.size() && runs[at + 1].begin <= line) ++at;
  if (runs[at].begin == line) return at;
  Run cut = runs[at];
  cut.begin = static_cast<uint16_t>(line);
  runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(at + 1), cut);
  return at + 1;
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::AddPiece(SlotAccesses& accesses, Access access, uint32_t begin, uint32_t end,
                                     uint32_t position) {
  std::vector<Run>& runs = accesses.runs;
  const size_t first = CutAt(runs, RunHolding(runs, begin), begin);
  // A piece ends at most at its owned end, below the unset end mark: a cut fits a run in 16 bits.
  // Its end lies in a run at or after its beginning's, most often a few runs on.
  const size_t last = CutAt(runs, first, end);
  if (access == kWritten) {
    runs[first] = Run{static_cast<uint16_t>(begin), static_cast<uint16_t>(position), 0};
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(first + 1), runs.begin() + static_cast<std::ptrdiff_t>(last));
    return;
  }
  // Runs that held one list get one new node at its head.
  uint32_t old_head = 0, new_head = 0;
  for (size_t r = first; r < last; ++r) {
    if (r == first || runs[r].readers != old_head) {
      old_head = runs[r].readers;
      new_head = static_cast<uint32_t>(readers_.size());
      readers_.push_back(Reader{position, old_head, 0});
    }
    runs[r].readers = new_head;
  }
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchPiece(const SlotAccesses& accesses, bool readers, uint32_t begin, uint32_t end,
                                       Found& found) const {
  const std::vector<Run>& runs = accesses.runs;
  auto run = runs.begin() + static_cast<std::ptrdiff_t>(RunHolding(runs, begin));
  uint32_t last_walked = 0;
  for (; run != runs.end() && run->begin < end; ++run) {
    if (run->writer != kNoWriter) found.Set(run->writer);
    if (!readers || run->readers == last_walked) continue;
    last_walked = run->readers;
    for (uint32_t node = run->readers; node != 0 && readers_[node].walked != look_ups_; node = readers_[node].next) {
      readers_[node].walked = look_ups_;
      found.Set(readers_[node].position);
    }
  }
}

template <uint32_t N, uint32_t W>
void DependenceIndex<N, W>::MatchLines(uint32_t slot, bool written, const TouchedRange& range, Found& found) const {
  const SlotAccesses& accesses = slots_[slot];
  // A write meets the reads as well as the writes.
  const uint8_t kinds = written ? 3 : 1u << kWritten;
  if ((accesses.kinds & kinds) == 0 || range.IsEmpty()) return;
  // The overlap test checks its argument against every non-empty range it meets.
  if (!range.IsWellFormed()) QXDK_INTERNAL_ERROR("Invalid touched in range.");
  // The entry at a position keeps the ranges it was added with until the next Clear.
  const auto test = [&](uint32_t position, Access access) {
    if (found.Test(position)) return;
    const Entry& x = window_[position];
    const SlotSet<N>& slots = access == kWritten ? x.write_slots : x.read_slots;
    if (!x.touched_slots.test(slot) || !slots.test(slot)) return;
    const TouchedRange& lines = (access == kWritten ? x.write_ranges : x.read_ranges).at(static_cast<uint16_t>(slot));
    if (lines.Overlaps(range)) found.Set(position);
  };
  if (TestedAlone(range)) {
    for (const uint32_t position : added_) {
      test(position, kWritten);
      if (written) test(position, kRead);
    }
    return;
  }
  for (const uint32_t position : accesses.tested[kWritten]) test(position, kWritten);
  if (written) {
    for (const uint32_t position : accesses.tested[kRead]) test(position, kRead);
  }
  if (accesses.runs.empty()) return;
  if (range.IsWrapped()) {
    MatchPiece(accesses, written, range.touched_begin, range.range_end, found);
    MatchPiece(accesses, written, range.range_begin, range.touched_end, found);
  } else {
    MatchPiece(accesses, written, range.touched_begin, range.touched_end, found);
  }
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
  added_.push_back(position);
  // The reads first: lines this entry also writes keep it as their writer alone.
  const auto add_lines = [&](const SlotSet<N>& slots, const SlotLines& ranges, Access access) {
    const SlotSet<N> held = x.touched_slots & slots;
    for (size_t s = held._Find_first(); s < N && s < slot_count_; s = held._Find_next(s)) {
      const TouchedRange& range = ranges.at(static_cast<uint16_t>(s));
      if (range.IsEmpty()) continue;
      SlotAccesses& accesses = slots_[s];
      if (accesses.kinds == 0) slots_used_.push_back(static_cast<uint32_t>(s));
      accesses.kinds |= static_cast<uint8_t>(1u << access);
      if (TestedAlone(range)) {
        accesses.tested[access].push_back(position);
        continue;
      }
      if (accesses.runs.empty()) accesses.runs.push_back(Run{0, kNoWriter, 0});
      if (range.IsWrapped()) {
        AddPiece(accesses, access, range.touched_begin, range.range_end, position);
        AddPiece(accesses, access, range.range_begin, range.touched_end, position);
      } else {
        AddPiece(accesses, access, range.touched_begin, range.touched_end, position);
      }
    }
  };
  add_lines(x.read_slots, x.read_ranges, kRead);
  add_lines(x.write_slots, x.write_ranges, kWritten);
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
  ++look_ups_;
  const SlotSet<N> accessed = y.touched_slots & (y.read_slots | y.write_slots);
  for (size_t s = accessed._Find_first(); s < N && s < slot_count_; s = accessed._Find_next(s)) {
    const uint32_t slot = static_cast<uint32_t>(s);
    if (y.write_slots.test(s)) MatchLines(slot, true, y.write_ranges.at(static_cast<uint16_t>(s)), found);
    if (y.read_slots.test(s)) MatchLines(slot, false, y.read_ranges.at(static_cast<uint16_t>(s)), found);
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
  // The weights of two bundles are compared only when nothing else makes them depend, as the
  // pairwise test does (its weight checks report errors): the lines found leave out the accesses
  // that an entry found already waits for, so a bundle not found is given to the pairwise test.
  if (!bundles_.empty() && y.inst->GetType() == BUNDLE) {
    const auto it = bundles_.find(RootOf(y.inst->OutputAt(0)));
    if (it != bundles_.end()) {
      Found apart;
      for (const uint32_t p : it->second) {
        if (!found.Test(p) && AnalyzeDependency<N, W>(march_, window_[p], y, false, slice_unit_)) apart.Set(p);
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
