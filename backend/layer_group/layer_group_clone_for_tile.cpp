// The first generation's child of a root tensor for one tile: its region, its SRAM copy, its
// aligned extent, the consecutive-SRAM check and its first SRAM position.
#include <algorithm>

#include "backend/layer_group/layer_group.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool DiffersInNwc(const T4<uint32_t>& a, const T4<uint32_t>& b) { return a.n != b.n || a.w != b.w || a.c != b.c; }

// True when the axes inside H of `tensor`'s layout hold a region of extent `size` in one alignment
// unit each.
bool InnerAxesFitOneUnit(const Tensor& tensor, const T4<uint32_t>& size) {
  const std::array<int32_t, 4> order = GetLayoutDimOrder(tensor.GetLayout());  // innermost first
  const T4<uint32_t> unit = tensor.GetAlignmentDim();
  for (int32_t axis : order) {
    if (axis == 1) break;  // the axes inside H come before it
    const auto d = static_cast<uint32_t>(axis);
    if (size.dim(d) > 1 && AlignCeil<uint32_t>(size.dim(d), unit.dim(d)) > unit.dim(d)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Tensor> Q7LayerGroup::CloneForTile(const TryAllocationResult& result, const Tensor* old_tensor,
                                                   const Roi& roi, const T4<uint32_t>& tile_index,
                                                   const std::string& suffix, const Tensor* placement, bool, bool,
                                                   uint32_t, uint32_t) {
  if (old_tensor->GetParent() != nullptr) QXDK_INTERNAL_ERROR("must be root tensor here");
  const TensorSramAllocation& allocation = result.allocations.at(old_tensor);
  const T4<uint32_t>& real = old_tensor->GetRealDim();
  const bool needs_sram = old_tensor->IsSramNeeded();
  const bool consecutive = consecutive_tensors_.count(old_tensor) != 0;

  // The region: the tile's, the whole tensor, or the tile's widened to the whole height when the
  // inner axes fit one alignment unit and the tensor rolls through its buffer. The members of an
  // in-place group share one buffer and start at one position, so they widen together or not at
  // all: a member of another layout whose rows take two units keeps the tile's rows, and a widened
  // one would start at another row than it.
  Roi region = roi;
  bool whole_height = false;
  if (complete_in_sram_.count(old_tensor) != 0) {
    region = Roi(T4<int32_t>(0, 0, 0, 0), real);
  } else if ((old_tensor->IsFeature() || old_tensor->IsSramBuffer()) && needs_sram) {
    const bool rolls = !(allocation.roi_h_speed == 0 && result.peak_requirements.at(old_tensor).h < real.h);
    // An empty region stays empty: the tile reads nothing of the tensor, which no instruction of
    // the tile may write (a part of a join that a strided reader leaves unread, say).
    if (rolls && !roi.Empty()) {
      whole_height = InnerAxesFitOneUnit(*old_tensor, roi.size);
      if (const LgTensorList* in_place = FindInPlaceTensorGroup(old_tensor, in_place_groups_)) {
        for (const Tensor* member : *in_place) whole_height = whole_height && InnerAxesFitOneUnit(*member, roi.size);
      }
      if (whole_height && allocation.fixed_at_first_position) whole_height = false;
      // A region that already spans every row has nothing to widen, consecutive or not.
      if (whole_height && roi.coord.h == 0 && roi.size.h == real.h) whole_height = false;
      if (whole_height) {
        if (consecutive) QXDK_INTERNAL_ERROR();
        region.coord.h = 0;
        region.size.h = real.h;
      }
    }
  } else if (allocation.roi_h_speed != 0) {
    QXDK_INTERNAL_ERROR();
  }

  std::shared_ptr<Tensor> child = const_cast<Tensor*>(old_tensor)->CreateChild(region);

  // The SRAM copy the tile uses.
  size_t copy = 0;
  if (needs_sram) {
    child->name = old_tensor->name + suffix;
    const size_t copies = allocation.sram_ranges.size();
    if (old_tensor->IsWeight()) {
      copy = tile_index.c % copies;
    } else if (old_tensor->IsFeature() && copies >= 2 && UsePingPong(old_tensor, result.choices)) {
      const auto IsInputTensor = [&](const Tensor* t) { return InList(input_tensors_, t); };
      const auto IsOutputTensor = [&](const Tensor* t) { return InList(output_tensors_, t); };
      QXDK_ASSERT(IsInputTensor(old_tensor) || IsOutputTensor(old_tensor));
      const bool input = IsInputTensor(old_tensor);
      const T4<uint32_t>& sn = result.choices.sn;
      const bool unsplit_input = input && sn.n == 1 && sn.h == 1 && sn.w == 1;
      copy = unsplit_input ? 0 : (uint64_t{tile_index.n} + tile_index.h + tile_index.w + tile_index.c) % copies;
    }
    child->sram_range = allocation.sram_ranges.at(copy);
    child->sram_position = allocation.sram_positions.at(copy);
  }

  // The aligned extent of a feature's child.
  if (old_tensor->IsFeature()) {
    if (placement != nullptr) {
      child->SetAlignedDim(placement->GetRealDim() + placement->extra_alignment);
    } else {
      const T4<uint32_t>& peak = result.peak_requirements.at(old_tensor);
      const T4<uint32_t> current = child->GetAlignedDim();
      if (peak.n < current.n || peak.w < current.w || peak.c < current.c) QXDK_INTERNAL_ERROR();
      const T4<uint32_t> rows_kept{peak.n, current.h, peak.w, peak.c};
      const T4<uint32_t> alignment = old_tensor->attributes->min_loadstore_alignment;
      const bool linked = std::any_of(linked_tensor_sets_.begin(), linked_tensor_sets_.end(),
                                      [&](const LgTensorSet& set) { return set.count(old_tensor) != 0; });
      const bool unaligned_start = (alignment.w != 0 && region.coord.w % static_cast<int32_t>(alignment.w) != 0) ||
                                   (alignment.c != 0 && region.coord.c % static_cast<int32_t>(alignment.c) != 0);
      const LgTensorList* in_place = FindInPlaceTensorGroup(old_tensor, in_place_groups_);
      if (contained_tensors_.count(old_tensor) != 0) {
        if (consecutive && DiffersInNwc(peak, current)) {
          QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
        }
        child->SetAlignedDim(peak);
      } else if (linked || unaligned_start) {
        if (consecutive && DiffersInNwc(peak, current)) {
          QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
        }
        child->SetAlignedDim(rows_kept);
      } else if (allocation.keeps_touching_roi_only && allocation.roi_h_speed != 0) {
        const bool pointwise = chain_pointwise_style_.count(old_tensor) != 0 ||
                               (chain_pointwise_.count(old_tensor) != 0 && result.choices.sn.c == 1);
        if (!(pointwise && allocation.transient)) {
          if (consecutive && !(peak == current)) {
            QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
          }
          child->SetAlignedDim(rows_kept);
        }
      } else if (in_place != nullptr) {
        if (consecutive) {
          for (const Tensor* member : *in_place) {
            if (consecutive_tensors_.count(member) == 0) {
              QXDK_INTERNAL_ERROR("The inplace tensors of a consecutive tensor should also be consecutive");
            }
          }
        }
        child->SetAlignedDim(rows_kept);
      }
      // A tensor widened along W to roll at the speed of the tensors it shares slices with takes
      // the widened rows whatever the rule above: its rows step through the buffer by the bytes
      // the allocation gave them, or its window would drift into its neighbours' rows. So does
      // any tensor rolling through slices it shares, in a tile narrower than its widest, or of
      // fewer channels than its widest: a tile of the last channel split holds fewer rows per row
      // of H, and its later tiles would start inside the band of the tensor placed before it.
      const bool rolls_in_shared_slices = allocation.shares_slices && allocation.roi_h_speed > 0 &&
                                          !allocation.fixed_at_first_position && !whole_height;
      if ((allocation.w_bloat_size != 0 || rolls_in_shared_slices) && child->GetAlignedDim().w != peak.w) {
        if (consecutive) QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
        T4<uint32_t> widened = child->GetAlignedDim();
        widened.w = peak.w;
        child->SetAlignedDim(widened);
      }
      if (rolls_in_shared_slices && child->GetAlignedDim().c != peak.c) {
        if (consecutive) QXDK_INTERNAL_ERROR("SRAM consecutive tensor cannot have a different aligned dim");
        T4<uint32_t> widened = child->GetAlignedDim();
        widened.c = peak.c;
        child->SetAlignedDim(widened);
      }
    }
  }

  // A consecutive tensor's region must be one stretch of SRAM: whole rows of every inner axis.
  if (consecutive) {
    const T4<uint32_t> aligned = child->GetAlignedDim();
    const T4<uint32_t> need = roi.size.AlignCeil(old_tensor->GetMinAlignment());
    bool inner = false;
    for (uint32_t d = 0; d < 4; ++d) {
      if (need.dim(d) > aligned.dim(d)) QXDK_INTERNAL_ERROR();
      if (inner && need.dim(d) != aligned.dim(d)) QXDK_INTERNAL_ERROR("consecutive sram requirement fails");
      inner = inner || need.dim(d) > 1 || aligned.dim(d) > 1;
    }
  }

  // The first SRAM position. A rolling tensor that starts its rows `first_h_offset` into its
  // buffer does so in every child, widened to the whole height or not: the members of an in-place
  // group are cloned over one region, one widened and another already spanning every row, and
  // must start at one position.
  const bool starts_past_first_row = allocation.keeps_touching_roi_only || allocation.shares_slices;
  if (placement != nullptr) {
    child->sram_position = placement->sram_position;
  } else if (!IsGroupTensor(old_tensor, result.choices) && starts_past_first_row && allocation.roi_h_speed > 0 &&
             whole_height) {
    const T4<uint32_t> coord{0, CheckedCast<uint32_t>(allocation.first_h_offset), 0, 0};
    child->sram_position = GetSramPositionOfCoord(*child, *march_config_, coord, nullptr);
  } else if (!allocation.fixed_at_first_position && allocation.roi_h_speed > 0 && !whole_height) {
    // A rolling tensor that shares its slices with others keeps its rows inside its own band of
    // them, which moves on by the tensor's speed from tile to tile. The first tile's rows start
    // by the rows its window lacks at the top (`first_h_offset`) into that band; the later
    // tiles' windows start as much before their own speed would put them, so every row sits
    // that far past its root row, or it lands in the band of the tensor placed below it.
    const int32_t lag =
        allocation.shares_slices && !IsGroupTensor(old_tensor, result.choices) ? allocation.first_h_offset : 0;
    const T4<int32_t> coord{0, child->root_offset.h + lag, 0, 0};
    child->sram_position = child->GetSramPositionOfCoordEx(*march_config_, coord, false);
  }
  return child;
}

}  // namespace qxdk
