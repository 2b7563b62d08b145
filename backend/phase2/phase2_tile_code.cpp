// Phase-2 tile code of a second-generation group: the sliding-window walk over the tiles with
// SRAM views that are placed later, by the scheduler. Each requested region is produced on
// demand as in the sliding-window generator, with one load per H piece, no load or store buffer,
// the whole W column's regions as the reference and every inconsistency an internal error.
#include <algorithm>
#include <functional>
#include <set>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_slide_window.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/phase2/phase2_codegen.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The helpers both sliding-window generators take.
using namespace slide_window;  // NOLINT(google-build-using-namespace)

// Turns the tiling choices of one trial into a single instruction list, stepping through C, then
// N, then W, with H innermost. For each H tile, GeneratePhase2TileInsts gathers the wanted output
// regions and passes them with a SlideWindowState to the shared walker; the load method appends to
// the same kind of state. Tiles are linked by two maps per core, one with each tensor's current
// view and one with the region it holds. These maps live for the whole call, so their stale
// entries must be dropped at each new C step and column before further tiles are generated.
bool IsConstantKind(const Tensor* tensor) {
  const int32_t kind = tensor->GetTensorType();
  return kind >= kTensorWeight && kind <= kTensorLiteral;
}

}  // namespace

// Goes through `doing` in H steps of the tensor's own split and gives each piece its own load.
// Some pieces need no instruction: a tensor not needed in SRAM is skipped, one already resident or
// an SRAM buffer only gets its view and region entered in the state.
void LayerGroup::GenerateSlideWindowLoadPhase2(const Tensor* tensor, const Roi& doing, SlideWindowState& state) {
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const T4<uint32_t>& sn = choices.sn;
  const uint32_t h_count = GetMaxSplitH(tensor, sn.h);
  const T4<uint32_t> split_number{sn.n, h_count, sn.w, sn.c};
  const uint32_t h_step = GetHStep(tensor, sn.h);
  const T4<uint32_t>& real = tensor->GetRealDim();
  const Roi whole = WholeTensor(*tensor);
  const std::array<uint8_t, 4> axis_flags = TransferAxisFlags(*this, choices);
  const int64_t doing_end = int64_t{doing.coord.h} + doing.size.h;

  // With h_step 16, a real height of 40 and `doing` covering rows 16 to 40, this makes piece 1
  // with 16 rows and piece 2 with the last 8. A band is cut at the tensor's end, not at doing_end,
  // so it may reach past the requested rows. The 64-bit counter keeps the last addition from
  // overflowing.
  for (int64_t cur = doing.coord.h; cur < doing_end; cur += h_step) {
    const uint32_t piece = CheckedCast<uint32_t>(cur / h_step);
    Roi band = doing;
    band.coord.h = CheckedCast<int32_t>(cur);
    band.size.h = std::min<uint32_t>(h_step, real.h - static_cast<uint32_t>(cur));
    const std::string suffix = PieceSuffix(sn, state.split_index, h_count, piece);
    const T4<uint32_t> tile_index{state.split_index.n, piece, state.split_index.w, state.split_index.c};
    std::vector<std::shared_ptr<Inst>> insts;

    if (tensor->attributes->special_region_id != 255) {
      // A tensor in a special region is loaded whole, so it must be produced in one piece.
      if (tensor->IsSramNeeded()) QXDK_INTERNAL_ERROR("tensor using special region is marked sram needed?");
      std::shared_ptr<Tensor> destination = PrepareSlidingWindow(
          result, tensor, WholeTensor(*tensor->GetParentOrSelf()), suffix, *state.tile_tensors, false, nullptr);
      insts.push_back(MakeSpecialRegionLoad(tensor, destination, band, suffix, axis_flags));
    } else if (!tensor->IsSramNeeded()) {
      continue;
    } else if (begin_allocation_ != nullptr && !InList(prefree_tensors_, tensor) &&
               begin_allocation_->IsAllocationMapKey(tensor)) {
      // Left in SRAM by an earlier group.
      if (state.tile_tensors->count(tensor) == 0)
        (*state.tile_tensors)[tensor] = CreateKeptInSramTensor(tensor, suffix);
      // try_emplace leaves a region that is already recorded as it is; otherwise the whole tensor
      // counts as held, since no load will follow to fill it.
      state.sram_rois->try_emplace(tensor, whole);
      continue;
    } else {
      const Roi written = ColumnRoiOr(*state.touching_rois, tensor, band, band).ClipToDims(whole);
      const Roi used = ColumnRoiOr(*state.using_rois, tensor, band, band).ClipToDims(whole);
      CheckLoadRegions(written, used);
      const T4<uint32_t>& peak = result.peak_requirements.at(tensor);
      // An SRAM buffer has nothing to load: it gets a view of the written region, and the loop
      // moves on without an instruction.
      if (tensor->IsSramBuffer()) {
        (*state.tile_tensors)[tensor] =
            PrepareSlidingWindow(result, tensor, written, suffix, *state.tile_tensors, false, nullptr);
        state.sram_rois->try_emplace(tensor, whole);
        if (!(written.size <= peak)) QXDK_INTERNAL_ERROR();
        continue;
      }
      const T4<uint32_t>& alignment = tensor->attributes->min_loadstore_alignment;
      const Roi aligned = written.AlignOutward(alignment).ClipToDims(whole);
      // Checked on the aligned region because it is the larger of the two, so the written region
      // fits the peak as well.
      if (!(aligned.size <= peak)) QXDK_INTERNAL_ERROR();
      // Only a moved start needs a clip. If alignment pulls the H start from 6 back to 4, the load
      // fills a temporary view from row 4 and a fetch takes out the part from row 6. If only the
      // end would grow, the coordinates agree and the written region is loaded directly.
      const bool clip = !(aligned.coord == written.coord);
      std::shared_ptr<Tensor> destination =
          PrepareSlidingWindow(result, tensor, written, suffix, *state.tile_tensors, false, nullptr);
      // The destination has to exist first, because the temporary view is prepared with a pointer
      // to it. The tensor map is then set to the destination, so later instructions read the
      // clipped view and not the temporary one.
      std::shared_ptr<Tensor> target = destination;
      if (clip) {
        target = PrepareSlidingWindow(result, tensor, aligned, suffix + "_before_clip", *state.tile_tensors, true,
                                      destination.get());
      }
      (*state.tile_tensors)[tensor] = destination;
      insts.push_back(MakeGroupInputLoad(*this, tensor, target, clip ? aligned : written, suffix, axis_flags));
      if (clip) {
        std::shared_ptr<FetchRoiInst> fetch = MakeClipFetchRoi(target, destination, written);
        if (fetch == nullptr) QXDK_INTERNAL_ERROR();
        insts.push_back(std::move(fetch));
      }
      // Appended after the load and the fetch, since the destination holds its data only once both
      // have run.
      AppendLoadBroadcast(*this, tensor, destination, written, insts);
      // The region recorded as held is the used one, which can differ from the region the load
      // writes.
      Roi recorded = used;
      RecordSramRoi(result, tensor, recorded, "load", *state.sram_rois);
    }
    // Every instruction of the piece gets the same split data. Its H count and H index are those
    // of the tensor's own pieces, which need not match the tile's h when the tensor is split into
    // fewer parts than sn.h.
    for (auto& inst : insts) {
      inst->SetOriginalInst(Original(*this, inst->OutputAt()->GetParentOrSelf()));
      inst->split_count = split_number;
      inst->split_index = tile_index;
      state.out->push_back(std::move(inst));
    }
  }
}

// Only fixes the phase-2 settings of the shared walker; requests and state pass through unchanged,
// and the results appear in the state's output list and maps.
void LayerGroup::GenerateSlideWindowTileCodePhase2(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                                   SlideWindowState& state) {
  SlideWindowWalk walk;
  walk.placed_later = true;
  walk.column_regions = true;
  walk.group_tensors_overflow = true;
  walk.rows_above_of_sram_tensors = true;
  // With its checks off the walk has no status to give.
  (void)WalkSlideWindowTile(requests, state, walk);
}

// Returns the instructions in generation order, each stamped with its core. The H tiles of every
// column are divided among the cores in contiguous runs, and core_count must lie in 1 to sn.h so
// that no core is left without a tile.
std::vector<std::shared_ptr<Inst>> GeneratePhase2TileInsts(LayerGroup& group, LayerGroup::TryAllocationResult& result,
                                                           uint32_t core_count) {
  const layer_group_choices_t& choices = result.choices;
  const T4<uint32_t>& sn = choices.sn;
  if (core_count < 1 || core_count > sn.h) QXDK_INTERNAL_ERROR();
  // Holds the H indices at which the next core takes over. With sn.h 10 and 4 cores these are 2, 5
  // and 7, giving runs of 2, 3, 2 and 3 tiles. As core_count is at most sn.h, the indices are
  // distinct and never 0.
  std::set<uint32_t> core_switches;
  for (uint32_t i = 1; i < core_count; ++i)
    core_switches.insert(static_cast<uint32_t>(uint64_t{sn.h} * i / core_count));
  std::vector<TileTensorMap> tile_tensors(core_count);
  std::vector<LgRoiMap> sram_rois(core_count);
  const bool backward_w = choices.aligned_split != 0 && !group.contained_tensors_.empty();
  const T4<uint32_t> reverse_axes{0, 0, backward_w ? 1u : 0u, 0};
  std::vector<std::shared_ptr<Inst>> out;

  // Forgets, on every core, the held region of `tensor` when `keep` says no, and its child.
  const auto forget = [&](const Tensor* tensor, const std::function<bool(const Roi&)>& keep) {
    for (uint32_t core = 0; core < core_count; ++core) {
      const auto held = sram_rois[core].find(tensor);
      if (held == sram_rois[core].end()) {
        // Without a recorded region there is nothing to ask `keep` about, so the view goes in any
        // case.
        tile_tensors[core].erase(tensor);
      } else if (!keep(held->second)) {
        RemoveTensorSramRoi(tensor, "new column", sram_rois[core]);
        tile_tensors[core].erase(tensor);
      }
    }
  };
  const auto iteration_error = [] {
    QXDK_INTERNAL_ERROR("occur iteration error when phase 2 code generation of slideing window ?");
  };

  for (uint32_t c = 0; c < sn.c; ++c) {
    if (c > 0) {
      // The constant slices of the previous C step; a constant held whole stays.
      for (const Tensor* tensor : group.nonresident_tensors_) {
        if (!IsConstantKind(tensor) || group.complete_in_sram_.count(tensor) != 0) continue;
        for (uint32_t core = 0; core < core_count; ++core) {
          const auto held = sram_rois[core].find(tensor);
          // Comparing sizes is enough to recognise a constant held whole. Any smaller slice is
          // dropped on this core, region and view together, so that the next C step does not take
          // it for its own.
          if (held == sram_rois[core].end() || held->second.size == tensor->GetRealDim()) continue;
          RemoveTensorSramRoi(tensor, "new C step", sram_rois[core]);
          tile_tensors[core].erase(tensor);
        }
      }
    }
    for (uint32_t n = 0; n < sn.n; ++n) {
      // Going backward, w is unsigned and wraps after 0 to the largest value, which fails w < sn.w
      // and ends the loop. With sn.w 3 the order is 2, 1, 0.
      for (uint32_t w = backward_w ? sn.w - 1 : 0; w < sn.w; w = backward_w ? w - 1 : w + 1) {
        uint32_t core = 0;
        // Created anew for each W column and shared by all its H tiles, also across a change of
        // core.
        StoredRowsMap stored_rows;
        // The requirements are read where the trial keeps them (or from these), not copied.
        TileRequirements column_scratch;
        // Kept apart from column_scratch: the column's regions may be read from that scratch
        // during the whole H loop, and a tile's query must not overwrite them.
        TileRequirements tile_scratch;
        const LgRoiMap no_rois;
        const LgRoiMap* column_using_of = &no_rois;
        const LgRoiMap* column_touching_of = &no_rois;
        // With a single H tile the extra query is spared, because the tile's own requirements are
        // the column's; the pointers are then set inside the H loop.
        if (sn.h != 1) {
          // The whole column's regions, asked as one tile along H.
          layer_group_choices_t column_choices = choices;
          column_choices.sn.h = 1;
          const TileRequirements& column = group.TileRequirementsOf(column_choices, {n, 0, w, c}, column_scratch);
          if (column.status != LayerGroup::SUCCESS) iteration_error();
          column_using_of = &column.using_rois;
          column_touching_of = &column.touching_rois;
        }
        for (uint32_t h = 0; h < sn.h; ++h) {
          const T4<uint32_t> tile{n, h, w, c};
          const TileRequirements& requirements = group.TileRequirementsOf(choices, tile, tile_scratch);
          // Ends this column early without an error; the walk goes on with the next W.
          if (requirements.status == LayerGroup::H_CALCULATION_DONE) break;
          if (requirements.status != LayerGroup::SUCCESS) iteration_error();
          if (sn.h == 1) {
            column_using_of = &requirements.using_rois;
            column_touching_of = &requirements.touching_rois;
          }
          const LgRoiMap& column_using = *column_using_of;
          const LgRoiMap& column_touching = *column_touching_of;
          if (column_using.empty() || column_touching.empty()) {
            QXDK_INTERNAL_ERROR("layer group using or touching rois of tensors is empty ?");
          }
          if (h == 0) {
            // A new N/W column: features and SRAM buffers whose held rows are not what it touches.
            for (const Tensor* tensor : group.nonresident_tensors_) {
              if (!(tensor->IsFeature() || tensor->IsSramBuffer())) continue;
              // Runs on all cores at the first tile, not just on core 0, since every core may
              // still hold rows of the previous column. A region survives only if it equals the
              // new column's touched region exactly.
              forget(tensor, [&](const Roi& held) { return held == column_touching.at(tensor); });
            }
            for (const Tensor* tensor : group.no_sram_tensors_) {
              for (auto& map : tile_tensors) map.erase(tensor);
            }
          } else if (core_switches.count(h) != 0) {
            // The core index starts at 0 in each column and only grows, so the held maps of the
            // previous core are not used again before the next column.
            ++core;
          }
          // Requests follow instruction order and name root tensors, as the keys of output_rois
          // do.
          std::vector<std::pair<const Tensor*, Roi>> requests;
          for (const auto& inst : group.insts_) {
            for (const auto& output : inst->outputs) {
              const Tensor* root = output->GetParentOrSelf();
              const auto roi = requirements.output_rois.find(root);
              if (roi != requirements.output_rois.end()) requests.emplace_back(root, roi->second);
            }
          }
          // The counts differ when a region belongs to no instruction's output, or when one root
          // is found as an output more than once.
          if (requests.size() != requirements.output_rois.size())
            QXDK_INTERNAL_ERROR("Some output using rois missing?");
          const size_t first_new = out.size();
          // The requests come from this tile, but the reference regions are the column's, so loads
          // and views are sized alike for all tiles of the column.
          SlideWindowState state;
          state.out = &out;
          state.touching_rois = &column_touching;
          state.using_rois = &column_using;
          state.choices = &choices;
          state.split_index = tile;
          state.reverse_axes = reverse_axes;
          state.tile_tensors = &tile_tensors[core];
          state.sram_rois = &sram_rois[core];
          state.result = &result;
          state.stored_rows = &stored_rows;
          group.GenerateSlideWindowTileCodePhase2(requests, state);
          const uint8_t core_id = CheckedCast<uint8_t>(core);
          // The walker is not told the core, so the instructions added since first_new are stamped
          // here.
          for (size_t i = first_new; i < out.size(); ++i) out[i]->core_id = core_id;
        }
      }
    }
  }
  return out;
}

}  // namespace qxdk
