// Group placement in free slices: the row blocks each tensor of a final group needs, a free run
// for the whole group, and the tensors stacked one after the other inside it.
#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>

#include "backend/sram/sram_extra_placements.h"
#include "backend/sram_allocator.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Row blocks per row of a slice group. Needs are added up in blocks and only the sum is rounded to
// whole rows, which is what lets stacked tensors share slices: 100 blocks take 2 rows.
constexpr uint64_t kBlocks = 64;

uint64_t CeilDiv(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

// Bytes of `dim` elements of the tensor's element type; the bit count must be whole bytes.
uint64_t ByteCount(const Tensor& tensor, const T4<uint32_t>& dim) {
  // Widened before the first multiplication, so that the product of the four extents and the
  // element size is formed in 64 bits.
  const uint64_t bits = uint64_t{dim.n} * dim.h * dim.w * dim.c * tensor.GetElementBitSize();
  return DivExactly<uint64_t>(bits, 8);
}

bool IsFeatureKind(const Tensor& tensor) { return tensor.IsFeature(); }

bool IsCircularKind(const Tensor& tensor) { return tensor.IsFeature() || tensor.IsSramBuffer(); }

// The members of the representative's in-place group, the representative last.
SramTensorList PlacedTogether(const Tensor* repr, const TensorSramInfo& info) {
  SramTensorList members;
  if (info.in_place_group != nullptr) {
    for (const Tensor* m : *info.in_place_group) {
      if (m != repr) members.push_back(m);
    }
  }
  // The representative is left out of the loop and added here, so it appears exactly once whether
  // or not its in-place group lists it.
  members.push_back(repr);
  return members;
}

// The result refers either to the in-place group or to the caller's `self`, which is overwritten
// in the second case. `self` must therefore live as long as the returned reference is used.
const SramTensorList& MembersOrSelf(const TensorSramInfo& info, SramTensorList& self) {
  if (info.in_place_group != nullptr) return *info.in_place_group;
  self = {info.tensor};
  return self;
}

// The checks every tensor of a group passes on both generations, in their order.
struct GroupFacts {
  uint32_t width = 0;
  bool ping_pong = false;
  // True for a group of two or more tensors, and also for one tensor with an in-place group; it
  // ends up as `shares_slices` in every entry.
  bool shared = false;
  bool any_feature = false;
  // Starts true and stays so only while each tensor is a feature and not a group tensor. The first
  // generation adds spare rows only then.
  bool plain = true;
};

}  // namespace

// Turns bytes into rows of the tensor's slice group and rows into blocks, rounding up each time.
// 10000 bytes at 128 bytes per row are 79 rows, or 5 blocks of 16 rows. With 3 extra rows it is 82
// rows and 6 blocks, and with `power_of_two` the 82 rows become 128, or 8 blocks.
RowBlockNeed SramAllocator::ComputeRowBlocks(const Tensor* tensor, const T4<uint32_t>& dim, bool gap_wanted,
                                             int32_t extra_rows, bool power_of_two) const {
  const uint64_t rows_per_block = RowsPerBlock();
  QXDK_CHECK(rows_per_block != 0);
  const uint64_t bytes = ByteCount(*tensor, dim);
  const int64_t row_width =
      int64_t{TensorBlockUnits(*tensor, *march_config)} * GetLayoutPeCount(*tensor) * march_config->slice_word;
  QXDK_CHECK(row_width != 0);
  // 64-bit throughout: a large tensor's byte count must not wrap below its real need.
  const int64_t total = static_cast<int64_t>(bytes) + int64_t{extra_rows} * row_width;
  // `extra_rows` is signed and may take rows away, but not more than the data holds.
  if (total < 0) QXDK_INTERNAL_ERROR();
  const uint64_t rows = static_cast<uint64_t>((total + row_width - 1) / row_width);
  uint64_t need = 0;
  if (power_of_two) {
    // Zero rows are raised to one, so a power-of-two request needs at least one block.
    const uint64_t rounded = std::bit_ceil(std::max<uint64_t>(rows, 1));
    need = CeilDiv(rounded, rows_per_block);
    if (need > std::numeric_limits<uint32_t>::max()) QXDK_INTERNAL_ERROR();
    const uint64_t range_rows = rows_per_block * need;
    // Rounding to whole blocks could undo the power of two when the block height is not one
    // itself, so the final range is checked again.
    if (range_rows != 0 && !std::has_single_bit(range_rows)) QXDK_INTERNAL_ERROR("invalid range size");
  } else {
    need = CeilDiv(rows, rows_per_block);
    if (need > std::numeric_limits<uint32_t>::max()) QXDK_INTERNAL_ERROR();
  }
  const T4<uint32_t> block = tensor->GetAlignmentDim();
  RowBlockNeed result;
  result.need = static_cast<uint32_t>(need);
  if (gap_wanted) {
    if (dim.n < block.n) QXDK_INTERNAL_ERROR();
    // The gap holds one alignment block in N and H at the tensor's full W and C, rounded up to
    // whole row blocks: 3000 bytes with blocks of 2048 bytes give a gap of 2.
    const uint64_t gap_bytes = ByteCount(*tensor, T4<uint32_t>(block.n, block.h, dim.w, dim.c));
    result.gap = CheckedCast<uint32_t>(CeilDiv(gap_bytes, static_cast<uint64_t>(row_width) * rows_per_block));
  }
  return result;
}

// Only the representative may be asked; its need stands for the whole in-place group, hence the
// checks that extent and speed agree. A tensor that is already placed is an internal error, so the
// needs of a group must be computed before its first placement is committed.
RowBlockNeed SramAllocator::ComputeTensorRowBlocks(const Tensor* tensor, const TensorSramInfoMap& infos,
                                                   const Tensor* next) const {
  const TensorSramInfo& info = infos.at(tensor);
  if (!info.is_repr) QXDK_INTERNAL_ERROR();
  SramTensorList self;
  for (const Tensor* m : MembersOrSelf(info, self)) {
    for (const SramGroupPlacement& p : placements) {
      if (std::find(p.tensors.begin(), p.tensors.end(), m) != p.tensors.end()) QXDK_INTERNAL_ERROR();
    }
    const TensorSramInfo& member = infos.at(m);
    if (!(member.allocated_dim == info.allocated_dim)) {
      QXDK_INTERNAL_ERROR("different allocation dim for in-place tensors?");
    }
    if (member.roi_h_speed != info.roi_h_speed) QXDK_INTERNAL_ERROR("different roi_h_speed for in-place tensors?");
  }
  return ComputeRowBlocksForDim(tensor, infos, info.allocated_dim, next);
}

// Takes the extent separately from the request, so that the bloating can try a wider W without
// writing it to `infos`.
RowBlockNeed SramAllocator::ComputeRowBlocksForDim(const Tensor* tensor, const TensorSramInfoMap& infos,
                                                   const T4<uint32_t>& dim, const Tensor* next) const {
  const TensorSramInfo& info = infos.at(tensor);
  bool gap_wanted = false;
  // Without a neighbour no gap is wanted, which is the case for the last tensor of a group.
  if (next != nullptr) {
    const T4<uint32_t> block = tensor->GetAlignmentDim();
    const T4<uint32_t> next_block = next->GetAlignmentDim();
    const int32_t next_speed = infos.at(next).roi_h_speed;
    // An unknown speed (-1) never lines up with a block.
    const auto lines_up = [](int32_t speed, uint32_t block_h) {
      // The sign is tested before the cast, which would otherwise turn -1 into a large positive
      // number. Speed 4 lines up with a block of 2, speed 3 does not, and speed 0 lines up with
      // every block height.
      return speed >= 0 && static_cast<uint32_t>(speed) % block_h == 0;
    };
    gap_wanted = !(lines_up(info.roi_h_speed, block.h) && lines_up(next_speed, next_block.h));
  }
  return ComputeRowBlocks(tensor, dim, gap_wanted, info.extra_rows, info.power_of_two_rows);
}

// Gives the blocks a feature would need with its extents rounded up to the stage alignment, as a
// lower bound for the caller's total. Zero means that there is no such bound: the tensor is no
// feature, or each member is aligned or held whole.
uint32_t SramAllocator::ComputeAlignedRowBlocks(const Tensor* tensor, const TensorSramInfoMap& infos) const {
  if (!IsFeatureKind(*tensor)) return 0;
  const TensorSramInfo& info = infos.at(tensor);
  if (!info.is_repr) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& dim = info.allocated_dim;
  const uint64_t width = TensorBlockUnits(*tensor, *march_config);
  const uint64_t pe = GetLayoutPeCount(*tensor);
  const uint64_t block_bytes = pe * RowsPerBlock() * march_config->slice_word * width;
  QXDK_CHECK(block_bytes != 0);
  const uint64_t bytes = ByteCount(*tensor, dim);
  const uint64_t t0 = CeilDiv(bytes, block_bytes);
  uint64_t best = 0;
  SramTensorList self;
  for (const Tensor* m : MembersOrSelf(info, self)) {
    const T4<uint32_t>& alignment = m->attributes->stage_dim_a;
    if (dim.IsAligned(alignment)) continue;
    // A member held whole is one tile: its alignment, the unit its tiles are cut in, rounds no
    // tile past the member's own aligned extent. A reorder's output cut in its input's 8-channel
    // blocks while it holds 4 channels, loaded whole by a warping, takes the SRAM of 4.
    if (dim == m->GetAlignedDim()) continue;
    uint64_t candidate = t0;
    for (uint32_t d = 0; d < 4; ++d) {
      const uint64_t s = dim.dim(d);
      const uint64_t a = alignment.dim(d);
      if (s % a == 0) continue;
      const uint64_t aligned = (s + a - 1) / a * a;
      // Each unaligned dimension adds its own growth over `t0`, without compounding them. For 6144
      // bytes, H 6 with an alignment of 4 and blocks of 2048 bytes, `t0` is 3, the aligned size is
      // 1024 * 8 = 8192 bytes or 4 blocks, and the candidate becomes 4.
      candidate += CeilDiv(bytes / s * aligned, block_bytes) - t0;
    }
    const int64_t extra = int64_t{info.extra_rows} * march_config->slice_word * static_cast<int64_t>(width * pe);
    // Extra rows are rounded to blocks on their own, and a negative count does not lower the
    // bound.
    if (extra > 0) candidate += CeilDiv(static_cast<uint64_t>(extra), block_bytes);
    best = std::max(best, candidate);
  }
  return CheckedCast<uint32_t>(best);
}

namespace {

// Step 1 of both generations: the checks of every tensor, and what the group as a whole is.
GroupFacts CheckGroup(const SramAllocator& allocator, const SramTensorList& group, const TensorSramInfoMap& infos,
                      bool second_generation) {
  GroupFacts facts;
  const MarchConfig& march = *allocator.march_config;
  // The first tensor sets the width and ping-pong setting the others are compared with, so the
  // group must not be empty; both callers return before this for an empty one.
  facts.width = TensorBlockUnits(*group.front(), march);
  facts.ping_pong = infos.at(group.front()).ping_pong;
  std::unordered_set<const Tensor*> seen;
  for (const Tensor* t : group) {
    const TensorSramInfo& info = infos.at(t);
    if (!info.is_repr) QXDK_INTERNAL_ERROR(t->name, " is not a repr tensor");
    if (second_generation) {
      if (info.reserved_slice_begin != 0 || info.reserved_slice_count != 0) {
        QXDK_INTERNAL_ERROR("TNX25 do not have reserved slices");
      }
    } else if ((info.reserved_slice_begin != 0 || info.reserved_slice_count != 0) && group.size() > 1) {
      QXDK_INTERNAL_ERROR("tensor with reserved slices must have its own group");
    }
    if (!seen.insert(t).second) QXDK_INTERNAL_ERROR("duplicated ", t->name);
    const uint32_t width = TensorBlockUnits(*t, march);
    // Stacking moves from one row of slices to the next by a single width, so it works only when
    // the tensors agree on it.
    if (width != facts.width) {
      QXDK_INTERNAL_ERROR(t->name, " has different group width from ", width, ", should be ", facts.width);
    }
    // The second buffer lies one group size behind the first for the group as a whole, so it
    // cannot exist for some tensors only.
    if (info.ping_pong != facts.ping_pong) QXDK_INTERNAL_ERROR(t->name, " has different ping-pong attribute");
    facts.shared = facts.shared || info.in_place_group != nullptr;
    facts.any_feature = facts.any_feature || IsFeatureKind(*t);
    facts.plain = facts.plain && IsFeatureKind(*t) && !info.is_group_tensor;
  }
  facts.shared = facts.shared || group.size() >= 2;
  return facts;
}

// The entry of one member of a placed in-place group.
TensorSramAllocation MakeEntry(const TensorSramInfo& member, bool shared) {
  TensorSramAllocation entry;
  entry.allocated_dim = member.allocated_dim;
  entry.w_bloat_size = member.w_bloat_size;
  entry.roi_h_speed = member.roi_h_speed;
  entry.is_group_tensor = member.is_group_tensor;
  entry.shares_slices = shared;
  return entry;
}

}  // namespace

// Adds up the needs in row blocks, rounds them to rows of `w` slices, finds one run for the whole
// group and then stacks the tensors with a cursor of slice and row. An empty map means that the
// group did not fit; broken preconditions are internal errors instead.
TensorSramAllocationMap SramAllocator::PlaceGroupInFreeSlices(const SramTensorList& group,
                                                              const TensorSramInfoMap& infos, bool from_bottom,
                                                              int32_t spare_rows, bool align_to_end) {
  TensorSramAllocationMap result;
  if (group.empty()) return result;
  const MarchConfig& march = *march_config;
  const GroupFacts facts = CheckGroup(*this, group, infos, false);
  const uint64_t w = facts.width;
  const uint64_t rpb = RowsPerBlock();
  const uint64_t height = march.slice_height;

  std::vector<RowBlockNeed> needs;
  uint64_t total = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    const Tensor* next = i + 1 < group.size() ? group[i + 1] : nullptr;
    needs.push_back(ComputeTensorRowBlocks(group[i], infos, next));
    total += needs.back().need;
    // A tensor alone has no neighbour to keep a distance from, so gaps count only from two tensors
    // on.
    if (group.size() >= 2) total += needs.back().gap;
  }
  for (RowBlockNeed& need : needs) {
    if (need.need == 0) {
      // A tensor without bytes still gets a block, so that its range is not empty; the total has
      // to follow, or the stack would outgrow the run.
      need.need = 1;
      ++total;
    }
  }
  std::vector<uint32_t> aligned_needs;
  for (const Tensor* t : group) {
    aligned_needs.push_back(ComputeAlignedRowBlocks(t, infos));
    // The bound is held against the total of the group, so it matters only when one tensor's
    // aligned need exceeds what all of them need together.
    total = std::max<uint64_t>(total, aligned_needs.back());
  }

  const TensorSramInfo& first = infos.at(group.front());
  const bool reserved = first.reserved_slice_count > 0;
  uint64_t rows = CeilDiv(total, kBlocks);
  uint64_t spare = 0;
  // Spare rows go only to groups narrower than a third of the slices: with 48 slices, `w` must be
  // below 16. Reserved slices have a fixed extent and get none.
  if (facts.plain && first.reserved_slice_count == 0 && w < march.slice_num / 3) {
    spare = static_cast<uint64_t>(std::max(spare_rows, 0));
    rows += spare;
  }
  // The limit applies to the rows including the spare ones, and exceeding it is treated as no
  // room, not as an error.
  if (facts.any_feature && rows > kMaxPartialGroupRows) return result;

  uint64_t size = w * rows;
  uint64_t start = 0;
  if (reserved) {
    if (group.size() != 1) QXDK_INTERNAL_ERROR("more than 1 tensors reserve the same slices?");
    if (facts.ping_pong) QXDK_INTERNAL_ERROR();
    const uint64_t count = static_cast<uint64_t>(first.reserved_slice_count);
    if (first.reserved_slice_begin < 0) return result;
    if (count < size ||
        !AreSlicesFree(static_cast<uint32_t>(first.reserved_slice_begin), static_cast<uint32_t>(count))) {
      return result;
    }
    start = static_cast<uint64_t>(first.reserved_slice_begin);
    // The tensor takes over the reservation in whole rows, not just what it needs: 10 reserved
    // slices at width 4 give 2 rows and a size of 8.
    rows = count / w;
    size = w * rows;
  } else {
    // Both buffers are searched as one run, because the second is later addressed as the first
    // plus `size`.
    const uint64_t wanted = facts.ping_pong ? 2 * size : size;
    if (wanted > march.slice_num) return result;
    const uint32_t found =
        FindFreeSlices(static_cast<uint32_t>(wanted), march.slice_group_map.at(static_cast<uint32_t>(w)), from_bottom);
    if (found == kNoFreeSlices) return result;
    start = found;
  }

  uint64_t cx = start + spare * w;
  uint64_t cy = 0;
  if (align_to_end && !reserved) {
    // Pushes the stack towards the end of its last row, leaving one block free when at least two
    // are: a total of 100 leaves 28 blocks, so the data begins at block 27. A total that fills its
    // rows begins at 0.
    const uint64_t left = (total + kBlocks - 1) / kBlocks * kBlocks - total;
    cy = rpb * (left >= 2 ? left - 1 : left);
  }

  for (size_t i = 0; i < group.size(); ++i) {
    const Tensor* t = group[i];
    const TensorSramInfo& info = infos.at(t);
    const uint64_t need = needs[i].need;
    SramGroupPlacement placement(march_config, PlacedTogether(t, info), info.allocated_dim);
    placement.first_slice = CheckedCast<int32_t>(cx);
    placement.row_block_begin = CheckedCast<int32_t>(cy / rpb);
    placement.row_block_count = CheckedCast<int32_t>(need);
    placement.circular = IsCircularKind(*t);
    placement.ping_pong_index = 0;
    placement.slice_offset = 0;
    // These tensors get the whole run as their range while their position marks where they begin
    // in it. A group tensor among the features is excepted once its own need covers its aligned
    // need; it is then held in just its own rows.
    const bool rolling =
        reserved || (IsFeatureKind(*t) && !(info.is_group_tensor && need >= uint64_t{aligned_needs[i]}));
    uint64_t group_count = 0;
    if (rolling) {
      placement.start_slice = CheckedCast<int32_t>(start);
      group_count = rows;
    } else {
      if (start + rows * w - 1 >= march.slice_num) QXDK_INTERNAL_ERROR();
      placement.start_slice = CheckedCast<int32_t>(cx);
      // The last tensor's range extends to the end of the run. With `w` 4, a start of 8, 3 rows
      // and the cursor at slice 12 it covers (16 - 12) / 4 + 1 = 2 rows.
      if (i + 1 == group.size()) {
        if (cx > start + (rows - 1) * w) QXDK_INTERNAL_ERROR();
        group_count = DivExactly<uint64_t>(start + (rows - 1) * w - cx, w) + 1;
      } else {
        // Counts the rows touched from the cursor on: starting at block 60 with 10 blocks reaches
        // block 70, so 2 rows.
        group_count = CeilDiv(cy / rpb + need, kBlocks);
      }
    }
    placement.group_count = CheckedCast<int32_t>(group_count);
    placement.size = CheckedCast<int32_t>(group_count * height);

    for (const Tensor* m : placement.tensors) {
      const uint64_t g = TensorBlockUnits(*m, march);
      // A member of the in-place group may have another slice-group width `g`, so the length is
      // converted to cover the same slices: 3 rows of width 4 are 12 slices, which at width 8
      // round up to 16, or 2 rows.
      SramRange range(static_cast<uint32_t>(g), march.slice_height, static_cast<uint32_t>(placement.start_slice), 0,
                      CheckedCast<uint32_t>(height * AlignCeil<uint64_t>(w * group_count, g) / g));
      range.circular = placement.circular ? 1 : 0;
      if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR();
      TensorSramAllocation entry = MakeEntry(infos.at(m), facts.shared);
      entry.sram_ranges.push_back(range);
      entry.sram_positions.emplace_back(static_cast<int32_t>(cx), static_cast<int32_t>(cy));
      if (facts.ping_pong) {
        SramRange second = range;
        second.slice_id = CheckedCast<uint16_t>(range.slice_id + size);
        entry.sram_ranges.push_back(second);
        entry.sram_positions.emplace_back(static_cast<int32_t>(cx + size), static_cast<int32_t>(cy));
      }
      result[m] = std::move(entry);
    }
    SramGroupPlacement second;
    if (facts.ping_pong) {
      // Copied before the first placement is moved into the allocator; after that its fields could
      // no longer be relied on.
      second = placement;
      second.start_slice = CheckedCast<int32_t>(placement.start_slice + size);
      second.first_slice = CheckedCast<int32_t>(placement.first_slice + size);
      second.ping_pong_index = 1;
    }
    if (!CommitPlacement(std::move(placement))) return {};
    if (facts.ping_pong && !CommitPlacement(std::move(second))) return {};

    const uint64_t moved = rpb * (need + needs[i].gap);
    // The cursor carries over into the next row of slices: at row 960 of 1024, moving on by 160
    // rows advances `cx` by one width and leaves `cy` at 96. The gap is skipped along with the
    // need.
    cx += w * ((cy + moved) / height);
    cy = (cy + moved) % height;
  }
  return result;
}

// Follows the same course as the first generation, but without gaps and reserved slices, and each
// range covers only the rows of its tensor. The last parameter is unused: the stack begins at row
// 0 of the first row after the spare ones.
TensorSramAllocationMap V31SramAllocator::PlaceGroupInFreeSlices(const SramTensorList& group,
                                                                 const TensorSramInfoMap& infos, bool from_bottom,
                                                                 int32_t spare_rows, bool) {
  TensorSramAllocationMap result;
  if (group.empty()) return result;
  const MarchConfig& march = *march_config;
  if (group.size() == 1) {
    const TensorSramInfo& only = infos.at(group.front());
    // A shared convolution's output that is alone in its group is placed as two halves. One that
    // needs a power-of-two number of rows stays on the ordinary path below.
    if (only.is_shared_conv_output && !only.power_of_two_rows) {
      return PlaceSharedConvTensor(*this, group, infos, from_bottom, spare_rows);
    }
  }
  const GroupFacts facts = CheckGroup(*this, group, infos, true);
  const uint64_t w = facts.width;
  const uint64_t rpb = RowsPerBlock();
  const uint64_t height = march.slice_height;

  std::vector<uint64_t> needs;
  uint64_t total = 0;
  bool partial = false;
  for (const Tensor* t : group) {
    // No neighbour is passed, so no gap is requested and only the need is kept.
    needs.push_back(ComputeTensorRowBlocks(t, infos, nullptr).need);
    total += needs.back();
    // The row limit below applies only when some feature is held in part, with less H than its
    // aligned extent. Features held whole may take more rows.
    if (IsFeatureKind(*t) && infos.at(t).allocated_dim.h < t->GetAlignedDim().h) partial = true;
  }
  for (uint64_t& need : needs) {
    if (need == 0) {
      need = 1;
      ++total;
    }
  }
  for (const Tensor* t : group) total = std::max<uint64_t>(total, ComputeAlignedRowBlocks(t, infos));

  const uint64_t spare = w < march.slice_num / 3 ? static_cast<uint64_t>(std::max(spare_rows, 0)) : 0;
  const uint64_t rows = spare + CeilDiv(total, kBlocks);
  if (partial && rows > kMaxPartialGroupRows) return result;
  const uint64_t size = w * rows;
  const uint64_t wanted = facts.ping_pong ? 2 * size : size;
  if (wanted > march.slice_num) return result;
  // One tensor that is neither weight nor bias sends the whole group to the general search.
  const bool weights =
      std::all_of(group.begin(), group.end(), [](const Tensor* t) { return t->IsWeight() || t->IsBias(); });
  const uint32_t alignment = march.slice_group_map.at(static_cast<uint32_t>(w));
  const uint32_t start = weights ? FindFreeSlicesForWeights(static_cast<uint32_t>(wanted), alignment, from_bottom)
                                 : FindFreeSlices(static_cast<uint32_t>(wanted), alignment, from_bottom);
  if (start == kNoFreeSlices) return result;

  uint64_t cx = start + spare * w;
  uint64_t cy = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    const Tensor* t = group[i];
    const TensorSramInfo& info = infos.at(t);
    const uint64_t rows_held = rpb * needs[i];
    SramGroupPlacement placement(march_config, PlacedTogether(t, info), info.allocated_dim);
    placement.start_slice = CheckedCast<int32_t>(cx);
    placement.first_slice = CheckedCast<int32_t>(cx);
    // The range itself begins inside the slice here, whereas the first generation begins its
    // ranges at row 0 and records the start only in the position.
    placement.slice_offset = CheckedCast<int32_t>(cy);
    placement.size = CheckedCast<int32_t>(rows_held);
    // The offset counts as well: 160 rows from row 960 of a slice of 1024 touch 2 rows of slices,
    // although the data alone would fit into one.
    placement.group_count = CheckedCast<int32_t>(CeilDiv(rows_held + cy, height));
    // The cursor moves by whole blocks only, so its row has to be a multiple of the block height.
    placement.row_block_begin = CheckedCast<int32_t>(DivExactly<uint64_t>(cy, rpb));
    placement.row_block_count = CheckedCast<int32_t>(needs[i]);
    placement.circular = IsCircularKind(*t);
    placement.ping_pong_index = 0;

    for (const Tensor* m : placement.tensors) {
      SramRange range(TensorBlockUnits(*m, march), march.slice_height, static_cast<uint32_t>(cx),
                      static_cast<uint32_t>(cy), CheckedCast<uint32_t>(rows_held));
      range.circular = placement.circular ? 1 : 0;
      if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR();
      TensorSramAllocation entry = MakeEntry(infos.at(m), facts.shared);
      entry.sram_ranges.push_back(range);
      entry.sram_positions.emplace_back(static_cast<int32_t>(cx), static_cast<int32_t>(cy));
      if (facts.ping_pong) {
        SramRange second = range;
        second.slice_id = CheckedCast<uint16_t>(range.slice_id + size);
        entry.sram_ranges.push_back(second);
        entry.sram_positions.emplace_back(static_cast<int32_t>(cx + size), static_cast<int32_t>(cy));
      }
      result[m] = std::move(entry);
    }
    SramGroupPlacement second;
    if (facts.ping_pong) {
      second = placement;
      second.start_slice = CheckedCast<int32_t>(placement.start_slice + size);
      second.first_slice = CheckedCast<int32_t>(placement.first_slice + size);
      second.ping_pong_index = 1;
    }
    if (!CommitPlacement(std::move(placement))) return {};
    if (facts.ping_pong && !CommitPlacement(std::move(second))) return {};

    // The next tensor starts directly behind this one, in the same slice if rows are left there.
    cx += w * ((cy + rows_held) / height);
    cy = (cy + rows_held) % height;
  }
  return result;
}

}  // namespace qxdk
