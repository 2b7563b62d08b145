// SRAM placement during code generation: tensors placed on the fly in the slices still free,
// widest slice group first, rolled back together when one does not fit, and placements given
// back when their tensors die.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backend/sram_allocator.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

constexpr uint64_t kBlocks = 64;

uint64_t CeilDiv(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

// Bits lo to hi (inclusive, both below 64) of a row-block word.
uint64_t BlockBits(uint64_t lo, uint64_t hi) {
  const uint64_t upto = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
  return upto & ~((uint64_t{1} << lo) - 1);
}

bool IsFeatureKind(int32_t kind) { return kind == kTensorFeature || kind == kTensorLiteralFeature; }

// Whether the dual-address placement holds `tensor` in one range with both halves, split along
// C, rather than in two places.
bool HoldsHalvesInOneRange(const Tensor& tensor) {
  const int32_t kind = tensor.GetTensorType();
  return kind == kTensorFeature || kind == kTensorLiteral || kind == kTensorLiteralFeature;
}

// The one range of a dual-address placement: the extent with C aligned to both halves, its row
// blocks (even) and its slice-group rows; `possible` when such a range can be asked for.
struct DualRange {
  T4<uint32_t> dims;
  uint64_t row_blocks = 0;
  uint64_t groups = 0;
  bool possible = false;
};

DualRange DualRangeOf(const SramAllocator& allocator, const Tensor* t, const T4<uint32_t>& peak) {
  DualRange range;
  const T4<uint32_t> unit(1, 1, 1, 2 * t->attributes->stage_dim_a.c);
  range.dims = peak.AlignCeil(unit);
  range.row_blocks = allocator.ComputeRowBlocks(t, range.dims, false, 0, false).need;
  range.row_blocks += range.row_blocks % 2;
  range.groups = 2 * CeilDiv(range.row_blocks / 2, kBlocks);
  range.possible = uint64_t{range.dims.c} < 2 * uint64_t{peak.c} && range.groups <= SramAllocator::kMaxPartialGroupRows;
  return range;
}

// The two places of a dual-address placement: the axis they halve (N for weights and biases, C
// otherwise), the extent of one half and its row blocks; `possible` when the halves are smaller
// than the whole.
struct DualHalves {
  uint32_t direction = 0;
  T4<uint32_t> dims;
  uint64_t row_blocks = 0;
  bool possible = false;
};

DualHalves DualHalvesOf(const SramAllocator& allocator, const Tensor* t, const T4<uint32_t>& peak) {
  DualHalves halves;
  const int32_t kind = t->GetTensorType();
  halves.direction = (kind == kTensorWeight || kind == kTensorBias) ? 0 : 3;
  T4<uint32_t> unit(1, 1, 1, 1);
  unit.dim(halves.direction) = 2 * t->attributes->stage_dim_a.dim(halves.direction);
  const uint32_t half = peak.AlignCeil(unit).dim(halves.direction) / 2;
  halves.possible = half < peak.dim(halves.direction);
  if (!halves.possible) return halves;
  halves.dims = peak;
  halves.dims.dim(halves.direction) = half;
  halves.row_blocks = allocator.ComputeRowBlocks(t, halves.dims, false, 0, false).need;
  return halves;
}

// The first run of `row_blocks` free row blocks in `range` (FindRowBlockRun), with
// `group_free(s)` saying whether the group of `group_width` slices at `s` is free.
template <typename GroupFree>
SramPosition RowBlockRunIn(const SramAllocator& allocator, const SramRange& range, uint32_t row_blocks,
                           uint32_t group_width, int32_t start_row, const GroupFree& group_free) {
  const uint64_t w = group_width;
  QXDK_CHECK(w != 0);
  const uint64_t end = uint64_t{range.GetLastSlice()} + 1;
  const uint64_t start_slice = range.slice_id;
  if (end <= start_slice) QXDK_INTERNAL_ERROR("empty range?");
  const uint64_t rpb = allocator.RowsPerBlock();
  const bool has_start = start_row != -1;
  const uint64_t start_block = has_start ? static_cast<uint64_t>(start_row) / rpb : 0;
  const auto group_blocks = [&](uint64_t s) {
    uint64_t taken = 0;
    for (uint64_t k = 0; k < w; ++k) taken |= allocator.slice_row_blocks[s + k];
    return taken;
  };

  uint64_t s = AlignCeil<uint64_t>(start_slice, w);
  while (s < end && s + w <= end) {
    uint64_t m = start_block;
    if (!group_free(s)) {
      const uint64_t taken = group_blocks(s);
      m = taken == 0 ? 0 : 64 - std::countl_zero(taken);
      if (m > 63 || (has_start && m > start_block)) {
        s += w;
        continue;
      }
      if (has_start) m = start_block;
    }
    uint64_t e = s + w;
    while (e + w <= end && group_free(e)) e += w;
    if ((e - s) < w || s % w != 0 || e % w != 0) QXDK_INTERNAL_ERROR();

    // The free blocks from block m of group s on, a group's word at a time: the run ends at the
    // first taken block.
    uint64_t count = 0;
    uint64_t group = s;
    uint64_t block = m;
    while (count < row_blocks && group < e) {
      const uint64_t rest = group_blocks(group) >> block;
      if (rest != 0) {
        count += static_cast<uint64_t>(std::countr_zero(rest));
        break;
      }
      count += kBlocks - block;
      block = 0;
      group += w;
    }
    if (count >= row_blocks) {
      const int32_t y = has_start ? start_row : static_cast<int32_t>(m * rpb);
      return SramPosition(static_cast<int32_t>(s), y);
    }
    s = e;
  }
  return SramPosition();
}

std::atomic<bool> free_slice_cross_check{false};
std::atomic<uint64_t> free_slice_cross_checks{0};

// The bits of word `word` of a slice index at the slices that start a group of `w` slices (a
// power of two): every w-th bit below 64, else bit 0 of every (w / 64)-th word.
uint64_t GroupStartBits(uint64_t w, size_t word) {
  if (w >= 64) return (64 * uint64_t{word}) % w == 0 ? 1 : 0;
  return ~uint64_t{0} / ((uint64_t{1} << w) - 1);
}

// The allocator's free-slice index read for groups of `w` slices (a power of two) that start on
// multiples of `w`: the first free or taken slice, group or tenanted group start from a slice on,
// each found a word of 64 slices at a time.
class FreeSliceIndex {
 public:
  FreeSliceIndex(const SramAllocator& allocator, uint64_t w)
      : allocator_(allocator), w_(w), words_((uint64_t{allocator.march_config->slice_num} + 63) / 64) {}

  uint64_t FirstFreeSlice(uint64_t from, uint64_t end) const {
    return First(from, end, [&](size_t i) { return allocator_.FreeSliceWord(i); });
  }
  uint64_t FirstTakenSlice(uint64_t from, uint64_t end) const {
    return First(from, end, [&](size_t i) { return ~allocator_.FreeSliceWord(i); });
  }
  // Groups: `from` is a group start; a group past `end` is not looked at.
  uint64_t FirstFreeGroup(uint64_t from, uint64_t end) const {
    return First(from, end, [&](size_t i) { return FreeGroupStarts(i); });
  }
  uint64_t FirstTakenGroup(uint64_t from, uint64_t end) const {
    return First(from, end, [&](size_t i) { return ~FreeGroupStarts(i) & GroupStartBits(w_, i); });
  }
  uint64_t FirstTenantedGroupStart(uint64_t from, uint64_t end) const {
    return First(from, end, [&](size_t i) { return allocator_.TenantedSliceWord(i) & GroupStartBits(w_, i); });
  }
  bool IsGroupFree(uint64_t s) const {
    if (w_ < 64) {
      const uint64_t mask = ((uint64_t{1} << w_) - 1) << (s % 64);
      return (allocator_.FreeSliceWord(s / 64) & mask) == mask;
    }
    return FreeGroupStarts(s / 64) != 0;
  }

 private:
  // The first slice in [from, end) whose bit in `word(i)` is set; `end` when there is none.
  template <typename Word>
  uint64_t First(uint64_t from, uint64_t end, const Word& word) const {
    if (from >= end) return end;
    for (uint64_t i = from / 64; i < words_ && 64 * i < end; ++i) {
      uint64_t bits = word(i);
      if (i == from / 64) bits &= ~uint64_t{0} << (from % 64);
      if (bits != 0) return std::min<uint64_t>(end, 64 * i + static_cast<uint64_t>(std::countr_zero(bits)));
    }
    return end;
  }
  // The starts of the whole free groups in word `i`: each group's bits folded onto its first.
  uint64_t FreeGroupStarts(size_t i) const {
    if (w_ <= 64) {
      uint64_t x = allocator_.FreeSliceWord(i);
      for (uint64_t k = 1; k < w_; k <<= 1) x &= x >> k;
      return x & GroupStartBits(w_, i);
    }
    if ((64 * uint64_t{i}) % w_ != 0 || i + w_ / 64 > words_) return 0;
    for (size_t j = i; j < i + w_ / 64; ++j) {
      if (allocator_.FreeSliceWord(j) != ~uint64_t{0}) return 0;
    }
    return 1;
  }

  const SramAllocator& allocator_;
  uint64_t w_;
  uint64_t words_;
};

// The group width of each placement, found once per search: a placement spans many groups.
class TenantWidths {
 public:
  explicit TenantWidths(const SramAllocator& allocator) : allocator_(allocator) {}
  uint64_t Of(size_t tenant) {
    if (!known_.test(tenant)) {
      widths_[tenant] = allocator_.placements.at(tenant).GetGroupWidth();
      known_.set(tenant);
    }
    return widths_[tenant];
  }

 private:
  const SramAllocator& allocator_;
  std::bitset<SramAllocator::kMaxPlacements> known_;
  std::array<uint32_t, SramAllocator::kMaxPlacements> widths_;
};

// The place a tensor of groups of `w` slices takes outside shared slices: in each of the `runs`
// (ascending), the lowest start on a multiple of `w` with `r` free slices from it inside the run;
// when `accept` refuses it, the next run. An unset position when no run gives one.
template <typename Accept>
SramPosition PlainPlaceByIndex(const SramAllocator& allocator, const std::vector<SliceRun>& runs, uint64_t w,
                               uint64_t r, int32_t start_row, const Accept& accept) {
  const FreeSliceIndex index(allocator, w);
  for (const SliceRun& run : runs) {
    const uint64_t first = run.first;
    const uint64_t end = uint64_t{run.second} + 1;
    if (first > end || end > allocator.march_config->slice_num) QXDK_INTERNAL_ERROR("invalid slice range.");
    // Each free stretch [k, taken) in turn: only its lowest aligned start can fit, and a refused
    // place ends the run.
    for (uint64_t k = index.FirstFreeSlice(first, end); k < end;) {
      const uint64_t taken = index.FirstTakenSlice(k, end);
      const uint64_t s = AlignCeil<uint64_t>(k, w);
      if (s + r <= taken) {
        const SramPosition position(static_cast<int32_t>(s), start_row);
        if (accept(position)) return position;
        break;
      }
      k = index.FirstFreeSlice(taken, end);
    }
  }
  return SramPosition();
}

// PlainPlaceByIndex found slice by slice, as the index's cross-check.
template <typename Accept>
SramPosition PlainPlaceByScan(const SramAllocator& allocator, const std::vector<SliceRun>& runs, uint64_t w, uint64_t r,
                              int32_t start_row, const Accept& accept) {
  for (const SliceRun& run : runs) {
    const uint64_t first = run.first;
    const uint64_t end = uint64_t{run.second} + 1;
    if (first > end || end > allocator.march_config->slice_num) QXDK_INTERNAL_ERROR("invalid slice range.");
    uint64_t cur = first;
    while (cur < end) {
      uint64_t k = cur;
      while (k < end && !allocator.IsSliceFree(static_cast<uint32_t>(k))) ++k;
      if (k >= end) break;
      const uint64_t s = AlignCeil<uint64_t>(k, w);
      if (s >= end) break;
      uint64_t count = 0;
      while (count < r && s + count < end && allocator.IsSliceFree(static_cast<uint32_t>(s + count))) ++count;
      if (count >= r) {
        const SramPosition position(static_cast<int32_t>(s), start_row);
        if (accept(position)) return position;
        break;
      }
      cur = s + count + 1;
    }
  }
  return SramPosition();
}

// The place a tensor of groups of `w` slices takes where it may share slices, in two passes over
// the `runs`. First beside the placements of its own width: from each group whose first slice's
// highest tenant is `w` wide, with the free groups after it. Then in the stretches of free groups
// that do not follow such a group. In each, the first run of `row_blocks` free row blocks
// (from `start_row` when it is not -1) that `accept` takes; an unset position when none.
template <typename Accept>
SramPosition SharedPlaceByIndex(const SramAllocator& allocator, const std::vector<SliceRun>& runs, uint64_t w,
                                uint32_t row_blocks, int32_t start_row, const Accept& accept) {
  const FreeSliceIndex index(allocator, w);
  const uint32_t height = allocator.march_config->slice_height;
  TenantWidths widths(allocator);
  const auto group_free = [&](uint64_t s) { return index.IsGroupFree(s); };
  const auto beside_own_width = [&](uint64_t s) {
    return allocator.IsSliceTenanted(static_cast<uint32_t>(s)) &&
           widths.Of(HighestTenant(allocator.slice_tenants[s])) == w;
  };
  const auto place_in = [&](uint64_t s, uint64_t e) {
    const SramRange range(static_cast<uint32_t>(w), height, static_cast<uint32_t>(s),
                          static_cast<uint32_t>((e - s) / w));
    const SramPosition position =
        RowBlockRunIn(allocator, range, row_blocks, static_cast<uint32_t>(w), start_row, group_free);
    return position.IsValid() && accept(position) ? position : SramPosition();
  };
  for (const SliceRun& run : runs) {
    const uint64_t lo = AlignCeil<uint64_t>(run.first, w);
    const uint64_t end = (uint64_t{run.second} + 1) / w * w;  // groups start below it
    for (uint64_t s = index.FirstTenantedGroupStart(lo, end); s < end; s = index.FirstTenantedGroupStart(s + w, end)) {
      if (widths.Of(HighestTenant(allocator.slice_tenants[s])) != w) continue;
      const SramPosition position = place_in(s, index.FirstTakenGroup(s + w, end));
      if (position.IsValid()) return position;
    }
  }
  for (const SliceRun& run : runs) {
    const uint64_t lo = AlignCeil<uint64_t>(run.first, w);
    const uint64_t end = (uint64_t{run.second} + 1) / w * w;
    for (uint64_t s = index.FirstFreeGroup(lo, end); s < end;) {
      const uint64_t e = index.FirstTakenGroup(s + w, end);
      // A stretch after a group of the tensor's own width was looked at in the first pass.
      if (s == lo || !beside_own_width(s - w)) {
        const SramPosition position = place_in(s, e);
        if (position.IsValid()) return position;
      }
      s = index.FirstFreeGroup(e, end);
    }
  }
  return SramPosition();
}

// SharedPlaceByIndex found group by group, as the index's cross-check.
template <typename Accept>
SramPosition SharedPlaceByScan(const SramAllocator& allocator, const std::vector<SliceRun>& runs, uint64_t w,
                               uint32_t row_blocks, int32_t start_row, const Accept& accept) {
  const MarchConfig& march = *allocator.march_config;
  std::vector<char> known_free(march.slice_num / w + 1, 0);  // 0 not asked yet, 1 free, 2 taken
  const auto group_free = [&](uint64_t s) {
    char& known = known_free[s / w];
    if (known == 0) {
      known = 1;
      for (uint64_t k = 0; k < w; ++k) {
        if (!allocator.IsSliceFree(static_cast<uint32_t>(s + k))) {
          known = 2;
          break;
        }
      }
    }
    return known == 1;
  };
  std::vector<int64_t> tenant_widths(allocator.placements.size(), -1);
  const auto shares_width = [&](uint64_t s) {
    if (!allocator.IsSliceTenanted(static_cast<uint32_t>(s))) return false;
    const size_t tenant = HighestTenant(allocator.slice_tenants[s]);
    int64_t& width = tenant_widths.at(tenant);
    if (width < 0) width = allocator.placements[tenant].GetGroupWidth();
    return width == static_cast<int64_t>(w);
  };
  std::vector<bool> remembered(march.slice_num, false);
  for (int pass = 1; pass <= 2; ++pass) {
    for (const SliceRun& run : runs) {
      const uint64_t end = uint64_t{run.second} + 1;
      uint64_t s = AlignCeil<uint64_t>(run.first, w);
      while (s + w <= end) {
        const bool free = group_free(s);
        const bool starts = pass == 1 ? (!free && shares_width(s)) : (free && !remembered[s]);
        if (!starts) {
          s += w;
          continue;
        }
        uint64_t e = s + w;
        while (e + w <= end && group_free(e)) {
          remembered[e] = true;
          e += w;
        }
        if (pass == 2) remembered[s] = true;
        const SramRange range(static_cast<uint32_t>(w), march.slice_height, static_cast<uint32_t>(s),
                              static_cast<uint32_t>((e - s) / w));
        const SramPosition position =
            RowBlockRunIn(allocator, range, row_blocks, static_cast<uint32_t>(w), start_row, group_free);
        if (position.IsValid() && accept(position)) return position;
        s = e;
      }
    }
  }
  return SramPosition();
}

}  // namespace

SramAllocator::CodegenNeed SramAllocator::LeastCodegenNeed(const Tensor* tensor, const TensorAllocInfo& info) const {
  const uint64_t w = TensorBlockUnits(*tensor, *march_config);
  // A place of no row blocks is given one, in one slice group.
  const auto place = [w](uint64_t row_blocks, uint64_t groups) {
    return CodegenNeed{w * std::max<uint64_t>(row_blocks, 1), w * std::max<uint64_t>(groups, 1)};
  };
  const uint64_t plain_rows = ComputeRowBlocks(tensor, info.peak_dim, false, 0, info.is_large_kernel_input).need;
  const CodegenNeed plain = place(plain_rows, CeilDiv(plain_rows, kBlocks));
  if (!info.shared_conv_candidate || info.is_large_kernel_input) return plain;
  CodegenNeed dual = plain;
  if (HoldsHalvesInOneRange(*tensor)) {
    const DualRange range = DualRangeOf(*this, tensor, info.peak_dim);
    // The range is asked for in `groups` slice-group rows but holds, and marks, only those its
    // rows reach from where the halves meet: at the least the half below that boundary.
    if (range.possible) dual = place(range.row_blocks, range.groups / 2);
  } else {
    const DualHalves halves = DualHalvesOf(*this, tensor, info.peak_dim);
    if (halves.possible) {
      const CodegenNeed one = place(halves.row_blocks, CeilDiv(halves.row_blocks, kBlocks));
      dual = {2 * one.row_blocks, 2 * one.slices};
    }
  }
  return {std::min(plain.row_blocks, dual.row_blocks), std::min(plain.slices, dual.slices)};
}

void SetSramFreeSliceCrossCheck(bool on) { free_slice_cross_check.store(on, std::memory_order_relaxed); }

uint64_t SramFreeSliceCrossChecks() { return free_slice_cross_checks.load(std::memory_order_relaxed); }

size_t HighestTenant(const std::bitset<SramAllocator::kMaxPlacements>& tenants) {
  // Up from the lowest set bit: a slice holds a few tenants of low numbers, so the walk takes a
  // step or two, where shifted copies of the whole set, word by word from the top, each read all
  // of it.
  size_t highest = tenants._Find_first();
  if (highest >= SramAllocator::kMaxPlacements) QXDK_INTERNAL_ERROR("a slice without tenants has no highest one");
  for (size_t next = tenants._Find_next(highest); next < SramAllocator::kMaxPlacements;
       next = tenants._Find_next(next)) {
    highest = next;
  }
  return highest;
}

std::vector<SliceRun> CollectFreeSliceRuns(uint32_t slice_num, const std::vector<SliceRun>& blocked) {
  std::vector<SliceRun> inside = blocked;
  std::vector<SliceRun> runs;
  CollectFreeSliceRunsInto(slice_num, inside, runs);
  return runs;
}

void CollectFreeSliceRunsInto(uint32_t slice_num, std::vector<SliceRun>& blocked, std::vector<SliceRun>& runs) {
  runs.clear();
  if (slice_num == 0) return;
  // The blocked intervals inside the SRAM, by their first slice; the free runs are the gaps
  // between their union's pieces.
  size_t kept = 0;
  for (const SliceRun& run : blocked) {
    if (run.first > run.second || run.first >= slice_num) continue;
    blocked[kept++] = {run.first, std::min(run.second, slice_num - 1)};
  }
  blocked.resize(kept);
  std::sort(blocked.begin(), blocked.end());
  uint32_t next = 0;  // the first slice not known to be blocked
  for (const SliceRun& run : blocked) {
    if (run.first > next) runs.emplace_back(next, run.first - 1);
    if (run.second >= next) next = run.second + 1;
    if (next >= slice_num) break;
  }
  if (next < slice_num) runs.emplace_back(next, slice_num - 1);
}

bool SramAllocator::AllocateAtCodegen(TensorSramAllocationMap& allocations, const SramTensorList& tensors,
                                      const TensorAllocInfoMap& infos, const BusyRanges& reserved, bool share_slices) {
  const MarchConfig& march = *march_config;
  CodegenScratch& scratch = codegen_scratch_;
  // The call's tensors and the conflicts of those that need SRAM are looked up once, in one walk
  // of the placements (a call asks for a few tensors with a few conflicts each, where the
  // placements hold dozens): `found` lists each member of a placement that is asked about, with
  // its tenant number, by tensor and then tenant.
  std::vector<const Tensor*>& queries = scratch.queries;
  queries.clear();
  for (const Tensor* t : tensors) {
    queries.push_back(t);
    if (!t->IsSramNeeded()) continue;
    const auto info = infos.find(t);
    if (info != infos.end())
      queries.insert(queries.end(), info->second.conflicts.begin(), info->second.conflicts.end());
  }
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  // A bit per query, by a hash of its address, lets most members go by without the search; the
  // placements that were there before the call are noted on the way.
  const auto hash_bit = [](const Tensor* t) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(t) * uint64_t{0x9E3779B97F4A7C15}) >> 58);
  };
  uint64_t asked = 0;
  for (const Tensor* q : queries) asked |= hash_bit(q);
  std::bitset<kMaxPlacements> earlier;
  std::vector<std::pair<const Tensor*, size_t>>& found = scratch.found;
  found.clear();
  const SramGroupPlacement* const records = placements.data();
  const size_t record_count = placements.size();
  for (size_t tenant = 0; tenant < record_count; ++tenant) {
    const SramTensorList& members = records[tenant].tensors;
    if (members.empty()) continue;
    earlier.set(tenant);
    for (const Tensor* member : members) {
      if ((asked & hash_bit(member)) != 0 && std::binary_search(queries.begin(), queries.end(), member)) {
        found.emplace_back(member, tenant);
      }
    }
  }
  std::sort(found.begin(), found.end());
  const auto found_first = [&](const Tensor* t) {
    return std::lower_bound(found.begin(), found.end(), std::pair<const Tensor*, size_t>(t, 0));
  };
  const auto placed_before = [&](const Tensor* t) {
    const auto at = found_first(t);
    return at != found.end() && at->first == t;
  };

  SramTensorList& sorted = scratch.sorted;
  std::vector<uint32_t>& widths = scratch.widths;
  sorted.clear();
  widths.clear();
  for (const Tensor* t : tensors) {
    if (placed_before(t) || !t->IsSramNeeded()) continue;
    // Widest first; an insertion keeps equal widths in list order (the lists are short).
    const uint32_t width = TensorBlockUnits(*t, march);
    size_t at = sorted.size();
    while (at > 0 && widths[at - 1] < width) --at;
    sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(at), t);
    widths.insert(widths.begin() + static_cast<std::ptrdiff_t>(at), width);
  }
  if (sorted.empty()) return true;

  std::vector<SliceRun>& reserved_runs = scratch.reserved_runs;
  reserved_runs.clear();
  for (const auto& [interval, cycles] : reserved) {
    (void)cycles;
    // An interval reaching outside the SRAM covers only the slices it shares with it.
    const int64_t first = std::max<int64_t>(interval.first, 0);
    const int64_t last = std::min<int64_t>(interval.second, int64_t{march.slice_num} - 1);
    if (first <= last) reserved_runs.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  }
  const uint32_t largest_alignment = march.slice_group_map.empty() ? 0 : march.slice_group_map.rbegin()->second;

  // The placements that were there before the call (`earlier`) answer for the conflicts placed
  // earlier; the tensors this call placed answer with the ranges they had when they were placed.
  // Both are read where a conflict needs them instead of being copied.
  // Found again by tensor when read: the records made after it move the entries of the map.
  std::vector<CodegenPlaced>& placed_here = scratch.placed_here;
  placed_here.clear();
  // The members of the places this call made: held as much as those placed before it.
  SramTensorList& added = scratch.added;
  added.clear();
  const auto is_held = [&](const Tensor* q) {
    return placed_before(q) || std::find(added.begin(), added.end(), q) != added.end();
  };
  const auto conflict_ranges = [&](const Tensor* q, std::vector<SramRange>& ranges) {
    for (const CodegenPlaced& here : placed_here) {
      if (here.tensor != q) continue;
      const TensorSramAllocation& entry = allocations.at(here.tensor);
      ranges.assign(entry.sram_ranges.begin(), entry.sram_ranges.begin() + static_cast<std::ptrdiff_t>(here.ranges));
      return;
    }
    for (auto at = found_first(q); at != found.end() && at->first == q; ++at) {
      const SramGroupPlacement& p = placements[at->second];
      if (p.tensors.back() == q) ranges.push_back(PlacementRange(p));
    }
    if (ranges.empty()) throw std::out_of_range("map::at");
  };

  SramTensorList& created = scratch.created;
  created.clear();
  bool placed_all = true;
  std::vector<SliceRun>& blocked = scratch.blocked;
  std::vector<SliceRun>& runs = scratch.runs;
  std::vector<SramRange>& ranges = scratch.ranges;
  for (size_t index = 0; index < sorted.size(); ++index) {
    const Tensor* t = sorted[index];
    const TensorAllocInfo& info = infos.at(t);
    const uint32_t w = widths[index];

    blocked = reserved_runs;
    for (const Tensor* q : info.conflicts) {
      if (!is_held(q)) continue;
      ranges.clear();
      conflict_ranges(q, ranges);
      if (ranges.size() > 2) QXDK_INTERNAL_ERROR("Expected one or two sram ragne");
      for (const SramRange& range : ranges) blocked.emplace_back(range.slice_id, range.GetLastSlice());
    }
    CollectFreeSliceRunsInto(march.slice_num, blocked, runs);

    if (w == 0 || largest_alignment % w != 0 || !std::has_single_bit(largest_alignment / w)) {
      QXDK_INTERNAL_ERROR("invalid alignment");
    }

    CodegenStep step;
    step.allocations = &allocations;
    step.infos = &infos;
    step.tensor = t;
    step.group_width = w;
    step.share_slices = share_slices;
    step.created = &created;
    const bool dual = info.shared_conv_candidate && !info.is_large_kernel_input;
    const uint64_t height = march.slice_height;
    const int32_t plain_start = share_slices ? -1 : 0;
    bool placed = false;
    if (!dual) {
      const uint64_t rb = ComputeRowBlocks(t, info.peak_dim, false, 0, info.is_large_kernel_input).need;
      step.row_blocks = static_cast<uint32_t>(rb);
      placed = PlaceInFreeSlices(step, runs, info.peak_dim, CheckedCast<uint32_t>(w * CeilDiv(rb, kBlocks)),
                                 plain_start, CheckedCast<uint32_t>(rb * height / kBlocks));
    } else if (HoldsHalvesInOneRange(*t)) {
      // One range holding both halves, split along C.
      const DualRange range = DualRangeOf(*this, t, info.peak_dim);
      if (range.possible) {
        const T4<uint32_t>& dims2 = range.dims;
        const uint64_t rb = range.row_blocks;
        const uint64_t bits = uint64_t{dims2.n} * dims2.h * dims2.w * dims2.c * t->GetElementBitSize();
        const uint64_t bytes = DivExactly<uint64_t>(bits, 8);
        const uint64_t unit_bytes = uint64_t{march.slice_word} * w * GetLayoutPeCount(*t);
        QXDK_CHECK(unit_bytes != 0);
        uint64_t rows = CeilDiv(bytes, unit_bytes);
        rows += rows % 2;
        const uint64_t held_rows = rb * height / kBlocks;
        if (rows > held_rows) QXDK_INTERNAL_ERROR();
        const uint64_t spare = DivExactly<uint64_t>(held_rows - rows, 2);
        const uint64_t half = rb / 2;
        const uint64_t start_row = spare + (CeilDiv(half, kBlocks) * kBlocks - half) * height / kBlocks;
        step.row_blocks = static_cast<uint32_t>(rb);
        placed = PlaceInFreeSlices(step, runs, dims2, CheckedCast<uint32_t>(w * range.groups),
                                   CheckedCast<int32_t>(start_row), CheckedCast<uint32_t>(rows));
      }
    } else {
      // Two places, each holding one half: weights and biases split along N, the rest along C.
      const DualHalves halves = DualHalvesOf(*this, t, info.peak_dim);
      if (halves.possible) {
        const T4<uint32_t>& dims3 = halves.dims;
        const uint64_t rb = halves.row_blocks;
        const uint32_t required = CheckedCast<uint32_t>(w * CeilDiv(rb, kBlocks));
        const uint32_t rows = CheckedCast<uint32_t>(rb * height / kBlocks);
        step.row_blocks = static_cast<uint32_t>(rb);
        if (PlaceInFreeSlices(step, runs, dims3, required, plain_start, rows)) {
          const SramRange first_half = allocations.at(t).sram_ranges.front();
          const uint32_t low = first_half.slice_id;
          const uint32_t high = first_half.GetLastSlice();
          std::vector<SliceRun>& cut = scratch.cut;
          cut.clear();
          for (const SliceRun& run : runs) {
            if (run.first <= low) cut.emplace_back(run.first, std::min(run.second, low));
            if (run.second >= high) cut.emplace_back(std::max(run.first, high), run.second);
          }
          step.row_blocks = static_cast<uint32_t>(rb);
          placed = PlaceInFreeSlices(step, cut, dims3, required, plain_start, rows);
          if (!placed) {
            ReleaseTensors({t});
            allocations.erase(t);
          } else if (allocations.at(t).sram_ranges.size() != 2) {
            QXDK_INTERNAL_ERROR();
          }
        }
      }
    }
    if (!placed) {
      placed_all = false;
      break;
    }
    if (index + 1 < sorted.size()) {
      placed_here.push_back({t, allocations.at(t).sram_ranges.size()});
      // The tensors of the place made: the tensor's in-place group, or the tensor alone.
      if (info.inplace_group != nullptr) {
        added.insert(added.end(), info.inplace_group->begin(), info.inplace_group->end());
      } else {
        added.push_back(t);
      }
    }
  }
  if (placed_all) return true;

  for (const Tensor* t : sorted) allocations.erase(t);
  // The records made for the other members of the placed in-place groups go too: they name
  // places that are given back below.
  for (const Tensor* t : created) allocations.erase(t);
  ReleaseTensors(sorted);
  // A placement whose representative is another member of the tensor's in-place group is not
  // found by its tensor: every place this call committed is freed by its tenant number.
  for (size_t tenant = 0; tenant < placements.size(); ++tenant) {
    if (!earlier[tenant]) ReleasePlacement(tenant);
  }
  return false;
}

bool SramAllocator::PlaceInFreeSlices(CodegenStep& step, const std::vector<SliceRun>& runs, const T4<uint32_t>& dims,
                                      uint32_t required_slices, int32_t start_row, uint32_t rows) {
  const MarchConfig& march = *march_config;
  const uint32_t w = step.group_width;
  uint32_t r = required_slices;
  uint32_t n = rows;
  if (step.row_blocks == 0) {
    if (n != 0) QXDK_INTERNAL_ERROR("bucket number is 0, but allocated size is ", n);
    if (r != 0) QXDK_INTERNAL_ERROR("bucket number is 0, but required slice number is ", r);
    step.row_blocks = 1;
    n = march.slice_height / 64;
    r = w;
  }
  const bool is_feature = IsFeatureKind(step.tensor->GetTensorType());
  // A place is taken when its position and range fit the march and a feature's range spans no
  // more slice-group rows than a partial feature may.
  const auto accept = [&](const SramPosition& position) {
    if (!position.IsValid(&march)) return false;
    const SramRange range(w, march.slice_height, static_cast<uint32_t>(position.slice_id),
                          static_cast<uint32_t>(position.slice_offset), n);
    if (!range.IsValid(&march)) return false;
    return !is_feature || CeilDiv(uint64_t{n} + static_cast<uint64_t>(position.slice_offset), march.slice_height) <=
                              kMaxPartialGroupRows;
  };
  const SramPosition place = step.share_slices ? SharedPlaceByIndex(*this, runs, w, step.row_blocks, start_row, accept)
                                               : PlainPlaceByIndex(*this, runs, w, r, start_row, accept);
  if (free_slice_cross_check.load(std::memory_order_relaxed)) {
    const SramPosition scanned = step.share_slices
                                     ? SharedPlaceByScan(*this, runs, w, step.row_blocks, start_row, accept)
                                     : PlainPlaceByScan(*this, runs, w, r, start_row, accept);
    if (!(scanned == place)) {
      QXDK_INTERNAL_ERROR("the free-slice index places ", step.tensor->name, " at ", place.ToString(),
                          " where the slice-by-slice scan places it at ", scanned.ToString());
    }
    free_slice_cross_checks.fetch_add(1, std::memory_order_relaxed);
  }
  if (!place.IsValid()) return false;
  const SramRange range(w, march.slice_height, static_cast<uint32_t>(place.slice_id),
                        static_cast<uint32_t>(place.slice_offset), n);
  return CommitTensorPlacement(step, range, place, dims);
}

bool SramAllocator::CommitTensorPlacement(const CodegenStep& step, const SramRange& range, const SramPosition& position,
                                          const T4<uint32_t>& dims) {
  const MarchConfig& march = *march_config;
  const TensorAllocInfo& info = step.infos->at(step.tensor);
  SramGroupPlacement placement(
      march_config, info.inplace_group != nullptr ? *info.inplace_group : SramTensorList{step.tensor}, info.peak_dim);
  placement.start_slice = range.slice_id;
  placement.slice_offset = range.slice_offset;
  placement.size = CheckedCast<int32_t>(range.size);
  placement.group_count = CheckedCast<int32_t>(CeilDiv(uint64_t{range.size} + range.slice_offset, march.slice_height));
  placement.first_slice = position.slice_id;
  placement.row_block_begin = CheckedCast<int32_t>(static_cast<uint32_t>(position.slice_offset) / RowsPerBlock());
  placement.row_block_count = CheckedCast<int32_t>(step.row_blocks);
  placement.circular = step.tensor->IsFeature() || step.tensor->IsSramBuffer();
  placement.ping_pong_index = 0;

  for (const Tensor* x : placement.tensors) {
    if (TensorBlockUnits(*x, march) != step.group_width) {
      QXDK_INTERNAL_ERROR("inplace tensor have different sram block width?");
    }
    auto found = step.allocations->find(x);
    if (found == step.allocations->end()) {
      // A member without a record of its own is placed under the tensor's record.
      const auto own = x == step.tensor ? step.infos->end() : step.infos->find(x);
      TensorSramAllocation& entry = (*step.allocations)[x];
      entry.sram_ranges.push_back(range);
      entry.sram_positions.push_back(position);
      entry.allocated_dim = dims;
      entry.is_group_tensor = own != step.infos->end() ? own->second.is_group_tensor : info.is_group_tensor;
      entry.shares_slices = step.share_slices;
      if (x != step.tensor && step.created != nullptr) step.created->push_back(x);
      continue;
    }
    if (found->second.shares_slices != step.share_slices) QXDK_INTERNAL_ERROR();
    if (!(found->second.allocated_dim == dims)) QXDK_INTERNAL_ERROR();
    found->second.sram_ranges.push_back(range);
    found->second.sram_positions.push_back(position);
  }
  return CommitPlacement(std::move(placement));
}

void SramAllocator::ReleaseTensors(const SramTensorList& tensors) {
  for (const Tensor* tensor : tensors) {
    for (size_t t = 0; t < placements.size(); ++t) {
      if (!placements[t].tensors.empty() && placements[t].tensors.back() == tensor) ReleasePlacement(t);
    }
  }
}

void SramAllocator::ReleasePlacement(size_t t) {
  SramGroupPlacement& p = placements.at(t);
  if (p.tensors.empty()) return;
  const uint64_t w = p.GetGroupWidth();
  const uint64_t begin = static_cast<uint64_t>(p.row_block_begin);
  const uint64_t count = static_cast<uint64_t>(p.row_block_count);
  const uint64_t words = CeilDiv(begin + count, kBlocks);
  const uint64_t first_group = static_cast<uint64_t>(p.first_slice - p.start_slice) / w;
  if (words > 1 && begin >= kBlocks) QXDK_INTERNAL_ERROR();
  for (uint64_t i = 0; i < words; ++i) {
    const uint64_t lo = i == 0 ? begin : 0;
    const uint64_t hi = i + 1 == words ? (begin + count - 1) % kBlocks : kBlocks - 1;
    if (hi < lo) QXDK_INTERNAL_ERROR();
    const uint64_t bits = BlockBits(lo, hi);
    const uint64_t group = (first_group + i) % static_cast<uint64_t>(p.group_count);
    for (uint64_t j = 0; j < w; ++j) {
      const uint64_t s = static_cast<uint64_t>(p.start_slice) + j + group * w;
      if (!slice_tenants[s].test(t)) QXDK_INTERNAL_ERROR("should be used by this tenant");
      if ((slice_row_blocks[s] & bits) != bits) QXDK_INTERNAL_ERROR();
      slice_row_blocks[s] &= ~bits;
    }
  }
  const uint64_t last = static_cast<uint64_t>(p.start_slice) + w * static_cast<uint64_t>(p.group_count);
  for (uint64_t s = static_cast<uint64_t>(p.start_slice); s < last; ++s) {
    if (!slice_tenants[s].test(t)) QXDK_INTERNAL_ERROR("should be used by this tenant");
    slice_tenants[s].reset(t);
    if (slice_tenants[s].none()) tenanted_slices_[s / 64] &= ~(uint64_t{1} << (s % 64));
  }
  p.Clear();
}

SramPosition SramAllocator::FindRowBlockRun(const SramRange& range, uint32_t row_blocks, uint32_t group_width,
                                            int32_t start_row) const {
  const uint64_t w = group_width;
  QXDK_CHECK(w != 0);
  const auto group_free = [&](uint64_t s) {
    for (uint64_t k = 0; k < w; ++k) {
      if (!IsSliceFree(static_cast<uint32_t>(s + k))) return false;
    }
    return true;
  };
  return RowBlockRunIn(*this, range, row_blocks, group_width, start_row, group_free);
}

}  // namespace qxdk
