// The second generation's children of a root tensor for one tile: the region a clone covers, its
// aligned extent, the consecutive-SRAM check and its SRAM place (a buffer copy, the load or store
// buffer, the previous clone's place), and the clones of the sliding window that continue the
// clone of the previous tile.
#include <algorithm>
#include <array>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool NoZero(const T4<uint32_t>& t) { return t.n != 0 && t.h != 0 && t.w != 0 && t.c != 0; }

Roi Whole(const Tensor* tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim()); }

// The alignment a tile region of `root` is grown to before its blocks are counted: the tensor's
// block alignment, or its minimum alignment while no block alignment is recorded.
T4<uint32_t> BlockAlignment(const Tensor* root) {
  const T4<uint32_t>& block = root->attributes->stage_dim_a;
  return NoZero(block) ? block : root->GetMinAlignment();
}

// Whether an axis inside H (after it in the layout's order) spans two or more layout blocks; the
// sliding-window form counts W and C always and N by the region as given.
bool InnerAxisSpansBlocks(const Tensor* root, const Roi& roi, bool sliding_window) {
  const T4<uint32_t> block = root->GetAlignmentDim();
  const Roi grown = sliding_window ? roi : roi.AlignOutward(BlockAlignment(root));
  const std::array<int32_t, 4> order = GetLayoutDimOrder(root->GetLayout());  // innermost first
  for (int32_t axis : order) {
    if (axis == 1) break;
    const auto d = static_cast<uint32_t>(axis);
    if (sliding_window && d != 0) return true;
    if (AlignCeil<uint32_t>(grown.size.dim(d), block.dim(d)) / block.dim(d) >= 2) return true;
  }
  return false;
}

// Whether W or C lies outside H in `root`'s layout and the tile's region, grown to the block
// alignment, spans two or more of its blocks there. Each such block holds its own run of rows, laid
// one after the other at the clone's H extent: a clone widened to the whole H would step from run
// to run by the root's rows while its allocation holds a tile's, and walk round its ring more than
// once.
bool OuterAxisSpansBlocks(const Tensor* root, const Roi& roi) {
  const T4<uint32_t> block = root->GetAlignmentDim();
  const Roi grown = roi.AlignOutward(BlockAlignment(root));
  const uint32_t outside = tile_detail::DirectionsOutsideRows(root->GetLayout());
  for (uint32_t d : {2u, 3u}) {
    if ((outside >> d & 1u) != 0 && AlignCeil<uint32_t>(grown.size.dim(d), block.dim(d)) / block.dim(d) >= 2) {
      return true;
    }
  }
  return false;
}

// Whether `root` is one of a group's sets whose members keep one SRAM extent.
bool InKeptTogetherSet(const LayerGroup& group, const Tensor* root) {
  return std::any_of(group.linked_tensor_sets_.begin(), group.linked_tensor_sets_.end(),
                     [&](const LgTensorSet& set) { return set.count(root) != 0; });
}

// The aligned extent of `child` of the feature root `root`, for slot 20 (`sliding_window` false) or
// the sliding window; `previous` is the clone whose extent the child takes over, or none.
void SetFeatureCloneExtent(const LayerGroup& group, const Result& result, const Tensor* root, Tensor& child,
                           const Roi& roi, const Tensor* previous, bool sliding_window) {
  if (previous != nullptr) {
    child.SetAlignedDim(previous->GetAlignedDim());
    return;
  }
  const T4<uint32_t> stored = result.peak_requirements.at(root);
  const T4<uint32_t> current = child.GetAlignedDim();
  T4<uint32_t> allocated = stored;
  allocated.h = std::max(allocated.h, current.h);
  if (current.n > allocated.n || current.w > allocated.w || current.c > allocated.c) {
    QXDK_INTERNAL_ERROR(sliding_window ? "tensor aligned dim exceed allocated dim"
                                       : "aligned dim exceed allocated dim");
  }
  const bool consecutive = group.consecutive_tensors_.count(root) != 0;
  const auto refuse = [&]() {
    if (consecutive) QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
  };
  if (group.contained_tensors_.count(root) != 0) {
    refuse();
    child.SetAlignedDim(sliding_window ? allocated : stored);
    return;
  }
  if (!sliding_window && InKeptTogetherSet(group, root)) {
    refuse();
    child.SetAlignedDim(allocated);
    return;
  }
  const T4<uint32_t>& alignment = root->attributes->min_loadstore_alignment;
  const bool unaligned_start = (alignment.w != 0 && roi.coord.w % static_cast<int32_t>(alignment.w) != 0) ||
                               (alignment.c != 0 && roi.coord.c % static_cast<int32_t>(alignment.c) != 0);
  if (unaligned_start) {
    refuse();
    child.SetAlignedDim(allocated);
    return;
  }
  // Only the clone of an allocated tile reads the allocation: the sliding window's views are
  // made before anything is placed.
  if (!sliding_window) {
    const TensorSramAllocation& allocation = result.allocations.at(root);
    if (allocation.shares_slices && allocation.roi_h_speed != 0) {
      if (IsShareCandidate(group, root, result.choices.sn.c == 1) && allocation.is_chosen_one) return;
      refuse();
      child.SetAlignedDim(allocated);
      return;
    }
  }
  if (const LgTensorList* in_place = FindInPlaceTensorGroup(root, group.in_place_groups_)) {
    if (consecutive) {
      for (const Tensor* member : *in_place) {
        if (group.consecutive_tensors_.count(member) == 0) {
          QXDK_INTERNAL_ERROR("The inplace tensors of a consecutive tensor should also be consecutive");
        }
      }
    }
  } else if (consecutive && !(current == allocated)) {
    refuse();
  }
  child.SetAlignedDim(allocated);
}

// The clone's region of an SRAM-consecutive root must be one contiguous run in N, H, W, C order.
void CheckConsecutiveRun(const Tensor* root, const Tensor& child, const Roi& roi) {
  const T4<uint32_t> e = child.GetAlignedDim();
  const T4<uint32_t> b = roi.size.AlignCeil(root->GetMinAlignment());
  const auto at_least = [&](uint32_t d) {
    if (e.dim(d) < b.dim(d)) QXDK_INTERNAL_ERROR();
  };
  at_least(0);
  at_least(1);
  bool ok = true;
  if (b.n > 1 || e.n > 1) {
    ok = e.h == b.h && e.w == b.w && e.c == b.c;
  } else if (b.h > 1 || e.h > 1) {
    ok = e.w == b.w && e.c == b.c;
  } else if (b.w > 1 || e.w > 1) {
    at_least(2);
    ok = e.c == b.c;
  } else {
    at_least(2);
    at_least(3);
  }
  if (!ok) QXDK_INTERNAL_ERROR("consecutive sram requirement fails");
}

// The child of `root` for `roi`, with the recorded alignment of the group applied.
std::shared_ptr<Tensor> MakeClone(const LayerGroup& group, const Tensor* root, const Roi& roi) {
  std::shared_ptr<Tensor> child = const_cast<Tensor*>(root)->CreateChild(roi);
  const auto recorded = group.extra_alignments_.find(root);
  if (recorded != group.extra_alignments_.end()) {
    child->SetAlignedDim(roi.size.AlignCeil(recorded->second));
    child->alignment_override = recorded->second;
  }
  return child;
}

}  // namespace

std::shared_ptr<Tensor> V31LayerGroup::CloneForTile(const TryAllocationResult& result, const Tensor* old_tensor,
                                                    const Roi& roi, const T4<uint32_t>& tile_index,
                                                    const std::string& suffix, const Tensor* placement,
                                                    bool use_load_buffer, bool use_store_buffer,
                                                    uint32_t load_buffer_position, uint32_t store_buffer_position) {
  if (old_tensor->GetParent() != nullptr) QXDK_INTERNAL_ERROR("must be root tensor here");
  const bool needs_sram = old_tensor->IsSramNeeded();
  const auto allocation_it = result.allocations.find(old_tensor);
  const TensorSramAllocation* allocation = allocation_it != result.allocations.end() ? &allocation_it->second : nullptr;
  const layer_group_choices_t& choices = result.choices;

  Roi region = roi;
  if (complete_in_sram_.count(old_tensor) != 0) {
    region = Whole(old_tensor);
  } else if ((old_tensor->IsFeature() || old_tensor->IsSramBuffer()) && needs_sram) {
    if (allocation == nullptr) QXDK_INTERNAL_ERROR();
    const bool rows_fit =
        allocation->roi_h_speed == 0 && result.peak_requirements.at(old_tensor).h < old_tensor->GetRealDim().h;
    if (!rows_fit && !InnerAxisSpansBlocks(old_tensor, roi, false) && !OuterAxisSpansBlocks(old_tensor, roi) &&
        !allocation->is_group_tensor && choices.load_store_buffer == 0) {
      if (consecutive_tensors_.count(old_tensor) != 0) QXDK_INTERNAL_ERROR();
      region.coord.h = 0;
      region.size.h = old_tensor->GetRealDim().h;
    }
  } else if (allocation != nullptr && allocation->roi_h_speed != 0) {
    QXDK_INTERNAL_ERROR();
  }

  std::shared_ptr<Tensor> child = MakeClone(*this, old_tensor, region);
  if (old_tensor->IsFeature()) {
    SetFeatureCloneExtent(*this, result, old_tensor, *child, region, placement, false);
  }
  if (consecutive_tensors_.count(old_tensor) != 0) CheckConsecutiveRun(old_tensor, *child, roi);

  if (needs_sram) {
    child->name = old_tensor->name + suffix;
    if (allocation == nullptr) QXDK_INTERNAL_ERROR();
    const size_t copies = allocation->sram_ranges.size();
    size_t index = 0;
    if (old_tensor->IsWeight()) {
      index = tile_index.c % copies;
    } else if (old_tensor->IsFeature() && UsePingPong(old_tensor, choices) && copies >= 2) {
      const auto IsInputTensor = [&](const Tensor* t) { return InList(input_tensors_, t); };
      const auto IsOutputTensor = [&](const Tensor* t) { return InList(output_tensors_, t); };
      QXDK_ASSERT(IsInputTensor(old_tensor) || IsOutputTensor(old_tensor));
      const T4<uint32_t>& sn = choices.sn;
      const bool unsplit_input = IsInputTensor(old_tensor) && sn.n == 1 && sn.h == 1 && sn.w == 1;
      index = unsplit_input ? 0 : (uint64_t{tile_index.n} + tile_index.h + tile_index.w + tile_index.c) % copies;
    }
    if (use_load_buffer || use_store_buffer) {
      if (choices.slide_window == 0) QXDK_INTERNAL_ERROR("use load or store buffer but not enable slide window?");
      if (choices.load_store_buffer == 0) {
        QXDK_INTERNAL_ERROR("use load or store buffer but not enable load/store buffer?");
      }
      if (use_load_buffer && use_store_buffer)
        QXDK_INTERNAL_ERROR("a tensor uses load and store buffer simulltaneously?");
      if (index != 0) QXDK_INTERNAL_ERROR("use ping pong when enable slide window?");
      const std::shared_ptr<Tensor>& buffer = use_load_buffer ? load_buffer_tensor_ : store_buffer_tensor_;
      if (buffer == nullptr) QXDK_INTERNAL_ERROR();
      const TensorSramAllocation& place = result.allocations.at(buffer.get());
      if (place.sram_ranges.size() != 1) QXDK_INTERNAL_ERROR();
      const SramRange& range = place.sram_ranges[0];
      const uint32_t row = use_load_buffer ? load_buffer_position : store_buffer_position;
      child->sram_range = range;
      child->sram_position = range.GetFirstPosition().Advance(march_config_, CheckedCast<int32_t>(row), range);
      // The clone must fit in the buffer from that position, wrapping around at most once.
      const uint64_t bits = uint64_t{region.size.reduceMultiply()} * child->GetElementBitSize();
      const uint64_t bytes64 = AlignCeil<uint64_t>(bits, 8) / 8;
      const uint32_t bytes = static_cast<uint32_t>(bytes64);
      QXDK_ASSERT(Equal(static_cast<uint64_t>(bytes), bytes64));
      const uint32_t row_bytes = uint32_t{range.slice_width} * march_config_->slice_word;
      const uint32_t rows = AlignCeil<uint32_t>(bytes, row_bytes) / row_bytes;
      int32_t wraps = 0;
      (void)child->sram_position.Advance(march_config_, CheckedCast<int32_t>(rows), range, &wraps);
      if (wraps > 1) QXDK_INTERNAL_ERROR();
    } else {
      child->sram_range = allocation->sram_ranges.at(index);
      child->sram_position = allocation->sram_positions.at(index);
      if (!allocation->is_group_tensor) {
        child->sram_position = child->GetSramPositionOfCoordEx(*march_config_, {0, child->root_offset.h, 0, 0}, false);
      }
    }
  }

  if (placement != nullptr) {
    child->sram_position = placement->sram_position;
  } else if (allocation != nullptr && !IsGroupTensor(old_tensor, choices) && allocation->shares_slices &&
             allocation->roi_h_speed > 0) {
    const T4<uint32_t> coord{0, CheckedCast<uint32_t>(allocation->first_h_offset), 0, 0};
    child->sram_position = GetSramPositionOfCoord(*child, *march_config_, coord, nullptr);
  }
  return child;
}

std::shared_ptr<Tensor> V31LayerGroup::NextSlidingWindowTile(const TryAllocationResult& result, const Tensor* tensor,
                                                             const Roi& region, const std::string& suffix,
                                                             TileTensorMap& tile_tensors, bool after_move) {
  const uint32_t allocated_rows = result.peak_requirements.at(tensor).h;
  Roi working = region;
  working.size.h = allocated_rows;
  working = working.Intersect(Whole(tensor));
  std::shared_ptr<Tensor> reused;
  if (ContinuePreviousClone(tensor, region, tile_tensors, after_move, allocated_rows, working, reused)) return reused;
  return CloneForTile(result, tensor, working, {0, 0, 0, 0}, suffix, nullptr, false, false, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

bool V31LayerGroup::ContinuePreviousClone(const Tensor* tensor, const Roi& region, const TileTensorMap& tile_tensors,
                                          bool force_new, uint32_t allocated_rows, Roi& working,
                                          std::shared_ptr<Tensor>& reused) const {
  const auto previous = tile_tensors.find(tensor);
  if (previous == tile_tensors.end() || previous->second == nullptr) return false;
  const Tensor& p = *previous->second;
  if (!NoZero(p.GetRealDim())) return false;
  const Roi held = Roi(p.root_offset, p.GetRealDim()).Intersect(Whole(tensor));
  const Roi inside = held.Intersect(region);
  if (inside.coord.n != region.coord.n || inside.coord.w != region.coord.w || inside.coord.c != region.coord.c) {
    return false;
  }
  if (inside == region) {
    if (force_new) return false;
    reused = previous->second;
    return true;
  }
  const Roi joined = held.Union(region);
  const T4<int32_t> joined_end = joined.OuterEndCoord();
  const T4<int32_t> region_end = region.OuterEndCoord();
  if (joined_end.n != region_end.n || joined_end.h != region_end.h || joined_end.c != region_end.c) {
    QXDK_INTERNAL_ERROR("not adjacant exactly?");
  }
  // Only the rows the previous clone does not hold yet, from a whole layout block on.
  const uint32_t rows = joined.size.h;
  const uint32_t skip = AlignCeil<uint32_t>(rows - held.size.h, tensor->GetAlignmentDim().h);
  working = joined;
  working.coord.h = joined.coord.h + static_cast<int32_t>(skip);
  working.size.h = rows - skip;
  // A window shorter than the allocated rows (not the rows left after cutting it to the tensor)
  // is the last one.
  if (working.size.h != allocated_rows) {
    const int64_t v = int64_t{working.coord.h} + working.size.h;
    QXDK_ASSERT(v >= 0);
    if (v != int64_t{tensor->GetRealDim().h}) QXDK_INTERNAL_ERROR("invaild clone roi");
  }
  return false;
}

std::shared_ptr<Tensor> V31LayerGroup::PrepareSlidingWindow(const TryAllocationResult& result, const Tensor* tensor,
                                                            const Roi& region, const std::string& suffix,
                                                            TileTensorMap& tile_tensors, bool flag,
                                                            const Tensor* reference) {
  if (tensor->GetParent() != nullptr) QXDK_INTERNAL_ERROR("must be root tensor here");
  const auto allocated_it = result.peak_requirements.find(tensor);
  if (allocated_it == result.peak_requirements.end()) {
    QXDK_INTERNAL_ERROR("Tensor sram size should be determined this time.");
  }
  const uint32_t allocated_rows = allocated_it->second.h;
  const layer_group_choices_t& choices = result.choices;

  bool widen = false;
  if ((tensor->IsFeature() || tensor->IsSramBuffer()) && tensor->IsSramNeeded() && !IsGroupTensor(tensor, choices) &&
      !(choices.load_store_buffer != 0 && (InList(input_tensors_, tensor) || InList(output_tensors_, tensor)))) {
    widen = !InnerAxisSpansBlocks(tensor, region, true) && !OuterAxisSpansBlocks(tensor, region);
    if (widen && consecutive_tensors_.count(tensor) != 0) QXDK_INTERNAL_ERROR();
  }

  Roi working = region;
  if (reference != nullptr) {
    if (reference->GetParentOrSelf() != tensor) QXDK_INTERNAL_ERROR("overlapped different root tensor?");
    if (!widen) {
      const int32_t start = reference->root_offset.h;
      if (region.coord.h < start) QXDK_INTERNAL_ERROR("overlap more data?");
      const int64_t rows = int64_t{region.coord.h} - start + region.size.h;
      if (rows > int64_t{allocated_rows}) QXDK_INTERNAL_ERROR("exceed allocated sram size?");
      working.coord.h = start;
    }
  }
  working.size.h = allocated_rows;
  working = working.Intersect(Whole(tensor));
  std::shared_ptr<Tensor> reused;
  if (ContinuePreviousClone(tensor, region, tile_tensors, flag, allocated_rows, working, reused)) return reused;

  if (complete_in_sram_.count(tensor) != 0) {
    working = Whole(tensor);
  } else if (widen) {
    working.coord.h = 0;
    working.size.h = tensor->GetRealDim().h;
  }
  std::shared_ptr<Tensor> child = MakeClone(*this, tensor, working);
  child->name = tensor->name + suffix;
  if (tensor->IsFeature()) SetFeatureCloneExtent(*this, result, tensor, *child, working, reference, true);
  if (consecutive_tensors_.count(tensor) != 0) CheckConsecutiveRun(tensor, *child, region);
  return child;
}

}  // namespace qxdk
