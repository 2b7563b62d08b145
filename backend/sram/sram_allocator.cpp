// The SRAM allocators' construction, cloning and occupancy bookkeeping: the free-slice search,
// the free test and the commit that every placement goes through.
#include "backend/sram_allocator.h"

#include <algorithm>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

// Keeps track of which SRAM slices and row blocks are taken, and by which placement. A placement's
// index in `placements` is also its tenant bit in `slice_tenants`, `tenanted_slices_` holds one
// summary bit per slice, and `slice_row_blocks` a 64-bit mask of taken blocks per slice. A search
// proposes a start slice, the caller fills in a SramGroupPlacement, and CommitPlacement checks it
// against these tables before marking them all. ReleasePlacement undoes those marks, so the two
// must change together.
SramGroupPlacement::SramGroupPlacement(const MarchConfig* config, SramTensorList group, const T4<uint32_t>& dim)
    : march_config(config), tensors(std::move(group)), allocated_dims(tensors.size(), dim) {}

uint32_t SramGroupPlacement::GetGroupWidth() const {
  // The last tensor stands for the whole group, as it does in ReleaseTensors; a cleared placement
  // has no tensor and therefore no width.
  QXDK_CHECK(!tensors.empty());
  return TensorBlockUnits(*tensors.back(), *march_config);
}

void SramGroupPlacement::Clear() {
  // The assignment below wipes every field, so the march pointer is carried across it. The emptied
  // tensor list is what lets CommitPlacement reuse the slot.
  const MarchConfig* config = march_config;
  *this = SramGroupPlacement();
  march_config = config;
}

T4<uint32_t> AllocationMapResults::GetAllocatedDim(const Tensor& tensor) const {
  // `at` throws std::out_of_range for a tensor that has no entry, here and in the two getters
  // below.
  return map_.at(&tensor).allocated_dim;
}

const std::vector<SramRange>& AllocationMapResults::GetRanges(const Tensor& tensor) const {
  return map_.at(&tensor).sram_ranges;
}

const std::vector<SramPosition>& AllocationMapResults::GetPositions(const Tensor& tensor) const {
  return map_.at(&tensor).sram_positions;
}

SramAllocator::SramAllocator(const MarchConfig* config)
    : march_config(config),
      slice_tenants(config->slice_num),
      slice_row_blocks(config->slice_num, 0),
      held_before(config->slice_num, false),
      tenanted_slices_((config->slice_num + 63) / 64, 0),
      reserved_slices_((config->slice_num + 63) / 64, 0) {
  // The last word's bits past the final slice are marked reserved, so that they don't count as
  // slices when a whole word is read. With 100 slices there are two words, and bits 36 to 63 of
  // the second are set. A multiple of 64 has no such bits, and a shift by 0 would reserve the
  // entire last word.
  if (config->slice_num % 64 != 0) reserved_slices_.back() = ~uint64_t{0} << (config->slice_num % 64);
}

SramAllocator::~SramAllocator() = default;

TensorSramAllocationMap SramAllocator::AllocateSpecialTensors(const LayerGroup&, const layer_group_choices_t&,
                                                              MinAllocatedDimMap&, const RoiHSpeedMap&, bool, bool) {
  QXDK_UNREACHABLE("should implement this function in derived class");
}

// Copies the occupancy only: the march pointer comes from the clone's constructor, and the code
// generation scratch is left alone. Both sides must be of the same march, since the tables are
// sized by its slice count.
void SramAllocator::CopyStateFrom(const SramAllocator& source) {
  // The vectors are assigned, not rebuilt: a clone of the same march reuses the storage sizes.
  slice_tenants = source.slice_tenants;
  slice_row_blocks = source.slice_row_blocks;
  held_before = source.held_before;
  placements = source.placements;
  tenanted_slices_ = source.tenanted_slices_;
  reserved_slices_ = source.reserved_slices_;
}

void SramAllocator::SetSliceReserved(uint32_t slice, bool reserved) {
  // Without this check a slice number just past the end could clear one of the reserved tail bits
  // set by the constructor.
  if (slice >= march_config->slice_num) QXDK_INTERNAL_ERROR("slice ", slice, " is past the SRAM");
  const uint64_t bit = uint64_t{1} << (slice % 64);
  if (reserved) {
    reserved_slices_[slice / 64] |= bit;
  } else {
    reserved_slices_[slice / 64] &= ~bit;
  }
}

// Looks at every member of each group, not just the representative; cleared slots have an empty
// list and never match.
bool SramAllocator::IsPlaced(const Tensor* tensor) const {
  for (const SramGroupPlacement& p : placements) {
    if (std::find(p.tensors.begin(), p.tensors.end(), tensor) != p.tensors.end()) return true;
  }
  return false;
}

uint32_t SramAllocator::RowsPerBlock() const { return march_config->slice_height / kRowBlocksPerSlice; }

// Walks the free stretches upward, looking in each from its lowest aligned start. With slices 3 to
// 12 free, a count of 4 and an alignment of 4, the start is 4 and the stretch ends before 13: from
// the bottom the answer is 4, from the top it is 13 - 4 = 9 rounded down to 8.
template <typename Usable>
uint32_t SramAllocator::FindFreeSlicesWhere(uint32_t count, uint32_t alignment, bool from_bottom, Usable usable) const {
  const uint32_t n = march_config->slice_num;
  const auto free = [&](uint32_t slice) { return IsSliceFree(slice) && usable(slice); };
  if (count > n || n == 0) return kNoFreeSlices;
  uint32_t found = kNoFreeSlices;
  uint32_t scan = 0;
  while (scan < n) {
    uint32_t k = scan;
    while (k < n && !free(k)) ++k;
    // 64-bit: an alignment near the top of the range must not wrap the start below n.
    const uint64_t start = k == n ? n : AlignCeil<uint64_t>(k, alignment);
    if (start >= n) break;
    // Rounding up can jump over the end of the stretch onto a taken slice; the search then resumes
    // at the next free slice and aligns again.
    if (!free(static_cast<uint32_t>(start))) {
      scan = static_cast<uint32_t>(start);
      while (scan < n && !free(scan)) ++scan;
      continue;
    }
    uint32_t i = static_cast<uint32_t>(start);
    while (i < n && free(i)) ++i;
    if (i - start >= count) {
      if (from_bottom) return static_cast<uint32_t>(start);
      const uint32_t highest = AlignFloor<uint32_t>(i - count, alignment);
      if (highest < start) QXDK_INTERNAL_ERROR();
      // No return here: a later stretch that fits overwrites this one, which leaves the highest.
      found = highest;
    }
    scan = i;
  }
  return found;
}

uint32_t SramAllocator::FindFreeSlices(uint32_t count, uint32_t alignment, bool from_bottom) const {
  return FindFreeSlicesWhere(count, alignment, from_bottom, [](uint32_t) { return true; });
}

uint32_t SramAllocator::FindFreeSlicesForWeights(uint32_t count, uint32_t alignment, bool from_bottom) const {
  // Slices held at the last MarkHeldSlices call are avoided first, even if they have been freed
  // since; only when that fails may any free slice serve.
  const uint32_t outside =
      FindFreeSlicesWhere(count, alignment, from_bottom, [&](uint32_t slice) { return !held_before[slice]; });
  return outside != kNoFreeSlices ? outside : FindFreeSlices(count, alignment, from_bottom);
}

// Takes a snapshot that later commits and releases don't update. Reserved slices without a tenant
// are not counted as held.
void SramAllocator::MarkHeldSlices() {
  for (uint32_t slice = 0; slice < held_before.size(); ++slice) {
    held_before[slice] = ((tenanted_slices_[slice / 64] >> (slice % 64)) & 1) != 0;
  }
}

bool SramAllocator::AreSlicesFree(uint32_t first, uint32_t count) const {
  // 64-bit, so that a first slice near the top cannot wrap the end back inside the SRAM.
  const uint64_t end = uint64_t{first} + count;
  // An empty range is free even when `first` lies past the end.
  if (count == 0) return true;
  if (end > slice_tenants.size()) return false;
  for (uint32_t s = first; s < end; ++s) {
    if (!IsSliceFree(s)) return false;
  }
  return true;
}

// Takes the lowest empty slot, or a new one at the end, as the tenant number. False means only
// that all kMaxPlacements slots are in use, and `p` is then untouched; an inconsistent record is
// an internal error instead.
bool SramAllocator::CommitPlacement(SramGroupPlacement&& p) {
  size_t t = 0;
  while (t < placements.size() && !placements[t].tensors.empty()) ++t;
  if (t >= kMaxPlacements) return false;

  const uint32_t w = p.GetGroupWidth();
  const int64_t slices = int64_t{p.group_count} * w;
  if (p.start_slice < 0 || p.group_count <= 0 || p.start_slice + slices > int64_t(slice_tenants.size())) {
    QXDK_INTERNAL_ERROR();
  }
  if (p.row_block_begin < 0 || p.row_block_count <= 0) QXDK_INTERNAL_ERROR();
  // The first row block may lie in a later group than `start_slice`, but only a whole number of
  // groups away.
  if ((p.first_slice - p.start_slice) < 0 || (p.first_slice - p.start_slice) % w != 0) QXDK_INTERNAL_ERROR();
  // Every check comes before the first mark, so that a broken record leaves nothing behind.
  for (int64_t s = p.start_slice; s < p.start_slice + slices; ++s) {
    if (slice_tenants[s].test(t)) QXDK_INTERNAL_ERROR();
  }
  const uint64_t h = static_cast<uint64_t>(p.row_block_begin);
  const uint64_t m = static_cast<uint64_t>(p.row_block_count);
  // A begin of 60 and a count of 10 give two words: blocks 60 to 63 of the first and 0 to 5 of the
  // second.
  const uint64_t words = (h + m + kRowBlocksPerSlice - 1) / kRowBlocksPerSlice;
  const uint64_t groups = static_cast<uint64_t>(p.group_count);
  const uint64_t first_group = static_cast<uint64_t>(p.first_slice - p.start_slice) / w;
  // The blocks of word j of the placement, and the slice-group row that holds them.
  const auto word_bits = [&](uint64_t j) {
    const uint64_t lo = j == 0 ? h : 0;
    const uint64_t hi = j == words - 1 ? (h + m - 1) % kRowBlocksPerSlice : kRowBlocksPerSlice - 1;
    // Catches a begin of 64 or more, whose first word would have `lo` above `hi`, before it is
    // used as a shift.
    if (hi < lo) QXDK_INTERNAL_ERROR();
    // A shift by 64 is undefined, so a word filled up to block 63 gets its mask directly.
    return (hi == 63 ? ~uint64_t{0} : ((uint64_t{1} << (hi + 1)) - 1)) & ~((uint64_t{1} << lo) - 1);
  };
  // Group rows form a ring: with 3 groups and a first group of 2, words 0 and 1 land in groups 2
  // and 0.
  const auto group_of = [&](uint64_t j) { return (j + first_group) % groups; };
  // More words than group rows come round to rows of the placement itself: those must not meet.
  std::vector<uint64_t> own;
  // Begin 40 and count 100 make three words; in two groups, words 0 and 2 share a row but hold
  // blocks 40 to 63 and 0 to 11, so they don't collide.
  if (words > groups) own.assign(groups, 0);
  for (uint64_t j = 0; j < words; ++j) {
    const uint64_t bits = word_bits(j);
    const uint64_t group = group_of(j);
    if (!own.empty()) {
      if ((own[group] & bits) != 0) QXDK_INTERNAL_ERROR();
      own[group] |= bits;
    }
    for (uint32_t k = 0; k < w; ++k) {
      if ((slice_row_blocks[p.start_slice + k + group * w] & bits) != 0) QXDK_INTERNAL_ERROR();
    }
  }
  // Every slice of the placement gets the tenant bit, including group rows in which no block is
  // marked; ReleasePlacement expects it on all of them.
  for (int64_t s = p.start_slice; s < p.start_slice + slices; ++s) {
    slice_tenants[s].set(t);
    tenanted_slices_[static_cast<size_t>(s) / 64] |= uint64_t{1} << (s % 64);
  }
  for (uint64_t j = 0; j < words; ++j) {
    const uint64_t bits = word_bits(j);
    for (uint32_t k = 0; k < w; ++k) slice_row_blocks[p.start_slice + k + group_of(j) * w] |= bits;
  }
  // The record is moved last because the loops above still read `p`.
  if (t == placements.size()) {
    placements.push_back(std::move(p));
  } else {
    placements[t] = std::move(p);
  }
  return true;
}

Q7SramAllocator::Q7SramAllocator(const MarchConfig* config) : SramAllocator(config) {
  if (!IsFirstGenerationMarch(config->march)) QXDK_INTERNAL_ERROR("invalid march");
}

std::shared_ptr<SramAllocator> Q7SramAllocator::Clone() const {
  auto clone = std::make_shared<Q7SramAllocator>(march_config);
  // The new allocator starts empty and takes over the occupancy by value, so placements tried on
  // the clone leave this one unchanged.
  clone->CopyStateFrom(*this);
  return clone;
}

V31SramAllocator::V31SramAllocator(const MarchConfig* config) : SramAllocator(config) {
  if (!config->IsV31Family()) QXDK_INTERNAL_ERROR("invalid march");
}

std::shared_ptr<SramAllocator> V31SramAllocator::Clone() const {
  auto clone = std::make_shared<V31SramAllocator>(march_config);
  clone->CopyStateFrom(*this);
  return clone;
}

uint32_t GetLayoutPeCount(const Tensor& tensor) {
  (void)GetLayoutOrderType(tensor.GetLayout());  // the illegal-layout report for ids above 530
  // The layout id is the row index itself, so the call above has to stay ahead of this lookup.
  return LayoutTableRows()[tensor.GetLayout()].pe_count;
}

std::shared_ptr<SramAllocator> MakeSramAllocator(const MarchConfig* config) {
  // These tests mirror the checks in the two constructors; a march that passes neither has no
  // allocator.
  if (IsFirstGenerationMarch(config->march)) return std::make_shared<Q7SramAllocator>(config);
  if (config->IsV31Family()) return std::make_shared<V31SramAllocator>(config);
  QXDK_UNREACHABLE("invalid march");
}

}  // namespace qxdk
