// The tile body of group code generation: the loads of one tile's inputs, the clones of the
// instructions that compute in it with the reuse of rows already in SRAM, the stores of the
// group's outputs, and the SRAM state the tile leaves to the next one on the same core.
#include <algorithm>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Result = LayerGroup::TryAllocationResult;

Roi WholeTensor(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }
Roi ExtentInRoot(const Tensor& child) { return Roi(child.root_offset, child.GetRealDim()); }
Tensor* RootOf(Tensor* tensor) { return tensor->GetParentOrSelf(); }

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// The allocation record of `tensor`, or a record without any flag when the trial gave it none.
const TensorSramAllocation& AllocationOf(const Result& result, const Tensor* tensor) {
  static const TensorSramAllocation kNone;
  const auto it = result.allocations.find(tensor);
  return it != result.allocations.end() ? it->second : kNone;
}

// Whether `a` and `b` differ along at most one axis (coordinate and size equal on the others).
bool DifferAlongOneAxis(const Roi& a, const Roi& b) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (T4<int32_t>::EqualExceptDirection(a.coord, d, b.coord) && T4<uint32_t>::EqualExceptDirection(a.size, d, b.size))
      return true;
  }
  return false;
}

// Rounds the H coordinate of `roi` down to the H of the layout block of `tensor`, growing the rows
// by what it moved. A negative coordinate that is not aligned is an internal error.
void AlignCloneRegionDown(const Tensor& tensor, Roi& roi) {
  const uint32_t block_h = tensor.GetAlignmentDim().h;
  const int32_t remainder = roi.coord.h % static_cast<int32_t>(block_h);
  if (remainder == 0) return;
  if (roi.coord.h < 0) QXDK_INTERNAL_ERROR("invalid coord h of clone roi, which is ", roi.coord.h);
  roi.coord.h -= remainder;
  roi.size.h += static_cast<uint32_t>(remainder);
}

// True when the held row `row` sits at the same SRAM place in `now` as in `before`, two children
// of one root. Children that start at other N, W or C coordinates, or at rows of other phases of
// the layout block, are taken to place it elsewhere.
bool HeldRowStaysInPlace(const LayerGroup& group, const Tensor& before, const Tensor& now, int32_t row) {
  const T4<int32_t>& a = before.root_offset;
  const T4<int32_t>& b = now.root_offset;
  if (a.n != b.n || a.w != b.w || a.c != b.c || !(before.sram_range == now.sram_range)) return false;
  const auto block_h = static_cast<int32_t>(now.GetAlignmentDim().h);
  if ((a.h - b.h) % block_h != 0 || row < a.h || row < b.h) return false;
  const T4<int32_t> coord(a.n, row - (row - a.h) % block_h, a.w, a.c);
  return before.GetSramPositionOfRootCoord(*group.march_config_, coord) ==
         now.GetSramPositionOfRootCoord(*group.march_config_, coord);
}

Inst* Original(const LayerGroup& group, const Tensor* root) { return const_cast<Inst*>(group.first_user_.at(root)); }

}  // namespace

void GenerateTileBody(LayerGroup& group, const Result& result, const T4<uint32_t>& tile_index,
                      const TileRequirements& requirements, TileTensorMap& tile_tensors, LgRoiMap& sram_rois,
                      StoredRowsMap& stored_rows, const std::string& suffix, const T4<uint32_t>& reverse_axes,
                      std::vector<std::shared_ptr<Inst>>& out) {
  const layer_group_choices_t& choices = result.choices;
  const std::array<uint8_t, 4> axis_flags = ToAxisMask(reverse_axes);
  const auto clone = [&](const Tensor* tensor, const Roi& roi, const std::string& name_suffix) {
    return group.CloneForTile(result, tensor, roi, tile_index, name_suffix, nullptr, false, false, kNoBufferPosition,
                              kNoBufferPosition);
  };

  // Step A: the tile's inputs.
  std::vector<std::shared_ptr<Inst>> transfers;
  for (const Tensor* t : group.input_tensors_) {
    if (t->attributes->special_region_id != 255 || !t->IsSramNeeded()) continue;
    const Roi whole = WholeTensor(*t);
    if (result.allocations.count(t) == 0) {
      // Left in SRAM by an earlier group.
      if (tile_tensors.count(t) == 0) tile_tensors[t] = group.CreateKeptInSramTensor(t, suffix);
      sram_rois.try_emplace(t, whole);
      continue;
    }
    const Roi& touching = requirements.touching_rois.at(t);
    if (touching.Empty()) continue;
    Roi needed = touching.Intersect(whole);
    if (group.complete_in_sram_.count(t) != 0) needed = whole;
    if (needed.Empty()) QXDK_INTERNAL_ERROR("touching ROI should not be empty, modify other code to avoid this");
    const TensorSramAllocation& allocation = AllocationOf(result, t);

    bool usable = false;
    const auto held = sram_rois.find(t);
    if (held != sram_rois.end()) {
      if (held->second == needed) continue;
      const std::shared_ptr<Tensor>& child = tile_tensors.at(t);
      usable = needed.Intersect(ExtentInRoot(*child)) == needed && !allocation.fixed_at_first_position;
      const Roi& h = held->second;
      const bool same_start = h.coord.w == needed.coord.w && h.coord.c == needed.coord.c &&
                              (h.coord.n == needed.coord.n || h.coord.h == needed.coord.h);
      // Only a region that differs along one axis has a part not yet held that is a region itself.
      if (usable && same_start && DifferAlongOneAxis(needed, h)) needed = SubtractRoi(needed, h, true);
      if (needed.Empty()) continue;
    }

    const Roi load = needed.AlignOutward(t->attributes->min_loadstore_alignment).Intersect(whole);
    if (!(load.size <= result.peak_requirements.at(t))) QXDK_INTERNAL_ERROR();
    needed.coord.h = load.coord.h;
    needed.size.h = load.size.h;
    if (!usable) tile_tensors[t] = clone(t, needed, suffix);
    if (t->IsSramBuffer()) {
      tile_tensors[t] = clone(t, touching.Intersect(whole), suffix);
      continue;
    }
    const std::shared_ptr<Tensor> child = tile_tensors.at(t);
    std::shared_ptr<Tensor> destination = child;
    Roi written = needed;
    // Only a load whose alignment moved its start needs a second view to clip from; one that grew
    // only at the end is loaded straight into the child, as the sliding window does.
    const bool before_clip = !(load.coord == needed.coord);
    if (before_clip) {
      destination = clone(t, load, suffix + "_before_clip");
      // The clip copies within one SRAM place: the loaded view steps through it as the view it is
      // clipped into does. That view, starting off its alignment, spans the group's peak region;
      // the loaded one, starting on it, would otherwise span only the tile's (a tensor's last
      // channel tile narrower than the others).
      destination->SetAlignedDim(child->GetAlignedDim());
      // Its rows step by that extent too, from where the view's start: a rolling tensor's first
      // position was worked out from the loaded view's own, narrower, extent.
      destination->sram_position = child->sram_position;
      written = load;
    }
    std::shared_ptr<LoadInst> load_inst = MakeLoadInst("load_" + t->name + suffix, destination);
    load_inst->is_group_io = t == group.kept_input_ ? 1 : 0;
    load_inst->SetOutputWrittenRoi(written);
    load_inst->direction_flags = axis_flags;
    transfers.push_back(load_inst);
    if (before_clip) {
      std::shared_ptr<FetchRoiInst> fetch = MakeClipFetchRoi(destination, child, needed);
      if (fetch == nullptr) QXDK_INTERNAL_ERROR();
      transfers.push_back(std::move(fetch));
    }
    // The first user of t: the first instruction that reads it.
    const auto user = std::find_if(group.insts_.begin(), group.insts_.end(), [&](const std::shared_ptr<Inst>& inst) {
      return std::any_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& in) { return in.get() == t; });
    });
    if (user == group.insts_.end()) QXDK_INTERNAL_ERROR("tensor \"", t->name, "\" does not have user layer?");
    const bool reorders_pes = (*user)->GetType() == REORDER && (*user)->GetPeRange();
    if (!reorders_pes && group.insts_.front()->pe_number != GetLayoutPeNumber(child->GetLayout())) {
      std::shared_ptr<BroadcastInst> broadcast = MakeBroadcastInst("broadcast_" + child->name, child, child->Clone());
      broadcast->SetOutputWrittenRoi(needed);
      transfers.push_back(std::move(broadcast));
    }
    group.RecordSramRoi(result, t, needed, "load", sram_rois);
  }
  for (auto& transfer : transfers) {
    transfer->SetOriginalInst(Original(group, RootOf(transfer->OutputAt())));
    out.push_back(std::move(transfer));
  }

  // Step B: the instructions.
  const RoiInferOptions options = tile_detail::MakeTileInferOptions(group.march_config_, choices, tile_index);
  Inst::TensorMap map;  // one table for every clone of the tile, emptied before each
  for (size_t k = 0; k < group.insts_.size(); ++k) {
    const Inst& inst = *group.insts_[k];
    const std::vector<Roi>& operand_rois = requirements.operand_rois.at(k);
    Roi output_region = operand_rois.back();
    if (output_region.Empty()) continue;

    for (uint32_t j = 0; j < inst.GetInputNumber(); ++j) {
      const Tensor* root = RootOf(inst.GetInput(j));
      if (tile_tensors.count(root) != 0 || !root->IsSramNeeded()) continue;
      Roi roi = operand_rois.at(j);
      if (!roi.Empty()) {
        QXDK_INTERNAL_ERROR("There is no current child tensor only when using roi of this tensor is empty.");
      }
      roi.coord.h = AlignDown(roi.coord.h, root->GetAlignmentDim().h);
      tile_tensors[root] = clone(root, roi, suffix);
    }

    const Tensor* o = inst.OutputAt();
    const TensorSramAllocation& allocation = AllocationOf(result, o);
    Roi using_region = requirements.using_rois.at(o);
    const Roi unshifted_using = using_region;
    const Roi unshifted_output = output_region;
    // The first row the tile takes from the held rows instead of computing it, or -1.
    int32_t first_held_row = -1;
    int32_t shift = 0;
    bool move_first = false;
    // The first generation's resize computes its whole region in every tile: started at a row past
    // its input child's first, with the rows before it held from the tile before, it does not give
    // the rows its window defines; a resize costs little next to the convolutions around it.
    const bool first_generation_resize = inst.GetType() == ROI_RESIZE && !group.march_config_->IsV31Family();
    const bool reuse = choices.reuse_h_overlap != 0 && o->attributes->reduced_axes.h == 0 && !first_generation_resize;
    const auto held = sram_rois.find(o);
    if (reuse && held != sram_rois.end()) {
      if (output_region.coord.h != using_region.coord.h || output_region.size.h != using_region.size.h) {
        QXDK_INTERNAL_ERROR("not implemented");
      }
      const Roi kept = held->second;
      const int32_t b = output_region.coord.h;
      const int32_t e = b + static_cast<int32_t>(output_region.size.h);
      const int32_t xb = kept.coord.h;
      const int32_t xe = xb + static_cast<int32_t>(kept.size.h);
      int32_t nb = b;
      int32_t ne = e;
      if (!(b >= xe || xb >= e)) {
        if (b < xb) {
          ne = xe >= e ? xb : e;
        } else if (xe >= e) {
          nb = ne = b;
        } else {
          nb = xe;
        }
      }
      if (nb > 511 && inst.GetType() == WARPING) {
        // The start row of a warping has nine bits; a start clamped below the tile's own first
        // row would recompute rows before it, so such a tile reuses nothing.
        const int32_t clamped = AlignDown(511, o->GetAlignmentDim().h);
        nb = clamped < b ? b : clamped;
      }
      {
        const int32_t v = nb - b;
        QXDK_ASSERT(v >= 0);
        shift = v;
      }
      if (shift != 0 && static_cast<uint32_t>(shift) != kept.size.h) move_first = allocation.fixed_at_first_position;
      const Roi before_output = output_region;
      const Roi before_using = using_region;
      {
        const int32_t v = ne - nb;
        QXDK_ASSERT(v >= 0);
        output_region.coord.h = using_region.coord.h = nb;
        output_region.size.h = using_region.size.h = static_cast<uint32_t>(v);
      }
      if (!output_region.Empty()) {
        const std::vector<Roi> inferred = inst.InferAllRoisBackward({output_region}, options);
        for (uint32_t j = 0; j < inst.GetInputNumber(); ++j) {
          const Roi& r = inferred.at(j);
          if (r.Empty() || r.Intersect(WholeTensor(*inst.GetInput(j))).Empty()) {
            output_region = before_output;
            using_region = before_using;
            shift = 0;
            move_first = false;
            break;
          }
        }
      }
      if (!(output_region == unshifted_output)) first_held_row = std::max(b, xb);
    }

    // Every row the tile uses is held, but the rows may have been computed into an older child
    // than the one kept from the tile before (a tile that reads the tensor's first rows again
    // after later ones, as the join of a tile along H does): the readers would look for them
    // outside the child. The tile then computes its region again, in a child that holds it.
    if (first_held_row >= 0 && using_region.Empty()) {
      const auto current = tile_tensors.find(o);
      if (current == tile_tensors.end() || !RoiInsideTensorRegion(unshifted_using, *current->second)) {
        output_region = unshifted_output;
        using_region = unshifted_using;
        shift = 0;
        move_first = false;
        first_held_row = -1;
      }
    }

    if (choices.reuse_h_overlap != 0 && using_region.Empty()) {
      if (allocation.keeps_touching_roi_only) {
        if (sram_rois.count(o) != 0) RemoveTensorSramRoi(o, "new rows of the tile", sram_rois);
        Roi recorded = unshifted_using;
        group.RecordSramRoi(result, o, recorded, "calculate", sram_rois);
      }
      continue;
    }

    // The child of the output.
    Roi clone_region = requirements.touching_rois.at(o).ClipToDims(WholeTensor(*o));
    const auto current = tile_tensors.find(o);
    bool keep_child = current != tile_tensors.end() && RoiInsideTensorRegion(clone_region, *current->second) &&
                      !allocation.fixed_at_first_position;
    // A child kept from an earlier tile stays only while the tensors that share its buffer in place
    // start where it does, at the same row: one cloned anew for this tile starts at another row, and
    // the instruction would read and write the buffer from two different first positions, or, at
    // one position, hold two different rows there (a tensor that starts every tile at its first
    // position).
    if (keep_child) {
      if (const LgTensorList* in_place = FindInPlaceTensorGroup(o, group.in_place_groups_); in_place != nullptr) {
        for (const Tensor* member : *in_place) {
          const auto child = member == o ? tile_tensors.end() : tile_tensors.find(member);
          if (child != tile_tensors.end() && (!(child->second->sram_position == current->second->sram_position) ||
                                              !(child->second->root_offset == current->second->root_offset))) {
            keep_child = false;
          }
        }
      }
    }
    if (!keep_child) {
      if (const LgTensorList* in_place = FindInPlaceTensorGroup(o, group.in_place_groups_); in_place != nullptr) {
        for (size_t before = 0; before < k; ++before) {
          const Inst& earlier = *group.insts_[before];
          for (uint32_t j = 0; j < earlier.GetInputOutputNumber(); ++j) {
            const Tensor* t = RootOf(earlier.GetInputOutput(j));
            if (t == o || !InList(*in_place, t)) continue;
            if (allocation.fixed_at_first_position && !AllocationOf(result, t).fixed_at_first_position) {
              QXDK_INTERNAL_ERROR("if one of inplace tensors fixed in first space, others also should be");
            }
            clone_region = clone_region.Union(ExtentInRoot(*tile_tensors.at(t)));
          }
        }
      }
      if (move_first && sram_rois.count(o) != 0) RemoveTensorSramRoi(o, "move to the first position", sram_rois);
      AlignCloneRegionDown(*o, clone_region);
      std::shared_ptr<Tensor> child = clone(o, clone_region, suffix);
      // The held rows are reused only where the new child finds them: a child that starts at the
      // first position of a buffer that does not roll places them elsewhere than the old child
      // did, so without a move the tile computes its whole region again.
      if (first_held_row >= 0 && !move_first && current != tile_tensors.end() &&
          !HeldRowStaysInPlace(group, *current->second, *child, first_held_row)) {
        output_region = unshifted_output;
        using_region = unshifted_using;
        shift = 0;
      }
      if (move_first) {
        const auto old = tile_tensors.find(o);
        if (old == tile_tensors.end()) QXDK_INTERNAL_ERROR();
        std::shared_ptr<Inst> move =
            MakeMoveTensorInst("move_existing_" + o->GetKindAndId() + suffix, old->second, child);
        Roi moved = using_region;
        moved.coord.h = unshifted_using.coord.h;
        moved.size.h = static_cast<uint32_t>(shift);
        move->SetOutputWrittenRoi(moved);
        move->SetOriginalInst(Original(group, RootOf(old->second.get())));
        out.push_back(move);
        group.RecordSramRoi(result, o, moved, "move to the first position", sram_rois);
      }
      tile_tensors[o] = std::move(child);
    }

    // The computation.
    map.clear();
    for (uint32_t j = 0; j < inst.GetInputOutputNumber(); ++j) {
      Tensor* t = inst.GetInputOutput(j);
      const auto child = tile_tensors.find(RootOf(t));
      map[t] = child != tile_tensors.end() ? child->second : t->shared_from_this();
    }
    std::shared_ptr<Inst> computed = Inst::CloneWithTensorMap(inst, map);
    computed->name = inst.name + suffix;
    computed->SetOutputWrittenRoi(output_region, using_region);
    if ((group.flags_ & kLgFlagGlobalPooling) != 0) {
      group.TransformBeforeCodegen(computed, &result, choices.sn, tile_index, reverse_axes);
    }
    out.push_back(computed);
    if (!using_region.Empty()) {
      Roi recorded = using_region;
      group.RecordSramRoi(result, o, recorded, "calculate", sram_rois);
    }

    // Inputs that leave SRAM once read.
    for (const auto& input : inst.inputs) {
      const Tensor* t = input.get();
      const bool pointwise =
          group.chain_pointwise_style_.count(t) != 0 || (group.chain_pointwise_.count(t) != 0 && choices.sn.c == 1);
      if (!pointwise || !AllocationOf(result, t).transient) continue;
      const bool linked = std::any_of(group.linked_tensor_sets_.begin(), group.linked_tensor_sets_.end(),
                                      [&](const LgTensorSet& set) { return set.count(t) != 0; });
      if (FindInPlaceTensorGroup(t, group.in_place_groups_) != nullptr || linked) QXDK_INTERNAL_ERROR();
      if (sram_rois.count(t) != 0) RemoveTensorSramRoi(t, "transient", sram_rois);
      tile_tensors.erase(t);
    }

    // The store of a group output.
    if (!InList(group.output_tensors_, o) || group.ContainsTensor(o)) continue;
    const T4<uint32_t>& real = o->GetRealDim();
    if (!(o->attributes->reduced_axes == T4<uint32_t>(0, 0, 0, 0))) {
      bool last = true;
      for (uint32_t d = 0; d < 4; ++d) {
        if (real.dim(d) == 1 && tile_index.dim(d) != choices.sn.dim(d) - 1) last = false;
      }
      if (!last) continue;
    }
    const std::shared_ptr<Tensor> c = computed->outputs.at(0);
    const Tensor* root = RootOf(c.get());
    const T4<uint32_t> unit = c->attributes->min_loadstore_alignment;
    if (!(c->root_offset % unit == T4<int32_t>(0, 0, 0, 0))) QXDK_INTERNAL_ERROR();
    T4<int32_t> start = using_region.coord.AlignCeil(unit);
    T4<int32_t> end = using_region.OuterEndCoord();
    const T4<uint32_t>& root_real = root->GetRealDim();
    for (uint32_t d = 0; d < 4; ++d) {
      if (static_cast<int64_t>(end.dim(d)) > int64_t{root_real.dim(d)}) QXDK_INTERNAL_ERROR();
      if (static_cast<int64_t>(end.dim(d)) < int64_t{root_real.dim(d)}) end.dim(d) = AlignDown(end.dim(d), unit.dim(d));
      if (end.dim(d) < start.dim(d)) QXDK_INTERNAL_ERROR();
    }
    const auto stored = stored_rows.find(root);
    start.h = std::max(start.h, stored != stored_rows.end() ? stored->second : 0);
    bool nothing = end.h == start.h;
    for (uint32_t d = 0; d < 4; ++d) nothing = nothing || end.dim(d) <= start.dim(d);
    if (nothing) continue;
    const Roi store_region(start, (end - start).ToUnsigned());
    if (!(store_region.AlignOutward(unit).size <= result.peak_requirements.at(root))) QXDK_INTERNAL_ERROR();
    std::shared_ptr<StoreInst> store = MakeStoreInst("store_" + c->name, c);
    store->is_group_io = root == group.keep_candidate_ ? choices.store_ram : 0;
    store->SetOutputWrittenRoi(store_region);
    store->direction_flags = axis_flags;
    int32_t& mark = stored_rows[root];
    mark = std::max(mark, end.h);
    if (store->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    store->SetOriginalInst(Original(group, root));
    out.push_back(std::move(store));
  }

  // Step C: the end of the tile.
  const auto IsInputTensor = [&](const Tensor* t) { return InList(group.input_tensors_, t); };
  const auto IsOutputTensor = [&](const Tensor* t) { return InList(group.output_tensors_, t); };
  const T4<uint32_t>& sn = choices.sn;
  for (const Tensor* tensor : group.nonresident_tensors_) {
    if (!tensor->IsFeature() || AllocationOf(result, tensor).sram_ranges.size() < 2) continue;
    if (!group.UsePingPong(tensor, choices)) continue;
    QXDK_ASSERT(IsInputTensor(tensor) || IsOutputTensor(tensor));
    if (IsInputTensor(tensor) && sn.n == 1 && sn.h == 1 && sn.w == 1) {
      if (sram_rois.count(tensor) == 0) tile_tensors.erase(tensor);
      continue;
    }
    sram_rois.erase(tensor);
    tile_tensors.erase(tensor);
  }
  if ((group.flags_ & kLgFlagChangesView) != 0) {
    tile_tensors.clear();
    sram_rois.clear();
  }
}

}  // namespace qxdk
